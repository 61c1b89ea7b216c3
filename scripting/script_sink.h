// The script sink: a sink whose events go to a Lua script. The script's table may define
// on_event (filters and rewrites each incoming OSC event), on_process (produces the outgoing
// events once per context cycle), on_reset, on_ready (declares the sink's parameters when the
// track is added) and get_param / set_param (serve those parameters). A script that defines
// none of them passes events straight through, in event order.
//
// At ready the script's table receives ten functions bound to this sink (get_event_count,
// get_events, get_engine_beat, get_engine_time, get_track_id, get_is_theme,
// get_is_percussion, get_is_stinger, get_is_instrument, get_instrumentation). They reach the
// sink through a handle that freeing the sink (or unloading its script) invalidates, so a
// closure a script kept raises "sink removed" instead of touching freed memory.
//
// Every hook call and every read of what a hook returns runs protected, under the script
// budget and with raw table access: a hook that raises, loops or returns a hostile table
// costs that call only (a WARNING line and the language's last error, code -60). What a hook
// returns is read within its call and charged to its budget, so a result that is cheap to
// return and long to read (a list of a million references to one table) runs the call out
// like a loop would, and counts towards switching the hook off.
//
// What the sink needs of its track and engine (the registry, the track's script-name table,
// the engine's clock and the track's model) it asks through tq_timeline_script_sink_hooks,
// which the track fills in; an empty hook reads as "none".
//
// Threads: none of its own. Every operation runs on the engine's control side (the context's
// process step, track addition and update) under the engine's process mutex; never on the
// render thread.
#ifndef TQ_SCRIPTING_SCRIPT_SINK_H
#define TQ_SCRIPTING_SCRIPT_SINK_H

#include <cstdint>
#include <type_traits>

#include "foundation/param.h"
#include "foundation/strtable.h"
#include "model/track_model.h"
#include "scripting/registry.h"
#include "timeline/clock.h"
#include "timeline/queue.h"
#include "timeline/sink.h"

#define TQ_TIMELINE_SCRIPT_SINK_CAPACITY 1024
// The script name holds at most 36 characters.
#define TQ_TIMELINE_SCRIPT_SINK_NAME_SIZE 37
// Flags of every declared parameter.
#define TQ_TIMELINE_SCRIPT_SINK_PARAM_FLAGS 3

// The track's side of a script sink. user is handed to every hook.
struct tq_timeline_script_sink_hooks {
    void *user;
    // The engine's script registry; NULL when the engine has none.
    tq_timeline_scripting *(*get_registry)(void *user);
    // The track's table of script names to registry ids; NULL when the track has none.
    const tq_timeline_strtable *(*get_script_names)(void *user);
    // The engine's clock; NULL when there is none.
    const tq_timeline_clock *(*get_engine_clock)(void *user);
    // The track's model, for its instrumentation; NULL when there is none.
    const tq_timeline_track_model *(*get_track_model)(void *user);
};

struct tq_timeline_script_sink {
    tq_timeline_sink base;           // type "script"
    tq_timeline_event_heap in_heap;  // accepted by push, waiting for the script
    tq_timeline_event_heap out_heap; // produced by process, waiting for poll
    tq_timeline_scripting *registry; // set by ready
    char script_name[TQ_TIMELINE_SCRIPT_SINK_NAME_SIZE];
    int32_t script_id;    // -1 while the sink has no script
    uint8_t has_on_ready; // whether the script's table had the hook at ready
    uint8_t has_on_reset;
    uint8_t has_on_event;
    uint8_t has_on_process;
    uint8_t has_get_param;
    uint8_t has_set_param;
    tq_timeline_param_info *params; // declared by on_ready, in order; owned
    int32_t num_params;             // records in params; the component serves them
    int32_t track_id;               // given to ready; -1 before
    tq_timeline_script_sink_hooks hooks;
    // The handle the sink's closures hold (a Lua full userdata), the Lua state it lives in
    // and the registry reference that keeps it alive while the sink lives; NULL, NULL and
    // LUA_NOREF without one.
    void *handle;
    void *handle_state;
    int32_t handle_ref;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_script_sink>);

// The type text of script sinks.
extern const char *const TQ_TIMELINE_SINK_TYPE_SCRIPT_;

// A new script sink named for a script of its track (NULL: none); NULL when memory runs out
// or initialisation fails.
tq_timeline_sink *tq_timeline_script_sink_new(tq_timeline_clock *clock, const char *script_name);
// Initialises caller memory: the base, both heaps, type "script", the operations; at most 36
// characters of the name. 0 or the first error (nothing left allocated).
int tq_timeline_script_sink_init(tq_timeline_script_sink *sink, tq_timeline_clock *clock, const char *script_name);
// Releases the events of both heaps, the heaps, the base and the parameters, and invalidates
// the handle of the sink's closures. 0.
int tq_timeline_script_sink_deinit(tq_timeline_script_sink *sink);
// Installs the track's hooks (copied); NULL clears them.
void tq_timeline_script_sink_set_hooks(tq_timeline_script_sink *sink, const tq_timeline_script_sink_hooks *hooks);
// Gives the sink another script name (a track update does so before making it ready again).
void tq_timeline_script_sink_set_script_name(tq_timeline_script_sink *sink, const char *script_name);

// Sink operations.
void tq_timeline_script_sink_free_(tq_timeline_sink *sink);
// Runs on_process, or moves every event of the in heap to the out heap; the events output.
int tq_timeline_script_sink_process_(tq_timeline_sink *sink);
// Offers n events to on_event, or keeps them as they are; the events the in heap took.
int tq_timeline_script_sink_push_(tq_timeline_sink *sink, int n, const tq_timeline_event *events);
// Pops up to max events of the out heap in event order.
int tq_timeline_script_sink_poll_(tq_timeline_sink *sink, int max, tq_timeline_event *out);
// Finds the script, binds the ten functions, runs on_ready and installs its parameters.
// 0; -30 when the track has no script of the sink's name; -60 when on_ready raised.
int tq_timeline_script_sink_ready_(tq_timeline_sink *sink, int track_id);
// Clears the in heap and runs on_reset. 0 or -60.
int tq_timeline_script_sink_reset_(tq_timeline_sink *sink);

// Component operations. The type, flags, name and info of the declared parameters are served
// by the component's descriptor table; these two call the script.
//
// get: -7 without a script, for an index outside the parameters, when the script had no
// get_param at ready or it is no longer a function; -20 without room for a bool, int or
// float; -60 when it raised; otherwise 0 (bool, int, float) or the returned text's length
// (a string or number; 0 for anything else), copied as at most size - 1 bytes and a zero.
// Trig calls get_param and gives -7. On every failure a given buffer holds zeros, never
// stale bytes.
int tq_timeline_script_get_param_value_(tq_timeline_component *c, int i, void *buf, int size);
// set: the same guards with set_param; the value goes as a boolean, a number, the bytes up to
// the first zero or size (string), or nil (trig). 0, or the text's length for a string.
int tq_timeline_script_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size);

#endif
