// The whole render of a playing track of 256 performers at 48 kHz in blocks of 512 frames,
// one sampler voice each, each performer on a channel of its own with a send to a plate reverb
// aux channel, as a large track is laid out. A track holds at most 256 channels, the aux
// channel among them, so the last two performers share one; and the aux channel takes 32 of
// the sends, the rest play dry. The figure is the cost per voice-frame: one render call covers
// 256 voices x 512 frames.
//
// The instrument is one region of either kind: "sine", a generator (a 512-frame cycle that
// every voice wraps many times per block), or "mono" and "stereo", a two-second 44.1 kHz
// sample looped over its last 1.5 seconds, as sampled instruments sustain.
//
// Timed: BM_MixRender256/<kind> (ns_per_voice_frame). Counted: under callgrind the program
// renders a fixed run of blocks with collection on only inside the render calls and prints
// how many voice-frames that was; the instructions per voice-frame are the collected total
// over it (the kind is the argument, sine when none is given):
//
//   valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=/tmp/mix.out
//            build/release/bench/mix_render_bench [sine|mono|stereo]
//   callgrind_annotate /tmp/mix.out | grep 'PROGRAM TOTALS'
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TQ_MIX_BENCH_CALLGRIND 1
#endif

#include "audio/audio_context.h"
#include "audio/sampler.h"
#include "audio/sampler_plugin.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr int kPerformers = 256;
constexpr int kChannels = TQ_AUDIO_CONTEXT_MAX_CHANNELS - 1; // and the aux channel
constexpr int kBlock = 512;
constexpr double kRate = 48000.0;
// Half a second, so that every voice and the reverb's tail are going before anything counts.
constexpr int kWarmBlocks = 47;
constexpr int kCountedBlocks = 20;

// Every performer holds one note for far longer than any run, so that exactly one voice per
// performer sounds throughout; the notes start a little apart and spread over four octaves.
std::string document()
{
    std::string seqs, perfs, channels, rows;
    for (int p = 0; p < kPerformers; ++p) {
        const std::string n = std::to_string(p);
        seqs += "{\"id\": \"s" + n + "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 400000000," +
                " \"items\": [{\"type\": \"midi_note\", \"offset\": " + std::to_string(p * 1000) +
                ", \"duration\": 300000000, \"pitch\": " + std::to_string(36 + (p * 7) % 48) + ", \"velocity\": 90}]},";
        perfs += "{\"id\": \"p" + n + "\", \"name\": \"p" + n + "\", \"sequences\": [\"s" + n +
                 "\"], \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]},";
        if (p < kChannels)
            channels += "{\"id\": \"c" + n +
                        "\", \"volume\": -24, \"plugins\": [{\"name\": \"sfizz\", \"id\": \"kit\"}]," +
                        std::string(" \"sends\": [{\"aux\": \"r\", \"volume\": -6}]},");
        rows +=
            "{\"performer\": \"p" + n + "\", \"channels\": [\"c" + std::to_string(std::min(p, kChannels - 1)) + "\"]},";
    }
    seqs.pop_back();
    perfs.pop_back();
    channels.pop_back();
    rows.pop_back();
    return "{\"name\": \"mix\", \"tempi\": [[0, 1000000]],"
           " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}}],"
           " \"sequences\": [" +
           seqs + "], \"performers\": [" + perfs + "], \"instrumentation\": [" + rows +
           "], \"audio\": {\"channels\": [" + channels +
           "], \"aux_channels\": [{\"id\": \"r\", \"plugins\": [{\"name\": \"tembric_reverb\","
           " \"config\": {\"dry\": 0, \"wet\": 100, \"decay\": 60}}]}]}}";
}

enum region_kind { KIND_SINE, KIND_MONO, KIND_STEREO };
const char *const kKindNames[] = {"sine", "mono", "stereo"};

// The sample of the sampled kinds: two seconds of a few partials at 44.1 kHz, written once per
// run and removed at exit.
struct sample_file {
    std::string path[2];
    const std::string &get(int channels)
    {
        std::string &p = path[channels - 1];
        if (!p.empty())
            return p;
        p = "/tmp/tq_mix_render_bench_" + std::to_string((long)getpid()) + "_" + std::to_string(channels) + ".wav";
        constexpr int kSampleRate = 44100, kFrames = 2 * kSampleRate;
        SF_INFO info{};
        info.samplerate = kSampleRate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        std::vector<float> data((size_t)kFrames * channels);
        for (int i = 0; i < kFrames; i++)
            for (int c = 0; c < channels; c++) {
                const double t = (double)i / kSampleRate;
                data[(size_t)i * channels + c] =
                    (float)(0.5 * sin(2 * M_PI * 261.6 * t) + 0.2 * sin(2 * M_PI * (784.9 + c) * t));
            }
        SNDFILE *f = sf_open(p.c_str(), SFM_WRITE, &info);
        if (!f || sf_writef_float(f, data.data(), kFrames) != kFrames) {
            fprintf(stderr, "mix_render_bench: could not write %s\n", p.c_str());
            abort();
        }
        sf_close(f);
        return p;
    }
    ~sample_file()
    {
        for (const std::string &p : path)
            if (!p.empty())
                unlink(p.c_str());
    }
} g_sample;

std::string instrument(region_kind kind)
{
    if (kind == KIND_SINE)
        return "<region> sample=*sine ampeg_release=0.1";
    return "<region> sample=" + g_sample.get(kind == KIND_STEREO ? 2 : 1) +
           " loop_mode=loop_continuous loop_start=22050 loop_end=88199 ampeg_release=0.1";
}

struct playing_engine {
    tembric_engine *e = nullptr;
    std::vector<float> l = std::vector<float>(kBlock), r = std::vector<float>(kBlock);
    float *bufs[2] = {l.data(), r.data()};
    explicit playing_engine(region_kind kind)
    {
        // The aux channel takes fewer sends than there are performers: its warning is expected.
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
        e = tembric_new();
        tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, kRate);
        tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, kBlock);
        const int id = tembric_add_track_from_string(e, document().c_str());
        const std::string sfz = instrument(kind);
        if (id < 0 || tembric_set_asset_data(e, id, "kit", "sfz", sfz.c_str(), (int)sfz.size()) < 0 ||
            tembric_set_track(e, id) < 0) {
            fprintf(stderr, "mix_render_bench: the track did not load\n");
            abort();
        }
        tembric_start(e);
        for (int k = 0; k < kWarmBlocks; ++k) {
            tembric_process(e, -1);
            render();
        }
        // The figure divides by the voices: they must all be sounding.
        if (voices(id) != kPerformers) {
            fprintf(stderr, "mix_render_bench: %d voices sound, not %d\n", voices(id), kPerformers);
            abort();
        }
    }
    int voices(int id) const
    {
        tq_audio_context *ctx = &tembric_find_track_(e, id)->audio_context;
        int n = 0;
        for (int c = 0; c < ctx->channel_count; ++c)
            for (int j = 0; j < ctx->channels[c].plugin_count; ++j)
                if (strcmp(ctx->channels[c].plugins[j]->unit.name, "sfizz") == 0)
                    n += tq_sampler_get_active_voices(tq_audio_sfizz_get_synth(
                        reinterpret_cast<const tq_audio_sfizz_plugin *>(ctx->channels[c].plugins[j])));
        return n;
    }
    ~playing_engine() { tembric_free(e); }
    playing_engine(const playing_engine &) = delete;
    playing_engine &operator=(const playing_engine &) = delete;
    int render() { return tembric_render_planar(e, kBlock, 2, bufs, kRate); }
};

void BM_MixRender256(benchmark::State &state)
{
    playing_engine p((region_kind)state.range(0));
    state.SetLabel(kKindNames[state.range(0)]);
    for (auto _ : state) {
        state.PauseTiming();
        tembric_process(p.e, -1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(p.render());
    }
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        (double)state.iterations() * kBlock * kPerformers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixRender256)->DenseRange(KIND_SINE, KIND_STEREO)->Unit(benchmark::kMicrosecond);

#ifdef TQ_MIX_BENCH_CALLGRIND
// Collection is toggled on around each render call only: the process steps between them are
// not counted.
int count_under_callgrind(region_kind kind)
{
    playing_engine p(kind);
    for (int k = 0; k < kCountedBlocks; ++k) {
        tembric_process(p.e, -1);
        CALLGRIND_TOGGLE_COLLECT;
        const int rc = p.render();
        CALLGRIND_TOGGLE_COLLECT;
        if (rc < 0) {
            fprintf(stderr, "mix_render_bench: render failed: %d\n", rc);
            return 1;
        }
    }
    printf("%s: voice-frames rendered while collecting: %lld\n", kKindNames[kind],
           (long long)kCountedBlocks * kBlock * kPerformers);
    return 0;
}
#endif

} // namespace

int main(int argc, char **argv)
{
#ifdef TQ_MIX_BENCH_CALLGRIND
    if (RUNNING_ON_VALGRIND) {
        for (int k = KIND_SINE; k <= KIND_STEREO; k++)
            if (argc < 2 || strcmp(argv[1], kKindNames[k]) == 0)
                return count_under_callgrind((region_kind)k);
        fprintf(stderr, "mix_render_bench: unknown kind %s (sine, mono or stereo)\n", argv[1]);
        return 1;
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
