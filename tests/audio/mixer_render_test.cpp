// The mix of a whole audio graph against a plain model of it: every channel summing its
// inputs, feeding its sends before and after its plugins, running its plugins and applying
// its gain (envelope, mute ramp, phase, ceiling) one operation at a time, frame by frame, as
// the step-by-step description reads. The graph's own render fuses and vectorises those
// steps; each output sample must come out bit for bit the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_context.h"
#include "audio/envelope.h"

namespace {

constexpr uint32_t BLOCK = 512;
constexpr double RATE = 48000.0;
constexpr int kChannels = 10; // 0..7 regular, 8 and 9 aux
constexpr int kAuxA = 8, kAuxB = 9;

// Plugins: a source that replaces both buffers with a tone of its own (as the sampler always
// writes two buffers), and an effect that scales what it is given.
struct TestPlugin {
    tq_audio_plugin plugin;
    int seed;      // 0: the effect
    float factor;  // the effect's
    int64_t frame; // the source's position
};

float tone(int seed, int k, int64_t frame)
{
    return 0.3f * std::sin(0.001f * (float)(seed * 37 + k * 11) * (float)frame + (float)seed) +
           0.05f * (float)((seed + k) % 3);
}

int plugin_render(tq_audio_plugin *p, uint32_t frames, uint32_t channels, float **b, double)
{
    TestPlugin *t = reinterpret_cast<TestPlugin *>(p);
    if (t->seed == 0) {
        for (uint32_t k = 0; k < channels; ++k)
            for (uint32_t i = 0; i < frames; ++i)
                b[k][i] *= t->factor;
        return 0;
    }
    for (int k = 0; k < 2; ++k)
        for (uint32_t i = 0; i < frames; ++i)
            b[k][i] = tone(t->seed, k, t->frame + i);
    t->frame += frames;
    return 0;
}

TestPlugin *new_plugin(int seed, float factor)
{
    TestPlugin *t = (TestPlugin *)calloc(1, sizeof(TestPlugin));
    EXPECT_EQ(tq_audio_plugin_init(&t->plugin), 0);
    t->plugin.ops.render = plugin_render;
    t->seed = seed;
    t->factor = factor;
    return t;
}

float clamp_gain(float x)
{
    return std::min(std::max(0.0f, x), TQ_AUDIO_AMP_MAX);
}

struct ModelSend {
    int conn; // index into Model::conns
    int mode;
    float volume;
};

struct ModelChannel {
    int seed = 0;        // source plugin, 0 for none
    float effect = 0.0f; // effect plugin's factor, 0 for none
    float amp = 1.0f;
    bool mute = false, mute_state = false, phase = false;
    int ramp_counter = 0;
    tq_envelope env{};
    std::vector<int> inputs; // connections, in order
    std::vector<ModelSend> sends;
    int64_t frame = 0;
    float b[2][BLOCK] = {};
};

struct ModelConnection {
    int source, destination;
    float buf[2][BLOCK] = {};
};

// The graph one operation at a time.
struct Model {
    ModelChannel ch[kChannels];
    std::vector<ModelConnection> conns;
    float master_amp = 1.0f;
    float master[2][BLOCK] = {};

    Model()
    {
        for (ModelChannel &c : ch)
            tq_envelope_init(&c.env, 0, RATE);
    }
    ~Model()
    {
        for (ModelChannel &c : ch)
            tq_envelope_deinit(&c.env);
    }

    void render_channel(ModelChannel &c, int n, int channels)
    {
        const int nc = std::min(channels, 2);
        float g[BLOCK];
        if (c.env.active && c.env.count > 0)
            c.amp = tq_envelope_render(&c.env, n, g, c.amp);
        else
            std::fill(g, g + n, c.amp);
        for (int in : c.inputs)
            for (int k = 0; k < 2; ++k)
                for (int i = 0; i < n; ++i)
                    c.b[k][i] += conns[(size_t)in].buf[k][i];
        for (const ModelSend &s : c.sends)
            if (s.mode == TQ_AUDIO_SEND_PRE_PLUGIN)
                for (int k = 0; k < 2; ++k)
                    for (int i = 0; i < n; ++i)
                        conns[(size_t)s.conn].buf[k][i] += clamp_gain(s.volume) * c.b[k][i];
        if (c.seed) {
            for (int k = 0; k < 2; ++k)
                for (int i = 0; i < n; ++i)
                    c.b[k][i] = tone(c.seed, k, c.frame + i);
            c.frame += n;
        }
        if (c.effect != 0.0f)
            for (int k = 0; k < nc; ++k)
                for (int i = 0; i < n; ++i)
                    c.b[k][i] *= c.effect;
        for (const ModelSend &s : c.sends) {
            float(&d)[2][BLOCK] = conns[(size_t)s.conn].buf;
            const float v = clamp_gain(s.volume);
            for (int k = 0; k < 2; ++k)
                for (int i = 0; i < n; ++i) {
                    if (s.mode == TQ_AUDIO_SEND_POST_PLUGIN)
                        d[k][i] += v * c.b[k][i];
                    else if (s.mode == TQ_AUDIO_SEND_POST_FADER)
                        d[k][i] = (d[k][i] + v * c.b[k][i]) * clamp_gain(g[i]);
                }
        }
        const float sign = c.phase ? -1.0f : 1.0f;
        for (int i = 0; i < n; ++i) {
            float f = c.mute ? 0.0f : 1.0f;
            if (c.mute != c.mute_state) {
                f = (float)((double)c.ramp_counter * (1.0 / RATE) * 100.0);
                if (++c.ramp_counter >= 480) {
                    c.mute_state = c.mute;
                    c.ramp_counter = 0;
                }
                if (c.mute)
                    f = 1.0f - f;
            }
            for (int k = 0; k < nc; ++k)
                c.b[k][i] *= sign * clamp_gain(g[i] * f);
        }
    }

    void render(int n, int channels, float *out[2])
    {
        for (ModelChannel &c : ch) {
            render_channel(c, n, channels);
            for (int k = 0; k < channels; ++k)
                for (int i = 0; i < n; ++i)
                    master[k][i] += c.b[k][i];
        }
        for (int k = 0; k < channels; ++k)
            for (int i = 0; i < n; ++i)
                out[k][i] = master[k][i] * clamp_gain(master_amp);
        for (ModelChannel &c : ch)
            memset(c.b, 0, sizeof c.b);
        for (ModelConnection &c : conns)
            memset(c.buf, 0, sizeof c.buf);
        memset(master, 0, sizeof master);
    }
};

// The same graph built in a context, and its model, changed together.
struct Scene {
    tq_audio_context ctx;
    Model model;

    Scene()
    {
        EXPECT_EQ(tq_audio_context_init(&ctx, BLOCK, nullptr, nullptr, RATE), 0);
        EXPECT_EQ(tq_audio_context_append_channels(&ctx, kChannels), kChannels);
    }
    ~Scene() { tq_audio_context_deinit(&ctx); }
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    tq_timeline_component *comp(int c) { return &tq_audio_context_get_channel(&ctx, c)->unit.component; }
    int index(int c, const char *name) { return tq_timeline_component_find_param(comp(c), name, 64); }

    void source(int c, int seed)
    {
        ASSERT_EQ(tq_audio_channel_append_plugin(&ctx.channels[c], &new_plugin(seed, 0.0f)->plugin), 0);
        model.ch[c].seed = seed;
    }
    void effect(int c, float factor)
    {
        ASSERT_EQ(tq_audio_channel_append_plugin(&ctx.channels[c], &new_plugin(0, factor)->plugin), 0);
        model.ch[c].effect = factor;
    }
    void send(int from, int to, int mode, float volume)
    {
        ASSERT_EQ(tq_audio_context_append_connection(&ctx, from, to), 1);
        tq_audio_connection *conn = &ctx.connections[ctx.connection_count - 1];
        conn->mode = mode;
        conn->volume.store(volume);
        model.conns.push_back(ModelConnection{from, to});
        const int k = (int)model.conns.size() - 1;
        model.ch[from].sends.push_back(ModelSend{k, mode, volume});
        model.ch[to].inputs.push_back(k);
    }
    void amp(int c, float a)
    {
        ASSERT_EQ(tq_timeline_component_set_param_float(comp(c), index(c, "amp"), a), 0);
        model.ch[c].amp = ctx.channels[c].amp.load();
        tq_envelope_stop(&model.ch[c].env);
    }
    void mute(int c, bool on)
    {
        ASSERT_EQ(tq_timeline_component_set_param_int(comp(c), index(c, "mute"), on), 0);
        model.ch[c].mute = on;
    }
    void phase(int c)
    {
        ASSERT_EQ(tq_timeline_component_set_param_int(comp(c), index(c, "phase_invert"), 1), 0);
        model.ch[c].phase = true;
    }
    void envelope(int c, const std::string &text)
    {
        ASSERT_EQ(tq_timeline_component_set_param_string(comp(c), index(c, "env_amp"), text.data(), (int)text.size()),
                  (int)text.size());
        ASSERT_EQ(tq_timeline_component_set_param_int(comp(c), index(c, "env_amp_status"), 1), 1);
        ASSERT_EQ(tq_envelope_set_str(&model.ch[c].env, text.data(), (int)text.size()), (int)text.size());
        ASSERT_TRUE(tq_envelope_trigger(&model.ch[c].env, 0, true));
    }
    void release(int c)
    {
        ASSERT_EQ(tq_timeline_component_set_param_int(comp(c), index(c, "env_amp_status"), 2), 1);
        ASSERT_TRUE(tq_envelope_release(&model.ch[c].env, 0));
    }
    void master_amp(float a)
    {
        ASSERT_EQ(tq_timeline_component_set_param_float(&ctx.master.unit.component, 0, a), 0);
        model.master_amp = a;
    }

    // One block through both; every output sample must be the model's.
    void block(int n, int channels)
    {
        std::vector<float> got[2] = {std::vector<float>(BLOCK, 99.0f), std::vector<float>(BLOCK, 99.0f)};
        std::vector<float> want[2] = {std::vector<float>(BLOCK, 99.0f), std::vector<float>(BLOCK, 99.0f)};
        float *g[2] = {got[0].data(), got[1].data()}, *w[2] = {want[0].data(), want[1].data()};
        ASSERT_EQ(tq_audio_context_render(&ctx, n, channels, g, RATE), 0);
        model.render(n, channels, w);
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(got[k][(size_t)i], want[k][(size_t)i]) << "channel " << k << " frame " << i;
        ASSERT_GT(std::fabs(got[0][0]) + std::fabs(got[0][(size_t)n / 2]), 0.0f); // not silence
    }
};

// Both forms of the mix loops (the baseline and, where the processor has it, AVX2).
class MixerRender : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (tq_audio_channel_allow_avx2(GetParam()) != GetParam())
            GTEST_SKIP() << "no AVX2 here";
    }
    void TearDown() override { tq_audio_channel_allow_avx2(true); }
};

INSTANTIATE_TEST_SUITE_P(Forms, MixerRender, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "avx2" : "baseline"; });

TEST_P(MixerRender, EveryPathMatchesTheStepByStepMix)
{
    Scene s;
    // Channels 0..6 feed aux A (seven inputs: a pass of four, then three); channel 3 and aux A
    // also feed aux B before their plugins, and aux B sends back to channel 7, which renders
    // before it, so that send always arrives too late and stays silent.
    for (int c = 0; c < 7; ++c)
        s.source(c, c + 1);
    s.effect(kAuxA, 0.5f);
    s.effect(kAuxB, 1.5f);
    s.send(0, kAuxA, TQ_AUDIO_SEND_POST_FADER, 0.5f);
    s.send(1, kAuxA, TQ_AUDIO_SEND_POST_FADER, 0.7f);
    s.send(2, kAuxA, TQ_AUDIO_SEND_POST_PLUGIN, 0.25f);
    s.send(3, kAuxB, TQ_AUDIO_SEND_PRE_PLUGIN, 0.9f);
    s.send(3, kAuxA, TQ_AUDIO_SEND_POST_FADER, 0.4f);
    s.send(4, kAuxA, TQ_AUDIO_SEND_POST_FADER, 0.6f);
    s.send(5, kAuxA, TQ_AUDIO_SEND_POST_PLUGIN, 0.3f);
    s.send(6, kAuxA, TQ_AUDIO_SEND_POST_FADER, 7.0f); // beyond the ceiling
    s.send(kAuxA, kAuxB, TQ_AUDIO_SEND_PRE_PLUGIN, 0.8f);
    s.send(kAuxB, 7, TQ_AUDIO_SEND_POST_FADER, 1.0f);
    s.effect(7, 1.1f);

    s.amp(0, 0.8f);
    s.envelope(1, "0:0.2 5000:1.5 S20000:0.7 30000:0.1");
    s.amp(2, 2.5f);
    s.phase(2);
    s.mute(5, true);
    s.amp(6, 5.0f);
    s.envelope(kAuxA, "10000:1.2 40000:0.6");
    s.master_amp(0.75f);

    struct {
        int frames, channels;
        int toggle; // a channel whose mute flips before the block, -1 for none
    } blocks[] = {
        {512, 2, -1}, {512, 2, 4},  {100, 2, -1}, {1, 2, -1},  {512, 1, 4},
        {300, 2, 0},  {512, 2, -1}, {512, 1, -1}, {512, 2, 0}, {511, 2, -1},
    };
    int b = 0;
    for (const auto &bl : blocks) {
        SCOPED_TRACE(b++);
        if (bl.toggle >= 0)
            s.mute(bl.toggle, !s.model.ch[bl.toggle].mute);
        if (b == 7)
            s.release(1);
        s.block(bl.frames, bl.channels);
    }
}

// One channel feeding an aux, for each way a block can meet the gain stage.
TEST_P(MixerRender, OneChannelMatchesTheModelOnEachPath)
{
    struct Case {
        const char *what;
        int mode;     // of the one send, -1 for none
        bool env;     // an envelope runs
        bool ramp;    // a mute ramp runs
        int channels; // rendered
    } cases[] = {
        {"no send", -1, false, false, 2},
        {"post-fader", TQ_AUDIO_SEND_POST_FADER, false, false, 2},
        {"post-plugin", TQ_AUDIO_SEND_POST_PLUGIN, false, false, 2},
        {"pre-plugin", TQ_AUDIO_SEND_PRE_PLUGIN, false, false, 2},
        {"envelope", TQ_AUDIO_SEND_POST_FADER, true, false, 2},
        {"ramp", TQ_AUDIO_SEND_POST_FADER, false, true, 2},
        {"mono", TQ_AUDIO_SEND_POST_FADER, false, false, 1},
        {"mono envelope", TQ_AUDIO_SEND_POST_PLUGIN, true, false, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        Scene s;
        s.source(0, 3);
        if (tc.mode >= 0)
            s.send(0, kAuxA, tc.mode, 0.6f);
        s.amp(0, 1.7f);
        if (tc.env)
            s.envelope(0, "0:0 3000:2 9000:0.5");
        if (tc.ramp)
            s.mute(0, true);
        for (int k = 0; k < 3; ++k)
            s.block(k == 1 ? 200 : 512, tc.channels);
    }
}

} // namespace
