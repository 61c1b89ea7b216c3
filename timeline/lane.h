// Lanes: the voices of a timeline context. A lane plays one event sequence against a clock
// of its own, which runs in step with the context clock until a loop jump moves it. It has a
// status (playing, muted, stopped), the sinks that receive what it plays, a scrub position
// used while it is stopped, and flags for region handling and audio. Lanes are components
// with seven parameters.
//
// Lanes live by value in the context's lane array: a lane pointer is valid only until that
// array changes.
//
// Threads: the thread that runs the context's process step, under the engine's process mutex.
#ifndef TQ_TIMELINE_LANE_H
#define TQ_TIMELINE_LANE_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "foundation/array.h"
#include "foundation/param.h"
#include "timeline/clock.h"
#include "timeline/component.h"
#include "timeline/event.h"

struct tq_timeline_context;
struct tq_timeline_sink;

typedef uint32_t tq_timeline_lane_status;
enum : uint32_t {
    TQ_TIMELINE_LANE_STATUS_PLAYING = 0,
    TQ_TIMELINE_LANE_STATUS_MUTED = 1,
    TQ_TIMELINE_LANE_STATUS_STOPPED = 2,
};

// The transport lanes every track's context begins with, in lane order; the performers'
// lanes follow them.
typedef uint32_t tq_timeline_transport_lane;
enum : uint32_t {
    TQ_TIMELINE_TRANSPORT_LANE_SCRIPT = 0,
    TQ_TIMELINE_TRANSPORT_LANE_ROOT = 1,
    TQ_TIMELINE_TRANSPORT_LANE_SCALE = 2,
    TQ_TIMELINE_TRANSPORT_LANE_TUNING = 3,
    TQ_TIMELINE_TRANSPORT_LANE_CHORDS = 4,
    TQ_TIMELINE_TRANSPORT_LANE_TEMPO = 5,
    TQ_TIMELINE_TRANSPORT_LANE_BARS = 6,
    TQ_TIMELINE_TRANSPORT_LANE_PARTS = 7,
};
#define TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES 8

// Lane flags.
enum : uint32_t {
    TQ_TIMELINE_LANE_FLAG_REGIONS = 1, // events are regions; re-offered after a start or jump
    TQ_TIMELINE_LANE_FLAG_DUMMY = 2,   // carried and shown, no effect
    TQ_TIMELINE_LANE_FLAG_AUDIO = 4,   // carries audio items; no text form
};

#define TQ_TIMELINE_LANE_NUM_PARAMS 7

struct tq_timeline_lane {
    tq_timeline_component component;      // kind 1; id from the context's counter
    tq_timeline_context *context;         // owner; not owned
    tq_timeline_event_sequence *sequence; // one reference held
    tq_timeline_clock clock;              // the lane's own clock, window in lane time
    char *name;                           // owned; NULL when unnamed
    int32_t index;                        // position in the context's lane array
    tq_timeline_array sinks;              // tq_timeline_sink pointers, not owned
    uint32_t status;                      // tq_timeline_lane_status
    uint8_t jumped;                       // jumped in the current process step
    uint8_t refresh;                      // offer the covering region once
    int32_t scrub_first;                  // last scrub window: first sequence index
    int32_t scrub_count;                  // and number of events
    int64_t scrub_offset;                 // last scrub position, lane microbeats
    int64_t scrub_quant;                  // quantum of scrubbed events
    int64_t scrub_phase;                  // offset of the quantum grid
    int64_t jump_base;                    // context offset where the current stretch began
    uint32_t flags;                       // TQ_TIMELINE_LANE_FLAG_*
    const tq_timeline_event *last_region; // compared by identity only, never read
    // On a track's root and scale lanes: the entry of the sequence last handed to the
    // track's note sinks; compared by identity only. Unlike last_region a jump keeps it: a
    // loop coming back to the same entry leaves the key as it is (a script may have set it
    // on the sinks since).
    const tq_timeline_event *applied_region;
    // On a theme's root and scale lanes: the key message (its payload, one reference held)
    // last handed to the theme's note sinks. The track's entries reach the theme as their
    // own payload each time they play, so a loop's return to the entry in force is told
    // from a key that begins anew.
    tq_timeline_refcounted *theme_key;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_lane>);

extern const tq_timeline_param_info tq_timeline_lane_param_info_[TQ_TIMELINE_LANE_NUM_PARAMS];

// "playing", "muted", "stopped"; "" for any other value.
const char *tq_timeline_lane_status_get_name(uint32_t status);

// ---- Life ----------------------------------------------------------------------------------

// Clears the record, makes an empty sequence, the component (id from the context), an empty
// sink list, status PLAYING, scrub quantum 1,000,000 and the clock. 0, or the error of the
// sequence or the component (nothing left allocated).
int tq_timeline_lane_init(tq_timeline_lane *lane, tq_timeline_context *context);
// A copy with its own component and parameter names, a new id, a private sequence of deep
// copies, its own name and sink list; no region, applied entry or theme key of the source is
// remembered. 0, -2 or the error of the sequence or the list (nothing left allocated).
int tq_timeline_lane_init_copy(tq_timeline_lane *dst, const tq_timeline_lane *src);
void tq_timeline_lane_deinit(tq_timeline_lane *lane);

int64_t tq_timeline_lane_get_id(const tq_timeline_lane *lane);
// "" when unnamed.
const char *tq_timeline_lane_get_name(const tq_timeline_lane *lane);
// Stores a copy; NULL or "" clear the name. 0, or -2 (the name is then cleared).
int tq_timeline_lane_set_name(tq_timeline_lane *lane, const char *name);
uint32_t tq_timeline_lane_get_status(const tq_timeline_lane *lane);
// Stores 0, 1 or 2 (other values keep the status). An audio lane that is now PLAYING or
// STOPPED puts "/audio/play" or "/audio/stop" for the region under its position into the
// context's out heap. The notes the lane started are not ended here: the callers that change
// a status (its parameter, "/lane/status") end them first.
void tq_timeline_lane_set_status(tq_timeline_lane *lane, uint32_t status);
tq_timeline_clock *tq_timeline_lane_get_clock(tq_timeline_lane *lane);
// Takes a reference on seq (NULL allowed), then releases the previous sequence; the
// remembered region and applied entry are forgotten.
void tq_timeline_lane_set_sequence(tq_timeline_lane *lane, tq_timeline_event_sequence *seq);
// Remembers key (NULL allowed) as the theme key, taking a reference, and releases the one
// remembered before.
void tq_timeline_lane_set_theme_key(tq_timeline_lane *lane, tq_timeline_refcounted *key);
// Initialises up to max records of out with the run of events overlapping
// [start, start + length) (new payload references, lane and sink index -1). The number.
int tq_timeline_lane_get_events(const tq_timeline_lane *lane, int64_t start, int64_t length, int max,
                                tq_timeline_event *out);

// ---- Sinks ---------------------------------------------------------------------------------

// -1 for NULL, 0 when already connected, 1 after appending, or the list's error.
int tq_timeline_lane_connect_sink(tq_timeline_lane *lane, tq_timeline_sink *sink);
// Removes the entry at position (negative counts from the end); the array's result.
int tq_timeline_lane_disconnect_sink(tq_timeline_lane *lane, int position);
// NULL outside 0..count-1.
tq_timeline_sink *tq_timeline_lane_get_sink(const tq_timeline_lane *lane, int position);
int tq_timeline_lane_get_num_sinks(const tq_timeline_lane *lane);
// Sends "/alloff" (no values, offset 0, lane index -1) to every connected sink, so that
// they end the notes the lane started: the lane stops playing, or jumps while it plays. A
// sink that is taking an event just now is passed over: it asked for the change itself, and
// pushing to it again would re-enter it. A sink may change the context, so a lane of a
// context is looked up again (by its index) for each sink.
void tq_timeline_lane_end_notes(tq_timeline_lane *lane);

// ---- Scrub ---------------------------------------------------------------------------------

// Pushes into the context the events passed over moving from from to to, each at the
// context's next quantised beat. -7 unless STOPPED; otherwise the number pushed.
int tq_timeline_lane_set_scrub_window(tq_timeline_lane *lane, int64_t from, int64_t to, int64_t quant, int64_t phase);
// The same from the current scrub position.
int tq_timeline_lane_set_scrub(tq_timeline_lane *lane, int64_t to, int64_t quant, int64_t phase);
void tq_timeline_lane_reset_scrub(tq_timeline_lane *lane);

// ---- Flags text ----------------------------------------------------------------------------

uint32_t tq_timeline_lane_flags_from_string(const char *text);
// Writes "regions", "dummy" or both separated by a blank, cut to size - 1 and terminated;
// the characters written, or the full length for a NULL buffer or a size of 0 or below.
int tq_timeline_lane_flags_to_string(char *buffer, int size, uint32_t flags);

// ---- Debug ---------------------------------------------------------------------------------

// NULL stream: standard output.
void tq_timeline_lane_debug_dump(const tq_timeline_lane *lane, FILE *stream, int indent);

// ---- Parameter operations ------------------------------------------------------------------

int tq_timeline_lane_get_param_value_(tq_timeline_component *c, int i, void *value, int size);
int tq_timeline_lane_set_param_value_(tq_timeline_component *c, int i, const void *value, int size);

#endif
