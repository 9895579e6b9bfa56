// Shadow-copy reads of a partition.
#include "vss_func.h"
#include "QorDebug.h"
#include "QorDiskStrings.h"
#include "QorGui.h"
#include "QorHeap.h"
#include "QorSys.h"
#include "QorVss.h"
#include "win_disk.h"
#include <algorithm>
#include <cstring>

namespace {

// The bounce sector of shadow byte reads.
BYTE g_bounce[SECTOR_SIZE];

// Both null and INVALID_HANDLE_VALUE count as closed, so the callers need only one test before
// they read or close.
bool handle_open(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Puts the record back to reading the live disk. Every resource is tested and then reset, so a
// second call finds nothing to free or close. On entry vss_path must be null or a heap string.
void clear_state(BACKUP_PARTITION_INFO* part) {
    part->vss_active = 0;
    if (part->vss_path) {
        libqorpub_xfree(part->vss_path);
        part->vss_path = nullptr;
    }
    if (handle_open(part->vss_handle)) CloseHandle(part->vss_handle);
    part->vss_handle = INVALID_HANDLE_VALUE;
}

WCHAR* heap_copy(const CString& s) {
    // The count includes the terminator: a path of 3 characters takes 4 WCHARs. The copy belongs
    // to the partition record until clear_state frees it; null means the allocation failed.
    const size_t n = s.str().size() + 1;
    WCHAR* p = (WCHAR*)libqorpub_xmalloc(n * sizeof(WCHAR));
    if (p) memcpy(p, s.GetString(), n * sizeof(WCHAR));
    return p;
}

// Whether the letter's volume can be shadowed: a file system the shadow service handles, and a size.
bool volume_supported(WCHAR letter) {
    // A partition without a letter carries '?', which stops here before any system call is made.
    if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) return false;
    const WCHAR root[] = {letter, u':', u'\\', 0};
    WCHAR fs[64] = {};
    if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs, 64)) return false;
    if (lstrcmpiW(fs, u"NTFS") != 0 && lstrcmpiW(fs, u"FAT") != 0 && lstrcmpiW(fs, u"FAT32") != 0)
        return false;
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(root, nullptr, &total, nullptr)) return false;
    // Whole sectors are counted, so a total below 512 bytes gives 0 and is refused.
    return total.QuadPart / SECTOR_SIZE > 0;
}

// Without a channel the text goes only to the trace written by the caller.
void tell(const std::u16string& text) {
    THREAD_GUI_DATA* gui = libqordisk_get_thread_gui();
    if (!gui || !gui->ops) return;
    gui->ops->set_prompt_message(gui, text.c_str());
    gui->ops->append_message_to_info_box(gui, text.c_str());
    gui->ops->update_percentage(gui);
}

} // namespace

int qor_vss_part_shadowed(const BACKUP_PARTITION_INFO* part) {
    return part && part->vss_active && part->vss_path;
}

int qor_vss_part_init(BACKUP_PARTITION_INFO* part) {
    // This return comes before anything is touched or reported, so the record keeps its state.
    if (QorOsIs2000()) return 0;
    clear_state(part);
    // The process holds one shadow copy, so a copy made for another partition ends here too.
    QorStopVss();

    // The step through BYTE prevents sign extension: a char of 0xE9 becomes 0x00E9, not 0xFFE9.
    const WCHAR letter = (WCHAR)(BYTE)part->on_image.letter;
    CString result;
    if (!volume_supported(letter)) {
        result = u"VSS_VOLUME_ERROR";
    } else {
        // The shadow device covers the whole partition, so every used sector past the file system's own
        // clusters (a FAT volume's tail, NTFS's backup boot sector) reads as it is on the disk.
        part->vss_size = part->length;
        // result has two uses: the path of the shadow device after success, the reason shown in
        // the message after a failure.
        part->vss_active = QorStartVss(letter, result);
        if (part->vss_active) {
            part->vss_path = heap_copy(result);
            if (!part->vss_path) {
                // Without a stored path no read could reach the copy, so it is released and the
                // partition stays live.
                QorStopVss();
                part->vss_active = 0;
                result = u"VSS_OUT_OF_MEMORY";
            }
        }
    }

    std::u16string text = part->vss_active
                              ? qor_format(qor_runtime_format(QorDiskString(STR_CREATE_VSS_DONE)), letter)
                              : qor_format(qor_runtime_format(QorDiskString(STR_CREATE_VSS_FAILED)), letter,
                                           result.GetString());
    text += u"\r\n";
    QOR_TRACE(TRACE_INFO, 0, u"%s", text.c_str());
    tell(text);
    return part->vss_active;
}

// The device handle is closed before the copy behind it is released.
void qor_vss_part_uninit(BACKUP_PARTITION_INFO* part) {
    if (!part) return;
    clear_state(part);
    QorStopVss();
}

// Needs vss_path to be set. An earlier handle is closed first, so opening twice does not leak one.
int qor_vss_part_open(BACKUP_PARTITION_INFO* part) {
    if (handle_open(part->vss_handle)) CloseHandle(part->vss_handle);
    part->vss_handle = INVALID_HANDLE_VALUE;
    for (;;) {
        HANDLE h = CreateFileW(part->vss_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            part->vss_handle = h;
            return 0;
        }
        if (!qor_disk_retry(STR_DISK_OPEN_FAILED)) return -1;
    }
}

int qor_vss_part_close(BACKUP_PARTITION_INFO* part) {
    int r = 0;
    if (handle_open(part->vss_handle) && !CloseHandle(part->vss_handle)) r = -1;
    // The handle is forgotten even when closing it failed, so a second call returns 0.
    part->vss_handle = INVALID_HANDLE_VALUE;
    return r;
}

int vss_part_read_sectors(BACKUP_PARTITION_INFO* part, UINT64 sector, DWORD count, void* buffer,
                          INT* result) {
    if (!qor_vss_part_shadowed(part)) return 0;
    if (!handle_open(part->vss_handle)) {
        *result = -1;
        // Answers 1, not 0: a shadowed partition that is not open is a failure, and the caller
        // must not fall back to the changing live disk.
        return 1;
    }
    if (count == 0) {
        *result = 0;
        return 1;
    }
    const UINT64 last = sector + count; // one past the range
    // The sectors of the range that lie past the volume. With vss_size 1000, sector 996 and count
    // 8, last is 1004 and over is 4. The cap at count matters when the range starts beyond the
    // end: sector 2000 would otherwise give 1008.
    const UINT64 over = last > part->vss_size ? std::min<UINT64>(last - part->vss_size, count) : 0;
    if (over >= count) {
        memset(buffer, 0, (size_t)count * SECTOR_SIZE);
        *result = (INT)count;
        return 1;
    }
    const DWORD m = count - (DWORD)over;
    THREAD_GUI_DATA* gui = libqordisk_get_thread_gui();
    for (;;) {
        LARGE_INTEGER at;
        // The position is set again on each attempt, because a failed or short read may have moved
        // it.
        at.QuadPart = (LONGLONG)(sector * SECTOR_SIZE);
        if (!SetFilePointerEx(part->vss_handle, at, nullptr, FILE_BEGIN)) {
            if (gui && gui->ops) gui->ops->report_error(gui);
            if (!qor_disk_retry(STR_DISK_SEEK_FAILED)) break;
            continue;
        }
        DWORD done = 0;
        const DWORD bytes = m * SECTOR_SIZE;
        // A short read counts as a failure too, so the caller gets the whole range or -1.
        if (ReadFile(part->vss_handle, buffer, bytes, &done, nullptr) && done == bytes) {
            if (over) memset((BYTE*)buffer + (size_t)m * SECTOR_SIZE, 0, (size_t)over * SECTOR_SIZE);
            *result = (INT)count;
            return 1;
        }
        if (gui && gui->ops) gui->ops->report_error(gui);
        qor_disk_report(gui, DLG_ERROR, u"vss_func", __LINE__, u"vss_part_read_sectors",
                        u"Reading failed, dev=%s, vss_size=%I64d, sector=%I64d, count=%d", part->vss_path,
                        (INT64)part->vss_size, (INT64)sector, (INT)m);
        if (!qor_disk_retry(STR_DISK_READ_FAILED)) break;
    }
    *result = -1;
    return 1;
}

// Splits the range into a partial first sector, whole sectors and a partial last one. Offset 700
// with 1000 bytes starts 188 bytes into sector 1: 324 bytes of head, one whole sector, 164 bytes
// of tail. After a failed piece *result holds the bytes of the pieces before it.
int vss_part_pos_read(BACKUP_PARTITION_INFO* part, UINT64 offset, DWORD bytes, void* buffer, INT* result) {
    if (!qor_vss_part_shadowed(part)) return 0;
    if (!handle_open(part->vss_handle)) {
        *result = -1;
        return 1;
    }
    THREAD_GUI_DATA* gui = libqordisk_get_thread_gui();
    BYTE* out = (BYTE*)buffer;
    DWORD done = 0;
    UINT64 sector = offset / SECTOR_SIZE;
    const DWORD within = (DWORD)(offset % SECTOR_SIZE);
    INT n = 0;
    if (within && bytes) { // head
        // The request may end inside its first sector: offset 100 with 10 bytes takes 10, not 412.
        const DWORD take = std::min<DWORD>(SECTOR_SIZE - within, bytes);
        if (!vss_part_read_sectors(part, sector, 1, g_bounce, &n) || n != 1) {
            qor_disk_report(gui, DLG_ERROR, u"vss_func", __LINE__, u"vss_part_pos_read",
                            u"vss part pos read: nret != 1 11111");
            *result = 0;
            return 1;
        }
        memcpy(out, g_bounce + within, take);
        done += take;
        ++sector;
    }
    const DWORD middle = (bytes - done) / SECTOR_SIZE;
    if (middle) {
        // Whole sectors go straight into the caller's buffer without the bounce copy.
        if (!vss_part_read_sectors(part, sector, middle, out + done, &n) || n != (INT)middle) {
            qor_disk_report(gui, DLG_ERROR, u"vss_func", __LINE__, u"vss_part_pos_read",
                            u"vss part read: nret != nCount");
            *result = (INT)done;
            return 1;
        }
        done += middle * SECTOR_SIZE;
        sector += middle;
    }
    if (done < bytes) { // tail
        if (!vss_part_read_sectors(part, sector, 1, g_bounce, &n) || n != 1) {
            qor_disk_report(gui, DLG_ERROR, u"vss_func", __LINE__, u"vss_part_pos_read",
                            u"vss part read: nret != 1 2222");
            *result = (INT)done;
            return 1;
        }
        memcpy(out + done, g_bounce, bytes - done);
        done = bytes;
    }
    *result = (INT)done;
    return 1;
}
