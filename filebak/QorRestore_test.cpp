// The restore and validation work: target paths, selections, overwrite modes, and damaged or hostile
// archives.
#include "ArcFormat.h"
#include "QorError.h"
#include "QorFind.h"
#include "QorRestore.h"
#include "work_testutil.h"
#include <cstring>

using namespace worktest;

namespace {

using Paths = std::vector<std::u16string>;

// The mapping is a static function, so the table runs without an archive. A bare root keeps a
// closing backslash: "C:" becomes "D:\Out\[Drive C]\" below a destination and "C:\" without one.
TEST(QorRestoreStatic, TargetPaths) {
    struct Case {
        const WCHAR* dest;
        const WCHAR* path;
        const WCHAR* target;
    };
    const Case cases[] = {
        {u"D:\\Out", u"C:\\Data\\a.txt", u"D:\\Out\\[Drive C]\\Data\\a.txt"},
        {u"D:\\Out", u"\\\\srv\\docs\\x.txt", u"D:\\Out\\[docs at srv]\\x.txt"},
        {u"D:\\Out", u"C:", u"D:\\Out\\[Drive C]\\"},
        {u"D:\\Out", u"\\\\srv\\docs", u"D:\\Out\\[docs at srv]\\"},
        {u"", u"C:\\Data\\a.txt", u"C:\\Data\\a.txt"},
        {u"", u"C:", u"C:\\"},
    };
    for (const Case& c : cases) {
        CString target;
        ASSERT_TRUE(CQorRestore::TargetPath(c.dest, c.path, target)) << narrow(c.path);
        EXPECT_EQ(target.str(), c.target);
    }
    CString target;
    // The last error is cleared first, so the code read afterwards must come from this call. The
    // path has a destination but no drive or share, and a destination alone does not make it
    // acceptable.
    SetLastError(0);
    EXPECT_FALSE(CQorRestore::TargetPath(u"D:\\Out", u"Data\\a.txt", target));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_PATHNAME);
}

// Names and roots are read out of the archive and joined into target paths, so both checks decide
// what a restore may create. A name must be one plain component, and a root must be a drive with
// its colon or a server with its share.
TEST(QorRestoreStatic, NamesFromAnArchive) {
    for (const WCHAR* ok : {u"a.txt", u".profile", u"x y", u"[Drive C]", u"\u00e9t\u00e9"})
        EXPECT_TRUE(CQorFind::IsSafeName(ok)) << narrow(ok);
    // Windows drops dots and spaces at the end of a name, so "tail." would open "tail" and ".. "
    // could act as "..". Separators, a colon, wildcards and control characters are refused as
    // well.
    for (const WCHAR* bad : {u"", u".", u"..", u".. ", u"a\\b", u"a/b", u"C:", u"x:y", u"a*", u"a?", u"a|b",
                             u"a<b", u"a\"b", u"tail.", u"tail ", u"\x01"})
        EXPECT_FALSE(CQorFind::IsSafeName(bad)) << narrow(bad);
    for (const WCHAR* ok : {u"C:", u"z:", u"\\\\srv\\docs"})
        EXPECT_TRUE(CQorFind::IsSafeRoot(ok)) << narrow(ok);
    // Both parts of a share are checked, so ".." is refused as the server and as the share.
    // Anything behind the share or the drive's colon, even a single backslash, makes it a path
    // instead of a root.
    for (const WCHAR* bad : {u"..", u"C", u"1:", u"C:\\", u"\\\\srv", u"\\\\srv\\", u"\\\\..\\docs",
                             u"\\\\srv\\..", u"\\\\srv\\docs\\x", u"a.txt"})
        EXPECT_FALSE(CQorFind::IsSafeRoot(bad)) << narrow(bad);
}

// A one-volume backup without compression, opened for surgery on its directory.
class Archive {
public:
    explicit Archive(const std::string& path) : m_path(path), m_vol(testkit::read_file(path)) {
        // The backup header is the last BAKHDR_SIZE bytes of the volume, so it is found from the
        // end without knowing how much data precedes it.
        memcpy(&m_hdr, m_vol.data() + m_vol.size() - BAKHDR_SIZE, BAKHDR_SIZE);
        // Entries are read and patched at plain byte offsets, which works only on a raw directory.
        // The backup must therefore be made by BackupRaw.
        EXPECT_EQ(m_hdr.dirStored, 0u) << "the directory must be stored raw";
        m_dir = VOLHDR_SIZE + m_hdr.dirOffset;
    }
    // The byte offset (in the directory) of the entry of an archived path: "C:", "C:\src\sub".
    DWORD EntryAt(const std::u16string& path, DWORD* areaOffset = nullptr) {
        // The path is cut at its backslashes, so "C:\src\sub" gives "C:", "src" and "sub". The
        // loop runs while pos equals the size too, and ends when the last cut moves pos one past
        // it.
        std::vector<std::u16string> comps;
        size_t pos = 0;
        while (pos <= path.size()) {
            size_t cut = path.find(u'\\', pos);
            if (cut == std::u16string::npos) cut = path.size();
            comps.push_back(path.substr(pos, cut - pos));
            pos = cut + 1;
        }
        // The search starts in the top area, at directory offset 0 with topCount entries. Each
        // folder found on the way supplies the offset and count of the next area.
        DWORD offset = 0, count = m_hdr.topCount;
        for (size_t c = 0; c < comps.size(); ++c) {
            // Offset 0 is a valid find, the first entry of the top area, so -1 marks "not found"
            // and the variable is signed.
            INT64 found = -1;
            for (DWORD i = 0; i < count && found < 0; ++i) {
                DirEntry e = Entry(offset + i * DIRENTRY_SIZE);
                // nameOffset counts from the start of the area and not from the entry, and
                // nameLength is in bytes. In an area at 200, a nameOffset of 96 leads to directory
                // byte 296, and a length of 10 means five characters.
                std::u16string name((const char16_t*)(m_vol.data() + m_dir + offset + e.nameOffset),
                                    e.nameLength / 2);
                if (name == comps[c]) found = offset + i * DIRENTRY_SIZE;
            }
            if (found < 0) {
                ADD_FAILURE() << narrow(path) << " not found";
                return 0;
            }
            if (c + 1 == comps.size()) {
                // The caller gets the start of the area that holds the entry, which Rename needs
                // to reach the name's bytes.
                if (areaOffset) *areaOffset = offset;
                return (DWORD)found;
            }
            DirEntry e = Entry((DWORD)found);
            // In a folder entry, offset is the start of its child area and stored is the number of
            // entries there.
            offset = (DWORD)e.offset;
            count = (DWORD)e.stored;
        }
        return 0;
    }
    DirEntry Entry(DWORD at) {
        DirEntry e;
        // Entries are copied in and out with memcpy because their place in the byte buffer need
        // not be aligned for DirEntry. A change to the returned copy reaches the buffer only
        // through SetEntry.
        memcpy(&e, m_vol.data() + m_dir + at, DIRENTRY_SIZE);
        return e;
    }
    void SetEntry(DWORD at, const DirEntry& e) { memcpy(m_vol.data() + m_dir + at, &e, DIRENTRY_SIZE); }
    // Renames an entry in place (same length).
    void Rename(const std::u16string& path, const std::u16string& name) {
        DWORD area = 0;
        DWORD at = EntryAt(path, &area);
        DirEntry e = Entry(at);
        // Only the name's own bytes are overwritten. A longer name would run into whatever
        // follows, and a shorter one would leave old characters at its end.
        ASSERT_EQ(e.nameLength, name.size() * 2) << narrow(path);
        memcpy(m_vol.data() + m_dir + area + e.nameOffset, name.data(), e.nameLength);
    }
    void Save() {
        // The order matters: the directory's CRC is a header field, so it is computed before the
        // header is sealed, and the sealed header is then copied into the volume. With both
        // renewed, a test exercises the checks on the entries themselves and not the directory's
        // checksum.
        m_hdr.dirCrc = ArcCrc32(0, m_vol.data() + m_dir, m_hdr.dirSize);
        ArcSealBakHdr(m_hdr);
        memcpy(m_vol.data() + m_vol.size() - BAKHDR_SIZE, &m_hdr, BAKHDR_SIZE);
        testkit::write_file(m_path, m_vol);
    }

private:
    std::string m_path;
    std::string m_vol;
    BakHdr m_hdr;
    size_t m_dir;
};

class QorRestoreTest : public WorkTest {
protected:
    // Every test starts from the same four files below C:\src. The backup list takes that whole
    // folder, and the restore list has an empty "C:" element, which selects everything on the
    // drive. Tests that need a narrower choice overwrite restore.xml.
    void SetUp() override {
        WorkTest::SetUp();
        File("src/a.txt", "new a");
        File("src/b.txt", "new b");
        File("src/sub/s.txt", Text(4000));
        File("src/sub/deep/d.txt", "deep");
        WriteList(d + "/list.xml", u"<r p=\"C:\\src\\\"></r>");
        WriteList(d + "/restore.xml", u"<d n=\"C:\"></d>");
        fs::create_directories(e + "/out");
    }
    void BackupRaw() {
        BackupArgs a;
        // Level 0 leaves the directory raw, as the Archive class requires.
        a.level = 0;
        ASSERT_EQ(Backup(a), 1);
    }
    std::string Out(const std::string& rel) { return e + "/out/[Drive C]/src/" + rel; }
    // Files left beside restored ones (temporary files of a failed restore).
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> v;
        for (auto& x : fs::directory_iterator(folder)) v.push_back(x.path().filename().string());
        // A directory iterator returns entries in no fixed order, so they are sorted before a test
        // compares them.
        std::sort(v.begin(), v.end());
        return v;
    }
};

// The list differs in case from the archived names and still matches. Its "SRC" element has
// content, so only what it names is taken: b.txt and sub\s.txt stay out, while "deep" is empty and
// comes back whole.
TEST_F(QorRestoreTest, SelectionPicksFoldersAndFiles) {
    ASSERT_EQ(Backup(BackupArgs{}), 1);
    WriteList(d + "/restore.xml",
              u"<d n=\"c:\"><d n=\"SRC\">|A.TXT|<d n=\"sub\"><d n=\"deep\"></d></d></d></d>");
    Sink sink;
    // The destination has spaces around it and two backslashes at its end, and must still resolve
    // to E:\out.
    ASSERT_EQ(Restore(u"docs0.vyx", u" E:\\out\\\\ ", sink), 1) << sink.Dump();
    EXPECT_EQ(testkit::tree(e + "/out"),
              (std::map<std::string, std::string>{{"[Drive C]", "/"},
                                                  {"[Drive C]/src", "/"},
                                                  {"[Drive C]/src/a.txt", "new a"},
                                                  {"[Drive C]/src/sub", "/"},
                                                  {"[Drive C]/src/sub/deep", "/"},
                                                  {"[Drive C]/src/sub/deep/d.txt", "deep"}}));
    // The count covers files only: a.txt and d.txt, not the folders created for them.
    EXPECT_TRUE(sink.Has(NOTIFY_INFO, u"There are 2 files needed to Restore..."));
}

TEST_F(QorRestoreTest, BackToWhereTheFilesCameFrom) {
    ASSERT_EQ(Backup(BackupArgs{}), 1);
    // The source is altered in three ways before the restore: one file is deleted, one is changed
    // and one folder is removed. With no destination, each must return to its original place.
    fs::remove(c + "/src/a.txt");
    File("src/b.txt", "changed b");
    fs::remove_all(c + "/src/sub/deep");
    Sink sink;
    ASSERT_EQ(Restore(u"docs0.vyx", u"", sink), 1) << sink.Dump();
    EXPECT_EQ(outcome.result, FILEWORK_SUCCEEDED);
    EXPECT_EQ(outcome.failedItems, 0u);
    EXPECT_EQ(testkit::read_file(c + "/src/a.txt"), "new a");
    EXPECT_EQ(testkit::read_file(c + "/src/b.txt"), "new b");
    EXPECT_EQ(testkit::read_file(c + "/src/sub/deep/d.txt"), "deep");
    EXPECT_EQ(Names(c + "/src"), (std::vector<std::string>{"a.txt", "b.txt", "sub"}));
}

TEST_F(QorRestoreTest, OverwriteModes) {
    ASSERT_EQ(Backup(BackupArgs{}), 1);
    // The tests never touch the source after the backup, so its time stands for the archived one,
    // and the shifts below are measured against it.
    auto archived = fs::last_write_time(c + "/src/a.txt");
    struct Case {
        const char* what;
        BYTE mode;
        int shift; // hours of the existing file's time against the archived one
        bool replaced;
    };
    // OVERWRITE_OLDER replaces a file only when it is strictly older than the archived one. An
    // equal time keeps the existing file, just as a newer one does.
    const Case cases[] = {
        {"always, newer", OVERWRITE_ALWAYS, 1, true},    {"never, older", OVERWRITE_NEVER, -1, false},
        {"older, same time", OVERWRITE_OLDER, 0, false}, {"older, older", OVERWRITE_OLDER, -1, true},
        {"older, newer", OVERWRITE_OLDER, 1, false},
    };
    for (const Case& x : cases) {
        fs::create_directories(e + "/out/[Drive C]/src");
        testkit::write_file(Out("a.txt"), "old a");
        fs::last_write_time(Out("a.txt"), archived + std::chrono::hours(x.shift));
        Sink sink;
        ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", sink, u"D:\\restore.xml", x.mode), 1) << sink.Dump();
        EXPECT_EQ(testkit::read_file(Out("a.txt")), x.replaced ? "new a" : "old a") << x.what;
        EXPECT_EQ(testkit::read_file(Out("b.txt")), "new b") << x.what; // missing targets are always restored
        // The output is removed so that b.txt is absent again in the next case. Otherwise its
        // check would no longer show that an absent target is restored in every mode.
        fs::remove_all(e + "/out/[Drive C]");
    }
}

TEST_F(QorRestoreTest, AFailedFileLeavesTheExistingOneAlone) {
    BackupRaw();
    Archive arc(d + "/docs0.vyx");
    DirEntry a = arc.Entry(arc.EntryAt(u"C:\\src\\a.txt"));
    std::string vol = testkit::read_file(d + "/docs0.vyx");
    // One flipped bit in the file's archived data is enough to break its CRC-32. The directory is
    // not touched, so the volume is written back directly, without Archive::Save.
    vol[VOLHDR_SIZE + a.offset + 1] ^= 0x20;
    testkit::write_file(d + "/docs0.vyx", vol);

    fs::create_directories(e + "/out/[Drive C]/src");
    testkit::write_file(Out("a.txt"), "precious old a");
    Sink sink;
    // A single bad file does not fail the run: the result is still 1, and the outcome carries the
    // count, the cause and the path.
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", sink), 1) << sink.Dump();
    EXPECT_EQ(sink.Texts(NOTIFY_ERROR), (Paths{u"Failed to Restore file 'C:\\src\\a.txt'"}));
    EXPECT_EQ(outcome.result, FILEWORK_COMPLETED_WITH_ERRORS);
    EXPECT_EQ(outcome.failedItems, 1u);
    EXPECT_EQ(outcome.error, (DWORD)ERROR_CRC);
    EXPECT_EQ(outcome.item.str(), u"C:\\src\\a.txt");
    EXPECT_EQ(testkit::read_file(Out("a.txt")), "precious old a");
    EXPECT_EQ(testkit::read_file(Out("b.txt")), "new b");
    // The listing also shows that the failed restore left no temporary file beside the existing
    // one.
    EXPECT_EQ(Names(e + "/out/[Drive C]/src"), (std::vector<std::string>{"a.txt", "b.txt", "sub"}));

    // Validation reports the same file.
    Sink check;
    EXPECT_EQ(Validate(u"docs0.vyx", check), 1);
    EXPECT_EQ(check.Texts(NOTIFY_ERROR), (Paths{u"Failed to Validate file 'C:\\src\\a.txt'"}));
    EXPECT_EQ(outcome.result, FILEWORK_COMPLETED_WITH_ERRORS);
    EXPECT_EQ(outcome.error, (DWORD)ERROR_CRC);
    EXPECT_EQ(outcome.item.str(), u"C:\\src\\a.txt");
}

// Each replacement name has exactly the length of the file or folder it renames, as Rename
// demands: "..\..\evil" has ten characters, like "abcdefghij". The name with the accent is
// legitimate and must still be restored.
TEST_F(QorRestoreTest, NamesThatWouldLeaveTheDestinationAreRefused) {
    File("src/aa", "x");
    File("src/abcdefghij", "escape");
    File("src/bb/inner.txt", "inner");
    File("src/cc", "colon");
    File("src/d\u00e9", "kept");
    BackupRaw();
    Archive arc(d + "/docs0.vyx");
    arc.Rename(u"C:\\src\\aa", u"..");
    arc.Rename(u"C:\\src\\abcdefghij", u"..\\..\\evil");
    arc.Rename(u"C:\\src\\bb", u"..");
    arc.Rename(u"C:\\src\\cc", u"C:");
    arc.Save();

    Sink sink;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", sink), 1) << sink.Dump();
    auto errors = sink.Texts(NOTIFY_ERROR);
    std::sort(errors.begin(), errors.end());
    // The first two lines are equal because both "aa" and "bb" became "..". "bb" is a folder but
    // is reported as a file, and its inner.txt gets no line because the folder is not entered.
    EXPECT_EQ(errors, (Paths{u"Failed to Restore file 'C:\\src\\..'", u"Failed to Restore file 'C:\\src\\..'",
                             u"Failed to Restore file 'C:\\src\\..\\..\\evil'",
                             u"Failed to Restore file 'C:\\src\\C:'"}));
    EXPECT_EQ(Names(e), (std::vector<std::string>{"out"}));
    EXPECT_EQ(Names(e + "/out/[Drive C]/src"),
              (std::vector<std::string>{"a.txt", "b.txt", "d\xc3\xa9", "sub"}));

    // Back to the original paths: nothing lands beside the source either.
    Sink home;
    ASSERT_EQ(Restore(u"docs0.vyx", u"", home), 1) << home.Dump();
    // Windows stops ".." at the drive's root, while a plain join of host folders would climb above
    // it. Both places where "evil" could land are therefore checked.
    EXPECT_FALSE(fs::exists(pc.root() + "/evil"));
    EXPECT_FALSE(fs::exists(pc.root() + "/drive-C/evil"));
    EXPECT_EQ(testkit::read_file(c + "/src/abcdefghij"), "escape");
}

TEST_F(QorRestoreTest, ARootThatIsNoRootIsRefused) {
    BackupRaw();
    Archive arc(d + "/docs0.vyx");
    arc.Rename(u"C:", u"..");
    arc.Save();
    // The selection names ".." itself, so the entry is chosen and the refusal has to come from the
    // check on roots, not from the selection.
    WriteList(d + "/restore.xml", u"<d n=\"..\"></d>");
    Sink sink;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", sink), 1) << sink.Dump();
    // One line stands for the whole tree below the refused root, and nothing is created for it.
    EXPECT_EQ(sink.Texts(NOTIFY_ERROR), (Paths{u"Failed to Restore file '..'"}));
    EXPECT_TRUE(Names(e + "/out").empty());
    EXPECT_EQ(Names(e), (std::vector<std::string>{"out"}));
}

TEST_F(QorRestoreTest, AreasThatPointBackAreRefused) {
    BackupRaw();
    Archive arc(d + "/docs0.vyx");
    DWORD subArea = 0;
    DWORD deep = arc.EntryAt(u"C:\\src\\sub\\deep", &subArea);
    DWORD sub = arc.EntryAt(u"C:\\src\\sub");
    DirEntry deepEntry = arc.Entry(deep);
    DirEntry subEntry = arc.Entry(sub);
    // This confirms that the area holding "deep" is the one "sub" points to, so copying sub's
    // values into "deep" really closes a loop.
    ASSERT_EQ(subEntry.offset, subArea);
    // deep's contents become its parent's area: a walk that followed it would never end.
    deepEntry.offset = subEntry.offset;
    deepEntry.size = subEntry.size;
    deepEntry.stored = subEntry.stored;
    arc.SetEntry(deep, deepEntry);
    arc.Save();

    Sink sink;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", sink), 1) << sink.Dump();
    EXPECT_EQ(sink.Texts(NOTIFY_ERROR), (Paths{u"Failed to Restore directory 'C:\\src\\sub\\deep'"}));
    EXPECT_EQ(testkit::read_file(Out("sub/s.txt")), Text(4000));
    // The folder itself is created before its contents are refused, so it exists but stays empty.
    EXPECT_TRUE(fs::is_directory(Out("sub/deep")));
    EXPECT_TRUE(Names(Out("sub/deep")).empty());

    Sink check;
    EXPECT_EQ(Validate(u"docs0.vyx", check), 1);
    EXPECT_EQ(check.Texts(NOTIFY_ERROR), (Paths{u"Failed to Validate directory 'C:\\src\\sub\\deep'"}));

    // Two folders sharing one area: the second cannot go back to it.
    Archive again(d + "/docs0.vyx");
    // The volume is loaded again with the first change still in it. Now "sub" gets the area of
    // "src", which is the very area that holds it.
    DWORD src = again.EntryAt(u"C:\\src");
    DirEntry srcEntry = again.Entry(src);
    DirEntry s2 = again.Entry(again.EntryAt(u"C:\\src\\sub"));
    s2.offset = srcEntry.offset;
    s2.size = srcEntry.size;
    s2.stored = srcEntry.stored;
    again.SetEntry(again.EntryAt(u"C:\\src\\sub"), s2);
    again.Save();
    fs::remove_all(e + "/out/[Drive C]");
    Sink shared;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", shared), 1) << shared.Dump();
    // Only "sub" is reported. As it is not entered, the walk does not reach "deep", whose entry
    // still points back.
    EXPECT_EQ(shared.Texts(NOTIFY_ERROR), (Paths{u"Failed to Restore directory 'C:\\src\\sub'"}));
    EXPECT_EQ(testkit::read_file(Out("a.txt")), "new a");
}

TEST_F(QorRestoreTest, AnAreaIsEnteredOnceOnly) {
    // Sibling folders x and y: y's contents become x's, which lie behind the parent but were walked already.
    // Damaged that way at every level, a small directory would take 2^depth walks.
    File("src/x/1.txt", "one");
    File("src/y/2.txt", "two");
    BackupRaw();
    Archive arc(d + "/docs0.vyx");
    DirEntry x = arc.Entry(arc.EntryAt(u"C:\\src\\x"));
    DWORD yAt = arc.EntryAt(u"C:\\src\\y");
    DirEntry y = arc.Entry(yAt);
    // The case depends on x's area lying before y's. By the time y is reached the walk has passed
    // x's area, so y's new offset falls behind the last area's end, although a comparison with the
    // parent alone would accept it.
    ASSERT_LT(x.offset, y.offset);
    y.offset = x.offset;
    y.size = x.size;
    y.stored = x.stored;
    arc.SetEntry(yAt, y);
    arc.Save();
    Sink sink;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", sink), 1) << sink.Dump();
    EXPECT_EQ(sink.Texts(NOTIFY_ERROR), (Paths{u"Failed to Restore directory 'C:\\src\\y'"}));
    EXPECT_EQ(testkit::read_file(Out("x/1.txt")), "one");
    EXPECT_FALSE(fs::exists(Out("y/1.txt")));
}

TEST_F(QorRestoreTest, ValidationOfAnIncrementalWithoutItsBaseline) {
    ASSERT_EQ(Backup(BackupArgs{}), 1);
    // Only b.txt changes, so docs1 holds its data and refers to docs0 for the three other files.
    File("src/b.txt", "newer b, longer");
    BackupArgs inc;
    inc.type = FILEBAK_INCREMENTAL;
    ASSERT_EQ(Backup(inc), 1);
    Sink ok;
    EXPECT_EQ(Validate(u"docs1.vyx", ok), 1);
    EXPECT_TRUE(ok.Texts(NOTIFY_ERROR).empty()) << ok.Dump();
    EXPECT_EQ(outcome.result, FILEWORK_SUCCEEDED);
    fs::remove(d + "/docs0.vyx");
    Sink lost;
    EXPECT_EQ(Validate(u"docs1.vyx", lost), 1);
    auto errors = lost.Texts(NOTIFY_ERROR);
    std::sort(errors.begin(), errors.end());
    // Exactly the three files whose data lies in docs0 fail. b.txt still validates from docs1
    // itself, which shows that a lost baseline costs only the files that rely on it.
    EXPECT_EQ(errors, (Paths{u"Failed to Validate file 'C:\\src\\a.txt'",
                             u"Failed to Validate file 'C:\\src\\sub\\deep\\d.txt'",
                             u"Failed to Validate file 'C:\\src\\sub\\s.txt'"}));
    EXPECT_EQ(outcome.result, FILEWORK_COMPLETED_WITH_ERRORS);
    EXPECT_EQ(outcome.failedItems, 3u);
    EXPECT_EQ(outcome.error, (DWORD)ERR_RELY_VOL);
}

TEST_F(QorRestoreTest, PathsLongerThanMaxPath) {
    // Folders of 100 characters: files about 330 and 1,230 characters deep.
    std::string rel = "src", win = "C:\\src";
    std::map<std::string, std::string> files; // below src -> contents
    for (int level = 0; level < 12; ++level) {
        // A name is 96 letters, an underscore and the level's digits, so 98 or 99 characters. With
        // the file name, level 2 gives 6 + 3 * 99 + 6 = 309 characters and level 11 gives 1,202,
        // above MAX_PATH and four times MAX_PATH.
        std::string name = std::string(96, (char)('a' + level)) + "_" + std::to_string(level);
        rel += "/" + name;
        win += "\\" + name;
        if (level == 2 || level == 11) {
            files[rel.substr(4) + "/f.txt"] = "deep " + std::to_string(level);
            File(rel + "/f.txt", files[rel.substr(4) + "/f.txt"]);
            ASSERT_GT(win.size() + 6, (size_t)(level == 2 ? MAX_PATH : 4 * MAX_PATH));
        }
    }
    BackupRaw();
    // Only the files are deleted. Their long folders stay, so the first restore writes into
    // existing folders and the second must create them below E:\out.
    for (const auto& [f, data] : files) fs::remove(c + "/src/" + f);
    Sink home;
    ASSERT_EQ(Restore(u"docs0.vyx", u"", home), 1) << home.Dump();
    EXPECT_TRUE(home.Texts(NOTIFY_ERROR).empty()) << home.Dump();
    EXPECT_EQ(outcome.result, FILEWORK_SUCCEEDED);
    Sink below;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", below), 1) << below.Dump();
    EXPECT_TRUE(below.Texts(NOTIFY_ERROR).empty()) << below.Dump();
    for (const auto& [f, data] : files) {
        EXPECT_EQ(testkit::read_file(c + "/src/" + f), data);
        EXPECT_EQ(testkit::read_file(Out(f)), data);
    }
}

} // namespace

namespace {

TEST_F(QorRestoreTest, AHostileRelyBackupIsNotFollowed) {
    BackupRaw();
    Archive arc(d + "/docs0.vyx");
    // "b.txt" and "..\.." both have five characters. The incremental backup then runs with this
    // altered backup as its base.
    arc.Rename(u"C:\\src\\b.txt", u"..\\..");
    arc.Save();
    BackupArgs inc;
    inc.type = FILEBAK_INCREMENTAL;
    Sink sink;
    ASSERT_EQ(Backup(inc, sink), 1) << sink.Dump();
    EXPECT_TRUE(sink.Texts(NOTIFY_WARNING).empty()) << sink.Dump();
    HQORFIND h = QorFindOpen(u"D:\\docs1.vyx");
    ASSERT_TRUE(h);
    tagQORFINDDATA fd;
    Paths names;
    for (BOOL ok = QorFindFirst(h, u"C:\\src\\", &fd); ok; ok = QorFindNext(h, &fd))
        names.push_back(fd.name.str());
    QorFindClose(h);
    // The new backup lists the names found on disk, and the altered name from the older directory
    // does not carry over.
    EXPECT_EQ(names, (Paths{u"a.txt", u"b.txt", u"sub"}));
}

} // namespace
