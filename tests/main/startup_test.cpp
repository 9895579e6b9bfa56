// Start-up of TolvanMain.exe: the command switch, the environment, a second copy, an unsupported
// Windows, Uninstall and the start and exit traces. Each case runs the program in a child process on a
// virtual PC of its own; its boxes are answered (and logged) through the UI library's script.
#include "TolvanMain.h"
#include "TolvanStrings.h"
#include "main_testutil.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using maintest::count;
using maintest::MainPC;
using maintest::Options;

const char* const kInvalid = "Invalid command line parameters!";

struct StartCase {
    const char* desc;
    std::vector<std::string> args;
    bool winpe;
    int cmd; // the id taken; -1: refused with the box; -2: ended silently
};

TEST(TolvanMainStartup, SwitchTable) {
    const StartCase cases[] = {
        {"lower case after '-'", {"-createsnap"}, false, 1},
        {"upper case, extra argument", {"/CREATESNAP", "x"}, false, 1},
        {"no leading '/' or '-'", {"CreateSnap"}, false, -1},
        {"unknown name", {"/Foo"}, false, -1},
        {"a name's beginning only", {"/Create"}, false, -1},
        {"no argument", {}, false, -1},
        {"RestoreSnap outside the console", {"/RestoreSnap"}, false, -2},
        {"CreateSnap inside the console", {"/CreateSnap"}, true, -2},
        {"RestoreSnap inside the console", {"-restoresnap"}, true, 0},
        {"Setting", {"/setting"}, false, 3},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.desc);
        MainPC pc({.winpe = c.winpe});
        EXPECT_EQ(pc.run(c.args), 0);
        std::string boxes = pc.boxes(), trace = pc.trace();
        EXPECT_EQ(count(trace, "TolvanMain start"), 1u) << trace;
        EXPECT_EQ(count(trace, "TolvanMain exit"), 1u) << trace;
        EXPECT_EQ(trace.find("Memory Leakage"), std::string::npos) << trace;
        if (c.cmd == -1) {
            EXPECT_EQ(count(boxes, "template="), 1u) << boxes;
            EXPECT_NE(boxes.find(std::string("type=0 ") ), std::string::npos) << boxes;
            EXPECT_NE(boxes.find(kInvalid), std::string::npos) << boxes;
            EXPECT_EQ(trace.find("Winpe="), std::string::npos) << trace;
            continue;
        }
        // One window, closed by the script: the drive question of the backup-drive step for the tasks
        // that need a backup folder, the disk scan for the restore; none for a task refused silently.
        EXPECT_EQ(count(boxes, "template="), c.cmd >= 0 ? 1u : 0u) << boxes;
        if (c.cmd >= 0) {
            EXPECT_EQ(boxes.find(c.cmd == 0 ? "template=132 " : "template=131 "), 0u) << boxes;
        }
        std::string taken = "CmdId=" + std::to_string(c.cmd < 0 ? (c.winpe ? 1 : 0) : c.cmd);
        EXPECT_NE(trace.find(std::string("Winpe=") + (c.winpe ? "1" : "0") + ", " + taken), std::string::npos)
            << trace;
        if (c.cmd == -2) {
            // Ended before the engines were set up.
            EXPECT_EQ(trace.find("SysDrive="), std::string::npos) << trace;
            EXPECT_EQ(trace.find("not available"), std::string::npos) << trace;
        } else if (c.cmd > 0) {
            EXPECT_NE(trace.find("SysDrive=C:, SysDisk=0"), std::string::npos) << trace;
            // No backup folder yet: the backup-drive step asks for a drive.
            EXPECT_NE(trace.find("Drive dialog (mode 1)"), std::string::npos) << trace;
        }
    }
}

TEST(TolvanMainStartup, SecondCopyWhileFirstShowsABox) {
    MainPC pc;
    // The first copy's box stays open until its wait on the OK button gives up.
    pc.script("timeout 30\nany\nwait 1 never-shown\n");
    pid_t first = pc.start({"/Foo"});
    for (int i = 0; i < 300 && pc.boxes().find("template=") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(pc.boxes().find(kInvalid), std::string::npos) << pc.boxes();
    std::string before = pc.boxes();
    // The second copy ends at once, whatever its switch, without a window of its own.
    EXPECT_EQ(MainPC::wait(pc.start({"/Foo"})), 0);
    EXPECT_EQ(pc.boxes(), before);
    // (The first copy holds the trace file open, so the second one's trace cannot be read here.)
    kill(first, SIGTERM);
    MainPC::wait(first);
}

// The mutex held by another process of the machine: the program ends before looking at its switch.
TEST(TolvanMainStartup, MutexHeldElsewhere) {
    MainPC pc;
    HANDLE held = CreateMutexW(nullptr, FALSE, u"QOR_TOLVAN_GUI_Mutex");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(pc.run({"/Foo"}), 0);
    CloseHandle(held);
    std::string trace = pc.trace();
    EXPECT_EQ(pc.boxes().find("template="), std::string::npos) << pc.boxes();
    EXPECT_NE(trace.find("Already running"), std::string::npos) << trace;
    EXPECT_NE(trace.find("TolvanMain exit"), std::string::npos) << trace;
    // Released: the next start runs again.
    EXPECT_EQ(pc.run({"/Foo"}), 0);
    EXPECT_NE(pc.boxes().find(kInvalid), std::string::npos) << pc.boxes();
}

TEST(TolvanMainStartup, UnsupportedWindows) {
    MainPC pc({.server = true});
    EXPECT_EQ(pc.run({"/CreateSnap"}), 0);
    std::string boxes = pc.boxes();
    EXPECT_EQ(count(boxes, "template="), 1u) << boxes;
    EXPECT_NE(boxes.find("type=2 "), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("Dovrane Pavlin Quenbry is designed to run on Windows 2000/XP/Vista/Win7/Win8, this "
                         "operating system is not supported!"),
              std::string::npos)
        << boxes;
    EXPECT_EQ(boxes.find("2003"), std::string::npos);
    EXPECT_NE(pc.trace().find("TolvanMain exit"), std::string::npos);
}

TEST(TolvanMainStartup, UninstallAsksNothing) {
    MainPC pc;
    EXPECT_EQ(pc.run({"/Uninstall"}), 0);
    EXPECT_EQ(pc.boxes().find("template="), std::string::npos) << pc.boxes();
    std::string trace = pc.trace();
    EXPECT_NE(trace.find("CmdId=5"), std::string::npos) << trace;
    EXPECT_NE(trace.find("SysDrive=C:, SysDisk=0"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Drive dialog"), std::string::npos) << trace;
}

// The system drive has no disk behind it: an error box with the system's text, and the end.
TEST(TolvanMainStartup, NoSystemDisk) {
    MainPC pc({.systemFolder = "D:\\Windows\\System32"});
    EXPECT_EQ(pc.run({"/Setting"}), 0);
    std::string boxes = pc.boxes(), trace = pc.trace();
    EXPECT_EQ(count(boxes, "template="), 1u) << boxes;
    EXPECT_NE(boxes.find("title=Error text=Cannot find system disk for sys drive D:\\r\\nError: "),
              std::string::npos)
        << boxes;
    EXPECT_EQ(trace.find("Drive dialog"), std::string::npos) << trace;
    EXPECT_NE(trace.find("TolvanMain exit"), std::string::npos) << trace;
}

// First run: the console's activation window comes first; closed, the drive question follows.
TEST(TolvanMainStartup, InstallCancelled) {
    MainPC pc;
    pc.script("template 110\nend 2\ntemplate 131\nend 2\n");
    EXPECT_EQ(pc.run({"/Install"}), 0);
    std::string boxes = pc.boxes(), trace = pc.trace();
    EXPECT_EQ(count(boxes, "template="), 2u) << boxes;
    EXPECT_EQ(boxes.find("template=110 "), 0u) << boxes;
    EXPECT_NE(boxes.find("\ntemplate=131 "), std::string::npos) << boxes;
    EXPECT_EQ(boxes.find("unexpected"), std::string::npos) << boxes;
    EXPECT_NE(trace.find("Drive dialog (mode 0)"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Take-snapshot flow"), std::string::npos) << trace;
}

// The text table: 180 entries in order, "Invalid Index" past them, formatting included.
TEST(TolvanMainStrings, Table) {
    EXPECT_STREQ((const char*)nullptr, (const char*)tolvanmain_str_table[tolvan::TOLVANMAIN_STRING_COUNT].key);
    EXPECT_EQ(std::u16string(tolvanmain_str_table[0].key), u"STR_OS_NOT_SUPP");
    EXPECT_EQ(std::u16string(tolvanmain_str_table[179].key), u"STR_STATIC_LANGNOTE");
    EXPECT_EQ(std::u16string(TolvanString(tolvan::STR_INVAL_CMDLINE)), u"Invalid command line parameters!");
    EXPECT_EQ(std::u16string(TolvanString(tolvan::STR_ADVANCED)), u"Advance");
    EXPECT_EQ(std::u16string(TolvanString(180)), u"Invalid Index");
    EXPECT_EQ(TolvanFormat(180, 5), u"Invalid Index");
    EXPECT_EQ(TolvanFormat(tolvan::STR_BAKLOC_SAME_SYSDRV, WCHAR(u'C')),
              u"The drive which stores the backup files can not be the same as the system drive C:.");
}

} // namespace

namespace {

// The shared PC: C:, D: and E: show their volumes' files and free space once mounted, and nothing stays
// mounted after it.
TEST(TolvanMainPC, LettersMountTheirVolumes) {
    std::string c, d, e;
    {
        MainPC pc({.data = true});
        c = pc.mount('C');
        d = pc.mount('D');
        e = pc.mount('E');
        EXPECT_TRUE(fs::exists(c + "/Users/Public/readme.txt"));
        ULARGE_INTEGER freeC{}, freeD{}, freeE{}, totalC{}, totalE{};
        ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &freeC, &totalC, nullptr));
        ASSERT_TRUE(GetDiskFreeSpaceExW(u"D:\\", &freeD, nullptr, nullptr));
        ASSERT_TRUE(GetDiskFreeSpaceExW(u"E:\\", &freeE, &totalE, nullptr));
        // E: is too small for a first snapshot of C: (half of C:'s used bytes), D: is not.
        const uint64_t half = (totalC.QuadPart - freeC.QuadPart) / 2;
        EXPECT_LT(freeE.QuadPart, half);
        EXPECT_GT(freeD.QuadPart, 20 * half);
        testkit::write_file(d + "/note.txt", "on D:");
        pc.unmount();
        std::string part = pc.extract(pc.dataDisk(), maintest::DataLayout::kDStart, maintest::DataLayout::kDSectors,
                                      "d.part");
        EXPECT_EQ(MainPC::ntfscat(part, "note.txt"), "on D:");
    }
    std::string mounts = testkit::read_file("/proc/self/mountinfo");
    for (const std::string& f : {c, d, e}) EXPECT_EQ(mounts.find(" " + f + " "), std::string::npos) << f;
}

} // namespace
