// The disk model: the list helpers over the disk and partition records (QorDiskRecords.h).
#pragma once
#include <QorDiskRecords.h>

// List helpers (QorDisk.cpp).

// Appends disk at the end of the list at *head and clears its next. 0.
extern "C" QORAPI int qor_add_disk_device(_DISK_INFOMATION* disk, _DISK_INFOMATION** head);
// Releases every disk of the list: partitions, open handle (through ops close), model, mbr_buffer and the
// record. *head ends NULL. 0.
extern "C" QORAPI int qor_destroy_all_disks(_DISK_INFOMATION** head);
// Frees every partition record of the disk (logicals before their extended partition); parts ends NULL. 0.
extern "C" QORAPI int qor_release_disk_partitions(_DISK_INFOMATION* disk);
// Inserts the record into its list in start order. 1; 0 for a logical record on a disk without an
// extended partition (the caller then frees it).
extern "C" QORAPI int qor_part_add(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part);
// The next record in walk order (primary list, with each extended partition's logicals right after it);
// NULL gives the first; NULL at the end.
extern "C" QORAPI BACKUP_PARTITION_INFO* qor_disk_next_partition(_DISK_INFOMATION* disk,
                                                                 BACKUP_PARTITION_INFO* part);
// The first record of the primary list with PART_FLAG_EXTENDED, or NULL.
extern "C" QORAPI BACKUP_PARTITION_INFO* qor_extended_partition(_DISK_INFOMATION* disk);
extern "C" QORAPI int qor_partition_is_active(const BACKUP_PARTITION_INFO* part);  // neither free nor gap
extern "C" QORAPI int qor_partition_is_backup(const BACKUP_PARTITION_INFO* part);  // active and not extended
extern "C" QORAPI int qor_partition_is_primary(const BACKUP_PARTITION_INFO* part); // no flag set
extern "C" QORAPI int qor_partition_is_logical(const BACKUP_PARTITION_INFO* part); // flags & 1
extern "C" QORAPI int qor_partition_is_extend(const BACKUP_PARTITION_INFO* part);  // flags & 2
// Records from first along next (one level only).
extern "C" QORAPI int qor_partition_count(const BACKUP_PARTITION_INFO* first);
// Gives dev_num to the active records: primaries and extended 1..4 (0 when all are taken), logicals 5 up.
extern "C" QORAPI int qor_assign_dev_num_all(_DISK_INFOMATION* disk);
// Sets display_seq the way the running Windows numbers partitions.
extern "C" QORAPI int qor_win_assign_dev_seq(_DISK_INFOMATION* disk);

// Cylinder-head-sector form of sector lba in a partition table entry (3 bytes), by the disk's heads and
// sectors per track; cylinders from 1,022 up are written as the maximum (disk_list.cpp).
void qor_lba_to_chs(const QOR_DISK_GEOMETRY* geometry, UINT64 lba, BYTE chs[3]);
