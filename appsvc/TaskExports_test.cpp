// The client task exports through a running service: create, rename, describe, list and delete, the
// file they leave (xmllint), and the service's answers for starting, pausing and the running task.
#include "QorPub2Module.h"
#include "QorServ.h"
#include "Scheduler.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Two test cases form a parent and child pair, and this check of the environment decides which one
// runs its body in a process. The parent builds a virtual PC whose program folder links to the
// built files, then starts the child case with QOR_TASKS_CHILD set. The child connects to the
// service and works through one long sequence in which each part relies on the tasks left by the
// parts before it. It ends by closing the connection and stopping the server.
bool in_child() {
    return getenv("QOR_TASKS_CHILD") != nullptr;
}

// Turns a Windows path into a host path by swapping the slashes and dropping the drive prefix:
// Z:\tmp\sel.xml becomes /tmp/sel.xml. The drive letter is lost, so the rest must already be a
// full host path.
std::string host(const CString& win) {
    std::string s = qor_to_utf8(win.GetString());
    for (char& c : s)
        if (c == '\\') c = '/';
    if (s.size() >= 2 && s[1] == ':') s = s.substr(2);
    return s;
}

TEST(TaskExportsChild, ThroughTheService) {
    if (!in_child()) GTEST_SKIP() << "run by TaskExports.ThroughTheService";
    ASSERT_TRUE(QorServInitialize());
    EXPECT_TRUE(QorPauseTask()); // the service runs no due task meanwhile

    testkit::TempDir src;
    testkit::write_file(src.file("sel.xml"), "selection");
    std::u16string list = u"Z:" + qor_from_utf8(src.file("sel.xml"));
    SCHEDULER_TASK t;
    t.Path = u"D:\\Backups\\";
    t.Basename = u"files";
    t.BackType = 1;
    t.bFileBak = 1;
    t.Schedule.TaskType = TASK_WEEKLY;
    t.Schedule.Hour = 22;
    t.Schedule.Weekly.WeeklyCount = 1;
    // Bit 6 is Saturday, counting from Sunday as bit 0. The value 64 comes back below as
    // "Saturday" in the schedule text and as 64 in the XML.
    t.Schedule.Weekly.WeeklyDayMask = 1 << 6;
    ASSERT_EQ(QorCreateTask(t, list.c_str()), 124);
    // The task has a selection file of its own with the list's content; deleting the task must
    // remove it again.
    EXPECT_EQ(testkit::read_file(host(CScheduler::TaskFile(124))), "selection");
    ASSERT_EQ(QorCreateTask(t, list.c_str()), 125);
    SCHEDULER_TASK disk;
    disk.Path = u"D:\\";
    disk.Basename = u"vx";
    disk.BackType = 1;
    // Neither bFileBak nor a disk is set, so creation must return 0. The count of two tasks
    // further down shows that nothing was stored.
    EXPECT_EQ(QorCreateTask(disk, nullptr), 0); // no disk list

    ASSERT_TRUE(QorRenameTask(124, u"Saturday night"));
    EXPECT_FALSE(QorRenameTask(999, u"x"));
    EXPECT_EQ(GetLastError(), ERR_TASK_NOT_FOUND);
    // A null name is accepted and reads back as an empty string in the full list.
    ASSERT_TRUE(QorRenameTask(125, nullptr));

    QORTASK q;
    q.id = 124;
    ASSERT_TRUE(QorGetTask(q));
    EXPECT_EQ(q.name, u"Saturday night");
    EXPECT_EQ(q.TaskType, TASK_WEEKLY);
    EXPECT_EQ(q.Status, 1);
    // Hour 22 is shown as 10 PM, minutes and seconds are not padded, and the space at the end
    // belongs to the expected text.
    EXPECT_EQ(q.ScheduleText, u"Weekly at 10:0:0 PM every 1 week(s) on Saturday ");
    EXPECT_EQ(q.TimeText, u"");
    q.id = 5;
    EXPECT_FALSE(QorGetTask(q));
    EXPECT_EQ(GetLastError(), ERR_TASK_NOT_FOUND);

    EXPECT_EQ(QorGetRunningTask(), 0);
    CAtlArray<QORTASK> all;
    ASSERT_TRUE(QorGetAllTasks(all));
    ASSERT_EQ(all.GetCount(), 2u);
    EXPECT_EQ(all[0].id, 124);
    EXPECT_EQ(all[1].name, u"");
    EXPECT_EQ(all[0].bNotRunning, TRUE);
    EXPECT_EQ(all[1].bNotRunning, TRUE);

    EXPECT_FALSE(QorStartTask(999));
    EXPECT_EQ(GetLastError(), ERR_TASK_NOT_FOUND);

    std::string file = host(CScheduler::FilePath());
    std::string lint;
    EXPECT_EQ(testkit::run({"xmllint", "--noout", file}, &lint), 0) << lint;
    // Converted to UTF-8 first, so that the searches below can compare plain byte strings whatever
    // encoding the file has.
    std::string utf8;
    EXPECT_EQ(testkit::run({"xmllint", "--encode", "UTF-8", file}, &utf8, false), 0);
    EXPECT_NE(utf8.find("<SchedulerBackData0 name=\"Saturday night\">"), std::string::npos) << utf8;
    EXPECT_NE(utf8.find("<WeeklyDayMask>64</WeeklyDayMask>"), std::string::npos) << utf8;

    ASSERT_TRUE(QorDeleteTask(124));
    EXPECT_FALSE(fs::exists(host(CScheduler::TaskFile(124))));
    EXPECT_FALSE(QorDeleteTask(124));
    EXPECT_EQ(GetLastError(), ERR_TASK_NOT_FOUND);
    // Loads the list from the file again, so the checks see what the deletion left on disk.
    ASSERT_TRUE(Scheduler().LoadSchedulerFile());
    ASSERT_EQ(Scheduler().Tasks().GetCount(), 1u);
    EXPECT_EQ(Scheduler().Tasks()[0].Signature, 125);
    ASSERT_TRUE(QorDeleteTask(125));

    EXPECT_TRUE(QorResumeTask(0));
    ICtrl* ctrl = QorServCtrl();
    ASSERT_NE(ctrl, nullptr);
    // A reference of the test's own keeps the control object alive past QorServUninitialize,
    // because EndServer is still to be called through it.
    ctrl->AddRef();
    EXPECT_TRUE(QorServUninitialize());
    EXPECT_EQ(ctrl->EndServer(), S_OK); // stops the server started here
    ctrl->Release();
    EXPECT_EQ(QorCreateTask(t, list.c_str()), 0); // no connection any more
}

// The child runs with a program folder of its own that holds the built files.
TEST(TaskExports, ThroughTheService) {
    if (in_child()) GTEST_SKIP();
    testkit::VirtualPC pc;
    std::string programs = pc.root() + "/programs";
    fs::create_directories(programs);
    const char* built = getenv("QOR_TEST_PROGRAM_FOLDER");
    fs::path from = built ? built : QOR_BIN_DIR;
    for (const auto& e : fs::directory_iterator(from)) {
        std::string name = e.path().filename().string();
        // Settings, traces, logs and dumps of the build folder stay out, so they cannot influence
        // the child or be written through a link.
        if (name == "Settings.ini" || name == "Trace" || name == "log" || name == "Dump") continue;
        // The link needs an absolute target: a relative one would be resolved from the new folder,
        // not from the build folder.
        fs::create_symlink(fs::canonical(e.path()), programs + "/" + name);
    }
    pc.set("Machine", "ProgramFolder", programs);
    pc.install();
    std::string out;
    EXPECT_TRUE(testkit::run_test_child("TaskExportsChild.ThroughTheService",
                                        {"QOR_TASKS_CHILD=1", "TOLVAN_CONNECT_WAITS=30000,50,100"}, out))
        << out;
}

} // namespace
