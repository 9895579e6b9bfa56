// Shadow-copy client with the qorvss program on a virtual PC: a disk image with an MBR partition behind
// C:. The copy shows the volume as it was when it was taken, is read-only, and goes when it is released
// or when its client dies. Error paths run against a stand-in qorvss (this test program under that
// name, its behaviour chosen by QOR_FAKE_VSS).
#include "QorLang.h"
#include "QorVss.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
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

    // The shadow copies' files in the state folder.
    std::vector<std::string> copies() const {
        std::vector<std::string> v;
        for (auto& e : std::filesystem::directory_iterator(m_pc.root()))
            if (e.path().filename().string().rfind("shadowcopy-", 0) == 0) v.push_back(e.path().string());
        return v;
    }
    void wait_no_copies() const {
        for (int i = 0; i < 60000 && !copies().empty(); ++i) usleep(1000);
        EXPECT_TRUE(copies().empty());
    }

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
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::u16string line = u"\"Z:";
    for (char c : self) line += c == '/' ? u'\\' : (WCHAR)(unsigned char)c;
    line += u"\" --qor-child vss-client C";

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outR, outW;
    ASSERT_TRUE(CreatePipe(&outR, &outW, &sa, 0));
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outW;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    CloseHandle(outW);
    std::string got;
    char c;
    DWORD done = 0;
    while (ReadFile(outR, &c, 1, &done, nullptr) && done == 1 && c != '\n') got += c;
    CloseHandle(outR);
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

} // namespace
