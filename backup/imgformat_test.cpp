// The records of an image volume byte by byte: the struct sum32 rule and the lengths it covers, every
// field at its offset in a volume the writer produced, the packed time and volume names.
#include "image_misc.h"
#include "imagewriter_testutil.h"
#include "imgformat.h"

#include <cstring>

using namespace wtest;

namespace {

// A written one-volume snapshot of one disk with one partition.
struct Written {
    testkit::TempDir dir;
    Disks disks;
    Volume v;
    IMAGE_WRITER w;
    Written() {
        _DISK_INFOMATION* disk = disks.add_disk(3000000, 0xCAFEF00D, u"Model X");
        BACKUP_PARTITION_INFO* ext = disks.add_part(disk, 100000, 200000, 0x0F, PART_FLAG_EXTENDED);
        BACKUP_PARTITION_INFO* p = disks.add_part(disk, 2048, 1000, 0x07);
        p->on_image.boot_flag = 1;
        p->on_image.reserved[3] = 0x5A; // carried unchanged
        (void)ext;
        const std::u16string folder = win(dir.path());
        IMAGE_WRITER_SETUP s{};
        s.folder = folder.c_str();
        s.basename = u"vxbackup";
        s.comment = u"abc";
        s.disks = disks.head;
        s.max_file_size = 4294967295LL;
        s.compress_level = 2;
        s.kind = 1;
        s.first_volume = 7;
        s.survey = [](_DISK_INFOMATION*, UINT64*) { return 0; };
        EXPECT_EQ(image_writer_init(&w, &s), 0);
        EXPECT_EQ(open_first_volume(&w), 0);
        EXPECT_EQ(store(&w, p, patterned_bytes(1000), {{0, 1000}}), 0);
        EXPECT_EQ(image_writer_complete(&w), 0);
        v.b = testkit::read_file(dir.file("vxbackup7.vyx"));
    }
    ~Written() { image_writer_release(&w); }
};

TEST(StructSum32, SumsWholeWordsAndChecksAgainstTheNegation) {
    const std::string data = random_bytes(700, 3);
    for (int len : {0, 1, 3, 4, 5, 8, 253, 391, 601, 610}) {
        SCOPED_TRACE(len);
        uint32_t want = 0;
        for (int i = 0; i + 4 <= len; i += 4) want += le32(data, i);
        EXPECT_EQ(libqorimg_calc_struct_sum32(data.data(), len), len < 4 ? 0u : want);
    }
    // A record with its checksum at offset 8: intact once the negation is stored, whatever the bytes past
    // the last whole word hold; any covered byte breaks it; the field is left as it was.
    std::string rec = random_bytes(253, 4);
    std::memset(&rec[8], 0, 4);
    const uint32_t neg = 0u - libqorimg_calc_struct_sum32(rec.data(), 253);
    std::memcpy(&rec[8], &neg, 4);
    EXPECT_EQ(word_sum(rec, 0, 252), 0u);
    auto* field = reinterpret_cast<DWORD*>(&rec[8]);
    EXPECT_NE(libqorimg_check_struct_sum32(rec.data(), 253, field), 0);
    EXPECT_EQ(le32(rec, 8), neg);
    rec[252] ^= 0xFF; // not covered
    EXPECT_NE(libqorimg_check_struct_sum32(rec.data(), 253, field), 0);
    rec[251] ^= 0x01;
    EXPECT_EQ(libqorimg_check_struct_sum32(rec.data(), 253, field), 0);
    EXPECT_EQ(le32(rec, 8), neg);
    EXPECT_EQ(libqorimg_check_struct_sum32(nullptr, 253, field), 0);
    EXPECT_EQ(libqorimg_calc_struct_sum32(nullptr, 8), 0u);
}

TEST(ImageRecords, WrittenRecordsAreIntactOverTheirCoveredLengths) {
    Written x;
    const Volume& v = x.v;
    const std::vector<DiskRec> disks = leading_disks(v);
    ASSERT_EQ(disks.size(), 1u);
    ASSERT_EQ(disks[0].parts.size(), 1u); // the extended partition is not a backup candidate
    struct Rec {
        const char* name;
        uint64_t offset, size, covered, checksum;
    };
    const Rec recs[] = {
        {"header", 0, 610, 608, 0x004},
        {"tailer", v.tail(), 601, 600, 0x248},
        {"disk", v.h64(0x66), 253, 252, 0x08},
        {"partition", disks[0].parts_offset(), 391, 388, 0x08},
    };
    for (const Rec& r : recs) {
        SCOPED_TRACE(r.name);
        std::string b = v.b.substr(r.offset, r.size);
        ASSERT_EQ(b.size(), r.size);
        EXPECT_EQ(word_sum(b, 0, r.covered), 0u);
        auto* field = reinterpret_cast<DWORD*>(&b[r.checksum]);
        EXPECT_NE(libqorimg_check_struct_sum32(b.data(), (int)r.size, field), 0);
        for (uint64_t i = r.covered; i < r.size; ++i) b[i] ^= 0xA5; // the bytes past the covered words
        EXPECT_NE(libqorimg_check_struct_sum32(b.data(), (int)r.size, field), 0);
        b[r.covered - 1] ^= 0x01;
        EXPECT_EQ(libqorimg_check_struct_sum32(b.data(), (int)r.size, field), 0);
    }
}

TEST(ImageRecords, HeaderFieldsAtTheirOffsets) {
    Written x;
    const Volume& v = x.v;
    EXPECT_EQ(v.h32(0x000), 610u);
    EXPECT_EQ(v.b.substr(0x008, 9), "VYX.IMAGE");
    EXPECT_EQ(v.h32(0x011), 3u);
    EXPECT_EQ(v.h32(0x015), 4u);
    EXPECT_EQ(v.h32(0x019), 0u); // flag
    EXPECT_EQ(v.h32(0x025), 0u); // name_flag
    EXPECT_EQ(v.b.substr(0x029, 33), std::string(33, '\0'));
    EXPECT_EQ(v.h32(0x04a), 2u); // compression
    EXPECT_EQ(v.h32(0x04e), 0x20000u);
    EXPECT_EQ(v.h64(0x052), 610u); // comment_offset
    EXPECT_EQ(v.h32(0x05a), 8u);   // "abc" and its terminator
    EXPECT_EQ(v.h32(0x05e), 1u);   // total_vol
    EXPECT_EQ(v.h32(0x062), 1u);   // num_disks
    EXPECT_EQ(v.h32(0x06e), 7u);   // volume
    EXPECT_EQ(v.h32(0x072), 1u);   // kind
    EXPECT_EQ(v.h32(0x076), 7u);   // first_vol
    EXPECT_EQ(v.h32(0x07a), 7u);   // main_vol
    EXPECT_EQ(v.h32(0x07e), 0u);   // inner_seq
    EXPECT_EQ(v.b.substr(0x08a, 472), std::string(472, '\0'));
    EXPECT_EQ(v.b.substr(610, 8), std::string("a\0b\0c\0\0\0", 8));
    // The packed time and the local time agree (the packed one has no seconds).
    BYTE unpacked[8];
    std::memset(unpacked, 0xEE, sizeof unpacked);
    libqorimg_dword_convert_systime(v.h32(0x021), unpacked);
    const std::string local = v.b.substr(0x082, 8);
    for (int i : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(unpacked[i], (BYTE)local[i]) << i;
    EXPECT_EQ(local[3], '\0');
    EXPECT_GE((BYTE)local[0], 20); // century
    EXPECT_LE((BYTE)local[7], 60); // second
    // The disk table is the last part of the leading area; the data start follows it.
    EXPECT_EQ(v.h64(0x066) + 253, v.data_start());
}

TEST(ImageRecords, TailerFieldsAtTheirOffsets) {
    Written x;
    const Volume& v = x.v;
    const std::string t = v.b.substr(v.tail());
    ASSERT_EQ(t.size(), 601u);
    EXPECT_EQ(t.substr(0, 512), std::string(512, '\0'));
    EXPECT_EQ(le32(t, 0x200), 1u); // unit_info_count
    // The trailing disk area follows the unit-info table: leading sectors, the partition record, the table.
    EXPECT_EQ(le64(t, 0x204) + 92 + 63 * 512 + 391, le64(t, 0x218));
    EXPECT_EQ(le32(t, 0x20c), 0u);                   // flag
    EXPECT_EQ(le32(t, 0x210), 1u);                   // total_vol
    EXPECT_EQ(le32(t, 0x214), 1u);                   // num_disks
    EXPECT_EQ(le64(t, 0x220), le64(t, 0x218) + 253); // the trailing comment follows the trailing table
    EXPECT_EQ(le32(t, 0x228), 8u);
    EXPECT_EQ(le64(t, 0x220) + 8, v.tail());
    EXPECT_EQ(le32(t, 0x22c), 1u); // last_vol
    EXPECT_EQ(le64(t, 0x230), v.data_start());
    EXPECT_EQ(le64(t, 0x238) + 4 * 8, le64(t, 0x204)); // 4 location entries, then the unit-info table
    EXPECT_EQ(le32(t, 0x240), 3u);
    EXPECT_EQ(le32(t, 0x244), 4u);
    EXPECT_EQ(t.substr(0x24c, 9), "VYX.IMAGE");
    EXPECT_EQ(le32(t, 0x255), 601u);
    // The location table holds the frame offsets in order; the unit-info record spans them.
    const UnitInfo ui = unit_info(v, 0);
    EXPECT_EQ(ui.loc_offset, 0u);
    EXPECT_EQ(ui.loc_bytes, 32u);
    EXPECT_EQ(v.h64(le64(t, 0x238)), ui.data_start);
    EXPECT_EQ(v.b.substr(le64(t, 0x204) + 0x1c, 64), std::string(64, '\0'));
}

TEST(ImageRecords, DiskAndPartitionFieldsAtTheirOffsets) {
    Written x;
    const Volume& v = x.v;
    const std::string d = v.b.substr(v.h64(0x66), 253);
    EXPECT_EQ(d.substr(0x00, 8), "VYX.DISK");
    EXPECT_EQ(le32(d, 0x0c), 3000000u / (255 * 63)); // cylinders
    EXPECT_EQ(le32(d, 0x10), 255u);
    EXPECT_EQ(le32(d, 0x14), 63u);
    EXPECT_EQ(le32(d, 0x18), 255u * 63);
    EXPECT_EQ(le64(d, 0x1c), 3000000u);
    EXPECT_EQ(d.substr(0x24, 33), std::string("Model X") + std::string(26, '\0'));
    EXPECT_EQ(le32(d, 0x45), (uint32_t)DEVICE_SATA);
    EXPECT_EQ(le32(d, 0x49), 0u); // not selected whole
    EXPECT_EQ(le64(d, 0x4d), 200000u);
    EXPECT_EQ(le64(d, 0x55), 100000u);
    EXPECT_EQ(le64(d, 0x5d), 299999u);
    EXPECT_EQ(le32(d, 0x65), 63u);
    EXPECT_EQ(le64(d, 0x69), 610u + 8);
    EXPECT_EQ(v.b.substr(le64(d, 0x69) + 440, 4), "\x0D\xF0\xFE\xCA");
    EXPECT_EQ(le32(d, 0x71), 1u);
    EXPECT_EQ(le64(d, 0x75), 610u + 8 + 63 * 512);
    EXPECT_EQ(le32(d, 0x7d), 1u); // surveyed, no boot configuration
    EXPECT_EQ(le32(d, 0x81), 0xCAFEF00Du);
    EXPECT_EQ(le64(d, 0x85), 0u);
    EXPECT_EQ(d.substr(0x8d), std::string(253 - 0x8d, '\0'));

    const std::string p = v.b.substr(le64(d, 0x75), 391);
    EXPECT_EQ(p.substr(0, 8), "VYX.PART");
    EXPECT_EQ((BYTE)p[0x0c], 1);        // boot_flag
    EXPECT_EQ(le64(p, 0x0d), 2048u);    // start
    EXPECT_EQ((BYTE)p[0x15], 0x07);     // type
    EXPECT_EQ(le64(p, 0x16), 1000u);    // sectors
    EXPECT_EQ((BYTE)p[0x1f + 3], 0x5A); // reserved, carried
    EXPECT_EQ(p[0x2e], 'C');            // letter
    EXPECT_EQ(le32(p, 0x2f), 0xFFFFFFFFu);
    EXPECT_EQ(le32(p, 0x3b), 0u); // flags
    EXPECT_EQ(le64(p, 0x5f), 4u * 131072);
    EXPECT_EQ(le64(p, 0x67), unit_info(v, 0).data_end - unit_info(v, 0).data_start);
    EXPECT_EQ(le32(p, 0x6f), 7u);                                                     // run_vol
    EXPECT_EQ(le64(p, 0x73), v.data_start());                                         // run_offset
    EXPECT_EQ(le32(p, 0x7b), 8u);                                                     // run_bytes
    EXPECT_EQ(v.b.substr(v.data_start(), 8), std::string("\0\0\0\0\xE8\x03\0\0", 8)); // {0, 1000}
    EXPECT_EQ(le32(p, 0x7f), 7u);                                                     // start_vol
    EXPECT_EQ(le32(p, 0x83), 7u);                                                     // end_vol
    EXPECT_EQ(le32(p, 0x87), 0u);                                                     // unit_info_index
    EXPECT_EQ(le32(p, 0x8b), 1u);                                                     // self_contained
    EXPECT_EQ(unit_info(v, 0).data_start, v.data_start() + 8);
}

TEST(PackedTime, UnpacksIntoTheLocalTimeLayout) {
    // 2024-03-15 13:45: century 20, year 24, month 3, day 15, hour 13, minute 45.
    const DWORD packed = 20u << 27 | 24u << 20 | 3u << 16 | 15u << 11 | 13u << 6 | 45u;
    BYTE out[8];
    std::memset(out, 0x77, sizeof out);
    libqorimg_dword_convert_systime(packed, out);
    const BYTE want[8] = {20, 24, 3, 0x77, 15, 13, 45, 0};
    EXPECT_EQ(std::memcmp(out, want, 8), 0);
    QOR_PACK_DATE d{20, 24, 3, 0, 15, 13, 45};
    EXPECT_EQ(libqorpub_convert_systime_dword(&d), packed);
    libqorimg_dword_convert_systime(0xFFFFFFFFu, out);
    const BYTE top[8] = {31, 127, 15, 0x77, 31, 31, 63, 0};
    EXPECT_EQ(std::memcmp(out, top, 8), 0);
}

TEST(VolumeNames, FollowTheNamingRule) {
    struct Case {
        const WCHAR* folder;
        const WCHAR* base;
        int volume;
        const WCHAR* want; // NULL: no name
    };
    const std::u16string long_folder(595, u'f');
    const Case cases[] = {
        {u"C:\\backup", u"vxbackup", 0, u"C:\\backup\\vxbackup0.vyx"},
        {u"C:\\backup\\", u"vxbackup", 12, u"C:\\backup\\vxbackup12.vyx"},
        {u"D:\\", u"x", 2147483647, u"D:\\x2147483647.vyx"},
        {u"", u"vx", 1, u"\\vx1.vyx"},
        {nullptr, u"vxbackup", 0, nullptr},
        {u"C:\\b", nullptr, 0, nullptr},
        {u"C:\\b", u"vxbackup", -1, nullptr},
        {long_folder.c_str(), u"vx", 1, nullptr}, // 595 + 1 + 2 + 1 + 4 characters: past 600
        {long_folder.c_str(), u"v", 1, nullptr},
    };
    for (const Case& c : cases) {
        WCHAR* name = libqorimg_create_image_name(c.folder, c.base, c.volume);
        if (!c.want) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::u16string(name), std::u16string(c.want));
        }
        libqorpub_xfree(name);
    }
    // 600 characters is the longest name.
    const std::u16string f594(594, u'f'), f595(595, u'f');
    WCHAR* name = libqorimg_create_image_name(f595.c_str(), u"", 1); // 595 + 1 + 1 + 4 = 601
    EXPECT_EQ(name, nullptr);
    name = libqorimg_create_image_name(f594.c_str(), u"", 1); // 594 + 1 + 1 + 4 = 600
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name).size(), 600u);
    libqorpub_xfree(name);
}

} // namespace
