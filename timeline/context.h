// The timeline context: the scheduler of one track. It owns the track's beat clock, its lanes
// and sinks, a thread-safe input queue for events pushed from anywhere, heaps for pushed
// events waiting for their time and for events going out, and the OSC handler table of the
// messages it interprets itself. The engine runs its process step once per control step.
//
// Threads: tq_timeline_context_push and tq_timeline_context_push_osc may be called from any
// thread (producers are serialised by the push mutex). Everything else belongs to the thread
// that runs the engine's steps, under the engine's process mutex; the process step itself
// only try-locks the context's process mutex and answers -6 when it is held.
#ifndef TQ_TIMELINE_CONTEXT_H
#define TQ_TIMELINE_CONTEXT_H

#include <atomic>
#include <cstdint>

#include "foundation/array.h"
#include "foundation/param.h"
#include "foundation/system.h"
#include "timeline/clock.h"
#include "timeline/component.h"
#include "timeline/event.h"
#include "timeline/lane.h"
#include "timeline/logic.h"
#include "timeline/osc_dispatch.h"
#include "timeline/queue.h"
#include "timeline/sink.h"

struct tembric_engine;
struct tq_timeline_track;
struct tq_timeline_context_offers;

typedef uint32_t tq_timeline_track_status;
enum : uint32_t {
    TQ_TIMELINE_TRACK_STATUS_STOPPED = 0,
    TQ_TIMELINE_TRACK_STATUS_PLAYING = 1,
    TQ_TIMELINE_TRACK_STATUS_PAUSED = 2,
};

#define TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY 8192
// Track status changes one step keeps for its end (see status_requests).
#define TQ_TIMELINE_CONTEXT_MAX_STATUS_REQUESTS 16

// What the context needs of the layers above it (the track, its audio graph and scripts).
// The track fills these in; with a slot empty the path that needs it logs and, where it has
// a result, gives -3.
struct tq_timeline_context_hooks {
    void *user; // handed to the two getters
    // The track's tempo entries and pre-roll, for the seek that an audio lane's jump sends.
    // 0 when given, negative when the context has no track.
    int (*get_transport)(void *user, const tq_timeline_array **tempo_map, int64_t *pre_roll);
    // The track's component, the "t" target of "/param"; NULL when there is none.
    tq_timeline_component *(*get_track_component)(void *user);
    // The handlers of the "/audio/channel/param" and "/lua" rows.
    tq_timeline_osc_handler_fn audio_channel_param;
    tq_timeline_osc_handler_fn lua_scripting;
};

struct tq_timeline_context {
    tq_timeline_component component; // kind 0, id 0; three parameters
    tq_timeline_clock clock;         // tempo 1,000,000 at init
    // tq_timeline_track_status; 1 at init. The render reads it without a lock.
    std::atomic<uint32_t> status;
    char *name;                            // owned; NULL when none
    int64_t next_id;                       // ids of the context, its lanes and its sinks
    tq_timeline_array lanes;               // tq_timeline_lane by value
    tq_timeline_array sinks;               // owned tq_timeline_sink pointers
    tq_timeline_mutex *process_mutex;      // held by the process step (try-lock)
    tq_timeline_mutex *push_mutex;         // serialises producers of in_queue
    tq_timeline_event_queue in_queue;      // pushed events; consumer: the process step
    tq_timeline_event_heap in_heap;        // pushed events waiting for their time
    tq_timeline_event_heap out_heap;       // events leaving the context
    tq_timeline_event_heap transport_heap; // a track's transport events kept for the theme
    tq_timeline_logic_params logic_params;
    tq_timeline_osc_server osc_server;  // "context_osc_server", user = the context
    uint8_t events_enabled;             // the track's "events_enabled"; read by nothing here
    uint8_t audio_enabled;              // the track's "audio_enabled"; read by nothing here
    uint8_t is_theme;                   // 1 while the track plays as theme
    uint8_t follow;                     // theme follows a playing track: skip its tempo and bars lanes
    int64_t requested_tempo;            // applied at the next process step
    tq_timeline_sink *transport_sink;   // owned output sink, never registered
    tembric_engine *engine;             // set by the track
    tq_timeline_track *track;           // set by the track
    tq_timeline_context_hooks hooks;    // set by the track; zero at init
    int32_t forced_jumps;               // forced lane jumps in the running process step
    tq_timeline_context_offers *offers; // the merge's lane offers in merge order; owned
    // 1: the merge asks every lane on every pass, as it also does when the ordered offers
    // cannot be allocated; the order both ways is the same (tests compare them).
    uint8_t merge_by_scan;
    // Status changes of the owning track asked for while one of its own sinks takes an event
    // (a script sink's on_event stopping its track, whose stop sends every sink "/alloff"),
    // in the order asked; the engine applies them at the end of its step. When the list is
    // full a new request takes the place of the last, so the track still ends as last asked.
    // A change made directly before then (by the host or another hook) drops them: the
    // latest word wins.
    uint8_t applying_status_requests; // 1 while the engine applies them
    int32_t num_status_requests;
    int64_t status_requests[TQ_TIMELINE_CONTEXT_MAX_STATUS_REQUESTS];
};

// ---- Construction and parameters -----------------------------------------------------------

// NULL on failure (logged; nothing left allocated).
tq_timeline_context *tq_timeline_context_new(void);
// 0, -1 without a mutex, or the first failing initialisation's code (everything made
// before it released).
int tq_timeline_context_init(tq_timeline_context *context);
void tq_timeline_context_deinit(tq_timeline_context *context);
void tq_timeline_context_free(tq_timeline_context *context);
// The counter, then advances it (past the largest value back to 0).
int64_t tq_timeline_context_next_id(tq_timeline_context *context);

tq_timeline_clock *tq_timeline_context_get_clock(tq_timeline_context *context);
int64_t tq_timeline_context_get_current_beat(const tq_timeline_context *context);
uint32_t tq_timeline_context_get_status(const tq_timeline_context *context);
// "" when none.
const char *tq_timeline_context_get_name(const tq_timeline_context *context);
// Stores a copy; NULL and "" clear the name. 0, or -2 (the name is then cleared).
int tq_timeline_context_set_name(tq_timeline_context *context, const char *name);

// ---- Lanes ---------------------------------------------------------------------------------

int tq_timeline_context_get_num_lanes(const tq_timeline_context *context);
// n new lanes at the end, numbered on. n, 0 for n <= 0, or the error.
int tq_timeline_context_append_lanes(tq_timeline_context *context, int n);
// n new lanes before position at (negative counts from the end); every lane from there on
// is renumbered. n, 0 for n <= 0, or the error.
int tq_timeline_context_insert_lanes(tq_timeline_context *context, int at, int n);
// Removes n lanes from position at and renumbers the rest; the array's result.
int tq_timeline_context_remove_lanes(tq_timeline_context *context, int at, int n);
// NULL outside 0..count-1.
tq_timeline_lane *tq_timeline_context_get_lane(const tq_timeline_context *context, int i);
// -1 without such lane.
int64_t tq_timeline_context_get_lane_id(const tq_timeline_context *context, int i);
// "" when unnamed, NULL without such lane.
const char *tq_timeline_context_get_lane_name(const tq_timeline_context *context, int i);
// The lane's result, -1 without such lane.
int tq_timeline_context_set_lane_name(tq_timeline_context *context, int i, const char *name);

// ---- Sinks ---------------------------------------------------------------------------------

int tq_timeline_context_get_num_sinks(const tq_timeline_context *context);
tq_timeline_sink *tq_timeline_context_get_sink(const tq_timeline_context *context, int i);
// "" when there is no sink or no type.
const char *tq_timeline_context_get_sink_type(const tq_timeline_context *context, int i);
// Registers the sink (the context owns it from then on): index, engine, track and, when it
// has none, an id. 1, or the error (logged).
int tq_timeline_context_append_sink(tq_timeline_context *context, tq_timeline_sink *sink);
// The same before position at; the sinks from there on are renumbered.
int tq_timeline_context_insert_sink(tq_timeline_context *context, int at, tq_timeline_sink *sink);
// Disconnects sink i from every lane, frees it and renumbers the rest. 0 without such sink,
// a disconnection's error, or the array's result.
int tq_timeline_context_remove_sink(tq_timeline_context *context, int i);
// 1 connected, 0 already connected, -1 when the lane or the sink does not exist.
int tq_timeline_context_connect_sink(tq_timeline_context *context, int lane, int sink);
// The lane's result, 0 when not connected, -1 when the lane or the sink does not exist.
int tq_timeline_context_disconnect_sink(tq_timeline_context *context, int lane, int sink);
int tq_timeline_context_get_num_connected_sinks(const tq_timeline_context *context, int lane);
// -1 when the lane or the position does not exist.
int tq_timeline_context_get_connected_sink_index(const tq_timeline_context *context, int lane, int position);

// ---- Events in -----------------------------------------------------------------------------

// Any thread. Deep copies of up to the free queue slots of the n events; the number
// queued (0 when the queue is full). The caller keeps and releases its own events.
int tq_timeline_context_push(tq_timeline_context *context, int n, const tq_timeline_event *events);
// Any thread. An OSC event at offset (duration 0, priority -100) from the message bytes.
// The size; the message's error, or -8 when the queue had no room (nothing pushed).
int tq_timeline_context_push_osc(tq_timeline_context *context, uint32_t size, const uint8_t *bytes, int64_t offset);

// ---- Play control --------------------------------------------------------------------------

// Status 1, clock started at now, every lane rewound to the context clock with refresh set.
void tq_timeline_context_start(tq_timeline_context *context, int64_t now);
// Status 0; nothing else changes.
void tq_timeline_context_stop(tq_timeline_context *context);
// -3 without such lane; otherwise a non-forced absolute jump and 0.
int tq_timeline_context_lane_jump(tq_timeline_context *context, int lane, int64_t from, int64_t to);

// ---- Process step --------------------------------------------------------------------------

// One scheduling cycle up to engine time now (microseconds). 0, or -6 when the process
// mutex is held elsewhere.
int tq_timeline_context_process(tq_timeline_context *context, int64_t now);

#endif
