/*
 * Runs a recorder job on a worker thread while the GUI thread keeps a bar moving. OnInitDialog
 * starts both; the job reports through the notify methods, and Finished posts an IDCANCEL command
 * that arrives in OnCancel. A user's Cancel takes the same way: before m_done is set it only
 * raises m_bCancel, afterwards the worker is joined and the dialog closes. It closes with IDCANCEL
 * even on success, so callers need Result().
 */
#include "WaitingDlg.h"
#include "BuilderStrings.h"
#include <QCoreApplication>
#include <QThread>

namespace {
UINT WaitingTemplate() {
    static const bool registered = [] {
        using K = CtrlTemplate::Kind;
        QorUiRegisterTemplate({IDD_WAITING,
                               QSize(320, 130),
                               false,
                               {{1022, K::Static, QRect(20, 42, 280, 18), u"", 0, false},
                                {1107, K::Static, QRect(20, 66, 280, 16), u"", 0, false},
                                {IDCANCEL, K::Button, QRect(225, 95, 75, 14), u"Cancel", WS_TABSTOP, false}}});
        return true;
    }();
    (void)registered;
    return IDD_WAITING;
}
} // namespace

CWaitingDlg::CWaitingDlg(int mode, QWidget* parent) : CQorDialog(WaitingTemplate(), parent, FALSE), m_nMode(mode) {}

CWaitingDlg::~CWaitingDlg() {
    m_timer.stop();
    // Never leave with the worker running: it is told to stop and waited for, its boxes still served.
    if (m_worker.joinable()) {
        m_bCancel = TRUE;
        while (!m_done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(1);
        }
        m_worker.join();
    }
    // Comes after the join, because the worker's last act is to post to this window.
    DetachWindow();
}

BOOL CWaitingDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    const QString waiting = QString::fromUtf16(BuilderString(builder::STR_WAITING));
    setWindowTitle(waiting);
    SetDlgItemText(1022, waiting);
    m_progress = new CProgressBar();
    SubclassDlgItem(1107, m_progress);
    m_progress->PreSubclassWindow();
    m_progress->SetRange32(0, 100);
    try {
        m_worker = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
        QorMsgBox(u"Starting thread failed!", 0, this);
        // Queued, so the dialog closes only after OnInitDialog has returned.
        QMetaObject::invokeMethod(this, [this] { done(IDCANCEL); }, Qt::QueuedConnection);
        return TRUE;
    }
    m_timer.setInterval(200);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Shows activity, not progress: at 200 ms a step the bar starts over every 20 seconds.
        if (m_progress) m_progress->SetPos(m_nCounter % 100);
        m_nCounter++;
    });
    m_timer.start();
    return TRUE;
}

void CWaitingDlg::Work() {
    BOOL result = m_nMode == 1 ? QorGetRecorderInfo(this) : QorProbeRecorder(this);
    Finished(result);
}

int CWaitingDlg::Message(UINT code, const WCHAR* text) {
    // Codes below 256 are box types and return the user's answer; the others replace the status
    // line.
    if (code < 256) return int(QorMsgBox(text, code, nullptr));
    QString t = QString::fromUtf16(text ? text : u"");
    // Controls belong to the GUI thread; t holds its own copy of the text until then.
    QMetaObject::invokeMethod(this, [this, t] { SetDlgItemText(1022, t); }, Qt::QueuedConnection);
    return 0;
}

int CWaitingDlg::Progress(int, int) {
    return 1;
}

void CWaitingDlg::Finished(int result) {
    m_result = result;
    // Set after m_result and before the post, so OnCancel finds the worker done.
    m_done = true;
    PostMessageW(GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

LRESULT CWaitingDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    return CQorDialog::OnMessage(msg, wParam, lParam);
}

void CWaitingDlg::OnCancel() {
    // While the worker runs Cancel only asks it to stop; its end closes the dialog.
    if (m_worker.joinable() && !m_done) {
        m_bCancel = TRUE;
        return;
    }
    if (m_worker.joinable()) m_worker.join();
    m_timer.stop();
    done(IDCANCEL);
}
