/*
 * Implements the breakpoint envelope. Every writer (append, set, set_str, the fades) halts the
 * envelope first and keeps each point's microsecond time and its frame at sample_rate in step.
 * tq_envelope_trigger resets the cursor (position, current) and arms the envelope.
 * tq_envelope_render then fills each block by alternating pass_points, which steps over the points
 * reached and handles the sustain hold and the end, with run_segment, which interpolates toward
 * the next point. tq_envelope_release turns an open-ended sustain hold into a countdown, and
 * get_str and set_str convert to and from a text form of relative microsecond distances.
 */
#include "audio/envelope.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/status.h"
#include "foundation/text.h"

namespace {

// A rate that cannot divide (zero, negative, NaN, infinite) converts every duration to 0.
bool rate_ok(double rate)
{
    return std::isfinite(rate) && rate > 0.0;
}

int64_t us_to_frames(int64_t us, double rate)
{
    if (!rate_ok(rate))
        return 0;
    // Multiplies before dividing: 500000 us at 48000 Hz gives 24000 frames.
    return tq_timeline_double_to_i64((double)us * rate / 1000000.0);
}

int64_t frames_to_us(int64_t frames, double rate)
{
    if (!rate_ok(rate))
        return 0;
    // The inverse of us_to_frames: 24000 frames at 48000 Hz gives 500000 us.
    return tq_timeline_double_to_i64((double)frames * 1000000.0 / rate);
}

int compare_points_(const tq_envelope_point *a, const tq_envelope_point *b)
{
    // Orders by frame alone; time and value play no part, so points on one frame compare equal.
    return a->frame < b->frame ? -1 : (a->frame > b->frame ? 1 : 0);
}

void fill(float *out, int n, float v)
{
    for (int i = 0; i < n; ++i)
        out[i] = v;
}

// Every writer of points stops the envelope first, so the render never continues on a
// segment that no longer exists.
void halt(tq_envelope *env)
{
    env->active = 0;
    env->release_countdown = -1;
}

// A sustain index that does not name a point is no sustain point.
void normalise_sustain(tq_envelope *env)
{
    if (env->sustain < 0 || env->sustain >= env->count)
        env->sustain = -1;
}

int set_points(tq_envelope *env, int count, const tq_envelope_point *points, int sustain, bool in_us)
{
    halt(env);
    if (count < 1)
        count = 0;
    // On this failure the old points, count and sustain stay as they were; only the halt above has
    // taken effect.
    if (count > env->capacity)
        return TQ_TIMELINE_ERR_FULL;
    if (!points) {
        // With no points given, count points all at frame 0 and time 0 with value 0 result.
        memset(env->points, 0, sizeof(tq_envelope_point) * (size_t)count);
    } else {
        for (int i = 0; i < count; ++i) {
            tq_envelope_point p = points[i];
            // A point before the start sits at the start: the render counts frames from 0.
            if (in_us) {
                if (p.time < 0)
                    p.time = 0;
                // The given unit is authoritative; the other is derived from it at the current
                // rate, so both agree.
                p.frame = us_to_frames(p.time, env->sample_rate);
            } else {
                if (p.frame < 0)
                    p.frame = 0;
                p.time = frames_to_us(p.frame, env->sample_rate);
            }
            env->points[i] = p;
        }
        // Stable, so that points on one frame keep their given order (a step).
        std::stable_sort(env->points, env->points + count, [](const tq_envelope_point &a, const tq_envelope_point &b) {
            return compare_points_(&a, &b) < 0;
        });
    }
    env->count = count;
    // The sustain index names a point after sorting, not a position in the caller's array.
    env->sustain = sustain;
    normalise_sustain(env);
    return count;
}

int set_fade_points(tq_envelope *env, int64_t time, int64_t frame, float from, float to)
{
    halt(env);
    if (env->capacity < 2)
        return TQ_TIMELINE_ERR_FULL;
    env->points[0] = tq_envelope_point{0, 0, from};
    // A zero length puts both points on frame 0, so the first render passes both and jumps
    // straight to `to`.
    env->points[1] = tq_envelope_point{time, frame, to};
    env->count = 2;
    env->sustain = -1;
    return 0;
}

// Passes every point at or before the position, from *i on in out: a sustain point holds its
// value (for the whole block until released, then for the release countdown), and passing
// the last point ends the envelope with the rest of the block at its value. True when the
// block is done, *last then holding its last value.
bool pass_points(tq_envelope *env, float *out, int n, int *i, float *last)
{
    const tq_envelope_point *pts = env->points;
    while (env->current < env->count && pts[env->current].frame <= env->position) {
        const tq_envelope_point &p = pts[env->current];
        // A countdown of 0 means released with nothing left to hold, so the sustain point is then
        // passed like any other.
        if (env->current == env->sustain && env->release_countdown != 0) {
            // Pinning the position to the sustain frame means the segment after it starts from the
            // sustain point, however long the hold lasted.
            env->position = p.frame;
            if (env->release_countdown < 0) {
                fill(out + *i, n - *i, p.value);
                *last = p.value;
                return true;
            }
            // Example: a countdown of 100 with 64 frames left holds all 64 (countdown 36, return).
            // The next block holds 36 more, then, with countdown 0 and frames left, moves past the
            // point.
            const int run = env->release_countdown < n - *i ? env->release_countdown : n - *i;
            fill(out + *i, run, p.value);
            *i += run;
            env->release_countdown -= run;
            *last = p.value;
            if (env->release_countdown > 0 || *i == n)
                return true;
        }
        env->current++;
        // Passing the last point halts the envelope, so later renders write only the fill value.
        if (env->current >= env->count) {
            const float v = pts[env->count - 1].value;
            fill(out + *i, n - *i, v);
            env->position = tq_timeline_sat_add_i64(env->position, n - *i);
            halt(env);
            *last = v;
            return true;
        }
        env->segment_start = pts[env->current - 1];
        env->segment_end = pts[env->current];
    }
    return false;
}

// One straight run from *i up to the end of the segment or of the block. The segment is taken
// from the points themselves: the point `current` lies past the position here, so every run
// is at least one frame long.
void run_segment(tq_envelope *env, float *out, int n, int *i, float *last)
{
    const tq_envelope_point *pts = env->points;
    // Before the first point is passed, the start is the synthetic point that render set up at
    // frame 0.
    const tq_envelope_point &s = env->current > 0 ? pts[env->current - 1] : env->segment_start;
    const tq_envelope_point &e = pts[env->current];
    // Positive here: pass_points stopped at a point lying past the position.
    const int64_t left = e.frame - env->position;
    const int run = left < (int64_t)(n - *i) ? (int)left : n - *i;
    // At least 1, since s.frame <= position < e.frame, so the division below cannot be by zero.
    const float span = (float)(e.frame - s.frame);
    const float dv = e.value - s.value;
    const int64_t base = env->position - s.frame;
    for (int k = 0; k < run; ++k)
        out[*i + k] = s.value + dv * ((float)(base + k) / span);
    *i += run;
    env->position += run;
    *last = out[*i - 1];
}

} // namespace

int tq_envelope_init(tq_envelope *env, int capacity, double sample_rate)
{
    // If the allocation below fails, capacity stays 0, so every later append and set reports the
    // envelope full.
    memset(env, 0, sizeof *env);
    if (capacity < 1)
        capacity = TQ_ENVELOPE_DEFAULT_CAPACITY;
    env->points = (tq_envelope_point *)calloc((size_t)capacity, sizeof(tq_envelope_point));
    if (!env->points)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    env->capacity = capacity;
    env->sustain = -1;
    env->release_countdown = -1;
    env->sample_rate = sample_rate;
    return 0;
}

void tq_envelope_deinit(tq_envelope *env)
{
    free(env->points);
    env->points = nullptr;
    env->capacity = 0;
    env->count = 0;
    halt(env);
}

void tq_envelope_set_sample_rate(tq_envelope *env, double rate)
{
    env->sample_rate = rate;
    // Time is the master copy: frames follow the new rate, but a running render's position is left
    // as it is.
    for (int i = 0; i < env->count; ++i)
        env->points[i].frame = us_to_frames(env->points[i].time, rate);
}

int64_t tq_envelope_get_num_frames(const tq_envelope *env)
{
    if (env->count < 1)
        return 0;
    const int64_t f = env->points[env->count - 1].frame;
    return f < 0 ? 0 : f;
}

void tq_envelope_clear(tq_envelope *env)
{
    env->count = 0;
    env->sustain = -1;
    halt(env);
}

void tq_envelope_stop(tq_envelope *env)
{
    halt(env);
}

int tq_envelope_append(tq_envelope *env, int64_t frames, float value)
{
    halt(env);
    if (env->count >= env->capacity)
        return TQ_TIMELINE_ERR_FULL;
    if (frames < 0)
        frames = 0;
    int64_t frame = 0, time = 0;
    if (env->count > 0) {
        // Distances are counted from the last point, so with the clamp above a point never lands
        // before its predecessor.
        frame = env->points[env->count - 1].frame;
        time = env->points[env->count - 1].time;
    }
    tq_envelope_point &p = env->points[env->count];
    p.frame = tq_timeline_sat_add_i64(frame, frames);
    // Time accumulates the converted distance rather than being recomputed from the total frame,
    // so the two may drift by rounding.
    p.time = tq_timeline_sat_add_i64(time, frames_to_us(frames, env->sample_rate));
    p.value = value;
    env->count++;
    return 0;
}

int tq_envelope_append_us(tq_envelope *env, int64_t microseconds, float value)
{
    int64_t frames = us_to_frames(microseconds, env->sample_rate);
    return tq_envelope_append(env, frames < 0 ? 0 : frames, value);
}

int tq_envelope_set(tq_envelope *env, int count, const tq_envelope_point *points, int sustain)
{
    return set_points(env, count, points, sustain, false);
}

int tq_envelope_set_us(tq_envelope *env, int count, const tq_envelope_point *points, int sustain)
{
    return set_points(env, count, points, sustain, true);
}

bool tq_envelope_is_active(const tq_envelope *env)
{
    return env->active != 0;
}

bool tq_envelope_is_released(const tq_envelope *env)
{
    // A countdown of 0 counts as released too.
    return env->release_countdown >= 0 && env->sustain >= 0;
}

bool tq_envelope_trigger(tq_envelope *env, int delay, bool force)
{
    if (env->count < 1)
        return false;
    if (env->active && !force)
        return false;
    // The delay is kept as a negative position that render counts up to 0 before the first point.
    env->position = delay > 0 ? -(int64_t)delay : 0;
    env->current = 0;
    env->segment_start = tq_envelope_point{0, 0, 0.0f};
    env->segment_end = tq_envelope_point{0, 0, 0.0f};
    env->active = 1;
    env->release_countdown = -1;
    return true;
}

bool tq_envelope_release(tq_envelope *env, int delay)
{
    if (!env->active || env->release_countdown >= 0 || env->sustain < 0 || env->sustain >= env->count)
        return false;
    // A delay below 1 gives countdown 0: the next render moves past the sustain point at once.
    env->release_countdown = delay < 1 ? 0 : delay;
    return true;
}

float tq_envelope_render(tq_envelope *env, int n, float *out, float fill_value)
{
    // out is not touched when n < 1.
    if (n < 1)
        return fill_value;
    if (!env->active || env->count < 1) {
        fill(out, n, fill_value);
        return fill_value;
    }
    int i = 0;
    float last = fill_value;
    // Trigger delay.
    if (env->position < 0) {
        const int64_t wait = -env->position;
        const int run = wait < (int64_t)n ? (int)wait : n;
        fill(out, run, fill_value);
        env->position += run;
        i = run;
        if (i == n)
            return fill_value;
    }
    const tq_envelope_point *pts = env->points;
    // Only at the very start of a run. The first segment ramps from the fill value to the first
    // point, unless that point sits on frame 0.
    if (env->position == 0 && env->current == 0) {
        env->segment_start = tq_envelope_point{0, 0, pts[0].frame == 0 ? pts[0].value : fill_value};
        env->segment_end = pts[0];
    }
    // Each pass either finishes the block in pass_points or advances at least one frame in
    // run_segment, so the loop ends.
    while (i < n) {
        if (pass_points(env, out, n, &i, &last))
            return last;
        run_segment(env, out, n, &i, &last);
    }
    return last;
}

int tq_envelope_set_str(tq_envelope *env, const char *text, int length)
{
    // The old points are dropped before parsing, so on an error the points parsed so far stay.
    halt(env);
    env->count = 0;
    env->sustain = -1;
    if (!text || length <= 0)
        return 0;
    int pos = 0;
    int result = 0;
    while (pos < length && text[pos] != '\0') {
        // The S marks the point about to be appended, whose index is the current count.
        if (text[pos] == 's' || text[pos] == 'S') {
            env->sustain = env->count;
            ++pos;
        }
        int64_t us = 0;
        int used = pos < length ? tq_timeline_string_to_int64(text + pos, (unsigned)(length - pos), 10, &us) : 0;
        if (used <= 0) {
            result = TQ_TIMELINE_ERR_GENERIC;
            break;
        }
        pos += used;
        if (pos >= length || text[pos] != ':') {
            result = TQ_TIMELINE_ERR_GENERIC;
            break;
        }
        ++pos;
        float value = 0.0f;
        used = pos < length ? tq_timeline_string_to_float(text + pos, (unsigned)(length - pos), '.', &value) : 0;
        if (used <= 0) {
            result = TQ_TIMELINE_ERR_GENERIC;
            break;
        }
        pos += used;
        if (us < 0)
            us = 0;
        // Checked before appending, so an overflow reports -8 rather than the append's own failure
        // going unnoticed.
        if (env->count >= env->capacity) {
            result = TQ_TIMELINE_ERR_FULL;
            break;
        }
        tq_envelope_append_us(env, us, value);
        // Skips control characters and spaces (bytes 1 to 32) between pieces.
        while (pos < length && (unsigned char)text[pos] >= 1 && (unsigned char)text[pos] <= 32)
            ++pos;
        result = pos;
    }
    // An error code is kept; otherwise the result is the count of characters consumed.
    if (result >= 0)
        result = pos;
    // An "S" whose point never came names no point.
    normalise_sustain(env);
    return result;
}

int tq_envelope_get_str(const tq_envelope *env, char *buf, int size)
{
    const bool has_buf = buf && size >= 1;
    if (has_buf)
        buf[0] = '\0';
    if (env->count < 1)
        return 0;
    int64_t total = 0;
    int written = 0;
    bool writing = has_buf;
    char piece[96];
    for (int i = 0; i < env->count; ++i) {
        const tq_envelope_point &p = env->points[i];
        // Distances are differences of microsecond times, matching the relative form set_str
        // reads.
        const long long dist = i == 0 ? 0 : (long long)tq_timeline_sat_sub_i64(p.time, env->points[i - 1].time);
        const char *sep = i > 0 ? " " : "";
        const char *sus = i == env->sustain ? "S" : "";
        if (writing) {
            const int len = snprintf(piece, sizeof piece, "%s%s%lld:%0.03f", sep, sus, dist, (double)p.value);
            // A piece is copied only if one byte is still left after it for the terminating NUL.
            if (len >= 0 && len < (int)sizeof piece && (int64_t)written + len < (int64_t)size) {
                memcpy(buf + written, piece, (size_t)len);
                written += len;
                total += len;
                continue;
            }
            // The piece that does not fit fills the buffer as far as it goes.
            if (len > 0) {
                // room leaves the last byte of buf for the NUL written below.
                const int room = size - 1 - written;
                const int part = len < room ? len : room;
                memcpy(buf + written, piece, (size_t)(part > 0 ? part : 0));
                written += part > 0 ? part : 0;
            }
            writing = false;
        }
        // Measured in the longest form, so a measuring call bounds the space needed.
        const int len = snprintf(nullptr, 0, "%s%s%lld:%f", sep, sus, dist, (double)p.value);
        total += len > 0 ? len : 0;
    }
    if (has_buf)
        buf[written] = '\0';
    return total > INT32_MAX ? INT32_MAX : (int)total;
}

int tq_envelope_set_fade(tq_envelope *env, int frames, float from, float to)
{
    if (frames < 0)
        frames = 0;
    // Frames are authoritative here; the time is derived from them.
    return set_fade_points(env, frames_to_us(frames, env->sample_rate), frames, from, to);
}

int tq_envelope_set_fade_us(tq_envelope *env, int64_t microseconds, float from, float to)
{
    if (microseconds < 0)
        microseconds = 0;
    // Here the time is authoritative and the frame is derived, narrowed to 32 bits.
    const int32_t frames = tq_timeline_i64_to_i32(us_to_frames(microseconds, env->sample_rate));
    return set_fade_points(env, microseconds, frames, from, to);
}

void tq_envelope_debug_dump(const tq_envelope *env, FILE *out, int indent)
{
    if (!out)
        return;
    // A width of indent on a single space prints exactly indent spaces.
    if (indent > 0)
        fprintf(out, "%*c", indent, ' ');
    fprintf(out, "<envelope num_points=%d max_points=%d sustain=%d>\n", env->count, env->capacity, env->sustain);
    for (int i = 0; i < env->count; ++i) {
        if (indent + 2 > 0)
            fprintf(out, "%*c", indent + 2, ' ');
        fprintf(out, "<point %d offset=%lld value=%f/>\n", i, (long long)env->points[i].frame,
                (double)env->points[i].value);
    }
    if (indent > 0)
        fprintf(out, "%*c", indent, ' ');
    fprintf(out, "</envelope>\n");
}

void tq_envelope_debug_dump_plot(const tq_envelope *env)
{
    for (int i = 0; i < env->count; ++i)
        printf("%lld\t%f\n", (long long)env->points[i].frame, (double)env->points[i].value);
}
