// The restore job: a snapshot's image partition written back onto a partition of a physical disk, every
// partition of a snapshot's disk written onto a whole physical disk with new partition tables, or a live
// partition copied onto another (clone).
//
// Like every job of the engine it runs alone in the process, on a worker thread, with its request and
// state module-wide; its end is posted to the channel's owner window as WM_WORK_FINISHED.
#pragma once
#include "QorDisk.h"
#include "QorGui.h"
#include "backup.h"
#include "image_init.h"
#include <qorwin.h>

// How a restore, clone or validation ended: the lParam of its WM_WORK_FINISHED (wParam stays 0) and the
// request's result field.
#define QOR_JOB_SUCCEEDED 0 // everything written (or read) and checked
#define QOR_JOB_COMPLETED_WITH_ERRORS                                                                        \
    1                         // the job ran to its end, but chunks were skipped on the user's
                              // "Ignore" or a step after the copy (table reload) failed
#define QOR_JOB_FAILED (-1)   // an error ended the job; the destination is partly written
#define QOR_JOB_CANCELED (-2) // the user stopped it; the destination is partly written

// The request, owned by the caller and read through its pointer until WM_WORK_FINISHED.
struct _RESTORE_SETTING_ {
    CString image_path;     // folder of the image volumes, ending in a backslash
    CString image_basename; // base name of the volumes
    SNAP_DATA* psnap;       // the snapshot (validation)
    int is_clone;           // the source is a live partition
    int whole_disk;         // restore every partition of restore_disk and write its partition tables
    BACKUP_PARTITION_INFO* image_part; // partition mode: the source (image partition, or live for a clone)
    BACKUP_PARTITION_INFO* dest_part;  // partition mode: the destination
    int by_sector;                     // partition mode: copy sector by sector even when the sizes differ
    _DISK_INFOMATION* restore_disk;    // whole-disk mode: the restore disk (qor_construct_restore_disk)
    int restore_mbr;                   // partition mode: write the image disk's boot code into sector 0
    int set_active;                    // partition mode: make dest_part the active partition
    int in_winpe;                      // the job runs inside the recovery console
    // Outputs, written before WM_WORK_FINISHED is posted.
    int result;           // QOR_JOB_*
    DWORD skipped_chunks; // chunks left unwritten (or unread) after "Ignore"
    DWORD failed_steps;   // steps after the copy that failed (partition-table reloads)
};
using RESTORE_SETTING = _RESTORE_SETTING_;

// Starts the restore (or clone) on a worker thread. FALSE for NULL, or (reported) when the thread cannot
// be started; TRUE when it runs. The end arrives as WM_WORK_FINISHED (0, result).
extern "C" QORAPI BOOL QorStartRestoration(_RESTORE_SETTING_* setting);

// ---- Inside the library ----

// The copy of one partition onto another, for the copy functions and the file-system copies.
struct RESTORE_COPY_CONTEXT {
    DWORD* error_count; // the channel's
    BOOL* stop_request; // the channel's
    THREAD_GUI_DATA* gui;
    DWORD fat32; // the destination's type byte when it is 0x0B or 0x0C, else 0
    BACKUP_PARTITION_INFO* source;
    BACKUP_PARTITION_INFO* dest;
    DWORD skipped_chunks; // chunks given up on "Ignore"
};

// The engine's boot-sector repair of a partition's first sector for the destination's geometry and
// start, chosen by the file system the sector holds (a restore may put a file system onto a partition
// that held another one, or none); a sector of another file system is left alone.
void qor_restore_fix_bootsector(BYTE* sector, BACKUP_PARTITION_INFO* dest);

// The copy loops. 0 when every chunk was copied (some perhaps skipped on "Ignore", counted in the
// context), -1 after an error or a stop. The boot sector (sector 0 of the source, fixed for the
// destination) is written last, and only when the loop ran to its end.
int copy_part_by_sector_from_image(RESTORE_COPY_CONTEXT* context, BOOL sameDisk);
int copy_real_part_by_sector(RESTORE_COPY_CONTEXT* context);

// Whether the folder of the image volumes lies on the destination: 1 when the partition behind the
// folder's drive letter overlaps dest (on its physical disk), or, with wholeDisk, lies anywhere on dest's
// physical disk.
int qor_restore_dest_holds_image(const WCHAR* imagePath, BACKUP_PARTITION_INFO* dest);
int qor_restore_disk_holds_image(const WCHAR* imagePath, _DISK_INFOMATION* disk);
// Whether the restore disk's layout can be written onto its physical disk: every partition inside the
// disk, every backup candidate with a source, large enough for it and copyable. 1, or 0 with the reason
// reported.
int qor_restore_disk_fits(_DISK_INFOMATION* restoreDisk);
// The waits after a partition-table reload (5 s) and after an entry is hidden (2 s), in milliseconds.
// Exported for the test driver (tests/tools/bak_driver), whose end-to-end runs shorten them.
extern "C" QORAPI void qor_restore_set_waits(DWORD reloadMs, DWORD entryMs);
