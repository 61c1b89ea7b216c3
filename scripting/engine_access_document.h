// What the document rows of R need of the engine beyond its exported functions: whether a
// track id names a loaded track, the parsed document a track keeps, and its performers.
// The engine layer implements these; the scripting layer sees only the engine's name.
#ifndef TQ_SCRIPTING_ENGINE_ACCESS_DOCUMENT_H
#define TQ_SCRIPTING_ENGINE_ACCESS_DOCUMENT_H

#include <cjson/cJSON.h>

struct tembric_engine;

// True when id names a loaded track: its slot (id & 127) holds a track with exactly that id.
bool tq_timeline_script_track_exists(const tembric_engine *engine, int id);
// The JSON tree the model of track id keeps into *json (NULL when the track has no model or
// its model keeps no tree). 0, or TQ_TIMELINE_ERR_NOT_FOUND when id names no track.
int tq_timeline_script_track_document(const tembric_engine *engine, int id, const cJSON **json);
// The index of the first performer of track id whose name (by_id false) or id (by_id true)
// equals text into *index, -1 when none does. 0, or TQ_TIMELINE_ERR_NOT_FOUND for the id.
int tq_timeline_script_find_performer(const tembric_engine *engine, int id, const char *text, bool by_id,
                                      int *index);

#endif
