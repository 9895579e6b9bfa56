// qorvss: makes and holds a shadow copy of one drive for a client process.
//
//   qorvss.exe X: <ready event> <release event> <client process id>
//
// The copy is a point-in-time copy of the volume behind the letter (its partition's sectors, from the
// machine description's disk image and the disk's MBR) in a sparse file of its own. The answer goes to
// HKLM\SOFTWARE\Dovrane\qorvss "Result": the copy's device path, or an error text. The ready event is set
// once the copy exists; the copy is deleted when the release event is set or the client has ended.
//
// When the copy holds NTFS and FUSE is usable here, ntfs-3g mounts it read-only in a folder beside the copy,
// so that the files below the device path are the copy's files (platform/src/shadow.h). Other file
// systems are not mounted: their files cannot be opened through the copy.
#include <qorwin.h>
#include <qorwin/standin.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const WCHAR* kResultKey = u"SOFTWARE\\Dovrane\\qorvss";
constexpr uint64_t kSector = 512;

bool answer(const std::u16string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kResultKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExW(key, u"Result", 0, REG_SZ, (const BYTE*)text.c_str(),
                            (DWORD)((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

int fail(const std::u16string& text) {
    answer(text);
    return 1;
}

uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

bool read_sector(int fd, uint64_t lba, unsigned char* buf) {
    return pread(fd, buf, kSector, (off_t)(lba * kSector)) == (ssize_t)kSector;
}

bool is_extended(unsigned char type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Start and length (in sectors) of partition n of an MBR disk: 1 to 4 the primary slots, 5 and up the
// logical partitions of the extended partition in chain order.
std::u16string find_partition(int fd, int n, uint64_t& start, uint64_t& count) {
    unsigned char mbr[kSector];
    if (!read_sector(fd, 0, mbr)) return u"Cannot read the disk's master boot record";
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return u"The disk has no partition table";
    if (mbr[446 + 4] == 0xEE) return u"GUID partition tables are not supported";
    uint64_t ext = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = mbr + 446 + 16 * i;
        if (is_extended(e[4])) ext = le32(e + 8);
        if (i + 1 == n) {
            if (e[4] == 0 || is_extended(e[4]) || le32(e + 12) == 0) break;
            start = le32(e + 8);
            count = le32(e + 12);
            return {};
        }
    }
    if (n >= 5 && ext) {
        uint64_t ebr = ext;
        for (int k = 5, guard = 0; guard < 128; ++k, ++guard) {
            unsigned char s[kSector];
            if (!read_sector(fd, ebr, s) || s[510] != 0x55 || s[511] != 0xAA) break;
            const unsigned char* e = s + 446;
            if (k == n) {
                if (e[4] == 0 || le32(e + 12) == 0) break;
                start = ebr + le32(e + 8);
                count = le32(e + 12);
                return {};
            }
            const unsigned char* next = s + 446 + 16;
            if (!is_extended(next[4]) || le32(next + 8) == 0) break;
            ebr = ext + le32(next + 8);
        }
    }
    return u"The partition is not on the disk";
}

bool signalled(HANDLE h) {
    return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

bool all_zero(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Copies [offset, offset + length) of the source into a new sparse file: only the source's allocated
// extents are read, and blocks of zeros are not written, so holes stay holes. Stops early (false, *stopped)
// when the client ends or releases the copy meanwhile.
bool copy_volume(int src, uint64_t offset, uint64_t length, const std::string& file, HANDLE client,
                 HANDLE release, bool* stopped, std::u16string& error) {
    int dst = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (dst < 0 || ftruncate(dst, (off_t)length) != 0) {
        error = u"Cannot create the shadow copy's file";
        if (dst >= 0) close(dst);
        return false;
    }
    constexpr size_t kChunk = 1 << 20;
    std::vector<char> buf(kChunk);
    const uint64_t end = offset + length;
    uint64_t pos = offset;
    bool seekable = true;
    bool ok = true;
    while (ok && pos < end) {
        uint64_t data = pos, hole = end;
        if (seekable) {
            off_t d = lseek(src, (off_t)pos, SEEK_DATA);
            if (d < 0 && errno == ENXIO) break; // nothing but holes up to the end
            if (d < 0) {
                seekable = false; // a block device, or a file system without holes: read it all
            } else {
                data = (uint64_t)d;
                off_t h = lseek(src, d, SEEK_HOLE);
                hole = h < 0 ? end : std::min<uint64_t>((uint64_t)h, end);
            }
        }
        if (data >= end) break;
        for (uint64_t at = data; ok && at < hole;) {
            if (signalled(client) || signalled(release)) {
                *stopped = true;
                ok = false;
                break;
            }
            size_t want = (size_t)std::min<uint64_t>(kChunk, hole - at);
            ssize_t n = pread(src, buf.data(), want, (off_t)at);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                error = u"Cannot read the volume";
                ok = false;
                break;
            }
            if (!all_zero(buf.data(), (size_t)n) &&
                pwrite(dst, buf.data(), (size_t)n, (off_t)(at - offset)) != n) {
                error = u"Cannot write the shadow copy";
                ok = false;
                break;
            }
            at += (uint64_t)n;
        }
        pos = hole;
    }
    if (ok && fsync(dst) != 0) {
        error = u"Cannot write the shadow copy";
        ok = false;
    }
    close(dst);
    return ok;
}

bool holds_ntfs(const std::string& file) {
    unsigned char boot[kSector];
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = read_sector(fd, 0, boot);
    close(fd);
    return ok && memcmp(boot + 3, "NTFS    ", 8) == 0;
}

const char* find_ntfs3g() {
    for (const char* p : {"/usr/bin/ntfs-3g", "/bin/ntfs-3g"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

bool fuse_usable() {
    struct stat st {};
    return stat("/dev/fuse", &st) == 0 && S_ISCHR(st.st_mode);
}

// Mounts the copy's NTFS read-only where it can be. The folder is recorded before the mount, so that the
// sweep finds a mount left by a qorvss that was killed meanwhile; it goes again when the mount fails.
void mount_files(const std::u16string& device, const std::string& file) {
    const char* ntfs3g = find_ntfs3g();
    if (!ntfs3g || !fuse_usable() || !holds_ntfs(file)) return;
    std::string folder = file;
    if (folder.size() > 4 && folder.compare(folder.size() - 4, 4, ".img") == 0)
        folder.resize(folder.size() - 4);
    folder += ".mnt";
    if (!qor::shadow::set_mount(device, folder)) return;
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        qor::shadow::run({ntfs3g, "-o", "ro,noatime", file, folder});
        if (qor::shadow::is_mount_point(folder)) return;
        rmdir(folder.c_str());
    }
    qor::shadow::set_mount(device, "");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || strlen(argv[1]) != 2 || argv[1][1] != ':')
        return fail(u"Usage: qorvss X: ready release pid");
    WCHAR letter = qor_upcase((WCHAR)(unsigned char)argv[1][0]);
    HANDLE ready = (HANDLE)(intptr_t)strtol(argv[2], nullptr, 10);
    HANDLE release = (HANDLE)(intptr_t)strtol(argv[3], nullptr, 10);
    DWORD pid = (DWORD)strtoul(argv[4], nullptr, 10);
    HANDLE client = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!client) return fail(u"The client process has ended");
    if (WaitForSingleObject(ready, 0) == WAIT_FAILED || WaitForSingleObject(release, 0) == WAIT_FAILED)
        return fail(u"The events of the client cannot be used");

    qor::shadow::sweep(); // copies left by a qorvss that was killed

    std::u16string drive = qor_format(u"%c:", letter);
    const qor::machine::Drive* d =
        letter >= u'A' && letter <= u'Z' ? qor::machine::find_drive(letter) : nullptr;
    if (!d || d->disk < 0 || d->partition < 1) return fail(u"No volume is behind drive " + drive);
    const qor::machine::Disk* disk = qor::machine::find_disk(d->disk);
    if (!disk) return fail(u"The disk of drive " + drive + u" is not there");
    int src = open(disk->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return fail(u"Cannot open the disk of drive " + drive);
    uint64_t start = 0, count = 0;
    std::u16string error = find_partition(src, d->partition, start, count);
    if (!error.empty()) {
        close(src);
        return fail(error + u" (drive " + drive + u")");
    }

    std::u16string device;
    std::string file;
    DWORD err = 0;
    if (!qor::shadow::create(letter, getpid(), device, file, &err)) {
        close(src);
        return fail(u"Cannot record the shadow copy");
    }
    bool stopped = false;
    bool copied = copy_volume(src, start * kSector, count * kSector, file, client, release, &stopped, error);
    close(src);
    if (!copied) {
        qor::shadow::remove(device);
        return stopped ? 0 : fail(error);
    }
    mount_files(device, file);
    if (!answer(device)) {
        qor::shadow::remove(device);
        return 1;
    }
    SetEvent(ready);

    HANDLE until[2] = {release, client};
    WaitForMultipleObjects(2, until, FALSE, INFINITE);
    qor::shadow::remove(device);
    return 0;
}
