// The disk scan of the fixture disks through the platform's devices: partitions, numbers, types,
// letters, file systems and walk order; the damaged tables; progress.
#include "disk_list.h"

#include "QorGui.h"
#include "fixtures/fixtures.h"
#include "fstype.h"
#include "win_disk.h"
#include "fs_testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test builds a virtual PC, installs it, runs qor_init_disk and compares the resulting list
// of disks and partition records with the fixture facts or literal values. The install has to come
// before the scan, because the scan reads the devices that the PC provides. Record pointers are
// taken from the live list, so they are used before qor_uninit_disk empties it. Small helpers find
// a disk by number, flatten the partition walk into a vector and turn wide names into plain
// strings. The progress test shares file-level recorders with its callbacks and clears them before
// scanning.
std::string narrow(const WCHAR* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

struct Scan : ::testing::Test {
    // gtest also runs this after a failed ASSERT has left the test body, so neither the disk list
    // nor the channel set by Progress carries over into the next test.
    void TearDown() override {
        qor_uninit_disk();
        libqordisk_set_thread_gui(nullptr, nullptr, nullptr);
    }
    static _DISK_INFOMATION* disk(DWORD number) {
        for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
            if (d->number == number) return d;
        return nullptr;
    }
    static std::vector<BACKUP_PARTITION_INFO*> walk(_DISK_INFOMATION* d) {
        std::vector<BACKUP_PARTITION_INFO*> v;
        // A null previous record asks for the first partition. The cap of 200 turns a walk that
        // never ends into a wrong count instead of a hanging test.
        for (auto* p = qor_disk_next_partition(d, nullptr); p && v.size() < 200;
             p = qor_disk_next_partition(d, p))
            v.push_back(p);
        return v;
    }
    static std::string fs_name(const BACKUP_PARTITION_INFO* p) {
        // "(none)" for a null type differs from "Unknown", the name of the fallback type, so a
        // failure message tells the two cases apart.
        return p->fs_type ? narrow(p->fs_type->name) : std::string("(none)");
    }
};

// Every MBR fixture, alone as disk 0: the records the facts list, in walk order, and none of the bad ones.
TEST_F(Scan, MbrFixtures) {
    for (fixtures::Image image : {fixtures::Image::Mbr, fixtures::Image::System, fixtures::Image::EbrLoop,
                                  fixtures::Image::Overlap, fixtures::Image::PastEnd}) {
        const fixtures::Facts& f = fixtures::facts(image);
        SCOPED_TRACE(f.name);
        testkit::VirtualPC pc;
        fixtures::add_disk(pc, 0, image, true);
        pc.install();
        ASSERT_EQ(qor_init_disk(), 0);
        _DISK_INFOMATION* d = libqordisk_get_disk_list();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->next, nullptr);
        EXPECT_EQ(d->disk_geometry.total_sectors, f.sectors);
        EXPECT_EQ(d->handle, INVALID_HANDLE_VALUE); // closed after reading and probing
        EXPECT_FALSE(d->whole_disk_volume);
        std::vector<BACKUP_PARTITION_INFO*> parts = walk(d);
        // This must be an ASSERT: the loop below indexes f.parts with positions in parts, so a
        // longer walk would read past the end of the facts.
        ASSERT_EQ(parts.size(), f.parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            const fixtures::Part& want = f.parts[i];
            BACKUP_PARTITION_INFO* p = parts[i];
            SCOPED_TRACE(want.number);
            // The unary plus passes a promoted copy, so gtest binds no reference to the field
            // itself, and a byte-sized value would print as a number instead of a character.
            EXPECT_EQ(+p->on_image.dev_num, want.number);
            EXPECT_EQ(p->start, want.start);
            EXPECT_EQ(p->length, want.sectors);
            // The end sector is inclusive: a partition of 4096 sectors starting at 2048 ends at
            // 6143.
            EXPECT_EQ(p->end, want.start + want.sectors - 1);
            // Byte 4 of a 16-byte MBR entry is the partition type. The raw entry keeps the type
            // found on the disk, even where on_image.type below has been replaced for an extended
            // partition.
            EXPECT_EQ(p->on_image.part_entry[4], want.type);
            EXPECT_EQ(+p->on_image.boot_flag, want.active ? 1 : 0);
            EXPECT_EQ(qor_partition_is_extend(p) != 0, want.extended);
            // Numbers 1 to 4 are the primary slots of the MBR, so logical partitions count from 5
            // even when some slots are empty.
            EXPECT_EQ(qor_partition_is_logical(p) != 0, want.number >= 5);
            if (want.extended) {
                EXPECT_EQ(+p->on_image.type, 0x0F); // forced by the probe
                EXPECT_EQ(p->fs_type, nullptr);
            } else {
                EXPECT_EQ(+p->on_image.type, want.type);
                EXPECT_EQ(fs_name(p), want.fs);
                EXPECT_EQ(p->probed_fs_type, p->fs_type);
                // Zero would mean that the usage was never worked out, as update_used_free treats
                // 0 as not known yet.
                EXPECT_GT(+p->on_image.used_sectors, 0u);
                EXPECT_EQ(p->on_image.used_sectors + p->on_image.free_sectors, p->length);
            }
            // No letters in this PC.
            EXPECT_EQ(p->on_image.letter, '?');
            EXPECT_EQ(narrow(p->device_name), "");
        }
        // The count above shows that nothing extra was kept; this loop also names the refused
        // entry, matching it by its start sector.
        for (const fixtures::Part& bad : f.bad)
            for (BACKUP_PARTITION_INFO* p : parts)
                EXPECT_NE(p->start, bad.start) << "refused entry " << bad.number << " was kept";
        // Releases the list while this round's PC still exists, and lets the next image start from
        // an empty list.
        qor_uninit_disk();
        EXPECT_EQ(libqordisk_get_disk_list(), nullptr);
    }
}

// The standard PC: four disks in number order, their letters and the stick and GPT disk.
TEST_F(Scan, StandardPc) {
    testkit::VirtualPC pc;
    fixtures::standard_pc(pc, true);
    pc.install();
    ASSERT_EQ(qor_init_disk(), 0);
    std::vector<DWORD> numbers;
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next) numbers.push_back(d->number);
    EXPECT_EQ(numbers, (std::vector<DWORD>{0, 1, 2, 3}));

    // A record is identified by disk and start sector, not by its place in the walk. The stick is
    // a whole-disk volume and therefore starts at 0, and '?' stands for a partition without a
    // letter.
    struct Letter {
        DWORD disk;
        UINT64 start;
        char letter;
    } letters[] = {
        {0, 2048, 'C'},   {1, 2048, 'D'},   {1, 83968, 'E'}, {1, 100352, '?'},
        {1, 102400, 'F'}, {1, 120832, 'G'}, {2, 0, 'H'},
    };
    for (const Letter& l : letters) {
        SCOPED_TRACE(l.letter);
        BACKUP_PARTITION_INFO* found = nullptr;
        for (BACKUP_PARTITION_INFO* p : walk(disk(l.disk)))
            if (p->start == l.start) found = p;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->on_image.letter, l.letter);
        // The device name follows from the letter: 'D' gives \\.\D: and '?' gives an empty name.
        EXPECT_EQ(narrow(found->device_name),
                  l.letter == '?' ? std::string() : std::string("\\\\.\\") + l.letter + ":");
    }

    // The stick: one whole-disk record of type 0x0B, a FAT32 volume.
    _DISK_INFOMATION* stick = disk(2);
    ASSERT_NE(stick, nullptr);
    EXPECT_TRUE(stick->removable);
    EXPECT_TRUE(stick->whole_disk_volume);
    EXPECT_EQ(stick->disk_type, DWORD(DEVICE_USB));
    std::vector<BACKUP_PARTITION_INFO*> sp = walk(stick);
    ASSERT_EQ(sp.size(), 1u);
    EXPECT_EQ(sp[0]->start, 0u);
    EXPECT_EQ(sp[0]->length, fixtures::facts(fixtures::Image::Stick).sectors);
    EXPECT_EQ(+sp[0]->on_image.type, 0x0B);
    EXPECT_EQ(+sp[0]->on_image.dev_num, 1);
    // The record stands for the disk itself and not for an entry, so it has no partition table
    // information.
    EXPECT_EQ(sp[0]->table_info, nullptr);
    EXPECT_EQ(fs_name(sp[0]), "FAT32");

    // The GPT disk: its protective entry as one primary, probed as "Unknown"; the letter of its second
    // GPT partition matches no record.
    _DISK_INFOMATION* gpt = disk(3);
    ASSERT_NE(gpt, nullptr);
    std::vector<BACKUP_PARTITION_INFO*> gp = walk(gpt);
    ASSERT_EQ(gp.size(), 1u);
    EXPECT_EQ(+gp[0]->on_image.type, 0xEE);
    EXPECT_EQ(gp[0]->start, 1u);
    // The protective entry runs from sector 1 through the last sector, so it leaves out only
    // sector 0, which holds the MBR itself.
    EXPECT_EQ(gp[0]->end, fixtures::facts(fixtures::Image::Gpt).sectors - 1);
    EXPECT_EQ(fs_name(gp[0]), "Unknown");
    EXPECT_EQ(+gp[0]->on_image.unknown_fs, 1);
    EXPECT_EQ(gp[0]->on_image.letter, '?');

    EXPECT_EQ(disk(0)->disk_type, DWORD(DEVICE_SATA));
    EXPECT_FALSE(disk(0)->removable);
}

// A stick whose first sector is all zero is a whole-disk volume of the fallback type.
TEST_F(Scan, BlankStick) {
    testkit::VirtualPC pc;
    pc.add_disk(0, 8 << 20, "USB", true);
    pc.install();
    qor_init_disk();
    _DISK_INFOMATION* d = libqordisk_get_disk_list();
    ASSERT_NE(d, nullptr);
    std::vector<BACKUP_PARTITION_INFO*> parts = walk(d);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(d->whole_disk_volume);
    // The size was given in bytes, while lengths are in sectors: with 512-byte sectors, 8388608
    // bytes make 16384.
    EXPECT_EQ(parts[0]->length, UINT64(8 << 20) / SECTOR_SIZE);
    EXPECT_EQ(+parts[0]->on_image.type, 0x0B);
    EXPECT_EQ(fs_name(parts[0]), "Unknown");
}

// Progress: total = backup candidates + 2, the first 2 at once, then one per probed partition.
std::vector<UINT64> g_totals;
std::vector<DWORD> g_steps;
int g_percent_updates = 0;
// Pushes into the same vector as rec_set_total, so the expected {6, 6} covers both kinds of total.
void rec_set_sub_total(THREAD_GUI_DATA*, UINT64 total, double factor) {
    g_totals.push_back(total);
    EXPECT_EQ(factor, 1.0);
}
void rec_set_total(THREAD_GUI_DATA*, UINT64 total) {
    g_totals.push_back(total);
}
void rec_step(THREAD_GUI_DATA*, DWORD delta) {
    g_steps.push_back(delta);
}
void rec_update(THREAD_GUI_DATA*) {
    ++g_percent_updates;
}

TEST_F(Scan, Progress) {
    testkit::VirtualPC pc;
    fixtures::add_disk(pc, 0, fixtures::Image::Mbr, true); // four candidates
    pc.install();
    // Starts from a copy of the library's operations, so the callbacks not replaced below keep
    // their defaults and the shared table stays unchanged.
    THREAD_GUI_OPS ops = *libqorpub_get_thread_gui_ops();
    ops.set_sub_progress_total = rec_set_sub_total;
    ops.set_progress_total = rec_set_total;
    ops.sub_progress_update = rec_step;
    ops.update_percentage = rec_update;
    THREAD_GUI_DATA gui{};
    gui.ops = &ops;
    static WCHAR buffer[QOR_MSG_BUFFER_CHARS];
    BOOL reported = TRUE;
    libqordisk_set_thread_gui(&gui, buffer, &reported);
    // The recorders are globals and outlive a run, so repeating the test in one process would
    // otherwise add to the old values.
    g_totals.clear();
    g_steps.clear();
    g_percent_updates = 0;
    qor_init_disk();
    // Four candidates plus 2 make 6. The steps 2 + 1 + 1 + 1 + 1 also add up to 6, so the progress
    // ends exactly at its total, with one percentage update for each of the five steps.
    EXPECT_EQ(g_totals, (std::vector<UINT64>{6, 6}));
    EXPECT_EQ(g_steps, (std::vector<DWORD>{2, 1, 1, 1, 1}));
    EXPECT_EQ(g_percent_updates, 5);
}

} // namespace
