#include "QorRun.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr DWORD DATA = IMAGE_RUN_DATA, BOTH = IMAGE_RUN_BOTH, MINUS = IMAGE_RUN_MINUS,
                SECOND = IMAGE_RUN_SECOND;

struct R {
    DWORD begin, number, type = DATA, snapshot = 0;
    bool operator==(const R&) const = default;
};

std::ostream& operator<<(std::ostream& os, const R& r) {
    return os << "{" << r.begin << ", " << r.number << ", type " << r.type << ", snap " << r.snapshot << "}";
}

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
        EXPECT_TRUE(libqorpub_expand_image_run_vector(v.get()));
        image_run* slot = libqorpub_get_image_run();
        slot->value = {r.begin, r.number};
        slot->type = r.type;
        slot->snapshot = r.snapshot;
        v->runs[v->count++] = slot;
    }
    return v;
}

FlatVec make_flat(const std::vector<flat_run>& runs) {
    FlatVec v(libqorpub_create_empty_flat_run_vector());
    for (const flat_run& r : runs) {
        EXPECT_TRUE(libqorpub_expand_fat_run_vector(v.get()));
        v->runs[v->count++] = r;
    }
    return v;
}

std::vector<R> dump(const image_run_vector* v) {
    std::vector<R> out;
    for (DWORD k = 0; v && k < v->count; ++k)
        out.push_back(
            {v->runs[k]->value.Begin, v->runs[k]->value.Number, v->runs[k]->type, v->runs[k]->snapshot});
    return out;
}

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
    int hint;
    int expected;
};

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
        EXPECT_EQ(libqorpub_find_from_flat_run_vector(flat.empty() ? nullptr : flat.data(),
                                                      (DWORD)flat.size(), c.sector, c.hint),
                  c.expected)
            << c.what;
    }
    EXPECT_EQ(libqorpub_find_from_image_run_vector(nullptr, 5, -1), 10);
}

TEST(RunFind, FlatSearchTakesBit31AsPartOfTheLength) {
    flat_run runs[] = {{0, 10}, {20, 0x80000005}};
    EXPECT_EQ(libqorpub_find_from_flat_run_vector(runs, 2, 1000, -1), 1);
    EXPECT_EQ(libqorpub_find_from_flat_run_vector(runs, 2, 20ull + 0x80000005, -1), 12);
}

// ---- appending and growth ----

struct AppendCase {
    const char* what;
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
    EXPECT_TRUE(libqorpub_append_multi_image_run(v.get(), src->runs, 0));
    EXPECT_EQ(v->count, 0u);
    ASSERT_TRUE(libqorpub_append_multi_image_run(v.get(), src->runs, src->count));
    EXPECT_EQ(dump(v.get()), (std::vector<R>{{0, 10}, {20, 1, MINUS}}));
    EXPECT_FALSE(libqorpub_append_multi_image_run(nullptr, src->runs, 1));
    EXPECT_FALSE(libqorpub_append_multi_image_run(v.get(), nullptr, 1));
}

TEST(RunGrowth, FirstGrowthIs1024ThenSteps512) {
    ImageVec v(libqorpub_create_empty_image_run_vector());
    EXPECT_EQ(v->capacity, 0u);
    EXPECT_EQ(v->runs, nullptr);
    for (DWORD k = 0; k < 1024; ++k) {
        image_run r = run(k * 2, 1);
        ASSERT_TRUE(libqorpub_append_image_run(v.get(), &r));
        ASSERT_EQ(v->capacity, 1024u);
    }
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
    image_run touching = run(1, 4);
    ASSERT_TRUE(libqorpub_insert_before_image_run(v.get(), 1, &touching)); // no merging
    EXPECT_EQ(v->count, 4u);
    EXPECT_FALSE(libqorpub_insert_before_image_run(v.get(), 4, &r));
    EXPECT_FALSE(libqorpub_insert_before_image_run(v.get(), 0, nullptr));
    ImageVec e(libqorpub_create_empty_image_run_vector());
    EXPECT_FALSE(libqorpub_insert_before_image_run(e.get(), 0, &r));
}

// ---- fold and sorted insert ----

TEST(RunFold, FoldsTouchingAndOverlappingRunsAndReturnsThemToThePool) {
    ImageVec v = make({{0, 10}, {10, 5, BOTH}, {14, 10, DATA, 4}, {30, 1}});
    std::set<image_run*> folded{v->runs[1], v->runs[2]};
    ASSERT_TRUE(libqorpub_adjust_image_vector(v.get(), 0));
    EXPECT_EQ(dump(v.get()), (std::vector<R>{{0, 24}, {30, 1}}));
    // The free list hands out the most recently returned slots first.
    std::set<image_run*> reused{libqorpub_get_image_run(), libqorpub_get_image_run()};
    EXPECT_EQ(reused, folded);
    for (image_run* r : reused) libqorpub_release_image_run(r);
}

TEST(RunFold, NothingToFoldAndBadArguments) {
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

struct AddCase {
    const char* what;
    std::vector<R> before;
    image_run added;
    int hintIn;
    std::vector<R> after;
    int hintOut;
};

TEST(RunAddrun, SortedInsertWithMergingFollowsTheTable) {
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
        std::vector<bool> model(300);
        int hint = -1;
        for (int k = 0; k < 30; ++k) {
            DWORD b = rng() % 250, n = 1 + rng() % 40;
            image_run r = run(b, n);
            ASSERT_TRUE(libqorpub_addrun_to_vector(v.get(), &r, &hint));
            for (DWORD s = b; s < b + n; ++s) model[s] = true;
            ASSERT_TRUE(hint >= 0 && hint < (int)v->count);
            ASSERT_LE(v->runs[hint]->value.Begin, b);
        }
        std::vector<bool> got(300);
        for (DWORD k = 0; k < v->count; ++k) {
            const image_run* r = v->runs[k];
            if (k) {
                ASSERT_GT(r->value.Begin, v->runs[k - 1]->value.Begin + v->runs[k - 1]->value.Number);
            }
            for (DWORD s = r->value.Begin; s < r->value.Begin + r->value.Number; ++s) got[s] = true;
        }
        ASSERT_EQ(got, model) << "round " << round;
    }
}

// ---- conversions and totals ----

TEST(RunConvert, MinusBitBecomesTypeAndBack) {
    FlatVec f = make_flat({{0, 10}, {5, 0x80000003}});
    ImageVec v(libqorpub_run_flat_to_image(f.get(), 7));
    EXPECT_EQ(dump(v.get()), (std::vector<R>{{0, 10, DATA, 7}, {5, 3, MINUS, 7}}));
    EXPECT_EQ(libqorpub_image_runs_total_sectors(v.get()), 10u);
    EXPECT_EQ(libqorpub_flat_runs_total_sectors(f.get()), 0x8000000Du);
    FlatVec back(libqorpub_run_image_to_flat(v.get()));
    EXPECT_EQ(back->capacity, 2u);
    EXPECT_TRUE(libqorpub_equal_flat_run_vector(back.get(), f.get()));
    EXPECT_EQ(back->runs[1].Number, 0x80000003u);
}

TEST(RunConvert, EmptyAndNullInputsGiveEmptyVectors) {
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
        BOOL minusTwo;
        flat_run expected;
    } cases[] = {{TRUE, {1008, 16}}, {FALSE, {1024, 16}}};
    for (const Case& c : cases) {
        FlatVec f = make_flat({{3, 2}});
        EXPECT_EQ(libqorpub_flat_runs_clr_to_sec(f.get(), 1000, 8, c.minusTwo), 0);
        EXPECT_EQ(f->runs[0].Begin, c.expected.Begin);
        EXPECT_EQ(f->runs[0].Number, c.expected.Number);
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
    EXPECT_EQ(dump(data.get()), (std::vector<R>{{0, 10, DATA, 1}, {15, 5, DATA, 2}, {20, 5, DATA, 1}}));
    ImageVec snap1(libqorpub_extract_run_vec_with_snapshot(v.get(), 1));
    EXPECT_EQ(dump(snap1.get()), (std::vector<R>{{0, 10, DATA, 1}, {10, 5, MINUS, 1}, {20, 5, DATA, 1}}));
    EXPECT_EQ(libqorpub_extract_run_vec_with_type(nullptr, DATA), nullptr);
    image_run* saved = v->runs[2];
    v->runs[2] = nullptr;
    EXPECT_EQ(libqorpub_extract_run_vec_with_snapshot(v.get(), 1), nullptr);
    v->runs[2] = saved;

    EXPECT_TRUE(libqorpub_include_minus_image_run(v->runs, v->count));
    EXPECT_FALSE(libqorpub_include_minus_image_run(v->runs, 2));
    EXPECT_FALSE(libqorpub_include_minus_image_run(v->runs, 0));
    EXPECT_FALSE(libqorpub_include_minus_image_run(nullptr, 3));
    EXPECT_TRUE(libqorpub_set_multi_image_run_type(v->runs, 2, SECOND));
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
    ImageVec a = make({{0, 100, DATA, 4}}), b = make({{50, 100, DATA, 5}});
    ImageVec d(libqorpub_diff_vector(a.get(), b.get()));
    EXPECT_EQ(dump(d.get()), (std::vector<R>{{0, 50, MINUS}, {50, 50, BOTH}, {100, 50, SECOND}}));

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

    ImageVec d5(libqorpub_diff_vector(nullptr, b3.get()));
    ASSERT_NE(d5, nullptr);
    EXPECT_EQ(d5->count, 0u);
}

TEST(RunAlgebra, MinusRemovesTheCommonAreaFromBoth) {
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
        if (pos + n > kSpan) break;
        out.push_back({base + pos, n, types[rng() % types.size()], (DWORD)(rng() % 3)});
        pos += n + (rng() % 3 == 0 ? 0 : rng() % 8);
    }
    return out;
}

Model model_of(const std::vector<R>& runs, DWORD base) {
    Model m(kSpan);
    for (const R& r : runs)
        for (DWORD s = r.begin; s < r.begin + r.number; ++s) m[s - base] = {true, r.type, r.snapshot};
    return m;
}

// Runs must be sorted, disjoint and non-empty; the model they cover.
Model checked_model(const image_run_vector* v, DWORD base) {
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
    std::mt19937 rng(base ^ 0x5eed);
    for (int round = 0; round < 1500; ++round) {
        const std::vector<R> ra = random_runs(rng, base, {DATA, BOTH, MINUS, SECOND});
        const std::vector<R> rb = random_runs(rng, base, {DATA, BOTH, MINUS, SECOND});
        const Model ma = model_of(ra, base), mb = model_of(rb, base);
        SCOPED_TRACE(testing::Message() << "round " << round);

        { // difference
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
            ASSERT_EQ(checked_model(a.get(), base), wantA);
            ASSERT_EQ(checked_model(b.get(), base), wantB);
        }
        { // overlap of data runs (a) and data or minus runs (b)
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

// ---- the pool ----

TEST(RunPool, ReleasedSlotsAreReusedFirst) {
    image_run* a = libqorpub_get_image_run();
    image_run* b = libqorpub_get_image_run();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    libqorpub_release_image_run(a);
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
    EXPECT_EQ((std::set<image_run*>{x, y, z}).size(), 3u);
    for (image_run* r : {x, y, z}) libqorpub_release_image_run(r);
}

TEST(RunPool, ChunksHold4096SlotsAndThePoolGrowsAgainAfterUninit) {
    EXPECT_TRUE(libqorpub_run_uninit());
    EXPECT_TRUE(libqorpub_run_init());
    std::vector<image_run*> runs;
    for (int k = 0; k < 4096; ++k) runs.push_back(libqorpub_get_image_run());
    auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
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
    v.reset();
    w.reset();
    libqorpub_free_mem(); // by itself it must leave no list pointing into freed chunks
    image_run* r = libqorpub_get_image_run();
    ASSERT_NE(r, nullptr);
    libqorpub_release_image_run(r);
    libqorpub_release_all_image_runs();
    ASSERT_NE(libqorpub_get_image_run(), nullptr); // a fresh chunk; the unlinked slots wait for free_mem
    EXPECT_TRUE(libqorpub_run_uninit());
}

TEST(RunVector, ReleaseAcceptsNullAndSkipsNullEntries) {
    libqorpub_release_image_run_vector(nullptr);
    libqorpub_release_flat_run_vector(nullptr);
    ImageVec v = make({{0, 1}, {2, 1}});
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
