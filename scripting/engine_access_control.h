// What the engine-control rows of R reach of the engine: its exported stinger, reset and
// control functions, and beyond them a track's timeline context and first stinger
// performer, its script-name table, and the table of scheduled script calls. The engine
// sits in the layer above scripting, and a layer below must not link against one above
// (each layer's static library is scanned once, before the engine's objects are known to
// be needed), so the engine layer hands these down as a table of functions. Without the
// table the rows raise that they are not available.
//
// Threads: as the rows, on the engine's control side; no accessor takes a lock of its own
// beyond what the exported functions take.
#ifndef TQ_SCRIPTING_ENGINE_ACCESS_CONTROL_H
#define TQ_SCRIPTING_ENGINE_ACCESS_CONTROL_H

#include <cstdint>

struct tembric_engine;
struct tq_timeline_context;

// The bytes of a scheduled call's function name (NUL included) and of its OSC message.
#define TQ_TIMELINE_SCRIPT_CALL_FUNCTION_SIZE 32
#define TQ_TIMELINE_SCRIPT_CALL_MESSAGE_SIZE 8192

struct tq_timeline_script_control_access {
    // tembric_stinger_start, tembric_get_num_stingers, tembric_get_stinger_pickup,
    // tembric_reset, tembric_reset_track, tembric_get_num_controls,
    // tembric_get_control_value and tembric_set_control_value.
    int (*stinger_start)(tembric_engine *engine, int id, int stinger, int64_t time, int mode);
    int (*get_num_stingers)(tembric_engine *engine, int id);
    int64_t (*get_stinger_pickup)(tembric_engine *engine, int id, int stinger);
    void (*reset)(tembric_engine *engine);
    int (*reset_track)(tembric_engine *engine, int id);
    int (*get_num_controls)(tembric_engine *engine, int id);
    double (*get_control_value)(tembric_engine *engine, int id, int index);
    int (*set_control_value)(tembric_engine *engine, int id, int index, double value);
    // The timeline context of the loaded track with that id (slot id & 127 holding exactly
    // that id); NULL when no track has it.
    tq_timeline_context *(*track_context)(tembric_engine *engine, int id);
    // The index of the track's first stinger performer, -1 when it has none; -3 for a bad id.
    int (*track_first_stinger)(tembric_engine *engine, int id);
    // The script id the track's script-name table holds for name (compared over at most 1024
    // bytes); -3 when the track loaded no script of that name or the id is bad.
    int (*track_script_id)(tembric_engine *engine, int id, const char *name, int name_len);
    // Stores a pending call under the script name, replacing the one waiting for that name.
    // A function that does not fit its field or a message larger than its field: -20 and
    // nothing stored. 1 stored, or the table's error.
    int (*schedule_call)(tembric_engine *engine, const char *script_name, int script_name_len, int script_id,
                         int track_id, const char *function, int64_t quantum, const uint8_t *message, int64_t size);
};

// Keeps the table for the rows; access must stay valid for the process. Defined with the rows.
void tq_timeline_script_set_control_access_(const tq_timeline_script_control_access *access);
// The table the engine layer hands down (defined there; every call installs the same table
// and returns it).
const tq_timeline_script_control_access *tq_timeline_script_install_control_access_(void);

#endif
