// Breakpoint envelope rendered sample by sample: a short list of (time, value) points with
// linear segments between them, an optional sustain point that holds until released and a
// trigger delay. Every mixer channel multiplies its signal by one; fades are two-point
// envelopes. Points are kept both in microseconds and in frames of the envelope's rate.
//
// Threads: no lock of its own. The render runs on the audio thread; the owner serialises
// every other call with it (the mixer channel does so under its audio context's lock).
#ifndef TQ_AUDIO_ENVELOPE_H
#define TQ_AUDIO_ENVELOPE_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#define TQ_ENVELOPE_DEFAULT_CAPACITY 16

// One breakpoint; the points of an envelope are ordered by frame.
struct tq_envelope_point {
    int64_t time;  // microseconds from the envelope's start
    int64_t frame; // frames from the envelope's start
    float value;
};
static_assert(std::is_trivially_copyable_v<tq_envelope_point>);

struct tq_envelope {
    tq_envelope_point *points; // capacity points, owned
    int32_t capacity;
    int32_t count;
    int32_t current;           // index of the point that ends the segment being rendered
    int64_t position;          // frames since the start; negative during the trigger delay
    int32_t sustain;           // index of the sustain point, -1 for none
    int32_t release_countdown; // -1 not released; else frames the sustain value is still held
    uint8_t active;
    tq_envelope_point segment_start;
    tq_envelope_point segment_end;
    double sample_rate;
};

// Zeroes the record and allocates capacity zeroed points (capacity below 1 means 16); sustain
// -1. 0, or -2 when the points cannot be allocated.
int tq_envelope_init(tq_envelope *env, int capacity, double sample_rate);
void tq_envelope_deinit(tq_envelope *env);
// Stores the rate and recomputes every point's frame from its time.
void tq_envelope_set_sample_rate(tq_envelope *env, double rate);
// The last point's frame; 0 when it is negative or there are no points.
int64_t tq_envelope_get_num_frames(const tq_envelope *env);
// Drops every point (and the sustain point) and stops.
void tq_envelope_clear(tq_envelope *env);
// Stops at once; the points stay.
void tq_envelope_stop(tq_envelope *env);
// Appends a point frames after the previous one (negative distances count as 0); 0, or -8
// when the envelope is full. Stops the envelope.
int tq_envelope_append(tq_envelope *env, int64_t frames, float value);
// As tq_envelope_append with the distance in microseconds, rounded down to whole frames.
int tq_envelope_append_us(tq_envelope *env, int64_t microseconds, float value);
// Replaces every point by count points at absolute frames (points nullptr: count zeroed points),
// sorted by frame; sustain is kept when 0 <= sustain < count, else -1. Returns count (0 for
// count below 1), or -8 when count exceeds the capacity (the envelope is then only stopped).
int tq_envelope_set(tq_envelope *env, int count, const tq_envelope_point *points, int sustain);
// As tq_envelope_set with the points given in absolute microseconds.
int tq_envelope_set_us(tq_envelope *env, int count, const tq_envelope_point *points, int sustain);
bool tq_envelope_is_active(const tq_envelope *env);
// True once a release was accepted for an envelope with a sustain point.
bool tq_envelope_is_released(const tq_envelope *env);
// Starts from the first point after delay frames. False (nothing done) without points, or
// when already running and not forced.
bool tq_envelope_trigger(tq_envelope *env, int delay, bool force);
// Lets a running, unreleased envelope with a valid sustain point go on after delay more
// frames of the held value; false and nothing changed otherwise.
bool tq_envelope_release(tq_envelope *env, int delay);
// Writes n values into out (fill where the envelope does not run) and advances; returns the
// last value written, fill when n < 1. Never allocates or locks.
float tq_envelope_render(tq_envelope *env, int n, float *out, float fill);
// Replaces the points from the text form: [S]<microseconds>:<value> pieces, each distance
// from the previous point, separated by blanks or nothing. The number of characters consumed,
// -1 for a malformed text, -8 for more points than the capacity (earlier points stay).
int tq_envelope_set_str(tq_envelope *env, const char *text, int length);
// Writes the text form into buf (nullptr to measure); returns its full length, an upper bound
// when measuring or when the text does not fit. The text stored is NUL-terminated at the
// result or at size - 1, whichever is smaller.
int tq_envelope_get_str(const tq_envelope *env, char *buf, int size);
// A two-point fade from `from` to `to` over frames; stopped, no sustain point. 0, or -8 when
// the capacity is below 2.
int tq_envelope_set_fade(tq_envelope *env, int frames, float from, float to);
int tq_envelope_set_fade_us(tq_envelope *env, int64_t microseconds, float from, float to);
void tq_envelope_debug_dump(const tq_envelope *env, FILE *out, int indent);
// One "frame<TAB>value" line per point on standard output.
void tq_envelope_debug_dump_plot(const tq_envelope *env);

#endif
