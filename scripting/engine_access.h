// The seam between the rows of R and the engine that owns their script's registry. The
// engine's records and functions sit in the layer above scripting, and a layer below must
// not link against one above (its own tests link without it), so each engine gives its
// registry this table of functions when it is made (tq_timeline_scripting_set_engine_access).
// Every entry receives the registry's owner, the engine, as its first argument; the entries
// that act on one track receive the track that find_track gave.
//
// Rows reach the table only through tq_timeline_lua_api_reach_ (rows_common.h), which raises
// "R.<row>: not available in this script (no engine attached)" when the registry has no
// table or the table leaves the entry empty. A row that reads one more engine value adds an
// entry here, its implementation on the engine side, and the row.
//
// Threads: as the rows, on the engine's control side (the process step or track addition);
// no entry takes a lock beyond what the exported functions it forwards to take.
#ifndef TQ_SCRIPTING_ENGINE_ACCESS_H
#define TQ_SCRIPTING_ENGINE_ACCESS_H

#include <cjson/cJSON.h>

#include <cstdint>

#include "audio/audio_context.h"
#include "timeline/component.h"
#include "timeline/context.h"

struct tembric_engine;
struct tq_timeline_track;

// What a scheduled script call holds: the bytes of its function name (NUL included), of its
// OSC message, and the most values the message carries (later elements of the argument
// table are left out when the call is made, and not decoded when it comes due).
#define TQ_TIMELINE_SCRIPT_CALL_FUNCTION_SIZE 32
#define TQ_TIMELINE_SCRIPT_CALL_MESSAGE_SIZE 8192
#define TQ_TIMELINE_SCRIPT_CALL_VALUES 16

struct tq_timeline_script_engine_access {
    // ---- The engine and its tracks ----
    // The engine's own component (its parameters).
    tq_timeline_component *(*engine_component)(tembric_engine *engine);
    // The track that id names: slot id & 127 holding a track with exactly that id; NULL for
    // a negative id, an empty slot or a stale id.
    tq_timeline_track *(*find_track)(tembric_engine *engine, int id);
    // The track's component, its timeline context and its audio context.
    tq_timeline_component *(*track_component)(tq_timeline_track *track);
    tq_timeline_context *(*track_context)(tq_timeline_track *track);
    tq_audio_context *(*track_audio_context)(tq_timeline_track *track);
    // The JSON tree the track's model keeps; NULL when it has no model or no tree.
    const cJSON *(*track_document)(const tq_timeline_track *track);
    // The index of the first performer whose name (id) equals the text; -1 when none.
    int (*find_performer_by_name)(const tq_timeline_track *track, const char *name);
    int (*find_performer_by_id)(const tq_timeline_track *track, const char *id);
    // The index of the track's first stinger performer, -1 when it has none.
    int (*track_first_stinger)(const tq_timeline_track *track);
    // The script id the track's script-name table holds for name (compared over at most 1024
    // bytes); -3 when the track loaded no script of that name.
    int (*track_script_id)(const tq_timeline_track *track, const char *name, int name_len);

    // ---- Scheduled calls ----
    // Stores a pending call under the script name, replacing the one waiting for that name.
    // A function that does not fit its field or a message larger than its field: -20 and
    // nothing stored. A new name is refused with -8 (nothing stored) when 2048 calls wait,
    // or when the track did not load the script and 64 calls wait. The call is keyed by the
    // name's first 1024 bytes. 1 stored, or the table's error.
    int (*schedule_call)(tembric_engine *engine, const char *script_name, int script_name_len, int script_id,
                         int track_id, const char *function, int64_t quantum, const uint8_t *message, int64_t size);

    // ---- The exported functions of the same names (tembric_event_push...) ----
    int (*event_push)(tembric_engine *engine, int id, int64_t time, const char *data, int size);
    int64_t (*get_next_quant_beat)(tembric_engine *engine, int id, int64_t quantum, int64_t offset);
    int (*stinger_start)(tembric_engine *engine, int id, int stinger, int64_t time, int mode);
    int (*get_num_stingers)(tembric_engine *engine, int id);
    int64_t (*get_stinger_pickup)(tembric_engine *engine, int id, int stinger);
    void (*reset)(tembric_engine *engine);
    int (*reset_track)(tembric_engine *engine, int id);
    int (*get_num_controls)(tembric_engine *engine, int id);
    double (*get_control_value)(tembric_engine *engine, int id, int index);
    int (*set_control_value)(tembric_engine *engine, int id, int index, double value);
    int (*track_fade)(tembric_engine *engine, float gain, int64_t time, int64_t duration, bool stop);
    int (*theme_fade)(tembric_engine *engine, float gain, int64_t time, int64_t duration, bool stop);
    int (*get_num_parts)(tembric_engine *engine, int id);
    const char *(*get_part_name)(tembric_engine *engine, int id, int part);
    int64_t (*get_part_offset)(tembric_engine *engine, int id, int part);
    int64_t (*get_part_duration)(tembric_engine *engine, int id, int part);
    int (*get_current_part)(tembric_engine *engine, int id);
    int (*get_num_bars)(tembric_engine *engine, int id);
    int64_t (*get_bar_offset)(tembric_engine *engine, int id, int bar);
    int64_t (*get_bar_duration)(tembric_engine *engine, int id, int bar);
    int (*get_current_bar)(tembric_engine *engine, int id);
    int (*get_num_states)(tembric_engine *engine, int id);
    int (*find_state)(tembric_engine *engine, int id, const char *name);
    int (*set_state)(tembric_engine *engine, int id, int state, double lag_multiplier);
    int (*get_num_snapshots)(tembric_engine *engine, int id);
    int (*find_snapshot)(tembric_engine *engine, int id, const char *name);
    int (*set_snapshot)(tembric_engine *engine, int id, int snapshot, double lag_multiplier);
};

#endif
