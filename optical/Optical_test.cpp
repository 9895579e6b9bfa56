// The optical exports end to end on a virtual PC with two recorders (a DVD writer R: and a read-only
// drive S:), the disc tools of the program folder and Debian's genisoimage, isoinfo and xorriso.
#include "OpticalInternal.h"
#include "QorPub2Module.h"
#include "optical_testutil.h"
#include "testkit/testkit.h"
#include <qorwin/recorder.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fsys = std::filesystem;
using qor::recorder::Medium;

std::string u8(const std::u16string& s) {
    return qor_to_utf8(s);
}
std::string u8(const CString& s) {
    return qor_to_utf8(s.GetString());
}
std::u16string w(const std::string& s) {
    return qor_from_utf8(s);
}

// Changes the separators and nothing else: D:\o.iso becomes D:/o.iso, with the drive letter and
// colon kept. The -o argument of mkisofs is compared in this form.
std::string SlashPathOf(const std::string& win) {
    std::string s = win;
    for (auto& c : s)
        if (c == '\\') c = '/';
    return s;
}

// A path that cannot be converted is recorded as a non-fatal failure and the caller goes on with
// whatever is in win. ASSERT_TRUE cannot be used here, because it returns without a value and so
// needs a void function.
std::string win_path(const std::string& host) {
    std::u16string win;
    EXPECT_TRUE(qor::recorder::to_win(host, win)) << host;
    return u8(win);
}

// Hands out a copy of the state at the moment of the call. A Medium kept from before a burn, an
// erase or a tray move is out of date, so tests call this again after each such step.
Medium medium(char letter) {
    Medium m;
    qor::recorder::read_medium((WCHAR)letter, m);
    return m;
}

// Lets f edit the medium's record in place, inside update_medium. The ASSERT returns from this
// helper alone: a failed update marks the test as failed, but the calling test still runs on.
void set_medium(char letter, const std::function<void(Medium&)>& f) {
    DWORD err = 0;
    ASSERT_TRUE(qor::recorder::update_medium(
        (WCHAR)letter,
        [&](Medium& m) {
            f(m);
            return true;
        },
        &err));
}

// Gives each test its own PC with a blank DVD+R in R:, which is already selected, and a folder
// behind D: for source files. The sink also receives the probe's messages from SetUp, so a test
// that compares a full message list after earlier runs must call sink.clear() first.
class OpticalPC : public ::testing::Test {
protected:
    // Steps build on each other: the drives are described before install, the disc goes in before
    // the probe, and the probe must precede the selection, since index 0 refers to the list it
    // builds. If an ASSERT fails here, gtest skips the test body but still runs TearDown.
    void SetUp() override {
        // With the normal 500 ms pause, tests that query an empty or open drive would spend their
        // time waiting between attempts.
        qor_test_optical_pause(0);
        discFolder = pc.add_drive('R', "cdrom");
        pc.add_recorder('R', discFolder, "1,0,0", "DVD-RW VR1", "CD-R CD-RW DVD-R DVD-RAM", "test burnfree eject");
        pc.set("Drives", "R.DriverFlags", "MMC-3 SWABAUDIO BURNFREE FORCESPEED");
        pc.set("Drives", "R.Modes", "TAO PACKET SAO");
        // S: is described field by field, without a list of writable media or write modes. It has
        // to show up as a device and still be refused as a recorder.
        pc.add_drive_folder('S', "", "cdrom");
        pc.set("Drives", "S.Recorder", "1,1,0");
        pc.set("Drives", "S.Vendor", "TOLVAN");
        pc.set("Drives", "S.Product", "DVD-ROM VR2");
        pc.set("Drives", "S.Revision", "2.00");
        data = pc.add_drive('D');
        pc.install();
        DWORD err = 0;
        ASSERT_TRUE(qor::recorder::insert_medium(u'R', "DVD+R", 4700372992ull, &err));
        ASSERT_TRUE(QorProbeRecorder(&sink));
        WCHAR letter = 0;
        ASSERT_TRUE(QorSelectRecorder(0, letter));
        ASSERT_EQ(letter, u'R');
    }

    // A file of random bytes on D:, its host path.
    std::string make_file(const std::string& name, size_t bytes, uint32_t seed = 7) {
        std::string p = data + "/" + name;
        testkit::write_file(p, testkit::random_bytes(bytes, seed));
        return p;
    }

    // An ISO image of the files through QorCreateImage; its host path.
    std::string make_iso(const std::string& name, const std::vector<std::string>& hostFiles) {
        CAtlArray<CString> files;
        for (auto& f : hostFiles) files.Add(CString(w(win_path(f)).c_str()));
        std::u16string out = w(win_path(data) + "\\" + name);
        CREATEISOPARAMS p{};
        // The field holds the level minus 1, so this asks for ISO level 2.
        p.isoLevel = 1;
        p.charset = 36;
        p.joliet = TRUE;
        p.label = u"DATA";
        // The parameters keep bare pointers into out and files, so both must stay alive until
        // QorCreateImage returns.
        p.output = out.c_str();
        p.files = &files;
        RecordingCdSink s;
        // A failure is recorded, yet the path is still returned; the caller may then be holding
        // the name of an image that does not exist.
        EXPECT_TRUE(QorCreateImage(p, &s));
        return data + "/" + name;
    }

    // The baseline that tests change field by field. Speed -1 and fifoSize 4 mean "not given" and
    // add no argument, and mode stays 0, which gives -sao. The resulting cdrecord line is -v,
    // dev=1,0,0, gracetime=5, -sao and the image path, as CommandLinesReachTheTools checks.
    static BURNISOPARAMS burn_params() {
        BURNISOPARAMS b{};
        b.fixate = TRUE;
        b.speed = -1;
        b.fifoSize = 4;
        b.gracetime = 5;
        return b;
    }

    // Taking the medium out unmounts R:'s folder: nothing is left mounted there.
    void TearDown() override {
        DWORD err = 0;
        EXPECT_TRUE(qor::recorder::insert_medium(u'R', "", 0, &err));
        // findmnt exits with a non-zero code when it finds no mount at the folder, so a mount left
        // behind by the test fails here.
        EXPECT_NE(testkit::run({"findmnt", "--mountpoint", discFolder}), 0);
    }

    // The files of R:\ with their contents, read through the letter; empty with *err on failure.
    static std::map<std::string, std::string> letter_files(DWORD* err) {
        std::map<std::string, std::string> out;
        WIN32_FIND_DATAW fd{};
        HANDLE f = FindFirstFileW(u"R:\\*", &fd);
        // *err is written on failure alone and is not reset on success, so a caller that wants to
        // check it must set it to 0 beforehand.
        if (f == INVALID_HANDLE_VALUE) {
            *err = GetLastError();
            return out;
        }
        do {
            std::u16string name = fd.cFileName;
            // Directories are skipped, not descended into: the map covers the files in the root of
            // the disc.
            if (name == u"." || name == u".." || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
            HANDLE h = CreateFileW((u"R:\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                *err = GetLastError();
                // The files read before the failed open stay in the map, so a non-empty result
                // does not by itself mean that the listing was complete; *err tells.
                break;
            }
            std::string bytes;
            char buf[65536];
            // Reading ends when ReadFile fails or delivers 0 bytes. The append goes by the count
            // received, so zero bytes inside binary data are kept.
            DWORD got = 0;
            while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) bytes.append(buf, got);
            CloseHandle(h);
            out[u8(name)] = bytes;
        } while (FindNextFileW(f, &fd));
        FindClose(f);
        return out;
    }

    testkit::VirtualPC pc;
    // Host paths of the folders behind D: and R:. discFolder is also the mount point that the
    // findmnt checks look at.
    std::string data, discFolder;
    RecordingCdSink sink;
};

TEST_F(OpticalPC, ProbeNamesLettersAndSelection) {
    EXPECT_EQ(QorGetDeviceCount(), 2u);
    CString name, desc;
    ASSERT_TRUE(QorGetDiscName(0, name, desc));
    EXPECT_EQ(u8(name), "DVD/CD-RW Drive (R:)");
    EXPECT_EQ(u8(desc), "TOLVAN DVD-RW VR1 1.00");
    EXPECT_FALSE(QorGetDiscName(1, name, desc)); // the read-only drive writes nothing
    EXPECT_EQ(Devices().m_devices[1].letter, u'S');
    WCHAR l = 0;
    // Index 1 is a listed drive that cannot write, index 2 is one past the end of the two devices.
    // Both are refused, and the selection made in SetUp stays at 0.
    EXPECT_FALSE(QorSelectRecorder(1, l));
    EXPECT_FALSE(QorSelectRecorder(2, l));
    EXPECT_EQ(Selection(), 0u);
    const QOR_CAPABILITY& c = Devices().m_caps[0];
    // Whole masks are compared, so a bit too many fails just like a missing one. The four media
    // bits match the four names given to add_recorder, and the three feature bits below match
    // "test burnfree eject".
    EXPECT_EQ(c.media, kMediaCdr | kMediaCdrw | kMediaDvdr | kMediaDvdram);
    EXPECT_EQ(c.features, kFeatureTestWrite | kFeatureBurnfree | kFeatureEject);
    EXPECT_STREQ(Devices().m_options[0].driverFlags, "MMC-3 SWABAUDIO BURNFREE FORCESPEED");
    EXPECT_EQ(sink.texts(0x102).size(), 1u); // waiting for the drive
}

// Each row puts R: into one state and lists what the query, the getters and the texts must then
// report. A blank CD-R with capacity 0 is reported with 734003200 bytes (700 MiB), while a given
// capacity is passed on as it is. Readiness goes with blankness: a written CD-RW is erasable but
// not ready. An open tray counts as empty even with a blank disc in it.
TEST_F(OpticalPC, DiscStates) {
    struct Case {
        const char* kind;
        uint64_t capacity;
        const char* status;
        bool tray_open;
        BOOL info;
        uint64_t reported;
        int blank;
        int erasable;
        BOOL large;
        BOOL ready;
        const char* name;
        const char* state;
    } cases[] = {
        {"CD-R", 0, "blank", false, 1, 734003200, 1, 0, 0, 1, "R: Blank Writable CD-R", "Media is blank"},
        {"CD-R", 681984000, "blank", false, 1, 681984000, 1, 0, 0, 1, "R: Blank Writable CD-R", "Media is blank"},
        {"DVD+R", 4700372992ull, "blank", false, 1, 4700372992ull, 1, 0, 1, 1, "R: Blank Writable DVD+R",
         "Media is blank"},
        {"CD-R", 0, "complete", false, 1, 0, 0, 0, 0, 0, "R: Non-Blank Writable CD-R", "Media is not blank"},
        {"CD-RW", 0, "complete", false, 1, 0, 0, 1, 0, 0, "R: Non-Blank Writable CD-RW", "Media is not blank"},
        {"DVD-ROM", 0, "complete", false, 1, 0, 0, 0, 1, 0, "R: Non-Writable media DVD-ROM", "Non-Writable media"},
        {"", 0, "", false, 0, 0, 0, 0, 0, 0, "R: Empty", "No media present"},
        {"DVD+R", 4700372992ull, "blank", true, 0, 0, 0, 0, 0, 0, "R: Empty", "No media present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.status + (c.tray_open ? " open" : ""));
        // Sets the kind, capacity, status, tray and written size together, so no row inherits
        // these from the row before it.
        set_medium('R', [&](Medium& m) {
            m.kind = c.kind;
            m.capacity = c.capacity;
            m.status = c.status;
            m.tray_open = c.tray_open;
            m.written = std::string(c.status) == "complete" ? 1048576 : 0;
        });
        EXPECT_EQ(QorGetRecorderInfo(&sink), c.info);
        // The start values differ from what the rows expect, so an output that the call leaves
        // untouched shows up as a mismatch.
        UINT64 cap = 1;
        int blank = -1, erasable = -1;
        BOOL large = QorGetDiscInfo(cap, blank, erasable);
        // After a failed query the capacity, blank and erasable outputs are not checked; the
        // readiness and the texts still are.
        if (c.info) {
            EXPECT_EQ(large, c.large);
            EXPECT_EQ(cap, c.reported);
            EXPECT_EQ(blank, c.blank);
            EXPECT_EQ(erasable, c.erasable);
        }
        EXPECT_EQ(QorIsDiscReady(), c.ready);
        CString name, state;
        QorGetDiscText(u'R', name, state);
        EXPECT_EQ(u8(name), c.name);
        EXPECT_EQ(u8(state), c.state);
    }
    // Nothing selected: no query, and the text says so.
    Selection() = kNoRecorder;
    EXPECT_FALSE(QorGetRecorderInfo(&sink));
    CString name, state;
    QorGetDiscText(u'R', name, state);
    EXPECT_EQ(u8(state), "Unable to open recorder for exclusive access");
}

TEST_F(OpticalPC, TrayMovesWithEjectLoadAndStartStop) {
    ASSERT_TRUE(QorEjectDisc());
    EXPECT_TRUE(medium('R').tray_open);
    ASSERT_TRUE(QorLoadDisc(TRUE));
    EXPECT_FALSE(medium('R').tray_open);
    QorStartStopUnit(); // open, then closed again
    EXPECT_FALSE(medium('R').tray_open);
    set_medium('R', [](Medium& m) { m.tray_open = true; });
    QorStartStopUnit(); // an open tray answers NOT READY to opening: it is closed
    EXPECT_FALSE(medium('R').tray_open);
}

TEST_F(OpticalPC, NoSelectionStartsNoTool) {
    Selection() = kNoRecorder;
    BURNISOPARAMS b = burn_params();
    ERASEPARAMS e{0, 3, 0, 0, 0};
    // The file is not empty, because an empty image is refused for its size, and that would hide
    // whether the missing selection was noticed.
    std::string iso = make_file("x.iso", 4096);
    std::u16string wiso = w(win_path(iso));
    // Clears the thread's error code, so ERROR_INVALID_DRIVE below must come from QorBurnImage and
    // not from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(QorBurnImage(b, &sink, wiso.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DRIVE);
    EXPECT_FALSE(QorEraseDisc(e, &sink));
    EXPECT_FALSE(QorEjectDisc());
    EXPECT_FALSE(QorLoadDisc(TRUE));
    // A completed burn would have turned the status into "complete".
    EXPECT_EQ(medium('R').status, "blank");
}

// Makes the program folder hold the recovery console's files (small stand-ins where the build has none)
// and the boot image; returns the boot image's host path.
std::string console_files() {
    const char* pf = getenv("QOR_TEST_PROGRAM_FOLDER");
    // Without the variable there is no folder to fill; the caller must treat the empty string as a
    // failure.
    if (!pf) return std::string();
    std::string root = pf;
    fsys::path cd = fsys::path(root) / "cdfiles";
    if (fsys::is_symlink(cd)) { // the build's folder: copied, never written through
        // The target is read before the link is removed, and the link has to go before the copy,
        // which is written to the same path.
        fsys::path target = fsys::read_symlink(cd);
        fsys::remove(cd);
        fsys::copy(target, cd, fsys::copy_options::recursive);
    }
    const char* names[] = {"Settings.ini",    "tolvanmain.exe",  "zlib.dll",      "qorfat.dll",
                           "qorntfs.dll",     "qorpub.dll",      "qorpub2.dll",   "qorbak.dll",
                           "qordisk.dll",     "qorfile.dll",     "qorimg.dll",    "qorui.dll",
                           "bcdedit.exe",     "QorPlatform.dll", "libstdc++.so.6", "libgcc_s.so.1",
                           "cdfiles/sources/boot.wim", "cdfiles/VXNTLDR", "cdfiles/boot/bvx",
                           "cdfiles/boot/boot.sdi", "cdfiles/boot/BOOTFIX.BIN", "cdfiles/boot/etfsboot.com"};
    uint32_t seed = 1;
    for (const char* n : names) {
        fsys::path p = fsys::path(root) / n;
        fsys::create_directories(p.parent_path());
        if (!fsys::exists(p)) testkit::write_file(p.string(), testkit::random_bytes(2048, seed));
        // Counts up for existing files too, so a name gets the same seed whichever of the others
        // are present.
        ++seed;
    }
    return (fsys::path(root) / "cdfiles/boot/etfsboot.com").string();
}

TEST_F(OpticalPC, BootableIsoWithJolietAndTwoImages) {
    std::string boot = console_files();
    // Has to run before QorCreateImage: just two images are passed in files, yet the finished disc
    // is expected to hold tolvanmain.exe, boot.wim and the other console files as well.
    ASSERT_FALSE(boot.empty());
    std::string a = make_file("bäck.img", 300000, 1);
    // In a graft point "dest=source" the equals sign separates the two halves. A plain source with
    // one in its name must still arrive whole, as a=b.img.
    std::string b = make_file("a=b.img", 5000, 2);
    CAtlArray<CString> files;
    files.Add(CString(w(win_path(a)).c_str()));
    files.Add(CString(w(win_path(b)).c_str()));
    std::string iso = data + "/boot.iso";
    std::u16string out = w(win_path(iso));
    CREATEISOPARAMS p{};
    p.isoLevel = 1;
    p.charset = -1;
    p.bootable = TRUE;
    p.joliet = TRUE;
    p.jolietLong = TRUE;
    p.label = u"RECOVERY";
    p.output = out.c_str();
    p.files = &files;
    ASSERT_TRUE(QorCreateImage(p, &sink)) << (sink.messages.empty() ? "" : u8(sink.messages[0].text));
    // The parameters are passed by non-const reference: the -1 lies outside 0..36 and comes back
    // as 36.
    EXPECT_EQ(p.charset, 36);
    ASSERT_TRUE(fsys::exists(iso));

    std::string info;
    ASSERT_EQ(testkit::run({"isoinfo", "-d", "-i", iso}, &info), 0);
    EXPECT_NE(info.find("Volume id: RECOVERY"), std::string::npos) << info;
    EXPECT_NE(info.find("El Torito"), std::string::npos) << info;

    std::string el;
    ASSERT_EQ(testkit::run({"xorriso", "-indev", iso, "-report_el_torito", "plain"}, &el), 0) << el;
    // The spacing is part of the match. The row has to show image 1 for the BIOS platform, marked
    // bootable (y) and without emulation (none).
    EXPECT_NE(el.find("El Torito boot img :   1  BIOS  y   none"), std::string::npos) << el;
    // The boot image's bytes: the catalogue's load sector, 8 sectors of 512 bytes.
    std::string list;
    ASSERT_EQ(testkit::run({"isoinfo", "-J", "-l", "-i", iso}, &list), 0);
    for (const char* n : {"bäck.img", "a=b.img", "etfsboot.com", "BOOTFIX.BIN", "tolvanmain.exe", "boot.wim",
                          "VXNTLDR", "bvx", "boot.sdi", "libstdc++.so.6", "QorPlatform.dll"})
        EXPECT_NE(list.find(n), std::string::npos) << n << "\n" << list;
    std::string extracted;
    ASSERT_EQ(testkit::run({"isoinfo", "-J", "-i", iso, "-x", "/bäck.img"}, &extracted, false), 0);
    EXPECT_EQ(extracted, testkit::read_file(a));
    ASSERT_EQ(testkit::run({"isoinfo", "-J", "-i", iso, "-x", "/a=b.img"}, &extracted, false), 0);
    EXPECT_EQ(extracted, testkit::read_file(b));
    // The boot file lies under cdfiles/boot in the program folder, but in the root of the image.
    ASSERT_EQ(testkit::run({"isoinfo", "-J", "-i", iso, "-x", "/etfsboot.com"}, &extracted, false), 0);
    EXPECT_EQ(extracted, testkit::read_file(boot));
    // The boot record's image at its LBA holds the boot file.
    size_t at = el.find("El Torito boot img :");
    // Must be fatal: substr with a position of npos would throw in the next step.
    ASSERT_NE(at, std::string::npos);
    std::string row = el.substr(at, el.find('\n', at) - at);
    // The last column of the row is the start sector, so the number after the last space is taken.
    // A row ending in " 55" gives sector 55, which is byte 55 * 2048 = 112640 of the image.
    unsigned long sector = strtoul(row.c_str() + row.find_last_of(' ') + 1, nullptr, 10);
    std::string bytes = testkit::read_file(iso);
    // Checked before substr, which throws for a start beyond the end and silently returns fewer
    // bytes when the image stops short.
    ASSERT_GE(bytes.size(), sector * 2048 + 2048);
    // Exactly one sector is compared with the whole boot file, so the check holds only for a boot
    // file of 2048 bytes.
    EXPECT_EQ(bytes.substr(sector * 2048, 2048), testkit::read_file(boot));
}

TEST_F(OpticalPC, PrintSizeAndMissingFiles) {
    std::string a = make_file("a.img", 5000);
    CAtlArray<CString> files;
    files.Add(CString(w(win_path(a)).c_str()));
    std::string iso = data + "/x.iso";
    std::u16string out = w(win_path(iso));
    CREATEISOPARAMS p{};
    p.charset = 36;
    p.printSize = TRUE;
    p.label = u"X";
    p.output = out.c_str();
    p.files = &files;
    // With printSize set the run succeeds without producing an image, as the next check shows.
    EXPECT_TRUE(QorCreateImage(p, &sink));
    EXPECT_FALSE(fsys::exists(iso));

    std::string missing = data + "/gone.img";
    // gone.img is never created. p.files points at this same array, so the added entry counts for
    // the next call without setting p.files again.
    files.Add(CString(w(win_path(missing)).c_str()));
    p.printSize = FALSE;
    sink.clear();
    EXPECT_FALSE(QorCreateImage(p, &sink));
    auto errors = sink.texts(0x100);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(u8(errors[0]), "Unable to locate the file: '" + win_path(missing) + "'.");
    EXPECT_FALSE(fsys::exists(iso));
    // No list file stays behind in the temporary folder.
    std::string prefix = "list-" + std::to_string(getpid()) + "-";
    const char* tmp = getenv("TMPDIR");
    // An unset and an empty TMPDIR both lead to /tmp. rfind(prefix, 0) looks at position 0 alone,
    // so it returns 0 exactly when the name starts with the prefix.
    for (auto& e : fsys::directory_iterator(tmp && *tmp ? tmp : "/tmp"))
        EXPECT_NE(e.path().filename().string().rfind(prefix, 0), 0u) << e.path();

    // A label with a quote stays one argument: no second output.
    p.label = u"A\" -o \"Z:\\tmp\\evil.iso";
    // Drops gone.img again, leaving a.img, so this run can succeed.
    files.RemoveAt(1);
    EXPECT_TRUE(QorCreateImage(p, &sink));
    // The two calls before left no x.iso behind, so the file found here comes from the run with
    // the quoted label.
    EXPECT_TRUE(fsys::exists(iso));
    EXPECT_FALSE(fsys::exists("/tmp/evil.iso"));
    // A line with a control character is refused before any tool runs.
    files.Add(CString(u"x=C:\\a\nC:\\b"));
    sink.clear();
    EXPECT_FALSE(QorCreateImage(p, &sink));
    EXPECT_EQ(sink.texts(0x100), std::vector<std::u16string>{u"Failed to create list file."});
}

TEST_F(OpticalPC, BurnDvdAndCd) {
    // The size is not a multiple of 2048: 3158073 bytes are 1542 full sectors and 57 bytes, so the
    // comparisons also cover a partly filled last sector.
    std::string src = make_file("payload.bin", 3 * 1048576 + 12345);
    std::string iso = make_iso("burn.iso", {src});
    std::u16string wiso = w(win_path(iso));
    BURNISOPARAMS b = burn_params();
    ASSERT_TRUE(QorBurnImage(b, &sink, wiso.c_str())) << (sink.messages.empty() ? "" : u8(sink.messages[0].text));
    ASSERT_FALSE(sink.progress.empty());
    EXPECT_EQ(sink.progress.back(), 100);
    // The whole list is compared: SetWriting must have been called exactly once, with TRUE.
    EXPECT_EQ(sink.writing, std::vector<BOOL>{TRUE});
    Medium m = medium('R');
    EXPECT_EQ(m.status, "complete");
    std::string disc = testkit::read_file(m.image);
    std::string want = testkit::read_file(iso);
    // The disc may be longer than the image, so just its first want.size() bytes have to match.
    ASSERT_GE(disc.size(), want.size());
    EXPECT_TRUE(disc.compare(0, want.size(), want) == 0);
    // R:\ shows the disc's files read-only; they equal the sources.
    DWORD err = 0;
    // Comparing whole maps also catches extra files on the disc, not merely a missing or altered
    // payload.bin.
    std::map<std::string, std::string> want_files{{"payload.bin", testkit::read_file(src)}};
    EXPECT_EQ(letter_files(&err), want_files);
    EXPECT_EQ(err, 0u);
    // new.txt is not on the disc, so CREATE_NEW cannot fail because of an existing file; what
    // remains is the refusal to write.
    HANDLE wr = CreateFileW(u"R:\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(wr, INVALID_HANDLE_VALUE);
    if (wr != INVALID_HANDLE_VALUE) CloseHandle(wr);
    ASSERT_TRUE(QorGetRecorderInfo(&sink));
    CString name, state;
    QorGetDiscText(u'R', name, state);
    EXPECT_EQ(u8(name), "R: Non-Blank Writable DVD+R");

    // A CD-R through cdburn; while it is blank R: has no files.
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', "CD-R", 0, &err));
    EXPECT_TRUE(letter_files(&err).empty());
    EXPECT_EQ(err, (DWORD)ERROR_NOT_READY);
    sink.clear();
    // This call takes a drive letter and no burn parameters, and reports through the same sink.
    ASSERT_TRUE(QorBurnImage2(&sink, wiso.c_str(), u'R'));
    ASSERT_FALSE(sink.progress.empty());
    EXPECT_EQ(sink.progress.back(), 100);
    // Another disc is in the drive now, so the image path has to be read again.
    m = medium('R');
    EXPECT_EQ(m.status, "complete");
    disc = testkit::read_file(m.image);
    EXPECT_TRUE(disc.compare(0, want.size(), want) == 0);
    err = 0;
    EXPECT_EQ(letter_files(&err), want_files);
    // The open tray: R: is unmounted and not ready; closed again, the disc shows again.
    set_medium('R', [](Medium& x) { x.tray_open = true; });
    EXPECT_NE(testkit::run({"findmnt", "--mountpoint", discFolder}), 0);
    EXPECT_TRUE(letter_files(&err).empty());
    EXPECT_EQ(err, (DWORD)ERROR_NOT_READY);
    set_medium('R', [](Medium& x) { x.tray_open = false; });
    err = 0;
    EXPECT_EQ(letter_files(&err), want_files);
    // A second write onto the written CD-R: refused.
    sink.clear();
    EXPECT_FALSE(QorBurnImage2(&sink, wiso.c_str(), u'R'));
    sink.clear();
    EXPECT_FALSE(QorBurnImage(b, &sink, wiso.c_str()));
    EXPECT_EQ(sink.texts(0x100), std::vector<std::u16string>{u"Could not open a new session."});
}

// The cases run in sequence on one drive, and the disc left by one is what the next one meets. A
// case that spoils the disc is therefore followed by a new insert before the next burn.
TEST_F(OpticalPC, BurnFailures) {
    std::string iso = make_file("three.iso", 3 * 1048576);
    std::u16string wiso = w(win_path(iso));
    BURNISOPARAMS b = burn_params();

    // Simulation: nothing changes, and the run succeeds.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\BurnTestKey", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueExW(key, u"IsSimulate", 0, REG_DWORD, (const BYTE*)&one, sizeof one);
    EXPECT_TRUE(QorBurnImage(b, &sink, wiso.c_str()));
    EXPECT_EQ(medium('R').status, "blank");
    // Must be gone before the next burn: a simulated run changes nothing, so the write error below
    // would not leave a damaged disc.
    RegDeleteValueW(key, u"IsSimulate");
    RegCloseKey(key);

    // An injected write error.
    set_medium('R', [](Medium& m) { m.fail_after = 1; });
    sink.clear();
    EXPECT_FALSE(QorBurnImage(b, &sink, wiso.c_str()));
    EXPECT_EQ(sink.texts(0x100),
              std::vector<std::u16string>{u"A write error occurred. Please see program log for more details."});
    EXPECT_EQ(medium('R').status, "damaged");

    // Too large for a small CD-R: the warning, then the write error at its end.
    DWORD err = 0;
    // 2 MiB of room for an image of 3 MiB. The 0x101 warning does not stop the run; the 0x100
    // error follows when the write fails.
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', "CD-R", 2 * 1048576, &err));
    sink.clear();
    EXPECT_FALSE(QorBurnImage(b, &sink, wiso.c_str()));
    EXPECT_EQ(sink.texts(0x101), std::vector<std::u16string>{u"The data may not fit on the current disc."});
    EXPECT_EQ(sink.texts(0x100).size(), 1u);

    // No medium.
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', "", 0, &err));
    sink.clear();
    EXPECT_FALSE(QorBurnImage(b, &sink, wiso.c_str()));
    EXPECT_EQ(sink.texts(0x100),
              std::vector<std::u16string>{u"Unable to load drive media. Please insert a valid disc into the drive."});

    // A tool that fails without a table text: a cue sheet, which the virtual recorder refuses.
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', "CD-R", 0, &err));
    // The upper-case extension is still taken for a cue sheet; CommandLinesReachTheTools shows the
    // cuefile= argument for the same name.
    std::string cue = make_file("x.CUE", 100);
    std::u16string wcue = w(win_path(cue));
    sink.clear();
    EXPECT_FALSE(QorBurnImage(b, &sink, wcue.c_str()));
    // With no message sent, the return value is the caller's only sign of the failure.
    EXPECT_TRUE(sink.messages.empty());

    // An empty image: no tool.
    std::string empty = make_file("empty.iso", 0);
    std::u16string wempty = w(win_path(empty));
    sink.clear();
    EXPECT_FALSE(QorBurnImage(b, &sink, wempty.c_str()));
    ASSERT_EQ(sink.texts(0x100).size(), 1u);
    EXPECT_EQ(u8(sink.texts(0x100)[0]), "Failed to get size file " + win_path(empty) + ".");

    // An image under 1 MiB ends at 100.
    std::string small = make_file("small.iso", 100000);
    std::u16string wsmall = w(win_path(small));
    sink.clear();
    // Relies on the CD-R inserted for the cue sheet case: the refused cue sheet and the empty
    // image have both left it blank.
    EXPECT_TRUE(QorBurnImage(b, &sink, wsmall.c_str()));
    EXPECT_EQ(sink.progress, std::vector<int>{100});
}

TEST_F(OpticalPC, StopInAHeldWrite) {
    std::string iso = make_file("held.iso", 4 * 1048576);
    std::u16string wiso = w(win_path(iso));
    // The image must be larger than the amount written before the hold, or the burn could finish
    // before it is stopped.
    set_medium('R', [](Medium& m) { m.hold_after = 2; });
    BURNISOPARAMS b = burn_params();
    BOOL result = TRUE;
    // QorBurnImage returns when the burn is over, so it needs its own thread for the test to stop
    // it. The lambda refers to locals of the test, which must stay alive until join.
    std::thread t([&] { result = QorBurnImage(b, &sink, wiso.c_str()); });
    for (int i = 0; i < 600; ++i) { // until the write holds (at most a minute)
        {
            // The burning thread fills progress at the same time. The lock covers just this look
            // and is released before Sleep, so the sink is not held up in between.
            std::lock_guard g(sink.lock);
            if (!sink.progress.empty() && sink.progress.back() >= 25) break; // 1 of 4 MiB: held at the next
        }
        Sleep(100);
    }
    // Also reached when the wait ran out after 600 * 100 ms, so a burn that never showed 25
    // percent is still asked to stop before join waits for it.
    EXPECT_TRUE(QorStopImage());
    t.join();
    // Read after join, which makes the other thread's write to result visible here.
    EXPECT_FALSE(result);
    EXPECT_EQ(medium('R').status, "damaged");
}

TEST_F(OpticalPC, EraseRewritableOnly) {
    DWORD err = 0;
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', "CD-RW", 0, &err));
    set_medium('R', [](Medium& m) {
        m.status = "complete";
        m.written = 1048576;
    });
    ERASEPARAMS e{0, 7, 0, 0, 0};
    // TRUE means that the run was started, not that the disc is blank: the call returns while the
    // tool may still be working, and Core().m_ended shows its end.
    ASSERT_TRUE(QorEraseDisc(e, &sink));
    EXPECT_EQ(e.mode, 3u);
    // While the erase runs another run is refused; the wait ends with the tool.
    for (int i = 0; i < 300 && !Core().m_ended; ++i) Sleep(20);
    ASSERT_TRUE(Core().m_ended);
    EXPECT_EQ(medium('R').status, "blank");

    ASSERT_TRUE(qor::recorder::insert_medium(u'R', "CD-R", 0, &err));
    set_medium('R', [](Medium& m) { m.status = "complete"; });
    sink.clear();
    // A CD-R cannot be blanked, yet the call succeeds because the tool does start. The failure
    // arrives later as a 0x100 message.
    ASSERT_TRUE(QorEraseDisc(e, &sink));
    for (int i = 0; i < 300 && !Core().m_ended; ++i) Sleep(20);
    EXPECT_EQ(medium('R').status, "complete");
    EXPECT_EQ(sink.texts(0x100), std::vector<std::u16string>{u"Couldn't erase disc using the selected method."});
    EXPECT_EQ(sink.texts(0x102).size(), 2u);
}

} // namespace

namespace {

// Puts a stand-in in place of a tool of the program folder (the test's own folder of links) that writes
// the arguments it got, one a line, and puts the link back when it goes.
class ArgsProbe {
public:
    ArgsProbe(const std::string& tool, const std::string& out) {
        const char* pf = getenv("QOR_TEST_PROGRAM_FOLDER");
        m_path = std::string(pf ? pf : "") + "/" + tool;
        // Remembers the target only for a link; otherwise m_target stays empty and the destructor
        // puts nothing back.
        if (fsys::is_symlink(m_path)) m_target = fsys::read_symlink(m_path).string();
        // The link has to go first: writing through it would overwrite the tool it points to.
        fsys::remove(m_path);
        // The quoted "$@" keeps an argument with spaces or quotes on one line, and ">" empties the
        // file first, so it holds the arguments of the latest run alone.
        testkit::write_file(m_path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >" + out + "\n");
        // A newly written script needs the execute permission to be started as a program.
        fsys::permissions(m_path, fsys::perms::owner_all);
    }
    ~ArgsProbe() {
        fsys::remove(m_path);
        if (!m_target.empty()) fsys::create_symlink(m_target, m_path);
    }

private:
    std::string m_path, m_target;
};

// A line counts once its newline is seen, so text after the last newline is dropped. Empty lines
// are kept, which preserves empty arguments and their positions.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::string text = testkit::read_file(path), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

} // namespace

TEST_F(OpticalPC, CommandLinesReachTheTools) {
    const std::string args = pc.root() + "/args.txt";
    const std::string iso = make_file("img.iso", 4096);
    const std::string cyg = "/cygdrive/" + [&] {
        std::string s = win_path(iso);
        // Removes the colon: D:\img.iso becomes D\img.iso, then D/img.iso, and with the prefix
        // /cygdrive/D/img.iso, the form in which cdrecord gets its paths.
        s.erase(1, 1);
        for (auto& c : s)
            if (c == '\\') c = '/';
        return s;
    }();
    {
        ArgsProbe probe("mkisofs.exe", args);
        std::u16string out = w(win_path(data) + "\\o.iso");
        // The values just outside 0..36 on both sides; each must come back as 36 and reach the
        // tool as iso8859-1.
        for (int charset : {-1, 37}) {
            CREATEISOPARAMS p{};
            p.isoLevel = 0;
            p.charset = charset;
            p.joliet = TRUE;
            p.rockRidge = TRUE;
            p.label = u"A \"B\"";
            p.output = out.c_str();
            QorCreateImage(p, nullptr);
            EXPECT_EQ(p.charset, 36);
            auto a = lines_of(args);
            // Guards the indexing up to a[11] below; arguments after that are not compared.
            ASSERT_GE(a.size(), 12u);
            EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 9),
                      (std::vector<std::string>{"-V", "A \"B\"", "-iso-level", "1", "-input-charset", "iso8859-1",
                                                "-r", "-J", "-gui"}));
            EXPECT_EQ(a[9], "-o");
            EXPECT_EQ(a[10], SlashPathOf(u8(out)));
            EXPECT_EQ(a[11], "-graft-points");
        }
        CREATEISOPARAMS p{};
        // A value within 0..36 is used as it is and selects cp10000. jolietLong without joliet
        // adds no option ahead of -print-size, which here stands where -gui stood before.
        p.charset = 5;
        p.jolietLong = TRUE;
        p.printSize = TRUE;
        p.label = u"L";
        p.output = out.c_str();
        QorCreateImage(p, nullptr);
        auto a = lines_of(args);
        ASSERT_GE(a.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 7),
                  (std::vector<std::string>{"-V", "L", "-iso-level", "1", "-input-charset", "cp10000", "-print-size"}));
    }
    {
        ArgsProbe probe("cdrecord.exe", args);
        // A recorder without Buffer-Underrun-Free and driver flags that gate nothing.
        Devices().m_caps[0].features &= ~kFeatureBurnfree;
        strcpy(Devices().m_options[0].driverFlags, "MMC-3");
        BURNISOPARAMS b = burn_params();
        std::u16string wiso = w(win_path(iso));
        QorBurnImage(b, nullptr, wiso.c_str());
        // With no matching driver flag there is no driveropts argument at all.
        EXPECT_EQ(lines_of(args), (std::vector<std::string>{"-v", "dev=1,0,0", "gracetime=5", "-sao", cyg}));
        // The drive's flags and capabilities gate the driver options.
        Devices().m_caps[0].features |= kFeatureBurnfree;
        strcpy(Devices().m_options[0].driverFlags, "MMC-3 FORCESPEED SWABAUDIO VARIREC AUDIOMASTER");
        // FORCESPEED is among the flags while b.forcespeed is FALSE, so the option is switched off
        // explicitly as noforcespeed. swab becomes a separate -swab and is not part of driveropts.
        b.burnfree = TRUE;
        b.swab = TRUE;
        b.varirec = TRUE;
        b.varirecValue = -2;
        b.audiomaster = TRUE;
        b.pad = TRUE;
        b.fixate = FALSE;
        // Mode 2 gives -tao with pregap=0, in place of the -sao of mode 0.
        b.mode = 2;
        b.speed = 8;
        b.fifoSize = 16;
        std::string cue = make_file("x.CUE", 10);
        std::u16string wcue = w(win_path(cue));
        QorBurnImage(b, nullptr, wcue.c_str());
        // The expected cue path is built from cyg by cutting the 7 characters of "img.iso" and
        // adding x.CUE to the folder that is left.
        EXPECT_EQ(lines_of(args),
                  (std::vector<std::string>{"-v", "dev=1,0,0", "gracetime=5", "fs=16m", "-tao", "pregap=0",
                                            "driveropts=burnfree,audiomaster,noforcespeed,varirec=-2", "-pad",
                                            "-nofix", "-swab", "speed=8",
                                            "cuefile=" + cyg.substr(0, cyg.size() - 7) + "x.CUE"}));
        // In field order: gracetime 3, mode 7, force, no eject, dummy. Mode 7 is cut to 3, which
        // is passed as -blank=fast.
        ERASEPARAMS e{3, 7, TRUE, FALSE, TRUE};
        ASSERT_TRUE(QorEraseDisc(e, nullptr));
        EXPECT_EQ(e.mode, 3u);
        for (int i = 0; i < 300 && !Core().m_ended; ++i) Sleep(20);
        EXPECT_EQ(lines_of(args),
                  (std::vector<std::string>{"-v", "-blank=fast", "dev=1,0,0", "gracetime=3", "-force", "-dummy"}));
    }
}
