// The pipeline and the read-ahead on partitions held in memory: the units they make, their order and
// count, the runs they store, their threads' ends on errors and stops, and the read-ahead's two modes.
#include "pipeline.h"

#include "channel_testutil.h"
#include "imagefile_read.h"
#include "imgformat.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A partition held in memory, read through the partition operations.
struct MemPart {
    std::vector<BYTE> bytes;
    std::atomic<int> reads{0};
    int fail_at = -1; // the read with this number fails
    BACKUP_PARTITION_INFO info{};
    explicit MemPart(size_t sectors) : bytes(sectors * SECTOR_SIZE) {
        info.ops = &ops();
        info.private_data = this;
        info.length = sectors;
        info.end = sectors - 1;
    }
    static INT read(BACKUP_PARTITION_INFO* p, UINT64 sector, DWORD count, void* buffer) {
        MemPart* m = static_cast<MemPart*>(p->private_data);
        const int n = m->reads.fetch_add(1);
        if (n == m->fail_at) return 0;
        if ((sector + count) * SECTOR_SIZE > m->bytes.size()) return 0;
        memcpy(buffer, m->bytes.data() + sector * SECTOR_SIZE, (size_t)count * SECTOR_SIZE);
        return (INT)count;
    }
    static PART_OPERATIONS& ops() {
        static PART_OPERATIONS o{.read_sectors = read};
        return o;
    }
    BYTE* sector(UINT64 s) { return bytes.data() + s * SECTOR_SIZE; }
};

// Random sectors, some of them repeated text so that units compress differently.
void fill(MemPart& p, unsigned seed) {
    std::mt19937 rng(seed);
    for (size_t s = 0; s * SECTOR_SIZE < p.bytes.size(); ++s) {
        BYTE* b = p.sector(s);
        if (s % 3 == 0) {
            for (int i = 0; i < SECTOR_SIZE; ++i) b[i] = (BYTE)rng();
        } else {
            snprintf(reinterpret_cast<char*>(b), SECTOR_SIZE, "sector %zu of the partition, seed %u", s,
                     seed);
        }
    }
}

struct TRun {
    DWORD begin, number, type;
};

image_run_vector* make_vector(const std::vector<TRun>& runs) {
    image_run_vector* v = libqorpub_create_empty_image_run_vector();
    for (const TRun& r : runs) {
        image_run x{};
        x.value.Begin = r.begin;
        x.value.Number = r.number;
        x.type = r.type;
        EXPECT_TRUE(libqorpub_append_image_run(v, &x));
    }
    return v;
}

std::vector<std::pair<DWORD, DWORD>> flat(image_run_vector* v) {
    std::vector<std::pair<DWORD, DWORD>> out;
    for (DWORD i = 0; v && i < v->count; ++i)
        out.push_back({v->runs[i]->value.Begin, v->runs[i]->value.Number});
    return out;
}

// The sink: every frame in the order it came, checked and inflated.
struct Sink {
    std::vector<std::string> frames;
    std::string stream; // the plain units, one after the other
    int fail_at = -1;   // this frame fails
    int stop_at = -1;   // a stop is requested at this frame
    THREAD_GUI_DATA* gui = nullptr;
    std::thread::id thread;
    bool other_thread = false;

    static int put(void* context, const BYTE* frame, DWORD bytes) {
        Sink* s = static_cast<Sink*>(context);
        if (std::this_thread::get_id() != s->thread) s->other_thread = true;
        const int n = (int)s->frames.size();
        if (n == s->stop_at) libqorpub_set_stop_request(s->gui, TRUE);
        if (n == s->fail_at) {
            qor_bak_add_error(s->gui);
            return -1;
        }
        s->frames.emplace_back(reinterpret_cast<const char*>(frame), bytes);
        // "HOLE", zlib bytes, "IOLF", plain CRC, stored CRC.
        EXPECT_GE(bytes, 16u);
        EXPECT_EQ(memcmp(frame, "HOLE", 4), 0);
        EXPECT_EQ(memcmp(frame + bytes - 12, "IOLF", 4), 0);
        std::string unit(COMPRESS_UNIT_SIZE, '\0');
        uLongf m = COMPRESS_UNIT_SIZE;
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(unit.data()), &m, frame + 4, bytes - 16), Z_OK);
        EXPECT_EQ(m, (uLongf)COMPRESS_UNIT_SIZE);
        DWORD crc;
        memcpy(&crc, frame + bytes - 8, 4);
        EXPECT_EQ(crc, (DWORD)crc32(0, reinterpret_cast<const Bytef*>(unit.data()), COMPRESS_UNIT_SIZE));
        s->stream += unit;
        return 0;
    }
};

// The stream the pipeline must make: the sectors of the new runs, the shared sectors that differ from
// the parent, padded to floor(S / 256) + 1 units.
std::string expected_stream(MemPart& live, MemPart* parent, const std::vector<TRun>& runs) {
    std::string s;
    for (const TRun& r : runs)
        for (DWORD i = 0; i < r.number; ++i) {
            const DWORD sec = r.begin + i;
            if (r.type == IMAGE_RUN_MINUS) continue;
            if (r.type == IMAGE_RUN_BOTH && parent &&
                memcmp(live.sector(sec), parent->sector(sec), SECTOR_SIZE) == 0)
                continue;
            s.append(reinterpret_cast<const char*>(live.sector(sec)), SECTOR_SIZE);
        }
    const size_t units = s.size() / COMPRESS_UNIT_SIZE + 1;
    s.resize(units * COMPRESS_UNIT_SIZE, '\0');
    return s;
}

struct Result {
    int rc;
    Sink sink;
    std::vector<std::pair<DWORD, DWORD>> stored;
    DWORD written;
};

class PipelineTest : public ::testing::Test {
protected:
    void TearDown() override {
        release_pipeline();
        stop_read_ahead();
        qor_pipeline_fix_sizes(0, 0);
    }

    // Runs the pipeline over the runs with the given compress threads (0: single-thread loop) and B.
    Result run(MemPart& live, MemPart* parent, const std::vector<TRun>& runs, DWORD threads, DWORD buffers,
               int level = 1, int fail_at = -1, int stop_at = -1,
               int readAhead = 0 /* 1 other disk, 2 same */) {
        Result r{};
        BACKUP_ADJUSTMENT a;
        a.BackupBySingleThread = threads == 0;
        qor_pipeline_fix_sizes(threads ? threads : 1, buffers);
        EXPECT_EQ(worker_data_init(a, level), 0);
        image_run_vector* typed = make_vector(runs);
        image_run_vector* stored = libqorpub_create_empty_image_run_vector();
        PIPELINE_SOURCE src{};
        src.live = &live.info;
        src.parent = parent ? &parent->info : nullptr;
        src.typed = typed;
        src.stored = stored;
        if (readAhead) {
            image_run_vector* both = libqorpub_extract_run_vec_with_type(typed, IMAGE_RUN_BOTH);
            EXPECT_EQ(imagefile_read_init((LONG)buffers, both, &ch.record, &parent->info, readAhead == 2), 0);
            src.read_ahead = TRUE;
        }
        r.sink.fail_at = fail_at;
        r.sink.stop_at = stop_at;
        r.sink.gui = &ch.record;
        r.sink.thread = std::this_thread::get_id();
        reset_pipeline(&src, Sink::put, &r.sink);
        r.rc = run_pipeline();
        if (readAhead) stop_read_ahead();
        r.written = qor_pipeline_units_written();
        r.stored = flat(stored);
        libqorpub_release_image_run_vector(typed);
        libqorpub_release_image_run_vector(stored);
        release_pipeline();
        return r;
    }

    QuietChannel ch;
};

TEST(PipelineSizes, ByProcessorsAndFreeMemory) {
    struct Case {
        DWORD processors, mib, threads, buffers;
    };
    const Case cases[] = {{1, 4096, 1, 300}, {2, 512, 1, 300},  {3, 511, 2, 200},  {4, 256, 3, 200},
                          {5, 255, 4, 100},  {8, 1024, 4, 300}, {64, 128, 4, 100}, {2, 127, 1, 60},
                          {2, 64, 1, 60},    {2, 63, 1, 30},    {0, 0, 1, 30}};
    for (const Case& c : cases) {
        PIPELINE_SIZES s = qor_pipeline_sizes(c.processors, c.mib);
        EXPECT_EQ(s.compress_threads, c.threads) << c.processors;
        EXPECT_EQ(s.buffers, c.buffers) << c.mib;
    }
    // 8 processors and 1 GiB: 4 threads, 900 packages, a write buffer of 150 packages.
    PIPELINE_SIZES s = qor_pipeline_sizes(8, 1024);
    EXPECT_EQ(3 * s.buffers, 900u);
    EXPECT_EQ((s.buffers / 2) * PIPELINE_PACKAGE_BYTES, 150u * 135168u);
}

TEST(PipelineSizes, ZlibLevels) {
    EXPECT_EQ(qor_pipeline_zlib_level(0), 0);
    EXPECT_EQ(qor_pipeline_zlib_level(1), 2);
    EXPECT_EQ(qor_pipeline_zlib_level(2), 6);
    EXPECT_EQ(qor_pipeline_zlib_level(7), 2);
    EXPECT_EQ(qor_pipeline_zlib_level(-1), 2);
}

// A baseline stream over a few runs: every mode writes the same frames, every unit once, in order, on
// the calling thread, and the runs stored are the runs read.
TEST_F(PipelineTest, EveryModeWritesTheSameUnits) {
    MemPart live(4096);
    fill(live, 1);
    const std::vector<TRun> runs = {{0, 300, IMAGE_RUN_SECOND},
                                    {500, 1000, IMAGE_RUN_SECOND},
                                    {2000, 7, IMAGE_RUN_SECOND},
                                    {3000, 1096, IMAGE_RUN_SECOND}};
    const std::string want = expected_stream(live, nullptr, runs);
    std::vector<std::string> reference;
    for (DWORD threads : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(threads);
        Result r = run(live, nullptr, runs, threads, 2);
        ASSERT_EQ(r.rc, 0);
        EXPECT_FALSE(r.sink.other_thread);
        EXPECT_EQ(r.written, want.size() / COMPRESS_UNIT_SIZE);
        EXPECT_EQ(r.sink.frames.size(), want.size() / COMPRESS_UNIT_SIZE);
        EXPECT_TRUE(r.sink.stream == want);
        EXPECT_EQ(r.stored,
                  (std::vector<std::pair<DWORD, DWORD>>{{0, 300}, {500, 1000}, {2000, 7}, {3000, 1096}}));
        if (reference.empty())
            reference = r.sink.frames;
        else
            EXPECT_TRUE(r.sink.frames == reference);
    }
    EXPECT_EQ(qor_bak_errors(&ch.record), 0u);
}

// Streams of 0 and of 512 sectors end with an all-zero unit; 300 sectors make 2 units.
TEST_F(PipelineTest, StreamEndsWithAnUnfilledUnit) {
    MemPart live(1024);
    fill(live, 2);
    struct Case {
        std::vector<TRun> runs;
        size_t units;
    };
    const Case cases[] = {{{}, 1},
                          {{{0, 512, IMAGE_RUN_SECOND}}, 3},
                          {{{10, 300, IMAGE_RUN_SECOND}}, 2},
                          {{{0, 256, IMAGE_RUN_SECOND}}, 2}};
    for (const Case& c : cases) {
        for (DWORD threads : {0u, 2u}) {
            Result r = run(live, nullptr, c.runs, threads, 1);
            ASSERT_EQ(r.rc, 0);
            ASSERT_EQ(r.sink.frames.size(), c.units);
            EXPECT_TRUE(r.sink.stream == expected_stream(live, nullptr, c.runs));
            const std::string zero(COMPRESS_UNIT_SIZE, '\0');
            if (c.runs.empty() || c.runs[0].number % 256 == 0) {
                EXPECT_TRUE(r.sink.stream.substr(r.sink.stream.size() - COMPRESS_UNIT_SIZE) == zero);
            }
        }
    }
}

// Shared runs are compared sector by sector: equal sectors are neither stored nor read into the stream,
// changed ones are stored one by one (merged where they touch); removed runs are skipped.
TEST_F(PipelineTest, SharedRunsStoreOnlyChangedSectors) {
    MemPart parent(2048), live(2048);
    fill(parent, 3);
    live.bytes = parent.bytes;
    for (DWORD s : {5u, 6u, 7u, 300u, 700u, 701u, 1500u}) live.sector(s)[17] ^= 0x5A;
    const std::vector<TRun> runs = {{0, 1000, IMAGE_RUN_BOTH},
                                    {1000, 200, IMAGE_RUN_MINUS},
                                    {1200, 100, IMAGE_RUN_SECOND},
                                    {1400, 600, IMAGE_RUN_BOTH}};
    for (int readAhead : {0, 1, 2}) {
        for (DWORD threads : {0u, 1u, 4u}) {
            SCOPED_TRACE(testing::Message() << "read-ahead " << readAhead << " threads " << threads);
            Result r = run(live, &parent, runs, threads, 1, 1, -1, -1, readAhead);
            ASSERT_EQ(r.rc, 0);
            EXPECT_TRUE(r.sink.stream == expected_stream(live, &parent, runs));
            EXPECT_EQ(r.stored, (std::vector<std::pair<DWORD, DWORD>>{
                                    {5, 3}, {300, 1}, {700, 2}, {1200, 100}, {1500, 1}}));
        }
    }
    // A shared run whose sectors all equal the parent's stores nothing: one all-zero unit.
    Result r = run(parent, &parent, {{0, 2048, IMAGE_RUN_BOTH}}, 2, 1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.stored.empty());
    EXPECT_EQ(r.sink.frames.size(), 1u);
}

// A unit that fills up in the middle of a compared chunk goes on with the rest of that chunk.
TEST_F(PipelineTest, UnitFillingInsideASharedChunk) {
    MemPart parent(4096), live(4096);
    fill(parent, 4);
    fill(live, 5); // every sector differs
    const std::vector<TRun> runs = {{0, 100, IMAGE_RUN_SECOND}, {100, 3000, IMAGE_RUN_BOTH}};
    for (int readAhead : {0, 1, 2}) {
        Result r = run(live, &parent, runs, 3, 2, 0, -1, -1, readAhead);
        ASSERT_EQ(r.rc, 0) << readAhead;
        EXPECT_TRUE(r.sink.stream == expected_stream(live, &parent, runs)) << readAhead;
        EXPECT_EQ(r.stored, (std::vector<std::pair<DWORD, DWORD>>{{0, 3100}})) << readAhead;
    }
}

// Many units through few packages on many threads, again and again: no lost wake-up, each unit once.
TEST_F(PipelineTest, ManyUnitsThroughFewPackages) {
    MemPart live(64 * 256 + 77);
    fill(live, 6);
    const std::vector<TRun> runs = {{0, 64 * 256 + 77, IMAGE_RUN_SECOND}};
    const std::string want = expected_stream(live, nullptr, runs);
    for (int round = 0; round < 20; ++round) {
        Result r = run(live, nullptr, runs, 1 + round % 4, 1, 0);
        ASSERT_EQ(r.rc, 0) << round;
        ASSERT_EQ(r.written, 65u) << round;
        ASSERT_TRUE(r.sink.stream == want) << round;
    }
}

// A write that fails ends every thread; nothing is written after it. A read that fails does the same.
TEST_F(PipelineTest, FailuresEndThePipeline) {
    MemPart live(40 * 256);
    fill(live, 7);
    const std::vector<TRun> runs = {{0, 40 * 256, IMAGE_RUN_SECOND}};
    for (DWORD threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        std::atomic_ref<DWORD>(ch.record.error_count).store(0);
        Result r = run(live, nullptr, runs, threads, 2, 1, 5);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.sink.frames.size(), 5u);
        EXPECT_EQ(r.written, 5u);
        EXPECT_GE(qor_bak_errors(&ch.record), 1u);

        std::atomic_ref<DWORD>(ch.record.error_count).store(0);
        live.reads = 0;
        live.fail_at = 12;
        r = run(live, nullptr, runs, threads, 2);
        live.fail_at = -1;
        EXPECT_EQ(r.rc, -1);
        EXPECT_LT(r.sink.frames.size(), 41u);
        EXPECT_GE(qor_bak_errors(&ch.record), 1u);
    }
    std::atomic_ref<DWORD>(ch.record.error_count).store(0);
}

// A stop ends the pipeline as cancelled, with or without threads.
TEST_F(PipelineTest, StopEndsThePipeline) {
    MemPart live(40 * 256);
    fill(live, 8);
    const std::vector<TRun> runs = {{0, 40 * 256, IMAGE_RUN_SECOND}};
    for (DWORD threads : {0u, 1u, 4u}) {
        Result r = run(live, nullptr, runs, threads, 1, 1, -1, 3);
        EXPECT_EQ(r.rc, -1) << threads;
        EXPECT_LT(r.sink.frames.size(), 41u);
        EXPECT_EQ(qor_bak_errors(&ch.record), 0u);
        libqorpub_set_stop_request(&ch.record, FALSE);
    }
}

// ---- the read-ahead ----

class ReadAheadTest : public ::testing::Test {
protected:
    void TearDown() override { stop_read_ahead(); }
    QuietChannel ch;
};

// The runs read in the consumer's chunks, with some chunks asked for again from a sector inside them:
// both modes deliver the image partition's sectors, however few packages (or cache units) there are.
TEST_F(ReadAheadTest, DeliversTheRunsInBothModes) {
    MemPart image(8192);
    fill(image, 9);
    const std::vector<TRun> runs = {
        {3, 1000, IMAGE_RUN_BOTH}, {2000, 256, IMAGE_RUN_BOTH}, {3000, 2500, IMAGE_RUN_BOTH}};
    for (bool same : {false, true}) {
        for (LONG units : {1, 2, 7, 40}) {
            SCOPED_TRACE(testing::Message() << "same disk " << same << " units " << units);
            ASSERT_EQ(imagefile_read_init(units, make_vector(runs), &ch.record, &image.info, same), 0);
            std::vector<BYTE> buf(256 * SECTOR_SIZE);
            int step = 0;
            for (const TRun& r : runs) {
                DWORD at = r.begin;
                const DWORD end = r.begin + r.number;
                while (at < end) {
                    const LONG n = (LONG)std::min<DWORD>(256, end - at);
                    ASSERT_EQ(imagefile_read_sectors(buf.data(), n, &ch.record, &image.info, at), n) << at;
                    ASSERT_EQ(memcmp(buf.data(), image.sector(at), (size_t)n * SECTOR_SIZE), 0) << at;
                    // Like a unit that filled up: go on from inside the chunk.
                    const DWORD used = (++step % 3 == 0) ? (DWORD)n / 2 + 1 : (DWORD)n;
                    at += used;
                }
            }
            stop_read_ahead();
        }
    }
    EXPECT_EQ(qor_bak_errors(&ch.record), 0u);
}

// A request of more than 256 sectors fails; without a started read-ahead a read is refused.
TEST_F(ReadAheadTest, RefusedRequests) {
    MemPart image(1024);
    std::vector<BYTE> buf(300 * SECTOR_SIZE);
    EXPECT_EQ(imagefile_read_sectors(buf.data(), 1, &ch.record, &image.info, 0), -1);
    for (bool same : {false, true}) {
        ASSERT_EQ(
            imagefile_read_init(2, make_vector({{0, 1024, IMAGE_RUN_BOTH}}), &ch.record, &image.info, same),
            0);
        EXPECT_EQ(imagefile_read_sectors(buf.data(), 257, &ch.record, &image.info, 0), -1);
        stop_read_ahead();
    }
    EXPECT_FALSE(imagefile_read_active());
}

// Stopping while the producer waits for a free package ends it at once.
TEST_F(ReadAheadTest, StopWhileTheProducerWaits) {
    MemPart image(4096);
    ASSERT_EQ(
        imagefile_read_init(1, make_vector({{0, 4096, IMAGE_RUN_BOTH}}), &ch.record, &image.info, FALSE), 0);
    std::vector<BYTE> buf(256 * SECTOR_SIZE);
    ASSERT_EQ(imagefile_read_sectors(buf.data(), 256, &ch.record, &image.info, 0), 256);
    // The producer refills its one package and waits for it to come back.
    while (image.reads.load() < 2) std::this_thread::yield();
    stop_read_ahead();
    EXPECT_FALSE(imagefile_read_active());
}

// A failed read of the image counts as an error and the consumer gets no data for it.
TEST_F(ReadAheadTest, ReadErrorsCount) {
    MemPart image(4096);
    image.fail_at = 1;
    ASSERT_EQ(
        imagefile_read_init(4, make_vector({{0, 4096, IMAGE_RUN_BOTH}}), &ch.record, &image.info, FALSE), 0);
    std::vector<BYTE> buf(256 * SECTOR_SIZE);
    EXPECT_EQ(imagefile_read_sectors(buf.data(), 256, &ch.record, &image.info, 0), 256);
    // The producer fills several packages with one read: the failing read comes a few chunks on.
    for (DWORD at = 256; at < 4096 && qor_bak_errors(&ch.record) == 0; at += 256) {
        const LONG r = imagefile_read_sectors(buf.data(), 256, &ch.record, &image.info, at);
        EXPECT_TRUE(r == 256 || r <= 0);
        if (r != 256) break;
    }
    stop_read_ahead();
    EXPECT_GE(qor_bak_errors(&ch.record), 1u);
    std::atomic_ref<DWORD>(ch.record.error_count).store(0);
    // Same disk: the refill fails and the read reports it.
    image.reads = 0;
    image.fail_at = 0;
    ASSERT_EQ(imagefile_read_init(4, make_vector({{0, 4096, IMAGE_RUN_BOTH}}), &ch.record, &image.info, TRUE),
              0);
    EXPECT_EQ(imagefile_read_sectors(buf.data(), 256, &ch.record, &image.info, 0), -1);
    stop_read_ahead();
}

} // namespace
