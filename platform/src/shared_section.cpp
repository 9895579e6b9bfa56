// Data sections shared between the processes of one machine (POSIX shared memory).
#include "machine.h"
#include "qorwin.h"
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Held from the lookup to the store of the new entry, so two threads asking for one name can't
// both map it: the second finds what the first entered.
std::mutex g_lock;
// Key to address and mapped length. The map is never destroyed, so it can still be used while
// static objects are torn down at exit.
std::map<std::string, std::pair<void*, size_t>>& sections() {
    static auto* m = new std::map<std::string, std::pair<void*, size_t>>;
    return *m;
}

// FNV-1a of the state folder: one machine, one set of sections.
std::string shm_name(const std::string& folder, const std::string& name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : folder) h = (h ^ c) * 0x100000001b3ull;
    char buf[32];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    std::string safe;
    // Slashes inside the name are replaced because a portable shared memory name has only the
    // leading one: "a/b" becomes "a_b".
    for (char c : name) safe += (c == '/' || c == '\\') ? '_' : c;
    return "/tolvan-" + std::to_string(getuid()) + "-" + buf + "-" + safe;
}

} // namespace

void* qor_shared_section(LPCWSTR name, SIZE_T size) {
    if (!name || !name[0] || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string folder = qor::machine::state_file("");
    if (folder.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string key = shm_name(folder, qor_to_utf8(name));
    std::lock_guard g(g_lock);
    auto it = sections().find(key);
    // A mapping that is large enough is handed out again. A larger request maps the section anew
    // and replaces the entry; the smaller mapping is not unmapped, so pointers given out before
    // stay valid.
    if (it != sections().end() && it->second.second >= size) return it->second.first;
    int fd = shm_open(key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat st {};
    // Growing keeps the bytes there and adds zeros.
    if (fstat(fd, &st) != 0 || ((size_t)st.st_size < size && ftruncate(fd, (off_t)size) != 0)) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    sections()[key] = {p, size};
    return p;
}
