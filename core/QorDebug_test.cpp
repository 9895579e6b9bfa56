/*
 * Runs the trace and dump functions on a virtual PC and checks the exact text and bytes that reach
 * the trace file and the Dump folder. The settings have to be on disk before GetTraceCfg is
 * called, because that call reads them and starts a fresh trace file; a test that changes
 * Settings.ini later calls it again. Most tests go through start, while the one on line parts
 * builds a PC for each case. The crash test works in a forked child, so the signal ends the child
 * and the parent reads the files it left.
 */
#include "QorDebug.h"
#include "QorError.h"
#include "trace_testutil.h"
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testtrace::program_name;
using testtrace::trace_text;

// A virtual PC whose programs live in a folder of its own, with the given [Trace] settings.
struct TraceTest : ::testing::Test {
    // Declared before programs, whose initializer calls pc.root(); members are initialized in the
    // order of declaration.
    testkit::VirtualPC pc;
    std::string programs = pc.root() + "/programs";

    // Empty settings leave the folder without a Settings.ini, so the defaults apply. A
    // programDrive of "cdrom" gives the program a drive it cannot trace to.
    void start(const std::string& settings, const std::string& programDrive = "fixed") {
        std::string c = pc.add_drive('C', "fixed", true);
        mkdir((c + "/Windows").c_str(), 0755);
        mkdir((c + "/Windows/System32").c_str(), 0755);
        pc.set("Windows", "SystemFolder", "C:\\Windows\\System32");
        pc.add_drive_folder('P', programs, programDrive);
        mkdir(programs.c_str(), 0755);
        pc.set("Machine", "ProgramFolder", programs);
        // The section header is added here; callers pass just the key lines.
        if (!settings.empty()) testkit::write_file(programs + "/Settings.ini", "[Trace]\r\n" + settings);
        pc.install();
        GetTraceCfg();
    }
    // TearDown runs before the members are destroyed, so the machine is reloaded while pc still
    // exists.
    void TearDown() override { testkit::reload_machine(); }
};

TEST_F(TraceTest, DefaultsWriteLevelZeroWithTimeThreadAndFunction) {
    start("");
    QorTrace(TRACE_ERROR, 0, u"Func", u"dir\\file.cpp", 12, u"hello %d", 5);
    QorTrace(TRACE_INFO, 0, u"Func", u"file.cpp", 13, u"not written");
    std::string t = trace_text(programs);
    // The start line is Info: filtered out by the default level 0.
    std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} Tid=\d+ Func\(\) hello 5\r\n$)");
    // regex_match has to cover the whole file, so a start line or the Info line slipping through
    // would fail here too.
    EXPECT_TRUE(std::regex_match(t, line)) << t;
}

// The cases fix the bits of Out: 2 adds the thread, 4 the function, 8 the file as given, 0x10 the
// file without its folders and 0x20 the level word. Bits add up: 0x24 gives "Critical F() ", and
// with 0x18 the bare file name wins.
TEST_F(TraceTest, LinePartsByOutBits) {
    struct Case {
        const char* out;
        const WCHAR* file;
        const char* expected; // regex
    } cases[] = {
        {"0x18", u"src\\dir\\file.cpp", R"(file\.cpp\(7\): msg\r\n)"},
        {"0x10", u"plain.cpp", R"(plain\.cpp\(7\): msg\r\n)"},
        {"8", u"src\\file.cpp", R"(src\\file\.cpp\(7\): msg\r\n)"},
        {"0x20", u"f.cpp", R"(Critical msg\r\n)"},
        {"0x24", nullptr, R"(Critical F\(\) msg\r\n)"},
        {"2", u"f.cpp", R"(Tid=\d+ msg\r\n)"},
        {"0", u"f.cpp", R"(msg\r\n)"},
    };
    for (const Case& c : cases) {
        // The fixture's pc is not installed in this test. A new PC and folder for each case keep
        // one case's lines out of the next.
        testkit::VirtualPC other;
        std::string folder = other.root() + "/p";
        mkdir(folder.c_str(), 0755);
        other.add_drive_folder('P', folder);
        other.set("Machine", "ProgramFolder", folder);
        testkit::write_file(folder + "/Settings.ini",
                            std::string("[Trace]\r\nLevel=3\r\nOut=") + c.out + "\r\n");
        other.install();
        GetTraceCfg();
        // At Level 3 the start line is written as well; its length is taken here so that only the
        // text added afterwards is matched.
        std::string start = trace_text(folder);
        QorTrace(TRACE_CRITICAL, 0, u"F", c.file, 7, u"msg");
        std::string t = trace_text(folder).substr(start.size());
        EXPECT_TRUE(std::regex_match(t, std::regex(c.expected))) << c.out << ": " << t;
    }
}

TEST_F(TraceTest, FileIsRecreatedAtStartAndHasTheStartLine) {
    start("Level=9\r\nOut=0\r\n"); // 9 counts as 3
    QorTrace(TRACE_INFO, 0, u"F", u"f", 1, u"first run");
    EXPECT_NE(trace_text(programs).find("first run"), std::string::npos);
    // A second call with the same settings stands for the next run of the program.
    GetTraceCfg();
    std::string t = trace_text(programs);
    EXPECT_EQ(t.find("first run"), std::string::npos);
    EXPECT_NE(t.find("Out dir is '"), std::string::npos) << t;
    EXPECT_NE(t.find("', out file name is '" + program_name() + "'"), std::string::npos) << t;
}

TEST_F(TraceTest, LastErrorRules) {
    start("Level=3\r\nOut=0\r\n");
    SetLastError(5);
    // 0xFFFFFFFF is resolved to the thread's last error, 5, which is both printed and left in
    // place.
    QorTrace(TRACE_ERROR, 0xFFFFFFFF, u"F", u"f", 1, u"with last error");
    EXPECT_EQ(GetLastError(), 5u);
    std::string t = trace_text(programs);
    EXPECT_NE(t.find("with last error Error code=0x00000005(Access is denied.)\r\n"), std::string::npos) << t;
    // Set again so that the 0 expected below must come from the trace call and not from an earlier
    // one.
    SetLastError(5);
    QorTrace(TRACE_ERROR, 0, u"F", u"f", 1, u"no error");
    EXPECT_EQ(GetLastError(), 0u);
    QorTrace(TRACE_ERROR, ERR_BAD_VOL, u"F", u"f", 1, u"own");
    EXPECT_EQ(GetLastError(), (DWORD)ERR_BAD_VOL);
    EXPECT_NE(trace_text(programs).find("own Error code=0xe0000008(Invalid volume file)\r\n"),
              std::string::npos);
}

TEST_F(TraceTest, ModeZeroWritesNothingAndKeepsTheLastError) {
    // Level 3 would let every line through, so the silence is due to Mode alone.
    start("Mode=0\r\nLevel=3\r\n");
    SetLastError(77);
    QorTrace(TRACE_ERROR, 5, u"F", u"f", 1, u"nothing");
    EXPECT_EQ(GetLastError(), 77u);
    EXPECT_EQ(trace_text(programs), "<no BOM>");
}

TEST_F(TraceTest, ProgramOnACdromTracesOnTheSystemDrive) {
    start("Level=3\r\n", "cdrom");
    // The system drive's root has no Settings.ini: the defaults hold there.
    std::string sysRoot = pc.root() + "/drive-C";
    // Level=3 stands in the program's own folder and is not read here, so the line uses level 0,
    // which the default lets pass.
    QorTrace(TRACE_ERROR, 0, u"F", u"f", 1, u"on the system drive");
    EXPECT_NE(trace_text(sysRoot).find("on the system drive"), std::string::npos) << trace_text(sysRoot);
    EXPECT_EQ(qor_to_utf8(QorGetTraceDir().str()), "C:\\");
}

TEST_F(TraceTest, DumpFileOnlyAtLevelThree) {
    start("Level=2\r\n");
    testkit::write_file(programs + "/src.txt", "data");
    EXPECT_FALSE(QorDumpFile(u"copy.txt", u"P:\\src.txt"));
    // The level is taken over by GetTraceCfg, not read at each dump, so the new file needs the
    // second call.
    testkit::write_file(programs + "/Settings.ini", "[Trace]\r\nLevel=3\r\n");
    GetTraceCfg();
    EXPECT_TRUE(QorDumpFile(u"copy.txt", u"P:\\src.txt"));
    EXPECT_EQ(testkit::read_file(programs + "/Dump/copy.txt"), "data");
}

TEST_F(TraceTest, DumpDiskCopiesSectorsAtAnyLevel) {
    std::string image = pc.add_disk(0, 16 * 512);
    std::string sectors;
    // Each sector is filled with its own letter, 'a' for sector 0 to 'p' for 15, so a wrong offset
    // shows: three sectors from 2 must give c, d and e.
    for (int i = 0; i < 16; ++i) sectors += std::string(512, (char)('a' + i));
    testkit::write_file(image, sectors);
    start(""); // Level 0: dumps are not gated by it
    EXPECT_TRUE(QorDumpDisk(u"disk0", 0, 2, 3));
    EXPECT_EQ(testkit::read_file(programs + "/Dump/disk0.dat"), sectors.substr(2 * 512, 3 * 512));
    EXPECT_TRUE(QorDumpDisk(u"disk0", 0, 15, 1)); // replaces the older dump
    EXPECT_EQ(testkit::read_file(programs + "/Dump/disk0.dat"), sectors.substr(15 * 512));

    struct Case {
        const WCHAR* name;
        UINT disk;
        UINT64 first;
        DWORD count;
        std::string line; // what the trace line holds
    } cases[] = {
        {u"none", 5, 0, 1, "Failed to open disk5 Error code=0x"},
        {u"end", 0, 14, 4, "Failed to read 16 sector of disk0"},
        {u"no\\such", 0, 0, 1, "Failed to create disk dump file P:\\Dump\\no\\such.dat"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(QorDumpDisk(c.name, c.disk, c.first, c.count)) << c.line;
        EXPECT_NE(trace_text(programs).find(c.line), std::string::npos) << trace_text(programs);
    }
}

TEST_F(TraceTest, CrashWritesBothDumpFiles) {
    start("Level=3\r\n");
    pid_t child = fork();
    if (child == 0) {
        // Created in the child so that the parent test program keeps its own signal handling.
        CQorDump dump;
        QorTrace(TRACE_INFO, 0, u"F", u"f", 1, u"before the crash");
        raise(SIGSEGV);
        // Reached only if the signal did not end the child; the WIFSIGNALED check then fails.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string base = programs + "/Dump/" + program_name();
    std::string mdmp = testkit::read_file(base + ".mdmp"), dmp = testkit::read_file(base + ".dmp");
    EXPECT_NE(mdmp.find("Signal 11 (SEGV)"), std::string::npos) << mdmp;
    EXPECT_NE(mdmp.find("Backtrace:"), std::string::npos);
    EXPECT_NE(dmp.find("Memory map:"), std::string::npos);
    EXPECT_NE(trace_text(programs).find("An exception occurs"), std::string::npos);
}

} // namespace
