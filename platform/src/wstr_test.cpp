// UTF-16 text: the ignore-case table, the wide runtime, UTF-8 and the code pages.
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Sets TOLVAN_ACP for one scope (the machine reads it with its description).
struct AnsiPage {
    // The variable is set before the reload, because the reload is the moment the machine picks it
    // up. In the other order GetACP would still report the former page.
    explicit AnsiPage(const char* cp) {
        setenv("TOLVAN_ACP", cp, 1);
        testkit::reload_machine();
    }
    // Removes the variable rather than restoring an earlier value, then reloads. An inner scope
    // that ends would therefore drop the page of an outer one too, so keep these scopes one after
    // another and not nested.
    ~AnsiPage() {
        unsetenv("TOLVAN_ACP");
        testkit::reload_machine();
    }
};

TEST(IgnoreCase, UpperCaseTable) {
    setlocale(LC_ALL, "C"); // the table never follows the process's locale
    // Each mapping is one unit to one unit. U+00DF stays as it is, since its full upper case is
    // two letters, both small sigmas (U+03C3 and the final U+03C2) meet in U+03A3, and surrogate
    // halves pass through unchanged.
    struct {
        WCHAR c, up;
    } cases[] = {{u'a', u'A'},           {u'z', u'Z'},           {u'A', u'A'},
                 {u'1', u'1'},           {u'\u00e9', u'\u00c9'}, {u'\u00ff', u'\u0178'},
                 {u'\u00df', u'\u00df'}, {u'\u03c3', u'\u03a3'}, {u'\u03c2', u'\u03a3'},
                 {u'\u0436', u'\u0416'}, {u'\u0101', u'\u0100'}, {u'\u4e2d', u'\u4e2d'},
                 {0xD83D, 0xD83D},       {0xDE00, 0xDE00},       {u'\uff41', u'\uff21'}};
    for (auto& c : cases) {
        EXPECT_EQ(qor_upcase(c.c), c.up) << std::hex << (int)c.c;
        EXPECT_EQ(towupper16(c.c), c.up);
    }
    EXPECT_EQ(qor_lowcase(u'\u00c9'), u'\u00e9');
    EXPECT_EQ(towlower16(u'Q'), u'q');
}

TEST(IgnoreCase, Compare) {
    struct {
        std::u16string a, b;
        // The expected sign only: -1, 0 or 1.
        int want;
    } cases[] = {
        {u"abc", u"ABC", 0},
        {u"D\u00e9j\u00e0 vu", u"D\u00c9J\u00c0 VU", 0},
        {u"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", u"\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2", 0},
        {u"\u0416\u0443\u043a", u"\u0436\u0423\u041a", 0},
        {u"a", u"b", -1},
        {u"B", u"a", 1},
        {u"ab", u"ABC", -1},
        {u"", u"", 0},
        {u"_", u"a", 1}, // upper-case ordinal order: '_' (0x5F) sorts after 'A' (0x41)
        {u"Stra\u00dfe", u"STRASSE", 1},
        {u"\U0001F600", u"\U0001F601", -1},
    };
    // Four functions must agree on every row. Ordering is by upper-cased unit, and a prefix sorts
    // first, so "ab" comes before "ABC". In the sharp s row the first difference is at index 4,
    // where 0xDF is above 'S' (0x53), which gives 1. The two emoji share the high surrogate 0xD83D
    // and differ in the low one, 0xDE00 against 0xDE01.
    for (auto& c : cases) {
        int r = qor_icmp(c.a, c.b);
        EXPECT_EQ(r < 0 ? -1 : r > 0 ? 1 : 0, c.want) << "case " << (&c - cases);
        EXPECT_EQ(qor_iequal(c.a, c.b), c.want == 0);
        int w = _wcsicmp(c.a.c_str(), c.b.c_str());
        EXPECT_EQ(w < 0 ? -1 : w > 0 ? 1 : 0, c.want);
        int l = lstrcmpiW(c.a.c_str(), c.b.c_str());
        EXPECT_EQ(l < 0 ? -1 : l > 0 ? 1 : 0, c.want);
    }
    // Seven characters cover "FILE000" on both sides and are equal; the eighth compares '1' with
    // '2', so the next call is negative.
    EXPECT_EQ(_wcsnicmp(u"FILE0001.VYX", u"file0002.vyx", 7), 0);
    EXPECT_LT(_wcsnicmp(u"FILE0001.VYX", u"file0002.vyx", 8), 0);
    EXPECT_EQ(_strnicmp("/Store", "/sTORE x", 6), 0);
    EXPECT_NE(_stricmp("abc", "abd"), 0);
    EXPECT_EQ(_stricmp("ABC", "abc"), 0);
    // A null pointer compares as an empty string here instead of crashing.
    EXPECT_EQ(_wcsicmp(nullptr, u""), 0);
}

TEST(IgnoreCase, SortOrderFindsEveryName) {
    // Directory areas are sorted with lstrcmpiW and searched in binary: the order must be total and
    // consistent with equality.
    std::vector<std::u16string> names = {
        u"readme.TXT", u"\u00c9cole",         u"_tmp", u"Zeta", u"alpha", u"ALPHA2", u"\u00e9cole2", u"[x]",
        u"~bak",       u"\u0436\u0443\u043a", u"a b"};
    auto less = [](const std::u16string& a, const std::u16string& b) {
        return lstrcmpiW(a.c_str(), b.c_str()) < 0;
    };
    std::sort(names.begin(), names.end(), less);
    // The strict less-than also shows that no two names tie, which the exact spelling check after
    // the search depends on.
    for (size_t i = 0; i + 1 < names.size(); ++i)
        EXPECT_LT(lstrcmpiW(names[i].c_str(), names[i + 1].c_str()), 0);
    for (auto& n : names) {
        // The search uses an upper-cased copy, so a hit is possible only if the order ignores case
        // just as the sort did. For example "README.TXT" has to land on "readme.TXT".
        std::u16string probe = n;
        _wcsupr(probe.data());
        // lower_bound gives the first name that is not less than the probe, which need not be
        // equal to it; hence the separate equality check below.
        auto it = std::lower_bound(names.begin(), names.end(), probe, less);
        ASSERT_NE(it, names.end());
        EXPECT_EQ(lstrcmpiW(it->c_str(), probe.c_str()), 0);
        EXPECT_EQ(*it, n);
    }
}

TEST(WideRuntime, CopyAndConcatenate) {
    // Room for five characters and the terminator.
    WCHAR buf[6];
    EXPECT_EQ(wcscpy_s(buf, 6, u"abcde"), 0);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    // Six characters need seven units. The call fails and leaves an empty string, not a cut one,
    // so callers can't go on to use half a path.
    EXPECT_EQ(wcscpy_s(buf, 6, u"abcdef"), ERANGE);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(wcscpy_s(buf, 6, nullptr), EINVAL);
    EXPECT_EQ(wcscpy_s(buf, 0, u"a"), EINVAL);

    // A count below the source length is an intended cut and succeeds with a terminator added.
    // _TRUNCATE asks for as much as fits and reports the cut as STRUNCATE, while a plain count of
    // 6 would need seven units and fails with ERANGE.
    EXPECT_EQ(wcsncpy_s(buf, 6, u"abcdefgh", 3), 0);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(wcsncpy_s(buf, 6, u"abcdefgh", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_EQ(wcsncpy_s(buf, 6, u"abcdefgh", 6), ERANGE);
    EXPECT_EQ(buf[0], 0);

    // The failed call above emptied the buffer, so the concatenation cases need a fresh start: 2 +
    // 3 characters and the terminator fill it exactly, and one more character fails.
    wcscpy_s(buf, 6, u"ab");
    EXPECT_EQ(wcscat_s(buf, 6, u"cde"), 0);
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_EQ(wcscat_s(buf, 6, u"f"), ERANGE);
    EXPECT_EQ(buf[0], 0);

    // Filled with 'x' so that units the copy doesn't touch can be told from the zeros it writes.
    // With a count of 5, "ab" is padded by three zeros and the sixth unit stays 'x'.
    WCHAR pad[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
    wcsncpy(pad, u"ab", 5);
    EXPECT_EQ(std::u16string(pad, 6), std::u16string(u"ab\0\0\0x", 6));
    WCHAR cat[16] = u"C:\\";
    wcscat(cat, u"Boot");
    // The count of 4 takes the backslash and "BCD"; wcsncat then adds its own terminator. The
    // total is 3 + 4 + 4 = 11 units.
    wcsncat(cat, u"\\BCDxyz", 4);
    EXPECT_EQ(std::u16string(cat), u"C:\\Boot\\BCD");
    EXPECT_EQ(wcslen(cat), 11u);
    EXPECT_EQ(wcsnlen(cat, 4), 4u);
    EXPECT_EQ(lstrlenW(nullptr), 0);

    WCHAR* dup = _wcsdup(u"dup\u00e9");
    ASSERT_NE(dup, nullptr);
    // Both case functions change the buffer in place and return it, so dup still owns the memory
    // that is freed below.
    EXPECT_EQ(std::u16string(_wcsupr(dup)), u"DUP\u00c9");
    EXPECT_EQ(std::u16string(_wcslwr(dup)), u"dup\u00e9");
    free(dup);
}

TEST(WideRuntime, Search) {
    const WCHAR* s = u"C:\\dir\\file.vyx";
    EXPECT_EQ(wcschr(s, u'\\'), s + 2);
    EXPECT_EQ(wcsrchr(s, u'\\'), s + 6);
    EXPECT_EQ(wcschr(s, u'?'), nullptr);
    // The terminator counts as part of the string for this search, so looking for 0 finds index
    // 15, the end of the 15 characters.
    EXPECT_EQ(wcschr(s, 0), s + 15);
    EXPECT_EQ(wcsstr(s, u"file"), s + 7);
    EXPECT_EQ(wcsstr(s, u"FILE"), nullptr);
    EXPECT_EQ(wcsstr(s, u""), s);
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    // Plain comparison goes by unit value: 0xE9 is above 'z' (0x7A), whatever a dictionary order
    // would say.
    EXPECT_GT(wcscmp(u"\u00e9", u"z"), 0);
    EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
    EXPECT_LT(lstrcmpW(u"A", u"a"), 0);
}

TEST(WideRuntime, Classes) {
    for (WCHAR c : {u' ', u'\t', u'\r', u'\n', u'\v', u'\f'}) EXPECT_TRUE(iswspace16(c));
    // The no-break space U+00A0 is not white space here, so it is not a separator for code that
    // splits on this function.
    for (WCHAR c : {u'a', u'\u00a0', u'\0', u'_'}) EXPECT_FALSE(iswspace16(c));
    for (WCHAR c : {u'a', u'Z', u'\u00e9', u'\u0416', u'\u4e2d'}) EXPECT_TRUE(iswalpha16(c)) << (int)c;
    // The multiplication sign U+00D7 lies among the accented Latin letters, so a simple range test
    // would take it for a letter.
    for (WCHAR c : {u'1', u' ', u':', u'\\', u'\u00d7'}) EXPECT_FALSE(iswalpha16(c)) << (int)c;
    EXPECT_TRUE(iswdigit16(u'7'));
    EXPECT_FALSE(iswdigit16(u'\u0663')); // only ASCII digits count in decimal texts
    EXPECT_TRUE(iswxdigit16(u'f'));
    EXPECT_FALSE(iswxdigit16(u'g'));
}

TEST(WideRuntime, Numbers) {
    struct {
        const WCHAR* s;
        int64_t i32, i64;
    } cases[] = {
        {u"42", 42, 42},
        {u"  -42abc", -42, -42},
        {u"+7", 7, 7},
        {u"abc", 0, 0},
        {u"", 0, 0},
        {u"2147483647", INT32_MAX, INT32_MAX},
        {u"2147483648", INT32_MAX, 2147483648LL},
        {u"-2147483649", INT32_MIN, -2147483649LL},
        {u"99999999999999999999", INT32_MAX, INT64_MAX},
        {u"-9223372036854775808", INT32_MIN, INT64_MIN},
        {u"0x10", 0, 0},
    };
    // Values out of range are held at the nearest limit instead of wrapping: 2147483648 gives
    // INT32_MAX in 32 bits but is exact in 64. Parsing is decimal only, so "0x10" stops at the 'x'
    // and gives 0.
    for (auto& c : cases) {
        EXPECT_EQ(_wtoi(c.s), c.i32) << "case " << (&c - cases);
        EXPECT_EQ(_wtoi64(c.s), c.i64) << "case " << (&c - cases);
    }
    EXPECT_EQ(_wtoi(nullptr), 0);

    WCHAR* end = nullptr;
    const WCHAR* hex = u"0x1Fz";
    EXPECT_EQ(wcstol16(hex, &end, 16), 31);
    EXPECT_EQ(end, hex + 4);
    // Base 0 chooses the base from the prefix: "0x1F" is read as hexadecimal and the "010" below
    // as octal, giving 8.
    EXPECT_EQ(wcstol16(hex, &end, 0), 31);
    const WCHAR* oct = u"010";
    EXPECT_EQ(wcstol16(oct, &end, 0), 8);
    // With no hexadecimal digit after "0x", only the "0" counts as the number, so the end pointer
    // is at the 'x'.
    const WCHAR* zx = u"0xg";
    EXPECT_EQ(wcstol16(zx, &end, 16), 0);
    EXPECT_EQ(end, zx + 1);
    const WCHAR* none = u"  xyz";
    EXPECT_EQ(wcstol16(none, &end, 10), 0);
    // When nothing is converted the end pointer goes back to the very start, before the skipped
    // spaces, which lets a caller detect "no number".
    EXPECT_EQ(end, none);
    // Cleared first because a successful conversion doesn't reset errno, and an old ERANGE would
    // make the check meaningless.
    errno = 0;
    // The result is limited to 32 bits even on platforms where the native long has 64.
    EXPECT_EQ(wcstol16(u"3000000000", nullptr, 10), INT32_MAX);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(wcstoul16(u"4294967295", nullptr, 10), UINT32_MAX);
    errno = 0;
    EXPECT_EQ(wcstoul16(u"4294967296", nullptr, 10), UINT32_MAX);
    EXPECT_EQ(errno, ERANGE);
    // A minus sign is accepted and negates in unsigned arithmetic, so -1 becomes 2^32 - 1.
    EXPECT_EQ(wcstoul16(u"-1", nullptr, 10), UINT32_MAX);
    EXPECT_EQ(wcstoui64(u"ffffffffffffffff", nullptr, 16), UINT64_MAX);
    EXPECT_EQ(wcstoi64(u"-8000000000", nullptr, 10), -8000000000LL);
    EXPECT_EQ(wcstoi64(u"7fffffffffffffff0", nullptr, 16), INT64_MAX);

    const WCHAR* d = u" -3.25e1xyz";
    EXPECT_DOUBLE_EQ(wcstod(d, &end), -32.5);
    // The number takes one space and the seven characters of "-3.25e1", so parsing stops at index
    // 8, the 'x'.
    EXPECT_EQ(end, d + 8);
    const WCHAR* euro = u"2.5\u20ac";
    EXPECT_DOUBLE_EQ(wcstod(euro, &end), 2.5);
    EXPECT_EQ(end, euro + 3);
    const WCHAR* bad = u"abc";
    EXPECT_EQ(wcstod(bad, &end), 0.0);
    EXPECT_EQ(end, bad);
    EXPECT_DOUBLE_EQ(wcstod(u"0.000001", nullptr), 0.000001);
}

TEST(Utf8, RoundTrips) {
    // The fourth text is built with an explicit length so that its inner nul is kept. The last one
    // holds the limits of each encoded length: one byte up to U+007F, two up to U+07FF, three up
    // to U+FFFF and four up to U+10FFFF.
    const std::u16string texts[] = {
        u"",
        u"plain ASCII",
        u"D\u00e9j\u00e0 vu \u4e2d\u6587 \U0001F600",
        std::u16string(u"nul\0inside", 10),
        u"\u007f\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF",
    };
    for (const auto& t : texts) {
        bool ok = false;
        std::string u8 = qor_to_utf8(t, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(qor_from_utf8(u8, &ok), t);
        EXPECT_TRUE(ok);
    }
    // Fixed bytes are checked as well, since two conversions that are wrong in matching ways would
    // still pass the round trip.
    EXPECT_EQ(qor_to_utf8(u"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Utf8, InvalidInputIsRefused) {
    const char* bad[] = {
        "\xc0\xaf",             // overlong '/'
        "\xe0\x80\xaf",         // overlong
        "\xf0\x80\x80\xaf",     // overlong
        "\xed\xa0\x80",         // an encoded surrogate
        "\xf4\x90\x80\x80",     // past U+10FFFF
        "\xf8\x88\x80\x80\x80", // five bytes
        "\x80",                 // a stray continuation
        "caf\xc3",              // cut short
        "\xe2\x82",             // cut short
        "a\xc3(b",              // a lead byte without its continuation
        "\xff",
        "latin1 caf\xe9",
    };
    for (const char* b : bad) {
        bool ok = true;
        // Refusal is all or nothing: the result is empty even where valid text comes first, as in
        // the last entry. The MultiByteToWideChar cases without the error flag substitute
        // characters instead.
        EXPECT_EQ(qor_from_utf8(b, &ok), u"") << b;
        EXPECT_FALSE(ok) << b;
    }
    // A high half alone, a low half alone, a high half between letters, and a pair in the wrong
    // order.
    const std::u16string lone[] = {std::u16string(1, (char16_t)0xD800), std::u16string(1, (char16_t)0xDC00),
                                   u"a" + std::u16string(1, (char16_t)0xD83D) + u"b",
                                   std::u16string{(char16_t)0xDE00, (char16_t)0xD83D}};
    for (const auto& l : lone) {
        bool ok = true;
        EXPECT_EQ(qor_to_utf8(l, &ok), "");
        EXPECT_FALSE(ok);
    }
}

TEST(CodePages, Sizes) {
    // srcLen -1 counts the terminator; dstLen 0 asks for the size.
    const char* s = "h\xc3\xa9llo"; // 6 bytes, 5 characters
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0), 6);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, 6, nullptr, 0), 5);
    WCHAR w[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, w, 6), 6);
    EXPECT_EQ(std::u16string(w), u"h\u00e9llo");
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, w, 5), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The length is given explicitly because the failed call had no room for a terminator.
    EXPECT_EQ(std::u16string(w, 5), u"h\u00e9llo"); // filled with what fits

    const WCHAR* ws = u"h\u00e9llo";
    // The accented letter takes two bytes, so the five characters make six bytes, and the
    // terminator makes seven.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, ws, -1, nullptr, 0, nullptr, nullptr), 7);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, ws, 5, nullptr, 0, nullptr, nullptr), 6);
    char b[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, ws, -1, b, 7, nullptr, nullptr), 7);
    EXPECT_STREQ(b, s);
    SetLastError(0);
    std::memset(b, 'x', sizeof b);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, ws, -1, b, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(b[0], 'h');
    EXPECT_EQ(b[1], 'x'); // half of the 2-byte character is never written

    // A disk model of at most 32 characters in 33 bytes.
    std::u16string model(32, u'M');
    char m[33];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, model.c_str(), -1, m, 33, nullptr, nullptr), 33);
    model += u'M';
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, model.c_str(), -1, m, 33, nullptr, nullptr), 0);
}

TEST(CodePages, Errors) {
    WCHAR w[4];
    char b[4];
    // Each call runs with the last error cleared; the error it leaves is taken right after it.
    auto run = [](auto call) {
        SetLastError(0);
        int got = call();
        return std::pair<int, DWORD>(got, GetLastError());
    };
    struct {
        std::pair<int, DWORD> got;
        DWORD err;
    } cases[] = {
        {run([&] { return MultiByteToWideChar(932, 0, "a", -1, w, 4); }), ERROR_INVALID_PARAMETER},
        {run([&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, w, 4); }), ERROR_INVALID_PARAMETER},
        {run([&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, w, 4); }), ERROR_INVALID_PARAMETER},
        {run([&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, w, 4); }), ERROR_INVALID_PARAMETER},
        {run([&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4); }), ERROR_INVALID_PARAMETER},
        {run([&] { return MultiByteToWideChar(CP_UTF8, 0x4, "a", -1, w, 4); }), ERROR_INVALID_FLAGS},
        {run([&] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", -1, w, 4); }),
         ERROR_NO_UNICODE_TRANSLATION},
        {run([&] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xed\xa0\x80", -1, w, 4); }),
         ERROR_NO_UNICODE_TRANSLATION},
        {run([&] { return WideCharToMultiByte(CP_MACCP, 0, u"a", -1, b, 4, nullptr, nullptr); }),
         ERROR_INVALID_PARAMETER},
        {run([&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, b, -1, nullptr, nullptr); }),
         ERROR_INVALID_PARAMETER},
        {run([&] { return WideCharToMultiByte(CP_UTF8, 0x200, u"a", -1, b, 4, nullptr, nullptr); }),
         ERROR_INVALID_FLAGS},
        {run([&] {
             return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xD800", -1, b, 4, nullptr,
                                        nullptr);
         }),
         ERROR_NO_UNICODE_TRANSLATION},
    };
    // The calls have already run, in order, while the table was being built; this loop only
    // compares what they left.
    for (auto& c : cases) {
        EXPECT_EQ(c.got.first, 0) << "case " << (&c - cases);
        EXPECT_EQ(c.got.second, c.err) << "case " << (&c - cases);
    }
}

TEST(CodePages, Replacements) {
    // Without MB_ERR_INVALID_CHARS, each invalid sequence becomes U+FFFD.
    WCHAR w[16];
    // The 0xFF gives one replacement and the cut-off pair E2 82 gives one together, so 'a', two
    // replacements, 'z' and the terminator make 5.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a\xff\xe2\x82z", -1, w, 16), 5);
    EXPECT_EQ(std::u16string(w), u"a\ufffd\ufffdz");
    // A lone surrogate in UTF-8 output becomes U+FFFD and is reported.
    char b[16];
    BOOL used = FALSE;
    const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, b, 16, nullptr, &used), 6);
    // The literal is split because a 'b' straight after \xbd would be read as another hexadecimal
    // digit of the escape.
    EXPECT_STREQ(b, "a\xef\xbf\xbd"
                    "b");
    EXPECT_TRUE(used);
    // A character the page lacks becomes the default character.
    used = FALSE;
    // The euro sign has a byte in 1252 and the other three characters don't. The surrogate pair
    // counts as one character and gives one '?', so there are four bytes and the terminator.
    EXPECT_EQ(WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, u"\u20ac\u4e2d\U0001F600\u0100", -1, b, 16,
                                  nullptr, &used),
              5);
    EXPECT_STREQ(b, "\x80???");
    EXPECT_TRUE(used);
    const char def = '#';
    EXPECT_EQ(WideCharToMultiByte(437, 0, u"\u00e9\u20ac", -1, b, 16, &def, &used), 3);
    EXPECT_STREQ(b, "\x82#");
    // Starts as TRUE to show that a conversion without loss clears the flag, not just leaves it
    // alone.
    used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(28591, 0, u"\u00ff", -1, b, 16, nullptr, &used), 2);
    EXPECT_FALSE(used);
}

TEST(CodePages, SingleBytePagesRoundTrip) {
    struct {
        UINT cp;
        unsigned char byte;
        char16_t wide;
    } samples[] = {{1252, 0x80, 0x20AC},  {1252, 0x81, 0x0081}, {1252, 0x9F, 0x0178}, {1252, 0xE9, 0x00E9},
                   {437, 0x82, 0x00E9},   {437, 0xDB, 0x2588},  {437, 0xE1, 0x00DF},  {437, 0xFF, 0x00A0},
                   {28591, 0x80, 0x0080}, {28591, 0xFF, 0x00FF}};
    for (auto& s : samples) {
        // The source is a single byte without a terminator, so its length is passed as 1 and w is
        // not terminated either.
        WCHAR w[2];
        char c = (char)s.byte;
        ASSERT_EQ(MultiByteToWideChar(s.cp, 0, &c, 1, w, 2), 1);
        EXPECT_EQ(w[0], s.wide) << s.cp << " " << (int)s.byte;
    }
    for (UINT cp : {1252u, 437u, 28591u}) {
        std::string all;
        // Starts at 1 because a zero byte would end the source early; 255 bytes and the terminator
        // give the 256 expected below.
        for (int i = 1; i < 256; ++i) all += (char)i;
        WCHAR w[256];
        ASSERT_EQ(MultiByteToWideChar(cp, 0, all.c_str(), -1, w, 256), 256);
        char back[256];
        BOOL used = TRUE;
        // Getting every byte back without the default character shows that no two bytes of a page
        // share a wide character.
        ASSERT_EQ(WideCharToMultiByte(cp, 0, w, -1, back, 256, nullptr, &used), 256) << cp;
        EXPECT_EQ(std::string(back), all) << cp;
        EXPECT_FALSE(used);
    }
    // ASCII has seven bits.
    WCHAR w[2];
    EXPECT_EQ(MultiByteToWideChar(20127, 0, "\xe9", 1, w, 2), 1);
    EXPECT_EQ(w[0], 0xFFFD);
    char b[2];
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(20127, 0, u"\u00e9", 1, b, 2, nullptr, &used), 1);
    EXPECT_EQ(b[0], '?');
    EXPECT_TRUE(used);
}

TEST(CodePages, AnsiPageComesFromTheMachine) {
    // Drops any value inherited from the environment, so that the default page, 65001 (UTF-8), is
    // what gets tested.
    unsetenv("TOLVAN_ACP");
    testkit::reload_machine();
    EXPECT_EQ(GetACP(), 65001u);
    EXPECT_EQ(GetOEMCP(), 65001u);
    EXPECT_TRUE(AreFileApisANSI());
    EXPECT_EQ(qor_from_ansi("caf\xc3\xa9"), u"caf\u00e9");
    {
        AnsiPage p("1252");
        EXPECT_EQ(GetACP(), 1252u);
        WCHAR w[4];
        // All three pseudo pages follow the one setting. Byte 0x80 is a good probe: it is the euro
        // sign in 1252 but invalid on its own in UTF-8.
        for (UINT cp : {(UINT)CP_ACP, (UINT)CP_OEMCP, (UINT)CP_THREAD_ACP}) {
            EXPECT_EQ(MultiByteToWideChar(cp, MB_PRECOMPOSED, "\x80", -1, w, 4), 2);
            EXPECT_EQ(w[0], 0x20AC);
        }
        bool ok = true;
        // Unlike qor_to_utf8, a loss here still returns the text, with '?' in place of the missing
        // character, and ok tells the caller about it.
        EXPECT_EQ(qor_to_ansi(u"caf\u00e9 \u4e2d", &ok), "caf\xe9 ?");
        EXPECT_FALSE(ok);
        EXPECT_EQ(qor_from_ansi("caf\xe9", &ok), u"caf\u00e9");
        EXPECT_TRUE(ok);
    }
    {
        AnsiPage p("437");
        EXPECT_EQ(qor_from_ansi("\x82"), u"\u00e9");
    }
    // A page number that isn't supported, or text that isn't wholly a number, falls back to UTF-8
    // instead of failing.
    for (const char* bad : {"932", "abc", "1252x", ""}) {
        AnsiPage p(bad);
        EXPECT_EQ(GetACP(), 65001u) << bad;
    }
    // The last scope has ended, so the page is UTF-8 again and the byte E9 is a lead byte without
    // its continuation. The rest of the text survives around U+FFFD, where qor_from_utf8 would
    // return nothing.
    bool ok = true;
    EXPECT_EQ(qor_from_ansi("caf\xe9", &ok), u"caf\ufffd");
    EXPECT_FALSE(ok);
}

} // namespace
