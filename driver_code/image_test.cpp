// Snapshot chains and sector reads: every sector of baselines, dependent chains, split snapshots and
// several partitions read back through the image partition operations; damaged units, the questions
// about them and the unit cache; whole units inflated side by side.
#include "image.h"

#include "image_testutil.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

using namespace imgtest;

namespace {

// Each pair is a start sector and a sector count, so {300, 700} covers sectors 300 to 999. The
// tests below rely on this when they name sectors just inside or just outside a run.
std::vector<flat_run> runs(std::initializer_list<std::pair<DWORD, DWORD>> list) {
    std::vector<flat_run> v;
    for (auto [b, n] : list) v.push_back({b, n});
    return v;
}

// A test writes its volumes into the temporary folder, loads them into st and then reads through a
// partition's ops. TearDown unloads while dir and ch still exist, because gtest calls it before
// the fixture's members are destroyed. A test that loads more than once has to unload and empty
// the folder itself.
class ImageRead : public ::testing::Test {
protected:
    void TearDown() override { libqorimg_unload_image(st); }

    // Builds a snapshot with exactly one disk. Dependent snapshots start here too: the caller then
    // sets kind, inner_seq and time, and has to do so before another snapshot is made dependent on
    // this one, since dependent copies those numbers.
    Snapshot base_snapshot(std::vector<Part> parts, uint32_t first_vol = 0) {
        Snapshot s;
        s.folder = dir.path();
        s.first_vol = first_vol;
        Disk d;
        d.parts = std::move(parts);
        s.disks.push_back(d);
        return s;
    }
    int load(BOOL only_complete = TRUE) {
        return libqorimg_load_image2(st, win_dir(dir.path()).c_str(), u"vxbackup", only_complete);
    }
    // Indexes follow the order of the loaded vector, not the order in which the test wrote the
    // snapshots. An index past the end gives nullptr.
    SNAP_DATA* snap(DWORD i) { return i < st->snap_count ? st->snap_vector[i] : nullptr; }
    BACKUP_PARTITION_INFO* part_of(DWORD snap_index, size_t part = 0) {
        auto v = image_parts(snap(snap_index));
        return part < v.size() ? v[part] : nullptr;
    }

    testkit::TempDir dir;
    Channel ch;
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
};

Part part(std::vector<flat_run> r, uint32_t tag, bool random = false) {
    Part p;
    p.runs = std::move(r);
    p.tag = tag;
    p.random = random;
    return p;
}

// The link to the parent is three numbers copied at the time of the call: sequence, time and first
// volume. Changing the parent afterwards leaves the child naming a snapshot that does not exist,
// so the parent's fields must be final first. The signature is the child's own; a parent partition
// with another signature needs the last argument.
Part dependent(std::vector<flat_run> r, uint32_t tag, const Snapshot& parent,
               uint32_t signature = 0x51600001) {
    Part p = part(std::move(r), tag);
    p.self_contained = 0;
    p.part_signature = signature;
    p.parent_seq = parent.inner_seq;
    p.parent_time = parent.time;
    p.parent_first_vol = parent.first_vol;
    return p;
}

// ---- whole reads ----

TEST_F(ImageRead, BaselineReadsEverySectorBackInAnyChunkSize) {
    for (bool random : {false, true}) {
        SCOPED_TRACE(random ? "incompressible" : "compressible");
        // The second round writes to the same folder. Without the unload and the emptying, the
        // compressible snapshot of the first round would still be there and part_of(0) might not
        // be the one just written.
        libqorimg_unload_image(st);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        // 100 + 700 + 513 stored sectors: 6 units, the last padded; gaps and a tail without runs.
        const Part p = part(runs({{0, 100}, {300, 700}, {1500, 513}}), 7, random);
        write_snapshot(base_snapshot({p}));
        ASSERT_EQ(load(), 0);
        BACKUP_PARTITION_INFO* ip = part_of(0);
        ASSERT_TRUE(ip);
        ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
        // The 1313 stored sectors fill five units of 256 and leave 33 for the sixth. Chunks of 1,
        // 3 and 7 start at many places inside a unit, 1000 spans several units, and 2100 takes the
        // whole range in one read, including the 87 sectors after the last run ends at 2013.
        for (DWORD chunk : {1u, 3u, 7u, 256u, 1000u, 2100u})
            EXPECT_EQ(compare_partition(ip, {&p}, 2100, chunk), 0u) << "chunk " << chunk;
        EXPECT_TRUE(ch.errors().empty());
        EXPECT_EQ(ip->ops->close(ip), 0);
    }
}

TEST_F(ImageRead, SectorsOutsideEveryRunReadAsZeros) {
    const Part p = part(runs({{10, 20}, {100, 5}}), 3);
    write_snapshot(base_snapshot({p}));
    ASSERT_EQ(load(), 0);
    BACKUP_PARTITION_INFO* ip = part_of(0);
    ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
    // The 0xEE filling differs from the expected zeros, so a read that reports 8 sectors but
    // leaves the buffer alone cannot pass.
    std::vector<uint8_t> buf(512 * 8, 0xEE), want(512);
    const std::vector<uint8_t> zeros(512 * 8, 0);
    // Before the first run, between runs, past the last run, beyond 2^32.
    for (UINT64 s : {0ull, 40ull, 200ull, 1ull << 32, (1ull << 32) - 4}) {
        // The start (1 << 32) - 4 puts four sectors on each side of the 32-bit limit. A sector
        // number cut to 32 bits would wrap to 0 there, and from sector 10 on it would meet stored
        // data.
        std::fill(buf.begin(), buf.end(), 0xEE);
        ASSERT_EQ(ip->ops->read_sectors(ip, s, 8, buf.data()), 8) << s;
        if (s != 0) {
            EXPECT_EQ(buf, zeros) << s;
        }
    }
    // A range that starts before the first run and ends inside it.
    ASSERT_EQ(ip->ops->read_sectors(ip, 6, 8, buf.data()), 8);
    // Sectors 6 to 9 lie before the run and 10 to 13 are its first four, so one read has to join a
    // zero-filled part and a stored part at the right place in the buffer.
    for (int k = 0; k < 8; ++k) {
        expected_sector({&p}, 6 + k, want.data());
        EXPECT_EQ(std::memcmp(buf.data() + k * 512, want.data(), 512), 0) << k;
    }
}

TEST_F(ImageRead, ARangeCrossingAUnitReadsTheRestOfOneUnitAndTheNext) {
    const Part p = part(runs({{0, 600}}), 9);
    write_snapshot(base_snapshot({p}));
    ASSERT_EQ(load(), 0);
    BACKUP_PARTITION_INFO* ip = part_of(0);
    ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
    std::vector<uint8_t> buf(3 * 512), want(512);
    // The single run starts at 0, so sector numbers equal positions in the stored data. Sectors
    // 254 and 255 are the last two of unit 0 and 256 is the first of unit 1.
    ASSERT_EQ(ip->ops->read_sectors(ip, 254, 3, buf.data()), 3);
    for (int k = 0; k < 3; ++k) {
        expected_sector({&p}, 254 + k, want.data());
        EXPECT_EQ(std::memcmp(buf.data() + k * 512, want.data(), 512), 0) << k;
    }
}

TEST_F(ImageRead, ByteReadsAtAnyOffsetMatchTheSectors) {
    const Part p = part(runs({{0, 40}, {50, 30}}), 5);
    write_snapshot(base_snapshot({p}));
    ASSERT_EQ(load(), 0);
    BACKUP_PARTITION_INFO* ip = part_of(0);
    // pos_read opens the chain itself.
    std::vector<uint8_t> whole(100 * 512);
    // The expected bytes of all 100 sectors, gaps included, so that any byte range can be compared
    // by its offset alone.
    for (uint32_t s = 0; s < 100; ++s) expected_sector({&p}, s, whole.data() + s * 512);
    struct Case {
        UINT64 offset;
        DWORD bytes;
    };
    // 511 with 2 bytes touches sectors 0 and 1. 700 with 5000 starts 188 bytes into sector 1 and
    // ends inside sector 11. 20000 with 15437 runs from sector 39 through the gap at 40 to 49 into
    // sector 69 of the second run. The last case ends exactly at byte 51200, the end of the
    // compared range.
    for (Case c : {Case{0, 512}, Case{1, 1}, Case{511, 2}, Case{700, 5000}, Case{20000, 512 * 30 + 77},
                   Case{512 * 99 + 10, 502}}) {
        std::vector<uint8_t> got(c.bytes);
        ASSERT_EQ(ip->ops->pos_read(ip, c.offset, c.bytes, got.data()), (INT)c.bytes) << c.offset;
        EXPECT_EQ(std::memcmp(got.data(), whole.data() + c.offset, c.bytes), 0) << c.offset;
    }
}

// ---- chains ----

TEST_F(ImageRead, DependentChainsShowTheNewestContentsOfEachSector) {
    // The baseline holds 0 to 999 and 2000 to 2299. The first incremental overlaps the inside of a
    // run at 100 and runs past the ends of both at 900 and 2250; the second one overlaps the
    // first. The differential, d, names the baseline as its parent, so its chain must skip both
    // incrementals.
    Snapshot b = base_snapshot({part(runs({{0, 1000}, {2000, 300}}), 1)}, 0);
    b.time = pack_time(2024, 5, 17, 10, 0);
    Snapshot i1 = base_snapshot({dependent(runs({{100, 50}, {900, 200}, {2250, 100}}), 2, b)}, 1);
    i1.kind = 2;
    i1.inner_seq = 1;
    i1.time = pack_time(2024, 5, 17, 11, 0);
    Snapshot i2 = base_snapshot({dependent(runs({{120, 10}, {1050, 400}}), 3, i1)}, 2);
    i2.kind = 2;
    i2.inner_seq = 2;
    i2.time = pack_time(2024, 5, 17, 12, 0);
    Snapshot d = base_snapshot({dependent(runs({{0, 5}, {2299, 1}}), 4, b)}, 3);
    d.kind = 3;
    d.inner_seq = 3;
    d.time = pack_time(2024, 5, 17, 13, 0);
    for (const Snapshot* s : {&b, &i1, &i2, &d}) write_snapshot(*s);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 4u);
    const Part* pb = &b.disks[0].parts[0];
    const Part* p1 = &i1.disks[0].parts[0];
    const Part* p2 = &i2.disks[0].parts[0];
    const Part* pd = &d.disks[0].parts[0];
    struct Case {
        DWORD snap;
        std::vector<const Part*> chain;
    };
    // Chains are listed newest first, the order in which expected_sector and the reader must look
    // for a sector. Sector 125 shows tag 3 through snapshot 2, tag 2 through snapshot 1 and tag 1
    // through snapshots 0 and 3.
    for (const Case& c : {Case{0, {pb}}, Case{1, {p1, pb}}, Case{2, {p2, p1, pb}}, Case{3, {pd, pb}}}) {
        SCOPED_TRACE(c.snap);
        BACKUP_PARTITION_INFO* ip = part_of(c.snap);
        // The close comes first so that the open builds the chain anew. It must return 0 also for
        // a partition that this loop has not opened yet.
        ASSERT_EQ(ip->ops->close(ip), 0);
        ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
        auto* data = static_cast<IMAGE_PART_DATA*>(ip->private_data);
        EXPECT_EQ(data->snap_count, c.chain.size());
        EXPECT_EQ(compare_partition(ip, c.chain, 2400, 64), 0u);
        EXPECT_EQ(compare_partition(ip, c.chain, 2400, 5), 0u);
    }
    // The combined vector names the member that holds each run.
    BACKUP_PARTITION_INFO* newest = part_of(2);
    ASSERT_EQ(newest->ops->open(newest, FALSE), 0);
    image_run_vector* v = static_cast<IMAGE_PART_DATA*>(newest->private_data)->prun_vector;
    ASSERT_TRUE(v);
    // The search starts with no known position, and the same variable then serves the two later
    // lookups, which go backwards through the sectors.
    int hint = -1;
    const int k = libqorpub_find_from_image_run_vector(v, 125, hint);
    ASSERT_GE(k, 0);
    // The snapshot field is the place in the chain counted from the newest, not an index into
    // snap_vector. Sector 125 lies in the second incremental, place 0; 105 is in the first one
    // alone, place 1; 5 is in the baseline alone, place 2.
    EXPECT_EQ(v->runs[k]->snapshot, 0u);
    EXPECT_EQ(v->runs[libqorpub_find_from_image_run_vector(v, 105, hint)]->snapshot, 1u);
    EXPECT_EQ(v->runs[libqorpub_find_from_image_run_vector(v, 5, hint)]->snapshot, 2u);
    EXPECT_TRUE(ch.errors().empty());
}

TEST_F(ImageRead, ChainsSharingAMemberStayReadableWhenOneIsClosed) {
    Snapshot b = base_snapshot({part(runs({{0, 500}}), 1)}, 0);
    Snapshot i = base_snapshot({dependent(runs({{100, 20}}), 2, b)}, 1);
    i.kind = 2;
    i.inner_seq = 1;
    i.time = b.time + 1;
    write_snapshot(b);
    write_snapshot(i);
    ASSERT_EQ(load(), 0);
    BACKUP_PARTITION_INFO* pb = part_of(0);
    BACKUP_PARTITION_INFO* pi = part_of(1);
    // The incremental is opened first, and its chain takes in the baseline's partition, which is
    // then opened and closed on its own account. The reads through the longer chain that follow
    // must survive that close, and the later reads of the baseline must survive the closing of the
    // chain.
    ASSERT_EQ(pi->ops->open(pi, FALSE), 0);
    ASSERT_EQ(pb->ops->open(pb, FALSE), 0);
    ASSERT_EQ(pb->ops->close(pb), 0); // releases the baseline member of the incremental's chain too
    EXPECT_EQ(compare_partition(pi, {&i.disks[0].parts[0], &b.disks[0].parts[0]}, 500, 50), 0u);
    ASSERT_EQ(pi->ops->close(pi), 0);
    EXPECT_EQ(compare_partition(pb, {&b.disks[0].parts[0]}, 500, 50), 0u); // reopened by the read
    EXPECT_TRUE(ch.errors().empty());
}

TEST_F(ImageRead, AChainWhoseParentIsMissingCannotBeOpened) {
    Snapshot b = base_snapshot({part(runs({{0, 100}}), 1)}, 0);
    Snapshot i = base_snapshot({dependent(runs({{10, 10}}), 2, b)}, 1);
    i.kind = 2;
    i.inner_seq = 1;
    i.time = b.time + 1;
    write_snapshot(i); // the baseline is not there
    ASSERT_EQ(load(), 0);
    // Index 0 is the incremental here, as nothing else was written. Loading accepts it without its
    // parent; the failure comes when the chain is opened, and a read then delivers 0 sectors
    // instead of the incremental's own data.
    BACKUP_PARTITION_INFO* ip = part_of(0);
    EXPECT_EQ(ip->ops->open(ip, FALSE), -1);
    EXPECT_TRUE(ch.error_has(u"!plast_snap"));
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(ip->ops->read_sectors(ip, 10, 1, buf.data()), 0);
}

TEST_F(ImageRead, AParentCycleIsRefused) {
    // Two dependent snapshots that name each other as parent.
    Snapshot a = base_snapshot({}, 0), b = base_snapshot({}, 1);
    a.kind = b.kind = 2;
    a.inner_seq = 1;
    b.inner_seq = 2;
    a.time = pack_time(2024, 5, 17, 10, 0);
    b.time = pack_time(2024, 5, 17, 11, 0);
    // Both snapshots have their sequence and time before this point, because dependent copies the
    // numbers of the other side. Assigning the parts earlier would make the links point at default
    // values and there would be no cycle.
    a.disks[0].parts = {dependent(runs({{0, 10}}), 1, b)};
    b.disks[0].parts = {dependent(runs({{5, 10}}), 2, a)};
    // And one that names itself.
    Snapshot c = base_snapshot({}, 2);
    c.kind = 2;
    c.inner_seq = 3;
    c.time = pack_time(2024, 5, 17, 12, 0);
    c.disks[0].parts = {dependent(runs({{0, 10}}), 3, c, 0x51600002)};
    for (const Snapshot* s : {&a, &b, &c}) write_snapshot(*s);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 3u);
    for (DWORD k = 0; k < 3; ++k) {
        // Clearing the channel makes the message that is looked for belong to this partition and
        // not to an earlier round. The open has to end with an error for all three, whether the
        // walk comes back after two steps or after one.
        ch.clear();
        BACKUP_PARTITION_INFO* ip = part_of(k);
        EXPECT_EQ(ip->ops->open(ip, FALSE), -1) << k;
        EXPECT_TRUE(ch.error_has(u"loops back")) << k;
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(ip->ops->read_sectors(ip, 0, 1, buf.data()), 0);
    }
}

TEST_F(ImageRead, TwoSnapshotsOfOneMinuteAreToldApartByTheirFirstVolume) {
    // Two baselines of the same minute (inner_seq 0 both) with the same partition signature, then an
    // incremental of the second one.
    Snapshot b1 = base_snapshot({part(runs({{0, 300}}), 1)}, 0);
    Snapshot b2 = base_snapshot({part(runs({{0, 300}}), 2)}, 1);
    Snapshot inc = base_snapshot({dependent(runs({{50, 10}}), 3, b2)}, 2);
    inc.kind = 2;
    inc.inner_seq = 1;
    inc.time = b1.time + 1;
    for (const Snapshot* s : {&b1, &b2, &inc}) write_snapshot(*s);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 3u); // neither baseline replaces the other
    EXPECT_EQ(snap(0)->first_vol, 0u);
    EXPECT_EQ(snap(1)->first_vol, 1u); // equal times: in volume order
    EXPECT_EQ(snap(2)->first_vol, 2u);
    const Part* p1 = &b1.disks[0].parts[0];
    const Part* p2 = &b2.disks[0].parts[0];
    const Part* pi = &inc.disks[0].parts[0];
    // Sectors outside 50 to 59 of the incremental decide the test: they must carry tag 2. A search
    // by time and sequence alone could not tell the two baselines apart and might deliver tag 1.
    for (auto [k, chain] : {std::pair<DWORD, std::vector<const Part*>>{0, {p1}}, {1, {p2}}, {2, {pi, p2}}}) {
        BACKUP_PARTITION_INFO* ip = part_of(k);
        ASSERT_EQ(ip->ops->open(ip, FALSE), 0) << k;
        EXPECT_EQ(compare_partition(ip, chain, 300, 32), 0u) << k;
    }
    // find_last_snap keeps its own rule: the first of the vector.
    EXPECT_EQ(libqorimg_find_last_snap(st, 0, 0, (INT64)(LONG)b1.time), snap(0));
}

TEST_F(ImageRead, ParentsOfOlderVersionsAreFoundByTimeAndSequence) {
    Snapshot b = base_snapshot({part(runs({{0, 64}}), 1)}, 0);
    b.version_minor = 3;
    Snapshot i = base_snapshot({dependent(runs({{8, 8}}), 2, b)}, 1);
    i.version_minor = 3;
    i.kind = 2;
    i.inner_seq = 1;
    i.time = b.time + 1;
    i.disks[0].parts[0].parent_first_vol = 77; // not kept by older writers
    write_snapshot(b);
    write_snapshot(i);
    ASSERT_EQ(load(), 0);
    // The baseline's first volume is 0, so the recorded 77 matches nothing. The open succeeds here
    // because a 3.3 parent is matched without that number.
    BACKUP_PARTITION_INFO* ip = part_of(1);
    ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
    EXPECT_EQ(compare_partition(ip, {&i.disks[0].parts[0], &b.disks[0].parts[0]}, 64, 16), 0u);
}

TEST_F(ImageRead, OlderVersionsReadBackAndCheckThePlainCrcFrom33) {
    for (uint32_t minor : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(minor);
        libqorimg_unload_image(st);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        const Part p = part(runs({{0, 600}}), 61);
        Snapshot s = base_snapshot({p});
        s.version_minor = minor;
        s.level = 9;
        s.comment = u"old text";
        const Result r = write_snapshot(s);
        const Frame& f = r.volumes[0].frames[1];
        // The plain CRC is the last field of a frame before 3.4. In a 3.4 frame four more bytes
        // follow it, the place of the stored CRC, so it starts 8 bytes before the end instead of
        // 4. The zlib stream stays untouched, which is why the contents still compare equal.
        flip(r.volumes[0].path, f.offset + f.length - (minor >= 4 ? 8 : 4)); // plain_crc
        ASSERT_EQ(load(), 0);
        // The written level 9 comes back as 2 from version 3.1 and unchanged from 3.2 on. The
        // level 6 in the next test comes back as 1.
        EXPECT_EQ(snap(0)->compression, minor < 2 ? 2u : 9u); // a zlib level before 3.2
        ASSERT_TRUE(snap(0)->comment);
        EXPECT_EQ(std::u16string(snap(0)->comment), u"old text");
        ch.clear();
        ch.answers = {DLG_IGNORE};
        BACKUP_PARTITION_INFO* ip = part_of(0);
        ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
        EXPECT_EQ(compare_partition(ip, {&p}, 600, 100), 0u);
        // Reads of 100 sectors touch a unit several times: unit 1, sectors 256 to 511, is needed
        // by four of them. One question in total means that a unit accepted with Ignore is kept
        // and not asked about again. Versions 3.1 and 3.2 do not check this CRC and ask nothing.
        EXPECT_EQ(ch.questions().size(), minor >= 3 ? 1u : 0u);
    }
}

TEST_F(ImageRead, Versions10And30ReadBackFromBareUnits) {
    struct Case {
        uint32_t major, minor;
    };
    for (Case v : {Case{1, 0}, Case{3, 0}}) {
        SCOPED_TRACE(v.major * 10 + v.minor);
        libqorimg_unload_image(st);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        Snapshot s = base_snapshot({part(runs({{0, 300}, {500, 20}}), 71)});
        s.disks[0].ext_start = 60000;
        s.disks[0].ext_length = 30000;
        Part l = part(runs({{0, 40}}), 72);
        l.start = 60063;
        l.flags = PART_FLAG_LOGICAL;
        l.part_signature = 0x51600002;
        s.disks[0].parts.push_back(l);
        s.version_major = v.major;
        s.version_minor = v.minor;
        s.kind = 2;
        s.inner_seq = 5;
        s.level = 6;
        s.comment = u"narrow";
        write_snapshot(s);
        ASSERT_EQ(load(), 0);
        SNAP_DATA* p = snap(0);
        const bool v10 = v.major == 1;
        // The kind 2 and sequence 5 set above do not survive in version 1.0, which reads back as
        // kind 1 with sequence 0. Version 3.0 keeps both.
        EXPECT_EQ(p->kind, v10 ? 1u : 2u);
        EXPECT_EQ(p->inner_seq, v10 ? 0u : 5u);
        EXPECT_EQ(p->compression, 1u); // a zlib level before 3.2
        EXPECT_EQ(p->local_time[0], 20);
        if (v10) {
            EXPECT_EQ(p->local_time[6], 30); // the minute, from the packed time
        }
        ASSERT_TRUE(p->comment);
        EXPECT_EQ(std::u16string(p->comment), u"narrow");
        auto parts = image_parts(p);
        ASSERT_EQ(parts.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            if (v10) { // self-contained, named by the time and the 1-based place (the extended one counts)
                // The unary plus turns the field into a plain value, so the macro binds its
                // reference to a temporary and not to the field inside the on-image record.
                EXPECT_EQ(+parts[k]->on_image.self_contained, 1u);
                // The extended partition takes place 2, so the logical one is named by the time
                // plus 3. image_parts does not list the extended partition, which is why k is 1
                // for it.
                EXPECT_EQ(+parts[k]->on_image.part_signature, s.time + (k == 0 ? 1 : 3));
                EXPECT_EQ(+parts[k]->on_image.parent_time, 0u);
            }
            ASSERT_EQ(parts[k]->ops->open(parts[k], FALSE), 0);
            EXPECT_EQ(compare_partition(parts[k], {&s.disks[0].parts[k]}, 600, 77), 0u) << k;
        }
        EXPECT_TRUE(ch.errors().empty());
    }
}

// ---- volumes ----

TEST_F(ImageRead, ASnapshotSplitOverVolumesReadsBackWithARunListCrossingABoundary) {
    // Partition 1: 3 units of random data. Partition 2: 20,000 one-sector runs, a run list of 160,000
    // bytes (157 blocks), larger than the room a volume keeps for the next unit.
    std::vector<flat_run> many;
    // Runs sit on the even sectors 0 to 39998, so every second sector is a gap and no two runs can
    // be merged. At 8 bytes a run the list takes the 160,000 bytes.
    for (DWORD k = 0; k < 20000; ++k) many.push_back({k * 2, 1});
    const Part a = part(runs({{0, 700}}), 11, true);
    Part b = part(many, 12);
    b.sectors = 40000;
    b.start = 20480;
    b.part_signature = 0x51600002;
    Result r;
    uint64_t limit = 0;
    bool crossed = false;
    // Where the run list falls depends on the sizes of the frames before it, so the limit is
    // searched for. When the loop stops on a crossing, the folder and r both still hold the
    // snapshot of that limit, and the load below reads it.
    for (limit = 200000; limit < 600000 && !crossed; limit += 10000) {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        Snapshot s = base_snapshot({a, b});
        s.max_volume_bytes = limit;
        r = write_snapshot(s);
        // Record 1 is the second partition. Its list crosses a boundary when its start plus its
        // length reaches past the location table of the volume it starts in, so the rest has to
        // continue in a later volume.
        const PART_ON_IMAGE& rb = r.records[1];
        for (const Volume& v : r.volumes)
            if (v.number == rb.run_vol) crossed = rb.run_offset + rb.run_bytes > v.loc_table_offset;
    }
    ASSERT_TRUE(crossed);
    ASSERT_GE(r.volumes.size(), 3u);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(st->snap_count, 1u);
    EXPECT_EQ(snap(0)->total_vol, r.volumes.size());
    EXPECT_EQ(snap(0)->complete, 1u);
    BACKUP_PARTITION_INFO* pa = part_of(0, 0);
    BACKUP_PARTITION_INFO* pb = part_of(0, 1);
    // The first partition must be split as well, so its units too are looked up in more than one
    // volume.
    EXPECT_LT(+pa->on_image.start_vol, +pa->on_image.end_vol);
    ASSERT_EQ(pa->ops->open(pa, FALSE), 0);
    EXPECT_EQ(compare_partition(pa, {&a}, 800, 100), 0u);
    ASSERT_EQ(pb->ops->open(pb, FALSE), 0);
    EXPECT_EQ(static_cast<IMAGE_PART_DATA*>(pb->private_data)->run_count, 20000u);
    EXPECT_EQ(compare_partition(pb, {&b}, 40000, 256), 0u);
    // Chunks of 999 start on even and odd sectors in turn, so a read begins sometimes on a stored
    // sector and sometimes in a gap.
    EXPECT_EQ(compare_partition(pb, {&b}, 40000, 999), 0u);
    EXPECT_TRUE(ch.errors().empty());
}

TEST_F(ImageRead, APartitionEndingWhereAVolumeFillsUpHasAnEmptySegmentInTheNext) {
    // Find a limit at which the last unit of the first partition closes its volume.
    const Part a = part(runs({{0, 256}}), 21, true); // units 0 (full) and 1 (all zeros)
    const Part b = part(runs({{0, 10}}), 22);
    Result r;
    bool empty_segment = false;
    // A full unit of random data is 131,072 bytes before compression and hardly shrinks, so the
    // search starts near that size. The step of 997 bytes moves the limit finely enough to meet
    // the narrow range where the next volume opens just after the last unit.
    for (uint64_t limit = 130000; limit < 400000 && !empty_segment; limit += 997) {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        Snapshot s = base_snapshot({a, b});
        s.disks[0].parts[1].start = 40000;
        s.disks[0].parts[1].part_signature = 0x51600002;
        s.max_volume_bytes = limit;
        r = write_snapshot(s);
        // The partition must end in a later volume than it starts in, while the first unit_info
        // entry of that end volume has no location bytes. The segment then exists but points at no
        // units.
        const PART_ON_IMAGE& ra = r.records[0];
        for (const Volume& v : r.volumes)
            if (v.number == ra.end_vol && ra.end_vol > ra.start_vol && !v.unit_info.empty() &&
                v.unit_info[0].loc_bytes == 0)
                empty_segment = true;
    }
    ASSERT_TRUE(empty_segment);
    ASSERT_EQ(load(), 0);
    // Both partitions are read: the first one must not look for units in its empty segment, and
    // the second must still find its own location entries after it.
    for (size_t k = 0; k < 2; ++k) {
        BACKUP_PARTITION_INFO* ip = part_of(0, k);
        ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
        EXPECT_EQ(compare_partition(ip, {k == 0 ? &a : &b}, 300, 37), 0u) << k;
    }
}

// ---- several partitions ----

TEST_F(ImageRead, TwoPartitionsOfOneSnapshotNeverSeeEachOthersUnits) {
    const Part a = part(runs({{0, 600}}), 31);
    Part b = part(runs({{0, 600}}), 32);
    b.start = 40000;
    b.part_signature = 0x51600002;
    write_snapshot(base_snapshot({a, b}));
    ASSERT_EQ(load(), 0);
    BACKUP_PARTITION_INFO* pa = part_of(0, 0);
    BACKUP_PARTITION_INFO* pb = part_of(0, 1);
    ASSERT_EQ(pa->ops->open(pa, FALSE), 0);
    ASSERT_EQ(pb->ops->open(pb, FALSE), 0);
    // Alternating reads of the same sectors of both, without reopening in between.
    std::vector<uint8_t> buf(512 * 16), want(512);
    // Both partitions have the same runs, so sectors 0, 300 and 590 fall into units 0, 1 and 2 of
    // each. A cache that told units apart by number alone would hand one partition the other's
    // data, and the tags would show it. The later rounds repeat this once units have been loaded.
    for (int round = 0; round < 3; ++round)
        for (auto [ip, p] : {std::pair<BACKUP_PARTITION_INFO*, const Part*>{pa, &a}, {pb, &b}})
            for (UINT64 s : {0ull, 300ull, 590ull}) {
                ASSERT_EQ(ip->ops->read_sectors(ip, s, 10, buf.data()), 10);
                for (int k = 0; k < 10; ++k) {
                    expected_sector({p}, (uint32_t)s + k, want.data());
                    ASSERT_EQ(std::memcmp(buf.data() + k * 512, want.data(), 512), 0)
                        << "round " << round << " tag " << p->tag << " sector " << s + k;
                }
            }
}

TEST_F(ImageRead, LogicalPartitionsGetTheirExtendedPartition) {
    Snapshot s = base_snapshot({});
    Disk& d = s.disks[0];
    d.ext_start = 100000;
    d.ext_length = 50000;
    Part p1 = part(runs({{0, 20}}), 41);
    Part l1 = part(runs({{0, 30}}), 42);
    l1.start = 102048;
    l1.sectors = 10000;
    l1.flags = PART_FLAG_LOGICAL;
    l1.part_signature = 0x51600002;
    Part l2 = part(runs({{5, 30}}), 43);
    l2.start = 120000;
    l2.sectors = 10000;
    l2.flags = PART_FLAG_LOGICAL;
    l2.part_signature = 0x51600003;
    d.parts = {p1, l1, l2};
    write_snapshot(s);
    ASSERT_EQ(load(), 0);
    _DISK_INFOMATION* disk = snap(0)->disks;
    ASSERT_TRUE(disk);
    BACKUP_PARTITION_INFO* ext = qor_extended_partition(disk);
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->start, 100000u);
    EXPECT_EQ(ext->length, 50000u);
    EXPECT_EQ(+ext->on_image.type, PART_TYPE_EXTENDED_LBA);
    ASSERT_TRUE(ext->first_logical);
    EXPECT_EQ(ext->first_logical->start, 102048u);
    // The logical partitions are numbered from 5 in order of their start, although the disk has
    // one primary partition besides the extended one.
    EXPECT_EQ(+ext->first_logical->on_image.dev_num, 5);
    ASSERT_TRUE(ext->first_logical->next);
    EXPECT_EQ(+ext->first_logical->next->on_image.dev_num, 6);
    // The extended partition is not in this list, so parts[k] pairs with d.parts[k].
    auto parts = image_parts(snap(0));
    ASSERT_EQ(parts.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const Part* want = &d.parts[k];
        ASSERT_EQ(parts[k]->ops->open(parts[k], FALSE), 0);
        EXPECT_EQ(compare_partition(parts[k], {want}, 64, 16), 0u) << k;
    }
}

// ---- damaged units ----

class DamagedUnit : public ImageRead {
protected:
    // One partition of 40 full units (10,240 sectors) and a zero unit.
    void build(bool stored_crc = false) {
        // One run starting at sector 0 makes unit u cover sectors u * 256 to u * 256 + 255, which
        // read_unit and unit_is count on. Random data keeps the zlib streams long, so the small
        // offsets used for damage fall inside them.
        p = part(runs({{0, 40 * 256}}), 51, true);
        p.sectors = 16384;
        Snapshot s = base_snapshot({p});
        s.stored_crc = stored_crc;
        result = write_snapshot(s);
        ASSERT_EQ(load(), 0);
        ip = part_of(0);
        // The partition is open but no unit has been read when a test damages the file. A change
        // to a frame is therefore met by the next read, while a change to the location table needs
        // a close and a new open.
        ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
    }
    const Frame& frame(uint32_t unit) const {
        for (const Frame& f : result.volumes[0].frames)
            if (f.unit == unit) return f;
        throw std::runtime_error("no frame");
    }
    const std::string& path() const { return result.volumes[0].path; }
    // Reads unit u whole; the sectors delivered.
    INT read_unit(uint32_t u, std::vector<uint8_t>& out) {
        // The filling makes zeros in the result count as written by the read.
        out.assign(256 * 512, 0xEE);
        return ip->ops->read_sectors(ip, (UINT64)u * 256, 256, out.data());
    }
    bool unit_is(uint32_t u, const std::vector<uint8_t>& got) const {
        std::vector<uint8_t> want(512);
        for (uint32_t k = 0; k < 256; ++k) {
            expected_sector({&p}, u * 256 + k, want.data());
            if (std::memcmp(got.data() + k * 512, want.data(), 512) != 0) return false;
        }
        return true;
    }

    Part p;
    Result result;
    BACKUP_PARTITION_INFO* ip = nullptr;
};

TEST_F(DamagedUnit, IgnoreDeliversZerosNeverAnotherUnitsData) {
    build();
    flip(path(), frame(35).offset + 100); // inside the zlib stream
    std::vector<uint8_t> got;
    for (uint32_t u = 0; u < 40; ++u) // fills every cache slot with other units
        if (u != 35) {
            // Each of these reads must deliver its own data without a question, so the one
            // question counted later belongs to unit 35.
            ASSERT_EQ(read_unit(u, got), 256);
            ASSERT_TRUE(unit_is(u, got)) << u;
        }
    ch.answers = {DLG_IGNORE};
    ASSERT_EQ(read_unit(35, got), 256);
    // Ignore still counts the unit as delivered, all 256 sectors, but with zeros instead of a
    // half-inflated buffer or the contents left in a cache slot by another unit.
    EXPECT_EQ(got, std::vector<uint8_t>(256 * 512, 0));
    ASSERT_EQ(ch.questions().size(), 1u);
    EXPECT_NE(ch.questions()[0].find(u"inflate error or data corrupt"), std::u16string::npos);
    EXPECT_NE(ch.questions()[0].find(u"..\\driver_code\\image("), std::u16string::npos);
    // Ignored units are not kept: the question comes again.
    ch.answers = {DLG_IGNORE};
    ASSERT_EQ(read_unit(35, got), 256);
    EXPECT_EQ(ch.questions().size(), 2u);
    // The neighbours are still right.
    ASSERT_EQ(read_unit(34, got), 256);
    EXPECT_TRUE(unit_is(34, got));
}

// Runs of whole units are inflated side by side: what a read delivers, and what it asks about a damaged
// unit, do not depend on the number of inflate threads.
TEST_F(DamagedUnit, WholeUnitsReadSideBySideDeliverWhatOneThreadDelivers) {
    build();
    flip(path(), frame(9).offset + 300);                   // its zlib stream
    flip(path(), frame(21).offset + frame(21).length - 8); // its plain CRC: the data itself is sound
    struct Case {
        const char* what;
        std::deque<DWORD> answers;
        INT sectors; // delivered by one read of all 40 units
    };
    // An abort ends the read before the damaged unit. Stopping at unit 9 leaves units 0 to 8,
    // which is 2304 sectors; ignoring 9 and stopping at 21 leaves units 0 to 20, which is 5376.
    const Case cases[] = {
        {"ignore both", {DLG_IGNORE, DLG_IGNORE}, 40 * 256},
        {"abort the first", {DLG_CANCEL}, 9 * 256},
        {"ignore, then abort", {DLG_IGNORE, DLG_CANCEL}, 21 * 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> first;
        std::vector<std::u16string> first_questions;
        // One thread comes first because its data and questions are the measure for the rounds
        // with 2 and 4. The partition stays open between rounds, and each round still has to ask
        // all its questions again.
        for (const DWORD threads : {1u, 2u, 4u}) {
            SCOPED_TRACE(threads);
            qor_img_set_inflate_threads(threads);
            ch.clear();
            ch.answers = c.answers;
            std::vector<uint8_t> got(40 * 256 * 512, 0xEE);
            ASSERT_EQ(ip->ops->read_sectors(ip, 0, 40 * 256, got.data()), c.sectors);
            got.resize((size_t)c.sectors * 512); // past a short read the buffer holds nothing defined
            std::vector<uint8_t> unit(256 * 512);
            for (uint32_t u = 0; u < (uint32_t)c.sectors / 256; ++u) {
                std::memcpy(unit.data(), got.data() + (size_t)u * unit.size(), unit.size());
                // Unit 9 is among the delivered ones only when it was ignored, and is then zeros.
                // Unit 21 is checked like a sound unit, since the damage is in its CRC and not in
                // its data.
                if (u == 9)
                    EXPECT_EQ(unit, std::vector<uint8_t>(unit.size(), 0));
                else
                    EXPECT_TRUE(unit_is(u, unit)) << u;
            }
            const auto questions = ch.questions();
            // As many questions as answers means that nothing is asked after an abort: with the
            // first case unit 21 stays unmentioned, even if another thread has already inflated
            // it. The questions also come in unit order, inflate error before CRC error.
            ASSERT_EQ(questions.size(), c.answers.size());
            EXPECT_NE(questions[0].find(u"inflate error or data corrupt"), std::u16string::npos);
            if (questions.size() > 1) {
                EXPECT_NE(questions[1].find(u"Original CRC32 error"), std::u16string::npos);
            }
            if (threads == 1) {
                first = got;
                first_questions = questions;
            } else {
                EXPECT_TRUE(got == first);
                EXPECT_EQ(questions, first_questions);
            }
        }
    }
    // Without this the 4 threads of the last round would stay in force for the tests that follow.
    qor_img_set_inflate_threads(0);
}

TEST_F(DamagedUnit, AVolumeCutShortIsReportedWithItsName) {
    build();
    std::string b = read_all(path());
    // The cut leaves 10 bytes of the frame of unit 30 and also removes the location table behind
    // the frames. Unit 29 can still be read because loading and opening were done before the cut.
    b.resize(frame(30).offset + 10);
    write_all(path(), b);
    std::vector<uint8_t> got;
    EXPECT_EQ(read_unit(29, got), 256);
    EXPECT_EQ(read_unit(30, got), 0);
    EXPECT_TRUE(ch.error_has(u"the volume ends inside the unit frame"));
    EXPECT_TRUE(ch.error_has(u"vxbackup0.vyx"));
    EXPECT_TRUE(ch.questions().empty());
}

TEST_F(DamagedUnit, AbortMakesTheReadShortAndRetryReadsTheFrameAgain) {
    build();
    const std::string good = read_all(path());
    flip(path(), frame(3).offset + 200);
    std::vector<uint8_t> got;
    ch.answers = {DLG_CANCEL}; // Abort
    // The damaged unit is the first of the read, so an abort leaves 0 sectors. The unit is not
    // kept either, and the next read meets the damage again.
    EXPECT_EQ(read_unit(3, got), 0);
    EXPECT_EQ(ch.questions().size(), 1u);
    // Retry while the file is still damaged asks again.
    ch.clear();
    ch.answers = {DLG_RETRY, DLG_CANCEL};
    EXPECT_EQ(read_unit(3, got), 0);
    EXPECT_EQ(ch.questions().size(), 2u);
    // Retry after the file was mended reads the frame from the file again and succeeds.
    ch.clear();
    ch.answers = {DLG_RETRY};
    // The callback runs while the question is open, so the file is whole again by the time the
    // Retry answer takes effect. Success shows that Retry goes back to the file and does not
    // inflate the bytes it already holds.
    ch.on_question = [&] { write_all(path(), good); };
    ASSERT_EQ(read_unit(3, got), 256);
    EXPECT_TRUE(unit_is(3, got));
    EXPECT_EQ(ch.questions().size(), 1u);
    // The callback refers to the local variable good, while ch lives on after the test body ends.
    ch.on_question = nullptr;
}

TEST_F(DamagedUnit, ABadPlainCrcIsAskedAboutAndIgnoreAcceptsTheData) {
    build();
    const Frame f = frame(7);
    flip(path(), f.offset + f.length - 8 + 1); // plain_crc of a 3.4 frame
    std::vector<uint8_t> got;
    ch.answers = {DLG_IGNORE};
    ASSERT_EQ(read_unit(7, got), 256);
    EXPECT_TRUE(unit_is(7, got));
    ASSERT_EQ(ch.questions().size(), 1u);
    EXPECT_NE(ch.questions()[0].find(u"Original CRC32 error"), std::u16string::npos);
    ch.clear();
    ch.answers = {DLG_CANCEL};
    // Unit 7 was accepted just above and may still be cached. Closing and opening makes the next
    // read check the frame again, so that the Abort answer has something to act on.
    ip->ops->close(ip);
    ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
    EXPECT_EQ(read_unit(7, got), 0);
}

TEST_F(DamagedUnit, FrameDamageIsRefusedWithoutAQuestion) {
    struct Case {
        const char* what;
        bool stored_crc;
        int64_t at; // from the frame's start; negative: from its end
        std::u16string message;
    };
    // In a 3.4 frame the end magic comes before the two CRCs, so -11 falls into the magic and -2
    // into the stored CRC. The third case damages the stream as other tests do, but with a stored
    // CRC present this is an error and not a question that Ignore could pass.
    const Case cases[] = {
        {"start magic", false, 1, u"COMPRESS_UNIT_START_MAGIC error"},
        {"end magic", false, -11, u"COMPRESS_UNIT_END_MAGIC error"},
        {"zlib byte with stored CRC", true, 300, u"CRC32 error"},
        {"stored CRC itself", true, -2, u"CRC32 error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        libqorimg_unload_image(st);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        build(c.stored_crc);
        const Frame f = frame(12);
        // A negative place counts from the end: -2 becomes offset + length - 2.
        flip(path(), c.at >= 0 ? f.offset + c.at : f.offset + f.length + c.at);
        ch.clear();
        std::vector<uint8_t> got;
        EXPECT_EQ(read_unit(12, got), 0);
        EXPECT_TRUE(ch.error_has(c.message));
        EXPECT_TRUE(ch.questions().empty());
        ASSERT_EQ(read_unit(13, got), 256); // the rest stays readable
        EXPECT_TRUE(unit_is(13, got));
    }
}

TEST_F(DamagedUnit, AFrameLongerThanTheLimitIsRefusedWithoutInflating) {
    build();
    // Point the location entry of unit 1 far back, so unit 0's frame would be huge.
    const Volume& v = result.volumes[0];
    std::string b = read_all(path());
    // A frame's length follows from the distance to the next entry. This value makes unit 0
    // exactly one byte longer than the limit, the smallest length that has to be refused.
    const uint64_t huge = v.frames[0].offset + COMPRESS_UNIT_MAX_FRAME + 1;
    // Entries are 8 bytes each, so the second one, for unit 1, starts 8 bytes into the table.
    std::memcpy(b.data() + v.loc_table_offset + 8, &huge, 8);
    write_all(path(), b);
    // The locations in use were read before the file was changed, so the partition has to be
    // opened again to see the new entry.
    ip->ops->close(ip);
    ASSERT_EQ(ip->ops->open(ip, FALSE), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(read_unit(0, got), 0);
    EXPECT_TRUE(ch.error_has(u"compress_unit_len > Z_BUFSIZE"));
    EXPECT_TRUE(ch.questions().empty());
}

} // namespace
