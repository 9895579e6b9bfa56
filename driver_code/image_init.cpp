// Image storage loading: finding and opening volume files, the checks on headers and tailers, the order
// of snapshots, and the image disks and image partitions built from the disk and partition records.
#include "image_init.h"

#include "QorHeap.h"
#include "QorPub.h"
#include "fstype.h"
#include "image.h"
#include "image_misc.h"
#include "image_store.h"
#include "win_disk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const WCHAR* kSource = u"..\\driver_code\\image_init";
#define REPORT(...) QOR_IMG_REPORT(kSource, __VA_ARGS__)

// More partition records than this on one image disk cannot come from a disk the disk model reads.
constexpr DWORD kMaxPartsPerDisk = 1024;
// Saved leading sectors of one disk: the model keeps at most one track.
constexpr DWORD kMaxMbrSectors = 4096;

// These three point at objects of the caller of libqorimg_set_thread_gui. Nothing here frees them,
// so they have to outlive the messages sent through them. g_reported may be null, which is why
// clear_reported tests it.
THREAD_GUI_DATA* g_gui = nullptr;
WCHAR* g_buffer = nullptr;
int* g_reported = nullptr;

// Overwrites the whole storage without freeing anything, so the pointers in it have to be released
// or unset beforehand, as libqorimg_unload_image does. Volume 0 and unit 0 are real numbers, so
// "none" is written as -1 after the zero fill.
void empty_storage(_STORAGE_DATA_* s) {
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->vol = -1;
    s->fd = INVALID_HANDLE_VALUE;
    s->snap_index = -1;
    for (IMAGE_CACHE_SLOT& slot : s->cache) {
        slot.unit = -1;
        slot.counter = -1;
        slot.chain_index = -1;
    }
}

// The one storage of the process, set up on the first call. The initializer runs once, so later
// calls get the storage with whatever has been loaded into it since.
_STORAGE_DATA_& storage_instance() {
    static _STORAGE_DATA_* s = [] {
        static _STORAGE_DATA_ storage;
        empty_storage(&storage);
        return &storage;
    }();
    return *s;
}

void clear_reported() {
    if (g_reported) *g_reported = 0;
}

// Null counts as closed as well as INVALID_HANDLE_VALUE, because zero-filled structures hold null
// handles.
bool valid(HANDLE h) {
    return h && h != INVALID_HANDLE_VALUE;
}

template <class T> void free_ptr(T*& p) {
    libqorpub_xfree(p);
    p = nullptr;
}

bool exists(const WCHAR* path) {
    return path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool is_v10(DWORD major, DWORD minor) {
    return major == 1 && minor == 0;
}

// Brings the compression value of images before 3.2 onto the scale used from 3.2 on: 0 stays 0, 9
// becomes 2 and the rest become 1, so an old 6 reads as 1. From 3.2 on the value passes unchanged.
DWORD map_compression(DWORD major, DWORD minor, DWORD value) {
    if (!qor_img_version_before(major, minor, 3, 2)) return value;
    return value == 0 ? 0 : value == 9 ? 2 : 1;
}

// The first volume of a snapshot as it identifies the snapshot among others of the same minute.
DWORD identity_first_vol(const VYX_IMAGE_HEADER& h) {
    // Has to agree with parse_header_tailer, which stores first_vol as 0 for version 1.0.
    // Otherwise find_snap_identity would not recognize a loaded 1.0 snapshot by its header.
    return is_v10(h.version_major, h.version_minor) ? 0 : h.first_vol;
}

// ---- the volume-file vector ----

void make_current(_STORAGE_DATA_* s, const IMAGE_FILE_DATA& f) {
    // The storage only borrows name and fd; the vector entry stays their owner. Code that closes
    // an entry therefore has to clear or replace these two as well.
    s->name = f.name;
    s->fd = f.fd;
    s->last_vol = f.last_vol;
    s->data_start = f.data_start;
    s->loc_table_offset = f.loc_table_offset;
    s->unit_info_count = f.unit_info_count;
    s->unit_info_offset = f.unit_info_offset;
    s->file_size = f.file_size;
    s->vol_time = f.time;
    s->vol_first_vol = f.first_vol;
    s->vol_signature = f.signature;
}

// Index of the entry of vol, or -1 with *pos the place where it belongs.
LONG find_from_files_vector(_STORAGE_DATA_* s, LONG vol, DWORD* pos) {
    const LONG n = (LONG)s->files_count;
    IMAGE_FILE_DATA* v = s->files_vector;
    // Volumes tend to be asked for in sequence, so the entry of the last hit and its two
    // neighbours are tried before the search. The bounds test lets a stale index do no harm after
    // the vector was emptied.
    const LONG hit = s->files_last_hit;
    for (LONG k = hit - 1; k <= hit + 1; ++k)
        if (k >= 0 && k < n && v[k].vol == vol) return k;
    // The vector is kept in ascending volume order without duplicates. On a miss, low ends at the
    // insertion point: with volumes 2, 5, 9 and 6 wanted, 5 moves low to 2, 9 moves high to 1, and
    // *pos becomes 2. On a hit *pos is left alone.
    LONG low = 0, high = n - 1;
    while (low <= high) {
        const LONG mid = low + (high - low) / 2;
        if (v[mid].vol == vol) return mid;
        if (v[mid].vol < vol)
            low = mid + 1;
        else
            high = mid - 1;
    }
    *pos = (DWORD)low;
    return -1;
}

// Opens a gap at pos for a volume whose file is not open yet. pos has to come from
// find_from_files_vector with no change to the vector in between. The entry remains even if
// opening the file then fails, and the next request for that volume finds it closed and tries
// again.
LONG insert_into_files_vector(_STORAGE_DATA_* s, LONG vol, DWORD pos) {
    if (pos > s->files_count) {
        REPORT(u"pos(%d) > files_count(%d)", (int)pos, (int)s->files_count);
        return -1;
    }
    // The entry now at pos has to carry a higher volume number, or the binary search would no
    // longer work.
    if (pos < s->files_count && s->files_vector[pos].vol <= vol && s->files_vector[pos].vol != -1) {
        REPORT(u"(LONG)vol(%d) >= pfile_data->vol(%d) && pfile_data->vol != -1", (int)vol,
               (int)s->files_vector[pos].vol);
        return -1;
    }
    // Growing moves the array, so pointers and references to entries taken before this call are no
    // longer good. The old array is released only after the copy, and a failed allocation leaves
    // it in use.
    if (s->files_count == s->files_vector_size) {
        const DWORD size = s->files_vector_size + IMG_FILES_VECTOR_STEP;
        auto* v = static_cast<IMAGE_FILE_DATA*>(libqorpub_xmalloc(size * (DWORD)sizeof(IMAGE_FILE_DATA)));
        if (!v) return -1;
        if (s->files_count) std::memcpy(v, s->files_vector, s->files_count * sizeof(IMAGE_FILE_DATA));
        libqorpub_xfree(s->files_vector);
        s->files_vector = v;
        s->files_vector_size = size;
    }
    IMAGE_FILE_DATA* v = s->files_vector;
    std::memmove(v + pos + 1, v + pos, (s->files_count - pos) * sizeof(IMAGE_FILE_DATA));
    // After the shift the slot still holds the bytes of the entry that moved up, including its
    // name and handle. Without this reset two entries would own the same file.
    v[pos] = IMAGE_FILE_DATA{};
    v[pos].vol = vol;
    v[pos].fd = INVALID_HANDLE_VALUE;
    ++s->files_count;
    return (LONG)pos;
}

// Makes the storage's current volume (s->vol) open and current.
int image_open_image_file(_STORAGE_DATA_* s) {
    const LONG vol = s->vol;
    DWORD pos = 0;
    LONG k = find_from_files_vector(s, vol, &pos);
    if (k < 0) k = insert_into_files_vector(s, vol, pos);
    if (k < 0) {
        REPORT(u"find_from_files_vector failed!");
        return -1;
    }
    s->files_last_hit = k;
    // The reference is taken after the insertion, which may have moved the vector.
    IMAGE_FILE_DATA& f = s->files_vector[k];
    // An open entry is reused only while its path still exists. If the file has gone, the handle
    // and name are given up and the volume goes through a complete open with all header and tailer
    // checks.
    if (valid(f.fd)) {
        if (exists(f.name)) {
            make_current(s, f);
            return 0;
        }
        qor_file_close(f.fd);
        f.fd = INVALID_HANDLE_VALUE;
        free_ptr(f.name);
    }
    // The storage may still point at the name and handle just released, or at another volume.
    // Clearing both means that a failure below leaves no current file.
    s->name = nullptr;
    s->fd = INVALID_HANDLE_VALUE;
    WCHAR* name = libqorimg_create_image_name(s->directory, s->basename, vol);
    if (!name) {
        REPORT(u"!pstorage->name");
        return -1;
    }
    HANDLE fd = qor_try_file_open(name, QOR_FILE_READ);
    if (!valid(fd)) {
        REPORT(u"open image file %s failed", name);
        libqorpub_xfree(name);
        return -1;
    }
    alignas(8) VYX_IMAGE_HEADER header;
    alignas(8) VYX_IMAGE_TAILER tailer;
    UINT64 size = 0;
    // The handle and name pass to the entry only once both the header and the tailer are accepted.
    // The two failing branches fall through to the close and free at the end, and the entry stays
    // closed.
    if (qor_img_read_header(fd, &header, name, vol) < 0) {
        REPORT(u"read image header failed(%s)", name);
    } else if (qor_img_read_tailer(fd, &tailer, &size) < 0) {
        REPORT(u"read image tailer failed(%s)", name);
    } else {
        f.fd = fd;
        f.name = name;
        f.last_vol = tailer.last_vol;
        f.data_start = tailer.data_start;
        f.loc_table_offset = tailer.loc_table_offset;
        f.unit_info_count = tailer.unit_info_count;
        f.unit_info_offset = tailer.unit_info_offset;
        f.file_size = size;
        f.time = header.time;
        f.first_vol = header.first_vol;
        f.signature = header.signature;
        make_current(s, f);
        return 0;
    }
    qor_file_close(fd);
    libqorpub_xfree(name);
    return -1;
}

// ---- snapshots ----

void free_snap(SNAP_DATA* snap) {
    // Also serves for a snapshot that failed to load and never reached the vector, so its disks
    // may be incomplete or absent.
    if (!snap) return;
    // The read state hangs off private_data and has to go before qor_destroy_all_disks takes the
    // partitions. The ops test matters because only partitions with this operation table are known
    // to hold an IMAGE_PART_DATA there.
    for (_DISK_INFOMATION* d = snap->disks; d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (p->ops == &qor_image_part_ops && p->private_data)
                qor_img_release_part_data(static_cast<IMAGE_PART_DATA*>(p->private_data));
    qor_destroy_all_disks(&snap->disks);
    free_ptr(snap->comment);
    free_ptr(snap->name);
    libqorpub_xfree(snap);
}

// A snapshot of the storage leaves it: no partition may still point into it.
void drop_snap(_STORAGE_DATA_* s, DWORD index) {
    // The chain of a partition in another snapshot can hold pointers to partitions of this one, so
    // all partitions are closed and not just those of the dropped snapshot.
    qor_img_close_all_parts(s);
    SNAP_DATA* old = s->snap_vector[index];
    std::memmove(s->snap_vector + index, s->snap_vector + index + 1,
                 (s->snap_count - index - 1) * sizeof(PSNAP_DATA));
    --s->snap_count;
    s->snap_vector[s->snap_count] = nullptr;
    // The total is unsigned; taking off at most what is there keeps it from wrapping round to a
    // huge number.
    s->total_vol -= std::min(s->total_vol, old->total_vol);
    free_snap(old);
}

// A signature of 0 matches any snapshot, while the other three values have to be equal. *index is
// written only on a hit. Times are compared as sign-extended 64-bit values, so callers have to
// extend the 32-bit header time the same way.
SNAP_DATA* find_snap_identity(_STORAGE_DATA_* s, DWORD signature, DWORD inner_seq, INT64 time,
                              DWORD first_vol, DWORD* index = nullptr) {
    for (DWORD i = 0; i < s->snap_count; ++i) {
        SNAP_DATA* p = s->snap_vector[i];
        if (p->time == time && p->inner_seq == inner_seq && p->first_vol == first_vol &&
            (signature == 0 || p->signature == signature)) {
            if (index) *index = i;
            return p;
        }
    }
    return nullptr;
}

// On failure the old vector stays in place and in use, so the snapshots already loaded are not
// lost.
bool expand_snap_vector(_STORAGE_DATA_* s) {
    const DWORD size = s->snap_vector_size + IMG_SNAP_VECTOR_STEP;
    auto* v = static_cast<PSNAP_DATA*>(libqorpub_xmalloc(size * (DWORD)sizeof(PSNAP_DATA)));
    if (!v) {
        if (s->snap_vector_size)
            REPORT(u"out of memory, !buff");
        else
            REPORT(u"out of memory: 32*sizeof(PSNAP_DATA)");
        return false;
    }
    if (s->snap_count) std::memcpy(v, s->snap_vector, s->snap_count * sizeof(PSNAP_DATA));
    libqorpub_xfree(s->snap_vector);
    s->snap_vector = v;
    s->snap_vector_size = size;
    return true;
}

// Puts the snapshot into the vector, ordered by time and then by load number. With 0 the storage
// owns it; with -1 the caller still does and has to free it.
int add_snap_to_storage(_STORAGE_DATA_* s, SNAP_DATA* snap) {
    if (s->signature != 0 && snap->signature != s->signature) {
        REPORT(u"psnap->signature != pstorage->signature");
        return -1;
    }
    if (s->snap_count == s->snap_vector_size && !expand_snap_vector(s)) {
        REPORT(u"!expand_snap_vector(pstorage)");
        return -1;
    }
    // Set only after the vector has room, so that a snapshot that was not added cannot tie the
    // storage to its signature.
    s->signature = snap->signature; // the first accepted snapshot fixes it
    DWORD old = 0;
    // The same snapshot loaded again, for example from its main volume after another one, replaces
    // the earlier copy. It takes over the old load number and so keeps its place among snapshots
    // of the same minute.
    if (find_snap_identity(s, snap->signature, snap->inner_seq, snap->time, snap->first_vol, &old)) {
        snap->load_number = s->snap_vector[old]->load_number;
        drop_snap(s, old);
    }
    // Looks for the first snapshot that belongs after this one; if there is none, it is appended.
    // With load numbers 0 and 2 present for the same time, a snapshot that took over number 1 goes
    // to index 1.
    DWORD at = s->snap_count;
    for (DWORD i = 0; i < s->snap_count; ++i) {
        const SNAP_DATA* p = s->snap_vector[i];
        if (p->time > snap->time || (p->time == snap->time && p->load_number > snap->load_number)) {
            at = i;
            break;
        }
    }
    std::memmove(s->snap_vector + at + 1, s->snap_vector + at, (s->snap_count - at) * sizeof(PSNAP_DATA));
    s->snap_vector[at] = snap;
    ++s->snap_count;
    s->total_vol += snap->total_vol;
    return 0;
}

// ---- the header and the comment ----

int parse_header_tailer(_STORAGE_DATA_* s, SNAP_DATA* snap) {
    // Works on s->header and s->tailer, which read_snap_meta has to fill first.
    const VYX_IMAGE_HEADER& h = s->header;
    if (s->signature != 0 && s->signature != h.signature) return -1;
    const DWORD major = h.version_major, minor = h.version_minor;
    snap->version_major = major;
    snap->version_minor = minor;
    // The 32-bit time is sign-extended: 0xFFFFFFFF becomes -1 and not 4294967295. imagefile_info
    // and the parent times of partitions use the same conversion, and lookups by time depend on
    // that.
    snap->time = (INT64)(LONG)h.time;
    snap->signature = h.signature;
    snap->compression = map_compression(major, minor, h.compression);
    snap->unit_size = h.unit_size;
    snap->total_vol = h.total_vol;
    snap->comment_offset = h.comment_offset;
    snap->comment_bytes = h.comment_bytes;
    snap->num_disks = h.num_disks;
    snap->disk_table_offset = h.disk_table_offset;
    // A 1.0 snapshot is treated as kind 1, which check_part_record takes as a baseline that may
    // not depend on a parent. Its sequence and volume fields are set to 0 whatever the header
    // holds there.
    if (is_v10(major, minor)) {
        snap->kind = 1;
        libqorimg_dword_convert_systime(h.time, snap->local_time);
        snap->inner_seq = snap->first_vol = snap->main_vol = 0;
    } else {
        snap->kind = h.kind;
        std::memcpy(snap->local_time, h.local_time, sizeof snap->local_time);
        snap->inner_seq = h.inner_seq;
        snap->first_vol = h.first_vol;
        snap->main_vol = h.main_vol;
    }
    snap->flag = h.flag;
    // A header with a nonzero flag does not load. The test comes before the comment is read, so
    // nothing has been allocated for the snapshot at this point.
    if (h.flag) return -1;
    // The result is not tested on purpose of the load: a comment that cannot be read leaves null
    // and the snapshot still loads.
    snap->comment = qor_img_read_comment(s->fd, h.comment_offset, h.comment_bytes, major, minor);
    s->last_vol = s->tailer.last_vol;
    s->data_start = s->tailer.data_start;
    s->loc_table_offset = s->tailer.loc_table_offset;
    s->unit_info_count = s->tailer.unit_info_count;
    s->unit_info_offset = s->tailer.unit_info_offset;
    return 0;
}

// ---- image disks and partitions ----

bool read_at(_STORAGE_DATA_* s, UINT64 offset, void* buffer, DWORD bytes) {
    // Checks against the size of the current volume, so the right volume has to be open. The
    // subtraction cannot wrap because offset is tested first: in a file of 1000 bytes, 200 bytes
    // at offset 900 fail, as 200 is more than the 100 left.
    if (offset > s->file_size || bytes > s->file_size - offset) {
        REPORT(u"nBytesRead != size, %s\n", s->name);
        return false;
    }
    if (qor_file_llseek(s->fd, (INT64)offset, 0) < 0) {
        REPORT(u"file_llseek failed, %s\n", s->name);
        return false;
    }
    if (qor_file_read(s->fd, buffer, bytes) != bytes) {
        REPORT(u"nBytesRead != size, %s\n", s->name);
        return false;
    }
    return true;
}

// For a partition that has not joined a disk. Freeing private_data alone is enough here, since no
// run list, chain or location segment has been read into it yet.
void free_image_part(BACKUP_PARTITION_INFO* p) {
    if (!p) return;
    libqorpub_xfree(p->private_data);
    libqorpub_xfree(p->device_name);
    libqorpub_xfree(p);
}

// The checks a partition record allows beyond its checksum (which the writer recomputes over whatever
// it holds): its extent lies inside its disk, its chain fields agree with each other and with the
// snapshot's kind, and its counts fit the unit layout. 0 sound, -1 reported.
int check_part_record(const SNAP_DATA* snap, UINT64 disk_sectors, const PART_ON_IMAGE& rec) {
    const UINT64 start = rec.start, sectors = rec.sectors;
    // The second test refuses a start plus length that would wrap past 64 bits. With both passed,
    // start + sectors - 1 is a valid last sector in the tests and messages below.
    if (sectors == 0 || start > ~0ull - sectors) {
        REPORT(u"invalid partition extent: start=%I64u sectors=%I64u", start, sectors);
        return -1;
    }
    // A partition may end exactly with its disk: on 1000 sectors, start 900 with 100 sectors
    // passes and 101 sectors do not.
    if (start + sectors > disk_sectors) {
        REPORT(u"partition record %I64u-%I64u lies past the end of its disk (%I64u sectors)", start,
               start + sectors - 1, disk_sectors);
        return -1;
    }
    // The record add_image_ext_part builds has only a place, length, type and flags. Its chain
    // signature is 0, so the tests below would refuse it.
    if (rec.flags & (PART_FLAG_EXTENDED | PART_FLAG_FREE | PART_FLAG_GAP)) return 0; // holds no data
    const bool parented = rec.parent_seq || rec.parent_time || rec.parent_first_vol || rec.parent_first_vol2;
    // The copy of its table entry, where the disk model kept one, names the same place, length and type
    // (a protective entry may claim more than the disk holds).
    DWORD entry_first, entry_count;
    // In a 16-byte partition table entry the type is byte 4, the first sector bytes 8 to 11 and
    // the sector count bytes 12 to 15. The first sector counts from a base, so table_sector is
    // added: base 2048 and entry value 63 give start 2111.
    std::memcpy(&entry_first, rec.part_entry + 8, 4);
    std::memcpy(&entry_count, rec.part_entry + 12, 4);
    // A count of 0 means that no entry was kept, so nothing is compared. The entry holds 32 bits
    // only, so a longer partition is expected to show the largest value: 5000000000 sectors match
    // an entry count of 4294967295.
    const bool entry_differs = entry_count && rec.part_entry[4] != PART_TYPE_GPT_PROTECTIVE &&
                               (rec.part_entry[4] != rec.type || rec.table_sector + entry_first != start ||
                                entry_count != std::min<UINT64>(sectors, 0xFFFFFFFFu));
    // The first failing test supplies the text, and later tests lean on earlier ones. Since
    // start_vol is not above end_vol and not below first_vol, the unsigned subtractions cannot
    // wrap. With first_vol 4 and total_vol 3, volumes 4 to 6 pass and 7 fails because 7 - 4 is not
    // below 3. The volume test needs version 3.0 or later and a known total, and run_vol counts
    // only when there is a run list. A run covers at least one sector, which bounds the run count
    // by the length.
    const WCHAR* fault = nullptr;
    if (entry_differs)
        fault = u"its place, length or type differs from its partition table entry";
    else if (rec.part_signature == 0)
        fault = u"it has no chain signature";
    else if (rec.self_contained > 1)
        fault = u"its self-contained flag is neither 0 nor 1";
    else if (rec.self_contained && parented)
        fault = u"it is self-contained yet names a parent";
    else if (!rec.self_contained && rec.parent_time == 0)
        fault = u"it depends on a parent it does not name";
    else if (!rec.self_contained && snap->kind == 1)
        fault = u"a baseline's partition depends on a parent";
    else if (rec.used_sectors > sectors || rec.excluded_sectors > rec.used_sectors)
        fault = u"its used or excluded sectors exceed its length";
    else if (rec.plain_bytes == 0 || rec.plain_bytes % COMPRESS_UNIT_SIZE ||
             rec.plain_bytes / COMPRESS_UNIT_SIZE > sectors / COMPRESS_UNIT_SECTORS + 1)
        fault = u"its stored unit count does not fit its length";
    else if (rec.run_bytes % sizeof(flat_run) || rec.run_bytes / sizeof(flat_run) > sectors)
        fault = u"its run list length does not fit its length";
    else if (rec.start_vol > rec.end_vol)
        fault = u"its units end before they begin";
    else if (!qor_img_version_before(snap->version_major, snap->version_minor, 3, 0) && snap->total_vol &&
             (rec.start_vol < snap->first_vol || rec.end_vol - snap->first_vol >= snap->total_vol ||
              (rec.run_bytes &&
               (rec.run_vol < snap->first_vol || rec.run_vol - snap->first_vol >= snap->total_vol))))
        fault = u"it names volumes outside its snapshot";
    if (!fault) return 0;
    REPORT(u"partition record %I64u-%I64u is not sound: %s", start, start + sectors - 1, fault);
    return -1;
}

// Adds one partition record (size bytes: 391, or 139 for version 1.0) to the disk.
int add_image_partitions(_STORAGE_DATA_* s, _DISK_INFOMATION* disk, const BYTE* record, DWORD size,
                         DWORD counter) {
    SNAP_DATA* snap = s->snap;
    alignas(8) PART_ON_IMAGE rec;
    // A 139-byte record fills only the front of the structure, so the rest has to be zero before
    // the copy. The checksum is then taken over the size bytes that came from the image.
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(&rec, record, size);
    DWORD* sum = reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(&rec) + offsetof(PART_ON_IMAGE, checksum));
    if (!libqorimg_check_struct_sum32(&rec, (int)size, sum)) {
        REPORT(u"CRC checking failed: !bRet");
        return -1;
    }
    // Version 1.0 partitions are treated as self-contained, with the running counter as chain
    // signature. This has to follow the checksum test, since it changes the record, and precede
    // check_part_record, which refuses a signature of 0.
    if (is_v10(snap->version_major, snap->version_minor)) {
        rec.self_contained = 1;
        rec.part_signature = counter;
        rec.parent_seq = rec.parent_time = rec.parent_first_vol = rec.parent_first_vol2 = 0;
    }
    if (check_part_record(snap, disk->disk_geometry.total_sectors, rec) < 0) return -1;
    auto* p = static_cast<BACKUP_PARTITION_INFO*>(libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO)));
    if (!p) {
        REPORT(u"out of memory, !ppart");
        return -1;
    }
    auto* data = static_cast<IMAGE_PART_DATA*>(libqorpub_xmalloc(sizeof(IMAGE_PART_DATA)));
    if (!data) {
        REPORT(u"out of memory, !ppart_data");
        libqorpub_xfree(p);
        return -1;
    }
    rec.dev_num = -1;
    p->on_image = rec;
    p->start = rec.start;
    p->length = rec.sectors;
    // The end is the last sector itself: start 2048 with 100 sectors ends at 2147.
    // check_part_record has already ruled out a length of 0.
    p->end = rec.start + rec.sectors - 1;
    p->fs_type = p->probed_fs_type = libqordisk_file_system_type_get(rec.type);
    p->disk = disk;
    p->vss_handle = INVALID_HANDLE_VALUE;
    p->device_name = libqorpub_strdup(u"");
    p->owns_private_data = 1;
    p->private_data = data;
    p->ops = &qor_image_part_ops;
    // The read state keeps its own copies of the chain fields and links back to partition and
    // snapshot. The run lists and chain are left unset until the partition is read.
    data->partition = p;
    data->psnap = snap;
    data->self_contained = rec.self_contained;
    data->signature = rec.part_signature;
    data->parent_seq = rec.parent_seq;
    data->parent_time = (INT64)(LONG)rec.parent_time;
    data->parent_first_vol = rec.parent_first_vol;
    // Once added, the partition goes with its disk. If it is refused it still belongs to this
    // function, which has to free it together with its data.
    if (!qor_part_add(disk, p)) {
        free_image_part(p);
        return -1;
    }
    return 0;
}

// The extended partition comes from the disk record's ext_start and ext_length. A full partition
// record is made up for it, so that it takes the same path and the same extent checks as the
// stored ones, also for version 1.0.
int add_image_ext_part(_STORAGE_DATA_* s, _DISK_INFOMATION* disk, const VYX_IMAGE_DISK& d, DWORD counter) {
    if (d.ext_length == 0 || !s->snap) {
        REPORT(u"pimage_disk->ext_length == 0 || !pstorage->snap");
        return -1;
    }
    alignas(8) PART_ON_IMAGE rec;
    std::memset(&rec, 0, sizeof rec);
    rec.start = d.ext_start;
    rec.type = PART_TYPE_EXTENDED_LBA;
    rec.sectors = d.ext_length;
    rec.dev_num = -1;
    rec.flags = PART_FLAG_EXTENDED;
    // The field has to be zero while the sum is taken. Storing the negative makes the two cancel
    // modulo 2^32: a sum of 0x10 is stored as 0xFFFFFFF0.
    rec.checksum = 0;
    rec.checksum = 0u - libqorimg_calc_struct_sum32(&rec, sizeof rec);
    return add_image_partitions(s, disk, reinterpret_cast<const BYTE*>(&rec), sizeof rec, counter);
}

int get_all_parts_from_disk(_STORAGE_DATA_* s, _DISK_INFOMATION* disk, const VYX_IMAGE_DISK& d) {
    SNAP_DATA* snap = s->snap;
    if (d.num_parts == 0 || !snap) {
        REPORT(u"pimage_disk->num_parts <= 0 || !pstorage->snap");
        return -1;
    }
    // Besides refusing absurd counts, this keeps the byte count below far from overflowing: 1024
    // records of 391 bytes are 400384 bytes.
    if (d.num_parts > kMaxPartsPerDisk) {
        REPORT(u"too many partition records on image disk: %lu", (DWORD)d.num_parts);
        return -1;
    }
    const DWORD size = is_v10(snap->version_major, snap->version_minor) ? PART_ON_IMAGE_V10_SIZE
                                                                        : (DWORD)sizeof(PART_ON_IMAGE);
    const DWORD bytes = d.num_parts * size;
    BYTE* buffer = static_cast<BYTE*>(libqorpub_xmalloc(bytes));
    if (!buffer) {
        REPORT(u"out of memory, !pimage_part");
        return -1;
    }
    int result = read_at(s, d.parts_offset, buffer, bytes) ? 0 : -1;
    // The counter goes up for each record and for the made-up extended one, so the partitions of
    // one disk get different signatures under version 1.0. With time 1000 and a logical partition
    // first, the extended one gets 1001 and the logical one 1002. Later versions carry their own
    // signature and do not use it.
    DWORD counter = (DWORD)snap->time;
    bool ext_added = false;
    for (DWORD i = 0; result == 0 && i < d.num_parts; ++i) {
        const BYTE* rec = buffer + (size_t)i * size;
        DWORD flags;
        // Copied out bytewise, as records follow each other without padding and a field may be
        // unaligned. The flags are needed before add_image_partitions checks the record, to decide
        // whether the extended partition goes in first.
        std::memcpy(&flags, rec + offsetof(PART_ON_IMAGE, flags), sizeof flags);
        // The extended partition joins the disk once, just before the first logical one, so that
        // the container is there when its contents are added.
        if ((flags & PART_FLAG_LOGICAL) && !ext_added) {
            ext_added = true;
            if (add_image_ext_part(s, disk, d, ++counter) < 0) {
                REPORT(u"add_image_ext_part failed");
                result = -1;
                break;
            }
        }
        if (add_image_partitions(s, disk, rec, size, ++counter) < 0) {
            REPORT(u"add_image_partitions failed");
            result = -1;
        }
    }
    libqorpub_xfree(buffer);
    // Runs after a failure too, because the partitions added so far stay on the disk.
    qor_assign_dev_num_all(disk);
    return result;
}

int add_image_disks(_STORAGE_DATA_* s, SNAP_DATA* snap, BYTE* record) {
    alignas(8) VYX_IMAGE_DISK d;
    std::memcpy(&d, record, sizeof d);
    DWORD* sum = reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(&d) + offsetof(VYX_IMAGE_DISK, checksum));
    if (!libqorimg_check_struct_sum32(&d, (int)sizeof d, sum)) {
        REPORT(u"crc check failed, disk on image struct is damaged!(%d)", (int)sizeof d);
        return -1;
    }
    auto* disk = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
    if (!disk) {
        REPORT(u"out of memory, !pdisk");
        return -1;
    }
    std::memcpy(&disk->disk_geometry, &d.disk_geometry, sizeof disk->disk_geometry);
    // The stored model may fill its whole field without a terminator, hence the extra zeroed
    // element. Going through BYTE keeps characters above 0x7F from being sign-extended: 0xE9
    // becomes 0x00E9 and not 0xFFE9.
    WCHAR model[sizeof d.model + 1] = {};
    for (size_t i = 0; i < sizeof d.model && d.model[i]; ++i) model[i] = (WCHAR)(BYTE)d.model[i];
    disk->model = libqorpub_strdup(model);
    disk->disk_type = DEVICE_IMAGE;
    disk->selected = d.selected;
    disk->handle = INVALID_HANDLE_VALUE;
    disk->boot_kind = d.boot_kind;
    disk->mbr_signature = d.mbr_signature;
    disk->boot_part_start = d.boot_part_start;
    // From here on the disk belongs to the snapshot. The error returns below can leave it as it
    // is, because free_snap destroys it when the load fails.
    qor_add_disk_device(disk, &snap->disks);
    if (d.mbr_sectors) {
        // Limits the allocation and keeps the multiplication by the sector size small before any
        // memory is taken.
        if (d.mbr_sectors > kMaxMbrSectors) {
            REPORT(u"nBytesRead != size, %s\n", s->name);
            return -1;
        }
        disk->mbr_buffer = static_cast<BYTE*>(libqorpub_xmalloc(d.mbr_sectors * SECTOR_SIZE));
        if (!disk->mbr_buffer) {
            REPORT(u"out of memory, !mbr_sectors");
            return -1;
        }
        if (!read_at(s, d.mbr_offset, disk->mbr_buffer, d.mbr_sectors * SECTOR_SIZE)) return -1;
        // Set only after the read succeeded, so a nonzero count means that mbr_buffer holds that
        // many sectors.
        disk->mbr_sectors = d.mbr_sectors;
    }
    if (get_all_parts_from_disk(s, disk, d) < 0) {
        // The disk keeps the partitions read so far; the snapshot is marked, so that it does not validate.
        ++snap->damaged_disks;
        REPORT(u"Getting all parts from disk failed!");
    }
    return 0;
}

// Reads the disk table in one piece and adds its disks in order. A disk record that fails ends the
// whole load, whereas failed partition records only mark the snapshot as damaged.
int get_disks_parts_data(_STORAGE_DATA_* s, SNAP_DATA* snap) {
    if (snap->num_disks == 0 || snap->num_disks > VYX_MAX_DISKS) {
        REPORT(u"disk number is less than zero!");
        return -1;
    }
    const DWORD bytes = snap->num_disks * (DWORD)sizeof(VYX_IMAGE_DISK);
    BYTE* buffer = static_cast<BYTE*>(libqorpub_xmalloc(bytes));
    if (!buffer) {
        REPORT(u"out of memory, !pbuff");
        return -1;
    }
    int result =
        snap->disk_table_offset >= 0 && read_at(s, (UINT64)snap->disk_table_offset, buffer, bytes) ? 0 : -1;
    for (DWORD i = 0; result == 0 && i < snap->num_disks; ++i) {
        if (add_image_disks(s, snap, buffer + (size_t)i * sizeof(VYX_IMAGE_DISK)) < 0) {
            REPORT(u"add_image_disks failed");
            result = -1;
        }
    }
    libqorpub_xfree(buffer);
    return result;
}

// ---- loading ----

// 0 loaded, 1 the volume file does not exist, -1 failed.
int read_snap_meta(_STORAGE_DATA_* s, SNAP_DATA* snap, LONG vol) {
    WCHAR* name = libqorimg_create_image_name(s->directory, s->basename, vol);
    // A missing file is told apart from a failed one before anything is opened. An opened volume
    // becomes the storage's current one, and the reads below rely on its handle and size.
    const bool there = exists(name);
    libqorpub_xfree(name);
    if (!there) return 1;
    if (qor_img_open_volume(s, vol) < 0) {
        REPORT(u"image_open_image_file failed!");
        return -1;
    }
    // Opening the volume has already checked the header and tailer, but make_current keeps only a
    // few of their fields. Both are read again because parse_header_tailer needs them whole.
    if (qor_img_read_header(s->fd, &s->header, s->name, vol) < 0) {
        REPORT(u"read_image_header failed!");
        return -1;
    }
    UINT64 size = 0;
    if (qor_img_read_tailer(s->fd, &s->tailer, &size) < 0) {
        REPORT(u"read_image_tailer failed!");
        return -1;
    }
    if (parse_header_tailer(s, snap) < 0) {
        REPORT(u"parse_header_tailer failed!");
        return -1;
    }
    if (get_disks_parts_data(s, snap) < 0) {
        REPORT(u"get_disks_parts_data failed!");
        return -1;
    }
    return 0;
}

int load_snap_from_imagefile(_STORAGE_DATA_* s, LONG vol, DWORD complete) {
    // The code depends on getting zeroed memory here: disks, comment and damaged_disks are used
    // without being set first, also by free_snap when the load stops early.
    auto* snap = static_cast<SNAP_DATA*>(libqorpub_xmalloc(sizeof(SNAP_DATA)));
    if (!snap) {
        REPORT(u"out of memory, !psnap");
        return -1;
    }
    snap->volume = snap->load_volume = (DWORD)vol;
    snap->pstorage = s;
    // The disk and partition functions find the snapshot under construction through s->snap. It is
    // cleared again below on success and on failure, before a failed snapshot is freed.
    s->snap = snap;
    int result = read_snap_meta(s, snap, vol);
    if (result == 0) {
        snap->complete = complete;
        // The new number is one above the highest in use, so numbers 0 and 4 give 5.
        // add_snap_to_storage overrides it when the snapshot replaces an earlier copy of itself.
        DWORD highest = 0;
        for (DWORD i = 0; i < s->snap_count; ++i)
            highest = std::max(highest, s->snap_vector[i]->load_number + 1);
        snap->load_number = highest;
        if (add_snap_to_storage(s, snap) < 0) {
            REPORT(u"add_snap_to_storage failed!");
            result = -1;
        }
    }
    s->snap = nullptr;
    // A result of 1 for a missing file ends here too and is returned as -1. A snapshot that was
    // not added still belongs to this function.
    if (result != 0) free_snap(snap);
    return result == 0 ? 0 : -1;
}

int imagefile_info(const WCHAR* path, INT64* time, DWORD* signature, DWORD* inner_seq, DWORD* main_vol,
                   DWORD* volume, DWORD* first_vol, DWORD* total_vol, DWORD* major, DWORD* minor, DWORD* kind,
                   DWORD* compression, WCHAR** directory, WCHAR** basename, WCHAR** comment,
                   VYX_IMAGE_HEADER* header_out);

// Takes one volume file and loads its snapshot if that is still needed. Errors are reported but
// not returned, so a caller going through many files carries on with the next one.
void qor_load_snap(_STORAGE_DATA_* s, const WCHAR* path, BOOL only_complete) {
    alignas(8) VYX_IMAGE_HEADER h;
    INT64 time = 0;
    DWORD signature = 0, inner_seq = 0, main_vol = 0, volume = 0, major = 0, minor = 0;
    if (!imagefile_info(path, &time, &signature, &inner_seq, &main_vol, &volume, nullptr, nullptr, &major,
                        &minor, nullptr, nullptr, nullptr, nullptr, nullptr, &h)) {
        REPORT(u"qor get imagefile info!!");
        return;
    }
    if (s->signature != 0 && s->signature != signature) {
        REPORT(u"pstorage->signature != 0 && pstorage->signature != signature");
        return;
    }
    // The main volume is the one whose own number equals the main_vol of its header. For version
    // 1.0 any volume counts as main.
    const bool main = main_vol == volume || is_v10(major, minor);
    if (only_complete && !main) return;
    SNAP_DATA* found = find_snap_identity(s, signature, inner_seq, time, identity_first_vol(h));
    // A snapshot is loaded from the first of its volumes that turns up, and once more when its
    // main volume arrives. If volumes 4, 5 and 6 belong together and 6 is the main one, 4 loads it
    // as incomplete, 5 is skipped, and 6 replaces it with a complete one.
    if (!found || (main && !found->complete)) load_snap_from_imagefile(s, (LONG)volume, main ? 1 : 0);
}

// empty_storage drops pointers without freeing them, so the storage has to be unloaded before
// this. The directory gets a closing backslash if it lacks one, because file names are formed by
// appending to it directly.
void reset_storage(_STORAGE_DATA_* s, const WCHAR* directory, const WCHAR* basename) {
    clear_reported();
    empty_storage(s);
    std::u16string dir = directory;
    if (dir.empty() || dir.back() != u'\\') dir += u'\\';
    s->directory = libqorpub_strdup(dir.c_str());
    s->basename = libqorpub_strdup(basename);
}

// An empty string passes as well, so a file named just base name and extension is taken as a
// volume, with number 0.
bool all_digits(std::u16string_view v) {
    return std::all_of(v.begin(), v.end(), [](WCHAR c) { return c >= u'0' && c <= u'9'; });
}

// Returns 1 on success and 0 on failure, unlike the loaders with their 0 and -1. Each output
// pointer may be null.
int imagefile_info(const WCHAR* path, INT64* time, DWORD* signature, DWORD* inner_seq, DWORD* main_vol,
                   DWORD* volume, DWORD* first_vol, DWORD* total_vol, DWORD* major, DWORD* minor, DWORD* kind,
                   DWORD* compression, WCHAR** directory, WCHAR** basename, WCHAR** comment,
                   VYX_IMAGE_HEADER* header_out) {
    // The outputs are cleared before anything can fail, so after a 0 the caller finds zeros and
    // null strings rather than leftovers.
    for (DWORD* p :
         {signature, inner_seq, main_vol, volume, first_vol, total_vol, major, minor, kind, compression})
        if (p) *p = 0;
    if (time) *time = 0;
    for (WCHAR** p : {directory, basename, comment})
        if (p) *p = nullptr;
    if (!path) {
        REPORT(u"!path_name");
        return 0;
    }
    alignas(8) VYX_IMAGE_HEADER h;
    if (libqorimg_get_image_header(path, &h) < 0) {
        REPORT(u"Getting image header failed!");
        return 0;
    }
    WCHAR *file = nullptr, *dir = nullptr, *base = nullptr;
    if (!libqorimg_parse_image_pathfilename(path, &file, &dir, &base)) {
        REPORT(u"parse_image_pathfilename failed!");
        return 0;
    }
    libqorpub_xfree(file);
    // The path is built anew from its parts and the volume number in the header, and has to equal
    // the given one apart from case. A volume renamed to another number is refused this way. The
    // lengths are compared first because the text comparison covers only the length of name.
    WCHAR* name = libqorimg_create_image_name(dir, base, (int)h.volume);
    int ok = 0;
    if (!name) {
        REPORT(u"create_image_name failed!");
    } else if (wcslen(path) != wcslen(name)) {
        REPORT(u"_tcsclen(path_name) != _tcsclen(name)");
    } else if (libqorimg_my_strnicmp(path, name, (int)wcslen(name)) != 0) {
        REPORT(u"my_strnicmp failed!");
    } else {
        ok = 1;
    }
    libqorpub_xfree(name);
    if (!ok) {
        libqorpub_xfree(dir);
        libqorpub_xfree(base);
        return 0;
    }
    const DWORD ma = h.version_major, mi = h.version_minor;
    const bool v10 = is_v10(ma, mi), before30 = qor_img_version_before(ma, mi, 3, 0);
    if (time) *time = (INT64)(LONG)h.time;
    if (signature) *signature = h.signature;
    if (inner_seq) *inner_seq = v10 ? 0 : h.inner_seq;
    if (main_vol) *main_vol = v10 ? 0 : h.main_vol;
    if (volume) *volume = h.volume;
    if (major) *major = ma;
    if (minor) *minor = mi;
    if (kind) *kind = before30 ? 1 : h.kind;
    if (compression) *compression = map_compression(ma, mi, h.compression);
    // Tells whether this header speaks for the whole snapshot: volume 0 in version 1.0, the main
    // volume from 3.0 on. Otherwise first_vol and total_vol stay 0. For other volumes from 3.0 on
    // the comment is looked up through the tailer, and in the remaining cases it stays null.
    const bool described = (v10 && h.volume == 0) || (!before30 && h.volume == h.main_vol);
    if (described) {
        if (first_vol) *first_vol = v10 ? 0 : h.first_vol;
        if (total_vol) *total_vol = h.total_vol;
    }
    if (comment) {
        if (described) {
            *comment = qor_get_image_comment(path, h.comment_offset, h.comment_bytes, ma, mi);
        } else if (!before30) {
            alignas(8) VYX_IMAGE_TAILER t;
            if (qor_get_image_tailer(path, &t) == 0)
                *comment = qor_get_image_comment(path, (INT64)t.comment_offset, t.comment_bytes, ma, mi);
        }
    }
    // Strings that the caller asked for pass into its ownership; the others are freed here.
    if (directory)
        *directory = dir;
    else
        libqorpub_xfree(dir);
    if (basename)
        *basename = base;
    else
        libqorpub_xfree(base);
    if (header_out) *header_out = h;
    return 1;
}

} // namespace

// ---- inside the library ----

THREAD_GUI_DATA* qor_img_gui() {
    return g_gui;
}

// A message goes two ways: to the engine's report with the current GUI data, and as finished text
// to qor_img_store_note_error. A null format leaves that text empty.
void qor_img_report_v(const WCHAR* source, int line, const WCHAR* function, const WCHAR* format,
                      const qor::fmt::Arg* args, size_t count) {
    libqorpub_report_engine_error_v(g_gui, g_buffer, g_reported, source, line, function, format, args, count);
    std::u16string text;
    if (format) qor::fmt::vformat(text, format, args, count);
    qor_img_store_note_error(text);
}

// Negative numbers are refused because -1 in s->vol stands for no volume. The number stays set
// when the open fails, so s->vol alone does not show that a file is open; the return value does.
int qor_img_open_volume(_STORAGE_DATA_* storage, LONG vol) {
    if (!storage || vol < 0) return -1;
    storage->vol = vol;
    return image_open_image_file(storage);
}

int qor_img_open_snap_volume(_STORAGE_DATA_* s, const SNAP_DATA* snap, LONG vol) {
    // The volume number alone does not tell whose file it is, so time, signature and, from 3.0 on,
    // the first volume have to match the snapshot. snap->time was sign-extended from 32 bits and
    // is cut back for the comparison. On a mismatch the foreign volume remains the current one, so
    // a caller must not read after -1.
    if (qor_img_open_volume(s, vol) < 0) return -1;
    // Another job's volume of the same number and minute still carries its own storage's signature.
    const bool ours = (DWORD)snap->time == s->vol_time && snap->signature == s->vol_signature &&
                      (qor_img_version_before(snap->version_major, snap->version_minor, 3, 0) ||
                       snap->first_vol == s->vol_first_vol);
    if (ours) return 0;
    REPORT(u"%s belongs to another snapshot", s->name);
    return -1;
}

// Can be called repeatedly: buffers that exist are kept. If one allocation fails, those already
// made stay with the storage until libqorimg_unload_image frees them.
int qor_img_take_buffers(_STORAGE_DATA_* s) {
    if (!s->stream.workspace) {
        s->stream.workspace = static_cast<BYTE*>(libqorpub_xmalloc(IMG_WORKSPACE_BYTES));
        if (!s->stream.workspace) {
            REPORT(u"!pstorage->stream.workspace");
            return -1;
        }
        s->stream.workspace_bytes = IMG_WORKSPACE_BYTES;
    }
    if (!s->cache_buff) {
        s->cache_buff = static_cast<BYTE*>(libqorpub_xmalloc(IMG_CACHE_BYTES));
        if (!s->cache_buff) {
            REPORT(u"Allocating cache_buff failed!");
            return -1;
        }
        // A new cache buffer holds no units yet, so no slot may claim one.
        qor_img_reset_cache(s);
    }
    if (!s->read_buff) s->read_buff = static_cast<BYTE*>(libqorpub_xmalloc(IMG_READ_BUFFER_BYTES));
    if (!s->read_buff) {
        REPORT(u"out of memory, !pstorage->read_buff");
        return -1;
    }
    return 0;
}

int qor_img_read_header(HANDLE fd, VYX_IMAGE_HEADER* h, const WCHAR* name, LONG expected_vol) {
    if (!name) name = u"";
    if (!valid(fd)) {
        REPORT(u"fd <= 0 || fd == INVALID_HANDLE_VALUE");
        return -1;
    }
    if (qor_file_llseek(fd, 0, 0) < 0) {
        REPORT(u"llseek failed, %s\n", name);
        return -1;
    }
    // Read into a local copy, so the caller's header changes only when all checks have passed.
    alignas(8) VYX_IMAGE_HEADER local;
    if (qor_file_read(fd, &local, sizeof local) != sizeof local) {
        REPORT(u"nBytesRead != sizeof(VYX_IMAGE_HEADER), %s\n", name);
        return -1;
    }
    DWORD* sum =
        reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(&local) + offsetof(VYX_IMAGE_HEADER, checksum));
    if (!libqorimg_check_struct_sum32(&local, (int)sizeof local, sum)) {
        REPORT(u"read image header: !libqorimg_check_struct_sum32, %s\n", name);
        return -1;
    }
    if (std::memcmp(local.magic, VYX_IMAGE_MAGIC, sizeof local.magic) != 0) {
        REPORT(u"magic error, %s\n", name);
        return -1;
    }
    if (local.num_disks < 1 || local.num_disks > VYX_MAX_DISKS) {
        REPORT(u"num_disks is not a valid, %s\n", name);
        return -1;
    }
    if (local.total_vol > VYX_MAX_VOLUMES) {
        REPORT(u"too many image volume, %s\n", name);
        return -1;
    }
    // A main volume whose flag is 0 has to state how many volumes the snapshot has. Other volumes
    // may leave the total at 0.
    if (local.main_vol == local.volume && local.flag == 0 && local.total_vol == 0) {
        REPORT(u"pheader->total_vol == 0: %s ", name);
        return -1;
    }
    // A negative expected_vol accepts any volume number, as libqorimg_get_image_header needs. A
    // different number fails without a message of its own.
    if (expected_vol >= 0 && local.volume != (DWORD)expected_vol) return -1;
    *h = local;
    return 0;
}

int qor_img_read_tailer(HANDLE fd, VYX_IMAGE_TAILER* t, UINT64* size_out) {
    if (!valid(fd)) return -1;
    const INT64 size = qor_get_file_size(fd);
    // The tailer is the last thing in the file. The size test comes first because a shorter file
    // would give a negative seek position.
    if (size < (INT64)sizeof(VYX_IMAGE_TAILER)) return -1;
    alignas(8) VYX_IMAGE_TAILER local;
    if (qor_file_llseek(fd, size - (INT64)sizeof local, 0) < 0) return -1;
    if (qor_file_read(fd, &local, sizeof local) != sizeof local) return -1;
    DWORD* sum =
        reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(&local) + offsetof(VYX_IMAGE_TAILER, checksum));
    if (!libqorimg_check_struct_sum32(&local, (int)sizeof local, sum)) return -1;
    if (std::memcmp(local.magic, VYX_IMAGE_MAGIC, sizeof local.magic) != 0) return -1;
    if (local.flag && local.last_vol && !local.total_vol) return -1;
    // The tables lie inside the file, in the order data area, location table, unit-info table.
    const UINT64 end = (UINT64)size - sizeof local;
    // The order of the tests matters: the last one subtracts unit_info_offset from end, which
    // cannot wrap once the offset is known not to lie past end. The table size is computed in 64
    // bits so that a large count cannot wrap to a small one.
    if (local.loc_table_offset > end || local.data_start > local.loc_table_offset ||
        local.unit_info_offset < local.loc_table_offset || local.unit_info_offset > end ||
        (UINT64)local.unit_info_count * sizeof(VYX_UNIT_INFO) > end - local.unit_info_offset)
        return -1;
    *t = local;
    if (size_out) *size_out = (UINT64)size;
    return 0;
}

// Returns a new string that the caller frees, or null if there is no comment, the offset is
// negative or fewer bytes than wanted could be read.
WCHAR* qor_img_read_comment(HANDLE fd, INT64 offset, DWORD bytes, DWORD major, DWORD minor) {
    if (bytes == 0) return nullptr;
    if (!valid(fd)) {
        REPORT(u"fd <= 0 || fd == INVALID_HANDLE_VALUE");
        return nullptr;
    }
    if (offset < 0) return nullptr;
    // A longer comment is cut at the limit. Both buffers are zero-filled and larger than the text,
    // which provides the terminator.
    const DWORD n = std::min<DWORD>(bytes, VYX_MAX_COMMENT_READ);
    std::vector<char> raw(n + 2, 0);
    if (qor_file_pos_read(fd, offset, raw.data(), n) != n) return nullptr;
    std::vector<WCHAR> text(n + 1, 0);
    // Before 3.2 the comment is stored in single bytes and is converted. From 3.2 on it is 16-bit
    // characters, low byte first: 41 00 gives 0x0041, the letter A. An odd last byte is dropped,
    // so 5 bytes give two characters.
    if (qor_img_version_before(major, minor, 3, 2)) {
        QorCharToTChar(raw.data(), text.data(), n + 1);
    } else {
        for (DWORD i = 0; i + 1 < n; i += 2) text[i / 2] = (WCHAR)((BYTE)raw[i] | (BYTE)raw[i + 1] << 8);
    }
    return libqorpub_strdup(text.data());
}

// ---- exports ----

void libqorimg_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* reported) {
    g_gui = gui;
    g_buffer = buffer;
    g_reported = reported;
    if (reported) *reported = 0;
}

_STORAGE_DATA_* libqorimg_get_storage_data() {
    return &storage_instance();
}

int libqorimg_load_image2(_STORAGE_DATA_* s, const WCHAR* directory, const WCHAR* basename,
                          BOOL only_complete) {
    if (!s || !directory || !basename) return -1;
    // Has to come before reset_storage, which would overwrite the old pointers. It also frees the
    // storage's own strings, so directory and basename must not be the ones held in s.
    libqorimg_unload_image(s); // whatever an earlier load left
    reset_storage(s, directory, basename);
    qor_img_store_begin_load(s->directory, s->basename);
    const std::u16string dir = s->directory, base = s->basename;
    const std::u16string pattern = dir + base + u"*" + VYX_IMAGE_EXT;
    using Found = QOR_FOUND_VOLUME;
    std::vector<Found> found;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const DWORD attr = data.dwFileAttributes;
            if (attr & FILE_ATTRIBUTE_DIRECTORY) continue;
            // Only files that are both hidden and system are passed over; one of the two
            // attributes alone does not exclude a volume.
            if ((attr & FILE_ATTRIBUTE_HIDDEN) && (attr & FILE_ATTRIBUTE_SYSTEM)) continue;
            const std::u16string_view name = data.cFileName;
            // The wildcard is looser than a volume name: it can also match through a short 8.3
            // name and lets any text stand before the extension. So the base name and the
            // four-character extension are compared again, without regard to case.
            if (name.size() < base.size() + 4 || !qor_iequal(name.substr(0, base.size()), base) ||
                !qor_iequal(name.substr(name.size() - 4), VYX_IMAGE_EXT))
                continue;
            // What is left between base name and extension has to be digits. For base name "disk"
            // and a file "disk12" plus extension, the length less 4 and 4 leaves "12", which gives
            // volume 12.
            const std::u16string_view digits = name.substr(base.size(), name.size() - base.size() - 4);
            if (!all_digits(digits)) continue;
            DWORD number = 0;
            for (WCHAR c : digits) number = number > 0x19999999u ? 0xFFFFFFFFu : number * 10 + (c - u'0');
            found.push_back({number, dir + std::u16string(name)});
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    // Volume order: snapshots of one minute then get load numbers in the order they were written.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.number < b.number; });
    // qor_load_snap is handed over as the function that loads one volume file. Files that fail do
    // not end the load; what counts afterwards is whether the storage holds a snapshot.
    qor_img_store_load(s, found, only_complete, qor_load_snap);
    if (s->snap_count == 0) return -1;
    if (qor_img_take_buffers(s) < 0) return -1;
    qor_img_reset_cache(s);
    // Volumes that could not be loaded may have left their mark in the reported value. It is
    // cleared because the load as a whole succeeded.
    clear_reported();
    return 0;
}

// Adds to what the storage already holds instead of starting afresh. Numbers without a file are
// passed over, and a volume that fails to load does not change the result of 0. The storage's
// directory and base name are set only if it has none yet.
int libqorimg_load_specified_range_snaps(_STORAGE_DATA_* s, const WCHAR* directory, const WCHAR* basename,
                                         LONG first, LONG last) {
    if (!s) return -1;
    if (!s->directory && directory && basename) {
        std::u16string dir = directory;
        if (dir.empty() || dir.back() != u'\\') dir += u'\\';
        s->directory = libqorpub_strdup(dir.c_str());
        s->basename = libqorpub_strdup(basename);
    }
    for (LONG vol = first; vol <= last; ++vol) {
        WCHAR* name = libqorimg_create_image_name(directory, basename, vol);
        if (!name) {
            REPORT(u"!img_name!");
            return -1;
        }
        if (exists(name)) qor_load_snap(s, name, FALSE);
        libqorpub_xfree(name);
        // Leaves before ++vol would overflow, since the loop condition cannot end the loop when
        // last is the largest LONG.
        if (vol == 0x7FFFFFFF) break;
    }
    return 0;
}

int libqorimg_unload_image(_STORAGE_DATA_* s) {
    if (!s) return 0;
    // The partitions are closed first, while the snapshots and chains they refer to still exist.
    // Then the files go, and the snapshots last.
    qor_img_close_all_parts(s);
    libqorimg_close_all_image_file(s);
    for (DWORD i = 0; i < s->snap_count; ++i) free_snap(s->snap_vector[i]);
    libqorpub_xfree(s->snap_vector);
    libqorpub_xfree(s->directory);
    libqorpub_xfree(s->basename);
    libqorpub_xfree(s->cache_buff);
    libqorpub_xfree(s->stream.workspace);
    libqorpub_xfree(s->read_buff);
    libqorpub_xfree(s->out_buff);
    // All pointers above are stale now. Emptying the storage makes it ready for another load and
    // keeps a second unload from freeing them again.
    empty_storage(s);
    qor_img_store_forget();
    clear_reported();
    return 0;
}

// The snapshots stay loaded. A later qor_img_open_volume inserts and opens the entries again as
// they are needed.
void libqorimg_close_all_image_file(_STORAGE_DATA_* s) {
    if (!s) return;
    for (DWORD i = 0; i < s->files_count; ++i) {
        IMAGE_FILE_DATA& f = s->files_vector[i];
        if (valid(f.fd)) qor_file_close(f.fd);
        libqorpub_xfree(f.name);
    }
    free_ptr(s->files_vector);
    s->files_vector_size = s->files_count = 0;
    s->files_last_hit = 0;
    // name and fd were borrowed from an entry that is now gone, so the storage must not keep them.
    s->vol = -1;
    s->name = nullptr;
    s->fd = INVALID_HANDLE_VALUE;
}

int libqorimg_get_imagefile_info(const WCHAR* path, INT64* time, DWORD* signature, DWORD* inner_seq,
                                 DWORD* main_vol, DWORD* volume, DWORD* first_vol, DWORD* total_vol,
                                 DWORD* version_major, DWORD* version_minor, DWORD* kind, DWORD* compression,
                                 WCHAR** directory, WCHAR** basename, WCHAR** comment) {
    return imagefile_info(path, time, signature, inner_seq, main_vol, volume, first_vol, total_vol,
                          version_major, version_minor, kind, compression, directory, basename, comment,
                          nullptr);
}

// Goes over the records as held in memory, with the values filled in for version 1.0, and stops at
// the first one that is not sound.
int libqorimg_check_snapshot(SNAP_DATA* snap) {
    if (!snap) return -1;
    // Failed partition records do not stop a load, so this counter is what tells a snapshot with
    // missing partitions from a whole one.
    if (snap->damaged_disks) {
        REPORT(u"the partition records of %lu image disk(s) failed their checks: the snapshot is damaged",
               snap->damaged_disks);
        return -1;
    }
    for (_DISK_INFOMATION* d = snap->disks; d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (check_part_record(snap, d->disk_geometry.total_sectors, p->on_image) < 0) return -1;
    return 0;
}

int libqorimg_check_saved_track(_DISK_INFOMATION* disk) {
    if (!disk || !disk->mbr_buffer || disk->mbr_sectors == 0) {
        REPORT(u"the image disk has no saved first track");
        return -1;
    }
    const BYTE* mbr = disk->mbr_buffer;
    // A master boot record ends with the bytes 55 AA; without them the table entries read below
    // would mean nothing.
    if (mbr[MBR_SIGNATURE_OFFSET] != 0x55 || mbr[MBR_SIGNATURE_OFFSET + 1] != 0xAA) {
        REPORT(u"the saved first sector of the image disk does not end in 55 AA");
        return -1;
    }
    // Each primary partition and the extended one of the disk record has its entry in the saved table.
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        const PART_ON_IMAGE& h = p->on_image;
        // Logical partitions are described by tables inside the extended partition, not in the
        // first sector. Free space and gaps have no entry.
        if (h.flags & (PART_FLAG_LOGICAL | PART_FLAG_FREE | PART_FLAG_GAP)) continue;
        const bool extended = (h.flags & PART_FLAG_EXTENDED) != 0;
        bool found = false;
        for (int i = 0; i < MBR_PART_ENTRIES && !found; ++i) {
            const BYTE* e = mbr + MBR_PART_TABLE_OFFSET + 16 * i;
            DWORD first, count;
            std::memcpy(&first, e + 8, 4);
            std::memcpy(&count, e + 12, 4);
            // An extended partition may have any of three type codes in the real table, while its
            // record here was made up with a fixed one. So the three codes are accepted instead of
            // comparing with h.type.
            const bool type_ok = extended ? (e[4] == 0x05 || e[4] == 0x0F || e[4] == 0x85) : e[4] == h.type;
            found = type_ok && first == h.start && count == h.sectors;
        }
        if (!found) {
            REPORT(
                u"the saved partition table of the image disk has no entry for partition %I64u-%I64u (type "
                u"0x%02x)",
                (UINT64)h.start, (UINT64)(h.start + h.sectors - 1), (unsigned)h.type);
            return -1;
        }
    }
    return 0;
}

// Passes -1 as the expected volume, so the header of any volume is accepted. The caller's header
// is filled only when 0 is returned, and the file is closed in either case.
int libqorimg_get_image_header(const WCHAR* path, VYX_IMAGE_HEADER* header) {
    if (!path || !header) return -1;
    HANDLE fd = qor_file_open(path, QOR_FILE_READ);
    if (!valid(fd)) return -1;
    const int result = qor_img_read_header(fd, header, path, -1);
    qor_file_close(fd);
    return result;
}
