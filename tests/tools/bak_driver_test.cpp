// bak_driver end to end: snapshots of the fixture PC's FAT32 and NTFS partitions taken by the driver and
// read back out to raw files, which the file systems' own tools then read.
#include "fixtures/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDriver = std::string(QOR_BIN_DIR) + "/bak_driver.exe";

class BakDriver : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::standard_pc(pc);
        // The system folder, where a restore writes its diskpart scripts.
        fs::create_directories(pc.root() + "/drive-C/Windows/System32");
        pc.install();
        folder = work.path() + "/backup";
        app = work.path() + "/app";
        fs::create_directories(folder);
        fs::create_directories(app);
    }

    // Runs the driver with the PC's description; its exit status, its output in *out.
    int driver(std::vector<std::string> args, std::string* out) {
        args.insert(args.begin(), kDriver);
        args.push_back("--app");
        args.push_back(app);
        return fixtures::run(args, out);
    }

    std::string disk(int n) const { return pc.root() + "/disk" + std::to_string(n) + ".img"; }

    // A file of a FAT partition (at a start sector of an image) through mtools.
    static std::string fat_file(const std::string& image, const std::string& name, uint64_t start = 0) {
        std::string out;
        const std::string source = start ? image + "@@" + std::to_string(start * 512) : image;
        EXPECT_EQ(fixtures::run({"mtype", "-i", source, "::" + name}, &out), 0) << out;
        return out;
    }
    // A file of an NTFS volume file through ntfscat.
    static std::string ntfs_file(const std::string& volume, const std::string& name) {
        std::string out;
        EXPECT_EQ(fixtures::run({"ntfscat", "-f", volume, name}, &out), 0);
        return out;
    }

    testkit::VirtualPC pc;
    testkit::TempDir work;
    std::string folder, app;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(BakDriver, SnapshotsReadBackAsFileSystems) {
    std::string out;
    ASSERT_EQ(driver({"backup", "--folder", folder, "--select", "D:", "--select", "F"}, &out), 0) << out;
    EXPECT_TRUE(has(out, "FIRST_VOLUME: 0\n")) << out;
    EXPECT_TRUE(has(out, "RESULT: 0\n")) << out;
    EXPECT_TRUE(has(out, "INFO: Snapshot was taken successfully!")) << out;

    // D: (FAT32 at 2048 of disk 1) read out: the raw partition is a sound file system with the files.
    const std::string d0 = work.file("d0.raw"), f0 = work.file("f0.raw");
    ASSERT_EQ(driver({"read", "--folder", folder, "--snapshot", "0", "--start", "2048", "--out", d0}, &out),
              0)
        << out;
    EXPECT_TRUE(has(out, "READ: 81920 of 81920 sectors")) << out;
    EXPECT_EQ(fixtures::run({"fsck.fat", "-n", d0}, &out), 0) << out;
    EXPECT_EQ(fat_file(d0, "README.TXT"), fat_file(disk(1), "README.TXT", 2048));
    EXPECT_EQ(fat_file(d0, "DATA/TWO.BIN"), fat_file(disk(1), "DATA/TWO.BIN", 2048));
    // F: (NTFS at 102,400).
    ASSERT_EQ(driver({"read", "--folder", folder, "--snapshot", "0", "--start", "102400", "--out", f0}, &out),
              0)
        << out;
    const std::string live = work.file("f.live");
    testkit::write_file(live, fixtures::read_bytes(disk(1), 102400ull * 512, 16384ull * 512));
    EXPECT_EQ(ntfs_file(f0, "/big.bin"), ntfs_file(live, "/big.bin"));
    EXPECT_EQ(ntfs_file(f0, "/readme.txt"), ntfs_file(live, "/readme.txt"));

    // A new file, an incremental, and its read-out holds the new file and the old ones.
    std::mt19937 rng(1);
    std::string noise(400000, '\0');
    for (auto& c : noise) c = (char)rng();
    testkit::write_file(work.file("NEW.BIN"), noise);
    ASSERT_EQ(fixtures::run({"mcopy", "-i", disk(1) + "@@" + std::to_string(2048 * 512), work.file("NEW.BIN"),
                             "::NEW.BIN"},
                            &out),
              0)
        << out;
    ASSERT_EQ(
        driver({"backup", "--folder", folder, "--select", "1/2048", "--type", "incremental", "--level", "2"},
               &out),
        0)
        << out;
    EXPECT_TRUE(has(out, "RESULT: 1\n")) << out;
    const std::string d1 = work.file("d1.raw");
    ASSERT_EQ(driver({"read", "--folder", folder, "--snapshot", "1", "--start", "2048", "--out", d1}, &out),
              0)
        << out;
    EXPECT_EQ(fixtures::run({"fsck.fat", "-n", d1}, &out), 0) << out;
    EXPECT_EQ(fat_file(d1, "NEW.BIN"), noise);
    EXPECT_EQ(fat_file(d1, "README.TXT"), fat_file(disk(1), "README.TXT", 2048));

    ASSERT_EQ(driver({"list", "--folder", folder}, &out), 0) << out;
    EXPECT_TRUE(has(out, "SNAPSHOT first=0 total=1 kind=baseline inner_seq=0")) << out;
    EXPECT_TRUE(has(out, "SNAPSHOT first=1 total=1 kind=incremental inner_seq=1")) << out;
    EXPECT_TRUE(has(out, "start=2048 sectors=81920 type=0x0c letter=D self_contained=0")) << out;
}

TEST_F(BakDriver, RestoreCloneAndValidate) {
    // Restores wait for the system to read the partition tables again; the stand-ins need no time.
    auto driver = [this](std::vector<std::string> args, std::string* out) {
        args.push_back("--wait");
        args.push_back("0");
        return BakDriver::driver(std::move(args), out);
    };
    // Disk 4: a blank 100 MiB disk for the whole-disk restore.
    const std::string blank = pc.add_disk(4, 204800ull * 512);
    pc.install();
    std::string out;
    ASSERT_EQ(driver({"backup", "--folder", folder, "--select", "D", "--select", "E", "--select", "F",
                      "--select", "G"},
                     &out),
              0)
        << out;
    ASSERT_EQ(driver({"validate", "--folder", folder, "--snapshot", "0"}, &out), 0) << out;
    EXPECT_TRUE(has(out, "INFO: Validation finished successfully")) << out;
    EXPECT_TRUE(has(out, "OUTCOME: 0\n")) << out;

    // D: damaged, then restored from the snapshot.
    const std::string readme = fat_file(disk(1), "README.TXT", 2048);
    std::string junk(64 * 512, '\x5A');
    fixtures::write_bytes(disk(1), 2048ull * 512, junk);
    ASSERT_EQ(
        driver({"restore", "--folder", folder, "--snapshot", "0", "--start", "2048", "--to", "D"}, &out), 0)
        << out;
    EXPECT_TRUE(has(out, "INFO: Restore finished successfully")) << out;
    EXPECT_TRUE(has(out, "RESULT: 0\nOUTCOME: 0\n")) << out;
    const std::string d = work.file("d.part");
    testkit::write_file(d, fixtures::read_bytes(disk(1), 2048ull * 512, 81920ull * 512));
    EXPECT_EQ(fixtures::run({"fsck.fat", "-n", d}, &out), 0) << out;
    EXPECT_EQ(fat_file(disk(1), "README.TXT", 2048), readme);
    // Without the system folder the letter steps fail: the data is restored, the job ends with errors.
    fs::remove_all(pc.root() + "/drive-C/Windows");
    fixtures::write_bytes(disk(1), 2048ull * 512, junk);
    EXPECT_EQ(
        driver({"restore", "--folder", folder, "--snapshot", "0", "--start", "2048", "--to", "1/2048"}, &out),
        1)
        << out;
    EXPECT_TRUE(has(out, "Partition: removing drive letter failed!")) << out;
    EXPECT_TRUE(has(out, "Partition: assigning drive letter failed!!")) << out;
    EXPECT_TRUE(has(out, "OUTCOME: 1\nSKIPPED: 0\nFAILED_STEPS: 2\n")) << out;
    EXPECT_EQ(fat_file(disk(1), "README.TXT", 2048), readme);
    fs::create_directories(pc.root() + "/drive-C/Windows/System32");

    // The whole of disk 1 onto disk 4: the same layout.
    ASSERT_EQ(driver({"restore", "--folder", folder, "--snapshot", "0", "--whole-disk", "4"}, &out), 0)
        << out;
    ASSERT_EQ(fixtures::run({"sfdisk", "-d", blank}, &out), 0) << out;
    EXPECT_TRUE(has(out, "start=        2048, size=       81920, type=c, bootable")) << out;
    EXPECT_TRUE(has(out, "start=      120832, size=       16384, type=7")) << out;
    EXPECT_EQ(fat_file(blank, "README.TXT", 2048), readme);

    // E: (FAT16) cloned onto G: (of the same size) sector by sector.
    ASSERT_EQ(driver({"clone", "--from", "E", "--to", "G"}, &out), 0) << out;
    EXPECT_TRUE(has(out, "INFO: Clone finished successfully")) << out;
    EXPECT_EQ(fat_file(disk(1), "boot.ini", 120832), fat_file(disk(1), "boot.ini", 83968));

    // Refused: E: onto itself; a snapshot that does not exist.
    EXPECT_EQ(driver({"clone", "--from", "E", "--to", "E"}, &out), 1) << out;
    EXPECT_TRUE(has(out, "OUTCOME: -1\n")) << out;
    EXPECT_EQ(driver({"validate", "--folder", folder, "--snapshot", "7"}, &out), 1) << out;
    EXPECT_TRUE(has(out, "NO SNAPSHOT")) << out;
    EXPECT_EQ(driver({"restore", "--folder", folder, "--snapshot", "0"}, &out), 2) << out;
}

TEST_F(BakDriver, FailuresAndBadUsage) {
    std::string out;
    EXPECT_EQ(driver({}, &out), 2);
    EXPECT_EQ(driver({"backup", "--folder", folder}, &out), 2);
    EXPECT_EQ(driver({"backup", "--folder", folder, "--select", "D", "--type", "weekly"}, &out), 2);
    EXPECT_EQ(driver({"backup", "--folder", folder, "--select", "Q"}, &out), 1);
    EXPECT_TRUE(has(out, "NO PARTITION: Q")) << out;
    EXPECT_EQ(driver({"list", "--folder", folder}, &out), 1);
    EXPECT_TRUE(has(out, "NO SNAPSHOTS")) << out;
    // A volume size that cannot hold one unit: the job fails and leaves nothing.
    EXPECT_EQ(driver({"backup", "--folder", folder, "--select", "E", "--volume", "4096"}, &out), 1) << out;
    EXPECT_TRUE(has(out, "RESULT: -1\n")) << out;
    EXPECT_TRUE(fs::is_empty(folder));
}

} // namespace
