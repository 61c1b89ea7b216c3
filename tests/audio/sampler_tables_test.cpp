// The windowed-sinc tables are built per quality, on the control thread, only when an
// instrument is loaded to play that quality (or the quality is prepared): creating
// synthesizers and playing the cheaper qualities builds none. This file is its own process,
// so the tables start unbuilt.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/sampler.h"
#include "audio/sampler_interp.h"
#include "audio/sampler_plugin.h"

namespace {

bool any_sinc_built()
{
    for (int q = 3; q <= TQ_SAMPLER_MAX_QUALITY; q++)
        if (tq_sampler_interp_ready(q))
            return true;
    return false;
}

// A saw at key 67 rendered at the quality in force: sinc and cubic differ.
std::vector<float> play(tq_sampler *s)
{
    std::vector<float> l(2048), r(2048);
    tq_sampler_note_on(s, 0, 67, 1.0f);
    float *bufs[2] = {l.data(), r.data()};
    tq_sampler_render(s, bufs, 2, 2048);
    tq_sampler_note_off(s, 0, 67, 0.0f);
    std::vector<float> tail_l(512), tail_r(512);
    float *tail[2] = {tail_l.data(), tail_r.data()};
    tq_sampler_render(s, tail, 2, 512);
    return l;
}

TEST(SamplerTables, BuiltForAQualityWhenAnInstrumentLoadsToPlayIt)
{
    tq_sampler *s = tq_sampler_create();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(tq_sampler_load_string(s, "i.sfz", "<region> sample=*saw"));
    play(s);
    EXPECT_FALSE(any_sinc_built()) << "default qualities 1 and 2 need no tables";

    // Set after the load: the quality plays as cubic until a load or prepare builds it.
    tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, 7);
    const std::vector<float> before = play(s);
    EXPECT_FALSE(tq_sampler_interp_ready(7));
    tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, 2);
    const std::vector<float> cubic = play(s);
    EXPECT_EQ(before, cubic);

    tq_sampler_set_sample_quality(s, TQ_SAMPLER_MODE_LIVE, 7);
    ASSERT_TRUE(tq_sampler_load_string(s, "i.sfz", "<region> sample=*saw"));
    EXPECT_TRUE(tq_sampler_interp_ready(7));
    for (int q = 3; q <= TQ_SAMPLER_MAX_QUALITY; q++)
        EXPECT_EQ(tq_sampler_interp_ready(q), q == 7) << q;
    const std::vector<float> sinc = play(s);
    double diff = 0;
    for (size_t i = 0; i < sinc.size(); i++)
        diff = std::max(diff, (double)std::fabs(sinc[i] - cubic[i]));
    EXPECT_GT(diff, 1e-4) << "quality 7 renders with its own kernel";
    tq_sampler_free(s);
}

TEST(SamplerTables, ThePluginBuildsItsQualityWhenTheParameterIsSet)
{
    tq_audio_sfizz_plugin plugin{};
    ASSERT_EQ(tq_audio_sfizz_init(&plugin, 512, 48000.0), 0);
    tq_timeline_component *c = &plugin.plugin.unit.component;
    const int64_t q = 9;
    EXPECT_FALSE(tq_sampler_interp_ready(9));
    ASSERT_EQ(c->ops.set_param_value(c, 0, &q, sizeof q), 0);
    EXPECT_TRUE(tq_sampler_interp_ready(9));
    tq_audio_plugin_deinit(&plugin.plugin);
}

} // namespace
