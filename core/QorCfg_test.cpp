/*
 * Checks CQorCfg against a real INI file in a temporary folder. The tests write through the class
 * and look at the stored text with a direct platform read, so that a setter and a getter with
 * matching errors cannot hide each other. They also cover defaults, refused names and line ends,
 * damaged binary values, and the way lists of sections and keys are split. A new fixture is made
 * for each test, so each starts without a settings file.
 */
#include "QorCfg.h"
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <cstring>

namespace {

// A host path as the system sees it: through Z:, the host root.
CString win(const std::string& host) {
    // "/tmp/x" becomes "Z:\tmp\x".
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)c;
    return CString(w);
}

// The member order matters: file is made from dir, and cfg from file. The folder is declared first
// and so is destroyed last.
struct CfgTest : ::testing::Test {
    testkit::TempDir dir;
    std::string file = dir.file("Settings.ini");
    CQorCfg cfg{win(file)};

    std::string text() { return testkit::read_file(file); }
    // The value as written in the file, read back raw through the platform.
    CString raw(const WCHAR* section, const WCHAR* key) {
        // Goes past the getters of the class, so the written format itself is compared. The
        // "<missing>" default tells an absent key from an empty value.
        WCHAR buf[256] = {};
        GetPrivateProfileStringW(section, key, u"<missing>", buf, 256, cfg.GetFileName());
        return CString(buf);
    }
};

TEST_F(CfgTest, Int32WriteFormats) {
    struct Case {
        BOOL hex, isSigned;
        const WCHAR* text;
    } cases[] = {{TRUE, FALSE, u"0xFFFFFFFF"},
                 {TRUE, TRUE, u"0xFFFFFFFF"},
                 {FALSE, TRUE, u"-1"},
                 {FALSE, FALSE, u"4294967295"}};
    // One value, -1, shows the difference between the formats, and each must read back as -1. The
    // default 7 would show up if the text did not scan.
    for (const Case& c : cases) {
        ASSERT_TRUE(cfg.SetInt32Value(u"Trace", u"Out", -1, c.hex, c.isSigned));
        EXPECT_EQ(raw(u"Trace", u"Out"), c.text);
        EXPECT_EQ(cfg.GetInt32Value(u"Trace", u"Out", 7, c.hex, c.isSigned), -1);
    }
}

TEST_F(CfgTest, Int64WriteFormats) {
    ASSERT_TRUE(cfg.SetInt64Value(u"S", u"k", 1, TRUE, FALSE));
    EXPECT_EQ(raw(u"S", u"k"), u"0x0000000000000001");
    // The smallest value has no positive counterpart, so it checks that the sign and all 19 digits
    // survive.
    ASSERT_TRUE(cfg.SetInt64Value(u"S", u"k", INT64_MIN, FALSE, TRUE));
    EXPECT_EQ(raw(u"S", u"k"), u"-9223372036854775808");
    EXPECT_EQ(cfg.GetInt64Value(u"S", u"k", 0, FALSE, TRUE), INT64_MIN);
    ASSERT_TRUE(cfg.SetInt64Value(u"S", u"k", -1, FALSE, FALSE));
    EXPECT_EQ(raw(u"S", u"k"), u"18446744073709551615");
    // The value fills both 32-bit halves with different digits, so a lost or swapped half would
    // show.
    ASSERT_TRUE(cfg.SetInt64Value(u"S", u"k", (INT64)0x123456789ABCDEF0ull, TRUE, TRUE));
    EXPECT_EQ(raw(u"S", u"k"), u"0x123456789ABCDEF0");
    EXPECT_EQ(cfg.GetInt64Value(u"S", u"k", 0, TRUE, TRUE), (INT64)0x123456789ABCDEF0ull);
}

TEST_F(CfgTest, NumberReads) {
    // The default is 7 throughout: it is expected for a missing key, an empty value and text
    // without a number, while "12abc" still gives its leading 12.
    struct Case {
        const WCHAR* text; // nullptr: key missing
        BOOL hex, isSigned;
        int expected;
    } cases[] = {
        {nullptr, TRUE, FALSE, 7},    {u"1F", TRUE, FALSE, 31},
        {u"0x1f", TRUE, FALSE, 31},   {u"zz", TRUE, FALSE, 7},
        {u"", FALSE, TRUE, 7},        {u"12abc", FALSE, TRUE, 12},
        {u"-5", FALSE, TRUE, -5},     {u"4294967295", FALSE, FALSE, -1},
        {u"  42  ", FALSE, TRUE, 42},
    };
    for (const Case& c : cases) {
        // Takes away the value of the case before, so that a null text really tests a missing key.
        cfg.RemoveKey(u"Trace", u"Out");
        if (c.text) {
            ASSERT_TRUE(cfg.SetStringValue(u"Trace", u"Out", c.text));
        }
        EXPECT_EQ(cfg.GetInt32Value(u"Trace", u"Out", 7, c.hex, c.isSigned), c.expected)
            << (c.text ? qor_to_utf8(c.text) : "missing");
    }
}

TEST_F(CfgTest, Doubles) {
    // No key exists yet; the default itself comes back rounded to six decimals.
    EXPECT_DOUBLE_EQ(cfg.GetDoubleValue(u"S", u"d", 0.1234567), 0.123457);
    ASSERT_TRUE(cfg.SetDoubleValue(u"S", u"d", 2.5));
    EXPECT_EQ(raw(u"S", u"d"), u"2.500000");
    EXPECT_DOUBLE_EQ(cfg.GetDoubleValue(u"S", u"d", 0), 2.5);
    cfg.SetStringValue(u"S", u"d", u"x");
    // Text that is present but not a number gives 0.0, not the default 1.0.
    EXPECT_DOUBLE_EQ(cfg.GetDoubleValue(u"S", u"d", 1.0), 0.0);
    cfg.SetStringValue(u"S", u"d", u"-1e3");
    EXPECT_DOUBLE_EQ(cfg.GetDoubleValue(u"S", u"d", 1.0), -1000.0);
}

TEST_F(CfgTest, Guids) {
    GUID g;
    // Filled with a pattern, so that the zeros expected next prove the getter wrote to its output.
    memset(&g, 0xAA, sizeof g);
    EXPECT_TRUE(cfg.GetGuidValue(u"S", u"g", g)); // missing: the all-zero GUID
    EXPECT_EQ(g, GUID{});
    const GUID v = {0x3A6B060D, 0xB934, 0x4E4D, {0xA5, 0xE6, 0x41, 0xD3, 0x17, 0x6E, 0x3F, 0xE7}};
    ASSERT_TRUE(cfg.SetGuidValue(u"S", u"g", v));
    EXPECT_EQ(raw(u"S", u"g"), u"{3A6B060D-B934-4E4D-A5E6-41D3176E3FE7}");
    EXPECT_TRUE(cfg.GetGuidValue(u"S", u"g", g));
    EXPECT_EQ(g, v);
    // At this point g still holds the valid GUID, so the failed read has to clear it.
    cfg.SetStringValue(u"S", u"g", u"{3A6B060D-B934}");
    EXPECT_FALSE(cfg.GetGuidValue(u"S", u"g", g));
    EXPECT_EQ(g, GUID{});
}

TEST_F(CfgTest, Strings) {
    CString s;
    ASSERT_TRUE(cfg.SetStringValue(u"S", u"v", u"  abc  "));
    cfg.GetStringValue(u"S", u"v", s, u"def");
    EXPECT_EQ(s, u"abc");
    cfg.GetStringValue(u"S", u"missing", s, u" def ");
    EXPECT_EQ(s, u"def");
    cfg.GetStringValue(u"S", u"missing", s, nullptr);
    EXPECT_EQ(s, u"");
    // 5000 characters are stored, but the read buffer has 4096 places including the closing zero,
    // so 4095 come back.
    std::u16string longValue(5000, u'x');
    ASSERT_TRUE(cfg.SetStringValue(u"S", u"long", longValue.c_str()));
    cfg.GetStringValue(u"S", u"long", s, u"");
    EXPECT_EQ(s.GetLength(), 4095);
    // A null text must store an empty value; had it removed the key, raw would return "<missing>".
    ASSERT_TRUE(cfg.SetStringValue(u"S", u"empty", nullptr));
    EXPECT_EQ(raw(u"S", u"empty"), u"");
}

TEST_F(CfgTest, LineEndsCannotInjectKeys) {
    // Written as it stands, this value would add a section and a key of its own.
    EXPECT_FALSE(cfg.SetStringValue(u"S", u"v", u"1\r\n[Evil]\r\nkey=2"));
    EXPECT_FALSE(cfg.SetStringValue(u"S", u"v", u"1\nkey=2"));
    CAtlArray<CString> names;
    cfg.GetSectionNames(names);
    // Zero sections, not even S: the refusal comes before the file is touched.
    EXPECT_EQ(names.GetCount(), 0u);
}

TEST_F(CfgTest, EmptyNamesLeaveTheFileAlone) {
    // Gives the file something to lose: a null key handed to the platform would delete section S.
    ASSERT_TRUE(cfg.SetStringValue(u"S", u"k", u"v"));
    std::string before = text();
    const WCHAR* bad[] = {nullptr, u""};
    for (const WCHAR* n : bad) {
        EXPECT_FALSE(cfg.SetInt32Value(n, u"k", 1, FALSE, TRUE));
        EXPECT_FALSE(cfg.SetInt32Value(u"S", n, 1, FALSE, TRUE));
        EXPECT_FALSE(cfg.SetStringValue(n, u"k", u"x"));
        EXPECT_FALSE(cfg.SetDoubleValue(u"S", n, 1.0));
        EXPECT_FALSE(cfg.SetInt64Value(u"S", n, 1, TRUE, TRUE));
        EXPECT_FALSE(cfg.RemoveKey(u"S", n));
        EXPECT_FALSE(cfg.RemoveSection(n));
        EXPECT_EQ(cfg.GetInt32Value(u"S", n, 9, FALSE, TRUE), 9);
        EXPECT_EQ(cfg.GetInt64Value(n, u"k", 9, FALSE, TRUE), 9);
        CString s;
        cfg.GetStringValue(n, u"k", s, u" d ");
        EXPECT_EQ(s, u"d");
    }
    // The whole text is compared, so a change anywhere in the file would be noticed.
    EXPECT_EQ(text(), before);
}

TEST_F(CfgTest, BinaryValues) {
    const BYTE data[] = {0x01, 0xAB, 0xFF, 0x00};
    ASSERT_TRUE(cfg.SetBinaryValue(u"S", u"b", data, sizeof data));
    EXPECT_EQ(raw(u"S", u"b"), u"01ABFF00AB"); // checksum: low byte of 0x01 + 0xAB + 0xFF
    BYTE back[4] = {};
    EXPECT_TRUE(cfg.GetBinaryValue(u"S", u"b", back, sizeof back));
    EXPECT_EQ(memcmp(back, data, 4), 0);
    // The stored value has four bytes; asking for three must fail instead of returning a part.
    EXPECT_FALSE(cfg.GetBinaryValue(u"S", u"b", back, 3)); // wrong length
    cfg.SetStringValue(u"S", u"b", u"01ABFF00AE");         // wrong checksum
    EXPECT_FALSE(cfg.GetBinaryValue(u"S", u"b", back, sizeof back));
    EXPECT_FALSE(cfg.SetBinaryValue(u"S", u"b", nullptr, 4));
    EXPECT_FALSE(cfg.SetBinaryValue(u"S", u"b", data, 0));
}

TEST_F(CfgTest, SectionsAndNames) {
    // Four lines: a plain one, one without '=', one without a key and a second a. Two entries
    // remain, because "=c" is skipped and the later a=2 replaces a=1.
    ASSERT_TRUE(cfg.SetSection(u"Map", u"a=1\0b\0=c\0a=2\0"));
    CAtlMap<CString, CString> map;
    cfg.GetSection(u"Map", map);
    EXPECT_EQ(map.GetCount(), 2u);
    CString v;
    EXPECT_TRUE(map.Lookup(u"a", v));
    EXPECT_EQ(v, u"2");
    EXPECT_TRUE(map.Lookup(u"b", v));
    EXPECT_EQ(v, u"");

    cfg.SetStringValue(u"Other", u"x", u"1");
    cfg.SetStringValue(u"Other", u"y", u"2");
    CAtlArray<CString> names;
    names.Add(u"kept");
    cfg.GetSectionNames(names);
    ASSERT_EQ(names.GetCount(), 3u); // appended, not emptied
    EXPECT_EQ(names[1], u"Map");
    EXPECT_EQ(names[2], u"Other");
    CAtlArray<CString> keys;
    // The section was written as "Other"; names are matched without regard to case.
    cfg.GetKeyNames(u"other", keys);
    ASSERT_EQ(keys.GetCount(), 2u);
    EXPECT_EQ(keys[0], u"x");

    EXPECT_TRUE(cfg.RemoveAllKeys(u"Other"));
    // Emptied by hand, since GetKeyNames appends and the two old names would still be counted.
    keys.RemoveAll();
    cfg.GetKeyNames(u"Other", keys);
    EXPECT_EQ(keys.GetCount(), 0u);
    names.RemoveAll();
    cfg.GetSectionNames(names);
    EXPECT_EQ(names.GetCount(), 2u); // the emptied section stays
    EXPECT_TRUE(cfg.RemoveSection(u"Other"));
    names.RemoveAll();
    cfg.GetSectionNames(names);
    EXPECT_EQ(names.GetCount(), 1u);

    WCHAR buf[64];
    // The overload with a raw buffer returns a character count, and 0 for a null buffer or a size
    // of zero.
    DWORD n = cfg.GetSection(u"Map", buf, 64);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(cfg.GetSection(u"Map", nullptr, 64), 0u);
    EXPECT_EQ(cfg.GetSection(u"Map", buf, 0), 0u);
}

TEST_F(CfgTest, CopiesKeepThePath) {
    cfg.SetInt32Value(u"S", u"n", 5, FALSE, TRUE);
    // Constructor copy, assignment and a path built by SetFileName must all lead to the same file.
    CQorCfg copy(cfg);
    CQorCfg assigned;
    assigned = cfg;
    EXPECT_EQ(copy.GetInt32Value(u"S", u"n", 0, FALSE, TRUE), 5);
    EXPECT_EQ(assigned.GetInt32Value(u"S", u"n", 0, FALSE, TRUE), 5);
    CQorCfg formatted;
    formatted.SetFileName(u"%s%s", CString(win(dir.path() + "/")), CString(u"Settings.ini"));
    EXPECT_EQ(formatted.GetFileName(), cfg.GetFileName());
}

} // namespace
