// Loading a track (tembric_add_track_from_string) against parsing the same bytes with
// cJSON_Parse alone, for a document of about 52 KB and one of about 1.4 MB (see
// load_document.h).
//
// Plain, it prints per track: the CPU time of a parse and of a load side by side (the
// thread's own CPU time, which other programs on the machine do not inflate as they do the
// wall clock) and their ratio, the page faults a load takes, and the resident memory a loaded
// track keeps before it ever plays: as loaded, and with its instrument and audio file
// delivered. Run it plain:
//   build/release/bench/load_bench Under callgrind it counts
// instructions: with a size and an operation it collects only around those calls, e.g.
//   valgrind --tool=callgrind --collect-atstart=no build/release/bench/load_bench small parse
//   valgrind --tool=callgrind --collect-atstart=no build/release/bench/load_bench small load
// and the totals divided by the calls it reports are the figures per track. "kept" parses
// as "parse" does but keeps every tree until the end, as loaded tracks keep theirs: its
// allocations then come from fresh memory, which costs the allocator more than memory the
// previous tree just gave back.
#include <cjson/cJSON.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/load_document.h"
#include "foundation/log.h"
#include "tembric.h"

namespace {

struct size_case {
    const char *name;
    int notes;
    int tracks; // tracks loaded into one engine per measurement
};

const size_case kSizes[] = {{"small", bench::kSmallNotes, 16}, {"large", bench::kLargeNotes, 4}};

tembric_engine *new_engine()
{
    tembric_engine *e = tembric_new();
    if (!e)
        abort();
    tembric_set_param_float(e, -1, tembric_find_param(e, -1, "sample_rate"), 48000.0);
    tembric_set_param_int(e, -1, tembric_find_param(e, -1, "block_size"), 512);
    return e;
}

// cJSON_Parse of the document count times; each tree is deleted outside the count, at once
// or (keep) after the last parse.
void parse(const std::string &doc, int count, bool collect, bool keep = false)
{
    std::vector<cJSON *> kept;
    for (int k = 0; k < count; ++k) {
        if (collect)
            CALLGRIND_TOGGLE_COLLECT;
        cJSON *json = cJSON_Parse(doc.c_str());
        if (collect)
            CALLGRIND_TOGGLE_COLLECT;
        if (!json)
            abort();
        if (keep)
            kept.push_back(json);
        else
            cJSON_Delete(json);
    }
    for (cJSON *json : kept)
        cJSON_Delete(json);
}

// count tracks of the document loaded into one engine.
void load(tembric_engine *e, const std::string &doc, int count, bool collect)
{
    for (int k = 0; k < count; ++k) {
        if (collect)
            CALLGRIND_TOGGLE_COLLECT;
        const int id = tembric_add_track_from_string(e, doc.c_str());
        if (collect)
            CALLGRIND_TOGGLE_COLLECT;
        if (id < 0)
            abort();
    }
}

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Delivers the document's two assets to every track loaded so far: the instrument and a
// second of a stereo WAV.
void deliver(tembric_engine *e, int count)
{
    static const char sfz[] = "<region> sample=*sine ampeg_release=0.2";
    static const std::vector<char> wav = bench::sine_wav();
    for (int id = 0; id < count; ++id)
        if (tembric_set_asset_data(e, id, "kit", "sfz", sfz, (int)sizeof sfz - 1) < 0 ||
            tembric_set_asset_data(e, id, "loop", "audio", wav.data(), (int)wav.size()) < 0)
            abort();
}

int counted(const size_case &s, const char *op)
{
    const std::string doc = bench::track_document(s.notes);
    if (strcmp(op, "parse") == 0 || strcmp(op, "kept") == 0) {
        parse(doc, s.tracks, true, strcmp(op, "kept") == 0);
    } else if (strcmp(op, "load") == 0) {
        tembric_engine *e = new_engine();
        load(e, doc, s.tracks, true);
        tembric_free(e);
    } else {
        fprintf(stderr, "unknown operation %s (parse, kept or load)\n", op);
        return 2;
    }
    printf("%s %s: %d calls on %zu bytes collected\n", s.name, op, s.tracks, doc.size());
    return 0;
}

void timed(const size_case &s)
{
    const std::string doc = bench::track_document(s.notes);
    // A first round warms the allocator and the caches for both.
    parse(doc, 2, false);
    // The machine may be shared: each figure is the least of a few rounds, parses and loads
    // taking turns, each round of loads on an engine of its own.
    constexpr int kRounds = 5;
    double parse_us = 1e300, load_us = 1e300;
    long faults = 0, rss = 0, rss_assets = 0;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = cpu_seconds();
        parse(doc, s.tracks, false);
        parse_us = std::min(parse_us, (cpu_seconds() - t0) * 1e6 / s.tracks);

        tembric_engine *e = new_engine();
        // What the parses, the document's making and the last round freed goes back to the
        // system first, so that the loads' memory is counted as it is brought in rather than
        // found in the heap.
        malloc_trim(0);
        const long rss0 = bench::resident_kb(), faults0 = bench::minor_faults();
        t0 = cpu_seconds();
        load(e, doc, s.tracks, false);
        load_us = std::min(load_us, (cpu_seconds() - t0) * 1e6 / s.tracks);
        faults = bench::minor_faults() - faults0;
        rss = bench::resident_kb() - rss0;
        deliver(e, s.tracks);
        rss_assets = bench::resident_kb() - rss0;
        tembric_free(e);
    }
    printf(
        "%-5s %8zu bytes  CPU: parse %8.1f us  load %8.1f us (%.2fx)  %5.0f faults  %6.0f KB a track, %6.0f KB "
        "with its assets\n",
        s.name, doc.size(), parse_us, load_us, load_us / parse_us, (double)faults / s.tracks, (double)rss / s.tracks,
        (double)rss_assets / s.tracks);
}

} // namespace

int main(int argc, char **argv)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR);
    if (argc >= 3) {
        for (const size_case &s : kSizes)
            if (strcmp(argv[1], s.name) == 0)
                return counted(s, argv[2]);
        fprintf(stderr, "unknown size %s (small or large)\n", argv[1]);
        return 2;
    }
    for (const size_case &s : kSizes)
        timed(s);
    return 0;
}
