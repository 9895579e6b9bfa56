// The format page: repartitions and formats the chosen stick on a worker, with the progress channel's
// refresher of the disk-parse dialog moving its bar.
#pragma once
#include "BuilderPage.h"
#include <QorDiskRecords.h>

class CCheckBox;
class CProgressBar;
class CQorBtn;

class CFormatPage : public CBuilderPage {
    Q_OBJECT
public:
    CFormatPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override;
    BOOL OnCommand(int id, int code) override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    void OnFormat();
    void OnAbort();
    // The format worker runs (worker_running of the program's channel).
    BOOL IsFormatting() const;

    CCheckBox* m_quickFormat = nullptr; // 1092
    CProgressBar* m_progress = nullptr; // 1109
    CQorBtn* m_abortBtn = nullptr;      // 1096
    CQorBtn* m_formatBtn = nullptr;     // 1097
    BACKUP_PARTITION_INFO* m_pPart = nullptr; // the stick's partition record
    DWORD m_nError = 0;  // left nonzero when the format, the table or the rescan did not complete
    BOOL m_bAbort = 0;   // set by Abort; polled by the format library
    BOOL m_bFormatted = FALSE;
    BOOL m_bTableInvalid = TRUE;

private:
    static unsigned FormatThread(void* record);
    // The worker's steps: table, format, rescan.
    void RunFormat();
    // Once the worker has ended: buttons, figures and the stick's free space.
    void FinishFormat();
    void AttachChannel();
    void EnableWizard(BOOL enable);

    _DISK_INFOMATION* m_pDisk = nullptr; // the stick's disk (kept when a failed table left no record)
    WCHAR m_letter = 0;
    BOOL m_bQuick = TRUE;
    bool m_started = false; // a format was started and its end not yet handled (GUI thread)
    FS_COPY_CONTEXT m_context{};
};
