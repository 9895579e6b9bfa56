// The image volume file format (version 3.4 written; 1.0 to 3.4 read): the packed records of a volume.
// All integers are little endian; every record is packed with its fields at fixed offsets.
#pragma once
#include <QorDisk.h>
#include <qorwin/types.h>
#include <cstddef>

#define VYX_IMAGE_MAGIC "VYX.IMAGE" // 9 bytes, no terminator
#define VYX_DISK_MAGIC "VYX.DISK"   // 8 bytes
#define VYX_PART_MAGIC "VYX.PART"   // 8 bytes
#define VYX_IMAGE_EXT u".vyx"
#define VYX_VERSION_MAJOR 3
#define VYX_VERSION_MINOR 4

#define COMPRESS_UNIT_SECTORS 256
#define COMPRESS_UNIT_SIZE 0x20000            // 131,072 plain bytes per unit
#define COMPRESS_UNIT_START_MAGIC 0x454C4F48u // "HOLE"
#define COMPRESS_UNIT_END_MAGIC 0x464C4F49u   // "IOLF"
#define COMPRESS_UNIT_MAX_ZLIB 0x20FF0        // at most this many zlib bytes in a frame
#define COMPRESS_UNIT_MAX_FRAME 0x24000       // a longer frame is refused
#define COMPRESS_FRAME_OVERHEAD_34 16         // start magic, end magic, plain CRC, stored CRC
#define COMPRESS_FRAME_OVERHEAD_31 12         // versions 3.1 to 3.3: no stored CRC
#define VYX_MAX_VOLUMES 512
#define VYX_MAX_DISKS 24
#define VYX_MAX_COMMENT_CHARS 512
#define VYX_MAX_COMMENT_READ 1026
#define VYX_RUN_BLOCK 128              // runs per run-list block
#define VYX_UNIT_INFO_TABLE_BYTES 4096 // the writer's unit-info buffer
#define VYX_UNIT_INFO_MAX_RECORDS 44   // records that fit in it: at most this many per volume

#pragma pack(push, 1)

struct VYX_IMAGE_HEADER {
    DWORD size;              // 610
    DWORD checksum;          // struct sum32 over 610 bytes (608 covered)
    char magic[9];           // "VYX.IMAGE"
    DWORD version_major;     // 3
    DWORD version_minor;     // 4
    DWORD flag;              // 0
    DWORD signature;         // identity of the storage
    DWORD time;              // packed local time of the backup's start
    DWORD name_flag;         // 0
    BYTE name[33];           // zero
    DWORD compression;       // 0, 1 or 2
    DWORD unit_size;         // 0x20000
    INT64 comment_offset;    // the leading comment of this volume
    DWORD comment_bytes;     // including the terminator
    DWORD total_vol;         // in the main volume after completion; else 0
    DWORD num_disks;         // 1 to 24
    INT64 disk_table_offset; // the leading disk table of this volume
    DWORD volume;            // this volume's number
    DWORD kind;              // BACKUP_TYPE
    DWORD first_vol;
    DWORD main_vol;
    DWORD inner_seq;
    BYTE local_time[8]; // century, year % 100, month, 0, day, hour, minute, second
    BYTE reserved[472];
};

struct VYX_IMAGE_DISK {
    char magic[8];  // "VYX.DISK"
    DWORD checksum; // struct sum32 over 253 bytes (252 covered)
    QOR_DISK_GEOMETRY disk_geometry;
    char model[33];
    DWORD disk_type;
    DWORD selected;
    UINT64 ext_length;
    UINT64 ext_start;
    UINT64 ext_end;
    DWORD mbr_sectors;
    UINT64 mbr_offset;
    DWORD num_parts;
    UINT64 parts_offset;
    DWORD boot_kind;     // 2 holds the boot configuration, 1 does not, 0 before completion
    DWORD mbr_signature; // bytes 440-443 of sector 0
    UINT64 boot_part_start;
    BYTE undescribed[112]; // 0x8D to 0xFC: zero when written, ignored when read
};

using VYX_IMAGE_PART = PART_ON_IMAGE;

struct VYX_UNIT_INFO {
    UINT64 data_start;
    UINT64 loc_offset; // from loc_table_offset
    UINT64 data_end;
    DWORD loc_bytes;
    BYTE reserved[64];
};

struct VYX_IMAGE_TAILER {
    BYTE reserved[512];
    DWORD unit_info_count;
    UINT64 unit_info_offset;
    DWORD flag;
    DWORD total_vol; // in the last volume; else 0
    DWORD num_disks;
    UINT64 disk_table_offset;
    UINT64 comment_offset;
    DWORD comment_bytes;
    DWORD last_vol; // 1 in the last volume
    UINT64 data_start;
    UINT64 loc_table_offset; // also the end of the data area
    DWORD version_major;
    DWORD version_minor;
    DWORD checksum; // struct sum32 over 601 bytes (600 covered)
    char magic[9];
    DWORD size; // 601
};

#pragma pack(pop)

static_assert(sizeof(VYX_IMAGE_HEADER) == 610);
static_assert(offsetof(VYX_IMAGE_HEADER, size) == 0x000);
static_assert(offsetof(VYX_IMAGE_HEADER, checksum) == 0x004);
static_assert(offsetof(VYX_IMAGE_HEADER, magic) == 0x008);
static_assert(offsetof(VYX_IMAGE_HEADER, version_major) == 0x011);
static_assert(offsetof(VYX_IMAGE_HEADER, version_minor) == 0x015);
static_assert(offsetof(VYX_IMAGE_HEADER, flag) == 0x019);
static_assert(offsetof(VYX_IMAGE_HEADER, signature) == 0x01d);
static_assert(offsetof(VYX_IMAGE_HEADER, time) == 0x021);
static_assert(offsetof(VYX_IMAGE_HEADER, name_flag) == 0x025);
static_assert(offsetof(VYX_IMAGE_HEADER, name) == 0x029);
static_assert(offsetof(VYX_IMAGE_HEADER, compression) == 0x04a);
static_assert(offsetof(VYX_IMAGE_HEADER, unit_size) == 0x04e);
static_assert(offsetof(VYX_IMAGE_HEADER, comment_offset) == 0x052);
static_assert(offsetof(VYX_IMAGE_HEADER, comment_bytes) == 0x05a);
static_assert(offsetof(VYX_IMAGE_HEADER, total_vol) == 0x05e);
static_assert(offsetof(VYX_IMAGE_HEADER, num_disks) == 0x062);
static_assert(offsetof(VYX_IMAGE_HEADER, disk_table_offset) == 0x066);
static_assert(offsetof(VYX_IMAGE_HEADER, volume) == 0x06e);
static_assert(offsetof(VYX_IMAGE_HEADER, kind) == 0x072);
static_assert(offsetof(VYX_IMAGE_HEADER, first_vol) == 0x076);
static_assert(offsetof(VYX_IMAGE_HEADER, main_vol) == 0x07a);
static_assert(offsetof(VYX_IMAGE_HEADER, inner_seq) == 0x07e);
static_assert(offsetof(VYX_IMAGE_HEADER, local_time) == 0x082);
static_assert(offsetof(VYX_IMAGE_HEADER, reserved) == 0x08a);

static_assert(sizeof(VYX_IMAGE_DISK) == 253);
static_assert(offsetof(VYX_IMAGE_DISK, magic) == 0x00);
static_assert(offsetof(VYX_IMAGE_DISK, checksum) == 0x08);
static_assert(offsetof(VYX_IMAGE_DISK, disk_geometry) == 0x0c);
static_assert(offsetof(VYX_IMAGE_DISK, model) == 0x24);
static_assert(offsetof(VYX_IMAGE_DISK, disk_type) == 0x45);
static_assert(offsetof(VYX_IMAGE_DISK, selected) == 0x49);
static_assert(offsetof(VYX_IMAGE_DISK, ext_length) == 0x4d);
static_assert(offsetof(VYX_IMAGE_DISK, ext_start) == 0x55);
static_assert(offsetof(VYX_IMAGE_DISK, ext_end) == 0x5d);
static_assert(offsetof(VYX_IMAGE_DISK, mbr_sectors) == 0x65);
static_assert(offsetof(VYX_IMAGE_DISK, mbr_offset) == 0x69);
static_assert(offsetof(VYX_IMAGE_DISK, num_parts) == 0x71);
static_assert(offsetof(VYX_IMAGE_DISK, parts_offset) == 0x75);
static_assert(offsetof(VYX_IMAGE_DISK, boot_kind) == 0x7d);
static_assert(offsetof(VYX_IMAGE_DISK, mbr_signature) == 0x81);
static_assert(offsetof(VYX_IMAGE_DISK, boot_part_start) == 0x85);
static_assert(offsetof(VYX_IMAGE_DISK, undescribed) == 0x8d);

static_assert(sizeof(VYX_IMAGE_PART) == 391); // its offsets are asserted with PART_ON_IMAGE
static_assert(offsetof(VYX_IMAGE_PART, magic) == 0x000 && offsetof(VYX_IMAGE_PART, checksum) == 0x008);
static_assert(offsetof(VYX_IMAGE_PART, reserved2) + sizeof(((VYX_IMAGE_PART*)nullptr)->reserved2) == 391);

static_assert(sizeof(VYX_UNIT_INFO) == 92);
static_assert(offsetof(VYX_UNIT_INFO, data_start) == 0x00);
static_assert(VYX_UNIT_INFO_MAX_RECORDS * sizeof(VYX_UNIT_INFO) <= VYX_UNIT_INFO_TABLE_BYTES);
static_assert((VYX_UNIT_INFO_MAX_RECORDS + 1) * sizeof(VYX_UNIT_INFO) > VYX_UNIT_INFO_TABLE_BYTES);
static_assert(offsetof(VYX_UNIT_INFO, loc_offset) == 0x08);
static_assert(offsetof(VYX_UNIT_INFO, data_end) == 0x10);
static_assert(offsetof(VYX_UNIT_INFO, loc_bytes) == 0x18);
static_assert(offsetof(VYX_UNIT_INFO, reserved) == 0x1c);

static_assert(sizeof(VYX_IMAGE_TAILER) == 601);
static_assert(offsetof(VYX_IMAGE_TAILER, reserved) == 0x000);
static_assert(offsetof(VYX_IMAGE_TAILER, unit_info_count) == 0x200);
static_assert(offsetof(VYX_IMAGE_TAILER, unit_info_offset) == 0x204);
static_assert(offsetof(VYX_IMAGE_TAILER, flag) == 0x20c);
static_assert(offsetof(VYX_IMAGE_TAILER, total_vol) == 0x210);
static_assert(offsetof(VYX_IMAGE_TAILER, num_disks) == 0x214);
static_assert(offsetof(VYX_IMAGE_TAILER, disk_table_offset) == 0x218);
static_assert(offsetof(VYX_IMAGE_TAILER, comment_offset) == 0x220);
static_assert(offsetof(VYX_IMAGE_TAILER, comment_bytes) == 0x228);
static_assert(offsetof(VYX_IMAGE_TAILER, last_vol) == 0x22c);
static_assert(offsetof(VYX_IMAGE_TAILER, data_start) == 0x230);
static_assert(offsetof(VYX_IMAGE_TAILER, loc_table_offset) == 0x238);
static_assert(offsetof(VYX_IMAGE_TAILER, version_major) == 0x240);
static_assert(offsetof(VYX_IMAGE_TAILER, version_minor) == 0x244);
static_assert(offsetof(VYX_IMAGE_TAILER, checksum) == 0x248);
static_assert(offsetof(VYX_IMAGE_TAILER, magic) == 0x24c);
static_assert(offsetof(VYX_IMAGE_TAILER, size) == 0x255);

// Bytes of each record that struct sum32 covers (whole 32-bit words).
#define VYX_HEADER_SUM_BYTES 608
#define VYX_TAILER_SUM_BYTES 600
#define VYX_DISK_SUM_BYTES 252
#define VYX_PART_SUM_BYTES 388
#define VYX_PART_V10_SIZE 139
static_assert(VYX_PART_V10_SIZE == PART_ON_IMAGE_V10_SIZE);
#define VYX_PART_V10_SUM_BYTES 136
