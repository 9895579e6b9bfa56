// The USB stick's partition table and the disk rescan.
#include "UsbTable.h"

#include "QorDebug.h"
#include "QorDisk.h"
#include "QorDlg.h"
#include "QorHeap.h"
#include "QorLang.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "partition.h"
#include "win_disk.h"

#include <qorwin/ioctl.h>

#include <cstring>
#include <string>

namespace {

void box(const WCHAR* text) {
    QorMsgBox(text, MSGBOX_ERROR);
}

// The drive letter of a Windows path ("X:..."), or 0.
WCHAR path_letter(const WCHAR* path) {
    // path[0] is tested before path[1], so an empty path is not read past its end. A network path
    // has a backslash in second place and gives 0; "c:\temp" gives 'C'.
    if (!path || !path[0] || path[1] != u':') return 0;
    WCHAR c = path[0];
    if (c >= u'a' && c <= u'z') c = WCHAR(c - u'a' + u'A');
    return (c >= u'A' && c <= u'Z') ? c : 0;
}

// Whether the volume of the letter has an extent on the disk with this number.
bool letter_on_disk(WCHAR letter, DWORD number) {
    WCHAR device[8];
    _snwprintf(device, 8, u"\\\\.\\%c:", letter);
    // Without a trailing backslash the name opens the volume itself, not its root folder. Six
    // characters and the terminator fit the 8 of device.
    HANDLE h = CreateFileW(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BYTE out[1024];
    DWORD got = 0;
    bool on = false;
    // The count is read only when the reply is long enough to hold it. A volume can span several
    // disks, so each extent is looked at.
    if (DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out, sizeof out, &got, nullptr) &&
        got >= offsetof(VOLUME_DISK_EXTENTS, Extents)) {
        DWORD count = 0;
        memcpy(&count, out, sizeof count);
        for (DWORD i = 0; i < count; ++i) {
            const size_t at = offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT);
            // The loop is bounded by the bytes that were returned as well as by the count, so no
            // extent is read from the unfilled part of out.
            if (at + sizeof(DISK_EXTENT) > got) break;
            DISK_EXTENT e;
            memcpy(&e, out + at, sizeof e);
            if (e.DiskNumber == number) on = true;
        }
    }
    CloseHandle(h);
    return on;
}

// The descriptor's string at offset followed by a blank, as the disk scan builds a model.
void append_string(std::string& text, const BYTE* d, DWORD size, DWORD offset) {
    // Offset 0 is how the descriptor says it has no such string; an offset past the returned bytes
    // is not followed.
    if (!offset || offset >= size) return;
    const BYTE* s = d + offset;
    // The search for the terminator stays inside the reply. A string that does not end there is
    // dropped, and an empty one adds no blank.
    const BYTE* end = static_cast<const BYTE*>(memchr(s, 0, size - offset));
    if (!end || end == s) return;
    text.append(reinterpret_cast<const char*>(s), size_t(end - s));
    text += ' ';
}

// The device's length in sectors and the model its storage descriptor names ("" when it names none).
bool device_identity(const WCHAR* device, UINT64* sectors, std::u16string* model) {
    HANDLE h = CreateFileW(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    GET_LENGTH_INFORMATION len{};
    // This query alone decides the return value. When the property query below fails, the model
    // just stays empty, which UsbDiskRefusal takes as nothing to compare.
    const bool ok = DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n, nullptr);
    *sectors = ok ? UINT64(len.Length.QuadPart) / SECTOR_SIZE : 0;
    std::string text;
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = StorageDeviceProperty;
    q.QueryType = PropertyStandardQuery;
    BYTE out[512];
    if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, sizeof out, &n, nullptr)) {
        STORAGE_DEVICE_DESCRIPTOR d{};
        // A reply shorter than the structure leaves the remaining offsets 0, and append_string
        // skips those.
        memcpy(&d, out, std::min<size_t>(n, sizeof d));
        // Order and blanks matter because the result is compared whole with the recorded model:
        // "ABC", "Stick" and "1.0" give "ABC Stick 1.0 " with the last blank kept.
        append_string(text, out, n, d.VendorIdOffset);
        append_string(text, out, n, d.ProductIdOffset);
        append_string(text, out, n, d.ProductRevisionOffset);
    }
    CloseHandle(h);
    model->clear();
    if (!text.empty()) {
        WCHAR wide[129] = {};
        QorCharToTChar(text.c_str(), wide, 128);
        wide[128] = 0;
        *model = wide;
    }
    return ok;
}

} // namespace

// The disk is cut down to whole cylinders and the partition runs from sector 63 to the end of the
// last one. With 255 x 63 = 16,065 sectors a cylinder, 7,864,320 sectors give 489 cylinders,
// 7,855,785 usable sectors and a length of 7,855,722, which is FAT32. *layout is written only on
// success.
BOOL UsbTableLayout(const QOR_DISK_GEOMETRY& geometry, USB_TABLE_LAYOUT* layout) {
    const UINT64 total = geometry.total_sectors;
    if (total <= USB_MIN_DISK_SECTORS) return FALSE;
    USB_TABLE_LAYOUT l{};
    l.tracks_per_cylinder = geometry.tracks_per_cylinder;
    l.sectors_per_track = geometry.sectors_per_track;
    // One zero replaces both values, so a reported pair is never mixed with a default. It also
    // keeps the division below from dividing by 0.
    if (!l.tracks_per_cylinder || !l.sectors_per_track) {
        l.tracks_per_cylinder = 255;
        l.sectors_per_track = 63;
    }
    const UINT64 cylinder = UINT64(l.tracks_per_cylinder) * l.sectors_per_track;
    l.cylinders = total / cylinder;
    l.usable = l.cylinders * cylinder;
    // A geometry whose cylinder is larger than the disk leaves no room after sector 63.
    if (l.usable <= USB_PART_START) return FALSE;
    l.length = l.usable - USB_PART_START;
    // Both branches end at the same limit: 250,000,000 sectors give a length of 249,987,402, which
    // is cut to 128,000,000 as FAT32. The sectors behind the partition stay unused.
    if (l.length >= 0x100000000ull) {
        l.length = USB_MAX_PART_SECTORS;
        l.type = PART_TYPE_FAT32;
    } else {
        l.type = l.length <= USB_FAT16_MAX_SECTORS ? PART_TYPE_FAT16 : PART_TYPE_FAT32;
        if (l.length > USB_MAX_PART_SECTORS) l.length = USB_MAX_PART_SECTORS;
    }
    *layout = l;
    return TRUE;
}

// Only reads, from the cheapest check to the dearest: the record's own fields, then the volumes of
// the system's folders, then the device itself. The first reason found is the one returned.
CString UsbDiskRefusal(_DISK_INFOMATION* disk, WCHAR letter) {
    CString text;
    if (!disk) {
        text.Format(u"Drive %c: has no disk.", letter);
        return text;
    }
    if (!disk->removable) {
        text.Format(u"Drive %c: is not on a removable disk, its disk is not partitioned.", letter);
        return text;
    }
    // Folders of the running system that the new table would wipe out.
    WCHAR system[MAX_PATH] = {}, windows[MAX_PATH] = {}, temp[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    GetWindowsDirectoryW(windows, MAX_PATH);
    GetTempPathW(MAX_PATH, temp);
    const WCHAR* folders[] = {system, windows, g_strAppPath, temp};
    for (const WCHAR* folder : folders) {
        const WCHAR l = path_letter(folder);
        // Disk numbers are compared, not letters, so a folder on another partition of the same
        // disk is found too: temp on E: refuses D: when both share a disk.
        if (l && letter_on_disk(l, disk->number)) {
            text.Format(u"The disk of drive %c: holds %s, it is not partitioned.", letter, folder);
            return text;
        }
    }
    // The records come from one scan per run: the stick may have been swapped since.
    UINT64 sectors = 0;
    std::u16string model;
    const bool known = device_identity(disk->device, &sectors, &model);
    // A device that names no model is judged by its length alone. One that names a model the
    // record lacks counts as changed.
    const bool model_differs = !model.empty() && (!disk->model || model != disk->model);
    if (!known || sectors != disk->disk_geometry.total_sectors || model_differs) {
        text.Format(u"The disk of drive %c: has changed since the disks were analyzed, it is not partitioned.",
                    letter);
        return text;
    }
    return text;
}

BOOL CreateUsbPartitionTable(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO** part, WCHAR letter) {
    if (!disk || !part) return FALSE;
    // Checked before anything is touched, so a refused disk stays mounted and keeps its records.
    const CString refusal = UsbDiskRefusal(disk, letter);
    if (!refusal.IsEmpty()) {
        QOR_TRACE(TRACE_ERROR, 0, u"%s", refusal.GetString());
        box(refusal);
        box(u"CreateUsbPartitionTable failed!");
        return FALSE;
    }
    // 1. The stick's volume must be locked and dismounted before its sectors change.
    if (*part && qor_umount_part(*part) != 0) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"dismounting drive %c: failed", letter);
        box(u"create usb partition table failed!");
        box(u"CreateUsbPartitionTable failed!");
        return FALSE;
    }
    // 2. The old records go (the page's pointer with them).
    qor_release_disk_partitions(disk);
    *part = nullptr;
    // 3, 4. Geometry, length and type.
    USB_TABLE_LAYOUT layout;
    // A failure from here to the table write leaves the stick's sectors as they were, but its old
    // records are already released and *part is NULL.
    if (!UsbTableLayout(disk->disk_geometry, &layout)) {
        box(u"create usb partition table failed!");
        box(u"CreateUsbPartitionTable failed!");
        return FALSE;
    }
    // 5. The new record.
    auto* rec = static_cast<BACKUP_PARTITION_INFO*>(libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO)));
    if (!rec) {
        box(u"create usb partition table failed, pTemp=null!");
        box(u"CreateUsbPartitionTable failed!");
        return FALSE;
    }
    // Fields not set below start as 0, among them the letter, which is filled in only after the
    // table is written.
    memset(rec, 0, sizeof *rec);
    rec->start = USB_PART_START;
    rec->on_image.start = USB_PART_START;
    rec->length = layout.length;
    rec->on_image.sectors = layout.length;
    // The end is the partition's last sector, not the one after it: 63 + 7,855,722 - 1 =
    // 7,855,784, the last of 7,855,785 usable sectors.
    rec->end = USB_PART_START + layout.length - 1;
    rec->on_image.boot_flag = 1;
    rec->on_image.type = layout.type;
    rec->on_image.flags = 0;
    rec->on_image.dev_num = 1;
    rec->disk = disk;
    rec->owns_private_data = 0;
    // INVALID_HANDLE_VALUE is not 0, so the memset does not cover it.
    rec->vss_handle = INVALID_HANDLE_VALUE;
    rec->ops = qor_get_part_operation();
    // A record that could not be added is still ours to free. Once added it belongs with the
    // disk's records, so the later failures return without freeing it.
    if (!qor_part_add(disk, rec)) {
        libqorpub_xfree(rec);
        box(u"create usb partition table failed, pTemp=null!");
        box(u"CreateUsbPartitionTable failed!");
        return FALSE;
    }
    disk->whole_disk_volume = FALSE;

    // 6. The table, and sectors 1 to 62 cleared: a stick formatted without a table keeps its old reserved
    // sectors there, which the boot-loader install refuses.
    if (!disk->ops || !disk->ops->open || disk->ops->open(disk, TRUE, 0) != 0) {
        box(u"open usb disk failed!");
        return FALSE;
    }
    // The table goes first; the clearing then starts at sector 1, behind it.
    bool written = qor_table_write(disk) == 0;
    if (written) {
        static const BYTE zeros[(USB_PART_START - 1) * SECTOR_SIZE] = {};
        // The 62 sectors end right before the partition at 63. A short count is a failure, and
        // sync runs only after a full write.
        written = disk->ops->write_sectors(disk, 1, DWORD(USB_PART_START - 1), zeros) ==
                      INT(USB_PART_START - 1) &&
                  disk->ops->sync(disk) == 0;
    }
    // Closed after success and failure alike, and before the device is opened a second time below.
    disk->ops->close(disk);
    if (!written) {
        box(u"write usb disk partition table failed!");
        return FALSE;
    }
    // 7. The system reads the new table.
    HANDLE h = CreateFileW(disk->device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
    // The table is already on the stick, so neither a failed open nor a failed update makes the
    // call fail.
    if (h != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        DeviceIoControl(h, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &n, nullptr);
        CloseHandle(h);
    }
    // 8. The stick's partition is the new record.
    BACKUP_PARTITION_INFO* first = qor_disk_next_partition(disk, nullptr);
    // *part is still NULL on this path, as on each failure after the release.
    if (!first) {
        box(u"m_ppart is null!");
        return FALSE;
    }
    first->on_image.letter = CHAR(letter);
    *part = first;
    return TRUE;
}

BOOL UsbRescanDisks() {
    // The name is joined without a separator, so g_strAppPath must end in a backslash.
    CString path = CString(g_strAppPath) + u"scripts.txt";
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Create file '%s' failed.", path.GetString());
        return FALSE;
    }
    static const char script[] = "Rescan\r\nExit\r\n";
    DWORD written = 0;
    // The terminating zero is left out: 14 bytes are written, and fewer count as a failure.
    if (!WriteFile(h, script, DWORD(sizeof script - 1), &written, nullptr) || written != sizeof script - 1) {
        CloseHandle(h);
        return FALSE;
    }
    // Quoted: the program folder may hold blanks.
    const BOOL ok = QorRunProgram(CString(u"diskpart.exe /s \"") + path + u"\"", INFINITE, SW_HIDE);
    // Closing deletes the script, so the handle is held until QorRunProgram has returned.
    CloseHandle(h);
    return ok;
}
