// Asset deliveries while the audio thread renders the same graph: run under the address and
// thread sanitizers, a delivery that overlapped a render or released a plugin still in use
// shows up here.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/asset.h"
#include "audio/audio_context.h"
#include "audio/file_player.h"
#include "audio/sampler_plugin.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "model/track_reader.h"
#include "tests/audio/sfz_fixture_util.h"

namespace {

const bool quiet_logs = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

const char *const DOC = R"({
    "media": [{"id": "kit", "type": "sfz", "data": {"uri": "kit.sfz"}},
              {"id": "loop", "type": "audio", "data": {"uri": "loop.wav"}}],
    "markers": [{"id": "j", "type": "jump", "offset": 0, "duration": 500000, "data": {"offset": 0}}],
    "tempi": [[0, 1000000]],
    "audio": {"channels": [{"id": "s0", "plugins": [{"name": "sfizz", "id": "kit"}], "sends": [{"aux": "r"}]},
                           {"id": "s1", "plugins": [{"name": "sfizz", "id": "kit"}]},
                           {"id": "p0", "plugins": [{"name": "playbuf", "id": "loop"}], "sends": [{"aux": "r"}]}],
              "aux_channels": [{"id": "r", "plugins": [{"name": "tembric_reverb"}]}]}})";

struct graph {
    tq_timeline_track_model model;
    tq_asset_handler assets{};
    tq_audio_context ctx;
    graph()
    {
        EXPECT_EQ(tq_timeline_track_model_init(&model), 0);
        EXPECT_EQ(tq_timeline_track_model_read_string(&model, DOC), 0);
        const int n = tq_timeline_array_get_length(&model.media);
        assets.assets = (tq_asset *)calloc((size_t)n, sizeof(tq_asset));
        assets.count = n;
        for (int k = 0; k < n; ++k) {
            const auto *item = (const tq_timeline_track_media_item *)tq_timeline_array_get_ptr(&model.media, k);
            snprintf(assets.assets[k].id, TQ_ASSET_ID_SIZE, "%s", item->id);
            snprintf(assets.assets[k].uri, TQ_ASSET_URI_SIZE, "%s", item->uri);
            assets.assets[k].type = item->type;
        }
        EXPECT_EQ(tq_audio_context_init(&ctx, 256, &model, &assets, 48000.0), 0);
    }
    ~graph()
    {
        tq_audio_context_deinit(&ctx);
        tq_asset_handler_deinit(&assets);
        tq_timeline_track_model_deinit(&model);
    }
    graph(const graph &) = delete;
    graph &operator=(const graph &) = delete;

    int deliver(const char *id, const void *bytes, size_t length)
    {
        tq_asset *a = tq_asset_handler_get_asset(&assets, tq_asset_handler_find_asset(&assets, id));
        EXPECT_NE(a, nullptr);
        EXPECT_EQ(tq_asset_set_asset_data(a, bytes, (int64_t)length), 0);
        return assets.loaded(nullptr, &assets, id);
    }
};

// A mono 16-bit WAV of a quiet sine at 44.1 kHz, as bytes.
std::vector<unsigned char> sine_wav(long frames)
{
    SfzTempDir dir;
    const std::string wav = dir.file("loop.wav");
    if (!sfz_write_audio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, frames,
                         [](long i, int) { return (float)std::sin(i * 0.05) * 0.5f; }))
        return {};
    return sfz_read_bytes(wav);
}

TEST(AudioContextConcurrency, RedeliveringAssetsWhileTheAudioThreadRenders)
{
    const std::vector<unsigned char> audio = sine_wav(44100);
    ASSERT_FALSE(audio.empty());
    const std::string good = "<region> sample=*saw ampeg_release=0.01";
    const std::string bad = "<region> key=60";

    graph g;
    std::atomic<bool> stop{false};
    std::atomic<int> rendered{0}, busy{0};
    std::atomic<float> loudest{0.0f};

    // The audio thread: notes go in under the context's try-lock, as the scheduler sends
    // them, then the block renders.
    std::thread renderer([&] {
        std::vector<float> l(256), r(256);
        float *out[2] = {l.data(), r.data()};
        uint32_t note = 48;
        while (!stop.load()) {
            if (tq_timeline_mutex_trylock(g.ctx.mutex) == 0) {
                for (int c = 0; c < g.ctx.channel_count; ++c) {
                    tq_audio_channel_send_note_off(&g.ctx.channels[c], 0, 0, note, 0);
                    tq_audio_channel_send_note_on(&g.ctx.channels[c], 10, 0, note + 1, 100);
                }
                tq_timeline_mutex_unlock(g.ctx.mutex);
                note = 48 + (note + 1) % 24;
            }
            const int rc = tq_audio_context_render(&g.ctx, 256, 2, out, 48000.0);
            if (rc == 0) {
                rendered++;
                for (float s : l)
                    if (std::fabs(s) > loudest.load())
                        loudest.store(std::fabs(s));
            } else {
                EXPECT_EQ(rc, TQ_TIMELINE_ERR_BUSY);
                busy++;
            }
        }
    });

    for (int round = 0; round < 20; ++round) {
        const std::string &sfz = round % 5 == 4 ? bad : good;
        const int src = g.deliver("kit", sfz.c_str(), sfz.size());
        EXPECT_EQ(src, round % 5 == 4 ? TQ_TIMELINE_ERR_INVALID_IO : 0) << round;
        const bool broken = round % 7 == 6;
        const int arc = broken ? g.deliver("loop", "garbage", 7) : g.deliver("loop", audio.data(), audio.size());
        EXPECT_EQ(arc, broken ? -1 : 0) << round;
        // Give the audio thread a few blocks between deliveries.
        const int target = rendered.load() + 3;
        while (rendered.load() < target && busy.load() < 1000000)
            std::this_thread::yield();
    }
    // End on good data on every plugin, and let it sound.
    EXPECT_EQ(g.deliver("kit", good.c_str(), good.size()), 0);
    EXPECT_EQ(g.deliver("loop", audio.data(), audio.size()), 0);
    loudest.store(0.0f);
    const int target = rendered.load() + 20;
    while (rendered.load() < target)
        std::this_thread::yield();
    stop.store(true);
    renderer.join();

    EXPECT_GT(rendered.load(), 20 * 3);
    EXPECT_GT(loudest.load(), 0.01f);
    auto *s0 = reinterpret_cast<tq_audio_sfizz_plugin *>(g.ctx.channels[0].plugins[0]);
    auto *s1 = reinterpret_cast<tq_audio_sfizz_plugin *>(g.ctx.channels[1].plugins[0]);
    auto *p0 = reinterpret_cast<tq_audio_playbuf *>(g.ctx.channels[2].plugins[0]);
    EXPECT_NE(tq_audio_sfizz_get_synth(s0), nullptr);
    EXPECT_NE(tq_audio_sfizz_get_synth(s1), nullptr);
    EXPECT_NE(p0->plugin.ops.render, nullptr);
    EXPECT_EQ(p0->loop.load(), 1);
    EXPECT_EQ(g.ctx.channels[2].plugin_count, 1);
}

// A track reset (control side, outside the render) walks every plugin of the graph while the
// host may be delivering an asset that replaces some of them.
TEST(AudioContextConcurrency, ResetWhileAssetsAreRedelivered)
{
    const std::vector<unsigned char> audio = sine_wav(4410);
    ASSERT_FALSE(audio.empty());
    const std::string sfz = "<region> sample=*saw";

    graph g;
    std::atomic<bool> stop{false};
    std::atomic<int> resets{0};
    std::thread resetter([&] {
        while (!stop.load()) {
            tq_audio_context_reset(&g.ctx);
            resets++;
        }
    });
    // Deliver until both sides have made progress side by side: 40 rounds at least, and 10
    // of them begun after resets had started, whenever the scheduler lets the reset thread
    // in. The bound only stops a machine that never runs it.
    int overlapped = 0;
    for (int round = 0; (round < 40 || overlapped < 10) && round < 100000; ++round) {
        overlapped += resets.load() > 0;
        EXPECT_EQ(g.deliver("kit", sfz.c_str(), sfz.size()), 0);
        EXPECT_EQ(g.deliver("loop", audio.data(), audio.size()), 0);
        if (resets.load() == 0)
            std::this_thread::yield();
    }
    stop.store(true);
    resetter.join();
    EXPECT_GE(overlapped, 10);
    EXPECT_GT(resets.load(), 0);
    auto *p0 = reinterpret_cast<tq_audio_playbuf *>(g.ctx.channels[2].plugins[0]);
    EXPECT_NE(p0->plugin.ops.render, nullptr);
}

// The control side keeps a player's and a sampler's component and sets and reads their
// parameters while the host redelivers their assets (good and bad) and the audio thread
// renders: a delivery used to swap in a new record and free the one the control side was
// writing to.
TEST(AudioContextConcurrency, PluginParametersWhileAssetsAreRedelivered)
{
    const std::vector<unsigned char> audio = sine_wav(4410);
    ASSERT_FALSE(audio.empty());
    const std::string good = "<region> sample=*saw";
    const std::string bad = "<region> key=60";

    graph g;
    tq_audio_plugin *const player = g.ctx.channels[2].plugins[0];
    tq_audio_plugin *const sampler = g.ctx.channels[0].plugins[0];
    tq_timeline_component *const pc = &player->unit.component;
    tq_timeline_component *const sc = &sampler->unit.component;
    const int loop = tq_timeline_component_find_param(pc, "loop", 4);
    const int count = tq_timeline_component_find_param(pc, "loop_count", 10);
    const int quality = tq_timeline_component_find_param(sc, "quality", 7);
    ASSERT_GE(loop, 0);
    ASSERT_GE(count, 0);
    ASSERT_GE(quality, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> sets{0}, blocks{0};
    std::thread control([&] {
        bool on = false;
        while (!stop.load()) {
            on = !on;
            EXPECT_EQ(tq_timeline_component_set_param_bool(pc, loop, on), 0);
            int64_t n = -1;
            EXPECT_EQ(tq_timeline_component_get_param_int(pc, count, &n), 0);
            EXPECT_GE(n, 0);
            EXPECT_EQ(tq_timeline_component_set_param_int(sc, quality, on ? 2 : 3), 0);
            EXPECT_EQ(tq_timeline_component_get_param_int(sc, quality, &n), 0);
            sets++;
            // The setters take the graph's lock: leave the renderer's try-lock a chance.
            std::this_thread::yield();
        }
    });
    std::thread renderer([&] {
        std::vector<float> l(256), r(256);
        float *out[2] = {l.data(), r.data()};
        while (!stop.load()) {
            if (tq_timeline_mutex_trylock(g.ctx.mutex) == 0) {
                for (int ch : {0, 2})
                    tq_audio_channel_send_note_on(&g.ctx.channels[ch], 0, 0, 60, 100);
                tq_timeline_mutex_unlock(g.ctx.mutex);
            }
            if (tq_audio_context_render(&g.ctx, 256, 2, out, 48000.0) == 0)
                blocks++;
            // An audio thread renders once per block, not back to back: without a pause the
            // render holds the graph's lock so often (slow under the sanitizers) that a blocking
            // delivery may never get it.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Every delivery waits until the control side and the audio thread have both moved on.
    for (int round = 0; round < 30; ++round) {
        const bool broken = round % 5 == 3; // the last round is good
        EXPECT_EQ(g.deliver("loop", broken ? (const void *)"garbage" : audio.data(), broken ? 7 : audio.size()),
                  broken ? TQ_TIMELINE_ERR_GENERIC : 0)
            << round;
        const std::string &sfz = broken ? bad : good;
        EXPECT_EQ(g.deliver("kit", sfz.c_str(), sfz.size()), broken ? TQ_TIMELINE_ERR_INVALID_IO : 0) << round;
        const int s0 = sets.load(), b0 = blocks.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((sets.load() < s0 + 2 || blocks.load() < b0 + 2) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (sets.load() < s0 + 2 || blocks.load() < b0 + 2) {
            ADD_FAILURE() << "round " << round << ": no progress in 30 s (sets " << sets.load() - s0 << ", blocks "
                          << blocks.load() - b0 << ")";
            break;
        }
    }
    stop.store(true);
    control.join();
    renderer.join();
    // The records the control side holds are still the channels' plugins, loaded.
    EXPECT_EQ(g.ctx.channels[2].plugins[0], player);
    EXPECT_EQ(g.ctx.channels[0].plugins[0], sampler);
    EXPECT_NE(player->ops.render, nullptr);
    EXPECT_NE(tq_audio_sfizz_get_synth(reinterpret_cast<tq_audio_sfizz_plugin *>(sampler)), nullptr);
}

} // namespace
