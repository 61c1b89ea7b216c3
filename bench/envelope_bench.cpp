// Envelope render cost per frame at 48 kHz: a running multi-segment envelope and an idle one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "audio/envelope.h"

static void BM_EnvelopeSegments(benchmark::State &state)
{
    const int block = (int)state.range(0);
    tq_envelope env;
    tq_envelope_init(&env, 16, 48000.0);
    const char text[] = "0:0 S10000:1 50000:0.5 100000:0.8 200000:0";
    tq_envelope_set_str(&env, text, (int)strlen(text));
    std::vector<float> out((size_t)block);
    // The envelope is triggered and released before timing starts, and again inside the loop
    // whenever it has gone inactive, so every timed block renders a running envelope.
    tq_envelope_trigger(&env, 0, true);
    tq_envelope_release(&env, 0);
    float level = 0.0f;
    for (auto _ : state) {
        if (!tq_envelope_is_active(&env))
            tq_envelope_trigger(&env, 0, true), tq_envelope_release(&env, 0);
        // The returned level is fed into the next call, so each block carries on from where the
        // previous one ended.
        level = tq_envelope_render(&env, block, out.data(), level);
        benchmark::DoNotOptimize(out.data());
    }
    // Items are frames: iterations times the block size.
    state.SetItemsProcessed((int64_t)state.iterations() * block);
    // Frames per second, inverted to give time per frame.
    state.counters["ns_per_frame"] = benchmark::Counter((double)state.iterations() * block,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    tq_envelope_deinit(&env);
}
BENCHMARK(BM_EnvelopeSegments)->Arg(256)->Arg(1024);

static void BM_EnvelopeIdle(benchmark::State &state)
{
    const int block = (int)state.range(0);
    tq_envelope env;
    tq_envelope_init(&env, 16, 48000.0);
    std::vector<float> out((size_t)block);
    // This envelope is never triggered and has no segments set, so this loop times a render on an
    // envelope left as initialised, with the start level fixed at 1.0.
    for (auto _ : state) {
        tq_envelope_render(&env, block, out.data(), 1.0f);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_frame"] = benchmark::Counter((double)state.iterations() * block,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    tq_envelope_deinit(&env);
}
BENCHMARK(BM_EnvelopeIdle)->Arg(1024);

BENCHMARK_MAIN();
