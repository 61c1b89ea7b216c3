// Controls, states and snapshots of a track as the host (and scripts) reach them: reading
// and turning controls, resetting them, and applying the document's states (named sets of
// control values, absolute or relative) and snapshots (named sets of states). New targets go
// through the controls' interpolators; the control scripts see them on the next steps.
#include <cmath>
#include <cstring>

#include "engine/engine_internal.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "model/track_model.h"

namespace {

// Every entry point finds the track by id first and answers an unknown id with
// TQ_TIMELINE_ERR_NOT_FOUND. The string getters return "" rather than null. Controls live in the
// track's controls array. A state's entries name control positions, which tembric_control_index_
// maps to indices in that array. Values are written through tembric_control_set_values with a lag
// multiplier: 1.0 for direct sets, and the state's or the caller's value for states. apply_entry
// and tembric_reset_control hold the control's mutex while they write. A snapshot is applied by
// calling tembric_set_state for each of its states in turn.
constexpr int kMaxName = 1024;

tembric_control *control_at(tembric_engine *engine, int id, int index)
{
    tq_timeline_track *track = tembric_find_track_(engine, id);
    // Only a negative index is refused here; an index past the end is left to
    // tq_timeline_array_get_ptr.
    if (!track || index < 0)
        return nullptr;
    return static_cast<tembric_control *>(tq_timeline_array_get_ptr(&track->controls, index));
}

const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

// Entry index of one of the document's named lists (states, snapshots); nullptr outside it.
template <typename T>
const T *entry_at(const tq_timeline_track *track, tq_timeline_array tq_timeline_track_model::*list, int index)
{
    // Negative indices give nullptr; the track's model is reached without a check, so it must be
    // set.
    return index < 0 ? nullptr : static_cast<const T *>(tq_timeline_array_get_ptr(&(track->model->*list), index));
}

const tq_timeline_track_state *state_at(const tq_timeline_track *track, int index)
{
    return entry_at<tq_timeline_track_state>(track, &tq_timeline_track_model::states, index);
}

const tq_timeline_track_snapshot *snapshot_at(const tq_timeline_track *track, int index)
{
    return entry_at<tq_timeline_track_snapshot>(track, &tq_timeline_track_model::snapshots, index);
}

bool same_name(const char *a, const char *name)
{
    // A null name never matches; only the first kMaxName bytes are compared, so names that differ
    // only after that count as equal.
    return a && strncmp(a, name, kMaxName) == 0;
}

// One entry of a state: absolute values become targets; relative ones are added to where the
// values stand and limited to 0..1.
void apply_entry(tembric_control *c, const tq_timeline_track_state_control &entry, double m)
{
    // k is the smallest of the entry's value count, the per-control maximum and the control's own
    // count; for example, an entry with 5 values on a control of count 3 writes only the first 3.
    int k = entry.num_values < TEMBRIC_CONTROL_MAX_VALUES ? entry.num_values : TEMBRIC_CONTROL_MAX_VALUES;
    if (k > c->count)
        k = c->count;
    if (k <= 0 || !entry.values)
        return;
    double values[TEMBRIC_CONTROL_MAX_VALUES];
    // The lock spans the read and the write, so a relative change is not mixed with other writers
    // that also take this mutex.
    tq_timeline_mutex_lock(c->mutex);
    if (entry.mode == TQ_TIMELINE_STATE_CONTROL_MODE_RELATIVE) {
        tembric_control_get_values(c, values, k);
        for (int i = 0; i < k; ++i) {
            const double v = values[i] + entry.values[i];
            // Only relative results are limited: 0.8 + 0.5 gives 1.0 and 0.2 - 0.5 gives 0.0,
            // while absolute values are copied as they are.
            values[i] = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
        }
    } else {
        memcpy(values, entry.values, sizeof(double) * (size_t)k);
    }
    tembric_control_set_values(c, values, k, m);
    tq_timeline_mutex_unlock(c->mutex);
}

int count_of(tembric_engine *engine, int id, tq_timeline_array tq_timeline_track_model::*list)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    return track ? tq_timeline_array_get_length(&(track->model->*list)) : TQ_TIMELINE_ERR_NOT_FOUND;
}

// The index of the first entry whose name is exactly name; -20 when none, -3 invalid id.
template <typename T>
int find_named(tembric_engine *engine, int id, tq_timeline_array tq_timeline_track_model::*list, const char *name)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const int n = tq_timeline_array_get_length(&(track->model->*list));
    // A null name skips the loop and returns TQ_TIMELINE_ERR_INVALID_VALUE, the same result as no
    // match.
    for (int i = 0; name && i < n; ++i)
        if (same_name(entry_at<T>(track, list, i)->name, name))
            return i;
    return TQ_TIMELINE_ERR_INVALID_VALUE;
}

} // namespace

int tembric_control_index_(const tq_timeline_track *track, int position)
{
    // -1 for a null track, a position outside 0..num_control_positions-1, or a track without a
    // position table.
    if (!track || position < 0 || position >= track->num_control_positions || !track->control_positions)
        return -1;
    return track->control_positions[position];
}

int tembric_get_num_controls(tembric_engine *engine, int id)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    return track ? tq_timeline_array_get_length(&track->controls) : TQ_TIMELINE_ERR_NOT_FOUND;
}

const char *tembric_get_control_name(tembric_engine *engine, int id, int index)
{
    const tembric_control *c = control_at(engine, id, index);
    return c ? text_or_empty(c->name) : "";
}

const char *tembric_get_control_description(tembric_engine *engine, int id, int index)
{
    const tembric_control *c = control_at(engine, id, index);
    return c ? text_or_empty(c->description) : "";
}

const char *tembric_get_control_type(tembric_engine *engine, int id, int index)
{
    const tembric_control *c = control_at(engine, id, index);
    return c ? text_or_empty(tq_timeline_track_control_type_get_name((uint32_t)c->type)) : "";
}

const char *tembric_get_control_level(tembric_engine *engine, int id, int index)
{
    const tembric_control *c = control_at(engine, id, index);
    return c ? text_or_empty(tq_timeline_track_control_level_get_name((uint32_t)c->level)) : "";
}

bool tembric_get_control_reset(tembric_engine *engine, int id, int index)
{
    const tembric_control *c = control_at(engine, id, index);
    return c && c->reset;
}

int tembric_find_control(tembric_engine *engine, int id, const char *name)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (!name)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // The name is measured over at most kMaxName bytes, and a miss in the table is reported as not
    // found.
    const int r = tq_timeline_strtable_get(&track->control_names, name, (int)strnlen(name, kMaxName));
    return r < 0 ? TQ_TIMELINE_ERR_NOT_FOUND : r;
}

double tembric_get_control_value(tembric_engine *engine, int id, int index)
{
    tembric_control *c = control_at(engine, id, index);
    // The error code is returned as a double, in the same channel as real values.
    if (!c)
        return (double)TQ_TIMELINE_ERR_NOT_FOUND;
    double v = 0.0;
    // Only the control's first value is read.
    tembric_control_get_values(c, &v, 1);
    return v;
}

int tembric_set_control_value(tembric_engine *engine, int id, int index, double value)
{
    tembric_control *c = control_at(engine, id, index);
    if (!c)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Multiplier 1.0 applies the control's own lag unchanged.
    tembric_control_set_values(c, &value, 1, 1.0);
    return 0;
}

int tembric_set_control_value_array(tembric_engine *engine, int id, int index, const double *values, int n)
{
    tembric_control *c = control_at(engine, id, index);
    if (!c)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (!values)
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    // n is capped at the control's count; for example, n = 10 on a control of count 4 writes 4
    // values.
    tembric_control_set_values(c, values, n < c->count ? n : c->count, 1.0);
    return 0;
}

int tembric_get_control_value_array(tembric_engine *engine, int id, int index, double *out, int n)
{
    tembric_control *c = control_at(engine, id, index);
    if (!c)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (!out)
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    // out must hold at least min(n, TEMBRIC_CONTROL_MAX_VALUES) doubles.
    const int k = n < TEMBRIC_CONTROL_MAX_VALUES ? n : TEMBRIC_CONTROL_MAX_VALUES;
    // Positions past the control's count hold no value in use: they read 0.
    for (int i = 0; i < k; ++i)
        out[i] = 0.0;
    tembric_control_get_values(c, out, k);
    return 0;
}

int tembric_get_control_value_array_size(tembric_engine *engine, int id, int index)
{
    const tembric_control *c = control_at(engine, id, index);
    return c ? c->count : TQ_TIMELINE_ERR_NOT_FOUND;
}

int tembric_reset_control(tembric_engine *engine, int id, int index)
{
    tembric_control *c = control_at(engine, id, index);
    if (!c)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Only parameter controls that carry the reset flag can be reset; all others get
    // TQ_TIMELINE_ERR_UNSUPPORTED.
    if (c->type != TQ_TIMELINE_TRACK_CONTROL_TYPE_PARAMETER || !c->reset)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    tq_timeline_mutex_lock(c->mutex);
    for (int i = 0; i < c->count; ++i)
        tembric_control_interp_init(&c->values[i], c->values[i].curve, c->initial[i], c->values[i].lag);
    // Set under the lock together with the new values, to mark the control as changed.
    c->dirty = 1;
    tq_timeline_mutex_unlock(c->mutex);
    return 0;
}

int tembric_get_num_states(tembric_engine *engine, int id)
{
    return count_of(engine, id, &tq_timeline_track_model::states);
}

int tembric_find_state(tembric_engine *engine, int id, const char *name)
{
    return find_named<tq_timeline_track_state>(engine, id, &tq_timeline_track_model::states, name);
}

int tembric_set_state(tembric_engine *engine, int id, int state, double lag_multiplier)
{
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const tq_timeline_track_state *s = state_at(track, state);
    // An unknown state index is TQ_TIMELINE_ERR_INVALID_VALUE here, while an unknown snapshot is
    // TQ_TIMELINE_ERR_NOT_FOUND.
    if (!s)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // A negative multiplier selects the state's own lag_mult: -1 uses s->lag_mult, while 0.5 uses
    // 0.5.
    const double m = lag_multiplier < 0.0 ? (double)s->lag_mult : lag_multiplier;
    for (int e = 0; e < s->num_controls; ++e) {
        const tq_timeline_track_state_control &entry = s->controls[e];
        const int index = tembric_control_index_(track, entry.control);
        auto *c =
            index >= 0 ? static_cast<tembric_control *>(tq_timeline_array_get_ptr(&track->controls, index)) : nullptr;
        // A missing control is logged and skipped; the other entries are still applied, and the
        // call still returns 0.
        if (!c) {
            TQ_LOG_ERROR("State %d names control %d, which the track does not have", state, entry.control);
            continue;
        }
        apply_entry(c, entry, m);
    }
    return 0;
}

int tembric_get_num_snapshots(tembric_engine *engine, int id)
{
    return count_of(engine, id, &tq_timeline_track_model::snapshots);
}

int tembric_find_snapshot(tembric_engine *engine, int id, const char *name)
{
    return find_named<tq_timeline_track_snapshot>(engine, id, &tq_timeline_track_model::snapshots, name);
}

int tembric_set_snapshot(tembric_engine *engine, int id, int snapshot, double lag_multiplier)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const tq_timeline_track_snapshot *s = snapshot_at(track, snapshot);
    if (!s)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // The multiplier is passed through unchanged, so a negative one gives each state its own
    // lag_mult.
    for (int k = 0; k < s->num_states; ++k) {
        const int r = tembric_set_state(engine, id, s->states[k], lag_multiplier);
        // A failing state is logged and the loop goes on; once the snapshot is found the result is
        // always 0.
        if (r < 0)
            TQ_LOG_ERROR("Failed to set state %d. Reason: %s (%d)", s->states[k], tq_timeline_string_err(r), r);
    }
    return 0;
}
