// File handles: CreateFileW dispositions and flags, I/O and positions, share modes, delete on close,
// inheritable and inherited handles, pipes.
#include "kobject.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Fixture for the tests of the Win32-style file calls: a test opens or changes a file through
// drive D: and checks the outcome from the host side, in the folder behind that drive. D() and H()
// give the two names of one file, so content can be prepared or read back without the calls under
// test. Googletest builds a new fixture for each test, so pc and host are set up afresh before
// each body runs.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        host = pc.add_drive('D');
        pc.install();
    }
    // Takes a path relative to the drive, with backslashes: nope\f.txt becomes D:\nope\f.txt. The
    // result is a temporary, so a c_str() taken from it lasts only to the end of the full
    // expression, which is long enough for a call that takes it as an argument.
    std::u16string D(std::u16string_view rel) const { return u"D:\\" + std::u16string(rel); }
    std::string H(const std::string& rel) const { return host + "/" + rel; }
    bool exists(const std::string& rel) const { return std::filesystem::exists(H(rel)); }

    // Opens a file on D: without security attributes or a template. A failure comes back as
    // INVALID_HANDLE_VALUE with the reason in GetLastError(), and an opened handle is the caller's
    // to close. Inside the fixture this name hides the POSIX function, which is why tests that
    // want a descriptor write ::open.
    HANDLE open(std::u16string_view rel, DWORD access, DWORD share, DWORD disp, DWORD flags = 0) {
        return CreateFileW(D(rel).c_str(), access, share, nullptr, disp, flags, nullptr);
    }

    testkit::VirtualPC pc;
    // Filled by SetUp() from add_drive(), so H() and exists() give useful paths only after that.
    std::string host;
};

// Reads from the current position, without rewinding, in pieces of up to 4096 bytes. The loop ends
// on a read of 0 bytes and also on a failed read, so an error shows up only as missing content in
// the caller's comparison. The handle stays open.
std::string read_all(HANDLE h) {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
    return out;
}

TEST_F(Files, WriteSeekReadAndSizeRoundTrip) {
    HANDLE h = open(u"data.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_DISK);

    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    // A move of 0 from the current position tells the position.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 11u);

    // Offset 6 is the 'w' of "hello world", so the 5-byte read returns "world" and leaves the
    // position at 11, the end of the file, which the next read relies on.
    LARGE_INTEGER to{}, pos{};
    to.QuadPart = 6;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
    EXPECT_EQ(pos.QuadPart, 6);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, 5, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    // 0 bytes at the end of the file is success.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);

    // Extend to 9,216 bytes past a 32-bit position and back.
    to.QuadPart = 9216;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    // The end of the file is set at the current position, so the move to 9216 has to come first.
    // The file grows from 11 bytes to 9216.
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 9216);
    // Starts at a value the size cannot have, so the 0 checked below must have been written by the
    // call.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 9216u);
    EXPECT_EQ(high, 0u);
    // One byte back from the end: 9216 - 1 = 9215.
    to.QuadPart = -1;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, 9215);

    // 64-bit positions through the high part.
    LONG hi = 1;
    // The high part 1 and the low part 16 make 4294967296 + 16 = 4294967312. The low half is
    // returned and the high half is written back through hi. The position is now far beyond the
    // end, but moving there does not grow the file, as the size check after closing shows.
    EXPECT_EQ(SetFilePointer(h, 16, &hi, FILE_BEGIN), 16u);
    EXPECT_EQ(hi, 1);
    to.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_CURRENT));
    EXPECT_EQ(pos.QuadPart, (1LL << 32) + 16);
    // Without the high part a position beyond 32 bits is refused.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    to.QuadPart = -1;
    // A target before the start of the file is refused with an error of its own, distinct from the
    // one for a position that does not fit.
    EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
    EXPECT_TRUE(FlushFileBuffers(h));
    ASSERT_TRUE(CloseHandle(h));

    // Read from the host after closing: the size is still 9216 in spite of the far seek, and all
    // that follows the 11 written bytes is zeros.
    std::string bytes = testkit::read_file(H("data.bin"));
    ASSERT_EQ(bytes.size(), 9216u);
    EXPECT_EQ(bytes.substr(0, 11), "hello world");
    EXPECT_EQ(bytes.find_first_not_of('\0', 11), std::string::npos);
}

TEST_F(Files, EmptyFileSizeIsZero) {
    HANDLE h = open(u"empty", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    // A nonzero start value, so a call that returned TRUE without storing the size would be
    // noticed.
    size.QuadPart = 99;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 0);
    CloseHandle(h);
}

// Runs the five dispositions, each with the file present and absent. A successful open can still
// report ERROR_ALREADY_EXISTS: CREATE_ALWAYS over "old" succeeds, sets that error and leaves an
// empty file, while OPEN_ALWAYS sets the same error but keeps "old".
TEST_F(Files, Dispositions) {
    struct Case {
        DWORD disposition;
        bool existsBefore;
        bool ok;
        DWORD error;       // after the call (ERROR_SUCCESS or ERROR_ALREADY_EXISTS on success)
        const char* after; // content afterwards, nullptr: no file
    } cases[] = {
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.existsBefore);
        // Makes the rows independent of each other. Removing a file that is not there is no error
        // for std::filesystem::remove.
        std::filesystem::remove(H("f.txt"));
        if (c.existsBefore) testkit::write_file(H("f.txt"), "old");
        HANDLE h = open(u"f.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, c.disposition);
        // Taken at once, because the calls further down may change the last error.
        DWORD err = GetLastError();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
        EXPECT_EQ(err, c.error);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // A null pointer means that no file may exist, which differs from "", a file that exists
        // and is empty.
        if (c.after)
            EXPECT_EQ(testkit::read_file(H("f.txt")), c.after);
        else
            EXPECT_FALSE(exists("f.txt"));
    }
    // A missing folder on the way is a path that is not found.
    EXPECT_EQ(open(u"nope\\f.txt", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, NamesMatchWithoutRegardToCase) {
    std::filesystem::create_directories(H("Logs"));
    testkit::write_file(H("Logs/Trace.TXT"), "abc");
    // Both the folder and the file are spelled in another case than on the host, so each part of
    // the path has to be matched without regard to case.
    HANDLE h = open(u"LOGS\\trace.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(read_all(h), "abc");
    CloseHandle(h);
    // Z: is the host's root.
    std::u16string z = u"Z:" + qor_from_utf8(H("Logs/Trace.TXT"));
    for (auto& c : z)
        if (c == u'/') c = u'\\';
    h = CreateFileW(z.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

// Each row must fail with its own error. Dispositions 0 and 6 lie just outside the valid range of
// 1 to 5, and TRUNCATE_EXISTING is refused here because the handle asks for no write access.
TEST_F(Files, RefusedParameters) {
    struct Case {
        const char16_t* name;
        DWORD access, disposition, flags;
        DWORD error;
    } cases[] = {
        {u"D:\\a.txt", GENERIC_READ, OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, ERROR_NOT_SUPPORTED},
        {u"D:\\a.txt", GENERIC_READ, OPEN_ALWAYS, FILE_FLAG_POSIX_SEMANTICS, ERROR_NOT_SUPPORTED},
        {u"D:\\a.txt", GENERIC_READ, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, ERROR_NOT_SUPPORTED},
        {u"D:\\a.txt", GENERIC_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_ENCRYPTED, ERROR_NOT_SUPPORTED},
        {u"D:\\a.txt", GENERIC_EXECUTE, OPEN_ALWAYS, 0, ERROR_NOT_SUPPORTED},
        {u"D:\\a.txt", FILE_APPEND_DATA, OPEN_ALWAYS, 0, ERROR_NOT_SUPPORTED},
        {u"D:\\a.txt", GENERIC_READ, 0, 0, ERROR_INVALID_PARAMETER},
        {u"D:\\a.txt", GENERIC_READ, 6, 0, ERROR_INVALID_PARAMETER},
        {u"D:\\a.txt", GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_INVALID_PARAMETER},
        {u"D:\\a*.txt", GENERIC_WRITE, CREATE_ALWAYS, 0, ERROR_INVALID_NAME},
        {u"D:\\a?.txt", GENERIC_WRITE, CREATE_ALWAYS, 0, ERROR_INVALID_NAME},
        {u"\\\\.\\PHYSICALDRIVE0", GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\D:", GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {u"Q:\\a.txt", GENERIC_WRITE, CREATE_ALWAYS, 0, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << qor_to_utf8(c.name) << " flags " << std::hex << c.flags);
        HANDLE h = CreateFileW(c.name, c.access, FILE_SHARE_READ, nullptr, c.disposition, c.flags, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Many rows use OPEN_ALWAYS on this name, which would create the file if the parameters were
    // accepted, so its absence shows that no refused call left a file behind.
    EXPECT_FALSE(exists("a.txt"));
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(Files, AccessOfTheHandleIsChecked) {
    testkit::write_file(H("r.txt"), "data");
    // Both opens share reading and writing, so the two handles can exist side by side, one with
    // each right.
    HANDLE r = open(u"r.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    HANDLE w = open(u"r.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    char buf[8];
    // Set to 1 so that the 0 expected after the refused write shows that the call clears the count
    // even when it fails.
    DWORD n = 1;
    EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(ReadFile(w, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(r));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // Every call is synchronous.
    OVERLAPPED* ov = reinterpret_cast<OVERLAPPED*>(buf);
    EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(WriteFile(w, "x", 1, &n, ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    CloseHandle(r);
    CloseHandle(w);
    // Closed handles are gone.
    EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // None of the refused writes or the refused SetEndOfFile has touched the content.
    EXPECT_EQ(testkit::read_file(H("r.txt")), "data");
}

// Two opens of one file and whether the second succeeds. The check runs both ways: what each open
// asks for must be shared by the other. For example, a writer sharing reading, followed by a
// reader sharing only reading, fails: the first allows the reader, but the second does not allow
// the writer already there. Delete on close counts as asking for deletion.
struct ShareCase {
    DWORD access1, share1, flags1;
    DWORD access2, share2, flags2;
    bool secondOpens;
};

// One table for two tests, so opens within a process and between processes are held to the same
// rules. Each first open must succeed on its own, since both tests stop if it does not.
std::vector<ShareCase> share_cases() {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    return {
        {R, SR, 0, R, SR, 0, true},
        {R, SR, 0, W, SR, 0, false}, // the first does not share writing
        {R, SR, 0, W, SR | SW, 0, false},
        {W, SR, 0, R, SR, 0, false}, // a writer is there: the reader must share writing
        {W, SR, 0, R, SR | SW, 0, true},
        {W, SR, 0, W, SR | SW, 0, false}, // a second writer
        {RW, SR | SW, 0, RW, SR | SW, 0, true},
        {R, 0, 0, R, SR, 0, false}, // exclusive
        {R, SR | SW, 0, RW, SR | SW, 0, true},
        {0, 0, 0, R, 0, 0, true}, // an open for attributes only takes no part
        {R, 0, 0, 0, 0, 0, true},
        {RW, SR, FILE_FLAG_DELETE_ON_CLOSE, R, SR, 0, false}, // deleting needs FILE_SHARE_DELETE
        {RW, SR, FILE_FLAG_DELETE_ON_CLOSE, R, SR | SW | SD, 0, true},
        {R, SR, 0, R, SR | SD, FILE_FLAG_DELETE_ON_CLOSE, false},
    };
}

TEST_F(Files, ShareModesBetweenOpens) {
    for (const ShareCase& c : share_cases()) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2);
        testkit::write_file(H("s.txt"), "shared");
        HANDLE a = open(u"s.txt", c.access1, c.share1, OPEN_EXISTING, c.flags1);
        ASSERT_NE(a, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE b = open(u"s.txt", c.access2, c.share2, OPEN_EXISTING, c.flags2);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens);
        if (b == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        else
            CloseHandle(b);
        CloseHandle(a);
        // The second open is tried again below with OPEN_EXISTING, which needs a file to be there.
        if (!exists("s.txt")) testkit::write_file(H("s.txt"), "shared"); // deleted on close
        if (b == INVALID_HANDLE_VALUE) {
            // Once the first is closed, the second gets in.
            b = open(u"s.txt", c.access2, c.share2, OPEN_EXISTING, c.flags2);
            EXPECT_NE(b, INVALID_HANDLE_VALUE);
            CloseHandle(b);
        }
    }
}

// The first open is another process's: the same rules hold, and so do the delete and rename checks.
// Half the holders end by SIGKILL: a process that dies leaves no share behind.
TEST_F(Files, ShareModesHoldBetweenProcesses) {
    int round = 0;
    for (const ShareCase& c : share_cases()) {
        if (c.flags1 & FILE_FLAG_DELETE_ON_CLOSE) continue; // the holder's close deletes the file
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2);
        testkit::write_file(H("p.txt"), "shared");
        // Two pipes keep the processes in step: the child reports on ready once its open has been
        // tried, and waits on done while holding the handle. Without the first, the parent could
        // open the file before the child does.
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HANDLE a = open(u"p.txt", c.access1, c.share1, OPEN_EXISTING, c.flags1);
            const char r = a != INVALID_HANDLE_VALUE ? 'y' : 'n';
            if (write(ready[1], &r, 1) != 1) _exit(2);
            char x;
            if (read(done[0], &x, 1) != 1) _exit(3);
            CloseHandle(a);
            // _exit ends the child without running destructors or exit handlers, so it does not
            // tear down the fixture or the test runner state it copied from the parent.
            _exit(0);
        }
        // With the parent's copy of the write end closed, the read below returns 0 if the child
        // dies before answering, instead of blocking for good.
        close(ready[1]);
        close(done[0]);
        char r = 0;
        const ssize_t got = read(ready[0], &r, 1);
        // Comes before the assertions, because a failed ASSERT leaves the test at once and the
        // child would stay behind waiting on its pipe.
        if (got != 1 || r != 'y') kill(pid, SIGKILL);
        ASSERT_EQ(got, 1);
        ASSERT_EQ(r, 'y');
        HANDLE b = open(u"p.txt", c.access2, c.share2, OPEN_EXISTING, c.flags2);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens);
        if (b == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        else
            CloseHandle(b);
        if (!exists("p.txt")) testkit::write_file(H("p.txt"), "shared"); // our delete on close
        // A rename or delete is blocked by a holder that has some access and does not share
        // deletion. In the rows that get here no first open shares deletion, so only the holder
        // with access 0 lets the rename through.
        const bool holdsDelete = c.access1 != 0 && !(c.share1 & FILE_SHARE_DELETE);
        EXPECT_EQ(MoveFileW(D(u"p.txt").c_str(), D(u"q.txt").c_str()) == FALSE, holdsDelete);
        if (holdsDelete) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
            EXPECT_FALSE(DeleteFileW(D(u"p.txt").c_str()));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        } else {
            // Puts the name back, since the last open of the round expects p.txt.
            ASSERT_TRUE(MoveFileW(D(u"q.txt").c_str(), D(u"p.txt").c_str()));
        }
        // Odd rounds kill the holder while its handle is open; even rounds send the byte that
        // makes it close the handle and exit normally.
        if (++round % 2) {
            kill(pid, SIGKILL);
        } else {
            ASSERT_EQ(write(done[1], "x", 1), 1);
        }
        int status = 0;
        // The holder must be gone before the next open, or its share could still be in force.
        // After that the second open succeeds in every row, whichever way the holder ended.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        for (int fd : {ready[0], done[1]}) close(fd);
        b = open(u"p.txt", c.access2, c.share2, OPEN_EXISTING, c.flags2);
        EXPECT_NE(b, INVALID_HANDLE_VALUE);
        CloseHandle(b);
    }
}

// Writers in several processes that open at the same moment: never two at once.
TEST_F(Files, ExclusiveOpenHasOneHolderAcrossProcesses) {
    testkit::write_file(H("one.dat"), "");
    const std::string count = H("holders");
    testkit::write_file(count, "");
    std::vector<pid_t> pids;
    for (int k = 0; k < 4; ++k) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failed expectation in a forked child would not reach the parent's test result, so
            // problems are collected here and returned as the exit status.
            int bad = 0;
            for (int i = 0; i < 150; ++i) {
                // Sharing reading is enough to exclude the others: they all ask for writing, which
                // no holder shares.
                HANDLE h = open(u"one.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
                if (h == INVALID_HANDLE_VALUE) {
                    // Losing the race is normal, but only with a sharing violation; any other
                    // error marks the child as failed.
                    bad |= GetLastError() != ERROR_SHARING_VIOLATION;
                    continue;
                }
                // While we hold it, nobody else may: the marker file is ours alone.
                const int m = ::open(count.c_str(), O_WRONLY | O_APPEND);
                if (::write(m, "+", 1) != 1) bad = 1;
                struct stat st {};
                fstat(m, &st);
                ::close(m);
                DWORD n = 0;
                char b = 0;
                ReadFile(h, &b, 1, &n, nullptr);
                bad |= n != 0; // the file is empty: no other holder wrote into it
                // The byte stays in the file only while the handle is held. A second holder let in
                // during that time could read it and would report the overlap.
                WriteFile(h, "x", 1, &n, nullptr);
                // The end of the file is set at the current position, which is 1 after the write,
                // so it must go back to 0 to leave the file empty for the next holder.
                SetFilePointer(h, 0, nullptr, FILE_BEGIN);
                SetEndOfFile(h);
                CloseHandle(h);
            }
            _exit(bad);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // At least one open must have succeeded, otherwise the test would pass with every attempt
    // refused.
    EXPECT_GT(testkit::read_file(count).size(), 0u);
}

TEST_F(Files, ExclusiveOpenHasOneHolderAcrossThreads) {
    testkit::write_file(H("lock.dat"), "");
    // holders counts the threads inside at the moment, most keeps the highest count seen and wins
    // counts the successful opens.
    std::atomic<int> holders{0}, most{0}, wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                HANDLE h = open(u"lock.dat", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
                if (h == INVALID_HANDLE_VALUE) {
                    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
                    continue;
                }
                int now = ++holders;
                int m = most.load();
                // Raises most to now unless it is already as high. A failed exchange loads the
                // current value into m, so the loop ends either when the store succeeds or when
                // another thread has stored at least as much.
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                ++wins;
                // Must come before CloseHandle: once the handle is closed another thread can get
                // in, and it would count 2 holders if this one were still included.
                --holders;
                CloseHandle(h);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(wins.load(), 0);
}

TEST_F(Files, RefusedOpenLeavesTheFileAlone) {
    testkit::write_file(H("keep.txt"), "contents");
    HANDLE a = open(u"keep.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // Both dispositions tried here would empty the file, so the share check has to come before the
    // truncation. The second attempt spells the name in capitals, which shows that the share
    // belongs to the file and not to the spelling.
    EXPECT_EQ(open(u"keep.txt", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(open(u"KEEP.TXT", GENERIC_WRITE, FILE_SHARE_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(testkit::read_file(H("keep.txt")), "contents");
    // Neither deleted nor renamed while open without FILE_SHARE_DELETE.
    EXPECT_FALSE(DeleteFileW(D(u"keep.txt").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileW(D(u"keep.txt").c_str(), D(u"moved.txt").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(a);
    EXPECT_TRUE(exists("keep.txt"));

    a = open(u"keep.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    // With deletion shared, the delete succeeds while the file is open, and the handle can still
    // read all of the content.
    EXPECT_TRUE(DeleteFileW(D(u"keep.txt").c_str()));
    EXPECT_EQ(read_all(a), "contents");
    CloseHandle(a);
}

TEST_F(Files, DuplicatedHandleKeepsTheShareMode) {
    testkit::write_file(H("dup.txt"), "x");
    HANDLE a = open(u"dup.txt", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &b, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // Only the duplicate is left now. The next open shares everything it needs to, so its refusal
    // comes from the share mode that b carries on.
    CloseHandle(a);
    EXPECT_EQ(open(u"dup.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    // The last handle of the open goes here and takes the share with it, so a new writer gets in.
    CloseHandle(b);
    HANDLE c = open(u"dup.txt", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(c, INVALID_HANDLE_VALUE);
    CloseHandle(c);
}

TEST_F(Files, DeleteOnClose) {
    HANDLE h = open(u"tmp.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                    FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    // "Rescan" and "Exit" with their line ends make 8 + 6 = 14 bytes.
    ASSERT_TRUE(WriteFile(h, "Rescan\r\nExit\r\n", 14, &n, nullptr));
    EXPECT_TRUE(exists("tmp.dat")); // another program can still open it by name
    EXPECT_EQ(testkit::read_file(H("tmp.dat")), "Rescan\r\nExit\r\n");
    CloseHandle(h);
    EXPECT_FALSE(exists("tmp.dat"));

    // With a second open (sharing deletion) the file goes when the last handle does.
    h = open(u"tmp.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS,
             FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Has to share reading, writing and deletion, because the first open reads, writes and deletes
    // on close.
    HANDLE other =
        open(u"tmp.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(exists("tmp.dat"));
    CloseHandle(other);
    EXPECT_FALSE(exists("tmp.dat"));

    // A file renamed meanwhile is not what the name names any more: the new file there stays.
    h = open(u"tmp.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS,
             FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The rename happens on the host, behind the handle's back. Closing must therefore compare the
    // file it has open with the one the name leads to, or it would delete the new file.
    std::filesystem::rename(H("tmp.dat"), H("renamed.dat"));
    testkit::write_file(H("tmp.dat"), "someone else's");
    CloseHandle(h);
    EXPECT_TRUE(exists("tmp.dat"));
}

TEST_F(Files, InheritableHandleFlag) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    SECURITY_ATTRIBUTES noInherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    struct Case {
        SECURITY_ATTRIBUTES* sa;
        DWORD flags;
    } cases[] = {{&inherit, HANDLE_FLAG_INHERIT}, {&noInherit, 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        // OPEN_ALWAYS lets the first row create the file and the others open it again, so the
        // attributes are tried on both new and existing files.
        HANDLE h = CreateFileW(D(u"inh.txt").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, c.sa,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Neither expected value is 99, so a call that left the variable alone would fail the
        // check.
        DWORD flags = 99;
        ASSERT_TRUE(GetHandleInformation(h, &flags));
        EXPECT_EQ(flags, c.flags);
        // The descriptor itself is close-on-exec: inheritance is the process starter's business.
        EXPECT_TRUE(fcntl(qor::handle_to_fd(h), F_GETFD) & FD_CLOEXEC);
        CloseHandle(h);
    }
}

TEST_F(Files, InheritedDescriptorBecomesAFileHandle) {
    testkit::write_file(H("inherited.txt"), "0123456789");
    int fd = ::open(H("inherited.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // From here on the handle owns the descriptor, so the test uses fd only to look at and move
    // the position and leaves closing to CloseHandle.
    HANDLE h = qor::fd_to_handle(fd); // as a child sees a handle value passed to it
    EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_DISK);
    char buf[4];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "0123");
    // The position belongs to the open file, as the parent's handle shares it.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    // From offset 8 of the 10 bytes only "89" is left, so a read of 4 returns 2. The position is
    // then 10, and the write that follows appends "AB".
    lseek(fd, 8, SEEK_SET);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "89");
    ASSERT_TRUE(WriteFile(h, "AB", 2, &n, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // the table owned it
    EXPECT_EQ(testkit::read_file(H("inherited.txt")), "0123456789AB");
}

TEST_F(Files, PipeEndsReportTheOtherSideGone) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    HANDLE r = qor::fd_to_handle(fds[0]), w = qor::fd_to_handle(fds[1]);
    EXPECT_EQ(GetFileType(r), (DWORD)FILE_TYPE_PIPE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w, "line\n", 5, &n, nullptr));
    // Closes the only write end. The reader still gets the 5 bytes waiting in the pipe, and only
    // the read after that fails, unlike a disk file, where a read at the end succeeds with 0
    // bytes.
    CloseHandle(w);
    char buf[16];
    ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "line\n");
    EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
    CloseHandle(r);

    // Writing after the reader has gone fails instead of ending the process.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = qor::fd_to_handle(fds[0]);
    w = qor::fd_to_handle(fds[1]);
    ASSERT_TRUE(GetFileType(r));
    CloseHandle(r);
    EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
    CloseHandle(w);
}

TEST_F(Files, FoldersOpenOnlyWithBackupSemantics) {
    std::filesystem::create_directories(H("dir"));
    EXPECT_EQ(open(u"dir", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    HANDLE h = open(u"dir", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    FILETIME written{};
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    // The high half is nonzero for any present-day time, so this shows that a real time was stored
    // over the zeroed structure.
    EXPECT_NE(written.dwHighDateTime, 0u);
    CloseHandle(h);
    // The flag allows opening an existing folder, but not creating a file over one.
    EXPECT_EQ(open(u"dir", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST_F(Files, DeviceFlagsAreAcceptedOnFiles) {
    HANDLE h = open(u"wt.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                    FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // One byte longer than the write, so that the data can start at offset 1. Neither the address
    // nor the length of 700 suits sector-aligned transfers, and the write must still be complete
    // with FILE_FLAG_NO_BUFFERING.
    char unaligned[701];
    memset(unaligned, 'q', sizeof unaligned);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, unaligned + 1, 700, &n, nullptr));
    EXPECT_EQ(n, 700u);
    CloseHandle(h);
    EXPECT_EQ(testkit::read_file(H("wt.bin")), std::string(700, 'q'));
}

TEST_F(Files, FileTimesRoundTrip) {
    HANDLE h = open(u"t.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 2020-01-02 03:04:05 UTC.
    uint64_t v = (1577934245ull + 11644473600ull) * 10000000ull;
    // A FILETIME counts units of 100 ns from 1601, and 11644473600 is the number of seconds from
    // there to 1970. The sum is 13222407845 seconds, or 132224078450000000 units; the cast keeps
    // the low 32 bits and the shift gives the high ones.
    FILETIME ft{(DWORD)v, (DWORD)(v >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    FILETIME back{};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &back));
    EXPECT_EQ(back.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(back.dwHighDateTime, ft.dwHighDateTime);
    CloseHandle(h);
    struct stat st {};
    ASSERT_EQ(stat(H("t.txt").c_str(), &st), 0);
    // The value has no fraction of a second, so the host must show exactly the Unix time it was
    // built from.
    EXPECT_EQ(st.st_mtime, 1577934245);
}

} // namespace
