/*
 * Tests for the audio channel unit. The fixture sets up a two-channel channel with 1024-frame
 * blocks at 48 kHz, fills the channel's own buffers with a constant and renders them in place, so
 * each output sample is that constant times whatever gain chain applies. Parameters are reached by
 * name through the timeline component embedded in the channel's unit. A gain plugin that scales
 * buffers and counts notes, and connections that own two-channel buffers, stand in for plugins,
 * inputs and sends. Further tests cover the buffer helpers, the page residency of zeroed blocks,
 * and an envelope rewritten on one thread while another renders under a try-lock.
 */
#include "audio/channel.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/status.h"
#include "foundation/system.h"
#include "support.h"

namespace {

// Expected ramp lengths come from RATE: 10 ms at 48000 Hz is 480 frames, which the tests read back
// as ch.ramp_length.
constexpr uint32_t BLOCK = 1024;
constexpr double RATE = 48000.0;

// A plugin that multiplies its buffers by a factor and counts the notes it receives.
struct GainPlugin {
    // gain_note_on and gain_note_off cast the unit pointer straight to GainPlugin, so they rely on
    // plugin being the first member and on the unit lying at the start of the plugin.
    tq_audio_plugin plugin;
    float factor;
    int notes_on;
    int notes_off;
};

// Scales every sample of every channel in place by factor and always reports success; the trailing
// sample-rate argument is ignored.
int gain_render(tq_audio_plugin *p, uint32_t frames, uint32_t channels, float **b, double)
{
    GainPlugin *g = reinterpret_cast<GainPlugin *>(p);
    for (uint32_t k = 0; k < channels; ++k)
        for (uint32_t i = 0; i < frames; ++i)
            b[k][i] *= g->factor;
    return 0;
}

void gain_note_on(tq_audio_unit *u, uint32_t, uint32_t, uint32_t, uint32_t)
{
    reinterpret_cast<GainPlugin *>(u)->notes_on++;
}

void gain_note_off(tq_audio_unit *u, uint32_t, uint32_t, uint32_t, uint32_t)
{
    reinterpret_cast<GainPlugin *>(u)->notes_off++;
}

GainPlugin *new_gain_plugin(float factor)
{
    // calloc zeroes both note counters. The ops are assigned after tq_audio_plugin_init, so these
    // callbacks replace whatever init put there.
    GainPlugin *g = (GainPlugin *)calloc(1, sizeof(GainPlugin));
    EXPECT_EQ(tq_audio_plugin_init(&g->plugin), 0);
    g->plugin.ops.render = gain_render;
    g->plugin.unit.ops.note_on = gain_note_on;
    g->plugin.unit.ops.note_off = gain_note_off;
    g->factor = factor;
    return g;
}

struct Connection {
    tq_audio_connection c;
    // memset clears every field of the connection first; only volume, mode, channel count, frame
    // count and buffers are then set. Its two buffers hold BLOCK frames each and are freed with
    // the Connection.
    Connection(float volume, int mode)
    {
        memset((void *)&c, 0, sizeof c);
        c.volume = volume;
        c.mode = mode;
        c.channels = 2;
        c.frames = (int)BLOCK;
        c.buffers = tq_audio_buffer_alloc(2, (int)BLOCK, nullptr);
    }
    ~Connection() { tq_audio_buffer_free(c.buffers, 2); }
};

class Channel : public ::testing::Test {
protected:
    tq_audio_channel ch;
    tq_timeline_component *comp() { return &ch.unit.component; }
    // Each test gets a fresh channel, and a failed init stops the test before any render runs.
    void SetUp() override { ASSERT_EQ(tq_audio_channel_init(&ch, BLOCK, RATE), 0); }
    void TearDown() override { tq_audio_channel_deinit(&ch); }

    // Fills the channel's buffers with DC `in`, renders n frames and returns channel 0 (and
    // checks that channel 1 matches).
    std::vector<float> render_dc(int n, float in = 1.0f)
    {
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < n; ++i)
                ch.buffers[k][i] = in;
        // The channel's own buffers serve as both input and output, so the result replaces the
        // input.
        EXPECT_EQ(tq_audio_unit_render(&ch.unit, (uint32_t)n, 2, ch.buffers, RATE), 0);
        std::vector<float> out(ch.buffers[0], ch.buffers[0] + n);
        // Both channels are compared byte by byte, so any difference between them fails, even 0.0
        // against -0.0.
        EXPECT_EQ(0, memcmp(ch.buffers[0], ch.buffers[1], sizeof(float) * (size_t)n));
        return out;
    }
    int set_float(const char *name, double v)
    {
        // The index comes from find_param with a name limit of 64 and is passed on unchecked; the
        // set, get and text helpers below all follow the same lookup.
        return tq_timeline_component_set_param_float(comp(), tq_timeline_component_find_param(comp(), name, 64), v);
    }
    int set_int(const char *name, int64_t v)
    {
        return tq_timeline_component_set_param_int(comp(), tq_timeline_component_find_param(comp(), name, 64), v);
    }
    int set_text(const char *name, const std::string &t)
    {
        return tq_timeline_component_set_param_string(comp(), tq_timeline_component_find_param(comp(), name, 64),
                                                      t.data(), (int)t.size());
    }
    int64_t get_int(const char *name)
    {
        // -99 is a sentinel: a get that fails leaves a value no integer parameter here declares,
        // besides tripping EXPECT_GE.
        int64_t v = -99;
        EXPECT_GE(tq_timeline_component_get_param_int(comp(), tq_timeline_component_find_param(comp(), name, 64), &v),
                  0);
        return v;
    }
};

TEST_F(Channel, FreshChannelPassesSignalUnchanged)
{
    EXPECT_STREQ(ch.unit.name, "channel");
    // 480 frames is 10 ms at 48 kHz.
    EXPECT_EQ(ch.ramp_length, 480);
    EXPECT_EQ(render_dc(64, 0.7f), std::vector<float>(64, 0.7f));
}

TEST_F(Channel, AmpIsClampedToTwelveDecibels)
{
    struct {
        double amp;
        float gain;
    } cases[] = {{2.0, 2.0f}, {5.0, TQ_AUDIO_AMP_MAX}, {-1.0, 0.0f}, {1e300, TQ_AUDIO_AMP_MAX}, {NAN, 0.0f}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.amp);
        ASSERT_EQ(set_float("amp", tc.amp), 0);
        EXPECT_EQ(render_dc(16), std::vector<float>(16, tc.gain));
    }
}

TEST_F(Channel, MuteRampsOverTenMilliseconds)
{
    ASSERT_EQ(set_int("mute", 1), 0);
    std::vector<float> out = render_dc(1000);
    // The mute ramp is linear over 480 frames, for example frame 240 gives 1 - 240/480 = 0.5, and
    // from frame 480 the output is exactly 0.
    for (int i = 0; i < 480; ++i)
        ASSERT_FLOAT_EQ(out[(size_t)i], 1.0f - (float)i / 480.0f) << i;
    for (int i = 480; i < 1000; ++i)
        ASSERT_EQ(out[(size_t)i], 0.0f) << i;

    ASSERT_EQ(set_int("mute", 0), 0);
    // Across blocks the ramp goes on where it stopped.
    std::vector<float> a = render_dc(300), b = render_dc(300);
    a.insert(a.end(), b.begin(), b.end());
    for (int i = 0; i < 480; ++i)
        ASSERT_FLOAT_EQ(a[(size_t)i], (float)i / 480.0f) << i;
    for (int i = 480; i < 600; ++i)
        ASSERT_EQ(a[(size_t)i], 1.0f) << i;

    // Changing back before the ramp ends jumps to the stable value at once.
    ASSERT_EQ(set_int("mute", 1), 0);
    // 100 frames leaves the mute ramp at about 0.79, short of its end; the next unmute then yields
    // 1.0 at once.
    render_dc(100);
    ASSERT_EQ(set_int("mute", 0), 0);
    EXPECT_EQ(render_dc(10), std::vector<float>(10, 1.0f));
    EXPECT_EQ(get_int("mute"), 0);
}

TEST_F(Channel, SendModesAndPhaseInversion)
{
    Connection post(0.5f, TQ_AUDIO_SEND_POST_FADER), pre(0.5f, TQ_AUDIO_SEND_POST_PLUGIN),
        before(0.5f, TQ_AUDIO_SEND_PRE_PLUGIN), loud(9.0f, TQ_AUDIO_SEND_POST_PLUGIN);
    for (Connection *c : {&post, &pre, &before, &loud})
        ASSERT_EQ(tq_audio_channel_append_output(&ch, &c->c), 0);
    ASSERT_EQ(tq_audio_channel_append_plugin(&ch, &new_gain_plugin(3.0f)->plugin), 0);
    ASSERT_EQ(set_float("amp", 2.0), 0);
    ASSERT_EQ(set_int("phase_invert", 1), 0);

    // Input 1 times plugin 3 times amp 2, inverted, gives -6 on both channels.
    EXPECT_EQ(render_dc(8), std::vector<float>(8, -6.0f));
    for (int k = 0; k < 2; ++k) {
        // Sends stay positive, so phase inversion touches only the channel output. Worked values:
        // post-fader 0.5 × 3 × 2 = 3, post-plugin 0.5 × 3 = 1.5, pre-plugin 0.5 × 1, and volume 9
        // is clamped to TQ_AUDIO_AMP_MAX before the factor 3.
        EXPECT_FLOAT_EQ(post.c.buffers[k][7], 0.5f * 3.0f * 2.0f);
        EXPECT_FLOAT_EQ(pre.c.buffers[k][7], 0.5f * 3.0f);
        EXPECT_FLOAT_EQ(before.c.buffers[k][7], 0.5f);
        EXPECT_FLOAT_EQ(loud.c.buffers[k][7], TQ_AUDIO_AMP_MAX * 3.0f);
        // Only 8 frames were rendered, so frame 8 of the send buffer keeps its zero.
        EXPECT_EQ(post.c.buffers[k][8], 0.0f);
    }

    double v = 0;
    // Parameter 6 is aux_0_send and reads the volume of the first output appended, here post with
    // 0.5; setting it writes that same volume.
    EXPECT_EQ(tq_timeline_component_get_param_float(comp(), 6, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0.5);
    EXPECT_EQ(set_float("aux_0_send", 0.25), 0);
    EXPECT_FLOAT_EQ(post.c.volume.load(), 0.25f);

    // Clearing zeroes the send buffers as well as the channel's own buffers.
    tq_audio_channel_clear(&ch);
    EXPECT_EQ(post.c.buffers[1][7], 0.0f);
    EXPECT_EQ(ch.buffers[0][0], 0.0f);
}

// A post-fader send scales the sum of what its buffer held and the new signal by the gain.
TEST_F(Channel, PostFaderSendScalesItsWholeBuffer)
{
    Connection post(0.5f, TQ_AUDIO_SEND_POST_FADER);
    ASSERT_EQ(tq_audio_channel_append_output(&ch, &post.c), 0);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i)
            post.c.buffers[k][i] = 1.0f;
    ASSERT_EQ(set_float("amp", 2.0), 0);
    // Volume 0.5, amp 2, a send buffer holding 1 and input 1: the channel outputs 2 and the send
    // ends at 3, which is (1 + 1 × 0.5) × 2.
    EXPECT_EQ(render_dc(4, 1.0f), std::vector<float>(4, 2.0f));
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(std::vector<float>(post.c.buffers[k], post.c.buffers[k] + 4), std::vector<float>(4, 3.0f));
}

TEST_F(Channel, InputsAreSummedBeforeEverything)
{
    Connection a(1.0f, 0), b(1.0f, 0);
    ASSERT_EQ(tq_audio_channel_append_input(&ch, &a.c), 0);
    ASSERT_EQ(tq_audio_channel_append_input(&ch, &b.c), 0);
    for (int i = 0; i < 4; ++i) {
        a.c.buffers[0][i] = a.c.buffers[1][i] = 0.25f;
        b.c.buffers[0][i] = b.c.buffers[1][i] = 0.5f;
    }
    // Inputs are added to what the channel buffers already hold: 1 + 0.25 + 0.5 = 1.75.
    EXPECT_EQ(render_dc(4, 1.0f), std::vector<float>(4, 1.75f));
}

TEST_F(Channel, FadeEndsAtItsTargetAndKeepsIt)
{
    // A 480-frame fade from 1 to 0 follows the mute ramp's shape, lands exactly on 0 at frame 480
    // and leaves amp at the target.
    tq_audio_channel_fade(&ch, 480, 1.0f, 0.0f);
    std::vector<float> out = render_dc(512);
    for (int i = 0; i < 480; ++i)
        ASSERT_FLOAT_EQ(out[(size_t)i], 1.0f - (float)i / 480.0f) << i;
    EXPECT_EQ(out[480], 0.0f);
    EXPECT_EQ(ch.amp.load(), 0.0f);
    EXPECT_EQ(render_dc(16), std::vector<float>(16, 0.0f));

    // A post-fader send follows the fade frame by frame.
    Connection post(1.0f, TQ_AUDIO_SEND_POST_FADER);
    ASSERT_EQ(tq_audio_channel_append_output(&ch, &post.c), 0);
    tq_audio_channel_fade(&ch, 4, 0.0f, 2.0f);
    // A 4-frame fade from 0 to 2 steps by 0.5 per frame, then holds 2 from frame 4.
    EXPECT_EQ(render_dc(6), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.0f}));
    EXPECT_FLOAT_EQ(post.c.buffers[0][3], 1.5f);
    EXPECT_FLOAT_EQ(ch.amp.load(), 2.0f);

    // Reset puts amp back to unity whatever a fade left.
    tq_audio_channel_reset(&ch);
    EXPECT_FLOAT_EQ(ch.amp.load(), 1.0f);
}

TEST_F(Channel, EnvelopeParameters)
{
    // Setting the text returns its length, 22. Read back, each value takes three decimals, 32
    // characters in all. "S" marks the sustain point.
    EXPECT_EQ(set_text("env_amp", "0:0 S10000:1 10000:0.5"), 22);
    char buf[64];
    EXPECT_EQ(tq_timeline_component_get_param_string(comp(), 3, buf, sizeof buf), 32);
    EXPECT_STREQ(buf, "0:0.000 S10000:1.000 10000:0.500");
    EXPECT_EQ(get_int("env_amp_status"), 0);
    EXPECT_EQ(set_int("env_amp_status", 1), 1);
    EXPECT_EQ(get_int("env_amp_status"), 1);
    std::vector<float> out = render_dc(600);
    // The times behave as microseconds: 10000 is 480 frames, so frame 240 sits halfway from 0 to
    // 1.
    EXPECT_FLOAT_EQ(out[240], 0.5f);
    EXPECT_EQ(out[599], 1.0f); // holding
    // Status 2 releases from the sustain point: from 1 to 0.5 over 10000, giving 0.75 at frame 240
    // and 0.5 by frame 599. Status then returns to 0 and amp keeps 0.5.
    EXPECT_EQ(set_int("env_amp_status", 2), 1);
    EXPECT_EQ(get_int("env_amp_status"), 2);
    out = render_dc(600);
    EXPECT_FLOAT_EQ(out[240], 0.75f);
    EXPECT_FLOAT_EQ(out[599], 0.5f);
    EXPECT_EQ(get_int("env_amp_status"), 0);
    EXPECT_FLOAT_EQ(ch.amp.load(), 0.5f);

    // A text without "S" forgets the sustain point; release then has nothing to release.
    EXPECT_EQ(set_text("env_amp", "0:1 1000:0"), 10);
    EXPECT_EQ(set_int("env_amp_status", 1), 1);
    // Without a sustain point, asking for release returns 0 and changes nothing, while starting
    // still returns 1.
    EXPECT_EQ(set_int("env_amp_status", 2), 0);
    EXPECT_EQ(set_int("env_amp_status", 0), 0);
    EXPECT_EQ(get_int("env_amp_status"), 0);

    // Setting amp stops a running envelope.
    EXPECT_EQ(set_int("env_amp_status", 1), 1);
    EXPECT_EQ(set_float("amp", 0.5), 0);
    EXPECT_EQ(get_int("env_amp_status"), 0);
    EXPECT_EQ(render_dc(4), std::vector<float>(4, 0.5f));

    // An unparsable text is refused with the generic error.
    EXPECT_EQ(set_text("env_amp", "bad"), TQ_TIMELINE_ERR_GENERIC);
}

TEST_F(Channel, ParameterTableAndErrors)
{
    // Seven parameters, in this fixed order; the indices 3 and 6 used elsewhere in these tests
    // depend on it.
    EXPECT_EQ(tq_timeline_component_get_num_params(comp()), 7);
    const char *names[] = {"amp", "mute", "phase_invert", "env_amp", "env_amp_status", "num_plugins", "aux_0_send"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(tq_timeline_component_find_param(comp(), names[i], 64), i);
        EXPECT_STREQ(tq_timeline_component_get_param_name(comp(), i), names[i]);
    }
    tq_timeline_param_info info;
    ASSERT_EQ(tq_timeline_component_get_param_info(comp(), 0, &info), 0);
    EXPECT_FLOAT_EQ((float)info.value.f.max, TQ_AUDIO_AMP_MAX);
    // Declared ranges and defaults, as hosts and scripts read them.
    const struct {
        int index;
        int64_t min, max, def;
    } ints[] = {{1, 0, 1, 0}, {2, 0, 1, 0}, {4, 0, 2, 0}, {5, 0, 1, 0}};
    for (const auto &c : ints) {
        ASSERT_EQ(tq_timeline_component_get_param_info(comp(), c.index, &info), 0);
        EXPECT_EQ(info.type, TQ_TIMELINE_PARAM_TYPE_INT) << c.index;
        EXPECT_EQ(info.value.i.min, c.min) << c.index;
        EXPECT_EQ(info.value.i.max, c.max) << c.index;
        EXPECT_EQ(info.value.i.def, c.def) << c.index;
    }
    ASSERT_EQ(tq_timeline_component_get_param_info(comp(), 3, &info), 0);
    EXPECT_EQ(info.value.s.max_len, 1024);
    ASSERT_EQ(tq_timeline_component_get_param_info(comp(), 6, &info), 0);
    EXPECT_EQ(info.value.f.max, 1.0);
    // Index 7 is one past the end and gives NOT_FOUND on every path tried.
    EXPECT_EQ(tq_timeline_component_get_param_info(comp(), 7, &info), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_get_param_type(comp(), 7), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_audio_channel_set_param_value_(comp(), 7, nullptr, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(set_int("num_plugins", 1), TQ_TIMELINE_ERR_UNSUPPORTED);
    // With no output appended in this test, aux_0_send can be neither set nor read; it worked in
    // SendModesAndPhaseInversion once outputs existed.
    EXPECT_EQ(set_float("aux_0_send", 0.5), TQ_TIMELINE_ERR_UNSUPPORTED);
    double v;
    EXPECT_EQ(tq_timeline_component_get_param_float(comp(), 6, &v), TQ_TIMELINE_ERR_UNSUPPORTED);
}

TEST_F(Channel, ListsRefuseBeyondTheirCapacity)
{
    std::vector<Connection *> conns;
    // 33 connections: the same 32 are appended as inputs and as outputs, and the 33rd is refused
    // on both lists while the count stays at 32.
    for (int i = 0; i < 33; ++i)
        conns.push_back(new Connection(0.0f, 0));
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(tq_audio_channel_append_input(&ch, &conns[(size_t)i]->c), 0);
        ASSERT_EQ(tq_audio_channel_append_output(&ch, &conns[(size_t)i]->c), 0);
    }
    EXPECT_EQ(tq_audio_channel_append_input(&ch, &conns[32]->c), TQ_TIMELINE_ERR_FULL);
    EXPECT_EQ(tq_audio_channel_append_output(&ch, &conns[32]->c), TQ_TIMELINE_ERR_FULL);
    EXPECT_EQ(ch.input_count, 32);

    for (int i = 0; i < TQ_AUDIO_CHANNEL_MAX_PLUGINS; ++i)
        ASSERT_EQ(tq_audio_channel_append_plugin(&ch, &new_gain_plugin(1.0f)->plugin), 0);
    GainPlugin *extra = new_gain_plugin(1.0f);
    // The plugin list refuses the one past TQ_AUDIO_CHANNEL_MAX_PLUGINS the same way; only that
    // refused plugin is deinitialised and freed here.
    EXPECT_EQ(tq_audio_channel_append_plugin(&ch, &extra->plugin), TQ_TIMELINE_ERR_FULL);
    EXPECT_EQ(get_int("num_plugins"), TQ_AUDIO_CHANNEL_MAX_PLUGINS);
    tq_audio_plugin_deinit(&extra->plugin);
    free(extra);
    for (Connection *c : conns)
        delete c;
}

TEST_F(Channel, PluginsGetNotesAndCanBeBypassed)
{
    GainPlugin *g = new_gain_plugin(2.0f);
    ASSERT_EQ(tq_audio_channel_append_plugin(&ch, &g->plugin), 0);
    // Note calls reach each appended plugin once; with bypass set, render skips the plugin's
    // factor of 2.
    tq_audio_channel_send_note_on(&ch, 0, 0, 60, 100);
    tq_audio_channel_send_note_off(&ch, 0, 0, 60, 0);
    EXPECT_EQ(g->notes_on, 1);
    EXPECT_EQ(g->notes_off, 1);
    EXPECT_EQ(render_dc(4), std::vector<float>(4, 2.0f));
    g->plugin.bypass = 1;
    EXPECT_EQ(render_dc(4), std::vector<float>(4, 1.0f));
}

TEST_F(Channel, RateAndBlockSizeChanges)
{
    GainPlugin *g = new_gain_plugin(1.0f);
    ASSERT_EQ(tq_audio_channel_append_plugin(&ch, &g->plugin), 0);
    tq_audio_unit_set_sample_rate(&ch.unit, 44100.0);
    // The ramp stays 10 ms at the new rate, 441 frames at 44100 Hz, and the rate is passed on to
    // the plugins.
    EXPECT_EQ(ch.ramp_length, 441);
    EXPECT_EQ(g->plugin.unit.sample_rate, 44100.0);
    tq_audio_unit_set_sample_rate(&ch.unit, 0.0);
    EXPECT_EQ(ch.ramp_length, 1); // a ramp that could never end would freeze the mute
    tq_audio_unit_set_sample_rate(&ch.unit, RATE);

    // The block size reaches the plugins, and the channel buffers grow to hold 4096 frames.
    ASSERT_EQ(tq_audio_unit_set_block_size(&ch.unit, 4096), 0);
    EXPECT_EQ(ch.unit.block_size, 4096u);
    EXPECT_EQ(g->plugin.unit.block_size, 4096u);
    EXPECT_EQ(render_dc(4096, 0.5f), std::vector<float>(4096, 0.5f));
    // Asking for more than the block size renders only the block size.
    ASSERT_EQ(tq_audio_unit_set_block_size(&ch.unit, 16), 0);
    float *big[2] = {ch.buffers[0], ch.buffers[1]};
    EXPECT_EQ(tq_audio_unit_render(&ch.unit, 5000, 2, big, RATE), 0);
    // A size that cannot be allocated leaves the old size and buffers in place.
    EXPECT_EQ(tq_audio_unit_set_block_size(&ch.unit, 0x80000000u), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(ch.unit.block_size, 16u);
    EXPECT_EQ(ch.buffers[0], big[0]);
    EXPECT_EQ(g->plugin.unit.block_size, 16u);
}

TEST(AudioBuffers, InterleaveAndLevels)
{
    // err starts at 1, so the check shows the allocator writes 0 on success.
    int err = 1;
    float **p = tq_audio_buffer_alloc(2, 3, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, 0);
    const float inter[6] = {1, 2, 3, 4, 5, 6};
    // Interleaved 1..6 as three frames of two channels: channel 0 gets 1, 3, 5 and channel 1 gets
    // 2, 4, 6.
    tq_audio_buffer_deinterleave(inter, p, 2, 3);
    EXPECT_EQ(p[0][2], 5.0f);
    EXPECT_EQ(p[1][0], 2.0f);
    float back[6] = {};
    tq_audio_buffer_interleave(p, back, 2, 3);
    EXPECT_EQ(0, memcmp(back, inter, sizeof back));
    tq_audio_buffer_interleave(p, back, 0, 3); // nothing
    tq_audio_buffer_free(p, 2);

    // dbamp is 10^(dB/20): 0 dB gives 1, -6 dB about 0.501, and -1e30 dB underflows to exactly 0.
    EXPECT_FLOAT_EQ(tq_audio_dbamp(0.0f), 1.0f);
    EXPECT_NEAR(tq_audio_dbamp(12.0f), TQ_AUDIO_AMP_MAX, 1e-5);
    EXPECT_NEAR(tq_audio_dbamp(-6.0f), 0.501187f, 1e-5);
    EXPECT_EQ(tq_audio_dbamp(-1e30f), 0.0f);
}

// Zeroed blocks come with every page in memory, the first and the last included whatever
// the block's alignment, so that the audio thread never faults them in. Blocks this large are
// mapped fresh by the allocator: only the allocation's own writes bring their pages in.
TEST(AudioBuffers, ZeroedBlocksArriveInMemory)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // 64 MiB, then two pages more, then one byte more, so the block's end also falls inside a
    // page.
    for (const size_t bytes : {(size_t)64 << 20, ((size_t)64 << 20) + 2 * page, ((size_t)64 << 20) + 1}) {
        SCOPED_TRACE(bytes);
        auto *p = (unsigned char *)tq_audio_zeroed_alloc(bytes);
        ASSERT_NE(p, nullptr);
        const uintptr_t first = (uintptr_t)p & ~(uintptr_t)(page - 1);
        // Counts pages from the page holding p to the one holding the last byte. With 4096-byte
        // pages, p 16 bytes into a page and 64 MiB + 1 bytes: (16 + 67108865 + 4095) / 4096 =
        // 16385 pages.
        const size_t pages = ((uintptr_t)p + bytes - first + page - 1) / page;
        std::vector<unsigned char> resident(pages);
        // Residency is read before any byte is touched, since reading would itself fault pages in;
        // bit 0 of each entry marks a resident page.
        ASSERT_EQ(mincore((void *)first, pages * page, resident.data()), 0);
        size_t missing = 0;
        for (unsigned char r : resident)
            missing += (r & 1) ? 0 : 1;
        EXPECT_EQ(missing, 0u);
        size_t nonzero = 0;
        // Every 997th byte and then the last byte are checked for zero.
        for (size_t i = 0; i < bytes; i += 997)
            nonzero += p[i] != 0;
        EXPECT_EQ(nonzero + p[bytes - 1], 0u);
        free(p);
    }
}

// A loaded track's channels hold their gain and buffers out of memory until the track can
// first be heard: the first silence brings them in (render must not fault them), and once in,
// buffers made again for a new block size arrive in memory at once.
TEST_F(Channel, GainAndBuffersComeInWithTheFirstSilence)
{
    const size_t bytes = BLOCK * sizeof(float);
    // The gain array and both buffers hold BLOCK floats each; a negative count means residency
    // cannot be read, and the test is skipped.
    const float *parts[3] = {ch.gain, ch.buffers[0], ch.buffers[1]};
    for (const float *p : parts) {
        const long missing = test_support::missing_pages(p, bytes);
        if (missing < 0)
            GTEST_SKIP() << "residency cannot be read here";
        EXPECT_GT(missing, 0);
    }
    tq_audio_channel_silence(&ch);
    for (const float *p : parts)
        EXPECT_EQ(test_support::missing_pages(p, bytes), 0);
    // After the first silence, a new block size must yield arrays of 2 × BLOCK floats already
    // resident.
    ASSERT_EQ(tq_audio_unit_set_block_size(&ch.unit, 2 * BLOCK), 0);
    const float *resized[3] = {ch.gain, ch.buffers[0], ch.buffers[1]};
    for (const float *p : resized)
        EXPECT_EQ(test_support::missing_pages(p, 2 * bytes), 0);
    float *b[2] = {ch.buffers[0], ch.buffers[1]};
    for (uint32_t i = 0; i < 2 * BLOCK; ++i)
        b[0][i] = b[1][i] = 0.5f;
    tq_audio_unit_render(&ch.unit, 2 * BLOCK, 2, b, RATE);
    // The gain is still unity, so a full 2 × BLOCK render leaves its last sample at 0.5.
    EXPECT_EQ(b[0][2 * BLOCK - 1], 0.5f);
}

// The control thread rewrites the envelope while the audio thread renders under the try-lock:
// every block sees a whole envelope, so gains stay within 0 .. +12 dB.
TEST_F(Channel, EnvelopeChangesDuringRenderStayConsistent)
{
    tq_timeline_mutex *m = tq_timeline_mutex_new();
    ASSERT_NE(m, nullptr);
    // The channel and the audio thread share this mutex; the thread skips a turn whenever it is
    // held.
    ch.lock = m;
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> bad{false};
    std::thread audio([&] {
        float *b[2] = {ch.buffers[0], ch.buffers[1]};
        while (!stop.load()) {
            if (tq_timeline_mutex_trylock(m) != 0)
                continue;
            for (int i = 0; i < 256; ++i)
                b[0][i] = b[1][i] = 1.0f;
            tq_audio_unit_render(&ch.unit, 256, 2, b, RATE);
            for (int i = 0; i < 256; ++i)
                if (!(b[0][i] >= 0.0f && b[0][i] <= TQ_AUDIO_AMP_MAX))
                    bad = true;
            tq_timeline_mutex_unlock(m);
            blocks++;
            std::this_thread::yield();
        }
    });
    // Changes go on until the audio thread has rendered blocks among them; the bound only
    // stops a machine that never runs it.
    for (int i = 0; (i < 2000 || blocks.load() < 10) && i < 2000000; ++i) {
        set_text("env_amp", i % 2 ? "0:0 S100:4 100:1" : "0:2 200:0.5 1000:3");
        // Every third change asks for release (status 2), the others start (status 1).
        set_int("env_amp_status", 1 + (i % 3 == 0));
        if (i % 7 == 0)
            set_float("amp", 0.5);
    }
    // The thread is joined before ch.lock is cleared and the mutex freed, so no render uses a
    // freed mutex.
    stop = true;
    audio.join();
    EXPECT_GE(blocks.load(), 10);
    EXPECT_FALSE(bad.load());
    ch.lock = nullptr;
    tq_timeline_mutex_free(m);
}

} // namespace
