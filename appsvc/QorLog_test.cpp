/*
 * Tests the shared log in two ways. The reader and name tests call the log functions in the test
 * process itself, mostly on files they make. Whatever depends on the library's start, the settings
 * or several processes runs in children: a Log test prepares a program folder through ChildPC and
 * starts a LogChild test of the same executable, which finds that folder in QOR_LOG_FOLDER and
 * skips itself unless QOR_LOG_CHILD is set. The parent then judges the child's exit and often the
 * files left behind. Variables meant for a child must be set before it starts and removed
 * afterwards, because later tests share the environment.
 */
#include "QorCfg.h"
#include "QorLog.h"
#include "QorPub2Module.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A null line becomes "<null>", so a read that fails too early shows up as a readable mismatch
// instead of a null pointer being converted.
std::string u8(const WCHAR* s) {
    return s ? qor_to_utf8(s) : std::string("<null>");
}

// The LogChild tests ask this first: a plain run of the whole program reaches them too, without
// the folder and variables their parent prepares. Even an empty value counts as set.
bool in_child() {
    return getenv("QOR_LOG_CHILD") != nullptr;
}

// The path holds this process's id rather than "self", because popen hands the command to a shell
// and "self" would then no longer mean the test program. Joining stderr to the pipe keeps the
// child's complaints in the parent's failure text.
std::string child_command(const std::string& test) {
    return "QOR_LOG_CHILD=1 /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + test + " 2>&1";
}

// Runs one test of this program in a child process (the library loads there afresh); whether it passed.
bool run_child(const std::string& test, std::string& out) {
    return testkit::run_test_child(test, {"QOR_LOG_CHILD=1"}, out);
}

// Turns a host path such as /tmp/x/a.log into Z:\tmp\x\a.log. weakly_canonical accepts a path
// whose last part does not exist, which the missing.log case needs.
std::u16string win_path(const std::string& host) {
    std::string s = "Z:" + fs::weakly_canonical(host).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return qor_from_utf8(s);
}

// The low byte goes first, so u"x" becomes 78 00. The text may hold no byte-order mark; callers
// put FF FE in front themselves.
std::string utf16le(const std::u16string& s) {
    std::string b;
    for (char16_t c : s) {
        b += (char)(c & 0xFF);
        b += (char)(c >> 8);
    }
    return b;
}

std::u16string from_utf16le(const std::string& b) {
    std::u16string s;
    // Stopping at i + 1 leaves out an odd last byte. The casts to unsigned char matter: a signed
    // 0xFF would be widened to all ones and spoil the high byte.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s += (char16_t)((unsigned char)b[i] | (unsigned char)b[i + 1] << 8);
    return s;
}

// A program folder of its own for a child: the machine names it.
struct ChildPC {
    // Declared before pc, so the folder exists when the constructor names it and is destroyed
    // after the machine that refers to it.
    testkit::TempDir prog;
    testkit::VirtualPC pc;
    explicit ChildPC(bool winpe = false) {
        pc.set("Machine", "ProgramFolder", prog.path());
        if (winpe) pc.set("Windows", "WinPE", "1");
        pc.install();
        // The child inherits this variable, and folder() there returns the same directory the
        // machine names as its program folder.
        setenv("QOR_LOG_FOLDER", prog.path().c_str(), 1);
    }
    ~ChildPC() { unsetenv("QOR_LOG_FOLDER"); }
    std::string log(const std::string& name) const { return prog.path() + "/log/" + name; }
};

std::string folder() {
    const char* f = getenv("QOR_LOG_FOLDER");
    return f ? f : "";
}

// The lines of every log file in a folder, each file checked to begin with the byte-order mark.
std::vector<std::string> all_lines(const std::string& dir, int* files = nullptr) {
    // Directory order is not fixed, so lines from different files come back in no promised order;
    // callers with several files count lines or look them up. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::vector<std::string> lines;
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string b = testkit::read_file(e.path().string());
        ++n;
        EXPECT_GE(b.size(), 2u);
        EXPECT_EQ(b.substr(0, 2), "\xFF\xFE") << e.path();
        std::string text = qor_to_utf8(from_utf16le(b.substr(2)));
        // Holds the start of the next line. For "ab\r\ncd\r\n" it goes 0, 4, 8 and ends at the
        // text's size; a torn or unfinished last line leaves it short of that, which the check
        // after the loop reports.
        size_t at = 0;
        for (size_t cr; (cr = text.find("\r\n", at)) != std::string::npos; at = cr + 2)
            lines.push_back(text.substr(at, cr - at));
        EXPECT_EQ(at, text.size()) << "a line without CR LF in " << e.path();
    }
    if (files) *files = n;
    return lines;
}

// The message field of a line "code|time|source|message|".
std::string message_of(const std::string& line) {
    // Finds the first three bars and drops the closing one. In "2|t|s|two|" they stand at 1, 3 and
    // 5, so the message is the 10 - 5 - 2 = 3 characters from 6. This works because the writer
    // removes '|' from source and message.
    size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
    return line.substr(c + 1, line.size() - c - 2);
}

TEST(LogReader, LinesOfAFile) {
    testkit::TempDir dir;
    // One line ends with CR LF, one with CR alone, one with CR LF again, and the last has no
    // ending at all, so each way of finding a line's end is met in one file.
    std::string body =
        "\xFF\xFE" + utf16le(u"1|2026-01-02 03:04:05|a.exe|one|\r\n2|t|s|two|\r3|t|s|three|\r\n4|no end");
    testkit::write_file(dir.file("a.log"), body);
    HQORLOG h = OpenLog(win_path(dir.file("a.log")).c_str());
    ASSERT_TRUE(h);
    QORLOG_BLOCK hdr;
    // The handle is the address of the block itself, which lets the test check the header and the
    // bytes behind it directly.
    memcpy(&hdr, h, sizeof hdr);
    EXPECT_EQ(hdr.magic, QORLOG_MAGIC);
    // The 12 bytes of the header plus the 4 of the closing zero.
    EXPECT_EQ(hdr.total, body.size() + 16);
    // 12 bytes of header plus the 2 of the byte-order mark, so reading begins at the first
    // character.
    EXPECT_EQ(hdr.pos, 14u);
    EXPECT_EQ(memcmp((const BYTE*)h + 12, body.data(), body.size()), 0);
    DWORD tail;
    memcpy(&tail, (const BYTE*)h + 12 + body.size(), 4);
    EXPECT_EQ(tail, 0u);
    EXPECT_EQ(u8(QorReadLog(h)), "1|2026-01-02 03:04:05|a.exe|one|");
    EXPECT_EQ(u8(QorReadLog(h)), "2|t|s|two|"); // CR alone ends a line too
    EXPECT_EQ(u8(QorReadLog(h)), "3|t|s|three|");
    EXPECT_EQ(QorReadLog(h), nullptr); // the last line lacks CR LF
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    // Asking again at the end must give null again and not move past the block.
    EXPECT_EQ(QorReadLog(h), nullptr);
    EXPECT_TRUE(QorCloseLog(h));

    // With no bytes in the file the total is 16 while reading starts at 14, already inside the
    // closing zero. That must count as the end of the log, not as a bad handle.
    testkit::write_file(dir.file("empty.log"), "");
    h = OpenLog(win_path(dir.file("empty.log")).c_str());
    ASSERT_TRUE(h);
    EXPECT_EQ(QorReadLog(h), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(QorCloseLog(h));
    EXPECT_EQ(OpenLog(win_path(dir.file("missing.log")).c_str()), nullptr);
}

TEST(LogReader, HandlesThatAreNotOpenAreRefused) {
    testkit::TempDir dir;
    testkit::write_file(dir.file("a.log"), "\xFF\xFE" + utf16le(u"x|\r\n"));
    HQORLOG h = OpenLog(win_path(dir.file("a.log")).c_str());
    ASSERT_TRUE(h);
    QORLOG_BLOCK hdr;
    memcpy(&hdr, h, sizeof hdr);
    // Position 11 lies inside the header, the total is the first offset past the block, and the
    // next lies far beyond it. The last case has a valid position but the magic's bytes in reverse
    // order.
    struct Case {
        DWORD magic, pos;
    } cases[] = {
        {QORLOG_MAGIC, 11}, {QORLOG_MAGIC, hdr.total}, {QORLOG_MAGIC, hdr.total + 100}, {0x4C524F51, 14}};
    for (const Case& c : cases) {
        QORLOG_BLOCK bad{c.magic, hdr.total, c.pos};
        memcpy(h, &bad, sizeof bad);
        SetLastError(0);
        EXPECT_EQ(QorReadLog(h), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
    // Puts the true header back, which also returns the position to the first line; the handle
    // must work again, as a refusal does not close it.
    memcpy(h, &hdr, sizeof hdr);
    EXPECT_EQ(u8(QorReadLog(h)), "x|");
    // A pointer the library never gave out is not touched.
    BYTE other[64] = {};
    // The copy carries a valid magic, total and position, so only knowing which blocks it gave out
    // lets the library refuse this one.
    memcpy(other, &hdr, sizeof hdr);
    EXPECT_EQ(QorReadLog(other), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(QorCloseLog(other));
    EXPECT_FALSE(QorCloseLog(nullptr));
    EXPECT_TRUE(QorCloseLog(h));
    EXPECT_FALSE(QorCloseLog(h)); // closed
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(LogReader, AFileTooLargeForTheTotalIsRefused) {
    testkit::TempDir dir;
    std::string p = dir.file("huge.log");
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    // 0xFFFFFFF0 + 16 is exactly 2^32, which would become 0 in the 32-bit total.
    ASSERT_EQ(truncate(p.c_str(), (off_t)0xFFFFFFF0ull), 0); // sparse: size + 16 passes 2^32
    SetLastError(0);
    EXPECT_EQ(OpenLog(win_path(p).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
}

TEST(LogNames, OnlyTheCurrentLogAndTimeStamps) {
    CString path;
    // Null, the empty name and either letter case must all lead to the one current log, spelled in
    // lower case in the path.
    const WCHAR* current[] = {nullptr, u"", u"brendimor", u"BRENDIMOR"};
    for (const WCHAR* n : current) {
        ASSERT_TRUE(LogNameToPath(n, path));
        EXPECT_EQ(u8(path), u8(Pub2HostFolder()) + "log\\brendimor.log");
    }
    ASSERT_TRUE(LogNameToPath(u"2026-12-19 06:05:09", path));
    EXPECT_EQ(u8(path), u8(Pub2HostFolder()) + "log\\2026-12-19 06_05_09.log");
    // Near misses of both accepted forms: a wrong digit, a 'T' for the space, a stamp with a path
    // behind it, the log's name with its extension. A check of only the beginning or the length
    // would let some of them reach the file system.
    const WCHAR* bad[] = {u"..\\Settings",        u"a",
                          u"2026-12-19 06:05:0x", u"2026-12-19 06:05:09\\..\\..\\x",
                          u"brendimor.log",       u"C:\\brendimor",
                          u"2026-12-19T06:05:09"};
    for (const WCHAR* n : bad) {
        SetLastError(0);
        EXPECT_FALSE(LogNameToPath(n, path)) << u8(n);
        EXPECT_EQ(QorOpenLog(n), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(QorDeleteLog(n));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
}

// Writing, reading back, rotation and the sweep, in a program folder of its own.
TEST(LogChild, WriteRotateSweep) {
    if (!in_child()) GTEST_SKIP() << "run by Log.WriteRotateSweep";
    std::string logDir = folder() + "/log";
    // The bar, CR and LF sit in the format itself and must vanish after formatting: "a|\r\nc 5%"
    // is written as "ac 5%".
    QorWriteLog(7, nullptr, u"a|\r\nc %d%%", 5);
    // A text holding '%' is passed as the argument of "%s", so its "% d" is not read as a
    // conversion.
    QorWriteLog(8, u"my|src\r\n", u"%s", u"100% done");
    std::vector<std::string> lines = all_lines(logDir);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 2), "7|");
    // Offset 21 skips the one-digit code, its bar and the 19 characters of the time stamp.
    EXPECT_EQ(lines[0].substr(21), "|appsvc_QorLog_test|ac 5%|");
    EXPECT_EQ(lines[1].substr(21), "|mysrc|100% done|");
    EXPECT_EQ(lines[0][6], '-'); // "7|YYYY-MM-DD HH:MM:SS"
    EXPECT_EQ(lines[0][15], ':');

    HQORLOG h = QorOpenLog(nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(u8(QorReadLog(h)), lines[0]);
    EXPECT_EQ(u8(QorReadLog(h)), lines[1]);
    EXPECT_EQ(QorReadLog(h), nullptr);
    EXPECT_TRUE(QorCloseLog(h));

    CAtlArray<CString> names;
    EXPECT_FALSE(QorGetLogNames(names));
    // One KiB makes rotation come after a few lines. The 3 days set here also decide what the
    // sweep below removes.
    tagQORLOGOPT o{0, 1, 3};
    EXPECT_TRUE(QorSetLogOption(o));
    // The line that brings the file to 1 KiB is still written there, then the file is rotated.
    int n = 0;
    while (fs::exists(logDir + "/brendimor.log")) QorWriteLog(1, nullptr, u"line %03d", n++);
    ASSERT_TRUE(QorGetLogNames(names));
    ASSERT_EQ(names.GetCount(), 1u);
    std::string name = u8(names[0]);
    EXPECT_EQ(name.size(), 19u);
    EXPECT_EQ(name[13], ':');
    // Rebuilds the file name from the time-stamp name by replacing the colons at 13 and 16 with
    // '_', as a Windows file name cannot hold ':'.
    std::string rotated =
        logDir + "/" + name.substr(0, 13) + "_" + name.substr(14, 2) + "_" + name.substr(17) + ".log";
    ASSERT_TRUE(fs::exists(rotated)) << rotated;
    // The line that crosses the limit stays in the old file, so its size is at least 1024 but over
    // by less than one line. A line here takes about 104 bytes, well under the 200 allowed.
    EXPECT_GE(fs::file_size(rotated), 1024u);
    EXPECT_LT(fs::file_size(rotated), 1024u + 200);
    // After rotation there is no current log; this write must create one with its own byte-order
    // mark.
    QorWriteLog(2, nullptr, u"after");
    std::string fresh = testkit::read_file(logDir + "/brendimor.log");
    EXPECT_EQ(fresh.substr(0, 2), "\xFF\xFE");
    h = QorOpenLog(names[0]);
    ASSERT_TRUE(h);
    EXPECT_EQ(message_of(u8(QorReadLog(h))), "ac 5%");
    EXPECT_TRUE(QorCloseLog(h));
    std::vector<std::string> all = all_lines(logDir);
    // The two lines from the start, the n of the loop and "after": rotation may neither lose nor
    // repeat a line.
    EXPECT_EQ(all.size(), (size_t)n + 3);
    EXPECT_TRUE(QorDeleteLog(names[0]));
    EXPECT_FALSE(fs::exists(rotated));

    // The sweep: a log exactly LogExpire days old goes, a younger one and one from the future stay.
    auto make = [&](const std::string& file, long ageSeconds) {
        std::string p = logDir + "/" + file;
        testkit::write_file(p, "\xFF\xFE");
        struct timeval tv[2];
        gettimeofday(&tv[0], nullptr);
        // Moves both access and modification time back; a negative age puts the file into the
        // future.
        tv[0].tv_sec -= ageSeconds;
        tv[1] = tv[0];
        EXPECT_EQ(utimes(p.c_str(), tv), 0);
        return p;
    };
    std::string old = make("2020-01-01 00_00_00.log", 3 * 86400);
    std::string young = make("2020-01-02 00_00_00.log", 3 * 86400 - 600);
    std::string future = make("2020-01-03 00_00_00.log", -86400);
    // Far older than the limit, but its name is no time stamp, so the sweep must leave it alone.
    std::string other = make("notes.log", 30 * 86400);
    DeleteExpireLog();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::exists(other));

    // Bounds apply when the settings are read.
    CQorCfg cfg(Pub2SettingsFile());
    cfg.SetInt32Value(u"Log", u"LogSize", 600, FALSE, TRUE);
    cfg.SetInt32Value(u"Log", u"LogExpire", 0, FALSE, TRUE);
    cfg.SetInt32Value(u"Log", u"LoadLog", 9, FALSE, TRUE);
    // 600 is above 512 and gives 128, 0 is below 1 and gives 3, and 9 comes back as 1.
    tagQORLOGOPT f{};
    GetLogOption(f);
    EXPECT_EQ(f.LoadLog, 1);
    EXPECT_EQ(f.LogSize, 128u);
    EXPECT_EQ(f.LogExpire, 3u);
    tagQORLOGOPT s{};
    QorGetLogOption(s); // the shared options, as set
    EXPECT_EQ(s.LogSize, 1u);
    EXPECT_EQ(s.LogExpire, 3u);
}

TEST(Log, WriteRotateSweep) {
    ChildPC pc;
    std::string out;
    EXPECT_TRUE(run_child("LogChild.WriteRotateSweep", out)) << out;
}

TEST(LogChild, Console) {
    if (!in_child()) GTEST_SKIP() << "run by Log.NothingInsideTheConsole";
    EXPECT_TRUE(Pub2IsWinpe());
    QorWriteLog(1, nullptr, u"inside");
    EXPECT_FALSE(fs::exists(folder() + "/log"));
}

TEST(Log, NothingInsideTheConsole) {
    ChildPC pc(true);
    std::string out;
    EXPECT_TRUE(run_child("LogChild.Console", out)) << out;
    // Looked at from the parent as well, after the child has ended, so a log made during its
    // shutdown would be noticed.
    EXPECT_FALSE(fs::exists(pc.prog.file("log")));
}

TEST(LogChild, Writer) {
    if (!in_child()) GTEST_SKIP() << "run by Log.TwoProcessesWriteAtOnce";
    const char* id = getenv("QOR_LOG_WRITER");
    ASSERT_TRUE(id);
    std::u16string who = qor_from_utf8(id);
    for (int i = 0; i < 300; ++i) QorWriteLog(1, nullptr, u"%s %d", who.c_str(), i);
}

TEST(Log, TwoProcessesWriteAtOnce) {
    ChildPC pc;
    testkit::write_file(pc.prog.file("Settings.ini"), "[Log]\r\nLogSize=1\r\n");
    // Both children are started before either pipe is read, so their writes overlap.
    FILE* a = popen(("QOR_LOG_WRITER=A " + child_command("LogChild.Writer")).c_str(), "r");
    FILE* b = popen(("QOR_LOG_WRITER=B " + child_command("LogChild.Writer")).c_str(), "r");
    ASSERT_TRUE(a && b);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, a)) out += buf;
    while (fgets(buf, sizeof buf, b)) out += buf;
    EXPECT_EQ(pclose(a), 0) << out;
    EXPECT_EQ(pclose(b), 0) << out;
    int files = 0;
    std::vector<std::string> lines = all_lines(pc.prog.file("log"), &files);
    // Counts each message: a 0 means a line lost, a 2 one written twice, for instance around a
    // rotation done by the other process.
    std::map<std::string, int> seen;
    for (const std::string& l : lines) ++seen[message_of(l)];
    EXPECT_EQ(lines.size(), 600u);
    for (const char* w : {"A", "B"})
        for (int i = 0; i < 300; ++i) EXPECT_EQ(seen[std::string(w) + " " + std::to_string(i)], 1) << w << i;
    EXPECT_GT(files, 1); // rotated along the way
}

TEST(LogChild, SetOptions) {
    if (!in_child()) GTEST_SKIP() << "run by Log.OptionsAreSharedBetweenProcesses";
    // Values that differ from the defaults 128 and 3, so the second process cannot get them by
    // falling back.
    tagQORLOGOPT o{1, 7, 5};
    EXPECT_TRUE(QorSetLogOption(o));
    // The file now says otherwise: a second process sees the shared values.
    CQorCfg cfg(Pub2SettingsFile());
    cfg.SetInt32Value(u"Log", u"LogSize", 300, FALSE, TRUE);
    std::string out;
    EXPECT_TRUE(run_child("LogChild.GetOptions", out)) << out;
}

TEST(LogChild, GetOptions) {
    // The values expected here hold only while SetOptions has set them, hence the second variable
    // besides QOR_LOG_CHILD.
    if (!in_child() || !getenv("QOR_LOG_NESTED")) GTEST_SKIP() << "run by LogChild.SetOptions";
    tagQORLOGOPT o{};
    EXPECT_TRUE(QorGetLogOption(o));
    EXPECT_EQ(o.LoadLog, 1);
    EXPECT_EQ(o.LogSize, 7u);
    EXPECT_EQ(o.LogExpire, 5u);
}

TEST(Log, OptionsAreSharedBetweenProcesses) {
    ChildPC pc;
    setenv("QOR_LOG_NESTED", "1", 1);
    std::string out;
    EXPECT_TRUE(run_child("LogChild.SetOptions", out)) << out;
    unsetenv("QOR_LOG_NESTED");
}

TEST(LogChild, Abandon) {
    if (!in_child()) GTEST_SKIP() << "run by Log.AnAbandonedMutexIsTakenOver";
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Brendimor_Log_Mutex");
    ASSERT_TRUE(m);
    // A zero wait fails at once, instead of hanging, if somebody else owns the mutex.
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    // _exit does not flush stdio, so the output has to go out first. Leaving this way skips the
    // normal cleanup, and the mutex stays owned by a dead process.
    fflush(stdout);
    _exit(0); // ends holding it
}

TEST(LogChild, WriteOne) {
    if (!in_child()) GTEST_SKIP() << "run by Log.AnAbandonedMutexIsTakenOver";
    QorWriteLog(1, nullptr, u"%s", qor_from_utf8(getenv("QOR_LOG_WRITER")).c_str());
}

TEST(Log, AnAbandonedMutexIsTakenOver) {
    ChildPC pc;
    // Held open here, the mutex outlives the process that dies owning it.
    HANDLE keep = CreateMutexW(nullptr, FALSE, u"Brendimor_Log_Mutex");
    ASSERT_TRUE(keep);
    std::string out;
    FILE* f = popen(child_command("LogChild.Abandon").c_str(), "r");
    ASSERT_TRUE(f);
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    EXPECT_EQ(pclose(f), 0) << out;
    // This child finds the mutex abandoned and must still write its line; the wait that reports
    // abandonment also hands over ownership.
    setenv("QOR_LOG_WRITER", "second", 1);
    EXPECT_TRUE(run_child("LogChild.WriteOne", out)) << out;
    setenv("QOR_LOG_WRITER", "third", 1); // waits in vain unless the second released the mutex
    EXPECT_TRUE(run_child("LogChild.WriteOne", out)) << out;
    unsetenv("QOR_LOG_WRITER");
    EXPECT_EQ(WaitForSingleObject(keep, 0), WAIT_OBJECT_0); // released, not abandoned again
    ReleaseMutex(keep);
    CloseHandle(keep);
    std::vector<std::string> lines = all_lines(pc.prog.file("log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "second");
    EXPECT_EQ(message_of(lines[1]), "third");
}

} // namespace

namespace {

TEST(LogChild, WriteMany) {
    if (!in_child()) GTEST_SKIP() << "run by Log.OptionsNeverLoadedComeFromTheFile";
    tagQORLOGOPT o{};
    QorGetLogOption(o);
    // Zero stands for options not loaded. Taken literally, it would rotate after every line and
    // expire every rotated log.
    EXPECT_EQ(o.LogSize, 0u); // nobody loaded them
    for (int i = 0; i < 100; ++i) QorWriteLog(1, nullptr, u"line %d", i);
}

TEST(Log, OptionsNeverLoadedComeFromTheFile) {
    ChildPC pc;
    // The mutex exists before the library loads: the child is not the first and loads no options.
    HANDLE keep = CreateMutexW(nullptr, FALSE, u"Brendimor_Log_Mutex");
    ASSERT_TRUE(keep);
    testkit::write_file(pc.prog.file("Settings.ini"), "[Log]\r\nLogSize=2\r\nLogExpire=3\r\n");
    fs::create_directory(pc.prog.file("log"));
    std::string kept = pc.prog.file("log/2020-01-01 00_00_00.log");
    // Only a byte-order mark, so the file adds nothing to the lines counted below.
    testkit::write_file(kept, "\xFF\xFE");
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    // One day old: an expiry of 0 days would sweep it, the 3 days in the settings keep it.
    tv[0].tv_sec -= 86400;
    tv[1] = tv[0];
    ASSERT_EQ(utimes(kept.c_str(), tv), 0);
    std::string out;
    EXPECT_TRUE(run_child("LogChild.WriteMany", out)) << out;
    CloseHandle(keep);
    EXPECT_TRUE(fs::exists(kept)); // a day old: kept for LogExpire days
    int files = 0;
    std::vector<std::string> lines = all_lines(pc.prog.file("log"), &files);
    EXPECT_EQ(lines.size(), 100u);
    // Rotated at 2 KiB, not after every line (a rotation within the same second keeps the current log).
    for (const auto& e : fs::directory_iterator(pc.prog.file("log")))
        if (e.path().filename() != "brendimor.log" && e.path() != kept) {
            EXPECT_GE(fs::file_size(e.path()), 2048u);
        }
}

} // namespace
