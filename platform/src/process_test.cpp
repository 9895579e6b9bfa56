// Child processes and pipes: the command-line rules, exit codes, handle inheritance, standard streams,
// termination, waits and the program lookup. The children are this test program started again with
// "--qor-child <mode>", which runs the mode before any test and exits.
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/process.h"
#include "qorwin/sync.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- the child side ----

std::vector<std::string> own_args() {
    // Read from /proc because this runs during static initialization, before main has received its
    // arguments.
    std::string raw = testkit::read_file("/proc/self/cmdline");
    std::vector<std::string> v;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        v.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return v;
}

// Writes to descriptor 1 directly, since the child leaves through _exit and buffered output would
// be lost. A short write is continued from where it stopped.
void put(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(1, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += (size_t)n;
    }
}

// Runs one mode and returns the exit code. ChildDispatch has checked that a[2] exists; modes that
// need more arguments rely on the test to pass them.
int child_main(const std::vector<std::string>& a) {
    const std::string& mode = a[2];
    if (mode == "exit") return atoi(a[3].c_str());
    if (mode == "args") { // each argument on a line of its own
        for (size_t i = 3; i < a.size(); ++i) put(a[i] + "\n");
        return 0;
    }
    if (mode == "whoami") { // the host file the child was started from
        // AT_EXECFN is the path given to exec, with links unresolved. The lookup test starts the
        // same binary through several links, and /proc/self/exe would show the same target for
        // each.
        put((const char*)getauxval(AT_EXECFN));
        return 0;
    }
    if (mode == "sleep") {
        // Stays until a signal ends it, so a test decides when and how it goes.
        for (;;) pause();
    }
    if (mode == "cat") {
        char buf[4096];
        // Ends at end of file, which comes after every write end of the input pipe is closed, in
        // the parent as well as in this child.
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0) put(std::string(buf, (size_t)n));
        return 0;
    }
    if (mode == "fds") {
        // Arguments "fd:inode"; bit i of the exit code: the i-th descriptor is open on that file.
        int bits = 0;
        // For "7:123 8:456", descriptor 7 open on inode 123 sets bit 0 and descriptor 8 on inode
        // 456 sets bit 1, so both together exit with 3.
        for (size_t i = 3; i < a.size(); ++i) {
            int fd = atoi(a[i].c_str());
            unsigned long ino = strtoul(a[i].c_str() + a[i].find(':') + 1, nullptr, 10);
            struct stat st {};
            // The inode is compared because the number alone proves little: the child may have
            // opened some other file under it.
            if (fstat(fd, &st) == 0 && st.st_ino == ino) bits |= 1 << (i - 3);
        }
        return bits;
    }
    if (mode == "write-handle") { // WriteFile on a handle value the parent passed
        HANDLE h = (HANDLE)(intptr_t)atoi(a[3].c_str());
        DWORD done = 0;
        // Success is 0; failures start at 10, so that the code carries the last error and cannot
        // be taken for success.
        return WriteFile(h, "via-handle", 10, &done, nullptr) && done == 10 ? 0 : 10 + (int)GetLastError();
    }
    // An unknown mode gets a code that the tests do not expect.
    return 99;
}

// The constructor of the global object runs before main. In a child it runs the mode and leaves
// with _exit, so neither the test framework nor static destructors run there; in the parent it
// does nothing.
struct ChildDispatch {
    ChildDispatch() {
        auto a = own_args();
        if (a.size() >= 3 && a[1] == "--qor-child") _exit(child_main(a));
    }
} g_child_dispatch;

// ---- the parent side ----

std::u16string win_path(const std::string& host) {
    std::u16string w;
    // A failed conversion marks the test as failed, but the function still returns what it has.
    EXPECT_TRUE(qor::machine::host_to_win(host, w)) << host;
    return w;
}

std::string self_host() {
    // Resolves the link to the real file, so the path works for the child and can serve as the
    // target of links.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::u16string quoted_self() {
    // Quoted because the path may contain blanks, which would otherwise end the program name
    // early.
    return u"\"" + win_path(self_host()) + u"\"";
}

std::u16string child_line(const std::u16string& modeAndArgs) {
    // The marker and the mode become a[1] and a[2] in the child, which is where ChildDispatch and
    // child_main look.
    return quoted_self() + u" --qor-child " + modeAndArgs;
}

// The outcome of start(). On success the process handle belongs to the test, which closes it
// itself or through wait_exit; error is 0 then.
struct Started {
    PROCESS_INFORMATION pi{};
    BOOL ok = FALSE;
    DWORD error = 0;
};

// Takes the line by value because CreateProcessW wants a writable string. No application name is
// passed, so the program lookup by command line is exercised each time.
Started start(std::u16string line, BOOL inherit = FALSE, DWORD flags = 0, STARTUPINFOW* si = nullptr) {
    STARTUPINFOW own{};
    own.cb = sizeof own;
    Started s;
    s.ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                          si ? si : &own, &s.pi);
    // Read at once, before another call can replace the last error.
    s.error = s.ok ? 0 : GetLastError();
    // The tests use the process handle alone. Closing this one first also shows that the two
    // handles are independent.
    if (s.ok) CloseHandle(s.pi.hThread);
    return s;
}

// Uses the handle up: it is closed on return and must not be used again. The limit of 60 seconds
// turns a hung child into a failure instead of a stuck run.
DWORD wait_exit(HANDLE h) {
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    CloseHandle(h);
    return code;
}

// Runs a child with its standard output in a pipe: what it printed and its exit code.
std::string run_captured(std::u16string line, DWORD* code = nullptr, const std::string& input = "") {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outR, outW, inR, inW;
    EXPECT_TRUE(CreatePipe(&outR, &outW, &sa, 0));
    EXPECT_TRUE(CreatePipe(&inR, &inW, &sa, 0));
    // The parent's ends must not reach the child. If the child held the write end of its own
    // input, "cat" would never see end of file.
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = inR;
    si.hStdOutput = outW;
    si.hStdError = outW;
    Started s = start(line, TRUE, 0, &si);
    // The child has copies of these by now. As long as this process kept its own outW, the read
    // loop below would not end after the child is gone.
    CloseHandle(outW);
    CloseHandle(inR);
    EXPECT_TRUE(s.ok) << s.error;
    // The input is written by a thread of its own: the child's output pipe fills while it reads.
    std::thread writer([&] {
        DWORD n = 0;
        if (!input.empty()) {
            EXPECT_TRUE(WriteFile(inW, input.data(), (DWORD)input.size(), &n, nullptr));
        }
        // Closing the write end is what tells the child that the input is over, even when there
        // was none.
        CloseHandle(inW);
    });
    DWORD done = 0;
    std::string out;
    char buf[512];
    while (ReadFile(outR, buf, sizeof buf, &done, nullptr)) out.append(buf, done);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
    writer.join();
    CloseHandle(outR);
    // Waits after the output was drained; a child blocked on a full pipe could not exit.
    DWORD c = s.ok ? wait_exit(s.pi.hProcess) : 0;
    if (code) *code = c;
    return out;
}

// Copies the result into a vector so that cases can be compared directly, and checks on the way
// that the pointer array ends with a null.
std::vector<std::u16string> split(const std::u16string& line) {
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
    std::vector<std::u16string> v;
    if (!argv) return v;
    for (int i = 0; i < n; ++i) v.emplace_back(argv[i]);
    EXPECT_EQ(argv[n], nullptr);
    LocalFree(argv);
    return v;
}

// ---- command-line rules ----

TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    };
    const Case cases[] = {
        {u"prog a b  c", {u"prog", u"a", u"b", u"c"}},
        {u"prog\ta\t\tb  ", {u"prog", u"a", u"b"}},
        {uR"("C:\Program Files\x.exe" arg)", {uR"(C:\Program Files\x.exe)", u"arg"}},
        {uR"("C:\a b\p.exe"x y)", {uR"(C:\a b\p.exe)", u"x", u"y"}}, // the program ends at its quote
        {uR"(C:\dir\\ a)", {uR"(C:\dir\\)", u"a"}},                  // no escapes in the program
        {uR"(prog "a b" c)", {u"prog", u"a b", u"c"}},
        {uR"(prog a\\b c\)", {u"prog", uR"(a\\b)", uR"(c\)"}}, // backslashes alone are literal
        {uR"(prog a\"b)", {u"prog", uR"(a"b)"}},               // 2n+1 before a quote
        {uR"(prog a\\\"b)", {u"prog", uR"(a\"b)"}},
        {uR"(prog a\\\\"b c")", {u"prog", uR"(a\\b c)"}}, // 2n before a quote
        {uR"(prog "a\\")", {u"prog", uR"(a\)"}},
        {uR"(prog "" x)", {u"prog", u"", u"x"}}, // an empty argument
        {uR"(prog a""b)", {u"prog", u"ab"}},
        {uR"(prog "a""b" c)", {u"prog", uR"(a"b c)"}}, // quote after a closing quote
        {uR"(prog """)", {u"prog", uR"(")"}},
        {uR"(prog "unterminated x)", {u"prog", u"unterminated x"}},
        {u"prog", {u"prog"}},
    };
    // The line is printed with a failure, as the table itself gives no case number.
    for (const auto& c : cases) EXPECT_EQ(split(c.line), c.args) << qor_to_utf8(c.line);

    auto empty = split(u"");
    ASSERT_EQ(empty.size(), 1u); // the program's own path
    EXPECT_FALSE(empty[0].empty());
}

// Rebuilding the line and splitting it must give the arguments that this process was started with,
// so quote_argument and the splitter are checked against each other.
TEST(CommandLine, OwnCommandLineGivesTheArgumentsBack) {
    auto args = own_args();
    auto got = split(GetCommandLineW());
    ASSERT_EQ(got.size(), args.size());
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(qor_to_utf8(got[i]), args[i]);
}

TEST(CommandLine, ChildGetsTheArgumentsOfTheRules) {
    // In "x""y" "" the doubled quote ends the quoted part, the quote after y opens a new one, and
    // the blank falls inside it. The pair that follows is again a literal quote, so the whole
    // becomes the single argument x"y ". The line ends with an empty argument.
    std::u16string tail = uR"(plain "with blank" a\"q "t\\" "x""y" "" tab	end "")";
    std::string out = run_captured(child_line(u"args " + tail));
    // The expected list comes from CommandLineToArgvW, so the test holds CreateProcessW to the
    // same rules. The leading p takes the program's place and is skipped below.
    auto want = split(u"p " + tail);
    std::string expect;
    for (size_t i = 1; i < want.size(); ++i) expect += qor_to_utf8(want[i]) + "\n";
    EXPECT_EQ(out, expect);
}

// ---- exit codes, termination and waits ----

TEST(Process, ExitCodesAndIds) {
    // 255 is the largest exit status that a Linux process can pass to its parent.
    for (int code : {0, 3, 255}) {
        Started s = start(child_line(u"exit " + qor_from_utf8(std::to_string(code))));
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_NE(s.pi.dwProcessId, 0u);
        EXPECT_EQ(GetProcessId(s.pi.hProcess), s.pi.dwProcessId);
        EXPECT_EQ(wait_exit(s.pi.hProcess), (DWORD)code);
    }
    EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
    DWORD own = 0;
    EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &own));
    EXPECT_EQ(own, STILL_ACTIVE);
}

// Two sleeping children: one is ended with a chosen code while the other must remain untouched.
TEST(Process, TerminateEndsThatChildOnly) {
    Started a = start(child_line(u"sleep"));
    Started b = start(child_line(u"sleep"));
    ASSERT_TRUE(a.ok && b.ok);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(a.pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    EXPECT_TRUE(TerminateProcess(a.pi.hProcess, 42));
    EXPECT_EQ(WaitForSingleObject(a.pi.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(a.pi.hProcess, &code));
    // The code given to TerminateProcess, not one derived from the signal that ended the child.
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(b.pi.hProcess, 0), WAIT_TIMEOUT); // the other one still runs

    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(a.pi.hProcess, 1)); // already ended
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // The value is kept to show that a closed handle is reported as invalid, unlike one whose
    // process has already ended.
    HANDLE closed = a.pi.hProcess;
    CloseHandle(closed);
    EXPECT_FALSE(TerminateProcess(closed, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

    // A code of 0 must come through as well, although the child was ended by a signal.
    EXPECT_TRUE(TerminateProcess(b.pi.hProcess, 0));
    EXPECT_EQ(wait_exit(b.pi.hProcess), 0u);
}

TEST(Process, WaitsTimeOutOnAProcessThatNeverEnds) {
    Started s = start(child_line(u"sleep"));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 50), WAIT_TIMEOUT);

    // Manual reset: the event stays set after a wait, which is why ResetEvent is needed below.
    // Without it the event could go on satisfying the wait.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[2] = {s.pi.hProcess, ev};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 50), WAIT_TIMEOUT);
    SetEvent(ev);
    // The result names the index of the signalled handle: 1 is the event, as the process at index
    // 0 still sleeps.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0 + 1);
    ResetEvent(ev);

    // A duplicated handle names the same process and is signalled with it.
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), s.pi.hProcess, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(TerminateProcess(dup, 9));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0);
    // wait_exit closes the duplicate, while the original handle stays open and is closed on its
    // own.
    EXPECT_EQ(wait_exit(dup), 9u);
    CloseHandle(s.pi.hProcess);
    CloseHandle(ev);
}

TEST(Process, OpenProcessWaitsForAnyProcess) {
    Started s = start(child_line(u"sleep"));
    ASSERT_TRUE(s.ok);
    // This handle has its own object, separate from the one CreateProcessW made, although both
    // name the same process.
    HANDLE other = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, s.pi.dwProcessId);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(s.pi.hProcess, 5));
    EXPECT_EQ(WaitForSingleObject(other, 60000), WAIT_OBJECT_0);
    // The wait on the other handle came first. It must not have reaped the child, or the code 5
    // would be lost here.
    EXPECT_EQ(wait_exit(s.pi.hProcess), 5u);
    CloseHandle(other);
    // Far above the largest pid that Linux gives out, so no such process can exist.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0u), nullptr);
}

// ---- handles and standard streams ----

unsigned long inode_of(int fd) {
    // Lets parent and child agree on which open file a descriptor number stands for.
    struct stat st {};
    fstat(fd, &st);
    return (unsigned long)st.st_ino;
}

TEST(Process, OnlyInheritableHandlesReachTheChild) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r1, w1, r2, w2;
    ASSERT_TRUE(CreatePipe(&r1, &w1, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&r2, &w2, nullptr, 0));
    // Since exec would leave this one open, its absence in the child proves that CreateProcessW
    // closes descriptors it was not asked to pass.
    int plain = open("/dev/null", O_RDONLY); // a descriptor outside the handle table, not close-on-exec
    ASSERT_GE(plain, 0);
    // The test relies on a handle value being its descriptor number plus one.
    int fdIn = (int)(intptr_t)w1 - 1, fdOut = (int)(intptr_t)w2 - 1;
    auto arg = [](int fd) { return qor_from_utf8(std::to_string(fd) + ":" + std::to_string(inode_of(fd))); };
    std::u16string fds = u"fds " + arg(fdIn) + u" " + arg(fdOut) + u" " + arg(plain);

    Started s = start(child_line(fds), TRUE);
    ASSERT_TRUE(s.ok);
    // Bit 0 is w1, bit 1 is w2 and bit 2 is the plain descriptor. An exit code of 1 therefore
    // means that w1 arrived and the other two did not.
    EXPECT_EQ(wait_exit(s.pi.hProcess), 1u); // only the inheritable one

    s = start(child_line(fds), FALSE);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(wait_exit(s.pi.hProcess), 0u); // nothing without inheritance

    // The child adopts an inherited handle by its value: WriteFile on it reaches our read end.
    s = start(child_line(u"write-handle " + qor_from_utf8(std::to_string((intptr_t)w1))), TRUE);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(wait_exit(s.pi.hProcess), 0u);
    // With our write end closed, the read below would fail rather than block if the child had
    // written nothing.
    CloseHandle(w1);
    char buf[32];
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(r1, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "via-handle");

    // A handle made inheritable later is passed too.
    ASSERT_TRUE(SetHandleInformation(w2, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    s = start(child_line(u"fds " + arg(fdOut)), TRUE);
    ASSERT_TRUE(s.ok);
    // Here w2 is the first and only descriptor asked about, so it answers as bit 0.
    EXPECT_EQ(wait_exit(s.pi.hProcess), 1u);
    close(plain);
    for (HANDLE h : {r1, r2, w2}) CloseHandle(h);
}

TEST(Process, StandardHandlesCarryInputAndOutput) {
    DWORD code = 1;
    // With 200000 bytes each way, both pipes fill up. Writing everything before reading would
    // leave parent and child waiting for each other.
    std::string big(200000, 'x'); // more than a pipe holds: the child reads while we write
    for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
    EXPECT_EQ(run_captured(child_line(u"cat"), &code, big), big);
    EXPECT_EQ(code, 0u);
}

TEST(Process, NewConsoleIsADetachedSession) {
    Started s = start(child_line(u"sleep"), FALSE, CREATE_NEW_CONSOLE);
    ASSERT_TRUE(s.ok);
    // A session is named by the pid of its leader, so equality shows that the child leads a
    // session of its own.
    EXPECT_EQ(getsid((pid_t)s.pi.dwProcessId), (pid_t)s.pi.dwProcessId);
    EXPECT_NE(getsid(0), (pid_t)s.pi.dwProcessId);
    TerminateProcess(s.pi.hProcess, 0);
    wait_exit(s.pi.hProcess);
}

TEST(Process, FailuresLeaveTheLastError) {
    Started s = start(u"Z:\\no\\such\\program.exe arg");
    EXPECT_FALSE(s.ok);
    // Which of the two it is depends on whether the machine running the test has a drive Z.
    EXPECT_TRUE(s.error == ERROR_FILE_NOT_FOUND || s.error == ERROR_PATH_NOT_FOUND) << s.error;
    s = start(u"no-such-tool-anywhere");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, (DWORD)ERROR_FILE_NOT_FOUND);
    // A known Windows flag that is not supported must be refused, not ignored.
    s = start(child_line(u"exit 0"), FALSE, 0x00000004 /* CREATE_SUSPENDED */);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, (DWORD)ERROR_NOT_SUPPORTED);

    testkit::TempDir dir;
    testkit::write_file(dir.file("text.exe"), "not a program\n");
    // The execute bit is needed to get as far as the file's format; without it the start would
    // fail for lack of permission.
    chmod(dir.file("text.exe").c_str(), 0755);
    s = start(u"\"" + win_path(dir.file("text.exe")) + u"\"");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, (DWORD)ERROR_BAD_EXE_FORMAT);
}

// ---- program lookup ----

TEST(Process, BareNamesAreFoundInTheProgramAndSystemFoldersNeverOnPath) {
    testkit::VirtualPC pc;
    std::string c = pc.add_drive('C', "fixed", true);
    std::string programs = pc.root() + "/programs";
    std::string system = c + "/Windows/System32";
    std::string onPath = pc.root() + "/onpath";
    for (auto& d : {programs, system, onPath}) std::filesystem::create_directories(d);
    std::string self = self_host();
    // Each program is a link to this test binary, so it understands --qor-child and can report the
    // path it was started by.
    auto link = [&](const std::string& to) { std::filesystem::create_symlink(self, to); };
    link(programs + "/QorTool.exe");
    // The same name in both folders: the result shows which folder is searched first.
    link(system + "/QorTool.exe");
    link(system + "/systool.exe");
    link(system + "/plain");
    link(onPath + "/pathtool.exe");
    link(onPath + "/pathtool");
    pc.set("Machine", "ProgramFolder", programs);
    pc.set("Windows", "SystemFolder", "C:\\Windows\\System32");
    pc.install();
    // The environment belongs to the whole process, so the old value is kept and put back at the
    // end for later tests.
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (onPath + ":" + oldPath).c_str(), 1);

    // ".exe" added and the case ignored; the program folder comes first.
    EXPECT_EQ(run_captured(u"qortool --qor-child whoami"), programs + "/QorTool.exe");
    EXPECT_EQ(run_captured(u"systool.exe --qor-child whoami"), system + "/systool.exe");
    // PLAIN.exe is tried first and found in neither folder, then the name without extension
    // matches.
    EXPECT_EQ(run_captured(u"PLAIN --qor-child whoami"), system + "/plain"); // no extension at all
    Started s = start(u"pathtool --qor-child exit 0");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, (DWORD)ERROR_FILE_NOT_FOUND);
    // A Windows path is taken as given, through the drive's folder.
    EXPECT_EQ(run_captured(u"C:\\windows\\system32\\SYSTOOL --qor-child whoami"), system + "/systool.exe");

    setenv("PATH", oldPath.c_str(), 1);
}

// ---- pipes ----

TEST(Pipe, CountsBrokenPipeAndClosedReader) {
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    // Starts at 99 so that the 0 expected below must have been written by the call.
    DWORD avail = 99, done = 0;
    EXPECT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(avail, 0u);
    EXPECT_TRUE(WriteFile(w, "hello", 5, &done, nullptr));
    EXPECT_EQ(GetFileType(r), (DWORD)FILE_TYPE_PIPE);
    CloseHandle(w);
    // What was written before the writer went is still there, then the pipe is broken.
    EXPECT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(avail, 5u);
    char buf[8];
    // Reads less than is there, so that the next count shows the remaining 2 of 5 bytes.
    EXPECT_TRUE(ReadFile(r, buf, 3, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "hel");
    EXPECT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(avail, 2u);
    EXPECT_TRUE(ReadFile(r, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "lo");
    // With the last byte read and the writer gone, the same call that succeeded before now fails.
    EXPECT_FALSE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
    EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
    EXPECT_FALSE(PeekNamedPipe(r, buf, sizeof buf, &done, &avail, nullptr)); // only the counts
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    CloseHandle(r);

    // Writing to a pipe without a reader is an error, not a signal.
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    CloseHandle(r);
    // If SIGPIPE kept its default action here, this write would end the whole test program.
    EXPECT_FALSE(WriteFile(w, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
    CloseHandle(w);

    // A regular file is a valid handle but not a FIFO, which PeekNamedPipe finds out with fstat.
    HANDLE file = CreateFileW(win_path(self_host()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(PeekNamedPipe(file, nullptr, 0, nullptr, &avail, nullptr)); // not a pipe
    CloseHandle(file);
}

// Creates one pipe with inheritance and one without attributes, and looks at the read end of the
// first and the write end of the second.
TEST(Pipe, InheritFlagFollowsTheSecurityAttributes) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(r, &flags));
    EXPECT_EQ(flags, (DWORD)HANDLE_FLAG_INHERIT);
    CloseHandle(r);
    CloseHandle(w);
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    EXPECT_TRUE(GetHandleInformation(w, &flags));
    EXPECT_EQ(flags, 0u);
    CloseHandle(r);
    CloseHandle(w);
}

} // namespace
