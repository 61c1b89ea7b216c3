/*
 * Builds audio contexts from track documents or by hand, renders blocks into caller buffers and
 * checks the mixed samples. Tests either read a document through model_holder and let
 * context_holder build the graph from it, or pass a null model and add channels, impulse plugins
 * and connections themselves. impulse_plugin is the known signal source: it writes one 1.0 sample
 * on both outputs at a chosen frame counted across blocks, so a single nonzero output sample shows
 * how gain, sends and delay were applied. Later tests check the document-size bounds and the exact
 * WARNING lines that builders log when they skip records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_context.h"
#include "audio/audio_fixture_util.h"
#include "audio/file_player.h"
#include "audio/reverb.h"
#include "audio/sampler_plugin.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "model/track_reader.h"
#include "tests/support.h"

namespace {

// The comma expression runs the logger call during static initialisation, before any test, and
// keeps a bool so it can be a namespace-scope constant.
const bool quiet_logs = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

// Owns a track model for one scope. EXPECT is used because a constructor cannot stop the test, and
// the document is printed when reading fails.
struct model_holder {
    tq_timeline_track_model m;
    explicit model_holder(const char *doc)
    {
        EXPECT_EQ(tq_timeline_track_model_init(&m), 0);
        EXPECT_EQ(tq_timeline_track_model_read_string(&m, doc), 0) << doc;
    }
    ~model_holder() { tq_timeline_track_model_deinit(&m); }
    model_holder(const model_holder &) = delete;
    model_holder &operator=(const model_holder &) = delete;
};

// Owns a context that is built without an asset handler. A null model gives an empty graph that
// tests then fill through the append calls.
struct context_holder {
    tq_audio_context ctx;
    context_holder(uint32_t block, const tq_timeline_track_model *model, double rate = 48000.0)
    {
        EXPECT_EQ(tq_audio_context_init(&ctx, block, model, nullptr, rate), 0);
    }
    ~context_holder() { tq_audio_context_deinit(&ctx); }
    context_holder(const context_holder &) = delete;
    context_holder &operator=(const context_holder &) = delete;
    // Reads an int parameter of the context's own component. The -1 start value is returned if the
    // read fails, which no asserted count can match.
    int64_t param(int i)
    {
        int64_t v = -1;
        EXPECT_EQ(tq_timeline_component_get_param_int(&ctx.component, i, &v), 0);
        return v;
    }
};

// A source plugin: writes 1.0 at one absolute frame of its own count (counted over every block
// it renders), 0 elsewhere, on both channels.
struct impulse_plugin {
    // The base record comes first so the channel's tq_audio_plugin pointer can be cast back to
    // impulse_plugin.
    tq_audio_plugin plugin;
    // Frames rendered so far across all blocks, which makes the impulse position independent of
    // how the blocks are split.
    int64_t position;
    int64_t impulse_at;
    // Number of render calls, used to prove that refused or busy renders never reached the plugin.
    int renders;
};

// Render callback installed in ops.render. It ignores its input and writes v to both buffers, so
// the channel must pass two buffers.
int impulse_render(tq_audio_plugin *p, uint32_t frames, uint32_t, float **buffers, double)
{
    auto *ip = reinterpret_cast<impulse_plugin *>(p);
    for (uint32_t i = 0; i < frames; ++i) {
        // Matches once in the whole run: position 192 with i 8 hits an impulse_at of 200.
        const float v = ip->position + (int64_t)i == ip->impulse_at ? 1.0f : 0.0f;
        buffers[0][i] = v;
        buffers[1][i] = v;
    }
    // Advancing after the loop keeps the frame count exact for any block size, including blocks of
    // 1 frame.
    ip->position += frames;
    ip->renders++;
    return 0;
}

// calloc zeroes position and renders before init, and the impulse is appended after any plugins
// already on the channel.
impulse_plugin *add_impulse(tq_audio_channel *ch, int64_t at)
{
    auto *ip = (impulse_plugin *)calloc(1, sizeof(impulse_plugin));
    EXPECT_EQ(tq_audio_plugin_init(&ip->plugin), 0);
    ip->plugin.ops.render = impulse_render;
    ip->impulse_at = at;
    EXPECT_EQ(tq_audio_channel_append_plugin(ch, &ip->plugin), 0);
    return ip;
}

// A performer's channel takes its label from the performer name and its gain from the volume of
// its first known media item; the unknown "nope" is passed over.
TEST(AudioContext, OneLabelledChannelPerPerformerWithoutAMixer)
{
    model_holder h(R"({"performers": [{"id": "p1", "name": "Bass", "media": ["kit"]},
                                     {"id": "p2", "name": "Drums", "media": ["nope", "loop"]},
                                     {"id": "p3", "name": "Pad"}],
        "media": [{"id": "kit", "type": "sfz", "data": {"uri": "kit.sfz", "volume": -6}},
                  {"id": "loop", "type": "audio", "data": {"uri": "loop.wav", "volume": -12}}]})");
    context_holder c(512, &h.m);
    ASSERT_EQ(c.ctx.channel_count, 3);
    EXPECT_EQ(c.ctx.aux_count, 0);
    EXPECT_EQ(c.ctx.connection_count, 0);
    const char *labels[] = {"Bass", "Drums", "Pad"};
    // The Pad performer has no media, so it gets no plugin and stays at unity gain.
    const int plugins[] = {1, 1, 0};
    const float amps[] = {tq_audio_dbamp(-6.0f), tq_audio_dbamp(-12.0f), 1.0f};
    for (int i = 0; i < 3; ++i) {
        tq_audio_channel *ch = tq_audio_context_get_channel(&c.ctx, i);
        ASSERT_NE(ch, nullptr);
        EXPECT_STREQ(ch->label, labels[i]);
        EXPECT_EQ(ch->plugin_count, plugins[i]);
        EXPECT_FLOAT_EQ(ch->amp.load(), amps[i]);
        EXPECT_FLOAT_EQ(ch->amp_default, amps[i]);
    }
    // The sampler waits uninitialised for its data, without the volume on the plugin.
    auto *s = reinterpret_cast<tq_audio_sfizz_plugin *>(c.ctx.channels[0].plugins[0]);
    // The asset id alone is set here; the synth appears only once the asset's data is delivered.
    EXPECT_STREQ(s->plugin.asset_id, "kit");
    EXPECT_EQ(tq_audio_sfizz_get_synth(s), nullptr);
    // On the performer path the media volume is moved to the channel amp, so the sampler's own
    // volume flag stays clear; compare the document path below.
    EXPECT_EQ(s->volume_flag, 0);
    EXPECT_STREQ(c.ctx.channels[1].plugins[0]->asset_id, "loop");
    // Indexes past the end or below zero yield null rather than a channel.
    EXPECT_EQ(tq_audio_context_get_channel(&c.ctx, 3), nullptr);
    EXPECT_EQ(tq_audio_context_get_channel(&c.ctx, -1), nullptr);
    // Parameter 0 reports the channel count and parameter 1 the aux count; both are read-only.
    EXPECT_EQ(c.param(0), 3);
    EXPECT_EQ(c.param(1), 0);
}

// Document channels come first and aux channels follow them: here c0 to c3 are indexes 0 to 3, rev
// is 4 and dly is 5, which is where the connection destinations below come from.
TEST(AudioContext, DocumentChannelsAuxChannelsAndSends)
{
    model_holder h(R"({
        "media": [{"id": "kit", "type": "sfz", "data": {"uri": "kit.sfz", "volume": -3}}],
        "audio": {
          "channels": [
            {"id": "c0", "volume": -6, "plugins": [{"name": "sfizz", "id": "kit"}, {"name": "x", "id": "gone"}],
             "sends": [{"aux": "nowhere", "volume": 0}, {"aux": "rev", "mode": "pre", "volume": -6}]},
            {"id": "c1", "sends": [{"aux": "dly", "volume": -20}, {"aux": "dly", "mode": "pre", "volume": 0}]},
            {"id": "c2"}, {"id": "c3"}],
          "aux_channels": [
            {"id": "rev", "volume": -40,
             "plugins": [{"name": "tembric_reverb", "config": {"decay": 0.5, "no_such_knob": 1}}]},
            {"id": "dly", "plugins": [{"name": "other"}]}]}})");
    context_holder c(256, &h.m);
    ASSERT_EQ(c.ctx.channel_count, 6);
    EXPECT_EQ(c.ctx.aux_count, 2);
    EXPECT_EQ(c.param(0), 6);
    EXPECT_EQ(c.param(1), 2);
    // The two count parameters refuse writes, and an index past them is not found.
    EXPECT_EQ(tq_timeline_component_set_param_int(&c.ctx.component, 0, 1), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_timeline_component_set_param_int(&c.ctx.component, 1, 1), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_audio_context_set_param_value_(&c.ctx.component, 2, nullptr, 0), TQ_TIMELINE_ERR_NOT_FOUND);

    EXPECT_FLOAT_EQ(c.ctx.channels[0].amp.load(), tq_audio_dbamp(-6.0f));
    // The "x" record names media "gone" that the document lacks, so only the sampler is built.
    ASSERT_EQ(c.ctx.channels[0].plugin_count, 1);
    auto *s = reinterpret_cast<tq_audio_sfizz_plugin *>(c.ctx.channels[0].plugins[0]);
    // Here the media's -3 dB stays on the sampler with its flag set, while the channel's -6 dB
    // goes to the amp.
    EXPECT_EQ(s->volume, -3.0f);
    EXPECT_EQ(s->volume_flag, 1);

    // The unknown aux is skipped, the second send of c1 to the same aux keeps the first's settings.
    ASSERT_EQ(c.ctx.connection_count, 2);
    const tq_audio_connection &a = c.ctx.connections[0];
    EXPECT_EQ(a.source, 0);
    EXPECT_EQ(a.destination, 4);
    // A send with mode "pre" is stored as TQ_AUDIO_SEND_POST_PLUGIN.
    EXPECT_EQ(a.mode, TQ_AUDIO_SEND_POST_PLUGIN);
    EXPECT_FLOAT_EQ(a.volume.load(), tq_audio_dbamp(-6.0f));
    // Each connection's buffer length follows the context block size.
    EXPECT_EQ(a.frames, 256);
    const tq_audio_connection &b = c.ctx.connections[1];
    EXPECT_EQ(b.source, 1);
    EXPECT_EQ(b.destination, 5);
    // A send without a mode defaults to post-fader.
    EXPECT_EQ(b.mode, TQ_AUDIO_SEND_POST_FADER);
    EXPECT_FLOAT_EQ(b.volume.load(), tq_audio_dbamp(-20.0f));
    EXPECT_EQ(c.ctx.channels[0].output_count, 1);
    EXPECT_EQ(c.ctx.channels[4].input_count, 1);

    // Aux channels keep unity gain (their volume is not read); the reverb names its channel.
    tq_audio_channel *rev = &c.ctx.channels[4];
    EXPECT_FLOAT_EQ(rev->amp.load(), 1.0f);
    EXPECT_STREQ(rev->label, "tembric_reverb");
    ASSERT_EQ(rev->plugin_count, 1);
    tq_timeline_component *rc = &rev->plugins[0]->unit.component;
    // The third argument is the name's length, 5 for "decay".
    const int decay = tq_timeline_component_find_param(rc, "decay", 5);
    ASSERT_GE(decay, 0);
    double v = 0;
    ASSERT_EQ(tq_timeline_component_get_param_float(rc, decay, &v), 0);
    // The known config key is applied; the unknown one is ignored without failing the build.
    EXPECT_DOUBLE_EQ(v, 0.5);
    // "other" names no plugin, so dly is built empty and keeps an empty label.
    EXPECT_EQ(c.ctx.channels[5].plugin_count, 0);
    EXPECT_STREQ(c.ctx.channels[5].label, "");
}

TEST(AudioContext, SendReachesALaterAuxInTheSameBlock)
{
    // Channel 0 is the source and channel 1 serves as the aux; connections are made by index with
    // no document.
    context_holder c(64, nullptr);
    ASSERT_EQ(tq_audio_context_append_channels(&c.ctx, 2), 2);
    add_impulse(&c.ctx.channels[0], 10);
    ASSERT_EQ(tq_audio_context_append_connection(&c.ctx, 0, 1), 1);
    // Post-fader send volume 0.5 and channel amp 2.0: the aux gets 0.5 x 2.0 = 1.0.
    c.ctx.connections[0].volume.store(0.5f);
    c.ctx.channels[0].amp.store(2.0f);
    // The 9.0 fill shows that every frame of the output is overwritten, not added to.
    std::vector<float> l(64, 9.0f), r(64, 9.0f);
    float *out[2] = {l.data(), r.data()};
    ASSERT_EQ(tq_audio_context_render(&c.ctx, 64, 2, out, 48000.0), 0);
    // Post-fader send: 0.5 x 2.0 into the aux, plus 2.0 from the channel itself.
    EXPECT_FLOAT_EQ(l[10], 3.0f);
    EXPECT_FLOAT_EQ(r[10], 3.0f);
    EXPECT_EQ(l[9], 0.0f);
    EXPECT_EQ(l[11], 0.0f);
    // Everything is cleared for the next block.
    ASSERT_EQ(tq_audio_context_render(&c.ctx, 64, 2, out, 48000.0), 0);
    // The impulse fired only in the first block, so a 0 here means neither the channel nor the aux
    // carried samples into the next block.
    EXPECT_EQ(l[10], 0.0f);

    // With one output channel only the left one is written.
    std::vector<float> mono(64, 9.0f);
    float *one[1] = {mono.data()};
    ASSERT_EQ(tq_audio_context_render(&c.ctx, 64, 1, one, 48000.0), 0);
    // The right buffer still holds data from the stereo render, so only the mono buffer is
    // checked.
    EXPECT_EQ(mono[0], 0.0f);
}

// Blocks of silence pass the sends by; the block in which sound arrives must still carry it
// through every kind of send, and none may keep anything for the block after. Channel 1
// swallows its own output (a plugin that zeroes it) but hands its input on before its
// plugins; channel 2 hears that send only.
int zeroing_render(tq_audio_plugin *, uint32_t frames, uint32_t, float **buffers, double)
{
    // Both outputs are zeroed whatever came in, which silences channel 1's own output.
    memset(buffers[0], 0, sizeof(float) * frames);
    memset(buffers[1], 0, sizeof(float) * frames);
    return 0;
}

TEST(AudioContext, SoundAfterSilenceTakesEverySend)
{
    context_holder c(64, nullptr);
    ASSERT_EQ(tq_audio_context_append_channels(&c.ctx, 3), 3);
    // 3 x 64 + 8 = 200, so the impulse lands in block 3 at frame 8 after three silent blocks.
    add_impulse(&c.ctx.channels[0], 3 * 64 + 8);
    auto *gate = (tq_audio_plugin *)calloc(1, sizeof(tq_audio_plugin));
    ASSERT_EQ(tq_audio_plugin_init(gate), 0);
    gate->ops.render = zeroing_render;
    ASSERT_EQ(tq_audio_channel_append_plugin(&c.ctx.channels[1], gate), 0);
    ASSERT_EQ(tq_audio_context_append_connection(&c.ctx, 0, 1), 1);
    ASSERT_EQ(tq_audio_context_append_connection(&c.ctx, 1, 2), 1);
    // Channel 0 runs at unity amp, so this send puts 0.5 into channel 1.
    c.ctx.connections[0].volume.store(0.5f);
    // A pre-plugin send forwards channel 1's input before the zeroing plugin runs, so channel 2
    // gets 0.5 x 0.25 = 0.125.
    c.ctx.connections[1].mode = TQ_AUDIO_SEND_PRE_PLUGIN;
    c.ctx.connections[1].volume.store(0.25f);
    std::vector<float> l(64), r(64);
    float *out[2] = {l.data(), r.data()};
    for (int b = 0; b < 6; ++b) {
        // Refilling with 9.0 before each block catches any frame a render fails to write.
        std::fill(l.begin(), l.end(), 9.0f);
        std::fill(r.begin(), r.end(), 9.0f);
        ASSERT_EQ(tq_audio_context_render(&c.ctx, 64, 2, out, 48000.0), 0);
        for (int i = 0; i < 64; ++i) {
            // The channel itself, and a quarter of its half through the aux's input.
            const float want = b == 3 && i == 8 ? 1.0f + 0.5f * 0.25f : 0.0f;
            ASSERT_EQ(l[i], want) << "block " << b << " frame " << i;
            ASSERT_EQ(r[i], want) << "block " << b << " frame " << i;
        }
    }
}

// Checks the argument rules of append_connection and the context-wide connection cap, counted over
// every ordered pair of 12 channels.
TEST(AudioContext, ConnectionRulesAndTheFullTable)
{
    context_holder c(32, nullptr);
    // With no channels yet any index is unknown.
    EXPECT_EQ(tq_audio_context_append_connection(&c.ctx, 0, 1), TQ_TIMELINE_ERR_NOT_FOUND);
    ASSERT_EQ(tq_audio_context_append_channels(&c.ctx, 12), 12);
    // A second append past the first 12 is refused as a whole, and the count does not change.
    EXPECT_EQ(tq_audio_context_append_channels(&c.ctx, 2), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(c.ctx.channel_count, 12);
    // A self-connection is refused with a different code than an unknown index.
    EXPECT_EQ(tq_audio_context_append_connection(&c.ctx, 3, 3), TQ_TIMELINE_ERR_INVALID_IO);
    EXPECT_EQ(tq_audio_context_append_connection(&c.ctx, 0, 12), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_audio_context_append_connection(&c.ctx, -1, 2), TQ_TIMELINE_ERR_NOT_FOUND);
    int made = 0, refused = 0;
    for (int s = 0; s < 12; ++s)
        for (int d = 0; d < 12; ++d) {
            if (s == d)
                continue;
            const int rc = tq_audio_context_append_connection(&c.ctx, s, d);
            if (rc == 1)
                ++made;
            else if (rc == TQ_TIMELINE_ERR_FULL)
                ++refused;
        }
    // 12 x 11 = 132 distinct ordered pairs: each of them is either made or refused as full, so
    // exactly the cap is made.
    EXPECT_EQ(made, TQ_AUDIO_CONTEXT_MAX_CONNECTIONS);
    EXPECT_EQ(refused, 12 * 11 - TQ_AUDIO_CONTEXT_MAX_CONNECTIONS);
    EXPECT_EQ(c.ctx.connection_count, TQ_AUDIO_CONTEXT_MAX_CONNECTIONS);
    // Once the table is full, re-adding a pair made in the loop returns 0 instead of ERR_FULL.
    EXPECT_EQ(tq_audio_context_append_connection(&c.ctx, 0, 1), 0);
    int outputs = 0;
    for (int s = 0; s < 12; ++s)
        outputs += c.ctx.channels[s].output_count;
    // Each connection made adds one to its source's output count, so the sums agree.
    EXPECT_EQ(outputs, TQ_AUDIO_CONTEXT_MAX_CONNECTIONS);
}

// Each bad call must return its own code before touching a buffer or a plugin.
TEST(AudioContext, RefusedBlocksWriteNothing)
{
    context_holder c(4096, nullptr);
    ASSERT_EQ(tq_audio_context_append_channels(&c.ctx, 1), 1);
    impulse_plugin *ip = add_impulse(&c.ctx.channels[0], 0);
    std::vector<float> l(4097, 7.0f), r(4097, 7.0f), x(4097, 7.0f);
    float *out[3] = {l.data(), r.data(), x.data()};
    struct refusal {
        int frames, channels, rc;
    };
    // One frame over the block size is FULL; a third output channel is OVERFLOW; a negative count
    // of frames or channels is INVALID_VALUE.
    const refusal cases[] = {
        {4097, 2, TQ_TIMELINE_ERR_FULL},
        {4096, 3, TQ_TIMELINE_ERR_OVERFLOW},
        {-1, 2, TQ_TIMELINE_ERR_INVALID_VALUE},
        {16, -1, TQ_TIMELINE_ERR_INVALID_VALUE},
    };
    for (const refusal &f : cases) {
        EXPECT_EQ(tq_audio_context_render(&c.ctx, f.frames, f.channels, out, 48000.0), f.rc) << f.frames;
        for (const auto *v : {&l, &r, &x})
            for (float s : *v)
                ASSERT_EQ(s, 7.0f);
    }
    // None of the refusals reached the plugin, so its impulse at frame 0 is still pending.
    EXPECT_EQ(ip->renders, 0);
    EXPECT_EQ(tq_audio_context_render(&c.ctx, 16, 2, nullptr, 48000.0), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_audio_context_render(&c.ctx, 4096, 2, out, 48000.0), 0);
    EXPECT_EQ(l[0], 1.0f);
    // A full-size block writes frames 0 to 4095 only; the extra frame keeps its fill.
    EXPECT_EQ(l[4096], 7.0f);
}

// Renders an impulse through the delay in blocks of varying sizes.
std::vector<float> render_blocks(context_holder &c, int total)
{
    // Sizes add up to 1478 frames per cycle, include 1 and 3 frame blocks, and never exceed the
    // 512 frame block size.
    const int sizes[] = {100, 37, 512, 1, 250, 511, 64, 3};
    std::vector<float> left, right;
    std::vector<float> l(512), r(512);
    float *out[2] = {l.data(), r.data()};
    int k = 0;
    // The loop can overshoot total by up to one block; callers index the whole vector.
    while ((int)left.size() < total) {
        const int n = sizes[k++ % 8];
        EXPECT_EQ(tq_audio_context_render(&c.ctx, n, 2, out, c.ctx.sample_rate), 0);
        left.insert(left.end(), l.begin(), l.begin() + n);
        right.insert(right.end(), r.begin(), r.begin() + n);
    }
    // The impulse writes the same value to both buffers, so the two sides must come out equal.
    EXPECT_EQ(left, right);
    return left;
}

TEST(AudioContext, OutputDelayHoldsAnImpulseExactlyLFrames)
{
    struct delay_case {
        int64_t microseconds;
        double rate;
        int32_t length, capacity;
    };
    // 10667 us at 48 kHz is 512.016 frames, so length 512 and capacity 1024; 6250 us is exactly
    // 300 frames with capacity 512; 20 us is 0.96 frames and, like a negative time, gives no
    // delay.
    const delay_case cases[] = {
        {0, 48000.0, 0, 0},        {10667, 48000.0, 512, 1024},
        {6250, 48000.0, 300, 512}, {20, 48000.0, 0, 0}, // under one frame: no delay
        {-5, 48000.0, 0, 0},
    };
    for (const delay_case &d : cases) {
        context_holder c(512, nullptr, d.rate);
        ASSERT_EQ(tq_audio_context_append_channels(&c.ctx, 1), 1);
        add_impulse(&c.ctx.channels[0], 700);
        tq_audio_context_set_delay_time(&c.ctx, d.microseconds);
        EXPECT_EQ(c.ctx.delay_length, d.length) << d.microseconds;
        EXPECT_EQ(c.ctx.delay_capacity, d.capacity) << d.microseconds;
        // The time is returned as set, even when it rounds to no delay or is negative.
        EXPECT_EQ(tq_audio_context_get_delay_time(&c.ctx), d.microseconds);
        const std::vector<float> out = render_blocks(c, 3000);
        for (int i = 0; i < (int)out.size(); ++i)
            ASSERT_EQ(out[i], i == 700 + d.length ? 1.0f : 0.0f) << "frame " << i << " delay " << d.length;
    }
}

TEST(AudioContext, DelayFollowsASampleRateChange)
{
    context_holder c(512, nullptr, 48000.0);
    ASSERT_EQ(tq_audio_context_append_channels(&c.ctx, 1), 1);
    add_impulse(&c.ctx.channels[0], 900);
    tq_audio_context_set_delay_time(&c.ctx, 10667);
    ASSERT_EQ(c.ctx.delay_length, 512);
    // A rate change recomputes the delay from the stored microseconds: 10667 us at 96 kHz is
    // 1024.03, so 1024 frames.
    ASSERT_EQ(tq_audio_context_set_sample_rate(&c.ctx, 96000.0), 0);
    EXPECT_EQ(tq_audio_context_get_delay_time(&c.ctx), 10667);
    EXPECT_EQ(c.ctx.delay_length, 1024);
    EXPECT_EQ(c.ctx.delay_capacity, 2048);
    // The new rate also reaches every channel unit and the master.
    EXPECT_EQ(c.ctx.channels[0].unit.sample_rate, 96000.0);
    EXPECT_EQ(c.ctx.master.unit.sample_rate, 96000.0);
    const std::vector<float> out = render_blocks(c, 2500);
    for (int i = 0; i < (int)out.size(); ++i)
        ASSERT_EQ(out[i], i == 900 + 1024 ? 1.0f : 0.0f) << i;
}

// A graph at 44.1 kHz rendered at 48 kHz: a file at the render's rate plays as it is, sample
// for sample; one at the graph's rate is silent until the control side follows the render's
// rate, then plays converted at its own pitch; a file delivered once the render's rate is known
// gets its converter with the delivery.
TEST(AudioContext, FilePlayersFollowTheRenderRate)
{
    AudioTempDir dir;
    const std::string at48 = dir.file("48.wav"), at44 = dir.file("44.wav");
    // A ramp lasting one second at 48 kHz, checked sample for sample against ramp_value.
    ASSERT_TRUE(audio_write_ramp(at48, 1, 48000, 48000));
    // Two seconds of a 441 Hz sine at 44.1 kHz, so a correct conversion keeps 441 Hz.
    ASSERT_TRUE(audio_write_file(at44, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, 88200,
                                 [](long i, int) { return sine_value(i, 441.0, 44100); }));
    model_holder m(R"({"media": [{"id": "m48", "type": "audio", "data": {"uri": "48.wav"}},
                                 {"id": "m44", "type": "audio", "data": {"uri": "44.wav"}}],
        "audio": {"channels": [{"id": "c0", "plugins": [{"name": "playbuf", "id": "m48"}]},
                               {"id": "c1", "plugins": [{"name": "playbuf", "id": "m44"}]}]}})");
    context_holder c(512, &m.m, 44100.0);
    auto *p48 = reinterpret_cast<tq_audio_playbuf *>(c.ctx.channels[0].plugins[0]);
    auto *p44 = reinterpret_cast<tq_audio_playbuf *>(c.ctx.channels[1].plugins[0]);
    // Loading from a file path stands in for an asset delivery; the context mutex is passed for
    // the swap.
    ASSERT_EQ(tq_audio_playbuf_reload(p48, c.ctx.mutex, at48.c_str(), 0, 0, 0, 0), 0);
    ASSERT_EQ(tq_audio_playbuf_reload(p44, c.ctx.mutex, at44.c_str(), 0, 0, 0, 0), 0);
    std::vector<float> l(512), r(512);
    float *out[2] = {l.data(), r.data()};
    // Renders one 512 frame block at 48 kHz, the rate that differs from the graph's 44.1 kHz, and
    // keeps only the left side.
    auto render = [&](std::vector<float> *heard) {
        ASSERT_EQ(tq_audio_context_render(&c.ctx, 512, 2, out, 48000.0), 0);
        heard->insert(heard->end(), l.begin(), l.end());
    };

    tq_audio_channel_send_note_on(&c.ctx.channels[0], 0, 0, 60, 127);
    std::vector<float> ramp;
    for (int k = 0; k < 4; ++k)
        render(&ramp);
    // The rate last used by render is recorded and can be read back.
    EXPECT_EQ(tq_audio_context_render_rate(&c.ctx), 48000.0);
    for (size_t i = 0; i < ramp.size(); ++i)
        ASSERT_EQ(ramp[i], ramp_value((long)i, 0)) << i;
    tq_audio_channel_send_note_off(&c.ctx.channels[0], 0, 0, 60, 0);

    tq_audio_channel_send_note_on(&c.ctx.channels[1], 0, 0, 60, 127);
    std::vector<float> unready;
    render(&unready);
    // Before the control side follows the render rate, the 44.1 kHz file yields only silence.
    EXPECT_EQ(*std::max_element(unready.begin(), unready.end()), 0.0f);
    // Following the render rate from the control side gives the 44.1 kHz player its resampler.
    tq_audio_context_follow_render_rate(&c.ctx);
    ASSERT_NE(p44->resampler, nullptr);
    std::vector<float> tone;
    // 110 blocks x 512 = 56320 frames, enough for the 4800 frames skipped plus one full second.
    for (int k = 0; k < 110; ++k)
        render(&tone);
    ASSERT_GE(tone.size(), 4800u + 48000u);
    int crossings = 0;
    // A 441 Hz sine crosses zero 882 times a second; the first 4800 frames, 0.1 s, are skipped.
    for (size_t i = 4801; i < 4800 + 48000; ++i)
        crossings += (tone[i - 1] < 0.0f) != (tone[i] < 0.0f);
    EXPECT_NEAR(crossings, 882, 3);

    // With the render rate now known, a fresh load builds the converter as part of the load.
    ASSERT_EQ(tq_audio_playbuf_reload(p44, c.ctx.mutex, at44.c_str(), 0, 0, 0, 0), 0);
    EXPECT_NE(p44->resampler, nullptr);
}

TEST(AudioContext, RenderWhileAnotherThreadHoldsTheLockIsBusyAndAdvancesNothing)
{
    context_holder c(128, nullptr);
    ASSERT_EQ(tq_audio_context_append_channels(&c.ctx, 1), 1);
    impulse_plugin *ip = add_impulse(&c.ctx.channels[0], 5);
    tq_audio_context_set_delay_time(&c.ctx, 1000); // 48 frames
    std::vector<float> l(128, 4.0f), r(128, 4.0f);
    float *out[2] = {l.data(), r.data()};

    std::atomic<int> stage{0};
    // Holds the graph lock until told to let go, so the render's try-lock is sure to fail.
    std::thread holder([&] {
        tq_timeline_mutex_lock(c.ctx.mutex);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        tq_timeline_mutex_unlock(c.ctx.mutex);
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    // A busy render must return at once instead of waiting for the lock.
    EXPECT_EQ(tq_audio_context_render(&c.ctx, 128, 2, out, 48000.0), TQ_TIMELINE_ERR_BUSY);
    stage = 2;
    holder.join();
    EXPECT_EQ(ip->renders, 0);
    // The delay's write position did not move, so the skipped block leaves no gap in the delay
    // line.
    EXPECT_EQ(c.ctx.delay_write, 0);
    for (float s : l)
        ASSERT_EQ(s, 4.0f);
    ASSERT_EQ(tq_audio_context_render(&c.ctx, 128, 2, out, 48000.0), 0);
    // The first block that does render still gets the impulse at frame 5, delayed by 48 frames.
    EXPECT_EQ(l[5 + 48], 1.0f);
}

TEST(AudioContext, BlockSizeChangeResizesEveryBuffer)
{
    context_holder c(256, nullptr);
    ASSERT_EQ(tq_audio_context_append_channels(&c.ctx, 2), 2);
    add_impulse(&c.ctx.channels[0], 1000);
    ASSERT_EQ(tq_audio_context_append_connection(&c.ctx, 0, 1), 1);
    c.ctx.connections[0].volume.store(1.0f);
    // Resizing updates the block size, each connection's buffer and the master unit together.
    ASSERT_EQ(tq_audio_context_set_block_size(&c.ctx, 1024), 0);
    EXPECT_EQ(c.ctx.block_size, 1024u);
    EXPECT_EQ(c.ctx.connections[0].frames, 1024);
    EXPECT_EQ(c.ctx.master.unit.block_size, 1024u);
    std::vector<float> l(1025), r(1025);
    float *out[2] = {l.data(), r.data()};
    // The old size is no longer the limit: 1025 is one frame over the new 1024.
    EXPECT_EQ(tq_audio_context_render(&c.ctx, 1025, 2, out, 48000.0), TQ_TIMELINE_ERR_FULL);
    ASSERT_EQ(tq_audio_context_render(&c.ctx, 1024, 2, out, 48000.0), 0);
    // The channel's 1.0 plus the unity post-fader send of 1.0 into the aux channel.
    EXPECT_FLOAT_EQ(l[1000], 2.0f);
    // A failed allocation leaves the old block size and buffers in place.
    EXPECT_EQ(tq_audio_context_set_block_size(&c.ctx, 0x80000000u), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(c.ctx.block_size, 1024u);
}

TEST(AudioContext, ResetRestoresChannelAmpsAndDeinitToleratesNull)
{
    model_holder h(R"({"audio": {"channels": [{"id": "c0", "volume": -6}]}})");
    context_holder c(64, &h.m);
    // Set as a script sets it (a store that skips the setter marks nothing to reset).
    ASSERT_EQ(tq_timeline_component_set_param_float(&c.ctx.channels[0].unit.component, 0, 3.0), 0);
    // Stored straight to the atomic, with no setter call, so reset leaves it as it is.
    c.ctx.master.amp.store(0.5f);
    tq_audio_context_reset(&c.ctx);
    EXPECT_FLOAT_EQ(c.ctx.channels[0].amp.load(), tq_audio_dbamp(-6.0f));
    EXPECT_FLOAT_EQ(c.ctx.master.amp.load(), 0.5f);
    // Deinit of null must return without touching anything.
    tq_audio_context_deinit(nullptr);
}

// count JSON objects made by item(k), as a list's contents.
template <typename F>
std::string json_list(int count, F item)
{
    // Items are joined with ", " and no brackets, so callers wrap the result in [ ].
    std::string out;
    for (int k = 0; k < count; ++k)
        out += (k ? ", " : "") + item(k);
    return out;
}

// Sums plugin counts over the channel index range [from, to).
int total_plugins(const tq_audio_context &ctx, int from, int to)
{
    int n = 0;
    for (int c = from; c < to; ++c)
        n += ctx.channels[c].plugin_count;
    return n;
}

// A document cannot make the graph as large as it likes: channels, aux channels, plugins,
// reverbs (about 3 MB each) and sends are bounded per document, the rest skipped; what lies
// within the bounds is built as before.
TEST(AudioContext, GraphSizeIsBoundedPerDocument)
{
    using test_support::log_capture;
    // One WARNING per kind and document, logged under the builder's name.
    auto warned_once = [](const log_capture &log, const char *builder, const std::string &message) {
        // Counts lines that match level, function and message exactly, and accepts only one, so a
        // repeated warning fails.
        int n = 0;
        for (const auto &l : log.lines())
            n += l.level == "WARNING" && l.func == builder && l.message == message;
        return n == 1;
    };
    const std::string reverb = R"({"name": "tembric_reverb"})";
    const std::string media = R"("media": [{"id": "m", "type": "audio", "data": {"uri": "m.wav"}}])";
    {
        SCOPED_TRACE("twenty aux channels of sixteen reverbs");
        // 20 x 16 = 320 reverb records, of which only TQ_AUDIO_CONTEXT_MAX_REVERBS, 16, are built.
        const std::string doc = R"({"audio": {"channels": [{"id": "c"}], "aux_channels": [)" +
                                json_list(20,
                                          [&](int k) {
                                              return R"({"id": "a)" + std::to_string(k) + R"(", "plugins": [)" +
                                                     json_list(16, [&](int) { return reverb; }) + "]}";
                                          }) +
                                "]}}";
        model_holder h(doc.c_str());
        log_capture log;
        context_holder c(256, &h.m);
        EXPECT_EQ(c.ctx.aux_count, 20);
        // All 20 aux channels are built, at indexes 1 to 20 after the one regular channel; only
        // their plugins are cut.
        EXPECT_EQ(total_plugins(c.ctx, 1, 21), TQ_AUDIO_CONTEXT_MAX_REVERBS);
        EXPECT_TRUE(warned_once(log, "context_create_graph2_",
                                "Audio graph: more than 16 reverbs in the document; further ones are skipped"));
    }
    {
        SCOPED_TRACE("too many channels and aux channels");
        // With the warning's numbers, n = 256 + 40 = 296 and a = 32 + 8 = 40.
        const int n = TQ_AUDIO_CONTEXT_MAX_CHANNELS + 40, a = TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS + 8;
        const int last_aux = TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS - 1;
        // Each channel sends to a31, the last aux channel built, and to a39, which is skipped, so
        // that send names nothing.
        const std::string sends = R"("sends": [{"aux": "a)" + std::to_string(last_aux) + R"("}, {"aux": "a)" +
                                  std::to_string(a - 1) + R"("}])";
        const std::string doc =
            "{" + media + R"(, "audio": {"channels": [)" +
            json_list(n,
                      [&](int k) {
                          return R"({"id": "c)" + std::to_string(k) +
                                 R"(", "plugins": [{"name": "playbuf", "id": "m"}], )" + sends + "}";
                      }) +
            R"(], "aux_channels": [)" +
            json_list(a, [](int k) { return R"({"id": "a)" + std::to_string(k) + R"("})"; }) + "]}}";
        model_holder h(doc.c_str());
        log_capture log;
        context_holder c(64, &h.m);
        // Regular channels get the slots the aux channels leave: 256 - 32 = 224.
        const int built = TQ_AUDIO_CONTEXT_MAX_CHANNELS - TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS;
        EXPECT_TRUE(warned_once(log, "context_create_graph2_",
                                "Audio graph: 296 channels and 40 aux channels in the document; only the first 224 "
                                "and 32 are built"));
        EXPECT_EQ(c.ctx.channel_count, TQ_AUDIO_CONTEXT_MAX_CHANNELS);
        EXPECT_EQ(c.ctx.aux_count, TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS);
        // Each built channel holds one playbuf, 224 in all, under the 256 plugin cap.
        EXPECT_EQ(total_plugins(c.ctx, 0, built), std::min(built, TQ_AUDIO_CONTEXT_MAX_PLUGINS));
        // The regular channels reach the last aux channel built until its inputs are full;
        // the skipped aux channel is unknown.
        EXPECT_EQ(c.ctx.connection_count, TQ_AUDIO_CHANNEL_MAX_CONNECTIONS);
        // Aux channels follow the 224 regular channels, so a31 sits at index 224 + 31 = 255.
        EXPECT_EQ(c.ctx.connections[0].destination, built + last_aux);
        EXPECT_EQ(c.ctx.channels[0].output_count, 1);
    }
    {
        SCOPED_TRACE("twenty channels of sixteen plugins");
        const std::string doc =
            "{" + media + R"(, "audio": {"channels": [)" +
            json_list(20,
                      [&](int k) {
                          return R"({"id": "c)" + std::to_string(k) + R"(", "plugins": [)" +
                                 json_list(16, [](int) { return std::string(R"({"name": "playbuf", "id": "m"})"); }) +
                                 "]}";
                      }) +
            "]}}";
        model_holder h(doc.c_str());
        log_capture log;
        context_holder c(64, &h.m);
        // 20 x 16 = 320 playbuf records, and the first 256 are built.
        EXPECT_EQ(total_plugins(c.ctx, 0, 20), TQ_AUDIO_CONTEXT_MAX_PLUGINS);
        EXPECT_TRUE(warned_once(log, "context_create_graph2_",
                                "Audio graph: more than 256 plugins in the document; further ones are skipped"));
    }
    {
        SCOPED_TRACE("one channel with many sends");
        // Sends past the first 1024 are skipped, so send 1023 counts and send 1024 does not.
        const int n = 20000, known = TQ_AUDIO_CONTEXT_MAX_SENDS - 1;
        const std::string doc = R"({"audio": {"channels": [{"id": "c", "sends": [)" +
                                json_list(n,
                                          [&](int k) {
                                              // Send 1023 names a0, send 1024 names a1, and every
                                              // other send names one of a2 to a31, none of which
                                              // exists.
                                              const int aux = k == known ? 0 : (k == known + 1 ? 1 : 2 + k % 30);
                                              return R"({"aux": "a)" + std::to_string(aux) + R"("})";
                                          }) +
                                R"(]}], "aux_channels": [)" +
                                json_list(2, [](int k) { return R"({"id": "a)" + std::to_string(k) + R"("})"; }) +
                                "]}}";
        model_holder h(doc.c_str());
        log_capture log;
        context_holder c(64, &h.m);
        EXPECT_TRUE(warned_once(log, "context_create_graph2_",
                                "Audio graph: more than 1024 sends in the document; further ones are skipped"));
        // Only the send within the first TQ_AUDIO_CONTEXT_MAX_SENDS names a known aux channel.
        ASSERT_EQ(c.ctx.connection_count, 1);
        // a0 follows the one regular channel, so it sits at index 1; the send to a1 fell past the
        // cap.
        EXPECT_EQ(c.ctx.connections[0].destination, 1);
    }
    {
        SCOPED_TRACE("too many performers");
        // 256 + 10 = 266 performers, matching the warning.
        const int n = TQ_AUDIO_CONTEXT_MAX_CHANNELS + 10;
        const std::string doc =
            "{" + media + R"(, "performers": [)" +
            json_list(n, [](int k) { return R"({"id": "p)" + std::to_string(k) + R"(", "media": ["m"]})"; }) + "]}";
        model_holder h(doc.c_str());
        log_capture log;
        context_holder c(64, &h.m);
        EXPECT_TRUE(warned_once(log, "context_create_graph_",
                                "Audio graph: 266 performers in the document; only the first 256 get a channel"));
        EXPECT_EQ(c.ctx.channel_count, TQ_AUDIO_CONTEXT_MAX_CHANNELS);
        // Each performer's channel gets one plugin from media m, so 256 plugins, at the plugin
        // cap.
        EXPECT_EQ(total_plugins(c.ctx, 0, c.ctx.channel_count),
                  std::min(TQ_AUDIO_CONTEXT_MAX_CHANNELS, TQ_AUDIO_CONTEXT_MAX_PLUGINS));
    }
}

// A plugin name that no plugin has is said once per record, with its channel and the names
// there are; the names that exist, and a record without a name, say nothing. Past a few
// records one line counts the rest.
TEST(AudioContext, UnknownPluginNamesAreNamedWithTheirChannel)
{
    using test_support::log_capture;
    const std::string tail = R"(the plugins are "sfizz" and "playbuf" (each with the "id" of a media item) and )"
                             R"(the reverb "fverb" (named "tembric_reverb", on an aux channel))";
    {
        // "SFZ" and "fverb" are unknown names; the nameless record with a media id logs nothing.
        model_holder h(R"({"media": [{"id": "m", "type": "sfz", "data": {"uri": "m.sfz"}}],
            "audio": {"channels": [
                {"id": "lead", "plugins": [{"name": "SFZ", "id": "m"}, {"name": "sfizz", "id": "m"}]},
                {"id": "pad", "plugins": [{"name": "playbuf", "id": "m"}, {"id": "m"}]}],
              "aux_channels": [{"id": "verb", "plugins": [{"name": "fverb"}, {"name": "tembric_reverb"}]}]}})");
        log_capture log;
        context_holder c(64, &h.m);
        std::vector<std::string> warnings;
        for (const auto &l : log.lines())
            if (l.level == "WARNING")
                warnings.push_back(l.message);
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[0], R"(Unknown plugin "SFZ" on channel "lead": )" + tail);
        // Aux channels are named as such in the warning.
        EXPECT_EQ(warnings[1], R"(Unknown plugin "fverb" on aux channel "verb": )" + tail);
        // What was built is as before: the unknown name with a media id still plays it.
        EXPECT_EQ(c.ctx.channels[0].plugin_count, 2);
        // Index 2 is the aux channel verb: fverb is skipped and tembric_reverb is built.
        EXPECT_EQ(c.ctx.channels[2].plugin_count, 1);
    }
    {
        const std::string doc =
            R"({"audio": {"channels": [)" +
            json_list(12,
                      [](int k) { return R"({"id": "c)" + std::to_string(k) + R"(", "plugins": [{"name": "x"}]})"; }) +
            "]}}";
        model_holder h(doc.c_str());
        log_capture log;
        context_holder c(64, &h.m);
        int unknown = 0;
        for (const auto &l : log.lines())
            unknown += l.level == "WARNING" && l.message.rfind(R"(Unknown plugin "x" on channel "c)", 0) == 0;
        // The first 8 unknown records are named one by one.
        EXPECT_EQ(unknown, 8);
        // The remaining 12 - 8 = 4 records are counted in one line.
        EXPECT_EQ(log.count("4 more plugins of unknown names in the document"), 1);
    }
}

// An aux channel takes TQ_AUDIO_CHANNEL_MAX_CONNECTIONS sends; a document that makes more says
// how many were dropped, and to which aux channel, in one line.
TEST(AudioContext, DroppedSendsAreCountedInOneLine)
{
    using test_support::log_capture;
    // 254 channels each send to verb and echo, so each aux channel is named by 254 sends.
    const int n = TQ_AUDIO_CONTEXT_MAX_CHANNELS - 2;
    const std::string doc =
        R"({"audio": {"channels": [)" +
        json_list(n,
                  [](int k) {
                      return R"({"id": "c)" + std::to_string(k) + R"(", "sends": [{"aux": "verb"}, {"aux": "echo"}]})";
                  }) +
        R"(], "aux_channels": [{"id": "verb"}, {"id": "echo"}]}})";
    model_holder h(doc.c_str());
    log_capture log;
    context_holder c(64, &h.m);
    // The aux channels follow the 254 regular ones, at indexes 254 and 255; each is filled to 32
    // inputs.
    EXPECT_EQ(c.ctx.channels[n].input_count, TQ_AUDIO_CHANNEL_MAX_CONNECTIONS);
    EXPECT_EQ(c.ctx.channels[n + 1].input_count, TQ_AUDIO_CHANNEL_MAX_CONNECTIONS);
    std::vector<std::string> warnings;
    for (const auto &l : log.lines())
        if (l.level == "WARNING")
            warnings.push_back(l.message);
    ASSERT_EQ(warnings.size(), 2u);
    // 254 - 32 = 222 dropped per aux channel, given as one line per aux channel and not one per
    // send.
    EXPECT_EQ(warnings[0], R"(Aux channel "verb": 222 of the 254 sends to it were dropped (an aux channel takes )"
                           R"(at most 32, a track 128 in all); those channels play without it)");
    EXPECT_EQ(warnings[1], R"(Aux channel "echo": 222 of the 254 sends to it were dropped (an aux channel takes )"
                           R"(at most 32, a track 128 in all); those channels play without it)");
}

} // namespace
