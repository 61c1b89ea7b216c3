// File player render cost per output frame: a looped stereo 44.1 kHz file played at 48 kHz,
// once per resample quality (0 best, 1 medium, 2 fastest sinc).
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/file_player.h"

namespace {

// Five seconds of a stereo chord at 44.1 kHz as a 16-bit WAV, in memory.
std::vector<char> make_file()
{
    char path[] = "/tmp/tq_playbuf_benchXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path, SFM_WRITE, &info);
    std::vector<char> bytes;
    if (f) {
        const long frames = 5 * 44100;
        std::vector<float> buf((size_t)frames * 2);
        for (long i = 0; i < frames; ++i) {
            const double t = (double)i / 44100.0;
            buf[(size_t)i * 2] = (float)(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 330 * t));
            buf[(size_t)i * 2 + 1] = (float)(0.3 * std::sin(2 * M_PI * 277 * t) + 0.2 * std::sin(2 * M_PI * 440 * t));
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

void BM_FilePlayerLoopResampled(benchmark::State &state)
{
    static const std::vector<char> file = make_file();
    const int quality = (int)state.range(0);
    const uint32_t block = 512;
    tq_audio_playbuf player;
    tq_audio_playbuf_init(&player);
    if (file.empty() ||
        tq_audio_playbuf_load(&player, file.data(), (uint32_t)file.size(), quality, 1.0, 4.0) != 0) {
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
BENCHMARK(BM_FilePlayerLoopResampled)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
