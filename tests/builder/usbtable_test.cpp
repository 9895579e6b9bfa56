// The USB stick's new partition table on sparse disk images of a virtual PC: the geometry and type
// rules, the cleared sectors before the partition, and the refusals that leave the disk untouched.
#include "UsbTable.h"

#include "QorLang.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "partition.h"
#include "testhook.h"
#include "testkit/testkit.h"
#include "uitest.h"

#include <QDialog>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace hook = qorui::testhook;

namespace {

constexpr uint64_t kSector = 512;

// Every message box is answered with OK and logged.
void answer_boxes() {
    // The source is asked for each modal window and returns a handler that closes it with IDOK, so
    // a box raised in the middle of a call cannot block the test. Later hook::Reset calls in the
    // tests still rely on this source staying in place.
    hook::SetScriptSource([](const hook::Modal&, const QString&) -> hook::Handler {
        return [](const hook::Modal& m) { m.window->done(IDOK); };
    });
    hook::Reset();
}

// Texts come in the order of the log, so a test can check which box came first. Call hook::Reset
// right before the call under test, or entries from the scan and setup would count as well.
std::vector<std::string> box_texts() {
    std::vector<std::string> out;
    for (const hook::LogEntry& e : hook::Log()) out.push_back(e.text.toStdString());
    return out;
}

// Cuts the result to the bytes really read. Past the end of the file, or when it cannot be opened,
// the string comes back short or empty, so a comparison with a full-length block of zeros fails
// instead of passing on the buffer's own padding.
std::string read_range(const std::string& path, uint64_t offset, size_t bytes) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string b(bytes, '\0');
    f.read(b.data(), std::streamsize(bytes));
    b.resize(size_t(f.gcount()));
    return b;
}

// Opening with both in and out keeps the rest of the file; out alone would truncate the image. The
// file must exist already, as this mode does not create one.
void write_range(const std::string& path, uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A sparse image with a DOS table made by sfdisk from the given lines.
std::string table_image(const std::string& path, uint64_t bytes, const std::string& lines) {
    // The lines become the format string of the shell's printf, which turns each backslash-n into
    // a line break. They must therefore hold no single quote and no percent sign. Resizing the
    // empty file gives it its length without writing data.
    testkit::write_file(path, "");
    fs::resize_file(path, bytes);
    std::string out;
    EXPECT_EQ(testkit::run({"sh", "-c", "printf '" + lines + "' | sfdisk -q " + path}, &out), 0) << out;
    return path;
}

// Searches the list built by qor_init_disk, so it is useful only between that call and
// qor_uninit_disk. The pointer belongs to the list; nullptr means the scan found no disk of that
// number.
_DISK_INFOMATION* disk_of(DWORD number) {
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
        if (d->number == number) return d;
    return nullptr;
}

struct UsbTable : ::testing::Test {
    void SetUp() override { answer_boxes(); }
    void TearDown() override {
        // Runs also after a failed ASSERT has left a test before its own qor_uninit_disk, so the
        // records of one virtual PC do not reach the next test. After a normal run of the looped
        // tests it is a second call in a row.
        qor_uninit_disk();
        hook::SetScriptSource(nullptr);
        hook::Reset();
    }
};

// The layout rules alone, including sizes no sparse test disk reaches.
TEST_F(UsbTable, LayoutRules) {
    // The length is whole cylinders less the 63 sectors before the partition. For 7,864,320
    // sectors at 255 x 63 (16,065 per cylinder) that is 489 cylinders, 7,855,785 sectors, and
    // 7,855,722 after the subtraction. A zero in either heads or sectors per track replaces both
    // by 255 x 63: the row with 0 and 32 gives the same 186 cylinders as the row with 255 and 0.
    // The 1 x 1 rows avoid rounding, so the type changes exactly between lengths 4,000,000 and
    // 4,000,001.
    struct Row {
        const char* name;
        UINT64 total;
        DWORD heads, spt;
        BOOL ok;
        UINT64 cylinders, length;
        BYTE type;
    } rows[] = {
        {"4 GB stick", 7864320, 255, 63, TRUE, 489, 7855722, PART_TYPE_FAT32},
        {"no sectors per track", 3000000, 255, 0, TRUE, 186, 2988027, PART_TYPE_FAT16},
        {"no heads", 3000000, 0, 32, TRUE, 186, 2988027, PART_TYPE_FAT16},
        {"FAT16 up to 4,000,000", 4000063, 1, 1, TRUE, 4000063, 4000000, PART_TYPE_FAT16},
        {"FAT32 above", 4000064, 1, 1, TRUE, 4000064, 4000001, PART_TYPE_FAT32},
        {"128 GB stick capped", 250000000, 255, 63, TRUE, 15561, 128000000, PART_TYPE_FAT32},
        {"2 TiB and more", 0x100000000ull + 16065 * 2, 255, 63, TRUE, 267351, 128000000, PART_TYPE_FAT32},
        {"16,383 sectors", 16383, 255, 63, FALSE, 0, 0, 0},
        {"16,384 sectors", 16384, 255, 63, TRUE, 1, 16002, PART_TYPE_FAT16},
        {"a cylinder larger than the disk", 60000, 255, 255, FALSE, 0, 0, 0},
    };
    // The large and small rows each pin one limit. At 250,000,000 sectors the 15,561 cylinders
    // stay but the length is capped at 128,000,000. The row above 2 TiB needs 64-bit arithmetic:
    // cut to 32 bits, its total would be 32,130 sectors, or 2 cylinders. 16,383 sectors are
    // refused although one cylinder would fit, and 60,000 sectors hold no full cylinder of 255 x
    // 255 = 65,025.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QOR_DISK_GEOMETRY g{};
        g.total_sectors = r.total;
        g.tracks_per_cylinder = r.heads;
        g.sectors_per_track = r.spt;
        USB_TABLE_LAYOUT l{};
        ASSERT_EQ(UsbTableLayout(g, &l), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(l.cylinders, r.cylinders);
        EXPECT_EQ(l.length, r.length);
        // The unary plus promotes the bytes to int, so a failure prints numbers rather than
        // characters.
        EXPECT_EQ(+l.type, +r.type);
    }
}

// The table written on sticks of several sizes over the whole disk, as the scan models them: one active
// partition at 63 of the rule's length and type, sectors 1 to 62 cleared, the record replaced in place.
TEST_F(UsbTable, GeometryOnSparseSticks) {
    // The lengths are those of the layout rules for the same totals. The type is written as sfdisk
    // prints it, in hexadecimal without a prefix: b for FAT32, 6 for FAT16.
    struct Row {
        const char* name;
        uint64_t sectors;
        bool zero_spt;
        bool ok;
        uint64_t length;
        const char* type;
    } rows[] = {
        {"4 GB stick", 7864320, false, true, 7855722, "b"},
        {"stick reporting 0 sectors per track", 3000000, true, true, 2988027, "6"},
        {"128 GB stick", 250000000, false, true, 128000000, "b"},
        {"16,383 sectors", 16383, false, false, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testkit::VirtualPC pc;
        const std::string img = pc.add_disk(2, r.sectors * kSector, "USB", true, "QOR USB STICK");
        // Partition -1 puts the volume on the disk itself, without a table; the scan must then set
        // whole_disk_volume, which is checked below.
        pc.add_drive('H', "removable", false, 2, -1);
        pc.install();
        // What an old file system left before the partition's place.
        const std::string old(62 * kSector, '\xAA');
        // Fills sectors 1 to 62 with a pattern that is not zero. Without it the check for cleared
        // sectors would pass on a fresh sparse image even if nothing had been cleared. Sector 0
        // stays zero.
        write_range(img, kSector, old);

        ASSERT_EQ(qor_init_disk(), 0);
        _DISK_INFOMATION* disk = disk_of(2);
        ASSERT_NE(disk, nullptr);
        EXPECT_TRUE(disk->whole_disk_volume);
        // The value is changed in the scanned record, before the table is made, to stand for a
        // stick that reports it; the image itself has no such property.
        if (r.zero_spt) disk->disk_geometry.sectors_per_track = 0;
        BACKUP_PARTITION_INFO* part = qor_drive_letter_to_part(u'H');
        ASSERT_NE(part, nullptr);
        hook::Reset();

        // The partition pointer goes in by address because the call replaces the record: on
        // success it must point to the new partition.
        EXPECT_EQ(CreateUsbPartitionTable(disk, &part, u'H'), r.ok ? TRUE : FALSE);
        if (!r.ok) {
            EXPECT_EQ(box_texts(), (std::vector<std::string>{"create usb partition table failed!",
                                                             "CreateUsbPartitionTable failed!"}));
            // Sector 0 is still zero and the pattern is intact, so a refused size neither writes a
            // table nor clears the sectors after it.
            EXPECT_EQ(read_range(img, 0, 63 * kSector), std::string(kSector, '\0') + old);
            // On this failure the caller's pointer comes back null, while the refusals tested
            // further down leave it on the scanned record. Code that uses the pointer after a
            // failure has to check it first.
            EXPECT_EQ(part, nullptr);
        } else {
            EXPECT_TRUE(box_texts().empty());
            std::string dump;
            ASSERT_EQ(testkit::run({"sfdisk", "-d", img}, &dump), 0) << dump;
            // The dump pads the numbers to 12 columns. A length of 7855722 has 7 digits and gets 5
            // blanks in front, 128000000 has 9 and gets 3.
            const std::string want = "start=          63, size=" + std::string(12 - std::to_string(r.length).size(), ' ') +
                                     std::to_string(r.length) + ", type=" + r.type + ", bootable";
            EXPECT_NE(dump.find(img + "1 : " + want), std::string::npos) << dump;
            EXPECT_EQ(dump.find(img + "2 :"), std::string::npos) << dump;
            EXPECT_EQ(read_range(img, kSector, 62 * kSector), std::string(62 * kSector, '\0'));
            ASSERT_NE(part, nullptr);
            EXPECT_EQ(part->start, 63u);
            EXPECT_EQ(part->length, r.length);
            EXPECT_EQ(part->on_image.letter, 'H');
            EXPECT_EQ(part->disk, disk);
            // The model in memory must agree with the disk without a new scan: one partition, and
            // no longer a volume over the whole disk.
            EXPECT_EQ(qor_disk_next_partition(disk, part), nullptr);
            EXPECT_FALSE(disk->whole_disk_volume);
        }
        // Each row has its own virtual PC, so the records are dropped before that PC goes out of
        // scope and the next row scans again.
        qor_uninit_disk();
    }
}

// A disk the new table must not touch: the refusal's box, then the creation's, and every byte as before.
TEST_F(UsbTable, RefusalsWriteNothing) {
    // Set by the temp folder row's make function, which captures it by reference, and read in the
    // loop for TMPDIR. It has to outlive the rows.
    std::string tempFolder;
    // Two adjoining partitions: the first covers sectors 2048 to 34815, as 2048 + 32768 = 34816,
    // where the second starts. H: sits on the first and the folder to protect on the second, so a
    // check of H:'s own partition alone would miss it. The double backslashes leave the line
    // breaks to the shell's printf.
    const std::string two = "label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, type=6\\n";
    struct Row {
        const char* name;
        const char* text; // the start of the first box
        std::function<std::string(testkit::VirtualPC&)> make; // builds the PC, returns the image
        std::function<void(const std::string& img)> after_scan;
    } rows[] = {
        {"a disk not removable in its record", "Drive H: is not on a removable disk",
         [&](testkit::VirtualPC& pc) {
             // The drive letter is typed as removable while the disk's record says it is not. The
             // refusal must go by the disk.
             std::string img = table_image(pc.root() + "/d.img", 64 << 20, two);
             pc.add_disk_path(2, img, "USB", false, "QOR USB DISK");
             pc.add_drive('H', "removable", false, 2, 1);
             return img;
         },
         nullptr},
        {"a stick holding the system drive", "The disk of drive H: holds C:\\Windows\\System32",
         [&](testkit::VirtualPC& pc) {
             // C: shares the stick with H:, on the other partition, and the box must name the
             // system folder found there.
             std::string img = table_image(pc.root() + "/d.img", 64 << 20, two);
             pc.add_disk_path(2, img, "USB", true, "QOR USB STICK");
             pc.add_drive('H', "removable", false, 2, 1);
             pc.add_drive('C', "removable", true, 2, 2);
             return img;
         },
         nullptr},
        {"a stick holding the program folder", "The disk of drive H: holds E:\\Tolvan\\",
         [&](testkit::VirtualPC& pc) {
             std::string img = table_image(pc.root() + "/d.img", 64 << 20, two);
             pc.add_disk_path(2, img, "USB", true, "QOR USB STICK");
             pc.add_drive('H', "removable", false, 2, 1);
             pc.add_drive('E', "removable", false, 2, 2);
             return img;
         },
         nullptr},
        {"a stick holding the temp folder", "The disk of drive H: holds E:\\tmp\\",
         [&](testkit::VirtualPC& pc) {
             std::string img = table_image(pc.root() + "/d.img", 64 << 20, two);
             pc.add_disk_path(2, img, "USB", true, "QOR USB STICK");
             pc.add_drive('H', "removable", false, 2, 1);
             tempFolder = pc.add_drive('E', "removable", false, 2, 2) + "/tmp";
             fs::create_directory(tempFolder);
             return img;
         },
         nullptr},
        {"a stick replaced by another size after the scan", "The disk of drive H: has changed",
         [&](testkit::VirtualPC& pc) {
             // Scanned as one stick and then swapped by after_scan, so the records describe a disk
             // that is no longer there.
             std::string img = fixtures::copy(fixtures::Image::Stick, pc.root(), "stick.img");
             pc.add_disk_path(2, img, "USB", true, "QOR USB STICK");
             pc.add_drive('H', "removable", false, 2, -1);
             return img;
         },
         [](const std::string& img) {
             // The old image is removed first because copy_file fails when its target exists.
             fs::remove(img);
             fs::copy_file(fixtures::pristine(fixtures::Image::Mbr), img);
         }},
    };
    WCHAR savedApp[MAX_PATH];
    // QorLangReset changes the program's path for the whole process, so the path is saved here and
    // put back after each row.
    memcpy(savedApp, g_strAppPath, sizeof savedApp);
    const char* savedTmp = getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv. After that,
    // savedTmp only tells whether the variable was set at all, which decides between restoring and
    // unsetting it.
    const std::string tmp = savedTmp ? savedTmp : "";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testkit::VirtualPC pc;
        const std::string img = r.make(pc);
        pc.install();
        if (std::string(r.name).find("program folder") != std::string::npos) QorLangReset(u"E:\\Tolvan\\");
        if (std::string(r.name).find("temp folder") != std::string::npos)
            setenv("TMPDIR", tempFolder.c_str(), 1);
        ASSERT_EQ(qor_init_disk(), 0);
        if (r.after_scan) r.after_scan(img);
        // Read after after_scan, so for the swapped stick the comparison is with the replacement
        // image, the one the call could damage.
        const std::string before = testkit::read_file(img);
        _DISK_INFOMATION* disk = disk_of(2);
        ASSERT_NE(disk, nullptr);
        BACKUP_PARTITION_INFO* part = qor_drive_letter_to_part(u'H');
        ASSERT_NE(part, nullptr);
        hook::Reset();

        EXPECT_FALSE(CreateUsbPartitionTable(disk, &part, u'H'));
        std::vector<std::string> boxes = box_texts();
        // A refusal raises two boxes in this order: its own reason, then the general failure. Only
        // the start of the first is compared, as the text goes on after the part given in the row.
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].rfind(r.text, 0), 0u) << boxes[0];
        EXPECT_EQ(boxes[1], "CreateUsbPartitionTable failed!");
        // Compared inside EXPECT_TRUE so that a failure does not print two whole disk images.
        EXPECT_TRUE(testkit::read_file(img) == before);
        EXPECT_EQ(part, qor_drive_letter_to_part(u'H')); // the records stay as scanned

        QorLangReset(savedApp);
        if (savedTmp)
            setenv("TMPDIR", tmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
        qor_uninit_disk();
    }
}

// A stick whose volume cannot be dismounted (a mount of someone else at its folder, a file open there)
// is not repartitioned.
TEST_F(UsbTable, BusyStickIsNotRepartitioned) {
    testkit::VirtualPC pc;
    const std::string img = fixtures::add_disk(pc, 2, fixtures::Image::Stick);
    const std::string folder = fixtures::add_volume(pc, 'H', 2, -1, false, "removable");
    pc.install();
    std::string out;
    // The test mounts the stick itself, before the scan, so the mount exists independently of the
    // code under test.
    ASSERT_EQ(testkit::run({std::string(QOR_BIN_DIR) + "/qorfatfs", img, folder}, &out), 0) << out;
    // Unmounts even when an ASSERT leaves the test early. The open file is declared after this
    // guard, so it is destroyed, and closed, before the unmount runs.
    struct Unmount {
        std::string folder;
        ~Unmount() { testkit::run({"fusermount3", "-u", "-q", folder}); }
    } unmount{folder};
    // The open file keeps the mount busy, which makes an ordinary unmount fail. It must stay open
    // until the call under test has returned.
    std::ifstream held(folder + "/STICK.TXT");
    ASSERT_TRUE(held.is_open());
    const std::string before = testkit::read_file(img);

    ASSERT_EQ(qor_init_disk(), 0);
    _DISK_INFOMATION* disk = disk_of(2);
    ASSERT_NE(disk, nullptr);
    BACKUP_PARTITION_INFO* part = qor_drive_letter_to_part(u'H');
    ASSERT_NE(part, nullptr);
    hook::Reset();
    EXPECT_FALSE(CreateUsbPartitionTable(disk, &part, u'H'));
    // No specific refusal is expected here, just the two general failure boxes: the stick passes
    // the checks on the disk and fails at a later step.
    EXPECT_EQ(box_texts(),
              (std::vector<std::string>{"create usb partition table failed!", "CreateUsbPartitionTable failed!"}));
    EXPECT_NE(part, nullptr);
    // The file is closed first, or this unmount would fail too. The image is read after the
    // unmount, so anything written out at that point would show up in the comparison.
    held.close();
    testkit::run({"fusermount3", "-u", "-q", folder});
    EXPECT_TRUE(testkit::read_file(img) == before);
}

// The rescan's script in a program folder whose path holds a blank: diskpart gets the whole path as one
// argument, reads "Rescan" and "Exit", and the script is gone afterwards.
TEST_F(UsbTable, RescanScriptInAFolderWithABlank) {
    testkit::VirtualPC pc;
    const std::string folder = pc.root() + "/program files";
    fs::create_directory(folder);
    const std::string seen = pc.root() + "/seen.txt";
    // A diskpart of the program folder that notes its arguments and the script it was given.
    testkit::write_file(folder + "/diskpart.exe", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + seen + "'\ncat '" +
                                                      folder + "/scripts.txt' >> '" + seen + "'\n");
    fs::permissions(folder + "/diskpart.exe", fs::perms::owner_all);
    pc.set("Machine", "ProgramFolder", folder);
    pc.install();
    WCHAR saved[MAX_PATH];
    memcpy(saved, g_strAppPath, sizeof saved);
    WCHAR win[MAX_PATH] = {};
    // Turns the host path into the form the program uses for its own folder. The trailing slash
    // matters, since the script's name is appended to the result directly.
    ASSERT_GT(GetFullPathNameW(QString::fromStdString(folder + "/").toStdU16String().c_str(), MAX_PATH, win, nullptr), 0u);
    QorLangReset(win);
    const BOOL ok = UsbRescanDisks();
    // The old path is put back before the checks, so a failing one cannot leave the changed folder
    // to later tests.
    QorLangReset(saved);
    EXPECT_TRUE(ok);
    const std::string script = QString::fromStdU16String(std::u16string(win) + u"scripts.txt").toStdString();
    EXPECT_EQ(testkit::read_file(seen), "2|/s|" + script + "|Rescan\r\nExit\r\n");
    EXPECT_FALSE(fs::exists(folder + "/scripts.txt"));
}

} // namespace
