// QorNtfs.dll: probes, run queries and the boot-sector repair.
#include "QorNtfs.h"
#include "ntfs_volume.h"
#include <QorDebug.h>
#include <algorithm>
#include <cstring>

using qorntfs::SectorRange;
using qorntfs::Volume;

namespace {

// Run lists hold 32-bit sector numbers.
constexpr uint64_t kRunSectorLimit = 0x100000000ull;

// Bytes are stored one by one, so the result is little-endian on every host and p needs no
// alignment: 0x1234 becomes 34 12.
void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// The low half goes first, which keeps the whole value little-endian: 2048 (0x800) becomes 00 08
// 00 00.
void put32(uint8_t* p, uint32_t v) {
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}

} // namespace

// No BootInfo is passed, as only the verdict is wanted; the probe runs the same parser but takes
// the cluster figures from it.
int libqorntfs_is_ntfs(const void* buffer, DWORD length) {
    return qorntfs::parse_boot(static_cast<const uint8_t*>(buffer), length, nullptr) ? 1 : 0;
}

int libqorntfs_ntfs_probe(BACKUP_PARTITION_INFO* part) {
    if (!part || !part->ops || !part->ops->read_sectors || part->length == 0) return 0;
    uint8_t boot[qorntfs::kSector];
    qorntfs::BootInfo bi;
    if (part->ops->read_sectors(part, 0, 1, boot) != 1 || !qorntfs::parse_boot(boot, sizeof boot, &bi))
        return 0;
    // The sectors past the last whole cluster (the backup boot sector among them), which a size taken
    // from the volume's clusters leaves out.
    const uint64_t clusterSectors = bi.total_clusters * (bi.cluster_bytes / qorntfs::kSector);
    // With 196,608 sectors and 24,575 clusters of 8 sectors this gives 196,608 - 196,600 = 8. The
    // comparison comes first because the subtraction is unsigned: a volume claiming more than the
    // partition gets 0 instead of a wrapped, huge count. The clamp keeps the value within a DWORD.
    part->on_image.fs_extra_sectors =
        clusterSectors < part->length ? (DWORD)std::min<uint64_t>(part->length - clusterSectors, 0xFFFFFFFFu)
                                      : 0;
    return 1;
}

int libqorntfs_ntfs_parse_part(BACKUP_PARTITION_INFO* part) {
    Volume v(part);
    return v.open() ? 1 : 0;
}

image_run_vector* libqorntfs_get_used_runs(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part) {
    if (!part) return nullptr;
    // Refused before the volume is opened, so nothing is read. Below this limit every sector
    // number and count inside the partition fits the DWORD casts further down.
    if (part->length >= kRunSectorLimit) {
        QOR_TRACE(TRACE_ERROR, 0, u"NTFS partition of %I64u sectors: run lists hold fewer than 2^32 sectors",
                  part->length);
        libqorpub_report_engine_error(gui, nullptr, nullptr, u"QorNtfs", __LINE__,
                                      u"libqorntfs_get_used_runs",
                                      u"The NTFS partition has %I64u sectors; partitions of 2^32 sectors or "
                                      u"more are not supported, all of its sectors count as used.",
                                      part->length);
        return nullptr;
    }
    Volume v(part);
    std::vector<SectorRange> used;
    if (!v.open() || !v.used_ranges(used)) {
        QOR_TRACE(TRACE_WARN, 0, u"NTFS used sectors of the partition at %I64u not determined: %s",
                  part->start, v.error().c_str());
        return nullptr;
    }
    image_run_vector* vec = libqorpub_create_empty_image_run_vector();
    if (!vec) return nullptr;
    // All or nothing: when an append fails the partial vector is released, because a shortened
    // list would pass used sectors off as free.
    for (const auto& r : used) {
        image_run run{};
        run.value.Begin = (DWORD)r.begin;
        run.value.Number = (DWORD)r.count;
        run.type = IMAGE_RUN_DATA;
        if (!libqorpub_append_image_run(vec, &run)) {
            libqorpub_release_image_run_vector(vec);
            QOR_TRACE(TRACE_ERROR, 0, u"NTFS used runs: appending a run failed");
            return nullptr;
        }
    }
    return vec;
}

flat_run_vector* libqorntfs_get_file_runs(BACKUP_PARTITION_INFO* part, const char* path) {
    if (!part || !path) return nullptr;
    if (part->length >= kRunSectorLimit) {
        QOR_TRACE(TRACE_ERROR, 0, u"NTFS partition of %I64u sectors: run lists cannot hold the runs of %S",
                  part->length, path);
        return nullptr;
    }
    Volume v(part);
    std::vector<SectorRange> ranges;
    if (!v.open()) return nullptr;
    // Three outcomes: positive means found, 0 means there is no such file and stays silent,
    // negative means an error and is traced. A found file without clusters goes on and yields an
    // empty vector, which callers must tell from NULL.
    int r = v.file_ranges(path, ranges);
    if (r <= 0) {
        if (r < 0) QOR_TRACE(TRACE_WARN, 0, u"NTFS file runs of %S: %s", path, v.error().c_str());
        return nullptr;
    }
    flat_run_vector* vec = libqorpub_create_empty_flat_run_vector();
    if (!vec) return nullptr;
    for (const auto& x : ranges) {
        flat_run run{(DWORD)x.begin, (DWORD)x.count};
        // A partial list is dropped here too; NULL then stands for failure, not for a file with
        // fewer sectors.
        if (!libqorpub_append_flat_run(vec, &run)) {
            libqorpub_release_flat_run_vector(vec);
            return nullptr;
        }
    }
    return vec;
}

image_run_vector* libqorntfs_get_mod_runlist(THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*,
                                             BACKUP_PARTITION_INFO*) {
    return nullptr;
}

image_run_vector* libqorntfs_get_allfile_runlist() {
    return nullptr;
}

void libqorntfs_fix_ntfs_bootsector(void* buffer, WORD sectorsPerTrack, WORD tracksPerCylinder, DWORD start) {
    uint8_t* b = static_cast<uint8_t*>(buffer);
    if (!libqorntfs_is_ntfs(b, qorntfs::kSector)) return;
    // A destination that reports no geometry keeps the volume's own.
    if (sectorsPerTrack) put16(b + 0x18, sectorsPerTrack);
    if (tracksPerCylinder) put16(b + 0x1A, tracksPerCylinder);
    // Written even when start is 0, unlike the two geometry fields: 0 is a valid start, not a sign
    // that the value is unknown.
    put32(b + 0x1C, start);
}
