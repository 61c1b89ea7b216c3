#include "timeline/clock.h"

#include <cmath>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/status.h"

namespace {

constexpr int64_t MICRO = 1000000;

// a x b / c truncated toward zero (c above 0), in 64 bits whenever the product fits: the
// same value as the 128-bit helper at a fraction of its cost.
int64_t muldiv(int64_t a, int64_t b, int64_t c)
{
    int64_t p;
    if (c > 0 && !__builtin_mul_overflow(a, b, &p))
        return p / c;
    return tq_timeline_muldiv_i64(a, b, c);
}

// The saturating sums of foundation/convert.h, on the overflow flag: a clock advances every
// lane of every track on every step.
int64_t add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t sub(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

void dump_blanks(FILE *f, int n)
{
    if (n > 0)
        fprintf(f, "%*c", n, ' ');
}

} // namespace

void tq_timeline_clock_init(tq_timeline_clock *clock)
{
    memset(clock, 0, sizeof(*clock));
    clock->tempo = TQ_TIMELINE_CLOCK_DEFAULT_TEMPO;
    clock->beats_per_bar = TQ_TIMELINE_CLOCK_DEFAULT_BEATS_PER_BAR;
    clock->new_beats_per_bar = TQ_TIMELINE_CLOCK_DEFAULT_BEATS_PER_BAR;
}

void tq_timeline_clock_deinit(tq_timeline_clock *clock)
{
    (void)clock;
}

void tq_timeline_clock_start(tq_timeline_clock *clock, int64_t now)
{
    clock->system_time = now;
    clock->time_start = 0;
    clock->time_end = 0;
    clock->time_delta = 0;
    clock->beat_start = 0;
    clock->beat_end = 0;
    clock->beat_delta = 0;
    clock->bar = 0;
    clock->bar_start_beat = 0;
    clock->beats_per_bar = clock->new_beats_per_bar;
}

void tq_timeline_clock_update(tq_timeline_clock *clock, int64_t now)
{
    if (now <= clock->system_time) {
        clock->time_delta = 0;
        clock->time_start = clock->time_end;
        return;
    }
    const int64_t d = sub(now, clock->system_time);
    tq_timeline_clock_advance(clock, now, d, muldiv(d, clock->tempo, MICRO));
}

void tq_timeline_clock_advance(tq_timeline_clock *clock, int64_t now, int64_t d, int64_t beat_delta)
{
    clock->time_start = clock->time_end;
    clock->time_end = add(clock->time_end, d);
    clock->time_delta = d;
    clock->system_time = now;

    clock->beat_start = clock->beat_end;
    clock->beat_delta = beat_delta;
    clock->beat_end = add(clock->beat_start, clock->beat_delta);

    // A record filled by hand could hold a bar length of 0; it must never reach a division.
    if (clock->new_beats_per_bar <= 0)
        clock->new_beats_per_bar = TQ_TIMELINE_CLOCK_DEFAULT_BEATS_PER_BAR;
    if (clock->beats_per_bar <= 0)
        clock->beats_per_bar = clock->new_beats_per_bar;

    int64_t b = sub(clock->beat_start, clock->bar_start_beat);
    if (b == 0)
        clock->beats_per_bar = clock->new_beats_per_bar;
    if (b >= clock->beats_per_bar) {
        // The first bar line crossed is measured with the old length, every later one with the
        // new length, all of them in one step however many there are.
        clock->bar = add(clock->bar, 1);
        clock->bar_start_beat = add(clock->bar_start_beat, clock->beats_per_bar);
        b -= clock->beats_per_bar;
        clock->beats_per_bar = clock->new_beats_per_bar;
        if (b >= clock->beats_per_bar) {
            const int64_t k = b / clock->beats_per_bar;
            const int64_t span = k * clock->beats_per_bar; // at most b: no overflow
            clock->bar = add(clock->bar, k);
            clock->bar_start_beat = add(clock->bar_start_beat, span);
            b -= span;
        }
    }
    clock->beat_in_bar = b;
    clock->phase = muldiv(b, MICRO, clock->beats_per_bar) % MICRO;
}

void tq_timeline_clock_update_beats_delta(tq_timeline_clock *clock)
{
    clock->beat_delta = muldiv(clock->time_delta, clock->tempo, MICRO);
    clock->beat_end = tq_timeline_sat_add_i64(clock->beat_start, clock->beat_delta);
}

void tq_timeline_clock_set_tempo(tq_timeline_clock *clock, int64_t tempo)
{
    clock->tempo = tempo > 0 ? tempo : 0;
}

int64_t tq_timeline_clock_get_tempo(const tq_timeline_clock *clock)
{
    return clock->tempo;
}

double tq_timeline_clock_get_tempo_bpm(const tq_timeline_clock *clock)
{
    return std::round((double)clock->tempo / 1000.0 * 60.0) / 1000.0;
}

int tq_timeline_clock_set_tempo_bpm(tq_timeline_clock *clock, double bpm)
{
    if (!std::isfinite(bpm))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_clock_set_tempo(clock, tq_timeline_double_to_i64(bpm / 60.0 * 1000000.0));
    return 0;
}

int tq_timeline_clock_set_beats_per_bar(tq_timeline_clock *clock, int64_t length)
{
    if (length <= 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    clock->new_beats_per_bar = length;
    return 0;
}

int64_t tq_timeline_clock_get_beats_per_bar(const tq_timeline_clock *clock)
{
    return clock->beats_per_bar;
}

int64_t tq_timeline_clock_get_time_start(const tq_timeline_clock *clock)
{
    return clock->time_start;
}

int64_t tq_timeline_clock_get_time_end(const tq_timeline_clock *clock)
{
    return clock->time_end;
}

int64_t tq_timeline_clock_get_time_delta(const tq_timeline_clock *clock)
{
    return clock->time_delta;
}

int64_t tq_timeline_clock_get_beat_start(const tq_timeline_clock *clock)
{
    return clock->beat_start;
}

int64_t tq_timeline_clock_get_beat_end(const tq_timeline_clock *clock)
{
    return clock->beat_end;
}

int64_t tq_timeline_clock_get_beat_delta(const tq_timeline_clock *clock)
{
    return clock->beat_delta;
}

int64_t tq_timeline_clock_get_bar(const tq_timeline_clock *clock)
{
    return clock->bar;
}

int64_t tq_timeline_clock_get_bar_start_beat(const tq_timeline_clock *clock)
{
    return clock->bar_start_beat;
}

void tq_timeline_clock_reset_bar(tq_timeline_clock *clock)
{
    clock->bar = 0;
    clock->phase = 0;
    clock->bar_start_beat = 0;
    clock->beat_in_bar = 0;
}

int64_t tq_timeline_clock_get_next_bar_start_beat(const tq_timeline_clock *clock)
{
    const int64_t len = clock->beats_per_bar;
    const int64_t beat = clock->beat_start;
    if (len <= 0)
        return beat;
    const int64_t m = (beat / len) * len; // toward zero, so |m| <= |beat|
    return m < beat ? tq_timeline_sat_add_i64(m, len) : m;
}

int64_t tq_timeline_clock_get_next_quant_beat(const tq_timeline_clock *clock, int64_t quant, int64_t offset)
{
    const int64_t o = offset == INT64_MIN ? INT64_MAX : (offset < 0 ? -offset : offset);
    const int64_t beat = clock->beat_start;
    if (quant <= 0)
        return tq_timeline_sat_add_i64(beat, o);
    const int64_t f = beat - beat % quant;
    const int64_t m = o % quant;
    if (beat <= tq_timeline_sat_add_i64(f, m))
        return tq_timeline_sat_add_i64(f, o);
    return tq_timeline_sat_add_i64(tq_timeline_sat_add_i64(f, quant), o);
}

void tq_timeline_clock_debug_dump(const tq_timeline_clock *clock, FILE *stream, int indent)
{
    FILE *f = stream ? stream : stdout;
    const int i = indent > 0 ? indent : 0;
    dump_blanks(f, 2 * i);
    fprintf(f, "<clock(%p) system_time=%lld (%f)>\n", (const void *)clock, (long long)clock->system_time,
            (double)clock->system_time / 1e9);
    dump_blanks(f, 2 * i + 2);
    fprintf(f, "<time start=%lld end=%lld delta=%lld>\n", (long long)clock->time_start, (long long)clock->time_end,
            (long long)clock->time_delta);
    dump_blanks(f, 2 * i + 2);
    fprintf(f, "<beats start=%lld end=%lld delta=%lld>\n", (long long)clock->beat_start, (long long)clock->beat_end,
            (long long)clock->beat_delta);
    dump_blanks(f, 2 * i + 2);
    fprintf(f,
            "<meter tempo=%lld beats_per_bar=%lld new_beats_per_bar=%lld bar=%lld phase=%lld bar_start_beat=%lld "
            "beat_in_bar=%lld>\n",
            (long long)clock->tempo, (long long)clock->beats_per_bar, (long long)clock->new_beats_per_bar,
            (long long)clock->bar, (long long)clock->phase, (long long)clock->bar_start_beat,
            (long long)clock->beat_in_bar);
    dump_blanks(f, i);
    fprintf(f, "</clock>\n");
}

// ---- Conversions --------------------------------------------------------------------------

int64_t tq_timeline_get_beats_from_time(int64_t time, int64_t tempo)
{
    return tempo > 0 ? muldiv(time, tempo, MICRO) : 0;
}

int64_t tq_timeline_get_time_from_beats(int64_t beats, int64_t tempo)
{
    return tempo > 0 ? muldiv(beats, MICRO, tempo) : 0;
}

int64_t tq_timeline_get_frames_from_time(int64_t time, int64_t sample_rate)
{
    return sample_rate > 0 ? tq_timeline_muldiv_i64(time, sample_rate, MICRO) : 0;
}

int64_t tq_timeline_get_time_from_frames(int64_t frames, int64_t sample_rate)
{
    return sample_rate > 0 ? tq_timeline_muldiv_i64(frames, MICRO, sample_rate) : 0;
}

int64_t tq_timeline_get_frames_from_beats(int64_t beats, int64_t tempo, int64_t sample_rate)
{
    return tempo > 0 && sample_rate > 0 ? tq_timeline_muldiv_i64(beats, sample_rate, tempo) : 0;
}

int64_t tq_timeline_get_beats_from_frames(int64_t frames, int64_t sample_rate, int64_t tempo)
{
    return sample_rate > 0 ? tq_timeline_muldiv_i64(frames, tempo, sample_rate) : 0;
}

int64_t tq_timeline_get_beats_for_time(int64_t time, int64_t tempo)
{
    return tq_timeline_muldiv_i64(time, tempo, MICRO);
}

int64_t tq_timeline_get_time_for_beats(int64_t tempo, int64_t beats)
{
    return tempo > 0 ? muldiv(beats, MICRO, tempo) : 0;
}

int64_t tq_timeline_get_samples_for_offset(int64_t beats, int64_t tempo, int64_t sample_rate)
{
    const int64_t t = tempo > 0 ? tq_timeline_muldiv_i64(beats, MICRO, tempo) : 0;
    return tq_timeline_muldiv_i64(t, sample_rate, MICRO);
}
