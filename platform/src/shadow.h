// Shadow copies of volumes (internal to the platform layer; also used by the qorvss stand-in).
//
// A shadow copy is a sparse host file holding a point-in-time copy of a volume's sectors, seen under the
// device path \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN. The state file "shadowcopies.ini" maps
// each device name (section HarddiskVolumeShadowCopyN) onto its file (File), its drive (Drive) and the
// process holding it (Owner, OwnerStart: the pid and its start time, so a reused pid is not taken for it).
// Numbers are never reused within a machine (section Counter, key Next).
#pragma once
#include "machine.h"
#include "qorwin/types.h"
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qor::shadow {

constexpr std::u16string_view kDevicePrefix = u"\\\\?\\GLOBALROOT\\Device\\";

// Registers a new shadow copy of the drive held by the process owner: its device path and the host file
// that is to hold the copy (not created). False with *err set when there is no state folder.
bool create(WCHAR letter, pid_t owner, std::u16string& device, std::string& file, DWORD* err);
// Removes a shadow copy: its file and its entry.
void remove(std::u16string_view device);
// Removes the shadow copies whose holding process has ended without removing them.
void sweep();
// The host file of a registered shadow copy (a device path \\?\... or \\.\..., or its name
// GLOBALROOT\Device\...); false when it names none.
bool lookup(std::u16string_view device, std::string& file);

// For CreateFileW: when the device path names a shadow copy, opens its file read-only and sets *out (a
// handle, or INVALID_HANDLE_VALUE with the last error set: ERROR_ACCESS_DENIED for write access or a
// disposition other than OPEN_EXISTING / OPEN_ALWAYS). False when the path names no shadow copy.
bool open(const machine::DevicePath& dev, DWORD access, DWORD disposition, bool inherit, HANDLE* out);

// Start time of a process (clock ticks after boot, /proc/<pid>/stat), 0 when it does not exist.
unsigned long long process_start(pid_t pid);

} // namespace qor::shadow
