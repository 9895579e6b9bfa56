// qorfatfs through a real FUSE mount of images made by mkfs.fat, checked with fsck.fat and mtools.
#include "fixtures/fixtures.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

// Runs the server binary as a child process on FAT images and checks its work with independent
// tools. A test gets an image from make_image() or a fixture copy, opens a Mount on it, works
// through path() with ordinary system calls and ends the server with stop(). After that fsck(),
// mread(), mlist() and mattrib() judge the bare image, so the mount has to be gone first; the test
// of closed files breaks this order on purpose and looks at the image under a live server. The
// helpers share no state beyond the image path. environ is declared here because the spawned
// server inherits the test's environment.
extern char** environ;

namespace {

// QOR_BIN_DIR has to be a string literal from the build, since it is joined to the name at compile
// time.
const std::string kServer = QOR_BIN_DIR "/qorfatfs";

// Opening the device for reading and writing tests both that it exists and that this user may use
// it; on failure why carries the errno text for the skip message.
bool fuse_usable(std::string& why) {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("/dev/fuse: ") + strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be used directly in a test body.
#define REQUIRE_FUSE()                                                                                       \
    do {                                                                                                     \
        std::string why_;                                                                                    \
        if (!fuse_usable(why_)) GTEST_SKIP() << "no FUSE here: " << why_;                                    \
    } while (0)

// A server in the foreground, as a child of the test.
class Mount {
public:
    // Ends in one of three states. Mounted: up() is true. The server exited early: up() is false
    // and status() holds its exit code. Neither within 1000 polls of 10 ms, about ten seconds:
    // up() is false but m_pid is kept, so the destructor still ends the child. Callers check up()
    // before using path(), as the folder would otherwise be a plain local one.
    Mount(const std::string& image, const std::string& dir, std::vector<std::string> extra = {})
        : m_dir(dir) {
        // The result is ignored so that a second Mount can reuse the folder of an earlier one.
        mkdir(dir.c_str(), 0755);
        // The device number before the mount is the baseline: a mounted file system brings its own
        // st_dev, so a change in it shows that the mount is in place.
        struct stat before {};
        stat(dir.c_str(), &before);
        // With -f the server stays the process that was spawned; if it went to the background,
        // m_pid would name a parent that exits at once.
        std::vector<std::string> argv = {kServer, "-f"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(image);
        argv.push_back(dir);
        std::vector<char*> av;
        // av points into the strings of argv, so argv must not grow or change after this loop. The
        // list ends with a null pointer, as posix_spawn requires.
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        // posix_spawn returns the error number itself. m_pid is reset because its content is not
        // defined after a failure.
        if (posix_spawn(&m_pid, kServer.c_str(), nullptr, nullptr, av.data(), environ) != 0) {
            m_pid = -1;
            return;
        }
        // Ready once the folder shows another file system (or the server gave up).
        for (int i = 0; i < 1000; ++i) {
            struct stat now {};
            if (stat(dir.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                m_up = true;
                return;
            }
            int status = 0;
            // WNOHANG makes this a poll: it returns 0 while the server runs. Once the child is
            // collected its pid may be reused by the system, so m_pid is cleared at once.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Covers tests that leave early through a failed ASSERT. After stop() or kill_server() m_pid
    // is -1 and nothing is left to do. A Mount declared after its TempDir is destroyed before it,
    // so the folder is unmounted first.
    ~Mount() {
        if (m_pid > 0) stop();
    }
    bool up() const { return m_up; }
    int status() const { return m_status; }
    std::string path(const std::string& rel) const { return m_dir + "/" + rel; }
    // Unmounts and waits for the server's last writes; its exit status.
    int stop() {
        // Unmounting is what makes the server finish; reap() then blocks without a time limit, so
        // the order matters.
        fixtures::run({"fusermount3", "-u", m_dir});
        return reap();
    }
    // The stick is pulled: the server dies at once.
    void kill_server() {
        ::kill(m_pid, SIGKILL);
        // The process is collected first, so it is certainly gone before the image is looked at.
        // The kernel keeps the dead mount in place, and the lazy unmount (-z) then detaches it
        // even if something still holds it.
        reap();
        fixtures::run({"fusermount3", "-u", "-z", m_dir});
    }

private:
    // Blocks until the child ends and returns its exit code, or -1 if a signal ended it. Called
    // again it does not wait, and returns the stored status.
    int reap() {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        m_up = false;
        return m_status;
    }
    std::string m_dir;
    // Above 0 only while there is a child that has not been collected.
    pid_t m_pid = -1;
    bool m_up = false;
    int m_status = -1;
};

// The default of one sector per cluster gives 512-byte clusters, so even modest files have long
// chains: 1000003 bytes take 1954 clusters. Failure is reported with EXPECT because ASSERT cannot
// be used in a function that returns a value.
std::string make_image(const std::string& path, int fat, int kib, int sectors_per_cluster = 1) {
    std::string out;
    int rc = fixtures::run({"mkfs.fat", "-F", std::to_string(fat), "-s", std::to_string(sectors_per_cluster),
                            "-C", path, std::to_string(kib)},
                           &out);
    EXPECT_EQ(rc, 0) << out;
    return path;
}

// The same size and seed give the same bytes on each call, so a test can generate the expected
// content again instead of keeping it. Each byte is the low eight bits of one generator output.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// Creates or replaces the file and returns 0 or the errno of the step that failed. A failed write
// leaves the partial file in place, which the full-volume test relies on.
int write_whole(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < bytes.size()) {
        // Writes go out in pieces of at most 100000 bytes, so 1000003 bytes take at least 11
        // calls; a short write just continues from done.
        ssize_t r = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 100000));
        if (r <= 0) {
            // Saved before close(), which may overwrite errno.
            int e = errno;
            ::close(fd);
            return e;
        }
        done += size_t(r);
    }
    // The result of close() counts too: a FUSE server can report a failed flush there, after the
    // writes themselves succeeded.
    return ::close(fd) == 0 ? 0 : errno;
}

// lstat does not follow links, and any failure counts as absent, not just ENOENT.
bool exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// With -n the checker changes nothing on the image; its exit code is 0 when it finds no errors.
int fsck(const std::string& image, std::string* out = nullptr) {
    return fixtures::run({"fsck.fat", "-n", image}, out);
}

// A file of the image as mtools reads it.
std::string mread(const std::string& image, const std::string& path, const std::string& tmp) {
    const std::string out = tmp + "/mread.out";
    // Removes the result of an earlier call, so that a failed copy cannot pass off old content as
    // new.
    unlink(out.c_str());
    std::string log;
    // A failure comes back as text instead of content, so the caller's comparison fails and shows
    // the tool's message where the value is printed.
    if (fixtures::run({"mcopy", "-n", "-i", image, "::" + path, out}, &log) != 0)
        return "<mcopy failed: " + log + ">";
    return testkit::read_file(out);
}

// Every path below the root as mtools lists it (folders end in '/').
std::set<std::string> mlist(const std::string& image) {
    std::string out;
    // Lists recursively (-/), with hidden entries (-a), one full path per line (-b).
    fixtures::run({"mdir", "-/", "-a", "-b", "-i", image, "::/"}, &out);
    std::set<std::string> names;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("::/", 0) != 0) continue;
        // Cutting the two colons leaves "/Many Names/" from "::/Many Names/", the same form as the
        // paths the tests collect.
        line = line.substr(2);
        // Each subfolder's own "." and ".." entries are no files of the test and are dropped.
        if (line.size() >= 2 && (line.ends_with("/./") || line.ends_with("/../") || line.ends_with("/.") ||
                                 line.ends_with("/..")))
            continue;
        names.insert(line);
    }
    return names;
}

// What one set holds that the other does not ("" when equal).
std::string set_diff(const std::set<std::string>& got, const std::set<std::string>& want) {
    // Checks both directions and gives one line per difference, which reads better in a failure
    // than two printed sets of hundreds of names.
    std::string d;
    for (const auto& g : got)
        if (!want.count(g)) d += "unexpected " + g + "\n";
    for (const auto& w : want)
        if (!got.count(w)) d += "missing " + w + "\n";
    return d;
}

// The attribute letters mattrib shows for a file.
std::string mattrib(const std::string& image, const std::string& path) {
    // Keeps what stands before the "::/" of the path, without spaces and sorted, so the result
    // does not depend on the tool's column order: the hidden, system, read-only and archive flags
    // together give "AHRS".
    std::string out;
    fixtures::run({"mattrib", "-i", image, "::" + path}, &out);
    std::string letters;
    for (size_t i = 0; i < out.size() && out.compare(i, 3, "::/") != 0; ++i)
        if (out[i] != ' ') letters += out[i];
    std::sort(letters.begin(), letters.end());
    return letters;
}

// The first 1 MiB also takes in the root folder and some data on these volumes, so after a
// legitimate write two such reads differ; compare single entries then.
std::string fat_region(const std::string& image) {
    // Reserved sectors and both FATs: everything before the data of these small test volumes.
    return fixtures::read_bytes(image, 0, 1 << 20);
}

// One volume format to repeat a test on: the label for failure messages, the FAT width for
// mkfs.fat and the image size in KiB.
struct FatKind {
    const char* name;
    int fat;
    int kib;
};
// The sizes fit the cluster counts that define the types at 512 bytes a cluster: 32768 KiB is
// 65536 sectors, which stays below 65525 clusters once the FATs and root folder are taken off,
// while 40000 KiB is 80000 sectors and stays above it.
const FatKind kKinds[] = {{"FAT16", 16, 32768}, {"FAT32", 32, 40000}};

} // namespace

// Many sizes, 300 long names in one folder, deletes, renames and truncation through a mount: the checker
// finds nothing, mtools sees exactly the files, and a second mount reads them back.
TEST(Qorfatfs, WritesThroughAMountAreWhatMtoolsAndTheCheckerSee) {
    REQUIRE_FUSE();
    for (const FatKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        testkit::TempDir tmp;
        const std::string img = make_image(tmp.file("vol.img"), kind.fat, kind.kib);
        // A model of the volume, changed along with each operation below. Its keys begin with '/',
        // so path() yields a double slash, which the system reads as one.
        std::map<std::string, std::string> want; // path -> contents
        std::set<std::string> dirs;
        {
            Mount m(img, tmp.file("mnt"));
            ASSERT_TRUE(m.up());
            // Sizes around the edges of a 512-byte cluster and of larger powers of two; a file of
            // 0 bytes owns no cluster at all.
            const size_t sizes[] = {0, 1, 511, 512, 513, 4095, 4096, 65536, 131073, 1000003};
            for (size_t i = 0; i < std::size(sizes); ++i) {
                std::string name = "/size " + std::to_string(sizes[i]) + ".bin";
                want[name] = random_bytes(sizes[i], uint32_t(i));
                ASSERT_EQ(write_whole(m.path(name), want[name]), 0) << name;
            }
            ASSERT_EQ(mkdir(m.path("Many Names").c_str(), 0755), 0);
            dirs.insert("/Many Names/");
            // Each name has 37 to 39 characters and needs three long-name entries of 13 characters
            // plus the short one, 128 bytes in all. 300 files make 38400 bytes, so the folder has
            // to grow to more than 75 clusters.
            for (int i = 0; i < 300; ++i) {
                std::string name =
                    "/Many Names/a rather long file name number " + std::to_string(i) + ".text";
                want[name] = "file " + std::to_string(i);
                ASSERT_EQ(write_whole(m.path(name), want[name]), 0) << name;
            }
            // Removes 100 of the 300 files, leaving gaps between live entries. Number 1 stays and
            // is renamed below.
            for (int i = 0; i < 300; i += 3) {
                std::string name =
                    "/Many Names/a rather long file name number " + std::to_string(i) + ".text";
                ASSERT_EQ(unlink(m.path(name).c_str()), 0) << name;
                want.erase(name);
            }
            // Renames: in a folder, into another, a folder with its files.
            ASSERT_EQ(mkdir(m.path("Sub").c_str(), 0755), 0);
            ASSERT_EQ(mkdir(m.path("Sub/Deeper").c_str(), 0755), 0);
            ASSERT_EQ(rename(m.path("Many Names/a rather long file name number 1.text").c_str(),
                             m.path("Sub/Deeper/moved.txt").c_str()),
                      0);
            want["/Sub/Deeper/moved.txt"] = want["/Many Names/a rather long file name number 1.text"];
            want.erase("/Many Names/a rather long file name number 1.text");
            // The folder gets a new parent, so its ".." entry has to name Many Names instead of
            // the root. The file inside moves along, hence the change to its key.
            ASSERT_EQ(rename(m.path("Sub").c_str(), m.path("Many Names/Sub Moved").c_str()), 0);
            want["/Many Names/Sub Moved/Deeper/moved.txt"] = want["/Sub/Deeper/moved.txt"];
            want.erase("/Sub/Deeper/moved.txt");
            dirs.insert("/Many Names/Sub Moved/");
            dirs.insert("/Many Names/Sub Moved/Deeper/");
            ASSERT_EQ(rename(m.path("size 1.bin").c_str(), m.path("Size One.bin").c_str()), 0);
            want["/Size One.bin"] = want["/size 1.bin"];
            want.erase("/size 1.bin");
            // Replacing rename.
            ASSERT_EQ(rename(m.path("size 511.bin").c_str(), m.path("size 512.bin").c_str()), 0);
            want["/size 512.bin"] = want["/size 511.bin"];
            want.erase("/size 511.bin");
            // Truncation down and up, and a write past the end.
            ASSERT_EQ(truncate(m.path("size 131073.bin").c_str(), 5000), 0);
            want["/size 131073.bin"].resize(5000);
            // Grows from 8 clusters to 20. The added bytes must read as zeros, including the last
            // byte of the old final cluster, where leftover data could show through.
            ASSERT_EQ(truncate(m.path("size 4095.bin").c_str(), 10000), 0);
            want["/size 4095.bin"].resize(10000, '\0');
            {
                int fd = ::open(m.path("size 513.bin").c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                // FAT has no sparse files, so the 19487 bytes between the old end at 513 and
                // offset 20000 must be real zeros. The file ends at 20004 bytes.
                ASSERT_EQ(pwrite(fd, "tail", 4, 20000), 4);
                ::close(fd);
                want["/size 513.bin"].resize(20000, '\0');
                want["/size 513.bin"] += "tail";
            }
            EXPECT_EQ(m.stop(), 0);
        }
        std::string log;
        EXPECT_EQ(fsck(img, &log), 0) << log;
        std::set<std::string> expected = dirs;
        for (const auto& [p, c] : want) expected.insert(p);
        EXPECT_EQ(set_diff(mlist(img), expected), "");
        // Compared as a bool so that a mismatch does not print up to a megabyte of binary data.
        for (const auto& [p, c] : want) EXPECT_EQ(mread(img, p, tmp.path()) == c, true) << p;
        // A second mount reads the same, names matched without regard to case.
        Mount m(img, tmp.file("mnt"));
        ASSERT_TRUE(m.up());
        for (const auto& [p, c] : want) EXPECT_EQ(testkit::read_file(m.path(p)) == c, true) << p;
        // Each part of the path is spelled in another case than on the volume, so folders are
        // matched this way as well as the file.
        EXPECT_EQ(testkit::read_file(m.path("MANY NAMES/SUB MOVED/deeper/MOVED.TXT")),
                  want["/Many Names/Sub Moved/Deeper/moved.txt"]);
    }
}

// What mtools puts on a volume appears through the mount: long names, 8.3 aliases, attributes.
TEST(Qorfatfs, FilesMtoolsWroteAppearWithTheirNamesAndAttributes) {
    REQUIRE_FUSE();
    testkit::TempDir tmp;
    const std::string img = make_image(tmp.file("vol.img"), 32, 40000);
    testkit::write_file(tmp.file("a"), "alpha");
    testkit::write_file(tmp.file("b"), random_bytes(70000, 7));
    // mtools writes straight to the image, so all of this happens before the server opens it.
    ASSERT_EQ(fixtures::run({"mmd", "-i", img, "::/Program Files"}), 0);
    ASSERT_EQ(fixtures::run({"mcopy", "-i", img, tmp.file("a"), "::/Program Files/Read Me First.txt"}), 0);
    ASSERT_EQ(fixtures::run({"mcopy", "-i", img, tmp.file("b"), "::/DATA.BIN"}), 0);
    ASSERT_EQ(fixtures::run({"mattrib", "-i", img, "+h", "+s", "::/DATA.BIN"}), 0);
    Mount m(img, tmp.file("mnt"));
    ASSERT_TRUE(m.up());
    EXPECT_EQ(testkit::read_file(m.path("Program Files/Read Me First.txt")), "alpha");
    // The short forms: the first six characters without spaces in upper case, then ~1, then three
    // letters of extension. "Read Me First.txt" becomes README~1.TXT.
    EXPECT_EQ(testkit::read_file(m.path("PROGRA~1/README~1.TXT")), "alpha");
    EXPECT_EQ(testkit::read_file(m.path("data.bin")), random_bytes(70000, 7));
    char attrs[16] = {};
    // getxattr adds no terminator; reading one byte less than the array holds leaves a zero at the
    // end for strtoul.
    ssize_t n = getxattr(m.path("DATA.BIN").c_str(), "user.qor.attributes", attrs, sizeof attrs - 1);
    ASSERT_GT(n, 0);
    // The attribute is hexadecimal text. 0x02 is hidden and 0x04 is system; the mask ignores other
    // bits, such as archive.
    EXPECT_EQ(strtoul(attrs, nullptr, 16) & 0x06, 0x06u);
    // Attributes set through the mount are the entry's byte.
    ASSERT_EQ(setxattr(m.path("Program Files/Read Me First.txt").c_str(), "user.qor.attributes", "22", 2, 0),
              0);
    // Taking away the write permission has to set the read-only bit and leave the other attributes
    // alone.
    ASSERT_EQ(chmod(m.path("DATA.BIN").c_str(), 0444), 0);
    EXPECT_EQ(m.stop(), 0);
    std::string out;
    // 0x22 is archive (0x20) plus hidden (0x02).
    EXPECT_EQ(mattrib(img, "/Program Files/Read Me First.txt"), "AH");
    // H and S come from mattrib before the mount, R from the chmod, and A was set when the file
    // was copied in.
    EXPECT_EQ(mattrib(img, "/DATA.BIN"), "AHRS");
    EXPECT_EQ(fsck(img, &out), 0) << out;
}

// Names the FAT cannot hold are refused; names equal without regard to case are one name; aliases follow
// the Windows form.
TEST(Qorfatfs, NamesFollowTheFatRules) {
    REQUIRE_FUSE();
    testkit::TempDir tmp;
    const std::string img = make_image(tmp.file("vol.img"), 16, 16384);
    {
        Mount m(img, tmp.file("mnt"));
        ASSERT_TRUE(m.up());
        // The slash is absent here because the system would take it as a path separator.
        for (const char* bad :
             {"a*b", "what?", "x<y", "x>y", "p|q", "col:on", "quo\"te", "back\\slash", "ctl\x01"}) {
            errno = 0;
            EXPECT_NE(write_whole(m.path(bad), "x"), 0) << bad;
            EXPECT_FALSE(exists(m.path(bad))) << bad;
        }
        // 255 characters is the longest name FAT allows, filling 20 long-name entries of 13
        // characters; one more has to fail.
        EXPECT_EQ(write_whole(m.path(std::string(255, 'n')), "x"), 0);
        EXPECT_NE(write_whole(m.path(std::string(256, 'n')), "x"), 0);
        ASSERT_EQ(write_whole(m.path("Report.TXT"), "one"), 0);
        // O_EXCL turns an existing name into an error, so EEXIST shows that the lookup found
        // Report.TXT despite the different case.
        int fd = ::open(m.path("REPORT.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EEXIST);
        // Files and folders share one set of names, so a folder cannot take the name of a file
        // either.
        EXPECT_EQ(mkdir(m.path("report.txt").c_str(), 0755), -1);
        EXPECT_EQ(errno, EEXIST);
        ASSERT_EQ(mkdir(m.path("Folder").c_str(), 0755), 0);
        EXPECT_EQ(mkdir(m.path("FOLDER").c_str(), 0755), -1);
        ASSERT_EQ(write_whole(m.path("\xC3\x84rger.txt"), "u"), 0); // "Ärger.txt": case beyond ASCII
        EXPECT_EQ(::open(m.path("\xC3\xA4RGER.TXT").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644),
                  -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(testkit::read_file(m.path("\xC3\xA4rger.txt")), "u");
        // Seven names that shorten to the same LONGNA and DOC, so their aliases compete: four get
        // ~1 to ~4 and the other three must take another form.
        for (int i = 0; i < 7; ++i)
            ASSERT_EQ(write_whole(m.path("Long Name Number " + std::to_string(i) + ".document"), "d"), 0);
        ASSERT_EQ(write_whole(m.path("lower.txt"), "l"), 0);
        EXPECT_EQ(m.stop(), 0);
    }
    std::string out;
    EXPECT_EQ(fsck(img, &out), 0) << out;
    fixtures::run({"mdir", "-a", "-i", img, "::/"}, &out);
    // Without -b, mdir prints short names in columns: the base padded to eight characters, a
    // space, then the extension.
    EXPECT_NE(out.find("REPORT   TXT"), std::string::npos) << out;
    for (const char* alias : {"LONGNA~1 DOC", "LONGNA~2 DOC", "LONGNA~3 DOC", "LONGNA~4 DOC"})
        EXPECT_NE(out.find(alias), std::string::npos) << alias << "\n" << out;
    EXPECT_NE(out.find("lower    txt"), std::string::npos) << out; // 8.3 in one case: no long entries
    EXPECT_EQ(out.find("LONGNA~5"), std::string::npos) << out;     // after four, the hashed form
    EXPECT_EQ(mlist(img).count("/" + std::string(255, 'n')), 1u);
}

// A damaged FAT is read without a crash and refused for changes; nothing of it is rewritten.
TEST(Qorfatfs, DamagedChainsAreReadSafelyAndNeverRepaired) {
    REQUIRE_FUSE();
    // One row describes one piece of damage: which picks a link of the item's chain and value is
    // what gets written there. With which 1 and value 0 the second cluster points back at the
    // first, and the chain never ends.
    struct Case {
        const char* name;
        const char* file; // the damaged item
        bool folder;
        // -1 leaves the FAT alone and damages the folder entry instead.
        int which;      // the entry of the chain's first (0) or second (1) cluster
        uint32_t value; // 0: point back at the first cluster
    } cases[] = {
        {"a file whose chain loops", "/LOOP.BIN", false, 1, 0},
        {"a file whose chain leaves the volume", "/PAST.BIN", false, 0, 0xFFF0},
        {"a folder whose chain leaves the volume", "/FOLDER", true, 0, 0xFFF0},
        {"a folder whose chain loops", "/FOLDER", true, 1, 0},
        {"an entry whose first cluster lies past the volume", "/ENTRY.BIN", false, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir tmp;
        // 16384 KiB holds fewer than 32768 clusters of 512 bytes, so cluster 0xFFF0 lies far past
        // the end. It is also below 0xFFF8, where the end-of-chain marks begin, so it counts as a
        // link.
        const std::string img = make_image(tmp.file("vol.img"), 16, 16384);
        if (c.which < 0) {
            // The entry itself names a cluster past the volume's end.
            testkit::write_file(tmp.file("f"), random_bytes(3000, 4));
            ASSERT_EQ(fixtures::run({"mcopy", "-i", img, tmp.file("f"), "::/ENTRY.BIN"}), 0);
            std::string boot = fixtures::read_bytes(img, 0, 512);
            // The root folder of FAT16 follows the reserved sectors (bytes 14 and 15) and two FATs
            // of the size in bytes 22 and 23. With 1 reserved sector and 128 per FAT it starts at
            // (1 + 256) * 512 = 131584. The casts to uint8_t keep bytes of 0x80 and above from
            // being extended as negative numbers.
            const uint64_t root = (uint64_t(uint8_t(boot[14]) | uint8_t(boot[15]) << 8) +
                                   2ull * (uint8_t(boot[22]) | uint8_t(boot[23]) << 8)) *
                                  512;
            const std::string dir = fixtures::read_bytes(img, root, 16384);
            // A short entry starts with its name, padded to 8 + 3 characters and without a dot, so
            // the match is the start of the entry.
            const size_t at = dir.find("ENTRY   BIN");
            ASSERT_NE(at, std::string::npos);
            // Offset 26 of an entry holds the low 16 bits of the first cluster, low byte first, so
            // these two bytes read as 0xFFF0.
            fixtures::write_bytes(img, root + at + 26, std::string("\xF0\xFF", 2));
            const std::string before = fixtures::read_bytes(img, 0, 1 << 20);
            {
                Mount m(img, tmp.file("mnt"));
                ASSERT_TRUE(m.up());
                EXPECT_TRUE(exists(m.path("entry.bin")));
                // Opening for reading is still allowed; the error has to come once the data is
                // asked for.
                int fd = ::open(m.path("entry.bin").c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                char buf[16];
                EXPECT_LT(::read(fd, buf, sizeof buf), 0);
                ::close(fd);
                // Replacing or deleting the file would mean freeing a chain that cannot be
                // followed, so both must fail.
                EXPECT_NE(write_whole(m.path("entry.bin"), "x"), 0);
                EXPECT_NE(unlink(m.path("entry.bin").c_str()), 0);
                EXPECT_EQ(m.stop(), 0);
            }
            EXPECT_EQ(fixtures::read_bytes(img, 0, 1 << 20) == before, true); // nothing was rewritten
            continue;
        }
        // 5000 bytes fill ten clusters, enough to have a second link to damage.
        testkit::write_file(tmp.file("big"), random_bytes(5000, 3));
        ASSERT_EQ(fixtures::run({"mcopy", "-i", img, tmp.file("big"), "::/LOOP.BIN"}), 0);
        ASSERT_EQ(fixtures::run({"mcopy", "-i", img, tmp.file("big"), "::/PAST.BIN"}), 0);
        ASSERT_EQ(fixtures::run({"mmd", "-i", img, "::/FOLDER"}), 0);
        // Each entry takes 96 bytes (two long-name parts and the short one). With "." and ".."
        // that makes 3904 bytes, or eight clusters of 512, more than the two a damaged second link
        // needs.
        for (int i = 0; i < 40; ++i) // 40 entries with long names: two clusters of folder
            ASSERT_EQ(fixtures::run({"mcopy", "-i", img, tmp.file("big"),
                                     "::/FOLDER/entry with a long name " + std::to_string(i)}),
                      0);
        // The item's first cluster from mtools' listing of its clusters.
        std::string out;
        ASSERT_EQ(fixtures::run({"mshowfat", "-i", img, std::string("::") + c.file}, &out), 0) << out;
        // "::/NAME <5-7> <12> <14-20>": the chain in order.
        std::vector<uint32_t> chain;
        {
            const size_t lt = out.find('<');
            ASSERT_NE(lt, std::string::npos) << out;
            std::string list = out.substr(lt);
            // Brackets and line ends become spaces, so the loop below can split on spaces and skip
            // empty pieces.
            for (char& ch : list)
                if (ch == '<' || ch == '>' || ch == '\n') ch = ' ';
            for (size_t pos = 0; pos < list.size();) {
                size_t end = list.find(' ', pos);
                if (end == std::string::npos) end = list.size();
                std::string tok = list.substr(pos, end - pos);
                pos = end + 1;
                if (tok.empty()) continue;
                // strtoul stops at the dash: "5-7" gives a = 5, and the text after the dash gives
                // b = 7, so 5, 6 and 7 are added. A single number is a range of one.
                const uint32_t a = uint32_t(strtoul(tok.c_str(), nullptr, 10));
                const size_t dash = tok.find('-');
                const uint32_t b =
                    dash == std::string::npos ? a : uint32_t(strtoul(tok.c_str() + dash + 1, nullptr, 10));
                for (uint32_t x = a; x <= b; ++x) chain.push_back(x);
            }
        }
        // The rows with which 1 index the second element.
        ASSERT_GE(chain.size(), 2u) << out;
        const uint32_t first = chain[0];
        // FAT16 from mkfs.fat: 1 reserved sector, 2 FATs.
        std::string boot = fixtures::read_bytes(img, 0, 512);
        const uint32_t reserved = uint8_t(boot[14]) | uint8_t(boot[15]) << 8;
        const uint32_t fat_size = uint8_t(boot[22]) | uint8_t(boot[23]) << 8;
        // The cluster number is also the index of its FAT entry.
        const uint32_t entry = chain[size_t(c.which)];
        const uint32_t value = c.value ? c.value : first;
        std::string v = {char(value & 0xFF), char(value >> 8)};
        // Both copies get the same damage, so neither can stand in for the other. An entry is two
        // bytes, low byte first: with 1 reserved sector and 128 per FAT, cluster 5 sits at bytes
        // 522 and 66058.
        for (int f = 0; f < 2; ++f)
            fixtures::write_bytes(img, (reserved + uint64_t(f) * fat_size) * 512 + entry * 2, v);
        const std::string before = fat_region(img);
        {
            Mount m(img, tmp.file("mnt"));
            ASSERT_TRUE(m.up());
            if (c.folder) {
                // Listing reads what is sound; nothing may be added or taken away.
                std::string names;
                EXPECT_EQ(fixtures::run({"ls", m.path("FOLDER")}, &names), 0) << names;
                // The first file's entries lie in the folder's first cluster, which can be read
                // even when the link leading on from it is broken.
                EXPECT_NE(names.find("entry with a long name 0"), std::string::npos) << names;
                EXPECT_NE(write_whole(m.path("FOLDER/new file"), "x"), 0);
                EXPECT_NE(unlink(m.path("FOLDER/entry with a long name 0").c_str()), 0);
                EXPECT_NE(rmdir(m.path("FOLDER").c_str()), 0);
            } else {
                // A looping chain could deliver data without end; the size in the folder entry has
                // to bound it.
                std::string got = testkit::read_file(m.path(c.file));
                EXPECT_LE(got.size(), 5000u);
                int fd = ::open(m.path(c.file).c_str(), O_WRONLY | O_CLOEXEC);
                // The server may refuse at the open already. If it does not, the write must fail:
                // byte 4999 lies in the tenth cluster, behind the damaged link.
                if (fd >= 0) {
                    EXPECT_LT(pwrite(fd, "x", 1, 4999), 0);
                    ::close(fd);
                }
                EXPECT_NE(truncate(m.path(c.file).c_str(), 10), 0);
                EXPECT_NE(unlink(m.path(c.file).c_str()), 0);
            }
            // Sound files beside it still work.
            EXPECT_EQ(write_whole(m.path("fine.txt"), "fine"), 0);
            EXPECT_EQ(m.stop(), 0);
        }
        // The damaged entries are as they were: only the new file's clusters changed in the FAT.
        const std::string after = fat_region(img);
        // Just the damaged entry is compared, in both copies, because fine.txt rightly changes
        // others.
        for (int f = 0; f < 2; ++f) {
            const size_t at = (reserved + size_t(f) * fat_size) * 512 + entry * 2;
            EXPECT_EQ(after.substr(at, 2), before.substr(at, 2));
        }
        EXPECT_NE(fsck(img), 0); // the damage is still there for the checker
        if (!c.value) {          // mtools refuses the others whole
            EXPECT_EQ(mread(img, "/fine.txt", tmp.path()), "fine");
        }
    }
}

// A write past the free space fails with ENOSPC; the volume stays sound and earlier files whole.
TEST(Qorfatfs, AFullVolumeRefusesTheWriteAndStaysSound) {
    REQUIRE_FUSE();
    testkit::TempDir tmp;
    const std::string img = make_image(tmp.file("vol.img"), 16, 8192);
    const std::string first = random_bytes(300000, 1);
    {
        Mount m(img, tmp.file("mnt"));
        ASSERT_TRUE(m.up());
        ASSERT_EQ(write_whole(m.path("first.bin"), first), 0);
        // 9 MiB is more than the whole 8 MiB image, so space runs out on the way. write_whole()
        // returns the error whether a write or the close reports it.
        EXPECT_EQ(write_whole(m.path("too big.bin"), random_bytes(9 << 20, 2)), ENOSPC);
        EXPECT_EQ(testkit::read_file(m.path("first.bin")) == first, true);
        // Room again once the partial file goes.
        ASSERT_EQ(unlink(m.path("too big.bin").c_str()), 0);
        EXPECT_EQ(write_whole(m.path("second.bin"), "2"), 0);
        EXPECT_EQ(m.stop(), 0);
    }
    std::string out;
    EXPECT_EQ(fsck(img, &out), 0) << out;
    EXPECT_EQ(mread(img, "/first.bin", tmp.path()) == first, true);
    EXPECT_EQ(mread(img, "/second.bin", tmp.path()), "2");
}

// A stick pulled after its files were closed: the server dies, the files and the FAT are on the image.
TEST(Qorfatfs, FilesAreOnTheDeviceOnceClosed) {
    REQUIRE_FUSE();
    testkit::TempDir tmp;
    const std::string img = make_image(tmp.file("vol.img"), 32, 40000);
    const std::string data = random_bytes(777777, 9);
    // FAT entry 1 of FAT32: its clean-shutdown bit (0x08000000) says whether writes are under way.
    const std::string boot = fixtures::read_bytes(img, 0, 512);
    // FAT32 entries are four bytes, so entry 1 starts 4 bytes into the first FAT; with 32 reserved
    // sectors that is byte 16388. Its top byte is the fourth, where 0x08000000 appears as 0x08.
    const uint64_t entry1 = (uint8_t(boot[14]) | uint8_t(boot[15]) << 8) * 512ull + 4;
    // Reads the image file afresh on each call, past the mount, so it sees what a pulled stick
    // would hold at that moment.
    auto clean = [&] { return (uint8_t(fixtures::read_bytes(img, entry1 + 3, 1)[0]) & 0x08) != 0; };
    ASSERT_TRUE(clean());
    Mount m(img, tmp.file("mnt"));
    ASSERT_TRUE(m.up());
    ASSERT_EQ(mkdir(m.path("Folder One").c_str(), 0755), 0);
    {
        int fd = ::open(m.path("Folder One/Payload File.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), 1000), 1000);
        EXPECT_FALSE(clean()); // a pulled stick now shows an unclean volume
        ::close(fd);
        // close() waits for the server's flush but not for the later release, so the volume has to
        // be marked by the time the flush is answered.
        EXPECT_TRUE(clean());
    }
    ASSERT_EQ(write_whole(m.path("Folder One/Payload File.bin"), data), 0);
    EXPECT_TRUE(clean());
    ASSERT_EQ(write_whole(m.path("note.txt"), "written"), 0);
    ASSERT_EQ(unlink(m.path("note.txt").c_str()), 0);
    // No unmount comes first, so anything the server held only in its own memory is lost and would
    // show up in the checks below.
    m.kill_server();
    std::string out;
    EXPECT_EQ(fsck(img, &out), 0) << out;
    EXPECT_EQ(mread(img, "/Folder One/Payload File.bin", tmp.path()) == data, true);
    EXPECT_EQ(mlist(img), (std::set<std::string>{"/Folder One/", "/Folder One/Payload File.bin"}));
}

// The volume of a partition: --offset and --size bound it.
TEST(Qorfatfs, AVolumeInsideADiskImage) {
    REQUIRE_FUSE();
    testkit::TempDir tmp;
    const std::string img = fixtures::copy(fixtures::Image::Mbr, tmp.path());
    const auto& f = fixtures::facts(fixtures::Image::Mbr);
    const fixtures::Part& p = f.parts[1]; // FAT16 partition 2
    ASSERT_STREQ(p.fs, "FAT16");
    // The fixture counts in sectors and the server's options in bytes: a start of 2048 would
    // become 1048576.
    const std::string off = std::to_string(p.start * 512), size = std::to_string(p.sectors * 512);
    {
        Mount m(img, tmp.file("mnt"), {"--offset=" + off, "--size=" + size});
        ASSERT_TRUE(m.up());
        EXPECT_TRUE(exists(m.path("boot.ini")));
        ASSERT_EQ(write_whole(m.path("added.txt"), "in partition two"), 0);
        EXPECT_EQ(m.stop(), 0);
    }
    const std::string part = tmp.file("part.img");
    // Cuts the partition out into a file of its own for the checker and mtools. With bs=512, skip
    // and count are in sectors.
    ASSERT_EQ(fixtures::run({"dd", "if=" + img, "of=" + part, "bs=512", "skip=" + std::to_string(p.start),
                             "count=" + std::to_string(p.sectors), "status=none"}),
              0);
    std::string out;
    EXPECT_EQ(fsck(part, &out), 0) << out;
    EXPECT_EQ(mread(part, "/added.txt", tmp.path()), "in partition two");
    // Partition 1's sectors are untouched by the server: a volume past its bounds is refused.
    Mount bad(img, tmp.file("mnt2"), {"--offset=" + off, "--size=4096"});
    // 4096 bytes are eight sectors, less than the volume claims. The server exits by itself, and
    // the constructor picks up its exit code while polling.
    EXPECT_FALSE(bad.up());
    EXPECT_EQ(bad.status(), 1);
}
