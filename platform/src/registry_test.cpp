/*
 * Exercises the Win32 registry calls against a simulated PC whose registry is kept in one text
 * file, registry.ini, under the PC's root. The tests check the values a newly installed machine
 * starts with, then create, read, change and delete keys through handles. Some drop the in-memory
 * state with qor_test_reload_machine, so that later reads must come from the file. One test writes
 * the file by hand to check how its text form is read. The machine must be installed before the
 * first registry call.
 */
#include "qorwin/error.h"
#include "qorwin/registry.h"
#include "qorwin/testhook.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets its own VirtualPC, installed before the body runs, so keys made by one test are
// not there in the next. A test that has to set machine facts first cannot use this fixture,
// because SetUp has already installed the PC.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { pc.install(); }

    // Opens, queries and closes in one go. The result is empty both on failure and when the value
    // is not REG_SZ, so a caller that must tell these apart passes st, which receives the status
    // of the open or, if that succeeded, of the query.
    std::u16string query_sz(HKEY root, const WCHAR* key, const WCHAR* name, LSTATUS* st = nullptr) {
        HKEY k = nullptr;
        LSTATUS s = RegOpenKeyExW(root, key, 0, KEY_READ, &k);
        std::u16string out;
        if (s == ERROR_SUCCESS) {
            // Zero filling matters because a stored string may lack its terminator;
            // out.assign(buf) then still stops at the end of the data.
            WCHAR buf[256] = {};
            DWORD type = 0, size = sizeof buf;
            s = RegQueryValueExW(k, name, nullptr, &type, (LPBYTE)buf, &size);
            if (s == ERROR_SUCCESS && type == REG_SZ) out.assign(buf);
            RegCloseKey(k);
        }
        if (st) *st = s;
        return out;
    }
    std::string store() const { return pc.root() + "/registry.ini"; }
    testkit::VirtualPC pc;
};

const WCHAR* const k_run = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const WCHAR* const k_cv = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const WCHAR* const k_po = u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

// No fact is set beforehand, so these are the values an installed PC has by default.
TEST_F(Registry, StartsWithTheDescriptionsFacts) {
    EXPECT_EQ(query_sz(HKEY_LOCAL_MACHINE, k_po, u"ProductType"), u"WinNT");
    EXPECT_EQ(query_sz(HKEY_LOCAL_MACHINE, k_cv, u"CurrentVersion"), u"6.1");
    EXPECT_EQ(query_sz(HKEY_LOCAL_MACHINE, k_cv, u"CurrentBuildNumber"), u"7601");
    EXPECT_EQ(query_sz(HKEY_LOCAL_MACHINE, k_cv, u"CSDVersion"), u"Service Pack 1");
    EXPECT_EQ(query_sz(HKEY_LOCAL_MACHINE, k_cv, u"InstallType"), u"Client");
    EXPECT_EQ(query_sz(HKEY_LOCAL_MACHINE, k_cv, u"SystemRoot"), u"C:\\Windows");
    LSTATUS st;
    query_sz(HKEY_LOCAL_MACHINE, k_cv, u"IsQorWpe", &st);
    EXPECT_EQ(st, ERROR_FILE_NOT_FOUND);
    // query_sz closed the key after the failed query, so this also expects a successful
    // RegCloseKey to leave the last error alone.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // The empty name asks for the default value. The status is the same whether the key or only
    // that value is absent, so either satisfies the check.
    query_sz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", u"",
             &st);
    EXPECT_EQ(st, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(store())); // reads do not write the store
}

// Uses its own VirtualPC rather than the fixture, since the facts have to be set before install()
// for the registry to be seeded from them.
TEST(RegistrySeed, FollowsWindowsFacts) {
    testkit::VirtualPC pc;
    pc.set("Windows", "Version", "5.2.3790");
    pc.set("Windows", "ProductType", "server");
    pc.set("Windows", "WinPE", "1");
    pc.set("Windows", "ServicePack", "");
    pc.set("Windows", "Edition", "ServerStandard");
    pc.set("Windows", "SystemFolder", "X:\\windows\\system32");
    pc.install();
    // Returns different markers for a missing key and a missing value, so a failed comparison
    // shows which step went wrong.
    auto sz = [](const WCHAR* key, const WCHAR* name) {
        HKEY k;
        WCHAR buf[64] = {};
        DWORD size = sizeof buf;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return std::u16string(u"(no key)");
        LSTATUS s = RegQueryValueExW(k, name, nullptr, nullptr, (LPBYTE)buf, &size);
        RegCloseKey(k);
        return s == ERROR_SUCCESS ? std::u16string(buf) : std::u16string(u"(none)");
    };
    EXPECT_EQ(sz(k_po, u"ProductType"), u"ServerNT");
    // Only the first two parts of the version are kept: 5.2.3790 gives 5.2.
    EXPECT_EQ(sz(k_cv, u"CurrentVersion"), u"5.2");
    EXPECT_EQ(sz(k_cv, u"InstallType"), u"WindowsPE");
    // The value has to be absent, not present and empty: the marker (none) comes back only when
    // the query itself fails.
    EXPECT_EQ(sz(k_cv, u"CSDVersion"), u"(none)");
    EXPECT_EQ(sz(k_cv, u"EditionID"), u"ServerStandard");
    // The system root is the system folder without its last component: X:\windows\system32 gives
    // X:\windows.
    EXPECT_EQ(sz(k_cv, u"SystemRoot"), u"X:\\windows");
    // What counts here is that the key exists; no value in it is read.
    HKEY k;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, KEY_READ, &k),
        ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(Registry, RoundTripAcrossHandlesAndReloads) {
    HKEY run = nullptr;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, k_run, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_WRITE, nullptr, &run, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
    const std::u16string tray = u"C:\\Program Files\\Tolvan\\TolvanTray.exe";
    // The size is in bytes and includes the terminator: 38 characters plus one, times two, is 78.
    ASSERT_EQ(RegSetValueExW(run, u"TolvanTray", 0, REG_SZ, (const BYTE*)tray.c_str(),
                             (DWORD)((tray.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(run), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(run), ERROR_INVALID_HANDLE); // a closed handle stays closed

    // The same path in other letter case must reach the existing key, which the disposition
    // proves: a case-sensitive lookup would report a newly created one.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MICROSOFT\\windows\\currentversion\\run", 0,
                              nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &run, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
    RegCloseKey(run);

    qor_test_reload_machine(); // as another process would start
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\microsoft\\WINDOWS\\CurrentVersion\\RUN", 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    // With a null buffer the query succeeds and reports only the type and the size needed, here 78
    // bytes, from which the real buffer is sized.
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(k, u"tolvantray", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(size, (tray.size() + 1) * sizeof(WCHAR));
    std::vector<WCHAR> buf(size / 2);
    // Eight bytes cannot hold the 78 stored, so the call must fail and still put the needed size
    // into small. A separate variable keeps size intact for the full read below.
    DWORD small = 8;
    EXPECT_EQ(RegQueryValueExW(k, u"TolvanTray", nullptr, &type, (LPBYTE)buf.data(), &small),
              ERROR_MORE_DATA);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(small, size);
    ASSERT_EQ(RegQueryValueExW(k, u"TolvanTray", nullptr, &type, (LPBYTE)buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf.data()), tray);
    RegCloseKey(k);

    // Deleting the value.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, k_run, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &run,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(run, u"TOLVANTRAY"), ERROR_SUCCESS);
    // The second delete, in another case than the first, proves that the value is gone and that
    // both spellings meant the same one.
    EXPECT_EQ(RegDeleteValueW(run, u"TolvanTray"), ERROR_FILE_NOT_FOUND);
    // A query writes to its size argument, so the capacity is set again before the buffer is
    // reused.
    size = sizeof(WCHAR) * buf.size();
    EXPECT_EQ(RegQueryValueExW(run, u"TolvanTray", nullptr, &type, (LPBYTE)buf.data(), &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(run);
}

// Writes values whose names or data could be mistaken for ini syntax, reloads from the file and
// expects each type and byte sequence back unchanged.
TEST_F(Registry, ValuesKeepTheirBytesAndTypes) {
    HKEY k;
    // The key name holds brackets, a percent sign and a space, which must survive being written as
    // a section name.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Odd ]Key% [x]", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    struct Case {
        std::u16string name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // Turns a string into its UTF-16 bytes. With nul false the terminator is left out, so "abc"
    // gives 6 bytes instead of 8.
    auto sz = [](std::u16string s, bool nul = true) {
        std::vector<BYTE> b((s.size() + (nul ? 1 : 0)) * 2);
        memcpy(b.data(), s.c_str(), b.size());
        return b;
    };
    // Data is not normalised to its type: a REG_DWORD of two bytes, a string without terminator
    // and a lone surrogate all have to come back as given. Strings with inner NULs are built with
    // an explicit length, because the literal alone would end at the first NUL.
    std::vector<Case> cases = {
        {u"IsSimulate", REG_DWORD, {1, 0, 0, 0}},
        {u"Big", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"Blob", REG_BINARY, {0, 0xFF, 0x0D, 0x0A, 0x5B}},
        {u"EmptyBlob", REG_BINARY, {}},
        {u"Lines", REG_SZ, sz(u"one\r\n[Evil]\r\nx=1")},
        {u"Blanks", REG_SZ, sz(u"  padded %41 ;x  ")},
        {u"Quoted", REG_SZ, sz(u"\"q\"")},
        {u"NoNul", REG_SZ, sz(u"abc", false)},
        {u"InnerNul", REG_SZ, sz(std::u16string(u"a\0b", 3))},
        {u"Lone", REG_SZ, sz(u"x\xD800y")},
        {u"a=b", REG_SZ, sz(u"eq")},
        {u" spaced ", REG_SZ, sz(u"sp")},
        {u"[sec]", REG_SZ, sz(u"br")},
        {u";c", REG_SZ, sz(u"semi")},
        {u"@", REG_SZ, sz(u"at")},
        {u"", REG_SZ, sz(u"default")},
        {u"Multi", REG_MULTI_SZ, sz(std::u16string(u"a\0b\0", 4))},
        {u"Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"ShortDword", REG_DWORD, {1, 2}},
    };
    for (const auto& t : cases)
        ASSERT_EQ(RegSetValueExW(k, t.name.c_str(), 0, t.type, t.data.data(), (DWORD)t.data.size()),
                  ERROR_SUCCESS);
    RegCloseKey(k);
    qor_test_reload_machine();
    // Opened in other letter case, so the lookup must ignore case for keys loaded from the file
    // too.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\odd ]key% [X]", 0, KEY_READ, &k), ERROR_SUCCESS);
    for (const auto& t : cases) {
        SCOPED_TRACE(qor_to_utf8(t.name));
        BYTE buf[64];
        // Type 99 is none of the types used, so a query that failed to set it would show. The size
        // is reset each round because the call replaces it with the stored length; the longest
        // case takes 36 of the 64 bytes.
        DWORD type = 99, size = sizeof buf;
        ASSERT_EQ(RegQueryValueExW(k, t.name.c_str(), nullptr, &type, buf, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, t.type);
        EXPECT_EQ(std::vector<BYTE>(buf, buf + size), t.data);
    }
    // NULL and "" both name the default value.
    WCHAR def[16];
    DWORD size = sizeof def;
    ASSERT_EQ(RegQueryValueExW(k, nullptr, nullptr, nullptr, (LPBYTE)def, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(def), u"default");
    RegCloseKey(k);
    // The store is one readable file; no value line could open a section.
    std::string text = testkit::read_file(store());
    // The value Lines contains a line break followed by [Evil]. Written raw, it would start a
    // section of that name on the next load.
    EXPECT_EQ(text.find("\n[Evil]"), std::string::npos);
    EXPECT_NE(text.find("IsSimulate=dword:00000001"), std::string::npos);
}

TEST_F(Registry, Errors) {
    // Starts out non-null so that the check below proves a failed open clears the output handle.
    HKEY k = (HKEY)1;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\BurnTestKey", 0, KEY_READ, &k),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW((HKEY)0x4242, u"x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    // HKEY_USERS is not among the roots accepted here and is refused like an unknown handle.
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\V", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_NOT_SUPPORTED);

    // A key opened for reading refuses changes.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, k_cv, 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(k, u"IsQorWpe", 0, REG_DWORD, (const BYTE*)&one, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // CurrentVersion does exist, so the refusal comes from the handle's access rights and not from
    // a missing value.
    EXPECT_EQ(RegDeleteValueW(k, u"CurrentVersion"), ERROR_ACCESS_DENIED);
    BYTE buf[4];
    // A data buffer without a size pointer is refused, as the call could not know how much fits.
    EXPECT_EQ(RegQueryValueExW(k, u"CurrentVersion", nullptr, nullptr, buf, nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(k);

    // A hand-written store with a damaged value.
    testkit::write_file(store(), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dovrane\\qorvss]\n"
                                 "Result=sz:\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\n"
                                 "Bad=what:ever\n");
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dovrane", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k); // a key with only subkeys in the file exists
    EXPECT_EQ(query_sz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dovrane\\qorvss", u"Result"),
              u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
    LSTATUS st;
    // An unknown type prefix spoils only its own value: Result in the same section was still
    // readable, and Bad reports ERROR_BADDB instead of looking absent.
    query_sz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dovrane\\qorvss", u"Bad", &st);
    EXPECT_EQ(st, ERROR_BADDB);
}

TEST_F(Registry, SubkeysEnumerateAndDelete) {
    HKEY base, k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dovrane", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &base, nullptr),
              ERROR_SUCCESS);
    // The second path creates three levels in one call, so missing parents must be made on the
    // way.
    for (const WCHAR* n : {u"qorvss", u"Alpha\\Deep\\Deeper", u"beta"}) {
        ASSERT_EQ(RegCreateKeyExW(base, n, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        // The length is counted in characters. It goes in as the capacity and comes back as the
        // name's length without terminator, so it has to be set again for each index.
        DWORD n = 64;
        LSTATUS s = RegEnumKeyExW(base, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(s, ERROR_SUCCESS);
        EXPECT_EQ(n, std::u16string(name).size());
        names.emplace_back(name);
    }
    // Only direct children are listed, so Deep is missing, and the order is alphabetical, not that
    // of creation.
    EXPECT_EQ(names, std::vector<std::u16string>({u"Alpha", u"beta", u"qorvss"}));
    WCHAR tiny[3];
    DWORD n = 3;
    // Index 2 is qorvss, whose six characters do not fit into three.
    EXPECT_EQ(RegEnumKeyExW(base, 2, tiny, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    EXPECT_EQ(RegDeleteKeyW(base, u"Alpha"), ERROR_ACCESS_DENIED); // it has subkeys
    // This handle is kept open across the deletion, so the calls below can check that it reports
    // ERROR_KEY_DELETED instead of bringing the key back.
    ASSERT_EQ(RegOpenKeyExW(base, u"qorvss", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(base, u"QORVSS"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(base, u"qorvss"), ERROR_FILE_NOT_FOUND);
    DWORD v = 5;
    EXPECT_EQ(RegSetValueExW(k, u"Result", 0, REG_DWORD, (const BYTE*)&v, 4), ERROR_KEY_DELETED);
    BYTE buf[8];
    DWORD size = 8;
    EXPECT_EQ(RegQueryValueExW(k, u"Result", nullptr, nullptr, buf, &size), ERROR_KEY_DELETED);
    RegCloseKey(k);
    // An empty subkey name means the key itself, and a root must not be deletable.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
    RegCloseKey(base);
}

} // namespace
