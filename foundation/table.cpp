/*
 * A string-keyed hash table whose fixed-size values are stored inside its own memory, with
 * optional hash, copy and free callbacks taken from the configuration. Buckets are one
 * power-of-two-sized array; each bucket holds a header and its first entry inline, and any further
 * entries in a separately allocated overflow array. Keys shorter than 16 characters sit in the
 * entry header, longer ones in a heap copy owned by the entry. No buckets exist until the first
 * insert, which grows the array by load percentage through tq_timeline_table_rehash; entries only
 * move by byte copy, so pointers into the table last only until the next insert, delete or rehash.
 */
#include "foundation/table.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/text.h"

namespace {

// Largest bucket count round_pow2_ returns (2 to the power 30), so the count and bucket masks stay
// within int32_t.
constexpr int32_t k_bucket_cap = 1073741824;
// Upper bound for the length argument when comparing or copying keys.
constexpr int32_t k_key_len_cap = 2147483646;
// Keys shorter than this live inside the entry header.
constexpr int32_t k_inline_key = 16;
// Keeps value stride x bucket count far from overflowing a size_t.
constexpr size_t k_value_size_max = (size_t)1 << 30;

// Smallest power of two >= v (v >= 1), at most 1073741824.
int32_t round_pow2_(int64_t v)
{
    // Above half the cap the answer is the cap itself, so the doubling below never passes 2 to the
    // power 29. Inputs of 1 or less give 1; for example 5 gives 8 and 8 gives 8.
    if (v > k_bucket_cap / 2)
        return k_bucket_cap;
    int32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// Fills in defaults for the non-positive fields (8 initial buckets, 1048576 at most, 50 percent
// load), rounds both counts to powers of two and keeps initial no larger than max; for example
// initial 20 and max 10 become 16 and 16.
void normalise_cfg_(tq_timeline_table_cfg *cfg)
{
    cfg->initial_buckets = cfg->initial_buckets <= 0 ? 8 : round_pow2_(cfg->initial_buckets);
    cfg->max_buckets = cfg->max_buckets <= 0 ? 1048576 : round_pow2_(cfg->max_buckets);
    if (cfg->load_percent <= 0)
        cfg->load_percent = 50;
    if (cfg->max_buckets < cfg->initial_buckets)
        cfg->initial_buckets = cfg->max_buckets;
}

// A non-positive key_len gives 0, so strncmp and strnlen below compare or copy no characters.
size_t key_cap_(int key_len)
{
    if (key_len <= 0)
        return 0;
    return (size_t)(key_len < k_key_len_cap ? key_len : k_key_len_cap);
}

uint32_t hash_key_(const tq_timeline_table *table, const char *key)
{
    return table->cfg.hash ? table->cfg.hash(key) : tq_timeline_table_default_hash(key);
}

// Buckets are bucket_size bytes apart: a bucket header, then one whole entry (header plus value
// stride).
tq_timeline_table_bucket *bucket_(const tq_timeline_table *table, int b)
{
    return reinterpret_cast<tq_timeline_table_bucket *>(table->buckets + (size_t)b * table->bucket_size);
}

// Index 0 is the entry stored inline after the bucket header; index i from 1 is slot i - 1 of the
// overflow array, which therefore holds count - 1 entries.
tq_timeline_table_entry *entry_in_(const tq_timeline_table *table, tq_timeline_table_bucket *bk, int i)
{
    if (i == 0)
        return reinterpret_cast<tq_timeline_table_entry *>(reinterpret_cast<unsigned char *>(bk) +
                                                           TQ_TIMELINE_TABLE_BUCKET_SIZE);
    return reinterpret_cast<tq_timeline_table_entry *>(bk->overflow + (size_t)(i - 1) * table->entry_size);
}

// Values begin right after the entry header; their stride is a multiple of 16 bytes.
unsigned char *value_of_(tq_timeline_table_entry *e)
{
    return reinterpret_cast<unsigned char *>(e) + TQ_TIMELINE_TABLE_ENTRY_SIZE;
}

// key_len decides where the key lives, the same test tq_timeline_table_entry_get_key uses.
void release_key_(tq_timeline_table_entry *e)
{
    if (e->key_len >= k_inline_key)
        std::free(e->key.heap);
}

void free_value_(const tq_timeline_table *table, tq_timeline_table_entry *e)
{
    if (table->cfg.free)
        table->cfg.free(value_of_(e), table->cfg.user);
}

// Appends the entry bytes to bucket bk of a bucket array, one overflow slot larger each time.
int append_to_bucket_(const tq_timeline_table *table, tq_timeline_table_bucket *bk, const void *entry_bytes)
{
    // A bucket with count entries needs count overflow slots after this append; a bucket with none
    // uses only its inline slot and allocates nothing.
    if (bk->count > 0) {
        void *p = std::realloc(bk->overflow, (size_t)bk->count * table->entry_size);
        if (!p)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        bk->overflow = static_cast<unsigned char *>(p);
    }
    std::memcpy(entry_in_(table, bk, bk->count), entry_bytes, table->entry_size);
    bk->count++;
    return 0;
}

// Releases every entry of bucket b (values through the free callback when free_values),
// leaving it empty.
void tq_timeline_table_bucket_deinit_(tq_timeline_table *table, int b, bool free_values)
{
    // Keys are released for every entry; values only when asked, since rehash-style teardowns hand
    // their values on elsewhere.
    tq_timeline_table_bucket *bk = bucket_(table, b);
    for (int i = 0; i < bk->count; i++) {
        tq_timeline_table_entry *e = entry_in_(table, bk, i);
        if (free_values)
            free_value_(table, e);
        release_key_(e);
    }
    std::free(bk->overflow);
    bk->overflow = nullptr;
    bk->count = 0;
}

// Bucket and index are set to -1 first; the bucket is still reported when the key is absent, so a
// caller learns where it would go.
tq_timeline_table_entry *tq_timeline_table_find_entry_(const tq_timeline_table *table, const char *key, int key_len,
                                                       uint32_t hash, int *out_bucket, int *out_index)
{
    *out_bucket = -1;
    *out_index = -1;
    if (table->num_buckets <= 0)
        return nullptr;
    // The count is a power of two, so masking picks the low bits: hash 0x2A with 8 buckets gives
    // bucket 2.
    const int b = (int)(hash & (uint32_t)(table->num_buckets - 1));
    *out_bucket = b;
    const size_t cap = key_cap_(key_len);
    tq_timeline_table_bucket *bk = bucket_(table, b);
    for (int i = 0; i < bk->count; i++) {
        tq_timeline_table_entry *e = entry_in_(table, bk, i);
        // The hash is compared first and the text only over the first cap characters, stopping
        // earlier at a NUL.
        if (e->hash == hash && std::strncmp(tq_timeline_table_entry_get_key(e), key, cap) == 0) {
            *out_index = i;
            return e;
        }
    }
    return nullptr;
}

// Removes entry i of bucket b without touching its value; callers free the value first when they
// want to. 1 when removed, 0 for a position that does not exist.
int tq_timeline_table_del_entry_(tq_timeline_table *table, int b, int i)
{
    if (b < 0 || b >= table->num_buckets)
        return 0;
    tq_timeline_table_bucket *bk = bucket_(table, b);
    if (i < 0 || i >= bk->count)
        return 0;
    tq_timeline_table_entry *e = entry_in_(table, bk, i);
    release_key_(e);
    const int last = bk->count - 1;
    // The last entry is moved into the hole, so the order of a bucket changes and the last entry's
    // index becomes i.
    if (i != last)
        std::memcpy(e, entry_in_(table, bk, last), table->entry_size);
    bk->count--;
    table->length--;
    // With one entry or none left, only the inline slot is in use and the overflow array is
    // released.
    if (bk->count <= 1) {
        std::free(bk->overflow);
        bk->overflow = nullptr;
        return 1;
    }
    // By this point the entry is already removed, so a negative result here still means the table
    // has one entry fewer.
    void *p = std::realloc(bk->overflow, (size_t)(bk->count - 1) * table->entry_size);
    if (!p)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY; // the larger old block stays in use
    bk->overflow = static_cast<unsigned char *>(p);
    return 1;
}

// The key of a new entry: kept in the entry when it is short, else in a copy of its own.
int init_key_(tq_timeline_table_entry *ne, const char *key, int key_len, uint32_t hash)
{
    // The stored length is the real text length up to the cap, so a key_len larger than the key is
    // harmless for a NUL-terminated key.
    const size_t len = strnlen(key, key_cap_(key_len));
    ne->hash = hash;
    ne->key_len = (int32_t)len;
    // Fifteen characters or fewer are copied with their NUL into the header; for example "gain"
    // stays inline, a 16-character key goes to the heap.
    if (len < (size_t)k_inline_key) {
        std::memcpy(ne->key.text, key, len);
        ne->key.text[len] = '\0';
        return 0;
    }
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    std::memcpy(copy, key, len);
    copy[len] = '\0';
    ne->key.heap = copy;
    return 0;
}

// Buckets enough for one entry more, within the configured bounds.
int grow_for_one_(tq_timeline_table *table)
{
    // For example length 4 at 50 percent asks 5 * 100 / 50 = 10, rounded to 16 buckets, then
    // clamped to the configured bounds.
    int wanted = tq_timeline_table_wanted_buckets(table->length + 1, table->cfg.load_percent);
    if (wanted < table->cfg.initial_buckets)
        wanted = table->cfg.initial_buckets;
    else if (wanted > table->cfg.max_buckets)
        wanted = table->cfg.max_buckets;
    // Only ever grow here: a larger count set by an explicit rehash stays.
    if (wanted > table->num_buckets) {
        const int r = tq_timeline_table_rehash(table, wanted);
        if (r < 0)
            return r;
    }
    // Reached only if a rehash reported success yet left no buckets, which the clamping above
    // rules out.
    if (table->num_buckets <= 0) {
        tq_timeline_logger_critical(&TQ_DEFAULT_LOG, "tq_timeline_table_create_entry_", __LINE__,
                                    "Bug! Rehash should never return zero when adding an entry.");
        return TQ_TIMELINE_ERR_BUG;
    }
    return 0;
}

// Finds key or adds an entry for it with an uninitialised value. 0 with the existing entry's
// place, 1 with the new one's, negative on failure with the table unchanged.
int tq_timeline_table_create_entry_(tq_timeline_table *table, const char *key, int key_len, uint32_t *out_hash,
                                    int *out_bucket, int *out_index, tq_timeline_table_entry **out_entry)
{
    const uint32_t hash = hash_key_(table, key);
    int b = -1;
    int i = -1;
    tq_timeline_table_entry *found = tq_timeline_table_find_entry_(table, key, key_len, hash, &b, &i);
    *out_hash = hash;
    if (found) {
        *out_bucket = b;
        *out_index = i;
        *out_entry = found;
        return 0;
    }
    // Length is an int, so one more entry would overflow the count.
    if (table->length >= INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;

    // The new header is built on the stack first, so the key copy can fail before the table is
    // touched.
    alignas(16) unsigned char bytes[TQ_TIMELINE_TABLE_ENTRY_SIZE] = {};
    tq_timeline_table_entry *ne = reinterpret_cast<tq_timeline_table_entry *>(bytes);
    int r = init_key_(ne, key, key_len, hash);
    if (r < 0)
        return r;
    // The key is prepared before growing so a failed rehash only has to release it again.
    if ((r = grow_for_one_(table)) < 0) {
        release_key_(ne);
        return r;
    }

    // The rehash may have changed the bucket count, so the bucket found before growing is stale
    // and the mask is applied again.
    b = (int)(hash & (uint32_t)(table->num_buckets - 1));
    tq_timeline_table_bucket *bk = bucket_(table, b);
    // The value area beyond the header is left as the allocation gives it.
    if (bk->count > 0) {
        void *p = std::realloc(bk->overflow, (size_t)bk->count * table->entry_size);
        if (!p) {
            release_key_(ne);
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        }
        bk->overflow = static_cast<unsigned char *>(p);
    }
    tq_timeline_table_entry *e = entry_in_(table, bk, bk->count);
    std::memcpy(e, bytes, TQ_TIMELINE_TABLE_ENTRY_SIZE);
    *out_bucket = b;
    *out_index = bk->count;
    *out_entry = e;
    bk->count++;
    table->length++;
    return 1;
}

// Copies one entry of src into the (uninitialised) place de of dst.
int tq_timeline_table_entry_init_copy_(const tq_timeline_table *dst, unsigned flags, tq_timeline_table_entry *de,
                                       const tq_timeline_table_entry *se)
{
    const char *text = tq_timeline_table_entry_get_key(se);
    // The source key is copied whole, whatever key_len the source entry was created with.
    const size_t len = std::strlen(text);
    de->hash = se->hash;
    de->key_len = (int32_t)len;
    if (len < (size_t)k_inline_key) {
        std::memcpy(de->key.text, text, len + 1);
    } else {
        char *copy = static_cast<char *>(std::malloc(len + 1));
        if (!copy)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        std::memcpy(copy, text, len + 1);
        de->key.heap = copy;
    }
    const void *sv = tq_timeline_table_entry_get_value_const(se);
    void *dv = value_of_(de);
    // The destination's copy callback is used unless the raw-copy flag asks for plain bytes.
    if (dst->cfg.copy && !(flags & TQ_TIMELINE_TABLE_FLAG_RAW_COPY)) {
        const int r = dst->cfg.copy(dv, sv, dst->cfg.user);
        if (r < 0) {
            release_key_(de);
            return r;
        }
    } else {
        std::memcpy(dv, sv, dst->value_size);
    }
    return 0;
}

// Copies a value in through the copy callback (unless flag 1) or as bytes; a nullptr value
// zero-fills, since there is nothing to copy from.
int copy_value_in_(const tq_timeline_table *table, unsigned flags, tq_timeline_table_entry *e, const void *value)
{
    void *dv = value_of_(e);
    if (!value) {
        std::memset(dv, 0, table->value_size);
        return 0;
    }
    if (table->cfg.copy && !(flags & TQ_TIMELINE_TABLE_FLAG_RAW_COPY)) {
        const int r = table->cfg.copy(dv, value, table->cfg.user);
        // The value area is zero-filled on a failed copy so it holds no half-copied state.
        if (r < 0) {
            std::memset(dv, 0, table->value_size);
            return r;
        }
        return 0;
    }
    std::memcpy(dv, value, table->value_size);
    return 0;
}

// %*c pads a single space to width depth, printing exactly depth spaces.
void indent_(FILE *f, int depth)
{
    if (depth > 0)
        std::fprintf(f, "%*c", depth, ' ');
}

} // namespace

uint32_t tq_timeline_table_default_hash(const char *key)
{
    return tq_timeline_string_hash_sbdm(key);
}

// Sets up an empty table without allocating; buckets appear on the first insert. Rejects a zero
// value size or one above 2 to the power 30 with the out-of-memory code.
int tq_timeline_table_init(tq_timeline_table *table, size_t value_size, const tq_timeline_table_cfg *cfg)
{
    if (value_size == 0 || value_size > k_value_size_max)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const tq_timeline_table_cfg defaults = TQ_TIMELINE_TALBE_CFG_DEFAULTS;
    table->value_size = value_size;
    // Values are padded to 16 bytes: value_size 20 gives a stride of 32, and entry_size is that
    // plus the entry header.
    table->value_stride = (value_size + 15) & ~(size_t)15;
    table->entry_size = table->value_stride + TQ_TIMELINE_TABLE_ENTRY_SIZE;
    table->bucket_size = table->value_stride + TQ_TIMELINE_TABLE_ENTRY_SIZE + TQ_TIMELINE_TABLE_BUCKET_SIZE;
    table->length = 0;
    table->num_buckets = 0;
    table->buckets = nullptr;
    // Without cfg the default configuration is used; either way it is normalised.
    table->cfg = cfg ? *cfg : defaults;
    normalise_cfg_(&table->cfg);
    return 0;
}

// Makes dst an independent copy of src with the same bucket count, so every entry lands in the
// same bucket and index and no rehash is needed. Returns the number of entries copied, or negative
// with dst left empty.
int tq_timeline_table_init_copy(tq_timeline_table *dst, unsigned flags, const tq_timeline_table *src)
{
    if (src->value_size == 0 || dst == src)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    dst->value_size = src->value_size;
    dst->value_stride = src->value_stride;
    dst->entry_size = src->entry_size;
    dst->bucket_size = src->bucket_size;
    dst->cfg = src->cfg;
    normalise_cfg_(&dst->cfg);
    dst->length = 0;
    dst->num_buckets = 0;
    dst->buckets = nullptr;
    // An src without buckets leaves dst empty but initialised.
    if (src->num_buckets <= 0)
        return 0;

    // calloc leaves every bucket with count 0 and no overflow, which the cleanup below relies on.
    dst->buckets = static_cast<unsigned char *>(std::calloc((size_t)src->num_buckets, src->bucket_size));
    if (!dst->buckets)
        return TQ_TIMELINE_ERR_GENERIC;
    dst->num_buckets = src->num_buckets;
    int err = 0;
    for (int b = 0; b < src->num_buckets && err == 0; b++) {
        tq_timeline_table_bucket *sb = bucket_(src, b);
        tq_timeline_table_bucket *db = bucket_(dst, b);
        // The overflow array is allocated once at its final size: count - 1 slots.
        if (sb->count > 1) {
            db->overflow = static_cast<unsigned char *>(std::malloc((size_t)(sb->count - 1) * dst->entry_size));
            if (!db->overflow) {
                err = TQ_TIMELINE_ERR_GENERIC;
                break;
            }
        }
        for (int i = 0; i < sb->count; i++) {
            err = tq_timeline_table_entry_init_copy_(dst, flags, entry_in_(dst, db, i), entry_in_(src, sb, i));
            if (err < 0)
                break;
            // count grows only after an entry is copied, so the cleanup releases exactly the
            // entries that exist.
            db->count = i + 1;
        }
    }
    // Values in dst came from the copy, so they are freed through the callback before the array
    // goes.
    if (err < 0) {
        for (int b = 0; b < dst->num_buckets; b++)
            tq_timeline_table_bucket_deinit_(dst, b, true);
        std::free(dst->buckets);
        dst->buckets = nullptr;
        dst->num_buckets = 0;
        return err;
    }
    // The result is the entry count, so success with an empty src returns 0.
    dst->length = src->length;
    return dst->length;
}

// Clears the table and releases its bucket array; value_size and configuration stay, so later
// inserts allocate again.
void tq_timeline_table_deinit(tq_timeline_table *table, unsigned flags)
{
    if (!table)
        return;
    tq_timeline_table_clear(table, flags);
    std::free(table->buckets);
    table->buckets = nullptr;
    table->num_buckets = 0;
}

// Empties every bucket but keeps the bucket array at its current size. Values go through the free
// callback unless the no-free flag is set.
void tq_timeline_table_clear(tq_timeline_table *table, unsigned flags)
{
    if (!table)
        return;
    const bool free_values = !(flags & TQ_TIMELINE_TABLE_FLAG_NO_FREE);
    for (int b = 0; b < table->num_buckets; b++)
        tq_timeline_table_bucket_deinit_(table, b, free_values);
    table->length = 0;
}

// 1 when key is present, 0 when absent, negative when the copy callback fails.
int tq_timeline_table_get(const tq_timeline_table *table, unsigned flags, const char *key, int key_len, void *out)
{
    if (table->num_buckets <= 0)
        return 0;
    int b = -1;
    int i = -1;
    tq_timeline_table_entry *e = tq_timeline_table_find_entry_(table, key, key_len, hash_key_(table, key), &b, &i);
    if (!e)
        return 0;
    // A nullptr out only tests for presence.
    if (!out)
        return 1;
    if (table->cfg.copy && !(flags & TQ_TIMELINE_TABLE_FLAG_RAW_COPY)) {
        const int r = table->cfg.copy(out, value_of_(e), table->cfg.user);
        if (r < 0)
            return r;
    } else {
        std::memcpy(out, value_of_(e), table->value_size);
    }
    return 1;
}

// Stores a copy of value under key. 1 when stored, 0 when the keep-existing flag left an existing
// value alone, negative on failure.
int tq_timeline_table_set(tq_timeline_table *table, unsigned flags, const char *key, int key_len, const void *value)
{
    uint32_t hash = 0;
    int b = -1;
    int i = -1;
    tq_timeline_table_entry *e = nullptr;
    const int created = tq_timeline_table_create_entry_(table, key, key_len, &hash, &b, &i, &e);
    if (created < 0)
        return created;
    if (created == 0) {
        if (flags & TQ_TIMELINE_TABLE_FLAG_KEEP_EXISTING)
            return 0;
        // The old value is freed before the new one is copied over it, unless the no-free flag
        // says the caller still owns it.
        if (!(flags & TQ_TIMELINE_TABLE_FLAG_NO_FREE))
            free_value_(table, e);
    }
    // When copying into an existing entry fails, the old value is already gone and the entry keeps
    // a zero-filled value.
    const int r = copy_value_in_(table, flags, e, value);
    if (r < 0) {
        // A failed insert must leave nothing that later reads as found.
        if (created == 1)
            tq_timeline_table_del_entry_(table, b, i);
        return r;
    }
    return 1;
}

// Removes key and its value. 0 when absent, 1 when removed, negative only when shrinking the
// overflow array fails after removal.
int tq_timeline_table_del(tq_timeline_table *table, unsigned flags, const char *key, int key_len)
{
    if (table->num_buckets <= 0)
        return 0;
    int b = -1;
    int i = -1;
    tq_timeline_table_entry *e = tq_timeline_table_find_entry_(table, key, key_len, hash_key_(table, key), &b, &i);
    if (!e)
        return 0;
    if (!(flags & TQ_TIMELINE_TABLE_FLAG_NO_FREE))
        free_value_(table, e);
    return tq_timeline_table_del_entry_(table, b, i);
}

// Sets every entry of src into dst with the same flags and returns how many were stored; entries
// kept through the keep-existing flag are not counted.
int tq_timeline_table_merge(tq_timeline_table *dst, unsigned flags, const tq_timeline_table *src)
{
    // Merging a table into itself would copy every value onto itself (after freeing it).
    if (dst == src)
        return (flags & TQ_TIMELINE_TABLE_FLAG_KEEP_EXISTING) ? 0 : src->length;
    tq_timeline_table_iter it;
    const char *key = nullptr;
    void *value = nullptr;
    int stored = 0;
    // Values are passed as pointers into src's storage, so dst's copy callback copies them.
    for (bool ok = tq_timeline_table_iter_first(src, &it, &key, &value); ok;
         ok = tq_timeline_table_iter_next(src, &it, &key, &value)) {
        // The key length limit makes each key compare and copy in full.
        const int r = tq_timeline_table_set(dst, flags, key, TQ_TIMELINE_TABLE_KEY_LEN_MAX, value);
        // The first error stops the merge; entries already stored stay in dst.
        if (r < 0)
            return r;
        if (r == 1)
            stored++;
    }
    return stored;
}

int tq_timeline_table_get_length(const tq_timeline_table *table)
{
    return table->length;
}

int tq_timeline_table_get_num_buckets(const tq_timeline_table *table)
{
    return table->num_buckets;
}

namespace {

// The key and value pointers point into the table's storage, valid until the next insert, delete
// or rehash.
bool report_(const tq_timeline_table *table, const tq_timeline_table_iter *iter, const char **out_key, void **out_value)
{
    tq_timeline_table_entry *e = entry_in_(table, bucket_(table, iter->bucket), iter->index);
    if (out_key)
        *out_key = tq_timeline_table_entry_get_key(e);
    if (out_value)
        *out_value = value_of_(e);
    return true;
}

// Positions iter at entry 0 of the first non-empty bucket from from onward. At the end it parks
// bucket at num_buckets so a later next also returns false.
bool seek_bucket_(const tq_timeline_table *table, tq_timeline_table_iter *iter, int from, const char **out_key,
                  void **out_value)
{
    for (int b = from; b < table->num_buckets; b++) {
        if (bucket_(table, b)->count > 0) {
            iter->bucket = b;
            iter->index = 0;
            return report_(table, iter, out_key, out_value);
        }
    }
    iter->bucket = table->num_buckets;
    iter->index = 0;
    return false;
}

} // namespace

// Visits entries in bucket order, then index order; the order has no relation to insertion.
bool tq_timeline_table_iter_first(const tq_timeline_table *table, tq_timeline_table_iter *iter, const char **out_key,
                                  void **out_value)
{
    return seek_bucket_(table, iter, 0, out_key, out_value);
}

bool tq_timeline_table_iter_next(const tq_timeline_table *table, tq_timeline_table_iter *iter, const char **out_key,
                                 void **out_value)
{
    // An iterator past the end, or one from a table that has since shrunk its bucket count, ends
    // the walk.
    if (iter->bucket < 0 || iter->bucket >= table->num_buckets || iter->index < 0)
        return false;
    const tq_timeline_table_bucket *bk = bucket_(table, iter->bucket);
    if (iter->index + 1 < bk->count) {
        iter->index++;
        return report_(table, iter, out_key, out_value);
    }
    return seek_bucket_(table, iter, iter->bucket + 1, out_key, out_value);
}

// Like the internal lookup, but every out pointer is optional. The bucket is -1 only when the
// table has no buckets.
tq_timeline_table_entry *tq_timeline_table_find_entry(const tq_timeline_table *table, const char *key, int key_len,
                                                      uint32_t *out_hash, int *out_bucket, int *out_index)
{
    const uint32_t hash = hash_key_(table, key);
    int b = -1;
    int i = -1;
    tq_timeline_table_entry *e = tq_timeline_table_find_entry_(table, key, key_len, hash, &b, &i);
    if (out_hash)
        *out_hash = hash;
    if (out_bucket)
        *out_bucket = b;
    if (out_index)
        *out_index = i;
    return e;
}

// The entry at a position given by find or create, or nullptr for a position outside the table.
tq_timeline_table_entry *tq_timeline_table_get_entry(const tq_timeline_table *table, int bucket, int index)
{
    if (bucket < 0 || bucket >= table->num_buckets)
        return nullptr;
    tq_timeline_table_bucket *bk = bucket_(table, bucket);
    if (index < 0 || index >= bk->count)
        return nullptr;
    return entry_in_(table, bk, index);
}

// As tq_timeline_table_create_entry_, with optional out pointers written only on success. A new
// entry's value is uninitialised, so the caller fills it before anything reads it.
int tq_timeline_table_create_entry(tq_timeline_table *table, const char *key, int key_len, uint32_t *out_hash,
                                   int *out_bucket, int *out_index, tq_timeline_table_entry **out_entry)
{
    uint32_t hash = 0;
    int b = -1;
    int i = -1;
    tq_timeline_table_entry *e = nullptr;
    const int r = tq_timeline_table_create_entry_(table, key, key_len, &hash, &b, &i, &e);
    if (r < 0)
        return r;
    if (out_hash)
        *out_hash = hash;
    if (out_bucket)
        *out_bucket = b;
    if (out_index)
        *out_index = i;
    if (out_entry)
        *out_entry = e;
    return r;
}

int tq_timeline_table_del_entry(tq_timeline_table *table, int bucket, int index)
{
    return tq_timeline_table_del_entry_(table, bucket, index);
}

// key_len decides whether the inline text or the heap copy is returned.
const char *tq_timeline_table_entry_get_key(const tq_timeline_table_entry *entry)
{
    return entry->key_len >= k_inline_key ? entry->key.heap : entry->key.text;
}

void *tq_timeline_table_entry_get_value(tq_timeline_table_entry *entry)
{
    return value_of_(entry);
}

const void *tq_timeline_table_entry_get_value_const(const tq_timeline_table_entry *entry)
{
    return reinterpret_cast<const unsigned char *>(entry) + TQ_TIMELINE_TABLE_ENTRY_SIZE;
}

// Bucket count that keeps count entries at or under load_percent percent per bucket, as a power of
// two. 0 for no entries; a non-positive percentage means 50.
int tq_timeline_table_wanted_buckets(int count, int load_percent)
{
    if (count <= 0)
        return 0;
    // Counts near the limit skip the arithmetic and get the limit itself.
    if (count > TQ_TIMELINE_TABLE_ENTRY_BUCKET_LIMIT_ - 1)
        return TQ_TIMELINE_TABLE_ENTRY_BUCKET_LIMIT_;
    const int64_t p = load_percent <= 0 ? 50 : load_percent;
    // Computed in 64 bits so count * 100 cannot overflow; for example 5 entries at 75 percent
    // gives 500 / 75 = 6, rounded to 8, and 1 entry at 200 percent gives 0, raised to 1.
    const int64_t w = (int64_t)count * 100 / p;
    return round_pow2_(w < 1 ? 1 : w);
}

// Resizes to n buckets, rounded to a power of two and clamped to the configured bounds. 1 when the
// array changed, 0 when nothing had to change, negative on failure with the table untouched.
int tq_timeline_table_rehash(tq_timeline_table *table, int n)
{
    // An empty table asked for fewer buckets than the initial count drops its array entirely,
    // going back to the unallocated state.
    if ((n <= 0 || n < table->cfg.initial_buckets) && table->length == 0) {
        if (!table->buckets)
            return 0;
        for (int b = 0; b < table->num_buckets; b++)
            tq_timeline_table_bucket_deinit_(table, b, false);
        std::free(table->buckets);
        table->buckets = nullptr;
        table->num_buckets = 0;
        return 1;
    }
    int32_t target = round_pow2_(n < 1 ? 1 : n);
    if (target < table->cfg.initial_buckets)
        target = table->cfg.initial_buckets;
    else if (target > table->cfg.max_buckets)
        target = table->cfg.max_buckets;
    if (target == table->num_buckets)
        return 0;

    unsigned char *nb = static_cast<unsigned char *>(std::calloc((size_t)target, table->bucket_size));
    if (!nb)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    // A copy of the table pointing at the new array lets bucket_ and entry_in_ work on it with the
    // same sizes.
    tq_timeline_table shadow = *table;
    shadow.buckets = nb;
    shadow.num_buckets = target;
    for (int b = 0; b < table->num_buckets; b++) {
        tq_timeline_table_bucket *bk = bucket_(table, b);
        for (int i = 0; i < bk->count; i++) {
            tq_timeline_table_entry *e = entry_in_(table, bk, i);
            const int to = (int)(e->hash & (uint32_t)(target - 1));
            // Entries are moved by their bytes, heap key pointer included, so no key is copied and
            // ownership passes to the new array.
            if (append_to_bucket_(&shadow, bucket_(&shadow, to), e) < 0) {
                // On failure only the new arrays are freed; the old buckets still own every key.
                for (int k = 0; k < target; k++)
                    std::free(bucket_(&shadow, k)->overflow);
                std::free(nb);
                return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            }
        }
    }
    // The old overflow arrays go, but not the keys, which now belong to entries in the new array.
    for (int b = 0; b < table->num_buckets; b++)
        std::free(bucket_(table, b)->overflow);
    std::free(table->buckets);
    table->buckets = nb;
    table->num_buckets = target;
    return 1;
}

// Entries beyond the first in each bucket; counts of 3, 0 and 1 give 2.
int tq_timeline_table_count_collisions(const tq_timeline_table *table)
{
    int n = 0;
    for (int b = 0; b < table->num_buckets; b++) {
        const int c = bucket_(table, b)->count;
        if (c > 1)
            n += c - 1;
    }
    return n;
}

// Bytes held by the table: the bucket array, overflow slots and heap key copies, each with its
// NUL. The table struct and anything values point to are not counted.
size_t tq_timeline_table_get_memsize(const tq_timeline_table *table)
{
    size_t total = (size_t)table->num_buckets * table->bucket_size;
    for (int b = 0; b < table->num_buckets; b++) {
        tq_timeline_table_bucket *bk = bucket_(table, b);
        if (bk->count > 1)
            total += (size_t)(bk->count - 1) * table->entry_size;
        for (int i = 0; i < bk->count; i++) {
            const tq_timeline_table_entry *e = entry_in_(table, bk, i);
            if (e->key_len >= k_inline_key)
                total += (size_t)e->key_len + 1;
        }
    }
    return total;
}

// Prints the table as nested tags, two spaces per indent level, to stream or stdout. Empty tables
// and buckets close themselves with a slash; always returns 0.
int tq_timeline_table_debug_dump(const tq_timeline_table *table, FILE *stream, int indent,
                                 tq_timeline_table_dump_value_fn dump_value)
{
    FILE *f = stream ? stream : stdout;
    if (!table) {
        std::fputs("NULL\n", f);
        return 0;
    }
    const int d = indent < 0 ? 0 : indent;
    indent_(f, 2 * d);
    std::fprintf(f, "<table address=%p value_size=%zu length=%d num_buckets=%d%s>%s", (const void *)table,
                 table->value_size, table->length, table->num_buckets, table->num_buckets <= 0 ? "/" : "", "\n");
    if (table->num_buckets <= 0)
        return 0;
    for (int b = 0; b < table->num_buckets; b++) {
        tq_timeline_table_bucket *bk = bucket_(table, b);
        indent_(f, 2 * (d + 1));
        std::fprintf(f, "<bucket address=%p index=%d length=%d%s>%s", (const void *)bk, b, bk->count,
                     bk->count == 0 ? "/" : "", "\n");
        if (bk->count == 0)
            continue;
        for (int i = 0; i < bk->count; i++) {
            const tq_timeline_table_entry *e = entry_in_(table, bk, i);
            indent_(f, 2 * (d + 2));
            std::fprintf(f, "<entry address=%p index=%d key[%d]=\"%s\">%s", (const void *)e, i, e->key_len,
                         tq_timeline_table_entry_get_key(e), "\n");
            const unsigned char *v = static_cast<const unsigned char *>(tq_timeline_table_entry_get_value_const(e));
            // The callback gets the nesting level, not a count of spaces; without one the value's
            // bytes are printed in hexadecimal.
            if (dump_value) {
                dump_value(f, d + 3, v);
            } else {
                indent_(f, 2 * (d + 3));
                for (size_t k = 0; k < table->value_size; k++)
                    std::fprintf(f, "%s0x%02x", k == 0 ? "" : ", ", v[k]);
            }
            std::fputs("\n", f);
            indent_(f, 2 * (d + 2));
            std::fprintf(f, "</entry>%s", "\n");
        }
        indent_(f, 2 * (d + 1));
        std::fprintf(f, "</bucket>%s", "\n");
    }
    indent_(f, 2 * d);
    std::fprintf(f, "</table>%s", "\n");
    return 0;
}
