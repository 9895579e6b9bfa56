// Repairs after a restore: drive letters through diskpart scripts, the boot-time check exclusion through
// chkntfs, the partition-table reload, and the boot-configuration entries rewritten with bcdedit so that
// they name the partitions where the boot manager and the loaders now lie.
//
// Everything runs on the restore thread. What goes into a tool's command line or script is checked first:
// a drive letter is one of C to Z, an identifier a braced GUID or a well-known name, a store path "X:\..."
// (bootfix.h). A value that fails its check is left out (traced), never passed on. Nothing is exported.
#pragma once
#include "bootfix.h"

// ---- Boot configuration ----

// 1 when the restored partition needs its boot entries rewritten: source and destination are primary,
// the source held the boot manager of its surveyed disk (boot_kind 2) or the destination has a store,
// and the destination holds ntldr or winload.exe.
int bcd_partition_needs_fix(BACKUP_PARTITION_INFO* imagePart, BACKUP_PARTITION_INFO* destPart);
// After a partition restore: the boot manager and the loader entries of the destination's store that the
// destination's files can serve are pointed at its letter. Always 0.
int bcd_fix_partition(BACKUP_PARTITION_INFO* destPart);
// After a whole-disk restore of a surveyed disk (boot_kind 2): the entries recorded in the partitions'
// boot fields are pointed at the partitions restored from the recorded ones. Always 0.
int bcd_fix_disk_by_survey(_DISK_INFOMATION* restoreDisk);
// After a whole-disk restore without a survey: the loader entries of the active partition's store go to
// the partitions that hold a loader, in disk order. Always 0.
int bcd_fix_disk_by_search(_DISK_INFOMATION* restoreDisk);

// "bcdedit /store PATH /set ID device|osdevice partition=X:" run to its end (bcdedit.exe of the program
// folder when there is one). 1 when it was started; 0 (nothing run) when the path, the identifier or the
// letter fails its check.
int bcd_set_device(const WCHAR* storePath, const char* identifier, BOOL osdevice, WCHAR letter);

// Whether the entry's path ends with "ntldr" / "winload.exe" (any case).
int bcd_path_is_ntldr(const BCD_ENTRY* entry);
int bcd_path_is_winload(const BCD_ENTRY* entry);
// Whether "X:\ntldr" / "X:\Windows\system32\winload.exe" is a file on the partition's letter (A to Z).
int has_ntldr(BACKUP_PARTITION_INFO* part);
int has_winload(BACKUP_PARTITION_INFO* part);
// The first primary top-level partition of the disk holding ntldr / winload.exe that no loader entry was
// given during this repair (bcd_flag 3); when all were, the first of them. NULL when none holds it.
BACKUP_PARTITION_INFO* find_ntldr_partition(_DISK_INFOMATION* disk);
BACKUP_PARTITION_INFO* find_winload_partition(_DISK_INFOMATION* disk);
// The first backup candidate of the disk, in walk order, that stood at this start on the imaged disk: the
// start of its source partition on a restore disk, its own start otherwise. NULL.
BACKUP_PARTITION_INFO* find_partition_by_start(_DISK_INFOMATION* disk, UINT64 start);

// ---- Partition table ----

// Has the system read the disk's partition table again (IOCTL_DISK_UPDATE_PROPERTIES on the disk device).
// 1 when it did; 0 on Windows 2000 (not tried), and 0 with the last error reported through the channel
// when the device cannot be opened or refuses the request.
int reload_partition_table(const WCHAR* device);

// ---- Drive letters ----

// Whether the partition has a letter for scripts and letter choice: C to Z, any case (A and B count as
// none).
int partition_has_letter(const BACKUP_PARTITION_INFO* part);
// Keeps the partition's letter, or gives it the first free letter from C. 0 when none is free.
int pick_partition_letter(BACKUP_PARTITION_INFO* part);
// Gives every primary and logical partition of the disk, in walk order, the next free letter from C. 0
// when the letters run out (the partitions before keep their new letters).
int pick_disk_letters(_DISK_INFOMATION* disk);

// One diskpart script run for the partition (its disk's number, its diskpart number display_seq, set by
// qor_win_assign_dev_seq). 1 when the script was written and diskpart could be started; 0 when the
// partition cannot be named in a script (no disk, a number out of range; for assign a letter that is not
// C to Z), the script cannot be written (reported) or diskpart cannot be started.
int remove_partition_letter(BACKUP_PARTITION_INFO* part);
int assign_partition_letter(BACKUP_PARTITION_INFO* part);
// The same for every primary and logical partition of the disk in one script. A partition that cannot be
// named (or, for assign, has no letter C to Z) is left out and makes the result 0; so does a script that
// would pass 1,023 bytes, which holds whole commands only.
int remove_disk_letters(_DISK_INFOMATION* disk);
int assign_disk_letters(_DISK_INFOMATION* disk);

// Keeps the drives out of the disk check at the next start: "chkntfs /x X:". chkntfs replaces the whole
// exclusion list on each run, so the disk form names every letter of the disk's primary and logical
// partitions in one run. Letters that are not C to Z are left out; with none, nothing is run.
void exclude_partition_check(BACKUP_PARTITION_INFO* part);
void exclude_disk_check(_DISK_INFOMATION* disk);

// ---- Scripts ----

// Writes the whole text into a new file at path (replacing any earlier one). 1; 0 with the last error
// reported through the channel when the file cannot be created or written.
int write_script_file(const WCHAR* path, const char* text, DWORD bytes);
// The script file: "scripts.txt" in the system folder.
std::u16string script_file_path();
