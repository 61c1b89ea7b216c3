// The control-thread CPU time of tembric_set_track between two playing tracks of the 52 KB
// document (load_document.h: 16 performers on sampler channels with a send to a plate reverb,
// and a file player), with their assets delivered, while a third plays as the theme. Between
// swaps the engine steps and renders two seconds in blocks of 128 frames, so that the track
// that leaves is sounding (voices and the reverb's tail) when it goes. It prints the first
// swap to each track (its graph's pages come into memory then) and the mean and the largest
// of the swaps after them. Run it plain:
//   build/release/bench/roles_bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench/load_document.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;
constexpr int kSwaps = 40;

double cpu_us()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec * 1e-3;
}

void play(tembric_engine *e, double seconds)
{
    std::vector<float> l(kBlock), r(kBlock);
    float *bufs[2] = {l.data(), r.data()};
    for (double t = 0.0; t < seconds; t += kBlock / kRate) {
        tembric_process(e, -1);
        tembric_render_planar(e, kBlock, 2, bufs, kRate);
        // The host reads what the engine tells it (a full queue would refuse the notices).
        tembric_event_poll_end(e, tembric_event_poll_begin(e));
    }
}

} // namespace

int main()
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
    tembric_engine *e = tembric_new();
    if (!e)
        return 1;
    tembric_set_param_float(e, -1, tembric_find_param(e, -1, "sample_rate"), kRate);
    tembric_set_param_int(e, -1, tembric_find_param(e, -1, "block_size"), kBlock);
    const std::string doc = bench::track_document(bench::kSmallNotes);
    const int ids[2] = {bench::add_track(e, doc), bench::add_track(e, doc)};
    const int theme = bench::add_track(e, doc);
    if (tembric_set_theme(e, theme) < 0)
        abort();
    std::vector<double> first, later;
    for (int k = 0; k < kSwaps; ++k) {
        const double t0 = cpu_us();
        if (tembric_set_track(e, ids[k % 2]) < 0)
            abort();
        const double us = cpu_us() - t0;
        (k < 2 ? first : later).push_back(us);
        tembric_start(e);
        play(e, 2.0);
    }
    double sum = 0.0;
    for (double us : later)
        sum += us;
    printf(
        "tembric_set_track CPU: first to each track %.1f / %.1f us; after them mean %.1f us, largest %.1f us "
        "(%zu swaps)\n",
        first[0], first[1], sum / (double)later.size(), *std::max_element(later.begin(), later.end()), later.size());
    tembric_free(e);
    return 0;
}
