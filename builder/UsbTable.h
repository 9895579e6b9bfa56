// The USB stick's new partition table (one active primary FAT partition at sector 63) and the disk
// rescan that follows a format. Both run on the format page's worker; their message boxes are shown on
// the GUI thread.
#pragma once
#include <QorDiskRecords.h>
#include <qorwin.h>

#define USB_PART_START 63ull
#define USB_MIN_DISK_SECTORS 0x3FFFull // a disk of this many sectors or fewer is not partitioned
#define USB_FAT16_MAX_SECTORS 4000000ull
#define USB_MAX_PART_SECTORS 128000000ull

// Where the stick's partition goes on a disk of this geometry.
struct USB_TABLE_LAYOUT {
    DWORD tracks_per_cylinder; // 255 when the disk reports 0 (for either value)
    DWORD sectors_per_track;   // 63 likewise
    UINT64 cylinders;          // whole cylinders on the disk
    UINT64 usable;             // cylinders x tracks_per_cylinder x sectors_per_track
    UINT64 length;             // partition sectors from USB_PART_START
    BYTE type;                 // PART_TYPE_FAT16 up to 4,000,000 sectors, else PART_TYPE_FAT32
};
// FALSE for a disk of USB_MIN_DISK_SECTORS or fewer, or one without a whole cylinder past sector 63.
BOOL UsbTableLayout(const QOR_DISK_GEOMETRY& geometry, USB_TABLE_LAYOUT* layout);

// Why the disk must not be repartitioned, or an empty text: the disk record is not removable; the disk
// holds the system drive, the Windows folder, the program folder or the temp folder; or the device no
// longer has the length and model the record was made with (a stick swapped since the scan). letter is
// the stick's drive letter, for the text.
CString UsbDiskRefusal(_DISK_INFOMATION* disk, WCHAR letter);

// Repartitions the disk with one active FAT partition for the stick at letter: the old records are
// released, the new record added, the table written with sectors 1 to 62 cleared, the system told.
// *part is the stick's partition record on entry (NULL when an earlier attempt left the disk without
// records) and its new record on success; NULL after a failure that released the old records. Every
// failure shows its message box (type 0) and writes nothing when it comes before the table.
BOOL CreateUsbPartitionTable(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO** part, WCHAR letter);

// Runs diskpart's "Rescan" over a script "scripts.txt" in the program folder (deleted when closed).
// FALSE when the script cannot be written or diskpart cannot be started.
BOOL UsbRescanDisks();
