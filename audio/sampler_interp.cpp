// Interpolating inner loops of the sampler.
#include "audio/sampler_interp.h"

#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Windowed-sinc kernels for qualities 3..10: half widths 4, 6, ... 18 taps, sampled at
// kSincPhases fractional positions.
constexpr int kSincPhases = 512;
constexpr int kSincLevels = TQ_SAMPLER_MAX_QUALITY - 2;

int sinc_half_width(int quality)
{
    return 4 + 2 * (quality - 3);
}

struct SincTables {
    float *table[kSincLevels]; // [phase][tap], (kSincPhases + 1) x 2H
};

const SincTables *sinc_tables()
{
    static SincTables *tables = [] {
        SincTables *t = (SincTables *)calloc(1, sizeof(SincTables));
        if (!t)
            return t;
        for (int lv = 0; lv < kSincLevels; lv++) {
            const int h = sinc_half_width(lv + 3);
            float *tab = (float *)malloc(sizeof(float) * (size_t)(kSincPhases + 1) * 2 * h);
            if (!tab)
                continue;
            for (int ph = 0; ph <= kSincPhases; ph++) {
                const double f = (double)ph / kSincPhases;
                for (int k = 0; k < 2 * h; k++) {
                    const double x = f - (double)(k - h + 1); // distance to tap idx + (k-h+1)
                    const double px = M_PI * x;
                    const double sinc = fabs(x) < 1e-9 ? 1.0 : sin(px) / px;
                    const double w = fabs(x) >= h ? 0.0 : 0.42 + 0.5 * cos(M_PI * x / h) + 0.08 * cos(2 * M_PI * x / h);
                    tab[ph * 2 * h + k] = (float)(sinc * w);
                }
            }
            t->table[lv] = tab;
        }
        return t;
    }();
    return tables;
}

// Interpolating inner loops. Q: 0 nearest, 1 linear, 2 cubic, 3 windowed sinc. Position and
// weights are computed once per frame and shared by both channels; gains ramp linearly, so
// the loop body has no branches. outl == outr when the caller wants one summed channel.
//
// run_scalar renders frames from..n: the tail the vector loop leaves, every frame at quality
// 3 and above, and every frame on targets without SSE2.
template <int Q, bool Stereo>
void run_scalar(const float *dl, const float *dr, double pos, double inc, float g, float dg, float gl, float gr,
                float *outl, float *outr, int64_t from, int64_t n, const float *sinc, int h)
{
    const float gl0 = g * gl, dgl = dg * gl, gr0 = g * gr, dgr = dg * gr;
    for (int64_t j = from; j < n; j++) {
        const double p = pos + (double)j * inc;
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
            const int64_t i = (int64_t)p;
            const int ph = (int)((p - (double)i) * kSincPhases + 0.5);
            const float *k = sinc + ph * 2 * h;
            const float *a = dl + i - h + 1;
            const float *b = dr + i - h + 1;
            float accl = 0.0f, accr = 0.0f;
            for (int t = 0; t < 2 * h; t++) {
                accl += a[t] * k[t];
                if constexpr (Stereo)
                    accr += b[t] * k[t];
            }
            sl = accl;
            sr = Stereo ? accr : accl;
        }
        outl[j] += sl * el;
        outr[j] += sr * er;
    }
}

#if defined(__SSE2__)
// Four frames at a time. Each lane keeps its position as a 32-bit frame index relative to a
// base frame plus a 31-bit fraction, stepped with integer adds, so no lane ever converts a
// double; positions are re-anchored from the double every kSimdChunk frames, so the step's
// rounding (below 2^-31 frame per step) cannot build up.
constexpr int64_t kSimdChunk = 256;
constexpr double kFracScale = 2147483648.0; // 2^31

int32_t frac31(double f) // f in [0, 1]
{
    const double x = f * kFracScale;
    return x >= 2147483647.0 ? 2147483647 : (int32_t)x;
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
        const __m128 w1 = _mm_add_ps(
            _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-1.5f), f3), _mm_mul_ps(_mm_set1_ps(2.0f), f2)), _mm_mul_ps(half, f));
        const __m128 w2 = _mm_sub_ps(_mm_mul_ps(half, f3), _mm_mul_ps(half, f2));
        __m128 s = _mm_add_ps(_mm_mul_ps(wm, xm), _mm_mul_ps(w0, x0));
        s = _mm_add_ps(s, _mm_mul_ps(w1, x1));
        return _mm_add_ps(s, _mm_mul_ps(w2, x2));
    }
}

// Frames 0..n rounded down to a multiple of four; returns how many it rendered.
template <int Q, bool StereoIn, bool StereoOut>
int64_t run_simd(const float *dl, const float *dr, double pos, double inc, float g, float dg, float gl, float gr,
                 float *outl, float *outr, int64_t n)
{
    const __m128 gl0 = _mm_set1_ps(g * gl), dgl = _mm_set1_ps(dg * gl);
    const __m128 gr0 = _mm_set1_ps(g * gr), dgr = _mm_set1_ps(dg * gr);
    const __m128 frac_unit = _mm_set1_ps(1.0f / 2147483648.0f), four = _mm_set1_ps(4.0f);
    const __m128i frac_mask = _mm_set1_epi32(0x7fffffff);
    const double step4 = 4.0 * inc;
    const int32_t step4_i = (int32_t)step4;
    const __m128i istep = _mm_set1_epi32(step4_i), fstep = _mm_set1_epi32(frac31(step4 - (double)step4_i));
    int64_t j = 0;
    while (n - j >= 4) {
        const int64_t left = (n - j) & ~(int64_t)3;
        const int64_t end = j + (left < kSimdChunk ? left : kSimdChunk);
        const double p = pos + (double)j * inc;
        const int64_t base = (int64_t)p;
        const double f0 = p - (double)base;
        alignas(16) int32_t lane_i[4], lane_f[4];
        for (int l = 0; l < 4; l++) {
            const double q = f0 + (double)l * inc;
            lane_i[l] = (int32_t)q;
            lane_f[l] = frac31(q - (double)lane_i[l]);
        }
        __m128i idx = _mm_load_si128((const __m128i *)lane_i);
        __m128i fr = _mm_load_si128((const __m128i *)lane_f);
        __m128 jv = _mm_setr_ps((float)j, (float)(j + 1), (float)(j + 2), (float)(j + 3));
        const float *bl = dl + base, *br = dr + base;
        for (; j < end; j += 4) {
            alignas(16) int32_t ix[4];
            // Nearest rounds up from half a frame: bit 30 of the fraction.
            _mm_store_si128((__m128i *)ix, Q == 0 ? _mm_add_epi32(idx, _mm_srli_epi32(fr, 30)) : idx);
            const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(fr), frac_unit);
            const __m128 sl = gather4<Q>(bl, ix, f);
            const __m128 sr = StereoIn ? gather4<Q>(br, ix, f) : sl;
            const __m128 el = _mm_add_ps(gl0, _mm_mul_ps(jv, dgl));
            const __m128 er = _mm_add_ps(gr0, _mm_mul_ps(jv, dgr));
            if constexpr (StereoOut) {
                _mm_storeu_ps(outl + j, _mm_add_ps(_mm_loadu_ps(outl + j), _mm_mul_ps(sl, el)));
                _mm_storeu_ps(outr + j, _mm_add_ps(_mm_loadu_ps(outr + j), _mm_mul_ps(sr, er)));
            } else {
                const __m128 o = _mm_add_ps(_mm_loadu_ps(outl + j), _mm_mul_ps(sl, el));
                _mm_storeu_ps(outl + j, _mm_add_ps(o, _mm_mul_ps(sr, er)));
            }
            const __m128i sum = _mm_add_epi32(fr, fstep);
            idx = _mm_sub_epi32(_mm_add_epi32(idx, istep), _mm_srai_epi32(sum, 31)); // carry
            fr = _mm_and_si128(sum, frac_mask);
            jv = _mm_add_ps(jv, four);
        }
    }
    return j;
}
#endif

template <int Q, bool Stereo>
void run(const float *dl, const float *dr, double pos, double inc, float g, float dg, float gl, float gr, float *outl,
         float *outr, int64_t n, const float *sinc, int h)
{
    int64_t done = 0;
#if defined(__SSE2__)
    if constexpr (Q <= 2) {
        if (outl != outr)
            done = run_simd<Q, Stereo, true>(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n);
        else
            done = run_simd<Q, Stereo, false>(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n);
    }
#endif
    run_scalar<Q, Stereo>(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, done, n, sinc, h);
}

template <int Q>
void run_q(const float *dl, const float *dr, bool stereo, double pos, double inc, float g, float dg, float gl, float gr,
           float *outl, float *outr, int64_t n, const float *sinc, int h)
{
    if (stereo)
        run<Q, true>(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n, sinc, h);
    else
        run<Q, false>(dl, dr, pos, inc, g, dg, gl, gr, outl, outr, n, sinc, h);
}

} // namespace

bool tq_sampler_interp_prepare(void)
{
    return sinc_tables() != nullptr;
}

void tq_sampler_interp_run(int quality, const float *dl, const float *dr, bool stereo, double pos, double inc,
                           float g, float dg, float gl, float gr, float *outl, float *outr, int64_t n)
{
    const float *sinc = nullptr;
    int h = 0;
    if (quality >= 3) {
        const SincTables *t = sinc_tables();
        sinc = t ? t->table[quality - 3] : nullptr;
        h = sinc_half_width(quality);
        if (!sinc)
            quality = 2;
    }
    switch (quality) {
    case 0:
        run_q<0>(dl, dr, stereo, pos, inc, g, dg, gl, gr, outl, outr, n, sinc, h);
        break;
    case 1:
        run_q<1>(dl, dr, stereo, pos, inc, g, dg, gl, gr, outl, outr, n, sinc, h);
        break;
    case 2:
        run_q<2>(dl, dr, stereo, pos, inc, g, dg, gl, gr, outl, outr, n, sinc, h);
        break;
    default:
        run_q<3>(dl, dr, stereo, pos, inc, g, dg, gl, gr, outl, outr, n, sinc, h);
        break;
    }
}
