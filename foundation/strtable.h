// Index tables: small hash tables that map a name (tq_timeline_strtable) or a
// non-negative 64-bit id (tq_timeline_idtable) to a non-negative int index into some other
// array. Both keep one entry inline in each bucket, grow only while they hold entries,
// release their buckets when the last entry goes, and never call back into their owner.
#ifndef TQ_FOUNDATION_STRTABLE_H
#define TQ_FOUNDATION_STRTABLE_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

struct tq_timeline_strtable_entry {
    int32_t key_len;
    int32_t index; // >= 0
    char *key;     // heap copy with its NUL; nullptr for the empty key
};
static_assert(std::is_trivially_copyable_v<tq_timeline_strtable_entry>, "entries move byte for byte");

struct tq_timeline_strtable_bucket {
    int32_t count;
    union {
        tq_timeline_strtable_entry entry;    // count 1
        tq_timeline_strtable_entry *entries; // count 2 or more
    };
};

struct tq_timeline_strtable {
    int32_t length;
    int32_t num_buckets; // 0 until the first insertion, afterwards a power of two
    tq_timeline_strtable_bucket *buckets;
};

struct tq_timeline_idtable_entry {
    int64_t id;    // >= 0
    int32_t index; // >= 0
};
static_assert(std::is_trivially_copyable_v<tq_timeline_idtable_entry>, "entries move byte for byte");

struct tq_timeline_idtable_bucket {
    int32_t count;
    union {
        tq_timeline_idtable_entry entry;
        tq_timeline_idtable_entry *entries;
    };
};

struct tq_timeline_idtable {
    int32_t length;
    int32_t num_buckets;
    tq_timeline_idtable_bucket *buckets;
};

// Keys: the text is the key's characters up to its first NUL but at most key_len of them;
// key_len <= 0 or a nullptr key mean the empty key, a valid key like any other. Pass the
// key's capacity or its length as key_len.

void tq_timeline_strtable_init(tq_timeline_strtable *table);
void tq_timeline_strtable_deinit(tq_timeline_strtable *table);
void tq_timeline_strtable_clear(tq_timeline_strtable *table);
// The index stored for key; -3 when absent.
int tq_timeline_strtable_get(const tq_timeline_strtable *table, const char *key, int key_len);
// Calls fn(entry) for every entry, in no particular order; fn must not change the table.
template <class F>
void tq_timeline_strtable_each(const tq_timeline_strtable *table, F fn)
{
    for (int b = 0; b < table->num_buckets; ++b) {
        const tq_timeline_strtable_bucket *bucket = &table->buckets[b];
        for (int k = 0; k < bucket->count; ++k)
            fn(bucket->count == 1 ? &bucket->entry : &bucket->entries[k]);
    }
}
// The matching entry or nullptr; its bucket and position in the bucket through the non-nullptr outs.
tq_timeline_strtable_entry *tq_timeline_strtable_get_entry(const tq_timeline_strtable *table, const char *key,
                                                           int key_len, int *out_bucket, int *out_pos);
// index; an existing key gets the new index. -20 when index < 0, -4 at 2147483647
// entries, -2 out of memory (table unchanged).
int tq_timeline_strtable_set(tq_timeline_strtable *table, const char *key, int key_len, int index);
// The index the removed entry held; -3 when absent.
int tq_timeline_strtable_del(tq_timeline_strtable *table, const char *key, int key_len);
// Grows to the bucket count wanted for n entries; the bucket count afterwards, or -2.
int tq_timeline_strtable_rehash(tq_timeline_strtable *table, int n);
// As rehash, with room beside the buckets for key_bytes more bytes of key text (each key's
// characters and its NUL), so that the keys set next need no allocation of their own. The
// bucket count afterwards (0 for n <= 0: nothing is reserved), or -2.
int tq_timeline_strtable_reserve(tq_timeline_strtable *table, int n, int key_bytes);
// 0 for n <= 0; 32 for n < 8; else the smallest power of two >= 4n, at most 1073741824.
int tq_timeline_strtable_wanted_buckets(int n);
// Tagged text dump; stream nullptr writes to standard output. 0.
int tq_timeline_strtable_debug_dump(const tq_timeline_strtable *table, FILE *stream, int indent);

void tq_timeline_idtable_init(tq_timeline_idtable *table);
void tq_timeline_idtable_deinit(tq_timeline_idtable *table);
void tq_timeline_idtable_clear(tq_timeline_idtable *table);
// The index stored for id; -30 when id < 0; -3 when absent.
int tq_timeline_idtable_get(const tq_timeline_idtable *table, int64_t id);
// index; -30 when id < 0, -20 when index < 0, -4 at 2147483647 entries, -2.
int tq_timeline_idtable_set(tq_timeline_idtable *table, int64_t id, int index);
// The index the removed entry held; -30 when id < 0; -3 when absent.
int tq_timeline_idtable_del(tq_timeline_idtable *table, int64_t id);
int tq_timeline_idtable_rehash(tq_timeline_idtable *table, int n);
// 0 for n <= 0; 16 for n <= 10; 1073741824 for n > 715827882; else the smallest power of
// two >= floor(1.5 n).
int tq_timeline_idtable_wanted_buckets(int n);
int tq_timeline_idtable_debug_dump(const tq_timeline_idtable *table, FILE *stream, int indent);

#endif
