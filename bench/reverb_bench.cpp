// Reverb render cost per stereo frame at 48 kHz: on noise, and on the silence after an impulse
// while the tail decays into the denormal range (its cost must not grow there).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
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

void per_frame(benchmark::State &state, uint32_t block)
{
    state.counters["ns_per_frame"] = benchmark::Counter((double)state.iterations() * block,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

// Two seconds of noise, generated ahead so that the timed loop only copies a block in (the
// render overwrites its buffers).
static void BM_ReverbNoise(benchmark::State &state)
{
    Bench b((uint32_t)state.range(0));
    const size_t len = 96000 / b.block * b.block;
    std::vector<float> noise[2];
    uint32_t seed = 1;
    for (auto &ch : noise) {
        ch.resize(len);
        for (float &x : ch) {
            seed = seed * 1664525u + 1013904223u;
            x = (float)(int32_t)seed * 2.3e-10f;
        }
    }
    size_t pos = 0;
    for (auto _ : state) {
        memcpy(b.buf[0], noise[0].data() + pos, sizeof(float) * b.block);
        memcpy(b.buf[1], noise[1].data() + pos, sizeof(float) * b.block);
        pos = pos + b.block < len ? pos + b.block : 0;
        b.render();
        benchmark::DoNotOptimize(b.buf[0]);
        benchmark::DoNotOptimize(b.buf[1]);
    }
    per_frame(state, b.block);
}
BENCHMARK(BM_ReverbNoise)->Arg(512)->Arg(64);

// One impulse, then range(1) seconds of silence before timing starts: after a minute the tail
// is deep in the denormal range.
static void BM_ReverbDecayedTail(benchmark::State &state)
{
    Bench b((uint32_t)state.range(0));
    auto silence = [&b] {
        for (int k = 0; k < 2; ++k)
            memset(b.buf[k], 0, sizeof(float) * b.block);
    };
    silence();
    b.buf[0][0] = b.buf[1][0] = 1.0f;
    b.render();
    const int warm = (int)(48000.0 * (double)state.range(1) / b.block);
    for (int j = 0; j < warm; ++j) {
        silence();
        b.render();
    }
    for (auto _ : state) {
        silence();
        b.render();
        benchmark::DoNotOptimize(b.buf[0]);
        benchmark::DoNotOptimize(b.buf[1]);
    }
    per_frame(state, b.block);
}
BENCHMARK(BM_ReverbDecayedTail)->Args({512, 1})->Args({512, 60});

BENCHMARK_MAIN();
