// Shadow copies in the state file and the files below their device paths. A plain folder stands in for
// the copy's mount here (the ntfs-3g mount itself is tested with qorvss in the core tests), so these hold
// where FUSE is missing too.
#include "machine.h"
#include "shadow.h"
#include "qorwin.h"
#include "testkit/testkit.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qor;

namespace {

// Exercises the shadow copy register through its own functions and through ordinary file calls on
// device paths. Each ShadowFiles test starts with one copy owned by this process: its image holds
// "COPY", and its registered mount folder holds Users/Public/Readme.txt with "old". The two texts
// tell a read of the device from a read of a file below it. Tests then drop the mount, remove the
// copy or sweep, and check both the Windows-style results and the host folder. The helper program
// and mount point checks need no machine and stand apart.
class ShadowFiles : public ::testing::Test {
protected:
    void SetUp() override {
        pc.add_drive('C', "fixed", true);
        pc.install();
        DWORD err = 0;
        // Owned by this process, which is alive throughout, so a sweep would leave the copy alone.
        ASSERT_TRUE(shadow::create(u'C', getpid(), device, file, &err)) << err;
        // create() only registers the name; the image has to be written by its caller.
        testkit::write_file(file, "COPY");
        mount = pc.root() + "/files";
        fs::create_directories(mount + "/Users/Public");
        testkit::write_file(mount + "/Users/Public/Readme.txt", "old");
        ASSERT_TRUE(shadow::set_mount(device, mount));
    }
    void TearDown() override {
        // remove() takes only an empty folder, so the filled one is left for remove_all(). Both do
        // nothing when the test has already cleaned up.
        shadow::remove(device);
        fs::remove_all(mount);
    }
    // rest has to begin with a backslash, since device ends in the copy's number.
    CString below(const std::u16string& rest) const { return CString(device + rest); }

    testkit::VirtualPC pc;
    std::u16string device;
    std::string file, mount;
};

std::string read_all(const CString& path, DWORD* error = nullptr) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // Read at once, before another call can replace the last error.
    if (error) *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    // A text that none of the test files holds, so a failed open cannot pass for content.
    if (h == INVALID_HANDLE_VALUE) return "<failed>";
    char buf[256];
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
    CloseHandle(h);
    return std::string(buf, done);
}

// Gives 0 when the open succeeds, closing the handle at once, so a case that should be refused
// shows up as 0.
DWORD open_error(const CString& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

TEST_F(ShadowFiles, PathsBelowTheDeviceAreTheMountsFiles) {
    std::string host;
    DWORD err = 0;
    ASSERT_TRUE(machine::win_to_host(below(u"\\users\\PUBLIC\\readme.TXT"), host, &err)) << err;
    // The result has the case of the names on disk, not that of the request.
    EXPECT_EQ(host, mount + "/Users/Public/Readme.txt");
    // ".." stays within the copy.
    ASSERT_TRUE(machine::win_to_host(below(u"\\Users\\..\\..\\..\\etc"), host, &err));
    // The first ".." cancels Users and the other two stop at the copy's root. "etc" does not exist
    // in the folder, and the path is still mapped.
    EXPECT_EQ(host, mount + "/etc");
    ASSERT_TRUE(machine::win_to_host(below(u"\\"), host, &err));
    EXPECT_EQ(host, mount);

    EXPECT_EQ(read_all(below(u"\\Users\\Public\\README.TXT")), "old");
    EXPECT_EQ(GetFileAttributesW(below(u"\\Users")) & FILE_ATTRIBUTE_DIRECTORY,
              (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW(below(u"\\Users\\Public\\*.txt"), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // The search, too, returns the stored spelling.
    EXPECT_EQ(std::u16string(fd.cFileName), u"Readme.txt");
    FindClose(find);
    // The device itself is still the copy's sectors; \\.\ names it as \\?\ does.
    EXPECT_EQ(read_all(CString(device)), "COPY");
    std::u16string dotted = device;
    dotted[2] = u'.';
    EXPECT_EQ(read_all(CString(dotted + u"\\Users\\Public\\Readme.txt")), "old");
}

TEST_F(ShadowFiles, FilesOfACopyAreReadOnly) {
    // The stand-in folder is writable: the refusal is the copy's, not the host's.
    const CString readme = below(u"\\Users\\Public\\Readme.txt");
    // The cases reach the refusal by different ways: access bits, the delete-on-close flag, the
    // disposition, and an OPEN_ALWAYS whose file is missing and would have to be created.
    struct Case {
        const char* what;
        CString path;
        DWORD access, disposition, flags;
    } cases[] = {
        {"write", readme, GENERIC_WRITE, OPEN_EXISTING, 0},
        {"read and write", readme, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0},
        {"append", readme, FILE_APPEND_DATA, OPEN_EXISTING, 0},
        {"attributes", readme, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, 0},
        {"delete", readme, DELETE, OPEN_EXISTING, 0},
        {"delete on close", readme, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE},
        {"truncate", readme, GENERIC_WRITE, TRUNCATE_EXISTING, 0},
        {"replace", readme, GENERIC_READ, CREATE_ALWAYS, 0},
        {"create", below(u"\\new.txt"), GENERIC_READ, CREATE_NEW, 0},
        {"open always, missing", below(u"\\new.txt"), GENERIC_READ, OPEN_ALWAYS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open_error(c.path, c.access, c.disposition, c.flags), (DWORD)ERROR_ACCESS_DENIED);
    }
    // A refusal must come before any effect: neither the truncating nor the creating cases may
    // have touched the folder.
    EXPECT_EQ(testkit::read_file(mount + "/Users/Public/Readme.txt"), "old");
    EXPECT_FALSE(fs::exists(mount + "/new.txt"));

    // OPEN_ALWAYS on a file that exists creates nothing, so it is allowed and reports the file as
    // already there.
    HANDLE h = CreateFileW(readme, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    DWORD put = 0;
    // The handle was opened for reading only, so the write is refused here rather than at the
    // open.
    EXPECT_FALSE(WriteFile(h, "x", 1, &put, nullptr));
    CloseHandle(h);
    DWORD err = 0;
    EXPECT_EQ(read_all(below(u"\\Users\\Public\\missing.txt"), &err), "<failed>");
    // With OPEN_EXISTING a missing file stays "not found"; only OPEN_ALWAYS turns it into a
    // refusal.
    EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(ShadowFiles, WithoutAMountThereAreNoFiles) {
    // The empty folder removes the Mount key. The folder and its file stay on disk, so the
    // failures below come from the register alone.
    ASSERT_TRUE(shadow::set_mount(device, ""));
    const CString readme = below(u"\\Users\\Public\\Readme.txt");
    // Writing must fail in the same way as reading, because the mount is looked for before the
    // access is judged.
    for (DWORD access : {(DWORD)GENERIC_READ, (DWORD)GENERIC_WRITE}) {
        SCOPED_TRACE(access);
        EXPECT_EQ(open_error(readme, access, OPEN_EXISTING), (DWORD)ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(GetFileAttributesW(readme), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    std::string host;
    DWORD err = 0;
    EXPECT_FALSE(machine::win_to_host(readme, host, &err));
    EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read_all(CString(device)), "COPY"); // the copy itself is there

    // A copy that was never made, and names that only look like one.
    for (const char16_t* p : {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy999999\\Users",
                              u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy\\Users",
                              u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopyX\\Users"}) {
        SCOPED_TRACE(qor_to_utf8(p));
        // The three names fail for different reasons: a number that is not registered, no number
        // at all, and a letter in its place.
        EXPECT_EQ(open_error(CString(p), GENERIC_READ, OPEN_EXISTING), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(machine::win_to_host(p, host, &err));
    }
    // Setting a mount must not register a copy that was never created.
    EXPECT_FALSE(shadow::set_mount(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy999999", mount));
}

TEST_F(ShadowFiles, RemoveAndSweepTakeTheMountFolderWithTheCopy) {
    // After an unmount the folder is empty: remove() takes it away with the copy.
    fs::remove_all(mount);
    // Recreated empty, because remove() uses rmdir(). Being a plain folder, it needs no unmount
    // first.
    fs::create_directories(mount);
    shadow::remove(device);
    EXPECT_FALSE(fs::exists(mount));
    EXPECT_FALSE(fs::exists(file));
    std::string f;
    EXPECT_FALSE(shadow::lookup(device, f));

    // A copy whose holder has ended goes in the sweep; one whose holder lives stays.
    pid_t child = fork();
    // _exit() ends the child at once, without running the test program's exit handlers a second
    // time.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    std::u16string dead, live;
    std::string dead_file, live_file;
    DWORD err = 0;
    // Created before the child is waited for: until then even an ended child keeps its /proc
    // entry, so its real start time is recorded. After waitpid() the entry is gone and the owner
    // counts as dead.
    ASSERT_TRUE(shadow::create(u'C', child, dead, dead_file, &err));
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(shadow::create(u'C', getpid(), live, live_file, &err));
    testkit::write_file(dead_file, "x");
    testkit::write_file(live_file, "y");
    const std::string dead_mount = pc.root() + "/dead.mnt";
    fs::create_directories(dead_mount);
    ASSERT_TRUE(shadow::set_mount(dead, dead_mount));
    // The fixture's copy is already removed, so the sweep meets just these two and must tell them
    // apart by their owners.
    shadow::sweep();
    EXPECT_FALSE(fs::exists(dead_file));
    EXPECT_FALSE(fs::exists(dead_mount));
    EXPECT_FALSE(shadow::lookup(dead, f));
    EXPECT_TRUE(fs::exists(live_file));
    EXPECT_TRUE(shadow::lookup(live, f));
    // TearDown knows only the fixture's copy, so this one is removed by hand.
    shadow::remove(live);
    EXPECT_FALSE(fs::exists(live_file));
}

TEST(ShadowTools, RunAndMountPoints) {
    EXPECT_EQ(shadow::run({"/bin/true"}), 0);
    EXPECT_EQ(shadow::run({"/bin/false"}), 1);
    // A program that cannot be started gives -1, which no exit code can be, as those run from 0 to
    // 255.
    EXPECT_EQ(shadow::run({"/no/such/program"}), -1);
    EXPECT_EQ(shadow::run({}), -1);
    // The root is recognised by being its own parent, /proc by lying on another device than "/".
    EXPECT_TRUE(shadow::is_mount_point("/"));
    EXPECT_TRUE(shadow::is_mount_point("/proc"));
    testkit::TempDir t;
    EXPECT_FALSE(shadow::is_mount_point(t.path()));
    // A missing folder fails with another error than a mount whose server is gone, so it is no
    // mount point.
    EXPECT_FALSE(shadow::is_mount_point(t.file("missing")));
}

} // namespace
