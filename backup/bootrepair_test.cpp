// Repairs after a restore. End to end: the system disk's partition with a boot store naming C:, backed up
// and restored onto another disk through the restore job, with the stand-ins diskpart, chkntfs and
// bcdedit of the program folder. Unit cases: the scripts and letters on the standard virtual PC, the
// check exclusion, the table reload, and the bcdedit commands the repairs give for fixed listings (this
// test program under the name bcdedit.exe prints a listing and logs its arguments).
#include "bootrepair.h"

#include "imagewriter_testutil.h"
#include "restore_testutil.h"

#include "QorLang.h"
#include "restoredisk.h"
#include "win_disk.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace rtest;

namespace {

// ---- The stand-in for fixed listings: prints $QOR_FAKE_BCD_OUTPUT for /v, logs each command line ----

struct ChildDispatch {
    ChildDispatch() {
        const std::vector<std::string> a = testkit::own_args();
        const char* out = getenv("QOR_FAKE_BCD_OUTPUT");
        if (a.empty() || !out || a[0].size() < 11 || a[0].compare(a[0].size() - 11, 11, "bcdedit.exe") != 0)
            return;
        std::string line;
        for (size_t i = 1; i < a.size(); ++i) line += (i > 1 ? "|" : "") + a[i];
        const std::string log = std::string(out) + ".log";
        testkit::write_file(log, (std::filesystem::exists(log) ? testkit::read_file(log) : "") + line + "\n");
        const std::string text = a.back() == "/v" ? testkit::read_file(out) : "The operation completed.\r\n";
        const ssize_t w = write(1, text.data(), text.size());
        _exit(w == (ssize_t)text.size() ? 0 : 1);
    }
} g_dispatch;

const auto* g_env = ::testing::AddGlobalTestEnvironment(new FileSystems);

const char kBootmgrId[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

std::string guid(int n) {
    char buf[40];
    snprintf(buf, sizeof buf, "{3b4d1a50-6f2e-4c1e-9a41-%012x}", n);
    return buf;
}

// ---- What the tools left ----

// The BootExecute value (chkntfs records its exclusions there).
using testkit::boot_execute;
using Strings = std::vector<std::u16string>;

// The drive letters the machine shows now.
std::string drives() {
    std::string s;
    const DWORD mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i)
        if (mask & (1u << i)) s += (char)('A' + i);
    return s;
}

// A store file of the bcdedit stand-in: entry id -> element -> value.
using StoreMap = std::map<std::string, std::map<std::string, std::string>>;
StoreMap parse_store(const std::string& text) {
    StoreMap m;
    std::string id;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 2 && line[0] == '[') {
            id = line.substr(1, line.size() - 2);
            m[id];
        } else if (size_t eq = line.find('='); !id.empty() && eq != std::string::npos) {
            m[id][line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return m;
}

// ---- A PC with a writable system folder ----

// The standard PC (D: 1/1, E: 1/2, F: 1/5, G: 1/6 on disk 1) with its system folder, where the scripts
// are written, present on C:.
struct RepairPc {
    testkit::VirtualPC pc;
    std::string c;
    explicit RepairPc(bool install = true) {
        fixtures::standard_pc(pc, true);
        c = pc.root() + "/drive-C";
        std::filesystem::create_directories(c + "/Windows/System32");
        if (install) pc.install();
    }
    std::string folder(char letter) const { return pc.root() + "/drive-" + std::string(1, letter); }
    std::string script() const { return testkit::read_file(c + "/Windows/System32/scripts.txt"); }
    void drop_script() const { std::filesystem::remove(c + "/Windows/System32/scripts.txt"); }
};

// The last errors shown through the channel's slot 10.
struct Reports {
    THREAD_GUI_OPS ops{};
    static inline std::vector<DWORD> errors;
    explicit Reports(QuietChannel& ch) {
        ops = *ch.record.ops;
        ops.report_error = [](THREAD_GUI_DATA*) { errors.push_back(GetLastError()); };
        ch.record.ops = &ops;
        errors.clear();
    }
};

struct Scripts : ::testing::Test {
    RepairPc m;
    QuietChannel ch;
    Reports reports{ch};
    void TearDown() override { qor_uninit_disk(); }
    _DISK_INFOMATION* disk1() {
        _DISK_INFOMATION* d = scan_disk(1);
        if (d) qor_win_assign_dev_seq(d);
        return d;
    }
};

// ---- diskpart scripts and their effect ----

TEST_F(Scripts, PartitionScriptsRemoveAndAssignTheLetter) {
    _DISK_INFOMATION* d = disk1();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(drives(), "CDEFGHIZ");
    BACKUP_PARTITION_INFO* f = part_at(d, 102400); // F:, the first logical: diskpart's partition 3
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->on_image.letter, 'F');
    EXPECT_EQ(remove_partition_letter(f), 1);
    EXPECT_EQ(m.script(),
              "SELECT DISK 1\r\nSELECT PARTITION 3\r\nREMOVE LETTER=F NOERR\r\nREMOVE NOERR\r\nEXIT\r\n");
    EXPECT_EQ(drives(), "CDEGHIZ");
    EXPECT_EQ(assign_partition_letter(f), 1);
    EXPECT_EQ(m.script(), "SELECT DISK 1\r\nSELECT PARTITION 3\r\nASSIGN LETTER=F NOERR\r\nEXIT\r\n");
    EXPECT_EQ(drives(), "CDEFGHIZ");

    // A or B counts as no letter: the partition's own letter goes, whatever it is.
    BACKUP_PARTITION_INFO* e = part_at(d, 83968);
    e->on_image.letter = 'B';
    EXPECT_EQ(remove_partition_letter(e), 1);
    EXPECT_EQ(m.script(), "SELECT DISK 1\r\nSELECT PARTITION 2\r\nREMOVE NOERR\r\nEXIT\r\n");
    EXPECT_EQ(drives(), "CDFGHIZ");
    EXPECT_TRUE(Reports::errors.empty());
}

TEST_F(Scripts, LettersThatCannotGoIntoAScriptAreRefused) {
    _DISK_INFOMATION* d = disk1();
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* e = part_at(d, 83968);
    for (char bad : {'?', 'A', 'b', '[', '"', '&', ' ', '\0', '\r', (char)0xC4}) {
        SCOPED_TRACE((int)(unsigned char)bad);
        m.drop_script();
        e->on_image.letter = bad;
        EXPECT_EQ(assign_partition_letter(e), 0);
        EXPECT_FALSE(std::filesystem::exists(m.c + "/Windows/System32/scripts.txt")) << "nothing written";
        // Removal names no letter: the partition's own goes.
        EXPECT_EQ(remove_partition_letter(e), 1);
        EXPECT_EQ(m.script(), "SELECT DISK 1\r\nSELECT PARTITION 2\r\nREMOVE NOERR\r\nEXIT\r\n");
    }
    // A partition that has no diskpart number, or one diskpart cannot take, is not named at all.
    for (INT seq : {0, -1, 1000}) {
        m.drop_script();
        e->on_image.letter = 'E';
        e->display_seq = seq;
        EXPECT_EQ(remove_partition_letter(e), 0) << seq;
        EXPECT_EQ(assign_partition_letter(e), 0) << seq;
        EXPECT_FALSE(std::filesystem::exists(m.c + "/Windows/System32/scripts.txt"));
    }
    EXPECT_EQ(remove_partition_letter(nullptr), 0);
    EXPECT_EQ(assign_disk_letters(nullptr), 0);
}

TEST_F(Scripts, DiskScriptsNameEveryPartitionInOneRun) {
    _DISK_INFOMATION* d = disk1();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(remove_disk_letters(d), 1);
    EXPECT_EQ(m.script(), "SELECT DISK 1\r\n"
                          "SELECT PARTITION 1\r\nREMOVE LETTER=D NOERR\r\nREMOVE NOERR\r\n"
                          "SELECT PARTITION 2\r\nREMOVE LETTER=E NOERR\r\nREMOVE NOERR\r\n"
                          "SELECT PARTITION 3\r\nREMOVE LETTER=F NOERR\r\nREMOVE NOERR\r\n"
                          "SELECT PARTITION 4\r\nREMOVE LETTER=G NOERR\r\nREMOVE NOERR\r\n"
                          "EXIT\r\n");
    EXPECT_EQ(drives(), "CHIZ");

    // New letters, as a whole-disk restore gives them.
    ASSERT_EQ(pick_disk_letters(d), 1);
    std::string given;
    for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
        if (qor_partition_is_backup(p)) given += p->on_image.letter;
    EXPECT_EQ(given, "DEFG") << "the first free letters from C";
    part_at(d, 83968)->on_image.letter = 'K';
    EXPECT_EQ(assign_disk_letters(d), 1);
    EXPECT_EQ(m.script(), "SELECT DISK 1\r\n"
                          "SELECT PARTITION 1\r\nASSIGN LETTER=D NOERR\r\n"
                          "SELECT PARTITION 2\r\nASSIGN LETTER=K NOERR\r\n"
                          "SELECT PARTITION 3\r\nASSIGN LETTER=F NOERR\r\n"
                          "SELECT PARTITION 4\r\nASSIGN LETTER=G NOERR\r\n"
                          "EXIT\r\n");
    EXPECT_EQ(drives(), "CDFGHIKZ");

    // A partition without a letter C to Z is left out of an assign script (the others still get
    // theirs), and the step counts as failed.
    part_at(d, 83968)->on_image.letter = '?';
    part_at(d, 120832)->on_image.letter = 'N';
    EXPECT_EQ(assign_disk_letters(d), 0);
    EXPECT_EQ(m.script(), "SELECT DISK 1\r\n"
                          "SELECT PARTITION 1\r\nASSIGN LETTER=D NOERR\r\n"
                          "SELECT PARTITION 3\r\nASSIGN LETTER=F NOERR\r\n"
                          "SELECT PARTITION 4\r\nASSIGN LETTER=N NOERR\r\n"
                          "EXIT\r\n");
    EXPECT_EQ(drives(), "CDFHIKNZ");
}

// A disk of more partitions than one script holds: the script keeps whole commands only, ends with
// EXIT, stays within 1,023 bytes, and the step fails.
TEST_F(Scripts, LongDiskScriptHoldsWholeCommands) {
    struct Case {
        int parts;
        bool assign;
        int expect;
    } cases[] = {{17, false, 1}, {18, false, 0}, {24, false, 0}, {22, true, 1}, {24, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.parts) + (c.assign ? " assign" : " remove"));
        wtest::Disks disks;
        _DISK_INFOMATION* d = disks.add_disk(2000000, 0x1234, u"QOR TEST DISK", 0);
        d->number = 9; // not described: diskpart runs and finds no such disk
        for (int i = 0; i < c.parts; ++i) {
            BACKUP_PARTITION_INFO* p = disks.add_part(d, 2048 + 4096ull * i, 4096);
            p->on_image.letter = (CHAR)('C' + i);
            p->display_seq = i + 1;
        }
        m.drop_script();
        EXPECT_EQ(c.assign ? assign_disk_letters(d) : remove_disk_letters(d), c.expect);
        const std::string s = m.script();
        EXPECT_LE(s.size(), 1023u);
        std::string expected = "SELECT DISK 9\r\n";
        for (int i = 0; i < c.parts; ++i) {
            const std::string l(1, (char)('C' + i));
            const std::string piece = "SELECT PARTITION " + std::to_string(i + 1) + "\r\n" +
                                      (c.assign ? "ASSIGN LETTER=" + l + " NOERR\r\n"
                                                : "REMOVE LETTER=" + l + " NOERR\r\nREMOVE NOERR\r\n");
            if (expected.size() + piece.size() + 6 > 1023) break;
            expected += piece;
        }
        expected += "EXIT\r\n";
        EXPECT_EQ(s, expected);
    }
}

TEST_F(Scripts, ScriptFileIsReplacedAndFailuresAreReported) {
    const std::u16string path = script_file_path();
    EXPECT_EQ(path, u"C:\\Windows\\System32\\scripts.txt");
    const std::string longer(3000, 'x');
    ASSERT_EQ(write_script_file(path.c_str(), longer.data(), (DWORD)longer.size()), 1);
    EXPECT_EQ(m.script(), longer);
    ASSERT_EQ(write_script_file(path.c_str(), "EXIT\r\n", 6), 1);
    EXPECT_EQ(m.script(), "EXIT\r\n") << "a new file, not an overwritten start";
    EXPECT_TRUE(Reports::errors.empty());

    EXPECT_EQ(write_script_file(u"C:\\No such folder\\scripts.txt", "EXIT\r\n", 6), 0);
    ASSERT_EQ(Reports::errors.size(), 1u) << "the last error shown";
    EXPECT_NE(Reports::errors[0], 0u);
    // Without the system folder no script can be written: the step fails, diskpart is not started.
    std::filesystem::remove_all(m.c + "/Windows");
    _DISK_INFOMATION* d = disk1();
    EXPECT_EQ(remove_partition_letter(part_at(d, 2048)), 0);
    EXPECT_EQ(drives(), "CDEFGHIZ");
    EXPECT_EQ(Reports::errors.size(), 2u);
}

// ---- letters ----

TEST_F(Scripts, PickLetters) {
    _DISK_INFOMATION* d = disk1();
    ASSERT_NE(d, nullptr);
    BACKUP_PARTITION_INFO* p = part_at(d, 2048);
    EXPECT_EQ(pick_partition_letter(p), 1);
    EXPECT_EQ(p->on_image.letter, 'D') << "a letter from C to Z is kept";
    p->on_image.letter = 'e';
    EXPECT_EQ(pick_partition_letter(p), 1);
    EXPECT_EQ(p->on_image.letter, 'e');
    for (char none : {'A', 'B', '?', '\0', '['}) {
        p->on_image.letter = none;
        EXPECT_EQ(pick_partition_letter(p), 1);
        EXPECT_EQ(p->on_image.letter, 'J') << "the first free letter";
    }
    EXPECT_EQ(pick_partition_letter(nullptr), 0);
}

TEST(PickLetters, RunningOut) {
    RepairPc m(false);
    for (char c = 'J'; c <= 'W'; ++c) m.pc.add_drive(c);
    m.pc.install(); // free: X and Y (Z is the host)
    wtest::Disks disks;
    _DISK_INFOMATION* d = disks.add_disk(2000000, 0x1234, u"QOR TEST DISK", 0);
    BACKUP_PARTITION_INFO* a = disks.add_part(d, 2048, 4096);
    BACKUP_PARTITION_INFO* ext = disks.add_part(d, 8192, 20480, 0x0F, PART_FLAG_EXTENDED);
    BACKUP_PARTITION_INFO* b = disks.add_part(d, 10240, 4096, 0x07, PART_FLAG_LOGICAL);
    BACKUP_PARTITION_INFO* c = disks.add_part(d, 16384, 4096, 0x07, PART_FLAG_LOGICAL);
    ext->on_image.letter = '?';
    EXPECT_EQ(pick_disk_letters(d), 0);
    EXPECT_EQ(a->on_image.letter, 'X');
    EXPECT_EQ(b->on_image.letter, 'Y');
    EXPECT_EQ(c->on_image.letter, 'C') << "out of letters: its own stays";
    EXPECT_EQ(ext->on_image.letter, '?') << "the extended partition gets none";

    c->on_image.letter = 'A';
    EXPECT_EQ(pick_partition_letter(c), 1);
    EXPECT_EQ(c->on_image.letter, 'X');
    m.pc.add_drive('X');
    m.pc.add_drive('Y');
    m.pc.install();
    c->on_image.letter = 'A';
    EXPECT_EQ(pick_partition_letter(c), 0);
    EXPECT_EQ(c->on_image.letter, 'A');
}

// ---- check exclusion ----

TEST_F(Scripts, CheckExclusionNamesTheWholeDiskInOneRun) {
    _DISK_INFOMATION* d = disk1();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(boot_execute().empty());
    exclude_disk_check(d);
    // chkntfs /x replaces its list on each run: all four drives stay excluded only when named together.
    EXPECT_EQ(boot_execute(), Strings{u"autocheck autochk /k:D /k:E /k:F /k:G *"});

    // Letters that are not C to Z are left out.
    part_at(d, 83968)->on_image.letter = '&';
    part_at(d, 102400)->on_image.letter = 'B';
    exclude_disk_check(d);
    EXPECT_EQ(boot_execute(), Strings{u"autocheck autochk /k:D /k:G *"});
    exclude_partition_check(part_at(d, 83968));
    EXPECT_EQ(boot_execute(), Strings{u"autocheck autochk /k:D /k:G *"}) << "nothing run";
    exclude_partition_check(part_at(d, 120832));
    EXPECT_EQ(boot_execute(), Strings{u"autocheck autochk /k:G *"});
    for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
        p->on_image.letter = '?';
    exclude_disk_check(d);
    EXPECT_EQ(boot_execute(), Strings{u"autocheck autochk /k:G *"}) << "no letter: nothing run";
    exclude_disk_check(nullptr);
    exclude_partition_check(nullptr);
}

// ---- partition-table reload ----

TEST_F(Scripts, TableReloadSucceedsOrIsReported) {
    std::vector<DWORD>& reported = Reports::errors;
    EXPECT_EQ(reload_partition_table(u"\\\\.\\PHYSICALDRIVE1"), 1);
    EXPECT_TRUE(reported.empty());
    struct Case {
        const WCHAR* device;
        const char* why;
    } cases[] = {
        {u"\\\\.\\PHYSICALDRIVE29", "a disk the machine does not have"},
        {u"\\\\.\\D:", "a volume: not a disk"},
        {u"", "no device"},
        {nullptr, "no device"},
    };
    for (const Case& c : cases) {
        reported.clear();
        SetLastError(0);
        EXPECT_EQ(reload_partition_table(c.device), 0) << c.why;
        ASSERT_EQ(reported.size(), 1u) << c.why;
        EXPECT_NE(reported[0], 0u) << c.why;
    }
}

// ---- Boot entries for fixed listings ----

struct FakeEntry {
    const char* heading;
    std::vector<std::pair<std::string, std::string>> lines;
};

std::string listing(const std::vector<FakeEntry>& entries) {
    std::string s;
    for (const FakeEntry& e : entries) {
        s += "\r\n" + std::string(e.heading) + "\r\n" + std::string(strlen(e.heading), '-') + "\r\n";
        for (const auto& [k, v] : e.lines)
            s += k + std::string(k.size() < 24 ? 24 - k.size() : 1, ' ') + v + "\r\n";
    }
    return s;
}

FakeEntry manager(const std::string& device) {
    return {"Windows Boot Manager", {{"identifier", kBootmgrId}, {"device", device}, {"timeout", "30"}}};
}
FakeEntry loader(const std::string& id, const std::string& path, const std::string& device,
                 const std::string& osdevice) {
    FakeEntry e{"Windows Boot Loader", {{"identifier", id}}};
    if (!device.empty()) e.lines.push_back({"device", device});
    e.lines.push_back({"path", path});
    if (!osdevice.empty()) e.lines.push_back({"osdevice", osdevice});
    return e;
}
const char kWinload[] = "\\Windows\\system32\\winload.exe";

// A restore disk laid out anew: its partitions start elsewhere than their sources.
struct RestoreLayout {
    wtest::Disks image, restore;
    _DISK_INFOMATION* rd = nullptr;
    std::vector<BACKUP_PARTITION_INFO*> src, dst;
    // Source partitions at starts[i], restored at starts[i] / 2 + 63 with letters[i].
    RestoreLayout(const std::vector<UINT64>& starts, const std::string& letters) {
        _DISK_INFOMATION* id = image.add_disk(2000000, 0x1111);
        rd = restore.add_disk(2000000, 0x1111);
        rd->disk_type = DEVICE_RESTORE;
        for (size_t i = 0; i < starts.size(); ++i) {
            src.push_back(image.add_part(id, starts[i], 4096));
            BACKUP_PARTITION_INFO* p = restore.add_part(rd, starts[i] / 2 + 63, 4096);
            p->private_data = src.back();
            p->on_image.letter = letters[i];
            dst.push_back(p);
        }
    }
};

// A program folder whose bcdedit.exe is this program; the drives' folders of the standard PC.
struct BootEntries : ::testing::Test {
    RepairPc m;
    QuietChannel ch;
    Reports reports{ch};
    testkit::TempDir dir;
    std::u16string saved;
    std::string output;

    void SetUp() override {
        saved = g_strAppPath;
        const std::string folder = dir.path() + "/program folder";
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                        folder + "/bcdedit.exe");
        QorLangReset((wtest::win(folder) + u"\\").c_str());
        output = dir.file("listing.txt");
        setenv("QOR_FAKE_BCD_OUTPUT", output.c_str(), 1);
    }
    void TearDown() override {
        QorLangReset(saved.c_str());
        unsetenv("QOR_FAKE_BCD_OUTPUT");
        qor_uninit_disk();
    }
    void serve(const std::vector<FakeEntry>& entries) {
        testkit::write_file(output, listing(entries));
        std::filesystem::remove(output + ".log");
    }
    // The command lines bcdedit was started with since serve(), arguments joined by '|'.
    std::vector<std::string> calls() {
        std::vector<std::string> v;
        if (!std::filesystem::exists(output + ".log")) return v;
        std::istringstream in(testkit::read_file(output + ".log"));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    // Files on a drive's folder: a store (any bytes: this bcdedit prints the listing it is given) and
    // the loaders.
    void put(char letter, bool store, bool ntldr, bool winload) {
        const std::string f = m.folder(letter);
        if (store) {
            std::filesystem::create_directories(f + "/Boot");
            testkit::write_file(f + "/Boot/BCD", "store");
        }
        if (ntldr) testkit::write_file(f + "/ntldr", "loader");
        if (winload) {
            std::filesystem::create_directories(f + "/Windows/System32");
            testkit::write_file(f + "/Windows/System32/winload.exe", "loader");
        }
    }
};

std::string set(const std::string& store, const std::string& id, const char* element, char letter) {
    return "/store|" + store + "|/set|" + id + "|" + element + "|partition=" + std::string(1, letter) + ":";
}

const std::string kHostile[] = {
    "{bootmgr} /set {bootmgr} device partition=Q:", "\"{bootmgr}\"", "{3b4d1a50-6f2e-4c1e-9a41-00000000000}",
    "{3b4d1a50-6f2e-4c1e-9a41-00000000000g}",       "bootmgr",       "{default}&calc",
};

TEST_F(BootEntries, PartitionRepairFollowsTheLoadersOnThePartition) {
    const std::string st = "D:\\Boot\\BCD";
    const std::vector<FakeEntry> entries = {
        manager("partition=C:"),
        loader(guid(1), kWinload, "partition=C:", "partition=C:"),
        loader(guid(2), kWinload, "boot", "boot"), // names the boot partition: kept
        loader(guid(3), "\\ntldr", "partition=C:", ""),
        loader(guid(4), kWinload, "", ""), // no device: set
        loader(kHostile[0], kWinload, "partition=C:", "partition=C:"),
        loader(kHostile[1], kWinload, "partition=C:", "partition=C:"),
        {"Windows Memory Tester",
         {{"identifier", guid(5)}, {"device", "partition=C:"}, {"path", "\\boot\\memtest.exe"}}},
        {"Windows Boot Loader", {{"device", "partition=C:"}, {"path", kWinload}}}, // no identifier
    };
    struct Case {
        const char* name;
        bool ntldr, winload;
        std::vector<std::string> sets;
    } cases[] = {
        {"both loaders",
         true,
         true,
         {set(st, kBootmgrId, "device", 'D'), set(st, guid(1), "device", 'D'),
          set(st, guid(1), "osdevice", 'D'), set(st, guid(3), "device", 'D'), set(st, guid(4), "device", 'D'),
          set(st, guid(4), "osdevice", 'D')}},
        {"winload only",
         false,
         true,
         {set(st, kBootmgrId, "device", 'D'), set(st, guid(1), "device", 'D'),
          set(st, guid(1), "osdevice", 'D'), set(st, guid(4), "device", 'D'),
          set(st, guid(4), "osdevice", 'D')}},
        {"ntldr only", true, false, {set(st, kBootmgrId, "device", 'D'), set(st, guid(3), "device", 'D')}},
        {"no loader", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m.folder('D'));
        std::filesystem::create_directories(m.folder('D'));
        put('D', true, c.ntldr, c.winload);
        _DISK_INFOMATION* d = scan_disk(1);
        serve(entries);
        EXPECT_EQ(bcd_fix_partition(part_at(d, 2048)), 0);
        std::vector<std::string> expected{"/store|" + st + "|/v"};
        expected.insert(expected.end(), c.sets.begin(), c.sets.end());
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(BootEntries, LettersOutsideCToZAreNeverPassedOn) {
    // B: holds a store and the loaders (a letter valid for file probes), but no command may name it.
    m.pc.add_drive('B');
    m.pc.install();
    put('B', true, true, true);
    put('D', true, false, false);
    _DISK_INFOMATION* d = scan_disk(1);
    BACKUP_PARTITION_INFO* e = part_at(d, 83968);
    e->on_image.letter = 'B';
    serve({manager("partition=C:"), loader(guid(1), kWinload, "partition=C:", "partition=C:")});
    EXPECT_EQ(bcd_partition_needs_fix(e, e), 1);
    EXPECT_EQ(bcd_fix_partition(e), 0);
    EXPECT_TRUE(calls().empty()) << "its store is not even listed";

    // The loader found on B: during a whole-disk repair keeps its entry as it was.
    RestoreLayout l({2048, 400000}, "DB");
    l.dst[0]->on_image.boot_flag = 1;
    EXPECT_EQ(bcd_fix_disk_by_search(l.rd), 0);
    const std::string st = "D:\\Boot\\BCD";
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"/store|" + st + "|/v", set(st, kBootmgrId, "device", 'D')}));
    EXPECT_EQ(l.dst[1]->on_image.boot_fields.bcd_flag, 3u) << "taken as the loader's partition";

    // Direct: every check holds before anything runs.
    serve({});
    for (const std::string& id : kHostile)
        EXPECT_EQ(bcd_set_device(u"D:\\Boot\\BCD", id.c_str(), FALSE, u'D'), 0) << id;
    EXPECT_EQ(bcd_set_device(u"D:\\Boot\\BCD", nullptr, FALSE, u'D'), 0);
    for (WCHAR l : {u'A', u'B', u'?', u'"', u'&', u'\0', (WCHAR)(0x100 + u'D')})
        EXPECT_EQ(bcd_set_device(u"D:\\Boot\\BCD", "{bootmgr}", TRUE, l), 0) << (int)l;
    for (const WCHAR* path : {u"D:\\Boot\\BCD\" /set {bootmgr} device boot", u"B:\\Boot\\BCD", u"Boot\\BCD"})
        EXPECT_EQ(bcd_set_device(path, "{bootmgr}", FALSE, u'D'), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(bcd_set_device(u"D:\\Boot\\BCD", "{Current}", TRUE, u'e'), 1);
    EXPECT_EQ(calls(), std::vector<std::string>{"/store|D:\\Boot\\BCD|/set|{Current}|osdevice|partition=e:"});
}

TEST_F(BootEntries, WhichRestoredPartitionsNeedARepair) {
    put('D', false, false, true); // D: (1/1, primary) holds winload.exe, no store
    put('E', true, true, false);  // E: (1/2, primary) holds a store and ntldr
    put('F', true, true, true);   // F: (1/5) is a logical partition
    _DISK_INFOMATION* live = scan_disk(1);
    wtest::Disks image;
    _DISK_INFOMATION* id = image.add_disk(147456, 0x51A70001);
    BACKUP_PARTITION_INFO* s = image.add_part(id, 2048, 81920, 0x0C);
    BACKUP_PARTITION_INFO* sl = image.add_part(id, 100352, 36864, 0x0F, PART_FLAG_EXTENDED);
    BACKUP_PARTITION_INFO* slog = image.add_part(id, 102400, 16384, 0x07, PART_FLAG_LOGICAL);
    (void)sl;
    BACKUP_PARTITION_INFO* d = part_at(live, 2048);
    BACKUP_PARTITION_INFO* e = part_at(live, 83968);
    BACKUP_PARTITION_INFO* f = part_at(live, 102400);
    struct Case {
        const char* name;
        DWORD kind;
        UINT64 bootStart;
        BACKUP_PARTITION_INFO *src, *dest;
        int want;
    } cases[] = {
        {"held the surveyed boot manager, winload", 2, 2048, s, d, 1},
        {"surveyed, but the boot manager lay elsewhere; no store", 2, 83968, s, d, 0},
        {"not surveyed, no store", 1, 0, s, d, 0},
        {"a store and ntldr", 1, 0, s, e, 1},
        {"logical destination", 2, 102400, slog, f, 0},
        {"logical source", 2, 102400, slog, e, 0},
    };
    for (const Case& c : cases) {
        id->boot_kind = c.kind;
        id->boot_part_start = c.bootStart;
        EXPECT_EQ(bcd_partition_needs_fix(c.src, c.dest), c.want) << c.name;
    }
    std::filesystem::remove(m.folder('E') + "/ntldr");
    EXPECT_EQ(bcd_partition_needs_fix(s, e), 0) << "a store without a loader";
    EXPECT_EQ(bcd_partition_needs_fix(nullptr, e), 0);
    EXPECT_EQ(bcd_partition_needs_fix(s, nullptr), 0);
}

TEST_F(BootEntries, SurveyedDiskEntriesFollowTheirPartitions) {
    put('D', true, false, false);
    // Imaged: 1 at 2048 held the boot manager and loaders 1, 2 and 6; 2 at 400000 loader 3; 3 at 600000
    // nothing. Restored at 1087, 200063 and 300063 as D:, E: and F:.
    RestoreLayout l({2048, 400000, 600000}, "DEF");
    l.rd->boot_kind = 2;
    l.rd->boot_part_start = 2048;
    PART_BOOT_FIELDS& f1 = l.dst[0]->on_image.boot_fields;
    f1 = {1, {1, 2, 6}, {0, 600000, 0}};
    PART_BOOT_FIELDS& f2 = l.dst[1]->on_image.boot_fields;
    f2 = {1, {3, 4, 9}, {0, 123456, 0}}; // 4: its osdevice's partition is gone; 9: past the listing
    serve({
        manager("partition=C:"),
        loader(guid(1), kWinload, "partition=C:", "partition=C:"), // 1: on 1, system on 1
        loader(guid(2), kWinload, "partition=C:", "partition=G:"), // 2: on 1, system on 3
        loader(guid(3), kWinload, "partition=H:", "boot"),         // 3: on 2, system "boot": kept
        loader(guid(4), kWinload, "partition=H:", "partition=I:"), // 4: skipped
        loader(guid(5), kWinload, "partition=C:", "partition=C:"), // 5: not recorded
        loader(kHostile[2], kWinload, "", "partition=C:"),         // 6: refused
    });
    EXPECT_EQ(bcd_fix_disk_by_survey(l.rd), 0);
    const std::string st = "D:\\Boot\\BCD";
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "/store|" + st + "|/v",
                           set(st, kBootmgrId, "device", 'D'),
                           set(st, guid(1), "device", 'D'),
                           set(st, guid(1), "osdevice", 'D'),
                           set(st, guid(2), "device", 'D'),
                           set(st, guid(2), "osdevice", 'F'), // found by its source's start
                           set(st, guid(3), "device", 'E'),
                       }));

    // A boot manager that lay nowhere on the restored disk, or a listing without a boot manager first:
    // nothing is changed.
    l.rd->boot_part_start = 4096;
    serve({manager("partition=C:"), loader(guid(1), kWinload, "partition=C:", "partition=C:")});
    bcd_fix_disk_by_survey(l.rd);
    EXPECT_TRUE(calls().empty());
    l.rd->boot_part_start = 2048;
    serve({loader(guid(1), kWinload, "partition=C:", "partition=C:"), manager("partition=C:")});
    bcd_fix_disk_by_survey(l.rd);
    EXPECT_EQ(calls(), std::vector<std::string>{"/store|" + st + "|/v"});
}

TEST_F(BootEntries, SearchedDiskLoadersGoToSuccessivePartitions) {
    put('D', true, false, true); // active, with the store and Windows
    put('E', false, false, true);
    put('F', false, true, false);
    RestoreLayout l({2048, 400000, 600000}, "DEF");
    l.rd->boot_kind = 1;
    for (BACKUP_PARTITION_INFO* p : l.dst) p->on_image.boot_flag = 0;
    l.dst[0]->on_image.boot_flag = 1;
    serve({
        manager("boot"), // kept
        loader(guid(1), kWinload, "partition=C:", "partition=C:"),
        loader(guid(2), kWinload, "partition=C:", "boot"),
        loader(guid(3), kWinload, "", ""),
        loader(guid(4), "\\ntldr", "partition=C:", ""),
        loader(guid(5), "\\NTLDR", "boot", ""),
        loader(kHostile[5], kWinload, "partition=C:", "partition=C:"),
        {"Windows Memory Tester",
         {{"identifier", guid(6)}, {"device", "partition=C:"}, {"path", "\\boot\\memtest.exe"}}},
    });
    EXPECT_EQ(bcd_fix_disk_by_search(l.rd), 0);
    const std::string st = "D:\\Boot\\BCD";
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "/store|" + st + "|/v",
                           set(st, guid(1), "device", 'D'),
                           set(st, guid(1), "osdevice", 'D'),
                           set(st, guid(2), "device", 'E'),
                           set(st, guid(3), "device", 'D'), // all taken: the first again
                           set(st, guid(3), "osdevice", 'D'),
                           set(st, guid(4), "device", 'F'),
                       }));
    for (BACKUP_PARTITION_INFO* p : l.dst) EXPECT_EQ(p->on_image.boot_fields.bcd_flag, 3u);
    EXPECT_EQ(find_partition_by_start(l.rd, 400000), l.dst[1]);
    EXPECT_EQ(find_partition_by_start(l.rd, l.dst[1]->start), nullptr);

    // Without an active partition nothing is listed.
    l.dst[0]->on_image.boot_flag = 0;
    serve({manager("partition=C:")});
    bcd_fix_disk_by_search(l.rd);
    EXPECT_TRUE(calls().empty());
}

// ---- End to end: restore onto another disk with the stand-ins ----

// The system disk's store: the boot manager, Windows, a memory tester on C:, and a loader on "boot".
std::string system_store() {
    return std::string("bcdstore 1\n\n[") + kBootmgrId +
           "]\ntype=bootmgr\ndevice=partition=C:\ndescription=Windows Boot Manager\ndefault=" + guid(1) +
           "\ntimeout=30\n\n[" + guid(1) +
           "]\ntype=osloader\ndevice=partition=C:\npath=\\Windows\\system32\\winload.exe\ndescription="
           "Windows "
           "7\nosdevice=partition=C:\nsystemroot=\\Windows\n\n[" +
           guid(2) + "]\ntype=memtest\ndevice=partition=C:\npath=\\boot\\memtest.exe\n\n[" + guid(3) +
           "]\ntype=osloader\ndevice=boot\npath=\\Windows\\system32\\winload.exe\nosdevice=boot\n";
}

// The standard PC with K: as the backup drive, the system folder on C:, C:'s store and Windows, and a
// disk 4 whose partition 1 is seen as `letter` (its folder standing for the restored file system: it
// holds a copy of C:'s files).
struct AfterRestore : ::testing::Test {
    Machine m{false};
    JobChannel ch;
    testkit::TempDir tmp;
    std::string dest;

    void SetUp() override { qor_restore_set_waits(0, 0); }
    void TearDown() override {
        libqorimg_unload_image(libqorimg_get_storage_data());
        qor_uninit_disk();
    }
    void build(bool systemCopy, UINT64 blankSectors, char letter) {
        const std::string c = m.pc.root() + "/drive-C";
        std::filesystem::create_directories(c + "/Windows/System32");
        std::filesystem::create_directories(c + "/Boot");
        testkit::write_file(c + "/Boot/BCD", system_store());
        testkit::write_file(c + "/Windows/System32/winload.exe", "loader");
        if (systemCopy)
            fixtures::add_disk(m.pc, 4, fixtures::Image::System);
        else
            m.add_blank_disk(4, blankSectors);
        if (letter) {
            dest = m.pc.add_drive(letter, "fixed", false, 4, 1);
            std::filesystem::copy(c + "/Boot", dest + "/Boot");
            std::filesystem::create_directories(dest + "/Windows/System32");
            std::filesystem::copy(c + "/Windows/System32/winload.exe",
                                  dest + "/Windows/System32/winload.exe");
        }
        m.pc.install();
    }
    std::string script() { return testkit::read_file(m.pc.root() + "/drive-C/Windows/System32/scripts.txt"); }
    int take_disk_snapshot(DWORD number) {
        libqorimg_unload_image(libqorimg_get_storage_data());
        _DISK_INFOMATION* d = scan_disk(number);
        if (!d) return -2;
        d->selected = TRUE;
        _BACKUP_SETTING_ s{};
        s.Path = u"K:\\backup\\";
        s.Basename = u"vxbackup";
        s.BackType = BACKUP_TYPE_BASELINE;
        s.CompressLevel = 1;
        s.MaxFileSize = 0xFFFFFFFFll;
        s.bWinpe = 1;
        const JobEnd e = run_job(ch, [&] { return QorStartBackup(&s, libqordisk_get_disk_list()); });
        return e.ended ? (int)(DWORD)e.wParam : -2;
    }
    JobEnd restore_whole(DWORD target) {
        std::vector<SNAP_DATA*> snaps = load_snapshots();
        EXPECT_EQ(snaps.size(), 1u);
        _DISK_INFOMATION* t = scan_disk(target);
        _DISK_INFOMATION* rd =
            t ? qor_construct_restore_disk(t, libqorimg_get_image_disks_list(snaps[0])) : nullptr;
        EXPECT_NE(rd, nullptr);
        if (!rd) return {};
        _RESTORE_SETTING_ r{};
        r.image_path = u"K:\\backup\\";
        r.image_basename = u"vxbackup";
        r.psnap = snaps[0];
        r.whole_disk = 1;
        r.restore_disk = rd;
        r.in_winpe = 1;
        const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
        qor_destroy_all_disks(&rd);
        return e;
    }
};

struct PartCase {
    const char* name;
    char described; // the destination's letter in the description
    char given;     // the letter it has after the restore
};

class PartitionRestore : public AfterRestore, public ::testing::WithParamInterface<PartCase> {};

TEST_P(PartitionRestore, StoreNamesTheRestoredPartition) {
    const PartCase& c = GetParam();
    build(true, 0, c.described);
    ASSERT_EQ(take_snapshot(ch, 0, 2048, BACKUP_TYPE_BASELINE), 0);
    std::vector<SNAP_DATA*> snaps = load_snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    _DISK_INFOMATION* image = libqorimg_get_image_disks_list(snaps[0]);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->boot_kind, 2u) << "the survey found C:'s store";
    EXPECT_EQ(image->boot_part_start, 2048u);

    _DISK_INFOMATION* d = scan_disk(4);
    _RESTORE_SETTING_ r{};
    r.image_path = u"K:\\backup\\";
    r.image_basename = u"vxbackup";
    r.psnap = snaps[0];
    r.image_part = image_part_at(snaps[0], 2048);
    r.dest_part = part_at(d, 2048);
    r.by_sector = 1;
    r.in_winpe = 1;
    ASSERT_TRUE(r.image_part && r.dest_part);
    ASSERT_EQ(r.dest_part->on_image.letter, c.described);
    const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
    for (const BakBox& b : ch.boxes) ADD_FAILURE() << narrow(b.text);

    const std::string g(1, c.given);
    const StoreMap store = parse_store(testkit::read_file(dest + "/Boot/BCD"));
    EXPECT_EQ(store.at(kBootmgrId).at("device"), "partition=" + g + ":");
    EXPECT_EQ(store.at(guid(1)).at("device"), "partition=" + g + ":");
    EXPECT_EQ(store.at(guid(1)).at("osdevice"), "partition=" + g + ":");
    EXPECT_EQ(store.at(guid(2)).at("device"), "partition=C:") << "the memory tester is no loader";
    EXPECT_EQ(store.at(guid(3)).at("device"), "boot");
    EXPECT_EQ(store.at(guid(3)).at("osdevice"), "boot");
    EXPECT_EQ(testkit::read_file(m.pc.root() + "/drive-C/Boot/BCD"), system_store())
        << "C:'s store untouched";

    EXPECT_EQ(script(), "SELECT DISK 4\r\nSELECT PARTITION 1\r\nASSIGN LETTER=" + g + " NOERR\r\nEXIT\r\n");
    EXPECT_EQ(boot_execute(), Strings{qor_format(u"autocheck autochk /k:%c *", (WCHAR)c.given)});
    const std::string now = drives();
    EXPECT_NE(now.find(c.given), std::string::npos) << now;
    if (c.given != c.described) {
        EXPECT_EQ(now.find(c.described), std::string::npos) << now;
    }
}

INSTANTIATE_TEST_SUITE_P(Letters, PartitionRestore,
                         ::testing::Values(PartCase{"KeepsItsLetter", 'S', 'S'},
                                           PartCase{"LetterBIsNoLetter", 'B', 'J'}),
                         [](const ::testing::TestParamInfo<PartCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(AfterRestore, WholeDiskSurveyedStoreNamesTheNewLetter) {
    // A smaller blank disk: the partition is laid out anew at sector 63 and is found by its source's start.
    build(false, 100000, 'S');
    ASSERT_EQ(take_disk_snapshot(0), 0);
    const JobEnd e = restore_whole(4);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
    for (const BakBox& b : ch.boxes) ADD_FAILURE() << narrow(b.text);

    // S: was the description's letter of partition 1; the restore gives the first free letter.
    const StoreMap store = parse_store(testkit::read_file(dest + "/Boot/BCD"));
    EXPECT_EQ(store.at(kBootmgrId).at("device"), "partition=J:");
    EXPECT_EQ(store.at(guid(1)).at("device"), "partition=J:");
    EXPECT_EQ(store.at(guid(1)).at("osdevice"), "partition=J:");
    EXPECT_EQ(store.at(guid(2)).at("device"), "partition=J:") << "every surveyed entry of the partition";
    EXPECT_EQ(store.at(guid(3)).at("device"), "boot");
    EXPECT_EQ(store.at(guid(3)).at("osdevice"), "boot");
    EXPECT_EQ(script(), "SELECT DISK 4\r\nSELECT PARTITION 1\r\nASSIGN LETTER=J NOERR\r\nEXIT\r\n");
    EXPECT_EQ(boot_execute(), Strings{u"autocheck autochk /k:J *"});
    EXPECT_EQ(drives(), "CDEFGHIJKZ");
}

TEST_F(AfterRestore, WholeDiskLettersAndExclusionCoverEveryPartition) {
    build(false, 204800, 0);
    ASSERT_EQ(take_disk_snapshot(1), 0);
    const JobEnd e = restore_whole(4);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
    for (const BakBox& b : ch.boxes) ADD_FAILURE() << narrow(b.text);
    EXPECT_EQ(script(), "SELECT DISK 4\r\n"
                        "SELECT PARTITION 1\r\nASSIGN LETTER=J NOERR\r\n"
                        "SELECT PARTITION 2\r\nASSIGN LETTER=L NOERR\r\n"
                        "SELECT PARTITION 3\r\nASSIGN LETTER=M NOERR\r\n"
                        "SELECT PARTITION 4\r\nASSIGN LETTER=N NOERR\r\n"
                        "EXIT\r\n");
    EXPECT_EQ(drives(), "CDEFGHIJKLMNZ");
    // One chkntfs run: every restored drive stays out of the next start's check.
    EXPECT_EQ(boot_execute(), Strings{u"autocheck autochk /k:J /k:L /k:M /k:N *"});
}

} // namespace
