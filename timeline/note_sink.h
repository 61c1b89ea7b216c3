// The note sink: turns a performer's gates ("/on" and "/of" with a scale degree, a velocity
// from 0 to 1 and a key) into pitched "/noteon" and "/noteof" messages (typetag "ff": MIDI
// pitch and velocity). A degree travels through the output scale, tuning, root,
// transpositions and range folds; a key names the voice the gate belongs to, so that the
// note-off of a key stops the pitch its note-on started even after the mapping changed.
// When a change of root, scale, tuning or transposition is marked in trans_trig, the notes
// that sound are re-voiced at the next process: stopped and started again at the pitches
// their gates' degrees now map to (a percussion sink's keys keep sounding as they are).
//
// Gates collect between pushes and are handled all at once by process, or just before a
// parameter changes meanwhile (so a key change holds from where it arrives); produced events
// wait in a ring until the context polls them. Nothing allocates after init: gates, voices,
// scales and tunings are fixed arrays inside the record.
//
// Threads: none of its own. Push, process and poll run in the owning context's process
// step, parameter changes on the control thread, both under the engine's process mutex.
#ifndef TQ_TIMELINE_NOTE_SINK_H
#define TQ_TIMELINE_NOTE_SINK_H

#include <cstdint>
#include <type_traits>

#include "model/scale.h"
#include "model/tuning.h"
#include "timeline/clock.h"
#include "timeline/event.h"
#include "timeline/osc_dispatch.h"
#include "timeline/queue.h"
#include "timeline/sink.h"

#define TQ_TIMELINE_NOTE_SINK_MAX_GATES 128
#define TQ_TIMELINE_NOTE_SINK_NUM_VOICES 128
#define TQ_TIMELINE_NOTE_SINK_QUEUE_CAPACITY 1024
#define TQ_TIMELINE_NOTE_SINK_NUM_PARAMS 20
// Room for the text of a "/scale" message, terminator included: every scale a scale record
// holds (64 notes) fits, each number written in at most 25 characters.
#define TQ_TIMELINE_NOTE_SINK_SCALE_TEXT_SIZE 2048

// Parameter indexes.
enum {
    TQ_TIMELINE_NOTE_PARAM_IN_TUNING = 0,
    TQ_TIMELINE_NOTE_PARAM_OUT_TUNING = 1,
    TQ_TIMELINE_NOTE_PARAM_IN_SCALE = 2,
    TQ_TIMELINE_NOTE_PARAM_OUT_SCALE = 3,
    TQ_TIMELINE_NOTE_PARAM_SCALE_MASK = 4,
    TQ_TIMELINE_NOTE_PARAM_IN_ROOT = 5,
    TQ_TIMELINE_NOTE_PARAM_OUT_ROOT = 6,
    TQ_TIMELINE_NOTE_PARAM_CTRANSPOSE = 7,
    TQ_TIMELINE_NOTE_PARAM_MTRANSPOSE = 8,
    TQ_TIMELINE_NOTE_PARAM_DEGREE_MIN = 9,
    TQ_TIMELINE_NOTE_PARAM_DEGREE_MAX = 10,
    TQ_TIMELINE_NOTE_PARAM_MIDINOTE_MIN = 11,
    TQ_TIMELINE_NOTE_PARAM_MIDINOTE_MAX = 12,
    TQ_TIMELINE_NOTE_PARAM_QUANT = 13,
    TQ_TIMELINE_NOTE_PARAM_STRUM = 14,
    TQ_TIMELINE_NOTE_PARAM_STRUM_ENDS_TOGETHER = 15,
    TQ_TIMELINE_NOTE_PARAM_VELOCITY = 16,
    TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG = 17,
    TQ_TIMELINE_NOTE_PARAM_PANIC = 18,
    TQ_TIMELINE_NOTE_PARAM_PERCUSSION = 19,
};

// Bits of trans_trig: which parameter changes re-voice the notes that sound.
enum : uint32_t {
    TQ_TIMELINE_NOTE_TRIG_CTRANSPOSE = 1,
    TQ_TIMELINE_NOTE_TRIG_MTRANSPOSE = 2,
    TQ_TIMELINE_NOTE_TRIG_OUT_ROOT = 4,
    TQ_TIMELINE_NOTE_TRIG_OUT_SCALE = 8,
    TQ_TIMELINE_NOTE_TRIG_OUT_TUNING = 16,
};

// Where the values of the sink's messages sit: a gate's ("/on" and "/of", typetag "dff") and a
// note's ("/noteon" and "/noteof", typetag "ff", behind the info values once it has left the
// sink).
enum {
    TQ_TIMELINE_NOTE_GATE_DEGREE = 0,
    TQ_TIMELINE_NOTE_GATE_VELOCITY = 1,
    TQ_TIMELINE_NOTE_GATE_KEY = 2,
    TQ_TIMELINE_NOTE_GATE_NUM_VALUES = 3,
    TQ_TIMELINE_NOTE_PITCH = 0,
    TQ_TIMELINE_NOTE_VELOCITY = 1,
    TQ_TIMELINE_NOTE_NUM_VALUES = 2,
};

// One pending gate, as the lane sent it.
struct tq_timeline_note_gate {
    double degree;
    uint8_t on;      // 1 for "/on", 0 for "/of"
    double velocity; // 0..1 as sent
    int64_t offset;  // microbeats of the context
    int32_t key;     // the voice; INT32_MIN for a key that was not a number
};
static_assert(std::is_trivially_copyable_v<tq_timeline_note_gate>);

// One voice per key. offset and priority place the last event queued for the key, so that
// events of one key never leave out of order (a note-off at the offset of its own note-on
// sorts after it).
struct tq_timeline_note_voice {
    double pitch;     // the MIDI pitch the note was started at
    double velocity;  // above 0 while the note sounds, 0 when free
    double degree;    // the degree of the gate that started it, which a re-voice maps again
    int64_t offset;   // offset of the key's last queued event; INT64_MIN before any
    int32_t priority; // that event's priority
};
static_assert(std::is_trivially_copyable_v<tq_timeline_note_voice>);

// The pending gates and the voices, most of a sink's bytes, are written only as gates arrive
// and keys are played: a track makes a sink per performer, and a loaded track that never
// plays keeps those pages out of memory.
struct tq_timeline_note_sink {
    tq_timeline_sink base;             // type "note"; 20 parameters
    tq_timeline_osc_server osc_server; // "note_osc_server", user = the sink
    tq_timeline_event_queue out_queue; // 1024 slots (1023 usable)
    int32_t num_gates;                 // 0..128
    int32_t dropped_gates;             // gates past the 128th since the last process
    double velocity;                   // scales every gate's velocity; 1.0
    int64_t quant;                     // microbeats, 0 for none
    double in_root;                    // stored and reported only
    double out_root;                   // semitones
    double ctranspose;                 // semitones added to the pitch
    double mtranspose;                 // degrees added to the degree
    double degree_min, degree_max;     // degree fold range
    double midinote_min, midinote_max; // pitch fold range
    uint32_t trans_trig;               // TQ_TIMELINE_NOTE_TRIG_* bits
    uint8_t revoice;                   // a re-voice waits for the next process
    uint8_t percussion;                // the key is the pitch
    // The clock position at the last process: when it goes back (the context restarted),
    // the voices' last offsets belong to the old run and no longer order anything.
    int64_t last_beat;
    // Bit k set: voices[k] was written since init; a clear bit's voice is unwritten memory
    // that reads as a free voice with no event queued (tq_timeline_note_sink_voice_).
    uint64_t live_voices[TQ_TIMELINE_NOTE_SINK_NUM_VOICES / 64];
    // 1 once keys holds the sink's tunings and scales; before, they are the defaults
    // (tq_timeline_note_sink_keys_ reads them either way).
    uint8_t keys_written;
    // All three on pages of their own (tq_timeline_note_sink_play), apart from the rest of
    // the record, which is written at once and lies densely with the track's other records.
    struct tq_timeline_note_sink_keys *keys;
    tq_timeline_note_gate *gates;   // TQ_TIMELINE_NOTE_SINK_MAX_GATES, read below num_gates only
    tq_timeline_note_voice *voices; // TQ_TIMELINE_NOTE_SINK_NUM_VOICES
};
static_assert(std::is_standard_layout_v<tq_timeline_note_sink>);

// The tunings and scales a sink maps degrees through: et12 and ionian until set.
struct tq_timeline_note_sink_keys {
    tq_timeline_tuning in_tuning; // stored and reported only
    tq_timeline_scale in_scale;   // only its octave length is read
    tq_timeline_tuning out_tuning;
    tq_timeline_scale out_scale;
};

// What a sink writes only as it is used: its keys once one is set, the pending gates and the
// voices.
struct tq_timeline_note_sink_play {
    tq_timeline_note_sink_keys keys;
    tq_timeline_note_gate gates[TQ_TIMELINE_NOTE_SINK_MAX_GATES];
    tq_timeline_note_voice voices[TQ_TIMELINE_NOTE_SINK_NUM_VOICES];
};

// The sink's tunings and scales as it reads them.
const tq_timeline_note_sink_keys *tq_timeline_note_sink_keys_(const tq_timeline_note_sink *s);

// The voice of key k (0..127) as the sink reads it: one never played since init is free,
// with no event queued.
inline tq_timeline_note_voice tq_timeline_note_sink_voice_(const tq_timeline_note_sink *s, int k)
{
    if (s->live_voices[k >> 6] & (uint64_t{1} << (k & 63)))
        return s->voices[k];
    return tq_timeline_note_voice{0.0, 0.0, 0.0, INT64_MIN, 0};
}

// The type text of note sinks.
extern const char *const TQ_TIMELINE_SINK_TYPE_NOTE_;

// A new note sink on clock; nullptr when memory runs out or the initialisation fails.
tq_timeline_sink *tq_timeline_note_sink_new(tq_timeline_clock *clock);
// The same on caller memory (cleared first): ionian scales, et12 tunings, velocity 1.0,
// degree range -1000..1000, pitch range 0..127, the OSC server, the output queue and the 20
// parameter names. 0 or the first error; nothing is left allocated on failure.
int tq_timeline_note_sink_init(tq_timeline_note_sink *sink, tq_timeline_clock *clock);
// Releases the output queue with its events, the OSC server and the base.
void tq_timeline_note_sink_deinit(tq_timeline_note_sink *sink);

// Sink operations.
void tq_timeline_note_free_(tq_timeline_sink *sink);
// Re-voices when a trigger fired, then turns every pending gate into note events; says in
// one warning how many gates were dropped since the last process. 0.
int tq_timeline_note_process_(tq_timeline_sink *sink);
// The whole of a process with nothing pending (no gate, re-voice or dropped gate, and a
// clock that did not go back): the sink only follows the clock. True when that was all;
// false, with nothing done, when the full process must run.
inline bool tq_timeline_note_sink_follow_clock_(tq_timeline_note_sink *s)
{
    if (s->num_gates != 0 || s->revoice || s->dropped_gates != 0 || s->base.clock == nullptr)
        return false;
    const int64_t beat = s->base.clock->beat_start;
    if (beat < s->last_beat)
        return false;
    s->last_beat = beat;
    return true;
}
// Runs each OSC event through the sink's handlers; the number they consumed.
int tq_timeline_note_push_(tq_timeline_sink *sink, int n, const tq_timeline_event *events);
// Forgets everything of the run before: pending gates, produced events not yet polled and
// the sounding voices (the engine silences the channels itself). 0.
int tq_timeline_note_reset_(tq_timeline_sink *sink);
// Moves up to max produced events into out in queue order, each with its reference; with
// out nullptr they are dropped. The number moved.
int tq_timeline_note_poll_(tq_timeline_sink *sink, int max, tq_timeline_event *out);

// Value operations (indexes 0..19; -3 outside); the descriptors come from the table.
int tq_timeline_note_get_param_value_(tq_timeline_component *c, int i, void *value, int size);
int tq_timeline_note_set_param_value_(tq_timeline_component *c, int i, const void *value, int size);

// Queues one "/noteon" or "/noteof" (pitch, velocity) at offset, duration 0, priority -1 for
// "/noteof" and 0 otherwise. 1; -8 when the queue is full; the encoder's or the event's error.
int tq_timeline_note_sink_push_event_(tq_timeline_note_sink *sink, int64_t offset, const char *address,
                                      const double *values);

#endif
