// The host's pseudo file systems (/proc, /sys, /dev, /run, cgroup, debugfs, ...), which Z: does not show:
// they hold no files of the user's, and some of theirs never end (/proc/kcore) or block on reading.
#pragma once
#include <string>

namespace qor::hostmounts {

// 1 when the absolute, normalised host path is the mount point of a pseudo file system in a folder that is
// shown, 2 when it lies inside a pseudo file system otherwise, 0 when it lies in a real one (also a real
// file system mounted inside a pseudo one, as a stick below /run/media). Decided by the file-system types
// of the mount table (/proc/self/mountinfo, read again when it changes); a tmpfs counts at /run, /dev and
// /dev/shm (and below), elsewhere (/tmp) it holds files. Without a readable mount table /proc, /sys, /dev
// and /run are taken.
int pseudo_place(const std::string& host);

// pseudo_place of the path as given, else of the place its folder's links lead to (the last name is
// taken as it is: a link is an entry of its own folder, which a walk does not follow).
int pseudo_place_resolved(const std::string& host);

} // namespace qor::hostmounts
