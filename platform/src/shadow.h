// Shadow copies of volumes (internal to the platform layer; also used by the qorvss stand-in).
//
// A shadow copy is a sparse host file holding a point-in-time copy of a volume's sectors, seen under the
// device path \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN. The state file "shadowcopies.ini" maps
// each device name (section HarddiskVolumeShadowCopyN) onto its file (File), its drive (Drive) and the
// process holding it (Owner, OwnerStart: the pid and its start time, so a reused pid is not taken for it)
// and, where the copy's file system could be mounted here, the folder where its files are seen read-only
// (Mount: an ntfs-3g mount of the copy, made by qorvss). Numbers are never reused within a machine
// (section Counter, key Next).
//
// The files of a copy are seen below its device path, as on Windows: the device path + "\Users\a.txt" is
// Users/a.txt of the mount folder (components matched without regard to case, as for drive letters).
// They are read-only; without a mount they do not exist.
#pragma once
#include "machine.h"
#include "qorwin/standin.h"
#include "qorwin/types.h"
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qor::shadow {

constexpr std::u16string_view kDevicePrefix = u"\\\\?\\GLOBALROOT\\Device\\";

// create, set_mount, remove, sweep, run and is_mount_point: qorwin/standin.h.

// The host file of a registered shadow copy (a device path \\?\... or \\.\..., or its name
// GLOBALROOT\Device\...); false when it names none.
bool lookup(std::u16string_view device, std::string& file);

// A path below a shadow copy's device: name (the text after the \\?\ prefix) is
// "GLOBALROOT\Device\HarddiskVolumeShadowCopyN\rest". True with the copy's mount folder and the offset of
// rest in name; false when the name is no such path, or the copy is not registered or has no mount.
bool mount_below(std::u16string_view name, std::string& folder, size_t& rest);

// For CreateFileW: when the device path names a shadow copy, opens its file read-only; when it names a
// file below one, opens that file of the copy's mount (name: the whole path). Sets *out: a handle, or
// INVALID_HANDLE_VALUE with the last error set: ERROR_ACCESS_DENIED for write or delete access or a
// disposition other than OPEN_EXISTING / OPEN_ALWAYS, ERROR_FILE_NOT_FOUND for a copy that is not there
// or has no mount. False when the path names neither.
bool open(std::u16string_view name, const machine::DevicePath& dev, DWORD access, DWORD share,
          DWORD disposition, DWORD flagsAndAttributes, bool inherit, HANDLE* out);

// Start time of a process (clock ticks after boot, /proc/<pid>/stat), 0 when it does not exist.
unsigned long long process_start(pid_t pid);

} // namespace qor::shadow
