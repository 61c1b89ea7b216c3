// The budget a process step shares among its script calls: many runaway scripts cost a step
// about its budget, not one call budget each; calls past it fail at once without counting
// against their functions and are reported once per step; loads, lookups and steps that
// stay within it are untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripting/registry.h"
#include "scripting/script_util.h"
#include "scripting/scripting_internal.h"

namespace {

using script_test::log_capture;

constexpr int kCallBudget = 200000;
constexpr int kStepBudget = 500000;

struct step : script_test::lua_registry {
    void SetUp() override
    {
        script_test::lua_registry::SetUp();
        tq_timeline_script_lang_lua_set_budget(lang(), kCallBudget);
        tq_timeline_script_lang_lua_set_step_budget(lang(), kStepBudget);
    }
    // count() gives how often spin started; spin never ends.
    int runaway()
    {
        return must_load(
            "local n = 0 return { spin = function() n = n + 1 while true do end end, "
            "count = function() return R.osc_encode('/n', 'i', n) end }");
    }
    int count(int id)
    {
        uint8_t blob[64];
        const int n = tq_timeline_scripting_call_function(&reg, id, "count", "", 0, nullptr, sizeof blob, blob);
        EXPECT_GT(n, 0) << error();
        return n > 0 ? blob[n - 1] : -1;
    }
    int warnings(const log_capture &logs, const char *text)
    {
        int n = 0;
        for (const auto &l : logs.lines())
            n += l.level == "WARNING" && l.message.find(text) != std::string::npos;
        return n;
    }
};

// Two call budgets fit in the step budget and a part of a third: the rest of forty runaway
// scripts are refused without running, each with "ran too long", and the next step's first
// line counts them.
TEST_F(step, runaway_scripts_share_one_budget)
{
    std::vector<int> ids;
    for (int k = 0; k < 40; ++k)
        ids.push_back(runaway());
    log_capture logs;
    tq_timeline_scripting_begin_step(&reg);
    int refused = 0;
    for (int id : ids) {
        EXPECT_EQ(call(id, "spin"), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_NE(error().find("ran too long"), std::string::npos) << error();
        refused += tq_timeline_lua_refused_(L()) ? 1 : 0;
    }
    EXPECT_EQ(refused, 37);
    EXPECT_EQ(warnings(logs, "skipped"), 0);
    tq_timeline_scripting_begin_step(&reg);
    EXPECT_EQ(warnings(logs, "37 calls skipped in the last step"), 1);
    for (int k = 0; k < 40; ++k)
        EXPECT_EQ(count(ids[k]), k < 3 ? 1 : 0) << k;
    tq_timeline_scripting_begin_step(&reg);
    EXPECT_EQ(warnings(logs, "skipped"), 1);
}

// A refused call is no strike: a function refused in step after step is switched off only
// after three calls of its own ran out of budget.
TEST_F(step, refused_calls_do_not_switch_a_function_off)
{
    const int victim = runaway();
    tq_timeline_script_lang_lua_set_step_budget(lang(), kCallBudget);
    for (int k = 0; k < 5; ++k) {
        // A new hog each step, so that none is switched off and each spends the step.
        const int hog = runaway();
        tq_timeline_scripting_begin_step(&reg);
        EXPECT_EQ(call(hog, "spin"), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_EQ(call(victim, "spin"), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_TRUE(tq_timeline_lua_refused_(L()));
    }
    tq_timeline_script_lang_lua_set_step_budget(lang(), kStepBudget);
    tq_timeline_scripting_begin_step(&reg);
    EXPECT_EQ(count(victim), 0);
    log_capture logs;
    for (int k = 0; k < 3; ++k) {
        tq_timeline_scripting_begin_step(&reg);
        EXPECT_EQ(call(victim, "spin"), TQ_TIMELINE_ERR_SCRIPT);
    }
    tq_timeline_scripting_begin_step(&reg);
    EXPECT_EQ(call(victim, "spin"), 0); // switched off now: not called
    EXPECT_EQ(count(victim), 3);
    int off = 0;
    for (const auto &l : logs.lines())
        off += l.level == "ERROR" && l.message.find("function spin switched off") != std::string::npos;
    EXPECT_EQ(off, 1);
}

// A step that ends tells its refusals then, once, and leaves nothing behind: a call after it
// runs on a budget of its own, not on what the step left.
TEST_F(step, an_ended_step_is_told_at_its_end_and_binds_no_later_call)
{
    std::vector<int> ids;
    for (int k = 0; k < 4; ++k)
        ids.push_back(runaway());
    log_capture logs;
    tq_timeline_scripting_begin_step(&reg);
    for (int id : ids)
        EXPECT_EQ(call(id, "spin"), TQ_TIMELINE_ERR_SCRIPT);
    tq_timeline_scripting_end_step(&reg);
    EXPECT_EQ(warnings(logs, "1 calls skipped in the last step"), 1);
    EXPECT_EQ(call(ids[3], "spin"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_FALSE(tq_timeline_lua_refused_(L()));
    EXPECT_NE(error().find("more than 200000 instructions"), std::string::npos) << error();
    tq_timeline_scripting_end_step(&reg);
    tq_timeline_scripting_begin_step(&reg);
    EXPECT_EQ(warnings(logs, "skipped"), 1);
}

// Refused calls leave no error line of their own (the step's warning counts them); other
// failures of the same step still log.
TEST_F(step, refused_calls_are_not_logged_one_by_one)
{
    const int hog = runaway();
    const int broken = must_load("return { f = function() error('broken') end }");
    tq_timeline_script_lang_lua_set_step_budget(lang(), kCallBudget);
    log_capture logs;
    tq_timeline_scripting_begin_step(&reg);
    int rc = call(broken, "f");
    tq_timeline_scripting_log_call_error(&reg, broken, "f", rc);
    EXPECT_EQ(call(hog, "spin"), TQ_TIMELINE_ERR_SCRIPT);
    for (int k = 0; k < 10; ++k) {
        rc = call(broken, "f");
        EXPECT_EQ(rc, TQ_TIMELINE_ERR_SCRIPT);
        tq_timeline_scripting_log_call_error(&reg, broken, "f", rc);
    }
    int errors = 0;
    for (const auto &l : logs.lines())
        errors += l.level == "ERROR";
    EXPECT_EQ(errors, 1);
}

// Loads and lookups set tracks up: a spent step refuses neither.
TEST_F(step, loads_and_lookups_are_not_refused)
{
    const int hog = runaway();
    tq_timeline_script_lang_lua_set_step_budget(lang(), kCallBudget);
    tq_timeline_scripting_begin_step(&reg);
    EXPECT_EQ(call(hog, "spin"), TQ_TIMELINE_ERR_SCRIPT);
    const int id = load("local s = 0 for i = 1, 100000 do s = s + i end return { f = function() end }");
    EXPECT_GE(id, 0) << error();
    EXPECT_EQ(exists(id, "f"), 1);
    EXPECT_EQ(call(id, "f"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_TRUE(tq_timeline_lua_refused_(L()));
}

// Before the first step, and in steps that stay within the budget, every call runs: short
// calls by the hundred, and runaway calls each with a whole call budget.
TEST_F(step, calls_within_the_budget_all_run)
{
    const int id = must_load("local n = 0 return { f = function(x) n = n + x return n end }");
    for (int k = 0; k < 3; ++k) {
        const int hog = runaway();
        EXPECT_EQ(call(hog, "spin"), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_FALSE(tq_timeline_lua_refused_(L()));
        EXPECT_NE(error().find("more than 200000 instructions"), std::string::npos) << error();
    }
    tq_timeline_scripting_begin_step(&reg);
    for (int k = 0; k < 400; ++k)
        ASSERT_EQ(call(id, "f", "i", {script_test::vi(1)}), 0) << k << ": " << error();
}

// With the default budgets, a hundred runaway scripts cost a step what its budget allows, and
// never more than its 400 ms of processor time: not a call's budget each (seconds).
TEST_F(step, a_step_of_runaway_scripts_stays_short)
{
    tq_timeline_script_lang_lua_set_budget(lang(), 0);
    tq_timeline_script_lang_lua_set_step_budget(lang(), 0);
    std::vector<int> ids;
    for (int k = 0; k < 100; ++k)
        ids.push_back(runaway());
    double worst = 0;
    for (int s = 0; s < 3; ++s) {
        tq_timeline_scripting_begin_step(&reg);
        const double start = test_support::thread_seconds();
        for (int id : ids)
            call(id, "spin");
        worst = std::max(worst, test_support::thread_seconds() - start);
    }
    // One call budget is about 100 ms; a hundred of them would be ten seconds.
    EXPECT_LT(worst, 0.5);
}

} // namespace
