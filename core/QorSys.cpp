// System information: version flags, support rule, display name, processor and memory figures.
#include "QorSys.h"
#include <mutex>
#include <string>
#include <vector>

namespace {

// Works out the Windows version, its display name and the processor and memory figures, and keeps
// the results for later calls. System calls go mostly through a QorSysSources table, either the
// platform's own or one set by a caller. The exported getters take g_lock and read through os() or
// figures(), which measure on first use with measure_os and count_cores. The helpers that touch
// the shared globals take no lock themselves, so their caller must hold it. QorSysResetCache drops
// the results, and QorSysSetSources swaps the table before doing the same.
void platform_native_info(LPSYSTEM_INFO info);
BOOL platform_logical_info(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length);

using NativeInfoFn = void (*)(LPSYSTEM_INFO);
using LogicalInfoFn = BOOL (*)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);

// The platform's calls; the two newer ones are looked up by name, as they may be missing.
QorSysSources platform_sources() {
    // Zeroed first, so a call that is not found stays null; measure_os and count_cores test for
    // that and take their fallback.
    QorSysSources s{};
    s.get_version = static_cast<BOOL (*)(LPOSVERSIONINFOW)>(&GetVersionExW);
    s.get_system_info = &GetSystemInfo;
    s.global_memory_status = &GlobalMemoryStatusEx;
    if (HMODULE k = GetModuleHandleW(u"kernel32.dll")) {
        if (GetProcAddress(k, "GetNativeSystemInfo")) s.get_native_system_info = &platform_native_info;
        if (GetProcAddress(k, "GetLogicalProcessorInformation"))
            s.get_logical_processor_information = &platform_logical_info;
    }
    return s;
}

// Looks the call up again each time, and falls back to GetSystemInfo so that the structure is
// filled either way.
void platform_native_info(LPSYSTEM_INFO info) {
    auto fn = reinterpret_cast<NativeInfoFn>(
        GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "GetNativeSystemInfo"));
    if (fn)
        fn(info);
    else
        GetSystemInfo(info);
}

BOOL platform_logical_info(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length) {
    auto fn = reinterpret_cast<LogicalInfoFn>(
        GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "GetLogicalProcessorInformation"));
    if (!fn) {
        // This error differs from ERROR_INSUFFICIENT_BUFFER, the one code on which count_cores
        // tries again, so it gives up at once.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return fn(buffer, length);
}

struct OsInfo {
    bool known = false;
    bool win8 = false, win7 = false, vista = false, w2003 = false, xp = false, w2000 = false;
    bool not_support = false, amd64 = false, ia64 = false, server = false;
    std::u16string name;
};

struct Figures {
    DWORD total_phys = 0, avail_phys = 0, total_virtual = 0, avail_virtual = 0; // MiB
    DWORD processors = 0, logical = 0;
    DWORD processor_type = 0;
    DWORD_PTR active_mask = 0;
    bool is64 = false;
};

// Guards the globals below. It is not recursive, so code that holds it must not call an exported
// function that locks it again.
std::mutex g_lock;
bool g_have_sources = false;
QorSysSources g_sources{};
bool g_os_done = false;
OsInfo g_os;
bool g_figures_done = false;
Figures g_figures;

const QorSysSources& sources() {
    if (!g_have_sources) {
        g_sources = platform_sources();
        g_have_sources = true;
    }
    return g_sources;
}

// Reads a REG_SZ value of at most 79 characters; a longer one makes the query fail. On failure out
// is left as it was.
bool reg_string(const WCHAR* path, const WCHAR* value, std::u16string& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR buf[80] = {};
    // Offers 158 of the 160 bytes, so the last character stays zero even if the stored text has no
    // terminator.
    DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
    LSTATUS r = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return false;
    // The returned size may count the terminator: "WINNT" stored with it is 12 bytes, or 6
    // characters, and wcsnlen cuts that to 5.
    out.assign(buf, wcsnlen(buf, size / sizeof(WCHAR)));
    return true;
}

// A failure to open for whatever reason, such as denied access, counts as absent.
bool reg_key_exists(const WCHAR* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Joins product, edition, service pack and build, each part bringing its own trailing space.
// Version 6.1 on an AMD64 workstation with "Service Pack 1" and build 7601 gives "Windows 7
// Service Pack 1 (Build 7601)" and a newline, which belongs to the name. The extended argument
// tells whether product type and suite mask were really read.
std::u16string display_name(const OSVERSIONINFOEXW& v, bool extended, WORD arch) {
    const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    const bool workstation = v.wProductType == VER_NT_WORKSTATION;
    const WORD suite = v.wSuiteMask;
    std::u16string s;
    if (v.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        // 1. The product.
        if (major == 6 && minor == 2)
            s += workstation ? u"Windows 8 " : u"Windows Server 2012 ";
        else if (major == 6 && minor == 1)
            s += workstation ? u"Windows 7 " : u"Windows Server 2008 \"R2\" ";
        else if (major == 6 && minor == 0)
            s += workstation ? u"Windows Vista " : u"Windows Server 2008 ";
        else if (major == 5 && minor == 2) {
            // Version 5.2 is shared by Server 2003 and the x64 edition of XP, so the number alone
            // cannot name the product. This metric is asked of the running system directly, not
            // through the sources table.
            if (GetSystemMetrics(SM_SERVERR2))
                s += u"Microsoft Windows Server 2003 \"R2\" ";
            else if (workstation && arch == PROCESSOR_ARCHITECTURE_AMD64)
                s += u"Microsoft Windows XP Professional x64 Edition ";
            else
                s += u"Microsoft Windows Server 2003, ";
        } else if (major == 5 && minor == 1)
            s += u"Microsoft Windows XP ";
        else if (major == 5 && minor == 0)
            s += u"Microsoft Windows 2000 ";
        else if (major <= 4)
            s += u"Microsoft Windows NT ";

        // 2. The edition.
        if (extended) {
            if (workstation && arch != PROCESSOR_ARCHITECTURE_AMD64) {
                if (major == 4)
                    s += u"Workstation 4.0 ";
                else if (suite & VER_SUITE_PERSONAL)
                    s += u"Home Edition ";
                else
                    s += u"Professional ";
            } else if (!workstation && major == 5 && minor == 2) {
                if (arch == PROCESSOR_ARCHITECTURE_IA64) {
                    // The order of the tests matters here and in the branches below: a mask with
                    // both bits set reads as Datacenter.
                    if (suite & VER_SUITE_DATACENTER)
                        s += u"Datacenter Edition for Itanium-based Systems";
                    else if (suite & VER_SUITE_ENTERPRISE)
                        s += u"Enterprise Edition for Itanium-based Systems";
                } else if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
                    if (suite & VER_SUITE_DATACENTER)
                        s += u"Datacenter x64 Edition ";
                    else if (suite & VER_SUITE_ENTERPRISE)
                        s += u"Enterprise x64 Edition ";
                    else
                        s += u"Standard x64 Edition ";
                } else {
                    if (suite & VER_SUITE_DATACENTER)
                        s += u"Datacenter Edition ";
                    else if (suite & VER_SUITE_ENTERPRISE)
                        s += u"Enterprise Edition ";
                    else if (suite & VER_SUITE_BLADE)
                        s += u"Web Edition ";
                    else
                        s += u"Standard Edition ";
                }
            } else if (!workstation && major == 5 && minor == 0) {
                if (suite & VER_SUITE_DATACENTER)
                    s += u"Datacenter Server ";
                else if (suite & VER_SUITE_ENTERPRISE)
                    s += u"Advanced Server ";
                else
                    s += u"Server ";
            } else if (!workstation && major <= 4) {
                if (suite & VER_SUITE_ENTERPRISE)
                    s += u"Server 4.0, Enterprise Edition ";
                else
                    s += u"Server 4.0 ";
            }
        } else {
            // Without the extended data the edition comes from the registry. If that cannot be
            // read, the edition is left out and only the number follows, as in "Microsoft Windows
            // NT 4.0 ".
            std::u16string type;
            if (reg_string(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType", type)) {
                if (qor_iequal(type, u"WINNT"))
                    s += u"Workstation ";
                else if (qor_iequal(type, u"LANMANNT"))
                    s += u"Server ";
                else if (qor_iequal(type, u"SERVERNT"))
                    s += u"Advanced Server ";
            }
            s += qor_format(u"%d.%d ", (int)major, (int)minor);
        }

        // 3. Service pack and build.
        if (major == 4 && qor_iequal(v.szCSDVersion, u"Service Pack 6") &&
            reg_key_exists(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009"))
            s += qor_format(u"Service Pack 6a (Build %d)\n", (int)v.dwBuildNumber);
        else
            s += qor_format(u"%s (Build %d)\n", v.szCSDVersion, (int)v.dwBuildNumber);
    } else if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // In this family the second character of the service pack text holds the release letter:
        // 4.10 with 'A' there becomes "Microsoft Windows 98 SE ".
        WCHAR release = v.szCSDVersion[1];
        if (major == 4 && minor == 0) {
            s += u"Microsoft Windows 95 ";
            if (release == u'C' || release == u'B') s += u"OSR2 ";
        } else if (major == 4 && minor == 10) {
            s += u"Microsoft Windows 98 ";
            if (release == u'A' || release == u'B') s += u"SE ";
        } else if (major == 4 && minor == 90) {
            s += u"Microsoft Windows Millennium Edition\n";
        }
    } else if (v.dwPlatformId == VER_PLATFORM_WIN32s) {
        s += u"Microsoft Win32s\n";
    }
    return s;
}

OsInfo measure_os() {
    OsInfo os;
    const QorSysSources& src = sources();
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    // The extended structure begins with the fields of the plain one, which makes the cast work;
    // the size field tells the call which of the two it was given.
    bool extended = src.get_version && src.get_version(reinterpret_cast<LPOSVERSIONINFOW>(&v));
    if (!extended) {
        // Wiped before the second try, so nothing from the failed call remains. Product type and
        // suite mask then stay zero, and workstation comes out false.
        v = OSVERSIONINFOEXW{};
        v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!src.get_version || !src.get_version(reinterpret_cast<LPOSVERSIONINFOW>(&v))) return os;
    }
    // display_name formats this text with %s, so an end within the array is forced.
    v.szCSDVersion[127] = 0;
    SYSTEM_INFO si{};
    // The native call comes first because GetSystemInfo describes an x86 machine to a 32-bit
    // process on 64-bit Windows, which would leave amd64 false.
    if (src.get_native_system_info)
        src.get_native_system_info(&si);
    else if (src.get_system_info)
        src.get_system_info(&si);
    const WORD arch = si.wProcessorArchitecture;
    const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    const bool workstation = v.wProductType == VER_NT_WORKSTATION;

    os.known = true;
    os.amd64 = arch == PROCESSOR_ARCHITECTURE_AMD64;
    os.ia64 = arch == PROCESSOR_ARCHITECTURE_IA64;
    os.server = !workstation;
    if (v.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        os.win8 = major == 6 && minor == 2;
        os.win7 = major == 6 && minor == 1;
        os.vista = major == 6 && minor == 0;
        if (major == 5 && minor == 2) {
            // Splits version 5.2: a workstation on AMD64 counts as XP, anything else as Server
            // 2003.
            bool xp64 = workstation && os.amd64;
            os.xp = xp64;
            os.w2003 = !xp64;
        }
        if (major == 5 && minor == 1) os.xp = true;
        os.w2000 = major == 5 && minor == 0;
        os.not_support = major <= 4;
    } else {
        os.not_support = true; // Win32s and the Windows 95 family
    }
    os.name = display_name(v, extended, arch);
    return os;
}

// The flags, measured until the version could be read.
const OsInfo& os() {
    if (!g_os_done) {
        g_os = measure_os();
        // Stays false when the version could not be read, so the next call measures again.
        g_os_done = g_os.known;
    }
    return g_os;
}

// Locks, then applies pick to the cached flags. An unreadable version gives FALSE for each
// question.
template <class F> BOOL os_flag(F pick) {
    std::lock_guard g(g_lock);
    return pick(os()) ? TRUE : FALSE;
}

// Processor cores and their logical processors from the logical-processor information; false when it is
// missing, fails or has no core records.
bool count_cores(const QorSysSources& src, DWORD& cores, DWORD& logical) {
    if (!src.get_logical_processor_information) return false;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> buf;
    DWORD length = 0;
    // The first call passes no buffer and learns the size. With records of 32 bytes, a request for
    // 320 bytes gives 10 records, and 330 would round up to 11. The size can change between calls,
    // hence the loop with its limit.
    for (int tries = 0;; ++tries) {
        if (src.get_logical_processor_information(buf.empty() ? nullptr : buf.data(), &length)) break;
        size_t want = (length + sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) - 1) /
                      sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
        // Grown to the size asked for; a size that does not grow (or keeps changing) is a failure.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || want <= buf.size() || tries >= 8) return false;
        buf.resize(want);
        length = (DWORD)(buf.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    }
    // Bounded by the buffer as well, so a larger reported length cannot lead to reads past its
    // end.
    size_t records = std::min<size_t>(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), buf.size());
    cores = 0;
    logical = 0;
    for (size_t i = 0; i < records; ++i) {
        if (buf[i].Relationship != RelationProcessorCore) continue; // nodes, caches, packages: not used
        ++cores;
        // The mask has one bit per logical processor of the core: four cores with mask 3 give 4
        // cores and 8 logical processors.
        logical += (DWORD)__builtin_popcountll((unsigned long long)buf[i].ProcessorMask);
    }
    return cores > 0;
}

// Measured once and then kept, even if some calls failed; the free memory is therefore a snapshot
// until QorSysResetCache.
const Figures& figures() {
    if (g_figures_done) return g_figures;
    const QorSysSources& src = sources();
    Figures f;
    SYSTEM_INFO si{};
    if (src.get_system_info) src.get_system_info(&si);
    // Both counts start from the system's processor number, and stay so if count_cores fails.
    f.processors = si.dwNumberOfProcessors;
    f.logical = si.dwNumberOfProcessors;
    f.processor_type = si.dwProcessorType;
    f.active_mask = si.dwActiveProcessorMask;
    f.is64 = si.wProcessorArchitecture != PROCESSOR_ARCHITECTURE_INTEL;

    MEMORYSTATUSEX ms{};
    // GlobalMemoryStatusEx requires the size to be set beforehand. If it fails, the memory figures
    // stay zero.
    ms.dwLength = sizeof ms;
    if (src.global_memory_status && src.global_memory_status(&ms)) {
        // Shifting by 20 turns bytes into MiB: 8589934592 bytes become 8192.
        f.total_phys = (DWORD)(ms.ullTotalPhys >> 20);
        f.avail_phys = (DWORD)(ms.ullAvailPhys >> 20);
        f.total_virtual = (DWORD)(ms.ullTotalVirtual >> 20);
        f.avail_virtual = (DWORD)(ms.ullAvailVirtual >> 20);
    }

    DWORD cores = 0, logical = 0;
    if (count_cores(src, cores, logical)) {
        f.processors = cores;
        f.logical = logical;
    }
    g_figures = f;
    g_figures_done = true;
    return g_figures;
}

} // namespace

BOOL QorOsIsWin7() {
    return os_flag([](const OsInfo& o) { return o.win7; });
}
BOOL QorOsIsVista() {
    return os_flag([](const OsInfo& o) { return o.vista; });
}
BOOL QorOsIs2003() {
    return os_flag([](const OsInfo& o) { return o.w2003; });
}
BOOL QorOsIsXP() {
    return os_flag([](const OsInfo& o) { return o.xp; });
}
BOOL QorOsIs2000() {
    return os_flag([](const OsInfo& o) { return o.w2000; });
}
// Not the opposite of QorOsIsSupport: a 6.1 server, or a version that could not be read, gets
// FALSE from both.
BOOL QorOsIsNotSupport() {
    return os_flag([](const OsInfo& o) { return o.not_support; });
}
BOOL QorOsIsAmd64() {
    return os_flag([](const OsInfo& o) { return o.amd64; });
}
BOOL QorOsIsIA64() {
    return os_flag([](const OsInfo& o) { return o.ia64; });
}
BOOL QorOsIsWin64() {
    return os_flag([](const OsInfo& o) { return o.amd64 || o.ia64; });
}

BOOL QorOsIsSupport() {
    return os_flag([](const OsInfo& o) {
        // Tested first, as a server also carries the flag of its version number and would pass the
        // list below.
        if (o.server) return false;
        return o.w2000 || o.xp || o.w2003 || o.vista || o.win7 || o.win8;
    });
}

// Copies what fits and always ends it: 10 characters of room turn "Windows 7 Professional" into
// "Windows 7". The result tells whether the version is known, not whether the text was cut. A null
// buffer or zero size just skips the copy.
BOOL QorGetOsType(WCHAR* buffer, DWORD chars) {
    std::lock_guard g(g_lock);
    const OsInfo& o = os();
    std::u16string_view text = o.known ? std::u16string_view(o.name) : u"unknown operating system";
    if (buffer && chars > 0) {
        size_t n = std::min<size_t>(text.size(), chars - 1);
        text.copy(buffer, n);
        buffer[n] = 0;
    }
    return o.known ? TRUE : FALSE;
}

DWORD QorGetFreePhyMem() {
    std::lock_guard g(g_lock);
    return figures().avail_phys;
}

DWORD QorGetProcessorCoreCount() {
    std::lock_guard g(g_lock);
    return figures().processors;
}

DWORD QorGetLogicalProcessorCoreCount() {
    std::lock_guard g(g_lock);
    return figures().logical;
}

BOOL QorIs64BitOS() {
    std::lock_guard g(g_lock);
    return figures().is64 ? TRUE : FALSE;
}

// Drops the results but keeps the sources table, so the next getter measures again through the
// same calls.
void QorSysResetCache() {
    std::lock_guard g(g_lock);
    g_os_done = false;
    g_os = OsInfo{};
    g_figures_done = false;
    g_figures = Figures{};
}

void QorSysSetSources(const QorSysSources* s) {
    {
        // The inner block frees the lock before QorSysResetCache takes it; holding it there would
        // deadlock. Swapping first means that results measured from the old table are discarded by
        // the reset.
        std::lock_guard g(g_lock);
        // Null brings the platform's calls back: sources() fills the table again on its next use.
        g_have_sources = s != nullptr;
        g_sources = s ? *s : QorSysSources{};
    }
    QorSysResetCache();
}
