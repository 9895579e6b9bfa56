// Optical recorders of the machine description and the media in them, for the stand-ins of the disc
// tools (cdrecord.exe, cdburn.exe) and their tests. The system's own libraries reach a recorder only
// through \\.\X: (IOCTL_SCSI_GET_ADDRESS, IOCTL_SCSI_PASS_THROUGH_DIRECT).
#pragma once
#include "types.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qor::recorder {

// A CD-ROM letter of [Drives] with X.Recorder=bus,target,lun (platform/README.md).
struct Recorder {
    WCHAR letter = 0;
    int bus = 0, target = 0, lun = 0;
    std::string vendor, product, revision;
    std::vector<std::string> writes; // media it writes: CD-R CD-RW DVD-R DVD-RAM (the capability report)
    bool test_write = false, burnfree = false, eject = true;
    std::string driver_flags, modes; // the drive check's texts
    std::string device;              // host device node of a real drive (SG_IO); empty: virtual
};

QORAPI std::vector<Recorder> recorders();
QORAPI bool find(int bus, int target, int lun, Recorder& out);
QORAPI bool find_letter(WCHAR letter, Recorder& out);

// The medium of a virtual recorder (state file recorder-X.ini under the state lock).
struct Medium {
    std::string kind;      // "" none, else a profile name: CD-ROM CD-R CD-RW DVD-ROM DVD-R DVD+R DVD+RW ...
    uint64_t capacity = 0; // bytes READ FORMAT CAPACITIES reports while blank (0: it reports 0)
    std::string image;     // host path of the sparse image file holding the disc's sectors
    std::string status;    // blank, appendable, complete, damaged
    bool tray_open = false;
    uint64_t written = 0;      // bytes from sector 0
    int64_t fail_after = -1;   // test key: a write fails after this many MiB
    int64_t hold_after = -1;   // test key: a write holds after this many MiB until it is killed
};

// The MMC profile of a kind (0 for none or an unknown name), and whether it is rewritable, writable, a CD.
QORAPI int profile_of(const std::string& kind);
QORAPI bool kind_erasable(const std::string& kind);
QORAPI bool kind_writable(const std::string& kind);
QORAPI bool kind_is_cd(const std::string& kind);
// What a disc of the kind holds when written (the capacity 0 stands for): 700 MiB or 4.7 GB.
QORAPI uint64_t nominal_capacity(const std::string& kind);

QORAPI bool read_medium(WCHAR letter, Medium& out);
// Changes the medium under the state lock: change returns false to leave it as it is.
QORAPI bool update_medium(WCHAR letter, const std::function<bool(Medium&)>& change, DWORD* err);
// Puts a new medium in (kind "" takes it out): a fresh sparse image of the kind's size, blank, tray closed.
QORAPI bool insert_medium(WCHAR letter, const std::string& kind, uint64_t capacity, DWORD* err);

// Windows path <-> host path as the layer maps them (the tools translate their arguments with them).
QORAPI bool to_host(const std::u16string& win, std::string& host, DWORD* err);
QORAPI bool to_win(const std::string& host, std::u16string& win);

} // namespace qor::recorder
