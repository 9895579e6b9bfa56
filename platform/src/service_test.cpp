// The service manager, served devices and drive letters bound to published device names.
#include "testkit/testkit.h"
#include <qorwin.h>
#include <qorwin/served.h>

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Runs the service manager, served devices and raw letter bindings through the public Win32-style
// calls and compares the answers with host state: /proc, services.ini and backing files. Both
// fixtures install a virtual PC with a fixed C: before a test does anything else. The Services
// tests write shell scripts, register them as Z: paths under one shared service name, and start,
// stop or delete them; TearDown clears whatever is left under that name. The Served tests publish
// a device or volume name, reach it through CreateFileW, then withdraw it.
std::u16string win_path(const std::string& host) {
    std::u16string w = u"Z:";
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended. No UTF-8
    // is decoded, so host paths are expected to be ASCII: "/svc dir/a" becomes "Z:\svc dir\a".
    for (char c : host) w += c == '/' ? u'\\' : (WCHAR)(unsigned char)c;
    return w;
}

// Returns the path it was given, so a call can be nested in create().
std::string script(const std::string& path, const std::string& body) {
    testkit::write_file(path, "#!/bin/sh\n" + body);
    // Without the execute bits the script could not be run as a program.
    chmod(path.c_str(), 0755);
    return path;
}

// A failed query gives 0, which is none of the SERVICE_ states (SERVICE_STOPPED is 1), so it
// cannot pass for a real state.
DWORD state_of(SC_HANDLE svc) {
    SERVICE_STATUS st{};
    return QueryServiceStatus(svc, &st) ? st.dwCurrentState : 0;
}

// The pid services.ini records for the service, 0 when none.
int recorded_pid(const std::string& root) {
    // The first "Pid=" line wins, whatever section it is in, so the answer is only right while one
    // service is recorded. A file that cannot be opened also gives 0.
    std::ifstream in(root + "/services.ini");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pid=", 0) == 0) return atoi(line.c_str() + 4);
    return 0;
}

// A field of /proc/PID/stat after the name (3: state, 4: parent); empty when the process is gone.
std::string stat_field(int pid, int field) {
    std::string s = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name is in parentheses and may itself hold blanks or ")", so the last ")" is the one
    // that ends it.
    size_t at = s.rfind(')');
    if (at == std::string::npos) return "";
    // Skipping ") " puts the stream on field 3.
    std::istringstream in(s.substr(at + 2));
    std::string v;
    // For field 4 the loop reads twice: from "S 1 ..." v is first "S", then "1".
    for (int i = 3; i <= field; ++i) in >> v;
    return v;
}

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        pc.add_drive('C', "fixed", true);
        pc.install();
        // The blank in the folder name makes every script path here need its quotes.
        fs::create_directories(pc.root() + "/svc dir");
        scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr);
    }
    void TearDown() override {
        // The open fails when the test already deleted the service; then only the manager handle
        // is left to close.
        if (SC_HANDLE s = OpenServiceW(scm, u"QorTestSvc", SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS st{};
            // Stopping comes before deleting: a delete of a running service only marks it, and its
            // detached program would outlive the test. The result is ignored because the service
            // may be stopped already.
            ControlService(s, SERVICE_CONTROL_STOP, &st);
            DeleteService(s);
            CloseServiceHandle(s);
        }
        CloseServiceHandle(scm);
    }
    // Registers the program under the one name that TearDown knows. Null means failure, with the
    // reason in the last error, and the caller closes the handle.
    SC_HANDLE create(const std::string& program) {
        // The quotes keep the blank in "svc dir" from ending the program name early.
        const std::u16string path = u"\"" + win_path(program) + u"\"";
        return CreateServiceW(scm, u"QorTestSvc", u"Qor test service", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                              SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    }
    // Lives until after TearDown, so the service calls made there still have their machine.
    testkit::VirtualPC pc;
    SC_HANDLE scm = nullptr;
};

TEST_F(Services, StartStopAndADeleteThatWaitsForTheStop) {
    EXPECT_EQ(OpenServiceW(scm, u"QorTestSvc", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    // The program's folder holds a blank: it runs as a file, not through a shell.
    SC_HANDLE svc = create(script(pc.root() + "/svc dir/ready.sh", "printf R >&3\nexec sleep 600\n"));
    ASSERT_NE(svc, nullptr) << GetLastError();
    // The name alone decides: the same program under the same name is still a duplicate.
    EXPECT_EQ(create(pc.root() + "/svc dir/ready.sh"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_EXISTS);
    EXPECT_EQ(state_of(svc), (DWORD)SERVICE_STOPPED);

    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    EXPECT_EQ(state_of(svc), (DWORD)SERVICE_RUNNING);
    EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_ALREADY_RUNNING);
    // Detached: a session of its own, not a child of ours.
    const int pid = recorded_pid(pc.root());
    // Guards the checks below: with a pid of 0, getsid(pid) would ask about this process itself.
    ASSERT_GT(pid, 0);
    EXPECT_NE(getsid(pid), getsid(0));
    EXPECT_NE(stat_field(pid, 4), std::to_string(getpid()));

    // Another handle sees the same service; a delete waits for the stop.
    SC_HANDLE other = OpenServiceW(scm, u"QorTestSvc", SERVICE_QUERY_STATUS);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(state_of(other), (DWORD)SERVICE_RUNNING);
    // On a running service the delete succeeds but only marks it. The name stays taken, so a
    // second delete and a new create both fail with the marked error, and the program runs on.
    EXPECT_TRUE(DeleteService(svc));
    EXPECT_FALSE(DeleteService(svc));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(create(pc.root() + "/svc dir/ready.sh"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(state_of(other), (DWORD)SERVICE_RUNNING);

    SERVICE_STATUS st{};
    // The returned status already says stopped, so the program must be gone by now; the checks
    // below do not poll.
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, (DWORD)SERVICE_STOPPED);
    const std::string gone = stat_field(pid, 3);
    // Not being our child, the process cannot be waited for here. It has either left /proc or is a
    // zombie its own parent has yet to collect.
    EXPECT_TRUE(gone.empty() || gone == "Z") << gone;
    // The stop completes the pending delete even though two handles are still open. Those handles
    // no longer answer queries but must still be closed.
    EXPECT_EQ(OpenServiceW(scm, u"QorTestSvc", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(QueryServiceStatus(other, &st));
    EXPECT_TRUE(CloseServiceHandle(other));
    EXPECT_TRUE(CloseServiceHandle(svc));
    EXPECT_FALSE(CloseServiceHandle(svc));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(Services, AProgramThatCannotRunDoesNotStart) {
    // Exits before reporting ready, so the start fails, while the registration remains and the
    // state goes back to stopped.
    SC_HANDLE svc = create(script(pc.root() + "/svc dir/dies.sh", "exit 3\n"));
    ASSERT_NE(svc, nullptr);
    EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROCESS_ABORTED);
    EXPECT_EQ(state_of(svc), (DWORD)SERVICE_STOPPED);
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
    // A stopped service is deleted at once, which frees the name for the next create.
    ASSERT_TRUE(DeleteService(svc));
    CloseServiceHandle(svc);

    // Creating does not check that the program exists; its absence shows only at the start.
    svc = create(pc.root() + "/svc dir/missing.sh");
    ASSERT_NE(svc, nullptr);
    EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    CloseServiceHandle(svc);
}

// ---- served devices ----

class Served : public ::testing::Test {
protected:
    void SetUp() override {
        pc.add_drive('C', "fixed", true);
        pc.install();
    }
    testkit::VirtualPC pc;
};

TEST_F(Served, RequestsCarryCodeInputAndOutputSize) {
    // Atomic, so the test can read the value whichever thread ran the handler.
    std::atomic<DWORD> seenOut{0};
    auto server = qor::served::serve(
        u"QorTestDev",
        [&](DWORD code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out, DWORD* returned, DWORD* error) {
            // The handler's output vector has the size of the caller's buffer: 8 in the first
            // request below, 2 in the second.
            seenOut = (DWORD)out.size();
            // The failing case: the code put in *error is what GetLastError must return to the
            // caller.
            if (code == 2) {
                *error = 1234;
                return FALSE;
            }
            // Bounds the copy by both buffers. "abc" with 8 bytes of room gives n = 3, and out[0]
            // takes in[2], so the answer is "cba".
            const size_t n = std::min(in.size(), out.size());
            for (size_t i = 0; i < n; ++i) out[i] = in[in.size() - 1 - i];
            *returned = (DWORD)n;
            return TRUE;
        },
        nullptr);
    ASSERT_TRUE(server);
    DWORD err = 0;
    // Differs from the served name only in case and must still count as taken.
    EXPECT_FALSE(qor::served::serve(u"qortestdev", [](DWORD, auto&, auto&, DWORD*, DWORD*) { return TRUE; }, &err));
    EXPECT_EQ(err, (DWORD)ERROR_ALREADY_EXISTS);

    HANDLE h = CreateFileW(u"\\\\.\\QorTestDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char out[8] = {};
    // A start value that no request here returns, so a count left unwritten shows.
    DWORD got = 99;
    EXPECT_TRUE(DeviceIoControl(h, 1, (void*)"abc", 3, out, sizeof out, &got, nullptr));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(out, 3), "cba");
    EXPECT_EQ(seenOut.load(), 8u);
    EXPECT_FALSE(DeviceIoControl(h, 2, nullptr, 0, out, 2, &got, nullptr));
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(seenOut.load(), 2u);

    // Stops the server while a handle is open: requests on it now fail, closing it still has to
    // work, and the name can no longer be opened.
    qor::served::stop(server);
    EXPECT_FALSE(DeviceIoControl(h, 1, (void*)"abc", 3, out, sizeof out, &got, nullptr));
    CloseHandle(h);
    EXPECT_EQ(CreateFileW(u"\\\\.\\QorTestDev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Served, ALetterBoundToAPublishedNameReadsItsVolumeAndFiles) {
    const std::string volume = pc.root() + "/volume.bin", folder = pc.root() + "/files";
    std::string bytes(8192, '\0');
    // As 7 is odd, each run of 256 bytes holds every value once, so data read from a shifted
    // offset would differ.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 7);
    testkit::write_file(volume, bytes);
    fs::create_directories(folder);
    testkit::write_file(folder + "/Hello.txt", "hello");
    const std::u16string name = u"\\Device\\QorTest\\Vol1";

    EXPECT_FALSE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"M:", name.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND); // not published yet
    ASSERT_TRUE(qor::served::publish(name, volume, folder, true, nullptr));
    // C: is a drive of the machine description, and a binding may not replace it.
    EXPECT_FALSE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"C:", name.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"M:", name.c_str())) << GetLastError();
    EXPECT_EQ(GetDriveTypeW(u"M:\\"), (UINT)DRIVE_FIXED);
    // Bit 12 stands for M, as A is bit 0.
    EXPECT_TRUE(GetLogicalDrives() & (1u << ('M' - 'A')));

    HANDLE f = CreateFileW(u"M:\\HELLO.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(f, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "hello");
    CloseHandle(f);

    // Opening for writing succeeds; the protection shows only when a write is tried.
    HANDLE v = CreateFileW(u"\\\\.\\M:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
    std::string back(8192, '\0');
    EXPECT_TRUE(ReadFile(v, back.data(), 8192, &got, nullptr));
    EXPECT_EQ(got, 8192u);
    EXPECT_EQ(back, bytes);
    // The read left the position at the end, 8192; rewinding aims the refused write at bytes that
    // exist.
    SetFilePointer(v, 0, nullptr, FILE_BEGIN);
    EXPECT_FALSE(WriteFile(v, back.data(), 512, &got, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
    CloseHandle(v);
    EXPECT_EQ(testkit::read_file(volume), bytes);

    // Removes the letter only. The published name stays until unpublish() at the end.
    ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"M:", nullptr));
    EXPECT_EQ(GetDriveTypeW(u"M:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(CreateFileW(u"\\\\.\\M:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"M:", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // A described letter is no definition of ours: it stays.
    EXPECT_FALSE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"C:", nullptr));
    EXPECT_EQ(GetDriveTypeW(u"C:\\"), (UINT)DRIVE_FIXED);
    qor::served::unpublish(name);
}

} // namespace
