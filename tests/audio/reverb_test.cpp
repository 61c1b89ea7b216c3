#include "audio/reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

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
        EXPECT_GE(tq_timeline_component_get_param_float(comp(), tq_timeline_component_find_param(comp(), name, 64), &v), 0);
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
    EXPECT_EQ(tq_audio_fverb_get_param_info_(r.comp(), 1, nullptr), -1);
    EXPECT_EQ(tq_audio_fverb_get_param_value_(r.comp(), 13, nullptr, 0), -3);
    EXPECT_EQ(tq_timeline_component_find_param(r.comp(), "damping", 64), 12);
    // Stored as given, even beyond the declared range.
    r.set("decay", 250.0);
    EXPECT_DOUBLE_EQ(r.get("decay"), 250.0);
}

TEST(ReverbPlugin, SilenceGivesExactSilence)
{
    Reverb r;
    std::vector<float> o0, o1;
    r.run({}, {}, 96000, o0, o1);
    EXPECT_EQ(energy(o0, 0, o0.size()), 0.0);
    EXPECT_EQ(energy(o1, 0, o1.size()), 0.0);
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

TEST(ReverbPlugin, PreDelayShowsAsLag)
{
    size_t onset[2];
    const double pre[2] = {0.0, 300.0};
    for (int k = 0; k < 2; ++k) {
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
    EXPECT_NEAR((double)(onset[1] - onset[0]), 14400.0, 2.0);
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

    float mono[64];
    for (float &x : mono)
        x = 0.5f;
    float *m[1] = {mono};
    tq_audio_unit_render(&whole.plugin()->plugin.unit, 64, 1, m, 48000.0);
    EXPECT_TRUE(std::isfinite(mono[63]));

    ASSERT_EQ(tq_audio_unit_set_block_size(&whole.plugin()->plugin.unit, 1024), 0);
    EXPECT_EQ(whole.plugin()->copy_frames, 1024u);
}

} // namespace
