// Read-ahead of an image partition: the producer thread and its packages (other disk), the batch cache
// (same disk), and the consumer's reads.
#include "imagefile_read.h"

#include "QorDebug.h"
#include "QorHeap.h"
#include "backup.h"
#include "imgformat.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

const WCHAR kSource[] = u"imagefile_read";
constexpr DWORD kPackageSectors = COMPRESS_UNIT_SECTORS;
constexpr DWORD kOverlapSectors = 2 * COMPRESS_UNIT_SECTORS;
// The cache is filled through the image partition in pieces of at most this many sectors.
constexpr DWORD kCacheReadSectors = 16 * COMPRESS_UNIT_SECTORS;

// A package is on the free list, on the ready list, or in the hands of one thread, so the single
// next link serves both lists. Its sectors may be touched without a lock only while one thread
// holds it.
struct Package {
    BYTE* buffer; // kPackageSectors sectors
    UINT64 start;
    DWORD count;
    Package* next;
};

// One piece of the cache: sectors first .. first + count - 1, at sector place of the cache.
struct Piece {
    UINT64 first;
    DWORD count;
    DWORD place;
};

// All read-ahead state. With the image on another disk, packages circle from the free list through
// the producer to the ready list, and the consumer copies them into the overlap buffer and gives
// them back. On the same disk only cache, pieces and last_piece are in use and the consumer does
// the reading. In either mode one thread alone advances runs and run_index, which is why they have
// no lock.
struct ReadAhead {
    bool active = false;
    BACKUP_PARTITION_INFO* source = nullptr;
    THREAD_GUI_DATA* gui = nullptr;
    // Capacity of the cache or number of packages, in units of COMPRESS_UNIT_SIZE bytes; at least
    // 1 after init.
    DWORD units = 0;
    bool same_disk = false;
    image_run_vector* runs = nullptr;
    DWORD run_index = 0;

    // Same disk: the cache and what it holds.
    BYTE* cache = nullptr;
    DWORD cache_sectors = 0;
    // In the order the runs were read; a new piece starts where the sector numbers jump.
    std::vector<Piece> pieces;
    // Search hint for cache_read: consecutive requests mostly hit the same piece or a later one.
    size_t last_piece = 0;

    // Other disk: packages, the free and ready lists, the overlap buffer.
    std::vector<Package> packages;
    // One allocation that all package buffers are slices of, which is what lets one read fill
    // several packages.
    BYTE* package_block = nullptr;
    Package* free_head = nullptr;
    Package* ready_head = nullptr;
    Package* ready_tail = nullptr;
    BYTE* overlap = nullptr; // kOverlapSectors sectors
    // The overlap buffer holds sectors one_start .. one_start + one_size - 1 from its front;
    // one_start means nothing while one_size is 0.
    UINT64 one_start = 0;
    DWORD one_size = 0;

    HANDLE ready_mutex = nullptr;
    HANDLE free_mutex = nullptr;
    HANDLE ready_event = nullptr; // auto-reset: a package is ready, or the producer ended
    HANDLE free_event = nullptr;  // auto-reset: a package is free, or the producer must look again
    std::atomic<LONG> producer_ended{0};
    // Nonzero asks the producer to end. It stays set after stop_read_ahead and is reset by
    // imagefile_read_clear.
    std::atomic<LONG> stop_count{0};
    HANDLE thread = nullptr;
};

// The single instance: one image partition is read ahead at a time, and a new init first stops the
// previous one.
ReadAhead g_ra;

bool job_going(THREAD_GUI_DATA* gui) {
    return qor_bak_going(gui) && g_ra.stop_count.load(std::memory_order_acquire) == 0;
}

void count_error(THREAD_GUI_DATA* gui) {
    qor_bak_add_error(gui);
}

void lock(HANDLE m) {
    WaitForSingleObject(m, INFINITE);
}

void unlock(HANDLE m) {
    ReleaseMutex(m);
}

// Returns what the partition's read operation returns, or -1 without one. Callers compare the
// result with count, so a short read counts as a failure too.
INT read_source(UINT64 sector, DWORD count, BYTE* buffer) {
    BACKUP_PARTITION_INFO* p = g_ra.source;
    if (!p || !p->ops || !p->ops->read_sectors) return -1;
    return p->ops->read_sectors(p, sector, count, buffer);
}

// The next run with sectors left, or NULL when the runs are exhausted.
image_run* next_run() {
    // The run itself is the read position: readers advance Begin and reduce Number, and a run at 0
    // is skipped here. Calling this again without consuming gives the same run, so it also serves
    // as a test for the end.
    image_run_vector* v = g_ra.runs;
    while (v && g_ra.run_index < v->count) {
        image_run* r = v->runs[g_ra.run_index];
        if (r && r->value.Number) return r;
        ++g_ra.run_index;
    }
    return nullptr;
}

// ---- other disk: the producer ----

void give_back(Package* p) {
    // Pushes at the head, so the free list loses buffer order; the producer sorts before it reads.
    // The event comes after the push, so a woken producer finds the package.
    lock(g_ra.free_mutex);
    p->next = g_ra.free_head;
    g_ra.free_head = p;
    unlock(g_ra.free_mutex);
    SetEvent(g_ra.free_event);
}

// Packages filled by one read of the image partition: their buffers lie one after the other, so the
// reader gets runs of whole units, which it inflates side by side.
constexpr size_t kBatchPackages = 32;

// Fills packages from the next run with one read (each package as the one-by-one fill would: the run's
// next min(length, 256) sectors) and hands them to the consumer in order. group holds count packages whose
// buffers follow each other. The packages used; 0 when the runs are exhausted.
size_t thread_read_func(Package* const* group, size_t count) {
    image_run* r = next_run();
    if (!r) return 0;
    // Example: a run of 600 sectors at 1000 and a group of 4 packages give n = 600 and used = 3,
    // holding 256 sectors at 1000, 256 at 1256 and 88 at 1512. The fourth package stays with the
    // caller.
    const DWORD n = (DWORD)std::min<UINT64>(r->value.Number, (UINT64)count * kPackageSectors);
    const size_t used = (n + kPackageSectors - 1) / kPackageSectors;
    // A failed read doesn't end the job: the error is counted and the sectors go on as zeros, so
    // the packages still follow each other without a gap and thread_read's position checks hold.
    if (read_source(r->value.Begin, n, group[0]->buffer) != (INT)n) {
        qor_bak_error(kSource, __LINE__, u"thread_read_func", u"thread read func: read image disk failed");
        count_error(g_ra.gui);
        memset(group[0]->buffer, 0, (size_t)n * SECTOR_SIZE);
    }
    for (size_t k = 0; k < used; ++k) {
        Package* p = group[k];
        p->start = r->value.Begin + (UINT64)k * kPackageSectors;
        p->count = std::min<DWORD>(n - (DWORD)k * kPackageSectors, kPackageSectors);
        p->next = k + 1 < used ? group[k + 1] : nullptr;
    }
    r->value.Begin += n;
    r->value.Number -= n;
    // The chain is already linked and ends in NULL, so it is appended in one step and the consumer
    // sees the packages in run order.
    lock(g_ra.ready_mutex);
    if (g_ra.ready_tail)
        g_ra.ready_tail->next = group[0];
    else
        g_ra.ready_head = group[0];
    g_ra.ready_tail = group[used - 1];
    unlock(g_ra.ready_mutex);
    SetEvent(g_ra.ready_event);
    return used;
}

DWORD read_ahead_thread(LPVOID) {
    // A new thread starts with the process token even when its creator impersonates, so the job's
    // token has to be applied here. If that fails the thread carries on after a warning.
    HANDLE token = qor_bak_token();
    if (token && !ImpersonateLoggedOnUser(token))
        QOR_TRACE(TRACE_WARN, 0xFFFFFFFF, u"the read-ahead thread cannot impersonate the job's token");
    if (g_ra.same_disk) {
        // The consumer reads the image itself; this thread only waits to be stopped.
        while (g_ra.stop_count.load(std::memory_order_acquire) == 0)
            WaitForSingleObject(g_ra.free_event, INFINITE);
        g_ra.producer_ended.fetch_add(1);
        SetEvent(g_ra.ready_event);
        return 0;
    }
    bool exhausted = false;
    std::vector<Package*> taken;
    while (!exhausted && job_going(g_ra.gui)) {
        // Takes the whole free list at once; from here on these packages belong to this thread,
        // and the lock isn't held during the slow reads.
        lock(g_ra.free_mutex);
        Package* chain = g_ra.free_head;
        g_ra.free_head = nullptr;
        unlock(g_ra.free_mutex);
        if (!chain) {
            // Every package is with the consumer: wait until one comes back, then look again.
            WaitForSingleObject(g_ra.free_event, INFINITE);
            continue;
        }
        // In buffer order, so that packages whose buffers follow each other are filled by one read.
        taken.clear();
        for (Package* p = chain; p; p = p->next) taken.push_back(p);
        std::sort(taken.begin(), taken.end(),
                  [](const Package* a, const Package* b) { return a->buffer < b->buffer; });
        // Each pass fills the longest stretch of adjacent buffers, up to kBatchPackages. When a
        // run ends early, the unused rest of the stretch is tried again with the next run.
        for (size_t i = 0; i < taken.size();) {
            size_t j = i + 1;
            while (j < taken.size() && j - i < kBatchPackages &&
                   taken[j]->buffer == taken[j - 1]->buffer + (size_t)kPackageSectors * SECTOR_SIZE)
                ++j;
            const size_t used = exhausted || !job_going(g_ra.gui) ? 0 : thread_read_func(&taken[i], j - i);
            // Nothing was filled: the runs are used up or the job is stopping. The remaining
            // packages go back one by one, so none is lost from the lists.
            if (!used) {
                exhausted = exhausted || !next_run();
                give_back(taken[i++]);
                continue;
            }
            i += used;
        }
        // Checked here so that the thread ends right after the last run instead of waiting for
        // another free package.
        if (!next_run()) exhausted = true;
    }
    // Set only after the last package is queued; take_ready relies on that order. The event then
    // wakes a consumer that would otherwise wait for a package that never comes.
    g_ra.producer_ended.fetch_add(1, std::memory_order_release);
    SetEvent(g_ra.ready_event);
    return 0;
}

// ---- other disk: the consumer ----

// The next ready package, waiting for it while the producer runs; NULL when there is none to come.
Package* take_ready(THREAD_GUI_DATA* gui) {
    for (;;) {
        // Must be read before the list. If the producer had already ended, an empty list is final;
        // read afterwards, the flag could hide a last package queued between the two steps.
        const bool ended = g_ra.producer_ended.load(std::memory_order_acquire) != 0;
        lock(g_ra.ready_mutex);
        Package* p = g_ra.ready_head;
        if (p) {
            g_ra.ready_head = p->next;
            if (!g_ra.ready_head) g_ra.ready_tail = nullptr;
        }
        unlock(g_ra.ready_mutex);
        if (p || ended || !job_going(gui)) return p;
        // The event stays signalled until a wait consumes it, so a package queued after the unlock
        // above isn't missed. One signal may stand for several packages, hence the loop looks at
        // the list before each wait.
        WaitForSingleObject(g_ra.ready_event, INFINITE);
    }
}

// Copies count sectors from first on, at most one package's worth. Requests must move forward
// along the runs and not span a gap between them. Returns the sectors copied, fewer than count
// when no more packages come, 0 when there are none, -1 on a broken rule.
LONG thread_read(BYTE* buffer, LONG count, THREAD_GUI_DATA* gui, UINT64 first) {
    if (count > (LONG)kPackageSectors || count < 0) {
        qor_bak_error(kSource, __LINE__, u"thread_read", u"thread read: lCount=%ld failed!", count);
        return -1;
    }
    // Drops buffered sectors before first. Example: with 256 sectors from 1000 buffered and first
    // = 1100, drop is 100 and the remaining 156 move to the front; a request for 256 then needs
    // the package that starts at 1256.
    if (g_ra.one_size) {
        if (first < g_ra.one_start) {
            qor_bak_error(kSource, __LINE__, u"thread_read",
                          u"thread read: llBegin < s_read_data.one_start!");
            return -1;
        }
        if (first >= g_ra.one_start + g_ra.one_size) {
            g_ra.one_size = 0;
        } else if (first > g_ra.one_start) {
            const DWORD drop = (DWORD)(first - g_ra.one_start);
            memmove(g_ra.overlap, g_ra.overlap + (size_t)drop * SECTOR_SIZE,
                    (size_t)(g_ra.one_size - drop) * SECTOR_SIZE);
            g_ra.one_start = first;
            g_ra.one_size -= drop;
        }
    }
    while (g_ra.one_size < (DWORD)count) {
        Package* p = take_ready(gui);
        if (!p) break;
        bool ok = true;
        // With an empty buffer the next package must begin exactly at first; packages are not
        // skipped to reach a later sector.
        if (g_ra.one_size == 0) {
            if (p->start != first || p->count == 0) {
                qor_bak_error(kSource, __LINE__, u"thread_read",
                              u"thread read: lCount > COMPRESS_UNIT_SECTORS || llBegin != curr_list->start!");
                ok = false;
            } else {
                g_ra.one_start = p->start;
            }
        } else if (g_ra.one_start + g_ra.one_size != p->start) {
            qor_bak_error(kSource, __LINE__, u"thread_read",
                          u"thread read: (s_read_data.one_start+s_read_data.one_size) != curr_list->start!");
            // Fewer than count sectors are buffered when a package is added, so at most 255 + 256
            // = 511 of the 512 are ever needed; this check guards the copy below.
            ok = false;
        } else if (g_ra.one_size + p->count > kOverlapSectors) {
            qor_bak_error(kSource, __LINE__, u"thread_read",
                          u"thread read: s_read_data.one_size > COMPRESS_UNIT_SECTORS*2!");
            ok = false;
        }
        if (ok) {
            memcpy(g_ra.overlap + (size_t)g_ra.one_size * SECTOR_SIZE, p->buffer,
                   (size_t)p->count * SECTOR_SIZE);
            g_ra.one_size += p->count;
        }
        // Given back before the error return as well, so the producer doesn't run short of
        // packages.
        give_back(p);
        if (!ok) return -1;
    }
    if (g_ra.one_size == 0 || g_ra.one_start != first) return 0;
    const DWORD n = std::min<DWORD>((DWORD)count, g_ra.one_size);
    // The sectors stay in the overlap buffer until a later request moves past them, so consecutive
    // requests may overlap.
    memcpy(buffer, g_ra.overlap, (size_t)n * SECTOR_SIZE);
    return (LONG)n;
}

// ---- same disk: the cache ----

void append_piece(UINT64 first, DWORD count, DWORD place) {
    if (!g_ra.pieces.empty()) {
        Piece& last = g_ra.pieces.back();
        // Merges only when both the sectors and their place in the cache continue. Thus a kept
        // tail and the rest of its run become one piece, and a request across the seam is served
        // by one copy.
        if (last.first + last.count == first && last.place + last.count == place) {
            last.count += count;
            return;
        }
    }
    g_ra.pieces.push_back({first, count, place});
}

// Refills the cache for a request at sector first: the part of the last piece from first on moves to
// the front, the rest is read along the runs. 0, -1 reported.
int read_into_cache(UINT64 first) {
    DWORD place = 0;
    if (!g_ra.pieces.empty()) {
        const Piece last = g_ra.pieces.back();
        g_ra.pieces.clear();
        // The runs have already moved past the cached sectors, so an unread tail must be kept; it
        // could not be read again. Example: the last piece has 300 sectors from 1000 at place 212
        // and first is 1200: skip is 200, keep is 100, and they move from place 412 to 0.
        if (first >= last.first && first < last.first + last.count) {
            const DWORD skip = (DWORD)(first - last.first);
            const DWORD keep = last.count - skip;
            memmove(g_ra.cache, g_ra.cache + (size_t)(last.place + skip) * SECTOR_SIZE,
                    (size_t)keep * SECTOR_SIZE);
            g_ra.pieces.push_back({first, keep, 0});
            place = keep;
        }
    }
    g_ra.last_piece = 0;
    while (place < g_ra.cache_sectors) {
        image_run* r = next_run();
        if (!r) break;
        const DWORD n = std::min<DWORD>(r->value.Number, g_ra.cache_sectors - place);
        for (DWORD done = 0; done < n;) {
            const DWORD k = std::min(n - done, kCacheReadSectors);
            if (read_source((UINT64)r->value.Begin + done, k,
                            g_ra.cache + (size_t)(place + done) * SECTOR_SIZE) != (INT)k) {
                qor_bak_error(kSource, __LINE__, u"read_into_cache",
                              u"read into cache: read image disk failed!");
                return -1;
            }
            done += k;
        }
        append_piece(r->value.Begin, n, place);
        // The run advances only after all its n sectors have arrived; a run longer than the room
        // left continues at the next refill.
        r->value.Begin += n;
        r->value.Number -= n;
        place += n;
    }
    return 0;
}

// Unlike thread_read, a request that reaches beyond its piece is rejected, not shortened. Returns
// count, 0 when nothing is cached and the runs are used up, or -1.
LONG cache_read(BYTE* buffer, LONG count, UINT64 first) {
    if (count > (LONG)kPackageSectors || count < 0) {
        qor_bak_error(kSource, __LINE__, u"cache_read", u"cache read: lCount > COMPRESS_UNIT_SECTORS!");
        return -1;
    }
    bool refill = g_ra.pieces.empty();
    if (!refill) {
        const Piece& last = g_ra.pieces.back();
        const UINT64 end = last.first + last.count;
        // Refills when the request starts behind the last piece or runs over its end. Requests
        // within earlier pieces leave the cache alone, since a refill would discard those pieces.
        refill = first >= end || (first >= last.first && first + (UINT64)count > end);
    }
    if (refill && read_into_cache(first) < 0) return -1;
    if (g_ra.pieces.empty()) return 0; // past the last run
    // The piece that holds the first sector, from the last one used on.
    size_t i = std::min(g_ra.last_piece, g_ra.pieces.size() - 1);
    // The request went back before the hinted piece, so the search starts over at the front.
    if (first < g_ra.pieces[i].first) i = 0;
    while (i < g_ra.pieces.size() && first >= g_ra.pieces[i].first + g_ra.pieces[i].count) ++i;
    // The sector lies in a gap between runs or outside what one refill brought in.
    if (i == g_ra.pieces.size() || first < g_ra.pieces[i].first) {
        qor_bak_error(kSource, __LINE__, u"cache_read", u"cache read: !pimg_run include while");
        return -1;
    }
    const Piece& p = g_ra.pieces[i];
    if ((UINT64)count > p.first + p.count - first) {
        qor_bak_error(kSource, __LINE__, u"cache_read",
                      u"cache read: lCount > (pimg_run->value.Begin+pimg_run->value.Number-llBegin)");
        return -1;
    }
    g_ra.last_piece = i;
    memcpy(buffer, g_ra.cache + (size_t)(p.place + (first - p.first)) * SECTOR_SIZE,
           (size_t)count * SECTOR_SIZE);
    return count;
}

// Call only when the producer has ended: it frees the buffers and closes the handles the thread
// works with. The two atomic flags are left as they are.
void release_state() {
    if (g_ra.ready_mutex) CloseHandle(g_ra.ready_mutex);
    if (g_ra.free_mutex) CloseHandle(g_ra.free_mutex);
    if (g_ra.ready_event) CloseHandle(g_ra.ready_event);
    if (g_ra.free_event) CloseHandle(g_ra.free_event);
    libqorpub_release_image_run_vector(g_ra.runs);
    libqorpub_xfree(g_ra.cache);
    libqorpub_xfree(g_ra.package_block);
    libqorpub_xfree(g_ra.overlap);
    g_ra.ready_mutex = g_ra.free_mutex = g_ra.ready_event = g_ra.free_event = nullptr;
    g_ra.runs = nullptr;
    g_ra.cache = g_ra.package_block = g_ra.overlap = nullptr;
    g_ra.packages.clear();
    g_ra.pieces.clear();
    g_ra.free_head = g_ra.ready_head = g_ra.ready_tail = nullptr;
    g_ra.one_size = 0;
    g_ra.one_start = 0;
    g_ra.run_index = 0;
    g_ra.last_piece = 0;
    g_ra.source = nullptr;
    g_ra.active = false;
}

} // namespace

// Takes over runs, on failure too, and consumes them while reading; the caller must not use or
// release them afterwards. Returns 0 with the thread started, or -1 with everything released.
int imagefile_read_init(LONG unitCount, image_run_vector* runs, THREAD_GUI_DATA* gui,
                        BACKUP_PARTITION_INFO* source, BOOL sameDisk) {
    imagefile_read_clear();
    g_ra.gui = gui;
    g_ra.source = source;
    g_ra.units = unitCount > 0 ? (DWORD)unitCount : 1;
    g_ra.same_disk = sameDisk != FALSE;
    g_ra.runs = runs;
    g_ra.producer_ended = 0;
    g_ra.stop_count = 0;
    bool ok = true;
    g_ra.ready_mutex = CreateMutexW(nullptr, FALSE, nullptr);
    g_ra.free_mutex = CreateMutexW(nullptr, FALSE, nullptr);
    g_ra.ready_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_ra.free_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_ra.ready_mutex || !g_ra.free_mutex || !g_ra.ready_event || !g_ra.free_event) {
        qor_bak_error(kSource, __LINE__, u"imagefile_read_init",
                      u"imagefile read init: initializing sync objects failed!");
        ok = false;
    }
    if (ok) {
        const size_t bytes = (size_t)g_ra.units * COMPRESS_UNIT_SIZE;
        if (g_ra.same_disk) {
            g_ra.cache = static_cast<BYTE*>(libqorpub_xmalloc((DWORD)bytes));
            g_ra.cache_sectors = g_ra.units * kPackageSectors;
            ok = g_ra.cache != nullptr;
        } else {
            g_ra.package_block = static_cast<BYTE*>(libqorpub_xmalloc((DWORD)bytes));
            g_ra.overlap = static_cast<BYTE*>(libqorpub_xmalloc(kOverlapSectors * SECTOR_SIZE));
            ok = g_ra.package_block && g_ra.overlap;
            if (ok) {
                // Sized once, before any address is taken: the lists point into this vector, so it
                // must not grow while read-ahead runs.
                g_ra.packages.resize(g_ra.units);
                for (DWORD i = 0; i < g_ra.units; ++i) {
                    Package& p = g_ra.packages[i];
                    p.buffer = g_ra.package_block + (size_t)i * COMPRESS_UNIT_SIZE;
                    p.start = 0;
                    p.count = 0;
                    p.next = g_ra.free_head;
                    g_ra.free_head = &p;
                }
            }
        }
        if (!ok)
            qor_bak_error(kSource, __LINE__, u"imagefile_read_init",
                          u"imagefile read init: allocatting memory failed!");
    }
    if (ok) {
        // Started last, because the thread uses the lists, buffers and sync objects from its first
        // step.
        g_ra.thread = CreateThread(nullptr, 0, read_ahead_thread, nullptr, CREATE_SUSPENDED, nullptr);
        ok = g_ra.thread != nullptr;
        if (ok) ResumeThread(g_ra.thread);
    }
    if (!ok) {
        qor_bak_error(kSource, __LINE__, u"imagefile_read_init", u"imagefile read init failed!");
        g_ra.runs = nullptr; // the caller's vector is released below as taken over
        libqorpub_release_image_run_vector(runs);
        release_state();
        return -1;
    }
    g_ra.active = true;
    return 0;
}

// Serves only the partition given to init. For both modes, count is limited to one compression
// unit, and the result can be less than count or 0, so callers must check it.
LONG imagefile_read_sectors(void* buffer, LONG count, THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* source,
                            INT64 first) {
    if (!g_ra.active || source != g_ra.source || first < 0) {
        qor_bak_error(kSource, __LINE__, u"imagefile_read_sectors",
                      u"imagefile read sectors: shouldn't be here why?");
        return -1;
    }
    if (count == 0) return 0;
    return g_ra.same_disk ? cache_read(static_cast<BYTE*>(buffer), count, (UINT64)first)
                          : thread_read(static_cast<BYTE*>(buffer), count, gui, (UINT64)first);
}

void stop_read_ahead() {
    // Never started or already stopped: there is no thread to wait for.
    if (!g_ra.active && !g_ra.thread) {
        release_state();
        return;
    }
    // The count goes up before the events, so a thread they wake sees the stop request. The state
    // is released only after the thread has ended. This must not run on the read-ahead thread,
    // which would wait for itself.
    g_ra.stop_count.fetch_add(1, std::memory_order_acq_rel);
    if (g_ra.ready_event) SetEvent(g_ra.ready_event);
    if (g_ra.free_event) SetEvent(g_ra.free_event);
    if (g_ra.thread) {
        WaitForSingleObject(g_ra.thread, INFINITE);
        CloseHandle(g_ra.thread);
        g_ra.thread = nullptr;
    }
    release_state();
}

void imagefile_read_clear() {
    stop_read_ahead();
    // Reset only now that the thread is gone; a leftover stop count would make job_going false for
    // the next read-ahead.
    g_ra.stop_count = 0;
    g_ra.producer_ended = 0;
}

BOOL imagefile_read_active() {
    return g_ra.active;
}
