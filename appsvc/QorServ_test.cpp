/*
 * Tests the service's client calls and event sinks from both ends of the connection. A ServClient
 * test builds a virtual PC in the parent process, and five of them then start this same program
 * again as a child that runs one ServChild test. An environment variable tells the halves apart,
 * so each test skips itself in the wrong role, and further variables carry host paths to the
 * child. In the child, Window records the messages that the service's events turn into, while fire
 * makes the call on a second thread so that the windows stay pumped. ServSinks needs no service
 * and calls the sinks directly.
 */
#include "QorPub2Module.h"
#include "QorError.h"
#include "QorRun.h"
#include "QorServ.h"
#include "Scheduler.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "fstype.h"
#include "image_init.h"
#include "image_misc.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <qorwin/testhook.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The variable's presence alone counts, not its value. Without this check a plain run would
// execute the child halves with no machine prepared for them.
bool in_child() {
    return getenv("QOR_SERV_CHILD") != nullptr;
}

// Runs one test of this program again in a child process, which loads the library with the installed
// machine's program folder; whether that test ran and passed there.
bool run_child(const std::string& test, std::string& out) {
    // ADeadClientsSinkIsReleased forks by hand and sets the same two variables itself, so a change
    // here belongs there too.
    return testkit::run_test_child(test, {"QOR_SERV_CHILD=1", "TOLVAN_CONNECT_WAITS=30000,50,100"}, out);
}

// A virtual PC whose program folder has a blank in its name and holds the built files, but for those
// left out.
struct ServPC {
    testkit::VirtualPC pc;
    std::string programs;
    // The names in leave_out are compared with whole file names. The setup function runs after the
    // program folder is set and before install, so disks and drives it adds are there when the
    // machine is installed.
    explicit ServPC(const std::vector<std::string>& leave_out = {},
                    const std::function<void(testkit::VirtualPC&)>& setup = {}) {
        programs = pc.root() + "/Program Files/Tolvan";
        fs::create_directories(programs);
        const char* built = getenv("QOR_TEST_PROGRAM_FOLDER");
        // The environment variable wins over the folder compiled in.
        fs::path from = built ? built : QOR_BIN_DIR;
        for (const auto& e : fs::directory_iterator(from)) {
            std::string name = e.path().filename().string();
            // Settings.ini must not be linked: the write below would go through the link and
            // overwrite the build folder's own file. Links to the other three would likewise send
            // writes into the build folder.
            if (name == "Settings.ini" || name == "Trace" || name == "log" || name == "Dump") continue;
            bool skip = false;
            for (const auto& l : leave_out) skip = skip || l == name;
            // The canonical path makes the link's target absolute. A relative target would be
            // resolved from the programs folder and lead nowhere.
            if (!skip) fs::create_symlink(fs::canonical(e.path()), programs + "/" + name);
        }
        std::ofstream(programs + "/Settings.ini") << "[TolvanServ]\r\nTickMilliseconds=200\r\n";
        pc.set("Machine", "ProgramFolder", programs);
        if (setup) setup(pc);
        pc.install();
    }
};

// The server's process id, from the registry of the machine (0 with the registry's answer in *status).
DWORD server_pid(LSTATUS* status = nullptr) {
    // The id starts at 0 and is filled only by a successful query, so a missing key and a missing
    // value both give 0. The status tells which answer the registry gave.
    HKEY key = nullptr;
    DWORD pid = 0, size = sizeof pid, type = 0;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dovrane\\TolvanServ", 0, KEY_READ, &key);
    if (st == ERROR_SUCCESS) {
        // Overwrites the result of the open, so the caller gets the code of the last step that
        // ran.
        st = RegQueryValueExW(key, u"ProcessId", nullptr, &type, (LPBYTE)&pid, &size);
        RegCloseKey(key);
    }
    if (status) *status = st;
    return pid;
}

// One message as received. Equality covers all four fields, so comparing two vectors checks order
// and number as well as content.
struct Seen {
    UINT msg;
    WPARAM w;
    LPARAM l;
    std::u16string text;
    bool operator==(const Seen& o) const { return msg == o.msg && w == o.w && l == o.l && text == o.text; }
};

// Formats messages for failure output, with the number relative to WM_USER and the text, if there
// is one, in place of the second parameter. A message WM_USER + 5 with 1 and 2 prints as "5(1,2)
// ".
std::string show(const std::vector<Seen>& v) {
    std::string s;
    for (const Seen& m : v)
        s += std::to_string(m.msg - WM_USER) + "(" + std::to_string(m.w) + "," +
             (m.text.empty() ? std::to_string(m.l) : qor_to_utf8(m.text)) + ") ";
    return s;
}

// A receiver window that notes the service messages; texts are copied while the message is handled.
struct Window {
    qor::QueueReceiver r;
    std::vector<Seen> seen;
    Window() {
        // The handler captures this object's address, so a Window must stay where it was built: a
        // copy's handler would still write into the original's list.
        r.on_message = [this](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            bool text = msg == WM_GUI_ASK_USER || msg == WM_GUI_INFO_TEXT;
            // For the two text messages l is a pointer. It is stored as 0, since an address could
            // not be written into an expected value, and a null pointer gives an empty text.
            seen.push_back({msg, w, text ? 0 : l, text && l ? std::u16string((const WCHAR*)l) : u""});
            // The 7 here and the 9 below come back as the event's answer. The case table expects
            // them, which shows that an answer came from the window and not from a default.
            if (msg == WM_GUI_ASK_USER) return 7;
            if (msg == WM_GUI_REQUEST) return 9;
            return 0;
        };
    }
};

// Raises one event through the service while this thread pumps the windows.
HRESULT fire(Window& w1, Window& w2, LONG event, LONG a, LONG b, LONG c, const WCHAR* text, LONG* answer) {
    // The call needs its own thread: a question is answered by a window of this thread, which
    // could not handle it while blocked in FireEvent. Pass the window that must answer as w1,
    // because that one is pumped while the call runs.
    std::atomic<bool> done{false};
    HRESULT hr = E_FAIL;
    std::thread t([&] {
        hr = QorServCtrl()->FireEvent(event, a, b, c, text, answer);
        // Set after hr is stored, so the pumping ends only when the result is there.
        done = true;
    });
    EXPECT_TRUE(w1.r.run_until([&] { return done.load(); }, 20000));
    // Joined even when the wait above ran out, because the thread writes to locals of this
    // function.
    t.join();
    // Collects what may still be queued after the call returned, so that the caller can compare
    // the lists at once.
    w1.r.pump(0);
    w2.r.pump(0);
    return hr;
}

// Goes through a connection's whole life: refused before connecting, connected, one event per
// table row, detached, moved to another window, disconnected. The steps build on each other, so
// their order matters.
TEST(ServChild, Events) {
    if (!in_child()) GTEST_SKIP() << "run by ServClient.EventsBecomeMessages";
    // Shows that the library took its program folder from the virtual machine, blank included.
    EXPECT_NE(qor_to_utf8(Pub2HostFolder().GetString()).find("Program Files"), std::string::npos);
    Window gui, task;
    EXPECT_FALSE(QorSetGuiNotifyWnd(nullptr)); // not connected
    ASSERT_TRUE(QorServInitialize());
    ASSERT_TRUE(QorServCtrl());
    // Connecting twice is allowed and not counted: the single QorServUninitialize near the end
    // drops the connection.
    EXPECT_TRUE(QorServInitialize());
    ASSERT_TRUE(QorSetGuiNotifyWnd(gui.r.hwnd()));
    EXPECT_TRUE(QorSetGuiNotifyWnd(gui.r.hwnd()));
    ASSERT_TRUE(QorSetTaskNotifyWnd(task.r.hwnd()));

    const WCHAR* step = u"Copying \u00e9t\u00e9";
    // One event and what must come of it. Progress arrives as a and b, followed by a text message
    // if there is a text and c is 0. A question without text or with c 1 is not shown and is
    // answered 64, while c 2 still shows it. A task event delivers a and c, and b does not reach
    // the window.
    struct Case {
        const char* what;
        // Handed to FireEvent unchanged. The event may have flags or-ed in that choose the other
        // interface or a null answer pointer. MAKELONG puts its first argument in the low word, so
        // MAKELONG(3, 4) arrives as 0x40003.
        LONG event, a, b, c;
        const WCHAR* text;
        LONG answer; // -5: left alone
        // The messages for each window in order of arrival. An empty list is a check too: nothing
        // may come.
        std::vector<Seen> gui, task;
    } cases[] = {
        {"progress",
         QOR_FIRE_PROGRESS,
         MAKELONG(3, 4),
         55,
         0,
         step,
         -5,
         {{WM_GUI_PROGRESS, 0x40003, 55, u""}, {WM_GUI_INFO_TEXT, 0, 0, step}},
         {}},
        {"progress through IGuiEvent",
         QOR_FIRE_PROGRESS | QOR_FIRE_OTHER_IF,
         MAKELONG(1, 0),
         -2,
         0,
         u"x",
         -5,
         {{WM_GUI_PROGRESS, 1, -2, u""}, {WM_GUI_INFO_TEXT, 0, 0, u"x"}},
         {}},
        {"quiet progress", QOR_FIRE_PROGRESS, 9, 10, 1, step, -5, {{WM_GUI_PROGRESS, 9, 10, u""}}, {}},
        {"progress without text",
         QOR_FIRE_PROGRESS,
         9,
         11,
         0,
         nullptr,
         -5,
         {{WM_GUI_PROGRESS, 9, 11, u""}},
         {}},
        {"question",
         QOR_FIRE_ASK_USER,
         MAKELONG(1, 2),
         0,
         0,
         u"Sure?",
         7,
         {{WM_GUI_ASK_USER, 0x20001, 0, u"Sure?"}},
         {}},
        {"question through IGuiEvent",
         QOR_FIRE_ASK_USER | QOR_FIRE_OTHER_IF,
         5,
         0,
         2,
         u"Q",
         7,
         {{WM_GUI_ASK_USER, 5, 0, u"Q"}},
         {}},
        {"question without text", QOR_FIRE_ASK_USER, 1, 0, 0, nullptr, 64, {}, {}},
        {"quiet question", QOR_FIRE_ASK_USER, 1, 0, 1, u"Sure?", 64, {}, {}},
        {"question without an answer pointer",
         QOR_FIRE_ASK_USER | QOR_FIRE_NULL_ANSWER,
         1,
         0,
         0,
         u"A",
         -5,
         {{WM_GUI_ASK_USER, 1, 0, u"A"}},
         {}},
        {"request", QOR_FIRE_REQUEST, 5, 6, 1, nullptr, 9, {{WM_GUI_REQUEST, 5, 6, u""}}, {}},
        {"request with p3 0", QOR_FIRE_REQUEST, 5, 6, 0, nullptr, 0, {}, {}},
        {"request with p2 0", QOR_FIRE_REQUEST, 5, 0, 3, nullptr, 0, {}, {}},
        {"request without an answer pointer",
         QOR_FIRE_REQUEST | QOR_FIRE_NULL_ANSWER,
         5,
         6,
         1,
         nullptr,
         -5,
         {{WM_GUI_REQUEST, 5, 6, u""}},
         {}},
        {"event", QOR_FIRE_EVENT_, 11, -12, 0, nullptr, -5, {{WM_GUI_EVENT, 11, -12, u""}}, {}},
        {"task event", QOR_FIRE_TASK, 124, 0, 2, nullptr, -5, {}, {{WM_TASK_EVENT, 124, 2, u""}}},
        {"task event through ISchEvent",
         QOR_FIRE_TASK | QOR_FIRE_OTHER_IF,
         7,
         1,
         1,
         nullptr,
         -5,
         {},
         {{WM_TASK_EVENT, 7, 1, u""}}},
    };
    for (const Case& c : cases) {
        gui.seen.clear();
        task.seen.clear();
        // No expected answer but "left alone" is -5, so an answer that was never written shows up.
        LONG answer = -5;
        // The call succeeds in every row, even where the event is dropped, so only the answer and
        // the two lists tell the rows apart.
        EXPECT_EQ(fire(gui, task, c.event, c.a, c.b, c.c, c.text, &answer), S_OK) << c.what;
        EXPECT_EQ(answer, c.answer) << c.what;
        EXPECT_EQ(gui.seen, c.gui) << c.what << ": " << show(gui.seen);
        EXPECT_EQ(task.seen, c.task) << c.what << ": " << show(task.seen);
    }

    // Detached: the service has no sink left to call.
    EXPECT_TRUE(QorSetGuiNotifyWnd(nullptr));
    EXPECT_TRUE(QorSetTaskNotifyWnd(nullptr));
    gui.seen.clear();
    task.seen.clear();
    LONG answer = -5;
    // With no sink attached nobody writes the answer and it stays -5. A sink that is there but has
    // no window answers 64, as ServSinks checks.
    EXPECT_EQ(fire(gui, task, QOR_FIRE_ASK_USER, 1, 0, 0, u"Sure?", &answer), S_OK);
    EXPECT_EQ(fire(gui, task, QOR_FIRE_TASK, 3, 0, 1, nullptr, &answer), S_OK);
    EXPECT_EQ(answer, -5);
    EXPECT_TRUE(gui.seen.empty()) << show(gui.seen);
    EXPECT_TRUE(task.seen.empty()) << show(task.seen);

    // A new window takes over from the old one.
    Window other;
    // The first window is attached again so that the second call really has one to replace.
    ASSERT_TRUE(QorSetGuiNotifyWnd(gui.r.hwnd()));
    ASSERT_TRUE(QorSetGuiNotifyWnd(other.r.hwnd()));
    gui.seen.clear();
    // The old window is passed as the second one so that it is pumped too; otherwise a message
    // wrongly sent to it could go unnoticed.
    EXPECT_EQ(fire(other, gui, QOR_FIRE_EVENT_, 1, 2, 0, nullptr, &answer), S_OK);
    EXPECT_TRUE(gui.seen.empty()) << show(gui.seen);
    EXPECT_EQ(other.seen, (std::vector<Seen>{{WM_GUI_EVENT, 1, 2, u""}}));

    EXPECT_TRUE(QorServUninitialize());
    EXPECT_FALSE(QorServCtrl());
    // Disconnecting without a connection counts as success, whereas setting a window, on the next
    // line, does not.
    EXPECT_TRUE(QorServUninitialize());
    EXPECT_FALSE(QorSetGuiNotifyWnd(gui.r.hwnd()));

    // Stop the server started here.
    ICtrl* ctrl = nullptr;
    // The client's own pointer is gone after the disconnect, so EndServer is reached through a new
    // one.
    ASSERT_EQ(CoCreateInstance(CLSID_TolvanCtrl, nullptr, CLSCTX_LOCAL_SERVER, IID_ICtrl, (void**)&ctrl),
              S_OK);
    EXPECT_EQ(ctrl->EndServer(), S_OK);
    ctrl->Release();
}

TEST(ServClient, EventsBecomeMessages) {
    if (in_child()) GTEST_SKIP();
    ServPC pc;
    std::string out;
    // The child's output is attached to the failure, as its failed checks would not show in this
    // process otherwise.
    EXPECT_TRUE(run_child("ServChild.Events", out)) << out;
}

TEST(ServChild, KilledService) {
    if (!in_child()) GTEST_SKIP() << "run by ServClient.KilledServiceFailsWithoutAHang";
    Window gui, other;
    ASSERT_TRUE(QorServInitialize());
    ASSERT_TRUE(QorSetGuiNotifyWnd(gui.r.hwnd()));
    LSTATUS status = 0;
    DWORD pid = server_pid(&status);
    // This must stop the test: kill with process id 0 signals the caller's whole process group,
    // this test included.
    ASSERT_NE(pid, 0u) << "registry answer " << status;
    ASSERT_EQ(kill((pid_t)pid, SIGKILL), 0);
    // The calls fail once the connection is seen broken; none waits.
    HRESULT hr = S_OK;
    // The break is not noticed at once, so calls may still succeed for a while. The loop ends at
    // the first failure, or after 200 tries with 20 ms pauses, about 4 seconds.
    for (int i = 0; i < 200 && hr == S_OK; ++i) {
        hr = QorServCtrl()->TasksChanged();
        if (hr == S_OK) Sleep(20);
    }
    EXPECT_EQ(hr, RPC_E_DISCONNECTED);
    LONG code = 0;
    // The control pointer stays usable after the break, and further calls answer with the same
    // error.
    EXPECT_EQ(QorServCtrl()->StartTask(0, 124, &code), RPC_E_DISCONNECTED);
    EXPECT_FALSE(QorSetGuiNotifyWnd(other.r.hwnd())); // the old sink cannot be detached
    // Disconnecting succeeds even though the server is dead.
    EXPECT_TRUE(QorServUninitialize());
}

TEST(ServClient, KilledServiceFailsWithoutAHang) {
    if (in_child()) GTEST_SKIP();
    ServPC pc;
    std::string out;
    EXPECT_TRUE(run_child("ServChild.KilledService", out)) << out;
}

TEST(ServChild, NoService) {
    if (!in_child()) GTEST_SKIP() << "run by ServClient.WithoutTheServiceProgram";
    // Cleared so that the code checked below must come from QorServInitialize and is no leftover.
    SetLastError(0);
    EXPECT_FALSE(QorServInitialize());
    EXPECT_EQ(GetLastError(), (DWORD)REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(QorServCtrl());
    EXPECT_FALSE(QorSetTaskNotifyWnd(nullptr));
    EXPECT_TRUE(QorServUninitialize());
}

TEST(ServClient, WithoutTheServiceProgram) {
    if (in_child()) GTEST_SKIP();
    // The name must match the file exactly, or the program is linked after all and the child finds
    // a service.
    ServPC pc({"TolvanServ.exe"});
    std::string out;
    EXPECT_TRUE(run_child("ServChild.NoService", out)) << out;
}

// Runs three tasks in one service: a disk backup, a file backup and one started by its schedule.
// The ids 124, 125 and 126 follow the order of creation, so another task created in between would
// shift the later ones.
TEST(ServChild, DiskTask) {
    if (!in_child()) GTEST_SKIP() << "run by ServClient.DiskAndFileTasksRunInTheService";
    Window gui, task;
    ASSERT_TRUE(QorServInitialize());
    ASSERT_TRUE(QorSetGuiNotifyWnd(gui.r.hwnd()));
    ASSERT_TRUE(QorSetTaskNotifyWnd(task.r.hwnd()));
    EXPECT_EQ(QorGetRunningTask(), 0);

    // A baseline of D: into E:\Backups.
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();
    ASSERT_EQ(qor_init_disk(), 0);
    _DISK_INFOMATION* disks = libqordisk_get_disk_list();
    _DISK_INFOMATION* dDisk = nullptr;
    BACKUP_PARTITION_INFO* d = nullptr;
    for (_DISK_INFOMATION* k = disks; k; k = k->next)
        for (auto* p = qor_disk_next_partition(k, nullptr); p; p = qor_disk_next_partition(k, p))
            if (qor_partition_is_backup(p) && p->on_image.letter == u'D') {
                d = p;
                dDisk = k;
            }
    ASSERT_TRUE(d);
    // QorCreateTask is given the whole disk list, so this flag is what picks D: for the backup.
    d->selected = TRUE;
    // D:'s used sectors (relative) and its sectors as they are now, for the snapshot's read-back.
    const UINT64 dStart = d->start, dLength = d->length;
    std::set<UINT64> used;
    ASSERT_TRUE(d->fs_type && d->fs_type->ops->get_used_runs);
    ASSERT_EQ(dDisk->ops->open(dDisk, FALSE, 0), 0);
    // Each run is spread into single sector numbers: Begin 10 with Number 3 adds 10, 11 and 12.
    // With no runs the set stays empty, which the check further down catches.
    image_run_vector* runs = d->fs_type->ops->get_used_runs(nullptr, d);
    for (DWORD i = 0; runs && i < runs->count; ++i)
        for (DWORD k = 0; k < runs->runs[i]->value.Number; ++k)
            used.insert((UINT64)runs->runs[i]->value.Begin + k);
    libqorpub_release_image_run_vector(runs);
    // A snapshot leaves out the page and hibernation files.
    for (const char* file : {"/pagefile.sys", "/hiberfil.sys"}) {
        // A file system need not offer get_file_runs; then nothing is taken out of the set.
        flat_run_vector* v = d->fs_type->ops->get_file_runs ? d->fs_type->ops->get_file_runs(d, file) : nullptr;
        // Number also carries the FLAT_RUN_MINUS flag, which has to be masked off before it can
        // serve as a count.
        for (DWORD i = 0; v && i < v->count; ++i)
            for (DWORD k = 0; k < (v->runs[i].Number & ~FLAT_RUN_MINUS); ++k)
                used.erase((UINT64)v->runs[i].Begin + k);
        libqorpub_release_flat_run_vector(v);
    }
    dDisk->ops->close(dDisk);
    // With an empty set the comparison at the end would pass without having compared anything.
    ASSERT_FALSE(used.empty());
    // Read from the disk's image file on the host before the backup runs, so that it does not
    // depend on the code under test. Sectors have 512 bytes, hence the factor.
    const std::string live = fixtures::read_bytes(getenv("QOR_SERV_DISK"), dStart * 512, (size_t)(dLength * 512));
    SCHEDULER_TASK t;
    t.Path = u"E:\\Backups\\";
    t.Basename = u"vxbackup";
    t.BackType = 1;
    t.CompressLevel = 1;
    t.MaxFileSize = 4294967295LL;
    t.Schedule.TaskType = 0;
    LONG id = QorCreateTask(t, disks);
    qor_uninit_disk();
    ASSERT_EQ(id, 124);
    ASSERT_TRUE(QorRenameTask(id, u"Daily D"));
    // The variable holds the host path of E:\Backups, the folder that the task writes to.
    fs::create_directories(getenv("QOR_SERV_E"));

    // The run waits at its first progress event until this thread handles it.
    ASSERT_TRUE(QorStartTask(id));
    // These checks do not race with the backup only because no message is handled between the
    // start and the wait below. Pumping a window here would let the run go on and perhaps finish.
    EXPECT_EQ(QorGetRunningTask(), id);
    SetLastError(0);
    EXPECT_FALSE(QorStartTask(id));
    EXPECT_EQ(GetLastError(), ERR_TASK_RUNNING);
    // Serves as the end condition for run_until on the other window, so it pumps the task window
    // itself. It looks through the whole list, so task.seen must be cleared before each further
    // wait, or an old event ends that wait at once.
    auto has_task_event = [&] {
        task.r.pump(0);
        for (const Seen& m : task.seen)
            if (m.msg == WM_TASK_EVENT) return true;
        return false;
    };
    ASSERT_TRUE(gui.r.run_until(has_task_event, 120000));
    EXPECT_EQ(task.seen.back(), (Seen{WM_TASK_EVENT, (WPARAM)id, 1, u""}));
    bool progress = false;
    for (const Seen& m : gui.seen) progress = progress || m.msg == WM_GUI_PROGRESS;
    EXPECT_TRUE(progress);
    // By the time the task event has arrived the service no longer counts the task as running.
    EXPECT_EQ(QorGetRunningTask(), 0);
    SetLastError(0);
    EXPECT_FALSE(QorStartTask(999));
    EXPECT_EQ(GetLastError(), ERR_TASK_NOT_FOUND);

    // Stamped as a successful run (the list here was reloaded for the event), and the snapshot loads.
    QORTASK summary;
    // The id goes in and QorGetTask fills in the rest.
    summary.id = id;
    ASSERT_TRUE(QorGetTask(summary));
    EXPECT_EQ(qor_to_utf8(summary.name.GetString()), "Daily D");
    EXPECT_FALSE(summary.TimeText.IsEmpty());
    _STORAGE_DATA_* storage = libqorimg_get_storage_data();
    // Loaded in this process from the files that the service wrote, so the check does not rest on
    // what the service reports.
    ASSERT_EQ(libqorimg_load_image2(storage, u"E:\\Backups", u"vxbackup", TRUE), 0);
    ASSERT_EQ(storage->snap_count, 1u);
    BACKUP_PARTITION_INFO* stored = nullptr;
    for (_DISK_INFOMATION* k = libqorimg_get_image_disks_list(storage->snap_vector[0]); k; k = k->next)
        for (auto* p = qor_disk_next_partition(k, nullptr); p; p = qor_disk_next_partition(k, p))
            if (qor_partition_is_backup(p) && p->start == dStart) stored = p;
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->length, dLength);
    // Read back, the snapshot holds D:'s used sectors as they were.
    std::string back((size_t)(dLength * 512), '\0');
    ASSERT_EQ(stored->ops->open(stored, FALSE), 0);
    for (UINT64 at = 0; at < dLength;) {
        // At most 2048 sectors, or 1 MiB, at a time, with a shorter last read: 5000 sectors are
        // read as 2048, 2048 and 904.
        DWORD n = (DWORD)std::min<UINT64>(2048, dLength - at);
        ASSERT_EQ(stored->ops->read_sectors(stored, at, n, (BYTE*)back.data() + at * 512), (INT)n);
        at += n;
    }
    stored->ops->close(stored);
    int differ = 0;
    UINT64 first = 0;
    // Differences are counted so that a bad snapshot gives one message, not thousands. The set is
    // walked in ascending order, so the sector kept is the lowest that differs.
    for (UINT64 k : used)
        if (back.compare(k * 512, 512, live, k * 512, 512) != 0 && differ++ == 0) first = k;
    EXPECT_EQ(differ, 0) << "of " << used.size() << " used sectors, the first at " << first;
    libqorimg_unload_image(storage);

    // A file task: the selection list's copy goes with the task; the run backs up its files.
    std::string e = getenv("QOR_SERV_E");
    // The path climbs out of the Backups folder to the root of E:, which works only because that
    // folder was created above.
    fs::create_directories(e + "/../data");
    fs::create_directories(e + "/../Files");
    std::ofstream(e + "/../data/a.txt") << "some text";
    std::u16string list = u"\xFEFF<QorFile><r p=\"E:\\data\"></r></QorFile>";
    std::string bytes;
    // Writes UTF-16 with the low byte first: the leading mark U+FEFF becomes FF FE, and "<"
    // becomes 3C 00.
    for (char16_t ch : list) bytes += std::string{(char)(ch & 0xFF), (char)(ch >> 8)};
    std::ofstream(e + "/../list.xml", std::ios::binary) << bytes;
    SCHEDULER_TASK f;
    f.bFileBak = 1;
    f.Path = u"E:\\Files\\";
    f.Basename = u"files";
    f.BackType = 1;
    f.CompressLevel = 1;
    f.MaxFileSize = 1 << 30;
    // This overload takes the path of a selection list in place of the disk list.
    LONG fid = QorCreateTask(f, u"E:\\list.xml");
    ASSERT_EQ(fid, 125);
    task.seen.clear();
    ASSERT_TRUE(QorStartTask(fid));
    ASSERT_TRUE(gui.r.run_until(has_task_event, 120000));
    EXPECT_EQ(task.seen.back(), (Seen{WM_TASK_EVENT, (WPARAM)fid, 1, u""}));
    summary.id = fid;
    ASSERT_TRUE(QorGetTask(summary));
    EXPECT_FALSE(summary.TimeText.IsEmpty()); // stamped as a successful run
    bool archive = false;
    // The rfind from position 0 tests whether the name begins with the task's base name.
    for (const auto& x : fs::directory_iterator(e + "/../Files"))
        archive = archive || x.path().filename().string().rfind("files", 0) == 0;
    EXPECT_TRUE(archive);

    // A task every minute, made two minutes ago (this process's clock set back), runs by itself.
    SCHEDULER_TASK p = f;
    p.Schedule.TaskType = TASK_PERIOD;
    p.Schedule.Period.Count = 1;
    p.Schedule.Period.MinorType = 1; // minutes
    // With a period of one minute, a task made 120 seconds ago is already due, so the test need
    // not wait for the next minute. The clock is put back right after the creation.
    qor_test_set_clock(TRUE, (__int64)time(nullptr) - 120);
    LONG pid = QorCreateTask(p, u"E:\\list.xml");
    qor_test_set_clock(FALSE, 0);
    ASSERT_EQ(pid, 126);
    task.seen.clear();
    // Nothing calls QorStartTask for this one, so the event can come only from the schedule.
    ASSERT_TRUE(gui.r.run_until(has_task_event, 120000));
    EXPECT_EQ(task.seen.back(), (Seen{WM_TASK_EVENT, (WPARAM)pid, 1, u""}));
    summary.id = pid;
    ASSERT_TRUE(QorGetTask(summary));
    EXPECT_FALSE(summary.TimeText.IsEmpty());

    EXPECT_TRUE(QorServUninitialize());
    ICtrl* ctrl = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TolvanCtrl, nullptr, CLSCTX_LOCAL_SERVER, IID_ICtrl, (void**)&ctrl),
              S_OK);
    EXPECT_EQ(ctrl->EndServer(), S_OK);
    ctrl->Release();
}

TEST(ServClient, DiskAndFileTasksRunInTheService) {
    if (in_child()) GTEST_SKIP();
    std::string e;
    // The function runs inside the constructor and assigns e through a reference, so e has to be
    // declared before pc.
    ServPC pc({}, [&](testkit::VirtualPC& v) {
        // The child inherits the environment and finds the host path of the disk's image file
        // there.
        setenv("QOR_SERV_DISK", fixtures::add_disk(v, 0, fixtures::Image::Mbr).c_str(), 1);
        fixtures::add_volume(v, 'D', 0, 2);
        e = v.add_drive('E');
    });
    setenv("QOR_SERV_E", (e + "/Backups").c_str(), 1);
    std::string out;
    EXPECT_TRUE(run_child("ServChild.DiskTask", out)) << out;
    // Looks from the host's side, after the child has ended, for a file whose name begins with the
    // base name.
    bool volume = false;
    for (const auto& f : fs::directory_iterator(e + "/Backups"))
        volume = volume || f.path().filename().string().rfind("vxbackup", 0) == 0;
    EXPECT_TRUE(volume);
}

TEST(ServChild, AdviseAndWait) {
    if (!in_child()) GTEST_SKIP() << "run by ServClient.ADeadClientsSinkIsReleased";
    Window gui;
    ASSERT_TRUE(QorServInitialize());
    ASSERT_TRUE(QorSetGuiNotifyWnd(gui.r.hwnd()));
    // Written only once the sink is attached, so the file's existence tells the parent that it may
    // go on.
    std::ofstream(getenv("QOR_SERV_READY")) << "ready";
    // Ending normally would defeat the purpose: the process has to die with its sink still
    // attached. The limit also keeps it from lingering if the parent is gone.
    Sleep(60000); // killed by the parent
}

TEST(ServClient, ADeadClientsSinkIsReleased) {
    if (in_child()) GTEST_SKIP();
    ServPC pc;
    std::string ready = pc.pc.root() + "/ready";
    // Forked by hand because the parent needs the child's process id and has to act while the
    // child is alive.
    pid_t child = fork();
    if (child == 0) {
        setenv("QOR_SERV_CHILD", "1", 1);
        setenv("TOLVAN_CONNECT_WAITS", "30000,50,100", 1);
        setenv("QOR_SERV_READY", ready.c_str(), 1);
        // The link in /proc leads to the program the parent is running, which is this one, however
        // it was started.
        std::string self = "/proc/" + std::to_string(getppid()) + "/exe";
        execl(self.c_str(), self.c_str(), "--gtest_filter=ServChild.AdviseAndWait", (char*)nullptr);
        // Reached only if execl fails. It ends the copy at once, so it neither runs the parent's
        // exit handlers nor goes on with the parent's half of the test.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Waits for at most 600 times 50 ms, or 30 seconds.
    for (int i = 0; i < 600 && !fs::exists(ready); ++i) Sleep(50);
    ICtrl* ctrl = nullptr;
    // The result is kept and asserted only after the child has been killed and reaped; an
    // assertion here would leave the test with the child still running.
    HRESULT hr = fs::exists(ready) ? CoCreateInstance(CLSID_TolvanCtrl, nullptr, CLSCTX_LOCAL_SERVER,
                                                      IID_ICtrl, (void**)&ctrl)
                                   : E_FAIL;
    if (SUCCEEDED(hr)) {
        // The child's sink answers a request that needs no window.
        LONG answer = -5;
        // With a last value of 0 the sink answers 0 without asking its window, so the sleeping
        // child cannot block the call. The change from -5 to 0 proves that the sink was reached.
        EXPECT_EQ(ctrl->FireEvent(QOR_FIRE_REQUEST, 1, 2, 0, nullptr, &answer), S_OK);
        EXPECT_EQ(answer, 0);
    }
    kill(child, SIGKILL);
    int status = 0;
    // Once this returns the child has really ended, so the loop below waits only for the server to
    // notice.
    waitpid(child, &status, 0);
    ASSERT_EQ(hr, S_OK);
    // Once the server has seen the connection end, no call goes to the dead sink any more.
    for (int i = 0; i < 500; ++i) {
        hr = ctrl->FireEvent(QOR_FIRE_REQUEST, 1, 2, 0, nullptr, nullptr);
        if (hr == S_OK) break;
        EXPECT_EQ(hr, RPC_E_DISCONNECTED);
        Sleep(20);
    }
    EXPECT_EQ(hr, S_OK);
    LONG answer = -5;
    EXPECT_EQ(ctrl->FireEvent(QOR_FIRE_REQUEST, 1, 2, 0, nullptr, &answer), S_OK);
    EXPECT_EQ(answer, -5); // no sink left
    EXPECT_EQ(ctrl->EndServer(), S_OK);
    ctrl->Release();
}

// The sinks while no window is set (as between a detach and the service's last call on the old sink).
TEST(ServSinks, WithoutWindows) {
    if (in_child()) GTEST_SKIP();
    // FALSE gives the sink for the window events and TRUE the one for task events. Each serves two
    // interfaces, and the first refuses the task interface.
    IUnknown* gui = QorServNewSink(FALSE);
    IUnknown* task = QorServNewSink(TRUE);
    IGuiEvent* g = nullptr;
    ITolvanGuiEvent* tg = nullptr;
    ISchEvent* s = nullptr;
    ITolvanSchEvent* ts = nullptr;
    ASSERT_EQ(gui->QueryInterface(IID_IGuiEvent, (void**)&g), S_OK);
    ASSERT_EQ(gui->QueryInterface(IID_ITolvanGuiEvent, (void**)&tg), S_OK);
    EXPECT_EQ(gui->QueryInterface(IID_ISchEvent, (void**)&s), E_NOINTERFACE);
    ASSERT_EQ(task->QueryInterface(IID_ISchEvent, (void**)&s), S_OK);
    ASSERT_EQ(task->QueryInterface(IID_ITolvanSchEvent, (void**)&ts), S_OK);
    LONG answer = -5;
    EXPECT_EQ(tg->OnAskUser(1, 2, &answer, u"Sure?", 0), S_OK);
    // The same answer that a quiet question gets in the case table.
    EXPECT_EQ(answer, 64);
    answer = -5;
    EXPECT_EQ(g->OnRequest(1, 2, 3, &answer), S_OK);
    EXPECT_EQ(answer, 0);
    // The answer pointer may be null, and the calls still succeed.
    EXPECT_EQ(g->OnAskUser(1, 2, nullptr, u"Sure?", 0), S_OK);
    EXPECT_EQ(g->OnRequest(1, 2, 3, nullptr), S_OK);
    EXPECT_EQ(g->OnProgress(1, 2, 3, u"t", 0), S_OK);
    EXPECT_EQ(g->OnEvent(1, 2), S_OK);
    // Kind 1 reloads the task list from the file (no window set); other kinds do not.
    CScheduler& store = Scheduler();
    ASSERT_TRUE(store.Initialize());
    std::string file = qor_to_utf8(CScheduler::FilePath().GetString());
    for (char& ch : file)
        if (ch == '\\') ch = '/';
    // Turns the file's path into a host path: "Z:\a\b" has become "Z:/a/b" above, and dropping two
    // characters leaves "/a/b".
    file = file.substr(2); // Z: is the host root
    // Writes a store with a single task straight to the file, past the scheduler object, so the
    // list in memory follows only if something reloads it.
    auto write_store = [&](int id) {
        std::u16string doc =
            u"<Marlowen><SchedulerBackDatas count=\"1\"><SchedulerBackData0 name=\"T\">"
            u"<GeneralInfo><Signature>" +
            qor_from_utf8(std::to_string(id)) +
            u"</Signature></GeneralInfo><BackupSettings><Path>E:\\</Path><Basename>b</Basename>"
            u"<BackType>1</BackType><CompressLevel>1</CompressLevel><OverWrite>0</OverWrite>"
            u"<MaxFileSize>100</MaxFileSize><bFileBak>1</bFileBak><ExcludeFlag>0</ExcludeFlag>"
            u"</BackupSettings><Scheduler><TaskType>0</TaskType></Scheduler></SchedulerBackData0>"
            u"</SchedulerBackDatas></Marlowen>";
        std::string b = "\xFF\xFE";
        for (char16_t ch : doc) b += std::string{(char)(ch & 0xFF), (char)(ch >> 8)};
        std::ofstream(file, std::ios::binary) << b;
    };
    auto ids = [&] {
        std::vector<int> v;
        for (const SCHEDULER_TASK& t : store.Tasks()) v.push_back(t.Signature);
        return v;
    };
    write_store(200);
    EXPECT_EQ(ts->OnTaskEvent(124, 0, 1), S_OK);
    EXPECT_EQ(ids(), std::vector<int>{200});
    // The file now says 201 while the memory holds 200. Kind 2 must leave it so, and kind 1 must
    // then bring in 201.
    write_store(201);
    EXPECT_EQ(s->OnTaskEvent(124, 0, 2), S_OK);
    EXPECT_EQ(ids(), std::vector<int>{200});
    EXPECT_EQ(s->OnTaskEvent(124, 0, 1), S_OK);
    EXPECT_EQ(ids(), std::vector<int>{201});
    store.Uninitialize();
    // Two references from QorServNewSink and four from QueryInterface, each released once.
    for (IUnknown* p : {(IUnknown*)g, (IUnknown*)tg, (IUnknown*)s, (IUnknown*)ts, gui, task}) p->Release();
}

TEST(ServClient, ProxyStubLibrary) {
    if (in_child()) GTEST_SKIP();
    ServPC pc;
    ICtrl* ctrl = nullptr;
    // Each call is checked by its effect as well as its result: after TRUE the control class
    // cannot be created, and after FALSE the interface's registry key is absent.
    EXPECT_TRUE(QorRegPsDll(TRUE));
    EXPECT_EQ(CoCreateInstance(CLSID_TolvanCtrl, nullptr, CLSCTX_LOCAL_SERVER, IID_ICtrl, (void**)&ctrl),
              REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(QorRegPsDll(FALSE));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\Classes\\Interface\\{05B0039B-A865-440B-A0BD-F996D09A45BA}", 0,
                            KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

} // namespace
