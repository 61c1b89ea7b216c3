/*
 * Implements track controls: the record's lifetime (init, deinit and the control array's copy and
 * free callbacks), a lag-driven interpolator for each value, and bulk set and get under the
 * control's mutex. A setter records a new linear target starting from where the value stands now.
 * The getter moves current toward target by a step derived from lag, multiplier and dt, then
 * shapes the position with the easing curve. is_finished reports when a move is over and restores
 * the multiplier for the next move. clamp_count bounds every index loop by the control's count and
 * the fixed maximum.
 */
#include "engine/control.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/easing.h"
#include "foundation/status.h"

namespace {

// Keeps (1 - lag) above zero, so a lagged move always advances.
constexpr double kMaxLag = 0.9999;
// Below this effective lag a move completes in one step.
constexpr double kMinLag = 0.000001;

double clamp01(double v)
{
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

// Only the reported value is shaped; from, target and current stay linear.
double curve_value(const tembric_control_interp *interp)
{
    return tq_timeline_interp_value(interp->curve, interp->current);
}

// Returns nullptr both for a null source and when allocation fails; callers tell these apart by
// checking the source.
char *dup_text(const char *s)
{
    if (!s)
        return nullptr;
    const size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy)
        memcpy(copy, s, n);
    return copy;
}

// Bounds the count to 0..TEMBRIC_CONTROL_MAX_VALUES before comparing it with n: count 12 and n 10
// give 8, and a negative count gives 0.
int clamp_count(const tembric_control *control, int n)
{
    const int count = control->count < 0
                          ? 0
                          : (control->count > TEMBRIC_CONTROL_MAX_VALUES ? TEMBRIC_CONTROL_MAX_VALUES : control->count);
    return n < count ? n : count;
}

} // namespace

int tembric_control_init(tembric_control *control)
{
    memset(control, 0, sizeof(*control));
    control->mutex = tq_timeline_mutex_new();
    return control->mutex ? 0 : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
}

void tembric_control_deinit(tembric_control *control)
{
    free(control->name);
    free(control->description);
    if (control->mutex)
        tq_timeline_mutex_free(control->mutex);
    control->name = nullptr;
    control->description = nullptr;
    control->mutex = nullptr;
}

int control_copy_(void *dst, const void *src, void *)
{
    tembric_control *d = static_cast<tembric_control *>(dst);
    const tembric_control *s = static_cast<const tembric_control *>(src);
    // The array may have put a byte copy of the source here: nothing of it is kept.
    memset(d, 0, sizeof(*d));
    d->name = dup_text(s->name);
    d->description = dup_text(s->description);
    d->mutex = tq_timeline_mutex_new();
    // A null source text leaves a null copy and is not a failure; only a missing copy of a
    // non-null text, or a missing mutex, is.
    if ((s->name && !d->name) || (s->description && !d->description) || !d->mutex) {
        tembric_control_deinit(d);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    d->type = s->type;
    d->level = s->level;
    d->reset = s->reset;
    // An out-of-range source count cannot index past the fixed arrays.
    d->count = clamp_count(s, TEMBRIC_CONTROL_MAX_VALUES);
    for (int i = 0; i < d->count; ++i) {
        d->initial[i] = s->initial[i];
        d->values[i] = s->values[i];
    }
    d->script_id = s->script_id;
    d->dirty = s->dirty;
    return 0;
}

void control_deinit_(void *element, void *)
{
    tembric_control_deinit(static_cast<tembric_control *>(element));
}

void tembric_control_interp_init(tembric_control_interp *interp, int curve, double value, double lag)
{
    memset(interp, 0, sizeof(*interp));
    interp->from = interp->target = interp->current = value;
    interp->curve = curve;
    interp->lag_multiplier = 1.0;
    // A lag of 1 would make (1 - lag) zero and freeze the move; NaN fails both tests and becomes
    // 0.
    interp->lag = lag >= 1.0 ? kMaxLag : (lag >= 0.0 ? lag : 0.0);
}

void tembric_control_interp_set_value(tembric_control_interp *interp, double value, double lag_multiplier)
{
    if (std::isnan(value) || std::isnan(lag_multiplier))
        return;
    // Starting from current lets a retarget in mid-move continue smoothly, and the span becomes
    // the new move's distance.
    interp->from = interp->current;
    interp->target = clamp01(value);
    interp->lag_multiplier = lag_multiplier;
    interp->active = 1;
    interp->pending = 1;
}

double tembric_control_interp_get_value(tembric_control_interp *interp, double dt)
{
    // Without lag the target is returned unshaped, the same value tembric_control_get_values
    // gives.
    if (!(interp->lag > 0.0))
        return interp->target;
    if (!(dt > 0.0))
        return curve_value(interp);
    // Clearing active here is what lets is_finished report the move as over.
    if (interp->current == interp->target) {
        interp->active = 0;
        return interp->target;
    }
    double a = interp->lag * interp->lag_multiplier;
    if (a > kMaxLag)
        a = kMaxLag;
    if (!(a >= 0.0))
        a = 0.0;
    const double span = fabs(interp->target - interp->from);
    // Example: a = 0.9, dt = 0.1, from 0 and target 0.5 give span 0.5 and step 0.1 * 0.1 / 0.5 =
    // 0.02, so the move takes 25 calls.
    const double step = (1.0 - a) * dt / span;
    const double rest = fabs(interp->target - interp->current);
    // Snapping to the target prevents overshoot; an effective lag below kMinLag finishes in one
    // step.
    if (step > rest || step > span || a < kMinLag)
        interp->current = interp->target;
    else
        interp->current += interp->target > interp->current ? step : -step;
    return curve_value(interp);
}

bool tembric_control_interp_is_finished(tembric_control_interp *interp)
{
    if (interp->current == interp->target && !interp->active) {
        interp->pending = 0;
        interp->lag_multiplier = 1.0;
        return true;
    }
    // A lagged value that is still moving reports unfinished on every step.
    if (interp->lag > 0.0) {
        interp->pending = 0;
        return false;
    }
    // A value without lag reports unfinished once per new target, then finished.
    if (interp->pending) {
        interp->pending = 0;
        return false;
    }
    interp->lag_multiplier = 1.0;
    return true;
}

void tembric_control_set_values(tembric_control *control, const double *values, int n, double lag_multiplier)
{
    if (!values)
        return;
    n = clamp_count(control, n);
    if (n <= 0)
        return;
    // All n targets change under one lock, so the control thread never sees half of a set.
    tq_timeline_mutex_lock(control->mutex);
    for (int i = 0; i < n; ++i)
        tembric_control_interp_set_value(&control->values[i], values[i], lag_multiplier);
    tq_timeline_mutex_unlock(control->mutex);
}

void tembric_control_get_values(tembric_control *control, double *out, int n)
{
    if (!out)
        return;
    n = clamp_count(control, n);
    if (n <= 0)
        return;
    tq_timeline_mutex_lock(control->mutex);
    for (int i = 0; i < n; ++i) {
        const tembric_control_interp *v = &control->values[i];
        out[i] = v->lag > 0.0 ? curve_value(v) : v->target;
    }
    tq_timeline_mutex_unlock(control->mutex);
}
