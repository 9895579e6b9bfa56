/*
 * Checks how a machine description turns into disks, drives and Windows facts, and how paths are
 * translated between Windows and host form. Most tests fill a testkit::VirtualPC with disks,
 * drives and settings, call install(), and then query the qor::machine functions, which answer
 * from one description shared by the whole process. The settings come before install(), and a test
 * that switches descriptions through the environment has to call reload() itself. Tests that need
 * the C, D, R and share layout use the VirtualMachine fixture; the others build a smaller machine
 * of their own.
 */
#include "machine.h"
#include "qorwin/error.h"
#include "testkit/testkit.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qor::machine;

namespace {

// Runs a body with the current folder set to a host folder.
struct InFolder {
    // The old folder is saved in the initializer, before the body changes it. The current folder
    // belongs to the whole process, so the destructor puts it back even when a failed ASSERT
    // leaves the test early.
    explicit InFolder(const std::string& dir) : old(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old); }
    fs::path old;
};

// C is the system drive on disk 0, D a removable drive on disk 1, and R a CD drive with no folder
// behind it. Several expected errors and host paths below depend on exactly this layout.
class VirtualMachine : public ::testing::Test {
protected:
    void SetUp() override {
        disk0 = pc.add_disk(0, 64ull << 20);
        // The ull suffix makes the shift 64 bits wide: 32 << 30 is 2^35 bytes (32 GiB), which does
        // not fit in an int.
        disk1 = pc.add_disk(1, 32ull << 30, "USB", true, "Kingston DataTraveler");
        c = pc.add_drive('C', "fixed", true, 0, 1);
        d = pc.add_drive('D', "removable", false, 1, 1);
        // The empty folder stands for a drive without a medium: paths on R: are expected to fail
        // with ERROR_NOT_READY, not ERROR_PATH_NOT_FOUND.
        pc.add_drive_folder('R', "", "cdrom");
        share = pc.root() + "/share";
        fs::create_directories(share + "/Backups");
        pc.set("Shares", "nas\\public", share);
        // The spelling on the host differs from the usual Windows\System32, so a lookup under the
        // usual name succeeds only if each component is matched without regard to case.
        fs::create_directories(c + "/windows/SYSTEM32");
        pc.install();
    }
    testkit::VirtualPC pc;
    std::string disk0, disk1, c, d, share;
};

// Pointers from find_disk and find_drive are null for unknown numbers and letters, so a lookup is
// asserted before several of its fields are read.
TEST_F(VirtualMachine, DescribesDisksAndDrives) {
    const Description& m = get();
    ASSERT_TRUE(m.present);
    EXPECT_EQ(m.state_dir, pc.root());
    ASSERT_EQ(m.disks.size(), 2u);
    const Disk* d1 = find_disk(1);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->path, disk1);
    // The bus name "USB" given to add_disk comes back as the number 7; disk 0, added without a bus
    // name, reports 11.
    EXPECT_EQ(d1->bus_type, 7u);
    EXPECT_TRUE(d1->removable);
    EXPECT_FALSE(d1->block_device);
    EXPECT_EQ(d1->model, "Kingston DataTraveler");
    EXPECT_EQ(find_disk(0)->bus_type, 11u);
    EXPECT_EQ(find_disk(2), nullptr);
    EXPECT_EQ(fs::file_size(disk1), 32ull << 30); // sparse: the size without the blocks

    // The fixture adds three drives; the fourth, Z, is there without being asked for and covers
    // the whole host file system.
    ASSERT_EQ(m.drives.size(), 4u); // C D R Z
    // The letter is looked up in lower case although the drive was added as 'C'.
    const Drive* dc = find_drive(u'c');
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->type, kDriveFixed);
    EXPECT_TRUE(dc->system);
    EXPECT_EQ(dc->disk, 0);
    EXPECT_EQ(dc->partition, 1);
    EXPECT_EQ(dc->folder, c);
    EXPECT_EQ(find_drive(u'D')->type, kDriveRemovable);
    EXPECT_FALSE(find_drive(u'D')->system);
    EXPECT_EQ(find_drive(u'R')->type, kDriveCdrom);
    const Drive* z = find_drive(u'Z');
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->type, kDriveRemote);
    EXPECT_EQ(z->folder, "/");
    EXPECT_EQ(find_drive(u'E'), nullptr);
    // This name comes from the Windows facts, not from the disk, where the folder is spelled
    // "windows".
    EXPECT_EQ(windows_folder(), u"C:\\Windows");
}

TEST_F(VirtualMachine, DevicePaths) {
    struct Case {
        std::u16string path;
        bool device;
        DevicePath::Kind kind;
        int disk;
        WCHAR letter;
    } cases[] = {
        {u"\\\\.\\PHYSICALDRIVE1", true, DevicePath::PhysicalDrive, 1, 0},
        {u"\\\\.\\PhysicalDrive31", true, DevicePath::PhysicalDrive, 31, 0},
        {u"//./physicaldrive0", true, DevicePath::PhysicalDrive, 0, 0},
        {u"\\\\.\\PHYSICALDRIVE32", true, DevicePath::Other, -1, 0},
        {u"\\\\.\\PHYSICALDRIVE01", true, DevicePath::Other, -1, 0},
        {u"\\\\.\\PHYSICALDRIVE1x", true, DevicePath::Other, -1, 0},
        {u"\\\\.\\c:", true, DevicePath::Volume, -1, u'C'},
        {u"\\\\.\\Qormount", true, DevicePath::Other, -1, 0},
        {u"\\\\?\\C:\\Windows", false, DevicePath::Other, -1, 0},
        {u"\\\\?\\UNC\\nas\\public", false, DevicePath::Other, -1, 0},
        {u"C:\\Windows", false, DevicePath::Other, -1, 0},
    };
    for (const auto& t : cases) {
        // Copying the 16-bit units into chars one by one keeps the text intact only because these
        // paths are all ASCII.
        SCOPED_TRACE(std::string(t.path.begin(), t.path.end()));
        DevicePath dev;
        ASSERT_EQ(parse_device(t.path, dev), t.device);
        // For a path that is no device only the return value matters; the contents of dev are not
        // checked.
        if (!t.device) continue;
        EXPECT_EQ(dev.kind, t.kind);
        EXPECT_EQ(dev.disk, t.disk);
        EXPECT_EQ(dev.letter, t.letter);
        std::string host;
        DWORD err = 0;
        EXPECT_FALSE(win_to_host(t.path, host, &err)); // a device is never a file
        EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
    }
    // The number parsed from the path is the key for find_disk, which leads from a Windows device
    // name to the host's image file.
    DevicePath dev;
    ASSERT_TRUE(parse_device(u"\\\\.\\PHYSICALDRIVE1", dev));
    ASSERT_NE(find_disk(dev.disk), nullptr);
    EXPECT_EQ(find_disk(dev.disk)->path, disk1);
}

// Components that exist on the host take the host's spelling, and those that don't keep the
// caller's, so C:\windows\NoSuch\Deeper ends in NoSuch/Deeper. Trailing dots and spaces are
// dropped from a component, ".." stops at the drive's root, and a wildcard in the last component
// passes through.
TEST_F(VirtualMachine, WindowsPathsToHost) {
    // Needed by the wildcard case: "program files\TOLVAN" can only turn into "Program
    // Files/Tolvan" if that folder exists.
    fs::create_directories(c + "/Program Files/Tolvan");
    struct Case {
        std::u16string win;
        std::string host; // relative to the test's folders, see below
    } cases[] = {
        {u"C:\\Windows\\System32", c + "/windows/SYSTEM32"},
        {u"c:\\WINDOWS\\system32\\", c + "/windows/SYSTEM32"},
        {u"C:/windows/system32/NewFile.TXT", c + "/windows/SYSTEM32/NewFile.TXT"},
        {u"C:\\windows\\NoSuch\\Deeper", c + "/windows/NoSuch/Deeper"},
        {u"\\\\?\\C:\\Windows\\System32", c + "/windows/SYSTEM32"},
        {u"C:\\Windows\\..\\Windows\\.\\System32", c + "/windows/SYSTEM32"},
        {u"C:\\..\\..\\Windows", c + "/windows"},
        {u"C:\\Windows.\\System32 ", c + "/windows/SYSTEM32"},
        {u"C:\\program files\\TOLVAN\\*.log", c + "/Program Files/Tolvan/*.log"},
        {u"C:\\", c},
        {u"D:\\Backup\\part1.qor", d + "/Backup/part1.qor"},
        {u"Z:\\", "/"},
        {u"z:\\tmp", "/tmp"},
        {u"\\\\nas\\public\\backups\\x", share + "/Backups/x"},
        {u"\\\\?\\UNC\\NAS\\Public\\Backups", share + "/Backups"},
        {u"C:\\Windows\\Syst\u00e9m", c + "/windows/Syst\xc3\xa9m"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.host);
        std::string host;
        DWORD err = 0;
        // A missing file or folder is no error here, which lets callers translate the name of a
        // file they are about to create.
        ASSERT_TRUE(win_to_host(t.win, host, &err)) << err;
        EXPECT_EQ(host, t.host);
    }
}

// Needs a host file system that tells case apart, since three folders differ only in the case of
// their letters.
TEST_F(VirtualMachine, CaseMatchingPrefersTheExactName) {
    fs::create_directories(c + "/data");
    fs::create_directories(c + "/DATA");
    fs::create_directories(c + "/Data");
    std::string host;
    DWORD err;
    ASSERT_TRUE(win_to_host(u"C:\\Data", host, &err));
    EXPECT_EQ(host, c + "/Data");
    // No folder is spelled dATA, and all three match when case is ignored. In byte order capitals
    // come first, so DATA sorts before Data and data, and the result does not depend on the order
    // in which the folder is read.
    ASSERT_TRUE(win_to_host(u"C:\\dATA", host, &err));
    EXPECT_EQ(host, c + "/DATA"); // the smallest of the names that match
}

// E: has no drive, while R: has one without a folder, hence two different errors. Forbidden
// characters, control characters, a stream name and unpaired surrogates all make the name invalid.
// The case with an embedded NUL passes its length of 6, because a plain literal would end at the
// NUL and leave the valid path C:\x. An unknown server and a server without a share both give 53.
TEST_F(VirtualMachine, PathErrors) {
    struct Case {
        std::u16string win;
        DWORD err;
    } cases[] = {
        {u"E:\\x", ERROR_PATH_NOT_FOUND},
        {u"R:\\x", ERROR_NOT_READY},
        {u"C:\\a<b", ERROR_INVALID_NAME},
        {u"C:\\a|b", ERROR_INVALID_NAME},
        {u"C:\\a\"b", ERROR_INVALID_NAME},
        {u"C:\\file:stream", ERROR_INVALID_NAME},
        {u"C:\\tab\there", ERROR_INVALID_NAME},
        {std::u16string(u"C:\\x\0y", 6), ERROR_INVALID_NAME},
        {u"C:\\lone\xD800surrogate", ERROR_INVALID_NAME},
        {u"C:\\lone\xDC00", ERROR_INVALID_NAME},
        {u"1:\\x", ERROR_INVALID_NAME},
        {u"\\\\server\\share\\x", 53},
        {u"\\\\nas", 53},
        {u"", ERROR_INVALID_NAME},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.err);
        std::string host = "unchanged";
        DWORD err = 0;
        EXPECT_FALSE(win_to_host(t.win, host, &err));
        EXPECT_EQ(err, t.err);
    }
}

// The current folder lies on C, so a path without a letter starts there, and a leading backslash
// means the root of C. "C:System32" also starts from the current folder, but "D:rel\x" starts from
// D's root, because the current folder is not on D.
TEST_F(VirtualMachine, RelativePathsStartFromTheCurrentFolder) {
    InFolder in(c + "/windows");
    struct Case {
        std::u16string win;
        std::string host;
    } cases[] = {
        {u"system32\\x.dll", c + "/windows/SYSTEM32/x.dll"},
        {u".\\System32", c + "/windows/SYSTEM32"},
        {u"..\\windows", c + "/windows"},
        {u"\\Windows\\System32", c + "/windows/SYSTEM32"},
        {u"C:System32", c + "/windows/SYSTEM32"},
        {u"D:rel\\x", d + "/rel/x"},
        {u"Z:etc", "/etc"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.host);
        std::string host;
        DWORD err = 0;
        ASSERT_TRUE(win_to_host(t.win, host, &err)) << err;
        EXPECT_EQ(host, t.host);
    }
}

// A path inside a drive's folder gets that drive's letter, and anything else is reached through Z.
// The disk image lies in the test's root, outside the folders of C and D, so it becomes a Z path.
// Names keep the host's spelling, and ".." is resolved before the drive is chosen.
TEST_F(VirtualMachine, HostPathsToWindows) {
    struct Case {
        std::string host;
        std::u16string win;
    } cases[] = {
        {c + "/windows/SYSTEM32", u"C:\\windows\\SYSTEM32"},
        {c, u"C:\\"},
        {c + "/", u"C:\\"},
        {d + "/a/../b", u"D:\\b"},
        {"/etc/passwd", u"Z:\\etc\\passwd"},
        {"/", u"Z:\\"},
        {pc.root() + "/disk0.img",
         u"Z:" + std::u16string(pc.root().begin(), pc.root().end()) + u"\\disk0.img"},
        {c + "/caf\xc3\xa9", u"C:\\caf\u00e9"},
    };
    // The expected path of the disk image is built from the host root and still holds forward
    // slashes. They are replaced in place, which is why t is not const.
    for (auto& t : cases) {
        for (auto& ch : t.win)
            if (ch == u'/') ch = u'\\';
        std::u16string win;
        DWORD err = 0;
        ASSERT_TRUE(host_to_win(t.host, win, &err)) << t.host;
        EXPECT_EQ(win, t.win) << t.host;
    }
}

// E's folder is given as a link. Both the link's path and the real folder behind it must lead back
// to E:, while the other direction keeps the folder as it was configured.
TEST(MachineDescription, DriveFolderThroughASymbolicLink) {
    testkit::VirtualPC pc;
    fs::create_directories(pc.root() + "/real/Data");
    fs::create_directory_symlink(pc.root() + "/real", pc.root() + "/link");
    pc.add_drive_folder('E', pc.root() + "/link");
    pc.install();
    std::u16string win;
    // canonical() resolves the link, so this path does not begin with the text of E's configured
    // folder; comparing the strings alone would give a Z path.
    ASSERT_TRUE(host_to_win(fs::canonical(pc.root() + "/real").string() + "/Data", win));
    EXPECT_EQ(win, u"E:\\Data");
    ASSERT_TRUE(host_to_win(pc.root() + "/link/Data", win));
    EXPECT_EQ(win, u"E:\\Data");
    std::string host;
    DWORD err;
    ASSERT_TRUE(win_to_host(u"E:\\data", host, &err));
    EXPECT_EQ(host, pc.root() + "/link/Data");
}

TEST_F(VirtualMachine, HostNamesThatAreNotUtf8AreErrors) {
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this name has no UTF-16 form.
    std::string bad = c + "/windows/bad\xff\xfe";
    testkit::write_file(bad, "x");
    std::u16string win;
    DWORD err = 0;
    EXPECT_FALSE(host_to_win(bad, win, &err));
    EXPECT_EQ(err, (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    // A backslash is an ordinary character in a host name but a separator in Windows, so
    // translating it would name a different file.
    EXPECT_FALSE(host_to_win(c + "/back\\slash", win, &err));
    EXPECT_EQ(err, (DWORD)ERROR_INVALID_NAME);
    // Such a neighbour does not disturb the matching of other names.
    std::string host;
    ASSERT_TRUE(win_to_host(u"C:\\WINDOWS\\system32", host, &err));
    EXPECT_EQ(host, c + "/windows/SYSTEM32");
}

// Each update gets the parsed document, changes it in memory, and decides through its return value
// whether the file is written.
TEST_F(VirtualMachine, StateIniUpdates) {
    std::string path = state_file("drives.ini");
    EXPECT_EQ(path, pc.root() + "/drives.ini");
    DWORD err = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(update_state_ini(
            "drives.ini",
            [&](qor::ini::Document& doc, bool exists, DWORD*) {
                // Only the first round finds no file; the later ones must see what the rounds
                // before them wrote, or keys would be lost.
                EXPECT_EQ(exists, i > 0);
                doc.set(u"Letters", u"K" + std::u16string(1, (WCHAR)(u'0' + i)), u"1");
                return qor::ini::Update::Write;
            },
            &err));
    EXPECT_EQ(testkit::read_file(path), "[Letters]\r\nK0=1\r\nK1=1\r\nK2=1\r\n"); // UTF-8, no mark
    // The section was written as "Letters" and is read as "letters": section names ignore case.
    qor::ini::Document doc = read_state_ini("drives.ini");
    EXPECT_EQ(doc.key_names(u"letters").size(), 3u);
    // A failing change leaves the file as it was.
    EXPECT_FALSE(update_state_ini(
        "drives.ini",
        [](qor::ini::Document& d, bool, DWORD* e) {
            // The section disappears only from the document in memory. Since the callback returns
            // Fail, the three keys must still be in the file afterwards, and the error it set must
            // reach the caller.
            d.remove_section(u"Letters");
            *e = ERROR_ACCESS_DENIED;
            return qor::ini::Update::Fail;
        },
        &err));
    EXPECT_EQ(err, (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_state_ini("drives.ini").key_names(u"Letters").size(), 3u);
    // No temporary file is left behind.
    int files = 0;
    // Counts the names that start with a dot; the comparison adds 1 for each of them and 0 for the
    // others.
    for (auto& e : fs::directory_iterator(pc.root())) files += e.path().filename().string()[0] == '.';
    EXPECT_EQ(files, 0);
}

// Values are converted as they are read: "yes", "1" and "true" are all true, "0x0002" is read as
// hexadecimal, the quotes around the service pack are removed, "server" becomes 3 and "x86"
// becomes 0.
TEST(MachineDescription, WindowsAndMachineKeys) {
    testkit::VirtualPC pc;
    pc.add_drive('D');
    std::string prog = pc.root() + "/bin";
    pc.set("Machine", "ProgramFolder", "bin");
    pc.set("Machine", "AnsiCodePage", "1252");
    pc.set("Machine", "RealPower", "yes");
    pc.set("Windows", "Version", "5.2.3790");
    pc.set("Windows", "ProductType", "server");
    pc.set("Windows", "SuiteMask", "0x0002");
    pc.set("Windows", "ServicePack", "\"Service Pack 2\"");
    pc.set("Windows", "Architecture", "x86");
    pc.set("Windows", "WinPE", "1");
    pc.set("Windows", "ServerR2", "true");
    pc.set("Windows", "Edition", "Enterprise");
    pc.set("Windows", "SystemFolder", "D:\\WINNT\\system32\\");
    pc.install();
    const Description& m = get();
    EXPECT_EQ(m.program_folder, prog); // relative to the description's folder
    EXPECT_EQ(m.ansi_code_page, 1252u);
    EXPECT_EQ(ansi_code_page(), 1252u);
    EXPECT_TRUE(m.real_power);
    EXPECT_EQ(m.windows.major, 5u);
    EXPECT_EQ(m.windows.minor, 2u);
    EXPECT_EQ(m.windows.build, 3790u);
    EXPECT_EQ(m.windows.product_type, 3);
    EXPECT_EQ(m.windows.suite_mask, 2);
    EXPECT_EQ(m.windows.service_pack, u"Service Pack 2");
    EXPECT_EQ(m.windows.architecture, 0);
    EXPECT_TRUE(m.windows.winpe);
    EXPECT_TRUE(m.windows.server_r2);
    EXPECT_EQ(m.windows.edition, u"Enterprise");
    // The trailing backslash is gone, and windows_folder() is the parent of this folder:
    // D:\WINNT\system32 gives D:\WINNT.
    EXPECT_EQ(m.windows.system_folder, u"D:\\WINNT\\system32");
    EXPECT_EQ(windows_folder(), u"D:\\WINNT");
}

// Values that can't be used are treated like missing ones: the unreadable version gives 6.1.7601,
// and a system folder without a drive letter gives C:\Windows\System32.
TEST(MachineDescription, DefaultsAreWindows7Workstation) {
    testkit::VirtualPC pc;
    pc.set("Windows", "Version", "not a version");
    pc.set("Windows", "SystemFolder", "relative\\folder");
    pc.install();
    const WindowsFacts& w = get().windows;
    EXPECT_EQ(w.major, 6u);
    EXPECT_EQ(w.minor, 1u);
    EXPECT_EQ(w.build, 7601u);
    EXPECT_EQ(w.product_type, 1);
    EXPECT_EQ(w.platform_id, 2u);
    EXPECT_FALSE(w.winpe);
    EXPECT_EQ(w.system_folder, u"C:\\Windows\\System32");
    EXPECT_EQ(get().ansi_code_page, 65001u);
    EXPECT_FALSE(get().real_power);
}

TEST(MachineDescription, WithoutADescriptionOnlyZ) {
    testkit::TempDir dir;
    const char* old = getenv("TOLVAN_MACHINE");
    // Copied because setenv and unsetenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    // The variable names a file that does not exist in the new folder. reload() is needed for the
    // change to take effect, as the description is otherwise kept.
    setenv("TOLVAN_MACHINE", dir.file("machine.ini").c_str(), 1);
    reload();
    const Description& m = get();
    EXPECT_FALSE(m.present);
    EXPECT_TRUE(m.disks.empty());
    ASSERT_EQ(m.drives.size(), 1u);
    EXPECT_EQ(m.drives[0].letter, u'Z');
    EXPECT_EQ(m.drives[0].type, kDriveRemote);
    EXPECT_EQ(m.state_dir, dir.path()); // beside where the description would be
    for (int n = 0; n < 32; ++n) EXPECT_EQ(find_disk(n), nullptr);
    std::string host;
    DWORD err = 0;
    EXPECT_FALSE(win_to_host(u"C:\\Windows", host, &err));
    EXPECT_EQ(err, (DWORD)ERROR_PATH_NOT_FOUND);
    ASSERT_TRUE(win_to_host(u"Z:\\etc", host, &err));
    EXPECT_EQ(host, "/etc");
    std::u16string win;
    ASSERT_TRUE(host_to_win("/usr/bin", win));
    EXPECT_EQ(win, u"Z:\\usr\\bin");

    // Unset, the program folder's machine.ini is looked for: there is none beside the test build.
    unsetenv("TOLVAN_MACHINE");
    reload();
    // Checked only if no description was found, so that a machine.ini beside the library does not
    // fail the test. The state folder then carries the effective user id, which keeps users apart
    // in /tmp.
    if (!get().present) {
        EXPECT_EQ(get().file, library_folder() + "/machine.ini");
        EXPECT_EQ(get().state_dir, "/tmp/tolvan-" + std::to_string(geteuid()));
        EXPECT_EQ(get().drives.size(), 1u);
    }
    // If the variable was not set at the start, it is already unset here. The last reload() makes
    // later tests see the restored environment.
    if (old) setenv("TOLVAN_MACHINE", saved.c_str(), 1);
    reload();
}

// The settings for Z are overridden without an error: it stays a remote drive on "/".
TEST(MachineDescription, DriveZCannotBeRedirected) {
    testkit::VirtualPC pc;
    pc.add_drive('Z');
    pc.add_disk(40, 1 << 20); // beyond PHYSICALDRIVE31: not shown
    pc.install();
    EXPECT_EQ(find_drive(u'Z')->folder, "/");
    EXPECT_EQ(find_drive(u'Z')->type, kDriveRemote);
    EXPECT_TRUE(get().disks.empty());
}

// Code may hold a Drive or Description across a reload, so the old description has to stay alive.
// The new one therefore gets a different address, which the last check relies on.
TEST(MachineDescription, ReferencesSurviveAReload) {
    testkit::VirtualPC pc;
    pc.add_drive('C', "fixed", true);
    pc.install();
    const Description& before = get();
    const Drive* c = find_drive(u'C');
    reload();
    EXPECT_EQ(c->letter, u'C'); // still readable
    EXPECT_NE(&before, &get());
}

} // namespace
