// Version, processors, memory, pointer checks and the process heap.
#include "qorwin/sysinfo.h"
#include "machine.h"
#include "qorwin/error.h"
#include "sysinfo_internal.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace qor {

// Answers Windows calls about version, processors, memory, pointers and the process heap on a
// Linux host. Version and architecture come from the machine description through windows_facts,
// while processor and memory figures are read from the kernel at each call. The processor calls
// all build on cpu_topology; the memory call reads /proc/meminfo first and then narrows the result
// by cgroup limits. The heap calls put a header before each malloc block, so memory from HeapAlloc
// has to go back through HeapReAlloc or HeapFree, not plain free.
machine::WindowsFacts windows_facts() {
    return machine::get().windows;
}

// Works from the affinity mask of the calling thread, so a pinned thread gets a shorter list than
// its siblings. The list is in ascending processor number and never empty.
std::vector<CpuTopology> cpu_topology() {
    std::vector<CpuTopology> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Without a mask the online processors are taken to be numbered from 0, so n = 4 gives 0 to 3.
    // If sysconf fails too, n is -1 and nothing is added.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < n; ++i) CPU_SET((int)i, &set);
    }
    auto read_int = [](const std::string& path, int& v) {
        std::ifstream f(path);
        return (bool)(f >> v);
    };
    for (int cpu = 0; cpu < 64; ++cpu) { // one processor group: masks are 64 bits
        if (!CPU_ISSET(cpu, &set)) continue;
        std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        // Until the topology files say otherwise, a processor counts as a core of its own in
        // package 0.
        CpuTopology t{cpu, cpu, 0};
        int core = 0, package = 0;
        // Both numbers must be readable before either is used, so a real core number is not paired
        // with a default package.
        if (read_int(dir + "core_id", core) && read_int(dir + "physical_package_id", package)) {
            t.core = core;
            t.package = package;
        }
        cpus.push_back(t);
    }
    if (cpus.empty()) cpus.push_back(CpuTopology{0, 0, 0});
    return cpus;
}

} // namespace qor

using namespace qor;

namespace {

// Memory figures of the kernel in bytes; false when /proc/meminfo cannot be read.
struct MemInfo {
    uint64_t total = 0, avail = 0, swap_total = 0, swap_free = 0;
};

bool read_meminfo(MemInfo& m) {
    FILE* f = fopen("/proc/meminfo", "re");
    if (!f) return false;
    char key[64];
    unsigned long long kb;
    bool haveAvail = false;
    // All three hold bytes, freeKb included, and matter only when there is no MemAvailable line.
    uint64_t freeKb = 0, buffers = 0, cached = 0;
    // A line without the kB suffix still yields two conversions, so it does not end the loop.
    while (fscanf(f, "%63s %llu kB\n", key, &kb) == 2) {
        uint64_t b = (uint64_t)kb * 1024;
        if (!strcmp(key, "MemTotal:"))
            m.total = b;
        else if (!strcmp(key, "MemAvailable:"))
            m.avail = b, haveAvail = true;
        else if (!strcmp(key, "MemFree:"))
            freeKb = b;
        else if (!strcmp(key, "Buffers:"))
            buffers = b;
        else if (!strcmp(key, "Cached:"))
            cached = b;
        else if (!strcmp(key, "SwapTotal:"))
            m.swap_total = b;
        else if (!strcmp(key, "SwapFree:"))
            m.swap_free = b;
    }
    fclose(f);
    if (!haveAvail) m.avail = freeKb + buffers + cached;
    // With avail never above total, the load calculation can subtract without wrapping.
    m.avail = std::min(m.avail, m.total);
    return m.total > 0;
}

// Accepts only a first word made of digits. An unlimited cgroup has the word max in memory.max,
// which returns false and leaves v untouched, so the caller applies no limit at that level.
bool read_u64(const std::string& path, uint64_t& v) {
    std::ifstream f(path);
    std::string s;
    if (!(f >> s) || s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    v = strtoull(s.c_str(), nullptr, 10);
    return true;
}

// A memory limit of the process's cgroup (v2) or of one above it bounds what it can have.
void apply_cgroup_limit(MemInfo& m) {
    std::ifstream f("/proc/self/cgroup");
    std::string line, path;
    // The v2 entry has hierarchy number 0 and an empty controller list: "0::/a/b" gives the path
    // /a/b.
    while (std::getline(f, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty() || path[0] != '/') return;
    // Every ancestor's limit binds as well, so the walk goes /a/b, /a, / and keeps the smallest
    // total and the smallest room.
    for (;;) {
        std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        uint64_t max = 0, cur = 0;
        if (read_u64(dir + "/memory.max", max)) {
            m.total = std::min(m.total, max);
            // A limit of 1000 with 700 in use leaves 300. Usage at or over the limit, or usage
            // that cannot be read, leaves 0.
            uint64_t room = read_u64(dir + "/memory.current", cur) && cur < max ? max - cur : 0;
            m.avail = std::min(m.avail, room);
        }
        if (path == "/") break;
        size_t cut = path.rfind('/');
        // A cut at 0 means the parent is the root; substr would give an empty path there and the
        // loop would never meet its end condition.
        path = cut == 0 ? "/" : path.substr(0, cut);
    }
}

uint64_t process_mapped_bytes() {
    std::ifstream f("/proc/self/status");
    std::string line;
    // The number starts after the 7 characters of the key and is in kB; strtoull skips the blanks
    // before it.
    while (std::getline(f, line))
        if (line.rfind("VmSize:", 0) == 0) return strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    return 0;
}

bool is_64bit(WORD arch) {
    return arch == PROCESSOR_ARCHITECTURE_AMD64 || arch == PROCESSOR_ARCHITECTURE_IA64;
}

// The user address space Windows gives a process: 8 TB on 64-bit Windows 7, 2 GB on 32-bit Windows.
constexpr uint64_t k_min_app_address = 0x10000;
uint64_t max_app_address(WORD arch) {
    return is_64bit(arch) ? 0x7FFFFFEFFFFull : 0x7FFEFFFFull;
}

// Family, model and stepping of the first processor, as Windows gives them for x86 processors.
void cpu_level(WORD& level, WORD& revision) {
    level = 0;
    revision = 0;
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    int family = -1, model = -1, stepping = -1;
    // Processors are separated by blank lines, so the first one ends the reading.
    while (std::getline(f, line) && !line.empty()) {
        auto value = [&](const char* key, int& v) {
            if (line.rfind(key, 0) == 0 && line.find(':') != std::string::npos)
                v = atoi(line.c_str() + line.find(':') + 1);
        };
        value("cpu family", family);
        // The tab keeps the "model name" line from matching and overwriting the number.
        value("model\t", model);
        value("stepping", stepping);
    }
    if (family >= 0) level = (WORD)family;
    // The model goes above the low byte and the stepping into it: model 158 with stepping 10 gives
    // 0x9E0A.
    if (model >= 0 && stepping >= 0) revision = (WORD)((model << 8) | (stepping & 0xFF));
}

void fill_system_info(SYSTEM_INFO& si, WORD arch) {
    memset(&si, 0, sizeof si);
    si.wProcessorArchitecture = arch;
    long page = sysconf(_SC_PAGESIZE);
    si.dwPageSize = page > 0 ? (DWORD)page : 4096;
    si.lpMinimumApplicationAddress = (LPVOID)(uintptr_t)k_min_app_address;
    si.lpMaximumApplicationAddress = (LPVOID)(uintptr_t)max_app_address(arch);
    for (const CpuTopology& c : cpu_topology()) {
        // The cast comes before the shift because an int would overflow from processor 31 on.
        // cpu_topology stops at 63, so each bit fits a 64-bit mask.
        si.dwActiveProcessorMask |= (DWORD_PTR)1 << c.cpu;
        ++si.dwNumberOfProcessors;
    }
    si.dwProcessorType = arch == PROCESSOR_ARCHITECTURE_AMD64  ? PROCESSOR_AMD_X8664
                         : arch == PROCESSOR_ARCHITECTURE_IA64 ? PROCESSOR_INTEL_IA64
                                                               : PROCESSOR_INTEL_PENTIUM;
    si.dwAllocationGranularity = 65536;
    cpu_level(si.wProcessorLevel, si.wProcessorRevision);
}

} // namespace

// ---- Version ----

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = info->dwOSVersionInfoSize;
    // The size tells which of the two structures the caller owns, and so how many bytes may be
    // written.
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    machine::WindowsFacts w = windows_facts();
    // Clearing also supplies the terminator of szCSDVersion and zeroes the fields not set below.
    // It wipes the size too, which is why that was saved first.
    memset(info, 0, size);
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = w.major;
    info->dwMinorVersion = w.minor;
    info->dwBuildNumber = w.build;
    info->dwPlatformId = w.platform_id;
    // At most 127 characters are copied, so the last element of the 128 stays zero.
    size_t n = std::min<size_t>(w.service_pack.size(), 127);
    std::copy_n(w.service_pack.data(), n, info->szCSDVersion);
    if (size == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
        // "Service Pack 1" -> 1.0
        const std::u16string_view k_sp = u"Service Pack ";
        std::u16string_view sp = w.service_pack;
        if (sp.substr(0, k_sp.size()) == k_sp) {
            WORD major = 0;
            // Reading stops at the first character that is not a digit. A service pack text with
            // another beginning leaves the major number at 0.
            for (size_t i = k_sp.size(); i < sp.size() && sp[i] >= u'0' && sp[i] <= u'9'; ++i)
                major = (WORD)(major * 10 + (sp[i] - u'0'));
            ex->wServicePackMajor = major;
        }
        ex->wSuiteMask = w.suite_mask;
        ex->wProductType = w.product_type;
    }
    return TRUE;
}

int GetSystemMetrics(int index) {
    if (index == SM_SERVERR2) {
        machine::WindowsFacts w = windows_facts();
        // The metric carries the build number on a server R2 description, 3790 for example, and 0
        // on others.
        return w.server_r2 ? (int)w.build : 0;
    }
    return 0;
}

// ---- Processors ----

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
    if (info) fill_system_info(*info, windows_facts().architecture);
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (info) fill_system_info(*info, windows_facts().architecture);
}

BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length) {
    if (!length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Core numbers can repeat in different packages, so the package is part of the key. Siblings
    // of one core gather in one mask.
    std::map<std::pair<int, int>, ULONG_PTR> cores; // (package, core) -> logical processors
    std::map<int, ULONG_PTR> packages;
    ULONG_PTR all = 0;
    for (const CpuTopology& c : cpu_topology()) {
        ULONG_PTR bit = (ULONG_PTR)1 << c.cpu;
        cores[{c.package, c.core}] |= bit;
        packages[c.package] |= bit;
        all |= bit;
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> recs;
    for (auto& [key, mask] : cores) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
        r.ProcessorMask = mask;
        r.Relationship = RelationProcessorCore;
        // The flag is 1 when the core has more than one logical processor in the list.
        r.ProcessorCore.Flags = __builtin_popcountll(mask) > 1 ? 1 : 0;
        recs.push_back(r);
    }
    for (auto& [pkg, mask] : packages) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
        r.ProcessorMask = mask;
        r.Relationship = RelationProcessorPackage;
        recs.push_back(r);
    }
    // All processors are reported as one NUMA node. One package with two cores of two threads thus
    // gives 2 + 1 + 1 = 4 records.
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION node{};
    node.ProcessorMask = all;
    node.Relationship = RelationNumaNode;
    node.NumaNode.NodeNumber = 0;
    recs.push_back(node);

    DWORD need = (DWORD)(recs.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // Callers ask twice: a null or short buffer fails but stores the needed size in length, and
    // the second call passes a buffer that large.
    if (!buffer || *length < need) {
        *length = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, recs.data(), need);
    *length = need;
    return TRUE;
}

// ---- Memory ----

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MemInfo m;
    if (!read_meminfo(m)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // This must follow read_meminfo, since it only lowers figures that are already filled in.
    apply_cgroup_limit(m);
    // Both ends count, hence the + 1: 0x7FFFFFEFFFF - 0x10000 + 1 = 0x7FFFFFE0000 for a 64-bit
    // architecture.
    uint64_t space = max_app_address(windows_facts().architecture) - k_min_app_address + 1;
    uint64_t mapped = process_mapped_bytes();
    // 16 GB in total with 4 GB available gives 75. A cgroup limit of 0 makes the total 0, which
    // must not become a divisor.
    status->dwMemoryLoad = m.total ? (DWORD)((m.total - m.avail) * 100 / m.total) : 0;
    status->ullTotalPhys = m.total;
    status->ullAvailPhys = m.avail;
    status->ullTotalPageFile = m.total + m.swap_total;
    status->ullAvailPageFile = m.avail + std::min(m.swap_free, m.swap_total);
    status->ullTotalVirtual = space;
    // The host process can map more than the described address space holds; the result is then 0
    // instead of a wrapped difference.
    status->ullAvailVirtual = mapped < space ? space - mapped : 0;
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}

// ---- Pointer checks ----

namespace {

// The range [p, p + size) lies in mappings that all have the permission ('r' or 'w').
bool mapped_with(uintptr_t p, uintptr_t size, char perm) {
    std::ifstream f("/proc/self/maps");
    uintptr_t at = p, end = p + size;
    std::string line;
    // The kernel lists mappings in ascending order, so at moves from the end of one to the start
    // of the next for as long as they touch.
    while (at < end && std::getline(f, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (hi <= at) continue;
        if (lo > at) break; // a hole
        if (perm == 'r' ? perms[0] != 'r' : perms[1] != 'w') break;
        at = hi;
    }
    // Both a hole and a missing permission leave at short of the end, as does a list that runs
    // out.
    return at >= end;
}

bool range_ok(const void* p, UINT_PTR size) {
    // A sum below p means the range wraps around; the callers compute p + size only after this
    // check.
    return p && (uintptr_t)p + size >= (uintptr_t)p;
}

} // namespace

BOOL IsBadReadPtr(const void* p, UINT_PTR size) {
    // An empty range is never bad, even at a null pointer, so this comes before range_ok.
    if (size == 0) return FALSE;
    if (!range_ok(p, size)) return TRUE;
    // One byte of every page, copied through the kernel, which reports what it cannot read.
    long pg = sysconf(_SC_PAGESIZE);
    uintptr_t page = pg > 0 ? (uintptr_t)pg : 4096;
    uintptr_t at = (uintptr_t)p, end = at + size;
    char sink[256];
    iovec local{sink, sizeof sink};
    iovec remote[256];
    while (at < end) {
        int n = 0;
        while (at < end && n < 256) {
            remote[n++] = iovec{(void*)at, 1};
            // Moves to the start of the next page: 0x1FFB goes to 0x2000 with pages of 4096 bytes.
            // The mask needs a page size that is a power of two.
            at = (at & ~(page - 1)) + page;
        }
        local.iov_len = (size_t)n;
        // Each remote entry is one byte, so a batch of 256 fits sink exactly and covers 1 MB of
        // 4096-byte pages. A bad address gives an error or a short count instead of a signal.
        ssize_t r = process_vm_readv(getpid(), &local, 1, remote, (unsigned long)n, 0);
        // These errors say that the call itself is unavailable or forbidden, not that the memory
        // is bad, so the mappings decide for the whole range.
        if (r < 0 && (errno == ENOSYS || errno == EPERM))
            return mapped_with((uintptr_t)p, size, 'r') ? FALSE : TRUE;
        if (r != n) return TRUE;
    }
    return FALSE;
}

BOOL IsBadWritePtr(LPVOID p, UINT_PTR size) {
    if (size == 0) return FALSE;
    if (!range_ok(p, size)) return TRUE;
    // The permissions are looked up rather than tried, because a trial write would change the
    // caller's data.
    return mapped_with((uintptr_t)p, size, 'w') ? FALSE : TRUE;
}

// ---- The process heap ----

namespace {

// Only the address of g_heap matters: it is the handle that GetProcessHeap returns and heap_ok
// compares.
struct Heap {
    char tag;
} g_heap;

// Each block starts with its size, so HeapSize gives what was asked for and HeapFree can refuse a
// pointer that is not a block of the heap.
struct alignas(16) BlockHeader {
    size_t size;
    uint64_t magic;
};
constexpr uint64_t k_live = 0x51A0B10C4B1D0C5Eull;

BlockHeader* header_of(LPCVOID mem) {
    // The header lies directly before the pointer given out, so the 16 bytes before mem must be
    // readable.
    auto* h = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(mem) - 1);
    return h->magic == k_live ? h : nullptr;
}

bool heap_ok(HANDLE heap, DWORD flags, DWORD allowed) {
    if (heap != (HANDLE)&g_heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A flag outside the caller's list is refused, not ignored. HEAP_NO_SERIALIZE is accepted and
    // changes nothing.
    if (flags & ~allowed) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return true;
}

// With this bound, adding the header cannot wrap. A request of 2^64 - 9 bytes plus 16 would
// otherwise become an allocation of 7.
constexpr SIZE_T k_max_block = ((SIZE_T)1 << 62);

} // namespace

HANDLE GetProcessHeap() {
    return (HANDLE)&g_heap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (!heap_ok(heap, flags, HEAP_NO_SERIALIZE | HEAP_ZERO_MEMORY)) return nullptr;
    if (bytes > k_max_block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* raw = (flags & HEAP_ZERO_MEMORY) ? calloc(1, sizeof(BlockHeader) + bytes)
                                           : malloc(sizeof(BlockHeader) + bytes);
    if (!raw) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* h = static_cast<BlockHeader*>(raw);
    h->size = bytes;
    h->magic = k_live;
    // The header takes 16 bytes, so the caller's pointer keeps the 16-byte alignment of the block.
    return h + 1;
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem) {
    if (!heap_ok(heap, flags, HEAP_NO_SERIALIZE)) return FALSE;
    if (!mem) return TRUE;
    BlockHeader* h = header_of(mem);
    if (!h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The mark is cleared while the block is still owned; after free it may not be touched.
    h->magic = 0;
    free(h);
    return TRUE;
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes) {
    if (!heap_ok(heap, flags, HEAP_NO_SERIALIZE | HEAP_ZERO_MEMORY | HEAP_REALLOC_IN_PLACE_ONLY))
        return nullptr;
    BlockHeader* h = mem ? header_of(mem) : nullptr;
    // Unlike realloc, a null pointer is an error here and does not allocate.
    if (!h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (bytes > k_max_block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Read before realloc, which may move the block and make the old header invalid.
    size_t old = h->size;
    if (flags & HEAP_REALLOC_IN_PLACE_ONLY) {
        // The allocator may have handed out more than was asked for, and only that slack allows
        // growth without a move.
        if (sizeof(BlockHeader) + bytes > malloc_usable_size(h)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    } else {
        auto* n = static_cast<BlockHeader*>(realloc(h, sizeof(BlockHeader) + bytes));
        // A failed realloc leaves the old block and its header as they were, so the caller still
        // owns mem.
        if (!n) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        h = n;
    }
    h->size = bytes;
    // Only the bytes past the old requested size are cleared: growing from 100 to 5000 zeroes 100
    // to 4999.
    if ((flags & HEAP_ZERO_MEMORY) && bytes > old)
        memset(reinterpret_cast<char*>(h + 1) + old, 0, bytes - old);
    return h + 1;
}

SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID mem) {
    // Failure is -1 because 0 is the valid size of an empty block.
    if (!heap_ok(heap, flags, HEAP_NO_SERIALIZE)) return (SIZE_T)-1;
    BlockHeader* h = mem ? header_of(mem) : nullptr;
    if (!h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return (SIZE_T)-1;
    }
    return h->size;
}
