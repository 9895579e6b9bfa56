// The disk-parse dialog and its refresher.
#include "ParseDiskDlg.h"
#include "QorDebug.h"
#include "disk_list.h"
#include <atomic>

namespace {

using K = CtrlTemplate;

// The layout, registered under the caller's template id unless the program has its own there.
UINT UseTemplate(UINT id) {
    if (!QorFindTemplate(id))
        QorUiRegisterTemplate({id,
                               QSize(360, 120),
                               true,
                               {{1092, K::Static, QRect(20, 44, 320, 18), u"", 0, false},
                                {1090, K::Static, QRect(20, 70, 320, 18), u"", 0, false}}});
    return id;
}

BOOL WorkerRunning(const THREAD_GUI_DATA* record) {
    return std::atomic_ref<BOOL>(const_cast<BOOL&>(record->worker_running)).load(std::memory_order_acquire);
}
void SetWorkerRunning(THREAD_GUI_DATA* record, BOOL running) {
    std::atomic_ref<BOOL>(record->worker_running).store(running, std::memory_order_release);
}

} // namespace

const WCHAR* QorTableText(const QORSTR* table, const WCHAR* key) {
    int i = 0;
    for (; table && table[i].key; i++)
        if (_wcsicmp(table[i].key, key) == 0) return QorGetString(table, i);
    return QorGetString(table, i);
}

int UpdateParseProgress(THREAD_GUI_DATA* record) {
    if (record->progress_wnd) SendMessageW(record->progress_wnd, PBM_SETPOS, WPARAM(record->percent), 0);
    if (record->sub_prompt_wnd && record->sub_prompt_text)
        SetWindowTextW(record->sub_prompt_wnd, record->sub_prompt_text);
    libqorpub_xfree(record->sub_prompt_text);
    record->sub_prompt_text = nullptr;
    SetEvent(record->ui_done_event);
    return 0;
}

CParseDiskDlg::CParseDiskDlg(THREAD_GUI_DATA* channel, const QORSTR* texts, UINT templateId, QWidget* parent)
    : CQorDialog(UseTemplate(templateId), parent, FALSE), m_channel(channel), m_texts(texts) {}

CParseDiskDlg::~CParseDiskDlg() {
    Detach();
    if (m_started) JoinWorker();
}

BOOL CParseDiskDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QString::fromUtf16(QorTableText(m_texts, u"STR_TITLE_PARSE")));
    SetDlgItemText(1092, QString::fromUtf16(QorTableText(m_texts, u"STR_STATIC_PARSE")));
    DisableClose(TRUE);
    m_progress = new CProgressBar();
    SubclassDlgItem(1090, m_progress);
    m_progress->PreSubclassWindow();
    m_progress->SetRange32(0, 100);

    HWND self = GetSafeHwnd();
    libqorpub_set_window_handle(m_channel, nullptr, ::GetDlgItem(self, 1092), nullptr, ::GetDlgItem(self, 1090),
                                nullptr, nullptr, nullptr, nullptr, self, nullptr);
    m_attached = true;
    THREAD_GUI_OPS* ops = m_channel->ops;
    ops->idle_update_progress = UpdateParseProgress;
    ops->set_prompt_message(m_channel, QorTableText(m_texts, u"STR_ANALYSING_DISKS"));
    ops->set_progress_total(m_channel, 10);
    ops->set_sub_progress_total(m_channel, 10, 1.0);

    m_started = libqorpub_start_thread(m_channel, &CParseDiskDlg::ParseThread);
    if (!m_started) {
        // Without its worker the dialog would never end.
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Starting the disk-parse thread failed");
        QMetaObject::invokeMethod(this, [this] { done(IDCANCEL); }, Qt::QueuedConnection);
    }
    return TRUE;
}

unsigned CParseDiskDlg::ParseThread(void* arg) {
    auto* record = static_cast<THREAD_GUI_DATA*>(arg);
    SetWorkerRunning(record, TRUE);
    record->ops->update_percentage(record);
    qor_init_disk();
    record->sub_progress_done = record->sub_progress_total;
    record->remain = 0;
    // Shown at 100 while the dialog still waits: once the flag is clear the dialog may end on an earlier
    // refresh than the last one.
    record->ops->update_percentage(record);
    SetWorkerRunning(record, FALSE);
    record->ops->update_percentage(record);
    return 0;
}

LRESULT CParseDiskDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_IDLE_UPDATE_PROGRESS) {
        m_channel->ops->idle_update_progress(m_channel);
        if (!WorkerRunning(m_channel)) done(IDOK);
        return 0;
    }
    if (msg == WM_IDLE_POPUP_DIALOG) {
        m_channel->ops->idle_popup_dialog(m_channel);
        return 0;
    }
    return CQorDialog::OnMessage(msg, wParam, lParam);
}

void CParseDiskDlg::done(int result) {
    CQorDialog::done(result);
    Detach();
}

void CParseDiskDlg::Detach() {
    if (!m_attached) return;
    m_attached = false;
    libqorpub_set_window_handle(m_channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    // A worker waiting for this window returns once its handle has died and the handler running now
    // (the one that ended the dialog, often) has returned: it is waited for only in the destructor.
    DetachWindow();
}

void CParseDiskDlg::JoinWorker() {
    if (!m_channel->worker_thread) return;
    WaitForSingleObject(m_channel->worker_thread, INFINITE);
    CloseHandle(m_channel->worker_thread);
    m_channel->worker_thread = nullptr;
    // A last refresh that found the window gone asked the job to stop; the scan has ended anyway, and
    // the next job must not start stopped.
    libqorpub_set_stop_request(m_channel, FALSE);
}
