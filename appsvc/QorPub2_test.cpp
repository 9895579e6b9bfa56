/*
 * Checks the exported helpers for strings, drives, formatting, update options, program start and
 * shutdown against literal expected values. Tests that depend on a machine describe it in a
 * testkit::VirtualPC and call install() before the first helper that looks at it. Two tests work
 * in pairs with a Pub2Child test: the parent prepares the folder, the machine and environment
 * variables, then reruns the child test by name in a new process. The parent afterwards checks
 * what the child left behind, a settings file or a power request.
 */
#include "QorCfg.h"
#include "QorLang.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "QorPub2Module.h"
#include "fixtures/fixtures.h"
#include "qorwin/standin.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string u8(const CString& s) {
    return qor_to_utf8(s.GetString());
}

// Only the presence of the variable counts, not its value. The Pub2Child tests skip themselves
// without it, because their folder and machine are set up by a parent test.
bool in_child() {
    return getenv("QOR_PUB2_CHILD") != nullptr;
}

// Runs one test of this program again in a child process (which loads the library afresh in the
// installed machine); its output, and whether that test ran and passed there.
bool run_child(const std::string& test, std::string& out) {
    return testkit::run_test_child(test, {"QOR_PUB2_CHILD=1"}, out);
}

// The Windows name of a host folder, with a trailing backslash.
std::string win_folder(const std::string& host) {
    std::u16string w;
    // The result is a path on Z:, so it is only usable if the installed machine has that drive.
    EXPECT_TRUE(qor::machine::find_drive(u'Z'));
    std::string canon = std::filesystem::canonical(host).string();
    std::string s = "Z:" + canon;
    for (char& c : s)
        if (c == '/') c = '\\';
    return s + "\\";
}

// The STR_ constants are used as indexes into the table, so the order of the keys matters as much
// as their spelling: an entry inserted in the middle would shift every text after it.
TEST(Pub2Strings, TableInOrder) {
    const char* keys[] = {"STR_CD",
                          "STR_DVD",
                          "STR_NO_CD_PRESENT",
                          "STR_NO_BLANK_CD",
                          "STR_BLANK_CD",
                          "STR_NON_WRITABLE_CD",
                          "STR_OPEN_EXCLUSIVE_FAILED",
                          "STR_EMPTY",
                          "STR_WRITABLE",
                          "STR_BLANK",
                          "STR_NON_BLANK",
                          "STR_CDRW_NAME",
                          "STR_WAIT_FOR_REFRESH",
                          "STR_MODIFY_MBR_FAILED",
                          "STR_FAIL_OPEN_DISC",
                          "STR_BAKLOC_SAME_SYSDRV",
                          "STR_NEW_TASK",
                          "STR_GRUB_BOOT_FIRST_HD",
                          "STR_GRUB_START",
                          "STR_GRUB_RESTART_PC",
                          "STR_GRUB_SHUTDOWN_PC",
                          "STR_TASK_MANUALLY_DESCR",
                          "STR_TASK_ONETIME_DESCR",
                          "STR_TASK_PERIOD_DESCR",
                          "STR_TASK_DAILY_DESCR1",
                          "STR_TASK_DAILY_DESCR2",
                          "STR_TASK_DAILY_DESCR3",
                          "STR_TASK_WEKKLY_DESCR",
                          "STR_TASK_MONTHLY_DESCR1",
                          "STR_TASK_MONTHLY_DESCR2",
                          "STR_JANUARY",
                          "STR_FEBRUARY",
                          "STR_MARCH",
                          "STR_APRIL",
                          "STR_MAY",
                          "STR_JUNE",
                          "STR_JULY",
                          "STR_AUGUST",
                          "STR_SEPTEMBER",
                          "STR_OCTOBER",
                          "STR_NOVEMBER",
                          "STR_DECEMBER",
                          "STR_AM",
                          "STR_PM",
                          "STR_MID_NIGHT",
                          "STR_NOON",
                          "STR_NOT_MBR_DISK",
                          "STR_FILE_NOT_EXIST",
                          "STR_FIRST",
                          "STR_SECOND",
                          "STR_THIRD",
                          "STR_FOURTH",
                          "STR_LAST",
                          "STR_SUNDAY",
                          "STR_MONDAY",
                          "STR_TUESDAY",
                          "STR_WEDNESDAY",
                          "STR_THURSDAY",
                          "STR_FRIDAY",
                          "STR_SATURDAY",
                          "STR_HOURS",
                          "STR_MINUTES",
                          "STR_SECONDS",
                          "STR_TIME_REMAINING"};
    // Ties the list above to the bound of the loop below; a key added here without changing the 64
    // stops the build.
    static_assert(sizeof keys / sizeof keys[0] == 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(qor_to_utf8(qorpub2_str_table[i].key), keys[i]) << i;
    // A null key ends the table at index 64. The same index is the first one for which Pub2String
    // must answer "Invalid Index", as the text cases below check.
    EXPECT_EQ(qorpub2_str_table[64].key, nullptr);
    struct Text {
        int index;
        const char* text;
    } texts[] = {
        {STR_CD, "CD"},
        {STR_CDRW_NAME, "DVD/CD-RW Drive (%c:)"},
        {STR_FAIL_OPEN_DISC,
         "Failed to burn CD disc, unable to lock the volume for exclusive access.\nIf Windows "
         "Media Player is playing, please close it first.\nOtherwise please turn off your "
         "anti-virus software temporarily and retry."},
        {STR_BAKLOC_SAME_SYSDRV,
         "The drive which stores the backup files can not be the same as the system drive %c:."},
        {STR_GRUB_START, "Boot up "},
        {STR_TASK_MANUALLY_DESCR, "Manual start"},
        {STR_TASK_MONTHLY_DESCR2, "Monthly at %s on the %s %s of the month"},
        {STR_JANUARY, "January"},
        {STR_DECEMBER, "December"},
        {STR_MID_NIGHT, "Midnight"},
        {STR_NOT_MBR_DISK, "The disk%u isn't with a DOS type partition table!"},
        {STR_FILE_NOT_EXIST, "The following file is missing:\n%s"},
        {STR_LAST, "Last"},
        {STR_SUNDAY, "Sunday"},
        {STR_SATURDAY, "Saturday"},
        {STR_TIME_REMAINING, "remaining"},
        {64, "Invalid Index"},
        {1000, "Invalid Index"},
    };
    for (const Text& t : texts) EXPECT_EQ(qor_to_utf8(Pub2String(t.index)), t.text) << t.index;
}

TEST(Pub2Start, HostPathSplitsAtTheLastBackslash) {
    CString folder = u"c:\\", name;
    Pub2SplitHostPath(u"TolvanMain.exe", folder, name);
    EXPECT_EQ(u8(folder), "c:\\");
    EXPECT_EQ(u8(name), "");
    Pub2SplitHostPath(u"D:\\Program Files\\Tolvan\\TolvanMain.exe", folder, name);
    EXPECT_EQ(u8(folder), "D:\\Program Files\\Tolvan\\");
    EXPECT_EQ(u8(name), "TolvanMain.exe");
}

// Holds the CurrentVersion key open for its lifetime and closes it in the destructor. The test
// creates it after install(), so that the key belongs to the machine just installed.
class Registry {
public:
    Registry() {
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
    }
    ~Registry() { RegCloseKey(m_key); }
    void set(const WCHAR* name, const WCHAR* value) {
        // Null stands for a missing value. Deleting it keeps the previous case's value from
        // leaking into this one; the result is ignored because the value may already be absent.
        if (!value) {
            RegDeleteValueW(m_key, name);
            return;
        }
        std::u16string v(value);
        // The size is in bytes and includes the terminator: "Yes" has 3 characters, so (3 + 1) * 2
        // = 8.
        EXPECT_EQ(RegSetValueExW(m_key, name, 0, REG_SZ, (const BYTE*)v.c_str(), (DWORD)(v.size() + 1) * 2),
                  ERROR_SUCCESS);
    }

private:
    HKEY m_key = nullptr;
};

// Either value alone is enough: IsQorWpe equal to "Yes" or InstallType equal to "WindowsPE", both
// without regard to case. The whole value must match, so "Yes please" and "WindowsPE " with a
// trailing blank give FALSE.
TEST(Pub2Winpe, RegistryValuesDecide) {
    testkit::VirtualPC pc;
    pc.install();
    Registry reg;
    struct Case {
        const WCHAR* isQorWpe;
        const WCHAR* installType;
        BOOL winpe;
    } cases[] = {
        {nullptr, u"Client", FALSE}, {u"Yes", u"Client", TRUE},     {u"yEs", u"Server", TRUE},
        {u"No", u"windowspe", TRUE}, {nullptr, u"WINDOWSPE", TRUE}, {u"Yes please", u"Client", FALSE},
        {nullptr, nullptr, FALSE},   {u"", u"WindowsPE ", FALSE},
    };
    for (const Case& c : cases) {
        reg.set(u"IsQorWpe", c.isQorWpe);
        reg.set(u"InstallType", c.installType);
        EXPECT_EQ(QorIsWinpe(), c.winpe) << qor_to_utf8(c.isQorWpe ? c.isQorWpe : u"-") << " / "
                                         << qor_to_utf8(c.installType ? c.installType : u"-");
    }
}

// Here the test writes no registry value itself; the WinPE entry of the machine description has to
// be enough for QorIsWinpe.
TEST(Pub2Winpe, TheConsoleOfTheDescription) {
    testkit::VirtualPC pc;
    pc.set("Windows", "WinPE", "1");
    pc.install();
    EXPECT_TRUE(QorIsWinpe());
}

// Context for collect(): the drives in the order they were offered, and the letter to stop at. The
// default 0 equals no drive letter, so the enumeration runs to its end.
struct Seen {
    std::vector<std::pair<char, UINT>> drives;
    char stopAt = 0;
};

int collect(WCHAR letter, UINT type, void* context) {
    Seen* s = (Seen*)context;
    s->drives.push_back({(char)letter, type});
    // A nonzero return stops the enumeration. The callback returns just 1 here, while QorEnumDrive
    // then returns the letter it stopped at.
    return letter == s->stopAt;
}

TEST(Pub2Drives, EnumDriveOffersCtoZ) {
    testkit::VirtualPC pc;
    fixtures::standard_pc(pc, true);
    // A: and B: exist on this machine only to show that they are not offered; the expected list
    // starts at C.
    pc.add_drive('A', "removable");
    pc.add_drive('B', "removable");
    pc.add_drive_folder('R', "", "cdrom");
    pc.install();
    // A null callback is accepted and gives 0, the same result as an enumeration that nobody
    // stopped.
    EXPECT_EQ(QorEnumDrive(nullptr, nullptr), 0);
    Seen all;
    EXPECT_EQ(QorEnumDrive(collect, &all), 0);
    std::vector<std::pair<char, UINT>> expect = {
        {'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}, {'E', DRIVE_FIXED},
        {'F', DRIVE_FIXED}, {'G', DRIVE_FIXED}, {'H', DRIVE_REMOVABLE},
        {'I', DRIVE_FIXED}, {'R', DRIVE_CDROM}, {'Z', DRIVE_REMOTE}};
    EXPECT_EQ(all.drives, expect);
    Seen stop;
    stop.stopAt = 'D';
    EXPECT_EQ(QorEnumDrive(collect, &stop), u'D');
    // The stopping drive itself is still offered, so stopping at D leaves two entries, C and D.
    ASSERT_EQ(stop.drives.size(), 2u);
    EXPECT_EQ(stop.drives.back().first, 'D');
}

TEST(Pub2Drives, FileSystemClusterAndDisk) {
    testkit::VirtualPC pc;
    fixtures::standard_pc(pc, true);
    // J: a whole disk formatted exFAT by its own tool.
    std::string img = pc.add_disk(4, 16 << 20);
    // The image is formatted before install(), and the test ends here if the tool fails, since the
    // J case would mean nothing without a file system.
    ASSERT_EQ(fixtures::run({"mkfs.exfat", img}), 0);
    pc.add_drive('J', "fixed", false, 4, -1);
    pc.install();

    // Offsets are in bytes, written as sector times 512 where that is clearer: E starts at 83968 *
    // 512 = 42991616. A cluster of 0 means that the size is not compared for that drive. The row
    // with a small d shows that the case of the letter does not matter.
    struct Case {
        WCHAR letter;
        PART_FILE_SYS fs;
        UINT cluster;
        LONG disk;
        __int64 offset;
    } cases[] = {
        {u'C', PART_FS_NTFS, 4096, 0, 2048 * 512LL},
        {u'D', PART_FS_FAT32, 512, 1, 1048576},
        {u'd', PART_FS_FAT32, 512, 1, 1048576},
        {u'E', PART_FS_FAT, 512, 1, 83968 * 512LL},
        {u'F', PART_FS_NTFS, 4096, 1, 102400 * 512LL},
        {u'H', PART_FS_FAT32, 512, 2, 0},
        {u'J', PART_FS_OTHER, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((char)c.letter);
        EXPECT_EQ(QorGetFileSystem(c.letter), c.fs);
        if (c.cluster) {
            EXPECT_EQ(QorGetClusterSize(c.letter), c.cluster);
        }
        // Starts at a value no drive can have, so the test notices if the offset is never written.
        // Starting at 0 would hide that for H and J, whose true offset is 0.
        __int64 offset = -5;
        EXPECT_EQ(QorGetPartDiskNumber(c.letter, &offset), c.disk);
        EXPECT_EQ(offset, c.offset);
        // The offset pointer is optional; the disk number must be the same without it.
        EXPECT_EQ(QorGetPartDiskNumber(c.letter, nullptr), c.disk);
    }
    EXPECT_EQ(QorGetFileSystem(u'1'), PART_FS_OTHER);
    EXPECT_EQ(QorGetFileSystem(u'Q'), PART_FS_OTHER); // not there
    __int64 offset = -5;
    EXPECT_EQ(QorGetPartDiskNumber(u'1', &offset), -1);
    EXPECT_EQ(QorGetPartDiskNumber(u'Q', &offset), -1);
    // Both failed calls must leave the caller's offset alone, so callers have to look at the -1
    // and not at the offset.
    EXPECT_EQ(offset, -5);
    EXPECT_EQ(QorGetClusterSize(u'Q'), 0u);
}

// Minutes are not folded into hours: 3601 seconds gives 60 minutes and 1 second. A part that is
// zero is left out, so 60 has no seconds. The seconds part brings its own leading blank, which is
// why 5 gives " 5 second(s) remaining".
TEST(Pub2Text, RemainTimeInEnglish) {
    struct Case {
        UINT seconds;
        const char* text;
    } cases[] = {
        {0, ""},
        {5, " 5 second(s) remaining"},
        {60, "1 minute(s) remaining"},
        {125, "2 minute(s) 5 second(s) remaining"},
        {3600 + 1, "60 minute(s) 1 second(s) remaining"},
    };
    // The expected texts are English, so under a Chinese setting the test stops here instead of
    // reporting each case as wrong.
    ASSERT_FALSE(QorLangIsChinese());
    for (const Case& c : cases) EXPECT_EQ(u8(QorFormatRemainTime(c.seconds)), c.text) << c.seconds;
}

// The number of decimals shrinks as the number grows: 1536 / 1024 gives 1.50 with two, while
// 75497472 / 1048576 gives 72.0 with one.
TEST(Pub2Text, SizeAndTime) {
    EXPECT_EQ(u8(QorFormatSize(0)), "0 bytes");
    EXPECT_EQ(u8(QorFormatSize(1536)), "1.50 KB");
    EXPECT_EQ(u8(QorFormatSize(75497472)), "72.0 MB");
    EXPECT_EQ(u8(QorFormatSize(1ULL << 40)), "1.00 TB");

    // The third field is the day of the week, so this is the 19th of December, a Saturday (6), at
    // 18:07:09 and 250 ms. The text below shows 6:07:09 PM: the same hour without a time zone
    // shift, and no milliseconds.
    SYSTEMTIME st{2026, 12, 6, 19, 18, 7, 9, 250};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(u8(QorFormatTime(ft)), "12/19/2026 6:07:09 PM");
}

TEST(Pub2Text, ImageTimeToFileTime) {
    // The year is stored in two halves, 20 and 26 for 2026. The minute is the finest unit of the
    // packed form, so seconds and milliseconds must come back as 0.
    QOR_PACK_DATE d{20, 26, 12, 0, 19, 23, 59};
    FILETIME ft = QorImgTimeToFileTime(libqorpub_convert_systime_dword(&d));
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 2026);
    EXPECT_EQ(st.wMonth, 12);
    EXPECT_EQ(st.wDay, 19);
    EXPECT_EQ(st.wHour, 23);
    EXPECT_EQ(st.wMinute, 59);
    EXPECT_EQ(st.wSecond, 0);
    EXPECT_EQ(st.wMilliseconds, 0);
    // An impossible date is reported as an all-zero FILETIME, which callers can test for.
    FILETIME bad = QorImgTimeToFileTime(0); // month and day 0: no date
    EXPECT_EQ(bad.dwLowDateTime, 0u);
    EXPECT_EQ(bad.dwHighDateTime, 0u);
}

TEST(Pub2Run, StartsAndWaits) {
    testkit::TempDir dir;
    std::string mark = dir.file("ran");
    // The child runs in the caller's current folder; the wait sees it end.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The short sleep puts the write after the start, so a call that returned without waiting
    // would find no file. The relative name "ran" lands in the temporary folder only because that
    // is the current folder at this moment.
    CString line = CString(qor_from_utf8(win_folder("/bin")).c_str()) + u"sh -c \"sleep 0.2; echo x > ran\"";
    EXPECT_TRUE(QorRunProgram(line, 10000, SW_HIDE));
    // The current folder belongs to the whole process, so it is put back before the temporary
    // folder goes away and other tests run. The EXPECT above does not end the test on failure, so
    // this line is still reached.
    std::filesystem::current_path(old);
    EXPECT_EQ(testkit::read_file(mark), "x\n") << u8(line);
    EXPECT_FALSE(QorRunProgram(u"Z:\\no\\such\\program.exe", 0, SW_HIDE));
}

// The update options, in a child whose host folder is a program folder of its own.
TEST(Pub2Child, UpdateOptions) {
    if (!in_child()) GTEST_SKIP() << "run by Pub2Update.OptionsInTheHostFolder";
    const char* folder = getenv("QOR_PUB2_FOLDER");
    ASSERT_TRUE(folder);
    EXPECT_EQ(u8(Pub2HostFolder()), win_folder(folder));
    EXPECT_EQ(u8(Pub2HostName()), "appsvc_QorPub2_test");
    // Works on the same settings file that the update functions read, so each value stored here is
    // seen by their next call.
    CQorCfg cfg(Pub2SettingsFile());

    QORURL url;
    // Before this test stores anything, the interval is 0, while server, port and object already
    // have their defaults.
    EXPECT_EQ(QorGetUpdateOption(url), 0u);
    EXPECT_EQ(u8(url.Server), qor_to_utf8(QOR_DEFAULT_UPDATE_SERVER));
    EXPECT_EQ(url.Port, 80);
    EXPECT_EQ(u8(url.Object), "/download/qorupdate2.ini");

    // Intervals from the cases 1 and 30 are kept, while 45 and -1 fall back to 7. The port is cut
    // to 16 bits before its default applies: 65536 becomes 0 and so 80, but 65537 becomes 1 and
    // stays 1.
    struct Case {
        int interval;
        int port;
        UINT wantInterval;
        WORD wantPort;
    } cases[] = {{45, 0, 7, 80}, {30, 65536, 30, 80}, {-1, 65537, 7, 1}, {1, 8080, 1, 8080}};
    for (const Case& c : cases) {
        cfg.SetInt32Value(u"UpdateInfo", u"Interval", c.interval, FALSE, TRUE);
        cfg.SetInt32Value(u"UpdateInfo", u"Port", c.port, FALSE, TRUE);
        EXPECT_EQ(QorGetUpdateOption(url), c.wantInterval) << c.interval;
        EXPECT_EQ(url.Port, c.wantPort) << c.port;
    }
    cfg.SetStringValue(u"UpdateInfo", u"Server", u"mirror.example.invalid");
    cfg.SetStringValue(u"UpdateInfo", u"Object", u"/u.ini");
    QorGetUpdateOption(url);
    EXPECT_EQ(u8(url.Server), "mirror.example.invalid");
    EXPECT_EQ(u8(url.Object), "/u.ini");
    EXPECT_TRUE(QorSetUpdateInterval(3));
    EXPECT_EQ(QorGetUpdateOption(url), 3u);

    // Checks: off, due, not yet due, a clock set back.
    int now = (int)time(nullptr);
    // Interval 0 turns checking off. The last check at second 5 is decades old, yet the answer is
    // FALSE and the stored time stays as it was.
    cfg.SetInt32Value(u"UpdateInfo", u"Interval", 0, FALSE, TRUE);
    cfg.SetInt32Value(u"UpdateInfo", u"LastCheckTime", 5, FALSE, TRUE);
    EXPECT_FALSE(QorIsCheckedTime());
    EXPECT_EQ(cfg.GetInt32Value(u"UpdateInfo", u"LastCheckTime", -1, FALSE, TRUE), 5);
    // For a missing interval QorIsCheckedTime counts 7 days, unlike QorGetUpdateOption, which
    // returned 0 at the start of this test.
    cfg.RemoveKey(u"UpdateInfo", u"Interval"); // 7 days by default
    // Seven days are 604800 seconds, so the check falls due 100 seconds from now. That margin
    // keeps the case stable while the test runs, and an undue check must not touch the stored
    // time.
    cfg.SetInt32Value(u"UpdateInfo", u"LastCheckTime", now - 7 * 86400 + 100, FALSE, TRUE);
    EXPECT_FALSE(QorIsCheckedTime());
    EXPECT_EQ(cfg.GetInt32Value(u"UpdateInfo", u"LastCheckTime", -1, FALSE, TRUE), now - 7 * 86400 + 100);
    cfg.SetInt32Value(u"UpdateInfo", u"LastCheckTime", now - 7 * 86400 - 1, FALSE, TRUE);
    EXPECT_TRUE(QorIsCheckedTime());
    // A due check also stores the current time, so the next one counts from here. The clock may
    // have moved on since now was read, hence "at least".
    EXPECT_GE(cfg.GetInt32Value(u"UpdateInfo", u"LastCheckTime", -1, FALSE, TRUE), now);
    cfg.SetInt32Value(u"UpdateInfo", u"Interval", 45, FALSE, TRUE); // above 30: 7
    // Eight days are overdue for 7 but not for 45, so TRUE proves that the fallback applies here
    // too.
    cfg.SetInt32Value(u"UpdateInfo", u"LastCheckTime", now - 8 * 86400, FALSE, TRUE);
    EXPECT_TRUE(QorIsCheckedTime());
    // A last check one day in the future means that the clock was set back. It is not due, but the
    // stored time must be brought back to the present, or the next check would be a day late.
    cfg.SetInt32Value(u"UpdateInfo", u"LastCheckTime", now + 86400, FALSE, TRUE);
    EXPECT_FALSE(QorIsCheckedTime());
    int stored = cfg.GetInt32Value(u"UpdateInfo", u"LastCheckTime", -1, FALSE, TRUE);
    EXPECT_GE(stored, now);
    EXPECT_LT(stored, now + 86400);
}

TEST(Pub2Update, OptionsInTheHostFolder) {
    testkit::TempDir prog;
    testkit::VirtualPC pc;
    pc.set("Machine", "ProgramFolder", prog.path());
    pc.install();
    // The child inherits the environment, so this is how it learns which folder to expect. It is
    // removed after the run so that later tests do not see it.
    setenv("QOR_PUB2_FOLDER", prog.path().c_str(), 1);
    std::string out;
    EXPECT_TRUE(run_child("Pub2Child.UpdateOptions", out)) << out;
    unsetenv("QOR_PUB2_FOLDER");
    // The child's settings must have landed in the program folder of the described machine.
    EXPECT_TRUE(std::filesystem::exists(prog.file("Settings.ini")));
}

// Inside the console: the request goes through Wpeutil.
TEST(Pub2Child, ExitInTheConsole) {
    if (!in_child()) GTEST_SKIP() << "run by Pub2Exit.InAndOutsideTheConsole";
    EXPECT_TRUE(Pub2IsWinpe());
    // The parent chooses between reboot and power-off by setting or removing this variable.
    EXPECT_TRUE(QorExitWindows(getenv("QOR_PUB2_REBOOT") != nullptr));
}

TEST(Pub2Exit, InAndOutsideTheConsole) {
    testkit::TempDir prog;
    // Wpeutil.exe is linked into the program folder, because the child's request is expected to be
    // carried out by that program.
    std::filesystem::create_symlink(std::string(QOR_BIN_DIR) + "/Wpeutil.exe", prog.file("Wpeutil.exe"));
    testkit::VirtualPC pc;
    pc.set("Machine", "ProgramFolder", prog.path());
    pc.set("Windows", "WinPE", "1");
    pc.install();
    struct Case {
        bool reboot;
        UINT flags;
        const char* action;
    } cases[] = {{true, EWX_REBOOT, "reboot"}, {false, EWX_SHUTDOWN | EWX_POWEROFF, "poweroff"}};
    int count = 0;
    for (const Case& c : cases) {
        if (c.reboot)
            setenv("QOR_PUB2_REBOOT", "1", 1);
        else
            unsetenv("QOR_PUB2_REBOOT");
        std::string out;
        EXPECT_TRUE(run_child("Pub2Child.ExitInTheConsole", out)) << out;
        qor::machine::PowerRecord r = qor::machine::last_power_request();
        // The power record is shared between processes, so the parent sees the child's request.
        // The running count, 1 and then 2, proves that each child made exactly one.
        EXPECT_EQ(r.count, ++count);
        EXPECT_EQ(r.program, "Wpeutil.exe");
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.action, c.action);
    }
    unsetenv("QOR_PUB2_REBOOT");

    // This process started outside the console: ExitWindowsEx itself, power-off forced.
    ASSERT_FALSE(Pub2IsWinpe());
    EXPECT_TRUE(QorExitWindows(FALSE));
    qor::machine::PowerRecord r = qor::machine::last_power_request();
    EXPECT_EQ(r.count, ++count);
    EXPECT_EQ(r.program, "appsvc_QorPub2_test");
    // Only the direct power-off carries EWX_FORCE; the direct reboot below and both requests
    // through Wpeutil go without it.
    EXPECT_EQ(r.flags, (UINT)(EWX_SHUTDOWN | EWX_FORCE | EWX_POWEROFF));
    EXPECT_TRUE(QorExitWindows(TRUE));
    EXPECT_EQ(qor::machine::last_power_request().flags, (UINT)EWX_REBOOT);
}

} // namespace
