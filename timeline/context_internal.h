// What the timeline context's own files (context.cpp, context_process.cpp, context_osc.cpp)
// share with each other and with the context's tests; other modules use timeline/context.h.
#ifndef TQ_TIMELINE_CONTEXT_INTERNAL_H
#define TQ_TIMELINE_CONTEXT_INTERNAL_H

#include "timeline/context.h"

#define TQ_TIMELINE_CONTEXT_NUM_PARAMS 3
#define TQ_TIMELINE_CONTEXT_NUM_OSC_HANDLERS 26
// Events moved from the input queue to the in-heap per batch.
#define TQ_TIMELINE_CONTEXT_BATCH_SIZE 1024
// Events one process step plays at most: what the engine's queues carry in one step.
#define TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY
// The work one process step does before it plays no more, counted in lane asks (an event
// handed to a sink counts 16): tens of milliseconds.
#define TQ_TIMELINE_CONTEXT_MAX_STEP_WORK (64 * TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS)
// Forced lane jumps one process step carries out; a lane event that jumps its own lane back
// before itself would otherwise replay for ever.
#define TQ_TIMELINE_CONTEXT_MAX_FORCED_JUMPS 256

extern const tq_timeline_param_info tq_timeline_context_param_info_[TQ_TIMELINE_CONTEXT_NUM_PARAMS];
// The context's OSC vocabulary, copied into every context's server.
extern const tq_timeline_osc_handler TQ_TIMELINE_OSC_HANDLERS[TQ_TIMELINE_CONTEXT_NUM_OSC_HANDLERS];

// The context's value operations; the descriptors come from tq_timeline_context_param_info_.
int tq_timeline_context_get_param_value_(tq_timeline_component *c, int i, void *value, int size);
int tq_timeline_context_set_param_value_(tq_timeline_component *c, int i, const void *value, int size);

// The lane array's element operations.
int tq_timeline_context_lane_copy_(void *dst, const void *src, void *user);
void tq_timeline_context_lane_deinit_(void *lane, void *user);
// The sink array's free operation.
void tq_timeline_context_sink_deinit_(void *entry, void *user);

// Moves the lane so that its event at lane offset to (plus the part of the window already
// passed when relative) plays at context offset from. A lane jumps once per process step
// unless forced; forced jumps are bounded per step (TQ_TIMELINE_CONTEXT_MAX_FORCED_JUMPS).
void tq_timeline_lane_jump_(tq_timeline_context *context, tq_timeline_lane *lane, int64_t from, int64_t to,
                            bool relative, bool force);

// Releases the merge's lane offers (context->offers may be nullptr).
void tq_timeline_context_offers_free_(tq_timeline_context_offers *offers);

// ---- Handlers (the rows of TQ_TIMELINE_OSC_HANDLERS) -----------------------------------------

int tq_timeline_context_root_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *row,
                                      const char *address, int address_len, const char *letters, int num_values,
                                      const tq_timeline_osc_value *values, tq_timeline_event *event);
int tq_timeline_context_scale_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *row,
                                       const char *address, int address_len, const char *letters, int num_values,
                                       const tq_timeline_osc_value *values, tq_timeline_event *event);
int tq_timeline_context_chord_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *row,
                                       const char *address, int address_len, const char *letters, int num_values,
                                       const tq_timeline_osc_value *values, tq_timeline_event *event);
int tq_timeline_context_tuning_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *row,
                                        const char *address, int address_len, const char *letters, int num_values,
                                        const tq_timeline_osc_value *values, tq_timeline_event *event);
int tq_timeline_context_bars_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *row,
                                      const char *address, int address_len, const char *letters, int num_values,
                                      const tq_timeline_osc_value *values, tq_timeline_event *event);
int tq_timeline_context_parts_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *row,
                                       const char *address, int address_len, const char *letters, int num_values,
                                       const tq_timeline_osc_value *values, tq_timeline_event *event);

#endif
