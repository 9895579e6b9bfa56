// The machine description and its state files (internal to the platform layer).
//
// One INI file describes the machine the layer shows: $TOLVAN_MACHINE, else machine.ini in the program
// folder. Without one the machine has no disks and no drives but Z: (the host root). The keys are
// documented in platform/README.md.
#pragma once
#include "qorwin/types.h"
#include <string>
#include <vector>

namespace qor::machine {

struct Disk {
    int number = -1;          // n of \\.\PHYSICALDRIVEn
    std::string path;         // host path of a disk-image file or a block device
    bool block_device = false;
    DWORD bus_type = 0;       // STORAGE_BUS_TYPE
    bool removable = false;
    std::string model;        // vendor/product text, may be empty
};

struct Drive {
    WCHAR letter = 0;         // 'A'..'Z'
    UINT type = 0;            // DRIVE_* value
    int disk = -1;            // physical drive number behind the letter, -1 for none
    int partition = -1;       // 1-based partition number on that disk, -1 for none
    std::string folder;       // host folder where the drive's files are seen, may be empty
    bool system = false;      // the Windows system drive
};

struct WindowsFacts {
    DWORD major = 6, minor = 1, build = 7601;
    DWORD platform_id = 2;    // VER_PLATFORM_WIN32_NT
    std::u16string service_pack = u"Service Pack 1";
    WORD suite_mask = 0x0100; // VER_SUITE_SINGLEUSERTS
    BYTE product_type = 1;    // VER_NT_WORKSTATION
    WORD architecture = 9;    // PROCESSOR_ARCHITECTURE_AMD64
    bool server_r2 = false;
    bool winpe = false;
    std::u16string system_folder = u"C:\\Windows\\System32";
    std::u16string edition;   // EditionID, may be empty
};

struct Description {
    bool present = false;     // false: no description was found
    std::string file;         // host path of the description
    std::string state_dir;    // host folder of the state files (beside the description)
    std::string program_folder; // host folder of the programs (the folder of the libraries by default)
    UINT ansi_code_page = 65001;
    bool real_power = false;  // reboot and power-off act on the real machine
    std::vector<Disk> disks;
    std::vector<Drive> drives; // Z: is always there, reported as a remote drive
    WindowsFacts windows;
};

// The description, read at first use. reload() reads it again (tests that change TOLVAN_MACHINE).
const Description& get();
void reload();

// Host folder of the libraries (the folder of QorPlatform.dll), no trailing slash.
std::string library_folder();

const Drive* find_drive(WCHAR letter);
const Disk* find_disk(int number);

// Windows path -> host path: "X:\a\b" through the letter's folder, with each existing component matched
// without regard to case; "Z:\" is the host root. Relative paths and "\a\b" are taken from the current
// folder's drive. Fails (false, *err a Windows code) for a letter without a folder, a device path or a
// name that is not valid UTF-16.
bool win_to_host(std::u16string_view win, std::string& host, DWORD* err);
// Host path -> Windows path: the longest folder of a drive that holds it, else Z:.
bool host_to_win(const std::string& host, std::u16string& win);

// State files beside the description (letters assigned by diskpart, mounts, the registry, reboots):
// the whole file is read, changed and written back atomically (temporary file and rename) under an
// exclusive lock, so several processes see one machine. Without a description they live in a
// per-user folder under /tmp.
std::string state_file(const std::string& name);

} // namespace qor::machine
