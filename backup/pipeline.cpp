// The backup pipeline: read step, compress step, write step, their threads and the single-thread loop.
#include "pipeline.h"

#include "QorDebug.h"
#include "QorHeap.h"
#include "QorPub.h"
#include "QorSys.h"
#include "bak_channel.h"
#include "imagefile_read.h"
#include "imgformat.h"
#include "vyx_codec.h"

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

const WCHAR kSource[] = u"backup";

constexpr DWORD kUnitBytes = COMPRESS_UNIT_SIZE;
constexpr DWORD kUnitSectors = COMPRESS_UNIT_SECTORS;
constexpr DWORD kZlibRoom = COMPRESS_UNIT_MAX_ZLIB; // room for the zlib bytes of a frame
constexpr DWORD kCheckRoom = COMPRESS_UNIT_MAX_FRAME;
// A frame is 4 bytes, then the zlib bytes, then 12 more bytes, the last 8 of which hold the two
// CRCs that check_frame reads. The assert ties the package buffer to that layout, so a change to
// the zlib room that is not matched in the package size stops the build.
static_assert(4 + kZlibRoom + 12 == PIPELINE_PACKAGE_BYTES);

// An intrusive doubly linked list: the links live in the package itself, so a package can be in
// one list at a time. Head and tail are either both null or both set, which list_consistent tests
// after each locked insertion.
struct PackageList {
    WORK_PACKAGE* head = nullptr;
    WORK_PACKAGE* tail = nullptr;
    CRITICAL_SECTION lock{};
};

// The buffers of one compress thread (and of the write step's checks).
struct CompressBuffers {
    BYTE* plain = nullptr;      // kUnitBytes
    BYTE* output = nullptr;     // PIPELINE_PACKAGE_BYTES: the frame as it is made
    BYTE* check = nullptr;      // kCheckRoom
    VYX_CODEC* codec = nullptr; // the thread's compressor, kept from unit to unit
};

// Packages travel in a circle: the read step takes them from read_list and fills them, compress
// threads take them from compress_list and turn them into frames, and the writer takes them from
// write_list in unit order and sends them back. worker_data_init allocates everything once,
// reset_pipeline rewinds the per-partition part, run_pipeline does the work and release_pipeline
// frees it.
struct Pipeline {
    bool ready = false;
    BACKUP_ADJUSTMENT adjustment;
    int level = 2;
    PIPELINE_SIZES sizes{1, 30};

    // Packages: one block of buffers and one of descriptors, or (debug) one allocation each.
    BYTE* block = nullptr;
    WORK_PACKAGE* descriptors = nullptr;
    bool separate = false; // BackupInDebug: every package and descriptor allocated by itself
    // Points to every package of the threaded mode, whichever way it was allocated. reset_pipeline
    // rebuilds the read list from it, so packages dropped in the middle of an aborted run are
    // found again.
    std::vector<WORK_PACKAGE*> packages;
    WORK_PACKAGE single{}; // the single-thread loop's own package
    BYTE* single_buffer = nullptr;

    CRITICAL_SECTION state_lock{};
    PackageList read_list, compress_list, write_list;
    // True while the four critical sections exist; release_pipeline deletes them only then.
    bool locks = false;
    HANDLE read_event = nullptr;     // auto-reset: a package came back to the read list
    HANDLE compress_event = nullptr; // manual-reset: a package is to compress, or the reader ended
    HANDLE write_event = nullptr;    // auto-reset: a package was compressed, or a compress thread ended

    BYTE* parent_copy = nullptr; // the read step's two work buffers
    BYTE* live_copy = nullptr;
    std::vector<CompressBuffers> buffers; // one set per compress thread, and one for the writer

    // Per partition.
    PIPELINE_SOURCE* source = nullptr;
    PIPELINE_SINK sink = nullptr;
    void* context = nullptr;
    UINT64 both_start = 0; // the shared-run sectors held in the work buffers
    DWORD both_count = 0;
    // Index of the current run in source->typed. The run itself is used up in place, so index and
    // run together are the read position.
    DWORD run_index = 0;
    // Number of units handed out so far; also the number the next unit gets. The read step alone
    // advances it, while the writer compares against it.
    std::atomic<DWORD> next_fill_unit{0};
    // Touched only by the thread that runs the write step while the pipeline is working, so it
    // needs no atomic.
    DWORD next_write_unit = 0;
    // Set while the last unit is being filled, before its package reaches the compress list.
    std::atomic<bool> end_of_data{false};
    // Set when nothing more will enter the compress list. It comes later than end_of_data: a
    // compress thread that went by end_of_data could leave before the last package was queued.
    std::atomic<bool> reader_done{false};
    std::atomic<DWORD> compress_exited{0};
    std::atomic<bool> writer_exited{false};
    // Sectors handled but not yet reported. Shared sectors that turn out equal count too, although
    // they are not stored.
    std::atomic<DWORD> progress{0};
    // Counts units the sink accepted, while next_write_unit moves before the sink is called.
    // run_pipeline compares both with the units filled.
    DWORD units_written = 0;
};

Pipeline g_pipe;
std::atomic<DWORD> g_fixed_threads{0}, g_fixed_buffers{0};

THREAD_GUI_DATA* gui() {
    return qor_bak_gui();
}

bool going() {
    return qor_bak_going(gui());
}

void count_error() {
    qor_bak_add_error(gui());
}

DWORD unit_crc(const BYTE* data, DWORD length) {
    // The format's CRC-32 (polynomial 0xEDB88320), the same value libqorpub_crc32_calc gives.
    return vyx_crc32(data, length);
}

void report_progress_if_due() {
    DWORD pending = g_pipe.progress.load(std::memory_order_relaxed);
    // Batches the reports: 256 pending sectors still wait, 257 are passed on. What is left at the
    // end stays for qor_pipeline_take_progress.
    if (pending > 256) {
        g_pipe.progress.store(0, std::memory_order_relaxed);
        qor::bak::ui_sub_update(pending);
    }
}

// ---- lists ----

void list_append(PackageList& list, WORK_PACKAGE* p) {
    p->next = nullptr;
    p->prev = list.tail;
    if (list.tail)
        list.tail->next = p;
    else
        list.head = p;
    list.tail = p;
}

WORK_PACKAGE* list_pop(PackageList& list) {
    WORK_PACKAGE* p = list.head;
    if (!p) return nullptr;
    list.head = p->next;
    if (list.head)
        list.head->prev = nullptr;
    else
        list.tail = nullptr;
    p->next = p->prev = nullptr;
    return p;
}

// Takes the whole list (a chain along next).
WORK_PACKAGE* list_take_all(PackageList& list) {
    WORK_PACKAGE* p = list.head;
    list.head = list.tail = nullptr;
    return p;
}

bool list_consistent(const PackageList& list) {
    return list.head && list.tail;
}

// The reader waits only after it found the read list empty, and the auto-reset event stays set until it
// waits: only a package that makes the list non-empty needs to set it.
void sent_to_read_list(WORK_PACKAGE* p) {
    EnterCriticalSection(&g_pipe.read_list.lock);
    // Must be sampled before the append and under the same lock, or a list that was empty would
    // look filled and the reader would not be woken.
    const bool was_empty = !g_pipe.read_list.head;
    list_append(g_pipe.read_list, p);
    const bool ok = list_consistent(g_pipe.read_list);
    LeaveCriticalSection(&g_pipe.read_list.lock);
    if (!ok)
        qor_bak_error(kSource, __LINE__, u"sent_to_read_list", u"!pread_list->head || !pread_list->tail");
    if (was_empty) SetEvent(g_pipe.read_event);
}

// Appends a filled package; with last set the reader is done with it, in the same locked step, so a
// compress thread that finds the list empty and the reader not done is sure to be woken.
void sent_to_compress_list(WORK_PACKAGE* p, bool last) {
    EnterCriticalSection(&g_pipe.compress_list.lock);
    const bool was_empty = !g_pipe.compress_list.head;
    list_append(g_pipe.compress_list, p);
    const bool ok = list_consistent(g_pipe.compress_list);
    if (last) g_pipe.reader_done.store(true, std::memory_order_release);
    LeaveCriticalSection(&g_pipe.compress_list.lock);
    if (!ok)
        qor_bak_error(kSource, __LINE__, u"sent_to_compress_list",
                      u"!pcompress_list->head || !pcompress_list->tail");
    // The manual event is reset only by a compress thread that found the list empty (under the lock):
    // only an append to an empty list, or the reader's end, needs to set it.
    if (was_empty || last) SetEvent(g_pipe.compress_event);
}

void mark_reader_done() {
    EnterCriticalSection(&g_pipe.compress_list.lock);
    g_pipe.reader_done.store(true, std::memory_order_release);
    LeaveCriticalSection(&g_pipe.compress_list.lock);
    SetEvent(g_pipe.compress_event);
}

// Inserts a compressed package into the write list by unit number.
void sent_to_write_list(WORK_PACKAGE* p) {
    PackageList& list = g_pipe.write_list;
    EnterCriticalSection(&list.lock);
    // Finds the first package with a higher unit number and inserts before it. With 3, 5 and 8 in
    // the list, unit 6 passes 3 and 5 and goes in front of 8.
    WORK_PACKAGE* at = list.head;
    while (at && at->unit <= p->unit) at = at->next;
    // The list is empty or holds only lower units, the usual case when the compress threads finish
    // in order.
    if (!at) {
        list_append(list, p);
    } else {
        p->next = at;
        p->prev = at->prev;
        if (at->prev)
            at->prev->next = p;
        else
            list.head = p;
        at->prev = p;
    }
    const bool ok = list_consistent(list);
    LeaveCriticalSection(&list.lock);
    if (!ok)
        qor_bak_error(kSource, __LINE__, u"sent_to_write_list", u"!pwrite_list->head || !pwrite_list->tail");
    // Set on every insertion, not only on an empty list: the writer may be waiting while the list
    // holds later units, and the one just inserted may be the unit it needs.
    SetEvent(g_pipe.write_event);
}

// Moves a package from one state to the next; a package in another state is reported and counts as an
// error, so the job fails instead of waiting for a unit that will never come.
bool change_state(WORK_PACKAGE* p, DWORD from, DWORD to) {
    // The test and the change happen under one lock, so of two threads holding the same package
    // only one can move it on.
    EnterCriticalSection(&g_pipe.state_lock);
    const bool ok = p->state == from;
    if (ok) p->state = to;
    LeaveCriticalSection(&g_pipe.state_lock);
    if (!ok) {
        qor_bak_warning(kSource, __LINE__, u"change_state",
                        u"WARNING: package(%ld) is duplicated, discard it!", (LONG)p->unit);
        count_error();
    }
    return ok;
}

// ---- the read step ----

bool read_live(UINT64 sector, DWORD count, BYTE* buffer) {
    // A short read counts as a failure; the caller gets either all the sectors or false.
    BACKUP_PARTITION_INFO* part = g_pipe.source->live;
    if (!part || !part->ops || !part->ops->read_sectors) return false;
    return part->ops->read_sectors(part, sector, count, buffer) == (INT)count;
}

// Reads the older side of a comparison. With read_ahead set it goes through the image file reader,
// otherwise through the parent's own sector function; both must return the full count.
bool read_parent(UINT64 sector, DWORD count, BYTE* buffer) {
    PIPELINE_SOURCE* s = g_pipe.source;
    if (s->read_ahead)
        return imagefile_read_sectors(buffer, (LONG)count, gui(), s->parent, (INT64)sector) == (LONG)count;
    BACKUP_PARTITION_INFO* part = s->parent;
    if (!part || !part->ops || !part->ops->read_sectors) return false;
    return part->ops->read_sectors(part, sector, count, buffer) == (INT)count;
}

// Records which sectors went into the stream. The read step calls it in the order in which it
// places the sectors in units, so the stored runs line up with the data. The start is kept in 32
// bits, so sector numbers must fit a DWORD.
bool append_stored(UINT64 begin, DWORD number) {
    image_run r{};
    r.value.Begin = (DWORD)begin;
    r.value.Number = number;
    r.type = IMAGE_RUN_DATA;
    r.snapshot = 0;
    if (libqorpub_append_image_run(g_pipe.source->stored, &r)) return true;
    qor_bak_error(kSource, __LINE__, u"read_handle_func", u"append image run failed!");
    return false;
}

// Compares four bytes at a time and stops at the first difference, so equal sectors cost the most.
bool sector_differs(const BYTE* a, const BYTE* b) {
    const DWORD* x = reinterpret_cast<const DWORD*>(a);
    const DWORD* y = reinterpret_cast<const DWORD*>(b);
    for (int i = 0; i < SECTOR_SIZE / 4; ++i)
        if (x[i] != y[i]) return true;
    return false;
}

// Fills the package with the next unit of the stream.
void read_handle_func(WORK_PACKAGE* pkg) {
    // The unit is counted before the end of the data can be seen, so a stage that sees the end also sees
    // every unit.
    const DWORD unit = g_pipe.next_fill_unit.load(std::memory_order_relaxed);
    g_pipe.next_fill_unit.store(unit + 1, std::memory_order_release);
    pkg->unit = unit;
    BYTE* out = pkg->buff;
    // Sectors placed in the unit so far; also the position in the buffer for the next one.
    DWORD d = 0;
    bool failed = false;
    image_run_vector* typed = g_pipe.source->typed;
    // An empty run list still produces one unit, made of zeros, and ends the data with it.
    if (!typed || typed->count == 0) {
        g_pipe.end_of_data.store(true, std::memory_order_release);
    } else {
        while (g_pipe.run_index < typed->count) {
            // A stop drops what was gathered, and the unit becomes all zeros. end_of_data stays
            // clear, because runs are still left.
            if (qor_bak_stop_requested(gui())) {
                d = 0;
                break;
            }
            image_run* r = typed->runs[g_pipe.run_index];
            // Used-up runs are skipped before the full-unit test, so run_index can move past the
            // last run even when the unit is just full.
            if (!r || r->value.Number == 0) {
                ++g_pipe.run_index;
                continue;
            }
            if (d == kUnitSectors) break;
            // Runs of this type add nothing to the stream and do not count as progress.
            if (r->type == IMAGE_RUN_MINUS) {
                ++g_pipe.run_index;
                continue;
            }
            if (r->type == IMAGE_RUN_SECOND) {
                // Takes what the run still has or what the unit still has room for, whichever is
                // less. A run longer than the room is split, and the next call goes on from its
                // new start.
                const DWORD e = std::min(r->value.Number, kUnitSectors - d);
                if (!read_live(r->value.Begin, e, out + (size_t)d * SECTOR_SIZE) ||
                    !append_stored(r->value.Begin, e)) {
                    failed = true;
                    break;
                }
                // The run is shortened in the caller's list, so the typed runs cannot be read a
                // second time after a run of the pipeline.
                r->value.Begin += e;
                r->value.Number -= e;
                g_pipe.progress.fetch_add(e, std::memory_order_relaxed);
                d += e;
            } else if (r->type == IMAGE_RUN_BOTH) {
                // The rest of a chunk compared before (its unit filled up) is taken from the work buffers;
                // else the next chunk is read from the parent and from the partition.
                const UINT64 s = r->value.Begin;
                DWORD e;
                DWORD offset;
                // If the work buffers hold sectors 1000 to 1007 and the run now starts at 1005,
                // offset is 5 and at most 3 sectors are taken from memory. Once the run start
                // moves past 1007 the test fails and a new chunk is read.
                if (g_pipe.both_count && s >= g_pipe.both_start &&
                    s < g_pipe.both_start + g_pipe.both_count) {
                    offset = (DWORD)(s - g_pipe.both_start);
                    e = std::min(r->value.Number, g_pipe.both_count - offset);
                } else {
                    e = std::min(r->value.Number, kUnitSectors);
                    offset = 0;
                    // Cleared before the reads, so that a failure halfway does not leave
                    // overwritten buffers marked as holding the old range.
                    g_pipe.both_count = 0;
                    if (!read_parent(s, e, g_pipe.parent_copy) || !read_live(s, e, g_pipe.live_copy)) {
                        failed = true;
                        break;
                    }
                    g_pipe.both_start = s;
                    g_pipe.both_count = e;
                }
                DWORD k = 0;
                // k counts compared sectors, d stored ones. The loop ends when the chunk is used
                // up or the unit is full; as both e and the free room are at least 1 here, at
                // least one sector is handled per pass.
                for (; k < e && d < kUnitSectors; ++k) {
                    const BYTE* live = g_pipe.live_copy + (size_t)(offset + k) * SECTOR_SIZE;
                    // Equal sectors are left out of both the unit and the stored runs, so a long
                    // unchanged stretch adds nothing to the stream.
                    if (sector_differs(g_pipe.parent_copy + (size_t)(offset + k) * SECTOR_SIZE, live)) {
                        if (!append_stored(s + k, 1)) {
                            failed = true;
                            break;
                        }
                        memcpy(out + (size_t)d * SECTOR_SIZE, live, SECTOR_SIZE);
                        ++d;
                    }
                }
                if (failed) break;
                // Moves by k, not e. If 8 sectors were loaded and the unit filled after 5, the run
                // moves on by 5 and the next call finds the other 3 in the work buffers.
                r->value.Begin += k;
                r->value.Number -= k;
                g_pipe.progress.fetch_add(k, std::memory_order_relaxed);
            } else {
                // An unknown run type is an error; skipping it would silently leave sectors out of
                // the backup.
                failed = true;
                break;
            }
            report_progress_if_due();
        }
        // The end is declared only with a unit that is not full. When the data exactly fills a
        // unit, the next call finds no runs, makes one unit of zeros and sets the end there.
        if (!failed && g_pipe.run_index >= typed->count && d < kUnitSectors)
            g_pipe.end_of_data.store(true, std::memory_order_release);
    }
    // The unit is still passed on, as zeros, so its number is not missing; the counted error is
    // what makes the job fail.
    if (failed) {
        count_error();
        d = 0;
    }
    // The buffer still holds the frame or unit of its last use. Clearing the rest keeps old bytes
    // out of the stream and makes the CRC, which covers the whole unit, repeatable.
    if (d < kUnitSectors) memset(out + (size_t)d * SECTOR_SIZE, 0, (size_t)(kUnitSectors - d) * SECTOR_SIZE);
    // A second copy of the unit number, which compress_handle_func compares with the first to
    // notice a descriptor that was overwritten on the way.
    pkg->chk_unit = unit;
    // Taken before compression and carried with the package; the frame gets this value, and the
    // debugging checks compare against it.
    pkg->crc32 = unit_crc(out, kUnitBytes);
}

// ---- the compress step ----

// BackupInDebug keeps a record of the first unit that would not verify. Only its facts are kept: the
// unit's contents are partition data and are never written into a file.
std::atomic<bool> g_debug_written{false};
void debug_write_info(const WORK_PACKAGE* pkg, DWORD zlibBytes, DWORD plainCrc) {
    // The exchange lets one caller through even when several compress threads fail together;
    // worker_data_init clears the flag for the next job.
    if (g_debug_written.exchange(true)) return;
    QOR_TRACE(TRACE_ERROR, 0,
              u"unit %ld does not verify after compression: %lu zlib bytes, crc32 %08lx, "
              u"plain crc32 %08lx",
              (LONG)pkg->unit, zlibBytes, pkg->crc32, plainCrc);
}

// Compresses and frames the package in place.
int compress_handle_func(WORK_PACKAGE* pkg, CompressBuffers& b) {
    const bool debug = g_pipe.adjustment.BackupInDebug;
    // The three tests compare the descriptor with the copies kept in its chk_ fields. A mismatch
    // means that it no longer describes its own buffer, so the unit fails before anything is
    // compressed.
    if (pkg->unit != pkg->chk_unit) {
        qor_bak_error(kSource, __LINE__, u"compress_handle_func", u"walk->unit != walk->chk_unit, WHY!");
        count_error();
        return -1;
    }
    if (pkg->chk_buff_p != pkg->buff) {
        qor_bak_error(kSource, __LINE__, u"compress_handle_func", u"walk->chk_buff_p != walk->buff, WHY!");
        count_error();
        return -1;
    }
    if (pkg->chk_pkg_p != pkg) {
        qor_bak_error(kSource, __LINE__, u"compress_handle_func", u"walk->chk_pkg_p != walk->walk, WHY!");
        count_error();
        return -1;
    }
    // The debugging mode verifies against a copy of the unit; otherwise the unit is compressed where it is.
    if (debug) memcpy(b.plain, pkg->buff, kUnitBytes);
    const BYTE* plain = debug ? b.plain : pkg->buff;
    BYTE* frame = b.output;
    BYTE* zbytes = frame + 4;
    DWORD len = 0, n = 0;
    // Normally one pass is enough. In debugging mode a frame that does not verify is made again,
    // and after five compressions the unit is given up with an error.
    for (int compressions = 0;; ++compressions) {
        if (compressions == 5) {
            count_error();
            return -1;
        }
        len = vyx_encode_frame(b.codec, plain, g_pipe.level, pkg->crc32, false, frame);
        if (!len) {
            qor_bak_error(kSource, __LINE__, u"compress_handle_func", u"compress2 error: %d", Z_BUF_ERROR);
            count_error();
            return -1;
        }
        n = len - COMPRESS_FRAME_OVERHEAD_34;
        if (!debug) break;
        // The frame is made in b.output, so the package still holds the plain unit here. If the
        // package changed but the copy still matches the CRC, the work goes on from the copy; if
        // both differ, no good data is left and the unit fails.
        if (unit_crc(pkg->buff, kUnitBytes) != pkg->crc32) {
            if (unit_crc(b.plain, kUnitBytes) != pkg->crc32) {
                qor_bak_error(kSource, __LINE__, u"compress_handle_func", u"walk->crc32 error, WHY!");
                count_error();
                return -1;
            }
            qor_bak_warning(kSource, __LINE__, u"compress_handle_func",
                            u"WARNING: crc32 need to be calculated again!");
        }
        bool verified = false;
        // Tries the decompression again without asking for the first ten failures. From the
        // eleventh on the user is asked each time: retry repeats the check, the other answer
        // leaves this loop and compresses the unit again.
        for (int failures = 0; going();) {
            // Set again on every pass, because uncompress takes the room in m and puts the
            // resulting length there.
            uLongf m = kCheckRoom;
            const int urc = uncompress(b.check, &m, zbytes, n);
            if (urc == Z_OK && m == kUnitBytes && memcmp(b.check, b.plain, kUnitBytes) == 0) {
                verified = true;
                break;
            }
            if (++failures <= 10) continue;
            DWORD answer;
            if (urc != Z_OK)
                answer = libqorpub_throw_dlg(gui(), DLG_ERROR, DLG_RETRY | DLG_CANCEL,
                                             u"%s(%d)-%s: Uncompression error=%d.", kSource, __LINE__,
                                             u"compress_handle_func", urc);
            else
                answer = libqorpub_throw_dlg(gui(), DLG_ERROR, DLG_RETRY | DLG_CANCEL,
                                             u"%s(%d)-%s: data is inconsistent after uncompression(%ld-%ld).",
                                             kSource, __LINE__, u"compress_handle_func", (LONG)n, (LONG)m);
            if (answer == DLG_RETRY) continue;
            debug_write_info(pkg, (DWORD)n, unit_crc(b.plain, kUnitBytes));
            if (urc != Z_OK)
                qor_bak_warning(kSource, __LINE__, u"compress_handle_func",
                                u"Uncompression Error: Try to compress again!");
            else
                qor_bak_warning(kSource, __LINE__, u"compress_handle_func",
                                u"Validation Error: Try to compress again!");
            break;
        }
        // The job has already ended for another reason, so no further error is counted.
        if (!going()) return -1;
        if (verified) {
            // Done only for a frame that decompressed to exactly the plain unit, so a bad frame
            // does not get sealed.
            vyx_frame_seal_stored_crc(frame, len);
            break;
        }
    }
    // The frame replaces the plain unit in the package.
    memcpy(pkg->buff, frame, len);
    pkg->frame_len = len;
    return 0;
}

// ---- the write step ----

// BackupInDebug: the frame must hold what the unit held before it leaves the pipeline.
bool check_frame(const WORK_PACKAGE* pkg, CompressBuffers& b) {
    const BYTE* f = pkg->buff;
    const DWORD n = pkg->frame_len - COMPRESS_FRAME_OVERHEAD_34;
    DWORD plain_crc, stored_crc;
    // The CRCs follow data of variable length and may be unaligned, so they are copied out instead
    // of being read through a DWORD pointer.
    memcpy(&plain_crc, f + 8 + n, 4);
    memcpy(&stored_crc, f + 12 + n, 4);
    if (plain_crc != pkg->crc32) {
        qor_bak_error(kSource, __LINE__, u"write_handle_func", u"original CRC32 error before write to disk!");
        return false;
    }
    if (stored_crc != unit_crc(f + 4, n)) {
        qor_bak_error(kSource, __LINE__, u"write_handle_func",
                      u"CRC32 error (after compression) before write to disk!");
        return false;
    }
    uLongf m = kCheckRoom;
    const int rc = uncompress(b.check, &m, f + 4, n);
    if (rc != Z_OK) {
        qor_bak_warning(kSource, __LINE__, u"write_handle_func",
                        u"Check: Uncompression error=%d before write to disk!.ANYWAY,TRY AGAIN!", rc);
        return false;
    }
    const DWORD crc = unit_crc(b.check, (DWORD)m);
    if (m != kUnitBytes || crc != pkg->crc32) {
        qor_bak_error(kSource, __LINE__, u"write_handle_func",
                      u"walk->crc32 error(%ld) before write to disk!, WHY!", (LONG)crc);
        return false;
    }
    return true;
}

int write_handle_func(WORK_PACKAGE* pkg, CompressBuffers& b) {
    // The sink gets a plain stream of frames, so a gap or a repeat would shift everything after
    // it. Any unit but the expected one is refused.
    if (pkg->unit != g_pipe.next_write_unit) {
        qor_bak_error(kSource, __LINE__, u"write_handle_func",
                      u"next_write_unit != walk->unit, next_write_unit=%ld\n", (LONG)g_pipe.next_write_unit);
        count_error();
        return -1;
    }
    ++g_pipe.next_write_unit;
    if (g_pipe.adjustment.BackupInDebug && !check_frame(pkg, b)) {
        count_error();
        return -1;
    }
    // A negative result from the sink is a failure. It is counted only when no error has been
    // counted yet, so a failure that was already recorded is not counted twice.
    if (!g_pipe.sink || g_pipe.sink(g_pipe.context, pkg->buff, pkg->frame_len) < 0) {
        if (qor_bak_errors(gui()) == 0) count_error();
        return -1;
    }
    ++g_pipe.units_written;
    return 0;
}

// ---- threads ----

void impersonate() {
    // Impersonation belongs to a single thread, so the read thread has to take on the token
    // itself. A failure is traced and reading goes on under the process's own account.
    HANDLE token = qor_bak_token();
    if (token && !ImpersonateLoggedOnUser(token))
        QOR_TRACE(TRACE_WARN, 0xFFFFFFFF, u"the read thread cannot impersonate the job's token");
}

// Takes the whole read list at once, so the lock is needed once per batch and not once per
// package. Every way out leaves reader_done set, either with the last package or through
// mark_reader_done.
DWORD read_thread(LPVOID) {
    impersonate();
    // If the prefill already reached the end of the data, the loop is not entered and only
    // reader_done is set.
    while (going() && !g_pipe.end_of_data.load(std::memory_order_acquire)) {
        EnterCriticalSection(&g_pipe.read_list.lock);
        WORK_PACKAGE* chain = list_take_all(g_pipe.read_list);
        LeaveCriticalSection(&g_pipe.read_list.lock);
        if (!chain) {
            // Once the writer has gone, no package comes back, and waiting would not end. The
            // writer sets its flag before the event, so a reader that is already asleep wakes and
            // sees it.
            if (!going() || g_pipe.writer_exited.load(std::memory_order_acquire)) break;
            WaitForSingleObject(g_pipe.read_event, INFINITE);
            continue;
        }
        bool leave = false;
        while (chain && !leave) {
            WORK_PACKAGE* p = chain;
            // The next link is read first, because appending the package to another list clears
            // it.
            chain = chain->next;
            // The rest of the chain is simply dropped; reset_pipeline collects these packages
            // again before the next partition.
            if (!going() || g_pipe.end_of_data.load(std::memory_order_acquire)) break;
            if (!change_state(p, PACKAGE_FREE, PACKAGE_FILLED)) break;
            read_handle_func(p);
            // Read before the package is sent, because after that it belongs to a compress thread.
            const bool last = g_pipe.end_of_data.load(std::memory_order_acquire);
            sent_to_compress_list(p, last);
            if (last) leave = true;
        }
        if (leave) return 0;
    }
    mark_reader_done();
    return 0;
}

struct CompressArg {
    DWORD index;
};

DWORD compress_thread(LPVOID arg) {
    // Each thread works in its own set of buffers, so compressing and checking need no lock.
    CompressBuffers& b = g_pipe.buffers[static_cast<CompressArg*>(arg)->index];
    while (going()) {
        EnterCriticalSection(&g_pipe.compress_list.lock);
        WORK_PACKAGE* p = list_pop(g_pipe.compress_list);
        bool done = false;
        if (!p) {
            done = g_pipe.reader_done.load(std::memory_order_acquire);
            if (!done) ResetEvent(g_pipe.compress_event);
        }
        LeaveCriticalSection(&g_pipe.compress_list.lock);
        if (!p) {
            if (done || !going()) break;
            WaitForSingleObject(g_pipe.compress_event, INFINITE);
            continue;
        }
        // On a failure the thread leaves with the package in hand; the unit never reaches the
        // writer.
        if (!change_state(p, PACKAGE_FILLED, PACKAGE_COMPRESSED)) break;
        if (compress_handle_func(p, b) < 0) break;
        sent_to_write_list(p);
    }
    // Counted after the thread's last insertion into the write list, then the event is set, so a
    // waiting writer looks at the list again and notices that no thread is left.
    g_pipe.compress_exited.fetch_add(1, std::memory_order_acq_rel);
    SetEvent(g_pipe.write_event);
    return 0;
}

bool all_written() {
    // end_of_data is tested first: until it is set, equal numbers only mean that the writer has
    // caught up with the reader. Once it is set, next_fill_unit no longer changes.
    return g_pipe.end_of_data.load(std::memory_order_acquire) &&
           g_pipe.next_write_unit == g_pipe.next_fill_unit.load(std::memory_order_acquire);
}

void write_loop() {
    // The last set of buffers belongs to the writer; the compress threads use the ones before it.
    CompressBuffers& b = g_pipe.buffers.back();
    while (going() && !all_written()) {
        // Must be read before the list. If all threads had left by then, the list is final and a
        // missing unit will not come; read afterwards, the count could hide a package inserted in
        // between.
        const DWORD exited = g_pipe.compress_exited.load(std::memory_order_acquire);
        EnterCriticalSection(&g_pipe.write_list.lock);
        WORK_PACKAGE* run = nullptr;
        if (g_pipe.write_list.head && g_pipe.write_list.head->unit == g_pipe.next_write_unit) {
            // Cut the longest run of consecutive units off the head.
            run = g_pipe.write_list.head;
            // With unit 4 due and 4, 5, 6 and 9 in the list, 4 to 6 are cut off and written
            // without the lock, and 9 stays as the new head.
            WORK_PACKAGE* last = run;
            while (last->next && last->next->unit == last->unit + 1) last = last->next;
            g_pipe.write_list.head = last->next;
            if (last->next)
                last->next->prev = nullptr;
            else
                g_pipe.write_list.tail = nullptr;
            last->next = nullptr;
        }
        LeaveCriticalSection(&g_pipe.write_list.lock);
        if (!run) {
            if (exited >= g_pipe.sizes.compress_threads) break;
            WaitForSingleObject(g_pipe.write_event, INFINITE);
            continue;
        }
        bool failed = false;
        while (run) {
            WORK_PACKAGE* p = run;
            run = run->next;
            if (!going() || !change_state(p, PACKAGE_COMPRESSED, PACKAGE_FREE) ||
                write_handle_func(p, b) < 0) {
                failed = true;
                break;
            }
            // The package goes back only after the sink has returned, since the reader overwrites
            // its buffer. When the reader is done, packages are left loose until reset_pipeline.
            if (!g_pipe.reader_done.load(std::memory_order_acquire)) sent_to_read_list(p);
        }
        if (failed) break;
    }
    g_pipe.writer_exited.store(true, std::memory_order_release);
    SetEvent(g_pipe.read_event);
}

int run_threads() {
    // Prefill on the backup thread: up to B units before the threads start.
    {
        DWORD done = 0;
        // No other thread exists yet, so the lists are used without locks and the state is set
        // directly. With 30 buffers there are 90 packages, and at most 30 of them are filled here.
        while (done < g_pipe.sizes.buffers && going() && !g_pipe.end_of_data.load()) {
            WORK_PACKAGE* p = list_pop(g_pipe.read_list);
            if (!p) break;
            p->state = PACKAGE_FILLED;
            read_handle_func(p);
            // No event is needed: a compress thread looks at the list before it waits.
            list_append(g_pipe.compress_list, p);
            ++done;
        }
    }
    const DWORD n = g_pipe.sizes.compress_threads;
    std::vector<HANDLE> threads;
    // Sized up front, so the pointers given to the threads stay valid; the vector lives until all
    // of them have been joined below.
    std::vector<CompressArg> args(n);
    // Threads are created suspended, so none of them works before it is known whether all could be
    // made.
    HANDLE reader = CreateThread(nullptr, 0, read_thread, nullptr, CREATE_SUSPENDED, nullptr);
    bool started = reader != nullptr;
    for (DWORD i = 0; i < n && started; ++i) {
        args[i].index = i;
        HANDLE h = CreateThread(nullptr, 0, compress_thread, &args[i], CREATE_SUSPENDED, nullptr);
        if (!h) {
            started = false;
            break;
        }
        threads.push_back(h);
    }
    if (!started) {
        qor_bak_error(kSource, __LINE__, u"run_pipeline", u"creating the pipeline threads failed!");
        count_error();
        // Threads created so far still run their loops: they see the error and end at once.
    }
    if (reader) ResumeThread(reader);
    for (HANDLE h : threads) ResumeThread(h);
    if (started) {
        write_loop();
    } else {
        // No write loop runs in this case, so the flag has to be set here, or the reader could
        // wait for packages that nobody returns.
        g_pipe.writer_exited.store(true);
        if (!reader) mark_reader_done();
        // Compress threads that were never made count as exited.
        g_pipe.compress_exited.fetch_add(n - (DWORD)threads.size());
    }
    SetEvent(g_pipe.read_event);
    // The reader is joined before the compress threads because their normal end depends on
    // reader_done, which is set by the time it returns.
    if (reader) {
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
    }
    SetEvent(g_pipe.compress_event);
    for (HANDLE h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    return started ? 0 : -1;
}

// Takes one package through the three steps with no lists, locks or events. The end of the data is
// tested after writing, so the last unit is written too.
int single_thread_loop() {
    CompressBuffers& b = g_pipe.buffers.front();
    WORK_PACKAGE* p = &g_pipe.single;
    while (going()) {
        p->state = PACKAGE_FILLED;
        read_handle_func(p);
        if (!going()) break;
        if (compress_handle_func(p, b) < 0) break;
        if (write_handle_func(p, b) < 0) break;
        p->state = PACKAGE_FREE;
        if (g_pipe.end_of_data.load()) break;
    }
    return 0;
}

// Sets the chk_ copies that compress_handle_func compares, so a package has to pass through here
// before its first use.
void reset_package(WORK_PACKAGE* p, BYTE* buffer) {
    p->unit = p->frame_len = p->crc32 = p->chk_unit = 0;
    p->state = PACKAGE_FREE;
    p->buff = p->chk_buff_p = buffer;
    p->chk_pkg_p = p;
    p->next = p->prev = nullptr;
}

BYTE* take(size_t bytes) {
    // The allocator is given a DWORD, so a request must fit 32 bits; this matters for the one big
    // block of worker_data_init.
    return static_cast<BYTE*>(libqorpub_xmalloc((DWORD)bytes));
}

} // namespace

// Derives the defaults from the machine: 4 processors and 200 MiB free give 3 compress threads and
// 100 buffers, 8 processors and 600 MiB give 4 and 300. One or two processors still get one
// compress thread.
PIPELINE_SIZES qor_pipeline_sizes(DWORD processors, DWORD free_mib) {
    PIPELINE_SIZES s{};
    if (processors <= 2)
        s.compress_threads = 1;
    else if (processors <= 4)
        s.compress_threads = processors - 1;
    else
        s.compress_threads = 4;
    if (free_mib >= 512)
        s.buffers = 300;
    else if (free_mib >= 256)
        s.buffers = 200;
    else if (free_mib >= 128)
        s.buffers = 100;
    else if (free_mib >= 64)
        s.buffers = 60;
    else
        s.buffers = 30;
    return s;
}

// Overrides the computed sizes from the next worker_data_init on; a zero leaves that size to be
// computed. Threads are capped at 4, buffers are not.
void qor_pipeline_fix_sizes(DWORD compress_threads, DWORD buffers) {
    g_fixed_threads = compress_threads > 4 ? 4 : compress_threads;
    g_fixed_buffers = buffers;
}

int qor_pipeline_zlib_level(int compressLevel) {
    return vyx_zlib_level(compressLevel);
}

// Releases an earlier pipeline first, so it can be called again for another job. On any failure
// everything allocated so far is released and -1 is returned.
int worker_data_init(const BACKUP_ADJUSTMENT& adjustment, int compressLevel) {
    release_pipeline();
    Pipeline& p = g_pipe;
    p.adjustment = adjustment;
    p.level = qor_pipeline_zlib_level(compressLevel);
    p.sizes = qor_pipeline_sizes(QorGetLogicalProcessorCoreCount(), QorGetFreePhyMem());
    if (g_fixed_threads) p.sizes.compress_threads = g_fixed_threads;
    if (g_fixed_buffers) p.sizes.buffers = g_fixed_buffers;
    g_debug_written = false;
    bool ok = true;
    // Three packages for each buffer of the chosen size, so 100 buffers make 300 packages.
    const DWORD count = 3 * p.sizes.buffers;
    if (adjustment.BackupBySingleThread) {
        p.single_buffer = take(PIPELINE_PACKAGE_BYTES);
        ok = p.single_buffer != nullptr;
        if (ok) reset_package(&p.single, p.single_buffer);
    } else if (adjustment.BackupInDebug) {
        p.separate = true;
        for (DWORD i = 0; i < count && ok; ++i) {
            WORK_PACKAGE* d = static_cast<WORK_PACKAGE*>(libqorpub_xmalloc(sizeof(WORK_PACKAGE)));
            BYTE* buffer = d ? take(PIPELINE_PACKAGE_BYTES) : nullptr;
            if (!buffer) {
                libqorpub_xfree(d);
                ok = false;
                break;
            }
            reset_package(d, buffer);
            // Only complete pairs are listed, because release_pipeline frees both the buffer and
            // the descriptor of each entry.
            p.packages.push_back(d);
        }
    } else {
        p.block = take((size_t)count * PIPELINE_PACKAGE_BYTES);
        p.descriptors = static_cast<WORK_PACKAGE*>(libqorpub_xmalloc((DWORD)(count * sizeof(WORK_PACKAGE))));
        ok = p.block && p.descriptors;
        for (DWORD i = 0; i < count && ok; ++i) {
            reset_package(&p.descriptors[i], p.block + (size_t)i * PIPELINE_PACKAGE_BYTES);
            p.packages.push_back(&p.descriptors[i]);
        }
    }
    if (ok) {
        InitializeCriticalSectionAndSpinCount(&p.state_lock, 0);
        InitializeCriticalSectionAndSpinCount(&p.read_list.lock, 0);
        InitializeCriticalSectionAndSpinCount(&p.compress_list.lock, 0);
        InitializeCriticalSectionAndSpinCount(&p.write_list.lock, 0);
        p.locks = true;
        p.read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        p.compress_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        p.write_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ok = p.read_event && p.compress_event && p.write_event;
    }
    if (ok) {
        p.parent_copy = take(kUnitBytes);
        p.live_copy = take(kUnitBytes);
        ok = p.parent_copy && p.live_copy;
    }
    // One set more than there are compress threads, for the writer: 4 threads need 5 sets.
    const DWORD sets = (adjustment.BackupBySingleThread ? 1 : p.sizes.compress_threads) + 1;
    for (DWORD i = 0; i < sets && ok; ++i) {
        CompressBuffers b;
        b.plain = take(kUnitBytes);
        b.output = take(PIPELINE_PACKAGE_BYTES);
        b.check = take(kCheckRoom);
        b.codec = vyx_codec_new();
        // Added before the result is tested, so that release_pipeline also frees a set that was
        // only partly allocated.
        p.buffers.push_back(b);
        ok = b.plain && b.output && b.check && b.codec;
    }
    if (!ok) {
        qor_bak_error(kSource, __LINE__, u"worker_data_init", u"worker data init failed!");
        release_pipeline();
        return -1;
    }
    p.ready = true;
    return 0;
}

// Has to be called before run_pipeline for each partition and while no pipeline thread is running,
// since it changes lists and counters without locks. Allocations and sizes are kept.
void reset_pipeline(PIPELINE_SOURCE* source, PIPELINE_SINK sink, void* context) {
    Pipeline& p = g_pipe;
    p.source = source;
    p.sink = sink;
    p.context = context;
    p.both_start = 0;
    p.both_count = 0;
    p.run_index = 0;
    p.next_fill_unit = 0;
    p.next_write_unit = 0;
    p.end_of_data = false;
    p.reader_done = false;
    p.compress_exited = 0;
    p.writer_exited = false;
    p.progress = 0;
    p.units_written = 0;
    p.read_list.head = p.read_list.tail = nullptr;
    p.compress_list.head = p.compress_list.tail = nullptr;
    p.write_list.head = p.write_list.tail = nullptr;
    if (!p.adjustment.BackupBySingleThread) {
        // Every package goes back to the read list, wherever the last run left it; its buffer is
        // kept and its state becomes free again.
        for (WORK_PACKAGE* d : p.packages) {
            reset_package(d, d->buff);
            list_append(p.read_list, d);
        }
    } else if (p.single_buffer) {
        reset_package(&p.single, p.single_buffer);
    }
    // A signal left from the previous run would wake a thread of the next one for nothing.
    if (p.read_event) ResetEvent(p.read_event);
    if (p.compress_event) ResetEvent(p.compress_event);
    if (p.write_event) ResetEvent(p.write_event);
}

int run_pipeline() {
    Pipeline& p = g_pipe;
    if (!p.ready || !p.source) {
        count_error();
        return -1;
    }
    const int r = p.adjustment.BackupBySingleThread ? single_thread_loop() : run_threads();
    // run_threads returns 0 even when a step failed, so the job's own state has to be asked as
    // well.
    if (r < 0 || !going()) return -1;
    // Every unit the reader filled must have been written, once.
    if (!all_written() || p.units_written != p.next_fill_unit.load()) {
        qor_bak_error(kSource, __LINE__, u"run_pipeline", u"%lu of %lu units were written!", p.units_written,
                      p.next_fill_unit.load());
        count_error();
        return -1;
    }
    return 0;
}

// Also handles a half-built pipeline: handles are tested one by one, and the critical sections go
// by the locks flag. The pipeline's threads must have ended before.
void release_pipeline() {
    Pipeline& p = g_pipe;
    if (p.read_event) CloseHandle(p.read_event);
    if (p.compress_event) CloseHandle(p.compress_event);
    if (p.write_event) CloseHandle(p.write_event);
    p.read_event = p.compress_event = p.write_event = nullptr;
    if (p.locks) {
        DeleteCriticalSection(&p.state_lock);
        DeleteCriticalSection(&p.read_list.lock);
        DeleteCriticalSection(&p.compress_list.lock);
        DeleteCriticalSection(&p.write_list.lock);
        p.locks = false;
    }
    // Only separately allocated packages are freed one by one; otherwise they point into block and
    // descriptors, which are freed whole below.
    if (p.separate)
        for (WORK_PACKAGE* d : p.packages) {
            libqorpub_xfree(d->buff);
            libqorpub_xfree(d);
        }
    libqorpub_xfree(p.block);
    libqorpub_xfree(p.descriptors);
    p.separate = false;
    p.block = nullptr;
    p.descriptors = nullptr;
    p.packages.clear();
    libqorpub_xfree(p.single_buffer);
    p.single_buffer = nullptr;
    libqorpub_xfree(p.parent_copy);
    libqorpub_xfree(p.live_copy);
    p.parent_copy = p.live_copy = nullptr;
    for (CompressBuffers& b : p.buffers) {
        vyx_codec_free(b.codec);
        libqorpub_xfree(b.plain);
        libqorpub_xfree(b.output);
        libqorpub_xfree(b.check);
    }
    p.buffers.clear();
    p.source = nullptr;
    p.sink = nullptr;
    p.context = nullptr;
    // The new lists also replace the lock members, so this comes after the critical sections are
    // deleted.
    p.read_list = {};
    p.compress_list = {};
    p.write_list = {};
    p.ready = false;
}

// release_pipeline leaves the sizes alone, so this still answers after the job's buffers are gone.
PIPELINE_SIZES qor_pipeline_job_sizes() {
    return g_pipe.sizes;
}

DWORD qor_pipeline_units_written() {
    return g_pipe.units_written;
}

DWORD qor_pipeline_take_progress() {
    // The exchange empties the counter in the same step, so the same sectors are not handed out
    // twice.
    return g_pipe.progress.exchange(0);
}
