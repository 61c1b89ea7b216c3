// The fifteen easing curves with their names, the mapping of a progress in 0..1 onto a
// curve and a value range, and a small interpolator object over a duration.
#ifndef TQ_FOUNDATION_EASING_H
#define TQ_FOUNDATION_EASING_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

typedef int tq_timeline_interp_type;
enum : int {
    TQ_TIMELINE_INTERP_NONE = 0,
    TQ_TIMELINE_INTERP_LINEAR = 1,
    TQ_TIMELINE_INTERP_HOLD = 2,
    TQ_TIMELINE_INTERP_SINE_IN = 3,
    TQ_TIMELINE_INTERP_SINE_OUT = 4,
    TQ_TIMELINE_INTERP_SINE_INOUT = 5,
    TQ_TIMELINE_INTERP_CUBIC_IN = 6,
    TQ_TIMELINE_INTERP_CUBIC_OUT = 7,
    TQ_TIMELINE_INTERP_CUBIC_INOUT = 8,
    TQ_TIMELINE_INTERP_CIRCLE_IN = 9,
    TQ_TIMELINE_INTERP_CIRCLE_OUT = 10,
    TQ_TIMELINE_INTERP_CIRCLE_INOUT = 11,
    TQ_TIMELINE_INTERP_BOUNCE_IN = 12,
    TQ_TIMELINE_INTERP_BOUNCE_OUT = 13,
    TQ_TIMELINE_INTERP_BOUNCE_INOUT = 14,
};
#define TQ_TIMELINE_INTERP_TYPE_COUNT 15

// The curves' names by value: "NONE" .. "BOUNCE_INOUT".
extern const char *const TQ_TIMELINE_INTERP_TYPE_NAMES[TQ_TIMELINE_INTERP_TYPE_COUNT];

// An interpolation from start to end over duration; progress in the same unit.
struct tq_timeline_interp {
    int32_t type;     // a tq_timeline_interp_type
    int64_t duration; // never negative
    int64_t progress; // never negative
    double start;
    double end;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_interp>);

// The name, or the empty text for a type outside 0..14.
const char *tq_timeline_interp_type_get_name(int type);
// The type whose name equals name regardless of letter case; -1 for nullptr or no match.
int tq_timeline_interp_type_find_name(const char *name);
// The eased value of t: 0 for t <= 0, 1 for t >= 1, and t itself for an unknown type.
double tq_timeline_interp_value(int type, double t);
// a when t <= 0; b when t >= 1; else a + (b - a) * t.
double tq_timeline_interp_map(double t, double a, double b);
// 1.0 when a equals b; else (v - a) / (b - a) limited to 0..1.
double tq_timeline_interp_unmap(double v, double a, double b);

void tq_timeline_interp_set_type(tq_timeline_interp *obj, int type);
int tq_timeline_interp_get_type(const tq_timeline_interp *obj);
// Negative durations and progresses are stored as 0.
void tq_timeline_interp_set_duration(tq_timeline_interp *obj, int64_t duration);
int64_t tq_timeline_interp_get_duration(const tq_timeline_interp *obj);
void tq_timeline_interp_set_progress(tq_timeline_interp *obj, int64_t progress);
int64_t tq_timeline_interp_get_progress(const tq_timeline_interp *obj);
void tq_timeline_interp_set_start(tq_timeline_interp *obj, double start);
double tq_timeline_interp_get_start(const tq_timeline_interp *obj);
void tq_timeline_interp_set_end(tq_timeline_interp *obj, double end);
double tq_timeline_interp_get_end(const tq_timeline_interp *obj);
// end - start.
double tq_timeline_interp_get_range(const tq_timeline_interp *obj);
// progress / duration while 0 < duration and progress < duration; 1.0 otherwise.
double tq_timeline_interp_get_normalized_progress(const tq_timeline_interp *obj);
// The value at the object's own progress (end when duration <= 0).
double tq_timeline_interp_get_value(const tq_timeline_interp *obj);
// The value at progress x in 0..1 (end when duration < 1).
double tq_timeline_interp_get_value_at(const tq_timeline_interp *obj, double x);
// Writes one line describing obj, indented by 2 * indent blanks; the write's result.
int tq_timeline_interp_debug_dump(const tq_timeline_interp *obj, FILE *stream, int indent);

#endif
