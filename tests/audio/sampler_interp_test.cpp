// Interpolation quality of the sampler, measured on rendered output: distortion and noise
// below a fitted sine, aliasing of pitched-up notes, and the exact formulas of qualities 0-2.
#include "audio/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/sampler_interp.h"
#include "audio/sfz_fixture_util.h"

namespace {

constexpr int kSourceRate = 44100;
constexpr int kOutRate = 48000;
constexpr int kBlock = 512;
constexpr int kSkip = 512;      // output frames left out while the kernel starts on the sample
constexpr int kAnalysed = 8192; // output frames fitted
constexpr float kAmplitude = 0.5f;

// A sampler at 48 kHz and unity volume holding one region of sample_file (keycenter 60).
struct Player {
    tq_sampler *s = tq_sampler_create();
    Player(const SfzTempDir &dir, const std::string &sample_file, const std::string &extra = "")
    {
        tq_sampler_set_sample_rate(s, (float)kOutRate);
        tq_sampler_set_volume(s, 0.0f);
        for (int q = 3; q <= TQ_SAMPLER_MAX_QUALITY; q++)
            tq_sampler_prepare_quality(q);
        const std::string sample = sample_file.empty() ? "" : " sample=" + sample_file;
        const std::string text = "<region>" + sample + " pitch_keycenter=60 " + extra;
        loaded = tq_sampler_load_string(s, dir.file("i.sfz").c_str(), text.c_str());
    }
    ~Player() { tq_sampler_free(s); }
    bool loaded = false;

    // Both sides of frames rendered from a note-on at full velocity.
    void play(int quality, int note, int frames, std::vector<float> &l, std::vector<float> &r)
    {
        tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, quality);
        tq_sampler_note_on(s, 0, note, 1.0f);
        l.assign((size_t)frames, 0.0f);
        r.assign((size_t)frames, 0.0f);
        for (int at = 0; at < frames; at += kBlock) {
            float *bufs[2] = {l.data() + at, r.data() + at};
            tq_sampler_render(s, bufs, 2, std::min(kBlock, frames - at));
        }
        tq_sampler_note_off(s, 0, note, 0.0f);
        std::vector<float> drain(kBlock);
        float *bufs[2] = {drain.data(), drain.data()};
        tq_sampler_render(s, bufs, 1, kBlock);
    }
};

// The least-squares fit of a sine of cycles per frame (with an offset) to x.
struct Fit {
    double amplitude;    // of the fitted sine
    double residual_rms; // of x minus the fit
};

Fit fit_sine(const std::vector<float> &x, size_t from, size_t n, double cycles)
{
    // Normal equations of x ~ a sin + b cos + c, solved by Cramer's rule.
    double m[3][3] = {}, v[3] = {};
    for (size_t i = 0; i < n; i++) {
        const double ph = 2.0 * M_PI * cycles * (double)i;
        const double basis[3] = {sin(ph), cos(ph), 1.0};
        for (int a = 0; a < 3; a++) {
            v[a] += basis[a] * x[from + i];
            for (int b = 0; b < 3; b++)
                m[a][b] += basis[a] * basis[b];
        }
    }
    auto det = [](const double(*k)[3]) {
        return k[0][0] * (k[1][1] * k[2][2] - k[1][2] * k[2][1]) - k[0][1] * (k[1][0] * k[2][2] - k[1][2] * k[2][0]) +
               k[0][2] * (k[1][0] * k[2][1] - k[1][1] * k[2][0]);
    };
    const double d = det(m);
    double coef[3];
    for (int c = 0; c < 3; c++) {
        double k[3][3];
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                k[a][b] = b == c ? v[a] : m[a][b];
        coef[c] = det(k) / d;
    }
    double res = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double ph = 2.0 * M_PI * cycles * (double)i;
        const double e = x[from + i] - (coef[0] * sin(ph) + coef[1] * cos(ph) + coef[2]);
        res += e * e;
    }
    return Fit{std::hypot(coef[0], coef[1]), std::sqrt(res / (double)n)};
}

double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// A mono 44.1 kHz sine of hz, long enough for every case here.
std::string write_sine(const SfzTempDir &dir, double hz)
{
    const std::string name = "sine" + std::to_string((int)hz) + ".wav";
    const bool ok = sfz_write_audio(
        dir.file(name), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kSourceRate, kSourceRate,
        [hz](long i, int) { return (float)(kAmplitude * sin(2.0 * M_PI * hz * (double)i / kSourceRate)); });
    return ok ? name : "";
}

// THD+N in dB (the fitted sine over everything else) of a sine of hz played semitones away
// from its keycenter.
double thd_n(Player &p, double hz, int semitones, int quality)
{
    std::vector<float> l, r;
    p.play(quality, 60 + semitones, kSkip + kAnalysed, l, r);
    const double cycles = hz * std::exp2(semitones / 12.0) / kOutRate;
    const Fit f = fit_sine(l, kSkip, kAnalysed, cycles);
    return db(f.amplitude / f.residual_rms);
}

// The level of what a sine of hz played semitones up folds back to, relative to the sine.
double alias_level(Player &p, double hz, int semitones, int quality)
{
    std::vector<float> l, r;
    p.play(quality, 60 + semitones, kSkip + kAnalysed, l, r);
    const double played = hz * std::exp2(semitones / 12.0);
    const double folded = kOutRate - played;
    return db(fit_sine(l, kSkip, kAnalysed, folded / kOutRate).amplitude / kAmplitude);
}

struct QualityRow {
    int quality;
    double min_thd_n_1k; // dB, the worse of +7 and -5 semitones
    double max_alias;    // dB, 15 kHz an octave up
};

// The sinc qualities beat cubic's distortion at 1 kHz and improve with every step in taps;
// they keep a pitched-up note's fold-back below the stated levels and its lower partials whole.
TEST(SamplerInterp, DistortionAndAliasingPerQuality)
{
    SfzTempDir dir;
    const std::string s1k = write_sine(dir, 1000.0), s8k = write_sine(dir, 8000.0);
    const std::string s15k = write_sine(dir, 15000.0), s5k = write_sine(dir, 5000.0);
    ASSERT_FALSE(s1k.empty() || s8k.empty() || s15k.empty() || s5k.empty());
    Player p1k(dir, s1k), p8k(dir, s8k), p15k(dir, s15k), p5k(dir, s5k);
    ASSERT_TRUE(p1k.loaded && p8k.loaded && p15k.loaded && p5k.loaded);

    // Lower bounds are what the qualities must reach; nearest and linear are there to show
    // the table's scale. Alias bounds of 0 dB mean none (those qualities do not band-limit).
    const QualityRow rows[] = {
        {0, 30.0, 0.0},    {1, 60.0, 0.0},     {2, 85.0, 0.0},      {3, 90.0, -30.0},
        {4, 93.0, -60.0},  {5, 100.0, -80.0},  {6, 110.0, -90.0},   {7, 115.0, -90.0},
        {8, 120.0, -90.0}, {9, 125.0, -100.0}, {10, 130.0, -100.0},
    };
    double previous = 0.0;
    printf("quality  thd+n 1k (+7/-5)   thd+n 8k (+7/-5)   alias 15k +12   gain 5k +12\n");
    for (const QualityRow &row : rows) {
        const int q = row.quality;
        const double up1 = thd_n(p1k, 1000.0, 7, q), down1 = thd_n(p1k, 1000.0, -5, q);
        const double up8 = thd_n(p8k, 8000.0, 7, q), down8 = thd_n(p8k, 8000.0, -5, q);
        const double alias = alias_level(p15k, 15000.0, 12, q);
        std::vector<float> l, r;
        p5k.play(q, 72, kSkip + kAnalysed, l, r);
        const double gain = db(fit_sine(l, kSkip, kAnalysed, 10000.0 / kOutRate).amplitude / kAmplitude);
        printf("%7d  %8.1f %8.1f  %8.1f %8.1f  %14.1f  %12.2f\n", q, up1, down1, up8, down8, alias, gain);
        SCOPED_TRACE("quality " + std::to_string(q));
        const double thd = std::min(up1, down1);
        EXPECT_GE(thd, row.min_thd_n_1k);
        if (q >= 3) {
            EXPECT_GT(thd, previous); // cubic's included
            EXPECT_LE(alias, row.max_alias);
            EXPECT_GE(std::min(up8, down8), 60.0);
        }
        // Band-limiting removes what folds back, not the notes below the output's Nyquist.
        EXPECT_NEAR(gain, 0.0, 1.0);
        previous = thd;
    }
}

// A looped sine read across its wrap by the widest kernels: the loop's extension must hold
// everything they read, so the wrap adds no error. Outside the loop the sample is silent, so
// a kernel reading there would show.
TEST(SamplerInterp, WideKernelsReadTheLoopAcrossItsWrap)
{
    SfzTempDir dir;
    const int period = 49, loop_start = 1000, loop_len = 20 * period; // 900 Hz, whole cycles
    const bool ok =
        sfz_write_audio(dir.file("loop.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kSourceRate, 3000, [&](long i, int) {
            if (i < loop_start || i >= loop_start + loop_len)
                return 0.0f;
            return (float)(kAmplitude * sin(2.0 * M_PI * (double)i / period));
        });
    ASSERT_TRUE(ok);
    Player p(dir, "loop.wav",
             "loop_mode=loop_continuous offset=" + std::to_string(loop_start) + " loop_start=" +
                 std::to_string(loop_start) + " loop_end=" + std::to_string(loop_start + loop_len - 1));
    ASSERT_TRUE(p.loaded);
    const double hz = (double)kSourceRate / period;
    // About as clean as the unlooped sines above: the wrap's far taps are small, so a
    // kernel reading a few frames outside the loop costs only some tens of dB.
    const struct {
        int quality;
        double floor_db;
    } cases[] = {{3, 85.0}, {6, 110.0}, {10, 130.0}};
    for (auto [q, floor_db] : cases)
        for (int semitones : {-5, 7, 12, 24, 31}) {
            std::vector<float> l, r;
            p.play(q, 60 + semitones, kSkip + kAnalysed, l, r);
            const Fit f = fit_sine(l, kSkip, kAnalysed, hz * std::exp2(semitones / 12.0) / kOutRate);
            SCOPED_TRACE("quality " + std::to_string(q) + ", " + std::to_string(semitones) + " semitones");
            EXPECT_GT(db(f.amplitude / f.residual_rms), floor_db);
        }
}

// Qualities 0-2 keep their formulas (nearest, linear, Catmull-Rom at the exact positions), and
// at the sample's own rate every quality plays the sample back unchanged, on both sides.
TEST(SamplerInterp, FormulasAndUnitStep)
{
    SfzTempDir dir;
    const long frames = 20000;
    auto value = [](long i, int c) {
        uint32_t h = (uint32_t)i * 2654435761u + (uint32_t)c * 40503u;
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        return (float)((double)(h >> 8) / 16777216.0 - 0.5);
    };
    ASSERT_TRUE(sfz_write_audio(dir.file("noise.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kSourceRate, frames, value));
    ASSERT_TRUE(sfz_write_audio(dir.file("noise48.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kOutRate, frames, value));
    Player resampled(dir, "noise.wav"), native(dir, "noise48.wav");
    ASSERT_TRUE(resampled.loaded && native.loaded);
    auto x = [&](long i, int c) { return i < 0 || i >= frames ? 0.0 : (double)value(i, c); };
    const int n = 4096;
    for (int q = 0; q <= 2; q++)
        for (int semitones : {-5, 0, 7}) {
            std::vector<float> out[2];
            resampled.play(q, 60 + semitones, n, out[0], out[1]);
            const double inc = std::exp2(semitones / 12.0) * kSourceRate / kOutRate;
            double worst = 0.0;
            for (int j = 0; j < n; j++) {
                const double p = (double)j * inc;
                const long i = (long)p;
                const double f = p - (double)i;
                for (int c = 0; c < 2; c++) {
                    double want;
                    if (q == 0 && std::fabs(f - 0.5) < 1e-6) // a tie may round either way
                        want = std::fabs(out[c][(size_t)j] - x(i, c)) < 1e-6 ? x(i, c) : x(i + 1, c);
                    else if (q == 0)
                        want = x((long)(p + 0.5), c);
                    else if (q == 1)
                        want = x(i, c) + f * (x(i + 1, c) - x(i, c));
                    else
                        want = x(i - 1, c) * (-0.5 * f * f * f + f * f - 0.5 * f) +
                               x(i, c) * (1.5 * f * f * f - 2.5 * f * f + 1.0) +
                               x(i + 1, c) * (-1.5 * f * f * f + 2.0 * f * f + 0.5 * f) +
                               x(i + 2, c) * (0.5 * f * f * f - 0.5 * f * f);
                    worst = std::max(worst, std::fabs(out[c][(size_t)j] - want));
                }
            }
            EXPECT_LT(worst, 1e-5) << "quality " << q << ", " << semitones << " semitones";
        }
    for (int q = 0; q <= TQ_SAMPLER_MAX_QUALITY; q++) {
        std::vector<float> out[2];
        native.play(q, 60, n, out[0], out[1]);
        double worst = 0.0;
        for (int j = 0; j < n; j++)
            for (int c = 0; c < 2; c++)
                worst = std::max(worst, std::fabs(out[c][(size_t)j] - x(j, c)));
        EXPECT_LT(worst, 1e-5) << "quality " << q;
    }
}

// The SSE2 and AVX2 forms of every quality compute the same sums, for mono and stereo samples,
// every kernel length (qualities and stretches), and both outputs: two sides, or their sum.
TEST(SamplerInterp, VectorFormsAgree)
{
    if (!tq_sampler_interp_allow_avx2(true))
        GTEST_SKIP() << "this processor has no AVX2 and FMA";
    SfzTempDir dir;
    auto value = [](long i, int c) {
        return (float)(0.4 * sin(0.05 * (double)i * (c + 1)) + 0.1 * sin(1.3 * (double)i));
    };
    ASSERT_TRUE(sfz_write_audio(dir.file("m.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kSourceRate, 30000, value));
    ASSERT_TRUE(sfz_write_audio(dir.file("s.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kSourceRate, 30000, value));
    const int n = 2000;
    for (const char *file : {"m.wav", "s.wav"}) {
        // Attack and decay ramps, then a constant gain: both gain forms of the loops, with pieces
        // of odd lengths (485 and 494 frames) for the last groups shorter than a vector.
        Player p(dir, file, "ampeg_attack=0.0101 ampeg_decay=0.0103 ampeg_sustain=50");
        ASSERT_TRUE(p.loaded);
        for (int q = 0; q <= TQ_SAMPLER_MAX_QUALITY; q++)
            for (int semitones : {-12, 0, 1, 5, 12, 19, 26}) {
                std::vector<float> out[2][2];
                for (int form = 0; form < 2; form++) {
                    tq_sampler_interp_allow_avx2(form == 1);
                    p.play(q, 60 + semitones, n, out[form][0], out[form][1]);
                }
                // One output channel holds both sides' sum.
                tq_sampler_set_sample_quality(p.s, TQ_SAMPLER_MODE_LIVE, q);
                tq_sampler_note_on(p.s, 0, 60 + semitones, 1.0f);
                std::vector<float> mono((size_t)n);
                for (int at = 0; at < n; at += kBlock) {
                    float *bufs[1] = {mono.data() + at};
                    tq_sampler_render(p.s, bufs, 1, std::min(kBlock, n - at));
                }
                double forms = 0.0, summed = 0.0;
                for (int j = 0; j < n; j++) {
                    for (int c = 0; c < 2; c++)
                        forms = std::max(forms, (double)std::fabs(out[0][c][(size_t)j] - out[1][c][(size_t)j]));
                    const double sides = (double)out[1][0][(size_t)j] + out[1][1][(size_t)j];
                    summed = std::max(summed, std::fabs((double)mono[(size_t)j] - sides));
                }
                EXPECT_LT(forms, 1e-6) << file << ", quality " << q << ", " << semitones << " semitones";
                EXPECT_LT(summed, 1e-6) << file << ", quality " << q << ", " << semitones << " semitones";
                tq_sampler_note_off(p.s, 0, 60 + semitones, 0.0f);
            }
    }
    tq_sampler_interp_allow_avx2(true);
}

// A generator's cycle wraps inside the inner loops, many times per block: every form of every
// quality plays a clean sine at the note's pitch across the wraps, in blocks of any length
// (their last frames fall to the masked or scalar ends), and the forms agree.
TEST(SamplerInterp, GeneratorsWrapSeamlesslyInEveryForm)
{
    SfzTempDir dir;
    Player p(dir, "*sine", "amp_veltrack=0");
    ASSERT_TRUE(p.loaded);
    const struct {
        int quality;
        double floor_db;
    } cases[] = {{0, 40.0}, {1, 90.0}, {2, 100.0}, {3, 100.0}, {6, 100.0}};
    const int n = kSkip + kAnalysed;
    for (auto [q, floor_db] : cases)
        for (int semitones : {-7, 12, 36, 50}) {
            std::vector<float> out[2];
            for (int form = 0; form < 2; form++) {
                tq_sampler_interp_allow_avx2(form == 1);
                tq_sampler_set_sample_quality(p.s, TQ_SAMPLER_MODE_LIVE, q);
                tq_sampler_note_on(p.s, 0, 60 + semitones, 1.0f);
                std::vector<float> r((size_t)n);
                out[form].assign((size_t)n, 0.0f);
                for (int at = 0; at < n; at += 509) {
                    float *bufs[2] = {out[form].data() + at, r.data() + at};
                    tq_sampler_render(p.s, bufs, 2, std::min(509, n - at));
                }
                tq_sampler_note_off(p.s, 0, 60 + semitones, 0.0f);
                std::vector<float> drain(kBlock);
                float *bufs[1] = {drain.data()};
                for (int k = 0; k < 20; k++)
                    tq_sampler_render(p.s, bufs, 1, kBlock);
                ASSERT_EQ(tq_sampler_get_active_voices(p.s), 0);
            }
            SCOPED_TRACE("quality " + std::to_string(q) + ", " + std::to_string(semitones) + " semitones");
            const double hz = 440.0 * std::exp2((semitones - 9) / 12.0);
            const Fit f = fit_sine(out[1], kSkip, kAnalysed, hz / kOutRate);
            EXPECT_GT(db(f.amplitude / f.residual_rms), floor_db);
            EXPECT_NEAR(f.amplitude, 1.0, 0.01);
            double forms = 0.0;
            for (int j = 0; j < n; j++)
                forms = std::max(forms, (double)std::fabs(out[0][(size_t)j] - out[1][(size_t)j]));
            EXPECT_LT(forms, 1e-5);
        }
    tq_sampler_interp_allow_avx2(true);
}

// The vector loops of the sinc qualities compute, frame by frame, what the loop computes for
// one frame alone: across the groups and chunks of frames they step through (lengths that end
// four frames into a group of eight, or past a chunk), with and without a loop to wrap around,
// with a gain ramp or a constant gain, into two sides or their sum, in both vector forms.
TEST(SamplerInterp, SincLoopsMatchOneFrameAtATime)
{
    // Whole cycles of the loop's length throughout, so the data continues the loop around both
    // its ends, as a wrap needs.
    constexpr int kFrames = 4000, kGuard = 64;
    const tq_sampler_interp_wrap loop{3000, 1700};
    std::vector<float> data[2];
    for (int c = 0; c < 2; c++) {
        data[c].assign(kFrames + 2 * kGuard, 0.0f);
        for (int i = -kGuard; i < kFrames + kGuard; i++) {
            const double x = 2.0 * M_PI * i / loop.len;
            data[c][(size_t)(kGuard + i)] = (float)(0.4 * sin(7.0 * (c + 1) * x) + 0.2 * sin(613.0 * x + c));
        }
    }
    const float *dl = data[0].data() + kGuard, *dr = data[1].data() + kGuard;
    for (int q : {3, 4, 7, TQ_SAMPLER_MAX_QUALITY}) {
        ASSERT_TRUE(tq_sampler_interp_prepare(q));
        for (int form = 0; form < 2; form++) {
            if (tq_sampler_interp_allow_avx2(form == 1) != (form == 1))
                continue; // no AVX2 here
            for (bool stereo : {false, true})
                for (bool summed : {false, true})
                    for (double inc : {0.71, 1.0, 1.19, 1.5, 2.7})
                        for (bool wraps : {false, true})
                            for (int n : {4, 12, 261, 1030})
                                for (float dg : {0.0f, -3e-4f}) {
                                    const double pos = wraps ? 2950.3 : 100.6;
                                    const float g = 0.9f, gl = 0.8f, gr = 0.6f;
                                    const tq_sampler_interp_wrap *w = wraps ? &loop : nullptr;
                                    std::vector<float> vl((size_t)n), vr((size_t)n), fl((size_t)n), fr((size_t)n);
                                    tq_sampler_interp_run(q, dl, dr, stereo, pos, inc, g, dg, gl, gr, vl.data(),
                                                          summed ? vl.data() : vr.data(), n, w);
                                    for (int j = 0; j < n; j++) {
                                        double p = pos + j * inc;
                                        if (wraps && p >= loop.hi)
                                            p = loop.hi - loop.len + std::fmod(p - (loop.hi - loop.len), loop.len);
                                        float *ol = fl.data() + j, *orr = summed ? ol : fr.data() + j;
                                        tq_sampler_interp_run(q, dl, dr, stereo, p, inc, g + (float)j * dg, 0.0f, gl,
                                                              gr, ol, orr, 1, w);
                                    }
                                    double worst = 0.0;
                                    for (int j = 0; j < n; j++)
                                        worst = std::max({worst, (double)std::fabs(vl[(size_t)j] - fl[(size_t)j]),
                                                          (double)std::fabs(vr[(size_t)j] - fr[(size_t)j])});
                                    EXPECT_LT(worst, 2e-6)
                                        << "quality " << q << ", form " << form << ", stereo " << stereo << ", summed "
                                        << summed << ", step " << inc << ", wraps " << wraps << ", frames " << n
                                        << ", ramp " << (dg != 0.0f);
                                }
        }
    }
    tq_sampler_interp_allow_avx2(true);
}

// Without a loop the vector forms step several groups of lanes side by side, each by a
// multiple of the group's step; with one they step group by group to check for the wrap. Both
// must land on the same positions to the last bit: a loop whose end no frame reaches gives
// the same output as no loop, in both forms, for lengths of a few groups to several chunks.
TEST(SamplerInterp, SincLanesLandAlikeWithAndWithoutALoop)
{
    constexpr int kFrames = 6000, kGuard = 64;
    std::vector<float> data[2];
    for (int c = 0; c < 2; c++) {
        data[c].assign(kFrames + 2 * kGuard, 0.0f);
        for (int i = 0; i < kFrames + 2 * kGuard; i++)
            data[c][(size_t)i] = (float)(0.5 * sin(0.37 * i * (c + 1)) + 0.3 * sin(0.011 * i));
    }
    const float *dl = data[0].data() + kGuard, *dr = data[1].data() + kGuard;
    const tq_sampler_interp_wrap far{kFrames - 100, kFrames - 200};
    for (int q : {3, 5}) {
        ASSERT_TRUE(tq_sampler_interp_prepare(q));
        for (int form = 0; form < 2; form++) {
            if (tq_sampler_interp_allow_avx2(form == 1) != (form == 1))
                continue; // no AVX2 here
            for (bool stereo : {false, true})
                for (double inc : {0.6180339887, 1.0, 1.19, 2.7})
                    for (int n : {4, 36, 260, 1030})
                        for (float dg : {0.0f, -3e-4f}) {
                            const double pos = 150.37;
                            ASSERT_TRUE(tq_sampler_interp_can_wrap(inc, far.len));
                            ASSERT_LT(pos + inc * n + TQ_SAMPLER_INTERP_REACH, (double)far.hi);
                            std::vector<float> out[2][2];
                            for (int looped = 0; looped < 2; looped++) {
                                out[looped][0].assign((size_t)n, 0.25f);
                                out[looped][1].assign((size_t)n, -0.5f);
                                tq_sampler_interp_run(q, dl, dr, stereo, pos, inc, 0.9f, dg, 0.8f, 0.6f,
                                                      out[looped][0].data(), out[looped][1].data(), n,
                                                      looped ? &far : nullptr);
                            }
                            for (int c = 0; c < 2; c++)
                                EXPECT_EQ(0, memcmp(out[0][c].data(), out[1][c].data(), sizeof(float) * (size_t)n))
                                    << "quality " << q << ", form " << form << ", stereo " << stereo << ", step " << inc
                                    << ", frames " << n << ", ramp " << (dg != 0.0f) << ", side " << c;
                        }
        }
    }
    tq_sampler_interp_allow_avx2(true);
}

// The widest kernels at the extremes of pitch on the shortest samples and loops stay inside
// the samples' data and their guards (the sanitizer build checks the reads) and stay bounded.
TEST(SamplerInterp, ExtremeStepsOnTinySamplesStayInside)
{
    SfzTempDir dir;
    auto one = [](long i, int) { return i % 2 ? -1.0f : 1.0f; };
    ASSERT_TRUE(sfz_write_audio(dir.file("1.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kSourceRate, 1, one));
    ASSERT_TRUE(sfz_write_audio(dir.file("3.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kSourceRate, 3, one));
    ASSERT_TRUE(sfz_write_audio(dir.file("99.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kSourceRate, 99, one));
    const char *regions[] = {
        "sample=1.wav",
        "sample=1.wav loop_mode=loop_continuous",
        "sample=3.wav loop_mode=loop_continuous loop_start=2 loop_end=2",
        "sample=3.wav offset=2",
        "sample=99.wav loop_mode=loop_continuous loop_start=40 loop_end=58",
        "sample=99.wav loop_mode=loop_sustain loop_start=0 loop_end=98 offset=98",
        "sample=*sine",
        "sample=*noise",
    };
    for (const char *region : regions)
        for (int q = 0; q <= TQ_SAMPLER_MAX_QUALITY; q++)
            for (const char *pitch : {"transpose=-127", "", "transpose=24", "transpose=100 tune=9600"}) {
                Player p(dir, "", std::string(region) + " " + pitch);
                ASSERT_TRUE(p.loaded) << region;
                std::vector<float> l, r;
                p.play(q, 60, 3 * kBlock, l, r);
                double worst = 0.0;
                for (size_t j = 0; j < l.size(); j++)
                    worst = std::max({worst, std::isfinite(l[j]) ? std::fabs(l[j]) : 1e30,
                                      std::isfinite(r[j]) ? std::fabs(r[j]) : 1e30});
                EXPECT_LT(worst, 4.0) << region << " " << pitch << ", quality " << q;
            }
}

} // namespace
