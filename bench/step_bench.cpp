// The control step of a playing track of 256 performers, each playing eight notes a second
// (a note of half its slot every eighth of a beat at 60 BPM, offsets spread over the slot, so a
// few lanes have something due in any step), looped every 16 beats, at 48 kHz. The channels
// have no plugins: only the step is of interest here, and it is the same whatever the
// channels play.
//
// BM_ControlStep times one tembric_process at a block size of 64 or 512 frames (the render
// that consumes its events runs with the timer paused).
//
// Instructions per performer per step, counted by callgrind over the steps alone:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=tembric_process
//       bench/step_bench --count 64
// and divide the total Ir by steps x performers, which the program prints. The steps are a
// whole number of loops, so every part of the loop counts as often as it plays; the warm-up
// steps before them (pre-roll and the first bar) are zeroed out of the count by a client
// request, so only the counted loops remain.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#endif

#include "engine/engine_internal.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr int kPerformers = 256;
constexpr double kRate = 48000.0;
constexpr int64_t kLoop = 16000000; // microbeats; 16 s at 60 BPM
constexpr int64_t kSlot = 125000;   // microbeats between a performer's notes: 8 a second

std::string document()
{
    std::string seqs, perfs;
    for (int p = 0; p < kPerformers; ++p) {
        const std::string n = std::to_string(p);
        std::string items;
        for (int64_t at = 0; at < kLoop; at += kSlot) {
            if (!items.empty())
                items += ",";
            items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(at + p * (kSlot / kPerformers)) +
                     ", \"duration\": " + std::to_string(kSlot / 2) +
                     ", \"pitch\": " + std::to_string(40 + (p * 7 + at / kSlot * 5) % 48) + ", \"velocity\": 90}";
        }
        seqs += std::string(p ? "," : "") + "{\"id\": \"s" + n +
                "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": " + std::to_string(kLoop) +
                ", \"items\": [" + items + "]}";
        perfs += std::string(p ? "," : "") + "{\"id\": \"p" + n + "\", \"name\": \"p" + n + "\", \"sequences\": [\"s" +
                 n + "\"], \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}";
    }
    return "{\"name\": \"step\", \"tempi\": [[0, 1000000]], \"sequences\": [" + seqs + "], \"performers\": [" + perfs +
           "], \"markers\": [{\"id\": \"j\", \"type\": \"jump\", \"offset\": 0, \"duration\": " +
           std::to_string(kLoop) + ", \"data\": {\"offset\": 0}}]}";
}

struct playing_engine {
    tembric_engine *e = nullptr;
    int block;
    std::vector<float> l, r;
    float *bufs[2];
    explicit playing_engine(int frames) : block(frames), l((size_t)frames), r((size_t)frames)
    {
        bufs[0] = l.data();
        bufs[1] = r.data();
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
        e = tembric_new();
        tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, kRate);
        tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, frames);
        const int id = tembric_add_track_from_string(e, document().c_str());
        if (id < 0 || tembric_set_track(e, id) < 0)
            abort();
        tembric_start(e);
        // Past the pre-roll and the first bar, into the steady stream.
        for (int64_t k = 0; k < (int64_t)kRate * 2 / frames; ++k)
            step_and_render();
    }
    ~playing_engine() { tembric_free(e); }
    void render() { tembric_render_planar(e, block, 2, bufs, kRate); }
    void step_and_render()
    {
        tembric_process(e, -1);
        render();
    }
};

void BM_ControlStep(benchmark::State &state)
{
    playing_engine p((int)state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tembric_process(p.e, -1));
        state.PauseTiming();
        p.render();
        state.ResumeTiming();
    }
    state.counters["per_performer"] = benchmark::Counter((double)state.iterations() * kPerformers,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ControlStep)->ArgName("frames")->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

// Two whole loops of steps at the given block size, the warm-up zeroed out of the count;
// prints what the count divides by.
int count_steps(int frames)
{
    playing_engine p(frames);
    CALLGRIND_ZERO_STATS;
    const int64_t steps = 2 * (kLoop / 1000000) * (int64_t)kRate / frames;
    for (int64_t k = 0; k < steps; ++k)
        p.step_and_render();
    printf("frames %d steps %lld performers %d: Ir / %lld = instructions per performer per step\n", frames,
           (long long)steps, kPerformers, (long long)(steps * kPerformers));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--count") == 0)
        return count_steps(atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
