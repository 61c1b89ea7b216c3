/*
 * Exercises the string-keyed hash table in foundation/table.h through its public calls and, where
 * layout matters, through its fields. The ValTable fixture stores a Val whose text lives on the
 * heap. It installs copy and free callbacks that count their calls in a shared Ctx, so each test
 * can check how often values were duplicated or released and can make one chosen copy fail. Tests
 * that need every key in one bucket rebuild the fixture's table with const_hash. keys_in_order
 * walks the iterator, which shows both the bucket order and the order inside each bucket.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "foundation/table.h"

namespace {

// A value that owns a heap text, so that leaks and double frees show under the sanitizers.
struct Val {
    int v;
    // The table's stored copy owns this text: val_copy duplicates it with strdup and val_free
    // releases it.
    char *s;
};

// Both callbacks reach this through cfg.user. Its counters are never reset inside a test, so tests
// compare against a value read beforehand.
struct Ctx {
    int copies = 0;
    int frees = 0;
    int fail_at = -1; // the copy (counted from 0) that fails
};

// Deep-copies a Val, both when the table stores a value and when it hands one back. A nonzero
// return reports a failed copy.
int val_copy(void *dst, const void *src, void *user)
{
    Ctx *c = static_cast<Ctx *>(user);
    // The post-increment compares the count from before this call, so setting fail_at to copies
    // makes the very next copy fail. The failed attempt still counts.
    if (c->copies++ == c->fail_at)
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    const Val *s = static_cast<const Val *>(src);
    Val *d = static_cast<Val *>(dst);
    d->v = s->v;
    // A null text stays null, which is what zero-filled values carry.
    d->s = s->s ? strdup(s->s) : nullptr;
    return 0;
}

void val_free(void *value, void *user)
{
    // Counts every release the table asks for. Freeing the text lets the sanitizer catch a missing
    // or repeated call.
    static_cast<Ctx *>(user)->frees++;
    std::free(static_cast<Val *>(value)->s);
}

// Sends every key to the same hash. With 8 buckets all keys land in bucket 42 % 8 = 2, and with 32
// buckets in bucket 10.
uint32_t const_hash(const char *)
{
    return 42;
}

int hash_calls = 0;
// Counts calls before delegating, so a test can prove a path never hashed.
uint32_t counting_hash(const char *key)
{
    hash_calls++;
    return tq_timeline_table_default_hash(key);
}

// Passing a null value pointer asks the iterator for keys only.
std::vector<std::string> keys_in_order(const tq_timeline_table *t)
{
    std::vector<std::string> out;
    tq_timeline_table_iter it;
    const char *k = nullptr;
    for (bool ok = tq_timeline_table_iter_first(t, &it, &k, nullptr); ok;
         ok = tq_timeline_table_iter_next(t, &it, &k, nullptr))
        out.push_back(k);
    return out;
}

class ValTable : public ::testing::Test {
protected:
    Ctx ctx;
    tq_timeline_table t{};

    // Called from SetUp, and again by tests that deinit and reinit with another hash. A null hash
    // is passed through so the table picks its own default.
    void init(tq_timeline_table_hash_fn hash = nullptr)
    {
        tq_timeline_table_cfg cfg = TQ_TIMELINE_TALBE_CFG_DEFAULTS;
        cfg.hash = hash;
        cfg.copy = val_copy;
        cfg.free = val_free;
        cfg.user = &ctx;
        ASSERT_EQ(tq_timeline_table_init(&t, sizeof(Val), &cfg), 0);
    }
    void SetUp() override { init(); }
    void TearDown() override { tq_timeline_table_deinit(&t, 0); }

    int set(const char *key, int v, unsigned flags = 0)
    {
        // The text lives in this stack frame. The copy callback duplicates it, so the table keeps
        // no pointer into it.
        char text[16];
        std::snprintf(text, sizeof text, "v%d", v);
        Val val = {v, text};
        // Passing the largest key length leaves the NUL as the only end of the key.
        return tq_timeline_table_set(&t, flags, key, TQ_TIMELINE_TABLE_KEY_LEN_MAX, &val);
    }
    // Returns the stored int, -1000 when the key is absent, or the table's error code. A found
    // value must carry the text "v<n>" that set built.
    int get(const char *key)
    {
        Val out = {-1, nullptr};
        const int r = tq_timeline_table_get(&t, 0, key, TQ_TIMELINE_TABLE_KEY_LEN_MAX, &out);
        if (r == 1) {
            EXPECT_EQ(std::string(out.s), std::string("v").append(std::to_string(out.v)));
            // The value came out through val_copy, so this heap text belongs to the test.
            std::free(out.s);
            return out.v;
        }
        return r == 0 ? -1000 : r;
    }
};

// Each row gives raw initial, max and load fields and what init keeps. Zero or negative fields
// fall back to 8, 1048576 and 50. Counts end as powers of two capped at 1073741824, and the
// initial count is never above the maximum. For example, 2000000000 with max 0 becomes max 1048576
// and initial 1048576.
TEST(Table, ConfigNormalisation)
{
    struct Case {
        tq_timeline_table_cfg in;
        int initial, max, load;
    } cases[] = {
        {{1024, 0, 0, nullptr, nullptr, nullptr, nullptr}, 1024, 1048576, 50},
        {{20, 10, 75, nullptr, nullptr, nullptr, nullptr}, 16, 16, 75},
        {{0, -3, -1, nullptr, nullptr, nullptr, nullptr}, 8, 1048576, 50},
        {{2000000000, 2000000000, 50, nullptr, nullptr, nullptr, nullptr}, 1073741824, 1073741824, 50},
        {{2000000000, 0, 50, nullptr, nullptr, nullptr, nullptr}, 1048576, 1048576, 50},
    };
    for (const Case &c : cases) {
        tq_timeline_table t;
        ASSERT_EQ(tq_timeline_table_init(&t, 4, &c.in), 0);
        EXPECT_EQ(t.cfg.initial_buckets, c.initial);
        EXPECT_EQ(t.cfg.max_buckets, c.max);
        EXPECT_EQ(t.cfg.load_percent, c.load);
        // init allocates no buckets; the first insertion does.
        EXPECT_EQ(t.num_buckets, 0);
        tq_timeline_table_deinit(&t, 0);
    }
    tq_timeline_table t;
    // A value size of 0 is refused.
    EXPECT_EQ(tq_timeline_table_init(&t, 0, nullptr), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
    ASSERT_EQ(tq_timeline_table_init(&t, 17, nullptr), 0);
    // 17 rounds up to a 16-byte multiple, 32. An entry is a 32-byte header plus that stride, 64. A
    // bucket puts 16 bytes in front of its first entry, 80.
    EXPECT_EQ(t.value_stride, 32u);
    EXPECT_EQ(t.entry_size, 64u);
    EXPECT_EQ(t.bucket_size, 80u);
    EXPECT_EQ(t.cfg.initial_buckets, 8);
    tq_timeline_table_deinit(&t, 0);
}

// Buckets wanted for n entries at a load percent: n * 100 / load, rounded up to a power of two. So
// 5 at 50 gives 10, then 16, and 3 at 100 gives 4. A load of 0 acts as 50 (10 entries give 20,
// then 32), 1 at 400 still wants 1, and n of 0 or below wants none.
TEST(Table, WantedBuckets)
{
    struct Case {
        int n, load, want;
    } cases[] = {
        {0, 50, 0},
        {-4, 50, 0},
        {1, 50, 2},
        {5, 50, 16},
        {9, 50, 32},
        {3, 100, 4},
        {10, 0, 32},
        {1, 400, 1},
        {16777215, 50, 1073741824 / 32},
        {16777216, 50, 16777216},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tq_timeline_table_wanted_buckets(c.n, c.load), c.want) << c.n << " at " << c.load;
}

// Folds bytes as h * 65599 + byte with bytes read as signed, so "ab" gives 97 * 65599 + 98.
TEST(Table, DefaultHash)
{
    EXPECT_EQ(tq_timeline_table_default_hash(""), 0u);
    EXPECT_EQ(tq_timeline_table_default_hash("a"), 97u);
    EXPECT_EQ(tq_timeline_table_default_hash("ab"), 97u * 65599u + 98u);
    EXPECT_EQ(tq_timeline_table_default_hash("\xff"), 0xFFFFFFFFu); // signed byte -1
}

// At load 50, 8 buckets hold 4 entries, the fifth entry moves the table to 16 and the ninth to 32.
// Deleting frees each value once but leaves 32 buckets.
TEST_F(ValTable, GrowsByLoadAndNeverShrinks)
{
    const int expect[] = {8, 8, 8, 8, 16, 16, 16, 16, 32, 32};
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(set(("key" + std::to_string(i)).c_str(), i), 1);
        EXPECT_EQ(tq_timeline_table_get_num_buckets(&t), expect[i]) << "after entry " << i + 1;
    }
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(get(("key" + std::to_string(i)).c_str()), i);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(tq_timeline_table_del(&t, 0, ("key" + std::to_string(i)).c_str(), TQ_TIMELINE_TABLE_KEY_LEN_MAX), 1);
    EXPECT_EQ(tq_timeline_table_get_length(&t), 0);
    EXPECT_EQ(tq_timeline_table_get_num_buckets(&t), 32);
    EXPECT_EQ(ctx.frees, 10);
    // Deleting a missing key returns 0 and frees nothing.
    EXPECT_EQ(tq_timeline_table_del(&t, 0, "key0", TQ_TIMELINE_TABLE_KEY_LEN_MAX), 0);
}

// 40 entries at load 400 want 40 * 100 / 400 = 10 buckets, rounded to 16, so most entries sit in
// collision slots.
TEST(Table, LoadAboveHundredStillTakesEntries)
{
    tq_timeline_table_cfg cfg = TQ_TIMELINE_TALBE_CFG_DEFAULTS;
    cfg.load_percent = 400;
    tq_timeline_table t;
    ASSERT_EQ(tq_timeline_table_init(&t, sizeof(int), &cfg), 0);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(tq_timeline_table_set(&t, 0, std::to_string(i).c_str(), 2147483647, &i), 1);
    EXPECT_EQ(tq_timeline_table_get_num_buckets(&t), 16);
    for (int i = 0; i < 40; i++) {
        int v = -1;
        EXPECT_EQ(tq_timeline_table_get(&t, 0, std::to_string(i).c_str(), 2147483647, &v), 1);
        EXPECT_EQ(v, i);
    }
    tq_timeline_table_deinit(&t, 0);
}

TEST_F(ValTable, InlineAndHeapKeys)
{
    // Fifteen characters still fit inside the entry header; sixteen do not and go to a separate
    // block.
    const std::string k15(15, 'x'), k16(16, 'y');
    ASSERT_EQ(set(k15.c_str(), 1), 1);
    ASSERT_EQ(set(k16.c_str(), 2), 1);
    // Memory counts the bucket array, one entry size per collision and each heap key block. Here
    // the only heap key is k16 with its NUL, 17 bytes.
    const size_t base =
        (size_t)t.num_buckets * t.bucket_size + (size_t)tq_timeline_table_count_collisions(&t) * t.entry_size;
    EXPECT_EQ(tq_timeline_table_get_memsize(&t), base + 17);

    tq_timeline_table_entry *e15 = tq_timeline_table_find_entry(&t, k15.c_str(), 2147483647, nullptr, nullptr, nullptr);
    tq_timeline_table_entry *e16 = tq_timeline_table_find_entry(&t, k16.c_str(), 2147483647, nullptr, nullptr, nullptr);
    ASSERT_NE(e15, nullptr);
    ASSERT_NE(e16, nullptr);
    // The short key lives inside the entry header, the long one outside it.
    const char *p15 = tq_timeline_table_entry_get_key(e15);
    const char *p16 = tq_timeline_table_entry_get_key(e16);
    EXPECT_TRUE(p15 >= reinterpret_cast<char *>(e15) && p15 < reinterpret_cast<char *>(e15) + 32);
    EXPECT_FALSE(p16 >= reinterpret_cast<char *>(e16) && p16 < reinterpret_cast<char *>(e16) + 32);
    EXPECT_EQ(std::string(p16), k16);
    EXPECT_EQ(e16->key_len, 16);
    // Values start on a 16-byte boundary even when the key lives outside the header.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tq_timeline_table_entry_get_value(e16)) % 16, 0u);

    EXPECT_EQ(tq_timeline_table_del(&t, 0, k16.c_str(), 2147483647), 1); // heap key released
    // With only k15 left, memory falls back to the bucket array alone.
    EXPECT_EQ(tq_timeline_table_get_memsize(&t), (size_t)t.num_buckets * t.bucket_size);
    ASSERT_EQ(set(k16.c_str(), 3), 1);
    tq_timeline_table_clear(&t, 0); // releases it as well
    EXPECT_EQ(tq_timeline_table_get_length(&t), 0);
    EXPECT_EQ(tq_timeline_table_get_memsize(&t), (size_t)t.num_buckets * t.bucket_size);
    // One free comes from del and two from clear, one each for k15 and the re-added k16.
    EXPECT_EQ(ctx.frees, 3);
    EXPECT_EQ(get(k15.c_str()), -1000);
}

TEST_F(ValTable, OverwriteAndKeep)
{
    ASSERT_EQ(set("a", 1), 1);
    // KEEP_EXISTING reports 0 and leaves the old value in place without freeing it.
    EXPECT_EQ(set("a", 2, TQ_TIMELINE_TABLE_FLAG_KEEP_EXISTING), 0);
    EXPECT_EQ(get("a"), 1);
    EXPECT_EQ(ctx.frees, 0);
    // A plain overwrite frees the old value exactly once.
    EXPECT_EQ(set("a", 3), 1);
    EXPECT_EQ(ctx.frees, 1);
    EXPECT_EQ(get("a"), 3);
    EXPECT_EQ(tq_timeline_table_get_length(&t), 1);

    // A nullptr value zero-fills the value area.
    EXPECT_EQ(tq_timeline_table_set(&t, 0, "z", 2147483647, nullptr), 1);
    Val out = {5, nullptr};
    // RAW_COPY hands back the stored bytes, so out gets no duplicated text that would need
    // freeing.
    EXPECT_EQ(tq_timeline_table_get(&t, TQ_TIMELINE_TABLE_FLAG_RAW_COPY, "z", 2147483647, &out), 1);
    EXPECT_EQ(out.v, 0);
    EXPECT_EQ(out.s, nullptr);
}

TEST_F(ValTable, CollisionOrderAndDeletion)
{
    tq_timeline_table_deinit(&t, 0);
    init(const_hash);
    // Every key hashes to 42, so all three share bucket 2 and two of them count as collisions.
    for (const char *k : {"a", "b", "c"})
        ASSERT_EQ(set(k, k[0]), 1);
    EXPECT_EQ(keys_in_order(&t), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(tq_timeline_table_count_collisions(&t), 2);
    int b = -2, i = -2;
    uint32_t h = 0;
    // find_entry reports the hash, the bucket and the index inside the bucket, here 2 for the
    // third key.
    EXPECT_NE(tq_timeline_table_find_entry(&t, "c", 2147483647, &h, &b, &i), nullptr);
    EXPECT_EQ(h, 42u);
    EXPECT_EQ(b, 42 % 8);
    EXPECT_EQ(i, 2);
    // A miss still reports the bucket it searched but sets the index to -1.
    EXPECT_EQ(tq_timeline_table_find_entry(&t, "d", 2147483647, nullptr, &b, &i), nullptr);
    EXPECT_EQ(b, 42 % 8);
    EXPECT_EQ(i, -1);
    // Index 3 is one past the bucket's last entry and bucket 8 one past the array; both give null.
    EXPECT_EQ(tq_timeline_table_get_entry(&t, b, 3), nullptr);
    EXPECT_EQ(tq_timeline_table_get_entry(&t, 8, 0), nullptr);

    // The bucket's last entry takes the place of the deleted one.
    EXPECT_EQ(tq_timeline_table_del(&t, 0, "a", 2147483647), 1);
    // Entries are not shifted: the last one, c, moves into slot 0, so iteration order changes.
    EXPECT_EQ(keys_in_order(&t), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(tq_timeline_table_count_collisions(&t), 1);

    // Growth keeps the order inside a bucket.
    const char *more[] = {"d", "e", "f", "g", "h", "i", "j", "k"};
    for (const char *k : more)
        ASSERT_EQ(set(k, k[0]), 1);
    // Ten entries at load 50 want 32 buckets. Every key now lands in bucket 42 % 32 = 10, still in
    // the same relative order.
    EXPECT_EQ(tq_timeline_table_get_num_buckets(&t), 32);
    EXPECT_EQ(keys_in_order(&t), (std::vector<std::string>{"c", "b", "d", "e", "f", "g", "h", "i", "j", "k"}));
    for (const char *k : more)
        EXPECT_EQ(get(k), k[0]);
    // The bucket holds indices 0 to 9, so 10 is out of range and nothing is removed.
    EXPECT_EQ(tq_timeline_table_del_entry(&t, 42 % 32, 10), 0);
    // del_entry leaves the value to the caller.
    tq_timeline_table_entry *k = tq_timeline_table_get_entry(&t, 42 % 32, 9);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(std::string(tq_timeline_table_entry_get_key(k)), "k");
    // frees stays at 1 below, so the test must release this text itself.
    char *owned = static_cast<Val *>(tq_timeline_table_entry_get_value(k))->s;
    EXPECT_EQ(tq_timeline_table_del_entry(&t, 42 % 32, 9), 1);
    EXPECT_EQ(ctx.frees, 1);
    std::free(owned);
    EXPECT_EQ(get("k"), -1000);
}

TEST_F(ValTable, FailedCopyRollsBackNewKey)
{
    tq_timeline_table_deinit(&t, 0);
    init(const_hash);
    ASSERT_EQ(set("a", 1), 1);
    ASSERT_EQ(set("b", 2), 1);
    // The next copy fails while a third key is being inserted into the shared bucket.
    ctx.fail_at = ctx.copies;
    EXPECT_EQ(set("c", 3), TQ_TIMELINE_ERR_VALUE_TYPE);
    // The half-inserted key is removed again and the bucket's order is unchanged.
    EXPECT_EQ(get("c"), -1000);
    EXPECT_EQ(tq_timeline_table_get_length(&t), 2);
    EXPECT_EQ(keys_in_order(&t), (std::vector<std::string>{"a", "b"}));

    // An existing key keeps its entry with a zeroed value.
    ctx.fail_at = ctx.copies;
    // The old value is freed (frees becomes 1), and after the failed copy the entry stays with a
    // zero-filled value.
    EXPECT_EQ(set("a", 9), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(ctx.frees, 1);
    Val out = {5, nullptr};
    EXPECT_EQ(tq_timeline_table_get(&t, TQ_TIMELINE_TABLE_FLAG_RAW_COPY, "a", 2147483647, &out), 1);
    EXPECT_EQ(out.v, 0);
    EXPECT_EQ(out.s, nullptr);

    // A failing copy out reports the callback's error.
    ctx.fail_at = ctx.copies;
    // get also copies out through val_copy, so that error comes back from get.
    EXPECT_EQ(get("b"), TQ_TIMELINE_ERR_VALUE_TYPE);
}

TEST(Table, GetOnUnusedTableDoesNotHash)
{
    tq_timeline_table_cfg cfg = TQ_TIMELINE_TALBE_CFG_DEFAULTS;
    cfg.hash = counting_hash;
    tq_timeline_table t;
    ASSERT_EQ(tq_timeline_table_init(&t, sizeof(int), &cfg), 0);
    hash_calls = 0;
    // A table with no buckets answers get and del with 0 before hashing the key.
    EXPECT_EQ(tq_timeline_table_get(&t, 0, "x", 2147483647, nullptr), 0);
    EXPECT_EQ(tq_timeline_table_del(&t, 0, "x", 2147483647), 0);
    EXPECT_EQ(hash_calls, 0);

    // The empty key is a key like any other.
    int v = 5;
    EXPECT_EQ(tq_timeline_table_set(&t, 0, "", 2147483647, &v), 1);
    v = 0;
    EXPECT_EQ(tq_timeline_table_get(&t, 0, "", 2147483647, &v), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(tq_timeline_table_get(&t, 0, "x", 2147483647, &v), 0);

    // A key from a fixed text field, looked up by the field's capacity.
    char field[32] = "name";
    // The 32 bounds how far the key is read, but the key still ends at its NUL and is stored as
    // "name".
    EXPECT_EQ(tq_timeline_table_set(&t, 0, field, 32, &v), 1);
    EXPECT_EQ(tq_timeline_table_get(&t, 0, "name", 2147483647, nullptr), 1);
    // The bound does not make a prefix match: "nam" is a different key.
    EXPECT_EQ(tq_timeline_table_get(&t, 0, "nam", 32, nullptr), 0);
    tq_timeline_table_deinit(&t, 0);
}

TEST_F(ValTable, CopyKeepsPositionsAndRollsBack)
{
    tq_timeline_table_deinit(&t, 0);
    init(const_hash);
    const std::string long_key(40, 'L');
    for (const char *k : {"a", "b", long_key.c_str(), "c"})
        ASSERT_EQ(set(k, k[0]), 1);
    // Deleting a moves c into slot 0, so the copy must reproduce an order that differs from
    // insertion order.
    ASSERT_EQ(tq_timeline_table_del(&t, 0, "a", 2147483647), 1);

    tq_timeline_table dst;
    // init_copy returns the number of entries copied and keeps the bucket count, so positions
    // match entry for entry.
    ASSERT_EQ(tq_timeline_table_init_copy(&dst, 0, &t), 3);
    EXPECT_EQ(dst.num_buckets, t.num_buckets);
    EXPECT_EQ(keys_in_order(&dst), keys_in_order(&t));
    tq_timeline_table_entry *e =
        tq_timeline_table_find_entry(&dst, long_key.c_str(), 2147483647, nullptr, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    // The copy gets its own block for the long key.
    EXPECT_NE(tq_timeline_table_entry_get_key(e), tq_timeline_table_entry_get_key(tq_timeline_table_find_entry(
                                                      &t, long_key.c_str(), 2147483647, nullptr, nullptr, nullptr)));
    EXPECT_NE(static_cast<Val *>(tq_timeline_table_entry_get_value(e))->s, nullptr);
    tq_timeline_table_deinit(&dst, 0);

    const int frees = ctx.frees;
    // The third value copy fails. dst is left zeroed, and the two copies already made are released
    // even though NO_FREE is passed.
    ctx.fail_at = ctx.copies + 2;
    EXPECT_EQ(tq_timeline_table_init_copy(&dst, TQ_TIMELINE_TABLE_FLAG_NO_FREE, &t), TQ_TIMELINE_ERR_VALUE_TYPE);
    EXPECT_EQ(dst.num_buckets, 0);
    EXPECT_EQ(dst.buckets, nullptr);
    EXPECT_EQ(dst.length, 0);
    EXPECT_EQ(ctx.frees, frees + 2); // copies made so far released whatever the flags

    tq_timeline_table empty;
    tq_timeline_table_init(&empty, 4, nullptr);
    EXPECT_EQ(tq_timeline_table_init_copy(&dst, 0, &empty), 0);
    EXPECT_EQ(dst.num_buckets, 0);
    tq_timeline_table zero{};
    // An all-zero table is refused with the same code init gives for a zero value size.
    EXPECT_EQ(tq_timeline_table_init_copy(&dst, 0, &zero), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
}

TEST_F(ValTable, Merge)
{
    ASSERT_EQ(set("a", 1), 1);
    tq_timeline_table src;
    // Reusing t's cfg gives src the same callbacks and the same ctx, so its copies and frees are
    // counted too.
    tq_timeline_table_cfg cfg = t.cfg;
    ASSERT_EQ(tq_timeline_table_init(&src, sizeof(Val), &cfg), 0);
    for (const char *k : {"a", "b", "c"}) {
        Val v = {k[0], const_cast<char *>("x")};
        ASSERT_EQ(tq_timeline_table_set(&src, 0, k, 2147483647, &v), 1);
    }
    // merge returns the number of entries it wrote: with KEEP_EXISTING only b and c, so 2.
    EXPECT_EQ(tq_timeline_table_merge(&t, TQ_TIMELINE_TABLE_FLAG_KEEP_EXISTING, &src), 2);
    Val out;
    EXPECT_EQ(tq_timeline_table_get(&t, TQ_TIMELINE_TABLE_FLAG_RAW_COPY, "a", 2147483647, &out), 1);
    EXPECT_EQ(out.v, 1);
    // Without the flag all three are written and a takes src's value.
    EXPECT_EQ(tq_timeline_table_merge(&t, 0, &src), 3);
    EXPECT_EQ(tq_timeline_table_get(&t, TQ_TIMELINE_TABLE_FLAG_RAW_COPY, "a", 2147483647, &out), 1);
    EXPECT_EQ(out.v, 'a');
    EXPECT_EQ(tq_timeline_table_get_length(&t), 3);

    // The second copy of this merge fails, and merge reports the callback's error.
    ctx.fail_at = ctx.copies + 1;
    EXPECT_EQ(tq_timeline_table_merge(&t, 0, &src), TQ_TIMELINE_ERR_VALUE_TYPE);
    tq_timeline_table_deinit(&src, 0);
}

TEST(Table, RehashExplicit)
{
    tq_timeline_table t;
    ASSERT_EQ(tq_timeline_table_init(&t, sizeof(int), nullptr), 0);
    EXPECT_EQ(tq_timeline_table_rehash(&t, 0), 0);
    // The argument is a bucket count rounded up to a power of two, so 100 becomes 128. A return of
    // 1 means the count changed and 0 that it did not, as with 65, which also rounds to 128.
    EXPECT_EQ(tq_timeline_table_rehash(&t, 100), 1);
    EXPECT_EQ(tq_timeline_table_get_num_buckets(&t), 128);
    EXPECT_EQ(tq_timeline_table_rehash(&t, 65), 0);
    EXPECT_EQ(tq_timeline_table_rehash(&t, 4), 1); // empty and below the initial count
    EXPECT_EQ(tq_timeline_table_get_num_buckets(&t), 0);
    int v = 1;
    ASSERT_EQ(tq_timeline_table_set(&t, 0, "k", 2147483647, &v), 1);
    EXPECT_EQ(tq_timeline_table_rehash(&t, 0), 0); // entries are never discarded
    EXPECT_EQ(tq_timeline_table_rehash(&t, 64), 1);
    EXPECT_EQ(tq_timeline_table_set(&t, 0, "j", 2147483647, &v), 1);
    EXPECT_EQ(tq_timeline_table_get_num_buckets(&t), 64); // an insertion does not shrink it
    EXPECT_EQ(tq_timeline_table_get(&t, 0, "k", 2147483647, nullptr), 1);
    tq_timeline_table_deinit(&t, 0);
}

TEST(Table, DebugDump)
{
    // Collects the dump into a string through a POSIX memory stream; buf and len are valid only
    // after fclose.
    auto dump = [](const tq_timeline_table *t, int indent) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        tq_timeline_table_debug_dump(t, f, indent, nullptr);
        std::fclose(f);
        std::string s(buf, len);
        std::free(buf);
        return s;
    };
    EXPECT_EQ(dump(nullptr, 0), "NULL\n");

    tq_timeline_table_cfg cfg = TQ_TIMELINE_TALBE_CFG_DEFAULTS;
    cfg.initial_buckets = 2;
    cfg.max_buckets = 2;
    tq_timeline_table t;
    ASSERT_EQ(tq_timeline_table_init(&t, 2, &cfg), 0);
    char line[256];
    // An empty table prints a single self-closing line with its address.
    std::snprintf(line, sizeof line, "<table address=%p value_size=2 length=0 num_buckets=0/>\n", (void *)&t);
    EXPECT_EQ(dump(&t, 0), line);

    const unsigned char v[2] = {1, 0xab};
    ASSERT_EQ(tq_timeline_table_set(&t, 0, "", 2147483647, v), 1); // hash 0: bucket 0
    std::string want;
    auto add = [&](const char *fmt, const void *p, auto... rest) {
        std::snprintf(line, sizeof line, fmt, p, rest...);
        want += line;
    };
    // Indent 1 starts at two spaces, and each nesting level adds two more.
    add("  <table address=%p value_size=2 length=1 num_buckets=2>\n", (const void *)&t);
    add("    <bucket address=%p index=0 length=1>\n", (const void *)t.buckets);
    // The first entry sits 16 bytes into the bucket.
    add("      <entry address=%p index=0 key[0]=\"\">\n", (const void *)(t.buckets + 16));
    want += "        0x01, 0xab\n      </entry>\n    </bucket>\n";
    // Value size 2 pads to a 16-byte stride, so an entry is 48 bytes and a bucket 64. The second
    // bucket starts bucket_size bytes after the first.
    add("    <bucket address=%p index=1 length=0/>\n", (const void *)(t.buckets + t.bucket_size));
    want += "  </table>\n";
    EXPECT_EQ(dump(&t, 1), want);
    tq_timeline_table_deinit(&t, 0);
}

} // namespace
