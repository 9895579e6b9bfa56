// Physical drives and volumes: CreateFileW of \\.\PHYSICALDRIVEn and \\.\X:, their sector I/O and
// DeviceIoControl, lock and dismount.
#include "device.h"
#include "automount.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/ioctl.h"
#include "qorwin/wstr.h"
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Opens host disks, disk images and the volumes on them as Windows-style sector devices. An opener
// registered at start-up parses the path, offers names other than physical drives to the named
// openers, looks up the disk or drive in the machine model and builds a DiskDevice whose base and
// length bound what the handle reaches. Partition tables are read here to find where a volume
// lies. Reads and writes share one transfer routine, and DeviceIoControl hands codes to the
// object's control method, where locking or dismounting a volume can unmount its host folder.
extern char** environ;

namespace qor::device {

namespace {

constexpr uint64_t kSector = 512;
constexpr DWORD kDefaultHeads = 255, kDefaultSectorsPerTrack = 63;

std::mutex g_named_lock;
// Created on first use, so openers can register from static initialisers in any order, and not
// deleted, so the list outlives static destruction.
std::vector<NamedOpener>& named_openers() {
    static auto* v = new std::vector<NamedOpener>;
    return *v;
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 78 56 34 12
// gives 0x12345678.
uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t le16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
uint64_t le64(const uint8_t* p) {
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

// Fills a whole sector or fails. Short reads continue where they stopped and interrupted ones are
// repeated; end of file counts as failure, so a partly filled buffer is not taken for a sector.
bool read_sector(int fd, uint64_t lba, uint8_t* buf) {
    size_t done = 0;
    while (done < kSector) {
        ssize_t r = pread(fd, buf + done, kSector - done, (off_t)(lba * kSector + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += (size_t)r;
    }
    return true;
}

// Entries of these types are containers for a chain of further tables and hold no file system of
// their own.
bool is_extended(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Appends the used entries of the GUID partition table whose header is in sector 1. A header that
// fails the checks adds nothing, and an entry that cannot be read ends the list with those found
// so far.
void read_gpt(int fd, uint64_t disk_sectors, std::vector<Partition>& out) {
    uint8_t h[kSector];
    if (disk_sectors < 3 || !read_sector(fd, 1, h) || memcmp(h, "EFI PART", 8) != 0) return;
    uint64_t entries_lba = le64(h + 72);
    uint32_t count = le32(h + 80), size = le32(h + 84);
    // The entry size bounds the buffer below and guarantees that the fields read up to byte 47
    // exist. An array starting below sector 2 would overlap the boot sector or the header.
    if (size < 128 || size > 4096 || size % 8 != 0 || entries_lba < 2 || entries_lba >= disk_sectors) return;
    // Caps the work that a damaged count could cause.
    count = std::min<uint32_t>(count, 256);
    std::vector<uint8_t> e(size);
    for (uint32_t i = 0; i < count; ++i) {
        // With the array at sector 2 and 128-byte entries, entry 4 is at 2 * 512 + 4 * 128 = byte
        // 1536.
        uint64_t at = entries_lba * kSector + (uint64_t)i * size;
        if (at + size > disk_sectors * kSector) break;
        if (pread(fd, e.data(), size, (off_t)at) != (ssize_t)size) break;
        bool used = false;
        for (int b = 0; b < 16; ++b) used = used || e[b] != 0;
        // A type of 16 zero bytes marks an unused slot. It is skipped but keeps its number, so
        // slot 3 stays partition 3 when slot 2 is empty.
        if (!used) continue;
        uint64_t first = le64(e.data() + 32), last = le64(e.data() + 40);
        Partition p;
        p.number = (int)i + 1;
        p.start = first;
        // The last sector is inclusive: 2048 to 4095 makes 2048 sectors. A reversed range gets 0
        // and is marked as not inside.
        p.sectors = last >= first ? last - first + 1 : 0;
        p.inside = last >= first && last < disk_sectors;
        out.push_back(p);
    }
}

} // namespace

// Lists primaries under their slot numbers 1 to 4, then logical partitions from 5. Without the 55
// AA signature the list is empty. Entries reaching past the disk stay listed with inside false, so
// the numbers of the others hold and volume_span can refuse them.
std::vector<Partition> read_partitions(int fd, uint64_t disk_sectors) {
    std::vector<Partition> out;
    uint8_t s[kSector];
    if (disk_sectors == 0 || !read_sector(fd, 0, s) || s[510] != 0x55 || s[511] != 0xAA) return out;
    for (int slot = 0; slot < 4; ++slot)
        if (s[446 + slot * 16 + 4] == 0xEE) {
            // One protective entry in any slot hands over to the GUID table, and the other entries
            // of this sector are ignored even if that table proves unusable.
            read_gpt(fd, disk_sectors, out);
            return out;
        }
    const Partition* ext = nullptr;
    for (int slot = 0; slot < 4; ++slot) {
        const uint8_t* e = s + 446 + slot * 16;
        if (e[4] == 0 || le32(e + 12) == 0) continue;
        Partition p;
        p.number = slot + 1;
        p.type = e[4];
        p.start = le32(e + 8);
        p.sectors = le32(e + 12);
        p.extended = is_extended(p.type);
        p.inside = p.start > 0 && p.start + p.sectors <= disk_sectors;
        out.push_back(p);
    }
    for (const Partition& p : out)
        if (p.extended && p.inside) {
            // Only the first extended partition that lies within the disk is followed; others stay
            // in the list as entries.
            ext = &p;
            break;
        }
    if (!ext) return out;
    const uint64_t ext_start = ext->start, ext_end = ext->start + ext->sectors; // end exclusive
    std::set<uint64_t> seen;
    // The chain starts at the first sector of the extended partition. Links count from ext_start
    // but partition starts count from their own table: with ext_start 10000, a link of 5000 leads
    // to the table at 15000, and a start of 63 there means sector 15063.
    uint64_t ebr = ext_start;
    int number = 5;
    std::vector<Partition> logicals;
    for (int depth = 0; depth < 128; ++depth) {
        // The walk ends quietly at a table outside the extended partition, one already visited,
        // one that cannot be read or one without its signature. The visited set is what stops a
        // chain that links back to itself.
        if (ebr < ext_start || ebr >= ext_end || !seen.insert(ebr).second || !read_sector(fd, ebr, s) ||
            s[510] != 0x55 || s[511] != 0xAA)
            break;
        uint64_t next = 0;
        for (int slot = 0; slot < 4; ++slot) {
            const uint8_t* e = s + 446 + slot * 16;
            if (e[4] == 0 || le32(e + 12) == 0) continue;
            if (is_extended(e[4])) {
                // The first link in a table wins; later ones in the same table are ignored.
                if (!next) next = ext_start + le32(e + 8);
                continue;
            }
            if (slot > 0) continue; // only the first entry of an EBR is a partition
            Partition p;
            // The number is taken even if the partition turns out not to be inside, so one bad
            // entry does not renumber those after it.
            p.number = number++;
            p.type = e[4];
            p.start = ebr + le32(e + 8);
            p.sectors = le32(e + 12);
            // A relative start of 0 would place the partition on top of its own table.
            p.inside =
                le32(e + 8) > 0 && p.start + p.sectors <= ext_end && p.start + p.sectors <= disk_sectors;
            logicals.push_back(p);
        }
        if (!next) break;
        ebr = next;
    }
    out.insert(out.end(), logicals.begin(), logicals.end());
    return out;
}

namespace {

// Bytes of a regular file or block device.
bool backing_size(int fd, const struct stat& st, uint64_t& bytes) {
    if (S_ISREG(st.st_mode)) {
        bytes = (uint64_t)st.st_size;
        return true;
    }
    // For a block device st_size is not the capacity, so the kernel is asked.
    if (S_ISBLK(st.st_mode)) return ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    return false;
}

// The caller owns the descriptor. With writeThrough, O_DSYNC makes each write wait until its data
// is on the storage. On failure -1 is returned with errno still set.
int open_backing(const std::string& path, bool write, bool writeThrough) {
    int flags = O_CLOEXEC | O_NOCTTY | (write ? O_RDWR : O_RDONLY);
    if (writeThrough) flags |= O_DSYNC;
    int fd;
    do fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The removable-disk rule of the disk model: sector 0 holds a partition table (sound boot indicators, at
// most one active entry, at least one used) and no file system starts there.
bool table_not_volume(const std::string& path, uint64_t disk_sectors) {
    if (disk_sectors < 2) return false;
    int fd = open_backing(path, false, false);
    if (fd < 0) return false;
    uint8_t s[2 * kSector];
    bool read = read_sector(fd, 0, s) && read_sector(fd, 1, s + kSector);
    ::close(fd);
    if (!read) return false;
    int active = 0, empty = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = s + 446 + i * 16;
        // In a real table this byte is 0 or 80 hex. Anything else means that boot code or file
        // system data lies here.
        if (e[0] != 0 && e[0] != 0x80) return false;
        if (e[0] == 0x80) ++active;
        // An entry without a type or without sectors counts as unused, the same test as in
        // read_partitions.
        if (e[4] == 0 || le32(e + 12) == 0) ++empty;
    }
    return active < 2 && empty < 4 && probe_boot_sector(s, nullptr, nullptr).empty();
}

} // namespace

// Finds the byte range of a drive on its disk. A positive partition number is looked up in the
// table; zero or less means the whole disk, except on a removable disk with a table. The span is
// meant to be used only on success, since disk is filled in before the lookup can fail.
bool volume_span(const machine::Drive& drive, VolumeSpan& span, DWORD* err) {
    auto fail = [&](DWORD code) {
        if (err) *err = code;
        return false;
    };
    if (drive.disk < 0) return fail(ERROR_FILE_NOT_FOUND);
    const machine::Disk* disk = machine::find_disk(drive.disk);
    if (!disk) return fail(ERROR_FILE_NOT_FOUND);
    int fd = open_backing(disk->path, false, false);
    if (fd < 0) return fail(ERROR_FILE_NOT_FOUND);
    struct stat st {};
    uint64_t bytes = 0;
    bool ok = fstat(fd, &st) == 0 && backing_size(fd, st, bytes);
    std::vector<Partition> parts, stick_parts;
    if (ok && drive.partition > 0) parts = read_partitions(fd, bytes / kSector);
    if (ok && drive.partition <= 0 && disk->removable) stick_parts = read_partitions(fd, bytes / kSector);
    ::close(fd);
    if (!ok) return fail(ERROR_FILE_NOT_FOUND);
    span.disk = disk;
    if (drive.partition <= 0) {
        // A stick shows its first partition once it holds a partition table.
        if (disk->removable && table_not_volume(disk->path, bytes / kSector))
            for (const Partition& p : stick_parts)
                if (!p.extended && p.inside) {
                    span.offset = p.start * kSector;
                    span.length = p.sectors * kSector;
                    return true;
                }
        span.offset = 0;
        // Rounds down to whole sectors: an image of 1,000,000 bytes yields 1953 sectors, or
        // 999,936 bytes.
        span.length = bytes / kSector * kSector;
        return true;
    }
    for (const Partition& p : parts)
        if (p.number == drive.partition) {
            // The number exists but names a container or reaches past the disk, so it is treated
            // like a missing volume.
            if (!p.inside || p.extended) return fail(ERROR_FILE_NOT_FOUND);
            span.offset = p.start * kSector;
            span.length = p.sectors * kSector;
            return true;
        }
    return fail(ERROR_FILE_NOT_FOUND);
}

// Names the file system that starts in this 512-byte sector, or returns an empty string. NTFS and
// exFAT are told by the name at byte 3, and the FAT parameters are examined only after both fail.
// Both outputs are optional and are cleared first; label is filled for FAT alone.
std::u16string probe_boot_sector(const uint8_t* s, std::u16string* label, DWORD* serial) {
    if (label) label->clear();
    if (serial) *serial = 0;
    if (memcmp(s + 3, "NTFS    ", 8) == 0) {
        if (serial) *serial = le32(s + 0x48);
        return u"NTFS";
    }
    if (memcmp(s + 3, "EXFAT   ", 8) == 0) {
        if (serial) *serial = le32(s + 0x64);
        return u"exFAT";
    }
    // FAT: a sane BIOS parameter block; the cluster count tells FAT32 from FAT12/16.
    const uint16_t bps = le16(s + 0x0B), reserved = le16(s + 0x0E), rootEntries = le16(s + 0x11);
    const uint8_t spc = s[0x0D], fats = s[0x10];
    if (s[510] != 0x55 || s[511] != 0xAA) return {};
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 1000 & 999 is
    // 992. Zero would pass that test, so the sectors per cluster are checked for it separately; a
    // zero there would also break the division below.
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) || !spc || (spc & (spc - 1)) || !reserved || !fats ||
        fats > 4)
        return {};
    // The older 16-bit fields are zero when the value is kept in the 32-bit ones.
    uint32_t fatSize = le16(s + 0x16) ? le16(s + 0x16) : le32(s + 0x24);
    uint32_t total = le16(s + 0x13) ? le16(s + 0x13) : le32(s + 0x20);
    // Directory entries take 32 bytes and a partly used sector counts whole: 512 entries at 512
    // bytes per sector fill 32 sectors.
    uint64_t rootSectors = ((uint64_t)rootEntries * 32 + bps - 1) / bps;
    uint64_t meta = reserved + (uint64_t)fats * fatSize + rootSectors;
    // The metadata must leave room for data, which also keeps the subtraction below from wrapping.
    if (!fatSize || total <= meta) return {};
    // For example 204,800 sectors less 32 reserved and two tables of 1576 leave 201,616; at one
    // sector per cluster that is FAT32.
    uint64_t clusters = (total - meta) / spc;
    const bool fat32 = clusters >= 65525;
    const uint8_t* ext = s + (fat32 ? 0x40 : 0x24); // extended boot record: drive, reserved, signature
    if (ext[2] == 0x29) {
        if (serial) *serial = le32(ext + 3);
        if (label) {
            std::string l((const char*)ext + 7, 11);
            while (!l.empty() && l.back() == ' ') l.pop_back();
            // This text is the usual filler for a volume without a label, so label stays empty.
            if (l != "NO NAME") *label = qor_from_utf8(l);
        }
    }
    return fat32 ? u"FAT32" : u"FAT";
}

// ---- mounts ----

namespace {

// Undoes the octal escapes of /proc/self/mountinfo (\040 for a blank, ...).
std::string unescape(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // Three characters must follow the backslash. A first digit of at most 3 keeps the value
        // within one byte, and \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            r += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Resolves links and dots to the form that mountinfo uses; an empty result means that the path
// does not resolve.
std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Many FUSE file systems report a subtype after a dot, hence the prefix test beside the two plain
// names.
bool is_fuse(const std::string& fstype) {
    return fstype == "fuse" || fstype == "fuseblk" || fstype.rfind("fuse.", 0) == 0;
}

// Runs a tool with its output discarded; its exit status, -1 when it could not be started.
int run_tool(const std::vector<std::string>& argv) {
    // The pointers borrow from argv, which must outlive the spawn, and the list ends in null as
    // exec requires. posix_spawn does not search PATH, so argv[0] has to be a full path.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    // Waiting also reaps the child, so no zombie stays behind.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A tool killed by a signal counts as failed too, so 0 means a normal and successful end.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The order of names outranks the order of folders: a later name is tried only when the earlier
// one is in none of them.
std::string find_tool(std::initializer_list<const char*> names) {
    for (const char* n : names)
        for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/"}) {
            std::string p = std::string(dir) + n;
            if (access(p.c_str(), X_OK) == 0) return p;
        }
    return {};
}

// What a process has open: whether /dev/fuse and whether the file.
void open_files_of(const std::string& pid, dev_t fuse, dev_t dev, ino_t ino, bool* server, bool* source) {
    *server = *source = false;
    // Each entry in this folder links to an open file. If the folder cannot be opened, as when the
    // process has ended, both answers stay false.
    std::string dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) return;
    while (dirent* f = readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        struct stat st {};
        // stat follows the link to the open file itself, so device and inode match even if the
        // process used another path for it.
        if (stat((dir + "/" + f->d_name).c_str(), &st) != 0) continue;
        if (S_ISCHR(st.st_mode) && st.st_rdev == fuse) *server = true;
        if (st.st_dev == dev && st.st_ino == ino) *source = true;
    }
    closedir(fds);
}

// The FUSE servers (processes with /dev/fuse open, other than this one) that have the file open.
std::vector<std::string> fuse_servers_of(dev_t dev, ino_t ino) {
    std::vector<std::string> pids;
    struct stat fuse {};
    if (stat("/dev/fuse", &fuse) != 0) return pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    const std::string self = std::to_string(getpid());
    while (dirent* p = readdir(proc)) {
        // Folders named by digits are the processes. This one is left out, since the caller would
        // otherwise wait for its own descriptors.
        if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name) continue;
        bool server = false, source = false;
        open_files_of(p->d_name, fuse.st_rdev, dev, ino, &server, &source);
        if (server && source) pids.push_back(p->d_name);
    }
    closedir(proc);
    return pids;
}

// Of several servers of one source (mounts of two partitions of one disk image), the ones started for the
// mount folder (it is among their arguments); all of them when none says so.
std::vector<std::string> servers_of_mount(const std::vector<std::string>& pids, const std::string& folder,
                                          const std::string& real) {
    std::vector<std::string> mine;
    for (const auto& pid : pids) {
        std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string arg;
        // Arguments in cmdline are separated by zero bytes. Only a whole argument counts, so
        // /mnt/a does not match /mnt/ab.
        while (std::getline(in, arg, '\0'))
            if (arg == folder || arg == real) {
                mine.push_back(pid);
                break;
            }
    }
    return mine.empty() ? pids : mine;
}

// True while one of the processes still has the file open.
bool still_held(const std::vector<std::string>& pids, dev_t dev, ino_t ino) {
    for (const auto& pid : pids) {
        bool server = false, source = false;
        // No device number is sought here, only the file matters, so -1 fills the place and the
        // server result is ignored.
        open_files_of(pid, (dev_t)-1, dev, ino, &server, &source);
        if (source) return true;
    }
    return false;
}

} // namespace

// Tells whether something is mounted at the folder, with its type and source if wanted. The loop
// runs on after a match, so with stacked mounts the last line listed supplies the values.
bool mounted_at(const std::string& folder, std::string* fstype, std::string* source) {
    std::string real = real_path(folder);
    if (real.empty()) return false;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::vector<std::string> f;
        size_t i = 0;
        while (i < line.size()) {
            size_t j = line.find(' ', i);
            if (j == std::string::npos) j = line.size();
            f.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        // Six fixed fields come first, then any number of optional ones up to a dash. In "36 35
        // 98:0 / /mnt/d rw shared:1 - ext4 /dev/sdb1 rw" the mount point is field 4, the dash
        // field 7, and the type and source follow it.
        if (f.size() < 7 || unescape(f[4]) != real) continue;
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        found = true;
        if (fstype) *fstype = dash + 1 < f.size() ? f[dash + 1] : std::string();
        if (source) *source = dash + 2 < f.size() ? unescape(f[dash + 2]) : std::string();
    }
    return found;
}

// Success means that nothing is mounted at the folder any more and that the FUSE servers noted
// beforehand have let go of the source. A folder with no mount succeeds at once. With force, a
// FUSE mount is removed even while files are open there.
bool unmount_folder(const std::string& folder, DWORD* err, bool force) {
    std::string fstype, source;
    if (!mounted_at(folder, &fstype, &source)) return true;
    const std::string real = real_path(folder);
    struct stat src {};
    // Waiting makes sense only for a FUSE mount whose source is an image file or a block device,
    // which a server process can hold open.
    const bool watch = is_fuse(fstype) && !source.empty() && stat(source.c_str(), &src) == 0 &&
                       (S_ISREG(src.st_mode) || S_ISBLK(src.st_mode));
    // The servers of the mount write their last changes after it is gone: note them now, wait for them.
    const std::vector<std::string> servers =
        watch ? servers_of_mount(fuse_servers_of(src.st_dev, src.st_ino), folder, real)
              : std::vector<std::string>();
    // The direct call comes first; it needs privileges that an ordinary user lacks, which is what
    // the helper branch below is for.
    if (umount2(real.c_str(), UMOUNT_NOFOLLOW) != 0) {
        int e = errno;
        bool done = false;
        if ((e == EPERM || e == EACCES) && is_fuse(fstype)) {
            std::string tool = find_tool({"fusermount3", "fusermount"});
            // fusermount lets ordinary users remove their own FUSE mounts. It is given the
            // resolved path, as the direct call was.
            done = !tool.empty() && run_tool({tool, "-u", "-q", real}) == 0;
            if (!done && force) {
                // Not ours to cut: the servers are told to end (they close the connection, so the files
                // open there fail from now on), then the mount goes.
                for (const auto& pid : servers) kill((pid_t)std::stoi(pid), SIGTERM);
                // The -z option detaches the mount even if it is still busy. This needs at least
                // one known server, since otherwise nobody was told to end.
                done = !servers.empty() && !tool.empty() && run_tool({tool, "-u", "-q", "-z", real}) == 0;
            }
        } else if (e == EBUSY && force && is_fuse(fstype)) {
            // Files are open there: the connection is cut (their further calls fail), then the mount goes.
            umount2(real.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW);
            // Only this second call decides the outcome; the forced one before it may still report
            // the mount as busy.
            done = umount2(real.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
        }
        if (!done) {
            if (err)
                *err = e == EBUSY || e == EPERM || e == EACCES ? ERROR_ACCESS_DENIED : qor_errno_to_win(e);
            return false;
        }
    }
    if (!servers.empty()) {
        // The steady clock keeps the 15 seconds unaffected by changes to the system time.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (still_held(servers, src.st_dev, src.st_ino)) {
            if (std::chrono::steady_clock::now() > until) {
                // By now the mount is gone but a server still has the source open, so reading its
                // sectors could miss late writes.
                if (err) *err = ERROR_BUSY;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (mounted_at(folder, nullptr, nullptr)) {
        // Something else is still mounted there (stacked mounts): not dismounted.
        if (err) *err = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// ---- the device object ----

namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

// Takes the first line of a small system file; a missing file yields an empty string, which
// callers read as unknown.
std::string read_small(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return trim(s);
}

// What the storage queries report about the disk; an empty string means not known.
struct Identity {
    std::string vendor, product, revision;
    bool removable = false;
    bool hotplug = false;
    DWORD bus = BusTypeSata;
};

// Values from the machine model come first. For a block device, sysfs can turn removable on but
// not off, and its names are used only when the model gives no product, so the two sources are not
// mixed.
Identity identity_of(const machine::Disk& d, const struct stat& st) {
    Identity id;
    id.bus = d.bus_type;
    id.removable = d.removable;
    id.hotplug = d.hotplug;
    id.product = d.model;
    if (S_ISBLK(st.st_mode)) {
        std::string sys =
            "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        // A partition has no device attributes of its own; they belong to the disk in the folder
        // above.
        if (access((sys + "/partition").c_str(), F_OK) == 0) sys += "/..";
        if (read_small(sys + "/removable") == "1") id.removable = true;
        if (id.product.empty()) {
            id.vendor = read_small(sys + "/device/vendor");
            id.product = read_small(sys + "/device/model");
            id.revision = read_small(sys + "/device/rev");
        }
    }
    return id;
}

// One open drive or volume. The openers fill the public fields before the handle is inserted. The
// host descriptor is passed into each call, while the object itself owns just the lock and sector
// descriptors. The position is kept here, relative to base, not in the host descriptor.
class DiskDevice : public DeviceObject {
public:
    enum Kind { Drive, Volume };
    DiskDevice(DWORD access, mode_t mode) : DeviceObject(KType::Device, access, mode) {}
    ~DiskDevice() override {
        // Closing the descriptor drops the flock, so a volume locked through this handle is
        // unlocked when the object goes.
        if (m_lock_fd >= 0) ::close(m_lock_fd);
        if (sectors_fd >= 0) ::close(sectors_fd);
    }

    Kind kind = Drive;
    int disk = -1;
    WCHAR letter = 0;
    std::string folder;     // volume: the letter's host folder
    bool own_mount = false; // the layer mounts the volume there itself (X.Mount): a dismount is forced
    bool read_only = false; // a served device's volume: writes fail (ERROR_WRITE_PROTECT)
    int sectors_fd = -1;    // a writing handle keeps the marked letters of its sectors unmounted
    bool block = false;
    // A partition at sector 2048 has base 1,048,576, and position 0 of its handle reads from
    // there. Callers see only positions within length.
    uint64_t base = 0, length = 0; // the view, bytes
    uint64_t disk_bytes = 0;
    DWORD heads = kDefaultHeads, sectors_per_track = kDefaultSectorsPerTrack;
    Identity id;

    bool read(int fd, void* buffer, DWORD size, DWORD* done) override {
        return transfer(fd, buffer, size, done, false);
    }
    bool write(int fd, const void* buffer, DWORD size, DWORD* done) override {
        return transfer(fd, const_cast<void*>(buffer), size, done, true);
    }
    // Distances count within the view, so FILE_END means the end of the partition for a volume. A
    // refused target leaves the position as it was.
    bool seek(int fd, int64_t distance, DWORD method, int64_t* position) override {
        (void)fd;
        std::lock_guard g(m_io);
        int64_t from = 0;
        switch (method) {
        case FILE_BEGIN:
            break;
        case FILE_CURRENT:
            from = m_pos;
            break;
        case FILE_END:
            from = (int64_t)length;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        int64_t target = 0;
        if (!seek_target(from, distance, &target)) return false;
        m_pos = target;
        if (position) *position = target;
        return true;
    }
    bool size(int fd, int64_t* out) override {
        (void)fd;
        *out = (int64_t)length;
        return true;
    }
    bool set_end(int fd) override {
        (void)fd;
        SetLastError(ERROR_INVALID_FUNCTION); // a disk has the length it has
        return false;
    }
    bool flush(int fd) override {
        if (!can_write()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        // EINVAL says that this kind of file does not support syncing, and that is accepted as
        // success.
        if (fdatasync(fd) != 0 && errno != EINVAL) {
            qor_set_errno(errno);
            return false;
        }
        return true;
    }
    DWORD file_type() const override { return FILE_TYPE_DISK; }

    bool control(int fd, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override;

private:
    std::mutex m_io; // synchronous I/O on one handle is serialised, as on Windows
    int64_t m_pos = 0;
    int m_lock_fd = -1;

    // Moves bytes at the current position for both directions. Access, write protection and the
    // buffer are checked before the lock, and position and range under it, because another thread
    // could move m_pos.
    bool transfer(int fd, void* buffer, DWORD size, DWORD* done, bool writing) {
        *done = 0;
        if (writing ? !can_write() : !can_read()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (writing && read_only) {
            SetLastError(ERROR_WRITE_PROTECT);
            return false;
        }
        if (size && !buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        std::lock_guard g(m_io);
        if (m_pos % (int64_t)kSector || size % kSector) {
            SetLastError(ERROR_INVALID_PARAMETER); // raw disks move whole sectors
            return false;
        }
        if (!size) return true;
        // Written as a subtraction so that it cannot overflow. A request crossing the end is
        // refused whole: with length 1024 and position 512, asking for 1024 bytes moves none.
        if ((uint64_t)m_pos >= length || length - (uint64_t)m_pos < size) {
            SetLastError(ERROR_SECTOR_NOT_FOUND);
            return false;
        }
        size_t total = 0;
        while (total < size) {
            // Adding base turns the position in the view into one on the disk. pread and pwrite
            // take it directly, so the descriptor's own offset plays no part.
            off_t at = (off_t)(base + (uint64_t)m_pos + total);
            ssize_t r = writing ? pwrite(fd, (const char*)buffer + total, size - total, at)
                                : pread(fd, (char*)buffer + total, size - total, at);
            if (r < 0) {
                if (errno == EINTR) continue;
                // errno is saved before anything else can change it. The position advances over
                // the part that was moved, matching the count reported.
                int e = errno;
                m_pos += (int64_t)total;
                *done = (DWORD)total;
                qor_set_errno(e);
                return false;
            }
            if (r == 0) break;
            total += (size_t)r;
        }
        m_pos += (int64_t)total;
        *done = (DWORD)total;
        if (total < size) {
            SetLastError(ERROR_SECTOR_NOT_FOUND); // the image shrank under us
            return false;
        }
        return true;
    }

    bool lock(DWORD* err);
    bool dismount(DWORD* err);
};

// Delivers a reply of fixed size whole or not at all. On failure the returned count keeps the 0
// that control set.
bool put(const void* data, DWORD size, void* out, DWORD outSize, DWORD* returned) {
    if (outSize < size || !out) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    memcpy(out, data, size);
    *returned = size;
    return true;
}

// Takes the volume for this handle; repeating it on the same handle succeeds. The lock file is
// named after the letter, so other processes meet the same lock, and it is taken before
// unmounting, so a handle that loses leaves the mount alone.
bool DiskDevice::lock(DWORD* err) {
    if (m_lock_fd >= 0) return true;
    std::string file = machine::state_file("volume-" + std::string(1, (char)letter) + ".lock");
    int fd = -1;
    if (!file.empty()) {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // flock belongs to the open file and not to the process, so a second handle in this
        // process is refused as well.
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            *err = ERROR_ACCESS_DENIED; // locked through another handle
            return false;
        }
    }
    // A mounted file system keeps the volume in use: it goes now, or the lock fails.
    if (!folder.empty() && !unmount_folder(folder, err)) {
        // The unmount failed, so the lock is given back and the volume stays unlocked.
        if (fd >= 0) ::close(fd);
        return false;
    }
    // m_lock_fd also marks the handle as locked. Without a lock file, a descriptor on /dev/null
    // stands in, so that unlock still finds something to close.
    m_lock_fd = fd >= 0 ? fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
}

bool DiskDevice::dismount(DWORD* err) {
    // The layer's own mount of the volume goes even while files are open there (they are cut off), as on
    // Windows; a mount made by someone else at the folder is left while it is busy.
    return folder.empty() || unmount_folder(folder, err, own_mount);
}

bool DiskDevice::control(int fd, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* returned) {
    *returned = 0;
    auto fail = [](DWORD e) {
        SetLastError(e);
        return false;
    };
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        DISK_GEOMETRY g{};
        // With 255 heads and 63 sectors a cylinder is 8,225,280 bytes, so a 1 GiB disk has 130,
        // rounded down. This describes the whole disk even on a volume handle.
        g.Cylinders.QuadPart = (LONGLONG)(disk_bytes / ((uint64_t)heads * sectors_per_track * kSector));
        g.MediaType = id.removable ? RemovableMedia : FixedMedia;
        g.TracksPerCylinder = heads;
        g.SectorsPerTrack = sectors_per_track;
        g.BytesPerSector = (DWORD)kSector;
        return put(&g, sizeof g, out, outSize, returned);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        GET_LENGTH_INFORMATION l{};
        // In contrast to the geometry, this is the length of the view: the partition for a volume.
        l.Length.QuadPart = (LONGLONG)length;
        return put(&l, sizeof l, out, outSize, returned);
    }
    case IOCTL_DISK_UPDATE_PROPERTIES:
        if (kind != Drive) return fail(ERROR_NOT_SUPPORTED);
        // Asks the kernel to read the partition table again. An image file has no kernel
        // partitions to refresh and succeeds directly.
        if (block && ioctl(fd, BLKRRPART) != 0) {
            qor_set_errno(errno);
            return false;
        }
        return true;
    case IOCTL_STORAGE_QUERY_PROPERTY: {
        // The first 8 bytes hold the property and the query type; the rest of the structure is not
        // needed.
        if (!in || inSize < 8) return fail(ERROR_INVALID_PARAMETER);
        STORAGE_PROPERTY_QUERY q{};
        memcpy(&q, in, 8);
        if (q.PropertyId != StorageDeviceProperty && q.PropertyId != StorageAdapterProperty)
            return fail(ERROR_NOT_SUPPORTED);
        // This query only asks whether the property is available, so success without data is the
        // answer.
        if (q.QueryType == PropertyExistsQuery) return true;
        if (q.QueryType != PropertyStandardQuery) return fail(ERROR_INVALID_PARAMETER);
        std::vector<uint8_t> d;
        if (q.PropertyId == StorageAdapterProperty) {
            STORAGE_ADAPTER_DESCRIPTOR a{};
            a.Version = a.Size = sizeof a;
            a.MaximumTransferLength = 128 * 1024;
            a.MaximumPhysicalPages = 33;
            a.BusType = (BYTE)id.bus;
            d.resize(sizeof a);
            memcpy(d.data(), &a, sizeof a);
        } else {
            STORAGE_DEVICE_DESCRIPTOR h{};
            // Reserves the space for the header; the strings follow it and their offsets count
            // from the start of the reply.
            d.resize(sizeof h);
            auto add = [&](const std::string& s) -> DWORD {
                // Offset 0 tells the reader that the string is absent.
                if (s.empty()) return 0;
                DWORD at = (DWORD)d.size();
                d.insert(d.end(), s.begin(), s.end());
                d.push_back(0);
                return at;
            };
            h.Version = sizeof h;
            h.RemovableMedia = id.removable;
            h.BusType = id.bus;
            h.VendorIdOffset = add(id.vendor);
            h.ProductIdOffset = add(id.product);
            h.ProductRevisionOffset = add(id.revision);
            h.Size = (DWORD)d.size();
            // Copied last, because the offsets and the total size are known only after the strings
            // are in place. Any earlier pointer into d could be stale, as appending may move it.
            memcpy(d.data(), &h, sizeof h);
        }
        // As much as fits; the header's Size tells the whole.
        if (!out || outSize < sizeof(STORAGE_DESCRIPTOR_HEADER)) return fail(ERROR_INSUFFICIENT_BUFFER);
        // A caller can ask with just a header first, read Size from it and come back with a buffer
        // that fits.
        DWORD n = std::min<DWORD>(outSize, (DWORD)d.size());
        memcpy(out, d.data(), n);
        *returned = n;
        return true;
    }
    case IOCTL_STORAGE_GET_HOTPLUG_INFO: {
        STORAGE_HOTPLUG_INFO h{};
        h.Size = sizeof h;
        h.MediaRemovable = id.removable;
        // A removable medium or a USB connection counts as hot-pluggable even if the model does
        // not say so.
        h.DeviceHotplug = id.removable || id.hotplug || id.bus == BusTypeUsb;
        return put(&h, sizeof h, out, outSize, returned);
    }
    case IOCTL_SCSI_PASS_THROUGH: {
        if (!in || inSize < sizeof(SCSI_PASS_THROUGH)) return fail(ERROR_INVALID_PARAMETER);
        SCSI_PASS_THROUGH req;
        // Works on a copy, because callers often pass one buffer for both input and output.
        memcpy(&req, in, sizeof req);
        if (req.CdbLength < 6 || req.Cdb[0] != 0x12 || req.DataIn != SCSI_IOCTL_DATA_IN)
            return fail(ERROR_NOT_SUPPORTED); // INQUIRY is all we answer
        // With no names known there is nothing to report, and refusing is better than an answer of
        // blanks.
        if (id.vendor.empty() && id.product.empty() && id.revision.empty()) return fail(ERROR_NOT_SUPPORTED);
        // Header and data go into the same buffer, so the data must start after the header and end
        // within it. The offset is checked before the subtraction: with outSize 100 and offset 60,
        // at most 40 bytes are allowed.
        if (!out || outSize < sizeof req || req.DataBufferOffset < sizeof req ||
            req.DataBufferOffset > outSize || req.DataTransferLength > outSize - req.DataBufferOffset)
            return fail(ERROR_INVALID_PARAMETER);
        uint8_t data[36];
        // The text fields have fixed widths and no terminator, so unused places are blanks.
        memset(data, ' ', sizeof data);
        data[0] = 0; // direct-access block device
        data[1] = id.removable ? 0x80 : 0;
        data[2] = 5;
        data[3] = 2;
        // Counts the bytes after this one: 36 - 5 = 31.
        data[4] = 31;
        data[5] = data[6] = data[7] = 0;
        std::string vendor = id.vendor, product = id.product;
        // A model from the settings often carries the maker in front: "ACME Disk 10" is split into
        // vendor "ACME" and product "Disk 10". A single word stays the product.
        if (vendor.empty()) {
            size_t blank = product.find(' ');
            if (blank != std::string::npos) {
                vendor = product.substr(0, blank);
                product = trim(product.substr(blank + 1));
            }
        }
        // Longer names are cut to their field widths of 8, 16 and 4 bytes, so one cannot run into
        // the next.
        memcpy(data + 8, vendor.data(), std::min<size_t>(vendor.size(), 8));
        memcpy(data + 16, product.data(), std::min<size_t>(product.size(), 16));
        memcpy(data + 32, id.revision.data(), std::min<size_t>(id.revision.size(), 4));
        // The smallest of the caller's buffer, the 36 bytes available and the length asked for in
        // the command decides. The request header then reports it back.
        DWORD n = std::min<DWORD>(req.DataTransferLength, std::min<DWORD>(sizeof data, req.Cdb[4]));
        req.ScsiStatus = 0;
        req.SenseInfoLength = 0;
        req.DataTransferLength = n;
        memmove(out, &req, sizeof req);
        memcpy((uint8_t*)out + req.DataBufferOffset, data, n);
        *returned = req.DataBufferOffset + n;
        return true;
    }
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        if (kind != Volume) return fail(ERROR_NOT_SUPPORTED);
        VOLUME_DISK_EXTENTS v{};
        // A volume here is one contiguous range on one disk, so a single extent describes it.
        v.NumberOfDiskExtents = 1;
        v.Extents[0].DiskNumber = (DWORD)disk;
        v.Extents[0].StartingOffset.QuadPart = (LONGLONG)base;
        v.Extents[0].ExtentLength.QuadPart = (LONGLONG)length;
        return put(&v, sizeof v, out, outSize, returned);
    }
    case FSCTL_LOCK_VOLUME:
    case FSCTL_DISMOUNT_VOLUME: {
        if (kind != Volume) return fail(ERROR_NOT_SUPPORTED);
        DWORD err = ERROR_ACCESS_DENIED;
        if (!(code == FSCTL_LOCK_VOLUME ? lock(&err) : dismount(&err))) return fail(err);
        return true;
    }
    case FSCTL_UNLOCK_VOLUME:
        if (kind != Volume) return fail(ERROR_NOT_SUPPORTED);
        if (m_lock_fd < 0) return fail(ERROR_NOT_LOCKED);
        ::close(m_lock_fd);
        m_lock_fd = -1;
        return true;
    default:
        return fail(ERROR_NOT_SUPPORTED);
    }
}

// An open that asks for any right outside this list is refused and not granted with that right
// left out.
constexpr DWORD kKnownAccess = GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_READ_DATA | FILE_WRITE_DATA |
                               FILE_READ_EA | FILE_WRITE_EA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                               READ_CONTROL | SYNCHRONIZE;
constexpr DWORD kKnownFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_RANDOM_ACCESS |
                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS;

HANDLE fail_open(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

// A synthetic share-table key for a volume, apart from its disk's.
ino_t volume_key(ino_t ino, WCHAR letter) {
    // The letter separates volumes on the same disk: inode 10 gives 377 for C and 378 for D before
    // the high bit is set. That bit keeps the keys away from ordinary inode numbers.
    return (ino_t)(((uint64_t)ino * 31 + (uint64_t)letter) | (1ull << 62));
}

// A letter bound to a served device's published name: its volume file, read through the handle.
HANDLE open_bound_volume(const machine::Drive& drive, DWORD acc, DWORD share) {
    int fd = ::open(drive.volume.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_open(ERROR_FILE_NOT_FOUND);
    struct stat st {};
    // Only a regular file will do, since the length below is taken from st_size.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail_open(ERROR_FILE_NOT_FOUND);
    }
    // disk keeps its -1 and the identity stays at its defaults, as no disk of the model stands
    // behind this volume.
    auto obj = std::make_shared<DiskDevice>(acc, st.st_mode);
    obj->dev = st.st_dev;
    obj->ino = st.st_ino;
    obj->kind = DiskDevice::Volume;
    obj->letter = drive.letter;
    obj->folder = drive.folder;
    obj->read_only = drive.read_only;
    // A trailing part of a sector is left out, so the view ends on a sector boundary.
    obj->disk_bytes = (uint64_t)st.st_size / kSector * kSector;
    obj->length = obj->disk_bytes;
    if (!obj->share.acquire(st.st_dev, volume_key(st.st_ino, drive.letter), acc, share)) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = handle_insert(obj, fd, false);
    // Until the insert succeeds the descriptor belongs to this function, so the failure path
    // closes it.
    if (!h) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE open_device(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD fa,
                   bool inherit) {
    (void)inherit; // device handles are never inherited
    machine::DevicePath dev;
    if (!machine::parse_device(path, dev)) return fail_open(ERROR_FILE_NOT_FOUND);
    // Other names, and volumes that are not a partition's (a recorder's), are the named openers'.
    if (dev.kind != machine::DevicePath::PhysicalDrive) {
        std::vector<NamedOpener> openers;
        {
            // The list is copied and the lock released before any opener runs, so an opener may
            // itself register another or open a device without a deadlock.
            std::lock_guard g(g_named_lock);
            openers = named_openers();
        }
        for (NamedOpener o : openers) {
            HANDLE h = INVALID_HANDLE_VALUE;
            // The first opener that answers true decides, and the handle it returns may be the
            // invalid one to report a failure.
            if (o(dev, access, share, disposition, fa, &h)) return h;
        }
        // A volume letter that no opener claimed goes on to the drives of the model.
        if (dev.kind == machine::DevicePath::Other) return fail_open(ERROR_FILE_NOT_FOUND);
    }
    if (access & ~kKnownAccess) return fail_open(ERROR_NOT_SUPPORTED);
    if (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
        return fail_open(ERROR_INVALID_PARAMETER);
    // The upper half holds the flags; attributes in the lower half mean nothing for a device and
    // are ignored.
    const DWORD flags = fa & 0xFFFF0000u;
    if (flags & ~kKnownFlags) return fail_open(ERROR_NOT_SUPPORTED);
    // The device exists already, so modes that create or truncate are refused.
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) return fail_open(ERROR_ACCESS_DENIED);
    const bool wantRead = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    const bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    // Both may be absent: such a handle can still send control codes that need no access.
    const DWORD acc = (wantRead ? kAccRead : 0) | (wantWrite ? kAccWrite : 0);

    const machine::Disk* disk = nullptr;
    const machine::Drive* drive = nullptr;
    VolumeSpan span;
    if (dev.kind == machine::DevicePath::PhysicalDrive) {
        disk = machine::find_disk(dev.disk);
        if (!disk) return fail_open(ERROR_FILE_NOT_FOUND);
    } else {
        // A letter without a disk behind it (a plain folder) has no sectors: no volume device.
        drive = machine::find_drive(dev.letter);
        if (!drive) return fail_open(ERROR_FILE_NOT_FOUND);
        // A bound volume has its own file and needs no disk, so it leaves before the partition
        // lookup.
        if (!drive->volume.empty()) return open_bound_volume(*drive, acc, share);
        DWORD err = ERROR_FILE_NOT_FOUND;
        if (!volume_span(*drive, span, &err)) return fail_open(err);
        disk = span.disk;
    }

    int fd = open_backing(disk->path, wantWrite, flags & FILE_FLAG_WRITE_THROUGH);
    if (fd < 0) {
        int e = errno;
        return fail_open(e == ENOENT ? ERROR_FILE_NOT_FOUND : qor_errno_to_win(e));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fail_open(qor_errno_to_win(e));
    }
    auto obj = std::make_shared<DiskDevice>(acc, st.st_mode);
    obj->dev = st.st_dev;
    obj->ino = st.st_ino;
    {
        uint64_t bytes = 0;
        if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) || !backing_size(fd, st, bytes)) {
            ::close(fd);
            return fail_open(ERROR_FILE_NOT_FOUND);
        }
        obj->disk = disk->number;
        obj->block = S_ISBLK(st.st_mode);
        obj->disk_bytes = bytes / kSector * kSector;
        obj->id = identity_of(*disk, st);
        if (obj->block) {
            struct hd_geometry g {};
            // Zero heads or sectors would make the cylinder calculation divide by zero, so the
            // defaults stay unless both are set.
            if (ioctl(fd, HDIO_GETGEO, &g) == 0 && g.heads && g.sectors) {
                obj->heads = g.heads;
                obj->sectors_per_track = g.sectors;
            }
        }
        obj->base = 0;
        obj->length = obj->disk_bytes;
    }
    if (drive) {
        obj->kind = DiskDevice::Volume;
        obj->letter = drive->letter;
        obj->folder = drive->folder;
        obj->own_mount = drive->mount;
        obj->base = span.offset;
        // Clips the view to the disk: 10,240 bytes with a span of 4096 at 8192 leaves 2048. The
        // inner minimum makes an offset past the end give 0 where the subtraction would wrap.
        obj->length = std::min(span.length, obj->disk_bytes - std::min(obj->disk_bytes, span.offset));
    }
    // The share rules are applied before the handle exists, and a whole disk and its volumes use
    // different keys, so each can be open without blocking the others.
    if (!obj->share.acquire(st.st_dev, drive ? volume_key(st.st_ino, drive->letter) : st.st_ino, acc,
                            share)) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // Taken only after the share check has passed, and released by the object's destructor. Letter
    // 0 stands for the whole drive.
    if (wantWrite) obj->sectors_fd = automount::hold_sectors(disk->number, drive ? drive->letter : 0);
    HANDLE h = handle_insert(obj, fd, false);
    if (!h) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

// The constructor of this static object registers the opener during start-up, before main runs.
struct Install {
    Install() { set_device_opener(&open_device); }
} g_install;

} // namespace

// Openers are asked in the order in which they were added, so an earlier one takes precedence for
// a name that both would claim.
void add_named_opener(NamedOpener opener) {
    std::lock_guard g(g_named_lock);
    named_openers().push_back(opener);
}

} // namespace qor::device

using namespace qor;

// Checks the handle and its access rights, then lets the device object answer. The returned count
// is set to 0 first, so early failures leave a defined value. Overlapped calls are refused.
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped) {
    if (returned) *returned = 0;
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    int fd = -1;
    // This reference keeps the object alive while control runs, even if another thread closes the
    // handle.
    KRef obj = handle_get(h, KType::Any, &fd);
    if (!obj) return FALSE;
    auto d = std::dynamic_pointer_cast<device::DeviceObject>(obj);
    if (!d) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Bits 14 and 15 of a control code state the access it needs: 1 for read, 2 for write, 3 for
    // both, and 0 lets any handle through.
    const DWORD need = (code >> 14) & 3;
    if (((need & FILE_READ_ACCESS) && !d->can_read()) || ((need & FILE_WRITE_ACCESS) && !d->can_write())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD n = 0;
    // A null buffer is passed on with size 0, so control can judge by the size without meeting a
    // null pointer of nonzero length.
    bool ok = d->control(fd, code, in, in ? inSize : 0, out, out ? outSize : 0, &n);
    if (returned) *returned = n;
    if (ok) SetLastError(ERROR_SUCCESS);
    return ok ? TRUE : FALSE;
}
