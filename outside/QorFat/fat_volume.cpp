/*
 * Turns the raw sectors of a FAT partition into a checked layout, cluster chains and folder items.
 * Volume::open parses the boot sector first, and the later calls take their positions from the
 * layout it stores. Reads go through PartIo, which bounds them to the partition and splits them
 * into pieces for the operation table. Chain and folder walks fetch links through entry, which
 * serves them from one cached window of the active FAT. find_path sits on top, alternating
 * read_dir and list_dir for one path level at a time.
 */
#include "fat_volume.h"
#include "fat_dirent.h"

#include <qorwin.h>

#include <algorithm>
#include <cstring>

namespace qorfat {

namespace {

// Assembled byte by byte, so the field may lie at an odd offset and the host's byte order does not
// matter.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
bool power_of_two(uint32_t v) {
    return v && !(v & (v - 1));
}

constexpr uint32_t kWindowSectors = 128; // FAT sectors cached at a time (64 KiB)
constexpr uint32_t kIoChunk = 2048;      // sectors per operation call (1 MiB)

} // namespace

// The layout is reset first and filled only after the size checks, but the FAT32 checks at the end
// can still refuse it, so its contents count only when the result is true.
bool parse_boot_sector(const uint8_t* b, size_t length, uint64_t partition_sectors, FatLayout& l) {
    l = FatLayout();
    if (!b || length < kSector) return false;
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return false;

    const uint32_t bps = le16(b + 11);
    const uint32_t spc = b[13];
    const uint32_t reserved = le16(b + 14);
    const uint32_t fats = b[16];
    const uint32_t root_entries = le16(b + 17);
    const uint32_t total16 = le16(b + 19);
    const uint8_t media = b[21];
    const uint32_t fat16_size = le16(b + 22);
    const uint32_t total32 = le32(b + 32);

    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
    if (!power_of_two(spc) || spc > 128) return false;
    if (reserved == 0 || fats == 0 || fats > 8) return false;
    if (media != 0xF0 && media < 0xF8) return false;

    // The 16-bit total wins when it is not zero; otherwise the 32-bit field holds the size.
    const uint64_t total = total16 ? total16 : total32;
    if (total == 0) return false;

    uint32_t fat_size = fat16_size;
    bool fat32_layout = false;
    // A zero 16-bit FAT size marks the FAT32 form of the BPB, where the size is the 32-bit field
    // at offset 36.
    if (fat_size == 0) {
        fat_size = le32(b + 36);
        fat32_layout = true;
        if (fat_size == 0) return false;
    }
    // Rounded up to whole sectors: 512 entries of 32 bytes are 16384 bytes, or 32 sectors of 512.
    // With no root entries this is 0, and the data area follows the FATs directly.
    const uint32_t root_dir_sectors = (root_entries * kDirEntry + bps - 1) / bps;
    const uint64_t fat_start = reserved;
    const uint64_t root_start = fat_start + uint64_t(fats) * fat_size;
    const uint64_t data_start = root_start + root_dir_sectors;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge cluster
    // count.
    if (data_start >= total) return false;
    const uint64_t clusters64 = (total - data_start) / spc;
    if (clusters64 == 0 || clusters64 > kFat32MaxClusters) return false;
    const uint32_t clusters = uint32_t(clusters64);

    // The cluster count alone decides the type: 4084 gives FAT12, 4085 to 65524 give FAT16, and
    // 65525 or more give FAT32.
    FatType type = clusters < kFat16MinClusters   ? FatType::Fat12
                   : clusters < kFat32MinClusters ? FatType::Fat16
                                                  : FatType::Fat32;
    // The BPB must agree with the type the cluster count gives.
    if (type == FatType::Fat32) {
        if (!fat32_layout || root_entries != 0) return false;
    } else {
        if (fat32_layout || root_entries == 0) return false;
    }
    // Two entries more than there are clusters, because numbering starts at 2. A FAT16 volume of
    // 65524 clusters needs 65526 * 2 = 131052 bytes, so 256 sectors of 512. With this check, the
    // entry of any valid cluster lies inside its FAT.
    const uint64_t need_bytes = type == FatType::Fat12   ? (uint64_t(clusters + 2) * 3 + 1) / 2
                                : type == FatType::Fat16 ? uint64_t(clusters + 2) * 2
                                                         : uint64_t(clusters + 2) * 4;
    if (uint64_t(fat_size) * bps < need_bytes) return false;

    const uint32_t k = bps / kSector;
    if (partition_sectors && total * k > partition_sectors) return false;

    l.type = type;
    l.bytes_per_sector = bps;
    l.k = k;
    l.sectors_per_cluster = spc;
    l.reserved = reserved;
    l.fats = fats;
    l.root_entries = root_entries;
    l.fat_size = fat_size;
    l.total = total;
    l.root_dir_sectors = root_dir_sectors;
    l.fat_start = fat_start;
    l.root_start = root_start;
    l.data_start = data_start;
    l.clusters = clusters;
    l.media = media;
    if (type == FatType::Fat32) {
        // Bit 7 of the flags turns mirroring off, and the low four bits then name the FAT in use;
        // otherwise FAT 0 is read. The cluster count has to be in the layout by now, since
        // valid_cluster compares the root cluster with it.
        const uint16_t ext_flags = le16(b + 40);
        if (le16(b + 42) != 0) return false; // version 0.0 only
        l.root_cluster = le32(b + 44);
        if (!l.valid_cluster(l.root_cluster)) return false;
        l.fsinfo = le16(b + 48);
        l.backup_boot = le16(b + 50);
        l.active_fat = (ext_flags & 0x80) ? (ext_flags & 0x0F) : 0;
        if (l.active_fat >= fats) return false;
    }
    return true;
}

FatType type_for_part_byte(uint8_t type) {
    switch (type) {
    case 0x04:
    case 0x06:
    case 0x0E:
        return FatType::Fat16;
    case 0x0B:
    case 0x0C:
        return FatType::Fat32;
    default:
        return FatType::None;
    }
}

PartIo::PartIo(BACKUP_PARTITION_INFO* part) : m_part(part), m_sectors(part ? part->length : 0) {}

namespace {

// Moves count sectors from sector on through op, at most kIoChunk a call; false when a call falls short.
template <class Byte, class Op> bool in_pieces(uint64_t sector, uint64_t count, Byte* p, Op op) {
    // 5000 sectors go out as calls of 2048, 2048 and 904. The operation must return exactly the
    // number asked for; a count of zero succeeds without a call.
    while (count) {
        const DWORD n = DWORD(std::min<uint64_t>(count, kIoChunk));
        if (op(sector, n, p) != INT(n)) return false;
        sector += n;
        count -= n;
        p += size_t(n) * kSector;
    }
    return true;
}

} // namespace

bool PartIo::read(uint64_t sector, uint64_t count, void* buffer) {
    if (!usable()) return false;
    // Compared with what is left after the start, because sector + count could wrap around and
    // pass.
    if (sector > m_sectors || count > m_sectors - sector) return false;
    return in_pieces(sector, count, static_cast<uint8_t*>(buffer), [this](uint64_t s, DWORD n, uint8_t* p) {
        return m_part->ops->read_sectors(m_part, s, n, p);
    });
}

bool PartIo::write(uint64_t sector, uint64_t count, const void* buffer) {
    if (!m_part || !m_part->ops || !m_part->ops->write_sectors) return false;
    if (sector > m_sectors || count > m_sectors - sector) return false;
    return in_pieces(sector, count, static_cast<const uint8_t*>(buffer),
                     [this](uint64_t s, DWORD n, const uint8_t* p) {
                         return m_part->ops->write_sectors(m_part, s, n, p);
                     });
}

bool Volume::open() {
    uint8_t boot[kSector];
    // The BPB lies in the first 512 bytes whatever the volume's sector size.
    if (!m_io.read(0, 1, boot)) return false;
    if (!parse_boot_sector(boot, kSector, m_io.sectors(), m_layout)) return false;
    // A cached window belongs to the layout it was read under, so opening again has to drop it.
    m_window.clear();
    m_window_count = 0;
    return true;
}

// Loads the window holding fat_sector, counted from the start of the active FAT. Windows begin at
// multiples of 128: sector 300 loads from 256 on, and the last window is cut at the end of the
// FAT.
bool Volume::load_fat_window(uint64_t fat_sector) {
    const FatLayout& l = m_layout;
    const uint64_t fat_sectors = uint64_t(l.fat_size) * l.k;
    if (fat_sector >= fat_sectors) return false;
    const uint64_t first = fat_sector - fat_sector % kWindowSectors;
    const uint32_t count = uint32_t(std::min<uint64_t>(kWindowSectors, fat_sectors - first));
    m_window.resize(size_t(count) * kSector);
    const uint64_t base = (l.fat_start + uint64_t(l.active_fat) * l.fat_size) * l.k;
    if (!m_io.read(base + first, count, m_window.data())) {
        // The buffer has already been resized and perhaps partly overwritten, so the old window
        // must not be used again.
        m_window_count = 0;
        return false;
    }
    m_window_first = first;
    m_window_count = count;
    return true;
}

// FAT12 is refused here, so walks that need a link fail on such a volume. For FAT32 cluster 40000
// the offset is 160000, in sector 312; the window starts at 256, so the entry is at byte 160000 -
// 131072 = 28928 of it. Entries of 2 or 4 bytes never straddle a sector.
bool Volume::entry(uint32_t cluster, uint32_t& value) {
    const FatLayout& l = m_layout;
    if (l.type != FatType::Fat16 && l.type != FatType::Fat32) return false;
    if (cluster > l.clusters + 1) return false;
    const uint64_t offset = uint64_t(cluster) * l.entry_bytes();
    const uint64_t sector = offset / kSector;
    if (!m_window_count || sector < m_window_first || sector >= m_window_first + m_window_count) {
        if (!load_fat_window(sector)) return false;
    }
    const uint8_t* p = m_window.data() + (offset - m_window_first * kSector);
    // The top four bits of a FAT32 entry are reserved and not part of the link.
    value = l.type == FatType::Fat32 ? (le32(p) & 0x0FFFFFFF) : le16(p);
    return true;
}

// Adjacent clusters are merged as the walk goes: start 5 with count 3 and links 5 to 6 to 9 to end
// gives the extents {5, 2} and {9, 1}. A count of zero succeeds with no extents, whatever the
// start. After a false result the extents may hold the part walked so far.
bool Volume::chain(uint32_t start, uint32_t count, Chain mode, std::vector<Extent>& extents) {
    extents.clear();
    const FatLayout& l = m_layout;
    uint32_t cluster = start;
    for (uint32_t steps = 0; steps < count; ++steps) {
        // Also catches the link taken in the previous step: free (0), reserved and bad values all
        // lie outside the valid range.
        if (!l.valid_cluster(cluster)) return false;
        if (!extents.empty() && extents.back().first + extents.back().count == cluster)
            ++extents.back().count;
        else
            extents.push_back({cluster, 1});
        // A prefix does not depend on what follows, so the last cluster's link is not even read.
        if (steps + 1 == count && mode == Chain::Prefix) return true;
        uint32_t next;
        if (!entry(cluster, next)) return false;
        if (next >= l.eoc_min()) return steps + 1 == count;
        if (steps + 1 == count) return false; // goes on past the file's end
        cluster = next;
    }
    return count == 0;
}

bool Volume::read_clusters(uint32_t first, uint32_t count, void* buffer) {
    const FatLayout& l = m_layout;
    // The limit is the number of clusters from first to the end: with 100 clusters, numbered 2 to
    // 101, a start at 100 allows 2.
    if (!l.valid_cluster(first) || count == 0 || count > l.clusters - (first - 2)) return false;
    return m_io.read(l.cluster_sector(first), uint64_t(count) * l.cluster_sectors(), buffer);
}

bool Volume::read_dir(uint32_t first_cluster, std::vector<uint8_t>& bytes) {
    bytes.clear();
    const FatLayout& l = m_layout;
    // Cuts the bytes at the first entry starting with 0, the end mark, which is itself dropped.
    // Scanning starts at from, so clusters already searched are not searched again.
    auto ends = [&](size_t from) {
        for (size_t i = from; i + kDirEntry <= bytes.size(); i += kDirEntry)
            if (bytes[i] == 0) {
                bytes.resize(i);
                return true;
            }
        return false;
    };
    // The FAT16 root is a fixed area before the data clusters and has no chain. It is read in
    // whole sectors, then cut to the number of entries the BPB gives.
    if (first_cluster == 0 && l.type == FatType::Fat16) {
        const uint64_t sectors = uint64_t(l.root_dir_sectors) * l.k;
        bytes.resize(size_t(sectors) * kSector);
        if (!m_io.read(l.root_start * l.k, sectors, bytes.data())) return false;
        bytes.resize(std::min<size_t>(bytes.size(), size_t(l.root_entries) * kDirEntry));
        ends(0);
        return true;
    }
    uint32_t cluster = first_cluster == 0 ? l.root_cluster : first_cluster;
    const uint32_t cb = l.cluster_bytes();
    // Bounds the walk even when the chain loops: clusters of 4096 bytes allow 512 steps.
    const uint32_t limit = std::max<uint32_t>(1, kMaxDirBytes / cb);
    for (uint32_t steps = 0; steps < limit; ++steps) {
        if (!l.valid_cluster(cluster)) return false;
        const size_t at = bytes.size();
        bytes.resize(at + cb);
        if (!read_clusters(cluster, 1, bytes.data() + at)) return false;
        if (ends(at)) return true;
        uint32_t next;
        if (!entry(cluster, next)) return false;
        // A folder that fills its last cluster completely has no end mark; the end of the chain
        // closes it.
        if (next >= l.eoc_min()) return true;
        cluster = next;
    }
    // A folder of more than 65,536 entries, or a chain that loops: keep what the limit allows.
    bytes.resize(std::min<size_t>(bytes.size(), kMaxDirBytes));
    return true;
}

uint32_t DirItem::start_cluster() const {
    return uint32_t(le16(raw + 26)) | (uint32_t(le16(raw + 20)) << 16);
}

uint32_t DirItem::size() const {
    return le32(raw + 28);
}

bool DirItem::is_dot() const {
    return raw[0] == '.' &&
           (std::memcmp(raw, ".          ", 11) == 0 || std::memcmp(raw, "..         ", 11) == 0);
}

std::u16string DirItem::short_name() const {
    char name[13];
    size_t n = 0;
    // A first byte of 0x05 stands for 0xE5, which in that place would mark a deleted entry.
    for (int i = 0; i < 8 && raw[i] != ' '; ++i) name[n++] = char(i == 0 && raw[0] == 0x05 ? 0xE5 : raw[i]);
    if (raw[8] != ' ') {
        name[n++] = '.';
        for (int i = 8; i < 11 && raw[i] != ' '; ++i) name[n++] = char(raw[i]);
    }
    std::u16string out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(name[i]);
        if (c < 0x80) {
            out += char16_t(c);
        } else {
            WCHAR w = 0;
            // Bytes from 0x80 up are converted one at a time from the OEM code page; one that does
            // not convert becomes U+FFFD.
            if (MultiByteToWideChar(CP_OEMCP, 0, name + i, 1, &w, 1) != 1) w = 0xFFFD;
            out += w;
        }
    }
    return out;
}

std::vector<DirItem> list_dir(const std::vector<uint8_t>& bytes) {
    std::vector<DirItem> items;
    walk_folder_entries(bytes.data(), bytes.size() / kDirEntry,
                        [&](size_t i, const uint8_t* e, size_t first, std::u16string& name) {
                            DirItem item;
                            // Only the pointer is kept, not the 32 bytes, so the items must not
                            // outlive the folder bytes or a change to them.
                            item.raw = e;
                            item.first_slot = first;
                            item.slot_count = i - first + 1;
                            item.long_name = std::move(name);
                            items.push_back(std::move(item));
                        });
    return items;
}

// Both slashes separate names and empty parts are skipped, so "/a//b.sys" gives "a" and "b.sys"; a
// path without names fails. The found item points to raw bytes rather than owning them, so the
// caller must keep holder unchanged while using it. The last name may match a folder as well as a
// file.
bool find_path(Volume& volume, const std::string& path, DirItem& found, std::vector<uint8_t>& holder) {
    std::vector<std::u16string> names;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find_first_of("/\\", pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) {
            bool ok = true;
            std::u16string name = qor_from_ansi(path.substr(pos, slash - pos), &ok);
            if (!ok || name.empty()) return false;
            names.push_back(std::move(name));
        }
        pos = slash + 1;
    }
    if (names.empty()) return false;
    uint32_t dir = 0;
    for (size_t level = 0; level < names.size(); ++level) {
        if (!volume.read_dir(dir, holder)) return false;
        const std::vector<DirItem> items = list_dir(holder);
        const DirItem* hit = nullptr;
        for (const DirItem& item : items) {
            if (item.is_label() || item.is_dot()) continue;
            // Either name may match, ignoring case, and the first match in folder order wins.
            if ((!item.long_name.empty() && qor_iequal(item.long_name, names[level])) ||
                qor_iequal(item.short_name(), names[level])) {
                hit = &item;
                break;
            }
        }
        if (!hit) return false;
        if (level + 1 == names.size()) {
            found = *hit;
            return true;
        }
        // A start cluster of 0 must stop here, because read_dir would take it for the root and the
        // search would go on in the wrong folder.
        if (!hit->is_dir() || !volume.layout().valid_cluster(hit->start_cluster())) return false;
        dir = hit->start_cluster();
    }
    return false;
}

} // namespace qorfat
