// Partition move and resize: the solver's arithmetic, placements on restore disks (neighbours, size
// bounds, the extended partition and its logicals), refusals that change nothing, and random requests
// whose every placement the partition-table write stores (checked with sfdisk -d).
#include "partition_move.h"

#include "QorFat.h"
#include "QorHeap.h"
#include "disk_list.h"
#include "fs_testutil.h"
#include "gui_testutil.h"
#include "move_testutil.h"
#include "fixtures/fixtures.h"
#include "partition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace qor_move;

constexpr int64_t kC = 16065, kT = 63;
constexpr int64_t kMiB = 2048;

_DISK_INFOMATION g_plain_disk = [] {
    _DISK_INFOMATION d{};
    d.disk_geometry = {1000, 255, 63, 16065, 1000000};
    d.disk_type = DEVICE_RESTORE;
    return d;
}();

Range rng(int64_t s, int64_t e) {
    return *make_range(&g_plain_disk, s, e);
}

TEST(MoveSolver, Arithmetic) {
    EXPECT_EQ(round_down(-1, 4), -4);
    EXPECT_EQ(round_down(-4, 4), -4);
    EXPECT_EQ(round_down(7, 4), 4);
    EXPECT_EQ(round_up(-5, 4), -4);
    EXPECT_EQ(round_up(5, 4), 8);
    EXPECT_EQ(round_up(8, 4), 8);
    EXPECT_EQ(make_alignment(-3, 12), (Alignment{9, 12}));
    EXPECT_EQ(make_alignment(5, 0), (Alignment{5, 0}));
    EXPECT_FALSE(make_alignment(0, -1));

    struct {
        Alignment a, b;
        std::optional<Alignment> both;
    } cases[] = {
        {{3, 6}, {1, 4}, Alignment{9, 12}}, {{1, 4}, {3, 6}, Alignment{9, 12}},
        {{1, 4}, {0, 2}, std::nullopt},     {{0, 16065}, {62, 63}, std::nullopt},
        {{5, 0}, {1, 4}, Alignment{5, 0}},  {{5, 0}, {0, 4}, std::nullopt},
        {{7, 0}, {7, 0}, Alignment{7, 0}},  {{16064, 16065}, kAny, Alignment{16064, 16065}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.a.offset << "/" << c.a.grain << " & " << c.b.offset << "/" << c.b.grain);
        EXPECT_EQ(intersect(c.a, c.b), c.both);
    }

    const Range r = rng(0, 1000);
    struct {
        Alignment a;
        int64_t sector, nearest;
    } near[] = {
        {{0, 63}, 100, 126}, {{0, 63}, 94, 63}, {{0, 2}, 1, 0}, {{0, 63}, 990, 945}, {{5, 0}, 900, 5}};
    for (const auto& c : near) EXPECT_EQ(align_nearest(c.a, &r, c.sector), c.nearest) << c.sector;
    EXPECT_EQ(align_nearest({2000, 0}, &r, 2000), -1);
    EXPECT_EQ(closest_inside({0, 63}, &r, -100), 26);
    // Past 2^31 sectors the nearer candidate still wins.
    _DISK_INFOMATION big = g_plain_disk;
    big.disk_geometry.total_sectors = 1ull << 40;
    const Range wide = *make_range(&big, 0, (1ll << 40) - 1);
    EXPECT_EQ(align_nearest({0, 1ll << 33}, &wide, (1ll << 33) + 10), 1ll << 33);
    EXPECT_EQ(align_nearest({0, 1ll << 33}, &wide, (1ll << 33) - 10), 1ll << 33);

    EXPECT_FALSE(make_range(&g_plain_disk, 5, 4));
    EXPECT_FALSE(make_range(&g_plain_disk, -1, 4));
    EXPECT_FALSE(make_range(&g_plain_disk, 0, 1000000));
    EXPECT_EQ(intersect(rng(0, 10), rng(5, 20)), rng(5, 10));
    EXPECT_FALSE(intersect(rng(0, 10), rng(11, 20)));
}

TEST(MoveSolver, LonePrimaryOnAMillionSectors) {
    const int64_t n = 1000000;
    const Constraint size{kAny, kAny, rng(0, n - 1), rng(0, n - 1), 1, n};
    const Constraint start_k{{kT, 0}, {kC - 1, kC}, rng(kT, n - 1), rng(0, n - 1), 1, n};
    const Constraint cyl_k{{0, kC}, {kC - 1, kC}, rng(kC, n - 1), rng(0, n - 1), 1, n};
    const Range g = rng(100, 200000);
    const auto s1 = solve(*intersect(size, start_k), g);
    const auto s2 = solve(*intersect(size, cyl_k), g);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(*s1, rng(63, 192779));
    EXPECT_EQ(*s2, rng(16065, 192779));
    // Lengths out of reach give nothing.
    Constraint tight = *intersect(size, cyl_k);
    tight.min_size = n;
    EXPECT_FALSE(solve(tight, g));
    tight.min_size = 10, tight.max_size = 5;
    EXPECT_FALSE(solve(tight, g));
}

// ---- placements on a restore disk ----

struct PartDeleter {
    void operator()(BACKUP_PARTITION_INFO* p) const { libqorpub_xfree(p); }
};
using Source = std::unique_ptr<BACKUP_PARTITION_INFO, PartDeleter>;

// One partition of a layout: its place on the restore disk and its source.
struct PartPlan {
    int dev_num;
    BYTE type; // 0x0F: the extended partition
    int64_t start, length;
    int64_t source_length, used;
};

class Placement : public ::testing::Test {
public:
    // A blank image of that many sectors as \\.\PHYSICALDRIVE0, taken as a restore disk.
    void make(int64_t sectors) {
        m_images.push_back(m_pc.add_disk(0, uint64_t(sectors) * 512));
        m_pc.install();
        use(0);
    }
    // Disk i of the installed PC as the restore disk worked on.
    void use(int i) {
        const std::u16string device = u"\\\\.\\PHYSICALDRIVE" + std::u16string(1, char16_t(u'0' + i));
        m_disk = QorDetectOneDisk(device.c_str(), DWORD(i));
        ASSERT_NE(m_disk, nullptr);
        m_disk->disk_type = DEVICE_RESTORE;
        m_image = m_images[size_t(i)];
    }
    void TearDown() override {
        if (m_disk && m_disk->handle != INVALID_HANDLE_VALUE) m_disk->ops->close(m_disk);
        qor_uninit_disk();
    }
    BACKUP_PARTITION_INFO* record(int64_t start, int64_t length) {
        auto* p = (BACKUP_PARTITION_INFO*)libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO));
        memset(p, 0, sizeof *p);
        p->start = p->on_image.start = UINT64(start);
        p->length = p->on_image.sectors = UINT64(length);
        p->end = UINT64(start + length - 1);
        p->vss_handle = INVALID_HANDLE_VALUE;
        p->on_image.letter = '?';
        return p;
    }
    BACKUP_PARTITION_INFO* add(const PartPlan& s) {
        BACKUP_PARTITION_INFO* p = record(s.start, s.length);
        p->disk = m_disk;
        p->ops = qor_get_part_operation();
        p->on_image.dev_num = s.dev_num;
        p->on_image.type = s.type;
        if (s.type == 0x0F) {
            p->on_image.flags = PART_FLAG_EXTENDED;
        } else {
            p->on_image.flags = s.dev_num >= 5 ? PART_FLAG_LOGICAL : 0;
            Source& src = m_sources.emplace_back(record(0, s.source_length));
            src->on_image.type = s.type;
            src->on_image.used_sectors = p->on_image.used_sectors = UINT64(s.used);
            const BYTE fs = s.type == 0x0C ? PART_TYPE_FAT32 : s.type;
            src->fs_type = src->probed_fs_type = libqordisk_file_system_type_get(fs);
            p->fs_type = p->probed_fs_type = src->fs_type;
            p->private_data = src.get();
        }
        EXPECT_EQ(qor_part_add(m_disk, p), 1);
        return p;
    }
    void add_all(const std::vector<PartPlan>& plans) {
        for (const PartPlan& s : plans) add(s);
    }
    BACKUP_PARTITION_INFO* dev(int n) const {
        for (auto* p = qor_disk_next_partition(m_disk, nullptr); p; p = qor_disk_next_partition(m_disk, p))
            if (qor_partition_is_active(p) && p->on_image.dev_num == n) return p;
        return nullptr;
    }
    std::vector<BACKUP_PARTITION_INFO*> active() const { return movetest::active(m_disk); }
    // Places P at start .. end; after the extended partition its logicals follow.
    int place(BACKUP_PARTITION_INFO* p, int64_t start, int64_t end) {
        return movetest::place(m_disk, p, start, end);
    }

    testkit::VirtualPC m_pc;
    std::vector<std::string> m_images;
    std::string m_image;
    _DISK_INFOMATION* m_disk = nullptr;
    std::vector<Source> m_sources;
};

// The mbr fixture's layout: FAT32, FAT16, and an extended partition whose logicals start 2,048 sectors
// after their table sectors.
const std::vector<PartPlan> kMbrLayout = {
    {1, 0x0C, 2048, 32768, 32768, 4000},   {2, 0x06, 34816, 20480, 20480, 300},
    {3, 0x0F, 55296, 92160 - 55296, 0, 0}, {5, 0x07, 57344, 16384, 16384, 6000},
    {6, 0x07, 75776, 16384, 16384, 6000},
};

TEST_F(Placement, MinimumAboveTheSourceLengthIsTheSourceLength) {
    make(400000);
    // An NTFS source whose used count exceeds its own length: the size cannot go below the source's.
    BACKUP_PARTITION_INFO* p = add({1, 0x07, 63, 16065 * 4 - 63, 16065 * 2, 16065 * 3});
    ASSERT_EQ(place(p, 63, 63 + 1000), 1);
    EXPECT_EQ(p->start, 63u);
    EXPECT_GE(p->length, UINT64(16065 * 2));
    EXPECT_EQ((p->end + 1) % kC, 0u);
}

TEST_F(Placement, NeighboursBoundTheMove) {
    make(400000);
    add({1, 0x07, 63, 16065 * 3 - 63, 16065 * 3, 1000});
    BACKUP_PARTITION_INFO* b = add({2, 0x07, 16065 * 3, 16065 * 3, 16065 * 3, 1000});
    add({3, 0x07, 16065 * 8, 16065 * 3, 16065 * 3, 1000});
    // Asked to grow over partition 3: it ends where 3 begins.
    ASSERT_EQ(place(b, 16065 * 3, 16065 * 10), 1);
    EXPECT_EQ(b->start, UINT64(16065 * 3));
    EXPECT_EQ(b->end, UINT64(16065 * 8 - 1));
    // Asked to start inside partition 1: the free stretch behind 1 is taken.
    ASSERT_EQ(place(b, 100, 16065 * 4), 1);
    EXPECT_EQ(b->start, UINT64(16065 * 3));
    // Free-space records do not block a move into free space.
    qor_alloc_freespace(m_disk);
    ASSERT_EQ(place(b, 16065 * 4, 16065 * 6 - 1), 1);
    EXPECT_EQ(b->start, UINT64(16065 * 4));
    EXPECT_EQ(b->end, UINT64(16065 * 6 - 1));
    qor_remove_freespace(m_disk);
}

TEST_F(Placement, FatKeepsToTheSizesOfItsType) {
    make(800000);
    UINT64 fat_min = 0, fat_max = 0;
    ASSERT_EQ(libqorfat_type_size_range(0x0C, &fat_min, &fat_max), 1);
    EXPECT_EQ(libqorfat_type_size_range(0x07, &fat_min, &fat_max), 0);
    ASSERT_EQ(libqorfat_type_size_range(0x0C, &fat_min, &fat_max), 1);
    // The same range the partition form gives when no volume can be read.
    BACKUP_PARTITION_INFO* probe = record(0, 100);
    probe->on_image.type = 0x0C;
    UINT64 bytes_min = 0, bytes_max = 0;
    ASSERT_EQ(libqorfat_get_size_range(probe, &bytes_min, &bytes_max), 1);
    EXPECT_EQ(bytes_min, fat_min * 512);
    EXPECT_EQ(bytes_max, fat_max * 512);
    libqorpub_xfree(probe);

    // A FAT32 of 160 MiB with little data cannot shrink below FAT32's smallest volume.
    BACKUP_PARTITION_INFO* p = add({1, 0x0C, 2048, 160 * kMiB, 160 * kMiB, 1000});
    ASSERT_EQ(place(p, 2048, 2048 + 1000), 1);
    EXPECT_GE(p->length, fat_min);
    EXPECT_LT(p->length, fat_min + UINT64(kC));
    // A FAT16 source smaller than FAT16's smallest volume is only moved, at its own length.
    UINT64 f16_min = 0;
    ASSERT_EQ(libqorfat_type_size_range(0x06, &f16_min, nullptr), 1);
    BACKUP_PARTITION_INFO* q = add({2, 0x06, 16065 * 20, int64_t(f16_min) - 100, int64_t(f16_min) - 100, 10});
    ASSERT_EQ(place(q, 16065 * 21, 16065 * 30), 1);
    EXPECT_EQ(q->length, f16_min - 100);
}

TEST_F(Placement, ExtendedPartitionKeepsItsLogicals) {
    make(160000);
    add_all(kMbrLayout);
    BACKUP_PARTITION_INFO* x = dev(3);
    // Asked for less than its logicals need (they keep 2,048 sectors from its start): it keeps room
    // for the last one.
    ASSERT_EQ(place(x, 105000, 138000), 1);
    ASSERT_NE(x->start, 55296u);
    const int64_t shift = int64_t(x->start) - 55296;
    EXPECT_EQ(dev(5)->start, UINT64(57344 + shift));
    EXPECT_EQ(dev(6)->end, UINT64(92159 + shift));
    EXPECT_LE(dev(6)->end, x->end);
    EXPECT_EQ(x->on_image.start, x->start);
    EXPECT_EQ(dev(5)->on_image.start, dev(5)->start);

    // Moved back by hand to 4,096 sectors later than laid out: the logicals follow.
    const UINT64 before5 = dev(5)->start;
    x->start += 2048;
    x->end += 2048;
    ASSERT_EQ(qor_adjust_logical_partitions(m_disk, x->on_image.start), 1);
    EXPECT_EQ(dev(5)->start, before5 + 2048);
    EXPECT_EQ(dev(5)->on_image.start, before5 + 2048);
    // A shift that would put a logical past X's end changes nothing.
    const UINT64 keep5 = dev(5)->start, keep6 = dev(6)->start;
    EXPECT_EQ(qor_adjust_logical_partitions(m_disk, x->start - (x->end - dev(6)->end) - 1), 0);
    EXPECT_EQ(dev(5)->start, keep5);
    EXPECT_EQ(dev(6)->start, keep6);
}

TEST_F(Placement, GeometryWithoutHeadsAndTheTablesLimits) {
    make(400000);
    // No geometry: 255 heads and 63 sectors per track, as the restore disk's construction takes.
    m_disk->disk_geometry.sectors_per_track = 0;
    m_disk->disk_geometry.tracks_per_cylinder = 0;
    m_disk->disk_geometry.sectors_per_cylinder = 0;
    BACKUP_PARTITION_INFO* p = add({1, 0x07, 63, 16065 * 3 - 63, 16065 * 3 - 63, 1000});
    ASSERT_EQ(place(p, 16065 * 5 + 7, 16065 * 9), 1);
    EXPECT_EQ(p->start, UINT64(16065 * 5));
    EXPECT_EQ(p->end, UINT64(16065 * 9 - 1));

    // A disk past 2^32 sectors: starts and lengths stay below what a table entry holds.
    m_disk->disk_geometry = {600000, 255, 63, 16065, 3ull << 32};
    ASSERT_EQ(place(p, (int64_t(1) << 32) + 100000, (int64_t(1) << 32) + 100000 + 16065 * 4), 1);
    EXPECT_LT(p->start, 1ull << 32);
    ASSERT_EQ(place(p, 16065, (int64_t(5) << 31)), 1);
    EXPECT_LT(p->length, 1ull << 32);
    EXPECT_LT(p->start, 1ull << 32);
}

TEST_F(Placement, RefusalsChangeNothing) {
    make(160000);
    add_all(kMbrLayout);
    ScriptedGui gui;
    struct Case {
        const char* name;
        int dev_num;
        int64_t start, end;
        bool physical = false;
    } cases[] = {
        {"negative start", 1, -5, 1000},
        {"end past the disk", 2, 34816, 160000},
        {"empty", 2, 5000, 4000},
        {"no room between neighbours", 2, 2048, 30000},
        {"a record of a physical disk", 1, 2048, 40000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BACKUP_PARTITION_INFO* p = dev(c.dev_num);
        if (c.physical) m_disk->disk_type = DEVICE_SATA;
        const BACKUP_PARTITION_INFO before = *p;
        BACKUP_PARTITION_INFO asked = *p;
        asked.start = UINT64(c.start);
        asked.end = UINT64(c.end);
        asked.length = UINT64(c.end - c.start + 1);
        p->start = asked.start, p->end = asked.end, p->length = asked.length;
        EXPECT_EQ(qor_move_resize_partition_normal(p), 0);
        // Left as asked, byte for byte: the caller sees its own request.
        EXPECT_EQ(memcmp(p, &asked, sizeof asked), 0);
        *p = before;
        m_disk->disk_type = DEVICE_RESTORE;
    }
    EXPECT_EQ(gui.reports(DLG_ERROR).size(), 1u);
}

// ---- random requests ----

// Lays the layout out on n sectors the way the restore disk's matched and scaled layouts do: in whole
// cylinders, a track before the first primary and every logical, lengths scaled by `scale` (never below
// the used sectors).
std::vector<PartPlan> lay_out(const std::vector<PartPlan>& src, double scale) {
    std::vector<PartPlan> out;
    int64_t pos = 0;
    size_t ext = SIZE_MAX;
    for (const PartPlan& s : src) {
        PartPlan d = s;
        if (s.type == 0x0F) {
            d.start = pos;
            ext = out.size();
            out.push_back(d);
            continue;
        }
        const int64_t want = std::max<int64_t>(int64_t(double(s.source_length) * scale), s.used + kT);
        const int64_t m = (want + kT + kC - 1) / kC * kC;
        const bool track = !(s.dev_num >= 2 && s.dev_num <= 4);
        d.start = track ? pos + kT : pos;
        d.length = track ? m - kT : m;
        pos += m;
        out.push_back(d);
    }
    if (ext != SIZE_MAX) out[ext].length = out.back().start + out.back().length - out[ext].start;
    return out;
}

const std::vector<PartPlan> kSystemLayout = {{1, 0x07, 2048, 129024, 129024, 40000}};
const std::vector<PartPlan> kResizeLayout = {
    {1, 0x0C, 2048, 160 * kMiB, 160 * kMiB, 2000},
    {2, 0x06, 2048 + 160 * kMiB, 64 * kMiB, 64 * kMiB, 500},
    {3, 0x0F, 2048 + 224 * kMiB, 162 * kMiB, 0, 0},
    {5, 0x07, 4096 + 224 * kMiB, 96 * kMiB, 96 * kMiB, 9000},
    {6, 0x07, 6144 + 320 * kMiB, 64 * kMiB, 64 * kMiB, 9000},
};

TEST_F(Placement, RandomRequestsStayOnTheDiskAndInTheTable) {
    struct Layout {
        const char* name;
        const std::vector<PartPlan>* plans;
        int64_t source_sectors;
    } layouts[] = {{"mbr", &kMbrLayout, 147456},
                   {"system", &kSystemLayout, 131072},
                   {"resize", &kResizeLayout, 1048576}};
    std::mt19937_64 random(19);
    struct Case {
        const Layout* layout;
        double scale;
        int64_t sectors;
    };
    std::vector<Case> cases;
    for (const Layout& layout : layouts)
        for (double scale : {1.6, 0.75}) {
            cases.push_back({&layout, scale, int64_t(double(layout.source_sectors) * scale) + 3 * kC});
            m_images.push_back(m_pc.add_disk(int(cases.size() - 1), uint64_t(cases.back().sectors) * 512));
        }
    m_pc.install();
    for (size_t i = 0; i < cases.size(); ++i) {
        {
            const Case& c = cases[i];
            SCOPED_TRACE(testing::Message() << c.layout->name << " x" << c.scale);
            const std::vector<PartPlan> plans = lay_out(*c.layout->plans, c.scale);
            const int64_t n = c.sectors;
            use(int(i));
            add_all(plans);
            ASSERT_LE(plans.back().start + plans.back().length, n);
            EXPECT_GT(movetest::random_requests(m_disk, m_image, n, random, 60), 15);
        }
    }
}

} // namespace
