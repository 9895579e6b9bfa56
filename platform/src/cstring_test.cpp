// CString, CAtlArray and CAtlMap as the system uses them.
#include "qorwin/cstring.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>

namespace {

// Pins down the edge cases of CString and of the array and map containers: out-of-range and null
// arguments, surrogate pairs, code pages and the state left after each edit. Table-driven cases
// run the same calls over many inputs, while the editing tests carry one string through a
// sequence, so each expectation there depends on the calls before it. The code page test changes
// the process environment and restores it at the end.
TEST(CString, Trim) {
    struct {
        const WCHAR* in;
        const WCHAR *both, *left, *right;
    } cases[] = {
        {u"  \t a b \r\n", u"a b", u"a b \r\n", u"  \t a b"},
        {u"\v\fx\f\v", u"x", u"x\f\v", u"\v\fx"},
        {u"", u"", u"", u""},
        {u" \t ", u"", u"", u""},
        {u"\u00a0x\u00a0", u"\u00a0x\u00a0", u"\u00a0x\u00a0", u"\u00a0x\u00a0"}, // only the runtime's blanks
    };
    // The trims work in place, so each expectation builds its own string from the input.
    for (auto& c : cases) {
        EXPECT_EQ(CString(c.in).Trim(), c.both);
        EXPECT_EQ(CString(c.in).TrimLeft(), c.left);
        EXPECT_EQ(CString(c.in).TrimRight(), c.right);
    }
    EXPECT_EQ(CString(u"\r\nText\r\n").TrimRight(u"\r\n"), u"\r\nText");
    EXPECT_EQ(CString(u"\"quoted\"").Trim(u'"'), u"quoted");
    EXPECT_EQ(CString(u"xxabxx").TrimLeft(u'x'), u"abxx");
    EXPECT_EQ(CString(u"[a]").Trim(u"[]"), u"a");
    // An empty set matches no character, so nothing is trimmed.
    EXPECT_EQ(CString(u"abc").Trim(u""), u"abc");
}

TEST(CString, Compare) {
    EXPECT_EQ(CString(u"D\u00e9j\u00e0").CompareNoCase(u"D\u00c9J\u00c0"), 0);
    EXPECT_LT(CString(u"abc").CompareNoCase(u"ABD"), 0);
    // With case ignored, "AB" is a prefix of "abc", and the longer text sorts after it.
    EXPECT_GT(CString(u"abc").CompareNoCase(u"AB"), 0);
    EXPECT_EQ(CString(u"").CompareNoCase(nullptr), 0);
    // Compare goes by code unit, and 'A' (0x41) is below 'a' (0x61).
    EXPECT_LT(CString(u"ABC").Compare(u"abc"), 0);
    EXPECT_EQ(CString(u"abc").Compare(u"abc"), 0);
    EXPECT_TRUE(CString(u"x") == u"x");
    EXPECT_TRUE(CString(u"a") < CString(u"b"));
}

TEST(CString, Tokenize) {
    struct {
        const WCHAR *text, *set;
        std::vector<std::u16string> tokens;
    } cases[] = {
        {u"%First Second#Third", u"% #", {u"First", u"Second", u"Third"}},
        {u"  a,,b ,c,", u" ,", {u"a", u"b", u"c"}},
        {u"one", u";", {u"one"}},
        {u";;;", u";", {}},
        {u"", u";", {}},
        {u"all of it", u"", {u"all of it"}}, // no delimiters: one token, then the end
    };
    for (auto& c : cases) {
        CString s(c.text);
        int pos = 0;
        std::vector<std::u16string> got;
        // The loop tests pos and not the token, since only pos tells the end of the text.
        for (CString t = s.Tokenize(c.set, pos); pos != -1; t = s.Tokenize(c.set, pos)) {
            got.push_back(t.str());
            // Stops the test if Tokenize fails to reach its end, which would otherwise loop
            // without limit.
            ASSERT_LT(got.size(), 10u) << "no end";
        }
        EXPECT_EQ(got, c.tokens) << "case " << (&c - cases);
        EXPECT_EQ(pos, -1);
    }
    CString s(u"a b");
    int pos = -1;
    EXPECT_EQ(s.Tokenize(u" ", pos), u"");
    EXPECT_EQ(pos, -1);
    // Starting at the "b", the token ends at index 3 and pos becomes 4, one past the length of 3.
    // The next call must take that as the end.
    pos = 2;
    EXPECT_EQ(s.Tokenize(u" ", pos), u"b");
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(s.Tokenize(u" ", pos), u"");
    EXPECT_EQ(pos, -1);
}

TEST(CString, Buffer) {
    CString s;
    WCHAR* p = s.GetBuffer(260);
    const WCHAR text[] = u"C:\\Windows\\System32";
    // sizeof includes the terminating zero, which is how ReleaseBuffer without a length finds the
    // 19 units among the 260.
    std::memcpy(p, text, sizeof text);
    s.ReleaseBuffer();
    EXPECT_EQ(s, u"C:\\Windows\\System32");
    EXPECT_EQ(s.GetLength(), 19);

    p = s.GetBuffer(); // the text stays
    EXPECT_EQ(std::u16string(p), u"C:\\Windows\\System32");
    s.ReleaseBuffer(2);
    EXPECT_EQ(s, u"C:");

    // Extends "C:" by two units, which are then filled by index. No terminator is written, so the
    // release names the length.
    p = s.GetBufferSetLength(4);
    p[2] = u'\\';
    p[3] = u'x';
    s.ReleaseBuffer(4);
    EXPECT_EQ(s, u"C:\\x");
    EXPECT_EQ(s.GetString()[4], 0);
}

TEST(CString, FindAndCut) {
    CString s(u"C:\\dir\\file.vyx");
    EXPECT_EQ(s.Find(u'\\'), 2);
    // The search starts just after the backslash at index 2, so the next one, at 6, is found.
    EXPECT_EQ(s.Find(u'\\', 3), 6);
    EXPECT_EQ(s.Find(u'?'), -1);
    EXPECT_EQ(s.Find(u'C', 100), -1);
    EXPECT_EQ(s.Find(u'C', -1), -1);
    EXPECT_EQ(s.Find(u"file"), 7);
    EXPECT_EQ(s.Find(u"FILE"), -1);
    // "dir" begins at 3, before the start, so the remaining "ir" does not match.
    EXPECT_EQ(s.Find(u"dir", 4), -1);
    EXPECT_EQ(s.ReverseFind(u'\\'), 6);
    EXPECT_EQ(s.ReverseFind(u'?'), -1);
    EXPECT_EQ(s.FindOneOf(u".\\"), 2);
    EXPECT_EQ(s.FindOneOf(u"?*"), -1);

    // Each cut runs on the 15-unit path above. Mid(-1, 2) gives "C:" because the start is clamped
    // to 0 without shortening the count, and Mid(12, 100) is held to the 3 units left.
    struct {
        CString got;
        const WCHAR* want;
    } cuts[] = {
        {s.Left(2), u"C:"},
        {s.Left(-1), u""},
        {s.Left(100), u"C:\\dir\\file.vyx"},
        {s.Right(3), u"vyx"},
        {s.Right(-2), u""},
        {s.Right(100), u"C:\\dir\\file.vyx"},
        {s.Mid(7), u"file.vyx"},
        {s.Mid(-5), u"C:\\dir\\file.vyx"},
        {s.Mid(100), u""},
        {s.Mid(7, 4), u"file"},
        {s.Mid(-1, 2), u"C:"},
        {s.Mid(12, 100), u"vyx"},
        {s.Mid(3, -1), u""},
        {s.SpanIncluding(u"C:"), u"C:"},
        {s.SpanExcluding(u"."), u"C:\\dir\\file"},
        {s.SpanIncluding(u"x"), u""},
    };
    for (auto& c : cuts) EXPECT_EQ(c.got, c.want) << "case " << (&c - cuts);
}

TEST(CString, Edit) {
    // The same string passes through the replacements and then the inserts and deletes below, so
    // the steps cannot be reordered.
    CString s(u"a\\b\\c");
    EXPECT_EQ(s.Replace(u'\\', u'/'), 2);
    EXPECT_EQ(s, u"a/b/c");
    EXPECT_EQ(s.Replace(u"/", u"::"), 2);
    EXPECT_EQ(s, u"a::b::c");
    EXPECT_EQ(s.Replace(u"::", nullptr), 2);
    EXPECT_EQ(s, u"abc");
    EXPECT_EQ(s.Replace(u"", u"x"), 0);
    EXPECT_EQ(s.Replace(u"zz", u"x"), 0);
    CString aa(u"aaa");
    EXPECT_EQ(aa.Replace(u"aa", u"b"), 1); // left to right, without overlap
    EXPECT_EQ(aa, u"ba");

    EXPECT_EQ(s.Remove(u'b'), 1);
    EXPECT_EQ(s, u"ac");
    EXPECT_EQ(s.Insert(1, u'b'), 3);
    EXPECT_EQ(s, u"abc");
    EXPECT_EQ(s.Insert(100, u"de"), 5);
    // A negative index is clamped to the front, just as 100 above was clamped to the end.
    EXPECT_EQ(s.Insert(-3, u">"), 6);
    EXPECT_EQ(s, u">abcde");
    // Without a count one unit goes, taking the length from 6 to 5.
    EXPECT_EQ(s.Delete(0), 5);
    EXPECT_EQ(s.Delete(3, 100), 3);
    EXPECT_EQ(s, u"abc");
    EXPECT_EQ(s.Delete(10, 2), 3);
    EXPECT_EQ(s.Delete(1, -1), 3);
    s.Truncate(2);
    EXPECT_EQ(s, u"ab");
    s.Truncate(10);
    EXPECT_EQ(s, u"ab");

    // The mapping goes unit by unit, so the sharp s stays as it is and does not grow to "SS".
    CString u(u"Stra\u00dfe \u00e9t\u00e9");
    EXPECT_EQ(u.MakeUpper(), u"STRA\u00dfE \u00c9T\u00c9");
    EXPECT_EQ(u.MakeLower(), u"stra\u00dfe \u00e9t\u00e9");
    CString r(u"ab\U0001F600c");
    EXPECT_EQ(r.MakeReverse(), u"c\U0001F600ba"); // the pair stays a pair

    CString c(u"x");
    c += u"y";
    c += u'z';
    c += CString(u"!");
    // Appending null must leave the text alone, as the "xyz!?" below confirms.
    c.Append(nullptr);
    c.AppendChar(u'?');
    EXPECT_EQ(c, u"xyz!?");
    EXPECT_EQ(u"<" + c + u'>', u"<xyz!?>");
    c.SetAt(0, u'X');
    EXPECT_EQ(c.GetAt(0), u'X');
    EXPECT_EQ(c[1], u'y');
    c.Empty();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(CString(u'-', 3), u"---");
    EXPECT_EQ(CString(u"abcdef", 3), u"abc");
}

TEST(CString, Format) {
    CString name(u"D\u00e9j\u00e0");
    CString s;
    s.Format(u"%s(%d)-%s", name, 42, u"fn");
    EXPECT_EQ(s, u"D\u00e9j\u00e0(42)-fn");
    // The value is 2 to the power of 40, too large for 32 bits, so a format that read only half of
    // it would show.
    s.AppendFormat(u" %I64u", (uint64_t)1 << 40);
    EXPECT_EQ(s, u"D\u00e9j\u00e0(42)-fn 1099511627776");
}

TEST(CString, FromAnsi) {
    // Without the variable, bytes are expected to decode as UTF-8: C3 A9 becomes one e with acute.
    // The machine settings are reloaded after each change to the environment.
    unsetenv("TOLVAN_ACP");
    testkit::reload_machine();
    EXPECT_EQ(CString("caf\xc3\xa9"), u"caf\u00e9");
    EXPECT_EQ(CString((const char*)nullptr), u"");
    setenv("TOLVAN_ACP", "1252", 1);
    testkit::reload_machine();
    // Under code page 1252 the single byte 80 is the euro sign and E9 the e with acute; neither is
    // valid UTF-8 here.
    EXPECT_EQ(CString("\x80 caf\xe9"), u"\u20ac caf\u00e9");
    // Restores the default, so tests that run later in this process do not inherit the code page.
    unsetenv("TOLVAN_ACP");
    testkit::reload_machine();
}

TEST(AtlContainers, ArrayAndMap) {
    CStringArray a;
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.Add(CString(u"one")), 0u);
    EXPECT_EQ(a.Add(CString(u"three")), 1u);
    a.InsertAt(1, CString(u"two"));
    ASSERT_EQ(a.GetCount(), 3u);
    EXPECT_EQ(a[1], u"two");
    a.RemoveAt(0);
    EXPECT_EQ(a.GetAt(0), u"two");
    CStringArray b;
    // Copy then Append puts the two remaining elements in twice, hence 4. Emptying a afterwards
    // does not touch b.
    b.Copy(a);
    b.Append(a);
    EXPECT_EQ(b.GetCount(), 4u);
    a.RemoveAll();
    EXPECT_EQ(a.GetCount(), 0u);

    CAtlMap<CString, CString> m;
    m.SetAt(CString(u"Key"), CString(u"1"));
    m.SetAt(CString(u"Key"), CString(u"2")); // set replaces
    CString v;
    EXPECT_TRUE(m.Lookup(CString(u"Key"), v));
    EXPECT_EQ(v, u"2");
    // Keys are compared with case, so "key" does not find "Key".
    EXPECT_FALSE(m.Lookup(CString(u"key"), v));
    EXPECT_EQ(m.GetCount(), 1u);
    EXPECT_TRUE(m.RemoveKey(CString(u"Key")));
    // A second removal reports that the key was no longer there.
    EXPECT_FALSE(m.RemoveKey(CString(u"Key")));
}

} // namespace
