// Version, processors, memory, pointer checks, the process heap and run-time lookups.
#include "qorwin/error.h"
#include "qorwin/sysinfo.h"
#include "testkit/testkit.h"
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Checks the Windows-style system calls against two sources of truth: a machine description
// installed by the test, and the Linux host itself. Version and architecture tests install a
// VirtualPC and compare each result with its keys; processor, memory and pointer tests compare
// with sched_getaffinity, /proc/meminfo and mappings made on the spot. The heap tests follow one
// block through growth, shrinking and release, then try pointers and handles that do not belong to
// the heap. The module tests look up and load libraries by name and by path, and check the error
// code where a lookup fails.
TEST(Version, ComesFromTheDescription) {
    // One description and what the calls must report for it. Keys that a row leaves out take their
    // defaults, so the first row, with no keys, pins down the defaults themselves.
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        DWORD major, minor, build, platform;
        std::u16string sp;
        WORD spMajor, suite;
        BYTE product;
        int serverR2;
    };
    // The second row expects its build number, 3790, from the R2 metric as well. The last row has
    // a quoted service pack whose blanks must survive, and since it does not begin with "Service
    // Pack " its major number is 0.
    const Case cases[] = {
        {{},
         6,
         1,
         7601,
         VER_PLATFORM_WIN32_NT,
         u"Service Pack 1",
         1,
         VER_SUITE_SINGLEUSERTS,
         VER_NT_WORKSTATION,
         0},
        {{{"Version", "5.2.3790"},
          {"ProductType", "server"},
          {"ServicePack", "Service Pack 2"},
          {"SuiteMask", "2"},
          {"ServerR2", "1"}},
         5,
         2,
         3790,
         VER_PLATFORM_WIN32_NT,
         u"Service Pack 2",
         2,
         VER_SUITE_ENTERPRISE,
         VER_NT_SERVER,
         3790},
        {{{"Version", "6.2.9200"}, {"ServicePack", ""}},
         6,
         2,
         9200,
         VER_PLATFORM_WIN32_NT,
         u"",
         0,
         VER_SUITE_SINGLEUSERTS,
         VER_NT_WORKSTATION,
         0},
        {{{"Version", "4.10.2222"}, {"PlatformId", "1"}, {"ServicePack", "\" A \""}},
         4,
         10,
         2222,
         VER_PLATFORM_WIN32_WINDOWS,
         u" A ",
         0,
         VER_SUITE_SINGLEUSERTS,
         VER_NT_WORKSTATION,
         0},
    };
    for (const Case& c : cases) {
        // Each row gets a new description, so no key carries over from the row before.
        testkit::VirtualPC pc;
        for (auto& [k, v] : c.keys) pc.set("Windows", k, v);
        pc.install();
        OSVERSIONINFOEXW ex{};
        // The size must be set before the call, as it selects the long structure.
        ex.dwOSVersionInfoSize = sizeof ex;
        ASSERT_TRUE(GetVersionExW(&ex));
        EXPECT_EQ(ex.dwOSVersionInfoSize, sizeof ex);
        EXPECT_EQ(ex.dwMajorVersion, c.major);
        EXPECT_EQ(ex.dwMinorVersion, c.minor);
        EXPECT_EQ(ex.dwBuildNumber, c.build);
        EXPECT_EQ(ex.dwPlatformId, c.platform);
        EXPECT_EQ(std::u16string(ex.szCSDVersion), c.sp);
        EXPECT_EQ(ex.wServicePackMajor, c.spMajor);
        EXPECT_EQ(ex.wSuiteMask, c.suite);
        EXPECT_EQ(ex.wProductType, c.product);
        EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), c.serverR2);

        // The short structure is accepted too and gives the same build number.
        OSVERSIONINFOW basic{};
        basic.dwOSVersionInfoSize = sizeof basic;
        ASSERT_TRUE(GetVersionExW(&basic));
        EXPECT_EQ(basic.dwBuildNumber, c.build);
    }
    OSVERSIONINFOEXW bad{};
    // One byte less than the long structure matches neither accepted size.
    bad.dwOSVersionInfoSize = sizeof bad - 1;
    EXPECT_FALSE(GetVersionExW(&bad));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST(SystemInfo, ArchitectureFromTheDescriptionProcessorsFromTheHost) {
    // Both calls must report the described architecture, whatever processor the host has.
    for (auto [arch, value] :
         {std::pair{"amd64", PROCESSOR_ARCHITECTURE_AMD64}, std::pair{"x86", PROCESSOR_ARCHITECTURE_INTEL},
          std::pair{"ia64", PROCESSOR_ARCHITECTURE_IA64}}) {
        testkit::VirtualPC pc;
        pc.set("Windows", "Architecture", arch);
        pc.install();
        SYSTEM_INFO native{}, own{};
        GetNativeSystemInfo(&native);
        GetSystemInfo(&own);
        EXPECT_EQ(native.wProcessorArchitecture, value) << arch;
        EXPECT_EQ(own.wProcessorArchitecture, value) << arch;
        EXPECT_EQ(own.dwAllocationGranularity, 65536u);
        EXPECT_EQ(own.dwPageSize, (DWORD)sysconf(_SC_PAGESIZE));
        EXPECT_GE(own.dwNumberOfProcessors, 1u);
        // The mask and the count come from the same list, so the number of set bits must equal the
        // count.
        EXPECT_EQ((DWORD)__builtin_popcountll(own.dwActiveProcessorMask), own.dwNumberOfProcessors);
        EXPECT_LT((uintptr_t)own.lpMinimumApplicationAddress, (uintptr_t)own.lpMaximumApplicationAddress);
    }
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Processors above the first 64 have no bit in the mask and are not counted, hence the cap.
    EXPECT_EQ(si.dwNumberOfProcessors, (DWORD)std::min(CPU_COUNT(&set), 64));

    // A thread held to one processor sees one.
    DWORD seen = 0;
    // The affinity is changed in a separate thread so that the test's own thread keeps its full
    // set for later tests.
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the lowest processor in the current mask, one that this process is allowed to use.
        CPU_SET(__builtin_ctzll(si.dwActiveProcessorMask), &one);
        // If pinning fails, seen stays 0 and the check after the join fails.
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        SYSTEM_INFO mine{};
        GetSystemInfo(&mine);
        seen = mine.dwNumberOfProcessors;
    });
    t.join();
    EXPECT_EQ(seen, 1u);
}

TEST(SystemInfo, LogicalProcessorRecordsDescribeEveryProcessorOnce) {
    DWORD length = 0;
    // The first call of the usual pair: no buffer, and the needed size comes back in length.
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(length, 0u);
    ASSERT_EQ(length % sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), 0u);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> recs(length /
                                                           sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // One byte too few must fail just as a missing buffer does, and put the full size back into
    // the variable.
    DWORD small = length - 1;
    EXPECT_FALSE(GetLogicalProcessorInformation(recs.data(), &small));
    EXPECT_EQ(small, length);
    ASSERT_TRUE(GetLogicalProcessorInformation(recs.data(), &length));
    EXPECT_EQ(length, recs.size() * sizeof recs[0]);

    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    // The masks gather the bits met so far, so an overlap between two records of one kind shows up
    // as a nonzero AND.
    ULONG_PTR cores = 0, packages = 0;
    int coreRecords = 0, logical = 0;
    for (const auto& r : recs) {
        if (r.Relationship == RelationProcessorCore) {
            EXPECT_EQ(cores & r.ProcessorMask, 0u); // each logical processor in one core
            cores |= r.ProcessorMask;
            ++coreRecords;
            int bits = __builtin_popcountll(r.ProcessorMask);
            // Adding up the bits catches a processor that is counted twice, which the joined mask
            // alone would hide.
            logical += bits;
            EXPECT_EQ(r.ProcessorCore.Flags, bits > 1 ? 1 : 0);
        } else if (r.Relationship == RelationProcessorPackage) {
            EXPECT_EQ(packages & r.ProcessorMask, 0u);
            packages |= r.ProcessorMask;
        }
    }
    // Cores and packages must each cover exactly the processors that GetSystemInfo reports, with
    // none missing or extra.
    EXPECT_EQ(cores, si.dwActiveProcessorMask);
    EXPECT_EQ(packages, si.dwActiveProcessorMask);
    EXPECT_EQ((DWORD)logical, si.dwNumberOfProcessors);
    EXPECT_GE(coreRecords, 1);

    EXPECT_FALSE(GetLogicalProcessorInformation(recs.data(), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Memory, StatusFromTheKernel) {
    MEMORYSTATUSEX m{};
    // A length other than the size of the structure must be refused before any figure is written.
    m.dwLength = sizeof m - 4;
    EXPECT_FALSE(GlobalMemoryStatusEx(&m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    m.dwLength = sizeof m;
    ASSERT_TRUE(GlobalMemoryStatusEx(&m));
    std::ifstream f("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    // The first line of /proc/meminfo is taken to be MemTotal, and the assertion below confirms it
    // before the number is used.
    f >> key >> kb;
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_GT(m.ullTotalPhys, 0u);
    EXPECT_LE(m.ullTotalPhys, kb * 1024); // a cgroup limit may make it smaller
    EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
    EXPECT_GE(m.ullTotalPageFile, m.ullTotalPhys);
    // Both page file figures are physical memory plus swap, so the available one cannot exceed the
    // total.
    EXPECT_LE(m.ullAvailPageFile, m.ullTotalPageFile);
    EXPECT_LE(m.dwMemoryLoad, 100u);
    EXPECT_EQ(m.ullTotalVirtual, 0x7FFFFFE0000ull); // the default AMD64 description's address space
#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro and Clang through __has_feature; both ways set the
// same switch.
#define SYSINFO_TEST_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SYSINFO_TEST_SHADOW_MEMORY 1
#endif
#endif
#ifndef SYSINFO_TEST_SHADOW_MEMORY // AddressSanitizer's shadow alone maps more than the 8 TB
    EXPECT_GT(m.ullAvailVirtual, 0u);
#endif
    // Strictly less, because a running process always has something mapped.
    EXPECT_LT(m.ullAvailVirtual, m.ullTotalVirtual);
}

TEST(PointerChecks, FollowTheMappings) {
    long page = sysconf(_SC_PAGESIZE);
    // One mapping of four pages makes the neighbours known, so a range can be made to cross from
    // one permission to another at an exact byte.
    auto* base = static_cast<char*>(
        mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // [read-write][none][read-only][unmapped]
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(base + 2 * page, page, PROT_READ), 0);
    ASSERT_EQ(munmap(base + 3 * page, page), 0);
    // A constant array with static storage normally lies in read-only memory: reading it is fine,
    // writing is not.
    static const char k_text[] = "constant";
    char stack[64] = {};
    struct Case {
        const void* p;
        UINT_PTR size;
        BOOL badRead, badWrite;
    };
    // The cases sit on the edges: 8 bytes from page - 8 end exactly at the page boundary, while 9
    // reach one byte into the next page. A size of 0 is good even for a null pointer.
    const Case cases[] = {
        {nullptr, 0, FALSE, FALSE},
        {nullptr, 1, TRUE, TRUE},
        {stack, sizeof stack, FALSE, FALSE},
        {k_text, sizeof k_text, FALSE, TRUE},
        {base, (UINT_PTR)page, FALSE, FALSE},
        {base + page - 8, 8, FALSE, FALSE},
        {base + page - 8, 9, TRUE, TRUE}, // runs into the inaccessible page
        {base + page, 1, TRUE, TRUE},
        {base + 2 * page, (UINT_PTR)page, FALSE, TRUE},
        {base + 2 * page, (UINT_PTR)page + 1, TRUE, TRUE},
        {base + 3 * page + 5, 1, TRUE, TRUE},
        {(const void*)(uintptr_t)-16, 32, TRUE, TRUE}, // wraps around the address space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsBadReadPtr(c.p, c.size), c.badRead) << c.p << " " << c.size;
        // The cast only satisfies the parameter type; the check does not write to the memory.
        EXPECT_EQ(IsBadWritePtr(const_cast<void*>(c.p), c.size), c.badWrite) << c.p << " " << c.size;
    }
    // Three pages are left to release, as the fourth was unmapped during setup.
    munmap(base, 3 * page);
}

TEST(Heap, BlocksKnowTheirSizeAndZeroOnRequest) {
    HANDLE heap = GetProcessHeap();
    ASSERT_TRUE(heap);
    EXPECT_EQ(heap, GetProcessHeap());
    auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_TRUE(p);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(HeapSize(heap, 0, p), 100u);
    // A pattern other than zero shows which bytes were kept and which were cleared when the block
    // grows.
    memset(p, 0xAB, 100);
    p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 5000));
    ASSERT_TRUE(p);
    EXPECT_EQ(HeapSize(heap, 0, p), 5000u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0xAB);
    // The new part, bytes 100 to 4999, must be zero, while the first 100 keep the pattern.
    for (int i = 100; i < 5000; ++i) ASSERT_EQ(p[i], 0) << i;
    p = static_cast<unsigned char*>(HeapReAlloc(heap, 0, p, 10));
    ASSERT_TRUE(p);
    // The last byte still inside the shrunken block keeps its value.
    EXPECT_EQ(p[9], 0xAB);
    // 16 MB cannot fit in the space behind this block, so growth in place fails, and p must stay
    // valid with its size of 10.
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 1 << 24), nullptr); // the block stays
    EXPECT_EQ(HeapSize(heap, 0, p), 10u);
    // Shrinking in place always fits and returns the same pointer. The zero flag has no effect, as
    // no bytes are added.
    void* same = HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY | HEAP_ZERO_MEMORY, p, 8);
    EXPECT_EQ(same, p);
    EXPECT_TRUE(HeapFree(heap, 0, p));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));

    // A block of 0 bytes is still a real block: it has a pointer of its own, a size of 0, and must
    // be freed.
    void* z = HeapAlloc(heap, 0, 0);
    EXPECT_TRUE(z);
    EXPECT_EQ(HeapSize(heap, 0, z), 0u);
    EXPECT_TRUE(HeapFree(heap, 0, z));
}

TEST(Heap, RefusesWhatIsNotItsOwn) {
    HANDLE heap = GetProcessHeap();
    // The pointer tried lies 32 bytes in, so the header looked for before it falls inside the
    // array, where no mark is found. The alignment suits a real header.
    alignas(16) char notABlock[64] = {};
    EXPECT_FALSE(HeapFree(heap, 0, notABlock + 32));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HeapSize(heap, 0, notABlock + 32), (SIZE_T)-1);
    // A null pointer does not turn reallocation into allocation.
    EXPECT_EQ(HeapReAlloc(heap, 0, nullptr, 10), nullptr);
    // Any address other than the heap's own is a foreign handle.
    int other = 0;
    EXPECT_EQ(HeapAlloc(&other, 0, 10), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // An unsupported flag fails with its own error, even though the size is harmless.
    EXPECT_EQ(HeapAlloc(heap, HEAP_GENERATE_EXCEPTIONS, 10), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    // The size is so near the top of the range that adding a header would wrap to a tiny number.
    // It must fail as lack of memory.
    EXPECT_EQ(HeapAlloc(heap, 0, ~(SIZE_T)0 - 8), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
}

TEST(Modules, Kernel32ExportsAreFoundByName) {
    HMODULE k = GetModuleHandleW(u"kernel32.dll");
    ASSERT_TRUE(k);
    // The name matches without regard to case and with or without the .dll ending.
    EXPECT_EQ(GetModuleHandleW(u"KERNEL32"), k);
    auto native = reinterpret_cast<void (*)(LPSYSTEM_INFO)>(GetProcAddress(k, "GetNativeSystemInfo"));
    ASSERT_TRUE(native);
    SYSTEM_INFO a{}, b{};
    // Calling through the looked-up address must give the same answer as the direct call, which
    // shows that the pointer leads to a working function.
    native(&a);
    GetNativeSystemInfo(&b);
    EXPECT_EQ(a.wProcessorArchitecture, b.wProcessorArchitecture);
    auto lpi = reinterpret_cast<BOOL (*)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD)>(
        GetProcAddress(k, "GetLogicalProcessorInformation"));
    ASSERT_TRUE(lpi);
    DWORD len = 0;
    EXPECT_FALSE(lpi(nullptr, &len));
    EXPECT_GT(len, 0u);

    // A function that is not exported gives null and an error of its own, so a program can test
    // for it before use.
    EXPECT_EQ(GetProcAddress(k, "IsWow64Process2"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(k, "getnativesysteminfo"), nullptr); // export names keep their case

    EXPECT_TRUE(GetModuleHandleW(nullptr));
    EXPECT_TRUE(GetModuleHandleW(u"QorPlatform.dll"));
    EXPECT_EQ(GetModuleHandleW(u"QorPlatform"), GetModuleHandleW(u"QorPlatform.dll"));
    EXPECT_EQ(GetModuleHandleW(u"NotLoaded.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    // The bare name is found, but this full path is not taken as the same module.
    EXPECT_EQ(GetModuleHandleW(u"C:\\Windows\\kernel32.dll"), nullptr);
}

// The Windows name of a host path (Z: is the host's root).
std::u16string win_path(const std::string& host) {
    std::u16string w = u"Z:";
    // Slashes become backslashes and other bytes are widened one by one, which suits ASCII paths:
    // /tmp/a becomes Z:\tmp\a.
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)c;
    return w;
}

TEST(Modules, LoadLibraryByPathOrName) {
    std::string bin = QOR_BIN_DIR;
    HMODULE byPath = LoadLibraryW(win_path(bin + "/QorPlatform.dll").c_str());
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath, GetModuleHandleW(u"QorPlatform.dll")); // the library already loaded
    EXPECT_TRUE(GetProcAddress(byPath, "qor_test_reload_machine"));
    // Each successful load of this library is paired with one FreeLibrary.
    EXPECT_TRUE(FreeLibrary(byPath));
    // After the first release the library is still there, and loading by bare name gives the same
    // handle.
    HMODULE byName = LoadLibraryW(u"QorPlatform");
    EXPECT_EQ(byName, byPath);
    EXPECT_TRUE(FreeLibrary(byName));
    EXPECT_EQ(LoadLibraryW(u"kernel32.dll"), GetModuleHandleW(u"kernel32"));

    testkit::TempDir dir;
    // This file exists but is no library, so the error must differ from the one for a missing
    // file.
    testkit::write_file(dir.file("text.dll"), "not a library");
    EXPECT_EQ(LoadLibraryW(win_path(dir.file("text.dll")).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(LoadLibraryW(win_path(dir.file("missing.dll")).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(u"NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    // A path on another drive letter reports the same error as a missing library.
    EXPECT_EQ(LoadLibraryW(u"Q:\\nowhere\\x.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

} // namespace
