// What the engine-control rows of R need of the engine beyond its exported interface: a
// track's timeline context and first stinger performer, its script-name table, and the
// table of scheduled script calls. Implemented by the engine layer, which links after
// this one; a track id names a track only through its slot (id & 127) holding exactly
// that id.
#ifndef TQ_SCRIPTING_ENGINE_ACCESS_CONTROL_H
#define TQ_SCRIPTING_ENGINE_ACCESS_CONTROL_H

#include <cstdint>

struct tembric_engine;
struct tq_timeline_context;

// The bytes of a scheduled call's function name (NUL included) and of its OSC message.
#define TQ_TIMELINE_SCRIPT_CALL_FUNCTION_SIZE 32
#define TQ_TIMELINE_SCRIPT_CALL_MESSAGE_SIZE 8192

// The timeline context of the loaded track with that id; NULL when no track has it.
tq_timeline_context *tembric_script_track_context_(tembric_engine *engine, int id);
// The index of the track's first stinger performer, -1 when it has none; -3 for a bad id.
int tembric_script_track_first_stinger_(tembric_engine *engine, int id);
// The script id that the track's script-name table holds for name (compared over at most
// 1024 bytes); -3 when the track loaded no script of that name or the id is bad.
int tembric_script_track_script_id_(tembric_engine *engine, int id, const char *name, int name_len);
// Stores a pending call under the script name, replacing the one waiting for that name.
// function must fit its field and size the message field: else -20 and nothing stored.
// 1 stored, or the table's error.
int tembric_script_schedule_call_(tembric_engine *engine, const char *script_name, int script_name_len,
                                  int script_id, int track_id, const char *function, int64_t quantum,
                                  const uint8_t *message, int64_t size);

#endif
