/*
 * Hands out zero-filled heap blocks; the debug calls also record size and source position in a
 * list guarded by one mutex. Both sets share the same allocation and free underneath. A block from
 * a debug call must go back through the debug free, or its record stays and the sweep of tracked
 * blocks frees it again.
 */
#include "QorHeap.h"
#include <qorwin.h>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

namespace {

struct TraceRecord {
    void* block;
    DWORD size;
    std::u16string file;
    DWORD line;
};

// The tracker is reached from several threads (engine workers allocate through it), so it is guarded.
std::mutex g_trackLock;
std::list<TraceRecord>& tracked() {
    static auto* l = new std::list<TraceRecord>; // outlives static destructors
    return *l;
}

// The zero-filled block already holds the terminator, so only n characters are copied and a null
// text yields just the terminator.
template <class C> C* dup(const C* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    auto* p = static_cast<C*>(libqorpub_xmalloc((DWORD)((n + 1) * sizeof(C))));
    if (p && n) memcpy(p, s, n * sizeof(C));
    return p;
}

void* track(void* p, DWORD size, const WCHAR* file, DWORD line) {
    if (!p) return nullptr;
    try {
        std::lock_guard g(g_trackLock);
        tracked().push_front(TraceRecord{p, size, file ? file : u"", line});
    } catch (...) {
        // A block that cannot be recorded is given back, so the caller sees a failed allocation.
        libqorpub_xfree(p);
        return nullptr;
    }
    return p;
}

} // namespace

void* libqorpub_xmalloc(DWORD size) {
    // One byte for size 0 keeps null for failure alone.
    return calloc(1, size ? size : 1);
}

void libqorpub_xfree(void* p) {
    free(p);
}

WCHAR* libqorpub_strdup(const WCHAR* s) {
    return dup(s);
}
char* libqorpub_strdupA(const char* s) {
    return dup(s);
}

void* libqorpub_debug_xmalloc(DWORD size, const WCHAR* file, DWORD line) {
    return track(libqorpub_xmalloc(size), size, file, line);
}

void libqorpub_debug_xfree(void* p) {
    if (!p) return;
    {
        std::lock_guard g(g_trackLock);
        // Dropped before the free: afterwards another thread could get the same address and lose
        // its new record here.
        tracked().remove_if([p](const TraceRecord& r) { return r.block == p; });
    }
    libqorpub_xfree(p);
}

WCHAR* libqorpub_debug_strdup(const WCHAR* s, const WCHAR* file, DWORD line) {
    WCHAR* p = dup(s);
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return static_cast<WCHAR*>(track(p, (DWORD)((n + 1) * sizeof(WCHAR)), file, line));
}

char* libqorpub_debug_strdupA(const char* s, const WCHAR* file, DWORD line) {
    char* p = dup(s);
    return static_cast<char*>(track(p, (DWORD)((s ? strlen(s) : 0) + 1), file, line));
}

WCHAR* libqorpub_print_tracemem() {
    constexpr size_t kChars = 20480, kStop = 19456;
    std::lock_guard g(g_trackLock);
    if (tracked().empty()) return nullptr;
    // Untracked, since tracking would lock g_trackLock again in this thread.
    auto* text = static_cast<WCHAR*>(libqorpub_xmalloc(kChars * sizeof(WCHAR)));
    if (!text) return nullptr;
    std::u16string s;
    for (const TraceRecord& r : tracked()) {
        if (s.size() >= kStop) break;
        s +=
            qor_format(u"\nMemory Leakage:  File:%s, Line:%ld, Size:%ld", r.file, (LONG)r.line, (LONG)r.size);
    }
    qor::fmt::copy_bounded(text, kChars, s);
    return text;
}

void libqorpub_free_tracemem() {
    std::list<TraceRecord> all;
    {
        std::lock_guard g(g_trackLock);
        // The swap empties the list, so the blocks are freed without holding the lock.
        all.swap(tracked());
    }
    for (TraceRecord& r : all) libqorpub_xfree(r.block);
}
