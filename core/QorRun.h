// Run lists: sorted extents of sectors, the vectors that hold them, the process-wide run pool and the
// algebra on them. Every run of an image vector comes from the pool; vectors and their arrays come from
// the process heap, so any library may release what another made.
//
// The pool has no lock: all run-list work of a process happens on one thread at a time.
// Sector arithmetic is unsigned 32-bit; a run list covers sectors below 2^32 only.
#pragma once
#include <qorwin/types.h>

// Bit 31 of a flat run's Number marks a minus run in a flat_run_vector.
#define FLAT_RUN_MINUS 0x80000000u

// Run types.
#define IMAGE_RUN_DATA 0   // plain data
#define IMAGE_RUN_BOTH 1   // in both inputs of a difference
#define IMAGE_RUN_MINUS 2  // an area removed (bit 31 in flat form)
#define IMAGE_RUN_SECOND 3 // only in the second input of a difference

extern "C" {

// An extent: first sector (or cluster) and number of sectors (or clusters). Also the run record of
// image files.
struct flat_run {
    DWORD Begin;
    DWORD Number;
};
static_assert(sizeof(flat_run) == 8);

// One slot of the run pool; next and prev belong to the pool.
struct image_run {
    flat_run value;
    DWORD type;
    DWORD snapshot;
    image_run* next;
    image_run* prev;
};

struct image_run_vector {
    image_run** runs;
    DWORD capacity;
    DWORD count;
};

struct flat_run_vector {
    flat_run* runs;
    DWORD capacity;
    DWORD count;
};

// The run pool.
QORAPI BOOL libqorpub_run_init();
QORAPI BOOL libqorpub_run_uninit();
QORAPI void libqorpub_free_mem();
QORAPI void libqorpub_release_all_image_runs();
QORAPI BOOL libqorpub_alloc_some_new_runs();
QORAPI image_run* libqorpub_get_image_run();
QORAPI void libqorpub_release_image_run(image_run* run);

// Vector life cycle.
QORAPI image_run_vector* libqorpub_create_empty_image_run_vector();
QORAPI flat_run_vector* libqorpub_create_empty_flat_run_vector();
QORAPI BOOL libqorpub_expand_image_run_vector(image_run_vector* v);
QORAPI BOOL libqorpub_expand_fat_run_vector(flat_run_vector* v);
QORAPI void libqorpub_release_image_run_vector(image_run_vector* v);
QORAPI void libqorpub_release_flat_run_vector(flat_run_vector* v);
QORAPI image_run_vector* libqorpub_copy_image_run_vector(image_run_vector* v);
QORAPI BOOL libqorpub_equal_image_run_vector(image_run_vector* a, image_run_vector* b);
QORAPI BOOL libqorpub_equal_flat_run_vector(flat_run_vector* a, flat_run_vector* b);
QORAPI void libqorpub_print_flat_run_vector(flat_run_vector* v);
QORAPI void libqorpub_print_image_run_vector(image_run_vector* v);

// Appending and inserting.
QORAPI BOOL libqorpub_append_image_run(image_run_vector* v, const image_run* run);
QORAPI BOOL libqorpub_append_flat_run(flat_run_vector* v, const flat_run* run);
QORAPI BOOL libqorpub_append_multi_image_run(image_run_vector* v, image_run** runs, DWORD n);
QORAPI BOOL libqorpub_insert_before_image_run(image_run_vector* v, DWORD index, const image_run* run);
QORAPI BOOL libqorpub_adjust_image_vector(image_run_vector* v, DWORD index);
QORAPI BOOL libqorpub_addrun_to_vector(image_run_vector* v, const image_run* run, int* hint);

// Conversions and totals.
QORAPI image_run_vector* libqorpub_run_flat_to_image(flat_run_vector* v, DWORD snapshot);
QORAPI flat_run_vector* libqorpub_run_image_to_flat(image_run_vector* v);
QORAPI int libqorpub_flat_runs_clr_to_sec(flat_run_vector* v, DWORD base, BYTE sectorsPerCluster,
                                          BOOL minusTwo);
QORAPI int libqorpub_image_runs_clr_to_sec(image_run_vector* v, DWORD base, BYTE sectorsPerCluster,
                                           BOOL minusTwo);
QORAPI DWORD libqorpub_flat_runs_total_sectors(flat_run_vector* v);
QORAPI DWORD libqorpub_image_runs_total_sectors(image_run_vector* v);

// Selection and typing.
QORAPI image_run_vector* libqorpub_extract_run_vec_with_type(image_run_vector* v, DWORD type);
QORAPI image_run_vector* libqorpub_extract_run_vec_with_snapshot(image_run_vector* v, DWORD snapshot);
QORAPI BOOL libqorpub_set_multi_image_run_snapshot(image_run** runs, DWORD n, DWORD snapshot);
QORAPI BOOL libqorpub_set_multi_image_run_type(image_run** runs, DWORD n, DWORD type);
QORAPI BOOL libqorpub_include_minus_image_run(image_run** runs, DWORD n);

// Two-vector algebra and search. Minus, difference and overlap alter both inputs: release them after
// the call and read them no more.
QORAPI BOOL libqorpub_minus_vector(image_run_vector* a, image_run_vector* b);
QORAPI image_run_vector* libqorpub_diff_vector(image_run_vector* a, image_run_vector* b);
QORAPI image_run_vector* libqorpub_overlap_vector(image_run_vector* a, image_run_vector* b);
// Index of the last run whose Begin <= sector; -1 before the first run; count + 10 when the vector is
// empty, the sector lies at or past the end of the last run, or the sector is >= 2^32.
QORAPI int libqorpub_find_from_image_run_vector(image_run_vector* v, UINT64 sector, int hint);
QORAPI int libqorpub_find_from_flat_run_vector(flat_run* runs, DWORD count, UINT64 sector, int hint);

} // extern "C"
