// The shell's file calls: deleting trees, creating nested folders, skipping roots.
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <filesystem>
#include <gtest/gtest.h>

namespace fsys = std::filesystem;

namespace {

// Each test gets its own virtual PC with a drive D. The tests act through the Windows calls and
// check the result in the host folder behind the drive.
class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        host = pc.add_drive('D');
        pc.install();
    }
    std::string H(const std::string& rel) const { return host + "/" + rel; }
    // symlink_status does not follow links, so a link left behind is seen even if its target is
    // gone.
    bool exists(const std::string& rel) const { return fsys::exists(fsys::symlink_status(H(rel))); }

    // Takes the paths without the final NUL; several are separated by embedded NULs.
    int remove(std::u16string list, FILEOP_FLAGS flags = FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI) {
        list.push_back(0); // the double NUL
        SHFILEOPSTRUCTW op{};
        op.wFunc = FO_DELETE;
        op.pFrom = list.c_str();
        op.fFlags = flags;
        // Starts as TRUE so that the check below proves the call cleared it, in refused deletions
        // as well.
        op.fAnyOperationsAborted = TRUE;
        int r = SHFileOperationW(&op);
        EXPECT_FALSE(op.fAnyOperationsAborted);
        return r;
    }

    testkit::VirtualPC pc;
    std::string host;
};

TEST_F(Shell, DeletesATreePermanently) {
    fsys::create_directories(H("Recovery/a/b/c"));
    testkit::write_file(H("Recovery/top.txt"), "x");
    testkit::write_file(H("Recovery/a/b/c/deep.bin"), "y");
    // These attributes must not stop the deletion, neither on a file nor on a folder.
    ASSERT_TRUE(SetFileAttributesW(u"D:\\Recovery\\top.txt",
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetFileAttributesW(u"D:\\Recovery\\a", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // A link out of the tree is removed, not followed.
    fsys::create_directories(H("outside"));
    testkit::write_file(H("outside/keep.txt"), "keep");
    fsys::create_directory_symlink(H("outside"), H("Recovery/a/link"));

    // Spelled in lower case on purpose: the folder on the host is "Recovery", and the drive finds
    // names regardless of case.
    EXPECT_EQ(remove(u"D:\\recovery"), 0);
    EXPECT_FALSE(exists("Recovery"));
    EXPECT_EQ(testkit::read_file(H("outside/keep.txt")), "keep");
}

TEST_F(Shell, DeletesEveryPathOfTheList) {
    fsys::create_directories(H("one"));
    fsys::create_directories(H("logs"));
    testkit::write_file(H("file.txt"), "");
    for (const char* n : {"a.log", "b.log", "c.txt"}) testkit::write_file(H("logs/") + n, "");
    std::u16string list = u"D:\\one";
    // The NUL is added by hand because one inside a literal would end the string when it is
    // assigned.
    list.push_back(0);
    list += u"D:\\file.txt";
    list.push_back(0);
    list += u"D:\\logs\\*.log";
    EXPECT_EQ(remove(list), 0);
    EXPECT_FALSE(exists("one"));
    EXPECT_FALSE(exists("file.txt"));
    EXPECT_FALSE(exists("logs/a.log"));
    // Only what matches the pattern goes; its neighbour in the same folder stays.
    EXPECT_TRUE(exists("logs/c.txt"));
}

TEST_F(Shell, RefusedDeletions) {
    fsys::create_directories(H("keep/sub"));
    testkit::write_file(H("keep/sub/open.txt"), "x");
    EXPECT_NE(remove(u"D:\\missing"), 0);
    // Drive roots are never deleted (with or without the backslash QorDeleteDir strips).
    EXPECT_EQ(remove(u"D:\\"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(remove(u"D:"), ERROR_ACCESS_DENIED);
    // Climbs back to the root from a folder that exists, so the refusal cannot come from a missing
    // path.
    EXPECT_EQ(remove(u"D:\\keep\\.."), ERROR_ACCESS_DENIED);
    // A recycle bin is not there to move things into.
    EXPECT_EQ(remove(u"D:\\keep", FOF_ALLOWUNDO | FOF_NOCONFIRMATION), ERROR_NOT_SUPPORTED);
    // A file open without FILE_SHARE_DELETE stops the deletion.
    HANDLE h = CreateFileW(u"D:\\keep\\sub\\open.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open file is two levels below the named folder, so the walk through the contents has to
    // find it. It is the only file there, and nothing has been deleted when the walk stops.
    EXPECT_EQ(remove(u"D:\\keep"), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    EXPECT_TRUE(exists("keep/sub/open.txt"));
    SHFILEOPSTRUCTW copy{};
    copy.wFunc = FO_COPY;
    // The written NUL and the literal's own terminator make the double NUL, as this call does not
    // go through remove().
    copy.pFrom = u"D:\\keep\0";
    EXPECT_EQ(SHFileOperationW(&copy), ERROR_NOT_SUPPORTED);
    // The same call succeeds once the handle is closed, so the handle alone stood in the way.
    EXPECT_EQ(remove(u"D:\\keep"), 0);
    EXPECT_FALSE(exists("keep"));
}

TEST_F(Shell, CreatesNestedFolders) {
    // None of the three folders exists yet; one call makes them all.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"D:\\Backup\\Set 1\\vol", nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(fsys::is_directory(H("Backup/Set 1/vol")));
    // Existing folders on the way are matched without regard to case.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"D:\\BACKUP\\set 1\\other\\", nullptr), ERROR_SUCCESS);
    // Found under the first spelling: the new folder went into the existing ones. The trailing
    // backslash in the request made no difference.
    EXPECT_TRUE(fsys::is_directory(H("Backup/Set 1/other")));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"D:\\Backup\\Set 1\\vol", nullptr), ERROR_ALREADY_EXISTS);

    testkit::write_file(H("Backup/file"), "");
    // A file in the middle of the path and a file at its end (below) give different errors.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"D:\\Backup\\file\\below", nullptr), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"D:\\Backup\\file", nullptr), ERROR_DIRECTORY);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"relative\\dir", nullptr), ERROR_BAD_PATHNAME);
    // This PC has no drive Q, so not even the first folder can be made.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, u"Q:\\nowhere", nullptr), ERROR_PATH_NOT_FOUND);
}

TEST_F(Shell, PathSkipRoot) {
    struct Case {
        const char16_t* path;
        // An empty rest means a root with nothing after it, which differs from no root at all.
        const char16_t* rest; // nullptr: no root
    } cases[] = {
        {u"C:\\Windows\\x", u"Windows\\x"},
        {u"c:\\", u""},
        {u"\\\\server\\share\\dir\\f", u"dir\\f"},
        {u"\\\\server\\share", u""},
        {u"C:", nullptr},
        {u"C:relative", nullptr},
        {u"relative\\x", nullptr},
        {u"\\rooted", nullptr},
        {u"\\\\server", nullptr},
        {u"", nullptr},
    };
    for (const Case& c : cases) {
        // Names the path in the message when one of the cases fails.
        SCOPED_TRACE(qor_to_utf8(c.path));
        LPCWSTR r = PathSkipRootW(c.path);
        if (!c.rest) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(std::u16string(r), std::u16string(c.rest));
        }
    }
    // The cast chooses the const overload; a bare nullptr would fit both.
    EXPECT_EQ(PathSkipRootW(static_cast<LPCWSTR>(nullptr)), nullptr);
}

} // namespace
