// Qormount.sys: the snapshot mount driver, as a program the service manager runs.
//
// Serves \\.\Qormount. IOCTL_QOR_PART_OPEN loads the snapshot the record names through QorImg, shows its
// partition as the read-only file "volume" of a FUSE mount of its own (read on demand), mounts that
// file's files read-only (ntfs-3g for NTFS, fusefat for FAT) and publishes both as
// \Device\Qormount\Qormount1, which DefineDosDeviceW binds to the record's letter. One snapshot at a
// time. IOCTL_QOR_PART_CLOSE undoes it; IOCTL_QOR_PART_QUERY gives the mounted record (nothing when none);
// IOCTL_QOR_GET_VERSION answers 5000, or $QORMOUNT_VERSION (tests). A stop (SIGTERM) unmounts everything.
#define FUSE_USE_VERSION 34
#include "QorDisk.h"
#include "QorMount.h"
#include "image.h"
#include "image_init.h"
#include "image_misc.h"
#include "record.h"

#include <qorwin.h>
#include <qorwin/served.h>
#include <qorwin/standin.h>

#include <fuse.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char16_t* kDeviceName = u"\\Device\\Qormount\\Qormount1";
constexpr DWORD kErrorBusy = 170, kErrorInvalidData = 13, kErrorReadFault = 30, kErrorUnrecognized = 1005;
constexpr uint64_t kSector = 512;

std::string g_work; // the driver's folder in the state folder

// The partition being shown: read by the FUSE thread, opened and closed by the request handler.
struct Shown {
    std::mutex io;
    BACKUP_PARTITION_INFO* part = nullptr;
    uint64_t bytes = 0;
};
Shown g_shown;

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/volume") == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = (off_t)g_shown.bytes;
        return 0;
    }
    return -ENOENT;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "..", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "volume", nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    if (strcmp(path, "/volume") != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
    if (strcmp(path, "/volume") != 0) return -ENOENT;
    std::lock_guard g(g_shown.io);
    if (!g_shown.part || off < 0 || (uint64_t)off >= g_shown.bytes) return 0;
    size = (size_t)std::min<uint64_t>(size, g_shown.bytes - (uint64_t)off);
    const uint64_t first = (uint64_t)off / kSector, last = ((uint64_t)off + size - 1) / kSector;
    const DWORD count = (DWORD)(last - first + 1);
    std::vector<BYTE> tmp((size_t)count * kSector);
    if (g_shown.part->ops->read_sectors(g_shown.part, first, count, tmp.data()) != (INT)count) return -EIO;
    memcpy(buf, tmp.data() + ((uint64_t)off - first * kSector), size);
    return (int)size;
}

// One FUSE mount of the partition file, served on a thread of its own.
struct PartMount {
    fuse* f = nullptr;
    std::thread loop;
    std::string folder;

    bool start(const std::string& at) {
        static fuse_operations ops = [] {
            fuse_operations o{};
            o.getattr = fs_getattr;
            o.readdir = fs_readdir;
            o.open = fs_open;
            o.read = fs_read;
            return o;
        }();
        const char* argv[] = {"Qormount.sys", "-o", "ro,fsname=qormount,subtype=qormount", nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
        f = fuse_new(&args, &ops, sizeof ops, nullptr);
        fuse_opt_free_args(&args);
        if (!f) return false;
        if (fuse_mount(f, at.c_str()) != 0) {
            fuse_destroy(f);
            f = nullptr;
            return false;
        }
        folder = at;
        fuse* ff = f;
        loop = std::thread([ff] { fuse_loop(ff); });
        return true;
    }
    void stop() {
        if (!f) return;
        fuse_exit(f);
        fuse_unmount(f); // the loop's next read fails: it returns
        if (loop.joinable()) loop.join();
        fuse_destroy(f);
        f = nullptr;
    }
};

// Unmounts a folder (what fusefat or ntfs-3g mounted there), waiting while it is busy; lazily at last.
// Whether the mount table shows a mount at the folder (its escaped form, as /proc/self/mountinfo writes it).
bool mounted(const std::string& folder) {
    std::string esc;
    for (char c : folder) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char b[8];
            snprintf(b, sizeof b, "\\%03o", (unsigned char)c);
            esc += b;
        } else {
            esc += c;
        }
    }
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    bool found = false;
    char* line = nullptr;
    size_t cap = 0;
    while (!found && getline(&line, &cap, f) > 0) {
        // id parent major:minor root mountpoint ...
        char* p = line;
        for (int field = 0; field < 4 && p; ++field) {
            p = strchr(p, ' ');
            if (p) ++p;
        }
        if (!p) continue;
        char* end = strchr(p, ' ');
        if (end && std::string(p, end) == esc) found = true;
    }
    free(line);
    fclose(f);
    return found;
}

// Unmounts what is mounted at a folder (fusefat, ntfs-3g, or our own partition file), waiting while it is
// busy; detached at last, so nothing of ours stays in the mount table.
void unmount(const std::string& folder) {
    for (int i = 0; i < 100 && mounted(folder); ++i) {
        if (umount2(folder.c_str(), 0) != 0 && errno == EPERM)
            qor::shadow::run({"/usr/bin/fusermount3", "-u", "-q", folder});
        if (!mounted(folder)) return;
        usleep(50 * 1000);
    }
    for (int i = 0; i < 20 && mounted(folder); ++i) {
        if (umount2(folder.c_str(), MNT_DETACH) != 0 && errno == EPERM)
            qor::shadow::run({"/usr/bin/fusermount3", "-u", "-q", "-z", folder});
        if (mounted(folder)) usleep(50 * 1000);
    }
}

struct Mounted {
    bool open = false;
    _MOUNT_INFORMATION record{};
    PartMount part;
    std::string files;
};
Mounted g_mounted;

void close_all() {
    if (!g_mounted.open && !g_shown.part) return;
    qor::served::unpublish(kDeviceName);
    if (!g_mounted.files.empty()) unmount(g_mounted.files);
    g_mounted.part.stop();
    if (!g_mounted.part.folder.empty()) unmount(g_mounted.part.folder);
    {
        std::lock_guard g(g_shown.io);
        if (g_shown.part) g_shown.part->ops->close(g_shown.part);
        g_shown.part = nullptr;
        g_shown.bytes = 0;
    }
    libqorimg_unload_image(libqorimg_get_storage_data());
    g_mounted = Mounted{};
}

// The file system of a boot sector: "ntfs", "fat", or empty.
std::string fs_of(const BYTE* s) {
    if (memcmp(s + 3, "NTFS    ", 8) == 0) return "ntfs";
    if (s[510] == 0x55 && s[511] == 0xAA && (memcmp(s + 0x36, "FAT", 3) == 0 || memcmp(s + 0x52, "FAT32", 5) == 0))
        return "fat";
    return std::string();
}

BACKUP_PARTITION_INFO* find_partition(const QORMOUNT_REQUEST& r, DWORD* err) {
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    libqorimg_unload_image(st);
    if (libqorimg_load_image2(st, r.folder.c_str(), r.base.c_str(), TRUE) != 0) {
        *err = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    SNAP_DATA* snap = nullptr;
    for (DWORD i = 0; i < st->snap_count; ++i)
        if (st->snap_vector[i]->first_vol == r.snap_seq) snap = st->snap_vector[i];
    if (!snap) {
        *err = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (snap->signature != r.signature) {
        *err = kErrorInvalidData;
        return nullptr;
    }
    if (snap->total_vol == 0 || (uint64_t)snap->first_vol + snap->total_vol - 1 > r.max_seq) {
        *err = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(snap); d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
            if (qor_partition_is_backup(p) && p->start == r.start) return p;
    *err = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

// PART_OPEN: the record's error tells how it went.
DWORD part_open(_MOUNT_INFORMATION& rec) {
    if (g_mounted.open) return kErrorBusy;
    QORMOUNT_REQUEST r;
    if (DWORD e = qormount_check_record((const uint8_t*)&rec, sizeof rec, &r)) return e;
    DWORD err = ERROR_SUCCESS;
    BACKUP_PARTITION_INFO* part = find_partition(r, &err);
    if (!part) {
        libqorimg_unload_image(libqorimg_get_storage_data());
        return err;
    }
    if (part->ops->open(part, FALSE) != 0) {
        libqorimg_unload_image(libqorimg_get_storage_data());
        return kErrorReadFault;
    }
    BYTE boot[kSector];
    if (part->length == 0 || part->ops->read_sectors(part, 0, 1, boot) != 1) {
        part->ops->close(part);
        libqorimg_unload_image(libqorimg_get_storage_data());
        return kErrorReadFault;
    }
    const std::string fs = fs_of(boot);
    if (fs.empty()) {
        part->ops->close(part);
        libqorimg_unload_image(libqorimg_get_storage_data());
        return kErrorUnrecognized;
    }
    {
        std::lock_guard g(g_shown.io);
        g_shown.part = part;
        g_shown.bytes = part->length * kSector;
    }
    g_mounted.open = true; // close_all undoes what follows
    const std::string partDir = g_work + "/part1", filesDir = g_work + "/files1";
    unmount(filesDir); // left by a driver that was killed
    unmount(partDir);
    mkdir(partDir.c_str(), 0700);
    mkdir(filesDir.c_str(), 0700);
    if (!g_mounted.part.start(partDir)) {
        close_all();
        return ERROR_GEN_FAILURE;
    }
    const std::string volume = partDir + "/volume";
    const int rc = fs == "ntfs" ? qor::shadow::run({"/usr/bin/ntfs-3g", "-o", "ro", volume, filesDir})
                                : qor::shadow::run({"/usr/bin/fusefat", "-o", "ro", volume, filesDir});
    if (rc != 0 || !mounted(filesDir)) {
        close_all();
        return kErrorUnrecognized;
    }
    g_mounted.files = filesDir;
    DWORD perr = ERROR_SUCCESS;
    if (!qor::served::publish(kDeviceName, volume, filesDir, true, &perr)) {
        close_all();
        return perr ? perr : ERROR_GEN_FAILURE;
    }
    rec.error = 0;
    g_mounted.record = rec;
    return ERROR_SUCCESS;
}

DWORD part_close(const _MOUNT_INFORMATION& rec) {
    if (!g_mounted.open) return ERROR_FILE_NOT_FOUND;
    WCHAR a = rec.drive_letter, b = g_mounted.record.drive_letter;
    if (a >= u'a' && a <= u'z') a = (WCHAR)(a - 32);
    if (a != b) return ERROR_INVALID_PARAMETER;
    close_all();
    return ERROR_SUCCESS;
}

DWORD g_version = QOR_MOUNT_DRIVER_VERSION;

BOOL handle(DWORD code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out, DWORD* returned, DWORD* error) {
    *returned = 0;
    switch (code) {
    case IOCTL_QOR_GET_VERSION:
        if (out.size() < sizeof(DWORD)) {
            *error = ERROR_INSUFFICIENT_BUFFER;
            return FALSE;
        }
        memcpy(out.data(), &g_version, sizeof g_version);
        *returned = sizeof g_version;
        return TRUE;
    case IOCTL_QOR_PART_OPEN:
    case IOCTL_QOR_PART_CLOSE: {
        if (in.size() != sizeof(_MOUNT_INFORMATION) || out.size() < sizeof(_MOUNT_INFORMATION)) {
            *error = ERROR_INVALID_PARAMETER;
            return FALSE;
        }
        _MOUNT_INFORMATION rec;
        memcpy(&rec, in.data(), sizeof rec);
        rec.error = code == IOCTL_QOR_PART_OPEN ? part_open(rec) : part_close(rec);
        memcpy(out.data(), &rec, sizeof rec);
        *returned = sizeof rec;
        return TRUE;
    }
    case IOCTL_QOR_PART_QUERY:
        if (!g_mounted.open) return TRUE;
        if (out.size() < sizeof(_MOUNT_INFORMATION)) {
            *error = ERROR_INSUFFICIENT_BUFFER;
            return FALSE;
        }
        memcpy(out.data(), &g_mounted.record, sizeof g_mounted.record);
        *returned = sizeof g_mounted.record;
        return TRUE;
    default:
        *error = ERROR_INVALID_FUNCTION;
        return FALSE;
    }
}

} // namespace

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (const char* v = getenv("QORMOUNT_VERSION")) g_version = (DWORD)strtoul(v, nullptr, 10);
    g_work = qor::served::work_folder("qormount");
    if (g_work.empty()) return 1;
    DWORD err = 0;
    auto server = qor::served::serve(u"Qormount", handle, &err);
    if (!server) return 1;
    qor_service_report_ready();
    int sig = 0;
    sigwait(&stop, &sig);
    // No request runs once serving has stopped; then everything mounted goes.
    qor::served::stop(server);
    close_all();
    return 0;
}
