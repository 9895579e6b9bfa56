// Test helpers shared by the unit and end-to-end tests.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// A fresh host folder under /tmp, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// n bytes that look random (and do not compress), the same for the same seed.
std::string random_bytes(size_t n, uint32_t seed = 12345);

// Every regular file and folder below a host folder: relative path -> contents ("/" for a folder); empty
// when the folder does not exist.
std::map<std::string, std::string> tree(const std::string& root);

// Whole-file helpers on host paths.
std::string read_file(const std::string& path);
// A host file of UTF-16LE text (with or without its mark) as ASCII ('?' for anything else).
std::string narrow_utf16(const std::string& bytes);
// How often part stands in text (not overlapping).
size_t count(const std::string& text, const std::string& part);
void write_file(const std::string& path, const std::string& bytes);

// The command-line arguments of this process (argv[0] first), read from /proc/self/cmdline: what a test
// program started again as a child looks at before main runs.
std::vector<std::string> own_args();

// A virtual PC in a temporary folder: disk-image files (sparse), drive letters seen in host folders and a
// machine description (machine.ini) naming them. install() writes the description, points
// TOLVAN_MACHINE at it and makes the platform layer read it again; the state files (registry.ini, ...)
// then live in the same folder. The destructor puts the previous TOLVAN_MACHINE back and reloads. Under
// CTest the description names the test's own program folder (QOR_TEST_PROGRAM_FOLDER) unless the test
// sets [Machine] ProgramFolder itself.
//
//   testkit::VirtualPC pc;
//   pc.add_disk(0, 64 << 20);
//   std::string c = pc.add_drive('C', "fixed", true);   // host folder of C:
//   pc.set("Windows", "Version", "6.1.7601");
//   pc.install();
class VirtualPC {
public:
    VirtualPC();
    ~VirtualPC();
    VirtualPC(const VirtualPC&) = delete;
    VirtualPC& operator=(const VirtualPC&) = delete;

    const std::string& root() const { return m_dir.path(); }
    std::string description() const { return m_dir.file("machine.ini"); }

    // \\.\PHYSICALDRIVEn backed by a sparse image file of the given size; returns its host path.
    std::string add_disk(int number, uint64_t bytes, const std::string& bus = "SATA", bool removable = false,
                         const std::string& model = "");
    // \\.\PHYSICALDRIVEn backed by an existing file or block device.
    void add_disk_path(int number, const std::string& path, const std::string& bus = "SATA",
                       bool removable = false, const std::string& model = "");
    // A letter whose files are seen in a new host folder (drive-<letter> in the PC's folder), returned.
    // type: fixed, removable, cdrom, remote, ramdisk; disk/partition: what lies behind it (-1: nothing).
    std::string add_drive(char letter, const std::string& type = "fixed", bool system = false, int disk = -1,
                          int partition = -1);
    // A letter with a given host folder ("" for none, as a drive without media).
    void add_drive_folder(char letter, const std::string& folder, const std::string& type = "fixed",
                          bool system = false, int disk = -1, int partition = -1);
    // Any other key of the description ([Windows], [Machine], [Shares]).
    void set(const std::string& section, const std::string& key, const std::string& value);

    // The description's text as install() writes it.
    std::string text() const;
    void install();

    // A virtual recorder at the letter (a CD-ROM drive; folder as add_drive_folder, "" for none): its SCSI
    // address, product (revision 1.00), the media it writes and its features ("" leaves a key out). Other
    // keys (DriverFlags, Modes) with set().
    void add_recorder(char letter, const std::string& folder, const std::string& address, const std::string& product,
                      const std::string& writes, const std::string& features);

private:
    TempDir m_dir;
    std::vector<std::string> m_order; // sections in order
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> m_keys;
    bool m_had_env = false;
    std::string m_old_env;
    bool m_installed = false;
};

// Runs a program without a shell (a bare name is looked for in the usual folders, /usr/sbin and /sbin
// too); its exit status, 128 + the signal that ended it, or -1 when it could not start. With output, its
// standard output (and with merge its standard error) is captured there; without, both go to /dev/null
// and nothing is read, so a child that leaves a daemon behind (ntfs-3g) cannot hold the caller.
int run(const std::vector<std::string>& argv, std::string* output = nullptr, bool merge = true,
        const std::vector<std::string>& extra_env = {});

// Runs one test of this test program again in a child process, where the libraries load afresh (under
// the machine description installed now), with "NAME=VALUE" entries added to its environment; whether
// it exited 0 and the test passed there. Its output (standard output and error) goes to out.
bool run_test_child(const std::string& test, const std::vector<std::string>& extra_env, std::string& out);

// What a program printed (standard output and error) and its exit status.
struct ToolRun {
    int code;
    std::string out;
};
// A program folder of a test's own: links to the built files of the program folder, its folders as
// folders of links (a test deleting a file there deletes no built one), leaving out the files a run
// writes (Settings.ini, Trace, Dump, log, machine.ini, registry.ini, scripts.txt).
void link_programs(const std::string& dst);

// Runs a program of the build's program folder (chkntfs.exe, diskpart.exe, ...) with arguments.
ToolRun run_program(const std::string& exe, const std::vector<std::string>& args);

// The BootExecute value of the registry (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager), one
// entry a command; empty when it is missing or not a multi-string.
std::vector<std::u16string> boot_execute();

// Makes the platform layer read its machine description again (after TOLVAN_MACHINE changed).
void reload_machine();

} // namespace testkit
