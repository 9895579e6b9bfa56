// Live partitions, partition-table writing and the restore engine's table helpers.
#include "partition.h"
#include "QorDebug.h"
#include "QorGui.h"
#include "QorHeap.h"
#include "disk_list.h"
#include "fstype.h"
#include "vss_func.h"
#include "win_disk.h"
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

// Maps partition-relative reads and writes onto the owning disk and rebuilds partition tables from
// the in-memory record lists. The partition operations ask the shadow copy first, then check the
// disk handle and the partition's bounds, and only then add the partition's start and call the
// disk's own operations. A table write puts temporary gap records into the lists, plans the table
// sectors in memory, writes the extended chain before sector 0 and takes the gaps out again. The
// restore helpers work on the table sector held with a record and write it back, so its buffer,
// its number and the record's entry pointer have to agree. Records belong to the disk's lists, and
// removing flagged ones also frees them.
const BYTE qor_mbr_boot_program[QOR_MBR_BOOT_PROGRAM_SIZE] = {
    0xfa, 0xb8, 0x00, 0x10, 0x8e, 0xd0, 0xbc, 0x00, 0xb0, 0xb8, 0x00, 0x00, 0x8e, 0xd8, 0x8e,
    0xc0, 0xfb, 0xbe, 0x00, 0x7c, 0xbf, 0x00, 0x06, 0xb9, 0x00, 0x02, 0xf3, 0xa4, 0xea, 0x21,
    0x06, 0x00, 0x00, 0xbe, 0xbe, 0x07, 0x38, 0x04, 0x75, 0x0b, 0x83, 0xc6, 0x10, 0x81, 0xfe,
    0xfe, 0x07, 0x75, 0xf3, 0xeb, 0x16, 0xb4, 0x02, 0xb0, 0x01, 0xbb, 0x00, 0x7c, 0xb2, 0x80,
    0x8a, 0x74, 0x01, 0x8b, 0x4c, 0x02, 0xcd, 0x13, 0xea, 0x00, 0x7c, 0x00, 0x00, 0xeb, 0xfe,
};

namespace {

constexpr const WCHAR* kSource = u"partition";
// Largest value that the 4-byte start and count fields of a partition entry can hold.
constexpr UINT64 kMax32 = 0xFFFFFFFFull;

template <class... A>
void report(DWORD type, int line, const WCHAR* function, qor::fmt::WFormat<A...> format, const A&... a) {
    qor_disk_report(libqordisk_get_thread_gui(), type, kSource, line, function, format, a...);
}

// A disk counts as closed when its handle is null as well as when it is INVALID_HANDLE_VALUE, so
// both forms are refused before an operation uses the handle.
bool disk_is_open(const _DISK_INFOMATION* disk) {
    return disk && disk->ops && disk->handle != nullptr && disk->handle != INVALID_HANDLE_VALUE;
}

// ---- the live operations ----

INT partition_pos_read(BACKUP_PARTITION_INFO* part, UINT64 offset, DWORD bytes, void* buffer) {
    INT r = 0;
    // A true result means the shadow copy has dealt with the read and r is the answer; otherwise
    // the live disk is read.
    if (vss_part_pos_read(part, offset, bytes, buffer, &r)) return r;
    _DISK_INFOMATION* disk = part->disk;
    if (!disk_is_open(disk)) return -1;
    // Never past the partition: a reader of a damaged file system would take the next partition's bytes
    // for its own.
    const UINT64 size = (part->end - part->start + 1) * SECTOR_SIZE;
    // A read that starts past the end gives 0, and one that only reaches past it is shortened
    // without a report. Testing the offset first keeps size - offset from wrapping below zero.
    if (offset >= size) return 0;
    if (bytes > size - offset) bytes = (DWORD)(size - offset);
    return disk->ops->pos_read(disk, part->start * SECTOR_SIZE + offset, bytes, buffer);
}

// A shadowed partition swallows the write and returns 0, while a closed disk gives -1. A write
// that crosses the end is reported and cut: in a partition of 1048576 bytes, 1024 bytes at offset
// 1048064 become 512.
INT partition_pos_write(BACKUP_PARTITION_INFO* part, UINT64 offset, DWORD bytes, const void* buffer) {
    if (qor_vss_part_shadowed(part)) return 0;
    _DISK_INFOMATION* disk = part->disk;
    if (!disk_is_open(disk)) return -1;
    if (bytes == 0) return 0;
    const UINT64 size = (part->end - part->start + 1) * SECTOR_SIZE;
    // Comparing bytes with size - offset avoids the sum offset + bytes, which could overflow for a
    // huge offset.
    if (offset >= size || bytes > size - offset) {
        report(DLG_WARNING, 702, u"partition_pos_write",
               u"Attempt to pos write %I64d-%I64d outside of partition on %s.\n", (INT64)offset,
               (INT64)(offset + bytes - 1), (const WCHAR*)disk->device);
        if (offset >= size) return 0;
        bytes = (DWORD)(size - offset);
    }
    return disk->ops->pos_write(disk, part->start * SECTOR_SIZE + offset, bytes, buffer);
}

// Works in whole sectors and returns 0 for failure, so a negative result from the shadow copy is
// turned into 0 too. Unlike the write, a range that crosses the partition's end is refused as a
// whole and not cut.
INT partition_read_sectors(BACKUP_PARTITION_INFO* part, UINT64 sector, DWORD count, void* buffer) {
    INT r = 0;
    if (vss_part_read_sectors(part, sector, count, buffer, &r)) return r < 0 ? 0 : r;
    _DISK_INFOMATION* disk = part->disk;
    if (!disk_is_open(disk)) return 0;
    if (count == 0) return 0;
    const UINT64 sectors = part->end - part->start + 1;
    if (sector >= sectors || count > sectors - sector) {
        report(DLG_WARNING, 737, u"partition_read_sectors",
               u"Attempt to read sectors %ld-%ld outside of partition on %s.\n", (LONG)sector,
               (LONG)(sector + count - 1), (const WCHAR*)disk->device);
        return 0;
    }
    return disk->ops->read_sectors(disk, part->start + sector, count, buffer);
}

// A range that crosses the end is cut to the sectors that fit, so a caller that compares the
// result with its own count sees a short write. A shadowed partition or a closed disk gives 0.
INT partition_write_sectors(BACKUP_PARTITION_INFO* part, UINT64 sector, DWORD count, const void* buffer) {
    if (qor_vss_part_shadowed(part)) return 0;
    _DISK_INFOMATION* disk = part->disk;
    if (!disk_is_open(disk)) return 0;
    if (count == 0) return 0;
    const UINT64 sectors = part->end - part->start + 1;
    if (sector >= sectors || count > sectors - sector) {
        report(DLG_WARNING, 768, u"partition_write_sectors",
               u"Attempt to write sectors %ld-%ld outside of partition on %s.\n", (LONG)sector,
               (LONG)(sector + count - 1), (const WCHAR*)disk->device);
        if (sector >= sectors) return 0;
        count = (DWORD)(sectors - sector);
    }
    return disk->ops->write_sectors(disk, part->start + sector, count, buffer);
}

// Syncs the whole disk, as its operations have no narrower sync; a shadowed partition has had no
// writes passed on, so there is nothing to flush for it.
INT partition_sync(BACKUP_PARTITION_INFO* part) {
    if (qor_vss_part_shadowed(part)) return 0;
    _DISK_INFOMATION* disk = part->disk;
    if (!disk_is_open(disk)) return -1;
    return disk->ops->sync(disk);
}

// Before the partition is written, every volume that the system has mounted on it (a volume whose first
// extent starts at the partition's first sector of this disk) is locked and dismounted; false, reported,
// when one stays mounted. The volumes are found by their extents, not by the record's letter, which on a
// laid-out restore disk is only a display letter.
bool dismount_own_volumes(BACKUP_PARTITION_INFO* part) {
    _DISK_INFOMATION* disk = part->disk;
    if (disk->disk_type == DEVICE_IMAGE) return true;
    QOR_VOLUME_EXTENT volumes[QOR_MAX_VOLUMES];
    const int n = qor_list_volume_extents(volumes);
    if (n < 0) return true; // traced: no letter is known to be on it
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        const QOR_VOLUME_EXTENT& v = volumes[i];
        // Volume offsets are in bytes and partition starts in sectors, hence the multiplication. A
        // volume on another disk or with another start is left mounted.
        if (v.disk != disk->number || v.offset != part->start * SECTOR_SIZE) continue;
        if (!qor_dismount_volume(v.letter)) {
            // The error code is taken before the report is made, because later calls could replace
            // it.
            const DWORD err = GetLastError();
            report(DLG_ERROR, __LINE__, u"partition_open",
                   u"volume %c: on %s stays mounted (error %lu): the partition is not opened for writing",
                   (WCHAR)(BYTE)v.letter, (const WCHAR*)disk->device, err);
            // The loop goes on after a failure, so each volume that stays mounted gets its own
            // report and the others are still dismounted.
            ok = false;
        }
    }
    return ok;
}

// Does not ask for an open handle, since this call is what obtains it. Volumes are dismounted
// before the disk is opened for writing; a read-only open leaves them mounted.
INT partition_open(BACKUP_PARTITION_INFO* part, BOOL writable) {
    if (qor_vss_part_shadowed(part)) return qor_vss_part_open(part);
    _DISK_INFOMATION* disk = part->disk;
    if (!disk || !disk->ops || !disk->ops->open) return -1;
    if (writable && !dismount_own_volumes(part)) return -1;
    return disk->ops->open(disk, writable, 0);
}

// Closing a disk that is not open is harmless and also returns 0. The shadowed case must mirror
// partition_open, which opened only the shadow device.
INT partition_close(BACKUP_PARTITION_INFO* part) {
    if (qor_vss_part_shadowed(part)) return qor_vss_part_close(part);
    _DISK_INFOMATION* disk = part->disk;
    if (disk_is_open(disk)) disk->ops->close(disk);
    return 0;
}

// ---- records ----

BACKUP_PARTITION_INFO*& list_head(_DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* rec) {
    if (qor_partition_is_logical(rec)) {
        BACKUP_PARTITION_INFO* x = qor_extended_partition(disk);
        return x->first_logical;
    }
    return disk->parts;
}

// Takes the record out of its list without freeing it. A record with no predecessor is the head,
// so the head pointer of the list it belongs to moves on to the next record.
void unlink_record(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* rec) {
    if (rec->prev)
        rec->prev->next = rec->next;
    else
        list_head(disk, rec) = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    rec->next = rec->prev = nullptr;
}

// Builds a zeroed record that is in no list yet, or returns null when memory runs out. The end
// sector is inclusive: 63 to 2047 gives a length of 1985.
BACKUP_PARTITION_INFO* new_record(_DISK_INFOMATION* disk, UINT64 start, UINT64 end, DWORD flags) {
    auto* r = (BACKUP_PARTITION_INFO*)libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO));
    if (!r) return nullptr;
    memset(r, 0, sizeof *r);
    r->disk = disk;
    r->start = start;
    r->end = end;
    r->length = end - start + 1;
    r->on_image.start = start;
    r->on_image.sectors = r->length;
    r->on_image.flags = flags;
    // With -1 the record can't be found by active_with_dev_num for a table number of 1 or more, so
    // gaps and free space never take a slot in the table.
    r->on_image.dev_num = -1;
    r->vss_handle = INVALID_HANDLE_VALUE;
    r->ops = &qor_partition_ops;
    return r;
}

void free_record(BACKUP_PARTITION_INFO* r) {
    if (r->device_name) libqorpub_xfree(r->device_name);
    libqorpub_xfree(r);
}

// Links rec before `before` (NULL: at the end) in the list whose head is `head`.
void insert_before(BACKUP_PARTITION_INFO*& head, BACKUP_PARTITION_INFO* before, BACKUP_PARTITION_INFO* rec) {
    if (before) {
        rec->next = before;
        rec->prev = before->prev;
        if (before->prev)
            before->prev->next = rec;
        else
            head = rec;
        before->prev = rec;
        return;
    }
    BACKUP_PARTITION_INFO* last = head;
    while (last && last->next) last = last->next;
    rec->prev = last;
    rec->next = nullptr;
    if (last)
        last->next = rec;
    else
        head = rec;
}

// Removes and frees every record of the disk that carries the flag.
void remove_flagged(_DISK_INFOMATION* disk, DWORD flag) {
    if (!disk) return;
    auto sweep = [&](BACKUP_PARTITION_INFO* first) {
        for (BACKUP_PARTITION_INFO *p = first, *next; p; p = next) {
            // The successor is fetched before the record may be freed; reading p->next afterwards
            // would touch released memory.
            next = p->next;
            if (p->on_image.flags & flag) {
                unlink_record(disk, p);
                free_record(p);
            }
        }
    };
    if (BACKUP_PARTITION_INFO* x = qor_extended_partition(disk)) sweep(x->first_logical);
    sweep(disk->parts);
}

void remove_gaps(_DISK_INFOMATION* disk) {
    remove_flagged(disk, PART_FLAG_GAP);
}

// A gap record start..end (nothing when the range is empty).
void add_gap(_DISK_INFOMATION* disk, UINT64 start, UINT64 end, bool logical) {
    if (end < start) return;
    BACKUP_PARTITION_INFO* g =
        new_record(disk, start, end, PART_FLAG_GAP | (logical ? PART_FLAG_LOGICAL : 0));
    if (g && !qor_part_add(disk, g)) free_record(g);
}

BACKUP_PARTITION_INFO* active_with_dev_num(_DISK_INFOMATION* disk, int dev_num) {
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_active(p) && p->on_image.dev_num == dev_num) return p;
    return nullptr;
}

BACKUP_PARTITION_INFO* last_of(BACKUP_PARTITION_INFO* p) {
    while (p && p->next) p = p->next;
    return p;
}

// The reserved gaps of the table write: the first track, the disk's tail after the last cylinder, the
// track before each logical and the start of the extended partition.
void create_gaps(_DISK_INFOMATION* disk) {
    const QOR_DISK_GEOMETRY& g = disk->disk_geometry;
    const UINT64 spt = g.sectors_per_track;
    const UINT64 spc = g.sectors_per_cylinder ? g.sectors_per_cylinder : 1;
    const UINT64 total = g.total_sectors;
    BACKUP_PARTITION_INFO* first = disk->parts;
    BACKUP_PARTITION_INFO* last = last_of(disk->parts);
    if (first && spt) {
        UINT64 end = spt - 1;
        // The first track is shortened when a partition begins inside it. With 63 sectors per
        // track, a first partition at 2048 leaves the gap 0-62, and one at 32 leaves 0-31.
        if (first->start >= 1) end = std::min(end, first->start - 1);
        add_gap(disk, 0, end, false);
    }
    if (last && total) {
        // Rounds the disk size down to a whole cylinder. With 16065 sectors per cylinder and
        // 16777216 in total, the tail starts at 16771860, or after the last partition if that
        // reaches further.
        const UINT64 start = std::max(total / spc * spc, last->end + 1);
        if (start < total - 1) add_gap(disk, start, total - 1, false);
    }
    BACKUP_PARTITION_INFO* x = qor_extended_partition(disk);
    if (!x) return;
    // Logicals are taken by number from 5 upwards and the walk ends at the first number that is
    // missing, so their numbering has to be without holes.
    for (int d = 5;; ++d) {
        BACKUP_PARTITION_INFO* l = active_with_dev_num(disk, d);
        if (!l || !qor_partition_is_logical(l)) break;
        if (l->start == 0) continue;
        const UINT64 e = l->start - 1;
        // First sector of the cylinder that holds the sector before the logical. With 16065
        // sectors per cylinder and a logical at 32193, the gap is 32130-32192, unless the previous
        // partition ends inside it; then the gap begins right behind that one.
        const UINT64 c = e / spc * spc;
        const UINT64 after = (l->prev ? l->prev->end : x->start) + 1;
        const UINT64 start = std::max(c, after);
        if (start > e) continue;
        // The first logical can do without a gap of its own, as its boot record goes to the first
        // sector of the extended partition; a stretch shorter than a track is not reserved there.
        if (d == 5 && e - start + 1 < spt) continue;
        add_gap(disk, start, e, true);
    }
    // Covers the first sector of the extended partition. The list may now begin with a gap made
    // above: with the extended partition at 2048 and that gap at 2049, only 2048-2048 is added.
    UINT64 end = x->start + (spt ? spt - 1 : 0);
    if (x->first_logical && x->first_logical->start >= 1) end = std::min(end, x->first_logical->start - 1);
    add_gap(disk, x->start, end, true);
}

// ---- table sectors ----

struct Planned {
    // Counted from the start of the disk, not from the partition or the extended partition.
    UINT64 sector;
    BYTE data[SECTOR_SIZE];
};

// Stores the low byte first regardless of the processor's byte order: 2048 becomes 00 08 00 00.
void put_le32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = (BYTE)(v >> (8 * i));
}

// Changes the record as well: an extended partition gets the LBA type in memory too. A zero type
// is written as FAT32, because a zero type byte marks an unused slot.
BYTE entry_type(BACKUP_PARTITION_INFO* rec) {
    if (qor_partition_is_extend(rec)) rec->on_image.type = PART_TYPE_EXTENDED_LBA;
    return rec->on_image.type ? rec->on_image.type : PART_TYPE_FAT32;
}

// Fills a 16-byte entry; false (reported) when its start or count does not fit in 32 bits.
bool fill_entry(_DISK_INFOMATION* disk, BYTE* e, BYTE boot, BYTE type, UINT64 relative, UINT64 count,
                UINT64 first, UINT64 last, const WCHAR* function) {
    if (relative > kMax32 || count > kMax32) {
        report(DLG_ERROR, __LINE__, function,
               u"partition entry %I64u-%I64u does not fit in a partition table (start %I64u, count %I64u)!",
               first, last, relative, count);
        return false;
    }
    memset(e, 0, 16);
    e[0] = boot;
    // The cylinder/head/sector fields are derived from absolute sectors, while the 32-bit start
    // below is relative to a base that the caller has chosen.
    qor_lba_to_chs(&disk->disk_geometry, first, e + 1);
    e[4] = type;
    qor_lba_to_chs(&disk->disk_geometry, last, e + 5);
    put_le32(e + 8, (DWORD)relative);
    put_le32(e + 12, (DWORD)count);
    return true;
}

// The base is the sector from which the entry's start is counted: 0 for sector 0, or the extended
// boot record's own sector for a logical. A start below the base is refused, as the unsigned
// subtraction would wrap.
bool fill_record_entry(_DISK_INFOMATION* disk, BYTE* e, BACKUP_PARTITION_INFO* rec, UINT64 base,
                       const WCHAR* function) {
    if (rec->start < base) {
        report(DLG_ERROR, __LINE__, function, u"partition %I64u-%I64u lies before its table sector %I64u!",
               rec->start, rec->end, base);
        return false;
    }
    return fill_entry(disk, e, rec->on_image.boot_flag ? 0x80 : 0, entry_type(rec), rec->start - base,
                      rec->length, rec->start, rec->end, function);
}

// Whether a table may be written at the sector: inside the extended partition (when given) and on no
// partition's own sectors.
bool table_sector_free(_DISK_INFOMATION* disk, UINT64 sector, const BACKUP_PARTITION_INFO* x) {
    if (x && (sector < x->start || sector > x->end)) return false;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_backup(p) && p->start <= sector && sector <= p->end) return false;
    return true;
}

void empty_table(Planned& s, UINT64 sector) {
    s.sector = sector;
    memset(s.data, 0, SECTOR_SIZE);
    s.data[MBR_SIGNATURE_OFFSET] = 0x55;
    s.data[MBR_SIGNATURE_OFFSET + 1] = 0xAA;
}

// The extended boot record of logical l at sector s, after those of the logicals that follow it.
bool plan_ebr(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* x, BACKUP_PARTITION_INFO* l, UINT64 s,
              std::vector<Planned>& plan) {
    if (!table_sector_free(disk, s, x) || l->start <= s) {
        report(DLG_ERROR, __LINE__, u"qor_table_write",
               u"no room for the extended boot record of partition %d (%I64u-%I64u) at sector %I64u!",
               l->on_image.dev_num, l->start, l->end, s);
        return false;
    }
    Planned me;
    empty_table(me, s);
    if (!fill_record_entry(disk, me.data + MBR_PART_TABLE_OFFSET, l, s, u"qor_table_write")) return false;
    if (BACKUP_PARTITION_INFO* n = active_with_dev_num(disk, l->on_image.dev_num + 1)) {
        BACKUP_PARTITION_INFO* gap = n->prev;
        // When create_gaps found no room, the record before n is the previous logical and not a
        // gap, and the whole plan fails before a sector is written.
        if (!qor_partition_is_logical(n) || !gap || !(gap->on_image.flags & PART_FLAG_GAP) ||
            gap->start <= l->start) {
            report(DLG_ERROR, __LINE__, u"qor_table_write",
                   u"no room for the extended boot record of partition %d (%I64u-%I64u)!",
                   n->on_image.dev_num, n->start, n->end);
            return false;
        }
        // The link counts its start from the extended partition, not from this boot record, and
        // spans the gap and the logical. With the extended partition at 2048, a gap at 20480 and n
        // ending at 40959, start and count are 18432 and 20480.
        if (!fill_entry(disk, me.data + MBR_PART_TABLE_OFFSET + 16, 0, PART_TYPE_EXTENDED_LBA,
                        gap->start - x->start, n->end - gap->start + 1, gap->start, n->end,
                        u"qor_table_write"))
            return false;
        if (!plan_ebr(disk, x, n, gap->start, plan)) return false;
    }
    plan.push_back(me);
    return true;
}

bool plan_chain(_DISK_INFOMATION* disk, std::vector<Planned>& plan) {
    BACKUP_PARTITION_INFO* x = qor_extended_partition(disk);
    if (!x) {
        report(DLG_INFO, __LINE__, u"qor_table_write", u"qor_extended_partition return NULL!");
        return false;
    }
    BACKUP_PARTITION_INFO* first = active_with_dev_num(disk, 5);
    if (first && qor_partition_is_logical(first)) return plan_ebr(disk, x, first, x->start, plan);
    // Without logicals the extended partition still gets a table with no entries and a valid
    // signature, so that a reader following the link finds the end of the chain and not old data.
    Planned empty;
    empty_table(empty, x->start);
    plan.push_back(empty);
    return true;
}

// A disk signature from the clock that no disk written by this process has had: two disks written in the
// same second must not share one.
DWORD new_disk_signature() {
    static DWORD last = 0;
    DWORD s = (DWORD)time(nullptr);
    // When the clock has not moved past the last value, counting goes on from there: two calls in
    // second 1000 give 1000 and 1001. Zero is avoided because plan_tables reads it as a missing
    // signature.
    if (last && s <= last) s = last + 1;
    if (s == 0) s = 1;
    last = s;
    return s;
}

// Puts the chain's sectors into the plan first and sector 0 at the end, which qor_table_write
// relies on when it takes the last element for sector 0.
bool plan_tables(_DISK_INFOMATION* disk, std::vector<Planned>& plan) {
    Planned mbr;
    memset(mbr.data, 0, SECTOR_SIZE);
    mbr.sector = 0;
    if (disk->mbr_buffer && disk->mbr_sectors >= 1) memcpy(mbr.data, disk->mbr_buffer, SECTOR_SIZE);
    // A zero first byte is taken to mean that there is no boot code. The rest of the sector is
    // dropped with it, including a disk signature, so a new signature follows below.
    if (mbr.data[0] == 0) {
        memset(mbr.data, 0, SECTOR_SIZE);
        memcpy(mbr.data, qor_mbr_boot_program, QOR_MBR_BOOT_PROGRAM_SIZE);
    }
    BYTE* sig = mbr.data + MBR_DISK_SIGNATURE_OFFSET;
    if (!sig[0] && !sig[1] && !sig[2] && !sig[3]) put_le32(sig, new_disk_signature());
    // Clears all four slots so that a number without a record leaves an empty entry and nothing
    // from the saved sector survives.
    memset(mbr.data + MBR_PART_TABLE_OFFSET, 0, 16 * MBR_PART_ENTRIES);
    mbr.data[MBR_SIGNATURE_OFFSET] = 0x55;
    mbr.data[MBR_SIGNATURE_OFFSET + 1] = 0xAA;

    // Sector 0 and the partitions' first sectors cannot be the same.
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        if (qor_partition_is_active(p) && p->start == 0) {
            report(DLG_ERROR, __LINE__, u"qor_table_write",
                   u"partition %I64u-%I64u starts at sector 0: no partition table can be written!", p->start,
                   p->end);
            return false;
        }
    }
    bool chain = false;
    for (int d = 1; d <= 4; ++d) {
        BACKUP_PARTITION_INFO* p = active_with_dev_num(disk, d);
        if (!p) continue;
        if (qor_partition_is_logical(p)) continue;
        // The number fixes the slot: partition 3 goes to byte 32 of the table even when 1 or 2 is
        // missing.
        if (!fill_record_entry(disk, mbr.data + MBR_PART_TABLE_OFFSET + 16 * (d - 1), p, 0,
                               u"qor_table_write"))
            return false;
        if (qor_partition_is_extend(p)) {
            // Only one chain can be planned, and it has to start from the same record that
            // qor_extended_partition returns, as plan_chain looks that one up itself.
            if (chain || p != qor_extended_partition(disk)) {
                report(DLG_ERROR, __LINE__, u"qor_table_write", u"more than one extended partition!");
                return false;
            }
            chain = true;
            if (!plan_chain(disk, plan)) return false;
        }
    }
    plan.push_back(mbr);
    return true;
}

// The table area's first sector written back at its table_sector.
bool write_table_area(BACKUP_PARTITION_INFO* part) {
    _DISK_INFOMATION* disk = part->disk;
    if (!disk || !disk->ops) return false;
    return disk->ops->write_sectors(disk, part->table_info->table_sector, 1,
                                    part->table_info->table_buffer) == 1;
}

// The record's entry lies inside the first sector of its table area.
bool entry_in_area(const BACKUP_PARTITION_INFO* part) {
    if (!part->table_info || !part->table_info->table_buffer || !part->entry) return false;
    const BYTE* area = part->table_info->table_buffer;
    return part->entry >= area + MBR_PART_TABLE_OFFSET && part->entry + 16 <= area + MBR_SIGNATURE_OFFSET &&
           (part->entry - area - MBR_PART_TABLE_OFFSET) % 16 == 0;
}

bool table_sector_matches(BACKUP_PARTITION_INFO* d, const WCHAR* function) {
    if (!d->table_info || d->on_image.table_sector != d->table_info->table_sector) {
        report(DLG_WARNING, __LINE__, function,
               u"dest_part->on_image.table_sector != table_sector->table_sector");
        return false;
    }
    return true;
}

// The entry of d rebuilt from the record and written (set_part_parameter).
int set_part_parameter(BACKUP_PARTITION_INFO* d) {
    if (!entry_in_area(d)) {
        report(DLG_WARNING, __LINE__, u"set_part_parameter", u"dest_part->part_entry is wrong...");
        return -1;
    }
    if (memcmp(d->entry, d->on_image.part_entry, 16) != 0)
        report(DLG_WARNING, __LINE__, u"set_part_parameter", u"part_entry is inconsistent, why?");
    BYTE e[16];
    // Built in a local buffer first, so an entry that can't be expressed leaves both copies in
    // memory as they were. The start is relative to the table's own sector, which suits primaries
    // and logicals alike.
    if (!fill_record_entry(d->disk, e, d, d->table_info->table_sector, u"set_part_parameter")) return -1;
    memcpy(d->entry, e, 16);
    memcpy(d->on_image.part_entry, e, 16);
    if (!write_table_area(d)) {
        report(DLG_ERROR, __LINE__, u"set_part_parameter",
               u"restore shrink unknow partition: write_sectors failed!!");
        return -1;
    }
    return 0;
}

} // namespace

PART_OPERATIONS qor_partition_ops = {
    .pos_read = partition_pos_read,
    .pos_write = partition_pos_write,
    .read_sectors = partition_read_sectors,
    .write_sectors = partition_write_sectors,
    .sync = partition_sync,
    .open = partition_open,
    .close = partition_close,
};

PART_OPERATIONS* qor_get_part_operation() {
    return &qor_partition_ops;
}

// The lists come back without gaps on success and on failure alike, but the free-space records
// removed at the beginning are not made again; qor_alloc_freespace does that.
int qor_table_write(_DISK_INFOMATION* disk) {
    if (!disk || !disk->ops) return -1;
    qor_remove_freespace(disk);
    remove_gaps(disk);
    create_gaps(disk);

    // All sectors are planned before the first is written, so a layout that can't be stored leaves
    // the disk untouched.
    std::vector<Planned> plan;
    if (!plan_tables(disk, plan)) {
        remove_gaps(disk);
        return -1;
    }
    // The chain first, deepest record first, sector 0 last.
    for (size_t i = 0; i + 1 < plan.size(); ++i) {
        if (disk->ops->write_sectors(disk, plan[i].sector, 1, plan[i].data) != 1) {
            report(DLG_INFO, __LINE__, u"qor_table_write", u"write_sectors failed!, sector=%I64d\n",
                   (INT64)plan[i].sector);
            remove_gaps(disk);
            return -1;
        }
    }
    // Sector 0 makes the new layout visible, so it goes out only when the whole chain is in place.
    if (disk->ops->write_sectors(disk, 0, 1, plan.back().data) != 1) {
        report(DLG_ERROR, __LINE__, u"qor_table_write", u"qor table write: write_sectors failed!!");
        remove_gaps(disk);
        return -1;
    }
    disk->ops->sync(disk);
    remove_gaps(disk);
    return 0;
}

// Walks the extended partition's logicals and then the top-level list, each time keeping track of
// how far the sectors are covered. Old free-space records go first, so repeated calls don't pile
// them up.
int qor_alloc_freespace(_DISK_INFOMATION* disk) {
    if (!disk) return 1;
    qor_remove_freespace(disk);
    if (BACKUP_PARTITION_INFO* x = qor_extended_partition(disk)) {
        // Starts as if the first sector were used, since the first extended boot record lives
        // there. An extended partition 2048-10239 with a logical 4096-8191 gets free space at
        // 2049-4095 and 8192-10239.
        UINT64 p = x->start;
        for (BACKUP_PARTITION_INFO* r = x->first_logical; r; r = r->next) {
            if (r->start > p + 1) {
                if (BACKUP_PARTITION_INFO* f =
                        new_record(disk, p + 1, r->start - 1, PART_FLAG_FREE | PART_FLAG_LOGICAL))
                    insert_before(x->first_logical, r, f);
            }
            // Taking the larger end keeps the covered range from moving back when records overlap.
            p = std::max(p, r->end);
        }
        if (p < x->end) {
            if (BACKUP_PARTITION_INFO* f =
                    new_record(disk, p + 1, x->end, PART_FLAG_FREE | PART_FLAG_LOGICAL))
                insert_before(x->first_logical, nullptr, f);
        }
    }
    const UINT64 total = disk->disk_geometry.total_sectors;
    UINT64 next = 0; // first sector not yet covered (p + 1)
    for (BACKUP_PARTITION_INFO* r = disk->parts; r; r = r->next) {
        if (r->on_image.flags & PART_FLAG_FREE) continue;
        if (r->start > next) {
            if (BACKUP_PARTITION_INFO* f = new_record(disk, next, r->start - 1, PART_FLAG_FREE))
                insert_before(disk->parts, r, f);
        }
        next = std::max(next, r->end + 1);
    }
    // A total of 0 means that the disk's size gives no bound, so no free space is added behind the
    // last partition.
    if (total && next < total) {
        if (BACKUP_PARTITION_INFO* f = new_record(disk, next, total - 1, PART_FLAG_FREE))
            insert_before(disk->parts, nullptr, f);
    }
    return 1;
}

int qor_remove_freespace(_DISK_INFOMATION* disk) {
    remove_flagged(disk, PART_FLAG_FREE);
    return 1;
}

// Clears the active flag in all four slots before setting this one, as boot code looks for a
// single active entry. The other bytes of the sector go back as held in memory.
int qor_restore_set_partition_bootable(BACKUP_PARTITION_INFO* part) {
    if (!part || !qor_partition_is_primary(part) || !entry_in_area(part) || !part->disk || !part->disk->ops)
        return -1;
    BYTE* area = part->table_info->table_buffer;
    for (int i = 0; i < MBR_PART_ENTRIES; ++i) area[MBR_PART_TABLE_OFFSET + 16 * i] = 0;
    part->entry[0] = 0x80;
    _DISK_INFOMATION* disk = part->disk;
    if (disk->ops->open(disk, TRUE, 0) != 0) return -1;
    const bool ok = write_table_area(part);
    disk->ops->close(disk);
    return ok ? 0 : -1;
}

int qor_restore_mbr(BACKUP_PARTITION_INFO* part, const BYTE* code) {
    if (!part || !code || !qor_partition_is_primary(part) || !part->table_info ||
        !part->table_info->table_buffer || !part->disk || !part->disk->ops)
        return -1;
    // Copies everything in front of the partition entries, which includes the disk signature, so
    // the signature in the given code replaces the one in the buffer. The entries themselves stay.
    memcpy(part->table_info->table_buffer, code, MBR_PART_TABLE_OFFSET);
    _DISK_INFOMATION* disk = part->disk;
    if (disk->ops->open(disk, TRUE, 0) != 0) return -1;
    const bool ok = disk->ops->write_sectors(disk, 0, 1, part->table_info->table_buffer) == 1;
    disk->ops->close(disk);
    return ok ? 0 : -1;
}

// Hides the partition on disk by a zero type byte, while memory keeps the real type so that
// qor_restore_part_entry can write it back. Until then disk and memory differ, and a second call
// fails the comparison.
int qor_clear_part_entry(BACKUP_PARTITION_INFO* dest, BYTE* buffer, UINT64* sector) {
    const WCHAR* fn = u"qor_clear_part_entry";
    if (!buffer || !sector) {
        report(DLG_WARNING, __LINE__, fn, u"!pbak_buff || !pSector");
        return -1;
    }
    if (!dest || !table_sector_matches(dest, fn)) return -1;
    _DISK_INFOMATION* disk = dest->disk;
    TABLE_SECTOR_INFO* area = dest->table_info;
    BYTE buff[SECTOR_SIZE];
    if (!disk || !disk->ops || disk->ops->read_sectors(disk, area->table_sector, 1, buff) != 1) {
        report(DLG_WARNING, __LINE__, fn, u"read_sectors failed!!");
        return -1;
    }
    // The caller's copy is filled as soon as the read succeeds, so it may hold the sector even
    // when a later check returns -1.
    memcpy(buffer, buff, SECTOR_SIZE);
    *sector = area->table_sector;
    if (memcmp(area->table_buffer, buff, SECTOR_SIZE) != 0) {
        report(DLG_WARNING, __LINE__, fn,
               u"memcmp((BYTE*)table_sector->table_buffer, buff, SECTOR_SIZE) != 0");
        return -1;
    }
    if (!entry_in_area(dest)) {
        report(DLG_WARNING, __LINE__, fn, u"dest_part->part_entry -- point 2");
        return -1;
    }
    if (memcmp(dest->entry, dest->on_image.part_entry, 16) != 0)
        report(DLG_WARNING, __LINE__, fn, u"dest_part->part_entry -- point 1");
    const BYTE old = dest->entry[4];
    dest->entry[4] = 0;
    const bool ok = write_table_area(dest);
    // Put back whether or not the write worked; the zero is meant for the disk only.
    dest->entry[4] = old;
    if (!ok) {
        report(DLG_WARNING, __LINE__, fn, u"clear part entry: write_sectors failed!!");
        return -1;
    }
    return 0;
}

// Counterpart of qor_clear_part_entry. A nonzero type goes to the disk but not into memory, where
// the old type byte returns after the write.
int qor_restore_part_entry(BACKUP_PARTITION_INFO* dest, BYTE type) {
    const WCHAR* fn = u"qor_restore_part_entry";
    if (!dest || !table_sector_matches(dest, fn)) return -1;
    if (!entry_in_area(dest)) {
        report(DLG_WARNING, __LINE__, fn, u"dest_part->part_entry is wrong...");
        return -1;
    }
    const BYTE old = dest->entry[4];
    if (type) dest->entry[4] = type;
    const bool ok = write_table_area(dest);
    dest->entry[4] = old;
    if (!ok) {
        report(DLG_WARNING, __LINE__, fn, u"restore part entry: write_sectors failed!!");
        return -1;
    }
    return 0;
}

int qor_shrink_unknow_partition_for_restore(BACKUP_PARTITION_INFO* dest, BACKUP_PARTITION_INFO* source) {
    if (!dest || !source || !dest->disk) return -1;
    const UINT64 len = source->length;
    if (len == 0 || len > dest->end - dest->start + 1) {
        report(DLG_ERROR, __LINE__, u"qor_shrink_unknow_partition_for_restore",
               u"destination of %I64u sectors cannot hold a source of %I64u sectors!",
               dest->end - dest->start + 1, len);
        return -1;
    }
    const UINT64 c =
        dest->disk->disk_geometry.sectors_per_cylinder ? dest->disk->disk_geometry.sectors_per_cylinder : 1;
    // Rounds the end up to a cylinder but not past the old end. Start 2048, length 20000 and 16065
    // sectors per cylinder give 32130, so the partition becomes 12130-32129. As the source fits,
    // the new start is never below the old one.
    const UINT64 e = std::min((dest->start + len + c - 1) / c * c, dest->end + 1);
    dest->start = e - len;
    dest->length = len;
    dest->end = e - 1;
    dest->on_image.start = dest->start;
    dest->on_image.sectors = len;
    return set_part_parameter(dest);
}

int qor_shrink_whole_disk_unknow_partition_for_restore(BACKUP_PARTITION_INFO* part) {
    if (!part || !part->fs_type || part->fs_type->type != 0 || !part->private_data) return -1;
    const UINT64 len = ((BACKUP_PARTITION_INFO*)part->private_data)->length;
    // The limit is the end sector plus one, which keeps the start from wrapping below sector 0.
    if (len == 0 || len > part->end + 1) return -1;
    part->length = len;
    // The end stays fixed and the start moves: end 99999 with length 60000 gives start 40000.
    part->start = part->end - len + 1;
    part->on_image.start = part->start;
    part->on_image.sectors = len;
    return 0;
}

// Overwrites earlier letters of the candidates; records that are no candidates are skipped and use
// up no letter. C to Z serve 24 partitions, and any further ones get '?'.
void qor_assign_drive_letter(_DISK_INFOMATION* disk) {
    if (!disk) return;
    CHAR letter = 'C';
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        if (!qor_partition_is_backup(p)) continue;
        p->on_image.letter = letter <= 'Z' ? letter : '?';
        if (letter <= 'Z') ++letter;
    }
}

BACKUP_PARTITION_INFO* qor_drive_letter_to_part2(_DISK_INFOMATION* disk, WCHAR letter) {
    if (!disk) return nullptr;
    const WCHAR want = qor_upcase(letter);
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_backup(p) && qor_upcase((WCHAR)(BYTE)p->on_image.letter) == want) return p;
    return nullptr;
}

// The first match wins, so when several disks carry the same letter the one earlier in the list is
// returned.
BACKUP_PARTITION_INFO* qor_drive_letter_to_part(WCHAR letter) {
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
        if (BACKUP_PARTITION_INFO* p = qor_drive_letter_to_part2(d, letter)) return p;
    return nullptr;
}

// Only the first character counts: "d:\data" and "D" lead to the same partition, and nothing
// checks for a colon.
BACKUP_PARTITION_INFO* qor_path_to_part(const WCHAR* path) {
    if (!path || !path[0]) return nullptr;
    return qor_drive_letter_to_part(path[0]);
}

void qor_disk_partitions_print(_DISK_INFOMATION* disk) {
    if (!disk) return;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
    }
}
