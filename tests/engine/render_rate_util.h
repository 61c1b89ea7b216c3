// Helpers of the render-rate tests: an engine playing one audio file, through the exported
// interface only, rendered in blocks at a rate of the test's choosing.
#ifndef TQ_TESTS_ENGINE_RENDER_RATE_UTIL_H
#define TQ_TESTS_ENGINE_RENDER_RATE_UTIL_H

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_fixture_util.h"
#include "support.h"
#include "tembric.h"

namespace render_rate_test {

constexpr double kToneHz = 441.0;
constexpr int kBlock = 512;

// One performer playing the audio item "tone" from its start for 3 s (60 BPM).
inline const char kFileDoc[] =
    R"({"name": "file", "tempi": [[0, 1000000]],
  "media": [{"id": "tone", "type": "audio", "data": {"uri": "tone.wav"}}],
  "sequences": [{"id": "a", "type": "audio_source", "offset": 0,
    "items": [{"type": "audio_source", "id": "tone", "offset": 0, "duration": 3000000}]}],
  "performers": [{"id": "f", "name": "f", "sequences": ["a"], "b": {"k": {"type": "audio"}},
    "graph": [{"value": ["b", "k"]}]}],
  "instrumentation": [{"performer": "f", "channels": ["f"]}],
  "audio": {"channels": [{"id": "f", "plugins": [{"name": "playbuf", "id": "tone"}]}]}})";

// A WAV of 3 s of a 441 Hz sine at rate, as bytes.
inline std::vector<char> tone_wav(int rate)
{
    AudioTempDir dir;
    const std::string path = dir.path + "/tone.wav";
    EXPECT_TRUE(audio_write_file(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, 3L * rate,
                                 [rate](long i, int) { return sine_value(i, kToneHz, rate); }));
    return audio_read_bytes(path);
}

inline long thread_faults()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

struct engine_deleter {
    void operator()(tembric_engine *e) const { tembric_free(e); }
};
using engine_ptr = std::unique_ptr<tembric_engine, engine_deleter>;

// A started engine whose "sample_rate" parameter is param, its track playing the tone file
// of file_rate, delivered before the track takes its role or after.
inline engine_ptr file_engine(double param, int file_rate, bool deliver_after_role = false)
{
    engine_ptr e(tembric_new());
    EXPECT_EQ(tembric_set_param_float(e.get(), -1, tembric_find_param(e.get(), -1, "sample_rate"), param), 0);
    const int id = tembric_add_track_from_string(e.get(), kFileDoc);
    EXPECT_GE(id, 0);
    const std::vector<char> wav = tone_wav(file_rate);
    if (!deliver_after_role) {
        EXPECT_EQ(tembric_set_asset_data(e.get(), id, "tone", "audio", wav.data(), (int)wav.size()), 0);
    }
    EXPECT_EQ(tembric_set_track(e.get(), id), 0);
    if (deliver_after_role) {
        EXPECT_EQ(tembric_set_asset_data(e.get(), id, "tone", "audio", wav.data(), (int)wav.size()), 0);
    }
    tembric_start(e.get());
    return e;
}

// What the engine renders (the left channel) in blocks at rate, a process step before each.
// The minor page faults of this thread inside the render calls are added to *faults, and the
// lines logged inside them to *render_lines (when a log is captured).
inline std::vector<float> play(tembric_engine *e, double rate, int blocks, long *faults, size_t *render_lines,
                               const test_support::log_capture *log = nullptr)
{
    std::vector<float> out;
    std::vector<float> l(kBlock), r(kBlock);
    float *bufs[2] = {l.data(), r.data()};
    for (int k = 0; k < blocks; ++k) {
        tembric_process(e, -1);
        const size_t lines = log ? log->size() : 0;
        const long before = thread_faults();
        EXPECT_EQ(tembric_render_planar(e, kBlock, 2, bufs, rate), 0);
        *faults += thread_faults() - before;
        *render_lines += (log ? log->size() : 0) - lines;
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

struct rate_case {
    double param;
    int render;
    int file;
};

} // namespace render_rate_test

#endif
