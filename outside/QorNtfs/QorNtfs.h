// QorNtfs.dll: NTFS for the disk model. Probes, used and file runs, boot-sector repair and a
// file-system-aware partition copy onto a partition of another size.
//
// Every partition is read, and written, only through its PART_OPERATIONS, so a live partition, one seen
// through a shadow copy and an image partition read alike, and nothing outside the partition is ever
// touched. Probes and run queries expect the partition's disk to be open already (the disk model opens
// it before probing); the copy opens and closes the partitions it reads and writes. Run vectors come
// from the core run pool; the caller releases them.
#pragma once
#include <QorDiskRecords.h>
#include <QorGui.h>
#include <QorRun.h>

// FS_COPY_CONTEXT, the copy and format context, is declared in QorDiskRecords.h.

extern "C" {

// Nonzero when the partition's first sector is an NTFS boot sector. An accepted partition gets
// fs_extra_sectors: its sectors past the last whole cluster (the backup boot sector among them).
QORAPI int libqorntfs_ntfs_probe(BACKUP_PARTITION_INFO* part);
// Nonzero when the bytes (the start of a volume, at least 512) hold an NTFS boot sector.
QORAPI int libqorntfs_is_ntfs(const void* buffer, DWORD length);
// Nonzero when the boot sector and the $MFT of the partition can be read.
QORAPI int libqorntfs_ntfs_parse_part(BACKUP_PARTITION_INFO* part);

// The sectors in use, relative to the partition, as runs of type data, sorted: every cluster the
// $Bitmap marks in use, the sectors past the last whole cluster up to the backup boot sector, and the
// partition's last sector. NULL when they cannot be determined (no NTFS, damaged, unreadable, or a
// partition of 2^32 sectors or more, which 32-bit run lists cannot hold; that refusal is reported
// through gui); the caller then counts every sector as used.
QORAPI image_run_vector* libqorntfs_get_used_runs(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part);
// The sectors of a file, relative to the partition, sorted and merged; path is 8-bit from the volume root
// with forward slashes ("/pagefile.sys"), matched without regard to case. A file without clusters of its
// own gives an empty vector. NULL when the file does not exist, its records are damaged or the partition
// has 2^32 sectors or more.
QORAPI flat_run_vector* libqorntfs_get_file_runs(BACKUP_PARTITION_INFO* part, const char* path);
// Changed sectors since the parent snapshot: not determined here, always NULL (the caller goes on
// without the refinement).
QORAPI image_run_vector* libqorntfs_get_mod_runlist(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part,
                                                    BACKUP_PARTITION_INFO* parent);
// Runs of all files: no caller; NULL.
QORAPI image_run_vector* libqorntfs_get_allfile_runlist();

// Sets the sectors per track, heads and hidden sectors of the NTFS boot sector at the start of buffer
// (512 bytes) to the destination's geometry and start (a geometry value of 0 keeps the old one); a
// buffer that holds no NTFS boot sector is left alone.
QORAPI void libqorntfs_fix_ntfs_bootsector(void* buffer, WORD sectors_per_track, WORD tracks_per_cylinder,
                                           DWORD start);

// Copies the NTFS volume of context->source onto context->dest of another size: the used sectors go into
// a temporary sparse file, Debian's ntfsresize fits the volume there to the destination's length, and the
// used sectors of the result are written to the destination (its boot sectors fixed for the
// destination's geometry and start when its disk is known; sector 0 last). The source is left unchanged.
// 0 on success; on failure 1 more in *error_count (with a report through gui) and -1. A stop (the
// context's *stop_request or gui's stop_request) ends it with -1; an error is counted for it only when
// *stop_request does not show it, so that one of the two ints always tells an unfinished copy.
QORAPI int libqorntfs_partition_copy(FS_COPY_CONTEXT* context);

} // extern "C"
