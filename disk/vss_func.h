// Shadow-copy reads of a partition: while a partition is shadowed, the live partition operations read
// through the shadow device of its drive letter and refuse writes. One shadow copy at a time per process.
#pragma once
#include "QorDisk.h"

// Asks a shadow copy of the partition's letter; reports the outcome to the channel. Nonzero when the
// partition is now shadowed (always 0 on Windows 2000). The shadow volume is the partition's length.
extern "C" QORAPI int qor_vss_part_init(BACKUP_PARTITION_INFO* part);
// Ends it: vss_active 0, vss_path freed, shadow handle closed, the shadow copy released.
extern "C" QORAPI void qor_vss_part_uninit(BACKUP_PARTITION_INFO* part);

// Nonzero while reads go to the shadow copy (vss_active and vss_path set).
int qor_vss_part_shadowed(const BACKUP_PARTITION_INFO* part);
// Opens the shadow device read-only, with the retry prompt; 0, -1 after the user gave up.
int qor_vss_part_open(BACKUP_PARTITION_INFO* part);
// Closes the shadow device when open; 0, -1 when the close fails. The handle is -1 afterwards.
int qor_vss_part_close(BACKUP_PARTITION_INFO* part);

// Reads of the live partition operations. 0 when the partition is not shadowed (read the live disk);
// else 1 with *result: the sectors (bytes) read, or -1 after a failure. Sectors past the shadow volume
// read as zeros.
extern "C" QORAPI int vss_part_read_sectors(BACKUP_PARTITION_INFO* part, UINT64 sector, DWORD count,
                                            void* buffer, INT* result);
extern "C" QORAPI int vss_part_pos_read(BACKUP_PARTITION_INFO* part, UINT64 offset, DWORD bytes, void* buffer,
                                        INT* result);
