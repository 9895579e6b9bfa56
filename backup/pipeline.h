// The backup pipeline: turns the typed run vector of one partition into its stream of 128 KiB units,
// compressed and framed, and hands the frames to the image writer strictly in unit order.
//
// One read thread fills units from the live partition (comparing the runs it shares with the parent
// snapshot sector by sector), one to four compress threads compress and frame them, and the write loop
// on the backup thread hands them on; or, with BackupBySingleThread, the three steps run in turn on the
// backup thread.
//
// Packages cycle free (read list) -> filled (compress list) -> compressed (write list, sorted by unit)
// -> free. Each list has its own lock. A thread that finds its list empty waits on its stage's event, so
// no wake-up may be lost: the manual compress event is reset only under the compress list's lock by a
// thread that found the list empty, the reader's end is marked under that lock too, and a compress
// thread that ends counts itself before it sets the write event while the write loop reads that count
// before it looks at its list (the auto-reset events stay set until their one waiter takes them). Every
// unit is written exactly once: the write loop checks the order and counts the units against those
// filled.
#pragma once
#include "QorDisk.h"
#include "QorRun.h"
#include "backup.h"

// Bytes of one package buffer: a plain unit, or a frame of at most 4 + 0x20FF0 + 12 bytes.
#define PIPELINE_PACKAGE_BYTES 0x21000
// Package states.
#define PACKAGE_FILLED 1
#define PACKAGE_COMPRESSED 2
#define PACKAGE_FREE 3

// Sizes fixed once per job: compress threads by logical processors, buffer count B by free memory.
struct PIPELINE_SIZES {
    DWORD compress_threads; // 1 to 4
    DWORD buffers;          // B: 3B packages, a write buffer of floor(B/2) packages
};
PIPELINE_SIZES qor_pipeline_sizes(DWORD logical_processors, DWORD free_mib);
// The sizes of later jobs: measured (QorGetLogicalProcessorCoreCount, QorGetFreePhyMem) unless fixed
// here; 0 for either value measures it again. For tests and the benchmark (exported for the test driver,
// tests/tools/bak_driver).
extern "C" QORAPI void qor_pipeline_fix_sizes(DWORD compress_threads, DWORD buffers);

// One package descriptor.
struct WORK_PACKAGE {
    DWORD unit;      // unit number in the partition's stream
    DWORD frame_len; // bytes of the framed unit
    DWORD crc32;     // CRC-32 of the plain unit
    DWORD state;     // PACKAGE_*
    DWORD chk_unit;  // copy of unit
    BYTE* buff;      // the package buffer
    WORK_PACKAGE* chk_pkg_p;
    BYTE* chk_buff_p; // the buffer again
    WORK_PACKAGE* next;
    WORK_PACKAGE* prev;
};

// What the read step reads for one partition: the run-list state of the job.
struct PIPELINE_SOURCE {
    BACKUP_PARTITION_INFO* live;   // read through its operations
    BACKUP_PARTITION_INFO* parent; // the parent image partition, or NULL
    BOOL read_ahead;               // the parent is read through imagefile_read_sectors
    image_run_vector* typed;       // the runs to process, consumed in place
    image_run_vector* stored;      // the runs whose sectors went into the stream (appended to)
};

// The write step's sink: takes the frame of the next unit (the writer's buffer, location entry, byte
// counts and split rule). 0, or -1 after a failure (counted in error_count).
using PIPELINE_SINK = int (*)(void* context, const BYTE* frame, DWORD bytes);

// Takes the job's resources: sizes, packages, locks, events and work buffers. 0, or -1 reported.
int worker_data_init(const BACKUP_ADJUSTMENT& adjustment, int compressLevel);
// Prepares the pipeline for one partition.
void reset_pipeline(PIPELINE_SOURCE* source, PIPELINE_SINK sink, void* context);
// Runs the pipeline until the partition's stream is written (threads, or the single-thread loop). 0 when
// every unit was written; -1 after an error or a stop.
int run_pipeline();
// Releases everything worker_data_init took. Safe to call more than once.
void release_pipeline();

// The sizes of the job (valid after worker_data_init).
PIPELINE_SIZES qor_pipeline_job_sizes();
// Units written for the current partition, and the sectors read but not yet reported as progress.
DWORD qor_pipeline_units_written();
DWORD qor_pipeline_take_progress();

// zlib level of a CompressLevel: 0 stays 0, 2 is 6, any other value 2.
int qor_pipeline_zlib_level(int compressLevel);
