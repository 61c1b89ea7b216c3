// The first render after a freshly added track takes the current track's role, beside the
// renders of the same track once its notes sound. The track is the 52 KB document
// (load_document.h: 16 performers on sampler channels, each with a send to a plate reverb,
// and a file player), its assets delivered; the engine renders 64-frame blocks at 48 kHz, as
// a game's audio thread might (1.3 ms a block). Each round adds a track, steps, gives it the
// role from the track playing before (which fades out in that first block, as in a game),
// starts it and plays a second; the track before is then removed. It prints the first
// render's mean and largest time, the mean of the renders from 0.3 s on (every performer
// sounds by then), the largest render of the round's first second, and the first render's
// mean over the steady mean, in wall-clock time (which counts what the audio thread waits for
// besides its instructions) and in the thread's processor time. With "threads" the renders
// run on an audio thread of their own, a block every 1.3 ms, while the main thread adds the
// tracks, steps and, between two blocks, swaps (a host's two threads); it prints the medians.
//   build/release/bench/first_render_bench [rounds] [threads]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_document.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr int kBlock = 64;
constexpr double kRate = 48000.0;
constexpr int kBlocksPerSecond = (int)(kRate / kBlock);
constexpr int kSteadyFrom = (int)(0.3 * kBlocksPerSecond);

// Microseconds of one render: wall-clock (what the audio thread waits, besides its
// instructions, for memory) and the thread's processor time (which leaves out the time the
// system gave another thread meanwhile, so a busy machine decides less).
struct span {
    double wall = 0.0, cpu = 0.0;
};

double cpu_us()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec * 1e-3;
}

struct round_times {
    span first, steady, largest;
};

// One step and one timed render; the host reads what the engine tells it.
span block(tembric_engine *e, float **bufs)
{
    tembric_process(e, -1);
    tembric_event_poll_end(e, tembric_event_poll_begin(e));
    const double c0 = cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    if (tembric_render_planar(e, kBlock, 2, bufs, kRate) < 0)
        abort();
    span s;
    s.wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    s.cpu = cpu_us() - c0;
    return s;
}

round_times play_round(tembric_engine *e, int id, float **bufs)
{
    tembric_process(e, -1);
    if (tembric_set_track(e, id) < 0)
        abort();
    tembric_start(e);
    round_times t;
    for (int b = 0; b < kBlocksPerSecond; ++b) {
        const span s = block(e, bufs);
        if (b == 0)
            t.first = s;
        if (b >= kSteadyFrom) {
            t.steady.wall += s.wall / (double)(kBlocksPerSecond - kSteadyFrom);
            t.steady.cpu += s.cpu / (double)(kBlocksPerSecond - kSteadyFrom);
        }
        t.largest.wall = std::max(t.largest.wall, s.wall);
        t.largest.cpu = std::max(t.largest.cpu, s.cpu);
    }
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The two-thread form: the audio thread renders a block every block period; the main
// thread adds a track while it plays, then asks for a swap, which it makes between two
// blocks while the audio thread waits (so that the next block is the first of the new
// holder), and steps until the next round.
void two_threads(tembric_engine *e, const std::string &doc, int rounds)
{
    enum { kPlaying, kAsked, kWaiting, kSwapped };
    std::atomic<int> phase{kPlaying};
    std::atomic<bool> done{false};
    std::vector<double> first, steady;
    std::thread audio([&] {
        std::vector<float> l(kBlock), r(kBlock);
        float *bufs[2] = {l.data(), r.data()};
        const auto period = std::chrono::microseconds((int)(1e6 * kBlock / kRate));
        int since = -1; // blocks since the last swap; -1 before the first
        while (!done.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            if (phase.load() == kAsked) {
                phase.store(kWaiting);
                while (phase.load() != kSwapped)
                    std::this_thread::yield();
                since = 0;
            }
            const auto r0 = std::chrono::steady_clock::now();
            const int rc = tembric_render_planar(e, kBlock, 2, bufs, kRate);
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - r0).count();
            if (rc == 0 && since == 0 && phase.exchange(kPlaying) == kSwapped)
                first.push_back(us);
            else if (rc == 0 && since >= kSteadyFrom && since < kBlocksPerSecond)
                steady.push_back(us);
            since += since >= 0 ? 1 : 0;
            std::this_thread::sleep_until(t0 + period);
        }
    });
    auto step_for = [e](double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            tembric_process(e, -1);
            tembric_event_poll_end(e, tembric_event_poll_begin(e));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    int previous = -1;
    for (int k = 0; k <= rounds; ++k) {
        const int id = bench::add_track(e, doc);
        step_for(0.05);
        phase.store(kAsked);
        while (phase.load() != kWaiting)
            std::this_thread::yield();
        tembric_process(e, -1);
        if (tembric_set_track(e, id) < 0)
            abort();
        tembric_start(e);
        phase.store(kSwapped);
        step_for(1.1);
        if (previous >= 0)
            tembric_remove_track(e, previous);
        previous = id;
    }
    done.store(true);
    audio.join();
    // The first round warms the code; its first block is left out.
    first.erase(first.begin());
    printf(
        "two threads: first render of a fresh track median %.1f us (largest %.1f); steady render median %.1f us; "
        "first / steady %.1f (%d rounds, %d-frame blocks at %.0f Hz)\n",
        median(first), *std::max_element(first.begin(), first.end()), median(steady), median(first) / median(steady),
        rounds, kBlock, kRate);
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 24;
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
    tembric_engine *e = tembric_new();
    if (!e)
        return 1;
    tembric_set_param_float(e, -1, tembric_find_param(e, -1, "sample_rate"), kRate);
    tembric_set_param_int(e, -1, tembric_find_param(e, -1, "block_size"), kBlock);
    const std::string doc = bench::track_document(bench::kSmallNotes);
    if (argc > 2 && strcmp(argv[2], "threads") == 0) {
        two_threads(e, doc, rounds);
        tembric_free(e);
        return 0;
    }
    std::vector<float> l(kBlock), r(kBlock);
    float *bufs[2] = {l.data(), r.data()};
    // A first round warms the code and the process-wide tables; it is not counted.
    int previous = bench::add_track(e, doc);
    play_round(e, previous, bufs);
    std::vector<round_times> runs;
    for (int k = 0; k < rounds; ++k) {
        const int id = bench::add_track(e, doc);
        runs.push_back(play_round(e, id, bufs));
        tembric_remove_track(e, previous);
        previous = id;
    }
    for (const bool cpu : {false, true}) {
        std::vector<double> first, steady;
        double largest_first = 0.0, largest = 0.0, sum = 0.0, steady_sum = 0.0;
        for (const round_times &t : runs) {
            const double f = cpu ? t.first.cpu : t.first.wall, st = cpu ? t.steady.cpu : t.steady.wall;
            first.push_back(f);
            steady.push_back(st);
            sum += f;
            steady_sum += st;
            largest_first = std::max(largest_first, f);
            largest = std::max(largest, cpu ? t.largest.cpu : t.largest.wall);
        }
        const double n = (double)runs.size();
        printf(
            "%s: first render of a fresh track mean %.1f us (median %.1f, largest %.1f); steady render "
            "mean %.1f us (median %.1f); first / steady %.1f (medians %.1f); largest render of a first "
            "second %.1f us\n",
            cpu ? "thread CPU" : "wall-clock", sum / n, median(first), largest_first, steady_sum / n, median(steady),
            sum / steady_sum, median(first) / median(steady), largest);
    }
    printf("(%d rounds, %d-frame blocks at %.0f Hz)\n", rounds, kBlock, kRate);
    tembric_free(e);
    return 0;
}
