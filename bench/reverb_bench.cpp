// Reverb render cost per stereo frame at 48 kHz: on noise, and on the silence after an impulse
// while the tail decays into the denormal range (its cost must not grow there).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "audio/reverb.h"

namespace {

struct Bench {
    tq_audio_fverb_plugin *fv;
    float **buf;
    uint32_t block;
    explicit Bench(uint32_t b) : block(b)
    {
        fv = (tq_audio_fverb_plugin *)calloc(1, sizeof *fv);
        tq_audio_fverb_init(fv, block, 48000.0);
        buf = tq_audio_buffer_alloc(2, (int)block, nullptr);
    }
    ~Bench()
    {
        tq_audio_plugin_deinit(&fv->plugin);
        free(fv);
        tq_audio_buffer_free(buf, 2);
    }
    void render() { tq_audio_unit_render(&fv->plugin.unit, block, 2, buf, 48000.0); }
};

} // namespace

static void BM_ReverbNoise(benchmark::State &state)
{
    Bench b((uint32_t)state.range(0));
    uint32_t seed = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < 2; ++k)
            for (uint32_t i = 0; i < b.block; ++i) {
                seed = seed * 1664525u + 1013904223u;
                b.buf[k][i] = (float)(int32_t)seed * 2.3e-10f;
            }
        state.ResumeTiming();
        b.render();
        benchmark::DoNotOptimize(b.buf[0]);
    }
    state.counters["ns_per_frame"] = benchmark::Counter((double)state.iterations() * b.block,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReverbNoise)->Arg(512);

// One impulse, then a minute of silence before timing starts: the tail is deep in the
// denormal range by then.
static void BM_ReverbDecayedTail(benchmark::State &state)
{
    Bench b((uint32_t)state.range(0));
    b.buf[0][0] = b.buf[1][0] = 1.0f;
    b.render();
    const int warm = (int)(48000.0 * (double)state.range(1) / b.block);
    for (int j = 0; j < warm; ++j) {
        for (int k = 0; k < 2; ++k)
            for (uint32_t i = 0; i < b.block; ++i)
                b.buf[k][i] = 0.0f;
        b.render();
    }
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k)
            for (uint32_t i = 0; i < b.block; ++i)
                b.buf[k][i] = 0.0f;
        b.render();
        benchmark::DoNotOptimize(b.buf[0]);
    }
    state.counters["ns_per_frame"] = benchmark::Counter((double)state.iterations() * b.block,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReverbDecayedTail)->Args({512, 1})->Args({512, 60});

BENCHMARK_MAIN();
