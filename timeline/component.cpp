#include "timeline/component.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/convert.h"
#include "foundation/status.h"
#include "foundation/text.h"

namespace {

// Texts read from a string parameter for the int and float conversions.
constexpr int INT_TEXT_SIZE = 32;
constexpr int FLOAT_TEXT_SIZE = 64;
// Formatted texts up to this size need no allocation.
constexpr int FORMAT_AREA_SIZE = 1024;

const tq_timeline_strtable *names_of(const tq_timeline_component *c)
{
    return c->shared_names ? c->shared_names : &c->names;
}

bool index_ok(const tq_timeline_component *c, int i)
{
    return i >= 0 && i < names_of(c)->length;
}

// The common first steps of every typed accessor: the slots it needs exist, the index lies in
// the names table (so a bad index never reaches the owner's own tables), and the parameter
// has a value type. The parameter type 0..3, or a negative code.
int value_type(tq_timeline_component *c, int i, bool setting)
{
    const bool has_value_slot = setting ? c->ops.set_param_value != nullptr : c->ops.get_param_value != nullptr;
    if (!c->ops.get_param_type || !has_value_slot)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (!index_ok(c, i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const int t = c->ops.get_param_type(c, i);
    if (t < 0 || t > (int)TQ_TIMELINE_PARAM_TYPE_STRING)
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    return t;
}

int get_raw(tq_timeline_component *c, int i, void *buf, int size)
{
    return c->ops.get_param_value(c, i, buf, size);
}

int set_raw(tq_timeline_component *c, int i, const void *buf, int size)
{
    return c->ops.set_param_value(c, i, buf, size);
}

// Reads a string parameter into area (size bytes) and returns the slot's result; *stored is
// the number of bytes actually in the area.
int read_text(tq_timeline_component *c, int i, char *area, int size, int *stored)
{
    const int r = get_raw(c, i, area, size);
    *stored = r < 0 ? 0 : (r < size ? r : size);
    return r;
}

// Characters snprintf stored into a buffer of size bytes given its full length.
int stored_length(int formatted, int size)
{
    if (formatted < 0)
        return 0;
    return formatted < size ? formatted : size - 1;
}

// The table-served operations of tq_timeline_component_use_table; the generic accessors have
// already checked the index against the name index, whose length is the table's count.
int table_num_params(tq_timeline_component *c)
{
    return c->table_count;
}

int table_param_type(tq_timeline_component *c, int i)
{
    return (int)c->table[i].type;
}

int table_param_flags(tq_timeline_component *c, int i)
{
    return c->table[i].flags;
}

const char *table_param_name(tq_timeline_component *c, int i)
{
    return c->table[i].name;
}

int table_param_info(tq_timeline_component *c, int i, tq_timeline_param_info *out)
{
    if (!out)
        return TQ_TIMELINE_ERR_GENERIC;
    *out = c->table[i];
    return 0;
}

// Fills index (cleared first) with the names of table; 0, -5 for a name that appears twice
// or -2 when the index cannot grow (the index is then left empty).
int build_index(tq_timeline_strtable *index, const tq_timeline_param_info *table, int count)
{
    tq_timeline_strtable_clear(index);
    // Sized once for the whole table, names included.
    int64_t key_bytes = 0;
    for (int i = 0; i < count; ++i)
        key_bytes += (int64_t)strnlen(table[i].name, TQ_TIMELINE_PARAM_NAME_SIZE) + 1;
    int r = tq_timeline_strtable_reserve(index, count, key_bytes < INT32_MAX ? (int)key_bytes : 0);
    for (int i = 0; i < count && r >= 0; ++i) {
        // A name seen before keeps the length where a new one adds to it: one search a name.
        const int before = index->length;
        r = tq_timeline_strtable_set(index, table[i].name, TQ_TIMELINE_PARAM_NAME_SIZE, i);
        if (r >= 0 && index->length == before)
            r = TQ_TIMELINE_ERR_DUPLICATE;
    }
    if (r < 0) {
        tq_timeline_strtable_clear(index);
        return r == TQ_TIMELINE_ERR_DUPLICATE ? r : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    return 0;
}

void serve_table(tq_timeline_component *c, const tq_timeline_param_info *table, int count)
{
    c->table = table;
    c->table_count = count;
    c->ops.get_num_params = table_num_params;
    c->ops.get_param_type = table_param_type;
    c->ops.get_param_flags = table_param_flags;
    c->ops.get_param_name = table_param_name;
    c->ops.get_param_info = table_param_info;
}

// The shared indexes of constant tables, one per table, kept for the life of the process.
// The built-in tables are a dozen; the room is for them, with some to spare.
struct shared_index {
    const tq_timeline_param_info *table;
    int count;
    tq_timeline_strtable names;
};
constexpr int kSharedIndexes = 64;
shared_index g_shared[kSharedIndexes];
int g_num_shared = 0;
std::mutex g_shared_lock;

// The shared index of table, built on first use; nullptr with *status set when the table
// has no index (a duplicate name, no memory, or no room for another shared index).
const tq_timeline_strtable *shared_index_of(const tq_timeline_param_info *table, int count, int *status)
{
    std::lock_guard<std::mutex> hold(g_shared_lock);
    for (int k = 0; k < g_num_shared; ++k)
        if (g_shared[k].table == table && g_shared[k].count == count)
            return &g_shared[k].names;
    if (g_num_shared == kSharedIndexes) {
        *status = 0;
        return nullptr;
    }
    shared_index *s = &g_shared[g_num_shared];
    tq_timeline_strtable_init(&s->names);
    *status = build_index(&s->names, table, count);
    if (*status < 0)
        return nullptr;
    s->table = table;
    s->count = count;
    ++g_num_shared;
    return &s->names;
}

} // namespace

// ---- Header -------------------------------------------------------------------------------

int tq_timeline_component_init(tq_timeline_component *c)
{
    memset(c, 0, sizeof(*c));
    c->id = -1;
    tq_timeline_strtable_init(&c->names);
    return 0;
}

void tq_timeline_component_deinit(tq_timeline_component *c)
{
    tq_timeline_strtable_deinit(&c->names);
    // Leaves an empty table behind, so that a second deinit is harmless.
    tq_timeline_strtable_init(&c->names);
    c->shared_names = nullptr;
}

int tq_timeline_component_use_table(tq_timeline_component *c, const tq_timeline_param_info *table, int count)
{
    if (count < 0 || (!table && count > 0))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    c->shared_names = nullptr;
    c->table = nullptr;
    c->table_count = 0;
    const int r = build_index(&c->names, table, count);
    if (r < 0)
        return r;
    serve_table(c, table, count);
    return 0;
}

int tq_timeline_component_use_const_table(tq_timeline_component *c, const tq_timeline_param_info *table, int count)
{
    if (count < 0 || (!table && count > 0))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    int r = 0;
    const tq_timeline_strtable *shared = shared_index_of(table, count, &r);
    if (!shared)
        return r < 0 ? r : tq_timeline_component_use_table(c, table, count);
    tq_timeline_strtable_clear(&c->names);
    c->shared_names = shared;
    serve_table(c, table, count);
    return 0;
}

int tq_timeline_component_find_param(tq_timeline_component *c, const char *name, int len)
{
    const int r = tq_timeline_strtable_get(names_of(c), name, len);
    return r < 0 ? TQ_TIMELINE_ERR_NOT_FOUND : r;
}

// ---- Generic accessors --------------------------------------------------------------------

int tq_timeline_component_get_num_params(tq_timeline_component *c)
{
    return c->ops.get_num_params ? c->ops.get_num_params(c) : 0;
}

int tq_timeline_component_get_param_type(tq_timeline_component *c, int i)
{
    if (!c->ops.get_param_type || !index_ok(c, i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return c->ops.get_param_type(c, i);
}

int tq_timeline_component_get_param_flags(tq_timeline_component *c, int i)
{
    if (!c->ops.get_param_flags || !index_ok(c, i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return c->ops.get_param_flags(c, i);
}

const char *tq_timeline_component_get_param_name(tq_timeline_component *c, int i)
{
    if (!c->ops.get_param_name || !index_ok(c, i))
        return nullptr;
    return c->ops.get_param_name(c, i);
}

int tq_timeline_component_get_param_info(tq_timeline_component *c, int i, tq_timeline_param_info *out)
{
    if (!c->ops.get_param_info || !index_ok(c, i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return c->ops.get_param_info(c, i, out);
}

// ---- Typed getters ------------------------------------------------------------------------

int tq_timeline_component_get_param_bool(tq_timeline_component *c, int i, bool *out)
{
    const int t = value_type(c, i, false);
    if (t < 0)
        return t;
    bool v = false;
    int r;
    switch (t) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        uint8_t b = 0;
        r = get_raw(c, i, &b, 1);
        v = b != 0;
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        int64_t x = 0;
        r = get_raw(c, i, &x, 8);
        v = x != 0;
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        double x = 0.0;
        r = get_raw(c, i, &x, 8);
        v = x != 0.0; // NaN counts as true
        break;
    }
    default:
        r = get_raw(c, i, nullptr, 0);
        v = r != 0;
        break;
    }
    if (r < 0)
        return r;
    if (out)
        *out = v;
    return 0;
}

int tq_timeline_component_get_param_int(tq_timeline_component *c, int i, int64_t *out)
{
    const int t = value_type(c, i, false);
    if (t < 0)
        return t;
    int64_t v = 0;
    int r;
    switch (t) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        uint8_t b = 0;
        r = get_raw(c, i, &b, 1);
        v = b != 0 ? 1 : 0;
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: r = get_raw(c, i, &v, 8); break;
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        double x = 0.0;
        r = get_raw(c, i, &x, 8);
        v = tq_timeline_double_to_i64(x);
        break;
    }
    default: {
        char text[INT_TEXT_SIZE];
        int n = 0;
        r = read_text(c, i, text, INT_TEXT_SIZE, &n);
        if (r >= 0 && tq_timeline_string_to_int64(text, (unsigned)n, 0, &v) == 0)
            return TQ_TIMELINE_ERR_CONVERSION;
        break;
    }
    }
    if (r < 0)
        return r;
    if (out)
        *out = v;
    return r;
}

int tq_timeline_component_get_param_float(tq_timeline_component *c, int i, double *out)
{
    const int t = value_type(c, i, false);
    if (t < 0)
        return t;
    double v = 0.0;
    int r;
    switch (t) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        uint8_t b = 0;
        r = get_raw(c, i, &b, 1);
        v = b != 0 ? 1.0 : 0.0;
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        int64_t x = 0;
        r = get_raw(c, i, &x, 8);
        v = (double)x;
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: r = get_raw(c, i, &v, 8); break;
    default: {
        char text[FLOAT_TEXT_SIZE];
        int n = 0;
        r = read_text(c, i, text, FLOAT_TEXT_SIZE, &n);
        if (r >= 0 && tq_timeline_string_to_double(text, (unsigned)n, '.', &v) == 0)
            return TQ_TIMELINE_ERR_CONVERSION;
        break;
    }
    }
    if (r < 0)
        return r;
    if (out)
        *out = v;
    return r;
}

int tq_timeline_component_get_param_string(tq_timeline_component *c, int i, char *buf, int size)
{
    const int t = value_type(c, i, false);
    if (t < 0)
        return t;
    const bool has_buf = buf && size > 0;
    if (t == TQ_TIMELINE_PARAM_TYPE_STRING) {
        if (!has_buf)
            return get_raw(c, i, nullptr, 0);
        // The owner writes characters without a terminator: keep the last byte for it.
        const int r = get_raw(c, i, buf, size - 1);
        buf[r < 0 ? 0 : (r < size - 1 ? r : size - 1)] = '\0';
        return r;
    }
    if (!has_buf)
        return TQ_TIMELINE_ERR_GENERIC;
    int r;
    int formatted = 0;
    switch (t) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        uint8_t b = 0;
        r = get_raw(c, i, &b, 1);
        if (r >= 0)
            formatted = snprintf(buf, (size_t)size, "%s", b ? "true" : "");
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        int64_t x = 0;
        r = get_raw(c, i, &x, 8);
        if (r >= 0)
            formatted = snprintf(buf, (size_t)size, "%lld", (long long)x);
        break;
    }
    default: {
        double x = 0.0;
        r = get_raw(c, i, &x, 8);
        if (r >= 0)
            formatted = snprintf(buf, (size_t)size, "%f", x);
        break;
    }
    }
    if (r < 0) {
        buf[0] = '\0';
        return r;
    }
    return stored_length(formatted, size);
}

int tq_timeline_component_get_param_value(tq_timeline_component *c, int i, uint32_t type, void *out, int size)
{
    switch (type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        if (out && size < 1)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        bool v = false;
        const int r = tq_timeline_component_get_param_bool(c, i, out ? &v : nullptr);
        if (r >= 0 && out)
            *static_cast<uint8_t *>(out) = v ? 1 : 0;
        return r;
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        if (out && size < 8)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        int64_t v = 0;
        const int r = tq_timeline_component_get_param_int(c, i, out ? &v : nullptr);
        if (r >= 0 && out)
            memcpy(out, &v, sizeof v);
        return r;
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        if (out && size < 8)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        double v = 0.0;
        const int r = tq_timeline_component_get_param_float(c, i, out ? &v : nullptr);
        if (r >= 0 && out)
            memcpy(out, &v, sizeof v);
        return r;
    }
    case TQ_TIMELINE_PARAM_TYPE_STRING:
        return tq_timeline_component_get_param_string(c, i, static_cast<char *>(out), size);
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

// ---- Typed setters ------------------------------------------------------------------------

int tq_timeline_component_set_param_bool(tq_timeline_component *c, int i, bool v)
{
    const int t = value_type(c, i, true);
    if (t < 0)
        return t;
    switch (t) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        const uint8_t b = v ? 1 : 0;
        return set_raw(c, i, &b, 1);
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        const int64_t x = v ? 1 : 0;
        return set_raw(c, i, &x, 8);
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        const double x = v ? 1.0 : 0.0;
        return set_raw(c, i, &x, 8);
    }
    default: return v ? set_raw(c, i, "true", 4) : set_raw(c, i, "", 0);
    }
}

int tq_timeline_component_set_param_int(tq_timeline_component *c, int i, int64_t v)
{
    const int t = value_type(c, i, true);
    if (t < 0)
        return t;
    switch (t) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        const uint8_t b = v != 0 ? 1 : 0;
        return set_raw(c, i, &b, 1);
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: return set_raw(c, i, &v, 8);
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        const double x = (double)v;
        return set_raw(c, i, &x, 8);
    }
    default: {
        char text[INT_TEXT_SIZE];
        const int n = snprintf(text, sizeof text, "%lld", (long long)v);
        return set_raw(c, i, text, stored_length(n, INT_TEXT_SIZE));
    }
    }
}

int tq_timeline_component_set_param_float(tq_timeline_component *c, int i, double v)
{
    const int t = value_type(c, i, true);
    if (t < 0)
        return t;
    switch (t) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        const uint8_t b = v != 0.0 ? 1 : 0; // NaN counts as true
        return set_raw(c, i, &b, 1);
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        const int64_t x = tq_timeline_double_to_i64(v);
        return set_raw(c, i, &x, 8);
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: return set_raw(c, i, &v, 8);
    default: {
        // Large values format to hundreds of characters; the text keeps what fits in the area.
        char text[FLOAT_TEXT_SIZE];
        const int n = snprintf(text, sizeof text, "%f", v);
        return set_raw(c, i, text, stored_length(n, FLOAT_TEXT_SIZE));
    }
    }
}

int tq_timeline_component_set_param_string(tq_timeline_component *c, int i, const char *text, int len)
{
    const int t = value_type(c, i, true);
    if (t < 0)
        return t;
    if (!text || len <= 0) {
        text = "";
        len = 0;
    }
    switch (t) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        const uint8_t b = len > 0 && text[0] != '\0' ? 1 : 0;
        return set_raw(c, i, &b, 1);
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        int64_t x = 0;
        if (tq_timeline_string_to_int64(text, (unsigned)len, 0, &x) == 0)
            return TQ_TIMELINE_ERR_CONVERSION;
        return set_raw(c, i, &x, 8);
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        double x = 0.0;
        if (tq_timeline_string_to_double(text, (unsigned)len, '.', &x) == 0)
            return TQ_TIMELINE_ERR_CONVERSION;
        return set_raw(c, i, &x, 8);
    }
    default: return set_raw(c, i, text, len);
    }
}

int tq_timeline_component_set_param_value(tq_timeline_component *c, int i, uint32_t type, const void *value, int size)
{
    switch (type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL:
        if (!value || size < 1)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        return tq_timeline_component_set_param_bool(c, i, *static_cast<const uint8_t *>(value) != 0);
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        if (!value || size < 8)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        int64_t v;
        memcpy(&v, value, sizeof v);
        return tq_timeline_component_set_param_int(c, i, v);
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        if (!value || size < 8)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        double v;
        memcpy(&v, value, sizeof v);
        return tq_timeline_component_set_param_float(c, i, v);
    }
    case TQ_TIMELINE_PARAM_TYPE_STRING:
        return tq_timeline_component_set_param_string(c, i, static_cast<const char *>(value), size);
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

int tq_timeline_component_set_param_string_va(tq_timeline_component *c, int i, const char *fmt, va_list args)
{
    if (!fmt)
        return tq_timeline_component_set_param_string(c, i, "", 0);
    va_list measure;
    va_copy(measure, args);
    const int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0)
        return TQ_TIMELINE_ERR_GENERIC;
    if (len == 0)
        return tq_timeline_component_set_param_string(c, i, "", 0);
    if (len < FORMAT_AREA_SIZE) {
        char area[FORMAT_AREA_SIZE];
        vsnprintf(area, sizeof area, fmt, args);
        return tq_timeline_component_set_param_string(c, i, area, len);
    }
    char *area = static_cast<char *>(malloc((size_t)len + 1));
    if (!area)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    vsnprintf(area, (size_t)len + 1, fmt, args);
    const int r = tq_timeline_component_set_param_string(c, i, area, len);
    free(area);
    return r;
}

int tq_timeline_component_set_param_string_v(tq_timeline_component *c, int i, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = tq_timeline_component_set_param_string_va(c, i, fmt, args);
    va_end(args);
    return r;
}

int tq_timeline_component_param_trig(tq_timeline_component *c, int i)
{
    if (!c->ops.set_param_value || !c->ops.get_param_type || !index_ok(c, i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (c->ops.get_param_type(c, i) != (int)TQ_TIMELINE_PARAM_TYPE_TRIG)
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    return set_raw(c, i, nullptr, 0);
}
