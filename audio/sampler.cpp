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
#include "audio/unit.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/pages.h"
#include "foundation/status.h"

namespace {

constexpr double kChokeSeconds = 0.006;

// The most a voice's own gains may add up to (volumes of every header, amplitude, velocity
// curve, key tracking, random gain, amplitude LFO): +24 dB. Past it an instrument is broken,
// not loud, and its samples would leave audio scale or overflow.
constexpr double kMaxVoiceGain = 15.848931924611133;

// Positions within kWrapZone frames of a loop's end (either side) read the loop through a
// small copy of its periodic extension, so interpolation kernels near the wrap see the loop's
// start after its end and its end before its start. The copy covers kWrapHalf frames either
// side of the end, enough for the widest kernel around the zone. The frame more on each side
// absorbs a position that rounding puts just past its bound.
constexpr int kWrapZone = TQ_SAMPLER_INTERP_REACH + 2;
constexpr int kWrapHalf = kWrapZone + TQ_SAMPLER_INTERP_REACH + 2;
static_assert(TQ_SAMPLER_INTERP_REACH + 1 < TQ_SFZ_SAMPLE_GUARD, "kernels read inside the sample's guards");

enum Stage { STAGE_DELAY, STAGE_ATTACK, STAGE_HOLD, STAGE_DECAY, STAGE_SUSTAIN, STAGE_RELEASE, STAGE_DONE };

// What controller modifiers change: at the controllers' defaults, or for a region whose
// modifiers follow the note (note_mods), evaluated again at each note-on.
struct Mods {
    float gain;            // volume and amplitude (and crossfades on controllers), linear, signed by phase
    float pan, tune;       // -100..100, cents
    float width, position; // -100..100
    float delay;           // seconds, before delay_random
    float amp_veltrack;    // percent
    float pan_l, pan_r;    // constant-power gains of pan
    float cutoff_cents;    // controller change of the cutoff
    float resonance;       // dB
    float cutoff2_cents, resonance2;
    float ampeg[6]; // delay, attack, hold, decay, sustain (percent), release
    int64_t offset;
};
static_assert(std::is_trivially_copyable_v<Mods>);

struct Region {
    tq_sfz_region_def def;
    const tq_sfz_sample *sample;
    int32_t loop_mode; // resolved: never UNSET
    int64_t loop_start, loop_end, end;
    Mods mods;
    const float *velcurve; // gain per velocity, or nullptr for the amp_veltrack square law
    bool has_lfo;
    // Some modifier, crossfade (note_mods) or range (note_ranges) reads a controller that
    // describes the note: velocity, note number, random, alternate, key delta.
    bool note_mods, note_ranges;
    uint32_t seq_counter;
    int32_t wrap_zone;            // kWrapZone, or 0 when the sample's own data already continues the loop
    float wrap[2][2 * kWrapHalf]; // frames loop_end + 1 - kWrapHalf .. loop_end + kWrapHalf
};
static_assert(std::is_trivially_copyable_v<Region>);

enum { AMPEG_DELAY, AMPEG_ATTACK, AMPEG_HOLD, AMPEG_DECAY, AMPEG_SUSTAIN, AMPEG_RELEASE };

// Regions indexed by the key that triggers them, attack and release triggers apart, so that a
// note event looks only at the regions it may start.
enum { KIND_ATTACK, KIND_RELEASE, KIND_COUNT };

struct Instrument {
    Region *regions;
    int count;
    uint32_t *by_key;                        // region indices
    uint32_t key_start[KIND_COUNT][128 + 1]; // by_key[key_start[kind][k] .. key_start[kind][k + 1])
    float (*curves)[128];                    // the parse result's curves, by the same index
    uint8_t switch_key[128];                 // a key that sets the last keyswitch
    int32_t sw_default;                      // the keyswitch in force before any is pressed
    int32_t note_offset;
    bool chokes;   // some region has off_by
    bool note_ccs; // some region reads a controller that describes the note
    uint32_t curve_count;
    int32_t named_curves[TQ_SFZ_NUM_CURVES]; // curve of each curve_index, -1 undefined
    float cc_default[TQ_SFZ_NUM_CCS];        // 0..1
};

// A voice's filter: one or two biquad sections (or a one-pole), per channel.
struct Filter {
    float b0, b1, b2, a1, a2; // normalised by a0; a one-pole keeps its coefficient in b0
    float z[2][2][2];         // [section][channel][state]
    float cutoff;             // Hz before the filter envelope
    float resonance;          // dB
    int32_t type;             // tq_sfz_filter
    uint8_t on, moving;       // moving: the filter envelope sweeps the cutoff
};
static_assert(std::is_trivially_copyable_v<Filter>);

struct Lfo {
    double step; // cycles per frame
    float depth; // dB or cents
    int64_t delay, fade;
};
static_assert(std::is_trivially_copyable_v<Lfo>);

struct Voice {
    // What choosing a voice to take reads comes first, in one cache line.
    uint64_t age;
    uint8_t active, released, release_triggered, offed, has_lfo;
    const Region *region;
    double pos, inc;
    double base_inc; // inc without the pitch LFO
    float gain_l, gain_r;
    float base_gain_l, base_gain_r; // gains without the amplitude LFO
    float lfo_ceiling;              // the most the amplitude LFO may multiply them by
    float level, slope;
    int64_t stage_left;
    int64_t release_frames;
    int64_t elapsed; // frames rendered since the start, for the LFOs
    Lfo amp_lfo, pitch_lfo;
    Filter filter, filter2; // the second filter follows the first
    int64_t release_at;     // elapsed frames at the release, for the filter envelope
    float eg[6];            // the region's ampeg_* with the velocity's share
    uint64_t event;         // the note event that started the voice
    int32_t stage;
    int32_t note;
    int64_t wait; // frames before the voice starts (delay)
    // A stereo sample narrowed, swapped or moved (width, position) also feeds each channel to
    // the other side: right channel into the left output, left channel into the right.
    float cross_l, cross_r;
    float base_cross_l, base_cross_r;
    uint8_t crossed;
    // A curved release: the level falls from release_level along the shape over release_frames.
    float shape, release_level;
    float velocity; // of the note event, for note_selfmask
    // A filtered mono voice renders one unpanned channel (gain_r 0), filters it once and pans
    // it after the filter by post_l and post_r: the filter is linear, so this sounds the same
    // as filtering each panned side.
    uint8_t pan_after;
    float post_l, post_r;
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

static_assert(TQ_SAMPLER_MAX_VOICES <= 64, "one bit per voice in a 64-bit word");

// Mapped on its own pages (tq_timeline_pages_map), zeroed: the instrument, the voices and the
// queued events come last, so that a sampler that never plays holds little more than its
// first pages and its instrument. The voices and events come into memory when the sampler is
// first silenced for use (tq_sampler_drop_voices), on the control side.
struct tq_sampler {
    std::mutex lock; // held by load while swapping the instrument; render only try-locks
    int event_count;
    uint64_t age;
    uint64_t event_serial;
    float note_velocity[128]; // velocity of the held note, for release triggers; 0 when up
    int64_t note_on_frame[128];
    uint8_t held[128];
    int held_count;
    int32_t sw_last;                      // last keyswitch pressed, -1 none
    int32_t previous_note;                // -1 none
    bool alternate;                       // flips at every note-on (controller 137)
    uint64_t random;                      // state of the random layers' generator
    int64_t frame;                        // frames rendered since the load
    int64_t now;                          // frame of the event being applied, for rt_decay
    uint64_t live;                        // a bit per voice that may be active: render visits only these
    float gain_db;                        // the volume the gain below was computed for (render's own copy)
    float gain;                           // linear
    uint8_t order[TQ_SAMPLER_MAX_VOICES]; // see take_voice
    int order_head;
    bool order_stale; // voices rendered, ended or released since the order was taken
    std::atomic<float> sample_rate;
    std::atomic<int> block_size;
    std::atomic<float> volume_db;
    std::atomic<int> quality[2];
    std::atomic<bool> freewheeling;
    bool voices_dirty; // some voice was started since the voices were last cleared
    Instrument instrument;
    Voice voices[TQ_SAMPLER_MAX_VOICES];
    Event events[TQ_SAMPLER_MAX_EVENTS];
};

namespace {

void free_instrument(Instrument *ins)
{
    for (int i = 0; i < ins->count; i++)
        tq_sfz_sample_release(ins->regions[i].sample);
    free(ins->regions);
    free(ins->by_key);
    free(ins->curves);
    memset(ins, 0, sizeof *ins);
}

// Seconds are never negative here: rounding is adding a half.
int64_t seconds_to_frames(float seconds, double rate)
{
    return tq_timeline_double_to_i64((double)seconds * rate + 0.5);
}

// Enters stage s with the envelope level where it stands, skipping stages of no length.
void enter_stage(Voice &v, int s, double rate)
{
    const float *eg = v.eg;
    for (;;) {
        v.stage = s;
        v.slope = 0.0f;
        switch (s) {
        case STAGE_DELAY:
            v.level = 0.0f;
            v.stage_left = seconds_to_frames(eg[AMPEG_DELAY], rate);
            break;
        case STAGE_ATTACK:
            v.stage_left = seconds_to_frames(eg[AMPEG_ATTACK], rate);
            if (v.stage_left > 0) {
                v.level = 0.0f;
                v.slope = 1.0f / (float)v.stage_left;
            }
            break;
        case STAGE_HOLD:
            v.level = 1.0f;
            v.stage_left = seconds_to_frames(eg[AMPEG_HOLD], rate);
            break;
        case STAGE_DECAY: {
            const float sustain = eg[AMPEG_SUSTAIN] / 100.0f;
            v.level = 1.0f;
            v.stage_left = seconds_to_frames(eg[AMPEG_DECAY], rate);
            if (v.stage_left > 0)
                v.slope = (sustain - 1.0f) / (float)v.stage_left;
            break;
        }
        case STAGE_SUSTAIN:
            v.level = eg[AMPEG_SUSTAIN] / 100.0f;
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
                v.release_level = v.level;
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

void release_voice(Voice &v, int64_t frames, float shape, double rate)
{
    if (!v.active || v.stage >= STAGE_RELEASE)
        return;
    v.released = 1;
    v.release_frames = frames;
    v.shape = shape;
    v.release_at = v.elapsed;
    // A sustain loop may stand past its end in the loop's extension: the sample plays on from
    // the same point of the loop.
    const Region &r = *v.region;
    if (r.loop_mode == TQ_SFZ_LOOP_SUSTAIN && v.pos >= (double)r.loop_end + 1.0) {
        const double len = (double)(r.loop_end - r.loop_start) + 1.0;
        v.pos = (double)r.loop_start + fmod(v.pos - (double)r.loop_start, len);
    }
    enter_stage(v, STAGE_RELEASE, rate);
}

// The LFO's value -1..1 after elapsed frames: nothing during its delay, then fading in.
float lfo_value(const Lfo &l, int64_t elapsed)
{
    if (l.depth == 0.0f || elapsed < l.delay)
        return 0.0f;
    const int64_t t = elapsed - l.delay;
    const double fade = l.fade > 0 && t < l.fade ? (double)t / (double)l.fade : 1.0;
    const double phase = (double)t * l.step;
    return (float)(sin(2.0 * M_PI * (phase - std::floor(phase))) * fade);
}

// LFOs move the voice's gains and step once per chunk of kLfoChunk frames at most.
constexpr int64_t kLfoChunk = 32;
// A curved release is followed in straight pieces of kShapeChunk frames at most.
constexpr int64_t kShapeChunk = 32;

// The level of a curved release with left of its frames to go: the fall so far follows
// (e^(shape t) - 1) / (e^shape - 1) of the time t elapsed (0..1), linear at shape 0.
float shaped_release(const Voice &v, int64_t left)
{
    const double t = 1.0 - (double)left / (double)v.release_frames;
    const double sh = v.shape;
    const double fall = std::fabs(sh) < 1e-6 ? t : std::expm1(sh * t) / std::expm1(sh);
    return (float)(v.release_level * (1.0 - fall));
}

void apply_lfos(Voice &v)
{
    const float a = v.amp_lfo.depth * lfo_value(v.amp_lfo, v.elapsed);
    float g = a != 0.0f ? powf(10.0f, a / 20.0f) : 1.0f;
    if (g > v.lfo_ceiling)
        g = v.lfo_ceiling;
    v.gain_l = v.base_gain_l * g;
    v.gain_r = v.base_gain_r * g;
    v.cross_l = v.base_cross_l * g;
    v.cross_r = v.base_cross_r * g;
    const float p = v.pitch_lfo.depth * lfo_value(v.pitch_lfo, v.elapsed);
    v.inc = p != 0.0f ? v.base_inc * std::exp2((double)p / 1200.0) : v.base_inc;
}

// Where a voice reads for a stretch of frames: the sample, or near a loop's wrap the copy of
// the data around it, and how far it may read there before the wrap needs looking at again.
struct Span {
    const float *dl, *dr;
    double shift = 0.0; // subtracted from positions that read the wrap copy
    double bound = 0.0; // the position not to pass; none when seamless
    double loop_bound, len;
    // Data that continues the loop around both its ends lets the inner loops wrap by
    // themselves: one call plays any number of passes.
    tq_sampler_interp_wrap wrap;
    bool seamless;
};

// The span from the voice's position, which moves back into the loop when it has run past
// what the span allows; false when a voice that does not loop has played its sample out.
TQ_AUDIO_INLINE bool place_span(Voice &v, const Region &r, Span &sp)
{
    const bool looping = r.loop_mode == TQ_SFZ_LOOP_CONTINUOUS || (r.loop_mode == TQ_SFZ_LOOP_SUSTAIN && !v.released);
    sp.loop_bound = (double)r.loop_end + 1.0;
    sp.len = sp.loop_bound - (double)r.loop_start;
    sp.dl = r.sample->data[0];
    sp.dr = r.sample->data[1];
    sp.wrap = tq_sampler_interp_wrap{(int32_t)(r.loop_end + 1), (int32_t)(r.loop_end + 1 - r.loop_start)};
    sp.seamless = looping && r.wrap_zone == 0 && tq_sampler_interp_can_wrap(v.inc, sp.wrap.len);
    if (sp.seamless) {
        if (v.pos >= sp.loop_bound)
            v.pos = (double)r.loop_start + fmod(v.pos - (double)r.loop_start, sp.len);
    } else if (looping) {
        // Positions run on past the loop's end into its extension and step back a whole
        // loop once they leave the zone, so a kernel never straddles the wrap in the data.
        const double zone = (double)r.wrap_zone;
        if (v.pos >= sp.loop_bound + zone) {
            const double base = sp.loop_bound + zone - sp.len;
            v.pos = base + fmod(v.pos - base, sp.len);
        }
        if (r.wrap_zone > 0 && v.pos >= sp.loop_bound - zone) {
            sp.dl = r.wrap[0];
            sp.dr = r.wrap[1];
            sp.shift = sp.loop_bound - kWrapHalf;
            sp.bound = sp.loop_bound + zone;
        } else {
            sp.bound = sp.loop_bound - zone;
        }
    } else {
        sp.bound = (double)r.end + 1.0;
        if (v.pos >= sp.bound)
            return false;
    }
    return true;
}

// The frames of the next piece, at most left: up to the stage's end, the next LFO step or
// curve piece, and the span's bound.
TQ_AUDIO_INLINE int64_t piece_length(const Voice &v, const Span &sp, int64_t left)
{
    int64_t k = left;
    if (v.stage_left < k)
        k = v.stage_left;
    if (v.has_lfo && k > kLfoChunk)
        k = kLfoChunk;
    if (v.shape != 0.0f && v.stage == STAGE_RELEASE && k > kShapeChunk)
        k = kShapeChunk;
    if (!sp.seamless) {
        const int64_t to_bound = tq_timeline_double_to_i64(std::ceil((sp.bound - v.pos) / v.inc));
        if (to_bound < k)
            k = to_bound < 1 ? 1 : to_bound;
    }
    return k;
}

// Plays k frames into out, adding, and moves the voice on by them.
TQ_AUDIO_INLINE void play_piece(Voice &v, const Region &r, const Span &sp, float *outl, float *outr, int64_t k,
                                int quality, float gain)
{
    if (v.shape != 0.0f && v.stage == STAGE_RELEASE)
        v.slope = (shaped_release(v, v.stage_left - k) - v.level) / (float)k;
    const tq_sampler_interp_wrap *w = sp.seamless ? &sp.wrap : nullptr;
    const bool stereo = r.sample->channels > 1;
    tq_sampler_interp_run(quality, sp.dl, sp.dr, stereo, v.pos - sp.shift, v.inc, v.level, v.slope, v.gain_l * gain,
                          v.gain_r * gain, outl, outr, k, w);
    if (v.crossed)
        tq_sampler_interp_run(quality, sp.dr, sp.dl, true, v.pos - sp.shift, v.inc, v.level, v.slope, v.cross_l * gain,
                              v.cross_r * gain, outl, outr, k, w);
    v.pos += (double)k * v.inc;
    if (sp.seamless && v.pos >= sp.loop_bound)
        v.pos = (double)r.loop_start + fmod(v.pos - (double)r.loop_start, sp.len);
    v.level += (float)k * v.slope;
    if (v.stage_left != INT64_MAX)
        v.stage_left -= k;
    v.elapsed += k;
}

// Renders one voice into out[0..n), adding, its gains scaled by gain (the instrument volume).
void render_voice(Voice &v, float *outl, float *outr, int64_t n, int quality, double rate, float gain)
{
    const Region &r = *v.region;
    int64_t i = 0;
    while (i < n && v.active) {
        if (v.wait > 0) {
            const int64_t k = v.wait < n - i ? v.wait : n - i;
            v.wait -= k;
            i += k;
            continue;
        }
        if (v.stage_left <= 0) {
            enter_stage(v, v.stage + 1, rate);
            continue;
        }
        if (v.has_lfo)
            apply_lfos(v);
        Span sp;
        if (!place_span(v, r, sp)) {
            v.active = 0;
            break;
        }
        const int64_t k = piece_length(v, sp, n - i);
        play_piece(v, r, sp, outl + i, outr + i, k, quality, gain);
        i += k;
    }
}

constexpr uint64_t kHeldRank = (uint64_t)1 << 63;

// The order in which voices are taken: free (0), then released, then held, oldest first.
uint64_t voice_rank(const Voice &v)
{
    return !v.active ? 0 : (v.released ? v.age : v.age | kHeldRank);
}

// A free voice, else the oldest released one, else the oldest. The voices are kept in that
// order in a ring: the front is taken and, being the newest then, moves to the back. Only a
// voice that ends or is released reorders it (sorted again at the next take), so a storm of
// note-ons costs a constant time per start.
Voice *take_voice(tq_sampler *s)
{
    if (s->order_stale) {
        uint64_t rank[TQ_SAMPLER_MAX_VOICES];
        for (int i = 0; i < TQ_SAMPLER_MAX_VOICES; i++) {
            rank[i] = voice_rank(s->voices[i]);
            int at = i;
            for (; at > 0 && rank[s->order[at - 1]] > rank[i]; at--)
                s->order[at] = s->order[at - 1];
            s->order[at] = (uint8_t)i;
        }
        s->order_head = 0;
        s->order_stale = false;
    }
    Voice *v = &s->voices[s->order[s->order_head]];
    s->order_head = (s->order_head + 1) % TQ_SAMPLER_MAX_VOICES;
    return v;
}

// Stops a voice taken by a choke group or a polyphony limit, as its region's off_mode says;
// a voice already releasing only ever ends sooner.
void off_voice(tq_sampler *s, Voice &v, double rate)
{
    const Region &r = *v.region;
    float seconds = (float)kChokeSeconds;
    float shape = r.def.off_shape;
    if (r.def.off_mode == TQ_SFZ_OFF_NORMAL) {
        seconds = v.eg[AMPEG_RELEASE];
        shape = r.def.ampeg_release_shape;
    } else if (r.def.off_mode == TQ_SFZ_OFF_TIME) {
        seconds = r.def.off_time;
    }
    const int64_t frames = seconds_to_frames(seconds, rate);
    v.offed = 1;
    if (v.stage < STAGE_RELEASE) {
        release_voice(v, frames, shape, rate);
    } else if (v.stage == STAGE_RELEASE && v.stage_left > frames) {
        v.release_frames = frames;
        v.shape = shape;
        enter_stage(v, STAGE_RELEASE, rate);
    }
    s->order_stale = true;
}

// polyphony counts the voices of a group number, or without one those of the regions under
// the header that set it.
bool same_polyphony_scope(const Region &a, const Region &b)
{
    if (a.def.group != 0 || b.def.group != 0)
        return a.def.group == b.def.group;
    return a.def.polyphony_scope == b.def.polyphony_scope;
}

// Voices of earlier note events in the new voice's polyphony scope (and on its note, for
// note_polyphony) beyond the limit are taken off, oldest first, so that with the new voice
// the limit holds. Voices of the same event are layers of one note and never limit each
// other.
void limit_polyphony(tq_sampler *s, const Region &r, int note, float velocity, uint64_t event, double rate)
{
    const tq_sfz_region_def &d = r.def;
    for (int pass = 0; pass < 2; pass++) {
        const int32_t limit = pass == 0 ? d.note_polyphony : d.polyphony;
        if (limit <= 0)
            continue;
        // note_selfmask: a softer repeat of the note counts the louder voices but takes none.
        const bool mask = pass == 0 && d.note_selfmask;
        Voice *found[TQ_SAMPLER_MAX_VOICES];
        int count = 0, takeable = 0;
        for (Voice &v : s->voices) {
            if (!v.active || v.offed || v.event == event)
                continue;
            const bool same =
                pass == 0 ? v.note == note && v.region->def.group == d.group : same_polyphony_scope(*v.region, r);
            if (!same)
                continue;
            count++;
            if (mask && v.velocity > velocity)
                continue;
            int at = takeable++;
            for (; at > 0 && found[at - 1]->age > v.age; at--)
                found[at] = found[at - 1];
            found[at] = &v;
        }
        for (int i = 0; i <= count - limit && i < takeable; i++)
            off_voice(s, *found[i], rate);
    }
}

// Constant-power gains of a pan -100..100 (clamped), 1 on both sides at the centre.
void pan_gains(float pan, float *l, float *r)
{
    pan = pan < -100.0f ? -100.0f : (pan > 100.0f ? 100.0f : pan);
    const double angle = (pan + 100.0) / 200.0 * (M_PI / 2.0);
    // Hard pans are exact: cos(pi/2) is not quite 0 in floating point.
    *l = pan >= 100.0f ? 0.0f : (float)(cos(angle) * M_SQRT2);
    *r = pan <= -100.0f ? 0.0f : (float)(sin(angle) * M_SQRT2);
}

// A crossfade's gain at x within lo..hi: fading in (or out), equal-power or linear.
float crossfade(float x, float lo, float hi, bool out, int curve)
{
    float t;
    if (out)
        t = x <= lo ? 1.0f : (x >= hi ? 0.0f : (hi - x) / (hi - lo));
    else
        t = x >= hi ? 1.0f : (x <= lo ? 0.0f : (x - lo) / (hi - lo));
    return curve == 0 ? sqrtf(t) : t;
}

// The gain of a velocity 0..1 under the region's amp_veltrack and curve.
float velocity_gain(const Region &r, float amp_veltrack, float velocity)
{
    const float vt = amp_veltrack / 100.0f;
    float shaped;
    if (r.velcurve) {
        int vel = tq_timeline_double_to_i32(std::round(velocity * 127.0));
        vel = vel < 0 ? 0 : (vel > 127 ? 127 : vel);
        shaped = r.velcurve[vt >= 0.0f ? vel : 127 - vel];
    } else {
        const float x = vt >= 0.0f ? velocity : 1.0f - velocity;
        shaped = x * x;
    }
    const tq_sfz_region_def &d = r.def;
    const float v127 = velocity * 127.0f;
    return (1.0f - fabsf(vt) + fabsf(vt) * shaped) *
           crossfade(v127, (float)d.xfin_lovel, (float)d.xfin_hivel, false, d.xf_velcurve) *
           crossfade(v127, (float)d.xfout_lovel, (float)d.xfout_hivel, true, d.xf_velcurve);
}

// The amplitude LFO (lfoN_volume or amplfo_*) or the pitch LFO (lfoN_pitch or pitchlfo_*):
// the first one the region gives.
Lfo make_lfo(const tq_sfz_region_def &d, bool pitch, double rate)
{
    float freq = pitch ? d.pitchlfo_freq : d.amplfo_freq;
    float depth = pitch ? d.pitchlfo_depth : d.amplfo_depth;
    float delay = pitch ? d.pitchlfo_delay : d.amplfo_delay;
    float fade = pitch ? d.pitchlfo_fade : d.amplfo_fade;
    for (int i = 0; i < TQ_SFZ_MAX_LFOS && !(freq > 0.0f && depth != 0.0f); i++) {
        const tq_sfz_lfo &l = d.lfo[i];
        freq = l.freq;
        depth = pitch ? l.pitch : l.volume;
        delay = l.delay;
        fade = l.fade;
    }
    Lfo out{};
    if (freq > 0.0f && depth != 0.0f) {
        out.step = freq / rate;
        out.depth = depth;
        out.delay = seconds_to_frames(delay, rate);
        out.fade = seconds_to_frames(fade, rate);
    }
    return out;
}

// The filter envelope (fileg_*) after t frames of the voice: 0..1.
float filter_envelope(const tq_sfz_region_def &d, int64_t t, int64_t release_at, double rate)
{
    const auto shape = [&](int64_t frames) {
        double ts = (double)frames / rate - d.fileg_delay;
        if (ts < 0.0)
            return 0.0;
        if (ts < d.fileg_attack)
            return ts / d.fileg_attack;
        ts -= d.fileg_attack + d.fileg_hold;
        if (ts < 0.0)
            return 1.0;
        const double sustain = d.fileg_sustain / 100.0;
        if (ts < d.fileg_decay)
            return 1.0 + (sustain - 1.0) * ts / d.fileg_decay;
        return sustain;
    };
    if (release_at < 0 || t < release_at)
        return (float)shape(t);
    const double rt = (double)(t - release_at) / rate;
    if (rt >= d.fileg_release)
        return 0.0f;
    return (float)(shape(release_at) * (1.0 - rt / d.fileg_release));
}

// Coefficients for cutoff (Hz) and resonance (dB; 0 is a flat 2-pole response).
void set_filter(Filter &f, double cutoff, float resonance, double rate)
{
    const double fc = cutoff < 10.0 ? 10.0 : (cutoff > 0.45 * rate ? 0.45 * rate : cutoff);
    const double w = 2.0 * M_PI * fc / rate;
    if (f.type == TQ_SFZ_FILTER_LPF_1P || f.type == TQ_SFZ_FILTER_HPF_1P) {
        f.b0 = (float)(1.0 - std::exp(-w));
        return;
    }
    const double q = M_SQRT1_2 * std::pow(10.0, resonance / 20.0);
    const double cw = std::cos(w), alpha = std::sin(w) / (2.0 * q);
    double b0, b1, b2;
    switch (f.type) {
    case TQ_SFZ_FILTER_HPF_2P:
    case TQ_SFZ_FILTER_HPF_4P:
        b0 = (1.0 + cw) / 2.0;
        b1 = -(1.0 + cw);
        b2 = b0;
        break;
    case TQ_SFZ_FILTER_BPF_2P:
        b0 = alpha;
        b1 = 0.0;
        b2 = -alpha;
        break;
    case TQ_SFZ_FILTER_BRF_2P:
        b0 = 1.0;
        b1 = -2.0 * cw;
        b2 = 1.0;
        break;
    default:
        b0 = (1.0 - cw) / 2.0;
        b1 = 1.0 - cw;
        b2 = b0;
        break;
    }
    const double a0 = 1.0 + alpha;
    f.b0 = (float)(b0 / a0);
    f.b1 = (float)(b1 / a0);
    f.b2 = (float)(b2 / a0);
    f.a1 = (float)(-2.0 * cw / a0);
    f.a2 = (float)((1.0 - alpha) / a0);
}

void start_filter(Voice &v, const Region &r, const Mods &m, int note, float velocity, double rate)
{
    const tq_sfz_region_def &d = r.def;
    Filter &f = v.filter;
    f.on = 1;
    f.type = d.fil_type;
    f.moving = d.fileg_depth != 0.0f;
    f.resonance = m.resonance;
    const double cents = m.cutoff_cents + d.fil_veltrack * velocity + d.fil_keytrack * (note - d.fil_keycenter);
    f.cutoff = (float)(d.cutoff * std::exp2(cents / 1200.0));
    const float eg = f.moving ? filter_envelope(d, 0, -1, rate) : 0.0f;
    set_filter(f, f.cutoff * std::exp2(d.fileg_depth * eg / 1200.0), f.resonance, rate);
}

// The second filter follows the note and velocity like the first but has no envelope.
void start_filter2(Voice &v, const Region &r, const Mods &m, int note, float velocity, double rate)
{
    const tq_sfz_region_def &d = r.def;
    Filter &f = v.filter2;
    f.on = 1;
    f.type = d.fil2_type;
    f.resonance = m.resonance2;
    const double cents = m.cutoff2_cents + d.fil2_veltrack * velocity + d.fil2_keytrack * (note - d.fil2_keycenter);
    f.cutoff = (float)(d.cutoff2 * std::exp2(cents / 1200.0));
    set_filter(f, f.cutoff, f.resonance, rate);
}

// One 2-pole section over n samples in place, its state in z1, z2.
TQ_AUDIO_INLINE void biquad(const Filter &f, float *x, int64_t n, float &z1_, float &z2_)
{
    // Copied out first: the compiler cannot tell that x does not overlap the filter, and would
    // read them again every sample.
    const float b0 = f.b0, b1 = f.b1, b2 = f.b2, a1 = f.a1, a2 = f.a2;
    float z1 = z1_, z2 = z2_;
    for (int64_t i = 0; i < n; i++) {
        const float in = x[i];
        const float y = b0 * in + z1;
        z1 = b1 * in - a1 * y + z2;
        z2 = b2 * in - a2 * y;
        x[i] = y;
    }
    z1_ = z1;
    z2_ = z2;
}

void biquad_plain(const Filter &f, float *x, int64_t n, float &z1, float &z2)
{
    biquad(f, x, n, z1, z2);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop in three-operand instructions, which need none of the register copies of the
// two-operand ones: a third fewer instructions, the same arithmetic in the same order (no fused
// multiply-adds), so the same samples.
__attribute__((target("avx"))) void biquad_avx(const Filter &f, float *x, int64_t n, float &z1, float &z2)
{
    biquad(f, x, n, z1, z2);
}

bool cpu_has_avx()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

// Chosen when the library loads, so render reads a plain pointer.
void (*const g_biquad)(const Filter &, float *, int64_t, float &, float &) = cpu_has_avx() ? biquad_avx : biquad_plain;
#else
void (*const g_biquad)(const Filter &, float *, int64_t, float &, float &) = biquad_plain;
#endif

// Filters n samples of channel c in place.
void run_filter(Filter &f, float *x, int64_t n, int c)
{
    if (f.type == TQ_SFZ_FILTER_LPF_1P || f.type == TQ_SFZ_FILTER_HPF_1P) {
        const float b0 = f.b0;
        float y = f.z[0][c][0];
        const bool high = f.type == TQ_SFZ_FILTER_HPF_1P;
        for (int64_t i = 0; i < n; i++) {
            y += b0 * (x[i] - y);
            x[i] = high ? x[i] - y : y;
        }
        f.z[0][c][0] = y;
        return;
    }
    const int sections = f.type == TQ_SFZ_FILTER_LPF_4P || f.type == TQ_SFZ_FILTER_HPF_4P ? 2 : 1;
    for (int sct = 0; sct < sections; sct++)
        g_biquad(f, x, n, f.z[sct][c][0], f.z[sct][c][1]);
}

// A filtered voice renders into a scratch block, filtered and then added to the output; the
// filter envelope moves the cutoff once per kFilterStep frames.
constexpr int64_t kFilterBlock = 256;
constexpr int64_t kFilterStep = 32;

void render_filtered(Voice &v, float *outl, float *outr, int64_t n, int quality, double rate, float gain)
{
    float bl[kFilterBlock], br[kFilterBlock];
    Filter &f = v.filter;
    // Two filtered channels for a stereo sample on two outputs; one for a mono voice, panned
    // after the filter, or for a single output. The mono voice's silent right side still goes
    // to a buffer of its own: the inner loops are fastest on two distinct outputs.
    const bool two = outl != outr && !v.pan_after;
    const bool apart = outl != outr;
    const float post_l = v.pan_after ? v.post_l * gain : gain, post_r = v.pan_after ? v.post_r * gain : gain;
    // The silent side only ever adds zeros: cleared once, it is never read.
    if (apart && !two)
        memset(br, 0, sizeof br);
    for (int64_t done = 0; done < n && v.active;) {
        int64_t k = n - done;
        if (k > (f.moving ? kFilterStep : kFilterBlock))
            k = f.moving ? kFilterStep : kFilterBlock;
        if (f.moving) {
            const tq_sfz_region_def &d = v.region->def;
            const float eg = filter_envelope(d, v.elapsed, v.release_at, rate);
            set_filter(f, f.cutoff * std::exp2(d.fileg_depth * eg / 1200.0), f.resonance, rate);
        }
        memset(bl, 0, sizeof(float) * (size_t)k);
        if (two)
            memset(br, 0, sizeof(float) * (size_t)k);
        render_voice(v, bl, apart ? br : bl, k, quality, rate, 1.0f);
        for (int c = 0; c < (two ? 2 : 1); c++) {
            float *x = c == 0 ? bl : br;
            if (f.on)
                run_filter(f, x, k, c);
            if (v.filter2.on)
                run_filter(v.filter2, x, k, c);
        }
        float *ol = outl + done, *orr = outr + done;
        if (two) {
            for (int64_t i = 0; i < k; i++) {
                ol[i] += bl[i] * gain;
                orr[i] += br[i] * gain;
            }
        } else if (outl == outr) {
            const float g = v.pan_after ? post_l + post_r : gain;
            for (int64_t i = 0; i < k; i++)
                ol[i] += bl[i] * g;
        } else {
            for (int64_t i = 0; i < k; i++) {
                ol[i] += bl[i] * post_l;
                orr[i] += bl[i] * post_r;
            }
        }
        done += k;
    }
}

// xorshift64*, one state per sampler: random layers and the per-note random opcodes are
// reproducible from a load on. 0 <= r < 1.
float next_random(tq_sampler *s)
{
    uint64_t x = s->random;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    s->random = x;
    return (float)((x * 2685821657736338717ull) >> 40) / 16777216.0f;
}

// A voice's gain within +-kMaxVoiceGain (0 for what is no number).
double limit_gain(double g)
{
    if (std::isnan(g))
        return 0.0;
    return g > kMaxVoiceGain ? kMaxVoiceGain : (g < -kMaxVoiceGain ? -kMaxVoiceGain : g);
}

// Gains of a voice's sources into the two outputs. A mono sample is one source, panned. A
// stereo sample's channels are two sources at position -/+ width, each spread over the two
// sides linearly (width 0: both sides hear the channels' average; -100: the sides swap),
// and pan then balances the sides.
void place_voice(Voice &v, const Region &r, const Mods &m, float pan_l, float pan_r, float gain)
{
    if (r.sample->channels < 2 || (m.width == 100.0f && m.position == 0.0f)) {
        v.gain_l = v.base_gain_l = gain * pan_l;
        v.gain_r = v.base_gain_r = gain * pan_r;
        return;
    }
    const auto place = [](float p) { return p < -100.0f ? -100.0f : (p > 100.0f ? 100.0f : p); };
    const float pl = place(m.position - m.width), pr = place(m.position + m.width);
    v.gain_l = v.base_gain_l = gain * pan_l * (100.0f - pl) / 200.0f;   // left channel, left side
    v.gain_r = v.base_gain_r = gain * pan_r * (100.0f + pr) / 200.0f;   // right channel, right side
    v.cross_l = v.base_cross_l = gain * pan_l * (100.0f - pr) / 200.0f; // right channel, left side
    v.cross_r = v.base_cross_r = gain * pan_r * (100.0f + pl) / 200.0f; // left channel, right side
    v.crossed = v.cross_l != 0.0f || v.cross_r != 0.0f;
}

// Controllers 128 + i that describe the note event being started: drawn and measured once
// per event, at its note-on, for the regions that read them.
constexpr int kNoteCcFirst = 128;
constexpr int kNoteCcCount = 16;
struct NoteCcs {
    float v[kNoteCcCount];
};

// Velocity (131), note number (133), unipolar and bipolar random (135, 136), alternate
// (137), key delta and its size (140, 141).
bool is_note_cc(int cc)
{
    return cc == 131 || cc == 133 || cc == 135 || cc == 136 || cc == 137 || cc == 140 || cc == 141;
}

void evaluate_mods(const Instrument &ins, const Region &r, const NoteCcs *note, Mods &out);
bool ranges_allow(const Instrument &ins, const tq_sfz_region_def &d, const NoteCcs *note);

// What a voice of region r for this note would start with; the voice itself is taken only
// when it would be heard.
struct Start {
    Mods mods;
    double inc, gain;
    float pan_l, pan_r;
    int64_t offset;
    float delay;
};

// Pitch step, gain, pan, offset and delay of a new voice, drawing the region's random values.
void prepare_start(tq_sampler *s, const Region &r, int note, float velocity, bool release_trigger,
                   const NoteCcs *note_ccs, double rate, Start &st)
{
    const tq_sfz_region_def &d = r.def;
    if (r.note_mods)
        evaluate_mods(s->instrument, r, note_ccs, st.mods);
    else
        st.mods = r.mods;
    const Mods &m = st.mods;
    double cents = (double)(note - d.pitch_keycenter) * d.pitch_keytrack + d.transpose * 100.0 + m.tune +
                   d.pitch_veltrack * velocity;
    // A generator's cycle is built at middle C but sounds its keycenter's own pitch there, so
    // that with default key tracking every key plays its own pitch whatever the keycenter.
    if (r.sample->generator)
        cents += (double)(d.pitch_keycenter - 60) * 100.0;
    if (d.pitch_random > 0.0f)
        cents += d.pitch_random * (2.0 * next_random(s) - 1.0);
    if (cents > 14400.0)
        cents = 14400.0;
    else if (cents < -14400.0)
        cents = -14400.0;
    st.inc = std::exp2(cents / 1200.0) * r.sample->sample_rate / rate;
    if (!(st.inc > 1e-6))
        st.inc = 1e-6;
    else if (st.inc > 4096.0)
        st.inc = 4096.0;
    double db = (double)d.amp_keytrack * (note - d.amp_keycenter);
    if (d.amp_random > 0.0f)
        db += d.amp_random * next_random(s);
    if (release_trigger && d.rt_decay > 0.0f) {
        const double held = (double)(s->now - s->note_on_frame[note]) / rate;
        db -= d.rt_decay * (held > 0.0 ? held : 0.0);
    }
    st.gain = limit_gain((double)m.gain * velocity_gain(r, m.amp_veltrack, velocity) * std::pow(10.0, db / 20.0));
    st.pan_l = m.pan_l;
    st.pan_r = m.pan_r;
    if (d.pan_keytrack != 0.0f)
        pan_gains(m.pan + d.pan_keytrack * (float)(note - d.pan_keycenter), &st.pan_l, &st.pan_r);
    st.offset = m.offset;
    if (d.offset_random > 0) {
        const int64_t extra = tq_timeline_double_to_i64((double)next_random(s) * (double)d.offset_random + 0.5);
        st.offset = extra < r.end - st.offset ? st.offset + extra : r.end;
    }
    st.delay = m.delay + (d.delay_random > 0.0f ? d.delay_random * next_random(s) : 0.0f);
}

// Starts a voice of region r; false when it would be silent (a crossfade or amplitude at
// zero), so that it takes no voice and stops none.
bool start_voice(tq_sampler *s, Region &r, int note, float velocity, bool release_trigger, uint64_t event,
                 const NoteCcs *note_ccs, double rate)
{
    const tq_sfz_region_def &d = r.def;
    Start st;
    prepare_start(s, r, note, velocity, release_trigger, note_ccs, rate, st);
    if (st.gain == 0.0)
        return false;
    // Choke: this region's group silences voices that name it in off_by.
    if (s->instrument.chokes)
        for (Voice &v : s->voices)
            if (v.active && !v.offed && v.event != event && v.region->def.off_by != 0 &&
                v.region->def.off_by == d.group)
                off_voice(s, v, rate);
    if (d.note_polyphony > 0 || d.polyphony > 0)
        limit_polyphony(s, r, note, velocity, event, rate);
    Voice *v = take_voice(s);
    const Mods &m = st.mods;
    memset(v, 0, sizeof *v);
    v->region = &r;
    v->pos = (double)st.offset;
    v->inc = v->base_inc = st.inc;
    v->wait = st.delay > 0.0f ? seconds_to_frames(st.delay, rate) : 0;
    place_voice(*v, r, m, st.pan_l, st.pan_r, (float)st.gain);
    if ((d.cutoff > 0.0f || d.cutoff2 > 0.0f) && r.sample->channels < 2) {
        v->gain_l = v->base_gain_l = (float)st.gain;
        v->gain_r = v->base_gain_r = 0.0f;
        v->post_l = st.pan_l;
        v->post_r = st.pan_r;
        v->pan_after = 1;
    }
    v->lfo_ceiling = (float)(kMaxVoiceGain / std::fabs(st.gain));
    v->velocity = velocity;
    if (r.has_lfo) {
        v->amp_lfo = make_lfo(d, false, rate);
        v->pitch_lfo = make_lfo(d, true, rate);
        v->has_lfo = v->amp_lfo.depth != 0.0f || v->pitch_lfo.depth != 0.0f;
    }
    if (d.cutoff > 0.0f)
        start_filter(*v, r, m, note, velocity, rate);
    if (d.cutoff2 > 0.0f)
        start_filter2(*v, r, m, note, velocity, rate);
    v->release_at = -1;
    v->age = ++s->age;
    v->event = event;
    v->note = note;
    v->active = 1;
    s->voices_dirty = true;
    s->live |= (uint64_t)1 << (v - s->voices);
    v->release_triggered = release_trigger;
    const float vel2[6] = {d.ampeg_vel2delay, d.ampeg_vel2attack,  d.ampeg_vel2hold,
                           d.ampeg_vel2decay, d.ampeg_vel2sustain, d.ampeg_vel2release};
    for (int i = 0; i < 6; i++) {
        const float x = m.ampeg[i] + vel2[i] * velocity;
        v->eg[i] = x < 0.0f ? 0.0f : (x > 100.0f ? 100.0f : x);
    }
    v->release_frames = seconds_to_frames(v->eg[AMPEG_RELEASE], rate);
    enter_stage(*v, STAGE_DELAY, rate);
    if (!v->active)
        s->order_stale = true;
    return true;
}

// Whether the selection opcodes let region r play now.
bool selected(const tq_sampler *s, const tq_sfz_region_def &d, int vel, bool release, float random)
{
    if (vel < d.lovel || vel > d.hivel)
        return false;
    if (!release && ((d.trigger == TQ_SFZ_TRIGGER_FIRST && s->held_count > 0) ||
                     (d.trigger == TQ_SFZ_TRIGGER_LEGATO && s->held_count == 0)))
        return false;
    if (d.sw_lolast >= 0 && (s->sw_last < d.sw_lolast || s->sw_last > d.sw_hilast))
        return false;
    if ((d.sw_down >= 0 && !s->held[d.sw_down]) || (d.sw_up >= 0 && s->held[d.sw_up]))
        return false;
    if (d.sw_previous >= 0 && s->previous_note != d.sw_previous)
        return false;
    return random >= d.lorand && (random < d.hirand || d.hirand >= 1.0f);
}

// The controllers that describe this note event.
void measure_note(tq_sampler *s, int note, float velocity, NoteCcs &c)
{
    memset(&c, 0, sizeof c);
    const float u = next_random(s);
    const int delta = s->previous_note >= 0 ? note - s->previous_note : 0;
    c.v[131 - kNoteCcFirst] = velocity;
    c.v[133 - kNoteCcFirst] = (float)note / 127.0f;
    c.v[135 - kNoteCcFirst] = u;
    c.v[136 - kNoteCcFirst] = 2.0f * u - 1.0f;
    c.v[137 - kNoteCcFirst] = s->alternate ? 1.0f : 0.0f;
    c.v[140 - kNoteCcFirst] = (float)delta;
    c.v[141 - kNoteCcFirst] = (float)(delta < 0 ? -delta : delta);
}

// Regions one note event looks at, at most: a key holding more (no published instrument
// comes near) is reported at load, and its later regions are not reached.
constexpr uint32_t kMaxRegionChecks = 4096;

// Starts the regions of a note event: at most one voice per voice of the pool, and only the
// regions indexed under the note are looked at.
void trigger_regions(tq_sampler *s, int note, float velocity, int kind, double rate)
{
    int vel = tq_timeline_double_to_i32(std::round(velocity * 127.0));
    vel = vel < 0 ? 0 : (vel > 127 ? 127 : vel);
    Instrument &ins = s->instrument;
    const uint64_t event = ++s->event_serial;
    const float random = next_random(s);
    NoteCcs note_ccs;
    if (ins.note_ccs)
        measure_note(s, note, velocity, note_ccs);
    int started = 0;
    const uint32_t first = ins.key_start[kind][note], last = ins.key_start[kind][note + 1];
    const uint32_t end = last - first > kMaxRegionChecks ? first + kMaxRegionChecks : last;
    for (uint32_t i = first; i < end; i++) {
        Region &r = ins.regions[ins.by_key[i]];
        const tq_sfz_region_def &d = r.def;
        if (!selected(s, d, vel, kind == KIND_RELEASE, random))
            continue;
        if (r.note_ranges && !ranges_allow(ins, d, &note_ccs))
            continue;
        const uint32_t hit = r.seq_counter++;
        if ((int)(hit % (uint32_t)d.seq_length) + 1 != d.seq_position)
            continue;
        if (!start_voice(s, r, note, velocity, kind == KIND_RELEASE, event, &note_ccs, rate))
            continue;
        if (++started == TQ_SAMPLER_MAX_VOICES)
            break;
    }
}

void apply_event(tq_sampler *s, const Event &e, double rate)
{
    const int note = e.note + s->instrument.note_offset;
    if (note < 0 || note > 127)
        return;
    if (e.on) {
        if (s->instrument.switch_key[note])
            s->sw_last = note;
        s->note_velocity[note] = e.velocity;
        s->note_on_frame[note] = s->now;
        trigger_regions(s, note, e.velocity, KIND_ATTACK, rate);
        s->alternate = !s->alternate;
        s->previous_note = note;
        if (!s->held[note]) {
            s->held[note] = 1;
            s->held_count++;
        }
        return;
    }
    if (s->held[note]) {
        s->held[note] = 0;
        s->held_count--;
    }
    for (Voice &v : s->voices) {
        if (v.active && v.note == note && !v.released && !v.release_triggered &&
            v.region->loop_mode != TQ_SFZ_LOOP_ONE_SHOT) {
            release_voice(v, v.release_frames, v.region->def.ampeg_release_shape, rate);
            s->order_stale = true;
        }
    }
    const float vel = s->note_velocity[note];
    if (vel > 0.0f) {
        s->note_velocity[note] = 0.0f;
        trigger_regions(s, note, vel, KIND_RELEASE, rate);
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

// A controller curve at x (0..1; -1..1 for the bipolar note controllers, which only the
// linear curve passes on): a <curve> of the instrument, else the built-in shapes 0 linear,
// 1 bipolar, 2 inverted, 3 inverted bipolar, 4 square, 5 square root, 6 inverted square root.
float curve_at(const Instrument &ins, int curve, float x)
{
    if (curve == 0)
        return x;
    x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    const int32_t c = curve >= 0 && curve < TQ_SFZ_NUM_CURVES ? ins.named_curves[curve] : -1;
    if (c >= 0 && (uint32_t)c < ins.curve_count) {
        const float *t = ins.curves[c];
        const float at = x * 127.0f;
        const int i = at >= 127.0f ? 126 : (int)at;
        return t[i] + (t[i + 1] - t[i]) * (at - (float)i);
    }
    switch (curve) {
    case 1: return 2.0f * x - 1.0f;
    case 2: return 1.0f - x;
    case 3: return 1.0f - 2.0f * x;
    case 4: return x * x;
    case 5: return sqrtf(x);
    case 6: return sqrtf(1.0f - x);
    default: return x;
    }
}

// Controller cc's value 0..1: its default, or for a controller that describes the note, the
// note's (0 when no note is given: at load, where such regions are evaluated per note).
float cc_value(const Instrument &ins, int cc, const NoteCcs *note)
{
    if (cc >= kNoteCcFirst && cc < kNoteCcFirst + kNoteCcCount && is_note_cc(cc))
        return note ? note->v[cc - kNoteCcFirst] : 0.0f;
    return ins.cc_default[cc];
}

// Controller cc in the units of its ranges and crossfades (loccN, xfin_loccN): 0..127, or
// half-steps for the key distance (140, 141), which cc_value already gives in half-steps.
float cc_units(const Instrument &ins, int cc, const NoteCcs *note)
{
    const float v = cc_value(ins, cc, note);
    return cc == 140 || cc == 141 ? v : v * 127.0f;
}

// Volume, pan, tune, envelope, velocity tracking, stereo image, offset, delay and filters
// with every controller modifier applied. r.end must be set.
void evaluate_mods(const Instrument &ins, const Region &r, const NoteCcs *note, Mods &out)
{
    const tq_sfz_region_def &d = r.def;
    // Each modifier target starts from its opcode and ends within the opcode's range; in the
    // order of tq_sfz_mod_target.
    struct Target {
        double base, lo, hi;
    } const targets[] = {
        {d.amplitude, 0, 100},
        {d.volume, -144, 48},
        {d.pan, -100, 100},
        {d.tune, -9600, 9600},
        {d.ampeg_delay, 0, 100},
        {d.ampeg_attack, 0, 100},
        {d.ampeg_hold, 0, 100},
        {d.ampeg_decay, 0, 100},
        {d.ampeg_sustain, 0, 100},
        {d.ampeg_release, 0, 100},
        {0, -1e9, 1e9},
        {d.resonance, 0, 40},
        {d.width, -100, 100},
        {d.position, -100, 100},
        {(double)d.offset, 0, (double)r.end},
        {d.delay, 0, 100},
        {d.amp_veltrack, -100, 100},
        {0, -1e9, 1e9},
        {d.resonance2, 0, 40},
    };
    static_assert(sizeof targets / sizeof *targets == TQ_SFZ_MOD_COUNT, "one entry per modifier target");
    double v[TQ_SFZ_MOD_COUNT];
    for (int t = 0; t < TQ_SFZ_MOD_COUNT; t++)
        v[t] = targets[t].base;
    // Amplitude modifiers multiply: amplitude_onccN=100 turns the controller into a level from
    // silence at 0 to the region's amplitude at full. The others add to their opcode.
    double amp_mod = 1.0;
    for (int i = 0; i < d.cc_mod_count; i++) {
        const tq_sfz_cc_mod &m = d.cc_mods[i];
        const double x = (double)m.value * curve_at(ins, m.curve, cc_value(ins, m.cc, note));
        if (m.target == TQ_SFZ_MOD_AMPLITUDE)
            amp_mod *= x < -100.0 ? -1.0 : (x > 100.0 ? 1.0 : x / 100.0);
        else
            v[m.target] += x;
    }
    for (int t = 0; t < TQ_SFZ_MOD_COUNT; t++)
        v[t] = v[t] < targets[t].lo ? targets[t].lo : (v[t] > targets[t].hi ? targets[t].hi : v[t]);
    const double amplitude = v[TQ_SFZ_MOD_AMPLITUDE] / 100.0 * amp_mod * d.group_amplitude / 100.0 *
                             d.master_amplitude / 100.0 * d.global_amplitude / 100.0;
    const double volume = v[TQ_SFZ_MOD_VOLUME] + d.group_volume + d.master_volume + d.global_volume;
    out.pan = (float)v[TQ_SFZ_MOD_PAN];
    out.tune = (float)(v[TQ_SFZ_MOD_TUNE] + d.group_tune + d.master_tune + d.global_tune);
    for (int i = 0; i < 6; i++)
        out.ampeg[i] = (float)v[TQ_SFZ_MOD_AMPEG_DELAY + i];
    out.cutoff_cents = (float)v[TQ_SFZ_MOD_CUTOFF];
    out.resonance = (float)v[TQ_SFZ_MOD_RESONANCE];
    out.cutoff2_cents = (float)v[TQ_SFZ_MOD_CUTOFF2];
    out.resonance2 = (float)v[TQ_SFZ_MOD_RESONANCE2];
    out.width = (float)v[TQ_SFZ_MOD_WIDTH];
    out.position = (float)v[TQ_SFZ_MOD_POSITION];
    out.offset = tq_timeline_double_to_i64(std::round(v[TQ_SFZ_MOD_OFFSET]));
    out.delay = (float)v[TQ_SFZ_MOD_DELAY];
    out.amp_veltrack = (float)v[TQ_SFZ_MOD_AMP_VELTRACK];
    out.gain = (float)(std::pow(10.0, volume / 20.0) * amplitude);
    for (int i = 0; i < d.cc_xfade_count; i++) {
        const tq_sfz_cc_xfade &x = d.cc_xfades[i];
        out.gain *= crossfade(cc_units(ins, x.cc, note), x.lo, x.hi, x.out, d.xf_cccurve);
    }
    if (d.phase_invert)
        out.gain = -out.gain;
    pan_gains(out.pan, &out.pan_l, &out.pan_r);
}

// Whether the region's controller ranges hold the controllers' values. Without a note (at
// load) the ranges on controllers that describe the note pass: they are checked per note.
bool ranges_allow(const Instrument &ins, const tq_sfz_region_def &d, const NoteCcs *note)
{
    for (int i = 0; i < d.cc_range_count; i++) {
        const tq_sfz_cc_range &c = d.cc_ranges[i];
        if (!note && is_note_cc(c.cc))
            continue;
        const float v = cc_units(ins, c.cc, note);
        if (v < c.lo - 1e-3f || v > c.hi + 1e-3f)
            return false;
    }
    return true;
}

// Resolves one parsed region into r; false when its sample cannot be opened.
bool build_region(const tq_sfz_parse_result &parsed, const Instrument &ins, const tq_sfz_region_def &d, Region &r)
{
    const tq_sfz_sample *smp = d.generator != TQ_SFZ_GEN_NONE ? tq_sfz_generator_sample(d.generator)
                                                              : tq_sfz_sample_acquire(tq_sfz_region_path(&parsed, &d));
    if (!smp) {
        TQ_LOG_WARNING("could not open sample '%s'; region dropped",
                       d.generator != TQ_SFZ_GEN_NONE ? "*" : tq_sfz_region_path(&parsed, &d));
        return false;
    }
    r.def = d;
    r.sample = smp;
    const int64_t last = smp->frames - 1;
    r.end = d.end >= 0 && d.end < last ? d.end : last;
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
    r.has_lfo = make_lfo(d, false, 48000.0).depth != 0.0f || make_lfo(d, true, 48000.0).depth != 0.0f;
    for (int i = 0; i < d.cc_mod_count; i++)
        r.note_mods |= is_note_cc(d.cc_mods[i].cc);
    for (int i = 0; i < d.cc_xfade_count; i++)
        r.note_mods |= is_note_cc(d.cc_xfades[i].cc);
    for (int i = 0; i < d.cc_range_count; i++)
        r.note_ranges |= is_note_cc(d.cc_ranges[i].cc);
    evaluate_mods(ins, r, nullptr, r.mods);
    build_wrap(r);
    return true;
}

// Whether a key may start the region: it has keys, is not started by a controller, and its
// controller ranges hold the controllers' defaults.
bool keyed(const Instrument &ins, const tq_sfz_region_def &d)
{
    return d.lokey >= 0 && d.hikey >= d.lokey && !d.cc_trigger && ranges_allow(ins, d, nullptr);
}

// The key index, keyswitch keys and instrument-wide flags of the built regions.
bool index_regions(Instrument *ins)
{
    uint32_t count[KIND_COUNT][128] = {};
    for (int i = 0; i < ins->count; i++) {
        const tq_sfz_region_def &d = ins->regions[i].def;
        if (!keyed(*ins, d))
            continue;
        const int kind = d.trigger == TQ_SFZ_TRIGGER_RELEASE ? KIND_RELEASE : KIND_ATTACK;
        for (int k = d.lokey; k <= d.hikey; k++)
            count[kind][k]++;
    }
    uint32_t total = 0;
    for (int kind = 0; kind < KIND_COUNT; kind++) {
        for (int k = 0; k < 128; k++) {
            ins->key_start[kind][k] = total;
            total += count[kind][k];
            count[kind][k] = ins->key_start[kind][k]; // now the next free place
        }
        ins->key_start[kind][128] = total;
    }
    for (int kind = 0; kind < KIND_COUNT; kind++) {
        for (int k = 0; k < 128; k++) {
            const uint32_t n = ins->key_start[kind][k + 1] - ins->key_start[kind][k];
            if (n > kMaxRegionChecks) {
                TQ_LOG_WARNING("key %d has %u regions; a note looks at the first %u", k, n, kMaxRegionChecks);
                break;
            }
        }
    }
    ins->by_key = (uint32_t *)malloc(sizeof(uint32_t) * (total ? total : 1));
    if (!ins->by_key)
        return false;
    ins->sw_default = -1;
    for (int i = 0; i < ins->count; i++) {
        const tq_sfz_region_def &d = ins->regions[i].def;
        if (keyed(*ins, d)) {
            const int kind = d.trigger == TQ_SFZ_TRIGGER_RELEASE ? KIND_RELEASE : KIND_ATTACK;
            for (int k = d.lokey; k <= d.hikey; k++)
                ins->by_key[count[kind][k]++] = (uint32_t)i;
        }
        if (d.sw_lokey >= 0 || d.sw_hikey >= 0) {
            const int lo = d.sw_lokey >= 0 ? d.sw_lokey : 0, hi = d.sw_hikey >= 0 ? d.sw_hikey : 127;
            for (int k = lo; k <= hi; k++)
                ins->switch_key[k] = 1;
        }
        for (int k = d.sw_lolast; k >= 0 && k <= d.sw_hilast; k++)
            ins->switch_key[k] = 1;
        if (ins->sw_default < 0 && d.sw_default >= 0)
            ins->sw_default = d.sw_default;
        if (d.off_by != 0)
            ins->chokes = true;
        if (ins->regions[i].note_mods || ins->regions[i].note_ranges)
            ins->note_ccs = true;
    }
    return true;
}

bool build_instrument(const tq_sfz_parse_result &parsed, Instrument *out)
{
    memset(out, 0, sizeof *out);
    out->note_offset = parsed.note_offset;
    if (parsed.count == 0)
        return true;
    out->regions = (Region *)calloc(parsed.count, sizeof(Region));
    out->curves = (float(*)[128])calloc(parsed.curve_count ? parsed.curve_count : 1, sizeof(float[128]));
    if (!out->regions || !out->curves)
        return false;
    for (uint32_t c = 0; c < parsed.curve_count; c++)
        memcpy(out->curves[c], parsed.curves[c].table, sizeof(float[128]));
    out->curve_count = parsed.curve_count;
    memcpy(out->named_curves, parsed.named_curves, sizeof out->named_curves);
    memcpy(out->cc_default, parsed.cc_default, sizeof out->cc_default);
    for (uint32_t i = 0; i < parsed.count; i++) {
        const tq_sfz_region_def &d = parsed.regions[i];
        Region &r = out->regions[out->count];
        if (!d.has_sample || !build_region(parsed, *out, d, r))
            continue;
        r.velcurve = d.amp_velcurve >= 0 && (uint32_t)d.amp_velcurve < parsed.curve_count ? out->curves[d.amp_velcurve]
                                                                                          : nullptr;
        out->count++;
    }
    return index_regions(out);
}

// Forgets what the previous instrument's notes left: held keys, keyswitch, round robins.
void reset_play_state(tq_sampler *s)
{
    // Voices that never played are as they were mapped: clearing them would only bring
    // their pages in.
    if (s->voices_dirty)
        memset(s->voices, 0, sizeof s->voices);
    s->voices_dirty = false;
    s->live = 0;
    s->order_stale = true;
    memset(s->note_velocity, 0, sizeof s->note_velocity);
    memset(s->held, 0, sizeof s->held);
    s->held_count = 0;
    s->sw_last = s->instrument.sw_default;
    s->previous_note = -1;
    s->alternate = false;
    s->random = 0x853c49e6748fea9bull;
    s->frame = 0;
}

} // namespace

tq_sampler *tq_sampler_create(void)
{
    void *pages = tq_timeline_pages_map(sizeof(tq_sampler));
    if (!pages)
        return nullptr;
    // Default-initialised over zeroed pages: the fields hold zero without being written.
    tq_sampler *s = new (pages) tq_sampler;
    s->sample_rate.store(48000.0f);
    s->block_size.store(1024);
    s->volume_db.store(TQ_SAMPLER_DEFAULT_VOLUME);
    s->quality[TQ_SAMPLER_MODE_LIVE].store(1);
    s->quality[TQ_SAMPLER_MODE_FREEWHEELING].store(2);
    s->freewheeling.store(false);
    s->gain_db = NAN;
    reset_play_state(s);
    return s;
}

void tq_sampler_free(tq_sampler *s)
{
    if (!s)
        return;
    free_instrument(&s->instrument);
    s->~tq_sampler();
    tq_timeline_pages_unmap(s, sizeof(tq_sampler));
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
    const char *name = path ? path : "";
    tq_sfz_parse_result parsed;
    Instrument fresh{};
    bool ok = false;
    if (text) {
        const int rc = tq_sfz_parse_path(text, strlen(text), path, &parsed);
        if (rc == 0)
            ok = build_instrument(parsed, &fresh);
        if (rc == TQ_TIMELINE_ERR_FULL)
            TQ_LOG_WARNING("'%s' is larger than an instrument may be", name);
        else if (rc < 0 || !ok)
            TQ_LOG_WARNING("out of memory loading '%s'", name);
        if (parsed.misspelt_opcodes)
            TQ_LOG_WARNING("'%s': %u names that are no SFZ opcode ignored: %s", name, parsed.misspelt_opcodes,
                           parsed.misspelt_names);
        if (parsed.unknown_opcodes)
            TQ_LOG_DEBUG("'%s': %u opcodes ignored", name, parsed.unknown_opcodes);
        tq_sfz_parse_result_free(&parsed);
    }
    // The sinc qualities in force get their tables here, on the control thread, so that render
    // never builds them; an engine whose instruments keep to the cheaper qualities never pays.
    for (int mode = 0; mode < 2; mode++)
        tq_sampler_interp_prepare(s->quality[mode].load(std::memory_order_relaxed));
    if (ok && fresh.count == 0) {
        TQ_LOG_WARNING("'%s' defines no playable region", name);
        ok = false;
    }
    if (!ok)
        free_instrument(&fresh);
    Instrument old;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        old = s->instrument;
        s->instrument = fresh;
        reset_play_state(s);
    }
    free_instrument(&old);
    return ok;
}

bool tq_sampler_load_file(tq_sampler *s, const char *path)
{
    if (!s)
        return false;
    char *text = tq_sfz_read_text_file(path, nullptr);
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
        const int q =
            s->quality[s->freewheeling.load(std::memory_order_relaxed) ? 1 : 0].load(std::memory_order_relaxed);
        // The instrument volume scales every voice's gains: no pass over the output of its own.
        const float db = s->volume_db.load(std::memory_order_relaxed);
        if (db != s->gain_db) {
            s->gain_db = db;
            s->gain = powf(10.0f, db / 20.0f);
        }
        const float gain = s->gain;
        int cur = 0;
        for (;;) {
            const int until =
                consumed < s->event_count && s->events[consumed].delay < frames ? s->events[consumed].delay : frames;
            if (until > cur) {
                for (uint64_t live = s->live; live; live &= live - 1) {
                    const int at = __builtin_ctzll(live);
                    Voice &v = s->voices[at];
                    if (v.active) {
                        if (v.filter.on || v.filter2.on)
                            render_filtered(v, outl + cur, outr + cur, until - cur, q, rate, gain);
                        else
                            render_voice(v, outl + cur, outr + cur, until - cur, q, rate, gain);
                    }
                    if (!v.active) {
                        s->live &= ~((uint64_t)1 << at);
                        s->order_stale = true;
                    }
                }
                cur = until;
            }
            if (until >= frames)
                break;
            s->now = s->frame + until;
            apply_event(s, s->events[consumed++], rate);
        }
        s->frame += frames;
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

bool tq_sampler_prepare_quality(int quality)
{
    quality = quality < 0 ? 0 : (quality > TQ_SAMPLER_MAX_QUALITY ? TQ_SAMPLER_MAX_QUALITY : quality);
    return tq_sampler_interp_prepare(quality);
}

void tq_sampler_set_freewheeling(tq_sampler *s, bool on)
{
    if (s)
        s->freewheeling.store(on, std::memory_order_relaxed);
}

void tq_sampler_drop_voices(tq_sampler *s)
{
    if (!s)
        return;
    std::lock_guard<std::mutex> guard(s->lock);
    // The voices and the event queue come into memory here, before the render first reads
    // them (its first note scans every voice): in one call (they lie side by side), each page
    // then read once so that the render's first access does not pay for it either. Voices
    // that never played since their last clearing are zeroes already, and the queue is read
    // only up to its count: writing them would only push the audio thread's data out of the
    // caches.
    static_assert(offsetof(tq_sampler, events) == offsetof(tq_sampler, voices) + sizeof(tq_sampler::voices));
    tq_timeline_pages_bring_in(s->voices, sizeof s->voices + sizeof s->events);
    tq_audio_pages_touch(s->voices, sizeof s->voices + sizeof s->events);
    if (s->voices_dirty)
        memset(s->voices, 0, sizeof s->voices);
    s->voices_dirty = false;
    s->live = 0;
    s->order_stale = true;
    s->event_count = 0;
    memset(s->note_velocity, 0, sizeof s->note_velocity);
    memset(s->held, 0, sizeof s->held);
    s->held_count = 0;
}

void tq_sampler_release_all(tq_sampler *s, float seconds)
{
    if (!s)
        return;
    std::lock_guard<std::mutex> guard(s->lock);
    const double rate = s->sample_rate.load(std::memory_order_relaxed);
    const int64_t most = seconds_to_frames(seconds > 0.0f ? seconds : 0.0f, rate);
    // Only the live voices are visited: a sampler that never played keeps its voices out of
    // memory, and one that played has few.
    for (uint64_t live = s->live; live; live &= live - 1) {
        Voice &v = s->voices[__builtin_ctzll(live)];
        if (!v.active)
            continue;
        if (v.wait > 0) {
            v.active = 0;
            continue;
        }
        if (v.stage < STAGE_RELEASE) {
            release_voice(v, std::min(v.release_frames, most), v.region->def.ampeg_release_shape, rate);
        } else if (v.stage == STAGE_RELEASE && v.stage_left > most) {
            // Already in a longer release: it ends within the time as well.
            v.release_frames = most;
            enter_stage(v, STAGE_RELEASE, rate);
        }
    }
    s->order_stale = true;
    s->event_count = 0;
    memset(s->note_velocity, 0, sizeof s->note_velocity);
    memset(s->held, 0, sizeof s->held);
    s->held_count = 0;
}
