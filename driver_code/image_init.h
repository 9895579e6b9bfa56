// The image storage: the snapshots of one base name in one folder, loaded from their volume files into
// image disks and image partitions of the disk model.
//
// One storage per process (libqorimg_get_storage_data). No locks: one thread at a time loads, queries and
// reads it. Errors are engine reports "%s(%d)-%s." + text through the channel given with
// libqorimg_set_thread_gui, shown once per run by the reported flag.
#pragma once
#include "QorDisk.h"
#include "QorGui.h"
#include "QorRun.h"
#include "imgformat.h"
#include <qorwin.h>

#define IMG_WORKSPACE_BYTES 46912                              // the inflate workspace
#define IMG_CACHE_SLOTS 32                                     // units kept in the cache
#define IMG_CACHE_BYTES (IMG_CACHE_SLOTS * COMPRESS_UNIT_SIZE) // 4 MiB
#define IMG_READ_BUFFER_BYTES COMPRESS_UNIT_MAX_FRAME          // one unit frame
#define IMG_SNAP_VECTOR_STEP 32
#define IMG_FILES_VECTOR_STEP 64
#define IMG_MAX_PATH 600 // volume names are at most this many characters

struct SNAP_DATA;
struct IMAGE_PART_DATA;
struct _STORAGE_DATA_;
using PSNAP_DATA = SNAP_DATA*;

// One loaded snapshot (zero-filled when allocated).
struct SNAP_DATA {
    DWORD version_major;
    DWORD version_minor;
    DWORD kind; // BACKUP_TYPE: 1 baseline, 2 incremental, 3 differential; 1 for version 1.0
    DWORD reserved;
    INT64 time;         // the header's packed time, sign-extended; the sort key
    BYTE local_time[8]; // century, year % 100, month, 0, day, hour, minute, second
    DWORD signature;    // the storage's signature
    DWORD flag;         // always 0 in a loaded snapshot
    DWORD compression;  // 0, 1 or 2
    DWORD unit_size;
    DWORD inner_seq; // 0 for version 1.0
    DWORD first_vol; // 0 for version 1.0
    DWORD main_vol;  // 0 for version 1.0
    DWORD total_vol; // from the header of the volume it was loaded from
    INT64 comment_offset;
    DWORD comment_bytes;
    WCHAR* comment; // heap copy, or NULL
    WCHAR* name;    // always NULL; freed with the snapshot when set
    DWORD num_disks;
    INT64 disk_table_offset;
    _DISK_INFOMATION* disks; // the snapshot's own list of image disks
    DWORD load_number;       // highest load_number of the storage + 1 at load
    DWORD volume;            // the volume it was loaded from
    DWORD load_volume;       // the same again
    DWORD complete;          // 1 when loaded from its main volume
    _STORAGE_DATA_* pstorage;
    DWORD damaged_disks; // image disks whose partition records did not all load (a record failed a check)
};

// One entry of the volume-file vector, sorted by volume.
struct IMAGE_FILE_DATA {
    WCHAR* name; // heap, or NULL
    LONG vol;    // -1 for a free entry
    HANDLE fd;   // INVALID_HANDLE_VALUE while closed
    DWORD last_vol;
    UINT64 data_start;
    UINT64 loc_table_offset;
    DWORD unit_info_count;
    UINT64 unit_info_offset;
    UINT64 file_size; // size when the tailer was read
    DWORD time;       // the header's packed time and first volume: the snapshot it belongs to
    DWORD first_vol;
    DWORD signature; // and the header's storage signature
};

// One slot of the unit cache. A unit is known by the member partition it belongs to and its number in
// that member's stream, so two partitions (or two chains) never share a slot.
struct IMAGE_CACHE_SLOT {
    INT64 unit;                    // -1 when empty
    INT64 counter;                 // use counter, -1 when empty
    BYTE* buffer;                  // COMPRESS_UNIT_SIZE bytes inside cache_buff
    LONG chain_index;              // -1 when empty
    BACKUP_PARTITION_INFO* member; // NULL when empty
};

// The inflate workspace: zlib's allocations are served from it, never from the heap.
struct IMAGE_INFLATE_STREAM {
    BYTE* workspace;
    DWORD workspace_bytes;
};

struct _STORAGE_DATA_ {
    WCHAR* directory; // ends in a backslash; heap
    WCHAR* basename;  // heap
    DWORD signature;  // 0 until the first snapshot is accepted
    DWORD total_vol;  // sum of the total_vol of inserted snapshots
    PSNAP_DATA* snap_vector;
    DWORD snap_vector_size; // capacity (grows by 32)
    DWORD snap_count;
    IMAGE_FILE_DATA* files_vector;
    DWORD files_vector_size; // capacity (grows by 64)
    DWORD files_count;
    LONG snap_index;            // chain index of the member whose unit is being read
    SNAP_DATA* snap;            // the snapshot being loaded
    IMAGE_PART_DATA* part_data; // the member being read and its private data
    BACKUP_PARTITION_INFO* part;
    VYX_IMAGE_HEADER header; // the last header read
    VYX_IMAGE_TAILER tailer; // the last tailer read
    // The current volume: number, name (the vector entry's), handle and its tailer values.
    LONG vol;
    WCHAR* name;
    HANDLE fd;
    DWORD last_vol;
    UINT64 data_start;
    UINT64 loc_table_offset;
    DWORD unit_info_count;
    UINT64 unit_info_offset;
    UINT64 file_size;
    DWORD vol_time; // the current volume's header time and first volume
    DWORD vol_first_vol;
    BYTE* read_buff; // IMG_READ_BUFFER_BYTES: one unit frame
    BYTE* out_buff;  // COMPRESS_UNIT_SIZE: one inflated unit
    IMAGE_INFLATE_STREAM stream;
    BYTE* cache_buff; // IMG_CACHE_BYTES
    IMAGE_CACHE_SLOT cache[IMG_CACHE_SLOTS];
    INT64 cache_counter;
    LONG files_last_hit; // index into files_vector
    // Read state of the chain being read.
    SNAP_DATA* read_snap;              // snapshot of the partition whose chain is current
    BACKUP_PARTITION_INFO* read_chain; // that partition
    DWORD read_version_major;          // version of the member's snapshot (frame layout)
    DWORD read_version_minor;
    int image_run_hint; // last hits of the run searches
    int flat_run_hint;
    DWORD vol_signature; // the current volume's header signature
};
using STORAGE_DATA = _STORAGE_DATA_;

// ---- exports ----

// Keeps the channel record, the program's message buffer and its reported flag; sets *flag to 0.
extern "C" QORAPI void libqorimg_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* reported);
// The storage of the process.
extern "C" QORAPI _STORAGE_DATA_* libqorimg_get_storage_data();
// Loads every volume "<directory><base name><digits>.vyx" of the folder (only main volumes when
// only_complete); takes the workspace and the cache. 0, -1 when no snapshot was loaded.
extern "C" QORAPI int libqorimg_load_image2(_STORAGE_DATA_* storage, const WCHAR* directory,
                                            const WCHAR* basename, BOOL only_complete);
// Loads the snapshot of every existing volume first..last without resetting the storage. 0, -1.
extern "C" QORAPI int libqorimg_load_specified_range_snaps(_STORAGE_DATA_* storage, const WCHAR* directory,
                                                           const WCHAR* basename, LONG first, LONG last);
// Closes every volume and frees everything; the storage is empty. 0.
extern "C" QORAPI int libqorimg_unload_image(_STORAGE_DATA_* storage);
// Closes every open volume file and frees the volume-file vector.
extern "C" QORAPI void libqorimg_close_all_image_file(_STORAGE_DATA_* storage);
// Facts of one volume file (every output may be NULL; all are zeroed first). 1, 0 on failure.
// directory, basename and comment are heap strings (libqorpub_xfree).
extern "C" QORAPI int libqorimg_get_imagefile_info(const WCHAR* path, INT64* time, DWORD* signature,
                                                   DWORD* inner_seq, DWORD* main_vol, DWORD* volume,
                                                   DWORD* first_vol, DWORD* total_vol, DWORD* version_major,
                                                   DWORD* version_minor, DWORD* kind, DWORD* compression,
                                                   WCHAR** directory, WCHAR** basename, WCHAR** comment);
// The checks of the snapshot's disk and partition records that the load made, again: 0 when every record
// loaded and is sound, -1 (reported) when one failed, so that the snapshot is not taken as whole.
QORAPI int libqorimg_check_snapshot(SNAP_DATA* snap);
// The saved first track of an image disk, before a restore writes its boot code: its first sector ends
// in 55 AA and its partition table holds the entries of the primary and extended partitions the disk
// record lists. 0, -1 (reported).
QORAPI int libqorimg_check_saved_track(_DISK_INFOMATION* disk);
// Reads and checks the header of a volume file. 0, -1.
extern "C" QORAPI int libqorimg_get_image_header(const WCHAR* path, VYX_IMAGE_HEADER* header);

// ---- inside the library ----

// The channel given with libqorimg_set_thread_gui.
THREAD_GUI_DATA* qor_img_gui();
// An engine report of the library (reported-flag rule).
void qor_img_report_v(const WCHAR* source, int line, const WCHAR* function, const WCHAR* format,
                      const qor::fmt::Arg* args, size_t count);
template <class... A>
void qor_img_report(const WCHAR* source, int line, const WCHAR* function, qor::fmt::WFormat<A...> format,
                    const A&... a) {
    const qor::fmt::Arg args[sizeof...(A) + 1] = {qor::fmt::make_arg(a)..., qor::fmt::Arg()};
    qor_img_report_v(source, line, function, format.str, args, sizeof...(A));
}
// A question to the user (DLG_* buttons); the answer, 0 without a channel.
template <class... A>
DWORD qor_img_ask(DWORD type, DWORD buttons, qor::fmt::WFormat<A...> format, const A&... a) {
    return libqorpub_throw_dlg(qor_img_gui(), type, buttons, format, a...);
}
#define QOR_IMG_REPORT(source, ...) qor_img_report(source, __LINE__, __WFUNCTION__, __VA_ARGS__)

// Makes volume vol the storage's current one, opening and checking it when needed. 0, -1.
int qor_img_open_volume(_STORAGE_DATA_* storage, LONG vol);
// The same for a volume that must belong to the snapshot (its header carries the snapshot's time and,
// from version 3.0, its first volume); another snapshot's volume is refused. 0, -1.
int qor_img_open_snap_volume(_STORAGE_DATA_* storage, const SNAP_DATA* snap, LONG vol);
// Takes the read buffers, the workspace and the cache when they are not there yet. 0, -1.
int qor_img_take_buffers(_STORAGE_DATA_* storage);
// Reads and checks a header at offset 0 of an open file; expected_vol -1 takes any volume. 0, -1.
int qor_img_read_header(HANDLE fd, VYX_IMAGE_HEADER* header, const WCHAR* name, LONG expected_vol);
// Reads and checks the tailer at the end of an open file; *size gets the file size. 0, -1.
int qor_img_read_tailer(HANDLE fd, VYX_IMAGE_TAILER* tailer, UINT64* size);
// Reads a comment of the given size at the given offset (at most VYX_MAX_COMMENT_READ bytes; 8-bit
// text before version 3.2). A heap copy or NULL.
WCHAR* qor_img_read_comment(HANDLE fd, INT64 offset, DWORD bytes, DWORD major, DWORD minor);
// Version tests.
inline bool qor_img_version_before(DWORD major, DWORD minor, DWORD m, DWORD n) {
    return major < m || (major == m && minor < n);
}
