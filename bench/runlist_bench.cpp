// Run lists on a million runs: appending, difference, overlap and the floor search.
#include "QorHeap.h"
#include "QorRun.h"
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace {

constexpr DWORD kRuns = 1'000'000;

// Runs {k * stride + offset, number} for k < n, each its own pool run; touching runs are not merged.
image_run_vector* build(DWORD n, DWORD stride, DWORD offset, DWORD number, DWORD snapshot = 0) {
    image_run_vector* v = libqorpub_create_empty_image_run_vector();
    for (DWORD k = 0; k < n; ++k) {
        libqorpub_expand_image_run_vector(v);
        image_run* r = libqorpub_get_image_run();
        r->value = {k * stride + offset, number};
        r->type = IMAGE_RUN_DATA;
        r->snapshot = snapshot;
        v->runs[v->count++] = r;
    }
    return v;
}

void BM_AppendImageRuns(benchmark::State& state) {
    for (auto _ : state) {
        image_run_vector* v = libqorpub_create_empty_image_run_vector();
        image_run r{};
        for (DWORD k = 0; k < kRuns; ++k) {
            r.value = {k * 16, 8};
            libqorpub_append_image_run(v, &r);
        }
        benchmark::DoNotOptimize(v->count);
        state.PauseTiming();
        libqorpub_release_image_run_vector(v);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_AppendImageRuns)->Unit(benchmark::kMillisecond);

// The same with the array allocated up front: what the appends cost without the 512-entry growth steps.
void BM_AppendImageRunsPresized(benchmark::State& state) {
    for (auto _ : state) {
        image_run_vector* v = libqorpub_create_empty_image_run_vector();
        v->runs = static_cast<image_run**>(libqorpub_xmalloc(kRuns * sizeof(image_run*)));
        v->capacity = kRuns;
        image_run r{};
        for (DWORD k = 0; k < kRuns; ++k) {
            r.value = {k * 16, 8};
            libqorpub_append_image_run(v, &r);
        }
        benchmark::DoNotOptimize(v->count);
        state.PauseTiming();
        libqorpub_release_image_run_vector(v);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_AppendImageRunsPresized)->Unit(benchmark::kMillisecond);

void BM_AppendImageRunsMerging(benchmark::State& state) {
    for (auto _ : state) {
        image_run_vector* v = libqorpub_create_empty_image_run_vector();
        image_run r{};
        for (DWORD k = 0; k < kRuns; ++k) {
            r.value = {k * 8, 8};
            libqorpub_append_image_run(v, &r);
        }
        benchmark::DoNotOptimize(v->count);
        libqorpub_release_image_run_vector(v);
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_AppendImageRunsMerging)->Unit(benchmark::kMillisecond);

void BM_AppendFlatRuns(benchmark::State& state) {
    for (auto _ : state) {
        flat_run_vector* v = libqorpub_create_empty_flat_run_vector();
        for (DWORD k = 0; k < kRuns; ++k) {
            flat_run r{k * 16, 8};
            libqorpub_append_flat_run(v, &r);
        }
        benchmark::DoNotOptimize(v->count);
        libqorpub_release_flat_run_vector(v);
    }
    state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_AppendFlatRuns)->Unit(benchmark::kMillisecond);

// a = {16k, 8}, b = {16k + offset, number}: the shape of b decides which sweep cases occur.
template <class Op> void two_vector(benchmark::State& state, DWORD n, DWORD bOffset, DWORD bNumber, Op op) {
    for (auto _ : state) {
        state.PauseTiming();
        image_run_vector* a = build(n, 16, 0, 8, 0);
        image_run_vector* b = build(n, 16, bOffset, bNumber, 1);
        state.ResumeTiming();
        image_run_vector* d = op(a, b);
        benchmark::DoNotOptimize(d);
        state.PauseTiming();
        libqorpub_release_image_run_vector(d);
        libqorpub_release_image_run_vector(a);
        libqorpub_release_image_run_vector(b);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * (int64_t)n);
}

// Same starts, b longer (case 5a), then the rest of b (case 2): no splits.
void BM_DiffAligned(benchmark::State& state) {
    two_vector(state, kRuns, 0, 12, libqorpub_diff_vector);
}
BENCHMARK(BM_DiffAligned)->Unit(benchmark::kMillisecond);

// Interleaved without contact (cases 1 and 2).
void BM_DiffDisjoint(benchmark::State& state) {
    two_vector(state, kRuns, 8, 4, libqorpub_diff_vector);
}
BENCHMARK(BM_DiffDisjoint)->Unit(benchmark::kMillisecond);

void BM_OverlapAligned(benchmark::State& state) {
    two_vector(state, kRuns, 0, 12, libqorpub_overlap_vector);
}
BENCHMARK(BM_OverlapAligned)->Unit(benchmark::kMillisecond);

void BM_OverlapDisjoint(benchmark::State& state) {
    two_vector(state, kRuns, 8, 4, libqorpub_overlap_vector);
}
BENCHMARK(BM_OverlapDisjoint)->Unit(benchmark::kMillisecond);

// Every run of a is split (case 3): a head is inserted before every run of a, so the sweep must not shift
// the array for each (that would be quadratic).
void BM_DiffSplitting(benchmark::State& state) {
    two_vector(state, (DWORD)state.range(0), 4, 8, libqorpub_diff_vector);
}
BENCHMARK(BM_DiffSplitting)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Unit(benchmark::kMillisecond);

void BM_OverlapSplitting(benchmark::State& state) {
    two_vector(state, (DWORD)state.range(0), 4, 8, libqorpub_overlap_vector);
}
BENCHMARK(BM_OverlapSplitting)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Unit(benchmark::kMillisecond);

image_run_vector* minus(image_run_vector* a, image_run_vector* b) {
    libqorpub_minus_vector(a, b);
    return nullptr;
}

// Minus with a split of every run of a, then the tail of a removed and b trimmed (cases 3 and 5a).
void BM_MinusSplitting(benchmark::State& state) {
    two_vector(state, (DWORD)state.range(0), 4, 8, minus);
}
BENCHMARK(BM_MinusSplitting)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Unit(benchmark::kMillisecond);

// Minus of equal lists: every pair removed from both (case 5c).
void BM_MinusEqual(benchmark::State& state) {
    two_vector(state, (DWORD)state.range(0), 0, 8, minus);
}
BENCHMARK(BM_MinusEqual)->RangeMultiplier(4)->Range(1 << 12, 1 << 20)->Unit(benchmark::kMillisecond);

struct FindFixture {
    image_run_vector* v = build(kRuns, 16, 0, 8);
    std::vector<flat_run> flat;
    std::vector<UINT64> randomSectors;
    FindFixture() {
        for (DWORD k = 0; k < v->count; ++k) flat.push_back(v->runs[k]->value);
        std::mt19937 rng(1);
        for (int k = 0; k < 4096; ++k) randomSectors.push_back(rng() % (kRuns * 16ull));
    }
};

FindFixture& fixture() {
    static FindFixture f;
    return f;
}

void BM_FindRandomNoHint(benchmark::State& state) {
    FindFixture& f = fixture();
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(libqorpub_find_from_image_run_vector(f.v, f.randomSectors[k], -1));
        k = (k + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRandomNoHint);

void BM_FindFlatRandomNoHint(benchmark::State& state) {
    FindFixture& f = fixture();
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            libqorpub_find_from_flat_run_vector(f.flat.data(), (DWORD)f.flat.size(), f.randomSectors[k], -1));
        k = (k + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindFlatRandomNoHint);

// A reader walking the partition sector by sector keeps the previous answer as the hint.
void BM_FindSequentialWithHint(benchmark::State& state) {
    FindFixture& f = fixture();
    UINT64 sector = 0;
    int hint = -1;
    for (auto _ : state) {
        hint = libqorpub_find_from_image_run_vector(f.v, sector, hint);
        benchmark::DoNotOptimize(hint);
        sector = sector + 1 < kRuns * 16ull - 8 ? sector + 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindSequentialWithHint);

void BM_FindSequentialNoHint(benchmark::State& state) {
    FindFixture& f = fixture();
    UINT64 sector = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(libqorpub_find_from_image_run_vector(f.v, sector, -1));
        sector = sector + 1 < kRuns * 16ull - 8 ? sector + 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindSequentialNoHint);

} // namespace

BENCHMARK_MAIN();
