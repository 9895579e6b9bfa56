// The file-backup archive on disk: volume files of one byte stream, their headers, the file blocks, the
// directory data and the backup header. Every record is packed and little endian; strings are UTF-16LE.
//
// A backup's stream, cut into volumes of at most the volume size (each starting with a VolHdr):
//   comment (BakHdr::commentBytes) | one block per stored file: BlkHdr, data, BlkTail |
//   directory block (deflated unless the compression level is 0) | tail gap | BakHdr (last 88 bytes).
// Stream offset x lies in volume first + x / (volume size - 26), at file offset 26 + x % (volume size - 26).
#pragma once
#include <qorwin.h>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

static_assert(std::endian::native == std::endian::little, "the archive records are little endian");

constexpr DWORD QorArcMagic(const char (&s)[5]) {
    return (DWORD)(BYTE)s[0] | (DWORD)(BYTE)s[1] << 8 | (DWORD)(BYTE)s[2] << 16 | (DWORD)(BYTE)s[3] << 24;
}

constexpr DWORD VOLHDR_MAGIC = QorArcMagic("VYXV");
constexpr DWORD BLKHDR_MAGIC = QorArcMagic("BLKH");
constexpr DWORD BLKTAIL_MAGIC = QorArcMagic("BLKT");
constexpr DWORD BAKHDR_MAGIC = QorArcMagic("BAKH");
constexpr WORD ARC_VERSION_MAJOR = 1;
constexpr WORD ARC_VERSION_MINOR = 0;

constexpr DWORD VOLHDR_SIZE = 26;
constexpr DWORD BLKHDR_SIZE = 36;
constexpr DWORD BLKTAIL_SIZE = 16;
constexpr DWORD DIRENTRY_SIZE = 58;
constexpr DWORD BAKHDR_SIZE = 88;

constexpr UINT64 ARC_MIN_VOLUME_SIZE = 1024;
constexpr DWORD ARC_MAX_COMMENT_BYTES = 61440;
constexpr DWORD ARC_MAX_COMMENT_CHARS = ARC_MAX_COMMENT_BYTES / 2;
constexpr UINT64 ARC_RAW_FILE_MAX = 256; // files up to this size are always stored raw
constexpr const WCHAR* ARC_EXTENSION = u".vyx";

// Backup types (VolHdr::backupType).
constexpr BYTE FILEBAK_BASELINE = 1;
constexpr BYTE FILEBAK_INCREMENTAL = 2;
constexpr BYTE FILEBAK_DIFFERENTIAL = 3;

// Attribute bits of a directory entry and the flags of a block header: the Windows attributes in the low
// 24 bits, ARC_ATTR_DEFLATED for deflated data. ARC_ATTR_MARKED is never written into an archive: the
// restore marks its working copy with it. ARC_ATTR_ABSENT is an entry without a file.
constexpr DWORD ARC_ATTR_MASK = 0x00FFFFFF;
constexpr DWORD ARC_ATTR_DEFLATED = 0x10000000;
constexpr DWORD ARC_ATTR_MARKED = 0x20000000;
constexpr DWORD ARC_ATTR_ABSENT = 0xFFFFFFFF;

// DirEntry::dataVolume of data that lies in the backup itself.
constexpr int32_t ARC_DATA_HERE = -1;

// Records are packed, so their fields may lie at any address: read and write them by value, never bind a
// reference or a pointer to one (formatter arguments, std::min, CompareFileTime(&e.lastWriteTime, ...)):
// copy the field into a local first (memcpy for the FILETIME fields).
#pragma pack(push, 1)

// At offset 0 of every volume. All volumes of one backup are equal but for the volume number.
struct VolHdr {
    DWORD magic;        // "VYXV"
    WORD versionMajor;  // 1
    WORD versionMinor;  // 0
    int32_t volume;     // >= 0
    UINT64 backupTime;  // local time at the start of the backup as a FILETIME value, nonzero
    BYTE backupType;    // FILEBAK_BASELINE .. FILEBAK_DIFFERENTIAL
    BYTE compressLevel; // 0 (no file data deflated), 1, 2
    DWORD reserved;     // 0
};

// Before the data of each stored file; read by nothing.
struct BlkHdr {
    DWORD magic;    // "BLKH"
    DWORD flags;    // the entry's attributes, ARC_ATTR_DEFLATED included
    WCHAR name[14]; // the short 8.3 name, else the first 14 code units of the name; zero padded
};

// After the data of each stored file; read by nothing.
struct BlkTail {
    DWORD crc;     // CRC-32 of the plain data
    UINT64 stored; // the entry's stored size
    DWORD magic;   // "BLKT"
};

// One entry of a directory area. Files and folders use the last three fields differently.
struct DirEntry {
    DWORD crc;          // files: CRC-32 of the plain data; folders 0
    int32_t dataVolume; // ARC_DATA_HERE, or the main volume of the earlier backup that holds the data
    FILETIME creationTime;
    FILETIME lastWriteTime;
    DWORD attributes; // see ARC_ATTR_*
    DWORD nameOffset; // of the name, from the start of this area
    WORD nameLength;  // bytes, without the terminator
    UINT64 offset;    // files: stream offset of the data; folders: directory offset of the child area
    UINT64 size;      // files: plain size; folders: size of the child area in bytes
    UINT64 stored;    // files: deflated length (0 = stored raw); folders: entries of the child area
};

// The last 88 bytes of the last (main) volume.
struct BakHdr {
    DWORD magic;        // "BAKH"
    DWORD crc;          // CRC-32 of bytes 8 to 87
    int32_t relyVolume; // main volume of the backup relied on; -1 for a baseline
    UINT64 streamSize;  // all stream bytes, tail gap and this header included
    UINT64 volumeSize;  // >= 1,024
    UINT64 dirOffset;   // stream offset of the directory block
    DWORD dirSize;      // plain directory data, nonzero
    DWORD dirStored;    // deflated length of the directory block; 0 when stored raw
    DWORD dirCrc;       // CRC-32 of the plain directory data
    DWORD topCount;     // entries of the top-level area, nonzero
    DWORD topSize;      // bytes of the top-level area, > topCount x 58
    DWORD reserved1;    // 0
    WORD commentBytes;  // <= 61,440
    BYTE one;           // 1
    BYTE reserved2[25]; // 0
};

#pragma pack(pop)

static_assert(sizeof(VolHdr) == VOLHDR_SIZE);
static_assert(offsetof(VolHdr, magic) == 0);
static_assert(offsetof(VolHdr, versionMajor) == 4);
static_assert(offsetof(VolHdr, versionMinor) == 6);
static_assert(offsetof(VolHdr, volume) == 8);
static_assert(offsetof(VolHdr, backupTime) == 12);
static_assert(offsetof(VolHdr, backupType) == 20);
static_assert(offsetof(VolHdr, compressLevel) == 21);
static_assert(offsetof(VolHdr, reserved) == 22);

static_assert(sizeof(BlkHdr) == BLKHDR_SIZE);
static_assert(offsetof(BlkHdr, magic) == 0);
static_assert(offsetof(BlkHdr, flags) == 4);
static_assert(offsetof(BlkHdr, name) == 8);

static_assert(sizeof(BlkTail) == BLKTAIL_SIZE);
static_assert(offsetof(BlkTail, crc) == 0);
static_assert(offsetof(BlkTail, stored) == 4);
static_assert(offsetof(BlkTail, magic) == 12);

static_assert(sizeof(DirEntry) == DIRENTRY_SIZE);
static_assert(offsetof(DirEntry, crc) == 0);
static_assert(offsetof(DirEntry, dataVolume) == 4);
static_assert(offsetof(DirEntry, creationTime) == 8);
static_assert(offsetof(DirEntry, lastWriteTime) == 16);
static_assert(offsetof(DirEntry, attributes) == 24);
static_assert(offsetof(DirEntry, nameOffset) == 28);
static_assert(offsetof(DirEntry, nameLength) == 32);
static_assert(offsetof(DirEntry, offset) == 34);
static_assert(offsetof(DirEntry, size) == 42);
static_assert(offsetof(DirEntry, stored) == 50);

static_assert(sizeof(BakHdr) == BAKHDR_SIZE);
static_assert(offsetof(BakHdr, magic) == 0);
static_assert(offsetof(BakHdr, crc) == 4);
static_assert(offsetof(BakHdr, relyVolume) == 8);
static_assert(offsetof(BakHdr, streamSize) == 12);
static_assert(offsetof(BakHdr, volumeSize) == 20);
static_assert(offsetof(BakHdr, dirOffset) == 28);
static_assert(offsetof(BakHdr, dirSize) == 36);
static_assert(offsetof(BakHdr, dirStored) == 40);
static_assert(offsetof(BakHdr, dirCrc) == 44);
static_assert(offsetof(BakHdr, topCount) == 48);
static_assert(offsetof(BakHdr, topSize) == 52);
static_assert(offsetof(BakHdr, reserved1) == 56);
static_assert(offsetof(BakHdr, commentBytes) == 60);
static_assert(offsetof(BakHdr, one) == 62);
static_assert(offsetof(BakHdr, reserved2) == 63);

// The empty headers of a new archive (magic and version set, everything else 0; rely volume -1 and the
// byte at offset 62 set to 1 in the backup header).
VolHdr ArcEmptyVolHdr();
BakHdr ArcEmptyBakHdr();

// CRC-32 as zlib computes it, continued from crc (start with 0).
DWORD ArcCrc32(DWORD crc, const void* data, size_t bytes);
// The backup header's CRC-32 over bytes 8 to 87; ArcSealBakHdr stores it.
DWORD ArcBakHdrCrc(const BakHdr& hdr);
void ArcSealBakHdr(BakHdr& hdr);

// Checks of a volume header in this order: 0, ERR_NOT_VOL, ERR_FMT_VER, or ERR_BAD_VOL when
// wantedVolume is >= 0 and the header names another volume.
DWORD ArcCheckVolHdr(const VolHdr& hdr, int wantedVolume);
// Whether a backup header is valid (magic, CRC, directory inside the stream, top-level area, limits).
BOOL ArcCheckBakHdr(const BakHdr& hdr);

// Bytes of stream payload per volume (volume size - 26).
constexpr UINT64 ArcPayload(UINT64 volumeSize) {
    return volumeSize - VOLHDR_SIZE;
}
// The first volume of a backup from its main volume; negative when the header is unusable.
INT64 ArcFirstVolume(int mainVolume, UINT64 streamSize, UINT64 volumeSize);
// The name of volume n: folder (with trailing backslash) + base name + n + ".vyx".
CString ArcVolumeName(const WCHAR* folder, const WCHAR* baseName, int volume);
// The base name rule: name (without ".vyx") must end with exactly the decimal text of volume and have a
// non-blank rest, which becomes the base name.
BOOL ArcSplitName(const WCHAR* name, int volume, CString& baseName);

// The block header's 28-byte name field: the short name when there is one, else the first 14 code units
// of the name; zero padded.
void ArcBlockName(BlkHdr& hdr, const WCHAR* shortName, const WCHAR* name);

// The one order of names inside a directory area: ordinal, case-insensitive (the platform's lstrcmpiW).
// The writer sorts each area's names with it and the reader's binary search uses it; two names that
// compare 0 never share an area.
inline int ArcCompareNames(std::u16string_view a, std::u16string_view b) {
    return qor_icmp(a, b);
}

// The file I/O of volumes and directory files. ArcSetPos: the file pointer pos bytes from the start.
// ArcReadExact and ArcWriteExact move exactly bytes bytes: a short read fails with ERROR_HANDLE_EOF, a
// short write with ERROR_DISK_FULL.
BOOL ArcSetPos(HANDLE h, UINT64 pos);
BOOL ArcReadExact(HANDLE h, void* data, DWORD bytes);
BOOL ArcWriteExact(HANDLE h, const void* data, DWORD bytes);

// Whether an area of count entries and size bytes can be read: count != 0 and count x 58 < size.
constexpr bool ArcAreaFit(UINT64 count, UINT64 size) {
    return count != 0 && count * DIRENTRY_SIZE < size;
}
// Whether a folder entry can be entered: present, a folder, a child area that is fit, and child fields
// within 32 bits.
BOOL ArcFolderFit(const DirEntry& e);
// Whether a file entry's data lies inside the stream of the backup that holds it: data offset >= the
// comment bytes and data offset + the bytes it occupies (stored size when deflated, the plain size when
// raw) + 88 <= stream size; a deflated entry with data must have a stored size.
BOOL ArcFileEntryFit(const DirEntry& e, UINT64 commentBytes, UINT64 streamSize);
// Whether an entry's name lies inside its area, after the entries, with its terminator, an even length and
// not empty (area: the area's bytes, areaSize of them).
BOOL ArcNameFit(const DirEntry& e, DWORD areaCount, DWORD areaSize);
