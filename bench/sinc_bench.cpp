// The sampler's interpolating inner loop alone, in nanoseconds per voice per output frame:
// 15 voices reading a one-second sample at steps a fifth either side of 1 (about 0.67..1.5,
// so the sinc kernels stretched for pitched-up notes are met too), into a stereo output in
// blocks of 512 frames, at constant gain. Quality 1 is linear, 2 cubic, 3 the shortest
// windowed sinc, 5 a longer one; avx2 0 keeps every form to SSE2. Compare sinc with cubic
// row by row (same channels, same avx2).
//
//   build/bench/sinc_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The machine may be shared: read the "_min" rows.
//
// Counted: under callgrind, with the arguments quality, channels and avx2, the program renders
// a fixed run of blocks with collection on only inside the inner loop, and prints how many
// voice-frames that was:
//
//   valgrind --tool=callgrind --collect-atstart=no build/bench/sinc_bench 3 1 1
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TQ_SINC_BENCH_CALLGRIND 1
#endif

#include "audio/sampler_interp.h"

namespace {

constexpr int kBlock = 512;
constexpr int kFrames = 48000;
constexpr int kGuard = 64; // more than any kernel reads either side
constexpr int kVoices = 15;

// One channel of a few partials, with silent guards either side.
std::vector<float> channel(int c)
{
    std::vector<float> data(kFrames + 2 * kGuard, 0.0f);
    for (int i = 0; i < kFrames; i++) {
        const double t = (double)i / kFrames;
        data[kGuard + i] = (float)(0.5 * sin(2 * M_PI * 220.0 * t) + 0.25 * sin(2 * M_PI * (661.0 + c) * t));
    }
    return data;
}

struct Voices {
    int quality;
    bool stereo;
    std::vector<float> l = channel(0), r = channel(1);
    double pos[kVoices], inc[kVoices];
    std::vector<float> outl = std::vector<float>(kBlock), outr = std::vector<float>(kBlock);

    Voices(int q, bool s) : quality(q), stereo(s)
    {
        for (int v = 0; v < kVoices; v++) {
            inc[v] = std::exp2((double)(v - 7) / 12.0);
            pos[v] = 100.0 + 997.3 * v;
        }
    }

    // One block of every voice; a voice near the sample's end starts over.
    void block()
    {
        for (int v = 0; v < kVoices; v++) {
            tq_sampler_interp_run(quality, l.data() + kGuard, r.data() + kGuard, stereo, pos[v], inc[v], 0.5f, 0.0f,
                                  0.7f, 0.6f, outl.data(), outr.data(), kBlock, nullptr);
            pos[v] += inc[v] * kBlock;
            if (pos[v] + inc[v] * kBlock + 1.0 >= (double)kFrames)
                pos[v] = 100.0 + v;
        }
    }
};

double min_of(const std::vector<double> &v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Args: quality, sample channels, whether AVX2 may be used.
void BM_Interp(benchmark::State &state)
{
    const int quality = (int)state.range(0);
    if (!tq_sampler_interp_prepare(quality)) {
        state.SkipWithError("no kernel tables");
        return;
    }
    const bool avx2 = state.range(2) != 0;
    if (tq_sampler_interp_allow_avx2(avx2) != avx2) {
        state.SkipWithError("this processor has no AVX2 and FMA");
        tq_sampler_interp_allow_avx2(true);
        return;
    }
    Voices v(quality, state.range(1) == 2);
    for (auto _ : state) {
        v.block();
        benchmark::DoNotOptimize(v.outl.data());
        benchmark::DoNotOptimize(v.outr.data());
        benchmark::ClobberMemory();
    }
    tq_sampler_interp_allow_avx2(true);
    // CPU seconds per voice per frame, shown with its SI prefix (ns).
    state.counters["per_voice_frame"] = benchmark::Counter(
        (double)kVoices * kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

#ifdef TQ_SINC_BENCH_CALLGRIND
int count_under_callgrind(int quality, int channels, bool avx2)
{
    if (!tq_sampler_interp_prepare(quality) || tq_sampler_interp_allow_avx2(avx2) != avx2) {
        fprintf(stderr, "sinc_bench: quality %d with avx2 %d cannot run here\n", quality, (int)avx2);
        return 1;
    }
    constexpr int kCountedBlocks = 40;
    Voices v(quality, channels == 2);
    v.block(); // the first touch of the tables and the data is not counted
    for (int k = 0; k < kCountedBlocks; k++) {
        CALLGRIND_TOGGLE_COLLECT;
        v.block();
        CALLGRIND_TOGGLE_COLLECT;
    }
    printf("voice-frames rendered while collecting: %lld\n", (long long)kCountedBlocks * kBlock * kVoices);
    return 0;
}
#endif

} // namespace

// Cubic and sinc of the same form side by side.
BENCHMARK(BM_Interp)
    ->ArgNames({"quality", "channels", "avx2"})
    ->ArgsProduct({{1, 2, 3, 5}, {1, 2}, {1, 0}})
    ->ComputeStatistics("min", min_of)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
#ifdef TQ_SINC_BENCH_CALLGRIND
    if (RUNNING_ON_VALGRIND) {
        if (argc != 4) {
            fprintf(stderr, "under callgrind: sinc_bench QUALITY CHANNELS AVX2\n");
            return 1;
        }
        return count_under_callgrind(atoi(argv[1]), atoi(argv[2]), atoi(argv[3]) != 0);
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
