// The two tool-output parsers: cdrecord's bus scan, capability report and drive check; the runner's
// parser of cdrecord, cdburn and mkisofs lines, with both error tables.
#include "OpticalInternal.h"
#include "QorPub2Module.h"
#include "optical_testutil.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Converts UTF-16 text to UTF-8 so that string comparisons compare, and on failure print, ordinary
// narrow strings.
std::string u8(const std::u16string& s) {
    return qor_to_utf8(s);
}

// One scan line and the record it should give. The defaults serve the rejected lines, which state
// only the text and false, since no record exists to compare.
struct ScanCase {
    const char* line;
    bool device;
    int deviceClass = 0;
    const char16_t* vendor = u"";
    const char16_t* product = u"";
    const char16_t* revision = u"";
    int removable = 0;
};

// Feeds each line to a manager of its own. A device line needs the leading TAB and three quoted
// fields that are not all empty. Padding blanks inside the quotes are dropped, so 'ACME    ' is
// stored as "ACME". An unlisted type such as "Thing" still gives a device, with class -1.
TEST(OpticalBusScan, LinesGiveDevicesOrNothing) {
    const ScanCase cases[] = {
        {"\t1,0,0\t100) 'HL-DT-ST' 'DVDRAM GH22NS50 ' 'TN02' Removable CD-ROM", true, 0, u"HL-DT-ST",
         u"DVDRAM GH22NS50", u"TN02", 1},
        {"\t1,1,0\t101) *", false},
        {"\t1,2,0\t102) ?", false},
        {"\t1,3,0\t103) HOST ADAPTOR", false},
        {"\t1,4,0\t104) '' '' ''", false},
        {"\t2,0,0\t200) 'ACME    ' 'Scan            ' '1.0 ' Scanner", true, 7, u"ACME", u"Scan", u"1.0", 0},
        {"\t2,1,0\t201) 'ACME' 'Tape' '9' Removable Tape", true, 8, u"ACME", u"Tape", u"9", 1},
        {"\t2,2,0\t202) 'ACME' 'Box' '9' Thing", true, -1, u"ACME", u"Box", u"9", 0},
        // Fields longer than the record's are cut, never overflow.
        {"\t3,0,0\t300) 'VENDORTOOLONG' 'PRODUCTNAMEMUCHTOOLONG' 'REVISION' Removable CD-ROM", true, 0,
         u"VENDORTO", u"PRODUCTNAMEMUCHT", u"REVI", 1},
        {"1,0,0\t100) 'A' 'B' 'C' CD-ROM", false}, // no leading TAB
        {"\tgarbage", false},
        {"Cdrecord-ProDVD-Clone 2.01", false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A new manager per line keeps m_count at 0 beforehand, so an accepted line must land in
        // slot 0.
        CDeviceManager dm;
        // FlushOutput chooses its parser by m_phase. Phase 0 is the bus scan, 1 the capability
        // report and 2 the drive check. It is set by hand because no tool is running here.
        dm.m_phase = 0;
        dm.FlushOutput(c.line);
        // A wrong count ends the whole test, because the checks below read slot 0, which holds a
        // record only after a line was accepted.
        ASSERT_EQ(dm.m_count, c.device ? 1u : 0u);
        if (!c.device) continue;
        const QOR_DEVICE& d = dm.m_devices[0];
        EXPECT_EQ(d.deviceClass, c.deviceClass);
        EXPECT_EQ(std::u16string(d.vendor), c.vendor);
        EXPECT_EQ(std::u16string(d.product), c.product);
        EXPECT_EQ(std::u16string(d.revision), c.revision);
        EXPECT_EQ(d.removable, c.removable);
        // Only class 0 looks for a drive letter and ends with '?' when none is found. The other
        // classes keep 0, so the two values must stay distinct.
        EXPECT_EQ(d.letter, c.deviceClass == 0 ? u'?' : 0); // no CD-ROM letter on this machine
    }
}

// The table holds kMaxDevices records. Further device lines must be dropped without writing past
// the array or raising the count.
TEST(OpticalBusScan, The129thDeviceIsIgnored) {
    CDeviceManager dm;
    dm.m_phase = 0;
    for (int i = 0; i < 129; ++i) {
        // Gives each device its own address, eight targets to a bus. Index 127 becomes 15,7,0, the
        // last one stored, and index 128 becomes 16,0,0, the one ignored.
        std::string l = "\t" + std::to_string(i / 8) + "," + std::to_string(i % 8) + ",0\t100) 'V' 'P' 'R' Disk";
        dm.FlushOutput(l.c_str());
    }
    EXPECT_EQ(dm.m_count, 128u);
    EXPECT_EQ(dm.m_devices[127].bus, 15);
    EXPECT_EQ(dm.m_devices[127].target, 7);
}

// A phrase counts only after exactly two blanks, the whole word "Does" and a verb the parser
// knows. "Does not", "Doesx", a single leading blank and "read" must therefore set no bit, and the
// bare "  Does" must be handled without reading beyond its end.
TEST(OpticalCapabilities, PhrasesSetTheirBits) {
    struct Case {
        const char* line;
        DWORD media, features;
    } cases[] = {
        {"  Does write CD-R media", kMediaCdr, 0},
        {"  Does write CD-RW media", kMediaCdrw, 0},
        {"  Does write DVD-R media", kMediaDvdr, 0},
        {"  Does write DVD-RAM media", kMediaDvdram, 0},
        {"  Does support test writing", 0, kFeatureTestWrite},
        {"  Does support Buffer-Underrun-Free recording", 0, kFeatureBurnfree},
        {"  Does support ejection of CD via START/STOP command", 0, kFeatureEject},
        {"  Does not support test writing", 0, 0},
        {"  Does not write CD-R media", 0, 0},
        {"  Does read CD-R media", 0, 0},
        {"  Does", 0, 0},
        {"  Doesx write CD-R media", 0, 0},
        {" Does write CD-R media", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CDeviceManager dm;
        dm.m_phase = 1;
        // An index other than 0 shows that the bits go to the record m_capIndex names, not to the
        // first one.
        dm.m_capIndex = 3;
        dm.FlushOutput(c.line);
        EXPECT_EQ(dm.m_caps[3].media, c.media);
        EXPECT_EQ(dm.m_caps[3].features, c.features);
        // Slot 0 must still be zero. The struct has no default values, so that zero has to come
        // from the manager's constructor.
        EXPECT_EQ(dm.m_caps[0].media | dm.m_caps[0].features, 0u);
    }
}

// Both labels are 17 characters long including the colon and blank, so the value starts at offset
// 17. The result goes to the record m_optionIndex names, here 1.
TEST(OpticalDriveCheck, FlagsAndModesFromTheirColumn) {
    CDeviceManager dm;
    dm.m_phase = 2;
    dm.m_optionIndex = 1;
    dm.FlushOutput("Driver flags   : MMC-3 SWABAUDIO BURNFREE FORCESPEED");
    dm.FlushOutput("Supported modes: TAO PACKET SAO");
    EXPECT_STREQ(dm.m_options[1].driverFlags, "MMC-3 SWABAUDIO BURNFREE FORCESPEED");
    // The modes text ends with an added blank, so every mode name, the last one too, is followed
    // by one. The driver flags get no such blank.
    EXPECT_STREQ(dm.m_options[1].modes, "TAO PACKET SAO ");
    // Lines that end before the column give empty texts.
    dm.FlushOutput("Driver flags   :");
    dm.FlushOutput("Supported modes:");
    EXPECT_STREQ(dm.m_options[1].driverFlags, "");
    // The earlier modes are replaced, not kept, and the added blank remains even when the value is
    // empty.
    EXPECT_STREQ(dm.m_options[1].modes, " ");
    // A text longer than the record is cut.
    std::string huge = "Driver flags   : " + std::string(3000, 'F');
    dm.FlushOutput(huge.c_str());
    // The field has 1024 bytes, so 1023 characters fit before the terminating zero.
    EXPECT_EQ(strlen(dm.m_options[1].driverFlags), 1023u);
}

// An unlisted profile such as 0x99 is named UNKNOWN and leaves known at 0, yet still reports
// writable and large. Callers must therefore test known before they rely on the other flags.
TEST(OpticalProfiles, TableRows) {
    struct Case {
        int profile;
        const char16_t* name;
        BOOL known, writable, large;
    } cases[] = {
        {0x08, u"CD-ROM", 1, 0, 0},  {0x09, u"CD-R", 1, 1, 0},   {0x0A, u"CD-RW", 1, 1, 0},
        {0x10, u"DVD-ROM", 1, 0, 1}, {0x1B, u"DVD+R", 1, 1, 1},  {0x16, u"DVD-R DL", 1, 1, 1},
        {0x40, u"BD-ROM", 1, 0, 1},  {0x52, u"HD DVD-RAM", 1, 1, 1}, {0x99, u"UNKNOWN", 0, 1, 1},
    };
    for (const Case& c : cases) {
        MEDIA_STATE m{};
        ApplyProfile(c.profile, m);
        EXPECT_EQ(u8(m.name.GetString()), u8(c.name));
        EXPECT_EQ(m.known, c.known) << c.profile;
        EXPECT_EQ(m.writable, c.writable) << c.profile;
        EXPECT_EQ(m.large, c.large) << c.profile;
    }
}

// The runner's parser, fed as the pipe feeds it: bytes split at the line-end byte, CR and backspace.
class CoreFeed {
public:
    // Core() is one object shared by all the tests, so every feed starts by resetting it. The
    // runner then reports to this object's sink, so the feed must outlive the lines sent through
    // it and must not be copied. The tests expect Reset to leave m_succeeded at 1.
    explicit CoreFeed(int op) {
        Core().Reset(op, &sink);
        Core().m_totalMiB = Core().m_doneMiB = 0; // a burn sets these itself
        Core().SetLineEnd('\n');
        prefix = u8(CygdrivePath(Pub2HostFolder()).GetString());
    }
    // Text without a terminator stays in line until a later call ends it. A progress line that
    // begins with CR is therefore delivered only when the next one starts, and the last needs a
    // closing newline.
    void feed(const std::string& bytes) {
        for (char c : bytes) {
            // The line-end byte is read afresh for each character, because the parser can change
            // it while handling a line in the middle of a feed.
            if (c == Core().LineEnd() || c == '\r' || c == '\b') {
                // Empty lines are dropped, so a run of backspaces delivers the text before it once
                // and nothing more.
                if (!line.empty()) Core().FlushOutput(line.c_str());
                line.clear();
                continue;
            }
            line += c;
        }
    }
    RecordingCdSink sink;
    std::string prefix;
    std::string line;
};

// Builds a progress line as the tool prints it, with numbers padded to four places: track 1 with 3
// of 20 gives "Track 01:    3 of   20 MB written".
std::string track_line(int track, int done, int total) {
    char b[128];
    snprintf(b, sizeof b, "\rTrack %02d: %4d of %4d MB written (fifo 100%%) [buf 100%%]   4.0x.", track, done, total);
    return b;
}

// Plays a whole single-track burn: countdown, start of writing, progress and closing lines. At the
// end the parser must be back in state 0 with a newline as its line end, ready for ordinary lines.
TEST(OpticalCdrecordStream, TwentyMiBImage) {
    CoreFeed f(4);
    Core().m_totalMiB = 20;
    Core().m_trackSizes = {20};
    f.feed("Starting to write CD/DVD at speed 4.0 in real SAO mode for single session.\n");
    f.feed("Last chance to quit, starting real write in    5 seconds.");
    for (int s = 4; s >= 0; --s) {
        char b[32];
        // The backspaces stand for the tool overwriting its countdown on the screen. The first one
        // ends the previous text, so each new number reaches the parser as a line of its own.
        snprintf(b, sizeof b, "\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", s);
        f.feed(b);
    }
    f.feed("\nPerforming OPC...\nStarting new track at sector: 0\n");
    for (int i = 0; i <= 20; ++i) f.feed(track_line(1, i, 20));
    // The leading newline delivers the pending "20 of 20" line, without which the last report
    // would be 95 percent. The byte total agrees with the image: 10240 sectors of 2048 bytes are
    // 20971520 bytes, or 20 MiB.
    f.feed("\nTrack 01: Total bytes read/written: 20971520/20971520 (10240 sectors).\nFixating...\n");
    // Writing is announced once for the whole run, not once per countdown or progress line.
    EXPECT_EQ(f.sink.writing, std::vector<BOOL>{TRUE});
    // There are 21 progress lines, for 0 to 20 MB, but the one for 0 gives no report. The first
    // report is therefore 1 * 100 / 20 = 5.
    ASSERT_EQ(f.sink.progress.size(), 20u);
    EXPECT_EQ(f.sink.progress.front(), 5); // 1 MB of 20
    EXPECT_EQ(f.sink.progress.back(), 100);
    EXPECT_EQ(Core().m_doneMiB, 20u);
    EXPECT_EQ(Core().m_trackIndex, 1u);
    EXPECT_EQ(Core().LineEnd(), '\n');
    EXPECT_EQ(Core().m_parseState, 0);
}

// Progress covers the whole disc, so the sizes of finished tracks must be added to the current
// track's count. Writing is still announced only once.
TEST(OpticalCdrecordStream, TwoTracks) {
    CoreFeed f(4);
    Core().m_totalMiB = 30;
    Core().m_trackSizes = {10, 20};
    f.feed("Starting to write CD/DVD at speed 4.0 in real TAO mode for single session.\n");
    f.feed("Last chance to quit, starting real write in    0 seconds.\nPerforming OPC...\n");
    for (int t = 1; t <= 2; ++t) {
        int size = t == 1 ? 10 : 20;
        f.feed("Starting new track at sector: 0\n");
        for (int i = 0; i <= size; ++i) f.feed(track_line(t, i, size));
        f.feed("\n");
    }
    EXPECT_EQ(f.sink.writing.size(), 1u);
    EXPECT_EQ(Core().m_doneMiB, 30u);
    EXPECT_EQ(Core().m_trackIndex, 2u);
    ASSERT_FALSE(f.sink.progress.empty());
    EXPECT_EQ(f.sink.progress.back(), 100);
    // The second track's first MiB counts after the first track's ten.
    EXPECT_NE(std::find(f.sink.progress.begin(), f.sink.progress.end(), 36), f.sink.progress.end());
}

TEST(OpticalCdrecordStream, ShortAndTotalZeroLinesReadNothing) {
    CoreFeed f(4);
    Core().m_totalMiB = 0;
    // Enters state 3 directly instead of through the start lines. The truncated lines must neither
    // be read past their end nor move the parser out of that state.
    Core().m_parseState = 3;
    for (const char* l : {".", "0", "Track", ".Track 0", "Track 01:", "Track 01:   "}) Core().FlushOutput(l);
    Core().FlushOutput("Track 01:    0 of    0 MB written");
    EXPECT_TRUE(f.sink.progress.empty()); // total 0: no division
    EXPECT_EQ(Core().m_parseState, 3);
}

// Percentages are cut to whole numbers, so 99.99 gives 99, and a line without one gives no report.
TEST(OpticalCdburnStream, PercentAndSuccessText) {
    CoreFeed f(3);
    // Cleared first because a reset leaves the flag at 1, which would hide whether the success
    // text set it. It is cleared again below so that the second wording is tested alone.
    Core().m_succeeded = 0;
    f.feed("  12.5% done\n   7.9% done\n short\n  99.99% done\nFinished Writing\n");
    EXPECT_EQ(f.sink.progress, (std::vector<int>{12, 7, 99}));
    EXPECT_EQ(Core().m_succeeded, 1);
    Core().m_succeeded = 0;
    f.feed("Synchronizing Cache: burn successful!\n");
    EXPECT_EQ(Core().m_succeeded, 1);
}

// Only the full "done, estimate finish" wording gives progress, so the shortened 50 percent line
// adds nothing.
TEST(OpticalMkisofsStream, PercentAndBootLine) {
    CoreFeed f(6);
    f.feed(" 12.34% done, estimate finish Sat Dec 19 09:00:00 2026\n");
    f.feed(" 50.00% done, estimate\n");
    f.feed("Size of boot image is 8 sectors -> No emulation\n");
    EXPECT_EQ(f.sink.progress, std::vector<int>{12});
    EXPECT_EQ(Core().m_succeeded, 1);
    // The tool can print its error on the same line, after the arrow of the boot message. The
    // parser must look there too, and this error clears the success flag that the plain boot line
    // left alone.
    f.feed("Size of boot image is 8 sectors -> " + f.prefix + "mkisofs: No such file or directory. Invalid node - 'C:\\x'.\n");
    EXPECT_EQ(Core().m_succeeded, 0);
    f.feed("Size of boot >\nSize of boot > /cyg\n"); // nothing read past the end
}

// Each row sends one tool message and expects one translated text. Code 0x100 goes with a cleared
// success flag, while 0x101 and 0x102 leave it set. Numbers and names are carried over: sector
// size 2352 appears in the text, and a message cut off before the number gives 0.
TEST(OpticalErrorTables, EachRow) {
    struct Case {
        int op;
        const char* tool;
        std::string text;
        UINT code;
        const char* message;
        bool clears;
    };
    const std::string audio = "Inappropriate audio coding in " + std::string("'C:\\x.wav'");
    const Case cases[] = {
        {4, "cdrecord", "Cannot load media.", 0x100,
         "Unable to load drive media. Please insert a valid disc into the drive.", true},
        {1, "cdrecord", "Cannot blank disk, aborting.", 0x100, "Couldn't erase disc using the selected method.", true},
        {1, "cdrecord", "Some drives do not support all blank types.", 0x102,
         "Some recorders does not support all erase modes.", false},
        {1, "cdrecord", "Try again with cdrecord -blank=all.", 0x102, "You can try the erase entire disc method.",
         false},
        {4, "cdrecord", "No disk / Wrong disk!", 0x100,
         "Unable to load drive media. Please insert a valid disc into the drive.", true},
        {4, "cdrecord", "Inappropriate audio coding in 'C:\\x.wav'", 0x100,
         "Inappropriate audio coding in file: 'C:\\x.wav'", true},
        {4, "cdrecord", "Inappropriate audio", 0x100, "Inappropriate audio coding in file:", true},
        {4, "cdrecord", "Unsupported sector size 2352 for audio", 0x100, "Unsupported sector size of 2352 bytes.",
         true},
        {4, "cdrecord", "Unsupported sector", 0x100, "Unsupported sector size of 0 bytes.", true},
        {4, "cdrecord", "A write error occured.", 0x100,
         "A write error occurred. Please see program log for more details.", true},
        {4, "cdrecord", "Cannot open new session.", 0x100, "Could not open a new session.", true},
        {4, "cdrecord", "WARNING: Data may not fit on current disk.", 0x101,
         "The data may not fit on the current disc.", false},
        {4, "cdrecord", "Could not write Lead-in.", 0x100, "A write error occurred. Failed to write lead-in.", true},
        {4, "cdrecord", "Cannot init drive.", 0x100, "Failed to initialize the recorder.", true},
        {4, "cdrecord", "DVD+RW has no -dummy mode.", 0x100, "DVD+RW discs can not be written in simulation mode.",
         true},
        {6, "mkisofs", "No such file or directory. Invalid node - 'C:\\a\\x.iso'.", 0x100,
         "Unable to locate the file: 'C:\\a\\x.iso'.", true},
        {6, "mkisofs", "No such file or directory.", 0x100, "Unable to locate the file:", true},
        {6, "mkisofs", "Directories too deep for 'a/b/c/d/e/f/g' (7) max is 6; ignored - continuing.", 0x100,
         "The directory structure is too deep for 'a/b/c/d/e/f/g' (7), maximum allowed depth is 6.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CoreFeed f(c.op);
        f.feed(f.prefix + c.tool + ": " + c.text + "\n");
        auto texts = f.sink.texts(c.code);
        // Exactly one message must arrive under this code. The test stops otherwise, because the
        // next check reads the first entry.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(u8(texts[0]), c.message);
        EXPECT_EQ(Core().m_succeeded, c.clears ? 0 : 1);
    }
}

// An error text counts only behind the full path of the host folder. The bare tool name, the same
// tool in another folder and a line shorter than the prefix must send nothing and leave the
// success flag set.
TEST(OpticalErrorTables, OnlyAfterTheToolsOwnPath) {
    for (const char* l : {"cdrecord: Cannot load media.", "/cygdrive/X/elsewhere/cdrecord: Cannot load media.",
                          "mkisofs: No such file or directory.", "/cygdrive/"}) {
        SCOPED_TRACE(l);
        CoreFeed f(4);
        f.feed(std::string(l) + "\n");
        EXPECT_TRUE(f.sink.messages.empty());
        EXPECT_EQ(Core().m_succeeded, 1);
    }
    CoreFeed f(4);
    // The right prefix alone is not enough: a text found in neither table sends no message.
    f.feed(f.prefix + "cdrecord: Something else entirely.\n");
    EXPECT_TRUE(f.sink.messages.empty());
}

// Quoting wraps even plain text. An inner quote gets a backslash before it, and a trailing
// backslash is doubled, because a single one would escape the closing quote and run the argument
// into the next.
TEST(OpticalPaths, FormsAndQuoting) {
    EXPECT_EQ(u8(CygdrivePath(u"C:\\Media\\x.iso").GetString()), "/cygdrive/C/Media/x.iso");
    EXPECT_EQ(u8(SlashPath(u"C:\\Media\\x.iso").GetString()), "C:/Media/x.iso");
    EXPECT_EQ(u8(QuoteArg(u"plain").GetString()), "\"plain\"");
    EXPECT_EQ(u8(QuoteArg(u"a\" -o \"b").GetString()), "\"a\\\" -o \\\"b\"");
    EXPECT_EQ(u8(QuoteArg(u"C:\\dir\\").GetString()), "\"C:\\dir\\\\\"");
    // What the quoting gives back through the Windows splitting.
    for (const char16_t* s : {u"a\" -o \"b", u"C:\\dir\\", u"x\\\"y", u""}) {
        // The first word is split by the rules for a program name, so the argument under test is
        // put second.
        CString cmd = CString(u"tool ") + QuoteArg(s);
        int n = 0;
        LPWSTR* argv = CommandLineToArgvW(cmd, &n);
        // The empty string must count as well: without its pair of quotes it would vanish and
        // leave only one argument.
        ASSERT_EQ(n, 2);
        EXPECT_EQ(u8(argv[1]), u8(s));
        // The array and its strings share one block, so it is freed only after the comparison.
        LocalFree(argv);
    }
}

} // namespace

namespace {

// An Image Mastering disc master with one recorder of given media facts.
struct FakeImapi {
    // Results and media facts the fake recorder hands out, plus counts of its Close and Release
    // calls. Assigning a new value resets both the behaviour and the counts between cases.
    HRESULT open = S_OK, type = S_OK, info = S_OK;
    LONG flags = 0;
    ULONG next = 0, freeBlocks = 0;
    int closed = 0, released = 0;
};
FakeImapi g_fake;

// Keeps no state of its own and reads g_fake at each call, so a case can change it without a new
// object. It is static, so Release only counts and deletes nothing.
class FakeRecorder final : public IDiscRecorder {
public:
    HRESULT OpenExclusive() override { return g_fake.open; }
    HRESULT QueryMediaType(LONG* type, LONG* flags) override {
        *type = 1;
        *flags = g_fake.flags;
        return g_fake.type;
    }
    HRESULT QueryMediaInfo(BYTE* sessions, BYTE* lastTrack, ULONG* start, ULONG* next, ULONG* freeBlocks) override {
        *sessions = *lastTrack = 0;
        *start = 0;
        *next = g_fake.next;
        *freeBlocks = g_fake.freeBlocks;
        // The output values are filled even when a failure is returned, so a caller that ignores
        // the result would see plausible numbers.
        return g_fake.info;
    }
    HRESULT Close() override { return ++g_fake.closed, S_OK; }
    ULONG Release() override { return ++g_fake.released, 0; }
} g_recorder;

class FakeEnum final : public IEnumDiscRecorders {
public:
    // Gives the same recorder on every call and never reports an end, so a caller that loops until
    // none is left would not stop.
    HRESULT Next(ULONG, IDiscRecorder** out, ULONG* fetched) override {
        *out = &g_recorder;
        *fetched = 1;
        return S_OK;
    }
    ULONG Release() override { return 0; }
} g_enum;

class FakeMaster final : public IDiscMaster {
public:
    HRESULT Open() override { return S_OK; }
    HRESULT EnumDiscRecorders(IEnumDiscRecorders** out) override {
        *out = &g_enum;
        return S_OK;
    }
    HRESULT Close() override { return S_OK; }
    ULONG Release() override { return 0; }
} g_master;

// Hands out the static master without giving up ownership, which works because its Release frees
// nothing.
HRESULT fake_factory(IDiscMaster** out) {
    *out = &g_master;
    return S_OK;
}

// Capacity is the free blocks times 1024 times 1.994, cut to whole bytes: 359847 blocks give
// 734755756. In these rows a disc is blank exactly when the next writable address is 0, and
// erasable exactly when flag 2 is set.
TEST(OpticalImapi, FormulaAndFlags) {
    SetDiscMasterFactory(&fake_factory);
    struct Case {
        LONG flags;
        ULONG next, freeBlocks;
        UINT64 capacity;
        BOOL writable, blank, erasable, large;
    } cases[] = {
        {0, 0, 359847, 734755756, 1, 1, 0, 0},
        {0, 5, 0, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 1, 1, 0, 0},
        {2, 100, 0, 0, 1, 0, 1, 0},
        {4 | 2, 10, 2295104, (UINT64)(2295104.0 * 1024 * 1.994), 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeBlocks);
        g_fake = FakeImapi{};
        g_fake.flags = c.flags;
        g_fake.next = c.next;
        g_fake.freeBlocks = c.freeBlocks;
        MEDIA_STATE m{};
        RecordingCdSink s;
        ASSERT_TRUE(ImapiQuery(&s, m));
        EXPECT_TRUE(m.known);
        EXPECT_EQ(m.capacity, c.capacity);
        EXPECT_EQ(m.writable, c.writable);
        EXPECT_EQ(m.blank, c.blank);
        EXPECT_EQ(m.erasable, c.erasable);
        EXPECT_EQ(m.large, c.large);
        // The exclusive hold must be given back and the interface released exactly once for each
        // successful query.
        EXPECT_EQ(g_fake.closed, 1);
        EXPECT_EQ(g_fake.released, 1);
    }
    // Held by another program: the box text, and no answer.
    g_fake = FakeImapi{};
    g_fake.open = E_FAIL;
    MEDIA_STATE m{};
    RecordingCdSink s;
    EXPECT_FALSE(ImapiQuery(&s, m));
    ASSERT_EQ(s.texts(2).size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this compares the
    // opening words and leaves the rest of the text free.
    EXPECT_EQ(u8(s.texts(2)[0]).rfind("Failed to burn CD disc, unable to lock the volume", 0), 0u);
    // The recorder must be released even though it could not be opened.
    EXPECT_EQ(g_fake.released, 1);
    // A failed media query leaves the state unknown.
    g_fake = FakeImapi{};
    g_fake.info = E_FAIL;
    // The fake still hands out these 10 blocks with its failure, so the check below shows that
    // they are not taken as an answer.
    g_fake.freeBlocks = 10;
    m = MEDIA_STATE{};
    EXPECT_FALSE(ImapiQuery(&s, m));
    EXPECT_FALSE(m.known);

    // The fallback of the disc-state call: no SCSI answer (nothing selected), the recorder answers; a
    // capacity of 0 becomes the nominal one.
    qor_test_optical_pause(0);
    g_fake = FakeImapi{};
    g_fake.flags = 1;
    EXPECT_TRUE(QorGetRecorderInfo(&s));
    UINT64 cap = 0;
    int blank = 0, erasable = 0;
    // The call returns FALSE here but still fills its output values, which the next checks read.
    EXPECT_FALSE(QorGetDiscInfo(cap, blank, erasable));
    // The nominal capacity is 700 MiB: 700 * 1048576 = 734003200 bytes.
    EXPECT_EQ(cap, 734003200u);
    EXPECT_EQ(blank, 1);
    // The factory is shared module state, so the default must be put back before other tests run.
    // With no disc master available, the same call then finds no answer.
    SetDiscMasterFactory(nullptr);
    EXPECT_FALSE(QorGetRecorderInfo(&s));
}

} // namespace
