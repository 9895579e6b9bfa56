// The file-system type registry: registration order, lookup and its fallback, probing the fixture disks,
// used and free sectors, the fallback type and the run-list limit.
#include "fstype.h"

#include "QorFat.h"
#include "QorNtfs.h"
#include "disk_list.h"
#include "gui_testutil.h"
#include "fixtures/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps the low byte of each character, which is exact for the ASCII type names compared here. A
// null name gives an empty string, so the comparison fails instead of the walk reading through
// null.
std::string narrow(const WCHAR* s) {
    std::string out;
    for (; s && *s; ++s) out += (char)*s;
    return out;
}

// Works from any state of the list, since unregistering a record that is not listed does nothing.
// The fixture relies on this after tests that have already removed some types.
void unregister_all() {
    qor_file_system_ntfs_done();
    qor_file_system_fat32_done();
    qor_file_system_fat16_done();
    qor_file_system_unknow_done();
}

// The programs' order of registration.
void register_all() {
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();
}

// The limit of 20 ends the walk even if a record registered twice made the list circular; the
// comparison then fails on the extra names instead of hanging.
std::vector<std::string> listed() {
    std::vector<std::string> v;
    for (FILE_SYSTEM_TYPE* t = libqordisk_file_system_type_list(); t && v.size() < 20; t = t->next)
        v.push_back(narrow(t->name));
    return v;
}

// The type list is shared by the whole process, so each test starts from an empty list filled in
// the required order. TearDown rebuilds it as well, so a test that removed types leaves the full
// list to whatever runs next.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        unregister_all();
        register_all();
    }
    void TearDown() override {
        unregister_all();
        register_all();
    }
};

TEST_F(Registry, RequiredOrderListsRealTypesBeforeTheFallback) {
    EXPECT_EQ(listed(), (std::vector<std::string>{"NTFS", "FAT32", "FAT16", "Unknown"}));
    // Lookup compares the byte exactly. 0x0C matches no record, because the FAT32 record carries
    // 0x0B, so the answer is the last type of the list, here the fallback.
    struct Case {
        DWORD byte;
        const char* name;
    } cases[] = {{0x0C, "Unknown"}, {0x83, "Unknown"}, {0, "Unknown"},   {7, "NTFS"},
                 {6, "FAT16"},      {0x0B, "FAT32"},   {0x0E, "Unknown"}};
    for (const Case& c : cases) {
        FILE_SYSTEM_TYPE* t = libqordisk_file_system_type_get(c.byte);
        ASSERT_NE(t, nullptr) << c.byte;
        EXPECT_EQ(narrow(t->name), c.name) << c.byte;
    }
    EXPECT_EQ(libqordisk_file_system_type_get(0)->type, 0u); // found by match, not as the last
}

TEST_F(Registry, RegisteringAndUnregistering) {
    // A second registration leaves the list as it was (a record cannot be listed twice).
    qor_file_system_fat16_init();
    qor_file_system_ntfs_init();
    EXPECT_EQ(listed(), (std::vector<std::string>{"NTFS", "FAT32", "FAT16", "Unknown"}));

    // Without NTFS, its byte falls to the last type.
    qor_file_system_ntfs_done();
    qor_file_system_ntfs_done(); // not listed: nothing
    EXPECT_EQ(listed(), (std::vector<std::string>{"FAT32", "FAT16", "Unknown"}));
    EXPECT_EQ(narrow(libqordisk_file_system_type_get(7)->name), "Unknown");

    // Without the fallback, the last real type answers unknown bytes.
    qor_file_system_unknow_done();
    EXPECT_EQ(narrow(libqordisk_file_system_type_get(0x83)->name), "FAT16");

    // An empty list has no last type to fall back on, so every lookup gives NULL. Probing a null
    // partition works here only because there is no probe function to hand it to.
    unregister_all();
    EXPECT_EQ(libqordisk_file_system_type_list(), nullptr);
    EXPECT_EQ(libqordisk_file_system_type_get(7), nullptr);
    EXPECT_EQ(libqordisk_file_system_probe(nullptr, 0), nullptr);
    BYTE zeros[1024] = {};
    EXPECT_EQ(libqordisk_file_system_is(zeros, sizeof zeros), nullptr);
}

// First checks which slots are filled, then that each library slot holds the right function. The
// FAT and NTFS rows differ at slot 11 alone, and in the second table format is the one entry that
// is null for NTFS.
TEST_F(Registry, BuiltInTablesOfferTheirSlots) {
    // Which slots are set, 0..12, and the constant maximum sizes.
    struct Case {
        DWORD byte;
        const char* set; // one character per slot
        UINT64 max;
    } cases[] = {
        {6, "1111111111011", 2147483648ull},
        {0x0B, "1111111111011", 68719476736ull},
        {7, "1111111111001", 2199023255040ull},
        {0, "1111110000001", 0},
    };
    for (const Case& c : cases) {
        FILE_SYSTEM_TYPE* t = libqordisk_file_system_type_get(c.byte);
        ASSERT_EQ(t->type, c.byte);
        // Reads the operations record as a plain array of pointers, which holds only while its
        // first 13 members are all function pointers. Adding or reordering members there changes
        // the strings in the table above.
        void* const* slots = reinterpret_cast<void* const*>(t->ops);
        std::string set;
        for (int i = 0; i < 13; ++i) set += slots[i] ? '1' : '0';
        EXPECT_EQ(set, c.set) << narrow(t->name);
        // A maximum of 0 in the table means the type has no constant one: the fallback works it
        // out from the partition, so it must not be called with null. The other three are, which
        // shows that they ignore their argument.
        if (c.max) {
            EXPECT_EQ(t->ops->get_max_size(nullptr), c.max);
            BACKUP_PARTITION_INFO p{};
            p.on_image.used_sectors = 250;
            // The minimum size is the used sectors in bytes: 250 * 512 = 128000.
            EXPECT_EQ(t->ops->get_min_size(&p), 128000u);
        }
    }
    // The slots the outside libraries fill, each with its own function.
    struct Library {
        DWORD byte;
        int (*probe)(BACKUP_PARTITION_INFO*);
        int (*is_fs)(const void*, DWORD);
        int (*parse_part)(BACKUP_PARTITION_INFO*);
        int (*partition_copy)(FS_COPY_CONTEXT*);
        flat_run_vector* (*get_file_runs)(BACKUP_PARTITION_INFO*, const char*);
        image_run_vector* (*get_mod_runlist)(THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*,
                                             BACKUP_PARTITION_INFO*);
        image_run_vector* (*get_allfile_runlist)();
        int (*format)(FS_COPY_CONTEXT*, const char*, DWORD, BOOL);
        image_run_vector* (*get_used_runs)(THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*);
    } libraries[] = {
        {6, libqorfat_fat16_probe, libqorfat_is_fat16, libqorfat_fat16_parse_part, libqorfat_partition_copy,
         libqorfat_get_file_runs, libqorfat_get_mod_runlist, libqorfat_get_allfile_runlist, libqorfat_format,
         libqorfat_get_used_runs},
        {0x0B, libqorfat_fat32_probe, libqorfat_is_fat32, libqorfat_fat32_parse_part,
         libqorfat_partition_copy, libqorfat_get_file_runs, libqorfat_get_mod_runlist,
         libqorfat_get_allfile_runlist, libqorfat_format, libqorfat_get_used_runs},
        {7, libqorntfs_ntfs_probe, libqorntfs_is_ntfs, libqorntfs_ntfs_parse_part, libqorntfs_partition_copy,
         libqorntfs_get_file_runs, libqorntfs_get_mod_runlist, libqorntfs_get_allfile_runlist, nullptr,
         libqorntfs_get_used_runs},
    };
    // Comparing addresses catches a slot wired to the wrong function, such as the FAT32 probe in
    // the FAT16 record, which the set-or-empty check above would let pass.
    for (const Library& l : libraries) {
        SCOPED_TRACE(l.byte);
        const FILE_SYSTEM_OPERATIONS* o = libqordisk_file_system_type_get(l.byte)->ops;
        EXPECT_EQ(o->probe, l.probe);
        EXPECT_EQ(o->is_fs, l.is_fs);
        EXPECT_EQ(o->parse_part, l.parse_part);
        EXPECT_EQ(o->partition_copy, l.partition_copy);
        EXPECT_EQ(o->get_file_runs, l.get_file_runs);
        EXPECT_EQ(o->get_mod_runlist, l.get_mod_runlist);
        EXPECT_EQ(o->get_allfile_runlist, l.get_allfile_runlist);
        EXPECT_EQ(o->format, l.format);
        EXPECT_EQ(o->get_used_runs, l.get_used_runs);
    }
    EXPECT_EQ(libqordisk_file_system_type_get(0)->ops->get_used_runs, unknow_get_used_runs);
}

// A type in front of the list that accepts everything and counts its calls.
int g_probes = 0;
int accept_all(BACKUP_PARTITION_INFO*) {
    ++g_probes;
    return 1;
}
// Only probe is filled and the other slots stay null, so while this type is listed nothing but
// probing and lookup may reach it.
FILE_SYSTEM_OPERATIONS g_accept_ops = [] {
    FILE_SYSTEM_OPERATIONS o{};
    o.probe = accept_all;
    return o;
}();
// The list links this record itself rather than a copy, as the probe test sees by comparing
// addresses, so it needs static storage. Its byte, 0x99, belongs to none of the built-in types.
FILE_SYSTEM_TYPE g_accept = {nullptr, u"Everything", 0x99, &g_accept_ops};

TEST_F(Registry, ProbeTakesTheFirstTypeInListOrder) {
    BACKUP_PARTITION_INFO p{};
    libqordisk_file_system_type_register(&g_accept);
    g_probes = 0;
    EXPECT_EQ(libqordisk_file_system_probe(&p, 1), nullptr);
    EXPECT_EQ(g_probes, 0); // the reserved argument stops it before any probe
    EXPECT_EQ(libqordisk_file_system_probe(&p, 0), &g_accept);
    EXPECT_EQ(g_probes, 1);
    EXPECT_EQ(p.on_image.unknown_fs, 0); // the fallback was never asked
    // Must be undone here, because the fixture's TearDown removes only the four built-in types and
    // this one would go on accepting every partition in later tests.
    libqordisk_file_system_type_unregister(&g_accept);
    EXPECT_EQ(listed().size(), 4u);
}

// ---- over the fixture disks ----

// Disk 0 the MBR fixture (FAT32, FAT16, two NTFS logicals), disk 1 the GPT fixture (a protective entry),
// disk 2 an MBR disk whose one partition holds nothing.
class Probing : public Registry {
protected:
    // The order matters: types must be registered and the virtual disks installed before
    // qor_init_disk, which reads the partition tables and gives each probed partition its type.
    void SetUp() override {
        Registry::SetUp();
        fixtures::add_disk(m_pc, 0, fixtures::Image::Mbr, true);
        fixtures::add_disk(m_pc, 1, fixtures::Image::Gpt, true);
        m_blank = m_pc.add_disk(2, 8 << 20);
        std::string mbr(512, '\0');
        // The first MBR entry starts at byte 446, with its type byte at +4, its first sector at +8
        // and its sector count at +12. Type 7 is the NTFS byte, yet the partition's sectors 2048
        // to 10239 are blank, so the expected Unknown proves that the contents decide and not the
        // byte.
        mbr[446 + 4] = 0x07;
        const DWORD start = 2048, count = 8192;
        memcpy(&mbr[446 + 8], &start, 4);
        memcpy(&mbr[446 + 12], &count, 4);
        mbr[510] = (char)0x55;
        mbr[511] = (char)0xAA;
        fixtures::write_bytes(m_blank, 0, mbr);
        m_pc.install();
        ASSERT_EQ(qor_init_disk(), 0);
    }
    // Undoes SetUp in reverse: the partition records point at their types, so they are released
    // before the list is taken apart. The virtual machine is a member and outlives this call.
    void TearDown() override {
        qor_uninit_disk();
        Registry::TearDown();
    }
    static _DISK_INFOMATION* disk(DWORD number) {
        for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
            if (d->number == number) return d;
        return nullptr;
    }
    // The walk starts at null and also enters the extended partition, which is how the logicals 5
    // and 6 are found. Gives null when no record has the number.
    static BACKUP_PARTITION_INFO* part(DWORD number, int dev_num) {
        _DISK_INFOMATION* d = disk(number);
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (p->on_image.dev_num == dev_num) return p;
        return nullptr;
    }
    // The library's own total for the partition (its disk opened meanwhile).
    static UINT64 library_used(BACKUP_PARTITION_INFO* p,
                               image_run_vector* (*runs)(THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*),
                               bool* last_sector = nullptr) {
        // The library reads the partition through its disk, so the disk has to be open while the
        // runs are collected. The run list stands on its own afterwards and is released below.
        EXPECT_EQ(p->disk->ops->open(p->disk, FALSE, 0), 0);
        image_run_vector* v = runs(nullptr, p);
        p->disk->ops->close(p->disk);
        if (!v) return 0;
        UINT64 total = libqorpub_image_runs_total_sectors(v);
        // Run positions count from the start of the partition, so its last sector is length - 1.
        // An index from 0 to count - 1 means that some run covers it. The flag is left untouched
        // when there is no run list, so callers preset it.
        if (last_sector) {
            int i = libqorpub_find_from_image_run_vector(v, p->length - 1, 0);
            *last_sector = i >= 0 && i < (int)v->count;
        }
        libqorpub_release_image_run_vector(v);
        return total;
    }

    testkit::VirtualPC m_pc;
    std::string m_blank;
};

TEST_F(Probing, EachPartitionGetsItsTypeAndTheRestFallsBack) {
    struct Case {
        DWORD disk;
        int dev_num;
        const char* fs;
        BYTE unknown_fs;
    } cases[] = {
        {0, 1, "FAT32", 0}, {0, 2, "FAT16", 0},   {0, 5, "NTFS", 0},
        {0, 6, "NTFS", 0},  {1, 1, "Unknown", 1}, {2, 1, "Unknown", 1}, // GPT protective entry; blank
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.disk << "/" << c.dev_num);
        BACKUP_PARTITION_INFO* p = part(c.disk, c.dev_num);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->fs_type, nullptr);
        EXPECT_EQ(narrow(p->fs_type->name), c.fs);
        EXPECT_EQ(p->probed_fs_type, p->fs_type);
        EXPECT_EQ(p->on_image.unknown_fs, c.unknown_fs);
        // Holds for the fallback too, where used is the whole length and free is 0.
        EXPECT_EQ(p->on_image.used_sectors + p->on_image.free_sectors, p->length);
    }
    EXPECT_EQ(part(0, 3)->fs_type, nullptr); // the extended partition is not probed
    EXPECT_EQ(part(0, 3)->on_image.type, 0x0F);

    // Without the fallback, a partition no real type accepts keeps no type.
    qor_file_system_unknow_done();
    _DISK_INFOMATION* blank = disk(2);
    // Probing reads the partition's sectors, so the disk must be open, as it was during the
    // start-up scan.
    ASSERT_EQ(blank->ops->open(blank, FALSE, 0), 0);
    EXPECT_EQ(libqordisk_file_system_probe(part(2, 1), 0), nullptr);
    blank->ops->close(blank);
}

TEST_F(Probing, BytesAreRecognisedByRealTypesOnly) {
    _DISK_INFOMATION* d = disk(0);
    ASSERT_EQ(d->ops->open(d, FALSE, 0), 0);
    BYTE head[1024];
    struct Case {
        int dev_num;
        const char* fs;
    } cases[] = {{1, "FAT32"}, {2, "FAT16"}, {5, "NTFS"}};
    for (const Case& c : cases) {
        BACKUP_PARTITION_INFO* p = part(0, c.dev_num);
        // Sector 0 here is the partition's own first sector. Two sectors of 512 bytes fill the
        // 1024-byte buffer exactly.
        ASSERT_EQ(p->ops->read_sectors(p, 0, 2, head), 2);
        FILE_SYSTEM_TYPE* t = libqordisk_file_system_is(head, sizeof head);
        ASSERT_NE(t, nullptr) << c.fs;
        EXPECT_EQ(narrow(t->name), c.fs);
    }
    d->ops->close(d);
    memset(head, 0, sizeof head);
    EXPECT_EQ(libqordisk_file_system_is(head, sizeof head), nullptr); // the fallback never answers
}

TEST_F(Probing, UsedSectorsComeFromTheLibraries) {
    struct Case {
        int dev_num;
        image_run_vector* (*runs)(THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*);
    } cases[] = {{1, libqorfat_get_used_runs},
                 {2, libqorfat_get_used_runs},
                 {5, libqorntfs_get_used_runs},
                 {6, libqorntfs_get_used_runs}};
    for (const Case& c : cases) {
        BACKUP_PARTITION_INFO* p = part(0, c.dev_num);
        SCOPED_TRACE(c.dev_num);
        bool last = false;
        const UINT64 want = library_used(p, c.runs, &last);
        EXPECT_GT(want, 0u);
        // Strictly less than the length, because a count that failed would mark the whole
        // partition as used and could otherwise pass for a real result.
        EXPECT_LT(want, p->length);
        EXPECT_EQ(p->on_image.used_sectors, want);
        EXPECT_EQ(p->on_image.free_sectors, p->length - want);
        EXPECT_EQ(p->fs_type->ops->get_min_size(p), want * 512);
        if (c.runs == libqorntfs_get_used_runs) {
            EXPECT_TRUE(last); // the backup boot sector counts
        }
    }
}

TEST_F(Probing, KnownUsedSectorsAreKeptAndMissingRunsCountAsUsed) {
    // A second update does not ask again: a value already there stays.
    BACKUP_PARTITION_INFO* fat = part(0, 2);
    // Any nonzero count is taken as known, so the update only derives the free sectors from it.
    // That is why the disk need not be open here.
    fat->on_image.used_sectors = 250;
    EXPECT_EQ(fat->fs_type->ops->update_used_free(fat), 0);
    EXPECT_EQ(fat->on_image.used_sectors, 250u);
    EXPECT_EQ(fat->on_image.free_sectors, fat->length - 250);
    EXPECT_EQ(fat->fs_type->ops->get_min_size(fat), 128000u);

    // NTFS asked about a FAT partition cannot tell: everything is used.
    FILE_SYSTEM_TYPE* ntfs = libqordisk_file_system_type_get(7);
    // Zero means not counted yet and forces the update to ask the library again. The disk is
    // opened first so that the refusal comes from the FAT contents and not from a closed disk.
    fat->on_image.used_sectors = 0;
    ASSERT_EQ(fat->disk->ops->open(fat->disk, FALSE, 0), 0);
    EXPECT_EQ(ntfs->ops->update_used_free(fat), 0);
    fat->disk->ops->close(fat->disk);
    EXPECT_EQ(fat->on_image.used_sectors, fat->length);
    EXPECT_EQ(fat->on_image.free_sectors, 0u);
}

TEST_F(Probing, RunListLimitRefusesHugePartitions) {
    // A FAT partition record claiming 2^32 sectors: its library refuses to list runs, so all count.
    BACKUP_PARTITION_INFO huge = *part(0, 1);
    huge.length = huge.on_image.sectors = QOR_RUN_SECTOR_LIMIT;
    // The end is the last sector inside the partition, hence the - 1; length, sector count and end
    // are changed together to keep the record consistent.
    huge.end = huge.start + huge.length - 1;
    huge.on_image.used_sectors = 0;
    ASSERT_EQ(huge.disk->ops->open(huge.disk, FALSE, 0), 0);
    EXPECT_EQ(huge.fs_type->ops->update_used_free(&huge), 0);
    huge.disk->ops->close(huge.disk);
    EXPECT_EQ(huge.on_image.used_sectors, QOR_RUN_SECTOR_LIMIT);
    EXPECT_EQ(huge.on_image.free_sectors, 0u);

    // The fallback's single run cannot hold it either: NULL, reported only with a channel record.
    FILE_SYSTEM_TYPE* unknown = libqordisk_file_system_type_get(0);
    // Cut to 32 bits, these sizes would become 0 and 2048. The second would look like an ordinary
    // small run, so testing the exact limit alone would not be enough.
    for (UINT64 sectors : {QOR_RUN_SECTOR_LIMIT, QOR_RUN_SECTOR_LIMIT + 2048}) {
        BACKUP_PARTITION_INFO p{};
        p.length = p.on_image.sectors = sectors;
        EXPECT_EQ(unknown->ops->get_used_runs(nullptr, &p), nullptr);
        // A fresh recorder for each size, so the single expected report belongs to this call; the
        // call before it, without a record, has nowhere to report.
        ScriptedGui gui;
        EXPECT_EQ(unknown->ops->get_used_runs(&gui.record, &p), nullptr);
        ASSERT_EQ(gui.reports(DLG_ERROR).size(), 1u);
        EXPECT_NE(gui.reports(DLG_ERROR)[0].find(u"unknowfs("), std::u16string::npos);
        EXPECT_NE(gui.reports(DLG_ERROR)[0].find(u"-unknow_get_used_runs."), std::u16string::npos);
        // Its size rules still hold the whole partition.
        EXPECT_EQ(unknown->ops->get_max_size(&p), sectors * 512);
        EXPECT_EQ(unknown->ops->update_used_free(&p), 0);
        EXPECT_EQ(p.on_image.used_sectors, sectors);
    }
}

// Uses the fallback's record directly, without the registry fixture, so nothing here depends on
// what is listed.
TEST(Fallback, TakesEveryPartitionWhole) {
    FILE_SYSTEM_TYPE* unknown = qor_unknow_file_system_type();
    EXPECT_EQ(narrow(unknown->name), "Unknown");
    BACKUP_PARTITION_INFO p{};
    p.length = p.on_image.sectors = 2048;
    // A count that the fallback must ignore: its minimum size is 2048 * 512 = 1048576 and not 7 *
    // 512, and its update replaces the 7 with 2048, whereas the FAT update keeps a known count.
    p.on_image.used_sectors = 7;
    EXPECT_EQ(unknown->ops->probe(&p), 1);
    EXPECT_EQ(p.on_image.unknown_fs, 1);
    EXPECT_EQ(unknown->ops->parse_part(&p), 1);
    BYTE any[16] = {1, 2, 3};
    EXPECT_EQ(unknown->ops->is_fs(any, sizeof any), 1);
    EXPECT_EQ(unknown->ops->get_min_size(&p), 1048576u);
    EXPECT_EQ(unknown->ops->get_max_size(&p), 1048576u);
    EXPECT_EQ(unknown->ops->update_used_free(&p), 0);
    EXPECT_EQ(p.on_image.used_sectors, 2048u);
    EXPECT_EQ(p.on_image.free_sectors, 0u);

    image_run_vector* v = unknown->ops->get_used_runs(nullptr, &p);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->count, 1u);
    // One run starting at the partition's own sector 0, wherever the partition lies on its disk.
    EXPECT_EQ(v->runs[0]->value.Begin, 0u);
    EXPECT_EQ(v->runs[0]->value.Number, 2048u);
    EXPECT_EQ(v->runs[0]->type, (DWORD)IMAGE_RUN_DATA);
    EXPECT_EQ(v->runs[0]->snapshot, 0u);
    libqorpub_release_image_run_vector(v);

    // The largest partition a run list holds is still one run.
    p.length = p.on_image.sectors = QOR_RUN_SECTOR_LIMIT - 1;
    v = unknown->ops->get_used_runs(nullptr, &p);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->runs[0]->value.Number, 0xFFFFFFFFu);
    libqorpub_release_image_run_vector(v);
}

} // namespace
