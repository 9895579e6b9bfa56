// Letters whose volume mounts at their folder on the first file access (internal to the platform layer).
//
// A drive the description marks X.Mount=1 shows its partition's files at X.Folder: while nothing is mounted
// there, the first file access mounts the volume (FAT16/FAT32 with qorfatfs, NTFS with ntfs-3g); lock and
// dismount of \\.\X: unmount it, and the next access mounts it again. A volume of any other type has no
// files (ERROR_UNRECOGNIZED_VOLUME).
#pragma once
#include "machine.h"

namespace qor::automount {

// Makes the drive's folder show its volume's files. True when it does, or when the drive is not marked;
// false with *err: ERROR_UNRECOGNIZED_VOLUME (no FAT16, FAT32 or NTFS volume), ERROR_ACCESS_DENIED (the
// volume is locked), ERROR_NOT_READY (it cannot be mounted here).
bool ensure(const machine::Drive& drive, DWORD* err);

// Taken by a handle that writes the sectors of a disk (letter 0) or of one letter's volume: the marked
// letters there are unmounted now (when nothing is open on them) and do not mount while the handle is
// open (ERROR_ACCESS_DENIED), so no server works on a stale view of sectors being rewritten. A
// descriptor to close with the handle; -1 when there is no state folder.
int hold_sectors(int disk, WCHAR letter);

} // namespace qor::automount
