// Sampler render cost in nanoseconds per voice per output frame: N voices of a looped
// one-second sample at 48 kHz, rendered in blocks of 512, at quality 1 (linear), 2 (cubic)
// and 3 (the shortest windowed sinc, which also band-limits the notes pitched up).
//
// A synthesizer holds 64 voices, so N voices are N / 64 synthesizers each playing 64 notes.
// The machine may be shared: run with --benchmark_repetitions=N and read the "_min" rows.
//
// BM_SamplerRenderFiltered: the same voices through a resonant low-pass. Mono voices are
// filtered once and panned after the filter: under callgrind (below, 256 1 1 1) 25.1
// instructions per voice-frame, 50.2 when each panned side was filtered; stereo samples
// (256 1 2 1) 41.3, 51.9 before the filter's loop ran in three-operand instructions.
//
// Counted: under callgrind, with the arguments voices, quality, channels and optionally 1 for
// filtered voices, the program starts the voices, then renders a fixed run of blocks with
// collection on only inside the render calls, and prints how many voice-frames that was:
//
//   valgrind --tool=callgrind --collect-atstart=no build/release/bench/sampler_bench 256 1 1
//   valgrind --tool=callgrind --collect-atstart=no build/release/bench/sampler_bench 256 1 1 1
//
// The demo's render cost, in instructions per audio second: the Ir collected inside
// tembric_render_interleaved over 20 seconds of the demo, divided by 20 (40.3 M on this
// machine before mono voices were filtered once, 30.5 M after):
//
//   valgrind --tool=callgrind --toggle-collect=tembric_render_interleaved build/tembric_demo -q -s 20 -o d.wav
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TQ_SAMPLER_BENCH_CALLGRIND 1
#endif

#include "audio/sampler.h"

namespace {

constexpr int kBlock = 512;
constexpr int kRate = 48000;

// A one-second sample of a few partials, written once per run; mono or stereo.
std::string sample_path(int channels)
{
    static std::string paths[3];
    std::string &path = paths[channels];
    if (!path.empty())
        return path;
    path = "/tmp/tq_sampler_bench_" + std::to_string((long)getpid()) + "_" + std::to_string(channels) + ".wav";
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<float> data((size_t)kRate * channels);
    for (int i = 0; i < kRate; i++)
        for (int c = 0; c < channels; c++) {
            const double t = (double)i / kRate;
            data[(size_t)i * channels + c] =
                (float)(0.5 * sin(2 * M_PI * 220.0 * t) + 0.25 * sin(2 * M_PI * (661.0 + c) * t));
        }
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f || sf_writef_float(f, data.data(), kRate) != kRate) {
        if (f)
            sf_close(f);
        path.clear();
        return path;
    }
    sf_close(f);
    return path;
}

struct SampleFiles {
    ~SampleFiles()
    {
        for (int c = 1; c <= 2; c++)
            unlink(
                ("/tmp/tq_sampler_bench_" + std::to_string((long)getpid()) + "_" + std::to_string(c) + ".wav").c_str());
    }
} g_sample_files;

double min_of(const std::vector<double> &v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

void free_all(std::vector<tq_sampler *> &samplers)
{
    for (tq_sampler *sp : samplers)
        tq_sampler_free(sp);
    samplers.clear();
}

// The synthesizers of `voices` voices, each voice started by a first block; empty with the
// reason in *error when they cannot be made.
std::vector<tq_sampler *> start_voices(int voices, int quality, int channels, bool filtered, const char **error)
{
    std::vector<tq_sampler *> samplers;
    const std::string path = sample_path(channels);
    if (path.empty()) {
        *error = "could not write the sample";
        return samplers;
    }
    const std::string text = "<region> sample=" + path +
                             " pitch_keycenter=60 loop_mode=loop_continuous loop_start=1000 loop_end=46999" +
                             (filtered ? " cutoff=2000 resonance=3 pan=30" : "");
    const int synths = (voices + TQ_SAMPLER_MAX_VOICES - 1) / TQ_SAMPLER_MAX_VOICES;
    for (int s = 0; s < synths; s++) {
        tq_sampler *sp = tq_sampler_create();
        // Set before the load, which builds a sinc quality's tables.
        if (sp)
            tq_sampler_set_sample_quality(sp, TQ_SAMPLER_MODE_LIVE, quality);
        if (!sp || !tq_sampler_load_string(sp, "/tmp/bench.sfz", text.c_str())) {
            tq_sampler_free(sp);
            free_all(samplers);
            *error = "could not load the instrument";
            return samplers;
        }
        tq_sampler_set_sample_rate(sp, (float)kRate);
        tq_sampler_set_block_size(sp, kBlock);
        // Notes a fifth either side of the keycenter, so steps range over about 0.67..1.5.
        const int here = std::min(TQ_SAMPLER_MAX_VOICES, voices - s * TQ_SAMPLER_MAX_VOICES);
        for (int v = 0; v < here; v++)
            tq_sampler_note_on(sp, v % kBlock, 53 + (v * 7 + s) % 15, 0.8f);
        samplers.push_back(sp);
    }
    std::vector<float> left(kBlock), right(kBlock);
    float *buffers[2] = {left.data(), right.data()};
    for (tq_sampler *sp : samplers)
        tq_sampler_render(sp, buffers, 2, kBlock); // starts every voice
    int sounding = 0;
    for (tq_sampler *sp : samplers)
        sounding += tq_sampler_get_active_voices(sp);
    if (sounding != voices) {
        free_all(samplers);
        *error = "not every voice is sounding";
    }
    return samplers;
}

// Args: voices, quality, sample channels.
void render_voices(benchmark::State &state, bool filtered)
{
    const int voices = (int)state.range(0);
    const char *error = nullptr;
    std::vector<tq_sampler *> samplers =
        start_voices(voices, (int)state.range(1), (int)state.range(2), filtered, &error);
    if (samplers.empty()) {
        state.SkipWithError(error);
        return;
    }
    std::vector<float> left(kBlock), right(kBlock);
    float *buffers[2] = {left.data(), right.data()};
    for (auto _ : state) {
        for (tq_sampler *sp : samplers) {
            tq_sampler_render(sp, buffers, 2, kBlock);
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
        benchmark::ClobberMemory();
    }
    // CPU seconds per voice per frame, shown with its SI prefix (ns).
    state.counters["per_voice_frame"] = benchmark::Counter(
        (double)voices * kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    free_all(samplers);
}

void BM_SamplerRender(benchmark::State &state)
{
    render_voices(state, false);
}

void BM_SamplerRenderFiltered(benchmark::State &state)
{
    render_voices(state, true);
}

#ifdef TQ_SAMPLER_BENCH_CALLGRIND
// The steady state only: the first block (which starts the voices) is not counted.
int count_under_callgrind(int voices, int quality, int channels, bool filtered)
{
    const char *error = nullptr;
    std::vector<tq_sampler *> samplers = start_voices(voices, quality, channels, filtered, &error);
    if (samplers.empty()) {
        fprintf(stderr, "sampler_bench: %s\n", error);
        return 1;
    }
    constexpr int kCountedBlocks = 20;
    std::vector<float> left(kBlock), right(kBlock);
    float *buffers[2] = {left.data(), right.data()};
    for (int k = 0; k < kCountedBlocks; k++)
        for (tq_sampler *sp : samplers) {
            CALLGRIND_TOGGLE_COLLECT;
            tq_sampler_render(sp, buffers, 2, kBlock);
            CALLGRIND_TOGGLE_COLLECT;
        }
    free_all(samplers);
    printf("voice-frames rendered while collecting: %lld\n", (long long)kCountedBlocks * kBlock * voices);
    return 0;
}
#endif

} // namespace

BENCHMARK(BM_SamplerRender)
    ->ArgNames({"voices", "quality", "channels"})
    ->ArgsProduct({{64, 256, 1024}, {1, 2, 3}, {1, 2}})
    ->ComputeStatistics("min", min_of)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplerRenderFiltered)
    ->ArgNames({"voices", "quality", "channels"})
    ->ArgsProduct({{64, 256}, {1}, {1, 2}})
    ->ComputeStatistics("min", min_of)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
#ifdef TQ_SAMPLER_BENCH_CALLGRIND
    if (RUNNING_ON_VALGRIND) {
        if (argc != 4 && argc != 5) {
            fprintf(stderr, "under callgrind: sampler_bench VOICES QUALITY CHANNELS [FILTERED]\n");
            return 1;
        }
        return count_under_callgrind(atoi(argv[1]), atoi(argv[2]), atoi(argv[3]), argc == 5 && atoi(argv[4]) != 0);
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
