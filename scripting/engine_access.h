// What the rows of R reach of the engine that owns their script's registry. The engine's
// records and functions sit in the layer above scripting, and a layer below must not link
// against one above (its own tests link without it), so the engine hands its accessors
// down as a table of functions once, when it makes an engine; the functions here forward
// to that table. Before any engine exists they find nothing (NULL, or the status noted).
//
// Threads: as the rows, on the engine's control side (the process step or track addition);
// no accessor takes a lock of its own.
#ifndef TQ_SCRIPTING_ENGINE_ACCESS_H
#define TQ_SCRIPTING_ENGINE_ACCESS_H

#include <cstdint>

#include "audio/audio_context.h"
#include "timeline/component.h"
#include "timeline/context.h"

struct tembric_engine;
struct tq_timeline_track;

struct tq_timeline_script_engine_access {
    tq_timeline_component *(*engine_component)(tembric_engine *engine);
    tq_timeline_track *(*find_track)(tembric_engine *engine, int id);
    tq_timeline_component *(*track_component)(tq_timeline_track *track);
    tq_timeline_context *(*track_context)(tq_timeline_track *track);
    tq_audio_context *(*track_audio_context)(tq_timeline_track *track);
    int (*event_push)(tembric_engine *engine, int id, int64_t time, const char *data, int size);
    int64_t (*next_quant_beat)(tembric_engine *engine, int id, int64_t quantum, int64_t offset);
};

// Called by the engine layer whenever it makes an engine (every call installs the same
// table); defined there.
void tq_timeline_script_install_engine_access_(void);
// Keeps the table for the accessors below; access must stay valid for the process.
void tq_timeline_script_set_engine_access_(const tq_timeline_script_engine_access *access);

// The engine's own component (its parameters).
tq_timeline_component *tq_timeline_script_engine_component_(tembric_engine *engine);
// The track that id names: slot id & 127 holding a track with exactly that id; NULL for a
// negative id, an empty slot or a stale id.
tq_timeline_track *tq_timeline_script_find_track_(tembric_engine *engine, int id);
// The track's component, its timeline context and its audio context.
tq_timeline_component *tq_timeline_script_track_component_(tq_timeline_track *track);
tq_timeline_context *tq_timeline_script_track_context_(tq_timeline_track *track);
tq_audio_context *tq_timeline_script_track_audio_context_(tq_timeline_track *track);
// tembric_event_push and tembric_get_next_quant_beat; -3 without an engine.
int tq_timeline_script_event_push_(tembric_engine *engine, int id, int64_t time, const char *data, int size);
int64_t tq_timeline_script_next_quant_beat_(tembric_engine *engine, int id, int64_t quantum, int64_t offset);

#endif
