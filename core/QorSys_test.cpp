// Version flags, support rule and display name over a table of machine descriptions; processor and
// memory figures through fed sources.
#include "QorSys.h"
#include "testkit/testkit.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Turns each UTF-16 unit below 0x80 into the same char and every other unit into '?'. Names that
// differ only in such units would compare equal; the names in the table below are plain ASCII.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? (char)c : '?';
    return out;
}

// Returns the display name as a string of its own, copied out of the local buffer before that
// goes. The result of the query itself reaches the caller only through known, which may be left
// out.
std::u16string os_type(BOOL* known = nullptr) {
    WCHAR buf[256];
    BOOL k = QorGetOsType(buf, 256);
    if (known) *known = k;
    return buf;
}

// The fields are filled by position in flags(), and all have the same type: a field moved here
// without moving its query there would compile and mix up two flags.
struct Flags {
    BOOL win7, vista, w2003, xp, w2000, notSupport, amd64, ia64, support;
};

// Asks every flag through its public function. After a reset the first query measures and the
// others read what was kept, unless the version cannot be read, when each one measures again.
Flags flags() {
    return Flags{QorOsIsWin7(),       QorOsIsVista(), QorOsIs2003(), QorOsIsXP(),     QorOsIs2000(),
                 QorOsIsNotSupport(), QorOsIsAmd64(), QorOsIsIA64(), QorOsIsSupport()};
}

// Writes the names of the set flags in a fixed order, each followed by a blank. Expected strings
// therefore end in a blank, as in "xp amd64 SUPPORTED ", and no flag at all gives "".
std::string show(const Flags& f) {
    std::string s;
    auto add = [&](BOOL b, const char* n) {
        if (b) s += std::string(n) + " ";
    };
    add(f.win7, "win7");
    add(f.vista, "vista");
    add(f.w2003, "2003");
    add(f.xp, "xp");
    add(f.w2000, "2000");
    add(f.notSupport, "notsupport");
    add(f.amd64, "amd64");
    add(f.ia64, "ia64");
    add(f.support, "SUPPORTED");
    return s;
}

// What is measured is kept for the whole process, so each test starts from the platform's sources
// with nothing measured, and leaves no fake source behind for the next one.
class QorSys : public ::testing::Test {
protected:
    void SetUp() override { QorSysSetSources(nullptr); }
    void TearDown() override { QorSysSetSources(nullptr); }
};

struct Machine {
    const char* what;
    // Key and value pairs for the "Windows" section. A key left out keeps its default: the Server
    // 2008 R2 row gives no architecture and still expects amd64.
    std::vector<std::pair<std::string, std::string>> windows;
    // In the form show() writes, with the trailing blank.
    const char* flags;
    // The full text, compared exactly, including the line end that most rows have and the two
    // blanks an empty service pack leaves before "(Build".
    std::u16string name;
};

// Neighbouring rows often differ in one deciding value. Version 5.2 is XP for an AMD64 workstation
// but Server 2003 for a server; 6.1 and 6.0 servers keep the version flag and lose only the
// support; 6.3 sets neither a version flag nor the support.
TEST_F(QorSys, FlagsSupportAndNameFollowTheDescription) {
    const Machine machines[] = {
        {"Windows 7 Professional x64",
         {{"Version", "6.1.7601"}, {"ProductType", "workstation"}, {"Architecture", "amd64"}},
         "win7 amd64 SUPPORTED ",
         u"Windows 7 Service Pack 1 (Build 7601)\n"},
        {"Windows 7 Professional x86",
         {{"Version", "6.1.7601"}, {"Architecture", "x86"}},
         "win7 SUPPORTED ",
         u"Windows 7 Professional Service Pack 1 (Build 7601)\n"},
        {"Windows Server 2008 R2",
         {{"Version", "6.1.7601"}, {"ProductType", "server"}, {"SuiteMask", "0x112"}},
         "win7 amd64 ",
         u"Windows Server 2008 \"R2\" Service Pack 1 (Build 7601)\n"},
        {"Windows XP Professional x64",
         {{"Version", "5.2.3790"}, {"ProductType", "workstation"}, {"ServicePack", "Service Pack 2"}},
         "xp amd64 SUPPORTED ",
         u"Microsoft Windows XP Professional x64 Edition Service Pack 2 (Build 3790)\n"},
        {"Windows Server 2003",
         {{"Version", "5.2.3790"},
          {"ProductType", "server"},
          {"Architecture", "x86"},
          {"ServicePack", "Service Pack 2"},
          {"SuiteMask", "0"}},
         "2003 ",
         u"Microsoft Windows Server 2003, Standard Edition Service Pack 2 (Build 3790)\n"},
        {"Windows Server 2003 R2 Enterprise x64",
         {{"Version", "5.2.3790"},
          {"ProductType", "server"},
          {"ServerR2", "yes"},
          {"ServicePack", "Service Pack 2"},
          {"SuiteMask", "2"}},
         "2003 amd64 ",
         u"Microsoft Windows Server 2003 \"R2\" Enterprise x64 Edition Service Pack 2 (Build 3790)\n"},
        {"Windows Server 2003 Web Edition",
         {{"Version", "5.2.3790"},
          {"ProductType", "server"},
          {"Architecture", "x86"},
          {"ServicePack", ""},
          {"SuiteMask", "0x400"}},
         "2003 ",
         u"Microsoft Windows Server 2003, Web Edition  (Build 3790)\n"},
        {"Windows Server 2003 Datacenter Itanium",
         {{"Version", "5.2.3790"},
          {"ProductType", "server"},
          {"Architecture", "ia64"},
          {"ServicePack", "Service Pack 1"},
          {"SuiteMask", "0x80"}},
         "2003 ia64 ",
         u"Microsoft Windows Server 2003, Datacenter Edition for Itanium-based SystemsService Pack 1 (Build "
         u"3790)\n"},
        {"Windows XP Home",
         {{"Version", "5.1.2600"},
          {"Architecture", "x86"},
          {"ServicePack", "Service Pack 3"},
          {"SuiteMask", "0x300"}},
         "xp SUPPORTED ",
         u"Microsoft Windows XP Home Edition Service Pack 3 (Build 2600)\n"},
        {"Windows 2000 Professional",
         {{"Version", "5.0.2195"},
          {"Architecture", "x86"},
          {"ServicePack", "Service Pack 4"},
          {"SuiteMask", "0"}},
         "2000 SUPPORTED ",
         u"Microsoft Windows 2000 Professional Service Pack 4 (Build 2195)\n"},
        {"Windows 2000 Advanced Server",
         {{"Version", "5.0.2195"},
          {"Architecture", "x86"},
          {"ProductType", "server"},
          {"ServicePack", "Service Pack 4"},
          {"SuiteMask", "2"}},
         "2000 ",
         u"Microsoft Windows 2000 Advanced Server Service Pack 4 (Build 2195)\n"},
        {"Windows Vista Business x86",
         {{"Version", "6.0.6002"}, {"Architecture", "x86"}, {"ServicePack", "Service Pack 2"}},
         "vista SUPPORTED ",
         u"Windows Vista Professional Service Pack 2 (Build 6002)\n"},
        {"Windows Server 2008 domain controller",
         {{"Version", "6.0.6001"}, {"ProductType", "domaincontroller"}},
         "vista amd64 ",
         u"Windows Server 2008 Service Pack 1 (Build 6001)\n"},
        {"Windows 8 x64",
         {{"Version", "6.2.9200"}, {"ServicePack", ""}},
         "amd64 SUPPORTED ",
         u"Windows 8  (Build 9200)\n"},
        {"Windows Server 2012",
         {{"Version", "6.2.9200"}, {"ProductType", "server"}, {"ServicePack", ""}},
         "amd64 ",
         u"Windows Server 2012  (Build 9200)\n"},
        {"Windows 8.1 (newer than 6.2)",
         {{"Version", "6.3.9600"}, {"ServicePack", ""}, {"Architecture", "x86"}},
         "",
         u"Professional  (Build 9600)\n"},
        {"Windows NT 4.0 Workstation",
         {{"Version", "4.0.1381"}, {"Architecture", "x86"}, {"ServicePack", "Service Pack 6"}},
         "notsupport ",
         u"Microsoft Windows NT Workstation 4.0 Service Pack 6 (Build 1381)\n"},
        {"Windows NT 4.0 Enterprise Server",
         {{"Version", "4.0.1381"},
          {"Architecture", "x86"},
          {"ProductType", "server"},
          {"ServicePack", "Service Pack 5"},
          {"SuiteMask", "2"}},
         "notsupport ",
         u"Microsoft Windows NT Server 4.0, Enterprise Edition Service Pack 5 (Build 1381)\n"},
        {"Windows 95 OSR2",
         {{"Version", "4.0.1111"}, {"PlatformId", "1"}, {"Architecture", "x86"}, {"ServicePack", "\" C\""}},
         "notsupport ",
         u"Microsoft Windows 95 OSR2 "},
        {"Windows 98 SE",
         {{"Version", "4.10.2222"}, {"PlatformId", "1"}, {"Architecture", "x86"}, {"ServicePack", "\" A \""}},
         "notsupport ",
         u"Microsoft Windows 98 SE "},
        {"Windows 98",
         {{"Version", "4.10.1998"}, {"PlatformId", "1"}, {"Architecture", "x86"}, {"ServicePack", ""}},
         "notsupport ",
         u"Microsoft Windows 98 "},
        {"Windows Me",
         {{"Version", "4.90.3000"}, {"PlatformId", "1"}, {"Architecture", "x86"}, {"ServicePack", ""}},
         "notsupport ",
         u"Microsoft Windows Millennium Edition\n"},
        {"Win32s",
         {{"Version", "3.10.0"}, {"PlatformId", "0"}, {"Architecture", "x86"}},
         "notsupport ",
         u"Microsoft Win32s\n"},
    };
    for (const Machine& m : machines) {
        // A new description for each row, so that keys set for one machine do not carry over to
        // the next.
        testkit::VirtualPC pc;
        for (auto& [k, v] : m.windows) pc.set("Windows", k, v);
        pc.install();
        // Must come after install() and before the first query; otherwise the flags and name kept
        // from the previous row would be compared.
        QorSysResetCache();
        EXPECT_EQ(show(flags()), m.flags) << m.what;
        // show() leaves this flag out, so it is checked here against the two it is made of.
        EXPECT_EQ(QorOsIsWin64(), QorOsIsAmd64() || QorOsIsIA64()) << m.what;
        // Starts as FALSE, so the TRUE expected below can only come from the query.
        BOOL known = FALSE;
        EXPECT_EQ(narrow(os_type(&known)), narrow(m.name)) << m.what;
        EXPECT_TRUE(known) << m.what;
    }
}

// The version data is the same throughout; only the presence of the registry key turns "6" into
// "6a". The key gets no value, and it is read when measuring, not at each query of the name.
TEST_F(QorSys, NtFourServicePack6aNeedsTheHotfixKey) {
    testkit::VirtualPC pc;
    pc.set("Windows", "Version", "4.0.1381");
    pc.set("Windows", "Architecture", "x86");
    pc.set("Windows", "ServicePack", "Service Pack 6");
    pc.install();
    QorSysResetCache();
    EXPECT_EQ(os_type(), u"Microsoft Windows NT Workstation 4.0 Service Pack 6 (Build 1381)\n");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", 0, nullptr,
                              0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Only the key's existence matters, so the handle is closed at once.
    RegCloseKey(key);
    EXPECT_EQ(os_type(), u"Microsoft Windows NT Workstation 4.0 Service Pack 6 (Build 1381)\n"); // kept
    QorSysResetCache();
    EXPECT_EQ(os_type(), u"Microsoft Windows NT Workstation 4.0 Service Pack 6a (Build 1381)\n");
}

TEST_F(QorSys, FlagsAreKeptOnceRead) {
    {
        // Lives only to the end of this block. The queries after it run without this description,
        // which is the change the kept flags must not notice.
        testkit::VirtualPC pc;
        pc.set("Windows", "Version", "5.1.2600");
        pc.install();
        QorSysResetCache();
        EXPECT_TRUE(QorOsIsXP());
    }
    // The machine changed, the flags did not.
    EXPECT_TRUE(QorOsIsXP());
    // A flag not asked before is kept as well: the XP query measured all of them together.
    EXPECT_FALSE(QorOsIsWin7());
    QorSysResetCache();
    EXPECT_TRUE(QorOsIsWin7()); // the default description: Windows 7
    EXPECT_TRUE(QorOsIsSupport());
}

// The fakes are plain functions, since the sources are bare function pointers that carry no
// context. Tests steer them through globals, which outlive a test and so are set before use.
WORD g_process_arch, g_native_arch;
void fake_system_info(LPSYSTEM_INFO si) {
    *si = SYSTEM_INFO{};
    // The process's own view; fake_native_info replaces just this field.
    si->wProcessorArchitecture = g_process_arch;
    // Three matches neither the 4 cores nor the 8 logical processors of fake_lpi, so a test can
    // tell which source a figure came from.
    si->dwNumberOfProcessors = 3;
    // Binary 111: one bit for each of the three processors.
    si->dwActiveProcessorMask = 7;
    si->dwProcessorType = 586;
}
void fake_native_info(LPSYSTEM_INFO si) {
    fake_system_info(si);
    si->wProcessorArchitecture = g_native_arch;
}

// Counts refused calls too, as it goes up before either refusal.
int g_version_calls;
bool g_version_fails, g_basic_only;
BOOL fake_version(LPOSVERSIONINFOW info) {
    ++g_version_calls;
    if (g_version_fails) return FALSE;
    // The caller states in the size field which record it wants. Anything but the basic one is
    // refused here, which makes the code under test fall back to the basic record.
    if (g_basic_only && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Otherwise the platform's answer is passed on, so a fake source still reports the machine
    // description in force.
    return GetVersionExW(info);
}

// Process view x86, native view AMD64: the architecture flags follow the native call, while
// QorIs64BitOS follows the process.
TEST_F(QorSys, ThirtyTwoBitProcessOnSixtyFourBitWindows) {
    g_process_arch = PROCESSOR_ARCHITECTURE_INTEL;
    g_native_arch = PROCESSOR_ARCHITECTURE_AMD64;
    QorSysSources s{&GetVersionExW, &fake_system_info, &fake_native_info, nullptr, nullptr};
    QorSysSetSources(&s);
    EXPECT_TRUE(QorOsIsAmd64());
    EXPECT_TRUE(QorOsIsWin64());
    EXPECT_FALSE(QorIs64BitOS());
    EXPECT_EQ(os_type(), u"Windows 7 Service Pack 1 (Build 7601)\n"); // AMD64: no edition text

    // Without the native call the process's own view decides.
    s.get_native_system_info = nullptr;
    // Setting the sources again also forgets the flags kept from the first half; without that the
    // AMD64 answer would stay.
    QorSysSetSources(&s);
    EXPECT_FALSE(QorOsIsAmd64());
    EXPECT_EQ(os_type(), u"Windows 7 Professional Service Pack 1 (Build 7601)\n");

    // There is still no native call, so this one value now decides for the process.
    g_process_arch = PROCESSOR_ARCHITECTURE_AMD64;
    QorSysSetSources(&s);
    EXPECT_TRUE(QorIs64BitOS());
}

TEST_F(QorSys, UnreadableVersionIsUnknownAndAskedAgain) {
    g_version_calls = 0;
    g_version_fails = true;
    g_basic_only = false;
    QorSysSources s{&fake_version, &GetSystemInfo, nullptr, nullptr, nullptr};
    QorSysSetSources(&s);
    // Starts as TRUE, so that the FALSE expected below must have been written by the query.
    BOOL known = TRUE;
    EXPECT_EQ(os_type(&known), u"unknown operating system");
    EXPECT_FALSE(known);
    EXPECT_EQ(show(flags()), "");
    int calls = g_version_calls;
    EXPECT_FALSE(QorOsIsSupport());
    // Only growth is checked, not an exact number: one measurement may call the source more than
    // once, for the extended and then the basic record.
    EXPECT_GT(g_version_calls, calls); // measured again at each query

    g_version_fails = false; // readable now: measured once more, then kept
    EXPECT_TRUE(QorOsIsWin7());
    calls = g_version_calls;
    EXPECT_TRUE(QorOsIsSupport());
    // An equal count proves that the support rule used the kept flags without calling the source.
    EXPECT_EQ(g_version_calls, calls);

    // Room for 7 characters and the terminator: "Windows 7 Service Pack 1..." is cut to "Windows",
    // and the result is still TRUE.
    WCHAR small[8];
    EXPECT_TRUE(QorGetOsType(small, 8));
    EXPECT_EQ(std::u16string(small), u"Windows");
}

TEST_F(QorSys, BasicVersionTakesTheEditionFromTheRegistry) {
    // NT 4.0 before Service Pack 6 has only the basic record; its registry names the product type.
    testkit::VirtualPC pc;
    pc.set("Windows", "Version", "4.0.1381");
    pc.set("Windows", "Architecture", "x86");
    pc.set("Windows", "ServicePack", "Service Pack 5");
    pc.install();
    g_version_fails = false;
    // The extended record, which carries the product type, is now refused, so workstation or
    // server has to come from the registry.
    g_basic_only = true;
    QorSysSources s{&fake_version, &GetSystemInfo, &GetNativeSystemInfo, nullptr, nullptr};
    QorSysSetSources(&s);
    EXPECT_EQ(os_type(), u"Microsoft Windows NT Workstation 4.0 Service Pack 5 (Build 1381)\n");
    EXPECT_TRUE(QorOsIsNotSupport());

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                            KEY_READ | KEY_WRITE, &key),
              ERROR_SUCCESS);
    const WCHAR server[] = u"SERVERNT";
    // sizeof counts the terminator as well: 9 characters of 2 bytes, 18 bytes in all, as a REG_SZ
    // value should be stored.
    RegSetValueExW(key, u"ProductType", 0, REG_SZ, reinterpret_cast<const BYTE*>(server), sizeof server);
    RegCloseKey(key);
    // The first name was kept, so the new product type shows only after this.
    QorSysResetCache();
    EXPECT_EQ(os_type(), u"Microsoft Windows NT Advanced Server 4.0 Service Pack 5 (Build 1381)\n");
    g_basic_only = false;
}

// A four-core processor with two logical processors per core, reported with the buffer protocol.
int g_lpi_calls;
bool g_lpi_fails;
// Builds ten records: a core and a cache record for each of four cores, then one package and one
// NUMA node. Only the core records may be counted; the others cover the same processors again.
BOOL fake_lpi(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length) {
    ++g_lpi_calls;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> recs;
    for (int core = 0; core < 4; ++core) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
        r.Relationship = RelationProcessorCore;
        // Two neighbouring bits per core: 0x3, 0xC, 0x30 and 0xC0, together the 0xFF of the
        // package and the node.
        r.ProcessorMask = (ULONG_PTR)3 << (2 * core);
        r.ProcessorCore.Flags = 1;
        recs.push_back(r);
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION cache{};
        cache.Relationship = RelationCache;
        // The same mask as the core's: adding it to the logical processors would give 16 instead
        // of 8.
        cache.ProcessorMask = r.ProcessorMask;
        cache.Cache.Level = 1;
        recs.push_back(cache);
    }
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION pkg{};
    pkg.Relationship = RelationProcessorPackage;
    pkg.ProcessorMask = 0xFF;
    recs.push_back(pkg);
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION node{};
    node.Relationship = RelationNumaNode;
    node.ProcessorMask = 0xFF;
    recs.push_back(node);
    // Fails with an error other than the short buffer one, so a retry with a larger buffer is no
    // answer to it.
    if (g_lpi_fails) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    DWORD need = (DWORD)(recs.size() * sizeof recs[0]);
    // The first call, with no buffer or a short one, fails but reports the size needed; the
    // second, with that much room, gets the records.
    if (!buffer || *length < need) {
        *length = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, recs.data(), need);
    *length = need;
    return TRUE;
}

ULONGLONG g_avail;
bool g_mem_fails;
BOOL fake_memory(LPMEMORYSTATUSEX m) {
    if (g_mem_fails) return FALSE;
    // The four amounts differ (g_avail is 3 GiB or 1 GiB in the tests), except that 1 GiB equals
    // the free virtual memory, so the first reading of 3 GiB shows that the right field is used.
    m->ullTotalPhys = 8ull << 30;
    m->ullAvailPhys = g_avail;
    m->ullTotalVirtual = 2ull << 30;
    m->ullAvailVirtual = 1ull << 30;
    return TRUE;
}

TEST_F(QorSys, CoresAndLogicalProcessorsFromTheRecords) {
    g_process_arch = PROCESSOR_ARCHITECTURE_INTEL;
    g_lpi_calls = 0;
    g_lpi_fails = false;
    g_mem_fails = false;
    // 3 GiB and 512 KiB are 3072.5 MiB; the expected 3072 shows that the part below one MiB is
    // dropped.
    g_avail = (3ull << 30) + (512 << 10);
    QorSysSources s{&GetVersionExW, &fake_system_info, nullptr, &fake_lpi, &fake_memory};
    QorSysSetSources(&s);
    EXPECT_EQ(QorGetProcessorCoreCount(), 4u);
    // The set bits of the four core masks: 4 times 2.
    EXPECT_EQ(QorGetLogicalProcessorCoreCount(), 8u);
    EXPECT_GE(g_lpi_calls, 2); // asked for the size, then filled
    EXPECT_EQ(QorGetFreePhyMem(), 3072u);

    // Measured once: later changes are not seen.
    int calls = g_lpi_calls;
    g_avail = 1ull << 30;
    EXPECT_EQ(QorGetFreePhyMem(), 3072u);
    EXPECT_EQ(QorGetLogicalProcessorCoreCount(), 8u);
    EXPECT_EQ(g_lpi_calls, calls);

    // A failed request, or none offered: the processor count of the system information, for both.
    g_lpi_fails = true;
    // Forgets the 4 and 8 measured before, so the failing request is really made.
    QorSysSetSources(&s);
    EXPECT_EQ(QorGetProcessorCoreCount(), 3u);
    EXPECT_EQ(QorGetLogicalProcessorCoreCount(), 3u);
    s.get_logical_processor_information = nullptr;
    QorSysSetSources(&s);
    EXPECT_EQ(QorGetLogicalProcessorCoreCount(), 3u);

    g_mem_fails = true;
    QorSysSetSources(&s);
    // A failed memory request gives 0, not an error or an old figure.
    EXPECT_EQ(QorGetFreePhyMem(), 0u);
}

// Runs on the platform's own sources, restored by SetUp, so it checks relations between the
// figures instead of fixed numbers.
TEST_F(QorSys, FiguresOfThisMachine) {
    DWORD cores = QorGetProcessorCoreCount(), logical = QorGetLogicalProcessorCoreCount();
    EXPECT_GE(cores, 1u);
    EXPECT_GE(logical, cores);
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    EXPECT_EQ(logical, si.dwNumberOfProcessors);
    EXPECT_GT(QorGetFreePhyMem(), 0u);
    EXPECT_TRUE(QorIs64BitOS()); // the default description is AMD64 and this build is 64-bit
}

} // namespace
