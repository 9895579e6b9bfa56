/*
 * Checks the core helpers against fixed values and real temporary folders: CRC-32, date packing,
 * name lists, text conversion, the heap functions with their leak tracker, and file operations.
 * The CRC table and the tracker's records are shared by the whole process, so the CRC test resets
 * with the standard polynomial and the tracker tests empty the records before they start and after
 * they leave blocks behind.
 */
#include "QorPub.h"
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Maps a host path to drive Z:, so that the file made through the host's name can be reached by
// the Windows calls.
CString win(const std::string& host) {
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)c;
    return CString(w);
}

TEST(Crc32, StandardCheckValueBeforeAndAfterReset) {
    const char* s = "123456789";
    // The table is ready at load: no reset needed.
    EXPECT_EQ(libqorpub_crc32_calc((const BYTE*)s, 9), 0xCBF43926u);
    // Refilling with the same polynomial must leave the table as it was, so the same check value
    // is expected again.
    libqorpub_crc32_reset(0xEDB88320);
    EXPECT_EQ(libqorpub_crc32_calc((const BYTE*)s, 9), 0xCBF43926u);
    EXPECT_EQ(libqorpub_crc32_calc((const BYTE*)s, 0), 0u);
}

TEST(PackedDate, Packing) {
    // The unused byte is 0xEE, so it would show in the number if it were packed.
    QOR_PACK_DATE d{20, 0, 1, 0xEE, 1, 0, 0};
    EXPECT_EQ(libqorpub_convert_systime_dword(&d), 2684422144u);
    QOR_PACK_DATE e{20, 26, 12, 0, 31, 23, 59};
    // Month, day, hour and minute are at the top of their ranges, so a wrong shift or width would
    // disturb a neighbouring field.
    DWORD v = libqorpub_convert_systime_dword(&e);
    EXPECT_EQ(v >> 27, 20u);
    EXPECT_EQ((v >> 20) & 0x7F, 26u);
    EXPECT_EQ((v >> 16) & 0xF, 12u);
    EXPECT_EQ((v >> 11) & 0x1F, 31u);
    EXPECT_EQ((v >> 6) & 0x1F, 23u);
    EXPECT_EQ(v & 0x3F, 59u);
}

TEST(PackedDate, BuildNumber) {
    WCHAR* t = libqorpub_encrypt_build_num(u"%lu", u"20000101000000");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::u16string(t), u"2684422144");
    libqorpub_xfree(t);
    // A short stamp is read no further than its end; the missing digits count as 0.
    t = libqorpub_encrypt_build_num(u"%lu", u"20");
    ASSERT_NE(t, nullptr);
    // Only the century is left: 20 << 27 is 2684354560.
    EXPECT_EQ(std::u16string(t), u"2684354560");
    libqorpub_xfree(t);
    t = libqorpub_encrypt_build_num(u"Build %08X", u"20000101000000");
    // The same number in hexadecimal shows its parts: A0000000 for century 20, 10000 for month 1
    // and 800 for day 1.
    EXPECT_EQ(std::u16string(t), u"Build A0010800");
    libqorpub_xfree(t);
    CString own = QorEncryptBuildNum();
    EXPECT_FALSE(own.IsEmpty());
    // The leading run of digits equals the whole text, so there is nothing but digits in it.
    EXPECT_EQ(own.SpanIncluding(u"0123456789"), own);
}

TEST(Bits, Ffs) {
    EXPECT_EQ(ffs(0x80000000u), 32u);
    EXPECT_EQ(ffs(12u), 3u);
    EXPECT_EQ(ffs(0u), 0u);
    EXPECT_EQ(ffs(1u), 1u);
}

TEST(Lists, FindExtName) {
    // The dot is the separator here, so the list has to begin and end with one.
    const WCHAR* list = u".exe.dll.";
    EXPECT_TRUE(QorFindExtName(list, u"a.DLL"));
    EXPECT_TRUE(QorFindExtName(list, u"x.y.exe"));
    EXPECT_FALSE(QorFindExtName(list, u"a."));
    EXPECT_FALSE(QorFindExtName(list, u"noext"));
    EXPECT_FALSE(QorFindExtName(list, u"a.ex"));
    EXPECT_TRUE(QorFindName(u"|en-us|fr-fr|", u"FR-FR", u'|'));
    EXPECT_FALSE(QorFindName(u"|en-us|fr-fr|", u"fr", u'|'));
}

TEST(Texts, Conversions) {
    WCHAR w[5];
    QorCharToTChar("0123456789", w, 5);
    EXPECT_EQ(std::u16string(w), u"0123");
    char a[5];
    QorTCharToChar(u"0123456789", a, 5);
    EXPECT_STREQ(a, "0123");
    char b[4];
    QorTCharToChar(u"\u00e9\u00e9", b, 4); // no half character at the cut
    // The expected bytes are UTF-8, so this relies on that being the code page of the conversion.
    EXPECT_STREQ(b, "\xc3\xa9");
}

TEST(Heap, ZeroFilledAndStrdup) {
    auto* p = static_cast<BYTE*>(libqorpub_xmalloc(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    libqorpub_xfree(p);
    libqorpub_xfree(nullptr);
    // NULL gives an empty text and not NULL, and that text has to be released like any other.
    WCHAR* s = libqorpub_strdup(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], 0);
    libqorpub_xfree(s);
    char* c = libqorpub_strdupA("abc");
    EXPECT_STREQ(c, "abc");
    libqorpub_xfree(c);
}

TEST(Heap, TrackerReportAndThreads) {
    // Records left by earlier code in this process would otherwise appear in the report.
    libqorpub_free_tracemem();
    EXPECT_EQ(libqorpub_print_tracemem(), nullptr);
    void* a = libqorpub_debug_xmalloc(10, u"a.cpp", 7);
    void* b = libqorpub_debug_xmalloc(20, nullptr, 8);
    WCHAR* r = libqorpub_print_tracemem();
    ASSERT_NE(r, nullptr);
    // The newest block comes first, and a NULL file name is shown as an empty one.
    EXPECT_EQ(std::u16string(r),
              u"\nMemory Leakage:  File:, Line:8, Size:20\nMemory Leakage:  File:a.cpp, Line:7, Size:10");
    libqorpub_xfree(r);
    libqorpub_debug_xfree(a);
    libqorpub_debug_xfree(b);
    EXPECT_EQ(libqorpub_print_tracemem(), nullptr);

    // Several threads at once lose no record: each keeps 100 blocks, then frees all but one.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            std::vector<WCHAR*> kept;
            // Blocks taken and released at once add no records, but make the threads change the
            // shared records at the same time.
            for (int i = 0; i < 500; ++i) libqorpub_debug_xfree(libqorpub_debug_xmalloc(8, u"t", 1));
            for (int i = 0; i < 100; ++i) kept.push_back(libqorpub_debug_strdup(u"x", u"t", 2));
            // Starts at 1, so the first block of each thread stays recorded.
            for (size_t i = 1; i < kept.size(); ++i) libqorpub_debug_xfree(kept[i]);
        });
    for (auto& t : threads) t.join();
    r = libqorpub_print_tracemem();
    ASSERT_NE(r, nullptr);
    std::u16string report(r);
    libqorpub_xfree(r);
    size_t n = 0;
    for (size_t p = report.find(u"Memory Leakage"); p != std::u16string::npos;
         p = report.find(u"Memory Leakage", p + 1))
        ++n;
    // One remaining block from each of the 8 threads; fewer would mean a lost record, more a
    // release that was not recorded.
    EXPECT_EQ(n, 8u);
    libqorpub_free_tracemem();
    EXPECT_EQ(libqorpub_print_tracemem(), nullptr);
}

// Each record takes about 60 characters, so 1000 of them need about 60000, far beyond the 20480
// allowed. The lower bound shows that the report is filled nearly to the limit and not cut off
// early.
TEST(Heap, LeakReportIsBounded) {
    libqorpub_free_tracemem();
    for (int i = 0; i < 1000; ++i) libqorpub_debug_xmalloc(4, u"some\\source\\file.cpp", (DWORD)i);
    WCHAR* r = libqorpub_print_tracemem();
    ASSERT_NE(r, nullptr);
    size_t len = std::u16string(r).size();
    EXPECT_GE(len, 19456u);
    EXPECT_LT(len, 20480u);
    libqorpub_xfree(r);
    libqorpub_free_tracemem();
}

TEST(Files, SizesAndTests) {
    testkit::TempDir dir;
    testkit::write_file(dir.file("f.bin"), std::string(1000, 'x'));
    CString f = win(dir.file("f.bin")), d = win(dir.path());
    UINT64 size = 0;
    // 1000 bytes round up to 1024 only for 512; 500, 1000 and 1 already divide the size, and 0
    // turns rounding off.
    struct Case {
        UINT align;
        UINT64 size;
    } cases[] = {{512, 1024}, {0, 1000}, {500, 1000}, {1000, 1000}, {1, 1000}};
    for (const Case& c : cases) {
        EXPECT_TRUE(QorGetFileSize(f, size, c.align));
        EXPECT_EQ(size, c.size) << c.align;
    }
    EXPECT_FALSE(QorGetFileSize(d, size, 0));
    EXPECT_TRUE(QorIsFile(f));
    EXPECT_FALSE(QorIsDir(f));
    // Must be read directly after the failed call, before another one can change the error.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(QorIsDir(d));
    EXPECT_FALSE(QorIsFile(d));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(QorIsFile(win(dir.file("missing"))));
    EXPECT_TRUE(QorIsFileReadable(f));
    EXPECT_TRUE(QorRemoveFile(f));
    EXPECT_FALSE(QorIsFile(f));
}

TEST(Files, CreateAndDeleteFolders) {
    testkit::TempDir dir;
    CString nested = win(dir.path() + "/a/b/c");
    EXPECT_TRUE(QorCreateDir(nested, 0));
    EXPECT_TRUE(QorIsDir(nested));
    EXPECT_TRUE(QorCreateDir(nested, FILE_ATTRIBUTE_HIDDEN)); // exists: success, attributes applied
    EXPECT_NE(GetFileAttributesW(nested) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_TRUE(QorCreateDir(nested, 0)); // the given attributes, none here
    EXPECT_EQ(GetFileAttributesW(nested) & FILE_ATTRIBUTE_HIDDEN, 0u);
    testkit::write_file(dir.file("file"), "x");
    // A file stands where a parent folder is needed; in the next line the file has the very name
    // asked for. Neither may count as an existing folder.
    EXPECT_FALSE(QorCreateDir(win(dir.path() + "/file/sub"), 0));
    EXPECT_FALSE(QorCreateDir(win(dir.path() + "/file"), 0));

    testkit::write_file(dir.path() + "/a/b/c/f.txt", "x");
    // The folder has to survive this refusal, as the recursive deletion below starts from its
    // parent.
    EXPECT_FALSE(QorDeleteDir(win(dir.path() + "/a/b/c"), FALSE)); // not empty
    // The added backslash, space and line end are trimmed before the deletion, so the folder "a"
    // goes with everything in it.
    EXPECT_TRUE(QorDeleteDir(win(dir.path() + "/a") + u"\\ \r\n", TRUE));
    EXPECT_FALSE(QorIsDir(win(dir.path() + "/a")));
    EXPECT_TRUE(QorCreateDir(win(dir.path() + "/e"), 0));
    EXPECT_TRUE(QorDeleteDir(win(dir.path() + "/e"), FALSE));
}

} // namespace
