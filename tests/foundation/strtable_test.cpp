/*
 * Tests the string-keyed and id-keyed hash tables: bucket sizing, growth as entries arrive,
 * overwrite and delete returning values, release of all buckets once the last entry goes, and the
 * debug dump format. name_hash reproduces the bucket choice the tests rely on, so colliding_names
 * can force three keys into one bucket of a 32-bucket table. Keys are passed with a length that
 * acts as a cap: text ends at its first NUL or at that length. A table needs init before use and
 * deinit at the end, and stays usable after clear.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "foundation/strtable.h"

namespace {

std::string dump_str(const tq_timeline_strtable *t, int indent)
{
    // open_memstream is POSIX: the dump goes into a growing buffer that is valid only after fclose
    // and must be released with free.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    tq_timeline_strtable_debug_dump(t, f, indent);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

std::string dump_id(const tq_timeline_idtable *t, int indent)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    tq_timeline_idtable_debug_dump(t, f, indent);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Multiplies by 65599 and adds each byte sign-extended, so bytes above 127 subtract. "a" gives 97,
// bucket 1 of 32, and the empty name gives 0.
uint32_t name_hash(const std::string &s)
{
    uint32_t h = 0;
    for (char c : s)
        h = h * 65599u + (uint32_t)(int32_t)(signed char)c;
    return h;
}

// Three names that share one bucket of a 32-bucket table.
std::vector<std::string> colliding_names()
{
    std::vector<std::vector<std::string>> by_bucket(32);
    // Tries "k0", "k1" and so on until one bucket holds three names; with 32 buckets this ends by
    // the 65th name.
    for (int i = 0;; i++) {
        char text[16];
        snprintf(text, sizeof text, "k%d", i);
        const std::string k = text;
        auto &b = by_bucket[name_hash(k) % 32];
        b.push_back(k);
        if (b.size() == 3)
            return b;
    }
}

TEST(Strtable, WantedBuckets)
{
    struct Case {
        int n, str, id;
    } cases[] = {
        {-1, 0, 0},
        {0, 0, 0},
        {1, 32, 16},
        {7, 32, 16},
        {8, 32, 16},
        {9, 64, 16},
        {10, 64, 16},
        {11, 64, 16},
        {12, 64, 32},
        {22, 128, 64},
        {715827882, 1073741824, 1073741824},
        {715827883, 1073741824, 1073741824},
        {2147483647, 1073741824, 1073741824},
    };
    // The rows show the string table wanting more room per entry than the id table: 9 entries
    // already need 64 string buckets, while the id table stays at 16 until 12. Non-positive counts
    // want none, and both cap at 2^30.
    for (const Case &c : cases) {
        EXPECT_EQ(tq_timeline_strtable_wanted_buckets(c.n), c.str) << c.n;
        EXPECT_EQ(tq_timeline_idtable_wanted_buckets(c.n), c.id) << c.n;
    }
}

TEST(Strtable, GrowthOverwriteAndRelease)
{
    tq_timeline_strtable t;
    tq_timeline_strtable_init(&t);
    EXPECT_EQ(t.num_buckets, 0);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "a", 1), TQ_TIMELINE_ERR_NOT_FOUND);
    for (int i = 0; i < 9; i++) {
        const std::string k = "param" + std::to_string(i);
        // The ninth insertion grows the table from 32 to 64 buckets; each set returns the value it
        // stored.
        ASSERT_EQ(tq_timeline_strtable_set(&t, k.c_str(), (int)k.size(), i * 10), i * 10);
        EXPECT_EQ(t.num_buckets, i < 8 ? 32 : 64);
    }
    // Setting a present key overwrites its value and leaves length at 9.
    EXPECT_EQ(tq_timeline_strtable_set(&t, "param3", 6, 7), 7);
    EXPECT_EQ(t.length, 9);
    for (int i = 0; i < 9; i++) {
        const std::string k = "param" + std::to_string(i);
        EXPECT_EQ(tq_timeline_strtable_get(&t, k.c_str(), 1024), i == 3 ? 7 : i * 10);
    }
    // Rehash answers the bucket count it ended with: 100 entries ask for 512.
    EXPECT_EQ(tq_timeline_strtable_rehash(&t, 3), 64); // never shrinks while it holds entries
    EXPECT_EQ(tq_timeline_strtable_rehash(&t, 100), 512);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "param8", 6), 80);
    for (int i = 0; i < 9; i++) {
        const std::string k = "param" + std::to_string(i);
        // Each delete returns the value it removed, so "param3" gives back its overwritten 7.
        EXPECT_EQ(tq_timeline_strtable_del(&t, k.c_str(), (int)k.size()), i == 3 ? 7 : i * 10);
    }
    // The last entry gone, the buckets go too; the next insertion starts small again.
    EXPECT_EQ(t.num_buckets, 0);
    EXPECT_EQ(t.buckets, nullptr);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "param0", 6), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_strtable_del(&t, "param0", 6), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_strtable_set(&t, "x", 1, 0), 0);
    EXPECT_EQ(t.num_buckets, 32);
    tq_timeline_strtable_clear(&t);
    EXPECT_EQ(t.length, 0);
    EXPECT_EQ(t.num_buckets, 0);
    EXPECT_EQ(tq_timeline_strtable_set(&t, "y", 1, 2), 2); // usable after clear
    tq_timeline_strtable_deinit(&t);
}

TEST(Strtable, KeyText)
{
    tq_timeline_strtable t;
    tq_timeline_strtable_init(&t);
    // A length of 3 stores only "abc"; lookups with length 3 then match any text that begins with
    // it, but a length of 6 reads "abcdef" and misses.
    EXPECT_EQ(tq_timeline_strtable_set(&t, "abcdef", 3, 1), 1); // stores "abc"
    EXPECT_EQ(tq_timeline_strtable_get(&t, "abc", 3), 1);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "abcxyz", 3), 1);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "abcdef", 6), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "ab", 2), TQ_TIMELINE_ERR_NOT_FOUND);
    char field[32] = "abc"; // looked up by the field's capacity
    // The array's capacity of 32 still finds "abc", because the text stops at the NUL.
    EXPECT_EQ(tq_timeline_strtable_get(&t, field, (int)sizeof field), 1);

    // nullptr, key_len 0 and "" are all the empty key.
    EXPECT_EQ(tq_timeline_strtable_get(&t, nullptr, 5), TQ_TIMELINE_ERR_NOT_FOUND);
    // Before any empty key is stored, a null key finds nothing; once one is stored, a length of 0
    // or below reads any text as that same empty key.
    EXPECT_EQ(tq_timeline_strtable_set(&t, nullptr, 0, 4), 4);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "", 10), 4);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "zzz", 0), 4);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "zzz", -1), 4);
    EXPECT_EQ(t.length, 2);
    int b = -2, pos = -2;
    // The empty key is stored with a null key pointer, and get_entry reports its bucket and
    // position through b and pos.
    tq_timeline_strtable_entry *e = tq_timeline_strtable_get_entry(&t, "", 0, &b, &pos);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, nullptr);
    EXPECT_EQ(b, 0); // the empty key hashes to 0
    EXPECT_EQ(pos, 0);

    // Negative values are rejected and nothing is stored.
    EXPECT_EQ(tq_timeline_strtable_set(&t, "neg", 3, -1), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "neg", 3), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_strtable_del(&t, "", 0), 4);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "", 0), TQ_TIMELINE_ERR_NOT_FOUND);
    tq_timeline_strtable_deinit(&t);
}

TEST(Strtable, BucketDeletionKeepsOrder)
{
    const std::vector<std::string> k = colliding_names();
    tq_timeline_strtable t;
    tq_timeline_strtable_init(&t);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(tq_timeline_strtable_set(&t, k[i].c_str(), 64, i), i);
    const int bucket = (int)(name_hash(k[0]) % 32);
    ASSERT_EQ(t.buckets[bucket].count, 3);

    // Deleting the middle entry shifts the later one down: k[2] moves from position 2 to 1, and
    // k[0] stays first.
    EXPECT_EQ(tq_timeline_strtable_del(&t, k[1].c_str(), 64), 1);
    int b = -1, pos = -1;
    EXPECT_NE(tq_timeline_strtable_get_entry(&t, k[0].c_str(), 64, &b, &pos), nullptr);
    EXPECT_EQ(b, bucket);
    EXPECT_EQ(pos, 0);
    EXPECT_NE(tq_timeline_strtable_get_entry(&t, k[2].c_str(), 64, &b, &pos), nullptr);
    EXPECT_EQ(pos, 1);

    // Down to one entry, the survivor moves inline.
    EXPECT_EQ(tq_timeline_strtable_del(&t, k[0].c_str(), 64), 0);
    // With one entry left, the bucket keeps it in its own entry field rather than in an array; new
    // keys then append after it.
    EXPECT_EQ(t.buckets[bucket].count, 1);
    EXPECT_EQ(std::string(t.buckets[bucket].entry.key), k[2]);
    EXPECT_EQ(tq_timeline_strtable_set(&t, k[1].c_str(), 64, 5), 5);
    EXPECT_EQ(tq_timeline_strtable_set(&t, k[0].c_str(), 64, 6), 6);
    EXPECT_EQ(tq_timeline_strtable_get(&t, k[2].c_str(), 64), 2);
    EXPECT_EQ(tq_timeline_strtable_get(&t, k[1].c_str(), 64), 5);
    EXPECT_EQ(tq_timeline_strtable_get(&t, k[0].c_str(), 64), 6);
    tq_timeline_strtable_deinit(&t);
}

TEST(Strtable, ManyNamesSurviveGrowth)
{
    tq_timeline_strtable t;
    tq_timeline_strtable_init(&t);
    // 2000 entries end in 8192 buckets, passing through every growth step on the way.
    for (int i = 0; i < 2000; i++) {
        const std::string k = "name/" + std::to_string(i * 7919);
        ASSERT_EQ(tq_timeline_strtable_set(&t, k.c_str(), 1024, i), i);
    }
    EXPECT_EQ(t.length, 2000);
    EXPECT_EQ(t.num_buckets, 8192);
    for (int i = 0; i < 2000; i++) {
        const std::string k = "name/" + std::to_string(i * 7919);
        ASSERT_EQ(tq_timeline_strtable_get(&t, k.c_str(), 1024), i);
    }
    tq_timeline_strtable_deinit(&t);
}

TEST(Strtable, KeysInTheReservedRoomSurviveRemovalAndGrowth)
{
    // Room for the first keys beside the buckets; the rest (and a key set again after its
    // removal) are copied on their own. Colliding keys put room keys in overflow arrays, and
    // growth moves every kind of key: every lookup must still answer, and releasing the
    // table frees what was allocated exactly once.
    const std::vector<std::string> collide = colliding_names();
    std::vector<std::string> keys = {collide[0], collide[1], "alpha", "beta-longer-than-sixteen-characters"};
    int room = 0;
    for (const std::string &k : keys)
        room += (int)k.size() + 1;
    tq_timeline_strtable t;
    tq_timeline_strtable_init(&t);
    // Reserving for no entries gives no buckets, and a second identical reserve answers the same
    // 32 without changing anything.
    EXPECT_EQ(tq_timeline_strtable_reserve(&t, 0, room), 0);
    EXPECT_EQ(tq_timeline_strtable_reserve(&t, (int)keys.size(), room), 32);
    EXPECT_EQ(tq_timeline_strtable_reserve(&t, (int)keys.size(), room), 32); // already there
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(tq_timeline_strtable_set(&t, keys[i].c_str(), 64, (int)i), (int)i);
    keys.push_back(collide[2]); // no room left: a copy of its own
    ASSERT_EQ(tq_timeline_strtable_set(&t, keys.back().c_str(), 64, 4), 4);
    // "alpha" is deleted and set again, so its text no longer lives in the reserved room.
    EXPECT_EQ(tq_timeline_strtable_del(&t, "alpha", 64), 2);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "alpha", 64), TQ_TIMELINE_ERR_NOT_FOUND);
    ASSERT_EQ(tq_timeline_strtable_set(&t, "alpha", 64, 2), 2);
    for (int i = 0; i < 40; i++) {
        keys.push_back("more/" + std::to_string(i));
        ASSERT_EQ(tq_timeline_strtable_set(&t, keys.back().c_str(), 64, (int)keys.size() - 1), (int)keys.size() - 1);
    }
    // 45 keys bring the table to 256 buckets.
    EXPECT_EQ(t.num_buckets, 256);
    EXPECT_EQ(t.length, (int)keys.size());
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(tq_timeline_strtable_get(&t, keys[i].c_str(), 64), (int)i) << keys[i];
    // Room asked of a table that holds keys keeps them.
    EXPECT_EQ(tq_timeline_strtable_reserve(&t, 100, 4096), 512);
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(tq_timeline_strtable_get(&t, keys[i].c_str(), 64), (int)i) << keys[i];
    ASSERT_EQ(tq_timeline_strtable_set(&t, "late", 64, 99), 99);
    EXPECT_EQ(tq_timeline_strtable_get(&t, "late", 64), 99);
    // The long key's text must still read whole in the dump after two growths.
    const std::string dump = dump_str(&t, 0);
    EXPECT_NE(dump.find("str=\"beta-longer-than-sixteen-characters\""), std::string::npos);
    for (const std::string &k : keys)
        tq_timeline_strtable_del(&t, k.c_str(), 64);
    // Buckets stay while "late" remains; deleting it, the last entry, frees them.
    EXPECT_EQ(t.num_buckets, 512);
    EXPECT_EQ(tq_timeline_strtable_del(&t, "late", 64), 99);
    EXPECT_EQ(t.num_buckets, 0);
    tq_timeline_strtable_deinit(&t);
}

TEST(Strtable, DebugDump)
{
    tq_timeline_strtable t;
    tq_timeline_strtable_init(&t);
    // Only buckets holding entries appear, nested two spaces deeper than their table after the
    // indent of the first line.
    EXPECT_EQ(dump_str(&t, 0), "<strtable num_buckets=0 length=0>\n</strtable>\n");
    tq_timeline_strtable_set(&t, "", 0, 3);
    tq_timeline_strtable_set(&t, "a", 1, 1); // 97 % 32 = bucket 1
    EXPECT_EQ(dump_str(&t, 1),
              " <strtable num_buckets=32 length=2>\n"
              "   <bucket index=0 length=1>\n"
              "     <entry len=0 str=\"\" index=3/>\n"
              "   </bucket>\n"
              "   <bucket index=1 length=1>\n"
              "     <entry len=1 str=\"a\" index=1/>\n"
              "   </bucket>\n"
              " </strtable>\n");
    tq_timeline_strtable_deinit(&t);
}

TEST(Idtable, SetGetDelete)
{
    tq_timeline_idtable t;
    tq_timeline_idtable_init(&t);
    // Negative ids give INVALID_ID, and negative values give INVALID_VALUE, even on an empty
    // table.
    EXPECT_EQ(tq_timeline_idtable_set(&t, -1, 0), TQ_TIMELINE_ERR_INVALID_ID);
    EXPECT_EQ(tq_timeline_idtable_set(&t, 5, -1), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_idtable_get(&t, -1), TQ_TIMELINE_ERR_INVALID_ID);
    EXPECT_EQ(tq_timeline_idtable_del(&t, -1), TQ_TIMELINE_ERR_INVALID_ID);
    EXPECT_EQ(tq_timeline_idtable_get(&t, 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(t.num_buckets, 0);

    // 1, 17 and 33 share a bucket of a 16-bucket table.
    for (int64_t id : {1, 17, 33})
        ASSERT_EQ(tq_timeline_idtable_set(&t, id, (int)id * 2), id * 2);
    EXPECT_EQ(t.num_buckets, 16);
    EXPECT_EQ(tq_timeline_idtable_set(&t, 17, 9), 9);
    EXPECT_EQ(t.length, 3);
    EXPECT_EQ(tq_timeline_idtable_del(&t, 17), 9);
    // After 17 is deleted, bucket 1 lists 1 and 33 in the order they were inserted.
    EXPECT_EQ(dump_id(&t, 0),
              "<idtable num_buckets=16 length=2>\n"
              "  <bucket index=1 length=2>\n"
              "    <entry id=1 index=2/>\n"
              "    <entry id=33 index=66/>\n"
              "  </bucket>\n"
              "</idtable>\n");

    for (int64_t id = 100; id < 108; id++)
        ASSERT_GE(tq_timeline_idtable_set(&t, id, 0), 0);
    EXPECT_EQ(t.length, 10);
    // The eleventh entry still fits 16 buckets, and the twelfth grows the table to 32, as
    // wanted_buckets(12) says; the large id checks that ids beyond 32 bits are kept.
    EXPECT_EQ(tq_timeline_idtable_set(&t, 9000000000000LL, 7), 7); // 11 entries
    EXPECT_EQ(t.num_buckets, 16);
    EXPECT_EQ(tq_timeline_idtable_set(&t, 108, 8), 8); // 12 entries
    EXPECT_EQ(t.num_buckets, 32);
    EXPECT_EQ(tq_timeline_idtable_get(&t, 9000000000000LL), 7);
    EXPECT_EQ(tq_timeline_idtable_get(&t, 33), 66);
    // Rehash to 1 keeps 32 buckets while 12 entries remain.
    EXPECT_EQ(tq_timeline_idtable_rehash(&t, 1), 32);

    tq_timeline_idtable_clear(&t);
    EXPECT_EQ(t.num_buckets, 0);
    EXPECT_EQ(tq_timeline_idtable_get(&t, 33), TQ_TIMELINE_ERR_NOT_FOUND);
    // Id 0 is valid, and removing the only entry frees the buckets again.
    EXPECT_EQ(tq_timeline_idtable_set(&t, 0, 0), 0);
    EXPECT_EQ(tq_timeline_idtable_del(&t, 0), 0);
    EXPECT_EQ(t.num_buckets, 0);
    tq_timeline_idtable_deinit(&t);
}

} // namespace
