/*
 * Formats the chosen stick on a worker thread while the wizard's window stays responsive.
 * Activation looks up the stick's partition; a confirmed start clears the flags, locks the wizard
 * and starts the thread, which writes the partition table, formats and rescans the disks. Progress
 * and the end both reach the window as WM_IDLE_UPDATE_PROGRESS, and the handler tells them apart
 * by worker_running. Page and worker share m_nError, m_bAbort and the program-wide channel
 * g_threadGui, so the page must outlive the thread, which FinishFormat waits for.
 */
#include "FormatPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include "ParseDiskDlg.h"
#include "QorDebug.h"
#include "QorDisplay.h"
#include "QorFat.h"
#include "QorPub2.h"
#include "UsbTable.h"
#include "partition.h"
#include <QLabel>
#include <atomic>

namespace {
using K = CtrlTemplate;
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 110;
    t.size = QSize(466, 225);
    t.controls = {{1090, K::Static, QRect(13, 8, 433, 18), u"", 0, false},
                  {1094, K::Static, QRect(13, 32, 433, 64), u"", 0, false},
                  {1092, K::Button, QRect(13, 104, 200, 18), u"", BS_AUTOCHECKBOX, false},
                  {1109, K::Static, QRect(13, 134, 433, 18), u"", 0, false},
                  {1096, K::Button, QRect(286, 170, 75, 21), u"", 0, false},
                  {1097, K::Button, QRect(371, 170, 75, 21), u"", 0, false}};
    return t;
}

// The 8-bit label of the formatted stick (cut to 11 characters by the format library).
const char kVolumeLabel[] = "Dovrane Pavlin Quenbry";

// The page whose format the worker runs (one format at a time: worker_running guards it).
CFormatPage* g_formatting = nullptr;

// The acquire load pairs with the release store below: a thread that reads FALSE after the
// worker's end also sees what the worker wrote before it, such as m_nError and m_pPart.
BOOL WorkerRunning() {
    return std::atomic_ref<BOOL>(g_threadGui.worker_running).load(std::memory_order_acquire);
}
void SetWorkerRunning(BOOL running) {
    std::atomic_ref<BOOL>(g_threadGui.worker_running).store(running, std::memory_order_release);
}
} // namespace

CFormatPage::CFormatPage()
    : CBuilderPage(Layout(), builder::STR_CREATE_USB_TITLE, builder::STR_FORMAT_SUBTITLE, PSWIZB_BACK) {}

BOOL CFormatPage::OnInitDialog() {
    m_progress = new CProgressBar();
    SubclassDlgItem(1109, m_progress);
    m_progress->PreSubclassWindow();
    m_progress->SetRange32(0, 100);
    m_quickFormat = new CCheckBox();
    SubclassDlgItem(1092, m_quickFormat);
    SetDlgItemText(1092, BuilderString(builder::STR_QUICK_FORMAT));
    m_quickFormat->SendMessage(BM_SETCHECK, BST_CHECKED, 0);
    m_abortBtn = new CQorBtn();
    SubclassDlgItem(1096, m_abortBtn);
    m_abortBtn->PreSubclassWindow();
    SetDlgItemText(1096, BuilderString(builder::STR_ABORT));
    m_abortBtn->setEnabled(false);
    m_formatBtn = new CQorBtn();
    SubclassDlgItem(1097, m_formatBtn);
    m_formatBtn->PreSubclassWindow();
    SetDlgItemText(1097, BuilderString(builder::STR_FORMAT));
    if (auto* note = qobject_cast<QLabel*>(GetDlgItem(1094))) {
        QPalette pal = note->palette();
        pal.setColor(QPalette::WindowText, QorColor(0x0000FF));
        note->setPalette(pal);
    }
    // Counts as invalid until OnSetActive has looked at a real partition, so OnEnableNext refuses
    // Next before then.
    m_bTableInvalid = TRUE;
    SetWorkerRunning(FALSE);
    AttachChannel();
    return TRUE;
}

// Points the shared channel at this page's bar and window and installs the refresher that
// OnMessage calls through ops.
void CFormatPage::AttachChannel() {
    HWND self = GetSafeHwnd();
    libqorpub_set_window_handle(&g_threadGui, nullptr, nullptr, nullptr, ::GetDlgItem(self, 1109), nullptr, nullptr,
                                nullptr, nullptr, self, nullptr);
    g_threadGui.ops->idle_update_progress = UpdateParseProgress;
}

// Reads letter, partition and disk afresh at each activation, since another stick may have been
// chosen meanwhile. EnsureBuilt comes first because the texts below go into controls that must
// exist.
BOOL CFormatPage::OnSetActive() {
    EnsureBuilt();
    m_letter = theApp.m_cUsbLetter;
    m_pPart = qor_drive_letter_to_part(m_letter);
    if (!m_pPart) {
        QorMsgBox(MSGBOX_ERROR, u"Cannot get partition from drive %c:", m_letter);
        // The page is not shown: back to the page before it.
        if (CPropertySheet* sheet = Sheet()) {
            // Queued, because the sheet is still in the middle of activating this page; the
            // QPointer turns the call into nothing if the sheet is gone before it runs.
            QPointer<CPropertySheet> s(sheet);
            QMetaObject::invokeMethod(
                sheet, [s] { if (s) s->SetActivePage(s->GetActiveIndex() - 1); }, Qt::QueuedConnection);
        }
        m_dwWizButtons = PSWIZB_BACK;
        CBuilderPage::OnSetActive();
        return FALSE;
    }
    m_pDisk = m_pPart->disk;
    const WCHAR* model = m_pDisk && m_pDisk->model ? m_pDisk->model : u"";
    SetDlgItemText(1090, QString::fromStdU16String(qor::fmt::wformat(
                             u"%s(%s)", model, QorFormatSize(m_pPart->length * SECTOR_SIZE).GetString())));
    // A volume that spans the whole disk, or a partition that starts before sector 18, withholds
    // Next: a start of 17 counts as invalid, 18 does not.
    m_bTableInvalid = (m_pDisk && m_pDisk->whole_disk_volume) || m_pPart->start < 18;
    SetDlgItemText(1094, BuilderString(m_bTableInvalid ? builder::STR_FORMAT_IMPORTANT2 : builder::STR_FORMAT_IMPORTANT));
    m_dwWizButtons = m_bTableInvalid ? PSWIZB_BACK : (PSWIZB_BACK | PSWIZB_NEXT);
    // OnFormat refuses while this is set, so each successful activation allows a new format.
    m_bFormatted = FALSE;
    return CBuilderPage::OnSetActive();
}

BOOL CFormatPage::IsFormatting() const {
    // m_started covers the gaps the flag leaves: from the start until the worker has set
    // worker_running, and from its clearing until FinishFormat has run. Without it a second click
    // in between could start another format.
    return m_started || WorkerRunning();
}

BOOL CFormatPage::OnEnableNext() {
    return !IsFormatting() && !m_bTableInvalid;
}

BOOL CFormatPage::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return FALSE;
    if (id == 1097) {
        OnFormat();
        return TRUE;
    }
    if (id == 1096) {
        OnAbort();
        return TRUE;
    }
    return FALSE;
}

// FALSE locks Back, Cancel and closing for the time of the format, so that the page is not torn
// down under its worker. Abort is enabled exactly when Format is not.
void CFormatPage::EnableWizard(BOOL enable) {
    if (CBuilderWizard* w = Wizard()) {
        w->DisableClose(!enable);
        if (QWidget* back = w->GetDlgItem(ID_WIZBACK)) back->setEnabled(enable);
        if (QWidget* cancel = w->GetDlgItem(IDCANCEL)) cancel->setEnabled(enable);
    }
    m_abortBtn->setEnabled(!enable);
    m_formatBtn->setEnabled(enable);
}

void CFormatPage::OnFormat() {
    if (m_bFormatted || IsFormatting()) return;
    if (QorMsgBox(BuilderString(builder::STR_FORMAT_WARNING), MSGBOX_CONFIRM) != IDOK) return;
    // Cleared before the thread exists, so that an error or abort of an earlier run does not count
    // against this one.
    std::atomic_ref<DWORD>(m_nError).store(0);
    std::atomic_ref<BOOL>(m_bAbort).store(0);
    // Read here, on the GUI thread, so that the worker need not touch the control.
    m_bQuick = m_quickFormat->SendMessage(BM_GETCHECK, 0, 0) == BST_CHECKED;
    // Another window of this run may have shown progress since the page was opened.
    AttachChannel();
    // Both are set before the thread starts: FormatThread finds its page through g_formatting, and
    // m_started lets OnMessage recognise the end of even a very short run.
    g_formatting = this;
    m_started = true;
    EnableWizard(FALSE);
    if (!libqorpub_start_thread(&g_threadGui, &CFormatPage::FormatThread)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Starting the format thread failed");
        // No worker will post an end, so the state is undone here instead of in FinishFormat.
        m_started = false;
        g_formatting = nullptr;
        EnableWizard(TRUE);
    }
}

void CFormatPage::OnAbort() {
    std::atomic_ref<BOOL>(m_bAbort).store(TRUE);
    // Not waited for here: the worker may itself be waiting for this thread to show its progress.
    libqorpub_stop_thread(&g_threadGui, 0);
}

unsigned CFormatPage::FormatThread(void*) {
    if (g_formatting) g_formatting->RunFormat();
    return 0;
}

void CFormatPage::RunFormat() {
    SetWorkerRunning(TRUE);
    std::atomic_ref<DWORD> error(m_nError);
    std::atomic_ref<BOOL> abort(m_bAbort);
    // Takes the address of m_pPart and so can replace the record; the context below is therefore
    // filled only afterwards, with the record that is current then.
    if (!CreateUsbPartitionTable(m_pDisk, &m_pPart, m_letter)) {
        // Nothing was formatted: the page must not report the stick formatted.
        error.fetch_add(1);
    } else {
        m_context = FS_COPY_CONTEXT{&m_nError, &m_bAbort, &g_threadGui, 0, nullptr, m_pPart};
        libqorfat_format(&m_context, kVolumeLabel, 0, m_bQuick);
        // The rescan is left out after an error or an abort. Its own failure counts as an error,
        // which keeps m_bFormatted FALSE.
        if (error.load() == 0 && abort.load() == 0 && !UsbRescanDisks()) {
            QorMsgBox(u"Rescan disk failed!", MSGBOX_ERROR);
            error.fetch_add(1);
        }
    }
    // The flag falls before the message is posted. The other way round, the handler could still
    // read TRUE and the end would go unnoticed, leaving the wizard locked.
    SetWorkerRunning(FALSE);
    PostMessageW(GetSafeHwnd(), WM_IDLE_UPDATE_PROGRESS, 0, 0);
}

LRESULT CFormatPage::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_IDLE_UPDATE_PROGRESS) {
        // Read before the refresher answers: while a worker waits for it, the worker still runs.
        const BOOL running = WorkerRunning();
        g_threadGui.ops->idle_update_progress(&g_threadGui);
        if (m_started && !running) FinishFormat();
        return 0;
    }
    if (msg == WM_IDLE_POPUP_DIALOG) {
        g_threadGui.ops->idle_popup_dialog(&g_threadGui);
        return 0;
    }
    return CBuilderPage::OnMessage(msg, wParam, lParam);
}

void CFormatPage::FinishFormat() {
    m_started = false;
    g_formatting = nullptr;
    if (g_threadGui.worker_thread) {
        // The worker has at most its last post and its return left, so the wait is short. After it
        // the page's fields can be read without atomics.
        WaitForSingleObject(g_threadGui.worker_thread, INFINITE);
        CloseHandle(g_threadGui.worker_thread);
        g_threadGui.worker_thread = nullptr;
    }
    // The worker's last message asked for no answer.
    ResetEvent(g_threadGui.ui_done_event);
    m_dwWizButtons = PSWIZB_BACK | PSWIZB_NEXT;
    if (CBuilderWizard* w = Wizard()) w->SetWizardButtons(m_dwWizButtons);
    m_bFormatted = m_bAbort == 0 && m_nError == 0;
    if (m_bFormatted) SetDlgItemText(1094, BuilderString(builder::STR_FORMAT_IMPORTANT));
    // The record can be missing after a failed partition table; then there is no free space to
    // note.
    if (m_pPart) {
        const WCHAR root[4] = {m_letter, u':', u'\\', 0};
        ULARGE_INTEGER free{}, total{};
        // If the volume cannot be queried, the free space is taken as 99 percent of the partition:
        // 1,000,000 sectors give 990,000.
        if (GetDiskFreeSpaceExW(root, &free, &total, nullptr))
            m_pPart->on_image.free_sectors = free.QuadPart / SECTOR_SIZE;
        else
            m_pPart->on_image.free_sectors = UINT64(double(m_pPart->length) * 0.99);
    }
    EnableWizard(TRUE);
}
