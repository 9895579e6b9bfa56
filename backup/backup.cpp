// The backup job: entry points, the order of its steps, parent matching, the run lists of a partition,
// the texts and progress that reach the user, the Adjustment settings and the message that ends it.
#include "backup.h"

#include "QorBakStrings.h"
#include "QorCfg.h"
#include "QorDebug.h"
#include "QorHeap.h"
#include "QorLang.h"
#include "bak_channel.h"
#include "fstype.h"
#include "image.h"
#include "image_misc.h"
#include "image_store.h"
#include "imagefile_read.h"
#include "imagewriter.h"
#include "partition.h"
#include "pipeline.h"
#include "vss_func.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace qor::bak;

namespace {

const WCHAR kSource[] = u"backup";

// The channel of the library.
THREAD_GUI_DATA* g_gui = nullptr;
WCHAR* g_msg_buffer = nullptr;
int* g_reported = nullptr;

// The job: request, disk list, token, settings, writer and the run-list state of the partition being
// backed up. Touched only by the job's threads while it runs.
struct JobData {
    _BACKUP_SETTING_* setting = nullptr;
    _DISK_INFOMATION* disks = nullptr;
    HANDLE token = nullptr;
    BACKUP_ADJUSTMENT adjustment;
    IMAGE_WRITER writer;
    bool writer_ready = false;
    HANDLE folder_lock = nullptr; // the backup folder, held for the whole job
    DWORD join_signature = 0;     // the folder's storage, which a job without a loaded one joins
    DWORD signature_counter = 0;

    // Run-list state of the partition being backed up.
    BACKUP_PARTITION_INFO* part = nullptr;
    image_run_vector* typed = nullptr;
    image_run_vector* stored = nullptr;
    UINT64 used = 0;
    UINT64 excluded = 0;
    double factor = 1.0;
};

JobData g_job;
// A job runs: set by its start, cleared when its end is posted.
std::atomic<bool> g_running{false};

DWORD now_secs() {
    return (DWORD)_time64(nullptr);
}

template <class... A> std::u16string text(int index, const A&... a) {
    return qor_format(qor_runtime_format(QorBakString(index)), a...);
}

WCHAR part_letter(const BACKUP_PARTITION_INFO* part) {
    const BYTE c = (BYTE)part->on_image.letter;
    return c ? (WCHAR)c : u'?';
}

// The partitions the job stores: backup candidates that are selected, or every candidate of a disk
// selected whole.
bool part_stored(const _DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part) {
    return qor_partition_is_backup(part) && (part->selected || disk->selected);
}

bool disk_has_stored_part(_DISK_INFOMATION* disk) {
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (part_stored(disk, p)) return true;
    return false;
}

template <class F> void for_each_stored_part(F f) {
    for (_DISK_INFOMATION* d = g_job.disks; d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (part_stored(d, p)) f(d, p);
}

int open_part(BACKUP_PARTITION_INFO* part) {
    if (!part->ops || !part->ops->open) return -1;
    return part->ops->open(part, FALSE);
}

void close_part(BACKUP_PARTITION_INFO* part) {
    if (part && part->ops && part->ops->close) part->ops->close(part);
}

// ---- parent matching ----

// Partition type bytes of one file system count as the same: FAT32 (0x0B, 0x0C), FAT16 (0x04, 0x06,
// 0x0E), so a FAT partition finds its parent whichever of its file system's type bytes it carries.
BYTE type_family(BYTE type) {
    switch (type) {
    case 0x0C:
        return 0x0B;
    case 0x04:
    case 0x0E:
        return 0x06;
    default:
        return type;
    }
}

// The newest image partition of the storage at the live partition's place, of its size and file system;
// for a differential job only baselines count. NULL when none.
BACKUP_PARTITION_INFO* find_parent(BACKUP_PARTITION_INFO* part, _STORAGE_DATA_* storage, BACKUP_TYPE kind) {
    if (!storage || !storage->snap_vector) return nullptr;
    const BYTE family = type_family(part->on_image.type);
    for (DWORD i = storage->snap_count; i-- > 0;) {
        SNAP_DATA* snap = storage->snap_vector[i];
        if (!snap) continue;
        if (kind == BACKUP_TYPE_DIFFERENTIAL && snap->kind != BACKUP_TYPE_BASELINE) continue;
        for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(snap); d; d = d->next)
            for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
                 p = qor_disk_next_partition(d, p)) {
                if (!qor_partition_is_backup(p)) continue;
                if (p->start == part->start && p->length == part->length &&
                    type_family(p->on_image.type) == family)
                    return p;
            }
    }
    return nullptr;
}

// A new identity for a self-contained partition: no parent, its own chain signature.
void make_self_contained(BACKUP_PARTITION_INFO* part, DWORD signature) {
    part->private_data = nullptr;
    part->owns_private_data = 0;
    PART_ON_IMAGE& h = part->on_image;
    h.self_contained = 1;
    h.part_signature = signature;
    h.parent_seq = 0;
    h.parent_time = 0;
    h.parent_first_vol = 0;
    h.parent_first_vol2 = 0;
}

void match_parents() {
    _STORAGE_DATA_* storage = libqorimg_get_storage_data();
    const BACKUP_TYPE kind = g_job.setting->BackType;
    for_each_stored_part([&](_DISK_INFOMATION*, BACKUP_PARTITION_INFO* part) {
        part->owns_private_data = 0;
        // An overwrite replaces the folder's older volumes, so nothing may depend on them.
        BACKUP_PARTITION_INFO* parent = kind == BACKUP_TYPE_BASELINE || g_job.setting->OverWrite
                                            ? nullptr
                                            : find_parent(part, storage, kind);
        SNAP_DATA* snap = parent ? libqorimg_get_part_snap(parent) : nullptr;
        if (!parent || !snap) {
            make_self_contained(part, ++g_job.signature_counter);
            return;
        }
        part->private_data = parent;
        PART_ON_IMAGE& h = part->on_image;
        h.self_contained = 0;
        h.part_signature = parent->on_image.part_signature;
        h.parent_seq = snap->inner_seq;
        h.parent_time = (DWORD)snap->time;
        h.parent_first_vol = snap->first_vol;
        h.parent_first_vol2 = snap->first_vol;
    });
}

// The live partitions forget their parents when the job ends.
void forget_parents() {
    if (!g_job.disks) return;
    for_each_stored_part([](_DISK_INFOMATION*, BACKUP_PARTITION_INFO* part) {
        if (!part->owns_private_data) part->private_data = nullptr;
    });
}

// ---- the backup folder ----

// Claims the backup folder for the job, before anything is written: its lock (a second job fails here),
// then what an earlier job left (a swap cut short, volumes of a job that did not end), then the storage
// the new snapshot must join. Readers take the signature of the folder's first complete snapshot and
// refuse any other: a job for which no storage was loaded joins the folder's; one whose loaded storage is
// another folder's fails.
int claim_folder() {
    _BACKUP_SETTING_* s = g_job.setting;
    const WCHAR* path = s->Path;
    const WCHAR* base = s->Basename;
    g_job.join_signature = 0;
    g_job.folder_lock = qor_img_lock_folder(path);
    if (!g_job.folder_lock) {
        const DWORD err = GetLastError();
        if (err == ERROR_BUSY)
            qor_bak_error(kSource, __LINE__, u"claim_folder",
                          u"Another job is writing to the backup folder %s. Try again when it has finished.",
                          path);
        else
            qor_bak_error(kSource, __LINE__, u"claim_folder",
                          u"The backup folder %s cannot be opened (error %lu)!", path, err);
        return -1;
    }
    if (qor_img_settle_swap(path, base) < 0) {
        qor_bak_error(kSource, __LINE__, u"claim_folder",
                      u"An interrupted replacement of the snapshots in %s cannot be finished!", path);
        return -1;
    }
    qor_img_remove_unfinished(path, base);
    if (s->OverWrite) return 0; // it replaces every older volume
    const DWORD folder = qor_img_folder_signature(path, base);
    if (folder == 0) return 0;
    const _STORAGE_DATA_* storage = libqorimg_get_storage_data();
    const DWORD loaded = s->bValidImage && storage ? storage->signature : 0;
    if (loaded == 0) {
        g_job.join_signature = folder;
    } else if (loaded != folder) {
        qor_bak_error(kSource, __LINE__, u"claim_folder",
                      u"The snapshots loaded for the job are not those of the backup folder %s: a snapshot "
                      u"taken there now could not be read!",
                      path);
        return -1;
    }
    return 0;
}

// ---- job data ----

int qor_backup_data_init() {
    _BACKUP_SETTING_* s = g_job.setting;
    g_job.writer_ready = false;
    g_job.signature_counter = now_secs();
    if (s->BackType < BACKUP_TYPE_BASELINE || s->BackType > BACKUP_TYPE_DIFFERENTIAL) {
        qor_bak_error(kSource, __LINE__, u"qor_backup_data_init", u"backup type %d is not known!",
                      (int)s->BackType);
        return -1;
    }
    int candidates = 0;
    for_each_stored_part([&](_DISK_INFOMATION*, BACKUP_PARTITION_INFO*) { ++candidates; });
    if (candidates == 0) {
        qor_bak_error(kSource, __LINE__, u"qor_backup_data_init", u"no partition is selected for backup!");
        return -1;
    }
    match_parents();
    s->FirstVolume = image_writer_first_volume(s->Path, s->Basename, s->OverWrite);
    if (s->FirstVolume < 0) {
        qor_bak_error(kSource, __LINE__, u"qor_backup_data_init", u"the folder has no volume number left!");
        return -1;
    }

    _STORAGE_DATA_* storage = libqorimg_get_storage_data();
    IMAGE_WRITER_SETUP setup{};
    setup.folder = s->Path;
    setup.basename = s->Basename;
    setup.comment = s->Comment;
    setup.disks = g_job.disks;
    setup.max_file_size = s->MaxFileSize;
    setup.compress_level = s->CompressLevel;
    setup.kind = (DWORD)s->BackType;
    setup.first_volume = s->FirstVolume;
    setup.overwrite = s->OverWrite;
    setup.valid_image = s->bValidImage;
    setup.storage_signature = storage ? storage->signature : 0;
    if (g_job.join_signature) {
        setup.valid_image = TRUE;
        setup.storage_signature = g_job.join_signature;
    }
    setup.max_inner_seq = libqorimg_get_max_inner_snap_seq(storage);
    setup.write_buffer_bytes = (qor_pipeline_job_sizes().buffers / 2) * PIPELINE_PACKAGE_BYTES;
    if (setup.write_buffer_bytes < VYX_FRAME_WORST) setup.write_buffer_bytes = VYX_FRAME_WORST;
    setup.gui = g_gui;
    setup.msg_buffer = g_msg_buffer;
    setup.reported = g_reported;
    if (image_writer_init(&g_job.writer, &setup) < 0) {
        qor_bak_error(kSource, __LINE__, u"qor_backup_data_init", u"backup data init failed!");
        image_writer_release(&g_job.writer);
        return -1;
    }
    g_job.writer_ready = true;
    return 0;
}

void release_run_lists() {
    libqorpub_release_image_run_vector(g_job.typed);
    libqorpub_release_image_run_vector(g_job.stored);
    g_job.typed = g_job.stored = nullptr;
    g_job.part = nullptr;
    g_job.used = g_job.excluded = 0;
    g_job.factor = 1.0;
}

void release_job() {
    release_pipeline();
    stop_read_ahead();
    release_run_lists();
    if (g_job.writer_ready) image_writer_release(&g_job.writer);
    g_job.writer_ready = false;
    forget_parents();
    qor_img_unlock_folder(g_job.folder_lock);
    g_job.folder_lock = nullptr;
    g_job.setting = nullptr;
    g_job.disks = nullptr;
    g_job.token = nullptr;
}

// ---- run lists ----

// One run over the whole partition: what is stored when the used sectors cannot be told.
image_run_vector* whole_partition(BACKUP_PARTITION_INFO* part) {
    if (part->length == 0 || part->length >= QOR_RUN_SECTOR_LIMIT) return nullptr;
    image_run_vector* v = libqorpub_create_empty_image_run_vector();
    image_run r{};
    r.value.Begin = 0;
    r.value.Number = (DWORD)part->length;
    r.type = IMAGE_RUN_DATA;
    if (v && !libqorpub_append_image_run(v, &r)) {
        libqorpub_release_image_run_vector(v);
        v = nullptr;
    }
    return v;
}

// The runs of a file of the partition as an image vector, or NULL when it has none.
image_run_vector* file_runs(BACKUP_PARTITION_INFO* part, const char* path) {
    FILE_SYSTEM_OPERATIONS* fs = part->fs_type ? part->fs_type->ops : nullptr;
    if (!fs || !fs->get_file_runs) return nullptr;
    flat_run_vector* f = fs->get_file_runs(part, path);
    if (!f) return nullptr;
    image_run_vector* v = f->count ? libqorpub_run_flat_to_image(f, 0) : nullptr;
    libqorpub_release_flat_run_vector(f);
    if (v && v->count == 0) {
        libqorpub_release_image_run_vector(v);
        v = nullptr;
    }
    return v;
}

// The used runs of the partition, without the page file and the hibernation file.
image_run_vector* used_runs(BACKUP_PARTITION_INFO* part) {
    FILE_SYSTEM_OPERATIONS* fs = part->fs_type ? part->fs_type->ops : nullptr;
    image_run_vector* used = nullptr;
    if (fs && fs->get_used_runs) {
        image_run_vector* raw = fs->get_used_runs(g_gui, part);
        if (raw) {
            // Normalised through the flat form: sorted, adjacent runs merged, one type.
            flat_run_vector* flat = libqorpub_run_image_to_flat(raw);
            libqorpub_release_image_run_vector(raw);
            if (flat) used = libqorpub_run_flat_to_image(flat, 0);
            libqorpub_release_flat_run_vector(flat);
        }
    }
    if (!used) {
        // Nothing stored would be far worse than everything: every sector counts as used.
        used = whole_partition(part);
        if (!used) {
            qor_bak_error(kSource, __LINE__, u"used_runs", u"the used sectors of %c: cannot be listed!",
                          part_letter(part));
            return nullptr;
        }
        qor_bak_warning(kSource, __LINE__, u"used_runs",
                        u"The used sectors of %c: could not be found: the whole partition is stored.",
                        part_letter(part));
    }
    return used;
}

void remove_excluded_files(BACKUP_PARTITION_INFO* part, image_run_vector*& used) {
    image_run_vector* page = file_runs(part, "/pagefile.sys");
    image_run_vector* hiber = file_runs(part, "/hiberfil.sys");
    image_run_vector* excluded = nullptr;
    if (page && hiber) {
        excluded = libqorpub_overlap_vector(page, hiber);
        libqorpub_release_image_run_vector(page);
        libqorpub_release_image_run_vector(hiber);
    } else {
        excluded = page ? page : hiber;
    }
    if (!excluded) return;
    // Minus alters both inputs: it works on a copy, so a failure leaves the used runs whole.
    image_run_vector* rest = libqorpub_copy_image_run_vector(used);
    if (rest && libqorpub_minus_vector(rest, excluded)) {
        libqorpub_release_image_run_vector(used);
        used = rest;
    } else {
        libqorpub_release_image_run_vector(rest);
    }
    libqorpub_release_image_run_vector(excluded);
}

// Builds the typed run vector of the partition (and writes the run list of a self-contained one). 0, -1.
int build_run_lists(BACKUP_PARTITION_INFO* part) {
    THREAD_GUI_DATA* g = g_gui;
    if (open_part(part) < 0) {
        qor_bak_add_error(g);
        return -1;
    }
    release_run_lists();
    g_job.part = part;
    image_run_vector* used = used_runs(part);
    if (!used) {
        qor_bak_add_error(g);
        return -1;
    }
    g_job.used = libqorpub_image_runs_total_sectors(used);
    remove_excluded_files(part, used);
    const UINT64 kept = libqorpub_image_runs_total_sectors(used);
    g_job.excluded = g_job.used > kept ? g_job.used - kept : 0;

    BACKUP_PARTITION_INFO* parent = static_cast<BACKUP_PARTITION_INFO*>(part->private_data);
    if (parent) {
        // The parent is read through its chain; a parent that cannot be opened is no parent.
        image_run_vector* parent_runs = nullptr;
        if (parent->ops && parent->ops->close && parent->ops->open) {
            parent->ops->close(parent);
            if (parent->ops->open(parent, FALSE) == 0) {
                IMAGE_PART_DATA* data = static_cast<IMAGE_PART_DATA*>(parent->private_data);
                parent_runs = data && data->prun_vector ? libqorpub_copy_image_run_vector(data->prun_vector)
                                                        : libqorpub_create_empty_image_run_vector();
            }
        }
        if (!parent_runs) {
            qor_bak_warning(kSource, __LINE__, u"build_run_lists",
                            u"The parent snapshot of %c: cannot be read: the partition is stored whole.",
                            part_letter(part));
            if (parent->ops && parent->ops->close) parent->ops->close(parent);
            make_self_contained(part, now_secs() + (DWORD)rand());
            parent = nullptr;
        } else {
            image_run_vector* typed = libqorpub_diff_vector(parent_runs, used);
            libqorpub_release_image_run_vector(parent_runs);
            libqorpub_release_image_run_vector(used);
            used = nullptr;
            // Every used sector must be in the typed runs, shared with the parent or new.
            if (!typed || libqorpub_image_runs_total_sectors(typed) != kept) {
                qor_bak_error(kSource, __LINE__, u"build_run_lists", u"libqorpub_diff_vector failed!");
                libqorpub_release_image_run_vector(typed);
                parent->ops->close(parent);
                qor_bak_add_error(g);
                return -1;
            }
            g_job.typed = typed;
        }
    }
    if (!parent) {
        libqorpub_set_multi_image_run_type(used->runs, used->count, IMAGE_RUN_SECOND);
        g_job.typed = used;
    }
    if (part->on_image.self_contained && write_part_run_list(&g_job.writer, part, g_job.typed) < 0) return -1;
    const UINT64 t = libqorpub_image_runs_total_sectors(g_job.typed);
    g_job.factor = (t > 0 && t < g_job.used) ? (double)g_job.used / (double)t : 1.0;
    g_job.stored = libqorpub_create_empty_image_run_vector();
    if (!g_job.stored) {
        qor_bak_add_error(g);
        return -1;
    }
    return 0;
}

// ---- one partition ----

int write_frame(void* context, const BYTE* frame, DWORD bytes) {
    return image_writer_put_frame(static_cast<IMAGE_WRITER*>(context), g_job.part, frame, bytes);
}

bool same_disk_as_folder(BACKUP_PARTITION_INFO* part) {
    BACKUP_PARTITION_INFO* folder = qor_path_to_part(g_job.setting->Path);
    if (!folder || !folder->disk || !part->disk) return false;
    if (folder->disk == part->disk) return true;
    // Two records of one physical disk (the job's list may be another copy of the computer's).
    return folder->disk->ops && part->disk->ops && folder->disk->number == part->disk->number;
}

void end_partition_failed(BACKUP_PARTITION_INFO* part, BACKUP_PARTITION_INFO* parent, bool shadowed) {
    stop_read_ahead();
    if (qor_bak_stop_requested(g_gui))
        log_line(QorBakString(STR_CANCELED));
    else if (qor_bak_errors(g_gui) > 0)
        log_line(QorBakString(STR_FAILED));
    ui_update();
    if (parent && parent->ops && parent->ops->close) parent->ops->close(parent);
    close_part(part);
    if (shadowed) qor_vss_part_uninit(part);
    show_line(text(STR_BAK_UNLOCK_INFO, part_letter(part)));
}

int backup_partition(BACKUP_PARTITION_INFO* part) {
    const BACKUP_ADJUSTMENT& adj = g_job.adjustment;
    const WCHAR letter = part_letter(part);
    show_line(text(STR_BAK_LOCK_INFO, letter) + u"\n");
    if (adj.GetRunListBeforeVss && build_run_lists(part) < 0) {
        end_partition_failed(part, nullptr, false);
        return -1;
    }
    bool shadowed = false;
    if (!g_job.setting->bWinpe) {
        // The live handle of the run lists goes before the reads move to the shadow copy.
        if (adj.GetRunListBeforeVss) close_part(part);
        qor_vss_part_init(part);
        shadowed = true;
    }
    show_line(text(STR_BAK_PROMPT, letter));
    if (!adj.GetRunListBeforeVss && build_run_lists(part) < 0) {
        end_partition_failed(part, static_cast<BACKUP_PARTITION_INFO*>(part->private_data), shadowed);
        return -1;
    }
    BACKUP_PARTITION_INFO* parent = static_cast<BACKUP_PARTITION_INFO*>(part->private_data);
    if (open_part(part) < 0) {
        qor_bak_add_error(g_gui);
        end_partition_failed(part, parent, shadowed);
        return -1;
    }
    part->on_image.excluded_sectors = g_job.excluded;
    // The record counts the used sectors this job measured (the disk scan may be older, or may not have
    // found them): a self-contained partition's stream holds all of them but the excluded ones.
    part->on_image.used_sectors = g_job.used;
    part->on_image.free_sectors =
        part->on_image.sectors > g_job.used ? part->on_image.sectors - g_job.used : 0;
    if (image_writer_begin_partition(&g_job.writer, part) < 0) {
        end_partition_failed(part, parent, shadowed);
        return -1;
    }
    ui_sub_total(g_job.used, g_job.factor);

    PIPELINE_SOURCE source{};
    source.live = part;
    source.parent = parent;
    source.typed = g_job.typed;
    source.stored = g_job.stored;
    bool read_ahead = false;
    if (adj.SpeedImageRead && parent) {
        image_run_vector* both = libqorpub_extract_run_vec_with_type(g_job.typed, IMAGE_RUN_BOTH);
        if (!both || imagefile_read_init((LONG)qor_pipeline_job_sizes().buffers, both, g_gui, parent,
                                         same_disk_as_folder(part)) < 0) {
            qor_bak_add_error(g_gui);
            end_partition_failed(part, parent, shadowed);
            return -1;
        }
        read_ahead = true;
    }
    source.read_ahead = read_ahead;
    reset_pipeline(&source, write_frame, &g_job.writer);
    run_pipeline();
    if (read_ahead) stop_read_ahead();

    if (!qor_bak_going(g_gui)) {
        end_partition_failed(part, parent, shadowed);
        return -1;
    }
    if (image_writer_end_partition(&g_job.writer, part) < 0) {
        end_partition_failed(part, parent, shadowed);
        return -1;
    }
    const DWORD pending = qor_pipeline_take_progress();
    if (pending) ui_sub_update(pending);
    if (!part->on_image.self_contained && write_part_run_list(&g_job.writer, part, g_job.stored) < 0) {
        end_partition_failed(part, parent, shadowed);
        return -1;
    }
    if (g_gui->sub_progress_done < g_gui->sub_progress_total) {
        // The sub-step ends complete; the update is given in units of the used sectors.
        const UINT64 left = g_gui->sub_progress_total - g_gui->sub_progress_done;
        const double f = g_gui->sub_progress_factor > 1.0 ? g_gui->sub_progress_factor : 1.0;
        const DWORD chunk = std::max<DWORD>(1, (DWORD)(0x40000000 / f)); // never 0: f may pass 2^30
        for (UINT64 delta = left; delta;) {
            const DWORD d = delta > chunk ? chunk : (DWORD)delta;
            ui_sub_update(d);
            delta -= d;
        }
    }
    log_line(QorBakString(STR_DONE));
    if (parent && parent->ops && parent->ops->close) parent->ops->close(parent);
    close_part(part);
    if (shadowed) qor_vss_part_uninit(part);
    show_line(text(STR_BAK_UNLOCK_INFO, letter) + u"\n");
    release_run_lists();
    return 0;
}

// ---- the job ----

void post_finished(WPARAM wParam) {
    if (g_gui && g_gui->owner_wnd) PostMessageW(g_gui->owner_wnd, WM_WORK_FINISHED, wParam, 0);
}

void success_end() {
    THREAD_GUI_DATA* g = g_gui;
    ui_prompt(QorBakString(STR_FINISHED));
    ui_append(qor_format(u"\n%s\n", QorBakString(STR_BAK_FINISH)).c_str());
    g->remain = 0;
    ui_update();
    const WPARAM first = (WPARAM)(DWORD)g_job.setting->FirstVolume;
    // Everything of the job is released before the owner hears of its end, so the owner may start the
    // next job at once. worker_thread is left to its owner: the starting thread writes it, and it tells
    // libqorpub_stop_thread that the worker has ended.
    release_job();
    g->worker_running = 0;
    g_running = false;
    post_finished(first);
}

void failure_end() {
    THREAD_GUI_DATA* g = g_gui;
    stop_read_ahead();
    if (g_job.writer_ready) image_writer_abort(&g_job.writer);
    ui_prompt(QorBakString(STR_ERROR_OCCUR));
    ui_append(qor_format(u"\n%s\n", QorBakString(STR_ERROR_OCCUR)).c_str());
    ui_update();
    release_job();
    g->worker_running = 0;
    g_running = false;
    post_finished((WPARAM)0xFFFFFFFFu);
}

const WCHAR* yes_no(BOOL b) {
    return b ? u"TRUE" : u"FALSE";
}

int prepare() {
    THREAD_GUI_DATA* g = g_gui;
    std::atomic_ref<DWORD>(g->error_count).store(0);
    g->start_time = now_secs();
    show_line(QorBakString(STR_PREPARING_BAK));
    g->total = g->remain = 10000;
    ui_update();
    UINT64 sum = 0;
    for_each_stored_part([&](_DISK_INFOMATION*, BACKUP_PARTITION_INFO* part) {
        FILE_SYSTEM_OPERATIONS* fs = part->fs_type ? part->fs_type->ops : nullptr;
        if (fs && fs->update_used_free) {
            const bool opened = open_part(part) == 0;
            fs->update_used_free(part);
            if (opened) close_part(part);
        }
        sum += part->on_image.used_sectors;
    });
    g->total = g->remain = sum;
    log_line(QorBakString(STR_DONE));
    return 0;
}

void run_job() {
    THREAD_GUI_DATA* g = g_gui;
    g->worker_running = 1;
    g_job.adjustment = qor_bak_read_adjustment();
    const BACKUP_ADJUSTMENT& a = g_job.adjustment;
    const BACKUP_ADJUSTMENT defaults;
    if (a.BackupInDebug != defaults.BackupInDebug ||
        a.BackupBySingleThread != defaults.BackupBySingleThread ||
        a.SpeedImageRead != defaults.SpeedImageRead || a.GetRunListBeforeVss != defaults.GetRunListBeforeVss)
        qor_bak_error(kSource, __LINE__, u"init_backup",
                      u"    BackupInDebug=%s, BackupBySingleThread=%s, SpeedImageRead=%s, "
                      u"SpeedIncrementalBackup=%s, GetRunListBeforeVss=%s",
                      yes_no(a.BackupInDebug), yes_no(a.BackupBySingleThread), yes_no(a.SpeedImageRead),
                      yes_no(FALSE), yes_no(a.GetRunListBeforeVss));
    if (claim_folder() < 0) {
        qor_bak_add_error(g);
        failure_end();
        return;
    }
    if (worker_data_init(a, g_job.setting->CompressLevel) < 0 || qor_backup_data_init() < 0) {
        qor_bak_error(kSource, __LINE__, u"init_backup", u"init thread data failed!");
        qor_bak_add_error(g);
        failure_end();
        return;
    }
    imagefile_read_clear();
    prepare();
    if (open_first_volume(&g_job.writer) < 0) {
        failure_end();
        return;
    }
    for (_DISK_INFOMATION* d = g_job.disks; d; d = d->next) {
        if (!disk_has_stored_part(d)) continue;
        if (d->ops && d->ops->close && d->handle != INVALID_HANDLE_VALUE && d->handle) d->ops->close(d);
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p)) {
            if (!part_stored(d, p)) continue;
            if (backup_partition(p) < 0 || !qor_bak_going(g)) {
                if (d->ops && d->ops->close) d->ops->close(d);
                if (qor_bak_errors(g) == 0 && !qor_bak_stop_requested(g)) qor_bak_add_error(g);
                failure_end();
                return;
            }
        }
    }
    // Once complete, the snapshot stands: a stop that comes now is too late to undo it.
    if (image_writer_complete(&g_job.writer) < 0) {
        failure_end();
        return;
    }
    success_end();
}

unsigned backup_thread(void*) {
    run_job();
    return 0;
}

} // namespace

// ---- the library's channel ----

void libqorbak_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* reported) {
    g_gui = gui;
    g_msg_buffer = buffer;
    g_reported = reported;
    if (reported) *reported = 0;
}

THREAD_GUI_DATA* qor_bak_gui() {
    return g_gui;
}
WCHAR* qor_bak_msg_buffer() {
    return g_msg_buffer;
}
int* qor_bak_reported() {
    return g_reported;
}

void qor_bak_warning_v(const WCHAR* source, int line, const WCHAR* function, const WCHAR* format,
                       const qor::fmt::Arg* args, size_t count) {
    std::u16string s = qor_format(u"%s(%d)-%s.", source ? source : u"", line, function ? function : u"");
    if (format) qor::fmt::vformat(s, format, args, count);
    QOR_TRACE(TRACE_WARN, 0, u"%s", s.c_str());
    if (!g_gui || !g_gui->ops) return;
    if (g_msg_buffer) {
        qor::fmt::copy_bounded(g_msg_buffer, QOR_MSG_BUFFER_CHARS, s);
        g_msg_buffer[QOR_MSG_BUFFER_CHARS - 1] = 0;
        g_gui->ops->throw_dlg(g_gui, DLG_WARNING, DLG_OK, u"%s", (const WCHAR*)g_msg_buffer);
    } else {
        g_gui->ops->throw_dlg(g_gui, DLG_WARNING, DLG_OK, u"%s", s.c_str());
    }
}

// ---- settings and job state ----

BACKUP_ADJUSTMENT qor_bak_read_adjustment() {
    CQorCfg cfg;
    cfg.SetFileName(u"%sSettings.ini", (const WCHAR*)g_strAppPath);
    BACKUP_ADJUSTMENT a;
    auto read = [&](const WCHAR* key, BOOL def) -> BOOL {
        const int v = cfg.GetInt32Value(u"Adjustment", key, def, FALSE, FALSE);
        return (v == 0 || v == 1) ? v : def;
    };
    a.BackupInDebug = read(u"BackupInDebug", a.BackupInDebug);
    a.BackupBySingleThread = read(u"BackupBySingleThread", a.BackupBySingleThread);
    a.SpeedImageRead = read(u"SpeedImageRead", a.SpeedImageRead);
    a.GetRunListBeforeVss = read(u"GetRunListBeforeVss", a.GetRunListBeforeVss);
    return a;
}

const BACKUP_ADJUSTMENT& qor_bak_adjustment() {
    return g_job.adjustment;
}
_BACKUP_SETTING_* qor_bak_setting() {
    return g_job.setting;
}
_DISK_INFOMATION* qor_bak_disks() {
    return g_job.disks;
}
HANDLE qor_bak_token() {
    return g_job.token;
}

// ---- entry points ----

namespace {

// The start of both entry points: a request and a disk list, a channel, the engine claimed for the job
// (false, traced, when another job of this library runs); then the job takes them and the token.
bool begin_job(const WCHAR* function, _BACKUP_SETTING_* setting, _DISK_INFOMATION* disks, HANDLE token) {
    if (!setting || !disks) return false;
    if (!g_gui) {
        QOR_TRACE(TRACE_ERROR, 0, u"%s: the library has no channel (libqorbak_set_thread_gui)", function);
        return false;
    }
    bool idle = false;
    if (!g_running.compare_exchange_strong(idle, true)) {
        QOR_TRACE(TRACE_ERROR, 0, u"%s: a backup job is running already", function);
        return false;
    }
    g_job.setting = setting;
    g_job.disks = disks;
    g_job.token = token;
    g_gui->worker_running = 0;
    libqorpub_set_stop_request(g_gui, FALSE);
    return true;
}

} // namespace

BOOL QorStartBackup(_BACKUP_SETTING_* setting, _DISK_INFOMATION* disks) {
    if (!begin_job(u"QorStartBackup", setting, disks, nullptr)) return FALSE;
    if (!libqorpub_start_thread(g_gui, backup_thread)) {
        qor_bak_error(kSource, __LINE__, u"QorStartBackup", u"Starting backup thread failed!");
        g_job.setting = nullptr;
        g_job.disks = nullptr;
        g_running = false;
        return FALSE;
    }
    return TRUE;
}

BOOL QorBackupThread(_BACKUP_SETTING_* setting, _DISK_INFOMATION* disks, HANDLE token) {
    if (!begin_job(u"QorBackupThread", setting, disks, token)) return FALSE;
    run_job();
    return TRUE;
}
