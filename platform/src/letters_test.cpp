// The drive letters changed while the machine runs (letters.ini): every drive query sees them.
#include "fixtures/fixtures.h"
#include "machine.h"
#include <qorwin.h>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace qor::machine;

namespace {

std::string letters() {
    DWORD bits = GetLogicalDrives();
    std::string s;
    for (int i = 0; i < 26; ++i)
        if (bits & (1u << i)) s += char('A' + i);
    return s;
}

std::string behind(char letter) {
    const Drive* d = find_drive((WCHAR)letter);
    return d ? std::to_string(d->disk) + ":" + std::to_string(d->partition) : "-";
}

// Disk 0 blank, disk 1 the mbr fixture (D: 1/1, E: 1/2, F: 1/5), disk 2 a removable blank; C: a plain
// folder without a disk, the system drive.
class Letters : public ::testing::Test {
protected:
    void SetUp() override {
        pc.add_disk(0, 16 << 20);
        fixtures::add_disk(pc, 1, fixtures::Image::Mbr);
        pc.add_disk(2, 16 << 20, "USB", true);
        c = pc.add_drive('C', "fixed", true);
        d = fixtures::add_volume(pc, 'D', 1, 1);
        e = fixtures::add_volume(pc, 'E', 1, 2);
        f = fixtures::add_volume(pc, 'F', 1, 5, false, "removable");
        pc.install();
    }
    void write(const std::string& text) { testkit::write_file(pc.root() + "/letters.ini", text); }

    testkit::VirtualPC pc;
    std::string c, d, e, f;
};

TEST_F(Letters, TheTableAsTheStateFileChangesIt) {
    struct Case {
        const char* text;
        std::string letters;
        std::vector<std::pair<char, std::string>> behind;
    };
    const Case cases[] = {
        {"", "CDEFZ", {{'D', "1:1"}}},
        {"[Letters]\nE=none\n", "CDFZ", {{'E', "-"}}},
        // The partition's letter moves.
        {"[Letters]\nK=1:2\n", "CDFKZ", {{'K', "1:2"}, {'E', "-"}}},
        {"[Letters]\nD=1:2\n", "CDFZ", {{'D', "1:2"}, {'E', "-"}}},
        {"[Letters]\nD=none\nE=none\nD=1:1\n", "CFZ", {}}, // a key counts at its first line
        {"[letters]\ne=NONE\r\nk=1:1\r\n", "CFKZ", {{'K', "1:1"}}},
        // One letter per partition: the lower wins.
        {"[Letters]\nL=1:1\nK=1:1\n", "CEFKZ", {{'K', "1:1"}, {'L', "-"}}},
        // The system drive can go too; the machine then has no C:.
        {"[Letters]\nC=none\nM=0:1\n", "DEFMZ", {{'M', "0:1"}}},
        // Not understood: passed over.
        {"[Letters]\nZ=none\nZ=1:1\nK=9:1\nK=1:0\nL=1:129\nM=x\nN=1:\nOO=1:1\nP=none;x\nQ=1:2:3\nR=-1:1\n["
         "Other]\nR=1:1\n",
         "CDEFZ",
         {}},
    };
    for (const Case& x : cases) {
        SCOPED_TRACE(x.text);
        write(x.text);
        EXPECT_EQ(letters(), x.letters);
        for (const auto& [l, where] : x.behind) EXPECT_EQ(behind(l), where) << l;
    }
}

// An assigned letter sees its partition's drive: type, files, volume device; without one, no files.
TEST_F(Letters, AnAssignedLetterIsADrive) {
    write("[Letters]\nK=1:5\nL=1:3\nM=2:1\nN=0:1\n");
    EXPECT_EQ(letters(), "CDEKLMNZ");
    EXPECT_EQ(GetDriveTypeW(u"K:\\"), (UINT)DRIVE_REMOVABLE); // as F: was
    EXPECT_EQ(GetDriveTypeW(u"F:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeW(u"M:"), (UINT)DRIVE_REMOVABLE); // its disk is removable
    EXPECT_EQ(GetDriveTypeW(u"N:\\"), (UINT)DRIVE_FIXED);

    std::string host;
    DWORD err = 0;
    ASSERT_TRUE(win_to_host(u"k:\\Dir\\x.txt", host, &err));
    EXPECT_EQ(host, f + "/Dir/x.txt");
    EXPECT_FALSE(win_to_host(u"F:\\x.txt", host, &err));
    EXPECT_EQ(err, (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(win_to_host(u"L:\\x.txt", host, &err));
    EXPECT_EQ(err, (DWORD)ERROR_NOT_READY);
    std::u16string win;
    ASSERT_TRUE(host_to_win(f + "/a.txt", win));
    EXPECT_EQ(win, u"K:\\a.txt");

    // \\.\K: is partition 5 of disk 1 (sector 102,400); L: is the extended partition, no volume.
    HANDLE h = CreateFileW(u"\\\\.\\K:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char sector[512];
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, sector, sizeof sector, &got, nullptr));
    CloseHandle(h);
    EXPECT_EQ(std::string(sector, got), fixtures::read_bytes(find_disk(1)->path, 102400ull * 512, 512));
    EXPECT_EQ(CreateFileW(u"\\\\.\\L:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW(u"\\\\.\\F:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

// Every change is seen at the next query, also several within one clock tick, of one size, in place or
// by rename; a removed file gives the description back; references got before stay valid.
TEST_F(Letters, ChangesAreSeenAtTheNextQuery) {
    const Description& before = get();
    for (int i = 0; i < 20; ++i) {
        char l = i % 2 ? 'K' : 'L';
        write(std::string("[Letters]\n") + l + "=1:2\n");
        ASSERT_EQ(behind(l), "1:2") << i;
        ASSERT_EQ(behind(i % 2 ? 'L' : 'K'), "-") << i;
    }
    DWORD err = 0;
    ASSERT_TRUE(update_state_ini(
        "letters.ini",
        [](qor::ini::Document& doc, bool exists, DWORD*) {
            EXPECT_TRUE(exists);
            doc.set(u"Letters", u"M", u"1:1");
            return qor::ini::Update::Write;
        },
        &err));
    EXPECT_EQ(letters(), "CFKMZ");
    fs::remove(pc.root() + "/letters.ini");
    EXPECT_EQ(letters(), "CDEFZ");
    EXPECT_EQ(before.drives.size(), 5u);
    EXPECT_EQ(&get(), &before);
}

// Without a description the file is not read: the machine keeps its one drive Z:.
TEST(LettersWithoutDescription, NotRead) {
    testkit::TempDir dir;
    testkit::write_file(dir.file("letters.ini"), "[Letters]\nK=0:1\n");
    const char* old = getenv("TOLVAN_MACHINE");
    std::string saved = old ? old : "";
    setenv("TOLVAN_MACHINE", dir.file("machine.ini").c_str(), 1);
    testkit::reload_machine();
    EXPECT_EQ(letters(), "Z");
    if (old)
        setenv("TOLVAN_MACHINE", saved.c_str(), 1);
    else
        unsetenv("TOLVAN_MACHINE");
    testkit::reload_machine();
}

} // namespace
