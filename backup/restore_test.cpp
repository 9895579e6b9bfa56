// The restore job on the standard virtual PC: snapshots taken with the backup job and written back onto
// their partition, onto whole disks and as clones, checked against the disk images with Debian's tools.
#include "restore_testutil.h"

#include "QorBakStrings.h"
#include "imagefile_read.h"
#include "move_testutil.h"
#include "partition.h"
#include "restoredisk.h"
#include "win_disk.h"

#include <cstring>
#include <functional>
#include <sstream>
#include <tuple>

using namespace rtest;

namespace {

// Registered while the program's globals are initialized, so it is in place before main runs the
// tests. GoogleTest owns the object and deletes it at the end; the pointer is kept only to give
// the call a place at namespace scope.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new FileSystems);

// The fixture's partitions (the mbr disk, \\.\PHYSICALDRIVE1).
constexpr DWORD kMbrDisk = 1;
// Starts and lengths count sectors of 512 bytes. D: ends where E: begins, 2048 + 81920 = 83968,
// and E: ends at 83968 + 16384 = 100352, where the extended partition starts; F: is a logical
// partition 2048 sectors further in.
constexpr UINT64 kFat32Start = 2048, kFat32Sectors = 81920;  // D:
constexpr UINT64 kFat16Start = 83968, kFat16Sectors = 16384; // E:
constexpr UINT64 kNtfsStart = 102400, kNtfsSectors = 16384;  // F:

std::u16string text_of(int index) {
    return QorBakString(index);
}

// A job channel with short waits after table reloads, answering questions by script.
struct RestoreTest : ::testing::Test {
    // Members are destroyed in reverse order, so the machine outlives the channel and everything
    // declared after it. The message-box handler set in SetUp captures this and reads questions
    // and answers, so it must not be called once the fixture is gone.
    Machine m;
    JobChannel ch;
    testkit::TempDir tmp;
    std::vector<std::u16string> questions; // Abort/Retry/Ignore questions, in order
    std::deque<int> answers;               // IDRETRY, IDIGNORE, IDABORT; IDABORT when empty

    void SetUp() override {
        qor_restore_set_waits(0, 0);
        // Stands in for the user at every message box of the job. The low four bits of the type
        // hold the button set, so icon flags do not disturb the test. OK-only boxes get IDOK and
        // other sets get IDCANCEL; only Abort/Retry/Ignore boxes are recorded in questions and use
        // up an answer.
        ch.on_box = [this](const std::u16string& text, UINT type) -> int {
            if ((type & 0xF) == MB_ABORTRETRYIGNORE) {
                questions.push_back(text);
                // A question beyond the script is answered with Abort, so an unexpected failure
                // ends the job instead of being retried for ever. Tests that want an abort may
                // therefore leave answers empty.
                if (answers.empty()) return IDABORT;
                int a = answers.front();
                answers.pop_front();
                return a;
            }
            return (type & 0xF) == MB_OK ? IDOK : IDCANCEL;
        };
    }
    // GoogleTest calls this even when a fatal assertion has left the test body early, so the image
    // and the disk records loaded by a failed test do not reach the next one.
    void TearDown() override {
        libqorimg_unload_image(libqorimg_get_storage_data());
        qor_uninit_disk();
    }

    // Restores the snapshot's partition at start onto the live partition at the same place.
    JobEnd restore_partition(SNAP_DATA* snap, UINT64 start, _RESTORE_SETTING_& r, DWORD disk = kMbrDisk) {
        // The destination is scanned anew for each restore. A disk that is not found gives a null
        // dest_part; as this function returns a value it can only use EXPECT, so the job is
        // started all the same and has to cope with the null record.
        _DISK_INFOMATION* d = scan_disk(disk);
        r.image_path = u"K:\\backup\\";
        r.image_basename = u"vxbackup";
        r.psnap = snap;
        r.image_part = image_part_at(snap, start);
        r.dest_part = d ? part_at(d, start) : nullptr;
        // Copying by sector puts each restored sector back at its old number, which the
        // comparisons with first_difference rely on.
        r.by_sector = 1;
        EXPECT_NE(r.image_part, nullptr);
        EXPECT_NE(r.dest_part, nullptr);
        // The job reads the request through its pointer until its end message and writes its
        // outputs there. That is why r comes from the caller by reference: the caller looks at
        // r.result and the counters afterwards.
        return run_job(ch, [&] { return QorStartRestoration(&r); });
    }
};

// ---- Round trip: three snapshots, a damaged partition, each snapshot restored in turn ----

struct FsCase {
    const char* name;
    bool ntfs;
    UINT64 start, sectors;
};

class RoundTrip : public RestoreTest, public ::testing::WithParamInterface<FsCase> {
protected:
    // Empty until the test body sets it, since the machine's paths belong to the test. Both
    // helpers below work on this image, so it must be assigned before the first call of either.
    std::string disk;
    const FsCase& fs() const { return GetParam(); }

    // Gives the whole content of a file on the partition, or "<missing>". The NTFS helper also
    // needs the partition's length and a temporary folder, while the FAT one finds its way from
    // the start sector alone.
    std::string file(const std::string& name) {
        return fs().ntfs ? ntfs_file(disk, fs().start, fs().sectors, name, tmp.path())
                         : fat_file(disk, fs().start, name);
    }
    void put(const std::string& name, const std::string& bytes) {
        if (fs().ntfs)
            ntfs_put(disk, fs().start, fs().sectors, name, bytes, tmp.path());
        else
            fat_put(disk, fs().start, name, bytes);
    }
};

// Takes three snapshots with changes to the files in between and keeps a copy of the partition for
// each. Then it damages the partition and restores each snapshot, comparing the used sectors, the
// file system's consistency and three files with the copy kept for that snapshot.
TEST_P(RoundTrip, EverySnapshotComesBackWithItsFiles) {
    disk = m.disk_path(kMbrDisk);
    const std::string readme = fs().ntfs ? "readme.txt" : "README.TXT";
    const std::string other = fs().ntfs ? "big.bin" : "DATA/ONE.BIN";

    // What a restore of one snapshot must bring back. States are pushed in the order of the
    // snapshots, so states[k] belongs to snaps[k].
    struct State {
        std::string bytes;       // the partition at the snapshot's time
        std::set<uint64_t> used; // its used sectors (without page and hibernation files)
        std::string readme, other, added;
    };
    std::vector<State> states;
    // Called right after each snapshot and before the next change to the files, so that what it
    // reads is what the snapshot holds. Called later, it would record contents that no snapshot
    // has.
    auto record = [&](const std::string& added) {
        State s;
        s.bytes = read_sectors(disk, fs().start, fs().sectors);
        s.used = used_sectors(kMbrDisk, fs().start);
        s.readme = file(readme);
        s.other = file(other);
        // The baseline is older than NEW1.BIN, so its state expects "<missing>": restoring it
        // after a later snapshot must make the file disappear again.
        s.added = added.empty() ? "<missing>" : file(added);
        // A failed assertion in a lambda leaves only the lambda, here before the push_back. The
        // test itself would go on with a state too few, which the check for three states further
        // down catches.
        ASSERT_NE(s.readme, "<missing>");
        states.push_back(s);
    };

    // The baseline gives 0 and each later snapshot must give a greater number than the one before,
    // so a failed job or a repeated number stops the test before anything is damaged.
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, fs().start, BACKUP_TYPE_BASELINE), 0);
    record("");
    put(readme, "The first change.\r\n" + noise(3000, 1));
    put("NEW1.BIN", noise(200000, 2));
    const int incremental = take_snapshot(ch, kMbrDisk, fs().start, BACKUP_TYPE_INCREMENTAL);
    ASSERT_GT(incremental, 0);
    record("NEW1.BIN");
    put(readme, "The second change.\r\n" + noise(5000, 3));
    // The third snapshot covers two kinds of change: on NTFS the file is replaced by 1 MiB of
    // noise (1 << 20 bytes), on FAT32 it is deleted, so restoring snapshot 2 must leave it absent
    // and restoring 0 or 1 must bring it back.
    if (fs().ntfs)
        put(other, noise(1 << 20, 4));
    else
        fat_delete(disk, fs().start, other);
    const int differential = take_snapshot(ch, kMbrDisk, fs().start, BACKUP_TYPE_DIFFERENTIAL);
    ASSERT_GT(differential, incremental);
    record("NEW1.BIN");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_NE(states[1].readme, states[0].readme);
    EXPECT_NE(states[2].readme, states[1].readme);

    std::vector<SNAP_DATA*> snaps = load_snapshots();
    ASSERT_EQ(snaps.size(), 3u);
    EXPECT_EQ(snaps[0]->kind, (DWORD)BACKUP_TYPE_BASELINE);
    EXPECT_EQ(snaps[1]->kind, (DWORD)BACKUP_TYPE_INCREMENTAL);
    EXPECT_EQ(snaps[2]->kind, (DWORD)BACKUP_TYPE_DIFFERENTIAL);

    // Restore the newest first, so each restore rewrites what the one before left.
    for (int k : {2, 0, 1}) {
        SCOPED_TRACE("snapshot " + std::to_string(k));
        // Damage: the boot sector, the file system's first sectors and a stretch in the middle.
        fixtures::write_bytes(disk, fs().start * 512, noise(64 * 512, 100 + k));
        // Sector numbers become byte offsets by the factor 512. For FAT32 the stretch begins at
        // sector 2048 + 40960 = 43008 and is 128 KiB long. The seeds depend on k, so each round
        // writes other noise and leftovers of an earlier round cannot be mistaken for restored
        // data.
        fixtures::write_bytes(disk, (fs().start + fs().sectors / 2) * 512, noise(256 * 512, 200 + k));
        // Each round ends by unloading the image, so the snapshot records are fetched again here
        // and not carried over from the round before.
        snaps = load_snapshots();
        _RESTORE_SETTING_ r{};
        r.in_winpe = 1;
        const JobEnd e = restore_partition(snaps[k], fs().start, r);
        ASSERT_TRUE(e.ended);
        EXPECT_EQ(e.wParam, 0u);
        EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
        EXPECT_EQ(r.result, QOR_JOB_SUCCEEDED);
        EXPECT_EQ(ch.record.error_count, 0u);
        EXPECT_NE(ch.info_text().find(text_of(STR_RES_FINISH)), std::u16string::npos);
        libqorimg_unload_image(libqorimg_get_storage_data());

        const std::string now = read_sectors(disk, fs().start, fs().sectors);
        // Only sectors in use at the snapshot's time are compared, and -1 means that none differs.
        // Free sectors may still hold the noise or data of another snapshot, which is no error.
        EXPECT_EQ(first_difference(now, states[k].bytes, states[k].used), -1);
        std::string out;
        EXPECT_EQ(check_fs(disk, fs().start, fs().sectors, fs().ntfs, tmp.path(), &out), 0) << out;
        // Compared inside EXPECT_TRUE so that a failure prints the file's name; EXPECT_EQ would
        // print both contents, which are binary and up to 1 MiB long.
        EXPECT_TRUE(file(readme) == states[k].readme) << readme;
        EXPECT_TRUE(file(other) == states[k].other) << other;
        EXPECT_TRUE(file("NEW1.BIN") == states[k].added) << "NEW1.BIN";
    }
}

// The last argument turns each case into the suffix of its test's name. GoogleTest wants these
// suffixes unique and made of letters, digits and underscores, which holds for new entries too.
INSTANTIATE_TEST_SUITE_P(Fixtures, RoundTrip,
                         ::testing::Values(FsCase{"Fat32", false, kFat32Start, kFat32Sectors},
                                           FsCase{"Ntfs", true, kNtfsStart, kNtfsSectors}),
                         [](const ::testing::TestParamInfo<FsCase>& i) { return std::string(i.param.name); });

// ---- Chunks that fail: Abort, Retry, Ignore; stops; the boot sector ----

// The destination's writes, failing at one sector as the test says, through a copy of its operations.
struct WriteFault {
    // The operations are plain function pointers with no room for a context, so the replacement
    // finds the real table and its orders in static members. Only one fault can be set up at a
    // time, and the values outlive a test: each case has to set all of them again.
    static inline PART_OPERATIONS real{};
    static inline UINT64 fail_at = ~0ull;    // a write that starts here fails
    static inline int failures = 0;          // how many more times (-1: always)
    static inline UINT64 stop_after = ~0ull; // a write that starts here asks the job to stop
    static inline THREAD_GUI_DATA* gui = nullptr;
    static INT write(BACKUP_PARTITION_INFO* p, UINT64 sector, DWORD count, const void* buffer) {
        // Only a write whose first sector is fail_at fails; one that starts earlier and runs
        // across it goes through. With failures at 2 the first two attempts return 0 sectors and
        // the third is written, while -1 is never counted down. A failed write does not reach the
        // disk, so the old content stays.
        if (sector == fail_at && failures != 0) {
            if (failures > 0) --failures;
            return 0;
        }
        const INT n = real.write_sectors(p, sector, count, buffer);
        // The stop is asked for after the real write, so the chunk that starts at this sector is
        // still on the disk and the job meets the request in the middle of its copy.
        if (sector == stop_after && gui) libqorpub_set_stop_request(gui, TRUE);
        return n;
    }
    // The partition gets a static copy of its own table with one entry exchanged. The record must
    // still have its original table: installed twice on the same record, real.write_sectors would
    // be write itself and would call itself without end.
    static PART_OPERATIONS* install(BACKUP_PARTITION_INFO* part, THREAD_GUI_DATA* g) {
        static PART_OPERATIONS ops;
        real = *part->ops;
        ops = real;
        ops.write_sectors = write;
        gui = g;
        part->ops = &ops;
        return &ops;
    }
};

// One scripted run over the FAT32 partition. A chunk is 256 sectors long, so the failing one
// covers sectors 256 to 511.
struct ChunkCase {
    const char* name;
    int failures;             // writes of the chunk at 256 that fail (-1: all)
    std::vector<int> answers; // to "Writting disk failed, Retry?"
    bool stop;                // the job is stopped after the chunk at 1024
    int result;               // QOR_JOB_*
    DWORD skipped;
    bool boot_written; // sector 0 holds the snapshot's (fixed) boot sector
};

class Chunks : public RestoreTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(Chunks, OutcomeAndBootSectorFollowTheAnswers) {
    const ChunkCase& c = GetParam();
    const std::string disk = m.disk_path(kMbrDisk);
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE), 0);
    const std::string source = read_sectors(disk, kFat32Start, kFat32Sectors);
    const std::set<uint64_t> used = used_sectors(kMbrDisk, kFat32Start);
    // The fault and the stop are tied to writes that start at these sectors. If one of them were
    // free, the job might not write it and the case would pass or fail for the wrong reason.
    ASSERT_TRUE(used.count(0) && used.count(256) && used.count(1024))
        << "the chunks at 0, 256 and 1024 are used";
    // The noise covers sectors 0 to 2047 and so all three chunks of interest. It is kept, because
    // a skipped chunk is later expected to hold exactly these bytes.
    const std::string damage = noise(2048 * 512, 7);
    fixtures::write_bytes(disk, kFat32Start * 512, damage);

    std::vector<SNAP_DATA*> snaps = load_snapshots();
    _DISK_INFOMATION* d = scan_disk(kMbrDisk);
    _RESTORE_SETTING_ r{};
    r.image_path = u"K:\\backup\\";
    r.image_basename = u"vxbackup";
    r.psnap = snaps[0];
    r.image_part = image_part_at(snaps[0], kFat32Start);
    r.dest_part = part_at(d, kFat32Start);
    r.by_sector = 1;
    r.in_winpe = 1;
    ASSERT_TRUE(r.image_part && r.dest_part);
    // Has to follow the scan, since it changes the operations of the record that the request
    // points to. The channel's record is passed so that the write can ask this very job to stop.
    WriteFault::install(r.dest_part, &ch.record);
    WriteFault::fail_at = 256;
    WriteFault::failures = c.failures;
    // No write starts at ~0ull, so that value switches the stop off. It is set in every case
    // because the static member would otherwise keep the 1024 of an earlier one.
    WriteFault::stop_after = c.stop ? 1024 : ~0ull;
    answers.assign(c.answers.begin(), c.answers.end());
    const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.wParam, 0u);
    EXPECT_EQ(e.lParam, c.result) << narrow(ch.info_text());
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.skipped_chunks, c.skipped);
    // One question per scripted answer: two retries mean two questions, as the third write
    // succeeds. The extra 1 is for a case with failures and an empty script, where the single
    // question is answered with the default Abort; in the cases listed below it is 0.
    EXPECT_EQ(questions.size(), c.answers.size() + (c.answers.empty() && c.failures ? 1 : 0));
    for (const std::u16string& q : questions) EXPECT_EQ(q, text_of(STR_DISK_WRITE_FAILED));

    const std::string now = read_sectors(disk, kFat32Start, kFat32Sectors);
    if (c.boot_written) {
        // The boot sector as the snapshot holds it, fixed for the same place: unchanged.
        EXPECT_EQ(now.substr(0, 512), source.substr(0, 512));
    } else {
        // Noise was put here before the job, so zeros show that the job itself cleared the sector
        // at its start and then did not come to write the boot sector.
        EXPECT_EQ(now.substr(0, 512), std::string(512, '\0'))
            << "a half-written file system gets no boot sector";
    }
    const std::u16string info = ch.info_text();
    switch (c.result) {
    case QOR_JOB_SUCCEEDED:
        EXPECT_NE(info.find(text_of(STR_RES_FINISH)), std::u16string::npos);
        EXPECT_EQ(first_difference(now, source, used), -1);
        break;
    case QOR_JOB_COMPLETED_WITH_ERRORS: {
        // The message is built as the job builds it, with 1 skipped chunk and 0 failed steps after
        // the copy, so the test also checks that the two counts are reported in this order.
        EXPECT_NE(info.find(qor_format(qor_runtime_format(text_of(STR_RES_FINISH_ERRORS).c_str()), 1u, 0u)),
                  std::u16string::npos);
        EXPECT_EQ(info.find(text_of(STR_RES_FINISH)), std::u16string::npos);
        // The skipped chunk stays as it was; the rest is the snapshot's.
        EXPECT_EQ(now.substr(256 * 512, 256 * 512), damage.substr(256 * 512, 256 * 512));
        // Sectors 256 to 511 are taken out of the comparison, as they were just shown to hold the
        // noise; all other used sectors must still match the snapshot.
        std::set<uint64_t> rest = used;
        for (uint64_t k = 256; k < 512; ++k) rest.erase(k);
        EXPECT_EQ(first_difference(now, source, rest), -1);
        break;
    }
    // Both early ends, failed and canceled, come here. They share the general error text and
    // differ in the word that follows from c.stop; an error count above 0 is asked for only after
    // a failure.
    default:
        EXPECT_NE(info.find(text_of(STR_ERROR_OCCUR)), std::u16string::npos);
        EXPECT_EQ(info.find(text_of(STR_RES_FINISH)), std::u16string::npos);
        EXPECT_NE(info.find(text_of(c.stop ? STR_CANCELED : STR_FAILED)), std::u16string::npos);
        if (c.result == QOR_JOB_FAILED) {
            EXPECT_GT(ch.record.error_count, 0u);
        }
        break;
    }
}

// Ignore lets the loop run to its end, so IgnoreSkips counts one chunk and still gets its boot
// sector. AbortFails and StopCancels leave the loop early and must not get one, and the aborted
// chunk does not count as skipped.
INSTANTIATE_TEST_SUITE_P(
    Answers, Chunks,
    ::testing::Values(ChunkCase{"Clean", 0, {}, false, QOR_JOB_SUCCEEDED, 0, true},
                      ChunkCase{"RetryWrites", 2, {IDRETRY, IDRETRY}, false, QOR_JOB_SUCCEEDED, 0, true},
                      ChunkCase{"IgnoreSkips", -1, {IDIGNORE}, false, QOR_JOB_COMPLETED_WITH_ERRORS, 1, true},
                      ChunkCase{"AbortFails", -1, {IDABORT}, false, QOR_JOB_FAILED, 0, false},
                      ChunkCase{"StopCancels", 0, {}, true, QOR_JOB_CANCELED, 0, false}),
    [](const ::testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.name); });

TEST_F(RestoreTest, ImageOnTheSameDiskIsReadInBatches) {
    // The snapshot of F: lies on D:, another partition of the same disk: the restore reads the image
    // through the read-ahead's cache instead of its thread.
    std::filesystem::create_directories(m.pc.root() + "/drive-D/backup");
    const std::string disk = m.disk_path(kMbrDisk);
    // 3 MiB of noise take 6144 of the partition's 16384 sectors. Noise hardly compresses, so the
    // image stays large too and the restore has a good deal to read from the disk it writes to.
    ntfs_put(disk, kNtfsStart, kNtfsSectors, "spread.bin", noise(3 << 20, 21), tmp.path());
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kNtfsStart, BACKUP_TYPE_BASELINE, 0xFFFFFFFFll, u"D:\\backup\\"),
              0);
    // The copy and the set of used sectors are taken before the noise goes over the whole
    // partition, since the used sectors can only be worked out while the file system is intact.
    const std::string source = read_sectors(disk, kNtfsStart, kNtfsSectors);
    const std::set<uint64_t> used = used_sectors(kMbrDisk, kNtfsStart);
    fixtures::write_bytes(disk, kNtfsStart * 512, noise(kNtfsSectors * 512, 17));

    std::vector<SNAP_DATA*> snaps = load_snapshots(u"D:\\backup\\");
    _DISK_INFOMATION* d = scan_disk(kMbrDisk);
    // restore_partition always names the folder on K:, so requests for an image in another folder
    // are filled in by hand.
    _RESTORE_SETTING_ r{};
    r.image_path = u"D:\\backup\\";
    r.image_basename = u"vxbackup";
    r.psnap = snaps[0];
    r.image_part = image_part_at(snaps[0], kNtfsStart);
    r.dest_part = part_at(d, kNtfsStart);
    r.by_sector = 1;
    r.in_winpe = 1;
    const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
    EXPECT_EQ(first_difference(read_sectors(disk, kNtfsStart, kNtfsSectors), source, used), -1);
    std::string out;
    EXPECT_EQ(check_fs(disk, kNtfsStart, kNtfsSectors, true, tmp.path(), &out), 0) << out;
}

TEST_F(RestoreTest, DamagedImageUnitFailsTheRestore) {
    const std::string disk = m.disk_path(kMbrDisk);
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE), 0);
    // The zlib header of the second unit frame.
    const std::string vol = m.backup_dir + "/vxbackup0.vyx";
    const std::string bytes = testkit::read_file(vol);
    // The second search starts 4 bytes past the first match, behind its marker, so it finds the
    // next frame and not the same one again.
    size_t frame = bytes.find("HOLE", 610);
    ASSERT_NE(frame, std::string::npos);
    frame = bytes.find("HOLE", frame + 4);
    ASSERT_NE(frame, std::string::npos);
    // The byte after the four-byte marker opens the zlib stream, and its low four bits are 8 for
    // deflate. The exclusive or turns them into 8 ^ 0xA = 2, a method that zlib does not accept,
    // so the frame is refused at its start whatever follows.
    fixtures::write_bytes(vol, frame + 4, std::string(1, (char)(bytes[frame + 4] ^ 0x5A)));
    fixtures::write_bytes(disk, kFat32Start * 512, noise(1024 * 512, 13));

    std::vector<SNAP_DATA*> snaps = load_snapshots();
    _RESTORE_SETTING_ r{};
    r.in_winpe = 1;
    // The script of answers is empty, so the question gets Abort from the handler, and a single
    // question is all the job may ask.
    const JobEnd e = restore_partition(snaps[0], kFat32Start, r); // the reader's question: Abort
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find(u"inflate error or data corrupt"), std::u16string::npos)
        << narrow(questions[0]);
    // The kept boot sector never lands on a half-written file system: sector 0 holds zeros (written
    // before the copy) or, when the reader failed before anything was written, what was there before.
    const std::string sector0 = fixtures::read_bytes(disk, kFat32Start * 512, 512);
    // noise gives the same bytes for the same length and seed, so the damage can be made again
    // here for the comparison instead of being kept.
    EXPECT_TRUE(sector0 == std::string(512, '\0') || sector0 == noise(1024 * 512, 13).substr(0, 512))
        << "no boot sector on a half-written file system";
    EXPECT_NE(ch.info_text().find(text_of(STR_ERROR_OCCUR)), std::u16string::npos);
}

// ---- Destinations that must be refused before anything is written ----

TEST_F(RestoreTest, RefusesTheDestinationThatHoldsTheImage) {
    // The snapshot of E: lies in a folder on E: itself.
    const std::string eFolder = m.pc.root() + "/drive-E/backup";
    // The drive's folder is a directory of the host, apart from the file that holds the disk
    // image. The noise written to the partition below therefore leaves the snapshot's volumes
    // readable.
    std::filesystem::create_directories(eFolder);
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat16Start, BACKUP_TYPE_BASELINE, 0xFFFFFFFFll, u"E:\\backup\\"),
              0);
    const std::string disk = m.disk_path(kMbrDisk);
    // Makes the partition differ from its snapshot. Without this, a restore that was not refused
    // would write the same bytes back and the comparison at the end would not notice it.
    fixtures::write_bytes(disk, kFat16Start * 512, noise(16 * 512, 9));
    const std::string before = read_sectors(disk, kFat16Start, kFat16Sectors);

    std::vector<SNAP_DATA*> snaps = load_snapshots(u"E:\\backup\\");
    _DISK_INFOMATION* d = scan_disk(kMbrDisk);
    _RESTORE_SETTING_ r{};
    r.image_path = u"E:\\backup\\";
    r.image_basename = u"vxbackup";
    r.psnap = snaps[0];
    r.image_part = image_part_at(snaps[0], kFat16Start);
    r.dest_part = part_at(d, kFat16Start);
    r.by_sector = 1;
    r.in_winpe = 1;
    const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
    EXPECT_EQ(boxes_with(ch, text_of(STR_RES_DEST_HOLDS_IMAGE)), 1);
    EXPECT_NE(ch.info_text().find(text_of(STR_ERROR_OCCUR)), std::u16string::npos);
    EXPECT_TRUE(read_sectors(disk, kFat16Start, kFat16Sectors) == before) << "nothing written";
}

TEST_F(RestoreTest, CloneRefusesItsOwnSource) {
    _DISK_INFOMATION* d = scan_disk(kMbrDisk);
    _RESTORE_SETTING_ r{};
    r.is_clone = 1;
    r.image_part = part_at(d, kFat32Start);
    // Source and destination are the same record, the plainest case of a clone onto itself. The
    // copy of the partition taken below shows that the refusal comes before the first write.
    r.dest_part = r.image_part;
    r.by_sector = 1;
    r.in_winpe = 1;
    const std::string disk = m.disk_path(kMbrDisk);
    const std::string before = read_sectors(disk, kFat32Start, kFat32Sectors);
    const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
    EXPECT_EQ(boxes_with(ch, text_of(STR_CLONE_DEST_IS_SOURCE)), 1);
    EXPECT_TRUE(read_sectors(disk, kFat32Start, kFat32Sectors) == before);
}

TEST_F(RestoreTest, MissingRecordsFailWithoutWriting) {
    _RESTORE_SETTING_ r{};
    r.in_winpe = 1;
    // A request without its records is still accepted: the thread starts and the error arrives as
    // the job's end. Only a null request is refused by the call itself, which is why that call is
    // made outside run_job, where no end message is waited for.
    JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
    EXPECT_EQ(boxes_with(ch, u"s_pRestore->image_part is NULL, error occur!"), 1);
    EXPECT_FALSE(QorStartRestoration(nullptr));
    // The same request can be used again because the first job has ended. In this mode it is
    // restore_disk that is null.
    r.whole_disk = 1;
    e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
}

// ---- Whole-disk restore onto a blank disk of another size ----

// sfdisk -d of an image: per partition "start size type [boot]".
std::vector<std::string> table_of(const std::string& image) {
    std::string out;
    EXPECT_EQ(fixtures::run({"sfdisk", "-d", image}, &out), 0) << out;
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Only partition lines have this text; the header lines of the dump are passed over. A
        // line ending in "start= 2048, size= 81920, type=c, bootable" becomes "2048 81920 c boot".
        if (line.find(" : start=") == std::string::npos) continue;
        auto field = [&](const std::string& key) {
            size_t a = line.find(key + "=");
            if (a == std::string::npos) return std::string();
            // Moves past the key and its equals sign, then past the padding that sfdisk puts
            // before numbers. The loop also ends at the end of the line, because a string yields a
            // null character at the index of its length.
            a += key.size() + 1;
            while (line[a] == ' ') ++a;
            // A value ends at a comma or a space. The last value of a line has neither, so
            // everything up to the line's end is taken.
            size_t b = line.find_first_of(", ", a);
            return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
        };
        v.push_back(field("start") + " " + field("size") + " " + field("type") +
                    (line.find("bootable") != std::string::npos ? " boot" : ""));
    }
    return v;
}

// A snapshot of a whole disk (every partition) into the folder; the job's wParam.
int take_disk_snapshot(JobChannel& ch, DWORD number, const WCHAR* folder = u"K:\\backup\\") {
    libqorimg_unload_image(libqorimg_get_storage_data());
    _DISK_INFOMATION* d = scan_disk(number);
    if (!d) return -2;
    // The job is handed the list of all scanned disks, and this mark picks out the one to back up.
    d->selected = TRUE;
    _BACKUP_SETTING_ s{};
    s.Path = folder;
    s.Basename = u"vxbackup";
    s.BackType = BACKUP_TYPE_BASELINE;
    s.CompressLevel = 1;
    s.MaxFileSize = 0xFFFFFFFFll;
    s.bWinpe = 1;
    JobEnd e = run_job(ch, [&] { return QorStartBackup(&s, libqordisk_get_disk_list()); });
    // The narrowing to 32 bits before the change of sign makes 0xFFFFFFFF come out as -1, so
    // failures are negative. -2 stands for a missing disk or a job that did not end, and callers
    // expect 0 for the first snapshot in a folder.
    return e.ended ? (int)(DWORD)e.wParam : -2;
}

struct WholeDisk : RestoreTest {
    // The restore disk for the snapshot's only disk onto disk number (scanned anew).
    _DISK_INFOMATION* restore_disk(SNAP_DATA* snap, DWORD number) {
        // The target is scanned first and the image's disk list comes from the loaded snapshot;
        // the new record combines the two. The caller owns the result and releases it with
        // qor_destroy_all_disks, but not before the job has ended, as the request points to it.
        _DISK_INFOMATION* target = scan_disk(number);
        _DISK_INFOMATION* image = libqorimg_get_image_disks_list(snap);
        if (!target || !image) return nullptr;
        return qor_construct_restore_disk(target, image);
    }
    JobEnd restore_whole(SNAP_DATA* snap, _DISK_INFOMATION* rd, _RESTORE_SETTING_& r) {
        r.image_path = u"K:\\backup\\";
        r.image_basename = u"vxbackup";
        r.psnap = snap;
        // In this mode image_part and dest_part stay null: sources and destinations are taken from
        // the partitions of restore_disk.
        r.whole_disk = 1;
        r.restore_disk = rd;
        r.in_winpe = 1;
        return run_job(ch, [&] { return QorStartRestoration(&r); });
    }
};

TEST_F(WholeDisk, LargerDiskKeepsTheLayoutAndTheFiles) {
    // Disk 4: a blank 100 MiB disk; same heads and sectors per track, so every partition keeps its place.
    testkit::VirtualPC& pc = m.pc;
    const std::string blank = pc.add_disk(4, 204800ull * 512, "SATA", false, "QOR BLANK DISK");
    // A disk that is added to the machine is followed by install before the next scan, here and in
    // the other tests that add one.
    pc.install();
    const std::string src = m.disk_path(kMbrDisk);
    ASSERT_EQ(take_disk_snapshot(ch, kMbrDisk), 0);
    std::vector<SNAP_DATA*> snaps = load_snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    _DISK_INFOMATION* rd = restore_disk(snaps[0], 4);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->disk_type, DEVICE_RESTORE);
    _RESTORE_SETTING_ r{};
    const JobEnd e = restore_whole(snaps[0], rd, r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
    qor_destroy_all_disks(&rd);

    // The same places as on the source disk. The extended partition spans 100352 to 137215 and
    // holds both logical ones, the second of which ends at 120832 + 16384 - 1 = 137215, well
    // inside the 204800 sectors of the new disk.
    const std::vector<std::string> expected = {"2048 81920 c boot", "83968 16384 6", "100352 36864 f",
                                               "102400 16384 7", "120832 16384 7"};
    EXPECT_EQ(table_of(blank), expected);
    std::string out;
    EXPECT_EQ(check_fs(blank, kFat32Start, kFat32Sectors, false, tmp.path(), &out), 0) << out;
    EXPECT_EQ(check_fs(blank, kFat16Start, kFat16Sectors, false, tmp.path(), &out), 0) << out;
    EXPECT_EQ(check_fs(blank, kNtfsStart, kNtfsSectors, true, tmp.path(), &out), 0) << out;
    EXPECT_EQ(check_fs(blank, 120832, 16384, true, tmp.path(), &out), 0) << out;
    EXPECT_TRUE(fat_file(blank, kFat32Start, "DATA/TWO.BIN") == fat_file(src, kFat32Start, "DATA/TWO.BIN"));
    EXPECT_TRUE(fat_file(blank, kFat16Start, "boot.ini") == fat_file(src, kFat16Start, "boot.ini"));
    EXPECT_TRUE(ntfs_file(blank, kNtfsStart, kNtfsSectors, "big.bin", tmp.path()) ==
                ntfs_file(src, kNtfsStart, kNtfsSectors, "big.bin", tmp.path()));
    EXPECT_TRUE(ntfs_file(blank, 120832, 16384, "second.txt", tmp.path()) ==
                ntfs_file(src, 120832, 16384, "second.txt", tmp.path()));
    // Two missing files would also compare equal, so at least one file must be shown to be there.
    EXPECT_NE(fat_file(blank, kFat32Start, "README.TXT"), "<missing>");
}

TEST_F(WholeDisk, SmallerDiskGetsTheScaledLayoutAndAResizedFileSystem) {
    // The system disk (64 MiB, one NTFS partition at 2048 filling it) onto a blank disk of 100,000
    // sectors: too small for the same or the matched layout, so the partition is scaled to the whole
    // cylinders of the disk after its first track.
    const std::string blank = m.pc.add_disk(4, 100000ull * 512, "SATA", false, "QOR BLANK DISK");
    m.pc.install();
    const std::string src = m.disk_path(0);
    ASSERT_EQ(take_disk_snapshot(ch, 0), 0);
    std::vector<SNAP_DATA*> snaps = load_snapshots();
    _DISK_INFOMATION* rd = restore_disk(snaps[0], 4);
    ASSERT_NE(rd, nullptr);
    _RESTORE_SETTING_ r{};
    const JobEnd e = restore_whole(snaps[0], rd, r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
    qor_destroy_all_disks(&rd);

    // The integer division keeps whole cylinders of 255 * 63 = 16065 sectors: 100000 / 16065 is 6,
    // so the capacity is 96390. The partition starts after the first track at 63 and is 96327
    // sectors long, against 129024 on the source.
    const UINT64 capacity = 100000 / 16065 * 16065;
    EXPECT_EQ(table_of(blank), std::vector<std::string>{"63 " + std::to_string(capacity - 63) + " 7 boot"});
    std::string out;
    EXPECT_EQ(check_fs(blank, 63, capacity - 63, true, tmp.path(), &out), 0) << out;
    for (const char* f : {"Users/Public/readme.txt", "Windows/System32/hal.dll", "bootmgr"})
        EXPECT_TRUE(ntfs_file(blank, 63, capacity - 63, f, tmp.path()) ==
                    ntfs_file(src, 2048, 129024, f, tmp.path()))
            << f;
    EXPECT_NE(ntfs_file(blank, 63, capacity - 63, "bootmgr", tmp.path()), "<missing>");
}

// Seeded random placement requests on restore disks built from real snapshots of the mbr, system and
// resize disks onto larger and smaller blank disks.
TEST_F(WholeDisk, RandomPlacementsOnSnapshotRestoreDisks) {
    // The parent of the backup folder is the root of K:, below which each case gets a folder of
    // its own.
    const std::string k = std::filesystem::path(m.backup_dir).parent_path().string();
    fixtures::add_disk(m.pc, 4, fixtures::Image::Resize);
    struct Case {
        const char* name;
        DWORD disk;
        UINT64 source_sectors;
    } cases[] = {{"system", 0, 131072}, {"mbr", kMbrDisk, 147456}, {"resize", 4, 1048576}};
    std::vector<std::string> blanks;
    // The blank disks are numbered from 5 on, two for each case in the order of the cases, so
    // blanks[t] is disk 5 + t and case i owns t = 2i and 2i + 1. For the resize disk the second is
    // 1048576 * 0.75 + 3 * 16065 = 834627 sectors long.
    DWORD next = 5;
    for (const Case& c : cases)
        for (double scale : {1.6, 0.75})
            blanks.push_back(m.add_blank_disk(next++, UINT64(double(c.source_sectors) * scale) + 3 * 16065));
    m.pc.install();
    // The fixed seed makes a failure repeatable. One generator serves all disks in turn, so a
    // change in the number of requests drawn for one disk changes those for all later ones.
    std::mt19937_64 random(19);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string dir = "snap" + std::to_string(i);
        // Separate folders keep each snapshot alone in its image; a shared one would break the
        // check for exactly one snapshot.
        std::filesystem::create_directories(k + "/" + dir);
        const std::u16string folder = u"K:\\" + qor_from_utf8(dir) + u"\\";
        ASSERT_EQ(take_disk_snapshot(ch, cases[i].disk, folder.c_str()), 0);
        std::vector<SNAP_DATA*> snaps = load_snapshots(folder.c_str());
        ASSERT_EQ(snaps.size(), 1u);
        for (size_t t = 2 * i; t < 2 * i + 2; ++t) {
            SCOPED_TRACE(blanks[t]);
            _DISK_INFOMATION* rd = restore_disk(snaps[0], DWORD(5 + t));
            ASSERT_NE(rd, nullptr);
            // Most requests can be had in some form.
            EXPECT_GT(movetest::random_requests(rd, blanks[t], int64_t(rd->disk_geometry.total_sectors),
                                                random, 40),
                      10);
            qor_destroy_all_disks(&rd);
        }
    }
}

// The destination's writes through a copy of its records' operations: the first write to the record
// `stop_at` asks the job to stop.
struct StopAtRecord {
    // One real table serves all patched records, so install works only for a restore disk whose
    // active partitions share the same operations. The stop is tied to a record and not to a
    // sector, because every partition has sectors with the same numbers.
    static inline PART_OPERATIONS real{}, ops{};
    static inline BACKUP_PARTITION_INFO* stop_at = nullptr;
    static inline THREAD_GUI_DATA* gui = nullptr;
    static INT write(BACKUP_PARTITION_INFO* p, UINT64 sector, DWORD count, const void* buffer) {
        const INT n = real.write_sectors(p, sector, count, buffer);
        if (p == stop_at && gui) libqorpub_set_stop_request(gui, TRUE);
        return n;
    }
    static void install(_DISK_INFOMATION* rd, BACKUP_PARTITION_INFO* at, THREAD_GUI_DATA* g) {
        stop_at = at;
        gui = g;
        // Inactive records are left alone. Each record must still have its own table when it is
        // visited, or real would become the patched copy; the test builds a new restore disk for
        // each round before it calls this.
        for (auto* p = qor_disk_next_partition(rd, nullptr); p; p = qor_disk_next_partition(rd, p)) {
            if (!qor_partition_is_active(p)) continue;
            real = *p->ops;
            ops = real;
            ops.write_sectors = write;
            p->ops = &ops;
        }
    }
};

// A user's stop halfway through a whole-disk restore and a whole-disk clone that move and resize the
// resize disk's partitions: the snapshot still validates, the source is unchanged and the destination
// holds no partition table (its first sector stays zero).
TEST_F(WholeDisk, StopHalfwayThroughAMovingRestoreAndCloneLosesNothing) {
    const std::string src = fixtures::add_disk(m.pc, 4, fixtures::Image::Resize);
    const std::string blank = m.add_blank_disk(5, 2097152);
    m.pc.install();
    ASSERT_EQ(take_disk_snapshot(ch, 4), 0);
    // sha256sum prints 64 hexadecimal digits and then the file's name; only the digits are kept.
    auto hash = [](const std::string& path) {
        std::string out;
        EXPECT_EQ(fixtures::run({"sha256sum", path}, &out), 0);
        return out.substr(0, 64);
    };
    const std::string before = hash(src);
    // FAT32 grown, FAT16 and the extended partition moved, the first NTFS logical shrunk.
    auto place_all = [](_DISK_INFOMATION* rd) {
        // Records are found by the number their partition had on the source, which stays the same
        // while the placements change their starts and lengths.
        auto dev = [rd](int n) -> BACKUP_PARTITION_INFO* {
            for (BACKUP_PARTITION_INFO* p : movetest::active(rd))
                if (p->on_image.dev_num == n) return p;
            return nullptr;
        };
        // The order matters, as each request meets the layout that the ones before it left. The
        // extended partition (3) moves first, beyond the 1048576 sectors of the source disk, and
        // the logical partition (5) comes last because its new place, 1200000 to 1201000, lies
        // inside the extended partition's new range.
        for (auto [n, a, b] : {std::tuple{3, 1200000, 1531775},
                               {2, 700000, 831071},
                               {1, 2048, 600000},
                               {5, 1200000, 1201000}}) {
            BACKUP_PARTITION_INFO* p = dev(n);
            EXPECT_NE(p, nullptr) << n;
            EXPECT_TRUE(p && movetest::place(rd, p, a, b)) << n;
        }
        // The moved FAT16 partition is where the stop will fall.
        return dev(2);
    };
    for (const bool clone : {false, true}) {
        SCOPED_TRACE(clone ? "clone" : "restore");
        // Whatever a job could have left: a table over the whole destination.
        fixtures::write_bytes(blank, 0, fixtures::read_bytes(src, 0, 512));
        std::vector<SNAP_DATA*> snaps = load_snapshots();
        ASSERT_EQ(snaps.size(), 1u);
        _DISK_INFOMATION* rd = nullptr;
        if (clone) {
            // Source and target are taken from the list of one scan. The helper restore_disk is
            // not used here, as it scans again and takes its source from the snapshot.
            _DISK_INFOMATION* source = scan_disk(4);
            _DISK_INFOMATION* target = nullptr;
            for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
                if (d->number == 5) target = d;
            ASSERT_TRUE(source && target);
            rd = qor_construct_restore_disk(target, source);
        } else {
            rd = restore_disk(snaps[0], 5);
        }
        ASSERT_NE(rd, nullptr);
        BACKUP_PARTITION_INFO* second = place_all(rd);
        ASSERT_NE(second, nullptr);
        // Follows the placements and the check of second, so the records that are patched are the
        // ones the job will write. The first write to the moved FAT16 partition then asks for the
        // stop.
        StopAtRecord::install(rd, second, &ch.record);
        _RESTORE_SETTING_ r{};
        JobEnd e;
        if (clone) {
            r.is_clone = 1;
            r.whole_disk = 1;
            r.restore_disk = rd;
            r.in_winpe = 1;
            e = run_job(ch, [&] { return QorStartRestoration(&r); });
        } else {
            e = restore_whole(snaps[0], rd, r);
        }
        ASSERT_TRUE(e.ended);
        EXPECT_EQ(e.lParam, QOR_JOB_CANCELED) << narrow(ch.info_text());
        EXPECT_EQ(r.result, QOR_JOB_CANCELED);
        qor_destroy_all_disks(&rd);
        // The source's first sector was copied here before the job, so zeros show that the old
        // table was removed and that no new one was written.
        EXPECT_EQ(fixtures::read_bytes(blank, 0, 512), std::string(512, '\0'));
        std::string dump;
        // sfdisk may well fail on a disk without a table, so its exit code is not looked at; what
        // counts is that no partition line is printed.
        fixtures::run({"sfdisk", "-d", blank}, &dump);
        EXPECT_EQ(dump.find("start="), std::string::npos) << dump;
        EXPECT_EQ(hash(src), before);
    }
    // Neither the stopped restore nor the stopped clone may harm the image: the snapshot is read
    // through once more by the validation job, which takes the same kind of request.
    std::vector<SNAP_DATA*> snaps = load_snapshots();
    _RESTORE_SETTING_ v{};
    v.image_path = u"K:\\backup\\";
    v.image_basename = u"vxbackup";
    v.psnap = snaps.back();
    const JobEnd e = run_job(ch, [&] { return QorStartValidation(&v); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
}

TEST_F(WholeDisk, ChecksTheDestinationBeforeWritingAnything) {
    const std::string blank = m.pc.add_disk(4, 204800ull * 512, "SATA", false, "QOR BLANK DISK");
    m.pc.install();
    ASSERT_EQ(take_disk_snapshot(ch, kMbrDisk), 0);
    // Sector 0 holds these bytes before every round. A job that began its work would clear or
    // overwrite them, so finding them unchanged shows that the layout was refused first.
    const std::string marker = noise(512, 11);
    struct Case {
        const char* name;
        std::function<void(_DISK_INFOMATION*)> spoil;
    };
    const Case cases[] = {
        {"a partition past the disk's end",
         [](_DISK_INFOMATION* rd) {
             BACKUP_PARTITION_INFO* last = nullptr;
             for (auto* p = qor_disk_next_partition(rd, nullptr); p; p = qor_disk_next_partition(rd, p))
                 last = p;
             // The length and the inclusive end move together, here and in the other cases, to
             // keep end = start + length - 1. The shift is the size of the whole disk, so the
             // partition ends outside it wherever it started.
             last->length += 204800;
             last->end += 204800;
         }},
        {"a partition shorter than its source (copied by sector)",
         [](_DISK_INFOMATION* rd) {
             BACKUP_PARTITION_INFO* p = part_at(rd, kFat32Start); // FAT32 LBA: the fallback type, by sector
             ASSERT_NE(p, nullptr);
             p->length -= 4096;
             p->end -= 4096;
         }},
        {"a file system smaller than its used sectors",
         [](_DISK_INFOMATION* rd) {
             BACKUP_PARTITION_INFO* p = part_at(rd, kNtfsStart);
             ASSERT_NE(p, nullptr);
             // 64 sectors are 32 KiB, far less than the files of this NTFS partition take up, so
             // even a copy that resizes the file system cannot fit.
             p->length = 64;
             p->end = p->start + 63;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::write_bytes(blank, 0, marker);
        std::vector<SNAP_DATA*> snaps = load_snapshots();
        _DISK_INFOMATION* rd = restore_disk(snaps[0], 4);
        ASSERT_NE(rd, nullptr);
        // The layout is spoiled after it is built, since the construction would give one that fits
        // the disk.
        c.spoil(rd);
        // The boxes are counted for each round by itself; those of the round before would make the
        // count of one fail.
        ch.boxes.clear();
        _RESTORE_SETTING_ r{};
        const JobEnd e = restore_whole(snaps[0], rd, r);
        qor_destroy_all_disks(&rd);
        ASSERT_TRUE(e.ended);
        EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
        EXPECT_EQ(boxes_with(ch, text_of(STR_RES_DISK_TOO_SMALL)), 1);
        EXPECT_EQ(fixtures::read_bytes(blank, 0, 512), marker) << "sector 0 untouched";
        ch.reported = 0;
    }
}

TEST_F(WholeDisk, RefusesTheDiskThatHoldsTheImage) {
    // The snapshot of the system disk lies on D: (disk 1); disk 1 cannot be its destination.
    std::filesystem::create_directories(m.pc.root() + "/drive-D/backup");
    ASSERT_EQ(take_disk_snapshot(ch, 0, u"D:\\backup\\"), 0);
    const std::string disk1 = m.disk_path(kMbrDisk);
    // The first 2048 sectors hold the partition table and the gap before D:, the part that a
    // whole-disk restore would change first.
    const std::string before = read_sectors(disk1, 0, 2048);
    std::vector<SNAP_DATA*> snaps = load_snapshots(u"D:\\backup\\");
    // The image belongs to disk 0, but its volumes lie on a partition of disk 1. No single
    // partition has to overlap here: the whole disk is about to be rewritten, so an image anywhere
    // on it is reason enough to refuse.
    _DISK_INFOMATION* rd = restore_disk(snaps[0], kMbrDisk);
    ASSERT_NE(rd, nullptr);
    _RESTORE_SETTING_ r{};
    r.image_path = u"D:\\backup\\";
    r.image_basename = u"vxbackup";
    r.psnap = snaps[0];
    r.whole_disk = 1;
    r.restore_disk = rd;
    r.in_winpe = 1;
    const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    qor_destroy_all_disks(&rd);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
    EXPECT_EQ(boxes_with(ch, text_of(STR_RES_DEST_HOLDS_IMAGE)), 1);
    EXPECT_TRUE(read_sectors(disk1, 0, 2048) == before);
}

// ---- Clone of a live partition onto a partition of another disk ----

struct CloneCase {
    const char* name;
    UINT64 source_start, source_sectors;
    bool ntfs;
    const char* type;    // the destination entry's type (sfdisk)
    UINT64 dest_sectors; // the destination partition at 2048 of a blank disk
    int by_sector;
    std::vector<std::string> files;
};

class Clone : public RestoreTest, public ::testing::WithParamInterface<CloneCase> {};

TEST_P(Clone, CopiesTheFileSystemOntoAnotherDisk) {
    const CloneCase& c = GetParam();
    const std::string blank = m.pc.add_disk(4, 204800ull * 512, "SATA", false, "QOR BLANK DISK");
    std::string out;
    // Writes a table with a single entry, such as "start=2048, size=81920, type=c". The image's
    // path is handed to the shell as its argument $0 and not pasted into the command, so
    // characters in the path need no escaping.
    ASSERT_EQ(fixtures::run({"sh", "-c",
                             "echo 'start=2048, size=" + std::to_string(c.dest_sectors) + ", type=" + c.type +
                                 "' | sfdisk -q \"$0\"",
                             blank},
                            &out),
              0)
        << out;
    m.pc.install();
    const std::string src = m.disk_path(kMbrDisk);
    const std::set<uint64_t> used = used_sectors(kMbrDisk, c.source_start);

    // Called only to fill the disk list. Both records are then looked up in that one list, so no
    // second scan comes between finding the source and finding the destination.
    scan_disk(kMbrDisk);
    _DISK_INFOMATION* source = nullptr;
    _DISK_INFOMATION* dest = nullptr;
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next) {
        if (d->number == kMbrDisk) source = d;
        if (d->number == 4) dest = d;
    }
    ASSERT_TRUE(source && dest);
    _RESTORE_SETTING_ r{};
    r.is_clone = 1;
    r.image_part = part_at(source, c.source_start);
    r.dest_part = part_at(dest, 2048);
    r.by_sector = c.by_sector;
    // Unlike in the other restores and clones here, in_winpe stays 0, so the source is a drive in
    // use; the messages checked below show that it is locked for the copy and unlocked afterwards.
    ASSERT_TRUE(r.image_part && r.dest_part);
    const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.wParam, 0u);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
    const std::u16string info = ch.info_text();
    EXPECT_NE(info.find(text_of(STR_CLONE_FINISH)), std::u16string::npos) << narrow(info);
    // Goes through unsigned char so that a value above 127 would not be extended with its sign on
    // the way to the wider character.
    const std::u16string letter(1, (WCHAR)(unsigned char)r.image_part->on_image.letter);
    EXPECT_NE(info.find(u"Locking drive " + letter + u":"), std::u16string::npos);
    EXPECT_NE(info.find(u"Unlocking drive " + letter + u":"), std::u16string::npos);

    EXPECT_EQ(check_fs(blank, 2048, c.dest_sectors, c.ntfs, tmp.path(), &out), 0) << out;
    for (const std::string& f : c.files) {
        const std::string a = c.ntfs ? ntfs_file(src, c.source_start, c.source_sectors, f, tmp.path())
                                     : fat_file(src, c.source_start, f);
        const std::string b =
            c.ntfs ? ntfs_file(blank, 2048, c.dest_sectors, f, tmp.path()) : fat_file(blank, 2048, f);
        // Checked for each file, as two missing files would pass the comparison below.
        EXPECT_NE(a, "<missing>") << f;
        EXPECT_TRUE(a == b) << f;
    }
    // Of the listed cases only Fat32BySector gets here. The other two put 16384 sectors into 40960
    // through a file-system copy, which may place data elsewhere, so they are judged by their
    // files and the file system check alone.
    if (c.by_sector && c.dest_sectors == c.source_sectors) {
        // Sector for sector, at the same start: the used sectors are the source's.
        EXPECT_EQ(first_difference(read_sectors(blank, 2048, c.dest_sectors),
                                   read_sectors(src, c.source_start, c.source_sectors), used),
                  -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Partitions, Clone,
    ::testing::Values(
        CloneCase{"Fat32BySector",
                  kFat32Start,
                  kFat32Sectors,
                  false,
                  "c",
                  kFat32Sectors,
                  1,
                  {"README.TXT", "Long File Name.txt", "DATA/ONE.BIN", "DATA/TWO.BIN"}},
        CloneCase{"Fat16Larger", kFat16Start, kFat16Sectors, false, "6", 40960, 0, {"boot.ini"}},
        CloneCase{"NtfsLarger", kNtfsStart, kNtfsSectors, true, "7", 40960, 0, {"readme.txt", "big.bin"}}),
    [](const ::testing::TestParamInfo<CloneCase>& i) { return std::string(i.param.name); });

// ---- A partition table that the system cannot read again ----

// A disk whose device path leads nowhere except for the engine's own opens, so every table reload
// (which opens the device by its path) fails while the writes go through.
struct LostDevice {
    static inline DISK_OPERATIONS real{};
    static inline std::u16string path;
    // Puts the true path into the record for the length of the real open and then the false one
    // back, failed open or not. Whoever uses the record's path directly keeps finding the false
    // one.
    static INT open(_DISK_INFOMATION* d, BOOL writable, DWORD reserved) {
        WCHAR saved[64];
        memcpy(saved, d->device, sizeof saved);
        qor::fmt::copy_bounded(d->device, 64, path);
        const INT r = real.open(d, writable, reserved);
        memcpy(d->device, saved, sizeof saved);
        return r;
    }
    static void install(_DISK_INFOMATION* d) {
        static DISK_OPERATIONS ops;
        // The order counts: the table and the path are saved before the record is changed. Both
        // are static, so a second call replaces them; two records patched for one job must
        // therefore name the same device and share the same operations.
        real = *d->ops;
        ops = real;
        ops.open = open;
        path = d->device;
        d->ops = &ops;
        qor::fmt::copy_bounded(d->device, 64, std::u16string(u"\\\\.\\PHYSICALDRIVE29"));
    }
};

TEST_F(RestoreTest, FailedTableReloadIsReported) {
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE), 0);
    const std::string disk = m.disk_path(kMbrDisk);
    const std::string source = read_sectors(disk, kFat32Start, kFat32Sectors);
    const std::set<uint64_t> used = used_sectors(kMbrDisk, kFat32Start);
    fixtures::write_bytes(disk, kFat32Start * 512, noise(64 * 512, 3));
    std::vector<SNAP_DATA*> snaps = load_snapshots();
    _DISK_INFOMATION* d = scan_disk(kMbrDisk);
    LostDevice::install(d);
    _RESTORE_SETTING_ r{};
    r.image_path = u"K:\\backup\\";
    r.image_basename = u"vxbackup";
    r.psnap = snaps[0];
    r.image_part = image_part_at(snaps[0], kFat32Start);
    r.dest_part = part_at(d, kFat32Start);
    r.by_sector = 1;
    r.in_winpe = 1;
    const JobEnd e = run_job(ch, [&] { return QorStartRestoration(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_COMPLETED_WITH_ERRORS) << narrow(ch.info_text());
    // The counter may include more than one failed reload, while the user is to see the message
    // box just once.
    EXPECT_GE(r.failed_steps, 1u);
    EXPECT_EQ(boxes_with(ch, u"Disk: Reloading Partition Table failed!!"), 1);
    EXPECT_EQ(ch.info_text().find(text_of(STR_RES_FINISH)), std::u16string::npos);
    // The failed reload comes after the copy, so the result speaks of errors although every used
    // sector is back in place.
    EXPECT_EQ(first_difference(read_sectors(disk, kFat32Start, kFat32Sectors), source, used), -1)
        << "the data itself is written";
}

TEST_F(WholeDisk, FailedTableReloadIsReported) {
    const std::string blank = m.pc.add_disk(4, 204800ull * 512, "SATA", false, "QOR BLANK DISK");
    m.pc.install();
    ASSERT_EQ(take_disk_snapshot(ch, kMbrDisk), 0);
    std::vector<SNAP_DATA*> snaps = load_snapshots();
    _DISK_INFOMATION* rd = restore_disk(snaps[0], 4);
    ASSERT_NE(rd, nullptr);
    // Both the restore disk and the disk record it refers to get the false path, so a reload
    // through either of them fails.
    LostDevice::install(rd);
    LostDevice::install(rd->source_disk);
    _RESTORE_SETTING_ r{};
    const JobEnd e = restore_whole(snaps[0], rd, r);
    qor_destroy_all_disks(&rd);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_COMPLETED_WITH_ERRORS) << narrow(ch.info_text());
    EXPECT_EQ(boxes_with(ch, u"Disk: Reloading Partition Table failed!!"), 1);
    // Read from the image file by sfdisk, independent of the engine's records. The five entries
    // are the two primary partitions, the extended one and its two logical ones.
    EXPECT_EQ(table_of(blank).size(), 5u) << "the tables are written";
}
} // namespace
