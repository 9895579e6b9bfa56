// The storage folder as jobs and loads share it: the machine-wide lock of a folder that a job writes, the
// swap journal of an overwriting job, the volumes of jobs that did not end, and the volumes a load passed
// over.
//
// Folder lock. A job that writes a storage folder (a backup, an overwrite, moving the folder) holds the
// folder's lock for its whole run: a named mutex whose name is the folder's identity (its volume serial
// number and file index), so every path of one folder names one lock, in every process of the machine.
// A second job does not wait: it fails before it writes anything. Loads, validations and reads take no
// lock; they see complete snapshots only.
//
// Swap journal. An overwriting job writes its volumes under temporary names (volume name + ".tmp") and,
// once its snapshot is complete, swaps them for the folder's older volumes: the older ones are renamed
// aside (".old"), the new ones take their names (the first one last), the older ones are deleted. Before
// the first rename it writes the journal "<folder><base name>.swap" and flushes it; the journal goes when
// the swap is done. Its text (UTF-8, one key a line):
//
//     QORSWAP 1
//     first=0              the new snapshot's first volume
//     last=3               its last volume
//     older=0 1 2 5        the older volumes put aside, in the order they are renamed
//     check=89ABCDEF       CRC-32 of the lines above, in hexadecimal
//
// A journal that is left (the job was killed) is settled by the next load of the folder or the next job,
// whichever comes first, when no job holds the folder: while no new volume has taken its place the older
// volumes are put back and the new ones removed; after that the swap is finished. Either way exactly one
// chain is visible and no ".old" or ".tmp" file stays. A journal that does not parse was cut short
// before any rename: it is removed (the ".tmp" files go with the unfinished volumes below).
//
// Unfinished volumes. The volumes of a job that did not end (it was killed, or the machine stopped) have
// intact headers but no complete main volume: a main volume whose header has total_vol 0, and the other
// volumes of that snapshot. A load passes over them without a message; the next job into the folder
// removes them, with the ".tmp" files of an overwrite that never reached its swap. A volume whose header
// is damaged is never removed.
#pragma once
#include "image.h"

#include <qorwin.h>

#include <string>
#include <vector>

// ---- the folder lock ----

// Takes the lock of the folder; NULL when another job holds it (last error ERROR_BUSY) or the folder
// cannot be opened (its error).
QORAPI HANDLE qor_img_lock_folder(const WCHAR* directory);
// Releases a lock taken by qor_img_lock_folder on the same thread (NULL is allowed).
QORAPI void qor_img_unlock_folder(HANDLE lock);

// ---- the swap journal ----

#define QOR_IMG_TEMP_SUFFIX u".tmp"
#define QOR_IMG_OLD_SUFFIX u".old"
#define QOR_IMG_SWAP_EXT u".swap"

struct QOR_SWAP_PLAN {
    LONG first = 0, last = -1;
    std::vector<LONG> older;
};

// The journal's file name.
QORAPI std::u16string qor_img_swap_journal_name(const WCHAR* directory, const WCHAR* basename);
// Writes the journal and flushes it to the disk. 0, -1 (last error set).
QORAPI int qor_img_write_swap_journal(const WCHAR* directory, const WCHAR* basename,
                                      const QOR_SWAP_PLAN& plan);
// Removes the journal (a missing one is no error). 0, -1.
QORAPI int qor_img_remove_swap_journal(const WCHAR* directory, const WCHAR* basename);
// The journal's plan; false when there is none or it does not parse (*exists tells them apart).
QORAPI bool qor_img_read_swap_journal(const WCHAR* directory, const WCHAR* basename, QOR_SWAP_PLAN* plan,
                                      bool* exists);
// Settles a journal that was left; the caller holds the folder lock. 1 settled, 0 no journal, -1 a step
// failed (the journal stays for the next try).
QORAPI int qor_img_settle_swap(const WCHAR* directory, const WCHAR* basename);

// ---- unfinished volumes and what a load passes over ----

// Removes the unfinished volumes of the folder and the ".tmp" files of an overwrite that never reached its
// swap; the caller holds the folder lock and has settled the journal. The number of files removed.
QORAPI int qor_img_remove_unfinished(const WCHAR* directory, const WCHAR* basename);
// The signature of the folder's storage as a reader fixes it: that of the lowest-numbered complete main
// volume; 0 when the folder holds none.
QORAPI DWORD qor_img_folder_signature(const WCHAR* directory, const WCHAR* basename);

enum QOR_SKIP_KIND : DWORD {
    QOR_SKIP_DAMAGED = 1,    // a volume that could not be loaded: the snapshot cannot be used
    QOR_SKIP_UNFINISHED = 2, // a volume of a job that did not end: it belongs to no snapshot
};
struct QOR_SKIPPED_VOLUME {
    std::u16string name; // the file's name in the folder
    LONG volume;
    QOR_SKIP_KIND kind;
    std::u16string reason;
};
// What the last load of the storage passed over, in volume order (cleared by the next load and by
// unloading).
QORAPI const std::vector<QOR_SKIPPED_VOLUME>& qor_img_skipped_volumes();

// ---- inside the library: the load's side ----

struct QOR_FOUND_VOLUME {
    DWORD number;
    std::u16string path;
};
using QOR_LOAD_ONE = void (*)(_STORAGE_DATA_* storage, const WCHAR* path, BOOL only_complete);
// The start of a load: forgets what the last one passed over and, when no job holds the folder, settles
// a journal that was left.
void qor_img_store_begin_load(const WCHAR* directory, const WCHAR* basename);
// Loads the folder's volumes (in the order given) through load, passing over unfinished ones without a
// message and keeping what could not be loaded and why.
void qor_img_store_load(_STORAGE_DATA_* storage, const std::vector<QOR_FOUND_VOLUME>& found,
                        BOOL only_complete, QOR_LOAD_ONE load);
// Forgets what the last load passed over.
void qor_img_store_forget();
// The text of the last engine error of the library (kept for the list of what a load passed over).
void qor_img_store_note_error(const std::u16string& text);
