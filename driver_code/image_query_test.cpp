// Image queries: names of volume files, path splitting, volume facts, the storage's ranges and
// sequences, and the parent search for a live partition.
#include "image_misc.h"

#include "fstype.h"
#include "image_testutil.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace imgtest;

namespace {

// Runs the image queries against real volume files in a temporary folder. A test describes a
// snapshot with snapshot(), adjusts the description, writes it with write_snapshot, and then
// either queries the file by its path or calls load() and compares the results with the entries of
// st->snap_vector. Writing has to come before load(), and pointers taken from st are good only
// until TearDown unloads it. Error reports are looked up through ch. The plain name tests need no
// files and do without the fixture.
class ImageQuery : public ::testing::Test {
protected:
    // GoogleTest calls this even when an ASSERT ends the test body early, so the storage is
    // unloaded in that case too.
    void TearDown() override { libqorimg_unload_image(st); }

    // One disk with one NTFS partition at 2048, always with the same place and size, so snapshots
    // from separate calls describe the same partition. Tests pass a different minute for each
    // snapshot to keep their times apart.
    Snapshot snapshot(uint32_t first_vol, uint32_t kind, uint32_t inner_seq, uint32_t minute) {
        Snapshot s;
        s.folder = dir.path();
        s.first_vol = first_vol;
        s.kind = kind;
        s.inner_seq = inner_seq;
        s.time = pack_time(2024, 6, 1, 12, minute);
        Disk d;
        Part p;
        p.runs = {{0, 100}};
        p.start = 2048;
        p.sectors = 81920;
        p.type = PART_TYPE_NTFS;
        // Only a snapshot of kind 1 stands by itself; for the other kinds the tests that load them
        // set parent_time as well.
        p.self_contained = kind == 1;
        d.parts.push_back(p);
        s.disks.push_back(d);
        return s;
    }
    // The base name has to agree with the one in vol(), which adds the number without padding:
    // vol(3) ends in "vxbackup3.vyx".
    int load() { return libqorimg_load_image2(st, win_dir(dir.path()).c_str(), u"vxbackup", TRUE); }
    std::u16string vol(uint32_t n) const { return win(dir.file("vxbackup" + std::to_string(n) + ".vyx")); }

    testkit::TempDir dir;
    Channel ch;
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
};

TEST(ImageNames, ImageFileNamesAndComparisons) {
    EXPECT_EQ(libqorimg_is_image_file(nullptr), 0);
    // Exactly four characters: the extension alone is no volume name.
    EXPECT_EQ(libqorimg_is_image_file(u".vyx"), 0);
    EXPECT_EQ(libqorimg_is_image_file(u""), 0);
    EXPECT_NE(libqorimg_is_image_file(u"a.VYX"), 0);
    EXPECT_NE(libqorimg_is_image_file(u"C:\\backup\\vxbackup3.vYx"), 0);
    EXPECT_EQ(libqorimg_is_image_file(u"vxbackup3.vyx.bak"), 0);
    EXPECT_EQ(libqorimg_is_image_file(u"vxbackup3vyx"), 0);

    EXPECT_EQ(libqorimg_my_strnicmp(u"VxBackup", u"vxbACKUP", 8), 0);
    // The difference lies at index 2, outside the two characters compared; the next line widens
    // the count to 3 and sees it.
    EXPECT_EQ(libqorimg_my_strnicmp(u"abc", u"abd", 2), 0);
    EXPECT_LT(libqorimg_my_strnicmp(u"abc", u"abd", 3), 0);
    // Shows that the result is the difference of the lowered characters: 'D' counts as 'd', which
    // gives 1.
    EXPECT_EQ(libqorimg_my_strnicmp(u"abD", u"abc", 3), 'd' - 'c');
    EXPECT_EQ(libqorimg_my_strnicmp(u"ab", u"ab", 10), 0); // stops at the terminator of a
    // The terminator of the first string is compared with 'c', so a prefix is not equal to the
    // longer string.
    EXPECT_NE(libqorimg_my_strnicmp(u"ab", u"abc", 10), 0);
}

TEST_F(ImageQuery, PathsSplitIntoFileDirectoryAndBaseName) {
    write_snapshot(snapshot(12, 1, 0, 0));
    WCHAR *file = nullptr, *d = nullptr, *base = nullptr;
    ASSERT_EQ(libqorimg_parse_image_pathfilename(vol(12).c_str(), &file, &d, &base), 1);
    EXPECT_EQ(std::u16string(file), u"vxbackup12.vyx");
    EXPECT_EQ(std::u16string(d), win_dir(dir.path()));
    EXPECT_EQ(std::u16string(base), u"vxbackup");
    // Each successful split hands over three strings, which must be freed before the variables are
    // used again.
    for (WCHAR* p : {file, d, base}) libqorpub_xfree(p);
    // The header names volume 7 but the name ends in 12: one digit is cut, one stays.
    write_snapshot(snapshot(7, 1, 0, 1));
    const std::u16string odd = win(dir.file("base12.vyx"));
    std::filesystem::copy_file(dir.file("vxbackup7.vyx"), dir.file("base12.vyx"));
    ASSERT_EQ(libqorimg_parse_image_pathfilename(odd.c_str(), &file, &d, &base), 1);
    EXPECT_EQ(std::u16string(base), u"base1");
    for (WCHAR* p : {file, d, base}) libqorpub_xfree(p);
    // Failures leave all three NULL.
    for (const std::u16string& bad : {win(dir.file("vxbackup12.bin")), std::u16string(u"vxbackup12.vyx"),
                                      win(dir.file("missing3.vyx"))}) {
        // Starting from a non-null dummy value proves that the function itself writes NULL. The
        // dummy is never dereferenced.
        file = d = base = reinterpret_cast<WCHAR*>(1);
        EXPECT_EQ(libqorimg_parse_image_pathfilename(bad.c_str(), &file, &d, &base), 0);
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(base, nullptr);
    }
    // The first message comes from the ".bin" name, refused before any file is opened; the second
    // comes from "missing3.vyx", whose header cannot be read.
    EXPECT_TRUE(ch.error_has(u"!pathname || !is_image_file"));
    EXPECT_TRUE(ch.error_has(u"Getting vol of"));
}

TEST_F(ImageQuery, DiskVolumesAreVolumesWhoseHeaderAndTailerRead) {
    write_snapshot(snapshot(0, 1, 0, 0));
    DWORD major = 0, minor = 0;
    EXPECT_EQ(QorIsDiskVol(nullptr, &major, &minor), 0);
    EXPECT_EQ(QorIsDiskVol(vol(0).c_str(), nullptr, &minor), 0);
    EXPECT_EQ(QorIsDiskVol(vol(0).c_str(), &major, &minor), 1);
    EXPECT_EQ(major, 3u);
    EXPECT_EQ(minor, 4u);
    alignas(8) VYX_IMAGE_HEADER h;
    ASSERT_EQ(libqorimg_get_image_header(vol(0).c_str(), &h), 0);
    // EXPECT_EQ takes its arguments by reference; the unary plus hands it a temporary value
    // instead of the field itself.
    EXPECT_EQ(+h.volume, 0u);
    // Without its tailer: the version is still given, the answer is 0.
    std::filesystem::resize_file(dir.file("vxbackup0.vyx"),
                                 std::filesystem::file_size(dir.file("vxbackup0.vyx")) - 1);
    // Cleared so that the 3 expected below must come from this call and not from the earlier one.
    major = minor = 0;
    EXPECT_EQ(QorIsDiskVol(vol(0).c_str(), &major, &minor), 0);
    EXPECT_EQ(major, 3u);
    std::filesystem::copy_file(dir.file("vxbackup0.vyx"), dir.file("vxbackup0.bin"));
    EXPECT_EQ(QorIsDiskVol(win(dir.file("vxbackup0.bin")).c_str(), &major, &minor), 0);
}

TEST_F(ImageQuery, RangesSequencesAndSnapshotsOfAStorage) {
    // Nothing is loaded yet, so this and the range query below see a storage with no snapshots.
    EXPECT_EQ(libqorimg_get_max_inner_snap_seq(st), -1);
    LONG last = -5, first = -5;
    EXPECT_EQ(libqorimg_get_imagefile_range(st, &last, &first), -1);
    EXPECT_TRUE(ch.error_has(u"*min_seq > *max_seq"));
    // Volumes 0-2 (one snapshot) and 3-3.
    Snapshot a = snapshot(0, 1, 0, 0);
    a.disks[0].parts[0].random = true;
    a.disks[0].parts[0].runs = {{0, 700}};
    // The size limit makes the snapshot spill into further volumes; the ASSERT_GE below makes sure
    // that it did.
    a.max_volume_bytes = 200000;
    const size_t volumes = write_snapshot(a).volumes.size();
    ASSERT_GE(volumes, 2u);
    // Starts at the number right after the last volume of a. If a fills volumes 0 to 2, b is
    // volume 3, and the highest number equals the volume count.
    Snapshot b = snapshot((uint32_t)volumes, 2, 4, 1);
    b.disks[0].parts[0].parent_time = a.time;
    b.disks[0].parts[0].part_signature = 0x51600001;
    write_snapshot(b);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 2u);
    EXPECT_EQ(libqorimg_get_imagefile_range(st, &last, &first), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, (LONG)volumes);
    EXPECT_EQ(libqorimg_get_max_inner_snap_seq(st), 4);
    // The century bits put a 1 in bit 31 of the packed time, so going through LONG gives a
    // negative 64-bit value. That is the form the loaded snapshot holds.
    EXPECT_EQ(libqorimg_find_last_snap(st, 0, 4, (INT64)(LONG)b.time), st->snap_vector[1]);
    EXPECT_EQ(libqorimg_find_last_snap(st, b.signature, 4, (INT64)(LONG)b.time), st->snap_vector[1]);
    EXPECT_EQ(libqorimg_find_last_snap(st, b.signature + 1, 4, (INT64)(LONG)b.time), nullptr);
    // The time fits but the sequence is 3 instead of 4: every criterion has to match.
    EXPECT_EQ(libqorimg_find_last_snap(st, 0, 3, (INT64)(LONG)b.time), nullptr);
    EXPECT_EQ(libqorimg_find_last_snap(st, 0, 4, (INT64)b.time), nullptr); // not sign-extended: another time
    // A partition that is not an image partition has no snapshot.
    BACKUP_PARTITION_INFO live{};
    EXPECT_EQ(libqorimg_get_part_snap(&live), nullptr);
    EXPECT_EQ(libqorimg_get_part_snap(nullptr), nullptr);
    EXPECT_EQ(libqorimg_get_part_from_signature(st->snap_vector[0]->disks, 0x12345678), nullptr);
}

TEST_F(ImageQuery, TheParentSearchTakesTheNewestMatchingSnapshot) {
    // The file system types are set up before the load and before the lookups by type code below,
    // and are taken down in reverse order at the end.
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();
    // A baseline, an incremental and an empty-comment differential of the same partition.
    Snapshot base = snapshot(0, 1, 0, 0);
    base.disks[0].parts.push_back(base.disks[0].parts[0]);
    // Taken only after the push_back, which may move the elements and leave an earlier reference
    // dangling.
    Part& fat = base.disks[0].parts[1];
    // The first partition ends at 2048 + 81920 = 83968, so this one lies behind it without
    // overlap.
    fat.start = 90000;
    fat.sectors = 16384;
    fat.type = 0x0C; // FAT32 with LBA
    fat.part_signature = 0x51600002;
    Snapshot inc = snapshot(1, 2, 1, 1);
    Snapshot diff = snapshot(2, 3, 2, 2);
    diff.comment = u"";
    // Both later snapshots name the baseline as parent and carry the same partition signature,
    // while their partition keeps the baseline's start and length.
    for (Snapshot* s : {&inc, &diff}) {
        s->disks[0].parts[0].parent_time = base.time;
        s->disks[0].parts[0].part_signature = 0x51600001;
    }
    for (const Snapshot* s : {&base, &inc, &diff}) write_snapshot(*s);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 3u);
    // The empty comment of the differential reads as no comment at all.
    EXPECT_EQ(libqorimg_get_snap_comment(st->snap_vector[2]), nullptr);

    // Filled by hand with just the three values this search compares: start, length and file
    // system.
    BACKUP_PARTITION_INFO live{};
    live.start = 2048;
    live.length = 81920;
    live.fs_type = libqordisk_file_system_type_get(PART_TYPE_NTFS);
    BACKUP_PARTITION_INFO* incremental = qor_match_part_from_storage(nullptr, &live, st, 2);
    ASSERT_TRUE(incremental);
    EXPECT_EQ(libqorimg_get_part_snap(incremental), st->snap_vector[2]); // the newest, a differential
    // Same partition, but kind 3 passes over indexes 2 and 1 and arrives at the baseline at index
    // 0.
    BACKUP_PARTITION_INFO* differential = qor_match_part_from_storage(nullptr, &live, st, 3);
    ASSERT_TRUE(differential);
    EXPECT_EQ(libqorimg_get_part_snap(differential), st->snap_vector[0]); // baselines only
    // One sector more is enough to lose the match; there is no tolerance.
    live.length = 81921;
    EXPECT_EQ(qor_match_part_from_storage(nullptr, &live, st, 2), nullptr);
    live.length = 81920;
    // Place and size fit again, so only the file system can cause the miss.
    live.fs_type = libqordisk_file_system_type_get(PART_TYPE_FAT32);
    EXPECT_EQ(qor_match_part_from_storage(nullptr, &live, st, 2), nullptr);
    // A FAT32 partition finds its FAT32-LBA image partition (the image records type byte 0x0C).
    live.start = 90000;
    live.length = 16384;
    // Only the baseline has a partition at 90000, so the search goes through the two newer
    // snapshots without a hit first.
    BACKUP_PARTITION_INFO* f = qor_match_part_from_storage(nullptr, &live, st, 2);
    ASSERT_TRUE(f);
    EXPECT_EQ(+f->on_image.type, 0x0C);
    // FAT16 belongs to the other FAT group, so the same place and size no longer match.
    live.fs_type = libqordisk_file_system_type_get(PART_TYPE_FAT16);
    EXPECT_EQ(qor_match_part_from_storage(nullptr, &live, st, 2), nullptr);
    qor_file_system_ntfs_done();
    qor_file_system_fat32_done();
    qor_file_system_fat16_done();
    qor_file_system_unknow_done();
}

} // namespace
