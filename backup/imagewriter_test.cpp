// The image writer over real files in temporary folders: volume layout, the split rule and its limits,
// run lists across volumes, completion order, boot fields, overwrite jobs and write failures. Every
// snapshot is read back through an independent reader of the format (imagewriter_testutil.h).
#include "imagewriter.h"
#include "gui_testutil.h"
#include "image_init.h"
#include "image_misc.h"
#include "imagewriter_testutil.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wtest;

namespace {

constexpr INT64 kMiB = 1 << 20;
// Stands for a job without a practical size limit: 4,294,967,295 is the largest 32-bit value, far
// above what these tests write. Jobs with this default therefore split only for another reason,
// such as the count of unit-info records.
constexpr INT64 kNoLimit = 4294967295LL;

// The boot-configuration survey as a test scripts it.
struct SurveyScript {
    // Maps a disk to the start sector of its boot manager's partition. A disk that is absent from
    // the map is answered as one without a boot configuration, so an empty script means no disk
    // boots.
    std::map<_DISK_INFOMATION*, UINT64> boot; // disks with a boot configuration
    // Runs before the lookup, at the moment the writer asks for the survey. A test uses it to fill
    // a partition's boot fields, as the real survey does, or to look at the files on the disk
    // halfway through the completion.
    std::function<void(_DISK_INFOMATION*)> on_call;
    int calls = 0;
};
// Global because IMAGE_WRITER_SURVEY is a plain function pointer that gets a disk and an output,
// with no room for a test's own context.
SurveyScript g_survey;

// Counts the call even when the disk has no boot configuration, so calls tells how many disks the
// writer asked about. When the answer is 0, *start is left as the writer set it.
int scripted_survey(_DISK_INFOMATION* disk, UINT64* start) {
    ++g_survey.calls;
    if (g_survey.on_call) g_survey.on_call(disk);
    auto it = g_survey.boot.find(disk);
    if (it == g_survey.boot.end()) return 0;
    *start = it->second;
    return 1;
}

// The names are sorted because readdir gives them in no fixed order and the tests compare whole
// vectors. A folder that cannot be opened gives an empty list.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Takes regular files only, by name and full bytes. Comparing two of these maps shows a changed,
// missing or extra file at once, but a directory does not appear in them and has to be checked on
// its own.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> m;
    for (const std::string& n : listing(dir)) {
        struct stat st {};
        if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            m[n] = testkit::read_file(dir + "/" + n);
    }
    return m;
}

// Gives 0 for a file that cannot be found, which would satisfy a check that a volume is below its
// limit. The tests that use it therefore also read the volumes back.
uint64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// One writer job in a folder of its own (or a given host folder), reporting to a scripted channel.
struct Job {
    // The member order matters here: own is declared before host_dir, so the temporary folder
    // exists when its path is taken. The setup keeps pointers into the folder string, the gui and
    // the disk list, so a Job must stay where it was built and the Disks must outlive it.
    explicit Job(Disks& disks, INT64 max = kNoLimit, int first = 0, const std::string& host = "")
        : host_dir(host.empty() ? own.path() : host) {
        folder = win(host_dir) + u"\\";
        s.folder = folder.c_str();
        s.basename = u"vxbackup";
        s.comment = u"test snapshot";
        s.disks = disks.head;
        s.max_file_size = max;
        s.compress_level = 1;
        s.kind = 1;
        s.first_volume = first;
        s.max_inner_seq = -1;
        // Room for four worst-case frames, 4 x 0x21000 = 540,672 bytes. A partition of a few
        // megabytes of random data thus fills the buffer several times, so the tests cover writing
        // it out in the middle of a partition as well as at its end.
        s.write_buffer_bytes = 4 * VYX_FRAME_WORST;
        s.gui = &gui.record;
        s.msg_buffer = gui.buffer;
        s.reported = &gui.reported;
        s.survey = scripted_survey;
    }
    // The body runs before the members are destroyed, so the writer still finds the gui and the
    // strings its setup pointed to. Releasing closes an open volume but leaves its file; a test
    // that expects the files gone has to call image_writer_abort first.
    ~Job() { image_writer_release(&w); }
    // Runs the first two calls of the required order. Tests that must change the writer's state
    // between them, or that expect the first one to fail, call image_writer_init directly.
    int start() {
        if (image_writer_init(&w, &s) != 0) return -1;
        return open_first_volume(&w);
    }
    Snapshot snap() const { return Snapshot(host_dir, s.first_volume); }
    bool reported(const std::u16string& part) const { return gui.any_report_contains(part); }

    testkit::TempDir own;
    std::string host_dir;
    std::u16string folder;
    ScriptedGui gui;
    IMAGE_WRITER_SETUP s{};
    IMAGE_WRITER w;
};

class WriterTest : public ::testing::Test {
protected:
    // Clears the script before each test of the fixture. The callbacks capture local variables of
    // their test by reference, so one left over from an earlier test would reach into variables
    // that no longer exist.
    void SetUp() override { g_survey = SurveyScript{}; }
};

// ---- layout of one snapshot ----

TEST_F(WriterTest, OneVolumeSnapshotHoldsEveryRecordAndReadsBack) {
    Disks d;
    _DISK_INFOMATION* disk = d.add_disk(2000000, 0x12345678);
    BACKUP_PARTITION_INFO* p1 = d.add_part(disk, 2048, 4096, 0x07);
    BACKUP_PARTITION_INFO* p2 = d.add_part(disk, 8192, 2048, 0x0B);
    BACKUP_PARTITION_INFO* p3 = d.add_part(disk, 20000, 100, 0x07);
    p3->selected = FALSE; // not stored
    p2->on_image.part_signature = 777;
    p2->on_image.parent_seq = 3;
    p2->on_image.parent_time = 0x1234;
    p2->on_image.parent_first_vol = p2->on_image.parent_first_vol2 = 2;

    // The first volume is 3 although the folder is empty: the writer takes the number it is given
    // and does not look for gaps. The file name and the volume fields below must therefore say 3
    // while the volume count is 1.
    Job j(d, kNoLimit, 3);
    j.s.kind = 2;
    j.s.valid_image = TRUE;
    j.s.storage_signature = 0xABCD;
    j.s.max_inner_seq = 4;
    const std::string c1 = random_bytes(4096 * 512, 1), c2 = patterned_bytes(2048);
    // The sizes are chosen for the unit count. r1 holds 1000 + 600 + 96 = 1696 sectors, so
    // floor(1696 / 256) + 1 = 7 units; r2 holds 5 + 300 = 305 sectors, so 2 units. The gaps
    // between runs are not stored.
    const std::vector<flat_run> r1 = {{0, 1000}, {1500, 600}, {4000, 96}}, r2 = {{10, 5}, {100, 300}};
    ASSERT_EQ(j.start(), 0);
    // With true the run list is written before the units, as for a self-contained partition; with
    // false it follows them, as for a dependent one. The offsets checked further down depend on
    // this order.
    ASSERT_EQ(store(&j.w, p1, c1, r1, true), 0);
    ASSERT_EQ(store(&j.w, p2, c2, r2, false), 0);
    ASSERT_EQ(image_writer_complete(&j.w), 0);
    EXPECT_EQ(j.gui.record.error_count, 0u);
    EXPECT_EQ(listing(j.host_dir), std::vector<std::string>{"vxbackup3.vyx"});

    Snapshot s = j.snap();
    const Volume& v = s.vol(3);
    EXPECT_EQ(v.h32(0x6e), 3u); // volume
    EXPECT_EQ(v.h32(0x76), 3u); // first_vol
    EXPECT_EQ(v.h32(0x7a), 3u); // main_vol
    EXPECT_EQ(v.header_total_vol(), 1u);
    EXPECT_EQ(v.h32(0x72), 2u);      // kind
    EXPECT_EQ(v.h32(0x7e), 5u);      // inner_seq: highest loaded plus 1
    EXPECT_EQ(v.h32(0x1d), 0xABCDu); // the storage's signature
    EXPECT_EQ(v.h32(0x62), 1u);      // num_disks
    EXPECT_EQ(v.h32(0x4a), 1u);      // compression
    EXPECT_EQ(v.last_vol(), 1u);
    EXPECT_EQ(v.tailer_total_vol(), 1u);
    EXPECT_EQ(v.unit_info_count(), 2u);

    const std::vector<PartRec> parts = s.parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start(), 2048u);
    EXPECT_EQ(parts[1].start(), 8192u);
    EXPECT_EQ(s.image(parts[0]), expected_image(c1, r1));
    EXPECT_EQ(s.image(parts[1]), expected_image(c2, r2));
    for (uint32_t i = 0; i < 2; ++i) {
        const UnitInfo ui = unit_info(v, i);
        EXPECT_EQ(parts[i].start_vol(), 3u);
        EXPECT_EQ(parts[i].end_vol(), 3u);
        EXPECT_EQ(parts[i].unit_info_index(), i);
        // The frames of a partition lie back to back, so within a single volume the stored bytes
        // equal the span from data_start to data_end. For a partition that crosses volumes the
        // spans would have to be added up.
        EXPECT_EQ(parts[i].stored_bytes(), ui.data_end - ui.data_start);
    }
    EXPECT_EQ(parts[0].plain_bytes(), 131072u * (1696 / 256 + 1));
    EXPECT_EQ(parts[1].plain_bytes(), 131072u * 2);
    // A run takes 8 bytes in the list, and the first partition has three of them.
    EXPECT_EQ(parts[0].run_bytes(), 24u);
    // A self-contained partition's run list precedes its units, a dependent one's follows them.
    EXPECT_EQ(parts[0].run_offset() + 24, unit_info(v, 0).data_start);
    EXPECT_EQ(parts[1].run_offset(), unit_info(v, 1).data_end);
    EXPECT_EQ(parts[0].self_contained(), 1u);
    EXPECT_EQ(parts[1].self_contained(), 0u);
    EXPECT_EQ(parts[1].u32(0x8f), 777u); // part_signature
    EXPECT_EQ(parts[1].u32(0x93), 3u);   // parent_seq
    EXPECT_EQ(parts[1].u32(0x97), 0x1234u);
    EXPECT_EQ(parts[1].u32(0x9b), 2u);
    EXPECT_EQ(parts[1].u32(0x9f), 2u);
    // The trailing copy of the disk area names the same partitions.
    EXPECT_EQ(trailing_disks(v)[0].parts.size(), 2u);
}

TEST_F(WriterTest, BaselineWithoutStorageTakesItsSignatureFromTheClock) {
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 1000);
    Job j(d);
    // A baseline without loaded storage must not pick this value up. The signature has to come
    // from the clock instead, which the test proves by bracketing it between a time taken before
    // the start and one taken after the completion.
    j.s.storage_signature = 5; // not loaded: ignored
    const __time64_t before = _time64(nullptr);
    ASSERT_EQ(j.start(), 0);
    ASSERT_EQ(store(&j.w, p, patterned_bytes(1000), {{0, 1000}}), 0);
    ASSERT_EQ(image_writer_complete(&j.w), 0);
    Snapshot snap = j.snap();
    const Volume& v = snap.vol(0);
    EXPECT_GE(v.h32(0x1d), (uint32_t)before);
    EXPECT_LE(v.h32(0x1d), (uint32_t)_time64(nullptr));
    EXPECT_EQ(v.h32(0x7e), 0u); // inner_seq of a baseline
}

TEST_F(WriterTest, UnitsCoverTheStreamWithZeroPadding) {
    struct Case {
        DWORD sectors;
        uint64_t units;
    };
    // The unit count is floor(S / 256) + 1, so a stream that is an exact multiple of a unit still
    // gets one more unit of zeros: 256 sectors take 2 units and 512 take 3. An empty stream takes
    // 1 unit, while 300 sectors round up to 2.
    for (const Case c : {Case{0, 1}, Case{256, 2}, Case{300, 2}, Case{512, 3}, Case{1000, 4}}) {
        SCOPED_TRACE(c.sectors);
        Disks d;
        BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 1024);
        Job j(d);
        const std::string content = random_bytes(1024 * 512, c.sectors);
        std::vector<flat_run> runs;
        // An empty stream is described by an empty run list, which takes 0 bytes in the image, and
        // not by a run of length 0.
        if (c.sectors) runs.push_back({0, c.sectors});
        ASSERT_EQ(j.start(), 0);
        ASSERT_EQ(store(&j.w, p, content, runs), 0);
        ASSERT_EQ(image_writer_complete(&j.w), 0);
        Snapshot s = j.snap();
        const PartRec r = s.parts()[0];
        EXPECT_EQ(r.run_bytes(), c.sectors ? 8u : 0u);
        EXPECT_EQ(r.plain_bytes(), 131072u * c.units);
        const std::string st = s.stream(r);
        ASSERT_EQ(st.size(), 131072u * c.units);
        EXPECT_EQ(st.substr(0, c.sectors * 512ull), content.substr(0, c.sectors * 512ull));
        // Looks at everything behind the last stored sector. For 1000 sectors the stream is 4 x
        // 131,072 = 524,288 bytes, of which 512,000 are data, so the last 12,288 bytes must be
        // zero.
        EXPECT_EQ(st.find_first_not_of('\0', c.sectors * 512ull), std::string::npos) << "padding not zero";
    }
}

TEST_F(WriterTest, CommentIsCutToItsLimitAndStoredTwice) {
    const std::u16string long_text(600, u'x');
    struct Case {
        const WCHAR* comment;
        uint32_t bytes;
    };
    // The byte counts include a two-byte terminator: "Hello" takes 5 x 2 + 2 = 12, and 600
    // characters are cut to 512 and take 1026. An empty comment is still stored, as its terminator
    // alone, whereas a null comment stores nothing and leaves offset and size 0.
    for (const Case c : {Case{nullptr, 0}, Case{u"", 2}, Case{u"Hello", 12}, Case{long_text.c_str(), 1026}}) {
        SCOPED_TRACE(c.bytes);
        Disks d;
        BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 100);
        Job j(d);
        j.s.comment = c.comment;
        ASSERT_EQ(j.start(), 0);
        ASSERT_EQ(store(&j.w, p, patterned_bytes(100), {{0, 100}}), 0);
        ASSERT_EQ(image_writer_complete(&j.w), 0);
        Snapshot snap = j.snap();
        const Volume& v = snap.vol(0);
        EXPECT_EQ(v.h32(0x5a), c.bytes);
        // The leading comment starts right behind the 610-byte header, so its offset is the same
        // for every non-null comment.
        EXPECT_EQ(v.h64(0x52), c.bytes ? 610u : 0u);
        EXPECT_EQ(v.t32(0x228), c.bytes);
        if (!c.bytes) {
            EXPECT_EQ(v.t64(0x220), 0u);
            continue;
        }
        std::u16string text(c.comment);
        text = text.substr(0, 512);
        std::string want((const char*)text.c_str(), text.size() * 2);
        want += std::string(2, '\0');
        EXPECT_EQ(v.b.substr(610, c.bytes), want);
        EXPECT_EQ(v.b.substr(v.t64(0x220), c.bytes), want);
        EXPECT_EQ(v.t64(0x220) + c.bytes, v.tail()); // the trailing comment ends at the tailer
    }
}

// ---- the split rule ----

TEST_F(WriterTest, IncompressibleDataSplitsIntoVolumesBelowTheLimit) {
    Disks d;
    _DISK_INFOMATION* disk = d.add_disk(2000000, 9);
    // 6144 sectors are 3 MiB of random data, which does not compress. Two such partitions in
    // volumes below 1 MiB need at least six volumes, so the splits fall inside both partitions.
    BACKUP_PARTITION_INFO* p1 = d.add_part(disk, 2048, 6144);
    BACKUP_PARTITION_INFO* p2 = d.add_part(disk, 10000, 6144);
    p2->on_image.parent_seq = 0; // self-contained: parent fields 0
    p2->on_image.part_signature = 4242;
    Job j(d, kMiB);
    const std::string c1 = random_bytes(6144 * 512, 11), c2 = random_bytes(6144 * 512, 12);
    const std::vector<flat_run> r = {{0, 6144}};
    ASSERT_EQ(j.start(), 0);
    ASSERT_EQ(store(&j.w, p1, c1, r), 0);
    ASSERT_EQ(store(&j.w, p2, c2, r), 0);
    ASSERT_EQ(image_writer_complete(&j.w), 0);

    Snapshot s = j.snap();
    const int n = s.total();
    ASSERT_GE(n, 6);
    EXPECT_EQ(listing(j.host_dir).size(), (size_t)n);
    for (int v = 0; v < n; ++v) {
        SCOPED_TRACE(v);
        EXPECT_LT(file_size(s.path(v)), (uint64_t)kMiB);
        const Volume& vv = s.vol(v);
        EXPECT_EQ(vv.h32(0x6e), (uint32_t)v);
        EXPECT_EQ(vv.h32(0x76), 0u);
        EXPECT_EQ(vv.h32(0x7a), 0u);
        // The total is stored at the two ends of the snapshot: in the header of the first volume,
        // written at completion, and in the tailer of the last. The volumes between keep 0 in both
        // places, since the total was not known when they were closed.
        EXPECT_EQ(vv.header_total_vol(), v == 0 ? (uint32_t)n : 0u);
        EXPECT_EQ(vv.last_vol(), v == n - 1 ? 1u : 0u);
        EXPECT_EQ(vv.tailer_total_vol(), v == n - 1 ? (uint32_t)n : 0u);
        // The checksum is set so that the words it covers add up to 0. The check is repeated for
        // every volume, which includes the first one, whose header was rewritten with a new total
        // and so needed a fresh checksum.
        EXPECT_EQ(word_sum(vv.b, 0, 608), 0u);
        EXPECT_EQ(word_sum(vv.b, vv.tail(), 600), 0u);
    }
    const std::vector<PartRec> parts = s.parts();
    EXPECT_EQ(s.image(parts[0]), c1);
    EXPECT_EQ(s.image(parts[1]), c2);
    EXPECT_EQ(parts[0].start_vol(), 0u);
    EXPECT_GT(parts[0].end_vol(), 0u);
    EXPECT_EQ(parts[1].end_vol(), (uint32_t)n - 1);

    // A middle volume opened during the first partition shows the records as they were then.
    bool seen = false;
    // Finds a volume that was opened before the second partition queued a unit, which its
    // plain_bytes of 0 shows. The search begins at volume 1, which starts in the middle of the
    // first partition's 3 MiB, so that partition's count must be above 0 and below its final
    // value.
    for (int v = 1; v < n - 1 && !seen; ++v) {
        const std::vector<DiskRec> lead = leading_disks(s.vol(v));
        const PartRec& a = lead[0].parts[0];
        const PartRec& b = lead[0].parts[1];
        if (b.plain_bytes() != 0) continue;
        seen = true;
        EXPECT_GT(a.plain_bytes(), 0u);
        EXPECT_LT(a.plain_bytes(), parts[0].plain_bytes());
        // The first partition is self-contained, so its run list of one run was on the disk before
        // its units, and a later volume's leading area already names it. The second partition's
        // list did not exist yet.
        EXPECT_EQ(a.run_bytes(), 8u);
        EXPECT_EQ(b.run_bytes(), 0u);
        EXPECT_EQ(b.start_vol(), 0u);
        EXPECT_EQ(b.u32(0x8f), 4242u); // fields set before the job stand
    }
    EXPECT_TRUE(seen);
}

TEST_F(WriterTest, RunListsCrossVolumesAndUnitInfoRecordsStayRight) {
    Disks d;
    _DISK_INFOMATION* disk = d.add_disk(4000000, 3, u"SMALL", 1);
    BACKUP_PARTITION_INFO* p1 = d.add_part(disk, 100, 80000);
    BACKUP_PARTITION_INFO* p2 = d.add_part(disk, 100000, 80000);
    const std::string content = patterned_bytes(80000);
    std::vector<flat_run> runs;
    // 40,000 runs of one sector, each followed by a gap of one, take 320,000 bytes as a list. That
    // is more than the 262,144-byte volume limit, so the list cannot fit into one volume, whatever
    // else that volume holds.
    for (DWORD k = 0; k < 40000; ++k) runs.push_back({2 * k, 1});
    Job j(d, 256 * 1024);
    ASSERT_EQ(j.start(), 0);
    ASSERT_EQ(store(&j.w, p1, content, runs, true), 0);
    ASSERT_EQ(store(&j.w, p2, content, runs, false), 0);
    ASSERT_EQ(image_writer_complete(&j.w), 0);

    Snapshot s = j.snap();
    const int n = s.total();
    const std::vector<PartRec> parts = s.parts();
    for (const PartRec& p : parts) {
        EXPECT_EQ(p.run_bytes(), 320000u);
        const std::vector<flat_run> back = s.runs(p);
        ASSERT_EQ(back.size(), runs.size());
        EXPECT_TRUE(
            std::equal(back.begin(), back.end(), runs.begin(), [](const flat_run& a, const flat_run& b) {
                return a.Begin == b.Begin && a.Number == b.Number;
            }));
        EXPECT_EQ(s.image(p), expected_image(content, runs));
    }
    // The first list spans volumes before any unit; the second starts after the units of its partition.
    EXPECT_EQ(parts[0].run_vol(), 0u);
    EXPECT_GE(parts[0].start_vol(), 1u);
    // The dependent partition's list starts where its units ended or later. As it is larger than a
    // volume it must run on into another one, so it cannot begin in the last.
    EXPECT_GE(parts[1].run_vol(), parts[1].end_vol());
    EXPECT_LT(parts[1].run_vol(), (uint32_t)n - 1);
    // Each volume lists exactly the partitions that have units (or ended) in it, in partition order.
    for (int v = 0; v < n; ++v) {
        SCOPED_TRACE(v);
        // Collects the partitions whose range from start_vol to end_vol includes this volume. A
        // volume that holds nothing but a piece of a run list expects no record at all.
        std::vector<uint32_t> expect;
        for (const PartRec& p : parts)
            if ((int)p.start_vol() <= v && v <= (int)p.end_vol())
                expect.push_back((uint32_t)(&p - parts.data()));
        ASSERT_EQ(s.vol(v).unit_info_count(), expect.size());
        for (size_t i = 0; i < expect.size(); ++i) {
            const PartRec& p = parts[expect[i]];
            // unit_info_index names the record in the partition's first volume. In a later volume
            // the partition was already being written when the volume began, so its record must be
            // the first one there, at position 0.
            EXPECT_EQ((int)p.start_vol() == v ? p.unit_info_index() : 0u, i);
        }
        EXPECT_LT(file_size(s.path(v)), 256u * 1024);
    }
}

TEST_F(WriterTest, LastUnitEndingAtTheVolumeLimitLeavesAnEmptyRecordInTheNextVolume) {
    const std::string content = patterned_bytes(1000);
    const std::vector<flat_run> runs = {{0, 1000}};
    // A first run without limit shows where the split rule would fire after the last unit.
    INT64 limit = 0;
    {
        Disks d;
        BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 1000);
        Job j(d);
        ASSERT_EQ(j.start(), 0);
        ASSERT_EQ(store(&j.w, p, content, runs), 0);
        ASSERT_EQ(image_writer_complete(&j.w), 0);
        Snapshot snap = j.snap();
        const Volume& v = snap.vol(0);
        const UnitInfo ui = unit_info(v, 0);
        const uint64_t comment = v.h32(0x5a), area = v.data_start() - 610 - comment;
        // Adds up what the writer counts after the fourth unit: one 92-byte unit-info record, the
        // comment, four location entries of 8 bytes, the disk area, the remaining fixed bytes and
        // the room for one more unit. That room is 0x21000 + 8 = 135,176 bytes, although no
        // further unit follows here.
        limit = (INT64)(ui.data_end + 92 + comment + 8 * 4 + area + VYX_NEXT_UNIT_ROOM + 601);
    }
    // The rule ends a volume when the counted size reaches the limit. With a limit equal to the
    // sum the volume ends right after the last unit; with one byte more it stays open and the
    // snapshot is a single volume.
    for (const INT64 max : {limit, limit + 1}) {
        SCOPED_TRACE(max - limit);
        Disks d;
        BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 1000);
        Job j(d, max);
        ASSERT_EQ(j.start(), 0);
        ASSERT_EQ(store(&j.w, p, content, runs), 0);
        ASSERT_EQ(image_writer_complete(&j.w), 0);
        Snapshot s = j.snap();
        const PartRec r = s.parts()[0];
        EXPECT_EQ(s.image(r), content);
        if (max == limit + 1) {
            EXPECT_EQ(s.total(), 1);
            continue;
        }
        ASSERT_EQ(s.total(), 2);
        EXPECT_EQ(r.start_vol(), 0u);
        // The split happens while the last frame is queued, before the partition is ended. Its
        // end_vol is therefore the new volume, which gets a record without location entries whose
        // data range is empty and lies at the volume's data start.
        EXPECT_EQ(r.end_vol(), 1u);
        const Volume& v1 = s.vol(1);
        ASSERT_EQ(v1.unit_info_count(), 1u);
        const UnitInfo ui = unit_info(v1, 0);
        EXPECT_EQ(ui.loc_bytes, 0u);
        EXPECT_EQ(ui.loc_offset, 0u);
        EXPECT_EQ(ui.data_start, v1.data_start());
        EXPECT_EQ(ui.data_end, v1.data_start());
        EXPECT_LT((INT64)file_size(s.path(0)), max);
    }
}

// Every sector of the image partition, read through its operation table.
std::string read_through_reader(BACKUP_PARTITION_INFO* p) {
    // Reads 1000 sectors at a time, with a shorter last read. As 1000 is no multiple of the 256
    // sectors in a unit, the reads begin in the middle of units and cross their borders.
    std::string img(p->length * 512, '\0');
    EXPECT_EQ(p->ops->open(p, FALSE), 0);
    for (UINT64 s = 0; s < p->length; s += 1000) {
        const DWORD n = (DWORD)std::min<UINT64>(1000, p->length - s);
        EXPECT_EQ(p->ops->read_sectors(p, s, n, &img[s * 512]), (INT)n) << "sector " << s;
    }
    p->ops->close(p);
    return img;
}

// The image partitions of the storage's snapshot i, in walk order.
std::vector<BACKUP_PARTITION_INFO*> reader_parts(_STORAGE_DATA_* st, DWORD i) {
    std::vector<BACKUP_PARTITION_INFO*> v;
    // An index past the loaded snapshots gives an empty list, so a load that found too little
    // fails the caller's check of the size instead of reading past the vector.
    if (i >= st->snap_count) return v;
    for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(st->snap_vector[i]); d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            v.push_back(p);
    return v;
}

// Limits just above what the volume would reach if the next item took only a unit's plain size, and just
// above the end of a run list that a partition's first unit follows: every volume still stays below.
TEST_F(WriterTest, VolumesStayBelowTheLimitWhateverTheNextItemTakes) {
    const std::string ca = random_bytes(768 * 512, 31), cb = random_bytes(768 * 512, 32);
    // 767 sectors give floor(767 / 256) + 1 = 3 units, the last one a sector short of full. With
    // 768 there would be a fourth unit made of zeros, which compresses well and would not press
    // against the limit.
    const std::vector<flat_run> runs = {{0, 767}}; // 3 units each, the last one short
    // Builds fresh disks and a fresh folder for each limit, so no record or volume of an earlier
    // round is carried over. A failed ASSERT leaves the lambda and not the test, so the remaining
    // limits are still tried.
    auto run = [&](INT64 max, Snapshot* out) {
        Disks d;
        _DISK_INFOMATION* disk = d.add_disk(100000, 1, u"M", 1);
        BACKUP_PARTITION_INFO* a = d.add_part(disk, 100, 768);
        BACKUP_PARTITION_INFO* b = d.add_part(disk, 1000, 768);
        testkit::TempDir dir;
        Job j(d, max, 0, dir.path());
        ASSERT_EQ(j.start(), 0);
        ASSERT_EQ(store(&j.w, a, ca, runs), 0);
        ASSERT_EQ(store(&j.w, b, cb, runs), 0);
        ASSERT_EQ(image_writer_complete(&j.w), 0);
        Snapshot s(dir.path(), 0);
        const std::vector<PartRec> parts = s.parts();
        EXPECT_EQ(s.image(parts[0]), expected_image(ca, runs));
        EXPECT_EQ(s.image(parts[1]), expected_image(cb, runs));
        for (int v = 0; v < s.total(); ++v) EXPECT_LT((INT64)file_size(s.path(v)), max) << "volume " << v;
        if (out) *out = s;
    };
    Snapshot dry("", 0);
    run(kNoLimit, &dry);
    const Volume& v = dry.vol(0);
    const uint64_t c = v.h32(0x5a), area = v.data_start() - 610 - c;
    const std::vector<PartRec> parts = dry.parts();
    std::vector<INT64> limits;
    // After unit k of the volume (k + 1 entries), with r unit-info records done.
    for (uint32_t k = 0; k + 1 < 6; ++k) {
        // The first three units belong to the first partition, whose record is still open, so no
        // record is complete. From the fourth unit on one is. The sum below uses r + 1 because the
        // open record is written as well when the volume closes.
        const uint32_t r = k < 3 ? 0 : 1;
        // A unit normally ends where the next location entry starts. Unit 2 is the exception: the
        // second partition's run list lies between it and unit 3, so its end is taken from the
        // first partition's unit-info record.
        const uint64_t end = k == 2 ? unit_info(v, 0).data_end : v.h64(v.loc_table_offset() + 8 * (k + 1));
        // Counts the next unit with its plain 131,072 bytes. Random data makes a frame larger than
        // that, so a split rule that counted the plain size would let the frame in and the closed
        // volume would pass the limit. Counting the worst case ends the volume in time.
        limits.push_back((INT64)(end + 92 * (r + 1) + c + 8 * (k + 1) + area + COMPRESS_UNIT_SIZE + 601 + 1));
    }
    // Just past the second partition's run list, with the first partition's 3 units before it.
    limits.push_back((INT64)(parts[1].run_offset() + 8 + 92 * 2 + c + 8 * 3 + area + 601 + 1001));
    for (const INT64 max : limits) {
        SCOPED_TRACE(max);
        run(max, nullptr);
    }
}

TEST_F(WriterTest, AVolumeHoldsAtMost44UnitInfoRecords) {
    Disks d;
    _DISK_INFOMATION* disk = d.add_disk(4000000, 1);
    std::vector<BACKUP_PARTITION_INFO*> parts;
    // Fifty small partitions of one unit each, in a job without a practical size limit, so only
    // the record table can end the first volume. Partition 43 takes the last of its 44 records,
    // and partition 44 starts the next volume with index 0.
    for (int i = 0; i < 50; ++i) parts.push_back(d.add_part(disk, 100 + 100ull * i, 16));
    Job j(d);
    ASSERT_EQ(j.start(), 0);
    std::vector<std::string> data;
    for (int i = 0; i < 50; ++i) {
        data.push_back(random_bytes(16 * 512, 100 + i));
        ASSERT_EQ(store(&j.w, parts[i], data[i], {{0, 8}}), 0);
    }
    ASSERT_EQ(image_writer_complete(&j.w), 0);
    Snapshot s = j.snap();
    ASSERT_EQ(s.total(), 2);
    EXPECT_EQ(s.vol(0).unit_info_count(), 44u);
    EXPECT_EQ(s.vol(1).unit_info_count(), 6u);
    const std::vector<PartRec> recs = s.parts();
    ASSERT_EQ(recs.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].start_vol(), i < 44 ? 0u : 1u);
        EXPECT_EQ(recs[i].unit_info_index(), (uint32_t)(i < 44 ? i : i - 44));
        EXPECT_EQ(s.image(recs[i]), expected_image(data[i], {{0, 8}}));
    }
    // The snapshot is also loaded through the image reader, because the test's own reader would
    // not notice a limit that only the real one enforces.
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    ASSERT_EQ(libqorimg_load_image2(st, j.folder.c_str(), u"vxbackup", TRUE), 0);
    const std::vector<BACKUP_PARTITION_INFO*> back = reader_parts(st, 0);
    ASSERT_EQ(back.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(read_through_reader(back[i]) == expected_image(data[i], {{0, 8}})) << i;
    libqorimg_unload_image(st);
}

// Stores `units` all-zero units of a partition with its run list after them, as a dependent partition's,
// in volumes that hold one unit each: n units take n + 1 volumes (the split after the last unit opens one
// more, where the run list goes).
int one_unit_per_volume(Job& j, BACKUP_PARTITION_INFO* p, DWORD units) {
    p->on_image.self_contained = 1; // a baseline's: the reader needs no parent
    // Matches the run list written below: 256 x (units - 1) sectors need floor(S / 256) + 1 =
    // units unit frames, which is the number queued. With any other length the unit count would be
    // refused.
    p->on_image.used_sectors = 256ull * (units - 1);
    if (image_writer_init(&j.w, &j.s) != 0) return -1;
    // Must be set between the two calls: the smallest size is worked out from the comment and disk
    // list that image_writer_init has taken over, and open_first_volume already goes by the limit.
    // A volume of this size has room for one worst-case unit.
    j.w.max_file_size = image_writer_min_volume_size(&j.w);
    if (open_first_volume(&j.w) != 0) return -1;
    std::vector<BYTE> unit(COMPRESS_UNIT_SIZE), frame(VYX_FRAME_WORST);
    // One frame of a zero unit is made once and queued again for every unit, which keeps hundreds
    // of volumes cheap to write.
    const DWORD n = make_frame(unit.data(), 2, false, frame.data());
    int rc = image_writer_begin_partition(&j.w, p);
    for (DWORD u = 0; rc == 0 && u < units; ++u) rc = image_writer_put_frame(&j.w, p, frame.data(), n);
    if (rc == 0) rc = image_writer_end_partition(&j.w, p);
    image_run_vector* v = to_vector({{0, 256 * (units - 1)}});
    if (rc == 0) rc = write_part_run_list(&j.w, p, v);
    // Released whatever rc says, as the vector belongs to the caller; the calls around it are
    // skipped after a failure.
    libqorpub_release_image_run_vector(v);
    if (rc == 0) rc = image_writer_complete(&j.w);
    return rc;
}

TEST_F(WriterTest, ASnapshotNeverHasMoreVolumesThanAReaderAccepts) {
    {
        Disks d;
        BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(1000000, 1, u"M", 0), 63, 256 * 511);
        Job j(d);
        // 511 units need 512 volumes, the highest number allowed, because the split after the last
        // unit opens one more. With 512 units, further down, the same step would need volume
        // number 513 and the job is refused.
        ASSERT_EQ(one_unit_per_volume(j, p, 511), 0) << qor_to_utf8(j.gui.buffer);
        Snapshot s = j.snap();
        EXPECT_EQ(s.total(), 512);
        EXPECT_EQ(s.vol(511).tailer_total_vol(), 512u);
        EXPECT_EQ(s.stream(s.parts()[0]).size(), 511u * 131072);
        EXPECT_EQ(s.vol(511).unit_info_count(), 1u);
        EXPECT_EQ(unit_info(s.vol(511), 0).loc_bytes, 0u); // the split after the last unit
        // The reader takes 512 volumes and the record without units.
        _STORAGE_DATA_* st = libqorimg_get_storage_data();
        ASSERT_EQ(libqorimg_load_image2(st, j.folder.c_str(), u"vxbackup", TRUE), 0);
        const std::vector<BACKUP_PARTITION_INFO*> back = reader_parts(st, 0);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(read_through_reader(back[0]) == std::string(256 * 511 * 512ull, '\0'));
        libqorimg_unload_image(st);
    }
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(1000000, 1, u"M", 0), 63, 256 * 512);
    Job j(d);
    // A file that is not part of the job. After the refused job has deleted its hundreds of
    // volumes, this must be what is left.
    testkit::write_file(j.host_dir + "/keep.txt", "mine");
    EXPECT_EQ(one_unit_per_volume(j, p, 512), -1);
    EXPECT_TRUE(j.reported(u"more than 512 volumes"));
    EXPECT_GT(j.gui.record.error_count, 0u);
    image_writer_abort(&j.w);
    EXPECT_EQ(listing(j.host_dir), std::vector<std::string>{"keep.txt"});
}

TEST_F(WriterTest, TheLocationTableGrowsPastItsFirstBuffer) {
    // 131,072 bytes of location buffer hold 16,384 entries of 8 bytes, so 17,084 units pass that
    // size by 700 and the entries already collected must survive the growth.
    constexpr DWORD kUnits = 16384 + 700; // the first buffer holds 16,384 entries
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(8000000, 1, u"M", 0), 63, 256 * kUnits);
    Job j(d);
    ASSERT_EQ(j.start(), 0);
    std::vector<BYTE> unit(COMPRESS_UNIT_SIZE), frame(VYX_FRAME_WORST);
    const DWORD n = make_frame(unit.data(), 2, false, frame.data());
    ASSERT_EQ(image_writer_begin_partition(&j.w, p), 0);
    for (DWORD u = 0; u < kUnits; ++u) ASSERT_EQ(image_writer_put_frame(&j.w, p, frame.data(), n), 0);
    ASSERT_EQ(image_writer_end_partition(&j.w, p), 0);
    image_run_vector* v = to_vector({{0, 256 * (kUnits - 1)}});
    ASSERT_EQ(write_part_run_list(&j.w, p, v), 0);
    libqorpub_release_image_run_vector(v);
    ASSERT_EQ(image_writer_complete(&j.w), 0);
    Snapshot s = j.snap();
    const Volume& vol = s.vol(0);
    const UnitInfo ui = unit_info(vol, 0);
    ASSERT_EQ(ui.loc_bytes, 8u * kUnits);
    for (DWORD u = 0; u < kUnits; ++u)
        ASSERT_EQ(vol.h64(vol.loc_table_offset() + 8ull * u), ui.data_start + (uint64_t)u * n) << u;
    EXPECT_EQ(ui.data_end, ui.data_start + (uint64_t)kUnits * n);
    EXPECT_EQ(s.parts()[0].plain_bytes(), 131072ull * kUnits);
}

TEST_F(WriterTest, AVolumeSizeThatCannotHoldOneUnitIsRefused) {
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 2000);
    Job j(d);
    ASSERT_EQ(image_writer_init(&j.w, &j.s), 0);
    // The least size depends on the comment and the disk list, and the second job uses the same
    // ones, so the value holds for both. It is not checked until open_first_volume, which is why
    // init succeeds here and the limit is lowered afterwards.
    const INT64 least = image_writer_min_volume_size(&j.w);
    j.w.max_file_size = least - 1;
    EXPECT_EQ(open_first_volume(&j.w), -1);
    EXPECT_TRUE(j.reported(u"too small"));
    image_writer_abort(&j.w);
    EXPECT_TRUE(listing(j.host_dir).empty());

    // The least size works, and every volume stays below it.
    Job k(d, least);
    const std::string content = random_bytes(2000 * 512, 5);
    ASSERT_EQ(k.start(), 0);
    ASSERT_EQ(store(&k.w, p, content, {{0, 2000}}), 0);
    ASSERT_EQ(image_writer_complete(&k.w), 0);
    Snapshot s = k.snap();
    EXPECT_EQ(s.image(s.parts()[0]), content);
    for (int v = 0; v < s.total(); ++v) EXPECT_LT((INT64)file_size(s.path(v)), least);
}

TEST_F(WriterTest, JobsThatCannotBeReadBackAreRefusedAtTheStart) {
    {
        Disks d; // nothing selected
        BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 100);
        p->selected = FALSE;
        Job j(d);
        // The file bears the name the job's own volume 0 would have. As init fails before a volume
        // is created, the abort has nothing of its own to delete and must leave this file alone.
        testkit::write_file(j.host_dir + "/vxbackup0.vyx", "someone else's");
        EXPECT_EQ(image_writer_init(&j.w, &j.s), -1);
        EXPECT_TRUE(j.reported(u"No partition is selected"));
        image_writer_abort(&j.w); // no volume was created: nothing is deleted
        EXPECT_EQ(listing(j.host_dir), std::vector<std::string>{"vxbackup0.vyx"});
    }
    {
        Disks d; // 25 disks
        for (int i = 0; i < 25; ++i) d.add_part(d.add_disk(100000, i), 63, 100);
        Job j(d);
        EXPECT_EQ(image_writer_init(&j.w, &j.s), -1);
        EXPECT_TRUE(j.reported(u"at most 24"));
    }
    {
        Disks d; // a name longer than 600 characters
        d.add_part(d.add_disk(100000, 1), 63, 100);
        Job j(d);
        // The base name alone reaches the limit of 600 characters, so with the folder, the number
        // and the extension the volume's name is too long.
        const std::u16string base(600, u'b');
        j.s.basename = base.c_str();
        EXPECT_EQ(j.start(), -1);
        EXPECT_TRUE(listing(j.host_dir).empty());
    }
}

TEST_F(WriterTest, PartitionsMustCarryExactlyTheirUnits) {
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 1000);
    BACKUP_PARTITION_INFO* q = d.add_part(d.add_disk(100000, 2), 63, 1000);
    Job j(d);
    ASSERT_EQ(j.start(), 0);
    std::vector<BYTE> unit(COMPRESS_UNIT_SIZE), frame(VYX_FRAME_WORST);
    const DWORD n = make_frame(unit.data(), 2, false, frame.data());
    EXPECT_EQ(image_writer_put_frame(&j.w, p, frame.data(), n), -1); // not begun
    // 512 sectors need floor(512 / 256) + 1 = 3 units. The list is written before the units, so
    // the writer knows the expected count by the time the partition ends.
    image_run_vector* v = to_vector({{0, 512}});
    ASSERT_EQ(write_part_run_list(&j.w, p, v), 0);
    ASSERT_EQ(image_writer_begin_partition(&j.w, p), 0);
    EXPECT_EQ(write_part_run_list(&j.w, q, v), -1);                   // inside another partition's units
    // 16 bytes are the frame's own overhead, which leaves nothing for the compressed data. The
    // refused frame does not count as a unit, nor does the one queued before the partition was
    // begun.
    EXPECT_EQ(image_writer_put_frame(&j.w, p, frame.data(), 16), -1); // no data in the frame
    ASSERT_EQ(image_writer_put_frame(&j.w, p, frame.data(), n), 0);
    ASSERT_EQ(image_writer_put_frame(&j.w, p, frame.data(), n), 0);
    // The earlier refusals have already been reported, and the flag keeps later errors from being
    // shown. Without the reset the message about the unit count would not reach the scripted
    // channel.
    j.gui.reported = 0;                                 // show the next engine error too
    EXPECT_EQ(image_writer_end_partition(&j.w, p), -1); // 512 sectors need 3 units
    EXPECT_TRUE(j.reported(u"units were written"));
    libqorpub_release_image_run_vector(v);
}

// ---- completion ----

TEST_F(WriterTest, TotalVolIsWrittenOnlyAfterTheFinalRecordsAreOnTheDisk) {
    Disks d;
    _DISK_INFOMATION* disk = d.add_disk(2000000, 0x01020304);
    BACKUP_PARTITION_INFO* p = d.add_part(disk, 2048, 6144);
    Job j(d, kMiB);
    const std::string content = random_bytes(6144 * 512, 21);
    std::string seen_header;
    // The survey is asked while the final disk area is being prepared, so the callback sees the
    // first volume just before it is completed. It keeps the 610 header bytes as they are on the
    // disk at that moment.
    g_survey.on_call = [&](_DISK_INFOMATION*) {
        seen_header = testkit::read_file(j.snap().path(0)).substr(0, 610);
    };
    ASSERT_EQ(j.start(), 0);
    ASSERT_EQ(store(&j.w, p, content, {{0, 6144}}), 0);
    ASSERT_EQ(image_writer_complete(&j.w), 0);
    ASSERT_EQ(g_survey.calls, 1);
    // While the final records were being written the header was still the provisional one: total_vol 0
    // (which a reader refuses for a main volume), an intact checksum and a valid leading disk table.
    ASSERT_EQ(seen_header.size(), 610u);
    EXPECT_EQ(le32(seen_header, 0x5e), 0u);
    EXPECT_EQ(word_sum(seen_header, 0, 608), 0u);
    Snapshot s = j.snap();
    const Volume& v0 = s.vol(0);
    // The leading disk table has the same offset before and after the rewrite. The provisional
    // header thus points at a place that stays valid, whichever of the two headers is on the disk.
    EXPECT_EQ(le64(seen_header, 0x66), v0.h64(0x66));
    EXPECT_GT(s.total(), 1);
    EXPECT_EQ(v0.h64(0x66) + 253, v0.data_start()); // the leading table ends the leading area
    EXPECT_EQ(s.image(s.parts()[0]), content);
}

TEST_F(WriterTest, BootFieldsAreFilledOnlyInTheCompletedFirstVolume) {
    Disks d;
    _DISK_INFOMATION* a = d.add_disk(2000000, 0xA1A2A3A4);
    _DISK_INFOMATION* b = d.add_disk(2000000, 0xB1B2B3B4, nullptr);
    BACKUP_PARTITION_INFO* pa = d.add_part(a, 2048, 3000);
    BACKUP_PARTITION_INFO* pb = d.add_part(b, 63, 3000);
    // Only disk a gets a boot configuration. Disk b is asked about as well but answered with 0, so
    // the two disks show both results: boot kind 2 with a partition start, and boot kind 1 with
    // the signature alone.
    g_survey.boot[a] = 2048;
    g_survey.on_call = [&](_DISK_INFOMATION* disk) {
        if (disk != a) return;
        pa->on_image.boot_fields.bcd_flag = 1;
        pa->on_image.boot_fields.bcd_entry_index[0] = 1;
        pa->on_image.boot_fields.bcd_osdevice_start[0] = 0;
    };
    Job j(d, kMiB);
    ASSERT_EQ(j.start(), 0);
    ASSERT_EQ(store(&j.w, pa, random_bytes(3000 * 512, 1), {{0, 3000}}), 0);
    ASSERT_EQ(store(&j.w, pb, random_bytes(3000 * 512, 2), {{0, 3000}}), 0);
    ASSERT_EQ(image_writer_complete(&j.w), 0);
    EXPECT_EQ(g_survey.calls, 2);

    Snapshot s = j.snap();
    ASSERT_GT(s.total(), 1);
    const std::vector<DiskRec> lead = leading_disks(s.vol(0));
    ASSERT_EQ(lead.size(), 2u);
    EXPECT_EQ(lead[0].boot_kind(), 2u);
    EXPECT_EQ(lead[0].mbr_signature(), 0xA1A2A3A4u);
    EXPECT_EQ(lead[0].boot_part_start(), 2048u);
    EXPECT_EQ(lead[0].parts[0].u32(0xaf), 1u); // bcd_flag
    EXPECT_EQ(lead[0].parts[0].u32(0xb3), 1u); // bcd_entry_index[0]
    EXPECT_EQ(lead[1].boot_kind(), 1u);
    EXPECT_EQ(lead[1].mbr_signature(), 0xB1B2B3B4u);
    EXPECT_EQ(lead[1].boot_part_start(), 0u);
    // The length is given so that the terminating zero takes part in the comparison. Disk b was
    // added without a name, so the whole field of 33 bytes must be zero.
    EXPECT_EQ(lead[0].raw.substr(0x24, 14), std::string("QOR TEST DISK\0", 14));
    EXPECT_EQ(lead[1].raw.substr(0x24, 33), std::string(33, '\0'));
    // The disk's signature is stored at byte 440 of the boot sector in little-endian order, so
    // 0xA1A2A3A4 appears as A4 A3 A2 A1. The copy in the image covers the first 63 sectors of the
    // disk.
    EXPECT_EQ(s.vol(0).b.substr(lead[0].mbr_offset(), 63 * 512).substr(440, 4), "\xA4\xA3\xA2\xA1");
    // Every other copy was written before completion.
    for (int v = 0; v < s.total(); ++v) {
        std::vector<std::vector<DiskRec>> copies = {trailing_disks(s.vol(v))};
        // The leading area of volume 0 is left out, as it is the one copy that gets the final
        // fields.
        if (v) copies.push_back(leading_disks(s.vol(v)));
        for (const auto& c : copies)
            for (const DiskRec& r : c) {
                EXPECT_EQ(r.boot_kind(), 0u);
                EXPECT_EQ(r.mbr_signature(), 0u);
            }
    }
    // The rewritten area has the size of the first one: the data start it leads to is unchanged.
    EXPECT_EQ(s.vol(0).h64(0x66) + 2 * 253, s.vol(0).data_start());
}

// ---- overwrite jobs ----

// A folder holding two earlier snapshots (volumes 0..k and k+1).
struct OlderChain {
    testkit::TempDir dir;
    std::map<std::string, std::string> files;
    // The first round stores 2 MiB of random data, which takes several volumes of at most 1 MiB,
    // and the second round a small snapshot behind it. The checks are EXPECT because a constructor
    // cannot use ASSERT, which returns from its function.
    OlderChain() {
        for (int round = 0; round < 2; ++round) {
            Disks d;
            BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(2000000, 7), 2048, 4096);
            const int first = image_writer_first_volume(win(dir.path()).c_str(), u"vxbackup", FALSE);
            Job j(d, kMiB, first, dir.path());
            EXPECT_EQ(j.start(), 0);
            EXPECT_EQ(store(&j.w, p, random_bytes((round ? 100 : 4096) * 512, 70 + round),
                            {{0, round ? 100u : 4096u}}),
                      0);
            EXPECT_EQ(image_writer_complete(&j.w), 0);
        }
        files = contents(dir.path());
    }
};

TEST_F(WriterTest, OverwriteReplacesTheOlderChainOnlyOnceTheNewSnapshotIsComplete) {
    OlderChain old;
    ASSERT_GE(old.files.size(), 4u);
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(2000000, 8), 2048, 2000);
    Job j(d, kMiB, 0, old.dir.path());
    j.s.overwrite = TRUE;
    const std::string content = random_bytes(2000 * 512, 99);
    ASSERT_EQ(j.start(), 0);
    ASSERT_EQ(store(&j.w, p, content, {{0, 2000}}), 0);
    // Until completion the older chain is untouched and the new volumes have temporary names.
    std::map<std::string, std::string> now = contents(old.dir.path());
    // A missing file also fails here: looking it up in the map adds an empty entry, which differs
    // from the older volume's bytes.
    for (const auto& [name, bytes] : old.files) EXPECT_EQ(now[name], bytes) << name;
    EXPECT_TRUE(now.count("vxbackup0.vyx.tmp"));
    // The leading zero makes this no volume name, so the replacement has to leave it in place even
    // though it begins with the base name.
    testkit::write_file(old.dir.file("vxbackup01.vyx"), "not a volume name the writer gives");
    ASSERT_EQ(image_writer_complete(&j.w), 0);
    image_writer_abort(&j.w); // nothing to delete after completion

    Snapshot s(old.dir.path(), 0);
    const int n = s.total();
    ASSERT_GE(n, 2);
    std::vector<std::string> want;
    // The listing must match exactly. It thus shows that older volumes with numbers above the new
    // last one are gone, and that no temporary file, put-aside volume or swap journal remains.
    for (int v = 0; v < n; ++v) want.push_back("vxbackup" + std::to_string(v) + ".vyx");
    want.push_back("vxbackup01.vyx");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(old.dir.path()), want);
    EXPECT_EQ(s.image(s.parts()[0]), content);
    EXPECT_EQ(s.vol(n - 1).last_vol(), 1u);
}

TEST_F(WriterTest, AFailedOverwriteLeavesTheOlderChainAsItWas) {
    // The first round gives up before completion, when the new volumes exist under temporary
    // names. The second fails during the replacement itself, when older volumes may already have
    // been put aside and have to be put back.
    for (int how = 0; how < 2; ++how) {
        SCOPED_TRACE(how ? "the older volumes cannot be replaced" : "the job fails");
        OlderChain old;
        Disks d;
        BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(2000000, 8), 2048, 2000);
        Job j(d, kMiB, 0, old.dir.path());
        j.s.overwrite = TRUE;
        ASSERT_EQ(j.start(), 0);
        ASSERT_EQ(store(&j.w, p, random_bytes(2000 * 512, 98), {{0, 2000}}), 0);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (how == 1) {
            // An older volume held open without delete sharing cannot be renamed.
            held = qor_file_open(win(old.dir.path() + "/vxbackup1.vyx").c_str(), 0);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            EXPECT_EQ(image_writer_complete(&j.w), -1);
            EXPECT_TRUE(j.reported(u"vxbackup1.vyx"));
        }
        image_writer_abort(&j.w);
        // Closed after the abort, so the cleanup too has to work while the older volume is still
        // held.
        qor_file_close(held);
        EXPECT_EQ(contents(old.dir.path()), old.files);
    }
}

// ---- write failures ----

// Older volumes 0 and 1 and a file of the user's in a folder; the job's first volume is 2.
struct FolderWithOlderVolumes {
    testkit::TempDir dir;
    std::map<std::string, std::string> before;
    // The contents are plain text because the choice of the first volume goes by file names.
    // Volumes 0 and 1 are taken, so the job starts at 2.
    FolderWithOlderVolumes() {
        testkit::write_file(dir.file("vxbackup0.vyx"), "older volume 0");
        testkit::write_file(dir.file("vxbackup1.vyx"), "older volume 1");
        testkit::write_file(dir.file("notes.txt"), "user file");
        before = contents(dir.path());
    }
};

TEST_F(WriterTest, AVolumeThatCannotBeCreatedFailsTheJobAndDeletesOnlyItsVolumes) {
    FolderWithOlderVolumes f;
    // A directory does not count as a volume, so the job still starts at 2 and meets the obstacle
    // when it splits. By then volume 2 is finished, and the abort has to delete it as well.
    ASSERT_EQ(mkdir(f.dir.file("vxbackup3.vyx").c_str(), 0755), 0); // in the way of the second volume
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(2000000, 1), 2048, 6144);
    Job j(d, kMiB, image_writer_first_volume(win(f.dir.path()).c_str(), u"vxbackup", FALSE), f.dir.path());
    ASSERT_EQ(j.s.first_volume, 2);
    ASSERT_EQ(j.start(), 0);
    EXPECT_EQ(store(&j.w, p, random_bytes(6144 * 512, 3), {{0, 6144}}), -1);
    EXPECT_GT(j.gui.record.error_count, 0u);
    EXPECT_FALSE(j.gui.questions().empty()); // the open was offered for retry (and cancelled)
    EXPECT_TRUE(j.reported(u"vxbackup3.vyx"));
    image_writer_abort(&j.w);
    EXPECT_EQ(contents(f.dir.path()), f.before);
    // The map of contents leaves directories out, so the one in the way is checked separately: the
    // cleanup must not have removed it although it bears the name of a volume the job tried to
    // create.
    struct stat st {};
    EXPECT_EQ(stat(f.dir.file("vxbackup3.vyx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Runs in a child process whose file-size limit makes a volume write fail part-way (see the test below).
TEST(WriterChild, WritesUnderAFileSizeLimit) {
    const char* dir = getenv("QOR_WRITER_CHILD_DIR");
    if (!dir) GTEST_SKIP() << "runs only as the child of FailedWriteDeletesOnlyTheJobsVolumes";
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(2000000, 1), 2048, 16384);
    // The volume limit of 64 MiB is far above the 8 MiB of data, so the writer does not split and
    // the process's file-size limit is what stops the write.
    Job j(d, 64 * kMiB, 2, dir);
    ASSERT_EQ(j.start(), 0);
    EXPECT_EQ(store(&j.w, p, random_bytes(16384 * 512, 4), {{0, 16384}}), -1);
    EXPECT_GT(j.gui.record.error_count, 0u);
    image_writer_abort(&j.w);
}

TEST_F(WriterTest, FailedWriteDeletesOnlyTheJobsVolumes) {
    FolderWithOlderVolumes f;
    // The limit applies to a whole process, so it is set in a child and the other tests are not
    // affected. The child then starts the test program again with a single test selected.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Both the ignored signal and the file-size limit survive the exec. With the default
        // action the signal would end the process at the failing write, before the writer could
        // report an error and clean up.
        signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        rlimit lim{3u << 20, 3u << 20};
        setrlimit(RLIMIT_FSIZE, &lim);
        // Tells the child's test where to work. Without the variable that test would skip itself,
        // the child would exit with 0 and nothing would have been tried.
        setenv("QOR_WRITER_CHILD_DIR", f.dir.path().c_str(), 1);
        execl("/proc/self/exe", "writer-child", "--gtest_filter=WriterChild.WritesUnderAFileSizeLimit",
              nullptr);
        // Reached only when the exec failed. _exit ends the child without running destructors or
        // exit handlers of the copied test process, and 127 fails the check of the exit status in
        // the parent.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(contents(f.dir.path()), f.before);
}

// ---- the image reader ----

TEST_F(WriterTest, TheImageReaderReadsWhatTheWriterWrote) {
    testkit::TempDir dir;
    std::vector<flat_run> base_runs;
    for (DWORD k = 0; k < 3000; ++k) base_runs.push_back({3 * k, 2}); // a run list across volumes
    const std::string base = random_bytes(9000 * 512, 61);
    std::string changed = base;
    // Three changed ranges with 3 + 200 + 10 = 213 sectors. They overlap stored runs as well as
    // gaps of the baseline, so a read has to take some sectors from the increment and others from
    // its parent.
    const std::vector<flat_run> inc_runs = {{5, 3}, {4000, 200}, {8990, 10}};
    for (const flat_run& r : inc_runs)
        changed.replace(r.Begin * 512ull, r.Number * 512ull, random_bytes(r.Number * 512ull, r.Begin));
    uint32_t base_time = 0, signature = 0;
    for (int round = 0; round < 2; ++round) {
        Disks d;
        BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(2000000, 5), 2048, 9000);
        Job j(d, kMiB, image_writer_first_volume(win(dir.path()).c_str(), u"vxbackup", FALSE), dir.path());
        // The second round links the increment to the baseline: the storage signature and the
        // creation time come from the baseline's header on the disk, and the parent's first volume
        // is 0. The highest inner sequence so far is 0, so the new snapshot gets 1.
        if (round == 1) {
            j.s.kind = 2;
            j.s.valid_image = TRUE;
            j.s.storage_signature = signature;
            j.s.max_inner_seq = 0;
            p->on_image.part_signature = 0x5150;
            p->on_image.parent_seq = 0;
            p->on_image.parent_time = base_time;
            p->on_image.parent_first_vol = p->on_image.parent_first_vol2 = 0;
        } else {
            p->on_image.part_signature = 0x5150;
        }
        ASSERT_EQ(j.start(), 0);
        ASSERT_EQ(
            round == 0 ? store(&j.w, p, base, base_runs, true) : store(&j.w, p, changed, inc_runs, false), 0);
        ASSERT_EQ(image_writer_complete(&j.w), 0);
        if (round == 0) {
            Snapshot s(dir.path(), 0);
            ASSERT_GT(s.total(), 2);
            base_time = s.vol(0).h32(0x21);
            signature = s.vol(0).h32(0x1d);
        }
    }
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    ASSERT_EQ(libqorimg_load_image2(st, (win(dir.path()) + u"\\").c_str(), u"vxbackup", TRUE), 0);
    ASSERT_EQ(st->snap_count, 2u);
    // Both start from the stored image and not from base, because sectors outside the baseline's
    // runs read as zero. Sector 8 lies in a gap and stays zero in both snapshots; sector 5 lies in
    // a gap too, but the increment stores it, so it has data in the second.
    std::string want[2] = {expected_image(base, base_runs), expected_image(base, base_runs)};
    for (const flat_run& r : inc_runs)
        want[1].replace(r.Begin * 512ull, r.Number * 512ull, changed, r.Begin * 512ull, r.Number * 512ull);
    for (DWORD i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        _DISK_INFOMATION* disks = libqorimg_get_image_disks_list(st->snap_vector[i]);
        ASSERT_NE(disks, nullptr);
        BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disks, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->start, 2048u);
        EXPECT_TRUE(read_through_reader(p) == want[i]);
    }
    libqorimg_unload_image(st);
}

// ---- unit frames and the folder scan ----

TEST_F(WriterTest, StoredCrcIsWrittenWhenAsked) {
    Disks d;
    BACKUP_PARTITION_INFO* p = d.add_part(d.add_disk(100000, 1), 63, 600);
    Job j(d);
    const std::string content = random_bytes(600 * 512, 8);
    ASSERT_EQ(j.start(), 0);
    ASSERT_EQ(store(&j.w, p, content, {{0, 600}}, true, 2, true), 0);
    ASSERT_EQ(image_writer_complete(&j.w), 0);
    Snapshot s = j.snap();
    EXPECT_EQ(s.image(s.parts()[0], true), content);
}

TEST(WriterScan, VolumesOfTheBaseNameAreCountedByTheirNumbers) {
    testkit::TempDir dir;
    // Besides the two that count, each name breaks one rule: a leading zero, a letter after the
    // digits, no digits, a minus sign, a number above 2,147,483,647, another base name, or text
    // before or after the name. The upper-case name counts because case is ignored.
    for (const char* name :
         {"vxbackup0.vyx", "VXBACKUP4.VYX", "vxbackup04.vyx", "vxbackup12a.vyx", "vxbackup.vyx",
          "vxbackup-3.vyx", "vxbackup99999999999.vyx", "vxbackup2147483648.vyx", "other5.vyx",
          "vxbackup6.vyx.tmp", "vxbackup8.vyx.old", "avxbackup9.vyx"})
        testkit::write_file(dir.file(name), "x");
    // A folder with a valid volume name. If it counted, the next first volume would be 8 instead
    // of 5.
    ASSERT_EQ(mkdir(dir.file("vxbackup7.vyx").c_str(), 0755), 0);
    const std::u16string folder = win(dir.path());
    EXPECT_EQ(image_writer_scan_volumes(folder.c_str(), u"vxbackup"), (std::vector<int>{0, 4}));
    EXPECT_EQ(image_writer_scan_volumes((folder + u"\\").c_str(), u"VxBackup"), (std::vector<int>{0, 4}));
    EXPECT_EQ(image_writer_first_volume(folder.c_str(), u"vxbackup", FALSE), 5);
    EXPECT_EQ(image_writer_first_volume(folder.c_str(), u"vxbackup", TRUE), 0);
    EXPECT_EQ(image_writer_first_volume(folder.c_str(), u"none", FALSE), 0);
    // The highest number a volume can have. Adding 1 would overflow the signed 32-bit range, so
    // the answer must be -1 and not a negative or repeated volume number.
    testkit::write_file(dir.file("vxbackup2147483647.vyx"), "x");
    EXPECT_EQ(image_writer_first_volume(folder.c_str(), u"vxbackup", FALSE), -1);
}

} // namespace
