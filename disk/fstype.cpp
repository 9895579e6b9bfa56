// The file-system type registry and the FAT16, FAT32 and NTFS types.
#include "fstype.h"
#include "QorDebug.h"
#include "QorFat.h"
#include "QorNtfs.h"
#include "win_disk.h"

namespace {

// Keeps the known file system types in a singly linked list, threaded through their own next
// fields, and finds one by type number, by probing a partition or by examining a buffer.
// Registration adds at the head, so the type registered last is tried first and the one registered
// first becomes the fallback at the tail. The operation tables connect FAT16, FAT32 and NTFS to
// their library functions and to the size helpers here.
FILE_SYSTEM_TYPE* g_head = nullptr;

// Compares addresses, not type numbers, so two different records with the same number can both be
// listed; a lookup then returns the one registered later.
bool listed(const FILE_SYSTEM_TYPE* type) {
    for (FILE_SYSTEM_TYPE* t = g_head; t; t = t->next)
        if (t == type) return true;
    return false;
}

// used_sectors from the library's used runs unless already known (NULL runs: everything is used), then
// free_sectors.
int update_used_free(BACKUP_PARTITION_INFO* part,
                     image_run_vector* (*used_runs)(THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*)) {
    PART_ON_IMAGE& head = part->on_image;
    // Zero means not known yet. Any other value is kept and the used runs are not read again, so a
    // recount needs the field set back to 0 first.
    if (head.used_sectors == 0) {
        image_run_vector* v = used_runs(qor_disk_gui(), part);
        if (!v) {
            head.used_sectors = head.sectors;
        } else {
            head.used_sectors = libqorpub_image_runs_total_sectors(v);
            // The run vector belongs to this function once it is returned, and only its total is
            // needed.
            libqorpub_release_image_run_vector(v);
        }
    }
    // The values are unsigned, so a used count above the size must not be subtracted: 1000 sectors
    // with 400 used leave 600 free, while 1200 used gives 0 instead of a huge number.
    head.free_sectors = head.used_sectors < head.sectors ? head.sectors - head.used_sectors : 0;
    return 0;
}

int fat_update_used_free(BACKUP_PARTITION_INFO* part) {
    return update_used_free(part, libqorfat_get_used_runs);
}
int ntfs_update_used_free(BACKUP_PARTITION_INFO* part) {
    return update_used_free(part, libqorntfs_get_used_runs);
}

// In bytes, and only meaningful once used_sectors has been filled in; before that the result is 0.
UINT64 fs_get_used_size(BACKUP_PARTITION_INFO* part) {
    return part->on_image.used_sectors * SECTOR_SIZE;
}
// The upper limits are fixed for each type and in bytes, like the minimum: 2 GiB here, 64 GiB for
// FAT32 and 2 TiB for NTFS.
UINT64 fat16_get_max_size(BACKUP_PARTITION_INFO*) {
    return 2147483648ull;
}
UINT64 fat32_get_max_size(BACKUP_PARTITION_INFO*) {
    return 68719476736ull;
}
UINT64 ntfs_get_max_size(BACKUP_PARTITION_INFO*) {
    return 2199023255040ull;
}

FILE_SYSTEM_OPERATIONS g_fat16_ops = {
    .probe = libqorfat_fat16_probe,
    .is_fs = libqorfat_is_fat16,
    .parse_part = libqorfat_fat16_parse_part,
    .update_used_free = fat_update_used_free,
    .get_min_size = fs_get_used_size,
    .get_max_size = fat16_get_max_size,
    .partition_copy = libqorfat_partition_copy,
    .get_file_runs = libqorfat_get_file_runs,
    .get_mod_runlist = libqorfat_get_mod_runlist,
    .get_allfile_runlist = libqorfat_get_allfile_runlist,
    .format = libqorfat_format,
    .get_used_runs = libqorfat_get_used_runs,
};
FILE_SYSTEM_OPERATIONS g_fat32_ops = {
    .probe = libqorfat_fat32_probe,
    .is_fs = libqorfat_is_fat32,
    .parse_part = libqorfat_fat32_parse_part,
    .update_used_free = fat_update_used_free,
    .get_min_size = fs_get_used_size,
    .get_max_size = fat32_get_max_size,
    .partition_copy = libqorfat_partition_copy,
    .get_file_runs = libqorfat_get_file_runs,
    .get_mod_runlist = libqorfat_get_mod_runlist,
    .get_allfile_runlist = libqorfat_get_allfile_runlist,
    .format = libqorfat_format,
    .get_used_runs = libqorfat_get_used_runs,
};
// No format operation is set, so that pointer is null for NTFS and a caller has to check it before
// use.
FILE_SYSTEM_OPERATIONS g_ntfs_ops = {
    .probe = libqorntfs_ntfs_probe,
    .is_fs = libqorntfs_is_ntfs,
    .parse_part = libqorntfs_ntfs_parse_part,
    .update_used_free = ntfs_update_used_free,
    .get_min_size = fs_get_used_size,
    .get_max_size = ntfs_get_max_size,
    .partition_copy = libqorntfs_partition_copy,
    .get_file_runs = libqorntfs_get_file_runs,
    .get_mod_runlist = libqorntfs_get_mod_runlist,
    .get_allfile_runlist = libqorntfs_get_allfile_runlist,
    .get_used_runs = libqorntfs_get_used_runs,
};

FILE_SYSTEM_TYPE g_fat16 = {.next = nullptr, .name = u"FAT16", .type = PART_TYPE_FAT16, .ops = &g_fat16_ops};
FILE_SYSTEM_TYPE g_fat32 = {.next = nullptr, .name = u"FAT32", .type = PART_TYPE_FAT32, .ops = &g_fat32_ops};
FILE_SYSTEM_TYPE g_ntfs = {.next = nullptr, .name = u"NTFS", .type = PART_TYPE_NTFS, .ops = &g_ntfs_ops};

} // namespace

void libqordisk_file_system_type_register(FILE_SYSTEM_TYPE* type) {
    if (!type) return;
    // A second registration would link the record to itself.
    if (listed(type)) {
        QOR_TRACE(TRACE_WARN, 0, u"file system type %s is registered already", type->name);
        return;
    }
    type->next = g_head;
    g_head = type;
}

void libqordisk_file_system_type_unregister(FILE_SYSTEM_TYPE* type) {
    // Walks the links instead of the records, so removing the head needs no special case. A type
    // that is not listed, or null, changes nothing.
    for (FILE_SYSTEM_TYPE** link = &g_head; *link; link = &(*link)->next) {
        if (*link == type) {
            *link = type->next;
            type->next = nullptr;
            return;
        }
    }
}

FILE_SYSTEM_TYPE* libqordisk_file_system_type_get(DWORD type) {
    FILE_SYSTEM_TYPE* last = nullptr;
    for (FILE_SYSTEM_TYPE* t = g_head; t; t = t->next) {
        if (t->type == type) return t;
        last = t;
    }
    // An unmatched number yields the tail of the list instead of null; with NTFS, FAT32, FAT16,
    // Unknown that is Unknown. Null comes back only from an empty list.
    return last;
}

FILE_SYSTEM_TYPE* libqordisk_file_system_probe(BACKUP_PARTITION_INFO* part, DWORD reserved) {
    if (reserved) return nullptr;
    // The first probe that accepts the partition wins, so a type that accepts anything has to sit
    // behind the specific ones.
    for (FILE_SYSTEM_TYPE* t = g_head; t; t = t->next)
        if (t->ops && t->ops->probe && t->ops->probe(part)) return t;
    return nullptr;
}

FILE_SYSTEM_TYPE* libqordisk_file_system_is(const void* buffer, DWORD length) {
    // Types numbered 0 are skipped and there is no fallback, so null here means that no listed
    // type recognised the buffer.
    for (FILE_SYSTEM_TYPE* t = g_head; t; t = t->next)
        if (t->type != 0 && t->ops && t->ops->is_fs && t->ops->is_fs(buffer, length)) return t;
    return nullptr;
}

FILE_SYSTEM_TYPE* libqordisk_file_system_type_list() {
    return g_head;
}

// Call this before the other init functions, so that the unknown type ends up at the tail, where
// libqordisk_file_system_type_get falls back to it.
void qor_file_system_unknow_init() {
    libqordisk_file_system_type_register(qor_unknow_file_system_type());
}
void qor_file_system_fat16_init() {
    libqordisk_file_system_type_register(&g_fat16);
}
void qor_file_system_fat32_init() {
    libqordisk_file_system_type_register(&g_fat32);
}
void qor_file_system_ntfs_init() {
    libqordisk_file_system_type_register(&g_ntfs);
}
// The done functions can run in any order, and one without a matching init has no effect, because
// removal searches for the record itself.
void qor_file_system_unknow_done() {
    libqordisk_file_system_type_unregister(qor_unknow_file_system_type());
}
void qor_file_system_fat16_done() {
    libqordisk_file_system_type_unregister(&g_fat16);
}
void qor_file_system_fat32_done() {
    libqordisk_file_system_type_unregister(&g_fat32);
}
void qor_file_system_ntfs_done() {
    libqordisk_file_system_type_unregister(&g_ntfs);
}
