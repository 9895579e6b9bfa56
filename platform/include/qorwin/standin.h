// What the stand-ins of outside programs (qorvss.exe, diskpart.exe) and their tests need of the virtual
// machine beyond the Windows calls: the described disks and drives, the drive-letter table diskpart
// changes, a disk's partition table as the description numbers it, and the shadow-copy records qorvss
// keeps. The system's own libraries never use this header.
#pragma once
#include "types.h"
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qor::machine {

struct Disk {
    int number = -1;  // n of \\.\PHYSICALDRIVEn
    std::string path; // host path of a disk-image file or a block device
    bool block_device = false;
    DWORD bus_type = 11; // STORAGE_BUS_TYPE, SATA by default
    bool removable = false;
    bool hotplug = false; // a fixed disk that reports DeviceHotplug
    std::string model; // vendor/product text, may be empty
};

struct Drive {
    WCHAR letter = 0;        // 'A'..'Z'
    UINT type = 0;           // DRIVE_* value
    int disk = -1;           // physical drive number behind the letter, -1 for none
    int partition = -1;      // 1-based partition number on that disk, -1 for none
    std::string folder;      // host folder where the drive's files are seen, may be empty
    std::string folder_real; // the same with symbolic links resolved (empty when it does not exist)
    bool system = false;     // the Windows system drive
    bool mount = false;      // X.Mount: the volume mounts at the folder on first file access
    std::string volume;      // a letter bound to a served device's name: host path of its volume file
    bool read_only = false;  // such a volume refuses writes
};

// The machine as it is now (drive letters changed since the description applied); pointers stay valid.
QORAPI const Drive* find_drive(WCHAR letter);
QORAPI const Disk* find_disk(int number);
QORAPI std::vector<Disk> described_disks(); // in drive-number order
QORAPI std::vector<Drive> shown_drives();   // in letter order, Z: included
// The host folder of the machine's state files, ending in '/' (empty when there is none usable).
QORAPI std::string state_folder();

// One entry of the drive-letter table: the letter goes to partition `partition` (numbered as the
// description numbers them) of disk `disk`, or is taken away (partition 0).
struct LetterChange {
    WCHAR letter;
    int disk;
    int partition;
};
// Changes the drive-letter table under its lock. decide runs under that lock, on the machine as it is
// then: it fills the changes and returns true, or returns false to leave the table as it is. False with
// *err set when the table could not be written.
QORAPI bool update_letters(const std::function<bool(std::vector<LetterChange>& changes)>& decide, DWORD* err);

// The restart and power-off requests of ExitWindowsEx (and so of Wpeutil): how many there were, and the
// last one's flags, action ("reboot", "poweroff", "shutdown", "logoff") and program file name.
struct PowerRecord {
    int count = 0;
    UINT flags = 0;
    std::string action;
    std::string program;
};
QORAPI PowerRecord last_power_request();

} // namespace qor::machine

namespace qor::device {

// One partition of a disk's table, numbered as the description numbers them: MBR slots 1..4, logicals 5..
// in chain order (non-empty data entries only); GPT entries their index + 1.
struct Partition {
    int number = 0;
    uint8_t type = 0; // MBR type byte, 0 on GPT
    uint64_t start = 0, sectors = 0;
    bool extended = false;
    bool inside = true; // lies wholly on the disk
};

// Reads the table of a disk of disk_sectors sectors through fd (pread). MBR with the EBR chain (each EBR
// inside the extended partition and on the disk, visited once, at most 128), or GPT behind a protective
// entry (at most 256 entries). No signature: no partitions.
QORAPI std::vector<Partition> read_partitions(int fd, uint64_t disk_sectors);

} // namespace qor::device

namespace qor::shadow {

// Registers a new shadow copy of the drive held by the process owner: its device path and the host file
// that is to hold the copy (not created). False with *err set when there is no state folder.
QORAPI bool create(WCHAR letter, pid_t owner, std::u16string& device, std::string& file, DWORD* err);
// Records the folder where the copy's files are seen (empty: none). False when the copy is not registered.
QORAPI bool set_mount(std::u16string_view device, const std::string& folder);
// Removes a shadow copy: unmounts its mount folder (lazily when it is busy) and removes it, then its file
// and its entry.
QORAPI void remove(std::u16string_view device);
// Removes the shadow copies whose holding process has ended without removing them.
QORAPI void sweep();
// Runs a program (an absolute path; no shell) with standard input and output on /dev/null and no other
// descriptors, and waits for it: its exit status, -1 when it could not start or did not exit.
QORAPI int run(const std::vector<std::string>& argv);
// Whether a folder is a mount point (also a FUSE mount whose server has gone).
QORAPI bool is_mount_point(const std::string& folder);

} // namespace qor::shadow
