// Boot configuration of a disk: listing boot-configuration stores with bcdedit and the survey that the
// image writer runs when a snapshot is completed, filling the boot fields of the disk and partition
// records.
//
// Everything here runs on the job's thread; the listener thread of a listing only fills the list while
// the job's thread waits for bcdedit to end. Nothing is exported from the library.
#pragma once
#include "ConsolePipe.h"
#include "QorDisk.h"

#include <qorwin.h>

// A store lists at most this many entries.
#define BCD_MAX_ENTRIES 30

// One entry of a listing: 8-bit heap texts, each NULL until its line is seen.
struct BCD_ENTRY {
    char* heading; // the line before the entry's dash line (its kind, e.g. "Windows Boot Loader")
    char* identifier;
    char* description;
    char* device;
    char* osdevice;
    char* timeout; // only the boot manager has one
    char* path;
};

// A store's listing (zero-filled heap record). Entry 0 is the boot manager.
struct BCD_ENTRY_LIST {
    WCHAR* store_path;    // heap copy; NULL for the running system's store
    UINT64 bootmgr_start; // start sector of the boot manager's partition (the survey fills it)
    int count;            // -1 while no entry has begun; after a listing, the number of entries
    BCD_ENTRY** entries;  // BCD_MAX_ENTRIES pointers
};

// Runs bcdedit and parses its listing into a list (parse flag 1), or runs a command and drops its output
// (parse flag 0). One object serves one run and lives on the stack of the routine that starts it.
class CParseBcdFile : public CConsolePipe {
public:
    CParseBcdFile();
    ~CParseBcdFile() override;

    void FlushOutput(const char* line) override;
    void ProcessEnded() override;

    int m_nParse; // 1 while a listing is parsed
    int m_nError; // the listing cannot be held; later lines are ignored
    char m_szPrevLine[128];
    BCD_ENTRY_LIST* m_pList; // not owned
};

// Lists a store (NULL: the running system's) into a new list at *list, freeing the one there. 1 when
// bcdedit ran and every entry could be kept; the list stays in *list also on failure, for the caller to
// free. A store path that cannot go safely into a command line (see bcd_store_path_is_safe) gives 0.
int bcd_list_store(const WCHAR* storePath, BCD_ENTRY_LIST** list, CParseBcdFile* parser);
// Runs a command to its end, its output dropped. 1 when the process could be started.
int bcd_run_command(const WCHAR* commandLine, CParseBcdFile* parser);
// Frees the list with its path and entries; NULL is allowed.
void bcd_free_list(BCD_ENTRY_LIST* list);

// "X:\Boot\BCD" of the partition when that file exists (heap copy, free with libqorpub_xfree), else NULL.
// *inUse is 1 when the file cannot be opened for reading and is the running system's store.
WCHAR* bcd_find_partition_store(BACKUP_PARTITION_INFO* part, int* inUse);
// Whether the running system's store is the one on this partition.
int bcd_store_is_system(BACKUP_PARTITION_INFO* part);
// 1 when the partition's store qualifies (2 or more entries, entry 0 a boot manager): the caller then
// owns *list and *storePath. Else 0 with *list NULL.
int bcd_read_partition_store(BACKUP_PARTITION_INFO* part, BCD_ENTRY_LIST** list, WCHAR** storePath);
// The same for the store of the disk's active primary partition; only the list is returned.
int bcd_read_disk_store(BCD_ENTRY_LIST** list, _DISK_INFOMATION* disk);

// The survey at backup: lists the store of the disk's active primary partition and records in the
// disk's partitions which entries boot from them (bcd_flag, bcd_entry_index, bcd_osdevice_start). 1 on
// success, with the start sector of the boot manager's partition in (*list)->bootmgr_start; the caller
// frees the list. 0 with *list NULL otherwise.
int bcd_survey_disk(_DISK_INFOMATION* disk, BCD_ENTRY_LIST** list);

// The first top-level partition of the disk that is primary and has its boot flag set; NULL.
BACKUP_PARTITION_INFO* find_active_primary(_DISK_INFOMATION* disk);

// Tests on listing texts.
int bcd_is_boot(const char* text);          // "boot", any case
int bcd_is_partition_ref(const char* text); // "partition=X:" (12 characters, X a letter)

// What may go into a bcdedit, chkntfs or diskpart command line. A letter is one of C to Z (any case). An
// identifier is a braced GUID "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hex digits) or a well-known
// braced name such as "{bootmgr}" or "{current}". A store path is "X:\..." with X from C to Z, at most
// MAX_PATH characters, without quotes or control characters.
int bcd_letter_is_safe(WCHAR letter);
int bcd_identifier_is_safe(const char* identifier);
int bcd_store_path_is_safe(const WCHAR* path);

// The Windows system folder ending in a backslash ("X:\" when it cannot be read); worked out once.
const WCHAR* system_folder();
// The first character of the system folder when it is a letter, else 0.
WCHAR system_drive_letter();
