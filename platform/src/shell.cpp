// The shell's file calls: SHFileOperationW (FO_DELETE), SHCreateDirectoryExW, PathSkipRootW.
#include "fileobj.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qor;

namespace {

bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Resolves links and ".."; empty when the path does not exist or cannot be resolved.
std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The host root and the folders of the drives are never deleted.
bool is_protected(const std::string& host) {
    // Both sides are compared in resolved form, so a link to a drive's folder or a detour through
    // ".." is recognised too.
    std::string real = real_path(host);
    // A path that does not resolve matches nothing here. delete_tree's lstat then reports a
    // missing one, and a dangling link can still be removed.
    if (real.empty()) return false;
    if (real == "/") return true;
    for (const auto& d : machine::get().drives) {
        if (!d.folder.empty() && real_path(d.folder) == real) return true;
        if (!d.folder_real.empty() && d.folder_real == real) return true;
    }
    return false;
}

// Deletes the contents of an open folder, then nothing else: links are removed, not followed, and a
// folder on another file system (a mount point) is not entered.
DWORD delete_contents(int dirfd, dev_t dev) {
    // fdopendir takes over the descriptor it gets and closedir closes it. The duplicate keeps
    // dirfd open for the calls relative to it below.
    int dup_fd = dup(dirfd);
    DIR* d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0) close(dup_fd);
        return qor_errno_to_win(errno);
    }
    // The names are collected first, so that the deletions do not change the folder while readdir
    // is walking it.
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    closedir(d);
    for (const std::string& n : names) {
        struct stat st {};
        // Looks at the entry itself, not at a link's target. An entry that vanished since the
        // listing counts as deleted.
        if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return qor_errno_to_win(errno);
        }
        // The first refusal ends the whole walk. Entries removed before it stay removed; nothing
        // is rolled back.
        if (!share_allows_delete(st.st_dev, st.st_ino)) return ERROR_SHARING_VIOLATION;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) return ERROR_ACCESS_DENIED;
            // O_NOFOLLOW makes this fail if the folder was swapped for a link after fstatat looked
            // at it.
            int sub = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return qor_errno_to_win(errno);
            // dirfd stays open during the recursion, so a deep tree needs at least one descriptor
            // for each level.
            DWORD r = delete_contents(sub, dev);
            close(sub);
            if (r) return r;
            if (unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0) return qor_errno_to_win(errno);
        } else if (unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) {
            return qor_errno_to_win(errno);
        }
    }
    return ERROR_SUCCESS;
}

DWORD delete_tree(const std::string& host) {
    if (is_protected(host)) return ERROR_ACCESS_DENIED;
    struct stat st {};
    // lstat judges a link as a link: it is unlinked below and its target stays, unless
    // is_protected has already refused it for leading to a drive's folder.
    if (lstat(host.c_str(), &st) != 0)
        return errno == ENOENT ? fs::missing_code(host) : qor_errno_to_win(errno);
    if (!share_allows_delete(st.st_dev, st.st_ino, host)) return ERROR_SHARING_VIOLATION;
    if (!S_ISDIR(st.st_mode)) return unlink(host.c_str()) == 0 ? ERROR_SUCCESS : qor_errno_to_win(errno);
    int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return qor_errno_to_win(errno);
    // The device of the top folder goes down through every level, to be compared with that of each
    // subfolder.
    DWORD r = delete_contents(fd, st.st_dev);
    close(fd);
    if (r) return r;
    return rmdir(host.c_str()) == 0 ? ERROR_SUCCESS : qor_errno_to_win(errno);
}

// Deletes one path of the list, with wildcards allowed in the last name only. The error is
// returned; SHFileOperationW makes it the last error.
DWORD delete_one(std::u16string_view win) {
    // A drive alone is never a thing to delete: neither "C:\" nor "C:" (the drive's current folder), which
    // a caller that trims trailing backslashes makes of a root.
    if (win.size() == 2 && win[1] == u':') return ERROR_ACCESS_DENIED;
    std::u16string full = fs::full_path(win);
    // The full form is checked as well: two or three characters with a colon second is a bare
    // root, such as "D:\" with its three.
    if (full.size() <= 3 && full.size() >= 2 && full[1] == u':') return ERROR_ACCESS_DENIED;
    size_t sep = win.find_last_of(u"\\/");
    std::u16string_view name = sep == win.npos ? win : win.substr(sep + 1);
    if (!has_wildcards(name)) {
        std::string host;
        if (!fs::to_host(win, host)) return GetLastError();
        while (host.size() > 1 && host.back() == '/') host.pop_back();
        // The trailing slashes had to go: with one left, lstat would follow a link to a folder
        // instead of seeing the link.
        return delete_tree(host);
    }
    // Wildcards in the last name: every match in the folder.
    std::string dir;
    // A bare pattern applies to the process's current folder. For "D:\logs\*.log" the separator is
    // at 7, which gives the folder "D:\logs\" and the pattern "*.log".
    if (sep == win.npos)
        dir = ".";
    else if (!fs::to_host(win.substr(0, sep + 1), dir))
        return GetLastError();
    DIR* d = opendir(dir.c_str());
    if (!d) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : qor_errno_to_win(errno);
    std::vector<std::string> matches;
    while (dirent* de = readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        bool ok = false;
        // Names that fail the conversion are skipped, so a wildcard never deletes them.
        std::u16string wn = qor_from_utf8(n, &ok);
        if (ok && wild_match(name, wn)) matches.push_back(dir + "/" + n);
    }
    closedir(d);
    if (matches.empty()) return ERROR_FILE_NOT_FOUND;
    // Stops at the first failure, with the earlier matches already gone.
    for (const auto& m : matches)
        if (DWORD r = delete_tree(m)) return r;
    return ERROR_SUCCESS;
}

} // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW op) {
    if (!op || !op->pFrom) return ERROR_INVALID_PARAMETER;
    // Stays FALSE even when the call fails: an abort by the user does not occur here.
    op->fAnyOperationsAborted = FALSE;
    // A flag outside this set refuses the whole call before anything is touched. FOF_ALLOWUNDO is
    // left out, so a caller who wants an undo does not get a permanent deletion instead.
    constexpr FILEOP_FLAGS kAccepted = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_NOCONFIRMMKDIR |
                                       FOF_SIMPLEPROGRESS | FOF_NOCOPYSECURITYATTRIBS | FOF_MULTIDESTFILES |
                                       FOF_RENAMEONCOLLISION;
    if (op->wFunc != FO_DELETE || (op->fFlags & ~kAccepted)) return ERROR_NOT_SUPPORTED;
    const WCHAR* p = op->pFrom;
    if (!*p) return ERROR_INVALID_PARAMETER;
    // Each path ends in a NUL and an empty one ends the list. After "D:\one" the step is 6 + 1 =
    // 7, onto the next path or the final NUL.
    for (; *p; p += wcslen(p) + 1) {
        DWORD r = delete_one(p);
        if (r) {
            SetLastError(r);
            return (int)r;
        }
    }
    return 0;
}

int SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
    // The code goes both to the return value and to the last error, on success too.
    auto done = [](DWORD code) {
        SetLastError(code);
        return (int)code;
    };
    if (!path) return done(ERROR_BAD_PATHNAME);
    std::u16string_view p = path;
    const bool drive = p.size() >= 3 && is_letter(p[0]) && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/');
    const bool unc = p.size() >= 2 && (p[0] == u'\\' || p[0] == u'/') && (p[1] == u'\\' || p[1] == u'/');
    // Only paths with a root are taken: a drive with its slash, or two leading slashes. "C:dir"
    // and "dir" are refused.
    if (!drive && !unc) return done(ERROR_BAD_PATHNAME);
    std::u16string full = fs::full_path(p);
    while (full.size() > 3 && full.back() == u'\\') full.pop_back();
    auto existing = [](const std::u16string& w, DWORD* attrs) {
        *attrs = GetFileAttributesW(w.c_str());
        return *attrs != INVALID_FILE_ATTRIBUTES;
    };
    DWORD attrs = 0;
    // The whole path is looked up first, so a file at its end gives ERROR_DIRECTORY, while a file
    // further up gives ERROR_PATH_NOT_FOUND in the loop.
    if (existing(full, &attrs))
        return done(attrs & FILE_ATTRIBUTE_DIRECTORY ? ERROR_ALREADY_EXISTS : ERROR_DIRECTORY);
    // Each missing folder from the top: the first component after the root.
    size_t start = drive ? 3 : 2;
    if (unc) {
        // Server and share are skipped, as they are not folders to create. In "\\server\share\dir"
        // the backslashes found are at 8 and 14, so start is 15.
        size_t server = full.find(u'\\', 2);
        start = server == std::u16string::npos ? full.size() : full.find(u'\\', server + 1);
        if (start == std::u16string::npos)
            start = full.size();
        else
            ++start;
    }
    // For "D:\a\b" pos starts at 3 and the prefixes are "D:\a" and "D:\a\b"; then pos is 7, past
    // the size of 6. After a failure the folders made so far remain.
    for (size_t pos = start; pos <= full.size();) {
        size_t next = full.find(u'\\', pos);
        if (next == std::u16string::npos) next = full.size();
        std::u16string prefix = full.substr(0, next);
        pos = next + 1;
        if (existing(prefix, &attrs)) {
            if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return done(ERROR_PATH_NOT_FOUND);
            continue;
        }
        if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
            // Read before existing() runs, whose own call may change the last error.
            DWORD err = GetLastError();
            if (err == ERROR_ALREADY_EXISTS && existing(prefix, &attrs) && (attrs & FILE_ATTRIBUTE_DIRECTORY))
                continue; // made by someone else meanwhile
            return done(err);
        }
    }
    return done(ERROR_SUCCESS);
}

// Returns a pointer into the caller's string, just past "C:\" or "\\server\share\", or nullptr
// when there is no such root.
LPCWSTR PathSkipRootW(LPCWSTR path) {
    if (!path) return nullptr;
    // The tests run left to right and stop at the first mismatch, so a short string is not read
    // past its NUL.
    if (is_letter(path[0]) && path[1] == u':' && path[2] == u'\\') return path + 3;
    if (path[0] == u'\\' && path[1] == u'\\' && path[2] != u'?' && path[2] != u'.') {
        const WCHAR* server = wcschr(path + 2, u'\\');
        // The server name must be there, be non-empty and be followed by a backslash.
        if (!server || server == path + 2) return nullptr;
        const WCHAR* share = wcschr(server + 1, u'\\');
        if (share == server + 1) return nullptr;
        // Without anything after the share the result is the terminating NUL, an empty rest rather
        // than nullptr.
        return share ? share + 1 : path + wcslen(path);
    }
    return nullptr;
}

LPWSTR PathSkipRootW(LPWSTR path) {
    // Casting the const away is fine here, since the result points into the caller's own writable
    // string.
    return const_cast<LPWSTR>(PathSkipRootW(static_cast<LPCWSTR>(path)));
}
