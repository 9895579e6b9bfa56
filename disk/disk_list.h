// The computer's disk list: detection, partition-table reading (master boot record and the chain of
// extended boot records), drive letters and file-system probing.
//
// Only MBR-partitioned disks are read. A disk with a dynamic-disk entry is listed without partitions; a
// removable disk without a plausible table is one partition over the whole disk. The list and the
// records are used by one thread at a time.
#pragma once
#include "QorDisk.h"

// Builds the list: detects \\.\PHYSICALDRIVE0..31, reads each disk's partitions, maps its letters,
// probes every partition (progress to the disk model's channel record). Build it once: call
// qor_uninit_disk before building it again. 0.
extern "C" QORAPI int qor_init_disk();
// The same steps without detection, for the disks already in the list (QorDetectOneDisk). 0.
extern "C" QORAPI int qor_init_disk_for_serv();
// Releases the list; the head becomes NULL. 0.
extern "C" QORAPI int qor_uninit_disk();
// The head of the computer's disk list (disks in the order of their numbers).
extern "C" QORAPI _DISK_INFOMATION* libqordisk_get_disk_list();

// ---- Inside the library ----

// The address of the list head, for detection to append to.
_DISK_INFOMATION** qor_disk_list_head();

// Reads one disk's partition records through its operations (open read-only, tables, device numbers,
// close). 1 when the tables were read (the disk may still have no partitions), 0 when the disk could not
// be opened or carries a dynamic-disk entry.
int qor_read_disk_partitions(_DISK_INFOMATION* disk);
// Probes the active records of one disk for their file-system type and used and free sectors (open
// read-only, probe, close); the extended partition gets type 0x0F. Each probed record advances the
// channel's progress by one. 0; -1 when the disk could not be opened.
int qor_probe_disk_partitions(_DISK_INFOMATION* disk);

// Plausibility of the four entries of a sector-0 table: no boot indicator other than 0 and 0x80, at most
// one 0x80, not all four empty. Nonzero when plausible.
int qor_mbr_table_plausible(const BYTE* sector0);

// Limits of the extended chain: at most this many extended boot records are read per disk.
#define QOR_MAX_EBR_CHAIN 128
