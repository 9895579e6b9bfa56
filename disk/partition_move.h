// Moving and resizing a partition of a restore destination disk: the record is placed at the requested
// start and end, adjusted to the nearest placement that its neighbours, its file system's size limits and
// the master-boot-record layout allow. Only records change; the restore engine moves the data and
// qor_table_write writes the new layout.
//
// Inside it is a small constraint solver over signed 64-bit sector numbers: an alignment says which
// sectors are allowed, a range where, and a constraint joins alignments and ranges for the start and the
// end with a minimum and maximum length. Everything is a plain value; nothing crosses a library.
#pragma once
#include "QorDisk.h"

#include <cstdint>
#include <optional>

// Places partition P, a record of a DEVICE_RESTORE disk whose start and end fields hold the requested
// start and end (for every record but the extended partition, private_data is its source partition).
// 1 when placed: P's start, length and end hold the placement. 0 when refused (an invalid request, no
// placement, a record of another kind of disk, reported): P is left byte for byte as it was.
// P's on_image start and sectors keep the old values (after moving the extended partition the caller
// passes that old start to qor_adjust_logical_partitions, which brings them up to date).
// A placed record is moved to its place in its list, so the list stays in start order. Starts and
// lengths stay below 2^32 sectors, so the partition table can hold them.
extern "C" QORAPI int qor_move_resize_partition_normal(BACKUP_PARTITION_INFO* part);

// Moves the logical partitions along after their extended partition X moved from previous_start: every
// logical shifts by X.start - previous_start (start, end, on_image start and sectors), and X's on_image
// start and sectors take its new range. 0 when the disk has no extended partition, or (nothing changed,
// reported) when the shift would put a logical outside X or off the disk; otherwise 1.
extern "C" QORAPI int qor_adjust_logical_partitions(_DISK_INFOMATION* disk, UINT64 previous_start);

namespace qor_move {

// Floor rounding to a multiple of g (> 0), and its ceiling.
int64_t round_down(int64_t x, int64_t g);
int64_t round_up(int64_t x, int64_t g);

// The sectors offset + k x grain; grain 0 allows exactly offset. Stored normalised (0 <= offset < grain).
struct Alignment {
    int64_t offset = 0;
    int64_t grain = 1;
    bool operator==(const Alignment&) const = default;
};
std::optional<Alignment> make_alignment(int64_t offset, int64_t grain); // none for a negative grain
inline constexpr Alignment kAny{0, 1};

// The sectors start .. end (end = start + length - 1) of a disk.
struct Range {
    const _DISK_INFOMATION* disk = nullptr;
    int64_t start = 0, length = 0, end = -1;
    bool operator==(const Range&) const = default;
};
// None unless length >= 1, start >= 0 and end <= total_sectors - 1.
std::optional<Range> make_range(const _DISK_INFOMATION* disk, int64_t start, int64_t end);

struct Constraint {
    Alignment start_align, end_align;
    Range start_range, end_range;
    int64_t min_size = 1, max_size = 1;
};
// {any, any, R, R, 1, R.length}.
Constraint constraint_from_max(const Range& r);

// The sectors both allow (extended Euclid), or none.
std::optional<Alignment> intersect(const Alignment& a, const Alignment& b);
std::optional<Range> intersect(const Range& a, const Range& b);
std::optional<Constraint> intersect(const Constraint& a, const Constraint& b);

// The sector itself or moved by whole grains into the range; -1 when none is allowed there.
int64_t closest_inside(const Alignment& a, const Range* r, int64_t sector);
int64_t align_up(const Alignment& a, const Range* r, int64_t sector);
int64_t align_down(const Alignment& a, const Range* r, int64_t sector);
// The nearer of align up and down (a tie goes down); -1 when neither exists.
int64_t align_nearest(const Alignment& a, const Range* r, int64_t sector);

// The placement satisfying k nearest to the requested range g: the start nearest g.start first, then
// the end nearest g.end.
std::optional<Range> solve(const Constraint& k, const Range& g);

} // namespace qor_move
