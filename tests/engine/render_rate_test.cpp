// Render calls whose rate differs from the engine's "sample_rate" parameter, through the
// exported interface: an audio file plays converted to the rate of the render that asks for
// it (heard at its own pitch), a file already at that rate plays as it is, and the control
// side says once that the rates differ.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/render_rate_util.h"

namespace {

using namespace render_rate_test;

// Sign changes of the samples [from, to).
int zero_crossings(const std::vector<float> &s, size_t from, size_t to)
{
    int n = 0;
    for (size_t i = from + 1; i < to && i < s.size(); ++i)
        n += (s[i - 1] < 0.0f) != (s[i] < 0.0f);
    return n;
}

// The first second after the file's first half second: the tone at its own pitch (two
// crossings a cycle) and no gap, whatever rate the parameter names; the rates differing is
// said in one WARNING, on the control side, and never inside a render call.
TEST(RenderRate, FilesPlayAtTheirOwnPitchAtTheRenderRate)
{
    const rate_case cases[] = {
        {44100, 48000, 44100}, {48000, 44100, 48000}, // the file at the parameter's rate
        {44100, 48000, 48000}, {48000, 44100, 44100}, // the file at the render's rate
        {44100, 44100, 48000}, {48000, 48000, 44100}, // the rates agree
        {22050, 96000, 44100},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "parameter " << c.param << ", render " << c.render << ", file " << c.file);
        test_support::log_capture log(TQ_LOG_LEVEL_WARNING);
        engine_ptr e = file_engine(c.param, c.file);
        long faults = 0;
        size_t render_lines = 0;
        const int blocks = (int)(2.0 * c.render / kBlock);
        const std::vector<float> out = play(e.get(), c.render, blocks, &faults, &render_lines, &log);
        size_t first = 0;
        while (first < out.size() && out[first] == 0.0f)
            ++first;
        ASSERT_LT(first, (size_t)c.render / 2) << "the file never sounded in time";
        const size_t from = first + (size_t)c.render / 2, to = from + (size_t)c.render;
        ASSERT_LE(to, out.size());
        EXPECT_NEAR(zero_crossings(out, from, to), 2.0 * kToneHz, 4.0);
        for (size_t i = from; i < to; i += kBlock / 4)
            ASSERT_GT(std::abs(out[i]) + std::abs(out[i + 1]) + std::abs(out[i + 2]), 0.0f) << "gap at " << i;
        EXPECT_EQ(render_lines, 0u);
        int warnings = 0;
        for (const auto &line : log.lines())
            warnings += line.text.find("sample_rate") != std::string::npos;
        EXPECT_EQ(warnings, c.param == c.render ? 0 : 1);
    }
}

// A track that takes the role while renders come at another rate than the parameter plays its
// file at its own pitch too, and the difference, said once for the engine, is not said again.
TEST(RenderRate, ATrackTakingTheRoleLaterIsHeardAndNothingIsSaidAgain)
{
    test_support::log_capture log(TQ_LOG_LEVEL_WARNING);
    engine_ptr e = file_engine(44100, 48000);
    long faults = 0;
    size_t render_lines = 0;
    play(e.get(), 48000, 40, &faults, &render_lines, &log);
    const int second = tembric_add_track_from_string(e.get(), kFileDoc);
    ASSERT_GE(second, 0);
    const std::vector<char> wav = tone_wav(44100);
    ASSERT_EQ(tembric_set_asset_data(e.get(), second, "tone", "audio", wav.data(), (int)wav.size()), 0);
    ASSERT_EQ(tembric_set_track(e.get(), second), 0);
    tembric_start(e.get());
    const std::vector<float> out = play(e.get(), 48000, 160, &faults, &render_lines, &log);
    // The last second of the second track's file.
    EXPECT_NEAR(zero_crossings(out, out.size() - 48000, out.size()), 2.0 * kToneHz, 4.0);
    EXPECT_EQ(render_lines, 0u);
    int warnings = 0;
    for (const auto &line : log.lines())
        warnings += line.text.find("sample_rate") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

// Converters made and warmed on the control side while another thread renders at a rate the
// files are not at: role changes, starts and deliveries of the file go on between the steps.
// Every render returns 0 or Busy, and the sanitizer builds see no race.
TEST(RenderRate, ConvertersAreMadeWhileAnotherThreadRenders)
{
    test_support::log_capture quiet(TQ_LOG_LEVEL_NONE);
    engine_ptr e = file_engine(44100, 44100);
    const int first = tembric_get_track(e.get());
    const int second = tembric_add_track_from_string(e.get(), kFileDoc);
    ASSERT_GE(second, 0);
    const std::vector<char> wav = tone_wav(44100);
    ASSERT_EQ(tembric_set_asset_data(e.get(), second, "tone", "audio", wav.data(), (int)wav.size()), 0);

    std::atomic<bool> done{false};
    std::atomic<long> renders{0}, bad{0};
    std::thread audio([&] {
        std::vector<float> l(kBlock), r(kBlock);
        float *bufs[2] = {l.data(), r.data()};
        while (!done.load()) {
            const int rc = tembric_render_planar(e.get(), kBlock, 2, bufs, 48000.0);
            bad += rc != 0 && rc != TEMBRIC_ERR_BUSY;
            renders++;
        }
    });
    const int rounds = 200;
    for (int k = 0; k < rounds; ++k) {
        tembric_process(e.get(), -1);
        const int id = (k / 20) % 2 ? second : first;
        if (k % 20 == 0) {
            tembric_set_track(e.get(), id);
            tembric_start(e.get());
        }
        if (k % 20 == 10)
            tembric_set_asset_data(e.get(), id, "tone", "audio", wav.data(), (int)wav.size());
        const long seen = renders.load();
        while (renders.load() < seen + 2)
            std::this_thread::yield();
    }
    done = true;
    audio.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
