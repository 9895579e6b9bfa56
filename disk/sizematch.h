// Size matching for a whole-disk restore onto another disk: the sizes of the source disk's partitions in
// whole cylinders of the destination's geometry, kept (matched) or shrunk to what their file systems
// allow (minimum), and whether they fit. Only records are read.
//
// A partition whose table sector precedes it (the first primary, dev_num other than 2, 3 or 4, and every
// logical) needs one track more than its own sectors.
#pragma once
#include "QorDisk.h"

// ceil((minimum size in bytes / 512) + extra track) in whole cylinders.
extern "C" QORAPI UINT64 qor_get_min_part_sectors(const QOR_DISK_GEOMETRY* geometry,
                                                  BACKUP_PARTITION_INFO* part);
// The sum of qor_get_min_part_sectors over the disk's backup candidates.
extern "C" QORAPI UINT64 qor_get_min_disk_sectors(const QOR_DISK_GEOMETRY* geometry, _DISK_INFOMATION* disk);
// 1 when the minimum sizes fit in the destination's whole cylinders; 0 otherwise or without cylinders.
extern "C" QORAPI int qor_match_min_disk_space(const QOR_DISK_GEOMETRY* geometry, _DISK_INFOMATION* disk);
// ceil(length + extra track) in whole cylinders.
extern "C" QORAPI UINT64 qor_get_match_part_sectors(const QOR_DISK_GEOMETRY* geometry,
                                                    BACKUP_PARTITION_INFO* part);
// 1 when the matched sizes fit in the destination's whole cylinders; 0 otherwise or without cylinders.
extern "C" QORAPI int qor_match_match_disk_space(const QOR_DISK_GEOMETRY* geometry, _DISK_INFOMATION* disk);
