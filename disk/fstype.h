// The file-system type registry: every partition is driven by one FILE_SYSTEM_TYPE, found by probing the
// registered types in list order. FAT16, FAT32 and NTFS take their operations from the QorFat and QorNtfs
// libraries; the fallback type "Unknown" accepts every partition and counts all of its sectors as used.
//
// The list is changed only at start and end, before any worker runs, and read without a lock.
#pragma once
#include "QorDisk.h"
#include "QorGui.h"
#include "QorRun.h"

// A partition of this many sectors or more cannot be described by 32-bit run lists.
#define QOR_RUN_SECTOR_LIMIT 0x100000000ull

// The context of a file-system copy and of a format (QorFat.h, QorNtfs.h).
struct FS_COPY_CONTEXT;

// The operations of a file-system type, thirteen slots. A NULL slot is an operation the type does not
// offer; callers test partition_copy, get_file_runs, get_mod_runlist and get_used_runs before calling.
struct FILE_SYSTEM_OPERATIONS {
    // 0: nonzero when the partition holds this file system.
    int (*probe)(BACKUP_PARTITION_INFO* part);
    // 1: nonzero when the bytes (the start of a volume) hold this file system.
    int (*is_fs)(const void* buffer, DWORD length);
    // 2: parses the file system; nonzero on success.
    int (*parse_part)(BACKUP_PARTITION_INFO* part);
    // 3: fills used_sectors and free_sectors of the partition's on_image head; 0.
    int (*update_used_free)(BACKUP_PARTITION_INFO* part);
    // 4 and 5: the smallest and largest size in bytes the file system can take.
    UINT64 (*get_min_size)(BACKUP_PARTITION_INFO* part);
    UINT64 (*get_max_size)(BACKUP_PARTITION_INFO* part);
    // 6: copies the used contents of the context's source partition onto its destination.
    int (*partition_copy)(FS_COPY_CONTEXT* context);
    // 7: the file's sectors relative to the partition ("/pagefile.sys"), or NULL.
    flat_run_vector* (*get_file_runs)(BACKUP_PARTITION_INFO* part, const char* path);
    // 8: the sectors changed since the parent snapshot's partition, or NULL.
    image_run_vector* (*get_mod_runlist)(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part,
                                         BACKUP_PARTITION_INFO* parent);
    // 9: all files' sectors.
    image_run_vector* (*get_allfile_runlist)();
    // 10: always NULL.
    void* reserved;
    // 11: formats a partition (FAT only): context, 8-bit label, 0, quick.
    int (*format)(FS_COPY_CONTEXT* context, const char* label, DWORD reserved, BOOL quick);
    // 12: the used sectors relative to the partition, or NULL when they cannot be determined; the caller
    // releases the vector.
    image_run_vector* (*get_used_runs)(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part);
};
static_assert(sizeof(FILE_SYSTEM_OPERATIONS) == 13 * sizeof(void*));

struct FILE_SYSTEM_TYPE {
    FILE_SYSTEM_TYPE* next; // NULL ends the list
    const WCHAR* name;      // "FAT16", "FAT32", "NTFS", "Unknown"
    DWORD type;             // partition type byte: 6, 0x0B, 7, 0 for the fallback
    FILE_SYSTEM_OPERATIONS* ops;
};

// Registration. Each puts its type in front of the list; register each type once. The programs call
// them in the order unknow, fat16, fat32, ntfs, so the list reads NTFS, FAT32, FAT16, Unknown.
QORAPI void qor_file_system_unknow_init();
QORAPI void qor_file_system_fat16_init();
QORAPI void qor_file_system_fat32_init();
QORAPI void qor_file_system_ntfs_init();
QORAPI void qor_file_system_unknow_done();
QORAPI void qor_file_system_fat16_done();
QORAPI void qor_file_system_fat32_done();
QORAPI void qor_file_system_ntfs_done();

QORAPI void libqordisk_file_system_type_register(FILE_SYSTEM_TYPE* type);
// Unlinks the record when it is listed; otherwise nothing.
QORAPI void libqordisk_file_system_type_unregister(FILE_SYSTEM_TYPE* type);
// The first listed type whose type equals the byte; else the last type of the list; NULL for an empty list.
QORAPI FILE_SYSTEM_TYPE* libqordisk_file_system_type_get(DWORD type);
// NULL when reserved is nonzero; else the first listed type whose probe accepts the partition, or NULL.
QORAPI FILE_SYSTEM_TYPE* libqordisk_file_system_probe(BACKUP_PARTITION_INFO* part, DWORD reserved);
// The first listed real type (type not 0) whose is_fs accepts the bytes, or NULL.
QORAPI FILE_SYSTEM_TYPE* libqordisk_file_system_is(const void* buffer, DWORD length);
// The head of the list (NULL before the first registration).
QORAPI FILE_SYSTEM_TYPE* libqordisk_file_system_type_list();

// The fallback type's used runs: one run over the whole partition. With a channel record a failure is
// reported; a partition of 2^32 sectors or more is refused (NULL).
QORAPI image_run_vector* unknow_get_used_runs(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part);

// The fallback type's record (unknowfs.cpp).
FILE_SYSTEM_TYPE* qor_unknow_file_system_type();
