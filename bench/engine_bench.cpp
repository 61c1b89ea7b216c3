// The engine's two loops on a playing 16-performer track at 48 kHz in blocks of 512 frames:
// sampler voices from a generator instrument, one file item, a plate reverb on an aux send.
// BM_EngineRender times a render call, BM_EngineControlStep a process step (the other loop
// runs with the timer paused). One block lasts 10.67 ms: 2% of a core is 213 us per render,
// 0.5% is 53 us per step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/load_document.h"
#include "engine/engine_internal.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

struct playing_engine {
    tembric_engine *e = nullptr;
    std::vector<float> l = std::vector<float>(kBlock), r = std::vector<float>(kBlock);
    float *bufs[2] = {l.data(), r.data()};
    explicit playing_engine(uint32_t file_rate)
    {
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
        e = tembric_new();
        tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, kRate);
        tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, kBlock);
        const int id = tembric_add_track_from_string(e, bench::track_document(bench::kSmallNotes).c_str());
        const char sfz[] = "<region> sample=*sine ampeg_release=0.2";
        const std::vector<char> loop = bench::sine_wav(file_rate, 5);
        if (id < 0 || tembric_set_asset_data(e, id, "kit", "sfz", sfz, (int)sizeof sfz - 1) < 0 ||
            tembric_set_asset_data(e, id, "loop", "audio", loop.data(), (int)loop.size()) < 0 ||
            tembric_set_track(e, id) < 0)
            abort();
        tembric_start(e);
        // Half a second in, so that voices, reverb and file are all going.
        for (int k = 0; k < 47; ++k)
            step_and_render();
    }
    ~playing_engine() { tembric_free(e); }
    void step_and_render()
    {
        tembric_process(e, -1);
        tembric_render_planar(e, kBlock, 2, bufs, kRate);
    }
};

// The argument is the file item's sample rate.
void BM_EngineRender(benchmark::State &state)
{
    playing_engine p((uint32_t)state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        tembric_process(p.e, -1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tembric_render_planar(p.e, kBlock, 2, p.bufs, kRate));
    }
}
BENCHMARK(BM_EngineRender)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

void BM_EngineControlStep(benchmark::State &state)
{
    playing_engine p(48000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tembric_process(p.e, -1));
        state.PauseTiming();
        tembric_render_planar(p.e, kBlock, 2, p.bufs, kRate);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EngineControlStep)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
