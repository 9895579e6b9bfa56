// Partition move and resize: the constraint solver and the placement of a restore disk's records.
#include "partition_move.h"
#include "QorFat.h"
#include "fstype.h"
#include "win_disk.h"

#include <algorithm>

namespace qor_move {

// C++ `%` truncates toward zero, so a negative x that is no multiple needs one more step down: for
// x = -1 and g = 4 the first line gives 0 and the correction gives -4.
int64_t round_down(int64_t x, int64_t g) {
    int64_t r = x - x % g;
    if (x < 0 && x % g != 0) r -= g;
    return r;
}

// Built on the floor so that negative values round correctly too: -5 with g = 4 floors to -8 and
// returns -4, while a multiple such as 8 returns itself.
int64_t round_up(int64_t x, int64_t g) {
    const int64_t d = round_down(x, g);
    return d == x ? x : d + g;
}

// Reduces the offset into 0 .. grain - 1, so alignments that allow the same sectors compare equal:
// offset -3 with grain 12 is stored as 9. With grain 0 the offset stays as given, being the one
// sector allowed.
std::optional<Alignment> make_alignment(int64_t offset, int64_t grain) {
    if (grain < 0) return std::nullopt;
    if (grain > 0) offset -= round_down(offset, grain);
    return Alignment{offset, grain};
}

// An end before the start shows up as a length below 1 and is refused by the same test as the
// bounds.
std::optional<Range> make_range(const _DISK_INFOMATION* disk, int64_t start, int64_t end) {
    if (!disk) return std::nullopt;
    const int64_t length = end - start + 1;
    if (length < 1 || start < 0 || end > int64_t(disk->disk_geometry.total_sectors) - 1) return std::nullopt;
    return Range{disk, start, length, end};
}

// Start and end may each lie anywhere in r and the length may reach the whole of r, so this bounds
// a placement without aligning it.
Constraint constraint_from_max(const Range& r) {
    return Constraint{kAny, kAny, r, r, 1, r.length};
}

namespace {

struct Euclid {
    int64_t g, x, y;
};

// Returns g, the greatest common divisor, with factors for which m * x + n * y = g. For m = 6 and
// n = 4 the calls go through (4, 2) and (2, 0) and return g = 2, x = 1, y = -1, since 6 - 4 = 2.
Euclid euclid(int64_t m, int64_t n) {
    if (n == 0) return {m, 1, 0};
    const int64_t q = m / n;
    const Euclid e = euclid(n, m % n);
    return {e.g, e.y, e.x - q * e.y};
}

int64_t distance(int64_t a, int64_t b) {
    return a > b ? a - b : b - a;
}

} // namespace

// Solves a.offset + i * a.grain = b.offset + j * b.grain. For 3 + 6i and 1 + 4j: g = 2, delta =
// -1, offset = 3 - 6 = -3 and grain = 6 / 2 * 4 = 12, which is stored as offset 9, grain 12.
std::optional<Alignment> intersect(const Alignment& first, const Alignment& second) {
    const Alignment& a = first.grain >= second.grain ? first : second;
    const Alignment& b = first.grain >= second.grain ? second : first;
    // a has the larger grain, so a zero here means both alignments allow a single sector. When
    // only b is a single sector, the general path below handles it: the gcd is a.grain and the
    // resulting grain is 0.
    if (a.grain == 0) {
        if (a.offset == b.offset) return a;
        return std::nullopt;
    }
    const Euclid e = euclid(a.grain, b.grain);
    const int64_t delta = (b.offset - a.offset) / e.g;
    const int64_t offset = a.offset + e.x * delta * a.grain;
    // The least common multiple; dividing before multiplying keeps the intermediate value small.
    const int64_t grain = a.grain / e.g * b.grain;
    // delta was truncated if the offsets differ by no multiple of the gcd, and then the two sides
    // disagree. For 1 + 4i and 0 + 2j, delta is -1 / 2 = 0, which gives 1 on one side and 0 on the
    // other: no common sector.
    if (offset != b.offset - e.y * delta * b.grain) return std::nullopt;
    return make_alignment(offset, grain);
}

// Disks are compared by pointer, so ranges of two separate records never meet, even with equal
// geometry.
std::optional<Range> intersect(const Range& a, const Range& b) {
    if (a.disk != b.disk) return std::nullopt;
    const int64_t start = std::max(a.start, b.start), end = std::min(a.end, b.end);
    if (start > end) return std::nullopt;
    return Range{a.disk, start, end - start + 1, end};
}

// The four positions must each have something in common, but the size limits are only narrowed:
// the minimum may end up above the maximum, which solve refuses.
std::optional<Constraint> intersect(const Constraint& a, const Constraint& b) {
    const auto sa = intersect(a.start_align, b.start_align);
    const auto ea = intersect(a.end_align, b.end_align);
    const auto sr = intersect(a.start_range, b.start_range);
    const auto er = intersect(a.end_range, b.end_range);
    if (!sa || !ea || !sr || !er) return std::nullopt;
    return Constraint{*sa, *ea, *sr, *er, std::max(a.min_size, b.min_size), std::min(a.max_size, b.max_size)};
}

// With a grain above 0 the sector must already lie on the alignment, because whole-grain steps
// keep it there but do not put it there. With grain 63 and the range 0 .. 1000, sector 1008 moves
// back by 63 to 945.
int64_t closest_inside(const Alignment& a, const Range* r, int64_t sector) {
    const auto inside = [&](int64_t s) { return !r || (s >= r->start && s <= r->end); };
    if (a.grain == 0) return sector == a.offset && inside(sector) ? sector : -1;
    if (r) {
        if (sector < r->start) sector += round_up(r->start - sector, a.grain);
        if (sector > r->end) sector -= round_up(sector - r->end, a.grain);
    }
    // A range narrower than the grain may hold no aligned sector; the steps above then jump across
    // it, and this last test turns that into -1.
    return inside(sector) ? sector : -1;
}

// The range has the last word, so the result can lie below the sector asked for: 990 with grain 63
// rounds up to 1008, is outside 0 .. 1000 and becomes 945. Grain 0 gives the offset whatever the
// sector.
int64_t align_up(const Alignment& a, const Range* r, int64_t sector) {
    const int64_t s = a.grain == 0 ? a.offset : round_up(sector - a.offset, a.grain) + a.offset;
    return r ? closest_inside(a, r, s) : s;
}

int64_t align_down(const Alignment& a, const Range* r, int64_t sector) {
    const int64_t s = a.grain == 0 ? a.offset : round_down(sector - a.offset, a.grain) + a.offset;
    return r ? closest_inside(a, r, s) : s;
}

// For sector 1 with grain 2 the candidates 2 and 0 are equally far, and the strict comparison
// picks 0.
int64_t align_nearest(const Alignment& a, const Range* r, int64_t sector) {
    const int64_t up = align_up(a, r, sector), down = align_down(a, r, sector);
    if (up == -1) return down;
    if (down == -1) return up;
    // 64-bit distances: past 2^31 sectors a 32-bit compare can pick the farther one.
    return distance(up, sector) < distance(sector, down) ? up : down;
}

// Fixes the start first, within what some allowed end and length can reach, then the end within
// what that start allows. With start 63, ends on the last sector of a 16065-sector cylinder and a
// request of 100 .. 200000 on 1000000 sectors, the end candidates are 192779 and 208844; the first
// is nearer, giving 63 .. 192779.
std::optional<Range> solve(const Constraint& k, const Range& g) {
    if (!g.disk || k.min_size > k.max_size) return std::nullopt;
    const int64_t n = int64_t(g.disk->disk_geometry.total_sectors);
    // Rounding down from the range's start and letting closest_inside step back in yields the
    // lowest allowed end; the next line finds the highest the same way from the other side.
    const int64_t first = align_down(k.end_align, &k.end_range, k.end_range.start);
    const int64_t last = align_up(k.end_align, &k.end_range, k.end_range.end);
    if (first == -1 || last == -1 || first > last || last < k.min_size) return std::nullopt;
    // The earliest useful start reaches the lowest end with the greatest length, and the latest
    // reaches the highest end with the smallest length. Starts outside this window cannot lead to
    // a valid end.
    const int64_t min_start = std::max<int64_t>(first - k.max_size + 1, 0);
    const int64_t max_start = last - k.min_size + 1;
    if (max_start < 0) return std::nullopt;
    const auto starts_raw = make_range(g.disk, min_start, max_start);
    if (!starts_raw) return std::nullopt;
    const auto starts = intersect(*starts_raw, k.start_range);
    if (!starts) return std::nullopt;
    const int64_t start = align_nearest(k.start_align, &*starts, g.start);
    if (start == -1) return std::nullopt;
    if (start + k.min_size - 1 > n - 1) return std::nullopt;
    // The length limits become limits on the end now that the start is known, cut off at the
    // disk's last sector.
    const auto ends_raw = make_range(g.disk, start + k.min_size - 1, std::min(start + k.max_size - 1, n - 1));
    if (!ends_raw) return std::nullopt;
    const auto ends = intersect(*ends_raw, k.end_range);
    if (!ends) return std::nullopt;
    const int64_t end = align_nearest(k.end_align, &*ends, g.end);
    if (end == -1) return std::nullopt;
    return make_range(g.disk, start, end);
}

} // namespace qor_move

namespace {

using namespace qor_move;

constexpr int64_t kTableLimit = 0xFFFFFFFFll; // starts and lengths the partition table can hold

// The caller passes the line, since `__LINE__` in here would name this template and not the place
// of the refusal.
template <class... A> void report(int line, qor::fmt::WFormat<A...> format, const A&... a) {
    qor_disk_report(libqordisk_get_thread_gui(), DLG_ERROR, u"partition_move", line,
                    u"qor_move_resize_partition_normal", format, a...);
}

// The disk's layout values; a geometry with a zero takes 255 heads and 63 sectors per track.
struct Geometry {
    // Sectors per track, tracks per cylinder, sectors per cylinder and total sectors, widened to
    // signed 64 bits for the solver's arithmetic.
    int64_t t, h, c, n;
};

Geometry geometry_of(const _DISK_INFOMATION* disk) {
    const QOR_DISK_GEOMETRY& g = disk->disk_geometry;
    Geometry r{g.sectors_per_track, g.tracks_per_cylinder, g.sectors_per_cylinder, int64_t(g.total_sectors)};
    // One zero replaces all three values together, so that c stays t * h; the total is kept.
    if (r.t == 0 || r.h == 0 || r.c == 0) r = {63, 255, 63 * 255, r.n};
    return r;
}

bool active(const BACKUP_PARTITION_INFO* p) {
    return qor_partition_is_active(p) != 0;
}

// Copies the fields unchecked, so start, end and length must already agree; the move calls
// set_range with the checked request before place relies on this.
Range range_of(const BACKUP_PARTITION_INFO* p) {
    return Range{p->disk, int64_t(p->start), int64_t(p->length), int64_t(p->end)};
}

void set_range(BACKUP_PARTITION_INFO* p, const Range& r) {
    p->start = UINT64(r.start);
    p->length = UINT64(r.length);
    p->end = UINT64(r.end);
}

// A stretch of a single sector counts as no room, because lower must be strictly below upper.
std::optional<Constraint> from_bounds(const _DISK_INFOMATION* disk, int64_t lower, int64_t upper) {
    if (lower >= upper) return std::nullopt;
    const auto r = make_range(disk, lower, upper);
    if (!r) return std::nullopt;
    return constraint_from_max(*r);
}

// The free stretch around the requested start on P's level, bounded by the other active records.
std::optional<Constraint> overlap_constraint(BACKUP_PARTITION_INFO* p, BACKUP_PARTITION_INFO* x,
                                             const Range& g) {
    const _DISK_INFOMATION* disk = p->disk;
    if (qor_partition_is_logical(p)) {
        // A logical stays between its neighbours in the list: its extended boot record is chained in
        // that order.
        int64_t lower = int64_t(x->start), upper = int64_t(x->end);
        // Inactive records, such as free space, are passed over, so the nearest active record on
        // each side sets the bound. Without one, the extended partition's own edge stays in force.
        for (BACKUP_PARTITION_INFO* r = p->prev; r; r = r->prev)
            if (active(r)) {
                lower = int64_t(r->end) + 1;
                break;
            }
        for (BACKUP_PARTITION_INFO* r = p->next; r; r = r->next)
            if (active(r)) {
                upper = int64_t(r->start) - 1;
                break;
            }
        return from_bounds(disk, lower, upper);
    }
    int64_t lower = 0, upper = int64_t(disk->disk_geometry.total_sectors) - 1;
    BACKUP_PARTITION_INFO* r = disk->parts;
    // Relies on the list being in start order. With neighbours at 63 .. 48194 and from 128520, a
    // requested start of 100 passes the first, raising lower to 48195, and stops at the second, so
    // the free stretch is 48195 .. 128519 although the request began inside a neighbour.
    for (; r; r = r->next) {
        if (!active(r) || r == p) continue;
        // A record starting right at lower leaves no gap before it, so the walk goes on to the
        // next gap instead of stopping at an empty one.
        if (int64_t(r->start) >= g.start && int64_t(r->start) > lower) break;
        lower = std::max(lower, int64_t(r->end) + 1);
    }
    if (r) upper = int64_t(r->start) - 1;
    return from_bounds(disk, lower, upper);
}

// Room for the extended boot records: a logical other than the first leaves a sector before it.
std::optional<Constraint> logical_overlap_constraint(BACKUP_PARTITION_INFO* p, BACKUP_PARTITION_INFO* x,
                                                     const Range& g) {
    // The number of sectors P itself needs in front of it: none for device number 5, one for the
    // others. The lambda below applies the same rule to the other logicals.
    const int64_t k = p->on_image.dev_num != 5 ? 1 : 0;
    const auto r_of = [](const BACKUP_PARTITION_INFO* r) {
        return r->on_image.dev_num != 5 ? int64_t(r->start) - 1 : int64_t(r->start);
    };
    int64_t lower = int64_t(x->start) + k + 1, upper = int64_t(x->end);
    for (BACKUP_PARTITION_INFO* r = x->first_logical; r; r = r->next) {
        if (!active(r) || r == p) continue;
        // Both sides count the sector in front, so gaps are measured from where each logical's
        // reserved space begins.
        if (r_of(r) >= g.start - k && r_of(r) > lower) {
            upper = r_of(r) - 1;
            break;
        }
        // If a logical ends at 73727 and P needs a sector in front, lower becomes 73729 and sector
        // 73728 stays free for the boot record.
        lower = std::max(lower, int64_t(r->end) + k + 1);
    }
    return from_bounds(p->disk, lower, upper);
}

// The size limits are left wide open, since the file system's limits come from size_constraint
// through the later intersection.
std::optional<Constraint> layout_constraint(const _DISK_INFOMATION* disk, Alignment sa, Alignment ea,
                                            int64_t s0, int64_t s1, int64_t e0, int64_t e1) {
    const auto sr = make_range(disk, s0, s1);
    const auto er = make_range(disk, e0, e1);
    if (!sr || !er) return std::nullopt;
    return Constraint{sa, ea, *sr, *er, 1, int64_t(disk->disk_geometry.total_sectors)};
}

// Pins the start to sector t, the second track of the disk, and the end to the last sector of a
// cylinder. For an extended partition with logicals, m keeps the end from falling before the last
// of them.
std::optional<Constraint> primary_start_constraint(const _DISK_INFOMATION* disk, const Geometry& geo,
                                                   const std::optional<Range>& m) {
    const auto ea = make_alignment(geo.c - 1, geo.c);
    if (m) return layout_constraint(disk, Alignment{geo.t, 0}, *ea, geo.t, geo.t, m->end, geo.n - 1);
    return layout_constraint(disk, Alignment{geo.t, 0}, *ea, geo.t, geo.n - 1, 0, geo.n - 1);
}

std::optional<Constraint> primary_constraint(const _DISK_INFOMATION* disk, const Geometry& geo,
                                             const std::optional<Range>& m) {
    const auto ea = make_alignment(geo.c - 1, geo.c);
    const Alignment sa{0, geo.c};
    if (m) {
        // Starts lie on cylinder boundaries from the second cylinder on, so none of them can come
        // before logicals that begin inside the first.
        if (m->start < geo.c) return std::nullopt;
        return layout_constraint(disk, sa, *ea, geo.c, m->start, m->end, geo.n - 1);
    }
    return layout_constraint(disk, sa, *ea, geo.c, geo.n - 1, 0, geo.n - 1);
}

// s counts only for its position within a cylinder: the start may fall in any cylinder at that
// same offset, and the end on a cylinder's last sector.
std::optional<Constraint> logical_constraint(const _DISK_INFOMATION* disk, const Geometry& geo,
                                             const BACKUP_PARTITION_INFO* x, int64_t s, bool whole) {
    const auto sa = make_alignment(s, geo.c);
    const auto ea = make_alignment(geo.c - 1, geo.c);
    // When the extended partition's first cylinder is excluded, the lowest sector is the next
    // cylinder boundary strictly after its start; the + 1 makes a start of 16065 give 32130.
    const int64_t lo = whole ? int64_t(x->start) : round_up(int64_t(x->start) + 1, geo.c);
    return layout_constraint(disk, *sa, *ea, lo, int64_t(x->end), lo, int64_t(x->end));
}

// The range the extended partition must keep covering for its logicals, counted from the start they
// were laid out for (X's on_image start) and moved along with the requested start.
std::optional<Range> extended_minimal_range(BACKUP_PARTITION_INFO* x, const Geometry& geo) {
    // Without an active logical numbered 5 there is no range to keep, and the extended partition
    // is placed like an ordinary primary.
    BACKUP_PARTITION_INFO* first = nullptr;
    for (BACKUP_PARTITION_INFO* r = x->first_logical; r && !first; r = r->next)
        if (active(r) && r->on_image.dev_num == 5) first = r;
    if (!first) return std::nullopt;
    int64_t start = int64_t(first->start) - geo.t, end = int64_t(first->end);
    for (BACKUP_PARTITION_INFO* r = x->first_logical; r; r = r->next) {
        if (!active(r) || r == first) continue;
        if (int64_t(r->start) < start) start = int64_t(r->start) - 2 * geo.t;
        if (int64_t(r->end) > end) end = int64_t(r->end);
    }
    // x->start already holds the request while on_image still holds the old start. Logicals
    // covering 57281 .. 92159, laid out for 55296 and requested at 105000, shift by 49704 to
    // 106985 .. 141863. If that would leave the disk, the unshifted range is used.
    const int64_t shift = int64_t(x->start) - int64_t(x->on_image.start);
    if (start + shift >= 0 && end + shift <= geo.n - 1) {
        start += shift;
        end += shift;
    }
    if (start < 0) start = 0;
    return make_range(x->disk, start, end);
}

// Lower head in one cylinder, else nearer to the requested start; a tie goes to b.
std::optional<Range> better(const std::optional<Range>& a, const std::optional<Range>& b, const Geometry& geo,
                            int64_t requested) {
    if (!a) return b;
    if (!b) return a;
    // Starts 16065 and 16128 share a cylinder, and head 0 wins over head 1 whatever was requested.
    // Starts 63 and 16065 do not, so for a request of 100 the distances 37 and 15965 decide for
    // 63.
    if (a->start / geo.c == b->start / geo.c)
        return (a->start / geo.t) % geo.h < (b->start / geo.t) % geo.h ? a : b;
    return distance(a->start, requested) < distance(b->start, requested) ? a : b;
}

// An empty internal constraint counts as a failed attempt, so callers can pass a builder's result
// straight in.
std::optional<Range> try_constraint(const Constraint& k, const std::optional<Constraint>& internal,
                                    const Range& g) {
    if (!internal) return std::nullopt;
    const auto both = intersect(k, *internal);
    if (!both) return std::nullopt;
    return solve(*both, g);
}

// Compares ends and does not rely on the list's order, because the result sets the extended
// partition's minimum size.
BACKUP_PARTITION_INFO* last_active_logical(BACKUP_PARTITION_INFO* x) {
    BACKUP_PARTITION_INFO* last = nullptr;
    for (BACKUP_PARTITION_INFO* r = x->first_logical; r; r = r->next)
        if (active(r) && (!last || r->end > last->end)) last = r;
    return last;
}

// The sizes P's file system allows, from its source, on the disk's whole range (starts and lengths
// kept within what the partition table holds).
std::optional<Constraint> size_constraint(BACKUP_PARTITION_INFO* p, BACKUP_PARTITION_INFO* x,
                                          const Geometry& geo) {
    // Below two sectors the ranges 0 .. n - 2 would be empty.
    if (geo.n < 2) return std::nullopt;
    const auto whole = make_range(p->disk, 0, std::min(geo.n - 2, kTableLimit - 1));
    // Ends are not held to the table limit, since a table entry stores start and length: an end
    // past 2^32 is allowed while both of those fit.
    const auto ends = make_range(p->disk, 0, geo.n - 2);
    if (!whole || !ends) return std::nullopt;
    Constraint k{kAny, kAny, *whole, *ends, 1, 1};
    if (p == x) {
        // The logicals keep their distance from the start they were laid out for.
        const BACKUP_PARTITION_INFO* last = last_active_logical(x);
        // With the last logical ending at 92159 and the old start at 55296, at least 36864 sectors
        // are needed. An empty extended partition gives 0, which the intersection with the free
        // stretch raises to 1.
        k.min_size = last ? int64_t(last->end) - int64_t(x->on_image.start) + 1 : 0;
        k.max_size = geo.n;
    } else {
        const auto* s = static_cast<const BACKUP_PARTITION_INFO*>(p->private_data);
        if (!s) return std::nullopt;
        const int64_t source = int64_t(s->length);
        FILE_SYSTEM_TYPE* fs = p->fs_type;
        // The file system's callbacks answer in bytes, hence the division; without a callback the
        // source's length stands in as the limit.
        const int64_t min_fs =
            fs && fs->ops && fs->ops->get_min_size ? int64_t(fs->ops->get_min_size(p) / SECTOR_SIZE) : source;
        const int64_t max_fs =
            fs && fs->ops && fs->ops->get_max_size ? int64_t(fs->ops->get_max_size(p) / SECTOR_SIZE) : source;
        // Room for the data and the file system's own minimum, but never more than the source's
        // length: with 48195 used sectors and a source of 32130 the minimum is 32130.
        k.min_size = std::min(std::max(int64_t(p->on_image.used_sectors), min_fs), source);
        const bool fallback = !fs || fs->type == 0;
        // Without a known file system the length may grow only to the next whole cylinder, enough
        // for an aligned end: 20000 becomes 32130 with 16065-sector cylinders.
        k.max_size = fallback ? round_up(source, geo.c) : std::max(source, max_fs);
        // A FAT copy lays the volume out afresh: keep to the sizes over which it keeps the FAT type of
        // the type byte. The source's own length is always fine (copied by sector).
        UINT64 fat_min = 0, fat_max = 0;
        if (fs && (fs->type == PART_TYPE_FAT16 || fs->type == PART_TYPE_FAT32) &&
            libqorfat_type_size_range(p->on_image.type, &fat_min, &fat_max)) {
            k.min_size = std::min(std::max(k.min_size, int64_t(fat_min)), source);
            k.max_size = std::min(k.max_size, int64_t(fat_max));
            // A source already outside the type's sizes may not grow. If it is below fat_min, the
            // line above has also set the minimum to the source's length, so the partition can
            // only be moved at exactly that length.
            if (k.max_size < source || source < int64_t(fat_min)) k.max_size = source;
        }
    }
    k.max_size = std::min(k.max_size, kTableLimit);
    return k;
}

// Unlinks P and inserts it again at its place in start order.
void resort(BACKUP_PARTITION_INFO* p) {
    _DISK_INFOMATION* disk = p->disk;
    BACKUP_PARTITION_INFO* x = qor_partition_is_logical(p) ? qor_extended_partition(disk) : nullptr;
    // A reference to the list's head, so that unlinking the first record updates the disk or the
    // extended partition itself.
    BACKUP_PARTITION_INFO*& head = x ? x->first_logical : disk->parts;
    // Only the direct neighbours are compared, which is enough because the other records were in
    // order before P changed.
    const bool ordered = (!p->prev || p->prev->start <= p->start) && (!p->next || p->next->start >= p->start);
    if (ordered) return;
    if (p->prev)
        p->prev->next = p->next;
    else
        head = p->next;
    if (p->next) p->next->prev = p->prev;
    p->next = p->prev = nullptr;
    qor_part_add(disk, p);
}

// Tries cylinder-aligned layouts first and drops the alignment only when none fits. P must already
// hold the request, which is read from its fields.
std::optional<Range> place(BACKUP_PARTITION_INFO* p, BACKUP_PARTITION_INFO* x, const Geometry& geo,
                           const Constraint& k) {
    const Range g = range_of(p);
    std::optional<Range> best;
    if (!qor_partition_is_logical(p)) {
        const std::optional<Range> m = p == x ? extended_minimal_range(x, geo) : std::nullopt;
        const auto s1 = try_constraint(k, primary_start_constraint(p->disk, geo, m), g);
        const auto s2 = try_constraint(k, primary_constraint(p->disk, geo, m), g);
        best = better(s1, s2, geo, g.start);
        if (!best) {
            // The fallback for primaries: any start and end in the free stretch, but from sector
            // 1, as sector 0 holds the master boot record.
            const auto all = make_range(p->disk, 1, geo.n - 1);
            if (all) best = try_constraint(k, constraint_from_max(*all), g);
        }
        return best;
    }
    const auto lo = logical_overlap_constraint(p, x, g);
    if (!lo) return std::nullopt;
    const auto k2 = intersect(k, *lo);
    if (!k2) return std::nullopt;
    const int64_t base = round_down(g.start, geo.c);
    const int64_t first_head = p->on_image.dev_num != 5 ? 1 : 0;
    // The lowest head at which P may start inside the extended partition's own first cylinder.
    // With that partition on a cylinder boundary it is 1 for device number 5 and 2 for the others;
    // lower heads must wait for the next cylinder.
    const int64_t min_head = 1 + (int64_t(x->start) % geo.c) / geo.t + first_head;
    // Each head gives its own start offset within the cylinder, up to head 4 at most.
    for (int64_t h = first_head; h < std::min<int64_t>(geo.h, 5); ++h) {
        const int64_t s = base + h * geo.t;
        const auto candidate = try_constraint(*k2, logical_constraint(p->disk, geo, x, s, min_head <= h), g);
        // The current best goes second, so on equal terms the lower head tried earlier is kept.
        best = better(candidate, best, geo, g.start);
    }
    if (!best) best = try_constraint(k, lo, g);
    return best;
}

} // namespace

// The limits are worked out before P is written, so the early returns need no undo; only a failed
// place has to restore the three fields.
int qor_move_resize_partition_normal(BACKUP_PARTITION_INFO* p) {
    if (!p || !p->disk) return 0;
    _DISK_INFOMATION* disk = p->disk;
    if (disk->disk_type != DEVICE_RESTORE) {
        // Moving a live disk's entry would leave its file system behind.
        report(__LINE__, u"partition %I64u-%I64u is not on a restore disk: not moved.", UINT64(p->start),
               UINT64(p->end));
        return 0;
    }
    if (!active(p)) return 0;
    const Geometry geo = geometry_of(disk);
    BACKUP_PARTITION_INFO* x = qor_extended_partition(disk);
    if (qor_partition_is_logical(p) && !x) return 0;
    const auto size = size_constraint(p, x, geo);
    if (!size) return 0;
    const UINT64 saved_start = p->start, saved_length = p->length, saved_end = p->end;
    const auto requested = make_range(disk, int64_t(p->start), int64_t(p->end));
    // A negative start given by the caller arrives as a huge unsigned value, and this test refuses
    // it along with ranges off the disk.
    if (p->start > UINT64(INT64_MAX) || p->end > UINT64(INT64_MAX) || !requested) return 0;
    const auto overlap = overlap_constraint(p, x, *requested);
    const auto k = overlap ? intersect(*size, *overlap) : std::nullopt;
    if (!k) return 0;
    // Makes the length follow from start and end, so a stale length in the request does no harm;
    // the saved one comes back on refusal.
    set_range(p, *requested);
    const auto placed = place(p, x, geo, *k);
    if (!placed) {
        p->start = saved_start;
        p->length = saved_length;
        p->end = saved_end;
        return 0;
    }
    set_range(p, *placed);
    // Must follow set_range, because the order check compares P's new start with its neighbours.
    resort(p);
    return 1;
}

int qor_adjust_logical_partitions(_DISK_INFOMATION* disk, UINT64 previous_start) {
    BACKUP_PARTITION_INFO* x = disk ? qor_extended_partition(disk) : nullptr;
    if (!x) return 0;
    const int64_t shift = int64_t(x->start) - int64_t(previous_start);
    const int64_t n = int64_t(disk->disk_geometry.total_sectors);
    // A first pass checks the active logicals and writes nothing, so a refusal cannot leave some
    // of them shifted and others not.
    for (BACKUP_PARTITION_INFO* r = x->first_logical; r; r = r->next) {
        if (!active(r)) continue;
        const int64_t s = int64_t(r->start) + shift, e = int64_t(r->end) + shift;
        // The start must lie strictly after the extended partition's start, whose first sector
        // holds an extended boot record.
        if (s <= int64_t(x->start) || e > int64_t(x->end) || e > n - 1) {
            qor_disk_report(
                libqordisk_get_thread_gui(), DLG_ERROR, u"partition_move", __LINE__,
                u"qor_adjust_logical_partitions",
                u"logical partition %I64d-%I64d would lie outside its extended partition %I64u-%I64u.", s, e,
                UINT64(x->start), UINT64(x->end));
            return 0;
        }
    }
    if (shift != 0) {
        for (BACKUP_PARTITION_INFO* r = x->first_logical; r; r = r->next) {
            r->start = UINT64(int64_t(r->start) + shift);
            r->end = UINT64(int64_t(r->end) + shift);
            r->on_image.start = r->start;
            r->on_image.sectors = r->length;
        }
    }
    // Updated even for a shift of 0, since the extended partition may have kept its start and
    // changed only its length.
    x->on_image.start = x->start;
    x->on_image.sectors = x->length;
    return 1;
}
