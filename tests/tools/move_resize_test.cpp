// Moved and resized partitions end to end: a whole-disk restore of the resize disk's snapshot and a
// whole-disk clone of the live disk onto a blank disk, with placements asked through bak_driver's
// --place; the new layout is checked with sfdisk, the file systems with their own tools, and every file
// against the source.
#include "fixtures/fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDriver = std::string(QOR_BIN_DIR) + "/bak_driver.exe";
constexpr uint64_t kGiB = 1ull << 30;

struct Placed {
    uint64_t start, length;
    bool operator==(const Placed&) const = default;
};

// The resize disk's partitions: where they lie on it and the files each holds.
struct Source {
    int dev;
    uint64_t start, length;
    const char* fs;
    std::vector<const char*> files;
};
const std::vector<Source> kResize = {
    {1, 2048, 327680, "FAT32", {"README.TXT", "DATA/ONE.BIN"}},
    {2, 329728, 131072, "FAT16", {"NOTES.TXT", "TWO.BIN"}},
    {5, 462848, 196608, "NTFS", {"/readme.txt", "/big.bin"}},
    {6, 661504, 131072, "NTFS", {"/second.txt", "/small.bin"}},
};

uint32_t le32(const std::string& s, size_t at) {
    return uint32_t((unsigned char)s[at]) | uint32_t((unsigned char)s[at + 1]) << 8 |
           uint32_t((unsigned char)s[at + 2]) << 16 | uint32_t((unsigned char)s[at + 3]) << 24;
}

class MoveResize : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::standard_pc(pc);
        fs::create_directories(pc.root() + "/drive-C/Windows/System32");
        source = fixtures::add_disk(pc, 4, fixtures::Image::Resize);
        // The destination in a folder of its own, where the fault shim can act on it alone.
        fs::create_directories(work.path() + "/dest");
        target = work.path() + "/dest/disk5.img";
        testkit::write_file(target, "");
        fs::resize_file(target, kGiB);
        pc.add_disk_path(5, target);
        pc.install();
        folder = work.path() + "/backup";
        app = work.path() + "/app";
        fs::create_directories(folder);
        fs::create_directories(app);
    }

    // With faults (KEY=VALUE of the fault shim), the shim acts on the destination's folder.
    int driver(std::vector<std::string> args, std::string* out, const std::vector<std::string>& faults = {}) {
        args.insert(args.begin(), kDriver);
        std::vector<std::string> set;
        if (!faults.empty()) {
            set = faults;
            set.push_back(std::string("LD_PRELOAD=") + QOR_FAULT_SHIM);
            set.push_back("QOR_FAULT_DIR=" + work.path() + "/dest");
        }
        for (const std::string& kv : set)
            setenv(kv.substr(0, kv.find('=')).c_str(), kv.substr(kv.find('=') + 1).c_str(), 1);
        struct Unset {
            const std::vector<std::string>& keys;
            ~Unset() {
                for (const std::string& kv : keys) unsetenv(kv.substr(0, kv.find('=')).c_str());
            }
        } unset{set};
        for (const char* a : {"--app", "--wait", "--quiet"}) {
            args.push_back(a);
            if (std::string(a) == "--app") args.push_back(app);
            if (std::string(a) == "--wait") args.push_back("0");
        }
        return fixtures::run(args, out);
    }

    // The LAYOUT lines: device number -> placement.
    static std::map<int, Placed> layout(const std::string& out) {
        std::map<int, Placed> m;
        static const std::regex line(R"(LAYOUT dev=(\d+) start=(\d+) end=\d+ length=(\d+))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
            m[std::stoi((*it)[1])] = {std::stoull((*it)[2]), std::stoull((*it)[3])};
        return m;
    }
    static std::map<int, Placed> sfdisk(const std::string& image) {
        std::string out;
        std::map<int, Placed> m;
        EXPECT_EQ(fixtures::run({"sfdisk", "-d", image}, &out), 0) << out;
        static const std::regex line(R"(img(\d+) : start=\s*(\d+), size=\s*(\d+))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
            m[std::stoi((*it)[1])] = {std::stoull((*it)[2]), std::stoull((*it)[3])};
        return m;
    }
    // A partition of an image copied out to a file of its own (holes kept).
    std::string extract(const std::string& image, uint64_t start, uint64_t length, const std::string& name) {
        const std::string file = work.file(name);
        std::string out;
        EXPECT_EQ(fixtures::run({"dd", "if=" + image, "of=" + file, "bs=512", "skip=" + std::to_string(start),
                                 "count=" + std::to_string(length), "conv=sparse", "status=none"},
                                &out),
                  0)
            << out;
        return file;
    }
    static std::string file_of(const Source& s, const std::string& volume, const char* name) {
        std::string out;
        const int rc = std::string(s.fs) == "NTFS"
                           ? fixtures::run({"ntfscat", "-f", volume, name}, &out)
                           : fixtures::run({"mtype", "-i", volume, std::string("::") + name}, &out);
        EXPECT_EQ(rc, 0) << name << ": " << out;
        // ntfscat's note on a volume marked for a check (as ntfsresize leaves it) is not the file's.
        const std::string note = "WARNING: Dirty volume mount was forced by the 'force' mount option.\n";
        if (out.rfind(note, 0) == 0) out.erase(0, note.size());
        return out;
    }
    static std::string hash(const std::string& path) {
        std::string out;
        EXPECT_EQ(fixtures::run({"sha256sum", path}, &out), 0);
        return out.substr(0, 64);
    }

    // The destination holds the layout the driver printed, and every partition there is a sound volume
    // of its type that fills its partition, starts where its boot sector says and holds the source's files.
    void check(const std::string& out) {
        const std::map<int, Placed> placed = layout(out);
        ASSERT_EQ(placed.size(), 5u) << out;
        EXPECT_EQ(sfdisk(target), placed);
        for (const Source& s : kResize) {
            SCOPED_TRACE(s.dev);
            const Placed p = placed.at(s.dev);
            const std::string dest = extract(target, p.start, p.length, "dest" + std::to_string(s.dev));
            const std::string src = extract(source, s.start, s.length, "src" + std::to_string(s.dev));
            const std::string boot = fixtures::read_bytes(dest, 0, 512);
            EXPECT_EQ(le32(boot, 28), p.start); // hidden sectors
            std::string tool;
            if (std::string(s.fs) == "NTFS") {
                EXPECT_EQ(fixtures::run({"ntfsfix", "-n", dest}, &tool), 0) << tool;
                ASSERT_EQ(fixtures::run({"ntfsresize", "--info", "-f", dest}, &tool), 0) << tool;
                std::smatch m;
                ASSERT_TRUE(std::regex_search(tool, m, std::regex(R"(Current volume size: (\d+) bytes)")))
                    << tool;
                // The volume reaches the partition's end but for the backup boot sector's cluster.
                EXPECT_GE(std::stoull(m[1]) + 4096, p.length * 512) << tool;
            } else {
                EXPECT_EQ(fixtures::run({"fsck.fat", "-n", dest}, &tool), 0) << tool;
                EXPECT_EQ(boot.substr(std::string(s.fs) == "FAT32" ? 82 : 54, 5), std::string(s.fs)) << s.fs;
            }
            for (const char* f : s.files) EXPECT_EQ(file_of(s, dest, f), file_of(s, src, f)) << f;
        }
    }

    testkit::VirtualPC pc;
    testkit::TempDir work;
    std::string source, target, folder, app;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(MoveResize, WholeDiskRestoreOntoNewPlacesTwice) {
    std::string out;
    ASSERT_EQ(driver({"backup", "--folder", folder, "--select", "4/2048", "--select", "4/329728", "--select",
                      "4/462848", "--select", "4/661504"},
                     &out),
              0)
        << out;
    // The extended partition and FAT16 moved, FAT32 asked to grow, the first NTFS logical shrunk to the
    // smallest size the engine allows.
    ASSERT_EQ(driver({"restore", "--folder", folder, "--snapshot", "0", "--whole-disk", "5", "--place",
                      "3=1200000-1531775", "--place", "2=700000-831071", "--place", "1=2048-600000",
                      "--place", "5=1200000-1201000"},
                     &out),
              0)
        << out;
    const std::map<int, Placed> first = layout(out);
    EXPECT_GT(first.at(3).start, 1100000u);
    EXPECT_GT(first.at(2).start, 600000u);
    EXPECT_LT(first.at(5).length, 196608u / 4);
    EXPECT_EQ(first.at(6).length, 131072u); // followed its extended partition, copied by sector
    check(out);
    const std::string before = hash(source);

    // Then FAT32 asked to shrink to almost nothing, the second NTFS logical grown.
    ASSERT_EQ(driver({"restore", "--folder", folder, "--snapshot", "0", "--whole-disk", "5", "--place",
                      "3=460800-1300000", "--place", "6=661504-1200000", "--place", "1=2048-3000"},
                     &out),
              0)
        << out;
    EXPECT_GT(layout(out).at(6).length, 131072u * 3);
    check(out);
    ASSERT_EQ(driver({"validate", "--folder", folder, "--snapshot", "0"}, &out), 0) << out;
    EXPECT_EQ(hash(source), before);
}

TEST_F(MoveResize, WholeDiskCloneOfTheLiveDisk) {
    const std::string before = hash(source);
    std::string out;
    ASSERT_EQ(driver({"clone", "--whole-disk", "4", "--to", "5", "--place", "3=1200000-1531775", "--place",
                      "2=700000-831071", "--place", "1=2048-600000", "--place", "5=1200000-1201000"},
                     &out),
              0)
        << out;
    // The live FAT32 is known as FAT32: it grows through its file system.
    EXPECT_GT(layout(out).at(1).length, 327680u * 3 / 2);
    check(out);
    ASSERT_EQ(driver({"clone", "--whole-disk", "4", "--to", "5", "--place", "1=2048-3000", "--place",
                      "3=460800-1300000", "--place", "6=661504-1200000"},
                     &out),
              0)
        << out;
    const std::map<int, Placed> second = layout(out);
    EXPECT_LT(second.at(1).length, 327680u / 2);
    EXPECT_GT(second.at(6).length, 131072u * 3);
    check(out);
    EXPECT_EQ(hash(source), before);
}

TEST_F(MoveResize, RefusedRequestsWriteNothing) {
    const std::string before = hash(source), blank = hash(target);
    std::string out;
    // A clone onto its own source disk.
    EXPECT_EQ(driver({"clone", "--whole-disk", "4", "--to", "4"}, &out), 1) << out;
    EXPECT_TRUE(has(out, "OUTCOME: -1")) << out;
    // A placement that cannot be had (a partition of 160 MiB squeezed between its neighbours' sectors).
    EXPECT_EQ(driver({"clone", "--whole-disk", "4", "--to", "5", "--place", "2=2048-4096", "--place",
                      "1=900000000-900001000"},
                     &out),
              1)
        << out;
    EXPECT_TRUE(has(out, "PLACE dev=1 asked=900000000-900001000 REFUSED")) << out;
    EXPECT_TRUE(has(out, "NOT PLACED: nothing written")) << out;
    EXPECT_EQ(hash(source), before);
    EXPECT_EQ(hash(target), blank);
    // place shows the layout and writes nothing.
    ASSERT_EQ(driver({"place", "--whole-disk", "4", "--to", "5", "--place", "2=700000-831071"}, &out), 0)
        << out;
    EXPECT_TRUE(has(out, "PLACE dev=2 asked=700000-831071 placed=")) << out;
    EXPECT_EQ(layout(out).size(), 5u) << out;
    EXPECT_EQ(hash(target), blank);
}

// A job that dies or cannot write halfway leaves the source and the snapshot as they were, and the
// destination without a partition table (its first sector stays zero until every partition is written).
TEST_F(MoveResize, AJobStoppedHalfwayLosesNothing) {
    std::string out;
    ASSERT_EQ(driver({"backup", "--folder", folder, "--select", "4/2048", "--select", "4/329728", "--select",
                      "4/462848", "--select", "4/661504"},
                     &out),
              0)
        << out;
    const std::string before = hash(source);
    const std::vector<std::string> place = {"--place",         "3=1200000-1531775", "--place",
                                            "2=700000-831071", "--place",           "5=1200000-1201000"};
    const std::vector<std::string> restore = {"restore", "--folder",     folder, "--snapshot",
                                              "0",       "--whole-disk", "5"};
    const std::vector<std::string> clone = {"clone", "--whole-disk", "4", "--to", "5"};
    struct Case {
        const char* name;
        const std::vector<std::string>* job;
        std::string fault;
        int status;
    } cases[] = {
        {"restore, the destination fills", &restore, "QOR_FAULT_SPACE=" + std::to_string(3 << 20), 1},
        {"clone, the destination fills", &clone, "QOR_FAULT_SPACE=" + std::to_string(3 << 20), 1},
        {"restore killed", &restore, "QOR_FAULT_KILL_SYNC=2", 128 + SIGKILL},
        {"clone killed", &clone, "QOR_FAULT_KILL_SYNC=2", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = *c.job;
        args.insert(args.end(), place.begin(), place.end());
        // Whatever an earlier case left: a table written over the whole disk.
        testkit::write_file(target, "");
        fs::resize_file(target, kGiB);
        fixtures::write_bytes(target, 0, fixtures::read_bytes(source, 0, 512));
        EXPECT_EQ(driver(args, &out, {c.fault}), c.status) << out;
        EXPECT_EQ(fixtures::read_bytes(target, 0, 512), std::string(512, '\0'));
        std::string dump;
        fixtures::run({"sfdisk", "-d", target}, &dump);
        EXPECT_FALSE(has(dump, "start=")) << dump;
        EXPECT_EQ(hash(source), before);
    }
    EXPECT_EQ(driver({"validate", "--folder", folder, "--snapshot", "0"}, &out), 0) << out;
}

TEST_F(MoveResize, SystemPartitionMovedByACylinder) {
    std::string out;
    ASSERT_EQ(driver({"backup", "--folder", folder, "--select", "0/2048"}, &out), 0) << out;
    ASSERT_EQ(driver({"restore", "--folder", folder, "--snapshot", "0", "--whole-disk", "5", "--place",
                      "1=18113-147136"},
                     &out),
              0)
        << out;
    const Placed p = layout(out).at(1);
    EXPECT_EQ(p.start, 16065u);
    EXPECT_EQ(sfdisk(target).at(1), p);
    const std::string dest = extract(target, p.start, p.length, "system");
    EXPECT_EQ(le32(fixtures::read_bytes(dest, 0, 512), 28), p.start);
    std::string tool;
    EXPECT_EQ(fixtures::run({"ntfsfix", "-n", dest}, &tool), 0) << tool;
    const std::string live = extract(pc.root() + "/disk0.img", 2048, 129024, "system-live");
    const Source system{1, 0, 0, "NTFS", {}};
    EXPECT_EQ(file_of(system, dest, "/Windows/System32/ntoskrnl.exe"),
              file_of(system, live, "/Windows/System32/ntoskrnl.exe"));
}

} // namespace
