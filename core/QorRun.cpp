#include "QorRun.h"
#include "QorHeap.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

constexpr DWORD kChunkRuns = 4096; // slots per pool chunk
constexpr DWORD kFirstEntries = 1024;
constexpr DWORD kMoreEntries = 512;

// ---- the run pool ----

struct RunChunk {
    image_run* slots;
    RunChunk* next;
};

RunChunk* g_chunks = nullptr;
image_run* g_free = nullptr; // head of the free list
image_run* g_used = nullptr; // head of the used list

void push(image_run*& head, image_run* r) {
    r->prev = nullptr;
    r->next = head;
    if (head) head->prev = r;
    head = r;
}

void unlink(image_run*& head, image_run* r) {
    if (r->prev)
        r->prev->next = r->next;
    else
        head = r->next;
    if (r->next) r->next->prev = r->prev;
    r->next = r->prev = nullptr;
}

void clear_list(image_run*& head) {
    for (image_run* r = head; r;) {
        image_run* next = r->next;
        r->next = r->prev = nullptr;
        r = next;
    }
    head = nullptr;
}

// ---- arrays ----

// A zeroed array of n entries, NULL when the heap fails or the size does not fit a heap request.
template <class T> T* alloc_entries(UINT64 n) {
    UINT64 bytes = n * sizeof(T);
    if (n == 0 || bytes > 0xFFFFFFFFull) return nullptr;
    return static_cast<T*>(libqorpub_xmalloc((DWORD)bytes));
}

// Room for one more entry: 1,024 entries first, then 512 more each time the array is full.
template <class V> BOOL expand(V* v) {
    using Entry = std::remove_pointer_t<decltype(v->runs)>;
    if (!v) return FALSE;
    if (v->capacity == 0) {
        Entry* a = alloc_entries<Entry>(kFirstEntries);
        if (!a) return FALSE;
        libqorpub_xfree(v->runs);
        v->runs = a;
        v->capacity = kFirstEntries;
        v->count = 0;
    } else if (v->count >= v->capacity) {
        // The same as a new zeroed array with the entries copied, but the heap can grow a large block in
        // place (mremap), so a vector of a million runs is not copied 2,000 times.
        UINT64 entries = (UINT64)v->capacity + kMoreEntries;
        if (entries * sizeof(Entry) > 0xFFFFFFFFull) return FALSE;
        auto* a = static_cast<Entry*>(realloc(v->runs, (size_t)entries * sizeof(Entry)));
        if (!a) return FALSE;
        memset(a + v->capacity, 0, kMoreEntries * sizeof(Entry));
        v->runs = a;
        v->capacity += kMoreEntries;
    }
    return TRUE;
}

bool empty(const image_run_vector* v) {
    return !v || !v->runs || v->count == 0;
}

DWORD end_of(const image_run* r) {
    return r->value.Begin + r->value.Number;
}

void set_run(image_run* r, DWORD begin, DWORD number, DWORD type, DWORD snapshot) {
    r->value.Begin = begin;
    r->value.Number = number;
    r->type = type;
    r->snapshot = snapshot;
}

// The merging append on plain fields.
BOOL append(image_run_vector* v, DWORD begin, DWORD number, DWORD type, DWORD snapshot) {
    if (!expand(v)) return FALSE;
    if (v->count > 0) {
        image_run* last = v->runs[v->count - 1];
        if (last && last->type == type && last->snapshot == snapshot && end_of(last) == begin) {
            last->value.Number += number;
            return TRUE;
        }
    }
    image_run* r = libqorpub_get_image_run();
    if (!r) return FALSE;
    set_run(r, begin, number, type, snapshot);
    v->runs[v->count++] = r;
    return TRUE;
}

BOOL append(image_run_vector* v, const image_run* r) {
    return append(v, r->value.Begin, r->value.Number, r->type, r->snapshot);
}

// A pool copy of the fields inserted at index (index <= count); later entries shift up.
BOOL insert_at(image_run_vector* v, DWORD index, DWORD begin, DWORD number, DWORD type, DWORD snapshot) {
    if (!expand(v)) return FALSE;
    image_run* r = libqorpub_get_image_run();
    if (!r) return FALSE;
    set_run(r, begin, number, type, snapshot);
    memmove(v->runs + index + 1, v->runs + index, (size_t)(v->count - index) * sizeof(image_run*));
    v->runs[index] = r;
    v->count++;
    return TRUE;
}

// Takes the entries [index, index + n) out of the array and gives their runs back to the pool.
void remove_at(image_run_vector* v, DWORD index, DWORD n = 1) {
    for (DWORD k = 0; k < n; ++k)
        if (v->runs[index + k]) libqorpub_release_image_run(v->runs[index + k]);
    memmove(v->runs + index, v->runs + index + n, (size_t)(v->count - index - n) * sizeof(image_run*));
    v->count -= n;
    memset(v->runs + v->count, 0, (size_t)n * sizeof(image_run*)); // the unused tail stays clear
}

void trim_to(image_run* r, DWORD x) {
    r->value.Number -= x - r->value.Begin;
    r->value.Begin = x;
}

void retype(image_run* r, DWORD type, DWORD snapshot) {
    r->type = type;
    r->snapshot = snapshot;
}

// ---- the sweep of minus, difference and overlap ----

enum class Op { Minus, Diff, Overlap };

constexpr UINT64 kMostEntries = 0xFFFFFFFFull / sizeof(image_run*); // the largest array a heap request holds

// One input of the sweep, walked from its first run. A split inserts a head before the current run and a
// removal takes the current run out, as in place, but neither shifts the array: the runs passed so far
// stay at [0, done), the runs still to come sit at [next, next + left), and the heads go into the gap
// between them. count and capacity follow every step as inserting and removing in place would leave them
// (an insert into a full vector first grows capacity by the step of expand()); the array itself may be
// larger while the sweep runs. finish() closes the gap.
class Cursor {
public:
    explicit Cursor(image_run_vector* v) : v_(v), left_(v->count), room_(std::max(v->capacity, v->count)) {}

    bool at_end() const { return left_ == 0; }
    image_run* current() const { return v_->runs[next_]; }

    // The current run stays; the next one becomes current.
    void pass() {
        v_->runs[done_++] = v_->runs[next_++];
        --left_;
    }

    // A pool run with these fields inserted before the current run and passed; NULL on failure.
    image_run* insert_head(DWORD begin, DWORD number, DWORD type, DWORD snapshot) {
        if (v_->count >= v_->capacity) {
            const UINT64 capacity = (UINT64)v_->capacity + kMoreEntries;
            if (capacity > kMostEntries || !reserve(std::max<UINT64>(capacity, (UINT64)v_->count + 1)))
                return nullptr;
            v_->capacity = (DWORD)capacity;
        }
        image_run* r = libqorpub_get_image_run();
        if (!r) return nullptr;
        set_run(r, begin, number, type, snapshot);
        if (next_ == done_) rest_to_end();
        v_->runs[done_++] = r;
        v_->count++;
        return r;
    }

    // The current run taken out and given back to the pool.
    void remove() {
        if (v_->runs[next_]) libqorpub_release_image_run(v_->runs[next_]);
        ++next_;
        --left_;
        v_->count--;
    }

    // Closes the gap; returns the index of the first run not passed.
    DWORD finish() {
        image_run** runs = v_->runs;
        if (next_ != done_) memmove(runs + done_, runs + next_, (size_t)left_ * sizeof(image_run*));
        next_ = done_;
        // As in place: the entries past count are clear and the array has capacity entries.
        const DWORD size = std::max(v_->capacity, v_->count);
        memset(runs + v_->count, 0, (size_t)(size - v_->count) * sizeof(image_run*));
        if (room_ > size) {
            if (void* a = realloc(runs, (size_t)size * sizeof(image_run*)))
                v_->runs = static_cast<image_run**>(a);
            room_ = size;
        }
        return done_;
    }

private:
    // Room for n entries. The array at least doubles, so the moves of the rest add up to linear time.
    bool reserve(UINT64 n) {
        if (n <= room_) return true;
        UINT64 entries = std::max(n, std::min<UINT64>(2ull * room_, kMostEntries));
        void* a = realloc(v_->runs, (size_t)entries * sizeof(image_run*));
        if (!a && entries > n) a = realloc(v_->runs, (size_t)(entries = n) * sizeof(image_run*));
        if (!a) return false;
        v_->runs = static_cast<image_run**>(a);
        room_ = (DWORD)entries;
        rest_to_end();
        return true;
    }

    // Moves the runs still to come to the end of the array; the gap is then room - count entries wide.
    void rest_to_end() {
        const DWORD to = room_ - left_;
        memmove(v_->runs + to, v_->runs + next_, (size_t)left_ * sizeof(image_run*));
        next_ = to;
    }

    image_run_vector* v_;
    DWORD done_ = 0, next_ = 0, left_;
    DWORD room_; // entries allocated
};

// The same walk over a vector that is both inputs: each side sees the other's inserts, so they are made
// in place.
class InPlace {
public:
    explicit InPlace(image_run_vector* v) : v_(v) {}
    bool at_end() const { return i_ >= v_->count; }
    image_run* current() const { return v_->runs[i_]; }
    void pass() { ++i_; }
    image_run* insert_head(DWORD begin, DWORD number, DWORD type, DWORD snapshot) {
        return insert_at(v_, i_, begin, number, type, snapshot) ? v_->runs[i_++] : nullptr;
    }
    void remove() { remove_at(v_, i_); }
    DWORD finish() { return i_; }

private:
    image_run_vector* v_;
    DWORD i_ = 0;
};

// The steps of the sweep until either side runs out. Returns false on a failure (growth, pool, or a minus
// run of b over an area a does not have, for the overlap).
template <class Side> bool steps(Op op, Side& a, Side& b, image_run_vector* d) {
    while (!a.at_end() && !b.at_end()) {
        image_run* ra = a.current();
        image_run* rb = b.current();
        const DWORD aBegin = ra->value.Begin, aEnd = end_of(ra);
        const DWORD bBegin = rb->value.Begin, bEnd = end_of(rb);
        const bool bMinus = rb->type == IMAGE_RUN_MINUS;

        if (aEnd <= bBegin) { // ra wholly before rb
            if (op == Op::Diff) {
                retype(ra, IMAGE_RUN_MINUS, 0);
                if (!append(d, ra)) return false;
            } else if (op == Op::Overlap) {
                retype(ra, IMAGE_RUN_DATA, ra->snapshot);
                if (!append(d, ra)) return false;
            }
            a.pass();
        } else if (bEnd <= aBegin) { // rb wholly before ra
            if (op == Op::Diff) {
                retype(rb, IMAGE_RUN_SECOND, 0);
                if (!append(d, rb)) return false;
            } else if (op == Op::Overlap) {
                if (bMinus) return false;
                retype(rb, IMAGE_RUN_DATA, rb->snapshot);
                if (!append(d, rb)) return false;
            }
            b.pass();
        } else if (bBegin > aBegin) { // overlap, ra starts first: split ra at rb's start
            image_run* head = a.insert_head(aBegin, bBegin - aBegin, ra->type, ra->snapshot);
            if (!head) return false;
            trim_to(ra, bBegin);
            if (op == Op::Diff) {
                retype(head, IMAGE_RUN_MINUS, 0);
                if (!append(d, head)) return false;
            } else if (op == Op::Overlap) {
                retype(head, IMAGE_RUN_DATA, head->snapshot);
                if (!append(d, head)) return false;
            }
        } else if (bBegin < aBegin) { // overlap, rb starts first: split rb at ra's start
            if (op == Op::Overlap && bMinus) return false;
            image_run* head = b.insert_head(bBegin, aBegin - bBegin, rb->type, rb->snapshot);
            if (!head) return false;
            trim_to(rb, aBegin);
            if (op == Op::Diff) {
                retype(head, IMAGE_RUN_SECOND, 0);
                if (!append(d, head)) return false;
            } else if (op == Op::Overlap) {
                retype(head, IMAGE_RUN_DATA, head->snapshot);
                if (!append(d, head)) return false;
            }
        } else if (bEnd > aEnd) { // same start, b is longer
            const DWORD number = ra->value.Number;
            if (op == Op::Minus) {
                a.remove();
            } else {
                if (op == Op::Diff && !append(d, aBegin, number, IMAGE_RUN_BOTH, 0)) return false;
                if (op == Op::Overlap && !bMinus && !append(d, aBegin, number, IMAGE_RUN_DATA, rb->snapshot))
                    return false;
                a.pass();
            }
            trim_to(rb, aEnd);
        } else if (bEnd < aEnd) { // same start, a is longer
            const DWORD number = rb->value.Number;
            if (op == Op::Minus) {
                b.remove();
            } else {
                if (op == Op::Diff && !append(d, bBegin, number, IMAGE_RUN_BOTH, 0)) return false;
                if (op == Op::Overlap && !bMinus && !append(d, bBegin, number, IMAGE_RUN_DATA, rb->snapshot))
                    return false;
                b.pass();
            }
            trim_to(ra, bEnd);
        } else { // same extent
            const DWORD number = ra->value.Number;
            if (op == Op::Minus) {
                a.remove();
                b.remove();
            } else {
                if (op == Op::Diff && !append(d, aBegin, number, IMAGE_RUN_BOTH, 0)) return false;
                if (op == Op::Overlap && !bMinus && !append(d, aBegin, number, IMAGE_RUN_DATA, rb->snapshot))
                    return false;
                a.pass();
                b.pass();
            }
        }
    }
    return true;
}

template <class Side> bool walk(Op op, Side sa, Side sb, image_run_vector* d, DWORD& i, DWORD& j) {
    const bool ok = steps(op, sa, sb, d);
    i = sa.finish();
    j = sb.finish();
    return ok;
}

// Walks a and b together from index 0, both not empty. i and j are left where the sweep stopped; after a
// failure the inputs hold what was done up to there.
bool sweep(Op op, image_run_vector* a, image_run_vector* b, image_run_vector* d, DWORD& i, DWORD& j) {
    if (a == b) return walk(op, InPlace(a), InPlace(b), d, i, j);
    return walk(op, Cursor(a), Cursor(b), d, i, j);
}

// ---- floor search ----

template <class BeginAt>
int floor_search(DWORD count, DWORD lastEnd, UINT64 sector, int hint, BeginAt begin) {
    const int n = (int)count;
    if (n < 1) return (int)(count + 10u);
    if (sector >= 0x100000000ull || (DWORD)sector >= lastEnd) return (int)(count + 10u);
    const DWORD s = (DWORD)sector;
    if (s < begin(0)) return -1;
    if (hint >= 0 && hint < n && begin((DWORD)hint) <= s) {
        if (hint == n - 1 || s < begin((DWORD)hint + 1)) return hint;
    }
    INT64 low = 0, high = n - 1;
    while (low <= high) {
        const INT64 mid = (low + high) / 2;
        if (s < begin((DWORD)mid)) {
            if (mid == 0 || s >= begin((DWORD)mid - 1)) return (int)(mid - 1);
            high = mid - 1;
        } else {
            if (mid == n - 1) return (int)mid;
            low = mid + 1;
        }
    }
    return (int)(count + 9u);
}

template <class Pick> image_run_vector* extract(image_run_vector* v, Pick pick) {
    if (!v) return nullptr;
    image_run_vector* d = libqorpub_create_empty_image_run_vector();
    if (!d || empty(v)) return d;
    for (DWORD k = 0; k < v->count; ++k) {
        image_run* r = v->runs[k];
        if (!r || (pick(r) && !append(d, r))) {
            libqorpub_release_image_run_vector(d);
            return nullptr;
        }
    }
    return d;
}

template <class V> int clr_to_sec(V* v, DWORD base, BYTE spc, BOOL minusTwo) {
    if (!v) return -1;
    for (DWORD k = 0; v->runs && k < v->count; ++k) {
        flat_run* f;
        if constexpr (std::is_same_v<V, image_run_vector>) {
            if (!v->runs[k]) continue;
            f = &v->runs[k]->value;
        } else {
            f = &v->runs[k];
        }
        if (minusTwo) f->Begin -= 2;
        f->Begin = f->Begin * spc + base;
        f->Number = f->Number * spc;
    }
    return 0;
}

} // namespace

extern "C" {

// ---- pool ----

BOOL libqorpub_run_init() {
    return libqorpub_alloc_some_new_runs();
}

BOOL libqorpub_run_uninit() {
    libqorpub_release_all_image_runs();
    libqorpub_free_mem();
    return TRUE;
}

void libqorpub_free_mem() {
    while (g_chunks) {
        RunChunk* c = g_chunks;
        g_chunks = c->next;
        libqorpub_xfree(c->slots);
        libqorpub_xfree(c);
    }
    // No slot survives its chunk: the lists must not point into freed memory.
    g_free = g_used = nullptr;
}

void libqorpub_release_all_image_runs() {
    clear_list(g_free);
    clear_list(g_used);
}

BOOL libqorpub_alloc_some_new_runs() {
    auto* slots = alloc_entries<image_run>(kChunkRuns);
    if (!slots) return FALSE;
    auto* c = static_cast<RunChunk*>(libqorpub_xmalloc(sizeof(RunChunk)));
    if (!c) {
        libqorpub_xfree(slots);
        return FALSE;
    }
    c->slots = slots;
    c->next = g_chunks;
    g_chunks = c;
    for (DWORD k = 0; k < kChunkRuns; ++k) push(g_free, &slots[k]);
    return TRUE;
}

image_run* libqorpub_get_image_run() {
    if (!g_free && !libqorpub_alloc_some_new_runs()) return nullptr;
    image_run* r = g_free;
    unlink(g_free, r);
    push(g_used, r);
    return r;
}

void libqorpub_release_image_run(image_run* run) {
    if (!run) return;
    // A slot without a predecessor is in the used list only as its head; anything else (a slot
    // released twice, or one dropped from the lists by libqorpub_release_all_image_runs) is left alone.
    if (!run->prev && run != g_used) return;
    unlink(g_used, run);
    push(g_free, run);
}

// ---- vectors ----

image_run_vector* libqorpub_create_empty_image_run_vector() {
    return static_cast<image_run_vector*>(libqorpub_xmalloc(sizeof(image_run_vector)));
}

flat_run_vector* libqorpub_create_empty_flat_run_vector() {
    return static_cast<flat_run_vector*>(libqorpub_xmalloc(sizeof(flat_run_vector)));
}

BOOL libqorpub_expand_image_run_vector(image_run_vector* v) {
    return expand(v);
}

BOOL libqorpub_expand_fat_run_vector(flat_run_vector* v) {
    return expand(v);
}

void libqorpub_release_image_run_vector(image_run_vector* v) {
    if (!v) return;
    if (v->runs)
        for (DWORD k = 0; k < v->count; ++k)
            if (v->runs[k]) libqorpub_release_image_run(v->runs[k]);
    libqorpub_xfree(v->runs);
    libqorpub_xfree(v);
}

void libqorpub_release_flat_run_vector(flat_run_vector* v) {
    if (!v) return;
    libqorpub_xfree(v->runs);
    libqorpub_xfree(v);
}

image_run_vector* libqorpub_copy_image_run_vector(image_run_vector* v) {
    if (!v) return nullptr;
    image_run_vector* d = libqorpub_create_empty_image_run_vector();
    if (!d || empty(v)) return d;
    for (DWORD k = 0; k < v->count; ++k) {
        if (v->runs[k] && !append(d, v->runs[k])) {
            libqorpub_release_image_run_vector(d);
            return nullptr;
        }
    }
    return d;
}

BOOL libqorpub_equal_image_run_vector(image_run_vector* a, image_run_vector* b) {
    if (!a || !b) return FALSE;
    const DWORD na = a->runs ? a->count : 0, nb = b->runs ? b->count : 0;
    if (na != nb) return FALSE;
    for (DWORD k = 0; k < na; ++k) {
        const image_run *x = a->runs[k], *y = b->runs[k];
        if (!x || !y) {
            if (x != y) return FALSE;
            continue;
        }
        if (x->value.Begin != y->value.Begin || x->value.Number != y->value.Number || x->type != y->type ||
            x->snapshot != y->snapshot)
            return FALSE;
    }
    return TRUE;
}

BOOL libqorpub_equal_flat_run_vector(flat_run_vector* a, flat_run_vector* b) {
    if (!a || !b) return FALSE;
    const DWORD na = a->runs ? a->count : 0, nb = b->runs ? b->count : 0;
    if (na != nb) return FALSE;
    return na == 0 || memcmp(a->runs, b->runs, (size_t)na * sizeof(flat_run)) == 0;
}

void libqorpub_print_flat_run_vector(flat_run_vector*) {}

void libqorpub_print_image_run_vector(image_run_vector*) {}

// ---- appending and inserting ----

BOOL libqorpub_append_image_run(image_run_vector* v, const image_run* run) {
    if (!v || !run) return FALSE;
    return append(v, run);
}

BOOL libqorpub_append_flat_run(flat_run_vector* v, const flat_run* run) {
    if (!v || !run || !expand(v)) return FALSE;
    if (v->count > 0) {
        flat_run& last = v->runs[v->count - 1];
        if (last.Begin + last.Number == run->Begin) {
            last.Number += run->Number;
            return TRUE;
        }
    }
    v->runs[v->count++] = *run;
    return TRUE;
}

BOOL libqorpub_append_multi_image_run(image_run_vector* v, image_run** runs, DWORD n) {
    if (!v || !runs) return FALSE;
    for (DWORD k = 0; k < n; ++k)
        if (!libqorpub_append_image_run(v, runs[k])) return FALSE;
    return TRUE;
}

BOOL libqorpub_insert_before_image_run(image_run_vector* v, DWORD index, const image_run* run) {
    if (!v || !run || empty(v) || index >= v->count) return FALSE;
    return insert_at(v, index, run->value.Begin, run->value.Number, run->type, run->snapshot);
}

BOOL libqorpub_adjust_image_vector(image_run_vector* v, DWORD index) {
    if (empty(v) || index >= v->count) return FALSE;
    image_run* r = v->runs[index];
    if (!r) return TRUE;
    DWORD end = end_of(r);
    DWORD k = index + 1;
    // Every following run that overlaps or touches is folded in; one shift closes the gap at the end.
    while (k < v->count && v->runs[k] && end >= v->runs[k]->value.Begin) {
        const DWORD nextEnd = end_of(v->runs[k]);
        if (nextEnd > end) {
            r->value.Number = nextEnd - r->value.Begin;
            end = nextEnd;
        }
        ++k;
    }
    if (k > index + 1) remove_at(v, index + 1, k - index - 1);
    return TRUE;
}

BOOL libqorpub_addrun_to_vector(image_run_vector* v, const image_run* run, int* hint) {
    if (!v || !run) return FALSE;
    int localHint = -1;
    if (!hint) hint = &localHint;
    const DWORD s = run->value.Begin;
    if (empty(v)) {
        *hint = 0;
        return libqorpub_append_image_run(v, run);
    }
    image_run* first = v->runs[0];
    image_run* last = v->runs[v->count - 1];
    if (s <= first->value.Begin) {
        if (!libqorpub_insert_before_image_run(v, 0, run)) return FALSE;
        *hint = 0;
        return libqorpub_adjust_image_vector(v, 0);
    }
    const DWORD lastEnd = end_of(last);
    if (s > lastEnd) {
        *hint = (int)v->count;
        return libqorpub_append_image_run(v, run);
    }
    if (last->value.Begin <= s) {
        const DWORD newEnd = s + run->value.Number;
        if (newEnd > lastEnd) last->value.Number = newEnd - last->value.Begin;
        *hint = (int)v->count - 1;
        return TRUE;
    }
    // s lies before the last run's start.
    const int n = (int)v->count;
    int k = *hint;
    if (!(k >= 0 && k < n - 1 && v->runs[k]->value.Begin <= s && s < v->runs[k + 1]->value.Begin)) {
        *hint = -1;
        k = libqorpub_find_from_image_run_vector(v, s, -1);
        if (!(k >= 0 && k < n - 1 && v->runs[k]->value.Begin <= s && s < v->runs[k + 1]->value.Begin))
            return FALSE;
    }
    image_run* rk = v->runs[k];
    const DWORD kEnd = end_of(rk);
    if (s <= kEnd) {
        const DWORD newEnd = s + run->value.Number;
        rk->value.Number = (newEnd > kEnd ? newEnd : kEnd) - rk->value.Begin;
        *hint = k;
        return libqorpub_adjust_image_vector(v, (DWORD)k);
    }
    if (!libqorpub_insert_before_image_run(v, (DWORD)k + 1, run)) return FALSE;
    *hint = k + 1;
    return libqorpub_adjust_image_vector(v, (DWORD)k + 1);
}

// ---- conversions and totals ----

image_run_vector* libqorpub_run_flat_to_image(flat_run_vector* v, DWORD snapshot) {
    if (!v || !v->runs || v->count == 0) return libqorpub_create_empty_image_run_vector();
    image_run_vector* d = libqorpub_create_empty_image_run_vector();
    if (!d) return nullptr;
    d->runs = alloc_entries<image_run*>(v->count);
    if (d->runs) {
        d->capacity = v->count;
        for (; d->count < v->count; ++d->count) {
            image_run* r = libqorpub_get_image_run();
            if (!r) break;
            const flat_run& f = v->runs[d->count];
            if (f.Number & FLAT_RUN_MINUS)
                set_run(r, f.Begin, f.Number & ~FLAT_RUN_MINUS, IMAGE_RUN_MINUS, snapshot);
            else
                set_run(r, f.Begin, f.Number, IMAGE_RUN_DATA, snapshot);
            d->runs[d->count] = r;
        }
        if (d->count == v->count) return d;
    }
    libqorpub_release_image_run_vector(d);
    return libqorpub_create_empty_image_run_vector();
}

flat_run_vector* libqorpub_run_image_to_flat(image_run_vector* v) {
    if (empty(v)) return libqorpub_create_empty_flat_run_vector();
    flat_run_vector* d = libqorpub_create_empty_flat_run_vector();
    if (!d) return nullptr;
    d->runs = alloc_entries<flat_run>(v->count);
    if (d->runs) {
        d->capacity = v->count;
        for (; d->count < v->count; ++d->count) {
            const image_run* r = v->runs[d->count];
            if (!r) break;
            d->runs[d->count] = r->value;
            if (r->type == IMAGE_RUN_MINUS) d->runs[d->count].Number |= FLAT_RUN_MINUS;
        }
        if (d->count == v->count) return d;
    }
    libqorpub_release_flat_run_vector(d);
    return libqorpub_create_empty_flat_run_vector();
}

int libqorpub_flat_runs_clr_to_sec(flat_run_vector* v, DWORD base, BYTE sectorsPerCluster, BOOL minusTwo) {
    return clr_to_sec(v, base, sectorsPerCluster, minusTwo);
}

int libqorpub_image_runs_clr_to_sec(image_run_vector* v, DWORD base, BYTE sectorsPerCluster, BOOL minusTwo) {
    return clr_to_sec(v, base, sectorsPerCluster, minusTwo);
}

DWORD libqorpub_flat_runs_total_sectors(flat_run_vector* v) {
    DWORD total = 0;
    if (v && v->runs)
        for (DWORD k = 0; k < v->count; ++k) total += v->runs[k].Number;
    return total;
}

DWORD libqorpub_image_runs_total_sectors(image_run_vector* v) {
    DWORD total = 0;
    if (!empty(v))
        for (DWORD k = 0; k < v->count; ++k)
            if (v->runs[k] && v->runs[k]->type != IMAGE_RUN_MINUS) total += v->runs[k]->value.Number;
    return total;
}

// ---- selection and typing ----

image_run_vector* libqorpub_extract_run_vec_with_type(image_run_vector* v, DWORD type) {
    return extract(v, [type](const image_run* r) { return r->type == type; });
}

image_run_vector* libqorpub_extract_run_vec_with_snapshot(image_run_vector* v, DWORD snapshot) {
    return extract(v, [snapshot](const image_run* r) { return r->snapshot == snapshot; });
}

BOOL libqorpub_set_multi_image_run_snapshot(image_run** runs, DWORD n, DWORD snapshot) {
    if (!runs) return FALSE;
    for (DWORD k = 0; k < n; ++k)
        if (runs[k]) runs[k]->snapshot = snapshot;
    return TRUE;
}

BOOL libqorpub_set_multi_image_run_type(image_run** runs, DWORD n, DWORD type) {
    if (!runs) return FALSE;
    for (DWORD k = 0; k < n; ++k)
        if (runs[k]) runs[k]->type = type;
    return TRUE;
}

BOOL libqorpub_include_minus_image_run(image_run** runs, DWORD n) {
    if (!runs) return FALSE;
    for (DWORD k = 0; k < n; ++k)
        if (runs[k] && runs[k]->type == IMAGE_RUN_MINUS) return TRUE;
    return FALSE;
}

// ---- two-vector algebra ----

BOOL libqorpub_minus_vector(image_run_vector* a, image_run_vector* b) {
    if (!a || !b) return FALSE;
    if (empty(a) || empty(b)) return TRUE;
    if (a == b) { // everything is common
        remove_at(a, 0, a->count);
        return TRUE;
    }
    DWORD i, j;
    return sweep(Op::Minus, a, b, nullptr, i, j) ? TRUE : FALSE;
}

image_run_vector* libqorpub_diff_vector(image_run_vector* a, image_run_vector* b) {
    image_run_vector* d = libqorpub_create_empty_image_run_vector();
    if (!d || !a || !b) return d;
    DWORD i = 0, j = 0;
    const bool aEmpty = empty(a), bEmpty = empty(b);
    bool ok = aEmpty || bEmpty || sweep(Op::Diff, a, b, d, i, j);
    // What is left of one input after the other ran out.
    if (ok && !aEmpty && i < a->count) {
        libqorpub_set_multi_image_run_type(a->runs + i, a->count - i, IMAGE_RUN_MINUS);
        libqorpub_set_multi_image_run_snapshot(a->runs + i, a->count - i, 0);
        ok = libqorpub_append_multi_image_run(d, a->runs + i, a->count - i);
    } else if (ok && !bEmpty && j < b->count) {
        libqorpub_set_multi_image_run_type(b->runs + j, b->count - j, IMAGE_RUN_SECOND);
        libqorpub_set_multi_image_run_snapshot(b->runs + j, b->count - j, 0);
        ok = libqorpub_append_multi_image_run(d, b->runs + j, b->count - j);
    }
    if (ok) return d;
    libqorpub_release_image_run_vector(d);
    return libqorpub_create_empty_image_run_vector();
}

image_run_vector* libqorpub_overlap_vector(image_run_vector* a, image_run_vector* b) {
    if (empty(a)) {
        if (empty(b)) return libqorpub_create_empty_image_run_vector();
        if (libqorpub_include_minus_image_run(b->runs, b->count)) return nullptr;
        return libqorpub_copy_image_run_vector(b);
    }
    if (empty(b)) return libqorpub_copy_image_run_vector(a);
    image_run_vector* d = libqorpub_create_empty_image_run_vector();
    if (!d) return nullptr;
    DWORD i, j;
    bool ok = sweep(Op::Overlap, a, b, d, i, j);
    if (ok && i < a->count) {
        ok = libqorpub_append_multi_image_run(d, a->runs + i, a->count - i);
    } else if (ok && j < b->count) {
        ok = !libqorpub_include_minus_image_run(b->runs + j, b->count - j) &&
             libqorpub_append_multi_image_run(d, b->runs + j, b->count - j);
    }
    if (ok) return d;
    libqorpub_release_image_run_vector(d);
    return nullptr;
}

// ---- floor search ----

int libqorpub_find_from_image_run_vector(image_run_vector* v, UINT64 sector, int hint) {
    if (empty(v)) return (int)((v && v->runs ? v->count : 0) + 10u);
    image_run** runs = v->runs;
    return floor_search(v->count, end_of(runs[v->count - 1]), sector, hint,
                        [runs](DWORD k) { return runs[k]->value.Begin; });
}

int libqorpub_find_from_flat_run_vector(flat_run* runs, DWORD count, UINT64 sector, int hint) {
    if (!runs || count == 0) return (int)(count + 10u);
    const flat_run& last = runs[count - 1];
    return floor_search(count, last.Begin + last.Number, sector, hint,
                        [runs](DWORD k) { return runs[k].Begin; });
}

} // extern "C"
