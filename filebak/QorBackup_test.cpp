// The backup work: what a selection list selects, the filters, and files that cannot be backed up.
#include "QorError.h"
#include "work_testutil.h"
#include <cstdlib>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace worktest;

namespace {

// Every present path inside a backup (folders end in a backslash), through the find functions.
std::vector<std::u16string> Listing(const WCHAR* volume) {
    // A failed open marks the test as failed and returns an empty list, so the comparison in the
    // caller fails as well instead of crashing.
    std::vector<std::u16string> all;
    HQORFIND h = QorFindOpen(volume);
    if (!h) {
        ADD_FAILURE() << "QorFindOpen failed: " << GetLastError();
        return all;
    }
    std::function<void(const std::u16string&)> walk = [&](const std::u16string& folder) {
        tagQORFINDDATA fd;
        // Subfolders are gathered first and entered only after the loop, because a new search on
        // the same handle would replace the one still running.
        std::vector<std::u16string> subs;
        for (BOOL ok = QorFindFirst(h, folder.c_str(), &fd); ok; ok = QorFindNext(h, &fd)) {
            bool dir = fd.attributes & FILE_ATTRIBUTE_DIRECTORY;
            std::u16string p = folder + fd.name.str() + (dir ? u"\\" : u"");
            all.push_back(p);
            // For a folder, stored is the number of its entries, so an empty folder is listed but
            // not entered.
            if (dir && fd.stored) subs.push_back(p);
        }
        for (auto& s : subs) walk(s);
    };
    walk(u"");
    QorFindClose(h);
    // Sorting by character code makes the result independent of the order in the archive. The
    // expected lists below are written in this order.
    std::sort(all.begin(), all.end());
    return all;
}

using Paths = std::vector<std::u16string>;

// The tests back up from drive C, and some from F, into archives on drive D, and restore to E. F
// is added here, before the drives are installed.
class QorBackupTest : public WorkTest {
protected:
    void SetUp() override {
        WorkTest::SetUp();
        f = pc.add_drive('F');
        pc.install();
        fs::create_directories(e + "/out");
        WriteList(d + "/restore.xml", u"<d n=\"C:\"></d>");
    }
    // Writes the list and runs a backup with the default arguments apart from the type. A test
    // that needs filters, another name or a volume size fills BackupArgs itself.
    int BackupList(std::u16string_view body, Sink& sink, BYTE type = FILEBAK_BASELINE) {
        WriteList(d + "/list.xml", body);
        BackupArgs a;
        a.type = type;
        return Backup(a, sink);
    }
    std::string f;
};

TEST_F(QorBackupTest, WhatASelectionSelects) {
    File("Users/owner/Documents/a.txt", "a");
    File("Users/owner/Documents/deep/b.txt", "b");
    File("Users/owner/notes.txt", "notes");
    File("Users/owner/other.txt", "not chosen");
    File("Users/guest/g.txt", "not chosen");
    testkit::write_file(f + "/root.txt", "f");
    fs::create_directories(f + "/dir");
    testkit::write_file(f + "/dir/x", "x");
    Sink sink;
    // Documents is taken whole, notes.txt by name, and F: as a complete drive. The missing path
    // and the relative one are passed over, because other roots exist and the backup can still
    // succeed.
    ASSERT_EQ(
        BackupList(u"<r p=\"C:\\Users\\owner\\\"><d n=\"Documents\"></d>|notes.txt|</r><r p=\"F:\\\"></r>"
                   u"<r p=\"C:\\missing\\\"></r><r p=\"relative\\x\"></r>",
                   sink),
        1)
        << sink.Dump();
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"),
              (Paths{u"C:\\", u"C:\\Users\\", u"C:\\Users\\owner\\", u"C:\\Users\\owner\\Documents\\",
                     u"C:\\Users\\owner\\Documents\\a.txt", u"C:\\Users\\owner\\Documents\\deep\\",
                     u"C:\\Users\\owner\\Documents\\deep\\b.txt", u"C:\\Users\\owner\\notes.txt", u"F:\\",
                     u"F:\\dir\\", u"F:\\dir\\x", u"F:\\root.txt"}));
    // The five are a.txt, b.txt, notes.txt, root.txt and x; folders are not counted.
    EXPECT_TRUE(sink.Has(NOTIFY_INFO, u"There are 5 files needed to backup..."));
    EXPECT_TRUE(sink.Has(NOTIFY_STATUS, u"C:\\Users\\owner\\notes.txt"));
}

TEST_F(QorBackupTest, TwoRootsOnOneDriveAndAFileRoot) {
    File("A/a.txt", "a");
    File("B/b.txt", "b");
    File("Bc/no.txt", "no");
    File("Ab", "a file whose name starts like a root folder");
    File("one.txt", "1");
    Sink sink;
    // C:\B is given without its closing backslash and must still be taken as a folder, without
    // drawing in Bc. Ab must not be mistaken for part of A, and one.txt is a root that is itself a
    // file.
    ASSERT_EQ(BackupList(u"<r p=\"C:\\A\\\"></r><r p=\"C:\\B\"></r><r p=\"C:\\one.txt\"></r>", sink), 1)
        << sink.Dump();
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"),
              (Paths{u"C:\\", u"C:\\A\\", u"C:\\A\\a.txt", u"C:\\B\\", u"C:\\B\\b.txt", u"C:\\one.txt"}));
}

TEST_F(QorBackupTest, ASelectionOfNothingThatExistsFailsAndWritesNoVolume) {
    Sink sink;
    EXPECT_EQ(BackupList(u"<r p=\"C:\\nothing\\\"></r><r p=\"C:\\gone.txt\"></r>", sink), 0);
    // Each root gets its own line before the general one. The outcome names the first failed path
    // and keeps the cause "file not found".
    EXPECT_EQ(sink.Texts(NOTIFY_ERROR),
              (Paths{u"Failed to backup file 'C:\\nothing\\'", u"Failed to backup file 'C:\\gone.txt'",
                     u"Failed to create a backup directory"}))
        << sink.Dump();
    EXPECT_EQ(outcome.result, FILEWORK_FAILED);
    EXPECT_EQ(outcome.error, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(outcome.item.str(), u"C:\\nothing\\");
    // The run ends before the comment is written, so no volume may be left on the drive.
    for (auto& x : fs::directory_iterator(d)) EXPECT_NE(x.path().extension(), ".vyx") << x.path();

    // The first backup that finds something takes the first number.
    File("here.txt", "here");
    Sink ok;
    ASSERT_EQ(BackupList(u"<r p=\"C:\\nothing\\\"></r><r p=\"C:\\here.txt\"></r>", ok), 1) << ok.Dump();
    EXPECT_EQ(outcome.result, FILEWORK_SUCCEEDED);
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"), (Paths{u"C:\\", u"C:\\here.txt"}));
}

TEST_F(QorBackupTest, Filters) {
    File("pagefile.sys", "p");
    File("hiberfil.sys", "h");
    File("System Volume Information/x", "s");
    File("keep.txt", "k");
    File("src/pagefile.sys", "kept below the root");
    File("src/hidden.txt", "h");
    File("src/system.txt", "s");
    File("src/a.TMP", "t");
    File("src/b.bak", "b");
    File("src/c.txt", "c");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\src\\hidden.txt", FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\src\\system.txt", FILE_ATTRIBUTE_SYSTEM));
    WriteList(d + "/list.xml", u"<r p=\"C:\\\"></r>");

    BackupArgs a;
    a.excludeFlag = EXCLUDE_SYSTEM | EXCLUDE_HIDDEN | EXCLUDE_TYPE;
    // Blanks and dots around the list are trimmed away. a.TMP has to go as well, which shows that
    // extensions are compared without regard to case.
    a.excludeType = u" .tmp.bak. ";
    ASSERT_EQ(Backup(a), 1);
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"),
              (Paths{u"C:\\", u"C:\\keep.txt", u"C:\\src\\", u"C:\\src\\c.txt", u"C:\\src\\pagefile.sys"}));

    // Without the flags only the drive root's system files stay out.
    a.name = u"all";
    a.excludeFlag = 0;
    ASSERT_EQ(Backup(a), 1);
    EXPECT_EQ(Listing(u"D:\\all0.vyx"), (Paths{u"C:\\", u"C:\\keep.txt", u"C:\\src\\", u"C:\\src\\a.TMP",
                                               u"C:\\src\\b.bak", u"C:\\src\\c.txt", u"C:\\src\\hidden.txt",
                                               u"C:\\src\\pagefile.sys", u"C:\\src\\system.txt"}));
}

TEST_F(QorBackupTest, TheTemporaryFolderStaysOut) {
    const char* old = getenv("TMPDIR");
    // The value is copied because the pointer from getenv may not survive the setenv below.
    std::string saved = old ? old : "";
    fs::create_directories(c + "/tmp");
    setenv("TMPDIR", (c + "/tmp").c_str(), 1);
    WCHAR temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    File("tmp/t.txt", "t");
    File("keep/k.txt", "k");
    Sink sink;
    int r = BackupList(u"<r p=\"C:\\\"></r>", sink);
    // The variable belongs to the whole process, so it is put back before the first assertion: a
    // failed ASSERT leaves the test at once and would pass the change on to later tests.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(std::u16string(temp), u"C:\\tmp\\");
    ASSERT_EQ(r, 1) << sink.Dump();
    // The temporary folder is missing altogether, not merely listed as empty.
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"), (Paths{u"C:\\", u"C:\\keep\\", u"C:\\keep\\k.txt"}));
}

TEST_F(QorBackupTest, IncrementalFollowsTheDisk) {
    File("src/gone.txt", "gone");
    File("src/touched.txt", "same bytes");
    File("src/same.txt", "same");
    File("src/x.tmp", "excluded later");
    WriteList(d + "/list.xml", u"<r p=\"C:\\src\\\"></r>");
    ASSERT_EQ(Backup(BackupArgs{}), 1);

    fs::remove(c + "/src/gone.txt");
    // The bytes and the size stay the same and only the write time moves, two hours back. The
    // comparison asks for equal times, so an older one also causes the file to be stored again.
    fs::last_write_time(c + "/src/touched.txt",
                        fs::last_write_time(c + "/src/touched.txt") - std::chrono::hours(2));
    // A selection that no longer names src keeps what the rely backup held.
    WriteList(d + "/list.xml", u"<r p=\"C:\\other\\\"></r>");
    BackupArgs inc;
    inc.type = FILEBAK_INCREMENTAL;
    inc.excludeFlag = EXCLUDE_TYPE;
    inc.excludeType = u"tmp";
    Sink sink;
    ASSERT_EQ(Backup(inc, sink), 1) << sink.Dump();
    // gone.txt has left the disk and x.tmp falls to the new filter although the rely backup holds
    // both. same.txt is listed but its data stays in docs0.
    EXPECT_EQ(Listing(u"D:\\docs1.vyx"),
              (Paths{u"C:\\", u"C:\\src\\", u"C:\\src\\same.txt", u"C:\\src\\touched.txt"}));
    // Only the touched file is stored again.
    EXPECT_TRUE(sink.Has(NOTIFY_INFO, u"There are 1 files needed to backup..."));
}

TEST_F(QorBackupTest, AFileThatVanishesIsLeftOutAndTheBackupSucceeds) {
    File("src/a.txt", Text(5000));
    File("src/b.txt", Text(6000));
    File("src/c.txt", Text(7000));
    Sink sink;
    // The notice with the file count comes after the directory is built and before the first file
    // is read. Removing b.txt at that moment leaves an entry whose file can no longer be opened.
    sink.hook = [&](UINT code, const std::u16string& t) {
        if (code == NOTIFY_INFO && t.rfind(u"There are", 0) == 0) fs::remove(c + "/src/b.txt");
    };
    ASSERT_EQ(BackupList(u"<r p=\"C:\\src\\\"></r>", sink), 1) << sink.Dump();
    EXPECT_EQ(sink.Texts(NOTIFY_ERROR), (Paths{u"Failed to backup file 'C:\\src\\b.txt'"}));
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"),
              (Paths{u"C:\\", u"C:\\src\\", u"C:\\src\\a.txt", u"C:\\src\\c.txt"}));
    Sink restore;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", restore), 1) << restore.Dump();
    // c.txt was stored after the failed file, so reading it back shows that the failure did not
    // disturb the blocks behind it.
    EXPECT_EQ(testkit::read_file(e + "/out/[Drive C]/src/c.txt"), Text(7000));
}

TEST_F(QorBackupTest, AVolumeWriteErrorFailsTheBackup) {
    File("src/a.bin", Pattern(3000, 1));
    File("src/b.bin", Pattern(3000, 2));
    // Volume 1 cannot be created: a folder holds its name.
    fs::create_directories(d + "/docs1.vyx");
    WriteList(d + "/list.xml", u"<r p=\"C:\\src\\\"></r>");
    BackupArgs a;
    // With volumes this small a.bin does not fit into the first one, and the second cannot be
    // created.
    a.volume = 1024;
    Sink sink;
    EXPECT_EQ(Backup(a, sink), 0);
    EXPECT_TRUE(sink.Has(NOTIFY_ERROR, u"Failed to backup file 'C:\\src\\a.bin'")) << sink.Dump();
    EXPECT_TRUE(sink.Has(NOTIFY_ERROR, u"Failed to access directory data")) << sink.Dump();
    EXPECT_FALSE(sink.Has(NOTIFY_STATUS, u"C:\\src\\b.bin")); // the backup ended there
    // Volume 0 had already been written to when the error came, so its absence shows that a failed
    // run deletes its own files.
    EXPECT_FALSE(fs::exists(d + "/docs0.vyx"));
    EXPECT_FALSE(fs::exists(d + "/docs2.vyx"));
}

TEST_F(QorBackupTest, NamesThatDifferOnlyInCase) {
    File("src/Note.txt", "upper");
    File("src/note.txt", "lower");
    File("src/Sub/a.txt", "a");
    File("src/sub/b.txt", "b");
    Sink sink;
    ASSERT_EQ(BackupList(u"<r p=\"C:\\src\\\"></r>", sink), 1) << sink.Dump();
    // The first of each pair is kept; the second is reported, never dropped silently.
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"), (Paths{u"C:\\", u"C:\\src\\", u"C:\\src\\Note.txt",
                                                u"C:\\src\\Sub\\", u"C:\\src\\Sub\\a.txt"}));
    auto errors = sink.Texts(NOTIFY_ERROR);
    // The order of the two reports depends on how the folder is read, so they are sorted before
    // the comparison. The folder sub is reported without a closing backslash because it was turned
    // away as a name and never entered.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors,
              (Paths{u"Failed to backup file 'C:\\src\\note.txt'", u"Failed to backup file 'C:\\src\\sub'"}));

    Sink restore;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", restore), 1) << restore.Dump();
    // The contents tell which file of the pair was read: the data must belong to the name that was
    // kept.
    EXPECT_EQ(testkit::read_file(e + "/out/[Drive C]/src/Note.txt"), "upper");
    EXPECT_EQ(testkit::read_file(e + "/out/[Drive C]/src/Sub/a.txt"), "a");

    // An incremental run meets the same pair and keeps the same choice.
    Sink inc;
    // The rely backup's Note.txt enters the set before the disk is read, so note.txt again comes
    // second and is reported again.
    ASSERT_EQ(BackupList(u"<r p=\"C:\\src\\\"></r>", inc, FILEBAK_INCREMENTAL), 1) << inc.Dump();
    EXPECT_EQ(Listing(u"D:\\docs1.vyx"), Listing(u"D:\\docs0.vyx"));
    EXPECT_TRUE(inc.Has(NOTIFY_ERROR, u"Failed to backup file 'C:\\src\\note.txt'")) << inc.Dump();
}

TEST_F(QorBackupTest, PipesSocketsAndDevicesAreSkipped) {
    File("src/plain.txt", "plain");
    ASSERT_EQ(mkfifo((c + "/src/fifo").c_str(), 0644), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = c + "/src/sock";
    // A socket address holds only a short path, so a long test folder must fail here and not
    // overrun the copy below.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(s, (sockaddr*)&addr, sizeof addr), 0);
    // Making a device node needs rights the test may not have, so the result is only remembered
    // and decides at the end whether the test counts as skipped.
    bool device = mknod((c + "/src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    Sink sink;
    // Whole folder, and the pipe named on its own.
    int r = BackupList(u"<r p=\"C:\\src\\\"></r><r p=\"C:\\src\\fifo\"></r>", sink);
    close(s);
    ASSERT_EQ(r, 1) << sink.Dump();
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"), (Paths{u"C:\\", u"C:\\src\\", u"C:\\src\\plain.txt"}));
    // Skipping such a node is no failure: it appears in the trace, but the user sees no error
    // line.
    EXPECT_TRUE(sink.Texts(NOTIFY_ERROR).empty()) << sink.Dump();
    if (!device) GTEST_SKIP() << "no device node could be made here; pipe and socket were checked";
}

// A folder bound below itself: the loop is not followed.
class BindMount {
public:
    // Holds the mount for the length of a test. A refusal is remembered instead of reported, so
    // the test can ask ok() and skip.
    BindMount(const std::string& from, const std::string& to) : m_to(to) {
        m_ok = mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        // Unmounts only what was mounted. MNT_DETACH takes the mount out of the tree even if it is
        // still in use, and as a local object this runs before the fixture removes anything.
        if (m_ok) umount2(m_to.c_str(), MNT_DETACH);
    }
    bool ok() const { return m_ok; }

private:
    std::string m_to;
    bool m_ok = false;
};

TEST_F(QorBackupTest, FolderLoopsAreNotFollowed) {
    File("src/a.txt", "a");
    fs::create_directories(c + "/src/loop");
    BindMount bind(c + "/src", c + "/src/loop");
    if (!bind.ok()) GTEST_SKIP() << "bind mounts are not permitted here";
    // Confirms that the loop is really visible through the path; otherwise the test would pass
    // without a loop to detect.
    ASSERT_TRUE(fs::exists(c + "/src/loop/a.txt"));
    Sink sink;
    ASSERT_EQ(BackupList(u"<r p=\"C:\\src\\\"></r>", sink), 1) << sink.Dump();
    EXPECT_EQ(Listing(u"D:\\docs0.vyx"),
              (Paths{u"C:\\", u"C:\\src\\", u"C:\\src\\a.txt", u"C:\\src\\loop\\"}));
    // The bound folder has the same identity as src, which is being built at that moment. It stays
    // in the archive as an empty folder, and the user gets a warning, not an error.
    EXPECT_TRUE(sink.Has(NOTIFY_WARNING, u"Failed to backup file 'C:\\src\\loop\\'")) << sink.Dump();
}

} // namespace
