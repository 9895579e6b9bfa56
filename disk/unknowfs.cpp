// The fallback file-system type "Unknown": accepts every partition, counts all of its sectors as used,
// and can be neither shrunk nor grown.
#include "QorDebug.h"
#include "fstype.h"
#include "win_disk.h"

namespace {

int unknow_probe(BACKUP_PARTITION_INFO* part) {
    part->on_image.unknown_fs = 1;
    return 1;
}

int unknow_is_fs(const void*, DWORD) {
    return 1;
}

int unknow_update_used_free(BACKUP_PARTITION_INFO* part) {
    part->on_image.used_sectors = part->on_image.sectors;
    part->on_image.free_sectors = 0;
    return 0;
}

UINT64 unknow_get_size(BACKUP_PARTITION_INFO* part) {
    return part->on_image.sectors * SECTOR_SIZE;
}

FILE_SYSTEM_OPERATIONS g_unknow_ops = {
    .probe = unknow_probe,
    .is_fs = unknow_is_fs,
    .parse_part = unknow_probe,
    .update_used_free = unknow_update_used_free,
    .get_min_size = unknow_get_size,
    .get_max_size = unknow_get_size,
    .get_used_runs = unknow_get_used_runs,
};

// The name is the fixed English word, never its translation.
FILE_SYSTEM_TYPE g_unknow = {
    .next = nullptr, .name = u"Unknown", .type = PART_TYPE_EMPTY, .ops = &g_unknow_ops};

} // namespace

FILE_SYSTEM_TYPE* qor_unknow_file_system_type() {
    return &g_unknow;
}

image_run_vector* unknow_get_used_runs(THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* part) {
    const UINT64 sectors = part->on_image.sectors;
    if (sectors >= QOR_RUN_SECTOR_LIMIT) {
        // A run list holds 32-bit sector numbers: the low 32 bits would describe a wrong partition.
        QOR_TRACE(TRACE_ERROR, 0, u"unknow get used runs: %I64u sectors do not fit in a run list", sectors);
        if (gui)
            qor_disk_report(gui, DLG_ERROR, u"unknowfs", __LINE__, u"unknow_get_used_runs",
                            u"unknow get used runs: the partition has %I64u sectors, more than a run list "
                            u"can hold!",
                            sectors);
        return nullptr;
    }
    image_run_vector* v = libqorpub_create_empty_image_run_vector();
    if (!v) {
        if (gui)
            qor_disk_report(gui, DLG_ERROR, u"unknowfs", __LINE__, u"unknow_get_used_runs",
                            u"unknow get used runs: Creating empty image run vector failed!");
        return nullptr;
    }
    image_run run{};
    run.value.Begin = 0;
    run.value.Number = (DWORD)sectors;
    run.type = IMAGE_RUN_DATA;
    run.snapshot = 0;
    if (!libqorpub_append_image_run(v, &run)) {
        if (!gui) return v;
        libqorpub_release_image_run_vector(v);
        qor_disk_report(gui, DLG_ERROR, u"unknowfs", __LINE__, u"unknow_get_used_runs",
                        u"unknow get used runs: append run failed!");
        return nullptr;
    }
    return v;
}
