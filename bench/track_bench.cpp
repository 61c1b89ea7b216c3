// Building a track from a document of 16 performers with 1,000 notes each, against reading
// that document into its model; and resetting and freeing such a track (its record holds an
// 8 MiB note table). Construction is measured apart from reading: each iteration reads a
// fresh model with the timer paused.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/log.h"
#include "model/track_reader.h"

namespace {

const int kPerformers = 16;
const int kNotes = 1000;

std::string make_document()
{
    std::string doc = R"({"id": "bench", "tempi": [[0, 2000000]], "roots": [[0, 0]],)"
                      R"( "scales": [[0, {"octave_length": 12, "degrees": [0, 2, 4, 5, 7, 9, 11]}]],)"
                      R"( "markers": [{"id": "j", "name": "part: all", "type": "jump", "offset": 0,)"
                      R"( "duration": 250000000}], "sequences": [)";
    char buf[256];
    for (int p = 0; p < kPerformers; ++p) {
        snprintf(buf, sizeof buf, R"(%s{"id": "seq%d", "type": "midi_note", "offset": 0, "duration": %lld, "items": [)",
                 p ? ", " : "", p, (long long)kNotes * 250000);
        doc += buf;
        for (int n = 0; n < kNotes; ++n) {
            snprintf(buf, sizeof buf,
                     R"(%s{"type": "midi_note", "offset": %lld, "duration": 200000, "pitch": %d, "velocity": %d})",
                     n ? ", " : "", (long long)n * 250000, 36 + (n * 7 + p) % 48, 40 + n % 80);
            doc += buf;
        }
        doc += "]}";
    }
    doc += R"(], "performers": [)";
    for (int p = 0; p < kPerformers; ++p) {
        snprintf(buf, sizeof buf,
                 R"(%s{"id": "perf%d", "name": "Performer %d", "sequences": ["seq%d"],)"
                 R"( "blocks": {"out": {"type": "note"}}, "graph": [{"value": ["blocks", "out"]}]})",
                 p ? ", " : "", p, p, p);
        doc += buf;
    }
    doc += "]}";
    return doc;
}

const std::string &document()
{
    static const std::string doc = make_document();
    return doc;
}

tq_timeline_track_model *read_model()
{
    tq_timeline_track_model *m = tq_timeline_track_model_new(nullptr);
    if (!m || tq_timeline_track_model_read_string(m, document().c_str()) < 0)
        abort();
    return m;
}

tq_timeline_track *build(tq_timeline_track_model *m)
{
    auto *t = static_cast<tq_timeline_track *>(calloc(1, sizeof(tq_timeline_track)));
    if (!t || tq_timeline_track_init(t, m) < 0)
        abort();
    return t;
}

void release(tq_timeline_track *t)
{
    tq_timeline_track_deinit(t);
    free(t);
}

void BM_TrackRead(benchmark::State &state)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    for (auto _ : state) {
        tq_timeline_track_model *m = read_model();
        state.PauseTiming();
        tq_timeline_track_model_free(m);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TrackRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TrackConstruct(benchmark::State &state)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    for (auto _ : state) {
        state.PauseTiming();
        tq_timeline_track_model *m = read_model();
        state.ResumeTiming();
        tq_timeline_track *t = build(m);
        state.PauseTiming();
        release(t);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TrackConstruct)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TrackFree(benchmark::State &state)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    for (auto _ : state) {
        state.PauseTiming();
        tq_timeline_track *t = build(read_model());
        state.ResumeTiming();
        release(t);
    }
}
BENCHMARK(BM_TrackFree)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TrackReset(benchmark::State &state)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    tq_timeline_track *t = build(read_model());
    for (auto _ : state)
        tembric_reset_track_(t);
    release(t);
}
BENCHMARK(BM_TrackReset)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
