// The disk model's records: disk and partition records, the copy context and the operation tables of
// disks, partitions and file systems. Header only: the file-system libraries (QorFat, QorNtfs) and the
// disk model (QorDisk) share these types, and QorDisk links the file-system libraries, not the reverse.
//
// Every disk (a physical disk, a disk rebuilt from a snapshot, a restore destination) is one
// _DISK_INFOMATION record that owns two levels of BACKUP_PARTITION_INFO records: the primary list at
// parts, and the extended partition's logical list at its first_logical. Records cross library
// boundaries: allocate them zero-filled with libqorpub_xmalloc and free them with libqorpub_xfree.
//
// Units: a sector is SECTOR_SIZE bytes; sector numbers and counts are 64-bit; an "end" is the last sector
// of a range, inclusive; partition tables hold the low 32 bits.
#pragma once
#include <qorwin.h>

#include <cstddef>

#define SECTOR_SIZE 512

// Partition table layout (master boot record and extended boot records).
#define MBR_PART_TABLE_OFFSET 0x1BE // four 16-byte entries
#define MBR_SIGNATURE_OFFSET 510
#define MBR_SIGNATURE 0xAA55
#define MBR_DISK_SIGNATURE_OFFSET 440 // the disk signature, bytes 440..443 of sector 0
#define MBR_PART_ENTRIES 4

// Partition type bytes the disk model tests.
#define PART_TYPE_EMPTY 0x00
#define PART_TYPE_FAT16 0x06
#define PART_TYPE_NTFS 0x07
#define PART_TYPE_FAT32 0x0B
#define PART_TYPE_EXTENDED 0x05
#define PART_TYPE_EXTENDED_LBA 0x0F
#define PART_TYPE_EXTENDED_LINUX 0x85
#define PART_TYPE_DYNAMIC 0x42
#define PART_TYPE_GPT_PROTECTIVE 0xEE

// The bits of BACKUP_PARTITION_INFO::on_image.flags (plain DWORD constants, so they mix with 0 and other
// DWORDs in any expression).
using PART_FLAGS = DWORD;
constexpr DWORD PART_FLAG_LOGICAL = 1;  // in the extended partition's logical list
constexpr DWORD PART_FLAG_EXTENDED = 2; // the extended partition (entry type 0x05, 0x0F or 0x85)
constexpr DWORD PART_FLAG_FREE = 4;     // free space, not a partition (5 inside the extended partition)
constexpr DWORD PART_FLAG_GAP = 8;      // reserved gap while tables are written (9 inside the extended one)

// _DISK_INFOMATION::disk_type. The bus values follow the storage adapter's bus type (1..11 -> 8, 14..23).
using DISK_TYPE = DWORD;
constexpr DWORD DEVICE_UNKNOWN = 0;
constexpr DWORD DEVICE_IMAGE = 1;
constexpr DWORD DEVICE_RESTORE = 2;
constexpr DWORD DEVICE_SCSI = 8;
constexpr DWORD DEVICE_ATAPI = 14;
constexpr DWORD DEVICE_ATA = 15;
constexpr DWORD DEVICE_1394 = 16;
constexpr DWORD DEVICE_SSA = 17;
constexpr DWORD DEVICE_FIBRE = 18;
constexpr DWORD DEVICE_USB = 19;
constexpr DWORD DEVICE_RAID = 20;
constexpr DWORD DEVICE_ISCSI = 21;
constexpr DWORD DEVICE_SAS = 22;
constexpr DWORD DEVICE_SATA = 23;

struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
struct FILE_SYSTEM_TYPE;

// The disk's geometry; stored verbatim (24 bytes) in the image disk record.
struct QOR_DISK_GEOMETRY {
    DWORD cylinders;
    DWORD tracks_per_cylinder;
    DWORD sectors_per_track;
    DWORD sectors_per_cylinder; // tracks_per_cylinder x sectors_per_track
    UINT64 total_sectors;
};
static_assert(sizeof(QOR_DISK_GEOMETRY) == 24);
static_assert(offsetof(QOR_DISK_GEOMETRY, total_sectors) == 16);

#pragma pack(push, 1)
// One 16-byte entry of a partition table (little endian).
struct QOR_PART_ENTRY {
    BYTE boot_indicator; // 0x80 active, 0 not
    BYTE start_chs[3];   // head; sector | cylinder bits 8-9 << 6; cylinder low 8 bits
    BYTE type;
    BYTE end_chs[3];
    DWORD relative_start;
    DWORD sector_count;
};
static_assert(sizeof(QOR_PART_ENTRY) == 16);

// The boot-configuration fields of a partition (40 bytes), filled by the boot repair.
struct PART_BOOT_FIELDS {
    DWORD bcd_flag;
    DWORD bcd_entry_index[3];
    UINT64 bcd_osdevice_start[3];
};
static_assert(sizeof(PART_BOOT_FIELDS) == 40);

// The leading part of a partition record, written verbatim into image files as the image partition
// record (391 bytes). Holds no pointers.
struct PART_ON_IMAGE {
    BYTE magic[8]; // set by the image writer
    DWORD checksum;
    BYTE boot_flag;  // 1 when the entry's boot indicator is nonzero
    UINT64 start;    // first sector on the disk (same as BACKUP_PARTITION_INFO::start)
    BYTE type;       // entry type byte; 0x0F for the extended partition after probing
    UINT64 sectors;  // length in sectors (same as BACKUP_PARTITION_INFO::length)
    BYTE unknown_fs; // 1 when the fallback file-system type took the partition
    BYTE reserved[15];
    CHAR letter;         // 'C'..., '?' without a letter, 0 before letters are mapped
    INT dev_num;         // primaries and extended 1..4, logicals 5.., -1 unassigned
    UINT64 table_sector; // sector of the table that holds the entry
    DWORD flags;         // PART_FLAGS
    BYTE part_entry[16]; // copy of the entry
    UINT64 free_sectors; // filled by the file-system type
    UINT64 used_sectors;
    // Image fields, filled by the backup engine.
    UINT64 plain_bytes;
    UINT64 stored_bytes;
    DWORD run_vol;
    UINT64 run_offset;
    DWORD run_bytes;
    DWORD start_vol;
    DWORD end_vol;
    DWORD unit_info_index;
    DWORD self_contained;
    DWORD part_signature;
    DWORD parent_seq;
    DWORD parent_time;
    DWORD parent_first_vol;
    DWORD parent_first_vol2; // the same value again
    DWORD fs_extra_sectors;  // left by the file-system library; added to a FAT shadow-copy size
    UINT64 excluded_sectors;
    PART_BOOT_FIELDS boot_fields;
    BYTE reserved2[176];
};
#pragma pack(pop)

static_assert(sizeof(PART_ON_IMAGE) == 391);
static_assert(offsetof(PART_ON_IMAGE, checksum) == 0x008);
static_assert(offsetof(PART_ON_IMAGE, boot_flag) == 0x00c);
static_assert(offsetof(PART_ON_IMAGE, start) == 0x00d);
static_assert(offsetof(PART_ON_IMAGE, type) == 0x015);
static_assert(offsetof(PART_ON_IMAGE, sectors) == 0x016);
static_assert(offsetof(PART_ON_IMAGE, unknown_fs) == 0x01e);
static_assert(offsetof(PART_ON_IMAGE, reserved) == 0x01f);
static_assert(offsetof(PART_ON_IMAGE, letter) == 0x02e);
static_assert(offsetof(PART_ON_IMAGE, dev_num) == 0x02f);
static_assert(offsetof(PART_ON_IMAGE, table_sector) == 0x033);
static_assert(offsetof(PART_ON_IMAGE, flags) == 0x03b);
static_assert(offsetof(PART_ON_IMAGE, part_entry) == 0x03f);
static_assert(offsetof(PART_ON_IMAGE, free_sectors) == 0x04f);
static_assert(offsetof(PART_ON_IMAGE, used_sectors) == 0x057);
static_assert(offsetof(PART_ON_IMAGE, plain_bytes) == 0x05f);
static_assert(offsetof(PART_ON_IMAGE, stored_bytes) == 0x067);
static_assert(offsetof(PART_ON_IMAGE, run_vol) == 0x06f);
static_assert(offsetof(PART_ON_IMAGE, run_offset) == 0x073);
static_assert(offsetof(PART_ON_IMAGE, run_bytes) == 0x07b);
static_assert(offsetof(PART_ON_IMAGE, start_vol) == 0x07f);
static_assert(offsetof(PART_ON_IMAGE, end_vol) == 0x083);
static_assert(offsetof(PART_ON_IMAGE, unit_info_index) == 0x087);
static_assert(offsetof(PART_ON_IMAGE, self_contained) == 0x08b);
static_assert(offsetof(PART_ON_IMAGE, part_signature) == 0x08f);
static_assert(offsetof(PART_ON_IMAGE, parent_seq) == 0x093);
static_assert(offsetof(PART_ON_IMAGE, parent_time) == 0x097);
static_assert(offsetof(PART_ON_IMAGE, parent_first_vol) == 0x09b);
static_assert(offsetof(PART_ON_IMAGE, parent_first_vol2) == 0x09f);
static_assert(offsetof(PART_ON_IMAGE, fs_extra_sectors) == 0x0a3);
static_assert(offsetof(PART_ON_IMAGE, excluded_sectors) == 0x0a7);
static_assert(offsetof(PART_ON_IMAGE, boot_fields) == 0x0af);
static_assert(offsetof(PART_ON_IMAGE, reserved2) == 0x0d7);
// A version 1.0 image partition record ends after unit_info_index.
#define PART_ON_IMAGE_V10_SIZE 139
static_assert(offsetof(PART_ON_IMAGE, self_contained) == PART_ON_IMAGE_V10_SIZE);

// Disk operations: every slot takes the disk first; results are signed. A NULL slot is not offered.
struct DISK_OPERATIONS {
    // The new position, -1 on failure.
    INT64 (*seek)(_DISK_INFOMATION* disk, UINT64 offset) = nullptr;
    // The position, -1 on failure.
    INT64 (*tell)(_DISK_INFOMATION* disk) = nullptr;
    // total_sectors of the geometry.
    INT64 (*get_sectors)(_DISK_INFOMATION* disk) = nullptr;
    // Bytes read and written.
    INT (*pos_read)(_DISK_INFOMATION* disk, UINT64 offset, DWORD bytes, void* buffer) = nullptr;
    INT (*pos_write)(_DISK_INFOMATION* disk, UINT64 offset, DWORD bytes, const void* buffer) = nullptr;
    // count, 0 when they failed.
    INT (*read_sectors)(_DISK_INFOMATION* disk, UINT64 sector, DWORD count, void* buffer) = nullptr;
    INT (*write_sectors)(_DISK_INFOMATION* disk, UINT64 sector, DWORD count, const void* buffer) = nullptr;
    // 0, -1 on failure (open: reserved is 0).
    INT (*sync)(_DISK_INFOMATION* disk) = nullptr;
    INT (*open)(_DISK_INFOMATION* disk, BOOL writable, DWORD reserved) = nullptr;
    INT (*close)(_DISK_INFOMATION* disk) = nullptr;
};

// Partition operations: every slot takes the partition first; offsets and sectors are relative to the
// partition's first sector. A NULL slot is not offered.
struct PART_OPERATIONS {
    // Bytes read and written.
    INT (*pos_read)(BACKUP_PARTITION_INFO* part, UINT64 offset, DWORD bytes, void* buffer) = nullptr;
    INT (*pos_write)(BACKUP_PARTITION_INFO* part, UINT64 offset, DWORD bytes, const void* buffer) = nullptr;
    // count, 0 when they failed.
    INT (*read_sectors)(BACKUP_PARTITION_INFO* part, UINT64 sector, DWORD count, void* buffer) = nullptr;
    INT(*write_sectors)
    (BACKUP_PARTITION_INFO* part, UINT64 sector, DWORD count, const void* buffer) = nullptr;
    // 0, -1 on failure.
    INT (*sync)(BACKUP_PARTITION_INFO* part) = nullptr;
    INT (*open)(BACKUP_PARTITION_INFO* part, BOOL writable) = nullptr;
    INT (*close)(BACKUP_PARTITION_INFO* part) = nullptr;
};

// One partition-table area read from a disk, shared by the records whose entries it holds.
struct TABLE_SECTOR_INFO {
    BYTE* table_buffer;  // the sectors read at table_sector (heap)
    UINT64 table_sector; // first sector of the area
    DWORD sector_count;  // MBR: sectors_per_track clamped to 18..63; EBR: 1
    DWORD references;    // records whose table_info points here
};

struct _DISK_INFOMATION {
    _DISK_INFOMATION* next;
    QOR_DISK_GEOMETRY disk_geometry;
    DWORD number;         // Windows disk number; 0 for image disks
    HANDLE handle;        // INVALID_HANDLE_VALUE while closed
    DISK_OPERATIONS* ops; // NULL for image disks
    WCHAR device[64];     // "\\.\PHYSICALDRIVE%d"; empty for image disks
    WCHAR* model;         // heap, owned
    DWORD disk_type;      // DISK_TYPE
    BOOL removable;
    BOOL whole_disk_volume; // removable disk modelled as one partition over the whole disk
    BOOL selected;
    BYTE* mbr_buffer; // saved leading sectors (image and restore disks), heap, owned
    DWORD mbr_sectors;
    DWORD boot_kind;
    DWORD mbr_signature;
    UINT64 boot_part_start;
    _DISK_INFOMATION* source_disk; // restore destination: the physical disk it was built for (not owned)
    BACKUP_PARTITION_INFO* parts;  // head of the primary list
};
using DISK_INFOMATION = _DISK_INFOMATION;

struct BACKUP_PARTITION_INFO {
    PART_ON_IMAGE on_image;
    INT display_seq; // number under which Windows shows the partition
    WCHAR* vss_path; // shadow-copy device path while one is active (heap, owned)
    UINT64 vss_size; // sectors of the shadow-copy volume
    BOOL vss_active;
    HANDLE vss_handle;             // -1 when closed
    TABLE_SECTOR_INFO* table_info; // shared, reference-counted; NULL when not read from a table
    BYTE* entry;                   // the 16-byte entry inside table_info->table_buffer
    _DISK_INFOMATION* disk;        // not owned
    UINT64 start;
    UINT64 length;
    UINT64 end; // start + length - 1
    FILE_SYSTEM_TYPE* fs_type;
    FILE_SYSTEM_TYPE* probed_fs_type;
    WCHAR* device_name; // "\\.\X:" or an empty string (heap, owned)
    BOOL selected;
    BACKUP_PARTITION_INFO* first_logical; // extended partition: head of the logical list
    BOOL owns_private_data;               // 1: release frees private_data
    void* private_data;
    double layout_share;
    PART_OPERATIONS* ops;
    BACKUP_PARTITION_INFO* next;
    BACKUP_PARTITION_INFO* prev;
};

struct THREAD_GUI_DATA;  // QorGui.h
struct flat_run_vector;  // QorRun.h
struct image_run_vector; // QorRun.h

// The context of a file-system copy (restore engine) and of a format (media builder), fields in order.
// A failure adds 1 to *error_count (the format's error int); the work polls *stop_request (the abort int)
// and ends early, without counting an error, when it is set. Either pointer may be NULL.
struct FS_COPY_CONTEXT {
    DWORD* error_count;
    BOOL* stop_request;
    THREAD_GUI_DATA* gui; // progress and reports, or NULL
    // Copy: nonzero (1, or the type byte 0x0B or 0x0C) when the destination is to be FAT32. Format: 0.
    DWORD fat32;
    BACKUP_PARTITION_INFO* source; // copy: the partition copied from; format: NULL
    BACKUP_PARTITION_INFO* dest;   // copy: the partition written; format: the partition formatted
};

// The operations of a file-system type, thirteen slots. A NULL slot is an operation the type does not
// offer; callers test partition_copy, get_file_runs, get_mod_runlist and get_used_runs before calling.
struct FILE_SYSTEM_OPERATIONS {
    // 0: nonzero when the partition holds this file system.
    int (*probe)(BACKUP_PARTITION_INFO* part) = nullptr;
    // 1: nonzero when the bytes (the start of a volume) hold this file system.
    int (*is_fs)(const void* buffer, DWORD length) = nullptr;
    // 2: parses the file system; nonzero on success.
    int (*parse_part)(BACKUP_PARTITION_INFO* part) = nullptr;
    // 3: fills used_sectors and free_sectors of the partition's on_image head; 0.
    int (*update_used_free)(BACKUP_PARTITION_INFO* part) = nullptr;
    // 4 and 5: the smallest and largest size in bytes the file system can take.
    UINT64 (*get_min_size)(BACKUP_PARTITION_INFO* part) = nullptr;
    UINT64 (*get_max_size)(BACKUP_PARTITION_INFO* part) = nullptr;
    // 6: copies the used contents of the context's source partition onto its destination.
    int (*partition_copy)(FS_COPY_CONTEXT* context) = nullptr;
    // 7: the file's sectors relative to the partition ("/pagefile.sys"), or NULL.
    flat_run_vector* (*get_file_runs)(BACKUP_PARTITION_INFO* part, const char* path) = nullptr;
    // 8: the sectors changed since the parent snapshot's partition, or NULL.
    image_run_vector* (*get_mod_runlist)(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part,
                                         BACKUP_PARTITION_INFO* parent) = nullptr;
    // 9: all files' sectors.
    image_run_vector* (*get_allfile_runlist)() = nullptr;
    // 10: always NULL.
    void* reserved = nullptr;
    // 11: formats a partition (FAT only): context, 8-bit label, 0, quick.
    int (*format)(FS_COPY_CONTEXT* context, const char* label, DWORD reserved, BOOL quick) = nullptr;
    // 12: the used sectors relative to the partition, or NULL when they cannot be determined; the caller
    // releases the vector.
    image_run_vector* (*get_used_runs)(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part) = nullptr;
};
static_assert(sizeof(FILE_SYSTEM_OPERATIONS) == 13 * sizeof(void*));

struct FILE_SYSTEM_TYPE {
    FILE_SYSTEM_TYPE* next; // NULL ends the list
    const WCHAR* name;      // "FAT16", "FAT32", "NTFS", "Unknown"
    DWORD type;             // partition type byte: 6, 0x0B, 7, 0 for the fallback
    FILE_SYSTEM_OPERATIONS* ops;
};
