/*
 * Tests the run library from four sides: tables of worked cases, a per-sector model, a
 * step-by-step reference for the two-vector operations, and the reuse of pool slots. Vectors are
 * built from plain R values, handed to the library and read back with dump, so results compare by
 * value. The two-vector operations alter their inputs, so the randomized tests build fresh inputs
 * for each operation. All tests share the process-wide pool and, where the heap functions are
 * replaced, the failure switches; a test that changes either has to put it back. run_sweep ties
 * these together by preparing the pool, limiting the heap, running one operation and recording
 * everything it left.
 */
#include "QorRun.h"
#include "QorHeap.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Heap failures on request: the pool's chunks (blocks of 4,096 slots) and array growth beyond a size can be
// made to fail. The library takes its memory through calloc and realloc, which this program defines.
// Sanitizer builds bring their own allocator, so there the failure cases are skipped.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RUN_TEST_SANITIZED 1
#endif
#endif
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__) && !defined(RUN_TEST_SANITIZED)
#define RUN_TEST_FAILING_HEAP 1
namespace {
bool g_chunksFail = false;        // pool chunks cannot be had
size_t g_reallocLimit = SIZE_MAX; // a realloc of this many bytes or more fails
// run_sweep compares the sum of these counters before and after an operation to learn whether the
// heap refused anything, so they are only counted up and not reset.
int g_failedChunks = 0, g_failedReallocs = 0;
// The failing calloc recognizes a chunk by this total size alone. With 8-byte pointers an
// image_run takes 32 bytes, so a chunk is 4096 * 32 = 131072 bytes.
constexpr size_t kChunkBytes = 4096 * sizeof(image_run);
} // namespace
// glibc's own entry points to its allocator. The replacements below must forward to these, since a
// call to plain calloc or realloc would come back to the replacement itself.
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* calloc(size_t n, size_t size) noexcept {
    // The comma operator counts the refusal and then yields the null result. The product is
    // compared, so it does not matter how the caller divides the chunk into count and element
    // size.
    if (g_chunksFail && n * size == kChunkBytes) return ++g_failedChunks, nullptr;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) noexcept {
    // Returns before p is touched, so the old block stays valid and keeps its contents, as the C
    // standard demands of a failed realloc. The limit is in bytes, not entries.
    if (size >= g_reallocLimit) return ++g_failedReallocs, nullptr;
    return __libc_realloc(p, size);
}
#endif

namespace {

constexpr DWORD DATA = IMAGE_RUN_DATA, BOTH = IMAGE_RUN_BOTH, MINUS = IMAGE_RUN_MINUS,
                SECOND = IMAGE_RUN_SECOND;

// The fields of a run without its pool links, so that whole lists compare with ==. The defaults
// let {0, 10} stand for a plain data run of snapshot 0.
struct R {
    DWORD begin, number, type = DATA, snapshot = 0;
    bool operator==(const R&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print runs in failed
// comparisons instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const R& r) {
    return os << "{" << r.begin << ", " << r.number << ", type " << r.type << ", snap " << r.snapshot << "}";
}

// Lets unique_ptr give the vector back through the library, so a test left early by a failed
// ASSERT still returns its runs to the pool.
struct ImageDeleter {
    void operator()(image_run_vector* v) const { libqorpub_release_image_run_vector(v); }
};
struct FlatDeleter {
    void operator()(flat_run_vector* v) const { libqorpub_release_flat_run_vector(v); }
};
using ImageVec = std::unique_ptr<image_run_vector, ImageDeleter>;
using FlatVec = std::unique_ptr<flat_run_vector, FlatDeleter>;

// A vector holding exactly these runs (no merging), each a pool run.
ImageVec make(const std::vector<R>& runs) {
    ImageVec v(libqorpub_create_empty_image_run_vector());
    for (const R& r : runs) {
        // An empty vector has no array at all, so room must be made before the first write, and
        // again whenever count reaches capacity.
        EXPECT_TRUE(libqorpub_expand_image_run_vector(v.get()));
        image_run* slot = libqorpub_get_image_run();
        slot->value = {r.begin, r.number};
        slot->type = r.type;
        slot->snapshot = r.snapshot;
        // Stored directly because an append would merge: {0, 10} and {10, 5} of one kind would
        // become {0, 15}, and the tests need touching and even overlapping runs kept apart.
        v->runs[v->count++] = slot;
    }
    return v;
}

FlatVec make_flat(const std::vector<flat_run>& runs) {
    FlatVec v(libqorpub_create_empty_flat_run_vector());
    for (const flat_run& r : runs) {
        EXPECT_TRUE(libqorpub_expand_fat_run_vector(v.get()));
        // Flat runs lie in the array by value, so no pool slot is taken, and bit 31 of Number is
        // kept as given.
        v->runs[v->count++] = r;
    }
    return v;
}

std::vector<R> dump(const image_run_vector* v) {
    std::vector<R> out;
    // A null vector gives an empty list, just like a vector without runs. Tests that must tell the
    // two apart check the pointer separately.
    for (DWORD k = 0; v && k < v->count; ++k)
        out.push_back(
            {v->runs[k]->value.Begin, v->runs[k]->value.Number, v->runs[k]->type, v->runs[k]->snapshot});
    return out;
}

// A run on the caller's stack, meant only as an argument to copy from. It is not a pool slot, so
// it must not be stored in a vector's array or released to the pool.
image_run run(DWORD begin, DWORD number, DWORD type = DATA, DWORD snapshot = 0) {
    image_run r{};
    r.value = {begin, number};
    r.type = type;
    r.snapshot = snapshot;
    return r;
}

// ---- floor search ----

struct FindCase {
    const char* what;
    std::vector<flat_run> runs;
    UINT64 sector;
    // The index the caller guesses. Values outside the array, such as -5 or 7 with two runs, are
    // valid input and must not change the answer.
    int hint;
    // An index, -1 before the first run, or count + 10 for no answer. The offset depends on the
    // count: 10 for an empty vector, 11 for one run, 12 for two.
    int expected;
};

// With the single run {100, 50} the end is 150, so sector 149 gives 0 and sector 150 gives 1 + 10
// = 11. A sector in a gap belongs to the run before it: 15 lies between {0, 10} and {20, 10} and
// gives 0.
const FindCase kFindCases[] = {
    {"empty vector", {}, 0, -1, 10},
    {"empty vector, any sector", {}, 123456, 3, 10},
    {"before the only run", {{100, 50}}, 99, -1, -1},
    {"first sector of the run", {{100, 50}}, 100, -1, 0},
    {"last sector of the run", {{100, 50}}, 149, -1, 0},
    {"just past the last run", {{100, 50}}, 150, -1, 11},
    {"at or above 2^32", {{100, 50}}, 0x100000000ull + 120, -1, 11},
    {"gap belongs to the run before", {{0, 10}, {20, 10}}, 15, -1, 0},
    {"gap with hint", {{0, 10}, {20, 10}}, 15, 0, 0},
    {"wrong hint falls back to the search", {{0, 10}, {20, 10}}, 15, 1, 0},
    {"hint past the end", {{0, 10}, {20, 10}}, 25, 7, 1},
    {"negative hint", {{0, 10}, {20, 10}}, 20, -5, 1},
    {"hint on the last run", {{0, 10}, {20, 10}}, 29, 1, 1},
    {"end of the last run", {{0, 10}, {20, 10}}, 30, 0, 12},
    {"many runs, middle", {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 5}}, 35, -1, 3},
    {"many runs, first gap", {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 5}}, 5, -1, 0},
    {"many runs, last", {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 5}}, 64, -1, 6},
    {"many runs, exact start", {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 5}}, 50, -1, 5},
    // Only the hint path can give 2 here: the array is not sorted, so the bisection answers 0.
    {"hint is taken without a search", {{0, 5}, {50, 5}, {10, 5}, {60, 100}}, 12, 2, 2},
    {"the same without the hint", {{0, 5}, {50, 5}, {10, 5}, {60, 100}}, 12, -1, 0},
};

TEST(RunFind, ImageAndFlatSearchAgreeWithTheTable) {
    for (const FindCase& c : kFindCases) {
        std::vector<R> runs;
        for (const flat_run& f : c.runs) runs.push_back({f.Begin, f.Number});
        ImageVec v = make(runs);
        EXPECT_EQ(libqorpub_find_from_image_run_vector(v.get(), c.sector, c.hint), c.expected) << c.what;
        std::vector<flat_run> flat = c.runs;
        // An empty list is passed as a null pointer with count 0, because data() of an empty
        // std::vector may or may not be null.
        EXPECT_EQ(libqorpub_find_from_flat_run_vector(flat.empty() ? nullptr : flat.data(),
                                                      (DWORD)flat.size(), c.sector, c.hint),
                  c.expected)
            << c.what;
    }
    EXPECT_EQ(libqorpub_find_from_image_run_vector(nullptr, 5, -1), 10);
}

// The search does not mask the minus bit. The second run ends at 20 + 0x80000005 = 0x80000019, so
// sector 1000 still lies in it, and the end itself gives 2 + 10 = 12. Lists with minus runs
// therefore need conversion before a search by real length.
TEST(RunFind, FlatSearchTakesBit31AsPartOfTheLength) {
    flat_run runs[] = {{0, 10}, {20, 0x80000005}};
    EXPECT_EQ(libqorpub_find_from_flat_run_vector(runs, 2, 1000, -1), 1);
    EXPECT_EQ(libqorpub_find_from_flat_run_vector(runs, 2, 20ull + 0x80000005, -1), 12);
}

// ---- appending and growth ----

struct AppendCase {
    const char* what;
    // Appended after {0, 10}, so a run beginning at 10 touches it and one beginning at 11 leaves a
    // gap.
    image_run next;
    std::vector<R> expected;
};

TEST(RunAppend, MergesOnlyContiguousRunsOfTheSameTypeAndSnapshot) {
    const AppendCase cases[] = {
        {"contiguous, same kind", run(10, 5), {{0, 15}}},
        {"other snapshot", run(10, 5, DATA, 1), {{0, 10}, {10, 5, DATA, 1}}},
        {"other type", run(10, 5, BOTH), {{0, 10}, {10, 5, BOTH}}},
        {"gap of one sector", run(11, 5), {{0, 10}, {11, 5}}},
    };
    for (const AppendCase& c : cases) {
        ImageVec v(libqorpub_create_empty_image_run_vector());
        image_run first = run(0, 10);
        ASSERT_TRUE(libqorpub_append_image_run(v.get(), &first));
        ASSERT_TRUE(libqorpub_append_image_run(v.get(), &c.next));
        EXPECT_EQ(dump(v.get()), c.expected) << c.what;
    }
    EXPECT_FALSE(libqorpub_append_image_run(nullptr, nullptr));
}

// A flat run carries no type or snapshot, so touching is the only condition for merging: {0, 10}
// and {10, 5} become {0, 15}, while {16, 4} starts one sector past the end 15 and stays separate.
TEST(RunAppend, FlatAppendMergesRegardlessOfType) {
    FlatVec v(libqorpub_create_empty_flat_run_vector());
    flat_run a{0, 10}, b{10, 5}, c{16, 4};
    ASSERT_TRUE(libqorpub_append_flat_run(v.get(), &a));
    ASSERT_TRUE(libqorpub_append_flat_run(v.get(), &b));
    ASSERT_TRUE(libqorpub_append_flat_run(v.get(), &c));
    ASSERT_EQ(v->count, 2u);
    EXPECT_EQ(v->runs[0].Begin, 0u);
    EXPECT_EQ(v->runs[0].Number, 15u);
    EXPECT_EQ(v->runs[1].Begin, 16u);
    EXPECT_FALSE(libqorpub_append_flat_run(nullptr, &a));
}

TEST(RunAppend, MultiAppendMergesAndChecksArguments) {
    ImageVec src = make({{0, 5}, {5, 5}, {20, 1, MINUS}});
    ImageVec v(libqorpub_create_empty_image_run_vector());
    // Appending zero runs is a success that changes nothing, unlike a null vector or a null array
    // with n = 1, which are refused below.
    EXPECT_TRUE(libqorpub_append_multi_image_run(v.get(), src->runs, 0));
    EXPECT_EQ(v->count, 0u);
    ASSERT_TRUE(libqorpub_append_multi_image_run(v.get(), src->runs, src->count));
    // The merge rule of the single append holds between the appended runs too: {0, 5} and {5, 5}
    // arrive as {0, 10}, while the minus run stays on its own.
    EXPECT_EQ(dump(v.get()), (std::vector<R>{{0, 10}, {20, 1, MINUS}}));
    EXPECT_FALSE(libqorpub_append_multi_image_run(nullptr, src->runs, 1));
    EXPECT_FALSE(libqorpub_append_multi_image_run(v.get(), nullptr, 1));
}

TEST(RunGrowth, FirstGrowthIs1024ThenSteps512) {
    ImageVec v(libqorpub_create_empty_image_run_vector());
    EXPECT_EQ(v->capacity, 0u);
    EXPECT_EQ(v->runs, nullptr);
    for (DWORD k = 0; k < 1024; ++k) {
        // One-sector runs at every second sector leave a gap after each, so none merge and count
        // grows by one per append, which fills the first 1024 entries exactly.
        image_run r = run(k * 2, 1);
        ASSERT_TRUE(libqorpub_append_image_run(v.get(), &r));
        ASSERT_EQ(v->capacity, 1024u);
    }
    // The 1025th run forces the second growth, 1024 + 512 = 1536. The checks on entries 1023 and
    // 1024 show that the old contents survived the move.
    image_run r = run(5000, 1);
    ASSERT_TRUE(libqorpub_append_image_run(v.get(), &r));
    EXPECT_EQ(v->capacity, 1536u);
    EXPECT_EQ(v->count, 1025u);
    EXPECT_EQ(v->runs[1024]->value.Begin, 5000u);
    EXPECT_EQ(v->runs[1023]->value.Begin, 2046u);

    FlatVec f(libqorpub_create_empty_flat_run_vector());
    for (DWORD k = 0; k < 1025; ++k) {
        flat_run p{k * 2, 1};
        ASSERT_TRUE(libqorpub_append_flat_run(f.get(), &p));
    }
    EXPECT_EQ(f->capacity, 1536u);
    EXPECT_EQ(f->runs[1024].Begin, 2048u);
    EXPECT_FALSE(libqorpub_expand_image_run_vector(nullptr));
    EXPECT_FALSE(libqorpub_expand_fat_run_vector(nullptr));
}

// A conversion allocates just as many entries as it has runs, so the next append must grow the
// array: 3 + 512 = 515 here, and 4 + 512 = 516 on the way back. Capacities therefore need not be
// multiples of 512.
TEST(RunGrowth, ConvertedVectorsHaveExactCapacityAndGrowBy512) {
    FlatVec f = make_flat({{0, 1}, {5, 1}, {9, 1}});
    ImageVec v(libqorpub_run_flat_to_image(f.get(), 0));
    EXPECT_EQ(v->capacity, 3u);
    EXPECT_EQ(v->count, 3u);
    image_run r = run(100, 1);
    ASSERT_TRUE(libqorpub_append_image_run(v.get(), &r));
    EXPECT_EQ(v->capacity, 515u);

    FlatVec back(libqorpub_run_image_to_flat(v.get()));
    EXPECT_EQ(back->capacity, 4u);
    flat_run p{200, 1};
    ASSERT_TRUE(libqorpub_append_flat_run(back.get(), &p));
    EXPECT_EQ(back->capacity, 516u);
}

TEST(RunInsert, InsertShiftsAndRefusesBadIndexes) {
    ImageVec v = make({{0, 1}, {10, 1}});
    image_run r = run(5, 2, BOTH, 3);
    ASSERT_TRUE(libqorpub_insert_before_image_run(v.get(), 1, &r));
    EXPECT_EQ(dump(v.get()), (std::vector<R>{{0, 1}, {5, 2, BOTH, 3}, {10, 1}}));
    // {1, 4} touches both {0, 1} before it and {5, 2} after it, yet all stay separate. A caller
    // that wants them merged has to fold afterwards.
    image_run touching = run(1, 4);
    ASSERT_TRUE(libqorpub_insert_before_image_run(v.get(), 1, &touching)); // no merging
    EXPECT_EQ(v->count, 4u);
    // The index must name an existing run. With four runs, index 4 is refused, so this call cannot
    // add at the end, and an empty vector refuses even index 0.
    EXPECT_FALSE(libqorpub_insert_before_image_run(v.get(), 4, &r));
    EXPECT_FALSE(libqorpub_insert_before_image_run(v.get(), 0, nullptr));
    ImageVec e(libqorpub_create_empty_image_run_vector());
    EXPECT_FALSE(libqorpub_insert_before_image_run(e.get(), 0, &r));
}

// ---- fold and sorted insert ----

TEST(RunFold, FoldsTouchingAndOverlappingRunsAndReturnsThemToThePool) {
    // The end grows while folding: {0, 10} touches {10, 5} and ends at 15, then overlaps {14, 10}
    // and ends at 24. {30, 1} starts beyond that and stops the fold. Unlike append, folding
    // ignores type and snapshot, and the first run's values win.
    ImageVec v = make({{0, 10}, {10, 5, BOTH}, {14, 10, DATA, 4}, {30, 1}});
    // The slots are noted before the fold, since afterwards the array no longer holds them.
    std::set<image_run*> folded{v->runs[1], v->runs[2]};
    ASSERT_TRUE(libqorpub_adjust_image_vector(v.get(), 0));
    EXPECT_EQ(dump(v.get()), (std::vector<R>{{0, 24}, {30, 1}}));
    // The free list hands out the most recently returned slots first.
    std::set<image_run*> reused{libqorpub_get_image_run(), libqorpub_get_image_run()};
    EXPECT_EQ(reused, folded);
    for (image_run* r : reused) libqorpub_release_image_run(r);
}

TEST(RunFold, NothingToFoldAndBadArguments) {
    // {12, 1} lies inside {11, 5}, but a fold looks only from the run at its index onwards. Index
    // 0 stops at the gap between 10 and 11, index 2 has nothing after it, and only index 1 joins
    // the two.
    ImageVec v = make({{0, 10}, {11, 5}, {12, 1}});
    EXPECT_TRUE(libqorpub_adjust_image_vector(v.get(), 0));
    EXPECT_TRUE(libqorpub_adjust_image_vector(v.get(), 2));
    EXPECT_EQ(v->count, 3u);
    EXPECT_TRUE(libqorpub_adjust_image_vector(v.get(), 1)); // {11,5} swallows {12,1}
    EXPECT_EQ(dump(v.get()), (std::vector<R>{{0, 10}, {11, 5}}));
    EXPECT_FALSE(libqorpub_adjust_image_vector(v.get(), 2));
    EXPECT_FALSE(libqorpub_adjust_image_vector(nullptr, 0));
    ImageVec e(libqorpub_create_empty_image_run_vector());
    EXPECT_FALSE(libqorpub_adjust_image_vector(e.get(), 0));
}

// One sorted insert. In the table hintOut is the index of the run that holds the added sectors
// afterwards, whether it was inserted, extended or already covered them, so it can serve as the
// hint for the next call.
struct AddCase {
    const char* what;
    std::vector<R> before;
    image_run added;
    int hintIn;
    std::vector<R> after;
    int hintOut;
};

TEST(RunAddrun, SortedInsertWithMergingFollowsTheTable) {
    // The runs cover 10..19 and 30..34. Adding {18, 14} covers 18..31, which bridges the gap, so
    // the result reaches from 10 to the old end 35: {10, 25}. Adding {25, 5} ends at 30 and joins
    // only the second run, giving {25, 10}.
    const std::vector<R> base{{10, 10}, {30, 5}};
    const AddCase cases[] = {
        {"inside the first run", base, run(15, 2), -1, base, 0},
        {"reaches into the next run", base, run(18, 14), -1, {{10, 25}}, 0},
        {"into a gap", base, run(22, 3, BOTH, 2), -1, {{10, 10}, {22, 3, BOTH, 2}, {30, 5}}, 1},
        {"into a gap, good hint", base, run(22, 3), 0, {{10, 10}, {22, 3}, {30, 5}}, 1},
        {"gap touching the next run", base, run(25, 5), -1, {{10, 10}, {25, 10}}, 1},
        {"before the first run", base, run(2, 3, MINUS), -1, {{2, 3, MINUS}, {10, 10}, {30, 5}}, 0},
        {"touching the first run", base, run(5, 5), -1, {{5, 15}, {30, 5}}, 0},
        {"at the first run's start, folding both", base, run(10, 30), -1, {{10, 30}}, 0},
        {"past the last run", base, run(40, 2), -1, {{10, 10}, {30, 5}, {40, 2}}, 2},
        {"extends the last run", base, run(32, 10), -1, {{10, 10}, {30, 12}}, 1},
        {"touches the last run's end", base, run(35, 1), -1, {{10, 10}, {30, 6}}, 1},
        {"inside the last run", base, run(31, 1), 0, base, 1},
        {"into an empty vector", {}, run(7, 1, SECOND, 1), 5, {{7, 1, SECOND, 1}}, 0},
    };
    for (const AddCase& c : cases) {
        ImageVec v = make(c.before);
        int hint = c.hintIn;
        ASSERT_TRUE(libqorpub_addrun_to_vector(v.get(), &c.added, &hint)) << c.what;
        EXPECT_EQ(dump(v.get()), c.after) << c.what;
        EXPECT_EQ(hint, c.hintOut) << c.what;
    }
    image_run r = run(1, 1);
    EXPECT_FALSE(libqorpub_addrun_to_vector(nullptr, &r, nullptr));
}

TEST(RunAddrun, BuildsASortedDisjointListFromRandomRuns) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        ImageVec v(libqorpub_create_empty_image_run_vector());
        // One flag per sector, set for every sector any added run covers. The highest start is 249
        // and the longest run 40, so sector 288 is the last one used and 300 flags suffice.
        std::vector<bool> model(300);
        int hint = -1;
        for (int k = 0; k < 30; ++k) {
            DWORD b = rng() % 250, n = 1 + rng() % 40;
            image_run r = run(b, n);
            ASSERT_TRUE(libqorpub_addrun_to_vector(v.get(), &r, &hint));
            for (DWORD s = b; s < b + n; ++s) model[s] = true;
            // The hint is carried from one insert to the next, as a caller building a list would
            // do. After each insert it must be a valid index of a run starting at or before the
            // added one.
            ASSERT_TRUE(hint >= 0 && hint < (int)v->count);
            ASSERT_LE(v->runs[hint]->value.Begin, b);
        }
        std::vector<bool> got(300);
        for (DWORD k = 0; k < v->count; ++k) {
            const image_run* r = v->runs[k];
            if (k) {
                // Strictly greater, so at least one free sector lies between neighbours. Touching
                // runs left unmerged would fail here even though they cover the right sectors.
                ASSERT_GT(r->value.Begin, v->runs[k - 1]->value.Begin + v->runs[k - 1]->value.Number);
            }
            for (DWORD s = r->value.Begin; s < r->value.Begin + r->value.Number; ++s) got[s] = true;
        }
        ASSERT_EQ(got, model) << "round " << round;
    }
}

// ---- conversions and totals ----

TEST(RunConvert, MinusBitBecomesTypeAndBack) {
    // 0x80000003 is a minus run of 3 sectors. The conversion clears the bit and sets the type
    // instead, and gives all runs the snapshot passed in, here 7.
    FlatVec f = make_flat({{0, 10}, {5, 0x80000003}});
    ImageVec v(libqorpub_run_flat_to_image(f.get(), 7));
    EXPECT_EQ(dump(v.get()), (std::vector<R>{{0, 10, DATA, 7}, {5, 3, MINUS, 7}}));
    // The two totals differ on purpose of the form: the image total leaves the minus run out and
    // gives 10, while the flat total adds Number as it stands, 10 + 0x80000003 = 0x8000000D.
    EXPECT_EQ(libqorpub_image_runs_total_sectors(v.get()), 10u);
    EXPECT_EQ(libqorpub_flat_runs_total_sectors(f.get()), 0x8000000Du);
    FlatVec back(libqorpub_run_image_to_flat(v.get()));
    EXPECT_EQ(back->capacity, 2u);
    EXPECT_TRUE(libqorpub_equal_flat_run_vector(back.get(), f.get()));
    EXPECT_EQ(back->runs[1].Number, 0x80000003u);
}

TEST(RunConvert, EmptyAndNullInputsGiveEmptyVectors) {
    // A null input gives an empty vector rather than a null pointer, so the result still has to be
    // released.
    ImageVec v(libqorpub_run_flat_to_image(nullptr, 1));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 0u);
    EXPECT_EQ(v->runs, nullptr);
    FlatVec f(libqorpub_run_image_to_flat(nullptr));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, 0u);
    FlatVec ef(libqorpub_create_empty_flat_run_vector());
    ImageVec v2(libqorpub_run_flat_to_image(ef.get(), 1));
    EXPECT_EQ(v2->count, 0u);
    EXPECT_EQ(libqorpub_image_runs_total_sectors(nullptr), 0u);
    EXPECT_EQ(libqorpub_flat_runs_total_sectors(nullptr), 0u);
}

TEST(RunConvert, ClustersToSectors) {
    struct Case {
        // With minusTwo, cluster numbers count from 2: cluster 3 starts at 1000 + (3 - 2) * 8 =
        // 1008. Without it the start is 1000 + 3 * 8 = 1024. The length is 2 * 8 = 16 sectors
        // either way.
        BOOL minusTwo;
        flat_run expected;
    } cases[] = {{TRUE, {1008, 16}}, {FALSE, {1024, 16}}};
    for (const Case& c : cases) {
        FlatVec f = make_flat({{3, 2}});
        EXPECT_EQ(libqorpub_flat_runs_clr_to_sec(f.get(), 1000, 8, c.minusTwo), 0);
        EXPECT_EQ(f->runs[0].Begin, c.expected.Begin);
        EXPECT_EQ(f->runs[0].Number, c.expected.Number);
        // The conversion rewrites the runs in place, so each pass needs a fresh vector. Type and
        // snapshot must come through unchanged.
        ImageVec v = make({{3, 2, MINUS, 4}});
        EXPECT_EQ(libqorpub_image_runs_clr_to_sec(v.get(), 1000, 8, c.minusTwo), 0);
        EXPECT_EQ(dump(v.get()), (std::vector<R>{{c.expected.Begin, c.expected.Number, MINUS, 4}}));
    }
    EXPECT_EQ(libqorpub_flat_runs_clr_to_sec(nullptr, 0, 8, FALSE), -1);
    EXPECT_EQ(libqorpub_image_runs_clr_to_sec(nullptr, 0, 8, FALSE), -1);
}

// ---- copy, compare, select ----

TEST(RunSelect, CopyEqualAndExtract) {
    ImageVec v =
        make({{0, 5, DATA, 1}, {5, 5, DATA, 1}, {10, 5, MINUS, 1}, {15, 5, DATA, 2}, {20, 5, DATA, 1}});
    ImageVec copy(libqorpub_copy_image_run_vector(v.get()));
    EXPECT_EQ(dump(copy.get()),
              (std::vector<R>{{0, 10, DATA, 1}, {10, 5, MINUS, 1}, {15, 5, DATA, 2}, {20, 5, DATA, 1}}));
    // The copy merged {0, 5} and {5, 5}, so it has four runs against five. Equality compares run
    // by run, not the area covered, so a copy of an unmerged list is not equal to its source.
    EXPECT_FALSE(libqorpub_equal_image_run_vector(copy.get(), v.get()));
    ImageVec same = make(dump(copy.get()));
    EXPECT_TRUE(libqorpub_equal_image_run_vector(copy.get(), same.get()));
    same->runs[3]->snapshot = 9;
    EXPECT_FALSE(libqorpub_equal_image_run_vector(copy.get(), same.get()));
    EXPECT_FALSE(libqorpub_equal_image_run_vector(copy.get(), nullptr));
    ImageVec e1(libqorpub_create_empty_image_run_vector()), e2 = make({});
    EXPECT_TRUE(libqorpub_equal_image_run_vector(e1.get(), e2.get()));
    EXPECT_EQ(libqorpub_copy_image_run_vector(nullptr), nullptr);

    ImageVec data(libqorpub_extract_run_vec_with_type(v.get(), DATA));
    // Leaving out the minus run does not join its neighbours. {15, 5} and {20, 5} touch, but their
    // snapshots 2 and 1 differ, so they stay apart as well.
    EXPECT_EQ(dump(data.get()), (std::vector<R>{{0, 10, DATA, 1}, {15, 5, DATA, 2}, {20, 5, DATA, 1}}));
    ImageVec snap1(libqorpub_extract_run_vec_with_snapshot(v.get(), 1));
    EXPECT_EQ(dump(snap1.get()), (std::vector<R>{{0, 10, DATA, 1}, {10, 5, MINUS, 1}, {20, 5, DATA, 1}}));
    EXPECT_EQ(libqorpub_extract_run_vec_with_type(nullptr, DATA), nullptr);
    // A null entry makes the extraction return null. The slot is put back afterwards, because
    // releasing the vector skips null entries and the slot would not return to the pool.
    image_run* saved = v->runs[2];
    v->runs[2] = nullptr;
    EXPECT_EQ(libqorpub_extract_run_vec_with_snapshot(v.get(), 1), nullptr);
    v->runs[2] = saved;

    EXPECT_TRUE(libqorpub_include_minus_image_run(v->runs, v->count));
    // Only the first n runs are looked at: the minus run is the third, so a count of 2 does not
    // reach it.
    EXPECT_FALSE(libqorpub_include_minus_image_run(v->runs, 2));
    EXPECT_FALSE(libqorpub_include_minus_image_run(v->runs, 0));
    EXPECT_FALSE(libqorpub_include_minus_image_run(nullptr, 3));
    EXPECT_TRUE(libqorpub_set_multi_image_run_type(v->runs, 2, SECOND));
    // Runs 1 and 2 get snapshot 6 while the call before changed the types of runs 0 and 1, so the
    // checks on runs 0 and 2 show that each setter leaves the other field and the other runs
    // alone.
    EXPECT_TRUE(libqorpub_set_multi_image_run_snapshot(v->runs + 1, 2, 6));
    EXPECT_TRUE(libqorpub_set_multi_image_run_snapshot(v->runs, 0, 6));
    EXPECT_FALSE(libqorpub_set_multi_image_run_type(nullptr, 1, SECOND));
    EXPECT_EQ(dump(v.get())[0], (R{0, 5, SECOND, 1}));
    EXPECT_EQ(dump(v.get())[2], (R{10, 5, MINUS, 6}));

    FlatVec f1 = make_flat({{1, 2}}), f2 = make_flat({{1, 2}}), f3 = make_flat({{1, 3}});
    EXPECT_TRUE(libqorpub_equal_flat_run_vector(f1.get(), f2.get()));
    EXPECT_FALSE(libqorpub_equal_flat_run_vector(f1.get(), f3.get()));
    EXPECT_FALSE(libqorpub_equal_flat_run_vector(nullptr, f3.get()));
}

// ---- two-vector algebra: worked examples ----

TEST(RunAlgebra, DifferenceClassifiesEverySector) {
    // Input a covers 0..99 and b covers 50..149, so 0..49 is only in a, 50..99 in both and
    // 100..149 only in b. The input snapshots 4 and 5 do not reach the result, whose runs have
    // snapshot 0.
    ImageVec a = make({{0, 100, DATA, 4}}), b = make({{50, 100, DATA, 5}});
    ImageVec d(libqorpub_diff_vector(a.get(), b.get()));
    EXPECT_EQ(dump(d.get()), (std::vector<R>{{0, 50, MINUS}, {50, 50, BOTH}, {100, 50, SECOND}}));

    // {0, 10} and {10, 5} differ in type and snapshot, but both become minus runs of snapshot 0
    // and then merge to {0, 15}.
    ImageVec a2 = make({{0, 10, DATA, 3}, {10, 5, BOTH, 1}, {20, 5}}), empty = make({});
    ImageVec d2(libqorpub_diff_vector(a2.get(), empty.get()));
    EXPECT_EQ(dump(d2.get()), (std::vector<R>{{0, 15, MINUS}, {20, 5, MINUS}}));

    ImageVec b3 = make({{7, 3, DATA, 2}});
    ImageVec d3(libqorpub_diff_vector(empty.get(), b3.get()));
    EXPECT_EQ(dump(d3.get()), (std::vector<R>{{7, 3, SECOND}}));

    ImageVec e2 = make({});
    ImageVec d4(libqorpub_diff_vector(empty.get(), e2.get()));
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4->count, 0u);

    // A null input is not the same as an empty one: with an empty a, the runs of b come out as
    // second runs, but with a null a the result is empty whatever b holds.
    ImageVec d5(libqorpub_diff_vector(nullptr, b3.get()));
    ASSERT_NE(d5, nullptr);
    EXPECT_EQ(d5->count, 0u);
}

TEST(RunAlgebra, MinusRemovesTheCommonAreaFromBoth) {
    // The common sectors are 10..19 and 90..99. Taking them from a leaves 0..9 and 20..89, and b
    // keeps only 100..109, the part past the end of a.
    ImageVec a = make({{0, 100}}), b = make({{10, 10}, {90, 20}});
    ASSERT_TRUE(libqorpub_minus_vector(a.get(), b.get()));
    EXPECT_EQ(dump(a.get()), (std::vector<R>{{0, 10}, {20, 70}}));
    EXPECT_EQ(dump(b.get()), (std::vector<R>{{100, 10}}));

    ImageVec empty = make({});
    EXPECT_TRUE(libqorpub_minus_vector(a.get(), empty.get()));
    EXPECT_EQ(a->count, 2u);
    EXPECT_FALSE(libqorpub_minus_vector(a.get(), nullptr));

    // The same vector on both sides: everything is common.
    ImageVec c = make({{0, 5}, {8, 2}, {20, 1}});
    EXPECT_TRUE(libqorpub_minus_vector(c.get(), c.get()));
    EXPECT_EQ(c->count, 0u);
}

TEST(RunAlgebra, OverlapLaysBOverA) {
    struct Case {
        const char* what;
        std::vector<R> b;
        // A minus run of b must lie on sectors that a has. {90, 20, MINUS} reaches to 110, past
        // a's end at 100, so there is nothing to remove there and the whole result is null, not a
        // partial list.
        std::optional<std::vector<R>> expected; // nullopt: NULL result
    } cases[] = {
        {"data of b", {{40, 20, DATA, 1}}, std::vector<R>{{0, 40}, {40, 20, DATA, 1}, {60, 40}}},
        {"minus of b removes", {{40, 20, MINUS, 1}}, std::vector<R>{{0, 40}, {60, 40}}},
        {"minus of b past a", {{90, 20, MINUS}}, std::nullopt},
        {"minus of b before a", {{0, 0}, {110, 5, MINUS}}, std::nullopt},
        {"b past a", {{90, 20, DATA, 2}}, std::vector<R>{{0, 90}, {90, 20, DATA, 2}}},
        {"empty b", {}, std::vector<R>{{0, 100}}},
    };
    for (const Case& c : cases) {
        ImageVec a = make({{0, 100}}), b = make(c.b);
        ImageVec d(libqorpub_overlap_vector(a.get(), b.get()));
        if (!c.expected) {
            EXPECT_EQ(d, nullptr) << c.what;
        } else {
            ASSERT_NE(d, nullptr) << c.what;
            EXPECT_EQ(dump(d.get()), *c.expected) << c.what;
        }
    }
    // A null a behaves as an empty one: the result is a copy of b, unless b holds a minus run,
    // which then has nothing to remove.
    ImageVec b = make({{5, 5, DATA, 3}}), minus = make({{5, 5, MINUS}});
    ImageVec fromB(libqorpub_overlap_vector(nullptr, b.get()));
    EXPECT_EQ(dump(fromB.get()), (std::vector<R>{{5, 5, DATA, 3}}));
    EXPECT_EQ(libqorpub_overlap_vector(nullptr, minus.get()), nullptr);
    ImageVec none(libqorpub_overlap_vector(nullptr, nullptr));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0u);
}

// ---- two-vector algebra against a per-sector model ----

constexpr DWORD kSpan = 96;

// Sectors outside all runs must keep the default type and snapshot, because the comparison looks
// at all fields even where in is false.
struct Sector {
    bool in = false;
    DWORD type = DATA, snapshot = 0;
    bool operator==(const Sector&) const = default;
};
using Model = std::vector<Sector>;

// Sorted disjoint runs over [base, base + kSpan), touching now and then, of the given types.
std::vector<R> random_runs(std::mt19937& rng, DWORD base, const std::vector<DWORD>& types) {
    std::vector<R> out;
    DWORD pos = rng() % 6;
    while (true) {
        DWORD n = 1 + rng() % 10;
        // The list ends before the first run that would cross the span, so each sector has an
        // index in the model. The first run starts at 5 at most and has 10 sectors at most, so it
        // fits and the list is not empty.
        if (pos + n > kSpan) break;
        out.push_back({base + pos, n, types[rng() % types.size()], (DWORD)(rng() % 3)});
        pos += n + (rng() % 3 == 0 ? 0 : rng() % 8);
    }
    return out;
}

Model model_of(const std::vector<R>& runs, DWORD base) {
    Model m(kSpan);
    // Each run must lie within [base, base + kSpan), since s - base is used as an index without a
    // check. Where runs overlap, the later one wins.
    for (const R& r : runs)
        for (DWORD s = r.begin; s < r.begin + r.number; ++s) m[s - base] = {true, r.type, r.snapshot};
    return m;
}

// Runs must be sorted, disjoint and non-empty; the model they cover.
Model checked_model(const image_run_vector* v, DWORD base) {
    // Touching runs are accepted here, since the pieces a minus leaves are not merged. EXPECT is
    // used because GoogleTest's ASSERT macros need a function that returns void.
    std::vector<R> runs = dump(v);
    for (size_t k = 0; k < runs.size(); ++k) {
        EXPECT_GT(runs[k].number, 0u);
        if (k) {
            EXPECT_GE(runs[k].begin, runs[k - 1].begin + runs[k - 1].number);
        }
    }
    return model_of(runs, base);
}

// The canonical runs of a model: every maximal stretch of one type and snapshot.
std::vector<R> runs_of(const Model& m, DWORD base) {
    std::vector<R> out;
    // Sectors 5, 6 and 7 of one kind followed by 8 of another snapshot give {5, 3} and {8, 1}.
    // Append merges by the same rule, so a result built by appending can be compared run for run.
    for (DWORD s = 0; s < kSpan; ++s) {
        if (!m[s].in) continue;
        if (!out.empty() && out.back().begin + out.back().number == base + s &&
            out.back().type == m[s].type && out.back().snapshot == m[s].snapshot)
            out.back().number++;
        else
            out.push_back({base + s, 1, m[s].type, m[s].snapshot});
    }
    return out;
}

class RunAlgebraModel : public testing::TestWithParam<DWORD> {};

TEST_P(RunAlgebraModel, DiffMinusAndOverlapMatchTheSectorModel) {
    const DWORD base = GetParam();
    // The seed depends on the base, so each base gets its own sequence and a failing round comes
    // back the same on the next run. At the highest base the span ends at 0xFFFFFFFF, so no end
    // wraps to 0.
    std::mt19937 rng(base ^ 0x5eed);
    for (int round = 0; round < 1500; ++round) {
        const std::vector<R> ra = random_runs(rng, base, {DATA, BOTH, MINUS, SECOND});
        const std::vector<R> rb = random_runs(rng, base, {DATA, BOTH, MINUS, SECOND});
        const Model ma = model_of(ra, base), mb = model_of(rb, base);
        SCOPED_TRACE(testing::Message() << "round " << round);

        { // difference
            // Only membership counts for a difference; the random types and snapshots of the
            // inputs must leave no trace in the result.
            Model want(kSpan);
            for (DWORD s = 0; s < kSpan; ++s) {
                if (ma[s].in && mb[s].in)
                    want[s] = {true, BOTH, 0};
                else if (ma[s].in)
                    want[s] = {true, MINUS, 0};
                else if (mb[s].in)
                    want[s] = {true, SECOND, 0};
            }
            ImageVec a = make(ra), b = make(rb);
            ImageVec d(libqorpub_diff_vector(a.get(), b.get()));
            ASSERT_EQ(dump(d.get()), runs_of(want, base));
        }
        { // minus: each side keeps what the other lacks, with its own type and snapshot
            Model wantA(kSpan), wantB(kSpan);
            for (DWORD s = 0; s < kSpan; ++s) {
                if (ma[s].in && !mb[s].in) wantA[s] = ma[s];
                if (mb[s].in && !ma[s].in) wantB[s] = mb[s];
            }
            ImageVec a = make(ra), b = make(rb);
            ASSERT_TRUE(libqorpub_minus_vector(a.get(), b.get()));
            // Compared by sectors and not by runs, because two leftover pieces of one kind may
            // touch without being joined.
            ASSERT_EQ(checked_model(a.get(), base), wantA);
            ASSERT_EQ(checked_model(b.get(), base), wantB);
        }
        { // overlap of data runs (a) and data or minus runs (b)
            // The inputs are reduced to the kinds an overlap works on: data in a, data or minus in
            // b. Snapshots stay random, since b's snapshot must win wherever b has data.
            std::vector<R> oa = ra, ob = rb;
            for (R& r : oa) r.type = DATA;
            for (R& r : ob) r.type = r.type == MINUS ? MINUS : DATA;
            const Model moa = model_of(oa, base), mob = model_of(ob, base);
            Model want(kSpan);
            bool fails = false;
            for (DWORD s = 0; s < kSpan; ++s) {
                if (mob[s].in && mob[s].type == MINUS)
                    fails |= !moa[s].in;
                else if (mob[s].in)
                    want[s] = {true, DATA, mob[s].snapshot};
                else if (moa[s].in)
                    want[s] = {true, DATA, moa[s].snapshot};
            }
            ImageVec a = make(oa), b = make(ob);
            ImageVec d(libqorpub_overlap_vector(a.get(), b.get()));
            if (fails) {
                ASSERT_EQ(d, nullptr);
            } else {
                ASSERT_NE(d, nullptr);
                ASSERT_EQ(dump(d.get()), runs_of(want, base));
            }
        }
    }
}

// Low sectors, and sectors just below 2^32 (ends stay below the wrap).
INSTANTIATE_TEST_SUITE_P(Bases, RunAlgebraModel, testing::Values(0u, 1000u, 0xFFFFFFFFu - kSpan));

// ---- the sweep against the same steps made in place ----

// The sweep step by step as written, with every split inserting its head into the array and every removal
// shifting the rest down. The library must leave everything exactly as this does.
namespace inplace {

enum class Op { Minus, Diff, Overlap };

// A null vector, a missing array and a count of zero all count as empty, so callers that treat
// null differently must test for it first.
bool empty(const image_run_vector* v) {
    return !v || !v->runs || v->count == 0;
}

bool insert(image_run_vector* v, DWORD at, const image_run& fields) {
    // The array grows before the slot is taken. If the pool then has no slot, the vector keeps its
    // new capacity, and as capacities are compared afterwards, this order is part of the
    // reference.
    if (!libqorpub_expand_image_run_vector(v)) return false;
    image_run* r = libqorpub_get_image_run();
    if (!r) return false;
    r->value = fields.value;
    r->type = fields.type;
    r->snapshot = fields.snapshot;
    // The ranges overlap, so memcpy would not do. With three runs and at = 1, two pointers move up
    // by one; with at equal to count, none do.
    memmove(v->runs + at + 1, v->runs + at, (v->count - at) * sizeof(image_run*));
    v->runs[at] = r;
    v->count++;
    return true;
}

void remove(image_run_vector* v, DWORD at) {
    if (v->runs[at]) libqorpub_release_image_run(v->runs[at]);
    memmove(v->runs + at, v->runs + at + 1, (v->count - at - 1) * sizeof(image_run*));
    // Clears the entry that fell out of use. The comparison reads all entries up to capacity, so a
    // stale pointer left here would show up as a difference.
    v->runs[--v->count] = nullptr;
}

void trim(image_run* r, DWORD x) {
    // The end stays where it is: {10, 10} trimmed at 15 becomes {15, 5}. Number must be changed
    // first because it needs the old Begin.
    r->value.Number -= x - r->value.Begin;
    r->value.Begin = x;
}

// Run k of v split at x: a new run inserted before it takes the head.
bool split(image_run_vector* v, DWORD k, DWORD x) {
    // The original slot keeps the tail and a new slot gets the head. {0, 100} split at 10 becomes
    // {0, 10} in the new slot at k and {10, 90} in the old one at k + 1. If the insert fails, the
    // run is left untouched.
    image_run* r = v->runs[k];
    if (!insert(v, k, run(r->value.Begin, x - r->value.Begin, r->type, r->snapshot))) return false;
    trim(r, x);
    return true;
}

// For the area common to both inputs: a separate run is built, so neither input run changes its
// type or snapshot.
bool add(image_run_vector* d, DWORD begin, DWORD number, DWORD type, DWORD snapshot) {
    const image_run r = run(begin, number, type, snapshot);
    return libqorpub_append_image_run(d, &r);
}

// r gets this type and snapshot, then D += r.
bool add_retyped(image_run_vector* d, image_run* r, DWORD type, DWORD snapshot) {
    // The input run itself is changed, and stays changed even when the append fails. The final
    // state of the inputs is compared too, so this effect has to match.
    r->type = type;
    r->snapshot = snapshot;
    return libqorpub_append_image_run(d, r);
}

bool sweep(Op op, image_run_vector* a, image_run_vector* b, image_run_vector* d, DWORD& i, DWORD& j) {
    // Walks both lists at once and settles the lowest remaining stretch per pass. For a difference
    // of {0, 100} and {50, 100}: step 3 splits a at 50 and emits {0, 50} as minus; step 5a emits
    // {50, 50} as both and trims b to {100, 50}. Then a is used up, and i and j tell the caller
    // where the rest begins.
    for (i = j = 0; i < a->count && j < b->count;) {
        // Read anew in each pass, since splits and removals shift the entries and growth may move
        // the whole array.
        image_run *ra = a->runs[i], *rb = b->runs[j];
        const DWORD aBegin = ra->value.Begin, aEnd = aBegin + ra->value.Number;
        const DWORD bBegin = rb->value.Begin, bEnd = bBegin + rb->value.Number;
        const bool bMinus = rb->type == MINUS;
        if (aEnd <= bBegin) { // 1
            if (op == Op::Diff && !add_retyped(d, ra, MINUS, 0)) return false;
            // Minus does nothing here but step on: a run that meets nothing in the other list
            // stays as it is.
            if (op == Op::Overlap && !add_retyped(d, ra, DATA, ra->snapshot)) return false;
            ++i;
        } else if (bEnd <= aBegin) { // 2
            if (op == Op::Diff && !add_retyped(d, rb, SECOND, 0)) return false;
            // A minus run of b with no sector of a under it ends the overlap with a failure.
            if (op == Op::Overlap && (bMinus || !add_retyped(d, rb, DATA, rb->snapshot))) return false;
            ++j;
        } else if (bBegin > aBegin) { // 3
            if (!split(a, i, bBegin)) return false;
            // The split put the head at index i and moved ra, now the tail, to i + 1. The head is
            // emitted, and stepping i brings the next pass to the tail, which starts exactly where
            // b does.
            image_run* head = a->runs[i];
            if (op == Op::Diff && !add_retyped(d, head, MINUS, 0)) return false;
            if (op == Op::Overlap && !add_retyped(d, head, DATA, head->snapshot)) return false;
            ++i;
        } else if (bBegin < aBegin) { // 4
            // Checked before the split, so that a failing overlap leaves b's array and the pool as
            // they were at this point.
            if (op == Op::Overlap && bMinus) return false;
            if (!split(b, j, aBegin)) return false;
            image_run* head = b->runs[j];
            if (op == Op::Diff && !add_retyped(d, head, SECOND, 0)) return false;
            if (op == Op::Overlap && !add_retyped(d, head, DATA, head->snapshot)) return false;
            ++j;
        } else if (bEnd > aEnd) { // 5a
            if (op == Op::Minus) {
                // Index i is not advanced: the removal has moved the next run of a into its place.
                // In the other operations the run stays in the array, and i steps over it.
                remove(a, i);
            } else {
                if (op == Op::Diff && !add(d, aBegin, ra->value.Number, BOTH, 0)) return false;
                if (op == Op::Overlap && !bMinus && !add(d, aBegin, ra->value.Number, DATA, rb->snapshot))
                    return false;
                ++i;
            }
            // From step 5 on both runs start at the same sector, so the common part ends at aEnd
            // and b goes on from there. The saved aEnd is used because ra may already be back in
            // the pool.
            trim(rb, aEnd);
        } else if (bEnd < aEnd) { // 5b
            if (op == Op::Minus) {
                remove(b, j);
            } else {
                if (op == Op::Diff && !add(d, bBegin, rb->value.Number, BOTH, 0)) return false;
                // Where b is data its snapshot replaces a's. Where b is minus nothing is emitted,
                // which is how the sectors disappear from the result.
                if (op == Op::Overlap && !bMinus && !add(d, bBegin, rb->value.Number, DATA, rb->snapshot))
                    return false;
                ++j;
            }
            trim(ra, bEnd);
        } else { // 5c
            if (op == Op::Minus) {
                remove(a, i);
                remove(b, j);
            } else {
                if (op == Op::Diff && !add(d, aBegin, ra->value.Number, BOTH, 0)) return false;
                if (op == Op::Overlap && !bMinus && !add(d, aBegin, ra->value.Number, DATA, rb->snapshot))
                    return false;
                ++i;
                ++j;
            }
        }
    }
    return true;
}

BOOL minus(image_run_vector* a, image_run_vector* b) {
    // Null is an error, while an empty input means nothing is common and counts as success, so
    // this test must come before the next.
    if (!a || !b) return FALSE;
    if (empty(a) || empty(b)) return TRUE;
    if (a == b) { // everything is common
        while (a->count) remove(a, 0);
        return TRUE;
    }
    DWORD i, j;
    return sweep(Op::Minus, a, b, nullptr, i, j);
}

image_run_vector* diff(image_run_vector* a, image_run_vector* b) {
    image_run_vector* d = libqorpub_create_empty_image_run_vector();
    if (!d || !a || !b) return d;
    DWORD i = 0, j = 0;
    const bool aEmpty = empty(a), bEmpty = empty(b);
    // With an empty input the sweep is skipped and i and j stay 0, so the whole other input is
    // treated as the rest.
    bool ok = aEmpty || bEmpty || sweep(Op::Diff, a, b, d, i, j);
    image_run_vector* rest = nullptr; // the input that did not run out
    DWORD from = 0, type = 0;
    if (!aEmpty && i < a->count) {
        rest = a, from = i, type = MINUS;
    } else if (!bEmpty && j < b->count) {
        rest = b, from = j, type = SECOND;
    }
    if (ok && rest) {
        for (DWORD k = from; k < rest->count; ++k) {
            // The rest is retyped before it is appended, so that touching runs which differed only
            // in type or snapshot merge in the result, and the input keeps the new values.
            rest->runs[k]->type = type;
            rest->runs[k]->snapshot = 0;
        }
        ok = libqorpub_append_multi_image_run(d, rest->runs + from, rest->count - from);
    }
    if (ok) return d;
    // On failure the partial result goes back to the pool first, and the caller gets a new empty
    // vector instead of null.
    libqorpub_release_image_run_vector(d);
    return libqorpub_create_empty_image_run_vector();
}

image_run_vector* overlap(image_run_vector* a, image_run_vector* b) {
    if (empty(a)) {
        if (empty(b)) return libqorpub_create_empty_image_run_vector();
        // With nothing in a, a minus run in b has nothing to remove, so the answer is null before
        // any copy is made.
        if (libqorpub_include_minus_image_run(b->runs, b->count)) return nullptr;
        return libqorpub_copy_image_run_vector(b);
    }
    if (empty(b)) return libqorpub_copy_image_run_vector(a);
    image_run_vector* d = libqorpub_create_empty_image_run_vector();
    DWORD i, j;
    bool ok = sweep(Op::Overlap, a, b, d, i, j);
    if (ok && i < a->count)
        ok = libqorpub_append_multi_image_run(d, a->runs + i, a->count - i);
    else if (ok && j < b->count)
        ok = !libqorpub_include_minus_image_run(b->runs + j, b->count - j) &&
             libqorpub_append_multi_image_run(d, b->runs + j, b->count - j);
    if (ok) return d;
    libqorpub_release_image_run_vector(d);
    return nullptr;
}

} // namespace inplace

using inplace::Op;

struct SweepCase {
    std::vector<R> a, b;
    DWORD capacityA = 0, capacityB = 0; // array entries of the inputs (0: no array)
    bool same = false;                  // b is a itself
};

// What the heap allows while the operation runs.
struct HeapLimits {
    int freeSlots = -1;             // >= 0: the pool has just these free slots and cannot grow
    size_t reallocLimit = SIZE_MAX; // a realloc of this many bytes or more fails
};

// An array entry after the operation: where its pool slot came from ("a3": run 3 of input a; "f7": the
// eighth slot the pool handed out during the operation; "?": none of these) and its fields.
struct Entry {
    std::string slot;
    R fields;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.slot << " " << e.fields;
}

struct VectorState {
    // False stands for a null vector, which is thereby told apart from an empty one.
    bool exists = false;
    DWORD count = 0, capacity = 0;
    std::vector<Entry> entries; // all capacity entries, the unused ones too
};

struct Outcome {
    // For minus the value it returned; for the other two, 1 when a vector came back and 0 for
    // null.
    int result = 0;
    VectorState a, b, d;
    std::vector<std::string> pool; // the slots the pool hands out next
};

using SlotNames = std::map<const image_run*, std::string>;

std::string slot_name(char from, size_t index) {
    std::string name(1, from);
    name += std::to_string(index);
    return name;
}

std::string name_of(const SlotNames& names, const image_run* r) {
    if (!r) return "null";
    auto it = names.find(r);
    return it == names.end() ? "?" : it->second;
}

VectorState state_of(const image_run_vector* v, const SlotNames& names) {
    VectorState s;
    if (!v) return s;
    s.exists = true;
    s.count = v->count;
    s.capacity = v->capacity;
    // Goes up to capacity, not count, so that entries beyond the runs in use are checked as well.
    // Each of them must be null or point to a live slot, because the fields are read through it.
    for (DWORD k = 0; k < v->capacity; ++k) {
        const image_run* r = v->runs[k];
        s.entries.push_back(
            {name_of(names, r), r ? R{r->value.Begin, r->value.Number, r->type, r->snapshot} : R{0, 0}});
    }
    return s;
}

// The first difference of two outcomes, or "".
std::string mismatch(const Outcome& want, const Outcome& got) {
    std::ostringstream os;
    auto vectors = [&os](const char* what, const VectorState& x, const VectorState& y) {
        if (x.exists != y.exists || x.count != y.count || x.capacity != y.capacity) {
            os << what << ": exists/count/capacity " << x.exists << "/" << x.count << "/" << x.capacity
               << ", got " << y.exists << "/" << y.count << "/" << y.capacity << "; ";
            // Entries are compared only when the capacities agree, since otherwise an index valid
            // in one list could lie outside the other.
            return;
        }
        for (size_t k = 0; k < x.entries.size(); ++k)
            if (!(x.entries[k] == y.entries[k])) {
                os << what << "[" << k << "]: " << x.entries[k] << ", got " << y.entries[k] << "; ";
                return;
            }
    };
    if (want.result != got.result) os << "result " << want.result << ", got " << got.result << "; ";
    vectors("a", want.a, got.a);
    vectors("b", want.b, got.b);
    vectors("D", want.d, got.d);
    // Runs to the longer list and reads "end" past the shorter one, so a pool that hands out fewer
    // slots shows up as a difference.
    for (size_t k = 0; k < std::max(want.pool.size(), got.pool.size()); ++k) {
        const std::string x = k < want.pool.size() ? want.pool[k] : "end",
                          y = k < got.pool.size() ? got.pool[k] : "end";
        if (x != y) {
            os << "pool[" << k << "]: " << x << ", got " << y;
            break;
        }
    }
    return os.str();
}

// A vector of these runs, each its own pool slot, in an array of `capacity` entries.
image_run_vector* make_sized(const std::vector<R>& runs, DWORD capacity) {
    image_run_vector* v = libqorpub_create_empty_image_run_vector();
    // Capacity must be at least the number of runs, since nothing grows below. With 0 the array
    // pointer stays null, as in a vector that was just created.
    if (capacity) {
        v->runs = static_cast<image_run**>(libqorpub_xmalloc(capacity * sizeof(image_run*)));
        v->capacity = capacity;
    }
    for (const R& r : runs) {
        image_run* slot = libqorpub_get_image_run();
        slot->value = {r.begin, r.number};
        slot->type = r.type;
        slot->snapshot = r.snapshot;
        v->runs[v->count++] = slot;
    }
    return v;
}

#ifdef RUN_TEST_FAILING_HEAP
int heap_failures() {
    return g_failedChunks + g_failedReallocs;
}
#else
int heap_failures() {
    return 0;
}
#endif

// Runs the operation, by the library or by the in-place steps, on fresh inputs and tells what it left.
// heapFailed tells whether the heap refused a request during the operation.
Outcome run_sweep(Op op, const SweepCase& c, const HeapLimits& heap, bool stepsInPlace, bool* heapFailed) {
    image_run_vector* a = make_sized(c.a, c.capacityA);
    image_run_vector* b = c.same ? a : make_sized(c.b, c.capacityB);
    SlotNames names;
    // Names are tied to the slot addresses before the operation, so a run can still be recognized
    // after it has moved within an array or into the pool.
    for (DWORD k = 0; k < a->count; ++k) names[a->runs[k]] = slot_name('a', k);
    for (DWORD k = 0; !c.same && k < b->count; ++k) names[b->runs[k]] = slot_name('b', k);

    // The slots the pool will hand out, in order; with a slot limit there are no others.
    const size_t freshSlots =
        heap.freeSlots >= 0 ? (size_t)heap.freeSlots : 3 * (c.a.size() + c.b.size()) + 16;
    std::vector<image_run*> fresh, held;
    // Taken before chunk failures are switched on, so the pool can still grow to supply the full
    // number. Without a limit, inputs of 2 and 3 runs give 3 * 5 + 16 = 31 slots.
    for (size_t k = 0; k < freshSlots; ++k) fresh.push_back(libqorpub_get_image_run());
#ifdef RUN_TEST_FAILING_HEAP
    if (heap.freeSlots >= 0) {
        // With growth switched off, the pool is drained until it returns null. Only the fresh
        // slots released below are then free, which gives the exact limit. The drained ones wait
        // in held.
        g_chunksFail = true;
        while (image_run* r = libqorpub_get_image_run()) held.push_back(r);
    }
    g_reallocLimit = heap.reallocLimit;
#endif
    // The pool hands out the last released slot first, so releasing in reverse order makes
    // fresh[0] come out first, and the names f0, f1, f2 follow the order of use.
    for (size_t k = fresh.size(); k-- > 0;) libqorpub_release_image_run(fresh[k]);
    for (size_t k = 0; k < fresh.size(); ++k) names[fresh[k]] = slot_name('f', k);

    Outcome out;
    image_run_vector* d = nullptr;
    // Read after the pool was drained, because the draining itself ends in a refused chunk that
    // must not count as a failure of the operation.
    const int failuresBefore = heap_failures();
    switch (op) {
    case Op::Minus:
        out.result = stepsInPlace ? inplace::minus(a, b) : libqorpub_minus_vector(a, b);
        break;
    case Op::Diff:
        d = stepsInPlace ? inplace::diff(a, b) : libqorpub_diff_vector(a, b);
        break;
    case Op::Overlap:
        d = stepsInPlace ? inplace::overlap(a, b) : libqorpub_overlap_vector(a, b);
        break;
    }
    *heapFailed = heap_failures() != failuresBefore;
#ifdef RUN_TEST_FAILING_HEAP
    g_reallocLimit = SIZE_MAX;
#endif
    if (op != Op::Minus) out.result = d != nullptr;
    // The states are recorded before any slot is taken or released again, as that would change the
    // pool and the fields under test.
    out.a = state_of(a, names);
    out.b = state_of(b, names);
    out.d = state_of(d, names);
    // Released runs come first.
    std::vector<image_run*> next;
    for (size_t k = 0; k < fresh.size() + c.a.size() + c.b.size() + 8; ++k) {
        image_run* r = libqorpub_get_image_run();
        // Under a slot limit chunks still cannot be had, so the list ends when the free slots run
        // out and its length is part of the outcome.
        if (!r) break;
        next.push_back(r);
        out.pool.push_back(name_of(names, r));
    }
#ifdef RUN_TEST_FAILING_HEAP
    g_chunksFail = false;
#endif
    // All slots go back before the next run. The vectors follow, and a vector that served as both
    // inputs is released only once.
    for (image_run* r : next) libqorpub_release_image_run(r);
    for (image_run* r : held) libqorpub_release_image_run(r);
    libqorpub_release_image_run_vector(d);
    libqorpub_release_image_run_vector(a);
    if (!c.same) libqorpub_release_image_run_vector(b);
    return out;
}

// ---- random inputs for the sweep ----

R random_run(std::mt19937& rng, DWORD begin, DWORD number, DWORD minusOneIn) {
    static constexpr DWORD kTypes[] = {DATA, BOTH, SECOND};
    // With minusOneIn at 4 about a quarter of the runs are minus; the others are spread over the
    // three remaining types.
    const DWORD type = rng() % minusOneIn == 0 ? MINUS : kTypes[rng() % 3];
    return {begin, number, type, (DWORD)(rng() % 3)};
}

// A length of 1..most, or now and then 0 when zeros are allowed.
DWORD random_length(std::mt19937& rng, DWORD most, bool zeros) {
    return zeros && rng() % 25 == 0 ? 0 : 1 + rng() % most;
}

// Both inputs on one lattice: cell k of 16 sectors holds (mostly) one run of a and one of b, each at
// 0..7 with 1..8 sectors, so that nearly every pair splits or starts together.
void lattice(std::mt19937& rng, SweepCase& c, size_t cells, DWORD minusOneIn, bool zeros) {
    for (size_t k = 0; k < cells; ++k) {
        // A run starts at offset 7 at most and has 8 sectors at most, so it ends at offset 15 or
        // before. Runs of neighbouring cells therefore do not touch, and each cell is a small case
        // of its own.
        const DWORD cell = (DWORD)k * 16;
        if (rng() % 8) c.a.push_back(random_run(rng, cell + rng() % 8, random_length(rng, 8, zeros), 4));
        if (rng() % 8)
            c.b.push_back(random_run(rng, cell + rng() % 8, random_length(rng, 8, zeros), minusOneIn));
    }
}

// Sorted disjoint runs from sector `at`, with random lengths and gaps (0: touching).
std::vector<R> interleaved(std::mt19937& rng, size_t n, DWORD at, DWORD minusOneIn, bool zeros) {
    const DWORD most = 1 + rng() % 12, gaps = 1 + rng() % 6;
    std::vector<R> out;
    for (size_t k = 0; k < n; ++k) {
        const DWORD number = random_length(rng, most, zeros);
        out.push_back(random_run(rng, at, number, minusOneIn));
        // The next run starts at or after the end of this one, so the list is sorted and disjoint.
        // About a third of the gaps are forced to 0, and others may be 0 by chance.
        at += number + (rng() % 3 == 0 ? 0 : rng() % gaps);
    }
    return out;
}

// Runs in no order, overlapping, some wrapping at 2^32: the steps are the same for any input.
std::vector<R> unsorted(std::mt19937& rng, size_t n, DWORD minusOneIn) {
    std::vector<R> out;
    for (size_t k = 0; k < n; ++k) {
        // One start in four lies in the last 16 sectors below 2^32, and lengths go up to 23, so
        // 0xFFFFFFF8 with 16 sectors ends at 8 after the wrap.
        const DWORD begin = rng() % 4 == 0 ? 0xFFFFFFF0u + rng() % 16 : rng() % 64;
        out.push_back(random_run(rng, begin, rng() % 24, minusOneIn));
    }
    return out;
}

// Array entries for n runs: as a conversion leaves it (n), nearly full, or as appends grow it.
DWORD random_capacity(std::mt19937& rng, size_t n) {
    if (n == 0) return rng() % 3 == 0 ? 1024 : 0;
    switch (rng() % 4) {
    case 0:
        return (DWORD)n;
    case 1:
        return (DWORD)n + rng() % 4;
    default:
        // Rounds up to the size that growth by appends would reach: 1025 and 1500 runs both give
        // 1024 + 512 = 1536 entries.
        return n <= 1024 ? 1024 : 1024 + 512 * (DWORD)((n - 1024 + 511) / 512);
    }
}

SweepCase random_sweep_case(std::mt19937& rng, Op op, bool large) {
    SweepCase c;
    // Minus runs of b end the overlap, so it sees them seldom.
    const DWORD minusOneIn = op == Op::Overlap ? 60 : 4;
    const bool zeros = rng() % 4 == 0;
    // Large cases have 900 to 1899 runs, so that splits can push an array past 1024 and 1536
    // entries. Small ones have 0 to 23, which includes empty inputs.
    const size_t n = large ? 900 + rng() % 1000 : rng() % 24;
    switch (rng() % 5) {
    case 0:
    case 1:
        lattice(rng, c, n, minusOneIn, zeros);
        break;
    case 2:
    case 3:
        c.a = interleaved(rng, n, rng() % 8, 4, zeros);
        c.b = interleaved(rng, large ? n : rng() % 24, rng() % 8, minusOneIn, zeros);
        break;
    default:
        c.a = unsorted(rng, large ? n / 8 : n, 4);
        c.b = unsorted(rng, large ? n / 8 : rng() % 24, minusOneIn);
        break;
    }
    c.same = rng() % 12 == 0;
    // With b being a itself its own list is not used, and clearing it keeps the size counts in
    // run_sweep right.
    if (c.same) c.b.clear();
    c.capacityA = random_capacity(rng, c.a.size());
    c.capacityB = random_capacity(rng, c.b.size());
    return c;
}

HeapLimits random_heap_limits(std::mt19937& rng, const SweepCase& c) {
    HeapLimits heap;
#ifdef RUN_TEST_FAILING_HEAP
    switch (rng() % 4) {
    case 0: // a few slots only now and then: minus gets one back for nearly every one it takes
        heap.freeSlots = (int)(rng() % (rng() % 2 ? 8 : 2 * (c.a.size() + c.b.size()) + 4));
        break;
    case 1: {
        // The first or second growth of an input fails (and that of D when it gets as far).
        const DWORD from = rng() % 2 ? c.capacityA : c.capacityB;
        // An array of 1024 entries grows to 1536. With the factor 1 that request is refused; with
        // the factor 2 it passes and the next one, to 2048, is refused.
        heap.reallocLimit = (from + 512 * (1 + rng() % 2)) * sizeof(image_run*);
        break;
    }
    default:
        break;
    }
#else
    (void)rng;
    (void)c;
#endif
    return heap;
}

std::string describe(const SweepCase& c, const HeapLimits& heap) {
    std::ostringstream os;
    os << "a: " << c.a.size() << " runs in " << c.capacityA << ", b: "
       << (c.same ? "a itself" : std::to_string(c.b.size()) + " runs in " + std::to_string(c.capacityB))
       << ", free slots " << heap.freeSlots << ", realloc limit " << heap.reallocLimit;
    for (const R& r : c.a) os << "\n a " << r;
    for (const R& r : c.b) os << "\n b " << r;
    return os.str();
}

class RunSweepInPlace : public testing::TestWithParam<Op> {};

// The library sweeps without shifting arrays; everything it leaves must be as the steps made in place
// leave it: the result, both inputs (runs, order, fields, pool slots, count, capacity, clear unused
// entries) and the order in which the pool hands out slots afterwards, with and without heap failures.
TEST_P(RunSweepInPlace, LeavesEverythingAsTheStepsInPlaceDo) {
    const Op op = GetParam();
    // A fixed seed per operation, so a failing round number leads to the same case again.
    std::mt19937 rng(0x5eed + (int)op);
    bool grewPast1024 = false, grewPast1536 = false, heapFailed = false;
    for (int round = 0; round < 600; ++round) {
        const SweepCase c = random_sweep_case(rng, op, round % 12 == 0);
        const HeapLimits heap = random_heap_limits(rng, c);
        bool failedInPlace = false, failedInLibrary = false; // the library may ask for more first
        // Both calls build their own inputs from the same description, so what one does to its
        // vectors cannot reach the other. Slots are compared by name and not by address for the
        // same reason.
        const Outcome want = run_sweep(op, c, heap, true, &failedInPlace);
        const Outcome got = run_sweep(op, c, heap, false, &failedInLibrary);
        const std::string difference = mismatch(want, got);
        ASSERT_EQ(difference, "") << "round " << round << ": " << describe(c, heap);
        for (const auto& [before, after] :
             {std::pair{c.capacityA, want.a.capacity}, {c.capacityB, want.b.capacity}}) {
            // Records whether a round really made an array grow past each size. Without these
            // checks the test could pass although the generators no longer produced such cases.
            grewPast1024 |= before <= 1024 && after > 1024;
            grewPast1536 |= before <= 1536 && after > 1536;
        }
        heapFailed |= failedInPlace;
    }
    // The cases reach what they are for.
    EXPECT_TRUE(grewPast1024);
    EXPECT_TRUE(grewPast1536);
#ifdef RUN_TEST_FAILING_HEAP
    EXPECT_TRUE(heapFailed);
#else
    (void)heapFailed;
#endif
}

INSTANTIATE_TEST_SUITE_P(Ops, RunSweepInPlace, testing::Values(Op::Minus, Op::Diff, Op::Overlap),
                         [](const testing::TestParamInfo<Op>& info) {
                             return std::string(info.param == Op::Minus  ? "Minus"
                                                : info.param == Op::Diff ? "Diff"
                                                                         : "Overlap");
                         });

// ---- the pool ----

TEST(RunPool, ReleasedSlotsAreReusedFirst) {
    image_run* a = libqorpub_get_image_run();
    image_run* b = libqorpub_get_image_run();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    libqorpub_release_image_run(a);
    // The slot just released comes back at once, so the free list works as a stack.
    EXPECT_EQ(libqorpub_get_image_run(), a);
    libqorpub_release_image_run(b);
    libqorpub_release_image_run(a);
    std::set<image_run*> again{libqorpub_get_image_run(), libqorpub_get_image_run()};
    EXPECT_EQ(again, (std::set<image_run*>{a, b}));
    for (image_run* r : again) libqorpub_release_image_run(r);
}

TEST(RunPool, ReleasingTwiceDoesNotHandOutASlotTwice) {
    image_run* a = libqorpub_get_image_run();
    image_run* b = libqorpub_get_image_run();
    libqorpub_release_image_run(a);
    libqorpub_release_image_run(a); // a is the free list's head now
    libqorpub_release_image_run(b);
    libqorpub_release_image_run(b);
    image_run* x = libqorpub_get_image_run();
    image_run* y = libqorpub_get_image_run();
    image_run* z = libqorpub_get_image_run();
    // A second release that linked the slot again would let one slot come out twice, and two runs
    // would then share one record. Both cases are tried: the slot at the head of the list, and
    // then another one in front of it.
    EXPECT_EQ((std::set<image_run*>{x, y, z}).size(), 3u);
    for (image_run* r : {x, y, z}) libqorpub_release_image_run(r);
}

TEST(RunPool, ChunksHold4096SlotsAndThePoolGrowsAgainAfterUninit) {
    // Starts from an empty pool, so the first slot taken brings in a new chunk. No vector may be
    // alive at this point, because its runs would lie in the chunks given back.
    EXPECT_TRUE(libqorpub_run_uninit());
    EXPECT_TRUE(libqorpub_run_init());
    std::vector<image_run*> runs;
    for (int k = 0; k < 4096; ++k) runs.push_back(libqorpub_get_image_run());
    auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
    // The distance is in slots, not bytes: 4096 distinct slots whose ends are 4095 apart must be
    // consecutive.
    EXPECT_EQ(*hi - *lo, 4095);                   // one chunk of consecutive slots
    image_run* extra = libqorpub_get_image_run(); // the free list is empty: a new chunk
    ASSERT_NE(extra, nullptr);
    EXPECT_TRUE(extra < *lo || extra > *hi);
    runs.push_back(extra);
    for (image_run* r : runs) libqorpub_release_image_run(r);
    EXPECT_TRUE(libqorpub_run_uninit());

    // Empty again: the next vector work grows it on demand.
    ImageVec v = make({{0, 1}, {5, 1}});
    ImageVec w(libqorpub_copy_image_run_vector(v.get()));
    EXPECT_TRUE(libqorpub_equal_image_run_vector(v.get(), w.get()));
    // Both vectors are released before the chunks are freed; later their deleters would pass runs
    // to the pool from memory that is gone.
    v.reset();
    w.reset();
    libqorpub_free_mem(); // by itself it must leave no list pointing into freed chunks
    image_run* r = libqorpub_get_image_run();
    ASSERT_NE(r, nullptr);
    libqorpub_release_image_run(r);
    libqorpub_release_all_image_runs();
    ASSERT_NE(libqorpub_get_image_run(), nullptr); // a fresh chunk; the unlinked slots wait for free_mem
    // Also drops the slot taken just above, which is not released on its own. The pool is left
    // empty and grows again when the next test asks for a run.
    EXPECT_TRUE(libqorpub_run_uninit());
}

TEST(RunVector, ReleaseAcceptsNullAndSkipsNullEntries) {
    libqorpub_release_image_run_vector(nullptr);
    libqorpub_release_flat_run_vector(nullptr);
    ImageVec v = make({{0, 1}, {2, 1}});
    // Once its entry is null, the vector no longer knows this slot, so the test has to return it
    // itself. It is released after the vector's other run, and so it must be the first one handed
    // out.
    image_run* kept = v->runs[1];
    v->runs[1] = nullptr;
    v.reset();
    libqorpub_release_image_run(kept);
    EXPECT_EQ(libqorpub_get_image_run(), kept);
    libqorpub_release_image_run(kept);
    libqorpub_print_image_run_vector(nullptr);
    libqorpub_print_flat_run_vector(nullptr);
}

} // namespace
