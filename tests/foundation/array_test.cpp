#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/status.h"
#include "tests/support.h"

namespace {

// An element that owns a heap int, so that leaks, double frees and reads of freed memory
// show under the sanitizers.
struct Item {
    int v;
    int *owned;
};

struct Ctx {
    int copies = 0;
    int frees = 0;
    int fail_at = -1; // the copy (counted from 0) that fails
    std::vector<int> freed;
};

int item_copy(void *dst, const void *src, void *user)
{
    Ctx *c = static_cast<Ctx *>(user);
    if (c->copies == c->fail_at) {
        c->copies++;
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    }
    c->copies++;
    const Item *s = static_cast<const Item *>(src);
    Item *d = static_cast<Item *>(dst);
    d->v = s->v;
    d->owned = static_cast<int *>(std::malloc(sizeof(int)));
    *d->owned = *s->owned;
    return 0;
}

void item_free(void *element, void *user)
{
    Ctx *c = static_cast<Ctx *>(user);
    Item *it = static_cast<Item *>(element);
    c->frees++;
    c->freed.push_back(it->v);
    std::free(it->owned);
}

class ItemArray : public ::testing::Test {
protected:
    Ctx ctx;
    tq_timeline_array arr{};
    std::vector<int> backing;

    void SetUp() override { ASSERT_EQ(tq_timeline_array_init(&arr, sizeof(Item), item_copy, item_free, &ctx), 0); }
    void TearDown() override { tq_timeline_array_deinit(&arr, 0); }

    // Source items 0..n-1 (offset by base) pointing at ints that outlive the call.
    std::vector<Item> source(int n, int base = 0)
    {
        backing.resize(64);
        std::vector<Item> items;
        for (int i = 0; i < n; i++) {
            backing[base + i] = base + i;
            items.push_back({base + i, &backing[base + i]});
        }
        return items;
    }

    void fill(int n)
    {
        auto src = source(n);
        ASSERT_EQ(tq_timeline_array_append(&arr, 0, n, src.data()), n);
    }

    std::vector<int> values() const
    {
        std::vector<int> out;
        for (int i = 0; i < arr.length; i++) {
            const Item *it = static_cast<const Item *>(tq_timeline_array_get_ptr(&arr, i));
            EXPECT_EQ(it->owned ? *it->owned : -1, it->owned ? it->v : -1);
            out.push_back(it->v);
        }
        return out;
    }
};

std::vector<int> ints(const tq_timeline_array &a)
{
    const int *p = static_cast<const int *>(a.data);
    return std::vector<int>(p, p + a.length);
}

tq_timeline_array int_array(std::initializer_list<int> v)
{
    tq_timeline_array a;
    tq_timeline_array_init(&a, sizeof(int), nullptr, nullptr, nullptr);
    for (int x : v)
        tq_timeline_array_append(&a, 0, 1, &x);
    return a;
}

TEST(Array, InitAndZeroSizedRecord)
{
    tq_timeline_array a;
    std::memset(&a, 0x5a, sizeof a);
    EXPECT_EQ(tq_timeline_array_init(&a, 0, nullptr, nullptr, nullptr), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(a.length, 0x5a5a5a5a); // untouched

    tq_timeline_array z{};
    int x = 1;
    EXPECT_EQ(tq_timeline_array_append(&z, 0, 1, &x), TQ_TIMELINE_ERR_BUG);
    EXPECT_EQ(tq_timeline_array_append_mem(&z, 1, nullptr), TQ_TIMELINE_ERR_BUG);
    EXPECT_EQ(z.length, 0);
    EXPECT_EQ(z.data, nullptr);
}

TEST(Array, SliceIndexRule)
{
    tq_timeline_array a = int_array({0, 1, 2, 3, 4});
    struct Case {
        int index, count, n;
        std::vector<int> got;
    } cases[] = {
        {-1, 1, 1, {4}},
        {-5, 2, 2, {0, 1}},
        {3, 10, 2, {3, 4}},
        {5, 1, 0, {}},
        {-6, 1, 0, {}},
        {0, 0, 0, {}},
        {0, -1, 0, {}},
        {-2, 2147483647, 2, {3, 4}},
        {-2147483647 - 1, 1, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " count " << c.count);
        int out[5] = {-1, -1, -1, -1, -1};
        EXPECT_EQ(tq_timeline_array_get_slice_length(&a, c.index, c.count), c.n);
        EXPECT_EQ(tq_timeline_array_get(&a, 0, c.index, c.count, nullptr), c.n);
        EXPECT_EQ(tq_timeline_array_get(&a, 0, c.index, c.count, out), c.n);
        EXPECT_EQ(std::vector<int>(out, out + c.n), c.got);
    }
    // get_ptr does not count from the end.
    EXPECT_EQ(tq_timeline_array_get_ptr(&a, -1), nullptr);
    EXPECT_EQ(tq_timeline_array_get_ptr(&a, 5), nullptr);
    EXPECT_EQ(*static_cast<int *>(tq_timeline_array_get_ptr(&a, 4)), 4);
    tq_timeline_array_deinit(&a, 0);
}

TEST(Array, InsertDelAndSetByIndex)
{
    tq_timeline_array a = int_array({0, 1, 2});
    int x[2] = {7, 8};
    EXPECT_EQ(tq_timeline_array_insert(&a, 0, 3, 1, x), TQ_TIMELINE_ERR_GENERIC); // one past the end
    EXPECT_EQ(tq_timeline_array_insert(&a, 0, -1, 2, x), 2);                      // before the last
    EXPECT_EQ(ints(a), (std::vector<int>{0, 1, 7, 8, 2}));
    EXPECT_EQ(tq_timeline_array_set(&a, 0, -1, 5, x), 1); // cut to what exists
    EXPECT_EQ(ints(a), (std::vector<int>{0, 1, 7, 8, 7}));
    EXPECT_EQ(tq_timeline_array_del(&a, 0, 1, 2), 2);
    EXPECT_EQ(ints(a), (std::vector<int>{0, 8, 7}));
    EXPECT_EQ(tq_timeline_array_del(&a, 0, -1, 9), 1);
    EXPECT_EQ(tq_timeline_array_del(&a, 0, 5, 1), 0);
    EXPECT_EQ(tq_timeline_array_del(&a, 0, 0, 2), 2);
    EXPECT_EQ(a.length, 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(tq_timeline_array_insert(&a, 0, 0, 1, x), TQ_TIMELINE_ERR_GENERIC); // nothing to insert before

    void *p = nullptr;
    EXPECT_EQ(tq_timeline_array_append_mem(&a, 2, &p), 2);
    EXPECT_EQ(p, a.data);
    std::memcpy(p, x, sizeof x);
    EXPECT_EQ(tq_timeline_array_insert_mem(&a, 3, 1, &p), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(tq_timeline_array_insert_mem(&a, 0, 0, &p), TQ_TIMELINE_ERR_BUG);
    EXPECT_EQ(tq_timeline_array_insert_mem(&a, -1, 1, &p), 1);
    *static_cast<int *>(p) = 5;
    EXPECT_EQ(ints(a), (std::vector<int>{7, 5, 8}));
    tq_timeline_array_deinit(&a, 0);
}

TEST(Array, SliceOfOtherArray)
{
    tq_timeline_array a = int_array({0, 1});
    tq_timeline_array b = int_array({5, 6, 7});
    tq_timeline_array c;
    tq_timeline_array_init(&c, sizeof(short), nullptr, nullptr, nullptr);
    EXPECT_EQ(tq_timeline_array_append_array(&a, 0, 9, &b, -2), 2);
    EXPECT_EQ(ints(a), (std::vector<int>{0, 1, 6, 7}));
    EXPECT_EQ(tq_timeline_array_insert_array(&a, 0, 1, 1, &b, 0), 1);
    EXPECT_EQ(ints(a), (std::vector<int>{0, 5, 1, 6, 7}));
    EXPECT_EQ(tq_timeline_array_insert_array(&a, 0, 5, 1, &b, 0), 0); // dst index invalid
    EXPECT_EQ(tq_timeline_array_insert_array(&a, 0, 0, 1, &b, 3), 0); // src index invalid
    EXPECT_EQ(tq_timeline_array_append_array(&a, 0, 1, &c, 0), 0);    // sizes differ
    EXPECT_EQ(tq_timeline_array_append_array(&a, 0, 0, &b, 0), 0);

    tq_timeline_array d;
    EXPECT_EQ(tq_timeline_array_init_copy(&d, 0, &a, -3, 2), 0);
    EXPECT_EQ(ints(d), (std::vector<int>{1, 6}));
    tq_timeline_array_deinit(&d, 0);
    EXPECT_EQ(tq_timeline_array_init_copy(&d, 0, &a, 7, 2), 0);
    EXPECT_EQ(d.length, 0);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.element_size, sizeof(int));
    tq_timeline_array z{};
    EXPECT_EQ(tq_timeline_array_init_copy(&d, 0, &z, 0, 1), TQ_TIMELINE_ERR_GENERIC);
    for (auto *x : {&a, &b, &c})
        tq_timeline_array_deinit(x, 0);
}

TEST_F(ItemArray, AppendAndInsertIntoItself)
{
    fill(3);
    EXPECT_EQ(tq_timeline_array_append_array(&arr, 0, 3, &arr, 0), 3);
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(tq_timeline_array_insert_array(&arr, 0, 1, 2, &arr, -2), 2);
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 1, 2, 0, 1, 2}));
    // A pointer into the buffer as a plain source works the same way.
    EXPECT_EQ(tq_timeline_array_append(&arr, 0, 2, tq_timeline_array_get_ptr(&arr, 0)), 2);
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 1, 2, 0, 1, 2, 0, 1}));
}

TEST_F(ItemArray, SetLengthZeroFillsAndFrees)
{
    fill(4);
    EXPECT_EQ(tq_timeline_array_set_length(&arr, 0, 6), 6);
    const Item *tail = static_cast<const Item *>(tq_timeline_array_get_ptr(&arr, 5));
    EXPECT_EQ(tail->v, 0);
    EXPECT_EQ(tail->owned, nullptr);
    EXPECT_EQ(tq_timeline_array_set_length(&arr, 0, 6), 6);
    EXPECT_EQ(tq_timeline_array_set_length(&arr, 0, 3), 3);
    EXPECT_EQ(ctx.freed, (std::vector<int>{3, 0, 0})); // elements 3..5 in order
    EXPECT_EQ(tq_timeline_array_set_length(&arr, 0, -5), 0);
    EXPECT_EQ(arr.data, nullptr);
    EXPECT_EQ(ctx.frees, 6);
}

TEST_F(ItemArray, FlagsOverrideCallbacks)
{
    fill(2);
    const int copies = ctx.copies;
    Item out[2];
    EXPECT_EQ(tq_timeline_array_get(&arr, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 0, 2, out), 2);
    EXPECT_EQ(ctx.copies, copies);
    EXPECT_EQ(out[1].owned, static_cast<Item *>(tq_timeline_array_get_ptr(&arr, 1))->owned);
    // Take the elements out without freeing, then release them ourselves.
    EXPECT_EQ(tq_timeline_array_del(&arr, TQ_TIMELINE_ARRAY_FLAG_NO_FREE, 0, 2), 2);
    EXPECT_EQ(ctx.frees, 0);
    std::free(out[0].owned);
    std::free(out[1].owned);
}

TEST_F(ItemArray, AppendCopyFailureKeepsMadeCopies)
{
    fill(2);
    ctx.fail_at = ctx.copies + 2; // the third of five new elements
    auto src = source(5, 10);
    EXPECT_EQ(tq_timeline_array_append(&arr, 0, 5, src.data()), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 10, 11}));
    EXPECT_EQ(ctx.frees, 0);
}

TEST_F(ItemArray, InsertCopyFailureClosesGap)
{
    fill(3);
    ctx.fail_at = ctx.copies + 1;
    auto src = source(3, 10);
    EXPECT_EQ(tq_timeline_array_insert(&arr, 0, 1, 3, src.data()), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(values(), (std::vector<int>{0, 10, 1, 2}));
    EXPECT_EQ(ctx.frees, 0);
}

TEST_F(ItemArray, SetCopyFailureLeavesNoFreedSlot)
{
    fill(4);
    ctx.fail_at = ctx.copies + 1;
    auto src = source(3, 10);
    EXPECT_EQ(tq_timeline_array_set(&arr, 0, 1, 3, src.data()), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(ctx.freed, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(static_cast<Item *>(tq_timeline_array_get_ptr(&arr, 1))->v, 10);
    for (int i = 2; i < 4; i++) {
        const Item *it = static_cast<const Item *>(tq_timeline_array_get_ptr(&arr, i));
        EXPECT_EQ(it->owned, nullptr); // TearDown's deinit must not free these again
    }
}

TEST_F(ItemArray, CopyOutFailureReleasesPartialCopies)
{
    fill(4);
    ctx.fail_at = ctx.copies + 2;
    Item out[4];
    EXPECT_EQ(tq_timeline_array_get(&arr, TQ_TIMELINE_ARRAY_FLAG_NO_FREE, 0, 4, out), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(ctx.frees, 2); // the free callback runs whatever the flags

    tq_timeline_array dst;
    ctx.fail_at = ctx.copies + 3;
    EXPECT_EQ(tq_timeline_array_init_copy(&dst, 0, &arr, 0, 4), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(dst.length, 0);
    EXPECT_EQ(dst.data, nullptr);
    EXPECT_EQ(ctx.frees, 5);

    ctx.fail_at = -1;
    EXPECT_EQ(tq_timeline_array_init_copy(&dst, 0, &arr, 1, 2), 0);
    EXPECT_EQ(dst.length, 2);
    EXPECT_NE(static_cast<Item *>(tq_timeline_array_get_ptr(&dst, 0))->owned,
              static_cast<Item *>(tq_timeline_array_get_ptr(&arr, 1))->owned);
    tq_timeline_array_deinit(&dst, 0);
}

TEST(Array, Swap)
{
    struct Big {
        unsigned char bytes[2000];
    };
    tq_timeline_array a;
    tq_timeline_array_init(&a, sizeof(Big), nullptr, nullptr, nullptr);
    void *p = nullptr;
    ASSERT_EQ(tq_timeline_array_append_mem(&a, 2, &p), 2);
    Big *big = static_cast<Big *>(p);
    std::memset(big[0].bytes, 1, sizeof(Big));
    std::memset(big[1].bytes, 2, sizeof(Big));
    EXPECT_EQ(tq_timeline_array_swap(&a, 0, 1, nullptr), 2); // heap scratch
    EXPECT_EQ(big[0].bytes[1999], 2);
    EXPECT_EQ(big[1].bytes[0], 1);
    Big tmp;
    EXPECT_EQ(tq_timeline_array_swap(&a, 1, 0, &tmp), 2);
    EXPECT_EQ(big[0].bytes[0], 1);
    EXPECT_EQ(tq_timeline_array_swap(&a, -1, 0, nullptr), 0);
    EXPECT_EQ(tq_timeline_array_swap(&a, 0, 2, nullptr), 0);
    tq_timeline_array_deinit(&a, 0);

    tq_timeline_array s = int_array({1, 2, 3});
    EXPECT_EQ(tq_timeline_array_swap(&s, 0, 2, nullptr), 2);
    EXPECT_EQ(ints(s), (std::vector<int>{3, 2, 1}));
    tq_timeline_array_deinit(&s, 0);
}

int cmp_mod(const void *a, const void *b, void *user)
{
    const int m = *static_cast<int *>(user);
    const int x = *static_cast<const int *>(a) % m, y = *static_cast<const int *>(b) % m;
    if (x != y)
        return x < y ? -1 : 1;
    return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

TEST(Array, SortPassesUserContext)
{
    int mod = 10;
    tq_timeline_array a = int_array({25, 13, 40, 11, 9, 31});
    a.user = &mod;
    tq_timeline_array_sort(&a, nullptr);
    EXPECT_EQ(ints(a), (std::vector<int>{25, 13, 40, 11, 9, 31}));
    tq_timeline_array_sort(&a, cmp_mod);
    EXPECT_EQ(ints(a), (std::vector<int>{40, 11, 31, 13, 25, 9}));

    int raw[] = {5, 3, 4};
    tq_timeline_quicksort(raw, 1, sizeof(int), cmp_mod, &mod);
    EXPECT_EQ(raw[0], 5);
    tq_timeline_quicksort(raw, 3, sizeof(int), cmp_mod, &mod);
    EXPECT_EQ((std::vector<int>(raw, raw + 3)), (std::vector<int>{3, 4, 5}));
    tq_timeline_array_deinit(&a, 0);
}

int compares = 0;

struct keyed {
    int key;
    int origin;
};

int cmp_counting(const void *a, const void *b, void *)
{
    ++compares;
    return static_cast<const keyed *>(a)->key - static_cast<const keyed *>(b)->key;
}

std::vector<keyed> sorted_keys(const std::vector<keyed> &in, int *used)
{
    std::vector<keyed> v = in;
    compares = 0;
    tq_timeline_quicksort(v.data(), (int)v.size(), sizeof(keyed), cmp_counting, nullptr);
    *used = compares;
    return v;
}

// Items already in order cost one comparison each, and an ordered run with a short tail
// after it (what appending a batch to a sequence leaves) little more: the tail is sorted
// alone and merged, the run's items first among equal ones. Anything else still comes out
// sorted.
TEST(Array, SortOfOrderedItemsIsLinear)
{
    std::vector<keyed> run;
    for (int i = 0; i < 1000; ++i)
        run.push_back({i / 3, 0}); // equal neighbours count as in order
    int used = 0;
    std::vector<keyed> v = sorted_keys(run, &used);
    EXPECT_EQ(used, 999);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(v[i].key, i / 3);

    std::vector<keyed> appended = run;
    for (int key : {300, 5, 333, 0, 100})
        appended.push_back({key, 1});
    v = sorted_keys(appended, &used);
    EXPECT_LT(used, 1200);
    ASSERT_EQ(v.size(), appended.size());
    for (size_t i = 1; i < v.size(); ++i) {
        ASSERT_LE(v[i - 1].key, v[i].key) << i;
        if (v[i - 1].key == v[i].key) {
            ASSERT_LE(v[i - 1].origin, v[i].origin) << "a tail item before an equal run item at " << i;
        }
    }

    // Out of order at the start, in the middle or in a long tail: the whole is sorted.
    for (const int at : {0, 500, 998, 400}) {
        std::vector<keyed> w;
        for (int i = 0; i < 1000; ++i)
            w.push_back({at == 400 && i >= at ? 1999 - i : i, 0});
        if (at != 400)
            std::swap(w[at], w[at + 1]);
        w = sorted_keys(w, &used);
        std::vector<int> keys;
        for (const keyed &k : w)
            keys.push_back(k.key);
        ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "case " << at;
        ASSERT_EQ(keys.front(), 0) << "case " << at;
    }

    // Random ordered runs with random tails, ties plenty: the result is what a stable sort
    // of the whole gives whenever the tail is merged (at most as long as the run).
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const int run_length = (int)(rng() % 200), tail_length = (int)(rng() % (run_length + 1));
        std::vector<keyed> w;
        for (int i = 0; i < run_length + tail_length; ++i)
            w.push_back({(int)(rng() % 40), i});
        std::sort(w.begin(), w.begin() + run_length, [](const keyed &a, const keyed &b) {
            return a.key < b.key || (a.key == b.key && a.origin < b.origin);
        });
        std::vector<keyed> expected = w;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const keyed &a, const keyed &b) { return a.key < b.key; });
        w = sorted_keys(w, &used);
        for (size_t i = 0; i < w.size(); ++i) {
            ASSERT_EQ(w[i].key, expected[i].key) << "trial " << trial << " at " << i;
            ASSERT_EQ(w[i].origin, expected[i].origin) << "trial " << trial << " at " << i;
        }
    }
}

// ---- reference counting

using test_support::counting_frees;
using test_support::counting_new;
using test_support::counting_payload;

TEST(Refcount, Lifecycle)
{
    counting_frees = 0;
    counting_payload *p = counting_new(7, true);
    tq_timeline_refcounted *r = &p->ref;
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(r), 1);
    EXPECT_EQ(tq_timeline_refcounted_incref(r), r);
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(r), 2);
    EXPECT_EQ(tq_timeline_refcounted_free(r), TQ_TIMELINE_ERR_GENERIC);

    tq_timeline_refcounted *c = nullptr;
    EXPECT_EQ(tq_timeline_refcounted_copy(&c, r), 0);
    EXPECT_NE(c, r);
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(c), 1);
    EXPECT_EQ(test_support::counting_value(c), 7);
    c = tq_timeline_refcounted_decref(c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(counting_frees, 1);

    EXPECT_EQ(tq_timeline_refcounted_decref(r), r);
    EXPECT_EQ(counting_frees, 1);
    EXPECT_EQ(tq_timeline_refcounted_decref(r), nullptr);
    EXPECT_EQ(counting_frees, 2);
    EXPECT_EQ(tq_timeline_refcounted_decref(nullptr), nullptr);

    counting_payload *q = counting_new(1, false);
    EXPECT_EQ(tq_timeline_refcounted_copy(&c, &q->ref), TQ_TIMELINE_ERR_UNSUPPORTED);
    // A count already at 0 is left alone and nothing is freed twice.
    q->ref.count = 0;
    EXPECT_EQ(tq_timeline_refcounted_decref(&q->ref), nullptr);
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(&q->ref), 0);
    EXPECT_EQ(counting_frees, 2);
    EXPECT_EQ(tq_timeline_refcounted_free(&q->ref), 0);
    EXPECT_EQ(counting_frees, 3);
}

TEST(Refcount, ConcurrentReleaseFreesOnce)
{
    counting_frees = 0;
    constexpr int k_refs = 20000;
    for (int round = 0; round < 20; round++) {
        counting_payload *p = counting_new(round, false);
        for (int i = 0; i < k_refs; i++)
            tq_timeline_refcounted_incref(&p->ref);
        // Both sides release half of the references at once; the last one frees.
        auto release = [&](int n) {
            for (int i = 0; i < n; i++)
                tq_timeline_refcounted_decref(&p->ref);
        };
        std::thread a(release, k_refs / 2);
        std::thread b(release, k_refs / 2 + 1);
        a.join();
        b.join();
    }
    EXPECT_EQ(counting_frees, 20);
}

} // namespace

namespace {

// Appending one element at a time grows the buffer geometrically: the buffer changes size a
// logarithmic number of times, whatever the route of growth (append, append_mem, insert,
// set_length), and every element keeps its value.
TEST(ArrayCapacity, GrowthIsGeometric)
{
    constexpr int kCount = 20000;
    struct route {
        const char *name;
        int (*grow)(tq_timeline_array *a, int x);
    } routes[] = {
        {"append", [](tq_timeline_array *a, int x) { return tq_timeline_array_append(a, 0, 1, &x); }},
        {"append_mem",
         [](tq_timeline_array *a, int x) {
             void *p = nullptr;
             const int r = tq_timeline_array_append_mem(a, 1, &p);
             if (r == 1)
                 std::memcpy(p, &x, sizeof x);
             return r;
         }},
        {"insert at 0",
         [](tq_timeline_array *a, int x) {
             return a->length == 0 ? tq_timeline_array_append(a, 0, 1, &x) : tq_timeline_array_insert(a, 0, 0, 1, &x);
         }},
        {"set_length",
         [](tq_timeline_array *a, int x) {
             const int r = tq_timeline_array_set_length(a, 0, a->length + 1);
             if (r > 0)
                 static_cast<int *>(a->data)[r - 1] = x;
             return r > 0 ? 1 : r;
         }},
    };
    for (const route &rt : routes) {
        tq_timeline_array a;
        ASSERT_EQ(tq_timeline_array_init(&a, sizeof(int), nullptr, nullptr, nullptr), 0);
        int changes = 0;
        int32_t capacity = a.capacity;
        for (int i = 0; i < kCount; ++i) {
            ASSERT_EQ(rt.grow(&a, i), 1) << rt.name;
            if (a.capacity != capacity)
                ++changes;
            capacity = a.capacity;
            ASSERT_GE(a.capacity, a.length) << rt.name;
        }
        EXPECT_LE(changes, 20) << rt.name;
        ASSERT_EQ(a.length, kCount) << rt.name;
        const int *p = static_cast<const int *>(a.data);
        const bool reversed = std::strcmp(rt.name, "insert at 0") == 0;
        for (int i = 0; i < kCount; ++i)
            ASSERT_EQ(p[i], reversed ? kCount - 1 - i : i) << rt.name << " " << i;
        tq_timeline_array_deinit(&a, 0);
        EXPECT_EQ(a.capacity, 0);
    }
}

// Spare room never shows through: growing again within it zero-fills, a copy holds exactly
// its slice, shrinking to a quarter gives room back and emptying releases the buffer.
TEST(ArrayCapacity, SpareRoomIsNeverSeen)
{
    tq_timeline_array a = int_array({1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_GT(a.capacity, a.length); // nine appends leave room for more
    EXPECT_EQ(tq_timeline_array_set_length(&a, 0, 3), 3);
    EXPECT_EQ(tq_timeline_array_set_length(&a, 0, 6), 6);
    EXPECT_EQ(ints(a), (std::vector<int>{1, 2, 3, 0, 0, 0}));
    EXPECT_EQ(tq_timeline_array_get_ptr(&a, 6), nullptr);

    tq_timeline_array c;
    ASSERT_EQ(tq_timeline_array_init_copy(&c, 0, &a, 1, 100), 0);
    EXPECT_EQ(c.length, 5);
    EXPECT_EQ(c.capacity, 5);
    const int x = 42;
    ASSERT_EQ(tq_timeline_array_append(&c, 0, 1, &x), 1);
    EXPECT_EQ(ints(c), (std::vector<int>{2, 3, 0, 0, 0, 42}));
    EXPECT_EQ(ints(a), (std::vector<int>{1, 2, 3, 0, 0, 0}));
    tq_timeline_array_deinit(&c, 0);

    const int32_t before = a.capacity;
    EXPECT_EQ(tq_timeline_array_del(&a, 0, 0, 5), 5);
    EXPECT_EQ(ints(a), (std::vector<int>{0}));
    EXPECT_LT(a.capacity, before);
    EXPECT_GE(a.capacity, 1);
    EXPECT_EQ(tq_timeline_array_del(&a, 0, -1, 1), 1);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.capacity, 0);
    tq_timeline_array_deinit(&a, 0);
}

// A record built by hand over a buffer of exactly its length (capacity left 0) is full, not
// empty: the next append reallocates instead of writing past the buffer.
TEST(ArrayCapacity, HandBuiltRecordCountsAsFull)
{
    tq_timeline_array a{};
    a.element_size = sizeof(int);
    a.length = 3;
    a.data = std::malloc(3 * sizeof(int));
    ASSERT_NE(a.data, nullptr);
    for (int i = 0; i < 3; ++i)
        static_cast<int *>(a.data)[i] = i;
    const int x = 3;
    ASSERT_EQ(tq_timeline_array_append(&a, 0, 1, &x), 1);
    EXPECT_GE(a.capacity, 4);
    EXPECT_EQ(ints(a), (std::vector<int>{0, 1, 2, 3}));
    tq_timeline_array_deinit(&a, 0);
}

} // namespace
