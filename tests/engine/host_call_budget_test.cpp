// What the scripts of one host call may spend together: every hook that a start, a reset, a
// status change, a role change or a removal reaches shares one budget the size of a step's,
// whatever the number of script sinks and whether a step ran before, and the hooks it has no
// budget left for are told in one WARNING line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "scripting/lua_state.h"
#include "scripting/registry.h"
#include "support.h"
#include "tembric.h"

namespace {

using test_support::log_capture;

struct engine_deleter {
    void operator()(tembric_engine *e) const { tembric_free(e); }
};
using engine_ptr = std::unique_ptr<tembric_engine, engine_deleter>;

// A track of n performers, each ending in a script sink that runs a script of its own (so no
// hook is switched off for another sink's calls). Every hook listed counts its call in
// R.globals.n, runs then and spins.
std::string sinks_document(int n, const std::string &hooks, const std::string &then = "")
{
    std::string body;
    for (const char *hook : {"on_reset", "on_event", "on_process"})
        if (hooks.find(hook) != std::string::npos)
            body += std::string(body.empty() ? "" : ", ") + hook +
                    " = function() R.globals.n = (R.globals.n or 0) + 1 " + then + " while true do end end";
    const std::string chunk = "return { " + body + " }";
    std::string performers, scripts;
    for (int k = 0; k < n; ++k) {
        const std::string p = "p" + std::to_string(k), s = "k" + std::to_string(k);
        performers += std::string(k ? ", " : "") + R"({"id": ")" + p + R"(", "name": ")" + p +
                      R"(", "sequences": ["s"], "script": ")" + s +
                      R"(", "blocks": {"out": {"type": "script"}}, "graph": [{"value": ["blocks", "out"]}]})";
        scripts += std::string(k ? ", " : "") + "\"" + s + R"(": {"type": "lua_str", "data": ")" + chunk + "\"}";
    }
    return R"({"name": "sinks", "tempi": [[0, 1000000]],
      "sequences": [{"id": "s", "type": "midi_note", "duration": 4000000, "items": []}],
      "performers": [)" +
           performers + R"(], "scripts": {)" + scripts + "}}";
}

lua_State *lua_of(tembric_engine *e)
{
    return tq_timeline_script_lang_lua_state(&e->scripting.langs[0]);
}

// How many hooks started since the last look (R.globals.n, read and cleared).
int started(tembric_engine *e)
{
    lua_State *L = lua_of(e);
    lua_getglobal(L, "__global");
    lua_getfield(L, -1, "n");
    const int n = (int)lua_tointeger(L, -1);
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setfield(L, -2, "n");
    lua_pop(L, 1);
    return n;
}

int lines_with(const log_capture &log, const char *level, const char *text)
{
    int n = 0;
    for (const auto &l : log.lines())
        n += l.level == level && l.message.find(text) != std::string::npos;
    return n;
}

int status_param(tembric_engine *e, int id)
{
    return tembric_find_param(e, id, "status");
}

constexpr int kSinks = 40;
constexpr int kCallBudget = 200000;
constexpr int kStepBudget = 500000;

// An engine with two tracks of kSinks runaway sinks each, with small budgets so that a call
// that ran every hook on a budget of its own would still be quick: track a holds the track
// role, b is loaded without one.
struct two_tracks {
    engine_ptr e{tembric_new()};
    int a = -1, b = -1;

    void load(const std::string &hooks)
    {
        const std::string doc = sinks_document(kSinks, hooks);
        a = tembric_add_track_from_string(e.get(), doc.c_str());
        b = tembric_add_track_from_string(e.get(), doc.c_str());
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        tq_timeline_script_lang *lang = &e->scripting.langs[0];
        tq_timeline_script_lang_lua_set_budget(lang, kCallBudget);
        tq_timeline_script_lang_lua_set_step_budget(lang, kStepBudget);
        ASSERT_EQ(tembric_set_track(e.get(), a), 0);
        started(e.get());
    }
};

// Each host call runs forty or eighty runaway hooks: on one budget each, every one of them
// would start. Sharing one budget of two and a half calls, two run out of their own budget,
// the third out of what is left, and the rest are not made; one WARNING line counts them.
TEST(HostCallBudget, EveryHookOfOneCallDrawsOnOneBudget)
{
    const struct {
        const char *what;
        const char *hooks;
        std::function<void(two_tracks &)> setup; // before the call; may run hooks itself
        std::function<void(two_tracks &)> call;
        int reached; // hooks the call reaches
    } cases[] = {
        {"first start", "on_reset", nullptr, [](two_tracks &t) { tembric_start(t.e.get()); }, kSinks},
        {"status set to play", "on_reset", nullptr,
         [](two_tracks &t) { tembric_set_param_int(t.e.get(), t.a, status_param(t.e.get(), t.a), 1); }, kSinks},
        {"reset of every track", "on_reset", nullptr, [](two_tracks &t) { tembric_reset(t.e.get()); }, 2 * kSinks},
        {"reset of one track", "on_reset", nullptr, [](two_tracks &t) { tembric_reset_track(t.e.get(), t.b); }, kSinks},
        {"stop by status", "on_event", [](two_tracks &t) { tembric_start(t.e.get()); },
         [](two_tracks &t) { tembric_set_param_int(t.e.get(), t.a, status_param(t.e.get(), t.a), 0); }, kSinks},
        {"role given to another track", "on_event", [](two_tracks &t) { tembric_start(t.e.get()); },
         [](two_tracks &t) { tembric_set_track(t.e.get(), t.b); }, kSinks},
        {"role given through the engine parameter", "on_event", [](two_tracks &t) { tembric_start(t.e.get()); },
         [](two_tracks &t) {
             tembric_set_param_int(t.e.get(), -1, tembric_find_param(t.e.get(), -1, "current_track"), t.b);
         },
         kSinks},
        {"role left empty", "on_event", [](two_tracks &t) { tembric_start(t.e.get()); },
         [](two_tracks &t) { tembric_unset_track(t.e.get()); }, kSinks},
        {"playing track removed", "on_event", [](two_tracks &t) { tembric_start(t.e.get()); },
         [](two_tracks &t) { tembric_remove_track(t.e.get(), t.a); }, kSinks},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        two_tracks t;
        t.load(c.hooks);
        if (c.setup) {
            c.setup(t);
            started(t.e.get());
        }
        log_capture log(TQ_LOG_LEVEL_WARNING);
        c.call(t);
        EXPECT_EQ(started(t.e.get()), 3);
        const std::string skipped = std::to_string(c.reached - 3) + " calls skipped in ";
        EXPECT_EQ(lines_with(log, "WARNING", skipped.c_str()), 1);
        EXPECT_EQ(lines_with(log, "WARNING", "calls skipped"), 1);
    }
}

} // namespace

// A host call after a step that spent its budget has a budget of its own: its hooks are not
// refused for what the step spent.
TEST(HostCallBudget, AHostCallAfterASpentStepHasItsOwnBudget)
{
    two_tracks t;
    t.load("on_reset on_process");
    tembric_start(t.e.get());
    EXPECT_EQ(started(t.e.get()), 3);
    tembric_process(t.e.get(), 11610);
    EXPECT_EQ(started(t.e.get()), 3);
    log_capture log(TQ_LOG_LEVEL_WARNING);
    EXPECT_EQ(tembric_reset_track(t.e.get(), t.a), 0);
    EXPECT_EQ(started(t.e.get()), 3);
    EXPECT_EQ(lines_with(log, "WARNING", "37 calls skipped in "), 1);
}

// A hook that calls back into the engine gets no fresh budget: the hooks of another track
// that its R.reset_track reaches run inside its own call, and the host call's budget goes on
// counting. Each of the three hooks made starts one of the other track's, which spins out
// the rest of its call.
TEST(HostCallBudget, AHookCallingBackIntoTheEngineGetsNoFreshBudget)
{
    engine_ptr e(tembric_new());
    const int other = tembric_add_track_from_string(e.get(), sinks_document(kSinks, "on_reset").c_str());
    const std::string again = "R.reset_track(" + std::to_string(other) + ")";
    const int id = tembric_add_track_from_string(e.get(), sinks_document(kSinks, "on_reset", again).c_str());
    ASSERT_GE(other, 0);
    ASSERT_GE(id, 0);
    tq_timeline_script_lang_lua_set_budget(&e->scripting.langs[0], kCallBudget);
    tq_timeline_script_lang_lua_set_step_budget(&e->scripting.langs[0], kStepBudget);
    log_capture log(TQ_LOG_LEVEL_WARNING);
    EXPECT_EQ(tembric_reset_track(e.get(), id), 0);
    EXPECT_EQ(started(e.get()), 6);
    EXPECT_EQ(lines_with(log, "WARNING", "37 calls skipped in tembric_reset_track"), 1);
    EXPECT_EQ(lines_with(log, "WARNING", "calls skipped"), 1);
}

// The hostile document at full size with the default budgets: a thousand script sinks, each
// of its own script, whose on_reset (or on_event, which a stop's "/alloff" reaches) spins.
// The host's first start, and the stop, each hold the thread well under a second (a budget
// each made that minutes), say once how many hooks were not called, and the engine plays on.
TEST(HostCallBudget, AThousandRunawayHooksCostOneBudget)
{
    constexpr int kMany = 1000;
    for (const char *hook : {"on_reset", "on_event"}) {
        SCOPED_TRACE(hook);
        engine_ptr e(tembric_new());
        // Loading a thousand scripts is given room: the load's own budget must not decide
        // how many hooks there are (a busy sanitizer build spends its time).
        const int lua = tq_timeline_scripting_find_lang(&e->scripting, "lua");
        ASSERT_EQ(tq_timeline_scripting_enable_lang(&e->scripting, lua), 0);
        tq_timeline_script_lang_lua_set_load_budget(&e->scripting.langs[lua], INT32_MAX);
        tq_timeline_script_lang_lua_set_session_time(&e->scripting.langs[lua], 0, 600000);
        const std::string doc = sinks_document(kMany, hook);
        const int id = tembric_add_track_from_string(e.get(), doc.c_str());
        ASSERT_GE(id, 0);
        ASSERT_EQ(tembric_set_track(e.get(), id), 0);
        log_capture log(TQ_LOG_LEVEL_WARNING);
        double start = test_support::thread_seconds();
        tembric_start(e.get());
        const double first = test_support::thread_seconds() - start;
        double worst = 0;
        for (int64_t time = 11610; time <= 200000; time += 11610) {
            start = test_support::thread_seconds();
            EXPECT_GE(tembric_process(e.get(), time), 0);
            worst = std::max(worst, test_support::thread_seconds() - start);
        }
        start = test_support::thread_seconds();
        EXPECT_EQ(tembric_set_param_int(e.get(), id, status_param(e.get(), id), 0), 0);
        const double stop = test_support::thread_seconds() - start;
        EXPECT_LT(first, 1.0);
        EXPECT_LT(stop, 1.0);
        EXPECT_LT(worst, 0.5);
        // Two hooks ran: the first out of its own budget, the second out of what it left.
        EXPECT_EQ(lines_with(log, "WARNING", "998 calls skipped in "), 1);
        EXPECT_EQ(lines_with(log, "WARNING", "calls skipped"), 1);
        int64_t beat = 0;
        EXPECT_EQ(tembric_get_param_int(e.get(), id, tembric_find_param(e.get(), id, "current_beat"), &beat), 0);
        EXPECT_GT(beat, 0);
    }
}
