// Partition-table reading on disks held in memory: tables, chains, damaged tables, removable disks.
#include "disk_list.h"

#include "QorHeap.h"
#include "fstype.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A sparse disk in memory behind DISK_OPERATIONS; it counts what the reader does.
struct MemDisk {
    UINT64 total = 0;
    // Only sectors that a test touches are stored; others read as zeros, which lets a test use a
    // disk of millions of sectors.
    std::map<UINT64, std::array<BYTE, SECTOR_SIZE>> sectors;
    bool open = false;
    int opens = 0;
    bool fail_open = false;
    std::vector<UINT64> read_log; // first sector of every read
    int outside_reads = 0;        // reads that reach past the disk's end
    int reads_while_closed = 0;

    // Creates a zeroed sector on first use. The pointer stays valid while further sectors are
    // added, because a std::map does not move its elements. The number is not checked against
    // total.
    BYTE* sector(UINT64 s) {
        auto it = sectors.find(s);
        if (it == sectors.end()) it = sectors.emplace(s, std::array<BYTE, SECTOR_SIZE>{}).first;
        return it->second.data();
    }
};

// The disk operations receive only the disk record, so this map leads from it to the memory disk.
// TestDisk adds and removes the entries.
std::map<_DISK_INFOMATION*, MemDisk*> g_mem;

MemDisk* mem_of(_DISK_INFOMATION* d) {
    return g_mem.at(d);
}

INT mem_read_sectors(_DISK_INFOMATION* d, UINT64 sector, DWORD count, void* buffer) {
    MemDisk* m = mem_of(d);
    // Logged before the bounds are checked, so a test that looks for a sector in the log also sees
    // attempts that failed.
    m->read_log.push_back(sector);
    if (!m->open) ++m->reads_while_closed;
    // Reads are all or nothing: one that passes the end returns 0 and leaves the buffer alone.
    // Written with a subtraction so that sector + count cannot wrap.
    if (sector >= m->total || count > m->total - sector) {
        ++m->outside_reads;
        return 0;
    }
    for (DWORD i = 0; i < count; ++i) {
        auto it = m->sectors.find(sector + i);
        BYTE* out = static_cast<BYTE*>(buffer) + i * SECTOR_SIZE;
        if (it == m->sectors.end())
            std::memset(out, 0, SECTOR_SIZE);
        else
            std::memcpy(out, it->second.data(), SECTOR_SIZE);
    }
    return static_cast<INT>(count);
}
INT mem_open(_DISK_INFOMATION* d, BOOL, DWORD) {
    MemDisk* m = mem_of(d);
    // A refused open changes neither the open state nor the count of opens.
    if (m->fail_open) return -1;
    m->open = true;
    ++m->opens;
    // A dummy value that differs from INVALID_HANDLE_VALUE; the memory operations do not use it.
    d->handle = reinterpret_cast<HANDLE>(0x100);
    return 0;
}
INT mem_close(_DISK_INFOMATION* d) {
    mem_of(d)->open = false;
    d->handle = INVALID_HANDLE_VALUE;
    return 0;
}
INT64 mem_get_sectors(_DISK_INFOMATION* d) {
    return static_cast<INT64>(d->disk_geometry.total_sectors);
}

// Starts from an all-zero structure and sets fields by name, so operations not listed here are
// null.
DISK_OPERATIONS g_mem_ops = [] {
    DISK_OPERATIONS o{};
    o.get_sectors = mem_get_sectors;
    o.read_sectors = mem_read_sectors;
    o.open = mem_open;
    o.close = mem_close;
    return o;
}();

// Writes the entry at the same offset from which the reader takes it and signs the sector each
// time. A test that wants an unsigned table must clear the signature afterwards. The cylinder,
// head and sector bytes stay zero.
void put_entry(BYTE* sector, int slot, BYTE boot, BYTE type, DWORD rel, DWORD count) {
    QOR_PART_ENTRY e{};
    e.boot_indicator = boot;
    e.type = type;
    e.relative_start = rel;
    e.sector_count = count;
    std::memcpy(sector + MBR_PART_TABLE_OFFSET + 16 * slot, &e, sizeof e);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// A disk record over a memory disk, removed with it.
struct TestDisk {
    MemDisk mem;
    _DISK_INFOMATION* disk = nullptr;

    // Defaults to 255 heads of 63 sectors on a fixed disk. spt and heads must not be zero, as the
    // cylinder count divides by their product.
    explicit TestDisk(UINT64 total, DWORD spt = 63, DWORD heads = 255, bool removable = false) {
        mem.total = total;
        disk = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
        disk->disk_geometry.tracks_per_cylinder = heads;
        disk->disk_geometry.sectors_per_track = spt;
        disk->disk_geometry.sectors_per_cylinder = heads * spt;
        disk->disk_geometry.cylinders = static_cast<DWORD>(total / (heads * spt));
        disk->disk_geometry.total_sectors = total;
        disk->handle = INVALID_HANDLE_VALUE;
        disk->ops = &g_mem_ops;
        disk->removable = removable;
        std::u16string name = u"\\\\.\\PHYSICALDRIVE9";
        // Copies the name without a closing zero, so it relies on the rest of the allocated record
        // being zero.
        std::copy(name.begin(), name.end(), disk->device);
        // Must happen before the first read, and it stores the address of a member, so a TestDisk
        // must stay where it was built.
        g_mem[disk] = &mem;
    }
    ~TestDisk() {
        g_mem.erase(disk);
        // The disk stands alone, so a local head serves as a list of one for the release function,
        // which takes the list by address.
        _DISK_INFOMATION* head = disk;
        qor_destroy_all_disks(&head);
    }
    BYTE* sector(UINT64 s) { return mem.sector(s); }
    void entry(UINT64 table, int slot, BYTE boot, BYTE type, DWORD rel, DWORD count) {
        put_entry(sector(table), slot, boot, type, rel, count);
    }
    int read() { return qor_read_disk_partitions(disk); }

    // The field order is the order of the braces in the expected lists: start, length, device
    // number, type, flags.
    struct Rec {
        UINT64 start, length;
        INT dev_num;
        BYTE type;
        DWORD flags;
        bool operator==(const Rec&) const = default;
    };
    std::vector<Rec> walk() const {
        std::vector<Rec> v;
        // The cap of 1,000 turns a list that loops into a failed comparison instead of a test that
        // hangs.
        for (auto* p = qor_disk_next_partition(disk, nullptr); p && v.size() < 1000;
             p = qor_disk_next_partition(disk, p))
            v.push_back({p->start, p->length, p->on_image.dev_num, p->on_image.type, p->on_image.flags});
        return v;
    }
};

// GoogleTest finds this by argument lookup and uses it in failure messages. The type is cast to
// int because a BYTE would be printed as a character.
void PrintTo(const TestDisk::Rec& r, std::ostream* os) {
    *os << "{" << r.start << "+" << r.length << " #" << r.dev_num << " type " << int(r.type) << " flags "
        << r.flags << "}";
}

constexpr DWORD L = PART_FLAG_LOGICAL, X = PART_FLAG_EXTENDED;

// The usual layout: active FAT32, FAT16, extended with two NTFS logicals.
void usual_layout(TestDisk& t) {
    // The three primaries follow one another without gaps: 2,048 + 81,920 = 83,968, and 83,968 +
    // 16,384 = 100,352. The extended partition ends at 137,215.
    t.entry(0, 0, 0x80, 0x0C, 2048, 81920);
    t.entry(0, 1, 0, 0x06, 83968, 16384);
    t.entry(0, 2, 0, 0x0F, 100352, 36864);
    t.entry(100352, 0, 0, 0x07, 2048, 16384);  // logical at 102400
    t.entry(100352, 1, 0, 0x05, 18432, 18432); // next EBR at 118784
    // No link entry follows in this table, which ends the chain.
    t.entry(118784, 0, 0, 0x07, 2048, 16384);  // logical at 120832
}

TEST(TableReading, UsualLayout) {
    TestDisk t(147456);
    usual_layout(t);
    EXPECT_EQ(t.read(), 1);
    // Logicals are numbered from 5 although only three primary slots are in use, and the walk
    // lists them right after their extended partition.
    EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{{2048, 81920, 1, 0x0C, 0},
                                                    {83968, 16384, 2, 0x06, 0},
                                                    {100352, 36864, 3, 0x0F, X},
                                                    {102400, 16384, 5, 0x07, L},
                                                    {120832, 16384, 6, 0x07, L}}));
    BACKUP_PARTITION_INFO* p1 = t.disk->parts;
    // The unary plus hands the macro a plain value instead of a reference to the field, and makes
    // a BYTE print as a number.
    EXPECT_EQ(+p1->on_image.boot_flag, 1);
    EXPECT_EQ(+p1->next->on_image.boot_flag, 0);
    EXPECT_EQ(p1->end, 2048u + 81920 - 1);
    EXPECT_EQ(+p1->on_image.start, p1->start);
    EXPECT_EQ(+p1->on_image.sectors, p1->length);
    EXPECT_EQ(p1->vss_handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p1->disk, t.disk);
    EXPECT_EQ(+p1->on_image.table_sector, 0u);
    // The master boot record area is the first track, shared by the three primary entries.
    ASSERT_NE(p1->table_info, nullptr);
    EXPECT_EQ(p1->table_info->sector_count, 63u);
    EXPECT_EQ(p1->table_info->table_sector, 0u);
    // One reference per record made from the table; the extended partition counts as well.
    EXPECT_EQ(p1->table_info->references, 3u);
    EXPECT_EQ(p1->entry, p1->table_info->table_buffer + MBR_PART_TABLE_OFFSET);
    EXPECT_EQ(p1->next->entry, p1->table_info->table_buffer + MBR_PART_TABLE_OFFSET + 16);
    // The plus turns the array into a pointer. The copy in the record must equal the bytes still
    // in the shared buffer.
    EXPECT_EQ(0, std::memcmp(+p1->on_image.part_entry, p1->entry, 16));
    // Each logical has its own extended boot record.
    BACKUP_PARTITION_INFO* ext = qor_extended_partition(t.disk);
    BACKUP_PARTITION_INFO* l5 = ext->first_logical;
    BACKUP_PARTITION_INFO* l6 = l5->next;
    EXPECT_EQ(+l5->on_image.table_sector, 100352u);
    EXPECT_EQ(+l6->on_image.table_sector, 118784u);
    // An extended boot record is read as a single sector, unlike the first track read for the
    // primaries.
    EXPECT_EQ(l5->table_info->sector_count, 1u);
    EXPECT_EQ(l5->table_info->references, 1u);
    EXPECT_EQ(l6->prev, l5);
    // Closed again, nothing read beyond the disk.
    EXPECT_FALSE(t.mem.open);
    EXPECT_EQ(t.mem.outside_reads, 0);
    // Stays zero only if each read falls between the open and the close.
    EXPECT_EQ(t.mem.reads_while_closed, 0);
    EXPECT_EQ(t.disk->whole_disk_volume, FALSE);
}

TEST(TableReading, SlotsGiveDeviceNumbers) {
    TestDisk t(4000000);
    t.entry(0, 0, 0, 0x07, 63, 1000);
    t.entry(0, 2, 0, 0x07, 2000, 1000); // slot 2 empty before it
    // The extended partition covers 10,000 to 3,009,999, so the far record at 1,010,000 is inside
    // it.
    t.entry(0, 3, 0, 0x05, 10000, 3000000);
    t.entry(10000, 0, 0, 0x07, 63, 1000);
    t.entry(10000, 1, 0, 0x05, 1000000, 2000); // next EBR at extended start + 1,000,000
    // The second logical starts at 1,010,000 + 63. It is numbered 6, the next after 5; the unused
    // primary number 2 is not filled.
    t.entry(1010000, 0, 0, 0x06, 63, 1000);
    t.read();
    EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{{63, 1000, 1, 0x07, 0},
                                                    {2000, 1000, 3, 0x07, 0},
                                                    {10000, 3000000, 4, 0x05, X},
                                                    {10063, 1000, 5, 0x07, L},
                                                    {1010063, 1000, 6, 0x06, L}}));
}

TEST(TableReading, MasterBootRecordAreaIsTheFirstTrackClamped) {
    struct Case {
        // Sectors per track and the size of the area expected: the cases sit below, on, just above
        // and beyond the limits 18 and 63.
        DWORD spt, expect;
    } cases[] = {{16, 18}, {18, 18}, {19, 19}, {32, 32}, {63, 63}, {255, 63}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spt);
        TestDisk t(100000, c.spt, 16);
        t.entry(0, 0, 0, 0x06, 2048, 1000);
        t.read();
        ASSERT_NE(t.disk->parts, nullptr);
        EXPECT_EQ(t.disk->parts->table_info->sector_count, c.expect);
    }
}

TEST(TableReading, UnreadableOrUnsignedTablesGiveNoPartitions) {
    {
        TestDisk t(100000);
        t.entry(0, 0, 0, 0x06, 2048, 1000);
        // Has to follow the entry call, which writes the signature itself. The entry is otherwise
        // sound, so only the missing signature can keep it out.
        t.sector(0)[511] = 0; // no signature
        // The result is 1 because the disk was opened and looked at; it does not promise any
        // partition.
        EXPECT_EQ(t.read(), 1);
        EXPECT_EQ(t.disk->parts, nullptr);
    }
    {
        TestDisk t(100000);
        t.mem.fail_open = true;
        EXPECT_EQ(t.read(), 0);
        EXPECT_EQ(t.disk->parts, nullptr);
    }
    {
        // A disk shorter than the first track: nothing is read past its end.
        TestDisk t(40);
        // The entry itself fits, as it ends at sector 30. It is the 63-sector table area that does
        // not fit on 40 sectors, so the table is left unread.
        t.entry(0, 0, 0, 0x06, 1, 30);
        t.read();
        EXPECT_EQ(t.disk->parts, nullptr);
        EXPECT_EQ(t.mem.outside_reads, 0);
    }
}

TEST(TableReading, DynamicDiskIsListedWithoutPartitions) {
    TestDisk t(100000);
    t.entry(0, 0, 0, 0x07, 2048, 1000);
    // Placed in the second slot, so the test shows that one such entry drops the ordinary
    // partition in front of it as well.
    t.entry(0, 1, 0, PART_TYPE_DYNAMIC, 4096, 1000);
    EXPECT_EQ(t.read(), 0);
    EXPECT_EQ(t.disk->parts, nullptr);
    // The early return for a dynamic disk must close it too.
    EXPECT_FALSE(t.mem.open);
}

TEST(TableReading, EntryPointingAtItsOwnTableIsSkipped) {
    TestDisk t(100000);
    // A relative start of 0 means sector 0 here and sector 10,000 in the extended boot record
    // below: in both cases the table's own sector.
    t.entry(0, 0, 0, 0x06, 0, 1000); // the master boot record itself
    t.entry(0, 1, 0, 0x05, 10000, 20000);
    t.entry(10000, 0, 0, 0x06, 0, 500); // the EBR itself
    t.entry(10000, 1, 0, 0x06, 63, 500);
    t.read();
    // The skipped primary still uses up its slot, so the extended partition is number 2. The
    // skipped logical uses no number, so the next one is 5.
    EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{{10000, 20000, 2, 0x05, X}, {10063, 500, 5, 0x06, L}}));
}

TEST(TableReading, GptProtectiveEntryIsOnePrimary) {
    struct Case {
        DWORD count;
        UINT64 length;
    } cases[] = {{65535, 65535}, {0xFFFFFFFF, 65535}};
    for (const Case& c : cases) {
        TestDisk t(65536);
        t.entry(0, 0, 0, PART_TYPE_GPT_PROTECTIVE, 1, c.count);
        t.read();
        EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{{1, c.length, 1, 0xEE, 0}}));
        EXPECT_EQ(t.mem.outside_reads, 0);
    }
}

// ---- Damaged tables ----

TEST(DamagedTables, LoopingChainEndsAndKeepsWhatWasRead) {
    TestDisk t(65536);
    t.entry(0, 0, 0, 0x06, 2048, 16384);
    t.entry(0, 1, 0, 0x05, 18432, 40960);
    t.entry(18432, 0, 0, 0x06, 2048, 8192);
    t.entry(18432, 1, 0, 0x05, 10240, 12288); // second EBR at 28672
    t.entry(28672, 0, 0, 0x06, 2048, 8192);
    // Relative to the extended partition, 0 means sector 18,432. That is not this table's own
    // sector, so the self-link test lets it through and the list of visited records has to stop
    // it.
    t.entry(28672, 1, 0, 0x05, 0, 12288); // back to the first
    t.read();
    EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{{2048, 16384, 1, 0x06, 0},
                                                    {18432, 40960, 2, 0x05, X},
                                                    {20480, 8192, 5, 0x06, L},
                                                    {30720, 8192, 6, 0x06, L}}));
    // Each EBR read once.
    int ebr1 = 0;
    // Adds 1 for each logged read that starts at the first extended boot record.
    for (UINT64 s : t.mem.read_log) ebr1 += s == 18432;
    EXPECT_EQ(ebr1, 1);
}

TEST(DamagedTables, TwoLinksToOneRecordAndLongChainsEnd) {
    {
        // An EBR whose two link entries both name the next one: it is read once.
        TestDisk t(200000);
        t.entry(0, 0, 0, 0x05, 1000, 100000);
        t.entry(1000, 0, 0, 0x06, 63, 100);
        t.entry(1000, 1, 0, 0x05, 1000, 1000);
        // Both links lead to sector 2,000. The first is followed to its end before the second is
        // looked at, and by then the record has been visited.
        t.entry(1000, 2, 0, 0x05, 1000, 1000);
        t.entry(2000, 0, 0, 0x06, 63, 100);
        t.read();
        EXPECT_EQ(qor_partition_count(qor_extended_partition(t.disk)->first_logical), 2);
    }
    {
        // A chain of 300 well-formed records stops after the limit, keeping those read.
        TestDisk t(1000000);
        t.entry(0, 0, 0, 0x05, 1000, 900000);
        for (DWORD i = 0; i < 300; ++i) {
            // Record i sits at 1,000 * (i + 1), and its link, counted from the extended partition
            // at 1,000, gives the sector of record i + 1.
            const UINT64 s = 1000 + i * 1000;
            t.entry(s, 0, 0, 0x06, 63, 100);
            t.entry(s, 1, 0, 0x05, (i + 1) * 1000, 1000);
        }
        t.read();
        // Each record holds one logical, so the number of logicals equals the number of records
        // read.
        EXPECT_EQ(qor_partition_count(qor_extended_partition(t.disk)->first_logical), QOR_MAX_EBR_CHAIN);
    }
}

TEST(DamagedTables, OverlappingEntriesAreRefused) {
    TestDisk t(65536);
    t.entry(0, 0, 0, 0x06, 2048, 16384);
    // Covers 10,240 to 26,623 and so runs into the first partition, which ends at 18,431.
    t.entry(0, 1, 0, 0x07, 10240, 16384); // inside 1
    t.entry(0, 2, 0, 0x06, 34816, 4096);
    t.entry(0, 3, 0, 0x05, 40000, 20000);    // extended 40000..59999
    t.entry(40000, 0, 0, 0x06, 63, 1000);    // logical 40063..41062
    t.entry(40000, 1, 0, 0x05, 4000, 5000);  // EBR at 44000
    // The larger relative start leaves sector 45,000 free for the next extended boot record while
    // still colliding with that record's logical.
    t.entry(44000, 0, 0, 0x06, 2063, 1000);  // logical 46063..47062
    t.entry(44000, 1, 0, 0x05, 5000, 5000);  // EBR at 45000
    t.entry(45000, 0, 0, 0x06, 63, 2000);    // 45063..47062: overlaps the logical before
    t.entry(45000, 1, 0, 0x05, 10000, 5000); // EBR at 50000
    // Would end at 80,062, which is also past the 65,536 sectors of the disk.
    t.entry(50000, 0, 0, 0x06, 63, 30000);   // past the extended partition's end
    t.entry(50000, 1, 0, 0x05, 12000, 5000); // EBR at 52000
    t.entry(52000, 0, 0, 0x06, 63, 1000);    // sound
    t.read();
    // Refusing an entry does not stop the chain: the last logical is found behind two refused
    // ones. Refused logicals use no number, so it gets 7, while the refused primary leaves number
    // 2 unused.
    EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{{2048, 16384, 1, 0x06, 0},
                                                    {34816, 4096, 3, 0x06, 0},
                                                    {40000, 20000, 4, 0x05, X},
                                                    {40063, 1000, 5, 0x06, L},
                                                    {46063, 1000, 6, 0x06, L},
                                                    {52063, 1000, 7, 0x06, L}}));
}

// A second extended partition in a later slot but in front of the first: kept, its logicals would form a
// second logical list that the walk and the numbering go round in for ever. It is refused, and its chain
// is never read.
TEST(DamagedTables, SecondExtendedPartitionIsRefused) {
    TestDisk t(200000);
    t.entry(0, 0, 0, 0x0F, 100000, 50000);   // extended 100000..149999
    t.entry(100000, 0, 0, 0x07, 2048, 8192); // logical at 102048
    // Does not overlap the first extended partition, so the rule of one extended partition per
    // disk is what refuses it.
    t.entry(0, 1, 0, 0x05, 20000, 50000);    // a second extended, 20000..69999
    t.entry(20000, 0, 0, 0x07, 2048, 8192);  // with a logical at 22048
    // A sound entry after the refused one, to show that reading goes on with the next slot.
    t.entry(0, 2, 0, 0x07, 180000, 10000);
    EXPECT_EQ(t.read(), 1);
    EXPECT_EQ(t.walk(),
              (std::vector<TestDisk::Rec>{
                  {100000, 50000, 1, 0x0F, X}, {102048, 8192, 5, 0x07, L}, {180000, 10000, 3, 0x07, 0}}));
    // The sector holds a signed table with a logical, so following it would show up both in the
    // log and in the walk.
    for (UINT64 s : t.mem.read_log) EXPECT_NE(s, 20000u);
}

TEST(DamagedTables, LogicalOverAnExtendedBootRecordIsRefused) {
    TestDisk t(100000);
    t.entry(0, 0, 0, 0x05, 1000, 50000);
    t.entry(1000, 0, 0, 0x06, 63, 100);    // 1063..1162
    t.entry(1000, 1, 0, 0x05, 2000, 1000); // EBR at 3000
    t.entry(3000, 0, 0, 0x06, 1000, 100);  // 4000..4099
    // Links backwards, from 3,000 to 2,000. Going back is allowed as long as the record was not
    // visited.
    t.entry(3000, 1, 0, 0x05, 1000, 1000); // EBR at 2000
    t.entry(2000, 0, 0, 0x06, 63, 1500);   // 2063..3562: covers the EBR at 3000
    // Counts from the extended partition: 1,000 + 3,050 = 4,050, inside the logical that the
    // record at 3,000 described.
    t.entry(2000, 1, 0, 0x05, 3050, 100);  // EBR at 4050: inside 4000..4099
    t.read();
    EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{
                            {1000, 50000, 1, 0x05, X}, {1063, 100, 5, 0x06, L}, {4000, 100, 6, 0x06, L}}));
    // The refused record must not even be read, since that sector belongs to a partition's data.
    for (UINT64 s : t.mem.read_log) EXPECT_NE(s, 4050u);
}

TEST(DamagedTables, EntriesPastTheDiskEndAreRefusedAndNeverRead) {
    TestDisk t(65536);
    t.entry(0, 0, 0, 0x06, 2048, 16384);
    t.entry(0, 1, 0, 0x06, 40960, 40960); // ends at 81,919
    t.entry(0, 2, 0, 0x0F, 18432, 20480);
    t.entry(18432, 0, 0, 0x06, 2048, 8192);
    // 18,432 + 200,000 = 218,432, far behind the last sector, 65,535.
    t.entry(18432, 1, 0, 0x05, 200000, 4096);   // EBR beyond the disk
    // Added in 32 bits, the start and count would wrap to 0xF00 and look like a place on the disk;
    // the reader works in 64 bits.
    t.entry(0, 3, 0, 0x05, 0xFFFFFF00, 0x1000); // start + count beyond 2^32: beyond the disk too
    t.read();
    EXPECT_EQ(t.walk(),
              (std::vector<TestDisk::Rec>{
                  {2048, 16384, 1, 0x06, 0}, {18432, 20480, 3, 0x0F, X}, {20480, 8192, 5, 0x06, L}}));
    EXPECT_EQ(t.mem.outside_reads, 0);
    for (UINT64 s : t.mem.read_log) EXPECT_LT(s, 65536u);
}

TEST(DamagedTables, ExtendedPartitionPastTheEndIsNotFollowed) {
    TestDisk t(65536);
    // Starts on the disk but would end at 69,999. It is refused as a whole, not shortened, and
    // without a record its chain has no starting point.
    t.entry(0, 0, 0, 0x05, 60000, 10000);
    // Gives the chain something to find, so a reader that followed it would produce a logical.
    t.entry(60000, 0, 0, 0x06, 63, 100);
    t.read();
    EXPECT_EQ(t.disk->parts, nullptr);
    EXPECT_EQ(t.mem.outside_reads, 0);
    for (UINT64 s : t.mem.read_log) EXPECT_NE(s, 60000u);
}

// ---- Removable disks ----

// A file-system type that recognises a marker at byte 3 of the volume.
int marker_is_fs(const void* buffer, DWORD length) {
    // The marker takes bytes 3 to 9, so at least 10 bytes are needed before the comparison may
    // run.
    return length >= 10 && std::memcmp(static_cast<const BYTE*>(buffer) + 3, "QORTEST", 7) == 0;
}
int marker_probe(BACKUP_PARTITION_INFO*) {
    return 0;
}
FILE_SYSTEM_OPERATIONS g_marker_ops = [] {
    FILE_SYSTEM_OPERATIONS o{};
    o.probe = marker_probe;
    o.is_fs = marker_is_fs;
    return o;
}();
FILE_SYSTEM_TYPE g_marker{nullptr, u"MARKER", 0x0B, &g_marker_ops};

// Registers the type for one scope, so that it is gone again when the test ends, even if a fatal
// assertion leaves it early.
struct Registered {
    Registered() { libqordisk_file_system_type_register(&g_marker); }
    ~Registered() { libqordisk_file_system_type_unregister(&g_marker); }
};

TEST(RemovableDisks, WholeDiskVolume) {
    Registered reg;
    struct Case {
        const char* name;
        bool removable;
        // The lambdas capture nothing, which is what lets them convert to plain function pointers.
        void (*layout)(TestDisk&);
        bool whole;
    } cases[] = {
        {"blank stick", true, [](TestDisk&) {}, true},
        {"two active entries", true,
         [](TestDisk& t) {
             t.entry(0, 0, 0x80, 0x06, 63, 1000);
             t.entry(0, 1, 0x80, 0x06, 2000, 1000);
         },
         true},
        {"bad boot indicator", true, [](TestDisk& t) { t.entry(0, 0, 0x01, 0x06, 63, 1000); }, true},
        {"plausible table over a file system", true,
         [](TestDisk& t) {
             // This table alone is plausible; only the marker written next makes the disk one
             // volume. The marker lies well before the table and does not disturb it.
             t.entry(0, 0, 0x80, 0x06, 63, 1000);
             std::memcpy(t.sector(0) + 3, "QORTEST", 7);
         },
         true},
        {"plausible table", true, [](TestDisk& t) { t.entry(0, 0, 0x80, 0x06, 63, 1000); }, false},
        {"fixed blank disk", false, [](TestDisk&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 98,304 sectors are exactly 48 cylinders of 64 heads and 32 sectors, so the last sector
        // falls on the last head and sector of cylinder 47.
        TestDisk t(98304, 32, 64, c.removable);
        c.layout(t);
        EXPECT_EQ(t.read(), 1);
        EXPECT_EQ(t.disk->whole_disk_volume, c.whole ? TRUE : FALSE);
        if (c.whole) {
            // The same record is expected whatever the reason for treating the disk as one volume;
            // leftover entries in sector 0 must not appear.
            EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{{0, 98304, 1, 0x0B, 0}}));
            BACKUP_PARTITION_INFO* p = t.disk->parts;
            // The record was not taken from a table, so it has neither a table area nor a pointer
            // to an entry.
            EXPECT_EQ(p->table_info, nullptr);
            EXPECT_EQ(p->entry, nullptr);
            EXPECT_EQ(+p->on_image.table_sector, 0u);
            QOR_PART_ENTRY e;
            std::memcpy(&e, p->on_image.part_entry, 16);
            EXPECT_EQ(e.boot_indicator, 0);
            EXPECT_EQ(e.type, 0x0B);
            EXPECT_EQ(e.relative_start, 0u);
            EXPECT_EQ(e.sector_count, 98304u);
            // Sector 0: c0 h0 s1; sector 98303 on 64 heads x 32 sectors: c47 h63 s32.
            EXPECT_EQ((std::array<BYTE, 3>{e.start_chs[0], e.start_chs[1], e.start_chs[2]}),
                      (std::array<BYTE, 3>{0, 1, 0}));
            EXPECT_EQ((std::array<BYTE, 3>{e.end_chs[0], e.end_chs[1], e.end_chs[2]}),
                      (std::array<BYTE, 3>{63, 32, 47}));
        } else if (c.removable) {
            EXPECT_EQ(t.walk(), (std::vector<TestDisk::Rec>{{63, 1000, 1, 0x06, 0}}));
        } else {
            // The blank fixed disk goes through the ordinary reading, where the missing signature
            // leaves it without partitions.
            EXPECT_EQ(t.disk->parts, nullptr);
        }
    }
}

TEST(TableReading, ReadingAgainReplacesTheRecords) {
    TestDisk t(147456);
    usual_layout(t);
    t.read();
    t.read();
    // Four partitions and the extended one. Records left over from the first reading would change
    // the count.
    EXPECT_EQ(t.walk().size(), 5u);
    // A disk that cannot be opened any more keeps no partitions.
    t.mem.fail_open = true;
    // The old records are released before the open is tried, so they are gone even though it
    // fails.
    EXPECT_EQ(t.read(), 0);
    EXPECT_EQ(t.disk->parts, nullptr);
}

TEST(TablePlausibility, Rules) {
    struct Case {
        const char* name;
        std::vector<std::array<DWORD, 4>> entries; // slot, boot, type, count
        bool plausible;
    } cases[] = {
        {"all empty", {}, false},
        {"type zero only", {{0, 0, 0, 100}}, false},
        {"count zero only", {{0, 0, 7, 0}}, false},
        {"one entry", {{2, 0, 7, 100}}, true},
        {"one active", {{0, 0x80, 7, 100}, {1, 0, 6, 100}}, true},
        {"two active", {{0, 0x80, 7, 100}, {1, 0x80, 6, 100}}, false},
        {"odd boot byte on an empty entry", {{0, 0, 7, 100}, {3, 0x7F, 0, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE s[SECTOR_SIZE] = {};
        // Slots not named in a case stay zero and count as empty. The signature that put_entry
        // writes plays no part in the result.
        for (const auto& e : c.entries)
            put_entry(s, static_cast<int>(e[0]), static_cast<BYTE>(e[1]), static_cast<BYTE>(e[2]), 63, e[3]);
        EXPECT_EQ(qor_mbr_table_plausible(s) != 0, c.plausible);
    }
}

TEST(CylinderHeadSector, Conversion) {
    // 16,065 is 255 * 63. The cylinder count of 1,000 is not consulted by the conversion, so the
    // cases may go beyond it.
    QOR_DISK_GEOMETRY g{1000, 255, 63, 16065, 16065000};
    struct Case {
        UINT64 lba;
        std::array<BYTE, 3> chs;
    } cases[] = {
        {0, {0, 1, 0}},
        {62, {0, 63, 0}},
        {63, {1, 1, 0}},
        {16065 * 5 + 63 * 2 + 3, {2, 4, 5}},
        {16065ull * 300, {0, 1 | (1 << 6), 300 & 0xFF}},
        {16065ull * 1021 + 16064, {254, 63 | (3 << 6), 1021 & 0xFF}},
        {16418430, {254, 0xFF, 0xFF}}, // cylinder 1,022
        {16450560, {254, 0xFF, 0xFF}}, // cylinder 1,024
        {1ull << 40, {254, 0xFF, 0xFF}},
    };
    // The cases cover the first head change, a cylinder that needs the two high bits, the last
    // sector of cylinder 1,021, and values beyond the limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        BYTE out[3];
        qor_lba_to_chs(&g, c.lba, out);
        EXPECT_EQ((std::array<BYTE, 3>{out[0], out[1], out[2]}), c.chs);
    }
    // Without a geometry the entry says "beyond the cylinders".
    QOR_DISK_GEOMETRY none{};
    BYTE out[3];
    // Zero heads and sectors must not be divided by; the conversion keeps its preset values
    // instead.
    qor_lba_to_chs(&none, 100, out);
    EXPECT_EQ((std::array<BYTE, 3>{out[0], out[1], out[2]}), (std::array<BYTE, 3>{254, 0xFF, 0xFF}));
}

} // namespace
