// Boot-configuration stores: the survey at backup on a virtual PC with the bcdedit stand-in, the listing
// parser on fixed bcdedit outputs (this test program under the name bcdedit.exe, printing a file), the
// checks on what goes into command lines, and the stand-in's own command line.
#include "bootfix.h"

#include "QorLang.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "fstype.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- The stand-in for the parser cases: prints $QOR_FAKE_BCD_OUTPUT, records its arguments ----

std::vector<std::string> own_args() {
    // The kernel keeps the arguments in this file, each ended by a NUL. It is read here because
    // the caller is a constructor that runs before main, where argv is not at hand.
    std::string raw = testkit::read_file("/proc/self/cmdline");
    std::vector<std::string> v;
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        // A last argument without its NUL runs to the end of the text. "a\0b\0" gives "a" and "b":
        // after "b" start is 4, the size of the text, and the loop ends without adding an empty
        // argument.
        if (end == std::string::npos) end = raw.size();
        v.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return v;
}

// The global object at the end runs this constructor before main. When the parser starts this same
// program under the name bcdedit.exe, the child prints its listing and leaves here, so no test
// runs in it. In a normal run the constructor returns at once.
struct ChildDispatch {
    ChildDispatch() {
        std::vector<std::string> a = own_args();
        const char* out = getenv("QOR_FAKE_BCD_OUTPUT");
        // Both signs are needed: the variable, which BcdParser sets and clears around its tests,
        // and a program name ending in the 11 characters of bcdedit.exe. The size test stands
        // before compare because size() - 11 would wrap around for a shorter name.
        if (a.empty() || !out || a[0].size() < 11 || a[0].compare(a[0].size() - 11, 11, "bcdedit.exe") != 0)
            return;
        // One argument a line, without the program name. The boundaries between arguments stay
        // visible this way, so a test can tell a path passed whole from one split at a blank.
        std::string args;
        for (size_t i = 1; i < a.size(); ++i) args += a[i] + "\n";
        // Written before the output, so the record is complete by the time the parent sees the
        // child end.
        testkit::write_file(std::string(out) + ".args", args);
        std::string text = testkit::read_file(out);
        // Writes straight to descriptor 1 and leaves with _exit: no stdio buffer is involved, and
        // neither main nor any exit handler of the test program runs in the child. The size is
        // passed explicitly, so a NUL inside the text is printed too. A short write gives exit
        // code 1.
        ssize_t w = write(1, text.data(), text.size());
        _exit(w == (ssize_t)text.size() ? 0 : 1);
    }
} g_dispatch;

// SetUp of a global environment runs once, after main has begun and before the first test, so
// these calls are done before any test scans a disk.
struct FileSystems : ::testing::Environment {
    void SetUp() override {
        qor_file_system_unknow_init();
        qor_file_system_fat16_init();
        qor_file_system_fat32_init();
        qor_file_system_ntfs_init();
    }
};
// The variable exists to have the call made during static initialization. The test framework takes
// ownership of the object and deletes it, so nothing here may free it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new FileSystems);

// Turns a host path into one on drive Z:, "/tmp/a" into "Z:\tmp\a". The cast to unsigned char
// keeps a byte above 0x7F from being sign-extended to 0xFFxx; each byte becomes one 16-bit unit.
std::u16string win_path(const std::string& host) {
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (WCHAR)(unsigned char)c;
    return w;
}

// A std::string must not be built from NULL, so a field that was not seen becomes a visible text
// and the comparison fails with a readable message.
std::string text(const char* s) {
    return s ? s : "(null)";
}

// ---- Stores for the stand-in ----

const char kBootmgrId[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// guid(1) is "{3b4d1a50-6f2e-4c1e-9a41-000000000001}": 38 characters, which with the NUL fit the
// 40 of the buffer. The number is written in hex.
std::string guid(int n) {
    char buf[40];
    snprintf(buf, sizeof buf, "{3b4d1a50-6f2e-4c1e-9a41-%012x}", n);
    return buf;
}

struct StoreEntry {
    std::string type;
    std::vector<std::pair<std::string, std::string>> elements;
};

// The boot manager gets its fixed identifier and uses up no number, so the first other entry is
// guid(1) wherever the boot manager stands. A boot manager, a loader and a memory tester get
// kBootmgrId, guid(1) and guid(2).
std::string store_text(const std::vector<StoreEntry>& entries) {
    std::string s = "bcdstore 1\n; written by the test\n";
    int n = 0;
    for (const StoreEntry& e : entries) {
        s += "\n[" + (e.type == "bootmgr" ? std::string(kBootmgrId) : guid(++n)) + "]\ntype=" + e.type + "\n";
        for (const auto& [k, v] : e.elements) s += k + "=" + v + "\n";
    }
    return s;
}

// Without the timeout the entry still has its type and description, yet the survey is expected to
// refuse the store. That is why timeout can be left out here.
StoreEntry bootmgr(const std::string& device, bool timeout = true) {
    StoreEntry e{"bootmgr", {{"device", device}, {"description", "Windows Boot Manager"}}};
    if (timeout) e.elements.push_back({"timeout", "30"});
    return e;
}

// An empty osdevice leaves the element out altogether rather than writing an empty one, so that
// the listing has no such line and the entry's field stays NULL.
StoreEntry loader(const std::string& device, const std::string& osdevice) {
    StoreEntry e{"osloader", {{"device", device}, {"path", "\\Windows\\system32\\winload.exe"}}};
    if (!osdevice.empty()) e.elements.push_back({"osdevice", osdevice});
    return e;
}

// The folder is the host folder that stands for a drive's root. An existing Boot folder is no
// error and an existing store is replaced, so a test can call this again for its next case.
void write_store(const std::string& driveFolder, const std::string& bytes) {
    std::filesystem::create_directories(driveFolder + "/Boot");
    testkit::write_file(driveFolder + "/Boot/BCD", bytes);
}

// ---- The survey on the standard virtual PC ----
// Disk 0: System, one NTFS partition (active) at 2048 as C:. Disk 1: Mbr, 1 FAT32 (active) at 2048 as D:,
// 2 at 83,968 as E:, logicals 5 at 102,400 as F: and 6 at 120,832 as G:.

struct BootSurvey : ::testing::Test {
    // The PC is a member, so each test gets a fresh one. The strings are the host folders behind
    // C: and D:, through which the tests write stores without the drive letters.
    testkit::VirtualPC pc;
    std::string c, d;

    // The disks are described before install puts the PC in place. No disk list is read here: each
    // test writes its store first and then calls scan.
    void SetUp() override {
        fixtures::standard_pc(pc, true);
        pc.install();
        c = pc.root() + "/drive-C";
        d = pc.root() + "/drive-D";
    }
    void TearDown() override { qor_uninit_disk(); }

    // The old list is dropped before the new one is read, so every disk and partition pointer from
    // an earlier scan is dead after this call. The result is NULL when no disk has the number. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    _DISK_INFOMATION* scan(DWORD number) {
        qor_uninit_disk();
        EXPECT_EQ(qor_init_disk(), 0);
        for (_DISK_INFOMATION* disk = libqordisk_get_disk_list(); disk; disk = disk->next)
            if (disk->number == number) return disk;
        return nullptr;
    }
    // NULL starts the walk, and passing the last partition goes on from it. A matching start
    // sector is not enough: the record must also pass qor_partition_is_backup. NULL when there is
    // none.
    static BACKUP_PARTITION_INFO* at(_DISK_INFOMATION* disk, UINT64 start) {
        for (auto* p = qor_disk_next_partition(disk, nullptr); p; p = qor_disk_next_partition(disk, p))
            if (p->start == start && qor_partition_is_backup(p)) return p;
        return nullptr;
    }
    // The boot fields of every partition of the disk, "start:flag/i,i,i/o,o,o" for the nonzero ones.
    static std::string fields(_DISK_INFOMATION* disk) {
        std::string s;
        for (auto* p = qor_disk_next_partition(disk, nullptr); p; p = qor_disk_next_partition(disk, p)) {
            const PART_BOOT_FIELDS& f = p->on_image.boot_fields;
            // The whole record is compared, not just the flag, so an index or start sector left
            // behind with a flag of 0 would still show up. An empty result therefore means that
            // nothing is recorded on any partition of the disk.
            PART_BOOT_FIELDS zero{};
            if (!memcmp(&f, &zero, sizeof f)) continue;
            char buf[200];
            // The casts match %llu whatever integer type stands behind UINT64.
            snprintf(buf, sizeof buf, "%llu:%u/%u,%u,%u/%llu,%llu,%llu ", (unsigned long long)p->start,
                     f.bcd_flag, f.bcd_entry_index[0], f.bcd_entry_index[1], f.bcd_entry_index[2],
                     (unsigned long long)f.bcd_osdevice_start[0], (unsigned long long)f.bcd_osdevice_start[1],
                     (unsigned long long)f.bcd_osdevice_start[2]);
            s += buf;
        }
        return s;
    }
};

// A Windows 7 system on one partition: the store on C: names C: for the boot manager and the loader.
TEST_F(BootSurvey, SystemDiskStoreNamingItsPartition) {
    // All devices here are C:, so the slots for the system's start sector are expected to stay 0
    // for the loader too: a start is recorded where the system lies on another partition than the
    // one the entry boots from.
    write_store(c, store_text({bootmgr("partition=C:"),
                               loader("partition=C:", "partition=C:"),
                               {"memtest", {{"device", "partition=C:"}, {"path", "\\boot\\memtest.exe"}}}}));
    _DISK_INFOMATION* disk = scan(0);
    ASSERT_NE(disk, nullptr);
    BCD_ENTRY_LIST* list = nullptr;
    ASSERT_EQ(bcd_survey_disk(disk, &list), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->bootmgr_start, 2048u);
    EXPECT_EQ(list->count, 3);
    // A path in the list means that the store was listed by name. For the running system's store
    // this field would be NULL.
    EXPECT_EQ(std::u16string(list->store_path ? list->store_path : u""), u"C:\\Boot\\BCD");
    EXPECT_EQ(text(list->entries[0]->heading), "Windows Boot Manager");
    EXPECT_EQ(text(list->entries[0]->identifier), kBootmgrId);
    EXPECT_EQ(text(list->entries[1]->heading), "Windows Boot Loader");
    EXPECT_EQ(text(list->entries[1]->path), "\\Windows\\system32\\winload.exe");
    // The loader (1) and the memory tester (2, no osdevice) both boot from C:.
    EXPECT_EQ(fields(disk), "2048:1/1,2,0/0,0,0 ");
    bcd_free_list(list);
}

// Devices given as "boot" are the active partition; entries on other partitions and devices that are
// neither "boot" nor a partition of the disk are handled as the survey rules say.
TEST_F(BootSurvey, EntriesMappedToPartitionsOfTheDisk) {
    // The store lies on D: because that is the active primary partition of disk 1, the one whose
    // store the survey reads. The other letters occur only inside the entries.
    write_store(d,
                store_text({
                    bootmgr("boot"),                        // 0: on the active D:
                    loader("partition=D:", "partition=F:"), // 1: on D:, system on the logical F:
                    loader("partition=G:", "boot"),         // 2: on G:, system on the active D:
                    loader("boot", "boot"),                 // 3: on D:, same partition
                    loader("partition=E:", ""),             // 4: on E:, no osdevice
                    loader("partition=C:", "partition=C:"), // 5: C: is on another disk: skipped
                    loader("partition=E:",
                           "ramdisk=[E:]\\x.wim,{7619dcc8-fafe-11d9-b411-000476eba25f}"), // 6: skipped
                    loader("partition=D:\\", "partition=D:"), // 7: not a reference: skipped
                    loader("partition=E:", "partition=D:"),   // 8: on E:, system on D:
                    loader("partition=D:", "partition=E:"),   // 9: D:'s third slot
                    loader("partition=D:", "partition=E:"),   // 10: a fourth on D: is not recorded
                }));
    _DISK_INFOMATION* disk = scan(1);
    ASSERT_NE(disk, nullptr);
    BCD_ENTRY_LIST* list = nullptr;
    ASSERT_EQ(bcd_survey_disk(disk, &list), 1);
    EXPECT_EQ(list->bootmgr_start, 2048u);
    // Skipped entries still count. Skipping concerns the partition records alone, so the indexes
    // recorded there remain positions in this list.
    EXPECT_EQ(list->count, 11);
    // D: at 2048 holds entries 1, 3 and 9 with systems at 102400 (F:), 0 (the same partition) and
    // 83968 (E:). E: at 83968 holds 4, with 0 for its missing osdevice, and 8 with 2048. G: at
    // 120832 holds 2 with 2048. Entry 10 finds the three slots of D: taken.
    EXPECT_EQ(fields(disk), "2048:1/1,3,9/102400,0,83968 83968:1/4,8,0/0,2048,0 120832:1/2,0,0/2048,0,0 ");
    bcd_free_list(list);

    // The boot manager on a partition named by letter.
    write_store(d, store_text({bootmgr("partition=E:"), loader("partition=E:", "partition=E:")}));
    // A new scan replaces the partition records, so the old disk pointer must not be used again.
    disk = scan(1);
    // bcd_free_list gets the pointer by value and leaves it pointing at freed memory. A listing
    // frees the list it finds at its target, so the pointer has to be cleared first.
    list = nullptr;
    ASSERT_EQ(bcd_survey_disk(disk, &list), 1);
    // The store was read from the active D:, but the start sector is that of E:, the partition the
    // boot manager names.
    EXPECT_EQ(list->bootmgr_start, 83968u);
    EXPECT_EQ(fields(disk), "83968:1/1,0,0/0,0,0 ");
    bcd_free_list(list);
}

// Stores that do not qualify, or whose boot manager cannot be placed, give 0 with no list and leave no
// boot fields, even those of an earlier survey.
TEST_F(BootSurvey, FailuresLeaveNoList) {
    struct Case {
        const char* name;
        std::string store; // "" for no store file
    } cases[] = {
        {"no store", ""},
        {"boot manager without timeout",
         store_text({bootmgr("partition=C:", false), loader("boot", "boot")})},
        {"loader first", store_text({loader("boot", "boot")})},
        {"boot manager alone", store_text({bootmgr("partition=C:")})},
        {"boot manager on another disk", store_text({bootmgr("partition=D:"), loader("boot", "boot")})},
        {"boot manager on a ramdisk", store_text({bootmgr("ramdisk=[C:]\\x.wim"), loader("boot", "boot")})},
        {"boot manager without device",
         store_text({{"bootmgr", {{"timeout", "5"}}}, loader("boot", "boot")})},
        {"damaged store", "bcdstore 1\n[{not a guid}]\ntype=bootmgr\n"},
        {"31 entries",
         [] {
             // One boot manager and 30 loaders make 31 entries, one more than BCD_MAX_ENTRIES.
             std::vector<StoreEntry> v{bootmgr("boot")};
             for (int i = 0; i < 30; ++i) v.push_back(loader("boot", "boot"));
             return store_text(v);
         }()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Clears what the previous case wrote; otherwise a case with no store of its own would
        // find the last one.
        std::filesystem::remove_all(c + "/Boot");
        if (!k.store.empty()) write_store(c, k.store);
        _DISK_INFOMATION* disk = scan(0);
        ASSERT_NE(disk, nullptr);
        BACKUP_PARTITION_INFO* p = at(disk, 2048);
        ASSERT_NE(p, nullptr);
        // Every field gets a nonzero value, so the empty text expected below shows that a failed
        // survey clears the flag, the indexes and the start sectors, and not merely that it writes
        // nothing.
        p->on_image.boot_fields = {1, {1, 2, 3}, {4, 5, 6}}; // as left by an earlier survey
        BCD_ENTRY_LIST* list = nullptr;
        EXPECT_EQ(bcd_survey_disk(disk, &list), 0);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(fields(disk), "");
    }
}

// 30 entries are the most a listing holds.
TEST_F(BootSurvey, ThirtyEntries) {
    // One boot manager and 29 loaders fill the list exactly. All the loaders boot from C:, and the
    // first three take its slots.
    std::vector<StoreEntry> v{bootmgr("boot")};
    for (int i = 0; i < 29; ++i) v.push_back(loader("boot", "boot"));
    write_store(c, store_text(v));
    _DISK_INFOMATION* disk = scan(0);
    BCD_ENTRY_LIST* list = nullptr;
    ASSERT_EQ(bcd_survey_disk(disk, &list), 1);
    EXPECT_EQ(list->count, 30);
    EXPECT_EQ(fields(disk), "2048:1/1,2,3/0,0,0 ");
    bcd_free_list(list);
}

// The running system's store, which this process holds open for writing, is listed without /store.
TEST_F(BootSurvey, StoreInUseIsTheSystemStore) {
    write_store(c, store_text({bootmgr("partition=C:"), loader("partition=C:", "partition=C:")}));
    _DISK_INFOMATION* disk = scan(0);
    BACKUP_PARTITION_INFO* p = at(disk, 2048);
    ASSERT_NE(p, nullptr);
    // Neither 0 nor 1, so the check for 0 below shows that the call has set it.
    int inUse = -1;
    WCHAR* path = bcd_find_partition_store(p, &inUse);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::u16string(path), u"C:\\Boot\\BCD");
    EXPECT_EQ(inUse, 0);
    libqorpub_xfree(path);

    // The handle asks for write access, so another open that does not share writing is refused
    // while it is held. It must stay open until both the partition read and the survey are done,
    // as they rely on that refusal.
    HANDLE held = CreateFileW(u"C:\\Boot\\BCD", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    path = bcd_find_partition_store(p, &inUse);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(inUse, 1);
    libqorpub_xfree(path);

    BCD_ENTRY_LIST* list = nullptr;
    WCHAR* store = nullptr;
    // This fills two results that are freed separately: the list with bcd_free_list and the path
    // with libqorpub_xfree. The path is handed out even though the list has none.
    ASSERT_EQ(bcd_read_partition_store(p, &list, &store), 1);
    EXPECT_EQ(list->store_path, nullptr); // listed as the running system's
    EXPECT_EQ(std::u16string(store), u"C:\\Boot\\BCD");
    libqorpub_xfree(store);
    bcd_free_list(list);
    list = nullptr;
    ASSERT_EQ(bcd_survey_disk(disk, &list), 1);
    EXPECT_EQ(list->bootmgr_start, 2048u);
    bcd_free_list(list);
    CloseHandle(held);

    // A store held open on D: is not the running system's (that one names C:): listed by its path.
    write_store(d, store_text({bootmgr("boot"), loader("boot", "boot")}));
    disk = scan(1);
    held = CreateFileW(u"D:\\Boot\\BCD", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    path = bcd_find_partition_store(at(disk, 2048), &inUse);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(inUse, 0);
    libqorpub_xfree(path);
    list = nullptr;
    ASSERT_EQ(bcd_survey_disk(disk, &list), 1);
    EXPECT_EQ(std::u16string(list->store_path ? list->store_path : u""), u"D:\\Boot\\BCD");
    bcd_free_list(list);
    CloseHandle(held);
}

// The running system's store names its boot manager's device "boot": it is the store of a partition on
// the disk that holds the system drive, and of none elsewhere.
TEST_F(BootSurvey, SystemStoreWithBootDevice) {
    // "boot" names no letter, so the partition can be judged only by whether its disk holds the
    // system drive.
    write_store(c, store_text({bootmgr("boot"), loader("boot", "boot")}));
    _DISK_INFOMATION* disk0 = scan(0);
    _DISK_INFOMATION* disk1 = nullptr;
    // Disk 1 is looked up in the list already read. A second scan would free that list and leave
    // disk0 pointing at nothing.
    for (_DISK_INFOMATION* disk = libqordisk_get_disk_list(); disk; disk = disk->next)
        if (disk->number == 1) disk1 = disk;
    ASSERT_NE(disk0, nullptr);
    ASSERT_NE(disk1, nullptr);
    EXPECT_EQ(bcd_store_is_system(at(disk0, 2048)), 1);
    EXPECT_EQ(bcd_store_is_system(at(disk1, 2048)), 0);
    // The disks are not scanned again, yet the answer below changes: each call lists the store
    // anew and keeps nothing from the call before.
    write_store(c, store_text({loader("boot", "boot")}));
    EXPECT_EQ(bcd_store_is_system(at(disk0, 2048)), 0); // no boot manager first
}

TEST_F(BootSurvey, FindsTheActivePrimary) {
    _DISK_INFOMATION* disk = scan(1);
    ASSERT_NE(disk, nullptr);
    BACKUP_PARTITION_INFO* a = find_active_primary(disk);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->start, 2048u);
    // Changes the record in memory, not the virtual disk. Without an active primary partition the
    // survey has no store to read and gives 0.
    a->on_image.boot_flag = 0;
    EXPECT_EQ(find_active_primary(disk), nullptr);
    BCD_ENTRY_LIST* list = nullptr;
    EXPECT_EQ(bcd_survey_disk(disk, &list), 0);
    EXPECT_EQ(find_active_primary(nullptr), nullptr);
    EXPECT_EQ(bcd_survey_disk(nullptr, &list), 0);
}

// ---- The parser on fixed outputs ----

class BcdParser : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::u16string saved;
    std::string folder, output;

    // Puts this test program in place of bcdedit.exe in a program folder of its own. Three things
    // must fit together for the child to answer: the link's name, the program path that the
    // library uses, and the variable naming the output file.
    void SetUp() override {
        saved = g_strAppPath;
        folder = dir.path() + "/program folder"; // a blank in the program folder's path
        std::filesystem::create_directories(folder);
        // The link /proc/self/exe is resolved first. A link to it would be followed by the process
        // that opens it and would not reliably lead to this test program.
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                        folder + "/bcdedit.exe");
        // The path is given with its closing backslash. The text is a temporary that lives until
        // the call returns.
        QorLangReset((win_path(folder) + u"\\").c_str());
        output = dir.file("output.txt");
        // The child inherits the variable. The last argument makes it replace a value that is
        // already set.
        setenv("QOR_FAKE_BCD_OUTPUT", output.c_str(), 1);
    }
    // Both settings belong to the whole process. If they stayed, later tests would look for
    // bcdedit.exe in a folder that is gone with dir.
    void TearDown() override {
        QorLangReset(saved.c_str());
        unsetenv("QOR_FAKE_BCD_OUTPUT");
    }
    // The output is written before the run, since the child reads it as soon as it starts. Each
    // call has its own parser, because one object serves one run. The list stays with the caller,
    // also when the result is 0.
    int list(const std::string& out, BCD_ENTRY_LIST** l, const WCHAR* store = nullptr) {
        testkit::write_file(output, out);
        CParseBcdFile parser;
        return bcd_list_store(store, l, &parser);
    }
    // The file stays until the next run replaces it, so a test that expects no run must remove it
    // first.
    std::string args() { return testkit::read_file(output + ".args"); }
};

// The layout the parser must cope with: a blank line, the heading, a line of dashes, then names
// and values padded to a column. Names for which an entry has no field, such as locale or
// displayorder, are passed over.
const char kWindows7[] = "\r\n"
                         "Windows Boot Manager\r\n"
                         "--------------------\r\n"
                         "identifier              {9dea862c-5cdd-4e70-acc1-f32b344d4795}\r\n"
                         "device                  partition=C:\r\n"
                         "description             Windows Boot Manager\r\n"
                         "locale                  en-US\r\n"
                         "inherit                 {7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}\r\n"
                         "default                 {3b4d1a50-6f2e-4c1e-9a41-0d5b7e2c8f11}\r\n"
                         "displayorder            {3b4d1a50-6f2e-4c1e-9a41-0d5b7e2c8f11}\r\n"
                         "toolsdisplayorder       {b2721d73-1db4-4c62-bf78-c548a880142d}\r\n"
                         "timeout                 30\r\n"
                         "\r\n"
                         "Windows Boot Loader\r\n"
                         "-------------------\r\n"
                         "identifier              {3b4d1a50-6f2e-4c1e-9a41-0d5b7e2c8f11}\r\n"
                         "device                  partition=C:\r\n"
                         "path                    \\Windows\\system32\\winload.exe\r\n"
                         "description             Windows 7\r\n"
                         "locale                  en-US\r\n"
                         "osdevice                partition=C:\r\n"
                         "systemroot              \\Windows\r\n"
                         "nx                      OptIn\r\n";

// Fields of an entry: heading|identifier|description|device|osdevice|timeout|path, "-" for NULL.
std::string entry_fields(const BCD_ENTRY* e) {
    // The separator after each field keeps NULL ("-") apart from an empty text (nothing between
    // two bars). The parser makes that difference: a line not seen leaves NULL, a device line
    // without a value gives an empty text.
    if (!e) return "(no entry)";
    std::string s;
    for (const char* t :
         {e->heading, e->identifier, e->description, e->device, e->osdevice, e->timeout, e->path})
        s += (t ? std::string(t) : "-") + "|";
    return s;
}

TEST_F(BcdParser, CommandLines) {
    BCD_ENTRY_LIST* l = nullptr;
    ASSERT_EQ(list(kWindows7, &l), 1);
    EXPECT_EQ(args(), "/v\n");
    EXPECT_EQ(l->store_path, nullptr);
    // The pointer still holds the list of the first call, which bcd_list_store frees before it
    // stores the new one. That is why one bcd_free_list at the end is enough.
    ASSERT_EQ(list(kWindows7, &l, u"D:\\Boot\\BCD"), 1);
    EXPECT_EQ(args(), "/store\nD:\\Boot\\BCD\n/v\n");
    EXPECT_EQ(std::u16string(l->store_path), u"D:\\Boot\\BCD");
    bcd_free_list(l);

    // Store paths that could not go safely into the command line are refused before anything runs.
    for (const WCHAR* bad : {u"D:\\Boot\\", u"D:\\a\" /set {bootmgr} device boot", u"A:\\Boot\\BCD",
                             u"Boot\\BCD", u"D:\\Bo\x01ot"}) {
        // Removes the record of the run before, so its absence below proves that no process was
        // started for this path.
        std::filesystem::remove(output + ".args");
        l = nullptr;
        EXPECT_EQ(list(kWindows7, &l, bad), 0);
        EXPECT_EQ(l, nullptr);
        EXPECT_FALSE(std::filesystem::exists(output + ".args"));
    }

    // bcd_run_command drops the output and answers whether the process started.
    CParseBcdFile parser;
    // The program path is quoted because its folder has a blank in it; unquoted it would be split
    // there.
    std::u16string cmd = u"\"" + win_path(folder) +
                         u"\\bcdedit.exe\" /store D:\\Boot\\BCD /set {bootmgr} device "
                         u"partition=D:";
    EXPECT_EQ(bcd_run_command(cmd.c_str(), &parser), 1);
    EXPECT_EQ(args(), "/store\nD:\\Boot\\BCD\n/set\n{bootmgr}\ndevice\npartition=D:\n");
    EXPECT_EQ(bcd_run_command(u"Z:\\nowhere\\bcdedit.exe /v", &parser), 0);
}

TEST_F(BcdParser, Outputs) {
    // The value's line is cut as a whole: "description " takes 12 of the 1023 characters kept,
    // which leaves 1011 of the 1500. The heading comes from m_szPrevLine, whose 128 characters
    // hold 127 and the NUL.
    std::string longValue(1500, 'x');
    std::string longHeading(200, 'H');
    // Minimal entries: a heading, a line of seven dashes, the least that starts an entry in these
    // cases, and an identifier.
    auto many = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "Windows Boot Loader\n-------------------\nidentifier  {x}\n";
        return s;
    };
    // A result of 1 says that bcdedit ran and its entries could be kept, not that there was a
    // store: plain error text gives 1 with no entries. Callers must look at the count as well.
    struct Case {
        const char* name;
        std::string out;
        int result;
        int count; // when result is 1
        std::vector<std::string> entries;
    } cases[] = {
        {"windows 7",
         kWindows7,
         1,
         2,
         {"Windows Boot Manager|{9dea862c-5cdd-4e70-acc1-f32b344d4795}|Windows Boot "
          "Manager|partition=C:|-|30|-|",
          "Windows Boot Loader|{3b4d1a50-6f2e-4c1e-9a41-0d5b7e2c8f11}|Windows "
          "7|partition=C:|partition=C:|-|\\Windows\\system32\\winload.exe|"}},
        {"error text only",
         "The boot configuration data store could not be opened.\r\nAccess is denied.\r\n",
         1,
         0,
         {}},
        {"lines before the first entry are ignored",
         "identifier  {a}\ndevice partition=C:\nBoot Manager\n-------\ntimeout 5\n",
         1,
         1,
         {"Boot Manager|-|-|-|-|5|-|"}},
        {"six dashes are no entry", "A\n------\ndevice boot\n", 1, 0, {}},
        {"dash line first: empty heading", "--------\ndevice boot\n", 1, 1, {"|-|-|boot|-|-|-|"}},
        {"keys in any case, trimmed values, the last line wins",
         "X\n-------\nIDENTIFIER   {B}  \nDevice\tpartition=D:   \ndevice partition=E:\nOSDEVICE boot\n",
         1,
         1,
         {"X|{B}|-|partition=E:|boot|-|-|"}},
        {"a key alone gives an empty text", "X\n-------\ndevice\ntimeout\npath\n", 1, 1, {"X|-|-||-|||"}},
        {"identifier needs its blank", "X\n-------\nidentifier\nidentifierX {y}\n", 1, 1, {"X|-|-|-|-|-|-|"}},
        {"hostile texts are kept as text",
         "%s%n%x\n-------\nidentifier {bootmgr}\" /set & del\ndescription %s%s%s%n\x1b[2J\ndevice "
         "partition=C:\\..\\..\n",
         1,
         1,
         {"%s%n%x|{bootmgr}\" /set & del|%s%s%s%n\x1b[2J|partition=C:\\..\\..|-|-|-|"}},
        {"a NUL ends the line's text",
         std::string("X\n-------\ndevice partition=C:") + '\0' + " junk\n",
         1,
         1,
         {"X|-|-|partition=C:|-|-|-|"}},
        {"CR alone and backspace end lines",
         "X\r-------\rdevice boot\btimeout 7\r",
         1,
         1,
         {"X|-|-|boot|-|7|-|"}},
        {"long heading cut to 127, long value cut to 1023",
         longHeading + "\n-------\ndescription " + longValue + "\n",
         1,
         1,
         {std::string(127, 'H') + "|-|" + std::string(1011, 'x') + "|-|-|-|-|"}},
        {"30 entries", many(30), 1, 30, {}},
        {"31 entries", many(31), 0, 0, {}},
        {"an empty listing", "", 1, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BCD_ENTRY_LIST* l = nullptr;
        ASSERT_EQ(list(k.out, &l), k.result);
        // The list is there even for the case with 31 entries, whose result is 0, and is freed
        // below like the others.
        ASSERT_NE(l, nullptr);
        if (k.result == 1) {
            EXPECT_EQ(l->count, k.count);
            // A case may name fewer entries than it counts; the one with 30 names none. Should the
            // count be wrong, reading further is still within the array, and entry_fields turns a
            // NULL entry into text.
            for (size_t i = 0; i < k.entries.size(); ++i)
                EXPECT_EQ(entry_fields(l->entries[i]), k.entries[i]);
            // Slots from the count up to BCD_MAX_ENTRIES must be NULL, which holds for an empty
            // listing from slot 0 on.
            for (int i = l->count; i < BCD_MAX_ENTRIES; ++i) EXPECT_EQ(l->entries[i], nullptr);
        }
        bcd_free_list(l);
    }
}

// The texts that name devices.
TEST(BootTexts, DeviceTests) {
    // Both tests look at the whole text, so one character too many, as in "boot " or
    // "partition=C:\", makes them fail. "partition=" has 10 characters, and the letter and colon
    // make 12. The byte \xc3 checks that a character outside ASCII does not pass for a letter.
    struct Case {
        const char* text;
        int boot, ref;
    } cases[] = {
        {"boot", 1, 0},         {"BOOT", 1, 0},
        {"boot ", 0, 0},        {"partition=C:", 0, 1},
        {"PARTITION=z:", 0, 1}, {"partition=C:\\", 0, 0},
        {"partition=1:", 0, 0}, {"partition=CD", 0, 0},
        {"partition=C;", 0, 0}, {"partition=\xc3:", 0, 0},
        {"ramdisk=[C:]", 0, 0}, {"", 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(bcd_is_boot(k.text), k.boot);
        EXPECT_EQ(bcd_is_partition_ref(k.text), k.ref);
    }
    EXPECT_EQ(bcd_is_boot(nullptr), 0);
    EXPECT_EQ(bcd_is_partition_ref(nullptr), 0);
}

// What may go into a command line.
TEST(BootTexts, CommandLineChecks) {
    // The GUID cases each differ from a good one in one spot: a digit missing, a digit too many, a
    // wrong separator, a letter beyond f, no closing brace. Text after a good name must fail too,
    // as it would become further arguments of the command.
    struct Id {
        const char* id;
        int safe;
    } ids[] = {
        {"{9dea862c-5cdd-4e70-acc1-f32b344d4795}", 1},
        {"{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}", 1},
        {"{bootmgr}", 1},
        {"{Current}", 1},
        {"{ntldr}", 1},
        {"bootmgr", 0},
        {"{bootmgrx}", 0},
        {"{9dea862c-5cdd-4e70-acc1-f32b344d479}", 0},
        {"{9dea862c-5cdd-4e70-acc1-f32b344d47950}", 0},
        {"{9dea862c+5cdd-4e70-acc1-f32b344d4795}", 0},
        {"{9dea862g-5cdd-4e70-acc1-f32b344d4795}", 0},
        {"{9dea862c-5cdd-4e70-acc1-f32b344d4795", 0},
        {"{bootmgr} device boot", 0},
        {"{bootmgr}\"", 0},
        {"", 0},
    };
    for (const Id& k : ids) EXPECT_EQ(bcd_identifier_is_safe(k.id), k.safe) << k.id;
    EXPECT_EQ(bcd_identifier_is_safe(nullptr), 0);

    // Runs through all values of one byte except 0, which is tested below. The cast in the message
    // prints the number instead of the character.
    for (WCHAR c = 1; c < 0x100; ++c) {
        bool want = (c >= u'C' && c <= u'Z') || (c >= u'c' && c <= u'z');
        EXPECT_EQ(bcd_letter_is_safe(c), want ? 1 : 0) << (int)c;
    }
    EXPECT_EQ(bcd_letter_is_safe(0), 0);
    // 'C' is 0x43, so this is 0x143. A check that looked at the low byte alone would take it for a
    // C.
    EXPECT_EQ(bcd_letter_is_safe(u'C' + 0x100), 0);

    // The last two cases lie on either side of the limit: 3 + 258 characters make 261, one above
    // MAX_PATH, and 3 + 257 make exactly 260, which is allowed.
    struct Path {
        std::u16string path;
        int safe;
    } paths[] = {
        {u"C:\\Boot\\BCD", 1},
        {u"z:\\Boot\\BCD", 1},
        {u"C:\\Program Files\\x\\BCD", 1},
        {u"B:\\Boot\\BCD", 0},
        {u"C:Boot\\BCD", 0},
        {u"\\\\server\\share\\BCD", 0},
        {u"C:\\Boot\\", 0},
        {u"C:\\Bo\"ot", 0},
        {u"C:\\Bo\not", 0},
        {u"C:\\", 0},
        {u"", 0},
        {u"C:\\" + std::u16string(258, u'a'), 0},
        {u"C:\\" + std::u16string(257, u'a'), 1},
    };
    for (const Path& k : paths) EXPECT_EQ(bcd_store_path_is_safe(k.path.c_str()), k.safe) << k.path.size();
    EXPECT_EQ(bcd_store_path_is_safe(nullptr), 0);
}

// The folder is kept for the life of the process and an earlier test may have been the first to
// ask for it. So the test checks its form, not a certain letter.
TEST(BootTexts, SystemFolder) {
    testkit::VirtualPC pc;
    pc.install();
    const WCHAR* f = system_folder();
    ASSERT_NE(f, nullptr);
    std::u16string s = f;
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), u'\\');
    // Compares the pointers, not the texts: a second call must hand out the same buffer.
    EXPECT_EQ(system_folder(), f); // worked out once
    // Holds only when the folder begins with a letter, since the function gives 0 for anything
    // else.
    EXPECT_EQ(system_drive_letter(), s[0]);
}

// ---- The stand-in bcdedit.exe ----

class BcdeditStandin : public ::testing::Test {
protected:
    testkit::VirtualPC pc;
    std::string c;

    // The drives are added before install. Calls without /store work on the store of C:, so the
    // tests write theirs there.
    void SetUp() override {
        c = pc.add_drive('C', "fixed", true);
        pc.add_drive('D');
        pc.install();
    }
    int run(const std::vector<std::string>& args, std::string* out) {
        testkit::ToolRun r = testkit::run_program("bcdedit.exe", args);
        *out = r.out;
        return r.code;
    }
    std::string store() { return testkit::read_file(c + "/Boot/BCD"); }
};

const std::string kStore = store_text({bootmgr("partition=C:"), loader("partition=C:", "partition=C:")});

// The listing in Windows' layout, read back by the parser as the store holds it.
TEST_F(BcdeditStandin, Listing) {
    // Puts the default element ahead of the type line. The type itself is not listed as an element
    // but decides the heading, so default comes right after the identifier in the expected text.
    std::string s = kStore;
    s.insert(s.find("type=bootmgr"), "default=" + guid(1) + "\n");
    write_store(c, s);
    std::string out;
    ASSERT_EQ(run({"/v"}, &out), 0) << out;
    // Names are padded to 24 columns: "identifier" has 10 characters and 14 blanks, "default" 7
    // and 17. Each line of dashes is as long as its heading.
    std::string want = "\r\nWindows Boot Manager\r\n--------------------\r\n"
                       "identifier              " +
                       std::string(kBootmgrId) +
                       "\r\n"
                       "default                 " +
                       guid(1) +
                       "\r\n"
                       "device                  partition=C:\r\n"
                       "description             Windows Boot Manager\r\n"
                       "timeout                 30\r\n"
                       "\r\nWindows Boot Loader\r\n-------------------\r\n"
                       "identifier              " +
                       guid(1) +
                       "\r\n"
                       "device                  partition=C:\r\n"
                       "path                    \\Windows\\system32\\winload.exe\r\n"
                       "osdevice                partition=C:\r\n";
    EXPECT_EQ(out, want);
    // The options are accepted in any case, and naming the store of C: gives the same text as
    // listing without /store.
    ASSERT_EQ(run({"/STORE", "C:\\Boot\\BCD", "/V"}, &out), 0) << out;
    EXPECT_EQ(out, want);

    // The boot manager is listed first wherever the store holds it.
    write_store(c, store_text({loader("boot", "boot"), bootmgr("boot")}));
    ASSERT_EQ(run({"/v"}, &out), 0);
    EXPECT_EQ(out.find("\r\nWindows Boot Manager\r\n"), 0u) << out;
}

TEST_F(BcdeditStandin, SetDevice) {
    // Both ways of naming the store are used in turn below, with and without /store, and both
    // changes must end up in this one file.
    write_store(c, kStore);
    std::string out;
    ASSERT_EQ(run({"/store", "C:\\Boot\\BCD", "/set", "{bootmgr}", "device", "partition=d:"}, &out), 0)
        << out;
    EXPECT_EQ(out, "The operation completed successfully.\r\n");
    ASSERT_EQ(run({"/set", guid(1), "osdevice", "boot"}, &out), 0) << out;
    ASSERT_EQ(run({"/v"}, &out), 0);
    // The letter given as d: is stored as D:. The text reaches into the next line to show that the
    // changed element has kept its place before the description.
    EXPECT_NE(out.find("device                  partition=D:\r\ndescription"), std::string::npos) << out;
    EXPECT_NE(out.find("osdevice                boot\r\n"), std::string::npos) << out;
    // An element the entry lacks is added; {default} follows the boot manager's default element.
    write_store(c, "bcdstore 1\n[" + std::string(kBootmgrId) + "]\ntype=bootmgr\ndefault=" + guid(7) +
                       "\ntimeout=1\n[" + guid(7) + "]\ntype=osloader\n");
    ASSERT_EQ(run({"/set", "{default}", "device", "partition=E:"}, &out), 0) << out;
    // The missing device is added to the entry that the boot manager's default names, guid(7),
    // after its type. The line ends show that the file was written anew with CRLF.
    EXPECT_NE(store().find("[" + guid(7) + "]\r\ntype=osloader\r\ndevice=partition=E:\r\n"),
              std::string::npos)
        << store();
}

// Bad command lines and bad stores fail clearly and change nothing.
TEST_F(BcdeditStandin, RefusesBadArguments) {
    // The first text must open the answer, while the second may stand anywhere in it. Cases differ
    // in which check they reach: the number of arguments, the store path, the form of the
    // identifier, the element, the device, or whether the entry exists.
    struct Case {
        std::vector<std::string> args;
        const char* first; // the first line of the answer
        const char* then;  // a text further on, or ""
    } cases[] = {
        {{}, "The parameter is incorrect.", "bcdedit /?"},
        {{"/v", "/v"}, "The parameter is incorrect.", ""},
        {{"/enum"}, "The parameter is incorrect.", ""},
        {{"/store"}, "The parameter is incorrect.", ""},
        {{"/store", "C:\\Boot\\BCD"}, "The parameter is incorrect.", ""},
        {{"/store", "C:\\a\"b", "/v"}, "The parameter is incorrect.", "not a valid file name"},
        {{"/store", "C:\\Boot\\None", "/v"},
         "The boot configuration data store could not be opened.",
         "The system cannot find the file specified."},
        {{"/set", "{bootmgr}", "device"}, "The parameter is incorrect.", ""},
        {{"/set", "bootmgr", "device", "partition=D:"}, "The entry identifier 'bootmgr' is not valid", ""},
        {{"/set", "{bootmgr} x", "device", "boot"}, "The entry identifier", ""},
        {{"/set", "{9dea862c-5cdd-4e70-acc1-f32b344d479}", "device", "boot"}, "The entry identifier", ""},
        {{"/set", "{bootmgr}", "device", "partition=DE:"}, "The device 'partition=DE:' is not valid", ""},
        {{"/set", "{bootmgr}", "device", "partition=1:"}, "The device", ""},
        {{"/set", "{bootmgr}", "device", "partition=D:\\"}, "The device", ""},
        {{"/set", "{bootmgr}", "device", "partition=D"}, "The device", ""},
        {{"/set", "{bootmgr}", "path", "\\x"}, "The element 'path' cannot be set", ""},
        {{"/set", "{00000000-0000-0000-0000-000000000000}", "device", "boot"},
         "An error occurred while attempting to reference the specified entry.",
         ""},
        {{"/set", "{memdiag}", "device", "boot"}, "An error occurred while attempting to reference", ""},
    };
    write_store(c, kStore);
    for (const Case& k : cases) {
        std::string joined;
        for (const std::string& a : k.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::string out;
        EXPECT_EQ(run(k.args, &out), 1);
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix.
        EXPECT_EQ(out.rfind(k.first, 0), 0u) << out;
        // An empty text is found at position 0, so cases without a second text pass here.
        EXPECT_NE(out.find(k.then), std::string::npos) << out;
        // The bytes are compared. Even a save that changed no element would be noticed, because it
        // would turn the LF line ends into CRLF.
        EXPECT_EQ(store(), kStore);
    }
}

TEST_F(BcdeditStandin, RefusesDamagedStores) {
    std::string mgr = "[" + std::string(kBootmgrId) + "]\n";
    // Here an empty store means a file of no bytes, which write_store does create. The NUL is
    // added as a character of its own, because a literal would end at it.
    struct Case {
        std::string store;
        const char* reason;
    } cases[] = {
        {"", "the file is empty"},
        {"regf\x01\x02\x03", "line 1: the first line must be \"bcdstore 1\""},
        {"bcdstore 2\n", "line 1"},
        {"bcdstore 1\ntype=bootmgr\n", "line 2: an element before the first entry"},
        {"bcdstore 1\n[bootmgr]\ntype=bootmgr\n", "line 2: an entry identifier must be a braced GUID"},
        {"bcdstore 1\n" + mgr + "type=bootmgr\n" + mgr + "type=osloader\n", "line 4: the identifier"},
        {"bcdstore 1\n" + mgr + "type=bootmanager\n", "line 3: unknown entry type"},
        {"bcdstore 1\n" + mgr + "timeout=30\n", "has no type"},
        {"bcdstore 1\n" + mgr + "type=bootmgr\ndevice=partition=C:\x1b[2J\n",
         "line 4: the value holds control"},
        {"bcdstore 1\n" + mgr + "type=bootmgr\ndescription=\xff\xfe\n", "line 4: the value"},
        {"bcdstore 1\n" + mgr + "type=bootmgr\nDevice=boot\n", "line 4: an element name"},
        {"bcdstore 1\n" + mgr + "type=bootmgr\ndevice=boot\ndevice=boot\n", "line 5: the element device"},
        {"bcdstore 1\n" + mgr + "type=bootmgr\nnonsense\n", "line 4: expected name=value"},
        {"bcdstore 1\n" + mgr + "type=bootmgr\ndescription=" + std::string(513, 'x') + "\n", "line 4"},
        {"bcdstore 1\n" + mgr + "type=bootmgr" + '\0' + "\n", "line 3: a NUL character"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        write_store(c, k.store);
        // Listing and setting must both refuse the store with the same reason, so a change is not
        // attempted on a file that could not be read in full.
        for (std::vector<std::string> args :
             {std::vector<std::string>{"/v"},
              std::vector<std::string>{"/set", "{bootmgr}", "device", "boot"}}) {
            std::string out;
            EXPECT_EQ(run(args, &out), 1);
            EXPECT_EQ(out.rfind("The boot configuration data store could not be opened.\r\n", 0), 0u) << out;
            EXPECT_NE(out.find(k.reason), std::string::npos) << out;
            // The damaged file has to stay as it was, byte for byte, after the refused change as
            // well.
            EXPECT_EQ(store(), k.store);
        }
    }
}

} // namespace
