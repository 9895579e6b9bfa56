// The formatter: every conversion the system's texts use, the Windows rules, bounded buffers, run-time
// checking, and formats that must not compile.
#include "qorwin/cstring.h"
#include "qorwin/format.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <climits>
#include <clocale>
#include <cstring>
#include <cstdlib>
#include <sys/wait.h>

namespace {

// Checks the formatter by comparing whole outputs with expected ones, from plain texts through
// code pages, flags and doubles to fixed buffers and formats known only at run time. Tables of
// Case hold an already formatted result beside the wanted text, and check compares them row by
// row. Tests that change the code page or the locale undo it at their end, since both outlast a
// single test. The last test works differently: it runs a real compiler over small snippets and
// expects faulty literal formats to be refused.
struct Case {
    std::u16string got;
    std::u16string want;
};

void check(const std::vector<Case>& cases) {
    // EXPECT_EQ doesn't stop the loop, so every failing row is reported; the index counts rows
    // from 0.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

const WCHAR k_name[] = u"D\u00e9j\u00e0 \u4e2d\U0001F600.vyx"; // Latin-1, CJK and a surrogate pair

TEST(Format, TextsOfTheSystem) {
    int x = 0;
    // The address differs between runs, so the wanted "%p" text is made from the same pointer with
    // "%016I64X", which gives the same 16 upper-case digits.
    void* p = &x;
    // The 32-bit conversions go by the bit pattern: -1 under "%u" is 4294967295, and 0xFFFFFFFF
    // under "%d" is -1. The string with a NUL inside is built with its length, 8, on both sides;
    // without it the text after the NUL would be lost before the formatter saw it.
    check({
        {qor_format(u"\\\\.\\PHYSICALDRIVE%d", 3), u"\\\\.\\PHYSICALDRIVE3"},
        {qor_format(u"%c:\\%s\\", u'C', u"Tolvan"), u"C:\\Tolvan\\"},
        {qor_format(u"\\\\.\\%c:", (WCHAR)'e'), u"\\\\.\\e:"},
        {qor_format(u"The following file is missing:\n%s", k_name),
         std::u16string(u"The following file is missing:\n") + k_name},
        {qor_format(u"%s(%d)-%s.do nothing", u"image.c", 1234, u"copy_partition"),
         u"image.c(1234)-copy_partition.do nothing"},
        {qor_format(u"The disk%u isn't with a DOS type partition table!", 2u),
         u"The disk2 isn't with a DOS type partition table!"},
        {qor_format(u"%d %%", 42), u"42 %"},
        {qor_format(u"%s %d%%", u"Done", 100), u"Done 100%"},
        {qor_format(u"0x%08X", 0xBEEFu), u"0x0000BEEF"},
        {qor_format(u"0x%016I64X", (uint64_t)0x123456789ABCDEFull), u"0x0123456789ABCDEF"},
        {qor_format(u"%s=0x%08x", u"Out", (DWORD)0xABCDEF), u"Out=0x00abcdef"},
        {qor_format(u"%s ret=%08x", u"call", (HRESULT)E_FAIL), u"call ret=80004005"},
        {qor_format(u"%I64u", UINT64_MAX), u"18446744073709551615"},
        {qor_format(u"%I64d", INT64_MIN), u"-9223372036854775808"},
        {qor_format(u"sector=%I64d", (int64_t)-1), u"sector=-1"},
        {qor_format(u"%I64x", (uint64_t)0xFFFFFFFFFull), u"fffffffff"},
        {qor_format(u"img_begin=%lld", (int64_t)1 << 40), u"img_begin=1099511627776"},
        {qor_format(u"%lu", (DWORD)4000000000u), u"4000000000"},
        {qor_format(u"len: %ld", (LONG)-5), u"len: -5"},
        {qor_format(u"%x", 255), u"ff"},
        {qor_format(u"%u", -1), u"4294967295"},
        {qor_format(u"%d", 0xFFFFFFFFu), u"-1"},
        {qor_format(u"%f", 0.5), u"0.500000"},
        {qor_format(u"%f", -1234.5678), u"-1234.567800"},
        {qor_format(u"%04d-%02d-%02d %02d:%02d:%02d:%03d ", 2024, 3, 9, 7, 5, 0, 42),
         u"2024-03-09 07:05:00:042 "},
        {qor_format(u"%s %04d%02d%02d-%02d%02d%02d%03d", u"Base", 2024, 12, 31, 23, 59, 59, 999),
         u"Base 20241231-235959999"},
        {qor_format(u"Log(0x%p) invalid", p),
         u"Log(0x" + qor_format(u"%016I64X", (uint64_t)(uintptr_t)p) + u") invalid"},
        {qor_format(u"pBuf=%p", (const WCHAR*)nullptr), u"pBuf=0000000000000000"},
        {qor_format(u"%p", (void*)(uintptr_t)0xABC), u"0000000000000ABC"},
        {qor_format(u"%20s  %s(%c:)", u"Target:", u"Removable", u'F'),
         u"             Target:  Removable(F:)"},
        {qor_format(u"%u|%s|%s|%s|\r\n", 7u, u"a", u"", u"c"), u"7|a||c|\r\n"},
        {qor_format(u"Step %d of %d (Disc %d):", 1, 2, 3), u"Step 1 of 2 (Disc 3):"},
        {qor_format(u"%s", CString(u"from a CString")), u"from a CString"},
        {qor_format(u"%s", std::u16string(u"with\0nul", 8)), std::u16string(u"with\0nul", 8)},
        {qor_format(u"%s", std::u16string_view(u"abcdef").substr(1, 3)), u"bcd"},
    });
}

TEST(Format, NarrowAndWideArguments) {
    // 65001 is the UTF-8 code page, so the bytes C3 A9 below are read as one character. Each
    // change of the variable is followed by a reload, so the conversions work with the new page.
    setenv("TOLVAN_ACP", "65001", 1);
    testkit::reload_machine();
    // "%.3s" of 'a', a surrogate pair and 'b' keeps three units, which is 'a' and both halves. At
    // "%.2s" the cut would fall inside the pair, so just 'a' stays.
    check({
        {qor_format(u"%S", "narrow"), u"narrow"},
        {qor_format(u"%hs|%ls|%ws", "n", u"w", u"w2"), u"n|w|w2"},
        {qor_format(u"%S", "caf\xc3\xa9"), u"caf\u00e9"}, // narrow text is in the ANSI page
        {qor_format(u"%C%c", 'a', u'\u00e9'), u"a\u00e9"},
        {qor_format(u"%c", (char32_t)0x1F600), u"\U0001F600"},
        {qor_format(u"%s", (const WCHAR*)nullptr), u"(null)"},
        {qor_format(u"%S", (const char*)nullptr), u"(null)"},
        {qor_format(u"%s", nullptr), u"(null)"},
        {qor_format(u"[%.3s]", u"abcdef"), u"[abc]"},
        {qor_format(u"[%.2s]", u"a\U0001F600"), u"[a]"}, // a pair is never split
        {qor_format(u"[%.3s]", u"a\U0001F600b"), u"[a\U0001F600]"},
    });
    // In a narrow format the roles swap: %s and %c take narrow arguments, %S and %C wide ones.
    EXPECT_EQ(qor_formatA("%s|%S|%c|%C", "n", u"w\u00e9", 'x', u'\u00e9'), "n|w\xc3\xa9|x|\xc3\xa9");
    // The character is two units going in and four UTF-8 bytes coming out, so the pair has to be
    // converted as a whole.
    EXPECT_EQ(qor_formatA("%ls", u"\U0001F600"), "\xf0\x9f\x98\x80");
    setenv("TOLVAN_ACP", "1252", 1);
    testkit::reload_machine();
    // In page 1252 the byte 0x80 is the euro sign and 0xE9 is an accented e. Neither byte is valid
    // UTF-8 here, so this row fails if the page from the first half is still in use.
    EXPECT_EQ(qor_format(u"%S", "\x80 caf\xe9"), u"\u20ac caf\u00e9");
    // The other direction: the euro sign goes back to 0x80, while the CJK character has no code in
    // page 1252 and becomes '?'.
    EXPECT_EQ(qor_formatA("%S", u"\u20ac\u4e2d"), "\x80?");
    // Without this, later tests in the same process would run under page 1252.
    unsetenv("TOLVAN_ACP");
    testkit::reload_machine();
}

TEST(Format, FlagsWidthPrecision) {
    // The width counts the sign and the prefix: "%05d" of -42 has room for two zeros, "%#010x" of
    // 255 for six. '-' beats '0', so "%-05d" pads with spaces. A * width of -6 means left-aligned
    // in 6, and a * precision of -1 leaves the string uncut. For the short sizes, 70000 less 65536
    // is 4464, and 0x1FF keeps its low byte, ff.
    check({
        {qor_format(u"[%5d]", 42), u"[   42]"},
        {qor_format(u"[%-5d]", 42), u"[42   ]"},
        {qor_format(u"[%05d]", -42), u"[-0042]"},
        {qor_format(u"[%-05d]", 42), u"[42   ]"},
        {qor_format(u"[%+d|%+d|% d]", 5, -5, 5), u"[+5|-5| 5]"},
        {qor_format(u"[%.3d]", 7), u"[007]"},
        {qor_format(u"[%08.3d]", 7), u"[     007]"}, // a precision turns the zero flag off
        {qor_format(u"[%.0d]", 0), u"[]"},
        {qor_format(u"[%#x|%#X|%#o|%#x]", 255, 255, 8, 0), u"[0xff|0XFF|010|0]"},
        {qor_format(u"[%#010x]", 255), u"[0x000000ff]"},
        {qor_format(u"[%*d]", 6, 1), u"[     1]"},
        {qor_format(u"[%*d]", -6, 1), u"[1     ]"},
        {qor_format(u"[%-*d]", 4, 1), u"[1   ]"},
        {qor_format(u"[%.*s]", 2, u"abc"), u"[ab]"},
        {qor_format(u"[%.*s]", -1, u"abc"), u"[abc]"},
        {qor_format(u"[%*.*f]", 8, 2, 3.14159), u"[    3.14]"},
        {qor_format(u"[%6s|%-6s]", u"ab", u"cd"), u"[    ab|cd    ]"},
        {qor_format(u"[%3s]", u"toolong"), u"[toolong]"},
        {qor_format(u"[%3c]", u'x'), u"[  x]"},
        {qor_format(u"[%hd|%hu|%hhx]", 70000, 70000, 0x1FF), u"[4464|4464|ff]"},
        {qor_format(u"[%o]", 8), u"[10]"},
        {qor_format(u"[%Iu|%zu|%Id]", (size_t)1 << 40, (size_t)3, (ptrdiff_t)-2), u"[1099511627776|3|-2]"},
        {qor_format(u"[%I32d]", -3), u"[-3]"},
        {qor_format(u"[%20p]", (void*)nullptr), u"[    0000000000000000]"},
        {qor_format(u"%d", true), u"1"},
    });
}

TEST(Format, Doubles) {
    // The process's locale never changes the decimal point (where the host has a locale with a comma).
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the text that the earlier one returned.
    std::string saved = old ? old : "C";
    // On a host without this locale the call returns null and changes nothing; the rows still
    // hold, but then say nothing about a decimal comma.
    setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // Rounding comes before padding: 9.96 becomes "10.0", and width 5 adds one space. "%g" moves
    // to an exponent when that reaches the precision of 6, so 123456789 (exponent 8) does and 100
    // doesn't.
    check({
        {qor_format(u"%f", 1.0), u"1.000000"},
        {qor_format(u"%.2f", 2.675), u"2.67"}, // the double's exact value is below 2.675
        {qor_format(u"%.0f|%#.0f", 2.6, 2.0), u"3|2."},
        {qor_format(u"%08.2f", -3.5), u"-0003.50"},
        {qor_format(u"%+.1f|% .1f", 1.0, 1.0), u"+1.0| 1.0"},
        {qor_format(u"%e|%E", 12345.678, 0.00012), u"1.234568e+04|1.200000E-04"},
        {qor_format(u"%g|%g|%g", 0.0001, 123456789.0, 100.0), u"0.0001|1.23457e+08|100"},
        {qor_format(u"%G", 1e-10), u"1E-10"},
        {qor_format(u"%a", 1.0), u"0x1p+0"},
        {qor_format(u"%f|%f|%F", 1.0 / 0.0, -1.0 / 0.0, 1.0 / 0.0), u"inf|-inf|INF"},
        {qor_format(u"%5.1f", 9.96), u" 10.0"},
        {qor_format(u"%f", (float)0.25f), u"0.250000"},
        {qor_format(u"%.3f", 1e20), u"100000000000000000000.000"},
    });
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Format, NarrowFunctions) {
    char buf[2048];
    const char* script = "SELECT DISK 1\r\nSELECT PARTITION 2\r\nASSIGN LETTER=E NOERR\r\nEXIT\r\n";
    // The wanted count comes from strlen, since the return value leaves out the terminator.
    EXPECT_EQ(_snprintf(buf, sizeof buf,
                        "SELECT DISK %d\r\nSELECT PARTITION %d\r\nASSIGN LETTER=%c NOERR\r\nEXIT\r\n", 1, 2,
                        'E'),
              (int)strlen(script));
    EXPECT_STREQ(buf, script);
    // The "0x" is literal text and "%02x" supplies just two digits, so the six characters are a
    // space, "0x", "0a" and the comma.
    EXPECT_EQ(sprintf_s(buf, sizeof buf, " 0x%02x,", (BYTE)0x0A), 6);
    EXPECT_STREQ(buf, " 0x0a,");
    EXPECT_EQ(qor_formatA("title %s\r\nroot (hd0,%u)\r\n", "Windows", 1u),
              "title Windows\r\nroot (hd0,1)\r\n");
    // 2.26 rounds to "2.3", three characters, and width 5 puts two spaces before it.
    EXPECT_EQ(qor_formatA("%I64d|%08X|%5.1f", INT64_MIN, 0xCAFEu, 2.26),
              "-9223372036854775808|0000CAFE|  2.3");
}

// Returns a plain pointer, not an array, so the size can come only from the argument. The storage
// is static and therefore outlives the call; each call returns the same buffer.
WCHAR* w8() {
    static WCHAR b[8];
    return b;
}

TEST(Format, BoundedBuffers) {
    // Room for seven units and the terminator. The calls below reuse it, so its content has to be
    // checked before the next one.
    WCHAR buf[8];
    // Fits with its terminator.
    EXPECT_EQ(_snwprintf(buf, 8, u"%s", u"1234567"), 7);
    EXPECT_EQ(std::u16string(buf), u"1234567");
    // One too many: cut, terminated, -1.
    EXPECT_EQ(_snwprintf(buf, 8, u"%s", u"12345678"), -1);
    EXPECT_EQ(std::u16string(buf), u"1234567");
    // The full text "1000-2000-3000" has 14 units, of which the first seven stay. Here swprintf_s
    // cuts and returns -1, as _snwprintf does.
    EXPECT_EQ(swprintf_s(buf, 8, u"%d-%d-%d", 1000, 2000, 3000), -1);
    EXPECT_EQ(std::u16string(buf), u"1000-20");
    // A surrogate pair is dropped whole rather than halved.
    EXPECT_EQ(_snwprintf(buf, 8, u"abcdef%s", u"\U0001F600"), -1);
    EXPECT_EQ(std::u16string(buf), u"abcdef");
    // Count 1 leaves only the terminator; count 0 writes nothing.
    buf[0] = u'x';
    EXPECT_EQ(_snwprintf(buf, 1, u"%d", 5), -1);
    EXPECT_EQ(buf[0], 0);
    buf[0] = u'x';
    EXPECT_EQ(_snwprintf(buf, 0, u"%d", 5), -1);
    EXPECT_EQ(buf[0], u'x');

    // The engine message limit of 5,119 characters.
    std::vector<WCHAR> big(5120);
    // Well above the limit, so the size passed in decides the length: 5120 places give 5119
    // characters and the terminator.
    std::u16string longText(6000, u'a');
    EXPECT_EQ(_snwprintf(big.data(), big.size(), u"%s", longText), -1);
    EXPECT_EQ(std::u16string(big.data()).size(), 5119u);

    char nb[4];
    EXPECT_EQ(_snprintf(nb, sizeof nb, "%s", "abcdef"), -1);
    EXPECT_STREQ(nb, "abc");
    // The third argument can limit the text below what the buffer holds: 2 keeps "ab" although
    // three characters would fit. The next call's limit of 3 takes "123" exactly and is no cut.
    EXPECT_EQ(_snprintf_s(nb, sizeof nb, 2, "%s", "abc"), -1);
    EXPECT_STREQ(nb, "ab");
    EXPECT_EQ(_snprintf_s(nb, sizeof nb, 3, "%d", 123), 3);
    EXPECT_STREQ(nb, "123");
    std::vector<char> menu(2048);
    // With _TRUNCATE the buffer size is the only limit: 2048 places keep 2047 characters and the
    // terminator, and the cut is still reported as -1.
    EXPECT_EQ(_snprintf_s(menu.data(), menu.size(), _TRUNCATE, "title %s\r\n", std::string(3000, 'm')), -1);
    EXPECT_EQ(strlen(menu.data()), 2047u);
    EXPECT_EQ(_snwprintf_s(w8(), 8, _TRUNCATE, u"%s", u"0123456789"), -1);
    // Counts without a buffer: "abc 12345" is nine units.
    EXPECT_EQ(_scwprintf(u"%s %d", u"abc", 12345), 9);
    WCHAR w[1024];
    // wsprintfW is given no size, so its own limit of 1,024 units, terminator included, decides
    // the cut. The array has to be at least that large.
    EXPECT_EQ(wsprintfW(w, u"%s", std::u16string(2000, u'z')), -1);
    EXPECT_EQ(std::u16string(w).size(), 1023u);
}

TEST(Format, RuntimeFormatsAreChecked) {
    // Here the check happens while formatting, and faults show up as text in the result. A
    // mismatched argument is still used up, so "%d and %s" with a string and 5 fails twice instead
    // of pairing the string with "%s". A 64-bit value is refused by "%d", which would cut it,
    // while the opposite direction is accepted. The lone 5 under "%*d" is spent on the width,
    // which leaves no value.
    check({
        {qor_format(qor_runtime_format(u"%s has %d files"), u"C:", 5), u"C: has 5 files"},
        {qor_format(qor_runtime_format(u"%d and %s"), u"text", 5), u"(bad argument) and (bad argument)"},
        {qor_format(qor_runtime_format(u"%s then %s"), u"one"), u"one then (missing argument)"},
        {qor_format(qor_runtime_format(u"%s"), "narrow"), u"(bad argument)"},
        {qor_format(qor_runtime_format(u"%S"), u"wide"), u"(bad argument)"},
        {qor_format(qor_runtime_format(u"%f"), 1), u"(bad argument)"},
        {qor_format(qor_runtime_format(u"%d"), (int64_t)1), u"(bad argument)"},
        {qor_format(qor_runtime_format(u"%*d"), 5), u"(missing argument)"},
        {qor_format(qor_runtime_format(u"%*d"), u"w", 5), u"(bad argument)"},
        {qor_format(qor_runtime_format(u"a%nb"), 5), u"a(bad conversion)b"},
        {qor_format(qor_runtime_format(u"100%")), u"100(bad conversion)"},
        // 32-bit arguments to 64-bit conversions are widened with their value.
        {qor_format(qor_runtime_format(u"%I64d|%I64d|%I64u|%I64X"), -5, INT32_MIN, 4000000000u, 0xFFFFFFFFu),
         u"-5|-2147483648|4000000000|FFFFFFFF"},
        {qor_format(qor_runtime_format(u"%p"), 16), u"0000000000000010"},
        {qor_format(qor_runtime_format((const WCHAR*)nullptr)), u""},
    });
    CString s;
    s.Format(qor_runtime_format(u"%s:%d"), u"x", 1);
    EXPECT_EQ(s, u"x:1");
    // AppendFormat keeps the "x:1" already there and adds "+2" after it.
    s.AppendFormat(u"+%I64u", (uint64_t)2);
    EXPECT_EQ(s, u"x:1+2");
}

// Snippets that must not compile: each names the fault. Case 0 must compile (a control).
const char k_snippets[] = R"(
#include "qorwin/format.h"
#include "qorwin/cstring.h"
void f() {
#if CASE == 0
    (void)qor_format(u"%s %d %I64d %c %p %*d %S", u"a", 1, (int64_t)1, u'c', (void*)0, 3, 4, "n");
    (void)qor_formatA("%s %S", "a", u"b");
    (void)qor_format(qor_runtime_format(u"%d"), u"x");
    WCHAR b[8]; _snwprintf(b, 8, u"%s", CString(u"x"));
#elif CASE == 1
    (void)qor_format(u"%d", u"text");
#elif CASE == 2
    (void)qor_format(u"%s", "narrow in a wide format");
#elif CASE == 3
    (void)qor_format(u"%d", (int64_t)1);
#elif CASE == 4
    (void)qor_format(u"%d %d", 1);
#elif CASE == 5
    (void)qor_format(u"%d", 1, 2);
#elif CASE == 6
    int n; (void)qor_format(u"%d%n", 1, &n);
#elif CASE == 7
    (void)qor_format(u"%*d", u"w", 1);
#elif CASE == 8
    (void)qor_format(u"%*d", 1);
#elif CASE == 9
    (void)qor_format(u"%s", (int*)0);
#elif CASE == 10
    (void)qor_formatA("%s", u"wide in a narrow format");
#elif CASE == 11
    const WCHAR* f = u"%d"; (void)qor_format(f, 1);
#elif CASE == 12
    (void)qor_format(u"%f", 1);
#endif
}
)";

TEST(Format, MismatchedLiteralFormatsDoNotCompile) {
    const char* cxx = std::getenv("CXX");
    // An empty CXX counts as unset.
    std::string compiler = cxx && *cxx ? cxx : "c++";
    // If the compiler can't be started, the cases would tell nothing, so the test is skipped and
    // not failed.
    if (std::system((compiler + " --version >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no compiler";
    testkit::TempDir dir;
    testkit::write_file(dir.file("snippet.cpp"), k_snippets);
    struct Want {
        int n;
        const char* fault; // the function the diagnostic must name, or null when any error will do
    };
    // Case 0 proves that the header and include path work, so the other cases don't fail merely
    // because of the setup. Cases 4 and 8 have an argument too few, as "%*d" needs two, and case 5
    // has one too many. Case 11 passes its format in a variable, so any compile error will do.
    const Want cases[] = {{0, nullptr},
                          {1, "format_argument_mismatch"},
                          {2, "format_argument_mismatch"},
                          {3, "format_argument_mismatch"},
                          {4, "format_argument_count"},
                          {5, "format_argument_count"},
                          {6, "format_bad_conversion"},
                          {7, "format_argument_mismatch"},
                          {8, "format_argument_count"},
                          {9, "format_argument_mismatch"},
                          {10, "format_argument_mismatch"},
                          {11, nullptr},
                          {12, "format_argument_mismatch"}};
    for (const Want& w : cases) {
        std::string log = dir.file("case" + std::to_string(w.n) + ".log");
        // One compiler run per case, chosen by CASE, because in a shared run one error could hide
        // that another snippet was accepted. With -fsyntax-only no object file is made, and both
        // output streams go to the log.
        std::string cmd =
            compiler +
            " -std=c++20 -fsyntax-only -I" QOR_SOURCE_DIR "/platform/include -DCASE=" + std::to_string(w.n) +
            " " + dir.file("snippet.cpp") + " >" + log + " 2>&1";
        int rc = std::system(cmd.c_str());
        // std::system returns a wait status, not an exit code, and WEXITSTATUS has a meaning only
        // after a normal exit.
        ASSERT_TRUE(WIFEXITED(rc));
        std::string out = testkit::read_file(log);
        if (w.n == 0) {
            EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
        } else {
            EXPECT_NE(WEXITSTATUS(rc), 0) << "case " << w.n << " compiled";
            if (w.fault) {
                // A non-zero exit alone would also accept an unrelated error. Finding the
                // function's name in the log ties the failure to the expected fault.
                EXPECT_NE(out.find(w.fault), std::string::npos) << "case " << w.n << ":\n" << out;
            }
        }
    }
}

} // namespace
