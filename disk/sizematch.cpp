// Size matching for a whole-disk restore onto another disk.
#include "sizematch.h"

#include "fstype.h"

namespace {

UINT64 extra_track(const QOR_DISK_GEOMETRY* g, const BACKUP_PARTITION_INFO* part) {
    const INT n = part->on_image.dev_num;
    return (n == 2 || n == 3 || n == 4) ? 0 : g->sectors_per_track;
}

// Rounded up to whole cylinders; without cylinders there is nothing to round to.
UINT64 ceil_cyl(const QOR_DISK_GEOMETRY* g, UINT64 x) {
    const UINT64 c = g->sectors_per_cylinder;
    return c ? (x + c - 1) / c * c : x;
}

UINT64 capacity(const QOR_DISK_GEOMETRY* g) {
    const UINT64 c = g->sectors_per_cylinder;
    return g->total_sectors / c * c;
}

// The smallest size of the partition's file system in bytes; a partition without a type (or a type
// without the rule) cannot shrink.
UINT64 min_bytes(BACKUP_PARTITION_INFO* part) {
    FILE_SYSTEM_TYPE* fs = part->fs_type;
    if (fs && fs->ops && fs->ops->get_min_size) return fs->ops->get_min_size(part);
    return part->length * SECTOR_SIZE;
}

template <class F> UINT64 sum_candidates(_DISK_INFOMATION* disk, F size) {
    UINT64 total = 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_backup(p)) total += size(p);
    return total;
}

} // namespace

UINT64 qor_get_min_part_sectors(const QOR_DISK_GEOMETRY* geometry, BACKUP_PARTITION_INFO* part) {
    return ceil_cyl(geometry, min_bytes(part) / SECTOR_SIZE + extra_track(geometry, part));
}

UINT64 qor_get_min_disk_sectors(const QOR_DISK_GEOMETRY* geometry, _DISK_INFOMATION* disk) {
    return sum_candidates(disk,
                          [&](BACKUP_PARTITION_INFO* p) { return qor_get_min_part_sectors(geometry, p); });
}

int qor_match_min_disk_space(const QOR_DISK_GEOMETRY* geometry, _DISK_INFOMATION* disk) {
    if (geometry->sectors_per_cylinder == 0) return 0;
    return qor_get_min_disk_sectors(geometry, disk) <= capacity(geometry) ? 1 : 0;
}

UINT64 qor_get_match_part_sectors(const QOR_DISK_GEOMETRY* geometry, BACKUP_PARTITION_INFO* part) {
    return ceil_cyl(geometry, part->length + extra_track(geometry, part));
}

int qor_match_match_disk_space(const QOR_DISK_GEOMETRY* geometry, _DISK_INFOMATION* disk) {
    if (geometry->sectors_per_cylinder == 0) return 0;
    const UINT64 need = sum_candidates(
        disk, [&](BACKUP_PARTITION_INFO* p) { return qor_get_match_part_sectors(geometry, p); });
    return need <= capacity(geometry) ? 1 : 0;
}
