// The header of every object with named, typed parameters (engine, track, context, lane,
// sinks, audio context, channels, plugins) and the accessors that reach any of them by name
// or index, converting between bool, int, float and string.
//
// Byte forms of values in the value operations: bool one byte 0 or 1 (size 1); int a signed
// 64-bit integer (size 8); float a double (size 8); string its characters without terminator,
// size their number (a getter given no buffer and size 0 returns the length it would write);
// trig no value (nullptr, 0).
//
// Threads: none of its own; callers hold whatever lock the owner requires.
#ifndef TQ_TIMELINE_COMPONENT_H
#define TQ_TIMELINE_COMPONENT_H

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "foundation/param.h"
#include "foundation/status.h"
#include "foundation/strtable.h"

struct tq_timeline_component;

// Owner kinds (set by the owner's constructor, read by nothing).
enum {
    TQ_TIMELINE_COMPONENT_KIND_CONTEXT = 0,
    TQ_TIMELINE_COMPONENT_KIND_LANE = 1,
    TQ_TIMELINE_COMPONENT_KIND_SINK = 2,
    TQ_TIMELINE_COMPONENT_KIND_TRACK = 3,
    TQ_TIMELINE_COMPONENT_KIND_ENGINE = 5,
    TQ_TIMELINE_COMPONENT_KIND_REVERB = 6,
    TQ_TIMELINE_COMPONENT_KIND_OTHER = 0,
};

// The seven parameter operations, filled in by the owner; an empty slot is allowed.
struct tq_timeline_component_ops {
    int (*get_num_params)(tq_timeline_component *c);
    // tq_timeline_param_type of parameter i; negative for a bad index.
    int (*get_param_type)(tq_timeline_component *c, int i);
    int (*get_param_flags)(tq_timeline_component *c, int i);
    // nullptr for a bad index.
    const char *(*get_param_name)(tq_timeline_component *c, int i);
    int (*get_param_info)(tq_timeline_component *c, int i, tq_timeline_param_info *out);
    // Writes the value in its byte form; negative on failure, otherwise 0 or more (for
    // strings the length).
    int (*get_param_value)(tq_timeline_component *c, int i, void *buf, int size);
    // Reads the value in its byte form; negative on failure.
    int (*set_param_value)(tq_timeline_component *c, int i, const void *buf, int size);
};

struct tq_timeline_component {
    uint32_t kind;
    int64_t id;                 // -1 until the owner assigns one
    tq_timeline_strtable names; // parameter name -> index; its length bounds every index
    tq_timeline_component_ops ops;
    // The descriptor table that tq_timeline_component_use_table installed (nullptr otherwise);
    // the component does not own it.
    const tq_timeline_param_info *table;
    int table_count;
    // The name index of a constant table (tq_timeline_component_use_const_table), built once
    // for every component that serves it and never changed; nullptr when names is the index.
    const tq_timeline_strtable *shared_names;
};

// id -1, empty names table; 0. kind and ops are set by the owner afterwards.
int tq_timeline_component_init(tq_timeline_component *c);
void tq_timeline_component_deinit(tq_timeline_component *c);
// Serves count, type, flags, name and info from a descriptor table and fills the name index
// from it, so that the owner writes only get_param_value and set_param_value. The table must
// outlive the component (a constant table, or one the owner rebuilds at run time and installs
// again; every call clears the name index first), so the index's length always equals the
// table's count. 0; -5 for a name that appears twice and -2 when the name index cannot grow
// (then no parameter is served); -20 for a negative count or a nullptr table with a positive count.
int tq_timeline_component_use_table(tq_timeline_component *c, const tq_timeline_param_info *table, int count);
// The same for a table that never changes while the process runs (a built-in descriptor
// table): its name index is built the first time any component installs it and then shared
// by every component of the kind, so an object with parameters costs no index of its own.
// Results as tq_timeline_component_use_table; a table past the room for shared indexes gets
// an index of its own.
int tq_timeline_component_use_const_table(tq_timeline_component *c, const tq_timeline_param_info *table, int count);

// Index of the parameter named by the first len characters of name; -3 when none.
int tq_timeline_component_find_param(tq_timeline_component *c, const char *name, int len);

// Generic accessors: -3 (nullptr for the name) when i is outside 0..length of names - 1 or the
// slot is empty; otherwise the slot's result. get_num_params gives 0 without its slot.
int tq_timeline_component_get_num_params(tq_timeline_component *c);
int tq_timeline_component_get_param_type(tq_timeline_component *c, int i);
int tq_timeline_component_get_param_flags(tq_timeline_component *c, int i);
const char *tq_timeline_component_get_param_name(tq_timeline_component *c, int i);
int tq_timeline_component_get_param_info(tq_timeline_component *c, int i, tq_timeline_param_info *out);

// Typed accessors. Every one returns -3 for an empty value or type slot or an index outside
// the names table, -21 for a trig parameter, -22 for text that is not a number, and passes a
// negative result of the owner's slot back unchanged.
//
// Getters convert parameter i to the requested type; out may be nullptr (the value is read, not
// stored). The bool getter returns 0, the int and float getters the value slot's result.
int tq_timeline_component_get_param_bool(tq_timeline_component *c, int i, bool *out);
int tq_timeline_component_get_param_int(tq_timeline_component *c, int i, int64_t *out);
int tq_timeline_component_get_param_float(tq_timeline_component *c, int i, double *out);
// Writes the value as text into buf, always NUL-terminated within size. For bool, int and
// float parameters the number of characters stored (-1 when buf is nullptr or size <= 0); for a
// string parameter the owner's result (its length for buf nullptr).
int tq_timeline_component_get_param_string(tq_timeline_component *c, int i, char *buf, int size);
// Dispatches on the requested type (0 bool, 1 int, 2 float, 3 string); -3 for any other type,
// -20 when out is set and size is below the type's byte size.
int tq_timeline_component_get_param_value(tq_timeline_component *c, int i, uint32_t type, void *out, int size);

// Setters convert the value to the parameter's type and write it through the set slot; the
// slot's result. A nullptr text or len <= 0 is the empty text.
int tq_timeline_component_set_param_bool(tq_timeline_component *c, int i, bool v);
int tq_timeline_component_set_param_int(tq_timeline_component *c, int i, int64_t v);
int tq_timeline_component_set_param_float(tq_timeline_component *c, int i, double v);
int tq_timeline_component_set_param_string(tq_timeline_component *c, int i, const char *text, int len);
// Dispatches on the type of the given value (0 bool, 1 int, 2 float, 3 string); -3 for any
// other type, -20 when value is nullptr or size is below the type's byte size (bool 1, int and
// float 8).
int tq_timeline_component_set_param_value(tq_timeline_component *c, int i, uint32_t type, const void *value, int size);
// printf-style text through the string setter; -2 when a long text cannot be allocated.
int tq_timeline_component_set_param_string_va(tq_timeline_component *c, int i, const char *fmt, va_list args);
int tq_timeline_component_set_param_string_v(tq_timeline_component *c, int i, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Fires a trig parameter (set slot with nullptr, 0); -21 for any other type.
int tq_timeline_component_param_trig(tq_timeline_component *c, int i);

// The byte forms of bool, int and float values, for the owners' get_param_value and
// set_param_value: 0, or TQ_TIMELINE_ERR_INVALID_VALUE for a missing or too small buffer.
inline int tq_timeline_param_put_bool(void *buf, int size, bool v)
{
    if (!buf || size < 1)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    *static_cast<uint8_t *>(buf) = v ? 1 : 0;
    return 0;
}

inline int tq_timeline_param_put_i64(void *buf, int size, int64_t v)
{
    if (!buf || size < (int)sizeof v)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    memcpy(buf, &v, sizeof v);
    return 0;
}

inline int tq_timeline_param_put_f64(void *buf, int size, double v)
{
    if (!buf || size < (int)sizeof v)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    memcpy(buf, &v, sizeof v);
    return 0;
}

inline int tq_timeline_param_get_bool(const void *buf, int size, bool *out)
{
    if (!buf || size < 1)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    *out = *static_cast<const uint8_t *>(buf) != 0;
    return 0;
}

inline int tq_timeline_param_get_i64(const void *buf, int size, int64_t *out)
{
    if (!buf || size < (int)sizeof *out)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    memcpy(out, buf, sizeof *out);
    return 0;
}

inline int tq_timeline_param_get_f64(const void *buf, int size, double *out)
{
    if (!buf || size < (int)sizeof *out)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    memcpy(out, buf, sizeof *out);
    return 0;
}

#endif
