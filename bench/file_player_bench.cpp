// File player render cost per output frame at 48 kHz: a looped stereo 44.1 kHz file once per
// resample quality (0 best, 1 medium, 2 fastest sinc); a 48 kHz file, which plays without
// conversion; and files at the highest rates the player accepts, at the best quality. Also
// the control side's cost of readying a converter for a render rate the file is not at.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "audio/file_player.h"

namespace {

// Five seconds (at most a million frames) of a chord at `rate`, as a 16-bit WAV in memory.
std::vector<char> make_file(int rate, int channels)
{
    char path[] = "/tmp/tq_playbuf_benchXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path, SFM_WRITE, &info);
    std::vector<char> bytes;
    if (f) {
        const long frames = std::min(5L * rate, 1000000L);
        std::vector<float> buf((size_t)frames * (size_t)channels);
        for (long i = 0; i < frames; ++i) {
            const double t = (double)i / (double)rate;
            for (int c = 0; c < channels; ++c)
                buf[(size_t)i * (size_t)channels + (size_t)c] =
                    (float)(0.3 * std::sin(2 * M_PI * (220 + 57 * c) * t) + 0.2 * std::sin(2 * M_PI * 330 * t));
        }
        sf_writef_float(f, buf.data(), frames);
        sf_close(f);
        if (FILE *in = fopen(path, "rb")) {
            char chunk[65536];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
                bytes.insert(bytes.end(), chunk, chunk + n);
            fclose(in);
        }
    }
    remove(path);
    return bytes;
}

const std::vector<char> &file_at(int rate, int channels)
{
    static std::map<std::pair<int, int>, std::vector<char>> files;
    auto it = files.find({rate, channels});
    if (it == files.end())
        it = files.emplace(std::make_pair(rate, channels), make_file(rate, channels)).first;
    return it->second;
}

void play(benchmark::State &state, int rate, int channels, int quality)
{
    const std::vector<char> &file = file_at(rate, channels);
    const uint32_t block = 512;
    tq_audio_playbuf player;
    tq_audio_playbuf_init(&player);
    if (file.empty() || tq_audio_playbuf_load(&player, file.data(), (uint32_t)file.size(), quality, 1.0, 4.0) != 0) {
        state.SkipWithError("could not load the fixture");
        tq_audio_plugin_deinit(&player.plugin);
        return;
    }
    tq_timeline_component_set_param_bool(&player.plugin.unit.component, TQ_AUDIO_PLAYBUF_PARAM_LOOP, true);
    tq_audio_unit_send_note_on(&player.plugin.unit, 0, 0, 60, 100);
    std::vector<float> left(block), right(block);
    float *buffers[2] = {left.data(), right.data()};
    for (auto _ : state) {
        tq_audio_unit_render(&player.plugin.unit, block, 2, buffers, 48000.0);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    state.counters["ns_per_frame"] = benchmark::Counter((double)state.iterations() * block,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(src_get_name(player.converter));
    tq_audio_plugin_deinit(&player.plugin);
}

void BM_FilePlayerLoopResampled(benchmark::State &state)
{
    play(state, 44100, 2, (int)state.range(0));
}
BENCHMARK(BM_FilePlayerLoopResampled)->Arg(0)->Arg(1)->Arg(2);

// File rate equal to the output rate: no conversion is needed, whatever the quality.
void BM_FilePlayerLoopRatioOne(benchmark::State &state)
{
    play(state, 48000, 2, 0);
}
BENCHMARK(BM_FilePlayerLoopRatioOne);

// High file rates at the best quality: args are the rate and the channel count.
void BM_FilePlayerHighRate(benchmark::State &state)
{
    play(state, (int)state.range(0), (int)state.range(1), 0);
}
BENCHMARK(BM_FilePlayerHighRate)->Args({192000, 2})->Args({384000, 2})->Args({96000, 8})->Args({48000, 16});

// A converter made for renders at 48 kHz of a stereo 44.1 kHz file at the graph's rate, and
// brought into memory, once per resample quality: what a role change or the first step after
// a render at a new rate spends on the control side for each such file.
void BM_FilePlayerConverterReady(benchmark::State &state)
{
    const std::vector<char> &file = file_at(44100, 2);
    for (auto _ : state) {
        state.PauseTiming();
        tq_audio_playbuf player;
        tq_audio_playbuf_init(&player);
        player.plugin.unit.sample_rate = 44100.0;
        const int loaded =
            tq_audio_playbuf_load(&player, file.data(), (uint32_t)file.size(), (int)state.range(0), 0, 0);
        state.ResumeTiming();
        if (loaded == 0)
            tq_audio_playbuf_prepare_rate(&player, 48000.0);
        state.PauseTiming();
        if (loaded != 0 || !player.resampler)
            state.SkipWithError("no converter was made");
        tq_audio_plugin_deinit(&player.plugin);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FilePlayerConverterReady)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
