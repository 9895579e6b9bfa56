// Whole backups, restores, validations and listings through the exports.
#include "BakFile.h"
#include "DirFile.h"
#include "QorError.h"
#include "QorFile.h"
#include "QorLang.h"
#include "work_testutil.h"

using namespace worktest;

namespace {

// The entry is copied, not pointed to, because the directory it comes from is gone when Entries
// returns.
struct Entry {
    std::u16string name;
    DirEntry e;
};

// The present entries of one folder of a backup, read straight from its directory.
std::vector<Entry> Entries(const std::u16string& folder, const std::u16string& name,
                           const std::u16string& path) {
    std::vector<Entry> v;
    CBakFile bak(nullptr);
    BOOL header = TRUE;
    EXPECT_GE(bak.OpenArchive(folder.c_str(), name.c_str(), header), 0);
    EXPECT_TRUE(header);
    CDirFile dir;
    // The order matters: the directory file is created, filled from the backup, mapped with the
    // size and count from the backup header, and only then can a path be entered. The first step
    // that fails skips the rest.
    if (!dir.Create() || !bak.GetDirArea(dir) ||
        !dir.MapFile(bak.GetBakHdr().topSize, bak.GetBakHdr().topCount) || !dir.EnterPath(path.c_str())) {
        // The fatal ASSERT macros need a function that returns void, so a failure is recorded here
        // and an empty list returned; the size and pointer checks of the callers then stop the
        // test.
        ADD_FAILURE() << "cannot read the directory of " << narrow(name);
        return v;
    }
    CString n;
    while (const DirEntry* e = dir.Next(nullptr, &n)) v.push_back({n.str(), *e});
    return v;
}

// The result points into v, so the list must outlive it and stay unchanged.
const Entry* Find(const std::vector<Entry>& v, std::u16string_view name) {
    for (auto& e : v)
        if (e.name == name) return &e;
    return nullptr;
}

// The tests use three drives: C: holds the source, D: the volumes and the selection lists, E: the
// destinations. The members c, d and e are the host folders behind them, which lets a test check
// through the file system what the library did through Windows paths.
class FileBackupTest : public WorkTest {
protected:
    // Each source file stands for one case: no data, exactly 256 bytes (the largest size stored
    // raw), text that deflates well, noise that does not, and a small text deeper down. The empty
    // folder shows that folders are restored without any file in them.
    void SetUp() override {
        WorkTest::SetUp();
        File("src/empty.txt", "");
        File("src/small.bin", Pattern(256, 1));
        File("src/big.txt", Text(200000));
        File("src/sub/deep/noise.bin", Pattern(70000, 2));
        File("src/sub/readme.md", Text(3000));
        fs::create_directories(c + "/src/emptydir");
        WriteList(d + "/list.xml", u"<r p=\"C:\\src\\\"></r>");
        WriteList(d + "/restore.xml", u"<d n=\"C:\"></d>");
        for (const char* dest : {"out", "new", "lost", "mid"}) fs::create_directories(e + "/" + dest);
    }
    std::map<std::string, std::string> Source() { return testkit::tree(c + "/src"); }
    // A restore to another place puts each drive into a folder of its own, so C:\src arrives as
    // [Drive C]/src. Both trees then have the same relative keys and can be compared directly.
    std::map<std::string, std::string> Restored(const std::string& dest) {
        return testkit::tree(e + "/" + dest + "/[Drive C]/src");
    }
};

TEST_F(FileBackupTest, BackupAndRestoreElsewhere) {
    BackupArgs a;
    // The accented letters show that the comment survives as Unicode.
    a.comment = u"weekly \u00e9t\u00e9";
    ASSERT_EQ(Backup(a), 1);
    ASSERT_TRUE(fs::exists(d + "/docs0.vyx"));
    EXPECT_FALSE(fs::exists(d + "/docs1.vyx"));

    BAKFILE_INFO info;
    ASSERT_TRUE(QorGetFileBakInfo(u"D:\\docs0.vyx", info));
    EXPECT_EQ(info.comment.str(), a.comment);
    EXPECT_EQ(info.backupType, 1);
    EXPECT_EQ(info.mainVolume, 0);
    EXPECT_EQ(info.firstVolume, 0);
    EXPECT_EQ(info.volumeFile.str(), u"docs0.vyx");

    // Stored raw up to 256 bytes, deflated above; an empty file has no data at all.
    auto files = Entries(u"D:\\", u"docs0", u"C:\\src\\");
    // These five are the three files and two folders directly in src. The "5 files" in the
    // messages further down count something else: the files of the whole tree, without folders.
    ASSERT_EQ(files.size(), 5u);
    const Entry* small = Find(files, u"small.bin");
    const Entry* big = Find(files, u"big.txt");
    const Entry* empty = Find(files, u"empty.txt");
    ASSERT_TRUE(small && big && empty);
    EXPECT_EQ(small->e.size, 256u);
    // A raw file has 0 here and its length in size alone; stored is above 0 only for deflated
    // data.
    EXPECT_EQ(small->e.stored, 0u);
    EXPECT_FALSE(small->e.attributes & ARC_ATTR_DEFLATED);
    EXPECT_TRUE(big->e.attributes & ARC_ATTR_DEFLATED);
    EXPECT_GT(big->e.stored, 0u);
    EXPECT_LT(big->e.stored, big->e.size);
    EXPECT_EQ(empty->e.size, 0u);
    EXPECT_EQ(empty->e.dataVolume, -1);

    Sink sink;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", sink), 1) << sink.Dump();
    EXPECT_EQ(Restored("out"), Source());
    EXPECT_TRUE(sink.Has(NOTIFY_INFO, u"There are 5 files needed to Restore..."));
    EXPECT_TRUE(sink.Has(NOTIFY_INFO, u"Restore start..."));
    EXPECT_TRUE(sink.Has(NOTIFY_INFO, u"Restore stopped"));
    EXPECT_TRUE(sink.Texts(NOTIFY_ERROR).empty()) << sink.Dump();

    // Validation of the same backup reads everything and writes nothing.
    Sink check;
    EXPECT_EQ(Validate(u"docs0.vyx", check), 1) << check.Dump();
    EXPECT_TRUE(check.Has(NOTIFY_INFO, u"There are 5 files needed to Validate..."));
    EXPECT_TRUE(check.Texts(NOTIFY_ERROR).empty()) << check.Dump();
}

TEST_F(FileBackupTest, SmallVolumesRestoreTheSameTree) {
    BackupArgs a;
    a.volume = 100; // taken as 1,024
    a.level = 7;    // taken as 1
    ASSERT_EQ(Backup(a), 1);
    ASSERT_TRUE(fs::exists(d + "/docs1.vyx"));
    // The condition looks one volume ahead, so the last volume is left out of the size check: it
    // may be shorter than 1,024 bytes. With docs0 to docs5, the sizes of docs0 to docs4 are
    // compared.
    for (int v = 0; fs::exists(d + qor_formatA("/docs%d.vyx", v + 1)); ++v)
        EXPECT_EQ(fs::file_size(d + qor_formatA("/docs%d.vyx", v)), 1024u) << v;

    CAtlArray<BAKFILE_INFO*> infos;
    ASSERT_TRUE(QorGetAllBakInfo(u"D:\\", u"docs", infos));
    // Many volume files make one backup, so there is one item. Its main volume is the last one
    // written, and that is the file a restore has to be given.
    ASSERT_EQ(infos.GetCount(), 1u);
    int main = infos[0]->mainVolume;
    EXPECT_GT(main, 1);
    EXPECT_EQ(infos[0]->firstVolume, 0);
    EXPECT_EQ(infos[0]->compressLevel, 1);
    QorFreeAllBakInfo(infos);

    Sink sink;
    ASSERT_EQ(Restore(qor_format(u"docs%d.vyx", main), u"E:\\out", sink), 1) << sink.Dump();
    EXPECT_EQ(Restored("out"), Source());

    // A middle volume is no backup.
    Sink middle;
    EXPECT_EQ(Restore(u"docs0.vyx", u"E:\\mid", middle), 0);
    EXPECT_TRUE(middle.Has(NOTIFY_ERROR, u"Failed to read information from the backup file 'docs0.vyx'"))
        << middle.Dump();
}

TEST_F(FileBackupTest, IncrementalRefersToTheBaseline) {
    ASSERT_EQ(Backup(BackupArgs{}), 1);
    // One file changes (contents and time).
    File("src/sub/readme.md", Text(5000) + "changed");
    // The rewritten file could carry nearly the same time as before; an hour more makes the change
    // certain to be seen.
    fs::last_write_time(c + "/src/sub/readme.md",
                        fs::last_write_time(c + "/src/sub/readme.md") + std::chrono::hours(1));
    BackupArgs inc;
    inc.type = FILEBAK_INCREMENTAL;
    ASSERT_EQ(Backup(inc), 1);
    ASSERT_TRUE(fs::exists(d + "/docs1.vyx"));

    auto top = Entries(u"D:\\", u"docs1", u"C:\\src\\");
    // Unchanged files point to volume 0, and that includes empty.txt, although it had -1 in the
    // baseline. Folders carry no data and are skipped.
    for (auto& x : top) {
        if (x.e.attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        EXPECT_EQ(x.e.dataVolume, 0) << narrow(x.name); // the baseline's main volume
    }
    auto sub = Entries(u"D:\\", u"docs1", u"C:\\src\\sub\\");
    const Entry* changed = Find(sub, u"readme.md");
    ASSERT_TRUE(changed);
    // Here -1 means that the data is in this backup itself and not in an earlier one.
    EXPECT_EQ(changed->e.dataVolume, -1);
    auto deep = Entries(u"D:\\", u"docs1", u"C:\\src\\sub\\deep\\");
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(deep[0].e.dataVolume, 0);

    // The incremental holds exactly one block: the changed file's.
    std::string vol = testkit::read_file(d + "/docs1.vyx");
    size_t blocks = 0;
    // Blocks are counted by their signature in the raw volume file, which shows that unchanged
    // files were not merely linked but really left out.
    for (size_t p = vol.find("BLKH"); p != std::string::npos; p = vol.find("BLKH", p + 1)) ++blocks;
    EXPECT_EQ(blocks, 1u);
    EXPECT_LT(vol.size(), fs::file_size(d + "/docs0.vyx"));

    Sink sink;
    ASSERT_EQ(Restore(u"docs1.vyx", u"E:\\new", sink), 1) << sink.Dump();
    EXPECT_EQ(Restored("new"), Source());

    // Without the baseline only the changed file can be restored.
    fs::remove(d + "/docs0.vyx");
    Sink lost;
    // The result is still 1: missing data fails single files, which are reported and left out,
    // while the work runs to its end.
    ASSERT_EQ(Restore(u"docs1.vyx", u"E:\\lost", lost), 1) << lost.Dump();
    auto got = Restored("lost");
    EXPECT_EQ(got["sub/readme.md"], Source()["sub/readme.md"]);
    EXPECT_FALSE(got.count("big.txt"));
    EXPECT_FALSE(got.count("sub/deep/noise.bin"));
    EXPECT_TRUE(lost.Has(NOTIFY_ERROR, u"Failed to Restore file 'C:\\src\\big.txt'")) << lost.Dump();
    EXPECT_TRUE(lost.Has(NOTIFY_ERROR, u"Failed to Restore file 'C:\\src\\sub\\deep\\noise.bin'"));
    // The empty file needs no data and is there.
    EXPECT_TRUE(got.count("empty.txt"));
}

TEST_F(FileBackupTest, DifferentialReliesOnTheNewestBaseline) {
    ASSERT_EQ(Backup(BackupArgs{}), 1); // docs0
    File("src/new1.txt", Text(1000));
    BackupArgs inc;
    inc.type = FILEBAK_INCREMENTAL;
    ASSERT_EQ(Backup(inc), 1); // docs1 relies on docs0
    File("src/new2.txt", Text(2000));
    BackupArgs diff;
    diff.type = FILEBAK_DIFFERENTIAL;
    ASSERT_EQ(Backup(diff), 1); // docs2 relies on docs0

    // new1.txt is already stored in docs1, but a differential compares with the baseline alone and
    // has to store it again. A link to volume 1 would show that it had relied on the incremental.
    auto v = Entries(u"D:\\", u"docs2", u"C:\\src\\");
    const Entry* n1 = Find(v, u"new1.txt");
    const Entry* n2 = Find(v, u"new2.txt");
    const Entry* big = Find(v, u"big.txt");
    ASSERT_TRUE(n1 && n2 && big);
    EXPECT_EQ(big->e.dataVolume, 0);
    EXPECT_EQ(n1->e.dataVolume, -1); // not in the baseline
    EXPECT_EQ(n2->e.dataVolume, -1);

    BackupArgs inc2;
    inc2.type = FILEBAK_INCREMENTAL;
    ASSERT_EQ(Backup(inc2), 1); // docs3 relies on docs2
    // docs3 takes over the link that docs2 has for big.txt, hence 0. new2.txt has its data in
    // docs2 itself, hence 2.
    auto w = Entries(u"D:\\", u"docs3", u"C:\\src\\");
    EXPECT_EQ(Find(w, u"big.txt")->e.dataVolume, 0); // a link is never followed twice
    EXPECT_EQ(Find(w, u"new2.txt")->e.dataVolume, 2);

    CAtlArray<BAKFILE_INFO*> infos;
    ASSERT_TRUE(QorGetAllBakInfo(u"D:\\", u"docs", infos));
    ASSERT_EQ(infos.GetCount(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(infos[i]->mainVolume, (int)i);
    EXPECT_EQ(infos[2]->backupType, FILEBAK_DIFFERENTIAL);
    QorFreeAllBakInfo(infos);
}

TEST_F(FileBackupTest, IncrementalWithoutAnyBackupIsRefused) {
    BackupArgs inc;
    inc.type = FILEBAK_INCREMENTAL;
    Sink sink;
    // The refusal comes as a warning with result 0, and no started volume may be left behind.
    EXPECT_EQ(Backup(inc, sink), 0);
    EXPECT_TRUE(sink.Has(NOTIFY_WARNING, u"Cannot find the related volume")) << sink.Dump();
    EXPECT_FALSE(fs::exists(d + "/docs0.vyx"));
}

TEST_F(FileBackupTest, ValidationFindsDamage) {
    BackupArgs a;
    a.level = 0; // data and directory stored raw: easy to damage on purpose
    ASSERT_EQ(Backup(a), 1);
    auto files = Entries(u"D:\\", u"docs0", u"C:\\src\\");
    const Entry* small = Find(files, u"small.bin");
    ASSERT_TRUE(small);
    std::string vol = testkit::read_file(d + "/docs0.vyx");
    std::string good = vol;
    // Position 100 lies within the 256 bytes of small.bin. One flipped bit changes neither a size
    // nor the directory, so only a check of the contents can notice it.
    vol[26 + small->e.offset + 100] ^= 0x01;
    testkit::write_file(d + "/docs0.vyx", vol);

    Sink sink;
    EXPECT_EQ(Validate(u"docs0.vyx", sink), 1) << sink.Dump();
    auto errors = sink.Texts(NOTIFY_ERROR);
    // Exactly one error shows that the damage stays with its file and that validation goes on with
    // the others, which is also why the result above is 1.
    ASSERT_EQ(errors.size(), 1u) << sink.Dump();
    EXPECT_EQ(errors[0], u"Failed to Validate file 'C:\\src\\small.bin'");

    // A damaged backup header: the volume is no main volume any more.
    vol = good;
    // The work starts again from the intact copy, so this is the only damage. The place is counted
    // from the end of the volume, and this time the whole validation fails with 0.
    vol[vol.size() - 88 + 30] ^= 0x40;
    testkit::write_file(d + "/docs0.vyx", vol);
    Sink hdr;
    EXPECT_EQ(Validate(u"docs0.vyx", hdr), 0);
    EXPECT_TRUE(hdr.Has(NOTIFY_ERROR, u"Failed to read information from the backup file 'docs0.vyx'"))
        << hdr.Dump();
}

TEST_F(FileBackupTest, ListingWithTheFindFunctions) {
    fs::create_directories(pc.root() + "/share");
    testkit::write_file(pc.root() + "/share/x.txt", "share");
    // The share is played by a local folder, so \\srv\docs can be backed up without a network.
    pc.set("Shares", "srv\\docs", pc.root() + "/share");
    pc.install();
    WriteList(d + "/list.xml", u"<r p=\"C:\\src\\\"></r><r p=\"\\\\srv\\docs\\\"></r>");
    ASSERT_EQ(Backup(BackupArgs{}), 1);

    HQORFIND h = QorFindOpen(u"D:\\docs0.vyx");
    ASSERT_TRUE(h) << GetLastError();
    tagQORFINDDATA fd;
    std::vector<std::u16string> names;
    // An empty folder name lists the roots of the backup: drives and shares side by side, without
    // a closing backslash.
    for (BOOL ok = QorFindFirst(h, u"", &fd); ok; ok = QorFindNext(h, &fd)) {
        names.push_back(fd.name.str());
        EXPECT_TRUE(fd.attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"C:", u"\\\\srv\\docs"}));

    // Blanks around the path are ignored. Without a closing backslash the path names the entry
    // itself, so exactly one result follows; with one, as in the next listing, it names the
    // contents.
    ASSERT_TRUE(QorFindFirst(h, u" C: ", &fd));
    EXPECT_EQ(fd.name.str(), u"C:");
    EXPECT_EQ(fd.stored, 1u); // one entry: src
    EXPECT_FALSE(QorFindNext(h, &fd));

    names.clear();
    // The path is matched without regard to case. For a folder, stored holds the number of its
    // entries: sub has deep and readme.md, hence 2.
    for (BOOL ok = QorFindFirst(h, u"C:\\SRC\\", &fd); ok; ok = QorFindNext(h, &fd)) {
        names.push_back(fd.name.str());
        if (fd.name.str() == u"sub") {
            EXPECT_EQ(fd.stored, 2u);
        }
        if (fd.name.str() == u"small.bin") {
            EXPECT_EQ(fd.size, 256u);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::u16string>{u"big.txt", u"empty.txt", u"emptydir", u"small.bin", u"sub"}));

    ASSERT_TRUE(QorFindFirst(h, u"C:\\src\\sub\\readme.md", &fd));
    EXPECT_EQ(fd.size, 3000u);
    // A missing name in an existing folder and a missing folder give different codes, so a caller
    // can tell them apart.
    EXPECT_FALSE(QorFindFirst(h, u"C:\\src\\nothere.txt", &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(QorFindFirst(h, u"C:\\Nope\\", &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(QorFindFirst(h, u"relative\\x", &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_PATHNAME);
    EXPECT_FALSE(QorFindFirst(h, u"", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(QorFindNext(nullptr, &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(QorFindFirst(h, u"\\\\srv\\docs\\", &fd));
    EXPECT_EQ(fd.name.str(), u"x.txt");
    EXPECT_TRUE(QorFindClose(h));
    EXPECT_TRUE(QorFindClose(nullptr));

    // The share restores below the destination as [docs at srv].
    Sink sink;
    // The new list selects only the share. The missing [Drive C] folder below shows that the
    // selection was kept, although the backup holds both roots.
    WriteList(d + "/restore.xml", u"<d n=\"\\\\srv\\docs\"></d>");
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out\\", sink), 1) << sink.Dump();
    EXPECT_EQ(testkit::read_file(e + "/out/[docs at srv]/x.txt"), "share");
    EXPECT_FALSE(fs::exists(e + "/out/[Drive C]"));

    EXPECT_FALSE(QorFindOpen(u"D:\\nothing0.vyx"));
    EXPECT_FALSE(QorFindOpen(u"docs0.vyx"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_PATHNAME);
}

TEST_F(FileBackupTest, BackupsOfAFolder) {
    BackupArgs a;
    a.volume = 1024;
    File("one/rand.bin", Pattern(1500, 3));
    WriteList(d + "/list.xml", u"<r p=\"C:\\one\\rand.bin\"></r>");
    a.comment = u"base";
    // The random bytes alone exceed one volume of 1,024, so the baseline needs two. The
    // incremental finds the file unchanged and stores no data for it, so one volume is enough.
    ASSERT_EQ(Backup(a), 1); // 1,500 bytes that do not deflate and the directory: docs0 and docs1
    ASSERT_TRUE(fs::exists(d + "/docs1.vyx"));
    ASSERT_FALSE(fs::exists(d + "/docs2.vyx"));
    BackupArgs inc = a;
    inc.type = FILEBAK_INCREMENTAL;
    inc.comment = u"next";
    ASSERT_EQ(Backup(inc), 1);
    ASSERT_TRUE(fs::exists(d + "/docs2.vyx"));
    ASSERT_FALSE(fs::exists(d + "/docs3.vyx"));

    CAtlArray<BAKFILE_INFO*> infos;
    ASSERT_TRUE(QorGetAllBakInfo(u"D:\\", u"docs", infos));
    // Three volume files make two backups: docs0 and docs1 with main volume 1, and docs2, which is
    // first and main volume at once.
    ASSERT_EQ(infos.GetCount(), 2u);
    EXPECT_EQ(infos[0]->mainVolume, 1);
    EXPECT_EQ(infos[0]->firstVolume, 0);
    EXPECT_EQ(infos[1]->mainVolume, 2);
    EXPECT_EQ(infos[1]->firstVolume, 2);
    EXPECT_EQ(infos[1]->comment.str(), u"next");
    EXPECT_TRUE(infos[0]->folder.IsEmpty());
    EXPECT_TRUE(QorFreeAllBakInfo(infos));
    EXPECT_EQ(infos.GetCount(), 0u);

    BAKFILE_INFO info;
    // docs0 is not the main volume, so the comment and the type come from docs1, which has the
    // same base name and time. docs2 must not be chosen, or the comment would be "next".
    ASSERT_TRUE(QorGetFileBakInfo(u"D:\\docs0.vyx", info));
    EXPECT_EQ(info.volume, 0);
    EXPECT_EQ(info.firstVolume, -1);
    EXPECT_EQ(info.mainVolume, 1);
    EXPECT_EQ(info.comment.str(), u"base");
    EXPECT_EQ(info.backupType, FILEBAK_BASELINE);
    EXPECT_EQ(info.folder.str(), u"D:\\");
    EXPECT_EQ(info.baseName.str(), u"docs");
    EXPECT_EQ(info.volumeFile.str(), u"docs0.vyx");

    CAtlArray<CString> files;
    files.Add(u"kept");
    ASSERT_TRUE(QorGetOverWriteFiles(u"D:\\", u"docs", files));
    // The earlier element stays in front and the three volumes of both backups follow, which makes
    // four.
    ASSERT_EQ(files.GetCount(), 4u);
    EXPECT_EQ(files[0].str(), u"kept");
    EXPECT_EQ(files[1].str(), u"docs0.vyx");
    CAtlArray<CString> none;
    EXPECT_FALSE(QorGetOverWriteFiles(u"D:\\", u"other", none));

    EXPECT_FALSE(QorGetAllBakInfo(u"relative", u"docs", infos));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_PATHNAME);
}

TEST_F(FileBackupTest, ComprFileTypes) {
    // Settings.ini of a program folder of this test's own.
    CString app(g_strAppPath);
    QorLangReset(u"E:\\");
    EXPECT_EQ(QorGetComprFileType(9, TRUE).str(), u"chm.wim.gho");
    // Blanks and dots around the list are dropped; the dots between the extensions stay.
    EXPECT_TRUE(QorSetComprFileType(2, u"  .jpg.png.  "));
    EXPECT_EQ(QorGetComprFileType(2, FALSE).str(), u"jpg.png");
    // An empty list does not mean "no types": it brings the built-in list back into force.
    EXPECT_TRUE(QorSetComprFileType(2, u""));
    EXPECT_EQ(QorGetComprFileType(2, FALSE).str(), QorGetComprFileType(2, TRUE).str());
    EXPECT_TRUE(fs::exists(e + "/Settings.ini"));
    QorLangReset(app);
}

} // namespace
