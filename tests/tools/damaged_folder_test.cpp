// A backup folder damaged in every way a disk or a careless copy can damage it: bytes flipped in each
// kind of record (with the record's checksum left stale, or recomputed over the wrong values as a
// faulty writer would), run lists altered, volumes cut short, removed or swapped with another job's.
// Through the driver, every case either refuses with a named reason or reads exactly what the good
// folder reads; none hangs and none reports success with other data.
#include "fixtures/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDriver = std::string(QOR_BIN_DIR) + "/bak_driver.exe";

// Record layouts, as the volume file format gives them (an independent reading of the bytes).
constexpr size_t kHeaderBytes = 610, kHeaderSum = 0x04, kHeaderKind = 0x72, kHeaderDiskTable = 0x66,
                 kHeaderNumDisks = 0x62;
constexpr size_t kDiskBytes = 253, kDiskSum = 0x08, kDiskTotalSectors = 0x0c + 16, kDiskMbrOffset = 0x69,
                 kDiskNumParts = 0x71, kDiskPartsOffset = 0x75;
constexpr size_t kPartBytes = 391, kPartSum = 0x08, kPartStart = 0x0d, kPartSectors = 0x16,
                 kPartRunVol = 0x6f, kPartRunOffset = 0x73, kPartRunBytes = 0x7b, kPartSelfContained = 0x8b,
                 kPartSignature = 0x8f, kPartParentSeq = 0x93;

uint64_t get(const std::string& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= (uint64_t)(uint8_t)b[at + i] << (8 * i);
    return v;
}
void put(std::string& b, size_t at, size_t n, uint64_t v) {
    for (size_t i = 0; i < n; ++i) b[at + i] = (char)(uint8_t)(v >> (8 * i));
}
// The record's checksum made to match what it now holds.
void seal(std::string& b, size_t at, size_t bytes, size_t field) {
    put(b, at + field, 4, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= bytes; i += 4) sum += (uint32_t)get(b, at + i, 4);
    put(b, at + field, 4, 0u - sum);
}

// Where the records of one volume lie.
struct Layout {
    size_t disk = 0;           // the leading disk table's first record
    size_t mbr = 0;            // the first disk's saved first track
    std::vector<size_t> parts; // the first disk's partition records
    size_t part_at(uint64_t start, const std::string& b) const {
        for (size_t p : parts)
            if (get(b, p + kPartStart, 8) == start) return p;
        ADD_FAILURE() << "no record of the partition at " << start;
        return parts.at(0);
    }
};
Layout layout(const std::string& b) {
    Layout l;
    EXPECT_EQ(get(b, kHeaderNumDisks, 4), 1u);
    l.disk = (size_t)get(b, kHeaderDiskTable, 8);
    l.mbr = (size_t)get(b, l.disk + kDiskMbrOffset, 8);
    const size_t first = (size_t)get(b, l.disk + kDiskPartsOffset, 8);
    for (uint64_t i = 0; i < get(b, l.disk + kDiskNumParts, 4); ++i)
        l.parts.push_back(first + i * kPartBytes);
    return l;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The partitions of the fixture: E: (FAT16, primary) and F: (NTFS, logical) of disk 1.
constexpr uint64_t kE = 83968, kF = 102400, kLength = 16384;

class DamagedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::standard_pc(pc);
        fs::create_directories(pc.root() + "/drive-C/Windows/System32"); // where diskpart scripts go
        pc.install();
        good = work.path() + "/good";
        other = work.path() + "/other";
        app = work.path() + "/app";
        for (const std::string& d : {good, other, app}) fs::create_directories(d);
    }

    // The driver as a child with a time limit: its exit status (124 when it had to be stopped).
    int driver(std::vector<std::string> args, std::string* out) {
        args.insert(args.begin(), {"timeout", "-k", "10", "120", kDriver});
        args.push_back("--app");
        args.push_back(app);
        args.push_back("--wait");
        args.push_back("0");
        return fixtures::run(args, out);
    }
    std::string disk1() const { return pc.root() + "/disk1.img"; }
    std::string live_e() const { return fixtures::read_bytes(disk1(), kE * 512, kLength * 512); }

    testkit::VirtualPC pc;
    testkit::TempDir work;
    std::string good, other, app;
};

// A refusal the user can act on: the job or the command failed, and said why.
bool refused_with_reason(int rc, const std::string& out) {
    return rc == 1 && (has(out, "BOX 16: ") || has(out, "NO SNAPSHOT") || has(out, "NO PARTITION"));
}

struct Mutation {
    const char* what;
    std::function<void(const std::string& folder)> apply;
    const char* reason = nullptr; // a text some refusal of the case gives
    bool damaged = false;         // the listing marks a snapshot whose records failed their checks
};

TEST_F(DamagedFolder, EveryDamageIsRefusedOrReadsTheGoodData) {
    std::string out;
    // Volumes of at most 300,000 bytes: the baseline of E: and F: and an incremental of E: take several.
    ASSERT_EQ(
        driver({"backup", "--folder", good, "--select", "E", "--select", "F", "--volume", "300000"}, &out), 0)
        << out;
    std::mt19937 rng(7);
    std::string noise(300000, '\0');
    for (auto& c : noise) c = (char)rng();
    testkit::write_file(work.file("NEW.BIN"), noise);
    ASSERT_EQ(fixtures::run({"mcopy", "-i", disk1() + "@@" + std::to_string(kE * 512), work.file("NEW.BIN"),
                             "::NEW.BIN"},
                            &out),
              0)
        << out;
    ASSERT_EQ(
        driver({"backup", "--folder", good, "--select", "E", "--type", "incremental", "--volume", "300000"},
               &out),
        0)
        << out;
    const std::string live = live_e(), sector0 = fixtures::read_bytes(disk1(), 0, 512);

    // Another job: a baseline of E: and F: as they are now, in another folder under another signature.
    std::string mine;
    ASSERT_EQ(driver({"list", "--folder", good}, &mine), 0) << mine;
    for (int tries = 0;; ++tries) {
        ASSERT_LT(tries, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(tries ? 200 : 0));
        fs::remove_all(other);
        fs::create_directories(other);
        ASSERT_EQ(
            driver({"backup", "--folder", other, "--select", "E", "--select", "F", "--volume", "300000"},
                   &out),
            0)
            << out;
        ASSERT_EQ(driver({"list", "--folder", other}, &out), 0);
        const size_t at = out.find("signature=");
        ASSERT_NE(at, std::string::npos) << out;
        if (!has(mine, out.substr(at, 19))) break; // a job of the same second shares the signature
    }
    // The folder: baseline in volumes 0-1, the incremental of E: in 2-4.
    for (const char* v : {"0", "1", "2", "3", "4"})
        ASSERT_TRUE(fs::exists(good + "/vxbackup" + v + ".vyx")) << mine;
    ASSERT_TRUE(has(mine, "SNAPSHOT first=0 total=2 kind=baseline")) << mine;
    ASSERT_TRUE(has(mine, "SNAPSHOT first=2 total=3 kind=incremental")) << mine;
    ASSERT_TRUE(fs::exists(other + "/vxbackup1.vyx"));

    // What the good folder reads.
    struct ReadOf {
        const char* snapshot;
        uint64_t start;
    };
    const ReadOf reads[] = {{"0", kE}, {"0", kF}, {"2", kE}};
    std::vector<std::string> wanted;
    for (const ReadOf& r : reads) {
        const std::string file = work.file("good.raw");
        ASSERT_EQ(driver({"read", "--folder", good, "--snapshot", r.snapshot, "--start",
                          std::to_string(r.start), "--out", file},
                         &out),
                  0)
            << out;
        wanted.push_back(testkit::read_file(file));
        ASSERT_EQ(wanted.back().size(), kLength * 512);
    }

    auto file_of = [](const std::string& folder, int v) {
        return folder + "/vxbackup" + std::to_string(v) + ".vyx";
    };
    // Edits of one volume's bytes.
    auto edit = [&](int v, std::function<void(std::string&)> f) {
        return [=](const std::string& folder) {
            std::string b = testkit::read_file(file_of(folder, v));
            f(b);
            testkit::write_file(file_of(folder, v), b);
        };
    };
    auto flip = [&](int v, std::function<size_t(const std::string&)> where) {
        return edit(v, [=](std::string& b) { b[where(b)] ^= 0x10; });
    };
    // A partition record changed and sealed again, as a faulty writer would leave it.
    auto record = [&](int v, uint64_t start, std::function<void(std::string&, size_t)> f) {
        return edit(v, [=](std::string& b) {
            const size_t at = layout(b).part_at(start, b);
            f(b, at);
            seal(b, at, kPartBytes, kPartSum);
        });
    };
    // A run of a partition's run list (which has no checksum) changed in place.
    auto run = [&](int v, uint64_t start, int index, std::function<void(uint32_t&, uint32_t&, uint32_t)> f) {
        return [=](const std::string& folder) {
            const std::string main = testkit::read_file(file_of(folder, v));
            const size_t at = layout(main).part_at(start, main);
            const int runs = (int)(get(main, at + kPartRunBytes, 4) / 8);
            const int k = index < 0 ? runs + index : index;
            ASSERT_TRUE(k >= 0 && k < runs) << "run " << index << " of " << runs;
            // The list lies in one volume here (the test checks that it does).
            const int rv = (int)get(main, at + kPartRunVol, 4);
            const size_t offset = (size_t)get(main, at + kPartRunOffset, 8) + 8 * (size_t)k;
            std::string b = testkit::read_file(file_of(folder, rv));
            const uint64_t table = get(b, b.size() - 601 + 0x238, 8);
            ASSERT_LE(offset + 8, table);
            uint32_t begin = (uint32_t)get(b, offset, 4), number = (uint32_t)get(b, offset + 4, 4);
            const uint32_t previous_end = k ? (uint32_t)(get(b, offset - 8, 4) + get(b, offset - 4, 4)) : 0;
            f(begin, number, previous_end);
            put(b, offset, 4, begin);
            put(b, offset + 4, 4, number);
            testkit::write_file(file_of(folder, rv), b);
        };
    };
    auto tailer = [](const std::string& b, size_t field) { return get(b, b.size() - 601 + field, 8); };

    const Mutation cases[] = {
        {"undamaged", [](const std::string&) {}},
        // Bytes flipped, the checksum left as it was.
        {"header", flip(0, [](const std::string&) { return (size_t)0x100; }),
         "!libqorimg_check_struct_sum32"},
        {"header of a later volume", flip(3, [](const std::string&) { return (size_t)0x30; })},
        {"tailer", flip(1, [](const std::string& b) { return b.size() - 100; })},
        {"disk record", flip(0, [](const std::string& b) { return layout(b).disk + 0x30; })},
        {"baseline partition record",
         flip(0, [](const std::string& b) { return layout(b).part_at(kE, b) + 0x20; }), "CRC checking failed",
         true},
        {"incremental partition record",
         flip(2, [](const std::string& b) { return layout(b).part_at(kE, b) + 0x60; }), "CRC checking failed",
         true},
        {"unit frame",
         flip(1, [&](const std::string& b) { return (size_t)((tailer(b, 0x230) + tailer(b, 0x238)) / 2); })},
        {"unit location", edit(3,
                               [&](std::string& b) {
                                   const size_t at = (size_t)tailer(b, 0x238);
                                   put(b, at, 8, get(b, at, 8) + 1);
                               })},
        // Records sealed again over wrong values.
        {"length of 2^40 sectors",
         record(0, kF, [](std::string& b, size_t at) { put(b, at + kPartSectors, 8, 1ull << 40); }),
         "lies past the end of its disk", true},
        {"length grown by one",
         record(0, kE,
                [](std::string& b, size_t at) {
                    put(b, at + kPartSectors, 8, get(b, at + kPartSectors, 8) + 1);
                }),
         "differs from its partition table entry", true},
        {"start moved by one",
         record(0, kF, [](std::string& b, size_t at) { put(b, at + kPartStart, 8, kF - 1); }),
         "differs from its partition table entry", true},
        {"dependent marked self-contained",
         record(2, kE, [](std::string& b, size_t at) { put(b, at + kPartSelfContained, 4, 1); }),
         "is self-contained yet names a parent", true},
        {"baseline partition marked dependent",
         record(0, kF, [](std::string& b, size_t at) { put(b, at + kPartSelfContained, 4, 0); }),
         "depends on a parent", true},
        {"chain signature changed",
         record(2, kE,
                [](std::string& b, size_t at) {
                    put(b, at + kPartSignature, 4, get(b, at + kPartSignature, 4) + 1);
                }),
         "by its chain signature lies at"},
        {"parent changed",
         record(2, kE, [](std::string& b, size_t at) { put(b, at + kPartParentSeq, 4, 7); }), "!plast_snap"},
        {"run list grown", record(0, kF,
                                  [](std::string& b, size_t at) {
                                      put(b, at + kPartRunBytes, 4, get(b, at + kPartRunBytes, 4) + 8);
                                  })},
        {"incremental marked baseline",
         edit(2,
              [](std::string& b) {
                  put(b, kHeaderKind, 4, 1);
                  seal(b, 0, kHeaderBytes, kHeaderSum);
              }),
         "a baseline's partition depends on a parent", true},
        {"disk shorter than its partitions",
         edit(0,
              [](std::string& b) {
                  const size_t at = layout(b).disk;
                  put(b, at + kDiskTotalSectors, 8, kF + 100);
                  seal(b, at, kDiskBytes, kDiskSum);
              }),
         "lies past the end of its disk", true},
        // Run lists: they carry no checksum.
        // (A start moved by one sector into a gap, or a dependent partition's run grown inside its last
        // unit, breaks nothing the records allow to check: that cannot be seen.)
        {"run length grown", run(0, kF, 0, [](uint32_t&, uint32_t& n, uint32_t) { ++n; }), "the runs hold"},
        {"run start moved onto the run before",
         run(0, kF, 1, [](uint32_t& b, uint32_t&, uint32_t previous_end) { b = previous_end - 1; }),
         "is out of order, overlaps"},
        {"run past the partition's end",
         run(0, kF, -1, [](uint32_t& b, uint32_t& n, uint32_t) { b = (uint32_t)kLength - n + 1; }),
         "lies past the partition's"},
        {"incremental run grown by a unit", run(2, kE, 1, [](uint32_t&, uint32_t& n, uint32_t) { n += 256; }),
         "read part runs: "},
        // The saved first track: no checksum covers it.
        {"saved track without 55 AA", edit(2, [](std::string& b) { b[layout(b).mbr + 511] = 0; }),
         "does not end in 55 AA"},
        {"saved track whose table differs",
         edit(2,
              [](std::string& b) {
                  const size_t entry = layout(b).mbr + 446 + 16; // E: is the second entry
                  put(b, entry + 8, 4, get(b, entry + 8, 4) + 1);
              }),
         "has no entry for partition"},
        // Volumes.
        {"main volume cut short",
         [&](const std::string& f) { fs::resize_file(file_of(f, 0), fs::file_size(file_of(f, 0)) - 1000); }},
        {"later volume cut short",
         [&](const std::string& f) { fs::resize_file(file_of(f, 1), fs::file_size(file_of(f, 1)) - 1); }},
        {"later volume removed", [&](const std::string& f) { fs::remove(file_of(f, 3)); }, "open image file"},
        {"main volume removed", [&](const std::string& f) { fs::remove(file_of(f, 0)); }},
        {"volume of another job",
         [&](const std::string&
                 f) { fs::copy_file(file_of(other, 1), file_of(f, 1), fs::copy_options::overwrite_existing); },
         "belongs to another snapshot"},
        {"volume of another number",
         [&](const std::string&
                 f) { fs::copy_file(file_of(f, 4), file_of(f, 3), fs::copy_options::overwrite_existing); },
         "read image header failed"},
    };

    for (const Mutation& m : cases) {
        SCOPED_TRACE(m.what);
        const std::string folder = work.path() + "/case";
        fs::remove_all(folder);
        fs::copy(good, folder);
        m.apply(folder);
        std::string said; // everything the case's commands printed
        ASSERT_GE(driver({"list", "--folder", folder}, &out), 0);
        EXPECT_EQ(has(out, "DAMAGED disks="), m.damaged) << out;
        // Reads: refused (and no partial file left), or the good folder's bytes.
        bool whole[3];
        for (int i = 0; i < 3; ++i) {
            const std::string file = work.file("case.raw");
            fs::remove(file);
            const int rc = driver({"read", "--folder", folder, "--snapshot", reads[i].snapshot, "--start",
                                   std::to_string(reads[i].start), "--out", file},
                                  &out);
            said += out;
            whole[i] = rc == 0;
            if (rc == 0) {
                EXPECT_TRUE(testkit::read_file(file) == wanted[i]) << "read " << i << " gave other data";
            } else {
                EXPECT_TRUE(refused_with_reason(rc, out)) << "read " << i << ": " << rc << "\n" << out;
                EXPECT_FALSE(fs::exists(file)) << "read " << i;
            }
        }
        // Validation passes only where the reads give the good data.
        for (const auto& [snapshot, sound] :
             {std::pair{"0", whole[0] && whole[1]}, std::pair{"2", whole[2]}}) {
            const int rc = driver({"validate", "--folder", folder, "--snapshot", snapshot}, &out);
            said += out;
            if (rc == 0)
                EXPECT_TRUE(sound) << "validation of " << snapshot << " passed\n" << out;
            else
                EXPECT_TRUE(refused_with_reason(rc, out)) << "validate " << snapshot << ": " << rc << "\n"
                                                          << out;
        }
        // The incremental restored onto E: with its disk's boot code: E: as it was, or refused.
        const int rc = driver({"restore", "--folder", folder, "--snapshot", "2", "--start",
                               std::to_string(kE), "--to", "1/" + std::to_string(kE), "--mbr"},
                              &out);
        said += out;
        if (m.reason) {
            EXPECT_TRUE(has(said, m.reason)) << said;
        }
        if (rc == 0) {
            EXPECT_TRUE(live_e() == live) << "the restore wrote other data\n" << out;
            EXPECT_TRUE(fixtures::read_bytes(disk1(), 0, 512) == sector0)
                << "the restore wrote another first sector";
        } else {
            EXPECT_TRUE(refused_with_reason(rc, out)) << "restore: " << rc << "\n" << out;
            EXPECT_FALSE(has(out, "NO PARTITION: ")) << out; // the destination is always there
        }
        fixtures::write_bytes(disk1(), kE * 512, live);
        fixtures::write_bytes(disk1(), 0, sector0);
        if (std::string(m.what) == "undamaged") {
            ASSERT_TRUE(whole[0] && whole[1] && whole[2]);
            ASSERT_EQ(rc, 0) << out;
        }
    }
}

TEST_F(DamagedFolder, AWholeDiskRestoreTakesOnlyTheDisksOwnBootCode) {
    const std::string blank = pc.add_disk(4, 204800ull * 512);
    pc.install();
    // Boot code of the disk's own (the fixture's first sector has none).
    std::string code(440, '\0');
    for (size_t i = 0; i < code.size(); ++i) code[i] = (char)(0x90 + i % 7);
    fixtures::write_bytes(disk1(), 0, code);
    std::string out;
    ASSERT_EQ(driver({"backup", "--folder", good, "--select", "E", "--select", "F"}, &out), 0) << out;
    const std::string e = work.file("e.raw");
    ASSERT_EQ(driver({"read", "--folder", good, "--snapshot", "0", "--start", std::to_string(kE), "--out", e},
                     &out),
              0)
        << out;
    const std::string main = good + "/vxbackup0.vyx";
    const std::string sound = testkit::read_file(main);
    ASSERT_TRUE(sound.substr(layout(sound).mbr, 440) == code);
    // The disk's own track: its boot code goes onto the new disk.
    ASSERT_EQ(driver({"restore", "--folder", good, "--snapshot", "0", "--whole-disk", "4"}, &out), 0) << out;
    EXPECT_TRUE(fixtures::read_bytes(blank, 0, 440) == code);
    // A track that does not end in 55 AA: the data is restored under a boot program of the system's own,
    // and the job ends with errors.
    std::string damaged = sound;
    damaged[layout(sound).mbr + 510] = 0;
    testkit::write_file(main, damaged);
    fixtures::write_bytes(blank, 0, std::string(512, '\0'));
    EXPECT_EQ(driver({"restore", "--folder", good, "--snapshot", "0", "--whole-disk", "4"}, &out), 1) << out;
    EXPECT_TRUE(has(out, "does not end in 55 AA")) << out;
    EXPECT_TRUE(has(out, "the saved boot code is damaged")) << out;
    EXPECT_TRUE(has(out, "OUTCOME: 1\n")) << out;
    const std::string sector0 = fixtures::read_bytes(blank, 0, 512);
    EXPECT_FALSE(sector0.substr(0, 440) == code);
    EXPECT_EQ(sector0.substr(510), "\x55\xAA");
    ASSERT_EQ(fixtures::run({"sfdisk", "-d", blank}, &out), 0) << out;
    EXPECT_TRUE(has(out, "start=       83968, size=       16384, type=6")) << out;
    EXPECT_TRUE(fixtures::read_bytes(blank, kE * 512, kLength * 512) == testkit::read_file(e));
}

} // namespace
