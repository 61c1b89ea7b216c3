// The musical clock and the conversions between time, beats and frames.
//
// Units: time in microseconds, beats in microbeats (1,000,000 per beat), tempo in microbeats
// per second (1,000,000 is 60 BPM), frames at a sample rate in frames per second. Products are
// formed in 128 bits and saturate to 64; divisions truncate toward zero.
//
// Threads: a clock is touched only by the thread that runs its owner's process step.
#ifndef TQ_TIMELINE_CLOCK_H
#define TQ_TIMELINE_CLOCK_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

struct tq_timeline_clock {
    int64_t system_time; // time given to the last start or update
    int64_t time_start;  // current time window, microseconds since start
    int64_t time_end;
    int64_t time_delta;
    int64_t beat_start; // current beat window, microbeats
    int64_t beat_end;
    int64_t beat_delta;
    int64_t tempo;             // microbeats per second
    int64_t beats_per_bar;     // length of the current bar; always above 0
    int64_t new_beats_per_bar; // pending length, taken over at the next bar line; above 0
    int64_t bar;               // bars begun since start
    int64_t phase;             // position of beat_start in its bar, millionths of the bar
    int64_t bar_start_beat;
    int64_t beat_in_bar; // beat_start - bar_start_beat
};

static_assert(std::is_trivially_copyable_v<tq_timeline_clock>);

#define TQ_TIMELINE_CLOCK_DEFAULT_TEMPO 1000000
#define TQ_TIMELINE_CLOCK_DEFAULT_BEATS_PER_BAR 4000000

// Every field 0, tempo 60 BPM, four-beat bars.
void tq_timeline_clock_init(tq_timeline_clock *clock);
void tq_timeline_clock_deinit(tq_timeline_clock *clock);
// Restarts the windows and bar count at time now; the pending bar length takes over.
void tq_timeline_clock_start(tq_timeline_clock *clock, int64_t now);
// Advances the time and beat windows to now and follows bar lines.
void tq_timeline_clock_update(tq_timeline_clock *clock, int64_t now);
// The update to now for a caller that already knows d = now - system_time (above 0) and
// beat_delta = d x tempo / 1,000,000: clocks that run in step with another need not
// compute them again.
void tq_timeline_clock_advance(tq_timeline_clock *clock, int64_t now, int64_t d, int64_t beat_delta);
// Recomputes the beat window from the time window and tempo.
void tq_timeline_clock_update_beats_delta(tq_timeline_clock *clock);

// A tempo of 0 or below is stored as 0.
void tq_timeline_clock_set_tempo(tq_timeline_clock *clock, int64_t tempo);
int64_t tq_timeline_clock_get_tempo(const tq_timeline_clock *clock);
// BPM rounded to three decimals.
double tq_timeline_clock_get_tempo_bpm(const tq_timeline_clock *clock);
// 0; -20 (nothing changes) for a non-finite bpm. A negative bpm stores tempo 0.
int tq_timeline_clock_set_tempo_bpm(tq_timeline_clock *clock, double bpm);
// Stores the pending bar length; the current bar keeps its own. 0; -20 (nothing changes) for a
// length of 0 or below.
int tq_timeline_clock_set_beats_per_bar(tq_timeline_clock *clock, int64_t length);
// The current bar's length.
int64_t tq_timeline_clock_get_beats_per_bar(const tq_timeline_clock *clock);

int64_t tq_timeline_clock_get_time_start(const tq_timeline_clock *clock);
int64_t tq_timeline_clock_get_time_end(const tq_timeline_clock *clock);
int64_t tq_timeline_clock_get_time_delta(const tq_timeline_clock *clock);
int64_t tq_timeline_clock_get_beat_start(const tq_timeline_clock *clock);
int64_t tq_timeline_clock_get_beat_end(const tq_timeline_clock *clock);
int64_t tq_timeline_clock_get_beat_delta(const tq_timeline_clock *clock);
int64_t tq_timeline_clock_get_bar(const tq_timeline_clock *clock);
int64_t tq_timeline_clock_get_bar_start_beat(const tq_timeline_clock *clock);

// bar, phase, bar_start_beat and beat_in_bar = 0.
void tq_timeline_clock_reset_bar(tq_timeline_clock *clock);
// The smallest multiple of the bar length at or after beat_start, counted from beat 0.
int64_t tq_timeline_clock_get_next_bar_start_beat(const tq_timeline_clock *clock);
// The next point at or after beat_start of the grid of quant shifted by |offset| mod quant,
// plus the whole quanta in |offset|; beat_start + |offset| when quant is 0 or below.
int64_t tq_timeline_clock_get_next_quant_beat(const tq_timeline_clock *clock, int64_t quant, int64_t offset);
// Tagged text dump; nullptr stream is standard output.
void tq_timeline_clock_debug_dump(const tq_timeline_clock *clock, FILE *stream, int indent);

// Pure conversions; each gives 0 when the tempo or sample rate it divides by (or, where noted,
// multiplies by) is 0 or below.
int64_t tq_timeline_get_beats_from_time(int64_t time, int64_t tempo);
int64_t tq_timeline_get_time_from_beats(int64_t beats, int64_t tempo);
int64_t tq_timeline_get_frames_from_time(int64_t time, int64_t sample_rate);
int64_t tq_timeline_get_time_from_frames(int64_t frames, int64_t sample_rate);
int64_t tq_timeline_get_frames_from_beats(int64_t beats, int64_t tempo, int64_t sample_rate);
int64_t tq_timeline_get_beats_from_frames(int64_t frames, int64_t sample_rate, int64_t tempo);
// time * tempo / 1,000,000 with no zero rule.
int64_t tq_timeline_get_beats_for_time(int64_t time, int64_t tempo);
// Tempo first.
int64_t tq_timeline_get_time_for_beats(int64_t tempo, int64_t beats);
// Beats to time at tempo, then time to frames; truncates twice.
int64_t tq_timeline_get_samples_for_offset(int64_t beats, int64_t tempo, int64_t sample_rate);

#endif
