/*
 * Answers questions about FAT16 and FAT32 partitions and formats them, handing copies on to
 * copy_partition. The probes and run queries open a Volume over the partition and read its layout;
 * a failed open or another type ends them with 0 or NULL. Size questions run the other way: they
 * vary the sector count of a LayoutRequest and ask plan_layout which counts still give the wanted
 * type. The formatter plans with the same function, clears the start of the partition, and writes
 * the system area with the boot sector last.
 */
#include "QorFat.h"
#include "fat_copy.h"
#include "fat_format.h"
#include "fat_report.h"
#include "fat_volume.h"

#include <algorithm>
#include <cstring>

using namespace qorfat;

namespace {

// Opens the partition's volume and checks its type; an accepted partition gets fs_extra_sectors.
bool probe(BACKUP_PARTITION_INFO* part, FatType type) {
    if (!part) return false;
    Volume v(part);
    if (!v.open() || v.layout().type != type) return false;
    const FatLayout& l = v.layout();
    const uint64_t data = uint64_t(l.clusters) * l.cluster_sectors();
    // Measured against the whole partition, so it takes in the reserved area, the FATs and any
    // tail behind the volume: 65,536 sectors with 16,343 clusters of 4 give 65,536 - 65,372 = 164.
    // The comparison keeps the unsigned difference from wrapping.
    const uint64_t extra = part->length > data ? part->length - data : 0;
    part->on_image.fs_extra_sectors = DWORD(std::min<uint64_t>(extra, 0xFFFFFFFF));
    return true;
}

bool is_type(const void* buffer, DWORD length, FatType type) {
    FatLayout l;
    return parse_boot_sector(static_cast<const uint8_t*>(buffer), length, 0, l) && l.type == type;
}

// Whether a copy lays out a volume of the request's type over n 512-byte sectors.
bool plans(LayoutRequest r, uint64_t n) {
    // The request is taken by value, so a trial size does not leak into the caller's request.
    r.partition_sectors = n;
    FatLayout l;
    return plan_layout(r, l) && l.type == r.type;
}

// The partition sizes (512-byte sectors) over which the request plans, as one range; false when none.
bool size_range(LayoutRequest r, uint64_t& smallest_out, uint64_t& largest_out) {
    // The sizes that plan form one range: its ends by bisection.
    const uint64_t k = r.bytes_per_sector / kSector;
    // A volume counts its own sectors in 32 bits; k turns that limit into 512-byte sectors, so 4
    // KiB sectors (k = 8) reach eight times as far.
    const uint64_t cap = 0xFFFFFFFFull * k;
    uint64_t lo = 1, hi = cap; // the smallest size that plans lies in (lo, hi]
    if (!plans(r, hi)) {
        // FAT16 stops far below the cap: find any size that plans (65,525 clusters of 2 KiB, then smaller).
        hi = 0;
        // With k = 1 this tries every 65,536 sectors (32 MiB) up to 4,193,600 and stops at the
        // first size that plans. One hit is enough, as the bisections find the ends from there.
        for (uint64_t n = 4096 * 16 * k; n <= 65525ull * 64 * k && !hi; n += 4096 * 16 * k)
            if (plans(r, n)) hi = n;
        if (!hi) return false;
    }
    // The first bisection moves hi down to the smallest size, so a size known to plan is kept here
    // as the lower start for the second one.
    const uint64_t inside = hi;
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (plans(r, mid) ? hi : lo) = mid;
    }
    const uint64_t smallest = hi;
    uint64_t largest = cap;
    // When the cap itself plans, it is the largest size and no second search is needed.
    if (!plans(r, cap)) {
        lo = inside;
        hi = cap; // the largest size that plans lies in [lo, hi)
        while (hi - lo > 1) {
            const uint64_t mid = lo + (hi - lo) / 2;
            (plans(r, mid) ? lo : hi) = mid;
        }
        largest = lo;
    }
    smallest_out = smallest;
    largest_out = largest;
    return true;
}

} // namespace

extern "C" {

int libqorfat_fat16_probe(BACKUP_PARTITION_INFO* part) {
    return probe(part, FatType::Fat16);
}
int libqorfat_fat32_probe(BACKUP_PARTITION_INFO* part) {
    return probe(part, FatType::Fat32);
}
int libqorfat_is_fat16(const void* buffer, DWORD length) {
    return is_type(buffer, length, FatType::Fat16);
}
int libqorfat_is_fat32(const void* buffer, DWORD length) {
    return is_type(buffer, length, FatType::Fat32);
}
int libqorfat_fat16_parse_part(BACKUP_PARTITION_INFO* part) {
    return probe(part, FatType::Fat16);
}
int libqorfat_fat32_parse_part(BACKUP_PARTITION_INFO* part) {
    return probe(part, FatType::Fat32);
}

image_run_vector* libqorfat_get_used_runs(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part) {
    if (!part) return nullptr;
    // Begin and Number of a run are DWORDs, so the length is checked before anything is narrowed
    // to them.
    if (part->length >= (1ull << 32)) {
        QORFAT_REPORT(
            gui,
            u"The partition at sector %I64u has %I64u sectors: 32-bit run lists cannot hold its used "
            u"sectors, so all of them count as used.",
            UINT64(part->start), UINT64(part->length));
        return nullptr;
    }
    Volume v(part);
    // Only a reference is taken here; the type is read after open() has succeeded, because the
    // condition below stops at a failed open.
    const FatLayout& l = v.layout();
    if (!v.open() || (l.type != FatType::Fat16 && l.type != FatType::Fat32)) {
        QOR_TRACE(
            TRACE_WARN, 0,
            u"The partition at sector %I64u holds no FAT16 or FAT32 volume that can be read: all of its "
            u"sectors count as used.",
            UINT64(part->start));
        return nullptr;
    }

    image_run_vector* runs = libqorpub_create_empty_image_run_vector();
    if (!runs) return nullptr;
    image_run run{};
    run.type = IMAGE_RUN_DATA;
    run.snapshot = 0;
    // Reserved area, every FAT and the FAT16 root folder lie together in front of the clusters.
    uint64_t begin = 0, count = l.data_start_sectors();
    // Writes out the pending run. An empty one counts as success, so a false result means that the
    // append failed and the vector must be released.
    auto flush = [&]() {
        if (!count) return true;
        run.value.Begin = DWORD(begin);
        run.value.Number = DWORD(count);
        return libqorpub_append_image_run(runs, &run) != 0;
    };
    const uint32_t cs = l.cluster_sectors();
    const uint32_t bad = l.bad_value();
    // Cluster numbers start at 2, so 4,085 clusters run from 2 to 4,086. The subtraction stands on
    // the left so that no sum with the cluster count can overflow.
    for (uint32_t c = 2; c - 2 < l.clusters; ++c) {
        uint32_t value;
        if (!v.entry(c, value)) {
            QORFAT_REPORT(gui, u"Reading the FAT of the partition at sector %I64u failed.",
                          UINT64(part->start));
            libqorpub_release_image_run_vector(runs);
            return nullptr;
        }
        if (value == 0 || value == bad) continue;
        const uint64_t s = l.cluster_sector(c);
        // Neighbours join the pending run, the metadata included. With data starting at sector
        // 100, clusters of 4, and clusters 2 and 4 in use: cluster 2 extends {0, 100} to {0, 104},
        // cluster 3 is skipped, and cluster 4 at 108 flushes that run and begins {108, 4}.
        if (count && begin + count == s) {
            count += cs;
            continue;
        }
        if (!flush()) {
            libqorpub_release_image_run_vector(runs);
            return nullptr;
        }
        begin = s;
        count = cs;
    }
    // The last run is still pending when the loop ends.
    if (!flush()) {
        libqorpub_release_image_run_vector(runs);
        return nullptr;
    }
    return runs;
}

flat_run_vector* libqorfat_get_file_runs(BACKUP_PARTITION_INFO* part, const char* path) {
    if (!part || !path) return nullptr;
    if (part->length >= (1ull << 32)) {
        QOR_TRACE(
            TRACE_ERROR, 0,
            u"The partition at sector %I64u has %I64u sectors: 32-bit run lists cannot hold the runs of %S.",
            UINT64(part->start), UINT64(part->length), path);
        return nullptr;
    }
    Volume v(part);
    if (!v.open()) return nullptr;
    const FatLayout& l = v.layout();
    if (l.type != FatType::Fat16 && l.type != FatType::Fat32) return nullptr;
    DirItem item;
    std::vector<uint8_t> holder;
    if (!find_path(v, path, item, holder) || item.is_dir() || item.is_label()) return nullptr;
    std::vector<Extent> extents;
    const uint32_t size = item.size();
    if (size == 0) {
        // An empty file must own no clusters; it then yields an empty vector, which callers can
        // tell from the NULL of a missing file.
        if (item.start_cluster() != 0) return nullptr;
    } else {
        // Rounds up to whole clusters: 5,000 bytes in 2,048-byte clusters need (5,000 + 2,047) /
        // 2,048 = 3. The sum is made in 64 bits because a size near 4 GiB would wrap in 32.
        const uint32_t n = uint32_t((uint64_t(size) + l.cluster_bytes() - 1) / l.cluster_bytes());
        if (!v.chain(item.start_cluster(), n, Volume::Chain::Exact, extents)) return nullptr;
    }
    // From here on the extents are in disk order, so a run's place in the list no longer tells its
    // offset in the file.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.first < b.first; });
    flat_run_vector* runs = libqorpub_create_empty_flat_run_vector();
    if (!runs) return nullptr;
    for (const Extent& e : extents) {
        const flat_run r{DWORD(l.cluster_sector(e.first)), DWORD(uint64_t(e.count) * l.cluster_sectors())};
        if (!libqorpub_append_flat_run(runs, &r)) {
            libqorpub_release_flat_run_vector(runs);
            return nullptr;
        }
    }
    return runs;
}

image_run_vector* libqorfat_get_mod_runlist(THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*,
                                            BACKUP_PARTITION_INFO*) {
    return nullptr;
}

image_run_vector* libqorfat_get_allfile_runlist() {
    return nullptr;
}

int libqorfat_get_size_range(BACKUP_PARTITION_INFO* part, UINT64* min_bytes, UINT64* max_bytes) {
    if (!part) return 0;
    LayoutRequest r;
    Volume v(part);
    if (v.open() && (v.layout().type == FatType::Fat16 || v.layout().type == FatType::Fat32)) {
        // As the copy plans the same type: the source's sector size, reserved area and root folder.
        const FatLayout& l = v.layout();
        r.type = l.type;
        r.bytes_per_sector = l.bytes_per_sector;
        r.reserved = l.reserved;
        // A smaller root folder is raised to 512 entries, and a larger one is kept: 224 becomes
        // 512, 1,024 stays.
        if (l.type == FatType::Fat16) r.root_entries = std::max(512u, l.root_entries);
    } else if (FatType t = type_for_part_byte(part->on_image.type); t != FatType::None) {
        r.type = t;
    } else {
        return 0;
    }
    uint64_t smallest = 0, largest = 0;
    // The outputs are written only after this, so a 0 result leaves both as they were.
    if (!size_range(r, smallest, largest)) return 0;
    if (min_bytes) *min_bytes = smallest * kSector;
    if (max_bytes) *max_bytes = largest * kSector;
    return 1;
}

int libqorfat_type_size_range(BYTE type, UINT64* min_sectors, UINT64* max_sectors) {
    LayoutRequest r;
    r.type = type_for_part_byte(type);
    if (r.type == FatType::None) return 0;
    uint64_t smallest = 0, largest = 0;
    if (!size_range(r, smallest, largest)) return 0;
    if (min_sectors) *min_sectors = smallest;
    if (max_sectors) *max_sectors = largest;
    return 1;
}

void libqorfat_fix_fat_bootsector(void* buffer, WORD sectors_per_track, WORD tracks_per_cylinder,
                                  DWORD start) {
    auto* b = static_cast<uint8_t*>(buffer);
    FatLayout l;
    if (!b || !parse_boot_sector(b, kSector, 0, l)) return;
    // Zero means that the geometry is unknown, and the value already in the sector stays. The
    // start below has no such exception: 0 is written too.
    if (sectors_per_track) {
        b[24] = uint8_t(sectors_per_track);
        b[25] = uint8_t(sectors_per_track >> 8);
    }
    if (tracks_per_cylinder) {
        b[26] = uint8_t(tracks_per_cylinder);
        b[27] = uint8_t(tracks_per_cylinder >> 8);
    }
    // Little-endian, as the boot sector stores it: start 2,048 (0x800) becomes 00 08 00 00 at
    // offsets 28 to 31.
    for (int i = 0; i < 4; ++i) b[28 + i] = uint8_t(start >> (8 * i));
}

int libqorfat_format(FS_COPY_CONTEXT* ctx, const char* label, DWORD, BOOL quick) {
    if (!ctx) return -1;
    BACKUP_PARTITION_INFO* part = ctx->dest;
    Work work;
    work.stop_request = ctx->stop_request;
    work.gui = ctx->gui;
    // Ends a failed format: one more in the error count when there is one, and the -1 to return.
    auto failed = [&]() {
        if (ctx->error_count) ++*ctx->error_count;
        return -1;
    };
    if (!part || !part->ops || !part->ops->open || !part->ops->write_sectors) {
        QORFAT_REPORT(ctx->gui, u"FAT format: no partition to format.");
        return failed();
    }
    // Tested before the partition is opened, so an early stop leaves the disk as it was.
    if (work.stopped()) {
        // Asked to stop before anything was written.
        if (!ctx->stop_request || !*ctx->stop_request) failed();
        return -1;
    }
    FatType preferred = type_for_part_byte(part->on_image.type);
    if (preferred == FatType::None) preferred = FatType::Fat32;
    FatLayout l;
    bool planned = false;
    // The first type that fits wins, and l keeps the layout that plan_layout filled for it.
    for (FatType t : {preferred, other_type(preferred)}) {
        LayoutRequest r;
        r.partition_sectors = part->length;
        r.type = t;
        if (plan_layout(r, l)) {
            planned = true;
            break;
        }
    }
    if (!planned) {
        QORFAT_REPORT(ctx->gui,
                      u"FAT format: a partition of %I64u sectors cannot hold a FAT16 or FAT32 volume.",
                      UINT64(part->length));
        return failed();
    }
    if (part->ops->open(part, TRUE) != 0) {
        QORFAT_REPORT(ctx->gui, u"FAT format: opening the partition failed.");
        return failed();
    }

    BootIdentity id = identity_for(part);
    const bool has_label = make_label(label, id.label);
    uint8_t boot[kSector];
    make_boot_sector(l, id, boot);

    // One directory entry for the label: 11 name bytes, attribute 0x08 for a volume label, then
    // the time at 22 and the date at 24. Without a label the vector is emptied, so no entry is
    // written.
    std::vector<uint8_t> root(kDirEntry, 0);
    if (has_label) {
        std::memcpy(root.data(), id.label, 11);
        root[11] = 0x08;
        uint16_t t, d;
        dos_now(t, d);
        root[22] = uint8_t(t);
        root[23] = uint8_t(t >> 8);
        root[24] = uint8_t(d);
        root[25] = uint8_t(d >> 8);
    } else {
        root.clear();
    }
    std::vector<Extent> chains;
    // The FAT32 root folder is an ordinary cluster chain and needs its FAT entry; the FAT16 root
    // lies in front of the clusters and needs none.
    if (l.type == FatType::Fat32) chains.push_back({l.root_cluster, 1});

    const uint64_t data = uint64_t(l.clusters) * l.cluster_sectors();
    // Must match the sum of the advances below, or the bar ends short or runs over. A full FAT32
    // format writes the root cluster twice, once as data and once as root, and it is counted
    // twice.
    const uint64_t work_total = uint64_t(l.fat_size) * l.k * l.fats +
                                uint64_t(l.reserved + l.root_dir_sectors) * l.k + (quick ? 0 : data) +
                                (l.type == FatType::Fat32 ? l.cluster_sectors() : 0);
    if (ctx->gui && ctx->gui->ops) {
        libqorpub_set_progress_total(ctx->gui, work_total);
        libqorpub_set_sub_progress_total(ctx->gui, work_total, 1.0);
    }

    PartIo io(part);
    VolumeWriter writer(io, l, work);
    bool ok = true;
    const WCHAR* why = u"writing the partition failed";
    std::vector<uint8_t> zeros(size_t(l.k) * kSector, 0);
    // Clears one volume sector, k sectors of 512 bytes, so what stood here before cannot be taken
    // for a volume if the format breaks off.
    ok = io.write(0, l.k, zeros.data()); // no valid boot sector until the end
    if (ok && !quick) ok = writer.zero(l.data_start_sectors(), data);
    if (ok) work.advance(quick ? 0 : data);
    if (ok && l.type == FatType::Fat32) {
        std::vector<uint8_t> cluster(l.cluster_bytes(), 0);
        std::copy(root.begin(), root.end(), cluster.begin());
        ok = io.write(l.cluster_sector(l.root_cluster), l.cluster_sectors(), cluster.data());
        if (ok) work.advance(l.cluster_sectors());
    }
    if (ok)
        ok = writer.write_system_area(boot, nullptr, chains,
                                      l.type == FatType::Fat16 ? root : std::vector<uint8_t>());
    // A failed flush turns the format into a failure even though the writes were accepted.
    if (ok && part->ops->sync && part->ops->sync(part) != 0) {
        ok = false;
        why = u"flushing the partition failed";
    }
    // Closed before the outcome is looked at, so success, stop and failure all release the
    // partition.
    if (part->ops->close) part->ops->close(part);
    if (ok) return 0;
    if (work.stopped()) {
        // Left unfinished: one of the two ints must say so.
        if (!ctx->stop_request || !*ctx->stop_request) failed();
        return -1;
    }
    QORFAT_REPORT(ctx->gui, u"FAT format: %s.", why);
    return failed();
}

int libqorfat_partition_copy(FS_COPY_CONTEXT* context) {
    return copy_partition(context);
}

} // extern "C"
