/*
 * Checks the messages, progress, copying, CRCs, sizes and path list of the file sets against real
 * files in temporary folders. A recording sink stands in for the caller and can cancel at a chosen
 * poll. The full console set is tested in two steps: one test builds a program folder and a drive,
 * hands their places over in environment variables and starts the other test in a child process.
 * That child measures, installs, verifies, damages and lists the set, and each step builds on the
 * state left by the one before.
 */
#include "QorFileSet.h"
#include "QorPub2Module.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

std::string u8(const WCHAR* s) {
    return qor_to_utf8(s);
}

// A host path as the library sees it: "/tmp/a" becomes "Z:\tmp\a". The weak form of canonical also
// accepts a path whose end does not exist, which the tests for missing files need.
std::u16string win(const std::string& host) {
    std::string s = "Z:" + fs::weakly_canonical(host).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return qor_from_utf8(s);
}

// Records what the library tells it; cancels from the given call of IsCancelled on.
struct Sink : IQorNotify2 {
    std::vector<std::pair<UINT, std::string>> messages;
    std::vector<int> percents;
    // With -1 it never cancels and the polls are not even counted. With 1 the first poll answers
    // no and the second and later ones yes; the count runs on across several calls of the library.
    int cancelAt = -1, polls = 0;
    int Message(UINT code, const WCHAR* text) override {
        messages.push_back({code, qor_to_utf8(text)});
        return 0;
    }
    int Progress(int position, int seconds) override {
        // The library has no estimate of the time left and passes 0.
        EXPECT_EQ(seconds, 0);
        percents.push_back(position);
        return 0;
    }
    void Finished(int) override { ADD_FAILURE() << "never called by the library"; }
    BOOL IsCancelled() override { return cancelAt >= 0 && polls++ >= cancelAt; }
    // Everything but the status lines, so that a test can ask for silence although the file names
    // are still announced.
    std::vector<std::pair<UINT, std::string>> errors() const {
        std::vector<std::pair<UINT, std::string>> e;
        for (const auto& m : messages)
            if (m.first != NOTIFY_STATUS) e.push_back(m);
        return e;
    }
};

// Ends the operation on leaving the scope, also when an ASSERT returns early, so the library does
// not keep a pointer to a sink that is gone.
struct Op {
    explicit Op(IQorNotify2* n, UINT64 total = 0) { LongOpBegin(n, total); }
    ~Op() { LongOpEnd(); }
};

// Repeatable bytes from a linear congruential generator; unsigned arithmetic wraps by definition.
// Another seed gives other content, so mixed-up files are noticed. The byte is taken from bit 16
// up because the lowest bits of such a generator repeat quickly.
std::string pattern_bytes(size_t n, int seed) {
    std::string s(n, 0);
    uint32_t x = 0x12345678u + (uint32_t)seed;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return s;
}

TEST(FileSet, TablesRowForRow) {
    EXPECT_EQ(u8(g_cdBootTable[0].source), "cdfiles\\boot\\BOOTFIX.BIN");
    EXPECT_EQ(u8(g_cdBootTable[0].folder), "BOOT");
    EXPECT_EQ(g_cdBootTable[1].folder, nullptr);
    EXPECT_EQ(u8(g_cdBootTable[1].name), "etfsboot.com");
    // An empty string here stands for a null pointer in the table.
    const char* menu[4][3] = {{"", "grubfiles", "grubmbr.bak"},
                              {"", "", "menu.lst"},
                              {"vxgrldr", "", "vxgrldr"},
                              {"grub_back.xpm.gz", "grubfiles", "grub_back.xpm.gz"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g_bootMenuTable[i].source ? u8(g_bootMenuTable[i].source) : "", menu[i][0]);
        EXPECT_EQ(g_bootMenuTable[i].folder ? u8(g_bootMenuTable[i].folder) : "", menu[i][1]);
        EXPECT_EQ(u8(g_bootMenuTable[i].name), menu[i][2]);
    }
    const char* console[20] = {"Settings.ini",
                               "tolvanmain.exe",
                               "zlib.dll",
                               "qorfat.dll",
                               "qorntfs.dll",
                               "qorpub.dll",
                               "qorpub2.dll",
                               "qorbak.dll",
                               "qordisk.dll",
                               "qorfile.dll",
                               "qorimg.dll",
                               "qorui.dll",
                               "bcdedit.exe",
                               "QorPlatform.dll",
                               "libstdc++.so.6",
                               "libgcc_s.so.1",
                               "cdfiles\\sources\\boot.wim",
                               "cdfiles\\VXNTLDR",
                               "cdfiles\\boot\\bvx",
                               "cdfiles\\boot\\boot.sdi"};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(u8(g_consoleTable[i].source), console[i]) << i;
        // The first 16 rows share one folder and keep their source's name. The last four lie
        // elsewhere and are checked one by one below.
        if (i < 16) {
            EXPECT_EQ(u8(g_consoleTable[i].folder), "sources\\QorRecoveryConsole");
            EXPECT_EQ(u8(g_consoleTable[i].name), console[i]);
        }
    }
    EXPECT_EQ(u8(g_consoleTable[16].folder), "sources");
    EXPECT_EQ(g_consoleTable[17].folder, nullptr);
    EXPECT_EQ(u8(g_consoleTable[18].folder), "BOOT");
    EXPECT_EQ(u8(g_consoleTable[19].name), "boot.sdi");
}

TEST(FileSet, MessagesAndProgress) {
    Sink s;
    // Without an operation the call returns 0 and sends nothing, and the progress call after it
    // must do no harm either.
    EXPECT_EQ(NotifyMessage(NOTIFY_ERROR, u"nobody %d", 1), 0); // no operation: nothing
    NotifyProgress(5);
    EXPECT_TRUE(s.messages.empty());
    {
        Op op(&s, 3);
        NotifyMessage(NOTIFY_STATUS, u"%s", u"a.txt");
        // Sets the error whose text the next message has to append. It must come directly before
        // it, since the library reads the last error while it builds the message.
        SetLastError(ERROR_FILE_NOT_FOUND);
        NotifyMessage(MSGBOX_SYSERROR, u"Failed to open file %s.", u"x");
        NotifyProgress(1);
        NotifyProgress(1);
        NotifyProgress(5); // clamped to the total
    }
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0], std::make_pair((UINT)NOTIFY_STATUS, std::string("a.txt")));
    EXPECT_EQ(s.messages[1].first, (UINT)NOTIFY_ERROR);
    // The system error type arrives at the sink as a plain error line. The wording of the system's
    // text is left open: the fixed start with its line break is 24 characters long, so a longer
    // message proves that some text follows.
    EXPECT_EQ(s.messages[1].second.rfind("Failed to open file x.\r\n", 0), 0u) << s.messages[1].second;
    EXPECT_GT(s.messages[1].second.size(), 24u);
    // One of 3 is 33, two are 66 because the fraction is cut off, and the surplus of the last step
    // is clamped to 100.
    EXPECT_EQ(s.percents, (std::vector<int>{33, 66, 100}));
}

TEST(FileSet, CopyAndCrc) {
    testkit::TempDir dir;
    // At 65,536 bytes a block this takes four reads with data, three full ones and one of 3,392
    // bytes, so the loop and its shorter last block are both used.
    std::string data = pattern_bytes(200000, 1);
    testkit::write_file(dir.file("a.bin"), data);
    Sink s;
    {
        Op op(&s, data.size());
        ASSERT_TRUE(CopyOneFile(win(dir.file("a.bin")).c_str(), win(dir.file("b.bin")).c_str()));
    }
    EXPECT_EQ(testkit::read_file(dir.file("b.bin")), data);
    EXPECT_EQ(s.percents.back(), 100);
    EXPECT_TRUE(s.errors().empty());

    DWORD crc = 0;
    ASSERT_TRUE(FileCrc(win(dir.file("b.bin")).c_str(), crc));
    // Compared with one call of zlib over the whole content, which shows that the block-wise sum
    // carries over correctly.
    EXPECT_EQ(crc, (DWORD)crc32(0, (const Bytef*)data.data(), (uInt)data.size()));

    // Onto itself: nothing is copied and nothing lost.
    ASSERT_TRUE(CopyOneFile(win(dir.file("a.bin")).c_str(), win(dir.file("a.bin")).c_str()));
    EXPECT_EQ(testkit::read_file(dir.file("a.bin")), data);
    fs::create_symlink(dir.file("a.bin"), dir.file("alias.bin"));
    ASSERT_TRUE(CopyOneFile(win(dir.file("alias.bin")).c_str(), win(dir.file("a.bin")).c_str()));
    EXPECT_EQ(testkit::read_file(dir.file("a.bin")), data);

    // A cancel stops without a message.
    Sink c;
    // The copy passes its first poll and stops at the second block. The counter is then past the
    // limit, so FileCrc stops at its first poll.
    c.cancelAt = 1;
    {
        Op op(&c, data.size());
        EXPECT_FALSE(CopyOneFile(win(dir.file("a.bin")).c_str(), win(dir.file("c.bin")).c_str()));
        EXPECT_FALSE(FileCrc(win(dir.file("a.bin")).c_str(), crc));
    }
    // Both calls returned FALSE, and the sink must still have seen no error.
    EXPECT_TRUE(c.errors().empty());

    Sink e;
    {
        Op op(&e);
        EXPECT_FALSE(CopyOneFile(win(dir.file("none")).c_str(), win(dir.file("d.bin")).c_str()));
        EXPECT_FALSE(FileCrc(win(dir.file("none")).c_str(), crc));
    }
    // One message from each call. That the destination does not exist afterwards shows that the
    // source is opened before anything is created.
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].second.rfind("Failed to open source file Z:", 0), 0u);
    EXPECT_EQ(e.errors()[1].second.rfind("Failed to open file Z:", 0), 0u);
    EXPECT_FALSE(fs::exists(dir.file("d.bin")));
}

TEST(FileSet, SumFileSizesRoundsToClusters) {
    testkit::TempDir dir;
    testkit::write_file(dir.file("x1.dat"), "a");
    testkit::write_file(dir.file("x2.dat"), std::string(4096, 'b'));
    testkit::write_file(dir.file("x3.dat"), std::string(4097, 'c'));
    testkit::write_file(dir.file("other.txt"), "zz");
    // The pattern leaves out other.txt, whose two bytes would show in the sums.
    std::u16string p = win(dir.path()) + u"\\x*.dat";
    EXPECT_EQ(SumFileSizes(p.c_str(), 0), 1u + 4096 + 4097);
    // One byte takes a whole cluster, 4,096 bytes fill exactly one, and 4,097 need two, or 8,192.
    EXPECT_EQ(SumFileSizes(p.c_str(), 4096), 4096u + 4096 + 8192);
    EXPECT_EQ(SumFileSizes((win(dir.path()) + u"\\none*").c_str(), 512), 0u);
}

// A program folder holding the console's files, and a drive D: to install them on.
struct ConsolePC {
    testkit::TempDir prog;
    testkit::VirtualPC pc;
    std::string d;
    ConsolePC() {
        // The program folder is set before the machine is installed, so that it is in force from
        // the beginning.
        pc.set("Machine", "ProgramFolder", prog.path());
        d = pc.add_drive('D');
        pc.install();
        int i = 0;
        for (const QOR_FILE_ROW* t : {g_consoleTable, g_cdBootTable, g_bootMenuTable}) {
            int rows = t == g_consoleTable ? 20 : t == g_cdBootTable ? 2 : 4;
            for (int r = 0; r < rows; ++r) {
                // Rows without a source are not files of the program folder, so 24 files are made:
                // 20, 2 and 2.
                if (!t[r].source) continue;
                std::string rel = qor_to_utf8(t[r].source);
                for (char& c : rel)
                    if (c == '\\') c = '/';
                fs::create_directories(fs::path(prog.file(rel)).parent_path());
                // Each file has its own size and seed: 1,000 bytes, then 1,037, and so on. A file
                // left out or taken twice therefore changes the sums, and a swapped one changes
                // the CRC.
                testkit::write_file(prog.file(rel), pattern_bytes(1000 + 37 * i, i));
                ++i;
            }
        }
        fs::create_directories(prog.file("lang"));
        testkit::write_file(prog.file("lang/lang.fr-fr.xml"), pattern_bytes(5000, 90));
        testkit::write_file(prog.file("lang/lang.de-de.xml"), pattern_bytes(6000, 91));
    }
};

bool run_child(const std::string& test, std::string& out) {
    // The variable is what lets the child's test run at all; in a normal run of the whole suite
    // that test skips itself.
    return testkit::run_test_child(test, {"QOR_SET_CHILD=1"}, out);
}

TEST(FileSetChild, ConsoleSet) {
    if (!getenv("QOR_SET_CHILD")) GTEST_SKIP() << "run by FileSet.ConsoleSetInItsProgramFolder";
    // The parent passes both places as host paths: the program folder for the sources and the
    // drive's folder for the copies.
    std::string prog = getenv("QOR_SET_FOLDER");
    std::string d = getenv("QOR_SET_DRIVE");

    // Sizes: every file of the tables and the language files; clusters round each one up.
    UINT64 all = 0, clustered = 0;
    // Works the sizes out apart from the library, with another formula for the rounding: (4,097 +
    // 4,095) / 4,096 is 2, hence 8,192.
    auto count = [&](const std::string& path) {
        UINT64 n = fs::file_size(path);
        all += n;
        clustered += (n + 4095) / 4096 * 4096;
    };
    for (const QOR_FILE_ROW* t : {g_consoleTable, g_cdBootTable, g_bootMenuTable}) {
        int rows = t == g_consoleTable ? 20 : t == g_cdBootTable ? 2 : 4;
        for (int r = 0; r < rows; ++r) {
            if (!t[r].source) continue;
            std::string rel = qor_to_utf8(t[r].source);
            for (char& c : rel)
                if (c == '\\') c = '/';
            count(prog + "/" + rel);
        }
    }
    count(prog + "/lang/lang.fr-fr.xml");
    count(prog + "/lang/lang.de-de.xml");
    // Filled beforehand to show that the call clears the list and does not merely append to it.
    CString missing = u"stale";
    // Flags 3 add both optional tables, which matches the three tables counted above.
    EXPECT_EQ(ConsoleSetSize(missing, 3, 0), all);
    EXPECT_TRUE(missing.IsEmpty());
    EXPECT_EQ(ConsoleSetSize(missing, 3, 4096), clustered);
    UINT64 bvx = fs::file_size(prog + "/cdfiles/boot/bvx");
    // Moved away and not deleted, because the installation below needs the file again. The sum
    // must drop by exactly its size and the list must name it as the table spells it.
    fs::rename(prog + "/cdfiles/boot/bvx", prog + "/bvx.away");
    EXPECT_EQ(ConsoleSetSize(missing, 3, 0), all - bvx);
    EXPECT_EQ(u8(missing), "cdfiles\\boot\\bvx\r\n");
    fs::rename(prog + "/bvx.away", prog + "/cdfiles/boot/bvx");

    // Install the console's files, then verify them with two listed files.
    Sink s;
    // A total of 0 is enough here, since only the messages are of interest.
    LongOpBegin(&s, 0);
    ASSERT_TRUE(CopyFileTable(u'D', g_consoleTable, 20));
    ASSERT_TRUE(CopyFilesByPattern(u"lang.*.xml", u"D:\\sources\\QorRecoveryConsole\\lang\\",
                                   (Pub2HostFolder() + u"lang\\").GetString()));
    LongOpEnd();
    EXPECT_TRUE(s.errors().empty());
    // Read-only, hidden and system together make 7; the files and the folders made from the tables
    // get all three.
    EXPECT_EQ(GetFileAttributesW(u"D:\\BOOT\\bvx") & 7, 7u);
    EXPECT_EQ(GetFileAttributesW(u"D:\\sources\\QorRecoveryConsole") & 7, 7u);
    EXPECT_EQ(testkit::read_file(d + "/sources/QorRecoveryConsole/lang/lang.de-de.xml"),
              testkit::read_file(prog + "/lang/lang.de-de.xml"));
    // A second install overwrites the read-only copies.
    LongOpBegin(&s, 0);
    EXPECT_TRUE(CopyFileTable(u'D', g_consoleTable, 20));
    LongOpEnd();

    testkit::TempDir other;
    // Large enough to take several blocks each, with different content, so that comparing the
    // wrong pair would fail.
    testkit::write_file(other.file("one.vyx"), pattern_bytes(300000, 7));
    testkit::write_file(other.file("two.vyx"), pattern_bytes(300000, 8));
    // The copies lie in the root of the drive under the same names, which is where the
    // verification looks for listed files.
    fs::copy_file(other.file("one.vyx"), d + "/one.vyx");
    fs::copy_file(other.file("two.vyx"), d + "/two.vyx");
    CAtlArray<CString> files;
    files.Add(win(other.file("one.vyx")).c_str());
    files.Add(win(other.file("two.vyx")).c_str());
    Sink v;
    EXPECT_TRUE(QorVerifyFiles(&v, u'D', TRUE, files));
    EXPECT_TRUE(v.errors().empty());
    ASSERT_FALSE(v.percents.empty());
    // Progress may stand still but must not go back, although it runs over many files, sources and
    // copies in turn.
    for (size_t i = 1; i < v.percents.size(); ++i) EXPECT_LE(v.percents[i - 1], v.percents[i]);
    EXPECT_EQ(v.percents.back(), 100);
    // The value 100 appears once only if the total is exactly the sum of the bytes read. A total
    // too small would clamp several reports to 100, and one too large would never get there.
    EXPECT_EQ(std::count(v.percents.begin(), v.percents.end(), 100), 1);
    EXPECT_EQ(LongOpNotify(), nullptr);

    // One byte changed in a copy.
    std::string two = testkit::read_file(d + "/two.vyx");
    // Flips a single bit and keeps the length, so only the CRC can notice it; CRC-32 detects every
    // single-bit error.
    two[1234] ^= 1;
    testkit::write_file(d + "/two.vyx", two);
    Sink bad;
    // FALSE leaves the console's files out, and only the two listed ones are compared. The first
    // still matches, so the complaint must name the second, right after the status line with the
    // same path.
    EXPECT_FALSE(QorVerifyFiles(&bad, u'D', FALSE, files));
    ASSERT_GE(bad.messages.size(), 2u);
    EXPECT_EQ(bad.messages.back(),
              std::make_pair((UINT)MSGBOX_ERROR, std::string("File D:\\two.vyx crc is incorrect.")));
    EXPECT_EQ(bad.messages[bad.messages.size() - 2],
              std::make_pair((UINT)NOTIFY_STATUS, std::string("D:\\two.vyx")));

    // A changed console file, a missing listed file, no sink, no letter.
    Sink con;
    std::string boot = d + "/BOOT/boot.sdi";
    // The installed copy is read-only, so the right to write is added before the content is
    // changed.
    fs::permissions(boot, fs::perms::owner_write, fs::perm_options::add);
    testkit::write_file(boot, "changed");
    EXPECT_FALSE(QorVerifyFiles(&con, u'D', TRUE, files));
    // This is the last row of the table, so each row before it has to pass for this message to
    // appear.
    EXPECT_EQ(con.errors().back().second, "File D:\\BOOT\\boot.sdi crc is incorrect.");
    // A source missing from the program folder is found while the sizes are added up, before any
    // CRC. The copy changed above therefore does not get in the way of this message.
    fs::rename(prog + "/qorui.dll", prog + "/qorui.away");
    Sink gone;
    EXPECT_FALSE(QorVerifyFiles(&gone, u'D', TRUE, files));
    EXPECT_EQ(gone.errors().back().second, "The following file is missing:\nqorui.dll\r\n");
    fs::rename(prog + "/qorui.away", prog + "/qorui.dll");
    // The changed two.vyx is still in the list, yet the missing file is reported, because all
    // sources are looked up before the first comparison.
    files.Add(u"Z:\\no\\such.vyx");
    Sink miss;
    EXPECT_FALSE(QorVerifyFiles(&miss, u'D', FALSE, files));
    EXPECT_EQ(miss.errors().back().second, "File Z:\\no\\such.vyx not found.");
    // A null sink and a letter that is none are both refused.
    EXPECT_FALSE(QorVerifyFiles(nullptr, u'D', FALSE, files));
    EXPECT_FALSE(QorVerifyFiles(&miss, u'1', FALSE, files));

    // The path list for the ISO tool.
    testkit::TempDir list;
    HANDLE h = CreateFileW(win(list.file("list.txt")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteWpeList(h));
    CloseHandle(h);
    std::string text = testkit::read_file(list.file("list.txt"));
    // All separators are slashes, on both sides of the equals sign, and lines end in a line feed
    // alone.
    EXPECT_EQ(text.find('\\'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    // Collects only lines closed by a line feed; a rest without one would be lost here, which is
    // why the last character is checked as well.
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
        lines.push_back(text.substr(at, lf - at));
    // Two CD boot rows, 20 console rows and two language files.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(text.back(), '\n');
    std::string base = u8(Pub2HostFolder());
    for (char& c : base)
        if (c == '\\') c = '/';
    EXPECT_EQ(lines[0], "BOOT/BOOTFIX.BIN=" + base + "cdfiles/boot/BOOTFIX.BIN");
    EXPECT_EQ(lines[1], "etfsboot.com=" + base + "cdfiles/boot/etfsboot.com");
    EXPECT_EQ(lines[20], "BOOT/bvx=" + base + "cdfiles/boot/bvx");
    EXPECT_EQ(lines[19], "VXNTLDR=" + base + "cdfiles/VXNTLDR");
    // The search promises no order of the two language files, so only the common part of the name
    // is compared.
    EXPECT_EQ(lines[22].rfind("sources/QorRecoveryConsole/lang/lang.", 0), 0u);
    EXPECT_NE(lines[22].find("=" + base + "lang/lang."), std::string::npos);
}

TEST(FileSet, ConsoleSetInItsProgramFolder) {
    ConsolePC pc;
    // The variables are set before the child starts so that it inherits them. The machine and its
    // folders must outlive the child, which works directly on them.
    setenv("QOR_SET_FOLDER", pc.prog.path().c_str(), 1);
    setenv("QOR_SET_DRIVE", pc.d.c_str(), 1);
    std::string out;
    // The child's output is shown on failure, as its own checks are otherwise not visible here.
    EXPECT_TRUE(run_child("FileSetChild.ConsoleSet", out)) << out;
}

} // namespace
