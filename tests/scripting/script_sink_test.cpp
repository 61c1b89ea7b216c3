// The script sink against a real Lua state: pass-through, on_event and on_process, the ten
// functions a script is given, the parameters on_ready declares, and what hostile or broken
// scripts cost (a status and a log line, never the sink's memory or the caller's stack).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/strtable.h"
#include "scripting/registry.h"
#include "scripting/script_sink.h"
#include "scripting/script_util.h"
#include "scripting/scripting_internal.h"
#include "support.h"
#include "timeline/context_util.h"

using ctx_test::addresses;
using ctx_test::msg;
using ctx_test::osc_event;
using ctx_test::vi;
using test_support::log_capture;

namespace {

// The script text around a body that defines fields of T.
std::string script(const std::string &body)
{
    // T is a chunk-local table returned as the chunk's value, so script("") gives a script that
    // defines no hooks, which the pass-through tests rely on.
    return "local T = {}\n" + body + "\nreturn T\n";
}

// A registry with Lua enabled and what a track gives its script sinks: its script names, the
// engine clock and its model.
struct ScriptSink : script_test::lua_registry {
    // Maps script name to id and is filled only by load_named. A sink looks its script name up
    // here when made ready, so a name never entered, like "missing" below, makes ready fail.
    tq_timeline_strtable names{};
    // What T.get_engine_beat and T.get_engine_time report, start first and delta second. Each
    // sink_holder has a separate clock of its own.
    tq_timeline_clock engine_clock{};
    // Its instrumentation rows are what T.get_instrumentation turns into a table keyed by
    // performer.
    tq_timeline_track_model model{};
    // Cleared by close_registry so that TearDown does not deinitialise the registry a second time.
    bool open = true;

    void SetUp() override
    {
        // The base sets up reg and the Lua state first. A failed model init aborts SetUp, and with
        // it the test.
        lua_registry::SetUp();
        tq_timeline_strtable_init(&names);
        tq_timeline_clock_init(&engine_clock);
        ASSERT_EQ(tq_timeline_track_model_init(&model), 0);
    }
    void TearDown() override
    {
        // Deinitialised in the reverse order of SetUp. sink_holders live inside test bodies, so
        // every sink is already freed when this runs.
        tq_timeline_track_model_deinit(&model);
        tq_timeline_clock_deinit(&engine_clock);
        tq_timeline_strtable_deinit(&names);
        if (open)
            lua_registry::TearDown();
    }

    // Closes the Lua state while sinks may still live.
    void close_registry()
    {
        // Deinitialises reg directly instead of through the base TearDown, which then must not
        // run. ASinkMayOutliveTheLuaState checks that this clears a live sink's handle.
        tq_timeline_scripting_deinit(&reg);
        open = false;
    }

    // Loads a script as the track loader does and enters it under name; its id.
    int load_named(const char *name, const std::string &source)
    {
        // load comes from the base fixture and returns a negative id on failure; error() then
        // holds the message the EXPECT prints.
        const int id = load(source, name);
        EXPECT_GE(id, 0) << error();
        // Only a valid id is entered, so names never maps a script name to a negative id.
        if (id >= 0) {
            EXPECT_GE(tq_timeline_strtable_set(&names, name, (int)strlen(name), id), 0);
        }
        return id;
    }

    // A number the scripts left in R.globals; 0 when absent.
    double global_number(const char *name)
    {
        // Scripts see R.globals as the table stored in the Lua global __global. Both values pushed
        // here are popped together below, leaving the caller's stack as it was.
        lua_getfield(L(), LUA_GLOBALSINDEX, "__global");
        lua_getfield(L(), -1, name);
        // lua_tonumber gives 0 for nil or any non-number, which is how an absent entry reads as 0.
        const double v = lua_tonumber(L(), -1);
        lua_pop(L(), 2);
        return v;
    }

    // The error status the registry holds for the Lua language, compared against the
    // TQ_TIMELINE_ERR_* codes.
    int error_code() { return tq_timeline_scripting_get_lang_error_code(&reg, lua); }

    static ScriptSink *of(void *user) { return static_cast<ScriptSink *>(user); }
    // Each accessor is a captureless lambda, so it converts to a plain function pointer and gets
    // the fixture back from user through of. The fixture must therefore outlive every sink given
    // these hooks. The fields are positional: user, registry, name table, engine clock, track
    // model.
    tq_timeline_script_sink_hooks hooks()
    {
        return tq_timeline_script_sink_hooks{
            this,
            [](void *user) { return &of(user)->reg; },
            [](void *user) -> const tq_timeline_strtable * { return &of(user)->names; },
            [](void *user) -> const tq_timeline_clock * { return &of(user)->engine_clock; },
            [](void *user) -> const tq_timeline_track_model * { return &of(user)->model; },
        };
    }
};

// A registered-looking script sink on the fixture's track.
struct sink_holder {
    // The sink's own clock, separate from the fixture's engine_clock. It is deinitialised only
    // after the sink is freed.
    tq_timeline_clock clock{};
    tq_timeline_sink *sink = nullptr;

    // index defaults to 2, the number that appears in the overflow and switch-off log lines
    // checked below.
    sink_holder(ScriptSink &track, const char *script_name, int index = 2)
    {
        tq_timeline_clock_init(&clock);
        // The script is only named here. tq_timeline_sink_ready does the lookup, as the
        // unknown-script test shows by succeeding here and failing there.
        sink = tq_timeline_script_sink_new(&clock, script_name);
        EXPECT_NE(sink, nullptr);
        sink->index = index;
        // hooks() builds a fresh struct whose user pointer is the fixture.
        const tq_timeline_script_sink_hooks hooks = track.hooks();
        tq_timeline_script_sink_set_hooks(ss(), &hooks);
    }
    ~sink_holder()
    {
        // The sink is freed before the clock it was created with.
        release();
        tq_timeline_clock_deinit(&clock);
    }
    // A copy would free the same sink twice.
    sink_holder(const sink_holder &) = delete;
    sink_holder &operator=(const sink_holder &) = delete;

    void release()
    {
        // Clearing the pointer lets a test free the sink early, to check references or kept
        // closures, without the destructor's release freeing it a second time.
        tq_timeline_sink_free(sink);
        sink = nullptr;
    }
    // The sink came from tq_timeline_script_sink_new, so the pointer is read back as the script
    // sink to reach in_heap and handle.
    tq_timeline_script_sink *ss() { return reinterpret_cast<tq_timeline_script_sink *>(sink); }
    // The sink's embedded component, through which the parameter tests read and write the script's
    // declared parameters.
    tq_timeline_component *c() { return &sink->component; }

    // Pushes the events (releasing the caller's references); push's result.
    int push(std::vector<tq_timeline_event> events)
    {
        // push takes references of its own to what it accepts, so the caller's copies are released
        // right after. The 1025-event test checks that every payload drops back to one reference.
        const int r = tq_timeline_sink_push(sink, (int)events.size(), events.data());
        for (tq_timeline_event &e : events)
            tq_timeline_event_deinit(&e);
        return r;
    }
    // One cycle's process, then everything it made ready.
    std::vector<msg> cycle()
    {
        // Pushed events become pollable only after this process call; poll_all then drains
        // everything made ready.
        tq_timeline_sink_process(sink);
        return ctx_test::poll_all(sink);
    }
};

// ---- Events --------------------------------------------------------------------------------

TEST_F(ScriptSink, WithoutHooksEventsPassThroughInEventOrderStamped)
{
    // An empty body defines neither on_event nor on_process, so the sink forwards events unchanged
    // apart from the values it prepends.
    load_named("plain", script(""));
    sink_holder s(*this, "plain", 4);
    // ready's second argument is the track id that T.get_track_id reports and that switch-off
    // lines name as "track N".
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 7), 0);
    // Pushed out of time order (3000, 1000, 2000), they come out sorted by time as /a, /b, /c.
    std::vector<tq_timeline_event> events = {osc_event(3000, "/c", "i", {vi(3)}), osc_event(1000, "/a", "i", {vi(1)}),
                                             osc_event(2000, "/b", "i", {vi(2)})};
    // The lane index set here comes back as each message's third value.
    for (tq_timeline_event &e : events)
        e.lane_index = 1;
    EXPECT_EQ(s.push(events), 3);
    EXPECT_TRUE(ctx_test::poll_all(s.sink).empty()) << "nothing leaves before the next process";
    const std::vector<msg> out = s.cycle();
    ASSERT_EQ(addresses(out), (std::vector<std::string>{"/a", "/b", "/c"}));
    for (const msg &m : out) {
        EXPECT_EQ(m.sink_index, 4);
        // Each message gains an h value and two ints ahead of the event's own values. So "i"
        // becomes "hiii", values[1] is the sink index 4 and values[2] is the lane 1.
        EXPECT_EQ(m.tags, "hiii");
        EXPECT_EQ(m.values[1].i, 4);
        EXPECT_EQ(m.values[2].i, 1);
    }
    // out[2] is /c, pushed first but latest in time, still carrying its own argument 3.
    EXPECT_EQ(out[2].values[3].i, 3);
}

TEST_F(ScriptSink, OnEventKeepsWhatItReturns)
{
    struct Case {
        const char *name; // also the script's name
        const char *on_event;
        int pushed;
        std::vector<std::string> out;
    };
    // pushed counts what on_event kept: a returned table is kept, while nil or a number drops the
    // event. The jump event never reaches the output, so returning e keeps two of three.
    const Case cases[] = {
        {"nil drops every event", "function T.on_event(i, s, d, e) return nil end", 0, {}},
        {"the argument keeps OSC events only", "function T.on_event(i, s, d, e) return e end", 2, {"/a", "/c"}},
        {"a rewritten table",
         "function T.on_event(i, s, d, e) e.address = e.address .. 'x'; return e end",
         2,
         {"/ax", "/cx"}},
        {"a number drops", "function T.on_event(i, s, d, e) return 5 end", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads under its own name, so each sink resolves to a distinct script id rather
        // than the previous case's.
        load_named(c.name, script(c.on_event));
        sink_holder s(*this, c.name);
        ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
        // A logic event rather than OSC, placed in time between /a and /c.
        tq_timeline_event logic = ctx_test::jump_event(1500, 0);
        EXPECT_EQ(s.push({osc_event(1000, "/a", ""), logic, osc_event(2000, "/c", "")}), c.pushed);
        EXPECT_EQ(addresses(s.cycle()), c.out);
    }
}

TEST_F(ScriptSink, AnErrorOnOneEventCostsThatEventOnly)
{
    // The id is part of the expected error message below.
    const int id = load_named("err", script(R"(
        function T.on_event(i, s, d, e)
            if e.address == "/a" then assert(false, "bad event") end
            return e
        end)"));
    sink_holder s(*this, "err");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    lua_State *state = L();
    lua_pushinteger(state, 99); // something of the caller's own on the stack
    // After the failing call the sink must restore the stack to this top with 99 still on it, not
    // empty it.
    const int top = lua_gettop(state);
    log_capture logs;
    // The assert on /a costs only /a: push keeps /b and /c and returns 2.
    EXPECT_EQ(s.push({osc_event(1000, "/a", ""), osc_event(2000, "/b", ""), osc_event(3000, "/c", "")}), 2);
    EXPECT_EQ(lua_gettop(state), top);
    EXPECT_EQ(lua_tointeger(state, -1), 99);
    lua_pop(state, 1);
    EXPECT_EQ(addresses(s.cycle()), (std::vector<std::string>{"/b", "/c"}));
    // The message is "Error calling Lua function <id>[name] hook: " followed by Lua's error text.
    // An rfind at position 0 is a prefix check.
    const std::string expected = "Error calling Lua function <" + std::to_string(id) + ">[err] on_event: ";
    EXPECT_EQ(error().rfind(expected, 0), 0u) << error();
    EXPECT_NE(error().find("bad event"), std::string::npos) << error();
    EXPECT_EQ(error_code(), TQ_TIMELINE_ERR_SCRIPT);
    // The same message is logged exactly once.
    EXPECT_EQ(logs.count(error()), 1);
}

TEST_F(ScriptSink, OnProcessTakesEventsWithGetEventsOncePerCycle)
{
    // on_process drains the in heap in steps: get_events(1) takes one event, get_events() takes
    // the rest, and a third call finds nothing. get_event_count is read before anything is taken.
    load_named("proc", script(R"(
        function T.on_ready(i, id) end
        function T.on_event(i, s, d, e) return e end
        function T.on_process(i, s, d)
            local n = T.get_event_count()
            local first = T.get_events(1)
            local rest = T.get_events()
            local again = T.get_events()
            local out = {}
            for _, e in ipairs(first) do table.insert(out, e) end
            for _, e in ipairs(rest) do table.insert(out, e) end
            table.insert(out, {address = "/counts", typetag = "iiii", values = {n, #first, #rest, #again}})
            return out
        end)"));
    sink_holder s(*this, "proc");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    EXPECT_EQ(s.push({osc_event(2000, "/b", ""), osc_event(1000, "/a", ""), osc_event(3000, "/c", "")}), 3);
    const std::vector<msg> out = s.cycle();
    // The /counts entry, which sets no offset, comes out ahead of the three events.
    ASSERT_EQ(addresses(out), (std::vector<std::string>{"/counts", "/a", "/b", "/c"}));
    // The prefix h, index and lane come first, then the four counts: n 3, #first 1, #rest 2,
    // #again 0.
    ASSERT_EQ(out[0].tags, "hiiiiii");
    EXPECT_EQ(out[0].values[3].i, 3);
    EXPECT_EQ(out[0].values[4].i, 1);
    EXPECT_EQ(out[0].values[5].i, 2);
    EXPECT_EQ(out[0].values[6].i, 0);
    // The next cycle starts from an empty in heap.
    const std::vector<msg> next = s.cycle();
    ASSERT_EQ(next.size(), 1u);
    // get_event_count now reports 0, so no event from the previous cycle lingered.
    EXPECT_EQ(next[0].values[3].i, 0);
}

TEST_F(ScriptSink, OnProcessSkipsBadEntriesAndSurvivesErrors)
{
    // calls is a script-local upvalue, so the first process call returns the list and the second
    // raises.
    load_named("bad", script(R"(
        local calls = 0
        function T.on_process(i, s, d)
            calls = calls + 1
            if calls == 2 then assert(false, "process failed") end
            return {{address = "/ok", offset = 1}, "junk", {address = "/x", typetag = ",i", values = {1}},
                    {address = "/ok2", offset = 2}}
        end)"));
    sink_holder s(*this, "bad");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    // process returns how many messages it made ready. The string "junk" and the entry typed ",i"
    // are skipped, leaving /ok and /ok2.
    EXPECT_EQ(tq_timeline_sink_process(s.sink), 2);
    EXPECT_EQ(addresses(ctx_test::poll_all(s.sink)), (std::vector<std::string>{"/ok", "/ok2"}));
    // The raising call makes nothing ready, and the error text keeps the assert's message.
    EXPECT_EQ(tq_timeline_sink_process(s.sink), 0);
    EXPECT_NE(error().find("process failed"), std::string::npos);
}

// 1025 events into a heap of 1024: one line says so, and every reference taken is released.
TEST_F(ScriptSink, A1025thEventIsDroppedWithAWarningAndNoReferenceLeaks)
{
    struct Case {
        const char *name; // also the script's name
        const char *body;
    };
    // The pass-through path and the on_event path must both hold to the same 1024 limit.
    const Case cases[] = {{"pass-through", ""}, {"on_event", "function T.on_event(i, s, d, e) return e end"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load_named(c.name, script(c.body));
        sink_holder s(*this, c.name);
        ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
        std::vector<tq_timeline_event> events;
        for (int k = 0; k < 1025; ++k)
            events.push_back(osc_event(k, "/n", "i", {vi(k)}));
        log_capture logs;
        // The heap takes 1024 events and refuses the 1025th. The single warning names the sink's
        // default index 2.
        EXPECT_EQ(tq_timeline_sink_push(s.sink, 1025, events.data()), 1024);
        EXPECT_EQ(logs.count("Sink script 2 failed to push event to in heap: Queue or heap is full"), 1);
        // All 1024 accepted events are made ready in one process call.
        EXPECT_EQ(tq_timeline_sink_process(s.sink), 1024);
        // Half leaves through poll, the rest goes with the sink.
        std::vector<tq_timeline_event> out(512);
        EXPECT_EQ(tq_timeline_sink_poll(s.sink, 512, out.data()), 512);
        for (tq_timeline_event &e : out)
            tq_timeline_event_deinit(&e);
        // Freeing the sink with 512 events still unpolled must release those references too.
        s.release();
        for (tq_timeline_event &e : events) {
            // Only the caller's own reference remains, for accepted and refused events alike,
            // until this deinit drops it.
            EXPECT_EQ(tq_timeline_refcounted_get_refcount(e.payload), 1);
            tq_timeline_event_deinit(&e);
        }
    }
}

TEST_F(ScriptSink, ResetClearsTheInHeapAndRunsOnReset)
{
    // The count lives in R.globals, so it survives between on_reset calls, and the second call
    // raises.
    load_named("r", script(R"(
        function T.on_event(i, s, d, e) return e end
        function T.on_reset(i, s, d)
            R.globals.resets = (R.globals.resets or 0) + 1
            if R.globals.resets == 2 then assert(false, "reset failed") end
        end)"));
    sink_holder s(*this, "r");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    EXPECT_EQ(s.push({osc_event(1, "/a", "")}), 1);
    // The first reset succeeds and empties the in heap of the event pushed just before.
    EXPECT_EQ(tq_timeline_sink_reset(s.sink), 0);
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&s.ss()->in_heap), 0);
    EXPECT_TRUE(s.cycle().empty());
    // The second reset's raise comes back from reset as the script error status.
    EXPECT_EQ(tq_timeline_sink_reset(s.sink), TQ_TIMELINE_ERR_SCRIPT);
}

// ---- Ready and the functions a script is given ---------------------------------------------

TEST_F(ScriptSink, ReadyWithAnUnknownScriptGivesInvalidIdAndPassesThrough)
{
    // "missing" was never loaded, so names has no entry for it. Index 5 shows up in the log line.
    sink_holder s(*this, "missing", 5);
    log_capture logs;
    EXPECT_EQ(tq_timeline_sink_ready(s.sink, 1), TQ_TIMELINE_ERR_INVALID_ID);
    EXPECT_EQ(logs.count("Script sink 5 could not find script: missing"), 1);
    // Without a script the sink acts as if it had no hooks, and the event goes straight through.
    EXPECT_EQ(s.push({osc_event(1, "/a", "")}), 1);
    EXPECT_EQ(addresses(s.cycle()), (std::vector<std::string>{"/a"}));
    uint8_t b = 0xAA;
    // Without a script there are no parameters. The call reports unsupported and also zeroes the
    // one-byte buffer, turning 0xAA into 0.
    EXPECT_EQ(tq_timeline_script_get_param_value_(s.c(), 0, &b, 1), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(b, 0);
}

TEST_F(ScriptSink, TheTenFunctionsReadTheSinkTheTrackAndTheEngine)
{
    // The script passes these back as doubles: beat start and delta, then time start and delta, at
    // values[3] to values[6].
    engine_clock.beat_start = 4000000;
    engine_clock.beat_delta = 250000;
    engine_clock.time_start = 9000000;
    engine_clock.time_delta = 10000;
    int32_t ch_a[] = {0, 2};
    int32_t ch_b[] = {1};
    int32_t ch_c[] = {3};
    // Each row pairs a performer with its channels: performer 0 appears twice, performer 4 once.
    // The Lua keys are the performer plus one, so inst[1] is performer 0 and inst[5] is performer
    // 4.
    const tq_timeline_track_instrumentation rows[] = {{0, ch_a, 2}, {4, ch_b, 1}, {0, ch_c, 1}};
    ASSERT_GE(tq_timeline_array_append(&model.instrumentation, 0, 3, rows), 0);
    load_named("info", script(R"(
        function T.on_ready(i, id) end
        function T.on_process(i, s, d)
            local b, bd = T.get_engine_beat()
            local t, td = T.get_engine_time()
            local inst = T.get_instrumentation()
            local flags = (T.get_is_theme() and 1 or 0) + (T.get_is_percussion() and 2 or 0) +
                          (T.get_is_stinger() and 4 or 0) + (T.get_is_instrument() and 8 or 0)
            local n = 0
            for _ in pairs(inst) do n = n + 1 end
            return {{address = "/info", typetag = "ddddiiiiiii",
                     values = {b, bd, t, td, T.get_track_id(), flags, n, #inst[1], inst[1][1], inst[5][1], i}}}
        end)"));
    sink_holder s(*this, "info", 6);
    // Theme and stinger are set and percussion and instrument are not, so flags is 1 + 4.
    s.sink->is_theme = 1;
    s.sink->stinger = 1;
    // 42 is the track id that T.get_track_id reports.
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 42), 0);
    const std::vector<msg> out = s.cycle();
    ASSERT_EQ(out.size(), 1u);
    // The script's eleven values follow the sink's h, index and lane prefix.
    ASSERT_EQ(out[0].tags, "hiiddddiiiiiii");
    const std::vector<tq_timeline_osc_value> &v = out[0].values;
    EXPECT_EQ(v[3].d, 4000000.0);
    EXPECT_EQ(v[4].d, 250000.0);
    EXPECT_EQ(v[5].d, 9000000.0);
    EXPECT_EQ(v[6].d, 10000.0);
    EXPECT_EQ(v[7].i, 42);
    EXPECT_EQ(v[8].i, 1 + 4);
    EXPECT_EQ(v[9].i, 2) << "two performers; the later row of performer 0 replaced the earlier";
    // #inst[1] is 1 and inst[1][1] is 3, because performer 0 kept only ch_c's channel. inst[5][1]
    // is ch_b's 1, and 6 is the sink index the script got as i.
    EXPECT_EQ(v[10].i, 1);
    EXPECT_EQ(v[11].i, 3);
    EXPECT_EQ(v[12].i, 1);
    EXPECT_EQ(v[13].i, 6);
}

TEST_F(ScriptSink, TwoSinksSharingAScriptSeeTheOneMadeReadyLast)
{
    load_named("shared", script(R"(
        function T.on_ready(i, id) end
        function T.on_event(i, s, d, e) return e end
        function T.on_process(i, s, d)
            return {{address = "/who", typetag = "iii", values = {i, T.get_track_id(), #T.get_events()}}}
        end)"));
    sink_holder first(*this, "shared", 1);
    sink_holder second(*this, "shared", 2);
    // second is made ready last, so the functions in the shared script's T now answer for it.
    ASSERT_EQ(tq_timeline_sink_ready(first.sink, 10), 0);
    ASSERT_EQ(tq_timeline_sink_ready(second.sink, 20), 0);
    EXPECT_EQ(first.push({osc_event(1, "/a", "")}), 1);
    EXPECT_EQ(second.push({osc_event(1, "/a", ""), osc_event(2, "/b", "")}), 2);
    // first's own on_process runs, with first's index as i, yet it reads second's track id and
    // second's in heap.
    const std::vector<msg> out = first.cycle();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].values[3].i, 1);
    EXPECT_EQ(out[0].values[4].i, 20);
    EXPECT_EQ(out[0].values[5].i, 2) << "the second sink's events";
}

// A closure that outlives its sink, or its script, raises instead of touching freed memory.
TEST_F(ScriptSink, AKeptClosureRaisesSinkRemovedOnceItsSinkOrScriptIsGone)
{
    // on_ready stores the bound function itself in R.globals. There caller, a different script,
    // can still reach it after the sink or the script is gone.
    const int keeper = load_named("keeper", script(R"(
        function T.on_ready(i, id) R.globals.count = T.get_event_count end)"));
    const int caller = load_named("caller", script(R"(
        function T.call() return R.globals.count() end)"));
    {
        sink_holder s(*this, "keeper");
        ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
        // While the sink lives, the kept closure works and the call succeeds.
        EXPECT_EQ(tq_timeline_scripting_call_function(&reg, caller, "call", "", 0, nullptr, 0, nullptr), 0);
    }
    // The sink_holder's scope has ended and the sink is freed, so the closure now raises "sink
    // removed".
    EXPECT_EQ(tq_timeline_scripting_call_function(&reg, caller, "call", "", 0, nullptr, 0, nullptr),
              TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("sink removed"), std::string::npos) << error();

    sink_holder s(*this, "keeper");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    // Removing the script while its sink still lives must cut the closure off as well.
    ASSERT_EQ(tq_timeline_scripting_remove_script(&reg, keeper), 0);
    EXPECT_EQ(tq_timeline_scripting_call_function(&reg, caller, "call", "", 0, nullptr, 0, nullptr),
              TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("sink removed"), std::string::npos) << error();
    // The sink without its script passes events through.
    EXPECT_EQ(s.push({osc_event(1, "/a", "")}), 1);
    EXPECT_EQ(addresses(s.cycle()), (std::vector<std::string>{"/a"}));
}

TEST_F(ScriptSink, ASinkMayOutliveTheLuaState)
{
    load_named("k", script("function T.on_ready(i, id) end"));
    sink_holder s(*this, "k");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    // handle is set once ready has found the script.
    EXPECT_NE(s.ss()->handle, nullptr);
    close_registry();
    // Deinitialising the registry clears the live sink's handle, so freeing the sink afterwards
    // does not reach into the closed Lua state.
    EXPECT_EQ(s.ss()->handle, nullptr);
    s.release();
}

// Hooks that raise, loop or return tables with metamethods cost their call only.
TEST_F(ScriptSink, HostileHooksCostTheirCallOnly)
{
    // trap raises from both __index and __len, so any read through a metamethod would leave
    // "metamethod ran" in the error. on_ready's list carries a raising __index too.
    load_named("hostile", script(R"(
        local trap = setmetatable({}, {__index = function() assert(false, "metamethod ran") end,
                                       __len = function() assert(false, "metamethod ran") end})
        function T.on_ready(i, id) return setmetatable({{name = "p"}}, {__index = function() assert(false, "x") end}) end
        function T.on_event(i, s, d, e) return trap end
        function T.on_process(i, s, d) while true do end end
        function T.get_param(i, p) return trap end)"));
    // Caps each call, so the endless loop in on_process ends in an error instead of hanging.
    tq_timeline_script_lang_lua_set_budget(lang(), 100000);
    sink_holder s(*this, "hostile");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    // The list's one entry, {name = "p"}, is read without its __index running.
    EXPECT_EQ(tq_timeline_component_get_num_params(s.c()), 1);
    lua_State *state = L();
    const int top = lua_gettop(state);
    // on_event returns trap, which is not kept; push's result goes unchecked.
    s.push({osc_event(1, "/a", "")});
    EXPECT_EQ(tq_timeline_sink_process(s.sink), 0);
    EXPECT_EQ(error_code(), TQ_TIMELINE_ERR_SCRIPT);
    // The last error recorded is the loop's, and it names the hook.
    EXPECT_NE(error().find("on_process: script ran too long"), std::string::npos) << error();
    // That last error carries no trace of trap's metamethods.
    EXPECT_EQ(error().find("metamethod ran"), std::string::npos);
    double f = 1.5;
    // get_param returns trap. The read still succeeds, with 0.0 in place of a number.
    EXPECT_EQ(tq_timeline_component_get_param_float(s.c(), 0, &f), 0);
    EXPECT_EQ(f, 0.0);
    // The failed calls above all left the caller's stack as they found it.
    EXPECT_EQ(lua_gettop(state), top);
}

// A hook is called the way the registry calls a function: the same message for the same
// error, and a hook that keeps running out of budget is switched off, once, with a line that
// names the sink and its track.
TEST_F(ScriptSink, HookFailuresReadAndCountAsTheRegistrysCallsDo)
{
    const int id = load_named("bad", script(R"(
        function T.on_event(i, s, d, e) assert(false, {}) end
        function T.on_process(i, s, d) while true do end end)"));
    tq_timeline_script_lang_lua_set_budget(lang(), 100000);
    sink_holder s(*this, "bad", 3);
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 7), 0);
    log_capture logs;
    // The failing on_event keeps nothing.
    EXPECT_EQ(s.push({osc_event(1, "/a", "")}), 0);
    const std::string from_sink = error();
    EXPECT_EQ(from_sink,
              "Error calling Lua function <" + std::to_string(id) + ">[bad] on_event: (error object is a table value)");
    tq_timeline_osc_value v[4] = {};
    // The registry calls the same function with four zero ints and records the identical message.
    EXPECT_EQ(tq_timeline_scripting_call_function(&reg, id, "on_event", "iiii", 4, v, 0, nullptr),
              TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_EQ(error(), from_sink);

    // Five runs of an endless loop. The switch-off line, which counts three calls in a row, must
    // appear only once however many calls follow.
    for (int k = 0; k < 5; ++k)
        tq_timeline_sink_process(s.sink);
    // Only ERROR lines naming sink 3 and track 7, the id passed to ready, are counted.
    int off = 0;
    for (const auto &l : logs.lines())
        off += l.level == "ERROR" && l.message.find(
                                         "function on_process switched off: 3 calls in a row ran too "
                                         "long, in script sink 3 of track 7") != std::string::npos;
    EXPECT_EQ(off, 1);
}

// What a hook returns is read within its call and charged to it: lists 100,000 entries long
// (one table referenced over and over, so the script itself spends little) cost on_ready and
// on_process their budget rather than seconds and a parameter record per entry, and on_event's
// tables cost it their reading. Calls that keep running out are switched off as loops are.
TEST_F(ScriptSink, ReadingWhatAHookReturnsIsChargedToItsCall)
{
    // values holds 128 numbers that event and small reuse, and each 100,000-entry list repeats a
    // single table. Building them is cheap; reading them is what the budget pays for.
    load_named("huge", script(R"(
        local values = {}
        for i = 1, 128 do values[i] = i end
        local event = {address = "/x", typetag = string.rep("d", 128), values = values}
        local small = {address = "/f", typetag = string.rep("f", 128), values = values}
        local declaration = {name = "p"}
        local events, declarations = {}, {}
        for i = 1, 100000 do events[i] = event declarations[i] = declaration end
        function T.on_ready(i, id) return declarations end
        function T.on_event(i, s, d, e) return small end
        function T.on_process(i, s, d) return events end)"));
    // Ten times the earlier tests' budget, yet still too little to read 100,000 entries.
    tq_timeline_script_lang_lua_set_budget(lang(), 1000000);
    sink_holder s(*this, "huge", 2);
    log_capture logs;
    // on_ready runs out while its list is being read, and no parameter from the part already read
    // survives.
    EXPECT_EQ(tq_timeline_sink_ready(s.sink, 1), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("on_ready: script ran too long"), std::string::npos) << error();
    EXPECT_EQ(tq_timeline_component_get_num_params(s.c()), 0);

    std::vector<tq_timeline_event> events;
    for (int k = 0; k < 1024; ++k)
        events.push_back(osc_event(k, "/n", "i", {vi(k)}));
    // Each kept event has its 128 values read, so the budget runs out partway through the 1024
    // events.
    const int kept = s.push(events);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 1024) << "each kept table costs its 128 values";
    EXPECT_NE(error().find("on_event: script ran too long"), std::string::npos) << error();

    // Each process fails on the budget. After three in a row on_process is switched off, and the
    // fourth call still makes nothing ready.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(tq_timeline_sink_process(s.sink), 0);
    EXPECT_NE(error().find("on_process: script ran too long"), std::string::npos) << error();
    // Logged once, naming the default index 2 and track 1.
    int off = 0;
    for (const auto &l : logs.lines())
        off += l.level == "ERROR" && l.message.find(
                                         "function on_process switched off: 3 calls in a row ran too "
                                         "long, in script sink 2 of track 1") != std::string::npos;
    EXPECT_EQ(off, 1);
}

// Out of memory inside the sink's own Lua work becomes a status, not LuaJIT's panic.
TEST_F(ScriptSink, RunningOutOfMemoryCostsTheCallOnly)
{
    load_named("mem", script("function T.on_event(i, s, d, e) return e end"));
    sink_holder s(*this, "mem");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    lua_State *state = L();
    // A full collection first, so the measurement reflects what the state actually holds.
    lua_gc(state, LUA_GCCOLLECT, 0);
    // LUA_GCCOUNT gives whole kilobytes and LUA_GCCOUNTB the remaining bytes, so used is the exact
    // byte count.
    const size_t used = (size_t)lua_gc(state, LUA_GCCOUNT, 0) * 1024 + (size_t)lua_gc(state, LUA_GCCOUNTB, 0);
    // With the limit at the current usage, the sink's next allocation in Lua fails.
    tq_timeline_script_lang_lua_set_memory_limit(lang(), used);
    const int top = lua_gettop(state);
    // Neither event is kept, the stack is unchanged, and the status is out of memory rather than a
    // panic.
    EXPECT_EQ(s.push({osc_event(1, "/a", ""), osc_event(2, "/b", "")}), 0);
    EXPECT_EQ(lua_gettop(state), top);
    EXPECT_EQ(error_code(), TQ_TIMELINE_ERR_OUT_OF_MEMORY) << error();
    // With the limit set to 0, the following push is kept and passes through normally.
    tq_timeline_script_lang_lua_set_memory_limit(lang(), 0);
    EXPECT_EQ(s.push({osc_event(3, "/c", "")}), 1);
    EXPECT_EQ(addresses(s.cycle()), (std::vector<std::string>{"/c"}));
}

// ---- Parameters ------------------------------------------------------------------------------

TEST_F(ScriptSink, DeclarationsBecomeParametersInOrderWithoutGaps)
{
    // Nine entries, four of them unusable: one without a name, one with the unknown type 7, a
    // second "gain" and the string "junk". The other five keep their order at indices 0 to 4.
    load_named("decl", script(R"(
        function T.on_ready(i, id)
            return {
                {name = "gain"},
                {param_type = R.PARAM_INT},
                {name = "steps", param_type = R.PARAM_INT, default = 5.9, min = -2, max = "10"},
                {name = "bad", param_type = 7},
                {name = "gain", param_type = R.PARAM_BOOL},
                {name = "label", param_type = R.PARAM_STRING, default = 12, min = 1, max = 64},
                {name = "go", param_type = R.PARAM_TRIG},
                {name = "on", param_type = R.PARAM_BOOL, default = 0},
                "junk",
            }
        end)"));
    sink_holder s(*this, "decl", 3);
    log_capture logs;
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    // Of the dropped entries, only the duplicate name produces this log line.
    EXPECT_EQ(logs.count("Scrip sink 3 scrip 'decl' could not set param 'gain': Duplicate"), 1);
    struct Expect {
        const char *name;
        uint32_t type;
    };
    // {name = "gain"} has no param_type and becomes a float.
    const Expect expect[] = {{"gain", TQ_TIMELINE_PARAM_TYPE_FLOAT},
                             {"steps", TQ_TIMELINE_PARAM_TYPE_INT},
                             {"label", TQ_TIMELINE_PARAM_TYPE_STRING},
                             {"go", TQ_TIMELINE_PARAM_TYPE_TRIG},
                             {"on", TQ_TIMELINE_PARAM_TYPE_BOOL}};
    ASSERT_EQ(tq_timeline_component_get_num_params(s.c()), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(expect[i].name);
        EXPECT_STREQ(tq_timeline_component_get_param_name(s.c(), i), expect[i].name);
        EXPECT_EQ(tq_timeline_component_get_param_type(s.c(), i), (int)expect[i].type);
        EXPECT_EQ(tq_timeline_component_get_param_flags(s.c(), i), 3);
        EXPECT_EQ(tq_timeline_component_find_param(s.c(), expect[i].name, (int)strlen(expect[i].name)), i);
    }
    EXPECT_EQ(tq_timeline_component_find_param(s.c(), "bad", 3), TQ_TIMELINE_ERR_NOT_FOUND);
    tq_timeline_param_info info{};
    ASSERT_EQ(tq_timeline_component_get_param_info(s.c(), 1, &info), 0);
    // steps: the default 5.9 is truncated to 5, and min -2 is taken as given.
    EXPECT_EQ(info.value.i.def, 5);
    EXPECT_EQ(info.value.i.min, -2);
    EXPECT_EQ(info.value.i.max, 0) << "a string is not a number";
    ASSERT_EQ(tq_timeline_component_get_param_info(s.c(), 2, &info), 0);
    // label: the number 12 given as default becomes the string "12", and min and max become the
    // length bounds.
    EXPECT_STREQ(info.value.s.def, "12");
    EXPECT_EQ(info.value.s.min_len, 1);
    EXPECT_EQ(info.value.s.max_len, 64);
    ASSERT_EQ(tq_timeline_component_get_param_info(s.c(), 4, &info), 0);
    EXPECT_EQ(info.value.b.def, 1) << "0 is true in Lua";
}

// A re-ready with fewer and reordered declarations: every name reads its own value.
TEST_F(ScriptSink, ReReadyKeepsNamesAndRecordsInStep)
{
    // Each on_ready call takes the next order. get_param looks its name up by the 0-based index p
    // in the current order, so a record left at a stale index would read the wrong value.
    load_named("re", script(R"(
        local values = {x = 1, y = 2, z = 3}
        local orders = {{"x", "y", "z"}, {"z", "x"}}
        local calls = 0
        local names = {}
        function T.on_ready(i, id)
            calls = calls + 1
            names = orders[calls]
            local decls = {}
            for _, n in ipairs(names) do table.insert(decls, {name = n, param_type = R.PARAM_INT}) end
            return decls
        end
        function T.get_param(i, p) return values[names[p + 1]] end)"));
    sink_holder s(*this, "re");
    const struct {
        std::vector<const char *> present;
        std::vector<const char *> absent;
    } rounds[] = {{{"x", "y", "z"}, {}}, {{"z", "x"}, {"y"}}};
    const int64_t value[] = {1, 2, 3}; // x, y, z
    for (const auto &round : rounds) {
        ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
        ASSERT_EQ(tq_timeline_component_get_num_params(s.c()), (int)round.present.size());
        for (const char *name : round.present) {
            SCOPED_TRACE(name);
            // Every name is one character, hence the length 1.
            const int i = tq_timeline_component_find_param(s.c(), name, 1);
            ASSERT_GE(i, 0);
            EXPECT_STREQ(tq_timeline_component_get_param_name(s.c(), i), name);
            int64_t v = 0;
            EXPECT_EQ(tq_timeline_component_get_param_int(s.c(), i, &v), 0);
            // name[0] - 'x' maps x, y and z to 0, 1 and 2, the indices of their expected values.
            EXPECT_EQ(v, value[name[0] - 'x']);
        }
        for (const char *name : round.absent)
            EXPECT_EQ(tq_timeline_component_find_param(s.c(), name, 1), TQ_TIMELINE_ERR_NOT_FOUND) << name;
        // One past the last parameter is not found, so no record remains from the longer first
        // round.
        EXPECT_EQ(tq_timeline_component_get_param_type(s.c(), (int)round.present.size()), TQ_TIMELINE_ERR_NOT_FOUND);
    }
}

TEST_F(ScriptSink, ParameterValuesTravelThroughGetParamAndSetParam)
{
    // get_param and set_param index store with p + 1, p being the 0-based parameter index. p == 4
    // is the trig, where set_param records whether it got nil.
    load_named("pv", script(R"(
        local store = {true, 7, 0.25, "abcdef"}
        function T.on_ready(i, id)
            return {{name = "b", param_type = R.PARAM_BOOL}, {name = "i", param_type = R.PARAM_INT},
                    {name = "f"}, {name = "s", param_type = R.PARAM_STRING},
                    {name = "t", param_type = R.PARAM_TRIG}}
        end
        function T.get_param(i, p)
            R.globals.gets = (R.globals.gets or 0) + 1
            return store[p + 1]
        end
        function T.set_param(i, p, v)
            if p == 4 then R.globals.trig = v == nil and 1 or 0 else store[p + 1] = v end
        end)"));
    sink_holder s(*this, "pv");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    tq_timeline_component *c = s.c();
    bool b = false;
    int64_t i = 0;
    double f = 0;
    EXPECT_EQ(tq_timeline_component_get_param_bool(c, 0, &b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(tq_timeline_component_get_param_int(c, 1, &i), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(tq_timeline_component_get_param_float(c, 2, &f), 0);
    EXPECT_EQ(f, 0.25);

    // A string into a 4-byte buffer: three characters and a zero, the whole length returned.
    char small[4] = {'x', 'x', 'x', 'x'};
    // The return is the full length 6, which tells a caller the text was cut.
    EXPECT_EQ(tq_timeline_component_get_param_string(c, 3, small, 4), 6);
    EXPECT_STREQ(small, "abc");
    // A null buffer of size 0 asks for the length only.
    EXPECT_EQ(tq_timeline_script_get_param_value_(c, 3, nullptr, 0), 6);

    EXPECT_EQ(tq_timeline_component_set_param_int(c, 1, -40), 0);
    EXPECT_EQ(tq_timeline_component_get_param_int(c, 1, &i), 0);
    EXPECT_EQ(i, -40);
    // The length given is 10, but the string ends at the zero byte, so 5 characters are set.
    EXPECT_EQ(tq_timeline_script_set_param_value_(c, 3, "hello\0junk", 10), 5);
    char text[16] = {};
    EXPECT_EQ(tq_timeline_script_get_param_value_(c, 3, text, (int)sizeof text), 5);
    EXPECT_STREQ(text, "hello");

    // Trig: get_param runs, and the read is unsupported; set fires with nil.
    const double gets = global_number("gets");
    // get_param runs, raising gets by one, but a trig has no value to return.
    EXPECT_EQ(tq_timeline_script_get_param_value_(c, 4, nullptr, 0), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(global_number("gets"), gets + 1);
    // param_trig calls set_param with nil for the trig, which the script records as 1.
    EXPECT_EQ(tq_timeline_component_param_trig(c, 4), 0);
    EXPECT_EQ(global_number("trig"), 1);
    // Index 5 is one past the last parameter and -1 is negative; both are unsupported.
    EXPECT_EQ(tq_timeline_script_get_param_value_(c, 5, nullptr, 0), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_timeline_script_get_param_value_(c, -1, nullptr, 0), TQ_TIMELINE_ERR_UNSUPPORTED);
}

// A hook that is no longer a function gives -7, and the caller's buffer holds zeros.
TEST_F(ScriptSink, AHookRemovedAfterReadyGivesUnsupported)
{
    // on_process sets get_param to nil and set_param to a number, so after the first process
    // neither hook is a function.
    load_named("gone", script(R"(
        function T.on_ready(i, id)
            return {{name = "i", param_type = R.PARAM_INT}, {name = "s", param_type = R.PARAM_STRING}}
        end
        function T.get_param(i, p) return 5 end
        function T.set_param(i, p, v) end
        function T.on_process(i, s, d) T.get_param = nil; T.set_param = 3 end)"));
    sink_holder s(*this, "gone");
    ASSERT_EQ(tq_timeline_sink_ready(s.sink, 1), 0);
    int64_t v = 0;
    ASSERT_EQ(tq_timeline_component_get_param_int(s.c(), 0, &v), 0);
    EXPECT_EQ(v, 5);
    // Runs on_process once, which removes the hooks.
    tq_timeline_sink_process(s.sink);
    // A known pattern that the failed read must overwrite with zeros.
    int64_t raw = 0x5555555555555555;
    EXPECT_EQ(tq_timeline_script_get_param_value_(s.c(), 0, &raw, 8), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(raw, 0);
    char text[8];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(tq_timeline_component_get_param_string(s.c(), 1, text, (int)sizeof text), TQ_TIMELINE_ERR_UNSUPPORTED);
    // The component keeps the last byte for its terminator; everything before it is zero.
    EXPECT_EQ(std::string(text, sizeof text - 1), std::string(sizeof text - 1, '\0'));
    // set_param is now the number 3, so a set is unsupported too.
    EXPECT_EQ(tq_timeline_component_set_param_int(s.c(), 0, 1), TQ_TIMELINE_ERR_UNSUPPORTED);
}

} // namespace
