// Physical disks and sector I/O: detection of \\.\PHYSICALDRIVE0..31, the physical-disk operation table,
// byte and sector transfers with retry prompts, drive letters of partitions, dismounting, and the file
// helpers for image volume files.
//
// The module keeps the channel (record, message buffer, reported flag) given with
// libqordisk_set_thread_gui, two bounce sectors and the volume table. Byte transfers and letter mapping
// use the module-wide bounce sectors and table: run them on one thread at a time.
#pragma once
#include "QorDisk.h"
#include "QorGui.h"

// ---- the channel ----

// Keeps the record, the program's message buffer (QOR_MSG_BUFFER_BYTES) and its reported flag, and sets
// the flag to 0. Any of them may be NULL.
extern "C" QORAPI void libqordisk_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* reported);
// The record given last (NULL before).
THREAD_GUI_DATA* libqordisk_get_thread_gui();
inline THREAD_GUI_DATA* qor_disk_gui() {
    return libqordisk_get_thread_gui();
}

// An engine report of the disk model: "%s(%d)-%s." (source, line, function) and the text into the
// message buffer (at most 5,119 characters), shown with DLG_OK as a box of the given type. Nothing
// without both a record and a buffer. A DLG_ERROR box is shown once per run (while the reported flag is
// 0, which it then sets); warnings and information are shown every time.
void qor_disk_report_v(THREAD_GUI_DATA* gui, DWORD type, const WCHAR* source, int line, const WCHAR* function,
                       const WCHAR* format, const qor::fmt::Arg* args, size_t count);
template <class... A>
void qor_disk_report(THREAD_GUI_DATA* gui, DWORD type, const WCHAR* source, int line, const WCHAR* function,
                     qor::fmt::WFormat<A...> format, const A&... a) {
    const qor::fmt::Arg args[sizeof...(A) + 1] = {qor::fmt::make_arg(a)..., qor::fmt::Arg()};
    qor_disk_report_v(gui, type, source, line, function, format.str, args, sizeof...(A));
}

// A retry prompt with text i of the module's table (its %s or %c filled from arg): DLG_ERROR with
// Retry/Cancel. TRUE only for the answer Retry; FALSE at once without a record.
BOOL qor_disk_retry(int text, const WCHAR* arg = nullptr);

// ---- physical disks ----

// The operation table of physical disks (slots in the order of DISK_OPERATIONS).
QORAPI extern DISK_OPERATIONS qor_win_disk_ops;

// Opens the device, reads its length, geometry and storage properties, creates its record (number set)
// and appends it to the computer's disk list. NULL for a NULL path, a device that cannot be opened or one
// whose geometry cannot be read. The record keeps no handle open.
extern "C" QORAPI _DISK_INFOMATION* QorDetectOneDisk(const WCHAR* path, int number);

// Maps drive letters to the disk's active partitions through the volumes' disk extents: a partition
// whose start matches a volume of the disk gets its letter and device_name "\\.\X:", the others '?' and
// an empty device_name. 0.
extern "C" QORAPI int qor_get_partition_dev_name(_DISK_INFOMATION* disk);

// ---- volumes (inside the library) ----

#define QOR_MAX_VOLUMES 26 // one per letter A..Z
// A drive letter's volume and its first disk extent.
struct QOR_VOLUME_EXTENT {
    char letter;           // 'A'..'Z'
    DWORD disk;            // disk number
    UINT64 offset, length; // bytes
};
// The volumes named by the logical drive strings (letters A..Z; a string longer than 5 characters is
// skipped with a trace) that can be opened and answer their disk extents, in the strings' order. Their
// count, or -1 (traced) when the drive strings cannot be listed.
int qor_list_volume_extents(QOR_VOLUME_EXTENT volumes[QOR_MAX_VOLUMES]);
// Locks and dismounts a letter's volume (a failed lock is traced). TRUE when dismounted, or when the
// volume cannot be opened (left alone); FALSE, traced and with the last error set, when it stays mounted.
BOOL qor_dismount_volume(char letter);

// Closes the partition (its operation close) and, when its letter is C..Z, locks and dismounts that
// volume. -1 for NULL and when the volume stays mounted (the dismount failed), else 0.
extern "C" QORAPI int qor_umount_part(BACKUP_PARTITION_INFO* part);
// qor_umount_part for every backup candidate of the disk in walk order; -1 when any stays mounted, else 0.
extern "C" QORAPI int qor_umount_disk_partitions(_DISK_INFOMATION* disk);

// ---- file helpers (image volume files) ----

#define QOR_FILE_READ 0       // an existing file, read only
#define QOR_FILE_CREATE 0x200 // with any other flag: created anew (truncated)

// flags 0: open an existing file for reading; other flags: read and write, created anew when flags has
// 0x200, else opened or created. Shared for reading only; the handle is inheritable.
// INVALID_HANDLE_VALUE on failure.
extern "C" QORAPI HANDLE qor_file_open(const WCHAR* path, int flags);
// The same with a retry prompt ("Opening snapshot file %s failed, Retry?"); INVALID_HANDLE_VALUE (-1)
// when the user gives up or there is no record.
extern "C" QORAPI HANDLE qor_try_file_open(const WCHAR* path, int flags);
// 0; -1 when closing fails. An invalid handle gives 0.
extern "C" QORAPI int qor_file_close(HANDLE h);
// New position from origin 0 (start), 1 (current), 2 (end); -1 on failure.
extern "C" QORAPI INT64 qor_file_llseek(HANDLE h, INT64 offset, DWORD origin);
extern "C" QORAPI INT64 qor_get_file_size(HANDLE h);     // -1 on failure
extern "C" QORAPI INT64 qor_file_get_position(HANDLE h); // -1 on failure
// Bytes transferred: the transfer is repeated until all are done; a failing call gives 0; six transfers
// of 0 bytes end it with the bytes done so far. 0 for 0 bytes or an invalid handle.
extern "C" QORAPI DWORD qor_file_read(HANDLE h, void* buffer, DWORD bytes);
extern "C" QORAPI DWORD qor_file_write(HANDLE h, const void* buffer, DWORD bytes);
// The same from a position (from the start); 0 when the position cannot be set.
extern "C" QORAPI DWORD qor_file_pos_read(HANDLE h, INT64 position, void* buffer, DWORD bytes);
extern "C" QORAPI DWORD qor_file_pos_write(HANDLE h, INT64 position, const void* buffer, DWORD bytes);
// From the current position with a retry prompt naming the file (NULL: an empty name): every attempt
// starts again at that position. bytes, or -1 when the user gives up or there is no record.
extern "C" QORAPI INT64 qor_try_file_read(HANDLE h, void* buffer, DWORD bytes, const WCHAR* name);
extern "C" QORAPI INT64 qor_try_file_write(HANDLE h, const void* buffer, DWORD bytes, const WCHAR* name);
// 0; -1 on failure or for an invalid handle.
extern "C" QORAPI int qor_file_sync(HANDLE h);
