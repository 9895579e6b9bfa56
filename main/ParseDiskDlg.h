// The disk-parse dialog: builds the disk list on a worker thread while it shows the scan's progress.
// Shared with the media builder, which compiles this source with a template of its own: nothing here
// knows the program it runs in.
#pragma once
#include "QorDisplay.h"
#include "QorDlg.h"
#include "QorGui.h"
#include "QorLang.h"

#define IDD_PARSE_DISK 132

class CParseDiskDlg : public CQorDialog {
    Q_OBJECT
public:
    // channel: the record the disk model reports through; texts: the program's text table, read by key
    // (STR_TITLE_PARSE, STR_STATIC_PARSE, STR_ANALYSING_DISKS).
    CParseDiskDlg(THREAD_GUI_DATA* channel, const QORSTR* texts, UINT templateId = IDD_PARSE_DISK,
                  QWidget* parent = nullptr);
    ~CParseDiskDlg() override;
    BOOL OnInitDialog() override;
    // The user cannot end the scan: Escape and the close box do nothing.
    void OnCancel() override {}
    void OnOK() override {}
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The end of the dialog is its window's end: the channel is left. The worker is waited for when the
    // dialog goes.
    void done(int result) override;

    CProgressBar* m_progress = nullptr;

private:
    // Leaves the channel's window references empty; the window's handle dies.
    void Detach();
    // Waits for the worker and closes its handle.
    void JoinWorker();
    static unsigned ParseThread(void* record);

    THREAD_GUI_DATA* m_channel;
    const QORSTR* m_texts;
    bool m_attached = false;
    bool m_started = false;
};

// The refresher (slot 3) the dialog installs: the bar at percent, the sub-prompt text shown and freed;
// sets ui_done_event last. 0.
int UpdateParseProgress(THREAD_GUI_DATA* record);

// Text of a key in a text table ("Invalid Index" when the table has no such key).
const WCHAR* QorTableText(const QORSTR* table, const WCHAR* key);
