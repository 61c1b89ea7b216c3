// Interpolating inner loops of the sampler.
#include "audio/sampler_interp.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Windowed-sinc kernels for qualities 3..10, read from tables. A table holds one kernel at
// 2^bits + 1 fractional positions, and a position between two of them blends both linearly,
// so accuracy follows the kernel's length rather than their spacing. Each is normalised to
// unit gain at 0 Hz, which removes the position-dependent ripple that low notes would
// otherwise hear as distortion. Row r holds the kernel at r / 2^bits and its step to the next
// one (their difference in float, the blend's own first operation), so a blend is one
// multiply-add on two reads from one place: taps in groups of eight (the last one four when
// the count is not a multiple of eight), each group's coefficients followed by their steps.
// A group then never straddles a cache line, whatever the kernel's length.
//
// A voice stepping more than one frame per output frame would fold everything above the
// output's Nyquist frequency back into the audible band; its kernel is the same sinc
// stretched by the step (cutoff just below the output's Nyquist), taken from the next level
// at or above the step (kLevelsPerOctave per octave, up to kMaxStretchOctaves: beyond it the
// cutoff stays where that level puts it). Stretching widens the kernel; it reads at most
// TQ_SAMPLER_INTERP_REACH frames either side, and a kernel that would be wider keeps that
// reach with fewer side lobes.
constexpr int kQualities = TQ_SAMPLER_MAX_QUALITY - 2;
constexpr int kLevelsPerOctave = 6;
constexpr int kMaxStretchOctaves = 2;
constexpr int kLevels = kLevelsPerOctave * kMaxStretchOctaves + 1;
// Rows of the unstretched kernels, 2^kPhaseBits; a kernel stretched an octave is smoother and
// has half as many.
constexpr int kPhaseBits = 8;
static_assert(TQ_SAMPLER_INTERP_REACH % 2 == 0);

// Kaiser window shape per quality. A larger beta lowers the window's side lobes, which sets
// the error on low notes (their images near whole multiples of the rate), at the price of a
// wider transition band, which the longer kernels can afford.
constexpr double kKaiserBeta[kQualities] = {8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0};
// The cutoff of stretched kernels, as a fraction of the output's Nyquist frequency.
constexpr double kStretchedCutoff = 0.9;

struct Kernel {
    const float *rows; // 1 << bits rows of 2 * taps floats: coefficients and steps, by group
    int32_t reach;     // taps read frames i - reach + 1 .. i + reach around i = floor(position)
    int32_t taps;      // 2 * reach, a multiple of four
    int32_t shift;     // 31 - bits: a 31-bit position fraction shifted right by this is a row
};

// Where tap m's coefficient lies in a row of a kernel of taps taps, and how far after it its
// step lies (the width of its group).
constexpr int tap_at(int m)
{
    return 2 * (m & ~7) + (m & 7);
}

constexpr int tap_span(int m, int taps)
{
    return (m | 7) < taps ? 8 : 4;
}

// One quality's kernels, built the first time an instrument needs them.
struct QualityTables {
    Kernel kernel[kLevels];
};

// Off keeps the sinc loops to SSE2 on any processor (tests compare both forms).
std::atomic<bool> g_allow_avx2{true};

int sinc_half_width(int quality)
{
    return 4 + 2 * (quality - 3);
}

double stretch_of(int level)
{
    return std::exp2((double)level / kLevelsPerOctave);
}

int reach_of(int quality, int level)
{
    const int r = 2 * (int)std::ceil(sinc_half_width(quality) * stretch_of(level) / 2.0 - 1e-9);
    return r < TQ_SAMPLER_INTERP_REACH ? r : TQ_SAMPLER_INTERP_REACH;
}

int bits_of(int level)
{
    return kPhaseBits - level / kLevelsPerOctave;
}

// The modified Bessel function I0 for 0 <= x <= 16 (the windows' betas stay below): its
// power series in q = x^2 / 4 cut where the terms fall below double precision, summed in four
// interleaved chains because the tables need some 700,000 of them.
constexpr int kBesselTerms = 48;
static_assert(kKaiserBeta[kQualities - 1] <= 16.0);

double bessel_i0(double x)
{
    static const struct Coefficients {
        double c[kBesselTerms]; // 1 / (k!)^2
        Coefficients()
        {
            c[0] = 1.0;
            for (int k = 1; k < kBesselTerms; k++)
                c[k] = c[k - 1] / ((double)k * (double)k);
        }
    } co;
    const double q = x * x / 4.0, q2 = q * q, q4 = q2 * q2;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int k = kBesselTerms - 4; k >= 0; k -= 4) {
        s0 = s0 * q4 + co.c[k];
        s1 = s1 * q4 + co.c[k + 1];
        s2 = s2 * q4 + co.c[k + 2];
        s3 = s3 * q4 + co.c[k + 3];
    }
    return (s0 + q * s1) + q2 * (s2 + q * s3);
}

// Rows of one kernel: a sinc under a Kaiser window as wide as the kernel's reach, each row
// scaled to unit gain at 0 Hz. Every tap of every row lies on the grid of 1 / phases frames, so
// the (even) kernel is computed once per grid point into g (reach * phases + 1 values).
void fill_kernel(float *rows, double *g, int quality, int level)
{
    float next[2 * TQ_SAMPLER_INTERP_REACH];
    const int reach = reach_of(quality, level), taps = 2 * reach, phases = 1 << bits_of(level);
    const double beta = kKaiserBeta[quality - 3], norm = bessel_i0(beta);
    // A stretched kernel's cutoff sits a little below the output's Nyquist, so its transition
    // band ends near it instead of folding back; the unstretched kernel keeps its zeros on
    // whole frames, so a voice at its sample's own rate plays the frames unchanged.
    const double cutoff = level > 0 ? kStretchedCutoff / stretch_of(level) : 1.0;
    const int last = reach * phases;
    for (int k = 0; k <= last; k++) {
        const double x = (double)k / phases, u = x / reach, y = M_PI * x * cutoff;
        g[k] = k == last ? 0.0 : (k == 0 ? 1.0 : sin(y) / y) * bessel_i0(beta * sqrt(1.0 - u * u)) / norm;
    }
    for (int r = phases; r >= 0; r--) {
        // Tap m lies r / phases + reach - 1 - m frames from the position.
        double sum = 0.0;
        for (int m = 0; m < taps; m++)
            sum += g[std::abs(r + (reach - 1 - m) * phases)];
        float *row = r < phases ? rows + (size_t)r * 2 * taps : nullptr;
        for (int m = 0; m < taps; m++) {
            const float c = (float)(g[std::abs(r + (reach - 1 - m) * phases)] / sum);
            if (row) {
                row[tap_at(m)] = c;
                row[tap_at(m) + tap_span(m, taps)] = next[m] - c;
            }
            next[m] = c;
        }
    }
}

bool cpu_has_avx2()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// Built on the control thread under this lock; render only loads the published pointers.
std::mutex g_build_lock;
std::atomic<const QualityTables *> g_tables[kQualities];

QualityTables *build_tables(int q)
{
    size_t total = 0;
    for (int l = 0; l < kLevels; l++)
        total += (size_t)(1 << bits_of(l)) * 4 * reach_of(q, l);
    QualityTables *t = (QualityTables *)calloc(1, sizeof(QualityTables));
    float *store = t ? (float *)aligned_alloc(64, (total * sizeof(float) + 63) & ~(size_t)63) : nullptr;
    double *grid = (double *)malloc(sizeof(double) * ((size_t)TQ_SAMPLER_INTERP_REACH * (1 << kPhaseBits) + 1));
    if (!store || !grid) {
        free(grid);
        free(store);
        free(t);
        return nullptr;
    }
    size_t at = 0;
    for (int l = 0; l < kLevels; l++) {
        Kernel &k = t->kernel[l];
        k.rows = store + at;
        k.reach = reach_of(q, l);
        k.taps = 2 * k.reach;
        k.shift = 31 - bits_of(l);
        fill_kernel(store + at, grid, q, l);
        at += (size_t)(1 << bits_of(l)) * 2 * k.taps;
    }
    free(grid);
    return t;
}

bool has_avx2()
{
    static const bool avx2 = cpu_has_avx2();
    return avx2;
}

// The kernel for a step of inc frames: the lowest stretch at or above it.
const Kernel *kernel_for(const QualityTables *t, double inc)
{
    int level = 0;
    if (inc > 1.0) {
        const double l = std::ceil(std::log2(inc) * kLevelsPerOctave - 1e-6);
        level = l < (double)(kLevels - 1) ? (int)l : kLevels - 1;
    }
    return &t->kernel[level];
}

using Wrap = tq_sampler_interp_wrap;

// The most frames one step of the vector loops moves a lane: eight frames of the AVX2 loops.
constexpr int kMaxLanes = 8;

// pos + j * inc, wrapped into the loop when there is one.
double position_at(double pos, double inc, int64_t j, const Wrap &w)
{
    double p = pos + (double)j * inc;
    if (w.len > 0 && p >= (double)w.hi) {
        const double lo = (double)w.hi - (double)w.len;
        p = lo + std::fmod(p - lo, (double)w.len);
    }
    return p;
}

// Interpolating inner loops. Q: 0 nearest, 1 linear, 2 cubic, 3 windowed sinc. Position and
// weights are computed once per frame and shared by both channels; gains ramp linearly, so
// the loop body has no branches. outl == outr when the caller wants one summed channel.
//
// run_scalar renders frames from..n: the tail the SSE2 loops leave, and every frame on
// targets without SSE2. Wrapped positions are stepped frame by frame (a step is below the
// loop's length, so one step back brings them inside).
template <int Q, bool Stereo>
void run_scalar(const float *dl, const float *dr, double pos, double inc, float g, float dg, float gl, float gr,
                float *outl, float *outr, int64_t from, int64_t n, const Kernel *kernel, const Wrap &w)
{
    const float gl0 = g * gl, dgl = dg * gl, gr0 = g * gr, dgr = dg * gr;
    double pw = w.len > 0 ? position_at(pos, inc, from, w) : 0.0;
    for (int64_t j = from; j < n; j++) {
        const double p = w.len > 0 ? pw : pos + (double)j * inc;
        if (w.len > 0) {
            pw += inc;
            if (pw >= (double)w.hi)
                pw -= (double)w.len;
        }
        const float el = gl0 + (float)j * dgl;
        const float er = gr0 + (float)j * dgr;
        float sl, sr;
        if constexpr (Q == 0) {
            const int64_t i = (int64_t)(p + 0.5);
            sl = dl[i];
            sr = Stereo ? dr[i] : sl;
        } else if constexpr (Q == 1) {
            const int64_t i = (int64_t)p;
            const float f = (float)(p - (double)i);
            sl = dl[i] + f * (dl[i + 1] - dl[i]);
            sr = Stereo ? dr[i] + f * (dr[i + 1] - dr[i]) : sl;
        } else if constexpr (Q == 2) {
            // Catmull-Rom weights.
            const int64_t i = (int64_t)p;
            const float f = (float)(p - (double)i);
            const float f2 = f * f, f3 = f2 * f;
            const float wm = -0.5f * f3 + f2 - 0.5f * f;
            const float w0 = 1.5f * f3 - 2.5f * f2 + 1.0f;
            const float w1 = -1.5f * f3 + 2.0f * f2 + 0.5f * f;
            const float w2 = 0.5f * f3 - 0.5f * f2;
            sl = wm * dl[i - 1] + w0 * dl[i] + w1 * dl[i + 1] + w2 * dl[i + 2];
            sr = Stereo ? wm * dr[i - 1] + w0 * dr[i] + w1 * dr[i + 1] + w2 * dr[i + 2] : sl;
        } else {
            // Four partial sums, so the adds do not wait on each other.
            const int64_t i = (int64_t)p;
            const double ph = (p - (double)i) * (double)(1 << (31 - kernel->shift));
            const int32_t r = (int32_t)ph;
            const float t = (float)(ph - (double)r);
            const int taps = kernel->taps;
            const float *row = kernel->rows + (size_t)r * 2 * taps;
            const float *a = dl + i - kernel->reach + 1, *b = dr + i - kernel->reach + 1;
            float al[4] = {0.0f, 0.0f, 0.0f, 0.0f}, ar[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int m = 0; m < taps; m += 4) {
                const float *c0 = row + tap_at(m), *d = c0 + tap_span(m, taps);
                for (int u = 0; u < 4; u++) {
                    const float c = c0[u] + t * d[u];
                    al[u] += c * a[m + u];
                    if constexpr (Stereo)
                        ar[u] += c * b[m + u];
                }
            }
            sl = (al[0] + al[1]) + (al[2] + al[3]);
            sr = Stereo ? (ar[0] + ar[1]) + (ar[2] + ar[3]) : sl;
        }
        outl[j] += sl * el;
        outr[j] += sr * er;
    }
}

#if defined(__SSE2__)
// Vector loops. Each lane keeps its position as a 32-bit frame index plus a 31-bit fraction,
// stepped with integer adds, so no lane ever converts a double; positions are re-anchored from
// the double every chunk of frames, so the step's rounding (below 2^-31 frame per step) cannot
// build up. Indexes are frames of the data (positions never pass the sample's end and its
// guards, and samples hold fewer than 2^28 frames); a wrapped lane steps back the loop's
// length once it reaches the loop's end.
constexpr int64_t kSimdChunk = 256;
constexpr int64_t kAvxChunk = 2048;
constexpr double kFracScale = 2147483648.0; // 2^31

int32_t frac31(double f) // f in [0, 1]
{
    const double x = f * kFracScale;
    return x >= 2147483647.0 ? 2147483647 : (int32_t)x;
}

// The positions of frames j .. j + W - 1: frame indexes and fractions.
template <int W>
void lane_anchor(double pos, double inc, int64_t j, const Wrap &w, int32_t *lane_i, int32_t *lane_f)
{
    const double p = position_at(pos, inc, j, w);
    const int64_t base = (int64_t)p;
    const double f0 = p - (double)base;
    for (int l = 0; l < W; l++) {
        double q = f0 + (double)l * inc;
        if (w.len > 0 && (double)base + q >= (double)w.hi)
            q -= (double)w.len;
        int64_t qi = (int64_t)q; // floor: q is below 0 after a wrap
        if ((double)qi > q)
            qi--;
        lane_i[l] = (int32_t)(base + qi);
        lane_f[l] = frac31(q - (double)qi);
    }
}

// How far W frames move a lane: whole frames and the 31-bit fraction.
void lane_step(double inc, int lanes, int32_t &whole, int32_t &frac)
{
    const double step = (double)lanes * inc;
    whole = (int32_t)step;
    frac = frac31(step - (double)whole);
}

// Four lanes' positions.
struct Lanes {
    __m128i idx, fr;
};

struct LaneStep {
    __m128i idx, fr, mask;
    __m128i last, len; // the loop's last frame and length; no loop: INT32_MAX and 0
};

LaneStep lane_step4(double inc, const Wrap &w)
{
    int32_t whole, frac;
    lane_step(inc, 4, whole, frac);
    return LaneStep{_mm_set1_epi32(whole), _mm_set1_epi32(frac), _mm_set1_epi32(0x7fffffff),
                    _mm_set1_epi32(w.len > 0 ? w.hi - 1 : INT32_MAX), _mm_set1_epi32(w.len)};
}

// times steps of four frames as one: the whole frames and fractions add exactly, so a lane
// stepped once by this lands where times steps of four put it (without a loop to wrap).
LaneStep lane_steps4(double inc, const Wrap &w, int times)
{
    int32_t whole, frac;
    lane_step(inc, 4, whole, frac);
    const int64_t s = times * (((int64_t)whole << 31) + frac);
    LaneStep step = lane_step4(inc, w);
    step.idx = _mm_set1_epi32((int32_t)(s >> 31));
    step.fr = _mm_set1_epi32((int32_t)(s & 0x7fffffff));
    return step;
}

Lanes lanes4(double pos, double inc, int64_t j, const Wrap &w)
{
    alignas(16) int32_t lane_i[4], lane_f[4];
    lane_anchor<4>(pos, inc, j, w, lane_i, lane_f);
    return Lanes{_mm_load_si128((const __m128i *)lane_i), _mm_load_si128((const __m128i *)lane_f)};
}

template <bool Wrap>
inline void lane_advance(__m128i &idx, __m128i &fr, const LaneStep &step)
{
    const __m128i sum = _mm_add_epi32(fr, step.fr);
    idx = _mm_sub_epi32(_mm_add_epi32(idx, step.idx), _mm_srai_epi32(sum, 31)); // carry
    fr = _mm_and_si128(sum, step.mask);
    if constexpr (Wrap)
        idx = _mm_sub_epi32(idx, _mm_and_si128(_mm_cmpgt_epi32(idx, step.last), step.len));
}

// Lanes' frame indexes stored from a register, to be loaded one by one: hidden from the
// optimiser, which would otherwise take each out of the register with two or three
// instructions instead of one load.
inline const int32_t *read_back(const int32_t *stored)
{
    __asm__("" : "+r"(stored));
    return stored;
}

// Adds four frames of both sides, or their sum when the output has one channel.
template <bool StereoOut>
inline void add_out(float *outl, float *outr, __m128 sl, __m128 sr, __m128 el, __m128 er)
{
    if constexpr (StereoOut) {
        _mm_storeu_ps(outl, _mm_add_ps(_mm_loadu_ps(outl), _mm_mul_ps(sl, el)));
        _mm_storeu_ps(outr, _mm_add_ps(_mm_loadu_ps(outr), _mm_mul_ps(sr, er)));
    } else {
        const __m128 o = _mm_add_ps(_mm_loadu_ps(outl), _mm_mul_ps(sl, el));
        _mm_storeu_ps(outl, _mm_add_ps(o, _mm_mul_ps(sr, er)));
    }
}

// The samples at the four lanes' positions; reads neighbours inside the sample's guards.
template <int Q>
inline __m128 gather4(const float *b, const int32_t *ix, __m128 f)
{
    if constexpr (Q == 0) {
        (void)f;
        return _mm_setr_ps(b[ix[0]], b[ix[1]], b[ix[2]], b[ix[3]]);
    } else if constexpr (Q == 1) {
        // Rows of four neighbours, transposed: lane k's x[i] and x[i + 1].
        const __m128 r0 = _mm_loadu_ps(b + ix[0]), r1 = _mm_loadu_ps(b + ix[1]);
        const __m128 r2 = _mm_loadu_ps(b + ix[2]), r3 = _mm_loadu_ps(b + ix[3]);
        const __m128 lo = _mm_unpacklo_ps(r0, r1), hi = _mm_unpacklo_ps(r2, r3);
        const __m128 x0 = _mm_movelh_ps(lo, hi), x1 = _mm_movehl_ps(hi, lo);
        return _mm_add_ps(x0, _mm_mul_ps(f, _mm_sub_ps(x1, x0)));
    } else {
        __m128 xm = _mm_loadu_ps(b + ix[0] - 1), x0 = _mm_loadu_ps(b + ix[1] - 1);
        __m128 x1 = _mm_loadu_ps(b + ix[2] - 1), x2 = _mm_loadu_ps(b + ix[3] - 1);
        _MM_TRANSPOSE4_PS(xm, x0, x1, x2);
        const __m128 f2 = _mm_mul_ps(f, f), f3 = _mm_mul_ps(f2, f);
        const __m128 half = _mm_set1_ps(0.5f), one_half = _mm_set1_ps(1.5f);
        const __m128 wm = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(-0.5f), f3), f2), _mm_mul_ps(half, f));
        const __m128 w0 =
            _mm_add_ps(_mm_sub_ps(_mm_mul_ps(one_half, f3), _mm_mul_ps(_mm_set1_ps(2.5f), f2)), _mm_set1_ps(1.0f));
        const __m128 w1 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(-1.5f), f3), _mm_mul_ps(_mm_set1_ps(2.0f), f2)),
                                     _mm_mul_ps(half, f));
        const __m128 w2 = _mm_sub_ps(_mm_mul_ps(half, f3), _mm_mul_ps(half, f2));
        __m128 s = _mm_add_ps(_mm_mul_ps(wm, xm), _mm_mul_ps(w0, x0));
        s = _mm_add_ps(s, _mm_mul_ps(w1, x1));
        return _mm_add_ps(s, _mm_mul_ps(w2, x2));
    }
}

// Frames 0..n rounded down to a multiple of four; returns how many it rendered.
template <int Q, bool StereoIn, bool StereoOut, bool Wraps>
int64_t run_simd(const float *dl, const float *dr, double pos, double inc, float g, float dg, float gl, float gr,
                 float *outl, float *outr, int64_t n, const Wrap &w)
{
    const __m128 gl0 = _mm_set1_ps(g * gl), dgl = _mm_set1_ps(dg * gl);
    const __m128 gr0 = _mm_set1_ps(g * gr), dgr = _mm_set1_ps(dg * gr);
    const __m128 frac_unit = _mm_set1_ps(1.0f / 2147483648.0f), four = _mm_set1_ps(4.0f);
    const LaneStep step = lane_step4(inc, w);
    int64_t j = 0;
    while (n - j >= 4) {
        const int64_t left = (n - j) & ~(int64_t)3;
        const int64_t end = j + (left < kSimdChunk ? left : kSimdChunk);
        Lanes at = lanes4(pos, inc, j, w);
        __m128i idx = at.idx, fr = at.fr;
        __m128 jv = _mm_setr_ps((float)j, (float)(j + 1), (float)(j + 2), (float)(j + 3));
        for (; j < end; j += 4) {
            alignas(16) int32_t lanes[4];
            // Nearest rounds up from half a frame: bit 30 of the fraction.
            _mm_store_si128((__m128i *)lanes, Q == 0 ? _mm_add_epi32(idx, _mm_srli_epi32(fr, 30)) : idx);
            const int32_t *ix = read_back(lanes);
            const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(fr), frac_unit);
            const __m128 sl = gather4<Q>(dl, ix, f);
            const __m128 sr = StereoIn ? gather4<Q>(dr, ix, f) : sl;
            const __m128 el = _mm_add_ps(gl0, _mm_mul_ps(jv, dgl));
            const __m128 er = _mm_add_ps(gr0, _mm_mul_ps(jv, dgr));
            add_out<StereoOut>(outl + j, outr + j, sl, sr, el, er);
            lane_advance<Wraps>(idx, fr, step);
            jv = _mm_add_ps(jv, four);
        }
    }
    return j;
}

// Windowed sinc, four frames at a time: the lanes' positions of a chunk go to per-frame
// reads (first frame, row, blend), then each frame's taps run in vector registers with the
// coefficients blended on the fly, and the sums take the gains as above. The tap loops are
// compiled per kernel length (N4 groups of four taps), so they unroll.
struct SincChunk {
    alignas(16) int32_t ix[kSimdChunk];  // frame under the first tap
    alignas(16) int32_t row[kSimdChunk]; // row of the position's fraction
    alignas(16) float t[kSimdChunk];     // blend towards the next row
    alignas(16) float sl[kSimdChunk], sr[kSimdChunk];
};

constexpr int kMinGroups = 2; // the shortest kernel has eight taps
constexpr int kMaxGroups = TQ_SAMPLER_INTERP_REACH / 2;

// The sums of four frames' tap products, one frame per input.
inline __m128 sum4(__m128 a, __m128 b, __m128 c, __m128 d)
{
    _MM_TRANSPOSE4_PS(a, b, c, d);
    return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
}

// Frame l of the chunk: its partial sums, per side.
template <int N4, bool Stereo>
inline void frame_sse2(const Kernel &k, const float *bl, const float *br, const SincChunk &ch, int l, __m128 &sl,
                       __m128 &sr)
{
    const float *row = k.rows + (size_t)ch.row[l] * (8 * N4);
    const float *a = bl + ch.ix[l], *b = br + ch.ix[l];
    const __m128 t = _mm_set1_ps(ch.t[l]);
    sl = _mm_setzero_ps();
    sr = _mm_setzero_ps();
    for (int m = 0; m < 4 * N4; m += 4) {
        const float *c0 = row + tap_at(m);
        const __m128 x0 = _mm_load_ps(c0);
        const __m128 c = _mm_add_ps(x0, _mm_mul_ps(t, _mm_load_ps(c0 + tap_span(m, 4 * N4))));
        sl = _mm_add_ps(sl, _mm_mul_ps(c, _mm_loadu_ps(a + m)));
        if constexpr (Stereo)
            sr = _mm_add_ps(sr, _mm_mul_ps(c, _mm_loadu_ps(b + m)));
    }
}

template <int N4, bool Stereo>
void sinc_dots_sse2(const Kernel &k, const float *bl, const float *br, SincChunk &ch, int count)
{
    for (int l = 0; l < count; l += 4) {
        __m128 l0, l1, l2, l3, r0, r1, r2, r3;
        frame_sse2<N4, Stereo>(k, bl, br, ch, l, l0, r0);
        frame_sse2<N4, Stereo>(k, bl, br, ch, l + 1, l1, r1);
        frame_sse2<N4, Stereo>(k, bl, br, ch, l + 2, l2, r2);
        frame_sse2<N4, Stereo>(k, bl, br, ch, l + 3, l3, r3);
        _mm_store_ps(ch.sl + l, sum4(l0, l1, l2, l3));
        if constexpr (Stereo)
            _mm_store_ps(ch.sr + l, sum4(r0, r1, r2, r3));
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define TQ_AVX2 __attribute__((target("avx2,fma")))
#define TQ_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// Qualities 0-2 eight frames at a time. Nearest gathers its frames. Linear and cubic read the
// lanes' frame indexes back from memory (a load each, cheaper than taking them out of the
// register one by one), load each lane's neighbours at once (two or four frames) and transpose
// them into one vector per tap, which outruns gathering every tap. A last group of fewer than
// eight frames gathers its taps masked (its gathers, loads and stores touch only the frames it
// renders), so no frame is left to the scalar loop. A constant gain (Ramp false) and the loop
// wrap (Wrap) are compiled in only where they are used.
struct LaneStep8 {
    __m256i idx, fr, mask, last, len;
};

// lane_anchor<8> in vector registers.
template <bool Wrap>
TQ_AVX2_INLINE void anchor8(double pos, double inc, int64_t j, const tq_sampler_interp_wrap &w, __m256i &idx,
                            __m256i &fr)
{
    const double p = position_at(pos, inc, j, w);
    const int64_t base = (int64_t)p;
    const __m256d f0 = _mm256_set1_pd(p - (double)base), step = _mm256_set1_pd(inc);
    __m256d q[2] = {_mm256_fmadd_pd(_mm256_setr_pd(0.0, 1.0, 2.0, 3.0), step, f0),
                    _mm256_fmadd_pd(_mm256_setr_pd(4.0, 5.0, 6.0, 7.0), step, f0)};
    __m128i qi[2], qf[2];
    for (int h = 0; h < 2; h++) {
        if constexpr (Wrap) {
            const __m256d past = _mm256_cmp_pd(q[h], _mm256_set1_pd((double)w.hi - (double)base), _CMP_GE_OQ);
            q[h] = _mm256_sub_pd(q[h], _mm256_and_pd(past, _mm256_set1_pd((double)w.len)));
        }
        const __m256d whole = _mm256_floor_pd(q[h]);
        const __m256d f = _mm256_mul_pd(_mm256_sub_pd(q[h], whole), _mm256_set1_pd(kFracScale));
        qi[h] = _mm256_cvttpd_epi32(whole);
        qf[h] = _mm256_cvttpd_epi32(_mm256_min_pd(f, _mm256_set1_pd(2147483647.0)));
    }
    idx = _mm256_add_epi32(_mm256_set_m128i(qi[1], qi[0]), _mm256_set1_epi32((int32_t)base));
    fr = _mm256_set_m128i(qf[1], qf[0]);
}

template <bool Wrap>
TQ_AVX2_INLINE void advance8(__m256i &idx, __m256i &fr, const LaneStep8 &step)
{
    const __m256i sum = _mm256_add_epi32(fr, step.fr);
    idx = _mm256_sub_epi32(_mm256_add_epi32(idx, step.idx), _mm256_srai_epi32(sum, 31)); // carry
    fr = _mm256_and_si256(sum, step.mask);
    if constexpr (Wrap)
        idx = _mm256_sub_epi32(idx, _mm256_and_si256(_mm256_cmpgt_epi32(idx, step.last), step.len));
}

TQ_AVX2_INLINE __m256 fraction8(__m256i fr)
{
    return _mm256_mul_ps(_mm256_cvtepi32_ps(fr), _mm256_set1_ps(1.0f / 2147483648.0f));
}

template <bool Masked>
TQ_AVX2_INLINE __m256 gather8(const float *b, __m256i idx, __m256 m)
{
    if constexpr (Masked)
        return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), b, idx, m, 4);
    else
        return _mm256_i32gather_ps(b, idx, 4);
}

// Nearest: the frame at each lane's position rounded, up from half a frame (bit 30 of the
// fraction).
template <bool Masked>
TQ_AVX2_INLINE __m256 nearest8(const float *b, __m256i idx, __m256i fr, __m256 m)
{
    return gather8<Masked>(b, _mm256_add_epi32(idx, _mm256_srli_epi32(fr, 30)), m);
}

// Linear (t[0] x[i], t[1] x[i + 1]) or Catmull-Rom (t[0..3] x[i - 1] .. x[i + 2]) at fraction f.
template <int Q>
TQ_AVX2_INLINE __m256 interpolate8(const __m256 *t, __m256 f)
{
    if constexpr (Q == 1) {
        return _mm256_fmadd_ps(f, _mm256_sub_ps(t[1], t[0]), t[0]);
    } else {
        // The weights in Horner form.
        const __m256 f2 = _mm256_mul_ps(f, f), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
        const __m256 wm = _mm256_mul_ps(f, _mm256_fmsub_ps(f, _mm256_fmadd_ps(_mm256_set1_ps(-0.5f), f, one), half));
        const __m256 w0 = _mm256_fmadd_ps(f2, _mm256_fmsub_ps(_mm256_set1_ps(1.5f), f, _mm256_set1_ps(2.5f)), one);
        const __m256 w1 =
            _mm256_mul_ps(f, _mm256_fmadd_ps(f, _mm256_fmadd_ps(_mm256_set1_ps(-1.5f), f, _mm256_set1_ps(2.0f)), half));
        const __m256 w2 = _mm256_mul_ps(f2, _mm256_fmsub_ps(half, f, half));
        __m256 s = _mm256_mul_ps(wm, t[0]);
        s = _mm256_fmadd_ps(w0, t[1], s);
        s = _mm256_fmadd_ps(w1, t[2], s);
        return _mm256_fmadd_ps(w2, t[3], s);
    }
}

// The taps of eight lanes whose first frames are ix[0..7], by loads and a transpose.
template <int Q>
TQ_AVX2_INLINE void load_taps8(const float *b, const int32_t *ix, __m256 *t)
{
    if constexpr (Q == 1) {
        // Lanes k and k + 1 share a row: (x0, x1) of one, then of the other. A pair lies on any
        // float boundary, so the low one is copied in rather than read as a double.
        __m128 r[4];
        for (int k = 0; k < 4; k++) {
            double lo;
            std::memcpy(&lo, b + ix[2 * k], sizeof lo);
            r[k] = _mm_castpd_ps(_mm_loadh_pd(_mm_set_sd(lo), (const double *)(b + ix[2 * k + 1])));
        }
        const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(r[0]), r[2], 1);
        const __m256 c = _mm256_insertf128_ps(_mm256_castps128_ps256(r[1]), r[3], 1);
        t[0] = _mm256_shuffle_ps(a, c, 0x88);
        t[1] = _mm256_shuffle_ps(a, c, 0xDD);
    } else {
        // Row k holds lane k's four taps in its low half and lane k + 4's in its high half.
        __m256 r[4];
        for (int k = 0; k < 4; k++)
            r[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(b + ix[k] - 1)),
                                        _mm_loadu_ps(b + ix[k + 4] - 1), 1);
        const __m256d t0 = _mm256_castps_pd(_mm256_unpacklo_ps(r[0], r[1]));
        const __m256d t1 = _mm256_castps_pd(_mm256_unpackhi_ps(r[0], r[1]));
        const __m256d t2 = _mm256_castps_pd(_mm256_unpacklo_ps(r[2], r[3]));
        const __m256d t3 = _mm256_castps_pd(_mm256_unpackhi_ps(r[2], r[3]));
        t[0] = _mm256_castpd_ps(_mm256_unpacklo_pd(t0, t2));
        t[1] = _mm256_castpd_ps(_mm256_unpackhi_pd(t0, t2));
        t[2] = _mm256_castpd_ps(_mm256_unpacklo_pd(t1, t3));
        t[3] = _mm256_castpd_ps(_mm256_unpackhi_pd(t1, t3));
    }
}

// The same taps gathered, masked.
template <int Q>
TQ_AVX2_INLINE void gather_taps8(const float *b, __m256i idx, __m256 m, __m256 *t)
{
    for (int k = 0; k <= Q + (Q == 2); k++)
        t[k] = gather8<true>(b + k - (Q == 2), idx, m);
}

// The samples of eight lanes at frames idx, fractions fr (sr is sl for a mono sample): by
// loads and a transpose, or (Masked) by gathers of the lanes m keeps, for a group's tail.
template <int Q, bool StereoIn, bool Masked>
TQ_AVX2_INLINE void samples8(const float *dl, const float *dr, __m256i idx, __m256i fr, __m256 m, __m256 &sl,
                             __m256 &sr)
{
    if constexpr (Q == 0) {
        sl = nearest8<Masked>(dl, idx, fr, m);
        sr = StereoIn ? nearest8<Masked>(dr, idx, fr, m) : sl;
        return;
    }
    const __m256 f = fraction8(fr);
    __m256 t[4];
    if constexpr (Masked) {
        gather_taps8<Q>(dl, idx, m, t);
        sl = interpolate8<Q>(t, f);
        if constexpr (StereoIn) {
            gather_taps8<Q>(dr, idx, m, t);
            sr = interpolate8<Q>(t, f);
        } else {
            sr = sl;
        }
    } else {
        alignas(32) int32_t lanes[8];
        _mm256_store_si256((__m256i *)lanes, idx);
        const int32_t *ix = read_back(lanes);
        load_taps8<Q>(dl, ix, t);
        sl = interpolate8<Q>(t, f);
        if constexpr (StereoIn) {
            load_taps8<Q>(dr, ix, t);
            sr = interpolate8<Q>(t, f);
        } else {
            sr = sl;
        }
    }
}

template <int Q, bool StereoIn, bool Ramp, bool Wrap>
TQ_AVX2 void run_avx2(const float *dl, const float *dr, double pos, double inc, float g, float dg, float gl, float gr,
                      float *outl, float *outr, int64_t n, const tq_sampler_interp_wrap &w)
{
    const __m256 gl0 = _mm256_set1_ps(g * gl), dgl = _mm256_set1_ps(dg * gl);
    const __m256 gr0 = _mm256_set1_ps(g * gr), dgr = _mm256_set1_ps(dg * gr);
    const __m256 eight = _mm256_set1_ps(8.0f);
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int32_t whole, frac;
    lane_step(inc, 8, whole, frac);
    const LaneStep8 step{_mm256_set1_epi32(whole), _mm256_set1_epi32(frac), _mm256_set1_epi32(0x7fffffff),
                         _mm256_set1_epi32(w.hi - 1), _mm256_set1_epi32(w.len)};
    int64_t j = 0;
    while (j < n) {
        const int64_t end = n - j > kAvxChunk ? j + kAvxChunk : n;
        __m256i idx, fr;
        anchor8<Wrap>(pos, inc, j, w, idx, fr);
        __m256 jv = _mm256_add_ps(_mm256_set1_ps((float)j), _mm256_cvtepi32_ps(iota));
        for (; end - j >= 8; j += 8) {
            __m256 sl, sr;
            samples8<Q, StereoIn, false>(dl, dr, idx, fr, __m256{}, sl, sr);
            const __m256 el = Ramp ? _mm256_fmadd_ps(jv, dgl, gl0) : gl0;
            const __m256 er = Ramp ? _mm256_fmadd_ps(jv, dgr, gr0) : gr0;
            _mm256_storeu_ps(outl + j, _mm256_fmadd_ps(sl, el, _mm256_loadu_ps(outl + j)));
            _mm256_storeu_ps(outr + j, _mm256_fmadd_ps(sr, er, _mm256_loadu_ps(outr + j)));
            advance8<Wrap>(idx, fr, step);
            if constexpr (Ramp)
                jv = _mm256_add_ps(jv, eight);
        }
        if (j < end) {
            const __m256i mi = _mm256_cmpgt_epi32(_mm256_set1_epi32((int32_t)(end - j)), iota);
            const __m256 m = _mm256_castsi256_ps(mi);
            __m256 sl, sr;
            samples8<Q, StereoIn, true>(dl, dr, idx, fr, m, sl, sr);
            const __m256 el = Ramp ? _mm256_fmadd_ps(jv, dgl, gl0) : gl0;
            const __m256 er = Ramp ? _mm256_fmadd_ps(jv, dgr, gr0) : gr0;
            _mm256_maskstore_ps(outl + j, mi, _mm256_fmadd_ps(sl, el, _mm256_maskload_ps(outl + j, mi)));
            _mm256_maskstore_ps(outr + j, mi, _mm256_fmadd_ps(sr, er, _mm256_maskload_ps(outr + j, mi)));
            j = end;
        }
    }
}

using RunAvx2 = void (*)(const float *, const float *, double, double, float, float, float, float, float *, float *,
                         int64_t, const tq_sampler_interp_wrap &);

template <int Q>
RunAvx2 pick_avx2(bool stereo, bool ramp, bool wrap)
{
    static constexpr RunAvx2 forms[2][2][2] = {
        {{&run_avx2<Q, false, false, false>, &run_avx2<Q, false, false, true>},
         {&run_avx2<Q, false, true, false>, &run_avx2<Q, false, true, true>}},
        {{&run_avx2<Q, true, false, false>, &run_avx2<Q, true, false, true>},
         {&run_avx2<Q, true, true, false>, &run_avx2<Q, true, true, true>}},
    };
    return forms[stereo][ramp][wrap];
}

// Windowed sinc with AVX2 and FMA, a chunk at a time in three passes: the lanes' frames, row
// offsets and blends eight at a time; the taps of each frame eight to an instruction, with
// eight frames' sums folded together in one short tree; then the gains. The lanes step as
// the four-frame form's do (two steps of four, re-anchored every kSimdChunk frames), so both
// forms read the same positions; each frame adds its products in one fixed order (lane u with
// lane u + 4, an odd last group of four, then (0 + 1) + (2 + 3)). Compiled per kernel length
// (N4 groups of four taps), so the tap loops unroll. The taps pass waits on its loads of rows
// and frames and shares the vector pipes with its shuffles; the lanes pass and each chunk's
// first positions are chains of dependent steps, so the lanes step in four chains and the
// next chunk's first positions are worked out while this chunk's taps are summed.
//
// One frame's full groups of eight taps: row c0 blended by t along its step, times the
// frames from a (and b), summed per lane.
template <int N4, bool Stereo>
TQ_AVX2_INLINE void wide_dots(const float *c0, const float *a, const float *b, __m256 t, __m256 &wl, __m256 &wr)
{
    wl = _mm256_setzero_ps();
    wr = _mm256_setzero_ps();
    for (int m = 0; m + 8 <= 4 * N4; m += 8) {
        const __m256 x0 = _mm256_load_ps(c0 + 2 * m);
        const __m256 c = _mm256_fmadd_ps(t, _mm256_load_ps(c0 + 2 * m + 8), x0);
        wl = _mm256_fmadd_ps(c, _mm256_loadu_ps(a + m), wl);
        if constexpr (Stereo)
            wr = _mm256_fmadd_ps(c, _mm256_loadu_ps(b + m), wr);
    }
}

// Frames f and f + 4 of a pass, as four sums each (lane u plus lane u + 4, then a last odd
// group of four taps) in the two halves of the result. Their blends come from tl and th, the
// blends of frames 0-3 and 4-7 in both halves, one shuffle within the halves each: the
// shuffles across halves that spreading one register of all eight would take compete with
// the multiply-adds (most where another thread shares the core), and a broadcast from memory
// per frame would add to the loads of the rows and the frames.
template <int N4, bool Stereo, int f>
TQ_AVX2_INLINE void pair_dots(const float *rows, const float *bl, const float *br, const int32_t *ix, const int32_t *ro,
                              __m256 tl, __m256 th, __m256 &pl, __m256 &pr)
{
    const int h = f + 4;
    const __m256 t0 = _mm256_permute_ps(tl, f * 0x55), t1 = _mm256_permute_ps(th, f * 0x55);
    __m256 l0, r0, l1, r1;
    wide_dots<N4, Stereo>(rows + ro[f], bl + ix[f], br + ix[f], t0, l0, r0);
    wide_dots<N4, Stereo>(rows + ro[h], bl + ix[h], br + ix[h], t1, l1, r1);
    pl = _mm256_add_ps(_mm256_permute2f128_ps(l0, l1, 0x20), _mm256_permute2f128_ps(l0, l1, 0x31));
    if constexpr (Stereo)
        pr = _mm256_add_ps(_mm256_permute2f128_ps(r0, r1, 0x20), _mm256_permute2f128_ps(r0, r1, 0x31));
    if constexpr (N4 % 2 != 0) {
        // The last group of four, both frames at once: each frame's coefficients and steps
        // are one aligned read, and two shuffles pair them up.
        constexpr int m = 4 * N4 - 4, at = tap_at(m);
        const float *cf = rows + ro[f] + at, *chh = rows + ro[h] + at;
        const __m256 xf = _mm256_load_ps(cf), xh = _mm256_load_ps(chh);
        const __m256 c = _mm256_fmadd_ps(_mm256_blend_ps(t0, t1, 0xF0), _mm256_permute2f128_ps(xf, xh, 0x31),
                                         _mm256_permute2f128_ps(xf, xh, 0x20));
        pl = _mm256_fmadd_ps(c, _mm256_loadu2_m128(bl + ix[h] + m, bl + ix[f] + m), pl);
        if constexpr (Stereo)
            pr = _mm256_fmadd_ps(c, _mm256_loadu2_m128(br + ix[h] + m, br + ix[f] + m), pr);
    }
}

// The eight frames' sums in frame order: pair f holds frame f's four sums low and frame
// f + 4's high, and each frame adds its (0 + 1) and (2 + 3).
TQ_AVX2_INLINE __m256 fold8(const __m256 *p)
{
    return _mm256_hadd_ps(_mm256_hadd_ps(p[0], p[1]), _mm256_hadd_ps(p[2], p[3]));
}

// A chunk's lanes, eight frames per store: the frame under each frame's first tap, the
// offset of its kernel row and its blend towards the next row. Room for a last store of eight
// when the chunk ends four frames into it.
struct SincLanes {
    alignas(32) int32_t ix[kSimdChunk + 4];
    alignas(32) int32_t ro[kSimdChunk + 4];
    alignas(32) float t[kSimdChunk + 4];
    alignas(32) float sl[kSimdChunk + 4], sr[kSimdChunk + 4];
};

// The sums of eight frames from lanes ix, ro, t (sr is sl for a mono sample).
template <int N4, bool Stereo>
TQ_AVX2_INLINE void sinc8(const float *rows, const float *bl, const float *br, const int32_t *ix, const int32_t *ro,
                          const float *t, __m256 &sl, __m256 &sr)
{
    __m256 pl[4], pr[4];
    const __m256 tl = _mm256_broadcast_ps((const __m128 *)t), th = _mm256_broadcast_ps((const __m128 *)(t + 4));
    pair_dots<N4, Stereo, 0>(rows, bl, br, ix, ro, tl, th, pl[0], pr[0]);
    pair_dots<N4, Stereo, 1>(rows, bl, br, ix, ro, tl, th, pl[1], pr[1]);
    pair_dots<N4, Stereo, 2>(rows, bl, br, ix, ro, tl, th, pl[2], pr[2]);
    pair_dots<N4, Stereo, 3>(rows, bl, br, ix, ro, tl, th, pl[3], pr[3]);
    sl = fold8(pl);
    sr = Stereo ? fold8(pr) : sl;
}

// A product rounded apart from the sum it feeds. Where FMA is enabled the compiler may fuse
// a multiply and an add into one rounding, and the gains would no longer give the bits the
// SSE2 form gives.
template <typename V>
TQ_AVX2_INLINE V product(V a, V b)
{
    V p;
    if constexpr (sizeof(V) == 32)
        p = _mm256_mul_ps(a, b);
    else
        p = _mm_mul_ps(a, b);
    __asm__("" : "+x"(p));
    return p;
}

// add_out in the same roundings, for eight frames or four.
template <typename V>
TQ_AVX2_INLINE V add8(V a, V b)
{
    if constexpr (sizeof(V) == 32)
        return _mm256_add_ps(a, b);
    else
        return _mm_add_ps(a, b);
}

template <typename V>
TQ_AVX2_INLINE V load8(const float *p)
{
    if constexpr (sizeof(V) == 32)
        return _mm256_loadu_ps(p);
    else
        return _mm_loadu_ps(p);
}

// The low four lanes where V has four.
template <typename V>
TQ_AVX2_INLINE V cut(__m256 v)
{
    if constexpr (sizeof(V) == 32)
        return v;
    else
        return _mm256_castps256_ps128(v);
}

template <typename V>
TQ_AVX2_INLINE void store8(float *p, V v)
{
    if constexpr (sizeof(V) == 32)
        _mm256_storeu_ps(p, v);
    else
        _mm_storeu_ps(p, v);
}

// Eight frames' lanes at l from their positions idx, fr.
TQ_AVX2_INLINE void store_lanes(SincLanes &ch, int l, __m256i idx, __m256i fr, __m128i shift, __m256i row_mask,
                                __m256i row_floats, __m256 t_unit)
{
    _mm256_store_si256((__m256i *)(ch.ix + l), idx);
    _mm256_store_si256((__m256i *)(ch.ro + l), _mm256_mullo_epi32(_mm256_srl_epi32(fr, shift), row_floats));
    _mm256_store_ps(ch.t + l, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(fr, row_mask)), t_unit));
}

// The chunk's lanes from the first eight frames' positions idx, fr on. Each step waits on the
// one before, and nothing else overlaps this pass, so without a loop four groups step side by
// side, 32 frames at a time: whole frames and fractions add exactly, so four steps of eight
// land where one of 32 does. A loop's wrap steps back only where a step of eight would.
template <bool Wraps>
TQ_AVX2_INLINE void sinc_lanes(SincLanes &ch, int count, __m256i idx, __m256i fr, const LaneStep8 &step,
                               const LaneStep8 &step32, __m128i shift, __m256i row_mask, __m256i row_floats,
                               __m256 t_unit)
{
    int l = 0;
    if constexpr (!Wraps) {
        __m256i gi[4], gf[4];
        gi[0] = idx;
        gf[0] = fr;
        for (int k = 1; k < 4; k++) {
            gi[k] = gi[k - 1];
            gf[k] = gf[k - 1];
            advance8<false>(gi[k], gf[k], step);
        }
        for (; count - l >= 32; l += 32)
            for (int k = 0; k < 4; k++) {
                store_lanes(ch, l + 8 * k, gi[k], gf[k], shift, row_mask, row_floats, t_unit);
                advance8<false>(gi[k], gf[k], step32);
            }
        idx = gi[0];
        fr = gf[0];
    }
    for (; l < count; l += 8) {
        store_lanes(ch, l, idx, fr, shift, row_mask, row_floats, t_unit);
        advance8<Wraps>(idx, fr, step);
    }
}

// Frames l.. of the chunk (eight or four, as V holds) at gains el and er added to the output.
template <typename V, bool StereoIn, bool StereoOut>
TQ_AVX2_INLINE void out_frames(const SincLanes &ch, int l, float *outl, float *outr, __m256 el, __m256 er)
{
    const V sl = load8<V>(ch.sl + l), sr = StereoIn ? load8<V>(ch.sr + l) : sl;
    const V gl = cut<V>(el), gr = cut<V>(er);
    if constexpr (StereoOut) {
        store8(outl + l, add8(load8<V>(outl + l), product(sl, gl)));
        store8(outr + l, add8(load8<V>(outr + l), product(sr, gr)));
    } else {
        store8(outl + l, add8(add8(load8<V>(outl + l), product(sl, gl)), product(sr, gr)));
    }
}

// The chunk's sums at their gains added to the output: eight frames at a time, then four.
// The gains are g + j * dg; without a ramp j * dg is a zero (or NaN) of one sign for every
// frame, so they are the same constants as with it.
template <bool StereoIn, bool StereoOut, bool Ramp>
TQ_AVX2_INLINE void sinc_out(const SincLanes &ch, int count, int64_t j, float g, float dg, float gl, float gr,
                             float *outl, float *outr)
{
    const __m256 gl0 = _mm256_set1_ps(g * gl), dgl = _mm256_set1_ps(dg * gl);
    const __m256 gr0 = _mm256_set1_ps(g * gr), dgr = _mm256_set1_ps(dg * gr);
    const __m256 eight = _mm256_set1_ps(8.0f);
    const __m128 j4 = _mm_setr_ps((float)j, (float)(j + 1), (float)(j + 2), (float)(j + 3));
    __m256 jv = _mm256_set_m128(_mm_add_ps(j4, _mm_set1_ps(4.0f)), j4);
    __m256 el = _mm256_add_ps(gl0, dgl), er = _mm256_add_ps(gr0, dgr);
    int l = 0;
    for (;; l += 8) {
        if constexpr (Ramp) {
            el = _mm256_add_ps(gl0, product(jv, dgl));
            er = _mm256_add_ps(gr0, product(jv, dgr));
            jv = _mm256_add_ps(jv, eight);
        }
        if (count - l < 8)
            break;
        out_frames<__m256, StereoIn, StereoOut>(ch, l, outl, outr, el, er);
    }
    if (l < count)
        out_frames<__m128, StereoIn, StereoOut>(ch, l, outl, outr, el, er);
}

// lane_anchor<4> in vector registers, in the same double operations (none fused), so the
// same lanes.
TQ_AVX2_INLINE void anchor4(double pos, double inc, int64_t j, const Wrap &w, __m128i &idx, __m128i &fr)
{
    const double p = position_at(pos, inc, j, w);
    const int64_t base = (int64_t)p;
    __m256d steps = _mm256_mul_pd(_mm256_setr_pd(0.0, 1.0, 2.0, 3.0), _mm256_set1_pd(inc));
    __asm__("" : "+x"(steps));
    __m256d q = _mm256_add_pd(_mm256_set1_pd(p - (double)base), steps);
    if (w.len > 0) {
        const __m256d past =
            _mm256_cmp_pd(_mm256_add_pd(_mm256_set1_pd((double)base), q), _mm256_set1_pd((double)w.hi), _CMP_GE_OQ);
        q = _mm256_sub_pd(q, _mm256_and_pd(past, _mm256_set1_pd((double)w.len)));
    }
    const __m256d whole = _mm256_floor_pd(q);
    const __m256d f = _mm256_mul_pd(_mm256_sub_pd(q, whole), _mm256_set1_pd(kFracScale));
    idx = _mm_add_epi32(_mm256_cvttpd_epi32(whole), _mm_set1_epi32((int32_t)base));
    fr = _mm256_cvttpd_epi32(_mm256_min_pd(f, _mm256_set1_pd(2147483647.0)));
}

// The first eight frames' positions from frame j: two lanes of four, as the four-frame form
// has them.
TQ_AVX2_INLINE void sinc_anchor(double pos, double inc, int64_t j, const Wrap &w, const LaneStep &step4, __m256i &idx,
                                __m256i &fr)
{
    __m128i first_idx, first_fr;
    anchor4(pos, inc, j, w, first_idx, first_fr);
    __m128i next_idx = first_idx, next_fr = first_fr;
    lane_advance<true>(next_idx, next_fr, step4);
    idx = _mm256_set_m128i(next_idx, first_idx);
    fr = _mm256_set_m128i(next_fr, first_fr);
}

// Frames 0..n rounded down to a multiple of four, as run_sinc_simd, and the same sums.
template <int N4, bool StereoIn>
TQ_AVX2 int64_t run_sinc_avx2(const Kernel &k, const float *dl, const float *dr, double pos, double inc, float g,
                              float dg, float gl, float gr, float *outl, float *outr, int64_t n, const Wrap &w)
{
    const float *rows = k.rows, *bl = dl - k.reach + 1, *br = dr - k.reach + 1;
    // Eight frames step as two steps of four, in whole frames and a 31-bit fraction; without
    // a loop the wrap compares against INT32_MAX and never fires.
    const LaneStep step4 = lane_step4(inc, w);
    int32_t whole, frac;
    lane_step(inc, 4, whole, frac);
    const int64_t two = 2 * (((int64_t)whole << 31) + frac), four_groups = 4 * two;
    const LaneStep8 step{_mm256_set1_epi32((int32_t)(two >> 31)), _mm256_set1_epi32((int32_t)(two & 0x7fffffff)),
                         _mm256_set1_epi32(0x7fffffff), _mm256_set1_epi32(w.len > 0 ? w.hi - 1 : INT32_MAX),
                         _mm256_set1_epi32(w.len)};
    const LaneStep8 step32{_mm256_set1_epi32((int32_t)(four_groups >> 31)),
                           _mm256_set1_epi32((int32_t)(four_groups & 0x7fffffff)), step.mask, step.last, step.len};
    const __m128i shift = _mm_cvtsi32_si128(k.shift);
    const __m256i row_mask = _mm256_set1_epi32((1 << k.shift) - 1), row_floats = _mm256_set1_epi32(8 * N4);
    const __m256 t_unit = _mm256_set1_ps(1.0f / (float)(1 << k.shift));
    SincLanes ch;
    int64_t j = 0;
    __m256i idx, fr;
    if (n >= 4)
        sinc_anchor(pos, inc, j, w, step4, idx, fr);
    while (n - j >= 4) {
        const int64_t left = (n - j) & ~(int64_t)3;
        const int count = (int)(left < kSimdChunk ? left : kSimdChunk);
        if (w.len > 0)
            sinc_lanes<true>(ch, count, idx, fr, step, step32, shift, row_mask, row_floats, t_unit);
        else
            sinc_lanes<false>(ch, count, idx, fr, step, step32, shift, row_mask, row_floats, t_unit);
        // The next chunk's first positions, worked out while this chunk's sums are made: a
        // chain of conversions the chunk would otherwise wait on.
        if (n - j - count >= 4)
            sinc_anchor(pos, inc, j + count, w, step4, idx, fr);
        if (count % 8 != 0) {
            // The last four frames run as eight whose high half repeats the low one.
            const int l = count - 4;
            _mm_store_si128((__m128i *)(ch.ix + l + 4), _mm_load_si128((const __m128i *)(ch.ix + l)));
            _mm_store_si128((__m128i *)(ch.ro + l + 4), _mm_load_si128((const __m128i *)(ch.ro + l)));
            _mm_store_ps(ch.t + l + 4, _mm_load_ps(ch.t + l));
        }
        for (int l = 0; l < count; l += 8) {
            __m256 sl, sr;
            sinc8<N4, StereoIn>(rows, bl, br, ch.ix + l, ch.ro + l, ch.t + l, sl, sr);
            _mm256_store_ps(ch.sl + l, sl);
            if constexpr (StereoIn)
                _mm256_store_ps(ch.sr + l, sr);
        }
        float *ol = outl + j, *orr = outr + j;
        if (outl != outr)
            (dg != 0.0f ? sinc_out<StereoIn, true, true> : sinc_out<StereoIn, true, false>)(ch, count, j, g, dg, gl, gr,
                                                                                            ol, orr);
        else
            (dg != 0.0f ? sinc_out<StereoIn, false, true> : sinc_out<StereoIn, false, false>)(ch, count, j, g, dg, gl,
                                                                                              gr, ol, orr);
        j += count;
    }
    return j;
}

using RunSinc = int64_t (*)(const Kernel &, const float *, const float *, double, double, float, float, float, float,
                            float *, float *, int64_t, const Wrap &);

// The loop compiled for the kernel's length.
template <bool Stereo, int... G>
RunSinc sinc_avx2_for(const Kernel &k, std::integer_sequence<int, G...>)
{
    RunSinc f = nullptr;
    ((k.taps / 4 == G + kMinGroups ? (void)(f = &run_sinc_avx2<G + kMinGroups, Stereo>) : (void)0), ...);
    return f;
}
#endif

using SincDots = void (*)(const Kernel &, const float *, const float *, SincChunk &, int);

// The tap loop compiled for the kernel's length.
template <bool Stereo, int... G>
SincDots sinc_dots_for(const Kernel &k, std::integer_sequence<int, G...>)
{
    SincDots f = nullptr;
    ((k.taps / 4 == G + kMinGroups ? (void)(f = &sinc_dots_sse2<G + kMinGroups, Stereo>) : (void)0), ...);
    return f;
}

template <bool StereoIn, bool StereoOut, bool Wraps>
int64_t run_sinc_simd(const Kernel &k, const float *dl, const float *dr, double pos, double inc, float g, float dg,
                      float gl, float gr, float *outl, float *outr, int64_t n, const Wrap &w)
{
    const __m128 gl0 = _mm_set1_ps(g * gl), dgl = _mm_set1_ps(dg * gl);
    const __m128 gr0 = _mm_set1_ps(g * gr), dgr = _mm_set1_ps(dg * gr);
    const __m128i row_mask = _mm_set1_epi32((1 << k.shift) - 1);
    const __m128 t_unit = _mm_set1_ps(1.0f / (float)(1 << k.shift)), four = _mm_set1_ps(4.0f);
    const LaneStep step = lane_step4(inc, w), step16 = lane_steps4(inc, w, 4);
    const SincDots dots = sinc_dots_for<StereoIn>(k, std::make_integer_sequence<int, kMaxGroups - kMinGroups + 1>());
    SincChunk ch;
    int64_t j = 0;
    while (n - j >= 4) {
        const int64_t left = (n - j) & ~(int64_t)3;
        const int count = (int)(left < kSimdChunk ? left : kSimdChunk);
        Lanes at = lanes4(pos, inc, j, w);
        auto store = [&](int l, const Lanes &a) {
            _mm_store_si128((__m128i *)(ch.ix + l), a.idx);
            _mm_store_si128((__m128i *)(ch.row + l), _mm_srli_epi32(a.fr, k.shift));
            _mm_store_ps(ch.t + l, _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(a.fr, row_mask)), t_unit));
        };
        int l = 0;
        if constexpr (!Wraps) {
            // Four groups step side by side, 16 frames at a time, rather than each step
            // waiting on the one before (as the AVX2 form's lanes do).
            Lanes g[4] = {at, at, at, at};
            for (int q = 1; q < 4; q++) {
                g[q] = g[q - 1];
                lane_advance<false>(g[q].idx, g[q].fr, step);
            }
            for (; count - l >= 16; l += 16)
                for (int q = 0; q < 4; q++) {
                    store(l + 4 * q, g[q]);
                    lane_advance<false>(g[q].idx, g[q].fr, step16);
                }
            at = g[0];
        }
        for (; l < count; l += 4) {
            store(l, at);
            lane_advance<Wraps>(at.idx, at.fr, step);
        }
        dots(k, dl - k.reach + 1, dr - k.reach + 1, ch, count);
        __m128 jv = _mm_setr_ps((float)j, (float)(j + 1), (float)(j + 2), (float)(j + 3));
        if (dg != 0.0f) {
            for (int l = 0; l < count; l += 4) {
                const __m128 sl = _mm_load_ps(ch.sl + l);
                const __m128 sr = StereoIn ? _mm_load_ps(ch.sr + l) : sl;
                const __m128 el = _mm_add_ps(gl0, _mm_mul_ps(jv, dgl));
                const __m128 er = _mm_add_ps(gr0, _mm_mul_ps(jv, dgr));
                add_out<StereoOut>(outl + j + l, outr + j + l, sl, sr, el, er);
                jv = _mm_add_ps(jv, four);
            }
        } else {
            // Without a ramp every frame's j * dg is the same zero (or NaN), so the gains of
            // the first frames hold throughout and the adds along j need not wait on each other.
            const __m128 el = _mm_add_ps(gl0, _mm_mul_ps(jv, dgl));
            const __m128 er = _mm_add_ps(gr0, _mm_mul_ps(jv, dgr));
            for (int l = 0; l < count; l += 4) {
                const __m128 sl = _mm_load_ps(ch.sl + l);
                const __m128 sr = StereoIn ? _mm_load_ps(ch.sr + l) : sl;
                add_out<StereoOut>(outl + j + l, outr + j + l, sl, sr, el, er);
            }
        }
        j += count;
    }
    return j;
}
#endif

template <int Q, bool Stereo>
void run(const float *dl, const float *dr, double pos, double inc, float g, float dg, float gl, float gr, float *outl,
         float *outr, int64_t n, const Kernel *kernel, bool avx2, const Wrap &w)
{
    int64_t done = 0;
#if defined(__SSE2__)
    if constexpr (Q <= 2) {
#if defined(__x86_64__) || defined(__i386__)
        if (avx2 && outl != outr) {
            pick_avx2<Q>(Stereo, dg != 0.0f, w.len > 0)(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n, w);
            return;
        }
#endif
        using Form = int64_t (*)(const float *, const float *, double, double, float, float, float, float, float *,
                                 float *, int64_t, const Wrap &);
        static constexpr Form forms[2][2] = {{&run_simd<Q, Stereo, false, false>, &run_simd<Q, Stereo, false, true>},
                                             {&run_simd<Q, Stereo, true, false>, &run_simd<Q, Stereo, true, true>}};
        done = forms[outl != outr][w.len > 0](dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n, w);
    } else {
        using Form = int64_t (*)(const Kernel &, const float *, const float *, double, double, float, float, float,
                                 float, float *, float *, int64_t, const Wrap &);
        static constexpr Form forms[2][2] = {
            {&run_sinc_simd<Stereo, false, false>, &run_sinc_simd<Stereo, false, true>},
            {&run_sinc_simd<Stereo, true, false>, &run_sinc_simd<Stereo, true, true>}};
        Form form = forms[outl != outr][w.len > 0];
#if defined(__x86_64__) || defined(__i386__)
        if (avx2)
            form = sinc_avx2_for<Stereo>(*kernel, std::make_integer_sequence<int, kMaxGroups - kMinGroups + 1>());
#endif
        done = form(*kernel, dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n, w);
    }
#endif
    (void)avx2;
    run_scalar<Q, Stereo>(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, done, n, kernel, w);
}

template <int Q>
void run_q(const float *dl, const float *dr, bool stereo, double pos, double inc, float g, float dg, float gl, float gr,
           float *outl, float *outr, int64_t n, const Kernel *kernel, bool avx2, const Wrap &w)
{
    if (stereo)
        run<Q, true>(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n, kernel, avx2, w);
    else
        run<Q, false>(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n, kernel, avx2, w);
}

} // namespace

bool tq_sampler_interp_prepare(int quality)
{
    if (quality < 3 || quality > TQ_SAMPLER_MAX_QUALITY)
        return true;
    std::atomic<const QualityTables *> &slot = g_tables[quality - 3];
    if (slot.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> hold(g_build_lock);
    if (!slot.load(std::memory_order_relaxed)) {
        has_avx2();
        slot.store(build_tables(quality), std::memory_order_release);
    }
    return slot.load(std::memory_order_relaxed) != nullptr;
}

bool tq_sampler_interp_ready(int quality)
{
    return quality < 3 || quality > TQ_SAMPLER_MAX_QUALITY ||
           g_tables[quality - 3].load(std::memory_order_acquire) != nullptr;
}

bool tq_sampler_interp_allow_avx2(bool allow)
{
    g_allow_avx2.store(allow, std::memory_order_relaxed);
    return allow && has_avx2();
}

bool tq_sampler_interp_can_wrap(double inc, int64_t len)
{
    return len > 0 && len <= INT32_MAX && (double)kMaxLanes * inc + 2.0 <= (double)len;
}

void tq_sampler_interp_run(int quality, const float *dl, const float *dr, bool stereo, double pos, double inc, float g,
                           float dg, float gl, float gr, float *outl, float *outr, int64_t n,
                           const tq_sampler_interp_wrap *wrap)
{
    const Wrap w = wrap ? *wrap : Wrap{INT32_MAX, 0};
    const bool avx2 = has_avx2() && g_allow_avx2.load(std::memory_order_relaxed);
    const QualityTables *t = nullptr;
    if (quality >= 3) {
        t = g_tables[(quality > TQ_SAMPLER_MAX_QUALITY ? TQ_SAMPLER_MAX_QUALITY : quality) - 3].load(
            std::memory_order_acquire);
        if (!t)
            quality = 2;
    }
    switch (quality) {
    case 0: run_q<0>(dl, dr, stereo, pos, inc, g, dg, gl, gr, outl, outr, n, nullptr, avx2, w); break;
    case 1: run_q<1>(dl, dr, stereo, pos, inc, g, dg, gl, gr, outl, outr, n, nullptr, avx2, w); break;
    case 2: run_q<2>(dl, dr, stereo, pos, inc, g, dg, gl, gr, outl, outr, n, nullptr, avx2, w); break;
    default: run_q<3>(dl, dr, stereo, pos, inc, g, dg, gl, gr, outl, outr, n, kernel_for(t, inc), avx2, w); break;
    }
}
