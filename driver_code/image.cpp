// Snapshot chains and sector reads: the chain of an image partition, its combined run vector, the unit
// location segments, unit frames with their checks, inflating (partial units into the unit cache, whole
// units straight into the caller's buffer, runs of them side by side), and the image partition operation
// table.
#include "image.h"

#include "QorError.h"
#include "QorHeap.h"
#include "QorPub.h"
#include "image_misc.h"
#include "vyx_codec.h"
#include "win_disk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr const WCHAR* kSource = u"..\\driver_code\\image";
#define REPORT(...) QOR_IMG_REPORT(kSource, __VA_ARGS__)

constexpr DWORD kInflateTries = 11;                                      // the first try and 10 more
constexpr DWORD kAbortRetryIgnore = DLG_RETRY | DLG_IGNORE | DLG_CANCEL; // button set 112

// Units delivered after "Ignore" (zeros, or data whose CRC differs), so a job can tell it read damage.
std::atomic<DWORD> g_ignoredUnits{0};

// The comparison with this file's operation table is what makes the cast valid: private_data of a
// partition with other operations may be of another type. Null in gives null out, so callers can
// test this one result.
IMAGE_PART_DATA* data_of(BACKUP_PARTITION_INFO* p) {
    if (!p || !p->private_data || p->ops != &qor_image_part_ops) return nullptr;
    return static_cast<IMAGE_PART_DATA*>(p->private_data);
}

_STORAGE_DATA_* storage_of(IMAGE_PART_DATA* d) {
    return d && d->psnap ? d->psnap->pstorage : nullptr;
}

DWORD frame_overhead(const SNAP_DATA* snap) {
    return vyx_frame_overhead(snap->version_major, snap->version_minor);
}

// The calling thread's codec, kept for the thread's life.
VYX_CODEC* thread_codec() {
    struct Holder {
        VYX_CODEC* codec = vyx_codec_new();
        ~Holder() { vyx_codec_free(codec); }
    };
    // Built on the thread's first call and freed when the thread ends. Two threads therefore do
    // not get the same codec from here.
    thread_local Holder h;
    return h.codec;
}

// Inflate threads for runs of whole units (the calling thread counts as one).
std::atomic<DWORD> g_inflateThreads{0};

// A value that was set wins, and 0 means choose. hardware_concurrency may return 0 when it does
// not know, which counts as one thread. So 16 processors give 4, 2 give 2 and unknown gives 1.
DWORD inflate_threads() {
    const DWORD set = g_inflateThreads.load(std::memory_order_relaxed);
    if (set) return set;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw >= 4 ? 4 : hw ? hw : 1;
}

// ---- members and chains ----

bool expand_snap_part_vector(IMAGE_PART_DATA* d) {
    // Grows by 32 slots. When the allocation fails, the old array, its capacity and its contents
    // stay as they were.
    const DWORD capacity = d->snap_part_capacity + 32;
    auto* v = static_cast<BACKUP_PARTITION_INFO**>(
        libqorpub_xmalloc(capacity * (DWORD)sizeof(BACKUP_PARTITION_INFO*)));
    if (!v) return false;
    // On the first call the old pointer is null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (d->snap_count) std::memcpy(v, d->snap_part_vector, d->snap_count * sizeof(BACKUP_PARTITION_INFO*));
    libqorpub_xfree(d->snap_part_vector);
    d->snap_part_vector = v;
    d->snap_part_capacity = capacity;
    return true;
}

// The parent snapshot of a dependent member: its packed time and inner_seq, and (for snapshots written
// with the parent's first volume) its first volume, so two snapshots of one minute are told apart.
SNAP_DATA* find_parent_snap(_STORAGE_DATA_* s, const IMAGE_PART_DATA* child) {
    // Snapshots before 3.4 are matched by time and inner_seq alone, so the first match in
    // snap_vector order is taken.
    const bool by_first_vol =
        !qor_img_version_before(child->psnap->version_major, child->psnap->version_minor, 3, 4);
    for (DWORD i = 0; i < s->snap_count; ++i) {
        SNAP_DATA* p = s->snap_vector[i];
        if (p->time == child->parent_time && p->inner_seq == child->parent_seq &&
            (!by_first_vol || p->first_vol == child->parent_first_vol))
            return p;
    }
    return nullptr;
}

// A parent is taken only for a partition of the same place and length (the chain signature alone may
// name another partition when it is damaged). 0, -1 reported.
int check_parent_place(const BACKUP_PARTITION_INFO* part, const BACKUP_PARTITION_INFO* parent) {
    if (parent->start == part->start && parent->length == part->length) return 0;
    REPORT(u"the parent found for partition %I64u-%I64u by its chain signature lies at %I64u-%I64u",
           (UINT64)part->start, (UINT64)part->end, (UINT64)parent->start, (UINT64)parent->end);
    return -1;
}

// Fills snap_part_vector from newest to oldest: part itself at index 0, its parent at 1, and so on
// down to a self-contained member or a snapshot of kind 1. These indexes matter later, because
// build_snap_run_vector stores them in the merged runs. The caller must already know that part has
// image data and a storage, since neither is tested here.
int make_snap_part_vectors(BACKUP_PARTITION_INFO* part) {
    IMAGE_PART_DATA* d = data_of(part);
    _STORAGE_DATA_* s = storage_of(d);
    // An array from an earlier open is reused, and its old entries count for nothing once the
    // count is 0.
    d->snap_count = 0;
    if (!d->snap_part_vector && !expand_snap_part_vector(d)) {
        REPORT(u"!expand_snap_part_vector(ppart)");
        return -1;
    }
    // Parents are looked up by this signature, so 0 is refused as a key. The test comes before the
    // kind test, so it applies to a baseline too.
    if (d->signature == 0) {
        REPORT(u"signature == 0");
        return -1;
    }
    d->snap_part_vector[d->snap_count++] = part;
    if (d->psnap->kind == 1) return 0;
    IMAGE_PART_DATA* last = d;
    while (!last->self_contained) {
        SNAP_DATA* parent = find_parent_snap(s, last);
        if (!parent) {
            REPORT(u"!plast_snap");
            return -1;
        }
        // The key is the signature of the partition being opened, not that of the last member
        // found, so one signature has to run through the whole chain.
        BACKUP_PARTITION_INFO* temp = libqorimg_get_part_from_signature(parent->disks, d->signature);
        IMAGE_PART_DATA* td = data_of(temp);
        // Also covers a lookup that found nothing, as data_of gives null for null.
        if (!td) {
            REPORT(u"!temp");
            return -1;
        }
        if (check_parent_place(part, temp) < 0) return -1;
        // Without this test two snapshots that name each other as parent would keep the loop
        // running and the array growing.
        for (DWORD i = 0; i < d->snap_count; ++i)
            if (d->snap_part_vector[i] == temp) {
                REPORT(u"the chain of parents loops back to itself: parent_seq=%lu, parent_time=%I64d",
                       last->parent_seq, last->parent_time);
                return -1;
            }
        if (d->snap_count == d->snap_part_capacity && !expand_snap_part_vector(d)) {
            REPORT(u"!expand_snap_part_vector(ppart)  2222");
            return -1;
        }
        d->snap_part_vector[d->snap_count++] = temp;
        last = td;
        if (td->psnap->kind == 1) break; // a baseline holds everything
    }
    return 0;
}

// The checks a run list allows (it carries no checksum of its own): runs in increasing order, apart,
// inside the partition; their sectors are the data stream, which fills the units the record counts, and
// which holds every kept used sector of a self-contained partition (a dependent one holds a part of
// them). A start moved without breaking any of these cannot be seen. 0 sound, -1 reported.
int check_run_list(const PART_ON_IMAGE& rec, const flat_run* runs, size_t count) {
    // end is the first sector after the previous run and stream the sum of the run lengths. Runs
    // 0+40 and 100+300 take end to 40 and then 400, and stream to 340.
    UINT64 end = 0, stream = 0;
    for (size_t i = 0; i < count; ++i) {
        const flat_run& r = runs[i];
        // Added in 64 bits, because a begin near the top of the 32-bit range plus a length would
        // wrap to a small number and pass the range test.
        const UINT64 e = (UINT64)r.Begin + r.Number;
        // A run may begin exactly where the previous one ended, so neighbouring runs are accepted;
        // qor_read_snap_sectors relies on reading across them.
        if ((r.Number & FLAT_RUN_MINUS) || r.Number == 0 || (i && r.Begin < end) || e > rec.sectors ||
            e > 0xFFFFFFFFull) {
            REPORT(
                u"read part runs: run %lu (%lu+%lu) is out of order, overlaps or lies past the partition's "
                u"%I64u sectors",
                (DWORD)i, r.Begin, r.Number, (UINT64)rec.sectors);
            return -1;
        }
        end = e;
        stream += r.Number;
    }
    // The minimum keeps the subtraction from wrapping: 100 used and 120 excluded sectors give 0
    // kept.
    const UINT64 kept = rec.used_sectors - std::min<UINT64>(rec.excluded_sectors, rec.used_sectors);
    const UINT64 units = rec.plain_bytes / COMPRESS_UNIT_SIZE;
    // The expected count is one more than the full units of 256 sectors, even when the stream ends
    // on a unit boundary: 340 sectors make 2 units, 512 make 3 and an empty stream makes 1.
    if (stream / COMPRESS_UNIT_SECTORS + 1 != units ||
        (rec.self_contained ? stream != kept : stream > kept)) {
        REPORT(u"read part runs: the runs hold %I64u sectors; the record counts %I64u units and %I64u kept "
               u"used sectors",
               stream, units, kept);
        return -1;
    }
    return 0;
}

// Loads the member's run list, which may continue over several volumes. The old list is dropped
// first and the new one is stored after the whole list has passed its checks, so a failure leaves
// the member with null arrays and a count of 0.
int read_part_runs(_STORAGE_DATA_* s, IMAGE_PART_DATA* d) {
    if (!d) {
        REPORT(u"read part runs: !part_data");
        return -1;
    }
    libqorpub_xfree(d->run_buff);
    libqorpub_xfree(d->run_begin_in_image);
    d->run_buff = nullptr;
    d->run_begin_in_image = nullptr;
    d->run_count = 0;
    d->stream_sectors = 0;
    const PART_ON_IMAGE& rec = d->partition->on_image;
    DWORD remaining = rec.run_bytes;
    // An empty list is still checked against the record: it fits a count of one unit and, for a
    // self-contained partition, no kept sectors.
    if (remaining == 0) return check_run_list(rec, nullptr, 0);
    if (remaining % sizeof(flat_run)) {
        REPORT(u"read part runs: invalid run data");
        return -1;
    }
    std::vector<flat_run> raw;
    // A volume number above 0x7FFFFFFF becomes negative here and is refused at the top of the
    // loop.
    LONG vol = (LONG)rec.run_vol;
    INT64 offset = (INT64)rec.run_offset;
    // hops bounds the walk, so a large run_bytes cannot drive it through volume numbers without
    // end.
    for (DWORD hops = 0; remaining; ++hops) {
        if (vol < 0 || hops >= VYX_MAX_VOLUMES) {
            REPORT(u"read part runs: invalid run data");
            return -1;
        }
        if (qor_img_open_snap_volume(s, d->psnap, vol) < 0) {
            REPORT(u"read part runs: image_open_image_file failed!!");
            return -1;
        }
        // The layout fields in s are those of the volume just opened, so this has to follow the
        // open.
        if (offset < 0) offset = (INT64)s->data_start; // continued at the next volume's data area
        if ((UINT64)offset < s->data_start || (UINT64)offset > s->loc_table_offset) {
            REPORT(u"read part runs: invalid run data");
            return -1;
        }
        // Takes what lies before the location table and leaves the rest to the next volume. With
        // 800 bytes remaining and 480 up to the table, 480 are read here and 320 in the next
        // volume. n is 0 when the offset is right at the table, and the walk then simply moves on.
        const DWORD n = (DWORD)std::min<UINT64>(remaining, s->loc_table_offset - (UINT64)offset);
        // A run record is not split between two volumes, so each piece must hold whole records.
        if (n % sizeof(flat_run)) {
            REPORT(u"read part runs: invalid run data");
            return -1;
        }
        if (n) {
            if (qor_file_llseek(s->fd, offset, 0) < 0) {
                REPORT(u"read part runs: qor_file_llseek failed failed: %d", (int)GetLastError());
                return -1;
            }
            const size_t at = raw.size();
            // Grows by what this volume's data area offers, not by the total that the record
            // claims.
            raw.resize(at + n / sizeof(flat_run));
            if (qor_file_read(s->fd, raw.data() + at, n) != n) {
                REPORT(u"read image failed (nread != size), %s!", s->name);
                return -1;
            }
        }
        remaining -= n;
        // Stops before the increment would overflow a LONG.
        if (vol == 0x7FFFFFFF) break;
        ++vol;
        offset = -1;
    }
    if (remaining) {
        REPORT(u"read part runs: invalid run data");
        return -1;
    }
    const std::vector<flat_run>& runs = raw;
    if (check_run_list(rec, runs.data(), runs.size()) < 0) return -1;
    const DWORD bytes = (DWORD)(runs.size() * sizeof(flat_run));
    d->run_buff = static_cast<flat_run*>(libqorpub_xmalloc(bytes));
    if (!d->run_buff) {
        REPORT(u"read part runs: out of memory, !part_data->run_buff");
        return -1;
    }
    d->run_begin_in_image = static_cast<UINT64*>(libqorpub_xmalloc((DWORD)(runs.size() * sizeof(UINT64))));
    if (!d->run_begin_in_image) {
        REPORT(u"out of memory, !part_data->run_begin_in_image");
        libqorpub_xfree(d->run_buff);
        d->run_buff = nullptr;
        return -1;
    }
    std::memcpy(d->run_buff, runs.data(), bytes);
    // run_begin_in_image holds the position in the data stream where each run starts. Runs 0+40
    // and 100+300 get 0 and 40, and stream_sectors becomes 340. qor_read_snap_sectors uses it to
    // turn a partition sector into a stream position.
    UINT64 position = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        d->run_begin_in_image[i] = position;
        position += runs[i].Number;
    }
    d->run_count = (DWORD)runs.size();
    d->stream_sectors = position;
    return 0;
}

// Appends one location segment to the member's list, that of the next volume. The segments already
// loaded tell which volume is due and how many units precede it: with start_vol 3 and two segments
// of 500 and 700 units, volume 5 is read and its units start at 1200. find_unit_loc calls this
// again whenever it needs a later unit, and the failure past end_vol is what ends its search.
int read_one_image_location(_STORAGE_DATA_* s, IMAGE_PART_DATA* d) {
    const PART_ON_IMAGE& rec = d->partition->on_image;
    if (rec.start_vol > rec.end_vol) {
        REPORT(u"start_vol > end_vol");
        return -1;
    }
    DWORD loaded = 0;
    UINT64 unit_begin = 0;
    IMAGE_LOCATION** tail = &d->loc_list;
    for (; *tail; tail = &(*tail)->next) {
        ++loaded;
        unit_begin += (*tail)->loc_count;
    }
    const UINT64 which = (UINT64)rec.start_vol + loaded;
    if (which > rec.end_vol || which > 0x7FFFFFFF) {
        REPORT(u"which_image > end_vol");
        return -1;
    }
    if (qor_img_open_snap_volume(s, d->psnap, (LONG)which) < 0) {
        REPORT(u"image_open_image_file failed!");
        return -1;
    }
    // The record's index applies to the first volume. In a volume that continues the partition,
    // its segment is record 0.
    const DWORD index = which == rec.start_vol ? rec.unit_info_index : 0;
    if (index >= s->unit_info_count) {
        REPORT(u"read unit info: index %lu of %lu records, %s", index, s->unit_info_count, s->name);
        return -1;
    }
    alignas(8) VYX_UNIT_INFO info;
    if (qor_file_pos_read(s->fd, (INT64)(s->unit_info_offset + (UINT64)index * sizeof info), &info,
                          sizeof info) != sizeof info) {
        REPORT(u"read unit info failed, %s", s->name);
        return -1;
    }
    // The segment's entries lie in the location table, its frames in the data area.
    const UINT64 table = s->loc_table_offset, table_end = s->unit_info_offset;
    // The offset is compared first, so the subtraction that limits loc_bytes cannot wrap. The last
    // test keeps unit numbers within the DWORD fields of the node.
    if (info.loc_bytes % sizeof(UINT64) || info.loc_offset > table_end - table ||
        info.loc_bytes > table_end - table - info.loc_offset || info.data_start > info.data_end ||
        info.data_start < s->data_start || info.data_end > table ||
        unit_begin + info.loc_bytes / sizeof(UINT64) > 0xFFFFFFFFull) {
        REPORT(u"read location: invalid unit info, %s", s->name);
        return -1;
    }
    // next is not assigned below, and loc_buff is not assigned for a segment without entries, so
    // this relies on libqorpub_xmalloc handing out zeroed memory.
    auto* node = static_cast<IMAGE_LOCATION*>(libqorpub_xmalloc(sizeof(IMAGE_LOCATION)));
    if (!node) {
        REPORT(u"out of memory, !pLoc");
        return -1;
    }
    if (info.loc_bytes) {
        node->loc_buff = static_cast<UINT64*>(libqorpub_xmalloc(info.loc_bytes));
        // The node is linked in at the very end, so freeing both blocks here leaves the list
        // unchanged.
        if (!node->loc_buff || qor_file_pos_read(s->fd, (INT64)(table + info.loc_offset), node->loc_buff,
                                                 info.loc_bytes) != info.loc_bytes) {
            REPORT(u"read location failed, %s", s->name);
            libqorpub_xfree(node->loc_buff);
            libqorpub_xfree(node);
            return -1;
        }
    }
    node->data_start = (INT64)info.data_start;
    node->data_end = (INT64)info.data_end;
    node->unit_begin = (DWORD)unit_begin;
    // May be 0. Such a segment matches no unit, but it still counts as a loaded volume, so the
    // next call goes on to the following one.
    node->loc_count = info.loc_bytes / (DWORD)sizeof(UINT64);
    node->vol = (DWORD)which;
    *tail = node;
    return 0;
}

// Makes a member ready to read: its previous data goes, then its runs and first location segment
// are loaded; later segments come on demand. build_snap_run_vector passes true for reset_cache.
// qor_read_snap_sectors passes false, since it may restart a member in the middle of a read while
// the cache holds units of other members.
int qor_start_read_snap(_STORAGE_DATA_* s, BACKUP_PARTITION_INFO* member, bool reset_cache) {
    IMAGE_PART_DATA* d = data_of(member);
    s->part = member;
    s->part_data = d;
    qor_img_release_member(d);
    if (read_part_runs(s, d) < 0) {
        REPORT(u"read_part_runs failed");
        return -1;
    }
    if (read_one_image_location(s, d) < 0) {
        REPORT(u"read_one_image_location failed");
        return -1;
    }
    // Set after both loads have succeeded, so a member that failed to start is started again by
    // the next read that needs it.
    d->started = TRUE;
    if (reset_cache) qor_img_reset_cache(s);
    return 0;
}

// Merges the runs of the chain into one list that names, for each stretch of sectors, the newest
// member holding it. If the baseline at index 2 has 0+400 and the partition at index 0 has 100+50,
// sectors 0-99 and 150-399 come from member 2 and 100-149 from member 0.
int build_snap_run_vector(BACKUP_PARTITION_INFO* part) {
    IMAGE_PART_DATA* d = data_of(part);
    _STORAGE_DATA_* s = storage_of(d);
    if (!d->snap_part_vector || d->snap_count < 1) {
        REPORT(u"!part_data->snap_part_vector || part_data->snap_count < 1");
        return -1;
    }
    // This loads the run_buff of the members, which the merge below reads. It also leaves s->part
    // at the oldest member, so qor_start_read_part sets that state again afterwards.
    for (DWORD i = 0; i < d->snap_count; ++i)
        if (qor_start_read_snap(s, d->snap_part_vector[i], true) < 0) {
            REPORT(u"qor_start_read_snap(temp) < 0");
            return -1;
        }
    image_run_vector* result = nullptr;
    // Runs from the oldest member down to index 0, so that newer runs are laid over older ones;
    // the opposite order would bring back old data.
    for (DWORD i = d->snap_count; i-- > 0;) {
        IMAGE_PART_DATA* m = data_of(d->snap_part_vector[i]);
        // flat only borrows run_buff. The index i becomes the snapshot number of the runs, and
        // qor_image_read_sectors uses it to pick the member from snap_part_vector.
        flat_run_vector flat{m->run_buff, m->run_count, m->run_count};
        image_run_vector* v = libqorpub_run_flat_to_image(&flat, i);
        if (!v || v->count != m->run_count) {
            libqorpub_release_image_run_vector(v);
            libqorpub_release_image_run_vector(result);
            return -1;
        }
        if (!result) {
            result = v;
            continue;
        }
        // The result is a vector of its own, so both inputs are released, also when the overlay
        // failed.
        image_run_vector* laid = libqorpub_overlap_vector(result, v); // v (newer) over the result
        libqorpub_release_image_run_vector(result);
        libqorpub_release_image_run_vector(v);
        if (!laid) return -1;
        result = laid;
    }
    // Replaced once the whole merge has succeeded; on the failure paths above the partition's
    // prun_vector is left untouched.
    libqorpub_release_image_run_vector(d->prun_vector);
    d->prun_vector = result;
    return 0;
}

// Makes the partition's chain the one being read, opening it when it is not open.
int open_chain(BACKUP_PARTITION_INFO* part) {
    IMAGE_PART_DATA* d = data_of(part);
    _STORAGE_DATA_* s = storage_of(d);
    if (!d || !s) return -1;
    // These three are what an open leaves behind. A partition that was closed, or whose open
    // failed, lacks at least one of them and is opened from the start, so a read does not need an
    // open before it.
    if (!d->prun_vector || !d->snap_part_vector || d->snap_count == 0) return qor_start_read_part(part);
    if (!s->cache_buff && qor_img_take_buffers(s) < 0) return -1;
    s->read_snap = d->psnap;
    s->read_chain = part;
    return 0;
}

// ---- units ----

IMAGE_LOCATION* find_unit_loc(_STORAGE_DATA_* s, IMAGE_PART_DATA* d, UINT64 unit) {
    if (!d->loc_list && read_one_image_location(s, d) < 0) {
        REPORT(u"read_one_image_location failed");
        return nullptr;
    }
    // Searches the loaded segments and loads one more volume's segment after each miss. If units
    // 0-499 are loaded and 800 is wanted, the next segment, say 500-1199, is loaded and found on
    // the second pass. It ends at the latest when read_one_image_location has no volume left.
    for (;;) {
        for (IMAGE_LOCATION* n = d->loc_list; n; n = n->next)
            if (n->unit_begin <= unit && unit < (UINT64)n->unit_begin + n->loc_count) return n;
        if (read_one_image_location(s, d) < 0) {
            REPORT(u"read_one_image_location failed");
            REPORT(u"return NULL");
            return nullptr;
        }
    }
}

// Units are numbered per member, so the number alone is not enough: unit 5 of the baseline and
// unit 5 of a newer member hold different data.
IMAGE_CACHE_SLOT* cache_lookup(_STORAGE_DATA_* s, BACKUP_PARTITION_INFO* member, INT64 unit) {
    for (IMAGE_CACHE_SLOT& slot : s->cache)
        if (slot.unit == unit && slot.member == member && slot.buffer) return &slot;
    return nullptr;
}

// Empty slots go first, from the last one down. Otherwise the smallest counter loses. Counters are
// given when a unit is loaded and a hit does not renew them, so the unit loaded longest ago is
// replaced, however recently it was used.
IMAGE_CACHE_SLOT* cache_victim(_STORAGE_DATA_* s) {
    for (int i = IMG_CACHE_SLOTS - 1; i >= 0; --i)
        if (s->cache[i].unit == -1) return &s->cache[i];
    IMAGE_CACHE_SLOT* oldest = &s->cache[0];
    for (IMAGE_CACHE_SLOT& slot : s->cache)
        if (slot.counter < oldest->counter) oldest = &slot;
    return oldest;
}

// The buffer pointer stays, since it is the slot's fixed place in the storage's cache block, set
// by qor_img_reset_cache.
void empty_slot(IMAGE_CACHE_SLOT* slot) {
    slot->unit = -1;
    slot->counter = -1;
    slot->chain_index = -1;
    slot->member = nullptr;
}

// Where a unit frame lies in its volume.
struct FramePos {
    UINT64 at;
    DWORD len;
    INT64 file_left; // bytes of the data area from the frame on
};

// Finds unit i of the segment in its volume (opened here) and checks the frame's length against the
// format and the volume's data area. False after a report, or silently with quiet.
bool unit_frame(_STORAGE_DATA_* s, IMAGE_PART_DATA* d, IMAGE_LOCATION* loc, DWORD i, FramePos* pos,
                bool quiet = false) {
    if (i >= loc->loc_count) {
        if (!quiet)
            REPORT(u"%s: unit_num >= pLoc->loc_count-1: unit_num: %ld pLoc->loc_count: %ld",
                   u"load_cache_unit", (LONG)i, (LONG)loc->loc_count);
        return false;
    }
    // The table holds frame starts alone. A frame ends where the next one starts, or at data_end
    // for the last. Starts 4096 and 54096 with data_end 80000 give lengths of 50000 and 25904.
    const UINT64 at = loc->loc_buff[i];
    const UINT64 end = i + 1 < loc->loc_count ? loc->loc_buff[i + 1] : (UINT64)loc->data_end;
    // loc_table_offset and data_start below belong to whichever volume is open, so the open has to
    // come first.
    if (qor_img_open_snap_volume(s, d->psnap, (LONG)loc->vol) < 0) {
        if (!quiet) REPORT(u"image_open_image_file failed!");
        return false;
    }
    const DWORD overhead = frame_overhead(d->psnap);
    const INT64 file_left = (INT64)(s->loc_table_offset - std::min<UINT64>(at, s->loc_table_offset));
    // An end before the start becomes the largest value, which the maximum-length test then
    // refuses.
    const UINT64 length = end >= at ? end - at : ~0ull;
    // The length must exceed the overhead, so that at least one byte of compressed data is left.
    if (length > COMPRESS_UNIT_MAX_FRAME || length <= overhead || at < s->data_start ||
        end > s->loc_table_offset) {
        if (!quiet)
            REPORT(
                u"compress_unit_len > Z_BUFSIZE: loc_count = %ld, unit_begin = %ld, compress_unit_len = %ld, "
                u"file_left = %I64d",
                (LONG)loc->loc_count, (LONG)loc->unit_begin, (LONG)length, file_left);
        return false;
    }
    *pos = FramePos{at, (DWORD)length, file_left};
    return true;
}

// Reads len bytes at offset at of the open volume. False after a report (quiet: silently) naming the
// volume and the system's own text for the error, or how far the volume reached.
bool read_volume(_STORAGE_DATA_* s, UINT64 at, DWORD len, BYTE* buffer, bool quiet = false) {
    if (qor_file_llseek(s->fd, (INT64)at, 0) < 0) {
        if (!quiet) REPORT(u"qor_file_llseek failed: %s\n", s->name);
        return false;
    }
    // Cleared so that an error found after a short read belongs to this read. If it is still 0,
    // the volume simply ended early.
    SetLastError(0);
    const DWORD got = qor_file_read(s->fd, buffer, len);
    if (got == len) return true;
    if (quiet) return false;
    const DWORD err = GetLastError();
    if (err)
        REPORT(u"nlen != compress_unit_len, %s: %s\n", s->name, (const WCHAR*)QorFormatMessage((LONG)err));
    else
        REPORT(u"nlen != compress_unit_len, %s: the volume ends inside the unit frame at offset %I64d\n",
               s->name, (INT64)at);
    return false;
}

// Unit i of the segment into dest (131,072 bytes): reads the frame, checks it, inflates it (trying again
// before asking) and checks the plain CRC. 1 delivered, 0 delivered as zeros after "Ignore" (not to be
// kept), -1 failed.
int load_unit(_STORAGE_DATA_* s, IMAGE_PART_DATA* d, IMAGE_LOCATION* loc, DWORD i, const FramePos& pos,
              BYTE* dest) {
    const DWORD overhead = frame_overhead(d->psnap);
    // For snapshots before 3.3 the plain CRC is not compared, and a unit that inflates without
    // error counts as good.
    const bool check_crc = !qor_img_version_before(d->psnap->version_major, d->psnap->version_minor, 3, 3);
    // One buffer for the whole storage, so two loads on the same storage must not run at once.
    // unit_frame has already limited pos.len to COMPRESS_UNIT_MAX_FRAME.
    BYTE* frame = s->read_buff;
    VYX_CODEC* codec = thread_codec();
    // Comes round again just for the Retry answer, with a fresh read of the frame.
    for (;;) {
        if (!read_volume(s, pos.at, pos.len, frame)) return -1;
        VYX_FRAME_VIEW v;
        // A frame that fails here is an error without a question. The user is asked about frames
        // that pass and then do not inflate or do not match their plain CRC.
        switch (vyx_parse_frame(frame, pos.len, overhead, &v)) {
        case VYX_FRAME_OK:
            break;
        case VYX_FRAME_BAD_START_MAGIC:
            REPORT(u"COMPRESS_UNIT_START_MAGIC error, %s\n", s->name);
            return -1;
        case VYX_FRAME_BAD_END_MAGIC:
            REPORT(u"COMPRESS_UNIT_END_MAGIC error, %s\n", s->name);
            return -1;
        default:
            REPORT(u"CRC32 error, %s\n", s->name);
            return -1;
        }
        DWORD answer = 0;
        bool inflated = false, crc_ok = false;
        // These tries repeat the inflating on the bytes already in memory and do not read the
        // volume again.
        for (DWORD tries = 0; tries < kInflateTries && !crc_ok; ++tries) {
            inflated = false;
            DWORD out = 0;
            const int err = vyx_inflate_unit(codec, v.zdata, v.zlen, dest, &out);
            // Running out of memory says nothing about the data, so it fails at once and does not
            // offer Ignore, which would deliver zeros.
            if (err == VYX_Z_MEM_ERROR) {
                REPORT(u"inflateInit failed!!!");
                return -1;
            }
            if (err != VYX_Z_OK) {
                if (tries + 1 < kInflateTries) continue;
                answer =
                    qor_img_ask(DLG_ERROR, kAbortRetryIgnore,
                                u"%s(%d)-%s: inflate error or data corrupt. len: %ld, error: %d, pLoc->vol: "
                                u"%ld unit_num: %ld pLoc->loc_count: %ld compress_unit_len: %ld file_left: "
                                u"%I64d",
                                kSource, __LINE__, u"load_cache_unit", (LONG)out, err, (LONG)loc->vol,
                                (LONG)i, (LONG)loc->loc_count, (LONG)pos.len, pos.file_left);
                break;
            }
            inflated = true;
            crc_ok = !check_crc || vyx_crc32(dest, COMPRESS_UNIT_SIZE) == v.plain_crc;
            if (!crc_ok && tries + 1 == kInflateTries)
                answer = qor_img_ask(DLG_ERROR, kAbortRetryIgnore, u"%s(%d)-%s: Original CRC32 error, %s",
                                     kSource, __LINE__, u"load_cache_unit", (const WCHAR*)s->name);
        }
        if (crc_ok) return 1;
        // inflated describes the last try. This test must precede the plain Ignore below, or data
        // that did inflate would be replaced with zeros. Returning 1 also lets load_cache_unit
        // keep the unit, so the question is not repeated while it stays cached.
        if (inflated && answer == DLG_IGNORE) { // a unit whose CRC differs is accepted on Ignore
            g_ignoredUnits.fetch_add(1);
            return 1;
        }
        if (answer == DLG_RETRY) continue; // the frame is read again
        if (answer == DLG_IGNORE) {
            g_ignoredUnits.fetch_add(1);
            std::memset(dest, 0, COMPRESS_UNIT_SIZE); // never another unit's bytes
            return 0;
        }
        return -1; // Abort
    }
}

// The plain bytes of unit i of the segment: a cache slot's buffer, or NULL when the read failed. A unit
// whose damage the user ignores is delivered as zeros and not kept.
const BYTE* load_cache_unit(_STORAGE_DATA_* s, IMAGE_PART_DATA* d, IMAGE_LOCATION* loc, DWORD i) {
    const INT64 unit = (INT64)loc->unit_begin + i;
    // A hit touches neither the volume nor the slot's counter.
    if (IMAGE_CACHE_SLOT* hit = cache_lookup(s, d->partition, unit)) return hit->buffer;
    FramePos pos;
    if (!unit_frame(s, d, loc, i, &pos)) return nullptr;
    IMAGE_CACHE_SLOT* slot = cache_victim(s);
    // Emptied before loading, because load_unit writes into this buffer. If it failed with the old
    // entry still in place, a later lookup would return overwritten bytes as the old unit.
    empty_slot(slot);
    const int got = load_unit(s, d, loc, i, pos, slot->buffer);
    if (got < 0) return nullptr;
    if (got > 0) {
        slot->unit = unit;
        slot->member = d->partition;
        slot->chain_index = s->snap_index;
        slot->counter = ++s->cache_counter;
    }
    // Points into the cache, so the caller has to copy what it needs before the next load can take
    // the slot. After an ignored unit the slot still counts as empty, although its buffer holds
    // the zeros to deliver.
    return slot->buffer;
}

// Whole units read at once and inflated side by side: at most this many.
constexpr DWORD kBatchUnits = 64;

// k whole units from unit i of the segment straight into out, their frames read in one piece and
// inflated on up to inflate_threads() threads. A unit that fails any check is loaded again alone (with
// its reports and questions). Units delivered: k or fewer (frames that do not follow each other are left
// to the next call); *failed is set when a unit could not be delivered.
DWORD load_units_side_by_side(_STORAGE_DATA_* s, IMAGE_PART_DATA* d, IMAGE_LOCATION* loc, DWORD i, DWORD k,
                              BYTE* out, bool* failed) {
    // The reading thread's buffers, reached by the helpers through these references.
    thread_local std::vector<FramePos> pos_buffer;
    thread_local std::vector<BYTE> frame_buffer;
    // A lambda does not capture thread_local variables: naming them inside it would give each
    // helper its own empty vectors. The references bind to those of the reading thread.
    std::vector<FramePos>& pos = pos_buffer;
    std::vector<BYTE>& frames = frame_buffer;
    pos.resize(k);
    DWORD n = 0;
    for (; n < k; ++n) {
        // Quiet, because a bad frame merely ends the batch here. It is reported when a later call
        // reaches it as the first unit.
        if (!unit_frame(s, d, loc, i + n, &pos[n], true)) break;
        if (n && pos[n].at != pos[n - 1].at + pos[n - 1].len) break; // frames lie one after the other
    }
    const UINT64 span = n ? pos[n - 1].at + pos[n - 1].len - pos[0].at : 0;
    // Fewer than two neighbouring frames, or a failed read of the whole span, leads to loading
    // unit i alone, now with reports. This way a damaged spot costs the units that it covers and
    // not the whole batch.
    if (n < 2 ||
        (frames.resize((size_t)span), !read_volume(s, pos[0].at, (DWORD)span, frames.data(), true))) {
        FramePos one;
        *failed = !unit_frame(s, d, loc, i, &one) || load_unit(s, d, loc, i, one, out) < 0;
        return *failed ? 0 : 1;
    }
    const DWORD overhead = frame_overhead(d->psnap);
    const bool check_crc = !qor_img_version_before(d->psnap->version_major, d->psnap->version_minor, 3, 3);
    // char rather than bool, since vector<bool> packs several elements into one byte and threads
    // that set neighbouring ones would interfere.
    std::vector<char> sound(n, 0);
    std::atomic<DWORD> next{0};
    const BYTE* base = frames.data();
    const UINT64 first = pos[0].at;
    // Each index is handed out once, so no two threads write the same part of out or the same
    // element of sound. Relaxed order is enough for the counter, because the joins below make the
    // results visible to the calling thread.
    auto work = [&](VYX_CODEC* codec) {
        for (DWORD j; (j = next.fetch_add(1, std::memory_order_relaxed)) < n;)
            sound[j] = vyx_decode_frame(codec, base + (pos[j].at - first), pos[j].len, overhead, check_crc,
                                        out + (size_t)j * COMPRESS_UNIT_SIZE) == VYX_FRAME_OK;
    };
    std::vector<std::thread> helpers;
    const DWORD threads = std::min(inflate_threads(), n);
    // Starts at 1 because the calling thread is one of the workers: 4 threads mean 3 helpers.
    for (DWORD t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&work] {
                VYX_CODEC* codec = vyx_codec_new();
                // A helper without a codec takes no index, so its share falls to the other
                // threads.
                if (codec) work(codec);
                vyx_codec_free(codec);
            });
        } catch (...) {
            break; // fewer helpers: the calling thread does the rest
        }
    }
    work(thread_codec());
    // The helpers use local variables and the caller's buffer by reference, so they must have
    // ended before the results are read or the function returns.
    for (std::thread& t : helpers) t.join();
    // The second attempts run one by one on the calling thread, as load_unit uses the storage's
    // open volume and read buffer and may ask the user. A failure at unit 3 returns 3, and what
    // was decoded after it is not counted.
    for (DWORD j = 0; j < n; ++j)
        if (!sound[j] && load_unit(s, d, loc, i + j, pos[j], out + (size_t)j * COMPRESS_UNIT_SIZE) < 0) {
            *failed = true;
            return j;
        }
    return n;
}

// count sectors of the member's data stream from stream position position: a partial first and last unit
// through the cache, whole units straight into the caller's buffer.
DWORD read_image_sectors(_STORAGE_DATA_* s, IMAGE_PART_DATA* d, UINT64 position, DWORD count, BYTE* out) {
    DWORD done = 0;
    while (done < count) {
        // Splits the request at unit boundaries. Position 300 with count 600 gives 212 sectors
        // from offset 44 of unit 1 through the cache, then the whole of unit 2 directly, then 132
        // sectors of unit 3 through the cache.
        const UINT64 unit = position / COMPRESS_UNIT_SECTORS;
        const DWORD offset = (DWORD)(position % COMPRESS_UNIT_SECTORS);
        const DWORD n = std::min<DWORD>(count - done, COMPRESS_UNIT_SECTORS - offset);
        BYTE* dest = out + (size_t)done * SECTOR_SIZE;
        IMAGE_LOCATION* loc = find_unit_loc(s, d, unit);
        // n can equal a full unit just when offset is 0 and a whole unit is still wanted. Such
        // units bypass the cache in both directions.
        if (loc && n == COMPRESS_UNIT_SECTORS) {
            const DWORD i = (DWORD)(unit - loc->unit_begin);
            // Limited by what the request still needs, by the end of this segment, whose successor
            // lies in another volume, and by the batch size.
            const DWORD whole = (DWORD)std::min<UINT64>(
                {(UINT64)(count - done) / COMPRESS_UNIT_SECTORS, (UINT64)loc->loc_count - i, kBatchUnits});
            DWORD got = 0;
            bool failed = false;
            if (whole >= 2 && inflate_threads() > 1) {
                got = load_units_side_by_side(s, d, loc, i, whole, dest, &failed);
            } else {
                FramePos pos;
                failed = !unit_frame(s, d, loc, i, &pos) || load_unit(s, d, loc, i, pos, dest) < 0;
                got = failed ? 0 : 1;
            }
            // got may be less than whole without a failure, and the loop then carries on from
            // there. After a failure it counts the units delivered ahead of the bad one.
            done += got * COMPRESS_UNIT_SECTORS;
            position += (UINT64)got * COMPRESS_UNIT_SECTORS;
            if (failed) {
                REPORT(u"nret != nCount, unit_begin=%ld, count=%ld", (LONG)loc->unit_begin, (LONG)whole);
                return done;
            }
            continue;
        }
        // A unit that no segment holds ends the read in the same way as one that fails to load:
        // the caller gets the count reached so far.
        const BYTE* plain = loc ? load_cache_unit(s, d, loc, (DWORD)(unit - loc->unit_begin)) : nullptr;
        if (!plain) {
            if (offset)
                REPORT(u"read image sectors: nret != 1  111111, nret=%d", 0);
            else
                REPORT(u"read image sectors: nret != 1  22222222, nret=%d", 0);
            return done;
        }
        std::memcpy(dest, plain + (size_t)offset * SECTOR_SIZE, (size_t)n * SECTOR_SIZE);
        done += n;
        position += n;
    }
    return done;
}

// count sectors of one member from partition sector sector; the range must lie in the member's runs.
DWORD qor_read_snap_sectors(_STORAGE_DATA_* s, IMAGE_PART_DATA* d, UINT64 sector, DWORD count, BYTE* out) {
    // Starts a member again if its data was dropped, for instance by closing another partition
    // whose chain includes it. The cache is kept.
    if (!d->started && qor_start_read_snap(s, d->partition, false) < 0) return 0;
    // The hint is the run found last time, which suits reads that move forward through the
    // partition.
    const int k = libqorpub_find_from_flat_run_vector(d->run_buff, d->run_count, sector, s->flat_run_hint);
    if (k < 0 || (DWORD)k >= d->run_count || sector >= (UINT64)d->run_buff[k].Begin + d->run_buff[k].Number) {
        REPORT(u"parameters are invalid 1111!");
        return 0;
    }
    s->flat_run_hint = k;
    UINT64 covered = (UINT64)d->run_buff[k].Begin + d->run_buff[k].Number;
    // The range may cross from run to run as long as each begins where the one before it ended,
    // since their sectors then also follow each other in the stream. With runs 0+40 and 40+60,
    // sectors 30-69 pass, while a gap between the runs would be refused.
    for (DWORD j = (DWORD)k + 1; covered < sector + count; ++j) {
        if (j >= d->run_count || d->run_buff[j].Begin != covered) {
            REPORT(u"parameters are invalid 22222!");
            return 0;
        }
        covered += d->run_buff[j].Number;
    }
    // With runs 0+40 and 100+300, sector 150 lies 50 into the second run, which starts at stream
    // position 40, so it is at position 90.
    const UINT64 position = d->run_begin_in_image[k] + (sector - d->run_buff[k].Begin);
    const DWORD nread = read_image_sectors(s, d, position, count, out);
    if (nread != count)
        REPORT(u"qor read snap sectors: nret != count!, nread=%ld, index=%ld, img_begin=%lld", (LONG)nread,
               (LONG)k, (INT64)position);
    return nread;
}

// ---- the operation table ----

INT image_part_pos_read(BACKUP_PARTITION_INFO* part, UINT64 offset, DWORD bytes, void* buffer) {
    // Gives -1 for a partition that is not an image partition and 0 when its chain cannot be
    // opened, which callers see as nothing read.
    if (!data_of(part)) return -1;
    if (open_chain(part) < 0) return 0;
    return qor_image_read(part, (INT64)offset, bytes, buffer);
}

// Image partitions are read-only, so both write entries of the table report and fail.
INT image_part_pos_write(BACKUP_PARTITION_INFO*, UINT64, DWORD, const void*) {
    REPORT(u"do nothing");
    return -1;
}

INT image_part_read_sectors(BACKUP_PARTITION_INFO* part, UINT64 sector, DWORD count, void* buffer) {
    if (!data_of(part)) return -1;
    if (open_chain(part) < 0) return 0;
    return qor_image_read_sectors(part, (INT64)sector, count, buffer);
}

INT image_part_write_sectors(BACKUP_PARTITION_INFO*, UINT64, DWORD, const void*) {
    REPORT(u"do nothing");
    return -1;
}

// Writes are refused, so there is nothing to flush.
INT image_part_sync(BACKUP_PARTITION_INFO*) {
    return 0;
}

// Builds the chain anew even when it is already open, unlike the read entries, which reuse it
// through open_chain.
INT image_part_open(BACKUP_PARTITION_INFO* part, BOOL) {
    return qor_start_read_part(part);
}

// Forgets which chain and member were being read. The pointers are borrowed, so nothing is freed.
void clear_read_state(_STORAGE_DATA_* s) {
    s->read_snap = nullptr;
    s->read_chain = nullptr;
    s->part = nullptr;
    s->part_data = nullptr;
    s->snap_index = -1;
    s->image_run_hint = s->flat_run_hint = 0;
}

} // namespace

// The address of this table also marks a partition as an image partition, as data_of compares
// against it. A copy of the table in ops would make these functions reject the partition.
PART_OPERATIONS qor_image_part_ops = {
    .pos_read = image_part_pos_read,
    .pos_write = image_part_pos_write,
    .read_sectors = image_part_read_sectors,
    .write_sectors = image_part_write_sectors,
    .sync = image_part_sync,
    .open = image_part_open,
    .close = image_part_close,
};

// 0 returns to the choice by processor count, and 1 turns off the side-by-side path in
// read_image_sectors.
void qor_img_set_inflate_threads(DWORD threads) {
    g_inflateThreads.store(threads, std::memory_order_relaxed);
}

// Empties the slots and ties slot i to the i-th 131,072-byte piece of cache_buff. When the storage
// has no cache block the buffers become null, and cache_lookup does not return such slots.
void qor_img_reset_cache(_STORAGE_DATA_* s) {
    if (!s) return;
    for (int i = 0; i < IMG_CACHE_SLOTS; ++i) {
        empty_slot(&s->cache[i]);
        s->cache[i].buffer = s->cache_buff ? s->cache_buff + (size_t)i * COMPRESS_UNIT_SIZE : nullptr;
    }
    s->cache_counter = 0;
}

// Drops what qor_start_read_snap loaded and keeps the chain and merged runs. With started cleared,
// the next read of the member loads its part again.
void qor_img_release_member(IMAGE_PART_DATA* d) {
    if (!d) return;
    for (IMAGE_LOCATION* n = d->loc_list; n;) {
        IMAGE_LOCATION* next = n->next;
        libqorpub_xfree(n->loc_buff);
        libqorpub_xfree(n);
        n = next;
    }
    d->loc_list = nullptr;
    libqorpub_xfree(d->run_buff);
    libqorpub_xfree(d->run_begin_in_image);
    d->run_buff = nullptr;
    d->run_begin_in_image = nullptr;
    d->run_count = 0;
    d->stream_sectors = 0;
    d->started = FALSE;
}

// Frees the array of chain members but not the data of the members themselves; image_part_close
// does that before calling here.
void qor_img_release_part_data(IMAGE_PART_DATA* d) {
    if (!d) return;
    qor_img_release_member(d);
    libqorpub_release_image_run_vector(d->prun_vector);
    d->prun_vector = nullptr;
    libqorpub_xfree(d->snap_part_vector);
    d->snap_part_vector = nullptr;
    d->snap_part_capacity = d->snap_count = 0;
}

// Goes through every partition of the loaded snapshots, so parents that were started for another
// partition's chain are released as well.
void qor_img_close_all_parts(_STORAGE_DATA_* s) {
    if (!s) return;
    for (DWORD i = 0; i < s->snap_count; ++i)
        for (_DISK_INFOMATION* disk = s->snap_vector[i]->disks; disk; disk = disk->next)
            for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
                 p = qor_disk_next_partition(disk, p))
                qor_img_release_part_data(data_of(p));
    qor_img_reset_cache(s);
    clear_read_state(s);
}

// Opens a partition for reading: buffers first, then the chain, then the merged runs, which need
// the chain. The old merged vector is set to null at the start, so after a failure open_chain sees
// the partition as not open and tries again in full.
int qor_start_read_part(BACKUP_PARTITION_INFO* part) {
    IMAGE_PART_DATA* d = data_of(part);
    _STORAGE_DATA_* s = storage_of(d);
    if (!d || !s) {
        REPORT(u"!ppart || !ppart->private_data");
        return -1;
    }
    if (qor_img_take_buffers(s) < 0) return -1;
    libqorpub_release_image_run_vector(d->prun_vector);
    d->prun_vector = nullptr;
    s->read_snap = d->psnap;
    s->read_chain = part;
    if (make_snap_part_vectors(part) < 0) {
        REPORT(u"make_snap_part_vectors failed");
        REPORT(u"build_snap_part_array failed");
        d->snap_count = 0;
        clear_read_state(s);
        return -1;
    }
    if (build_snap_run_vector(part) < 0) {
        REPORT(u"build_snap_run_vector failed");
        d->snap_count = 0;
        clear_read_state(s);
        return -1;
    }
    s->read_snap = d->psnap;
    s->read_chain = part;
    // Starting the members moved the storage's current part along the chain, so it is pointed back
    // at the partition itself, which is member 0.
    s->snap_index = 0;
    s->part = part;
    s->part_data = d;
    s->read_version_major = d->psnap->version_major;
    s->read_version_minor = d->psnap->version_minor;
    qor_img_reset_cache(s);
    return 0;
}

// Reads through the merged runs: each stretch comes from the member that its run names, and
// sectors outside the runs are delivered as zeros. Returns the sectors delivered, fewer than count
// after a failure. The chain must already be open, which the table's read entries see to.
int qor_image_read_sectors(BACKUP_PARTITION_INFO* part, INT64 sector, DWORD count, void* buffer) {
    if (!part || !part->private_data) {
        REPORT(u"!ppart || !ppart->private_data");
        return 0;
    }
    IMAGE_PART_DATA* d = data_of(part);
    // The cast refuses counts of 0x80000000 and above, which the int result could not express.
    if (!d || !d->prun_vector || !d->psnap || !d->psnap->pstorage || (INT)count <= 0 || !buffer) {
        REPORT(u"!part_data->prun_vector || !part_data->psnap || !part_data->psnap->pstorage || count <= 0");
        return 0;
    }
    if (!d->snap_part_vector || d->snap_count == 0) {
        REPORT(u"!part_data->snap_part_vector || part_data->snap_count <= 0");
        return 0;
    }
    _STORAGE_DATA_* s = d->psnap->pstorage;
    if (qor_img_take_buffers(s) < 0) return 0;
    BYTE* out = static_cast<BYTE*>(buffer);
    image_run_vector* v = d->prun_vector;
    const UINT64 first = (UINT64)sector;
    // Moves out forward but leaves at and left to the caller.
    auto zero = [&](UINT64 n) {
        std::memset(out, 0, (size_t)n * SECTOR_SIZE);
        out += (size_t)n * SECTOR_SIZE;
    };
    // A range wholly outside the runs is a complete read of zeros and not an error. The empty
    // vector is tested first because the later conditions look at its first and last run.
    if (v->count == 0 || sector < 0 || first >= 0x100000000ull || first + count <= v->runs[0]->value.Begin ||
        first >= (UINT64)v->runs[v->count - 1]->value.Begin + v->runs[v->count - 1]->value.Number) {
        zero(count);
        return (int)count;
    }
    UINT64 at = first;
    DWORD left = count;
    // The range is known to reach past the first run's begin, so n is smaller than count. The
    // search below then starts from a sector that is not before the first run.
    if (at < v->runs[0]->value.Begin) {
        const DWORD n = (DWORD)(v->runs[0]->value.Begin - at);
        zero(n);
        at += n;
        left -= n;
    }
    int index = libqorpub_find_from_image_run_vector(v, at, s->image_run_hint);
    if (index < 0 || (DWORD)index >= v->count) {
        REPORT(u"find from image run vector return false! (index < 0 || index >= run_count)");
        return (int)(count - left);
    }
    // With merged runs 0+40 from member 1 and 100+300 from member 0, reading 100 sectors from 30
    // takes 10 from member 1, then 60 zeros for the gap, then 30 from member 0.
    for (DWORD k = (DWORD)index; left && k < v->count; ++k) {
        const image_run* r = v->runs[k];
        const UINT64 begin = r->value.Begin, end = begin + r->value.Number;
        if (at < begin) { // the gap before this run
            const DWORD n = (DWORD)std::min<UINT64>(left, begin - at);
            zero(n);
            at += n;
            left -= n;
            if (!left) break;
        }
        // The search may return the run before a gap that contains the sector; that run has
        // nothing to give.
        if (at >= end) continue;
        // The number is an index into snap_part_vector, so it must stay below the chain's length.
        if (r->snapshot >= d->snap_count) {
            REPORT(u"qor image read sectors: pimage_runs[index]->snapshot >= part_data->snap_count!");
            return (int)(count - left);
        }
        BACKUP_PARTITION_INFO* member = d->snap_part_vector[r->snapshot];
        IMAGE_PART_DATA* md = data_of(member);
        // load_cache_unit stores this index with the units it loads.
        s->snap_index = (LONG)r->snapshot;
        s->part = member;
        s->part_data = md;
        s->read_version_major = md->psnap->version_major;
        s->read_version_minor = md->psnap->version_minor;
        const DWORD n = (DWORD)std::min<UINT64>(left, end - at);
        const DWORD nread = qor_read_snap_sectors(s, md, at, n, out);
        if (nread != n) {
            REPORT(u"qor image read sectors: nret != size: nread=%ld, index=%ld, sector=%I64d", (LONG)nread,
                   (LONG)k, (INT64)at);
            // Counts the stretches already finished plus the part of this one that was read.
            return (int)(count - left + nread);
        }
        out += (size_t)n * SECTOR_SIZE;
        at += n;
        left -= n;
        s->image_run_hint = (int)k;
    }
    if (left) zero(left); // past the last run
    return (int)count;
}

// Byte reads: a partial first sector through bounce, whole sectors straight into the buffer, a
// partial last sector through bounce. Offset 1000 with 3000 bytes takes 24 bytes from sector 1,
// then 5 sectors from sector 2, then 416 bytes from sector 7.
int qor_image_read(BACKUP_PARTITION_INFO* part, INT64 offset, DWORD bytes, void* buffer) {
    if (offset < 0 || !buffer || (INT)bytes < 0) return 0;
    BYTE* out = static_cast<BYTE*>(buffer);
    BYTE bounce[SECTOR_SIZE];
    INT64 sector = offset / SECTOR_SIZE;
    const DWORD before = (DWORD)(offset % SECTOR_SIZE);
    DWORD left = bytes;
    if (before && left) {
        if (qor_image_read_sectors(part, sector, 1, bounce) != 1) {
            REPORT(u"qor image read: nret != 1 11111: before=%lu", before);
            return 0;
        }
        // The minimum covers a read that ends inside its first sector: 20 bytes at offset 10 take
        // 20, and the later steps find nothing left.
        const DWORD n = std::min<DWORD>(left, SECTOR_SIZE - before);
        std::memcpy(out, bounce + before, n);
        out += n;
        left -= n;
        ++sector;
    }
    if (left >= SECTOR_SIZE) {
        const DWORD count = left / SECTOR_SIZE;
        const int nret = qor_image_read_sectors(part, sector, count, out);
        if (nret != (int)count) {
            REPORT(u"nret != nCount: count=%ld", (LONG)count);
            // Bytes copied from the first sector plus the whole sectors that did arrive.
            return (int)(bytes - left) + std::max(nret, 0) * SECTOR_SIZE;
        }
        out += (size_t)count * SECTOR_SIZE;
        left -= count * SECTOR_SIZE;
        sector += count;
    }
    if (left) {
        const int nret = qor_image_read_sectors(part, sector, 1, bounce);
        if (nret != 1) {
            REPORT(u"nret != 1 2222: nret=%ld", (LONG)nret);
            return (int)(bytes - left);
        }
        std::memcpy(out, bounce, left);
    }
    return (int)bytes;
}

int image_part_close(BACKUP_PARTITION_INFO* part) {
    IMAGE_PART_DATA* d = data_of(part);
    _STORAGE_DATA_* s = storage_of(d);
    if (!d) return 0;
    // The members come first, because the next call frees the array that lists them. A parent that
    // is also open on its own loses its loaded runs here but keeps its chain, and its next read
    // loads them again.
    for (DWORD i = 0; i < d->snap_count; ++i) qor_img_release_member(data_of(d->snap_part_vector[i]));
    qor_img_release_part_data(d);
    if (s) {
        // Cache and read state belong to the storage, so closing one partition clears them even if
        // another chain was read last; the others reload on their next read.
        qor_img_reset_cache(s);
        clear_read_state(s);
    }
    return 0;
}

// A total for the process across storages, which nothing here sets back to 0. A job has to compare
// the values before and after its own reads.
DWORD libqorimg_get_ignored_units() {
    return g_ignoredUnits.load();
}
