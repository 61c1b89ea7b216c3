// Sinks: where a lane's events go to be turned into output. Every sink kind (output, note,
// script) begins with the tq_timeline_sink base record and fills in the six operations; the
// context pushes events into the sinks connected to a lane, lets each sink process once per
// cycle and polls what it produced. The poll stamps every outgoing event with the sink's
// identity and puts the "hii" info prefix (offset, sink index, lane index) in front of the
// values of an OSC event, which the render scheduler and the theme's context rely on.
//
// The output sink passes events through unchanged, in event order.
//
// Threads: sinks have no locks; every operation runs on the thread that runs the owning
// context's process step or changes the track's status, under the engine's process mutex.
#ifndef TQ_TIMELINE_SINK_H
#define TQ_TIMELINE_SINK_H

#include <cstdint>
#include <type_traits>

#include "timeline/clock.h"
#include "timeline/component.h"
#include "timeline/event.h"
#include "timeline/queue.h"

struct tq_timeline_sink;
struct tembric_engine;
struct tq_timeline_track;

// The six sink operations. Every slot but free may be empty; the dispatch functions give 0
// for an empty slot.
struct tq_timeline_sink_ops {
    // Releases everything the sink owns and the sink record itself.
    void (*free)(tq_timeline_sink *sink);
    // Once per context cycle, after the cycle's pushes and before the poll. The result is
    // ignored by the context.
    int (*process)(tq_timeline_sink *sink);
    // Offers n events: above 0 that many were taken, 0 ignored, below 0 an error code. A sink
    // that keeps an event takes its own reference or copy.
    int (*push)(tq_timeline_sink *sink, int n, const tq_timeline_event *events);
    // Moves up to max produced events into out in event order, each carrying one reference
    // for the caller; the number moved.
    int (*poll)(tq_timeline_sink *sink, int max, tq_timeline_event *out);
    // Once, when the owning track has been added to the engine.
    int (*ready)(tq_timeline_sink *sink, int track_id);
    // When the track is reset or restarted.
    int (*reset)(tq_timeline_sink *sink);
};

struct tq_timeline_sink {
    tq_timeline_component component; // kind 2; id -1 until the context assigns one
    const char *type;                // "output", "note" or "script"; never freed
    tq_timeline_sink_ops ops;
    tq_timeline_clock *clock;   // the owning context's clock; not owned
    int32_t index;              // position in the context's sink array; -1 unregistered
    int32_t output_index;       // 0 at init; only its getter reads it
    int32_t track_status;       // written by the track; not read here
    int32_t counterpart_status; // written by the track; not read here
    uint8_t is_theme;           // 1 while the owning track plays as theme
    tembric_engine *engine;     // set when registered in a context
    tq_timeline_track *track;   // set when registered in a context
    uint8_t percussion;         // performer properties set by the track
    uint8_t stinger;
    uint8_t instrument;
    // Push operations running on this sink (one may run inside another): what the sink does
    // while it takes an event must not re-enter the track in ways that push to it again.
    int32_t pushing;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_sink>);

// ---- Base ----------------------------------------------------------------------------------

// Component kind 2, base free operation, other slots empty, the clock, index -1, everything
// else 0 or nullptr. The type is left for the kind of sink to set. 0 or the component's error.
int tq_timeline_sink_init(tq_timeline_sink *sink, tq_timeline_clock *clock);
void tq_timeline_sink_deinit(tq_timeline_sink *sink);
// The base free operation: deinitialises the component and frees the record.
void tq_timeline_sink_free_(tq_timeline_sink *sink);
// Calls the free operation; nullptr is ignored.
void tq_timeline_sink_free(tq_timeline_sink *sink);

// Dispatch: the operation's result; 0 for a nullptr sink or an empty slot. The push counts in
// pushing while it runs.
int tq_timeline_sink_process(tq_timeline_sink *sink);
int tq_timeline_sink_push(tq_timeline_sink *sink, int n, const tq_timeline_event *events);
int tq_timeline_sink_ready(tq_timeline_sink *sink, int track_id);
int tq_timeline_sink_reset(tq_timeline_sink *sink);
// Calls the poll operation and stamps every event it gives with the sink's index and
// is_theme and, for an OSC event, the "hii" prefix (an existing one is rewritten). A payload
// shared with another holder is replaced by a private copy before it is stamped. With out
// nullptr the result is 0.
int tq_timeline_sink_poll(tq_timeline_sink *sink, int max, tq_timeline_event *out);

// The type, "" when not set.
const char *tq_timeline_sink_get_type(const tq_timeline_sink *sink);
int32_t tq_timeline_sink_get_output_index(const tq_timeline_sink *sink);
void tq_timeline_sink_set_output_index(tq_timeline_sink *sink, int32_t output_index);

// ---- Output sink ---------------------------------------------------------------------------

#define TQ_TIMELINE_OUTPUT_SINK_CAPACITY 1024

struct tq_timeline_output_sink {
    tq_timeline_sink base;
    tq_timeline_event_heap heap; // what was pushed, until polled
};
static_assert(std::is_trivially_copyable_v<tq_timeline_output_sink>);

// The type text of output sinks.
extern const char *const TQ_TIMELINE_SINK_TYPE_OUTPUT_;

// A new output sink; nullptr when memory runs out or an initialisation fails.
tq_timeline_sink *tq_timeline_output_sink_new(tq_timeline_clock *clock);
// The same on caller memory; 0 or the first error (nothing left allocated).
int tq_timeline_output_sink_init(tq_timeline_output_sink *sink, tq_timeline_clock *clock);
// Releases the events still held, the heap and the base. 0.
int tq_timeline_output_sink_deinit(tq_timeline_output_sink *sink);
void tq_timeline_output_sink_free_(tq_timeline_sink *sink);
int tq_timeline_output_sink_process_(tq_timeline_sink *sink);
// Takes events with a lane index of 0 or above, or every event while the sink is not
// registered (the transport sink). A full heap drops the event, which still counts as taken.
int tq_timeline_output_sink_push_(tq_timeline_sink *sink, int n, const tq_timeline_event *events);
// Pops up to max events in event order; with out nullptr they are released.
int tq_timeline_output_sink_poll_(tq_timeline_sink *sink, int max, tq_timeline_event *out);

#endif
