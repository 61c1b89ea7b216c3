// Instrument loading against decoding alone: a generated instrument of kFiles stereo samples
// (24-bit, kSeconds each, WAV or FLAC, written with libsndfile) loaded by the sampler, next to
// libsndfile decoding the same files. The goal is a load within 1.5x the decode: everything a
// load adds (parsing, the sample store, planar copies) should cost little beside the decoding.
//
// A load keeps every decoded frame, in memory it takes fresh for each file; like with like,
// the decode alone writes every frame into memory of the same size taken the same way
// (BM_DecodeOnly/<format>/1), and BM_LoadOverDecode times the two in turn and reports their
// ratio. For scale, the decode into memory that is reused from file to file and load to load
// (/2), and into one small chunk that stays in the cache (/0), show what fresh memory costs
// on the machine.
//
// Each load starts from an empty sample store (the previous synthesizer is freed first), and
// the files stay in the page cache, so both sides read from memory. The machine may be
// shared: run with --benchmark_repetitions=N and compare the "_min" rows.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

double min_of(const std::vector<double> &v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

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

// One load of the instrument into a fresh synthesizer, freed again (and with it the samples).
bool load_once(const Instrument &ins)
{
    const std::string path = ins.dir + "/inst.sfz";
    tq_sampler *s = tq_sampler_create();
    const bool ok = tq_sampler_load_string(s, path.c_str(), ins.sfz.c_str()) && tq_sampler_get_num_regions(s) == kFiles;
    tq_sampler_free(s);
    return ok;
}

void BM_SamplerLoad(benchmark::State &state)
{
    const Instrument &ins = instrument(state.range(0) != 0);
    for (auto _ : state)
        if (!load_once(ins))
            state.SkipWithError("instrument did not load");
    state.SetLabel(state.range(0) ? "flac" : "wav");
}
BENCHMARK(BM_SamplerLoad)->Arg(0)->Arg(1)->ComputeStatistics("min", min_of)->Unit(benchmark::kMillisecond);

// Memory for n floats as the sample store takes it for a decoded file of that size: mapped
// whole, its pages made present in one call (as huge pages where the system allows).
float *fresh_floats(size_t n)
{
    void *p = mmap(nullptr, n * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    madvise(p, n * sizeof(float), MADV_HUGEPAGE);
    madvise(p, n * sizeof(float), 23); // MADV_POPULATE_WRITE, Linux 5.14 and later
    return (float *)p;
}

enum decode_memory { INTO_CHUNK, INTO_FRESH, INTO_REUSED };
const char *const kMemoryNames[] = {"chunk", "fresh", "reused"};

// Decodes every file of the instrument with libsndfile alone, into memory as `memory` says.
struct decoder_only {
    static constexpr sf_count_t kChunk = 4096;
    const size_t file_floats = (size_t)kRate * kSeconds * 2;
    decode_memory memory;
    std::vector<float> chunk = std::vector<float>((size_t)kChunk * 2), reused;
    explicit decoder_only(decode_memory m) : memory(m), reused(m == INTO_REUSED ? file_floats : 0) {}

    // The frames decoded; -1 when a file could not be opened or held.
    sf_count_t run(const Instrument &ins)
    {
        sf_count_t total = 0;
        for (const std::string &f : ins.files) {
            SF_INFO info{};
            SNDFILE *in = sf_open(f.c_str(), SFM_READ, &info);
            if (!in)
                return -1;
            const size_t floats = (size_t)info.frames * (size_t)info.channels;
            float *whole = memory == INTO_FRESH ? fresh_floats(floats) : reused.data();
            if (memory != INTO_CHUNK && (!whole || floats > file_floats)) {
                sf_close(in);
                return -1;
            }
            // A short read fills the rest of what was asked with zeros: never ask past the end.
            for (sf_count_t n, at = 0; at < info.frames; at += n) {
                const sf_count_t want = info.frames - at < kChunk ? info.frames - at : kChunk;
                n = sf_readf_float(in, memory == INTO_CHUNK ? chunk.data() : whole + (size_t)at * info.channels, want);
                if (n <= 0)
                    break;
                total += n;
            }
            sf_close(in);
            benchmark::DoNotOptimize(whole);
            if (memory == INTO_FRESH)
                munmap(whole, floats * sizeof(float));
        }
        return total;
    }
};

// Args: FLAC (0 or 1), decode_memory.
void BM_DecodeOnly(benchmark::State &state)
{
    const Instrument &ins = instrument(state.range(0) != 0);
    const auto memory = (decode_memory)state.range(1);
    decoder_only d(memory);
    for (auto _ : state) {
        const sf_count_t total = d.run(ins);
        if (total < 0)
            state.SkipWithError("could not decode a file");
        benchmark::DoNotOptimize(total);
    }
    state.SetLabel(std::string(state.range(0) ? "flac" : "wav") + ", into " + kMemoryNames[memory]);
}
BENCHMARK(BM_DecodeOnly)
    ->ArgsProduct({{0, 1}, {INTO_CHUNK, INTO_FRESH, INTO_REUSED}})
    ->ComputeStatistics("min", min_of)
    ->Unit(benchmark::kMillisecond);

// A load and the decode into fresh memory in turn, each iteration both: the ratio of their
// summed times, which a drift of the machine's speed moves far less than two separate runs.
void BM_LoadOverDecode(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    const Instrument &ins = instrument(state.range(0) != 0);
    decoder_only d(INTO_FRESH);
    double load_s = 0.0, decode_s = 0.0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const bool loaded = load_once(ins);
        const auto t1 = clock::now();
        const bool decoded = d.run(ins) >= 0;
        const auto t2 = clock::now();
        if (!loaded || !decoded)
            state.SkipWithError("could not load or decode");
        load_s += std::chrono::duration<double>(t1 - t0).count();
        decode_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["load_over_decode"] = decode_s > 0.0 ? load_s / decode_s : 0.0;
    state.SetLabel(state.range(0) ? "flac" : "wav");
}
BENCHMARK(BM_LoadOverDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
