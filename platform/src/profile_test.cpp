/*
 * Exercises the private-profile calls from outside, against real files in the host folder that
 * backs a virtual C: drive. Most tests put raw bytes in the file through its host path, call the
 * functions with the Windows path, and then compare the returned text, the last error or the bytes
 * left on disk. A shared fixture sets up the PC and wraps the string read, and small helpers build
 * UTF-16 bytes and split NUL-separated lists. The last tests write from several threads and then
 * from child processes, which are this same executable started again with an environment variable
 * that names their key prefix.
 */
#include "qorwin/error.h"
#include "qorwin/profile.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The environment of this process, copied for the children that the process test starts.
extern char** environ;
namespace fs = std::filesystem;

namespace {

std::u16string u16(const std::string& s) {
    return qor_from_utf8(s);
}

// Writes the low byte first whatever the host's byte order, so U+20AC becomes AC 20. Surrogate
// pairs pass through as two units.
std::string utf16le(const std::u16string& s, bool bom = true) {
    std::string b = bom ? "\xFF\xFE" : "";
    for (char16_t c : s) {
        b.push_back((char)(c & 0xFF));
        b.push_back((char)(c >> 8));
    }
    return b;
}

// A NUL-separated list as a vector (up to the double NUL).
std::vector<std::u16string> split_list(const WCHAR* p) {
    std::vector<std::u16string> v;
    // Stops at the first empty string, so the input must end in one. A list returned by read()
    // holds the NUL of its last name, and c_str() adds the closing one.
    while (*p) {
        v.emplace_back(p);
        p += v.back().size() + 1;
    }
    return v;
}

// Gives each test its own PC with a C: drive, a folder for the settings file and a Windows folder
// for bare names. The settings file itself is not created, so a test that needs content must write
// it first.
class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        c = pc.add_drive('C', "fixed", true);
        fs::create_directories(c + "/CFG");
        fs::create_directories(c + "/Windows");
        pc.install();
    }
    std::u16string read(const WCHAR* section, const WCHAR* key, const WCHAR* def = u"(default)",
                        DWORD size = 4096) {
        // One unit more than the call is told about, all filled with '#', so the check on buf[n]
        // passes only if the call wrote the NUL itself.
        std::vector<WCHAR> buf(size + 1, u'#');
        DWORD n = GetPrivateProfileStringW(section, key, def, buf.data(), size, file);
        EXPECT_EQ(buf[n], 0);
        // Built from the length and not from the NUL, so that lists keep the NULs between their
        // names.
        return std::u16string(buf.data(), n);
    }
    testkit::VirtualPC pc;
    std::string c;
    // The path says "cfg" while the host folder is "CFG", so each use also relies on the lookup
    // ignoring case.
    const WCHAR* file = u"C:\\cfg\\Settings.ini";
    std::string host() const { return c + "/CFG/Settings.ini"; }
};

TEST_F(Profile, ReadsWithTheWindowsRules) {
    // One file holds the awkward cases together: a key ahead of any header, blanks around names
    // and values, matching and mismatched quotes, a repeated key, and a section that is opened
    // twice in different case.
    testkit::write_file(host(), "; leading comment\n"
                                "orphan=before any section\n"
                                "[Trace]\n"
                                "  Out = 1F  \n"
                                "name=\"  quoted  \"\n"
                                "single='x'\n"
                                "mixed=\"a'\n"
                                "inline=1 ; not a comment\n"
                                "; comment=no\n"
                                "empty=\n"
                                "Out=second\n"
                                "[ settings ]\n"
                                "Lang=EN\n"
                                "[TRACE]\n"
                                "late=3\n");
    // One read and what it must give. A null def reads as empty text, and err is the last error
    // expected even where the default is returned.
    struct Case {
        const WCHAR* section;
        const WCHAR* key;
        const WCHAR* def;
        std::u16string want;
        DWORD err;
    } cases[] = {
        {u"Trace", u"Out", nullptr, u"1F", ERROR_SUCCESS},
        {u"tRACE", u"OUT", nullptr, u"1F", ERROR_SUCCESS}, // the first occurrence, any case
        {u"Trace", u"name", nullptr, u"  quoted  ", ERROR_SUCCESS},
        {u"Trace", u"single", nullptr, u"x", ERROR_SUCCESS},
        {u"Trace", u"mixed", nullptr, u"\"a'", ERROR_SUCCESS},
        {u"Trace", u"inline", nullptr, u"1 ; not a comment", ERROR_SUCCESS},
        {u"Trace", u"empty", u"def", u"", ERROR_SUCCESS},
        {u"Trace", u"late", nullptr, u"3", ERROR_SUCCESS}, // a second [TRACE] is the same section
        {u"Trace", u"; comment", u"def", u"def", ERROR_FILE_NOT_FOUND},
        {u"SETTINGS", u"lang", nullptr, u"EN", ERROR_SUCCESS},
        {u" Settings ", u" Lang ", nullptr, u"EN", ERROR_SUCCESS},
        {u"Trace", u"missing", u"def  ", u"def", ERROR_FILE_NOT_FOUND},
        {u"Trace", u"missing", nullptr, u"", ERROR_FILE_NOT_FOUND},
        {u"Nope", u"Out", u"7", u"7", ERROR_FILE_NOT_FOUND},
        {u"", u"orphan", u"none", u"none", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(qor_to_utf8(t.key));
        // GetLastError is checked right after this read, before another profile call can replace
        // the code.
        EXPECT_EQ(read(t.section, t.key, t.def), t.want);
        EXPECT_EQ(GetLastError(), t.err);
    }
    // The second [TRACE] adds no name of its own, the first spelling is kept, and the blanks
    // inside "[ settings ]" are gone.
    EXPECT_EQ(split_list(read(nullptr, nullptr).c_str()),
              std::vector<std::u16string>({u"Trace", u"settings"}));
    // The repeated "Out" is listed once and the comment line not at all, while "late" from the
    // second [TRACE] follows the keys of the first.
    std::u16string keys = read(u"trace", nullptr);
    EXPECT_EQ(split_list(keys.c_str()), std::vector<std::u16string>({u"Out", u"name", u"single", u"mixed",
                                                                     u"inline", u"empty", u"late"}));
    EXPECT_EQ(GetPrivateProfileIntW(u"Trace", u"late", 9, file), 3u);
}

TEST_F(Profile, MissingFileGivesDefaults) {
    EXPECT_EQ(read(u"Trace", u"Out", u"7"), u"7");
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // The '#' marks make sure that both NULs of the empty list are written by the call and were
    // not there before.
    WCHAR buf[8] = {u'#', u'#', u'#'};
    EXPECT_EQ(GetPrivateProfileSectionNamesW(buf, 8, file), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(GetPrivateProfileSectionW(u"Trace", buf, 8, file), 0u);
    // The default comes back as the same bits, so -3 is compared after the cast to UINT.
    EXPECT_EQ(GetPrivateProfileIntW(u"Trace", u"Out", -3, file), (UINT)-3);
    // Reads must not create the file.
    EXPECT_FALSE(fs::exists(host()));
}

TEST_F(Profile, Truncation) {
    testkit::write_file(host(), "[Trace]\nvalue=abcdef\n[settings]\nx=1\n");
    WCHAR buf[16];
    // A value: cut, NUL-ended, size - 1.
    EXPECT_EQ(GetPrivateProfileStringW(u"Trace", u"value", nullptr, buf, 4, file), 3u);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // Six characters and the NUL fill size 7 exactly, so nothing is cut.
    EXPECT_EQ(GetPrivateProfileStringW(u"Trace", u"value", nullptr, buf, 7, file), 6u);
    // Size 1 has room for the NUL alone.
    EXPECT_EQ(GetPrivateProfileStringW(u"Trace", u"value", nullptr, buf, 1, file), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(GetPrivateProfileStringW(u"Trace", u"missing", u"default", buf, 4, file), 3u);
    EXPECT_EQ(std::u16string(buf), u"def");
    // A list: cut, ended by two NULs, size - 2.
    EXPECT_EQ(GetPrivateProfileSectionNamesW(buf, 16, file), 15u); // "Trace\0settings\0" fits exactly
    // One unit short of the 16 needed: 13 characters are kept, "Trace", its NUL and "setting", and
    // then come the two NULs.
    EXPECT_EQ(GetPrivateProfileSectionNamesW(buf, 15, file), 13u);
    // The length is passed because a string built from the literal alone would end at the first
    // NUL.
    EXPECT_EQ(std::u16string(buf, 15), std::u16string(u"Trace\0setting\0\0", 15));
    EXPECT_EQ(GetPrivateProfileSectionNamesW(buf, 10, file), 8u);
    EXPECT_EQ(std::u16string(buf, 10), std::u16string(u"Trace\0se\0\0", 10));
    // The line "value=abcdef" is cut to 8 - 2 = 6 characters, which leaves "value=".
    EXPECT_EQ(GetPrivateProfileSectionW(u"Trace", buf, 8, file), 6u);
    EXPECT_EQ(std::u16string(buf, 8), std::u16string(u"value=\0\0", 8));
    // Size 2 is used up by the two closing NULs, so no part of a name is returned.
    EXPECT_EQ(GetPrivateProfileStringW(u"Trace", nullptr, nullptr, buf, 2, file), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(GetPrivateProfileStringW(u"Trace", u"value", nullptr, nullptr, 4, file), 0u);
    EXPECT_EQ(GetPrivateProfileStringW(u"Trace", u"value", nullptr, buf, 0, file), 0u);
}

TEST_F(Profile, SectionLinesAsTheyAre) {
    // Has a line without '=', one without a key, a comment, a blank line and a repeated key. The
    // comment and the blank line are left out of the result, both "a" lines stay, and "a = 2"
    // comes back without the blanks around its '='.
    testkit::write_file(host(), "[Map]\na=1\nb\n=c\n; note\n\na = 2\n[Other]\nz=9\n");
    WCHAR buf[64];
    DWORD n = GetPrivateProfileSectionW(u"map", buf, 64, file);
    EXPECT_EQ(split_list(buf), std::vector<std::u16string>({u"a=1", u"b", u"=c", u"a=2"}));
    // Each line counts with its NUL: 4 + 2 + 3 + 4 = 13. The NUL that closes the list is not
    // counted, so it sits at buf[n], right after the one at buf[n - 1].
    EXPECT_EQ(n, 13u);
    EXPECT_EQ(buf[n], 0);
    EXPECT_EQ(buf[n - 1], 0);
}

TEST_F(Profile, WritesCreateReplaceAndDelete) {
    // The steps of this test build on each other: each one works on the file that the earlier
    // writes left.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Trace", u"Out", u"1", file));
    std::string bytes = testkit::read_file(host());
    EXPECT_EQ(bytes, utf16le(u"[Trace]\r\nOut=1\r\n")); // a new file is UTF-16LE with its mark
    // A key found under another case is changed in place and keeps the spelling in the file, "Out"
    // in "[Trace]".
    ASSERT_TRUE(WritePrivateProfileStringW(u"TRACE", u"out", u"2", file));
    // The blanks around the value are stored as given; they disappear only when the value is read.
    ASSERT_TRUE(WritePrivateProfileStringW(u"trace", u"Level", u"  3  ", file));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Log", u"Path", u"C:\\logs", file));
    EXPECT_EQ(testkit::read_file(host()),
              utf16le(u"[Trace]\r\nOut=2\r\nLevel=  3  \r\n[Log]\r\nPath=C:\\logs\r\n"));
    EXPECT_EQ(read(u"Trace", u"Level"), u"3");

    ASSERT_TRUE(WritePrivateProfileStringW(u"Trace", u"Out", nullptr, file)); // RemoveKey
    EXPECT_EQ(read(u"Trace", u"Out"), u"(default)");
    // Removing a key that is already gone still returns TRUE.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Trace", u"Out", nullptr, file)); // again: nothing to do
    ASSERT_TRUE(WritePrivateProfileStringW(u"log", nullptr, nullptr, file));  // RemoveSection
    EXPECT_EQ(split_list(read(nullptr, nullptr).c_str()), std::vector<std::u16string>({u"Trace"}));

    // The literal's own terminator supplies the second NUL that closes the list.
    ASSERT_TRUE(WritePrivateProfileSectionW(u"Trace", u"a=1\0b=2\0", file));
    WCHAR buf[64];
    GetPrivateProfileSectionW(u"Trace", buf, 64, file);
    EXPECT_EQ(split_list(buf), std::vector<std::u16string>({u"a=1", u"b=2"}));
    // An empty list differs from a null one: the lines go, but the [Trace] header stays and is
    // still listed below.
    ASSERT_TRUE(WritePrivateProfileSectionW(u"Trace", u"\0", file)); // RemoveAllKeys
    EXPECT_EQ(GetPrivateProfileSectionW(u"Trace", buf, 64, file), 0u);
    EXPECT_EQ(split_list(read(nullptr, nullptr).c_str()), std::vector<std::u16string>({u"Trace"}));
    ASSERT_TRUE(WritePrivateProfileSectionW(u"New", u"k=v\0", file));
    EXPECT_EQ(read(u"new", u"K"), u"v");

    // Deleting from a file that is not there does not create it.
    EXPECT_TRUE(WritePrivateProfileStringW(u"Trace", u"x", nullptr, u"C:\\cfg\\none.ini"));
    EXPECT_TRUE(WritePrivateProfileStringW(u"Trace", nullptr, nullptr, u"C:\\cfg\\none.ini"));
    EXPECT_FALSE(fs::exists(c + "/CFG/none.ini"));
    // A missing folder is an error and is not created for the write.
    EXPECT_FALSE(WritePrivateProfileStringW(u"Trace", u"x", u"1", u"C:\\nofolder\\x.ini"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    // A null section is accepted only when key and value are null too, which is the flush request.
    EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"x", u"1", file));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Profile, KeepsOtherLinesAndTheFilesEncoding) {
    // Uses bare LF line ends, a '#' line, comments, and a last line without an end, so that a
    // rewrite which normalised any of these would show in the comparison below.
    const std::string original = "; Settings of the product\n"
                                 "[Trace]\n"
                                 "Out=1\n"
                                 "# not a comment for Windows\n"
                                 "\n"
                                 "; the next section\n"
                                 "[Log]\n"
                                 "Path=x\n"
                                 "last line without end";
    testkit::write_file(host(), original);
    // The new key goes after the last line of [Trace] that is not blank or a comment, so the blank
    // line and the comment above [Log] stay with [Log].
    ASSERT_TRUE(WritePrivateProfileStringW(u"Trace", u"Level", u"2", file));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Log", u"Path", u"y", file));
    // A new section goes at the end, and the unfinished last line must first get its line end or
    // the header would be joined to it. The file has no mark and was plain ASCII until now, and
    // U+00E9 is stored as UTF-8, C3 A9.
    ASSERT_TRUE(WritePrivateProfileStringW(u"New", u"k", u"\u00e9", file));
    EXPECT_EQ(testkit::read_file(host()), "; Settings of the product\n"
                                          "[Trace]\n"
                                          "Out=1\n"
                                          "# not a comment for Windows\n"
                                          "Level=2\n"
                                          "\n"
                                          "; the next section\n"
                                          "[Log]\n"
                                          "Path=y\n"
                                          "last line without end\n"
                                          "[New]\n"
                                          "k=\xc3\xa9\n");
    // A section rewrite keeps the comments that introduce the next section.
    ASSERT_TRUE(WritePrivateProfileSectionW(u"Trace", u"a=1\0", file));
    // The '#' line is replaced along with the keys, as it belongs to the section's content.
    const std::string head = "; Settings of the product\n"
                             "[Trace]\n"
                             "a=1\n"
                             "\n"
                             "; the next section\n"
                             "[Log]\n";
    // Only the start is compared, since the write concerned nothing after the [Log] header.
    EXPECT_EQ(testkit::read_file(host()).substr(0, head.size()), head);
    // A UTF-8 file with a mark keeps it.
    testkit::write_file(host(), "\xEF\xBB\xBF[A]\r\nx=\xe2\x82\xac\r\n");
    // Finding section A shows that the mark is not read as part of the first line.
    EXPECT_EQ(read(u"A", u"x"), u"\u20ac");
    // The added line takes the CR LF that the file already uses.
    ASSERT_TRUE(WritePrivateProfileStringW(u"A", u"y", u"2", file));
    EXPECT_EQ(testkit::read_file(host()), "\xEF\xBB\xBF[A]\r\nx=\xe2\x82\xac\r\ny=2\r\n");
}

TEST_F(Profile, Utf16AndEightBitFiles) {
    // UTF-16LE with its mark, any text.
    testkit::write_file(host(), utf16le(u"[Lang]\r\nName=\u65e5\u672c\u8a9e \U0001F600\r\n"));
    // The last character lies outside the 16-bit range, so this also covers a surrogate pair.
    EXPECT_EQ(read(u"lang", u"name"), u"\u65e5\u672c\u8a9e \U0001F600");
    ASSERT_TRUE(WritePrivateProfileStringW(u"Lang", u"Id", u"\u0416", file));
    EXPECT_EQ(testkit::read_file(host()),
              utf16le(u"[Lang]\r\nName=\u65e5\u672c\u8a9e \U0001F600\r\nId=\u0416\r\n"));

    // 8-bit bytes that are not UTF-8 survive a rewrite unchanged; text they cannot carry is refused.
    testkit::write_file(host(), "[Lang]\nName=caf\xe9\n");
    // E9 followed by a line end is not valid UTF-8, so the file is read as 8-bit text and the byte
    // becomes U+00E9.
    EXPECT_EQ(read(u"Lang", u"Name"), u"caf\u00e9");
    ASSERT_TRUE(WritePrivateProfileStringW(u"Lang", u"Id", u"7", file));
    EXPECT_EQ(testkit::read_file(host()), "[Lang]\nName=caf\xe9\nId=7\n");
    EXPECT_FALSE(WritePrivateProfileStringW(u"Lang", u"Id", u"\u20ac", file));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    // The refused write must leave the file as it was, including the Id stored before.
    EXPECT_EQ(testkit::read_file(host()), "[Lang]\nName=caf\xe9\nId=7\n");
}

// Does not use the fixture, because the code page has to be set before the PC is installed and the
// fixture installs it in SetUp.
TEST(ProfileAnsi, EightBitFilesUseTheDescriptionsCodePage) {
    testkit::VirtualPC pc;
    std::string c = pc.add_drive('C', "fixed", true);
    pc.set("Machine", "AnsiCodePage", "1252");
    pc.install();
    testkit::write_file(c + "/a.ini", "[S]\nv=\x80 \xe9\n");
    WCHAR buf[32];
    GetPrivateProfileStringW(u"S", u"v", u"", buf, 32, u"C:\\a.ini");
    // Byte 80 is the euro sign in code page 1252, and E9 is the same letter as in Latin-1.
    EXPECT_EQ(std::u16string(buf), u"\u20ac \u00e9");
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"w", u"\u201e", u"C:\\a.ini")); // 0x84 in 1252
    EXPECT_EQ(testkit::read_file(c + "/a.ini"), "[S]\nv=\x80 \xe9\nw=\x84\n");
}

TEST_F(Profile, LineEndsCannotInjectKeysOrSections) {
    ASSERT_TRUE(WritePrivateProfileStringW(u"Trace", u"Out", u"1", file));
    // Compared again at the end, so a refused call that still wrote anything fails the test.
    const std::string before = testkit::read_file(host());
    // Each row has one bad part, in the value, the key or the section, and the other two parts are
    // acceptable, so the refusal must come from that part.
    struct Case {
        const WCHAR* section;
        const WCHAR* key;
        const WCHAR* value;
    } cases[] = {
        {u"Trace", u"Out", u"1\r\n[Evil]\r\nx=1"},
        {u"Trace", u"Out", u"1\nOther=2"},
        {u"Trace", u"Out", u"1\r"},
        {u"Trace", u"Out\nx", u"1"},
        {u"Trace\n[Evil", u"Out", u"1"},
        {u"Tr]ace", u"Out", u"1"},
        {u"Trace", u"a=b", u"1"},
        {u"Trace", u"[Evil]", u"1"},
        {u"Trace", u";x", u"1"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(qor_to_utf8(t.value));
        // Cleared first, so that the code checked below must come from this call and not from the
        // row before.
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileStringW(t.section, t.key, t.value, file));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    // The first entry is fine and the second is a header, so the whole list has to be checked
    // before any of it is written.
    EXPECT_FALSE(WritePrivateProfileSectionW(u"Trace", u"a=1\0[Evil]\0", file));
    EXPECT_FALSE(WritePrivateProfileSectionW(u"Trace", u"a=1\r\n[Evil]\0", file));
    EXPECT_FALSE(WritePrivateProfileSectionW(u"Trace\r\n", u"a=1\0", file));
    EXPECT_EQ(testkit::read_file(host()), before);
}

TEST_F(Profile, Structures) {
    const BYTE data[] = {0x01, 0x02, 0xAB};
    // The cast drops const only because the parameter is LPVOID; the write just reads the bytes.
    ASSERT_TRUE(WritePrivateProfileStructW(u"Bin", u"Blob", (LPVOID)data, 3, file));
    EXPECT_EQ(read(u"Bin", u"Blob"), u"0102ABAE"); // checksum 0x01 + 0x02 + 0xAB = 0xAE
    BYTE out[3] = {};
    ASSERT_TRUE(GetPrivateProfileStructW(u"bin", u"blob", out, 3, file));
    EXPECT_EQ(memcmp(out, data, 3), 0);

    const BYTE big[] = {0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(WritePrivateProfileStructW(u"Bin", u"Big", (LPVOID)big, 3, file));
    EXPECT_EQ(read(u"Bin", u"Big"), u"FFFFFFFD"); // the low byte of 0x2FD
    // Non-null data of size 0 is stored as a bare checksum, and an empty sum is "00". Null data
    // would delete the key instead.
    ASSERT_TRUE(WritePrivateProfileStructW(u"Bin", u"None", (LPVOID)data, 0, file));
    EXPECT_EQ(read(u"Bin", u"None"), u"00");
    EXPECT_TRUE(GetPrivateProfileStructW(u"Bin", u"None", out, 0, file));

    // These texts are stored with the plain string write, since the struct write cannot produce a
    // wrong checksum or length.
    struct Case {
        const WCHAR* text;
        UINT size;
        bool ok;
    } cases[] = {
        {u"0102abae", 3, true},  // lower case reads too
        {u"0102ABAF", 3, false}, // checksum
        {u"0102AB", 3, false},   // length
        {u"0102ABAE00", 3, false}, {u"0102ABAE", 2, false}, {u"01G2ABAE", 3, false}, {u"", 3, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(qor_to_utf8(t.text));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Bin", u"T", t.text, file));
        // got starts with the same 9s as before, so a partial copy from a rejected text would be
        // noticed.
        BYTE before[3] = {9, 9, 9}, got[3] = {9, 9, 9};
        EXPECT_EQ(GetPrivateProfileStructW(u"Bin", u"T", got, t.size, file), t.ok);
        if (!t.ok) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);
            EXPECT_EQ(memcmp(got, before, 3), 0); // untouched
        }
    }
    EXPECT_FALSE(GetPrivateProfileStructW(u"Bin", u"Missing", out, 3, file));
    ASSERT_TRUE(WritePrivateProfileStructW(u"Bin", u"Blob", nullptr, 3, file)); // NULL deletes
    EXPECT_FALSE(GetPrivateProfileStructW(u"Bin", u"Blob", out, 3, file));
}

TEST_F(Profile, Numbers) {
    // An empty value (d) and a missing key (g) give the default 77, but text without digits (e)
    // gives 0. The others cover trailing letters, a hex prefix, a sign and surrounding blanks.
    testkit::write_file(host(), "[N]\na=12abc\nb=0x1f\nc=-5\nd=\ne=zz\nf=  42  \n");
    struct Case {
        const WCHAR* key;
        UINT want;
    } cases[] = {{u"a", 12}, {u"b", 31}, {u"c", (UINT)-5}, {u"d", 77}, {u"e", 0}, {u"f", 42}, {u"g", 77}};
    for (const auto& t : cases) EXPECT_EQ(GetPrivateProfileIntW(u"N", t.key, 77, file), t.want);
}

TEST_F(Profile, BareNamesLieInTheWindowsFolder) {
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"v", u"tolvan.ini"));
    EXPECT_TRUE(fs::exists(c + "/Windows/tolvan.ini"));
    WCHAR buf[8];
    // Read back in upper case, so the bare name must find the same file whatever its case.
    GetPrivateProfileStringW(u"S", u"k", u"", buf, 8, u"TOLVAN.INI");
    EXPECT_EQ(std::u16string(buf), u"v");
}

TEST_F(Profile, ConcurrentThreadsLoseNothing) {
    // Each write rereads and rewrites the one shared file, so two overlapping updates could drop a
    // key. Every thread uses names of its own, which makes 4 * 50 = 200 distinct keys, and one
    // lost update lowers the count.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::u16string k = u16("T" + std::to_string(t) + "_" + std::to_string(i));
                EXPECT_TRUE(
                    WritePrivateProfileStringW(u"Keys", k.c_str(), u16(std::to_string(i)).c_str(), file));
            }
        });
    for (auto& th : threads) th.join();
    // Far larger than the list needs, as a cut list would look like lost keys.
    std::vector<WCHAR> buf(32768);
    GetPrivateProfileStringW(u"Keys", nullptr, nullptr, buf.data(), (DWORD)buf.size(), file);
    EXPECT_EQ(split_list(buf.data()).size(), 200u);
}

// Child side of ConcurrentProcessesLoseNothing: writes 200 keys when started by it.
TEST(ProfileChild, WriteKeys) {
    // The variable holds the key prefix. It is unset in an ordinary run, where the test skips
    // itself.
    const char* prefix = getenv("QOR_PROFILE_CHILD");
    if (!prefix) GTEST_SKIP() << "started by ConcurrentProcessesLoseNothing only";
    // No PC is set up here, so the path works through the one that the parent test installed, and
    // it must name the same file as the fixture.
    for (int i = 0; i < 200; ++i) {
        std::u16string k = u16(std::string(prefix) + std::to_string(i));
        ASSERT_TRUE(WritePrivateProfileStringW(u"Keys", k.c_str(), u16(std::to_string(i * 7)).c_str(),
                                               u"C:\\cfg\\Settings.ini"))
            << GetLastError();
    }
}

TEST_F(Profile, ConcurrentProcessesLoseNothing) {
    // Stored before the children start, and read again at the end to show that their writes kept a
    // section they do not touch.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Head", u"x", u"1", file));
    std::vector<pid_t> kids;
    for (const char* prefix : {"A", "B"}) {
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "QOR_PROFILE_CHILD=", 18) != 0) env_s.emplace_back(*e);
        // Any older copy of the variable was left out above, so the child sees exactly one value.
        env_s.push_back(std::string("QOR_PROFILE_CHILD=") + prefix);
        std::vector<char*> envp;
        // The pointers are taken only after the last push_back, because growing the vector could
        // move the strings. env_s must also live until the spawn.
        for (auto& s : env_s) envp.push_back(s.data());
        // posix_spawn finds the end of the environment by this null pointer.
        envp.push_back(nullptr);
        // On Linux this link leads to the running test program, so the child is the same build.
        std::string exe = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=ProfileChild.WriteKeys";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid;
        // Both children are started before either is waited for, so that their writes can overlap.
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal fails the first half; one with a failed assertion exits with a
        // code other than 0. A child that skipped its work would still exit with 0, and the key
        // count below catches that.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<WCHAR> buf(32768);
    GetPrivateProfileStringW(u"Keys", nullptr, nullptr, buf.data(), (DWORD)buf.size(), file);
    auto keys = split_list(buf.data());
    // Two children with 200 keys each.
    EXPECT_EQ(keys.size(), 400u);
    for (const char* prefix : {"A", "B"})
        for (int i = 0; i < 200; ++i) {
            std::u16string k = u16(std::string(prefix) + std::to_string(i));
            // The value is 7 times the index, so this also catches a key that was kept with the
            // wrong value.
            EXPECT_EQ(read(u"Keys", k.c_str()), u16(std::to_string(i * 7)));
        }
    EXPECT_EQ(read(u"Head", u"x"), u"1");
    // Counts names that start with a dot, which must be none: no temporary file may be left beside
    // the settings file.
    int temps = 0;
    for (auto& e : fs::directory_iterator(c + "/CFG")) temps += e.path().filename().string()[0] == '.';
    EXPECT_EQ(temps, 0);
}

} // namespace
