// String-keyed hash table whose values, all of one fixed size, live inside the table's own
// memory. Values are copied in and out by value or through a copy callback and released
// through a free callback, like the array's elements. The bucket count grows by powers of
// two according to a load percentage and never shrinks.
//
// Memory layout: a bucket is a 16-byte header (entry count, overflow array) followed by
// its first entry inline; entries 2..count of a bucket live in the overflow array, kept at
// exactly count - 1 entries. An entry is a 32-byte header (hash, key length, 16-byte key
// area) followed by the value area at a 16-byte boundary. Keys under 16 characters live in
// the key area; longer ones on the heap, with the key area holding the pointer.
#ifndef TQ_FOUNDATION_TABLE_H
#define TQ_FOUNDATION_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

typedef uint32_t (*tq_timeline_table_hash_fn)(const char *key);
// Makes dst a copy of src; a negative result is a status code.
typedef int (*tq_timeline_table_copy_fn)(void *dst, const void *src, void *user);
// Releases what a value owns (never the value's bytes, which belong to the table).
typedef void (*tq_timeline_table_free_fn)(void *value, void *user);
// Writes one value for tq_timeline_table_debug_dump.
typedef void (*tq_timeline_table_dump_value_fn)(FILE *stream, int indent, const void *value);

// Flags of the operations.
enum : unsigned {
    // Copy byte for byte even when a copy callback is set.
    TQ_TIMELINE_TABLE_FLAG_RAW_COPY = 1u,
    // Do not call the free callback on removed or overwritten values.
    TQ_TIMELINE_TABLE_FLAG_NO_FREE = 2u,
    // tq_timeline_table_set leaves the value of an existing key alone.
    TQ_TIMELINE_TABLE_FLAG_KEEP_EXISTING = 4u,
};

#define TQ_TIMELINE_TABLE_ENTRY_SIZE 32
#define TQ_TIMELINE_TABLE_BUCKET_SIZE 16
// Highest bucket count that tq_timeline_table_wanted_buckets asks for.
#define TQ_TIMELINE_TABLE_ENTRY_BUCKET_LIMIT_ 16777216
// Compares whole keys when passed as key_len.
#define TQ_TIMELINE_TABLE_KEY_LEN_MAX 2147483647

struct tq_timeline_table_cfg {
    int32_t initial_buckets;        // bucket count at the first insertion, and the lowest ever
    int32_t max_buckets;            // highest bucket count
    int32_t load_percent;           // entries x 100 / load_percent buckets wanted
    tq_timeline_table_hash_fn hash; // nullptr: tq_timeline_table_default_hash
    tq_timeline_table_copy_fn copy; // nullptr: byte copies
    tq_timeline_table_free_fn free; // nullptr: nothing called
    void *user;                     // passed to both callbacks
};

#define TQ_TIMELINE_TALBE_CFG_DEFAULTS                     \
    {                                                      \
        8, 1048576, 50, nullptr, nullptr, nullptr, nullptr \
    }

struct tq_timeline_table {
    size_t value_size;         // the caller's value size (non-zero)
    size_t value_stride;       // value_size rounded up to a multiple of 16
    size_t entry_size;         // value_stride + TQ_TIMELINE_TABLE_ENTRY_SIZE
    size_t bucket_size;        // value_stride + TQ_TIMELINE_TABLE_ENTRY_SIZE + TQ_TIMELINE_TABLE_BUCKET_SIZE
    int32_t length;            // number of entries
    int32_t num_buckets;       // 0 until the first insertion, afterwards a power of two
    unsigned char *buckets;    // num_buckets x bucket_size bytes
    tq_timeline_table_cfg cfg; // normalised at init
};

// The 32-byte header of an entry; the value area follows it.
struct tq_timeline_table_entry {
    uint32_t hash;
    int32_t key_len; // characters stored
    union {
        char text[16]; // key and its NUL when the key is shorter than 16 characters
        char *heap;    // otherwise a heap copy of key_len + 1 bytes
    } key;
    unsigned char reserved_[8];
};
static_assert(sizeof(tq_timeline_table_entry) == TQ_TIMELINE_TABLE_ENTRY_SIZE, "entry header size");
static_assert(std::is_trivially_copyable_v<tq_timeline_table_entry>, "entries move byte for byte");

// The 16-byte header of a bucket; its first entry follows it inline.
struct tq_timeline_table_bucket {
    int32_t count;
    unsigned char *overflow; // entries 2..count, exactly count - 1 of them; nullptr when count <= 1
};
static_assert(sizeof(tq_timeline_table_bucket) == TQ_TIMELINE_TABLE_BUCKET_SIZE, "bucket header size");
static_assert(std::is_trivially_copyable_v<tq_timeline_table_bucket>, "buckets move byte for byte");

struct tq_timeline_table_iter {
    int32_t bucket;
    int32_t index;
};

// h = h x 65599 + c over the key's bytes (signed), 32-bit wrap-around.
uint32_t tq_timeline_table_default_hash(const char *key);

// 0; -2 when value_size is 0. Copies and normalises cfg (nullptr: the defaults); no buckets yet.
int tq_timeline_table_init(tq_timeline_table *table, size_t value_size, const tq_timeline_table_cfg *cfg);
// dst becomes a copy of src (same cfg, bucket count and entry positions); the number of
// entries copied, or -2 (value size 0, key copy), -1 (bucket or overflow array), or a copy
// callback's error, with dst left without buckets.
int tq_timeline_table_init_copy(tq_timeline_table *dst, unsigned flags, const tq_timeline_table *src);
// Frees every value (unless flag 2), heap keys, overflow arrays and the bucket array.
void tq_timeline_table_deinit(tq_timeline_table *table, unsigned flags);
// Like deinit for the entries, but the (emptied) bucket array stays.
void tq_timeline_table_clear(tq_timeline_table *table, unsigned flags);

// 1 found (value copied to out unless out is nullptr), 0 not found, or a copy callback's error.
int tq_timeline_table_get(const tq_timeline_table *table, unsigned flags, const char *key, int key_len, void *out);
// 1 stored, 0 kept (flag 4 and the key exists), or -2, -666 or a copy callback's error.
// A nullptr value zero-fills the value area.
int tq_timeline_table_set(tq_timeline_table *table, unsigned flags, const char *key, int key_len, const void *value);
// 1 removed, 0 not found, -2 when the overflow array cannot be shrunk (the entry is gone).
int tq_timeline_table_del(tq_timeline_table *table, unsigned flags, const char *key, int key_len);
// Sets every entry of src into dst in src's iteration order; the number for which set
// returned 1, or the first error.
int tq_timeline_table_merge(tq_timeline_table *dst, unsigned flags, const tq_timeline_table *src);

int tq_timeline_table_get_length(const tq_timeline_table *table);
int tq_timeline_table_get_num_buckets(const tq_timeline_table *table);

// Iteration: buckets from 0 upwards, in each bucket the inline entry then the overflow
// entries. Adding an entry invalidates the iterator. The outs may be nullptr.
bool tq_timeline_table_iter_first(const tq_timeline_table *table, tq_timeline_table_iter *iter, const char **out_key,
                                  void **out_value);
bool tq_timeline_table_iter_next(const tq_timeline_table *table, tq_timeline_table_iter *iter, const char **out_key,
                                 void **out_value);

// The entry for key, or nullptr; reports the key's hash, its bucket (-1 without buckets) and
// the entry's index in the bucket (-1 when absent) through the non-nullptr outs.
tq_timeline_table_entry *tq_timeline_table_find_entry(const tq_timeline_table *table, const char *key, int key_len,
                                                      uint32_t *out_hash, int *out_bucket, int *out_index);
// The entry at that position, or nullptr when either is out of range.
tq_timeline_table_entry *tq_timeline_table_get_entry(const tq_timeline_table *table, int bucket, int index);
// 0 when the key exists, 1 when a new entry was made (its value area uninitialised), or
// -2 / -666. Hash, bucket, index and entry are reported through the non-nullptr outs.
int tq_timeline_table_create_entry(tq_timeline_table *table, const char *key, int key_len, uint32_t *out_hash,
                                   int *out_bucket, int *out_index, tq_timeline_table_entry **out_entry);
// Removes the entry at that position without the free callback; 1, 0 for an invalid
// position, -2 when the overflow array cannot be shrunk.
int tq_timeline_table_del_entry(tq_timeline_table *table, int bucket, int index);

const char *tq_timeline_table_entry_get_key(const tq_timeline_table_entry *entry);
void *tq_timeline_table_entry_get_value(tq_timeline_table_entry *entry);
const void *tq_timeline_table_entry_get_value_const(const tq_timeline_table_entry *entry);

// The bucket count that count entries want at the given load percent.
int tq_timeline_table_wanted_buckets(int count, int load_percent);
// 1 when the bucket array was replaced or released, 0 when nothing changed, -2.
int tq_timeline_table_rehash(tq_timeline_table *table, int n);
// Entries that are not the first of their bucket.
int tq_timeline_table_count_collisions(const tq_timeline_table *table);
// Bytes held by buckets, overflow arrays and heap keys.
size_t tq_timeline_table_get_memsize(const tq_timeline_table *table);
// Writes the table as tagged text to stream (nullptr: standard output); 0.
int tq_timeline_table_debug_dump(const tq_timeline_table *table, FILE *stream, int indent,
                                 tq_timeline_table_dump_value_fn dump_value);

#endif
