// Read-ahead of an image partition: its sectors for a known list of runs, read in the order they will be
// asked for, so that the consumer (the backup's read step comparing with the parent snapshot, or a
// restore) does not wait for units to be located and inflated in step with its other disk.
//
// Two modes:
// - other disk: a producer thread fills packages of up to 256 sectors along the runs while the consumer
//   works; the consumer takes them in order through an overlap buffer of 512 sectors, so it may ask
//   again for sectors it asked for before;
// - same disk: the consumer reads the image in large batches into a cache (A x 128 KiB), so that the
//   disk does not seek between the image and the partition for every chunk; the thread only waits.
//
// The image partition is read by one thread only: the producer (other mode) or the consumer (same disk).
// State is module-wide; one read-ahead runs at a time.
#pragma once
#include "QorDisk.h"
#include "QorGui.h"
#include "QorRun.h"

// Starts a read-ahead of the runs (taken over, consumed in place) of the source image partition, with
// unitCount packages (or a cache of unitCount units). 0, or -1 reported.
int imagefile_read_init(LONG unitCount, image_run_vector* runs, THREAD_GUI_DATA* gui,
                        BACKUP_PARTITION_INFO* source, BOOL sameDisk);
// The consumer's read of count (at most 256) sectors from first: the sectors delivered, fewer at the end
// of the runs, -1 after an error.
LONG imagefile_read_sectors(void* buffer, LONG count, THREAD_GUI_DATA* gui, BACKUP_PARTITION_INFO* source,
                            INT64 first);
// Ends the read-ahead: the producer is stopped and joined, everything it took is released.
void stop_read_ahead();
// Forgets any read-ahead (stopping one that still runs): at the start of a job.
void imagefile_read_clear();
// A read-ahead is running.
BOOL imagefile_read_active();
