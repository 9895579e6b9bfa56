// Snapshot mounts end to end: QorStartDriver installs and starts the Qormount stand-in through the
// service manager; snapshots taken by bak_driver.exe mount on free letters that the host's tools read.
// Each case runs in a child process of its own (the console flag is fixed when the library loads) on a
// virtual PC of the standard layout; the parent stops the driver afterwards, whatever happened.
#include "QorMount.h"
#include "QorServ.h"
#include <qorwin/served.h>
#include "fixtures/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kBakDriver = std::string(QOR_BIN_DIR) + "/bak_driver.exe";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::u16string win_path(const std::string& host) {
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (WCHAR)(unsigned char)c;
    return w;
}

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

int trace_count(const std::string& text);

// Mount points of this PC's driver (its folder in the PC's state folder) that the host shows.
std::string driver_mounts() {
    const std::string desc = env("TOLVAN_MACHINE");
    const std::string mine = desc.substr(0, desc.rfind('/')) + "/qormount/";
    std::string out, found;
    testkit::run({"findmnt", "-rn", "-o", "TARGET,SOURCE,FSTYPE,PROPAGATION"}, &out, false);
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (has(line, mine)) found += line + "\n";
        at = end + 1;
    }
    return found;
}

// Stops the driver's service (which unmounts all it mounted) and deletes it.
void stop_driver() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return;
    if (SC_HANDLE svc = OpenServiceW(scm, QOR_MOUNT_SERVICE, SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS st{};
        ControlService(svc, SERVICE_CONTROL_STOP, &st);
        DeleteService(svc);
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
}

DWORD service_state() {
    DWORD state = 0;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return 0;
    if (SC_HANDLE svc = OpenServiceW(scm, QOR_MOUNT_SERVICE, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS st{};
        if (QueryServiceStatus(svc, &st)) state = st.dwCurrentState;
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
    return state;
}

// ---- the child's side ----

struct Snapshot {
    std::string volume; // host path of its first volume
    DWORD first = 0, total = 0, signature = 0;
};

// A baseline of one letter into a folder of its own, as bak_driver lists it.
Snapshot take_snapshot(const std::string& work, char letter) {
    Snapshot s;
    const std::string folder = work + "/backup-" + letter, app = work + "/app";
    fs::create_directories(folder);
    fs::create_directories(app);
    std::string out;
    EXPECT_EQ(fixtures::run({kBakDriver, "backup", "--folder", folder, "--select",
                             std::string(1, letter) + ":", "--app", app},
                            &out),
              0)
        << out;
    EXPECT_EQ(fixtures::run({kBakDriver, "list", "--folder", folder, "--app", app}, &out), 0) << out;
    size_t at = out.find("SNAPSHOT first=");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return s;
    unsigned first = 0, total = 0, sig = 0;
    const char* line = out.c_str() + at;
    EXPECT_EQ(sscanf(line, "SNAPSHOT first=%u total=%u", &first, &total), 2) << line;
    const char* sigAt = strstr(line, "signature=");
    EXPECT_TRUE(sigAt && sscanf(sigAt, "signature=%x", &sig) == 1) << line;
    s.first = first;
    s.total = total;
    s.signature = sig;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".vyx" && (s.volume.empty() || e.path().string() < s.volume))
            s.volume = e.path().string();
    EXPECT_FALSE(s.volume.empty());
    return s;
}

_MOUNT_INFORMATION record_of(const Snapshot& s, WCHAR letter, UINT64 start) {
    _MOUNT_INFORMATION m;
    memset(&m, 0, sizeof m);
    m.drive_letter = letter;
    m.snap_seq = s.first;
    m.signature = s.signature;
    m.min_seq = s.first;
    m.max_seq = s.first + s.total - 1;
    memcpy(m.reserved1, &start, sizeof start);
    const std::u16string p = win_path(s.volume);
    memcpy(m.path, p.c_str(), (p.size() + 1) * sizeof(WCHAR));
    return m;
}

// The whole volume of a letter, read through \\.\X: into a host file.
bool read_volume(WCHAR letter, const std::string& to) {
    const std::u16string name = std::u16string(u"\\\\.\\") + letter + u":";
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::string all;
    std::vector<char> buf(1 << 20);
    DWORD got = 0;
    while (ReadFile(h, buf.data(), (DWORD)buf.size(), &got, nullptr) && got) all.append(buf.data(), got);
    CloseHandle(h);
    testkit::write_file(to, all);
    return !all.empty();
}

// A file through its Windows path.
std::string read_win(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << qor_to_utf8(path) << " " << GetLastError();
    if (h == INVALID_HANDLE_VALUE) return "(cannot open)";
    std::string all;
    std::vector<char> buf(1 << 16);
    DWORD got = 0;
    while (ReadFile(h, buf.data(), (DWORD)buf.size(), &got, nullptr) && got) all.append(buf.data(), got);
    CloseHandle(h);
    return all;
}

std::string tool(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(testkit::run(argv, &out, false), 0) << argv[0] << ": " << out;
    return out;
}

void direct_mounts(const std::string& work, const std::string& disk1) {
    ASSERT_TRUE(QorStartDriver()) << GetLastError();
    EXPECT_EQ(service_state(), (DWORD)SERVICE_RUNNING);
    // Started again: the running driver answers, nothing is installed.
    EXPECT_TRUE(QorStartDriver());
    EXPECT_EQ(QorGetMountedDrive(), 0);

    // F: (NTFS, disk 1 at 102,400) as it is at snapshot time.
    const Snapshot f = take_snapshot(work, 'F');
    const std::string live = work + "/f.live";
    testkit::write_file(live, fixtures::read_bytes(disk1, 102400ull * 512, 16384ull * 512));
    _MOUNT_INFORMATION m = record_of(f, u'M', 102400);
    ASSERT_TRUE(QorMountDrive(&m, sizeof m)) << GetLastError() << " error=" << m.error;
    EXPECT_EQ(m.error, 0u);
    EXPECT_EQ(GetDriveTypeW(u"M:\\"), (UINT)DRIVE_FIXED);
    EXPECT_EQ(QorGetMountedDrive(), u'M');

    const std::string vol = work + "/m.volume";
    ASSERT_TRUE(read_volume(u'M', vol));
    EXPECT_EQ(tool({"ntfsls", "-f", vol}), tool({"ntfsls", "-f", live}));
    EXPECT_EQ(tool({"ntfscat", "-f", vol, "/big.bin"}), tool({"ntfscat", "-f", live, "/big.bin"}));
    EXPECT_EQ(read_win(u"M:\\big.bin"), tool({"ntfscat", "-f", live, "/big.bin"}));
    EXPECT_EQ(read_win(u"M:\\readme.txt"), tool({"ntfscat", "-f", live, "/readme.txt"}));

    // Writes fail: files and sectors.
    HANDLE nf = CreateFileW(u"M:\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(nf, INVALID_HANDLE_VALUE);
    if (nf != INVALID_HANDLE_VALUE) CloseHandle(nf);
    HANDLE v = CreateFileW(u"\\\\.\\M:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(v, INVALID_HANDLE_VALUE);
    std::vector<char> sector(512, 'x');
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(v, sector.data(), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
    CloseHandle(v);

    // A letter in use fails before any request: the driver, busy with M:, would have set error.
    _MOUNT_INFORMATION inUse = record_of(f, u'D', 102400);
    EXPECT_FALSE(QorMountDrive(&inUse, sizeof inUse));
    EXPECT_EQ(inUse.error, 0u);
    EXPECT_EQ(QorGetMountedDrive(), u'M');

    ASSERT_TRUE(QorUnmountDrive(u'M')) << GetLastError();
    EXPECT_EQ(driver_mounts(), "");
    EXPECT_EQ(GetDriveTypeW(u"M:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(QorGetMountedDrive(), 0);
    EXPECT_FALSE(QorUnmountDrive(u'M'));

    // D: (FAT32, disk 1 at 2048): its volume is a sound FAT, its files the source's.
    const Snapshot d = take_snapshot(work, 'D');
    _MOUNT_INFORMATION md = record_of(d, u'N', 2048);
    ASSERT_TRUE(QorMountDrive(&md, sizeof md)) << GetLastError() << " error=" << md.error;
    const std::string dvol = work + "/n.volume";
    ASSERT_TRUE(read_volume(u'N', dvol));
    tool({"fsck.fat", "-n", dvol});
    const std::string src = disk1 + "@@" + std::to_string(2048 * 512);
    EXPECT_EQ(read_win(u"N:\\README.TXT"), tool({"mtype", "-i", src, "::README.TXT"}));
    EXPECT_EQ(read_win(u"N:\\DATA\\TWO.BIN"), tool({"mtype", "-i", src, "::DATA/TWO.BIN"}));
    EXPECT_EQ(read_win(u"N:\\Long File Name.txt"), tool({"mtype", "-i", src, "::Long File Name.txt"}));
    EXPECT_EQ(QorGetMountedDrive(), u'N');
    ASSERT_TRUE(QorUnmountDrive(u'N'));
    EXPECT_EQ(driver_mounts(), "");

    // Bad records are refused before anything happens.
    _MOUNT_INFORMATION bad = record_of(f, u'1', 102400);
    EXPECT_FALSE(InternalMount(&bad, sizeof bad, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    bad = record_of(f, u'M', 102400);
    for (WCHAR& c : bad.path) c = c ? c : u'a'; // no terminator inside the record
    EXPECT_FALSE(InternalMount(&bad, sizeof bad, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bad.error, 0u);
    EXPECT_FALSE(InternalMount(&m, 2047, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(QorUnmountDrive(u'1'));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    DWORD state = 0;
    InternalMountStatus(nullptr, 2048, &state);
    EXPECT_EQ(state, (DWORD)QOR_MOUNT_STATE_BAD_PARAMS);

    // J: is a folder without a volume: it looks free, the driver opens the snapshot, the letter cannot be
    // bound, and the snapshot is closed again.
    _MOUNT_INFORMATION mj = record_of(f, u'J', 102400);
    EXPECT_FALSE(QorMountDrive(&mj, sizeof mj));
    EXPECT_EQ(QorGetMountedDrive(), 0);
    EXPECT_EQ(driver_mounts(), "");
    state = 0;
    _MOUNT_INFORMATION q;
    InternalMountStatus(&q, sizeof q, &state);
    EXPECT_EQ(state, (DWORD)QOR_MOUNT_STATE_NONE);

    // Left mounted: stopping the driver (the parent does) unmounts it.
    ASSERT_TRUE(QorMountDrive(&m, sizeof m));
}

// Windows 7: the exports go through the service, which runs the direct calls on its side.
void through_service(const std::string& work) {
    ASSERT_TRUE(QorServInitialize()) << GetLastError();
    const Snapshot f = take_snapshot(work, 'F');
    const std::string live = work + "/f.live";
    testkit::write_file(live, fixtures::read_bytes(env("QOR_MOUNT_DISK1"), 102400ull * 512, 16384ull * 512));
    _MOUNT_INFORMATION m = record_of(f, u'M', 102400);
    EXPECT_TRUE(QorMountDrive(&m, sizeof m)) << GetLastError() << " error=" << m.error;
    EXPECT_EQ(service_state(), (DWORD)SERVICE_RUNNING);
    EXPECT_EQ(QorGetMountedDrive(), u'M');
    EXPECT_EQ(read_win(u"M:\\readme.txt"), tool({"ntfscat", "-f", live, "/readme.txt"}));
    const std::string vol = work + "/m.volume";
    EXPECT_TRUE(read_volume(u'M', vol));
    EXPECT_EQ(tool({"ntfsls", "-f", vol}), tool({"ntfsls", "-f", live}));
    // A letter in use fails in the service before any request reaches the driver.
    _MOUNT_INFORMATION inUse = record_of(f, u'D', 102400);
    EXPECT_FALSE(QorMountDrive(&inUse, sizeof inUse));
    EXPECT_EQ(inUse.error, 0u);
    EXPECT_TRUE(QorUnmountDrive(u'M')) << GetLastError();
    EXPECT_EQ(driver_mounts(), "");
    EXPECT_EQ(GetDriveTypeW(u"M:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(QorGetMountedDrive(), 0);
    if (ICtrl* c = QorServCtrl()) c->EndServer();
    QorServUninitialize();
}

// Windows 7 without the service connection: every export fails.
void no_service() {
    _MOUNT_INFORMATION m;
    memset(&m, 0, sizeof m);
    m.drive_letter = u'M';
    EXPECT_FALSE(QorMountDrive(&m, sizeof m));
    EXPECT_FALSE(QorUnmountDrive(u'M'));
    EXPECT_EQ(QorGetMountedDrive(), 0);
    EXPECT_EQ(trace_count("Com service not init"), 3);
}

// Lines of the child's trace files that hold a text.
int trace_count(const std::string& text) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(env("QOR_TEST_PROGRAM_FOLDER") + "/Trace")) {
        std::string raw = testkit::read_file(e.path().string());
        std::u16string u;
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            u += (char16_t)((unsigned char)raw[i] | (unsigned char)raw[i + 1] << 8);
        std::string s = qor_to_utf8(u);
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    }
    return n;
}

void wrong_version() {
    EXPECT_FALSE(QorStartDriver());
    // The first attempt finds no driver; the next two find the wrong one running and install it again.
    EXPECT_EQ(trace_count("Open device '\\\\.\\Qormount' failed."), 1);
    EXPECT_EQ(trace_count("Driver version incorrect, 4999!=5000"), 2);
    EXPECT_EQ(trace_count("Start service 'Qormount' is: 1"), 3);
    EXPECT_EQ(trace_count("Delete service 'Qormount' is: 1"), 2);
    EXPECT_EQ(trace_count("Start driver failed"), 1);
}

// ---- the parent's side ----

class Mount : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::standard_pc(pc);
        pc.add_drive('J'); // a plain folder: no volume
    }
    void TearDown() override {
        stop_driver();
        EXPECT_EQ(driver_mounts(), "");
    }

    // Runs the case in a child process on the PC (installed now) and gives its output.
    void run_child(const std::string& which, const std::vector<std::string>& extraEnv = {}) {
        pc.install();
        // Traces at every level, into the test's own program folder.
        testkit::write_file(env("QOR_TEST_PROGRAM_FOLDER") + "/Settings.ini", "[Trace]\nMode=1\nLevel=3\n");
        std::vector<std::string> argv = {"env", "QOR_MOUNT_CASE=" + which, "QOR_MOUNT_WORK=" + work.path(),
                                         "QOR_MOUNT_DISK1=" + pc.root() + "/disk1.img"};
        argv.insert(argv.end(), extraEnv.begin(), extraEnv.end());
        argv.insert(argv.end(), {"timeout", "300", testkit::own_args()[0], "--gtest_filter=MountChild.Case"});
        std::string out;
        const int rc = fixtures::run(argv, &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_TRUE(has(out, "[  PASSED  ] 1 test")) << out;
    }

    testkit::VirtualPC pc;
    testkit::TempDir work;
};

TEST_F(Mount, DirectInsideTheConsole) {
    pc.set("Windows", "WinPE", "1");
    run_child("direct");
    EXPECT_NE(driver_mounts(), "");
    stop_driver();
    EXPECT_EQ(driver_mounts(), "");
}

TEST_F(Mount, DirectOnXP) {
    pc.set("Windows", "Version", "5.1.2600");
    pc.set("Windows", "ServicePack", "Service Pack 3");
    run_child("direct");
    EXPECT_NE(driver_mounts(), "");
    stop_driver();
    EXPECT_EQ(driver_mounts(), "");
}

// Two processes start the driver at once: the one that finds the marker waits for the other's install.
TEST_F(Mount, TwoProcessesStartTheDriverAtOnce) {
    pc.set("Windows", "WinPE", "1");
    const std::string first = env("QOR_TEST_PROGRAM_FOLDER"), second = work.path() + "/programs2";
    pc.set("Machine", "ProgramFolder", first);
    pc.set("Machine", "StateFolder", pc.root());
    pc.install();
    // The second process has a program folder of its own (its own trace), on the same machine.
    fs::create_directories(second);
    for (const auto& e : fs::directory_iterator(first))
        if (e.path().filename() != "Settings.ini" && e.path().filename() != "Trace")
            fs::create_symlink(e.path(), second + "/" + e.path().filename().string());
    std::string text = pc.text();
    text.replace(text.find("ProgramFolder=" + first), ("ProgramFolder=" + first).size(),
                 "ProgramFolder=" + second);
    const std::string desc2 = work.path() + "/machine2.ini";
    testkit::write_file(desc2, text);
    for (const std::string& f : {first, second})
        testkit::write_file(f + "/Settings.ini", "[Trace]\nMode=1\nLevel=3\n");

    std::string out[2];
    int rc[2] = {-1, -1};
    auto child = [&](int i) {
        const std::string folder = i ? second : first, d = i ? desc2 : pc.description();
        rc[i] = testkit::run({"env", "QOR_MOUNT_CASE=start", "TOLVAN_MACHINE=" + d,
                              "QOR_TEST_PROGRAM_FOLDER=" + folder, "timeout", "300", testkit::own_args()[0],
                              "--gtest_filter=MountChild.Case"},
                             &out[i]);
    };
    std::thread a(child, 0), b(child, 1);
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rc[i], 0) << out[i];
        EXPECT_TRUE(has(out[i], "[  PASSED  ] 1 test")) << out[i];
    }
    EXPECT_EQ(service_state(), (DWORD)SERVICE_RUNNING);
    // Normally one installs and the other waits for it; both may install only when the second checked
    // just before the first's driver answered and created the marker just after the first let it go.
    const int installs = (has(out[0], "INSTALLS=1") ? 1 : 0) + (has(out[1], "INSTALLS=1") ? 1 : 0);
    EXPECT_GE(installs, 1) << out[0] << out[1];
    printf("installing processes: %d\n", installs);
}

TEST_F(Mount, ThroughTheServiceOnWindows7) {
    run_child("service");
}

TEST_F(Mount, WithoutTheServiceEveryExportFails) {
    run_child("noservice");
    EXPECT_EQ(service_state(), 0u); // nothing was installed
}

TEST_F(Mount, WrongVersionFailsAfterThreeInstalls) {
    pc.set("Windows", "WinPE", "1");
    run_child("version", {"QORMOUNT_VERSION=4999"});
}

// The status query's answer decides the state: 36 bytes or more mean mounted.
TEST(MountStatus, StatesFromTheQuery) {
    testkit::VirtualPC pc;
    pc.install();
    _MOUNT_INFORMATION m;
    DWORD state = 0;
    InternalMountStatus(&m, sizeof m, &state);
    EXPECT_EQ(state, (DWORD)QOR_MOUNT_STATE_NO_DRIVER);

    std::atomic<int> answer{0}; // bytes returned, or -1: the request fails
    auto server = qor::served::serve(
        u"Qormount",
        [&](DWORD code, const std::vector<uint8_t>&, std::vector<uint8_t>& out, DWORD* returned,
            DWORD* error) {
            if (code != IOCTL_QOR_PART_QUERY || answer < 0) {
                *error = ERROR_GEN_FAILURE;
                return FALSE;
            }
            *returned = std::min<DWORD>((DWORD)answer, (DWORD)out.size());
            return TRUE;
        },
        nullptr);
    ASSERT_TRUE(server);
    const struct {
        int answer;
        DWORD state;
    } cases[] = {{0, QOR_MOUNT_STATE_NONE},
                 {35, QOR_MOUNT_STATE_NONE},
                 {36, QOR_MOUNT_STATE_MOUNTED},
                 {2048, QOR_MOUNT_STATE_MOUNTED},
                 {-1, QOR_MOUNT_STATE_QUERY_FAILED}};
    for (const auto& c : cases) {
        answer = c.answer;
        state = 0;
        InternalMountStatus(&m, sizeof m, &state);
        EXPECT_EQ(state, c.state) << c.answer;
    }
    state = 0;
    InternalMountStatus(&m, 2047, &state);
    EXPECT_EQ(state, (DWORD)QOR_MOUNT_STATE_BAD_PARAMS);
    qor::served::stop(server);
}

TEST(MountChild, Case) {
    const std::string which = env("QOR_MOUNT_CASE");
    if (which.empty()) GTEST_SKIP() << "runs as a child of the Mount tests";
    if (which == "direct") direct_mounts(env("QOR_MOUNT_WORK"), env("QOR_MOUNT_DISK1"));
    if (which == "version") wrong_version();
    if (which == "noservice") no_service();
    if (which == "service") through_service(env("QOR_MOUNT_WORK"));
    if (which == "start") {
        EXPECT_TRUE(QorStartDriver());
        printf("INSTALLS=%d\n", trace_count("Start service 'Qormount' is: 1"));
    }
}

} // namespace
