// QorFat.dll: FAT16 and FAT32 for the disk model. Probes, used and file runs, boot-sector repair, a
// formatter and a file-system-aware partition copy.
//
// Every partition is read, and written, only through its PART_OPERATIONS, so a live partition, one seen
// through a shadow copy and an image partition read alike. Probes and run queries expect the partition's
// disk to be open already (the disk model opens it before probing); format and copy open and close the
// partitions they write. Run vectors come from the core run pool; the caller releases them.
//
// FAT12 and exFAT are not handled: their probes answer 0 and such partitions fall to the fallback type.
#pragma once
#include <QorDiskRecords.h>
#include <QorGui.h>
#include <QorRun.h>

// FS_COPY_CONTEXT, the copy and format context, is declared in QorDiskRecords.h.

extern "C" {

// Nonzero when the partition holds that file system. An accepted partition gets fs_extra_sectors: its
// sectors beyond the clusters of the data area (so a shadow copy sized from the volume's clusters covers
// the whole partition).
QORAPI int libqorfat_fat16_probe(BACKUP_PARTITION_INFO* part);
QORAPI int libqorfat_fat32_probe(BACKUP_PARTITION_INFO* part);
// Nonzero when the bytes (the start of a volume, at least 512) hold that file system.
QORAPI int libqorfat_is_fat16(const void* buffer, DWORD length);
QORAPI int libqorfat_is_fat32(const void* buffer, DWORD length);
// Nonzero when the partition's file system parses as that FAT type.
QORAPI int libqorfat_fat16_parse_part(BACKUP_PARTITION_INFO* part);
QORAPI int libqorfat_fat32_parse_part(BACKUP_PARTITION_INFO* part);

// The sectors in use, relative to the partition, as runs of type data: the reserved area, every FAT, the
// FAT16 root folder and every cluster that is neither free nor marked bad. NULL when they cannot be
// determined (not FAT16/32, damaged, unreadable, or a partition of 2^32 sectors or more, which 32-bit run
// lists cannot hold); the caller then counts every sector as used. Errors are reported through gui.
QORAPI image_run_vector* libqorfat_get_used_runs(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part);
// The sectors of a file, relative to the partition, sorted; path is 8-bit from the volume root with
// forward slashes ("/pagefile.sys"), matched against long and short names without regard to case. NULL
// when the file does not exist or its cluster chain is damaged.
QORAPI flat_run_vector* libqorfat_get_file_runs(BACKUP_PARTITION_INFO* part, const char* path);
// Changed sectors since the parent snapshot: not determined here, always NULL (the caller goes on
// without the refinement).
QORAPI image_run_vector* libqorfat_get_mod_runlist(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part,
                                                   BACKUP_PARTITION_INFO* parent);
// Runs of all files: no caller; NULL.
QORAPI image_run_vector* libqorfat_get_allfile_runlist();

// The partition sizes in bytes over which a copy of the partition's FAT volume (libqorfat_partition_copy)
// keeps its FAT type: FAT16 from 4,085 clusters to 65,524 clusters of at most 32 KiB, FAT32 from 65,525
// clusters to the largest volume its 32-bit sector count gives. The volume's sector size, reserved
// sectors and FAT16 root folder are read from its boot sector; when it cannot be read (the partition's disk
// is not open), the type is the one its type byte asks for, with the formatter's values. 0 (both left
// alone) for a partition that is neither.
QORAPI int libqorfat_get_size_range(BACKUP_PARTITION_INFO* part, UINT64* min_bytes, UINT64* max_bytes);
// The same by type byte alone (FAT16 for 4, 6 and 0x0E, FAT32 for 0x0B and 0x0C), with the formatter's
// reserved area and root folder: the smallest and largest partition in 512-byte sectors that a copy lays
// out as that type. 0 (both left alone) for another type byte.
QORAPI int libqorfat_type_size_range(BYTE type, UINT64* min_sectors, UINT64* max_sectors);

// Sets the BPB's sectors per track, heads and hidden sectors of the FAT boot sector at the start of
// buffer (512 bytes) to the destination's geometry and start; a buffer that holds no FAT boot sector is
// left alone.
QORAPI void libqorfat_fix_fat_bootsector(void* buffer, WORD sectors_per_track, WORD tracks_per_cylinder,
                                         DWORD start);

// Formats context->dest: FAT32 for a partition of type 0x0B or 0x0C, FAT16 for type 4, 6 or 0x0E, and
// otherwise FAT32 where the size allows it; the other type when the preferred one cannot fit. The label
// (8-bit, may be NULL) is cut to 11 characters. quick 0 also clears the data area. The boot sector is
// cleared first and written last, so a format that does not finish leaves no volume behind. 0 on success,
// with both ints of the context untouched; otherwise -1 with 1 more in *error_count, except after a stop
// that *stop_request itself shows (a stop seen only in gui's stop_request counts as an error, so that one
// of the two ints always tells an unfinished format).
QORAPI int libqorfat_format(FS_COPY_CONTEXT* context, const char* label, DWORD reserved, BOOL quick);

// Copies the files and folders of context->source (names, long names, attributes, times, contents) onto
// context->dest, freshly laid out for its size (FAT32 when context->fat32 says so, else the type of
// the destination's type byte, else the source's; the other type when that one cannot hold the files).
// With the same type the boot code and reserved sectors are kept; the label and serial always are. The
// boot sector is written last. 0 on success; on failure (also a damaged source or a destination too
// small) -1 with 1 more in *error_count and a report through gui; after a stop -1, counted as for the
// format.
QORAPI int libqorfat_partition_copy(FS_COPY_CONTEXT* context);

} // extern "C"
