// Read-only file mappings: private copies, views at offsets, and what a mapping keeps open.
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "testkit/testkit.h"
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// D and H name the same file on drive D: D gives the Windows path for the calls under test, H the
// host path for preparing and checking the contents.
class Mapping : public ::testing::Test {
protected:
    void SetUp() override {
        host = pc.add_drive('D');
        pc.install();
    }
    std::u16string D(std::u16string_view rel) const { return u"D:\\" + std::u16string(rel); }
    std::string H(const std::string& rel) const { return host + "/" + rel; }
    HANDLE open_read(std::u16string_view rel, DWORD flags = 0) {
        return CreateFileW(D(rel).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    }
    testkit::VirtualPC pc;
    std::string host;
};

// PAGE_WRITECOPY on the mapping and FILE_MAP_COPY on the view belong together; they give a
// writable view of a file opened only for reading.
TEST_F(Mapping, CopyViewWritesNeverReachTheFile) {
    // A UTF-16 language file: byte-order mark and text.
    std::u16string text = u"\uFEFFSTR_OK=OK\nSTR_CANCEL=Cancel\n";
    // Takes the text's memory as it is, two bytes per character, so the mapped file can be read
    // directly as char16_t.
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    testkit::write_file(H("lang.en.xml"), bytes);
    HANDLE f = open_read(u"lang.en.xml");
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr) << GetLastError();
    auto* view = static_cast<char16_t*>(MapViewOfFile(m, FILE_MAP_COPY, 0, 0, 0));
    ASSERT_NE(view, nullptr) << GetLastError();
    EXPECT_EQ(std::u16string(view, text.size()), text);
    view[text.size() - 1] = 0; // the last character becomes the terminator in the private copy
    EXPECT_EQ(view[text.size() - 1], 0);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(m));
    EXPECT_TRUE(CloseHandle(f));
    // Compared after the view and both handles are closed, so a write delayed until then would
    // show up too.
    EXPECT_EQ(testkit::read_file(H("lang.en.xml")), bytes);
}

TEST_F(Mapping, ReadViewAtAGranularOffset) {
    std::string bytes(3 * 65536 + 100, '\0');
    // i * 7 alone repeats every 256 bytes and would make all 64 KiB blocks equal. Adding the block
    // number makes them differ, so a view at the wrong block fails the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 7 + i / 65536);
    testkit::write_file(H("dir.tmp"), bytes);
    HANDLE f = open_read(u"dir.tmp");
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    // The area at 2 * 65536 + 40: the view starts at the rounded-down offset, with the remainder added.
    const uint64_t area = 2 * 65536 + 40, start = area / 65536 * 65536;
    const size_t length = 60 + (size_t)(area - start);
    auto* view = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, (DWORD)start, length));
    ASSERT_NE(view, nullptr) << GetLastError();
    EXPECT_EQ(memcmp(view + (area - start), bytes.data() + area, 60), 0);
    // The whole rest of the mapping.
    auto* tail = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 3 * 65536, 0));
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(memcmp(tail, bytes.data() + 3 * 65536, 100), 0);
    // The file handle may go first; the views stay valid.
    CloseHandle(f);
    EXPECT_EQ(memcmp(view + (area - start), bytes.data() + area, 60), 0);
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(UnmapViewOfFile(tail));
    CloseHandle(m);
}

// Each refusal must return null or FALSE and set its own error code, since callers have only the
// code to tell the reasons apart.
TEST_F(Mapping, RefusedRequests) {
    // 70000 bytes reach just into a second 64 KiB block, so offset 65536 is valid with 4464 bytes
    // left, while 131072 lies past the end.
    testkit::write_file(H("m.bin"), std::string(70000, 'm'));
    testkit::write_file(H("empty.bin"), "");
    HANDLE f = open_read(u"m.bin");
    ASSERT_NE(f, INVALID_HANDLE_VALUE);

    EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, u"Local\\named"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    // On Windows this asks for memory backed by the page file, with no file behind it.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 80000, nullptr), nullptr); // beyond the file
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);

    HANDLE e = open_read(u"empty.bin");
    EXPECT_EQ(CreateFileMappingW(e, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_INVALID);
    CloseHandle(e);

    // The mapping itself is valid, so the errors in the table below come from MapViewOfFile alone.
    HANDLE ro = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(ro, nullptr);
    struct Case {
        DWORD access, offset;
        SIZE_T bytes;
        DWORD error;
    } cases[] = {
        {FILE_MAP_COPY, 0, 0, ERROR_ACCESS_DENIED}, // a private copy needs PAGE_WRITECOPY
        {FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},       {FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
        {FILE_MAP_READ, 65536, 8000, ERROR_ACCESS_DENIED}, // past the mapping's end
        {FILE_MAP_READ, 131072, 0, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.access << " at " << c.offset);
        EXPECT_EQ(MapViewOfFile(ro, c.access, 0, c.offset, c.bytes), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The address of a local variable is readable memory but was not returned by MapViewOfFile, so
    // it is not in the table of views.
    int local = 0;
    EXPECT_FALSE(UnmapViewOfFile(&local));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ADDRESS);
    CloseHandle(ro);
    CloseHandle(f);

    // A handle opened without read access cannot be mapped.
    HANDLE w =
        CreateFileW(D(u"m.bin").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(CreateFileMappingW(w, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(w);
}

// The file must live as long as anything refers to it: first the file handle, then the mapping
// handle, and at the end only the view.
TEST_F(Mapping, MappingKeepsADeleteOnCloseFile) {
    HANDLE f = CreateFileW(D(u"dir1A2B.tmp").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    // Something has to be written before the mapping is created, because an empty file is refused.
    ASSERT_TRUE(WriteFile(f, "directory", 9, &n, nullptr));
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    void* v = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(v, nullptr);
    // Closing both handles leaves the view as the only owner, so deletion has to wait for
    // UnmapViewOfFile.
    CloseHandle(f);
    CloseHandle(m);
    EXPECT_TRUE(std::filesystem::exists(H("dir1A2B.tmp"))); // the view still holds it
    EXPECT_EQ(memcmp(v, "directory", 9), 0);
    EXPECT_TRUE(UnmapViewOfFile(v));
    // Releasing the last view closes the file, and that carries out the deletion requested when it
    // was opened.
    EXPECT_FALSE(std::filesystem::exists(H("dir1A2B.tmp")));
}

} // namespace
