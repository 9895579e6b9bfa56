// Choosing what to back up and where to restore: the disk with the system's boot loader, the partition
// of a letter, the next snapshot's kind, the folder's snapshots in volume order and the partition a
// snapshot's partition is restored to.
#pragma once
#include "QorDisk.h"
#include "backup.h"
#include "image_init.h"

// The number of the first disk of the list whose first sector carries the system's boot loader; -1.
QORAPI LONG QorFindSysDisk(_DISK_INFOMATION* list);
// Selects the backup-capable partition with the letter and nothing else; 0 when there is none (also for
// a letter that is no letter), every flag cleared.
QORAPI BOOL QorSelectPartByLetter(_DISK_INFOMATION* list, WCHAR letter);
// A differential snapshot when the folder holds a baseline, else a baseline; the folder's snapshots stay
// loaded in the storage. 0 (type baseline) when none could be loaded.
QORAPI BOOL QorGetNextBakType(const WCHAR* folder, const WCHAR* baseName, BACKUP_TYPE& type);
// The storage with the folder's snapshots ordered by first volume, its volume files closed; NULL.
QORAPI _STORAGE_DATA_* QorLoadImage(const WCHAR* folder, const WCHAR* baseName);
// The partition of the current disks at the image partition's place: on a disk of the same size with the
// boot loader first, then one of the same size, then one with the boot loader; NULL.
QORAPI BACKUP_PARTITION_INFO* QorGetSysPartForRestore(_DISK_INFOMATION* currentDisks,
                                                      BACKUP_PARTITION_INFO* imagePart);
QORAPI DWORD QorGetDiskCountInImage(_DISK_INFOMATION* list);
// Partitions of the disk that can be backed up.
QORAPI DWORD QorGetPartCountInDisk(_DISK_INFOMATION* disk);
