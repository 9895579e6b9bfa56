// Mounting a marked letter's volume at its folder on first access (automount.h).
#include "automount.h"
#include "device.h"
#include "shadow.h"
#include "qorwin/error.h"
#include "qorwin/recorder.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ERROR_UNRECOGNIZED_VOLUME
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#endif

namespace qor::automount {

namespace {

bool fail(DWORD* err, DWORD code) {
    if (err) *err = code;
    return false;
}

// 1: a file system is mounted at the folder; 0: none; -1: a FUSE mount whose server is gone.
int mount_state(const std::string& folder) {
    struct stat self {
    }, parent{};
    if (stat(folder.c_str(), &self) != 0) return errno == ENOTCONN ? -1 : 0;
    if (stat((folder + "/..").c_str(), &parent) != 0) return 0;
    return self.st_dev != parent.st_dev ? 1 : 0;
}

std::string executable(std::initializer_list<std::string> paths) {
    for (const auto& p : paths)
        if (!p.empty() && access(p.c_str(), X_OK) == 0) return p;
    return {};
}

// A held lock of \\.\X: (FSCTL_LOCK_VOLUME through any handle) keeps the volume from mounting.
bool volume_locked(WCHAR letter) {
    std::string file = machine::state_file("volume-" + std::string(1, (char)letter) + ".lock");
    if (file.empty()) return false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// A loop device over the byte range that lets go of itself when its last user closes it; -1 when none can
// be had (not root, no loop devices).
int loop_over(const std::string& path, uint64_t offset, uint64_t length, std::string& dev) {
    int backing = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) return -1;
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        ::close(backing);
        return -1;
    }
    int loop = -1;
    for (int attempt = 0; attempt < 8 && loop < 0; ++attempt) {
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) break;
        dev = "/dev/loop" + std::to_string(n);
        int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        loop_config cfg{};
        cfg.fd = (uint32_t)backing;
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = length;
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            loop = fd;
        } else {
            ::close(fd);
            if (errno != EBUSY) break;
        }
    }
    ::close(control);
    ::close(backing);
    return loop;
}

std::string sectors_file(int disk, WCHAR letter) {
    return machine::state_file(letter ? "sectors-" + std::string(1, (char)letter) + ".lock"
                                      : "sectors-disk" + std::to_string(disk) + ".lock");
}

// Whether a handle writing the disk's or the letter's sectors is open (in any process).
bool sectors_held(const machine::Drive& drive) {
    for (const std::string& file : {sectors_file(drive.disk, 0), sectors_file(drive.disk, drive.letter)}) {
        if (file.empty()) continue;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (held) return true;
    }
    return false;
}

bool mount_volume(const machine::Drive& drive, DWORD* err) {
    device::VolumeSpan span;
    DWORD e = ERROR_NOT_READY;
    if (!device::volume_span(drive, span, &e)) return fail(err, ERROR_NOT_READY);
    uint8_t boot[512];
    int fd = ::open(span.disk->path.c_str(), O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && span.length >= 512 && pread(fd, boot, 512, (off_t)span.offset) == 512;
    if (fd >= 0) ::close(fd);
    if (!read) return fail(err, ERROR_NOT_READY);
    const std::u16string type = device::probe_boot_sector(boot, nullptr, nullptr);
    mkdir(drive.folder.c_str(), 0755);
    if (type == u"FAT" || type == u"FAT32") {
        const std::string server = executable(
            {machine::library_folder() + "/qorfatfs", machine::get().program_folder + "/qorfatfs"});
        if (server.empty()) return fail(err, ERROR_NOT_READY);
        if (shadow::run({server, "--offset=" + std::to_string(span.offset),
                         "--size=" + std::to_string(span.length), span.disk->path, drive.folder}) != 0)
            return fail(err, ERROR_NOT_READY);
    } else if (type == u"NTFS") {
        const std::string ntfs = executable({"/usr/bin/ntfs-3g", "/bin/ntfs-3g", "/usr/local/bin/ntfs-3g"});
        if (ntfs.empty()) return fail(err, ERROR_NOT_READY);
        // No last-access times (Windows does not update them by default): a volume that is only read
        // stays as it was, sector for sector.
        const std::string options = "no_def_opts,silent,noatime";
        struct stat st {};
        const bool whole = span.offset == 0 && stat(span.disk->path.c_str(), &st) == 0 &&
                           (uint64_t)st.st_size == span.length;
        if (whole || (S_ISBLK(st.st_mode) && span.offset == 0)) {
            if (shadow::run({ntfs, "-o", options, span.disk->path, drive.folder}) != 0)
                return fail(err, ERROR_NOT_READY);
        } else {
            // ntfs-3g takes no offset: the partition is a loop device of its own while mounted.
            std::string dev;
            int loop = loop_over(span.disk->path, span.offset, span.length, dev);
            if (loop < 0) return fail(err, ERROR_NOT_READY);
            int rc = shadow::run({ntfs, "-o", options, dev, drive.folder});
            ::close(loop);
            if (rc != 0) return fail(err, ERROR_NOT_READY);
        }
    } else {
        return fail(err, ERROR_UNRECOGNIZED_VOLUME);
    }
    return mount_state(drive.folder) == 1 || fail(err, ERROR_NOT_READY);
}

// A virtual recorder's letter shows its medium (complete or appendable) read-only with fuseiso.
bool mount_medium(const machine::Drive& drive, DWORD* err) {
    recorder::Medium m;
    if (!recorder::read_medium(drive.letter, m) || m.kind.empty() || m.tray_open || m.image.empty() ||
        (m.status != "complete" && m.status != "appendable"))
        return fail(err, ERROR_NOT_READY);
    const std::string fuseiso = executable({"/usr/bin/fuseiso", "/bin/fuseiso", "/usr/local/bin/fuseiso"});
    if (fuseiso.empty()) return fail(err, ERROR_NOT_READY);
    if (shadow::run({fuseiso, "-n", "-p", m.image, drive.folder, "-o", "ro"}) != 0)
        return fail(err, ERROR_NOT_READY);
    return mount_state(drive.folder) == 1 || fail(err, ERROR_NOT_READY);
}

bool virtual_recorder(const machine::Drive& drive) {
    recorder::Recorder r;
    return drive.type == machine::kDriveCdrom && !drive.folder.empty() && recorder::find_letter(drive.letter, r) &&
           r.device.empty();
}

} // namespace

bool ensure(const machine::Drive& drive, DWORD* err) {
    const bool disc = virtual_recorder(drive);
    if (!disc && (!drive.mount || drive.folder.empty() || drive.disk < 0)) return true;
    if (mount_state(drive.folder) == 1) return true;
    // One process mounts at a time; the others find the mount in place.
    std::string lockFile = machine::state_file("mount-" + std::string(1, (char)drive.letter) + ".lock");
    int lock = lockFile.empty() ? -1 : ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0)
        while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    bool ok = true;
    const int state = mount_state(drive.folder);
    if (state != 1) {
        if (!disc && (volume_locked(drive.letter) || sectors_held(drive))) {
            ok = fail(err, ERROR_ACCESS_DENIED);
        } else {
            if (state < 0) {
                // The server went away (the stick was pulled, the server killed): the dead mount goes first.
                DWORD ignored = 0;
                if (!device::unmount_folder(drive.folder, &ignored, true))
                    umount2(drive.folder.c_str(), MNT_DETACH);
            }
            ok = disc ? mount_medium(drive, err) : mount_volume(drive, err);
        }
    }
    if (lock >= 0) ::close(lock);
    return ok;
}

int hold_sectors(int disk, WCHAR letter) {
    const std::string file = sectors_file(disk, letter);
    int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0)
        while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
    for (const machine::Drive& d : machine::get().drives)
        if (d.mount && !d.folder.empty() && d.disk == disk && (!letter || d.letter == letter)) {
            DWORD ignored = 0;
            device::unmount_folder(d.folder, &ignored, false);
        }
    return fd;
}

} // namespace qor::automount
