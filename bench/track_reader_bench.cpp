// Reading a large track document against parsing the same text with cJSON alone: 16
// performers whose sequences hold 10,000 note items each. The reader's cost beyond the bare
// parse is what it spends building the model; the ratio of the two is printed at the end.
// Each runs for a few seconds: a single cold run mostly measures the first touch of fresh
// heap pages.
#include <benchmark/benchmark.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "model/track_model.h"
#include "model/track_reader.h"

namespace {

const int kPerformers = 16;
const int kNotesPerPerformer = 10000;

std::string make_document()
{
    std::string doc = R"({"id": "bench", "format_version": "1.0.0", "tempi": [[0, 2000000]], "roots": [[0, 0]],)"
                      R"( "scales": [[0, {"octave_length": 12, "degrees": [0, 2, 4, 5, 7, 9, 11]}]], "tunings": [],)"
                      R"( "sequences": [)";
    char buf[256];
    for (int p = 0; p < kPerformers; p++) {
        snprintf(buf, sizeof buf, R"(%s{"id": "seq%d", "type": "midi_note", "offset": 0, "duration": %lld, "items": [)",
                 p ? ", " : "", p, (long long)kNotesPerPerformer * 250000);
        doc += buf;
        for (int n = 0; n < kNotesPerPerformer; n++) {
            snprintf(buf, sizeof buf,
                     R"(%s{"type": "midi_note", "offset": %lld, "duration": 200000, "pitch": %d, "velocity": %d,)"
                     R"( "channel": 0, "scale": "Dorian"})",
                     n ? ", " : "", (long long)n * 250000, 36 + (n * 7 + p) % 48, 40 + n % 80);
            doc += buf;
        }
        doc += "]}";
    }
    doc += R"(], "performers": [)";
    for (int p = 0; p < kPerformers; p++) {
        snprintf(buf, sizeof buf,
                 R"(%s{"id": "perf%d", "name": "Performer %d", "type": "sequence", "sequences": ["seq%d"],)"
                 R"( "blocks": {"out": {"type": "note"}}, "graph": [{"value": ["blocks", "out"]}]})",
                 p ? ", " : "", p, p, p);
        doc += buf;
    }
    doc += R"(], "controls": [], "media": [], "markers": []})";
    return doc;
}

const std::string &document()
{
    static const std::string doc = make_document();
    return doc;
}

void BM_TrackReader(benchmark::State &state)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    const std::string &doc = document();
    for (auto _ : state) {
        tq_timeline_track_model model;
        tq_timeline_track_model_init(&model);
        if (tq_timeline_track_model_read_string(&model, doc.c_str()) != 0)
            state.SkipWithError("the generated document did not read");
        benchmark::DoNotOptimize(model.sequences.data);
        tq_timeline_track_model_deinit(&model);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_TrackReader)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_CJsonParseOnly(benchmark::State &state)
{
    const std::string &doc = document();
    for (auto _ : state) {
        cJSON *tree = cJSON_Parse(doc.c_str());
        if (!tree)
            state.SkipWithError("the generated document did not parse");
        benchmark::DoNotOptimize(tree);
        cJSON_Delete(tree);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_CJsonParseOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Shows the usual console table and keeps each benchmark's time per iteration.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto reader = reporter.times.find("BM_TrackReader");
    const auto parse = reporter.times.find("BM_CJsonParseOnly");
    if (reader != reporter.times.end() && parse != reporter.times.end() && parse->second > 0)
        printf("document: %zu bytes, %d performers x %d notes; reader / cJSON parse alone = %.2f\n", document().size(),
               kPerformers, kNotesPerPerformer, reader->second / parse->second);
    return 0;
}
