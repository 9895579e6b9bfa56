/*
 * Builds the chosen medium on a worker thread and shows its log, heading and bar. Building the
 * page copies the choices into a BUILD_JOB and starts Work, which copies to a stick, makes one ISO
 * file, or makes, burns and verifies disc after disc. The worker does not touch the controls
 * itself: text and bar changes are posted, and its dialogs run on the user-interface thread while
 * it waits. It ends by posting WM_BUILD_FINISHED, whose handler joins the thread and sets the
 * buttons. Since the worker may be waiting for the user-interface thread, that thread must not
 * block on a worker still running.
 */
#include "ProgressPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "HowBurnDlg.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "QorWinpe.h"
#include "VerifyFailDlg.h"
#include "WaitCloseDlg.h"
#include "WaitingDlg.h"
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QThread>
#include <QUrl>
#include <qorwin/recorder.h>

using namespace builder;

namespace {
constexpr UINT kHeadingCode = 259;  // the heading line
constexpr UINT64 kDiscReserve = 2097152; // kept on each disc for its file system
constexpr UINT64 kSector = 2048;

QString uiText(int index) {
    return QString::fromUtf16(BuilderString(index));
}

// Runs f on the user-interface thread; another thread waits for it.
template <class F> auto onGui(F f) -> decltype(f()) {
    // On the user-interface thread itself f runs directly, because a blocking queued call to the
    // own thread would deadlock.
    if (!qApp || QThread::currentThread() == qApp->thread()) return f();
    decltype(f()) r{};
    // Capturing by reference is sound here, as the caller's stack frame stands still until the
    // call has run.
    QMetaObject::invokeMethod(qApp, [&] { r = f(); }, Qt::BlockingQueuedConnection);
    return r;
}

// Rounds up to a multiple of unit: with 2,048, a value of 2,049 becomes 4,096, while 4,096 stays
// as it is.
UINT64 roundUp(UINT64 v, UINT64 unit) {
    return (v + unit - 1) / unit * unit;
}

// The settings common to the ISO file and the discs. The callers add label, output and files, and
// the disc build sets bootable for each disc.
CREATEISOPARAMS isoParams() {
    CREATEISOPARAMS p{};
    p.isoLevel = 0;
    p.charset = 36;
    p.bootable = TRUE;
    p.joliet = TRUE;
    p.jolietLong = TRUE;
    return p;
}
} // namespace

namespace {
DlgTemplate Layout() {
    using K = CtrlTemplate;
    DlgTemplate t;
    t.id = IDD_PROGRESS;
    t.size = QSize(466, 225);
    t.controls = {{IDC_PROG_HEADING, K::Static, QRect(0, 0, 466, 18), u"", 0, false},
                  {IDC_PROG_BAR, K::Static, QRect(0, 22, 466, 16), u"", 0, false},
                  {IDC_PROG_LABEL, K::Static, QRect(0, 46, 466, 16), u"", 0, false},
                  {IDC_PROG_LOG, K::Static, QRect(0, 64, 466, 161), u"", 0, false}};
    return t;
}
} // namespace

CProgressPage::CProgressPage()
    : CBuilderPage(Layout(), STR_CREATE_CD_TITLE, STR_PROG_SUBTITLE, PSWIZB_DISABLEDFINISH) {}

CProgressPage::~CProgressPage() {
    // A worker still running may be waiting for this thread: serve it until it ends.
    if (m_worker.joinable()) {
        // The flag and the stop call shorten the wait. Events are served below because the worker
        // may be blocked on a dialog or another call to this thread, and a plain join would then
        // never return.
        m_bCancelled = true;
        if (m_job.mediaType == 0 || m_job.mediaType == 1) QorStopImage();
        while (m_bRunning.load()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(1);
        }
        // m_bRunning is cleared before the worker's last post, so little is left to wait for.
        m_worker.join();
    }
}

void CProgressPage::resizeEvent(QResizeEvent* e) {
    CBuilderPage::resizeEvent(e);
    // The log is created after the bar, so once m_log is set both exist; a resize before that has
    // nothing to lay out.
    if (!m_log) return;
    const int w = width(), h = height();
    if (QWidget* c = GetDlgItem(IDC_PROG_HEADING)) c->setGeometry(0, 0, w, 18);
    m_progress->setGeometry(0, 22, w, 16);
    if (QWidget* c = GetDlgItem(IDC_PROG_LABEL)) c->setGeometry(0, 46, w, 16);
    m_log->setGeometry(0, 64, w, std::max(0, h - 64));
}

// Takes a full copy, so that the worker reads its own job and not the application object. Empty
// entries of the disc table are skipped, and the step numbers count only the discs copied here.
BUILD_JOB CProgressPage::LoadJob() {
    BUILD_JOB job;
    job.mediaType = theApp.m_nMediaType;
    job.tempDir = theApp.m_strTempDir;
    job.includeImages = theApp.m_bIncludeImages;
    job.imageFiles.Copy(theApp.m_arrImageFiles);
    job.isoPath = theApp.m_strIsoPath;
    job.volumeId = theApp.m_strVolumeId;
    job.spaceRequired = theApp.m_u64SpaceRequired;
    job.recoverySize = theApp.m_u64RecoverySize;
    job.recorderLetter = theApp.m_cRecorderLetter;
    job.usbLetter = theApp.m_cUsbLetter;
    for (int i = 0; theApp.m_ppDiscData && i < theApp.m_nDiscCount; i++) {
        const CD_DISC_DATA* d = theApp.m_ppDiscData[i];
        if (!d) continue;
        BUILD_JOB::Disc disc;
        disc.bootable = d->bootable;
        disc.files.Copy(d->files);
        job.discs.push_back(std::move(disc));
    }
    return job;
}

BOOL CProgressPage::OnSetActive() {
    // The title must be chosen before the base class builds the page.
    if (!IsBuilt()) {
        int type = theApp.m_nMediaType;
        m_headerTitle =
            uiText(type == MEDIA_CD ? STR_CREATE_CD_TITLE : type == MEDIA_ISO ? STR_CREATE_ISO_TITLE : STR_CREATE_USB_TITLE);
    }
    return CBuilderPage::OnSetActive();
}

BOOL CProgressPage::OnInitDialog() {
    m_progress = new CProgressBar();
    SubclassDlgItem(IDC_PROG_BAR, m_progress);
    m_progress->PreSubclassWindow();
    m_log = new CFlatRichEdit();
    SubclassDlgItem(IDC_PROG_LOG, m_log);
    m_log->setReadOnly(true);
    SetDlgItemText(IDC_PROG_LABEL, uiText(STR_BUILD_INFO_TITLE));
    m_log->SetFormat(12, 0, 0);
    // Last, since the worker's first messages may arrive right away and need the bar, the log and
    // the label.
    StartBuild(LoadJob());
    return TRUE;
}

BOOL CProgressPage::StartBuild(BUILD_JOB job) {
    // A thread not yet joined, even one that has ended, blocks a new start; the finish message
    // joins it.
    if (m_worker.joinable()) return FALSE;
    m_job = std::move(job);
    m_progress->SetRange32(0, 100);
    m_bSucceeded = false;
    m_bCancelled = false;
    m_bWriting = false;
    // Set before the thread exists: set afterwards, it could overwrite the worker's own clearing,
    // and the destructor would wait forever.
    m_bRunning = true;
    try {
        m_worker = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
        m_bRunning = false;
        QorMsgBox(u"Starting thread failed!", MSGBOX_ERROR, this);
        return FALSE;
    }
    return TRUE;
}

// Control changes.

void CProgressPage::AppendLog(const std::u16string& t) {
    // The text is captured by value, because the caller's string may be gone when the posted call
    // runs.
    post([this, t] { m_log->InsertString(-1, t); });
}

void CProgressPage::SetHeading(const std::u16string& t) {
    post([this, t] {
        if (auto* l = qobject_cast<QLabel*>(GetDlgItem(IDC_PROG_HEADING))) l->setText(QString::fromStdU16String(t));
    });
}

void CProgressPage::SetBar(int position) {
    post([this, position] { m_progress->SetPos(position); });
}

void CProgressPage::Announce(const std::u16string& t) {
    AppendLog(t + u"\n");
    SetHeading(t);
}

// The dialog is both constructed and run on the user-interface thread; the worker waits and gets
// its result.
template <class Dlg> int CProgressPage::RunModal() {
    return onGui([this]() -> int {
        Dlg dlg(window());
        return int(dlg.DoModal());
    });
}

// The sink.

int CProgressPage::Message(UINT code, const WCHAR* t) {
    std::u16string s = t ? t : u"";
    // Codes below 256 are message box flags, and the box's answer goes back to the caller. Of the
    // rest, 259 sets the heading and the others add a line to the log.
    if (code < 256) return int(QorMsgBox(s.c_str(), code, nullptr));
    if (code == kHeadingCode)
        SetHeading(s);
    else
        AppendLog(s + u"\n");
    return 0;
}

int CProgressPage::Progress(int position, int) {
    SetBar(position);
    return 1;
}

void CProgressPage::Finished(int result) {
    // Posted, not sent: the handler joins this thread, so waiting here for its answer would
    // deadlock.
    PostMessageW(GetSafeHwnd(), WM_BUILD_FINISHED, WPARAM(result), 0);
}

// The worker.

void CProgressPage::Work() {
    // Zero means failure. An unknown medium and an empty list of discs leave it so.
    int result = 0;
    switch (m_job.mediaType) {
    case 2:
        Announce(BuilderString(STR_COPYING_FILES));
        result = QorInstallWinpe(this, m_job.usbLetter, TRUE);
        break;
    case 1: {
        Announce(BuilderString(STR_MAKE_ISO_FILE));
        CREATEISOPARAMS p = isoParams();
        p.label = m_job.volumeId.GetString();
        p.output = m_job.isoPath.GetString();
        p.files = m_job.includeImages ? &m_job.imageFiles : nullptr;
        result = QorCreateImage(p, this);
        break;
    }
    case 0: {
        // One file name serves all discs; each disc's ISO replaces the one before it.
        CString iso = m_job.tempDir + u"recovery.iso";
        for (size_t i = 0; i < m_job.discs.size(); i++) {
            result = BuildDisc(i, iso);
            if (!result) break;
        }
        // Reached after success, failure and cancel alike, so no large file stays in the temp
        // folder.
        QorRemoveFile(iso.GetString());
        break;
    }
    default:
        AppendLog(qor::fmt::wformat(u"Media is unrecognized! MediaType=%d\n", m_job.mediaType));
        break;
    }
    // Cleared before the message is posted, so that Cancel and the destructor already see the
    // build as ended.
    m_bRunning = false;
    Finished(result);
}

// Makes, burns and verifies one disc; 1 when it was verified, 0 when the build must stop. The same
// ISO is burned again, on another disc, for as long as the user asks for it after a failed
// verification.
int CProgressPage::BuildDisc(size_t index, const CString& iso) {
    const int i = int(index) + 1, n = int(m_job.discs.size());
    BUILD_JOB::Disc& disc = m_job.discs[index];
    // Only what goes on the disc is verified against it.
    CAtlArray<CString> none;
    CAtlArray<CString>& files = m_job.includeImages ? disc.files : none;
    // The number keeps the discs apart: volume id "ABC" gives "ABC 02" for the second.
    std::u16string label = qor::fmt::wformat(u"%s %02d", m_job.volumeId.GetString(), i);
    CREATEISOPARAMS p = isoParams();
    p.bootable = disc.bootable;
    p.label = label.c_str();
    p.output = iso.GetString();
    p.files = m_job.includeImages ? &disc.files : nullptr;

    // Each disc takes two steps, making the ISO and burning it: the second of three discs shows
    // steps 3 and 4 of 6.
    AppendLog(BuilderFormat(STR_STEP_OF_TOTAL, 2 * i - 1, 2 * n, i) + u"\n");
    Announce(BuilderString(STR_MAKE_ISO_FILE));
    SetBar(0);
    if (!EnoughTempSpace(disc)) return 0;
    QorRemoveFile(iso.GetString());
    if (!QorCreateImage(p, this)) return 0;
    AppendLog(qor::fmt::wformat(u"%s\n", BuilderString(STR_DONE)));
    AppendLog(BuilderFormat(STR_STEP_OF_TOTAL, 2 * i, 2 * n, i) + u"\n");
    // Stays 0 if the size cannot be read; then the planned size alone decides whether the medium
    // is large enough.
    UINT64 isoSize = 0;
    QorGetFileSize(iso.GetString(), isoSize, 0);

    BUILD_JOB::Disc check;
    check.bootable = disc.bootable;
    check.files.Copy(files);
    for (;;) {
        // The first disc gets no box of its own, since WaitForBlankDisc opens a waiting dialog
        // anyway.
        if (i > 1) QorMsgBox(BuilderFormat(STR_INSERT_DISC_NUM, i).c_str(), MSGBOX_INFO, nullptr);
        SetBar(0);
        Announce(BuilderString(STR_BURNING_TO_CD));
        if (!WaitForBlankDisc(isoSize)) return 0;
        m_bWriting = false;
        BURNISOPARAMS b{};
        b.burnfree = TRUE;
        b.fixate = TRUE;
        b.pad = TRUE;
        b.speed = -1;
        b.mode = 0;
        b.fifoSize = 32;
        b.gracetime = 5;
        // The writer's result is not looked at: the verification decides.
        if (m_bLargeMedium)
            QorBurnImage(b, this, iso.GetString());
        else
            QorBurnImage2(this, iso.GetString(), m_job.recorderLetter);
        m_bWriting = false;
        AppendLog(qor::fmt::wformat(u"%s\n", BuilderString(STR_DONE)));
        // 1 is verified, 0 asks for another burn, and a negative value gives up. The disc is
        // ejected for the first two.
        int v = VerifyDisc(check);
        if (v < 0) return 0;
        QorEjectDisc();
        if (v == 1) {
            // The last disc's line is left to the finish handler, which writes its own.
            if (i < n) AppendLog(qor::fmt::wformat(u"%s\n", BuilderString(STR_DONE)));
            return 1;
        }
    }
}

BOOL CProgressPage::EnoughTempSpace(const BUILD_JOB::Disc& disc) {
    // The ISO holds the console (on the bootable disc) and all the disc's images.
    UINT64 need = kDiscReserve + (disc.bootable ? m_job.recoverySize : 0);
    // Images count in whole sectors: 5,000,000 bytes take 2,442 sectors, or 5,001,216 bytes. A
    // file whose size cannot be read adds nothing.
    if (m_job.includeImages)
        for (const CString& f : disc.files) {
            UINT64 size = 0;
            if (QorGetFileSize(f.GetString(), size, 0)) need += roundUp(size, kSector);
        }
    CString root = m_job.tempDir.Left(3);
    for (;;) {
        ULARGE_INTEGER avail{}, total{}, freeAll{};
        // If the drive cannot be queried, the build goes on, and lack of space shows up when the
        // ISO is written.
        if (!GetDiskFreeSpaceExW(root.GetString(), &avail, &total, &freeAll)) return TRUE;
        if (avail.QuadPart >= need) return TRUE;
        CString more = QorFormatSize(need - avail.QuadPart + 1048576);
        std::u16string msg = BuilderFormat(STR_NOT_ENOUGH_DRIVE_SPACE, m_job.tempDir.GetLength() ? m_job.tempDir[0] : u'?',
                                           more.GetString());
        // OK measures again, so the user can free space meanwhile; any other answer ends the
        // build.
        if (QorMsgBox(msg.c_str(), MSGBOX_CONFIRM, nullptr) != IDOK) return FALSE;
    }
}

// Asks for a disc until one is ready and large enough, or the user declines. It also sets
// m_bLargeMedium, which selects the burn routine in BuildDisc and the unit start in VerifyDisc, so
// it must run before both.
BOOL CProgressPage::WaitForBlankDisc(UINT64 isoSize) {
    for (;;) {
        onGui([this]() -> int {
            CWaitingDlg dlg(1, window());
            return int(dlg.DoModal());
        });
        CString name, state;
        // Read ahead of the readiness test, because the message for an unready disc shows this
        // state text.
        QorGetDiscText(m_job.recorderLetter, name, state);
        if (QorIsDiscReady()) {
            UINT64 capacity = 0;
            int blank = 0, erasable = 0;
            m_bLargeMedium = QorGetDiscInfo(capacity, blank, erasable) != FALSE;
            // The ISO itself must fit too: the plan can only estimate its size.
            UINT64 need = std::max(m_job.spaceRequired, isoSize);
            if (need <= capacity) return TRUE;
            CString have = QorFormatSize(capacity), want = QorFormatSize(need);
            std::u16string msg = BuilderFormat(STR_CD_IS_TOO_SMALL, have.GetString(), want.GetString());
            if (QorMsgBox(msg.c_str(), MSGBOX_CONFIRM, nullptr) != IDOK) return FALSE;
        } else {
            std::u16string msg = BuilderFormat(STR_DISC_UNREADY, state.GetString());
            if (QorMsgBox(msg.c_str(), MSGBOX_CONFIRM, nullptr) != IDOK) return FALSE;
        }
    }
}

// Returns 1 when the disc matches, 0 to burn again and -1 to give up. In the failure dialog OK
// means burn again, Cancel give up, and another result repeats the verification on the same disc.
int CProgressPage::VerifyDisc(const BUILD_JOB::Disc& disc) {
    CAtlArray<CString> files;
    files.Copy(disc.files);
    for (bool again = false;; again = true) {
        SetBar(0);
        Announce(BuilderString(STR_VERIFYING_CD));
        if (again || m_bLargeMedium) QorStartStopUnit();
        RunModal<CWaitCloseDlg>();
        // Three seconds for the drive to settle after the dialog, before the files are read.
        Sleep(3000);
        if (QorVerifyFiles(this, m_job.recorderLetter, disc.bootable, files)) return 1;
        // After a cancel the failure is expected, so the user is not asked what to do about it.
        if (IsCancelled()) return -1;
        int r = RunModal<CVerifyFailDlg>();
        if (r == IDCANCEL) return -1;
        AppendLog(qor::fmt::wformat(u"%s\n", BuilderString(STR_FAILED)));
        if (r == IDOK) return 0;
    }
}

// The end, Cancel and Finish (user-interface thread).

LRESULT CProgressPage::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_BUILD_FINISHED) return CWnd::OnMessage(msg, wParam, lParam);
    // The message is the worker's last act, so the join returns almost at once. It also makes
    // OnQueryCancel allow closing from now on.
    if (m_worker.joinable()) m_worker.join();
    m_bSucceeded = wParam != 0;
    CPropertySheet* sheet = Sheet();
    QWidget* cancel = sheet ? sheet->GetDlgItem(IDCANCEL) : nullptr;
    if (m_bSucceeded) {
        // Posted, so that it comes after the buttons the page's activation posted.
        m_dwWizButtons = PSWIZB_FINISH;
        QorPostToParent(this, PSM_SETWIZBUTTONS, 0, LPARAM(PSWIZB_FINISH));
        // Nothing is left to cancel after success; Finish is the way out.
        if (cancel) cancel->setEnabled(false);
        m_log->InsertString(-1, qor::fmt::wformat(u"%s\n", BuilderString(STR_DONE)));
        std::u16string done = BuilderString(STR_OPERATION_FINISH);
        m_log->InsertString(-1, done + u"\n");
        if (auto* l = qobject_cast<QLabel*>(GetDlgItem(IDC_PROG_HEADING))) l->setText(QString::fromStdU16String(done));
        m_progress->SetPos(100);
    } else {
        // After a failure or a cancel the same button closes the wizard, so it is labelled as the
        // exit.
        if (auto* b = qobject_cast<QAbstractButton*>(cancel)) b->setText(uiText(STR_EXIT));
        m_log->InsertString(-1, qor::fmt::wformat(u"%s\n", BuilderString(m_bCancelled ? STR_CANCELED : STR_FAILED)));
    }
    return 0;
}

// TRUE lets the wizard close. While the build runs, a confirmed cancel sets the flag and returns
// FALSE: the window stays until the worker has wound down and the finish handler has turned Cancel
// into the exit.
BOOL CProgressPage::OnQueryCancel() {
    if (!m_worker.joinable()) return TRUE;
    int key = m_bWriting ? STR_CONFIRM_WRITECANCEL : STR_EXIT_MEDIA_BUILD;
    if (QorMsgBox(BuilderString(key), MSGBOX_CONFIRM, window()) != IDOK) return FALSE;
    // Ended meanwhile: the wizard closes (the destructor joins the worker).
    if (!m_bRunning.load()) return TRUE;
    m_bCancelled = true;
    // Stops the making of images for ISO file and discs; a copy to a stick gets just the flag.
    if (m_job.mediaType == 0 || m_job.mediaType == 1) QorStopImage();
    return FALSE;
}

BOOL CProgressPage::OnWizardFinish() {
    // Only an ISO file needs the advice on burning; afterwards its folder is opened.
    if (m_job.mediaType == 1) {
        CHowBurnDlg how(window());
        how.DoModal();
        std::u16string path = m_job.isoPath.GetString();
        // The folder is the path up to and including the last backslash: "D:\out\a.iso" gives
        // "D:\out\". Without a backslash, or if the folder has no host path, nothing is opened and
        // the wizard still finishes.
        size_t slash = path.rfind(u'\\');
        std::string host;
        DWORD err = 0;
        if (slash != std::u16string::npos && qor::recorder::to_host(path.substr(0, slash + 1), host, &err))
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(host)));
    }
    return TRUE;
}
