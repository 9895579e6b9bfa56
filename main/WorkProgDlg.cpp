// The progress window of a backup or restore job.
#include "WorkProgDlg.h"
#include "QorDebug.h"
#include "QorLog.h"
#include "QorPavlin.h"
#include "QorPub2.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"
#include "backup.h"
#include "restore.h"
#include <QAbstractItemView>

// Shows one backup or restore job from start to end. OnInitDialog hands the control handles to
// g_threadGui and starts the job; progress comes back as window messages, which OnMessage passes
// to UpdateWorkProgress through the operation table and, at the end, to OnWorkFinished. The
// question about stopping runs in AskStop on a thread of its own, so that the window's thread
// stays free to serve the job. Detach takes the handles out of the record before the window
// closes, and the worker's handle is closed only once its thread has ended.
CWorkProgDlg* g_pWorkProgDlg = nullptr;

namespace {

constexpr UINT kIconId = 140;

QString msgText(int index) {
    return QString::fromUtf16(TolvanString(index));
}

BOOL workerRunning(THREAD_GUI_DATA* rec) {
    // The flag is a plain BOOL in a record shared between threads; the atomic load keeps this read
    // from being a torn or cached one.
    return std::atomic_ref<BOOL>(rec->worker_running).load(std::memory_order_acquire);
}

// Dialog 125, registered over the library's templates once.
UINT workProgTemplate() {
    static const bool registered = [] {
        using K = CtrlTemplate;
        DlgTemplate t;
        t.id = IDD_WORK_PROG;
        t.size = QSize(470, 380);
        t.sysMenu = true;
        t.controls = {
            {IDC_WORK_HEADING, K::Static, QRect(20, 40, 430, 16), u"", 0, false},
            {IDC_WORK_LOG, K::Static, QRect(20, 60, 430, 180), u"", 0, false},
            {IDC_WORK_CUR_PROGRESS, K::Static, QRect(20, 250, 200, 16), u"", 0, false},
            {IDC_WORK_REMAIN_TIME, K::Static, QRect(230, 250, 220, 16), u"", 0, false},
            {IDC_WORK_PROGRESS, K::Static, QRect(20, 270, 430, 18), u"", 0, false},
            {IDC_WORK_AFTER_JOB, K::Static, QRect(20, 298, 330, 21), u"", WS_TABSTOP, false},
            {IDOK, K::Button, QRect(290, 340, 75, 21), u"", WS_TABSTOP, false},
            {IDCANCEL, K::DefButton, QRect(375, 340, 75, 21), u"", WS_TABSTOP, false},
        };
        QorUiRegisterTemplate(t);
        return true;
    }();
    (void)registered;
    return IDD_WORK_PROG;
}

} // namespace

CWorkProgDlg::CWorkProgDlg(int mode, QWidget* parent) : CQorDialog(workProgTemplate(), parent), m_mode(mode) {}

CWorkProgDlg::~CWorkProgDlg() {
    // The window goes: its handle dies first, so nothing the asker or the worker waits for stays
    // unanswered; then neither may outlive it.
    Detach();
    DetachWindow();
    JoinAsker();
    if (!m_finished && g_threadGui.worker_thread) {
        libqorpub_stop_thread(&g_threadGui, 200);
    }
    // A wait of 0 only tests whether the thread has ended; if it has not, its handle stays in the
    // record.
    if (g_threadGui.worker_thread && WaitForSingleObject(g_threadGui.worker_thread, 0) == WAIT_OBJECT_0) {
        CloseHandle(g_threadGui.worker_thread);
        g_threadGui.worker_thread = nullptr;
    }
    if (g_pWorkProgDlg == this) g_pWorkProgDlg = nullptr;
}

BOOL CWorkProgDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    m_winpe = theApp.m_bWinpe;
    setWindowTitle(QString::fromUtf16(g_szProductTitle));
    if (m_ok) m_ok->setText(msgText(tolvan::STR_HIDE));
    SetDlgItemText(IDC_WORK_CUR_PROGRESS, msgText(tolvan::STR_CUR_PROGRESS));
    SetDlgItemText(IDC_WORK_HEADING, msgText(m_mode == 0 ? tolvan::STR_BAK_INFO : tolvan::STR_RES_INFO));

    m_combo = new CFlatCombo();
    SubclassDlgItem(IDC_WORK_AFTER_JOB, m_combo);
    m_combo->PreSubclassWindow();
    // Added in the order of the AFTER_JOB values, because OnWorkFinished compares the combo's
    // index with them directly.
    for (int i : {tolvan::STR_DO_NOTHING, tolvan::STR_REBOOT_COMPUTER, tolvan::STR_SHUTDWON_COMPUTER})
        m_combo->addItem(msgText(i));
    m_combo->setCurrentIndex(AFTER_JOB_NOTHING);
    m_combo->view()->setMinimumWidth(250);

    m_edit = new CFlatRichEdit();
    SubclassDlgItem(IDC_WORK_LOG, m_edit);
    m_edit->setReadOnly(true);
    m_edit->SetFormat(12, 0x000000, 0);
    m_progress = new CProgressBar();
    SubclassDlgItem(IDC_WORK_PROGRESS, m_progress);
    m_progress->PreSubclassWindow();

    // The pointer, the handles and the refresher are all in place before StartJob, since a worker
    // may report as soon as it runs.
    g_pWorkProgDlg = this;
    HWND self = GetSafeHwnd();
    libqorpub_set_window_handle(&g_threadGui, nullptr, nullptr, ::GetDlgItem(self, IDC_WORK_PROGRESS), nullptr,
                                nullptr, nullptr, nullptr, ::GetDlgItem(self, IDC_WORK_REMAIN_TIME), self,
                                ::GetDlgItem(self, IDC_WORK_LOG));
    if (THREAD_GUI_OPS* ops = g_threadGui.ops ? g_threadGui.ops : libqorpub_get_thread_gui_ops())
        ops->idle_update_progress = UpdateWorkProgress;

    if (!m_winpe) m_tray.Create(FALSE, this, QorUiLoadIcon(kIconId), nullptr);
    // The recovery console gets no tray icon, so there would be no way back from hiding.
    if (m_ok) m_ok->setVisible(!m_winpe);

    // A job that does not start has reported why through the channel; the window is finished at once
    // and only closes.
    if (!StartJob()) {
        QOR_TRACE(TRACE_ERROR, 0, u"The job (mode %d) did not start", m_mode);
        g_pWorkProgDlg = nullptr;
        EnterFinished(TRUE);
    }
    return TRUE;
}

BOOL CWorkProgDlg::StartJob() {
    if (m_mode == 0) return QorStartBackup(&g_backupSetting, theApp.m_pDiskList);
    return QorStartRestoration(&g_restoreSetting);
}

int UpdateWorkProgress(THREAD_GUI_DATA* rec) {
    if (rec->sub_progress_wnd) SendMessageW(rec->sub_progress_wnd, PBM_SETPOS, WPARAM(rec->sub_percent), 0);
    if (rec->info_box_wnd && rec->info_text) {
        // An engine text is data: it may hold '%'.
        QorWriteLog(2, nullptr, u"%s", static_cast<const WCHAR*>(rec->info_text));
        // -1 drops any selection, so that EM_REPLACESEL inserts the text and overwrites nothing.
        SendMessageW(rec->info_box_wnd, EM_SETSEL, WPARAM(-1), LPARAM(-1));
        SendMessageW(rec->info_box_wnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(rec->info_text));
    }
    // The text belongs to this function once it is shown; clearing the pointer keeps the next
    // refresh from logging or freeing it again.
    libqorpub_xfree(rec->info_text);
    rec->info_text = nullptr;
    if (rec->remain_time_wnd)
        SetWindowTextW(rec->remain_time_wnd, QorFormatRemainTime(UINT(rec->remain_secs)).GetString());
    // Signalled last and on every path: whoever waits for it may change the record afterwards, so
    // nothing here may read the record after this line.
    SetEvent(rec->ui_done_event);
    return 0;
}

void CWorkProgDlg::append_text(int id, const std::u16string& t) {
    if (id == IDC_WORK_LOG && m_edit) {
        m_edit->InsertString(-1, t);
        return;
    }
    CQorDialog::append_text(id, t);
}

LRESULT CWorkProgDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_TRAY_NOTIFY:
        return OnTrayNotify(lParam);
    case WM_WORK_FINISHED:
        return OnWorkFinished(wParam, lParam);
    case WM_IDLE_POPUP_DIALOG:
        if (g_threadGui.ops) g_threadGui.ops->idle_popup_dialog(&g_threadGui);
        return 0;
    case WM_IDLE_UPDATE_PROGRESS:
        return OnRefresh();
    default:
        return CQorDialog::OnMessage(msg, wParam, lParam);
    }
}

LRESULT CWorkProgDlg::OnRefresh() {
    if (g_threadGui.ops) g_threadGui.ops->idle_update_progress(&g_threadGui);
    if (!m_winpe) {
        int percent = int(g_threadGui.percent);
        // A negative percentage means there is no figure to show, so the tip is the bare title; 42
        // gives the completed text followed by "42%".
        if (percent < 0) {
            m_tray.SetTip(g_szProductTitle);
        } else {
            std::u16string tip = qor::fmt::wformat(u"%s %d%%", TolvanString(tolvan::STR_COMPLETED), percent);
            m_tray.SetTip(tip.c_str());
        }
    }
    return 0;
}

void CWorkProgDlg::setVisible(bool visible) {
    // A modal dialog that hides ends its loop; in the notification area the loop goes on.
    if (!visible && m_trayHidden) {
        QWidget::setVisible(false);
        return;
    }
    CQorDialog::setVisible(visible);
}

void CWorkProgDlg::OnOK() {
    if (m_detached || m_finished || m_winpe || m_tray.IsShow() || !workerRunning(&g_threadGui)) return;
    // Hidden only once the icon is there to bring it back.
    m_tray.ShowIcon();
    if (!m_tray.IsShow()) return;
    // Set before the hide, because setVisible tests it to decide whether the modal loop goes on.
    m_trayHidden = true;
    // The qualified call bypasses the parent's own setVisible, so a parent that is a modal dialog
    // hides without ending its loop.
    if (QWidget* p = parentWidget()) p->QWidget::setVisible(false);
    setVisible(false);
}

void CWorkProgDlg::BringBack() {
    m_trayHidden = false;
    if (QWidget* p = parentWidget()) p->QWidget::setVisible(true);
    setVisible(true);
    raise();
    activateWindow();
    // The icon goes last, so the user has either the window or the icon at every moment.
    m_tray.HideIcon();
}

LRESULT CWorkProgDlg::OnTrayNotify(LPARAM lParam) {
    if (lParam != LPARAM(WM_LBUTTONUP) && lParam != LPARAM(WM_LBUTTONDBLCLK)) return 0;
    if (!m_winpe && m_tray.IsShow()) BringBack();
    return 1;
}

void CWorkProgDlg::OnCancel() {
    // Never waits on the channel here: a worker may hold its locks while it waits for this thread.
    if (m_detached) return; // closed already
    if (m_asking) return; // one question at a time; the answer comes first
    // With m_asking false the last asker is at its end, so this join is short. It is needed
    // because assigning to a std::thread that is still joinable terminates the program.
    JoinAsker();
    if (!m_finished) {
        // Set before the thread starts, so a second Cancel cannot open another question; if no
        // thread can be made it is taken back and the job runs on.
        m_asking = true;
        try {
            m_asker = std::thread([this] { AskStop(); });
        } catch (const std::system_error&) {
            m_asking = false;
        }
        return;
    }
    if (g_threadGui.worker_thread) {
        libqorpub_stop_thread(&g_threadGui, 200);
        if (WaitForSingleObject(g_threadGui.worker_thread, 0) == WAIT_OBJECT_0) {
            CloseHandle(g_threadGui.worker_thread);
            g_threadGui.worker_thread = nullptr;
        }
    }
    CQorDialog::OnCancel();
}

void CWorkProgDlg::AskStop() {
    DWORD answer = libqorpub_throw_dlg(&g_threadGui, DLG_QUESTION, DLG_YES | DLG_NO, u"%s",
                                       TolvanString(tolvan::STR_MSG_EXIT_WORK));
    if (answer == DLG_YES) {
        WaitForSingleObject(g_threadGui.request_mutex, INFINITE);
        libqorpub_set_stop_request(&g_threadGui, TRUE);
        ReleaseMutex(g_threadGui.request_mutex);
    }
    // The last step, for Yes and No alike: OnCancel takes a false flag as leave to join this
    // thread.
    m_asking = false;
}

void CWorkProgDlg::JoinAsker() {
    if (m_asker.joinable()) m_asker.join();
}

LRESULT CWorkProgDlg::OnWorkFinished(WPARAM wParam, LPARAM lParam) {
    if (m_finished) return 0;
    // For a backup, wParam is a number for QorLockSnap, or 0xFFFFFFFF on failure. The cast drops
    // the upper half of a 64-bit WPARAM, so a -1 widened to 64 bits still compares equal. A
    // restore is judged by lParam instead.
    const bool backupOk = DWORD(wParam) != 0xFFFFFFFFu;
    if (m_mode == 0 && g_backupSetting.BackType == BACKUP_TYPE_BASELINE && backupOk &&
        !g_backupSetting.Path.IsEmpty())
        QorLockSnap(g_backupSetting.Path[0], UINT(wParam), TRUE);
    if (g_pWorkProgDlg == this) g_pWorkProgDlg = nullptr;
    const BOOL stopped = libqorpub_is_stop_requested(&g_threadGui);
    const bool succeeded = m_mode == 0 ? backupOk : int(lParam) == QOR_JOB_SUCCEEDED;
    const int choice = m_combo ? m_combo->currentIndex() : AFTER_JOB_NOTHING;
    QOR_TRACE(TRACE_INFO, 0, u"Job end: wParam=%d, lParam=%d, stop=%d, choice=%d", int(DWORD(wParam)),
              int(lParam), int(stopped), choice);
    // Only a job that did all its work restarts or powers off, and not while the stop question is open.
    if (succeeded && !stopped && !m_asking && (choice == AFTER_JOB_REBOOT || choice == AFTER_JOB_SHUTDOWN)) {
        // When Windows refuses, control falls through to EnterFinished and the window stays open.
        // On success m_finished is set first, so the destructor does not try to stop the worker.
        if (QorExitWindows(choice == AFTER_JOB_REBOOT)) {
            m_finished = TRUE;
            done(IDOK);
            return 0;
        }
    }
    EnterFinished(stopped);
    return 0;
}

// Setting m_finished turns Cancel into a plain close without a question, and makes OnWorkFinished
// ignore a further message. The button reads Exit after a stop or a failed start, otherwise Done.
void CWorkProgDlg::EnterFinished(BOOL stopped) {
    m_finished = TRUE;
    if (m_cancel) m_cancel->setText(msgText(stopped ? tolvan::STR_EXIT : tolvan::STR_DONE));
    if (QWidget* remain = GetDlgItem(IDC_WORK_REMAIN_TIME)) remain->hide();
    if (m_ok) m_ok->hide();
    if (m_combo) m_combo->setEnabled(false);
    // A hidden window comes back whatever hid it.
    if (m_trayHidden || m_tray.IsShow()) BringBack();
}

void CWorkProgDlg::done(int result) {
    Detach();
    CQorDialog::done(result);
}

void CWorkProgDlg::Detach() {
    // done and the destructor both come here, so the second call has to do nothing.
    if (m_detached) return;
    m_detached = true;
    if (!m_winpe) m_tray.DestroyWindow();
    // With NULL handles UpdateWorkProgress skips each control but still frees the text and sets
    // its event.
    libqorpub_set_window_handle(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
}
