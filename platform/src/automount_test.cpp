// Letters that mount their volume on first access, over the standard virtual PC's disks: files written
// through the letter are what fsck.fat and mtools find on the partition, and the other way round.
#include "device.h"
#include "fixtures/fixtures.h"
#include "qorwin.h"
#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ERROR_UNRECOGNIZED_VOLUME
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#endif

namespace {

using fixtures::Image;

std::u16string w(const std::string& s) {
    return qor_from_utf8(s);
}

struct Handle {
    HANDLE h;
    explicit Handle(HANDLE x) : h(x) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    operator HANDLE() const { return h; }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

bool control(char letter, DWORD code) {
    const std::u16string path = std::u16string(u"\\\\.\\") + char16_t(letter) + u":";
    Handle v(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    if (!v.ok()) return false;
    DWORD n = 0;
    return DeviceIoControl(v, code, nullptr, 0, nullptr, 0, &n, nullptr) != 0;
}

// Lock and dismount, as the system does before it touches a volume's sectors.
void dismount(char letter) {
    const std::u16string path = std::u16string(u"\\\\.\\") + char16_t(letter) + u":";
    Handle v(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(v.ok());
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr)) << GetLastError();
    EXPECT_TRUE(DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr))
        << GetLastError();
}

bool put_file(const std::u16string& path, const std::string& bytes, DWORD* err = nullptr) {
    Handle f(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) {
        if (err) *err = GetLastError();
        return false;
    }
    for (size_t at = 0; at < bytes.size();) {
        DWORD n = 0;
        const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - at, 1 << 20));
        if (!WriteFile(f, bytes.data() + at, chunk, &n, nullptr)) {
            if (err) *err = GetLastError();
            return false;
        }
        at += n;
    }
    return true;
}

std::string get_file(const std::u16string& path) {
    Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!f.ok()) return "<" + std::to_string(GetLastError()) + ">";
    std::string out, buf(65536, '\0');
    DWORD n = 0;
    while (ReadFile(f, buf.data(), DWORD(buf.size()), &n, nullptr) && n) out.append(buf.data(), n);
    return out;
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + i / 511);
    return s;
}

// mtools' view of a partition of an image.
struct Part {
    std::string image;
    uint64_t start;
    std::string mtools_image() const { return image + "@@" + std::to_string(start * 512); }
};

std::set<std::string> mlist(const Part& p) {
    std::string out;
    fixtures::run({"mdir", "-/", "-a", "-b", "-i", p.mtools_image(), "::/"}, &out);
    std::set<std::string> names;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("::/", 0) != 0 || line.ends_with("/.") || line.ends_with("/..") ||
            line.ends_with("/./") || line.ends_with("/../"))
            continue;
        names.insert(line.substr(2));
    }
    return names;
}

std::string mread(const Part& p, const std::string& path, const std::string& tmp) {
    const std::string out = tmp + "/mread.out";
    unlink(out.c_str());
    std::string log;
    if (fixtures::run({"mcopy", "-n", "-i", p.mtools_image(), "::" + path, out}, &log) != 0)
        return "<mcopy: " + log + ">";
    return testkit::read_file(out);
}

std::string mattrib(const Part& p, const std::string& path) {
    std::string out;
    fixtures::run({"mattrib", "-i", p.mtools_image(), "::" + path}, &out);
    std::string letters;
    for (size_t i = 0; i < out.size() && out.compare(i, 3, "::/") != 0; ++i)
        if (out[i] != ' ') letters += out[i];
    std::sort(letters.begin(), letters.end());
    return letters;
}

// fsck.fat of the partition (copied out: the checker takes no offset).
int fsck(const Part& p, uint64_t sectors, const std::string& tmp, std::string* out) {
    const std::string copy = tmp + "/fsck.img";
    fixtures::run({"dd", "if=" + p.image, "of=" + copy, "bs=512", "skip=" + std::to_string(p.start),
                   "count=" + std::to_string(sectors), "conv=sparse", "status=none"});
    int rc = fixtures::run({"fsck.fat", "-n", copy}, out);
    unlink(copy.c_str());
    return rc;
}

// The qorfatfs server of a folder (from the processes' command lines).
pid_t server_of(const std::string& folder) {
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmd = testkit::read_file(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmd.find("qorfatfs") != std::string::npos && cmd.find(folder + '\0') != std::string::npos)
            found = pid_t(atoi(e->d_name));
    }
    if (proc) closedir(proc);
    return found;
}

class AutoMount : public ::testing::Test {
protected:
    void SetUp() override {
        int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "no FUSE here: /dev/fuse: " << strerror(errno);
        ::close(fd);
        fixtures::standard_pc(pc);
        for (const char* k : {"D.Mount", "E.Mount", "F.Mount", "G.Mount", "H.Mount"})
            pc.set("Drives", k, "1");
        pc.install();
        mbr = qor::machine::find_disk(1)->path;
    }
    void TearDown() override {
        // Nothing stays mounted in the PC's folders.
        for (char l : {'D', 'E', 'F', 'G', 'H'})
            if (const auto* d = qor::machine::find_drive(char16_t(l))) {
                DWORD err = 0;
                qor::device::unmount_folder(d->folder, &err, true);
            }
    }
    std::string letter_folder(char l) { return qor::machine::find_drive(char16_t(l))->folder; }
    testkit::VirtualPC pc;
    testkit::TempDir tmp;
    std::string mbr;
};

} // namespace

// D: (FAT32) and E: (FAT16): files copied in, folders made and attributes set through the letter are,
// once it is dismounted, exactly what the checker and mtools see; mtools' own files appear after a
// remount.
TEST_F(AutoMount, FatLettersShowTheirPartitionsFiles) {
    struct Case {
        char letter;
        uint64_t start, sectors;
        const char* existing; // a file the fixture put there
    } cases[] = {{'D', 2048, 81920, "/README.TXT"}, {'E', 83968, 16384, "/boot.ini"}};
    const std::string src = tmp.file("source file.bin");
    testkit::write_file(src, pattern(100000, 'a'));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter));
        const Part part{mbr, c.start};
        const std::set<std::string> before = mlist(part);
        ASSERT_TRUE(before.count(c.existing));
        const std::u16string root = std::u16string(1, char16_t(c.letter)) + u":\\";
        EXPECT_NE(GetFileAttributesW((root + w(std::string(c.existing).substr(1))).c_str()),
                  INVALID_FILE_ATTRIBUTES);
        ASSERT_TRUE(CopyFileW(w(src).c_str(), (root + u"Copied Long Name.bin").c_str(), TRUE))
            << GetLastError();
        ASSERT_TRUE(CreateDirectoryW((root + u"New Folder").c_str(), nullptr)) << GetLastError();
        ASSERT_TRUE(CreateDirectoryW((root + u"New Folder\\Inner").c_str(), nullptr)) << GetLastError();
        ASSERT_TRUE(CopyFileW(w(src).c_str(), (root + u"new folder\\inner\\SHORT.TXT").c_str(), TRUE));
        EXPECT_FALSE(CopyFileW(w(src).c_str(), (root + u"COPIED LONG NAME.BIN").c_str(), TRUE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
        ASSERT_TRUE(SetFileAttributesW((root + u"Copied Long Name.bin").c_str(), FILE_ATTRIBUTE_HIDDEN |
                                                                                     FILE_ATTRIBUTE_SYSTEM |
                                                                                     FILE_ATTRIBUTE_READONLY))
            << GetLastError();
        ASSERT_TRUE(
            SetFileAttributesW((root + u"New Folder\\Inner\\short.txt").c_str(), FILE_ATTRIBUTE_ARCHIVE));
        EXPECT_EQ(GetFileAttributesW((root + u"Copied Long Name.bin").c_str()),
                  DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY));
        // A name the FAT cannot hold.
        DWORD err = 0;
        EXPECT_FALSE(put_file(root + w(std::string(256, 'x')), "x", &err));
        EXPECT_EQ(err, DWORD(ERROR_INVALID_NAME));
        for (const char16_t* bad : {u"a<b.txt", u"a*b.txt", u"a?b.txt", u"a|b.txt"}) {
            EXPECT_FALSE(put_file(root + bad, "x", &err));
            EXPECT_EQ(err, DWORD(ERROR_INVALID_NAME));
        }
        dismount(c.letter);
        EXPECT_FALSE(qor::device::mounted_at(letter_folder(c.letter), nullptr, nullptr));

        std::string out;
        EXPECT_EQ(fsck(part, c.sectors, tmp.path(), &out), 0) << out;
        std::set<std::string> want = before;
        for (const char* p :
             {"/Copied Long Name.bin", "/New Folder/", "/New Folder/Inner/", "/New Folder/Inner/SHORT.TXT"})
            want.insert(p);
        EXPECT_EQ(mlist(part), want);
        EXPECT_EQ(mread(part, "/Copied Long Name.bin", tmp.path()) == pattern(100000, 'a'), true);
        EXPECT_EQ(mread(part, "/New Folder/Inner/SHORT.TXT", tmp.path()) == pattern(100000, 'a'), true);
        EXPECT_EQ(mattrib(part, "/Copied Long Name.bin"), "HRS");
        EXPECT_EQ(mattrib(part, "/New Folder/Inner/SHORT.TXT"), "A");

        // mtools writes; the next access mounts again and sees it.
        testkit::write_file(tmp.file("m"), "from mtools");
        ASSERT_EQ(fixtures::run(
                      {"mcopy", "-i", part.mtools_image(), tmp.file("m"), "::/New Folder/From Mtools.txt"}),
                  0);
        EXPECT_EQ(get_file(root + u"NEW FOLDER\\from mtools.txt"), "from mtools");
        EXPECT_TRUE(qor::device::mounted_at(letter_folder(c.letter), nullptr, nullptr));
    }
}

// The server dies after the file's last handle closed (a pulled stick): the file and the FAT are on the
// disk, and the next access mounts the volume again.
TEST_F(AutoMount, FilesSurviveAServerThatDies) {
    const Part part{mbr, 83968};
    ASSERT_TRUE(CreateDirectoryW(u"E:\\Backup", nullptr)) << GetLastError();
    ASSERT_TRUE(put_file(u"E:\\Backup\\Snapshot Volume.vyx", pattern(1500000, 's')));
    const pid_t server = server_of(letter_folder('E'));
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    for (int i = 0; i < 500 && kill(server, 0) == 0; ++i) usleep(10000);
    std::string out;
    EXPECT_EQ(fsck(part, 16384, tmp.path(), &out), 0) << out;
    EXPECT_EQ(mread(part, "/Backup/Snapshot Volume.vyx", tmp.path()) == pattern(1500000, 's'), true);
    EXPECT_EQ(get_file(u"E:\\backup\\snapshot volume.vyx") == pattern(1500000, 's'), true);
}

// A write past the free space fails with ERROR_DISK_FULL; the volume stays sound, earlier files whole.
TEST_F(AutoMount, AFullVolumeSaysDiskFull) {
    const Part part{mbr, 83968};
    ASSERT_TRUE(put_file(u"E:\\first.bin", pattern(200000, 'f')));
    DWORD err = 0;
    EXPECT_FALSE(put_file(u"E:\\huge.bin", pattern(9 << 20, 'h'), &err));
    EXPECT_EQ(err, DWORD(ERROR_DISK_FULL));
    dismount('E');
    std::string out;
    EXPECT_EQ(fsck(part, 16384, tmp.path(), &out), 0) << out;
    EXPECT_EQ(mread(part, "/first.bin", tmp.path()) == pattern(200000, 'f'), true);
}

// A lock is refused while a file is open through the letter; a dismount is forced: the handle writes no
// more, and what it wrote before is on the volume.
TEST_F(AutoMount, LockRefusesAndDismountForcesWhileAFileIsOpen) {
    const Part part{mbr, 2048};
    Handle f(CreateFileW(u"D:\\open file.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(f.ok()) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(f, "before", 6, &n, nullptr));
    EXPECT_FALSE(control('D', FSCTL_LOCK_VOLUME));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(qor::device::mounted_at(letter_folder('D'), nullptr, nullptr));
    EXPECT_TRUE(control('D', FSCTL_DISMOUNT_VOLUME)) << GetLastError();
    EXPECT_FALSE(qor::device::mounted_at(letter_folder('D'), nullptr, nullptr));
    EXPECT_FALSE(WriteFile(f, " after", 6, &n, nullptr));
    std::string out;
    EXPECT_EQ(fsck(part, 81920, tmp.path(), &out), 0) << out;
    EXPECT_EQ(mread(part, "/open file.txt", tmp.path()), "before");
    EXPECT_EQ(get_file(u"D:\\open file.txt"), "before");
}

// NTFS letters mount with ntfs-3g; a volume of another type has no files.
TEST_F(AutoMount, NtfsMountsAndOtherVolumesHaveNoFiles) {
    // G: loses its boot sector: no file system there.
    fixtures::write_bytes(mbr, 120832ull * 512, std::string(512, '\0'));
    EXPECT_EQ(GetFileAttributesW(u"G:\\second.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_UNRECOGNIZED_VOLUME));
    std::string loop;
    if (fixtures::run({"losetup", "-f"}, &loop) != 0) GTEST_SKIP() << "no loop devices here: " << loop;
    const std::string readme = get_file(u"F:\\README.TXT");
    EXPECT_FALSE(readme.empty() || readme[0] == '<') << readme;
    EXPECT_TRUE(qor::device::mounted_at(letter_folder('F'), nullptr, nullptr));
    ASSERT_TRUE(put_file(u"F:\\written.txt", "on ntfs"));
    dismount('F');
    EXPECT_FALSE(qor::device::mounted_at(letter_folder('F'), nullptr, nullptr));
    EXPECT_EQ(get_file(u"F:\\written.txt"), "on ntfs");
}

// A stick's letter shows the whole disk while it holds a boot sector there, and its first partition once
// it holds a partition table.
TEST_F(AutoMount, AStickShowsItsFirstPartitionOnceItHasATable) {
    EXPECT_EQ(GetFileAttributesW(u"H:\\STICK.TXT") != INVALID_FILE_ATTRIBUTES, true) << GetLastError();
    dismount('H');
    const std::string stick = qor::machine::find_disk(2)->path;
    fixtures::write_bytes(stick, 0, std::string(1024, '\0'));
    std::string out;
    ASSERT_EQ(fixtures::run({"sh", "-c", "echo 'start=2048, type=0c' | sfdisk -q " + stick}, &out), 0) << out;
    ASSERT_EQ(fixtures::run(
                  {"mkfs.fat", "-F", "32", "--offset=2048", stick, std::to_string((98304 - 2048) / 2)}, &out),
              0)
        << out;
    testkit::write_file(tmp.file("p"), "in partition one");
    ASSERT_EQ(fixtures::run(
                  {"mcopy", "-i", stick + "@@" + std::to_string(2048 * 512), tmp.file("p"), "::/PART.TXT"}),
              0);
    EXPECT_EQ(get_file(u"H:\\part.txt"), "in partition one");
    EXPECT_EQ(GetFileAttributesW(u"H:\\STICK.TXT"), INVALID_FILE_ATTRIBUTES);
}

// A handle that writes the disk's sectors keeps its marked letters unmounted while it is open: no server
// works on sectors being rewritten under it.
TEST_F(AutoMount, AWritingDiskHandleKeepsTheLettersUnmounted) {
    EXPECT_NE(GetFileAttributesW(u"D:\\README.TXT"), INVALID_FILE_ATTRIBUTES);
    {
        Handle disk(CreateFileW(u"\\\\.\\PHYSICALDRIVE1", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(disk.ok()) << GetLastError();
        EXPECT_FALSE(qor::device::mounted_at(letter_folder('D'), nullptr, nullptr));
        EXPECT_EQ(GetFileAttributesW(u"E:\\boot.ini"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(qor::device::mounted_at(letter_folder('E'), nullptr, nullptr));
        // Another disk's letter is not held.
        EXPECT_NE(GetFileAttributesW(u"H:\\STICK.TXT"), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_NE(GetFileAttributesW(u"E:\\boot.ini"), INVALID_FILE_ATTRIBUTES);
}

// While \\.\X: is locked the volume stays unmounted; after the unlock the next access mounts it again.
TEST_F(AutoMount, ALockedVolumeDoesNotMount) {
    EXPECT_NE(GetFileAttributesW(u"D:\\README.TXT"), INVALID_FILE_ATTRIBUTES);
    Handle v(CreateFileW(u"\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(v.ok());
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr)) << GetLastError();
    EXPECT_FALSE(qor::device::mounted_at(letter_folder('D'), nullptr, nullptr));
    EXPECT_EQ(GetFileAttributesW(u"D:\\README.TXT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_NE(GetFileAttributesW(u"D:\\README.TXT"), INVALID_FILE_ATTRIBUTES);
}
