// Files and folders by name: delete, copy, move, folders, attributes; the host path helpers.
#include "fileobj.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qor::fs {

namespace {
// The value under this name is the bits as bare hex text. store_attributes writes it and
// stored_attributes parses it, so a change of format has to be made in both.
const char k_xattr[] = "user.qor.attributes";

bool is_sep(WCHAR c) {
    return c == u'\\' || c == u'/';
}
} // namespace

bool to_host(std::u16string_view win, std::string& host, bool allow_wild) {
    if (win.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::u16string_view rest = win;
    if (rest.size() >= 4 && is_sep(rest[0]) && is_sep(rest[1]) && rest[2] == u'?' && is_sep(rest[3]))
        rest.remove_prefix(4);
    if (!allow_wild && has_wildcards(rest)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Preset so that a mapping failure that reports no code of its own still gives a meaningful
    // last error.
    DWORD err = ERROR_PATH_NOT_FOUND;
    if (!machine::win_to_host(win, host, &err)) {
        SetLastError(err);
        return false;
    }
    return true;
}

bool to_host(const WCHAR* win, std::string& host, bool allow_wild) {
    if (!win) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return to_host(std::u16string_view(win), host, allow_wild);
}

// Cuts the last name off and looks at what remains: "/a/b/c" tests "/a/b", "/c" tests "/", and a
// bare "c" tests ".". The test follows links, so a link to a folder counts as an existing folder.
DWORD missing_code(const std::string& host) {
    std::string dir = host;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir.assign(1, '.');
    else
        dir.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

void set_path_errno(int err, const std::string& host) {
    if (err == ENOENT)
        SetLastError(missing_code(host));
    else
        qor_set_errno(err);
}

FILETIME to_filetime(int64_t sec, int64_t nsec) {
    // FILETIME counts 100 ns units from 1601, so the Unix seconds are shifted first and then
    // scaled. One second and 250 ns after the Unix epoch is 10000002 units more than the epoch
    // itself.
    int64_t v = (sec + 11644473600LL) * 10000000LL + nsec / 100;
    // An earlier time would turn into a huge unsigned value when split into two halves, so it
    // becomes 0.
    if (v < 0) v = 0;
    return FILETIME{(DWORD)(uint64_t)v, (DWORD)((uint64_t)v >> 32)};
}

namespace {
void fill_info(const struct statx& sx, Info& info) {
    info.mode = sx.stx_mode;
    info.size = sx.stx_size;
    // Rebuilt into one dev_t so that it compares equal to the st_dev that stat gives for the same
    // file.
    info.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info.ino = sx.stx_ino;
    info.accessed = to_filetime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    info.written = to_filetime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // The kernel clears STATX_BTIME in the mask when the file system has no birth time; the last
    // write time then stands in for it.
    info.created =
        (sx.stx_mask & STATX_BTIME) ? to_filetime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : info.written;
}
} // namespace

bool info_at(int dirfd, const char* path, bool follow, Info& info) {
    struct statx sx {};
    if (statx(dirfd, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    fill_info(sx, info);
    return true;
}

bool info_fd(int fd, Info& info) {
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH describes the descriptor itself, so the result holds even
    // if the file was renamed after it was opened.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    fill_info(sx, info);
    return true;
}

DWORD stored_attributes(const std::string& host, int fd) {
    char buf[32];
    // A valid descriptor wins over the name. By name, the l-variant reads a link's own attribute,
    // not its target's. One byte is held back because the stored text has no terminator.
    ssize_t n = fd >= 0 ? fgetxattr(fd, k_xattr, buf, sizeof buf - 1)
                        : lgetxattr(host.c_str(), k_xattr, buf, sizeof buf - 1);
    // A missing attribute, a file system without them and a value too long for the buffer all read
    // as no bits.
    if (n <= 0) return 0;
    buf[n] = 0;
    return (DWORD)strtoul(buf, nullptr, 16);
}

bool store_attributes(const std::string& host, int fd, DWORD bits) {
    int r;
    if (bits == 0) {
        r = fd >= 0 ? fremovexattr(fd, k_xattr) : lremovexattr(host.c_str(), k_xattr);
        // Removing an attribute that was never there already gives the wanted state, so it counts
        // as success.
        if (r != 0 && errno == ENODATA) r = 0;
    } else {
        char buf[16];
        // The length passed on leaves out the terminator: 0x22 is stored as the two characters
        // "22". A DWORD needs at most eight digits.
        int n = snprintf(buf, sizeof buf, "%x", bits);
        r = fd >= 0 ? fsetxattr(fd, k_xattr, buf, (size_t)n, 0)
                    : lsetxattr(host.c_str(), k_xattr, buf, (size_t)n, 0);
    }
    // No user extended attributes here (or on this kind of file): the bits cannot be kept.
    if (r != 0 && (errno == ENOTSUP || errno == EPERM)) return true;
    return r == 0;
}

DWORD attributes_of(const std::string& host, const Info& info, int fd) {
    DWORD a = 0;
    // A link reports no stored bits. The second stat follows it only to learn whether it leads to
    // a folder, so a broken link gives REPARSE_POINT alone.
    if (S_ISLNK(info.mode)) {
        a = FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat st {};
        if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
        return a;
    }
    DWORD stored = stored_attributes(host, fd);
    if (S_ISDIR(info.mode)) {
        // A folder's READONLY comes from the extended attribute, not from its permission bits, so
        // it has to be let through the mask here.
        a = FILE_ATTRIBUTE_DIRECTORY | (stored & (kStoredBits | FILE_ATTRIBUTE_READONLY));
    } else {
        a = stored & kStoredBits;
        if (S_ISREG(info.mode)) {
            // READONLY on a file means that nobody has a write bit: 0444 has it, 0464 does not. It
            // is derived from the mode each time and never taken from the stored bits.
            if ((info.mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
        } else {
            a |= FILE_ATTRIBUTE_DEVICE;
        }
    }
    // NORMAL is reported only when no other attribute is set.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

DWORD host_attributes(const std::string& host) {
    Info info;
    // errno from the failed statx is left as it is, because callers turn it into the last error.
    if (!info_at(AT_FDCWD, host.c_str(), false, info)) return INVALID_FILE_ATTRIBUTES;
    return attributes_of(host, info);
}

mode_t process_umask() {
    // The umask() call can only read the mask by setting it, which would affect files other
    // threads create at that moment, so the value comes from /proc. The static keeps the first
    // result; a later change of the umask is not seen.
    static const mode_t mask = [] {
        mode_t m = 022;
        if (FILE* f = fopen("/proc/self/status", "re")) {
            char line[256];
            while (fgets(line, sizeof line, f))
                if (strncmp(line, "Umask:", 6) == 0) {
                    // The field is octal: "0022" gives 022.
                    m = (mode_t)strtoul(line + 6, nullptr, 8);
                    break;
                }
            fclose(f);
        }
        return m;
    }();
    return mask;
}

} // namespace qor::fs

using namespace qor;

namespace {

// The write bits a file gets back when READONLY is cleared.
mode_t writable_mode(mode_t mode) {
    // The owner gets write access whatever the umask says, the others only where it allows. With
    // umask 022, 0444 becomes 0644; with 002 it becomes 0664.
    return mode | 0200 | (0222 & ~fs::process_umask());
}

// The host lets a file without write bits be unlinked or replaced when its folder is writable, so
// callers test this themselves to keep the Windows rule.
bool is_readonly_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

// The literal last name of a Windows path (trailing dots and blanks dropped, as Windows drops them).
std::u16string last_name(std::u16string_view win) {
    while (!win.empty() && (win.back() == u'\\' || win.back() == u'/')) win.remove_suffix(1);
    size_t p = win.find_last_of(u"\\/");
    std::u16string_view n = p == std::u16string_view::npos ? win : win.substr(p + 1);
    // A name relative to a drive has no separator before it: "C:new.txt" gives "new.txt".
    if (p == std::u16string_view::npos && n.size() >= 2 && n[1] == u':') n.remove_prefix(2);
    while (!n.empty() && (n.back() == u'.' || n.back() == u' ')) n.remove_suffix(1);
    return std::u16string(n);
}

std::string parent_of(const std::string& host) {
    size_t p = host.rfind('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : host.substr(0, p);
}

// Copies the data, the permission bits, the stored attributes and the times of one file to another.
bool copy_file(std::u16string_view from, std::u16string_view to, bool failIfExists) {
    OpenedFile src;
    // Writing is not shared, so the source cannot be open for writing under the share rules while
    // it is copied. Every return below closes it through OpenedFile.
    if (!open_file(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                   FILE_FLAG_SEQUENTIAL_SCAN, src))
        return false;
    if (!S_ISREG(src.obj->mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::string srcHost, dstHost;
    if (!fs::to_host(from, srcHost) || !fs::to_host(to, dstHost)) return false;
    fs::Info si;
    // Taken from the descriptor, so it describes the file really opened, even if the name now
    // leads elsewhere.
    if (!fs::info_fd(src.fd, si)) {
        qor_set_errno(errno);
        return false;
    }
    DWORD srcAttrs = fs::attributes_of(srcHost, si, src.fd);
    struct stat dst {};
    if (stat(dstHost.c_str(), &dst) == 0) {
        // An early answer only; CREATE_NEW below still catches a target that appears after this
        // test.
        if (failIfExists) {
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        // An existing target that is a folder, read-only or hidden is not overwritten, and this is
        // settled before anything in it changes.
        if (S_ISDIR(dst.st_mode) || is_readonly_file(dst) ||
            (fs::stored_attributes(dstHost) & FILE_ATTRIBUTE_HIDDEN)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    // The target gets the source's stored bits; READONLY comes with the permission bits at the end.
    DWORD createAttrs = srcAttrs & fs::kStoredBits;
    // With no bits to carry over, the open still gets a valid attribute value. NORMAL is outside
    // kStoredBits, so the mask used further down turns it back into 0, which removes old bits from
    // an overwritten target.
    if (!createAttrs) createAttrs = FILE_ATTRIBUTE_NORMAL;
    OpenedFile out;
    if (failIfExists) {
        if (!open_file(to, GENERIC_WRITE, 0, CREATE_NEW, createAttrs, out)) return false;
    } else {
        // Opened without truncating, so a refused open leaves the old data alone. That matters
        // when both names lead to one file: the source's open does not share writing, and the
        // conflict shows before the data is cut.
        if (!open_file(to, GENERIC_WRITE, 0, OPEN_ALWAYS, createAttrs, out)) return false;
        // A file that was already there keeps its old length and attributes through the open, so
        // both are replaced here.
        if (out.existed) {
            if (ftruncate(out.fd, 0) != 0) {
                qor_set_errno(errno);
                return false;
            }
            if (!fs::store_attributes(dstHost, out.fd, createAttrs & fs::kStoredBits)) {
                qor_set_errno(errno);
                return false;
            }
        }
    }
    bool ok = true;
    int err = 0;
    off_t done = 0;
    bool useRange = true;
    for (;;) {
        ssize_t n;
        if (useRange) {
            // Null offsets make the kernel use and advance both descriptors' positions, so each
            // round continues where the last one ended, at up to 1 GiB a call.
            n = copy_file_range(src.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
            // These errors mean that the kernel cannot copy between these two files. Switching to
            // read and write is allowed only while nothing has been copied; later, the same errors
            // fail the copy.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
                done == 0) {
                useRange = false;
                continue;
            }
        } else {
            // Static to keep 64 KiB off the stack, and per thread so that copies running at the
            // same time do not mix their data.
            static thread_local char buf[1 << 16];
            n = ::read(src.fd, buf, sizeof buf);
            if (n > 0) {
                ssize_t w = 0;
                // A write may take only part of the buffer; the rest is offered again until all n
                // bytes are out.
                while (w < n) {
                    ssize_t r = ::write(out.fd, buf + w, (size_t)(n - w));
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) {
                        // Sends a write failure into the shared error branch below. A write of 0
                        // bytes sets no errno, so one is supplied.
                        n = -1;
                        if (r == 0) errno = ENOSPC;
                        break;
                    }
                    w += r;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ok = false;
            break;
        }
        // Zero means the end of the source on both ways of copying.
        if (n == 0) break;
        done += n;
    }
    if (ok) {
        timespec ts[2] = {{(time_t)0, UTIME_OMIT}, {(time_t)0, UTIME_OMIT}};
        struct stat sst {};
        // Times are set after the last write, which would otherwise move them to now. The mode
        // follows, so a 0444 source makes the target read-only only once its data is in. Neither
        // result is checked: the copy counts as done.
        if (fstat(src.fd, &sst) == 0) {
            ts[0] = sst.st_atim;
            ts[1] = sst.st_mtim;
            futimens(out.fd, ts);
            fchmod(out.fd, sst.st_mode & 07777);
        }
        return true;
    }
    // The descriptor and its share record go first, then the name. The error was saved in err
    // because both steps can change errno. A target that existed before the copy is removed too.
    out.close();
    unlink(dstHost.c_str()); // no partial copy stays behind
    qor_set_errno(err);
    return false;
}

// Resolves both names into src and dst, which the caller uses again for flushing, then takes one
// of three ways: respelling the same name, a rename, or a copy and delete when the rename reports
// EXDEV. A failed rename leaves its errno for the tests at the end.
bool move_names(LPCWSTR from, LPCWSTR to, DWORD flags, std::string& src, std::string& dst) {
    if (!to) {
        SetLastError(ERROR_NOT_SUPPORTED); // deleting at the next start is not done
        return false;
    }
    if (!fs::to_host(from, src) || !fs::to_host(to, dst)) return false;
    struct stat ss {};
    // Not followed, so moving a link moves the link and not its target.
    if (lstat(src.c_str(), &ss) != 0) {
        fs::set_path_errno(errno, src);
        return false;
    }
    if (!share_allows_delete(ss.st_dev, ss.st_ino, src)) return false;
    struct stat ds {};
    if (lstat(dst.c_str(), &ds) == 0) {
        if (ds.st_dev == ss.st_dev && ds.st_ino == ss.st_ino && parent_of(dst) == parent_of(src)) {
            // The same name in another case (or the very same name): a rename to the new spelling.
            std::u16string name = last_name(to);
            std::string srcName = src.substr(src.rfind('/') + 1);
            // Another hard link in the same folder has the same device and inode too. Only when
            // the names match without regard to case is this a respelling; otherwise the rules for
            // an existing target apply.
            if (qor_iequal(name, qor_from_utf8(srcName))) {
                // Built from the caller's spelling: moving /d/readme to "README" gives /d/README.
                std::string target = parent_of(dst) + "/" + qor_to_utf8(name);
                if (target == src) return true;
                // The host tells case apart, so a different file may already have exactly this
                // spelling; NOREPLACE keeps it from being overwritten.
                if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
                    if (errno == EEXIST)
                        SetLastError(ERROR_ALREADY_EXISTS);
                    else
                        fs::set_path_errno(errno, target);
                    return false;
                }
                return true;
            }
        }
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        if (S_ISDIR(ds.st_mode) || is_readonly_file(ds)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        // The file being replaced disappears as if deleted, so its opens must allow that as well
        // as the source's.
        if (!share_allows_delete(ds.st_dev, ds.st_ino, dst)) return false;
        if (rename(src.c_str(), dst.c_str()) == 0) return true;
    } else {
        // NOREPLACE also covers a target created since the lstat above.
        if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace rename: a link cannot replace either.
            if (!S_ISDIR(ss.st_mode)) {
                // link fails with EEXIST if the target has appeared, which gives the same
                // guarantee, and the old name goes only after the new one exists. Folders cannot
                // be hard-linked, so they take the plain rename.
                if (link(src.c_str(), dst.c_str()) == 0) {
                    unlink(src.c_str());
                    return true;
                }
            } else if (rename(src.c_str(), dst.c_str()) == 0) {
                return true;
            }
        }
        if (errno == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
    }
    if (errno == EXDEV) {
        // Only a regular file can be carried to another file system, and only when the caller
        // allows copying.
        if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(ss.st_mode)) {
            SetLastError(17); // ERROR_NOT_SAME_DEVICE
            return false;
        }
        if (!copy_file(from, to, !(flags & MOVEFILE_REPLACE_EXISTING))) return false;
        // The source is removed only after a complete copy, so a failure here leaves both files in
        // place.
        if (unlink(src.c_str()) != 0) {
            qor_set_errno(errno);
            return false;
        }
        return true;
    }
    fs::set_path_errno(errno, dst);
    return false;
}

bool sync_path(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_NOFOLLOW makes opening a link fail with ELOOP, which counts as success.
    if (fd < 0) return errno == ELOOP; // a link itself needs no data flushed
    // EINVAL means that this kind of file cannot be synced, so there is nothing to wait for.
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    int err = errno;
    ::close(fd);
    // close may overwrite errno, and the caller reports it.
    errno = err;
    return ok;
}

bool move_file(LPCWSTR from, LPCWSTR to, DWORD flags) {
    std::string src, dst;
    if (!move_names(from, to, flags, src, dst)) return false;
    if (flags & MOVEFILE_WRITE_THROUGH) {
        // Not done before the new name (and a copy's data) and the old name's removal are on the disk.
        std::string target = dst;
        // Moving /a/x to /b/y syncs /b/y, then /b, then /a. Within one folder the last step is
        // left out, since that folder has already been synced.
        if (!sync_path(target) || !sync_path(parent_of(target)) ||
            (parent_of(src) != parent_of(target) && !sync_path(parent_of(src)))) {
            qor_set_errno(errno);
            return false;
        }
    }
    return true;
}

} // namespace

BOOL DeleteFileW(LPCWSTR name) {
    std::string host;
    if (!fs::to_host(name, host)) return FALSE;
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) {
        fs::set_path_errno(errno, host);
        return FALSE;
    }
    if (S_ISDIR(st.st_mode) || is_readonly_file(st)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // A link to a file, or a broken one, passes this test and is itself deleted; its target
        // stays.
        if (stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED); // a link to a folder goes with RemoveDirectoryW
            return FALSE;
        }
    }
    if (!share_allows_delete(st.st_dev, st.st_ino, host)) return FALSE;
    if (unlink(host.c_str()) != 0) {
        fs::set_path_errno(errno, host);
        return FALSE;
    }
    return TRUE;
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists) {
    // Tested here because copy_file takes string views, which cannot be made from a null pointer.
    if (!existing || !newName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return copy_file(existing, newName, failIfExists != 0);
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName) {
    // Without REPLACE_EXISTING, an existing target gives ERROR_ALREADY_EXISTS, also when the move
    // turns into a copy to another file system, where the code is ERROR_FILE_EXISTS.
    return move_file(existing, newName, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags) {
    // Flags that are not carried out are refused rather than ignored, so a caller is not told that
    // they took effect.
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return move_file(existing, newName, flags);
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
    std::string host;
    if (!fs::to_host(name, host)) return FALSE;
    if (mkdir(host.c_str(), 0777) != 0) {
        // For mkdir, ENOENT can only concern the folders above the new one, so it maps straight to
        // ERROR_PATH_NOT_FOUND without asking missing_code.
        if (errno == EEXIST)
            SetLastError(ERROR_ALREADY_EXISTS);
        else if (errno == ENOENT || errno == ENOTDIR)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            qor_set_errno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
    std::string host;
    if (!fs::to_host(name, host)) return FALSE;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    struct stat st {};
    // Trailing slashes had to go first: with one, lstat would follow a link to a folder and the
    // link branch below would be missed.
    if (lstat(host.c_str(), &st) != 0) {
        fs::set_path_errno(errno, host);
        return FALSE;
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // Only a link that leads to a folder is removed here, and just the link: the folder and
        // its contents stay. A broken link gives ERROR_DIRECTORY.
        if (stat(host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        if (unlink(host.c_str()) != 0) {
            qor_set_errno(errno);
            return FALSE;
        }
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (fs::stored_attributes(host) & FILE_ATTRIBUTE_READONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // No host path is given, so only opens within this process are checked; the locks between
    // processes are kept on regular files.
    if (!share_allows_delete(st.st_dev, st.st_ino)) return FALSE;
    if (rmdir(host.c_str()) != 0) {
        // POSIX lets rmdir report a folder with entries by either code.
        if (errno == ENOTEMPTY || errno == EEXIST)
            SetLastError(ERROR_DIR_NOT_EMPTY);
        else
            fs::set_path_errno(errno, host);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
    std::string host;
    if (!fs::to_host(name, host)) return INVALID_FILE_ATTRIBUTES;
    DWORD a = fs::host_attributes(host);
    if (a == INVALID_FILE_ATTRIBUTES) fs::set_path_errno(errno, host);
    return a;
}

BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    if (level != GetFileExInfoStandard) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host;
    if (!fs::to_host(name, host)) return FALSE;
    fs::Info fi;
    // A link is described itself, not its target, so fill_data gives it size 0.
    if (!fs::info_at(AT_FDCWD, host.c_str(), false, fi)) {
        fs::set_path_errno(errno, host);
        return FALSE;
    }
    fs::fill_data(*static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info), host, fi);
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
    std::string host;
    if (!fs::to_host(name, host)) return FALSE;
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) {
        fs::set_path_errno(errno, host);
        return FALSE;
    }
    if (S_ISLNK(st.st_mode)) return TRUE; // a link keeps no attributes of its own here
    const bool dir = S_ISDIR(st.st_mode);
    const bool regular = S_ISREG(st.st_mode);
    // A folder's READONLY is stored with the other bits, a file's goes into its mode below. NORMAL
    // alone leaves 0 here, which removes the extended attribute.
    DWORD bits = attributes & (fs::kStoredBits | (dir ? FILE_ATTRIBUTE_READONLY : 0));
    mode_t mode = st.st_mode & 07777;
    mode_t want = mode;
    // Setting READONLY drops all three write bits, 0644 to 0444. Clearing it changes only a mode
    // without any write bit, so 0464 stays as it is while 0444 becomes 0644 under umask 022.
    if (regular)
        want = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & 07555)
                                                      : (mode & 0222 ? mode : writable_mode(mode));
    auto fail = [&](int err) {
        qor_set_errno(err);
        return FALSE;
    };
    if (bits != fs::stored_attributes(host)) {
        // Changing the extended attribute needs a writable file.
        bool lifted = regular && !(mode & 0200);
        if (lifted && chmod(host.c_str(), mode | 0200) != 0) return fail(errno);
        bool ok = fs::store_attributes(host, -1, bits);
        int err = errno;
        // The mode is put right even when storing failed, so the file is not left writable; the
        // store's error was saved in err and is reported after that.
        if (lifted && want != (mode | 0200) && chmod(host.c_str(), want) != 0) return fail(errno);
        // Records that the final mode is already in place, so the chmod at the end is not
        // repeated.
        if (lifted) mode = want;
        if (!ok) return fail(err);
    }
    // Comes after the extended attribute because a file going from 0644 to 0444 must still be
    // writable while its bits are stored.
    if (want != mode && chmod(host.c_str(), want) != 0) return fail(errno);
    return TRUE;
}
