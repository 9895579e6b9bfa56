// Restore disk construction: the layout of a snapshot's disk on the physical disk a whole-disk restore
// writes.
#include "restoredisk.h"

#include "QorBakStrings.h"
#include "QorFat.h"
#include "QorHeap.h"
#include "backup.h"
#include "fstype.h"
#include "partition.h"
#include "sizematch.h"
#include "win_disk.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

constexpr const WCHAR* kSource = u"restoredisk";

#define RESTORE_DISK_ERROR(function, ...) qor_bak_error(kSource, __LINE__, function, __VA_ARGS__)

// x rounded up / down to whole cylinders of c sectors.
UINT64 cylinders_up(UINT64 x, UINT64 c) {
    return (x + c - 1) / c * c;
}
UINT64 cylinders_down(UINT64 x, UINT64 c) {
    return x / c * c;
}

// The first track before a partition: a partition numbered 2, 3 or 4 follows another one on the primary
// level and needs none; the first primary (its table is the master boot record) and every logical one
// (its own extended boot record) do.
bool needs_track(const BACKUP_PARTITION_INFO* source) {
    const INT n = source->on_image.dev_num;
    return n < 2 || n > 4;
}

// The minimum size of a partition in sectors (its file system's smallest size, the whole partition
// without one), before any rounding. A FAT volume is never made smaller than its FAT type allows: the copy
// would lay it out as the other type under the partition's type byte.
UINT64 min_sectors(BACKUP_PARTITION_INFO* source) {
    FILE_SYSTEM_TYPE* fs = source->fs_type;
    if (!fs || !fs->ops || !fs->ops->get_min_size) return source->length;
    UINT64 min = fs->ops->get_min_size(source) / SECTOR_SIZE;
    UINT64 smallest = 0, largest = 0;
    if (libqorfat_get_size_range(source, &smallest, &largest))
        min = std::max(min, (smallest + SECTOR_SIZE - 1) / SECTOR_SIZE);
    return min;
}

// The largest size in sectors that a partition's file system keeps its type in (no bound: ~0).
UINT64 max_sectors(BACKUP_PARTITION_INFO* source) {
    UINT64 smallest = 0, largest = 0;
    if (libqorfat_get_size_range(source, &smallest, &largest)) return largest / SECTOR_SIZE;
    return ~0ull;
}

// Sizes with the first track of the target, for a partition that the size functions count without one
// but that has to start one track in (it comes first on the disk).
UINT64 match_sectors(const QOR_DISK_GEOMETRY* g, BACKUP_PARTITION_INFO* source, bool track) {
    if (track == needs_track(source)) return qor_get_match_part_sectors(g, source);
    return cylinders_up(source->length + (track ? g->sectors_per_track : 0), g->sectors_per_cylinder);
}
UINT64 minimum_sectors(const QOR_DISK_GEOMETRY* g, BACKUP_PARTITION_INFO* source, bool track) {
    return cylinders_up(min_sectors(source) + (track ? g->sectors_per_track : 0), g->sectors_per_cylinder);
}

// Every active record lies wholly on the disk.
bool inside_disk(_DISK_INFOMATION* disk) {
    const UINT64 total = disk->disk_geometry.total_sectors;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_active(p) &&
            (p->length == 0 || p->start >= total || p->length > total - p->start))
            return false;
    return true;
}

// Sets a record's place (record and on-image fields).
void place(BACKUP_PARTITION_INFO* p, UINT64 start, UINT64 length) {
    p->start = p->on_image.start = start;
    p->length = p->on_image.sectors = length;
    p->end = start + length - 1;
}

// What a layout gives.
enum class Layout { Done, NoRoom, Failed };

// Same layout: every partition at its own place.
Layout restore_disk_same_layout(_DISK_INFOMATION* rd, _DISK_INFOMATION* source) {
    for (BACKUP_PARTITION_INFO* s = qor_disk_next_partition(source, nullptr); s;
         s = qor_disk_next_partition(source, s))
        if (qor_partition_is_active(s) && !copy_partition(rd, s)) return Layout::Failed;
    return inside_disk(rd) ? Layout::Done : Layout::NoRoom;
}

// The size of a partition in a matched or scaled layout: whole cylinders, with the first track when
// track is set.
using SizeRule = std::function<UINT64(BACKUP_PARTITION_INFO* source, bool track)>;

// Matched and scaled layouts: the partitions one after another from the start of the disk.
Layout lay_out(_DISK_INFOMATION* rd, _DISK_INFOMATION* source, const SizeRule& size) {
    const QOR_DISK_GEOMETRY* g = &rd->disk_geometry;
    const UINT64 T = g->sectors_per_track;
    UINT64 P = 0;
    BACKUP_PARTITION_INFO* extended = nullptr;
    for (BACKUP_PARTITION_INFO* s = qor_disk_next_partition(source, nullptr); s;
         s = qor_disk_next_partition(source, s)) {
        if (!qor_partition_is_active(s)) continue;
        if (qor_partition_is_extend(s)) {
            // Provisionally as long as the disk; P stays (its logicals follow from its start). Sector 0
            // holds the master boot record: an extended partition that comes first starts a track in.
            if (P == 0) P = T;
            extended = copy_parameter_partition(rd, s, (INT64)P, (INT64)g->total_sectors);
            if (!extended) return Layout::Failed;
            continue;
        }
        // The first partition of the disk always starts a track in, whatever its number.
        const bool track = needs_track(s) || P == 0;
        const UINT64 M = size(s, track);
        const UINT64 lead = track ? T : 0;
        if (M <= lead) return Layout::NoRoom;
        // A partition that grew past its file system's largest size ends at the last cylinder within it.
        UINT64 length = M - lead;
        if (length > s->length && length > max_sectors(s)) {
            const UINT64 C = g->sectors_per_cylinder;
            const UINT64 end = cylinders_down(P + lead + std::max(max_sectors(s), s->length), C);
            length = end > P + lead ? end - P - lead : 0;
            if (length < s->length) length = s->length; // the source's own size always fits its type
        }
        if (!copy_parameter_partition(rd, s, (INT64)(P + lead), (INT64)length)) return Layout::Failed;
        P += M;
    }
    if (extended) {
        // The extended partition ends with its last logical partition (one cylinder when it has none).
        UINT64 end = extended->start + g->sectors_per_cylinder;
        for (BACKUP_PARTITION_INFO* l = extended->first_logical; l; l = l->next)
            if (qor_partition_is_active(l)) end = l->start + l->length;
        place(extended, extended->start, end - extended->start);
    }
    return inside_disk(rd) ? Layout::Done : Layout::NoRoom;
}

// Matched layout: every partition at its size in whole cylinders.
Layout restore_disk_matched_layout(_DISK_INFOMATION* rd, _DISK_INFOMATION* source) {
    const QOR_DISK_GEOMETRY* g = &rd->disk_geometry;
    return lay_out(rd, source,
                   [g](BACKUP_PARTITION_INFO* s, bool track) { return match_sectors(g, s, track); });
}

// Scaled layout: every partition at its minimum and a share of the spare room, in whole cylinders; the
// share is how much larger than its minimum the partition is, against all of them (kept in the source
// partition's layout_share).
Layout restore_disk_scaled_layout(_DISK_INFOMATION* rd, _DISK_INFOMATION* source) {
    const QOR_DISK_GEOMETRY* g = &rd->disk_geometry;
    const UINT64 C = g->sectors_per_cylinder;
    const UINT64 capacity = cylinders_down(g->total_sectors, C);
    UINT64 needed = 0;
    for (BACKUP_PARTITION_INFO* s = qor_disk_next_partition(source, nullptr); s;
         s = qor_disk_next_partition(source, s))
        if (qor_partition_is_backup(s)) needed += minimum_sectors(g, s, needs_track(s));
    if (capacity < needed) return Layout::NoRoom;
    UINT64 total_slack = 0;
    for (BACKUP_PARTITION_INFO* s = qor_disk_next_partition(source, nullptr); s;
         s = qor_disk_next_partition(source, s)) {
        if (!qor_partition_is_backup(s)) continue;
        const UINT64 min = minimum_sectors(g, s, needs_track(s));
        total_slack += s->length > min ? s->length - min : 0;
    }
    for (BACKUP_PARTITION_INFO* s = qor_disk_next_partition(source, nullptr); s;
         s = qor_disk_next_partition(source, s)) {
        if (!qor_partition_is_backup(s)) continue;
        const UINT64 min = minimum_sectors(g, s, needs_track(s));
        s->layout_share =
            total_slack > 0 && s->length > min ? (double)(s->length - min) / (double)total_slack : 0.0;
    }
    const UINT64 spare = capacity - needed;
    return lay_out(rd, source, [g, C, spare](BACKUP_PARTITION_INFO* s, bool track) {
        const UINT64 min = minimum_sectors(g, s, track);
        const UINT64 more = (UINT64)((double)spare * s->layout_share);
        return std::max(min, cylinders_down(min + more, C));
    });
}

// The restore disk record: the target's, closed, with the source's saved sectors and boot fields.
_DISK_INFOMATION* new_restore_disk(_DISK_INFOMATION* target, _DISK_INFOMATION* source) {
    auto* rd = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
    if (!rd) return nullptr;
    memcpy(rd, target, sizeof *rd);
    rd->next = nullptr;
    rd->parts = nullptr;
    rd->handle = INVALID_HANDLE_VALUE; // opened by the restore itself; never the target's handle
    rd->model = nullptr;
    rd->mbr_buffer = nullptr;
    rd->mbr_sectors = 0;
    rd->disk_type = DEVICE_RESTORE;
    rd->whole_disk_volume = FALSE; // it gets a partition table
    rd->source_disk = target;
    rd->boot_kind = source->boot_kind;
    rd->mbr_signature = source->mbr_signature;
    rd->boot_part_start = source->boot_part_start;
    bool ok = (rd->model = libqorpub_strdup(target->model ? target->model : u"")) != nullptr;
    if (ok && source->mbr_buffer && source->mbr_sectors) {
        const DWORD bytes = source->mbr_sectors * SECTOR_SIZE;
        rd->mbr_buffer = static_cast<BYTE*>(libqorpub_xmalloc(bytes));
        ok = rd->mbr_buffer != nullptr;
        if (ok) {
            memcpy(rd->mbr_buffer, source->mbr_buffer, bytes);
            rd->mbr_sectors = source->mbr_sectors;
        }
    }
    if (!ok) {
        qor_destroy_all_disks(&rd);
        return nullptr;
    }
    QOR_DISK_GEOMETRY& g = rd->disk_geometry;
    if (g.sectors_per_track == 0 || g.tracks_per_cylinder == 0 || g.sectors_per_cylinder == 0) {
        g.sectors_per_track = 63;
        g.tracks_per_cylinder = 255;
        g.sectors_per_cylinder = 16065;
    }
    return rd;
}

} // namespace

BACKUP_PARTITION_INFO* copy_parameter_partition(_DISK_INFOMATION* restore_disk, BACKUP_PARTITION_INFO* source,
                                                INT64 start, INT64 length) {
    if (!restore_disk || restore_disk->disk_type != DEVICE_RESTORE) {
        RESTORE_DISK_ERROR(u"copy_parameter_partition", u"dest_disk->disk_type != DEVICE_RESTORE");
        return nullptr;
    }
    if (!source) {
        RESTORE_DISK_ERROR(u"copy_parameter_partition", u"!ppart");
        return nullptr;
    }
    if (start < 0 || length <= 0 || length > INT64_MAX - start) {
        RESTORE_DISK_ERROR(u"copy_parameter_partition", u"start %I64d, length %I64d", start, length);
        return nullptr;
    }
    auto* p = static_cast<BACKUP_PARTITION_INFO*>(libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO)));
    WCHAR* name = p ? libqorpub_strdup(source->device_name ? source->device_name : u"") : nullptr;
    if (!p || !name) {
        libqorpub_xfree(p);
        RESTORE_DISK_ERROR(u"copy_parameter_partition", u"!new_part");
        return nullptr;
    }
    memcpy(p, source, sizeof *p);
    place(p, (UINT64)start, (UINT64)length);
    p->disk = restore_disk;
    p->ops = qor_get_part_operation();
    p->on_image.dev_num = -1;
    p->owns_private_data = FALSE;
    p->private_data = source;
    p->device_name = name;
    // The source's shadow copy and lists are its own.
    p->vss_path = nullptr;
    p->vss_active = FALSE;
    p->vss_handle = INVALID_HANDLE_VALUE;
    p->first_logical = nullptr;
    p->next = p->prev = nullptr;
    if (p->table_info) ++p->table_info->references;
    if (!qor_part_add(restore_disk, p)) {
        if (p->table_info && --p->table_info->references == 0) {
            libqorpub_xfree(p->table_info->table_buffer);
            libqorpub_xfree(p->table_info);
        }
        libqorpub_xfree(p->device_name);
        libqorpub_xfree(p);
        RESTORE_DISK_ERROR(u"copy_parameter_partition", u"!new_part");
        return nullptr;
    }
    return p;
}

BACKUP_PARTITION_INFO* copy_partition(_DISK_INFOMATION* restore_disk, BACKUP_PARTITION_INFO* source) {
    if (!restore_disk || restore_disk->disk_type != DEVICE_RESTORE) {
        RESTORE_DISK_ERROR(u"copy_partition", u"pdisk->disk_type != DEVICE_RESTORE");
        return nullptr;
    }
    if (!source) {
        RESTORE_DISK_ERROR(u"copy_partition", u"!ppart");
        return nullptr;
    }
    return copy_parameter_partition(restore_disk, source, (INT64)source->start, (INT64)source->length);
}

_DISK_INFOMATION* qor_construct_restore_disk(_DISK_INFOMATION* target, _DISK_INFOMATION* source) {
    if (!target || !source) {
        RESTORE_DISK_ERROR(u"qor_construct_restore_disk", u"!target || !source");
        return nullptr;
    }
    if (target->disk_type == DEVICE_IMAGE || target->disk_type == DEVICE_RESTORE || !target->ops) {
        RESTORE_DISK_ERROR(u"qor_construct_restore_disk", u"the target is not a physical disk");
        return nullptr;
    }
    // E: where the source's partitions end (the extended partition may end after its last logical); a
    // partition at sector 0 (a stick without a table) cannot keep its place under a table.
    UINT64 E = 0;
    bool at_zero = false, candidates = false;
    for (BACKUP_PARTITION_INFO* s = qor_disk_next_partition(source, nullptr); s;
         s = qor_disk_next_partition(source, s)) {
        if (!qor_partition_is_active(s)) continue;
        E = std::max(E, s->start + s->length);
        at_zero |= s->start == 0;
        candidates |= qor_partition_is_backup(s) != 0;
    }
    if (!candidates) {
        RESTORE_DISK_ERROR(u"qor_construct_restore_disk", u"the source disk has no partition to restore");
        return nullptr;
    }
    _DISK_INFOMATION* rd = new_restore_disk(target, source);
    if (!rd) {
        RESTORE_DISK_ERROR(u"qor_construct_restore_disk", u"!restore_disk");
        return nullptr;
    }
    const QOR_DISK_GEOMETRY& g = rd->disk_geometry;
    const bool same = E <= g.total_sectors && !at_zero &&
                      g.tracks_per_cylinder == source->disk_geometry.tracks_per_cylinder &&
                      g.sectors_per_track == source->disk_geometry.sectors_per_track;
    Layout made;
    if (same)
        made = restore_disk_same_layout(rd, source);
    else if (qor_match_match_disk_space(&rd->disk_geometry, source))
        made = restore_disk_matched_layout(rd, source);
    else
        made = restore_disk_scaled_layout(rd, source);
    if (made != Layout::Done) {
        qor_destroy_all_disks(&rd);
        if (made == Layout::NoRoom)
            RESTORE_DISK_ERROR(u"qor_construct_restore_disk", u"%s", QorBakString(STR_RES_DISK_TOO_SMALL));
        return nullptr;
    }
    qor_assign_dev_num_all(rd);
    qor_get_partition_dev_name(rd);
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p;
         p = qor_disk_next_partition(rd, p))
        if (qor_partition_is_backup(p) && p->probed_fs_type && p->fs_type && p->fs_type->ops &&
            p->fs_type->ops->update_used_free)
            p->fs_type->ops->update_used_free(p);
    qor_assign_drive_letter(rd);
    return rd;
}
