// The track instance: the playable form of one parsed track document. Construction turns the
// model into a timeline context with eight transport lanes and one lane per performer, makes
// the sinks of every performer's graph, fills every lane with its events, and builds the
// track's assets, stinger, part and bar tables. The track is also a component with 17
// parameters; its "status" parameter starts, pauses, resumes and stops it.
//
// Threads: the control thread, under the engine's process mutex where the engine says so.
// Starting and stopping take that mutex themselves; pausing, resuming and every other
// parameter take no lock.
#ifndef TQ_ENGINE_TRACK_H
#define TQ_ENGINE_TRACK_H

#include <cstdint>

#include "engine/engine.h"

extern const tq_timeline_param_info tq_timeline_track_param_info_[TQ_TIMELINE_TRACK_NUM_PARAMS];

// Indexes of the track's parameters.
enum : int {
    TQ_TIMELINE_TRACK_PARAM_STATUS = 0,
    TQ_TIMELINE_TRACK_PARAM_EVENTS_ENABLED = 1,
    TQ_TIMELINE_TRACK_PARAM_AUDIO_ENABLED = 2,
    TQ_TIMELINE_TRACK_PARAM_CURRENT_BEAT = 3,
    TQ_TIMELINE_TRACK_PARAM_CURRENT_TIME = 4,
    TQ_TIMELINE_TRACK_PARAM_TEMPO = 5,
    TQ_TIMELINE_TRACK_PARAM_BPM = 6,
    TQ_TIMELINE_TRACK_PARAM_AUDIO_DELAY = 7,
    TQ_TIMELINE_TRACK_PARAM_RESAMPLE_QUALITY = 8,
    TQ_TIMELINE_TRACK_PARAM_NAME = 9,
    TQ_TIMELINE_TRACK_PARAM_PRE_ROLL = 10,
    TQ_TIMELINE_TRACK_PARAM_METADATA = 11,
    TQ_TIMELINE_TRACK_PARAM_DISK_STREAMING = 12,
    TQ_TIMELINE_TRACK_PARAM_ASSET_BASE_PATH = 13,
    TQ_TIMELINE_TRACK_PARAM_DURATION = 14,
    TQ_TIMELINE_TRACK_PARAM_NUM_PARTS = 15,
    TQ_TIMELINE_TRACK_PARAM_NUM_BARS = 16,
};

// Builds the track from model (made by tq_timeline_track_model_new) into a zeroed record
// whose engine pointer is set (nullptr is allowed for a track outside an engine). 0, or a
// negative status; on failure everything the call made is released and the model stays with
// the caller.
int tq_timeline_track_init(tq_timeline_track *track, tq_timeline_track_model *model);
// Releases everything the track owns (the model included) and zeroes the record.
void tq_timeline_track_deinit(tq_timeline_track *track);
// The result of the context's process step for time now (microseconds).
int tq_timeline_track_process(tq_timeline_track *track, int64_t now);

int tq_timeline_track_get_num_stingers(const tq_timeline_track *track);
const tq_timeline_track_stinger *tq_timeline_track_get_stinger(const tq_timeline_track *track, int index);
// Index of the first performer whose name (id) equals text exactly; -1 when none or nullptr.
int tq_timeline_track_find_performer_by_name(const tq_timeline_track *track, const char *name);
int tq_timeline_track_find_performer_by_id(const tq_timeline_track *track, const char *id);
const tq_timeline_track_part *tq_timeline_track_get_part(const tq_timeline_track *track, int index);
const tq_timeline_track_bar *tq_timeline_track_get_bar(const tq_timeline_track *track, int index);
// The performer that made sink i of the track's context; -1 for a bad index.
int tq_timeline_track_get_sink_performer(const tq_timeline_track *track, int sink);

// The value operations of the track's component; the descriptor table serves the rest.
int tq_timeline_track_get_param_value_(tq_timeline_component *c, int i, void *buf, int size);
int tq_timeline_track_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size);

// Brings the first frames of the track's scratch into memory (zeroed) on the calling control
// thread: the interleaved render writes them on the audio thread, where the first touch of
// a fresh page would stall the block. Frames past the scratch are ignored. Not while the
// track renders.
void tq_timeline_track_prefault_scratch_(tq_timeline_track *track, int64_t frames);
// Re-creates the context's input queue and heaps (events released) and resets every sink.
void tq_timeline_track_reset_(tq_timeline_track *track);
// Writes status and the counterpart's status into every sink of the track.
void tq_timeline_track_update_sink_status_(tq_timeline_track *track, int status);

#endif
