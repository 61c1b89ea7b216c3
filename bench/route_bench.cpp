// The audio side of note events as the band grows: a playing track of 16 or 256 performers,
// each playing one note of half a beat per beat on a channel of its own (one instrumentation
// row per performer, in performer order), at 48 kHz in blocks of 512 frames. The channels have
// no plugins, so what is counted is what the render does with each event before any sound:
// decoding it, finding the performer's channels and queueing the note there.
//
// Instructions per event, counted by callgrind over the render's event scheduling alone:
//   valgrind --tool=callgrind --collect-atstart=no '--toggle-collect=tembric_schedule_events_*'
//       bench/route_bench 16
//   (and again with 256)
// and divide the total Ir by the events the program prints (the events the render took from
// its queue over the counted blocks). Plain, with no argument, it times the same blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int64_t kLoop = 8000000; // microbeats; 8 s at 60 BPM

std::string document(int performers)
{
    std::string seqs, perfs, channels, rows;
    for (int p = 0; p < performers; ++p) {
        const std::string n = std::to_string(p);
        std::string items;
        for (int64_t beat = 0; beat < kLoop; beat += 1000000) {
            if (!items.empty())
                items += ",";
            items += "{\"type\": \"midi_note\", \"offset\": " + std::to_string(beat + p * 3900 % 1000000) +
                     ", \"duration\": 500000, \"pitch\": " + std::to_string(40 + (p * 7 + beat / 1000000 * 5) % 48) +
                     ", \"velocity\": 90}";
        }
        const std::string sep = p ? "," : "";
        seqs += sep + "{\"id\": \"s" + n +
                "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": " + std::to_string(kLoop) +
                ", \"items\": [" + items + "]}";
        perfs += sep + "{\"id\": \"p" + n + "\", \"name\": \"p" + n + "\", \"sequences\": [\"s" + n +
                 "\"], \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}";
        channels += sep + "{\"id\": \"c" + n + "\", \"plugins\": []}";
        rows += sep + "{\"performer\": \"p" + n + "\", \"channels\": [\"c" + n + "\"]}";
    }
    return "{\"name\": \"route\", \"tempi\": [[0, 1000000]], \"sequences\": [" + seqs + "], \"performers\": [" + perfs +
           "], \"audio\": {\"channels\": [" + channels + "]}, \"instrumentation\": [" + rows +
           "], \"markers\": [{\"id\": \"j\", \"type\": \"jump\", \"offset\": 0, \"duration\": " +
           std::to_string(kLoop) + ", \"data\": {\"offset\": 0}}]}";
}

struct playing_engine {
    tembric_engine *e = nullptr;
    std::vector<float> l, r;
    float *bufs[2];
    explicit playing_engine(int performers) : l(kBlock), r(kBlock)
    {
        bufs[0] = l.data();
        bufs[1] = r.data();
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
        e = tembric_new();
        tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, kRate);
        tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, kBlock);
        const int id = tembric_add_track_from_string(e, document(performers).c_str());
        if (id < 0 || tembric_set_track(e, id) < 0)
            abort();
        tembric_start(e);
        // Past the pre-roll and the first beats, into the steady stream.
        for (int64_t k = 0; k < (int64_t)kRate * 2 / kBlock; ++k)
            step_and_render();
    }
    ~playing_engine() { tembric_free(e); }
    int readable() const
    {
        tq_timeline_event_queue *q = &e->render_queue;
        const int n = tq_timeline_event_queue_poll_begin(q);
        tq_timeline_event_queue_poll_end(q, 0);
        return n;
    }
    // The events the render took from its queue.
    int step_and_render()
    {
        tembric_process(e, -1);
        const int before = readable();
        tembric_render_planar(e, kBlock, 2, bufs, kRate);
        return before - readable();
    }
};

// One whole loop of blocks; prints what the count divides by.
int count_events(int performers)
{
    playing_engine p(performers);
    const int64_t blocks = (kLoop / 1000000) * (int64_t)kRate / kBlock;
    int64_t events = 0;
    for (int64_t k = 0; k < blocks; ++k)
        events += p.step_and_render();
    printf("performers %d blocks %lld: Ir / %lld events = instructions per event\n", performers, (long long)blocks,
           (long long)events);
    return 0;
}

void BM_RenderEvents(benchmark::State &state)
{
    playing_engine p((int)state.range(0));
    int64_t events = 0;
    for (auto _ : state)
        events += p.step_and_render();
    state.counters["events"] = benchmark::Counter((double)events, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderEvents)->ArgName("performers")->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && argv[1][0] != '-')
        return count_events(atoi(argv[1]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
