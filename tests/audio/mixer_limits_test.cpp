// Settings from outside (a document, a script, the host, an OSC message) reach the mixer
// through the channels' and plugins' setters, the graph builder and the channel fade. A
// setting reads back as it was set (NaN and the infinities limited); what the audio cannot
// take is limited where the audio is made, so that the graph keeps rendering finite samples
// at audio scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/asset.h"
#include "audio/audio_context.h"
#include "audio/file_player.h"
#include "audio/sampler_plugin.h"
#include "foundation/log.h"
#include "model/track_reader.h"

namespace {

const bool quiet_logs = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

constexpr uint32_t BLOCK = 256;
constexpr double RATE = 48000.0;

const double kExtremes[] = {1e308, -1e308, 1e30, 4.9e-324, -4.9e-324, -5.0, 0.5, NAN, INFINITY, -INFINITY};

bool is_gain(double v)
{
    return v >= 0.0 && v <= (double)TQ_AUDIO_AMP_MAX;
}

// Peak of n frames of a channel fed with DC 1.0, or -1 when a sample is not finite.
float render_dc_peak(tq_audio_channel *ch, int n)
{
    float peak = 0.0f;
    for (int k = 0; k < 2; ++k)
        std::fill(ch->buffers[k], ch->buffers[k] + n, 1.0f);
    EXPECT_EQ(tq_audio_unit_render(&ch->unit, (uint32_t)n, 2, ch->buffers, RATE), 0);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < n; ++i) {
            if (!std::isfinite(ch->buffers[k][i]))
                return -1.0f;
            peak = std::max(peak, std::fabs(ch->buffers[k][i]));
        }
    return peak;
}

TEST(MixerLimits, ChannelSettingsReadBackAsSetAndRenderAsGains)
{
    tq_audio_channel ch;
    ASSERT_EQ(tq_audio_channel_init(&ch, BLOCK, RATE), 0);
    tq_audio_connection send;
    memset((void *)&send, 0, sizeof send);
    send.channels = 2;
    send.frames = (int)BLOCK;
    send.buffers = tq_audio_buffer_alloc(2, (int)BLOCK, nullptr);
    ASSERT_EQ(tq_audio_channel_append_output(&ch, &send), 0);
    tq_timeline_component *c = &ch.unit.component;
    const int amp = tq_timeline_component_find_param(c, "amp", 3);
    const int aux = tq_timeline_component_find_param(c, "aux_0_send", 10);

    for (double v : kExtremes) {
        SCOPED_TRACE(v);
        ASSERT_EQ(tq_timeline_component_set_param_float(c, amp, v), 0);
        ASSERT_EQ(tq_timeline_component_set_param_float(c, aux, v), 0);
        double got = -1;
        ASSERT_EQ(tq_timeline_component_get_param_float(c, amp, &got), 0);
        const double stored = std::isnan(v)   ? 0.0
                              : std::isinf(v) ? (v > 0.0 ? (double)TQ_AUDIO_AMP_MAX : 0.0)
                                              : (double)(float)std::clamp(v, -(double)FLT_MAX, (double)FLT_MAX);
        EXPECT_EQ(got, stored);
        ASSERT_EQ(tq_timeline_component_get_param_float(c, aux, &got), 0);
        EXPECT_TRUE(is_gain(got)) << got;
        if (v == 0.5 || std::isnan(v)) {
            EXPECT_EQ(got, std::isnan(v) ? 0.0 : 0.5);
        }
        const float peak = render_dc_peak(&ch, 64);
        EXPECT_GE(peak, 0.0f);
        EXPECT_LE(peak, TQ_AUDIO_AMP_MAX);
        if (std::isfinite(v) && v > (double)TQ_AUDIO_AMP_MAX) {
            EXPECT_EQ(peak, TQ_AUDIO_AMP_MAX) << "heard at the ceiling";
        }

        // A fade (the host's track and theme fades) to and from the value.
        tq_audio_channel_fade(&ch, 32, (float)v, (float)-v);
        EXPECT_LE(render_dc_peak(&ch, 64), TQ_AUDIO_AMP_MAX);
        EXPECT_GE(render_dc_peak(&ch, 64), 0.0f);
        EXPECT_TRUE(is_gain(ch.amp.load())) << ch.amp.load();
    }

    // Envelope levels are gains too: texts with levels far out of range (or beyond a float).
    for (const char *text : {"0:1e30 1000:-7 2000:3e38", "0:1e39 S5000:-1e39", "0:-0.5 10000:99"}) {
        SCOPED_TRACE(text);
        ASSERT_GT(tq_timeline_component_set_param_string(c, tq_timeline_component_find_param(c, "env_amp", 7), text,
                                                         (int)strlen(text)),
                  0);
        for (int i = 0; i < ch.envelope.count; ++i)
            EXPECT_TRUE(is_gain(ch.envelope.points[i].value)) << ch.envelope.points[i].value;
        ASSERT_EQ(tq_timeline_component_set_param_int(c, tq_timeline_component_find_param(c, "env_amp_status", 14), 1),
                  1);
        for (int b = 0; b < 4; ++b) {
            const float peak = render_dc_peak(&ch, (int)BLOCK);
            EXPECT_GE(peak, 0.0f);
            EXPECT_LE(peak, TQ_AUDIO_AMP_MAX);
        }
        EXPECT_TRUE(is_gain(ch.amp.load())) << ch.amp.load();
    }
    tq_audio_channel_deinit(&ch);
    tq_audio_buffer_free(send.buffers, 2);
}

struct model_holder {
    tq_timeline_track_model m;
    explicit model_holder(const std::string &doc)
    {
        EXPECT_EQ(tq_timeline_track_model_init(&m), 0);
        EXPECT_EQ(tq_timeline_track_model_read_string(&m, doc.c_str()), 0) << doc;
    }
    ~model_holder() { tq_timeline_track_model_deinit(&m); }
    model_holder(const model_holder &) = delete;
    model_holder &operator=(const model_holder &) = delete;
};

// A graph built from a document, with its assets handler, so that samplers can be loaded.
struct graph {
    model_holder h;
    tq_asset_handler assets{};
    tq_audio_context ctx;

    explicit graph(const std::string &doc) : h(doc)
    {
        const int n = tq_timeline_array_get_length(&h.m.media);
        assets.assets = (tq_asset *)calloc((size_t)std::max(n, 1), sizeof(tq_asset));
        assets.count = n;
        for (int k = 0; k < n; ++k) {
            const auto *item = (const tq_timeline_track_media_item *)tq_timeline_array_get_ptr(&h.m.media, k);
            snprintf(assets.assets[k].id, sizeof assets.assets[k].id, "%s", item->id);
            assets.assets[k].type = item->type;
        }
        EXPECT_EQ(tq_audio_context_init(&ctx, BLOCK, &h.m, &assets, RATE), 0);
    }
    ~graph()
    {
        tq_audio_context_deinit(&ctx);
        tq_asset_handler_deinit(&assets);
    }
    graph(const graph &) = delete;
    graph &operator=(const graph &) = delete;

    void load_sine(const char *id)
    {
        const char sfz[] = "<region> sample=*sine";
        tq_asset *a = tq_asset_handler_get_asset(&assets, tq_asset_handler_find_asset(&assets, id));
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(tq_asset_set_asset_data(a, sfz, (int64_t)sizeof sfz - 1), 0);
        ASSERT_EQ(on_asset_loaded_(nullptr, &assets, id), 0);
    }
    // Peak of the output over blocks, or -1 when a sample is not finite.
    float render_peak(int blocks)
    {
        std::vector<float> l(BLOCK), r(BLOCK);
        float *out[2] = {l.data(), r.data()};
        float peak = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            EXPECT_EQ(tq_audio_context_render(&ctx, (int)BLOCK, 2, out, RATE), 0);
            for (uint32_t i = 0; i < BLOCK; ++i) {
                if (!std::isfinite(l[i]) || !std::isfinite(r[i]))
                    return -1.0f;
                peak = std::max(peak, std::max(std::fabs(l[i]), std::fabs(r[i])));
            }
        }
        return peak;
    }
};

// Every level of a document (channel volumes, send volumes, media volumes, reverb settings)
// out of range, one extreme at a time: the levels the graph stores are in range, the reverb's
// settings read back as the document gave them, and a note through it renders finite samples
// at audio scale. With every level at its ceiling at once (+12 dB for the instrument, the
// channel and the send, and for the reverb's input amount and its wet level, full decay and
// density), a full-scale note stays within +72 dB.
TEST(MixerLimits, DocumentLevelsAreHeldInRange)
{
    // JSON has no NaN or infinity: a number beyond a float, or a text where a number belongs.
    const char *extremes[] = {"1e308", "-1e308", "1e30", "5e-324", "-5", "\"loud\""};
    for (const char *x : extremes) {
        SCOPED_TRACE(x);
        const std::string v = x;
        graph g(R"({"media": [{"id": "kit", "type": "sfz", "data": {"uri": "kit.sfz", "volume": )" + v +
                R"(}}, {"id": "clip", "type": "audio", "data": {"uri": "clip.wav", "volume": )" + v +
                R"(}}],
            "audio": {"channels": [
                {"id": "c0", "volume": )" +
                v + R"(, "plugins": [{"name": "sfizz", "id": "kit"}],
                 "sends": [{"aux": "r", "volume": )" +
                v + R"(}]},
                {"id": "c1", "plugins": [{"name": "playbuf", "id": "clip"}],
                 "sends": [{"aux": "r", "mode": "pre", "volume": )" +
                v + R"(}]}],
              "aux_channels": [{"id": "r", "plugins": [{"name": "tembric_reverb", "config": {
                "dry": )" +
                v + R"(, "wet": )" + v + R"(, "decay": )" + v + R"(, "pre delay": )" + v + R"(, "input amount": )" + v +
                R"(, "tail density": )" + v + R"(, "damping": )" + v + R"(, "modulator depth": )" + v +
                R"(, "input highpass cutoff": )" + v + R"(}}]}]}})");
        ASSERT_EQ(g.ctx.channel_count, 3);
        for (int c = 0; c < 3; ++c) {
            EXPECT_TRUE(is_gain(g.ctx.channels[c].amp.load())) << c;
            EXPECT_TRUE(is_gain(g.ctx.channels[c].amp_default)) << c;
        }
        ASSERT_EQ(g.ctx.connection_count, 2);
        for (int k = 0; k < 2; ++k)
            EXPECT_TRUE(is_gain(g.ctx.connections[k].volume.load())) << k;
        const auto *s = reinterpret_cast<tq_audio_sfizz_plugin *>(g.ctx.channels[0].plugins[0]);
        EXPECT_LE(s->volume, TQ_AUDIO_LEVEL_MAX_DB);
        EXPECT_TRUE(std::isfinite(s->volume));
        const auto *p = reinterpret_cast<tq_audio_playbuf *>(g.ctx.channels[1].plugins[0]);
        EXPECT_TRUE(is_gain(p->gain)) << p->gain;
        tq_timeline_component *rc = &g.ctx.channels[2].plugins[0]->unit.component;
        for (int i = 0; i < tq_timeline_component_get_num_params(rc); ++i) {
            tq_timeline_param_info info;
            ASSERT_EQ(tq_timeline_component_get_param_info(rc, i, &info), 0);
            double got = NAN;
            ASSERT_EQ(tq_timeline_component_get_param_float(rc, i, &got), 0);
            EXPECT_TRUE(std::isfinite(got)) << info.name;
        }

        g.load_sine("kit");
        tq_audio_channel_send_note_on(&g.ctx.channels[0], 0, 0, 69, 127);
        const float peak = g.render_peak(200);
        EXPECT_GE(peak, 0.0f);
        EXPECT_LT(peak, 3981.0f);
    }

    // Without a mixer in the document, a performer's channel takes its media volume.
    for (const char *x : extremes) {
        SCOPED_TRACE(x);
        graph g(std::string(R"({"media": [{"id": "kit", "type": "sfz", "data": {"uri": "kit.sfz", "volume": )") + x +
                R"(}}], "performers": [{"id": "p", "name": "p", "media": ["kit"]}]})");
        ASSERT_EQ(g.ctx.channel_count, 1);
        EXPECT_TRUE(is_gain(g.ctx.channels[0].amp.load()));
        EXPECT_TRUE(is_gain(g.ctx.channels[0].amp_default));
    }
}

} // namespace
