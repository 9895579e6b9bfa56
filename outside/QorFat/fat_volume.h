// The FAT reader behind the exports: boot-sector layout, sector access through the partition's
// operations, the allocation table and folders. Every field of a volume is checked before use; nothing is
// read outside the partition, and every walk of a chain or a folder is bounded.
#pragma once
#include <QorDiskRecords.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qorfat {

constexpr uint32_t kSector = 512;
constexpr uint32_t kDirEntry = 32;
constexpr uint32_t kMaxDirBytes = 65536 * kDirEntry; // a folder holds at most 65,536 entries
constexpr uint32_t kFat16MinClusters = 4085;
constexpr uint32_t kFat32MinClusters = 65525;
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;

enum class FatType { None, Fat12, Fat16, Fat32 };

// Layout of a FAT volume; "fs sectors" are of bytes_per_sector, the rest in 512-byte sectors.
struct FatLayout {
    FatType type = FatType::None;
    uint32_t bytes_per_sector = 0;
    uint32_t k = 0; // 512-byte sectors per fs sector
    uint32_t sectors_per_cluster = 0;
    uint32_t reserved = 0; // fs sectors
    uint32_t fats = 0;
    uint32_t root_entries = 0;     // FAT16
    uint32_t fat_size = 0;         // fs sectors per FAT
    uint64_t total = 0;            // fs sectors of the volume
    uint32_t root_dir_sectors = 0; // FAT16 root folder, fs sectors
    uint64_t fat_start = 0;        // fs sectors
    uint64_t root_start = 0;       // FAT16 root folder, fs sectors
    uint64_t data_start = 0;       // fs sectors
    uint32_t clusters = 0;         // data clusters, numbered 2 .. clusters + 1
    uint32_t root_cluster = 0;     // FAT32
    uint32_t active_fat = 0;       // the FAT read (FAT32 without mirroring may name another)
    uint16_t fsinfo = 0;           // FAT32
    uint16_t backup_boot = 0;      // FAT32
    uint8_t media = 0;

    uint32_t cluster_bytes() const { return sectors_per_cluster * bytes_per_sector; }
    uint32_t cluster_sectors() const { return sectors_per_cluster * k; } // 512-byte sectors
    // 512-byte sector of a cluster's first byte.
    uint64_t cluster_sector(uint32_t cluster) const {
        return (data_start + uint64_t(cluster - 2) * sectors_per_cluster) * k;
    }
    uint64_t data_start_sectors() const { return data_start * k; }
    uint64_t total_sectors() const { return total * k; }
    bool valid_cluster(uint32_t c) const { return c >= 2 && c - 2 < clusters; }
    uint32_t eoc_min() const { return type == FatType::Fat32 ? 0x0FFFFFF8u : 0xFFF8u; }
    uint32_t bad_value() const { return type == FatType::Fat32 ? 0x0FFFFFF7u : 0xFFF7u; }
    uint32_t entry_bytes() const { return type == FatType::Fat32 ? 4 : 2; }
};

// Reads the boot sector's BPB into a layout. partition_sectors (512-byte sectors, 0 when unknown) bounds
// the volume: a file system that claims more than its partition is refused. FAT12 volumes parse with type
// Fat12; anything malformed gives false.
bool parse_boot_sector(const uint8_t* data, size_t length, uint64_t partition_sectors, FatLayout& layout);

// Sector access to a partition through its operation table, bounded to the partition's length.
class PartIo {
public:
    explicit PartIo(BACKUP_PARTITION_INFO* part);
    uint64_t sectors() const { return m_sectors; }
    bool read(uint64_t sector, uint64_t count, void* buffer);
    bool write(uint64_t sector, uint64_t count, const void* buffer);
    bool usable() const { return m_part && m_part->ops && m_part->ops->read_sectors; }

private:
    BACKUP_PARTITION_INFO* m_part;
    uint64_t m_sectors;
};

// A cluster extent.
struct Extent {
    uint32_t first;
    uint32_t count;
};

// A parsed volume: the layout, a cached window of the active FAT and folder walking.
class Volume {
public:
    explicit Volume(BACKUP_PARTITION_INFO* part) : m_io(part) {}
    // Reads and checks the boot sector; false when the partition holds no FAT12/16/32 volume.
    bool open();
    const FatLayout& layout() const { return m_layout; }
    PartIo& io() { return m_io; }

    // The FAT entry of a cluster (FAT32: 28 bits); false when it cannot be read.
    bool entry(uint32_t cluster, uint32_t& value);
    // The first count clusters of the chain from start. Exact: the chain must end right there (a file's
    // whole chain); Prefix: it may go on. A chain that ends early, or a free, bad, reserved or
    // out-of-range link, gives false; the walk never takes more than count steps.
    enum class Chain { Exact, Prefix };
    bool chain(uint32_t start, uint32_t count, Chain mode, std::vector<Extent>& extents);
    // Raw entries of a folder (first_cluster 0: the root), up to its end mark, at most kMaxDirBytes.
    bool read_dir(uint32_t first_cluster, std::vector<uint8_t>& bytes);
    // Reads the clusters of a run of extents (512-byte sectors, in chain order).
    bool read_clusters(uint32_t first, uint32_t count, void* buffer);

private:
    bool load_fat_window(uint64_t fat_sector);

    PartIo m_io;
    FatLayout m_layout;
    std::vector<uint8_t> m_window; // cached FAT sectors
    uint64_t m_window_first = 0;   // 512-byte sector within the FAT
    uint32_t m_window_count = 0;
};

// One entry of a folder with its long name (empty when it has none).
struct DirItem {
    const uint8_t* raw; // the 32-byte short entry
    size_t first_slot;  // index of the first slot (long-name slots included) in the folder
    size_t slot_count;  // slots of the item, long-name slots included
    std::u16string long_name;
    uint32_t start_cluster() const;
    uint32_t size() const;
    uint8_t attributes() const { return raw[11]; }
    bool is_dir() const { return (raw[11] & 0x10) != 0; }
    bool is_label() const { return (raw[11] & 0x08) != 0; }
    bool is_dot() const;               // "." or ".."
    std::u16string short_name() const; // "NAME.EXT"
};

// The live items of a folder's raw entries (deleted slots skipped, stray long-name slots dropped).
std::vector<DirItem> list_dir(const std::vector<uint8_t>& bytes);

// Finds a file by a path from the root ("/a/b.sys"); false when it does not exist.
bool find_path(Volume& volume, const std::string& path, DirItem& item, std::vector<uint8_t>& holder);

// The FAT type a partition type byte asks for (Fat16 for 4, 6, 0x0E; Fat32 for 0x0B, 0x0C; else None).
FatType type_for_part_byte(uint8_t type);

} // namespace qorfat
