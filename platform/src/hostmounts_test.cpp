// Z: and the host's pseudo file systems: never listed, never opened, decided by the mount table.
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

namespace fsys = std::filesystem;

namespace {

// Maps an absolute host path to its drive form: /tmp/a becomes Z:\tmp\a.
std::u16string Z(const std::string& host) {
    std::u16string w = u"Z:" + qor_from_utf8(host);
    for (auto& c : w)
        if (c == u'/') c = u'\\';
    return w;
}

// An empty set means the folder could not be opened, since a listed one yields at least "." and
// "..". The tests rely on that difference.
std::set<std::string> Listing(const std::u16string& folder) {
    std::set<std::string> names;
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW((folder + u"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already delivered the first entry, so it is stored before the next one is
    // asked for.
    do names.insert(qor_to_utf8(fd.cFileName));
    while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}

// The error of opening a path for reading (0 when it opens).
DWORD OpenError(const std::u16string& path) {
    // The backup flag lets folders be opened as well, so one helper serves both files and folders.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

// A file system mounted for the test, unmounted before its folder goes.
struct Mount {
    // Without the needed rights mount fails and ok stays false; the folder is created either way
    // and stays after unmounting.
    Mount(const char* type, const std::string& at) : path(at) {
        fsys::create_directories(at);
        ok = mount(type, at.c_str(), type, 0, nullptr) == 0;
    }
    ~Mount() { Unmount(); }
    void Unmount() {
        // A lazy detach succeeds even while something below the mount is still open.
        if (ok) umount2(path.c_str(), MNT_DETACH);
        // Keeps the destructor from unmounting a second time, which could take away another mount
        // at the same path.
        ok = false;
    }
    std::string path;
    bool ok = false;
};

// Two errors are told apart: a hidden mount point in a visible folder is a missing file, while
// anything beneath it is a missing path.
TEST(HostRoot, ThePseudoFileSystemsAreNotThere) {
    std::set<std::string> root = Listing(u"Z:");
    // Shows that the root was really listed; an empty listing would pass the checks for hidden
    // names.
    EXPECT_TRUE(root.count("etc") && root.count("usr")) << root.size();
    for (const char* hidden : {"proc", "sys", "dev"}) EXPECT_EQ(root.count(hidden), 0u) << hidden;

    struct Case {
        const WCHAR* path;
        DWORD error;
    } cases[] = {
        {u"Z:\\proc", ERROR_FILE_NOT_FOUND},
        {u"Z:\\PROC\\kcore", ERROR_PATH_NOT_FOUND},
        {u"Z:\\proc\\self\\status", ERROR_PATH_NOT_FOUND},
        {u"Z:\\sys\\kernel", ERROR_PATH_NOT_FOUND},
        {u"Z:\\dev\\null", ERROR_PATH_NOT_FOUND},
        {u"Z:\\dev\\shm", ERROR_PATH_NOT_FOUND},
        {u"Z:\\tmp\\..\\proc\\1", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared so that a code left by the previous case cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES) << qor_to_utf8(c.path);
        EXPECT_EQ(GetLastError(), c.error) << qor_to_utf8(c.path);
        EXPECT_EQ(OpenError(c.path), c.error) << qor_to_utf8(c.path);
    }
    WIN32_FIND_DATAW fd{};
    EXPECT_EQ(FindFirstFileW(u"Z:\\proc\\*", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    // Some systems have no such file, so the test only asks that both views agree.
    EXPECT_EQ(OpenError(u"Z:\\etc\\hostname") == 0, fsys::exists("/etc/hostname"));
}

TEST(HostRoot, TheMountTableDecidesAndIsFollowed) {
    testkit::TempDir t;
    testkit::write_file(t.file("plain.txt"), "plain");
    fsys::create_directories(t.file("p"));
    fsys::create_symlink("/proc/self", t.file("link"));
    const std::u16string folder = Z(t.path());
    // A link is an entry of its folder, but nothing is reached through it.
    EXPECT_EQ(Listing(folder), (std::set<std::string>{".", "..", "link", "p", "plain.txt"}));
    EXPECT_EQ(OpenError(folder + u"\\link\\status"), (DWORD)ERROR_PATH_NOT_FOUND);
    // Not even "." comes back, so opening the folder through the link failed.
    EXPECT_EQ(Listing(folder + u"\\link"), std::set<std::string>{});
    // Removed so that the listings below need not name it.
    fsys::remove(t.file("link"));

    {
        Mount proc("proc", t.file("p"));
        Mount tmp("tmpfs", t.file("t"));
        // Skipping returns from the test, and the destructors undo whichever mount did succeed.
        if (!proc.ok || !tmp.ok) GTEST_SKIP() << "mounting needs root";
        testkit::write_file(t.file("t/kept.txt"), "kept");
        // proc by its type, wherever it is; a tmpfs outside /run and /dev holds files.
        EXPECT_EQ(Listing(folder), (std::set<std::string>{".", "..", "plain.txt", "t"}));
        EXPECT_EQ(OpenError(folder + u"\\p\\self\\status"), (DWORD)ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(OpenError(folder + u"\\t\\kept.txt"), 0u);
        {
            // A file system mounted over it covers it.
            Mount cover("tmpfs", t.file("p"));
            // Mounting a tmpfs worked just above, so a failure here is an error and no reason to
            // skip.
            ASSERT_TRUE(cover.ok);
            EXPECT_EQ(Listing(folder), (std::set<std::string>{".", "..", "p", "plain.txt", "t"}));
        }
        // The cover is gone at the end of its scope, so proc shows through and p is hidden again,
        // within the same process.
        EXPECT_EQ(Listing(folder), (std::set<std::string>{".", "..", "plain.txt", "t"}));
        {
            // A real file system mounted inside a pseudo one (a stick below /run/media) is seen.
            Mount huge("hugetlbfs", t.file("h"));
            // A kernel may lack hugetlbfs, in which case this part is passed over.
            if (huge.ok) {
                fsys::create_directories(t.file("h/stick"));
                Mount stick("tmpfs", t.file("h/stick"));
                ASSERT_TRUE(stick.ok);
                testkit::write_file(t.file("h/stick/photo.jpg"), "photo");
                // h stays out of its folder's listing although h\stick can be reached by its full
                // path.
                EXPECT_EQ(Listing(folder), (std::set<std::string>{".", "..", "plain.txt", "t"}));
                EXPECT_EQ(OpenError(folder + u"\\h"), (DWORD)ERROR_FILE_NOT_FOUND);
                EXPECT_EQ(Listing(folder + u"\\h\\stick"), (std::set<std::string>{".", "..", "photo.jpg"}));
                EXPECT_EQ(OpenError(folder + u"\\h\\stick\\photo.jpg"), 0u);
            }
        }
        // Unmounted early to check the plain folder underneath; the destructor then does nothing.
        proc.Unmount();
        // h appears because its folder was created for the mount and remains, whether or not
        // hugetlbfs could be mounted.
        EXPECT_EQ(Listing(folder), (std::set<std::string>{".", "..", "h", "p", "plain.txt", "t"}));
        EXPECT_EQ(OpenError(folder + u"\\p"), 0u);
    }
}

} // namespace
