/*
 * Checks how snapshots, drives and a restore place are chosen, using a virtual PC made of disk
 * image files. The fixture builds the PC and a backup folder, a separate driver program writes
 * real snapshots into that folder, and the tests load them through the library. The loaded storage
 * and the disk list outlive a single call, so the fixture releases both after each test. The tests
 * then change flags, letters and sizes in the loaded structures, or bytes in the disk images, and
 * watch how the answers follow.
 */
#include "QorSnapSel.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "image_misc.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDriver = std::string(QOR_BIN_DIR) + "/bak_driver.exe";

std::u16string win(const std::string& host) {
    std::string s = "Z:" + fs::weakly_canonical(host).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return qor_from_utf8(s) + u"\\";
}

// The standard virtual PC and a backup folder for the driver's snapshots.
struct SnapPC : ::testing::Test {
    testkit::VirtualPC pc;
    testkit::TempDir work;
    std::string folder, app;
    void SetUp() override {
        fixtures::standard_pc(pc);
        // Runs before install(), so that disks added by a derived fixture belong to the installed
        // PC.
        extra();
        pc.install();
        folder = work.file("backup");
        app = work.file("app");
        fs::create_directories(folder);
        fs::create_directories(app);
    }
    void TearDown() override {
        libqorimg_unload_image(libqorimg_get_storage_data());
        qor_uninit_disk();
    }
    virtual void extra() {}
    // A snapshot by the driver, its local time shifted by the zone; its first volume.
    int snapshot(const std::string& part, const std::string& type, const std::string& tz = "UTC0") {
        std::vector<std::string> args = {"env",   "TZ=" + tz, kDriver,  "backup", "--folder",
                                         folder,  "--select", part,     "--type", type,
                                         "--app", app,        "--quiet"};
        std::string out;
        // An ASSERT would not compile here, since it needs a function returning void. The caller
        // learns of a missing volume line from the -1 below.
        EXPECT_EQ(fixtures::run(args, &out), 0) << out;
        size_t at = out.find("FIRST_VOLUME: ");
        // The label is 14 characters long, and stoi stops at the first character after the digits.
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 14));
    }
    std::u16string dir() const { return win(folder); }
};

using SnapSel = SnapPC;

TEST_F(SnapSel, NextTypeAndVolumeOrder) {
    // Starts at another value, so the BASELINE seen below must come from the call, which sets the
    // type even when it returns false.
    BACKUP_TYPE type = BACKUP_TYPE_DIFFERENTIAL;
    EXPECT_FALSE(QorGetNextBakType(dir().c_str(), u"vxbackup", type));
    EXPECT_EQ(type, BACKUP_TYPE_BASELINE);
    EXPECT_EQ(QorLoadImage(dir().c_str(), u"vxbackup"), nullptr);
    EXPECT_EQ(QorLoadImage(u"Z:\\no\\such\\folder\\", u"vxbackup"), nullptr);

    // Snapshots 1, 4 and 7 (the others removed) whose clocks make the storage load them by time as 7, 1, 4.
    for (int v = 0; v < 8; ++v)
        ASSERT_EQ(snapshot("E", "baseline", v == 4 ? "UTC-5" : v == 7 ? "UTC+5" : "UTC0"), v);
    // POSIX zone signs run backwards: UTC-5 is five hours ahead of UTC, so 4 looks newest, and
    // UTC+5 is five hours behind, so 7 looks oldest. Each snapshot is a baseline, so the three
    // left do not depend on the removed volumes.
    for (int v : {0, 2, 3, 5, 6}) fs::remove(folder + "/vxbackup" + std::to_string(v) + ".vyx");
    _STORAGE_DATA_* s = libqorimg_get_storage_data();
    libqorimg_unload_image(s);
    // Loading through the library alone shows the order by time; QorLoadImage below must turn the
    // same storage into volume order.
    ASSERT_EQ(libqorimg_load_image2(s, dir().c_str(), u"vxbackup", TRUE), 0);
    std::vector<DWORD> loaded;
    for (DWORD i = 0; i < s->snap_count; ++i) loaded.push_back(s->snap_vector[i]->first_vol);
    ASSERT_EQ(loaded, (std::vector<DWORD>{7, 1, 4}));

    ASSERT_EQ(QorLoadImage(dir().c_str(), u"vxbackup"), s);
    std::vector<DWORD> sorted;
    for (DWORD i = 0; i < s->snap_count; ++i) sorted.push_back(s->snap_vector[i]->first_vol);
    EXPECT_EQ(sorted, (std::vector<DWORD>{1, 4, 7}));
    EXPECT_EQ(s->files_count, 0u); // the volume files are closed

    ASSERT_TRUE(QorGetNextBakType(dir().c_str(), u"vxbackup", type));
    EXPECT_EQ(type, BACKUP_TYPE_DIFFERENTIAL);
    EXPECT_EQ(s->snap_count, 3u); // stays loaded for the backup that follows
}

TEST_F(SnapSel, WithoutItsBaselineTheNextIsABaseline) {
    ASSERT_EQ(snapshot("E", "baseline"), 0);
    int inc = snapshot("E", "incremental");
    ASSERT_GT(inc, 0);
    BACKUP_TYPE type = BACKUP_TYPE_BASELINE;
    ASSERT_TRUE(QorGetNextBakType(dir().c_str(), u"vxbackup", type));
    EXPECT_EQ(type, BACKUP_TYPE_DIFFERENTIAL);
    // Takes away every volume before the incremental's first one, the baseline included. The type
    // is then preset to the opposite of the expected answer, as it was before the first call.
    for (int v = 0; v < inc; ++v) fs::remove(folder + "/vxbackup" + std::to_string(v) + ".vyx");
    type = BACKUP_TYPE_DIFFERENTIAL;
    QorGetNextBakType(dir().c_str(), u"vxbackup", type);
    EXPECT_EQ(type, BACKUP_TYPE_BASELINE);
}

_DISK_INFOMATION* disk_of(_DISK_INFOMATION* list, DWORD number) {
    for (; list; list = list->next)
        if (list->number == number) return list;
    return nullptr;
}

TEST_F(SnapSel, PartitionOfALetterAndCounts) {
    ASSERT_EQ(qor_init_disk(), 0);
    _DISK_INFOMATION* list = libqordisk_get_disk_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(QorGetDiskCountInImage(list), 4u);
    EXPECT_EQ(QorGetDiskCountInImage(nullptr), 0u);
    EXPECT_EQ(QorGetPartCountInDisk(disk_of(list, 1)), 4u); // 1, 2, 5, 6: not the extended one
    EXPECT_EQ(QorGetPartCountInDisk(disk_of(list, 0)), 1u);

    // Lists the selected items in list order, a disk before its partitions: "disk1" is a disk and
    // "1/83968" is the partition of disk 1 that starts at sector 83968.
    auto selected = [&] {
        std::vector<std::string> v;
        for (_DISK_INFOMATION* d = list; d; d = d->next) {
            if (d->selected) v.push_back("disk" + std::to_string(d->number));
            for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
                if (p->selected) v.push_back(std::to_string(d->number) + "/" + std::to_string(p->start));
        }
        return v;
    };
    auto mark_all = [&] {
        for (_DISK_INFOMATION* d = list; d; d = d->next) {
            // Everything is marked beforehand, because the selection has to clear flags as well as
            // set them.
            d->selected = TRUE;
            for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
                if (qor_partition_is_backup(p)) p->selected = TRUE;
        }
    };
    mark_all();
    // The lower-case letter must find drive E: as well. The first entry being "1/83968" proves
    // that the flags of disk 1 itself and of what precedes the partition were cleared; marks
    // behind it may remain.
    EXPECT_TRUE(QorSelectPartByLetter(list, u'e'));
    // Disks and partitions after it are not visited.
    std::vector<std::string> s = selected();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], "1/83968");
    EXPECT_EQ(std::count(s.begin(), s.end(), "1/2048"), 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), "0/2048"), 0);
    // No partition of that letter, and no letter at all (a failed query of the system drive): nothing.
    // Partitions without a letter, before and after the letters are mapped.
    auto first_backup = [&](DWORD n) {
        for (auto* p = qor_disk_next_partition(disk_of(list, n), nullptr); p;
             p = qor_disk_next_partition(disk_of(list, n), p))
            if (qor_partition_is_backup(p)) return p;
        // The cast gives both returns of the lambda the same type, without which its return type
        // could not be deduced.
        return (BACKUP_PARTITION_INFO*)nullptr;
    };
    BACKUP_PARTITION_INFO *f = first_backup(1), *g = first_backup(0);
    ASSERT_TRUE(f && g);
    // Two partitions now carry the values that mean "no letter", 0 and '?'. Asking for exactly
    // these values must still find nothing, so a plain comparison of letters is not enough.
    f->on_image.letter = 0;
    g->on_image.letter = '?';
    for (WCHAR letter : {u'Q', (WCHAR)0, u'?'}) {
        // Marked anew on each pass, since the call before has cleared the flags.
        mark_all();
        EXPECT_FALSE(QorSelectPartByLetter(list, letter)) << (int)letter;
        EXPECT_TRUE(selected().empty()) << (int)letter;
    }
    EXPECT_FALSE(QorSelectPartByLetter(nullptr, u'C'));
}

// Disk 4: a copy of the data disk; disk 5: the same partitions on a larger disk.
struct RestorePC : SnapPC {
    std::string d4, d5, mark;
    void extra() override {
        d4 = fixtures::add_disk(pc, 4, fixtures::Image::Mbr);
        d5 = fixtures::add_disk(pc, 5, fixtures::Image::Mbr);
        // Adds 8 MiB, or 16384 sectors: 147456 become 163840. The partition table stays the same,
        // so only the disk size tells this disk from disk 4.
        fs::resize_file(d5, fs::file_size(d5) + (8 << 20));
        // 21 characters and a zero byte make 22, so written at offset 418 the text ends at 439,
        // just before the disk signature at 440 and the partition table behind it.
        mark = std::string("Missing MyMBR-helper.") + '\0';
    }
    void set_mark(const std::string& disk, bool on) {
        fixtures::write_bytes(disk, 418, on ? mark : std::string(22, '\0'));
    }
};

TEST_F(RestorePC, SysDiskAndRestorePlace) {
    ASSERT_EQ(snapshot("E", "baseline"), 0);
    _STORAGE_DATA_* s = QorLoadImage(dir().c_str(), u"vxbackup");
    ASSERT_NE(s, nullptr);
    BACKUP_PARTITION_INFO* image = nullptr;
    for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(s->snap_vector[0]); d; d = d->next)
        for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
            if (p->start == 83968 && qor_partition_is_backup(p)) image = p;
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->disk->disk_geometry.total_sectors, 147456u);

    ASSERT_EQ(qor_init_disk(), 0);
    _DISK_INFOMATION* list = libqordisk_get_disk_list();
    ASSERT_EQ(QorGetDiskCountInImage(list), 6u);
    EXPECT_EQ(QorFindSysDisk(list), -1);
    EXPECT_EQ(QorFindSysDisk(nullptr), -1);
    auto at = [&](BACKUP_PARTITION_INFO* p) { return p ? (int)p->disk->number : -1; };

    // Same size and the loader, before same size alone, before the loader alone.
    set_mark(d4, true);
    set_mark(d5, true);
    // The disk list was read before the marks were written, so the loader is looked up on the disk
    // during the call and the list needs no refresh.
    EXPECT_EQ(at(QorGetSysPartForRestore(list, image)), 4);
    set_mark(d4, false);
    // Disks 1 and 4 now tie on size without the loader, and the first one is taken. Disk 5 has the
    // loader but the wrong size.
    EXPECT_EQ(at(QorGetSysPartForRestore(list, image)), 1);
    UINT64 size = image->disk->disk_geometry.total_sectors;
    // Adding 2^32 leaves the low 32 bits as they were, so a comparison cut down to 32 bits would
    // wrongly still match.
    image->disk->disk_geometry.total_sectors = size + (1ull << 32); // no disk of that size
    EXPECT_EQ(at(QorGetSysPartForRestore(list, image)), 5);
    image->disk->disk_geometry.total_sectors = size;
    EXPECT_EQ(QorGetSysPartForRestore(nullptr, image), nullptr);

    // The extended partition at the very same place is never the answer.
    BACKUP_PARTITION_INFO ext = *image;
    // Only the copy is moved to the extended partition's place; the loaded image keeps its values.
    ext.start = 100352;
    ext.length = 36864;
    EXPECT_EQ(QorGetSysPartForRestore(list, &ext), nullptr);

    // The first disk with the loader; one that cannot be opened, or has no number, is passed over.
    EXPECT_EQ(QorFindSysDisk(list), 5);
    // Two made-up disks go in front of the real list: number 9 does not exist on this PC and -1
    // stands for no number. Disk 5 is still found behind them because its mark was never taken
    // off.
    _DISK_INFOMATION gone{}, none{};
    gone.number = 9;
    none.number = (DWORD)-1;
    gone.next = &none;
    none.next = list;
    EXPECT_EQ(QorFindSysDisk(&gone), 5);
}

} // namespace
