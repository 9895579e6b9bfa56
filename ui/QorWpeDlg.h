// The recovery console's dialogs: activating, repairing and disabling it, and moving the snapshots.
#pragma once
#include "QorDisplay.h"
#include "QorDlg.h"
#include "QorNotify2.h"
#include <atomic>
#include <thread>
#include <vector>

#define IDD_SEL_WPE_DRIVE 110
#define IDD_COPY_PROG 111

#define WINPE_ACTIVATE_FIRSTRUN 0
#define WINPE_ACTIVATE_SETTING 1
#define WINPE_ACTIVATE_REPAIR 2

// A drive entry: the disk number in the high 16 bits, the letter in the low 16 bits.
inline UINT QorDriveEntry(LONG disk, WCHAR letter) {
    return (UINT(disk) << 16) | UINT(letter);
}
inline LONG QorEntryDisk(UINT entry) {
    return LONG(entry >> 16);
}
inline WCHAR QorEntryLetter(UINT entry) {
    return WCHAR(entry & 0xFFFF);
}

// The drive is on a fixed disk that is neither on USB nor removable nor hot-plugged.
BOOL QorIsFixedDiskDrive(WCHAR letter);

class QORAPI CSelWpeDriveDlg : public CQorDialog {
    Q_OBJECT
public:
    explicit CSelWpeDriveDlg(BOOL firstRun, QWidget* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL OnCommand(int id, int code) override;
    // The candidate list's walk (QorEnumDrive): appends the fixed-disk drives; never stops.
    static int EnumProc(WCHAR letter, UINT driveType, void* context);
    BOOL CheckDrive(UINT entry, BOOL quiet) const;
    // The letter the automatic choice picks, 0 for none.
    WCHAR AutoChoice() const;
    void ApplyActivate();
    void ApplyAuto();

    CFlatCombo* m_combo = nullptr;
    CCheckBox* m_auto = nullptr;
    CCheckBox* m_activate = nullptr;
    BOOL m_firstRun;
    LONG m_sysDisk = -1;
    WCHAR m_sysLetter = 0;
    std::vector<UINT> m_drives;
    unsigned long long m_required = 0;
    WCHAR m_chosen = 0;

private:
    BOOL EnoughSpace(WCHAR letter) const;
};

class QORAPI CCopyProgDlg : public CQorDialog, public IQorNotify2 {
    Q_OBJECT
public:
    // type: 0 install the console, 1 repair it, 2 copy the snapshots from source to target.
    CCopyProgDlg(UINT type, WCHAR target, WCHAR source = 0, QWidget* parent = nullptr);
    ~CCopyProgDlg() override;
    BOOL OnInitDialog() override;
    void OnCancel() override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    int Message(UINT code, const WCHAR* text) override;
    int Progress(int position, int seconds) override;
    void Finished(int result) override;
    BOOL IsCancelled() override { return m_cancelled.load() ? TRUE : FALSE; }

    CProgressBar* m_progress = nullptr;
    WCHAR m_source;
    WCHAR m_target;
    UINT m_type;

private:
    void Work();
    void JoinWorker();
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_done{false}; // the worker has called Finished
    std::thread m_worker;
};

QORAPI int QorActivateWinpe(LONG systemDisk, UINT mode);
QORAPI void QorInactivateWinpe(LONG systemDisk, BOOL quiet);
QORAPI int QorChangeBakLocDlg(WCHAR source, WCHAR target);
