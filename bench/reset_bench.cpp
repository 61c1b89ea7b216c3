// tembric_reset on an engine holding 16 tracks of the 52 KB document (load_document.h),
// each with its sampler instrument and audio file loaded.
//   idle    none of them ever played;
//   played  one played as the current track and one as the theme for a few seconds, with
//           process steps and renders of 512 frames;
//   track   the same playing, then tembric_reset_track of the current track alone.
// Plain, it prints the time of each. Under callgrind it counts the reset's instructions
// (playing is not instrumented):
//   valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no build/release/bench/reset_bench played
// For idle and played the total divided by the 16 tracks is the figure per loaded track.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/load_document.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr int kTracks = 16;
constexpr int kBlock = 512;
constexpr double kRate = 48000.0;
constexpr double kPlaySeconds = 3.0;

struct engine_fixture {
    tembric_engine *e = nullptr;
    int ids[kTracks] = {};

    engine_fixture()
    {
        e = tembric_new();
        if (!e)
            abort();
        tembric_set_param_float(e, -1, tembric_find_param(e, -1, "sample_rate"), kRate);
        tembric_set_param_int(e, -1, tembric_find_param(e, -1, "block_size"), kBlock);
        const std::string doc = bench::track_document(bench::kSmallNotes);
        const char sfz[] = "<region> sample=*sine ampeg_release=0.2";
        const std::vector<char> wav = bench::sine_wav();
        for (int &id : ids) {
            id = tembric_add_track_from_string(e, doc.c_str());
            if (id < 0 || tembric_set_asset_data(e, id, "kit", "sfz", sfz, (int)sizeof sfz - 1) < 0 ||
                tembric_set_asset_data(e, id, "loop", "audio", wav.data(), (int)wav.size()) < 0)
                abort();
        }
    }
    ~engine_fixture() { tembric_free(e); }

    // The first track as the current track and the second as the theme, both playing.
    void play(double seconds)
    {
        if (tembric_set_track(e, ids[0]) < 0 || tembric_set_theme(e, ids[1]) < 0)
            abort();
        tembric_start(e);
        std::vector<float> l(kBlock), r(kBlock);
        float *bufs[2] = {l.data(), r.data()};
        for (double t = 0.0; t < seconds; t += kBlock / kRate) {
            tembric_process(e, -1);
            tembric_render_planar(e, kBlock, 2, bufs, kRate);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
    const char *modes[] = {"idle", "played", "track"};
    const bool all = argc < 2;
    for (const char *mode : modes) {
        if (!all && strcmp(argv[1], mode) != 0)
            continue;
        engine_fixture f;
        if (strcmp(mode, "idle") != 0)
            f.play(kPlaySeconds);
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_TOGGLE_COLLECT;
        const auto t0 = std::chrono::steady_clock::now();
        if (strcmp(mode, "track") == 0)
            tembric_reset_track(f.e, f.ids[0]);
        else
            tembric_reset(f.e);
        const double us = bench::seconds_since(t0) * 1e6;
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_STOP_INSTRUMENTATION;
        const int n = strcmp(mode, "track") == 0 ? 1 : kTracks;
        printf("%-6s reset of %2d tracks: %9.1f us, %7.1f us a track\n", mode, n, us, us / n);
        if (!all)
            return 0;
    }
    if (!all) {
        fprintf(stderr, "unknown mode %s (idle, played or track)\n", argv[1]);
        return 2;
    }
    return 0;
}
