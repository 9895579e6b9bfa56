// Read-only file mappings over mmap: CreateFileMappingW, MapViewOfFile, UnmapViewOfFile.
#include "fileobj.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace qor {
namespace {

// What a mapping handle refers to. The descriptor is not kept here but with the handle, and size
// is fixed at creation, so views are checked against it even if the file grows later.
struct MappingObject : KObject {
    MappingObject() : KObject(KType::Mapping) {}
    std::shared_ptr<FileObject> file; // keeps the file open (share mode, delete on close) while mapped
    uint64_t size = 0;
    DWORD protect = 0;
};

// Shares ownership of the mapping, so the file stays open until the last view is gone, even after
// both handles are closed. The length is kept because munmap needs it and the caller passes only
// an address.
struct View {
    std::shared_ptr<MappingObject> mapping;
    size_t length;
};

// Guards the table returned by views(); hold it for each access.
std::mutex g_views_lock;
std::map<const void*, View>& views() {
    // Allocated once and not destroyed, so views can still be released while static objects are
    // torn down at exit.
    static auto* v = new std::map<const void*, View>;
    return *v;
}

} // namespace
} // namespace qor

using namespace qor;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD maxSizeHigh,
                          DWORD maxSizeLow, LPCWSTR name) {
    if (name || file == INVALID_HANDLE_VALUE || (protect != PAGE_READONLY && protect != PAGE_WRITECOPY)) {
        SetLastError(ERROR_NOT_SUPPORTED); // named, page-file and writable mappings are not provided
        return nullptr;
    }
    int fd = -1;
    auto f = file_get(file, &fd);
    if (!f) return nullptr;
    if (!f->can_read() || !S_ISREG(f->mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int64_t fileSize = 0;
    if (!f->size(fd, &fileSize)) return nullptr;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. A size
    // of 0 means the whole file.
    uint64_t size = ((uint64_t)maxSizeHigh << 32) | maxSizeLow;
    if (size == 0) size = (uint64_t)fileSize;
    if (size == 0) {
        SetLastError(ERROR_FILE_INVALID); // an empty file cannot be mapped
        return nullptr;
    }
    if (size > (uint64_t)fileSize) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY); // a read-only mapping cannot grow the file
        return nullptr;
    }
    // The mapping gets its own descriptor, so closing the file handle does not affect it. The
    // minimum of 3 keeps it off the standard streams.
    int mfd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (mfd < 0) {
        qor_set_errno(errno);
        return nullptr;
    }
    auto m = std::make_shared<MappingObject>();
    m->file = f;
    m->size = size;
    m->protect = protect;
    // On success the handle owns mfd; on failure it still belongs to this function and is closed
    // here.
    HANDLE h = handle_insert(m, mfd, sa && sa->bInheritHandle);
    if (!h) {
        close(mfd);
        return nullptr;
    }
    // Callers on Windows test for ERROR_ALREADY_EXISTS after a success, so an older error must not
    // remain.
    SetLastError(ERROR_SUCCESS);
    return h;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    int fd = -1;
    auto m = handle_get_as<MappingObject>(mapping, KType::Mapping, &fd);
    if (!m) return nullptr;
    int prot = PROT_READ, flags = MAP_SHARED;
    if (access == FILE_MAP_READ) {
    } else if (access == FILE_MAP_COPY) {
        if (m->protect != PAGE_WRITECOPY) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // Written pages become private copies, so the view is writable although the file is not
        // changed.
        prot = PROT_READ | PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if (access & (FILE_MAP_WRITE | ~FILE_MAP_ALL_ACCESS)) {
        SetLastError(access & ~FILE_MAP_ALL_ACCESS ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED);
        return nullptr;
    } else if (access & FILE_MAP_READ) {
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t offset = ((uint64_t)offsetHigh << 32) | offsetLow;
    if (offset % QOR_ALLOCATION_GRANULARITY) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // Checking the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids an overflow in offset + bytes. With a size of 70000 and offset 65536, 4464
    // bytes remain, so a request for 8000 is refused.
    if (offset >= m->size || bytes > m->size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    size_t length = bytes ? bytes : (size_t)(m->size - offset);
    void* p = mmap(nullptr, length, prot, flags, fd, (off_t)offset);
    if (p == MAP_FAILED) {
        qor_set_errno(errno);
        return nullptr;
    }
    std::lock_guard g(g_views_lock);
    views()[p] = View{m, length};
    return p;
}

BOOL UnmapViewOfFile(LPCVOID address) {
    // Declared outside the lock: its reference to the mapping is dropped on return, after munmap,
    // so a file closed by that is closed without holding the lock.
    View v;
    {
        std::lock_guard g(g_views_lock);
        auto it = views().find(address);
        if (it == views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        v = std::move(it->second);
        // Erased before munmap. Once the address is free, another thread's mmap may return it
        // again, and a later erase would remove that thread's entry.
        views().erase(it);
    }
    munmap(const_cast<void*>(address), v.length);
    return TRUE;
}
