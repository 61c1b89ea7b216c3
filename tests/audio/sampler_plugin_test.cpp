/*
 * Tests the sampler plugin as a channel hosts it. A zeroed record is appended to a channel, then
 * initialised and loaded from SFZ text, and rendered one block at a time through the channel's
 * unit. The tests cover silence before init, a note's pitch and delay, volume gated by its flag,
 * the quality parameter, the parameter descriptor, and a change of sample rate. sampler_channel
 * owns the channel for each test, and peak and rising_zero_crossings measure the left channel it
 * renders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/channel.h"
#include "audio/sampler.h"
#include "audio/sampler_plugin.h"
#include "foundation/log.h"
#include "foundation/status.h"

namespace {

// Runs during static initialisation, so logging is off before any test starts. The comma operator
// lets a void call initialise a bool.
const bool quiet_logs = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

constexpr double RATE = 48000.0;
constexpr uint32_t BLOCK = 512;

// A channel holding one sampler record, as the audio context builds it.
struct sampler_channel {
    tq_audio_channel ch;
    tq_audio_sfizz_plugin *s;
    explicit sampler_channel(float volume = 0.0f, bool volume_flag = false)
    {
        EXPECT_EQ(tq_audio_channel_init(&ch, BLOCK, RATE), 0);
        // calloc zeroes the record, so every field this constructor leaves alone starts at zero;
        // the uninitialised test renders the record in that state.
        s = (tq_audio_sfizz_plugin *)calloc(1, sizeof(tq_audio_sfizz_plugin));
        strcpy(s->plugin.asset_id, "kit");
        s->volume = volume;
        s->volume_flag = volume_flag ? 1 : 0;
        // Init is left to init_and_load, so a test can also exercise a record that is appended but
        // never initialised.
        EXPECT_EQ(tq_audio_channel_append_plugin(&ch, &s->plugin), 0);
    }
    // Copies are deleted so that one channel is never deinitialised twice.
    ~sampler_channel() { tq_audio_channel_deinit(&ch); }
    sampler_channel(const sampler_channel &) = delete;
    sampler_channel &operator=(const sampler_channel &) = delete;

    bool init_and_load(const char *sfz)
    {
        // The && short-circuits, so loading is not attempted when init fails.
        return tq_audio_sfizz_init(s, BLOCK, RATE) == 0 && tq_audio_sfizz_load_string(s, "inst.sfz", sfz);
    }
    // Renders blocks of BLOCK frames and returns the left channel.
    std::vector<float> render(int blocks)
    {
        std::vector<float> left;
        for (int b = 0; b < blocks; ++b) {
            // Each block starts from cleared buffers, so the left channel holds only that block's
            // output.
            tq_audio_channel_clear(&ch);
            tq_audio_unit_render(&ch.unit, BLOCK, 2, ch.buffers, RATE);
            left.insert(left.end(), ch.buffers[0], ch.buffers[0] + BLOCK);
        }
        return left;
    }
    int64_t quality()
    {
        int64_t q = -1;
        // Index 0 is the plugin's only parameter, "quality", as the descriptor test checks.
        EXPECT_EQ(tq_timeline_component_get_param_int(&s->plugin.unit.component, 0, &q), 0);
        return q;
    }
};

// Scans the half-open range [from, to), clipped to the vector's size; an empty range gives 0.
float peak(const std::vector<float> &v, size_t from = 0, size_t to = SIZE_MAX)
{
    float p = 0.0f;
    for (size_t i = from; i < v.size() && i < to; ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

// Counts steps from negative to non-negative, one per cycle of a clean sine. At 48 kHz, the count
// over 48,000 frames is therefore close to the frequency in Hz.
int rising_zero_crossings(const std::vector<float> &v)
{
    int n = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i - 1] < 0.0f && v[i] >= 0.0f)
            ++n;
    return n;
}

TEST(SamplerPlugin, UninitialisedRecordIsSilentAndIgnoresNotes)
{
    sampler_channel c;
    tq_audio_channel_send_note_on(&c.ch, 0, 0, 69, 127);
    for (int k = 0; k < 2; ++k)
        for (uint32_t i = 0; i < BLOCK; ++i)
            c.ch.buffers[k][i] = 0.25f;
    // The buffers are rendered without clearing, so the prefilled 0.25 shows whether the unit
    // wrote to them.
    tq_audio_unit_render(&c.ch.unit, BLOCK, 2, c.ch.buffers, RATE);
    // No slot filled: the channel passes what it holds at unity gain.
    EXPECT_EQ(c.ch.buffers[0][0], 0.25f);
    EXPECT_EQ(c.ch.buffers[1][BLOCK - 1], 0.25f);
    EXPECT_EQ(tq_audio_sfizz_get_synth(c.s), nullptr);
    EXPECT_FALSE(tq_audio_sfizz_load_string(c.s, "x.sfz", "<region> sample=*sine"));
}

TEST(SamplerPlugin, InitKeepsAssetFieldsAndPlaysANoteAtItsPitchAndDelay)
{
    sampler_channel c(-3.0f, true);
    ASSERT_TRUE(c.init_and_load("<region> sample=*sine"));
    EXPECT_STREQ(c.s->plugin.unit.name, "sfizz");
    EXPECT_STREQ(c.s->plugin.asset_id, "kit");
    EXPECT_EQ(c.s->volume, -3.0f);
    EXPECT_EQ(c.s->plugin.ops.num_inputs(), 0);
    EXPECT_EQ(c.s->plugin.ops.num_outputs(), 2);

    // The note is sent at frame offset 100 of the first block, so frames 0 to 99 must be silent.
    tq_audio_channel_send_note_on(&c.ch, 100, 0, 69, 127);
    const std::vector<float> out = c.render(100); // 51,200 frames: a little over one second
    EXPECT_EQ(peak(out, 0, 100), 0.0f);
    EXPECT_GT(peak(out, 100, 200), 0.0f);
    // 440 Hz: about 440 rising zero crossings per 48,000 frames.
    const std::vector<float> second(out.begin() + 1000, out.begin() + 49000);
    EXPECT_NEAR(rising_zero_crossings(second), 440, 2);

    tq_audio_channel_send_note_off(&c.ch, 0, 0, 69, 0);
    const std::vector<float> after = c.render(20);
    // Only the final block is checked, which leaves the release time to die away first.
    EXPECT_EQ(peak(after, after.size() - BLOCK), 0.0f);
}

TEST(SamplerPlugin, VolumeIsAppliedOnlyWithItsFlag)
{
    const char *sfz = "<region> sample=*sine amp_veltrack=0";
    sampler_channel flat(0.0f, true), quiet(-6.0f, true), unflagged(-6.0f, false);
    float peaks[3];
    sampler_channel *all[3] = {&flat, &quiet, &unflagged};
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(all[k]->init_and_load(sfz));
        tq_audio_channel_send_note_on(&all[k]->ch, 0, 0, 69, 127);
        // The peak is taken from frame 5,120 (BLOCK * 10) onward, after the attack has settled.
        peaks[k] = peak(all[k]->render(20), BLOCK * 10);
    }
    ASSERT_GT(peaks[0], 0.0f);
    // −6 dB is a gain of 10^(−6/20), about 0.501, relative to the 0 dB channel.
    EXPECT_NEAR(peaks[1] / peaks[0], std::pow(10.0, -6.0 / 20), 0.01);
    // Without the flag the synthesizer keeps its own default volume.
    EXPECT_NEAR(peaks[2] / peaks[0], std::pow(10.0, TQ_SAMPLER_DEFAULT_VOLUME / 20), 0.01);
}

TEST(SamplerPlugin, QualityTakesEffectAtTheNextBlock)
{
    sampler_channel c;
    ASSERT_TRUE(c.init_and_load("<region> sample=*sine"));
    tq_timeline_component *comp = &c.s->plugin.unit.component;
    EXPECT_EQ(tq_timeline_component_find_param(comp, "quality", 7), 0);
    EXPECT_EQ(c.quality(), 1);
    ASSERT_EQ(tq_timeline_component_set_param_int(comp, 0, 5), 0);
    // The new value is stored but is not reported until a block has rendered.
    EXPECT_EQ(c.quality(), 1);
    c.render(1);
    EXPECT_EQ(c.quality(), 5);
    // Out-of-range values are held to the range where they are stored, from any width: a
    // value past 32 bits does not wrap into the range.
    const struct {
        int64_t set, held;
    } cases[] = {
        {99, TQ_SAMPLER_MAX_QUALITY},
        {((int64_t)1 << 32) + 3, TQ_SAMPLER_MAX_QUALITY},
        {-1, 0},
        {INT64_MIN, 0},
        {-((int64_t)1 << 32) + 2, 0},
        {2, 2},
    };
    for (const auto &k : cases) {
        ASSERT_EQ(tq_timeline_component_set_param_int(comp, 0, k.set), 0);
        // The clamp happens on set, so the stored atomic already holds the limited value before
        // any render.
        EXPECT_EQ(c.s->quality.load(), k.held) << k.set;
        c.render(1);
        EXPECT_EQ(c.quality(), k.held) << k.set;
    }
}

TEST(SamplerPlugin, ParameterDescriptorAndUnknownIndexes)
{
    sampler_channel c;
    ASSERT_EQ(tq_audio_sfizz_init(c.s, BLOCK, RATE), 0);
    tq_timeline_component *comp = &c.s->plugin.unit.component;
    EXPECT_EQ(tq_timeline_component_get_num_params(comp), 1);
    tq_timeline_param_info info{};
    ASSERT_EQ(tq_timeline_component_get_param_info(comp, 0, &info), 0);
    EXPECT_STREQ(info.name, "quality");
    EXPECT_EQ(info.type, (uint32_t)TQ_TIMELINE_PARAM_TYPE_INT);
    EXPECT_EQ(info.value.i.min, 0);
    EXPECT_EQ(info.value.i.max, 10);
    EXPECT_EQ(info.value.i.def, 1);
    // Index 1 lies past the single parameter, and so does −1 below.
    EXPECT_EQ(tq_timeline_component_get_param_info(comp, 1, &info), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_get_param_type(comp, 1), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_get_param_name(comp, -1), nullptr);
    int64_t v = 3;
    EXPECT_EQ(tq_audio_sfizz_set_param_value_(comp, 1, &v, 8), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_audio_sfizz_get_param_value_(comp, 1, &v, 8), TQ_TIMELINE_ERR_NOT_FOUND);
}

TEST(SamplerPlugin, RateChangeRetunesAndTextWithoutRegionsFails)
{
    sampler_channel c;
    ASSERT_TRUE(c.init_and_load("<region> sample=*sine"));
    // The channel passes its rate on: at 96 kHz output the same note needs twice the frames.
    tq_audio_unit_set_sample_rate(&c.ch.unit, 96000.0);
    tq_audio_channel_send_note_on(&c.ch, 0, 0, 69, 127);
    const std::vector<float> out = c.render(100);
    const std::vector<float> window(out.begin() + 1000, out.begin() + 49000);
    EXPECT_NEAR(rising_zero_crossings(window), 220, 2);

    // The text has a control header but no region, so the load is expected to fail, as it is for
    // null text.
    EXPECT_FALSE(tq_audio_sfizz_load_string(c.s, "inst.sfz", "<control> default_path=x/"));
    EXPECT_FALSE(tq_audio_sfizz_load_string(c.s, "inst.sfz", nullptr));
}

} // namespace
