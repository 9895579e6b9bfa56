// Restore disk construction on fixture disks: the three layouts onto blank disks of other sizes and
// geometries, the records they give, and the partition tables written from them (read with sfdisk -d).
#include "restoredisk.h"

#include "QorFat.h"
#include "QorHeap.h"
#include "channel_testutil.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "fstype.h"
#include "partition.h"
#include "restore.h"
#include "sizematch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

struct FileSystems : ::testing::Environment {
    void SetUp() override {
        qor_file_system_unknow_init();
        qor_file_system_fat16_init();
        qor_file_system_fat32_init();
        qor_file_system_ntfs_init();
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new FileSystems);

constexpr UINT64 kMiB = 2048; // sectors

// One partition: where it lies and what it is.
struct Place {
    UINT64 start, length;
    int type; // entry type byte
    int dev_num;
    bool bootable;
    bool operator==(const Place&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Place& p) {
    return o << "{" << p.start << ", " << p.length << ", 0x" << std::hex << p.type << std::dec << ", "
             << p.dev_num << (p.bootable ? ", boot" : "") << "}";
}

// The active records of a disk in walk order.
std::vector<Place> places(_DISK_INFOMATION* d) {
    std::vector<Place> v;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
        if (qor_partition_is_active(p))
            v.push_back(
                {p->start, p->length, p->on_image.type, p->on_image.dev_num, p->on_image.boot_flag != 0});
    return v;
}

// sfdisk -d of an image: the label id and the partitions by number.
struct Dump {
    std::string label_id;
    std::map<int, Place> parts;
};
Dump sfdisk(const std::string& image) {
    std::string out;
    Dump d;
    EXPECT_EQ(fixtures::run({"sfdisk", "-d", image}, &out), 0) << out;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("label-id: 0x([0-9a-f]+)"))) d.label_id = m[1];
    static const std::regex line(
        R"(\.img(\d+) : start=\s*(\d+), size=\s*(\d+), type=([0-9a-f]+)(, bootable)?)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& x = *it;
        const int n = std::stoi(x[1]);
        d.parts[n] = {std::stoull(x[2]), std::stoull(x[3]), std::stoi(x[4], nullptr, 16), n, x[5].matched};
    }
    return d;
}

_DISK_INFOMATION* disk_number(DWORD n) {
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
        if (d->number == n) return d;
    return nullptr;
}

// A virtual PC with a fixture disk as disk 0 (the source, standing in for a snapshot's disk: its first
// track saved in mbr_buffer, boot fields set) and a blank disk 1 (the target).
class RestoreDisk : public ::testing::Test {
protected:
    void TearDown() override { clear(); }
    void clear() {
        if (rd) qor_destroy_all_disks(&rd);
        qor_uninit_disk();
        source = target = nullptr;
        pc.reset();
    }

    // patch: changes the source image before the disk list reads it.
    void make(fixtures::Image image, UINT64 target_sectors,
              const std::function<void(const std::string&)>& patch = nullptr) {
        clear();
        pc = std::make_unique<testkit::VirtualPC>();
        source_image = fixtures::add_disk(*pc, 0, image);
        target_image = pc->add_disk(1, target_sectors * SECTOR_SIZE);
        if (patch) patch(source_image);
        pc->install();
        ASSERT_EQ(qor_init_disk(), 0);
        source = disk_number(0);
        target = disk_number(1);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(target, nullptr);
        ASSERT_EQ(target->parts, nullptr);
        // A snapshot keeps its disk's first track; give it boot code, which the table write keeps.
        std::string track = fixtures::read_bytes(source_image, 0, 63 * SECTOR_SIZE);
        for (size_t i = 0; i < 440; ++i) track[i] = char(0xFA ^ i);
        boot_code = track.substr(0, 440);
        source->mbr_buffer = (BYTE*)libqorpub_xmalloc((DWORD)track.size());
        memcpy(source->mbr_buffer, track.data(), track.size());
        source->mbr_sectors = 63;
        source->boot_kind = 2;
        source->mbr_signature = 0x12345678;
        source->boot_part_start = 2048;
    }

    // Other heads and sectors per track for the target (as another disk would report).
    void geometry(DWORD heads, DWORD sectors) {
        QOR_DISK_GEOMETRY& g = target->disk_geometry;
        g.tracks_per_cylinder = heads;
        g.sectors_per_track = sectors;
        g.sectors_per_cylinder = heads * sectors;
        g.cylinders = heads && sectors ? (DWORD)(g.total_sectors / (heads * sectors)) : 0;
    }

    // Writes the restore disk's partition table onto the target image.
    void write_table() {
        ASSERT_EQ(rd->ops->open(rd, TRUE, 0), 0);
        EXPECT_EQ(qor_table_write(rd), 0);
        rd->ops->close(rd);
    }

    QuietChannel channel;
    std::unique_ptr<testkit::VirtualPC> pc;
    std::string source_image, target_image, boot_code;
    _DISK_INFOMATION* source = nullptr;
    _DISK_INFOMATION* target = nullptr;
    _DISK_INFOMATION* rd = nullptr;
};

BACKUP_PARTITION_INFO* source_of(BACKUP_PARTITION_INFO* p) {
    return static_cast<BACKUP_PARTITION_INFO*>(p->private_data);
}

// The layouts: a fixture disk onto blank disks of other sizes and geometries. The expected places are
// worked out by hand from the fixtures' sizes and used sectors (mbr: FAT32 81,920 sectors with 2,848 used,
// FAT16 16,384 / 674, logicals 16,384 / 7,152 and 16,384 / 5,104; system: NTFS 129,024 / 12,792) and the
// smallest FAT volumes of their layouts (FAT32: 65,525 clusters, 66,599 sectors; FAT16: 4,085 clusters,
// 4,152).
TEST_F(RestoreDisk, LayoutsOntoOtherDisks) {
    enum Kind { Same, Matched, Scaled, None };
    struct Case {
        const char* name;
        fixtures::Image image;
        UINT64 sectors;
        DWORD heads, per_track; // 0: as the disk reports it (255, 63)
        Kind kind;
        std::vector<Place> expect; // walk order; Same: the source's places
    };
    const Case cases[] = {
        {"mbr onto a disk of its size", fixtures::Image::Mbr, 147456, 0, 0, Same, {}},
        {"mbr onto a larger disk", fixtures::Image::Mbr, 256 * kMiB, 0, 0, Same, {}},
        {"mbr onto a disk of other geometry: whole cylinders of 1,008 sectors",
         fixtures::Image::Mbr,
         147456,
         16,
         63,
         Matched,
         {{63, 82593, 0x0C, 1, true},
          {82656, 17136, 0x06, 2, false},
          {99792, 34272, 0x0F, 3, false},
          {99855, 17073, 0x07, 5, false},
          {116991, 17073, 0x07, 6, false}}},
        {"mbr onto a smaller disk: every partition at its minimum, the FAT32 above FAT32's smallest size",
         fixtures::Image::Mbr,
         135000,
         0,
         0,
         Scaled,
         {{63, 80262, 0x0C, 1, true},
          {80325, 16065, 0x06, 2, false},
          {96390, 32130, 0x0F, 3, false},
          {96453, 16002, 0x07, 5, false},
          {112518, 16002, 0x07, 6, false}}},
        {"mbr onto a smaller disk of other geometry: the spare room by the partitions' slack",
         fixtures::Image::Mbr,
         50 * kMiB,
         16,
         63,
         Scaled,
         {{63, 71505, 0x0C, 1, true},
          {71568, 8064, 0x06, 2, false},
          {79632, 19152, 0x0F, 3, false},
          {79695, 10017, 0x07, 5, false},
          {89775, 9009, 0x07, 6, false}}},
        {"mbr onto a disk where the FAT32 would fall below FAT32's smallest size",
         fixtures::Image::Mbr,
         48 * kMiB,
         0,
         0,
         None,
         {}},
        {"mbr onto a disk below the partitions' minimum sizes",
         fixtures::Image::Mbr,
         24 * kMiB,
         0,
         0,
         None,
         {}},
        {"mbr onto a tiny disk of other geometry", fixtures::Image::Mbr, 8 * kMiB, 16, 63, None, {}},
        {"a disk without geometry counts as 255 heads and 63 sectors",
         fixtures::Image::Mbr,
         147456,
         1,
         0,
         Same,
         {}},
        {"system onto its size", fixtures::Image::System, 64 * kMiB, 0, 0, Same, {}},
        {"system onto other geometry",
         fixtures::Image::System,
         64 * kMiB,
         16,
         63,
         Matched,
         {{63, 129969, 0x07, 1, true}}},
        {"system onto half its size: all the spare room",
         fixtures::Image::System,
         32 * kMiB,
         0,
         0,
         Scaled,
         {{63, 64197, 0x07, 1, true}}},
        {"system onto one cylinder: its minimum",
         fixtures::Image::System,
         8 * kMiB,
         0,
         0,
         Scaled,
         {{63, 16002, 0x07, 1, true}}},
        {"system onto less than a cylinder", fixtures::Image::System, 7 * kMiB, 0, 0, None, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.image, c.sectors);
        if (c.heads) geometry(c.heads, c.per_track);
        const std::vector<Place> before = places(source);
        channel.reported = 0;
        channel.boxes.clear();
        rd = qor_construct_restore_disk(target, source);
        if (c.kind == None) {
            EXPECT_EQ(rd, nullptr);
            EXPECT_TRUE(channel.any_box_contains(u"The destination disk is too small"));
            continue;
        }
        ASSERT_NE(rd, nullptr);
        EXPECT_TRUE(channel.boxes.empty()) << qor_to_utf8(channel.boxes[0].text);
        EXPECT_EQ(rd->disk_geometry.tracks_per_cylinder, c.heads && c.per_track ? c.heads : 255u);
        EXPECT_EQ(rd->disk_geometry.sectors_per_track, c.heads && c.per_track ? c.per_track : 63u);
        const std::vector<Place> got = places(rd);
        EXPECT_EQ(got, c.kind == Same ? before : c.expect);

        // Each partition is a copy of the source partition in the same walk position.
        std::vector<BACKUP_PARTITION_INFO*> sources;
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(source, nullptr); p;
             p = qor_disk_next_partition(source, p))
            if (qor_partition_is_active(p)) sources.push_back(p);
        size_t i = 0;
        char letter = 'C';
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p;
             p = qor_disk_next_partition(rd, p), ++i) {
            ASSERT_LT(i, sources.size());
            EXPECT_EQ(source_of(p), sources[i]);
            EXPECT_EQ(p->disk, rd);
            EXPECT_EQ(p->ops, qor_get_part_operation());
            EXPECT_EQ(p->fs_type, sources[i]->fs_type);
            EXPECT_EQ(p->end, p->start + p->length - 1);
            EXPECT_EQ(p->on_image.start, p->start);
            EXPECT_EQ(p->on_image.sectors, p->length);
            if (qor_partition_is_backup(p)) {
                EXPECT_EQ(p->on_image.letter, letter++);
                EXPECT_EQ(p->on_image.used_sectors, sources[i]->on_image.used_sectors);
                EXPECT_EQ(p->on_image.free_sectors, p->length - p->on_image.used_sectors);
                if (p->length != sources[i]->length) {
                    EXPECT_GE(p->length * SECTOR_SIZE, p->fs_type->ops->get_min_size(sources[i]));
                    // A FAT volume stays within its FAT type's sizes, where the copy keeps the type.
                    UINT64 min = 0, max = 0;
                    if (libqorfat_get_size_range(sources[i], &min, &max)) {
                        EXPECT_GE(p->length * SECTOR_SIZE, min);
                        EXPECT_LE(p->length * SECTOR_SIZE, max);
                    }
                    // Whole cylinders: each partition ends at a cylinder's end.
                    EXPECT_EQ((p->start + p->length) % rd->disk_geometry.sectors_per_cylinder, 0u);
                }
            }
        }
        EXPECT_EQ(i, sources.size());
        EXPECT_EQ(qor_restore_disk_fits(rd), 1);

        // The table written from the records: the layout as sfdisk reads it, the source's disk signature.
        write_table();
        Dump d = sfdisk(target_image);
        EXPECT_EQ(d.label_id, c.image == fixtures::Image::Mbr ? "51a70001" : "5157e001");
        EXPECT_EQ(fixtures::read_bytes(target_image, 0, 440), boot_code);
        std::map<int, Place> want;
        for (const Place& p : got) want[p.dev_num] = p;
        EXPECT_EQ(d.parts, want);
    }
}

// Swaps two 16-byte entries of the master boot record.
void swap_entries(const std::string& image, int a, int b) {
    std::string x = fixtures::read_bytes(image, 446 + 16 * a, 16),
                y = fixtures::read_bytes(image, 446 + 16 * b, 16);
    fixtures::write_bytes(image, 446 + 16 * a, y);
    fixtures::write_bytes(image, 446 + 16 * b, x);
}

// Sector 0 holds the master boot record: the partition that comes first on the disk starts a track in,
// also when the source numbers it 2 (its entry is the second of the table) or it is the extended one.
TEST_F(RestoreDisk, NothingIsPlacedOnSectorZero) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> patch;
        std::vector<Place> expect;
    };
    const Case cases[] = {
        {"the FAT32 at 2,048 in the second entry, the FAT16 in the first",
         [](const std::string& img) { swap_entries(img, 0, 1); },
         {{63, 82593, 0x0C, 1, true},
          {82719, 17073, 0x06, 2, false}, // numbered 1 on the source: a track in
          {99792, 34272, 0x0F, 3, false},
          {99855, 17073, 0x07, 5, false},
          {116991, 17073, 0x07, 6, false}}},
        {"only the extended partition with its logicals",
         [](const std::string& img) { fixtures::write_bytes(img, 446, std::string(32, '\0')); },
         {{63, 34272, 0x0F, 1, false}, {126, 17073, 0x07, 5, false}, {17262, 17073, 0x07, 6, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(fixtures::Image::Mbr, 147456, c.patch);
        geometry(16, 63);
        rd = qor_construct_restore_disk(target, source);
        ASSERT_NE(rd, nullptr);
        const std::vector<Place> got = places(rd);
        EXPECT_EQ(got, c.expect);
        write_table();
        std::map<int, Place> want;
        for (const Place& p : got) want[p.dev_num] = p;
        EXPECT_EQ(sfdisk(target_image).parts, want);
    }
}

// The restore disk stands for the target: its record, closed, with the source's saved sectors and boot
// fields; releasing it leaves the source and the target as they were.
TEST_F(RestoreDisk, TheRestoreDiskRecord) {
    make(fixtures::Image::Mbr, 256 * kMiB);
    TABLE_SECTOR_INFO* mbr = source->parts->table_info;
    ASSERT_NE(mbr, nullptr);
    const DWORD refs = mbr->references;
    ASSERT_EQ(target->ops->open(target, FALSE, 0), 0); // the target is open: the restore disk is not
    rd = qor_construct_restore_disk(target, source);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->disk_type, DEVICE_RESTORE);
    EXPECT_EQ(rd->source_disk, target);
    EXPECT_EQ(rd->next, nullptr);
    EXPECT_EQ(rd->handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(rd->ops, target->ops);
    EXPECT_EQ(rd->number, 1u);
    EXPECT_EQ(std::u16string(rd->device), u"\\\\.\\PHYSICALDRIVE1");
    EXPECT_EQ(rd->disk_geometry.total_sectors, 256 * kMiB);
    ASSERT_NE(rd->model, nullptr);
    EXPECT_NE(rd->model, target->model);
    EXPECT_EQ(std::u16string(rd->model), std::u16string(target->model));
    ASSERT_EQ(rd->mbr_sectors, 63u);
    EXPECT_NE(rd->mbr_buffer, source->mbr_buffer);
    EXPECT_EQ(memcmp(rd->mbr_buffer, source->mbr_buffer, 63 * SECTOR_SIZE), 0);
    EXPECT_EQ(rd->boot_kind, 2u);
    EXPECT_EQ(rd->mbr_signature, 0x12345678u);
    EXPECT_EQ(rd->boot_part_start, 2048u);

    int copies = 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p;
         p = qor_disk_next_partition(rd, p)) {
        BACKUP_PARTITION_INFO* s = source_of(p);
        copies += p->table_info == mbr;
        EXPECT_FALSE(p->owns_private_data);
        EXPECT_EQ(p->vss_path, nullptr);
        EXPECT_EQ(p->vss_handle, INVALID_HANDLE_VALUE);
        ASSERT_NE(p->device_name, nullptr);
        EXPECT_NE(p->device_name, s->device_name);
        EXPECT_EQ(std::u16string(p->device_name), u""); // the blank target has no volumes
        EXPECT_EQ(memcmp(&p->on_image.boot_fields, &s->on_image.boot_fields, sizeof(PART_BOOT_FIELDS)), 0);
    }
    EXPECT_EQ(copies, 3); // the two primaries and the extended partition
    EXPECT_EQ(mbr->references, refs + 3);

    qor_destroy_all_disks(&rd);
    EXPECT_EQ(mbr->references, refs);
    EXPECT_EQ(places(source).size(), 5u);
    // The target's own handle still works.
    BYTE sector[SECTOR_SIZE];
    EXPECT_EQ(target->ops->read_sectors(target, 0, 1, sector), 1);
    target->ops->close(target);
}

// A FAT volume shrunk below its FAT type's smallest size would be copied as the other type under its type
// byte: such a restore disk does not fit, though the volume's files would.
TEST_F(RestoreDisk, FatVolumesFitOnlyWithinTheirTypesSizes) {
    make(fixtures::Image::Mbr, 4500 * kMiB); // sparse: room for a FAT16 past its largest size
    rd = qor_construct_restore_disk(target, source);
    ASSERT_NE(rd, nullptr);
    BACKUP_PARTITION_INFO* fat32 = qor_disk_next_partition(rd, nullptr);
    BACKUP_PARTITION_INFO* fat16 = qor_disk_next_partition(rd, fat32);
    ASSERT_EQ(fat32->on_image.type, 0x0C);
    ASSERT_EQ(fat16->on_image.type, 0x06);
    // The smallest sizes, exact (the copy's boundaries are tested with the FAT library).
    UINT64 min32 = 0, min16 = 0, max32 = 0, max16 = 0;
    ASSERT_EQ(libqorfat_get_size_range(source_of(fat32), &min32, &max32), 1);
    ASSERT_EQ(libqorfat_get_size_range(source_of(fat16), &min16, &max16), 1);
    EXPECT_GT(min32 / SECTOR_SIZE, 65525u);
    EXPECT_LT(min32 / SECTOR_SIZE, 67000u);
    EXPECT_GT(min16 / SECTOR_SIZE, 4085u);
    EXPECT_LT(min16 / SECTOR_SIZE, 4500u);
    EXPECT_GT(max16 / SECTOR_SIZE, 65524u * 64);
    EXPECT_LT(max16 / SECTOR_SIZE, 4 * 1024 * kMiB);
    struct Case {
        BACKUP_PARTITION_INFO* part;
        UINT64 length;
        int fits;
    } cases[] = {
        {fat32, 32067, 0}, // above its used 2,848 sectors, below 65,525 clusters
        {fat32, min32 / SECTOR_SIZE - 1, 0},
        {fat32, min32 / SECTOR_SIZE, 1},
        {fat16, 4000, 0}, // above its used 674 sectors, below 4,085 clusters
        {fat16, min16 / SECTOR_SIZE, 1},
        {fat16, max16 / SECTOR_SIZE, 1}, // 65,524 clusters of 32 KiB
        {fat16, max16 / SECTOR_SIZE + 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const UINT64 length = c.part->length;
        c.part->length = c.part->on_image.sectors = c.length;
        c.part->end = c.part->start + c.length - 1;
        channel.boxes.clear();
        channel.reported = 0;
        EXPECT_EQ(qor_restore_disk_fits(rd), c.fits);
        EXPECT_EQ(channel.any_box_contains(u"The destination disk is too small"), !c.fits);
        c.part->length = c.part->on_image.sectors = length;
        c.part->end = c.part->start + length - 1;
    }
}

// A FAT16 near its largest size would pass it when rounded up to the target's cylinders: it keeps a size
// its type holds.
TEST_F(RestoreDisk, AFat16NeverGrowsPastItsLargestSize) {
    clear();
    constexpr UINT64 L = 4194080; // 65,524 clusters of 32 KiB and the FAT16 system area, about 2 GiB
    pc = std::make_unique<testkit::VirtualPC>();
    source_image = pc->add_disk(0, (2048 + L + 2048) * SECTOR_SIZE);
    target_image = pc->add_disk(1, 4500 * kMiB * SECTOR_SIZE);
    std::string out;
    const std::string table = pc->root() + "/table.txt";
    testkit::write_file(table,
                        "label: dos\nunit: sectors\nstart=2048, size=" + std::to_string(L) + ", type=6\n");
    ASSERT_EQ(fixtures::run({"/bin/sh", "-c", "sfdisk -q --no-reread --no-tell-kernel \"$0\" < \"$1\"",
                             source_image, table},
                            &out),
              0)
        << out;
    ASSERT_EQ(fixtures::run({"mkfs.fat", "-F", "16", "-s", "64", "-S", "512", "--offset", "2048",
                             source_image, std::to_string(L / 2)},
                            &out),
              0)
        << out;
    pc->install();
    ASSERT_EQ(qor_init_disk(), 0);
    source = disk_number(0);
    target = disk_number(1);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    geometry(16, 63); // cylinders of 1,008 sectors: L rounds up past the largest FAT16
    BACKUP_PARTITION_INFO* fat16 = qor_disk_next_partition(source, nullptr);
    ASSERT_NE(fat16, nullptr);
    ASSERT_EQ(fat16->length, L);
    UINT64 min = 0, max = 0;
    ASSERT_EQ(libqorfat_get_size_range(fat16, &min, &max), 1);
    ASSERT_LE(L * SECTOR_SIZE, max);
    ASSERT_GT(((L + 63 + 1007) / 1008 * 1008 - 63) * SECTOR_SIZE, max);

    rd = qor_construct_restore_disk(target, source);
    ASSERT_NE(rd, nullptr);
    BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->start, 63u);
    EXPECT_GE(p->length, L);
    EXPECT_LE(p->length * SECTOR_SIZE, max);
    EXPECT_EQ(qor_restore_disk_fits(rd), 1);
}

TEST_F(RestoreDisk, Refusals) {
    make(fixtures::Image::Mbr, 256 * kMiB);
    auto refused = [&](const char16_t* text) {
        bool found = channel.any_box_contains(text);
        channel.boxes.clear();
        channel.reported = 0;
        return found;
    };
    EXPECT_EQ(qor_construct_restore_disk(nullptr, source), nullptr);
    EXPECT_EQ(qor_construct_restore_disk(target, nullptr), nullptr);
    EXPECT_TRUE(refused(u"!target || !source"));
    // An image disk, or a restore disk, is no target.
    for (DWORD type : {DEVICE_IMAGE, DEVICE_RESTORE}) {
        const DWORD was = target->disk_type;
        target->disk_type = type;
        EXPECT_EQ(qor_construct_restore_disk(target, source), nullptr);
        target->disk_type = was;
        EXPECT_TRUE(refused(u"the target is not a physical disk"));
    }
    // A source without partitions to restore.
    EXPECT_EQ(qor_construct_restore_disk(source, target), nullptr);
    EXPECT_TRUE(refused(u"the source disk has no partition to restore"));

    // The copy functions take restore disks only.
    EXPECT_EQ(copy_partition(target, source->parts), nullptr);
    EXPECT_TRUE(refused(u"copy_partition.pdisk->disk_type != DEVICE_RESTORE"));
    EXPECT_EQ(copy_parameter_partition(target, source->parts, 63, 100), nullptr);
    EXPECT_TRUE(refused(u"copy_parameter_partition.dest_disk->disk_type != DEVICE_RESTORE"));
    EXPECT_EQ(target->parts, nullptr);

    rd = qor_construct_restore_disk(target, source);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(copy_partition(rd, nullptr), nullptr);
    EXPECT_TRUE(refused(u"copy_partition.!ppart"));
    EXPECT_EQ(copy_parameter_partition(rd, nullptr, 63, 100), nullptr);
    EXPECT_TRUE(refused(u"copy_parameter_partition.!ppart"));
    for (auto [start, length] :
         {std::pair<INT64, INT64>{-1, 100}, {63, 0}, {63, -5}, {INT64_MAX, INT64_MAX}}) {
        EXPECT_EQ(copy_parameter_partition(rd, source->parts, start, length), nullptr);
        EXPECT_TRUE(refused(u"copy_parameter_partition.start "));
    }
    // A logical partition needs an extended one on the restore disk.
    _DISK_INFOMATION* bare = qor_construct_restore_disk(target, source);
    ASSERT_NE(bare, nullptr);
    qor_release_disk_partitions(bare);
    BACKUP_PARTITION_INFO* logical = qor_extended_partition(source)->first_logical;
    EXPECT_EQ(copy_partition(bare, logical), nullptr);
    EXPECT_TRUE(refused(u"copy_parameter_partition.!new_part"));
    EXPECT_EQ(bare->parts, nullptr);
    qor_destroy_all_disks(&bare);
}

} // namespace
