// The engine side of scripting/engine_access_control.h.
#include "scripting/engine_access_control.h"

#include <cstring>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "foundation/strtable.h"
#include "foundation/table.h"
#include "tembric.h"

// Builds a fixed table of engine entry points that the scripting layer calls, and registers it
// through tq_timeline_script_install_control_access_. The table covers stingers, resets, controls,
// track contexts, script ids and scheduled calls. The table is a single static object, so the
// pointer handed over stays valid for the whole run. Each helper looks up the track by id and
// answers an unknown id with TQ_TIMELINE_ERR_NOT_FOUND. The two static_asserts tie the scripting
// side's sizes for a scheduled call's function name and message to the engine's buffers, which
// schedule_call copies into.
static_assert(TQ_TIMELINE_SCRIPT_CALL_FUNCTION_SIZE == TEMBRIC_SCHEDULED_FUNCTION_SIZE);
static_assert(TQ_TIMELINE_SCRIPT_CALL_MESSAGE_SIZE == TEMBRIC_SCHEDULED_MESSAGE_SIZE);

namespace {

// Script names are compared over at most this many bytes.
constexpr int kScriptNameMax = 1024;

tq_timeline_context *track_context(tembric_engine *engine, int id)
{
    tq_timeline_track *track = tembric_find_track_(engine, id);
    // An unknown track id gives nullptr, not an error code.
    return track ? track->context : nullptr;
}

int track_first_stinger(tembric_engine *engine, int id)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Every negative stored index is folded to -1, so callers see one value for "no stinger",
    // apart from the not-found code for a bad track id.
    return track->first_stinger < 0 ? -1 : track->first_stinger;
}

int track_script_id(tembric_engine *engine, int id, const char *name, int name_len)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track || !name || name_len < 0)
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
    // The function name must leave room for a terminating zero: a name of
    // TEMBRIC_SCHEDULED_FUNCTION_SIZE bytes or more, or one with no zero within that many bytes,
    // is rejected.
    const size_t function_len = strnlen(function, TEMBRIC_SCHEDULED_FUNCTION_SIZE);
    if (function_len >= TEMBRIC_SCHEDULED_FUNCTION_SIZE)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tembric_scheduled_call call;
    // Zeroing first keeps the copied function name terminated and leaves unused bytes of both
    // buffers at zero.
    memset(&call, 0, sizeof call);
    call.pending = 1;
    call.script_id = script_id;
    call.track_id = track_id;
    memcpy(call.function, function, function_len);
    call.quantum = quantum;
    memcpy(call.message, message, (size_t)size);
    call.size = size;
    // The call is stored under the script's name; the result of the table write is returned as it
    // stands.
    return tq_timeline_table_set(&engine->scheduled_calls, 0, script_name, script_name_len, &call);
}

// Positional initialisation: the order of these entries must match the field order of
// tq_timeline_script_control_access.
const tq_timeline_script_control_access kAccess = {
    tembric_stinger_start,
    tembric_get_num_stingers,
    tembric_get_stinger_pickup,
    tembric_reset,
    tembric_reset_track,
    tembric_get_num_controls,
    tembric_get_control_value,
    tembric_set_control_value,
    track_context,
    track_first_stinger,
    track_script_id,
    schedule_call,
};

} // namespace

const tq_timeline_script_control_access *tq_timeline_script_install_control_access_(void)
{
    tq_timeline_script_set_control_access_(&kAccess);
    return &kAccess;
}
