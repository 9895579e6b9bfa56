// Live partitions of a real disk: the partition operation table (bounded to the partition, redirected to
// the shadow copy while one is active), writing a disk's whole partition table from its records, free
// space records, the restore engine's table helpers and drive letters.
//
// All of it runs on the thread that owns the disk at the time; nothing locks.
#pragma once
#include "QorDisk.h"

// The live table: pos_read, pos_write, read_sectors, write_sectors, sync, open, close. Offsets and sectors
// are relative to the partition; nothing is read or written past its end (writes that reach past it are
// reported and cut). While the partition is shadowed, reads come from the shadow copy, writes and sync do
// nothing (0), and open and close handle only the shadow device. Opening for writing first locks and
// dismounts every volume mounted on the partition (found by its disk extents) and fails (-1, reported)
// when one stays mounted.
QORAPI extern PART_OPERATIONS qor_partition_ops;
extern "C" QORAPI PART_OPERATIONS* qor_get_part_operation();

// The 75-byte boot program put at the start of a sector 0 that holds no boot code: it loads the first
// sector of the first active entry and jumps to it.
#define QOR_MBR_BOOT_PROGRAM_SIZE 75
extern const BYTE qor_mbr_boot_program[QOR_MBR_BOOT_PROGRAM_SIZE];

// Writes the disk's master boot record and the chain of extended boot records from its records (the disk
// open for writing): primaries and the extended partition by dev_num 1..4, logicals from 5 up. Sector 0
// starts from the disk's saved sectors when it has them; without boot code it gets the boot program, and
// without a disk signature a new one. Nothing is written when an entry cannot be stored (a start or
// count of 2^32 or more, a partition at sector 0) or when an extended boot record would land on a
// partition's own sectors. 0, -1 on failure.
extern "C" QORAPI int qor_table_write(_DISK_INFOMATION* disk);

// Replaces the disk's free-space records by fresh ones for every area that no record covers. 1.
extern "C" QORAPI int qor_alloc_freespace(_DISK_INFOMATION* disk);
// Removes and frees every free-space record. 1.
extern "C" QORAPI int qor_remove_freespace(_DISK_INFOMATION* disk);

// Marks the primary's entry active and the others inactive in its table sector and writes that sector
// (opens the disk for writing and closes it). 0, -1.
extern "C" QORAPI int qor_restore_set_partition_bootable(BACKUP_PARTITION_INFO* part);
// Puts 446 bytes of boot code before the entries of the disk's first sector and writes sector 0 (opens
// the disk for writing and closes it). 0, -1.
extern "C" QORAPI int qor_restore_mbr(BACKUP_PARTITION_INFO* part, const BYTE* code);
// Checks the partition's table sector on the disk against memory, hands the sector (512 bytes) and its
// number back and writes it with the partition's type byte 0 (the disk open for writing). 0, -1.
extern "C" QORAPI int qor_clear_part_entry(BACKUP_PARTITION_INFO* dest, BYTE* buffer, UINT64* sector);
// Writes the partition's table sector with its entry as held in memory, the type byte replaced when type
// is nonzero (the disk open for writing). 0, -1.
extern "C" QORAPI int qor_restore_part_entry(BACKUP_PARTITION_INFO* dest, BYTE type);
// Fits a destination of the fallback file-system type to the source's length, ending on a cylinder
// boundary, and writes its entry (the disk open for writing). 0, -1.
extern "C" QORAPI int qor_shrink_unknow_partition_for_restore(BACKUP_PARTITION_INFO* dest,
                                                              BACKUP_PARTITION_INFO* source);
// Fits a whole-disk partition of the fallback type to its source's (private_data) length, in memory
// only. 0, -1 when its file-system type is not the fallback.
extern "C" QORAPI int qor_shrink_whole_disk_unknow_partition_for_restore(BACKUP_PARTITION_INFO* part);

// Gives the backup candidates the letters 'C', 'D', ... in walk order (NULL: nothing).
extern "C" QORAPI void qor_assign_drive_letter(_DISK_INFOMATION* disk);
// The first backup candidate of the disk, in walk order, whose letter equals the given one ignoring
// case; NULL.
extern "C" QORAPI BACKUP_PARTITION_INFO* qor_drive_letter_to_part2(_DISK_INFOMATION* disk, WCHAR letter);
// The same over the computer's disk list, disks in order.
extern "C" QORAPI BACKUP_PARTITION_INFO* qor_drive_letter_to_part(WCHAR letter);
// NULL for NULL or ""; else qor_drive_letter_to_part of the first character.
extern "C" QORAPI BACKUP_PARTITION_INFO* qor_path_to_part(const WCHAR* path);
// Walks the records; no output.
extern "C" QORAPI void qor_disk_partitions_print(_DISK_INFOMATION* disk);
