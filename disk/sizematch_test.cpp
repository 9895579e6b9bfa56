// Size matching: whole-cylinder sizes and the fit tests.
#include "sizematch.h"

#include "QorHeap.h"
#include "fstype.h"

#include <gtest/gtest.h>

namespace {

// Used sectors stand in for the minimum size, in bytes as the get_min_size slot returns it.
// min_bytes' result is divided by SECTOR_SIZE again, so a row's used count reaches the rounding
// unchanged.
UINT64 used_bytes(BACKUP_PARTITION_INFO* p) {
    return p->on_image.used_sectors * SECTOR_SIZE;
}
// Only get_min_size is set because it is the one slot the size functions call; the rest stay NULL.
FILE_SYSTEM_OPERATIONS g_ops = [] {
    FILE_SYSTEM_OPERATIONS o{};
    o.get_min_size = used_bytes;
    return o;
}();
FILE_SYSTEM_TYPE g_ntfs{nullptr, u"NTFS", 7, &g_ops};

// One cylinder is 255 x 63 = 16065 sectors and one track is 63. The size functions read only the
// track and cylinder sizes; total_sectors matters to the fit tests alone.
constexpr QOR_DISK_GEOMETRY kGeo{1000, 255, 63, 16065, 16065000};

// Leaves start, end and disk zero, which is enough for the per-partition sizes; SourceDisk::add
// fills them for records that join a disk.
BACKUP_PARTITION_INFO part(UINT64 length, INT dev_num, UINT64 used = 0, DWORD flags = 0) {
    BACKUP_PARTITION_INFO p{};
    p.length = p.on_image.sectors = length;
    p.on_image.dev_num = dev_num;
    p.on_image.used_sectors = used;
    p.on_image.flags = flags;
    p.fs_type = p.probed_fs_type = &g_ntfs;
    return p;
}

// The small rows sit on the cylinder edge. With the extra track, 16002 + 63 = 16065 fills one
// cylinder exactly, while 16003 + 63 = 16066 spills into a second and gives 32130. Without the
// track and with nothing used, the minimum is 0 cylinders.
TEST(SizeMatch, PartitionSizes) {
    struct Case {
        const char* name;
        UINT64 length;
        INT dev_num;
        UINT64 used;
        UINT64 match, min;
    } cases[] = {
        {"first primary", 1000000, 1, 204800, 1012095, 208845},
        {"second primary", 1000000, 2, 204800, 1012095, 208845},
        {"small second primary", 16003, 2, 16002, 16065, 16065},
        {"small first primary", 16003, 1, 16002, 32130, 16065},
        {"small first primary, fuller", 16003, 1, 16003, 32130, 32130},
        {"third and fourth need no track", 16065, 3, 0, 16065, 0},
        {"logical", 16003, 5, 1, 32130, 16065},
        {"whole cylinders stay", 16065 * 3, 4, 16065 * 2, 16065 * 3, 16065 * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BACKUP_PARTITION_INFO p = part(c.length, c.dev_num, c.used);
        EXPECT_EQ(qor_get_match_part_sectors(&kGeo, &p), c.match);
        EXPECT_EQ(qor_get_min_part_sectors(&kGeo, &p), c.min);
    }
}

TEST(SizeMatch, MinimumWithoutAFileSystemTypeIsTheWholePartition) {
    BACKUP_PARTITION_INFO p = part(16003, 2, 5);
    // Without a type, min_bytes takes the full length and ignores the used count: 16003 sectors,
    // no track for dev_num 2, round up to one cylinder.
    p.fs_type = nullptr;
    EXPECT_EQ(qor_get_min_part_sectors(&kGeo, &p), 16065u);
}

// A source disk: first primary, extended with two logicals and a free area, second primary.
struct SourceDisk {
    _DISK_INFOMATION* disk;
    SourceDisk() {
        disk = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
        disk->handle = INVALID_HANDLE_VALUE;
        add(63, 1000000, 1, 204800, 0);                                 // match 1,012,095, min 208,845
        add(2000000, 3000000, 2, 0, PART_FLAG_EXTENDED);                // not counted
        add(2000063, 16003, 5, 1, PART_FLAG_LOGICAL);                   // match 32,130, min 16,065
        // Free space would show in the sums if it were counted: 50000 + 63 sectors round up to 4
        // cylinders, 64260.
        add(2100000, 50000, -1, 0, PART_FLAG_FREE | PART_FLAG_LOGICAL); // not counted
        add(2200063, 16003, 6, 1, PART_FLAG_LOGICAL);                   // match 32,130, min 16,065
        add(6000000, 16003, 3, 16002, 0);                               // match 16,065, min 16,065
        add(7000000, 50000, -1, 0, PART_FLAG_GAP);                      // not counted
    }
    ~SourceDisk() {
        _DISK_INFOMATION* head = disk;
        qor_destroy_all_disks(&head);
    }
    void add(UINT64 start, UINT64 length, INT dev, UINT64 used, DWORD flags) {
        auto* p = static_cast<BACKUP_PARTITION_INFO*>(libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO)));
        *p = part(length, dev, used, flags);
        p->start = p->on_image.start = start;
        p->end = start + length - 1;
        p->disk = disk;
        // ASSERT_EQ returns from the function on failure, which compiles only in a void function,
        // so it sits here and not in the constructor.
        ASSERT_EQ(qor_part_add(disk, p), 1);
    }
};

// 68 cylinders, 1092420 sectors; the minimum sum below is 16 cylinders, 257040 sectors.
constexpr UINT64 kMatchSum = 1012095 + 32130 + 32130 + 16065;
constexpr UINT64 kMinSum = 208845 + 16065 + 16065 + 16065;

TEST(SizeMatch, DiskSumsAndFitTests) {
    SourceDisk src;
    EXPECT_EQ(qor_get_min_disk_sectors(&kGeo, src.disk), kMinSum);
    // Capacity comes from total_sectors rounded down to whole cylinders, so the cylinders field
    // can stay 0. The partial-cylinder row has kMinSum - 1 sectors, which leaves 15 whole
    // cylinders where 16 are needed.
    struct Case {
        const char* name;
        QOR_DISK_GEOMETRY geo;
        int match_fits, min_fits;
    } cases[] = {
        {"roomy", {1000, 255, 63, 16065, 16065000}, 1, 1},
        {"exactly the matched sum", {0, 255, 63, 16065, kMatchSum}, 1, 1},
        {"matched sum plus part of a cylinder", {0, 255, 63, 16065, kMatchSum + 16064}, 1, 1},
        {"one cylinder short of matched", {0, 255, 63, 16065, kMatchSum - 16065}, 0, 1},
        {"exactly the minimum sum", {0, 255, 63, 16065, kMinSum}, 0, 1},
        {"partial cylinder does not count", {0, 255, 63, 16065, kMinSum + 16064 - 16065}, 0, 0},
        {"under one cylinder", {0, 255, 63, 16065, 16064}, 0, 0},
        {"no cylinders", {0, 0, 63, 0, 16065000}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qor_match_match_disk_space(&c.geo, src.disk), c.match_fits);
        EXPECT_EQ(qor_match_min_disk_space(&c.geo, src.disk), c.min_fits);
    }
}

// Nothing to place needs 0 sectors, and 16064 sectors hold 0 whole cylinders, so 0 <= 0 fits. Only
// a zero sectors_per_cylinder is refused before the sizes are compared.
TEST(SizeMatch, EmptyDiskFitsAnyCylinder) {
    _DISK_INFOMATION* disk = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
    QOR_DISK_GEOMETRY geo{0, 255, 63, 16065, 16064};
    EXPECT_EQ(qor_get_min_disk_sectors(&geo, disk), 0u);
    EXPECT_EQ(qor_match_match_disk_space(&geo, disk), 1);
    _DISK_INFOMATION* head = disk;
    qor_destroy_all_disks(&head);
}

} // namespace
