// Documents that load the script side of the engine, timed through the public header (the
// figures that matter here are wall-clock: how long adding the track takes and how long the
// longest process step holds the control thread).
//
//   script_chain_bench chain [blocks] [steps]
//       one performer whose graph lists that many script blocks, each passing its events on,
//       playing a note every eighth of a beat at 120 BPM;
//   script_chain_bench runaway [scripts] [steps]
//       a track with that many controls, each with its own script whose execute never ends,
//       all moving (so every step calls every one of them).
//
// Each prints the time to add the track, the worst step and the mean step over the steps
// (11,610 microseconds apart, 512 frames at 44.1 kHz). Profile with
//   perf record -g bench/script_chain_bench chain 1000 200
// or, for instruction counts, valgrind --tool=callgrind on a smaller chain.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "tembric.h"

namespace {

std::string list(int n, const std::string &(*item)(int, std::string &))
{
    std::string out, scratch;
    for (int k = 0; k < n; ++k) {
        if (k > 0)
            out += ",";
        out += item(k, scratch);
    }
    return out;
}

std::string chain_document(int blocks, int notes)
{
    const std::string items = list(notes, [](int k, std::string &s) -> const std::string & {
        s = R"({"type": "midi_note", "offset": )" + std::to_string(k * 125000) + R"(, "duration": 100000, "pitch": )" +
            std::to_string(48 + k % 24) + R"(, "velocity": 100})";
        return s;
    });
    const std::string sinks = list(blocks, [](int k, std::string &s) -> const std::string & {
        s = "\"s" + std::to_string(k) + R"(": {"type": "script"})";
        return s;
    });
    const std::string graph = list(blocks, [](int k, std::string &s) -> const std::string & {
        s = R"({"value": ["b", "s)" + std::to_string(k) + R"("]})";
        return s;
    });
    return R"({"name": "chain", "tempi": [[0, 2000000]], "sequences": [{"id": "s", "type": "midi_note", "offset": 0,
      "duration": )" +
           std::to_string(notes * 125000) + R"(, "items": [)" + items +
           R"(]}], "performers": [{"id": "p", "name": "p", "sequences": ["s"], "script": "pass", "b": {)" + sinks +
           R"(}, "graph": [)" + graph + R"(]}], "scripts": {"pass": {"type": "lua_str",
      "data": "return { on_event = function(i, s, d, e) return e end }"}}})";
}

std::string runaway_document(int scripts)
{
    const std::string controls = list(scripts, [](int k, std::string &s) -> const std::string & {
        s = R"({"name": "c)" + std::to_string(k) + R"(", "script": "r)" + std::to_string(k) +
            R"(", "value": 0, "lag": 0.9999})";
        return s;
    });
    const std::string bodies = list(scripts, [](int k, std::string &s) -> const std::string & {
        s = "\"r" + std::to_string(k) +
            R"(": {"type": "lua_str", "data": "return { execute = function() while true do end end }"})";
        return s;
    });
    return R"({"name": "runaway", "tempi": [[0, 2000000]], "controls": [)" + controls + R"(], "scripts": {)" + bodies +
           "}}";
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char **argv)
{
    const bool runaway = argc > 1 && strcmp(argv[1], "runaway") == 0;
    const int count = argc > 2 ? atoi(argv[2]) : runaway ? 100 : 1000;
    const int steps = argc > 3 ? atoi(argv[3]) : 200;
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    const std::string doc = runaway ? runaway_document(count) : chain_document(count, 64);
    tembric_engine *engine = tembric_new();
    if (engine == nullptr)
        return 1;
    const auto start = std::chrono::steady_clock::now();
    const int id = tembric_add_track_from_string(engine, doc.c_str());
    const double add = seconds_since(start);
    if (id < 0) {
        fprintf(stderr, "the track was not added: %d\n", id);
        tembric_free(engine);
        return 1;
    }
    tembric_set_track(engine, id);
    tembric_start(engine);
    for (int k = 0; runaway && k < count; ++k)
        tembric_set_control_value(engine, id, k, 1.0);
    double worst = 0, total = 0;
    for (int k = 1; k <= steps; ++k) {
        const auto t = std::chrono::steady_clock::now();
        tembric_process(engine, (int64_t)k * 11610);
        const double s = seconds_since(t);
        worst = s > worst ? s : worst;
        total += s;
    }
    printf("%s of %d: add %.3f s, worst step %.1f ms, mean %.2f ms over %d steps\n", runaway ? "runaway" : "chain",
           count, add, worst * 1e3, total / steps * 1e3, steps);
    tembric_free(engine);
    return 0;
}
