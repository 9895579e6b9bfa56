/*
 * Runs CQorXml against real files in a temporary folder and against text in memory, and compares
 * results down to the bytes written. Many tests build or write a document, load it and walk the
 * tree with the cursor, so that writer and reader check each other; expected file contents are put
 * together by hand from kDecl and le(). Failure tests cover result codes, trace lines and what is
 * left in the folder. Documents 100000 levels deep run on a thread with a small stack, where
 * recursion over the tree would crash.
 */
#include "QorXml.h"
#include "trace_testutil.h"
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <csignal>
#include <functional>
#include <pthread.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A host path as the system sees it: through Z:, the host root.
CString win(const std::string& host) {
    std::u16string w = u"Z:";
    // Each byte becomes one UTF-16 unit, which is right for ASCII paths; "/tmp/a" gives
    // "Z:\tmp\a".
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)c;
    return CString(w);
}

// UTF-16LE bytes of a text, optionally behind the byte-order mark.
std::string le(const std::u16string& s, bool bom = false) {
    std::string b;
    if (bom) b = "\xFF\xFE";
    for (char16_t c : s) {
        // Low byte first: '<' (0x003C) becomes 3C 00 and U+4E2D becomes 2D 4E.
        b += (char)(c & 0xFF);
        b += (char)(c >> 8);
    }
    return b;
}

// Must match the line that Save writes to the character, with its CR LF; the byte-order mark is
// not part of it.
const std::u16string kDecl = u"<?xml version=\"1.0\" encoding=\"utf-16\" standalone=\"yes\"?>\r\n";

// Sorted because a directory iterator gives no fixed order. Tests use the list to show that no
// temporary file is left behind.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> n;
    for (auto& e : std::filesystem::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

// Each test has its own TempDir. The members build on one another, file on dir and path on file,
// so their order must stay; file is the host path for the test's own reads, path the same file as
// CQorXml is given it.
struct XmlTest : ::testing::Test {
    testkit::TempDir dir;
    std::string file = dir.file("doc.xml");
    CString path = win(file);

    void DeepNesting();
    // Replaces the file by exactly these bytes, so a test can give content that Save would not
    // produce, such as an odd length or a missing mark.
    int load_bytes(CQorXml& doc, const std::string& bytes) {
        testkit::write_file(file, bytes);
        return doc.Load(path);
    }
};

// ---- the file form ----

TEST_F(XmlTest, SaveWritesTheFileFormByteForByte) {
    CQorXml doc;
    doc.AddElement(u"A", u"", TRUE);
    doc.AddAttr(u"k", u"1");
    doc.AddElement(u"B", u"x", FALSE);
    doc.LeaveElement();
    ASSERT_EQ(doc.Save(path), XML_OK);
    std::string expected = "\xFF\xFE" + le(kDecl + u"<A k=\"1\">\r\n"
                                                   u"\t<B>x</B>\r\n"
                                                   u"</A>\r\n");
    EXPECT_EQ(testkit::read_file(file), expected);
}

TEST_F(XmlTest, SaveIndentsEveryKindOfElement) {
    CQorXml doc;
    doc.AddElement(u"Top", u"", TRUE);
    doc.AddAttr(u"a", u"1");
    doc.AddAttr(u"b", u"two words");
    doc.AddElement(u"Empty", u"", FALSE);
    doc.AddElement(u"Mixed", u"head", TRUE); // text and children
    doc.AddElement(u"Deep", u"", TRUE);
    doc.AddElement(u"Leaf", u"v", FALSE);
    // The three calls lead from Deep over Mixed and Top to the root, so Second becomes another
    // top-level element.
    doc.LeaveElement();
    doc.LeaveElement();
    doc.LeaveElement();
    doc.AddElement(u"Second", u"s", FALSE);
    ASSERT_EQ(doc.Save(path), XML_OK);
    std::string expected = "\xFF\xFE" + le(kDecl + u"<Top a=\"1\" b=\"two words\">\r\n"
                                                   u"\t<Empty></Empty>\r\n"
                                                   u"\t<Mixed>head\r\n"
                                                   u"\t\t<Deep>\r\n"
                                                   u"\t\t\t<Leaf>v</Leaf>\r\n"
                                                   u"\t\t</Deep>\r\n"
                                                   u"\t</Mixed>\r\n"
                                                   u"</Top>\r\n"
                                                   u"<Second>s</Second>\r\n");
    EXPECT_EQ(testkit::read_file(file), expected);

    CQorXml back;
    ASSERT_EQ(back.Load(path), XML_OK);
    ASSERT_TRUE(back.EnterElement(u"Top"));
    ASSERT_TRUE(back.EnterElement(u"Mixed"));
    // In the file a line end and indents follow "head"; the reader drops them, so the text comes
    // back alone.
    EXPECT_EQ(CString(back.GetElementData()), u"head");
    EXPECT_EQ(CString(back.GetChildElemData(u"Deep")), u""); // only line ends and tabs: dropped
}

TEST_F(XmlTest, LoadOfTheWrittenFormGivesTheTree) {
    CQorXml doc;
    ASSERT_EQ(load_bytes(doc, "\xFF\xFE" + le(kDecl + u"<A k=\"1\">\r\n\t<B>x</B>\r\n</A>\r\n")), XML_OK);
    EXPECT_EQ(doc.GetCurElem()->m_pParent, nullptr); // the root
    EXPECT_EQ(CString(doc.GetElementName()), u"Root");
    ASSERT_EQ(doc.GeElementCount(), 1u);
    CXMLElement* a = doc.EnterElement(u"A");
    ASSERT_TRUE(a);
    EXPECT_EQ(CString(doc.GetAttrValue(u"k")), u"1");
    EXPECT_EQ(CString(doc.GetElementData()), u"");
    ASSERT_EQ(doc.GeElementCount(), 1u);
    EXPECT_EQ(CString(doc.GetChildElemData(u"B")), u"x");
    EXPECT_EQ(doc.GetCurElem(), a);
}

// ---- load results ----

TEST_F(XmlTest, LoadResultCodes) {
    // topLevel counts the elements below the root after the load, since a failed parse keeps what
    // it has read: "<a></b>" gives a mismatch and still one element.
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        UINT topLevel;
    } cases[] = {
        {"only the byte-order mark", "\xFF\xFE", XML_OK, 0},
        {"empty file", "", XML_ERR_FILE, 0},
        {"one byte", "<", XML_ERR_FILE, 0},
        {"well formed", le(u"<a>x</a>", true), XML_OK, 1},
        {"no byte-order mark", le(u"<a>x</a><b></b>"), XML_OK, 2},
        {"end tag of another element", le(u"<a></b>", true), XML_ERR_MISMATCH, 1},
        {"end tag at the top level", le(u"</a>", true), XML_ERR_MISMATCH, 0},
        {"end tag after the top element", le(u"<a></a></a>", true), XML_ERR_MISMATCH, 1},
        {"never closed", le(u"<a><b>x", true), XML_OK, 1},
        {"odd last byte ignored", le(u"<a>x</a>", true) + "Z", XML_OK, 1},
    };
    for (const Case& c : cases) {
        // A new document per case, because a load that fails before parsing would keep the tree of
        // the case before.
        CQorXml doc;
        EXPECT_EQ(load_bytes(doc, c.bytes), c.result) << c.what;
        EXPECT_EQ(doc.GeElementCount(), c.topLevel) << c.what;
    }
    CQorXml doc;
    EXPECT_EQ(doc.Load(win(dir.file("missing.xml"))), XML_ERR_FILE);
    EXPECT_EQ(doc.Load(win(dir.path())), XML_ERR_FILE); // a folder
}

// The trace lines of failures, with their levels (Out 0x24: level name and function).
TEST_F(XmlTest, FailuresAreTracedAtTheirLevels) {
    // Level sets how much is traced: the cases find errors at 0, critical lines at 2 and the
    // information line at 3, and the case at 1 shows that a critical line is left out there.
    struct Case {
        const char* level; // Level of the trace settings
        std::function<void(CQorXml&)> act;
        std::string line; // "" for a line that this Level filters out
    } cases[] = {
        {"0", [&](CQorXml& d) { EXPECT_EQ(load_bytes(d, ""), XML_ERR_FILE); },
         "Error CQorXml::ReadBom() Read bom failed"},
        {"0", [&](CQorXml& d) { EXPECT_EQ(load_bytes(d, le(u"<a></b>", true)), XML_ERR_MISMATCH); },
         "Error CQorXml::Parse() Element name <a></b> not match\r\n"},
        {"0", [&](CQorXml& d) { load_bytes(d, le(u"<a></b>", true)); },
         "Error CQorXml::Load() Parse xml '" + qor_to_utf8(path.str()) + "', Ret=2\r\n"},
        {"3", [&](CQorXml& d) { EXPECT_EQ(load_bytes(d, le(u"<a/>", true)), XML_OK); },
         "Info CQorXml::Load() Parse xml '" + qor_to_utf8(path.str()) + "', Ret=0\r\n"},
        {"0", [](CQorXml& d) { EXPECT_EQ(d.GetAttrValue(u"k"), nullptr); },
         "Error CQorXml::GetAttrValue() Not found attribute 'k' in element <Root>\r\n"},
        {"2",
         [](CQorXml& d) {
             d.AddAttr(u"k", u"");
             d.GetAttrValue(u"k");
         },
         "Critical CQorXml::GetAttrValue() Value of attribute 'k' is null in element <Root>\r\n"},
        {"1", [](CQorXml& d) { d.GetElementData(); }, ""},
        {"2", [](CQorXml& d) { d.GetElementData(); },
         "Critical CQorXml::GetElementData() Data of element <Root> is null\r\n"},
        {"0", [](CQorXml& d) { d.EnterElement(u"x"); },
         "Error CQorXml::EnterElement() Enter subelement <x> from element <Root> failed\r\n"},
        {"0", [](CQorXml& d) { d.EnterElement(3u); },
         "Error CQorXml::EnterElement() Enter 3 subelement from element <Root> failed\r\n"},
        {"0", [](CQorXml& d) { d.LeaveElement(); },
         "Error CQorXml::LeaveElement() Leave element <Root> failed\r\n"},
        {"0", [](CQorXml& d) { d.DelElement(u"x"); },
         "Error CQorXml::DelElement() Delete subelement <x> from element <Root> failed\r\n"},
        {"0", [](CQorXml& d) { d.DelAttr(u"x"); },
         "Error CQorXml::DelAttr() Delete attribute 'x' in element <Root>\r\n"},
    };
    for (const Case& c : cases) {
        testtrace::TraceFolder trace(std::string("Out=0x24\r\nLevel=") + c.level + "\r\n");
        // The text already present is cut off below, so lines holds only what the action itself
        // traced.
        std::string before = trace.text();
        CQorXml doc;
        c.act(doc);
        std::string lines = trace.text().substr(before.size());
        // An expected "" means no new text at all, while a search would find "" anywhere. The
        // others look for a part, since one action can trace several lines, as a failed Parse and
        // then Load do.
        if (c.line.empty())
            EXPECT_EQ(lines, "") << c.level;
        else
            EXPECT_NE(lines.find(c.line), std::string::npos) << c.line << " in: " << lines;
    }
}

TEST_F(XmlTest, MemoryLoadResultCodes) {
    CQorXml doc;
    std::u16string ok = u"\xFEFF<a><b>1</b></a>";
    EXPECT_EQ(doc.Load(nullptr, 100), XML_ERR_BUFFER);
    EXPECT_EQ(doc.Load(ok.c_str(), 1), XML_ERR_BUFFER);
    EXPECT_EQ(doc.Load(ok.c_str(), (DWORD)ok.size() * 2), XML_OK);
    ASSERT_TRUE(doc.EnterElement(u"a"));
    EXPECT_EQ(CString(doc.GetChildElemData(u"b")), u"1");
    std::u16string bad = u"<a><b></a>";
    // The end tag of a arrives while b is the open element, so the parse stops there with b below
    // a.
    EXPECT_EQ(doc.Load(bad.c_str(), (DWORD)bad.size() * 2), XML_ERR_MISMATCH);
    // The elements read so far stay; the cursor is back at the root.
    EXPECT_EQ(doc.GetCurElem()->m_pParent, nullptr);
    ASSERT_TRUE(doc.EnterElement(u"a"));
    EXPECT_TRUE(doc.EnterElement(u"b"));
    // Only the given bytes are read; open elements are no error.
    std::u16string cut = u"<a>xy</a>";
    // Five characters are "<a>xy", so the end tag lies outside the given size.
    EXPECT_EQ(doc.Load(cut.c_str(), 5 * 2), XML_OK);
    EXPECT_EQ(doc.GetCurElem()->m_pParent, nullptr);
    EXPECT_EQ(CString(doc.GetChildElemData(u"a")), u"xy");
}

TEST_F(XmlTest, LoadReplacesTheTree) {
    CQorXml doc;
    doc.AddElement(u"old", u"1", TRUE);
    // The cursor is now inside the tree that the load frees; it must end at the root and not in
    // freed memory.
    doc.AddElement(u"inner", u"2", TRUE);
    std::u16string t = u"<new></new>";
    ASSERT_EQ(doc.Load(t.c_str(), (DWORD)t.size() * 2), XML_OK);
    EXPECT_EQ(doc.GetCurElem()->m_pParent, nullptr);
    ASSERT_EQ(doc.GeElementCount(), 1u);
    EXPECT_EQ(CString(doc.GetChildElem(0)->m_strName), u"new");
}

// ---- scanner rules ----

TEST_F(XmlTest, BackslashEscapesOnlyWhenAsked) {
    // The scanner sees \t, \\, a blank, \n, \r, \" and \x between the tags. With escapes on, the
    // five known pairs become one character each and \x stays two; with escapes off nothing
    // changes.
    std::u16string t = u"<a>\\t\\\\ \\n\\r\\\"\\x</a>";
    CQorXml on(TRUE), off;
    ASSERT_EQ(on.Load(t.c_str(), (DWORD)t.size() * 2), XML_OK);
    ASSERT_EQ(off.Load(t.c_str(), (DWORD)t.size() * 2), XML_OK);
    EXPECT_EQ(CString(on.GetChildElemData(u"a")), u"\t\\ \n\r\"\\x");
    EXPECT_EQ(CString(off.GetChildElemData(u"a")), u"\\t\\\\ \\n\\r\\\"\\x");
}

TEST_F(XmlTest, TagForms) {
    // A start tag with an attribute and a slash is a leaf; a name with the slash stuck to it stays open.
    std::u16string t = u"<r><a k=\"1\"/><b>2</b><c /><d/><e>3</e></d/></r>";
    CQorXml doc;
    ASSERT_EQ(doc.Load(t.c_str(), (DWORD)t.size() * 2), XML_OK);
    ASSERT_TRUE(doc.EnterElement(u"r"));
    // a, b, c and "d/" are children of r; e is not, because "<d/>" stays open until "</d/>".
    ASSERT_EQ(doc.GeElementCount(), 4u);
    EXPECT_EQ(CString(doc.GetChildElem(0)->m_strName), u"a");
    EXPECT_EQ(CString(doc.GetAttrValue(u"k", doc.GetChildElem(0))), u"1");
    EXPECT_EQ(doc.GetChildElem(0)->m_arrChild.GetCount(), 0u);
    EXPECT_EQ(CString(doc.GetChildElem(1)->m_strName), u"b");
    EXPECT_EQ(CString(doc.GetChildElem(2)->m_strName), u"c");
    CXMLElement* d = doc.GetChildElem(3);
    EXPECT_EQ(CString(d->m_strName), u"d/");
    ASSERT_EQ(d->m_arrChild.GetCount(), 1u);
    EXPECT_EQ(CString(d->m_arrChild[0]->m_strName), u"e");
}

TEST_F(XmlTest, AttributesAndTextPieces) {
    std::u16string t = u"<?xml version=\"1.0\"?><a  x=\"1 2\"  x=\"dup\" emp=\"\">one<b />two\t\r\n</a>";
    CQorXml doc;
    ASSERT_EQ(doc.Load(t.c_str(), (DWORD)t.size() * 2), XML_OK);
    CXMLElement* a = doc.EnterElement(u"a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->m_arrAttr.GetCount(), 3u);
    EXPECT_EQ(CString(doc.GetAttrValue(u"x")), u"1 2"); // the first of the same name
    EXPECT_EQ(CString(a->m_arrAttr[1]->value), u"dup");
    EXPECT_EQ(CString(doc.GetAttrValue(u"emp")), u"");
    EXPECT_EQ(doc.GetAttrValue(u"none"), nullptr);
    EXPECT_EQ(CString(doc.GetElementData()), u"onetwo");
    // Names and values in document order: x with "1 2", x with "dup" and emp with nothing, 11
    // characters together. The repeated x is counted as well.
    EXPECT_EQ(a->m_nAttrLen, 1 + 3 + 1 + 3 + 3 + 0);
}

// ---- texts ----

TEST_F(XmlTest, EveryKindOfTextRoundTrips) {
    // Each text is used once as element text and once as attribute value, as the two are escaped
    // by different rules. The one that looks like tags would break the document if it were written
    // raw, and the one made of references would change if its '&' were not escaped.
    const std::u16string texts[] = {
        u"a < b && c > d",
        u"quote \" apostrophe ' both \"'",
        u"&amp; &lt; &#65; &#x41; literally",
        u"non-ASCII: \u00e9\u00e8 \u4e2d\u6587 \u0416",
        u"surrogates: \U0001F600 \U00010348",
        u"  leading and trailing blanks  ",
        u"tab\tline\nreturn\r end",
        u"back\\slash \\t \\n",
        u"</x><y a=\"1\">",
        u"",
    };
    CQorXml doc;
    doc.AddElement(u"list", u"", TRUE);
    for (const std::u16string& s : texts) {
        doc.AddElement(u"t", s.c_str(), TRUE);
        doc.AddAttr(u"v", s.c_str());
        doc.LeaveElement();
    }
    ASSERT_EQ(doc.Save(path), XML_OK);
    std::string raw = testkit::read_file(file);
    // The round trip alone would not show the written form, so these look for it in the bytes: a
    // double quote is escaped in the attribute, an apostrophe is not.
    EXPECT_NE(raw.find(le(u"a &lt; b &amp;&amp; c &gt; d")), std::string::npos);
    EXPECT_NE(raw.find(le(u"v=\"quote &quot; apostrophe ' both &quot;'\"")), std::string::npos);

    CQorXml back;
    ASSERT_EQ(back.Load(path), XML_OK);
    ASSERT_TRUE(back.EnterElement(u"list"));
    ASSERT_EQ(back.GeElementCount(), std::size(texts));
    for (UINT i = 0; i < std::size(texts); ++i) {
        CXMLElement* e = back.GetChildElem(i);
        EXPECT_EQ(e->m_strData.str(), texts[i]) << i;
        ASSERT_EQ(e->m_arrAttr.GetCount(), 1u);
        EXPECT_EQ(e->m_arrAttr[0]->value.str(), texts[i]) << i;
    }
}

TEST_F(XmlTest, ReferencesAreDecodedAndBareAmpersandsStay) {
    // written goes into the document as it stands, read is the text expected from it; where the
    // two are equal, the reader must leave the '&' alone. &#X43; is 4 * 16 + 3 = 67, the letter C,
    // while &#xD800; is half a surrogate pair and stays.
    struct Case {
        const char16_t* written;
        const char16_t* read;
    } cases[] = {
        {u"&File", u"&File"},
        {u"R&D & more", u"R&D & more"},
        {u"&lt;&gt;&amp;&quot;&apos;", u"<>&\"'"},
        {u"&#65;&#x42;&#X43;&#9;", u"ABC\t"},
        {u"&#x1F600;", u"\U0001F600"},
        {u"&amp;lt;", u"&lt;"},
        {u"&unknown; &LT; &#; &#x; &#xZZ; &#0; &#xD800; &#x110000; &#12a;",
         u"&unknown; &LT; &#; &#x; &#xZZ; &#0; &#xD800; &#x110000; &#12a;"},
        {u"&amp", u"&amp"},
        {u"a&;b", u"a&;b"},
        {u"&&amp;", u"&&"},
    };
    for (const Case& c : cases) {
        std::u16string t = std::u16string(u"<a v=\"") + c.written + u"\">" + c.written + u"</a>";
        CQorXml doc;
        ASSERT_EQ(doc.Load(t.c_str(), (DWORD)t.size() * 2), XML_OK);
        ASSERT_TRUE(doc.EnterElement(u"a"));
        EXPECT_EQ(doc.GetCurElem()->m_strData.str(), std::u16string(c.read)) << qor_to_utf8(c.written);
        EXPECT_EQ(CString(doc.GetAttrValue(u"v")).str(), std::u16string(c.read));
    }
}

// ---- large and deep documents ----

TEST_F(XmlTest, FileLargerThanTheReadBuffer) {
    CQorXml doc;
    doc.AddElement(u"big", u"", TRUE);
    // 200 items of 3001 characters far exceed the 1024 of the read buffer and the 32768 collected
    // per write, so texts run across both kinds of border. The last digit differs between
    // neighbours, which shows a lost or swapped item.
    std::u16string longText(3000, u'\u4e2d');
    for (int i = 0; i < 200; ++i)
        doc.AddElement(u"item", (longText + (char16_t)(u'0' + i % 10)).c_str(), FALSE);
    ASSERT_EQ(doc.Save(path), XML_OK);
    CQorXml back;
    ASSERT_EQ(back.Load(path), XML_OK);
    ASSERT_TRUE(back.EnterElement(u"big"));
    ASSERT_EQ(back.GeElementCount(), 200u);
    for (UINT i = 0; i < 200; ++i)
        ASSERT_EQ(back.GetChildElem(i)->m_strData.str(), longText + (char16_t)(u'0' + i % 10)) << i;
}

// Runs f on a thread with a small stack (256 KiB), where recursion over a deep tree overflows at once.
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    // A lambda without captures converts to the plain function that pthread_create wants; f
    // travels as the pointer argument and stays alive because the join comes before the return.
    auto run = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, (void*)&f), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(XmlTest, DeepNestingDoesNotOverflowTheStack) {
    on_small_stack([this] { DeepNesting(); });
}

void XmlTest::DeepNesting() {
    // 256 KiB divided by 100000 levels is under 3 bytes a level, less than a call frame takes, so
    // one recursive walk over the tree would crash.
    constexpr int kDepth = 100000;
    std::u16string t;
    for (int i = 0; i < kDepth; ++i) t += u"<e>";
    t += u"x";
    for (int i = 0; i < kDepth; ++i) t += u"</e>";
    testkit::write_file(file, le(t, true));
    {
        CQorXml doc;
        ASSERT_EQ(doc.Load(path), XML_OK);
        int depth = 0;
        CXMLElement* e = doc.GetCurElem();
        // The test itself goes down in a loop for the same reason.
        while (e->m_arrChild.GetCount()) {
            e = e->m_arrChild[0];
            ++depth;
        }
        EXPECT_EQ(depth, kDepth);
        EXPECT_EQ(CString(e->m_strData), u"x");
        // Moderately deep trees are written and read back as well.
        doc.Clear();
        // Only 1000 here, because the indent grows with the depth: start and end tags need about a
        // million tabs together, and 100000 levels would need about ten thousand million.
        for (int i = 0; i < 1000; ++i) doc.AddElement(u"d", u"", TRUE);
        doc.SetElementData(u"bottom");
        ASSERT_EQ(doc.Save(path), XML_OK);
    } // freeing the deep tree must not recurse
    CQorXml back;
    ASSERT_EQ(back.Load(path), XML_OK);
    // 0u selects the index overload; a plain 0 would fit a name pointer as well.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(back.EnterElement(0u));
    EXPECT_EQ(CString(back.GetElementData()), u"bottom");

    // Deeply nested and never closed: accepted, and freed without recursion.
    std::u16string open;
    for (int i = 0; i < kDepth; ++i) open += u"<o a=\"1\">";
    // Freed when this function returns, still on the small stack. The attribute gives each level
    // something to free besides its child.
    CQorXml unclosed;
    EXPECT_EQ(unclosed.Load(open.c_str(), (DWORD)open.size() * 2), XML_OK);
}

// ---- saving ----

TEST_F(XmlTest, SaveFailuresAreReported) {
    CQorXml doc;
    doc.AddElement(u"a", u"1", FALSE);

    // The temporary file cannot be created in a missing folder, and this error is not a taken
    // name, so Save gives up after one try.
    EXPECT_EQ(doc.Save(win(dir.file("no/such/folder/doc.xml"))), XML_ERR_FILE);
    EXPECT_EQ(doc.Save(nullptr), XML_ERR_FILE);

    // The target is a folder: the rename fails and the temporary file goes.
    std::filesystem::create_directory(dir.file("sub"));
    testkit::write_file(dir.file("sub/inside"), "x");
    EXPECT_EQ(doc.Save(win(dir.file("sub"))), XML_ERR_FILE);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});

    if (geteuid() != 0) { // the superuser writes into read-only folders
        std::filesystem::create_directory(dir.file("ro"));
        chmod(dir.file("ro").c_str(), 0555);
        EXPECT_EQ(doc.Save(win(dir.file("ro/doc.xml"))), XML_ERR_FILE);
        chmod(dir.file("ro").c_str(), 0755);
    }
}

TEST_F(XmlTest, FailedWriteKeepsTheOldFile) {
    CQorXml small;
    small.AddElement(u"old", u"kept", FALSE);
    ASSERT_EQ(small.Save(path), XML_OK);
    std::string before = testkit::read_file(file);

    CQorXml big;
    // 200000 characters are 400000 bytes, well past the limit of 65536, so the write fails or
    // falls short.
    big.AddElement(u"new", std::u16string(200000, u'x').c_str(), FALSE);
    // Writes beyond 64 KiB fail (EFBIG) while the limit holds.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // The default action of SIGXFSZ ends the process; when it is ignored, the write fails with an
    // error that Save can report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit is lowered, because an unprivileged process may not raise the hard one
    // again.
    lim.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    // The result is kept and the limit restored before the checks below, so that output of the
    // test itself is not cut.
    int r = big.Save(path);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(r, XML_ERR_FILE);
    EXPECT_EQ(testkit::read_file(file), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.xml"});
    // And a save that can be written replaces it.
    ASSERT_EQ(big.Save(path), XML_OK);
    CQorXml back;
    ASSERT_EQ(back.Load(path), XML_OK);
    EXPECT_EQ(CString(back.GetChildElemData(u"new")).GetLength(), 200000);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.xml"});
}

// ---- cursor and building ----

TEST_F(XmlTest, CursorOperations) {
    CQorXml doc;
    CXMLElement* root = doc.GetCurElem();
    EXPECT_FALSE(doc.LeaveElement()); // at the root
    EXPECT_EQ(doc.GetChildElem(0), nullptr);
    EXPECT_EQ(doc.EnterElement(0u), nullptr);
    EXPECT_EQ(doc.EnterElement(u"x"), nullptr);
    EXPECT_EQ(doc.GetCurElem(), root);

    ASSERT_TRUE(doc.AddElement(u"cfg", u"", TRUE));
    CXMLElement* cfg = doc.GetCurElem();
    EXPECT_EQ(cfg->m_pParent, root);
    doc.AddElement(u"i", 42, FALSE);
    // Too large for 32 bits, so it shows that the INT64 overload is used both ways; the cast
    // selects it.
    doc.AddElement(u"big", (INT64)-9000000000LL, FALSE);
    doc.AddElement(u"d", 1.5, FALSE);
    doc.AddElement(u"s", u"text", FALSE);
    doc.AddElement(u"s", u"second", FALSE);
    doc.AddElement(u"bad", u"abc", FALSE);
    EXPECT_FALSE(doc.AddElement(nullptr, u"x", FALSE));
    EXPECT_EQ(doc.GeElementCount(), 6u);
    EXPECT_EQ(doc.GeElementCount(root), 1u);

    int i = 0;
    INT64 big = 0;
    double d = 0;
    EXPECT_TRUE(doc.GetChildElemData(u"i", i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(doc.GetChildElemData(u"big", big));
    EXPECT_EQ(big, -9000000000LL);
    EXPECT_TRUE(doc.GetChildElemData(u"d", d));
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(CString(doc.GetChildElem(2)->m_strData), u"1.500000");
    // The element exists, so the call succeeds although "abc" is no number and gives 0.
    EXPECT_TRUE(doc.GetChildElemData(u"bad", i));
    EXPECT_EQ(i, 0);
    // A value other than the 0 of a failed conversion, to show that a missing child leaves the
    // variable alone.
    i = 7;
    EXPECT_FALSE(doc.GetChildElemData(u"missing", i));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(doc.GetChildElemData(u"missing"), nullptr);
    EXPECT_EQ(doc.GetCurElem(), cfg); // unchanged
    EXPECT_EQ(CString(doc.GetChildElemData(u"s")), u"text");
    // Index 4 reaches the second s, which a search by name does not, as it stops at the first.
    EXPECT_EQ(CString(doc.GetChildElemData(4u)), u"second");
    EXPECT_EQ(doc.GetChildElemData(6u), nullptr);

    ASSERT_TRUE(doc.EnterElement(u"i"));
    EXPECT_EQ(doc.GetElementDataInt(), 42);
    doc.LeaveElement();
    ASSERT_TRUE(doc.EnterElement(1u));
    EXPECT_EQ(doc.GetElementDataInt64(), -9000000000LL);
    // NULL as text empties the element, here big, which was entered by index 1.
    doc.SetElementData(nullptr);
    EXPECT_EQ(CString(doc.GetElementData()), u"");
    doc.SetElementData(u"2.25");
    EXPECT_EQ(doc.GetElementDataDouble(), 2.25);
    EXPECT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.GetCurElem(), cfg);
    // Entering from another element than the cursor.
    doc.LeaveElement();
    // The cursor is at the root, yet the entry goes through cfg. The LeaveElement below therefore
    // leads to cfg, and the deletions work on its children.
    EXPECT_EQ(doc.EnterElement(u"d", cfg), cfg->m_arrChild[2]);
    doc.LeaveElement();

    // Deleting.
    EXPECT_TRUE(doc.DelElement(u"s"));
    EXPECT_EQ(CString(doc.GetChildElemData(u"s")), u"second");
    EXPECT_FALSE(doc.DelElement(u"nothing"));
    EXPECT_EQ(doc.GeElementCount(), 5u);
    EXPECT_TRUE(doc.DelElement(nullptr));
    EXPECT_EQ(doc.GeElementCount(), 0u);
}

TEST_F(XmlTest, Attributes) {
    CQorXml doc;
    doc.AddElement(u"e", u"", TRUE);
    EXPECT_TRUE(doc.AddAttr(u"n", u"ab"));
    EXPECT_TRUE(doc.AddAttr(u"n", u"second"));
    EXPECT_TRUE(doc.AddAttr(u"i", -5));
    EXPECT_TRUE(doc.AddAttr(u"l", (INT64)1 << 40));
    EXPECT_TRUE(doc.AddAttr(u"f", 0.25));
    EXPECT_TRUE(doc.AddAttr(u"empty", nullptr));
    CXMLElement* e = doc.GetCurElem();
    // Name and value lengths in the order of adding. Numbers count as written: "-5" has 2,
    // "1099511627776" has 13 and "0.250000" has 8; the empty value adds 0. The sum is 41.
    EXPECT_EQ(e->m_nAttrLen, 1 + 2 + 1 + 6 + 1 + 2 + 1 + 13 + 1 + 8 + 5 + 0);
    int i = 0;
    INT64 l = 0;
    double f = 0;
    EXPECT_TRUE(doc.GetAttrValue(u"i", i));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(doc.GetAttrValue(u"l", l));
    EXPECT_EQ(l, (INT64)1 << 40);
    EXPECT_TRUE(doc.GetAttrValue(u"f", f));
    EXPECT_EQ(f, 0.25);
    EXPECT_FALSE(doc.GetAttrValue(u"missing", i));
    EXPECT_EQ(CString(doc.GetAttrValue(u"empty")), u"");

    EXPECT_TRUE(doc.DelAttr(u"n"));
    EXPECT_EQ(CString(doc.GetAttrValue(u"n")), u"second");
    EXPECT_FALSE(doc.DelAttr(u"missing"));
    EXPECT_EQ(e->m_arrAttr.GetCount(), 5u);
    // The first n with "ab" is gone, 3 characters less, which leaves 38.
    EXPECT_EQ(e->m_nAttrLen, 1 + 6 + 1 + 2 + 1 + 13 + 1 + 8 + 5 + 0);
}

TEST_F(XmlTest, ClearFreesTheTreeAndResetsTheCursor) {
    CQorXml doc;
    doc.AddElement(u"a", u"", TRUE);
    // The cursor is in b when Clear frees it; the later AddElement depends on the cursor having
    // gone back to the root.
    doc.AddElement(u"b", u"", TRUE);
    doc.Clear();
    EXPECT_EQ(doc.GeElementCount(), 0u);
    EXPECT_EQ(doc.GetCurElem()->m_pParent, nullptr);
    EXPECT_TRUE(doc.AddElement(u"c", u"1", FALSE));
    ASSERT_EQ(doc.Save(path), XML_OK);
    EXPECT_EQ(testkit::read_file(file), "\xFF\xFE" + le(kDecl + u"<c>1</c>\r\n"));
}

} // namespace
