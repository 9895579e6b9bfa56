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

// Registration. Each puts its type in front of the list; register each type once. The programs call
// them in the order unknow, fat16, fat32, ntfs, so the list reads NTFS, FAT32, FAT16, Unknown.
extern "C" QORAPI void qor_file_system_unknow_init();
extern "C" QORAPI void qor_file_system_fat16_init();
extern "C" QORAPI void qor_file_system_fat32_init();
extern "C" QORAPI void qor_file_system_ntfs_init();
extern "C" QORAPI void qor_file_system_unknow_done();
extern "C" QORAPI void qor_file_system_fat16_done();
extern "C" QORAPI void qor_file_system_fat32_done();
extern "C" QORAPI void qor_file_system_ntfs_done();

extern "C" QORAPI void libqordisk_file_system_type_register(FILE_SYSTEM_TYPE* type);
// Unlinks the record when it is listed; otherwise nothing.
extern "C" QORAPI void libqordisk_file_system_type_unregister(FILE_SYSTEM_TYPE* type);
// The first listed type whose type equals the byte; else the last type of the list; NULL for an empty list.
extern "C" QORAPI FILE_SYSTEM_TYPE* libqordisk_file_system_type_get(DWORD type);
// NULL when reserved is nonzero; else the first listed type whose probe accepts the partition, or NULL.
extern "C" QORAPI FILE_SYSTEM_TYPE* libqordisk_file_system_probe(BACKUP_PARTITION_INFO* part, DWORD reserved);
// The first listed real type (type not 0) whose is_fs accepts the bytes, or NULL.
extern "C" QORAPI FILE_SYSTEM_TYPE* libqordisk_file_system_is(const void* buffer, DWORD length);
// The head of the list (NULL before the first registration).
FILE_SYSTEM_TYPE* libqordisk_file_system_type_list();

// The fallback type's used runs: one run over the whole partition. With a channel record a failure is
// reported; a partition of 2^32 sectors or more is refused (NULL).
extern "C" QORAPI image_run_vector* unknow_get_used_runs(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part);

// The fallback type's record (unknowfs.cpp).
FILE_SYSTEM_TYPE* qor_unknow_file_system_type();
