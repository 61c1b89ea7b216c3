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
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/strtable.h"
#include "scripting/lua_state.h"
#include "scripting/ordinary_scripts.h"
#include "scripting/registry.h"
#include "support.h"
#include "tembric.h"

namespace {

using test_support::on_small_stack;

using test_support::log_capture;

// A track whose process script's execute is the given Lua body (single quotes only), after
// the chunk's own setup.
std::string document(const std::string &name, const std::string &execute, const std::string &setup = "")
{
    return R"({"name": ")" + name + R"(", "tempi": [[0, 1000000]], "process_script": "p",
      "sequences": [{"id": "s", "type": "midi_note", "duration": 4000000, "items": []}],
      "performers": [{"id": "q", "name": "q", "sequences": ["s"], "b": {"n": {"type": "note"}},
                      "graph": [{"value": ["b", "n"]}]}],
      "scripts": {"p": {"type": "lua_str", "data": "local keep, list = {}, {} for i = 1, 4000 do list[i] = i end )" +
           R"(local function again() return (string.gsub('x', 'x', again)) end )" + setup +
           R"( return { execute = function(id, beat) )" + execute + R"( end }"}}})";
}

TEST(ScriptLimitsEngine, HostileProcessScriptsCostTheirScriptOnly)
{
    const struct {
        const char *what;
        const char *execute;
        const char *setup = "";
    } cases[] = {
        {"native recursion", "again()"},
        {"pattern bomb", "string.find(string.rep('a', 20000), string.rep('.-', 40) .. 'b')"},
        {"runaway loop", "while true do end"},
        {"memory growth", "for k = 1, 256 do keep[#keep + 1] = {unpack(list)} end"},
        {"huge error", "assert(false, string.rep('x', 2^22))"},
        // Native work inside single instructions and rows, which the budget once did not see.
        {"concatenation", "local c while true do c = a .. a end", "local a = string.rep('a', 2^21)"},
        {"comparison", "local n = 0 while true do if b < c then n = n + 1 end end",
         "local b = string.rep('a', 2^21) local c = b:sub(2) .. 'b' b = b .. 'a'"},
        {"JSON", "while true do R.json_parse(t) end", "local t = '[' .. string.rep('1,', 2^20) .. '1]'"},
        {"scheduled call of megabytes", "while true do pcall(R.call_script_function, id, s, 'f', 0, {s, s, s}) end",
         "local s = string.rep('s', 2^20)"},
        {"track model", "while true do R.get_track_model(id) end"},
        {"insert far outside", "table.insert({}, -2^31, 1)"},
    };
    for (const auto &c : cases) {
        on_small_stack(256 << 10, [&] {
            log_capture logs;
            tembric_engine *engine = tembric_new();
            ASSERT_NE(engine, nullptr);
            const int hog = tembric_add_track_from_string(engine, document("hog", c.execute, c.setup).c_str());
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

// A track whose loop passes its script marker every other step, and whose process script runs
// every step: each runs the next ordinary workload on every call, so every workload runs to
// its end in both, also in a step where both run, with no limit logged and no function
// switched off. The time ceilings are given room: a busy sanitizer build must not decide it.
TEST(ScriptLimitsEngine, OrdinaryScriptsRunOnEveryPassOfALoop)
{
    constexpr int64_t kStep = 11610;
    const std::string chunk = script_test::ordinary_chunk() + R"lua(
        local names = {}
        for name in pairs(work) do names[#names + 1] = name end
        table.sort(names)
        local turn = {execute = 0, marker = 0}
        local function next_work(hook)
            turn[hook] = turn[hook] % #names + 1
            local name = names[turn[hook]]
            work[name]()
            R.log_info(hook, name)
        end
        return { execute = function() next_work('execute') end, marker = function() next_work('marker') end }
    )lua";
    std::string escaped;
    for (const char c : chunk)
        escaped += c == '"' || c == '\\' ? std::string("\\") + c : c == '\n' ? std::string("\\n") : std::string(1, c);
    const std::string doc = R"({"name": "ordinary", "tempi": [[0, 1000000]], "process_script": "w",
      "markers": [{"id": "m", "type": "script", "offset": 0, "duration": 0, "data": {"script": "w", "function": "marker"}},
                  {"id": "l", "type": "jump", "offset": 0, "duration": )" +
                            std::to_string(2 * kStep) + R"(, "data": {"offset": 0}}],
      "scripts": {"w": {"type": "lua_str", "data": ")" +
                            escaped + R"("}}})";
    const std::string tiny =
        R"({"name": "tiny", "tempi": [[0, 1000000]], "scripts": {"t": {"type": "lua_str", "data": "return {}"}}})";
    log_capture logs;
    tembric_engine *engine = tembric_new();
    ASSERT_NE(engine, nullptr);
    ASSERT_GE(tembric_add_track_from_string(engine, tiny.c_str()), 0); // the language's state
    tq_timeline_script_lang *lang = &engine->scripting.langs[0];
    tq_timeline_script_lang_lua_set_time_ceiling(lang, 60000);
    tq_timeline_script_lang_lua_set_session_time(lang, 120000, 120000);
    const int id = tembric_add_track_from_string(engine, doc.c_str());
    ASSERT_GE(id, 0);
    ASSERT_EQ(tembric_set_track(engine, id), 0);
    tembric_start(engine);
    const int rounds = 2 * (int)std::size(script_test::kOrdinaryScripts);
    for (int k = 1; k <= 2 * rounds + 1; ++k)
        tembric_process(engine, k * kStep);
    tembric_free(engine);
    std::map<std::string, int> ran;
    for (const auto &l : logs.lines()) {
        // The reader's notes on sections the document leaves out aside, nothing warns.
        const bool reader =
            l.func.rfind("tq_timeline_track_model", 0) == 0 || l.func.rfind("tq_timeline_parse", 0) == 0;
        EXPECT_TRUE(reader || l.level == "INFO" || l.level == "DEBUG") << l.text.substr(0, 300);
        for (const auto &w : script_test::kOrdinaryScripts)
            for (const char *hook : {"execute", "marker"})
                if (l.message.find(std::string("\"") + hook + "\"\t\"" + w.name + "\"") != std::string::npos)
                    ++ran[std::string(hook) + " " + w.name];
    }
    for (const auto &w : script_test::kOrdinaryScripts) {
        EXPECT_GE(ran[std::string("execute ") + w.name], 2) << w.name;
        EXPECT_GE(ran[std::string("marker ") + w.name], 2) << w.name;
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
// (seconds), and the track plays on. The budgets are made small, so that a step's bound is far
// from what a busy sanitizer build takes for them; processor time of the thread, so that a
// machine that preempts it does not make the step look long.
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
    tq_timeline_script_lang_lua_set_budget(&engine->scripting.langs[0], 4000000);
    tq_timeline_script_lang_lua_set_step_budget(&engine->scripting.langs[0], 8000000);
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

// A document of sixty scripts whose chunks each spend three quarters of a load's budget (made
// small, so that the count decides): the load spends one load's budget, not sixty: the second
// chunk runs out of it, which ends the loading of scripts, and the track is added with what
// loaded. An update to the same document fails the same way and brings the track's old
// scripts back.
TEST(ScriptLimitsEngine, ALoadAndAnUpdateShareOneBudgetAcrossTheirChunks)
{
    auto doc = [](int count, const std::string &chunk) {
        std::string scripts;
        for (int k = 0; k < count; ++k)
            scripts += std::string(k ? "," : "") + R"("s)" + std::to_string(k) + R"(": {"type": "lua_str", "data": ")" +
                       chunk + R"("})";
        return R"({"name": "many", "tempi": [[0, 1000000]], "scripts": {)" + scripts + "}}";
    };
    const std::string spin = doc(60, "local n = 0 for i = 1, 1.5e6 do n = n + 1 end return {}");
    log_capture logs;
    tembric_engine *engine = tembric_new();
    ASSERT_NE(engine, nullptr);
    ASSERT_GE(tembric_add_track_from_string(engine, doc(1, "return {}").c_str()), 0); // the language's state
    tq_timeline_script_lang_lua_set_load_budget(&engine->scripting.langs[0], 4000000);
    const int id = tembric_add_track_from_string(engine, spin.c_str());
    ASSERT_GE(id, 0);
    EXPECT_EQ(tq_timeline_scripting_get_num_scripts(&engine->scripting), 2);
    int spent = 0;
    for (const auto &l : logs.lines())
        spent += l.level == "ERROR" && l.message.find("the load's script budget is spent") != std::string::npos;
    EXPECT_EQ(spent, 1);

    const int kept = tembric_add_track_from_string(engine, doc(2, "return {f = function() return 1 end}").c_str());
    ASSERT_GE(kept, 0);
    ASSERT_EQ(tq_timeline_scripting_get_num_scripts(&engine->scripting), 4);
    EXPECT_EQ(tembric_track_update(engine, kept, spin.c_str()), TQ_TIMELINE_ERR_SCRIPT);
    const tq_timeline_track *track = tembric_find_track_(engine, kept);
    const int s1 = tq_timeline_strtable_get(&track->script_names, "s1", 2);
    EXPECT_EQ(tq_timeline_scripting_call_function(&engine->scripting, s1, "f", "", 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(tq_timeline_scripting_get_num_scripts(&engine->scripting), 4);
    tembric_free(engine);
}

// Eight script markers at one offset whose functions concatenate megabytes in a loop: one
// step runs them until the step's budget is spent and skips the rest (it once held the
// process lock for a minute).
TEST(ScriptLimitsEngine, MarkersAtOneOffsetShareTheStepsBudget)
{
    std::string markers, functions;
    for (int k = 0; k < 8; ++k) {
        const std::string n = std::to_string(k);
        markers +=
            std::string(k ? "," : "") + R"({"id": "m)" + n +
            R"(", "name": "m", "type": "script", "offset": 0, "duration": 0, "data": {"script": "p", "function": "f)" +
            n + R"("}})";
        functions += "f" + n + " = function() local c while true do c = a .. a end end, ";
    }
    const std::string doc =
        R"({"name": "markers", "tempi": [[0, 1000000]], "markers": [)" + markers +
        R"(], "scripts": {"p": {"type": "lua_str", "data": "local a = string.rep('a', 2^20) return { )" + functions +
        R"( }"}}})";
    log_capture logs;
    tembric_engine *engine = tembric_new();
    ASSERT_NE(engine, nullptr);
    const int id = tembric_add_track_from_string(engine, doc.c_str());
    ASSERT_GE(id, 0);
    ASSERT_EQ(tembric_set_track(engine, id), 0);
    tembric_start(engine);
    tembric_process(engine, 11610);
    tembric_process(engine, 23220);
    tembric_free(engine);
    int ran = 0, skipped = 0;
    for (const auto &l : logs.lines()) {
        ran += l.level == "ERROR" && l.message.find("ran too long") != std::string::npos;
        skipped += l.level == "WARNING" && l.message.find("calls skipped in the last step") != std::string::npos;
    }
    EXPECT_LE(ran, 3);
    EXPECT_EQ(skipped, 1);
}

// What a track's scripts keep in R.globals counts against the track's memory bound while it
// is loaded, through its updates: a chunk that sets a new 1 MB key on every load fails for
// want of memory once the track's bound is full, rather than the keys of earlier loads
// escaping it until every script of the engine starves. What a removed track left there
// counts against the engine's bound, not the next track's. The bound of a track is made
// small (8 MiB) so that the test is quick.
TEST(ScriptLimitsEngine, ATracksGlobalsCountAgainstItsBoundThroughItsUpdates)
{
    const std::string hoard =
        R"({"name": "hoard", "tempi": [[0, 1000000]], "scripts": {"h": {"type": "lua_str", "data": )"
        R"("local n = (R.globals.n or 0) + 1 R.globals.n = n )"
        R"(R.globals['k' .. n] = string.rep('x', 2^20 - 16) .. n return {}"}}})";
    const std::string plain =
        R"({"name": "plain", "tempi": [[0, 1000000]], "scripts": {"p": {"type": "lua_str", "data": )"
        R"("local keep = {} return { f = function() keep[#keep + 1] = string.rep('y', 2^20) .. #keep )"
        R"(return R.osc_encode('/n', 'i', #keep) end }"}}})";
    auto call_plain = [](tembric_engine *engine, int id) {
        const tq_timeline_track *track = tembric_find_track_(engine, id);
        const int p = tq_timeline_strtable_get(&track->script_names, "p", 1);
        return tq_timeline_scripting_call_function(&engine->scripting, p, "f", "", 0, nullptr, 0, nullptr);
    };
    log_capture logs;
    tembric_engine *engine = tembric_new();
    ASSERT_NE(engine, nullptr);
    const int other = tembric_add_track_from_string(engine, plain.c_str());
    ASSERT_GE(other, 0);
    tq_timeline_script_lang *lang = &engine->scripting.langs[0];
    tq_timeline_script_lang_lua_set_group_memory_limit(lang, (size_t)8 << 20);
    const size_t base = tq_timeline_script_lang_lua_memory_used(lang);
    const int id = tembric_add_track_from_string(engine, hoard.c_str());
    ASSERT_GE(id, 0);
    int updated = 0;
    for (int k = 0; k < 30; ++k)
        updated += tembric_track_update(engine, id, hoard.c_str()) == 0;
    EXPECT_GE(updated, 2);
    EXPECT_LT(updated, 8);
    EXPECT_LE(tq_timeline_script_lang_lua_memory_used(lang), base + ((size_t)9 << 20));
    EXPECT_EQ(call_plain(engine, other), 0) << tq_timeline_scripting_get_lang_error_message(&engine->scripting, 0);

    // Removed, the track leaves its keys; a new track has its bound (less what LuaJIT's shared
    // buffers and the garbage of its calls hold at the time) rather than the hoard's leftovers.
    ASSERT_EQ(tembric_remove_track(engine, id), 0);
    const int fresh = tembric_add_track_from_string(engine, plain.c_str());
    ASSERT_GE(fresh, 0);
    int grown = 0;
    while (grown < 20 && call_plain(engine, fresh) == 0)
        ++grown;
    EXPECT_GE(grown, 4);
    EXPECT_LE(grown, 8);
    tembric_free(engine);
    for (const auto &l : logs.lines())
        EXPECT_EQ(l.message.find("lua top"), std::string::npos) << l.text;
}

// R.globals carries values between the scripts of every track for the engine's life: a key
// that one track's chunk set outlives the track, and another track's process script that
// counts it up goes on from where it was.
TEST(ScriptLimitsEngine, GlobalsOutliveTheTrackThatSetThem)
{
    const std::string setter = R"({"name": "a", "tempi": [[0, 1000000]], "scripts": {"a": {"type": "lua_str", "data": )"
                               R"("R.globals.level_score = 10 return {}"}}})";
    const std::string counter =
        R"({"name": "b", "tempi": [[0, 1000000]], "process_script": "p", "scripts": {"p": {"type": "lua_str", )"
        R"("data": "return { execute = function() R.globals.level_score = (R.globals.level_score or 0) + 1 )"
        R"(R.log_info('score', R.globals.level_score) end }"}}})";
    log_capture logs;
    tembric_engine *engine = tembric_new();
    ASSERT_NE(engine, nullptr);
    const int a = tembric_add_track_from_string(engine, setter.c_str());
    const int b = tembric_add_track_from_string(engine, counter.c_str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(tembric_set_track(engine, b), 0);
    tembric_start(engine);
    int64_t t = 0;
    for (int k = 0; k < 3; ++k)
        tembric_process(engine, t += 11610);
    ASSERT_EQ(tembric_remove_track(engine, a), 0);
    for (int k = 0; k < 3; ++k)
        tembric_process(engine, t += 11610);
    tembric_free(engine);
    std::vector<int> scores;
    for (const auto &l : logs.lines())
        if (l.message.find("\"score\"") != std::string::npos)
            scores.push_back(std::atoi(l.message.substr(l.message.rfind('\t') + 1).c_str()));
    EXPECT_EQ(scores, (std::vector<int>{11, 12, 13, 14, 15, 16}));
}

} // namespace
