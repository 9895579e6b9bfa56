// Writes the seed inputs of the image fuzz target (a control byte, then the volume files) with the
// test volume builder: a baseline, older versions, logical partitions, and a snapshot over two volumes.
#include "builder_testutil.h"

#include <filesystem>
#include <string>

using namespace imgtest;

namespace {

// One disk with one partition in two runs. The gap between the runs makes the seed cover sectors
// that the image does not hold and the reader fills with zeros.
Snapshot base(const std::string& folder) {
    Snapshot s;
    s.folder = folder;
    Disk d;
    Part p;
    p.runs = {{0, 40}, {100, 300}};
    d.parts.push_back(p);
    s.disks.push_back(d);
    return s;
}

// Bit 1 of control picks the layout and has to match the snapshot: with it set, at(1) throws when
// the builder made a single volume.
void seed(const std::string& out, uint8_t control, const Result& r) {
    std::string bytes(1, (char)control);
    if (control & 2) {
        const std::string v0 = read_all(r.volumes.at(0).path), v1 = read_all(r.volumes.at(1).path);
        // Copied in the host's byte order, which is how the fuzz target copies it back out.
        const uint32_t n = (uint32_t)v0.size();
        bytes.append(reinterpret_cast<const char*>(&n), 4);
        bytes += v0 + v1;
    } else {
        bytes += read_all(r.volumes.at(0).path);
    }
    write_all(out, bytes);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string work = argv[1], corpus = argv[2];
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(corpus);
    auto fresh = [&] {
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
    };
    fresh();
    seed(corpus + "/seed-baseline", 1, write_snapshot(base(work)));
    fresh();
    Snapshot old = base(work);
    old.version_minor = 1;
    old.comment = u"eight-bit";
    seed(corpus + "/seed-v31", 5, write_snapshot(old));
    // Gives seed-v10 and seed-v30.
    for (uint32_t major : {1u, 3u}) {
        fresh();
        Snapshot bare = base(work);
        bare.version_major = major;
        bare.version_minor = 0;
        seed(corpus + "/seed-v" + std::to_string(major) + "0", 1, write_snapshot(bare));
    }
    fresh();
    Snapshot logical = base(work);
    logical.disks[0].ext_start = 100000;
    logical.disks[0].ext_length = 20000;
    // The copy keeps the first partition's runs. It starts 63 sectors into the extended area,
    // 100063 against 100000, and gets a signature of its own.
    Part l = logical.disks[0].parts[0];
    l.start = 100063;
    l.flags = PART_FLAG_LOGICAL;
    l.part_signature = 0x51600002;
    logical.disks[0].parts.push_back(l);
    seed(corpus + "/seed-logical", 1, write_snapshot(logical));
    fresh();
    Snapshot split = base(work);
    // 300 sectors are 153,600 bytes. Random bytes hardly deflate, so they pass the 140,000-byte
    // limit and a second volume is needed, which control bit 1 expects.
    split.disks[0].parts[0].random = true;
    split.disks[0].parts[0].runs = {{0, 300}};
    split.max_volume_bytes = 140000;
    seed(corpus + "/seed-split", 3, write_snapshot(split));
    std::filesystem::remove_all(work);
    return 0;
}
