// File searches: wildcards, search records, 8.3 names, ".", "..", and host names without a Windows form.
#include "fileobj.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace fsys = std::filesystem;

namespace {

class Find : public ::testing::Test {
protected:
    void SetUp() override {
        host = pc.add_drive('D');
        pc.install();
    }
    std::string H(const std::string& rel) const { return host + "/" + rel; }

    // Every name a search returns, in order; the error after the last one.
    std::vector<std::string> search(std::u16string_view pattern, DWORD* endError = nullptr) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW fd{};
        std::u16string p(pattern);
        HANDLE h = FindFirstFileW(p.c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) {
            if (endError) *endError = GetLastError();
            return names;
        }
        do names.push_back(qor_to_utf8(fd.cFileName));
        while (FindNextFileW(h, &fd));
        if (endError) *endError = GetLastError();
        EXPECT_TRUE(FindClose(h));
        return names;
    }

    testkit::VirtualPC pc;
    std::string host;
};

TEST_F(Find, WildcardsWithoutRegardToCase) {
    fsys::create_directories(H("f"));
    for (const char* n :
         {"vxbackup1.vyx", "VXBACKUP22.VYX", "vxbackup.vyx", "vxbackup1.vyx.bak", "myvxbackup1.vyx",
          "vxbackup1.vyxz", "lang.en.xml", "LANG.DE.XML", "lang.xml", "language.en.xml",
          "2024-01-15 10_20_30.log", "2024-1-15 10_20_30.log", "2024-01-15 10_20_30.log.1", "noext", "a.b.c"})
        testkit::write_file(H("f/") + n, "");
    using V = std::vector<std::string>;
    struct Case {
        const char16_t* pattern;
        V names;
    } cases[] = {
        {u"vxbackup*.vyx", {"vxbackup.vyx", "vxbackup1.vyx", "VXBACKUP22.VYX"}},
        {u"lang.*.xml", {"LANG.DE.XML", "lang.en.xml"}},
        {u"\?\?\?\?-\?\?-\?\? \?\?_\?\?_\?\?.log", {"2024-01-15 10_20_30.log"}}, // "????-??-?? ??_??_??.log"
        {u"*.XML", {"LANG.DE.XML", "lang.en.xml", "lang.xml", "language.en.xml"}},
        {u"NoExt", {"noext"}},
        {u"no?xt", {"noext"}},
        {u"*.", {".", "..", "noext"}},
        {u"a.*", {"a.b.c"}},
        {u"vxbackup1.vyx*", {"vxbackup1.vyx", "vxbackup1.vyx.bak", "vxbackup1.vyxz"}},
        {u"zzz*", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qor_to_utf8(c.pattern));
        DWORD err = 0;
        V got = search(u"D:\\f\\" + std::u16string(c.pattern), &err);
        EXPECT_EQ(got, c.names);
        EXPECT_EQ(err, c.names.empty() ? (DWORD)ERROR_FILE_NOT_FOUND : (DWORD)ERROR_NO_MORE_FILES);
    }
    // "*.*" and "*" list everything, names without a dot too, "." and ".." first.
    V all = search(u"D:\\F\\*.*");
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all[0], ".");
    EXPECT_EQ(all[1], "..");
    EXPECT_NE(std::find(all.begin(), all.end(), "noext"), all.end());
    EXPECT_EQ(search(u"D:\\f\\*"), all);
}

TEST_F(Find, MatchingRules) {
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool match;
    } cases[] = {
        {u"*.*", u"noext", true},
        {u"*", u"", true},
        {u"*.txt", u"a.TXT", true},
        {u"*.txt", u"a.txt.gz", false},
        {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},
        {u"abc?", u"abc", true},       // '?' at the end matches nothing
        {u"ab?.txt", u"ab.txt", true}, // '?' before a dot matches nothing
        {u"a*b*c", u"axxbyyc", true},
        {u"a*b*c", u"axxbyy", false},
        {u"*a", u"bbba", true},
        {u"x.*", u"x", true},                             // the dot before '*' matches the end of the name
        {u"\u00e9t\u00e9.*", u"\u00c9T\u00c9.TXT", true}, // one upper-case table beyond ASCII
    };
    for (const Case& c : cases)
        EXPECT_EQ(qor::wild_match(c.pattern, c.name), c.match)
            << qor_to_utf8(c.pattern) << " / " << qor_to_utf8(c.name);
}

TEST_F(Find, SearchRecord) {
    fsys::create_directories(H("r/Sub"));
    testkit::write_file(H("r/small.txt"), "12345");
    {
        // A 5 GiB sparse file: the size needs both halves.
        int fd = ::open(H("r/big.img").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 5ll << 30), 0);
        close(fd);
    }
    ASSERT_TRUE(SetFileAttributesW(u"D:\\r\\small.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    fsys::create_symlink(H("r/small.txt"), H("r/link"));

    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(u"D:\\r\\small.txt", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(qor_to_utf8(fd.cFileName), "small.txt");
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    EXPECT_EQ(fd.cAlternateFileName[0], 0); // a valid 8.3 name needs none
    WIN32_FILE_ATTRIBUTE_DATA ad{};
    ASSERT_TRUE(GetFileAttributesExW(u"D:\\r\\small.txt", GetFileExInfoStandard, &ad));
    EXPECT_EQ(fd.ftLastWriteTime.dwLowDateTime, ad.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(fd.ftLastWriteTime.dwHighDateTime, ad.ftLastWriteTime.dwHighDateTime);
    EXPECT_FALSE(FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    FindClose(h);

    h = FindFirstFileW(u"D:\\r\\BIG.IMG", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeHigh, 1u);
    EXPECT_EQ(fd.nFileSizeLow, 1u << 30);
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    FindClose(h);

    h = FindFirstFileW(u"D:\\r\\sub", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(qor_to_utf8(fd.cFileName), "Sub");
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(fd.nFileSizeLow, 0u);
    FindClose(h);

    h = FindFirstFileW(u"D:\\r\\link", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(fd.dwReserved0, IO_REPARSE_TAG_SYMLINK);
    FindClose(h);
}

TEST_F(Find, ShortNames) {
    fsys::create_directories(H("s"));
    for (const char* n : {"longfilename.txt", "LongFileName2.txt", "readme.txt", "a b.c", ".bashrc", "x.jpeg",
                          "LONGFI~1.TXT", "name.with.dots.txt"})
        testkit::write_file(H("s/") + n, "");
    std::map<std::string, std::string> alt;
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(u"D:\\s\\*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do alt[qor_to_utf8(fd.cFileName)] = qor_to_utf8(fd.cAlternateFileName);
    while (FindNextFileW(h, &fd));
    FindClose(h);
    EXPECT_EQ(alt["readme.txt"], "");
    EXPECT_EQ(alt["LONGFI~1.TXT"], "");
    // The existing LONGFI~1.TXT takes ~1; the long names follow in name order.
    EXPECT_EQ(alt["longfilename.txt"], "LONGFI~2.TXT");
    EXPECT_EQ(alt["LongFileName2.txt"], "LONGFI~3.TXT");
    EXPECT_EQ(alt["a b.c"], "AB~1.C");
    EXPECT_EQ(alt[".bashrc"], "BASHRC~1");
    EXPECT_EQ(alt["x.jpeg"], "X~1.JPE");
    EXPECT_EQ(alt["name.with.dots.txt"], "NAMEWI~1.TXT");
    EXPECT_EQ(alt["."], "");
}

TEST_F(Find, DotEntriesAndErrors) {
    fsys::create_directories(H("e/inner"));
    // No "." and ".." at a drive's root.
    std::vector<std::string> root = search(u"D:\\*");
    EXPECT_EQ(root, std::vector<std::string>{"e"});
    EXPECT_EQ(search(u"D:\\e\\*"), (std::vector<std::string>{".", "..", "inner"}));
    EXPECT_EQ(search(u"D:\\e\\inner\\*"), (std::vector<std::string>{".", ".."}));

    DWORD err = 0;
    EXPECT_TRUE(search(u"D:\\e\\*.txt", &err).empty());
    EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(search(u"D:\\missing\\*", &err).empty());
    EXPECT_EQ(err, (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(search(u"D:\\e\\", &err).empty());
    EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(Find, HostNamesWithoutAWindowsNameAreSkipped) {
    fsys::create_directories(H("u"));
    testkit::write_file(H("u/good.txt"), "");
    testkit::write_file(H("u/bad\xff.txt"), "");           // not UTF-8
    testkit::write_file(H("u/back\\slash"), "");           // a backslash would split the name
    testkit::write_file(H("u/\xc3\xa9t\xc3\xa9.txt"), ""); // UTF-8: listed
    EXPECT_EQ(search(u"D:\\u\\*.txt"), (std::vector<std::string>{"good.txt", "\xc3\xa9t\xc3\xa9.txt"}));
    EXPECT_EQ(search(u"D:\\u\\*").size(), 4u); // with "." and ".."
}

TEST_F(Find, RelativeAndHostRootPatterns) {
    fsys::create_directories(H("rel"));
    testkit::write_file(H("rel/one.txt"), "");
    testkit::TempDir t;
    testkit::write_file(t.file("z.txt"), "");
    std::u16string z = u"Z:" + qor_from_utf8(t.path()) + u"\\*.txt";
    for (auto& c : z)
        if (c == u'/') c = u'\\';
    EXPECT_EQ(search(z), std::vector<std::string>{"z.txt"});
    fsys::path old = fsys::current_path();
    ASSERT_TRUE(SetCurrentDirectoryW(u"D:\\rel"));
    EXPECT_EQ(search(u"*.txt"), std::vector<std::string>{"one.txt"});
    EXPECT_EQ(search(u"..\\rel\\o*"), std::vector<std::string>{"one.txt"});
    fsys::current_path(old);
}

} // namespace
