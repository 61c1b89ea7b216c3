// The sampler's synthesizer: instrument building, the note event list, voices and render.
#include "audio/sampler.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "audio/sampler_interp.h"
#include "audio/sfz_parser.h"
#include "audio/sfz_sample.h"
#include "foundation/convert.h"
#include "foundation/log.h"

namespace {

constexpr double kChokeSeconds = 0.006;

// Positions within kWrapZone frames of a loop's end (either side) read the loop through a
// small copy of its periodic extension, so interpolation kernels near the wrap see the loop's
// start after its end and its end before its start. The copy covers kWrapHalf frames either
// side of the end, enough for the widest kernel around the zone. The frame more on each side
// absorbs a position that rounding puts just past its bound.
constexpr int kWrapZone = TQ_SAMPLER_INTERP_REACH + 2;
constexpr int kWrapHalf = kWrapZone + TQ_SAMPLER_INTERP_REACH + 2;
static_assert(TQ_SAMPLER_INTERP_REACH + 1 < TQ_SFZ_SAMPLE_GUARD, "kernels read inside the sample's guards");

enum Stage { STAGE_DELAY, STAGE_ATTACK, STAGE_HOLD, STAGE_DECAY, STAGE_SUSTAIN, STAGE_RELEASE, STAGE_DONE };

struct Region {
    tq_sfz_region_def def;
    const tq_sfz_sample *sample;
    int32_t loop_mode; // resolved: never UNSET
    int64_t loop_start, loop_end, end, offset;
    float gain; // volume in linear
    uint32_t seq_counter;
    int32_t wrap_zone; // kWrapZone, or 0 when the sample's own data already continues the loop
    float wrap[2][2 * kWrapHalf]; // frames loop_end + 1 - kWrapHalf .. loop_end + kWrapHalf
};
static_assert(std::is_trivially_copyable_v<Region>);

struct Instrument {
    Region *regions;
    int count;
};

struct Voice {
    const Region *region;
    double pos, inc;
    float gain_l, gain_r;
    float level, slope;
    int64_t stage_left;
    int64_t release_frames;
    uint64_t age;
    int32_t stage;
    int32_t note;
    uint8_t active, released, release_triggered;
};
static_assert(std::is_trivially_copyable_v<Voice>);

struct Event {
    int32_t delay;
    int32_t note;
    float velocity;
    uint8_t on;
};
static_assert(std::is_trivially_copyable_v<Event>);

} // namespace

struct tq_sampler {
    std::mutex lock; // held by load while swapping the instrument; render only try-locks
    Instrument instrument;
    Voice voices[TQ_SAMPLER_MAX_VOICES];
    Event events[TQ_SAMPLER_MAX_EVENTS];
    int event_count;
    uint64_t age;
    float note_velocity[128]; // velocity of the held note, for release triggers; 0 when up
    std::atomic<float> sample_rate;
    std::atomic<int> block_size;
    std::atomic<float> volume_db;
    std::atomic<int> quality[2];
    std::atomic<bool> freewheeling;
};

namespace {

void free_instrument(Instrument *ins)
{
    for (int i = 0; i < ins->count; i++)
        tq_sfz_sample_release(ins->regions[i].sample);
    free(ins->regions);
    ins->regions = NULL;
    ins->count = 0;
}

int64_t seconds_to_frames(float seconds, double rate)
{
    return tq_timeline_double_to_i64(std::round((double)seconds * rate));
}

// Enters stage s with the envelope level where it stands, skipping stages of no length.
void enter_stage(Voice &v, int s, double rate)
{
    const tq_sfz_region_def &d = v.region->def;
    for (;;) {
        v.stage = s;
        v.slope = 0.0f;
        switch (s) {
        case STAGE_DELAY:
            v.level = 0.0f;
            v.stage_left = seconds_to_frames(d.ampeg_delay, rate);
            break;
        case STAGE_ATTACK:
            v.stage_left = seconds_to_frames(d.ampeg_attack, rate);
            if (v.stage_left > 0) {
                v.level = 0.0f;
                v.slope = 1.0f / (float)v.stage_left;
            }
            break;
        case STAGE_HOLD:
            v.level = 1.0f;
            v.stage_left = seconds_to_frames(d.ampeg_hold, rate);
            break;
        case STAGE_DECAY: {
            const float sustain = d.ampeg_sustain / 100.0f;
            v.level = 1.0f;
            v.stage_left = seconds_to_frames(d.ampeg_decay, rate);
            if (v.stage_left > 0)
                v.slope = (sustain - 1.0f) / (float)v.stage_left;
            break;
        }
        case STAGE_SUSTAIN:
            v.level = d.ampeg_sustain / 100.0f;
            if (v.level <= 0.0f) {
                s = STAGE_DONE;
                continue;
            }
            v.stage_left = INT64_MAX;
            return;
        case STAGE_RELEASE:
            v.stage_left = v.release_frames;
            if (v.stage_left > 0 && v.level > 0.0f) {
                v.slope = -v.level / (float)v.stage_left;
                return;
            }
            s = STAGE_DONE;
            continue;
        default:
            v.stage = STAGE_DONE;
            v.level = 0.0f;
            v.active = 0;
            return;
        }
        if (v.stage_left > 0)
            return;
        s++;
    }
}

void release_voice(Voice &v, int64_t frames, double rate)
{
    if (!v.active || v.stage >= STAGE_RELEASE)
        return;
    v.released = 1;
    v.release_frames = frames;
    // A sustain loop may stand past its end in the loop's extension: the sample plays on from
    // the same point of the loop.
    const Region &r = *v.region;
    if (r.loop_mode == TQ_SFZ_LOOP_SUSTAIN && v.pos >= (double)r.loop_end + 1.0) {
        const double len = (double)(r.loop_end - r.loop_start) + 1.0;
        v.pos = (double)r.loop_start + fmod(v.pos - (double)r.loop_start, len);
    }
    enter_stage(v, STAGE_RELEASE, rate);
}

// Renders one voice into out[0..n), adding.
void render_voice(Voice &v, float *outl, float *outr, int64_t n, int quality, double rate)
{
    const Region &r = *v.region;
    const tq_sfz_sample *smp = r.sample;
    int64_t i = 0;
    while (i < n && v.active) {
        if (v.stage_left <= 0) {
            enter_stage(v, v.stage + 1, rate);
            continue;
        }
        const bool looping = r.loop_mode == TQ_SFZ_LOOP_CONTINUOUS || (r.loop_mode == TQ_SFZ_LOOP_SUSTAIN && !v.released);
        double bound;
        const float *dl = smp->data[0], *dr = smp->data[1];
        double shift = 0.0; // subtracted from positions that read the wrap copy
        if (looping) {
            // Positions run on past the loop's end into its extension and step back a whole
            // loop once they leave the zone, so a kernel never straddles the wrap in the data.
            const double loop_bound = (double)r.loop_end + 1.0;
            const double len = loop_bound - (double)r.loop_start;
            const double zone = (double)r.wrap_zone;
            if (v.pos >= loop_bound + zone) {
                const double base = loop_bound + zone - len;
                v.pos = base + fmod(v.pos - base, len);
            }
            if (r.wrap_zone > 0 && v.pos >= loop_bound - zone) {
                dl = r.wrap[0];
                dr = r.wrap[1];
                shift = loop_bound - kWrapHalf;
                bound = loop_bound + zone;
            } else {
                bound = loop_bound - zone;
            }
        } else {
            bound = (double)r.end + 1.0;
            if (v.pos >= bound) {
                v.active = 0;
                break;
            }
        }
        int64_t k = n - i;
        if (v.stage_left < k)
            k = v.stage_left;
        const int64_t to_bound = tq_timeline_double_to_i64(std::ceil((bound - v.pos) / v.inc));
        if (to_bound < k)
            k = to_bound < 1 ? 1 : to_bound;
        tq_sampler_interp_run(quality, dl, dr, smp->channels > 1, v.pos - shift, v.inc, v.level, v.slope, v.gain_l,
                              v.gain_r, outl + i, outr + i, k);
        v.pos += (double)k * v.inc;
        v.level += (float)k * v.slope;
        if (v.stage_left != INT64_MAX)
            v.stage_left -= k;
        i += k;
    }
}

Voice *take_voice(tq_sampler *s)
{
    Voice *oldest = NULL, *oldest_released = NULL;
    for (Voice &v : s->voices) {
        if (!v.active)
            return &v;
        if (!oldest || v.age < oldest->age)
            oldest = &v;
        if (v.released && (!oldest_released || v.age < oldest_released->age))
            oldest_released = &v;
    }
    return oldest_released ? oldest_released : oldest;
}

void start_voice(tq_sampler *s, Region &r, int note, float velocity, bool release_trigger, double rate)
{
    // Choke: this region's group silences voices that name it in off_by.
    for (Voice &v : s->voices)
        if (v.active && v.region->def.off_by != 0 && v.region->def.off_by == r.def.group)
            release_voice(v, seconds_to_frames((float)kChokeSeconds, rate), rate);
    Voice *v = take_voice(s);
    const tq_sfz_region_def &d = r.def;
    double cents = (double)(note - d.pitch_keycenter) * d.pitch_keytrack + d.transpose * 100.0 + d.tune;
    if (cents > 14400.0)
        cents = 14400.0;
    else if (cents < -14400.0)
        cents = -14400.0;
    double inc = std::exp2(cents / 1200.0) * r.sample->sample_rate / rate;
    if (!(inc > 1e-6))
        inc = 1e-6;
    else if (inc > 4096.0)
        inc = 4096.0;
    const float vt = d.amp_veltrack / 100.0f;
    const float x = vt >= 0.0f ? velocity : 1.0f - velocity;
    const float vel_gain = 1.0f - fabsf(vt) + fabsf(vt) * x * x;
    const double angle = (d.pan + 100.0) / 200.0 * (M_PI / 2.0);
    // Hard pans are exact: cos(pi/2) is not quite 0 in floating point.
    const float pan_l = d.pan >= 100.0f ? 0.0f : (float)(cos(angle) * M_SQRT2);
    const float pan_r = d.pan <= -100.0f ? 0.0f : (float)(sin(angle) * M_SQRT2);
    memset(v, 0, sizeof *v);
    v->region = &r;
    v->pos = (double)r.offset;
    v->inc = inc;
    v->gain_l = r.gain * vel_gain * pan_l;
    v->gain_r = r.gain * vel_gain * pan_r;
    v->age = ++s->age;
    v->note = note;
    v->active = 1;
    v->release_triggered = release_trigger;
    v->release_frames = seconds_to_frames(d.ampeg_release, rate);
    enter_stage(*v, STAGE_DELAY, rate);
}

void trigger_regions(tq_sampler *s, int note, float velocity, int trigger, double rate)
{
    int vel = tq_timeline_double_to_i32(std::round(velocity * 127.0));
    vel = vel < 0 ? 0 : (vel > 127 ? 127 : vel);
    Instrument &ins = s->instrument;
    for (int i = 0; i < ins.count; i++) {
        Region &r = ins.regions[i];
        const tq_sfz_region_def &d = r.def;
        if (d.trigger != trigger || note < d.lokey || note > d.hikey || vel < d.lovel || vel > d.hivel)
            continue;
        const uint32_t hit = r.seq_counter++;
        if ((int)(hit % (uint32_t)d.seq_length) + 1 != d.seq_position)
            continue;
        start_voice(s, r, note, velocity, trigger == TQ_SFZ_TRIGGER_RELEASE, rate);
    }
}

void apply_event(tq_sampler *s, const Event &e, double rate)
{
    if (e.on) {
        s->note_velocity[e.note] = e.velocity;
        trigger_regions(s, e.note, e.velocity, TQ_SFZ_TRIGGER_ATTACK, rate);
        return;
    }
    for (Voice &v : s->voices) {
        if (v.active && v.note == e.note && !v.released && !v.release_triggered &&
            v.region->loop_mode != TQ_SFZ_LOOP_ONE_SHOT)
            release_voice(v, v.release_frames, rate);
    }
    const float vel = s->note_velocity[e.note];
    if (vel > 0.0f) {
        s->note_velocity[e.note] = 0.0f;
        trigger_regions(s, e.note, vel, TQ_SFZ_TRIGGER_RELEASE, rate);
    }
}

void queue_event(tq_sampler *s, int delay, int note, float velocity, bool on)
{
    if (!s || note < 0 || note > 127 || s->event_count >= TQ_SAMPLER_MAX_EVENTS)
        return;
    if (!std::isfinite(velocity))
        velocity = 0.0f;
    if (velocity > 1.0f)
        velocity = 1.0f;
    if (on && velocity <= 0.0f)
        on = false;
    if (delay < 0)
        delay = 0;
    // Kept sorted by delay, stable for equal delays.
    int at = s->event_count;
    while (at > 0 && s->events[at - 1].delay > delay) {
        s->events[at] = s->events[at - 1];
        at--;
    }
    s->events[at] = Event{delay, note, velocity < 0.0f ? 0.0f : velocity, (uint8_t)(on ? 1 : 0)};
    s->event_count++;
}

// The loop's periodic extension around its end, for render near the wrap. A generator looping
// its whole table needs none: the table's guards already continue the cycle.
void build_wrap(Region &r)
{
    const tq_sfz_sample *smp = r.sample;
    const bool loops = r.loop_mode == TQ_SFZ_LOOP_CONTINUOUS || r.loop_mode == TQ_SFZ_LOOP_SUSTAIN;
    const bool seamless = smp->generator && r.loop_start == 0 && r.loop_end == smp->frames - 1;
    r.wrap_zone = loops && !seamless ? kWrapZone : 0;
    if (!r.wrap_zone)
        return;
    const int64_t len = r.loop_end - r.loop_start + 1;
    for (int k = 0; k < 2 * kWrapHalf; k++) {
        const int64_t frame = r.loop_end + 1 - kWrapHalf + k;
        int64_t m = (frame - r.loop_start) % len;
        if (m < 0)
            m += len;
        for (int c = 0; c < 2; c++)
            r.wrap[c][k] = smp->data[c][r.loop_start + m];
    }
}

bool build_instrument(const tq_sfz_parse_result &parsed, Instrument *out)
{
    out->regions = NULL;
    out->count = 0;
    if (parsed.count == 0)
        return true;
    out->regions = (Region *)calloc(parsed.count, sizeof(Region));
    if (!out->regions)
        return false;
    for (uint32_t i = 0; i < parsed.count; i++) {
        const tq_sfz_region_def &d = parsed.regions[i];
        if (!d.has_sample)
            continue;
        const tq_sfz_sample *smp = d.generator != TQ_SFZ_GEN_NONE ? tq_sfz_generator_sample(d.generator)
                                                                  : tq_sfz_sample_acquire(tq_sfz_region_path(&parsed, &d));
        if (!smp) {
            TQ_LOG_WARNING("could not open sample '%s'; region dropped",
                           d.generator != TQ_SFZ_GEN_NONE ? "*" : tq_sfz_region_path(&parsed, &d));
            continue;
        }
        Region &r = out->regions[out->count];
        r.def = d;
        r.sample = smp;
        const int64_t last = smp->frames - 1;
        r.end = d.end >= 0 && d.end < last ? d.end : last;
        r.offset = d.offset < r.end ? d.offset : r.end;
        r.loop_start = d.loop_start >= 0 ? d.loop_start : (smp->has_loop ? smp->loop_start : 0);
        r.loop_end = d.loop_end >= 0 ? d.loop_end : (smp->has_loop ? smp->loop_end : r.end);
        if (r.loop_end > last)
            r.loop_end = last;
        r.loop_mode = d.loop_mode;
        if (smp->generator)
            r.loop_mode = TQ_SFZ_LOOP_CONTINUOUS;
        else if (r.loop_mode == TQ_SFZ_LOOP_UNSET)
            r.loop_mode = smp->has_loop ? TQ_SFZ_LOOP_CONTINUOUS : TQ_SFZ_LOOP_NONE;
        if ((r.loop_mode == TQ_SFZ_LOOP_CONTINUOUS || r.loop_mode == TQ_SFZ_LOOP_SUSTAIN) && r.loop_start > r.loop_end)
            r.loop_mode = TQ_SFZ_LOOP_NONE;
        r.gain = powf(10.0f, d.volume / 20.0f);
        build_wrap(r);
        out->count++;
    }
    return true;
}

void base_dir_of(const char *path, char *dir, size_t size)
{
    dir[0] = 0;
    if (!path)
        return;
    const char *slash = NULL;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            slash = p;
    if (!slash)
        return;
    size_t n = (size_t)(slash - path) + 1;
    if (n >= size)
        n = size - 1;
    memcpy(dir, path, n);
    dir[n] = 0;
}

} // namespace

tq_sampler *tq_sampler_create(void)
{
    tq_sampler *s = new (std::nothrow) tq_sampler();
    if (!s)
        return NULL;
    s->sample_rate.store(48000.0f);
    s->block_size.store(1024);
    s->volume_db.store(TQ_SAMPLER_DEFAULT_VOLUME);
    s->quality[TQ_SAMPLER_MODE_LIVE].store(1);
    s->quality[TQ_SAMPLER_MODE_FREEWHEELING].store(2);
    s->freewheeling.store(false);
    tq_sampler_interp_prepare(); // built here so render never allocates them
    return s;
}

void tq_sampler_free(tq_sampler *s)
{
    if (!s)
        return;
    free_instrument(&s->instrument);
    delete s;
}

void tq_sampler_set_sample_rate(tq_sampler *s, float rate)
{
    if (s && std::isfinite(rate) && rate > 0.0f)
        s->sample_rate.store(rate, std::memory_order_relaxed);
}

void tq_sampler_set_block_size(tq_sampler *s, int frames)
{
    if (s && frames > 0)
        s->block_size.store(frames, std::memory_order_relaxed);
}

int tq_sampler_get_block_size(const tq_sampler *s)
{
    return s ? s->block_size.load(std::memory_order_relaxed) : 0;
}

bool tq_sampler_load_string(tq_sampler *s, const char *path, const char *text)
{
    if (!s)
        return false;
    char dir[4096];
    base_dir_of(path, dir, sizeof dir);
    tq_sfz_parse_result parsed;
    Instrument fresh = {NULL, 0};
    bool ok = false;
    if (text && tq_sfz_parse(text, strlen(text), dir, &parsed) == 0)
        ok = build_instrument(parsed, &fresh);
    else if (text)
        TQ_LOG_WARNING("out of memory parsing '%s'", path ? path : "");
    if (text)
        tq_sfz_parse_result_free(&parsed);
    if (ok && fresh.count == 0) {
        TQ_LOG_WARNING("'%s' defines no playable region", path ? path : "");
        ok = false;
    }
    if (!ok)
        free_instrument(&fresh);
    Instrument old;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        old = s->instrument;
        s->instrument = fresh;
        memset(s->voices, 0, sizeof s->voices);
    }
    free_instrument(&old);
    return ok;
}

bool tq_sampler_load_file(tq_sampler *s, const char *path)
{
    if (!s)
        return false;
    char *text = tq_sfz_read_text_file(path, NULL);
    if (!text) {
        TQ_LOG_WARNING("could not read '%s'", path ? path : "");
        tq_sampler_load_string(s, path, "");
        return false;
    }
    const bool ok = tq_sampler_load_string(s, path, text);
    free(text);
    return ok;
}

int tq_sampler_get_num_regions(const tq_sampler *s)
{
    return s ? s->instrument.count : 0;
}

void tq_sampler_note_on(tq_sampler *s, int delay, int note, float velocity)
{
    queue_event(s, delay, note, velocity, true);
}

void tq_sampler_note_off(tq_sampler *s, int delay, int note, float velocity)
{
    (void)velocity;
    queue_event(s, delay, note, 0.0f, false);
}

void tq_sampler_render(tq_sampler *s, float **buffers, int channels, int frames)
{
    if (!s || !buffers || channels < 1 || frames < 1 || !buffers[0] || (channels > 1 && !buffers[1]))
        return;
    for (int c = 0; c < channels; c++)
        if (buffers[c])
            memset(buffers[c], 0, sizeof(float) * (size_t)frames);
    // With one channel both sides add into the same buffer.
    float *outl = buffers[0];
    float *outr = channels > 1 ? buffers[1] : buffers[0];
    int consumed = 0;
    if (s->lock.try_lock()) {
        const double rate = s->sample_rate.load(std::memory_order_relaxed);
        const int q = s->quality[s->freewheeling.load(std::memory_order_relaxed) ? 1 : 0].load(
            std::memory_order_relaxed);
        int cur = 0;
        for (;;) {
            const int until = consumed < s->event_count && s->events[consumed].delay < frames
                                  ? s->events[consumed].delay
                                  : frames;
            if (until > cur) {
                for (Voice &v : s->voices)
                    if (v.active)
                        render_voice(v, outl + cur, outr + cur, until - cur, q, rate);
                cur = until;
            }
            if (until >= frames)
                break;
            apply_event(s, s->events[consumed++], rate);
        }
        s->lock.unlock();
    }
    // Events left for later blocks move closer.
    int kept = 0;
    for (int i = consumed; i < s->event_count; i++) {
        Event e = s->events[i];
        e.delay = e.delay > frames ? e.delay - frames : 0;
        s->events[kept++] = e;
    }
    s->event_count = kept;
    const float gain = powf(10.0f, s->volume_db.load(std::memory_order_relaxed) / 20.0f);
    for (int i = 0; i < frames; i++)
        outl[i] *= gain;
    if (outr != outl)
        for (int i = 0; i < frames; i++)
            outr[i] *= gain;
}

int tq_sampler_get_active_voices(const tq_sampler *s)
{
    if (!s)
        return 0;
    int n = 0;
    for (const Voice &v : s->voices)
        n += v.active ? 1 : 0;
    return n;
}

void tq_sampler_set_volume(tq_sampler *s, float db)
{
    if (!s || std::isnan(db))
        return;
    s->volume_db.store(db < -144.0f ? -144.0f : (db > 48.0f ? 48.0f : db), std::memory_order_relaxed);
}

float tq_sampler_get_volume(const tq_sampler *s)
{
    return s ? s->volume_db.load(std::memory_order_relaxed) : 0.0f;
}

void tq_sampler_set_sample_quality(tq_sampler *s, int mode, int quality)
{
    if (!s || (mode != TQ_SAMPLER_MODE_LIVE && mode != TQ_SAMPLER_MODE_FREEWHEELING))
        return;
    quality = quality < 0 ? 0 : (quality > TQ_SAMPLER_MAX_QUALITY ? TQ_SAMPLER_MAX_QUALITY : quality);
    s->quality[mode].store(quality, std::memory_order_relaxed);
}

int tq_sampler_get_sample_quality(const tq_sampler *s, int mode)
{
    if (!s || (mode != TQ_SAMPLER_MODE_LIVE && mode != TQ_SAMPLER_MODE_FREEWHEELING))
        return -1;
    return s->quality[mode].load(std::memory_order_relaxed);
}

void tq_sampler_set_freewheeling(tq_sampler *s, bool on)
{
    if (s)
        s->freewheeling.store(on, std::memory_order_relaxed);
}
