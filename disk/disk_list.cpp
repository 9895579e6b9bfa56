// The computer's disk list and partition-table reading.
#include "disk_list.h"

#include "QorDebug.h"
#include "QorGui.h"
#include "QorHeap.h"
#include "fstype.h"
#include "partition.h"
#include "win_disk.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Head of the linked list that the functions below share. Detection appends through the address
// given out by qor_disk_list_head, build walks the list three times in turn, and qor_uninit_disk
// passes the same address so that the head itself is reset.
_DISK_INFOMATION* g_disks = nullptr;

#define DLIST_TRACE(...) QOR_TRACE(TRACE_WARN, 0, __VA_ARGS__)

const WCHAR* dev(const _DISK_INFOMATION* disk) {
    return disk->device;
}

bool is_extended_type(BYTE type) {
    return type == PART_TYPE_EXTENDED || type == PART_TYPE_EXTENDED_LBA || type == PART_TYPE_EXTENDED_LINUX;
}

// Joins the two bytes low byte first: 0x55 followed by 0xAA gives 0xAA55.
WORD signature_of(const BYTE* sector) {
    return static_cast<WORD>(sector[MBR_SIGNATURE_OFFSET] | (sector[MBR_SIGNATURE_OFFSET + 1] << 8));
}

// Copies the entry out instead of casting, since the table does not start on a boundary fit for
// the entry's DWORD fields. i must be 0 to 3; it is not checked here.
QOR_PART_ENTRY entry_at(const BYTE* sector, int i) {
    QOR_PART_ENTRY e;
    std::memcpy(&e, sector + MBR_PART_TABLE_OFFSET + 16 * i, sizeof e);
    return e;
}

// True when sectors [first, first + count) lie on the disk.
bool on_disk(const _DISK_INFOMATION* disk, UINT64 first, UINT64 count) {
    // Compares count with the room left after first, so no sum can wrap. On 65,536 sectors, first
    // 40,960 and count 40,960 fail because only 24,576 remain. The test first < total comes
    // earlier, which keeps the subtraction from going below zero.
    const UINT64 total = disk->disk_geometry.total_sectors;
    return count > 0 && first < total && count <= total - first;
}

// Both ends are inclusive: a record ending at 83,967 does not overlap one starting at 83,968.
bool overlaps(const BACKUP_PARTITION_INFO* p, UINT64 start, UINT64 end) {
    return !(end < p->start || start > p->end);
}

// Only for an area that no record refers to: records keep pointers both to the structure and into
// its buffer.
void free_area(TABLE_SECTOR_INFO* t) {
    if (!t) return;
    libqorpub_xfree(t->table_buffer);
    libqorpub_xfree(t);
}

// One disk's table reading: the extended boot records already read (each is read once, and at most
// QOR_MAX_EBR_CHAIN of them).
struct TableReader {
    _DISK_INFOMATION* disk;
    // Start sectors in the order of reading. The list serves three rules: no record is read twice,
    // the chain has a length limit, and no partition may cover one of these sectors.
    std::vector<UINT64> ebrs;

    bool visited(UINT64 s) const { return std::find(ebrs.begin(), ebrs.end(), s) != ebrs.end(); }

    // Whether an entry may become a partition record: on the disk, inside the extended partition for a
    // logical, overlapping no record of its level and no extended boot record read so far; a disk has one
    // extended partition at most (a second one's logicals would make a second logical list).
    bool acceptable(UINT64 start, UINT64 length, bool logical, bool extended, const WCHAR** why) const {
        // Comes first because it also rejects a zero length, so the inclusive end computed below
        // cannot fall before start.
        if (!on_disk(disk, start, length)) {
            *why = u"outside the disk";
            return false;
        }
        if (extended && qor_extended_partition(disk)) {
            *why = u"a second extended partition";
            return false;
        }
        const UINT64 end = start + length - 1;
        // Each level is compared only with its own list. A logical lies inside the extended
        // partition by definition, so checking it against the primaries would refuse every one.
        BACKUP_PARTITION_INFO* head = disk->parts;
        if (logical) {
            BACKUP_PARTITION_INFO* ext = qor_extended_partition(disk);
            if (!ext || start < ext->start || end > ext->end) {
                *why = u"outside the extended partition";
                return false;
            }
            head = ext->first_logical;
        }
        for (BACKUP_PARTITION_INFO* p = head; p; p = p->next) {
            if (overlaps(p, start, end)) {
                *why = u"overlapping another partition";
                return false;
            }
        }
        // The record being read is already in ebrs when its entries are tested, so a logical
        // cannot cover its own table either.
        for (UINT64 s : ebrs) {
            if (s >= start && s <= end) {
                *why = u"overlapping an extended boot record";
                return false;
            }
        }
        return true;
    }

    // Whether the extended boot record at s may be read.
    bool ebr_allowed(UINT64 s) const {
        // Catches loops of two or more records. A link from a record to itself is dropped earlier,
        // in read.
        if (visited(s)) {
            DLIST_TRACE(u"%s: extended boot record %I64u links back into the chain", dev(disk), s);
            return false;
        }
        if (ebrs.size() >= QOR_MAX_EBR_CHAIN) {
            DLIST_TRACE(u"%s: extended chain longer than %d records", dev(disk), QOR_MAX_EBR_CHAIN);
            return false;
        }
        // The extended partition must already be in the disk's list, which is why read adds its
        // record before following it.
        BACKUP_PARTITION_INFO* ext = qor_extended_partition(disk);
        if (!ext || s < ext->start || s > ext->end || !on_disk(disk, s, 1)) {
            DLIST_TRACE(u"%s: extended boot record %I64u outside the extended partition", dev(disk), s);
            return false;
        }
        for (BACKUP_PARTITION_INFO* l = ext->first_logical; l; l = l->next) {
            if (s >= l->start && s <= l->end) {
                DLIST_TRACE(u"%s: extended boot record %I64u inside a partition", dev(disk), s);
                return false;
            }
        }
        return true;
    }

    // Builds a record but does not link it; the caller adds it to the disk or frees it. length
    // must not be zero. t may be null for a partition that no table describes, and slot is then
    // unused.
    BACKUP_PARTITION_INFO* make_record(const QOR_PART_ENTRY& e, UINT64 start, UINT64 length,
                                       UINT64 table_sector, TABLE_SECTOR_INFO* t, int slot, DWORD flags) {
        auto* p = static_cast<BACKUP_PARTITION_INFO*>(libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO)));
        if (!p) return nullptr;
        p->start = start;
        p->length = length;
        // The end is the last sector itself: start 2,048 and length 81,920 give 83,967.
        p->end = p->start + p->length - 1;
        p->on_image.boot_flag = e.boot_indicator != 0 ? 1 : 0;
        p->on_image.start = p->start;
        p->on_image.type = e.type;
        p->on_image.sectors = p->length;
        p->on_image.table_sector = table_sector;
        p->on_image.flags = flags;
        // Stands until read sets slot + 1 for a primary; other records wait for
        // qor_assign_dev_num_all.
        p->on_image.dev_num = -1;
        // The entry is kept as found, so its relative_start stays relative to its table while
        // start above is absolute.
        std::memcpy(p->on_image.part_entry, &e, sizeof e);
        if (t) {
            p->table_info = t;
            // Points into the shared buffer, so the buffer must live as long as this record. The
            // count below tracks that; it is raised without being set first and so relies on
            // zeroed memory from libqorpub_xmalloc.
            p->entry = t->table_buffer + MBR_PART_TABLE_OFFSET + 16 * slot;
            ++t->references;
        }
        p->vss_handle = INVALID_HANDLE_VALUE;
        p->ops = qor_get_part_operation();
        p->disk = disk;
        return p;
    }

    // Reads the table area at s (the master boot record when ebr is false) into records.
    void read(UINT64 s, bool ebr) {
        if (ebr) {
            if (!ebr_allowed(s)) return;
            // Noted before the read, so a record that turns out unreadable or unsigned still
            // counts towards the limit and is not tried again.
            ebrs.push_back(s);
        }
        DWORD count = 1;
        // The first track, held between 18 and 63 sectors: 16 per track gives 18, 255 gives 63. An
        // extended boot record is a single sector.
        if (!ebr) count = std::clamp<DWORD>(disk->disk_geometry.sectors_per_track, 18, 63);
        if (!on_disk(disk, s, count)) {
            DLIST_TRACE(u"%s: table area %I64u+%lu outside the disk", dev(disk), s, count);
            return;
        }
        auto* t = static_cast<TABLE_SECTOR_INFO*>(libqorpub_xmalloc(sizeof(TABLE_SECTOR_INFO)));
        if (!t) return;
        t->table_buffer = static_cast<BYTE*>(libqorpub_xmalloc(count * SECTOR_SIZE));
        t->table_sector = s;
        t->sector_count = count;
        // The order matters: the buffer must exist before the read, and the signature means
        // something only after a full read. A short read counts as a failure.
        if (!t->table_buffer || !disk->ops || !disk->ops->read_sectors ||
            disk->ops->read_sectors(disk, s, count, t->table_buffer) != static_cast<INT>(count) ||
            signature_of(t->table_buffer) != MBR_SIGNATURE) {
            free_area(t);
            return;
        }
        const BYTE* sector = t->table_buffer;
        for (int i = 0; i < MBR_PART_ENTRIES; ++i) {
            const QOR_PART_ENTRY e = entry_at(sector, i);
            if (e.sector_count == 0) continue;
            const bool ext_type = is_extended_type(e.type);
            if (ebr && ext_type) continue; // a link, followed below
            // A logical's start counts from its own extended boot record: 100,352 + 2,048 =
            // 102,400. Entries of the master boot record count from sector 0.
            const UINT64 base = ebr ? s : 0;
            const UINT64 start = base + e.relative_start;
            if (start == s) continue; // points at its own table
            // Held in 64 bits for the comparisons with the disk's size. A protective entry at
            // sector 1 saying 0xFFFFFFFF on a disk of 65,536 sectors is cut to 65,535.
            UINT64 length = e.sector_count;
            // A protective entry may say 0xFFFFFFFF whatever the disk's size: it ends with the disk.
            if (!ebr && e.type == PART_TYPE_GPT_PROTECTIVE && start < disk->disk_geometry.total_sectors &&
                length > disk->disk_geometry.total_sectors - start)
                length = disk->disk_geometry.total_sectors - start;
            const WCHAR* why = u"";
            if (!acceptable(start, length, ebr, !ebr && ext_type, &why)) {
                DLIST_TRACE(u"%s: entry %d of the table at %I64u (start %I64u, %I64u sectors) refused: %s",
                            dev(disk), i, s, start, length, why);
                continue;
            }
            const DWORD flags = ebr ? PART_FLAG_LOGICAL : ext_type ? PART_FLAG_EXTENDED : 0;
            BACKUP_PARTITION_INFO* p = make_record(e, start, length, s, t, i, flags);
            // Leaves only this loop, so the links are still followed and an area without records
            // is still freed.
            if (!p) break;
            // The number comes from the slot, not from a running count: with slot 1 empty, slot 2
            // still gives 3.
            if (!ebr) p->on_image.dev_num = i + 1;
            if (!qor_part_add(disk, p)) {
                // The record was not linked, so the reference taken by make_record is given back
                // before it is freed.
                --t->references;
                libqorpub_xfree(p);
                continue;
            }
            // Followed at once, so the logicals are in place before the remaining primary slots
            // are looked at. Recursion ends through ebr_allowed, which bounds the number of
            // records read.
            if (flags & PART_FLAG_EXTENDED) read(p->start, true);
        }
        // A second pass, after this table's own logicals were added, so that ebr_allowed also
        // tests the next record against them and the logicals are added in chain order.
        if (ebr) {
            BACKUP_PARTITION_INFO* ext = qor_extended_partition(disk);
            for (int i = 0; ext && i < MBR_PART_ENTRIES; ++i) {
                const QOR_PART_ENTRY e = entry_at(sector, i);
                if (e.sector_count == 0 || !is_extended_type(e.type)) continue;
                // Links count from the start of the extended partition, not from the current
                // record: 100,352 + 18,432 = 118,784.
                const UINT64 next = ext->start + e.relative_start;
                if (next != s) read(next, true);
            }
        }
        // With at least one record made from it, the area stays and belongs to those records.
        if (t->references == 0) free_area(t);
    }
};

// The removable-disk test: a table that is not plausible, or a real file system in the first 1,024 bytes.
bool whole_disk_volume(_DISK_INFOMATION* disk) {
    // A disk that is too short or cannot be read answers false, and the caller goes on to the
    // ordinary table reading. The disk must be open.
    if (!on_disk(disk, 0, 2)) return false;
    BYTE head[2 * SECTOR_SIZE];
    if (disk->ops->read_sectors(disk, 0, 2, head) != 2) return false;
    return !qor_mbr_table_plausible(head) || libqordisk_file_system_is(head, sizeof head) != nullptr;
}

void make_whole_disk_record(_DISK_INFOMATION* disk) {
    qor_release_disk_partitions(disk);
    disk->whole_disk_volume = TRUE;
    const UINT64 total = disk->disk_geometry.total_sectors;
    if (total == 0) return;
    QOR_PART_ENTRY e{};
    e.type = PART_TYPE_FAT32;
    e.relative_start = 0;
    // A disk of 2^32 sectors or more is covered as far as an entry can say.
    e.sector_count = static_cast<DWORD>(std::min<UINT64>(total, 0xFFFFFFFFu));
    qor_lba_to_chs(&disk->disk_geometry, 0, e.start_chs);
    // total is not zero here, so sector_count is at least 1 and the last sector can be computed.
    qor_lba_to_chs(&disk->disk_geometry, e.sector_count - 1ull, e.end_chs);
    // Used only for make_record; no table is read, so the record has no table area and no entry
    // pointer.
    TableReader r{disk, {}};
    BACKUP_PARTITION_INFO* p = r.make_record(e, 0, e.sector_count, 0, nullptr, 0, 0);
    if (p && !qor_part_add(disk, p)) libqorpub_xfree(p);
}

THREAD_GUI_DATA* channel() {
    return libqordisk_get_thread_gui();
}

void progress_step(THREAD_GUI_DATA* gui) {
    if (!gui || !gui->ops) return;
    gui->ops->sub_progress_update(gui, 1);
    gui->ops->update_percentage(gui);
}

// The order is fixed: all tables are read before the progress total is counted, and the total is
// set before probing starts to report steps.
int build(bool detect) {
    if (detect) {
        for (int n = 0; n < 32; ++n) {
            WCHAR path[64];
            _snwprintf(path, 64, u"\\\\.\\PHYSICALDRIVE%d", n);
            QorDetectOneDisk(path, n);
        }
    }
    for (_DISK_INFOMATION* d = g_disks; d; d = d->next) {
        // The result is not needed: a disk that fails to open stays in the list with no
        // partitions.
        qor_read_disk_partitions(d);
        qor_get_partition_dev_name(d);
    }
    if (THREAD_GUI_DATA* gui = channel(); gui && gui->ops) {
        // Two units stand for detection and table reading and are reported as done below. With
        // three partitions to back up the total is 5 and the display starts at 2.
        UINT64 count = 2;
        for (_DISK_INFOMATION* d = g_disks; d; d = d->next)
            for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
                 p = qor_disk_next_partition(d, p))
                if (qor_partition_is_backup(p)) ++count;
        gui->ops->set_progress_total(gui, count);
        gui->ops->set_sub_progress_total(gui, count, 1.0);
        gui->ops->sub_progress_update(gui, 2);
        gui->ops->update_percentage(gui);
    }
    for (_DISK_INFOMATION* d = g_disks; d; d = d->next) qor_probe_disk_partitions(d);
    return 0;
}

} // namespace

int qor_mbr_table_plausible(const BYTE* sector0) {
    int active = 0, empty = 0;
    for (int i = 0; i < MBR_PART_ENTRIES; ++i) {
        const QOR_PART_ENTRY e = entry_at(sector0, i);
        // Checked on empty slots too, so a stray byte such as 0x7F in an unused entry makes the
        // whole table implausible.
        if (e.boot_indicator != 0 && e.boot_indicator != 0x80) return 0;
        if (e.boot_indicator == 0x80) ++active;
        if (e.type == PART_TYPE_EMPTY || e.sector_count == 0) ++empty;
    }
    return active < 2 && empty < MBR_PART_ENTRIES;
}

void qor_lba_to_chs(const QOR_DISK_GEOMETRY* geometry, UINT64 lba, BYTE chs[3]) {
    const UINT64 heads = geometry ? geometry->tracks_per_cylinder : 0;
    const UINT64 spt = geometry ? geometry->sectors_per_track : 0;
    // Used when the geometry is missing or has a zero in it; packed below, these values give the
    // bytes 254, 0xFF, 0xFF.
    UINT64 cylinder = 1023, head = 254, sector = 63;
    if (heads > 0 && spt > 0) {
        // With 255 heads and 63 sectors, sector 80,454 gives cylinder 5, head 2, sector 4. Sectors
        // count from 1, the other two from 0.
        cylinder = lba / (heads * spt);
        head = (lba / spt) % heads;
        sector = lba % spt + 1;
        // Cylinder 1,021 is the last one encoded exactly; anything above becomes 1,023 with the
        // last head and sector.
        if (cylinder >= 1022) {
            cylinder = 1023;
            head = heads - 1;
            sector = spt;
        }
    }
    chs[0] = static_cast<BYTE>(head);
    // The low six bits hold the sector and the top two hold bits 8 and 9 of the cylinder: cylinder
    // 300, sector 1 gives 0x41 here and 44 in the next byte.
    chs[1] = static_cast<BYTE>((sector & 0x3F) | ((cylinder >> 8) & 3) << 6);
    chs[2] = static_cast<BYTE>(cylinder & 0xFF);
}

int qor_read_disk_partitions(_DISK_INFOMATION* disk) {
    if (!disk || !disk->ops || !disk->ops->open || !disk->ops->read_sectors) return 0;
    // Read afresh: records of an earlier reading go (also when the disk cannot be opened).
    qor_release_disk_partitions(disk);
    disk->whole_disk_volume = FALSE;
    if (disk->ops->open(disk, FALSE, 0) != 0) return 0;

    BYTE sector0[SECTOR_SIZE];
    if (on_disk(disk, 0, 1) && disk->ops->read_sectors(disk, 0, 1, sector0) == 1 &&
        signature_of(sector0) == MBR_SIGNATURE) {
        for (int i = 0; i < MBR_PART_ENTRIES; ++i) {
            if (entry_at(sector0, i).type == PART_TYPE_DYNAMIC) {
                DLIST_TRACE(u"%s is a dynamic disk", dev(disk));
                // Each return after a successful open must close the disk first.
                disk->ops->close(disk);
                return 0;
            }
        }
    }
    // Fixed disks skip this test, so a blank fixed disk gets no partition while a blank removable
    // one gets a single record.
    if (disk->removable && whole_disk_volume(disk)) {
        make_whole_disk_record(disk);
    } else {
        TableReader r{disk, {}};
        r.read(0, false);
    }
    // Runs once all records are linked, since logicals are still unnumbered at this point.
    qor_assign_dev_num_all(disk);
    disk->ops->close(disk);
    return 1;
}

int qor_probe_disk_partitions(_DISK_INFOMATION* disk) {
    if (!disk || !disk->ops || !disk->ops->open || disk->ops->open(disk, FALSE, 0) != 0) return -1;
    THREAD_GUI_DATA* gui = channel();
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        if (!qor_partition_is_active(p)) continue;
        if (qor_partition_is_extend(p)) {
            p->on_image.type = PART_TYPE_EXTENDED_LBA;
            continue;
        }
        progress_step(gui);
        FILE_SYSTEM_TYPE* fs = libqordisk_file_system_probe(p, 0);
        // Stored even when nothing was recognised, so a null replaces the result of an earlier
        // probe.
        p->fs_type = p->probed_fs_type = fs;
        if (fs && fs->ops && fs->ops->update_used_free) fs->ops->update_used_free(p);
    }
    disk->ops->close(disk);
    return 0;
}

int qor_init_disk() {
    return build(true);
}
int qor_init_disk_for_serv() {
    return build(false);
}

int qor_uninit_disk() {
    qor_destroy_all_disks(&g_disks);
    return 0;
}

_DISK_INFOMATION* libqordisk_get_disk_list() {
    return g_disks;
}
_DISK_INFOMATION** qor_disk_list_head() {
    return &g_disks;
}
