/*
 * Checks the backup-folder and system-drive functions against a simulated PC whose drive letters
 * stand for plain host folders. A test builds the PC first, lays out files through
 * std::filesystem, calls the library by drive letter and then reads the same folders back, so
 * results are judged by what is on disk as well as by return values. Moves also take a sink that
 * records messages and percentages and can cancel the work. Most tests share one drive layout; the
 * last builds its own because its system folder must be set before the PC is installed.
 */
#include "QorCfg.h"
#include "QorPavlin.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/statvfs.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The narrow-string twin of QOR_BAK_FOLDER. Both must spell the same name, or the tests would
// prepare and inspect a folder the library never looks at.
const std::string kFolder = "Dovrane Pavlin Backup Folder";

// Repeatable pseudo-random content: the same size and seed give the same bytes, so a copy can be
// compared with a regenerated or kept string. Each test volume gets its own seed, which makes
// swapped volumes show up as a difference.
std::string bytes(size_t n, int seed) {
    std::string s(n, 0);
    uint32_t x = 0x9E3779B9u * (uint32_t)(seed + 1);
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        // The top eight bits are taken because the low bits of such a generator repeat after very
        // short cycles.
        c = (char)(x >> 24);
    }
    return s;
}

// C: the system drive, D: to G: fixed, H: removable, R: a CD drive; all plain folders.
struct PC {
    testkit::VirtualPC pc;
    std::map<char, std::string> dir;
    // All drives are added before install. Asking for the system drive here also resets the letter
    // that Pub2SysDriveLetter remembers, so a test does not start with one left by an earlier
    // test.
    PC() {
        dir['C'] = pc.add_drive('C', "fixed", true);
        for (char c : {'D', 'E', 'F', 'G'}) dir[c] = pc.add_drive(c);
        dir['H'] = pc.add_drive('H', "removable");
        dir['R'] = pc.add_drive('R', "cdrom");
        pc.install();
        EXPECT_EQ(QorGetSysDrive(), u'C');
    }
    std::string folder(char c) const { return dir.at(c) + "/" + kFolder; }
    // Writes straight to the host folder without calling the library, creating the backup folder
    // on first use. Any file name will do, not just an image volume.
    void volume(char c, const std::string& name, const std::string& data) const {
        fs::create_directories(folder(c));
        testkit::write_file(folder(c) + "/" + name, data);
    }
    // Finds folders that were renamed out of the way: the backup folder's name, a space and some
    // suffix. The live folder has no suffix and is left out. Names are returned, not full paths.
    std::vector<std::string> aside(char c) const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(dir.at(c))) {
            std::string n = e.path().filename().string();
            if (n.size() > kFolder.size() && n.rfind(kFolder + " ", 0) == 0) v.push_back(n);
        }
        return v;
    }
};

struct Sink : IQorNotify2 {
    std::vector<std::pair<UINT, std::string>> errors;
    std::vector<int> percents;
    int cancelAt = -1, polls = 0;
    int Message(UINT code, const WCHAR* text) override {
        // Status texts are dropped, so an empty list means that nothing but status was reported.
        if (code != NOTIFY_STATUS) errors.push_back({code, qor_to_utf8(text)});
        return 0;
    }
    int Progress(int p, int) override {
        percents.push_back(p);
        return 0;
    }
    void Finished(int) override {}
    // With cancelAt at -1 polls are not even counted. With 3, the polls numbered 0, 1 and 2 answer
    // FALSE and the fourth and later ones answer TRUE.
    BOOL IsCancelled() override { return cancelAt >= 0 && polls++ >= cancelAt; }
};

TEST(BakFolder, FindTheDriveOfTheBackups) {
    PC pc;
    EXPECT_EQ(QorFindBackupDrive(), 0);
    // Images on the system drive and on a CD drive never count.
    pc.volume('C', "vxbackup1.vyx", "x");
    pc.volume('R', "vxbackup1.vyx", "x");
    EXPECT_EQ(QorFindBackupDrive(), 0);
    fs::create_directories(pc.folder('D'));
    EXPECT_EQ(QorFindBackupDrive(), u'D'); // the first drive with the folder
    pc.volume('F', "vxbackup3.vyx", "x");
    EXPECT_EQ(QorFindBackupDrive(), u'F');                     // images win
    // E comes before F in the walk, so it would be chosen here if the directory were taken for an
    // image.
    fs::create_directories(pc.folder('E') + "/vxbackup9.vyx"); // a folder of that name is no image
    EXPECT_EQ(QorFindBackupDrive(), u'F');
}

TEST(BakFolder, CreateMovesOtherFoldersAside) {
    PC pc;
    pc.volume('D', "vxbackup1.vyx", "d");
    pc.volume('F', "vxbackup1.vyx", "f");
    pc.volume('H', "vxbackup1.vyx", "h");
    // Creating the folder on E is what renames those on D, F and the removable H, leaving one live
    // backup folder.
    ASSERT_TRUE(QorCreateBakDir(u'E'));
    EXPECT_TRUE(fs::is_directory(pc.folder('E')));
    for (char c : {'D', 'F', 'H'}) {
        EXPECT_FALSE(fs::exists(pc.folder(c))) << c;
        std::vector<std::string> a = pc.aside(c);
        ASSERT_EQ(a.size(), 1u) << c;
        EXPECT_EQ(a[0].size(), kFolder.size() + 1 + 8 + 1 + 9); // " YYYYMMDD-HHMMSSmmm"
        // The space sits at offset 0 after the folder name, the date at 1 to 8, so the dash is at
        // 9.
        EXPECT_EQ(a[0][kFolder.size() + 9], '-');
        EXPECT_EQ(testkit::read_file(pc.dir['D'] + "/" + pc.aside('D')[0] + "/vxbackup1.vyx").size(), 1u);
    }
    EXPECT_TRUE(QorCreateBakDir(u'E')); // already there
    EXPECT_TRUE(QorRenameBakDir(u'G')); // nothing to rename
    EXPECT_TRUE(pc.aside('G').empty());
}

TEST(BakFolder, SizesAndSettings) {
    PC pc;
    pc.volume('D', "vxbackup1.vyx", std::string(1000, 'a'));
    pc.volume('D', "vxbackup2.vyx", std::string(3000, 'b'));
    pc.volume('D', "other.bin", std::string(5000, 'c'));
    // 1000 + 3000: other.bin lies in the same folder but is not an image volume and adds nothing.
    EXPECT_EQ(QorGetBakFilesSize(u'D'), 4000u);
    EXPECT_EQ(QorGetBakFilesSize(u'E'), 0u);
    EXPECT_EQ(QorGetBakFilesSize(u'1'), 0u);
    struct statvfs v {};
    ASSERT_EQ(statvfs(pc.dir['D'].c_str(), &v), 0);
    unsigned long long used = ((unsigned long long)v.f_blocks - v.f_bfree) * v.f_frsize;
    // Half of the used space is expected. The tolerance of 16 MB absorbs what other programs write
    // to the host disk between the two measurements.
    EXPECT_NEAR((double)QorGetBakMinFreeSize(u'D'), (double)(used / 2), 16.0 * 1024 * 1024);
    EXPECT_EQ(QorGetBakMinFreeSize(u'Q'), 0u);

    EXPECT_FALSE(QorIsLockedSnap(u'D', 4));
    EXPECT_TRUE(QorLockSnap(u'D', 4, TRUE));
    EXPECT_TRUE(QorLockSnap(u'D', 7, TRUE));
    EXPECT_TRUE(QorIsLockedSnap(u'D', 4));
    // Unlocking one snapshot must leave the others in the settings file alone, hence the check on
    // 7 below.
    EXPECT_TRUE(QorLockSnap(u'D', 4, FALSE));
    EXPECT_FALSE(QorIsLockedSnap(u'D', 4));
    EXPECT_TRUE(QorIsLockedSnap(u'D', 7));
    EXPECT_NE(testkit::read_file(pc.folder('D') + "/SnapCfg.ini").size(), 0u);

    UINT days = 0;
    // With no expiry stored the call returns FALSE but still fills in the default of 7 days.
    EXPECT_FALSE(QorGetSnapExpire(u'D', days));
    EXPECT_EQ(days, 7u);
    struct Case {
        int stored;
        UINT days;
    } cases[] = {{0, 7}, {31, 7}, {-3, 7}, {30, 30}, {1, 1}};
    // 1 to 30 come back as stored; anything outside reads as 7. The -3 reaches the setter as
    // 4294967293. Storing such a value still succeeds, as the limit shows on reading.
    for (const Case& c : cases) {
        EXPECT_TRUE(QorSetSnapExpire(u'D', (UINT)c.stored, TRUE));
        EXPECT_TRUE(QorGetSnapExpire(u'D', days));
        EXPECT_EQ(days, c.days) << c.stored;
    }
}

TEST(BakFolder, MoveToAnotherDrive) {
    PC pc;
    std::vector<std::string> data = {bytes(300000, 1), bytes(70000, 2), bytes(1, 3)};
    for (size_t i = 0; i < data.size(); ++i)
        pc.volume('D', "vxbackup" + std::to_string(i + 1) + ".vyx", data[i]);
    // Locking a snapshot also creates SnapCfg.ini, giving the move a settings file to carry along.
    QorLockSnap(u'D', 1, TRUE);
    // Read before the move, because the source folder is gone afterwards.
    std::string cfg = testkit::read_file(pc.folder('D') + "/SnapCfg.ini");
    // E: already has a folder of its own: it is kept aside, never overwritten.
    pc.volume('E', "vxbackup1.vyx", "older");
    Sink s;
    ASSERT_TRUE(QorChangeBakLocation(&s, u'D', u'E'));
    EXPECT_TRUE(s.errors.empty());
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(testkit::read_file(pc.folder('E') + "/vxbackup" + std::to_string(i + 1) + ".vyx"), data[i]);
    EXPECT_EQ(testkit::read_file(pc.folder('E') + "/SnapCfg.ini"), cfg);
    EXPECT_TRUE(QorIsLockedSnap(u'E', 1));
    EXPECT_FALSE(fs::exists(pc.folder('D')));
    ASSERT_EQ(pc.aside('E').size(), 1u);
    EXPECT_EQ(testkit::read_file(pc.dir['E'] + "/" + pc.aside('E')[0] + "/vxbackup1.vyx"), "older");
    ASSERT_FALSE(s.percents.empty());
    EXPECT_EQ(s.percents.back(), 100);
}

TEST(BakFolder, MovesThatDoNothing) {
    PC pc;
    pc.volume('D', "vxbackup1.vyx", "one");
    pc.volume('C', "keep.txt", "system");
    Sink s;
    // Onto itself: nothing is touched.
    EXPECT_TRUE(QorChangeBakLocation(&s, u'D', u'd'));
    EXPECT_EQ(testkit::read_file(pc.folder('D') + "/vxbackup1.vyx"), "one");
    // Onto the system drive: refused with the message, both drives as they were.
    EXPECT_FALSE(QorChangeBakLocation(&s, u'D', u'C'));
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0],
              std::make_pair((UINT)0, std::string("The drive which stores the backup files can not be the "
                                                  "same as the system drive C:.")));
    EXPECT_EQ(testkit::read_file(pc.folder('D') + "/vxbackup1.vyx"), "one");
    EXPECT_EQ(testkit::read_file(pc.folder('C') + "/keep.txt"), "system");
    // A null sink and a target that is no letter are both refused before a folder appears on E.
    EXPECT_FALSE(QorChangeBakLocation(nullptr, u'D', u'E'));
    EXPECT_FALSE(QorChangeBakLocation(&s, u'D', u'1'));
    EXPECT_FALSE(fs::exists(pc.folder('E')));

    // A folder without images: nothing copied, the empty source removed.
    fs::create_directories(pc.folder('F'));
    EXPECT_TRUE(QorChangeBakLocation(&s, u'F', u'G'));
    EXPECT_FALSE(fs::exists(pc.folder('F')));
    EXPECT_FALSE(fs::exists(pc.folder('G')));
}

TEST(BakFolder, ACancelledMoveKeepsTheSource) {
    PC pc;
    std::string big = bytes(400000, 5);
    pc.volume('D', "vxbackup1.vyx", big);
    pc.volume('D', "vxbackup2.vyx", big);
    Sink s;
    // Three polls pass before the cancel, so the move is stopped on its fourth question rather
    // than at the first.
    s.cancelAt = 3;
    EXPECT_FALSE(QorChangeBakLocation(&s, u'D', u'E'));
    // A cancel returns FALSE without an error message, unlike a real failure.
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(testkit::read_file(pc.folder('D') + "/vxbackup1.vyx"), big);
    EXPECT_EQ(testkit::read_file(pc.folder('D') + "/vxbackup2.vyx"), big);
    EXPECT_FALSE(fs::exists(pc.folder('E')));
    EXPECT_TRUE(pc.aside('E').empty());
}

TEST(BakFolder, AMoveWhoseSettingsFileCannotBeCopiedFails) {
    PC pc;
    std::string vol = bytes(100000, 9);
    pc.volume('D', "vxbackup1.vyx", vol);
    // Makes SnapCfg.ini exist, since OPEN_EXISTING below fails on an absent file.
    QorLockSnap(u'D', 1, TRUE);
    // Held without sharing by another writer: the copy cannot read it.
    HANDLE h = CreateFileW(u"D:\\Dovrane Pavlin Backup Folder\\SnapCfg.ini", GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Sink s;
    EXPECT_FALSE(QorChangeBakLocation(&s, u'D', u'E'));
    // Released before the checks, because QorIsLockedSnap has to read the same file.
    CloseHandle(h);
    ASSERT_FALSE(s.errors.empty());
    EXPECT_EQ(s.errors.back().second.rfind("Failed to open source file D:\\", 0), 0u)
        << s.errors.back().second;
    EXPECT_EQ(testkit::read_file(pc.folder('D') + "/vxbackup1.vyx"), vol);
    EXPECT_TRUE(QorIsLockedSnap(u'D', 1));
    // The failure must leave no backup folder on the target, even though the image itself was
    // readable.
    EXPECT_FALSE(fs::exists(pc.folder('E')));
}

TEST(BakFolder, SystemAndLoaderDrives) {
    testkit::VirtualPC pc;
    std::string c = pc.add_drive('C', "fixed", true);
    std::string d = pc.add_drive('D');
    std::string e = pc.add_drive('E');
    std::string h = pc.add_drive('H', "removable");
    // Overrides the drive marked as system above: the reported system folder decides, so D is
    // expected although C carries the mark.
    pc.set("Windows", "SystemFolder", "D:\\Windows\\System32");
    pc.install();
    EXPECT_EQ(QorGetSysDrive(), u'D');
    // No drive holds a Windows folder yet. This search looks at the disks and does not rely on the
    // system folder setting.
    EXPECT_EQ(QorFindSysDrive(), 0);
    fs::create_directories(e + "/WINNT/system32");
    EXPECT_TRUE(QorHasWinSysDir(u'E'));
    EXPECT_FALSE(QorHasWinSysDir(u'D'));
    EXPECT_EQ(QorFindSysDrive(), u'E');
    fs::create_directories(d + "/Windows/System32");
    EXPECT_EQ(QorFindSysDrive(), u'D'); // windows\system32 before winnt\system32
    // An empty file is enough, as its presence alone lifts E above D.
    testkit::write_file(e + "/WINNT/system32/msvxsdmf.srg", "");
    EXPECT_EQ(QorFindSysDrive(), u'E'); // the marker first
    fs::create_directories(h + "/windows/system32");
    testkit::write_file(h + "/windows/system32/msvxsdmf.srg", "");
    EXPECT_EQ(QorFindSysDrive(), u'E'); // fixed drives only

    EXPECT_EQ(QorFindWinpeDrive(), 0);
    testkit::write_file(h + "/vxgrldr", "x");
    EXPECT_EQ(QorFindWinpeDrive(), 0);
    testkit::write_file(e + "/VXGRLDR", "x");
    EXPECT_EQ(QorFindWinpeDrive(), u'E');
}

} // namespace
