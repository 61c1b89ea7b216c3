/*
 * Maps a progress in 0..1 through one of the named easing curves and scales it onto a start..end
 * range. tq_timeline_interp_value is the shared core: it pins t to 0 and 1 at the ends and picks a
 * curve by type, and tq_timeline_interp_map then scales the eased fraction. The interpolator
 * object keeps a duration and a progress in one integer unit. get_value divides them into a
 * fraction before easing, while get_value_at takes the fraction from the caller and ignores the
 * stored progress.
 */
#include "foundation/easing.h"

#include <climits>
#include <cmath>

#include "foundation/status.h"
#include "foundation/text.h"

// Indexed by type value, so its order must match the enum; get_name and find_name both rely on
// that.
const char *const TQ_TIMELINE_INTERP_TYPE_NAMES[TQ_TIMELINE_INTERP_TYPE_COUNT] = {
    "NONE",        "LINEAR",    "HOLD",       "SINE_IN",      "SINE_OUT",  "SINE_INOUT", "CUBIC_IN",     "CUBIC_OUT",
    "CUBIC_INOUT", "CIRCLE_IN", "CIRCLE_OUT", "CIRCLE_INOUT", "BOUNCE_IN", "BOUNCE_OUT", "BOUNCE_INOUT",
};

namespace {

constexpr double kPi = 3.141592653589793;

// Four parabolic arcs of shrinking height, the breaks at multiples of 1/2.75.
double tq_timeline_interp_bounce_out_(double x)
{
    // With these breaks the last arc ends exactly at 1: for x = 1, 1 - 0.9545... = 0.04545...,
    // squared times k is 0.015625, plus 0.984375 gives 1. For x = 0.5 the second arc gives
    // 0.765625.
    const double k = 7.5625;
    if (x < 0.36363636363636365)
        return k * x * x;
    if (x < 0.7272727272727273) {
        x -= 0.5454545454545454;
        return k * x * x + 0.75;
    }
    if (x < 0.9090909090909091) {
        x -= 0.8181818181818182;
        return k * x * x + 0.9375;
    }
    x -= 0.9545454545454546;
    return k * x * x + 0.984375;
}

double cube(double x)
{
    return x * x * x;
}

} // namespace

const char *tq_timeline_interp_type_get_name(int type)
{
    // A type is stored on the object unchecked, so this range test is what keeps an unknown type
    // from reading past the table; such a type prints as an empty name.
    if (type < 0 || type >= TQ_TIMELINE_INTERP_TYPE_COUNT)
        return "";
    return TQ_TIMELINE_INTERP_TYPE_NAMES[type];
}

int tq_timeline_interp_type_find_name(const char *name)
{
    if (name == nullptr)
        return -1;
    for (int k = 0; k < TQ_TIMELINE_INTERP_TYPE_COUNT; k++)
        if (tq_timeline_string_cmpi_null(name, TQ_TIMELINE_INTERP_TYPE_NAMES[k]) == 0)
            return k;
    return -1;
}

double tq_timeline_interp_value(int type, double t)
{
    if (t <= 0)
        return 0;
    if (t >= 1)
        return 1;
    // NaN fails both tests above: it takes the linear path and stays NaN.
    switch (type) {
    // HOLD stays at the start for the whole open interval and jumps to the end only once t reaches
    // 1.
    case TQ_TIMELINE_INTERP_HOLD: return 0;
    case TQ_TIMELINE_INTERP_SINE_IN: return 1 - std::cos(t * kPi * 0.5);
    case TQ_TIMELINE_INTERP_SINE_OUT: return std::sin(t * kPi * 0.5);
    case TQ_TIMELINE_INTERP_SINE_INOUT: return (std::cos(t * kPi) - 1) * -0.5;
    case TQ_TIMELINE_INTERP_CUBIC_IN: return t * t * t;
    case TQ_TIMELINE_INTERP_CUBIC_OUT: return 1 - cube(1 - t);
    // Two halves meet at t = 0.5 with value 0.5: t = 0.25 gives 4 * 0.015625 = 0.0625, and t =
    // 0.75 gives 1 - 0.5 * 0.125 = 0.9375.
    case TQ_TIMELINE_INTERP_CUBIC_INOUT: return t < 0.5 ? 4 * cube(t) : 1 - 0.5 * cube(2 - 2 * t);
    case TQ_TIMELINE_INTERP_CIRCLE_IN: return 1 - std::sin(std::acos(-t));
    case TQ_TIMELINE_INTERP_CIRCLE_OUT: return std::sin(std::acos(t - 1));
    case TQ_TIMELINE_INTERP_CIRCLE_INOUT:
        return t < 0.5 ? (1 - std::sin(std::acos(-2 * t))) * 0.5 : std::sin(std::acos((t - 0.5) * 2 - 1)) * 0.5 + 0.5;
    case TQ_TIMELINE_INTERP_BOUNCE_IN: return 1 - tq_timeline_interp_bounce_out_(1 - t);
    case TQ_TIMELINE_INTERP_BOUNCE_OUT: return tq_timeline_interp_bounce_out_(t);
    case TQ_TIMELINE_INTERP_BOUNCE_INOUT:
        return t < 0.5 ? (1 - tq_timeline_interp_bounce_out_(1 - 2 * t)) * 0.5
                       : (tq_timeline_interp_bounce_out_(2 * t - 1) + 1) * 0.5;
    // NONE, LINEAR and any value outside the enum all ease linearly.
    default: return t;
    }
}

double tq_timeline_interp_map(double t, double a, double b)
{
    if (t <= 0)
        return a;
    if (t >= 1)
        return b;
    return a + (b - a) * t;
}

double tq_timeline_interp_unmap(double v, double a, double b)
{
    // An empty range counts as already at its end, which also avoids dividing by zero.
    if (a == b)
        return 1.0;
    const double x = (v - a) / (b - a);
    return x < 0 ? 0 : (x > 1 ? 1 : x);
}

void tq_timeline_interp_set_type(tq_timeline_interp *obj, int type)
{
    obj->type = type;
}

int tq_timeline_interp_get_type(const tq_timeline_interp *obj)
{
    return obj->type;
}

void tq_timeline_interp_set_duration(tq_timeline_interp *obj, int64_t duration)
{
    obj->duration = duration < 0 ? 0 : duration;
}

int64_t tq_timeline_interp_get_duration(const tq_timeline_interp *obj)
{
    return obj->duration;
}

void tq_timeline_interp_set_progress(tq_timeline_interp *obj, int64_t progress)
{
    obj->progress = progress < 0 ? 0 : progress;
}

int64_t tq_timeline_interp_get_progress(const tq_timeline_interp *obj)
{
    return obj->progress;
}

void tq_timeline_interp_set_start(tq_timeline_interp *obj, double start)
{
    obj->start = start;
}

double tq_timeline_interp_get_start(const tq_timeline_interp *obj)
{
    return obj->start;
}

void tq_timeline_interp_set_end(tq_timeline_interp *obj, double end)
{
    obj->end = end;
}

double tq_timeline_interp_get_end(const tq_timeline_interp *obj)
{
    return obj->end;
}

double tq_timeline_interp_get_range(const tq_timeline_interp *obj)
{
    return obj->end - obj->start;
}

double tq_timeline_interp_get_normalized_progress(const tq_timeline_interp *obj)
{
    if (obj->duration > 0 && obj->progress < obj->duration)
        return (double)obj->progress / (double)obj->duration;
    return 1.0;
}

double tq_timeline_interp_get_value(const tq_timeline_interp *obj)
{
    // A zero duration has nothing to run through, so the value jumps straight to end; a progress
    // past duration also pins to end through the x >= 1 test.
    if (obj->duration <= 0)
        return obj->end;
    const double x = (double)obj->progress / (double)obj->duration;
    if (x <= 0)
        return obj->start;
    if (x >= 1)
        return obj->end;
    return tq_timeline_interp_map(tq_timeline_interp_value(obj->type, x), obj->start, obj->end);
}

double tq_timeline_interp_get_value_at(const tq_timeline_interp *obj, double x)
{
    if (x <= 0)
        return obj->start;
    // Duration is an integer, so duration < 1 is the same zero-duration case as in get_value.
    if (x >= 1 || obj->duration < 1)
        return obj->end;
    return tq_timeline_interp_map(tq_timeline_interp_value(obj->type, x), obj->start, obj->end);
}

int tq_timeline_interp_debug_dump(const tq_timeline_interp *obj, FILE *stream, int indent)
{
    if (!obj)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // Like the other dumps, no stream means standard output.
    if (!stream)
        stream = stdout;
    const double percent = obj->duration < 1 ? 0.0 : 100.0 * (double)obj->progress / (double)obj->duration;
    // The width is twice indent, held to INT_MAX / 2 * 2 so the doubling cannot overflow int; a
    // progress past duration shows as over 100 percent.
    return fprintf(stream, "%*s<interp type=\"%s\" progress=%lld/%lld (%3.03f%%) [%f to %f] value=%f/>\n",
                   indent > 0 ? (indent > INT_MAX / 2 ? INT_MAX / 2 * 2 : 2 * indent) : 0, "",
                   tq_timeline_interp_type_get_name(obj->type), (long long)obj->progress, (long long)obj->duration,
                   percent, obj->start, obj->end, tq_timeline_interp_get_value(obj));
}
