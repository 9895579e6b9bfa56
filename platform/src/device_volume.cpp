// Volume queries of drive letters: file-system name, label and serial, free space.
#include "device.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/ioctl.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifndef ERROR_BAD_NETPATH
#define ERROR_BAD_NETPATH 53L
#endif
#ifndef ERROR_UNRECOGNIZED_VOLUME
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#endif

using namespace qor;

namespace {

// Pairs a value that statfs reports in f_type with the file-system name handed to the caller. One
// name may appear under several magics, as NTFS does.
struct HostFs {
    unsigned long magic;
    const char16_t* name;
};
constexpr HostFs kHostFs[] = {{0xEF53, u"ext4"},      {0x58465342, u"XFS"},     {0x9123683E, u"Btrfs"},
                              {0x01021994, u"tmpfs"}, {0x794C7630, u"overlay"}, {0x65735546, u"FUSE"},
                              {0x4D44, u"FAT"},       {0x5346544E, u"NTFS"},    {0x7366746E, u"NTFS"},
                              {0x2011BAB0, u"exFAT"}, {0x6969, u"NFS"},         {0xFF534D42, u"CIFS"},
                              {0x15013346, u"UDF"},   {0x9660, u"CDFS"},        {0x2FC12FC1, u"ZFS"}};

// The folder or drive a root names: "X:\", "X:" or "\\server\share\" (NULL: the current folder's drive).
struct Root {
    // Stays null when the root matched a share, so callers must test it before reading its disk
    // number.
    const machine::Drive* drive = nullptr;
    std::string folder; // host folder (may be empty: a drive without files)
};

// Turns a root into a Root, or returns false with the last error already set, so callers can just
// return. Slashes are normalised first, so "C:/" is handled as "C:\". A null root takes the first
// three characters of the current folder: "C:\Work" gives "C:\".
bool parse_root(LPCWSTR root, Root& r) {
    std::u16string s = root ? std::u16string(root) : fs::current_dir().substr(0, 3);
    for (auto& c : s)
        if (c == u'/') c = u'\\';
    if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
        // Drops the leading pair of backslashes and any trailing ones, so "\\server\share\" is
        // looked up as "server\share".
        std::u16string_view name = std::u16string_view(s).substr(2);
        while (!name.empty() && name.back() == u'\\') name.remove_suffix(1);
        for (const auto& sh : machine::get().shares)
            if (qor_iequal(sh.name, name)) {
                r.folder = sh.folder;
                return true;
            }
        SetLastError(ERROR_BAD_NETPATH);
        return false;
    }
    // Only a bare drive root passes: "C:" and "C:\" do, while "C:\dir" fails on its length.
    if (s.size() < 2 || s.size() > 3 || s[1] != u':' || (s.size() == 3 && s[2] != u'\\')) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    r.drive = machine::find_drive(s[0]);
    if (!r.drive) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    r.folder = r.drive->folder;
    return true;
}

// A null buffer means the caller does not want the string and counts as success. The size is in
// characters and must cover the terminator, so "NTFS" needs 5. Nothing is written when it does not
// fit.
bool copy_out(const std::u16string& s, LPWSTR buffer, DWORD size) {
    if (!buffer) return true;
    if (s.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    s.copy(buffer, s.size());
    buffer[s.size()] = 0;
    return true;
}

// Resolves the path to a host path and queries the file system holding it; a null path means the
// process's current folder.
bool statvfs_of(LPCWSTR path, struct statvfs& v) {
    std::string host;
    if (!path) {
        host = ".";
    } else if (!fs::to_host(path, host)) {
        return false;
    }
    if (statvfs(host.c_str(), &v) != 0) {
        fs::set_path_errno(errno, host);
        return false;
    }
    return true;
}

} // namespace

// A drive with a disk number is identified from its boot sector first. If that yields no name, the
// host file system under the folder answers instead.
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
    Root r;
    if (!parse_root(root, r)) return FALSE;
    std::u16string fsName, label;
    DWORD id = 0, flags = 0;
    if (r.drive && r.drive->disk >= 0) {
        device::VolumeSpan span;
        DWORD err = 0;
        if (device::volume_span(*r.drive, span, &err)) {
            int fd = ::open(span.disk->path.c_str(), O_RDONLY | O_CLOEXEC);
            uint8_t boot[512];
            // The length test keeps the read inside the volume, and a short read leaves fsName
            // empty so the fallback below runs. pread takes its own offset, so no seek is needed.
            if (fd >= 0 && span.length >= 512 && pread(fd, boot, 512, (off_t)span.offset) == 512)
                fsName = device::probe_boot_sector(boot, &label, &id);
            if (fd >= 0) ::close(fd);
        }
        if (fsName == u"NTFS")
            flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                    FILE_PERSISTENT_ACLS;
        else if (!fsName.empty())
            flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    }
    if (fsName.empty()) {
        if (r.folder.empty()) {
            // A drive backed by a disk has a volume that was not recognised; one with neither disk
            // nor folder has nothing to query.
            SetLastError(r.drive && r.drive->disk >= 0 ? ERROR_UNRECOGNIZED_VOLUME : ERROR_NOT_READY);
            return FALSE;
        }
        struct statfs f {};
        if (statfs(r.folder.c_str(), &f) != 0) {
            SetLastError(ERROR_NOT_READY);
            return FALSE;
        }
        fsName = u"UNKNOWN";
        for (const HostFs& h : kHostFs)
            if ((unsigned long)f.f_type == h.magic) fsName = h.name;
        int fsid[2];
        static_assert(sizeof f.f_fsid == sizeof fsid);
        // The fields of f_fsid are not portably accessible, so its bytes are copied out. XOR folds
        // both halves into one 32-bit serial: 0x12 and 0x30 give 0x22.
        memcpy(fsid, &f.f_fsid, sizeof fsid);
        id = (DWORD)fsid[0] ^ (DWORD)fsid[1];
        flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    }
    // Both strings must fit before the numeric outputs are written, so a short buffer leaves those
    // untouched.
    if (!copy_out(label, volumeName, volumeNameSize) || !copy_out(fsName, fileSystemName, fileSystemNameSize))
        return FALSE;
    if (serial) *serial = id;
    if (maxComponentLength) *maxComponentLength = 255;
    if (fileSystemFlags) *fileSystemFlags = flags;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER totalBytes,
                         PULARGE_INTEGER totalFreeBytes) {
    struct statvfs v {};
    if (!statvfs_of(directory, v)) return FALSE;
    // f_bavail leaves out blocks reserved for privileged users, while f_bfree below includes them.
    // Widening before the multiplication keeps large volumes from overflowing.
    if (freeToCaller) freeToCaller->QuadPart = (ULONGLONG)v.f_bavail * v.f_frsize;
    if (totalBytes) totalBytes->QuadPart = (ULONGLONG)v.f_blocks * v.f_frsize;
    if (totalFreeBytes) totalFreeBytes->QuadPart = (ULONGLONG)v.f_bfree * v.f_frsize;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters) {
    Root r;
    // A null root skips parsing, leaving r.drive null, so the host's figures for the current
    // folder are used.
    if (root && !parse_root(root, r)) return FALSE;
    struct statvfs v {};
    if (!statvfs_of(root, v)) return FALSE;
    // The floor of 512 keeps the divisor in clusters() nonzero and sectors per cluster at least 1.
    uint64_t cluster = v.f_bsize >= 512 ? v.f_bsize : 512;
    DWORD sector = 512;
    // A FAT or NTFS letter answers with its own cluster, from its boot sector.
    if (r.drive && r.drive->disk >= 0) {
        device::VolumeSpan span;
        DWORD err = 0;
        if (device::volume_span(*r.drive, span, &err)) {
            int fd = ::open(span.disk->path.c_str(), O_RDONLY | O_CLOEXEC);
            uint8_t boot[512];
            if (fd >= 0 && span.length >= 512 && pread(fd, boot, 512, (off_t)span.offset) == 512) {
                std::u16string fsName = device::probe_boot_sector(boot, nullptr, nullptr);
                // The sector size is stored low byte first: 0x00, 0x02 gives 512.
                DWORD bps = boot[11] | (DWORD)boot[12] << 8;
                // On NTFS a byte of 0xF8 becomes 1 << (256 - 248) = 256 sectors, or 128 KiB with
                // 512-byte sectors.
                DWORD spc = boot[13];
                // NTFS keeps clusters above 64 KiB as a negative power of two.
                if (fsName == u"NTFS" && spc > 0x80) spc = 1u << (256 - spc);
                // Both values must be nonzero powers of two before they replace the host's
                // figures; otherwise the defaults above stand.
                if ((fsName == u"NTFS" || fsName == u"FAT" || fsName == u"FAT32") && bps >= 512 &&
                    bps <= 4096 && (bps & (bps - 1)) == 0 && spc && (spc & (spc - 1)) == 0) {
                    sector = bps;
                    cluster = (uint64_t)bps * spc;
                }
            }
            if (fd >= 0) ::close(fd);
        }
    }
    // Converts host blocks to clusters: 1000 blocks of 4096 bytes make 500 clusters of 8192.
    // Results beyond a DWORD are clamped rather than wrapped to a small number.
    auto clusters = [&](uint64_t blocks) {
        uint64_t n = blocks * v.f_frsize / cluster;
        return (DWORD)(n > 0xFFFFFFFFull ? 0xFFFFFFFFull : n);
    };
    if (sectorsPerCluster) *sectorsPerCluster = (DWORD)(cluster / sector);
    if (bytesPerSector) *bytesPerSector = sector;
    if (freeClusters) *freeClusters = clusters(v.f_bavail);
    if (totalClusters) *totalClusters = clusters(v.f_blocks);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
