// diskpart.exe on the standard virtual PC: scripts change the letters every process sees (chkntfs.exe
// started afterwards among them); bad command lines, scripts and arguments are refused.
#include "fixtures/fixtures.h"
#include <qorwin.h>
#include <qorwin/standin.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testkit::ToolRun;

ToolRun tool(const std::string& exe, const std::vector<std::string>& args) {
    return testkit::run_program(exe, args);
}

// The Windows name of a host path (through Z:, the host root).
std::string z_path(const std::string& host) {
    // The forward path /tmp/pc/scripts.txt becomes Z:\tmp\pc\scripts.txt. The host path must be
    // absolute, because the slash after "Z:" comes from its own first character.
    std::string w = "Z:" + host;
    for (char& c : w)
        if (c == '/') c = '\\';
    return w;
}

// The letters GetLogicalDrives reports, as text ("CDEZ").
std::string letters() {
    // Bit 0 stands for A: and bit 25 for Z:, so the loop gives the letters in alphabetical order
    // and the expected strings must be sorted too. The standard PC sets bits 2 to 8 and bit 25,
    // which reads "CDEFGHIZ".
    DWORD bits = GetLogicalDrives();
    std::string s;
    for (int i = 0; i < 26; ++i)
        if (bits & (1u << i)) s += char('A' + i);
    return s;
}

// disk:partition behind a letter ("1:5"), "-" when the letter is not there.
std::string behind(char letter) {
    // This asks the machine model in the test's own process, so it also shows whether a change
    // made by the diskpart process reaches others. The partition is the description's number,
    // which can differ from the one diskpart counts.
    const qor::machine::Drive* d = qor::machine::find_drive((WCHAR)letter);
    if (!d) return "-";
    return std::to_string(d->disk) + ":" + std::to_string(d->partition);
}

// Gives each test a freshly installed standard PC. Tests that need another Windows version, or a
// clean machine for each table row, call start() again, which replaces the PC; diskpart() then
// runs a script against whichever PC is current.
class DiskPart : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // A fresh standard PC with extra description keys.
    void start(const std::vector<std::pair<std::string, std::string>>& windows) {
        // The new PC is fully constructed before the assignment destroys the old one. Nothing
        // taken from the old PC, such as a path under its root, should be used after this.
        pc = std::make_unique<testkit::VirtualPC>();
        fixtures::standard_pc(*pc);
        // The extra keys come after the standard description and before install(), so that what is
        // installed already includes them.
        for (const auto& [k, v] : windows) pc->set("Windows", k, v);
        pc->install();
        // The root belongs to this PC, so the script path has to be worked out again each time the
        // PC is replaced.
        script = pc->root() + "/scripts.txt";
    }

    // Each call overwrites the same script file, so a test can run several scripts in turn on one
    // PC. The letters changed by one run stay changed for the next.
    ToolRun diskpart(const std::string& text) {
        testkit::write_file(script, text);
        return tool("diskpart.exe", {"/s", z_path(script)});
    }

    std::unique_ptr<testkit::VirtualPC> pc;
    std::string script;
};

// The standard PC: C: 0/1, D: 1/1, E: 1/2, F: 1/5, G: 1/6, H: disk 2, I: 3/2. On Windows 7 diskpart counts
// disk 1's primaries first (1, 2) and then its logicals (3 = 5, 4 = 6).
TEST_F(DiskPart, ScriptsChangeTheLettersOfTheMachine) {
    // In these rows code 0 means the script ran to its end, 4 that a well-formed request was
    // refused, and 5 that a selection was missing or not valid.
    struct Case {
        const char* name;
        std::string script;
        int code;
        std::vector<const char*> said; // texts in the output, in any order
        std::string letters;           // GetLogicalDrives afterwards
        std::vector<std::pair<char, std::string>> behind;
    };
    const Case cases[] = {
        {"remove one letter, as the restore does before writing",
         "SELECT DISK 1\r\nSELECT PARTITION 2\r\nREMOVE LETTER=E NOERR\r\nREMOVE NOERR\r\nEXIT\r\n",
         0,
         {"Disk 1 is now the selected disk.", "Partition 2 is now the selected partition.",
          "DiskPart successfully removed the drive letter or mount point.", "The volume has no drive letter.",
          "Leaving DiskPart..."},
         "CDFGHIZ",
         {{'E', "-"}, {'D', "1:1"}}},
        {"assign a letter to a logical partition moves its letter",
         "SELECT DISK 1\r\nSELECT PARTITION 3\r\nASSIGN LETTER=K NOERR\r\nEXIT\r\n",
         0,
         {"DiskPart successfully assigned the drive letter or mount point."},
         "CDEGHIKZ",
         {{'K', "1:5"}, {'F', "-"}, {'G', "1:6"}}},
        {"a whole disk's letters removed and given anew, swapped",
         "SELECT DISK 1\r\nSELECT PARTITION 1\r\nREMOVE LETTER=D NOERR\r\nREMOVE NOERR\r\n"
         "SELECT PARTITION 2\r\nREMOVE LETTER=E NOERR\r\nREMOVE NOERR\r\n"
         "SELECT PARTITION 1\r\nASSIGN LETTER=E NOERR\r\nSELECT PARTITION 2\r\nASSIGN LETTER=D "
         "NOERR\r\nEXIT\r\n",
         0,
         {},
         "CDEFGHIZ",
         {{'D', "1:2"}, {'E', "1:1"}}},
        {"lower case, abbreviations, '=' forms, colons, comments and rescan",
         "rem a comment\nsel dis=1\nsel part 4\nassign letter=m:\nrescan\nexit\n",
         0,
         {"DiskPart has finished scanning your configuration."},
         "CDEFHIMZ",
         {{'M', "1:6"}}},
        {"select a volume by its letter",
         "SELECT VOLUME F:\r\nREMOVE\r\nSELECT VOLUME G\r\nASSIGN LETTER=F\r\n",
         0,
         {"is the selected volume."},
         "CDEFHIZ",
         {{'F', "1:6"}, {'G', "-"}}},
        {"assign without a letter takes the first free one",
         "SELECT DISK 3\r\nSELECT PARTITION 1\r\nASSIGN\r\n",
         0,
         {},
         "CDEFGHIJZ",
         {{'J', "3:1"}, {'I', "3:2"}}},
        {"the letter a partition has already",
         "SELECT DISK 1\r\nSELECT PARTITION 1\r\nASSIGN LETTER=D\r\n",
         0,
         {},
         "CDEFGHIZ",
         {{'D', "1:1"}}},
        {"a taken letter is refused and ends the script",
         "SELECT DISK 1\r\nSELECT PARTITION 1\r\nASSIGN LETTER=E\r\nREMOVE\r\n",
         4,
         {"The specified drive letter is not free to be assigned."},
         "CDEFGHIZ",
         {{'D', "1:1"}, {'E', "1:2"}}},
        {"with NOERR the script goes on after a refusal",
         "SELECT DISK 1\r\nSELECT PARTITION 1\r\nASSIGN LETTER=Z NOERR\r\nREMOVE NOERR\r\nEXIT\r\n",
         0,
         {"The specified drive letter is not free to be assigned.",
          "DiskPart successfully removed the drive letter or mount point."},
         "CEFGHIZ",
         {}},
        {"a letter that is not the volume's is not removed",
         "SELECT DISK 1\r\nSELECT PARTITION 2\r\nREMOVE LETTER=D\r\n",
         4,
         {"is not assigned to the selected volume."},
         "CDEFGHIZ",
         {{'D', "1:1"}}},
        {"the system drive keeps its letter",
         "SELECT DISK 0\r\nSELECT PARTITION 1\r\nREMOVE LETTER=C\r\n",
         4,
         {"The drive letter of the system volume cannot be removed."},
         "CDEFGHIZ",
         {{'C', "0:1"}}},
        {"a disk the machine does not have",
         "SELECT DISK 9\r\nSELECT PARTITION 1\r\nREMOVE\r\n",
         5,
         {"The disk you specified is not valid."},
         "CDEFGHIZ",
         {}},
        {"a partition the disk does not have",
         "SELECT DISK 1\r\nSELECT PARTITION 5\r\nREMOVE\r\n",
         5,
         {"The specified partition is not valid."},
         "CDEFGHIZ",
         {}},
        {"no selection", "ASSIGN LETTER=K\r\n", 5, {"There is no volume selected."}, "CDEFGHIZ", {}},
        {"a partition without a disk",
         "SELECT PARTITION 1\r\n",
         5,
         {"There is no disk selected to set the partition."},
         "CDEFGHIZ",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Letters persist between runs, so without a new PC a row would start from what the row
        // before it left behind.
        start({});
        ToolRun r = diskpart(c.script);
        EXPECT_EQ(r.code, c.code) << r.out;
        // An empty list checks no text; such rows rely on the exit code and the letters alone.
        for (const char* text : c.said)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        EXPECT_EQ(letters(), c.letters);
        for (const auto& [l, where] : c.behind) EXPECT_EQ(behind(l), where) << l;
    }
}

// Wrong letters, numbers and commands end the script at once, NOERR or not, and change nothing.
TEST_F(DiskPart, BadArgumentsAreRefused) {
    // This selects 1:2, the volume behind E:, so the REMOVE LETTER=E that follows each bad line
    // would succeed if the script ever got that far.
    const std::string select = "SELECT DISK 1\r\nSELECT PARTITION 2\r\n";
    // NOERR stands on several of these lines to show that it only forgives a refused request, not
    // a malformed one. The bytes \xc3\x84 are a single non-ASCII letter in UTF-8, and 0x2 shows
    // that hexadecimal numbers are not taken.
    const char* bad[] = {
        "ASSIGN LETTER=A NOERR",
        "ASSIGN LETTER=B NOERR",
        "ASSIGN LETTER=CD NOERR",
        "ASSIGN LETTER=1 NOERR",
        "ASSIGN LETTER= NOERR",
        "ASSIGN LETTER=K; NOERR",
        "REMOVE LETTER=\xc3\x84 NOERR",
        "ASSIGN MOUNT=C:\\x",
        "REMOVE LETTER=E LETTER=F",
        "SELECT DISK -1",
        "SELECT DISK 1234",
        "SELECT DISK x",
        "SELECT DISK",
        "SELECT PARTITION 0x2",
        "SELECT VOLUME AB",
        "SELECT DISK 1 2",
        "FORMAT FS=NTFS QUICK NOERR",
        "CLEAN",
        "EXIT NOW",
        "RESCAN ALL",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        start({});
        ToolRun r = diskpart(select + line + "\r\nREMOVE LETTER=E\r\nEXIT\r\n");
        EXPECT_EQ(r.code, 5) << r.out;
        // The missing success message and the unchanged letters together show that the REMOVE
        // after the bad line did not run.
        EXPECT_EQ(r.out.find("successfully removed"), std::string::npos) << r.out;
        EXPECT_EQ(letters(), "CDEFGHIZ");
    }
}

TEST_F(DiskPart, CommandLineAndScriptFile) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* said;
    };
    // The file does not exist, yet the rows with a wrong switch or an extra argument expect 2 and
    // not 3: the command line is judged before the script is opened.
    const std::string missing = z_path(pc->root() + "/none.txt");
    const Case cases[] = {
        {{}, 2, "Usage: diskpart /s SCRIPT"},
        {{"/s"}, 2, "Usage"},
        {{"/x", missing}, 2, "Usage"},
        {{"/s", missing, "extra"}, 2, "Usage"},
        {{"/s", missing}, 3, "The script file could not be opened"},
    };
    for (const Case& c : cases) {
        ToolRun r = tool("diskpart.exe", c.args);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    // An empty script does nothing.
    EXPECT_EQ(diskpart("").code, 0);
    // A NUL byte: not a text file.
    ToolRun r = diskpart(std::string("SELECT DISK 1\r\n\0\r\n", 18));
    // The length 18 is given by hand because a plain C string would end at the NUL: 15 bytes for
    // the first line with its line break, 1 for the NUL and 2 for the last line break. The first
    // line is valid, so the refusal is due to the NUL.
    EXPECT_EQ(r.code, 3) << r.out;
}

// The script is read in the ANSI code page: Windows-1252 text is fine there, not under UTF-8.
TEST_F(DiskPart, ScriptInTheAnsiCodePage) {
    // In UTF-8 the byte E9 must be followed by continuation bytes, and "m" is not one, so the text
    // is malformed there. In Windows-1252 it is a plain accented letter.
    const std::string text = "REM Sch\xe9ma de disque\r\nSELECT DISK 1\r\nSELECT PARTITION 1\r\nREMOVE\r\n";
    ToolRun r = diskpart(text);
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_NE(r.out.find("not in the ANSI code page"), std::string::npos) << r.out;
    // D: is still there although the bad byte is only in a remark: the whole script is refused
    // before its first command takes effect.
    EXPECT_EQ(letters(), "CDEFGHIZ");

    // The PC is built by hand here because start() can only set keys in the "Windows" section, and
    // the code page is in "Machine".
    pc = std::make_unique<testkit::VirtualPC>();
    fixtures::standard_pc(*pc);
    pc->set("Machine", "AnsiCodePage", "1252");
    pc->install();
    script = pc->root() + "/scripts.txt";
    r = diskpart(text);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(letters(), "CEFGHIZ");
}

// Windows XP counts the extended partition: on disk 1 it is partition 3 and holds no volume.
TEST_F(DiskPart, OlderWindowsCountTheExtendedPartition) {
    start({{"Version", "5.1.2600"}});
    ToolRun r = diskpart("SELECT DISK 1\r\nSELECT PARTITION 3\r\nASSIGN LETTER=K\r\n");
    EXPECT_EQ(r.code, 5) << r.out;
    EXPECT_NE(r.out.find("extended partition"), std::string::npos) << r.out;
    // The refused script changed nothing, so the same PC can be used again. With the extended
    // partition counted as 3, the logicals 5 and 6 become 4 and 5, so PARTITION 5 is 1:6 and its
    // letter moves from G to K.
    r = diskpart("SELECT DISK 1\r\nSELECT PARTITION 5\r\nASSIGN LETTER=K\r\nLIST PARTITION\r\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(behind('K'), "1:6");
    EXPECT_EQ(behind('G'), "-");
    EXPECT_NE(r.out.find("Partition 3    Extended"), std::string::npos) << r.out;
}

// Builds one 16-byte MBR partition entry: the type at offset 4, the first sector at 8 and the
// sector count at 12. The remaining bytes, among them the old cylinder/head/sector fields, stay
// zero.
std::string entry(uint8_t type, uint32_t start, uint32_t count) {
    std::string e(16, '\0');
    e[4] = (char)type;
    // Both numbers are stored low byte first: 2,048 is 0x800 and becomes 00 08 00 00.
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = (char)(start >> (8 * i));
        e[12 + i] = (char)(count >> (8 * i));
    }
    return e;
}

// A disk whose third primary lies after the extended partition: 1 FAT16 at 2,048; 2 extended at 10,240
// holding 5 at 12,288; 3 NTFS at 32,768. Windows 7 counts 1, 3, 5; Vista 1, 5, 3; XP 1, 2, 5, 3.
TEST_F(DiskPart, NumberingFollowsTheWindowsVersion) {
    struct Case {
        const char* version;
        std::vector<int> table; // the description's number of diskpart's partitions 1, 2, ...
    };
    const Case cases[] = {{"6.1.7601", {1, 3, 5}}, {"6.0.6002", {1, 5, 3}}, {"5.1.2600", {1, 2, 5, 3}}};
    for (const Case& c : cases) {
        // Goes one past the end of the table, so that a number the disk does not have is tried as
        // well: 4 on Windows 7 and Vista, 5 on XP.
        for (size_t n = 1; n <= c.table.size() + 1; ++n) {
            SCOPED_TRACE(std::string(c.version) + " partition " + std::to_string(n));
            start({{"Version", c.version}});
            // The standard PC ends at disk 3, so this one is disk 4. Its 48 MiB are 98,304
            // sectors, enough for the last partition, which ends at sector 40,960. The second
            // install() takes in the added disk.
            std::string disk = pc->add_disk(4, 48 << 20);
            pc->install();
            // The partition table starts at byte 446: four entries of 16 bytes, the last one
            // empty, reach byte 510, where the signature 55 AA closes the sector.
            fixtures::write_bytes(disk, 446,
                                  entry(0x06, 2048, 8192) + entry(0x0F, 10240, 20480) +
                                      entry(0x07, 32768, 8192) + std::string(16, '\0') + "\x55\xaa");
            // The extended partition begins with a boot record of its own. A logical partition's
            // start is counted from that record, so 2,048 here means sector 10,240 + 2,048 =
            // 12,288. The three empty entries end the chain after one logical.
            fixtures::write_bytes(disk, 10240ull * 512 + 446,
                                  entry(0x07, 2048, 8192) + std::string(48, '\0') + "\x55\xaa");
            ToolRun r = diskpart("SELECT DISK 4\r\nSELECT PARTITION " + std::to_string(n) +
                                 "\r\nASSIGN LETTER=K\r\n");
            // This must be tested first, because the branches below index the table with n - 1.
            if (n > c.table.size()) {
                EXPECT_EQ(r.code, 5) << r.out;
                EXPECT_EQ(behind('K'), "-");
            } else if (c.table[n - 1] == 2) {
                EXPECT_EQ(r.code, 5) << r.out; // the extended partition holds no volume
                EXPECT_EQ(behind('K'), "-");
            } else {
                EXPECT_EQ(r.code, 0) << r.out;
                // For example, on Vista n = 2 gives table[1] = 5, so K must lead to "4:5".
                EXPECT_EQ(behind('K'), "4:" + std::to_string(c.table[n - 1]));
            }
        }
    }
}

// A letter diskpart gave is a drive for everything afterwards: its type, its files, its volume device,
// and other programs (chkntfs) started later.
TEST_F(DiskPart, AnAssignedLetterIsADriveForEveryProcess) {
    // The folder is copied before the script runs, because afterwards there is no F: to look up.
    const std::string fFolder = qor::machine::find_drive(u'F')->folder;
    // PARTITION 3 is the logical 1:5 on Windows 7, the volume behind F:. The test stops here on
    // failure, since everything below needs K:.
    ASSERT_EQ(diskpart("SELECT DISK 1\r\nSELECT PARTITION 3\r\nREMOVE\r\nASSIGN LETTER=K\r\nEXIT\r\n").code,
              0);

    EXPECT_EQ(GetDriveTypeW(u"K:\\"), (UINT)DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"F:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    // K: shows the files F: showed.
    HANDLE h = CreateFileW(u"K:\\written.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Checked through the host's file system, so it proves that the file reached the old folder
    // and not just that K: agrees with itself.
    EXPECT_TRUE(fs::exists(fFolder + "/written.txt"));
    EXPECT_EQ(CreateFileW(u"F:\\written.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // \\.\K: is the partition's sectors (disk 1, partition 5 at sector 102,400).
    h = CreateFileW(u"\\\\.\\K:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char sector[512];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, sector, sizeof sector, &got, nullptr));
    CloseHandle(h);
    ASSERT_EQ(got, 512u);
    const std::string disk1 = qor::machine::find_disk(1)->path;
    EXPECT_EQ(std::string(sector, 512), fixtures::read_bytes(disk1, 102400ull * 512, 512));
    // An NTFS boot sector has this name at byte 3, after the jump instruction. It shows that a
    // real boot sector was read, as two blank sectors would also compare equal.
    EXPECT_EQ(std::string(sector + 3, 8), "NTFS    ");

    // Another process sees K: and no F:.
    EXPECT_EQ(tool("chkntfs.exe", {"/x", "K:"}).code, 0);
    ToolRun r = tool("chkntfs.exe", {"/x", "F:"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("F: is not a local disk drive"), std::string::npos) << r.out;
}

// The system starts diskpart by its bare name: found in the program folder, never through a shell.
TEST_F(DiskPart, StartedByItsBareName) {
    testkit::write_file(script, "SELECT DISK 1\r\nSELECT PARTITION 4\r\nREMOVE LETTER=G NOERR\r\nEXIT\r\n");
    // The quotes keep the script path a single argument even if it has spaces. The string is a
    // local, non-const one because CreateProcessW may write to the command line it is given.
    std::u16string cmd = qor_from_utf8("diskpart /s \"" + z_path(script) + "\"");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // With no application name given, the program is taken from the first word of the command
    // line, and ".exe" is added to it in the search.
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), (DWORD)WAIT_OBJECT_0);
    // 99 is not an exit code expected here, so a failed query cannot pass for success.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(code, 0u);
    // PARTITION 4 is 1:6, the volume behind G:. The letters are read only after the wait, when the
    // child has finished its changes.
    EXPECT_EQ(letters(), "CDEFHIZ");
}

} // namespace
