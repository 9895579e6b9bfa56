// The restore job: partition mode, whole-disk mode and the clone, the copy loops and the boot sector.
#include "restore.h"

#include "QorBakStrings.h"
#include "QorDebug.h"
#include "QorFat.h"
#include "QorHeap.h"
#include "QorNtfs.h"
#include "QorRun.h"
#include "QorSys.h"
#include "bak_channel.h"
#include "bootfix.h"
#include "bootrepair.h"
#include "fstype.h"
#include "image.h"
#include "imagefile_read.h"
#include "partition.h"
#include "vss_func.h"
#include "win_disk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

using namespace qor::bak;

namespace {

const WCHAR kSource[] = u"restore";

// The copy loops' chunks: from an image, one unit; from a live partition, 10 MiB.
constexpr DWORD kImageChunkSectors = COMPRESS_UNIT_SECTORS;
constexpr DWORD kImageBufferBytes = COMPRESS_UNIT_SIZE;
constexpr DWORD kCloneChunkSectors = 20480;
constexpr DWORD kCloneBufferBytes = kCloneChunkSectors * SECTOR_SIZE;
// Abort, Retry, Ignore.
constexpr DWORD kAbortRetryIgnore = DLG_RETRY | DLG_IGNORE | DLG_CANCEL;

// The running job.
_RESTORE_SETTING_* s_pRestore = nullptr;
std::atomic<bool> s_running{false};
DWORD s_skipped = 0;     // chunks given up on "Ignore", over the whole job
DWORD s_ignoredBase = 0; // the image reader's count of ignored units when the job started
DWORD s_failed_steps = 0;
DWORD s_reload_wait_ms = 5000;
DWORD s_entry_wait_ms = 2000;

THREAD_GUI_DATA* gui() {
    return qor_bak_gui();
}

DWORD now_secs() {
    return (DWORD)(uint64_t)time(nullptr);
}

const WCHAR* T(int index) {
    return QorBakString(index);
}

WCHAR part_letter(const BACKUP_PARTITION_INFO* part) {
    return part ? (WCHAR)(unsigned char)part->on_image.letter : u'?';
}

// A failed chunk: Abort, Retry or Ignore. Without a channel the answer gives up.
DWORD ask_chunk(int text) {
    return libqorpub_throw_dlg(gui(), DLG_ERROR, kAbortRetryIgnore, u"%s", T(text));
}

#define RESTORE_ERROR(function, ...) qor_bak_error(kSource, __LINE__, function, __VA_ARGS__)
#define RESTORE_WARNING(function, ...) qor_bak_warning(kSource, __LINE__, function, __VA_ARGS__)

bool letters_handled(const _RESTORE_SETTING_* r) {
    return r->in_winpe ? QorOsIsWin7() != FALSE : QorOsIs2000() == FALSE;
}

// ---- disks ----

// The physical disk a record stands for: a restore disk's target, else the disk itself.
_DISK_INFOMATION* physical_disk(_DISK_INFOMATION* disk) {
    if (disk && disk->disk_type == DEVICE_RESTORE && disk->source_disk) return disk->source_disk;
    return disk;
}

bool same_device(const WCHAR* a, const WCHAR* b) {
    if (!a || !b || !a[0] || !b[0]) return false;
    for (; *a && *b; ++a, ++b) {
        WCHAR x = *a >= u'a' && *a <= u'z' ? WCHAR(*a - 32) : *a;
        WCHAR y = *b >= u'a' && *b <= u'z' ? WCHAR(*b - 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool same_physical_disk(_DISK_INFOMATION* a, _DISK_INFOMATION* b) {
    a = physical_disk(a);
    b = physical_disk(b);
    if (!a || !b) return false;
    return a == b || same_device(a->device, b->device);
}

bool overlaps(const BACKUP_PARTITION_INFO* a, const BACKUP_PARTITION_INFO* b) {
    if (!a->length || !b->length) return false;
    return a->start <= b->start + b->length - 1 && b->start <= a->start + a->length - 1;
}

bool disk_open_for_write(_DISK_INFOMATION* disk) {
    return disk && disk->ops && disk->ops->open && disk->ops->open(disk, TRUE, 0) == 0;
}
void disk_close(_DISK_INFOMATION* disk) {
    if (disk && disk->ops && disk->ops->close) disk->ops->close(disk);
}

// Flushes what was written to the destination disk.
void sync_dest_disk(_DISK_INFOMATION* disk) {
    if (!disk || !disk->ops || !disk->ops->sync) return;
    if (disk->handle != INVALID_HANDLE_VALUE && disk->handle != nullptr) {
        disk->ops->sync(disk);
        return;
    }
    if (disk_open_for_write(disk)) {
        disk->ops->sync(disk);
        disk_close(disk);
    }
}

// The partition table of the destination disk read again.
bool reload_table(_DISK_INFOMATION* disk) {
    _DISK_INFOMATION* d = physical_disk(disk);
    return d && reload_partition_table(d->device) != 0;
}

bool is_unknown_fs(const BACKUP_PARTITION_INFO* part) {
    return !part->fs_type || part->fs_type->type == 0;
}

// ---- the boot sector and the runs ----

// The used sectors of a live partition without the page and hibernation files, as for a self-contained
// backup; every sector when the file system cannot tell. *used gets the used-sector count.
image_run_vector* clone_runs(BACKUP_PARTITION_INFO* part, UINT64* used) {
    THREAD_GUI_DATA* g = gui();
    FILE_SYSTEM_OPERATIONS* ops = part->fs_type ? part->fs_type->ops : nullptr;
    image_run_vector* runs = nullptr;
    if (ops && ops->get_used_runs) {
        image_run_vector* raw = ops->get_used_runs(g, part);
        if (raw) {
            flat_run_vector* flat = libqorpub_run_image_to_flat(raw);
            libqorpub_release_image_run_vector(raw);
            if (flat) {
                runs = libqorpub_run_flat_to_image(flat, 0);
                libqorpub_release_flat_run_vector(flat);
            }
        }
    }
    if (!runs) {
        QOR_TRACE(TRACE_WARN, 0, u"clone: the used sectors of %c: are unknown, every sector is copied",
                  part_letter(part));
        runs = unknow_get_used_runs(g, part);
    }
    if (!runs) return nullptr;
    *used = libqorpub_image_runs_total_sectors(runs);
    if (!ops || !ops->get_file_runs) return runs;
    image_run_vector* excluded = nullptr;
    for (const char* file : {"/pagefile.sys", "/hiberfil.sys"}) {
        flat_run_vector* f = ops->get_file_runs(part, file);
        if (!f) continue;
        image_run_vector* v = libqorpub_run_flat_to_image(f, 0);
        libqorpub_release_flat_run_vector(f);
        if (!v) continue;
        if (!excluded) {
            excluded = v;
            continue;
        }
        image_run_vector* u = libqorpub_overlap_vector(excluded, v);
        libqorpub_release_image_run_vector(excluded);
        libqorpub_release_image_run_vector(v);
        excluded = u;
        if (!excluded) break;
    }
    if (excluded) {
        image_run_vector* copy = libqorpub_copy_image_run_vector(runs);
        if (copy && libqorpub_minus_vector(copy, excluded)) {
            libqorpub_release_image_run_vector(runs);
            runs = copy;
        } else {
            RESTORE_ERROR(u"copy_real_part_by_sector", u"diff_two_runs failed!");
            libqorpub_release_image_run_vector(copy);
        }
        libqorpub_release_image_run_vector(excluded);
    }
    return runs;
}

// The flat runs of an image run vector without removed areas; NULL when they cannot be had.
flat_run_vector* plain_flat_runs(image_run_vector* v) {
    if (!v) return nullptr;
    flat_run_vector* flat = libqorpub_run_image_to_flat(v);
    if (!flat) return nullptr;
    DWORD n = 0;
    for (DWORD i = 0; i < flat->count; ++i)
        if (!(flat->runs[i].Number & FLAT_RUN_MINUS) && flat->runs[i].Number) flat->runs[n++] = flat->runs[i];
    flat->count = n;
    return flat;
}

// Read-ahead units for a copy from an image, by free memory.
LONG read_ahead_units() {
    const DWORD mib = QorGetFreePhyMem();
    return mib >= 512 ? 400 : mib >= 256 ? 200 : 100;
}

// Writes count sectors at sector of the destination, asking on failure. 1 written, 0 skipped on
// "Ignore", -1 given up (an error counted).
int write_chunk(RESTORE_COPY_CONTEXT* c, UINT64 sector, DWORD count, const BYTE* buffer) {
    for (;;) {
        if (c->dest->ops->write_sectors(c->dest, sector, count, buffer) == (INT)count) return 1;
        const DWORD answer = ask_chunk(STR_DISK_WRITE_FAILED);
        if (answer == DLG_RETRY) continue;
        if (answer == DLG_IGNORE) {
            ++c->skipped_chunks;
            return 0;
        }
        qor_bak_add_error(c->gui);
        return -1;
    }
}

// The kept boot sector written as sector 0 of the destination at the end of a loop that ran through.
void write_boot_sector(RESTORE_COPY_CONTEXT* c, const BYTE* boot, bool kept, bool completed,
                       const WCHAR* function) {
    if (!kept) return;
    if (!completed) {
        // The file system is half written: sector 0 stays cleared, so nothing mounts it as whole.
        QOR_TRACE(TRACE_WARN, 0, u"%s: the copy did not finish, the boot sector of %c: is not written",
                  function, part_letter(c->dest));
        return;
    }
    write_chunk(c, 0, 1, boot);
}

// Keeps the first sector of a chunk that starts at sector 0 aside, fixed for the destination, and clears
// it in the buffer.
void keep_boot_sector(RESTORE_COPY_CONTEXT* c, BYTE* chunk, BYTE* boot) {
    memcpy(boot, chunk, SECTOR_SIZE);
    qor_restore_fix_bootsector(boot, c->dest);
    memset(chunk, 0, SECTOR_SIZE);
}

// ---- one partition ----

// The start texts of a copy; the clone's source is shadowed here.
void show_copy_start(RESTORE_COPY_CONTEXT* c, bool clone) {
    if (clone) {
        std::u16string lock = qor_format(qor_runtime_format(T(STR_BAK_LOCK_INFO)), part_letter(c->source));
        lock += u'\n';
        show_line(lock.c_str());
        if (!s_pRestore->in_winpe) qor_vss_part_init(c->source);
        std::u16string to = qor_format(qor_runtime_format(T(STR_CLONE_PROMPT)), part_letter(c->dest));
        show_line(to.c_str());
    } else {
        show_line(T(STR_PAVLIN_RES_PROMPT));
    }
}

// Partition mode: the destination's entry taken out of its table and the table reloaded, so that the
// system lets go of the volume; the saved table sector is written back at once (without a reload).
bool hide_dest_entry(BACKUP_PARTITION_INFO* dest, BYTE* table, UINT64* sector) {
    _DISK_INFOMATION* disk = dest->disk;
    if (!disk_open_for_write(disk)) {
        RESTORE_ERROR(u"copy_part", u"open destination disk failed for clear part entry!");
        qor_bak_add_error(gui());
        return false;
    }
    if (qor_clear_part_entry(dest, table, sector) != 0) {
        qor_bak_add_error(gui());
        disk_close(disk);
        return false;
    }
    if (disk->ops->sync) disk->ops->sync(disk);
    if (!QorOsIs2000() && !reload_table(disk)) {
        RESTORE_WARNING(u"copy_part", u"Reloading Partition Table failed!!");
        ++s_failed_steps;
    }
    Sleep(s_entry_wait_ms);
    if (disk->ops->write_sectors(disk, *sector, 1, table) != 1)
        RESTORE_WARNING(u"copy_part", u"restore partition table: write_sectors failed!!");
    disk_close(disk);
    return true;
}

// One partition copy: by sector (from the image, or from a live partition for a clone) or through the
// file system.
void copy_part(RESTORE_COPY_CONTEXT* c, bool bySector, bool clone) {
    THREAD_GUI_DATA* g = gui();
    const bool partitionMode = !s_pRestore->whole_disk;
    const bool xp = QorOsIsXP() != FALSE;
    if (!xp) show_copy_start(c, clone);
    BYTE table[SECTOR_SIZE];
    UINT64 tableSector = 0;
    const bool hidden = partitionMode && hide_dest_entry(c->dest, table, &tableSector);
    if (xp) show_copy_start(c, clone);
    if (!partitionMode || hidden) {
        if (!bySector) {
            FILE_SYSTEM_OPERATIONS* ops = c->source->fs_type ? c->source->fs_type->ops : nullptr;
            if (ops && ops->partition_copy) {
                FS_COPY_CONTEXT fs{c->error_count, c->stop_request, c->gui, c->fat32, c->source, c->dest};
                ops->partition_copy(&fs);
                sync_dest_disk(c->dest->disk);
            } else {
                RESTORE_ERROR(u"copy_part",
                              u"the file system of %c: cannot be copied onto a partition of another size",
                              part_letter(c->source));
                qor_bak_add_error(g);
            }
        } else if (clone) {
            copy_real_part_by_sector(c);
        } else {
            // The image is read in batches when its folder lies on the destination's disk.
            BACKUP_PARTITION_INFO* folder = qor_path_to_part(s_pRestore->image_path.GetString());
            copy_part_by_sector_from_image(c, folder && same_physical_disk(folder->disk, c->dest->disk));
        }
    }
    if (g && g->sub_progress_done < g->sub_progress_total)
        ui_sub_update(g->sub_progress_total - g->sub_progress_done);
    log_state();
    if (hidden) {
        _DISK_INFOMATION* disk = c->dest->disk;
        if (disk_open_for_write(disk)) {
            if (disk->ops->write_sectors(disk, tableSector, 1, table) != 1)
                RESTORE_WARNING(u"copy_part", u"restore partition table: write_sectors failed!!");
            disk_close(disk);
        } else {
            RESTORE_ERROR(u"copy_part", u"open destination disk failed for clear part entry!");
        }
    }
    if (clone) {
        qor_vss_part_uninit(c->source);
        std::u16string unlock =
            qor_format(qor_runtime_format(T(STR_BAK_UNLOCK_INFO)), part_letter(c->source));
        unlock += u'\n';
        show_line(unlock.c_str());
    }
}

// The progress of one partition: by sector the excluded sectors (the page and hibernation files the
// backup left out) are not counted.
void partition_progress(BACKUP_PARTITION_INFO* source, bool bySector) {
    THREAD_GUI_DATA* g = gui();
    const UINT64 used = source->on_image.used_sectors;
    const UINT64 excluded = source->on_image.excluded_sectors;
    if (bySector && used >= excluded) {
        ui_sub_total(used - excluded, 1.0);
        if (g) {
            g->total = g->total >= excluded ? g->total - excluded : 0;
            g->remain = g->remain >= excluded ? g->remain - excluded : 0;
        }
    } else {
        ui_sub_total(used, 1.0);
    }
}

RESTORE_COPY_CONTEXT make_context(BACKUP_PARTITION_INFO* source, BACKUP_PARTITION_INFO* dest) {
    THREAD_GUI_DATA* g = gui();
    RESTORE_COPY_CONTEXT c{};
    c.error_count = g ? &g->error_count : nullptr;
    c.stop_request = g ? &g->stop_request : nullptr;
    c.gui = g;
    c.fat32 = dest->on_image.type == 0x0B || dest->on_image.type == 0x0C ? dest->on_image.type : 0;
    c.source = source;
    c.dest = dest;
    return c;
}

// ---- the job ----

// A whole-disk clone whose sources lie on the disk it writes.
bool clone_reads_disk(_DISK_INFOMATION* rd) {
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p;
         p = qor_disk_next_partition(rd, p)) {
        const BACKUP_PARTITION_INFO* src = static_cast<BACKUP_PARTITION_INFO*>(p->private_data);
        if (qor_partition_is_backup(p) && src && same_physical_disk(src->disk, rd)) return true;
    }
    return false;
}

bool prepare_for_restore() {
    THREAD_GUI_DATA* g = gui();
    g->error_count = 0;
    g->start_time = now_secs();
    _RESTORE_SETTING_* r = s_pRestore;
    bool ok = true;
    if (r->whole_disk) {
        if (!r->restore_disk) {
            RESTORE_ERROR(u"prepare_for_restore", u"s_pRestore->restore_disk is NULL, error occur");
            ok = false;
        }
    } else {
        if (!r->image_part) {
            RESTORE_ERROR(u"prepare_for_restore", u"s_pRestore->image_part is NULL, error occur!\n");
            ok = false;
        } else if (!r->dest_part) {
            RESTORE_ERROR(u"prepare_for_restore", u"s_pRestore->dest_part is NULL, error occur!\n");
            ok = false;
        }
    }
    if (!ok) {
        qor_bak_add_error(g);
        return false;
    }
    const WCHAR* preparing = T(r->is_clone ? STR_PREPARING_CLONE : STR_PREPARING_RES);
    ui_prompt(preparing);
    ui_append(preparing);
    g->total = 10000;
    g->remain = 9900;
    ui_update();

    // Nothing is written when the destination cannot take the source or holds what is read.
    const WCHAR* folder = r->image_path.GetString();
    if (r->whole_disk) {
        if (!r->is_clone && qor_restore_disk_holds_image(folder, r->restore_disk)) {
            RESTORE_ERROR(u"prepare_for_restore", u"%s", T(STR_RES_DEST_HOLDS_IMAGE));
            ok = false;
        } else if (r->is_clone && clone_reads_disk(r->restore_disk)) {
            RESTORE_ERROR(u"prepare_for_restore", u"%s", T(STR_CLONE_DEST_IS_SOURCE));
            ok = false;
        } else if (!qor_restore_disk_fits(r->restore_disk)) {
            ok = false;
        }
    } else if (r->is_clone) {
        if (r->image_part == r->dest_part || (same_physical_disk(r->image_part->disk, r->dest_part->disk) &&
                                              overlaps(r->image_part, r->dest_part))) {
            RESTORE_ERROR(u"prepare_for_restore", u"%s", T(STR_CLONE_DEST_IS_SOURCE));
            ok = false;
        }
    } else if (qor_restore_dest_holds_image(folder, r->dest_part)) {
        RESTORE_ERROR(u"prepare_for_restore", u"%s", T(STR_RES_DEST_HOLDS_IMAGE));
        ok = false;
    }
    if (!ok) qor_bak_add_error(g);

    UINT64 total = 0;
    if (r->whole_disk) {
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(r->restore_disk, nullptr); p;
             p = qor_disk_next_partition(r->restore_disk, p))
            if (qor_partition_is_backup(p)) total += p->on_image.used_sectors;
    } else {
        total = r->image_part->on_image.used_sectors;
    }
    g->total = g->remain = total;
    g->start_time = now_secs();
    log_state();
    return ok;
}

// The image disk's saved first track gives the new first sector its boot code only when it is that
// disk's own; otherwise the disk gets the system's boot program, and the job ends with errors.
void drop_damaged_boot_code(_DISK_INFOMATION* rd) {
    if (!rd->mbr_buffer) return;
    _DISK_INFOMATION* image = nullptr;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p && !image;
         p = qor_disk_next_partition(rd, p))
        if (qor_partition_is_backup(p) && p->private_data)
            image = static_cast<BACKUP_PARTITION_INFO*>(p->private_data)->disk;
    if (!image || image->disk_type != DEVICE_IMAGE || libqorimg_check_saved_track(image) == 0) return;
    RESTORE_WARNING(u"restore_operation_thread",
                    u"Disk: the saved boot code is damaged, the disk gets a new boot program!");
    libqorpub_xfree(rd->mbr_buffer);
    rd->mbr_buffer = nullptr;
    rd->mbr_sectors = 0;
    ++s_failed_steps;
}

bool whole_disk_mode() {
    THREAD_GUI_DATA* g = gui();
    _RESTORE_SETTING_* r = s_pRestore;
    _DISK_INFOMATION* rd = r->restore_disk;
    _DISK_INFOMATION* target = physical_disk(rd);
    const bool letters = letters_handled(r);
    const bool w2k = QorOsIs2000() != FALSE;

    drop_damaged_boot_code(rd);
    qor_umount_disk_partitions(target);
    if (letters) {
        qor_win_assign_dev_seq(target);
        if (!remove_disk_letters(target)) {
            RESTORE_WARNING(u"restore_operation_thread", u"Disk: removing drive letter failed!!");
            ++s_failed_steps;
        }
    }

    if (!disk_open_for_write(rd)) {
        RESTORE_ERROR(u"restore_operation_thread", u"open destination disk failed!!");
        qor_bak_add_error(g);
        return false;
    }
    BYTE zero[SECTOR_SIZE] = {};
    if (rd->ops->write_sectors(rd, 0, 1, zero) != 1) {
        RESTORE_ERROR(u"restore_operation_thread", u"qor table write: write_sectors failed!!");
        qor_bak_add_error(g);
        disk_close(rd);
        return false;
    }
    disk_close(rd);
    if (!w2k && !reload_table(rd)) {
        RESTORE_WARNING(u"restore_operation_thread", u"Reloading Partition Table failed!!");
        ++s_failed_steps;
    }

    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p;
         p = qor_disk_next_partition(rd, p)) {
        if (!qor_partition_is_backup(p) || !is_unknown_fs(p)) continue;
        const BACKUP_PARTITION_INFO* src = static_cast<BACKUP_PARTITION_INFO*>(p->private_data);
        if (!src || p->length < src->length) {
            RESTORE_ERROR(u"restore_operation_thread", u"destination is not enouth!");
            qor_bak_add_error(g);
            return false;
        }
        qor_shrink_whole_disk_unknow_partition_for_restore(p);
    }

    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p;
         p = qor_disk_next_partition(rd, p)) {
        if (!qor_partition_is_backup(p)) continue;
        BACKUP_PARTITION_INFO* src = static_cast<BACKUP_PARTITION_INFO*>(p->private_data);
        const bool bySector = p->length == src->length;
        partition_progress(src, bySector);
        RESTORE_COPY_CONTEXT c = make_context(src, p);
        copy_part(&c, bySector, r->is_clone != 0);
        s_skipped += c.skipped_chunks;
        if (!qor_bak_going(g)) return false;
    }

    if (!disk_open_for_write(rd)) {
        RESTORE_ERROR(u"restore_operation_thread", u"open destination disk failed!");
        qor_bak_add_error(g);
        return false;
    }
    if (qor_table_write(rd) != 0) {
        RESTORE_ERROR(u"restore_operation_thread", u"write disk partition table failed, exit!");
        qor_bak_add_error(g);
        disk_close(rd);
        return false;
    }
    disk_close(rd);
    sync_dest_disk(rd);
    if (!w2k && !reload_table(rd)) {
        // The new table is written; the system has not seen it. The job goes on to its end, reported as
        // completed with errors.
        RESTORE_WARNING(u"restore_operation_thread", u"Disk: Reloading Partition Table failed!!");
        ++s_failed_steps;
        return true;
    }
    Sleep(s_reload_wait_ms);
    if (letters) {
        qor_win_assign_dev_seq(rd);
        if (!pick_disk_letters(rd))
            RESTORE_WARNING(u"restore_operation_thread", u"Disk: No enough free drive letter!!");
        if (!assign_disk_letters(rd)) {
            RESTORE_WARNING(u"restore_operation_thread", u"Disk: assigning drive letter failed!!");
            ++s_failed_steps;
        }
        exclude_disk_check(rd);
    }
    if (!w2k) {
        if (rd->boot_kind == 2) {
            bcd_fix_disk_by_survey(rd);
        } else {
            bcd_fix_disk_by_search(rd);
        }
    }
    return true;
}

bool partition_mode() {
    THREAD_GUI_DATA* g = gui();
    _RESTORE_SETTING_* r = s_pRestore;
    BACKUP_PARTITION_INFO* src = r->image_part;
    BACKUP_PARTITION_INFO* dest = r->dest_part;
    const bool letters = letters_handled(r);
    const bool w2k = QorOsIs2000() != FALSE;

    // The saved boot code is written only when the track it comes from is the disk record's own.
    if (r->restore_mbr && !r->is_clone && libqorimg_check_saved_track(src->disk) < 0) {
        RESTORE_ERROR(u"restore_operation_thread",
                      u"the saved first track of the image disk cannot be restored");
        qor_bak_add_error(g);
        return false;
    }
    qor_umount_part(dest);
    if (letters) {
        qor_win_assign_dev_seq(dest->disk);
        if (!remove_partition_letter(dest)) {
            RESTORE_WARNING(u"restore_operation_thread", u"Partition: removing drive letter failed!");
            ++s_failed_steps;
        }
    }

    if ((r->by_sector || is_unknown_fs(src)) && dest->length != src->length) {
        if (dest->length < src->length) {
            RESTORE_ERROR(u"restore_operation_thread", u"destination is not enouth!");
            qor_bak_add_error(g);
            return false;
        }
        if (!disk_open_for_write(dest->disk)) {
            RESTORE_ERROR(u"restore_operation_thread", u"open destination disk failed!");
            qor_bak_add_error(g);
            return false;
        }
        qor_shrink_unknow_partition_for_restore(dest, src);
        disk_close(dest->disk);
    }

    const bool bySector = r->by_sector || dest->length == src->length;
    partition_progress(src, bySector);
    RESTORE_COPY_CONTEXT c = make_context(src, dest);
    copy_part(&c, bySector, r->is_clone != 0);
    s_skipped += c.skipped_chunks;
    if (!qor_bak_going(g)) return false;

    if (r->restore_mbr) qor_restore_mbr(dest, src->disk ? src->disk->mbr_buffer : nullptr);
    if (r->set_active) qor_restore_set_partition_bootable(dest);
    sync_dest_disk(dest->disk);
    if (!w2k && !reload_table(dest->disk)) {
        RESTORE_WARNING(u"restore_operation_thread", u"Disk: Reloading Partition Table failed!!");
        ++s_failed_steps;
    }
    Sleep(s_reload_wait_ms);
    if (letters) {
        if (!pick_partition_letter(dest))
            RESTORE_WARNING(u"restore_operation_thread", u"Partition: No enough free drive letter!!");
        if (!assign_partition_letter(dest)) {
            RESTORE_WARNING(u"restore_operation_thread", u"Partition: assigning drive letter failed!!");
            ++s_failed_steps;
        }
        exclude_partition_check(dest);
    }
    if ((r->set_active || dest->on_image.boot_flag) && !w2k && bcd_partition_needs_fix(src, dest))
        bcd_fix_partition(dest);
    return true;
}

void finish(bool succeeded) {
    THREAD_GUI_DATA* g = gui();
    _RESTORE_SETTING_* r = s_pRestore;
    int result;
    s_skipped += libqorimg_get_ignored_units() - s_ignoredBase; // damaged units read as zeros
    if (succeeded) {
        sync_dest_disk(r->whole_disk ? r->restore_disk : r->dest_part ? r->dest_part->disk : nullptr);
        ui_prompt(T(STR_FINISHED));
        std::u16string text;
        if (s_skipped || s_failed_steps) {
            result = QOR_JOB_COMPLETED_WITH_ERRORS;
            text = qor_format(
                qor_runtime_format(T(r->is_clone ? STR_CLONE_FINISH_ERRORS : STR_RES_FINISH_ERRORS)),
                s_skipped, s_failed_steps);
        } else {
            result = QOR_JOB_SUCCEEDED;
            text = T(r->is_clone ? STR_CLONE_FINISH : STR_RES_FINISH);
        }
        ui_append(qor_format(u"\n%s\n", text.c_str()).c_str());
        g->remain = 0;
        ui_update();
    } else {
        result = qor_bak_stop_requested(g) ? QOR_JOB_CANCELED : QOR_JOB_FAILED;
        ui_prompt(T(STR_ERROR_OCCUR));
        ui_append(qor_format(u"\n%s\n", T(STR_ERROR_OCCUR)).c_str());
        ui_update();
    }
    r->result = result;
    r->skipped_chunks = s_skipped;
    r->failed_steps = s_failed_steps;
    const HWND owner = g->owner_wnd;
    std::atomic_ref<BOOL>(g->worker_running).store(FALSE, std::memory_order_release);
    // worker_thread stays with the channel's owner, who joins and closes it; it also tells
    // libqorpub_stop_thread that the worker has ended.
    s_pRestore = nullptr;
    s_running.store(false, std::memory_order_release);
    if (owner) PostMessageW(owner, WM_WORK_FINISHED, 0, (LPARAM)result);
}

unsigned restore_operation_thread(void*) {
    THREAD_GUI_DATA* g = gui();
    std::atomic_ref<BOOL>(g->worker_running).store(TRUE, std::memory_order_release);
    s_skipped = 0;
    s_failed_steps = 0;
    s_ignoredBase = libqorimg_get_ignored_units();
    imagefile_read_clear();
    bool ok = prepare_for_restore();
    if (ok) ok = s_pRestore->whole_disk ? whole_disk_mode() : partition_mode();
    finish(ok);
    return 0;
}

} // namespace

// ---- the copy loops ----

void qor_restore_fix_bootsector(BYTE* sector, BACKUP_PARTITION_INFO* dest) {
    if (!sector || !dest || !dest->disk) return;
    // The sector is fixed for the file system it holds: a restore may put a file system onto a partition
    // that held another one, or none.
    const QOR_DISK_GEOMETRY& geo = dest->disk->disk_geometry;
    const WORD spt = (WORD)geo.sectors_per_track;
    const WORD heads = (WORD)geo.tracks_per_cylinder;
    const DWORD start = (DWORD)dest->start;
    if (libqorfat_is_fat16(sector, SECTOR_SIZE) || libqorfat_is_fat32(sector, SECTOR_SIZE))
        libqorfat_fix_fat_bootsector(sector, spt, heads, start);
    else if (libqorntfs_is_ntfs(sector, SECTOR_SIZE))
        libqorntfs_fix_ntfs_bootsector(sector, spt, heads, start);
}

// Writes one chunk read at sector s; the partition's first chunk keeps its boot sector back (written last).
// False when the write failed.
bool put_chunk(RESTORE_COPY_CONTEXT* c, UINT64 s, DWORD n, BYTE* buffer, BYTE* boot, bool& kept) {
    if (s == 0 && !kept) {
        keep_boot_sector(c, buffer, boot);
        kept = true;
    }
    if (kept) {
        // The backup boot sectors get the new start too: NTFS keeps one after the volume's sectors and
        // one in the partition's last sector, FAT32 one where its boot sector says (usually sector 6).
        UINT64 backups[2] = {0, 0};
        if (libqorntfs_is_ntfs(boot, SECTOR_SIZE)) {
            memcpy(&backups[0], boot + 40, sizeof backups[0]);
            backups[1] = c->dest->length - 1;
        } else if (libqorfat_is_fat32(boot, SECTOR_SIZE)) {
            backups[0] = UINT64(boot[50] | boot[51] << 8);
        }
        for (UINT64 b : backups)
            if (b != 0 && b >= s && b < s + n)
                qor_restore_fix_bootsector(buffer + (b - s) * SECTOR_SIZE, c->dest);
    }
    return write_chunk(c, s, n, buffer) >= 0;
}

// The start of a copy by sectors: the buffer, the source opened for reading and the destination for
// writing. NULL after a reported failure, with nothing left open.
BYTE* begin_copy(RESTORE_COPY_CONTEXT* c, const WCHAR* function, DWORD bytes, const WCHAR* sourceFailed,
                 const WCHAR* destFailed) {
    THREAD_GUI_DATA* g = c->gui;
    BACKUP_PARTITION_INFO* src = c->source;
    BACKUP_PARTITION_INFO* dest = c->dest;
    BYTE* buffer = static_cast<BYTE*>(libqorpub_xmalloc(bytes));
    if (!buffer) {
        RESTORE_ERROR(function, u"out of momery when allocating buffer");
        qor_bak_add_error(g);
        return nullptr;
    }
    if (!src->ops || src->ops->open(src, FALSE) != 0) {
        RESTORE_ERROR(function, u"%s", sourceFailed);
        qor_bak_add_error(g);
        libqorpub_xfree(buffer);
        return nullptr;
    }
    if (!dest->ops || dest->ops->open(dest, TRUE) != 0) {
        RESTORE_ERROR(function, u"%s", destFailed);
        qor_bak_add_error(g);
        src->ops->close(src);
        libqorpub_xfree(buffer);
        return nullptr;
    }
    return buffer;
}

namespace {

// The boot sector a copy keeps back from its first chunk.
struct KeptBoot {
    BYTE sector[SECTOR_SIZE];
    bool kept = false;
};

// The copy loop: the runs in chunks of at most chunk sectors, each read with read (sector, count, buffer;
// true when every sector came) and written to the destination. A failed read asks: Retry reads again,
// Ignore skips the chunk, Abort counts an error. The loop stops at the next chunk once an error was
// counted (reporting stopText) or a stop was requested. True when every run was copied.
template <class Read>
bool copy_runs(RESTORE_COPY_CONTEXT* c, const flat_run_vector* runs, DWORD chunk, BYTE* buffer, Read read,
               KeptBoot& boot, const WCHAR* function, const WCHAR* stopText) {
    THREAD_GUI_DATA* g = c->gui;
    for (DWORD i = 0; i < runs->count; ++i) {
        const UINT64 end = (UINT64)runs->runs[i].Begin + runs->runs[i].Number;
        for (UINT64 s = runs->runs[i].Begin; s < end;) {
            if (!qor_bak_going(g)) {
                if (qor_bak_errors(g) > 0) RESTORE_ERROR(function, u"%s", stopText);
                return false;
            }
            const DWORD n = (DWORD)std::min<UINT64>(end - s, chunk);
            int got = 1; // 1 read, 0 skipped, -1 given up
            while (!read(s, n, buffer)) {
                const DWORD answer = ask_chunk(STR_DISK_READ_FAILED);
                if (answer == DLG_RETRY) continue;
                if (answer == DLG_IGNORE) {
                    ++c->skipped_chunks;
                    got = 0;
                } else {
                    qor_bak_add_error(g);
                    got = -1;
                }
                break;
            }
            // A unit the read-ahead could not read comes as zeros with an error counted: not written.
            if (got < 0 || qor_bak_errors(g) > 0) return false;
            if (got > 0 && !put_chunk(c, s, n, buffer, boot.sector, boot.kept)) return false;
            ui_sub_update(n);
            s += n;
        }
    }
    return true;
}

// The end of a copy by sectors, however the loop ended: the kept boot sector (when the copy ran through),
// the buffer, then the destination synced and both partitions closed. 0 when the copy succeeded.
int end_copy(RESTORE_COPY_CONTEXT* c, BYTE* buffer, const KeptBoot& boot, bool completed,
             const WCHAR* function) {
    THREAD_GUI_DATA* g = c->gui;
    write_boot_sector(c, boot.sector, boot.kept, completed && qor_bak_going(g), function);
    libqorpub_xfree(buffer);
    // The source and the destination may share a disk handle: the destination is synced first.
    if (c->dest->ops->sync) c->dest->ops->sync(c->dest);
    c->source->ops->close(c->source);
    c->dest->ops->close(c->dest);
    return completed && qor_bak_going(g) ? 0 : -1;
}

} // namespace

int copy_part_by_sector_from_image(RESTORE_COPY_CONTEXT* c, BOOL sameDisk) {
    THREAD_GUI_DATA* g = c->gui;
    BACKUP_PARTITION_INFO* src = c->source;
    BYTE* buffer = begin_copy(c, u"copy_part_by_sector_from_image", kImageBufferBytes,
                              u"copy_partition 22222222222", u"copy_partition 333333333");
    if (!buffer) return -1;
    IMAGE_PART_DATA* data = static_cast<IMAGE_PART_DATA*>(src->private_data);
    flat_run_vector* runs = plain_flat_runs(data ? data->prun_vector : nullptr);
    bool readAhead = false;
    if (!runs) {
        RESTORE_ERROR(u"copy_part_by_sector_from_image", u"copy_partition 4444444444");
        qor_bak_add_error(g);
    } else if (image_run_vector* v = libqorpub_run_flat_to_image(runs, 0);
               !v || imagefile_read_init(read_ahead_units(), v, g, src, sameDisk) != 0) {
        RESTORE_ERROR(u"copy_part_by_sector_from_image", u"copy_partition: error happens!!!!");
        qor_bak_add_error(g);
    } else {
        readAhead = true;
    }
    KeptBoot boot;
    const bool completed =
        readAhead && copy_runs(
                         c, runs, kImageChunkSectors, buffer,
                         [&](UINT64 s, DWORD n, BYTE* b) {
                             return imagefile_read_sectors(b, (LONG)n, g, src, (INT64)s) == (LONG)n;
                         },
                         boot, u"copy_part_by_sector_from_image", u"copy_partition 55555555555");
    if (readAhead) stop_read_ahead();
    libqorpub_release_flat_run_vector(runs);
    return end_copy(c, buffer, boot, completed, u"copy_part_by_sector_from_image");
}

int copy_real_part_by_sector(RESTORE_COPY_CONTEXT* c) {
    THREAD_GUI_DATA* g = c->gui;
    BACKUP_PARTITION_INFO* src = c->source;
    BYTE* buffer = begin_copy(c, u"copy_real_part_by_sector", kCloneBufferBytes,
                              u"Opening source partition failed!", u"Opening destination partition failed!");
    if (!buffer) return -1;
    UINT64 used = 0;
    image_run_vector* runs = clone_runs(src, &used);
    flat_run_vector* flat = nullptr;
    bool ready = false;
    if (!runs) {
        RESTORE_ERROR(u"copy_real_part_by_sector", u"diff_two_runs failed!");
        qor_bak_add_error(g);
    } else {
        const UINT64 t = libqorpub_image_runs_total_sectors(runs);
        ui_sub_total(used, t > 0 && t < used ? (double)used / (double)t : 1.0);
        flat = plain_flat_runs(runs);
        if (!flat) {
            RESTORE_ERROR(u"copy_real_part_by_sector", u"Converting image runs to flat runs failed!");
            qor_bak_add_error(g);
        } else if (flat->count == 0) {
            RESTORE_ERROR(u"copy_real_part_by_sector", u"Run count is 0!");
            qor_bak_add_error(g);
        } else {
            ready = true;
        }
    }
    KeptBoot boot;
    const bool completed =
        ready &&
        copy_runs(
            c, flat, kCloneChunkSectors, buffer,
            [&](UINT64 s, DWORD n, BYTE* b) { return src->ops->read_sectors(src, s, n, b) == (INT)n; }, boot,
            u"copy_real_part_by_sector", u"Some errors occurs, break loop!");
    libqorpub_release_image_run_vector(runs);
    libqorpub_release_flat_run_vector(flat);
    return end_copy(c, buffer, boot, completed, u"copy_real_part_by_sector");
}

// ---- checks ----

int qor_restore_dest_holds_image(const WCHAR* imagePath, BACKUP_PARTITION_INFO* dest) {
    if (!imagePath || !imagePath[0] || !dest) return 0;
    BACKUP_PARTITION_INFO* folder = qor_path_to_part(imagePath);
    if (dest->disk && dest->disk->disk_type != DEVICE_RESTORE && dest->disk->disk_type != DEVICE_IMAGE) {
        const WCHAR a = part_letter(dest), b = imagePath[0];
        auto up = [](WCHAR x) { return x >= u'a' && x <= u'z' ? WCHAR(x - 32) : x; };
        if (up(a) >= u'C' && up(a) <= u'Z' && up(a) == up(b)) return 1;
    }
    if (!folder) return 0;
    if (folder == dest) return 1;
    return same_physical_disk(folder->disk, dest->disk) && overlaps(folder, dest) ? 1 : 0;
}

int qor_restore_disk_holds_image(const WCHAR* imagePath, _DISK_INFOMATION* disk) {
    if (!imagePath || !imagePath[0] || !disk) return 0;
    BACKUP_PARTITION_INFO* folder = qor_path_to_part(imagePath);
    return folder && same_physical_disk(folder->disk, disk) ? 1 : 0;
}

int qor_restore_disk_fits(_DISK_INFOMATION* rd) {
    if (!rd) return 0;
    _DISK_INFOMATION* target = physical_disk(rd);
    const UINT64 total = target->disk_geometry.total_sectors ? target->disk_geometry.total_sectors
                                                             : rd->disk_geometry.total_sectors;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p;
         p = qor_disk_next_partition(rd, p)) {
        if (!qor_partition_is_active(p)) continue;
        bool fits = p->length > 0 && p->start < total && p->length <= total - p->start;
        if (fits && qor_partition_is_backup(p)) {
            BACKUP_PARTITION_INFO* src = static_cast<BACKUP_PARTITION_INFO*>(p->private_data);
            if (!src) {
                RESTORE_ERROR(u"restore_disk_fits", u"partition %d of the restore disk has no source",
                              p->on_image.dev_num);
                return 0;
            }
            if (p->length != src->length) {
                if (is_unknown_fs(p)) {
                    fits = p->length >= src->length;
                } else {
                    FILE_SYSTEM_OPERATIONS* ops = src->fs_type ? src->fs_type->ops : nullptr;
                    if (!ops || !ops->partition_copy) {
                        RESTORE_ERROR(u"restore_disk_fits",
                                      u"the file system of partition %d cannot be copied onto a partition of "
                                      u"another size",
                                      p->on_image.dev_num);
                        return 0;
                    }
                    const UINT64 min = ops->get_min_size ? ops->get_min_size(src) : src->length * SECTOR_SIZE;
                    fits = p->length * SECTOR_SIZE >= min;
                    // A FAT volume outside its FAT type's sizes would be copied as the other type.
                    UINT64 smallest = 0, largest = 0;
                    if (fits && libqorfat_get_size_range(src, &smallest, &largest))
                        fits = p->length * SECTOR_SIZE >= smallest && p->length * SECTOR_SIZE <= largest;
                }
            }
        }
        if (!fits) {
            RESTORE_ERROR(u"restore_disk_fits", u"%s", T(STR_RES_DISK_TOO_SMALL));
            return 0;
        }
    }
    return 1;
}

void qor_restore_set_waits(DWORD reloadMs, DWORD entryMs) {
    s_reload_wait_ms = reloadMs;
    s_entry_wait_ms = entryMs;
}

BOOL QorStartRestoration(_RESTORE_SETTING_* setting) {
    THREAD_GUI_DATA* g = gui();
    if (!setting || !g) return FALSE;
    bool idle = false;
    if (!s_running.compare_exchange_strong(idle, true)) {
        RESTORE_ERROR(u"QorStartRestoration", u"Starting restoration thread failed!");
        return FALSE;
    }
    s_pRestore = setting;
    setting->result = QOR_JOB_FAILED;
    setting->skipped_chunks = 0;
    setting->failed_steps = 0;
    std::atomic_ref<BOOL>(g->worker_running).store(FALSE, std::memory_order_release);
    libqorpub_set_stop_request(g, FALSE);
    if (!libqorpub_start_thread(g, restore_operation_thread)) {
        s_pRestore = nullptr;
        s_running.store(false);
        RESTORE_ERROR(u"QorStartRestoration", u"Starting restoration thread failed!");
        return FALSE;
    }
    return TRUE;
}
