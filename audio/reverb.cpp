#include "audio/reverb.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define TQ_REVERB_HAVE_MXCSR 1
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define TQ_REVERB_HAVE_MMAP 1
#else
#define TQ_REVERB_HAVE_MMAP 0
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TQ_REVERB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TQ_REVERB_ASAN 1
#endif
#endif
#ifndef TQ_REVERB_ASAN
#define TQ_REVERB_ASAN 0
#endif

#include "audio/channel.h"
#include "foundation/convert.h"
#include "foundation/pages.h"
#include "foundation/status.h"

namespace {

constexpr int SINE_SIZE = 65536;
constexpr float TWO_PI = 6.283185307179586f;
constexpr float MAX_RATE = 192000.0f;

// Every ring carries a copy of its first GUARD entries after its end, so that four
// consecutive entries starting anywhere in the ring can be read with one unaligned load.
constexpr uint32_t GUARD = 4;

float sine_table[SINE_SIZE];

enum {
    P_DRY,
    P_WET,
    P_DECAY,
    P_AMOUNT,
    P_PRE_DELAY,
    P_LOWPASS,
    P_HIGHPASS,
    P_DIFFUSION1,
    P_DIFFUSION2,
    P_DENSITY,
    P_MOD_DEPTH,
    P_MOD_FREQ,
    P_DAMPING,
};

// The smoother bank is padded to a multiple of four so that it steps as whole vectors.
constexpr int NSMOOTH = 16;

constexpr tq_timeline_param_info tq_audio_fverb_param_info_[TQ_AUDIO_FVERB_NUM_PARAMS] = {
    tq_timeline_param_info_float("dry", 0, 100, 0),
    tq_timeline_param_info_float("wet", 0, 100, 100),
    tq_timeline_param_info_float("decay", 0, 100, 80),
    tq_timeline_param_info_float("input amount", 0, 100, 100),
    tq_timeline_param_info_float("pre delay", 0, 300, 0),
    tq_timeline_param_info_float("input lowpass cutoff", 1, 20000, 10000),
    tq_timeline_param_info_float("input highpass cutoff", 1, 1000, 100),
    tq_timeline_param_info_float("input diffusion 1", 0, 100, 75),
    tq_timeline_param_info_float("input diffusion 2", 0, 100, 62.5),
    tq_timeline_param_info_float("tail density", 0, 100, 70),
    tq_timeline_param_info_float("modulator depth", 0, 10, 0.25),
    tq_timeline_param_info_float("modulator frequency", 0.009, 10, 0.3),
    tq_timeline_param_info_float("damping", 10, 20000, 5500),
};

// The declared ranges are the descriptors'. The processing limits every setting to what it can
// take (audible), so no setting can make a loop unstable, run the LFO backwards, read past a
// line or overflow the output.
struct range {
    float lo, hi;
};

constexpr std::array<range, TQ_AUDIO_FVERB_NUM_PARAMS> declared_ranges()
{
    std::array<range, TQ_AUDIO_FVERB_NUM_PARAMS> r{};
    for (int k = 0; k < TQ_AUDIO_FVERB_NUM_PARAMS; ++k)
        r[k] = {(float)tq_audio_fverb_param_info_[k].value.f.min, (float)tq_audio_fverb_param_info_[k].value.f.max};
    return r;
}

constexpr std::array<range, TQ_AUDIO_FVERB_NUM_PARAMS> RANGES = declared_ranges();

constexpr float INITIAL[TQ_AUDIO_FVERB_NUM_PARAMS] = {100, 50, 50, 100, 0, 10000, 100, 75, 62.5f, 70, 0.5f, 1.0f, 5500};

// Bases (s) of the two modulated lengths, and the deepest modulation the clamped depth allows
// (10 ms, with a margin for rounding).
constexpr float MOD_BASE_A = 0.030509727f;
constexpr float MOD_BASE_B = 0.025603978f;
constexpr float MOD_DEPTH_BOUND = 0.0101f;

// Clamps into lo .. hi; NaN gives lo.
inline float clampf(float v, float lo, float hi)
{
    return v > lo ? (v < hi ? v : hi) : lo;
}

// Four consecutive samples of one signal. The vector extension lowers to scalar code where the
// target has no SIMD unit.
typedef float v4 __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

inline v4 splat(float x)
{
    return v4{x, x, x, x};
}

// Lanes of v clamped into lo .. hi (v is never NaN where this is used).
inline v4 vclamp(v4 v, float lo, float hi)
{
    const v4i above = v > splat(lo), below = v < splat(hi);
    const v4i in = (v4i)v, l = (v4i)splat(lo), h = (v4i)splat(hi);
    return (v4)((above & ((below & in) | (~below & h))) | (~above & l));
}

// What enters the pre-delay lines. A sample that is not a number would stay in the tank for
// good: it enters as silence. A sample far beyond any audio level would ring in the tank at
// that level for as long as the decay lets it: it enters at the bound, near audio scale.
constexpr float INPUT_BOUND = TQ_AUDIO_FVERB_INPUT_BOUND;

inline float admit(float v)
{
    return v == v ? clampf(v, -INPUT_BOUND, INPUT_BOUND) : 0.0f;
}

inline v4 vadmit(v4 v)
{
    v = (v4)((v4i)v & (v == v));
    v = v > splat(-INPUT_BOUND) ? v : splat(-INPUT_BOUND);
    return v < splat(INPUT_BOUND) ? v : splat(INPUT_BOUND);
}

// The levels (dry, wet, input amount) are heard as set beyond their declared range, up to the
// mixer's +12 dB ceiling on every gain, as a channel's amp is.
constexpr double LEVEL_BOUND = 100.0 * (double)TQ_AUDIO_AMP_MAX;

// A setting as the processing takes it (settings are stored as set, NaN and the infinities
// excepted). The levels lie within 0 .. LEVEL_BOUND; every other setting within its declared
// range: the decay, the diffusions and the density keep their loops stable, the pre-delay and
// the modulation depth stay within their lines, the cutoffs give poles inside the unit circle
// and the LFO runs forward, slowly enough for the four-sample path.
inline float audible(int k, double v)
{
    const bool level = k == P_DRY || k == P_WET || k == P_AMOUNT;
    const double lo = level ? 0.0 : (double)RANGES[(size_t)k].lo;
    const double hi = level ? LEVEL_BOUND : (double)RANGES[(size_t)k].hi;
    return (float)(v > lo ? (v < hi ? v : hi) : lo);
}

inline bool all_equal(v4i v, int32_t x)
{
    return v[0] == x && v[1] == x && v[2] == x && v[3] == x;
}

// Unaligned access to four floats. A vector of floats may alias floats, so, unlike a byte
// copy, these accesses do not make the compiler reload every other field after a store.
typedef float v4u __attribute__((vector_size(16), aligned(4)));

inline v4 load4(const float *p)
{
    return *(const v4u *)p;
}

inline void store4(float *p, v4 v)
{
    *(v4u *)p = v;
}

// Ring access. Writes keep the guard copy current; reads of four may start at any entry.
inline void put1(float *line, uint32_t mask, uint32_t w, float v)
{
    const uint32_t i = w & mask;
    line[i] = v;
    if (i < GUARD)
        line[mask + 1 + i] = v;
}

inline float get1(const float *line, uint32_t mask, uint32_t pos)
{
    return line[pos & mask];
}

// w is a multiple of four here, so the four entries never straddle the ring's end. Every ring
// is a multiple of 1024 long: only when w is a multiple of 1024 (Wrap) can they be its first.
template <bool Wrap>
inline void put4(float *line, uint32_t mask, uint32_t w, v4 v)
{
    const uint32_t i = w & mask;
    store4(line + i, v);
    if (Wrap && i == 0)
        store4(line + mask + 1, v);
}

inline v4 get4(const float *line, uint32_t mask, uint32_t pos)
{
    return load4(line + (pos & mask));
}

// Crossfading modulated tap: a change of length is taken up by the idle tap and faded in.
struct xfade_tap {
    int32_t d1, d2;
    float x, s;
};

// One step of a tap's crossfade for the wanted length d: the two read lengths (clamped) and
// the weight of the second one. The lengths never depend on the line's contents.
inline float xfade_step(xfade_tap &t, int32_t d, float l, uint32_t *r1, uint32_t *r2)
{
    const float x = t.x;
    float k = 0.0f;
    if (x == 1.0f && d != t.d2)
        k = -l;
    else if (x == 0.0f && d != t.d1)
        k = l;
    if (t.s != 0.0f)
        t.s = (x > 0.0f && x < 1.0f) ? t.s : 0.0f;
    else
        t.s = k;
    const float xn = clampf(x + t.s, 0.0f, 1.0f);
    const int32_t d1 = t.d1;
    if (x >= 1.0f && d != t.d2)
        t.d1 = d;
    if (x <= 0.0f)
        t.d2 = d == d1 ? t.d2 : d;
    t.x = xn;
    *r1 = (uint32_t)(t.d1 < 0 ? 0 : (t.d1 > 65536 ? 65536 : t.d1));
    *r2 = (uint32_t)(t.d2 < 0 ? 0 : (t.d2 > 65536 ? 65536 : t.d2));
    return xn;
}

inline float xfade_read(const float *line, uint32_t mask, uint32_t w, uint32_t r1, uint32_t r2, float xn)
{
    return (1.0f - xn) * line[(w - r1) & mask] + xn * line[(w - r2) & mask];
}

// The delay lines, each followed by its guard copy, in one block sized for the processor's
// rate. The tank halves' delay lines double as the output taps' lines (they would hold the
// same contents). Lines of one size share a mask; every ring is at least 1024 long.
// Every line is written at the same position of its ring each sample. Were their starts all
// multiples of 4 KiB apart, those writes would fall into one cache set and evict each other
// every sample; the pads stagger the starts across the sets.
constexpr uint32_t PAD = 80;
constexpr uint32_t MIN_RING = 1024;

struct lines_t {
    float *pre_r, *pre_l;
    float *ap_r0, *ap_r1, *ap_r2, *ap_r3, *ap_l0, *ap_l1, *ap_l2, *ap_l3;
    float *mod_a, *mod_b;
    float *y_a, *y_b, *a2, *b2, *ap2_a, *ap2_b, *d_a, *d_b;
    uint32_t pm, mm, tm, bm2, dam, dbm; // masks: pre, mod, tank, ap2_b, d_a, d_b
};

} // namespace

struct mydsp {
    int sample_rate;
    float c;
    // The settings as set (a NaN or an infinity limited by the setter); block_targets limits
    // them to what the processing can take.
    std::atomic<double> params[TQ_AUDIO_FVERB_NUM_PARAMS];
    alignas(16) float smooth[NSMOOTH];

    // Constants of the rate.
    float a;                      // smoothing step
    float l;                      // crossfade step of the modulated taps
    int32_t ap_len[2][4];         // input allpasses: [0] the chain fed by input 1, [1] by input 0
    int32_t delay_a, delay_b;     // tank delays (taps)
    int32_t ap2_len_a, ap2_len_b; // second allpasses of the tank halves
    int32_t cross_a, cross_b;     // taps feeding one half from the other (before the + 1)
    int32_t out_tap[2][7];
    // Whether every feedback loop is at least four samples long, so that four consecutive
    // samples can go through the lines together (false only at very low rates).
    bool by_four;

    // State.
    float phase;
    uint32_t w;        // shared write position
    float u[2], hw[2]; // input lowpass and highpass states, [0] input 1, [1] input 0
    float m_prev[2];   // modulated taps' previous outputs, [0] half A, [1] half B
    float q[2];        // damping states
    xfade_tap tap[2];

    lines_t lines;
    // The lines' block (mapped untouched: its pages come in when tq_audio_fverb_silence clears
    // it, not when a track that may never play is loaded).
    void *memory;
    size_t memory_bytes;
    // The lines hold something written since they were last cleared.
    std::atomic<uint8_t> written;
};

namespace {

// Lengths of lines that are written and then read k * c samples back.
int32_t length_n(float k, float c)
{
    const float v = clampf(k * c, 1.0f, 65537.0f);
    return (int32_t)v;
}

// Taps read directly k * c samples back.
int32_t length_t(float k, float c)
{
    const float v = clampf(k * c, 0.0f, 65536.0f);
    return (int32_t)v;
}

inline int32_t mod_length(float base, float depth, float sine, float c)
{
    return (int32_t)clampf((base + depth * sine) * c, 0.0f, 65537.0f) - 1;
}

// Denormals in the feedback paths would make the cost jump while a tail decays: the processor
// runs with flush-to-zero and denormals-are-zero where the machine has them.
struct denormal_guard {
#ifdef TQ_REVERB_HAVE_MXCSR
    unsigned saved;
    denormal_guard() : saved(_mm_getcsr())
    {
        _mm_setcsr(saved | 0x8040u);
    }
    ~denormal_guard()
    {
        _mm_setcsr(saved);
    }
#endif
};

#ifndef TQ_REVERB_HAVE_MXCSR
inline float flush(float v)
{
    return std::fabs(v) < 1e-30f ? 0.0f : v;
}

inline v4 vflush(v4 v)
{
    for (int j = 0; j < 4; ++j)
        v[j] = flush(v[j]);
    return v;
}
#else
inline float flush(float v)
{
    return v;
}

inline v4 vflush(v4 v)
{
    return v;
}
#endif

// The state a render carries from sample to sample, held in locals for the block.
struct run_state {
    uint32_t w;
    float phase;
    float u0, u1, hw0, hw1;
    float m_a, m_b;
    float q_a, q_b;
};

// Smoothed values of one sample, the smoothers' layout.
typedef float param_row[NSMOOTH];

inline void smooth_step(float *s, const float *target, float a, float oma)
{
    for (int k = 0; k < NSMOOTH; ++k)
        s[k] = s[k] * oma + target[k] * a;
}

// Four smoother steps: the values sample by sample in rows, and as lanes (one vector per
// parameter) in pv. The same operations as smooth_step, four parameters to a vector.
inline void smooth4(float *s, const float *target, float a, float oma, param_row *rows, v4 *pv)
{
    for (int b = 0; b < NSMOOTH; b += 4) {
        v4 v = load4(s + b), r[4];
        const v4 t = load4(target + b);
        for (int j = 0; j < 4; ++j) {
            v = v * oma + t * a;
            r[j] = v;
            store4(rows[j] + b, v);
        }
        store4(s + b, v);
        const v4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const v4 t1 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const v4 t2 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const v4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        pv[b] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
        pv[b + 1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
        pv[b + 2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
        pv[b + 3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
    }
}

inline void lfo_step(float &phase, float f, float inv_c, float *sa, float *sb)
{
    // The frequency is at least 0.009 Hz, so the phase never goes negative and truncation
    // is the floor (without a library call per sample).
    phase += f * inv_c;
    phase -= (float)(int32_t)phase;
    float ph = phase + 0.25f;
    ph -= (float)(int32_t)ph;
    *sa = sine_table[(uint32_t)(int32_t)(ph * 65536.0f) & (SINE_SIZE - 1)];
    *sb = sine_table[(uint32_t)(int32_t)(phase * 65536.0f) & (SINE_SIZE - 1)];
}

inline float diffuse1(float *line, uint32_t mask, uint32_t w, int32_t n, float g, float in)
{
    const float vd = get1(line, mask, w - (uint32_t)n);
    const float v = in - g * vd;
    put1(line, mask, w, v);
    return g * v + vd;
}

template <bool Wrap>
inline v4 diffuse4(float *line, uint32_t mask, uint32_t w, int32_t n, v4 g, v4 in)
{
    const v4 vd = get4(line, mask, w - (uint32_t)n);
    const v4 v = in - g * vd;
    put4<Wrap>(line, mask, w, v);
    return g * v + vd;
}

// The lines and lengths of tank half A or B, and the line of the other half that feeds it.
// The lines are chosen where they are used (a constant offset into the processor), so that
// no more than the processor's address stays live.
template <bool A>
struct half {
    static uint32_t damped_mask(const lines_t &L) { return A ? L.dam : L.dbm; }
    static uint32_t ap2_mask(const lines_t &L) { return A ? L.tm : L.bm2; }
    static float *mod(lines_t &L) { return A ? L.mod_a : L.mod_b; }
    static float *y(lines_t &L) { return A ? L.y_a : L.y_b; }
    static float *damped(lines_t &L) { return A ? L.d_a : L.d_b; }
    static float *ap2(lines_t &L) { return A ? L.ap2_a : L.ap2_b; }
    static float *out(lines_t &L) { return A ? L.a2 : L.b2; }
    static const float *cross(lines_t &L) { return A ? L.b2 : L.a2; } // the other half's output
    static int32_t delay(const mydsp *d) { return A ? d->delay_a : d->delay_b; }
    static int32_t ap2_len(const mydsp *d) { return A ? d->ap2_len_a : d->ap2_len_b; }
    static int32_t cross_len(const mydsp *d) { return A ? d->cross_a : d->cross_b; }
};

// Pre-delay of one sample: both inputs go in, the delayed ones come out.
inline void pre_delay1(lines_t &L, uint32_t w, float amount, float pre_s, float c, float x0, float x1, float *pr,
                       float *pl)
{
    put1(L.pre_r, L.pm, w, admit(x1 * amount));
    put1(L.pre_l, L.pm, w, admit(x0 * amount));
    const uint32_t pre = (uint32_t)clampf(pre_s * c, 0.0f, 65536.0f);
    *pr = get1(L.pre_r, L.pm, w - pre);
    *pl = get1(L.pre_l, L.pm, w - pre);
}

// Input lowpass then highpass of one sample of one channel; u and hw are its states.
inline float input_filter1(float &u, float &hw, float lp, float hp, float x)
{
    u = flush(lp * u + x);
    const float hwn = (1.0f - lp) * u + hp * hw;
    const float y = (1.0f + hp) * 0.5f * (hwn - hw);
    hw = flush(hwn);
    return y;
}

// The four input diffusers of one chain.
inline float diffuse_chain1(lines_t &L, bool right, const int32_t *len, uint32_t w, float g1, float g2, float x)
{
    x = diffuse1(right ? L.ap_r0 : L.ap_l0, 1023, w, len[0], g1, x);
    x = diffuse1(right ? L.ap_r1 : L.ap_l1, 1023, w, len[1], g1, x);
    x = diffuse1(right ? L.ap_r2 : L.ap_l2, 4095, w, len[2], g2, x);
    return diffuse1(right ? L.ap_r3 : L.ap_l3, 2047, w, len[3], g2, x);
}

// One sample of a tank half: the modulated allpass (its tap m carried to the next sample), the
// delay, the damping and the second allpass.
template <bool A>
inline void tank_half1(mydsp *dsp, uint32_t w, float in, float decay, float dens, float gd, float pd, int32_t want,
                       float &m, float &q)
{
    using H = half<A>;
    lines_t &L = dsp->lines;
    const float a = in + decay * get1(H::cross(L), L.tm, w - (uint32_t)H::cross_len(dsp) - 1u);
    const float v = a + dens * m;
    const float y = m - dens * v;
    put1(H::mod(L), L.mm, w, v);
    uint32_t r1, r2;
    const float xn = xfade_step(dsp->tap[A ? 0 : 1], want, dsp->l, &r1, &r2);
    m = xfade_read(H::mod(L), L.mm, w, r1, r2, xn);
    put1(H::y(L), L.tm, w, y);
    const float z = get1(H::y(L), L.tm, w - (uint32_t)H::delay(dsp));
    q = flush(pd * q + z);
    const float damped = (1.0f - pd) * q;
    put1(H::damped(L), H::damped_mask(L), w, damped);
    const float e = get1(H::ap2(L), H::ap2_mask(L), w - (uint32_t)H::ap2_len(dsp));
    const float h = decay * damped + gd * e;
    put1(H::ap2(L), H::ap2_mask(L), w, h);
    put1(H::out(L), L.tm, w, e - gd * h);
}

// The output taps of one sample: each output takes seven taps of both halves.
inline void output_taps1(mydsp *dsp, uint32_t w, float *o0, float *o1)
{
    lines_t &L = dsp->lines;
    const int32_t *ta = dsp->out_tap[0], *tb = dsp->out_tap[1];
    *o0 = get1(L.y_a, L.tm, w - ta[0]) + get1(L.y_a, L.tm, w - ta[1]) + get1(L.a2, L.tm, w - ta[2]) -
          get1(L.d_a, L.dam, w - ta[3]) - get1(L.y_b, L.tm, w - ta[4]) - get1(L.d_b, L.dbm, w - ta[5]) -
          get1(L.b2, L.tm, w - ta[6]);
    *o1 = get1(L.y_b, L.tm, w - tb[0]) + get1(L.y_b, L.tm, w - tb[1]) + get1(L.b2, L.tm, w - tb[2]) -
          get1(L.d_b, L.dbm, w - tb[3]) - get1(L.y_a, L.tm, w - tb[4]) - get1(L.d_a, L.dam, w - tb[5]) -
          get1(L.a2, L.tm, w - tb[6]);
}

// One sample, one operation at a time: the form every other path must reproduce.
void step1(mydsp *dsp, run_state &st, const float *p, float x0, float x1, float *out0, float *out1)
{
    lines_t &L = dsp->lines;
    const float c = dsp->c;
    const uint32_t w = st.w;
    const float decay = p[P_DECAY], dens = p[P_DENSITY], depth = p[P_MOD_DEPTH], pd = p[P_DAMPING];
    const float gd = clampf(decay + 0.15f, 0.25f, 0.5f);

    float pr, pl;
    pre_delay1(L, w, p[P_AMOUNT], p[P_PRE_DELAY], c, x0, x1, &pr, &pl);
    const float fr = input_filter1(st.u0, st.hw0, p[P_LOWPASS], p[P_HIGHPASS], pr);
    const float fl = input_filter1(st.u1, st.hw1, p[P_LOWPASS], p[P_HIGHPASS], pl);
    const float dr = diffuse_chain1(L, true, dsp->ap_len[0], w, p[P_DIFFUSION1], p[P_DIFFUSION2], fr);
    const float dl = diffuse_chain1(L, false, dsp->ap_len[1], w, p[P_DIFFUSION1], p[P_DIFFUSION2], fl);

    float sa, sb;
    lfo_step(st.phase, p[P_MOD_FREQ], 1.0f / c, &sa, &sb);
    tank_half1<true>(dsp, w, dr, decay, dens, gd, pd, mod_length(MOD_BASE_A, depth, sa, c), st.m_a, st.q_a);
    tank_half1<false>(dsp, w, dl, decay, dens, gd, pd, mod_length(MOD_BASE_B, depth, sb, c), st.m_b, st.q_b);

    float o0, o1;
    output_taps1(dsp, w, &o0, &o1);
    *out0 = x0 * p[P_DRY] + p[P_WET] * 0.6f * o0;
    *out1 = x1 * p[P_DRY] + p[P_WET] * 0.6f * o1;
    st.w = w + 1;
}

// A tap's crossfade over four samples, decided ahead of the lines.
struct tap_plan {
    uint32_t r1[4], r2[4];
    v4 xn;
    bool by_four; // one pair of lengths, both at least 4
};

// Four wanted lengths of a modulated tap: the lanes of mod_length.
inline v4i mod_lengths(float base, v4 depth, v4 sine, float c)
{
    return __builtin_convertvector(vclamp((splat(base) + depth * sine) * c, 0.0f, 65537.0f), v4i) - 1;
}

inline uint32_t tap_length(int32_t d)
{
    return (uint32_t)(d < 0 ? 0 : (d > 65536 ? 65536 : d));
}

// Plans a tap's crossfade over four samples. While a fade is under way the wanted length does
// not matter (the state machine only reads it at either end of a fade): both lengths stay,
// only the weight moves, and want is not called. That is the path the taps are on most of the
// time; the other is a tap resting on one length while the wanted length stays the same.
// Otherwise the full step runs sample by sample.
template <typename Want>
inline void plan_taps(xfade_tap &t, Want want_of, float l, tap_plan &plan)
{
    bool uniform = false;
    if (t.x > 0.0f && t.x < 1.0f) {
        float x = t.x;
        uniform = true;
        for (int j = 0; j < 4; ++j) {
            if (j > 0 && !(x > 0.0f && x < 1.0f)) {
                uniform = false;
                break;
            }
            x = clampf(x + t.s, 0.0f, 1.0f);
            plan.xn[j] = x;
        }
        if (uniform)
            t.x = x;
    }
    v4i want = {};
    if (!uniform) {
        want = want_of();
        if (t.s == 0.0f && ((t.x == 1.0f && all_equal(want, t.d2)) || (t.x == 0.0f && all_equal(want, t.d1)))) {
            uniform = true;
            plan.xn = splat(t.x);
        }
    }
    if (uniform) {
        plan.r1[0] = plan.r1[1] = plan.r1[2] = plan.r1[3] = tap_length(t.d1);
        plan.r2[0] = plan.r2[1] = plan.r2[2] = plan.r2[3] = tap_length(t.d2);
        // Lengths of four or more read only samples written before these four.
        plan.by_four = plan.r1[0] >= 4 && plan.r2[0] >= 4;
        return;
    }
    for (int j = 0; j < 4; ++j)
        plan.xn[j] = xfade_step(t, want[j], l, &plan.r1[j], &plan.r2[j]);
    plan.by_four = false;
}

// Whether the plan reads none of the four samples before they are written.
inline bool plan_ok(const tap_plan &p)
{
    if (p.by_four)
        return true;
    for (int j = 0; j < 3; ++j) {
        const uint32_t near = (uint32_t)j + 1; // reads closer than this see these four samples
        if ((p.r1[j] < near && p.xn[j] != 1.0f) || (p.r2[j] < near && p.xn[j] != 0.0f))
            return false;
    }
    return true;
}

// The taps of the four samples. Lane j is the tap taken at sample j, which the modulated
// allpass uses at sample j + 1. Without by_four, the last lane is left to tap_last, after the
// four samples are written.
inline v4 taps4(const float *line, uint32_t mask, uint32_t w, const tap_plan &p)
{
    if (p.by_four)
        return (1.0f - p.xn) * get4(line, mask, w - p.r1[0]) + p.xn * get4(line, mask, w - p.r2[0]);
    v4 t = {};
    for (int j = 0; j < 3; ++j)
        t[j] = xfade_read(line, mask, w + (uint32_t)j, p.r1[j], p.r2[j], p.xn[j]);
    return t;
}

inline float tap_last(const float *line, uint32_t mask, uint32_t w, const tap_plan &p, v4 t)
{
    return p.by_four ? t[3] : xfade_read(line, mask, w + 3u, p.r1[3], p.r2[3], p.xn[3]);
}

// Four samples of both channels: r of the chain fed by input 1, l of the one fed by input 0
// (for the outputs, l is output 0 and r output 1).
struct stereo4 {
    v4 r, l;
};

// Four samples' modulation: the LFO phases and the plans of both modulated taps. It depends on
// nothing but the parameters and its own state, so it goes first; false, having changed
// nothing, when a plan would read a sample of these four that is not written yet (with Check:
// without it, for a tank whose lines are not read, it always moves on).
template <bool Steady, bool Check = true>
TQ_AUDIO_INLINE bool plan_modulation4(mydsp *dsp, run_state &st, const v4 *pv, const param_row *rows, tap_plan &pa,
                                      tap_plan &pb)
{
    const float c = dsp->c;
    float phase = st.phase;
    alignas(16) float ph[4];
    const float inv_c = 1.0f / c;
    for (int j = 0; j < 4; ++j) {
        // As lfo_step, with the table indexes formed below as lanes. Here the phase steps
        // less than a cycle per sample, so it wraps at most once and subtracting 1 gives
        // exactly the truncated fraction; the branch, taken about once a second, keeps the
        // conversions off the chain that carries the phase from sample to sample.
        phase += rows[Steady ? 0 : j][P_MOD_FREQ] * inv_c;
        if (phase >= 1.0f)
            phase -= 1.0f;
        ph[j] = phase;
    }
    // The sines (a cosine for half A), only when a tap's plan asks for its wanted lengths.
    auto want = [&ph, &pv, c](bool cosine, float base) {
        v4 p = load4(ph);
        if (cosine) {
            p += 0.25f;
            p -= __builtin_convertvector(__builtin_convertvector(p, v4i), v4);
        }
        const v4i m = __builtin_convertvector(p * 65536.0f, v4i) & (SINE_SIZE - 1);
        alignas(16) int32_t idx[4];
        memcpy(idx, &m, sizeof idx);
        const v4 sine = {sine_table[idx[0]], sine_table[idx[1]], sine_table[idx[2]], sine_table[idx[3]]};
        return mod_lengths(base, pv[P_MOD_DEPTH], sine, c);
    };
    xfade_tap tap_a = dsp->tap[0], tap_b = dsp->tap[1];
    plan_taps(
        tap_a, [&want] { return want(true, MOD_BASE_A); }, dsp->l, pa);
    plan_taps(
        tap_b, [&want] { return want(false, MOD_BASE_B); }, dsp->l, pb);
    if (Check && (!plan_ok(pa) || !plan_ok(pb)))
        return false;
    st.phase = phase;
    dsp->tap[0] = tap_a;
    dsp->tap[1] = tap_b;
    return true;
}

// Pre-delay of four samples: a plain delay, so writing all four before reading is right for
// any length.
template <bool Steady, bool Wrap>
TQ_AUDIO_INLINE stereo4 pre_delay4(lines_t &L, uint32_t w, float c, const v4 *pv, const param_row *rows, v4 x0, v4 x1)
{
    put4<Wrap>(L.pre_r, L.pm, w, vadmit(x1 * pv[P_AMOUNT]));
    put4<Wrap>(L.pre_l, L.pm, w, vadmit(x0 * pv[P_AMOUNT]));
    stereo4 p;
    if (Steady) {
        const uint32_t pre = (uint32_t)clampf(rows[0][P_PRE_DELAY] * c, 0.0f, 65536.0f);
        p.r = get4(L.pre_r, L.pm, w - pre);
        p.l = get4(L.pre_l, L.pm, w - pre);
        return p;
    }
    for (int j = 0; j < 4; ++j) {
        const uint32_t pre = (uint32_t)clampf(rows[j][P_PRE_DELAY] * c, 0.0f, 65536.0f);
        p.r[j] = get1(L.pre_r, L.pm, w + (uint32_t)j - pre);
        p.l[j] = get1(L.pre_l, L.pm, w + (uint32_t)j - pre);
    }
    return p;
}

// Input lowpass and highpass of four samples, sample by sample, the two channels side by side
// in lanes 0 and 1 (lanes 2 and 3 carry along values that are never used). The factors are
// formed as in input_filter1, so the lanes round alike.
template <bool Steady>
TQ_AUDIO_INLINE stereo4 input_filters4(run_state &st, const v4 *pv, stereo4 in)
{
    const v4 pr = in.r, pl = in.l;
    const v4 lp = pv[P_LOWPASS], lq = 1.0f - pv[P_LOWPASS], hp = pv[P_HIGHPASS];
    const v4 hk = (1.0f + pv[P_HIGHPASS]) * 0.5f;
    const v4 x01 = __builtin_shufflevector(pr, pl, 0, 4, 1, 5);
    const v4 x23 = __builtin_shufflevector(pr, pl, 2, 6, 3, 7);
    const v4 x[4] = {x01, __builtin_shufflevector(x01, x01, 2, 3, 2, 3), x23,
                     __builtin_shufflevector(x23, x23, 2, 3, 2, 3)};
    v4 u = {st.u0, st.u1, 0.0f, 0.0f}, hw = {st.hw0, st.hw1, 0.0f, 0.0f}, y[4];
    for (int j = 0; j < 4; ++j) {
        const int k = Steady ? 0 : j;
        u = vflush(splat(lp[k]) * u + x[j]);
        const v4 hwn = splat(lq[k]) * u + splat(hp[k]) * hw;
        y[j] = splat(hk[k]) * (hwn - hw);
        hw = vflush(hwn);
    }
    st.u0 = u[0];
    st.u1 = u[1];
    st.hw0 = hw[0];
    st.hw1 = hw[1];
    const v4 y01 = __builtin_shufflevector(y[0], y[1], 0, 1, 4, 5);
    const v4 y23 = __builtin_shufflevector(y[2], y[3], 0, 1, 4, 5);
    return {__builtin_shufflevector(y01, y23, 0, 2, 4, 6), __builtin_shufflevector(y01, y23, 1, 3, 5, 7)};
}

// The four input diffusers of one chain, four samples through each.
template <bool Wrap>
TQ_AUDIO_INLINE v4 diffuse_chain4(lines_t &L, bool right, const int32_t *len, uint32_t w, v4 g1, v4 g2, v4 x)
{
    x = diffuse4<Wrap>(right ? L.ap_r0 : L.ap_l0, 1023, w, len[0], g1, x);
    x = diffuse4<Wrap>(right ? L.ap_r1 : L.ap_l1, 1023, w, len[1], g1, x);
    x = diffuse4<Wrap>(right ? L.ap_r2 : L.ap_l2, 4095, w, len[2], g2, x);
    return diffuse4<Wrap>(right ? L.ap_r3 : L.ap_l3, 2047, w, len[3], g2, x);
}

// Four samples of a tank half, as tank_half1 lane by lane; only the damping filter runs sample
// by sample. Its input from the other half lies at least four samples back (half B may read
// half A's four samples just written).
template <bool Steady, bool Wrap, bool A>
TQ_AUDIO_INLINE void tank_half4(mydsp *dsp, const tap_plan &plan, uint32_t w, v4 in, v4 decay, v4 dens, v4 gd,
                                const float *pds, const float *pdq, float &m_prev, float &q_state)
{
    using H = half<A>;
    lines_t &L = dsp->lines;
    const v4 t = taps4(H::mod(L), L.mm, w, plan);
    const v4 m = {m_prev, t[0], t[1], t[2]};
    const v4 a = in + decay * get4(H::cross(L), L.tm, w - (uint32_t)H::cross_len(dsp) - 1u);
    const v4 v = a + dens * m;
    const v4 y = m - dens * v;
    put4<Wrap>(H::mod(L), L.mm, w, v);
    m_prev = tap_last(H::mod(L), L.mm, w, plan, t);
    put4<Wrap>(H::y(L), L.tm, w, y);
    const v4 z = get4(H::y(L), L.tm, w - (uint32_t)H::delay(dsp));
    alignas(16) float zs[4], ds[4];
    store4(zs, z);
    float q = q_state;
    for (int j = 0; j < 4; ++j) {
        const int k = Steady ? 0 : j;
        q = flush(pds[k] * q + zs[j]);
        ds[j] = pdq[k] * q;
    }
    q_state = q;
    const v4 damped = load4(ds);
    put4<Wrap>(H::damped(L), H::damped_mask(L), w, damped);
    const v4 e = get4(H::ap2(L), H::ap2_mask(L), w - (uint32_t)H::ap2_len(dsp));
    const v4 h = decay * damped + gd * e;
    put4<Wrap>(H::ap2(L), H::ap2_mask(L), w, h);
    put4<Wrap>(H::out(L), L.tm, w, e - gd * h);
}

// The output taps of four samples, as output_taps1 lane by lane.
TQ_AUDIO_INLINE stereo4 output_taps4(mydsp *dsp, uint32_t w)
{
    lines_t &L = dsp->lines;
    const int32_t *ta = dsp->out_tap[0], *tb = dsp->out_tap[1];
    stereo4 o;
    o.l = get4(L.y_a, L.tm, w - ta[0]) + get4(L.y_a, L.tm, w - ta[1]) + get4(L.a2, L.tm, w - ta[2]) -
          get4(L.d_a, L.dam, w - ta[3]) - get4(L.y_b, L.tm, w - ta[4]) - get4(L.d_b, L.dbm, w - ta[5]) -
          get4(L.b2, L.tm, w - ta[6]);
    o.r = get4(L.y_b, L.tm, w - tb[0]) + get4(L.y_b, L.tm, w - tb[1]) + get4(L.b2, L.tm, w - tb[2]) -
          get4(L.d_b, L.dbm, w - tb[3]) - get4(L.y_a, L.tm, w - tb[4]) - get4(L.d_a, L.dam, w - tb[5]) -
          get4(L.a2, L.tm, w - tb[6]);
    return o;
}

// Four samples at once, in the same operations as step1 lane by lane. Only the one-pole
// filters, the LFO phase and a fading tap's state run sample by sample. pv holds the
// parameters as lanes, rows the same values sample by sample (one row when Steady). Returns
// false, having changed nothing, when a modulated tap would read a sample of these four that
// is not written yet (only while a tap still fades in from its initial length 0).
template <bool Steady, bool Wrap>
TQ_AUDIO_INLINE bool step4(mydsp *dsp, run_state &st, const v4 *pv, v4 gd, const param_row *rows, const float *in0,
                           const float *in1, float *out0, float *out1)
{
    tap_plan pa, pb;
    if (!plan_modulation4<Steady>(dsp, st, pv, rows, pa, pb))
        return false;
    lines_t &L = dsp->lines;
    const uint32_t w = st.w;
    alignas(16) float pds[4], pdq[4];
    store4(pds, pv[P_DAMPING]);
    store4(pdq, 1.0f - pv[P_DAMPING]);
    const v4 x0 = load4(in0), x1 = load4(in1);

    // Values read once: the stores into the lines below could alias pv.
    const v4 decay = pv[P_DECAY], dens = pv[P_DENSITY], g1 = pv[P_DIFFUSION1], g2 = pv[P_DIFFUSION2];

    const stereo4 f = input_filters4<Steady>(st, pv, pre_delay4<Steady, Wrap>(L, w, dsp->c, pv, rows, x0, x1));
    const v4 dr = diffuse_chain4<Wrap>(L, true, dsp->ap_len[0], w, g1, g2, f.r);
    const v4 dl = diffuse_chain4<Wrap>(L, false, dsp->ap_len[1], w, g1, g2, f.l);
    tank_half4<Steady, Wrap, true>(dsp, pa, w, dr, decay, dens, gd, pds, pdq, st.m_a, st.q_a);
    tank_half4<Steady, Wrap, false>(dsp, pb, w, dl, decay, dens, gd, pds, pdq, st.m_b, st.q_b);

    const stereo4 o = output_taps4(dsp, w);
    store4(out0, x0 * pv[P_DRY] + pv[P_WET] * 0.6f * o.l);
    store4(out1, x1 * pv[P_DRY] + pv[P_WET] * 0.6f * o.r);
    st.w = w + 4;
    return true;
}

// The smoothers' targets of a block: the settings as the processing uses them (fractions,
// seconds), the cutoffs as poles, which are smoothed as poles.
TQ_AUDIO_INLINE void block_targets(const mydsp *dsp, float *target)
{
    for (int k = 0; k < TQ_AUDIO_FVERB_NUM_PARAMS; ++k)
        target[k] = audible(k, dsp->params[k].load(std::memory_order_relaxed));
    for (int k : {P_DRY, P_WET, P_DECAY, P_AMOUNT, P_DIFFUSION1, P_DIFFUSION2, P_DENSITY})
        target[k] *= 0.01f;
    target[P_PRE_DELAY] *= 0.001f;
    target[P_MOD_DEPTH] *= 0.001f;
    for (int k : {P_LOWPASS, P_HIGHPASS, P_DAMPING})
        target[k] = expf(-TWO_PI * target[k] / dsp->c);
}

// The state a block carries from sample to sample, into locals and back.
TQ_AUDIO_INLINE run_state load_state(const mydsp *dsp)
{
    run_state st;
    st.w = dsp->w;
    st.phase = dsp->phase;
    st.u0 = dsp->u[0];
    st.u1 = dsp->u[1];
    st.hw0 = dsp->hw[0];
    st.hw1 = dsp->hw[1];
    st.m_a = dsp->m_prev[0];
    st.m_b = dsp->m_prev[1];
    st.q_a = dsp->q[0];
    st.q_b = dsp->q[1];
    return st;
}

TQ_AUDIO_INLINE void save_state(mydsp *dsp, const run_state &st, const float *smooth)
{
    for (int k = 0; k < NSMOOTH; ++k)
        dsp->smooth[k] = flush(smooth[k]);
    dsp->w = st.w;
    dsp->phase = st.phase;
    dsp->u[0] = st.u0;
    dsp->u[1] = st.u1;
    dsp->hw[0] = st.hw0;
    dsp->hw[1] = st.hw1;
    dsp->m_prev[0] = st.m_a;
    dsp->m_prev[1] = st.m_b;
    dsp->q[0] = st.q_a;
    dsp->q[1] = st.q_b;
}

// Settled smoothers (one step changes none of them) stay where they are for the whole
// block: skipping their steps then gives the very same values.
TQ_AUDIO_INLINE bool settled(const float *s, const float *target, float a, float oma)
{
    bool steady = true;
    for (int k = 0; k < NSMOOTH; ++k)
        steady = steady && s[k] * oma + target[k] * a == s[k];
    return steady;
}

// The lanes and the row of settled smoothers s.
TQ_AUDIO_INLINE void settled_lanes(const float *s, param_row *row, v4 *pv, v4 &gd)
{
    memcpy(row[0], s, sizeof row[0]);
    for (int k = 0; k < NSMOOTH; ++k)
        pv[k] = splat(s[k]);
    gd = vclamp(pv[P_DECAY] + 0.15f, 0.25f, 0.5f);
}

// Four samples from a write position that is a multiple of four: with the settled lanes and
// row when steady, else after four smoother steps; one by one when a modulated tap cannot
// take four yet.
TQ_AUDIO_INLINE void group4(mydsp *dsp, run_state &st, bool steady, float *s, const float *target, float a, float oma,
                            v4 *pv, v4 &gd, const param_row *settled, const float *in0, const float *in1, float *out0,
                            float *out1)
{
    alignas(16) param_row rows[4];
    const param_row *use = settled;
    bool done;
    const bool wrap = (st.w & 1023u) == 0;
    if (steady) {
        done = wrap ? step4<true, true>(dsp, st, pv, gd, settled, in0, in1, out0, out1)
                    : step4<true, false>(dsp, st, pv, gd, settled, in0, in1, out0, out1);
    } else {
        smooth4(s, target, a, oma, rows, pv);
        gd = vclamp(pv[P_DECAY] + 0.15f, 0.25f, 0.5f);
        use = rows;
        done = wrap ? step4<false, true>(dsp, st, pv, gd, rows, in0, in1, out0, out1)
                    : step4<false, false>(dsp, st, pv, gd, rows, in0, in1, out0, out1);
    }
    if (!done)
        for (int j = 0; j < 4; ++j)
            step1(dsp, st, use[steady ? 0 : j], in0[j], in1[j], out0 + j, out1 + j);
}


// A power of two, at least MIN_RING, that holds reads reach samples back and the four read
// ahead of them.
uint32_t ring_size(int32_t reach)
{
    uint32_t n = MIN_RING;
    while ((int64_t)n < (int64_t)reach + 8)
        n <<= 1;
    return n;
}

int32_t max_of(std::initializer_list<int32_t> v)
{
    int32_t m = 0;
    for (int32_t x : v)
        m = x > m ? x : m;
    return m;
}

void unmap_lines(mydsp *dsp)
{
    if (!dsp->memory)
        return;
    tq_timeline_pages_unmap(dsp->memory, dsp->memory_bytes);
    dsp->memory = nullptr;
    dsp->memory_bytes = 0;
    memset(&dsp->lines, 0, sizeof dsp->lines);
}

// The lines for the rate's lengths (set before): each ring a power of two that holds its
// longest read, the pre-delay's at its 300 ms and a modulated line's at the deepest
// modulation. False when the memory cannot be had (the processor then has no lines).
bool map_lines(mydsp *dsp)
{
    const float c = dsp->c;
    const int32_t mod = (int32_t)((MOD_BASE_A + MOD_DEPTH_BOUND) * c) + 1;
    const int32_t *ta = dsp->out_tap[0], *tb = dsp->out_tap[1];
    const int32_t tank = max_of({dsp->delay_a, dsp->delay_b, dsp->cross_a + 1, dsp->cross_b + 1, dsp->ap2_len_a, ta[0],
                                 ta[1], ta[2], ta[4], ta[6], tb[0], tb[1], tb[2], tb[4], tb[6]});
    const uint32_t pre_n = ring_size((int32_t)(RANGES[P_PRE_DELAY].hi * 0.001f * c) + 1), mod_n = ring_size(mod);
    const uint32_t tank_n = ring_size(tank), ap2b_n = ring_size(dsp->ap2_len_b);
    const uint32_t da_n = ring_size(max_of({ta[3], tb[5]})), db_n = ring_size(max_of({ta[5], tb[3]}));
    float **slots[] = {&dsp->lines.pre_r, &dsp->lines.pre_l, &dsp->lines.ap_r0, &dsp->lines.ap_r1, &dsp->lines.ap_r2,
                       &dsp->lines.ap_r3, &dsp->lines.ap_l0, &dsp->lines.ap_l1, &dsp->lines.ap_l2, &dsp->lines.ap_l3,
                       &dsp->lines.mod_a, &dsp->lines.mod_b, &dsp->lines.y_a,   &dsp->lines.y_b,   &dsp->lines.a2,
                       &dsp->lines.b2,    &dsp->lines.ap2_a, &dsp->lines.ap2_b, &dsp->lines.d_a,   &dsp->lines.d_b};
    const uint32_t sizes[] = {pre_n, pre_n, 1024,   1024,   4096,   2048,   1024,   1024,   4096, 2048,
                              mod_n, mod_n, tank_n, tank_n, tank_n, tank_n, tank_n, ap2b_n, da_n, db_n};
    size_t floats = 0;
    for (uint32_t n : sizes)
        floats += n + GUARD + PAD;
    unmap_lines(dsp);
    dsp->memory_bytes = floats * sizeof(float);
    // Fresh zero pages that are not brought into memory, which the allocator would touch or
    // recycle dirty; pooled, so that a graph's reverbs cost no system call each.
    dsp->memory = tq_timeline_pages_map(dsp->memory_bytes);
    if (!dsp->memory) {
        dsp->memory_bytes = 0;
        return false;
    }
    float *at = (float *)dsp->memory;
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
        *slots[k] = at;
        at += sizes[k] + GUARD + PAD;
    }
    dsp->lines.pm = pre_n - 1;
    dsp->lines.mm = mod_n - 1;
    dsp->lines.tm = tank_n - 1;
    dsp->lines.bm2 = ap2b_n - 1;
    dsp->lines.dam = da_n - 1;
    dsp->lines.dbm = db_n - 1;
    dsp->written.store(0, std::memory_order_relaxed);
    return true;
}

// Clears the lines and brings their pages into memory: a block that was never written only
// needs its pages, which the system gives in one call where it can. Pages given that way may
// still cost the first access to each of them thousands of cycles (a virtual machine backs
// them only then): one read per page takes that here, not in the first render, whose taps
// reach across all the lines.
void clear_lines(mydsp *dsp)
{
    if (!dsp->memory)
        return;
    if (dsp->written.load(std::memory_order_relaxed)) {
        memset(dsp->memory, 0, dsp->memory_bytes);
        dsp->written.store(0, std::memory_order_relaxed);
        return;
    }
    // Under the address sanitizer the lines' shadow must come in too, which only an
    // instrumented write of each page does.
#if TQ_REVERB_HAVE_MMAP && defined(MADV_POPULATE_WRITE) && !TQ_REVERB_ASAN
    if (madvise(dsp->memory, dsp->memory_bytes, MADV_POPULATE_WRITE) == 0) {
        tq_audio_pages_touch(dsp->memory, dsp->memory_bytes);
        return;
    }
#endif
    volatile unsigned char *v = (unsigned char *)dsp->memory;
    for (size_t at = 0; at < dsp->memory_bytes; at += 4096)
        v[at] = 0;
}

} // namespace

// The processor's own record, zeroed, with its pages in memory; its lines come with the rate
// (instanceConstantsmydsp).
mydsp *newmydsp(void)
{
    return (mydsp *)tq_audio_zeroed_alloc(sizeof(mydsp));
}

void deletemydsp(mydsp *dsp)
{
    if (!dsp)
        return;
    unmap_lines(dsp);
    free(dsp);
}

int getNumInputsmydspSIG0(void)
{
    return 0;
}

int getNumOutputsmydspSIG0(void)
{
    return 1;
}

void classInitmydsp(int)
{
    // Filled once: a reverb created while another renders must not rewrite the table under it.
    static const bool filled = [] {
        for (int i = 0; i < SINE_SIZE; ++i)
            sine_table[i] = sinf((float)i * 9.58738e-5f);
        return true;
    }();
    (void)filled;
}

void instanceConstantsmydsp(mydsp *dsp, int sample_rate)
{
    dsp->sample_rate = sample_rate;
    const float c = clampf((float)sample_rate, 1.0f, MAX_RATE);
    dsp->c = c;
    // Below 44.1 frames per second the step would overshoot: the smoother then jumps.
    dsp->a = clampf(44.1f / c, 0.0f, 1.0f);
    const int32_t xf = (int32_t)(0.01f * c);
    dsp->l = 1.0f / (float)(xf < 1 ? 1 : xf);
    const float ap_r[4] = {0.0046282047f, 0.0037031686f, 0.013116831f, 0.009028259f};
    const float ap_l[4] = {0.0049144854f, 0.00348745f, 0.012352743f, 0.009586708f};
    bool by_four = true;
    for (int k = 0; k < 4; ++k) {
        dsp->ap_len[0][k] = length_n(ap_r[k], c);
        dsp->ap_len[1][k] = length_n(ap_l[k], c);
        by_four = by_four && dsp->ap_len[0][k] >= 4 && dsp->ap_len[1][k] >= 4;
    }
    dsp->delay_a = length_t(0.14169551f, c);
    dsp->delay_b = length_t(0.14962535f, c);
    dsp->ap2_len_a = length_n(0.08924431f, c);
    dsp->ap2_len_b = length_n(0.06048184f, c);
    dsp->cross_a = length_t(0.10628003f, c);
    dsp->cross_b = length_t(0.1249958f, c);
    const float t0[7] = {0.008937872f, 0.099929437f, 0.067067638f, 0.064278752f,
                         0.066866033f, 0.006283391f, 0.035818689f};
    const float t1[7] = {0.011861160f, 0.121870905f, 0.089815527f, 0.041262053f,
                         0.070931755f, 0.011256342f, 0.0040657236f};
    for (int k = 0; k < 7; ++k) {
        dsp->out_tap[0][k] = length_t(t0[k], c);
        dsp->out_tap[1][k] = length_t(t1[k], c);
    }
    // The loops through the second allpasses, from half B into half A, and through the
    // modulated lines at their shortest for the deepest modulation, 10 ms (a tap still fading
    // in from its initial length 0 is caught group by group, see plan_ok).
    by_four = by_four && dsp->ap2_len_a >= 4 && dsp->ap2_len_b >= 4 && dsp->cross_a + 1 >= 4;
    by_four = by_four && mod_length(MOD_BASE_A, MOD_DEPTH_BOUND, -1.0f, c) >= 3 &&
              mod_length(MOD_BASE_B, MOD_DEPTH_BOUND, -1.0f, c) >= 3;
    // The LFO steps less than a cycle per sample (10 Hz at most).
    by_four = by_four && 10.0f / c < 0.5f;
    dsp->by_four = by_four;
    map_lines(dsp);
}

void instanceResetUserInterfacemydsp(mydsp *dsp)
{
    for (int i = 0; i < TQ_AUDIO_FVERB_NUM_PARAMS; ++i)
        dsp->params[i].store(INITIAL[i], std::memory_order_relaxed);
}

namespace {

// Everything but the lines.
void clear_state(mydsp *dsp)
{
    memset(dsp->smooth, 0, sizeof dsp->smooth);
    dsp->phase = 0.0f;
    dsp->w = 0;
    memset(dsp->u, 0, sizeof dsp->u);
    memset(dsp->hw, 0, sizeof dsp->hw);
    memset(dsp->m_prev, 0, sizeof dsp->m_prev);
    memset(dsp->q, 0, sizeof dsp->q);
    memset(dsp->tap, 0, sizeof dsp->tap);
}

} // namespace

void instanceClearmydsp(mydsp *dsp)
{
    clear_state(dsp);
    clear_lines(dsp);
}

void instanceInitmydsp(mydsp *dsp, int sample_rate)
{
    instanceConstantsmydsp(dsp, sample_rate);
    instanceResetUserInterfacemydsp(dsp);
    instanceClearmydsp(dsp);
}

void initmydsp(mydsp *dsp, int sample_rate)
{
    classInitmydsp(sample_rate);
    instanceInitmydsp(dsp, sample_rate);
}

int getSampleRatemydsp(mydsp *dsp)
{
    return dsp->sample_rate;
}

int getNumInputsmydsp(mydsp *)
{
    return 2;
}

int getNumOutputsmydsp(mydsp *)
{
    return 2;
}

void computemydsp(mydsp *dsp, int count, float **inputs, float **outputs)
{
    if (count < 1 || !dsp->memory)
        return;
    dsp->written.store(1, std::memory_order_relaxed);
    denormal_guard guard;
    const float a = dsp->a;
    const float oma = 1.0f - a;

    alignas(16) float target[NSMOOTH] = {};
    block_targets(dsp, target);

    alignas(16) float s[NSMOOTH];
    memcpy(s, dsp->smooth, sizeof s);
    const bool steady = settled(s, target, a, oma);

    run_state st = load_state(dsp);
    const float *in0 = inputs[0];
    const float *in1 = inputs[1];
    float *out0 = outputs[0];
    float *out1 = outputs[1];

    // While the smoothers are settled the lanes stay the same for the whole block.
    v4 pv[NSMOOTH] = {};
    v4 gd = {};
    alignas(16) param_row row[1];
    if (steady)
        settled_lanes(s, row, pv, gd);

    int i = 0;
    while (i < count) {
        // Groups of four start on a write position that is a multiple of four, so that their
        // writes never straddle a ring's end.
        if (dsp->by_four && (st.w & 3u) == 0 && count - i >= 4) {
            group4(dsp, st, steady, s, target, a, oma, pv, gd, row, in0 + i, in1 + i, out0 + i, out1 + i);
            i += 4;
            continue;
        }
        if (!steady)
            smooth_step(s, target, a, oma);
        step1(dsp, st, s, in0[i], in1[i], out0 + i, out1 + i);
        ++i;
    }

    save_state(dsp, st, s);
}

namespace {

// One sample's modulation as step1 moves it: the LFO and both modulated taps' crossfades.
inline void modulate1(mydsp *dsp, run_state &st, const float *p)
{
    const float c = dsp->c;
    float sa, sb;
    lfo_step(st.phase, p[P_MOD_FREQ], 1.0f / c, &sa, &sb);
    uint32_t r1, r2;
    xfade_step(dsp->tap[0], mod_length(MOD_BASE_A, p[P_MOD_DEPTH], sa, c), dsp->l, &r1, &r2);
    xfade_step(dsp->tap[1], mod_length(MOD_BASE_B, p[P_MOD_DEPTH], sb, c), dsp->l, &r1, &r2);
    ++st.w;
}

// What computemydsp does with count frames of silence entering an empty tank: every sample it
// would write into the lines is +0, which they hold already, and so is every output, which
// leaves the buffers as they are. What shapes the later output moves on exactly as there, in
// the same steps: the smoothers, the LFO, the modulated taps' crossfades and the write
// position.
void advance_empty(mydsp *dsp, int count)
{
    if (count < 1 || !dsp->memory)
        return;
    denormal_guard guard;
    const float a = dsp->a;
    const float oma = 1.0f - a;
    alignas(16) float target[NSMOOTH] = {};
    block_targets(dsp, target);
    alignas(16) float s[NSMOOTH];
    memcpy(s, dsp->smooth, sizeof s);
    const bool steady = settled(s, target, a, oma);
    run_state st = load_state(dsp);
    v4 pv[NSMOOTH] = {};
    v4 gd = {};
    alignas(16) param_row row[1];
    if (steady)
        settled_lanes(s, row, pv, gd);
    int i = 0;
    while (i < count) {
        if (dsp->by_four && (st.w & 3u) == 0 && count - i >= 4) {
            tap_plan pa, pb;
            if (steady) {
                plan_modulation4<true, false>(dsp, st, pv, row, pa, pb);
            } else {
                alignas(16) param_row rows[4];
                smooth4(s, target, a, oma, rows, pv);
                plan_modulation4<false, false>(dsp, st, pv, rows, pa, pb);
            }
            st.w += 4;
            i += 4;
            continue;
        }
        if (!steady)
            smooth_step(s, target, a, oma);
        modulate1(dsp, st, s);
        ++i;
    }
    save_state(dsp, st, s);
}

tq_audio_fverb_plugin *as_fverb(tq_timeline_component *c)
{
    return reinterpret_cast<tq_audio_fverb_plugin *>(c);
}

mydsp *dsp_of(tq_timeline_component *c)
{
    return (mydsp *)as_fverb(c)->plugin.implementation;
}

// Whether the tank holds nothing: its lines unwritten since they were last cleared, and its
// filters at rest.
bool tank_empty(const mydsp *dsp)
{
    if (dsp->written.load(std::memory_order_relaxed))
        return false;
    const float state[] = {dsp->u[0],      dsp->u[1],      dsp->hw[0], dsp->hw[1],
                           dsp->m_prev[0], dsp->m_prev[1], dsp->q[0],  dsp->q[1]};
    uint32_t bits = 0;
    for (float v : state) {
        uint32_t b;
        memcpy(&b, &v, sizeof b);
        bits |= b;
    }
    return bits == 0;
}

// Whether every sample of the block is +0 (a negative zero would travel through the tank with
// its sign, so it does not count).
bool silent(float *const *B, uint32_t channels, uint32_t frames)
{
    uint32_t bits = 0;
    for (uint32_t c = 0; c < channels && c < 2; ++c)
        for (uint32_t i = 0; i < frames; ++i) {
            uint32_t b;
            memcpy(&b, &B[c][i], sizeof b);
            bits |= b;
        }
    return bits == 0;
}

int fverb_render_(tq_audio_plugin *plugin, uint32_t frames, uint32_t channels, float **B, double)
{
    tq_audio_fverb_plugin *fv = reinterpret_cast<tq_audio_fverb_plugin *>(plugin);
    mydsp *dsp = (mydsp *)plugin->implementation;
    if (!dsp || !B || channels < 1 || !fv->copies || fv->copy_frames < 1)
        return 0;
    // Silence into an empty tank gives silence out and leaves the lines as they are: a graph
    // that has just taken a role (its first notes still on their way) reads and writes none
    // of the lines' 0.4 MB, which its first block would meet cold, and a reverb nothing has
    // reached yet costs a little arithmetic a block.
    const bool empty = tank_empty(dsp) && silent(B, channels, frames);
    float *scratch_in[2] = {fv->copies[0], fv->copies[1]};
    // A mono channel feeds both inputs and keeps the first output.
    if (channels < 2)
        scratch_in[1] = fv->copies[0];
    uint32_t done = 0;
    // The copies hold copy_frames: a longer call (after a refused size change) goes in pieces.
    while (done < frames) {
        const uint32_t m = frames - done < fv->copy_frames ? frames - done : fv->copy_frames;
        if (empty) {
            advance_empty(dsp, (int)m);
            done += m;
            continue;
        }
        memcpy(fv->copies[0], B[0] + done, sizeof(float) * m);
        if (channels >= 2)
            memcpy(fv->copies[1], B[1] + done, sizeof(float) * m);
        float *outs[2] = {B[0] + done, channels >= 2 ? B[1] + done : fv->copies[1]};
        computemydsp(dsp, (int)m, scratch_in, outs);
        done += m;
    }
    return 0;
}

namespace {

// A reverb that never rendered starts its two modulated taps at the lengths its modulation
// asks for now, rather than fading them in from length 0 over the first 10 ms: while a tap
// reads that close behind the write position, every sample goes one by one, which made the
// first blocks of a new graph cost several times a steady one. Its lines hold nothing yet,
// so the tank sounds the same either way.
void start_taps(mydsp *dsp)
{
    const float base[2] = {MOD_BASE_A, MOD_BASE_B};
    // As the render's wanted lengths: a cosine for half A, a sine for half B.
    const float phase[2] = {dsp->phase + 0.25f, dsp->phase};
    for (int k = 0; k < 2; ++k) {
        const float p = phase[k] - std::floor(phase[k]);
        const float sine = sine_table[(int32_t)(p * 65536.0f) & (SINE_SIZE - 1)];
        const int32_t d = mod_length(base[k], dsp->smooth[P_MOD_DEPTH], sine, dsp->c);
        dsp->tap[k] = xfade_tap{d, d, 0.0f, 0.0f};
    }
}

// The filters' states emptied; the settings, their smoothers, the LFO and the modulated taps
// go on as they were, so the reverb sounds as before once fed again.
void clear_filters(mydsp *dsp)
{
    memset(dsp->u, 0, sizeof dsp->u);
    memset(dsp->hw, 0, sizeof dsp->hw);
    memset(dsp->m_prev, 0, sizeof dsp->m_prev);
    memset(dsp->q, 0, sizeof dsp->q);
}

} // namespace

// A reset empties the tank: after a reset nothing of what played before rings on (what the
// reset lets finish, a sampler's release, feeds it afresh). A tank that holds nothing is left
// alone, so the reset of a reverb that never played brings none of its lines into memory.
void fverb_reset_(tq_audio_unit *unit)
{
    mydsp *dsp = (mydsp *)reinterpret_cast<tq_audio_plugin *>(unit)->implementation;
    if (!dsp || !dsp->written.load(std::memory_order_relaxed))
        return;
    clear_filters(dsp);
    clear_lines(dsp);
}

// The tank and the filters' states emptied at once, and the lines in memory.
void fverb_silence_(tq_audio_unit *unit)
{
    mydsp *dsp = (mydsp *)reinterpret_cast<tq_audio_plugin *>(unit)->implementation;
    if (!dsp)
        return;
    clear_filters(dsp);
    if (dsp->w == 0 && !dsp->written.load(std::memory_order_relaxed))
        start_taps(dsp);
    clear_lines(dsp);
}

void fverb_deinit_(tq_audio_plugin *plugin)
{
    tq_audio_fverb_plugin *fv = reinterpret_cast<tq_audio_fverb_plugin *>(plugin);
    tq_audio_buffer_free(fv->copies, fv->copy_count);
    fv->copies = nullptr;
    fv->copy_count = 0;
    fv->copy_frames = 0;
    deletemydsp((mydsp *)plugin->implementation);
    plugin->implementation = nullptr;
}

int fverb_block_size_changed_(tq_audio_unit *unit, uint32_t size)
{
    tq_audio_fverb_plugin *fv = reinterpret_cast<tq_audio_fverb_plugin *>(unit);
    if (size > (uint32_t)INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    int err = 0;
    float **copies = tq_audio_buffer_alloc(2, (int)size, &err);
    if (!copies)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_audio_buffer_free(fv->copies, fv->copy_count);
    fv->copies = copies;
    fv->copy_count = 2;
    fv->copy_frames = size > 0 ? size : 1;
    return 0;
}

// A value as it is stored: as set, but NaN gives the declared range's lower end and an
// infinity the end on its side.
double as_stored(int i, double v)
{
    const range r = RANGES[(size_t)i];
    if (std::isnan(v))
        return r.lo;
    if (std::isinf(v))
        return v > 0.0 ? r.hi : r.lo;
    return v;
}

} // namespace

int tq_audio_fverb_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    if (i < 0 || i >= TQ_AUDIO_FVERB_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    mydsp *dsp = dsp_of(c);
    if (!dsp)
        return TQ_TIMELINE_ERR_GENERIC;
    return tq_timeline_param_put_f64(buf, size, dsp->params[i].load(std::memory_order_relaxed));
}

int tq_audio_fverb_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    if (i < 0 || i >= TQ_AUDIO_FVERB_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    mydsp *dsp = dsp_of(c);
    if (!dsp)
        return TQ_TIMELINE_ERR_GENERIC;
    double v = 0.0;
    if (tq_timeline_param_get_f64(buf, size, &v) < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    dsp->params[i].store(as_stored(i, v), std::memory_order_relaxed);
    return 0;
}

int tq_audio_fverb_init(tq_audio_fverb_plugin *fv, uint32_t block_size, double sample_rate)
{
    tq_audio_plugin *plugin = &fv->plugin;
    int rc = tq_audio_plugin_init(plugin);
    if (rc < 0)
        return rc;
    if (block_size > (uint32_t)INT32_MAX) {
        tq_audio_unit_deinit(&plugin->unit);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    fv->copies = tq_audio_buffer_alloc(2, (int)block_size, &rc);
    if (!fv->copies) {
        tq_audio_unit_deinit(&plugin->unit);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    fv->copy_count = 2;
    fv->copy_frames = block_size > 0 ? block_size : 1;
    tq_audio_unit &unit = plugin->unit;
    unit.component.kind = TQ_TIMELINE_COMPONENT_KIND_REVERB;
    unit.component.ops.get_param_value = tq_audio_fverb_get_param_value_;
    unit.component.ops.set_param_value = tq_audio_fverb_set_param_value_;
    rc = tq_timeline_component_use_table(&unit.component, tq_audio_fverb_param_info_, TQ_AUDIO_FVERB_NUM_PARAMS);
    if (rc < 0) {
        fverb_deinit_(plugin);
        tq_audio_unit_deinit(&unit);
        return rc;
    }
    strcpy(unit.name, "fverb");
    unit.sample_rate = sample_rate;
    unit.block_size = block_size;
    mydsp *dsp = newmydsp();
    if (!dsp) {
        fverb_deinit_(plugin);
        tq_audio_unit_deinit(&unit);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    // initmydsp, less clearing the lines: they come zeroed and stay out of memory until the
    // reverb is silenced for its first use (tq_audio_unit_silence), so a loaded track that
    // never plays does not hold them.
    const int rate = tq_timeline_double_to_i32(sample_rate);
    classInitmydsp(rate);
    instanceConstantsmydsp(dsp, rate);
    if (!dsp->memory) {
        deletemydsp(dsp);
        fverb_deinit_(plugin);
        tq_audio_unit_deinit(&unit);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    instanceResetUserInterfacemydsp(dsp);
    clear_state(dsp);
    plugin->implementation = dsp;
    plugin->ops.render = fverb_render_;
    plugin->ops.deinit = fverb_deinit_;
    unit.ops.reset = fverb_reset_;
    unit.ops.silence = fverb_silence_;
    unit.ops.block_size_changed = fverb_block_size_changed_;
    return 0;
}
