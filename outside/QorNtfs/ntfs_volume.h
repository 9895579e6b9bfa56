// The NTFS reader of QorNtfs: boot sector, MFT records with their update-sequence fix-ups, attributes
// (also those behind an $ATTRIBUTE_LIST), mapping pairs, directory indexes and the cluster bitmap.
//
// Every byte is read through the partition's PART_OPERATIONS and never outside the partition. Every field
// taken from the volume is checked before it is used, so a damaged or hostile volume gives an error (and
// a reason in error()), never a read out of bounds or an endless loop.
#pragma once
#include <QorDiskRecords.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorntfs {

constexpr uint64_t kSector = 512;

// Well-known MFT records and attribute types.
constexpr uint64_t kMftRecord = 0;
constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kBitmapRecord = 6;
constexpr uint32_t kAttrList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// The fields of an NTFS boot sector that the reader uses.
struct BootInfo {
    uint32_t bytes_per_sector = 0; // 512, 1024, 2048 or 4096
    uint32_t cluster_bytes = 0;
    uint64_t volume_sectors = 0; // the boot sector's sector count (bytes_per_sector units)
    uint64_t mft_lcn = 0;
    uint64_t mftmirr_lcn = 0;
    uint32_t record_bytes = 0; // one MFT record
    uint32_t index_bytes = 0;  // one index block
    uint64_t total_clusters = 0;
};

// Checks the first bytes of a volume for an NTFS boot sector and takes its fields. False when the bytes
// are too short or any field is out of range.
bool parse_boot(const uint8_t* bytes, size_t length, BootInfo* out);

// Clusters [lcn, lcn + length) hold file bytes [vcn, vcn + length) clusters; a sparse extent has no lcn.
struct Extent {
    uint64_t vcn;
    uint64_t lcn;
    uint64_t length;
    bool sparse;
};

// A range of 512-byte sectors relative to the partition.
struct SectorRange {
    uint64_t begin;
    uint64_t count;
};

// Sorts the ranges and merges those that overlap or touch.
void normalize(std::vector<SectorRange>& ranges);

// An attribute put together from all of its extents.
struct Attribute {
    bool resident = false;
    std::vector<uint8_t> value; // resident: the value
    std::vector<Extent> runs;   // non-resident: every extent's runs in vcn order
    uint64_t data_size = 0;
    uint64_t initialized_size = 0;
    uint64_t allocated_size = 0;
};

class Volume {
public:
    explicit Volume(BACKUP_PARTITION_INFO* part);

    // Reads the boot sector and the $MFT's own runs. False (with error()) when the partition holds no
    // NTFS volume that can be read.
    bool open();
    const BootInfo& boot() const { return m_boot; }
    uint64_t partition_sectors() const { return m_sectors; }
    const std::u16string& error() const { return m_error; }

    // The sectors in use: every cluster the $Bitmap marks, the sectors past the last whole cluster up to
    // and including the backup boot sector, and the partition's last sector (where the backup boot sector
    // of a volume that fills its partition lies). Sorted and merged.
    bool used_ranges(std::vector<SectorRange>& out);

    // The sectors of the file at path (8-bit, UTF-8, from the root, '/' separated), sorted and merged:
    // 1 found, 0 no such file, -1 the volume could not be read. Sparse extents hold no sectors.
    int file_ranges(std::string_view path, std::vector<SectorRange>& out);

    // Bytes of the partition: false when the range leaves the partition or a read fails.
    bool read_bytes(uint64_t offset, size_t length, void* out);

    // MFT record n with its fix-ups applied and its header checked.
    bool read_record(uint64_t n, std::vector<uint8_t>& record);
    // The attribute of that type and name of the base record recno (record holds it), gathered from the
    // record and, through its $ATTRIBUTE_LIST, from its extension records. 1 found, 0 absent, -1 damaged.
    int find_attribute(uint64_t recno, const std::vector<uint8_t>& record, uint32_t type,
                       std::u16string_view name, Attribute& out);
    // Reads bytes [offset, offset + length) of a non-resident attribute's data. A sparse extent reads as
    // zeros when allowSparse, else fails.
    bool read_runs(const std::vector<Extent>& runs, uint64_t offset, size_t length, uint8_t* out,
                   bool allowSparse);
    // The MFT reference of the entry called name in the directory whose base record is given;
    // 1 found, 0 absent, -1 damaged.
    int lookup(uint64_t dirRecno, const std::vector<uint8_t>& dir, std::u16string_view name, uint64_t& ref);

private:
    bool fail(std::u16string text);
    bool read_index_block(const Attribute& alloc, uint32_t blockBytes, uint64_t vcn,
                          std::vector<uint8_t>& block);

    BACKUP_PARTITION_INFO* m_part;
    uint64_t m_sectors;
    BootInfo m_boot;
    std::vector<Extent> m_mft; // the $MFT's data runs
    uint64_t m_mft_records = 0;
    std::u16string m_error;
};

} // namespace qorntfs
