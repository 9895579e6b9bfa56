// The snapshot store under faults, through bak_driver: two jobs into one folder, a job beside a
// validation, an overwrite killed at each rename, a job killed at each flush, a disk that fills at each
// write, and what a listing says of damaged and unfinished volumes. Faults come from the LD_PRELOAD shim
// faultshim.c (kills, a full disk, a slow disk), acting only on the backup folder.
#include "fixtures/fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string kDriver = std::string(QOR_BIN_DIR) + "/bak_driver.exe";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs argv with extra environment entries; its exit status (128 + signal when killed), its output.
int spawn_run(const std::vector<std::string>& argv, const std::vector<std::string>& extra, std::string* out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> keep = extra;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : keep) env.push_back(e.data());
    env.push_back(nullptr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, (size_t)n);
    }
    close(pipefd[0]);
    if (out) *out = text;
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class BakStore : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::standard_pc(pc);
        pc.install();
        folder = work.path() + "/backup";
        app = work.path() + "/app";
        fs::create_directories(folder);
        fs::create_directories(app);
    }

    // The driver with the PC's description and, when faults are given, the shim acting on the folder.
    int driver(std::vector<std::string> args, std::string* out, std::vector<std::string> faults = {}) {
        args.insert(args.begin(), kDriver);
        args.push_back("--app");
        args.push_back(app);
        args.push_back("--quiet");
        if (!faults.empty()) {
            faults.push_back(std::string("LD_PRELOAD=") + QOR_FAULT_SHIM);
            faults.push_back("QOR_FAULT_DIR=" + folder);
        }
        return spawn_run(args, faults, out);
    }
    int backup(std::string* out, std::vector<std::string> extra = {}, std::vector<std::string> faults = {}) {
        std::vector<std::string> args = {"backup", "--folder", folder, "--select", "D", "--volume", "300000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return driver(args, out, faults);
    }
    int list(std::string* out) { return driver({"list", "--folder", folder}, out); }
    int validate(int first, std::string* out) {
        return driver({"validate", "--folder", folder, "--snapshot", std::to_string(first)}, out);
    }

    // The events a faultless run of a job shows the shim ("sync", "rename", "write N").
    std::vector<std::string> events(const std::vector<std::string>& extra) {
        const std::string log = work.file("events.log");
        fs::remove(log);
        std::string out;
        EXPECT_EQ(backup(&out, extra, {"QOR_FAULT_LOG=" + log}), 0) << out;
        std::vector<std::string> lines;
        std::string text = testkit::read_file(log), line;
        for (char c : text) {
            if (c != '\n') {
                line += c;
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        return lines;
    }

    std::set<std::string> names() const {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(folder)) n.insert(e.path().filename().string());
        return n;
    }
    std::string listing_of_names() const {
        std::string n;
        for (const std::string& name : names()) n += name + " ";
        return n;
    }
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> c;
        for (const auto& e : fs::directory_iterator(folder))
            c[e.path().filename().string()] = testkit::read_file(e.path().string());
        return c;
    }
    void put_back(const std::map<std::string, std::string>& c) {
        for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
        for (const auto& [name, bytes] : c) testkit::write_file(folder + "/" + name, bytes);
    }
    // Files a user would wonder about: anything but volumes.
    std::vector<std::string> strays() const {
        std::vector<std::string> s;
        for (const std::string& n : names())
            if (n.size() < 4 || n.substr(n.size() - 4) != ".vyx") s.push_back(n);
        return s;
    }
    // The SNAPSHOT lines of a listing (first volume, count, kind, time and signature).
    static std::vector<std::string> snapshots(const std::string& listing) {
        std::vector<std::string> s;
        for (size_t at = listing.find("SNAPSHOT "); at != std::string::npos;
             at = listing.find("SNAPSHOT ", at + 1))
            s.push_back(listing.substr(at, listing.find('\n', at) - at));
        return s;
    }
    static int first_of(const std::string& snapshot_line) {
        return atoi(snapshot_line.substr(snapshot_line.find("first=") + 6).c_str());
    }
    // Every snapshot of the listing validates.
    void all_validate(const std::string& listing) {
        for (const std::string& s : snapshots(listing)) {
            std::string out;
            EXPECT_EQ(validate(first_of(s), &out), 0) << s << "\n" << out;
            EXPECT_FALSE(has(out, "BOX")) << out;
        }
    }
    bool shim_works() {
        std::string out;
        return driver({"--help"}, &out, {"QOR_FAULT_LOG=/dev/null"}) == 0;
    }

    testkit::VirtualPC pc;
    testkit::TempDir work;
    std::string folder, app;
};

// Two backups into one folder, started together and 0.3 s apart (the disk is slow, so the first is
// still running): one snapshot is taken and validates; the other job fails before it writes anything.
TEST_F(BakStore, TwoJobsIntoOneFolderGiveOneSnapshot) {
    if (!shim_works()) GTEST_SKIP() << "the fault shim cannot be preloaded into this build";
    for (const int gap_ms : {0, 300}) {
        SCOPED_TRACE(gap_ms);
        for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
        std::string out[2];
        int rc[2] = {-1, -1};
        std::thread first([&] { rc[0] = backup(&out[0], {}, {"QOR_FAULT_SYNC_PAUSE=400"}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        std::thread second([&] { rc[1] = backup(&out[1], {}, {"QOR_FAULT_SYNC_PAUSE=400"}); });
        first.join();
        second.join();
        ASSERT_EQ((rc[0] == 0) + (rc[1] == 0), 1) << out[0] << "\n----\n" << out[1];
        const int won = rc[0] == 0 ? 0 : 1, lost = 1 - won;
        if (gap_ms) {
            EXPECT_EQ(won, 0);
        }
        EXPECT_TRUE(has(out[won], "RESULT: 0\n")) << out[won];
        EXPECT_TRUE(has(out[lost], "Another job is writing to the backup folder")) << out[lost];
        EXPECT_TRUE(has(out[lost], "FIRST_VOLUME: -1\n")) << out[lost]; // it never chose a volume
        EXPECT_TRUE(has(out[lost], "RESULT: -1\n")) << out[lost];
        std::string listing;
        ASSERT_EQ(list(&listing), 0) << listing;
        EXPECT_EQ(snapshots(listing).size(), 1u) << listing;
        EXPECT_FALSE(has(listing, "UNFINISHED")) << listing;
        all_validate(listing);
    }
}

// A validation and a listing beside a backup: both sound, and the listing shows only what is complete.
TEST_F(BakStore, ValidationBesideABackup) {
    if (!shim_works()) GTEST_SKIP() << "the fault shim cannot be preloaded into this build";
    std::string out;
    ASSERT_EQ(backup(&out), 0) << out;
    std::string job;
    int rc = -1;
    std::thread running([&] { rc = backup(&job, {"--type", "incremental"}, {"QOR_FAULT_SYNC_PAUSE=300"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string listing, valid;
    EXPECT_EQ(list(&listing), 0) << listing;
    EXPECT_EQ(validate(0, &valid), 0) << valid;
    running.join();
    EXPECT_EQ(rc, 0) << job;
    EXPECT_EQ(snapshots(listing).size(), 1u) << listing;
    EXPECT_FALSE(has(listing, "BOX")) << listing;
    EXPECT_FALSE(has(valid, "BOX")) << valid;
    ASSERT_EQ(list(&listing), 0) << listing;
    EXPECT_EQ(snapshots(listing).size(), 2u) << listing;
    all_validate(listing);
}

// A second baseline into a folder that holds a storage joins it: both snapshots are read.
TEST_F(BakStore, ASecondBaselineJoinsTheFoldersStorage) {
    std::string out, listing;
    ASSERT_EQ(backup(&out), 0) << out;
    ASSERT_EQ(backup(&out), 0) << out;
    ASSERT_EQ(list(&listing), 0) << listing;
    const std::vector<std::string> s = snapshots(listing);
    ASSERT_EQ(s.size(), 2u) << listing;
    EXPECT_EQ(s[0].substr(s[0].find("signature=")), s[1].substr(s[1].find("signature=")));
    all_validate(listing);
}

// An overwrite killed at each rename of its swap: the next load shows exactly one complete chain, the
// older one or the new one, and no file but volumes is left; the next job goes on from there.
TEST_F(BakStore, AnOverwriteKilledAtEachRenameLeavesOneChain) {
    if (!shim_works()) GTEST_SKIP() << "the fault shim cannot be preloaded into this build";
    std::string out, listing;
    ASSERT_EQ(backup(&out, {"--level", "0"}), 0) << out;
    ASSERT_EQ(backup(&out, {"--type", "incremental"}), 0) << out;
    ASSERT_EQ(list(&listing), 0) << listing;
    const std::vector<std::string> older = snapshots(listing);
    const std::map<std::string, std::string> before = contents();
    size_t renames = 0;
    for (const std::string& e : events({"--overwrite"})) renames += e == "rename";
    ASSERT_GE(renames, 3u);
    ASSERT_EQ(list(&listing), 0) << listing;
    const std::vector<std::string> newer = snapshots(listing);
    ASSERT_EQ(newer.size(), 1u);
    for (size_t k = 1; k <= renames; ++k) {
        SCOPED_TRACE(k);
        put_back(before);
        EXPECT_EQ(backup(&out, {"--overwrite"}, {"QOR_FAULT_KILL_RENAME=" + std::to_string(k)}),
                  128 + SIGKILL)
            << out;
        if (k % 2 == 0) {
            // The next job settles the swap first.
            ASSERT_EQ(backup(&out, {"--type", "incremental"}), 0) << out;
        }
        ASSERT_EQ(list(&listing), 0) << listing;
        EXPECT_EQ(strays(), std::vector<std::string>{}) << listing;
        EXPECT_FALSE(has(listing, "UNFINISHED")) << listing;
        std::vector<std::string> seen = snapshots(listing);
        if (k % 2 == 0) seen.pop_back(); // the incremental just taken
        EXPECT_TRUE(seen == older || seen == newer) << listing;
        all_validate(listing);
    }
}

// A job killed at each flush of its volumes: the earlier snapshot stays whole and no box shows; the
// killed job's volumes are passed over and the next job removes them.
TEST_F(BakStore, AJobKilledAtEachFlushLeavesTheEarlierSnapshotsWhole) {
    if (!shim_works()) GTEST_SKIP() << "the fault shim cannot be preloaded into this build";
    std::string out, listing;
    ASSERT_EQ(backup(&out), 0) << out;
    const std::map<std::string, std::string> before = contents();
    size_t syncs = 0;
    for (const std::string& e : events({"--level", "0"})) syncs += e == "sync";
    ASSERT_GE(syncs, 5u);
    for (size_t k = 1; k <= syncs; ++k) {
        SCOPED_TRACE(k);
        put_back(before);
        EXPECT_EQ(backup(&out, {"--level", "0"}, {"QOR_FAULT_KILL_SYNC=" + std::to_string(k)}), 128 + SIGKILL)
            << out;
        ASSERT_EQ(list(&listing), 0) << listing;
        EXPECT_FALSE(has(listing, "BOX")) << listing;
        const std::vector<std::string> seen = snapshots(listing);
        ASSERT_GE(seen.size(), 1u) << listing;
        EXPECT_LE(seen.size(), 2u) << listing; // killed at its last flush, the new one is complete
        EXPECT_EQ(first_of(seen[0]), 0);
        all_validate(listing);
        // The next job clears what the killed one left and takes its snapshot.
        ASSERT_EQ(backup(&out, {"--type", "incremental"}), 0) << out;
        ASSERT_EQ(list(&listing), 0) << listing;
        EXPECT_FALSE(has(listing, "UNFINISHED")) << listing;
        EXPECT_EQ(snapshots(listing).size(), seen.size() + 1) << listing;
        EXPECT_EQ(strays(), std::vector<std::string>{});
    }
}

// The disk fills in the middle of each write of a job in turn: the job fails (never reported as taken),
// removes its volumes, and the earlier snapshot stays whole. First through the shim, byte-exact; then,
// where a tmpfs can be mounted on the folder, on a real file system left with that much room (to its
// page size).
TEST_F(BakStore, ADiskThatFillsAtEachWriteFailsTheJobCleanly) {
    if (!shim_works()) GTEST_SKIP() << "the fault shim cannot be preloaded into this build";
    std::string out, listing;
    ASSERT_EQ(backup(&out), 0) << out;
    const std::vector<std::string> job = {"--type", "incremental", "--level", "0"};
    std::vector<long long> ends; // the byte count after each write
    long long total = 0;
    for (const std::string& e : events(job))
        if (e.rfind("write ", 0) == 0) ends.push_back(total += atoll(e.c_str() + 6));
    ASSERT_GE(ends.size(), 8u);
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(backup(&out), 0) << out;
    const std::map<std::string, std::string> before = contents();
    auto check = [&](const std::vector<std::string>& faults) {
        EXPECT_EQ(backup(&out, job, faults), 1) << out;
        EXPECT_TRUE(has(out, "RESULT: -1\n")) << out;
        EXPECT_TRUE(contents() == before) << listing_of_names();
    };
    long long start = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        SCOPED_TRACE("shim, write " + std::to_string(i));
        check({"QOR_FAULT_SPACE=" + std::to_string(start + (ends[i] - start) / 2)});
        start = ends[i];
    }
    ASSERT_EQ(list(&listing), 0) << listing;
    EXPECT_EQ(snapshots(listing).size(), 1u) << listing;
    all_validate(listing);

    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m") != 0)
        return; // no tmpfs can be mounted here: the shim's part stands alone
    struct Unmount {
        std::string at;
        ~Unmount() { umount(at.c_str()); }
    } unmount{folder};
    put_back(before);
    start = 0;
    size_t failed = 0; // the file system said it was full
    for (size_t i = 0; i < ends.size(); ++i) {
        SCOPED_TRACE("tmpfs, write " + std::to_string(i));
        const long long room = start + (ends[i] - start) / 2;
        start = ends[i];
        struct statvfs v {};
        ASSERT_EQ(statvfs(folder.c_str(), &v), 0);
        const long long free_now = (long long)v.f_bavail * (long long)v.f_frsize;
        ASSERT_GT(free_now, room);
        const std::string fill = folder + "/filler.bin"; // takes all room but that
        testkit::write_file(fill, std::string((size_t)(free_now - room), '\0'));
        const int rc = backup(&out, job);
        fs::remove(fill);
        if (rc == 0) {
            // The writes that remain rewrite what is there and need no room: the snapshot is taken.
            EXPECT_FALSE(has(out, "RESULT: -1")) << out;
            ASSERT_EQ(list(&listing), 0) << listing;
            EXPECT_EQ(snapshots(listing).size(), 2u) << listing;
            all_validate(listing);
            put_back(before);
            continue;
        }
        EXPECT_EQ(rc, 1) << out;
        EXPECT_TRUE(has(out, "RESULT: -1\n")) << out;
        EXPECT_TRUE(contents() == before) << listing_of_names();
        ++failed;
    }
    EXPECT_GT(failed, ends.size() / 2);
    ASSERT_EQ(list(&listing), 0) << listing;
    EXPECT_EQ(snapshots(listing).size(), 1u) << listing;
    all_validate(listing);
}

// A listing names a damaged volume and fails; the volumes of a job that did not end are named as
// unfinished (no box, exit 0), and the next job removes them.
TEST_F(BakStore, AListingNamesDamagedAndUnfinishedVolumes) {
    if (!shim_works()) GTEST_SKIP() << "the fault shim cannot be preloaded into this build";
    std::string out, listing;
    ASSERT_EQ(backup(&out), 0) << out;
    ASSERT_EQ(backup(&out, {"--type", "incremental"}), 0) << out;
    ASSERT_EQ(list(&listing), 0) << listing;
    const std::vector<std::string> two = snapshots(listing);
    ASSERT_EQ(two.size(), 2u);
    const int second = first_of(two[1]);
    // A job killed at its third flush: several volumes of a snapshot that was never completed.
    EXPECT_EQ(backup(&out, {"--level", "0"}, {"QOR_FAULT_KILL_SYNC=3"}), 128 + SIGKILL);
    ASSERT_EQ(list(&listing), 0) << listing;
    EXPECT_GE(count_of(listing, "UNFINISHED vxbackup"), 2u) << listing;
    EXPECT_TRUE(has(listing, "its snapshot is not complete")) << listing;
    EXPECT_FALSE(has(listing, "BOX")) << listing;
    EXPECT_EQ(snapshots(listing), two);
    // The second snapshot's header is damaged: listed, and the listing fails.
    const std::string main = folder + "/vxbackup" + std::to_string(second) + ".vyx";
    std::string bytes = fixtures::read_bytes(main, 0x21, 1);
    bytes[0] ^= 0x55;
    fixtures::write_bytes(main, 0x21, bytes);
    EXPECT_EQ(list(&listing), 1) << listing;
    EXPECT_TRUE(
        has(listing, "DAMAGED vxbackup" + std::to_string(second) + ".vyx: the header's checksum is wrong"))
        << listing;
    EXPECT_EQ(snapshots(listing).size(), 1u) << listing;
    // The next job removes the unfinished volumes and never the damaged one.
    ASSERT_EQ(backup(&out), 0) << out;
    ASSERT_EQ(list(&listing), 1) << listing;
    EXPECT_FALSE(has(listing, "UNFINISHED")) << listing;
    EXPECT_TRUE(fs::exists(main));
}

} // namespace
