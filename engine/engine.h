// The records of the engine layer: the track instance built from a track model, its stinger,
// part and bar tables, the engine object that owns the track slots, the event containers
// between host, control loop and audio loop, and the scheduled script calls.
//
// Threads: one control thread (tracks, controls, scripts, the process step) under the
// engine's process mutex; one audio thread (render) that only try-locks the audio mutex.
// Values the control side writes and the render reads without a lock are atomics.
#ifndef TQ_ENGINE_ENGINE_H
#define TQ_ENGINE_ENGINE_H

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "audio/asset.h"
#include "audio/audio_context.h"
#include "engine/control.h"
#include "foundation/array.h"
#include "foundation/strtable.h"
#include "foundation/system.h"
#include "foundation/table.h"
#include "model/track_model.h"
#include "scripting/engine_access.h"
#include "scripting/registry.h"
#include "timeline/clock.h"
#include "timeline/component.h"
#include "timeline/context.h"
#include "timeline/queue.h"

#define TQ_TIMELINE_TRACK_NUM_PARAMS 17
#define TQ_TIMELINE_TRACK_NAME_MAX 512
// Voice slots of the audio-event scheduler: performer (sink), channel and key.
#define TQ_TIMELINE_TRACK_NOTE_TABLE_SIZE 128
// Generated bars stop here (with a warning): a tiny bar length or a huge duration must not
// exhaust memory or time. 16384 bars of four beats last about 9 hours at 120 beats a minute.
#define TQ_TIMELINE_TRACK_MAX_GENERATED_BARS 16384

#define TEMBRIC_NUM_PARAMS 9
#define TEMBRIC_MAX_TRACKS 128
#define TEMBRIC_QUEUE_CAPACITY 8192
#define TEMBRIC_THEME_BUFFER_FRAMES 8192
// A scheduled call's fields are what the rows of R that make calls fill in.
#define TEMBRIC_SCHEDULED_FUNCTION_SIZE TQ_TIMELINE_SCRIPT_CALL_FUNCTION_SIZE
#define TEMBRIC_SCHEDULED_MESSAGE_SIZE TQ_TIMELINE_SCRIPT_CALL_MESSAGE_SIZE
#define TEMBRIC_SCHEDULED_VALUES TQ_TIMELINE_SCRIPT_CALL_VALUES
// Voice slots of the note table that can be occupied at once; a voice-form note-on past
// this many is not started (nothing can stick that the table does not know of).
#define TQ_TIMELINE_TRACK_MAX_VOICES 16384
// Planar frames per channel of a track's interleaving scratch: the largest block the
// interleaved render takes.
#define TQ_TIMELINE_TRACK_SCRATCH_FRAMES 8192

struct tq_timeline_track_stinger {
    int64_t offset;   // the sequence's offset, microbeats
    int64_t duration; // the sequence's duration
    int32_t lane_index;
    int64_t pickup; // microbeats
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_stinger>);

struct tq_timeline_track_part {
    char *name; // owned copy of the whole marker name, "part: " included
    int64_t offset;
    int64_t duration;
};

struct tq_timeline_track_bar {
    int64_t offset;
    int64_t length;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_track_bar>);

struct tembric_engine;

// One zero-filled heap allocation per track: it embeds an 8 MiB note table.
struct tq_timeline_track {
    tq_timeline_component component; // kind 3; 17 parameters
    tq_timeline_context *context;    // owned
    tq_timeline_track_model *model;  // owned
    tq_timeline_track *counterpart;  // last paired track or theme; not owned
    int32_t note_table[TQ_TIMELINE_TRACK_NOTE_TABLE_SIZE][TQ_TIMELINE_TRACK_NOTE_TABLE_SIZE]
                      [TQ_TIMELINE_TRACK_NOTE_TABLE_SIZE];
    tq_audio_context audio_context;
    int32_t resample_quality;
    tq_asset_handler assets;
    char name[TQ_TIMELINE_TRACK_NAME_MAX];
    tq_timeline_strtable performer_sinks; // performer id -> index of its last sink
    int32_t first_stinger;                // first stinger performer, -1 when none
    tq_timeline_array stingers;           // of tq_timeline_track_stinger
    int32_t id;
    uint8_t is_theme;
    int64_t pre_roll;           // microbeats played before beat 0
    tq_timeline_array controls; // of tembric_control
    tq_timeline_strtable control_names;
    tq_timeline_strtable script_names; // script name -> id in the engine's registry
    tq_timeline_clock *engine_clock;
    tembric_engine *engine;
    uint8_t disk_streaming;
    char *asset_base_path; // owned; NULL when unset
    int32_t process_script_id;
    int32_t num_parts;
    tq_timeline_track_part **parts;
    int32_t num_bars;
    tq_timeline_track_bar *bars;
    // Kept after the record's own fields: the capacity of bars, and for every sink of the
    // context the performer that made it (a performer with two sink-making blocks, or none,
    // must not shift the mapping between sinks and performers).
    int32_t bars_capacity;
    tq_timeline_array sink_performers; // of int32_t, indexed by sink index
    // Document control position -> index in controls (-1: the control has no record, its
    // script was not loaded). The document's control names and state entries count
    // positions; everything that reaches the control array goes through this.
    int32_t *control_positions;
    int32_t num_control_positions;
    // The occupied entries of the note table (flat indexes), so that an all-off clears what
    // was set rather than the whole table. An occupied entry holds the note + 1 in its low
    // 8 bits and its position in this list above them.
    uint32_t voices[TQ_TIMELINE_TRACK_MAX_VOICES];
    int32_t num_voices;
    // 1 once the voice list and the note table's rows of the graph's channels are in memory:
    // the step that first makes a voice-form note brings them in (such notes write them on the
    // audio thread).
    uint8_t notes_resident;
    // A paused graph renders nothing and its samplers' queues stand still, while the events
    // the track made before the pause (engine times below pause_time, written by the control
    // thread when it pauses) still come due: each is placed paused_frames later, the frames
    // the graph stood still in its latest pause. The audio thread owns the other two fields.
    std::atomic<int64_t> pause_time;
    int64_t paused_frames;
    uint8_t was_paused;
    // Planar scratch that the interleaved render renders the audio graph into.
    float scratch[2][TQ_TIMELINE_TRACK_SCRATCH_FRAMES];
};

// A script function call waiting for its quantised beat; the value type of the engine's
// scheduled-call table, keyed by script name.
struct tembric_scheduled_call {
    uint8_t pending;
    int32_t script_id;
    int32_t track_id;
    char function[TEMBRIC_SCHEDULED_FUNCTION_SIZE];
    int64_t quantum;
    uint8_t message[TEMBRIC_SCHEDULED_MESSAGE_SIZE];
    int64_t size;      // bytes of message in use; 0: no call
    uint8_t after;     // the call was made while its script's previous call ran: it waits...
    int64_t after_for; // ...for a grid point past the one that run served
};
static_assert(std::is_trivially_copyable_v<tembric_scheduled_call>);

struct tembric_engine {
    tq_timeline_component component; // kind 5; 9 parameters
    tq_timeline_track *track;        // current track
    tq_timeline_track *theme;        // current theme
    float theme_buffers[2][TEMBRIC_THEME_BUFFER_FRAMES];
    int32_t next_id;
    tq_timeline_track *tracks[TEMBRIC_MAX_TRACKS];
    int32_t count;
    tq_timeline_mutex *audio_mutex;
    tq_timeline_mutex *process_mutex; // taken before the audio mutex
    tq_timeline_scripting scripting;
    std::atomic<int64_t> frames_rendered;
    // Render calls refused on the audio thread, said on the control side since the render
    // path logs nothing: the frames asked beyond a role's block size (0 track, 1 theme) and
    // beyond what the theme buffers hold. 0: nothing new since the step last looked.
    std::atomic<int32_t> refused_frames[2];
    std::atomic<int32_t> theme_overflow_frames;
    int32_t refused_frames_told[2]; // the sizes the step last said
    int32_t theme_overflow_told;
    tq_timeline_event_heap input_heap;
    tq_timeline_event_queue input_queue;
    tq_timeline_clock clock;
    double sample_rate;
    int64_t block_size;
    std::atomic<float> track_gain;
    std::atomic<float> theme_gain;
    tq_timeline_event_queue render_queue;
    tq_timeline_event_queue process_queue;
    tq_timeline_event_heap output_heap;
    tq_timeline_table scheduled_calls; // of tembric_scheduled_call
    int64_t lookahead;                 // microseconds
    int64_t skip;                      // pending seek target, -1 when none
    // A reset must not free what an open poll span handed out. poll_state: 0 idle, 1 a poll
    // span is open (polling side), 2 a reset is emptying the queue (control side). A reset
    // that finds a span open leaves the queue alone and sets process_queue_stale to 1 + the
    // write position at that moment (0: none); the polling side drops everything before it
    // once the span is over.
    std::atomic<int32_t> poll_state;
    std::atomic<int32_t> process_queue_stale;
    // Events the process step could not hand to the renderer because render_queue was full
    // (control side only).
    int64_t render_dropped;
    // Control side: whether the step has said that render calls come at another rate than the
    // "sample_rate" parameter (said once for the engine's life).
    bool render_rate_told;
    // The track that last left the role (0 track, 1 theme), heard for one more block that
    // fades it out, so that a sound cut mid-way does not click; the render empties the slot.
    // Written under the audio mutex. The id tells a track removed since (its slot no longer
    // holds it) from the one that left.
    tq_timeline_track *leaving[2];
    int32_t leaving_id[2];
};

#endif
