// Physical disks over the fixture disks: detection, sector and byte transfers, bounds, retry prompts
// answered by a scripted receiver, drive letters, dismounting and the file helpers.
#include "win_disk.h"
#include "QorHeap.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

using fixtures::Image;
using qor::QueueReceiver;

namespace {

constexpr UINT64 kSector = 512;

// The channel with a window whose message boxes a script answers; every box is logged.
struct Channel {
    struct Box {
        std::u16string text;
        UINT type;
    };
    Channel() {
        libqorpub_init_thread_gui_data(&rec);
        libqorpub_set_strings(&rec, nullptr, nullptr, nullptr, nullptr, nullptr, u"Tolvan");
        rec.owner_wnd = owner.hwnd();
        buffer = static_cast<WCHAR*>(libqorpub_xmalloc(QOR_MSG_BUFFER_BYTES));
        owner.on_box = [this](const std::u16string& text, const std::u16string&, UINT type) {
            boxes.push_back({text, type});
            if ((type & MB_TYPEMASK) != MB_RETRYCANCEL) return IDOK;
            ++prompts;
            return script ? script(prompts) : IDCANCEL;
        };
        libqordisk_set_thread_gui(&rec, buffer, &reported);
    }
    ~Channel() {
        libqordisk_set_thread_gui(nullptr, nullptr, nullptr);
        libqorpub_xfree(buffer);
        libqorpub_destory_thread_gui_data(&rec);
    }
    std::vector<Box> of(UINT kind) const {
        std::vector<Box> v;
        for (const auto& b : boxes)
            if ((b.type & MB_TYPEMASK) == kind) v.push_back(b);
        return v;
    }
    QueueReceiver owner;
    THREAD_GUI_DATA rec;
    WCHAR* buffer = nullptr;
    int reported = 7;
    std::vector<Box> boxes;
    int prompts = 0;
    std::function<int(int prompt)> script; // answer of the n-th retry prompt (1-based)
};

std::u16string drive_path(int n) {
    return u"\\\\.\\PHYSICALDRIVE" + qor_from_utf8(std::to_string(n));
}

class WinDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::standard_pc(pc);
        pc.add_disk(5, 1 << 20); // no model
        pc.install();
    }
    void TearDown() override { qor_destroy_all_disks(qor_disk_list_head()); }
    // The record of one disk, detected alone.
    _DISK_INFOMATION* detect(int n) { return QorDetectOneDisk(drive_path(n).c_str(), n); }
    testkit::VirtualPC pc;
};

void set_device(_DISK_INFOMATION* d, const std::u16string& path) {
    memset(d->device, 0, sizeof d->device);
    memcpy(d->device, path.data(), path.size() * sizeof(WCHAR));
}

std::string image_of(const testkit::VirtualPC& pc, int n) {
    return pc.root() + "/disk" + std::to_string(n) + ".img";
}

TEST_F(WinDisk, DetectionOfTheFixtureDisks) {
    for (int n = 0; n < 32; ++n) QorDetectOneDisk(drive_path(n).c_str(), n);
    struct Want {
        int number;
        Image image;
        DWORD type;
        BOOL removable;
        const char16_t* model;
    } want[] = {{0, Image::System, DEVICE_SATA, FALSE, u"QOR SYSTEM DISK "},
                {1, Image::Mbr, DEVICE_SATA, FALSE, u"QOR DATA DISK "},
                {2, Image::Stick, DEVICE_USB, TRUE, u"QOR USB STICK "},
                {3, Image::Gpt, DEVICE_UNKNOWN, FALSE, u"QOR GPT DISK "}}; // NVMe is outside the bus table
    _DISK_INFOMATION* d = *qor_disk_list_head();
    for (const Want& w : want) {
        SCOPED_TRACE(w.number);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->number, (DWORD)w.number);
        EXPECT_EQ(std::u16string(d->device), drive_path(w.number));
        const UINT64 sectors = fixtures::facts(w.image).sectors;
        EXPECT_EQ(d->disk_geometry.total_sectors, sectors);
        EXPECT_EQ(d->disk_geometry.tracks_per_cylinder, 255u);
        EXPECT_EQ(d->disk_geometry.sectors_per_track, 63u);
        EXPECT_EQ(d->disk_geometry.sectors_per_cylinder, 255u * 63u);
        EXPECT_EQ(d->disk_geometry.cylinders, (DWORD)(sectors / (255 * 63)));
        EXPECT_EQ(d->disk_type, w.type);
        EXPECT_EQ(d->removable, w.removable);
        ASSERT_NE(d->model, nullptr);
        EXPECT_EQ(std::u16string(d->model), w.model);
        EXPECT_EQ(d->handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(d->ops, &qor_win_disk_ops);
        EXPECT_EQ(d->parts, nullptr);
        d = d->next;
    }
    // Disk 5 has no model anywhere: the record says "Unknown".
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->number, 5u);
    EXPECT_EQ(std::u16string(d->model), u"Unknown");
    EXPECT_EQ(d->disk_geometry.total_sectors, 2048u);
    EXPECT_EQ(d->next, nullptr);
    EXPECT_EQ(QorDetectOneDisk(nullptr, 0), nullptr);
    EXPECT_EQ(QorDetectOneDisk(u"\\\\.\\PHYSICALDRIVE9", 9), nullptr);
}

TEST_F(WinDisk, ByteTransfersAcrossSectorBoundaries) {
    const std::string img = image_of(pc, 1);
    _DISK_INFOMATION* d = detect(1);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->ops->open(d, TRUE, 0), 0);
    struct Case {
        UINT64 offset;
        DWORD bytes;
    } cases[] = {
        {700, 1000},                 // 324 of sector 1, sector 2, 164 of sector 3
        {1024, 1536},                // whole sectors only
        {2048 * kSector + 3, 5},     // inside one sector
        {511, 2},                    // the last byte of one sector and the first of the next
        {4096, 100},                 // a tail only
        {4196, 4000},                // head and middle, tail
        {102400 * kSector - 1, 513}, // the end of one partition into the next
        {300, 0},                    // nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string buf(c.bytes + 16, '\xEE');
        EXPECT_EQ(d->ops->pos_read(d, c.offset, c.bytes, buf.data()), (INT)c.bytes);
        EXPECT_EQ(buf.substr(0, c.bytes), fixtures::read_bytes(img, c.offset, c.bytes));
        EXPECT_EQ(buf.substr(c.bytes), std::string(16, '\xEE')); // nothing written past the range
    }
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const UINT64 base = 140000 * kSector;      // free space past the last logical drive
        const UINT64 at = base + c.offset % 65536; // keeps the place within the sector
        std::string before = fixtures::read_bytes(img, at - 600, c.bytes + 1200);
        std::string data(c.bytes, '\0');
        for (auto& ch : data) ch = (char)rng();
        EXPECT_EQ(d->ops->pos_write(d, at, c.bytes, data.data()), (INT)c.bytes);
        std::string after = fixtures::read_bytes(img, at - 600, c.bytes + 1200);
        EXPECT_EQ(after.substr(600, c.bytes), data);
        EXPECT_EQ(after.substr(0, 600), before.substr(0, 600)); // the rest of the head sector kept
        EXPECT_EQ(after.substr(600 + c.bytes), before.substr(600 + c.bytes));
    }
    EXPECT_EQ(d->ops->sync(d), 0);
    EXPECT_EQ(d->ops->seek(d, 12345 * kSector), (INT64)(12345 * kSector));
    EXPECT_EQ(d->ops->tell(d), (INT64)(12345 * kSector));
    EXPECT_EQ(d->ops->get_sectors(d), (INT64)fixtures::facts(Image::Mbr).sectors);
    EXPECT_EQ(d->ops->close(d), 0);
    EXPECT_EQ(d->handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d->ops->close(d), 0);
    EXPECT_EQ(d->ops->sync(d), -1);
    std::string buf(512, 0);
    EXPECT_EQ(d->ops->read_sectors(d, 0, 1, buf.data()), 0); // no handle, no channel: 0 at once
}

TEST_F(WinDisk, SectorTransfersPastTheEndAreRefusedAndReported) {
    Channel ch;
    const std::string img = image_of(pc, 1);
    _DISK_INFOMATION* d = detect(1);
    ASSERT_EQ(d->ops->open(d, TRUE, 0), 0);
    const UINT64 last = d->disk_geometry.total_sectors - 1;
    std::string buf(2 * kSector, '\0');
    EXPECT_EQ(d->ops->read_sectors(d, last, 1, buf.data()), 1);
    EXPECT_EQ(ch.boxes.size(), 0u);
    EXPECT_EQ(ch.reported, 0);

    // Past the end: the system text, the engine box (once per run) and the retry prompt (every time).
    ch.script = [](int n) { return n == 1 ? IDRETRY : IDCANCEL; };
    EXPECT_EQ(d->ops->read_sectors(d, last, 2, buf.data()), 0);
    ASSERT_EQ(ch.boxes.size(), 5u);
    const std::u16string notFound = u"The drive cannot find the sector requested.";
    EXPECT_EQ(ch.boxes[0].text.substr(0, notFound.size()), notFound);
    EXPECT_EQ(ch.boxes[0].type, MB_ICONERROR | MB_OK);
    // The line number is the source's: compare around it.
    EXPECT_EQ(ch.boxes[1].text.substr(0, 9), u"win_disk(");
    EXPECT_NE(
        ch.boxes[1].text.find(u")-disk_read_sectors.Reading failed, dev=\\\\.\\PHYSICALDRIVE1, sector=" +
                              qor_from_utf8(std::to_string(last)) + u", count=2"),
        std::u16string::npos)
        << qor_to_utf8(ch.boxes[1].text);
    EXPECT_EQ(ch.boxes[1].type, MB_ICONERROR | MB_OK);
    EXPECT_EQ(ch.boxes[2].text, u"Reading disk failed, Retry?");
    EXPECT_EQ(ch.boxes[2].type & MB_TYPEMASK, MB_RETRYCANCEL);
    EXPECT_EQ(ch.boxes[3].text.substr(0, notFound.size()), notFound); // the retry failed again
    EXPECT_EQ(ch.boxes[4].text, u"Reading disk failed, Retry?");
    EXPECT_EQ(ch.prompts, 2);
    EXPECT_EQ(ch.reported, 1);

    // A write past the end writes nothing and the image keeps its size.
    ch.boxes.clear();
    const std::string tail = fixtures::read_bytes(img, last * kSector, kSector);
    std::string junk(2 * kSector, 'w');
    EXPECT_EQ(d->ops->write_sectors(d, last, 2, junk.data()), 0);
    ASSERT_EQ(ch.of(MB_RETRYCANCEL).size(), 1u);
    EXPECT_EQ(ch.of(MB_RETRYCANCEL)[0].text, u"Writting disk failed, Retry?");
    EXPECT_EQ(fixtures::read_bytes(img, last * kSector, kSector), tail);
    struct stat st {};
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    EXPECT_EQ((UINT64)st.st_size, (last + 1) * kSector);
    // The engine text was formatted into the buffer although the box was shown before.
    EXPECT_NE(std::u16string(ch.buffer).find(u"-disk_write_sectors.Writting failed, dev="),
              std::u16string::npos);

    // Byte transfers across the end: the part on the disk is done, the rest refused with its report.
    std::string got(200, '\0');
    EXPECT_EQ(d->ops->pos_read(d, (last + 1) * kSector - 100, 200, got.data()), 100);
    EXPECT_EQ(got.substr(0, 100), tail.substr(412));
    EXPECT_NE(std::u16string(ch.buffer).find(u"-disk_pos_read.disk pos read: nret != 1 11111"),
              std::u16string::npos);
    EXPECT_EQ(d->ops->pos_write(d, (last + 1) * kSector + 10, 20, junk.data()), 0);
    EXPECT_EQ(std::u16string(ch.buffer), u"win_disk(202)-disk_pos_write.disk read write: nret != 1 11111");
    EXPECT_EQ(d->ops->pos_write(d, (last + 1) * kSector - 10, 1000, junk.data()), 10);
    EXPECT_EQ(std::u16string(ch.buffer), u"win_disk(235)-disk_pos_write.disk pos write: nret != nCount");
    EXPECT_EQ(d->ops->pos_write(d, (last + 1) * kSector - 10, 100, junk.data()), 10);
    EXPECT_EQ(std::u16string(ch.buffer), u"win_disk(250)-disk_pos_write.disk pos write: nret != 1 2222");
    EXPECT_EQ(fixtures::read_bytes(img, last * kSector + 502, 10), std::string(10, 'w'));
    d->ops->close(d);

    // A read-only handle: the head sector is read, its write back is refused (line 214).
    ASSERT_EQ(d->ops->open(d, FALSE, 0), 0);
    EXPECT_EQ(d->ops->pos_write(d, 100, 10, junk.data()), 0);
    EXPECT_EQ(std::u16string(ch.buffer), u"win_disk(214)-disk_pos_write.disk pos write: nret != 1 11111");
    EXPECT_EQ(d->ops->pos_write(d, 2 * kSector - 10, 20, junk.data()), 0);
    d->ops->close(d);
}

TEST_F(WinDisk, WithoutAChannelFailuresGiveUpAtOnce) {
    libqordisk_set_thread_gui(nullptr, nullptr, nullptr);
    _DISK_INFOMATION* d = detect(1);
    ASSERT_EQ(d->ops->open(d, FALSE, 0), 0);
    std::string buf(1024, 0);
    EXPECT_EQ(d->ops->read_sectors(d, d->disk_geometry.total_sectors, 1, buf.data()), 0);
    EXPECT_EQ(d->ops->pos_read(d, d->disk_geometry.total_sectors * kSector, 10, buf.data()), 0);
    d->ops->close(d);
    set_device(d, u"\\\\.\\PHYSICALDRIVE9");
    EXPECT_EQ(d->ops->open(d, FALSE, 0), -1);
}

TEST_F(WinDisk, OpenRetriesUntilTheDiskIsThere) {
    Channel ch;
    _DISK_INFOMATION* d = detect(1);
    set_device(d, u"\\\\.\\PHYSICALDRIVE9");
    EXPECT_EQ(d->ops->open(d, FALSE, 0), -1);
    ASSERT_EQ(ch.prompts, 1);
    EXPECT_EQ(ch.boxes.back().text, u"Failed to open disk, Retry?");
    // The second prompt's Retry finds the disk, which was described meanwhile.
    ch.script = [&](int n) {
        if (n == 2) return IDRETRY;
        pc.add_disk(9, 1 << 20);
        pc.install();
        return IDRETRY;
    };
    EXPECT_EQ(d->ops->open(d, FALSE, 0), 0);
    EXPECT_EQ(ch.prompts, 3);
    EXPECT_NE(d->handle, INVALID_HANDLE_VALUE);
    // Opening again closes the first handle.
    EXPECT_EQ(d->ops->open(d, TRUE, 0), 0);
    EXPECT_EQ(d->ops->close(d), 0);
}

TEST_F(WinDisk, EngineReportsShowTextLiterallyAndOncePerRun) {
    Channel ch;
    qor_disk_report(&ch.rec, DLG_ERROR, u"src", 12, u"fn", u"%s", u"100% done");
    qor_disk_report(&ch.rec, DLG_ERROR, u"src", 13, u"fn", u"second");
    ASSERT_EQ(ch.boxes.size(), 1u);
    EXPECT_EQ(ch.boxes[0].text, u"src(12)-fn.100% done");
    EXPECT_EQ(std::u16string(ch.buffer), u"src(13)-fn.second");
    // Warnings come every time, and leave the flag alone.
    qor_disk_report(&ch.rec, DLG_WARNING, u"partition", 737, u"fn", u"w1");
    qor_disk_report(&ch.rec, DLG_WARNING, u"partition", 737, u"fn", u"w2");
    ASSERT_EQ(ch.boxes.size(), 3u);
    EXPECT_EQ(ch.boxes[2].type, MB_ICONWARNING | MB_OK);
    // The buffer holds 5,119 characters at most.
    std::u16string big(6000, u'x');
    qor_disk_report(&ch.rec, DLG_ERROR, u"s", 1, u"f", u"%s", big.c_str());
    EXPECT_EQ(std::char_traits<WCHAR>::length(ch.buffer), 5119u);
    EXPECT_EQ(ch.boxes.size(), 3u);
    // Handing the record over again clears the flag: the next error shows.
    libqordisk_set_thread_gui(&ch.rec, ch.buffer, &ch.reported);
    EXPECT_EQ(ch.reported, 0);
    EXPECT_EQ(libqordisk_get_thread_gui(), &ch.rec);
    qor_disk_report(&ch.rec, DLG_ERROR, u"s", 2, u"f", u"next run");
    ASSERT_EQ(ch.boxes.size(), 4u);
    EXPECT_EQ(ch.boxes[3].text, u"s(2)-f.next run");
    // Without a buffer (or a record) nothing is reported.
    libqordisk_set_thread_gui(&ch.rec, nullptr, nullptr);
    qor_disk_report(&ch.rec, DLG_ERROR, u"s", 1, u"f", u"none");
    qor_disk_report(nullptr, DLG_ERROR, u"s", 1, u"f", u"none");
    EXPECT_EQ(ch.boxes.size(), 4u);
}

// Records of disk 1's partitions as the disk list makes them.
BACKUP_PARTITION_INFO* add_part(_DISK_INFOMATION* d, UINT64 start, UINT64 sectors, DWORD flags) {
    auto* p = static_cast<BACKUP_PARTITION_INFO*>(libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO)));
    memset(p, 0, sizeof *p);
    p->disk = d;
    p->start = p->on_image.start = start;
    p->length = p->on_image.sectors = sectors;
    p->end = start + sectors - 1;
    p->on_image.flags = flags;
    p->vss_handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(qor_part_add(d, p), 1);
    return p;
}

TEST_F(WinDisk, DriveLettersFromTheVolumeExtents) {
    _DISK_INFOMATION* d = detect(1);
    BACKUP_PARTITION_INFO* p1 = add_part(d, 2048, 81920, 0);
    BACKUP_PARTITION_INFO* p2 = add_part(d, 83968, 16384, 0);
    BACKUP_PARTITION_INFO* ext = add_part(d, 100352, 36864, PART_FLAG_EXTENDED);
    BACKUP_PARTITION_INFO* l5 = add_part(d, 102400, 16384, PART_FLAG_LOGICAL);
    BACKUP_PARTITION_INFO* l6 = add_part(d, 120832, 16384, PART_FLAG_LOGICAL);
    BACKUP_PARTITION_INFO* free_space = add_part(d, 137216, 10240, PART_FLAG_FREE);
    free_space->device_name = libqorpub_strdup(u"untouched");
    l6->device_name = libqorpub_strdup(u"stale");
    EXPECT_EQ(qor_get_partition_dev_name(d), 0);
    struct Want {
        BACKUP_PARTITION_INFO* p;
        char letter;
        const char16_t* name;
    } want[] = {{p1, 'D', u"\\\\.\\D:"},
                {p2, 'E', u"\\\\.\\E:"},
                {ext, '?', u""},
                {l5, 'F', u"\\\\.\\F:"},
                {l6, 'G', u"\\\\.\\G:"}};
    for (const auto& w : want) {
        SCOPED_TRACE(w.letter);
        EXPECT_EQ(w.p->on_image.letter, w.letter);
        ASSERT_NE(w.p->device_name, nullptr);
        EXPECT_EQ(std::u16string(w.p->device_name), w.name);
    }
    EXPECT_EQ(std::u16string(free_space->device_name), u"untouched");
    EXPECT_EQ(free_space->on_image.letter, 0);

    // The same starts on another disk number do not match; the stick's whole-disk record gets H:.
    _DISK_INFOMATION* s = detect(2);
    BACKUP_PARTITION_INFO* whole = add_part(s, 0, s->disk_geometry.total_sectors, 0);
    BACKUP_PARTITION_INFO* other = add_part(s, 2048, 1000, 0);
    qor_get_partition_dev_name(s);
    EXPECT_EQ(whole->on_image.letter, 'H');
    EXPECT_EQ(other->on_image.letter, '?');

    // A letter dropped from the description loses its partition.
    pc.set("Drives", "E", "bogus"); // a type the description does not know: the letter is gone
    pc.install();
    qor_get_partition_dev_name(d);
    EXPECT_EQ(p2->on_image.letter, '?');
    EXPECT_EQ(std::u16string(p2->device_name), u"");
    EXPECT_EQ(p1->on_image.letter, 'D');
}

int g_closed = 0;
INT count_close(BACKUP_PARTITION_INFO*) {
    ++g_closed;
    return 0;
}

TEST_F(WinDisk, UnmountClosesAndDismounts) {
    PART_OPERATIONS ops{};
    ops.close = count_close;
    _DISK_INFOMATION* d = detect(1);
    BACKUP_PARTITION_INFO* p1 = add_part(d, 2048, 81920, 0);
    BACKUP_PARTITION_INFO* ext = add_part(d, 100352, 36864, PART_FLAG_EXTENDED);
    BACKUP_PARTITION_INFO* l5 = add_part(d, 102400, 16384, PART_FLAG_LOGICAL);
    for (auto* p : {p1, ext, l5}) p->ops = &ops;
    qor_get_partition_dev_name(d);
    g_closed = 0;
    EXPECT_EQ(qor_umount_part(nullptr), -1);
    ext->on_image.letter = '?';
    EXPECT_EQ(qor_umount_part(ext), 0); // closed, nothing dismounted
    EXPECT_EQ(g_closed, 1);
    EXPECT_EQ(qor_umount_part(p1), 0);
    EXPECT_EQ(g_closed, 2);
    g_closed = 0;
    EXPECT_EQ(qor_umount_disk_partitions(d), 0); // the backup candidates: not the extended partition
    EXPECT_EQ(g_closed, 2);

    // A busy FUSE mount at F:'s folder stays mounted: the unmount says so.
    const std::string folder = pc.root() + "/drive-F";
    const std::string part = pc.root() + "/f.img";
    ASSERT_EQ(fixtures::run({"dd", "if=" + image_of(pc, 1), "of=" + part, "bs=512", "skip=102400",
                             "count=16384", "status=none"}),
              0);
    std::string out;
    if (fixtures::run({"ntfs-3g", "-o", "no_def_opts", part, folder}, &out) != 0)
        GTEST_SKIP() << "no FUSE here: " << out;
    struct Unmount {
        std::string f;
        ~Unmount() { fixtures::run({"fusermount", "-u", "-z", f}); }
    } guard{folder};
    int busy = ::open((folder + "/readme.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    EXPECT_EQ(qor_umount_part(l5), -1);
    EXPECT_EQ(qor_umount_disk_partitions(d), -1);
    ::close(busy);
    EXPECT_EQ(qor_umount_part(l5), 0);
    EXPECT_NE(fixtures::run({"mountpoint", "-q", folder}), 0);
}

TEST_F(WinDisk, FileHelpers) {
    testkit::TempDir tmp;
    const std::u16string path = qor_from_utf8("Z:" + tmp.file("vol1.vyx"));
    EXPECT_EQ(qor_file_open(path.c_str(), 0), INVALID_HANDLE_VALUE); // flags 0: existing only
    HANDLE h = qor_file_open(path.c_str(), 0x302);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Shared for reading only: a second writer is refused.
    EXPECT_EQ(qor_file_open(path.c_str(), 0x2), INVALID_HANDLE_VALUE);
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7);
    EXPECT_EQ(qor_file_write(h, data.data(), (DWORD)data.size()), data.size());
    EXPECT_EQ(qor_file_get_position(h), 10000);
    EXPECT_EQ(qor_get_file_size(h), 10000);
    EXPECT_EQ(qor_file_pos_write(h, 20000, "tail", 4), 4u);
    EXPECT_EQ(qor_get_file_size(h), 20004);
    EXPECT_EQ(qor_file_llseek(h, -4, 2), 20000);
    EXPECT_EQ(qor_file_llseek(h, 10, 1), 20010);
    EXPECT_EQ(qor_file_llseek(h, -1, 0), -1);
    EXPECT_EQ(qor_file_llseek(h, 0, 3), -1);
    std::string back(3000, '\0');
    EXPECT_EQ(qor_file_pos_read(h, 5000, back.data(), 3000), 3000u);
    EXPECT_EQ(back, data.substr(5000, 3000));
    // Reading at the end: six empty transfers end it with what was done.
    EXPECT_EQ(qor_file_pos_read(h, 20000, back.data(), 100), 4u);
    EXPECT_EQ(qor_file_pos_read(h, -5, back.data(), 100), 0u);
    EXPECT_EQ(qor_file_read(h, back.data(), 0), 0u);
    EXPECT_EQ(qor_file_sync(h), 0);
    EXPECT_EQ(qor_file_close(h), 0);
    EXPECT_EQ(qor_file_close(INVALID_HANDLE_VALUE), 0);
    EXPECT_EQ(qor_file_sync(INVALID_HANDLE_VALUE), -1);
    EXPECT_EQ(qor_file_read(INVALID_HANDLE_VALUE, back.data(), 10), 0u);
    // 0x200 replaces the file; other flags keep it.
    h = qor_file_open(path.c_str(), 0x2);
    EXPECT_EQ(qor_get_file_size(h), 20004);
    qor_file_close(h);
    h = qor_file_open(path.c_str(), 0x200);
    EXPECT_EQ(qor_get_file_size(h), 0);
    qor_file_close(h);
}

TEST_F(WinDisk, TryReadStartsAgainAtTheRememberedPosition) {
    testkit::TempDir tmp;
    const std::string host = tmp.file("vol2.vyx");
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)i;
    testkit::write_file(host, data.substr(0, 100));
    const std::u16string path = qor_from_utf8("Z:" + host);
    HANDLE h = qor_file_open(path.c_str(), 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(qor_file_llseek(h, 50, 0), 50);
    std::string buf(100, '\0');
    EXPECT_EQ(qor_try_file_read(h, buf.data(), 100, u"vol2.vyx"), -1); // no record: gives up at once
    ASSERT_EQ(qor_file_llseek(h, 50, 0), 50);
    {
        Channel ch;
        // The file grows while the prompt is up; Retry reads from 50 again.
        ch.script = [&](int) {
            testkit::write_file(host, data);
            return IDRETRY;
        };
        EXPECT_EQ(qor_try_file_read(h, buf.data(), 100, u"vol2.vyx"), 100);
        EXPECT_EQ(buf, data.substr(50, 100));
        ASSERT_EQ(ch.prompts, 1);
        EXPECT_EQ(ch.of(MB_RETRYCANCEL)[0].text, u"Reading snapshot file vol2.vyx failed, Retry?");
        EXPECT_EQ(qor_file_get_position(h), 150);
        // Cancel gives -1; a NULL name prompts with an empty one.
        ch.script = {};
        qor_file_llseek(h, 250, 0);
        EXPECT_EQ(qor_try_file_read(h, buf.data(), 100, nullptr), -1);
        EXPECT_EQ(ch.of(MB_RETRYCANCEL).back().text, u"Reading snapshot file  failed, Retry?");
        // A write to a read-only handle prompts with the write text.
        EXPECT_EQ(qor_try_file_write(h, buf.data(), 10, u"vol2.vyx"), -1);
        EXPECT_EQ(ch.of(MB_RETRYCANCEL).back().text, u"Writting into snapshot file vol2.vyx failed, Retry?");
        // Opening: Retry after the file appeared.
        const std::string later = tmp.file("vol3.vyx");
        ch.script = [&](int) {
            testkit::write_file(later, "x");
            return IDRETRY;
        };
        const int before = ch.prompts;
        HANDLE h3 = qor_try_file_open(qor_from_utf8("Z:" + later).c_str(), 0);
        EXPECT_NE(h3, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ch.prompts, before + 1);
        EXPECT_NE(ch.of(MB_RETRYCANCEL).back().text.find(u"Opening snapshot file Z:"), std::u16string::npos);
        qor_file_close(h3);
    }
    qor_file_close(h);
}

} // namespace
