/*
 * Installs the recovery console on virtual PCs, removes it again, and compares disk images and
 * drive folders byte for byte with their earlier state. The installer tests come in pairs: a Winpe
 * test builds the PC and starts its WinpeChild partner through run_child, and the partner finds
 * the PC through environment variables. Helpers produce the expected menu, loader sectors and file
 * attributes, so that a success and a refusal are judged by what is on the disks as well as by the
 * return value. The disk type test needs no partner and writes partition entries straight into an
 * image.
 */
#include "GrubMenu.h"
#include "QorCfg.h"
#include "QorFileSet.h"
#include "QorGrubInst.h"
#include "QorPavlin.h"
#include "QorPub2Module.h"
#include "QorSnapSel.h"
#include "QorWinpe.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "winpe_testutil.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using winpetest::env;
using winpetest::run_child;
using winpetest::sectors;

std::string u8(const WCHAR* s) {
    return qor_to_utf8(s);
}

// Keeps every message except status texts, so an empty list means that the user was told of no
// error.
struct Sink : IQorNotify2 {
    std::vector<std::pair<UINT, std::string>> errors;
    int cancelAt = -1, polls = 0;
    int Message(UINT code, const WCHAR* text) override {
        if (code != NOTIFY_STATUS) errors.push_back({code, qor_to_utf8(text)});
        return 0;
    }
    int Progress(int, int) override { return 0; }
    void Finished(int) override {}
    // With cancelAt 5 the first five polls answer no, and the sixth and later ones yes. At -1 the
    // count is not even advanced.
    BOOL IsCancelled() override { return cancelAt >= 0 && polls++ >= cancelAt; }
};

// A linear congruential generator makes the same bytes for the same seed on every run. The byte is
// taken from bits 16 to 23, because the lowest bits of such a generator repeat after very few
// steps.
std::string pattern_bytes(size_t n, int seed) {
    std::string s(n, 0);
    uint32_t x = 0x2545F491u * (uint32_t)(seed + 1);
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return s;
}

std::string host_rel(const WCHAR* w) {
    std::string s = u8(w);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// A program folder with every source of the console's set and two language files.
void fill_program_folder(const std::string& prog) {
    int i = 0;
    for (const QOR_FILE_ROW* t : {g_consoleTable, g_cdBootTable, g_bootMenuTable}) {
        // The tables are plain pointers here, so their row counts must be given and kept in step
        // with the tables.
        int rows = t == g_consoleTable ? 20 : t == g_cdBootTable ? 2 : 4;
        for (int r = 0; r < rows; ++r, ++i) {
            // Skipped rows still advance i. Each file written gets its own length and seed, for
            // instance 753 bytes for i = 1, so that a mixed-up copy cannot pass for the right one.
            if (!t[r].source || (t == g_consoleTable && r == 0)) continue; // Settings.ini: the installer's
            std::string path = prog + "/" + host_rel(t[r].source);
            fs::create_directories(fs::path(path).parent_path());
            testkit::write_file(path, pattern_bytes(700 + 53 * i, i));
        }
    }
    fs::create_directories(prog + "/lang");
    testkit::write_file(prog + "/lang/lang.fr-fr.xml", pattern_bytes(3000, 90));
    testkit::write_file(prog + "/lang/lang.de-de.xml", pattern_bytes(4000, 91));
}

// The standard virtual PC with its own program folder, a system folder on C: and the data disk's
// second partition active (the loader's disk keeps its first).
struct InstallPC {
    // Declared before pc, so the program folder exists before the PC that refers to it and is
    // deleted after it.
    testkit::TempDir prog;
    testkit::VirtualPC pc;
    explicit InstallPC(bool stick = false) {
        fill_program_folder(prog.path());
        winpetest::console_pc(pc, prog.path());
        if (stick) {
            // A stick with a DOS table of its own: J: is its first partition.
            std::string img = pc.root() + "/disk4.img";
            testkit::write_file(img, "");
            // Grows the empty file to 32 MiB of zeros. sfdisk then writes a DOS table with one
            // active partition starting at sector 2048.
            fs::resize_file(img, 32 << 20);
            std::string out;
            EXPECT_EQ(fixtures::run({"sh", "-c",
                                     "printf 'label: dos\\nlabel-id: 0x5715C401\\nstart=2048, type=c, "
                                     "bootable\\n' | sfdisk -q " +
                                         img},
                                    &out),
                      0)
                << out;
            // The disk and its drive must be added before install_console_pc, which sets up the
            // finished PC.
            pc.add_disk_path(4, img, "USB", true, "QOR DOS STICK");
            pc.add_drive('J', "removable", false, 4, 1);
        }
        winpetest::install_console_pc(pc, prog.path());
    }
};

std::string sfdisk(const std::string& img) {
    std::string out;
    EXPECT_EQ(fixtures::run({"sfdisk", "-d", img}, &out), 0) << out;
    return out;
}

DWORD attrs(const std::string& path) {
    return GetFileAttributesW(qor_from_utf8(path).c_str());
}

// Every installed file and folder of the tables is there, read-only, hidden and system.
void expect_installed(WCHAR letter) {
    for (const QOR_FILE_ROW* t : {g_consoleTable, g_bootMenuTable}) {
        int rows = t == g_consoleTable ? 20 : 4;
        for (int r = 0; r < rows; ++r) {
            std::string root = std::string(1, (char)letter) + ":\\";
            std::string dir = t[r].folder ? root + u8(t[r].folder) : "";
            std::string file = (dir.empty() ? root : dir + "\\") + u8(t[r].name);
            // The mask 0x17 covers read-only 1, hidden 2, system 4 and directory 0x10. A missing
            // file yields INVALID_FILE_ATTRIBUTES, which masks to 0x17 and not 7, so absence fails
            // here as well.
            EXPECT_EQ(attrs(file) & 0x17, 7u) << file;
            if (!dir.empty()) {
                EXPECT_EQ(attrs(dir) & 0x17, 0x17u) << dir;
            }
        }
    }
}

// The exact menu for a drive whose loader sits on the system disk. The index lands in the entry
// for the normal start: 0 gives "root (hd0,0)".
std::string win7_menu(int active) {
    std::string m = "timeout 10\r\ndefault 0\r\nfontfile /grubfiles/fonts.gz\r\nsplashimage "
                    "/grubfiles/grub_back.xpm.gz\r\n\r\ntitle Boot up the computer normally\r\nroot (hd0,";
    m += std::to_string(active);
    m += ")\r\nchainloader +1\r\nboot\r\n\r\ntitle Restore the computer to a snapshot or create a new "
         "snapshot\r\nfind --set-root /VXNTLDR\r\nchainloader /VXNTLDR\r\nboot\r\n\r\ntitle Boot up Windows "
         "7\r\nfind --set-root /bootmgr\r\nchainloader /bootmgr\r\nboot\r\n\r\ntitle Restart the "
         "computer\r\nreboot\r\n\r\ntitle Power off the computer\r\nhalt\r\n";
    return m;
}

// The menu for a medium that boots by itself has no entry for starting the computer's own system,
// so it needs no partition index.
const std::string kMediaMenu = "timeout 30\r\ndefault 0\r\nfontfile /grubfiles/fonts.gz\r\ntitle Boot up  "
                               "Dovrane Pavlin Quenbry 3.0\r\nfind --set-root /VXNTLDR\r\nchainloader "
                               "/VXNTLDR\r\nboot\r\n\r\ntitle Restart the computer\r\nreboot\r\n\r\ntitle "
                               "Power off the computer\r\nhalt\r\n";

// The prepared loader over a disk's first 18 sectors: the old table area kept, the old sector 0 second.
void expect_loader(const std::string& img, const std::string& old18) {
    std::string want(QOR_GRLDR_SIZE, '\0');
    PrepareLoaderImage(reinterpret_cast<BYTE*>(want.data()));
    // Bytes 440 to 511 hold the disk signature, the partition table and the closing 55 AA. They
    // must come from the old sector, or the disk would lose its partitions.
    want.replace(440, 72, old18.substr(440, 72));
    // Sector 1 of the loader area carries the whole old sector 0, boot code included.
    want.replace(512, 512, old18.substr(0, 512));
    EXPECT_TRUE(sectors(img, 0, 18) == want) << img;
}

// Follows one installation through its life on drive D:, with the loader on the system disk:
// install, repeat, verify, damage, remove. Later steps build on the state left by earlier ones, so
// their order matters.
TEST(WinpeChild, OntoTheDataDrive) {
    CHILD_ONLY("Winpe.InstallOntoTheDataDriveAndRemove");
    std::string root = env("QOR_WPE_PC"), prog = env("QOR_WPE_PROG");
    std::string d = root + "/drive-D", disk0 = root + "/disk0.img", disk1 = root + "/disk1.img";
    // Taken before the first install; the later comparisons, up to the restored boot sectors, rest
    // on these copies.
    std::string old0 = sectors(disk0, 0, 18), table0 = sfdisk(disk0), img1 = testkit::read_file(disk1);
    ASSERT_EQ(QorGetSysDrive(), u'C');
    EXPECT_TRUE(QorIsNeedFixWinpe(u'D'));

    Sink s;
    ASSERT_TRUE(QorInstallWinpe(&s, u'D', FALSE));
    EXPECT_TRUE(s.errors.empty()) << (s.errors.empty() ? "" : s.errors[0].second);
    expect_installed(u'D');
    // The menu boots the active partition of the loader's disk (0), not of the drive's (1).
    EXPECT_EQ(testkit::read_file(d + "/menu.lst"), win7_menu(0));
    CQorCfg cfg(u"D:\\sources\\QorRecoveryConsole\\Settings.ini");
    CString console;
    cfg.GetStringValue(u"Settings", u"Console", console, u"");
    EXPECT_EQ(u8(console), "TolvanMain.exe /RestoreSnap");
    EXPECT_TRUE(testkit::read_file(d + "/sources/QorRecoveryConsole/lang/lang.de-de.xml") ==
                testkit::read_file(prog + "/lang/lang.de-de.xml"));
    EXPECT_EQ(attrs("C:\\Windows\\System32\\msvxsdmf.srg") & 7, 7u);
    EXPECT_EQ(QorFindSysDrive(), u'C');
    EXPECT_EQ(QorFindWinpeDrive(), u'D');

    // The loader on disk 0, the old sectors in grubmbr.bak; the drive's own disk untouched.
    expect_loader(disk0, old0);
    EXPECT_TRUE(testkit::read_file(d + "/grubfiles/grubmbr.bak") == old0);
    EXPECT_EQ(sfdisk(disk0), table0);
    // The drive's folder and its disk image are separate here, so copying files to D: does not
    // alter the image; a change would mean that the loader went to the wrong disk.
    EXPECT_TRUE(testkit::read_file(disk1) == img1);
    EXPECT_TRUE(QorIsGrubMbrInstall(0));
    ASSERT_EQ(qor_init_disk(), 0);
    EXPECT_EQ(QorFindSysDisk(libqordisk_get_disk_list()), 0);
    qor_uninit_disk();
    EXPECT_FALSE(QorIsNeedFixWinpe(u'D'));

    // A second install keeps the first saved copies.
    std::string after = sectors(disk0, 0, 18);
    // By now the loader is on the disk. Had the second run saved the sectors again, grubmbr.bak
    // would hold the loader and the original boot record could no longer be brought back.
    Sink again;
    ASSERT_TRUE(QorInstallWinpe(&again, u'D', FALSE));
    EXPECT_TRUE(again.errors.empty());
    EXPECT_TRUE(testkit::read_file(d + "/grubfiles/grubmbr.bak") == old0);
    EXPECT_TRUE(sectors(disk0, 0, 18) == after);

    // The installed files match their sources; one changed byte is found.
    CAtlArray<CString> none;
    Sink v;
    EXPECT_TRUE(QorVerifyFiles(&v, u'D', TRUE, none));
    EXPECT_TRUE(v.errors.empty());
    std::string wim = d + "/sources/boot.wim";
    std::string bytes = testkit::read_file(wim);
    // Flips one bit and keeps the length, so only a check of the contents can notice it.
    bytes[100] ^= 0x20;
    // Installed files are read-only, so the host must allow writing before the damaged bytes can
    // be stored.
    fs::permissions(wim, fs::perms::owner_write, fs::perm_options::add);
    testkit::write_file(wim, bytes);
    Sink bad;
    EXPECT_FALSE(QorVerifyFiles(&bad, u'D', TRUE, none));
    ASSERT_FALSE(bad.errors.empty());
    EXPECT_EQ(bad.errors.back(),
              std::make_pair((UINT)0, std::string("File D:\\sources\\boot.wim crc is incorrect.")));

    // What is missing: a language file does not count, the splash picture does.
    fs::remove(d + "/sources/QorRecoveryConsole/lang/lang.fr-fr.xml");
    // Language files are copied by pattern and stand in no table, so the check cannot miss one.
    EXPECT_FALSE(QorIsNeedFixWinpe(u'D'));
    EXPECT_TRUE(QorIsNeedFixWinpe(u'1'));
    std::string splash = testkit::read_file(d + "/grubfiles/grub_back.xpm.gz");
    fs::remove(d + "/grubfiles/grub_back.xpm.gz");
    EXPECT_TRUE(QorIsNeedFixWinpe(u'D'));
    // Put back so that the removal starts from a complete set of table files.
    testkit::write_file(d + "/grubfiles/grub_back.xpm.gz", splash);

    // Removal: the boot record back, then the files; a foreign file keeps its folder.
    ASSERT_TRUE(QorUninstallGrubMbr(0, u'D'));
    EXPECT_TRUE(sectors(disk0, 0, 18) == old0);
    testkit::write_file(d + "/sources/other.txt", "mine");
    EXPECT_EQ(u8(QorRemoveWinpeFiles(u'D')), "");
    std::map<std::string, std::string> left = testkit::tree(d);
    // The tree shows a folder as "/" and a file by its contents. Only the foreign file and the
    // folder holding it are left; menu.lst, BOOT and grubfiles are gone.
    EXPECT_EQ(left, (std::map<std::string, std::string>{{"sources", "/"}, {"sources/other.txt", "mine"}}));
    EXPECT_FALSE(fs::exists(root + "/drive-C/Windows/System32/msvxsdmf.srg"));
    EXPECT_EQ(u8(QorRemoveWinpeFiles(u'#')), "Invalid drive letter.");
}

TEST(Winpe, InstallOntoTheDataDriveAndRemove) {
    // The PC has to live until run_child returns, since the child works on its images and folders.
    InstallPC pc;
    std::string out;
    EXPECT_TRUE(run_child("WinpeChild.OntoTheDataDrive", out)) << out;
}

// The same installation with the loader on the stick's own disk 4. The stick gets the media menu
// and its own boot sectors are saved, while the system disk and the system folder stay as they
// were.
TEST(WinpeChild, OntoAStick) {
    CHILD_ONLY("Winpe.InstallOntoAStickWithATable");
    std::string root = env("QOR_WPE_PC");
    std::string j = root + "/drive-J", stick = root + "/disk4.img", disk0 = root + "/disk0.img";
    std::string old = sectors(stick, 0, 18), table = sfdisk(stick), sys = testkit::read_file(disk0);
    ASSERT_EQ(QorGetSysDrive(), u'C');
    Sink s;
    ASSERT_TRUE(QorInstallWinpe(&s, u'J', TRUE));
    EXPECT_TRUE(s.errors.empty());
    expect_installed(u'J');
    EXPECT_EQ(testkit::read_file(j + "/menu.lst"), kMediaMenu);
    expect_loader(stick, old);
    EXPECT_TRUE(testkit::read_file(j + "/grubfiles/grubmbr.bak") == old);
    EXPECT_EQ(sfdisk(stick), table);
    EXPECT_TRUE(QorIsGrubMbrInstall(4));
    // Compares the whole image, so a write anywhere on the system disk would show, not just one in
    // its boot sectors.
    EXPECT_TRUE(testkit::read_file(disk0) == sys);                             // the system disk untouched
    EXPECT_FALSE(fs::exists(root + "/drive-C/Windows/System32/msvxsdmf.srg")); // no marker
    EXPECT_FALSE(QorIsNeedFixWinpe(u'J'));
}

TEST(Winpe, InstallOntoAStickWithATable) {
    InstallPC pc(true);
    std::string out;
    EXPECT_TRUE(run_child("WinpeChild.OntoAStick", out)) << out;
}

// Each refusal must leave the five disks, the four drive folders and the system folder as they
// were before, including those that occur after files have already been copied.
TEST(WinpeChild, Refusals) {
    CHILD_ONLY("Winpe.RefusalsTouchNothing");
    std::string root = env("QOR_WPE_PC"), prog = env("QOR_WPE_PROG");
    ASSERT_EQ(QorGetSysDrive(), u'C');
    std::vector<std::string> images;
    for (int n = 0; n <= 4; ++n)
        images.push_back(testkit::read_file(root + "/disk" + std::to_string(n) + ".img"));
    auto untouched = [&](const std::string& what) {
        // Comparing to a bool keeps a failure from printing whole disk images.
        for (int n = 0; n <= 4; ++n)
            EXPECT_EQ(testkit::read_file(root + "/disk" + std::to_string(n) + ".img") == images[n], true)
                << what << ": disk " << n;
        for (char c : std::string("DHIJ"))
            EXPECT_TRUE(testkit::tree(root + "/drive-" + std::string(1, c)).empty())
                << what << ": drive " << c;
        EXPECT_FALSE(fs::exists(root + "/drive-C/Windows/System32/msvxsdmf.srg")) << what;
    };
    struct Case {
        const char* what;
        WCHAR letter;
        BOOL own;
        std::string message;
    } cases[] = {
        {"GPT disk", u'I', TRUE, "The disk3 isn't with a DOS type partition table!"},
        {"stick without a table", u'H', TRUE, "Modifying mbr failed!"},
    };
    for (const Case& c : cases) {
        Sink s;
        EXPECT_FALSE(QorInstallWinpe(&s, c.letter, c.own)) << c.what;
        ASSERT_EQ(s.errors.size(), 1u) << c.what;
        EXPECT_EQ(s.errors[0], std::make_pair((UINT)0, c.message)) << c.what;
        untouched(c.what);
    }

    // Data in sector 5 of the stick: refused, the disk as it was.
    std::string stick = root + "/disk4.img";
    // Byte 2577 lies in sector 5, inside the 18 sectors the loader would take. The reference image
    // is read again afterwards, so that the planted data counts as the proper state.
    fixtures::write_bytes(stick, 5 * 512 + 17, "other loader");
    images[4] = testkit::read_file(stick);
    Sink d5;
    EXPECT_FALSE(QorInstallWinpe(&d5, u'J', TRUE));
    ASSERT_EQ(d5.errors.size(), 1u);
    EXPECT_EQ(d5.errors[0].second, "Modifying mbr failed!");
    untouched("data in sector 5");

    // A cancelled copy: nothing said, nothing left.
    Sink c;
    // The sixth poll cancels, in the middle of the work, so files already copied have to be
    // removed again.
    c.cancelAt = 5;
    EXPECT_FALSE(QorInstallWinpe(&c, u'D', FALSE));
    EXPECT_TRUE(c.errors.empty());
    untouched("cancelled");

    // A missing source is listed before anything is touched; the sizes leave it out.
    std::string sdi = prog + "/cdfiles/boot/boot.sdi", bvx = prog + "/cdfiles/boot/bvx";
    // Renamed rather than deleted, so that it can be put back for the steps that follow.
    fs::rename(sdi, prog + "/sdi.away");
    Sink m;
    EXPECT_FALSE(QorInstallWinpe(&m, u'D', FALSE));
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0], std::make_pair((UINT)0, std::string("The following file is missing:\n"
                                                               "cdfiles\\boot\\boot.sdi\r\n")));
    untouched("missing boot.sdi");
    fs::rename(prog + "/sdi.away", sdi);

    CString missing;
    // Flags 3 takes in both the CD boot files and the boot menu's files, unlike the installer,
    // which counts with 2.
    UINT64 all = QorWpeFilesExist(missing, 3, 0);
    EXPECT_TRUE(missing.IsEmpty()) << u8(missing);
    // Settings.ini is written anew by the call itself, so it is not listed as missing and its
    // bytes still count. Only bvx is lacking, and the total falls by just its size.
    fs::remove(prog + "/Settings.ini");
    fs::rename(bvx, prog + "/bvx.away");
    EXPECT_EQ(QorWpeFilesExist(missing, 3, 0), all - fs::file_size(prog + "/bvx.away"));
    EXPECT_EQ(u8(missing), "cdfiles\\boot\\bvx\r\n");
    CString console;
    CQorCfg(Pub2SettingsFile()).GetStringValue(u"Settings", u"Console", console, u"");
    EXPECT_EQ(u8(console), "TolvanMain.exe /RestoreSnap");
    fs::rename(prog + "/bvx.away", bvx);

    // No notifier, and then a letter that is none: both are refused before any work begins.
    EXPECT_FALSE(QorInstallWinpe(nullptr, u'D', FALSE));
    EXPECT_FALSE(QorInstallWinpe(&m, u'1', FALSE));
}

TEST(Winpe, RefusalsTouchNothing) {
    InstallPC pc(true);
    std::string out;
    EXPECT_TRUE(run_child("WinpeChild.Refusals", out)) << out;
}

// With the loader going to the system disk, that disk needs a DOS table too.
TEST(WinpeChild, SystemDiskWithoutADosTable) {
    // Drive D: is on a disk with a DOS table and passes the first check; the refusal comes from
    // the system disk. The message must therefore name disk 3, and since the menu is written only
    // after both checks, D: must be empty.
    CHILD_ONLY("Winpe.TheLoadersDiskIsCheckedToo");
    std::string root = env("QOR_WPE_PC");
    std::string gpt = testkit::read_file(root + "/disk3.img"), data = testkit::read_file(root + "/disk1.img");
    ASSERT_EQ(QorGetSysDrive(), u'C');
    Sink s;
    EXPECT_FALSE(QorInstallWinpe(&s, u'D', FALSE));
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].second, "The disk3 isn't with a DOS type partition table!");
    EXPECT_TRUE(testkit::read_file(root + "/disk3.img") == gpt);
    EXPECT_TRUE(testkit::read_file(root + "/disk1.img") == data);
    EXPECT_TRUE(testkit::tree(root + "/drive-D").empty());
}

TEST(Winpe, TheLoadersDiskIsCheckedToo) {
    // Built by hand instead of with InstallPC, because here C: has to lie on the GPT disk.
    testkit::TempDir prog;
    fill_program_folder(prog.path());
    testkit::VirtualPC pc;
    pc.set("Machine", "ProgramFolder", prog.path());
    fixtures::add_disk(pc, 1, fixtures::Image::Mbr);
    fixtures::add_disk(pc, 3, fixtures::Image::Gpt);
    fs::create_directories(fixtures::add_volume(pc, 'C', 3, 2, true) + "/Windows/System32");
    fixtures::add_volume(pc, 'D', 1, 1);
    pc.install();
    // The child reads only this variable; it has no use for the program folder's path.
    setenv("QOR_WPE_PC", pc.root().c_str(), 1);
    std::string out;
    EXPECT_TRUE(run_child("WinpeChild.SystemDiskWithoutADosTable", out)) << out;
}

// Writes raw table entries into one image and reads the kind back, going through each of the five
// results. Disk 1 is left without its signature and disk 2 is never added.
TEST(Winpe, DiskTypes) {
    testkit::VirtualPC pc;
    std::string img = pc.add_disk(0, 1 << 20);
    std::string unsigned_img = pc.add_disk(1, 1 << 20);
    pc.add_disk(3, 1 << 20);
    pc.install();
    fixtures::write_bytes(img, 510, "\x55\xAA");
    // 9 can never be an entry's index, so finding it afterwards proves that the call did not write
    // to it.
    UINT active = 9;
    EXPECT_EQ(QorGetDiskType(0, &active), 1);
    EXPECT_EQ(active, 9u); // no active entry
    // The explicit length of 5 is needed because a string built from the pointer alone would end
    // at the first zero byte. The five bytes run from the boot indicator to the type.
    const std::string used("\x80\0\0\0\x07", 5), dynamic("\0\0\0\0\x42", 5);
    struct Case {
        int entry;
        std::string bytes; // boot indicator .. type
        LONG type;
        UINT active;
    } cases[] = {
        {0, used, 1, 0},
        {2, used, 1, 2},
        {1, used, 1, 2},    // the last active entry wins
        {3, dynamic, 3, 2}, // found after the active ones
    };
    // The entries pile up in the image: entry 0 active gives 0, entry 2 as well gives 2, and entry
    // 1 added later changes nothing because 2 is still read last. The dynamic entry 3 then changes
    // the kind, with 2 already stored.
    for (const Case& c : cases) {
        fixtures::write_bytes(img, 446 + 16 * c.entry, c.bytes);
        active = 9;
        EXPECT_EQ(QorGetDiskType(0, &active), c.type) << c.entry;
        EXPECT_EQ(active, c.active) << c.entry;
    }
    // Entry 0 is read first, so GPT is reported although the dynamic entry 3 is still in the
    // table. The null pointer shows that the index may be left out.
    fixtures::write_bytes(img, 446, std::string("\0\0\0\0\xEE", 5));
    EXPECT_EQ(QorGetDiskType(0, nullptr), 2);
    EXPECT_EQ(QorGetDiskType(1, &active), 0); // no 55 AA
    EXPECT_EQ(QorGetDiskType(2, &active), -1);
}

} // namespace
