// A render thread renders without pause while the control thread runs process steps,
// control changes, states, role changes, starts, resets and updates: every render returns
// 0 or Busy, and the sanitizer builds report no race, leak or bad access.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/audio_fixture_util.h"
#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "foundation/log.h"
#include "foundation/status.h"

namespace {

// The comma expression silences the engine's logger once, at static initialization, before any
// test runs; the bool exists only to hold that call.
const bool quiet = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

// It begins with a comma so it continues the outer object, and it ends with the closing brace that
// with_controls removes from the base document.
const char kControls[] =
    R"(, "scripts": {"ctl": {"type": "lua_str", "data": "return { execute = function() end }"}},
    "controls": [{"name": "a", "script": "ctl", "value": [0.5], "lag": 0.5}],
    "states": [{"id": "up", "name": "Up", "controls": [{"name": "a", "type": "relative", "value": [0.1]}]}]})";

// mixed_doc with one control and a state spliced in before its closing brace.
std::string with_controls(int performers)
{
    std::string doc = engine_test::mixed_doc(performers);
    doc.pop_back();
    return doc + kControls;
}

TEST(RenderThreads, RenderWhileTheControlThreadChangesEverything)
{
    AudioTempDir dir;
    const std::string path = dir.path + "/loop.wav";
    ASSERT_TRUE(audio_write_file(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, 48000,
                                 [](long i, int) { return sine_value(i, 220.0, 48000); }));
    const std::vector<char> wav = audio_read_bytes(path);
    engine_test::engine_ptr e(tembric_new());
    ASSERT_EQ(tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, 48000.0), 0);
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 256), 0);
    // Only track a carries the control and state, so the control and state calls below address a
    // with index 0.
    const int a = engine_test::add_with_kit(e.get(), with_controls(2));
    ASSERT_EQ(tembric_set_asset_data(e.get(), a, "loop", "audio", wav.data(), (int)wav.size()), 0);
    const int b = engine_test::add_mixed(e.get(), 1, wav);
    ASSERT_EQ(tembric_set_track(e.get(), a), 0);
    ASSERT_EQ(tembric_set_theme(e.get(), b), 0);
    tembric_start(e.get());

    std::atomic<bool> done{false};
    std::atomic<long> renders{0}, busy{0}, bad{0};
    std::thread audio([&] {
        std::vector<float> l(256), r(256), inter(512);
        float *bufs[2] = {l.data(), r.data()};
        for (long k = 0; !done.load(); ++k) {
            // Odd iterations render interleaved into one 512-float buffer (256 frames × 2
            // channels) and even ones render planar into two 256-float buffers, so both entry
            // points run against the control thread.
            const int rc = (k & 1) ? tembric_render_interleaved(e.get(), 256, 2, inter.data(), 48000.0)
                                   : tembric_render_planar(e.get(), 256, 2, bufs, 48000.0);
            // A Busy refusal is tallied but allowed; only other nonzero codes count as bad.
            if (rc == TQ_TIMELINE_ERR_BUSY)
                busy++;
            else if (rc != 0)
                bad++;
            // Every call is counted, refused or not, so the control loop's wait below keeps
            // advancing even while renders are refused.
            renders++;
        }
    });
    const std::string update = with_controls(2);
    const int rounds = 400;
    for (int k = 0; k < rounds; ++k) {
        tembric_process(e.get(), -1);
        tembric_set_control_value(e.get(), a, 0, (k % 10) / 10.0);
        // The cases repeat every 40 rounds, so 400 rounds run each case ten times.
        switch (k % 40) {
        case 5: tembric_set_state(e.get(), a, 0, -1.0); break;
        // The test expects Invalid ID here; any other code records a failure without stopping the
        // loop.
        case 10: tembric_set_theme(e.get(), a) == TQ_TIMELINE_ERR_INVALID_ID ? void() : ADD_FAILURE(); break;
        // The theme is unset before b, the old theme, becomes the track, and then a, no longer the
        // track, can take the theme.
        case 15:
            tembric_unset_theme(e.get());
            tembric_set_track(e.get(), b);
            tembric_set_theme(e.get(), a);
            tembric_start(e.get());
            break;
        case 20:
            tembric_unset_theme(e.get());
            tembric_set_track(e.get(), a);
            tembric_set_theme(e.get(), b);
            tembric_start(e.get());
            break;
        case 25: tembric_reset_track(e.get(), b); break;
        // Sends the same document again as an update to track a while renders continue.
        case 30: tembric_track_update(e.get(), a, update.c_str()); break;
        case 35:
            tembric_reset(e.get());
            tembric_start(e.get());
            break;
        default: break;
        }
        // Let the audio thread run between steps, as a host's loops interleave.
        const long seen = renders.load();
        // Each round waits for two more render calls, so it overlaps at least two renders; the
        // final check of 2 × rounds relies on this.
        while (renders.load() < seen + 2)
            std::this_thread::yield();
    }
    // Stops the render loop; join must come before the checks so the counters are final.
    done = true;
    audio.join();
    EXPECT_EQ(bad.load(), 0);
    // 400 rounds × 2 renders per round gives at least 800 render calls.
    EXPECT_GE(renders.load(), 2L * rounds);
}

} // namespace
