// The progress window: real backup and restore jobs, and a worker of the test's own that refreshes and
// asks without pause. Each case runs in a child process of this program on a virtual PC of its own
// (the libraries fix their state at load); its windows are answered through the UI library's test hook.
#include "QorDebug.h"
#include "QorLang.h"
#include "QorPavlin.h"
#include "QorPub2.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"
#include "WorkProgDlg.h"
#include "disk_list.h"
#include "fstype.h"
#include "image_init.h"
#include "image_misc.h"
#include "main_testutil.h"
#include "qorwin/standin.h"
#include "testhook.h"
#include "win_disk.h"
#include <gtest/gtest.h>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

using maintest::MainPC;
using qorui::testhook::Modal;

constexpr char kChildEnv[] = "QOR_WORKPROG_CHILD";
const char* const kStopQuestion = "Are you sure you want to exit before the operation is finished?";

bool inChild() {
    return getenv(kChildEnv) != nullptr;
}

// The child's application: Qt offscreen and the UI library started in it.
struct ChildApp : ::testing::Environment {
    void SetUp() override {
        if (!inChild()) return;
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "main_workprog_test";
        static char* argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
        QorUiStart();
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }
    QApplication* m_app = nullptr;
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ChildApp);

// Runs the child case on the PC installed now; the PC's folders go along in the environment.
void runChild(const std::string& test, const MainPC& pc) {
    std::string out;
    EXPECT_TRUE(testkit::run_test_child(
        test, {std::string(kChildEnv) + "=1", "QOR_WORKPROG_D=" + pc.d(), "QOR_WORKPROG_PROGRAMS=" + pc.programs()},
        out))
        << out;
}

// The program as its start-up leaves it for a flow: texts, the channel handed to the engines, the file
// systems and the disk list. ExitInstance releases it all.
struct Program {
    Program() {
        QorInitializeLang(tolvanmain_str_table, u"TolvanMain.exe");
        RegisterTolvanResources();
        theApp.m_bWinpe = QorIsWinpe();
        EXPECT_TRUE(libqorpub_init_thread_gui_data(&g_threadGui));
        libqorpub_set_strings(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, g_szProductTitle);
        g_msgBuffer = static_cast<WCHAR*>(libqorpub_xmalloc(10240));
        libqordisk_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
        libqorimg_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
        libqorbak_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
        qor_file_system_unknow_init();
        qor_file_system_fat16_init();
        qor_file_system_fat32_init();
        qor_file_system_ntfs_init();
        qor_restore_set_waits(0, 0);
        Rescan();
    }
    ~Program() {
        qorui::testhook::Reset();
        theApp.ExitInstance();
    }
    void Rescan() {
        qor_uninit_disk();
        EXPECT_EQ(qor_init_disk(), 0);
        theApp.m_pDiskList = libqordisk_get_disk_list();
    }
    // The live partition of a disk that starts at start.
    BACKUP_PARTITION_INFO* Partition(DWORD disk, UINT64 start) {
        for (_DISK_INFOMATION* d = theApp.m_pDiskList; d; d = d->next) {
            if (d->number != disk) continue;
            for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
                if (p->start == start && qor_partition_is_backup(p)) return p;
        }
        return nullptr;
    }
    // A snapshot of C: into the backup folder of a drive, as the take-snapshot flow fills the record.
    void FillBackup(WCHAR letter, BACKUP_TYPE type) {
        EXPECT_TRUE(QorCreateBakDir(letter));
        g_backupSetting = _BACKUP_SETTING_{};
        g_backupSetting.Path.Format(u"%c:\\%s\\", letter, g_szBackupFolderName);
        g_backupSetting.Basename = u"vxbackup";
        g_backupSetting.bValidImage = type != BACKUP_TYPE_BASELINE;
        g_backupSetting.BackType = type;
        g_backupSetting.CompressLevel = 1;
        g_backupSetting.Comment = u"Baseline snapshot";
        g_backupSetting.MaxFileSize = 0xFFFFFFFFll;
        g_backupSetting.bWinpe = theApp.m_bWinpe;
        BACKUP_PARTITION_INFO* c = Partition(0, maintest::kCStart);
        ASSERT_NE(c, nullptr);
        c->selected = TRUE;
    }
};

// Leaves no free space on a drive: one file takes what is left.
void FillDrive(WCHAR letter) {
    const WCHAR path[] = {letter, u':', u'\\', u'f', u'i', u'l', u'l', u'.', u'b', u'i', u'n', 0};
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string chunk = testkit::random_bytes(1 << 20);
    for (size_t size = chunk.size(); size >= 4096;) {
        DWORD written = 0;
        if (!WriteFile(h, chunk.data(), DWORD(size), &written, nullptr) || written < size) size /= 2;
    }
    CloseHandle(h);
}

// Every window of a case goes to one answer: the progress window to onWindow, a message box to onBox
// (the button that ends it). A window nobody expects is ended with Cancel and logged as unexpected.
struct Answers {
    std::function<void(CWorkProgDlg*)> onWindow;
    std::function<int(const QString& text, UINT type)> onBox;
    int stopQuestions = 0;
    void Arm(int windows = 64) {
        for (int i = 0; i < windows; i++)
            qorui::testhook::Push([this](const Modal& m) {
                if (auto* w = dynamic_cast<CWorkProgDlg*>(m.window)) {
                    if (onWindow) onWindow(w);
                    return;
                }
                const QString text = m.texts.value(0);
                if (text == QLatin1String(kStopQuestion)) stopQuestions++;
                m.window->done(onBox ? onBox(text, m.type) : IDOK);
            });
    }
};

// Runs f on the window every few milliseconds until it returns true. A tick inside a nested event loop
// that f's own steps run (a worker's question box) does not start f again while it runs.
void Every(QObject* owner, std::function<bool()> f, int ms = 5) {
    auto* t = new QTimer(owner);
    auto state = std::make_shared<int>(0); // 1 running, 2 done
    QObject::connect(t, &QTimer::timeout, owner, [t, f, state] {
        if (*state != 0) return;
        *state = 1;
        const bool done = f();
        *state = done ? 2 : 0;
        if (done) {
            t->stop();
            t->deleteLater();
        }
    });
    t->start(ms);
}

// A click on a button of the window.
void Press(CWorkProgDlg* w, int id) {
    QTest::mouseClick(w->GetDlgItem(id), Qt::LeftButton);
}

// Once the job has ended: onEnd once, then Done (or Exit) pressed on every turn until the window closes
// (a press while the stop question's thread is still ending does nothing).
void CloseAtEnd(CWorkProgDlg* w, std::function<void(CWorkProgDlg*)> onEnd) {
    auto seen = std::make_shared<bool>(false);
    Every(w, [w, onEnd, seen] {
        if (!w->IsFinished()) return false;
        if (!*seen && onEnd) onEnd(w);
        *seen = true;
        Press(w, IDCANCEL);
        return false;
    });
}

QString cancelText(CWorkProgDlg* w) {
    return w->GetDlgItemText(IDCANCEL);
}

// The shared log of the program folder.
std::string sharedLog() {
    const std::string f = std::string(getenv("QOR_WORKPROG_PROGRAMS")) + "/log/brendimor.log";
    return std::filesystem::exists(f) ? maintest::narrow(testkit::read_file(f)) : "";
}

std::string logText(const std::vector<qorui::testhook::LogEntry>& log) {
    std::string s;
    for (const auto& e : log)
        s += "template=" + std::to_string(e.templateId) + " text=" + e.text.toStdString() +
             (e.unexpected ? " unexpected" : "") + "\n";
    return s;
}

bool unexpected(const std::vector<qorui::testhook::LogEntry>& log) {
    for (const auto& e : log)
        if (e.unexpected) return true;
    return false;
}

std::string fileOf(const CString& folder, UINT volume) {
    CString p;
    p.Format(u"%s%s%u.vyx", folder.GetString(), u"vxbackup", volume);
    return qor_to_utf8(p.GetString());
}

bool exists(const CString& folder, UINT volume) {
    CString p;
    p.Format(u"%s%s%u.vyx", folder.GetString(), u"vxbackup", volume);
    return GetFileAttributesW(p.GetString()) != INVALID_FILE_ATTRIBUTES;
}

// ---- A real backup of C: into D: ----

struct BackupCase {
    const char* desc;
    WCHAR drive;      // the backup folder's drive (E: is too small: the write fails)
    int stopAnswer;   // the answer to a Cancel pressed at once (0: Cancel is not pressed)
    int afterJob;     // the after-job choice
    bool succeeds;    // a new snapshot, locked
    const char* exit; // the Cancel button's text at the end ("" when the window closed itself)
    bool powered;     // a restart or power-off was asked for
};
const BackupCase kBackupCases[] = {
    {"plain baseline, reboot after", u'D', 0, AFTER_JOB_REBOOT, true, "", true},
    {"Cancel answered No, shutdown after", u'D', IDNO, AFTER_JOB_SHUTDOWN, true, "", true},
    {"Cancel answered Yes, reboot after", u'D', IDYES, AFTER_JOB_REBOOT, false, "Exit", false},
    {"write error on the small drive, reboot after", u'E', 0, AFTER_JOB_REBOOT, false, "Done", false},
    {"plain baseline, nothing after", u'D', 0, AFTER_JOB_NOTHING, true, "Done", false},
};

TEST(WorkProgChild, Backup) {
    if (!inChild()) GTEST_SKIP();
    const BackupCase& c = kBackupCases[atoi(getenv("QOR_WORKPROG_CASE"))];
    Program program;
    program.FillBackup(c.drive, BACKUP_TYPE_BASELINE);
    if (c.drive == u'E') FillDrive(u'E');
    const int powerBefore = qor::machine::last_power_request().count;
    Answers a;
    QString endText, log;
    a.onWindow = [&](CWorkProgDlg* w) {
        w->m_combo->setCurrentIndex(c.afterJob);
        if (c.stopAnswer) Press(w, IDCANCEL);
        CloseAtEnd(w, [&](CWorkProgDlg* w) {
            endText = cancelText(w);
            log = w->m_edit->toPlainText();
        });
    };
    a.onBox = [&](const QString& text, UINT type) {
        if (text == QLatin1String(kStopQuestion)) return c.stopAnswer;
        return (type & MB_TYPEMASK) == MB_OK ? IDOK : IDCANCEL;
    };
    a.Arm();
    CWorkProgDlg dlg(0);
    const INT_PTR result = dlg.DoModal();
    const auto boxes = qorui::testhook::Log();
    EXPECT_FALSE(unexpected(boxes)) << logText(boxes);
    EXPECT_EQ(a.stopQuestions, c.stopAnswer ? 1 : 0) << logText(boxes);
    EXPECT_EQ(g_pWorkProgDlg, nullptr);
    EXPECT_EQ(g_threadGui.owner_wnd, nullptr) << "the channel forgets the closed window";
    const UINT first = UINT(g_backupSetting.FirstVolume);
    if (c.succeeds) {
        EXPECT_TRUE(exists(g_backupSetting.Path, first)) << fileOf(g_backupSetting.Path, first);
        EXPECT_TRUE(QorIsLockedSnap(c.drive, first)) << "a new baseline is locked";
    } else {
        EXPECT_FALSE(exists(g_backupSetting.Path, 0)) << fileOf(g_backupSetting.Path, 0);
        EXPECT_FALSE(QorIsLockedSnap(c.drive, 0));
        EXPECT_FALSE(QorIsLockedSnap(c.drive, 1));
    }
    if (*c.exit) {
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(endText.toStdString(), c.exit);
        // The engine's lines, in the window and in the shared log.
        ASSERT_FALSE(log.isEmpty());
        const std::string lastLine = log.trimmed().split(QLatin1Char('\n')).last().toStdString();
        EXPECT_NE(sharedLog().find(lastLine), std::string::npos) << lastLine;
    } else {
        EXPECT_EQ(result, IDOK) << "a successful restart or power-off closes the window";
    }
    const qor::machine::PowerRecord power = qor::machine::last_power_request();
    EXPECT_EQ(power.count, powerBefore + (c.powered ? 1 : 0));
    if (c.powered) {
        EXPECT_EQ(power.action, c.afterJob == AFTER_JOB_REBOOT ? "reboot" : "poweroff");
    }
}

// A baseline is locked, the incremental after it is not.
TEST(WorkProgChild, IncrementalLocksNothing) {
    if (!inChild()) GTEST_SKIP();
    Program program;
    Answers a;
    QString endText;
    a.onWindow = [&](CWorkProgDlg* w) { CloseAtEnd(w, [&](CWorkProgDlg* w) { endText = cancelText(w); }); };
    a.Arm();
    std::vector<UINT> firsts;
    for (BACKUP_TYPE type : {BACKUP_TYPE_BASELINE, BACKUP_TYPE_INCREMENTAL}) {
        _STORAGE_DATA_* st = libqorimg_get_storage_data();
        libqorimg_unload_image(st);
        program.FillBackup(u'D', type);
        if (type != BACKUP_TYPE_BASELINE) {
            ASSERT_EQ(libqorimg_load_image2(st, g_backupSetting.Path.GetString(), u"vxbackup", TRUE), 0);
        }
        endText.clear();
        CWorkProgDlg dlg(0);
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        EXPECT_EQ(endText.toStdString(), "Done");
        firsts.push_back(UINT(g_backupSetting.FirstVolume));
        EXPECT_TRUE(exists(g_backupSetting.Path, firsts.back()));
        program.Rescan();
    }
    ASSERT_EQ(firsts.size(), 2u);
    EXPECT_NE(firsts[0], firsts[1]);
    EXPECT_TRUE(QorIsLockedSnap(u'D', firsts[0]));
    EXPECT_FALSE(QorIsLockedSnap(u'D', firsts[1]));
    const auto boxes = qorui::testhook::Log();
    EXPECT_FALSE(unexpected(boxes)) << logText(boxes);
}

TEST(WorkProg, BackupOutcomes) {
    for (size_t i = 0; i < std::size(kBackupCases); i++) {
        SCOPED_TRACE(kBackupCases[i].desc);
        MainPC pc({.data = true});
        setenv("QOR_WORKPROG_CASE", std::to_string(i).c_str(), 1);
        runChild("WorkProgChild.Backup", pc);
    }
    unsetenv("QOR_WORKPROG_CASE");
    SCOPED_TRACE("an incremental after the baseline");
    MainPC pc({.data = true});
    runChild("WorkProgChild.IncrementalLocksNothing", pc);
}

// ---- A worker of the test's own ----

// Refreshes and asks without pause until it is told to stop, then ends as a stopped backup does. The
// first text holds printf-style percent signs.
class BusyDlg : public CWorkProgDlg {
public:
    using CWorkProgDlg::CWorkProgDlg;
    static inline std::atomic<bool> release{false}; // ends the job without a stop
    static inline std::atomic<int> questions{0};

protected:
    BOOL StartJob() override {
        release = false;
        questions = 0;
        return libqorpub_start_thread(&g_threadGui, Work);
    }
    static unsigned Work(void* p) {
        auto* g = static_cast<THREAD_GUI_DATA*>(p);
        std::atomic_ref<BOOL>(g->worker_running).store(TRUE);
        g->total = g->remain = 1000;
        g->ops->append_message_to_info_box(g, u"100%s%d done\n");
        g->ops->update_percentage(g);
        for (int i = 0; !libqorpub_is_stop_requested(g) && !release; i++) {
            if (g->remain > 1) g->remain--;
            g->ops->update_percentage(g);
            if (i % 7 == 0) {
                questions++;
                libqorpub_throw_dlg(g, DLG_WARNING, DLG_OK, u"Worker question %d", i);
            }
        }
        const HWND owner = g->owner_wnd;
        const bool stopped = libqorpub_is_stop_requested(g);
        std::atomic_ref<BOOL>(g->worker_running).store(FALSE);
        if (owner) PostMessageW(owner, WM_WORK_FINISHED, stopped ? WPARAM(0xFFFFFFFFu) : 7, 0);
        return 0;
    }
};

// Fails the case (instead of hanging it) when it has not ended in time.
class Watchdog {
public:
    explicit Watchdog(int seconds) {
        m_thread = std::thread([this, seconds] {
            std::unique_lock g(m_lock);
            if (!m_cv.wait_for(g, std::chrono::seconds(seconds), [this] { return m_done; })) {
                fprintf(stderr, "watchdog: the progress window hangs\n");
                _exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard g(m_lock);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

TEST(WorkProgChild, CancelAgainAndAgain) {
    if (!inChild()) GTEST_SKIP();
    Program program;
    Watchdog watchdog(120);
    Answers a;
    int stopAnswers = 0, open = 0, overlapping = 0;
    QString endText, shown;
    a.onWindow = [&](CWorkProgDlg* w) {
        // Cancel on every turn of the loop, whatever is open.
        Every(
            w,
            [&, w] {
                if (w->IsFinished() && endText.isEmpty()) {
                    endText = cancelText(w);
                    shown = w->m_edit->toPlainText();
                }
                Press(w, IDCANCEL);
                return false;
            },
            1);
    };
    a.onBox = [&](const QString& text, UINT) {
        if (text != QLatin1String(kStopQuestion)) return IDOK;
        if (++open > 1) overlapping++;
        // The clicks go on while the question is open.
        for (int i = 0; i < 20; i++) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        open--;
        return ++stopAnswers < 4 ? IDNO : IDYES;
    };
    a.Arm(20000);
    BusyDlg dlg(0);
    dlg.DoModal();
    EXPECT_EQ(overlapping, 0) << "one stop question at a time";
    // Asked again after each No: the job ran on. (A press between Yes and the job's end asks once more.)
    EXPECT_GE(stopAnswers, 4) << "No leaves the job running";
    EXPECT_GT(BusyDlg::questions.load(), 0);
    EXPECT_EQ(endText.toStdString(), "Exit");
    // A text with percent signs is shown and logged as it is.
    EXPECT_TRUE(shown.contains(QLatin1String("100%s%d done"))) << shown.toStdString();
    EXPECT_NE(sharedLog().find("100%s%d done"), std::string::npos);
}

TEST(WorkProgChild, HideAndTray) {
    if (!inChild()) GTEST_SKIP();
    Program program;
    Watchdog watchdog(120);
    const bool console = theApp.m_bWinpe;
    Answers a;
    std::vector<std::string> failures;
    auto check = [&](bool ok, const char* what) {
        if (!ok) failures.push_back(what);
    };
    QString endText;
    bool started = false;
    a.onWindow = [&](CWorkProgDlg* w) {
        if (started) return; // the window's one run
        started = true;
        QWidget* hide = w->GetDlgItem(IDOK);
        check(hide && hide->isHidden() == console, "the Hide button only outside the console");
        // Wait for a few refreshes, so a tray tip would have been set.
        Every(w, [&, w] {
            if (g_threadGui.percent < 3) return false;
            if (console) {
                QTest::keyClick(w, Qt::Key_Return); // no Hide button: Enter
                check(w->isVisible(), "no hiding in the console");
                check(qorui::tray::Count() == 0, "no tray icon in the console");
            } else {
                const TrayIconData* icon = qorui::tray::Find(w, 1);
                check(icon == nullptr, "no icon before Hide");
                // The icon cannot be added: the window stays.
                qorui::tray::RefuseNextAdds(1);
                Press(w, IDOK);
                check(w->isVisible(), "no hiding without an icon");
                check(qorui::tray::Find(w, 1) == nullptr, "no icon after a refused add");
                Press(w, IDOK);
                check(!w->isVisible(), "Hide hides");
                icon = qorui::tray::Find(w, 1);
                check(icon != nullptr, "Hide shows the icon");
                check(icon && icon->tip.startsWith(QLatin1String("Completed ")) && icon->tip.endsWith(u'%'),
                      "the tip names the percent");
                qorui::tray::Click(w, 1, WM_RBUTTONUP);
                check(!w->isVisible(), "a right click leaves it hidden");
                qorui::tray::Click(w, 1, WM_LBUTTONUP);
                check(w->isVisible() && qorui::tray::Find(w, 1) == nullptr, "a click brings it back");
                Press(w, IDOK);
                check(!w->isVisible(), "hidden again");
            }
            BusyDlg::release = true;
            CloseAtEnd(w, [&](CWorkProgDlg* w) {
                check(w->isVisible(), "the job end shows the window");
                check(qorui::tray::Find(w, 1) == nullptr, "the job end removes the icon");
                endText = cancelText(w);
                QTest::keyClick(w, Qt::Key_Return); // the Hide button has gone
                check(w->isVisible(), "Hide does nothing after the end");
            });
            return true;
        });
    };
    a.Arm();
    BusyDlg dlg(0);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(endText.toStdString(), "Done");
    EXPECT_EQ(qorui::tray::Count(), 0);
}

TEST(WorkProgChild, JobThatDoesNotStart) {
    if (!inChild()) GTEST_SKIP();
    Program program;
    program.FillBackup(u'D', BACKUP_TYPE_BASELINE);
    theApp.m_pDiskList = nullptr; // the engine refuses the job
    Answers a;
    QString endText;
    bool finishedAtOnce = false;
    a.onWindow = [&](CWorkProgDlg* w) {
        finishedAtOnce = w->IsFinished();
        endText = cancelText(w);
        Press(w, IDCANCEL);
    };
    a.Arm();
    CWorkProgDlg dlg(0);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(finishedAtOnce);
    EXPECT_EQ(endText.toStdString(), "Exit");
    EXPECT_FALSE(QorIsLockedSnap(u'D', 0));
    EXPECT_FALSE(exists(g_backupSetting.Path, 0));
}

TEST(WorkProg, OwnWorker) {
    for (const char* test : {"WorkProgChild.CancelAgainAndAgain", "WorkProgChild.HideAndTray",
                             "WorkProgChild.JobThatDoesNotStart"}) {
        SCOPED_TRACE(test);
        MainPC pc({.data = true});
        runChild(test, pc);
    }
    SCOPED_TRACE("in the console");
    MainPC console({.winpe = true, .data = true});
    runChild("WorkProgChild.HideAndTray", console);
}

// ---- Restores in the console: a restart only after one that wrote everything ----

TEST(WorkProgChild, RestoreInTheConsole) {
    if (!inChild()) GTEST_SKIP();
    Program program;
    ASSERT_TRUE(theApp.m_bWinpe);
    int ignored = 0;
    Answers a;
    int afterJob = AFTER_JOB_NOTHING;
    QString endText;
    a.onWindow = [&](CWorkProgDlg* w) {
        w->m_combo->setCurrentIndex(afterJob);
        QWidget* hide = w->GetDlgItem(IDOK);
        EXPECT_TRUE(hide && hide->isHidden());
        CloseAtEnd(w, [&](CWorkProgDlg* w) { endText = cancelText(w); });
    };
    a.onBox = [&](const QString&, UINT type) {
        if ((type & MB_TYPEMASK) != MB_ABORTRETRYIGNORE) return IDOK;
        ignored++;
        return IDIGNORE;
    };
    a.Arm();

    // The baseline, through the window.
    program.FillBackup(u'D', BACKUP_TYPE_BASELINE);
    {
        CWorkProgDlg dlg(0);
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    }
    ASSERT_EQ(endText.toStdString(), "Done");
    const CString folder = g_backupSetting.Path;
    const UINT first = UINT(g_backupSetting.FirstVolume);
    ASSERT_TRUE(exists(folder, first));

    auto restore = [&](int choice) {
        afterJob = choice;
        endText.clear();
        _STORAGE_DATA_* st = libqorimg_get_storage_data();
        libqorimg_unload_image(st);
        EXPECT_EQ(libqorimg_load_image2(st, folder.GetString(), u"vxbackup", TRUE), 0);
        ASSERT_GE(st->snap_count, 1u);
        program.Rescan();
        g_restoreSetting = _RESTORE_SETTING_{};
        g_restoreSetting.image_path = folder;
        g_restoreSetting.image_basename = u"vxbackup";
        g_restoreSetting.psnap = st->snap_vector[0];
        for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(st->snap_vector[0]); d; d = d->next)
            for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
                if (qor_partition_is_backup(p)) g_restoreSetting.image_part = p;
        g_restoreSetting.dest_part = program.Partition(0, maintest::kCStart);
        g_restoreSetting.by_sector = 1;
        g_restoreSetting.in_winpe = 1;
        ASSERT_TRUE(g_restoreSetting.image_part && g_restoreSetting.dest_part);
        CWorkProgDlg dlg(1);
        dlg.DoModal();
    };

    int powered = qor::machine::last_power_request().count;
    restore(AFTER_JOB_REBOOT);
    EXPECT_EQ(g_restoreSetting.result, QOR_JOB_SUCCEEDED);
    EXPECT_EQ(qor::machine::last_power_request().count, powered + 1) << "a restore that wrote everything";
    EXPECT_EQ(qor::machine::last_power_request().action, "reboot");

    // A damaged unit, skipped on Ignore: the restore ends with errors and nothing restarts.
    const std::string vol = std::string(getenv("QOR_WORKPROG_D")) + "/" + qor_to_utf8(g_szBackupFolderName) +
                            "/vxbackup" + std::to_string(first) + ".vyx";
    const std::string bytes = testkit::read_file(vol);
    size_t frame = bytes.find("HOLE", 610);
    ASSERT_NE(frame, std::string::npos) << vol;
    frame = bytes.find("HOLE", frame + 4);
    ASSERT_NE(frame, std::string::npos);
    fixtures::write_bytes(vol, frame + 4, std::string(1, char(bytes[frame + 4] ^ 0x5A)));
    powered = qor::machine::last_power_request().count;
    restore(AFTER_JOB_REBOOT);
    EXPECT_GE(ignored, 1);
    EXPECT_EQ(g_restoreSetting.result, QOR_JOB_COMPLETED_WITH_ERRORS);
    EXPECT_EQ(endText.toStdString(), "Done");
    EXPECT_EQ(qor::machine::last_power_request().count, powered);
    const auto boxes = qorui::testhook::Log();
    EXPECT_FALSE(unexpected(boxes)) << logText(boxes);
}

TEST(WorkProg, RestoreInTheConsole) {
    MainPC pc({.winpe = true, .data = true});
    runChild("WorkProgChild.RestoreInTheConsole", pc);
}

} // namespace
