// The disk model's records: list insertion, walking, predicates, device and display numbers, release.
#include "QorDisk.h"

#include "QorHeap.h"
#include "QorSys.h"

namespace {

// Keeps a disk's partition records in two levels of doubly linked lists: the primary list at parts
// and, below an extended record, the logical list at first_logical. Insertion and unlinking pick
// the list by the record's flags, and qor_disk_next_partition joins both levels into one walk, on
// which numbering and release are built. A logical record's extended record is found by searching
// the lists, so it has to be in place before its logicals are added and has to outlive them on
// release.
BACKUP_PARTITION_INFO** list_head_of(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    if (part->on_image.flags & PART_FLAG_LOGICAL) {
        BACKUP_PARTITION_INFO* ext = qor_extended_partition(disk);
        return ext ? &ext->first_logical : nullptr;
    }
    return &disk->parts;
}

// The extended record whose logical list holds the record: the disk's extended partition, unless a
// damaged description gave a second extended record logicals of its own. NULL when none holds it.
BACKUP_PARTITION_INFO* owner_of(_DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part) {
    for (BACKUP_PARTITION_INFO* x = disk->parts; x; x = x->next)
        if (x->on_image.flags & PART_FLAG_EXTENDED)
            for (const BACKUP_PARTITION_INFO* l = x->first_logical; l; l = l->next)
                if (l == part) return x;
    return nullptr;
}

// A record with a predecessor is no head, so only its neighbours change. Without one it may head a
// logical list, head the primary list, or be out of its list already; comparing *head with part
// covers the last case, which qor_release_disk_partitions brings about when it detaches logicals
// itself.
void unlink_part(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    if (part->prev) {
        part->prev->next = part->next;
    } else if (BACKUP_PARTITION_INFO* x = owner_of(disk, part); x && x->first_logical == part) {
        x->first_logical = part->next;
    } else {
        BACKUP_PARTITION_INFO** head = list_head_of(disk, part);
        if (head && *head == part) *head = part->next;
    }
    if (part->next) part->next->prev = part->prev;
    part->next = part->prev = nullptr;
}

void free_part(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    libqorpub_xfree(part->device_name);
    part->device_name = nullptr;
    // A record released while shadowed owns its shadow path and handle too.
    libqorpub_xfree(part->vss_path);
    part->vss_path = nullptr;
    if (part->vss_handle && part->vss_handle != INVALID_HANDLE_VALUE) CloseHandle(part->vss_handle);
    part->vss_handle = INVALID_HANDLE_VALUE;
    // Several records can share one table sector, and references counts them: from 2, the first
    // record freed leaves 1 and the buffer stays, the second leaves 0 and frees both buffer and
    // descriptor. entry is cleared too, as it can point into that buffer.
    if (TABLE_SECTOR_INFO* t = part->table_info) {
        part->table_info = nullptr;
        part->entry = nullptr;
        if (t->references > 0) --t->references;
        if (t->references == 0) {
            libqorpub_xfree(t->table_buffer);
            libqorpub_xfree(t);
        }
    }
    if (part->owns_private_data == 1) libqorpub_xfree(part->private_data);
    part->private_data = nullptr;
    unlink_part(disk, part);
    libqorpub_xfree(part);
}

// Looks through both levels. The caller first sets its own record to -1, so that the record's old
// number does not count as taken.
bool dev_num_taken(_DISK_INFOMATION* disk, INT num) {
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_active(p) && p->on_image.dev_num == num) return true;
    return false;
}

} // namespace

int qor_add_disk_device(_DISK_INFOMATION* disk, _DISK_INFOMATION** head) {
    if (!disk || !head) return 0;
    // Cleared before the search for the end, so a stale link cannot pull other records into the
    // list. The disk must not be on this list yet, or it would become its own successor.
    disk->next = nullptr;
    _DISK_INFOMATION** at = head;
    while (*at) at = &(*at)->next;
    *at = disk;
    return 0;
}

int qor_destroy_all_disks(_DISK_INFOMATION** head) {
    if (!head) return 0;
    while (_DISK_INFOMATION* disk = *head) {
        qor_release_disk_partitions(disk);
        if (disk->handle != nullptr && disk->handle != INVALID_HANDLE_VALUE) {
            if (disk->ops && disk->ops->close) disk->ops->close(disk);
            disk->handle = INVALID_HANDLE_VALUE;
        }
        *head = disk->next;
        libqorpub_xfree(disk->model);
        libqorpub_xfree(disk->mbr_buffer);
        libqorpub_xfree(disk);
    }
    return 0;
}

int qor_release_disk_partitions(_DISK_INFOMATION* disk) {
    if (!disk) return 0;
    // Logicals first: the extended partition goes in the second pass, after its list is empty.
    BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr);
    while (p) {
        // Taken before the free: free_part clears the links, and the way on from a last logical is
        // found only while its extended record still lists it.
        BACKUP_PARTITION_INFO* succ = qor_disk_next_partition(disk, p);
        if (!(p->on_image.flags & PART_FLAG_EXTENDED)) free_part(disk, p);
        p = succ;
    }
    while ((p = qor_disk_next_partition(disk, nullptr)) != nullptr) {
        // Whatever is left; logicals hanging off a second extended record go with it.
        while (BACKUP_PARTITION_INFO* l = p->first_logical) {
            p->first_logical = l->next;
            if (l->next) l->next->prev = nullptr;
            l->next = nullptr;
            l->on_image.flags &= ~PART_FLAG_LOGICAL; // already out of its list
            free_part(disk, l);
        }
        free_part(disk, p);
    }
    disk->parts = nullptr;
    return 0;
}

int qor_part_add(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    if (!disk || !part) return 0;
    BACKUP_PARTITION_INFO** head = list_head_of(disk, part);
    if (!head) return 0;
    part->next = part->prev = nullptr;
    BACKUP_PARTITION_INFO* last = nullptr;
    // The new record goes before the first one that starts after its end: with records at 63 and
    // 1000, 500..509 goes before 1000. Overlap is no ground for refusal; a record that starts at
    // or before the new end is passed, and the new one lands behind it.
    for (BACKUP_PARTITION_INFO* p = *head; p; last = p, p = p->next) {
        if (p->start > part->end) {
            part->next = p;
            part->prev = p->prev;
            if (p->prev)
                p->prev->next = part;
            else
                *head = part;
            p->prev = part;
            return 1;
        }
    }
    if (last) {
        last->next = part;
        part->prev = last;
    } else {
        *head = part;
    }
    return 1;
}

BACKUP_PARTITION_INFO* qor_disk_next_partition(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
    if (!disk) return nullptr;
    if (!part) return disk->parts;
    if (part->on_image.flags & PART_FLAG_EXTENDED)
        return part->first_logical ? part->first_logical : part->next;
    if (part->next) return part->next;
    if (part->on_image.flags & PART_FLAG_LOGICAL) {
        // The primary after the extended record that holds the list: with a second extended record that
        // has logicals (a damaged description), going on after the first would walk in a circle.
        BACKUP_PARTITION_INFO* ext = owner_of(disk, part);
        if (!ext) ext = qor_extended_partition(disk);
        return ext ? ext->next : nullptr;
    }
    return nullptr;
}

BACKUP_PARTITION_INFO* qor_extended_partition(_DISK_INFOMATION* disk) {
    if (!disk) return nullptr;
    for (BACKUP_PARTITION_INFO* p = disk->parts; p; p = p->next)
        if (p->on_image.flags & PART_FLAG_EXTENDED) return p;
    return nullptr;
}

int qor_partition_is_active(const BACKUP_PARTITION_INFO* part) {
    return (part->on_image.flags & (PART_FLAG_FREE | PART_FLAG_GAP)) == 0;
}
int qor_partition_is_backup(const BACKUP_PARTITION_INFO* part) {
    return (part->on_image.flags & (PART_FLAG_EXTENDED | PART_FLAG_FREE | PART_FLAG_GAP)) == 0;
}
int qor_partition_is_primary(const BACKUP_PARTITION_INFO* part) {
    return (part->on_image.flags &
            (PART_FLAG_LOGICAL | PART_FLAG_EXTENDED | PART_FLAG_FREE | PART_FLAG_GAP)) == 0;
}
// Gives the bare flag bit, so a free or gap record with the logical flag counts as logical too.
// Callers that want real partitions also ask qor_partition_is_active.
int qor_partition_is_logical(const BACKUP_PARTITION_INFO* part) {
    return part->on_image.flags & PART_FLAG_LOGICAL;
}
int qor_partition_is_extend(const BACKUP_PARTITION_INFO* part) {
    return part->on_image.flags & PART_FLAG_EXTENDED;
}

int qor_partition_count(const BACKUP_PARTITION_INFO* first) {
    int n = 0;
    for (; first; first = first->next) ++n;
    return n;
}

int qor_assign_dev_num_all(_DISK_INFOMATION* disk) {
    if (!disk) return 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        if (!qor_partition_is_active(p)) continue;
        INT num = p->on_image.dev_num;
        // Numbers 0 to 4 stay, so a record given 0 on a full disk is not tried again on a later
        // call. Numbers above 4 are dealt out anew, which closes gaps.
        if (num != -1 && num <= 4) continue;
        p->on_image.dev_num = -1;
        if (p->on_image.flags == PART_FLAG_LOGICAL) {
            // The lowest free number from 5 up, in walk order: 7 and 9 become 5 and 6. A 6 ahead
            // of a 5 stays 6, because 5 is still taken when its turn comes.
            INT n = 5;
            while (dev_num_taken(disk, n)) ++n;
            p->on_image.dev_num = n;
        } else {
            INT n = 1;
            while (n <= 4 && dev_num_taken(disk, n)) ++n;
            p->on_image.dev_num = n <= 4 ? n : 0;
        }
    }
    return 0;
}

int qor_win_assign_dev_seq(_DISK_INFOMATION* disk) {
    if (!disk) return 0;
    INT seq = 1;
    // In this branch the primaries are numbered before the first logical, hence two passes sharing
    // seq; the other branch numbers logicals where the walk meets them. Free and gap records keep
    // the display_seq they had.
    if (QorOsIsWin7()) {
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
             p = qor_disk_next_partition(disk, p)) {
            if (!qor_partition_is_active(p)) continue;
            if (qor_partition_is_extend(p))
                p->display_seq = 0;
            else if (!qor_partition_is_logical(p))
                p->display_seq = seq++;
        }
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
             p = qor_disk_next_partition(disk, p))
            if (qor_partition_is_active(p) && qor_partition_is_logical(p) && !qor_partition_is_extend(p))
                p->display_seq = seq++;
    } else {
        const bool vista = QorOsIsVista();
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
             p = qor_disk_next_partition(disk, p)) {
            if (!qor_partition_is_active(p)) continue;
            if (vista && qor_partition_is_extend(p))
                p->display_seq = 0;
            else
                p->display_seq = seq++;
        }
    }
    return 0;
}
