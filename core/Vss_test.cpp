// Shadow-copy client with the qorvss program on a virtual PC: a disk image with an MBR partition behind
// C:. The copy shows the volume as it was when it was taken, is read-only, and goes when it is released
// or when its client dies. An NTFS copy also shows its files below the device path (an ntfs-3g mount
// made by qorvss; skipped where FUSE is missing); a FAT copy shows none. Error paths run against a
// stand-in qorvss (this test program under that name, its behaviour chosen by QOR_FAKE_VSS).
#include "QorLang.h"
#include "QorVss.h"
#include "fixtures/fixtures.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const WCHAR* kKey = u"SOFTWARE\\Dovrane\\qorvss";
constexpr const WCHAR* kAnswerMutex = u"Global\\Qor_Vss_Answer_Mutex";
constexpr uint64_t kPartStart = 2048, kPartSectors = 16384; // 8 MiB at 1 MiB
constexpr uint64_t kFarSector = 10000;                      // within the partition

void put(const std::string& s) {
    if (write(1, s.data(), s.size()) < 0) _exit(98);
}

// ---- the child sides ----

void answer(const std::u16string& text) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    RegSetValueExW(key, u"Result", 0, REG_SZ, (const BYTE*)text.c_str(), (DWORD)((text.size() + 1) * 2));
    RegCloseKey(key);
}

// A stand-in qorvss: "qorvss.exe X: ready release pid".
int fake_qorvss(const std::vector<std::string>& a) {
    const char* mode = getenv("QOR_FAKE_VSS");
    if (!mode || a.size() != 5) return 97;
    HANDLE ready = (HANDLE)(intptr_t)atoi(a[2].c_str());
    HANDLE release = (HANDLE)(intptr_t)atoi(a[3].c_str());
    std::string m = mode;
    if (m == "error") {
        answer(u"The fake cannot make a shadow copy");
        return 1;
    }
    if (m == "mutex") { // is the answer's mutex held by the client while we run?
        HANDLE mx = CreateMutexW(nullptr, FALSE, kAnswerMutex);
        DWORD w = WaitForSingleObject(mx, 0);
        answer(w == WAIT_TIMEOUT ? u"held" : u"free");
        return 1;
    }
    answer(m == "empty" ? u"" : u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy999999");
    SetEvent(ready);
    if (WaitForSingleObject(release, 60000) == WAIT_OBJECT_0)
        testkit::write_file(std::string(getenv("QOR_FAKE_DIR")) + "/released", "1");
    return 0;
}

struct ChildDispatch {
    ChildDispatch() {
        auto a = testkit::own_args();
        if (!a.empty() && a[0].size() >= 10 && a[0].compare(a[0].size() - 10, 10, "qorvss.exe") == 0)
            _exit(fake_qorvss(a));
        if (a.size() >= 4 && a[1] == "--qor-child" && a[2] == "vss-client") {
            // Takes a shadow copy, tells its device path and waits to be killed.
            CString r;
            BOOL ok = QorStartVss((WCHAR)a[3][0], r);
            put((ok ? "" : "FAIL:") + qor_to_utf8(r.str()) + "\n");
            for (;;) pause();
        }
    }
} g_child_dispatch;

// ---- the virtual PC ----

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

struct Entry {
    unsigned char type;
    uint32_t start, sectors;
};

// A master (or extended) boot record with the given partition entries.
std::string boot_record(const std::vector<Entry>& entries) {
    unsigned char mbr[512] = {};
    for (size_t i = 0; i < entries.size(); ++i) {
        unsigned char* e = mbr + 446 + 16 * i;
        e[4] = entries[i].type;
        put_le32(e + 8, entries[i].start);
        put_le32(e + 12, entries[i].sectors);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return std::string((const char*)mbr, 512);
}

std::string sector_text(const std::string& text) {
    std::string s(512, '\0');
    memcpy(s.data(), text.data(), text.size());
    return s;
}

void write_at(const std::string& file, uint64_t sector, const std::string& bytes) {
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)(sector * 512)), (ssize_t)bytes.size());
    close(fd);
}

// The shadow copies' files (and their mount folders) in a state folder, sorted.
std::vector<std::string> copies_in(const std::string& root) {
    std::vector<std::string> v;
    for (auto& e : std::filesystem::directory_iterator(root))
        if (e.path().filename().string().rfind("shadowcopy-", 0) == 0) v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
}
void wait_no_copies_in(const std::string& root) {
    for (int i = 0; i < 60000 && !copies_in(root).empty(); ++i) usleep(1000);
    EXPECT_TRUE(copies_in(root).empty());
}

// Starts this program as a client that takes a shadow copy of the letter and waits to be killed; its
// process and the device path it got.
void start_client(char letter, PROCESS_INFORMATION& pi, std::string& got) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::u16string line = u"\"Z:";
    for (char c : self) line += c == '/' ? u'\\' : (WCHAR)(unsigned char)c;
    line += u"\" --qor-child vss-client ";
    line += (WCHAR)letter;

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outR, outW;
    ASSERT_TRUE(CreatePipe(&outR, &outW, &sa, 0));
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outW;
    pi = PROCESS_INFORMATION{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    CloseHandle(outW);
    got.clear();
    char c;
    DWORD done = 0;
    while (ReadFile(outR, &c, 1, &done, nullptr) && done == 1 && c != '\n') got += c;
    CloseHandle(outR);
}

class Vss : public ::testing::Test {
protected:
    void SetUp() override {
        m_image = m_pc.add_disk(0, 16 << 20);
        write_at(m_image, 0, boot_record({{0x07, (uint32_t)kPartStart, (uint32_t)kPartSectors}}));
        write_at(m_image, kPartStart, sector_text("VOLUME-BOOT original"));
        write_at(m_image, kPartStart + kFarSector, sector_text("FAR-DATA original"));
        m_pc.add_drive('C', "fixed", true, 0, 1);
        m_pc.add_drive('D', "fixed"); // a letter without a volume

        // Disk 1: an extended partition with two logical ones, partitions 5 and 6.
        std::string second = m_pc.add_disk(1, 16 << 20);
        write_at(second, 0, boot_record({{0x05, 2048, 30000}}));
        write_at(second, 2048, boot_record({{0x07, 63, 4000}, {0x05, 8192, 8000}}));
        write_at(second, 2048 + 8192, boot_record({{0x07, 63, 2000}}));
        write_at(second, 2048 + 63, sector_text("FIFTH"));
        write_at(second, 2048 + 8192 + 63, sector_text("SIXTH"));
        m_pc.add_drive('E', "fixed", false, 1, 6);
        m_pc.add_drive('F', "fixed", false, 1, 7); // no such partition
        m_pc.install();
    }
    void TearDown() override { QorStopVss(); }

    std::vector<std::string> copies() const { return copies_in(m_pc.root()); }
    void wait_no_copies() const { wait_no_copies_in(m_pc.root()); }

    testkit::VirtualPC m_pc;
    std::string m_image;
};

std::string read_sector(HANDLE h, uint64_t sector) {
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)(sector * 512);
    EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    char buf[512] = {};
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(done, 512u);
    return std::string(buf, strnlen(buf, sizeof buf));
}

HANDLE open_device(const CString& path, DWORD access = GENERIC_READ) {
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(Vss, CopyShowsTheVolumeAsItWasAndGoesOnRelease) {
    CString path;
    ASSERT_TRUE(QorStartVss(u'C', path)) << qor_to_utf8(path.str());
    EXPECT_EQ(path.str().rfind(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);

    // The live volume changes after the copy was taken.
    write_at(m_image, kPartStart, sector_text("VOLUME-BOOT changed"));
    write_at(m_image, kPartStart + kFarSector, sector_text("FAR-DATA changed"));
    write_at(m_image, kPartStart + 5000, sector_text("NEW-DATA"));

    HANDLE h = open_device(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(read_sector(h, 0), "VOLUME-BOOT original");
    EXPECT_EQ(read_sector(h, kFarSector), "FAR-DATA original");
    EXPECT_EQ(read_sector(h, 5000), "");
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ((uint64_t)size.QuadPart, kPartSectors * 512);
    CloseHandle(h);

    // Read-only, and sparse where the volume is.
    EXPECT_EQ(open_device(path, GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    auto files = copies();
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    EXPECT_LT((uint64_t)st.st_blocks * 512, kPartSectors * 512 / 4);

    EXPECT_TRUE(QorStopVss());
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(open_device(path), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(QorStopVss()); // nothing held: nothing to do
}

TEST_F(Vss, StartingAgainReleasesTheHeldCopy) {
    CString first, second;
    ASSERT_TRUE(QorStartVss(u'C', first));
    ASSERT_TRUE(QorStartVss(u'C', second));
    EXPECT_NE(first.str(), second.str());
    EXPECT_EQ(open_device(first), INVALID_HANDLE_VALUE);
    HANDLE h = open_device(second);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(copies().size(), 1u);
    QorStopVss();
    EXPECT_TRUE(copies().empty());
}

TEST_F(Vss, CopyOfAKilledClientIsDeleted) {
    PROCESS_INFORMATION pi{};
    std::string got;
    ASSERT_NO_FATAL_FAILURE(start_client('C', pi, got));
    ASSERT_EQ(got.rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u) << got;
    EXPECT_EQ(copies().size(), 1u);

    EXPECT_TRUE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    wait_no_copies();
    EXPECT_EQ(open_device(CString(qor_from_utf8(got))), INVALID_HANDLE_VALUE);
}

TEST_F(Vss, LogicalPartitionIsFoundThroughTheExtendedChain) {
    CString path;
    ASSERT_TRUE(QorStartVss(u'E', path)) << qor_to_utf8(path.str());
    HANDLE h = open_device(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_sector(h, 0), "SIXTH");
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 2000 * 512);
    CloseHandle(h);
    QorStopVss();

    EXPECT_FALSE(QorStartVss(u'F', path));
    EXPECT_EQ(path.str(), u"The partition is not on the disk (drive F:)");
}

TEST_F(Vss, DriveWithoutAVolumeGivesTheProgramsText) {
    CString r;
    EXPECT_FALSE(QorStartVss(u'D', r));
    EXPECT_EQ(r.str(), u"No volume is behind drive D:");
    EXPECT_FALSE(QorStartVss(u'Q', r));
    EXPECT_EQ(r.str(), u"No volume is behind drive Q:");
    EXPECT_TRUE(copies().empty());
}

// The error paths against a stand-in program in a folder of its own.
class FakeVss : public Vss {
protected:
    void SetUp() override {
        Vss::SetUp();
        m_saved = g_strAppPath;
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::filesystem::create_symlink(self, m_dir.file("qorvss.exe"));
        std::u16string folder = u"Z:";
        for (char c : m_dir.path()) folder += c == '/' ? u'\\' : (WCHAR)(unsigned char)c;
        QorLangReset((folder + u"\\").c_str());
        setenv("QOR_FAKE_DIR", m_dir.path().c_str(), 1);
    }
    void TearDown() override {
        Vss::TearDown();
        QorLangReset(m_saved.c_str());
        unsetenv("QOR_FAKE_VSS");
        unsetenv("QOR_FAKE_DIR");
    }
    CString start(const char* mode, BOOL* ok) {
        setenv("QOR_FAKE_VSS", mode, 1);
        CString r;
        *ok = QorStartVss(u'C', r);
        return r;
    }

    testkit::TempDir m_dir;
    std::u16string m_saved;
};

TEST_F(FakeVss, ErrorTextOfAProgramThatEndsPassesThrough) {
    BOOL ok = TRUE;
    EXPECT_EQ(start("error", &ok).str(), u"The fake cannot make a shadow copy");
    EXPECT_FALSE(ok);
}

TEST_F(FakeVss, EmptyAnswer) {
    BOOL ok = TRUE;
    EXPECT_EQ(start("empty", &ok).str(), u"VSS_RESULT_ZERO_LEN");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(std::filesystem::exists(m_dir.file("released"))); // the program was released
}

TEST_F(FakeVss, DevicePathThatCannotBeOpened) {
    BOOL ok = TRUE;
    EXPECT_EQ(start("badpath", &ok).str(), u"VSS_OPEN_SNAP_ERROR");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(std::filesystem::exists(m_dir.file("released")));
}

TEST_F(FakeVss, AnswerIsReadUnderTheMachineWideMutex) {
    BOOL ok = TRUE;
    EXPECT_EQ(start("mutex", &ok).str(), u"held");
    EXPECT_FALSE(ok);
    // And it is free again afterwards.
    HANDLE mx = CreateMutexW(nullptr, FALSE, kAnswerMutex);
    ASSERT_NE(mx, nullptr);
    EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_OBJECT_0);
    ReleaseMutex(mx);
    CloseHandle(mx);
}

TEST_F(FakeVss, ProgramThatCannotBeStarted) {
    std::filesystem::remove(m_dir.file("qorvss.exe"));
    BOOL ok = TRUE;
    EXPECT_EQ(start("error", &ok).str(), u"VSS_CREATE_QORVSS_ERROR");
    EXPECT_FALSE(ok);
}

// ---- the files of a copy ----

// Why the copy's NTFS cannot be mounted here ("" when it can).
std::string no_fuse() {
    if (!std::filesystem::exists("/dev/fuse")) return "no /dev/fuse here";
    if (!std::filesystem::exists("/usr/bin/ntfs-3g") && !std::filesystem::exists("/bin/ntfs-3g"))
        return "ntfs-3g is not installed";
    return "";
}

// A change of the live volume: a file written into the NTFS partition of a disk image (taken out, changed
// with ntfscp, put back).
void ntfs_put(const std::string& image, const fixtures::Part& p, const std::string& work,
              const std::string& dest, const std::string& bytes) {
    const std::string part = work + "/part.img", src = work + "/put.bin";
    const std::string at = std::to_string(p.start * 512), size = std::to_string(p.sectors * 512);
    testkit::write_file(src, bytes);
    ASSERT_EQ(fixtures::run({"dd", "if=" + image, "of=" + part, "bs=64K", "iflag=skip_bytes,count_bytes",
                             "skip=" + at, "count=" + size, "conv=sparse", "status=none"}),
              0);
    std::string out;
    ASSERT_EQ(fixtures::run({"ntfscp", "-q", "-f", part, src, dest}, &out), 0) << out;
    ASSERT_EQ(fixtures::run({"dd", "if=" + part, "of=" + image, "bs=64K", "oflag=seek_bytes", "seek=" + at,
                             "conv=notrunc", "status=none"}),
              0);
    std::filesystem::remove(part);
}

// Whether a host folder is a mount point of this machine.
bool mounted(const std::string& folder) {
    std::string info = testkit::read_file("/proc/self/mountinfo");
    return info.find(" " + folder + " ") != std::string::npos;
}

// The whole file at a Windows path, or "<error N>".
std::string read_all(const CString& path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    std::string all;
    char buf[65536];
    DWORD done = 0;
    while (ReadFile(h, buf, sizeof buf, &done, nullptr) && done) all.append(buf, done);
    CloseHandle(h);
    return all;
}

// The error of an open that must fail (0 when it opened).
DWORD open_error(const CString& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

// C: is the system disk's NTFS partition, D: the first (FAT32) partition of the data disk.
class CopyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_system = fixtures::add_disk(m_pc, 0, fixtures::Image::System);
        fixtures::add_volume(m_pc, 'C', 0, 1, true);
        fixtures::add_disk(m_pc, 1, fixtures::Image::Mbr);
        fixtures::add_volume(m_pc, 'D', 1, 1);
        m_pc.install();
    }
    void TearDown() override { QorStopVss(); }

    std::vector<std::string> copies() const { return copies_in(m_pc.root()); }
    // The mount folder of the one copy there is ("" when it has none).
    std::string mount_folder() const {
        for (const auto& c : copies())
            if (c.size() > 4 && c.compare(c.size() - 4, 4, ".mnt") == 0) return c;
        return "";
    }
    const fixtures::Part& system_part() const { return fixtures::facts(fixtures::Image::System).parts[0]; }

    testkit::VirtualPC m_pc;
    testkit::TempDir m_work;
    std::string m_system;
};

TEST_F(CopyFiles, NtfsFilesAreSeenAsTheyWereAndReadOnly) {
    if (!no_fuse().empty()) GTEST_SKIP() << no_fuse();
    CString dev;
    ASSERT_TRUE(QorStartVss(u'C', dev)) << qor_to_utf8(dev.str());
    const std::string mount = mount_folder();
    ASSERT_FALSE(mount.empty()) << "the NTFS copy was not mounted";
    EXPECT_TRUE(mounted(mount));
    EXPECT_EQ(copies().size(), 2u); // the copy and its mount folder

    // The live volume changes after the copy was taken.
    const std::string old_text = "Public files.\r\n", new_text = std::string(20000, 'n');
    ASSERT_NO_FATAL_FAILURE(
        ntfs_put(m_system, system_part(), m_work.path(), "Users/Public/readme.txt", new_text));
    ASSERT_NO_FATAL_FAILURE(ntfs_put(m_system, system_part(), m_work.path(), "added.txt", "new"));
    {
        std::string live;
        const std::string part = m_work.file("check.img");
        ASSERT_EQ(
            fixtures::run({"dd", "if=" + m_system, "of=" + part, "bs=512",
                           "skip=" + std::to_string(system_part().start),
                           "count=" + std::to_string(system_part().sectors), "conv=sparse", "status=none"}),
            0);
        ASSERT_EQ(fixtures::run({"ntfscat", "-f", part, "Users/Public/readme.txt"}, &live), 0);
        EXPECT_EQ(live, new_text); // the change is on the live volume
    }

    // The copy's files, matched without regard to case, hold what they held when it was taken.
    EXPECT_EQ(read_all(dev + u"\\Users\\Public\\readme.txt"), old_text);
    EXPECT_EQ(read_all(dev + u"\\users\\PUBLIC\\README.TXT"), old_text);
    std::string hal = read_all(dev + u"\\Windows\\System32\\hal.dll");
    EXPECT_EQ(hal.size(), 65536u);
    EXPECT_EQ(hal.rfind("hal\n", 0), 0u);
    EXPECT_EQ(read_all(dev + u"\\added.txt"), "<error 2>"); // ERROR_FILE_NOT_FOUND: made after the copy
    WIN32_FILE_ATTRIBUTE_DATA a{};
    ASSERT_TRUE(GetFileAttributesExW(dev + u"\\Windows\\System32", GetFileExInfoStandard, &a));
    EXPECT_TRUE(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW(dev + u"\\Users\\Public\\*.txt", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(fd.cFileName), u"readme.txt");
    FindClose(find);

    // Read-only: no write, delete or create access.
    const CString readme = dev + u"\\Users\\Public\\readme.txt";
    EXPECT_EQ(open_error(readme, GENERIC_WRITE, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_error(readme, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_error(readme, DELETE, OPEN_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_error(readme, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE),
              (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_error(readme, GENERIC_READ, TRUNCATE_EXISTING), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_error(dev + u"\\new.txt", GENERIC_READ, CREATE_ALWAYS), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_error(dev + u"\\new.txt", GENERIC_READ, OPEN_ALWAYS), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(readme));
    EXPECT_EQ(read_all(readme), old_text);
    EXPECT_EQ(open_error(readme, GENERIC_READ, OPEN_ALWAYS), 0u);

    // Released: unmounted, and the copy with its folder deleted. A file still open keeps its bytes (the
    // busy mount is detached and goes when it is closed).
    HANDLE open = CreateFileW(readme, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(QorStopVss());
    EXPECT_TRUE(copies().empty());
    EXPECT_FALSE(mounted(mount));
    EXPECT_EQ(read_all(readme), "<error 2>");
    char buf[64] = {};
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(open, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), old_text);
    CloseHandle(open);
}

TEST_F(CopyFiles, FatCopyHasNoFilesToShow) {
    CString dev;
    ASSERT_TRUE(QorStartVss(u'D', dev)) << qor_to_utf8(dev.str());
    EXPECT_EQ(copies().size(), 1u); // no mount folder
    EXPECT_EQ(mount_folder(), "");
    HANDLE h = open_device(dev);
    ASSERT_NE(h, INVALID_HANDLE_VALUE); // the copy itself is there
    CloseHandle(h);
    for (const WCHAR* name : {u"\\README.TXT", u"\\DATA\\ONE.BIN", u"\\"}) {
        SCOPED_TRACE(qor_to_utf8(name));
        EXPECT_EQ(open_error(dev + name, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS),
                  (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(open_error(dev + name, GENERIC_WRITE, OPEN_EXISTING), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(GetFileAttributesW(dev + name), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    }
    // Not a copy's path at all: a number that was never given.
    EXPECT_EQ(open_error(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy999999\\README.TXT",
                         GENERIC_READ, OPEN_EXISTING),
              (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(QorStopVss());
    EXPECT_TRUE(copies().empty());
}

TEST_F(CopyFiles, MountGoesWhenTheClientDies) {
    if (!no_fuse().empty()) GTEST_SKIP() << no_fuse();
    PROCESS_INFORMATION pi{};
    std::string got;
    ASSERT_NO_FATAL_FAILURE(start_client('C', pi, got));
    ASSERT_EQ(got.rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u) << got;
    const std::string mount = mount_folder();
    ASSERT_TRUE(mounted(mount)) << mount;
    const CString readme = CString(qor_from_utf8(got)) + u"\\Users\\Public\\readme.txt";
    EXPECT_EQ(read_all(readme), "Public files.\r\n"); // seen from any process

    EXPECT_TRUE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    wait_no_copies_in(m_pc.root());
    EXPECT_FALSE(mounted(mount));
    EXPECT_EQ(read_all(readme), "<error 2>");
}

TEST_F(CopyFiles, SweepUnmountsTheCopyOfAKilledProgram) {
    if (!no_fuse().empty()) GTEST_SKIP() << no_fuse();
    CString first;
    ASSERT_TRUE(QorStartVss(u'C', first));
    const std::string old_mount = mount_folder();
    ASSERT_TRUE(mounted(old_mount)) << old_mount;
    // qorvss dies without cleaning up: its copy and mount stay behind.
    std::string state = testkit::read_file(m_pc.root() + "/shadowcopies.ini");
    size_t at = state.find("Owner=");
    ASSERT_NE(at, std::string::npos) << state;
    pid_t owner = (pid_t)atoi(state.c_str() + at + 6);
    ASSERT_GT(owner, 0);
    ASSERT_EQ(kill(owner, SIGKILL), 0);
    QorStopVss(); // waits for the program, which has ended
    EXPECT_TRUE(mounted(old_mount));
    EXPECT_EQ(copies().size(), 2u);

    // The next program sweeps them away before making its own copy.
    CString second;
    ASSERT_TRUE(QorStartVss(u'C', second));
    EXPECT_NE(first.str(), second.str());
    EXPECT_FALSE(mounted(old_mount));
    EXPECT_FALSE(std::filesystem::exists(old_mount));
    EXPECT_EQ(copies().size(), 2u); // only the new copy and its folder
    EXPECT_NE(mount_folder(), old_mount);
    EXPECT_EQ(read_all(first + u"\\bootmgr"), "<error 2>");
    EXPECT_EQ(read_all(second + u"\\bootmgr").size(), 40960u);
    QorStopVss();
    EXPECT_TRUE(copies().empty());
}

} // namespace
