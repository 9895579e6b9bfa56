// Device handles (internal to the platform layer): physical drives, volumes and the partition-table
// reading behind them.
//
// \\.\PHYSICALDRIVEn opens the disk the machine description names; \\.\X: the partition behind the
// letter ([Drives] X.Disk and X.Partition; without a partition number the whole disk, or, on a removable
// disk whose sector 0 holds a partition table rather than a boot sector, its first partition). A letter
// without a disk (a plain folder) has no volume device: it does not open,
// like a free letter. The handle's object reads and writes a bounded view of the disk: whole sectors,
// never outside the view.
#pragma once
#include "fileobj.h"
#include "machine.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qor::device {

// A device handle's object: the file I/O of its kind, and its control codes.
struct DeviceObject : FileObject {
    using FileObject::FileObject;
    // One DeviceIoControl call; false with the last error set. The access the code needs is checked
    // before.
    virtual bool control(int fd, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* returned) = 0;
};

// Openers of other device names (\\.\NAME that is not a physical drive; a volume that is theirs, such
// as a recorder's, before the partition volumes), tried in the order added: false when the name is not
// theirs, else true with *out set (a handle, or INVALID_HANDLE_VALUE with the last error).
using NamedOpener = bool (*)(const machine::DevicePath& dev, DWORD access, DWORD share, DWORD disposition,
                             DWORD flagsAndAttributes, HANDLE* out);
void add_named_opener(NamedOpener opener);

// Partition and read_partitions: qorwin/standin.h.

// Where a letter's sectors lie: the disk's host path and the byte range of the partition on it.
struct VolumeSpan {
    const machine::Disk* disk = nullptr;
    uint64_t offset = 0, length = 0; // bytes
};
// False with *err set: ERROR_FILE_NOT_FOUND when the letter has no disk, its disk is not described or
// cannot be read, or its partition is not in the table or not wholly on the disk.
bool volume_span(const machine::Drive& drive, VolumeSpan& span, DWORD* err);

// The file-system name of a boot sector ("NTFS", "FAT", "FAT32", "exFAT"), empty when it is none of
// these; its label (FAT) and serial number.
std::u16string probe_boot_sector(const uint8_t* sector, std::u16string* label, DWORD* serial);

// The mount at a host folder (the last one, which is what the folder shows): its file-system type and
// source; false when nothing is mounted there.
bool mounted_at(const std::string& folder, std::string* fstype, std::string* source);
// Unmounts what is mounted at the folder (fusermount -u for a FUSE mount that umount may not remove) and
// waits for a FUSE server to let go of its source. True when nothing is mounted there afterwards (also
// when nothing was); false with *err set (ERROR_ACCESS_DENIED when it is busy). force: files still open
// there do not keep a FUSE mount (their further calls fail), as a forced dismount.
bool unmount_folder(const std::string& folder, DWORD* err, bool force = false);

} // namespace qor::device
