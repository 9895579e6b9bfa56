// Files and folders by name: move, copy, delete, folders and attributes.
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fsys = std::filesystem;

namespace {

// Checks the Win32 calls that work on files and folders by name, with a host folder standing
// behind drive D:. Tests usually prepare files on the host side, act through the Windows call, and
// then compare its result, the last error and what is left on the host. D() and H() turn the same
// relative name into its Windows and its host path, so both views describe one object. gtest
// builds a new fixture for each test, and SetUp fills `host` before a body can use either helper.
// GetLastError() is read right after the call it belongs to, since a later call may overwrite it.
class FileOps : public ::testing::Test {
protected:
    void SetUp() override {
        // The drive is added before install(); the test across file systems adds a second letter
        // later and calls install() again.
        host = pc.add_drive('D');
        pc.install();
    }
    // Returns a temporary string, so D(...).c_str() holds for the call it is passed to but must
    // not be kept in a pointer.
    std::u16string D(std::u16string_view rel) const { return u"D:\\" + std::u16string(rel); }
    std::string H(const std::string& rel) const { return host + "/" + rel; }
    // symlink_status does not follow links, so a link counts as present even when its target is
    // gone. The name is compared as the host does, not as Windows does.
    bool exists(const std::string& rel) const { return fsys::exists(fsys::symlink_status(H(rel))); }
    DWORD attrs(std::u16string_view rel) const { return GetFileAttributesW(D(rel).c_str()); }

    testkit::VirtualPC pc;
    std::string host;
};

TEST_F(FileOps, MoveFileNeverReplaces) {
    testkit::write_file(H("a.log"), "first");
    testkit::write_file(H("b.log"), "second");
    // The target differs from b.log in case. A plain rename on a case-sensitive host would succeed
    // and leave b.log and B.LOG side by side, so the clash must be found without regard to case.
    EXPECT_FALSE(MoveFileW(D(u"a.log").c_str(), D(u"B.LOG").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(testkit::read_file(H("a.log")), "first");
    EXPECT_EQ(testkit::read_file(H("b.log")), "second");

    // The source is found without regard to case as well: the host file is a.log.
    ASSERT_TRUE(MoveFileW(D(u"A.log").c_str(), D(u"c.log").c_str()));
    EXPECT_FALSE(exists("a.log"));
    EXPECT_EQ(testkit::read_file(H("c.log")), "first");

    // A folder with its contents.
    fsys::create_directories(H("old/sub"));
    testkit::write_file(H("old/sub/f"), "x");
    ASSERT_TRUE(MoveFileW(D(u"old").c_str(), D(u"new").c_str()));
    EXPECT_EQ(testkit::read_file(H("new/sub/f")), "x");
    fsys::create_directories(H("other"));
    // `other` is empty, and a POSIX rename would replace an empty folder, so the refusal has to
    // come from MoveFileW itself.
    EXPECT_FALSE(MoveFileW(D(u"new").c_str(), D(u"other").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);

    EXPECT_FALSE(MoveFileW(D(u"missing").c_str(), D(u"x").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(FileOps, MoveFileChangesOnlyTheCase) {
    testkit::write_file(H("readme.txt"), "r");
    // Without regard to case the target already exists, but it is the source itself. The check for
    // an existing target must let this one through.
    ASSERT_TRUE(MoveFileW(D(u"readme.txt").c_str(), D(u"README.TXT").c_str())) << GetLastError();
    EXPECT_TRUE(exists("README.TXT"));
    EXPECT_FALSE(exists("readme.txt"));
}

TEST_F(FileOps, MoveAcrossHostFileSystems) {
    struct stat a {
    }, b{};
    // The copy path is reached only between two devices, so the test needs differing st_dev values
    // and is skipped without them.
    if (stat(host.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    // The process id keeps runs at the same time out of each other's folder.
    std::string other = "/dev/shm/qorfile-" + std::to_string(getpid());
    fsys::create_directories(other);
    // Z: does not show /dev: a letter of its own leads there.
    pc.add_drive_folder('S', other);
    pc.install();
    std::u16string target = u"S:";
    testkit::write_file(H("moved.bin"), "payload");
    // A non-default attribute shows later that the copy carries attributes and not just the bytes.
    ASSERT_TRUE(SetFileAttributesW(D(u"moved.bin").c_str(), FILE_ATTRIBUTE_HIDDEN));
    // A file is copied and the original deleted; MoveFileExW without MOVEFILE_COPY_ALLOWED refuses.
    EXPECT_FALSE(MoveFileExW(D(u"moved.bin").c_str(), (target + u"\\m.bin").c_str(), 0));
    EXPECT_EQ(GetLastError(), 17u); // ERROR_NOT_SAME_DEVICE
    // MoveFileW may fall back to copying, unlike MoveFileExW with no flags just above.
    EXPECT_TRUE(MoveFileW(D(u"moved.bin").c_str(), (target + u"\\m.bin").c_str())) << GetLastError();
    EXPECT_FALSE(exists("moved.bin"));
    EXPECT_EQ(testkit::read_file(other + "/m.bin"), "payload");
    EXPECT_EQ(GetFileAttributesW((target + u"\\m.bin").c_str()), FILE_ATTRIBUTE_HIDDEN);
    // A folder is not.
    fsys::create_directories(H("folder"));
    EXPECT_FALSE(MoveFileW(D(u"folder").c_str(), (target + u"\\folder").c_str()));
    EXPECT_EQ(GetLastError(), 17u);
    // The refused move must leave the source folder in place.
    EXPECT_TRUE(exists("folder"));
    // This folder lies outside the D: folder, so the test removes it itself.
    fsys::remove_all(other);
}

TEST_F(FileOps, MoveFileExReplacesOnRequest) {
    testkit::write_file(H("new.ini"), "new");
    testkit::write_file(H("cfg.ini"), "old");
    // The target exists, yet the error is about the flag: the unsupported request is refused
    // before the clash is reported.
    EXPECT_FALSE(MoveFileExW(D(u"new.ini").c_str(), D(u"cfg.ini").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    // With no flags an existing target is refused just as by MoveFileW.
    EXPECT_FALSE(MoveFileExW(D(u"new.ini").c_str(), D(u"cfg.ini").c_str(), 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(MoveFileExW(D(u"new.ini").c_str(), D(u"cfg.ini").c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(testkit::read_file(H("cfg.ini")), "new");
    EXPECT_FALSE(exists("new.ini"));
    // A read-only target is not replaced.
    testkit::write_file(H("n2"), "n2");
    ASSERT_TRUE(SetFileAttributesW(D(u"cfg.ini").c_str(), FILE_ATTRIBUTE_READONLY));
    // A POSIX rename ignores the write permission of the file it replaces, so the read-only target
    // needs a check of its own, even with MOVEFILE_REPLACE_EXISTING.
    EXPECT_FALSE(MoveFileExW(D(u"n2").c_str(), D(u"cfg.ini").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST_F(FileOps, CopyFile) {
    testkit::write_file(H("src.bin"), std::string(100000, 'z'));
    ASSERT_TRUE(SetFileAttributesW(D(u"src.bin").c_str(), FILE_ATTRIBUTE_HIDDEN));
    // TRUE means fail if the target exists; here it does not yet.
    ASSERT_TRUE(CopyFileW(D(u"src.bin").c_str(), D(u"dst.bin").c_str(), TRUE));
    EXPECT_EQ(testkit::read_file(H("dst.bin")), std::string(100000, 'z'));
    EXPECT_EQ(attrs(u"dst.bin"), FILE_ATTRIBUTE_HIDDEN);
    struct stat a {
    }, b{};
    stat(H("src.bin").c_str(), &a);
    stat(H("dst.bin").c_str(), &b);
    // The copy keeps the source's last write time, compared in whole seconds.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);

    testkit::write_file(H("other.bin"), "short");
    EXPECT_FALSE(CopyFileW(D(u"other.bin").c_str(), D(u"DST.bin").c_str(), TRUE));
    // CopyFileW reports ERROR_FILE_EXISTS where MoveFileW reports ERROR_ALREADY_EXISTS for the
    // same clash.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
    // A hidden target is not replaced (as on Windows); a normal one is.
    EXPECT_FALSE(CopyFileW(D(u"other.bin").c_str(), D(u"dst.bin").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetFileAttributesW(D(u"dst.bin").c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(CopyFileW(D(u"other.bin").c_str(), D(u"dst.bin").c_str(), FALSE));
    // Five bytes replace 100000, so this also shows that no tail of the old content is left.
    EXPECT_EQ(testkit::read_file(H("dst.bin")), "short");
    // The attributes come from the new source, which has none set.
    EXPECT_EQ(attrs(u"dst.bin"), FILE_ATTRIBUTE_NORMAL);

    // Onto itself: refused, the file intact.
    EXPECT_FALSE(CopyFileW(D(u"other.bin").c_str(), D(u"OTHER.BIN").c_str(), FALSE));
    // Opening the target with truncation before noticing that both names mean one file would empty
    // the source.
    EXPECT_EQ(testkit::read_file(H("other.bin")), "short");
    EXPECT_FALSE(CopyFileW(D(u"none").c_str(), D(u"x").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // A copy that fails for want of a source must not leave an empty target behind.
    EXPECT_FALSE(exists("x"));
}

TEST_F(FileOps, DeleteFile) {
    EXPECT_FALSE(DeleteFileW(D(u"none.txt").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // A missing last name gives ERROR_FILE_NOT_FOUND, a missing folder on the way
    // ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(DeleteFileW(D(u"nodir\\none.txt").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    fsys::create_directories(H("folder"));
    EXPECT_FALSE(DeleteFileW(D(u"folder").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // Callers clear the read-only attribute first.
    testkit::write_file(H("ro.txt"), "x");
    ASSERT_TRUE(SetFileAttributesW(D(u"ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    // On a POSIX host, deleting depends on the folder's permissions and not the file's, so this
    // refusal needs an explicit check of the attribute.
    EXPECT_FALSE(DeleteFileW(D(u"ro.txt").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetFileAttributesW(D(u"ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(D(u"RO.TXT").c_str()));
    EXPECT_FALSE(exists("ro.txt"));
}

TEST_F(FileOps, Folders) {
    ASSERT_TRUE(CreateDirectoryW(D(u"one").c_str(), nullptr));
    // mkdir on a case-sensitive host would accept ONE next to one; the lookup has to find the
    // existing folder first.
    EXPECT_FALSE(CreateDirectoryW(D(u"ONE").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(D(u"a\\b").c_str(), nullptr)); // one level only
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

    testkit::write_file(H("one/f"), "x");
    EXPECT_FALSE(RemoveDirectoryW(D(u"one").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
    // The path exists but is a file, which has its own error, apart from a missing folder.
    EXPECT_FALSE(RemoveDirectoryW(D(u"one\\f").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
    fsys::remove(H("one/f"));
    // A trailing backslash and another case still lead to the same folder.
    EXPECT_TRUE(RemoveDirectoryW(D(u"One\\").c_str()));
    EXPECT_FALSE(exists("one"));
    EXPECT_FALSE(RemoveDirectoryW(D(u"one").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(FileOps, AttributesRoundTrip) {
    testkit::write_file(H("file"), "x");
    fsys::create_directories(H("dir"));
    const DWORD RO = FILE_ATTRIBUTE_READONLY, HID = FILE_ATTRIBUTE_HIDDEN, SYS = FILE_ATTRIBUTE_SYSTEM;
    const DWORD ARC = FILE_ATTRIBUTE_ARCHIVE, DIR = FILE_ATTRIBUTE_DIRECTORY, NORM = FILE_ATTRIBUTE_NORMAL;
    // `set` is what is written, `get` what both queries must then report. The rows run in order on
    // the same two objects, so each one also shows that bits of the row before are gone. NORMAL
    // stands only for "nothing else set": 0 on the file reads back as NORMAL, while NORMAL on the
    // folder reads back as DIRECTORY alone.
    struct Case {
        const char16_t* name;
        DWORD set, get;
    } cases[] = {
        {u"file", NORM, NORM},
        {u"file", RO, RO},
        {u"file", HID, HID},
        {u"file", SYS, SYS},
        {u"file", RO | HID | SYS, RO | HID | SYS},
        {u"file", HID | SYS, HID | SYS}, // read-only cleared again
        {u"file", ARC | FILE_ATTRIBUTE_TEMPORARY, ARC | FILE_ATTRIBUTE_TEMPORARY},
        {u"file", RO | ARC | DIR | FILE_ATTRIBUTE_COMPRESSED,
         RO | ARC}, // bits that cannot be set are ignored
        {u"file", 0, NORM},
        {u"dir", NORM, DIR},
        {u"dir", RO | HID | SYS, DIR | RO | HID | SYS},
        {u"dir", ARC | DIR, DIR | ARC},
        {u"dir", NORM, DIR},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the loop's assertions share their lines.
        SCOPED_TRACE(testing::Message() << qor_to_utf8(c.name) << " " << std::hex << c.set);
        ASSERT_TRUE(SetFileAttributesW(D(c.name).c_str(), c.set)) << GetLastError();
        EXPECT_EQ(attrs(c.name), c.get);
        WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(GetFileAttributesExW(D(c.name).c_str(), GetFileExInfoStandard, &data));
        EXPECT_EQ(data.dwFileAttributes, c.get);
    }
    // READONLY on a file is its write permission; on a folder it leaves the folder writable.
    ASSERT_TRUE(SetFileAttributesW(D(u"file").c_str(), RO));
    struct stat st {};
    stat(H("file").c_str(), &st);
    // 0222 covers the write bits of owner, group and others; read-only clears all three.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_TRUE(SetFileAttributesW(D(u"file").c_str(), NORM));
    stat(H("file").c_str(), &st);
    // Only the owner's bit is required back.
    EXPECT_NE(st.st_mode & 0200, 0u);
    ASSERT_TRUE(SetFileAttributesW(D(u"dir").c_str(), RO | HID | SYS));
    stat(H("dir").c_str(), &st);
    EXPECT_NE(st.st_mode & 0200, 0u);
    // The folder is empty, so the read-only attribute is the reason for the refusal.
    EXPECT_FALSE(RemoveDirectoryW(D(u"dir").c_str())); // read-only folders stay, as on Windows
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    char buf[32] = {};
    // getxattr returns the length of the value, or -1 without one, so a positive result proves
    // that the folder's attributes are stored in this extended attribute.
    EXPECT_GT(getxattr(H("dir").c_str(), "user.qor.attributes", buf, sizeof buf), 0);
}

TEST_F(FileOps, AttributesOfMissingPathsAndLinks) {
    EXPECT_EQ(attrs(u"none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(attrs(u"none\\deeper"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    fsys::create_directories(H("target"));
    testkit::write_file(H("target/f"), "x");
    fsys::create_directory_symlink(H("target"), H("dirlink"));
    fsys::create_symlink(H("target/f"), H("filelink"));
    // The query describes the link and not its target; only DIRECTORY is taken from what it leads
    // to.
    EXPECT_EQ(attrs(u"dirlink"), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(attrs(u"filelink"), FILE_ATTRIBUTE_REPARSE_POINT);
    // A link to a folder is removed as a folder, its target untouched.
    EXPECT_FALSE(DeleteFileW(D(u"dirlink").c_str()));
    // To the host a link is no folder and rmdir would fail on it, so RemoveDirectoryW has to treat
    // this case apart.
    EXPECT_TRUE(RemoveDirectoryW(D(u"dirlink").c_str()));
    EXPECT_TRUE(exists("target/f"));
}

TEST_F(FileOps, SizeAndTimesByName) {
    testkit::write_file(H("s.bin"), std::string(9216, 'a'));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(D(u"S.BIN").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 9216u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    struct stat st {};
    stat(H("s.bin").c_str(), &st);
    // A FILETIME is a 64-bit count of 100 ns steps since 1601, split into two 32-bit halves.
    uint64_t ft = ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    // Ten million steps make a second, and 11644473600 seconds lie between 1601 and 1970. For
    // st_mtime 1 the count is 116444736010000000, which divides to 11644473601 and leaves 1. The
    // division drops the fraction that st_mtime does not hold.
    EXPECT_EQ(ft / 10000000 - 11644473600ull, (uint64_t)st.st_mtime);
    EXPECT_FALSE(GetFileAttributesExW(D(u"none").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(FileOps, AttributesAtCreation) {
    // Read-only, hidden and system from the start; the handle still writes.
    HANDLE h = CreateFileW(D(u"menu.lst").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS,
                           FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD n = 0;
    // The read-only attribute bars later opens, not the handle that created the file.
    EXPECT_TRUE(WriteFile(h, "title", 5, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(attrs(u"menu.lst"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(testkit::read_file(H("menu.lst")), "title");
    // Opening it for writing again is refused until the attributes are cleared.
    h = CreateFileW(D(u"menu.lst").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // The call replaces the whole set, so writing HIDDEN alone also clears READONLY and SYSTEM.
    ASSERT_TRUE(SetFileAttributesW(D(u"menu.lst").c_str(), FILE_ATTRIBUTE_HIDDEN));
    // Replacing a hidden file must keep it hidden.
    h = CreateFileW(D(u"menu.lst").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    h = CreateFileW(D(u"menu.lst").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open succeeded; here the last error only tells that an existing file was replaced. It
    // must be read before CloseHandle.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(attrs(u"menu.lst"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(testkit::read_file(H("menu.lst")), "");
}

} // namespace
