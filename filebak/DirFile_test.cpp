/*
 * Builds small directory trees in a real temporary file and checks that CDirFile lists, searches
 * and walks them, and that it refuses damaged ones. DirBuilder writes areas through the file
 * handle, parents before children, and then points folder entries at their areas. The fixture does
 * this before each test and maps the file last, because the mapping covers the length the file has
 * at that moment. The tests then read the same data through the mapped view or through cursors and
 * the handle, and compare both the results and the last error.
 */
#include "arc_testutil.h"
#include "DirFile.h"
#include "QorError.h"
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

using namespace arctest;
namespace fs = std::filesystem;

namespace {

// One entry to be written by DirBuilder::Append; the defaults describe an empty ordinary file.
struct Item {
    std::u16string name;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    UINT64 size = 0;
    DWORD crc = 0;
};

Item File(std::u16string name, UINT64 size, DWORD crc = 0) {
    return {std::move(name), FILE_ATTRIBUTE_ARCHIVE, size, crc};
}
// The child area stays zero until Link fills it in, so an unlinked folder has no entries to enter.
Item Folder(std::u16string name) {
    return {std::move(name), FILE_ATTRIBUTE_DIRECTORY, 0, 0};
}
// The attributes are exactly ARC_ATTR_ABSENT, because CDirFile compares the whole value and does
// not test a bit.
Item Absent(std::u16string name) {
    return {std::move(name), ARC_ATTR_ABSENT, 0, 0};
}

// Builds directory data the way the backup does: each area appended at the end of the file, sorted with
// the archive's one order, folder entries patched afterwards with their child areas.
class DirBuilder {
public:
    // The handle is borrowed: its owner must keep the file open while the builder is used.
    explicit DirBuilder(HANDLE h) : m_h(h) {}

    // Writes one area, first the table of entries, then the names in the same order, each with a
    // closing zero. The cursor returned describes the area with index 0. Folders in it still need
    // Link, since their child areas are appended later.
    CDirCursor Append(std::vector<Item> items, const CString& path = CString()) {
        // The search relies on this order; with another one, entries would be present but not
        // found.
        std::sort(items.begin(), items.end(),
                  [](const Item& a, const Item& b) { return ArcCompareNames(a.name, b.name) < 0; });
        LARGE_INTEGER zero{}, end{};
        // Appending at the end gives an area a higher offset than all earlier ones, which is what
        // the rule about child areas asks for. The order of the calls therefore matters.
        EXPECT_TRUE(SetFilePointerEx(m_h, zero, &end, FILE_END));
        CDirCursor c;
        c.offset = (DWORD)end.QuadPart;
        c.count = (DWORD)items.size();
        c.path = path;
        // Name offsets count from the start of the area. With the two entries "C:" and
        // "\\srv\docs" the first name lies at 2 * DIRENTRY_SIZE and the second 6 bytes further: 4
        // bytes of name and 2 for the zero.
        DWORD nameOffset = c.count * DIRENTRY_SIZE;
        std::string bytes;
        for (const Item& it : items) {
            DirEntry e{};
            e.dataVolume = ARC_DATA_HERE;
            e.attributes = it.attributes;
            e.crc = it.crc;
            e.size = it.size;
            // Half the size, so that a test can tell the two fields apart: a size of 10 gives 5.
            e.stored = it.size / 2;
            const FILETIME t{0x1234, 0x01D0};
            memcpy(reinterpret_cast<BYTE*>(&e) + offsetof(DirEntry, lastWriteTime), &t, sizeof t);
            e.nameOffset = nameOffset;
            e.nameLength = (WORD)(it.name.size() * 2);
            // The closing zero takes room in the area but is not part of nameLength.
            nameOffset += e.nameLength + 2;
            bytes.append((const char*)&e, DIRENTRY_SIZE);
        }
        for (const Item& it : items) bytes.append((const char*)it.name.c_str(), (it.name.size() + 1) * 2);
        c.size = (DWORD)bytes.size();
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(m_h, bytes.data(), (DWORD)bytes.size(), &put, nullptr));
        return c;
    }
    // Index of a name in an area.
    DWORD IndexOf(const CDirCursor& area, const std::u16string& name) {
        // Reads entry by entry and compares exactly, case included. Every name up to the one
        // wanted must be readable, so it cannot be used to get past a damaged entry.
        for (DWORD i = 0; i < area.count; ++i) {
            CDirCursor c = area;
            c.index = i;
            DirEntry e;
            EXPECT_TRUE(CDirFile::LoadEntry(c, m_h, e));
            CString n;
            EXPECT_TRUE(CDirFile::GetEntryName(c, m_h, e, n));
            if (n.str() == name) return i;
        }
        // The failure is recorded and the caller goes on with entry 0.
        ADD_FAILURE() << "no entry " << narrow(name);
        return 0;
    }
    // Points the folder entry name of parent at a child area (or at made-up values).
    void Link(const CDirCursor& parent, const std::u16string& name, UINT64 offset, UINT64 size,
              UINT64 count) {
        // Loads the entry, changes the three fields that describe a child area and writes it back
        // in place. The values are not checked, so tests can store areas that CDirFile has to
        // refuse.
        CDirCursor c = parent;
        c.index = IndexOf(parent, name);
        DirEntry e;
        ASSERT_TRUE(CDirFile::LoadEntry(c, m_h, e));
        e.offset = offset;
        e.size = size;
        e.stored = count;
        ASSERT_TRUE(CDirFile::SaveEntry(c, m_h, e));
    }
    void Link(const CDirCursor& parent, const std::u16string& name, const CDirCursor& child) {
        Link(parent, name, child.offset, child.size, child.count);
    }
    // Changes one entry in place.
    void Patch(const CDirCursor& area, const std::u16string& name, const std::function<void(DirEntry&)>& f) {
        // The name is looked up before f runs, so f may damage the name's offset or length.
        CDirCursor c = area;
        c.index = IndexOf(area, name);
        DirEntry e;
        ASSERT_TRUE(CDirFile::LoadEntry(c, m_h, e));
        f(e);
        ASSERT_TRUE(CDirFile::SaveEntry(c, m_h, e));
    }

private:
    HANDLE m_h;
};

// The shared tree: a drive and a network share at the top, with sound folders next to ones whose
// child areas are empty, loop back or pass the end of the file.
class DirFileTest : public ::testing::Test {
protected:
    // The top level comes first because EnterRoot expects it at offset 0. Each further area
    // follows its parent, and the links come after all the appends because they need the
    // children's offsets.
    void SetUp() override {
        ASSERT_TRUE(m_dir.Create());
        DirBuilder b(m_dir.GetHandle());
        m_top = b.Append({Folder(u"C:"), Folder(u"\\\\srv\\docs")});
        m_c = b.Append({Folder(u"Data"), File(u"a.txt", 10, 0x1111), Absent(u"gone.txt"), Folder(u"Empty"),
                        Folder(u"Self"), Folder(u"Big"), Folder(u"Damaged"), Folder(u"Past")},
                       u"C:\\");
        // Large enough to push the areas appended after it beyond the first granularity boundary.
        // Size and CRC equal the number in the name, so a lookup can prove that it hit the right
        // entry.
        std::vector<Item> many;
        for (int i = 0; i < 2000; ++i)
            many.push_back(File(qor_format(u"file%04d.bin", i), (UINT64)i, (DWORD)i));
        m_big = b.Append(many, u"C:\\Big\\");
        m_data = b.Append({File(u"b.txt", 20), File(u"c.txt", 30), Folder(u"AllAbsent"), Folder(u"Back")},
                          u"C:\\Data\\");
        m_absent = b.Append({Absent(u"x"), Absent(u"y")}, u"C:\\Data\\AllAbsent\\");
        m_damaged = b.Append({File(u"a", 1), File(u"b", 2), File(u"c", 3)}, u"C:\\Damaged\\");
        // The last area in the file, so a size of 1 MB starting here is certain to pass its end.
        m_docs = b.Append({File(u"x.txt", 40)}, u"\\\\srv\\docs\\");
        b.Link(m_top, u"C:", m_c);
        b.Link(m_top, u"\\\\srv\\docs", m_docs);
        b.Link(m_c, u"Data", m_data);
        b.Link(m_c, u"Big", m_big);
        b.Link(m_c, u"Damaged", m_damaged);
        b.Link(m_c, u"Self", m_c);                            // points at its own area
        b.Link(m_c, u"Empty", m_docs.offset, m_docs.size, 0); // no entries
        b.Link(m_c, u"Past", m_docs.offset, 1u << 20, 3);     // runs past the end of the file
        b.Link(m_data, u"AllAbsent", m_absent);
        b.Link(m_data, u"Back", m_c); // points back at its parent's area
        // The name of "b" lies outside its area.
        b.Patch(m_damaged, u"b", [&](DirEntry& e) { e.nameOffset = m_damaged.size; });
        // Taken after the last append; tests use it as the limit for child areas.
        m_size = m_dir.GetFileSize();
        ASSERT_TRUE(m_dir.MapFile(m_top.size, m_top.count));
    }

    // Collects the names until Next gives null. Checking the error afterwards tells a complete
    // listing from one cut short by damage.
    std::vector<std::u16string> List(const WCHAR* path) {
        std::vector<std::u16string> names;
        EXPECT_TRUE(m_dir.EnterPath(path)) << narrow(path);
        CString n;
        while (m_dir.Next(nullptr, &n)) names.push_back(n.str());
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
        return names;
    }

    CDirFile m_dir;
    CDirCursor m_top, m_c, m_big, m_data, m_absent, m_damaged, m_docs;
    UINT64 m_size = 0;
};

using Names = std::vector<std::u16string>;

// Case does not matter in a path, nor does the closing backslash. The expected order is that of
// ArcCompareNames: "b.txt" comes before "Back" because the dot sorts before the letter.
TEST_F(DirFileTest, EnterPathListsAnArea) {
    EXPECT_EQ(List(u""), (Names{u"C:", u"\\\\srv\\docs"}));
    EXPECT_EQ(List(u"C:\\Data\\"), (Names{u"AllAbsent", u"b.txt", u"Back", u"c.txt"}));
    // The path is the one passed to EnterPath, and listing does not change it.
    EXPECT_EQ(m_dir.GetAreaPath().str(), u"C:\\Data\\");
    EXPECT_EQ(List(u"c:\\data\\"), (Names{u"AllAbsent", u"b.txt", u"Back", u"c.txt"}));
    EXPECT_EQ(List(u"C:\\DATA"), (Names{u"AllAbsent", u"b.txt", u"Back", u"c.txt"}));
    EXPECT_EQ(List(u"\\\\srv\\docs\\"), (Names{u"x.txt"}));
    EXPECT_EQ(List(u"\\\\SRV\\Docs"), (Names{u"x.txt"}));
    // Absent entries are skipped.
    EXPECT_EQ(List(u"C:\\"), (Names{u"a.txt", u"Big", u"Damaged", u"Data", u"Empty", u"Past", u"Self"}));
    EXPECT_EQ(List(u"C:\\Data\\AllAbsent\\"), Names{});
}

TEST_F(DirFileTest, PathsThatCannotBeEntered) {
    struct Case {
        const WCHAR* path;
        DWORD error;
    };
    // The parent folders in these paths can be entered, so it is the last component that fails.
    // For "Self" and "Back" the area lies inside the file but starts before the current one ends.
    const Case cases[] = {
        {u"C:\\Nope\\", ERROR_PATH_NOT_FOUND},
        {u"D:\\", ERROR_PATH_NOT_FOUND},
        {u"C:\\a.txt\\", ERROR_PATH_NOT_FOUND},      // a file
        {u"C:\\gone.txt\\", ERROR_PATH_NOT_FOUND},   // absent
        {u"C:\\Empty\\", ERROR_PATH_NOT_FOUND},      // child count 0
        {u"C:\\Past\\", ERROR_PATH_NOT_FOUND},       // area past the end of the file
        {u"C:\\Self\\", ERROR_PATH_NOT_FOUND},       // area pointing at itself
        {u"C:\\Data\\Back\\", ERROR_PATH_NOT_FOUND}, // area pointing back at the parent
        {u"Data\\", ERROR_BAD_PATHNAME},
        {u"\\Data\\", ERROR_BAD_PATHNAME},
    };
    for (const Case& c : cases) {
        // Each walk starts again at the top level, so a failed case does not influence the next.
        EXPECT_FALSE(m_dir.EnterPath(c.path)) << narrow(c.path);
        EXPECT_EQ(GetLastError(), c.error) << narrow(c.path);
        // A failed walk leaves no area to list.
        EXPECT_EQ(m_dir.Next(nullptr), nullptr);
        EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_NOT_MAP);
    }
}

// Names are found whatever their case, and the stored spelling comes back: "A.TXT" gives "a.txt".
TEST_F(DirFileTest, LookupByName) {
    ASSERT_TRUE(m_dir.EnterPath(u"C:\\"));
    CString n;
    const DirEntry* e = m_dir.Next(u"A.TXT", &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(n.str(), u"a.txt");
    EXPECT_EQ(V(e->size), 10u);
    EXPECT_EQ(V(e->crc), 0x1111u);
    // The listing is finished after a lookup.
    EXPECT_EQ(m_dir.Next(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    // Lookups still work after the listing is finished, because the search does not depend on the
    // listing's position.
    EXPECT_EQ(m_dir.Next(u"gone.txt"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_dir.Next(u"nothing"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // FindEntry only gives folders fit to be entered.
    EXPECT_NE(m_dir.FindEntry(u"data"), nullptr);
    // These entries exist, but none leads to an area that may be entered: a file, a folder without
    // entries, an area that points at itself and one past the end of the file.
    EXPECT_EQ(m_dir.FindEntry(u"a.txt"), nullptr);
    EXPECT_EQ(m_dir.FindEntry(u"Empty"), nullptr);
    EXPECT_EQ(m_dir.FindEntry(u"Self"), nullptr);
    EXPECT_EQ(m_dir.FindEntry(u"Past"), nullptr);
}

TEST_F(DirFileTest, BinarySearchOfALargeAreaBeyondTheFirstView) {
    // Without this, the areas would share the first view start and the offset computation in
    // MapArea would go untested.
    ASSERT_GT(m_data.offset, CDirFile::GetGranularity()); // later areas start inside a later view
    ASSERT_TRUE(m_dir.EnterPath(u"C:\\Big\\"));
    // The step of 37 gives 55 names from 0 to 1998, spread over the area, so the search takes many
    // different paths. The upper case spelling tests the comparison as well.
    for (int i = 0; i < 2000; i += 37) {
        std::u16string name = qor_format(u"FILE%04d.BIN", i);
        const DirEntry* e = m_dir.Next(name.c_str());
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(V(e->crc), (DWORD)i);
    }
    // Misses at the edges: "file2000.bin" and "zzz" sort behind the last entry, "file" and the
    // empty name before the first.
    EXPECT_EQ(m_dir.Next(u"file2000.bin"), nullptr);
    EXPECT_EQ(m_dir.Next(u"file"), nullptr);
    EXPECT_EQ(m_dir.Next(u"zzz"), nullptr);
    EXPECT_EQ(m_dir.Next(u""), nullptr);
    ASSERT_TRUE(m_dir.EnterPath(u"C:\\Data\\"));
    EXPECT_NE(m_dir.Next(u"c.txt"), nullptr);
}

// A granularity that is not a multiple of the platform's is ignored. A larger multiple moves the
// start of a view, but the area found inside it must be the same.
TEST_F(DirFileTest, OtherGranularityMapsTheSameAreas) {
    CDirFile::SetGranularity(4096); // views cannot start there: ignored
    EXPECT_EQ(CDirFile::GetGranularity(), QOR_ALLOCATION_GRANULARITY);
    CDirFile::SetGranularity(0);
    EXPECT_EQ(CDirFile::GetGranularity(), QOR_ALLOCATION_GRANULARITY);
    CDirFile::SetGranularity(2 * QOR_ALLOCATION_GRANULARITY);
    EXPECT_EQ(CDirFile::GetGranularity(), 2 * QOR_ALLOCATION_GRANULARITY);
    // Each area entered gets a new view, so the changed value applies without another MapFile.
    EXPECT_EQ(List(u"C:\\Data\\"), (Names{u"AllAbsent", u"b.txt", u"Back", u"c.txt"}));
    EXPECT_EQ(List(u"\\\\srv\\docs\\"), (Names{u"x.txt"}));
    // The value is shared by the whole process and would otherwise carry over into later tests.
    CDirFile::SetGranularity(QOR_ALLOCATION_GRANULARITY);
}

TEST_F(DirFileTest, FindData) {
    // Written through the handle before the area is entered. The added flag must not appear in the
    // find record.
    DirBuilder(m_dir.GetHandle()).Patch(m_c, u"a.txt", [](DirEntry& e) {
        e.attributes |= ARC_ATTR_DEFLATED;
    });
    ASSERT_TRUE(m_dir.EnterPath(u"C:\\"));
    tagQORFINDDATA fd;
    ASSERT_TRUE(m_dir.GetFindData(u"Data", &fd));
    EXPECT_EQ(fd.name.str(), u"Data");
    EXPECT_EQ(fd.attributes, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(fd.size, 0u);
    // Data holds four entries, and the folder's stored field passes that number on.
    EXPECT_EQ(fd.stored, m_data.count); // a folder's number of entries
    EXPECT_EQ(fd.crc, 0u);

    ASSERT_TRUE(m_dir.GetFindData(u"a.txt", &fd));
    EXPECT_EQ(fd.attributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE); // low 24 bits only
    EXPECT_EQ(fd.size, 10u);
    EXPECT_EQ(fd.stored, 5u);
    EXPECT_EQ(fd.crc, 0x1111u);
    EXPECT_EQ(fd.lastWriteTime.dwLowDateTime, 0x1234u);

    // Both entries here are absent, so the folder can be entered but its listing is empty from the
    // start.
    ASSERT_TRUE(m_dir.EnterPath(u"C:\\Data\\AllAbsent\\"));
    EXPECT_FALSE(m_dir.GetFindData(nullptr, &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);

    // The two errors differ because GetFindData asks for a current area, while EnterPath asks for
    // a mapping.
    CDirFile unmapped;
    EXPECT_FALSE(unmapped.GetFindData(nullptr, &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_NOT_MAP);
    EXPECT_FALSE(unmapped.EnterPath(u"C:\\"));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIRFILE_NOT_OPEN);
}

// The area holds "a", "b" and "c", and the name of "b" starts where the area ends. Listing gives
// "a" and then stops at "b", so the intact "c" is not reached.
TEST_F(DirFileTest, NameOutsideItsAreaIsNeverRead) {
    ASSERT_TRUE(m_dir.EnterPath(u"C:\\Damaged\\"));
    CString n;
    ASSERT_NE(m_dir.Next(nullptr, &n), nullptr);
    EXPECT_EQ(n.str(), u"a");
    EXPECT_EQ(m_dir.Next(nullptr, &n), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_ENTRY);
    EXPECT_EQ(m_dir.Next(nullptr, &n), nullptr); // the listing ends there
    // A search that meets the damaged entry refuses the area.
    EXPECT_EQ(m_dir.Next(u"c"), nullptr);
    // With three entries the search looks at index 1 first, which is the damaged "b". It stops
    // there although "c" itself is intact.
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_ENTRY);

    // Through the file handle as well.
    CDirCursor c = m_damaged;
    // Set by hand, because IndexOf expects to read every name it passes and would report "b" as a
    // failure.
    c.index = 1;
    DirEntry e;
    // The entry itself lies inside the table and loads; it is the name that is refused.
    ASSERT_TRUE(CDirFile::LoadEntry(c, m_dir.GetHandle(), e));
    EXPECT_FALSE(CDirFile::GetEntryName(c, m_dir.GetHandle(), e, n));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_ENTRY);
}

TEST_F(DirFileTest, CursorsRefuseAreasThatPointBackOrOutside) {
    HANDLE h = m_dir.GetHandle();
    // Loads one entry by name through the handle, as a recursive walk would have it before calling
    // EnterChild.
    auto entry = [&](const CDirCursor& area, const std::u16string& name) {
        CDirCursor c = area;
        c.index = DirBuilder(h).IndexOf(area, name);
        DirEntry e{};
        EXPECT_TRUE(CDirFile::LoadEntry(c, h, e));
        return e;
    };
    CDirCursor child;
    // The accepted case comes first, so the refusals below cannot come from a function that
    // refuses everything.
    EXPECT_TRUE(CDirFile::EnterChild(m_c, entry(m_c, u"Data"), m_size, u"C:\\Data\\", child));
    EXPECT_EQ(child.offset, m_data.offset);
    EXPECT_EQ(child.count, m_data.count);
    EXPECT_EQ(child.size, m_data.size);
    EXPECT_EQ(child.path.str(), u"C:\\Data\\");
    struct Case {
        const CDirCursor* parent;
        const char16_t* name;
    };
    // The same folders that EnterPath refuses, plus a file and an absent entry, so the cursor and
    // the view keep to the same rules.
    const Case refused[] = {{&m_c, u"Self"},  {&m_data, u"Back"}, {&m_c, u"Past"},
                            {&m_c, u"Empty"}, {&m_c, u"a.txt"},   {&m_c, u"gone.txt"}};
    for (const Case& c : refused) {
        EXPECT_FALSE(CDirFile::EnterChild(*c.parent, entry(*c.parent, c.name), m_size, u"x", child))
            << narrow(c.name);
        EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_ENTRY);
    }
    // An index past the area is not read.
    CDirCursor past = m_data;
    // The first index that is not valid: the four entries of Data have 0 to 3. Behind the table
    // lie the names, which SaveEntry would overwrite if it did not refuse.
    past.index = past.count;
    DirEntry e;
    EXPECT_FALSE(CDirFile::LoadEntry(past, h, e));
    EXPECT_FALSE(CDirFile::SaveEntry(past, h, e));
}

TEST_F(DirFileTest, TopLevelAreaMustLieInsideTheFile) {
    // Mapping past the end of the file would fault on access: refused before mapping.
    EXPECT_FALSE(m_dir.MapFile((DWORD)m_size + 200000, 2));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_ENTRY);
    // Two entries fill this size exactly, and the names have no place left.
    EXPECT_FALSE(m_dir.MapFile(2 * DIRENTRY_SIZE, 2)); // no room for names
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_ENTRY);
    EXPECT_FALSE(m_dir.MapFile(m_top.size, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_ENTRY);
    // A refused MapFile does not spoil the object: the next call drops the old mapping and starts
    // anew.
    ASSERT_TRUE(m_dir.MapFile(m_top.size, m_top.count));
    EXPECT_EQ(List(u""), (Names{u"C:", u"\\\\srv\\docs"}));
}

TEST_F(DirFileTest, EntriesAndNamesThroughTheFile) {
    HANDLE h = m_dir.GetHandle();
    CDirCursor c = m_data;
    c.index = DirBuilder(h).IndexOf(m_data, u"c.txt");
    DirEntry e;
    ASSERT_TRUE(CDirFile::LoadEntry(c, h, e));
    EXPECT_EQ(V(e.size), 30u);
    CString n;
    // This overload takes a file offset, so the area's offset has to be added to the name's. The
    // length is 10 bytes for the five characters of "c.txt".
    ASSERT_TRUE(CDirFile::GetEntryName(h, (UINT64)c.offset + e.nameOffset, e.nameLength, n));
    EXPECT_EQ(n.str(), u"c.txt");
    e.crc = 0xABCDEF01;
    e.attributes |= ARC_ATTR_MARKED;
    // Saved and loaded again with the same cursor, which shows that the write went back to the
    // same place.
    ASSERT_TRUE(CDirFile::SaveEntry(c, h, e));
    DirEntry again;
    ASSERT_TRUE(CDirFile::LoadEntry(c, h, again));
    EXPECT_EQ(V(again.crc), 0xABCDEF01u);
    EXPECT_EQ(V(again.attributes), (DWORD)(FILE_ATTRIBUTE_ARCHIVE | ARC_ATTR_MARKED));
    // Two bytes are left before the end, so the read of 10 comes up short and must fail.
    EXPECT_FALSE(CDirFile::GetEntryName(h, m_size - 2, 10, n)); // past the end
    EXPECT_FALSE(CDirFile::GetEntryName(h, 0, 3, n));           // odd length
}

TEST(DirFileTemp, TemporaryFileIsDeletedOnClose) {
    testkit::TempDir tmp;
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const char* old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    // A folder of its own lets the test count files without meeting those of other programs.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        // The inner scope ends the object's life before the last check, so the destructor's
        // clean-up is tested too.
        CDirFile d;
        ASSERT_TRUE(d.Create());
        std::vector<std::string> names;
        for (auto& f : fs::directory_iterator(tmp.path())) names.push_back(f.path().filename().string());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("dir", 0), 0u);
        EXPECT_EQ(fs::path(names[0]).extension(), ".tmp");
        EXPECT_EQ(d.GetFileSize(), 0u);
        // A second Create replaces the file.
        ASSERT_TRUE(d.Create());
        // Still one file: the first was deleted when Create closed it.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
        d.Close();
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        EXPECT_FALSE(d.IsOpen());
        // Left open on purpose for the destructor to close.
        ASSERT_TRUE(d.Create());
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())); // and by the destructor
    // A variable that was not set before is removed again, not left empty.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// The two failures differ: without a file the object is not open, while a new file is open but has
// no data to map.
TEST(DirFileTemp, EmptyFileCannotBeMapped) {
    CDirFile d;
    EXPECT_FALSE(d.MapFile(100, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIRFILE_NOT_OPEN);
    ASSERT_TRUE(d.Create());
    EXPECT_FALSE(d.MapFile(100, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERR_DIR_ENTRY);
}

} // namespace
