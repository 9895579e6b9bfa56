// The image writer: volume files of one backup job.
#include "imagewriter.h"
#include "QorDebug.h"
#include "QorHeap.h"
#include "QorPub.h"
#include "bootfix.h"
#include "image_init.h"
#include "image_misc.h"
#include "image_store.h"
#include "win_disk.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr const WCHAR* kSource = u"backup";
// The location table starts with this many entries and grows by the same step: 131072 / 8 = 16384
// units before image_writer_put_frame has to move it to a larger block.
constexpr DWORD kLocGrowEntries = 131072 / sizeof(UINT64);
// Room for eight frames of the largest accepted size. A size given in the setup is raised to at
// least one such frame, since image_writer_put_frame copies a frame in after at most one flush.
constexpr DWORD kDefaultWriteBuffer = 8 * VYX_FRAME_WORST;
constexpr UINT64 kSyncBytes = 64ull << 20; // a volume is flushed to the disk every this many bytes

// The counter is a plain DWORD in the GUI data, so the increment goes through atomic_ref. Without
// GUI data the error is not counted, but the caller still gets its -1.
void add_error(IMAGE_WRITER* w) {
    if (w->gui) std::atomic_ref<DWORD>(w->gui->error_count).fetch_add(1, std::memory_order_acq_rel);
}

// Counts one error and gives the -1 to return. write_bytes, seek_to and sync_file call it
// themselves, so their callers only pass the -1 on. close_volume_file returns its raw code and
// counts nothing, so a caller that cares about the result has to call this.
int fail(IMAGE_WRITER* w) {
    add_error(w);
    return -1;
}

// Traces the message, reports it through the job's channel and counts the error. The channel
// fields of the writer (gui, msg_buffer, reported) must be set before the first call, which is why
// image_writer_init fills them in ahead of its checks.
template <class... A>
int fail_report(IMAGE_WRITER* w, int line, const WCHAR* function, qor::fmt::WFormat<A...> format,
                const A&... a) {
    QorTrace(TRACE_ERROR, 0, function, __WFILE__, line, format, a...);
    libqorpub_report_engine_error(w->gui, w->msg_buffer, w->reported, kSource, line, function, format, a...);
    return fail(w);
}

// Stores the record's checksum: the negation of its struct sum32 taken with the field at 0.
void seal(void* record, int length, DWORD* field) {
    const DWORD zero = 0;
    // The field is cleared first because records are sealed again after changes, and an old
    // checksum must not enter the new sum. If the sum is 5, the field receives 0xFFFFFFFB.
    std::memcpy(field, &zero, 4);
    const DWORD sum = 0u - libqorimg_calc_struct_sum32(record, length);
    std::memcpy(field, &sum, 4);
}

INT64 file_position(const IMAGE_WRITER* w) {
    return qor_file_get_position(w->file);
}

// Where the next byte lands: the file position plus the buffered frames.
INT64 write_position(const IMAGE_WRITER* w) {
    // Frames in the buffer have their place in the file already: with wbuf_base 1000 and 300 bytes
    // buffered, the next byte belongs at 1300 although nothing past 1000 has been written.
    return w->wbuf_bytes ? w->wbuf_base + w->wbuf_bytes : file_position(w);
}

int write_bytes(IMAGE_WRITER* w, const void* data, DWORD bytes) {
    // Empty parts end here without touching the file. A disk without saved leading sectors reaches
    // this with a null pointer and 0 bytes, and a volume without units with an empty location
    // table.
    if (!bytes) return 0;
    // A short write counts as a failure too, because the offsets recorded later assume that the
    // whole block is in the file.
    if (qor_try_file_write(w->file, data, bytes, w->name) != (INT64)bytes) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"writing %lu bytes to %s failed", bytes, w->name ? w->name : u"");
        return fail(w);
    }
    return 0;
}

int seek_to(IMAGE_WRITER* w, INT64 offset) {
    if (qor_file_llseek(w->file, offset, FILE_BEGIN) != offset) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"seeking %s to %I64d failed", w->name ? w->name : u"", offset);
        return fail(w);
    }
    return 0;
}

int sync_file(IMAGE_WRITER* w) {
    if (qor_file_sync(w->file) != 0) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"flushing %s failed", w->name ? w->name : u"");
        return fail(w);
    }
    // Restarts the count that image_writer_flush compares with kSyncBytes.
    w->unsynced = 0;
    return 0;
}

// Uses the same test as count_backup_disks, so that the disks visited by write_disk_area agree
// with header.num_disks, which was counted once at the start.
bool disk_has_selected(const _DISK_INFOMATION* disk) {
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(const_cast<_DISK_INFOMATION*>(disk), nullptr); p;
         p = qor_disk_next_partition(const_cast<_DISK_INFOMATION*>(disk), p))
        if (image_writer_part_selected(disk, p)) return true;
    return false;
}

// The saved leading sectors of a disk: the table area of its first partition (the master boot record's
// track), or the saved sectors of an image or restore disk.
const BYTE* leading_sectors(const _DISK_INFOMATION* disk, DWORD* sectors) {
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(const_cast<_DISK_INFOMATION*>(disk), nullptr); p;
         p = qor_disk_next_partition(const_cast<_DISK_INFOMATION*>(disk), p)) {
        if (p->table_info && p->table_info->table_buffer) {
            *sectors = p->table_info->sector_count;
            return p->table_info->table_buffer;
        }
    }
    if (disk->mbr_buffer && disk->mbr_sectors) {
        *sectors = disk->mbr_sectors;
        return disk->mbr_buffer;
    }
    *sectors = 0;
    // A null pointer goes together with 0 sectors. Callers multiply the count by SECTOR_SIZE and
    // so add or write nothing for such a disk.
    return nullptr;
}

// The survey used when the setup supplies none. The start is copied out before the list is freed,
// and boot_part_start is left untouched when nothing is found, so the caller has to set it
// beforehand.
int bcd_survey(_DISK_INFOMATION* disk, UINT64* boot_part_start) {
    BCD_ENTRY_LIST* list = nullptr;
    const int found = bcd_survey_disk(disk, &list) && list;
    if (found) *boot_part_start = list->bootmgr_start;
    bcd_free_list(list);
    return found;
}

// The packed local time of now, and its 8-byte form into local (all 0 when the time cannot be had).
DWORD local_now(BYTE local[8]) {
    std::memset(local, 0, 8);
    __time64_t now = _time64(nullptr);
    struct tm* t = _localtime64(&now);
    if (!t) return 0;
    // tm_year counts from 1900 and tm_mon from 0. For 9 March 2024, 14:05:07, century is 20, year
    // 24 and month 3, and the byte form becomes 20, 24, 3, 0, 9, 14, 5, 7. The seconds go into the
    // byte form only.
    const int year = t->tm_year + 1900;
    QOR_PACK_DATE d{};
    d.century = (BYTE)(year / 100);
    d.year = (BYTE)(year % 100);
    d.month = (BYTE)(t->tm_mon + 1);
    d.day = (BYTE)t->tm_mday;
    d.hour = (BYTE)t->tm_hour;
    d.minute = (BYTE)t->tm_min;
    const BYTE bytes[8] = {d.century, d.year, d.month, 0, d.day, d.hour, d.minute, (BYTE)t->tm_sec};
    std::memcpy(local, bytes, 8);
    return libqorpub_convert_systime_dword(&d);
}

// The record of the partition whose units come next starts at the current write position.
void open_record(IMAGE_WRITER* w) {
    // The record is filled in the slot just past the counted ones, and unit_info_count grows only
    // in complete_record. Until then the open record exists only through record_open, and
    // image_writer_size_after adds one record for it.
    VYX_UNIT_INFO& r = w->unit_info[w->unit_info_count];
    std::memset(&r, 0, sizeof r);
    r.data_start = (UINT64)write_position(w);
    // A byte offset into this volume's location table, at 8 bytes an entry: with 3 entries already
    // there the partition's entries start at 24.
    r.loc_offset = 8ull * w->loc_count;
    w->record_open = true;
}

// Completes the open record at the file position (the buffer written out) and counts it.
void complete_record(IMAGE_WRITER* w) {
    // Callers flush first, since the end is taken from the file position and not from
    // write_position. record_open is left as it is: start_next_volume needs it to see that a
    // partition must go on in the new volume, while image_writer_end_partition clears it.
    VYX_UNIT_INFO& r = w->unit_info[w->unit_info_count];
    r.data_end = (UINT64)file_position(w);
    // A record opened at entry 3 has loc_offset 24; if the table now holds 10 entries, loc_bytes
    // is 80 - 24 = 56, that is 7 units.
    r.loc_bytes = (DWORD)(8ull * w->loc_count - r.loc_offset);
    ++w->unit_info_count;
}

int create_volume(IMAGE_WRITER* w, bool first) {
    if (make_volume_name(w) != 0) return -1;
    // Noted before the file is opened, so that image_writer_abort also covers a volume whose
    // creation failed half way. Trying to delete one that never appeared does no harm there.
    w->last_created = std::max(w->last_created, w->volume);
    w->file = qor_try_file_open(w->name, QOR_FILE_CREATE | 0x2);
    if (w->file == INVALID_HANDLE_VALUE)
        return fail_report(w, __LINE__, u"create_volume", u"Creating snapshot file %s failed!", w->name);
    init_image_tailer(w);
    // This first header only fills its place. The offsets of the comment and the disk table are
    // not known yet, and write_volume_start writes the header again once they are.
    if (write_image_header(w) != 0) return -1;
    w->data_start = file_position(w);
    // Location table and unit records belong to one volume. Both counts restart here, so the
    // previous volume's tables must have been written by end_volume before this is called.
    w->loc_count = 0;
    w->unit_info_count = 0;
    return write_volume_start(w, first);
}

// Ends the current volume and creates the next one; the partition being written continues there as
// record 0.
int start_next_volume(IMAGE_WRITER* w) {
    if (image_writer_flush(w) != 0) return -1;
    if (w->record_open) complete_record(w);
    // Counts from the job's first volume, not from 0: with first volume 4 and current volume 6,
    // three volumes exist. At the limit the job fails before the current volume is ended.
    if (w->volume - w->first_volume + 1 >= VYX_MAX_VOLUMES)
        return fail_report(w, __LINE__, u"split_volume_if_needed",
                           u"A snapshot cannot have more than %d volumes: choose a larger volume size!",
                           VYX_MAX_VOLUMES);
    if (end_volume(w) != 0 || sync_file(w) != 0) return -1;
    if (close_volume_file(w) != 0) return fail(w);
    ++w->volume;
    if (create_volume(w, false) != 0) return -1;
    // record_open survived the change of volume, so the same partition gets a fresh record whose
    // data_start and loc_offset refer to the new file.
    if (w->record_open) open_record(w);
    w->wbuf_base = file_position(w);
    w->wbuf_bytes = 0;
    return 0;
}

bool ends_with_ci(const std::u16string& s, const std::u16string& tail) {
    return s.size() >= tail.size() && qor_iequal(std::u16string_view(s).substr(s.size() - tail.size()), tail);
}

// A folder such as a drive root already ends with a backslash and must not get a second one. An
// empty folder becomes a single backslash.
std::u16string folder_with_slash(const std::u16string& folder) {
    if (!folder.empty() && folder.back() == u'\\') return folder;
    return folder + u"\\";
}

// Puts an overwrite job's volumes into place: the folder's older volumes are renamed aside, the new ones
// take their final names, and the older ones are deleted; any failure before the deletion puts
// everything back. A journal written before the first rename lets the next load or job of the folder
// settle a swap that was cut short (image_store.h).
int replace_older_volumes(IMAGE_WRITER* w, int last) {
    // The image reader keeps the volumes of a loaded storage open, which would keep them in place.
    libqorimg_close_all_image_file(libqorimg_get_storage_data());
    // With new volumes 0 to 2 and older volumes 0 and 1, the plan holds first 0, last 2 and older
    // {0, 1}. Files 0 and 1 move aside, then 2, 1 and 0 take their final names, then the two files
    // put aside are deleted.
    QOR_SWAP_PLAN plan;
    plan.first = w->first_volume;
    plan.last = last;
    for (int n : image_writer_scan_volumes(w->folder.c_str(), w->basename.c_str())) {
        // Only the names the writer gives ("vxbackup04.vyx" is not volume 4's file).
        const std::u16string f = image_writer_volume_name(w, n, true);
        const DWORD attributes = GetFileAttributesW(f.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        plan.older.push_back(n);
    }
    if (qor_img_write_swap_journal(w->folder.c_str(), w->basename.c_str(), plan) != 0) {
        // The error code is taken before anything else runs, because building the message, or
        // undo() further down, makes calls that may replace it.
        const DWORD err = GetLastError();
        return fail_report(w, __LINE__, u"replace_older_volumes",
                           u"Writing the journal %s failed (error %lu)!",
                           qor_img_swap_journal_name(w->folder.c_str(), w->basename.c_str()).c_str(), err);
    }
    std::vector<std::u16string> aside; // final names of the older volumes put aside
    std::vector<int> placed;           // new volumes renamed into place
    auto undo = [&]() {
        bool ok = true;
        // The new volumes go back to their temporary names first. That frees the final names,
        // which the older files need: they are moved back without the replace flag and would fail
        // if the name were still taken.
        for (int n : placed) {
            const std::u16string f = image_writer_volume_name(w, n, true), t = image_writer_volume_name(w, n);
            // The move stands before "&& ok" on purpose. With the operands swapped, one failure
            // would keep all later files from being moved back.
            ok = MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING) && ok;
        }
        for (const std::u16string& f : aside)
            ok = MoveFileExW((f + VYX_OLD_SUFFIX).c_str(), f.c_str(), 0) && ok;
        // Whatever could not be put back, the journal still names for the next load or job.
        if (ok) qor_img_remove_swap_journal(w->folder.c_str(), w->basename.c_str());
    };
    for (int n : plan.older) {
        const std::u16string f = image_writer_volume_name(w, n, true);
        // The replace flag lets a file already lying under the aside name be overwritten rather
        // than stop the swap.
        if (!MoveFileExW(f.c_str(), (f + VYX_OLD_SUFFIX).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD err = GetLastError();
            undo();
            return fail_report(w, __LINE__, u"replace_older_volumes",
                               u"Replacing the older snapshot file %s failed (error %lu)!", f.c_str(), err);
        }
        aside.push_back(f);
    }
    // The first volume comes last, so that it names a complete set of volumes when it appears.
    for (int n = last; n >= w->first_volume; --n) {
        const std::u16string t = image_writer_volume_name(w, n), f = image_writer_volume_name(w, n, true);
        // There is no replace flag here, so a file that still holds the final name makes the
        // rename fail and the swap is undone instead of that file being lost. Write-through makes
        // the call wait until the move has reached the disk.
        if (!MoveFileExW(t.c_str(), f.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD err = GetLastError();
            undo();
            return fail_report(w, __LINE__, u"replace_older_volumes",
                               u"Renaming snapshot file %s to %s failed (error %lu)!", t.c_str(), f.c_str(),
                               err);
        }
        placed.push_back(n);
    }
    bool all = true;
    for (const std::u16string& f : aside)
        if (!DeleteFileW((f + VYX_OLD_SUFFIX).c_str())) {
            all = false;
            QOR_TRACE(TRACE_WARN, 0xFFFFFFFF, u"deleting the older snapshot file %s%s failed", f.c_str(),
                      VYX_OLD_SUFFIX);
        }
    // The new snapshot stands; an older file that could not go is the journal's to finish later.
    if (all) qor_img_remove_swap_journal(w->folder.c_str(), w->basename.c_str());
    return 0;
}

} // namespace

// ---- job-level operations ----

int image_writer_init(IMAGE_WRITER* w, const IMAGE_WRITER_SETUP* s) {
    if (!w) return -1;
    // Also ends whatever job the structure held before: its file is closed and its buffers freed.
    // The structure must therefore have been initialized before the first call, since release
    // reads its handle and pointers.
    image_writer_release(w);
    if (!s) return -1;
    // Release resets the whole writer, including the fields through which errors are reported.
    // They are set again after each release so that the failure that follows can still reach the
    // user.
    auto keep_channel = [&]() {
        w->gui = s->gui;
        w->msg_buffer = s->msg_buffer;
        w->reported = s->reported;
    };
    keep_channel();
    // A negative first volume is what image_writer_first_volume returns when no number is left
    // after the highest one in the folder.
    if (!s->folder || !s->folder[0] || !s->basename || !s->basename[0] || !s->disks || s->first_volume < 0)
        return fail_report(w, __LINE__, u"image_writer_init", u"backup data init failed!");
    w->folder = s->folder;
    w->basename = s->basename;
    // Kept apart from the text, because an empty comment is not the same as none: it is still
    // written, as a terminator of 2 bytes, while a missing one takes no room and has offset 0.
    w->has_comment = s->comment != nullptr;
    if (s->comment) w->comment = s->comment;
    // Only the pointer is kept. The disk list is walked again at the start and end of each volume
    // and its partitions' on_image records are updated, so it has to outlive the job with the same
    // selection.
    w->disks = s->disks;
    w->max_file_size = s->max_file_size;
    w->compress_level = s->compress_level;
    w->kind = s->kind;
    w->first_volume = s->first_volume;
    w->volume = s->first_volume;
    w->overwrite = s->overwrite != 0;
    w->valid_image = s->valid_image != 0;
    w->storage_signature = s->storage_signature;
    w->max_inner_seq = s->max_inner_seq;
    w->survey = s->survey ? s->survey : bcd_survey;

    const DWORD wbuf =
        s->write_buffer_bytes ? std::max<DWORD>(s->write_buffer_bytes, VYX_FRAME_WORST) : kDefaultWriteBuffer;
    w->loc = static_cast<UINT64*>(libqorpub_xmalloc(kLocGrowEntries * sizeof(UINT64)));
    w->unit_info = static_cast<VYX_UNIT_INFO*>(libqorpub_xmalloc(VYX_UNIT_INFO_TABLE_BYTES));
    w->wbuf = static_cast<BYTE*>(libqorpub_xmalloc(wbuf));
    if (!w->loc || !w->unit_info || !w->wbuf) {
        image_writer_release(w);
        keep_channel();
        return fail_report(w, __LINE__, u"image_writer_init", u"out of memory!!!!");
    }
    w->loc_capacity = kLocGrowEntries;
    w->wbuf_capacity = wbuf;
    // Must come before the trailer is prepared, which copies the header's flag and disk count. On
    // failure the buffers stay allocated until image_writer_release.
    if (init_image_header(w) != 0) return -1;
    init_image_tailer(w);
    return 0;
}

// Drops frames still in the buffer and leaves the volume files on the disk. Abort needs the
// folder, the names and last_created, which are reset here, so it has to run before this.
void image_writer_release(IMAGE_WRITER* w) {
    if (!w) return;
    close_volume_file(w);
    libqorpub_xfree(w->name);
    libqorpub_xfree(w->loc);
    libqorpub_xfree(w->unit_info);
    libqorpub_xfree(w->wbuf);
    *w = IMAGE_WRITER{};
}

int image_writer_begin_partition(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* part) {
    if (!part || w->file == INVALID_HANDLE_VALUE || w->record_open)
        return fail_report(w, __LINE__, u"image_writer_begin_partition", u"no volume is open for the units!");
    // The partition's record and its first unit must fit; a full unit-info table ends the volume.
    if (w->unit_info_count >= VYX_UNIT_INFO_MAX_RECORDS) {
        if (start_next_volume(w) != 0) return -1;
    } else if (split_volume_if_needed(w, VYX_NEXT_UNIT_ROOM) != 0) {
        return -1;
    }
    // Taken only after a possible change of volume, so that the volume and record index name the
    // place where the partition's first unit really goes.
    part->on_image.start_vol = (DWORD)w->volume;
    part->on_image.unit_info_index = w->unit_info_count;
    part->on_image.plain_bytes = 0;
    part->on_image.stored_bytes = 0;
    open_record(w);
    // If write_part_run_list has already run for this partition, w->part is the same and the
    // sector count it left is kept for the check in image_writer_end_partition. For another
    // partition the count becomes -1, meaning not known yet.
    if (w->part != part) {
        w->part = part;
        w->part_stream_sectors = -1;
    }
    w->part_units = 0;
    w->part_ended = false;
    return 0;
}

// Takes one compressed unit: makes room in the volume, enters the unit's position in the location
// table, copies the frame to the buffer and finally changes volume if the next unit might not fit.
// The file itself is touched only by a flush or a change of volume, so the caller may reuse its
// frame buffer on return.
int image_writer_put_frame(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* part, const BYTE* frame, DWORD bytes) {
    if (!w->record_open || part != w->part || !frame)
        return fail_report(w, __LINE__, u"write_handle_func", u"a unit came for no open partition!");
    // The lower bound refuses a frame with nothing beyond its overhead. The upper one guarantees
    // that any accepted frame fits an empty write buffer.
    if (bytes <= COMPRESS_FRAME_OVERHEAD_34 || bytes > VYX_FRAME_WORST)
        return fail_report(w, __LINE__, u"write_handle_func", u"invalid unit frame of %lu bytes!", bytes);
    // The frame and its entry must fit below the volume size whatever came before it.
    if (image_writer_size_after(w, (INT64)bytes + 8) >= w->max_file_size && start_next_volume(w) != 0)
        return -1;
    if (w->loc_count == w->loc_capacity) {
        const DWORD cap = w->loc_capacity + kLocGrowEntries;
        auto* grown = static_cast<UINT64*>(libqorpub_xmalloc(cap * (DWORD)sizeof(UINT64)));
        // The old table is still in place when this fails, so image_writer_release can free it as
        // usual.
        if (!grown) return fail_report(w, __LINE__, u"write_handle_func", u"out of memory!!!!");
        std::memcpy(grown, w->loc, w->loc_count * sizeof(UINT64));
        libqorpub_xfree(w->loc);
        w->loc = grown;
        w->loc_capacity = cap;
    }
    if (w->wbuf_capacity - w->wbuf_bytes < bytes && image_writer_flush(w) != 0) return -1;
    // The base is fixed when the first frame enters an empty buffer. From then on positions are
    // reckoned from it until the next flush.
    if (!w->wbuf_bytes) w->wbuf_base = file_position(w);
    // The entry is the frame's absolute offset in this volume's file: with base 5000 and 300 bytes
    // buffered it is 5300. It holds after the flush because image_writer_flush writes the buffer
    // at exactly that base.
    w->loc[w->loc_count++] = (UINT64)(w->wbuf_base + w->wbuf_bytes);
    std::memcpy(w->wbuf + w->wbuf_bytes, frame, bytes);
    w->wbuf_bytes += bytes;
    // Each unit counts with its full size here, whatever the length of its frame; stored_bytes
    // adds up the actual frame lengths.
    part->on_image.plain_bytes += COMPRESS_UNIT_SIZE;
    part->on_image.stored_bytes += bytes;
    ++w->part_units;
    // If this changes the volume after what turns out to be the last unit, the partition gets a
    // record with no entries in the new volume.
    return split_volume_if_needed(w, VYX_NEXT_UNIT_ROOM);
}

int image_writer_end_partition(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* part) {
    if (!w->record_open || part != w->part)
        return fail_report(w, __LINE__, u"image_writer_end_partition",
                           u"the partition's units were not begun!");
    // The volume current now, which may be one that put_frame has just opened. The flush below
    // cannot change it, as it writes without splitting.
    part->on_image.end_vol = (DWORD)w->volume;
    if (image_writer_flush(w) != 0) return -1;
    complete_record(w);
    w->record_open = false;
    w->part_ended = true;
    // Works only if the run list was stored before the units. In the other order the count is
    // still -1, and part_ended lets write_part_run_list make the same comparison later.
    if (w->part_stream_sectors >= 0 && w->part_units != vyx_unit_count((UINT64)w->part_stream_sectors))
        return fail_report(w, __LINE__, u"image_writer_end_partition",
                           u"%I64u units were written for a stream of %I64d sectors!", w->part_units,
                           w->part_stream_sectors);
    return 0;
}

int image_writer_flush(IMAGE_WRITER* w) {
    if (!w->wbuf_bytes) return 0;
    // Something else may have moved the file position since the buffer was begun; the location
    // entries already promise the frames at wbuf_base.
    if (file_position(w) != w->wbuf_base && seek_to(w, w->wbuf_base) != 0) return -1;
    if (write_bytes(w, w->wbuf, w->wbuf_bytes) != 0) return -1;
    // The base moves to the new end of the written frames, and the count drops to 0, before a sync
    // that may fail. A later flush thus does not write the same frames twice.
    w->wbuf_base += w->wbuf_bytes;
    w->unsynced += w->wbuf_bytes;
    w->wbuf_bytes = 0;
    // The frames go to the disk while the next ones are compressed, rather than all when the volume ends.
    if (w->unsynced >= kSyncBytes) return sync_file(w);
    return 0;
}

int image_writer_complete(IMAGE_WRITER* w) {
    if (w->file == INVALID_HANDLE_VALUE || w->record_open || w->completed)
        return fail_report(w, __LINE__, u"image_writer_complete", u"the snapshot cannot be completed!");
    if (image_writer_flush(w) != 0) return -1;
    // Remembered because rewrite_first_volume sets w->volume back to the first one, while the
    // renaming and the final state need the last.
    const int last = w->volume;
    // First volume 2 and last volume 4 make a total of 3.
    const DWORD total = (DWORD)(last - w->first_volume + 1);
    // Only the last volume's trailer gets these two values. init_image_tailer clears them for each
    // new volume, so the trailers of earlier volumes carry 0 in both.
    w->tailer.last_vol = 1;
    w->tailer.total_vol = total;
    if (end_volume(w) != 0 || sync_file(w) != 0) return -1;
    if (close_volume_file(w) != 0) return fail(w);
    const int rc = rewrite_first_volume(w, total);
    w->volume = last;
    if (rc != 0) return -1;
    // Runs only when the new set is complete and flushed; until then the older snapshot keeps its
    // files under their names.
    if (w->overwrite && replace_older_volumes(w, last) != 0) return -1;
    // Set at the very end, so that after any earlier failure image_writer_abort still deletes the
    // job's volumes.
    w->completed = true;
    return 0;
}

void image_writer_abort(IMAGE_WRITER* w) {
    if (!w) return;
    close_volume_file(w);
    // Everything up to last_created is deleted, not just the current volume. In an overwrite job
    // the names built for this carry the temporary suffix, so the older snapshot's files are not
    // the ones aimed at.
    if (!w->completed && w->last_created >= w->first_volume) delete_job_volumes(w, w->last_created);
}

// ---- the writer's steps ----

std::u16string image_writer_volume_name(const IMAGE_WRITER* w, int volume, bool final_name) {
    WCHAR* s = libqorimg_create_image_name(w->folder.c_str(), w->basename.c_str(), volume);
    if (!s) return {};
    std::u16string name = s;
    libqorpub_xfree(s);
    // An overwrite job writes under temporary names beside the older files until
    // replace_older_volumes renames them. Callers that mean the final file must ask for it. An
    // empty result stands for a name that could not be built.
    if (w->overwrite && !final_name) name += VYX_TEMP_SUFFIX;
    return name;
}

int make_volume_name(IMAGE_WRITER* w) {
    libqorpub_xfree(w->name);
    // Cleared at once, so that a failure below leaves no dangling pointer for a trace or for
    // image_writer_release.
    w->name = nullptr;
    const std::u16string name = image_writer_volume_name(w, w->volume);
    if (name.empty())
        return fail_report(w, __LINE__, u"make_volume_name",
                           u"The name of snapshot volume %d cannot be built!", w->volume);
    w->name = libqorpub_strdup(name.c_str());
    return w->name ? 0 : fail_report(w, __LINE__, u"make_volume_name", u"out of memory!!!!");
}

int close_volume_file(IMAGE_WRITER* w) {
    if (w->file == INVALID_HANDLE_VALUE) return 0;
    const int rc = qor_file_close(w->file);
    // The handle is given up even when closing failed, which makes a second call harmless: it
    // finds no file and returns 0.
    w->file = INVALID_HANDLE_VALUE;
    return rc;
}

void delete_job_volumes(IMAGE_WRITER* w, int last) {
    // The first volume last: what a deletion cut short leaves is still seen as an unfinished snapshot.
    for (int n = last; n >= w->first_volume; --n) {
        const std::u16string name = image_writer_volume_name(w, n);
        if (name.empty()) continue;
        // A volume that is already gone is no problem, since last_created is raised before the
        // file is created. Other failures are traced and the loop goes on to the next file.
        if (!DeleteFileW(name.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
            GetLastError() != ERROR_PATH_NOT_FOUND)
            QOR_TRACE(TRACE_WARN, 0xFFFFFFFF, u"deleting %s failed", name.c_str());
    }
}

bool image_writer_part_selected(const _DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part) {
    return qor_partition_is_backup(part) && (part->selected || disk->selected);
}

int count_backup_disks(_DISK_INFOMATION* disks) {
    int count = 0;
    for (_DISK_INFOMATION* d = disks; d; d = d->next) {
        bool any = false;
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p)) {
            if (!qor_partition_is_backup(p)) {
                // Counting has a side effect: the mark is removed from partitions that cannot be
                // backed up, so later steps do not see them as chosen.
                p->selected = FALSE;
                continue;
            }
            if (p->selected || d->selected) any = true;
        }
        if (any) ++count;
    }
    return count;
}

int init_image_header(IMAGE_WRITER* w) {
    VYX_IMAGE_HEADER& h = w->header;
    std::memset(&h, 0, sizeof h);
    h.size = sizeof(VYX_IMAGE_HEADER);
    std::memcpy(h.magic, VYX_IMAGE_MAGIC, sizeof h.magic);
    h.version_major = VYX_VERSION_MAJOR;
    h.version_minor = VYX_VERSION_MINOR;
    h.flag = w->flag;
    // A job of kind 1 without a valid image starts a new signature from the current time in
    // seconds. The others take over the signature of the storage they belong to.
    h.signature = (w->kind == 1 && !w->valid_image) ? (DWORD)_time64(nullptr) : w->storage_signature;
    h.time = local_now(h.local_time);
    h.compression = (DWORD)w->compress_level;
    h.unit_size = COMPRESS_UNIT_SIZE;
    const int disks = count_backup_disks(w->disks);
    if (disks == 0)
        return fail_report(w, __LINE__, u"init_image_header", u"No partition is selected for the snapshot!");
    if (disks > VYX_MAX_DISKS)
        return fail_report(w, __LINE__, u"init_image_header",
                           u"%d disks are selected, a snapshot holds at most %d!", disks, VYX_MAX_DISKS);
    h.num_disks = (DWORD)disks;
    h.volume = h.first_vol = h.main_vol = (DWORD)w->first_volume;
    h.kind = w->kind;
    // The number after the highest one in the storage: 4 gives 5, and -1 or anything lower gives
    // 0. Kind 1 starts at 0 regardless.
    h.inner_seq = w->kind == 1 ? 0 : (DWORD)(std::max(w->max_inner_seq, -1) + 1);
    return 0;
}

void init_image_tailer(IMAGE_WRITER* w) {
    VYX_IMAGE_TAILER& t = w->tailer;
    std::memset(&t, 0, sizeof t);
    t.flag = w->header.flag;
    t.num_disks = w->header.num_disks;
    t.version_major = VYX_VERSION_MAJOR;
    t.version_minor = VYX_VERSION_MINOR;
    std::memcpy(t.magic, VYX_IMAGE_MAGIC, sizeof t.magic);
    t.size = sizeof(VYX_IMAGE_TAILER);
}

int write_comment(IMAGE_WRITER* w) {
    // The header fields are cleared as well, because image_writer_size_after counts comment_bytes
    // toward the end of each volume.
    if (!w->has_comment) {
        w->header.comment_offset = 0;
        w->header.comment_bytes = 0;
        return 0;
    }
    const size_t chars = std::min<size_t>(w->comment.size(), VYX_MAX_COMMENT_CHARS);
    std::u16string text = w->comment.substr(0, chars);
    // Two bytes a character plus the terminator, so 5 characters take 12 bytes. The terminator
    // comes from c_str() of the shortened copy, which is why the text is cut before it is written.
    const DWORD bytes = (DWORD)(2 * chars + 2);
    const INT64 at = file_position(w);
    if (write_bytes(w, text.c_str(), bytes) != 0) return -1;
    w->header.comment_offset = at;
    w->header.comment_bytes = bytes;
    return 0;
}

// Reckons what write_disk_area will write, without writing it, for the size check before the first
// volume exists. The two must change together: leading sectors and one record per selected disk,
// and one record per selected partition.
DWORD image_writer_disk_area_size(const IMAGE_WRITER* w) {
    DWORD bytes = 0;
    for (_DISK_INFOMATION* d = w->disks; d; d = d->next) {
        if (!disk_has_selected(d)) continue;
        DWORD sectors = 0;
        leading_sectors(d, &sectors);
        bytes += sectors * SECTOR_SIZE + sizeof(VYX_IMAGE_DISK);
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (image_writer_part_selected(d, p)) bytes += sizeof(VYX_IMAGE_PART);
    }
    return bytes;
}

int write_disk_area(IMAGE_WRITER* w, bool final) {
    // Stays 0 if the area cannot be written completely, so a nonzero value always describes a
    // whole area.
    w->disk_area_bytes = 0;
    const DWORD count = w->header.num_disks;
    // The disk records are collected in memory and written last, because each one holds offsets of
    // sectors and partition records that are only known once these are in the file. The order in
    // the file is, for each disk, leading sectors then partition records, and after all disks the
    // table.
    auto* table = static_cast<VYX_IMAGE_DISK*>(libqorpub_xmalloc(count * (DWORD)sizeof(VYX_IMAGE_DISK)));
    if (!table) return fail_report(w, __LINE__, u"write_disk_area", u"out of memory!!!!");
    DWORD bytes = 0, i = 0;
    int rc = 0;
    for (_DISK_INFOMATION* d = w->disks; d && rc == 0; d = d->next) {
        if (!disk_has_selected(d)) continue;
        // The table was sized from the count made at the start. One more selected disk now would
        // write past its end; one fewer is caught after the loop.
        if (i == count) {
            rc = fail_report(w, __LINE__, u"write_disk_area", u"the disk list changed during the backup!");
            break;
        }
        VYX_IMAGE_DISK& r = table[i++];
        std::memcpy(r.magic, VYX_DISK_MAGIC, sizeof r.magic);
        r.disk_geometry = d->disk_geometry;
        if (d->model) QorTCharToChar(d->model, r.model, sizeof r.model);
        r.disk_type = d->disk_type;
        r.selected = d->selected ? 1 : 0;
        if (BACKUP_PARTITION_INFO* ext = qor_extended_partition(d)) {
            r.ext_length = ext->length;
            r.ext_start = ext->start;
            r.ext_end = ext->end;
        }
        DWORD sectors = 0;
        const BYTE* lead = leading_sectors(d, &sectors);
        r.mbr_offset = (UINT64)file_position(w);
        r.mbr_sectors = sectors;
        if (write_bytes(w, lead, sectors * SECTOR_SIZE) != 0) {
            rc = -1;
            break;
        }
        bytes += sectors * SECTOR_SIZE;
        // Signature and boot survey are filled in only for the final area of the first volume.
        // Their fields have a fixed place in the record, so the area keeps its size.
        if (final) {
            r.mbr_signature = sectors ? vyx_get_le32(lead + MBR_DISK_SIGNATURE_OFFSET) : 0;
            UINT64 start = 0;
            if (w->survey(d, &start)) {
                r.boot_kind = 2;
                r.boot_part_start = start;
            } else {
                r.boot_kind = 1;
                r.boot_part_start = 0;
            }
        }
        r.num_parts = 0;
        r.parts_offset = (UINT64)file_position(w);
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p && rc == 0;
             p = qor_disk_next_partition(d, p)) {
            if (!image_writer_part_selected(d, p)) continue;
            ++r.num_parts;
            std::memcpy(p->on_image.magic, VYX_PART_MAGIC, sizeof p->on_image.magic);
            // Sealed anew at each writing, since volumes, offsets and byte counts in the record
            // change as the job goes on. Areas written early hold the values of that moment; the
            // final one in the first volume holds the finished ones.
            seal(&p->on_image, sizeof(VYX_IMAGE_PART), &p->on_image.checksum);
            if (write_bytes(w, &p->on_image, sizeof(VYX_IMAGE_PART)) != 0) rc = -1;
            bytes += sizeof(VYX_IMAGE_PART);
        }
        seal(&r, sizeof r, &r.checksum);
    }
    if (rc == 0 && i != count)
        rc = fail_report(w, __LINE__, u"write_disk_area", u"the disk list changed during the backup!");
    if (rc == 0) {
        w->header.disk_table_offset = file_position(w);
        rc = write_bytes(w, table, count * (DWORD)sizeof(VYX_IMAGE_DISK));
        bytes += count * (DWORD)sizeof(VYX_IMAGE_DISK);
        seal(&w->header, sizeof w->header, &w->header.checksum);
    }
    libqorpub_xfree(table);
    if (rc == 0) w->disk_area_bytes = bytes;
    return rc;
}

int write_image_header(IMAGE_WRITER* w) {
    // A copy takes the current volume's number and checksum, so the header kept in the writer
    // stays common to all volumes.
    VYX_IMAGE_HEADER h = w->header;
    h.volume = (DWORD)w->volume;
    seal(&h, sizeof h, &h.checksum);
    return write_bytes(w, &h, sizeof h);
}

int write_volume_start(IMAGE_WRITER* w, bool first) {
    if (seek_to(w, sizeof(VYX_IMAGE_HEADER)) != 0 || write_comment(w) != 0) return -1;
    // rewrite_first_volume later writes the final records over exactly this range, so the offset
    // and the length of the first volume's area are kept for it.
    if (first) w->first_disk_area_offset = file_position(w);
    if (write_disk_area(w, false) != 0) return -1;
    if (first) w->first_disk_area_bytes = w->disk_area_bytes;
    w->data_start = file_position(w);
    // The header is written once more now that the comment and disk table offsets are in it, then
    // the position returns to where the units begin.
    if (seek_to(w, 0) != 0 || write_image_header(w) != 0 || seek_to(w, w->data_start) != 0) return -1;
    w->wbuf_base = w->data_start;
    w->wbuf_bytes = 0;
    return 0;
}

INT64 image_writer_min_volume_size(const IMAGE_WRITER* w) {
    const INT64 comment =
        w->has_comment ? 2 * (INT64)std::min<size_t>(w->comment.size(), VYX_MAX_COMMENT_CHARS) + 2 : 0;
    const INT64 area = image_writer_disk_area_size(w);
    // Comment and disk area count twice, as they stand at both the start and the end of a volume.
    // The 1 is there because the size check demands strictly less than the limit: at exactly this
    // volume size, the check for the first unit comes out one byte below it.
    return (INT64)sizeof(VYX_IMAGE_HEADER) + 2 * (comment + area) + (INT64)sizeof(VYX_UNIT_INFO) +
           VYX_NEXT_UNIT_ROOM + (INT64)sizeof(VYX_IMAGE_TAILER) + 1;
}

int open_first_volume(IMAGE_WRITER* w) {
    close_volume_file(w);
    const INT64 least = image_writer_min_volume_size(w);
    if (w->max_file_size < least)
        return fail_report(w, __LINE__, u"open_first_volume",
                           u"A volume size of %I64d bytes is too small: a volume needs at least %I64d bytes!",
                           w->max_file_size, least);
    w->volume = w->first_volume;
    w->record_open = false;
    return create_volume(w, true);
}

// The size the file would have if next more bytes were added and the volume then ended: what is
// written and buffered, plus the unit records, comment, location table, disk area and trailer that
// end_volume appends. With 3 completed records it reckons 4, for the one open or about to open.
INT64 image_writer_size_after(const IMAGE_WRITER* w, INT64 next) {
    return file_position(w) + w->wbuf_bytes + (INT64)sizeof(VYX_UNIT_INFO) * (w->unit_info_count + 1) +
           w->header.comment_bytes + 8 * (INT64)w->loc_count + w->disk_area_bytes + next +
           (INT64)sizeof(VYX_IMAGE_TAILER);
}

int split_volume_if_needed(IMAGE_WRITER* w, INT64 next) {
    if (w->file == INVALID_HANDLE_VALUE) return fail(w);
    // Strictly below the limit, so a volume never reaches max_file_size by this reckoning. After a
    // change of volume all positions refer to the new file; callers therefore take theirs after
    // this call.
    if (image_writer_size_after(w, next) < w->max_file_size) return 0;
    return start_next_volume(w);
}

// Appends location table, unit records, disk area, comment and trailer, in that order. The trailer
// goes last because it holds the offsets of all the others and its own checksum. An open record
// must have been completed before, or it would be missing from the table.
int end_volume(IMAGE_WRITER* w) {
    if (image_writer_flush(w) != 0) return -1;
    VYX_IMAGE_TAILER& t = w->tailer;
    t.data_start = (UINT64)w->data_start;
    t.loc_table_offset = (UINT64)file_position(w);
    if (write_bytes(w, w->loc, w->loc_count * (DWORD)sizeof(UINT64)) != 0) return -1;
    t.unit_info_offset = (UINT64)file_position(w);
    t.unit_info_count = w->unit_info_count;
    if (write_bytes(w, w->unit_info, w->unit_info_count * (DWORD)sizeof(VYX_UNIT_INFO)) != 0) return -1;
    if (write_disk_area(w, false) != 0) return -1;
    t.num_disks = w->header.num_disks;
    t.disk_table_offset = (UINT64)w->header.disk_table_offset;
    // write_comment puts the offset of the copy it writes into the header. The trailer takes that
    // one, and the header gets back the offset of the leading copy, which rewrite_first_volume
    // will write out.
    const INT64 leading = w->header.comment_offset;
    if (write_comment(w) != 0) return -1;
    t.comment_offset = (UINT64)w->header.comment_offset;
    t.comment_bytes = w->header.comment_bytes;
    w->header.comment_offset = leading;
    seal(&t, sizeof t, &t.checksum);
    return write_bytes(w, &t, sizeof t);
}

// Stores the partition's runs as 8-byte entries, before or after its units but not between them,
// since a record covers one stretch of units. A null list is stored as an empty one: volume and
// offset are set and run_bytes stays 0.
int write_part_run_list(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* part, image_run_vector* runs) {
    if (!part || w->record_open || w->file == INVALID_HANDLE_VALUE)
        return fail_report(w, __LINE__, u"write_part_run_list", u"the run list cannot be written now!");
    flat_run_vector* flat =
        runs ? libqorpub_run_image_to_flat(runs) : libqorpub_create_empty_flat_run_vector();
    // A conversion that lost or added runs is refused, as the stored list would no longer describe
    // the units.
    if (!flat || (runs && flat->count != runs->count)) {
        libqorpub_release_flat_run_vector(flat);
        return fail_report(w, __LINE__, u"write_part_run_list", u"out of memory!!!!");
    }
    UINT64 sectors = 0;
    for (DWORD i = 0; i < flat->count; ++i) {
        if (flat->runs[i].Number & FLAT_RUN_MINUS) {
            libqorpub_release_flat_run_vector(flat);
            return fail_report(w, __LINE__, u"write_part_run_list", u"a removed run is in the stored runs!");
        }
        sectors += flat->runs[i].Number;
    }
    // The list is written straight to the file, so buffered frames have to go out first; otherwise
    // the list would take the place their location entries name.
    int rc = image_writer_flush(w);
    if (rc == 0) rc = split_volume_if_needed(w, VYX_RUN_LIST_ROOM);
    if (rc == 0) {
        part->on_image.run_vol = (DWORD)w->volume;
        part->on_image.run_offset = (UINT64)file_position(w);
        part->on_image.run_bytes = 0;
    }
    for (DWORD i = 0; rc == 0 && i < flat->count; i += VYX_RUN_BLOCK) {
        const DWORD n = std::min<DWORD>(VYX_RUN_BLOCK, flat->count - i);
        // Each block may open a new volume, so a long list can span several. run_vol and
        // run_offset name only its beginning, and run_bytes adds up the blocks of all volumes.
        rc = split_volume_if_needed(w, 8 * (INT64)n);
        if (rc == 0) rc = write_bytes(w, flat->runs + i, 8 * n);
        if (rc == 0) part->on_image.run_bytes += 8 * n;
    }
    libqorpub_release_flat_run_vector(flat);
    if (rc != 0) return -1;
    w->wbuf_base = file_position(w);
    // Units and run list may come in either order. If the units are finished, their number is
    // compared now; otherwise the sector total is remembered, and image_writer_end_partition
    // compares when the units are done.
    if (w->part == part && w->part_ended) {
        if (w->part_units != vyx_unit_count(sectors))
            return fail_report(w, __LINE__, u"write_part_run_list",
                               u"%I64u units were written for a stream of %I64u sectors!", w->part_units,
                               sectors);
    } else {
        w->part = part;
        w->part_units = 0;
        w->part_ended = false;
        w->part_stream_sectors = (INT64)sectors;
    }
    return 0;
}

int rewrite_first_volume(IMAGE_WRITER* w, DWORD total_vol) {
    close_volume_file(w);
    w->volume = w->first_volume;
    if (make_volume_name(w) != 0) return -1;
    w->file = qor_try_file_open(w->name, 0x2); // read and write, not truncated
    if (w->file == INVALID_HANDLE_VALUE)
        return fail_report(w, __LINE__, u"rewrite_first_volume", u"Opening snapshot file %s failed!",
                           w->name);
    // The final records go over existing ones. A file that ends before the area does is no longer
    // the one this job wrote, and writing there would extend it.
    if (qor_get_file_size(w->file) < w->first_disk_area_offset + (INT64)w->first_disk_area_bytes)
        return fail_report(w, __LINE__, u"rewrite_first_volume", u"Snapshot file %s is damaged!", w->name);
    init_image_tailer(w);
    w->loc_count = 0;
    w->unit_info_count = 0;
    // The final records first, on the disk before the header says the snapshot is complete.
    if (seek_to(w, w->first_disk_area_offset) != 0 || write_disk_area(w, true) != 0) return -1;
    // The units start right behind the area, so a larger one would have run into them. The job
    // fails here, before the header can declare the snapshot complete.
    if (w->disk_area_bytes != w->first_disk_area_bytes)
        return fail_report(w, __LINE__, u"rewrite_first_volume", u"the disk area changed its size!");
    if (sync_file(w) != 0) return -1;
    // Headers written earlier in the job carry 0 here; the nonzero total is what marks the
    // snapshot as complete. If the header cannot be written, the value in memory goes back to 0 so
    // that it matches an unfinished job.
    w->header.total_vol = total_vol;
    if (seek_to(w, 0) != 0 || write_image_header(w) != 0 || sync_file(w) != 0) {
        w->header.total_vol = 0;
        return -1;
    }
    return close_volume_file(w) == 0 ? 0 : fail(w);
}

// ---- volume files of a folder ----

std::vector<int> image_writer_scan_volumes(const WCHAR* folder, const WCHAR* basename) {
    std::vector<int> found;
    if (!folder || !basename) return found;
    const std::u16string base = basename;
    const std::u16string pattern = folder_with_slash(folder) + u"*" + VYX_IMAGE_EXT;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return found;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::u16string name = fd.cFileName;
        const std::u16string ext = VYX_IMAGE_EXT;
        // The name must be longer than base name and extension together, so at least one character
        // is left for the number. The comparisons ignore case, as Windows file names do.
        if (name.size() <= base.size() + ext.size() || !ends_with_ci(name, ext) ||
            !qor_iequal(std::u16string_view(name).substr(0, base.size()), base))
            continue;
        long long number = 0;
        bool digits = true;
        for (size_t i = base.size(); i < name.size() - ext.size() && digits; ++i) {
            const WCHAR c = name[i];
            // Testing the value before the next digit is added keeps it within 64 bits however
            // long the name is. A number that passes the limit with its last digit is refused
            // after the loop. With base "vxbackup", "vxbackup12.vyx" gives 12 and "vxbackup2a.vyx"
            // is skipped.
            if (c < u'0' || c > u'9' || number > 0x7FFFFFFF)
                digits = false;
            else
                number = number * 10 + (c - u'0');
        }
        if (digits && number <= 0x7FFFFFFF) found.push_back((int)number);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(found.begin(), found.end());
    // "vxbackup4.vyx" and "vxbackup04.vyx" both give 4, and callers expect each number once, in
    // rising order.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

int image_writer_first_volume(const WCHAR* folder, const WCHAR* basename, BOOL overwrite) {
    if (overwrite) return 0;
    const std::vector<int> v = image_writer_scan_volumes(folder, basename);
    if (v.empty()) return 0;
    // Continues after the highest number and leaves gaps alone: volumes 0, 1 and 5 give 6. If the
    // highest is already the largest int, -1 is returned, which image_writer_init refuses.
    return v.back() < 0x7FFFFFFF ? v.back() + 1 : -1;
}
