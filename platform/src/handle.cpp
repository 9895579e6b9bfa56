// The handle table: descriptor number -> object.
#include "kobject.h"
#include "qorwin/error.h"
#include "qorwin/handle.h"
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qor {

KObject::~KObject() = default;

namespace {

struct Entry {
    KRef obj;
    // The inherit wish is kept here and not on the descriptor; handle_inheritable_fds reports it.
    bool inherit = false;
};

// Guards the table and its entries. It is not recursive, so handle_get, handle_insert and
// CloseHandle must not be called while it is held.
std::mutex g_lock;
std::unordered_map<int, Entry>& table() {
    static auto* t = new std::unordered_map<int, Entry>; // lives past static destructors
    return *t;
}

// An object for a descriptor this process inherited from its parent.
KRef adopt(int fd);

} // namespace

// An entry already stored under the same number is replaced. On failure the descriptor is not
// closed here.
HANDLE handle_insert(KRef obj, int fd, bool inherit) {
    if (!obj || fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::lock_guard g(g_lock);
    table()[fd] = Entry{std::move(obj), inherit};
    return fd_to_handle(fd);
}

// Returns a reference of the caller's own, so the object outlives a CloseHandle on another thread;
// the descriptor number in fdOut has no such protection.
KRef handle_get(HANDLE h, KType want, int* fdOut) {
    int fd = handle_to_fd(h);
    if (h == nullptr || handle_is_pseudo(h) || fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    KRef obj;
    {
        std::lock_guard g(g_lock);
        auto it = table().find(fd);
        if (it != table().end()) obj = it->second.obj;
    }
    if (!obj) {
        // A descriptor inherited from the parent process that is used for the first time.
        if (fcntl(fd, F_GETFD) < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        obj = adopt(fd);
        if (!obj) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        std::lock_guard g(g_lock);
        // The lock was free during adopt, so another thread may have adopted the same descriptor
        // meanwhile. emplace keeps the first entry, and both threads end up with one object.
        auto [it, fresh] = table().emplace(fd, Entry{obj, false});
        obj = it->second.obj;
        if (fresh) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // The type is checked after adoption, so a mismatch still leaves the adopted object in the
    // table.
    if (want != KType::Any && obj->type != want) {
        // Files and devices share the file calls.
        bool fileLike = (want == KType::File && (obj->type == KType::Device || obj->type == KType::Pipe));
        if (!fileLike) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if (fdOut) *fdOut = fd;
    return obj;
}

// Fills at most max numbers, in no particular order.
int handle_inheritable_fds(int* fds, int max) {
    std::lock_guard g(g_lock);
    int n = 0;
    for (auto& [fd, e] : table())
        if (e.inherit && n < max) fds[n++] = fd;
    return n;
}

namespace {

KRef adopt(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    // These kinds work through the file calls; whatever else fstat accepts is tried as a
    // synchronisation object.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
        return adopt_file_object(fd, st);
    return adopt_sync_object(fd);
}

// More descriptors than the default soft limit: every open object holds one.
struct RaiseLimit {
    // Runs during static initialisation and ignores failure. A soft limit of 1024 with a hard
    // limit of 4096 becomes 4096; with a hard limit of 1048576 it becomes 65536.
    RaiseLimit() {
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max && r.rlim_cur < 65536) {
            r.rlim_cur = r.rlim_max < 65536 ? r.rlim_max : 65536;
            setrlimit(RLIMIT_NOFILE, &r);
        }
    }
} g_raise;

} // namespace
} // namespace qor

using namespace qor;

BOOL CloseHandle(HANDLE h) {
    if (handle_is_pseudo(h)) return TRUE;
    int fd = handle_to_fd(h);
    KRef obj;
    {
        std::lock_guard g(g_lock);
        auto it = table().find(fd);
        if (it == table().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The entry goes before the descriptor is closed. In the other order the kernel could hand
        // the number to another thread, whose new entry would then be erased here.
        obj = std::move(it->second.obj);
        table().erase(it);
    }
    // Called while the descriptor is still open, and outside the lock.
    obj->on_close(fd);
    close(fd);
    return TRUE;
}

BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, LPHANDLE dst, DWORD, BOOL inherit,
                     DWORD options) {
    if (srcProcess != GetCurrentProcess() || dstProcess != GetCurrentProcess() || !dst) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!(options & DUPLICATE_SAME_ACCESS)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    int fd = -1;
    KRef obj = handle_get(src, KType::Any, &fd);
    if (!obj) return FALSE;
    // Takes the lowest free number from 3 up, which keeps the duplicate off the standard streams.
    // Both handles share one object.
    int nfd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (nfd < 0) {
        qor_set_errno(errno);
        return FALSE;
    }
    *dst = handle_insert(obj, nfd, inherit != 0);
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(src);
    return TRUE;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
    // Called before locking because it takes g_lock itself; it also gives an inherited descriptor
    // its entry.
    if (!handle_get(h)) return FALSE;
    if (mask & ~HANDLE_FLAG_INHERIT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::lock_guard g(g_lock);
    auto it = table().find(handle_to_fd(h));
    // Another thread may have closed the handle since the check above.
    if (it == table().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The mask picks the flag and flags gives its value: mask HANDLE_FLAG_INHERIT with flags 0
    // clears it.
    if (mask & HANDLE_FLAG_INHERIT) it->second.inherit = (flags & HANDLE_FLAG_INHERIT) != 0;
    return TRUE;
}

BOOL GetHandleInformation(HANDLE h, LPDWORD flags) {
    if (!handle_get(h) || !flags) return FALSE;
    std::lock_guard g(g_lock);
    auto it = table().find(handle_to_fd(h));
    *flags = (it != table().end() && it->second.inherit) ? HANDLE_FLAG_INHERIT : 0;
    return TRUE;
}

HANDLE GetCurrentProcess() {
    return (HANDLE)(intptr_t)-1;
}
HANDLE GetCurrentThread() {
    return (HANDLE)(intptr_t)-2;
}
