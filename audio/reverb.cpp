#include "audio/reverb.h"

#include <atomic>
#include <initializer_list>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define TQ_REVERB_HAVE_MXCSR 1
#endif

#include "foundation/convert.h"
#include "foundation/status.h"

namespace {

constexpr int SINE_SIZE = 65536;
constexpr float TWO_PI = 6.283185307179586f;
constexpr float MAX_RATE = 192000.0f;

// Sizes (powers of two) of the delay lines.
constexpr uint32_t PRE_SIZE = 131072;
constexpr uint32_t MOD_SIZE = 131072;
constexpr uint32_t TANK_SIZE = 32768;
constexpr uint32_t AP2B_SIZE = 16384;
constexpr uint32_t DA_SIZE = 16384;
constexpr uint32_t DB_SIZE = 8192;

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

struct range {
    float lo, hi;
};

// The declared ranges; the processing clamps every value into them.
constexpr range RANGES[TQ_AUDIO_FVERB_NUM_PARAMS] = {
    {0, 100}, {0, 100}, {0, 100},     {0, 100},    {0, 300},   {1, 20000},    {1, 1000},
    {0, 100}, {0, 100}, {0, 100},     {0, 10},     {0.009f, 10}, {10, 20000},
};

constexpr float INITIAL[TQ_AUDIO_FVERB_NUM_PARAMS] = {100, 50, 50, 100, 0, 10000, 100, 75, 62.5f, 70, 0.5f, 1.0f, 5500};

constexpr tq_timeline_param_info float_param(const char *name, double min, double max, double def)
{
    tq_timeline_param_info p{};
    p.type = TQ_TIMELINE_PARAM_TYPE_FLOAT;
    for (int k = 0; k < TQ_TIMELINE_PARAM_NAME_SIZE - 1 && name[k]; ++k)
        p.name[k] = name[k];
    p.value.f.min = min;
    p.value.f.max = max;
    p.value.f.def = def;
    return p;
}

const tq_timeline_param_info tq_audio_fverb_param_info_[TQ_AUDIO_FVERB_NUM_PARAMS] = {
    float_param("dry", 0, 100, 0),
    float_param("wet", 0, 100, 100),
    float_param("decay", 0, 100, 80),
    float_param("input amount", 0, 100, 100),
    float_param("pre delay", 0, 300, 0),
    float_param("input lowpass cutoff", 1, 20000, 10000),
    float_param("input highpass cutoff", 1, 1000, 100),
    float_param("input diffusion 1", 0, 100, 75),
    float_param("input diffusion 2", 0, 100, 62.5),
    float_param("tail density", 0, 100, 70),
    float_param("modulator depth", 0, 10, 0.25),
    float_param("modulator frequency", 0.009, 10, 0.3),
    float_param("damping", 10, 20000, 5500),
};

// Clamps into lo .. hi; NaN gives lo.
inline float clampf(float v, float lo, float hi)
{
    return v > lo ? (v < hi ? v : hi) : lo;
}

// Crossfading modulated tap: a change of length is taken up by the idle tap and faded in.
struct xfade_tap {
    int32_t d1, d2;
    float x, s;
};

// The delay lines. The tank halves' delay lines double as the output taps' lines (they
// would hold the same contents).
// Every line is written at the same position of its ring each sample. Were their starts all
// multiples of 4 KiB apart, those writes would fall into one cache set and evict each other
// every sample; the pads stagger the starts across the sets.
#define TQ_REVERB_PAD(n) float pad_##n[80]
struct lines_t {
    float pre_r[PRE_SIZE];
    TQ_REVERB_PAD(0);
    float pre_l[PRE_SIZE];
    TQ_REVERB_PAD(1);
    float ap_r0[1024];
    TQ_REVERB_PAD(2);
    float ap_r1[1024];
    TQ_REVERB_PAD(3);
    float ap_r2[4096];
    TQ_REVERB_PAD(4);
    float ap_r3[2048];
    TQ_REVERB_PAD(5);
    float ap_l0[1024];
    TQ_REVERB_PAD(6);
    float ap_l1[1024];
    TQ_REVERB_PAD(7);
    float ap_l2[4096];
    TQ_REVERB_PAD(8);
    float ap_l3[2048];
    TQ_REVERB_PAD(9);
    float mod_a[MOD_SIZE];
    TQ_REVERB_PAD(10);
    float mod_b[MOD_SIZE];
    TQ_REVERB_PAD(11);
    float y_a[TANK_SIZE];
    TQ_REVERB_PAD(12);
    float y_b[TANK_SIZE];
    TQ_REVERB_PAD(13);
    float a2[TANK_SIZE];
    TQ_REVERB_PAD(14);
    float b2[TANK_SIZE];
    TQ_REVERB_PAD(15);
    float ap2_a[TANK_SIZE];
    TQ_REVERB_PAD(16);
    float ap2_b[AP2B_SIZE];
    TQ_REVERB_PAD(17);
    float d_a[DA_SIZE];
    TQ_REVERB_PAD(18);
    float d_b[DB_SIZE];
};

} // namespace

struct mydsp {
    int sample_rate;
    float c;
    std::atomic<float> params[TQ_AUDIO_FVERB_NUM_PARAMS];
    float smooth[TQ_AUDIO_FVERB_NUM_PARAMS];

    // Constants of the rate.
    float a;  // smoothing step
    float l;  // crossfade step of the modulated taps
    int32_t ap_len[2][4]; // input allpasses: [0] the chain fed by input 1, [1] by input 0
    int32_t delay_a, delay_b;     // tank delays (taps)
    int32_t ap2_len_a, ap2_len_b; // second allpasses of the tank halves
    int32_t cross_a, cross_b;     // taps feeding one half from the other (before the + 1)
    int32_t out_tap[2][7];

    // State.
    float phase;
    uint32_t w; // shared write position
    float u[2], hw[2]; // input lowpass and highpass states, [0] input 1, [1] input 0
    float m_prev[2];   // modulated taps' previous outputs, [0] half A, [1] half B
    float q[2];        // damping states
    xfade_tap tap[2];

    lines_t lines;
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

inline float diffuse(float *line, uint32_t mask, uint32_t w, int32_t n, float g, float in)
{
    const float vd = line[(w - (uint32_t)n) & mask];
    const float v = in - g * vd;
    line[w & mask] = v;
    return g * v + vd;
}

inline float xfade(xfade_tap &t, const float *line, uint32_t w, int32_t d, float l)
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
    const uint32_t r1 = (uint32_t)(t.d1 < 0 ? 0 : (t.d1 > 65536 ? 65536 : t.d1));
    const uint32_t r2 = (uint32_t)(t.d2 < 0 ? 0 : (t.d2 > 65536 ? 65536 : t.d2));
    return (1.0f - xn) * line[(w - r1) & (MOD_SIZE - 1)] + xn * line[(w - r2) & (MOD_SIZE - 1)];
}

// Denormals in the feedback paths would make the cost jump while a tail decays: the processor
// runs with flush-to-zero and denormals-are-zero where the machine has them.
struct denormal_guard {
#ifdef TQ_REVERB_HAVE_MXCSR
    unsigned saved;
    denormal_guard() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8040u); }
    ~denormal_guard() { _mm_setcsr(saved); }
#endif
};

#ifndef TQ_REVERB_HAVE_MXCSR
inline float flush(float v)
{
    return std::fabs(v) < 1e-30f ? 0.0f : v;
}
#else
inline float flush(float v)
{
    return v;
}
#endif

} // namespace

mydsp *newmydsp(void)
{
    return (mydsp *)calloc(1, sizeof(mydsp));
}

void deletemydsp(mydsp *dsp)
{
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
    for (int k = 0; k < 4; ++k) {
        dsp->ap_len[0][k] = length_n(ap_r[k], c);
        dsp->ap_len[1][k] = length_n(ap_l[k], c);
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
}

void instanceResetUserInterfacemydsp(mydsp *dsp)
{
    for (int i = 0; i < TQ_AUDIO_FVERB_NUM_PARAMS; ++i)
        dsp->params[i].store(INITIAL[i], std::memory_order_relaxed);
}

void instanceClearmydsp(mydsp *dsp)
{
    memset(dsp->smooth, 0, sizeof dsp->smooth);
    dsp->phase = 0.0f;
    dsp->w = 0;
    memset(dsp->u, 0, sizeof dsp->u);
    memset(dsp->hw, 0, sizeof dsp->hw);
    memset(dsp->m_prev, 0, sizeof dsp->m_prev);
    memset(dsp->q, 0, sizeof dsp->q);
    memset(dsp->tap, 0, sizeof dsp->tap);
    memset(&dsp->lines, 0, sizeof dsp->lines);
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
    if (count < 1)
        return;
    denormal_guard guard;
    const float c = dsp->c;
    const float a = dsp->a;
    const float oma = 1.0f - a;

    // Targets, once per block; the cutoffs become poles here and are smoothed as poles.
    float target[TQ_AUDIO_FVERB_NUM_PARAMS];
    for (int k = 0; k < TQ_AUDIO_FVERB_NUM_PARAMS; ++k)
        target[k] = clampf(dsp->params[k].load(std::memory_order_relaxed), RANGES[k].lo, RANGES[k].hi);
    for (int k : {P_DRY, P_WET, P_DECAY, P_AMOUNT, P_DIFFUSION1, P_DIFFUSION2, P_DENSITY})
        target[k] *= 0.01f;
    target[P_PRE_DELAY] *= 0.001f;
    target[P_MOD_DEPTH] *= 0.001f;
    for (int k : {P_LOWPASS, P_HIGHPASS, P_DAMPING})
        target[k] = expf(-TWO_PI * target[k] / c);

    float s[TQ_AUDIO_FVERB_NUM_PARAMS];
    memcpy(s, dsp->smooth, sizeof s);
    // Settled smoothers (one step changes none of them) stay where they are for the whole
    // block: skipping their steps then gives the very same values.
    bool steady = true;
    for (int k = 0; k < TQ_AUDIO_FVERB_NUM_PARAMS; ++k)
        steady = steady && s[k] * oma + target[k] * a == s[k];
    uint32_t w = dsp->w;
    float phase = dsp->phase;
    float u0 = dsp->u[0], u1 = dsp->u[1], hw0 = dsp->hw[0], hw1 = dsp->hw[1];
    float m_a = dsp->m_prev[0], m_b = dsp->m_prev[1];
    float q_a = dsp->q[0], q_b = dsp->q[1];
    const float inv_c = 1.0f / c;
    const float l = dsp->l;
    const int32_t *apr = dsp->ap_len[0];
    const int32_t *apl = dsp->ap_len[1];
    const int32_t *ta = dsp->out_tap[0];
    const int32_t *tb = dsp->out_tap[1];
    constexpr uint32_t PM = PRE_SIZE - 1, TM = TANK_SIZE - 1, MM = MOD_SIZE - 1;
    const float *in0 = inputs[0];
    const float *in1 = inputs[1];
    float *out0 = outputs[0];
    float *out1 = outputs[1];

    for (int i = 0; i < count; ++i) {
        const float x0 = in0[i];
        const float x1 = in1[i];
        if (!steady)
            for (int k = 0; k < TQ_AUDIO_FVERB_NUM_PARAMS; ++k)
                s[k] = s[k] * oma + target[k] * a;
        const float dry = s[P_DRY], wet = s[P_WET], decay = s[P_DECAY], amount = s[P_AMOUNT];
        const float lp = s[P_LOWPASS], hp = s[P_HIGHPASS], g1 = s[P_DIFFUSION1], g2 = s[P_DIFFUSION2];
        const float dens = s[P_DENSITY], depth = s[P_MOD_DEPTH], pd = s[P_DAMPING];
        const float gd = clampf(decay + 0.15f, 0.25f, 0.5f);

        // Pre-delay.
        dsp->lines.pre_r[w & PM] = x1 * amount;
        dsp->lines.pre_l[w & PM] = x0 * amount;
        const uint32_t pre = (uint32_t)clampf(s[P_PRE_DELAY] * c, 0.0f, 65536.0f);
        const float pr = dsp->lines.pre_r[(w - pre) & PM];
        const float pl = dsp->lines.pre_l[(w - pre) & PM];

        // Input lowpass and highpass.
        u0 = flush(lp * u0 + pr);
        float hwn = (1.0f - lp) * u0 + hp * hw0;
        const float fr = (1.0f + hp) * 0.5f * (hwn - hw0);
        hw0 = flush(hwn);
        u1 = flush(lp * u1 + pl);
        hwn = (1.0f - lp) * u1 + hp * hw1;
        const float fl = (1.0f + hp) * 0.5f * (hwn - hw1);
        hw1 = flush(hwn);

        // Input diffusers.
        float dr = diffuse(dsp->lines.ap_r0, 1023, w, apr[0], g1, fr);
        dr = diffuse(dsp->lines.ap_r1, 1023, w, apr[1], g1, dr);
        dr = diffuse(dsp->lines.ap_r2, 4095, w, apr[2], g2, dr);
        dr = diffuse(dsp->lines.ap_r3, 2047, w, apr[3], g2, dr);
        float dl = diffuse(dsp->lines.ap_l0, 1023, w, apl[0], g1, fl);
        dl = diffuse(dsp->lines.ap_l1, 1023, w, apl[1], g1, dl);
        dl = diffuse(dsp->lines.ap_l2, 4095, w, apl[2], g2, dl);
        dl = diffuse(dsp->lines.ap_l3, 2047, w, apl[3], g2, dl);

        // LFO.
        // The frequency is at least 0.009 Hz, so the phase never goes negative and truncation
        // is the floor (without a library call per sample).
        phase += s[P_MOD_FREQ] * inv_c;
        phase -= (float)(int32_t)phase;
        float ph = phase + 0.25f;
        ph -= (float)(int32_t)ph;
        const float sa = sine_table[(uint32_t)(int32_t)(ph * 65536.0f) & (SINE_SIZE - 1)];
        const float sb = sine_table[(uint32_t)(int32_t)(phase * 65536.0f) & (SINE_SIZE - 1)];

        // Tank half A.
        {
            const float in = dr + decay * dsp->lines.b2[(w - (uint32_t)dsp->cross_a - 1u) & TM];
            const float v = in + dens * m_a;
            const float y = m_a - dens * v;
            dsp->lines.mod_a[w & MM] = v;
            const int32_t want = (int32_t)clampf((0.030509727f + depth * sa) * c, 0.0f, 65537.0f) - 1;
            m_a = xfade(dsp->tap[0], dsp->lines.mod_a, w, want, l);
            dsp->lines.y_a[w & TM] = y;
            const float z = dsp->lines.y_a[(w - (uint32_t)dsp->delay_a) & TM];
            q_a = flush(pd * q_a + z);
            const float damped = (1.0f - pd) * q_a;
            dsp->lines.d_a[w & (DA_SIZE - 1)] = damped;
            const float e = dsp->lines.ap2_a[(w - (uint32_t)dsp->ap2_len_a) & TM];
            const float h = decay * damped + gd * e;
            dsp->lines.ap2_a[w & TM] = h;
            dsp->lines.a2[w & TM] = e - gd * h;
        }
        // Tank half B.
        {
            const float in = dl + decay * dsp->lines.a2[(w - (uint32_t)dsp->cross_b - 1u) & TM];
            const float v = in + dens * m_b;
            const float y = m_b - dens * v;
            dsp->lines.mod_b[w & MM] = v;
            const int32_t want = (int32_t)clampf((0.025603978f + depth * sb) * c, 0.0f, 65537.0f) - 1;
            m_b = xfade(dsp->tap[1], dsp->lines.mod_b, w, want, l);
            dsp->lines.y_b[w & TM] = y;
            const float z = dsp->lines.y_b[(w - (uint32_t)dsp->delay_b) & TM];
            q_b = flush(pd * q_b + z);
            const float damped = (1.0f - pd) * q_b;
            dsp->lines.d_b[w & (DB_SIZE - 1)] = damped;
            const float e = dsp->lines.ap2_b[(w - (uint32_t)dsp->ap2_len_b) & (AP2B_SIZE - 1)];
            const float h = decay * damped + gd * e;
            dsp->lines.ap2_b[w & (AP2B_SIZE - 1)] = h;
            dsp->lines.b2[w & TM] = e - gd * h;
        }

        const float *ya = dsp->lines.y_a, *yb = dsp->lines.y_b, *a2 = dsp->lines.a2, *b2 = dsp->lines.b2;
        const float *da = dsp->lines.d_a, *db = dsp->lines.d_b;
        const float o0 = ya[(w - ta[0]) & TM] + ya[(w - ta[1]) & TM] + a2[(w - ta[2]) & TM] -
                         da[(w - ta[3]) & (DA_SIZE - 1)] - yb[(w - ta[4]) & TM] - db[(w - ta[5]) & (DB_SIZE - 1)] -
                         b2[(w - ta[6]) & TM];
        const float o1 = yb[(w - tb[0]) & TM] + yb[(w - tb[1]) & TM] + b2[(w - tb[2]) & TM] -
                         db[(w - tb[3]) & (DB_SIZE - 1)] - ya[(w - tb[4]) & TM] - da[(w - tb[5]) & (DA_SIZE - 1)] -
                         a2[(w - tb[6]) & TM];
        out0[i] = x0 * dry + wet * 0.6f * o0;
        out1[i] = x1 * dry + wet * 0.6f * o1;
        ++w;
    }

    for (int k = 0; k < TQ_AUDIO_FVERB_NUM_PARAMS; ++k)
        dsp->smooth[k] = flush(s[k]);
    dsp->w = w;
    dsp->phase = phase;
    dsp->u[0] = u0;
    dsp->u[1] = u1;
    dsp->hw[0] = hw0;
    dsp->hw[1] = hw1;
    dsp->m_prev[0] = m_a;
    dsp->m_prev[1] = m_b;
    dsp->q[0] = q_a;
    dsp->q[1] = q_b;
}

namespace {

tq_audio_fverb_plugin *as_fverb(tq_timeline_component *c)
{
    return reinterpret_cast<tq_audio_fverb_plugin *>(c);
}

mydsp *dsp_of(tq_timeline_component *c)
{
    return (mydsp *)as_fverb(c)->plugin.implementation;
}

int fverb_render_(tq_audio_plugin *plugin, uint32_t frames, uint32_t channels, float **B, double)
{
    tq_audio_fverb_plugin *fv = reinterpret_cast<tq_audio_fverb_plugin *>(plugin);
    mydsp *dsp = (mydsp *)plugin->implementation;
    if (!dsp || !B || channels < 1 || !fv->copies || fv->copy_frames < 1)
        return 0;
    float *scratch_in[2] = {fv->copies[0], fv->copies[1]};
    // A mono channel feeds both inputs and keeps the first output.
    if (channels < 2)
        scratch_in[1] = fv->copies[0];
    uint32_t done = 0;
    // The copies hold copy_frames: a longer call (after a refused size change) goes in pieces.
    while (done < frames) {
        const uint32_t m = frames - done < fv->copy_frames ? frames - done : fv->copy_frames;
        memcpy(fv->copies[0], B[0] + done, sizeof(float) * m);
        if (channels >= 2)
            memcpy(fv->copies[1], B[1] + done, sizeof(float) * m);
        float *outs[2] = {B[0] + done, channels >= 2 ? B[1] + done : fv->copies[1]};
        computemydsp(dsp, (int)m, scratch_in, outs);
        done += m;
    }
    return 0;
}

void fverb_reset_(tq_audio_unit *)
{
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

float to_f32(double v)
{
    if (v > (double)FLT_MAX)
        return FLT_MAX;
    if (v < -(double)FLT_MAX)
        return -FLT_MAX;
    return (float)v;
}

} // namespace

int tq_audio_fverb_get_num_params_(tq_timeline_component *)
{
    return TQ_AUDIO_FVERB_NUM_PARAMS;
}

int tq_audio_fverb_get_param_info_(tq_timeline_component *, int i, tq_timeline_param_info *out)
{
    if (i < 0 || i >= TQ_AUDIO_FVERB_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (!out)
        return TQ_TIMELINE_ERR_GENERIC;
    *out = tq_audio_fverb_param_info_[i];
    return 0;
}

int tq_audio_fverb_get_param_type_(tq_timeline_component *, int i)
{
    if (i < 0 || i >= TQ_AUDIO_FVERB_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return TQ_TIMELINE_PARAM_TYPE_FLOAT;
}

const char *tq_audio_fverb_get_param_name_(tq_timeline_component *, int i)
{
    if (i < 0 || i >= TQ_AUDIO_FVERB_NUM_PARAMS)
        return nullptr;
    return tq_audio_fverb_param_info_[i].name;
}

int tq_audio_fverb_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    if (i < 0 || i >= TQ_AUDIO_FVERB_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    mydsp *dsp = dsp_of(c);
    if (!dsp)
        return TQ_TIMELINE_ERR_GENERIC;
    if (!buf || size < (int)sizeof(double))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const double v = dsp->params[i].load(std::memory_order_relaxed);
    memcpy(buf, &v, sizeof v);
    return 0;
}

int tq_audio_fverb_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    if (i < 0 || i >= TQ_AUDIO_FVERB_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    mydsp *dsp = dsp_of(c);
    if (!dsp)
        return TQ_TIMELINE_ERR_GENERIC;
    if (!buf || size < (int)sizeof(double))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    double v = 0.0;
    memcpy(&v, buf, sizeof v);
    dsp->params[i].store(to_f32(v), std::memory_order_relaxed);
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
    tq_timeline_component_ops &ops = unit.component.ops;
    ops.get_num_params = tq_audio_fverb_get_num_params_;
    ops.get_param_type = tq_audio_fverb_get_param_type_;
    ops.get_param_name = tq_audio_fverb_get_param_name_;
    ops.get_param_info = tq_audio_fverb_get_param_info_;
    ops.get_param_value = tq_audio_fverb_get_param_value_;
    ops.set_param_value = tq_audio_fverb_set_param_value_;
    for (int i = 0; i < TQ_AUDIO_FVERB_NUM_PARAMS; ++i) {
        const char *name = tq_audio_fverb_param_info_[i].name;
        rc = tq_timeline_strtable_set(&unit.component.names, name, (int)strlen(name), i);
        if (rc < 0) {
            fverb_deinit_(plugin);
            tq_audio_unit_deinit(&unit);
            return rc;
        }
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
    initmydsp(dsp, tq_timeline_double_to_i32(sample_rate));
    plugin->implementation = dsp;
    plugin->ops.render = fverb_render_;
    plugin->ops.deinit = fverb_deinit_;
    unit.ops.reset = fverb_reset_;
    unit.ops.block_size_changed = fverb_block_size_changed_;
    return 0;
}
