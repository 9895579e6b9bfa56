// Validation of a snapshot: every stored sector of its partitions read through the image reader.
#include "validate.h"

#include "QorBakStrings.h"
#include "QorHeap.h"
#include "QorRun.h"
#include "bak_channel.h"
#include "image.h"
#include "image_misc.h"

#include <algorithm>
#include <atomic>
#include <ctime>

using namespace qor::bak;

namespace {

// Runs one validation job per process on a worker thread: QorStartValidation claims the job, then
// the worker sums the sectors to read, reads each backed-up partition in chunks and reports the
// end. The data read is thrown away; only the success of the reads counts. Errors and stop
// requests travel through the shared channel record, which the loops poll between chunks and
// between partitions. s_pRestore and s_running tie the two threads together, and finish() is the
// worker's single way out, so both are reset on success and failure alike.
const WCHAR kSource[] = u"validate";
constexpr DWORD kBufferBytes = 1 << 20;
// One read must fit in kBufferBytes, so the two constants have to change together.
constexpr DWORD kChunkSectors = COMPRESS_UNIT_SECTORS;

// Borrowed from the caller, who must keep the setting alive until the job has ended. Valid only
// while s_running is held.
_RESTORE_SETTING_* s_pRestore = nullptr;
std::atomic<bool> s_running{false};

THREAD_GUI_DATA* gui() {
    return qor_bak_gui();
}

const WCHAR* T(int index) {
    return QorBakString(index);
}

// A macro, so that __LINE__ is the line of the failing call.
#define VALIDATE_ERROR(function, ...) qor_bak_error(kSource, __LINE__, function, __VA_ARGS__)

// The image reader's count of ignored units when the validation started.
DWORD s_ignoredBase = 0;

bool prepare_for_validate() {
    THREAD_GUI_DATA* g = gui();
    s_ignoredBase = libqorimg_get_ignored_units();
    g->error_count = 0;
    SNAP_DATA* snap = s_pRestore->psnap;
    if (!snap) {
        VALIDATE_ERROR(u"prepare_for_validate", u"Error occur: s_pRestore->psnap is NULL!");
        return false;
    }
    _DISK_INFOMATION* disks = libqorimg_get_image_disks_list(snap);
    if (!disks) {
        VALIDATE_ERROR(u"prepare_for_validate", u"Error occur: disk_list is NULL!");
        return false;
    }
    if (libqorimg_check_snapshot(snap) < 0) return false; // a record failed its checks at load
    ui_append(T(STR_PREPARING_VALID));
    // Provisional figures, 100 of 10000 done, stand for 1% until the real sum is known.
    g->total = 10000;
    g->remain = 9900;
    ui_update();
    UINT64 total = 0;
    // Uses the same filter as the worker's loop; otherwise the total would not match the
    // partitions actually read.
    for (_DISK_INFOMATION* d = disks; d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (qor_partition_is_backup(p)) total += p->on_image.used_sectors;
    g->total = g->remain = total;
    g->start_time = (DWORD)(uint64_t)time(nullptr);
    log_state();
    return true;
}

void finish(bool succeeded) {
    THREAD_GUI_DATA* g = gui();
    int result;
    // The counter is compared with its starting value, not with zero: a change from 3 to 5 means
    // units were skipped during this job.
    if (succeeded && libqorimg_get_ignored_units() != s_ignoredBase) {
        // Units of the image were damaged and skipped on "Ignore": the image is not valid.
        ui_append(qor_format(u"\n%s\n", T(STR_ERROR_OCCUR)).c_str());
        g->remain = 0;
        result = QOR_JOB_COMPLETED_WITH_ERRORS;
    } else if (succeeded) {
        ui_append(qor_format(u"\n%s\n", T(STR_VALID_FINISH)).c_str());
        g->remain = 0;
        result = QOR_JOB_SUCCEEDED;
    } else {
        ui_append(qor_format(u"\n%s\n", T(STR_ERROR_OCCUR)).c_str());
        // A stop request decides the result even if errors were counted too.
        result = qor_bak_stop_requested(g) ? QOR_JOB_CANCELED : QOR_JOB_FAILED;
    }
    ui_update();
    s_pRestore->result = result;
    // Copied first, because the channel record is not touched again once worker_running is
    // cleared.
    const HWND owner = g->owner_wnd;
    std::atomic_ref<BOOL>(g->worker_running).store(FALSE, std::memory_order_release);
    // worker_thread stays with the channel's owner, who joins and closes it; it also tells
    // libqorpub_stop_thread that the worker has ended.
    s_pRestore = nullptr;
    // Released after s_pRestore is cleared: in the other order a new job could store its setting
    // and have it wiped here.
    s_running.store(false, std::memory_order_release);
    // Posted last, so a receiver that starts the next job at once finds s_running free.
    if (owner) PostMessageW(owner, WM_WORK_FINISHED, 0, (LPARAM)result);
}

unsigned validate_operation_thread(void*) {
    THREAD_GUI_DATA* g = gui();
    std::atomic_ref<BOOL>(g->worker_running).store(TRUE, std::memory_order_release);
    if (!prepare_for_validate()) {
        qor_bak_add_error(g);
        finish(false);
        return 0;
    }
    bool ok = true;
    for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(s_pRestore->psnap); ok && d; d = d->next) {
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); ok && p;
             p = qor_disk_next_partition(d, p)) {
            if (!qor_partition_is_backup(p)) continue;
            const UINT64 used = p->on_image.used_sectors;
            const UINT64 excluded = p->on_image.excluded_sectors;
            // Takes the excluded sectors out of the expected work: with 1000 used and 200
            // excluded, the partition counts 800 and both overall figures drop by 200, held at 0
            // if they are smaller.
            if (used >= excluded) {
                ui_sub_total(used - excluded, 1.0);
                g->total = g->total >= excluded ? g->total - excluded : 0;
                g->remain = g->remain >= excluded ? g->remain - excluded : 0;
            } else {
                ui_sub_total(used, 1.0);
            }
            validate_copy(p);
            log_state();
            ok = qor_bak_going(g);
        }
    }
    finish(ok);
    return 0;
}

} // namespace

// Flattens the opened partition's run list and reads it chunk by chunk into one reused buffer,
// adding an error to the channel when a chunk comes back short. The partition is closed only if
// open succeeded.
int validate_copy(BACKUP_PARTITION_INFO* part) {
    THREAD_GUI_DATA* g = gui();
    BYTE* buffer = static_cast<BYTE*>(libqorpub_xmalloc(kBufferBytes));
    if (!buffer) {
        qor_bak_add_error(g);
        VALIDATE_ERROR(u"validate_copy", u"validate partition: out of momery when allocating buffer");
        return -1;
    }
    const std::u16string prompt =
        qor_format(qor_runtime_format(T(STR_VALID_PART_PROMPT)), (WCHAR)(unsigned char)part->on_image.letter);
    ui_append(prompt.c_str());
    ui_update();
    if (!part->ops || part->ops->open(part, FALSE) != 0) {
        qor_bak_add_error(g);
        libqorpub_xfree(buffer);
        return -1;
    }
    IMAGE_PART_DATA* data = static_cast<IMAGE_PART_DATA*>(part->private_data);
    // A missing run list gives null, which is counted as an error below; the read loop is then
    // skipped, but the cleanup still runs.
    flat_run_vector* runs =
        data && data->prun_vector ? libqorpub_run_image_to_flat(data->prun_vector) : nullptr;
    if (!runs) {
        VALIDATE_ERROR(u"validate_copy", u"validate partition: the runs of %c: cannot be read",
                       (WCHAR)(unsigned char)part->on_image.letter);
        qor_bak_add_error(g);
    }
    for (DWORD i = 0; runs && i < runs->count && qor_bak_going(g); ++i) {
        // The flag shares Number with the length, so flagged runs must be dropped before Number is
        // used as a count.
        if (runs->runs[i].Number & FLAT_RUN_MINUS) continue;
        // Added in 64 bits, so a run that ends beyond 2^32 sectors does not wrap.
        const UINT64 end = (UINT64)runs->runs[i].Begin + runs->runs[i].Number;
        for (UINT64 s = runs->runs[i].Begin; s < end;) {
            if (!qor_bak_going(g)) break;
            // The last chunk of a run may be shorter: a run of two and a half chunks takes three
            // reads.
            const DWORD n = (DWORD)std::min<UINT64>(end - s, kChunkSectors);
            if (part->ops->read_sectors(part, s, n, buffer) != (INT)n) {
                qor_bak_add_error(g);
                // Leaves this run only; the qor_bak_going check of the outer loop decides about
                // the rest.
                break;
            }
            ui_sub_update(n);
            s += n;
        }
    }
    libqorpub_xfree(buffer);
    libqorpub_release_flat_run_vector(runs);
    part->ops->close(part);
    return qor_bak_errors(g) > 0 ? -1 : 0;
}

BOOL QorStartValidation(_RESTORE_SETTING_* setting) {
    THREAD_GUI_DATA* g = gui();
    if (!setting || !g) return FALSE;
    bool idle = false;
    // Test and claim are one step, so of two simultaneous callers only one goes on to touch
    // s_pRestore.
    if (!s_running.compare_exchange_strong(idle, true)) {
        VALIDATE_ERROR(u"QorStartValidation", u"Starting validation thread failed!");
        return FALSE;
    }
    s_pRestore = setting;
    // Preset, so the setting reads as failed until finish() stores the real result.
    setting->result = QOR_JOB_FAILED;
    std::atomic_ref<BOOL>(g->worker_running).store(FALSE, std::memory_order_release);
    // Cleared before the thread exists: clearing it later could lose a request made for this job.
    libqorpub_set_stop_request(g, FALSE);
    if (!libqorpub_start_thread(g, validate_operation_thread)) {
        // Without a worker nobody calls finish(), so the claim is undone here.
        s_pRestore = nullptr;
        s_running.store(false);
        VALIDATE_ERROR(u"QorStartValidation", u"Starting validation thread failed!");
        return FALSE;
    }
    return TRUE;
}
