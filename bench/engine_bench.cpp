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

#include "engine/engine_internal.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr int kPerformers = 16;
constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

std::string document()
{
    std::string seqs, perfs, channels, rows;
    for (int p = 0; p < kPerformers; ++p) {
        const std::string n = std::to_string(p);
        std::string items;
        for (int k = 0; k < 32; ++k) {
            if (k)
                items += ",";
            items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * 125000 + p * 3000) +
                     ", \"duration\": 100000, \"pitch\": " + std::to_string(40 + (p * 7 + k * 5) % 48) +
                     ", \"velocity\": 90}";
        }
        seqs += "{\"id\": \"s" + n + "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000, \"items\": [" +
                items + "]},";
        perfs += "{\"id\": \"p" + n + "\", \"name\": \"p" + n + "\", \"sequences\": [\"s" + n +
                 "\"], \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]},";
        channels += "{\"id\": \"c" + n + "\", \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]," +
                    std::string(" \"sends\": [{\"aux\": \"r\"}]},");
        rows += "{\"performer\": \"p" + n + "\", \"channels\": [\"c" + n + "\"]},";
    }
    seqs +=
        "{\"id\": \"a\", \"type\": \"audio_source\", \"offset\": 0, \"items\": [{\"type\": \"audio_source\","
        " \"id\": \"loop\", \"offset\": 0, \"duration\": 4000000}]}";
    perfs +=
        "{\"id\": \"f\", \"name\": \"f\", \"sequences\": [\"a\"], \"b\": {\"k\": {\"type\": \"audio\"}},"
        " \"graph\": [{\"value\": [\"b\", \"k\"]}]}";
    channels += "{\"id\": \"f\", \"plugins\": [{\"name\": \"playbuf\", \"id\": \"loop\"}]}";
    rows += "{\"performer\": \"f\", \"channels\": [\"f\"]}";
    return "{\"name\": \"bench\", \"tempi\": [[0, 1000000]],"
           " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}},"
           " {\"id\": \"loop\", \"type\": \"audio\", \"data\": {\"uri\": \"loop.wav\"}}],"
           " \"sequences\": [" +
           seqs + "], \"performers\": [" + perfs +
           "],"
           " \"markers\": [{\"id\": \"j\", \"type\": \"jump\", \"offset\": 0, \"duration\": 4000000,"
           " \"data\": {\"offset\": 0}}], \"instrumentation\": [" +
           rows +
           "],"
           " \"audio\": {\"channels\": [" +
           channels +
           "],"
           " \"aux_channels\": [{\"id\": \"r\", \"plugins\": [{\"name\": \"tembric_reverb\"}]}]}}";
}

void put_tag(std::vector<char> &out, const char *tag)
{
    for (const char *c = tag; *c; ++c)
        out.push_back(*c);
}

void put_le(std::vector<char> &out, uint32_t v, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        out.push_back((char)((v >> (8 * k)) & 0xff));
}

// Five seconds of a stereo 16-bit sine at rate as WAV bytes (a file at another rate than
// 48 kHz goes through the player's sample-rate converter, at the track's default quality).
std::vector<char> wav(uint32_t rate)
{
    const uint32_t frames = rate * 5, channels = 2, bytes = frames * channels * 2;
    std::vector<char> out;
    put_tag(out, "RIFF");
    put_le(out, 36 + bytes, 4);
    put_tag(out, "WAVEfmt ");
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, channels, 2);
    put_le(out, rate, 4);
    put_le(out, rate * channels * 2, 4);
    put_le(out, channels * 2, 2);
    put_le(out, 16, 2);
    put_tag(out, "data");
    put_le(out, bytes, 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const int16_t s = (int16_t)(8000.0 * std::sin(2.0 * M_PI * 220.0 * i / rate));
        for (uint32_t c = 0; c < channels; ++c)
            put_le(out, (uint16_t)s, 2);
    }
    return out;
}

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
        const int id = tembric_add_track_from_string(e, document().c_str());
        const char sfz[] = "<region> sample=*sine ampeg_release=0.2";
        const std::vector<char> loop = wav(file_rate);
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
