// The disc plan over sparse image files: discs opened by capacity and the 4 GiB rule of disc 1, files
// rounded to whole sectors with room kept for the file system, discs never revisited, the refusals.
#include "BuilderApp.h"
#include "DiscPlan.h"
#include "builder_testutil.h"
#include "testhook.h"

using namespace buildertest;
namespace hook = qorui::testhook;

namespace {

// Sizes with MiB are binary and the plain literals below are decimal bytes, so 300 * MiB is
// 314572800, not 300000000. The margins of several cases depend on that.
constexpr UINT64 MiB = 1048576;
// Exactly 700 * MiB.
constexpr UINT64 kCd = 734003200;
// Lies above 4 GiB (4294967296), so on this disc the 4 GiB rule can stop disc 1 before its
// capacity does.
constexpr UINT64 kDvd = 4700000000;

// An empty discs list marks a refusal, while {{}} is a success with one disc that holds no image.
// box is read only for refusals, so the other rows leave it null.
struct PlanCase {
    const char* desc;
    UINT64 capacity;
    UINT64 recovery;
    std::vector<UINT64> sizes;     // UINT64(-1): a file that is not there
    std::vector<std::vector<int>> discs; // file indexes per disc; empty: the plan fails
    const char* box;               // the failure's box text
};

// With 300 MiB of recovery, two images of 2000000000 make 4314572800: under kDvd but over 4 GiB,
// so the second opens disc 2. In the case of the later small image, disc 1 holds 714572800 and
// could still take 10000000, yet the image follows its predecessor to disc 2. The case of bare
// sizes leaves 1000000 bytes free on disc 1, less than the file system needs, so disc 1 carries no
// image.
const PlanCase kCases[] = {
    {"no images: one bootable disc", kCd, 300 * MiB, {}, {{}}, nullptr},
    {"DVD: the second image would take disc 1 past 4 GiB", kDvd, 300 * MiB, {2000000000, 2000000000}, {{0}, {1}}, nullptr},
    {"CD: the third image joins disc 2", kCd, 300 * MiB, {400000000, 400000000, 100000000}, {{0}, {1, 2}}, nullptr},
    {"a later small image does not go back to disc 1", kCd, 300 * MiB, {400000000, 500000000, 10000000}, {{0}, {1, 2}},
     nullptr},
    {"the 4 GiB rule holds for disc 1 only", 8500000000, 300 * MiB, {3000000000, 2000000000, 2000000000},
     {{0}, {1, 2}}, nullptr},
    {"a disc below 4 GiB fills to its capacity", 4000000000, 0, {2000000000, 1990000000}, {{0, 1}}, nullptr},
    {"an image filling the disc less the file system's room", kCd, 300 * MiB, {kCd - 2 * MiB - 300 * MiB}, {{0}},
     nullptr},
    {"bare sizes fit, sectors and the file system's room do not", kCd, 300 * MiB,
     {kCd - 300 * MiB - 1000000}, {{}, {0}}, nullptr},
    {"an image larger than the disc", kCd, 300 * MiB, {100, kCd + 1}, {}, "File size > Cd size"},
    {"an image larger than the disc less the file system's room", kCd, 0, {kCd - MiB}, {}, "File size > Cd size"},
    {"an image that is not there", kCd, 300 * MiB, {100, UINT64(-1)}, {}, "D:\\image1.vyx doesn't exist"},
};

class DiscPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_app();
        m_d = m_pc.pc().add_drive('D');
        m_pc.install();
        hook::Reset();
    }
    // theApp is global and outlives the fixture, so a plan or image list left here would reach the
    // next test.
    void TearDown() override {
        theApp.FreeDiscPlan();
        theApp.m_arrImageFiles.RemoveAll();
        hook::Reset();
    }
    // Sparse images D:\image<i>.vyx of the sizes, listed in the application object.
    void images(const std::vector<UINT64>& sizes) {
        theApp.m_arrImageFiles.RemoveAll();
        for (size_t i = 0; i < sizes.size(); i++) {
            std::string name = "image" + std::to_string(i) + ".vyx";
            // The table's cases share one drive, so a file left by an earlier case would otherwise
            // stand in for the one meant to be missing.
            fs::remove(m_d + "/" + name);
            if (sizes[i] != UINT64(-1)) {
                testkit::write_file(m_d + "/" + name, "");
                fs::resize_file(m_d + "/" + name, sizes[i]);
            }
            // Entries are added even for a missing file, and as D: paths, whereas the files are
            // created through the host folder m_d.
            theApp.m_arrImageFiles.Add(CString(QString::fromStdString("D:\\" + name).toStdU16String().c_str()));
        }
    }
    BuilderPC m_pc;
    std::string m_d;
};

TEST_F(DiscPlanTest, Table) {
    for (const PlanCase& c : kCases) {
        SCOPED_TRACE(c.desc);
        // The log is counted per case, so it has to start empty.
        hook::Reset();
        hook::Push([](const hook::Modal& m) { m.window->done(IDOK); });
        images(c.sizes);
        theApp.m_u64DiscCapacity = c.capacity;
        theApp.m_u64RecoverySize = c.recovery;
        BOOL ok = BuildDiscPlan(theApp);
        std::vector<hook::LogEntry> log = hook::Log();
        if (c.discs.empty()) {
            EXPECT_FALSE(ok);
            // Nothing frees the plan between cases, so these checks also show that a refused build
            // leaves no earlier plan behind.
            EXPECT_EQ(theApp.m_nDiscCount, 0);
            EXPECT_EQ(theApp.m_ppDiscData, nullptr);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].text.toStdString(), c.box);
            EXPECT_EQ(log[0].type, 0u);
            continue;
        }
        EXPECT_TRUE(ok);
        EXPECT_TRUE(log.empty());
        // Stops the test before the loop could index past the plan's discs.
        ASSERT_EQ(theApp.m_nDiscCount, int(c.discs.size()));
        for (size_t d = 0; d < c.discs.size(); d++) {
            const CD_DISC_DATA* disc = theApp.m_ppDiscData[d];
            EXPECT_EQ(disc->bootable, d == 0) << d;
            ASSERT_EQ(disc->files.GetCount(), c.discs[d].size()) << d;
            for (size_t f = 0; f < c.discs[d].size(); f++)
                EXPECT_EQ(disc->files[f], theApp.m_arrImageFiles[size_t(c.discs[d][f])]) << d << " " << f;
        }
    }
}

// The summary lists each disc with the recovery console on disc 1 and its files; a new plan replaces
// the old one.
TEST_F(DiscPlanTest, SummaryAndRebuild) {
    images({2000000000, 2000000000});
    theApp.m_u64DiscCapacity = kDvd;
    theApp.m_u64RecoverySize = 300 * MiB;
    ASSERT_TRUE(BuildDiscPlan(theApp));
    EXPECT_EQ(std::u16string(DiscSummary(theApp).GetString()),
              u"Disc Summary:\n\nDisc 1:\t\tBootable OS, Recovery Wizard.\n\t\tD:\\image0.vyx\n\n"
              u"Disc 2:\t\tD:\\image1.vyx\n\n");
    // The two-disc plan is still in place here; capacity and recovery size stay as set above.
    images({});
    ASSERT_TRUE(BuildDiscPlan(theApp));
    EXPECT_EQ(theApp.m_nDiscCount, 1);
    EXPECT_EQ(std::u16string(DiscSummary(theApp).GetString()),
              u"Disc Summary:\n\nDisc 1:\t\tBootable OS, Recovery Wizard.\n\n");
}

} // namespace
