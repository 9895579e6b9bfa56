// Snapshot and partition selection over the disk list and the image storage.
#include "QorSnapSel.h"
#include "QorGrubInst.h"
#include "QorDebug.h"
#include <algorithm>

namespace {

// Covers only a to z, where the capital lies 32 lower: "d" (100) becomes "D" (68). Other
// characters pass unchanged.
WCHAR upper(WCHAR c) {
    return c >= u'a' && c <= u'z' ? (WCHAR)(c - 32) : c;
}

bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The storage emptied and loaded again from the folder's main volumes.
_STORAGE_DATA_* load(const WCHAR* folder, const WCHAR* baseName) {
    // The storage comes from the library and is emptied first, so each load discards what an
    // earlier one put there. Don't keep pointers to its snapshots across a call of this.
    _STORAGE_DATA_* s = libqorimg_get_storage_data();
    libqorimg_unload_image(s);
    return libqorimg_load_image2(s, folder, baseName, TRUE) == 0 ? s : nullptr;
}

// The first partition of the disk that lies exactly where the image partition lay.
BACKUP_PARTITION_INFO* same_place(_DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* image) {
    // Both start and length must agree exactly, and an extended partition does not count even if
    // they do.
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p; p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_active(p) && !(p->on_image.flags & PART_FLAG_EXTENDED) && p->start == image->start &&
            p->length == image->length)
            return p;
    return nullptr;
}

} // namespace

LONG QorFindSysDisk(_DISK_INFOMATION* list) {
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        LONG number = (LONG)d->number;
        // A number that is negative as a LONG names no disk to open, and returning -1 would look
        // like "none found".
        if (number < 0) continue;
        WCHAR path[64];
        swprintf_s(path, 64, u"\\\\.\\PHYSICALDRIVE%d", (int)number);
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
        // A disk that cannot be opened or read is logged and passed over, so one bad drive does
        // not end the search.
        if (h == INVALID_HANDLE_VALUE) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Open disk%d failed.", (int)number);
            continue;
        }
        // Unbuffered reads need a buffer aligned to the drive's sectors; 4096 suits drives with
        // 512-byte and 4096-byte sectors.
        alignas(4096) BYTE sector[512];
        DWORD got = 0;
        BOOL read = ReadFile(h, sector, sizeof sector, &got, nullptr);
        // Closed before the result is looked at, so each way out of the loop body leaves no handle
        // open.
        CloseHandle(h);
        if (!read || got < sizeof sector) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read disk%d failed.", (int)number);
            continue;
        }
        if (IsMyGrldrMbr(sector)) return number;
    }
    return -1;
}

BOOL QorSelectPartByLetter(_DISK_INFOMATION* list, WCHAR letter) {
    if (!list) return FALSE;
    // A partition without a letter must not be taken for the one asked for (0 from a failed query).
    bool wanted = is_letter(letter);
    for (_DISK_INFOMATION* d = list; d; d = d->next) {
        d->selected = FALSE;
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p)) {
            if (!qor_partition_is_backup(p)) continue;
            p->selected = FALSE;
            // Only the low byte of the stored letter is compared, and case is ignored: a stored
            // "D" matches "d".
            if (wanted && upper((WCHAR)(BYTE)p->on_image.letter) == upper(letter)) {
                p->selected = TRUE;
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL QorGetNextBakType(const WCHAR* folder, const WCHAR* baseName, BACKUP_TYPE& type) {
    type = BACKUP_TYPE_BASELINE;
    _STORAGE_DATA_* s = load(folder, baseName);
    if (!s) return FALSE;
    // One baseline anywhere among the snapshots is enough. A folder that loads without one keeps
    // the type set at the start.
    for (DWORD i = 0; i < s->snap_count; ++i)
        if (s->snap_vector[i]->kind == BACKUP_TYPE_BASELINE) type = BACKUP_TYPE_DIFFERENTIAL;
    return TRUE;
}

_STORAGE_DATA_* QorLoadImage(const WCHAR* folder, const WCHAR* baseName) {
    _STORAGE_DATA_* s = load(folder, baseName);
    if (!s) {
        QOR_TRACE(TRACE_ERROR, 0, u"libqorimg_load_image2 failed");
        return nullptr;
    }
    // A load that succeeds but yields no snapshot is a failure here, so a caller that gets a
    // storage can rely on at least one.
    if (!s->snap_vector || !s->snap_count) {
        QOR_TRACE(TRACE_ERROR, 0, u"snap_vector=0x%p, snap_count=%d", (const void*)s->snap_vector,
                  (int)s->snap_count);
        return nullptr;
    }
    // Compared, never subtracted: volume numbers far apart would overflow a difference.
    std::sort(s->snap_vector, s->snap_vector + s->snap_count,
              [](const SNAP_DATA* a, const SNAP_DATA* b) { return a->first_vol < b->first_vol; });
    libqorimg_close_all_image_file(s);
    return s;
}

BACKUP_PARTITION_INFO* QorGetSysPartForRestore(_DISK_INFOMATION* currentDisks,
                                               BACKUP_PARTITION_INFO* imagePart) {
    if (!currentDisks || !imagePart || !imagePart->disk) return nullptr;
    const UINT64 size = imagePart->disk->disk_geometry.total_sectors;
    // One walk over the current disks with two optional filters, the disk's size and the boot
    // loader. The place has to match in every walk.
    auto pass = [&](bool sameSize, bool marked) -> BACKUP_PARTITION_INFO* {
        for (_DISK_INFOMATION* d = currentDisks; d; d = d->next) {
            if (sameSize && d->disk_geometry.total_sectors != size) continue;
            if (marked && !QorIsGrubMbrInstall((LONG)d->number)) continue;
            if (BACKUP_PARTITION_INFO* p = same_place(d, imagePart)) return p;
        }
        return nullptr;
    };
    // The order is the ranking: a later walk counts only if the earlier ones found nothing. A
    // match on a disk with neither the same size nor the boot loader is never returned.
    if (BACKUP_PARTITION_INFO* p = pass(true, true)) return p;
    if (BACKUP_PARTITION_INFO* p = pass(true, false)) return p;
    return pass(false, true);
}

// An empty list gives 0.
DWORD QorGetDiskCountInImage(_DISK_INFOMATION* list) {
    DWORD n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

DWORD QorGetPartCountInDisk(_DISK_INFOMATION* disk) {
    if (!disk) return 0;
    DWORD n = 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p; p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_backup(p)) ++n;
    return n;
}
