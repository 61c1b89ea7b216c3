#include "audio/reverb.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/channel.h"
#include "foundation/status.h"

namespace {

constexpr uint32_t BLOCK = 512;

class Reverb {
public:
    explicit Reverb(double rate = 48000.0, uint32_t block = BLOCK) : block_(block)
    {
        fv_ = (tq_audio_fverb_plugin *)calloc(1, sizeof *fv_);
        EXPECT_EQ(tq_audio_fverb_init(fv_, block, rate), 0);
        buf_ = tq_audio_buffer_alloc(2, (int)block, nullptr);
    }
    ~Reverb()
    {
        tq_audio_plugin_deinit(&fv_->plugin);
        free(fv_);
        tq_audio_buffer_free(buf_, 2);
    }
    tq_timeline_component *comp() { return &fv_->plugin.unit.component; }
    tq_audio_fverb_plugin *plugin() { return fv_; }
    void set(const char *name, double v)
    {
        const int i = tq_timeline_component_find_param(comp(), name, 64);
        ASSERT_GE(i, 0) << name;
        ASSERT_EQ(tq_timeline_component_set_param_float(comp(), i, v), 0);
    }
    double get(const char *name)
    {
        double v = -1;
        EXPECT_GE(tq_timeline_component_get_param_float(comp(), tq_timeline_component_find_param(comp(), name, 64), &v),
                  0);
        return v;
    }
    // Renders `in0`/`in1` (padded with silence) to `frames` output frames per channel.
    void run(const std::vector<float> &in0, const std::vector<float> &in1, size_t frames, std::vector<float> &out0,
             std::vector<float> &out1)
    {
        out0.assign(frames, 0.0f);
        out1.assign(frames, 0.0f);
        for (size_t pos = 0; pos < frames; pos += block_) {
            const size_t n = std::min<size_t>(block_, frames - pos);
            for (size_t i = 0; i < n; ++i) {
                buf_[0][i] = pos + i < in0.size() ? in0[pos + i] : 0.0f;
                buf_[1][i] = pos + i < in1.size() ? in1[pos + i] : 0.0f;
            }
            tq_audio_unit_render(&fv_->plugin.unit, (uint32_t)n, 2, buf_, 48000.0);
            std::copy(buf_[0], buf_[0] + n, out0.begin() + (long)pos);
            std::copy(buf_[1], buf_[1] + n, out1.begin() + (long)pos);
        }
    }
    // Lets the parameter smoothers settle.
    void settle()
    {
        std::vector<float> o0, o1;
        run({}, {}, 48000, o0, o1);
    }

private:
    tq_audio_fverb_plugin *fv_;
    float **buf_;
    uint32_t block_;
};

double energy(const std::vector<float> &v, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < to && i < v.size(); ++i)
        e += (double)v[i] * v[i];
    return e;
}

size_t first_above(const std::vector<float> &v, float threshold)
{
    for (size_t i = 0; i < v.size(); ++i)
        if (std::fabs(v[i]) > threshold)
            return i;
    return v.size();
}

std::vector<float> impulse()
{
    return std::vector<float>{1.0f};
}

TEST(ReverbPlugin, ParametersReportStoredValues)
{
    Reverb r;
    EXPECT_STREQ(r.plugin()->plugin.unit.name, "fverb");
    EXPECT_EQ(r.comp()->kind, 6u);
    EXPECT_EQ(tq_timeline_component_get_num_params(r.comp()), 13);
    EXPECT_DOUBLE_EQ(r.get("wet"), 50.0);
    EXPECT_DOUBLE_EQ(r.get("dry"), 100.0);
    EXPECT_DOUBLE_EQ(r.get("modulator depth"), 0.5);
    tq_timeline_param_info info;
    ASSERT_EQ(tq_timeline_component_get_param_info(r.comp(), 1, &info), 0);
    EXPECT_STREQ(info.name, "wet");
    EXPECT_DOUBLE_EQ(info.value.f.def, 100.0);
    EXPECT_EQ(tq_timeline_component_get_param_info(r.comp(), 1, nullptr), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(tq_audio_fverb_get_param_value_(r.comp(), 13, nullptr, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_find_param(r.comp(), "damping", 64), 12);
    // Stored as set, beyond the declared range too.
    r.set("decay", 250.0);
    EXPECT_DOUBLE_EQ(r.get("decay"), 250.0);
    r.set("decay", 37.5);
    EXPECT_DOUBLE_EQ(r.get("decay"), 37.5);
}

// Every setting reads back as it was set, beyond its declared range too; NaN reads as the
// range's lower end and an infinity as the end on its side. A loud input through the most
// extreme settings stays finite and within the level of the dry signal plus a tail of its
// order, the levels at their +12 dB ceiling.
TEST(ReverbPlugin, ExtremeSettingsReadBackAndStayFinite)
{
    const double values[] = {1e308, -1e308, 1e30, 4.9e-324, -4.9e-324, -5.0, 150.0, 5000.0, NAN, INFINITY, -INFINITY};
    Reverb r;
    for (int i = 0; i < TQ_AUDIO_FVERB_NUM_PARAMS; ++i) {
        tq_timeline_param_info info;
        ASSERT_EQ(tq_timeline_component_get_param_info(r.comp(), i, &info), 0);
        SCOPED_TRACE(info.name);
        for (double v : values) {
            SCOPED_TRACE(v);
            r.set(info.name, v);
            const double lo = (double)(float)info.value.f.min, hi = (double)(float)info.value.f.max;
            const double want = std::isnan(v) ? lo : (std::isinf(v) ? (v > 0.0 ? hi : lo) : v);
            EXPECT_EQ(r.get(info.name), want);
        }
    }
    // The loudest corner: full dry and wet, no damping loss, the longest tail, densest tank.
    std::vector<float> in0(48000), in1(48000);
    for (size_t i = 0; i < in0.size(); ++i) {
        in0[i] = std::sin(0.05f * (float)i) > 0.0f ? 1.0f : -1.0f;
        in1[i] = std::sin(0.0031f * (float)i);
    }
    for (const char *name : {"dry", "wet", "decay", "input amount", "input diffusion 1", "input diffusion 2",
                             "tail density", "input lowpass cutoff", "damping", "modulator depth"})
        r.set(name, 1e308);
    r.set("input highpass cutoff", -1e308);
    r.set("modulator frequency", INFINITY);
    std::vector<float> o0, o1;
    r.run(in0, in1, 96000, o0, o1);
    float peak = 0.0f;
    for (size_t i = 0; i < o0.size(); ++i) {
        ASSERT_TRUE(std::isfinite(o0[i]) && std::isfinite(o1[i])) << i;
        peak = std::max(peak, std::max(std::fabs(o0[i]), std::fabs(o1[i])));
    }
    EXPECT_GT(peak, 0.5f);
    EXPECT_LT(peak, 4.0f * 64.0f);
}

TEST(ReverbPlugin, SilenceGivesExactSilence)
{
    Reverb r;
    std::vector<float> o0, o1;
    r.run({}, {}, 96000, o0, o1);
    EXPECT_EQ(energy(o0, 0, o0.size()), 0.0);
    EXPECT_EQ(energy(o1, 0, o1.size()), 0.0);
}

long thread_faults()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// A new reverb's lines stay out of memory until it is silenced for its first use (a track
// that never plays does not hold them); from then on rendering through every one of them
// takes no page fault on the rendering thread. A first reverb renders the same way
// beforehand and stays, so that the code's own pages are in and only fresh data could fault.
TEST(ReverbPlugin, RenderingTakesNoPageFault)
{
    float **buf = tq_audio_buffer_alloc(2, (int)BLOCK, nullptr);
    ASSERT_NE(buf, nullptr);
    auto play = [&](Reverb &r, bool silence = false) {
        long faults = 0;
        for (int b = 0; b < 140000 / (int)BLOCK; ++b) {
            for (uint32_t i = 0; i < BLOCK; ++i)
                buf[0][i] = buf[1][i] = silence ? 0.0f : (i % 7) * 0.01f;
            const long before = thread_faults();
            tq_audio_unit_render(&r.plugin()->plugin.unit, BLOCK, 2, buf, 48000.0);
            faults += thread_faults() - before;
        }
        return faults;
    };
    Reverb warm;
    tq_audio_unit_silence(&warm.plugin()->plugin.unit);
    play(warm);
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    Reverb fresh;
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 16) << "made without bringing its lines in";
    // Silence into its empty tank leaves the lines alone: seconds of it reach none of them.
    EXPECT_EQ(play(fresh, true), 0) << "silence went through the lines";
    tq_audio_unit_silence(&fresh.plugin()->plugin.unit);
    EXPECT_EQ(play(fresh), 0);
    // Silencing a reverb that rang empties its tank at once: silence in, silence out.
    tq_audio_unit_silence(&fresh.plugin()->plugin.unit);
    std::vector<float> o0, o1;
    fresh.set("dry", 0);
    fresh.run({}, {}, 48000, o0, o1);
    EXPECT_EQ(energy(o0, 0, o0.size()) + energy(o1, 0, o1.size()), 0.0);
    tq_audio_buffer_free(buf, 2);
}

// A reset empties a ringing tank (after an engine reset nothing of what played rings on),
// and leaves the lines of a reverb that never rendered out of memory.
TEST(ReverbPlugin, ResetEmptiesTheTank)
{
    Reverb r;
    r.set("dry", 0);
    std::vector<float> o0, o1;
    r.run(impulse(), impulse(), 4800, o0, o1);
    ASSERT_GT(energy(o0, 0, o0.size()), 0.0);
    tq_audio_unit_reset(&r.plugin()->plugin.unit);
    r.run({}, {}, 48000, o0, o1);
    EXPECT_EQ(energy(o0, 0, o0.size()) + energy(o1, 0, o1.size()), 0.0);

    rusage before{}, after{};
    Reverb fresh;
    getrusage(RUSAGE_THREAD, &before);
    tq_audio_unit_reset(&fresh.plugin()->plugin.unit);
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 4);
}

TEST(ReverbPlugin, ImpulseGivesDecorrelatedDecayingTails)
{
    Reverb r;
    r.set("dry", 0);
    r.set("wet", 100);
    r.settle();
    std::vector<float> o0, o1;
    r.run(impulse(), impulse(), 480000, o0, o1);
    for (size_t i = 0; i < o0.size(); ++i)
        ASSERT_TRUE(std::isfinite(o0[i]) && std::isfinite(o1[i])) << i;
    const double early0 = energy(o0, 0, 48000), early1 = energy(o1, 0, 48000);
    EXPECT_GT(early0, 1e-3);
    EXPECT_GT(early1, 1e-3);
    EXPECT_LT(energy(o0, 96000, 144000), early0 * 0.5);
    EXPECT_LT(energy(o0, 432000, 480000), early0 * 1e-6);
    double cross = 0;
    for (size_t i = 0; i < 48000; ++i)
        cross += (double)o0[i] * o1[i];
    EXPECT_LT(std::fabs(cross) / std::sqrt(early0 * early1), 0.5);
    // Dry 0: nothing of the input itself comes through.
    EXPECT_EQ(o0[0], 0.0f);
}

// The lag follows the pre-delay up to its declared 300 ms; beyond, it stays at 300 ms.
TEST(ReverbPlugin, PreDelayShowsAsLag)
{
    const double pre[] = {0.0, 300.0, 600.0};
    size_t onset[3];
    for (int k = 0; k < 3; ++k) {
        Reverb r;
        r.set("dry", 0);
        r.set("wet", 100);
        r.set("pre delay", pre[k]);
        r.settle();
        std::vector<float> o0, o1;
        r.run(impulse(), impulse(), 48000, o0, o1);
        onset[k] = first_above(o0, 1e-6f);
        ASSERT_LT(onset[k], o0.size());
    }
    // A single-precision smoother comes to rest a few parts in 100,000 short of its target.
    EXPECT_NEAR((double)(onset[1] - onset[0]), 14400.0, 2.0);
    EXPECT_EQ(onset[2], onset[1]);
}

// At 29,761 frames per second the first output of each tank half on each output comes at its
// tap's length, with the tap's sign: half A (fed by input 1) reaches output 0 through +mA at
// 266 and output 1 through -mA at 2111; half B (input 0) reaches output 1 through +mB at 353
// and output 0 through -mB at 1990. The modulated allpass passes -density x input at once, so
// a positive impulse shows negative on a + tap. 353 and 2111 come out one lower with
// double-precision products: the lengths are single-precision products.
TEST(ReverbPlugin, ImpulseShowsTapTimesAndSigns)
{
    struct Case {
        int input, output;
        size_t onset;
        float sign;
    } cases[] = {{1, 0, 266, -1}, {1, 1, 2111, 1}, {0, 1, 353, -1}, {0, 0, 1990, 1}};
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.input * 10 + cs.output);
        Reverb r(29761.0);
        r.set("dry", 0);
        r.set("wet", 100);
        r.settle();
        std::vector<float> o0, o1;
        r.run(cs.input == 0 ? impulse() : std::vector<float>{}, cs.input == 1 ? impulse() : std::vector<float>{}, 4000,
              o0, o1);
        const std::vector<float> &o = cs.output == 0 ? o0 : o1;
        const size_t at = first_above(o, 0.0f);
        EXPECT_EQ(at, cs.onset);
        ASSERT_LT(at, o.size());
        EXPECT_GT(o[at] * cs.sign, 1e-3f);
    }
}

// Dry and wet are gains of their percentage up to the declared 100 %, and held there beyond
// it; a wet that is not a number mixes nothing rather than spoiling the output.
TEST(ReverbPlugin, DryAndWetAreGainsUpToTheirRange)
{
    auto render = [](double dry, double wet, std::vector<float> &o0, std::vector<float> &o1) {
        Reverb r;
        r.set("dry", dry);
        r.set("wet", wet);
        r.settle();
        std::vector<float> in0(4000), in1(4000);
        for (size_t i = 0; i < in0.size(); ++i) {
            in0[i] = std::sin(0.05f * (float)i);
            in1[i] = std::cos(0.031f * (float)i);
        }
        r.run(in0, in1, 20000, o0, o1);
    };
    std::vector<float> a0, a1, b0, b1;
    render(50, 50, a0, a1);
    render(100, 100, b0, b1);
    for (size_t i = 0; i < a0.size(); ++i) {
        ASSERT_EQ(b0[i], 2.0f * a0[i]) << i;
        ASSERT_EQ(b1[i], 2.0f * a1[i]) << i;
    }
    EXPECT_GT(energy(a0, 4000, 20000), 1e-3); // the tail is part of what doubled
    // Beyond the declared 100 they are heard as set (wet 200 doubles the tail again), up to the
    // mixer's +12 dB ceiling.
    render(200, 200, a0, a1);
    for (size_t i = 0; i < a0.size(); ++i) {
        ASSERT_EQ(a0[i], 2.0f * b0[i]) << i;
        ASSERT_EQ(a1[i], 2.0f * b1[i]) << i;
    }
    render(1e30, 1e30, a0, a1);
    render(100.0 * (double)TQ_AUDIO_AMP_MAX, 100.0 * (double)TQ_AUDIO_AMP_MAX, b0, b1);
    EXPECT_EQ(a0, b0);
    EXPECT_EQ(a1, b1);
    render(100, 0, a0, a1);
    render(100, NAN, b0, b1);
    EXPECT_EQ(a0, b0);
    EXPECT_EQ(a1, b1);
}

TEST(ReverbPlugin, DecayAndDampingShapeTheTail)
{
    auto tail = [](double decay, double damping, double *tail_energy, double *roughness) {
        Reverb r;
        r.set("dry", 0);
        r.set("wet", 100);
        r.set("decay", decay);
        r.set("damping", damping);
        r.settle();
        std::vector<float> o0, o1;
        r.run(impulse(), impulse(), 240000, o0, o1);
        *tail_energy = energy(o0, 48000, 96000);
        // Energy of the first difference relative to the signal's: high for a bright tail.
        double d = 0;
        for (size_t i = 24001; i < 72000; ++i)
            d += (double)(o0[i] - o0[i - 1]) * (o0[i] - o0[i - 1]);
        *roughness = d / energy(o0, 24000, 72000);
        if (decay == 0.0) { // no feedback between the halves: the tail dies within seconds
            EXPECT_LT(energy(o0, 192000, 240000), 1e-12);
        }
    };
    double e_long, r_bright, e_short, r_short, e_dark, r_dark, e_none, r_none;
    tail(90, 5500, &e_long, &r_bright);
    tail(30, 5500, &e_short, &r_short);
    tail(90, 500, &e_dark, &r_dark);
    tail(0, 5500, &e_none, &r_none);
    EXPECT_GT(e_long, e_short * 10);
    EXPECT_LT(r_dark, r_bright * 0.5);
    EXPECT_GT(e_long, 1e-4);
}

// A sample that is not a number, or infinite, passes the dry path at its own frame but never
// settles in the tank: the reverb goes on as if it had been silence (or a finite level).
TEST(ReverbPlugin, NonFiniteInputDoesNotStayInTheTank)
{
    std::vector<float> in(3000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = std::sin(0.03f * (float)i);
    auto render = [&in](float odd, std::vector<float> &o0, std::vector<float> &o1) {
        Reverb r;
        r.set("dry", 0);
        r.set("wet", 100);
        std::vector<float> x = in;
        x[1000] = odd;
        r.run(x, x, 48000, o0, o1);
    };
    std::vector<float> a0, a1, b0, b1;
    render(0.0f, a0, a1);
    render(NAN, b0, b1);
    for (size_t i = 0; i < a0.size(); ++i) {
        if (i == 1000)
            continue;
        ASSERT_EQ(a0[i], b0[i]) << i;
        ASSERT_EQ(a1[i], b1[i]) << i;
    }
    render(INFINITY, b0, b1);
    for (size_t i = 1001; i < b0.size(); ++i)
        ASSERT_TRUE(std::isfinite(b0[i]) && std::isfinite(b1[i])) << i;
}

// The smoothers, tanks and lengths stay finite at any rate, even where a length or a step
// would divide by zero.
TEST(ReverbPlugin, ExtremeRatesStayFinite)
{
    for (double rate : {0.0, 0.5, 10.0, 50.0, 1000.0, 192000.0, 400000.0}) {
        SCOPED_TRACE(rate);
        Reverb r(rate, 64);
        r.set("decay", 100);
        r.set("modulator depth", 1e30);
        r.set("pre delay", -5);
        r.set("input lowpass cutoff", NAN);
        std::vector<float> o0, o1;
        r.run(impulse(), impulse(), 20000, o0, o1);
        for (size_t i = 0; i < o0.size(); ++i)
            ASSERT_TRUE(std::isfinite(o0[i]) && std::isfinite(o1[i])) << i;
    }
}

// Rates at or above 192,000 all run with the constants of 192,000, and rates below 1 with
// those of 1.
TEST(ReverbPlugin, RatesBeyondTheRangeUseItsEnds)
{
    const double pairs[][2] = {{192000.0, 400000.0}, {1.0, 0.5}, {1.0, -48000.0}};
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair[1]);
        std::vector<float> out[2][2];
        for (int k = 0; k < 2; ++k) {
            Reverb r(pair[k], 256);
            r.set("dry", 0);
            r.set("wet", 100);
            std::vector<float> in(2000);
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = std::sin(0.02f * (float)i);
            r.run(in, in, 20000, out[k][0], out[k][1]);
        }
        EXPECT_EQ(out[0][0], out[1][0]);
        EXPECT_EQ(out[0][1], out[1][1]);
        EXPECT_GT(energy(out[0][0], 0, 20000), 0.0);
    }
}

TEST(ReverbPlugin, LongCallsAndMonoAreProcessedSafely)
{
    // A render longer than the block size goes in pieces and matches block-wise rendering.
    Reverb whole(48000.0, 64), parts(48000.0, 512);
    std::vector<float> in0(512), in1(512);
    for (size_t i = 0; i < 512; ++i) {
        in0[i] = std::sin(0.01f * (float)i);
        in1[i] = std::cos(0.013f * (float)i);
    }
    std::vector<float> a0, a1;
    parts.run(in0, in1, 512, a0, a1);
    float *b[2] = {in0.data(), in1.data()};
    tq_audio_unit_render(&whole.plugin()->plugin.unit, 512, 2, b, 48000.0);
    EXPECT_EQ(a0, in0);
    EXPECT_EQ(a1, in1);

    // A mono channel feeds its one buffer to both inputs and gets the first output back.
    Reverb mono_in(48000.0, 64), stereo(48000.0, 64);
    for (int blk = 0; blk < 40; ++blk) { // past the first taps of both tank halves
        float mono[64], l[64], r[64];
        for (int i = 0; i < 64; ++i)
            mono[i] = l[i] = r[i] = std::sin(0.07f * (float)(blk * 64 + i));
        float *m[1] = {mono}, *lr[2] = {l, r};
        tq_audio_unit_render(&mono_in.plugin()->plugin.unit, 64, 1, m, 48000.0);
        tq_audio_unit_render(&stereo.plugin()->plugin.unit, 64, 2, lr, 48000.0);
        ASSERT_TRUE(std::equal(mono, mono + 64, l)) << blk;
    }

    ASSERT_EQ(tq_audio_unit_set_block_size(&whole.plugin()->plugin.unit, 1024), 0);
    EXPECT_EQ(whole.plugin()->copy_frames, 1024u);
    // A size that cannot be allocated is refused and the old size and copies stay.
    float **copies = whole.plugin()->copies;
    EXPECT_EQ(tq_audio_unit_set_block_size(&whole.plugin()->plugin.unit, 0x80000000u), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(whole.plugin()->plugin.unit.block_size, 1024u);
    EXPECT_EQ(whole.plugin()->copies, copies);
    EXPECT_EQ(whole.plugin()->copy_frames, 1024u);
}


// A plain rendering of the reverb, one sample at a time with modulo-indexed rings, written
// from the algorithm rather than from the optimised code.
class PlainReverb {
public:
    explicit PlainReverb(int rate)
    {
        c_ = std::min(std::max((float)rate, 1.0f), 192000.0f);
        a_ = std::min(44.1f / c_, 1.0f);
        const int xf = (int)(0.01f * c_);
        l_ = 1.0f / (float)std::max(xf, 1);
        for (int i = 0; i < 65536; ++i)
            sine_[i] = sinf((float)i * 9.58738e-5f);
        const float apr[4] = {0.0046282047f, 0.0037031686f, 0.013116831f, 0.009028259f};
        const float apl[4] = {0.0049144854f, 0.00348745f, 0.012352743f, 0.009586708f};
        const int sizes[4] = {1024, 1024, 4096, 2048};
        for (int k = 0; k < 4; ++k) {
            diff_[0][k] = Line(sizes[k], n_len(apr[k]));
            diff_[1][k] = Line(sizes[k], n_len(apl[k]));
        }
        half_[0] = Half(0.030509727f, t_len(0.14169551f), n_len(0.08924431f), t_len(0.10628003f), 32768, 16384);
        half_[1] = Half(0.025603978f, t_len(0.14962535f), n_len(0.06048184f), t_len(0.1249958f), 16384, 8192);
        const float t0[7] = {0.008937872f, 0.099929437f, 0.067067638f, 0.064278752f,
                             0.066866033f, 0.006283391f, 0.035818689f};
        const float t1[7] = {0.011861160f, 0.121870905f, 0.089815527f, 0.041262053f,
                             0.070931755f, 0.011256342f, 0.0040657236f};
        for (int k = 0; k < 7; ++k) {
            tap_[0][k] = t_len(t0[k]);
            tap_[1][k] = t_len(t1[k]);
        }
        lines_ = {&pre_[0], &pre_[1]};
        for (auto &chain : diff_)
            for (Line &line : chain)
                lines_.push_back(&line);
        for (Half &h : half_)
            for (Line *line : {&h.mod, &h.y, &h.damped, &h.ap2, &h.out})
                lines_.push_back(line);
    }
    PlainReverb(const PlainReverb &) = delete;
    PlainReverb &operator=(const PlainReverb &) = delete;

    void set(int i, float v) { value_[i] = v; }
    // The modulated taps at the lengths the modulation asks for now, as a reverb silenced for
    // its first use starts them, rather than fading in from length 0.
    void start_taps()
    {
        for (int h = 0; h < 2; ++h) {
            Half &t = half_[h];
            const float ph = h == 0 ? phase_ + 0.25f - std::floor(phase_ + 0.25f) : phase_;
            const float sine = sine_[(int)(ph * 65536.0f) & 65535];
            t.d1 = t.d2 = (int)std::min(std::max((t.base + smooth_[10] * sine) * c_, 0.0f), 65537.0f) - 1;
        }
    }

    void render(int n, const float *x0, const float *x1, float *out0, float *out1)
    {
        // Every setting is held inside its range (NaN at its lower end).
        static const float lo[13] = {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0.009f, 10};
        static const float hi[13] = {100, 100, 100, 100, 300, 20000, 1000, 100, 100, 100, 10, 10, 20000};
        float target[13];
        for (int k = 0; k < 13; ++k) {
            const float v = value_[k];
            target[k] = v > lo[k] ? (v < hi[k] ? v : hi[k]) : lo[k];
        }
        for (int k : {0, 1, 2, 3, 7, 8, 9})
            target[k] *= 0.01f;
        target[4] *= 0.001f;
        target[10] *= 0.001f;
        for (int k : {5, 6, 12})
            target[k] = expf(-6.283185307179586f * target[k] / c_);
        for (int i = 0; i < n; ++i) {
            float *s = smooth_;
            for (int k = 0; k < 13; ++k)
                s[k] = s[k] * (1.0f - a_) + target[k] * a_;
            const float dry = s[0], wet = s[1], decay = s[2], amount = s[3], lp = s[5], hp = s[6];
            const float gd = std::min(std::max(decay + 0.15f, 0.25f), 0.5f);
            pre_[0].write(admit(x1[i] * amount));
            pre_[1].write(admit(x0[i] * amount));
            const int p = (int)std::min(std::max(s[4] * c_, 0.0f), 65536.0f);
            float d[2];
            for (int ch = 0; ch < 2; ++ch) {
                const float in = pre_[ch].read(p);
                const float u = lp * u_[ch] + in;
                const float w = (1.0f - lp) * u + hp * w_[ch];
                float v = (1.0f + hp) * 0.5f * (w - w_[ch]);
                u_[ch] = u;
                w_[ch] = w;
                for (int k = 0; k < 4; ++k)
                    v = diff_[ch][k].allpass(v, k < 2 ? s[7] : s[8]);
                d[ch] = v;
            }
            phase_ += s[11] / c_;
            phase_ -= std::floor(phase_);
            float ph = phase_ + 0.25f;
            ph -= std::floor(ph);
            const float sine[2] = {sine_[(int)(ph * 65536.0f) & 65535], sine_[(int)(phase_ * 65536.0f) & 65535]};
            for (int h = 0; h < 2; ++h) {
                Half &t = half_[h];
                const float in = d[h] + decay * half_[1 - h].out.read(t.cross + 1);
                const float v = in + s[9] * t.m;
                const float y = t.m - s[9] * v;
                t.mod.write(v);
                const int want = (int)std::min(std::max((t.base + s[10] * sine[h]) * c_, 0.0f), 65537.0f) - 1;
                t.m = t.fade(want, l_);
                t.y.write(y);
                const float z = t.y.read(t.delay);
                t.q = s[12] * t.q + z;
                const float damped = (1.0f - s[12]) * t.q;
                t.damped.write(damped);
                const float e = t.ap2.read(t.ap2.n);
                const float hh = decay * damped + gd * e;
                t.ap2.write(hh);
                t.out.write(e - gd * hh);
            }
            const Half &A = half_[0], &B = half_[1];
            const float o0 = A.y.read(tap_[0][0]) + A.y.read(tap_[0][1]) + A.out.read(tap_[0][2]) -
                             A.damped.read(tap_[0][3]) - B.y.read(tap_[0][4]) - B.damped.read(tap_[0][5]) -
                             B.out.read(tap_[0][6]);
            const float o1 = B.y.read(tap_[1][0]) + B.y.read(tap_[1][1]) + B.out.read(tap_[1][2]) -
                             B.damped.read(tap_[1][3]) - A.y.read(tap_[1][4]) - A.damped.read(tap_[1][5]) -
                             A.out.read(tap_[1][6]);
            out0[i] = x0[i] * dry + wet * 0.6f * o0;
            out1[i] = x1[i] * dry + wet * 0.6f * o1;
            for (Line *line : lines_)
                line->advance();
        }
    }

private:
    // A ring written at its current position and read d samples back (d = 0: this sample).
    struct Line {
        std::vector<float> v;
        size_t pos = 0;
        int n = 0; // the allpass length, for lines that serve one
        Line() = default;
        Line(size_t size, int len) : v(size, 0.0f), n(len) {}
        void write(float x) { v[pos] = x; }
        float read(int d) const { return v[(pos + v.size() - (size_t)d % v.size()) % v.size()]; }
        void advance() { pos = (pos + 1) % v.size(); }
        float allpass(float in, float g)
        {
            const float vd = read(n);
            const float x = in - g * vd;
            write(x);
            return g * x + vd;
        }
    };
    struct Half {
        float base = 0;
        int delay = 0, cross = 0;
        Line mod, y, damped, ap2, out;
        float m = 0, q = 0;
        int d1 = 0, d2 = 0;
        float x = 0, step = 0;
        Half() = default;
        Half(float b, int dl, int ap2_len, int cr, size_t ap2_size, size_t damped_size)
            : base(b), delay(dl), cross(cr), mod(131072, 0), y(32768, 0), damped(damped_size, 0),
              ap2(ap2_size, ap2_len), out(32768, 0)
        {
        }
        float fade(int d, float l)
        {
            float k = 0;
            if (x == 1 && d != d2)
                k = -l;
            else if (x == 0 && d != d1)
                k = l;
            if (step != 0)
                step = (x > 0 && x < 1) ? step : 0;
            else
                step = k;
            const float xn = std::min(std::max(x + step, 0.0f), 1.0f);
            const int old_d1 = d1;
            if (x >= 1 && d != d2)
                d1 = d;
            if (x <= 0)
                d2 = d == old_d1 ? d2 : d;
            x = xn;
            return (1 - xn) * mod.read(std::min(std::max(d1, 0), 65536)) +
                   xn * mod.read(std::min(std::max(d2, 0), 65536));
        }
    };

    // Not-a-number enters as silence, anything beyond the bound at the bound.
    static float admit(float v)
    {
        const float b = TQ_AUDIO_FVERB_INPUT_BOUND;
        return std::isnan(v) ? 0.0f : std::min(std::max(v, -b), b);
    }
    int n_len(float k) const { return (int)std::min(std::max(k * c_, 1.0f), 65537.0f); }
    int t_len(float k) const { return (int)std::min(std::max(k * c_, 0.0f), 65536.0f); }

    float c_, a_, l_;
    float sine_[65536];
    float value_[13] = {100, 50, 50, 100, 0, 10000, 100, 75, 62.5f, 70, 0.5f, 1.0f, 5500};
    float smooth_[13] = {};
    Line pre_[2] = {Line(131072, 0), Line(131072, 0)};
    Line diff_[2][4];
    Half half_[2];
    float u_[2] = {}, w_[2] = {};
    float phase_ = 0;
    int tap_[2][7];
    std::vector<Line *> lines_;
};

// The optimised render matches the plain one sample for sample, across block sizes that
// split its groups of samples, while parameters glide, at rates where it must go sample by
// sample, with a modulation fast enough that its taps keep fading, and one deep enough that
// they come closer than four samples. A reverb silenced for its first use (a graph about to
// be heard) starts its modulated taps at their lengths instead of fading them in from 0.
TEST(ReverbPlugin, MatchesPlainRendering)
{
    struct Case {
        int rate;
        double depth_ms, freq_hz;
        bool silenced;
    } cases[] = {{48000, 0.5, 1.0, false}, {44100, 10.0, 10.0, false}, {192000, 0.0, 0.3, false},
                 {8000, 2.0, 3.0, false},  {100, 0.5, 1.0, false},     {8000, 40.0, 3.0, false},
                 {48000, 0.5, 1.0, true},  {8000, 2.0, 3.0, true}}; // 40 ms: deeper than the range, held at 10 ms
    const uint32_t sizes[] = {512, 37, 3, 128, 1, 4, 256, 5, 64};
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.rate);
        SCOPED_TRACE(cs.silenced ? "silenced for use" : "as made");
        Reverb fast(cs.rate, 512);
        auto plain = std::make_unique<PlainReverb>(cs.rate);
        if (cs.silenced) {
            tq_audio_unit_silence(&fast.plugin()->plugin.unit);
            plain->start_taps();
        }
        std::vector<float> b0(512), b1(512), r0(512), r1(512);
        float *bufs[2] = {b0.data(), b1.data()};
        // Long enough for the farthest output taps to carry what the tanks made.
        const size_t total = std::max<size_t>((size_t)(0.4 * cs.rate), 12000);
        struct Change {
            int eighth, index;
            double value;
        } changes[] = {{0, 10, cs.depth_ms}, {0, 11, cs.freq_hz}, {2, 12, 700}, {2, 4, 20},
                       {4, 2, 95},           {4, 0, 0},           {4, 8, 90},   {6, 5, 300}};
        uint32_t seed = 3;
        double peak = 0, worst = 0;
        size_t done = 0;
        int eighth = -1;
        for (int blk = 0; done < total; ++blk) {
            if ((int)(done * 8 / total) != eighth) {
                eighth = (int)(done * 8 / total);
                for (const Change &ch : changes)
                    if (ch.eighth == eighth) {
                        ASSERT_EQ(tq_timeline_component_set_param_float(fast.comp(), ch.index, ch.value), 0);
                        plain->set(ch.index, (float)ch.value);
                    }
            }
            const uint32_t n = sizes[blk % 9];
            const bool noise = done < total * 5 / 8;
            for (uint32_t i = 0; i < n; ++i) {
                seed = seed * 1664525u + 1013904223u;
                b0[i] = noise ? (float)(int32_t)seed * 2.3e-10f : 0.0f;
                seed = seed * 1664525u + 1013904223u;
                b1[i] = noise ? (float)(int32_t)seed * 2.3e-10f : 0.0f;
            }
            plain->render((int)n, b0.data(), b1.data(), r0.data(), r1.data());
            tq_audio_unit_render(&fast.plugin()->plugin.unit, n, 2, bufs, cs.rate);
            for (uint32_t i = 0; i < n; ++i) {
                peak = std::max(peak, (double)std::fabs(r0[i]));
                worst = std::max({worst, (double)std::fabs(b0[i] - r0[i]), (double)std::fabs(b1[i] - r1[i])});
            }
            done += n;
        }
        EXPECT_GT(peak, 0.01);
        EXPECT_LE(worst, 1e-6 * peak);
    }
}

// Silence into an empty tank (a graph whose first notes are still on their way) is passed
// over without the lines; what it leaves behind must be what the processor leaves. The
// plugin renders beside a processor that runs every block, through silence while settings
// glide, then a signal, its ringing tail, a reset and silence again, and a second signal:
// every output sample is the same bit for bit, at rates where the processor goes four
// samples at a time and where it goes one by one, stereo and mono.
TEST(ReverbPlugin, SilenceIntoAnEmptyTankRendersAsTheProcessor)
{
    struct Case {
        int rate;
        bool silenced; // for its first use, as a graph about to be heard is
        double depth_ms, freq_hz;
        uint32_t channels;
    } cases[] = {{48000, true, 0.5, 1.0, 2},
                 {48000, false, 10.0, 10.0, 2},
                 {44100, true, 2.0, 3.0, 1},
                 {100, true, 0.5, 1.0, 2},
                 {8000, false, 40.0, 3.0, 2}};
    const uint32_t sizes[] = {64, 37, 3, 128, 1, 4, 256, 5, 512};
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.rate);
        SCOPED_TRACE(cs.silenced ? "silenced for use" : "as made");
        Reverb skipping(cs.rate, 512), processing(cs.rate, 512);
        if (cs.silenced) {
            tq_audio_unit_silence(&skipping.plugin()->plugin.unit);
            tq_audio_unit_silence(&processing.plugin()->plugin.unit);
        }
        mydsp *dsp = (mydsp *)processing.plugin()->plugin.implementation;
        // Seconds: silence while the settings glide, a signal, its tail, a reset and silence,
        // a signal.
        const double ends[] = {0.3, 0.4, 0.6, 0.7, 0.75};
        std::vector<float> in0(512), in1(512), a0(512), a1(512), b0(512), b1(512);
        uint32_t seed = 5;
        double peak = 0.0;
        size_t done = 0;
        int phase = 0, blk = 0;
        while (phase < 5) {
            const uint32_t n = sizes[blk % 9];
            if (blk == 2 || blk == 20) { // settings change while nothing is heard
                for (Reverb *r : {&skipping, &processing}) {
                    r->set("modulator depth", blk == 2 ? cs.depth_ms : 0.1);
                    r->set("modulator frequency", cs.freq_hz);
                    r->set("pre delay", blk == 2 ? 40.0 : 5.0);
                }
            }
            const bool signal = phase == 1 || phase == 4;
            for (uint32_t i = 0; i < n; ++i) {
                seed = seed * 1664525u + 1013904223u;
                in0[i] = signal ? (float)(int32_t)seed * 2.3e-10f : 0.0f;
                seed = seed * 1664525u + 1013904223u;
                in1[i] = signal ? (float)(int32_t)seed * 2.3e-10f : 0.0f;
            }
            std::copy(in0.begin(), in0.begin() + n, a0.begin());
            std::copy(in1.begin(), in1.begin() + n, a1.begin());
            float *bufs[2] = {a0.data(), a1.data()};
            tq_audio_unit_render(&skipping.plugin()->plugin.unit, n, cs.channels, bufs, cs.rate);
            float *ins[2] = {in0.data(), cs.channels > 1 ? in1.data() : in0.data()};
            float *outs[2] = {b0.data(), b1.data()};
            computemydsp(dsp, (int)n, ins, outs);
            ASSERT_EQ(memcmp(a0.data(), b0.data(), n * sizeof(float)), 0) << "block " << blk;
            if (cs.channels > 1) {
                ASSERT_EQ(memcmp(a1.data(), b1.data(), n * sizeof(float)), 0) << "block " << blk;
            }
            for (uint32_t i = 0; i < n; ++i)
                peak = std::max(peak, (double)std::fabs(a0[i]));
            done += n;
            ++blk;
            if ((double)done >= ends[phase] * cs.rate) {
                ++phase;
                if (phase == 3) {
                    tq_audio_unit_reset(&skipping.plugin()->plugin.unit);
                    tq_audio_unit_reset(&processing.plugin()->plugin.unit);
                }
            }
        }
        EXPECT_GT(peak, 0.01);
    }
}

// A hostile burst at the top of the float range, into a tank at its longest decay, rings at
// most a small factor above the input bound: it used to enter at 1e12 and ring at +180 dB.
TEST(ReverbPlugin, HostileBurstRingsNearAudioScale)
{
    for (float level : {1.0e12f, 3.0e38f, -3.0e38f}) {
        SCOPED_TRACE(level);
        Reverb r;
        r.set("dry", 0);
        r.set("wet", 100);
        r.set("decay", 100);
        r.set("damping", 20000);
        r.settle();
        std::vector<float> burst(4800);
        for (size_t i = 0; i < burst.size(); ++i)
            burst[i] = (i / 24) % 2 ? level : -level; // a 1 kHz square
        std::vector<float> o0, o1;
        r.run(burst, burst, 96000, o0, o1);
        float peak = 0.0f;
        for (size_t i = 0; i < o0.size(); ++i)
            peak = std::max({peak, std::fabs(o0[i]), std::fabs(o1[i])});
        EXPECT_GT(peak, 1.0f); // the burst did reach the tank
        EXPECT_LT(peak, 16.0f * TQ_AUDIO_FVERB_INPUT_BOUND);
    }
}

} // namespace
