// Restore disk construction: how a snapshot's disk is laid out on a physical disk of another size or
// geometry before a whole-disk restore.
//
// A restore disk (disk_type DEVICE_RESTORE) stands for the target disk: a copy of its record (geometry,
// number, device, operations; closed) carrying the source disk's saved leading sectors and boot fields,
// with source_disk = the target. Its partitions are copies of the source partitions at the places and
// sizes they get on the target, each with private_data = its source partition (not owned) and the live
// partition operations. Three layouts:
//   - same: the target has the source's heads and sectors per track and room for every partition: each
//     partition keeps its place;
//   - matched: each partition keeps its size, rounded up to whole cylinders of the target;
//   - scaled: each partition gets its file system's minimum plus a share of the spare room, in
//     proportion to how much larger than that minimum it was.
// A FAT volume's size stays within its FAT type's sizes (libqorfat_get_size_range): shrunk below them or
// grown past them, the copy would lay it out as the other type under the partition's type byte.
// Every partition of the result lies on the target; a target too small for the partitions' minimum
// sizes gives no restore disk.
#pragma once
#include "QorDisk.h"

// The restore disk for writing source's partitions onto target, or NULL (reported): a NULL argument, a
// target that is an image disk, a source without partitions to restore, a target too small, or lack of
// memory. The caller releases it with qor_destroy_all_disks (never with the target's list).
extern "C" QORAPI _DISK_INFOMATION* qor_construct_restore_disk(_DISK_INFOMATION* target,
                                                               _DISK_INFOMATION* source);

// ---- Inside the library ----

// A copy of a source partition for a restore disk, at the source's place (copy_partition) or at a given
// start and length (copy_parameter_partition), inserted into the restore disk's lists. NULL (reported)
// when the disk is not a restore disk, the source is NULL, the range is empty or negative, or no record
// can be had; also when a logical partition finds no extended partition on the restore disk.
BACKUP_PARTITION_INFO* copy_partition(_DISK_INFOMATION* restore_disk, BACKUP_PARTITION_INFO* source);
BACKUP_PARTITION_INFO* copy_parameter_partition(_DISK_INFOMATION* restore_disk, BACKUP_PARTITION_INFO* source,
                                                INT64 start, INT64 length);
