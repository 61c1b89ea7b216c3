#include "foundation/strtable.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "foundation/status.h"

namespace {

constexpr int32_t k_bucket_cap = 1073741824;

int32_t round_pow2_(int64_t v)
{
    if (v > k_bucket_cap / 2)
        return k_bucket_cap;
    int32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// The key's text: its characters up to the first NUL, at most key_len of them. Its length
// in *out_len and its hash, in one pass over the characters.
uint32_t text_hash_(const char *key, int key_len, size_t *out_len)
{
    uint32_t h = 0;
    size_t n = 0;
    if (key && key_len > 0)
        for (; n < (size_t)key_len && key[n] != '\0'; n++)
            h = h * 65599u + (uint32_t)(int32_t)(signed char)key[n];
    *out_len = n;
    return h;
}

uint32_t str_hash_(const char *text, size_t len)
{
    uint32_t h = 0;
    for (size_t i = 0; i < len; i++)
        h = h * 65599u + (uint32_t)(int32_t)(signed char)text[i];
    return h;
}

// Entry slot i of a bucket: the inline entry for a bucket of one, else the array.
template <typename B>
auto slot_(B *bk, int i) -> decltype(&bk->entry)
{
    return bk->count == 1 ? &bk->entry : &bk->entries[i];
}

// Appends e to a bucket as insertion does: inline when empty, an array of two for the
// second entry, one slot larger after that. -2 leaves the bucket as it was.
template <typename B, typename E>
int bucket_add_(B *bk, const E &e)
{
    if (bk->count == 0) {
        bk->entry = e;
    } else if (bk->count == 1) {
        E *arr = static_cast<E *>(std::malloc(2 * sizeof(E)));
        if (!arr)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        arr[0] = bk->entry;
        arr[1] = e;
        bk->entries = arr;
    } else {
        E *arr = static_cast<E *>(std::realloc(bk->entries, ((size_t)bk->count + 1) * sizeof(E)));
        if (!arr)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        arr[bk->count] = e;
        bk->entries = arr;
    }
    bk->count++;
    return 0;
}

// Removes slot pos, keeping the order of the others; a bucket of more than two keeps its
// array at its size.
template <typename B>
void bucket_remove_(B *bk, int pos)
{
    if (bk->count == 1) {
        bk->count = 0;
    } else if (bk->count == 2) {
        auto other = bk->entries[1 - pos];
        std::free(bk->entries);
        bk->entry = other;
        bk->count = 1;
    } else {
        std::memmove(&bk->entries[pos], &bk->entries[pos + 1], (size_t)(bk->count - pos - 1) * sizeof(bk->entries[0]));
        bk->count--;
    }
}

template <typename B>
void bucket_release_array_(B *bk)
{
    if (bk->count >= 2)
        std::free(bk->entries);
    bk->count = 0;
}

// Moves every entry, in order, into a new array of wanted buckets followed by extra bytes,
// which prepare(new buckets) sets up; bucket_of gives an entry's new bucket, and
// place(new buckets, entry) may change the entry's copy before it is added. -2 with the
// table untouched when an allocation fails. Only the buckets' counts are cleared: the rest
// of an empty bucket is never read, and a table of many buckets is not written whole.
template <typename T, typename F, typename R, typename P>
int grow_(T *table, int wanted, size_t extra, F bucket_of, R prepare, P place)
{
    using B = typename std::remove_pointer<decltype(table->buckets)>::type;
    B *nb = static_cast<B *>(std::malloc((size_t)wanted * sizeof(B) + extra));
    if (!nb)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    for (int k = 0; k < wanted; k++)
        nb[k].count = 0;
    prepare(nb);
    int moved = 0;
    for (int b = 0; b < table->num_buckets; b++) {
        B *bk = &table->buckets[b];
        for (int i = 0; i < bk->count; i++) {
            auto e = *slot_(bk, i);
            place(nb, e);
            if (bucket_add_(&nb[bucket_of(e, wanted)], e) < 0) {
                for (int k = 0; k < wanted; k++)
                    bucket_release_array_(&nb[k]);
                std::free(nb);
                return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            }
            moved++;
        }
    }
    for (int b = 0; b < table->num_buckets; b++)
        bucket_release_array_(&table->buckets[b]);
    std::free(table->buckets);
    table->buckets = nb;
    table->num_buckets = wanted;
    table->length = moved;
    return wanted;
}

int str_bucket_of_(const tq_timeline_strtable_entry &e, int n)
{
    return (int)(str_hash_(e.key, e.key ? (size_t)e.key_len : 0) & (uint32_t)(n - 1));
}

int id_bucket_of_(const tq_timeline_idtable_entry &e, int n)
{
    return (int)((uint64_t)e.id & (uint64_t)(n - 1));
}

// Key copies of a strtable may share the block of its buckets: behind the buckets a header,
// then cap bytes of text of which used are taken. A table sized with room for its keys
// (tq_timeline_strtable_reserve) thus makes one allocation where it made one per key. Keys
// that find no room are copied on their own; the text of a removed key stays taken until the
// block is made again.
struct key_room_ {
    size_t cap;
    size_t used;
};

key_room_ *room_of_(const tq_timeline_strtable *table)
{
    return table->buckets ? reinterpret_cast<key_room_ *>(table->buckets + table->num_buckets) : nullptr;
}

char *room_text_(key_room_ *room)
{
    return reinterpret_cast<char *>(room + 1);
}

bool in_room_(const tq_timeline_strtable *table, const char *key)
{
    key_room_ *room = room_of_(table);
    if (!room || !key)
        return false;
    const uintptr_t k = (uintptr_t)key, start = (uintptr_t)room_text_(room);
    return k >= start && k - start < room->cap;
}

void release_key_(const tq_timeline_strtable *table, char *key)
{
    if (!in_room_(table, key))
        std::free(key);
}

// A place for a key of len characters and its NUL: in the room when it fits, else a block
// of its own. nullptr when memory runs out.
char *take_key_(tq_timeline_strtable *table, size_t len)
{
    key_room_ *room = room_of_(table);
    if (room && room->cap - room->used > len) {
        char *at = room_text_(room) + room->used;
        room->used += len + 1;
        return at;
    }
    return static_cast<char *>(std::malloc(len + 1));
}

// Grows to wanted buckets with room for cap bytes of keys; keys in the old room move to the
// new one (only those still in use: the room is compacted).
int str_grow_(tq_timeline_strtable *table, int wanted, size_t cap)
{
    const tq_timeline_strtable old = *table;
    const auto prepare = [&](tq_timeline_strtable_bucket *nb) {
        *reinterpret_cast<key_room_ *>(nb + wanted) = {cap, 0};
    };
    const auto place = [&](tq_timeline_strtable_bucket *nb, tq_timeline_strtable_entry &e) {
        if (!in_room_(&old, e.key))
            return;
        key_room_ *room = reinterpret_cast<key_room_ *>(nb + wanted);
        char *at = room_text_(room) + room->used;
        std::memcpy(at, e.key, (size_t)e.key_len + 1);
        room->used += (size_t)e.key_len + 1;
        e.key = at;
    };
    return grow_(table, wanted, sizeof(key_room_) + cap, str_bucket_of_, prepare, place);
}

void indent_(FILE *f, int depth)
{
    if (depth > 0)
        std::fprintf(f, "%*c", depth, ' ');
}

} // namespace

// ---- tq_timeline_strtable

void tq_timeline_strtable_init(tq_timeline_strtable *table)
{
    table->length = 0;
    table->num_buckets = 0;
    table->buckets = nullptr;
}

void tq_timeline_strtable_deinit(tq_timeline_strtable *table)
{
    if (!table)
        return;
    for (int b = 0; b < table->num_buckets; b++) {
        tq_timeline_strtable_bucket *bk = &table->buckets[b];
        for (int i = 0; i < bk->count; i++)
            release_key_(table, slot_(bk, i)->key);
        bucket_release_array_(bk);
    }
    std::free(table->buckets);
    tq_timeline_strtable_init(table);
}

void tq_timeline_strtable_clear(tq_timeline_strtable *table)
{
    tq_timeline_strtable_deinit(table);
}

namespace {

// The entry of the key text (len characters, hash h) in its bucket, or nullptr.
tq_timeline_strtable_entry *str_find_(const tq_timeline_strtable *table, const char *key, size_t len, uint32_t h,
                                      int *out_bucket, int *out_pos)
{
    if (table->num_buckets <= 0)
        return nullptr;
    const int b = (int)(h & (uint32_t)(table->num_buckets - 1));
    tq_timeline_strtable_bucket *bk = &table->buckets[b];
    for (int i = 0; i < bk->count; i++) {
        tq_timeline_strtable_entry *e = slot_(bk, i);
        if ((size_t)e->key_len == len && (len == 0 || std::memcmp(e->key, key, len) == 0)) {
            *out_bucket = b;
            *out_pos = i;
            return e;
        }
    }
    return nullptr;
}

} // namespace

tq_timeline_strtable_entry *tq_timeline_strtable_get_entry(const tq_timeline_strtable *table, const char *key,
                                                           int key_len, int *out_bucket, int *out_pos)
{
    int b = -1, pos = -1;
    tq_timeline_strtable_entry *e = nullptr;
    if (table->num_buckets > 0) {
        size_t len = 0;
        const uint32_t h = text_hash_(key, key_len, &len);
        e = str_find_(table, key, len, h, &b, &pos);
    }
    if (out_bucket)
        *out_bucket = e ? b : -1;
    if (out_pos)
        *out_pos = e ? pos : -1;
    return e;
}

int tq_timeline_strtable_get(const tq_timeline_strtable *table, const char *key, int key_len)
{
    const tq_timeline_strtable_entry *e = tq_timeline_strtable_get_entry(table, key, key_len, nullptr, nullptr);
    return e ? e->index : TQ_TIMELINE_ERR_NOT_FOUND;
}

int tq_timeline_strtable_set(tq_timeline_strtable *table, const char *key, int key_len, int index)
{
    if (index < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // One hash serves the search and the insertion: the copy's hash is the text's.
    size_t len = 0;
    const uint32_t h = text_hash_(key, key_len, &len);
    int b = -1, pos = -1;
    tq_timeline_strtable_entry *found = str_find_(table, key, len, h, &b, &pos);
    if (found) {
        found->index = index;
        return index;
    }
    if (table->length >= INT32_MAX)
        return TQ_TIMELINE_ERR_OVERFLOW;
    const int r = tq_timeline_strtable_rehash(table, table->length + 1);
    if (r < 0)
        return r;
    tq_timeline_strtable_entry e = {(int32_t)len, index, nullptr};
    if (len > 0) {
        e.key = take_key_(table, len);
        if (!e.key)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        std::memcpy(e.key, key, len);
        e.key[len] = '\0';
    }
    if (bucket_add_(&table->buckets[h & (uint32_t)(table->num_buckets - 1)], e) < 0) {
        release_key_(table, e.key);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    table->length++;
    return index;
}

int tq_timeline_strtable_del(tq_timeline_strtable *table, const char *key, int key_len)
{
    int b = -1;
    int pos = -1;
    tq_timeline_strtable_entry *e = tq_timeline_strtable_get_entry(table, key, key_len, &b, &pos);
    if (!e)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const int index = e->index;
    release_key_(table, e->key);
    bucket_remove_(&table->buckets[b], pos);
    table->length--;
    if (table->length == 0)
        tq_timeline_strtable_deinit(table);
    return index;
}

int tq_timeline_strtable_wanted_buckets(int n)
{
    if (n <= 0)
        return 0;
    if (n < 8)
        return 32;
    return round_pow2_((int64_t)n * 4);
}

int tq_timeline_strtable_rehash(tq_timeline_strtable *table, int n)
{
    // Every insertion asks: a table that has its buckets (32 or more, a power of two) is
    // large enough while it has 4 for each entry.
    if (table->num_buckets > 0 && (n < 8 || (int64_t)n * 4 <= table->num_buckets))
        return table->num_buckets;
    const int wanted = tq_timeline_strtable_wanted_buckets(n);
    if (wanted <= table->num_buckets)
        return table->num_buckets;
    const key_room_ *room = room_of_(table);
    return str_grow_(table, wanted, room ? room->cap : 0);
}

int tq_timeline_strtable_reserve(tq_timeline_strtable *table, int n, int key_bytes)
{
    const key_room_ *room = room_of_(table);
    const size_t spare = room ? room->cap - room->used : 0;
    const size_t want = key_bytes > 0 ? (size_t)key_bytes : 0;
    const int wanted = tq_timeline_strtable_wanted_buckets(n);
    if (wanted <= 0 || (wanted <= table->num_buckets && spare >= want))
        return table->num_buckets;
    // What the room holds now is an upper bound of the keys it must take over.
    return str_grow_(table, wanted > table->num_buckets ? wanted : table->num_buckets, (room ? room->used : 0) + want);
}

int tq_timeline_strtable_debug_dump(const tq_timeline_strtable *table, FILE *stream, int indent)
{
    FILE *f = stream ? stream : stdout;
    indent_(f, indent);
    std::fprintf(f, "<strtable num_buckets=%d length=%d>\n", table->num_buckets, table->length);
    for (int b = 0; b < table->num_buckets; b++) {
        tq_timeline_strtable_bucket *bk = &table->buckets[b];
        if (bk->count == 0)
            continue;
        indent_(f, indent + 2);
        std::fprintf(f, "<bucket index=%d length=%d>\n", b, bk->count);
        for (int i = 0; i < bk->count; i++) {
            const tq_timeline_strtable_entry *e = slot_(bk, i);
            indent_(f, indent + 4);
            std::fprintf(f, "<entry len=%d str=\"%s\" index=%d/>\n", e->key_len, e->key ? e->key : "", e->index);
        }
        indent_(f, indent + 2);
        std::fprintf(f, "</bucket>\n");
    }
    indent_(f, indent);
    std::fprintf(f, "</strtable>\n");
    return 0;
}

// ---- tq_timeline_idtable

void tq_timeline_idtable_init(tq_timeline_idtable *table)
{
    table->length = 0;
    table->num_buckets = 0;
    table->buckets = nullptr;
}

void tq_timeline_idtable_deinit(tq_timeline_idtable *table)
{
    if (!table)
        return;
    for (int b = 0; b < table->num_buckets; b++)
        bucket_release_array_(&table->buckets[b]);
    std::free(table->buckets);
    tq_timeline_idtable_init(table);
}

void tq_timeline_idtable_clear(tq_timeline_idtable *table)
{
    tq_timeline_idtable_deinit(table);
}

namespace {

tq_timeline_idtable_entry *id_find_(const tq_timeline_idtable *table, int64_t id, int *out_bucket, int *out_pos)
{
    if (table->num_buckets <= 0)
        return nullptr;
    const int b = (int)((uint64_t)id & (uint64_t)(table->num_buckets - 1));
    tq_timeline_idtable_bucket *bk = &table->buckets[b];
    for (int i = 0; i < bk->count; i++) {
        tq_timeline_idtable_entry *e = slot_(bk, i);
        if (e->id == id) {
            *out_bucket = b;
            *out_pos = i;
            return e;
        }
    }
    return nullptr;
}

} // namespace

int tq_timeline_idtable_get(const tq_timeline_idtable *table, int64_t id)
{
    if (id < 0)
        return TQ_TIMELINE_ERR_INVALID_ID;
    int b = -1;
    int pos = -1;
    const tq_timeline_idtable_entry *e = id_find_(table, id, &b, &pos);
    return e ? e->index : TQ_TIMELINE_ERR_NOT_FOUND;
}

int tq_timeline_idtable_set(tq_timeline_idtable *table, int64_t id, int index)
{
    if (id < 0)
        return TQ_TIMELINE_ERR_INVALID_ID;
    if (index < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    int b = -1;
    int pos = -1;
    tq_timeline_idtable_entry *found = id_find_(table, id, &b, &pos);
    if (found) {
        found->index = index;
        return index;
    }
    if (table->length >= INT32_MAX)
        return TQ_TIMELINE_ERR_OVERFLOW;
    const int r = tq_timeline_idtable_rehash(table, table->length + 1);
    if (r < 0)
        return r;
    const tq_timeline_idtable_entry e = {id, index};
    if (bucket_add_(&table->buckets[id_bucket_of_(e, table->num_buckets)], e) < 0)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    table->length++;
    return index;
}

int tq_timeline_idtable_del(tq_timeline_idtable *table, int64_t id)
{
    if (id < 0)
        return TQ_TIMELINE_ERR_INVALID_ID;
    int b = -1;
    int pos = -1;
    tq_timeline_idtable_entry *e = id_find_(table, id, &b, &pos);
    if (!e)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const int index = e->index;
    bucket_remove_(&table->buckets[b], pos);
    table->length--;
    if (table->length == 0)
        tq_timeline_idtable_deinit(table);
    return index;
}

int tq_timeline_idtable_wanted_buckets(int n)
{
    if (n <= 0)
        return 0;
    if (n <= 10)
        return 16;
    if (n > 715827882)
        return k_bucket_cap;
    return round_pow2_((int64_t)n * 3 / 2);
}

int tq_timeline_idtable_rehash(tq_timeline_idtable *table, int n)
{
    const int wanted = tq_timeline_idtable_wanted_buckets(n);
    if (wanted <= table->num_buckets)
        return table->num_buckets;
    return grow_(
        table, wanted, 0, id_bucket_of_, [](tq_timeline_idtable_bucket *) {},
        [](tq_timeline_idtable_bucket *, tq_timeline_idtable_entry &) {});
}

int tq_timeline_idtable_debug_dump(const tq_timeline_idtable *table, FILE *stream, int indent)
{
    FILE *f = stream ? stream : stdout;
    indent_(f, indent);
    std::fprintf(f, "<idtable num_buckets=%d length=%d>\n", table->num_buckets, table->length);
    for (int b = 0; b < table->num_buckets; b++) {
        tq_timeline_idtable_bucket *bk = &table->buckets[b];
        if (bk->count == 0)
            continue;
        indent_(f, indent + 2);
        std::fprintf(f, "<bucket index=%d length=%d>\n", b, bk->count);
        for (int i = 0; i < bk->count; i++) {
            const tq_timeline_idtable_entry *e = slot_(bk, i);
            indent_(f, indent + 4);
            std::fprintf(f, "<entry id=%lld index=%d/>\n", (long long)e->id, e->index);
        }
        indent_(f, indent + 2);
        std::fprintf(f, "</bucket>\n");
    }
    indent_(f, indent);
    std::fprintf(f, "</idtable>\n");
    return 0;
}
