// Instrument loading against decoding alone: a generated instrument of kFiles stereo samples
// (24-bit, kSeconds each, WAV or FLAC, written with libsndfile) loaded by the sampler, next to
// libsndfile decoding the same files into one reused buffer. The goal is a load within 1.5x
// the decode: everything a load adds (parsing, the sample store, planar copies, first touch
// of the sample memory) should cost little beside the decoding itself.
//
// Each load starts from an empty sample store (the previous synthesizer is freed first), and
// the files stay in the page cache, so both sides read from memory. The machine may be
// shared: run with --benchmark_repetitions=N and compare the "_min" rows.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/sampler.h"

namespace {

constexpr int kFiles = 12;
constexpr int kRate = 48000;
constexpr int kSeconds = 4;

struct Instrument {
    std::string dir;
    std::string sfz;
    std::vector<std::string> files;
};

// Writes the files of one format once per run; the SFZ text maps one file per key.
const Instrument &instrument(bool flac)
{
    static Instrument made[2];
    Instrument &ins = made[flac ? 1 : 0];
    if (!ins.dir.empty())
        return ins;
    ins.dir = "/tmp/tq_sampler_load_bench_" + std::to_string((long)getpid()) + (flac ? "_flac" : "_wav");
    std::filesystem::create_directories(ins.dir);
    const long frames = (long)kRate * kSeconds;
    std::vector<float> data((size_t)frames * 2);
    for (int f = 0; f < kFiles; f++) {
        const double hz = 110.0 * std::pow(2.0, f / 12.0);
        for (long i = 0; i < frames; i++) {
            const double t = (double)i / kRate, decay = std::exp(-t);
            for (int c = 0; c < 2; c++)
                data[(size_t)i * 2 + c] = (float)(0.4 * decay * std::sin(2 * M_PI * (hz + c) * t) +
                                                  0.1 * decay * std::sin(2 * M_PI * 3.01 * hz * t));
        }
        std::string name = "s";
        name += std::to_string(f);
        name += flac ? ".flac" : ".wav";
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = (flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
        SNDFILE *out = sf_open((ins.dir + "/" + name).c_str(), SFM_WRITE, &info);
        if (!out)
            continue;
        sf_writef_float(out, data.data(), frames);
        sf_close(out);
        ins.files.push_back(ins.dir + "/" + name);
        ins.sfz += "<region> key=" + std::to_string(48 + f) + " sample=" + name + "\n";
    }
    return ins;
}

struct Cleanup {
    ~Cleanup()
    {
        std::error_code ec;
        for (const char *kind : {"_wav", "_flac"})
            std::filesystem::remove_all("/tmp/tq_sampler_load_bench_" + std::to_string((long)getpid()) + kind, ec);
    }
} g_cleanup;

void BM_SamplerLoad(benchmark::State &state)
{
    const Instrument &ins = instrument(state.range(0) != 0);
    const std::string path = ins.dir + "/inst.sfz";
    for (auto _ : state) {
        tq_sampler *s = tq_sampler_create();
        if (!tq_sampler_load_string(s, path.c_str(), ins.sfz.c_str()) || tq_sampler_get_num_regions(s) != kFiles)
            state.SkipWithError("instrument did not load");
        tq_sampler_free(s);
    }
    state.SetLabel(state.range(0) ? "flac" : "wav");
}
BENCHMARK(BM_SamplerLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeOnly(benchmark::State &state)
{
    const Instrument &ins = instrument(state.range(0) != 0);
    std::vector<float> chunk((size_t)4096 * 2);
    for (auto _ : state) {
        sf_count_t total = 0;
        for (const std::string &f : ins.files) {
            SF_INFO info{};
            SNDFILE *in = sf_open(f.c_str(), SFM_READ, &info);
            if (!in) {
                state.SkipWithError("could not open a file");
                break;
            }
            for (sf_count_t n; (n = sf_readf_float(in, chunk.data(), 4096)) > 0;)
                total += n;
            sf_close(in);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetLabel(state.range(0) ? "flac" : "wav");
}
BENCHMARK(BM_DecodeOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
