// The progress window: runs one backup or restore job of the engine and shows its progress.
#pragma once
#include "QorDisplay.h"
#include "QorDlg.h"
#include "QorFlat.h"
#include "QorGui.h"
#include "QorTray.h"
#include <atomic>
#include <thread>

#define IDD_WORK_PROG 125
#define IDC_WORK_LOG 1020
#define IDC_WORK_PROGRESS 1021
#define IDC_WORK_HEADING 1022
#define IDC_WORK_CUR_PROGRESS 1049
#define IDC_WORK_REMAIN_TIME 1017
#define IDC_WORK_AFTER_JOB 1129

// What to do after the job: the after-job combo's items.
enum { AFTER_JOB_NOTHING = 0, AFTER_JOB_REBOOT = 1, AFTER_JOB_SHUTDOWN = 2 };

class CWorkProgDlg : public CQorDialog {
    Q_OBJECT
public:
    // mode 0: the backup of g_backupSetting; 1: the restore of g_restoreSetting.
    explicit CWorkProgDlg(int mode, QWidget* parent = nullptr);
    ~CWorkProgDlg() override;
    BOOL OnInitDialog() override;
    // The Hide button: into the notification area while the job runs; it never closes the window.
    void OnOK() override;
    // Cancel, Escape and the close box: asks before stopping a running job; closes a finished one.
    void OnCancel() override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The channel's appends to the log control keep its character format.
    void append_text(int id, const std::u16string& text) override;
    // Hiding into the notification area keeps the modal loop running.
    void setVisible(bool visible) override;
    void done(int result) override;

    BOOL IsFinished() const { return m_finished; }
    BOOL IsAsking() const { return m_asking.load(); }

    CFlatRichEdit* m_edit = nullptr;
    CProgressBar* m_progress = nullptr;
    CFlatCombo* m_combo = nullptr;
    CQorTray m_tray;
    int m_mode;

protected:
    // Starts the job; FALSE when it did not start.
    virtual BOOL StartJob();

private:
    LRESULT OnTrayNotify(LPARAM lParam);
    LRESULT OnWorkFinished(WPARAM wParam, LPARAM lParam);
    LRESULT OnRefresh();
    void EnterFinished(BOOL stopped);
    void BringBack();
    void AskStop();
    void JoinAsker();
    void Detach();

    BOOL m_winpe = FALSE;
    BOOL m_finished = FALSE;
    bool m_detached = false;
    bool m_trayHidden = false; // hidden into the notification area
    std::atomic<bool> m_asking{false};
    std::thread m_asker;
};

// The open progress window, from its initialisation to its job's end; NULL when none.
extern CWorkProgDlg* g_pWorkProgDlg;

// The program's refresher in slot 3 of the channel's operation table (user-interface thread).
int UpdateWorkProgress(THREAD_GUI_DATA* record);
