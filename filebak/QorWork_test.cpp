// The work objects: creation, requests, the thread, stop, retry answers, progress and the text table.
#include "QorError.h"
#include "QorFileStrings.h"
#include "QorLang.h"
#include "QorWork.h"
#include "work_testutil.h"
#include <future>

using namespace worktest;

namespace {

// Type 3 is refused with a null result, while the three WORK_ values give an idle object whose
// mode equals the type passed in. The last error is set to 0 first, so an old value cannot satisfy
// the check.
TEST(QorWorkStatic, CreateAndDestroy) {
    SetLastError(0);
    EXPECT_EQ(QorCreateWork(3), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(QorDestroyWork(nullptr));
    for (DWORD type : {WORK_BACKUP, WORK_RESTORE, WORK_VALIDATE}) {
        IQorWork* w = QorCreateWork(type);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(w->IsRunning());
        EXPECT_EQ(static_cast<CQorWork*>(w)->GetMode(), (int)type);
        EXPECT_TRUE(QorDestroyWork(w));
    }
}

TEST(QorWorkStatic, SecondsLeft) {
    // 750 bytes left at 250 bytes per 2,000 ms: 6.5 s, sent as 6.
    EXPECT_EQ(CQorWork::LeftTime(1000, 250, 2000), 6);
    // With nothing done or no time passed there is no rate to work from, so the answer is 0, as it
    // is below once the whole 1,000 bytes are done.
    EXPECT_EQ(CQorWork::LeftTime(1000, 0, 2000), 0);
    EXPECT_EQ(CQorWork::LeftTime(1000, 250, 0), 0);
    EXPECT_EQ(CQorWork::LeftTime(1000, 1000, 5000), 0);
}

TEST(QorWorkStatic, TextTable) {
    EXPECT_EQ(std::u16string(CQorWork::Text(STR_USER_ABORT)), u"User aborted the operation");
    EXPECT_EQ(std::u16string(CQorWork::Text(STR_NEW_FILE_FAIL)), u"Failed to create file '%s'.\nCause: %s");
    EXPECT_EQ(std::u16string(CQorWork::Text(STR_RESTORE)), u"Restore");
    // Valid indexes run from 0 to 33. 34 is one past the end and -1 lies before the start, and
    // both give a fixed text instead of reading outside the table.
    EXPECT_EQ(std::u16string(CQorWork::Text(34)), u"Invalid Index");
    EXPECT_EQ(std::u16string(CQorWork::Text(-1)), u"Invalid Index");
    const QORSTR* table = QorFileStringTable();
    int n = 0;
    while (table[n].key) ++n;
    EXPECT_EQ(n, 34);
    // The key at an STR_ index must be that constant's own name; an entry added or left out on one
    // side alone would shift the texts after it.
    EXPECT_EQ(std::u16string(table[STR_BAK_GET_RELY_DIRDATA_FAIL].key), u"STR_BAK_GET_RELY_DIRDATA_FAIL");
}

// The strings c, d and e are the folders behind drives C:, D: and E:, so a file written to d +
// "/list.xml" is named D:\list.xml in a request. Sources lie on C:, volumes and lists on D:,
// restored files on E:.
class QorWorkTest : public WorkTest {
protected:
    void SetUp() override {
        WorkTest::SetUp();
        // Eight files of 20,000 bytes, each with its own pattern number, give 160,000 bytes to
        // back up. The empty file adds a name and no bytes, which the progress test needs.
        for (int i = 0; i < 8; ++i) File(qor_formatA("src/f%d.bin", i), Pattern(20000, i));
        File("src/empty.txt", "");
        WriteList(d + "/list.xml", u"<r p=\"C:\\src\\\"></r>");
        WriteList(d + "/restore.xml", u"<d n=\"C:\"></d>");
        fs::create_directories(e + "/out");
    }
    _FILE_BACKUP_SETTING_ Request(const WCHAR* comment = u"") {
        _FILE_BACKUP_SETTING_ s{};
        s.Path = u"D:\\";
        s.Basename = u"docs";
        s.ListFile = u"D:\\list.xml";
        s.ExcludeType = u"";
        // 1,048,576 bytes is more than the 160,000 bytes of sources, so the backup fits in
        // docs0.vyx, the name that later tests open.
        s.MaxFileSize = 1 << 20;
        s.BackType = 1;
        s.CompressLevel = 1;
        s.Comment = comment;
        return s;
    }
    static bool Volumes(const std::string& folder) {
        for (auto& x : fs::directory_iterator(folder))
            if (x.path().extension() == ".vyx") return true;
        return false;
    }
};

TEST_F(QorWorkTest, RequestsRefusedBeforeTheThreadStarts) {
    struct Case {
        const char* what;
        std::function<void(_FILE_BACKUP_SETTING_&)> change;
        DWORD error; // 0: any error
    };
    std::u16string longComment(ARC_MAX_COMMENT_CHARS + 1, u'x');
    WriteText(d + "/noroot.xml", u"<a></a>");
    const Case cases[] = {
        {"missing folder", [](auto& s) { s.Path = u"D:\\nope"; }, 0},
        {"blank base name", [](auto& s) { s.Basename = u"  "; }, (DWORD)ERROR_INVALID_PARAMETER},
        {"type 0", [](auto& s) { s.BackType = 0; }, (DWORD)ERROR_INVALID_PARAMETER},
        {"type 4", [](auto& s) { s.BackType = 4; }, (DWORD)ERROR_INVALID_PARAMETER},
        {"missing list", [](auto& s) { s.ListFile = u"D:\\none.xml"; }, 0},
        {"list without QorFile", [](auto& s) { s.ListFile = u"D:\\noroot.xml"; }, 0},
        {"comment too long", [&](auto& s) { s.Comment = longComment.c_str(); },
         (DWORD)ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Each case begins with a good request and spoils one field, so a refusal can be put down
        // to that field.
        _FILE_BACKUP_SETTING_ s = Request();
        c.change(s);
        Sink sink;
        IQorWork* w = QorCreateWork(WORK_BACKUP);
        SetLastError(0);
        EXPECT_FALSE(w->Start(&s, &sink)) << c.what;
        DWORD err = GetLastError();
        EXPECT_NE(err, 0u) << c.what;
        if (c.error) {
            EXPECT_EQ(err, c.error) << c.what;
        }
        EXPECT_FALSE(w->IsRunning());
        EXPECT_TRUE(sink.messages.empty()) << c.what; // BeforeWork has no sink yet
        FILEWORK_OUTCOME o;
        SetLastError(0);
        // A refused Start does not count as a run, so there is no outcome to read; a null outcome
        // pointer is refused too.
        EXPECT_FALSE(QorGetWorkOutcome(w, &o)) << c.what; // it has not run
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(QorGetWorkOutcome(w, nullptr));
        EXPECT_TRUE(QorDestroyWork(w));
        EXPECT_FALSE(Volumes(d)) << c.what;
    }

    // The longest comment that fits is stored whole.
    std::u16string comment(ARC_MAX_COMMENT_CHARS, u'c');
    _FILE_BACKUP_SETTING_ s = Request(comment.c_str());
    Sink sink;
    ASSERT_EQ(Run(WORK_BACKUP, &s, sink), 1) << sink.Dump();
    BAKFILE_INFO info;
    ASSERT_TRUE(QorGetFileBakInfo(u"D:\\docs0.vyx", info));
    EXPECT_EQ(info.comment.str(), comment);
}

TEST_F(QorWorkTest, RestoreRequestsRefused) {
    ASSERT_EQ(Backup(BackupArgs{}), 1);
    struct Case {
        const char* what;
        std::function<void(_FILE_RESTORE_SETTING_&)> change;
        DWORD error;
    };
    const Case cases[] = {
        {"missing volume", [](auto& s) { s.Basename = u"docs7.vyx"; }, (DWORD)ERROR_FILE_NOT_FOUND},
        {"not a volume name", [](auto& s) { s.Basename = u"list.xml"; }, (DWORD)ERR_BAKNAME},
        {"overwrite 3", [](auto& s) { s.OverWrite = 3; }, (DWORD)ERROR_INVALID_PARAMETER},
        {"missing destination", [](auto& s) { s.DestPath = u"E:\\nope"; }, 0},
        {"missing list", [](auto& s) { s.ListFile = u"D:\\none.xml"; }, 0},
    };
    for (const Case& c : cases) {
        _FILE_RESTORE_SETTING_ s{};
        s.Path = u"D:\\";
        s.Basename = u"docs0.vyx";
        s.ListFile = u"D:\\restore.xml";
        s.DestPath = u"E:\\out";
        c.change(s);
        Sink sink;
        // Run gives -2 when Start itself refuses, and startError holds the last error of that
        // refusal.
        EXPECT_EQ(Run(WORK_RESTORE, &s, sink), -2) << c.what;
        EXPECT_NE(startError, 0u) << c.what;
        if (c.error) {
            EXPECT_EQ(startError, c.error) << c.what;
        }
    }
}

// The hook holds the work at its first NOTIFY_INFO message until release is set. In between, the
// work is running and cannot finish, so Start, QorDestroyWork and QorGetWorkOutcome must each fail
// with ERR_RUNNING, whatever the timing.
TEST_F(QorWorkTest, StartWhileRunningAndDestroyInsideFinished) {
    _FILE_BACKUP_SETTING_ s = Request();
    IQorWork* w = QorCreateWork(WORK_BACKUP);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::promise<void> blocked;
    std::atomic<bool> first{true};
    Sink sink;
    sink.hook = [&](UINT code, const std::u16string&) {
        // Setting a promise twice throws, so exchange lets just the first info message in here;
        // later ones pass without blocking.
        if (code == NOTIFY_INFO && first.exchange(false)) {
            blocked.set_value();
            go.wait();
        }
    };
    std::promise<int> destroyed;
    sink.finished = [&](int r) {
        // The outcome is there when Finished comes, and the caller may destroy the work from here.
        FILEWORK_OUTCOME o;
        bool read = QorGetWorkOutcome(w, &o) && o.result == FILEWORK_SUCCEEDED;
        // Passes on the result when the outcome could be read and the destroy succeeded, otherwise
        // -1, which fails the check for 1 below.
        destroyed.set_value(read && QorDestroyWork(w) ? r : -1);
    };
    ASSERT_TRUE(w->Start(&s, &sink));
    blocked.get_future().wait();
    EXPECT_TRUE(w->IsRunning());
    SetLastError(0);
    EXPECT_FALSE(w->Start(&s, &sink));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_RUNNING);
    SetLastError(0);
    EXPECT_FALSE(QorDestroyWork(w));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_RUNNING);
    FILEWORK_OUTCOME o;
    SetLastError(0);
    EXPECT_FALSE(QorGetWorkOutcome(w, &o));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_RUNNING);
    // From here on w may be destroyed at any moment by the finished callback, so nothing below
    // touches it.
    release.set_value();
    EXPECT_EQ(destroyed.get_future().get(), 1);
    EXPECT_EQ(sink.Wait(), 1);
    EXPECT_TRUE(fs::exists(d + "/docs0.vyx"));
}

TEST_F(QorWorkTest, StopBeforeTheFirstFileAndRunAgain) {
    _FILE_BACKUP_SETTING_ s = Request();
    IQorWork* w = QorCreateWork(WORK_BACKUP);
    Sink sink;
    sink.hook = [&](UINT code, const std::u16string& t) {
        if (code == NOTIFY_INFO && t == u"Backup starts ...") w->Stop();
    };
    ASSERT_TRUE(w->Start(&s, &sink));
    // Result 0 is a stopped run, as opposed to the 1 of success; the outcome reports it as
    // FILEWORK_CANCELED with ERROR_CANCELLED.
    EXPECT_EQ(sink.Wait(), 0);
    auto errors = sink.Texts(NOTIFY_ERROR);
    ASSERT_FALSE(errors.empty()) << sink.Dump();
    for (auto& t : errors) EXPECT_EQ(t, u"User aborted the operation");
    EXPECT_TRUE(sink.Texts(NOTIFY_STATUS).empty());
    EXPECT_TRUE(sink.Has(NOTIFY_INFO, u"Backup stopped"));
    EXPECT_FALSE(Volumes(d));
    FILEWORK_OUTCOME o;
    ASSERT_TRUE(QorGetWorkOutcome(w, &o));
    EXPECT_EQ(o.result, FILEWORK_CANCELED);
    EXPECT_EQ(o.error, (DWORD)ERROR_CANCELLED);

    // The next run starts afresh.
    Sink again;
    // The same object runs the same request again with a sink that does not stop it. A stop flag
    // or error count left from the first run would show here as a 0 or a nonzero failedItems.
    ASSERT_TRUE(w->Start(&s, &again));
    EXPECT_EQ(again.Wait(), 1) << again.Dump();
    EXPECT_TRUE(again.Texts(NOTIFY_ERROR).empty());
    ASSERT_TRUE(QorGetWorkOutcome(w, &o));
    EXPECT_EQ(o.result, FILEWORK_SUCCEEDED);
    EXPECT_EQ(o.failedItems, 0u);
    EXPECT_TRUE(QorDestroyWork(w));
    EXPECT_TRUE(fs::exists(d + "/docs0.vyx"));
}

TEST_F(QorWorkTest, StopDuringTheFilesRemovesTheVolumes) {
    _FILE_BACKUP_SETTING_ s = Request();
    s.MaxFileSize = 4096;
    IQorWork* w = QorCreateWork(WORK_BACKUP);
    Sink sink;
    int files = 0;
    sink.hook = [&](UINT code, const std::u16string&) {
        if (code == NOTIFY_STATUS && ++files == 3) w->Stop();
    };
    ASSERT_TRUE(w->Start(&s, &sink));
    EXPECT_EQ(sink.Wait(), 0);
    // The count stays at 3: after the stop no further status message comes.
    EXPECT_EQ(files, 3);
    EXPECT_TRUE(sink.Has(NOTIFY_ERROR, u"User aborted the operation"));
    EXPECT_FALSE(Volumes(d));
    EXPECT_TRUE(QorDestroyWork(w));
}

TEST_F(QorWorkTest, RetryAnswersWhenAVolumeIsMissing) {
    BackupArgs a;
    a.volume = 8192;
    ASSERT_EQ(Backup(a), 1);
    int main = 0;
    while (fs::exists(d + qor_formatA("/docs%d.vyx", main + 1))) ++main;
    // The loop leaves main at the highest volume number. It must exceed 3 so that docs1.vyx is a
    // middle volume: the archive still opens from its main volume and the gap shows up while
    // reading.
    ASSERT_GT(main, 3);
    std::u16string mainName = qor_format(u"docs%d.vyx", main);
    fs::rename(d + "/docs1.vyx", d + "/away");

    // Retry once the volume is back: everything is restored.
    Sink retry;
    int asked = 0;
    retry.retry = [&](const std::u16string& q) {
        EXPECT_EQ(q.rfind(u"Failed to open volume 'D:\\docs1.vyx'.\nCause: ", 0), 0u) << narrow(q);
        // The volume is put back during the first question, before the answer, so the reopening
        // succeeds and no second question comes.
        if (++asked == 1) fs::rename(d + "/away", d + "/docs1.vyx");
        // The answers are the Windows button codes: 4 retries, 5 ignores and 2 cancels.
        return 4;
    };
    ASSERT_EQ(Restore(mainName, u"E:\\out", retry), 1) << retry.Dump();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(testkit::tree(e + "/out/[Drive C]/src"), testkit::tree(c + "/src"));
    fs::rename(d + "/docs1.vyx", d + "/away");

    // Ignore: the files in the missing volume fail, the rest is restored, the work succeeds.
    fs::create_directories(e + "/ignore");
    Sink ignore;
    ignore.retry = [](const std::u16string&) { return 5; };
    ASSERT_EQ(Restore(mainName, u"E:\\ignore", ignore), 1) << ignore.Dump();
    auto errors = ignore.Texts(NOTIFY_ERROR);
    EXPECT_FALSE(errors.empty());
    for (auto& t : errors) EXPECT_EQ(t.rfind(u"Failed to Restore file 'C:\\src\\f", 0), 0u) << narrow(t);
    // Fewer entries than the source but more than one: the restore went on past the files that
    // failed.
    EXPECT_LT(testkit::tree(e + "/ignore/[Drive C]/src").size(), testkit::tree(c + "/src").size());
    EXPECT_GT(testkit::tree(e + "/ignore/[Drive C]/src").size(), 1u);

    // Cancel stops the work.
    fs::create_directories(e + "/cancel");
    Sink cancel;
    int questions = 0;
    cancel.retry = [&](const std::u16string&) {
        ++questions;
        return 2;
    };
    EXPECT_EQ(Restore(mainName, u"E:\\cancel", cancel), 0);
    EXPECT_EQ(questions, 1);
    for (auto& t : cancel.Texts(NOTIFY_ERROR)) EXPECT_EQ(t, u"User aborted the operation");
    EXPECT_TRUE(cancel.Has(NOTIFY_INFO, u"Restore stopped"));
}

TEST_F(QorWorkTest, ProgressReachesTheWholeAndZeroTotalsSendNone) {
    Sink sink;
    ASSERT_EQ(Backup(BackupArgs{}, sink), 1) << sink.Dump();
    ASSERT_FALSE(sink.progress.empty());
    // pos packs two percentages, one in the low 16 bits and one above them. Both at 100 make 100 x
    // 65,536 + 100 = 6,553,700.
    for (auto& [pos, secs] : sink.progress) {
        EXPECT_LE(pos & 0xFFFF, 100);
        EXPECT_LE(pos >> 16, 100);
        EXPECT_GE(secs, 0);
    }
    EXPECT_EQ(sink.progress.back().first & 0xFFFF, 100);
    EXPECT_EQ(sink.progress.back().first >> 16, 100);

    Sink restore;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\out", restore), 1) << restore.Dump();
    ASSERT_FALSE(restore.progress.empty());
    EXPECT_EQ(restore.progress.back().first & 0xFFFF, 100);

    // A restore of empty files alone has nothing to count.
    WriteList(d + "/restore.xml", u"<d n=\"C:\"><d n=\"src\">|empty.txt|</d></d>");
    fs::create_directories(e + "/empty");
    Sink none;
    ASSERT_EQ(Restore(u"docs0.vyx", u"E:\\empty", none), 1) << none.Dump();
    // The list picks out just the empty file, so the total is 0 bytes: the file is created, no
    // progress is sent and f0.bin is left out.
    EXPECT_TRUE(none.progress.empty());
    EXPECT_TRUE(fs::exists(e + "/empty/[Drive C]/src/empty.txt"));
    EXPECT_FALSE(fs::exists(e + "/empty/[Drive C]/src/f0.bin"));
}

} // namespace
