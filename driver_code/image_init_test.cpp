// Image storage loading: the records of snapshots, image disks and image partitions, the order of
// snapshots, which files count as volumes, complete and range loading, and damaged volumes, which are
// refused with their messages and never crash.
#include "image_init.h"

#include "fstype.h"

#include "image_testutil.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace imgtest;

namespace {

// Each pair is a first sector and a sector count. The pairs must ascend without overlapping,
// because opening a partition refuses any other run list (see the "runs out of order" case below).
std::vector<flat_run> runs(std::initializer_list<std::pair<DWORD, DWORD>> list) {
    std::vector<flat_run> v;
    for (auto [b, n] : list) v.push_back({b, n});
    return v;
}

// The fixture of all tests here. A test writes volumes into dir, loads them into the one storage
// of the process and looks at the records in st and at the reports in ch. st is the same object in
// every test, so nothing loaded may outlive a test.
class ImageLoad : public ::testing::Test {
protected:
    // Without this the next test would start with this test's snapshots and signature. It runs
    // before the members are destroyed, so the volume files are closed while dir and ch still
    // exist.
    void TearDown() override { libqorimg_unload_image(st); }

    // One disk with one partition whose runs hold 300 + 50 = 350 sectors. A unit is 128 KiB or 256
    // sectors, so they fill two units, the second with 94 sectors. The damage table below expects
    // these counts in its messages. Tests that put two snapshots with different data into a folder
    // pass different tags.
    Snapshot snapshot(uint32_t first_vol = 0, uint32_t tag = 1) {
        Snapshot s;
        s.folder = dir.path();
        s.first_vol = first_vol;
        Disk d;
        Part p;
        p.runs = runs({{0, 300}, {1000, 50}});
        p.tag = tag;
        d.parts.push_back(p);
        s.disks.push_back(d);
        return s;
    }
    // A snapshot of three volumes (incompressible data, a small volume limit).
    Snapshot split_snapshot(uint32_t first_vol = 0) {
        // 700 sectors make units of 256, 256 and 188 sectors. The data does not shrink, and any
        // two neighbouring units exceed the limit of 200000 bytes (the last two alone are 227328),
        // so each unit ends up in a volume of its own.
        Snapshot s = snapshot(first_vol);
        s.disks[0].parts[0].runs = runs({{0, 700}});
        s.disks[0].parts[0].random = true;
        s.max_volume_bytes = 200000;
        return s;
    }
    // Starts from an empty storage whatever was loaded before, so tests may call it repeatedly
    // without an unload.
    int load(BOOL only_complete = TRUE) {
        return libqorimg_load_image2(st, win_dir(dir.path()).c_str(), u"vxbackup", only_complete);
    }
    // Adds to what the storage already holds. A test that wants a fresh start must unload first.
    int load_range(LONG first, LONG last) {
        return libqorimg_load_specified_range_snaps(st, win_dir(dir.path()).c_str(), u"vxbackup", first,
                                                    last);
    }
    // Gives NULL past the end. Tests that dereference the result assert snap_count first.
    SNAP_DATA* snap(DWORD i) { return i < st->snap_count ? st->snap_vector[i] : nullptr; }
    std::string vol(uint32_t n) const { return dir.file("vxbackup" + std::to_string(n) + ".vyx"); }
    // Reads the first partition of snapshot k back whole; true when every sector matches.
    bool reads_back(DWORD k, const Part& p, uint64_t sectors = 1100) {
        // Gives false, not a test failure, when the snapshot lists no partition or the partition
        // does not open. The sector count should pass the end of the last run, so that the tail
        // behind it is compared too: the default 1100 goes past 1050, and split snapshots pass 800
        // for a run ending at 700.
        auto parts = image_parts(snap(k));
        if (parts.empty() || parts[0]->ops->open(parts[0], FALSE) != 0) return false;
        return compare_partition(parts[0], {&p}, sectors, 128) == 0;
    }

    testkit::TempDir dir;
    Channel ch;
    // Shared by the whole process: the fixture only borrows it and never frees it.
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
};

// The snapshot starts at volume 4, so the volume fields are told apart from fields that were
// merely left at zero.
TEST_F(ImageLoad, TheSnapshotRecordTakesOverTheMainHeader) {
    Snapshot s = snapshot(4);
    s.kind = 2;
    s.inner_seq = 9;
    s.comment = u"Before the upgrade \u00e9t\u00e9";
    s.level = 2;
    // The snapshot is incremental and stands alone in the folder, so its partition has to be one
    // that needs no parent.
    s.disks[0].parts[0].self_contained = 1;
    write_snapshot(s);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 1u);
    const SNAP_DATA* p = snap(0);
    EXPECT_EQ(p->version_major, 3u);
    EXPECT_EQ(p->version_minor, 4u);
    EXPECT_EQ(p->kind, 2u);
    // The cast through LONG repeats the load's sign extension. Widening the unsigned value
    // directly would give a positive number and never match.
    EXPECT_EQ(p->time, (INT64)(LONG)s.time);
    EXPECT_LT(p->time, 0); // century 20 sets bit 31: sign-extended
    EXPECT_EQ(p->local_time[0], 20);
    EXPECT_EQ(p->signature, s.signature);
    EXPECT_EQ(st->signature, s.signature);
    EXPECT_EQ(p->compression, 2u);
    EXPECT_EQ(p->unit_size, (DWORD)COMPRESS_UNIT_SIZE);
    EXPECT_EQ(p->inner_seq, 9u);
    EXPECT_EQ(p->first_vol, 4u);
    EXPECT_EQ(p->main_vol, 4u);
    EXPECT_EQ(p->total_vol, 1u);
    EXPECT_EQ(p->volume, 4u);
    EXPECT_EQ(p->load_volume, 4u);
    EXPECT_EQ(p->complete, 1u);
    EXPECT_EQ(p->load_number, 0u);
    EXPECT_EQ(p->num_disks, 1u);
    EXPECT_EQ(p->pstorage, st);
    EXPECT_EQ(p->flag, 0u);
    EXPECT_EQ(p->name, nullptr);
    ASSERT_TRUE(p->comment);
    EXPECT_EQ(std::u16string(p->comment), s.comment);
    // The getter hands out a separate heap copy that the caller frees. The snapshot keeps its own
    // string, which goes with the unload, so freeing p->comment here would free it twice.
    WCHAR* copy = libqorimg_get_snap_comment(snap(0));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, p->comment);
    EXPECT_EQ(std::u16string(copy), s.comment);
    libqorpub_xfree(copy);
    EXPECT_TRUE(ch.errors().empty());
}

TEST_F(ImageLoad, DiskAndPartitionRecordsBecomeImageDisksAndPartitions) {
    // Has to come before the load, which looks up the file system types that are compared further
    // down.
    qor_file_system_unknow_init();
    Snapshot s = snapshot();
    Disk second;
    // Exactly 32 characters, to show that a name of this length comes back without losing its last
    // letter or running into the bytes behind it.
    second.model = "SECOND MODEL NAME OF 32 LETTERS!";
    second.mbr_sectors = 18;
    // 500 cylinders of 16 * 63 sectors are 504000 sectors. The partition below ends at sector
    // 400062, inside the disk, as the load demands.
    second.geometry = {500, 16, 63, 16 * 63, 504000};
    Part p;
    p.start = 63;
    p.sectors = 400000;
    p.type = 0x83;
    p.runs = runs({{0, 10}});
    p.part_signature = 0x51600009;
    second.parts.push_back(p);
    s.disks.push_back(second);
    const Result r = write_snapshot(s);
    ASSERT_EQ(load(), 0);
    _DISK_INFOMATION* d0 = libqorimg_get_image_disks_list(snap(0));
    ASSERT_TRUE(d0);
    _DISK_INFOMATION* d1 = d0->next;
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1->next, nullptr);
    EXPECT_EQ(d0->disk_type, DEVICE_IMAGE);
    EXPECT_EQ(d0->handle, INVALID_HANDLE_VALUE);
    // An image disk has no device behind it: no handle, no operations and an empty device name.
    // Its partitions do carry operations, and reading goes through those.
    EXPECT_EQ(d0->ops, nullptr);
    EXPECT_EQ(d0->device[0], 0);
    EXPECT_EQ(std::u16string(d0->model), u"QOR TEST DISK");
    EXPECT_EQ(std::u16string(d1->model), u"SECOND MODEL NAME OF 32 LETTERS!");
    EXPECT_EQ(d1->disk_geometry.cylinders, 500u);
    EXPECT_EQ(d1->disk_geometry.total_sectors, 504000u);
    EXPECT_EQ(d0->boot_kind, 2u);
    EXPECT_EQ(d1->boot_kind, 1u);
    EXPECT_EQ(d1->mbr_signature, 0x51A70001u);
    ASSERT_EQ(d1->mbr_sectors, 18u);
    for (uint32_t k = 0; k < 18; ++k) {
        uint8_t want[512];
        sector_bytes(0xB007 + 1, k, false, want);
        ASSERT_EQ(std::memcmp(d1->mbr_buffer + k * 512, want, 512), 0) << k;
    }
    BACKUP_PARTITION_INFO* ip = d1->parts;
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->start, 63u);
    EXPECT_EQ(ip->length, 400000u);
    // end is the last sector itself, not the one after it: 63 + 400000 - 1 = 400062.
    EXPECT_EQ(ip->end, 63u + 400000 - 1);
    EXPECT_EQ(ip->disk, d1);
    // The unary plus hands EXPECT_EQ a temporary value instead of a reference to the field inside
    // the record.
    EXPECT_EQ(+ip->on_image.dev_num, 1); // assigned after the disk's partitions
    EXPECT_EQ(ip->owns_private_data, 1);
    EXPECT_EQ(ip->ops, &qor_image_part_ops);
    EXPECT_EQ(ip->table_info, nullptr);
    ASSERT_TRUE(ip->fs_type);
    // Right after the load both fields point to the same type, the one registered for the
    // partition type byte 0x83.
    EXPECT_EQ(ip->fs_type, ip->probed_fs_type);
    EXPECT_EQ(ip->fs_type, libqordisk_file_system_type_get(0x83));
    // The on-image head is the file's record.
    PART_ON_IMAGE want = r.records[1];
    PART_ON_IMAGE got = ip->on_image;
    // The load sets dev_num itself, so it is cleared on both sides before the bytes are compared.
    // got is a copy, and the loaded partition keeps its number. records[1] is the second disk's
    // partition, because the first disk's only partition comes before it.
    want.dev_num = got.dev_num = 0;
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0);
    auto* data = static_cast<IMAGE_PART_DATA*>(ip->private_data);
    EXPECT_EQ(data->partition, ip);
    EXPECT_EQ(data->psnap, snap(0));
    EXPECT_EQ(data->signature, 0x51600009u);
    EXPECT_EQ(data->self_contained, 1u);
    EXPECT_EQ(libqorimg_get_part_snap(ip), snap(0));
    // The search begins at the first disk and finds a partition of the second, so it walks the
    // whole disk list.
    EXPECT_EQ(libqorimg_get_part_from_signature(d0, 0x51600009u), ip);
    // Comes last, once the file system types of the loaded partitions are no longer looked at.
    qor_file_system_unknow_done();
}

TEST_F(ImageLoad, SnapshotsAreOrderedByTimeThenByLoadNumber) {
    const uint32_t t1 = pack_time(2024, 1, 1, 8, 0), t2 = pack_time(2024, 1, 1, 9, 0);
    // Volume 3 has the lowest time, then volume 1. Volumes 0 and 2 share t2, and there the lower
    // load number goes first, which gives the order 3, 1, 0, 2. The stored times are negative
    // after sign extension, yet a later time is still the greater number.
    const uint32_t times[] = {t2, t1, t2, t1 - 1};
    for (uint32_t v = 0; v < 4; ++v) {
        Snapshot s = snapshot(v);
        s.time = times[v];
        s.inner_seq = v;
        write_snapshot(s);
    }
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 4u);
    const uint32_t order[] = {3, 1, 0, 2};
    for (DWORD k = 0; k < 4; ++k) {
        // Every snapshot has a single volume, so first_vol tells which file a record came from.
        EXPECT_EQ(snap(k)->first_vol, order[k]) << k;
        EXPECT_EQ(snap(k)->load_number, order[k]) << k; // files are taken in volume order
    }
}

TEST_F(ImageLoad, OnlyMainVolumesLoadCompleteSnapshotsAndRangeLoadingTakesAnyVolume) {
    const Result r = write_snapshot(split_snapshot());
    ASSERT_GE(r.volumes.size(), 3u);
    const DWORD total = (DWORD)r.volumes.size();
    // The bytes of the main volume are kept so that it can come back later in the test.
    const std::string main = read_all(vol(0));
    std::filesystem::remove(vol(0));
    EXPECT_EQ(load(TRUE), -1); // later volumes alone make no complete snapshot
    EXPECT_EQ(st->snap_count, 0u);
    // Range loading does not reset the storage, so it is emptied here by hand.
    libqorimg_unload_image(st);
    // Range loading takes the first existing volume: incomplete.
    ASSERT_EQ(load_range(0, (LONG)total - 1), 0);
    ASSERT_EQ(st->snap_count, 1u);
    // Volume 0 is gone, so the record comes from volume 1. The volumes after it belong to the same
    // snapshot and add no second record. The header of a following volume holds no volume count,
    // hence total_vol 0.
    EXPECT_EQ(snap(0)->complete, 0u);
    EXPECT_EQ(snap(0)->volume, 1u);
    EXPECT_EQ(snap(0)->total_vol, 0u);
    const DWORD number = snap(0)->load_number;
    // The main volume comes back: it replaces the incomplete record.
    write_all(vol(0), main);
    ASSERT_EQ(load_range(0, 0), 0);
    ASSERT_EQ(st->snap_count, 1u);
    EXPECT_EQ(snap(0)->complete, 1u);
    EXPECT_EQ(snap(0)->volume, 0u);
    EXPECT_EQ(snap(0)->total_vol, total);
    // The complete record takes over the load number of the one it replaces, so the snapshot keeps
    // its place among others of the same time.
    EXPECT_EQ(snap(0)->load_number, number);
    EXPECT_TRUE(reads_back(0, split_snapshot().disks[0].parts[0], 800));
    // Loading all of them again changes nothing.
    ASSERT_EQ(load_range(0, (LONG)total - 1), 0);
    EXPECT_EQ(st->snap_count, 1u);
    EXPECT_TRUE(ch.errors().empty());
}

TEST_F(ImageLoad, TheFirstAcceptedFileFixesTheSignature) {
    write_snapshot(snapshot(0));
    Snapshot other = snapshot(1);
    other.signature = 0xBADD0002;
    write_snapshot(other);
    // Volumes are taken in ascending order, so volume 0 sets the signature and volume 1 is
    // refused. One accepted snapshot is enough for the load to give 0.
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 1u);
    EXPECT_EQ(st->signature, 0x5EED0001u);
    EXPECT_TRUE(ch.error_has(u"pstorage->signature != 0 && pstorage->signature != signature"));
}

TEST_F(ImageLoad, OnlyNamesWithDigitsAfterTheBaseNameAreVolumes) {
    write_snapshot(snapshot(0));
    const std::string good = read_all(vol(0));
    // Each file below holds the bytes of a valid volume, so only its name or its attributes can
    // keep it from loading.
    write_all(dir.file("vxbackup12a.vyx"), good);
    write_all(dir.file("vxbackupX.vyx"), good);
    write_all(dir.file("other3.vyx"), good);
    write_all(dir.file("vxbackup.vyx"), good); // tried, and refused: its header names volume 0
    // A folder with a perfectly good volume name must not be taken for a volume file.
    std::filesystem::create_directory(dir.file("vxbackup8.vyx"));
    write_all(dir.file("vxbackup9.vyx"), good); // hidden and system: skipped
    ASSERT_TRUE(SetFileAttributesW(win(dir.file("vxbackup9.vyx")).c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(st->snap_count, 1u);
    // The header leads to vxbackup0.vyx, one character longer than vxbackup.vyx, so the comparison
    // already fails on the length.
    EXPECT_TRUE(ch.error_has(u"_tcsclen(path_name) != _tcsclen(name)"));
    // These files are passed over before they are opened, so no report may mention them. A file
    // that is tried and refused does leave a report, as vxbackup.vyx did.
    for (const auto& e : ch.errors()) {
        EXPECT_EQ(e.find(u"12a"), std::u16string::npos);
        EXPECT_EQ(e.find(u"vxbackup9"), std::u16string::npos);
        EXPECT_EQ(e.find(u"vxbackupX"), std::u16string::npos);
    }
}

TEST_F(ImageLoad, AHeaderWhoseVolumeDiffersFromItsNameIsRefused) {
    write_snapshot(snapshot(0));
    // vxbackup7.vyx and vxbackup0.vyx are equally long, so this reaches the comparison of the
    // characters, which the length check of the test above never gets to.
    write_all(vol(7), read_all(vol(0)));
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(st->snap_count, 1u);
    EXPECT_TRUE(ch.error_has(u"my_strnicmp failed!"));
    EXPECT_EQ(snap(0)->volume, 0u);
}

TEST_F(ImageLoad, ClosedVolumesAreOpenedAgainAndUnloadEmptiesTheStorage) {
    const Snapshot s = split_snapshot();
    write_snapshot(s);
    ASSERT_EQ(load(), 0);
    // Loading needs only the main volume, so the exact number of entries is left open here.
    EXPECT_GE(st->files_count, 1u);
    libqorimg_close_all_image_file(st);
    EXPECT_EQ(st->files_count, 0u);
    EXPECT_EQ(st->files_vector, nullptr);
    EXPECT_TRUE(reads_back(0, s.disks[0].parts[0], 800));
    // Reading opened the volumes again on demand. There are three because each unit lies in a
    // volume of its own.
    EXPECT_EQ(st->files_count, 3u);
    // A second load without an unload in between starts afresh.
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(st->snap_count, 1u);
    EXPECT_EQ(libqorimg_unload_image(st), 0);
    EXPECT_EQ(st->snap_count, 0u);
    EXPECT_EQ(st->files_count, 0u);
    EXPECT_EQ(st->directory, nullptr);
    EXPECT_EQ(st->cache_buff, nullptr);
    // With the signature back at 0, the next load may accept a snapshot of any signature.
    EXPECT_EQ(st->signature, 0u);
    ASSERT_EQ(load(), 0);
    EXPECT_TRUE(reads_back(0, s.disks[0].parts[0], 800));
}

TEST_F(ImageLoad, OnlyTheFirstErrorOfARunIsShownAndLoadingStartsANewRun) {
    // Takes the place of the fixture's channel for this test and leaves the reported flag in
    // force, where ch collects every report.
    Channel once(false);
    write_snapshot(snapshot(0));
    write_all(vol(3), read_all(vol(0))); // refused twice: once by name, once by signature rules
    write_all(vol(4), read_all(vol(0)));
    ASSERT_EQ(load(), 0);
    // Both copies are refused, but the first report sets the flag and the second stays silent.
    EXPECT_EQ(once.errors().size(), 1u);
    EXPECT_EQ(once.reported, 0); // cleared after a load
    once.clear();
    ASSERT_EQ(load(), 0);
    // The flag was cleared at the end of the first load. Otherwise this load would show nothing
    // and the count would be 0.
    EXPECT_EQ(once.errors().size(), 1u);
}

TEST_F(ImageLoad, VolumeFactsFromAMainAndAFollowingVolume) {
    Snapshot s = split_snapshot(5);
    s.comment = u"three volumes";
    s.kind = 3;
    s.inner_seq = 2;
    const DWORD n = (DWORD)write_snapshot(s).volumes.size();
    ASSERT_GE(n, 3u);
    struct Case {
        uint32_t volume;
        DWORD first_vol, total_vol;
    };
    // The main volume, the one after it and the last, which is 5 + n - 1 = 4 + n. Only the main
    // volume gives first_vol and total_vol; the others give 0 for both and still name the main
    // volume 5.
    for (Case c : {Case{5, 5, n}, Case{6, 0, 0}, Case{4 + n, 0, 0}}) {
        SCOPED_TRACE(c.volume);
        // Every output starts at 1, so an expected 0 proves that the function wrote it.
        INT64 time = 1;
        DWORD sig = 1, seq = 1, main = 1, volume = 1, first = 1, total = 1, major = 1, minor = 1, kind = 1,
              comp = 1;
        WCHAR *d = nullptr, *b = nullptr, *comment = nullptr;
        ASSERT_EQ(libqorimg_get_imagefile_info(win(vol(c.volume)).c_str(), &time, &sig, &seq, &main, &volume,
                                               &first, &total, &major, &minor, &kind, &comp, &d, &b,
                                               &comment),
                  1);
        EXPECT_EQ(time, (INT64)(LONG)s.time);
        EXPECT_EQ(sig, s.signature);
        EXPECT_EQ(seq, 2u);
        EXPECT_EQ(main, 5u);
        EXPECT_EQ(volume, c.volume);
        EXPECT_EQ(first, c.first_vol);
        EXPECT_EQ(total, c.total_vol);
        EXPECT_EQ(major, 3u);
        EXPECT_EQ(minor, 4u);
        EXPECT_EQ(kind, 3u);
        EXPECT_EQ(comp, 1u);
        ASSERT_TRUE(d && b && comment);
        EXPECT_EQ(std::u16string(d), win_dir(dir.path()));
        EXPECT_EQ(std::u16string(b), u"vxbackup");
        EXPECT_EQ(std::u16string(comment), u"three volumes"); // the header's or the tailer's copy
        // All three strings are heap copies that belong to the caller.
        for (WCHAR* p : {d, b, comment}) libqorpub_xfree(p);
    }
    DWORD major = 0;
    // Without a path the call fails with 0 and a report. The other outputs are NULL, which the
    // function accepts.
    EXPECT_EQ(libqorimg_get_imagefile_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &major, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr),
              0);
    EXPECT_TRUE(ch.error_has(u"!path_name"));
}

TEST_F(ImageLoad, RecordsPointingIntoAnotherSnapshotsVolumeAreRefused) {
    const Result a = write_snapshot(snapshot(0, 1));
    Snapshot later = snapshot(1, 2);
    // A later time makes this snapshot number 1 and leaves the one to be edited at number 0.
    later.time += 1;
    write_snapshot(later);
    struct Case {
        const char* what;
        std::function<void(PART_ON_IMAGE&)> edit;
    };
    // Volume 1 exists and is sound but belongs to the other snapshot, so opening it would succeed.
    // Only a check against the snapshot's own volumes can refuse these records.
    const Case cases[] = {
        {"run list", [](PART_ON_IMAGE& p) { p.run_vol = 1; }},
        {"units", [](PART_ON_IMAGE& p) { p.start_vol = p.end_vol = 1; }},
    };
    const std::string good = read_all(vol(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with the undamaged volume, so the edits do not add up.
        write_all(vol(0), good);
        // The checksum is renewed after the edit. Otherwise the record would fail its checksum and
        // the volume check would not be reached.
        patch<PART_ON_IMAGE>(vol(0), a.volumes[0].part_records[0], offsetof(PART_ON_IMAGE, checksum), c.edit);
        // Drops the reports of the case before, which contain the same text and would satisfy the
        // check below.
        ch.clear();
        ASSERT_EQ(load(), 0);
        ASSERT_EQ(st->snap_count, 2u);
        // The record names a volume past its snapshot's: the load refuses it and marks the snapshot.
        EXPECT_TRUE(image_parts(snap(0)).empty());
        EXPECT_TRUE(ch.error_has(u"it names volumes outside its snapshot"));
        EXPECT_EQ(libqorimg_check_snapshot(snap(0)), -1);
        // The refusal touches one snapshot only; its neighbour still reads back in full.
        EXPECT_TRUE(reads_back(1, later.disks[0].parts[0]));
    }
}

// ---- damaged volumes ----

struct Damage {
    // Also becomes the test's name with every character but letters and digits turned into an
    // underscore, so two cases must still differ after that.
    const char* what;
    bool split; // three volumes instead of one
    std::function<void(const Result&)> apply;
    // With -1 there is no snapshot to look at, and the next two fields are not checked.
    int load;             // what loading gives
    // False together with load 0 means that the snapshot itself was accepted but its partition
    // record was refused.
    bool partitions;      // the snapshot still lists its partition
    bool readable;        // the partition opens and reads back
    // An empty text skips the check. It does not demand that nothing was reported.
    std::u16string error; // some report contains this
};

// The test framework finds this by its name and argument type. Without it a failure would print
// the raw bytes of the structure.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.what;
}

class ImageDamage : public ImageLoad, public ::testing::WithParamInterface<Damage> {};

TEST_P(ImageDamage, IsRefusedWithItsMessage) {
    const Damage& c = GetParam();
    const Snapshot s = c.split ? split_snapshot() : snapshot();
    const Result r = write_snapshot(s);
    // The damage is done after writing and before loading, when the offsets in r are known and no
    // volume is open.
    c.apply(r);
    EXPECT_EQ(load(), c.load);
    if (c.load == 0) {
        ASSERT_EQ(st->snap_count, 1u);
        auto parts = image_parts(snap(0));
        EXPECT_EQ(!parts.empty(), c.partitions);
        if (!parts.empty()) {
            BACKUP_PARTITION_INFO* ip = parts[0];
            const bool opened = ip->ops->open(ip, FALSE) == 0;
            bool whole = opened;
            std::vector<uint8_t> buf(256 * 512);
            // Five reads of one unit each, at sectors 0 to 1024, which take in the run at 1000.
            // Damage may show on opening or only when its unit is reached; either ends the loop
            // and counts as unreadable, and so does a read that gives fewer than 256 sectors.
            for (UINT64 sct = 0; whole && sct < 1100; sct += 256)
                whole = ip->ops->read_sectors(ip, sct, 256, buf.data()) == 256;
            EXPECT_EQ(whole, c.readable);
            if (c.readable) {
                // The loop above only counted sectors. This compares their contents.
                EXPECT_TRUE(reads_back(0, s.disks[0].parts[0], c.split ? 800 : 1100));
            }
        }
    }
    if (!c.error.empty()) {
        EXPECT_TRUE(ch.error_has(c.error)) << qor_to_utf8(ch.errors().empty() ? u"" : ch.errors().front());
    }
}

// Builds the damage for one record of the main volume. The offset is given as a function because
// the table is filled before any volume is written. T has to be named by the caller, since it
// cannot be deduced from a lambda.
template <class T>
std::function<void(const Result&)> main_record(uint64_t (*where)(const Result&), size_t field,
                                               std::function<void(T&)> edit) {
    // Captured by value, because the closure is kept in the table and runs long after this call
    // has returned.
    return [=](const Result& r) { patch<T>(r.volumes[0].path, where(r), field, edit); };
}
uint64_t header_at(const Result&) {
    return 0;
}
uint64_t tailer_at(const Result& r) {
    return r.volumes[0].tailer_offset;
}
uint64_t disk_at(const Result& r) {
    return r.volumes[0].disk_table_offset;
}
// The first partition of the first disk, the only one these snapshots have.
uint64_t part_at(const Result& r) {
    return r.volumes[0].part_records[0];
}
// patch needs the place of each record's checksum to seal it again. A sealed record passes the
// checksum test, so the case reaches the rule it is about.
constexpr size_t kHeaderSum = offsetof(VYX_IMAGE_HEADER, checksum);
constexpr size_t kTailerSum = offsetof(VYX_IMAGE_TAILER, checksum);
constexpr size_t kDiskSum = offsetof(VYX_IMAGE_DISK, checksum);
constexpr size_t kPartSum = offsetof(PART_ON_IMAGE, checksum);

// Damage to the header or tailer leaves no snapshot, so loading gives -1. A refused partition
// record leaves a snapshot without its partition. Damage to the run list, the unit info or the
// stored units leaves the partition listed and shows when it is opened or read. The split cases
// damage the second volume, which loading does not need. The last case has no damage and shows
// that the checks let a sound volume through.
const Damage kDamage[] = {
    {"flipped header byte", false, [](const Result& r) { flip(r.volumes[0].path, 0x100); }, -1, false, false,
     u"read image header: !libqorimg_check_struct_sum32"},
    {"header magic", false,
     main_record<VYX_IMAGE_HEADER>(header_at, kHeaderSum, [](VYX_IMAGE_HEADER& h) { h.magic[0] = 'W'; }), -1,
     false, false, u"magic error"},
    {"no disks", false,
     main_record<VYX_IMAGE_HEADER>(header_at, kHeaderSum, [](VYX_IMAGE_HEADER& h) { h.num_disks = 0; }), -1,
     false, false, u"num_disks is not a valid"},
    {"25 disks", false,
     main_record<VYX_IMAGE_HEADER>(header_at, kHeaderSum, [](VYX_IMAGE_HEADER& h) { h.num_disks = 25; }), -1,
     false, false, u"num_disks is not a valid"},
    {"513 volumes", false,
     main_record<VYX_IMAGE_HEADER>(header_at, kHeaderSum, [](VYX_IMAGE_HEADER& h) { h.total_vol = 513; }), -1,
     false, false, u"too many image volume"},
    // What a job that never completed leaves: passed over without a message (image_store_test.cpp).
    {"main volume without total_vol", false,
     main_record<VYX_IMAGE_HEADER>(header_at, kHeaderSum, [](VYX_IMAGE_HEADER& h) { h.total_vol = 0; }), -1,
     false, false, u""},
    {"header flag set", false,
     main_record<VYX_IMAGE_HEADER>(header_at, kHeaderSum, [](VYX_IMAGE_HEADER& h) { h.flag = 1; }), -1, false,
     false, u"parse_header_tailer failed!"},
    {"disk table past the end", false,
     main_record<VYX_IMAGE_HEADER>(header_at, kHeaderSum,
                                   [](VYX_IMAGE_HEADER& h) { h.disk_table_offset = 0x7FFFFFFFFFFF; }),
     -1, false, false, u"nBytesRead != size"},
    {"truncated volume", false,
     [](const Result& r) {
         // The tailer is read from the end of the file, so after the cut other bytes stand where
         // it is expected.
         std::filesystem::resize_file(r.volumes[0].path, std::filesystem::file_size(r.volumes[0].path) - 700);
     },
     -1, false, false, u"read image tailer failed"},
    {"volume cut inside its header", false,
     [](const Result& r) { std::filesystem::resize_file(r.volumes[0].path, 400); }, -1, false, false,
     u"nBytesRead != sizeof(VYX_IMAGE_HEADER)"},
    {"unit-info count overflowing the file", false,
     main_record<VYX_IMAGE_TAILER>(tailer_at, kTailerSum,
                                   [](VYX_IMAGE_TAILER& t) { t.unit_info_count = 0x7FFFFFFF; }),
     -1, false, false, u"read image tailer failed"},
    {"location table past the end", false,
     main_record<VYX_IMAGE_TAILER>(tailer_at, kTailerSum,
                                   [](VYX_IMAGE_TAILER& t) { t.loc_table_offset = 0xFFFFFFFFFFFFull; }),
     -1, false, false, u"read image tailer failed"},
    {"flipped disk record", false,
     [](const Result& r) { flip(r.volumes[0].path, r.volumes[0].disk_table_offset + 40); }, -1, false, false,
     u"crc check failed, disk on image struct is damaged!(253)"},
    {"partition count overflowing an allocation", false,
     main_record<VYX_IMAGE_DISK>(disk_at, kDiskSum, [](VYX_IMAGE_DISK& d) { d.num_parts = 0xFFFFFFFF; }), 0,
     false, false, u"Getting all parts from disk failed!"},
    {"11 million partitions", false,
     main_record<VYX_IMAGE_DISK>(disk_at, kDiskSum, [](VYX_IMAGE_DISK& d) { d.num_parts = 11000000; }), 0,
     false, false, u"too many partition records"},
    {"no partitions", false,
     main_record<VYX_IMAGE_DISK>(disk_at, kDiskSum, [](VYX_IMAGE_DISK& d) { d.num_parts = 0; }), 0, false,
     false, u"pimage_disk->num_parts <= 0 || !pstorage->snap"},
    {"partition records past the end", false,
     main_record<VYX_IMAGE_DISK>(disk_at, kDiskSum,
                                 [](VYX_IMAGE_DISK& d) { d.parts_offset = 0xFFFFFFFFFFFFFF00; }),
     0, false, false, u"nBytesRead != size"},
    {"saved sectors overflowing an allocation", false,
     main_record<VYX_IMAGE_DISK>(disk_at, kDiskSum, [](VYX_IMAGE_DISK& d) { d.mbr_sectors = 0x00800001; }),
     -1, false, false, u"nBytesRead != size"},
    {"flipped partition record", false,
     [](const Result& r) { flip(r.volumes[0].path, r.volumes[0].part_records[0] + 30); }, 0, false, false,
     u"CRC checking failed: !bRet"},
    // Records sealed again over wrong values: refused by what the record allows to check.
    {"partition past its disk", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.sectors = 1ull << 40; }), 0, false,
     false, u"lies past the end of its disk"},
    {"record disagreeing with its table entry", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum,
                                [](PART_ON_IMAGE& p) { std::memcpy(p.part_entry + 12, "\xA0\x0F\0\0", 4); }),
     0, false, false, u"differs from its partition table entry"},
    {"self-contained partition naming a parent", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.parent_time = 5; }), 0, false,
     false, u"is self-contained yet names a parent"},
    {"baseline partition depending on a parent", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum,
                                [](PART_ON_IMAGE& p) {
                                    // Both fields have to change. With self_contained left set,
                                    // the record would break the rule of the case before instead.
                                    p.self_contained = 0;
                                    p.parent_time = 5;
                                }),
     0, false, false, u"a baseline's partition depends on a parent"},
    {"more units than the partition holds", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.plain_bytes = 100ull << 17; }), 0,
     false, false, u"its stored unit count does not fit its length"},
    {"fewer used sectors than the runs hold", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.used_sectors = 349; }), 0, true,
     false, u"the runs hold 350 sectors; the record counts 2 units and 349 kept used sectors"},
    {"a unit fewer than the runs fill", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.plain_bytes = 1ull << 17; }), 0,
     true, false, u"the runs hold 350 sectors; the record counts 1 units"},
    {"a run past the partition's end", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.sectors = 1040; }), 0, true, false,
     u"lies past the partition's 1040 sectors"},
    {"logical without extended partition", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.flags = PART_FLAG_LOGICAL; }), 0,
     false, false, u"pimage_disk->ext_length == 0"},
    {"run list longer than the volumes", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.run_bytes = 0xFFFFFFF8; }), 0,
     false, false, u"its run list length does not fit its length"},
    {"run list of odd length", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.run_bytes = 12; }), 0, false,
     false, u"its run list length does not fit its length"},
    {"runs out of order", false,
     [](const Result& r) {
         // Replaces the first run, so the list reads 5000 to 5009 and then 1000 to 1049, going
         // backwards. No record is sealed again here: the order itself is what gets refused.
         const flat_run bad{5000, 10};
         std::string b = read_all(r.volumes[0].path);
         std::memcpy(b.data() + r.records[0].run_offset, &bad, 8);
         write_all(r.volumes[0].path, b);
     },
     0, true, false, u"is out of order, overlaps or lies past"},
    {"a minus run", false,
     [](const Result& r) {
         // Same start and count as the run it replaces, so the flag alone makes the difference.
         const flat_run bad{0, 300 | FLAT_RUN_MINUS};
         std::string b = read_all(r.volumes[0].path);
         std::memcpy(b.data() + r.records[0].run_offset, &bad, 8);
         write_all(r.volumes[0].path, b);
     },
     0, true, false, u"is out of order, overlaps or lies past"},
    {"unit-info index out of range", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.unit_info_index = 40; }), 0, true,
     false, u"read unit info"},
    {"start after end volume", false,
     main_record<PART_ON_IMAGE>(part_at, kPartSum, [](PART_ON_IMAGE& p) { p.start_vol = 1; }), 0, false,
     false, u"its units end before they begin"},
    {"location entries overflowing the table", false,
     [](const Result& r) {
         std::string b = read_all(r.volumes[0].path);
         // A multiple of 8, the size of one location entry, so the value is wrong only by being
         // larger than the table.
         const DWORD huge = 0xFFFFFFF8;
         std::memcpy(b.data() + r.volumes[0].unit_info_offset + offsetof(VYX_UNIT_INFO, loc_bytes), &huge, 4);
         write_all(r.volumes[0].path, b);
     },
     0, true, false, u"invalid unit info"},
    {"data end past the location table", false,
     [](const Result& r) {
         std::string b = read_all(r.volumes[0].path);
         // This offset lies inside the file but behind the location table, so comparing with the
         // file size alone would not catch it.
         const UINT64 far = r.volumes[0].tailer_offset;
         std::memcpy(b.data() + r.volumes[0].unit_info_offset + offsetof(VYX_UNIT_INFO, data_end), &far, 8);
         write_all(r.volumes[0].path, b);
     },
     0, true, false, u"invalid unit info"},
    {"a location before the data area", false,
     [](const Result& r) {
         std::string b = read_all(r.volumes[0].path);
         // Offset 100 lies within the header, ahead of the first unit.
         const UINT64 at = 100;
         std::memcpy(b.data() + r.volumes[0].loc_table_offset, &at, 8);
         write_all(r.volumes[0].path, b);
     },
     0, true, false, u"compress_unit_len > Z_BUFSIZE"},
    {"flipped frame byte", false,
     [](const Result& r) { flip(r.volumes[0].path, r.volumes[0].frames[0].offset + 2); }, 0, true, false,
     u"COMPRESS_UNIT_START_MAGIC error"},
    {"missing second volume", true, [](const Result& r) { std::filesystem::remove(r.volumes[1].path); }, 0,
     true, false, u"open image file"},
    {"truncated second volume", true,
     [](const Result& r) {
         // One byte is enough, since the tailer is looked for at the very end of the file. The
         // main volume is whole, so the load succeeds and the fault shows once reading gets to the
         // second unit.
         std::filesystem::resize_file(r.volumes[1].path, std::filesystem::file_size(r.volumes[1].path) - 1);
     },
     0, true, false, u"read image tailer failed"},
    {"second volume of another number", true,
     [](const Result& r) { write_all(r.volumes[1].path, read_all(r.volumes[2].path)); }, 0, true, false,
     u"read image header failed"},
    {"undamaged", true, [](const Result&) {}, 0, true, true, u""},
};

INSTANTIATE_TEST_SUITE_P(Volumes, ImageDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<Damage>& i) {
                             // Test names may hold only letters, digits and underscores, so "25
                             // disks" becomes "25_disks". The cast is needed because isalnum is
                             // undefined for negative characters.
                             std::string n;
                             for (const char* p = i.param.what; *p; ++p)
                                 n += std::isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

} // namespace
