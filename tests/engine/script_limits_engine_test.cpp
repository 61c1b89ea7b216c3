// Hostile process scripts through the public header, on a host thread with a 256 KB stack:
// native recursion, a pattern bomb, a runaway loop and memory growth each cost their
// script only. Every run ends normally, no step holds the thread for long, and the theme's
// well-behaved script keeps running beside the hog.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/strtable.h"
#include "scripting/registry.h"
#include "support.h"
#include "tembric.h"

namespace {

using test_support::on_small_stack;

using test_support::log_capture;

// A track whose process script's execute is the given Lua body (single quotes only).
std::string document(const std::string &name, const std::string &execute)
{
    return R"({"name": ")" + name + R"(", "tempi": [[0, 1000000]], "process_script": "p",
      "sequences": [{"id": "s", "type": "midi_note", "duration": 4000000, "items": []}],
      "performers": [{"id": "q", "name": "q", "sequences": ["s"], "b": {"n": {"type": "note"}},
                      "graph": [{"value": ["b", "n"]}]}],
      "scripts": {"p": {"type": "lua_str", "data": "local keep, list = {}, {} for i = 1, 4000 do list[i] = i end )" +
           R"(local function again() return (string.gsub('x', 'x', again)) end )" +
           R"(return { execute = function(id, beat) )" + execute + R"( end }"}}})";
}

TEST(ScriptLimitsEngine, HostileProcessScriptsCostTheirScriptOnly)
{
    const struct {
        const char *what;
        const char *execute;
    } cases[] = {
        {"native recursion", "again()"},
        {"pattern bomb", "string.find(string.rep('a', 20000), string.rep('.-', 40) .. 'b')"},
        {"runaway loop", "while true do end"},
        {"memory growth", "for k = 1, 256 do keep[#keep + 1] = {unpack(list)} end"},
        {"huge error", "assert(false, string.rep('x', 2^22))"},
    };
    for (const auto &c : cases) {
        on_small_stack(256 << 10, [&] {
            log_capture logs;
            tembric_engine *engine = tembric_new();
            ASSERT_NE(engine, nullptr);
            const int hog = tembric_add_track_from_string(engine, document("hog", c.execute).c_str());
            const int good =
                tembric_add_track_from_string(engine, document("good", "R.log_info('alive', beat)").c_str());
            ASSERT_GE(hog, 0) << c.what;
            ASSERT_GE(good, 0) << c.what;
            ASSERT_EQ(tembric_set_track(engine, hog), 0);
            ASSERT_EQ(tembric_set_theme(engine, good), 0);
            tembric_start(engine);
            double worst = 0;
            const double begin = test_support::thread_seconds();
            for (int64_t t = 11610; t <= 1000000; t += 11610) {
                const double start = test_support::thread_seconds();
                tembric_process(engine, t);
                worst = std::max(worst, test_support::thread_seconds() - start);
            }
            const double total = test_support::thread_seconds() - begin;
            tembric_free(engine);
            EXPECT_LT(worst, 2.0) << c.what;
            EXPECT_LT(total, 10.0) << c.what;
            int alive = 0;
            for (const auto &l : logs.lines())
                alive += l.message.find("\"alive\"") != std::string::npos;
            EXPECT_GE(alive, 80) << c.what;
        });
    }
}

// A 1 MB name given to the rows that name functions and parameters comes back cut in their
// errors (and costs the call its bytes, not the time of a budget).
TEST(ScriptLimitsEngine, HugeNamesAreCutInRowErrors)
{
    const std::string doc =
        R"({"name": "cut", "tempi": [[0, 1000000]], "process_script": "p",
      "scripts": {"p": {"type": "lua_str", "data": "local big = string.rep('x', 2^20) )"
        R"(local function short(f, ...) local ok, e = pcall(f, ...) assert(not ok and #e < 1200, #e) end )"
        R"(return { execute = function(id) short(R.call_script_function, id, 'p', big, 0, {}) )"
        R"(short(R.get_engine_param, big) short(R.set_engine_param, big, 1) )"
        R"(R.log_info('cut names') end }"}}})";
    log_capture logs;
    tembric_engine *engine = tembric_new();
    ASSERT_NE(engine, nullptr);
    const int id = tembric_add_track_from_string(engine, doc.c_str());
    ASSERT_GE(id, 0);
    ASSERT_EQ(tembric_set_track(engine, id), 0);
    tembric_start(engine);
    tembric_process(engine, 11610);
    tembric_free(engine);
    int cut = 0;
    for (const auto &l : logs.lines()) {
        cut += l.message.find("cut names") != std::string::npos;
        EXPECT_EQ(l.level == "ERROR", false) << l.message.substr(0, 300);
    }
    EXPECT_EQ(cut, 1);
}

// The scripts of one track share one memory limit, and another track's scripts keep theirs:
// what fits in a track's 64 MiB fails past it whichever of the track's scripts asks, and the
// other track still grows.
TEST(ScriptLimitsEngine, ATracksScriptsShareOneMemoryLimit)
{
    const std::string grow =
        "local keep, list = {}, {} for i = 1, 4000 do list[i] = i end "
        "return { grow = function() for k = 1, 60 do keep[#keep + 1] = {unpack(list)} end end }";
    const std::string doc =
        R"({"name": "two", "tempi": [[0, 1000000]], "scripts": {"a": {"type": "lua_str", "data": ")" + grow +
        R"("}, "b": {"type": "lua_str", "data": ")" + grow + R"("}}})";
    tembric_engine *engine = tembric_new();
    ASSERT_NE(engine, nullptr);
    const int first = tembric_add_track_from_string(engine, doc.c_str());
    const int second = tembric_add_track_from_string(engine, doc.c_str());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    auto call = [&](int track_id, const char *script) {
        const tq_timeline_track *track = tembric_find_track_(engine, track_id);
        const int id = tq_timeline_strtable_get(&track->script_names, script, 1);
        return tq_timeline_scripting_call_function(&engine->scripting, id, "grow", "", 0, nullptr, 0, nullptr);
    };
    auto error = [&] { return std::string(tq_timeline_scripting_get_lang_error_message(&engine->scripting, 0)); };
    // Growths of about 1.9 MiB each (within a call's budget, which charges what it allocates),
    // by both scripts in turn: thirty-four fit in the track's 64 MiB, not the sixty-eight
    // that two limits of their own would hold.
    int grown = 0;
    while (grown < 80 && call(first, grown % 2 ? "b" : "a") == 0)
        ++grown;
    EXPECT_EQ(grown, 34);
    EXPECT_NE(error().find("not enough memory"), std::string::npos) << error();
    EXPECT_EQ(call(second, "b"), 0) << error();
    tembric_free(engine);
}

// A hundred control scripts that never end, all moving: one step spends the step's script
// budget on the first of them and refuses the rest, rather than a call's budget each
// (seconds), and the track plays on. Processor time of the thread, so a busy machine does not
// make the step look long.
TEST(ScriptLimitsEngine, ManyRunawayScriptsShareOneStepBudget)
{
    std::string controls, bodies;
    for (int k = 0; k < 100; ++k) {
        const std::string n = std::to_string(k);
        if (k > 0) {
            controls += ",";
            bodies += ",";
        }
        controls += R"({"name": "c)" + n + R"(", "script": "r)" + n + R"(", "value": 0, "lag": 0.9999})";
        bodies +=
            R"("r)" + n + R"(": {"type": "lua_str", "data": "return { execute = function() while true do end end }"})";
    }
    const std::string doc = R"({"name": "runaway", "tempi": [[0, 2000000]], "controls": [)" + controls +
                            R"(], "scripts": {)" + bodies + "}}";
    log_capture logs;
    tembric_engine *engine = tembric_new();
    ASSERT_NE(engine, nullptr);
    const int id = tembric_add_track_from_string(engine, doc.c_str());
    ASSERT_GE(id, 0);
    ASSERT_EQ(tembric_set_track(engine, id), 0);
    tembric_start(engine);
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ(tembric_set_control_value(engine, id, k, 1.0), 0);
    double worst = 0;
    for (int k = 1; k <= 10; ++k) {
        const double t0 = test_support::thread_seconds();
        tembric_process(engine, (int64_t)k * 11610);
        worst = std::max(worst, test_support::thread_seconds() - t0);
    }
    tembric_free(engine);
    EXPECT_LT(worst, 0.5);
    int skipped = 0;
    for (const auto &l : logs.lines())
        skipped += l.level == "WARNING" && l.message.find("skipped") != std::string::npos;
    EXPECT_GE(skipped, 1);
}

} // namespace
