/*
 * Plans FAT16 and FAT32 layouts and writes the parts of a volume that surround the file data: boot
 * sector, reserved area, FATs and the FAT16 root. plan_layout fills a FatLayout, and the boot
 * sector functions and VolumeWriter work from it, so planning has to succeed first. A layout
 * counts in volume sectors; writes count in 512-byte sectors, hence the factor k at each write.
 * The writer expects its chains in rising cluster order. Its longer loops ask Work whether to
 * stop, and finished sectors are reported there as progress.
 */
#include "fat_format.h"

#include <qorwin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace qorfat {

namespace {

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

constexpr uint32_t kChunk = 256; // 512-byte sectors per write (128 KiB)
// Limits FAT16 to 64 sectors per cluster with 512-byte sectors, and to 8 with 4096-byte ones.
constexpr uint32_t kFat16MaxClusterBytes = 32768;

// FAT size and cluster count for a cluster size; false when the metadata alone fills the volume.
bool size_fat(uint64_t total, uint32_t bps, uint32_t spc, uint32_t reserved, uint32_t fats,
              uint32_t root_sectors, uint32_t entry_bytes, uint32_t& fat_size, uint64_t& clusters) {
    fat_size = 1;
    // The FAT takes space from the clusters it describes, so the size is found by repetition,
    // growing from one sector until it suffices. For 204800 sectors of 512 bytes, 4 per cluster, 1
    // reserved, 32 root sectors and 2-byte entries, one FAT sector leaves 51191 clusters, which
    // need 200; with 200 there are 51091, which still need 200, and the loop ends.
    for (int round = 0; round < 64; ++round) {
        const uint64_t meta = uint64_t(reserved) + uint64_t(fats) * fat_size + root_sectors;
        if (meta >= total) return false;
        clusters = (total - meta) / spc;
        // Two entries more than there are clusters, because numbers 0 and 1 are reserved and data
        // starts at 2.
        const uint64_t need = ((clusters + 2) * entry_bytes + bps - 1) / bps;
        if (need <= fat_size) return clusters > 0;
        if (need > 0xFFFFFFFFull) return false;
        fat_size = uint32_t(need);
    }
    return false;
}

void fill_layout(FatLayout& l, FatType type, uint32_t bps, uint32_t spc, uint32_t reserved,
                 uint32_t root_entries, uint32_t root_sectors, uint32_t fat_size, uint64_t total,
                 uint64_t clusters) {
    l = FatLayout();
    l.type = type;
    l.bytes_per_sector = bps;
    l.k = bps / kSector;
    l.sectors_per_cluster = spc;
    l.reserved = reserved;
    // Must match the FAT count plan_layout passes to size_fat, or data_start would no longer agree
    // with the cluster count.
    l.fats = 2;
    l.root_entries = root_entries;
    l.fat_size = fat_size;
    l.total = total;
    l.root_dir_sectors = root_sectors;
    l.fat_start = reserved;
    // The areas follow each other without gaps. With 1 reserved sector, two FATs of 200 and 32
    // root sectors, the root starts at 401 and the data at 433.
    l.root_start = l.fat_start + uint64_t(l.fats) * fat_size;
    l.data_start = l.root_start + root_sectors;
    l.clusters = uint32_t(clusters);
    l.media = 0xF8;
    if (type == FatType::Fat32) {
        l.root_cluster = 2;
        l.fsinfo = 1;
        l.backup_boot = 6;
    }
}

// Our boot program: ask the BIOS for the next boot device (INT 18h), else halt.
const uint8_t kBootStub[] = {0xCD, 0x18, 0xFA, 0xF4, 0xEB, 0xFD};

} // namespace

bool plan_layout(const LayoutRequest& r, FatLayout& l) {
    const uint32_t bps = r.bytes_per_sector;
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
    const uint32_t k = bps / kSector;
    // A remainder smaller than one volume sector is left unused. The cap is there because the boot
    // sector stores the total in 32 bits.
    const uint64_t total = std::min<uint64_t>(r.partition_sectors / k, 0xFFFFFFFFull);
    if (r.type == FatType::Fat16) {
        const uint32_t reserved = r.reserved ? r.reserved : 1;
        const uint32_t per_sector = bps / kDirEntry;
        uint32_t root = r.root_entries ? r.root_entries : 512;
        // Rounds the root up to whole sectors: 700 entries at 16 per sector become 704. The count
        // has a 16-bit field, so anything above 65535 after rounding is refused.
        root = (root + per_sector - 1) / per_sector * per_sector;
        if (root > 0xFFFF) return false;
        const uint32_t root_sectors = root / per_sector;
        // Starts with the smallest cluster and doubles it while there are too many clusters for
        // FAT16, so the first fit is also the one that wastes least space per file.
        for (uint32_t spc = 1; spc <= 128 && spc * bps <= kFat16MaxClusterBytes; spc *= 2) {
            uint32_t fat_size;
            uint64_t clusters;
            if (!size_fat(total, bps, spc, reserved, 2, root_sectors, 2, fat_size, clusters)) continue;
            if (clusters < kFat16MinClusters) return false; // larger clusters only make fewer
            if (clusters < kFat32MinClusters) {
                fill_layout(l, FatType::Fat16, bps, spc, reserved, root, root_sectors, fat_size, total,
                            clusters);
                return true;
            }
        }
        return false;
    }
    if (r.type != FatType::Fat32) return false;
    // The backup boot area begins at sector 6 and takes three, so fewer than 9 reserved sectors
    // cannot hold it and the default of 32 is used instead.
    const uint32_t reserved = r.reserved >= 9 ? r.reserved : 32;
    const uint64_t bytes = total * bps;
    const uint32_t target = bytes <= (260ull << 20)  ? 512
                            : bytes <= (8ull << 30)  ? 4096
                            : bytes <= (16ull << 30) ? 8192
                            : bytes <= (32ull << 30) ? 16384
                                                     : 32768;
    // A volume of 10 GiB aims at 8192 bytes, which is 16 sectors of 512; the sizes are then tried
    // as 16, 8, 4, 2, 1, 32, 64, 128. The lower bound matters for a 512-byte target on 4096-byte
    // sectors, where the division gives 0.
    const uint32_t first = std::clamp<uint32_t>(target / bps, 1, 128);
    // The usual cluster size first, then smaller ones (more clusters), then larger ones.
    std::vector<uint32_t> order;
    for (uint32_t spc = first; spc >= 1; spc /= 2) order.push_back(spc);
    for (uint32_t spc = first * 2; spc <= 128; spc *= 2) order.push_back(spc);
    for (uint32_t spc : order) {
        uint32_t fat_size;
        uint64_t clusters;
        if (!size_fat(total, bps, spc, reserved, 2, 0, 4, fat_size, clusters)) continue;
        // The cluster count is what tells FAT types apart, so a size that lands outside the FAT32
        // range is skipped even though it would fit the partition.
        if (clusters < kFat32MinClusters || clusters > kFat32MaxClusters) continue;
        fill_layout(l, FatType::Fat32, bps, spc, reserved, 0, 0, fat_size, total, clusters);
        return true;
    }
    return false;
}

// The flag is read atomically since it may be set from another thread during the work. The
// interface is asked only when there is one.
bool Work::stopped() const {
    if (stop_request && std::atomic_ref<BOOL>(*stop_request).load(std::memory_order_acquire)) return true;
    return gui && libqorpub_is_stop_requested(gui);
}

void Work::advance(uint64_t sectors) const {
    if (!gui || !gui->ops) return;
    while (sectors) {
        // Splits a large amount into steps that fit a DWORD and stay positive if taken as signed.
        const DWORD d = DWORD(std::min<uint64_t>(sectors, 0x7FFFFFFF));
        libqorpub_sub_progress_update(gui, d);
        sectors -= d;
    }
}

// Fills a whole 512-byte sector: first the parts that patch_boot_sector leaves alone (jump, drive,
// serial, label, type text and boot program), then the layout through that same function.
void make_boot_sector(const FatLayout& l, const BootIdentity& id, uint8_t* s) {
    std::memset(s, 0, kSector);
    const bool fat32 = l.type == FatType::Fat32;
    s[0] = 0xEB;
    // The jump counts from the byte after its two-byte instruction, so 0x58 leads to offset 90 and
    // 0x3C to 62, where the boot program is placed below. These values have to change together.
    s[1] = fat32 ? 0x58 : 0x3C;
    s[2] = 0x90;
    std::memcpy(s + 3, "MSWIN4.1", 8);
    const int ext = fat32 ? 64 : 36;
    s[ext] = id.drive;
    s[ext + 2] = 0x29;
    put32(s + ext + 3, id.serial);
    std::memcpy(s + ext + 7, id.label, 11);
    std::memcpy(s + ext + 18, fat32 ? "FAT32   " : "FAT16   ", 8);
    std::memcpy(s + (fat32 ? 90 : 62), kBootStub, sizeof kBootStub);
    s[510] = 0x55;
    s[511] = 0xAA;
    patch_boot_sector(l, id, s);
}

// Rewrites just the layout and geometry fields of a sector, so an existing one keeps its boot
// code, serial and label. That is what lets a copy of the same type stay bootable code and all its
// identity.
void patch_boot_sector(const FatLayout& l, const BootIdentity& id, uint8_t* s) {
    const bool fat32 = l.type == FatType::Fat32;
    put16(s + 11, l.bytes_per_sector);
    s[13] = uint8_t(l.sectors_per_cluster);
    put16(s + 14, l.reserved);
    s[16] = uint8_t(l.fats);
    put16(s + 17, l.root_entries);
    // A FAT16 total below 65536 goes into the 16-bit field with the 32-bit one set to 0; from
    // 65536 on it is the other way round. FAT32 uses only the 32-bit field.
    const bool small = !fat32 && l.total < 0x10000;
    put16(s + 19, small ? uint32_t(l.total) : 0);
    s[21] = l.media;
    // Zero here sends readers to the 32-bit FAT size at offset 36, which only FAT32 has.
    put16(s + 22, fat32 ? 0 : l.fat_size);
    put16(s + 24, id.sectors_per_track);
    put16(s + 26, id.heads);
    put32(s + 28, id.hidden);
    put32(s + 32, small ? 0 : uint32_t(l.total));
    if (fat32) {
        put32(s + 36, l.fat_size);
        put16(s + 40, 0); // FATs mirrored
        put16(s + 42, 0); // version 0.0
        put32(s + 44, l.root_cluster);
        put16(s + 48, l.fsinfo);
        put16(s + 50, l.backup_boot);
        std::memset(s + 52, 0, 12);
    }
    s[510] = 0x55;
    s[511] = 0xAA;
}

uint32_t chain_clusters(const std::vector<Extent>& chains) {
    uint64_t n = 0;
    for (const Extent& e : chains) n += e.count;
    return uint32_t(n);
}

// Works in chunks, so 600 sectors go out as 256, 256 and 88. False can mean a stop as well as a
// write error, and the caller has to ask Work which it was.
bool VolumeWriter::zero(uint64_t sector, uint64_t count) {
    std::vector<uint8_t> zeros(size_t(kChunk) * kSector, 0);
    while (count) {
        if (m_work.stopped()) return false;
        const uint64_t n = std::min<uint64_t>(count, kChunk);
        if (!m_io.write(sector, n, zeros.data())) return false;
        sector += n;
        count -= n;
    }
    return true;
}

// Builds the FAT chunk by chunk in memory instead of as a whole. Chains have to be in rising order
// without overlap, because the search for the next one only moves forward.
bool VolumeWriter::write_fats(const std::vector<Extent>& chains) {
    const uint32_t eb = m_l.entry_bytes();
    const uint32_t eoc = m_l.type == FatType::Fat32 ? 0x0FFFFFFF : 0xFFFF;
    const uint64_t fat_sectors = uint64_t(m_l.fat_size) * m_l.k;
    const uint64_t entries = uint64_t(m_l.clusters) + 2;
    std::vector<uint8_t> buf(size_t(kChunk) * kSector);
    size_t next = 0; // first chain that may reach into the chunk
    for (uint64_t at = 0; at < fat_sectors; at += kChunk) {
        if (m_work.stopped()) return false;
        const uint64_t n = std::min<uint64_t>(kChunk, fat_sectors - at);
        std::fill(buf.begin(), buf.end(), 0);
        const uint64_t c0 = at * kSector / eb;
        // The last FAT sector usually has room for more entries than there are clusters; those
        // stay zero.
        const uint64_t c1 = std::min<uint64_t>((at + n) * kSector / eb, entries);
        auto set = [&](uint64_t c, uint32_t v) {
            uint8_t* p = buf.data() + (c - c0) * eb;
            if (eb == 4)
                put32(p, v);
            else
                put16(p, v);
        };
        if (c0 == 0) {
            set(0, (m_l.type == FatType::Fat32 ? 0x0FFFFF00u : 0xFF00u) | m_l.media);
            set(1, eoc);
        }
        while (next < chains.size() && uint64_t(chains[next].first) + chains[next].count <= c0) ++next;
        // Starts at the first chain that ends beyond this chunk's start. A chain that crosses the
        // border is met again in the next chunk, since it is skipped only once it lies wholly
        // behind.
        for (size_t i = next; i < chains.size() && chains[i].first < c1; ++i) {
            const uint64_t first = chains[i].first, end = first + chains[i].count;
            // Each cluster points to the next and the last one gets the end mark: first 5 and
            // count 3 give 5 to 6, 6 to 7, and the end mark in 7.
            for (uint64_t c = std::max(first, c0); c < std::min(end, c1); ++c)
                set(c, c + 1 == end ? eoc : uint32_t(c + 1));
        }
        for (uint32_t f = 0; f < m_l.fats; ++f) {
            const uint64_t base = (m_l.fat_start + uint64_t(f) * m_l.fat_size) * m_l.k;
            if (!m_io.write(base + at, n, buf.data())) return false;
        }
        m_work.advance(n * m_l.fats);
    }
    return true;
}

// Expects a finished 512-byte boot sector for the same layout, and the file contents already in
// place, since the volume becomes recognisable with the last write here.
bool VolumeWriter::write_system_area(const uint8_t* boot_sector, const std::vector<uint8_t>* reserved_image,
                                     const std::vector<Extent>& chains, const std::vector<uint8_t>& root16) {
    const uint32_t bps = m_l.bytes_per_sector;
    // The old boot sector goes first, so a volume cut short is not taken for a FAT volume.
    std::vector<uint8_t> area(size_t(m_l.reserved) * bps, 0);
    if (!m_io.write(0, m_l.k, area.data())) return false;
    if (!write_fats(chains)) return false;
    if (m_l.type == FatType::Fat16) {
        std::vector<uint8_t> root(size_t(m_l.root_dir_sectors) * bps, 0);
        if (root16.size() > root.size()) return false;
        std::copy(root16.begin(), root16.end(), root.begin());
        if (!m_io.write(m_l.root_start * m_l.k, uint64_t(m_l.root_dir_sectors) * m_l.k, root.data()))
            return false;
    }
    // An image of another length is passed over and the area stays zero. The new boot sector then
    // goes on top, so the image's old one cannot bring back the former layout.
    if (reserved_image && reserved_image->size() == area.size()) area = *reserved_image;
    std::memcpy(area.data(), boot_sector, kSector);
    if (m_l.type == FatType::Fat32) {
        // The FSInfo sector is built from the chains, replacing what the image held there, because
        // the source's free counts do not apply to this volume.
        uint8_t* info = area.data() + size_t(m_l.fsinfo) * bps;
        std::memset(info, 0, bps);
        put32(info, 0x41615252);
        put32(info + 484, 0x61417272);
        const uint32_t used = chain_clusters(chains);
        // The smaller of the two values is subtracted, so the unsigned result cannot wrap below
        // zero.
        put32(info + 488, m_l.clusters - std::min(used, m_l.clusters));
        uint32_t next_free = 0xFFFFFFFF;
        // The highest cluster number is clusters + 1. A last chain of first 5 and count 3 suggests
        // 8; when it reaches the end of the volume the value stays 0xFFFFFFFF, meaning unknown.
        if (!chains.empty() && chains.back().first + chains.back().count < m_l.clusters + 2)
            next_free = chains.back().first + chains.back().count;
        put32(info + 492, next_free);
        put32(info + 508, 0xAA550000);
        // Copies boot sector, FSInfo and the sector after them, so it has to come after those are
        // final in the buffer.
        if (m_l.backup_boot && uint32_t(m_l.backup_boot) + 3 <= m_l.reserved)
            std::memcpy(area.data() + size_t(m_l.backup_boot) * bps, area.data(), size_t(3) * bps);
    }
    // Boot sector last.
    if (m_l.reserved > 1 && !m_io.write(m_l.k, uint64_t(m_l.reserved - 1) * m_l.k, area.data() + bps))
        return false;
    if (!m_io.write(0, m_l.k, area.data())) return false;
    m_work.advance(uint64_t(m_l.reserved + m_l.root_dir_sectors) * m_l.k);
    return true;
}

// Makes an upper-case label padded with blanks and cut at 11 characters; "data.1" becomes "DATA_1"
// and five blanks. The result is false when nothing but blanks is left, and the label then reads
// "NO NAME".
bool make_label(const char* text, uint8_t label[11]) {
    std::memset(label, ' ', 11);
    if (!text || !*text) {
        std::memcpy(label, "NO NAME    ", 11);
        return false;
    }
    const std::u16string w = qor_from_ansi(text);
    bool any = false;
    for (size_t i = 0; i < w.size() && i < 11; ++i) {
        char16_t c = w[i];
        if (c >= 'a' && c <= 'z') c = char16_t(c - 'a' + 'A');
        // The range test comes first, so strchr sees neither a zero, which it would find as the
        // string's end, nor a wide character cut down to a char.
        const bool ok = c >= 0x20 && c < 0x7F && !std::strchr("\"*+,./:;<=>?[\\]|", char(c));
        label[i] = ok ? uint8_t(c) : '_';
        if (label[i] != ' ') any = true;
    }
    if (!any) std::memcpy(label, "NO NAME    ", 11);
    return any;
}

BootIdentity identity_for(const BACKUP_PARTITION_INFO* part) {
    BootIdentity id;
    if (part && part->disk) {
        const QOR_DISK_GEOMETRY& g = part->disk->disk_geometry;
        // The geometry is taken only when both values are nonzero and fit their 16-bit fields;
        // otherwise the defaults of BootIdentity stay.
        if (g.sectors_per_track && g.sectors_per_track <= 0xFFFF && g.tracks_per_cylinder &&
            g.tracks_per_cylinder <= 0xFFFF) {
            id.sectors_per_track = uint16_t(g.sectors_per_track);
            id.heads = uint16_t(g.tracks_per_cylinder);
        }
    }
    id.hidden = part ? uint32_t(part->start) : 0;
    id.serial = new_serial();
    std::memcpy(id.label, "NO NAME    ", 11);
    return id;
}

void dos_now(uint16_t& time, uint16_t& date) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    // The year field has 7 bits counted from 1980, so later years stop at 127 and earlier ones
    // become 0. Seconds are stored in steps of two: 13:45:30 gives 26624 + 1440 + 15 = 28079.
    const uint32_t year = st.wYear < 1980 ? 0 : std::min<uint32_t>(st.wYear - 1980, 127);
    time = uint16_t((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
    date = uint16_t((year << 9) | (st.wMonth << 5) | st.wDay);
}

uint32_t new_serial() {
    static std::atomic<uint32_t> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // The counter keeps two calls within the same clock tick from starting with the same value.
    // The steps after it spread the changing bits into the low 32 that are returned.
    uint64_t x = ns ^ (uint64_t(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return uint32_t(x);
}

} // namespace qorfat
