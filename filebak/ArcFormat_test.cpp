/*
 * Pins the archive records byte by byte and probes the format checks at their limits. The layout
 * tests store a distinct value into one field at a time and look for it in the raw bytes, so a
 * moved, widened or forgotten field fails. The table tests start from a valid record or plain
 * inputs, change one or two things per case and compare the answer, printing the case when it
 * differs. Record sizes and offsets are written as plain numbers, so a constant changed together
 * with its record still fails here.
 */
#include "ArcFormat.h"
#include "QorError.h"
#include <climits>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <vector>
#include <zlib.h>

namespace {

// Test messages go to a narrow stream, so UTF-16 names are turned into UTF-8 first.
std::string narrow_name(const WCHAR* s) {
    return qor_to_utf8(s);
}

// Copies the record out, so its bytes can be examined without a pointer to a packed field.
template <class T> std::vector<BYTE> bytes_of(const T& r) {
    std::vector<BYTE> v(sizeof(T));
    memcpy(v.data(), &r, sizeof(T));
    return v;
}

// Puts the number together from single bytes, lowest first, so the result does not depend on the
// byte order of the machine: bytes 11 22 (hex) give 0x2211. The cast comes before the shift
// because i = 7 shifts by 56 bits. size may be at most 8.
UINT64 le(const std::vector<BYTE>& b, size_t offset, size_t size) {
    UINT64 v = 0;
    for (size_t i = 0; i < size; ++i) v |= (UINT64)b[offset + i] << (8 * i);
    return v;
}

// One field: its place in the record and a way to store a value into it.
template <class T> struct Field {
    const char* name;
    size_t offset;
    size_t size;
    // Takes a UINT64 for any field width and narrows it inside, so one table can hold fields of
    // different types. It stores by value, as no reference may be bound to a packed field.
    std::function<void(T&, UINT64)> set;
};

// Every field holds a distinct value and is found, little endian, at its offset; nothing else is touched.
template <class T> void check_layout(const std::vector<Field<T>>& fields) {
    // The sizes must add up to the whole record; a field added to the struct but not to the table
    // makes the sum too small.
    size_t covered = 0;
    for (auto& f : fields) covered += f.size;
    EXPECT_EQ(covered, sizeof(T));
    for (auto& f : fields) {
        // Names the field in a failure, since the checks below are the same lines for all of them.
        SCOPED_TRACE(f.name);
        T r;
        memset(&r, 0, sizeof r);
        // Keeps the low bytes the field can hold: 0x2211 for 2 bytes, 0x44332211 for 4. The bytes
        // differ and none is 0, so a swapped or lost byte shows. Size 8 is handled apart because
        // shifting a 64-bit value by 64 is undefined.
        const UINT64 value = 0x8877665544332211ull & (f.size == 8 ? ~0ull : ((1ull << (8 * f.size)) - 1));
        f.set(r, value);
        std::vector<BYTE> b = bytes_of(r);
        EXPECT_EQ(le(b, f.offset, f.size), value);
        // The record started as zeros, so a nonzero byte outside the field means that the setter
        // reached into a neighbour.
        for (size_t i = 0; i < b.size(); ++i)
            if (i < f.offset || i >= f.offset + f.size) {
                EXPECT_EQ(b[i], 0) << "byte " << i;
            }
    }
}

TEST(ArcLayout, VolumeHeader) {
    EXPECT_EQ(sizeof(VolHdr), 26u);
    check_layout<VolHdr>({
        {"magic", 0, 4, [](VolHdr& r, UINT64 v) { r.magic = (DWORD)v; }},
        {"versionMajor", 4, 2, [](VolHdr& r, UINT64 v) { r.versionMajor = (WORD)v; }},
        {"versionMinor", 6, 2, [](VolHdr& r, UINT64 v) { r.versionMinor = (WORD)v; }},
        {"volume", 8, 4, [](VolHdr& r, UINT64 v) { r.volume = (int32_t)v; }},
        {"backupTime", 12, 8, [](VolHdr& r, UINT64 v) { r.backupTime = v; }},
        {"backupType", 20, 1, [](VolHdr& r, UINT64 v) { r.backupType = (BYTE)v; }},
        {"compressLevel", 21, 1, [](VolHdr& r, UINT64 v) { r.compressLevel = (BYTE)v; }},
        {"reserved", 22, 4, [](VolHdr& r, UINT64 v) { r.reserved = (DWORD)v; }},
    });
}

TEST(ArcLayout, BlockHeaderAndTail) {
    EXPECT_EQ(sizeof(BlkHdr), 36u);
    EXPECT_EQ(sizeof(BlkTail), 16u);
    std::vector<Field<BlkHdr>> hdr = {
        {"magic", 0, 4, [](BlkHdr& r, UINT64 v) { r.magic = (DWORD)v; }},
        {"flags", 4, 4, [](BlkHdr& r, UINT64 v) { r.flags = (DWORD)v; }},
    };
    // The name array is tested as 14 fields of 2 bytes, as a setter stores at most 8 bytes. The
    // last one starts at 8 + 26 = 34 and ends at 36, the record size. The lambda captures i by
    // value because it runs after the loop has ended.
    for (int i = 0; i < 14; ++i)
        hdr.push_back({"name", (size_t)(8 + 2 * i), 2, [i](BlkHdr& r, UINT64 v) { r.name[i] = (WCHAR)v; }});
    check_layout(hdr);
    check_layout<BlkTail>({
        {"crc", 0, 4, [](BlkTail& r, UINT64 v) { r.crc = (DWORD)v; }},
        {"stored", 4, 8, [](BlkTail& r, UINT64 v) { r.stored = v; }},
        {"magic", 12, 4, [](BlkTail& r, UINT64 v) { r.magic = (DWORD)v; }},
    });
}

TEST(ArcLayout, DirectoryEntry) {
    EXPECT_EQ(sizeof(DirEntry), 58u);
    check_layout<DirEntry>({
        {"crc", 0, 4, [](DirEntry& r, UINT64 v) { r.crc = (DWORD)v; }},
        {"dataVolume", 4, 4, [](DirEntry& r, UINT64 v) { r.dataVolume = (int32_t)v; }},
        {"creationTime", 8, 8,
         [](DirEntry& r, UINT64 v) {
             // FILETIME holds its low half first, so the low 32 bits of the value go there and the
             // 8 bytes read back as one little endian number.
             r.creationTime = {(DWORD)v, (DWORD)(v >> 32)};
         }},
        {"lastWriteTime", 16, 8,
         [](DirEntry& r, UINT64 v) {
             r.lastWriteTime = {(DWORD)v, (DWORD)(v >> 32)};
         }},
        {"attributes", 24, 4, [](DirEntry& r, UINT64 v) { r.attributes = (DWORD)v; }},
        {"nameOffset", 28, 4, [](DirEntry& r, UINT64 v) { r.nameOffset = (DWORD)v; }},
        {"nameLength", 32, 2, [](DirEntry& r, UINT64 v) { r.nameLength = (WORD)v; }},
        {"offset", 34, 8, [](DirEntry& r, UINT64 v) { r.offset = v; }},
        {"size", 42, 8, [](DirEntry& r, UINT64 v) { r.size = v; }},
        {"stored", 50, 8, [](DirEntry& r, UINT64 v) { r.stored = v; }},
    });
}

TEST(ArcLayout, BackupHeader) {
    EXPECT_EQ(sizeof(BakHdr), 88u);
    std::vector<Field<BakHdr>> f = {
        {"magic", 0, 4, [](BakHdr& r, UINT64 v) { r.magic = (DWORD)v; }},
        {"crc", 4, 4, [](BakHdr& r, UINT64 v) { r.crc = (DWORD)v; }},
        {"relyVolume", 8, 4, [](BakHdr& r, UINT64 v) { r.relyVolume = (int32_t)v; }},
        {"streamSize", 12, 8, [](BakHdr& r, UINT64 v) { r.streamSize = v; }},
        {"volumeSize", 20, 8, [](BakHdr& r, UINT64 v) { r.volumeSize = v; }},
        {"dirOffset", 28, 8, [](BakHdr& r, UINT64 v) { r.dirOffset = v; }},
        {"dirSize", 36, 4, [](BakHdr& r, UINT64 v) { r.dirSize = (DWORD)v; }},
        {"dirStored", 40, 4, [](BakHdr& r, UINT64 v) { r.dirStored = (DWORD)v; }},
        {"dirCrc", 44, 4, [](BakHdr& r, UINT64 v) { r.dirCrc = (DWORD)v; }},
        {"topCount", 48, 4, [](BakHdr& r, UINT64 v) { r.topCount = (DWORD)v; }},
        {"topSize", 52, 4, [](BakHdr& r, UINT64 v) { r.topSize = (DWORD)v; }},
        {"reserved1", 56, 4, [](BakHdr& r, UINT64 v) { r.reserved1 = (DWORD)v; }},
        {"commentBytes", 60, 2, [](BakHdr& r, UINT64 v) { r.commentBytes = (WORD)v; }},
        {"one", 62, 1, [](BakHdr& r, UINT64 v) { r.one = (BYTE)v; }},
    };
    // The 25 reserved bytes, 63 to 87, are listed one by one, as they count towards the 88 bytes
    // that check_layout wants covered.
    for (int i = 0; i < 25; ++i)
        f.push_back(
            {"reserved2", (size_t)(63 + i), 1, [i](BakHdr& r, UINT64 v) { r.reserved2[i] = (BYTE)v; }});
    check_layout(f);
}

TEST(ArcLayout, EmptyHeadersCarryMagicVersionAndDefaults) {
    std::vector<BYTE> v = bytes_of(ArcEmptyVolHdr());
    EXPECT_EQ(std::string(v.begin(), v.begin() + 4), "VYXV");
    EXPECT_EQ(le(v, 4, 2), 1u);
    EXPECT_EQ(le(v, 6, 2), 0u);
    // Starts after the magic and the two version fields.
    for (size_t i = 8; i < v.size(); ++i) {
        EXPECT_EQ(v[i], 0);
    }

    std::vector<BYTE> b = bytes_of(ArcEmptyBakHdr());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "BAKH");
    // The rely volume of -1, seen as unsigned bytes.
    EXPECT_EQ(le(b, 8, 4), 0xFFFFFFFFu);
    EXPECT_EQ(b[62], 1);
    // Starts after relyVolume and leaves out offset 62, which was checked to be 1 just above.
    for (size_t i = 12; i < b.size(); ++i)
        if (i != 62) {
            EXPECT_EQ(b[i], 0) << i;
        }

    // The first letter is the lowest byte, so the number reads backwards: 0x42 at its end is B.
    EXPECT_EQ(QorArcMagic("BLKH"), 0x484B4C42u);
    EXPECT_EQ(QorArcMagic("BLKT"), 0x544B4C42u);
}

// A header that ArcCheckBakHdr accepts with room on most sides: the directory block ends at 6000,
// well before the header at 9912, and the top-level area has 10 bytes more than its two entries.
// It is sealed last, so a test that changes a field has to seal again unless it wants the CRC to
// fail.
BakHdr valid_header() {
    BakHdr h = ArcEmptyBakHdr();
    h.streamSize = 10000;
    h.volumeSize = 1024;
    h.dirOffset = 5000;
    h.dirSize = 3000;
    h.dirStored = 1000;
    h.dirCrc = 0x12345678;
    h.topCount = 2;
    h.topSize = 2 * 58 + 10;
    h.commentBytes = 20;
    ArcSealBakHdr(h);
    return h;
}

TEST(ArcBakHdr, CrcCoversBytes8To87) {
    BakHdr h = valid_header();
    std::vector<BYTE> b = bytes_of(h);
    // Computed with zlib directly, so ArcBakHdrCrc is not measured against itself. The cast copies
    // the packed field, since the macro takes its arguments by reference.
    EXPECT_EQ((DWORD)h.crc, (DWORD)crc32(0, b.data() + 8, 80));
    EXPECT_TRUE(ArcCheckBakHdr(h));
    // Bytes 4 to 7 are the stored CRC and 8 to 87 the bytes it covers. CRC-32 notices any single
    // flipped bit, so the reserved bytes are protected as well.
    for (size_t i = 4; i < 88; ++i) {
        BakHdr d = h;
        reinterpret_cast<BYTE*>(&d)[i] ^= 0x01;
        EXPECT_FALSE(ArcCheckBakHdr(d)) << "byte " << i;
    }
    // The magic lies outside the CRC, which still matches here, so only the comparison of the
    // magic can refuse this header.
    BakHdr m = h;
    m.magic = QorArcMagic("BAKX");
    EXPECT_FALSE(ArcCheckBakHdr(m));
}

TEST(ArcBakHdr, Limits) {
    struct Case {
        const char* what;
        std::function<void(BakHdr&)> change;
        bool valid;
    };
    // Cases come in pairs around a limit where there is one. A block of 1000 bytes at 8912 ends at
    // 9912, where the header starts; at 8913 it is one byte too long. In the last case the offset
    // plus 1000 plus 88 would wrap to 587 and look small, which is why the check subtracts instead
    // of adding.
    const Case cases[] = {
        {"as built", [](BakHdr&) {}, true},
        {"no top-level entries", [](BakHdr& h) { h.topCount = 0; }, false},
        {"top size equal to count x 58", [](BakHdr& h) { h.topSize = 2 * 58; }, false},
        {"top size one more", [](BakHdr& h) { h.topSize = 2 * 58 + 1; }, true},
        {"volume size 1,023", [](BakHdr& h) { h.volumeSize = 1023; }, false},
        {"volume size 1,024", [](BakHdr& h) { h.volumeSize = 1024; }, true},
        {"comment 61,440 bytes", [](BakHdr& h) { h.commentBytes = 61440; }, true},
        {"comment 61,442 bytes", [](BakHdr& h) { h.commentBytes = 61442; }, false},
        {"stream size 0", [](BakHdr& h) { h.streamSize = 0; }, false},
        {"plain directory size 0", [](BakHdr& h) { h.dirSize = 0; }, false},
        {"directory block ends at the header", [](BakHdr& h) { h.dirOffset = 10000 - 88 - 1000; }, true},
        {"directory block runs into the header", [](BakHdr& h) { h.dirOffset = 10000 - 88 - 999; }, false},
        {"raw directory within the stream",
         [](BakHdr& h) { h.dirStored = 0, h.dirOffset = 10000 - 88 - 3000; }, true},
        {"raw directory larger than the stream", [](BakHdr& h) { h.dirStored = 0, h.dirSize = 9000; }, false},
        {"directory offset wrapping around", [](BakHdr& h) { h.dirOffset = ~0ull - 500; }, false},
    };
    for (const Case& c : cases) {
        BakHdr h = valid_header();
        c.change(h);
        // Sealed again after the change, so the CRC matches and only the limit under test decides.
        ArcSealBakHdr(h);
        EXPECT_EQ(ArcCheckBakHdr(h) != FALSE, c.valid) << c.what;
    }
}

TEST(ArcVolHdr, ChecksInOrder) {
    // Uses the highest allowed level, 2, so the case with level 3 is the very next value. The
    // volume is 3, which the wanted numbers 3 and 4 in the table refer to.
    auto good = [] {
        VolHdr h = ArcEmptyVolHdr();
        h.volume = 3;
        h.backupTime = 133000000000000000ull;
        h.backupType = FILEBAK_INCREMENTAL;
        h.compressLevel = 2;
        return h;
    };
    struct Case {
        const char* what;
        std::function<void(VolHdr&)> change;
        int wanted;
        DWORD error;
    };
    // The last two cases break two rules at once to fix the order: a wrong magic hides a wrong
    // version, and a wrong version hides a wrong volume number.
    const Case cases[] = {
        {"valid", [](VolHdr&) {}, -1, 0},
        {"valid, asked for", [](VolHdr&) {}, 3, 0},
        {"another volume", [](VolHdr&) {}, 4, ERR_BAD_VOL},
        {"magic", [](VolHdr& h) { h.magic = QorArcMagic("VYXW"); }, -1, ERR_NOT_VOL},
        {"negative volume", [](VolHdr& h) { h.volume = -1; }, -1, ERR_NOT_VOL},
        {"time 0", [](VolHdr& h) { h.backupTime = 0; }, -1, ERR_NOT_VOL},
        {"level 3", [](VolHdr& h) { h.compressLevel = 3; }, -1, ERR_NOT_VOL},
        {"type 0", [](VolHdr& h) { h.backupType = 0; }, -1, ERR_NOT_VOL},
        {"type 4", [](VolHdr& h) { h.backupType = 4; }, -1, ERR_NOT_VOL},
        {"version 1.1", [](VolHdr& h) { h.versionMinor = 1; }, -1, ERR_FMT_VER},
        {"version 2.0", [](VolHdr& h) { h.versionMajor = 2; }, 3, ERR_FMT_VER},
        {"bad magic before version", [](VolHdr& h) { h.magic = 0, h.versionMajor = 2; }, -1, ERR_NOT_VOL},
        {"version before volume number", [](VolHdr& h) { h.versionMajor = 2; }, 4, ERR_FMT_VER},
    };
    for (const Case& c : cases) {
        VolHdr h = good();
        c.change(h);
        EXPECT_EQ(ArcCheckVolHdr(h, c.wanted), c.error) << c.what;
    }
}

TEST(ArcVolumes, FirstVolumeFormula) {
    struct Case {
        int main;
        UINT64 stream;
        UINT64 volumeSize;
        INT64 first;
    };
    // A stream of 999 bytes needs two volumes of 998, and main volume 0 leaves room for only one,
    // so the result is -1. In the case with 17 volumes the payload is 65510: 16 volumes hold
    // 1048160 bytes and 416 remain. Its result is -6, so callers must test for a negative number
    // and not for -1.
    const Case cases[] = {
        {2, 2084, 1024, 0}, // 998 + 998 + 88: three volumes
        {5, 2084, 1024, 3}, //
        {0, 998, 1024, 0},  // exactly one payload
        {0, 999, 1024, -1}, // would need a volume before 0
        {7, 114, 1024, 7},  // one volume
        {10, 1u << 20, 1u << 16, 10 - 17 + 1},
        {3, 5000, 26, -1}, // no payload at all
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArcFirstVolume(c.main, c.stream, c.volumeSize), c.first)
            << c.main << " " << c.stream << " " << c.volumeSize;
    EXPECT_EQ(ArcPayload(1024), 998u);
    // The volume count here is far above INT_MAX and is refused before it is converted to a signed
    // number.
    EXPECT_LT(ArcFirstVolume(INT_MAX, ~0ull, 1024), 0);
}

TEST(ArcVolumes, NamesAndTheBaseNameRule) {
    EXPECT_EQ(ArcVolumeName(u"C:\\Bak\\", u"docs", 12).str(), u"C:\\Bak\\docs12.vyx");
    // A base name may itself end in a digit; the name alone does not tell disk0 with volume 7 from
    // disk with volume 07, so splitting needs the volume number.
    EXPECT_EQ(ArcVolumeName(u"C:\\Bak\\", u"disk0", 7).str(), u"C:\\Bak\\disk07.vyx");
    EXPECT_EQ(ArcVolumeName(u"", u"a", 0).str(), u"a0.vyx");

    struct Case {
        const WCHAR* name;
        int volume;
        const WCHAR* base; // nullptr: refused
    };
    // Only the exact decimal text is cut off: docs012 with volume 12 leaves docs0, and docs2 does
    // not end in 12. The name 5 has nothing left for a base, and a rest of spaces or a tab counts
    // as blank.
    const Case cases[] = {
        {u"docs12", 12, u"docs"}, {u"disk07", 7, u"disk0"}, {u"docs012", 12, u"docs0"}, {u"5", 5, nullptr},
        {u"disk3", 4, nullptr},   {u"docs2", 12, nullptr},  {u"  12", 12, nullptr},     {u"\t7", 7, nullptr},
        {u"a b1", 1, u"a b"},     {u"docs12", -1, nullptr},
    };
    for (const Case& c : cases) {
        // Starts with other text, so an accepted name must replace it and not add to it.
        CString base = u"stale";
        BOOL ok = ArcSplitName(c.name, c.volume, base);
        EXPECT_EQ(ok != FALSE, c.base != nullptr) << narrow_name(c.name);
        if (c.base) {
            EXPECT_EQ(base.str(), c.base);
        }
    }
}

TEST(ArcEntries, FileEntryMustLieInsideTheStream) {
    struct Case {
        const char* what;
        UINT64 offset, size, stored;
        bool deflated;
        bool fit;
    };
    // Stream of 10,000 bytes, comment of 100 bytes: data must lie in [100, 9912).
    const Case cases[] = {
        {"deflated, inside", 200, 1u << 30, 5000, true, true},
        {"deflated, up to the header", 200, 50000, 9712, true, true},
        {"deflated, into the header", 200, 50000, 9713, true, false},
        {"in the comment", 99, 10, 10, true, false},
        {"raw, inside", 100, 9812, 0, false, true},
        {"raw, plain size past the stream", 100, 9813, 0, false, false},
        {"raw, huge plain size", 100, ~0ull - 10, 0, false, false},
        {"deflated without stored bytes", 200, 500, 0, true, false},
        {"offset wrapping around", ~0ull - 10, 5, 5, true, false},
        {"empty file", 100, 0, 0, false, true},
    };
    // The stored size counts for deflated data, so a plain size of 1 GiB fits a stream of 10,000
    // bytes, while raw data is measured by its plain size: 100 + 9812 = 9912 just fits. For the
    // wrapping offset a plain sum with 5 and 88 would come out as 82.
    for (const Case& c : cases) {
        DirEntry e{};
        e.offset = c.offset;
        e.size = c.size;
        e.stored = c.stored;
        e.attributes = FILE_ATTRIBUTE_ARCHIVE | (c.deflated ? ARC_ATTR_DEFLATED : 0);
        EXPECT_EQ(ArcFileEntryFit(e, 100, 10000) != FALSE, c.fit) << c.what;
    }
}

TEST(ArcEntries, FolderEntryMustBeEnterable) {
    // Three entries take 174 bytes, and the 12 bytes beyond them are the room for names that
    // ArcAreaFit demands.
    auto folder = [] {
        DirEntry e{};
        e.attributes = FILE_ATTRIBUTE_DIRECTORY;
        e.offset = 500;
        e.size = 3 * 58 + 12;
        e.stored = 3;
        return e;
    };
    struct Case {
        const char* what;
        std::function<void(DirEntry&)> change;
        bool fit;
    };
    // With a count of 0x100000003 and the largest size, count x 58 is below the size, so only the
    // 32-bit limit refuses it; cut to 32 bits the count would look like 3. The last count is
    // stopped by the same limit, before it is multiplied.
    const Case cases[] = {
        {"as built", [](DirEntry&) {}, true},
        {"absent", [](DirEntry& e) { e.attributes = ARC_ATTR_ABSENT; }, false},
        {"a file", [](DirEntry& e) { e.attributes = FILE_ATTRIBUTE_ARCHIVE; }, false},
        {"no area", [](DirEntry& e) { e.offset = 0; }, false},
        {"no entries", [](DirEntry& e) { e.stored = 0; }, false},
        {"size without names", [](DirEntry& e) { e.size = 3 * 58; }, false},
        {"count beyond 32 bits", [](DirEntry& e) { e.stored = 0x100000003ull, e.size = ~0ull; }, false},
        {"offset beyond 32 bits", [](DirEntry& e) { e.offset = 0x100000000ull; }, false},
        {"count x 58 overflowing", [](DirEntry& e) { e.stored = 0x0469EE58469EE58Aull; }, false},
    };
    for (const Case& c : cases) {
        DirEntry e = folder();
        c.change(e);
        EXPECT_EQ(ArcFolderFit(e) != FALSE, c.fit) << c.what;
    }
}

TEST(ArcEntries, NameMustLieInsideItsArea) {
    // An area of 2 entries and 20 bytes of names: names lie in [116, 136).
    struct Case {
        DWORD offset;
        WORD length;
        bool fit;
    };
    // A name of 8 bytes at 126 ends at 134 and its terminator at 136, the end of the area; at 128
    // it would need 138. Offsets 115 and 20 reach into the entries. The sum of the last case goes
    // beyond 32 bits and is compared in 64.
    const Case cases[] = {{116, 8, true}, {126, 8, true},  {128, 8, false}, {115, 8, false},
                          {20, 8, false}, {116, 0, false}, {116, 7, false}, {0xFFFFFFF0u, 0xFFFE, false}};
    for (const Case& c : cases) {
        DirEntry e{};
        e.nameOffset = c.offset;
        e.nameLength = c.length;
        EXPECT_EQ(ArcNameFit(e, 2, 136) != FALSE, c.fit) << c.offset << " " << c.length;
    }
}

TEST(ArcEntries, BlockNameField) {
    auto field = [](const WCHAR* shortName, const WCHAR* name) {
        BlkHdr h;
        // Filled with a nonzero pattern, so a name unit that ArcBlockName leaves unwritten shows
        // up instead of passing as padding.
        memset(&h, 0xAB, sizeof h);
        ArcBlockName(h, shortName, name);
        std::u16string s(14, u'\0');
        // Reads the 28 bytes through their offset, as no pointer to the packed name may be formed.
        memcpy(s.data(), reinterpret_cast<const BYTE*>(&h) + offsetof(BlkHdr, name), 28);
        EXPECT_EQ((DWORD)h.magic, 0xABABABABu); // nothing else touched
        return s;
    };
    // The length 14 is given because the string would otherwise end at the first zero, and the
    // padding would not be compared.
    EXPECT_EQ(field(u"LONGFI~1.TXT", u"long file name.txt"), std::u16string(u"LONGFI~1.TXT\0\0", 14));
    // Exactly 14 code units, the last one a space: a cut name has no terminator in the field.
    EXPECT_EQ(field(u"", u"a rather long file name.txt"), u"a rather long ");
    EXPECT_EQ(field(nullptr, u"a.txt"), std::u16string(u"a.txt\0\0\0\0\0\0\0\0\0", 14));
}

TEST(ArcNames, OneOrderForWriterAndReader) {
    // The characters [ and _ lie between the capital and the small letters, so folding to upper or
    // to lower case would sort them differently against a letter. The umlaut is there in both
    // cases to cover letters beyond ASCII.
    const WCHAR* names[] = {u"a",  u"A",      u"ab",      u"a_b", u"a.b", u"Z",
                            u"z1", u"\u00e4", u"\u00c4x", u"[",   u"_"};
    for (const WCHAR* a : names)
        for (const WCHAR* b : names) {
            int x = ArcCompareNames(a, b), y = lstrcmpiW(a, b);
            // Only the signs are compared, since the size of a comparison result carries no
            // meaning.
            EXPECT_EQ((x > 0) - (x < 0), (y > 0) - (y < 0));
        }
    EXPECT_EQ(ArcCompareNames(u"DATA", u"data"), 0);
    EXPECT_LT(ArcCompareNames(u"ab", u"abc"), 0);
}

TEST(ArcCrc, MatchesZlib) {
    const char* s = "123456789";
    // The well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(ArcCrc32(0, s, 9), 0xCBF43926u);
    // Two pieces of 4 and 5 bytes give the same sum as the whole, which is what lets a caller feed
    // data in parts.
    EXPECT_EQ(ArcCrc32(ArcCrc32(0, s, 4), s + 4, 5), 0xCBF43926u);
    // Without data the starting value comes back unchanged.
    EXPECT_EQ(ArcCrc32(0, s, 0), 0u);
}

} // namespace
