// The storage folder between jobs: a swap of volumes cut short after any number of its renames is
// settled by the next load, volumes of a job that never completed are passed over without a message and
// removed by the next job, and the folder lock holds one job at a time, across processes too.
#include "image_store.h"

#include "image_testutil.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace imgtest;
namespace fs = std::filesystem;

namespace {

std::vector<flat_run> runs(std::initializer_list<std::pair<DWORD, DWORD>> list) {
    std::vector<flat_run> v;
    for (auto [b, n] : list) v.push_back({b, n});
    return v;
}

class ImageStore : public ::testing::Test {
protected:
    void TearDown() override { libqorimg_unload_image(st); }

    // A snapshot of several volumes (incompressible data, a small volume limit) in folder.
    Snapshot snapshot(const std::string& folder, uint32_t first_vol, uint32_t tag, DWORD sectors) {
        Snapshot s;
        s.folder = folder;
        s.first_vol = first_vol;
        s.time += tag;
        Disk d;
        Part p;
        p.runs = runs({{0, sectors}});
        p.random = true;
        p.tag = tag;
        d.parts.push_back(p);
        s.disks.push_back(d);
        s.max_volume_bytes = 200000;
        return s;
    }
    int load() { return libqorimg_load_image2(st, win_dir(dir.path()).c_str(), u"vxbackup", TRUE); }
    std::u16string wdir() const { return win_dir(dir.path()); }
    std::string vol(const std::string& folder, uint32_t n) const {
        return folder + "/vxbackup" + std::to_string(n) + ".vyx";
    }
    std::set<std::string> names() const {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(dir.path())) n.insert(e.path().filename().string());
        return n;
    }
    // The loaded snapshots by their first volume and time.
    std::vector<std::pair<DWORD, INT64>> loaded() const {
        std::vector<std::pair<DWORD, INT64>> v;
        for (DWORD i = 0; i < st->snap_count; ++i)
            v.push_back({st->snap_vector[i]->first_vol, st->snap_vector[i]->time});
        return v;
    }

    testkit::TempDir dir;
    Channel ch;
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
};

// The state of an overwrite after each of its renames, settled by a load: before a new volume took its
// place the older chain comes back, after that the new snapshot is completed; no other file stays.
TEST_F(ImageStore, ASwapCutShortAfterAnyRenameIsSettledByTheNextLoad) {
    testkit::TempDir fresh;
    const Result older = write_snapshot(snapshot(dir.path(), 0, 1, 1200));
    const Result newer = write_snapshot(snapshot(fresh.path(), 0, 2, 700));
    const LONG n_old = (LONG)older.volumes.size(), n_new = (LONG)newer.volumes.size();
    ASSERT_GE(n_old, 3);
    ASSERT_GE(n_new, 2);
    ASSERT_NE(n_old, n_new);
    std::map<std::string, std::string> old_files, new_files;
    for (LONG n = 0; n < n_old; ++n) old_files[vol(dir.path(), n)] = read_all(vol(dir.path(), n));
    for (LONG n = 0; n < n_new; ++n) new_files[vol(dir.path(), n)] = read_all(vol(fresh.path(), n));
    const INT64 old_time = (INT64)(LONG)snapshot("", 0, 1, 0).time,
                new_time = (INT64)(LONG)snapshot("", 0, 2, 0).time;

    QOR_SWAP_PLAN plan;
    plan.first = 0;
    plan.last = n_new - 1;
    for (LONG n = 0; n < n_old; ++n) plan.older.push_back(n);
    for (LONG done = 0; done <= n_old + n_new; ++done) {
        SCOPED_TRACE(done);
        libqorimg_unload_image(st);
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        for (const auto& [path, bytes] : old_files) write_all(path, bytes);
        for (const auto& [path, bytes] : new_files) write_all(path + ".tmp", bytes);
        ASSERT_EQ(qor_img_write_swap_journal(wdir().c_str(), u"vxbackup", plan), 0);
        // The renames of the swap, in its order, as far as it came.
        LONG step = 0;
        for (LONG n = 0; n < n_old && step < done; ++n, ++step)
            fs::rename(vol(dir.path(), n), vol(dir.path(), n) + ".old");
        for (LONG n = n_new - 1; n >= 0 && step < done; --n, ++step)
            fs::rename(vol(dir.path(), n) + ".tmp", vol(dir.path(), n));
        ASSERT_EQ(load(), 0);
        const bool forward = done > n_old;
        EXPECT_EQ(loaded(), (std::vector<std::pair<DWORD, INT64>>{{0, forward ? new_time : old_time}}));
        std::set<std::string> want;
        for (LONG n = 0; n < (forward ? n_new : n_old); ++n)
            want.insert("vxbackup" + std::to_string(n) + ".vyx");
        EXPECT_EQ(names(), want);
        for (const auto& [path, bytes] : forward ? new_files : old_files)
            EXPECT_TRUE(read_all(path) == bytes) << path;
        EXPECT_TRUE(qor_img_skipped_volumes().empty());
        EXPECT_TRUE(ch.errors().empty());
    }
}

// A journal cut short while it was written (no rename had begun) is removed; the older chain stands.
TEST_F(ImageStore, AJournalThatDoesNotParseIsRemoved) {
    write_snapshot(snapshot(dir.path(), 0, 1, 700));
    QOR_SWAP_PLAN plan;
    plan.last = 1;
    plan.older = {0, 1, 2};
    ASSERT_EQ(qor_img_write_swap_journal(wdir().c_str(), u"vxbackup", plan), 0);
    const std::string journal = dir.file("vxbackup.swap");
    std::string text = read_all(journal);
    ASSERT_TRUE(text.find("older=0 1 2\n") != std::string::npos) << text;
    write_all(journal, text.substr(0, text.size() - 5));
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(st->snap_count, 1u);
    EXPECT_FALSE(fs::exists(journal));
}

// A job that never completed: its main volume has no total_vol. Its volumes are passed over without a
// message and named unfinished; removing them leaves the complete snapshot before it alone. A volume with
// a damaged header is named as damaged and never removed.
TEST_F(ImageStore, UnfinishedVolumesArePassedOverAndRemovedDamagedOnesStay) {
    const Result done = write_snapshot(snapshot(dir.path(), 0, 1, 300));
    const uint32_t next = (uint32_t)done.volumes.size();
    const Result cut = write_snapshot(snapshot(dir.path(), next, 2, 700));
    ASSERT_GE(cut.volumes.size(), 2u);
    patch<VYX_IMAGE_HEADER>(vol(dir.path(), next), 0, offsetof(VYX_IMAGE_HEADER, checksum),
                            [](VYX_IMAGE_HEADER& h) { h.total_vol = 0; });
    const uint32_t after = next + (uint32_t)cut.volumes.size();
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(st->snap_count, 1u);
    EXPECT_TRUE(ch.errors().empty()) << qor_to_utf8(ch.errors().front());
    EXPECT_EQ(qor_img_skipped_volumes().size(), cut.volumes.size());
    libqorimg_unload_image(st);
    write_all(vol(dir.path(), after), std::string(300, 'x')); // not even a header
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(st->snap_count, 1u);
    std::vector<std::pair<LONG, QOR_SKIP_KIND>> skipped;
    for (const QOR_SKIPPED_VOLUME& v : qor_img_skipped_volumes()) skipped.push_back({v.volume, v.kind});
    std::vector<std::pair<LONG, QOR_SKIP_KIND>> want;
    for (uint32_t n = next; n < after; ++n) want.push_back({(LONG)n, QOR_SKIP_UNFINISHED});
    want.push_back({(LONG)after, QOR_SKIP_DAMAGED});
    EXPECT_EQ(skipped, want);
    EXPECT_EQ(qor_img_skipped_volumes().back().reason, u"the file is shorter than a volume header");
    libqorimg_unload_image(st);
    EXPECT_EQ(qor_img_remove_unfinished(wdir().c_str(), u"vxbackup"), (int)cut.volumes.size());
    for (uint32_t n = 0; n < next; ++n) EXPECT_TRUE(fs::exists(vol(dir.path(), n)));
    for (uint32_t n = next; n < after; ++n) EXPECT_FALSE(fs::exists(vol(dir.path(), n)));
    EXPECT_TRUE(fs::exists(vol(dir.path(), after)));
    EXPECT_EQ(qor_img_folder_signature(wdir().c_str(), u"vxbackup"), 0x5EED0001u);
}

// One holder of a folder's lock at a time: another thread, another process, and another path of the same
// folder are refused until it is released; a holder that dies leaves the lock free.
TEST_F(ImageStore, TheFolderLockHasOneHolder) {
    HANDLE lock = qor_img_lock_folder(wdir().c_str());
    ASSERT_NE(lock, nullptr);
    HANDLE other = nullptr;
    std::thread([&] { other = qor_img_lock_folder((wdir() + u"sub\\..\\").c_str()); }).join();
    EXPECT_EQ(other, nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(qor_img_lock_folder(wdir().c_str()) == nullptr && GetLastError() == ERROR_BUSY ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    qor_img_unlock_folder(lock);
    // A child takes it and dies holding it: it is free again.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (!qor_img_lock_folder(wdir().c_str())) _exit(1);
        kill(getpid(), SIGKILL);
    }
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status));
    lock = qor_img_lock_folder(wdir().c_str());
    EXPECT_NE(lock, nullptr);
    qor_img_unlock_folder(lock);
}

} // namespace
