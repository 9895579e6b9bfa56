// The machine description and its state files (internal to the platform layer).
//
// One INI file describes the machine the layer shows: $TOLVAN_MACHINE, else machine.ini in the program
// folder. Without one the machine has no disks and no drives but Z: (the host root). The keys are
// documented in platform/README.md.
#pragma once
#include "ini.h"
#include "qorwin/standin.h"
#include "qorwin/types.h"
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::machine {

// Disk and Drive: qorwin/standin.h.

// A UNC share \\server\share seen in a host folder.
struct Share {
    std::u16string name; // "server\share"
    std::string folder;
};

struct WindowsFacts {
    DWORD major = 6, minor = 1, build = 7601;
    DWORD platform_id = 2; // VER_PLATFORM_WIN32_NT
    std::u16string service_pack = u"Service Pack 1";
    WORD suite_mask = 0x0100; // VER_SUITE_SINGLEUSERTS
    BYTE product_type = 1;    // VER_NT_WORKSTATION
    WORD architecture = 9;    // PROCESSOR_ARCHITECTURE_AMD64
    bool server_r2 = false;
    bool winpe = false;
    std::u16string system_folder = u"C:\\Windows\\System32";
    std::u16string edition;      // EditionID, may be empty
    std::u16string product_name; // ProductName, may be empty
};

// DRIVE_* values (also declared by the drive functions' public header).
constexpr UINT kDriveUnknown = 0, kDriveNoRootDir = 1, kDriveRemovable = 2, kDriveFixed = 3, kDriveRemote = 4,
               kDriveCdrom = 5, kDriveRamdisk = 6;

struct Description {
    bool present = false;       // false: no description was found
    std::string file;           // host path of the description
    std::string state_dir;      // host folder of the state files (beside the description); empty: none usable
    std::string program_folder; // host folder of the programs (the folder of the libraries by default)
    bool program_folder_named = false; // the description names program_folder
    UINT ansi_code_page = 65001;
    bool real_power = false;   // reboot and power-off act on the real machine
    bool clock_set = false;    // [Machine] Clock: the clock stands at clock (seconds since 1970, UTC)
    int64_t clock = 0;
    std::string time_zone;     // [Machine] TimeZone: the TZ value the process takes (empty: the host's)
    std::vector<Disk> disks;   // in drive-number order
    std::vector<Drive> drives; // in letter order; Z: is always there, reported as a remote drive
    std::vector<Share> shares;
    WindowsFacts windows;
};

// The description, read at first use, with the drive letters assigned and removed since (the state
// file letters.ini, written by diskpart; README.md) applied: read again whenever that file changed.
// reload() reads the description again (tests that change TOLVAN_MACHINE); a reference got before
// stays valid.
const Description& get();
void reload();

// The clock of the description ([Machine] Clock) or of qor_test_set_clock: true with the time it
// stands at; false when the host's clock runs. Reading it first reads the description, which also
// applies its time zone.
bool fixed_clock(int64_t& secs);

// Host folder of the libraries (the folder of QorPlatform.dll), no trailing slash.
std::string library_folder();

// find_drive, find_disk: qorwin/standin.h.

// The description's Windows folder: the parent of its system folder ("C:\Windows").
std::u16string windows_folder();
// The ANSI code page: [Machine] AnsiCodePage, else $TOLVAN_ACP, else 65001 (UTF-8).
UINT ansi_code_page();

// A device path \\.\NAME (also \\?\NAME and //./NAME).
struct DevicePath {
    enum Kind { PhysicalDrive, Volume, Other } kind = Other;
    int disk = -1;       // PhysicalDrive: n of PHYSICALDRIVEn (0..31)
    WCHAR letter = 0;    // Volume: the upper-case letter of X:
    std::u16string name; // the text after the prefix
};
// True when the path names a device, not a file; dev tells which.
bool parse_device(std::u16string_view win, DevicePath& dev);

// Windows path -> host path: "X:\a\b" through the letter's folder, with each existing component matched
// without regard to case and the rest kept as given; "Z:\" is the host root. '/' separates as '\' does;
// "\\?\" is stripped; "." and ".." are resolved; trailing dots and blanks of a name are dropped, as Windows
// drops them; "\\server\share\..." goes through [Shares]. Relative paths, "\a" and "X:a" start from the
// current folder (the host's, seen through host_to_win). '*' and '?' are kept (find patterns).
// A path below a shadow copy's device is a file of the copy's mount (shadow.h).
// Fails (false, *err a Windows code): ERROR_FILE_NOT_FOUND for another device path (and one below a
// shadow copy without a mount), ERROR_PATH_NOT_FOUND for a letter that is not there, ERROR_NOT_READY for
// a letter without a folder, ERROR_BAD_NETPATH (53) for an unknown share, ERROR_INVALID_NAME for
// characters Windows refuses in names or bad UTF-16.
bool win_to_host(std::u16string_view win, std::string& host, DWORD* err);
// Host path -> Windows path: the drive with the longest folder that holds it, else Z:. A name that is not
// valid UTF-8 (ERROR_NO_UNICODE_TRANSLATION) or holds a backslash (ERROR_INVALID_NAME) fails: it has no
// Windows name.
bool host_to_win(const std::string& host, std::u16string& win, DWORD* err = nullptr);

// State files beside the description (letters assigned by diskpart, mounts, the registry, reboots):
// the whole file is read, changed and written back atomically (temporary file and rename) under an
// exclusive lock, so several processes see one machine. Without a description they live in a
// per-user folder under /tmp. state_file creates the state folder; empty when there is none usable;
// state_file("") is the folder itself with a trailing slash.
std::string state_file(const std::string& name);
// A state INI as it is now (missing: empty document).
ini::Document read_state_ini(const std::string& name);
// Read-modify-write of a state INI under the lock (new files are UTF-8).
bool update_state_ini(const std::string& name,
                      const std::function<ini::Update(ini::Document& doc, bool exists, DWORD* err)>& change,
                      DWORD* err);

} // namespace qor::machine

// Exported for tests (declared for them in qorwin/testhook.h): reads the description again.
extern "C" QORAPI void qor_test_reload_machine();
extern "C" QORAPI void qor_test_set_clock(BOOL fixed, __int64 secs);
