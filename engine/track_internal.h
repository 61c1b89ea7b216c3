// Declarations shared by the track's own source files.
#ifndef TQ_ENGINE_TRACK_INTERNAL_H
#define TQ_ENGINE_TRACK_INTERNAL_H

#include <cstdint>

#include "engine/engine.h"
#include "timeline/event.h"
#include "timeline/osc.h"

// The sequence named by entry k of the performer's sequence list; nullptr when it names none.
const tq_timeline_track_sequence *track_model_sequence_(const tq_timeline_track_model *model,
                                                        const tq_timeline_track_performer *p, int k);

// Construction stages: the sinks with the performers' events, then markers, transport
// entries, bars and parts. 0 or the failing status (the caller tears the track down).
int tq_timeline_track_setup_sinks_(tq_timeline_track *track);
int tq_timeline_track_setup_transport_(tq_timeline_track *track);

// Connects the context's hooks (the "/param" track target, the jump's seek, the handlers
// that leave the timeline) to this track.
void tq_timeline_track_connect_hooks_(tq_timeline_track *track);

// Events gathered for one lane and added to its sequence in one batch, so that a long list
// sorts once instead of once per event. The batch owns one reference per event.
struct track_event_batch {
    tq_timeline_event *events;
    int32_t count;
    int32_t capacity;
};
void track_batch_init_(track_event_batch *batch);
// Releases every event still in the batch.
void track_batch_clear_(track_event_batch *batch);
// Takes over the event's reference. 0, or -2 (the event is then released).
int track_batch_take_(track_event_batch *batch, tq_timeline_event *event);
// Adds the batch to the lane's sequence and empties it. 0, or the sequence's error (the
// batch is emptied either way).
int track_batch_flush_(track_event_batch *batch, tq_timeline_context *context, int lane);

// An OSC event of the given address and values. The message size, or the encoder's or
// payload's error with the event untouched.
int track_make_osc_(tq_timeline_event *event, int64_t offset, int64_t duration, int32_t priority, const char *address,
                    const char *tags, const tq_timeline_osc_value *values);

#endif
