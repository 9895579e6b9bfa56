// Snapshot chains and sector reads: an image partition of a dependent snapshot holds only the sectors
// that changed against its parent; its chain of parents is followed back to a self-contained member,
// their run lists are laid over each other (the newest wins) and every sector is read from the member
// that holds its newest contents. Sectors that no member stores read as zeros.
//
// One image partition is read at a time, by one thread: the read state, the buffers and the unit cache
// live in the storage.
#pragma once
#include "image_init.h"

// One loaded segment of the unit location table: the units of one partition in one volume.
struct IMAGE_LOCATION {
    UINT64* loc_buff; // offsets of the unit frames in the volume
    INT64 data_start; // from the VYX_UNIT_INFO record
    INT64 data_end;
    DWORD unit_begin; // number of the segment's first unit
    DWORD loc_count;  // entries in loc_buff
    DWORD vol;        // its volume
    IMAGE_LOCATION* next;
};

// The private data of every image partition (owned by the partition).
struct IMAGE_PART_DATA {
    IMAGE_LOCATION* loc_list; // location segments loaded so far, in volume order
    flat_run* run_buff;       // the partition's own run list
    DWORD run_count;
    UINT64* run_begin_in_image; // per run, the stream position (sectors) of its first sector
    BACKUP_PARTITION_INFO* partition;
    SNAP_DATA* psnap;
    image_run_vector* prun_vector; // the chain's combined runs; snapshot = chain index of the holder
    BACKUP_PARTITION_INFO** snap_part_vector; // the chain, newest first (index 0: the partition itself)
    DWORD snap_part_capacity;
    DWORD snap_count;
    DWORD self_contained;
    DWORD signature; // part_signature
    DWORD parent_seq;
    INT64 parent_time; // sign-extended
    DWORD parent_first_vol;
    BOOL started;          // run list and first location segment read
    UINT64 stream_sectors; // sum of the run lengths
};

// The operation table of image partitions (slots in the order of PART_OPERATIONS).
extern PART_OPERATIONS qor_image_part_ops;

// Builds the chain and the combined run vector and makes the partition the one being read. 0, -1.
int qor_start_read_part(BACKUP_PARTITION_INFO* part);
// Sectors of the partition (zeros where no member stores them): count on success, fewer on failure.
int qor_image_read_sectors(BACKUP_PARTITION_INFO* part, INT64 sector, DWORD count, void* buffer);
// Bytes of the partition from a byte offset: bytes on success, fewer on failure.
int qor_image_read(BACKUP_PARTITION_INFO* part, INT64 offset, DWORD bytes, void* buffer);
// Units delivered after the user answered "Ignore" to a damaged unit (zeros, or data whose CRC differs),
// counted over the process; a job compares the count before and after its reads (exported for QorBak).
extern "C" QORAPI DWORD libqorimg_get_ignored_units();
// Releases the read state of every member of the partition's chain and resets the cache. 0.
int image_part_close(BACKUP_PARTITION_INFO* part);

// ---- inside the library ----

// Threads that inflate runs of whole units side by side (the reading thread counts as one); 0 takes one
// per processor, at most 4. The units delivered are the same with any number.
void qor_img_set_inflate_threads(DWORD threads);

// Empties every cache slot.
void qor_img_reset_cache(_STORAGE_DATA_* storage);
// Frees the read state of one member (run list, stream positions, location segments).
void qor_img_release_member(IMAGE_PART_DATA* data);
// Frees the partition's combined vector and chain as well.
void qor_img_release_part_data(IMAGE_PART_DATA* data);
// Closes every image partition of the storage's snapshots (before a snapshot is freed).
void qor_img_close_all_parts(_STORAGE_DATA_* storage);
