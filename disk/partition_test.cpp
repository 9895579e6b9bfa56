// Live partitions on disk images of a virtual PC: bounds of reads and writes, the partition-table write
// (checked with sfdisk -d and by reading the tables back), free space, the restore helpers, drive
// letters, and the dismount before a partition is opened for writing.
#include "partition.h"

#include "QorHeap.h"
#include "disk_list.h"
#include "gui_testutil.h"
#include "fixtures/fixtures.h"
#include "fstype.h"
#include "fs_testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <tuple>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 2048 sectors of 512 bytes. The blank checks over 64 * kMiB therefore cover 131072 sectors, the
// whole image that Disk::make creates by default.
constexpr UINT64 kMiB = 2048; // in sectors

std::string narrow(const std::u16string& s) {
    return qor_to_utf8(s);
}

// One line of sfdisk -d.
struct Entry {
    UINT64 start, size;
    int type;
    bool bootable;
    // The defaulted comparison covers all four fields, so a whole partition map can be checked
    // with one EXPECT_EQ.
    bool operator==(const Entry&) const = default;
};
struct Dump {
    std::string label_id;
    std::map<int, Entry> parts; // by partition number
};

// Reads the table with an outside tool, so a mistake shared by the writer and the reader of the
// disk model still shows. A failing run is recorded as a test failure but does not stop the
// caller, and label_id stays empty when no such line is printed.
Dump sfdisk(const std::string& image) {
    std::string out;
    Dump d;
    EXPECT_EQ(fixtures::run({"sfdisk", "-d", image}, &out), 0) << out;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("label-id: 0x([0-9a-f]+)"))) d.label_id = m[1];
    // The partition number is taken from the digits right after "img", so the image path has to
    // end in those letters. The regex is static because the iterator below refers to it, and this
    // way it is also compiled only once.
    static const std::regex line(
        R"(img(\d+) : start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+)(, bootable)?)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& x = *it;
        // The type is parsed as hexadecimal, and the optional fifth group tells whether the flag
        // was printed. A line with start= 2048, size= 20480, type=7, bootable for img1 becomes
        // parts[1] = {2048, 20480, 0x07, true}.
        d.parts[std::stoi(x[1])] = {std::stoull(x[2]), std::stoull(x[3]), std::stoi(x[4], nullptr, 16),
                                    x[5].matched};
    }
    return d;
}

// Decodes four little-endian bytes: 78 56 34 12 gives 0x12345678. The casts to BYTE keep a signed
// char from spreading its sign over the higher bits, and the DWORD cast keeps the shift by 24 out
// of the sign bit of an int. The caller has to make sure that at + 3 is inside the string.
DWORD le32(const std::string& s, size_t at) {
    return (BYTE)s[at] | (BYTE)s[at + 1] << 8 | (BYTE)s[at + 2] << 16 | (DWORD)(BYTE)s[at + 3] << 24;
}

// Base fixture that puts one virtual disk under the disk model. Tests call make first, then add
// records by hand. The records exist in memory only, until qor_table_write puts them on the image,
// and the image is then inspected through its file, past the disk operations.
class Disk : public ::testing::Test {
public:
    // A blank disk image of the given size as \\.\PHYSICALDRIVE0 (255 heads, 63 sectors per track).
    void make(UINT64 bytes = 64ull << 20) {
        // The disk has to be part of the virtual PC, and the PC installed, before detection can
        // find it under its device name.
        m_image = m_pc.add_disk(0, bytes);
        m_pc.install();
        m_disk = QorDetectOneDisk(u"\\\\.\\PHYSICALDRIVE0", 0);
        // A fatal assertion needs a function returning void, so the detected disk is left in
        // m_disk instead of being returned.
        ASSERT_NE(m_disk, nullptr);
    }
    // Runs after a failed assertion as well, so it copes with a disk that was never detected and
    // with one that a test left open. The handle is closed before the disk model is shut down.
    void TearDown() override {
        if (m_disk && m_disk->handle != INVALID_HANDLE_VALUE) m_disk->ops->close(m_disk);
        qor_uninit_disk();
    }
    // Builds a partition record the way the tests need it and hands it to the disk's list. Start
    // and length are stored twice, in the record and in on_image, and tests that move a partition
    // have to change both. The end is inclusive: start 2048 with length 20480 ends at 22527.
    BACKUP_PARTITION_INFO* add(UINT64 start, UINT64 length, BYTE type, int dev_num, DWORD flags = 0,
                               bool boot = false) {
        auto* p = (BACKUP_PARTITION_INFO*)libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO));
        // Everything not set below, such as list links and the copy of the table entry, must begin
        // as zero because the allocation is used as a raw block.
        memset(p, 0, sizeof *p);
        p->disk = m_disk;
        p->start = p->on_image.start = start;
        p->length = p->on_image.sectors = length;
        p->end = start + length - 1;
        p->on_image.type = type;
        p->on_image.boot_flag = boot;
        p->on_image.dev_num = dev_num;
        p->on_image.flags = flags;
        p->on_image.letter = '?';
        // Zero from the memset would not mean "no handle", so the invalid value is set explicitly.
        p->vss_handle = INVALID_HANDLE_VALUE;
        p->ops = qor_get_part_operation();
        EXPECT_EQ(qor_part_add(m_disk, p), 1);
        return p;
    }
    // Returns the records in list order, where the logicals follow their extended partition. For
    // the Table layout the indexes 0 to 5 are partitions 1, 3, 4, 5, 6 and 7. The cap of 100 ends
    // the loop if the list has been linked into a circle.
    std::vector<BACKUP_PARTITION_INFO*> walk() const {
        std::vector<BACKUP_PARTITION_INFO*> v;
        for (auto* p = qor_disk_next_partition(m_disk, nullptr); p && v.size() < 100;
             p = qor_disk_next_partition(m_disk, p))
            v.push_back(p);
        return v;
    }
    // Reads the image file itself, so the result shows what reached the disk and not what the
    // model holds in memory.
    std::string sector(UINT64 s) const { return fixtures::read_bytes(m_image, s * 512, 512); }
    bool blank(UINT64 from, UINT64 count) const {
        return fixtures::read_bytes(m_image, from * 512, count * 512) == std::string(count * 512, '\0');
    }
    // Tests pass FALSE to make each later write fail without any other change to the setup.
    int open(BOOL writable = TRUE) { return m_disk->ops->open(m_disk, writable, 0); }

    testkit::VirtualPC m_pc;
    std::string m_image;
    _DISK_INFOMATION* m_disk = nullptr;
};

// ---- live operations ----

TEST_F(Disk, LiveOperationsStayInsideThePartition) {
    make(4 << 20);
    // The partition covers sectors 2048 to 3047 and is 512000 bytes long. Its last sector is
    // number 999, which begins at byte 999 * 512 = 511488, so the offsets below sit exactly on or
    // just past the limit.
    BACKUP_PARTITION_INFO* p = add(2048, 1000, 0x07, 1);
    ASSERT_EQ(p->ops->open(p, TRUE), 0);
    ScriptedGui gui;
    const std::string next_before = sector(3048); // the first sector after the partition

    const std::string a(1024, 'a');
    EXPECT_EQ(p->ops->pos_write(p, 511488, 512, a.data()), 512); // its last sector, whole
    EXPECT_TRUE(gui.boxes.empty());
    EXPECT_EQ(sector(3047), std::string(512, 'a'));

    // Each write has a letter of its own, so the check of sector 3047 cannot pass on data left by
    // the step before.
    const std::string b(1024, 'b');
    EXPECT_EQ(p->ops->pos_write(p, 511488, 1024, b.data()), 512); // cut at the partition's end
    EXPECT_EQ(sector(3047), std::string(512, 'b'));
    EXPECT_EQ(p->ops->pos_write(p, 512000, 10, b.data()), 0); // begins past the end
    const std::string c(1024, 'c');
    EXPECT_EQ(p->ops->write_sectors(p, 999, 2, c.data()), 1); // cut to one sector
    EXPECT_EQ(sector(3047), std::string(512, 'c'));
    EXPECT_EQ(p->ops->write_sectors(p, 1000, 1, c.data()), 0);
    // Checked after all four writes that reached past the end, so none of them may have spilled
    // into the neighbouring sector.
    EXPECT_EQ(sector(3048), next_before);

    std::string buf(1024, '?');
    // Sector reads differ from sector writes here: a request that crosses the end is refused whole
    // instead of being cut. The filler in the buffer proves that nothing was copied.
    EXPECT_EQ(p->ops->read_sectors(p, 999, 2, buf.data()), 0); // nothing is read
    EXPECT_EQ(buf, std::string(1024, '?'));
    EXPECT_EQ(p->ops->read_sectors(p, 999, 1, buf.data()), 1);
    EXPECT_EQ(p->ops->pos_read(p, 511488, 1024, buf.data()), 512); // bounded as well, silently
    EXPECT_EQ(p->ops->pos_read(p, 512000, 1, buf.data()), 0);

    const std::u16string dev = u" outside of partition on \\\\.\\PHYSICALDRIVE0.\n";
    // Warnings come in call order and name the requested range, not the part that was carried out:
    // offset 511488 with 1024 bytes is reported as 511488-512511. The two pos_read calls past the
    // end have no line here because they are bounded without a report.
    EXPECT_EQ(gui.reports(DLG_WARNING),
              (std::vector<std::u16string>{
                  u"partition(702)-partition_pos_write.Attempt to pos write 511488-512511" + dev,
                  u"partition(702)-partition_pos_write.Attempt to pos write 512000-512009" + dev,
                  u"partition(768)-partition_write_sectors.Attempt to write sectors 999-1000" + dev,
                  u"partition(768)-partition_write_sectors.Attempt to write sectors 1000-1000" + dev,
                  u"partition(737)-partition_read_sectors.Attempt to read sectors 999-1000" + dev,
              }));

    // Byte transfers at unaligned offsets across sector boundaries.
    std::string pattern(1500, '\0');
    // The letters repeat every 26 bytes, which does not divide 512, so data put into the wrong
    // sector would not match.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = (char)('A' + i % 26);
    // Bytes 700 to 2199 begin inside sector 1 and end inside sector 4, with sectors 2 and 3 whole,
    // so both partial ends and the full middle are exercised.
    EXPECT_EQ(p->ops->pos_write(p, 700, 1500, pattern.data()), 1500);
    EXPECT_EQ(fixtures::read_bytes(m_image, 2048 * 512 + 700, 1500), pattern);
    std::string back(1500, '?');
    EXPECT_EQ(p->ops->pos_read(p, 700, 1500, back.data()), 1500);
    EXPECT_EQ(back, pattern);
    EXPECT_EQ(p->ops->sync(p), 0);

    // A closed disk.
    EXPECT_EQ(p->ops->close(p), 0);
    // Closing the partition closes the handle of the disk it lies on. From then on sector calls
    // report 0 sectors, byte calls and sync report -1, and closing once more still succeeds.
    EXPECT_EQ(m_disk->handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p->ops->read_sectors(p, 0, 1, buf.data()), 0);
    EXPECT_EQ(p->ops->write_sectors(p, 0, 1, buf.data()), 0);
    EXPECT_EQ(p->ops->pos_read(p, 0, 1, buf.data()), -1);
    EXPECT_EQ(p->ops->pos_write(p, 0, 1, buf.data()), -1);
    EXPECT_EQ(p->ops->sync(p), -1);
    EXPECT_EQ(p->ops->close(p), 0);
}

// ---- the partition-table write ----

// Primaries numbered 1 and 3, an extended partition 4 with three logicals.
class Table : public Disk {
public:
    void SetUp() override {
        make();
        layout();
    }
    // Sets up the records on a disk of 131072 sectors, with a gap before each logical to hold its
    // extended boot record. It can be called again once the old records are released, and it then
    // points m_ext at the new extended partition.
    void layout() {
        add(2048, 20480, 0x07, 1, 0, true);
        add(22528, 10240, 0x00, 3); // no type: written as 0x0B
        // Added with type 0x05 on purpose: the table write is expected to turn it into 0x0F, in
        // memory and on disk.
        m_ext = add(32768, 65536, 0x05, 4, PART_FLAG_EXTENDED);
        add(34816, 8192, 0x07, 5, PART_FLAG_LOGICAL);
        add(45056, 8192, 0x06, 6, PART_FLAG_LOGICAL);
        add(57344, 8192, 0x0B, 7, PART_FLAG_LOGICAL);
    }
    BACKUP_PARTITION_INFO* m_ext = nullptr;
};

TEST_F(Table, RoundTrip) {
    ASSERT_EQ(open(), 0);
    // Returns 0 on success and -1 on failure, while qor_read_disk_partitions and the free-space
    // calls return 1 on success.
    ASSERT_EQ(qor_table_write(m_disk), 0);
    EXPECT_EQ(walk().size(), 6u); // no gap records are left
    EXPECT_EQ(m_ext->on_image.type, 0x0F);

    Dump d = sfdisk(m_image);
    EXPECT_EQ(d.parts, (std::map<int, Entry>{
                           {1, {2048, 20480, 0x07, true}},
                           {3, {22528, 10240, 0x0B, false}},
                           {4, {32768, 65536, 0x0F, false}},
                           {5, {34816, 8192, 0x07, false}},
                           {6, {45056, 8192, 0x06, false}},
                           {7, {57344, 8192, 0x0B, false}},
                       }));
    // Entries 0 and 2 filled, entry 1 zero.
    const std::string mbr = sector(0);
    // The slot follows the partition number and not the order in the list: number 3 goes to 446 +
    // 2 * 16 = 478, and the unused number 2 leaves bytes 462 to 477 zero.
    EXPECT_EQ(mbr.substr(446 + 16, 16), std::string(16, '\0'));

    // The extended boot records: at the extended start, then at the first sector of the gap before the
    // second and third logicals (after the previous logical, on the cylinder boundary when there is room).
    struct Ebr {
        // The two entries of a record count from different bases. The logical's start is relative
        // to the record itself, 45056 - 43008 = 2048, while the link to the next record is
        // relative to the extended start, 43008 - 32768 = 10240.
        UINT64 at;
        // The link's count runs from the next record to the end of its logical, 45056 + 8192 -
        // 43008 = 10240. The last record has no link, so both values are 0.
        DWORD rel, count, link_rel, link_count;
    } ebrs[] = {{32768, 2048, 8192, 43008 - 32768, 45056 + 8192 - 43008},
                {43008, 2048, 8192, 53248 - 32768, 57344 + 8192 - 53248},
                {53248, 4096, 8192, 0, 0}};
    for (const Ebr& e : ebrs) {
        SCOPED_TRACE(e.at);
        const std::string s = sector(e.at);
        EXPECT_EQ(le32(s, 446 + 8), e.rel);
        EXPECT_EQ(le32(s, 446 + 12), e.count);
        EXPECT_EQ(le32(s, 462 + 8), e.link_rel);
        EXPECT_EQ(le32(s, 462 + 12), e.link_count);
        EXPECT_EQ((BYTE)s[462 + 4], e.link_rel ? 0x0F : 0x00);
        // Only two of the four entries are used in an extended boot record; the third and fourth
        // fill bytes 478 to 509 and stay zero.
        EXPECT_EQ(s.substr(478, 32), std::string(32, '\0'));
        EXPECT_EQ(s.substr(510), "\x55\xAA");
    }

    // Read back by the disk model itself.
    m_disk->ops->close(m_disk);
    // The records added by hand are dropped first, so the walk below can show only what was parsed
    // from the image. m_ext must not be used after this.
    qor_release_disk_partitions(m_disk);
    ASSERT_EQ(qor_read_disk_partitions(m_disk), 1);
    std::vector<std::pair<int, UINT64>> got;
    for (BACKUP_PARTITION_INFO* p : walk()) got.push_back({p->on_image.dev_num, p->start});
    EXPECT_EQ(got, (std::vector<std::pair<int, UINT64>>{
                       {1, 2048}, {3, 22528}, {4, 32768}, {5, 34816}, {6, 45056}, {7, 57344}}));
}

TEST_F(Table, SectorZeroGetsTheBootProgramAndADiskSignature) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(qor_table_write(m_disk), 0);
    const std::string mbr = sector(0);
    EXPECT_EQ(mbr.substr(0, QOR_MBR_BOOT_PROGRAM_SIZE),
              std::string((const char*)qor_mbr_boot_program, QOR_MBR_BOOT_PROGRAM_SIZE));
    EXPECT_EQ(mbr.substr(QOR_MBR_BOOT_PROGRAM_SIZE, 440 - QOR_MBR_BOOT_PROGRAM_SIZE),
              std::string(440 - QOR_MBR_BOOT_PROGRAM_SIZE, '\0'));
    const DWORD first = le32(mbr, 440);
    EXPECT_NE(first, 0u);
    // The signature is formatted with leading zeros because sfdisk prints eight hexadecimal
    // digits.
    EXPECT_EQ(sfdisk(m_image).label_id, [&] {
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", first);
        return std::string(hex);
    }());

    // Written again at once (the same second): another signature.
    ASSERT_EQ(qor_table_write(m_disk), 0);
    EXPECT_NE(le32(sector(0), 440), first);
    EXPECT_NE(le32(sector(0), 440), 0u);
}

TEST_F(Table, SavedBootCodeAndSignatureAreKept) {
    std::string saved(2 * 512, '\0');
    // The bytes count upwards and wrap at 256, so code that was shifted or cut would not match.
    for (int i = 0; i < 440; ++i) saved[i] = (char)(0xEB + i);
    saved[440] = 0x78, saved[441] = 0x56, saved[442] = 0x34, saved[443] = 0x12;
    saved[446 + 4] = 0x07; // an old entry: cleared
    // The buffer is given to the disk record and not freed by the test.
    m_disk->mbr_buffer = (BYTE*)libqorpub_xmalloc(saved.size());
    memcpy(m_disk->mbr_buffer, saved.data(), saved.size());
    m_disk->mbr_sectors = 2;
    m_disk->disk_type = DEVICE_RESTORE;
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(qor_table_write(m_disk), 0);
    const std::string mbr = sector(0);
    // 444 bytes are the 440 of boot code and the 4 of the signature. The signature bytes 78 56 34
    // 12 are little-endian, hence the label 12345678 below.
    EXPECT_EQ(mbr.substr(0, 444), saved.substr(0, 444));
    EXPECT_EQ(sfdisk(m_image).label_id, "12345678");
    // Only the six partitions of the layout may appear: the table comes from the records, not from
    // the saved sector.
    EXPECT_EQ(sfdisk(m_image).parts.size(), 6u);
}

TEST_F(Table, ExtendedPartitionWithoutLogicals) {
    for (BACKUP_PARTITION_INFO *p = m_ext->first_logical, *next; p; p = next) {
        // The link has to be read before the record that holds it is freed.
        next = p->next;
        libqorpub_xfree(p);
    }
    // Without this the extended partition would still point at freed records when the table write
    // walks the list.
    m_ext->first_logical = nullptr;
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(qor_table_write(m_disk), 0);
    // An extended partition without logicals still gets a boot record at its first sector: four
    // zero entries and the end mark.
    EXPECT_EQ(sector(32768), std::string(510, '\0') + "\x55\xAA");
    Dump d = sfdisk(m_image);
    EXPECT_EQ(d.parts.size(), 3u);
    EXPECT_EQ(d.parts[4], (Entry{32768, 65536, 0x0F, false}));
}

TEST_F(Table, RefusesWhatATableCannotHoldAndWritesNothing) {
    // Each case bends the valid layout in one way and names a piece of the expected message. The
    // first two use 0x100000000, one more than a 32-bit table field can hold, once as the start
    // and once as the count, under the unused number 2.
    struct Case {
        const char* what;
        std::function<void(Table&)> change;
        const char16_t* text;
    } cases[] = {
        {"start past 32 bits", [](Table& t) { t.add(0x100000000ull, 4096, 0x07, 2); }, u"does not fit"},
        {"count past 32 bits", [](Table& t) { t.add(98304, 0x100000000ull, 0x07, 2); }, u"does not fit"},
        {"logical right after the previous one",
         [](Table& t) {
             BACKUP_PARTITION_INFO* six = t.walk()[4];
             // Partition 5 ends at 34816 + 8192 - 1 = 43007, so starting at 43008 leaves no sector
             // between the two for the boot record.
             six->start = six->on_image.start = 43008;
             six->end = six->start + six->length - 1;
         },
         u"no room for the extended boot record of partition 6"},
        {"logical overlapping the previous one",
         [](Table& t) {
             BACKUP_PARTITION_INFO* six = t.walk()[4];
             // Sector 40000 lies inside partition 5, which covers 34816 to 43007.
             six->start = six->on_image.start = 40000;
             six->end = six->start + six->length - 1;
         },
         u"no room for the extended boot record of partition 6"},
        {"first logical at the extended start",
         [](Table& t) {
             BACKUP_PARTITION_INFO* five = t.walk()[3];
             // The first boot record belongs at the extended start, 32768, and would share that
             // sector with the partition.
             five->start = five->on_image.start = 32768;
             five->end = five->start + five->length - 1;
         },
         u"no room for the extended boot record of partition 5"},
        {"partition at sector 0",
         [](Table& t) {
             BACKUP_PARTITION_INFO* one = t.walk()[0];
             one->start = one->on_image.start = 0;
             one->end = one->length - 1;
         },
         u"starts at sector 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before has altered the records, so every turn starts from a fresh layout. The
        // image needs no reset because no case may have written to it.
        qor_release_disk_partitions(m_disk);
        layout();
        c.change(*this);
        const size_t records = walk().size();
        // A new GUI for each case keeps the count of error reports at one per refusal.
        ScriptedGui gui;
        ASSERT_EQ(open(), 0);
        EXPECT_EQ(qor_table_write(m_disk), -1);
        m_disk->ops->close(m_disk);
        EXPECT_TRUE(blank(0, 64 * kMiB)) << "something was written";
        // A refused write leaves the list as it was, with the altered or added record still in it.
        EXPECT_EQ(walk().size(), records);
        ASSERT_EQ(gui.reports(DLG_ERROR).size(), 1u);
        EXPECT_NE(gui.reports(DLG_ERROR)[0].find(c.text), std::u16string::npos)
            << narrow(gui.reports(DLG_ERROR)[0]);
        // Searching backwards from position 0 can match only there, so this checks that the report
        // begins with the prefix.
        EXPECT_EQ(gui.reports(DLG_ERROR)[0].rfind(u"partition(", 0), 0u);
    }
}

TEST_F(Table, FailedWritesFailTheTable) {
    // The disk open for reading only: the chain's first write (the last logical's) fails, and sector 0
    // is not written.
    ScriptedGui gui;
    ASSERT_EQ(open(FALSE), 0);
    EXPECT_EQ(qor_table_write(m_disk), -1);
    // Sector 53248 holds the boot record of partition 7. Failing there first shows that the chain
    // is written from its end, before sector 0, so a failure in the chain leaves the old main
    // table in place.
    EXPECT_TRUE(gui.any_report_contains(u"qor_table_write.write_sectors failed!, sector=53248\n"));
    EXPECT_EQ(gui.questions(), std::vector<std::u16string>{u"Writting disk failed, Retry?"});
    EXPECT_EQ(walk().size(), 6u);
    m_disk->ops->close(m_disk);
    EXPECT_TRUE(blank(0, 64 * kMiB));
}

TEST_F(Disk, FailedSectorZeroWriteFailsTheTable) {
    make();
    // With no extended partition there is no chain, so the first write to fail is that of sector 0
    // itself.
    add(2048, 20480, 0x07, 1);
    ScriptedGui gui;
    ASSERT_EQ(open(FALSE), 0);
    EXPECT_EQ(qor_table_write(m_disk), -1);
    // This message is looked up in the GUI's text buffer and not among the report boxes.
    EXPECT_NE(std::u16string(gui.buffer).find(u")-qor_table_write.qor table write: write_sectors failed!!"),
              std::u16string::npos);
    EXPECT_EQ(walk().size(), 1u);
    m_disk->ops->close(m_disk);
    EXPECT_TRUE(blank(0, 64));
}

TEST_F(Table, FreeSpaceRecords) {
    EXPECT_EQ(qor_alloc_freespace(m_disk), 1);
    EXPECT_EQ(qor_alloc_freespace(m_disk), 1); // replaced, not added twice
    std::vector<std::tuple<UINT64, UINT64, DWORD>> got;
    for (BACKUP_PARTITION_INFO* p : walk()) got.push_back({p->start, p->end, p->on_image.flags});
    // The tuples hold first sector, last sector and flags: 1 is a logical, 2 the extended
    // partition, 4 free space, and 5 free space inside the extended partition. That first inner
    // gap begins at 32769, because 32768 holds the first boot record. Partitions 1 and 3 touch, so
    // no record appears between them.
    EXPECT_EQ(got, (std::vector<std::tuple<UINT64, UINT64, DWORD>>{
                       {0, 2047, 4},
                       {2048, 22527, 0},
                       {22528, 32767, 0},
                       {32768, 98303, 2},
                       {32769, 34815, 5},
                       {34816, 43007, 1},
                       {43008, 45055, 5},
                       {45056, 53247, 1},
                       {53248, 57343, 5},
                       {57344, 65535, 1},
                       {65536, 98303, 5},
                       {98304, 131071, 4},
                   }));
    for (BACKUP_PARTITION_INFO* p : walk())
        EXPECT_EQ(qor_partition_is_active(p) != 0, !(p->on_image.flags & PART_FLAG_FREE));

    // The table write drops them (and writes only partitions).
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(qor_table_write(m_disk), 0);
    EXPECT_EQ(walk().size(), 6u);
    EXPECT_EQ(sfdisk(m_image).parts.size(), 6u);
    // Free-space records can also be removed directly, without a table write, which leaves the
    // same six partitions.
    EXPECT_EQ(qor_alloc_freespace(m_disk), 1);
    EXPECT_EQ(qor_remove_freespace(m_disk), 1);
    EXPECT_EQ(walk().size(), 6u);
}

TEST_F(Table, DriveLetters) {
    // Letters are handed out from C in list order, and the extended partition keeps the '?' it was
    // added with.
    qor_assign_drive_letter(m_disk);
    qor_assign_drive_letter(nullptr);
    std::string letters;
    for (BACKUP_PARTITION_INFO* p : walk()) letters += p->on_image.letter;
    EXPECT_EQ(letters, "CD?EFG"); // the extended partition is no candidate
    // The lookup ignores case: 'd' finds the record that carries 'D', which is partition 3 at
    // index 1. A path is resolved through its first letter in the same way.
    EXPECT_EQ(qor_drive_letter_to_part2(m_disk, u'd'), walk()[1]);
    EXPECT_EQ(qor_drive_letter_to_part2(m_disk, u'H'), nullptr);
    EXPECT_EQ(qor_drive_letter_to_part(u'E'), walk()[3]); // the disk is in the computer's list
    EXPECT_EQ(qor_path_to_part(u"g:\\windows"), walk()[5]);
    EXPECT_EQ(qor_path_to_part(u""), nullptr);
    EXPECT_EQ(qor_path_to_part(nullptr), nullptr);
    // Nothing is checked here; the call only has to get through a list that includes an extended
    // partition.
    qor_disk_partitions_print(m_disk);
}

// Every letter A: to Z: in use (26 drive strings): the letters still reach their partitions.
TEST(Letters, FullDriveListStillMapsLetters) {
    testkit::VirtualPC pc;
    fixtures::add_disk(pc, 0, fixtures::Image::Mbr, true);
    // Gives A to Y, without D and E, a fixed drive each. D and E follow as volumes on partitions 1
    // and 5 of the disk, so only these two letters lead to a partition.
    for (char l = 'A'; l <= 'Y'; ++l)
        if (l != 'D' && l != 'E') pc.add_drive(l, "fixed");
    fixtures::add_volume(pc, 'D', 0, 1);
    fixtures::add_volume(pc, 'E', 0, 5);
    pc.install();
    char strings[2048];
    // Each drive string is a letter, a colon, a backslash and a terminator, four characters, so 26
    // drives give 104. The loop and the two volumes account for 25 of them.
    ASSERT_EQ(GetLogicalDriveStringsA(sizeof strings, strings), 26u * 4);
    ASSERT_EQ(qor_init_disk(), 0);
    BACKUP_PARTITION_INFO* d = qor_drive_letter_to_part(u'd');
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->start, 2048u);
    ASSERT_NE(qor_path_to_part(u"E:\\"), nullptr);
    EXPECT_EQ(qor_path_to_part(u"E:\\")->start, 102400u);
    // F is a drive of the PC but lies on no partition of the disk, so the lookup finds nothing.
    EXPECT_EQ(qor_drive_letter_to_part(u'F'), nullptr);
    qor_uninit_disk();
}

// ---- restore helpers over the MBR fixture as read by the disk model ----

class Restore : public ::testing::Test {
protected:
    // Unlike the Disk fixture, the records here are read from a prepared image, so they carry
    // table entries and table sectors. They belong to the disk model and are valid until
    // qor_uninit_disk.
    void SetUp() override {
        m_image = fixtures::add_disk(m_pc, 0, fixtures::Image::Mbr);
        m_pc.install();
        ASSERT_EQ(qor_init_disk(), 0);
        m_disk = libqordisk_get_disk_list();
        ASSERT_NE(m_disk, nullptr);
        for (auto* p = qor_disk_next_partition(m_disk, nullptr); p; p = qor_disk_next_partition(m_disk, p))
            m_parts[p->on_image.dev_num] = p;
        // Taken before a test writes anything, as the reference for checks that the table is
        // unchanged or has been put back.
        m_before = sfdisk(m_image);
    }
    void TearDown() override { qor_uninit_disk(); }

    testkit::VirtualPC m_pc;
    std::string m_image;
    _DISK_INFOMATION* m_disk = nullptr;
    std::map<int, BACKUP_PARTITION_INFO*> m_parts;
    Dump m_before;
};

TEST_F(Restore, ActiveFlagAndBootCode) {
    // This helper and qor_restore_mbr open and close the disk themselves, while the entry helpers
    // in the tests below are called on a disk that is already open.
    ASSERT_EQ(qor_restore_set_partition_bootable(m_parts[2]), 0);
    EXPECT_EQ(m_disk->handle, INVALID_HANDLE_VALUE); // opened and closed again
    Dump d = sfdisk(m_image);
    // Setting the flag on partition 2 takes it away from partition 1, so one active entry remains.
    EXPECT_FALSE(d.parts[1].bootable);
    EXPECT_TRUE(d.parts[2].bootable);
    EXPECT_EQ(qor_restore_set_partition_bootable(m_parts[5]), -1); // a logical
    EXPECT_EQ(qor_restore_set_partition_bootable(m_parts[3]), -1); // the extended partition

    const Dump flagged = d;
    // 446 bytes reach up to the first table entry and no further, so the partitions must survive
    // while the signature inside that range is overwritten.
    const std::string code(446, (char)0x90);
    ASSERT_EQ(qor_restore_mbr(m_parts[1], (const BYTE*)code.data()), 0);
    EXPECT_EQ(fixtures::read_bytes(m_image, 0, 446), code);
    d = sfdisk(m_image);
    EXPECT_EQ(d.parts, flagged.parts);
    EXPECT_EQ(d.label_id, "90909090"); // the code's bytes 440..443 are the disk signature
    EXPECT_EQ(qor_restore_mbr(m_parts[1], nullptr), -1);
    EXPECT_EQ(qor_restore_mbr(m_parts[6], (const BYTE*)code.data()), -1);
}

TEST_F(Restore, HidingAndRestoringAnEntry) {
    // Partition 2 is a primary and 5 a logical, so the same steps run once on the main table and
    // once on an extended boot record.
    for (int dev : {2, 5}) {
        SCOPED_TRACE(dev);
        BACKUP_PARTITION_INFO* p = m_parts[dev];
        const BYTE type = p->entry[4];
        const UINT64 table = p->table_info->table_sector;
        const std::string original = fixtures::read_bytes(m_image, table * 512, 512);
        ASSERT_EQ(m_disk->ops->open(m_disk, TRUE, 0), 0);
        BYTE saved[512];
        // A start value that differs from the expected table sector shows that the call really
        // stores its result.
        UINT64 at = 7;
        ASSERT_EQ(qor_clear_part_entry(p, saved, &at), 0);
        EXPECT_EQ(at, table);
        EXPECT_EQ(std::string((const char*)saved, 512), original);
        // The entry pointer points into the table buffer, so the difference is the byte offset of
        // the entry in its sector: 446 + 16 = 462 for the second slot. The type is the byte at
        // offset 4 of the entry.
        const size_t entry = p->entry - p->table_info->table_buffer;
        EXPECT_EQ(fixtures::read_bytes(m_image, table * 512 + entry + 4, 1), std::string(1, '\0'));
        EXPECT_EQ(p->entry[4], type); // memory keeps the type

        // A type other than 0 is written as given, without changing the one in memory. Type 0
        // means the type kept in memory, and it brings back the original sector byte for byte.
        ASSERT_EQ(qor_restore_part_entry(p, 0x17), 0);
        EXPECT_EQ((BYTE)fixtures::read_bytes(m_image, table * 512 + entry + 4, 1)[0], 0x17);
        EXPECT_EQ(p->entry[4], type);
        ASSERT_EQ(qor_restore_part_entry(p, 0), 0);
        EXPECT_EQ(fixtures::read_bytes(m_image, table * 512, 512), original);
        m_disk->ops->close(m_disk);
    }
    EXPECT_EQ(sfdisk(m_image).parts, m_before.parts);
}

TEST_F(Restore, HidingChecksTheTableFirst) {
    BACKUP_PARTITION_INFO* p = m_parts[2];
    BYTE saved[512];
    UINT64 at = 0;
    ScriptedGui gui;
    ASSERT_EQ(m_disk->ops->open(m_disk, TRUE, 0), 0);
    EXPECT_EQ(qor_clear_part_entry(p, nullptr, &at), -1);
    EXPECT_EQ(qor_clear_part_entry(p, saved, nullptr), -1);

    // The record names another sector than the table it was read from, which both calls refuse.
    // Afterwards it is set back to 0, the table sector of a primary.
    p->on_image.table_sector = 5;
    EXPECT_EQ(qor_clear_part_entry(p, saved, &at), -1);
    EXPECT_EQ(qor_restore_part_entry(p, 0), -1);
    p->on_image.table_sector = 0;

    // The disk's table changed behind the record's back: nothing is written.
    fixtures::write_bytes(m_image, 100, "X");
    EXPECT_EQ(qor_clear_part_entry(p, saved, &at), -1);
    EXPECT_EQ(sfdisk(m_image).parts, m_before.parts);
    fixtures::write_bytes(m_image, 100, std::string((const char*)p->table_info->table_buffer + 100, 1));

    // A record whose copy of the entry differs is warned about, and the table entry is cleared.
    p->on_image.part_entry[8] ^= 1;
    EXPECT_EQ(qor_clear_part_entry(p, saved, &at), 0);
    EXPECT_EQ(sfdisk(m_image).parts[2].type, 0);
    p->on_image.part_entry[8] ^= 1;
    EXPECT_EQ(qor_restore_part_entry(p, 0), 0);
    m_disk->ops->close(m_disk);

    // Written on a disk open for reading only: the write fails, memory keeps the type.
    ASSERT_EQ(m_disk->ops->open(m_disk, FALSE, 0), 0);
    EXPECT_EQ(qor_clear_part_entry(p, saved, &at), -1);
    EXPECT_EQ(p->entry[4], 0x06);
    EXPECT_EQ(qor_restore_part_entry(p, 0x17), -1);
    EXPECT_EQ(p->entry[4], 0x06);
    m_disk->ops->close(m_disk);
    EXPECT_EQ(sfdisk(m_image).parts, m_before.parts);

    // The warnings in call order: two for missing output arguments, two for the wrong table
    // sector, one for the changed sector, one for the differing entry, and one for each failed
    // write.
    const std::vector<std::u16string> want = {
        u"!pbak_buff || !pSector",
        u"!pbak_buff || !pSector",
        u"dest_part->on_image.table_sector != table_sector->table_sector",
        u"dest_part->on_image.table_sector != table_sector->table_sector",
        u"memcmp((BYTE*)table_sector->table_buffer, buff, SECTOR_SIZE) != 0",
        u"dest_part->part_entry -- point 1",
        u"clear part entry: write_sectors failed!!",
        u"restore part entry: write_sectors failed!!",
    };
    std::vector<std::u16string> got;
    // Cuts off everything up to the first dot, so the prefix with its number and function name is
    // not compared and only the message counts.
    for (const std::u16string& w : gui.reports(DLG_WARNING)) got.push_back(w.substr(w.find(u'.') + 1));
    EXPECT_EQ(got, want);
}

TEST_F(Restore, FittingPartitionsOfTheFallbackType) {
    BACKUP_PARTITION_INFO* d = m_parts[2]; // 83,968 + 16,384 sectors
    BACKUP_PARTITION_INFO source{};
    // Only the length of the source is set; the target position is worked out from the partition
    // on the disk.
    source.length = 8000;
    ASSERT_EQ(m_disk->ops->open(m_disk, TRUE, 0), 0);
    // 83,968 + 8,000 = 91,968, and the next multiple of 16,065 is 6 * 16,065 = 96,390. The
    // partition is then placed backwards from there, so its start moves up to 88,390 and stays
    // inside the old bounds.
    ASSERT_EQ(qor_shrink_unknow_partition_for_restore(d, &source), 0);
    // Ends on the first cylinder boundary (16,065 sectors) after start + length: 96,390.
    EXPECT_EQ(d->start, 96390u - 8000);
    EXPECT_EQ(d->end, 96389u);
    EXPECT_EQ(d->length, 8000u);
    EXPECT_EQ(d->on_image.start, d->start);
    EXPECT_EQ(d->on_image.sectors, 8000u);
    // The entry in the table buffer and the copy in the record have to agree, or the next hide
    // would warn about a difference.
    EXPECT_EQ(memcmp(d->entry, d->on_image.part_entry, 16), 0);
    Dump got = sfdisk(m_image);
    EXPECT_EQ(got.parts[2], (Entry{88390, 8000, 0x06, false}));
    EXPECT_EQ(got.parts[1], m_before.parts[1]);

    // Bounded by the partition's own end; a longer source does not fit.
    source.length = 10000;
    BACKUP_PARTITION_INFO* five = m_parts[5]; // 102,400 + 16,384: the boundary 112,455 lies inside
    // 102,400 + 10,000 = 112,400 goes up to 7 * 16,065 = 112,455, so the new start is 102,455.
    ASSERT_EQ(qor_shrink_unknow_partition_for_restore(five, &source), 0);
    EXPECT_EQ(five->end, 112454u);
    source.length = 20000;
    // 20,000 sectors are more than the partition ever had, and the check of the table below shows
    // that the refused call left the previous result alone.
    EXPECT_EQ(qor_shrink_unknow_partition_for_restore(five, &source), -1);
    m_disk->ops->close(m_disk);
    EXPECT_EQ(sfdisk(m_image).parts[5], (Entry{112455 - 10000, 10000, 0x07, false}));

    // The whole-disk form changes memory only, and only for the fallback type.
    BACKUP_PARTITION_INFO whole{};
    whole.start = 0;
    whole.end = 999;
    whole.length = 1000;
    // The source is reached through this pointer, so the length set on the next line is the one
    // that counts.
    whole.private_data = &source;
    source.length = 500;
    whole.fs_type = libqordisk_file_system_type_get(0x0B);
    EXPECT_EQ(qor_shrink_whole_disk_unknow_partition_for_restore(&whole), -1);
    whole.fs_type = libqordisk_file_system_type_get(0);
    ASSERT_EQ(whole.fs_type->type, 0u);
    EXPECT_EQ(qor_shrink_whole_disk_unknow_partition_for_restore(&whole), 0);
    // The end stays where it is and only the start moves: 1000 - 500 = 500. No rounding to a
    // cylinder takes place in this form.
    EXPECT_EQ(whole.start, 500u);
    EXPECT_EQ(whole.end, 999u);
    EXPECT_EQ(whole.length, 500u);
    EXPECT_EQ(whole.on_image.start, 500u);
    EXPECT_EQ(whole.on_image.sectors, 500u);
}

// ---- opening for writing dismounts the partition's own volume ----

TEST(Dismount, WritableOpenDismountsTheVolumeOnThePartition) {
    testkit::VirtualPC pc;
    const std::string image = fixtures::add_disk(pc, 0, fixtures::Image::Mbr);
    const std::string folder = fixtures::add_volume(pc, 'F', 0, 5);
    const std::string other = fixtures::add_volume(pc, 'G', 0, 6);
    pc.install();
    // The partition's file system mounted at the letter's folder (a copy of its sectors).
    const std::string part = pc.root() + "/f.img";
    // Copies partition 5, 16384 sectors from sector 102400, into a file of its own that can be
    // mounted without touching the disk image.
    ASSERT_EQ(fixtures::run({"dd", "if=" + image, "of=" + part, "bs=512", "skip=102400", "count=16384",
                             "conv=sparse", "status=none"}),
              0);
    std::string out;
    // Where the mount is not possible the test is skipped with the tool's output, since there
    // would be nothing to dismount.
    if (fixtures::run({"ntfs-3g", "-o", "no_def_opts", part, folder}, &out) != 0)
        GTEST_SKIP() << "no FUSE here: " << out;
    auto mounted = [](const std::string& f) { return fixtures::run({"mountpoint", "-q", f}) == 0; };
    // Unmounts on every way out of the test, failed assertions included. The lazy option lets it
    // work on a busy mount, and the result is ignored because the test itself normally dismounts
    // the volume first.
    struct Unmount {
        std::string f;
        ~Unmount() { fixtures::run({"fusermount", "-u", "-z", f}); }
    } guard{folder};
    ASSERT_TRUE(mounted(folder));

    ASSERT_EQ(qor_init_disk(), 0);
    BACKUP_PARTITION_INFO* five = nullptr;
    BACKUP_PARTITION_INFO* six = nullptr;
    for (auto* p = qor_disk_next_partition(libqordisk_get_disk_list(), nullptr); p;
         p = qor_disk_next_partition(libqordisk_get_disk_list(), p)) {
        if (p->on_image.dev_num == 5) five = p;
        if (p->on_image.dev_num == 6) six = p;
    }
    ASSERT_NE(five, nullptr);
    // The letter ties the partition to the mounted folder, so the steps below mean nothing unless
    // the model has found it.
    ASSERT_EQ(five->on_image.letter, 'F');

    // Reading leaves it mounted; so does writing another partition.
    ASSERT_EQ(five->ops->open(five, FALSE), 0);
    five->ops->close(five);
    ASSERT_EQ(six->ops->open(six, TRUE), 0);
    six->ops->close(six);
    EXPECT_TRUE(mounted(folder));

    // Busy: the volume stays mounted, so the partition is not opened for writing.
    {
        ScriptedGui gui;
        // An open file keeps the volume busy. O_CLOEXEC keeps the descriptor out of the programs
        // the test starts, so closing it here really ends the use.
        int busy = ::open((folder + "/readme.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(busy, 0);
        EXPECT_EQ(five->ops->open(five, TRUE), -1);
        // The refused open leaves no handle behind on the disk.
        EXPECT_EQ(five->disk->handle, INVALID_HANDLE_VALUE);
        ::close(busy);
        EXPECT_TRUE(mounted(folder));
        ASSERT_EQ(gui.reports(DLG_ERROR).size(), 1u);
        EXPECT_NE(gui.reports(DLG_ERROR)[0].find(u"volume F: on \\\\.\\PHYSICALDRIVE0 stays mounted"),
                  std::u16string::npos)
            << narrow(gui.reports(DLG_ERROR)[0]);
    }
    // With the file closed the same call succeeds, which shows that the refusal came from the
    // volume being in use.
    EXPECT_EQ(five->ops->open(five, TRUE), 0);
    EXPECT_FALSE(mounted(folder));
    five->ops->close(five);
    qor_uninit_disk();
    (void)other;
}

} // namespace
