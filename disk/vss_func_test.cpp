// Shadow-copy reads of a partition through the live partition operations, with the qorvss program on a
// virtual PC: C: is the NTFS system fixture's partition, D: the FAT32 partition of the MBR fixture.
#include "vss_func.h"

#include "QorSys.h"
#include "QorVss.h"
#include "disk_list.h"
#include "gui_testutil.h"
#include "fixtures/fixtures.h"
#include "fstype.h"
#include "fs_testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string sector_text(const std::string& text) {
    std::string s(512, '\0');
    memcpy(s.data(), text.data(), text.size());
    return s;
}

std::u16string wide(const std::string& s) {
    std::u16string w;
    for (char c : s) w += (WCHAR)(unsigned char)c;
    return w;
}

// A host file opened with the platform's calls (a stand-in for the shadow device).
HANDLE open_host(const std::string& path, DWORD access) {
    std::u16string name = u"Z:";
    for (char c : path) name += c == '/' ? u'\\' : (WCHAR)(unsigned char)c;
    return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                       nullptr);
}

class Shadow : public ::testing::Test {
protected:
    void SetUp() override {
        m_system = fixtures::add_disk(m_pc, 0, fixtures::Image::System);
        m_mbr = fixtures::add_disk(m_pc, 1, fixtures::Image::Mbr);
        fixtures::add_volume(m_pc, 'C', 0, 1, true);
        fixtures::add_volume(m_pc, 'D', 1, 1);
        m_pc.add_drive('K', "fixed"); // a plain folder: no volume to shadow
        m_pc.install();
        QorSysResetCache();
        ASSERT_EQ(qor_init_disk(), 0);
        m_c = find('C');
        m_d = find('D');
        ASSERT_NE(m_c, nullptr);
        ASSERT_NE(m_d, nullptr);
    }
    void TearDown() override {
        for (BACKUP_PARTITION_INFO* p : {m_c, m_d})
            if (p) {
                p->ops->close(p);
                qor_vss_part_uninit(p);
            }
        qor_uninit_disk();
        QorSysResetCache();
    }
    static BACKUP_PARTITION_INFO* find(char letter) {
        for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
            for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
                if (p->on_image.letter == letter) return p;
        return nullptr;
    }
    static BACKUP_PARTITION_INFO* find_start(DWORD disk, UINT64 start) {
        for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
            for (auto* p = qor_disk_next_partition(d, nullptr); p; p = qor_disk_next_partition(d, p))
                if (d->number == disk && p->start == start) return p;
        return nullptr;
    }
    // The shadow copies' image files (an NTFS copy may also have a read-only mount folder beside its file).
    std::vector<std::string> copies() const {
        std::vector<std::string> v;
        for (auto& e : std::filesystem::directory_iterator(m_pc.root())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("shadowcopy-", 0) == 0 && e.path().extension() == ".img")
                v.push_back(e.path().string());
        }
        return v;
    }
    std::string live(const std::string& image, const BACKUP_PARTITION_INFO* p, UINT64 offset, size_t n) {
        return fixtures::read_bytes(image, p->start * 512 + offset, n);
    }
    std::string read(BACKUP_PARTITION_INFO* p, UINT64 sector, DWORD count) {
        std::string s(count * 512, 'x');
        EXPECT_EQ(p->ops->read_sectors(p, sector, count, s.data()), (INT)count);
        return s;
    }

    testkit::VirtualPC m_pc;
    std::string m_system, m_mbr;
    BACKUP_PARTITION_INFO* m_c = nullptr;
    BACKUP_PARTITION_INFO* m_d = nullptr;
};

TEST_F(Shadow, VolumesThatCannotBeShadowedStayLive) {
    ScriptedGui gui;
    // No letter; a letter whose volume is a plain folder.
    BACKUP_PARTITION_INFO* unlettered = find_start(1, 83968);
    ASSERT_NE(unlettered, nullptr);
    ASSERT_EQ(unlettered->on_image.letter, '?');
    BACKUP_PARTITION_INFO folder = *m_d;
    folder.on_image.letter = 'K';
    for (BACKUP_PARTITION_INFO* p : {unlettered, &folder}) {
        gui.prompts.clear();
        gui.infos.clear();
        EXPECT_EQ(qor_vss_part_init(p), 0);
        EXPECT_FALSE(p->vss_active);
        EXPECT_EQ(p->vss_path, nullptr);
        EXPECT_EQ(p->vss_handle, INVALID_HANDLE_VALUE);
        const std::u16string want = u"Volume Shadow Service is not supported for drive " +
                                    std::u16string(1, (WCHAR)p->on_image.letter) +
                                    u":(VSS_VOLUME_ERROR), running backup in archive mode\r\n";
        ASSERT_EQ(gui.prompts.size(), 1u);
        EXPECT_EQ(gui.prompts[0], want);
        ASSERT_EQ(gui.infos.size(), 1u);
        EXPECT_EQ(gui.infos[0], want);
    }
    EXPECT_EQ(gui.updates, 2);
    EXPECT_TRUE(copies().empty());
    // Reads go to the live disk.
    ASSERT_EQ(unlettered->ops->open(unlettered, FALSE), 0);
    EXPECT_EQ(read(unlettered, 0, 1), live(m_mbr, unlettered, 0, 512));
    unlettered->ops->close(unlettered);
}

TEST_F(Shadow, WindowsTwoThousandHasNoShadowCopies) {
    m_pc.set("Windows", "Version", "5.0.2195");
    m_pc.install();
    QorSysResetCache();
    ASSERT_TRUE(QorOsIs2000());
    ScriptedGui gui;
    EXPECT_EQ(qor_vss_part_init(m_c), 0);
    EXPECT_TRUE(gui.prompts.empty());
    EXPECT_TRUE(copies().empty());
}

TEST_F(Shadow, ReadsSeeThePartitionAsItWasAndWritesAreRefused) {
    ScriptedGui gui;
    const std::string before_far = live(m_system, m_c, 5000 * 512, 512);
    const std::string before_last = live(m_system, m_c, (m_c->length - 1) * 512, 512);
    ASSERT_EQ(qor_vss_part_init(m_c), 1);
    ASSERT_EQ(gui.prompts.size(), 1u);
    EXPECT_EQ(gui.prompts[0], u"Volume Shadow Service started for drive C: successfully\r\n");
    EXPECT_TRUE(qor_vss_part_shadowed(m_c));
    EXPECT_EQ(m_c->vss_size, m_c->length); // the whole partition
    EXPECT_EQ(copies().size(), 1u);

    ASSERT_EQ(m_c->ops->open(m_c, TRUE), 0);
    EXPECT_NE(m_c->vss_handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_c->disk->handle, INVALID_HANDLE_VALUE); // the disk itself is not opened

    // The live partition changes after the copy was taken.
    fixtures::write_bytes(m_system, (m_c->start + 5000) * 512, sector_text("CHANGED"));
    fixtures::write_bytes(m_system, (m_c->start + m_c->length - 1) * 512, sector_text("CHANGED"));
    EXPECT_EQ(read(m_c, 5000, 1), before_far);
    // NTFS keeps its backup boot sector in the partition's last sector: it is there, not zeros.
    EXPECT_EQ(read(m_c, m_c->length - 1, 1), before_last);
    EXPECT_EQ(before_last.substr(3, 8), "NTFS    ");

    // Writes and sync do nothing.
    const std::string data = sector_text("WRITTEN");
    EXPECT_EQ(m_c->ops->write_sectors(m_c, 7000, 1, data.data()), 0);
    EXPECT_EQ(m_c->ops->pos_write(m_c, 7000 * 512, 512, data.data()), 0);
    EXPECT_EQ(m_c->ops->sync(m_c), 0);
    EXPECT_NE(live(m_system, m_c, 7000 * 512, 512), data);
    EXPECT_EQ(gui.boxes.size(), 0u);

    // Closing closes only the shadow device.
    EXPECT_EQ(m_c->ops->close(m_c), 0);
    EXPECT_EQ(m_c->vss_handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_c->ops->close(m_c), 0); // closed already: nothing to do

    const std::u16string path = m_c->vss_path;
    qor_vss_part_uninit(m_c);
    EXPECT_FALSE(m_c->vss_active);
    EXPECT_EQ(m_c->vss_path, nullptr);
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // Live again: the changed sector reads as it is now.
    ASSERT_EQ(m_c->ops->open(m_c, FALSE), 0);
    EXPECT_EQ(read(m_c, 5000, 1), sector_text("CHANGED"));
}

TEST_F(Shadow, FatShadowCoversTheWholePartition) {
    // Sectors past the FAT's clusters (the file system's extra sectors) and the last one read as on disk.
    fixtures::write_bytes(m_mbr, (m_d->start + m_d->length - 1) * 512, sector_text("TAIL"));
    ASSERT_EQ(qor_vss_part_init(m_d), 1);
    EXPECT_EQ(m_d->vss_size, m_d->length);
    ASSERT_GT(m_d->on_image.fs_extra_sectors, 0u);
    ASSERT_EQ(m_d->ops->open(m_d, FALSE), 0);
    EXPECT_EQ(read(m_d, m_d->length - 1, 1), sector_text("TAIL"));
    for (UINT64 s = m_d->length - m_d->on_image.fs_extra_sectors; s < m_d->length; s += 97)
        EXPECT_EQ(read(m_d, s, 1), live(m_mbr, m_d, s * 512, 512)) << s;
    // A second partition shadowed ends the first copy.
    ASSERT_EQ(qor_vss_part_init(m_c), 1);
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(Shadow, SectorsPastTheShadowVolumeReadAsZeros) {
    std::string real;
    for (int s = 996; s < 1000; ++s) real += sector_text("SECTOR " + std::to_string(s));
    fixtures::write_bytes(m_system, (m_c->start + 996) * 512, real);
    ASSERT_EQ(qor_vss_part_init(m_c), 1);
    ASSERT_EQ(m_c->ops->open(m_c, FALSE), 0);
    m_c->vss_size = 1000;
    EXPECT_TRUE(read(m_c, 996, 8) == real + std::string(4 * 512, '\0'));
    EXPECT_TRUE(read(m_c, 1000, 8) == std::string(8 * 512, '\0'));

    // A device that cannot be read: the range past the volume still answers without it.
    HANDLE shadow = m_c->vss_handle;
    m_c->vss_handle = open_host(m_pc.root() + "/write-only.bin", GENERIC_WRITE);
    ASSERT_NE(m_c->vss_handle, INVALID_HANDLE_VALUE);
    INT r = 0;
    std::string buf(8 * 512, 'x');
    EXPECT_EQ(vss_part_read_sectors(m_c, 1000, 8, buf.data(), &r), 1);
    EXPECT_EQ(r, 8);
    EXPECT_EQ(vss_part_read_sectors(m_c, 996, 8, buf.data(), &r), 1);
    EXPECT_EQ(r, -1); // no channel: gives up at once
    EXPECT_EQ(m_c->ops->read_sectors(m_c, 996, 8, buf.data()), 0);
    CloseHandle(m_c->vss_handle);
    m_c->vss_handle = shadow;
}

TEST_F(Shadow, ReadFailuresAreReportedAndRetried) {
    ASSERT_EQ(qor_vss_part_init(m_c), 1);
    ASSERT_EQ(m_c->ops->open(m_c, FALSE), 0);
    HANDLE shadow = m_c->vss_handle;
    m_c->vss_handle = open_host(m_pc.root() + "/write-only.bin", GENERIC_WRITE);
    ScriptedGui gui;
    gui.answers = {DLG_RETRY, DLG_RETRY};
    INT r = 0;
    std::string buf(2 * 512, 'x');
    EXPECT_EQ(vss_part_read_sectors(m_c, 10, 2, buf.data(), &r), 1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(gui.questions(), std::vector<std::u16string>(3, u"Reading disk failed, Retry?"));
    EXPECT_EQ(gui.report_errors, 3);
    auto errors = gui.reports(DLG_ERROR);
    ASSERT_EQ(errors.size(), 1u); // the engine's error box once per run
    const std::u16string tail = u"Reading failed, dev=" + std::u16string(m_c->vss_path) + u", vss_size=" +
                                wide(std::to_string(m_c->length)) + u", sector=10, count=2";
    EXPECT_EQ(errors[0].substr(0, 9), u"vss_func(");
    EXPECT_NE(errors[0].find(u")-vss_part_read_sectors." + tail), std::u16string::npos)
        << qor_to_utf8(errors[0]);
    CloseHandle(m_c->vss_handle);
    m_c->vss_handle = shadow;

    // Not open: -1 at once; nothing asked.
    m_c->ops->close(m_c);
    gui.boxes.clear();
    EXPECT_EQ(vss_part_read_sectors(m_c, 0, 1, buf.data(), &r), 1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(vss_part_pos_read(m_c, 0, 1, buf.data(), &r), 1);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(gui.boxes.empty());
    // Not shadowed: no answer, the caller reads the live disk.
    BACKUP_PARTITION_INFO* plain = find_start(1, 83968);
    EXPECT_EQ(vss_part_read_sectors(plain, 0, 1, buf.data(), &r), 0);
    EXPECT_EQ(vss_part_pos_read(plain, 0, 1, buf.data(), &r), 0);
}

TEST_F(Shadow, ByteReadsAcrossSectorBoundaries) {
    const std::string original = live(m_system, m_c, 0, 64 * 512);
    ASSERT_EQ(qor_vss_part_init(m_c), 1);
    ASSERT_EQ(m_c->ops->open(m_c, FALSE), 0);
    fixtures::write_bytes(m_system, m_c->start * 512, std::string(64 * 512, 'L')); // the live disk changes
    struct Case {
        UINT64 offset;
        DWORD bytes;
    } cases[] = {{700, 1000}, {0, 512}, {511, 2}, {1024, 4096}, {100, 10}, {513, 511}, {3, 20000}, {9, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.bytes);
        std::string buf(c.bytes, '?');
        EXPECT_EQ(m_c->ops->pos_read(m_c, c.offset, c.bytes, buf.data()), (INT)c.bytes);
        EXPECT_EQ(buf, original.substr(c.offset, c.bytes));
    }
    // Past the shadow volume: zeros.
    m_c->vss_size = 2;
    std::string buf(600, '?');
    EXPECT_EQ(m_c->ops->pos_read(m_c, 1000, 600, buf.data()), 600);
    EXPECT_EQ(buf, original.substr(1000, 24) + std::string(576, '\0'));
}

TEST_F(Shadow, ByteReadFailuresGiveTheBytesDone) {
    ASSERT_EQ(qor_vss_part_init(m_c), 1);
    ASSERT_EQ(m_c->ops->open(m_c, FALSE), 0);
    HANDLE shadow = m_c->vss_handle;
    // A device of two sectors: what lies beyond cannot be read.
    const std::string file = m_pc.root() + "/two-sectors.bin";
    testkit::write_file(file, std::string(512, 'a') + std::string(512, 'b'));
    m_c->vss_handle = open_host(file, GENERIC_READ);
    ScriptedGui gui;
    struct Case {
        UINT64 offset;
        DWORD bytes;
        INT result;
        const char16_t* text;
    } cases[] = {
        {1536 + 3, 10, 0, u"vss part pos read: nret != 1 11111"}, // head
        {500, 2000, 12, u"vss part read: nret != nCount"},        // middle
        {0, 1024 + 10, 1024, u"vss part read: nret != 1 2222"},   // tail
    };
    for (const Case& c : cases) {
        gui.boxes.clear();
        gui.reported = 0;
        std::string buf(c.bytes, '?');
        INT r = 7;
        EXPECT_EQ(vss_part_pos_read(m_c, c.offset, c.bytes, buf.data(), &r), 1);
        EXPECT_EQ(r, c.result) << qor_to_utf8(c.text);
        // The sector read's error box came first; the byte read's report is in the message buffer.
        const std::u16string last = gui.buffer;
        EXPECT_NE(last.find(std::u16string(u")-vss_part_pos_read.") + c.text), std::u16string::npos)
            << qor_to_utf8(last);
    }
    CloseHandle(m_c->vss_handle);
    m_c->vss_handle = shadow;
}

} // namespace
