// The engine's side of scripting/engine_access.h: the table every engine gives its script
// registry, through which the rows of R reach the engine, its tracks and its functions.
#include "scripting/engine_access.h"

#include <cstring>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "foundation/strtable.h"
#include "foundation/table.h"
#include "tembric.h"

namespace {

// Script names are compared over at most this many bytes.
constexpr int kScriptNameMax = 1024;
// The waiting calls are the engine's memory, not a script's: each name takes a record of
// 8 KB until its track leaves its role. A call that can run names a script its track loaded,
// so those are no more than the scripts loaded (at most 1024; twice that leaves room for the
// names that updates left behind). A call naming a script its track did not load can only
// fail when it comes due: a new one is stored while fewer than kUnloadedCallsMax calls wait
// in all and refused after (the script's row raises), so a flood of names costs a megabyte.
constexpr int kCallsMax = 2 * TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS;
constexpr int kUnloadedCallsMax = 64;

tq_timeline_component *engine_component(tembric_engine *engine)
{
    return &engine->component;
}

tq_timeline_track *find_track(tembric_engine *engine, int id)
{
    return tembric_find_track_(engine, id);
}

tq_timeline_component *track_component(tq_timeline_track *track)
{
    return &track->component;
}

tq_timeline_context *track_context(tq_timeline_track *track)
{
    return track->context;
}

tq_audio_context *track_audio_context(tq_timeline_track *track)
{
    return &track->audio_context;
}

const cJSON *track_document(const tq_timeline_track *track)
{
    return track->model ? tq_timeline_track_model_document(track->model) : nullptr;
}

int track_first_stinger(const tq_timeline_track *track)
{
    return track->first_stinger < 0 ? -1 : track->first_stinger;
}

int track_script_id(const tq_timeline_track *track, const char *name, int name_len)
{
    if (!name || name_len < 0)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const int r =
        tq_timeline_strtable_get(&track->script_names, name, name_len > kScriptNameMax ? kScriptNameMax : name_len);
    return r < 0 ? TQ_TIMELINE_ERR_NOT_FOUND : r;
}

int schedule_call(tembric_engine *engine, const char *script_name, int script_name_len, int script_id, int track_id,
                  const char *function, int64_t quantum, const uint8_t *message, int64_t size)
{
    if (!engine || !script_name || script_name_len < 0 || !function || !message || size < 0 ||
        size > TEMBRIC_SCHEDULED_MESSAGE_SIZE)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const size_t function_len = strnlen(function, TEMBRIC_SCHEDULED_FUNCTION_SIZE);
    if (function_len >= TEMBRIC_SCHEDULED_FUNCTION_SIZE)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // The call waits under the bytes its script is looked up by: names that name one script
    // share its call, and a long name keeps no more than those bytes.
    char key[kScriptNameMax + 1];
    const int key_len = script_name_len < kScriptNameMax ? script_name_len : kScriptNameMax;
    memcpy(key, script_name, (size_t)key_len);
    key[key_len] = 0;
    tq_timeline_table *calls = &engine->scheduled_calls;
    if (tq_timeline_table_get(calls, 0, key, key_len, nullptr) == 0) {
        const int waiting = tq_timeline_table_get_length(calls);
        if (waiting >= kCallsMax || (script_id < 0 && waiting >= kUnloadedCallsMax))
            return TQ_TIMELINE_ERR_FULL;
    }
    tembric_scheduled_call call;
    memset(&call, 0, sizeof call);
    call.pending = 1;
    call.script_id = script_id;
    call.track_id = track_id;
    memcpy(call.function, function, function_len);
    call.quantum = quantum;
    memcpy(call.message, message, (size_t)size);
    call.size = size;
    return tq_timeline_table_set(calls, 0, key, key_len, &call);
}

} // namespace

// Entries by name: several share a signature, and order alone would not catch a swap.
const tq_timeline_script_engine_access tembric_script_access_ = {
    .engine_component = engine_component,
    .find_track = find_track,
    .track_component = track_component,
    .track_context = track_context,
    .track_audio_context = track_audio_context,
    .track_document = track_document,
    .find_performer_by_name = tq_timeline_track_find_performer_by_name,
    .find_performer_by_id = tq_timeline_track_find_performer_by_id,
    .track_first_stinger = track_first_stinger,
    .track_script_id = track_script_id,
    .schedule_call = schedule_call,
    .event_push = tembric_event_push,
    .get_next_quant_beat = tembric_get_next_quant_beat,
    .stinger_start = tembric_stinger_start,
    .get_num_stingers = tembric_get_num_stingers,
    .get_stinger_pickup = tembric_get_stinger_pickup,
    .reset = tembric_reset,
    .reset_track = tembric_reset_track,
    .get_num_controls = tembric_get_num_controls,
    .get_control_value = tembric_get_control_value,
    .set_control_value = tembric_set_control_value,
    .track_fade = tembric_track_fade,
    .theme_fade = tembric_theme_fade,
    .get_num_parts = tembric_get_num_parts,
    .get_part_name = tembric_get_part_name,
    .get_part_offset = tembric_get_part_offset,
    .get_part_duration = tembric_get_part_duration,
    .get_current_part = tembric_get_current_part,
    .get_num_bars = tembric_get_num_bars,
    .get_bar_offset = tembric_get_bar_offset,
    .get_bar_duration = tembric_get_bar_duration,
    .get_current_bar = tembric_get_current_bar,
    .get_num_states = tembric_get_num_states,
    .find_state = tembric_find_state,
    .set_state = tembric_set_state,
    .get_num_snapshots = tembric_get_num_snapshots,
    .find_snapshot = tembric_find_snapshot,
    .set_snapshot = tembric_set_snapshot,
};
