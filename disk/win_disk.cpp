// Physical disks and sector I/O.
#include "win_disk.h"
#include "QorDebug.h"
#include "QorDiskStrings.h"
#include "QorHeap.h"
#include "QorPub.h"
#include "disk_list.h"
#include <algorithm>
#include <cstring>
#include <string>

namespace {

// ---- module state ----

THREAD_GUI_DATA* g_gui = nullptr;
// The caller's message buffer, which must hold QOR_MSG_BUFFER_CHARS characters. While it is null,
// qor_disk_report_v does nothing.
WCHAR* g_buffer = nullptr;
// The caller's flag that an error box was already shown. While it is null, no error box is held
// back.
int* g_reported = nullptr;

// Scratch sectors for the unaligned ends of byte transfers; their contents mean nothing between
// calls.
BYTE g_read_bounce[SECTOR_SIZE];
BYTE g_write_bounce[SECTOR_SIZE];

// Where a drive letter's volume begins, in sectors from the start of its disk.
// qor_get_partition_dev_name matches partitions against disk and start.
struct VolumeEntry {
    char letter;
    DWORD disk;
    DWORD start; // sectors
    DWORD sectors;
};
// One entry per letter A..Z at most.
VolumeEntry g_volumes[QOR_MAX_VOLUMES];
// Entries at or past this count are left over from an earlier rebuild and must not be read.
int g_volume_count = 0;

constexpr DWORD kRetryCancel = DLG_RETRY | DLG_CANCEL; // 80
constexpr const WCHAR* kSource = u"win_disk";

// Null and INVALID_HANDLE_VALUE both mean that nothing is open.
bool valid(HANDLE h) {
    return h && h != INVALID_HANDLE_VALUE;
}

void report_last_error() {
    if (g_gui && g_gui->ops) g_gui->ops->report_error(g_gui);
}

// ---- physical-disk operations ----

INT64 disk_seek(_DISK_INFOMATION* disk, UINT64 offset) {
    // The offset is in bytes, unlike the sector numbers of the read and write calls.
    if (!disk || !valid(disk->handle)) return -1;
    LARGE_INTEGER d, pos;
    d.QuadPart = (LONGLONG)offset;
    if (!SetFilePointerEx(disk->handle, d, &pos, FILE_BEGIN)) return -1;
    return pos.QuadPart;
}

INT64 disk_tell(_DISK_INFOMATION* disk) {
    if (!disk || !valid(disk->handle)) return -1;
    // A move of zero bytes from the current position changes nothing but reports where the pointer
    // is.
    LARGE_INTEGER zero{}, pos;
    if (!SetFilePointerEx(disk->handle, zero, &pos, FILE_CURRENT)) return -1;
    return pos.QuadPart;
}

INT64 disk_get_sectors(_DISK_INFOMATION* disk) {
    return disk ? (INT64)disk->disk_geometry.total_sectors : 0;
}

// One attempt: the bytes moved (0 after a failed seek or transfer, each reported as the last error).
UINT64 transfer_once(_DISK_INFOMATION* disk, UINT64 sector, UINT64 bytes, void* buffer, bool writing) {
    // A closed disk moves nothing and leaves no system error to report; sectors_io sees the
    // missing bytes as a failure.
    if (!valid(disk->handle)) return 0;
    LARGE_INTEGER d, pos;
    d.QuadPart = (LONGLONG)(sector * SECTOR_SIZE);
    if (!SetFilePointerEx(disk->handle, d, &pos, FILE_BEGIN) || pos.QuadPart == -1) {
        report_last_error();
        return 0;
    }
    // Large transfers go in pieces of at most 1 GiB, so no byte count is cut to 32 bits.
    UINT64 done = 0;
    while (done < bytes) {
        // A transfer of 2.5 GiB runs as pieces of 1, 1 and 0.5 GiB. A piece that moves less than
        // asked is continued from where it stopped.
        DWORD piece = (DWORD)std::min<UINT64>(bytes - done, 1u << 30), moved = 0;
        BOOL ok = writing ? WriteFile(disk->handle, (const BYTE*)buffer + done, piece, &moved, nullptr)
                          : ReadFile(disk->handle, (BYTE*)buffer + done, piece, &moved, nullptr);
        if (!ok) {
            report_last_error();
            // The pieces already moved are not counted, since the caller repeats the whole
            // transfer anyway.
            return 0;
        }
        // A call that succeeds without moving a byte, as at the end of a device, would repeat
        // forever. The short total makes the caller treat it as a failure.
        if (moved == 0) break;
        done += moved;
    }
    return done;
}

// All or nothing: returns count, or 0 once the attempts end. A count of 0 matches on the first
// pass and also returns 0, without a report.
INT sectors_io(_DISK_INFOMATION* disk, UINT64 sector, DWORD count, void* buffer, bool writing) {
    if (!disk) return 0;
    const UINT64 bytes = (UINT64)count * SECTOR_SIZE;
    while (true) {
        // Each retry starts again at the first sector, so a write may put the same data down
        // twice.
        if (transfer_once(disk, sector, bytes, buffer, writing) == bytes) return (INT)count;
        // With no channel there is nobody to ask, so the first failure is final.
        if (!g_gui) return 0;
        if (writing)
            qor_disk_report(g_gui, DLG_ERROR, kSource, __LINE__, u"disk_write_sectors",
                            u"Writting failed, dev=%s, sector=%I64d, count=%d", (const WCHAR*)disk->device,
                            (INT64)sector, (int)count);
        else
            qor_disk_report(g_gui, DLG_ERROR, kSource, __LINE__, u"disk_read_sectors",
                            u"Reading failed, dev=%s, sector=%I64d, count=%d", (const WCHAR*)disk->device,
                            (INT64)sector, (int)count);
        if (!qor_disk_retry(writing ? STR_DISK_WRITE_FAILED : STR_DISK_READ_FAILED)) return 0;
    }
}

INT disk_read_sectors(_DISK_INFOMATION* disk, UINT64 sector, DWORD count, void* buffer) {
    return sectors_io(disk, sector, count, buffer, false);
}

INT disk_write_sectors(_DISK_INFOMATION* disk, UINT64 sector, DWORD count, const void* buffer) {
    return sectors_io(disk, sector, count, const_cast<void*>(buffer), true);
}

// Serves any byte range from sector reads and returns the bytes delivered. Offset 1000 with 600
// bytes starts 488 bytes into sector 1: 24 bytes from there, then sector 2 whole, then 64 bytes of
// sector 3.
INT disk_pos_read(_DISK_INFOMATION* disk, UINT64 offset, DWORD bytes, void* buffer) {
    if (!bytes) return 0;
    BYTE* out = (BYTE*)buffer;
    UINT64 sector = offset / SECTOR_SIZE;
    DWORD done = 0;
    // done is captured by reference, so a failure returns what the earlier steps had already
    // copied out.
    auto fail = [&](int line) {
        qor_disk_report(g_gui, DLG_ERROR, kSource, line, u"disk_pos_read", u"disk pos read: nret != 1 11111");
        return (INT)done;
    };
    if (DWORD within = (DWORD)(offset % SECTOR_SIZE)) {
        if (disk_read_sectors(disk, sector, 1, g_read_bounce) != 1) return fail(__LINE__);
        // The smaller value wins when the range ends in its first sector: offset 100 with 10 bytes
        // gives 10.
        done = std::min<DWORD>(SECTOR_SIZE - within, bytes);
        memcpy(out, g_read_bounce + within, done);
        ++sector;
    }
    if (DWORD whole = (bytes - done) / SECTOR_SIZE) {
        // Only the partial ends pass through the bounce sector; this read fills the caller's
        // buffer directly.
        if (disk_read_sectors(disk, sector, whole, out + done) != (INT)whole) return fail(__LINE__);
        done += whole * SECTOR_SIZE;
        sector += whole;
    }
    if (DWORD rest = bytes - done) {
        if (disk_read_sectors(disk, sector, 1, g_read_bounce) != 1) return fail(__LINE__);
        memcpy(out + done, g_read_bounce, rest);
        done += rest;
    }
    return (INT)done;
}

// Partial sectors are read, patched and written back, so the bytes around the range survive.
// Offset 500 with 1100 bytes patches the last 12 bytes of sector 0, writes sectors 1 and 2 whole
// and patches the first 64 bytes of sector 3. After a failure the earlier pieces are already on
// the disk, and the return value counts them.
INT disk_pos_write(_DISK_INFOMATION* disk, UINT64 offset, DWORD bytes, const void* buffer) {
    if (!bytes) return 0;
    const BYTE* in = (const BYTE*)buffer;
    UINT64 sector = offset / SECTOR_SIZE;
    DWORD done = 0;
    // The line numbers passed in are fixed values, not __LINE__, so moving this code does not
    // change the reported text.
    auto fail = [&](int line, const WCHAR* text) {
        qor_disk_report(g_gui, DLG_ERROR, kSource, line, u"disk_pos_write", u"%s", text);
        return (INT)done;
    };
    if (DWORD within = (DWORD)(offset % SECTOR_SIZE)) {
        // The sector must be read first: without it the write would replace the bytes before the
        // range with old scratch contents.
        if (disk_read_sectors(disk, sector, 1, g_write_bounce) != 1)
            return fail(202, u"disk read write: nret != 1 11111");
        DWORD n = std::min<DWORD>(SECTOR_SIZE - within, bytes);
        memcpy(g_write_bounce + within, in, n);
        if (disk_write_sectors(disk, sector, 1, g_write_bounce) != 1)
            return fail(214, u"disk pos write: nret != 1 11111");
        done = n;
        ++sector;
    }
    if (DWORD whole = (bytes - done) / SECTOR_SIZE) {
        if (disk_write_sectors(disk, sector, whole, in + done) != (INT)whole)
            return fail(235, u"disk pos write: nret != nCount");
        done += whole * SECTOR_SIZE;
        sector += whole;
    }
    if (DWORD rest = bytes - done) {
        // The same applies at the end: the bytes after the range must keep their disk contents.
        if (disk_read_sectors(disk, sector, 1, g_write_bounce) != 1)
            return fail(250, u"disk pos write: nret != 1 2222");
        memcpy(g_write_bounce, in + done, rest);
        if (disk_write_sectors(disk, sector, 1, g_write_bounce) != 1)
            return fail(259, u"disk pos write: nret != 1 2222");
        done += rest;
    }
    return (INT)done;
}

INT disk_sync(_DISK_INFOMATION* disk) {
    // A closed disk is an error here, while disk_close accepts it as done.
    if (!disk || !valid(disk->handle)) return -1;
    return FlushFileBuffers(disk->handle) ? 0 : -1;
}

// A failed close keeps the handle in the record, so the call can be repeated. INVALID_HANDLE_VALUE
// is the closed state, which QorDetectOneDisk sets in every new record.
INT disk_close(_DISK_INFOMATION* disk) {
    if (!disk) return 0;
    if (disk->handle != INVALID_HANDLE_VALUE) {
        if (!CloseHandle(disk->handle)) return -1;
        disk->handle = INVALID_HANDLE_VALUE;
    }
    return 0;
}

INT disk_open(_DISK_INFOMATION* disk, BOOL writable, DWORD reserved) {
    (void)reserved;
    if (!disk) return -1;
    // A disk that is already open is closed first, so a call with another writable value changes
    // the access.
    disk_close(disk);
    // Read access is requested for writing too, because disk_pos_write reads the partial sectors
    // it patches.
    const DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    while (true) {
        disk->handle = CreateFileW(disk->device, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (disk->handle != INVALID_HANDLE_VALUE) return 0;
        if (!qor_disk_retry(STR_DISK_OPEN_FAILED)) return -1;
    }
}

// ---- detection ----

// The model text: the strings at the descriptor's offsets, each present one followed by a blank.
void append_descriptor_string(std::string& text, const BYTE* d, DWORD size, DWORD offset) {
    // Offset 0 means the descriptor has no such string; an offset at or past size points outside
    // the bytes the driver returned.
    if (!offset || offset >= size) return;
    const BYTE* s = d + offset;
    // The search stops at the end of the returned data, so a missing terminator cannot lead past
    // it.
    const BYTE* end = (const BYTE*)memchr(s, 0, size - offset);
    if (!end || end == s) return; // unterminated or empty
    text.append((const char*)s, (size_t)(end - s));
    text += ' ';
}

DWORD disk_type_of_bus(DWORD bus) {
    if (bus == BusTypeScsi) return DEVICE_SCSI;
    // Relies on the DEVICE_ values from DEVICE_ATAPI on following the order of the Windows bus
    // types. BusTypeAtapi is 2 and BusTypeUsb is 7, so USB gives DEVICE_ATAPI + 5.
    if (bus >= BusTypeAtapi && bus <= BusTypeSata) return DEVICE_ATAPI + (bus - BusTypeAtapi);
    return DEVICE_UNKNOWN;
}

void storage_properties(HANDLE h, DWORD* bus, BOOL* removable, WCHAR** model) {
    *bus = 0;
    *removable = FALSE;
    *model = nullptr;
    // The outputs were given their defaults above, so a return on a failed query leaves usable
    // values. *model is a heap string that the caller takes over, or null when no text was found.
    BYTE out[512];
    DWORD n = 0;
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = StorageAdapterProperty;
    q.QueryType = PropertyStandardQuery;
    if (!DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, sizeof out, &n, nullptr)) return;
    // The bus byte counts only if the driver returned enough data to contain it; otherwise 0 is
    // used.
    DWORD rawBus = n > offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType)
                       ? out[offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType)]
                       : 0;
    *bus = disk_type_of_bus(rawBus);
    std::string text;
    q.PropertyId = StorageDeviceProperty;
    if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, sizeof out, &n, nullptr)) {
        STORAGE_DEVICE_DESCRIPTOR d{};
        // Only the returned bytes are copied. Offsets beyond them stay 0 from the initialization
        // and are skipped as absent strings.
        memcpy(&d, out, std::min<DWORD>(n, sizeof d));
        *removable = n > offsetof(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia) && d.RemovableMedia;
        append_descriptor_string(text, out, n, d.VendorIdOffset);
        append_descriptor_string(text, out, n, d.ProductIdOffset);
        append_descriptor_string(text, out, n, d.ProductRevisionOffset);
        // The device answered the property query but named no vendor, product or revision, so the
        // drive itself is asked.
        if (text.empty()) {
            // A SCSI INQUIRY: 192 bytes of data at 80, 24 sense bytes at 48.
            BYTE req[272] = {};
            SCSI_PASS_THROUGH p{};
            p.Length = sizeof p;
            p.TargetId = 1;
            p.CdbLength = 6;
            p.SenseInfoLength = 24;
            p.DataIn = SCSI_IOCTL_DATA_IN;
            p.DataTransferLength = 192;
            p.TimeOutValue = 2;
            // The parts of req do not overlap: the sense bytes end at 48 + 24 = 72, and the data
            // runs from 80 to 80 + 192 = 272, the size of req.
            p.DataBufferOffset = 80;
            p.SenseInfoOffset = 48;
            // 0x12 is the SCSI INQUIRY command; byte 4 of the command is the number of bytes the
            // drive may return.
            p.Cdb[0] = 0x12;
            p.Cdb[4] = 192;
            memcpy(req, &p, sizeof p);
            if (DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, req, 44, req, sizeof req, &n, nullptr) &&
                req[offsetof(SCSI_PASS_THROUGH, ScsiStatus)] == 0) {
                const char* data = (const char*)req + 80;
                // Standard INQUIRY data holds the vendor in 8 bytes at 8, the product in 16 at 16
                // and the revision in 4 at 32. With a blank after each, the text has 31
                // characters.
                text.assign(data + 8, 8);
                text += ' ';
                text.append(data + 16, 16);
                text += ' ';
                text.append(data + 32, 4);
                text += ' ';
                // The fields have fixed widths and may contain zero bytes; the text is cut at the
                // first one.
                text.resize(strnlen(text.c_str(), text.size()));
            }
        }
    }
    if (!text.empty()) {
        WCHAR wide[129] = {};
        QorCharToTChar(text.c_str(), wide, 128);
        // Ends the text even if the conversion filled all 128 characters.
        wide[128] = 0;
        *model = libqorpub_strdup(wide);
    }
}

// ---- drive letters ----

void rebuild_volume_table() {
    QOR_VOLUME_EXTENT volumes[QOR_MAX_VOLUMES];
    // A failure gives -1, so the loop does not run and the table stays empty. The count cannot
    // exceed QOR_MAX_VOLUMES, which is also the size of g_volumes.
    const int n = qor_list_volume_extents(volumes);
    g_volume_count = 0;
    for (int i = 0; i < n; ++i) {
        VolumeEntry& e = g_volumes[g_volume_count++];
        e.letter = volumes[i].letter;
        e.disk = volumes[i].disk;
        // Bytes become sectors: an offset of 1048576 is sector 2048.
        e.start = (DWORD)(volumes[i].offset / SECTOR_SIZE);
        e.sectors = (DWORD)(volumes[i].length / SECTOR_SIZE);
    }
}

} // namespace

// One table serves every detected disk. It holds no state of its own: the handle, device path and
// size are in the disk record passed to each call.
DISK_OPERATIONS qor_win_disk_ops = {
    .seek = disk_seek,
    .tell = disk_tell,
    .get_sectors = disk_get_sectors,
    .pos_read = disk_pos_read,
    .pos_write = disk_pos_write,
    .read_sectors = disk_read_sectors,
    .write_sectors = disk_write_sectors,
    .sync = disk_sync,
    .open = disk_open,
    .close = disk_close,
};

// ---- the channel ----

void libqordisk_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* reported) {
    // The three pointers are kept, not copied, so what they point to must outlive their use here.
    // Clearing the flag starts a new run in which one error box may appear again.
    g_gui = gui;
    g_buffer = buffer;
    g_reported = reported;
    if (reported) *reported = 0;
}

THREAD_GUI_DATA* libqordisk_get_thread_gui() {
    return g_gui;
}

// Builds "source(line)-function." followed by the formatted message, puts it in the channel's
// buffer and then shows it. The buffer is filled before the check for a repeated error, so it
// holds the latest message even when no box appears.
void qor_disk_report_v(THREAD_GUI_DATA* gui, DWORD type, const WCHAR* source, int line, const WCHAR* function,
                       const WCHAR* format, const qor::fmt::Arg* args, size_t count) {
    if (!gui || !g_buffer) return;
    std::u16string s = qor_format(u"%s(%d)-%s.", source ? source : u"", line, function ? function : u"");
    if (format) qor::fmt::vformat(s, format, args, count);
    qor::fmt::copy_bounded(g_buffer, QOR_MSG_BUFFER_CHARS, s);
    // Guarantees a terminator when the message was longer than the buffer.
    g_buffer[QOR_MSG_BUFFER_CHARS - 1] = 0;
    // Only errors are limited to one box per run; other types are shown each time.
    if (type == DLG_ERROR && g_reported && *g_reported) return;
    // The message is passed as an argument, so a percent sign in it is not taken as a format.
    if (gui->ops) gui->ops->throw_dlg(gui, type, DLG_OK, u"%s", (const WCHAR*)g_buffer);
    if (type == DLG_ERROR && g_reported) *g_reported = 1;
}

// The shared question of the retry loops: TRUE means try again. It returns FALSE without a
// channel, which ends those loops after one failed attempt.
BOOL qor_disk_retry(int text, const WCHAR* arg) {
    if (!g_gui) return FALSE;
    const WCHAR* t = QorDiskString(text);
    // The text serves as a format only when there is an argument to fill in.
    DWORD answer = arg ? libqorpub_throw_dlg(g_gui, DLG_ERROR, kRetryCancel, qor_runtime_format(t), arg)
                       : libqorpub_throw_dlg(g_gui, DLG_ERROR, kRetryCancel, u"%s", t);
    // Any answer other than DLG_RETRY counts as giving up.
    return answer == DLG_RETRY;
}

// ---- detection ----

_DISK_INFOMATION* QorDetectOneDisk(const WCHAR* path, int number) {
    if (!path) return nullptr;
    // Write access is requested as well, so a device that refuses it is not detected.
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    DWORD n = 0;
    GET_LENGTH_INFORMATION len{};
    UINT64 sectors = 0;
    // This query may fail: sectors then stays 0 and the size is worked out from the geometry
    // below. The geometry query must succeed.
    if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n, nullptr))
        sectors = (UINT64)len.Length.QuadPart / SECTOR_SIZE;
    DISK_GEOMETRY g{};
    if (!DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &n, nullptr)) {
        CloseHandle(h);
        return nullptr;
    }
    DWORD type = 0;
    BOOL removable = FALSE;
    WCHAR* model = nullptr;
    storage_properties(h, &type, &removable, &model);
    // The handle served only the queries. The record starts closed, and its open operation opens
    // the device again when needed.
    CloseHandle(h);

    auto* disk = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
    if (!disk) {
        // The model text has no owner yet when the record cannot be allocated, so it is freed
        // here.
        libqorpub_xfree(model);
        return nullptr;
    }
    memset(disk, 0, sizeof *disk);
    QOR_DISK_GEOMETRY& geo = disk->disk_geometry;
    geo.cylinders = (DWORD)(UINT64)g.Cylinders.QuadPart;
    geo.tracks_per_cylinder = g.TracksPerCylinder;
    geo.sectors_per_track = g.SectorsPerTrack;
    geo.sectors_per_cylinder = geo.tracks_per_cylinder * geo.sectors_per_track;
    // The fallback multiplies the geometry: 1024 cylinders of 255 tracks with 63 sectors give
    // 16450560 sectors. The cast makes the product 64 bits wide.
    geo.total_sectors = sectors > 0 ? sectors : (UINT64)geo.cylinders * geo.sectors_per_cylinder;
    // A longer path is cut to 63 characters, leaving room for the terminator.
    size_t plen = std::min<size_t>(std::char_traits<WCHAR>::length(path), 63);
    memcpy(disk->device, path, plen * sizeof(WCHAR));
    disk->device[plen] = 0;
    // The record takes over the model string. The substitute is duplicated too, so both cases give
    // a heap string of the record's own.
    disk->model = model ? model : libqorpub_strdup(QorDiskString(STR_UNKNOW));
    disk->disk_type = type;
    disk->removable = removable;
    disk->whole_disk_volume = FALSE;
    disk->parts = nullptr;
    disk->handle = INVALID_HANDLE_VALUE;
    disk->ops = &qor_win_disk_ops;
    qor_add_disk_device(disk, qor_disk_list_head());
    // Set after the insertion into the list, so the caller's number is the one that stands.
    disk->number = (DWORD)number;
    return disk;
}

// ---- volumes ----

int qor_list_volume_extents(QOR_VOLUME_EXTENT volumes[QOR_MAX_VOLUMES]) {
    char strings[2048];
    const DWORD n = GetLogicalDriveStringsA(sizeof strings, strings);
    // 0 is a failure; a value above the buffer size is the space that would have been needed, and
    // then the buffer holds no usable list.
    if (n == 0 || n > sizeof strings) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"get logical drive strings failed (%lu)", n);
        return -1;
    }
    int count = 0;
    // The buffer holds strings that each end in a zero. For "C:\" and "D:\" n is 8, and i goes
    // from 0 to 4 to 8.
    for (DWORD i = 0; i < n && strings[i];) {
        const size_t len = strnlen(strings + i, n - i);
        const char letter = (char)toupper((unsigned char)strings[i]);
        // i moves on before the checks, so a skipped drive cannot hold up the loop.
        i += (DWORD)len + 1;
        if (len > 5 || letter < 'A' || letter > 'Z' || count >= QOR_MAX_VOLUMES) {
            QOR_TRACE(TRACE_WARN, 0, u"drive string %c skipped", (WCHAR)(unsigned char)letter);
            continue;
        }
        WCHAR path[8];
        // Without a trailing backslash the name opens the volume itself, not its root folder. It
        // takes 6 characters and a terminator.
        _snwprintf(path, 8, u"\\\\.\\%c:", (WCHAR)(unsigned char)letter);
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        // A volume that cannot be opened is left out, and the others are still listed.
        if (h == INVALID_HANDLE_VALUE) continue;
        BYTE out[1024];
        DWORD got = 0;
        if (DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out, sizeof out, &got,
                            nullptr) &&
            got >= sizeof(VOLUME_DISK_EXTENTS)) {
            VOLUME_DISK_EXTENTS v;
            // Copied into a proper structure because a byte array has no guaranteed alignment for
            // it.
            memcpy(&v, out, sizeof v);
            if (v.NumberOfDiskExtents >= 1) {
                // Only the first extent is recorded, so a volume spread over several disks appears
                // where its first piece lies.
                QOR_VOLUME_EXTENT& e = volumes[count++];
                e.letter = letter;
                e.disk = v.Extents[0].DiskNumber;
                e.offset = (UINT64)v.Extents[0].StartingOffset.QuadPart;
                e.length = (UINT64)v.Extents[0].ExtentLength.QuadPart;
            }
        }
        CloseHandle(h);
    }
    return count;
}

BOOL qor_dismount_volume(char letter) {
    WCHAR path[8];
    _snwprintf(path, 8, u"\\\\.\\%c:", (WCHAR)(unsigned char)letter);
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return TRUE; // left alone
    DWORD n = 0;
    // The lock is only attempted: when other programs hold files open it fails, and the dismount
    // is still tried.
    if (!DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr))
        QOR_TRACE(TRACE_WARN, 0xFFFFFFFF, u"lock volume %c: failed", (WCHAR)(unsigned char)letter);
    const BOOL ok = DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr);
    // Saved at once, because the trace and CloseHandle may replace the last error. It is set again
    // before returning, so the caller can read the dismount's own error.
    const DWORD error = ok ? 0 : GetLastError();
    if (!ok) QOR_TRACE(TRACE_ERROR, error, u"dismount volume %c: failed", (WCHAR)(unsigned char)letter);
    CloseHandle(h);
    if (!ok) SetLastError(error);
    return ok;
}

// ---- letters and dismounting ----

int qor_get_partition_dev_name(_DISK_INFOMATION* disk) {
    // The letters are read afresh on each call, so changes since the last one are seen. With a
    // null disk this is all the call does.
    rebuild_volume_table();
    if (!disk) return 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        if (!qor_partition_is_active(p)) continue;
        // The old name belongs to the partition and is freed before a new one takes its place.
        libqorpub_xfree(p->device_name);
        p->device_name = nullptr;
        // Both disk and start sector must match; the length is not compared. An entry for D on
        // disk 1 at sector 2048 names the partition of disk 1 that starts there.
        const VolumeEntry* found = nullptr;
        for (int i = 0; i < g_volume_count && !found; ++i)
            if (g_volumes[i].start == (DWORD)p->start && g_volumes[i].disk == disk->number)
                found = &g_volumes[i];
        if (found && found->letter) {
            WCHAR name[8];
            _snwprintf(name, 8, u"\\\\.\\%c:", (WCHAR)(unsigned char)found->letter);
            p->on_image.letter = found->letter;
            p->device_name = libqorpub_strdup(name);
        } else {
            // '?' marks a partition without a letter: qor_umount_part finds no volume to dismount
            // for it.
            p->on_image.letter = '?';
            p->device_name = libqorpub_strdup(u"");
        }
    }
    return 0;
}

int qor_umount_part(BACKUP_PARTITION_INFO* part) {
    if (!part) return -1;
    // The partition's own handle is closed first, since an open handle on the volume can make its
    // lock fail.
    if (part->ops && part->ops->close) part->ops->close(part);
    const char l = part->on_image.letter;
    // A and B are left out along with '?'; for these the call succeeds without a dismount.
    if ((l >= 'C' && l <= 'Z') || (l >= 'c' && l <= 'z'))
        if (!qor_dismount_volume(l)) return -1;
    return 0;
}

// A failure does not stop the loop: the remaining backup partitions are still unmounted, and the
// result is -1 if one of them failed.
int qor_umount_disk_partitions(_DISK_INFOMATION* disk) {
    int result = 0;
    if (!disk) return 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_backup(p) && qor_umount_part(p) != 0) result = -1;
    return result;
}

// ---- file helpers ----

HANDLE qor_file_open(const WCHAR* path, int flags) {
    // TRUE makes the handle inheritable by child processes.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
    if (flags) {
        access |= GENERIC_WRITE;
        // QOR_FILE_CREATE empties an existing file; other nonzero flags keep its contents and
        // create it only if it is missing. With flags 0 a missing file is an error.
        disposition = (flags & QOR_FILE_CREATE) ? CREATE_ALWAYS : OPEN_ALWAYS;
    }
    // Other programs may read the file while it is open here, but not write to it.
    return CreateFileW(path, access, FILE_SHARE_READ, &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Asks after each failure until the file opens or the user gives up; without a channel there is
// one attempt.
HANDLE qor_try_file_open(const WCHAR* path, int flags) {
    while (true) {
        HANDLE h = qor_file_open(path, flags);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (!qor_disk_retry(STR_IMAGE_OPEN_FAILED, path ? path : u"")) return INVALID_HANDLE_VALUE;
    }
}

int qor_file_close(HANDLE h) {
    if (!valid(h)) return 0;
    return CloseHandle(h) ? 0 : -1;
}

INT64 qor_file_llseek(HANDLE h, INT64 offset, DWORD origin) {
    // The Windows origins are 0, 1 and 2 for begin, current and end; anything larger is refused.
    if (!valid(h) || origin > 2) return -1;
    LARGE_INTEGER d, pos;
    d.QuadPart = offset;
    if (!SetFilePointerEx(h, d, &pos, origin)) return -1;
    return pos.QuadPart;
}

INT64 qor_get_file_size(HANDLE h) {
    LARGE_INTEGER size;
    if (!valid(h) || !GetFileSizeEx(h, &size)) return -1;
    return size.QuadPart;
}

INT64 qor_file_get_position(HANDLE h) {
    return qor_file_llseek(h, 0, FILE_CURRENT);
}

namespace {

// Repeats the transfer until every byte is done: 0 when a call fails, the bytes done after six
// transfers of nothing.
DWORD transfer_all(HANDLE h, void* buffer, DWORD bytes, bool writing) {
    if (!valid(h) || !bytes) return 0;
    DWORD done = 0;
    int empty = 0;
    while (done < bytes) {
        DWORD moved = 0;
        BOOL ok = writing ? WriteFile(h, (const BYTE*)buffer + done, bytes - done, &moved, nullptr)
                          : ReadFile(h, (BYTE*)buffer + done, bytes - done, &moved, nullptr);
        // Bytes moved by earlier calls are not reported, so 0 can also follow a partly done
        // transfer.
        if (!ok) return 0;
        // empty counts over the whole call and is not reset by progress. Reading 300 bytes where
        // the file has 100 left gives 100, then six empty reads, and returns 100.
        if (!moved && ++empty >= 6) break;
        done += moved;
    }
    return done;
}

DWORD pos_transfer(HANDLE h, INT64 position, void* buffer, DWORD bytes, bool writing) {
    // Refusing a negative position also covers the -1 that qor_file_get_position gives after a
    // failure.
    if (!valid(h) || position < 0 || qor_file_llseek(h, position, FILE_BEGIN) != position) return 0;
    return transfer_all(h, buffer, bytes, writing);
}

INT64 try_transfer(HANDLE h, void* buffer, DWORD bytes, const WCHAR* name, bool writing) {
    // Taken once, before the first attempt: a failed transfer may have moved the pointer, and each
    // retry must begin at the same byte.
    const INT64 position = qor_file_get_position(h);
    while (true) {
        // Anything short of the full count is a failure, so a read that meets the end of the file
        // asks for a retry too.
        if (pos_transfer(h, position, buffer, bytes, writing) == bytes) return bytes;
        if (!g_gui) return -1;
        report_last_error();
        if (!qor_disk_retry(writing ? STR_IMAGE_WRITE_FAILED : STR_IMAGE_READ_FAILED, name ? name : u""))
            return -1;
    }
}

} // namespace

DWORD qor_file_read(HANDLE h, void* buffer, DWORD bytes) {
    return transfer_all(h, buffer, bytes, false);
}

DWORD qor_file_write(HANDLE h, const void* buffer, DWORD bytes) {
    // The cast only fits the shared signature; with writing true the buffer is only read.
    return transfer_all(h, const_cast<void*>(buffer), bytes, true);
}

DWORD qor_file_pos_read(HANDLE h, INT64 position, void* buffer, DWORD bytes) {
    // The file pointer is left after the bytes moved, so a following sequential call continues
    // from there.
    return pos_transfer(h, position, buffer, bytes, false);
}

DWORD qor_file_pos_write(HANDLE h, INT64 position, const void* buffer, DWORD bytes) {
    return pos_transfer(h, position, const_cast<void*>(buffer), bytes, true);
}

// Returns bytes or -1, while qor_file_read can return a short count.
INT64 qor_try_file_read(HANDLE h, void* buffer, DWORD bytes, const WCHAR* name) {
    return try_transfer(h, buffer, bytes, name, false);
}

INT64 qor_try_file_write(HANDLE h, const void* buffer, DWORD bytes, const WCHAR* name) {
    return try_transfer(h, const_cast<void*>(buffer), bytes, name, true);
}

int qor_file_sync(HANDLE h) {
    if (!valid(h)) return -1;
    return FlushFileBuffers(h) ? 0 : -1;
}
