// Validation of snapshots taken with the backup job: a good image passes; a flipped byte in a unit frame,
// a missing volume and a stop each end the job through the failure end with the engine's texts.
#include "restore_testutil.h"

#include "QorBakStrings.h"

#include <filesystem>

using namespace rtest;

namespace {

// Runs the validation job end to end on real snapshot files. Most tests take a snapshot of D:
// through the backup job, some then damage or remove a volume, and the fixture loads the newest
// snapshot and validates it over a test channel. The channel answers message boxes by itself, so
// no test waits for a user. Results are checked in the end message, in setting->result and in the
// log text, since the engine reports through all three.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new FileSystems);

constexpr DWORD kMbrDisk = 1;
constexpr UINT64 kFat32Start = 2048; // D:

std::u16string text_of(int index) {
    return QorBakString(index);
}

// Each test gets its own machine, channel and list of questions, so damage done to volumes in one
// test does not reach the next.
struct Validation : ::testing::Test {
    Machine m;
    JobChannel ch;
    std::vector<std::u16string> questions; // Abort/Retry/Ignore questions of the image reader
    // Read when the box appears, so a test may change it any time before it calls validate().
    int answer = IDABORT;

    void SetUp() override {
        ch.on_box = [this](const std::u16string& text, UINT type) -> int {
            // The low four bits hold the button set and the icon flags lie above them: an error
            // icon with Abort/Retry/Ignore is 0x12, and 0x12 & 0xF gives 2, MB_ABORTRETRYIGNORE.
            if ((type & 0xF) == MB_ABORTRETRYIGNORE) {
                questions.push_back(text);
                return answer;
            }
            // Boxes with any other button set get Cancel, which also keeps a Retry/Cancel prompt
            // from repeating forever.
            return (type & 0xF) == MB_OK ? IDOK : IDCANCEL;
        };
    }
    // Runs after a failed ASSERT too, so the loaded image and the disk state do not leak into the
    // next test.
    void TearDown() override {
        libqorimg_unload_image(libqorimg_get_storage_data());
        qor_uninit_disk();
    }

    // D: with 3 MiB that does not compress, so that 1 MiB volumes split the snapshot.
    void fill_d() { fat_put(m.disk_path(kMbrDisk), kFat32Start, "RANDOM.BIN", noise(3 << 20, 5)); }
    // Counts up from 0 and stops at the first gap. Once a volume has been removed the later ones
    // are no longer listed, so a test that deletes one must take the list beforehand.
    std::vector<std::string> volumes() {
        std::vector<std::string> v;
        for (int i = 0;; ++i) {
            const std::string f = m.backup_dir + "/vxbackup" + std::to_string(i) + ".vyx";
            if (!std::filesystem::exists(f)) break;
            v.push_back(f);
        }
        return v;
    }
    JobEnd validate(_RESTORE_SETTING_& r) {
        std::vector<SNAP_DATA*> snaps = load_snapshots();
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // With no snapshots psnap becomes null and the job fails in the normal way.
        EXPECT_FALSE(snaps.empty());
        r.image_path = u"K:\\backup\\";
        r.image_basename = u"vxbackup";
        // The last entry is the snapshot taken most recently, the incremental one when a baseline
        // came before it.
        r.psnap = snaps.empty() ? nullptr : snaps.back();
        return run_job(ch, [&] { return QorStartValidation(&r); });
    }
};

TEST_F(Validation, GoodImagePasses) {
    fill_d();
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE, 1 << 20), 0);
    // 3 MiB of noise cannot fit in two volumes of 1 MiB, so at least three must exist. This proves
    // that the read crosses volume borders.
    ASSERT_GT(volumes().size(), 2u);
    _RESTORE_SETTING_ r{};
    const JobEnd e = validate(r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.wParam, 0u);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED);
    EXPECT_EQ(r.result, QOR_JOB_SUCCEEDED);
    const std::u16string info = ch.info_text();
    EXPECT_NE(info.find(text_of(STR_PREPARING_VALID)), std::u16string::npos);
    EXPECT_NE(info.find(u"Validate D: ..." + text_of(STR_DONE)), std::u16string::npos) << narrow(info);
    EXPECT_NE(info.find(text_of(STR_VALID_FINISH)), std::u16string::npos);
    EXPECT_TRUE(questions.empty());
}

TEST_F(Validation, IncrementalIsReadThroughItsChain) {
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE), 0);
    // Written between the two snapshots, so the new data belongs to the incremental while
    // unchanged sectors are still found in the baseline.
    fill_d();
    ASSERT_GT(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_INCREMENTAL), 0);
    _RESTORE_SETTING_ r{};
    const JobEnd e = validate(r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_SUCCEEDED) << narrow(ch.info_text());
    EXPECT_NE(ch.info_text().find(text_of(STR_VALID_FINISH)), std::u16string::npos);
}

TEST_F(Validation, FlippedByteInAFrameFails) {
    fill_d();
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE, 1 << 20), 0);
    // The zlib header of the first unit frame of the second volume.
    const std::string vol = volumes().at(1);
    const std::string bytes = testkit::read_file(vol);
    const size_t frame = bytes.find("HOLE", 610);
    ASSERT_NE(frame, std::string::npos);
    // The offset of 4 steps over the letters HOLE. XOR with a nonzero value is certain to change
    // the byte: 0x78 would become 0x22.
    fixtures::write_bytes(vol, frame + 4, std::string(1, (char)(bytes[frame + 4] ^ 0x5A)));

    _RESTORE_SETTING_ r{};
    const JobEnd e = validate(r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.wParam, 0u);
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
    EXPECT_EQ(r.result, QOR_JOB_FAILED);
    ASSERT_EQ(questions.size(), 1u) << "the reader asks once, the answer is Abort";
    EXPECT_NE(questions[0].find(u"inflate error or data corrupt"), std::u16string::npos)
        << narrow(questions[0]);
    const std::u16string info = ch.info_text();
    EXPECT_NE(info.find(u"Validate D: ..." + text_of(STR_FAILED)), std::u16string::npos) << narrow(info);
    EXPECT_NE(info.find(text_of(STR_ERROR_OCCUR)), std::u16string::npos);
    // The success text must be absent as well, since finish() prints exactly one of the two.
    EXPECT_EQ(info.find(text_of(STR_VALID_FINISH)), std::u16string::npos);
}

// Same damage as in the test before, but answered with Ignore: the reads then succeed and no error
// ends the job, so only the comparison of the ignored-unit counter in finish() keeps it from
// counting as a success.
TEST_F(Validation, IgnoringADamagedUnitIsNotAPass) {
    fill_d();
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE, 1 << 20), 0);
    const std::string vol = volumes().at(1);
    const std::string bytes = testkit::read_file(vol);
    const size_t frame = bytes.find("HOLE", 610);
    ASSERT_NE(frame, std::string::npos);
    fixtures::write_bytes(vol, frame + 4, std::string(1, (char)(bytes[frame + 4] ^ 0x5A)));

    answer = IDIGNORE; // the damaged unit is read as zeros
    _RESTORE_SETTING_ r{};
    const JobEnd e = validate(r);
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.wParam, 0u);
    EXPECT_EQ(e.lParam, QOR_JOB_COMPLETED_WITH_ERRORS);
    EXPECT_EQ(r.result, QOR_JOB_COMPLETED_WITH_ERRORS);
    // Only the presence of a question matters here; after Ignore the reader goes on and may ask
    // again.
    EXPECT_FALSE(questions.empty());
    const std::u16string info = ch.info_text();
    EXPECT_EQ(info.find(text_of(STR_VALID_FINISH)), std::u16string::npos) << narrow(info);
}

TEST_F(Validation, MissingVolumeFails) {
    fill_d();
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE, 1 << 20), 0);
    const std::vector<std::string> vols = volumes();
    ASSERT_GT(vols.size(), 2u);
    // With more than two volumes, index 1 is neither the first nor the last, so the gap lies in
    // the middle of the set.
    std::filesystem::remove(vols[1]);

    _RESTORE_SETTING_ r{};
    const JobEnd e = validate(r);
    ASSERT_TRUE(e.ended);
    // Cancel in a message box is not a stop request on the channel, so the result is failed and
    // not canceled.
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
    // The reader asks to retry the volume it cannot open (answered Cancel), then gives up.
    EXPECT_GE(boxes_with(ch, u"vxbackup1.vyx"), 1);
    const std::u16string info = ch.info_text();
    EXPECT_NE(info.find(u"Validate D: ..." + text_of(STR_FAILED)), std::u16string::npos) << narrow(info);
    EXPECT_NE(info.find(text_of(STR_ERROR_OCCUR)), std::u16string::npos);
}

// The channel's operations, with a stop requested at the first chunk read.
THREAD_GUI_OPS g_stop_ops;

TEST_F(Validation, StopEndsAfterTheCurrentChunk) {
    ASSERT_EQ(take_snapshot(ch, kMbrDisk, kFat32Start, BACKUP_TYPE_BASELINE), 0);
    // The whole table is copied and one entry replaced, so the other operations keep working as
    // before.
    g_stop_ops = *ch.record.ops;
    g_stop_ops.sub_progress_update = [](THREAD_GUI_DATA* rec, DWORD delta) {
        // The request arrives from inside the progress call that follows a successful read, so the
        // copy loop sees it at its next check, before another chunk is read.
        libqorpub_set_stop_request(rec, TRUE);
        // Still forwarded, so the progress figures stay right for the chunk that was read.
        libqorpub_sub_progress_update(rec, delta);
    };
    THREAD_GUI_OPS* saved = ch.record.ops;
    ch.record.ops = &g_stop_ops;
    _RESTORE_SETTING_ r{};
    const JobEnd e = validate(r);
    // Put back before the first ASSERT, which could leave the test early with the channel still
    // pointing at the changed table.
    ch.record.ops = saved;
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_CANCELED);
    EXPECT_EQ(r.result, QOR_JOB_CANCELED);
    const std::u16string info = ch.info_text();
    EXPECT_NE(info.find(u"Validate D: ..." + text_of(STR_CANCELED)), std::u16string::npos) << narrow(info);
    // A canceled job logs the same closing text as a failed one; only the result code tells them
    // apart.
    EXPECT_NE(info.find(text_of(STR_ERROR_OCCUR)), std::u16string::npos);
}

TEST_F(Validation, WithoutSnapshotFails) {
    _RESTORE_SETTING_ r{};
    // Refused before the job is claimed, so the start that follows is not blocked.
    EXPECT_FALSE(QorStartValidation(nullptr));
    // Here the start itself succeeds: the null psnap is noticed by the worker, so the failure
    // arrives as a normal job end.
    const JobEnd e = run_job(ch, [&] { return QorStartValidation(&r); });
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.lParam, QOR_JOB_FAILED);
    EXPECT_EQ(boxes_with(ch, u"Error occur: s_pRestore->psnap is NULL!"), 1);
    EXPECT_NE(ch.info_text().find(text_of(STR_ERROR_OCCUR)), std::u16string::npos);
}

} // namespace
