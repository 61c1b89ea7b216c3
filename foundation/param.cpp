/*
 * Allocates descriptor blocks for tables built at run time and reads descriptor fields. Each
 * getter switches on the type and reads only the union member that type fills, giving 0 or the
 * empty text for types without the field. Integer getters round float bounds half away from zero,
 * but not the float default.
 */
#include "foundation/param.h"

#include <cmath>
#include <cstdlib>

#include "foundation/convert.h"

namespace {

// Half away from zero by adding just under one half with the value's sign, so that
// 0.49999999999999994 itself still gives 0.
int64_t round_half_away(double v)
{
    // For 2.5 the sum is exactly 3.0 in double arithmetic, and for -2.5 it is -3.0, so the
    // conversion receives whole numbers at the halfway points.
    return tq_timeline_double_to_i64(v + std::copysign(0.49999999999999994, v));
}

} // namespace

tq_timeline_param_info *tq_timeline_param_info_alloc(int count)
{
    if (count <= 0)
        return nullptr;
    // calloc zeroes every field, so each descriptor starts as a bool (type 0) with an empty name
    // and default 0.
    tq_timeline_param_info *p = (tq_timeline_param_info *)calloc((size_t)count, sizeof *p);
    if (p == nullptr)
        return nullptr;
    // Only the first descriptor's flags are set; the others keep 0.
    p[0].flags = 3;
    return p;
}

void tq_timeline_param_info_free(tq_timeline_param_info *p)
{
    free(p);
}

uint32_t tq_timeline_param_info_get_type(const tq_timeline_param_info *p)
{
    return p->type;
}

const char *tq_timeline_param_info_get_name(const tq_timeline_param_info *p)
{
    return p->name;
}

double tq_timeline_param_info_get_min(const tq_timeline_param_info *p)
{
    switch (p->type) {
    // Values beyond 2^53 in magnitude lose precision in the conversion to double.
    case TQ_TIMELINE_PARAM_TYPE_INT: return (double)p->value.i.min;
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: return p->value.f.min;
    default: return 0;
    }
}

double tq_timeline_param_info_get_max(const tq_timeline_param_info *p)
{
    switch (p->type) {
    // Bool has no stored bounds: its max is the constant 1, and its min falls to the default 0.
    case TQ_TIMELINE_PARAM_TYPE_BOOL: return 1;
    case TQ_TIMELINE_PARAM_TYPE_INT: return (double)p->value.i.max;
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: return p->value.f.max;
    default: return 0;
    }
}

double tq_timeline_param_info_get_def(const tq_timeline_param_info *p)
{
    switch (p->type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: return p->value.b.def ? 1 : 0;
    case TQ_TIMELINE_PARAM_TYPE_INT: return (double)p->value.i.def;
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: return p->value.f.def;
    default: return 0;
    }
}

int64_t tq_timeline_param_info_get_int_min(const tq_timeline_param_info *p)
{
    switch (p->type) {
    case TQ_TIMELINE_PARAM_TYPE_INT: return p->value.i.min;
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: return round_half_away(p->value.f.min);
    default: return 0;
    }
}

int64_t tq_timeline_param_info_get_int_max(const tq_timeline_param_info *p)
{
    switch (p->type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: return 1;
    case TQ_TIMELINE_PARAM_TYPE_INT: return p->value.i.max;
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: return round_half_away(p->value.f.max);
    default: return 0;
    }
}

int64_t tq_timeline_param_info_get_int_def(const tq_timeline_param_info *p)
{
    switch (p->type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: return p->value.b.def ? 1 : 0;
    case TQ_TIMELINE_PARAM_TYPE_INT: return p->value.i.def;
    // Unlike the bounds, the default gets no half added before conversion.
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: return tq_timeline_double_to_i64(p->value.f.def);
    default: return 0;
    }
}

int tq_timeline_param_info_get_min_len(const tq_timeline_param_info *p)
{
    return p->type == TQ_TIMELINE_PARAM_TYPE_STRING ? p->value.s.min_len : 0;
}

int tq_timeline_param_info_get_max_len(const tq_timeline_param_info *p)
{
    return p->type == TQ_TIMELINE_PARAM_TYPE_STRING ? p->value.s.max_len : 0;
}

const char *tq_timeline_param_info_get_str_def(const tq_timeline_param_info *p)
{
    // For other types this is a static empty literal, never nullptr.
    return p->type == TQ_TIMELINE_PARAM_TYPE_STRING ? p->value.s.def : "";
}
