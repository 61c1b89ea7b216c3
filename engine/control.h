// Track controls: knobs of a track that the host or a script turns. Each holds up to eight
// values in 0..1; every value approaches its newest target through a lag-driven interpolator
// and is shaped by an easing curve, and the control's script receives the values while they
// move.
//
// Threads: the host thread sets targets and the control thread advances and reads them; the
// two meet only under the control's own (recursive) mutex, which tembric_control_set_values
// and tembric_control_get_values take. The interpolator functions themselves take no lock:
// callers hold the control's mutex.
#ifndef TQ_ENGINE_CONTROL_H
#define TQ_ENGINE_CONTROL_H

#include <cstdint>
#include <type_traits>

#include "foundation/system.h"

#define TEMBRIC_CONTROL_MAX_VALUES 8

struct tembric_control_interp {
    double lag;            // 0 .. 0.9999; 0 or less: no interpolation
    double from;           // value when the last target arrived
    double target;         // 0..1
    double current;        // the interpolated value before the curve
    double lag_multiplier; // scales the lag for the current move; 1.0 by default
    int32_t curve;         // tq_timeline_interp_type
    uint8_t active;        // a move is in progress
    uint8_t pending;       // a new target has not yet been reported as a step
};
static_assert(std::is_trivially_copyable_v<tembric_control_interp>);

struct tembric_control {
    char *name;        // owned
    char *description; // owned; nullptr when the document gives none
    tembric_control_interp values[TEMBRIC_CONTROL_MAX_VALUES];
    double initial[TEMBRIC_CONTROL_MAX_VALUES]; // the document's values, for reset
    int32_t count;                              // values in use, 0..8
    int32_t script_id;                          // in the engine's script registry
    int32_t type;                               // tq_timeline_track_control_type
    int32_t level;                              // tq_timeline_track_control_level
    uint8_t dirty;                              // run the script on the next step even if nothing moves
    uint8_t reset;                              // tembric_reset_control may restore the initial values
    tq_timeline_mutex *mutex;                   // owned, recursive
};
// The track's control array copies controls byte for byte before its copy callback runs.
static_assert(std::is_trivially_copyable_v<tembric_control>);

// Zeroes the record and creates its mutex; 0, or -2 when the mutex cannot be made.
int tembric_control_init(tembric_control *control);
// Frees name, description and mutex; the record may be initialised again.
void tembric_control_deinit(tembric_control *control);

// Copy and free callbacks of the track's control array. The copy owns new texts and a new
// mutex; on failure (-2) it holds nothing, in particular nothing of the source.
int control_copy_(void *dst, const void *src, void *user);
void control_deinit_(void *element, void *user);

// from = target = current = value, the curve, multiplier 1, inactive; the lag is kept within
// 0 .. 0.9999 (1 or more gives 0.9999, below 0 or NaN gives 0).
void tembric_control_interp_init(tembric_control_interp *interp, int curve, double value, double lag);
// A new target, clamped to 0..1, reached from where the value stands now. A NaN target or
// multiplier is ignored (the move in progress goes on).
void tembric_control_interp_set_value(tembric_control_interp *interp, double value, double lag_multiplier);
// Advances the value by dt (seconds) and returns it: the target itself when there is no lag
// or the move is over, otherwise the curve value of the interpolated position.
double tembric_control_interp_get_value(tembric_control_interp *interp, double dt);
// True when the move is over. A lagged value reports unfinished on every step of its move,
// the arriving step included; a value without lag reports one unfinished step per target.
bool tembric_control_interp_is_finished(tembric_control_interp *interp);

// Under the control's mutex, new targets for values 0..n-1 (n is clamped to the control's
// count; nullptr values or n <= 0 do nothing).
void tembric_control_set_values(tembric_control *control, const double *values, int n, double lag_multiplier);
// Under the control's mutex, out[i] for i < n (clamped to the count): the target of a value
// without lag, otherwise the curve value of where it stands. Nothing advances.
void tembric_control_get_values(tembric_control *control, double *out, int n);

#endif
