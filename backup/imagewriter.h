// The image writer: turns one backup job into image volume files (imgformat.h). It creates the volumes
// and writes their leading and trailing parts, decides where a volume ends, writes the partition run
// lists, keeps the unit location and unit-info tables, completes the snapshot by rewriting its first
// volume and deletes the job's volumes when the job fails.
//
// One IMAGE_WRITER serves one job and is used by one thread at a time (the backup thread). The job calls,
// in this order:
//
//   image_writer_init(&w, &setup);           // copies, buffers, header and tailer
//   open_first_volume(&w);
//   for each partition that is backed up:
//       self-contained: write_part_run_list(&w, part, runs);   // before its units
//       image_writer_begin_partition(&w, part);
//       image_writer_put_frame(&w, part, frame, bytes);        // each unit frame, in unit order
//       image_writer_end_partition(&w, part);
//       dependent:      write_part_run_list(&w, part, runs);   // after its units
//   image_writer_complete(&w);               // or image_writer_abort(&w) when the job fails
//   image_writer_release(&w);
//
// Each volume is flushed to the disk when it ends, before the next one is created.
//
// Every operation returns 0 on success and -1 on failure; a failure adds 1 to the channel's error_count
// and is reported as an engine error. After a failure the job calls image_writer_abort, which removes the
// files of this job only (volumes FirstVolume .. current), never those of earlier snapshots.
//
// Limits kept so that every snapshot written can be read back:
// - a volume stays below max_file_size: before each item the writer counts what closing the volume after
//   it would take, with the worst-case size of the next unit frame and its location entry;
// - at most VYX_UNIT_INFO_MAX_RECORDS unit-info records per volume (a volume ends before a 45th);
// - at most VYX_MAX_VOLUMES volumes per snapshot, at most VYX_MAX_DISKS disks, names of at most 600
//   characters: a job that would need more is refused;
// - a volume size that cannot hold one unit frame with the volume's fixed parts is refused at the start.
//
// Overwrite jobs write their volumes under temporary names (the volume name + ".tmp"). Only when the new
// snapshot is complete are the image reader's open volume files closed, the folder's older volumes of the
// base name put aside (".old"), the new volumes renamed into place (the first one last) and the older ones
// deleted; a failure on the way puts the older volumes back. A failed overwrite job thus leaves the
// folder's earlier snapshots as they were. The swap journal (image_store.h), written before the first
// rename, lets the next load or job settle a swap that a killed job cut short. (An overwrite removes every
// older snapshot of the folder, so the job should store every partition self-contained.)
#pragma once
#include "QorDisk.h"
#include "QorGui.h"
#include "QorRun.h"
#include "image_store.h"
#include "imgformat.h"
#include "vyx_codec.h"
#include <qorwin.h>

#include <string>
#include <vector>

// Worst-case bytes of one unit frame: the largest zlib stream plus the 16 frame bytes.
#define VYX_FRAME_WORST (COMPRESS_UNIT_MAX_ZLIB + COMPRESS_FRAME_OVERHEAD_34)
static_assert(VYX_FRAME_WORST == 0x21000);
// Room counted for the next unit by the split rule: its worst-case frame and its location entry.
#define VYX_NEXT_UNIT_ROOM (VYX_FRAME_WORST + 8)
// Room counted before a partition run list begins.
#define VYX_RUN_LIST_ROOM 1024
// Suffix of the volume files of an overwrite job until the snapshot is complete.
#define VYX_TEMP_SUFFIX QOR_IMG_TEMP_SUFFIX
// Suffix of the older volumes while an overwrite job puts its new volumes into place.
#define VYX_OLD_SUFFIX QOR_IMG_OLD_SUFFIX

// Boot-configuration survey of one disk: 1 when the disk holds a boot configuration, with the start sector
// of the boot manager's partition in *boot_part_start (it also fills the boot fields of the disk's
// partition records); 0 otherwise.
using IMAGE_WRITER_SURVEY = int (*)(_DISK_INFOMATION* disk, UINT64* boot_part_start);

// What the job hands the writer. Strings are copied; the disk list is used until the job ends.
struct IMAGE_WRITER_SETUP {
    const WCHAR* folder;   // the backup folder (Path); a backslash is added unless it ends in one
    const WCHAR* basename; // Basename
    const WCHAR* comment;  // Comment; NULL writes no comment (comment fields 0)
    _DISK_INFOMATION* disks;
    INT64 max_file_size; // MaxFileSize
    int compress_level;  // CompressLevel, stored in the header
    DWORD kind;          // BackType: 1 baseline, 2 incremental, 3 differential
    int first_volume;    // FirstVolume
    BOOL overwrite;      // OverWrite: temporary names until complete, then replace the folder's volumes
    BOOL valid_image;    // bValidImage: the folder's snapshots are loaded for this job
    // From the loaded storage (libqorimg_get_storage_data()->signature and
    // libqorimg_get_max_inner_snap_seq()); read when valid_image is set or the kind is not a baseline.
    DWORD storage_signature;
    int max_inner_seq; // -1 for an empty storage
    // Bytes of the write buffer (floor(B / 2) x 0x21000 in the pipeline); at least VYX_FRAME_WORST.
    DWORD write_buffer_bytes;
    // The channel: error_count, reports by the reported-flag rule, retry prompts. May be NULL.
    THREAD_GUI_DATA* gui;
    WCHAR* msg_buffer; // QOR_MSG_BUFFER_CHARS
    int* reported;
    // NULL: the boot repair's survey (bcd_survey_disk).
    IMAGE_WRITER_SURVEY survey;
};

// The writer's state, part of the job data.
struct IMAGE_WRITER {
    std::u16string folder, basename, comment;
    bool has_comment = false;
    _DISK_INFOMATION* disks = nullptr;
    INT64 max_file_size = 0;
    int compress_level = 0;
    DWORD flag = 0; // header flag, always 0
    DWORD kind = 0;
    int first_volume = 0;
    bool overwrite = false;
    bool valid_image = false;
    DWORD storage_signature = 0;
    int max_inner_seq = -1;
    THREAD_GUI_DATA* gui = nullptr;
    WCHAR* msg_buffer = nullptr;
    int* reported = nullptr;
    IMAGE_WRITER_SURVEY survey = nullptr;

    VYX_IMAGE_HEADER header{};
    VYX_IMAGE_TAILER tailer{};

    int volume = 0;                     // current volume number
    WCHAR* name = nullptr;              // its file name (heap)
    HANDLE file = INVALID_HANDLE_VALUE; // its handle
    INT64 data_start = 0;               // data start of the current volume
    INT64 first_disk_area_offset = 0;   // offset of the first volume's leading disk area
    DWORD disk_area_bytes = 0;          // bytes of the last disk area written
    DWORD first_disk_area_bytes = 0;    // bytes of the first volume's leading disk area

    UINT64* loc = nullptr;  // unit location entries of the current volume
    DWORD loc_capacity = 0; // entries
    DWORD loc_count = 0;
    VYX_UNIT_INFO* unit_info = nullptr; // VYX_UNIT_INFO_TABLE_BYTES
    DWORD unit_info_count = 0;          // completed records of the current volume
    bool record_open = false;           // record unit_info_count belongs to the partition being written

    BYTE* wbuf = nullptr; // write buffer
    DWORD wbuf_capacity = 0;
    DWORD wbuf_bytes = 0;
    INT64 wbuf_base = 0; // file offset of the buffer's first byte
    UINT64 unsynced = 0; // bytes written to the volume since it was last flushed to the disk

    // Consistency of the partition being written: units queued, stream sectors of its run list (-1 while
    // unknown), whether its units have ended.
    BACKUP_PARTITION_INFO* part = nullptr;
    UINT64 part_units = 0;
    INT64 part_stream_sectors = -1;
    bool part_ended = false;

    int last_created = -1;  // highest volume whose file this job created (or tried to)
    bool completed = false; // the snapshot is complete (and, for an overwrite, in place)
};

// ---- job-level operations ----

// Clears the state, keeps copies of the setup, takes the location buffer (131,072 bytes), the unit-info
// table (4,096 bytes) and the write buffer, and prepares the header and the tailer. -1 (reported) for a
// missing folder, base name or disk list, no disk with a selected backup candidate, more than 24 such
// disks, or lack of memory.
int image_writer_init(IMAGE_WRITER* w, const IMAGE_WRITER_SETUP* setup);
// Closes the open volume (its file stays) and frees the buffers and names. The state can be initialised
// again.
void image_writer_release(IMAGE_WRITER* w);

// The start of a partition's units (after a self-contained partition's run list): start_vol = current
// volume, unit_info_index = its record, plain_bytes and stored_bytes 0 (excluded_sectors is the job's). A
// volume with 44 records, or one without room for the partition's record and a first unit, ends first.
int image_writer_begin_partition(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* part);
// Queues one unit frame (at most VYX_FRAME_WORST bytes) of the partition in unit order: its location
// entry, the write buffer (written out when full), plain_bytes + 131,072, stored_bytes + bytes; then the
// split rule for the next unit.
int image_writer_put_frame(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* part, const BYTE* frame, DWORD bytes);
// The end of the partition's units: end_vol = current volume, buffered frames written, its unit-info
// record completed. When the run list is known, the unit count must be floor(S / 256) + 1.
int image_writer_end_partition(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* part);
// Writes the buffered frames at the buffer's file offset.
int image_writer_flush(IMAGE_WRITER* w);

// Completes the snapshot: ends the last volume (last_vol 1, total_vol in its tailer), rewrites the first
// volume's leading disk area with the final records and boot fields, and only then, once that is on the
// disk, writes total_vol into the first volume's header. An overwrite job then replaces the folder's older
// volumes with the new ones.
int image_writer_complete(IMAGE_WRITER* w);
// The failure end: closes the open volume and deletes the volumes of this job (FirstVolume .. the last
// one it created; for an overwrite job, its temporary files). Nothing is deleted after the snapshot was
// completed, nor when no volume was created.
void image_writer_abort(IMAGE_WRITER* w);

// ---- the writer's steps ----

// The current volume's file name into w->name (temporary for an overwrite job). -1 when it cannot be built.
int make_volume_name(IMAGE_WRITER* w);
// The name of volume n of this job (temporary for an overwrite job unless final); empty when it cannot
// be built.
std::u16string image_writer_volume_name(const IMAGE_WRITER* w, int volume, bool final_name = false);
// Closes the open volume; the handle becomes invalid. 0, -1 when closing failed.
int close_volume_file(IMAGE_WRITER* w);
// Deletes the files of volumes FirstVolume .. last of this job (a missing file is not an error).
void delete_job_volumes(IMAGE_WRITER* w, int last);
// The number of disks with a selected backup candidate; partitions that are not backup candidates lose
// their selected flag.
int count_backup_disks(_DISK_INFOMATION* disks);
// Whether the partition is stored: a backup candidate that is selected, or on a disk selected whole.
bool image_writer_part_selected(const _DISK_INFOMATION* disk, const BACKUP_PARTITION_INFO* part);
// Fills the in-memory header (signature, times, kind, volumes, inner sequence, disks).
int init_image_header(IMAGE_WRITER* w);
// Resets the in-memory tailer for a new volume.
void init_image_tailer(IMAGE_WRITER* w);
// Writes the comment at the current position; records its offset and bytes in the in-memory header.
int write_comment(IMAGE_WRITER* w);
// Writes a disk area at the current position and records its disk table in the in-memory header; final:
// the boot fields of the disk records through the survey.
int write_disk_area(IMAGE_WRITER* w, bool final);
// Bytes of the disk area of the current disk list.
DWORD image_writer_disk_area_size(const IMAGE_WRITER* w);
// Writes the in-memory header at the current position with volume = current volume and a fresh checksum.
int write_image_header(IMAGE_WRITER* w);
// Places the leading comment and disk area and rewrites the header; continues at the data start.
int write_volume_start(IMAGE_WRITER* w, bool first);
// Creates the first volume.
int open_first_volume(IMAGE_WRITER* w);
// The split rule for an item of next bytes: when closing the volume after the item would make it reach
// max_file_size, the volume ends and the next one is created.
int split_volume_if_needed(IMAGE_WRITER* w, INT64 next);
// The size the current volume would have if it were closed after an item of next bytes.
INT64 image_writer_size_after(const IMAGE_WRITER* w, INT64 next);
// Writes the trailing parts of the current volume (location table, unit-info table, disk area, comment,
// tailer).
int end_volume(IMAGE_WRITER* w);
// Writes the partition's stored runs as its run list in blocks of at most 128 runs; run_vol, run_offset
// and run_bytes name it.
int write_part_run_list(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* part, image_run_vector* runs);
// Rewrites the first volume's leading disk area with the final flag and then its header with total_vol.
int rewrite_first_volume(IMAGE_WRITER* w, DWORD total_vol);

// Smallest max_file_size that holds a volume's fixed parts and one unit frame.
INT64 image_writer_min_volume_size(const IMAGE_WRITER* w);

// ---- volume files of a folder ----

// The numbers of the files of the folder that count as volumes of the base name: not folders, named base
// name + decimal digits + ".vyx" (case-insensitive), the number within the signed 32-bit range.
std::vector<int> image_writer_scan_volumes(const WCHAR* folder, const WCHAR* basename);
// The first volume of a new snapshot: 0 for an overwrite job, else the highest volume number of the
// folder plus 1 (0 when there is none); -1 when the folder already holds the highest possible number.
int image_writer_first_volume(const WCHAR* folder, const WCHAR* basename, BOOL overwrite);

// ---- unit frames ----
// Frames are made and checked by the codec (vyx_codec.h): vyx_encode_frame, vyx_decode_frame.
