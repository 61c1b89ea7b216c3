// Native work that single instructions and rows do is charged to the budget: allocating (so
// concatenation), comparing and sorting long strings, the rows of R by the bytes they are
// given, the tree a JSON row builds, and the entries table.insert moves, so that a shift far
// below a table ends the call at once. What ordinary scripts do runs call after call; the
// chunks of one load share one budget; and R.globals keeps its keys for the life of the state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "scripting/lua_state.h"
#include "scripting/ordinary_scripts.h"
#include "scripting/registry.h"
#include "scripting/script_util.h"
#include "scripting/scripting_internal.h"
#include "support.h"

namespace {

using script_test::log_capture;

struct budget : script_test::lua_registry {};

// Each case ends its call with the error shown, and the state serves the next call: charged
// by what they allocate or are given, they end on the count of a budget the test sets, never
// on the clock (whose ceiling is given room, so that a busy sanitizer build cannot decide it).
TEST_F(budget, native_work_ends_the_call_and_the_state_plays_on)
{
    const struct {
        const char *what;
        const char *script;
        const char *error;
        int budget = 4000000;
    } cases[] = {
        {"one concatenation past the budget",
         "local a = string.rep('a', 2^21) return {f = function() local c = a .. a end}",
         "more than 200000 instructions", 200000},
        {"concatenating in a loop",
         "local a = string.rep('a', 2^20) return {f = function() local i = 0 while true do i = i + 1 local c = a .. i "
         "end end}",
         "more than 4000000 instructions"},
        {"parsing megabytes of JSON",
         "local t = '[' .. string.rep('1,', 2^19) .. '1]' return {f = function() while true do R.json_parse(t) end "
         "end}",
         "more than 4000000 instructions"},
        {"a row given megabytes",
         "local s = string.rep('x', 2^21) return {f = function() while true do R.osc_encode('/x', 's', s) end end}",
         "more than 4000000 instructions"},
        {"sorting long strings",
         "local a, t = string.rep('a', 2^16), {} for i = 1, 200 do t[i] = a .. (i % 7) end "
         "return {f = function() table.sort(t) end}",
         "more than 4000000 instructions"},
        {"table.insert far below the table", "return {f = function() table.insert({}, -2^31, 1) end}",
         "more than 4000000 instructions"},
        {"table.insert of a long shift, again and again",
         "local t = {} for i = 1, 2e5 do t[i] = i end "
         "return {f = function() while true do table.insert(t, 1, 0) table.remove(t, 1) end end}",
         "more than 4000000 instructions"},
    };
    tq_timeline_script_lang_lua_set_time_ceiling(lang(), 60000);
    const int healthy = must_load(
        "return {g = function() local t = {1} table.insert(t, 1, 0) table.insert(t, 3, 2) "
        "assert(t[1] == 0 and t[3] == 2) return #t end}");
    for (const auto &c : cases) {
        const int id = must_load(c.script);
        tq_timeline_script_lang_lua_set_budget(lang(), c.budget);
        EXPECT_EQ(call(id, "f"), TQ_TIMELINE_ERR_SCRIPT) << c.what;
        tq_timeline_script_lang_lua_set_budget(lang(), 0);
        EXPECT_NE(error().find(c.error), std::string::npos) << c.what << ": " << error();
        EXPECT_EQ(call(healthy, "g"), 0) << c.what << ": " << error();
        tq_timeline_scripting_remove_script(&reg, id);
    }
}

// What ordinary scripts do in milliseconds runs to its end on every call, on the default
// budget: what they build is charged at what building it costs, and the garbage of earlier
// calls does not fill the memory limit (made small here, so that it would within a few
// calls). The time ceiling is given room: a busy sanitizer build must not decide this.
TEST_F(budget, ordinary_scripts_run_to_their_end_call_after_call)
{
    tq_timeline_script_lang_lua_set_time_ceiling(lang(), 60000);
    tq_timeline_script_lang_lua_set_group_memory_limit(lang(), 24u << 20);
    log_capture logs;
    for (const auto &w : script_test::kOrdinaryScripts) {
        const int id = must_load(std::string(w.setup) + " return {f = function() " + w.body + " end}");
        for (int pass = 0; pass < 8; ++pass)
            ASSERT_EQ(call(id, "f"), 0) << w.name << ", pass " << pass << ": " << error();
        tq_timeline_scripting_remove_script(&reg, id);
    }
    for (const auto &l : logs.lines())
        EXPECT_TRUE(l.level == "INFO" || l.level == "DEBUG") << l.text;
}

// Comparing two long strings allocates nothing; while they live the hook runs often enough
// that the time ceiling ends the call soon after it passes (it took seconds when the clock was
// first read sixteen slices in). Processor time of the thread, far above the ceiling.
TEST_F(budget, comparing_long_strings_meets_the_time_ceiling)
{
    const int id = must_load(
        "local b = string.rep('a', 2^20) local c = b:sub(2) .. 'b' b = b .. 'a' "
        "return {f = function() local n = 0 while true do if b < c then n = n + 1 end end end}");
    const double start = test_support::thread_seconds();
    EXPECT_EQ(call(id, "f"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_LT(test_support::thread_seconds() - start, 2.0);
    EXPECT_NE(error().find("more than 250 ms"), std::string::npos) << error();
}

// Time the thread spends off the processor (preempted on a busy machine; here a native
// function that sleeps) is no call's processor time, whether it comes before the call first
// reads the clock or in a call too short to read it: neither the call's ceiling nor the step's
// time is spent by it.
TEST_F(budget, time_off_the_processor_is_not_a_calls_time)
{
    lua_getfield(L(), LUA_GLOBALSINDEX, "__global");
    lua_pushcfunction(L(), [](lua_State *) {
        usleep(150000);
        return 0;
    });
    lua_setfield(L(), -2, "nap");
    lua_pop(L(), 1);
    const int id = must_load(R"lua(
        return {
            nap_then_work = function() R.globals.nap() R.globals.nap() local s = 0 for i = 1, 1e5 do s = s + i end end,
            nap = function() R.globals.nap() end,
        }
    )lua");
    EXPECT_EQ(call(id, "nap_then_work"), 0) << error();
    tq_timeline_scripting_begin_step(&reg);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(call(id, "nap"), 0) << k << ": " << error();
}

// The library functions that return a run of values are charged for them and return what the
// library does.
TEST_F(budget, charged_library_functions_keep_their_results)
{
    const int id = must_load(R"lua(
        return { f = function()
            assert(#{string.byte('abc', 1, -1)} == 3 and string.byte('abc') == 97)
            assert(#{string.byte('abc', 5)} == 0 and #{string.byte('abc', -2, -1)} == 2)
            local t = {1, 2, 3}
            assert(#{unpack(t)} == 3 and #{unpack(t, 2)} == 2 and #{unpack(t, 2, 5)} == 2)
            local s = {'b', 'a', 'c'}
            table.sort(s)
            assert(s[1] == 'a' and s[3] == 'c')
        end }
    )lua");
    EXPECT_EQ(call(id, "f"), 0) << error();
}

// One load: every chunk draws on one budget. Chunks that each fit a load's budget fail from
// the second on once it is spent, and a new load starts afresh.
TEST_F(budget, the_chunks_of_a_load_share_one_budget)
{
    tq_timeline_script_lang_lua_set_load_budget(lang(), 4000000);
    const std::string spin = "local n = 0 for i = 1, 1.5e6 do n = n + 1 end return {}";
    ASSERT_GE(load(spin), 0) << error(); // alone it fits
    log_capture logs;
    tq_timeline_scripting_begin_load(&reg, -1);
    int loaded = 0, refused = 0;
    for (int k = 0; k < 10; ++k) {
        if (load(spin) >= 0)
            ++loaded;
        else
            refused += error().find("the load's script budget is spent") != std::string::npos;
    }
    tq_timeline_scripting_end_load(&reg);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(refused, 9);
    int warnings = 0;
    for (const auto &l : logs.lines())
        warnings += l.level == "WARNING" && l.message.find("skipped while loading") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    tq_timeline_scripting_begin_load(&reg, -1);
    EXPECT_GE(load(spin), 0) << error();
    tq_timeline_scripting_end_load(&reg);
}

// R.globals is one table for every script, for the life of the state: a key outlives the
// group (a track) whose script wrote it, and the scripts may give the table a metatable.
TEST_F(budget, the_globals_outlive_the_group_that_wrote_them)
{
    tq_timeline_scripting_begin_load(&reg, 7);
    const int writer = must_load(R"lua(
        R.globals.level_score = 1
        table.insert(R.globals, 'first')
        return {}
    )lua");
    tq_timeline_scripting_end_load(&reg);
    const int counter = must_load(R"lua(
        return {
            count = function()
                R.globals.level_score = R.globals.level_score + 1
                return R.osc_encode('/score', 'i', R.globals.level_score)
            end,
            defaults = function()
                setmetatable(R.globals, {__index = function(t, k) return 'unset ' .. k end})
                assert(R.globals.missing == 'unset missing' and R.globals[1] == 'first')
                setmetatable(R.globals, nil)
                assert(R.globals.missing == nil)
            end,
        }
    )lua");
    auto score = [&] {
        uint8_t blob[64];
        const int n = tq_timeline_scripting_call_function(&reg, counter, "count", "", 0, nullptr, sizeof blob, blob);
        EXPECT_GT(n, 0) << error();
        return n > 0 ? blob[n - 1] : -1;
    };
    EXPECT_EQ(score(), 2);
    tq_timeline_scripting_remove_script(&reg, writer);
    tq_timeline_scripting_release_group(&reg, 7);
    EXPECT_EQ(score(), 3);
    EXPECT_EQ(call(counter, "defaults"), 0) << error();
}

} // namespace
