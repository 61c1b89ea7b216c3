// What a script's scheduled calls may cost the engine: the table of waiting calls keeps to a
// few megabytes whatever a script asks for, while ordinary calls (a conductor's bar) go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "foundation/table.h"
#include "support.h"

namespace {

using engine_test::engine_ptr;

constexpr int64_t kStep = 100000;

// A process script that, from its fifth step on, keeps a conductor ticking at every beat,
// and at every step schedules count calls under names it never used before (prefix, step
// and index), each in a pcall that logs the first refusal it meets.
std::string flood_doc(const std::string &prefix, int count)
{
    const std::string process =
        "local step, said = 0, false "
        "return { execute = function(id) step = step + 1 "
        "if step == 5 then R.call_script_function(id, 'conductor', 'on_bar', 1000000, {id}) end "
        "for i = 1, " +
        std::to_string(count) + " do local ok, err = pcall(R.call_script_function, id, " + prefix +
        " .. step .. '_' .. i, 'f', 0, {i}) "
        "if not ok and not said then said = true R.log_warning(err) end end end }";
    const std::string conductor =
        "return { on_bar = function(id) R.log_info('bar') "
        "R.call_script_function(id, 'conductor', 'on_bar', 1000000, {id}) end }";
    return "{\"name\": \"flood\", \"tempi\": [[0, 1000000]], \"process_script\": \"p\","
           " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"duration\": 16000000, \"items\": []}],"
           " \"scripts\": {\"p\": {\"type\": \"lua_str\", \"data\": \"" +
           process + "\"}, \"conductor\": {\"type\": \"lua_str\", \"data\": \"" + conductor + "\"}}}";
}

// Whatever names a process script schedules under, the waiting calls hold a few megabytes
// (one record of 8 KB per name, and every name's bytes, grew without bound), a name the
// track did not load is refused with a Lua error once the engine holds its share of them,
// and the conductor, scheduled after that, keeps its beat.
TEST(ScheduledCallFlood, TheTableStaysSmallAndTheConductorPlaysOn)
{
    const struct {
        const char *what;
        std::string prefix; // Lua expression
        int count;
        bool refused;
    } cases[] = {
        {"new short names", "'n'", 5000, true},
        // Names that differ only past their first kilobyte name one script: they share one call.
        {"new names of 32 KB", "string.rep('x', 32768)", 20, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        engine_ptr e(tembric_new());
        int id = -1;
        {
            test_support::log_capture quiet; // the document leaves sections out, which the reader notes
            id = tembric_add_track_from_string(e.get(), flood_doc(c.prefix, c.count).c_str());
        }
        ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
        test_support::log_capture logs;
        size_t largest = 0;
        int64_t t = 0;
        for (int step = 0; step < 40; ++step) {
            tembric_process(e.get(), t += kStep);
            largest = std::max(largest, tq_timeline_table_get_memsize(&e->scheduled_calls));
        }
        EXPECT_LT(largest, (size_t)8 << 20);
        EXPECT_EQ(logs.contains("Error storing the call"), c.refused);
        int bars = 0;
        for (const auto &l : logs.lines())
            bars += l.message.find("[conductor] \"bar\"") != std::string::npos;
        EXPECT_GE(bars, 3) << "the conductor ticks at every beat from beat 1";
        EXPECT_FALSE(logs.contains("switched off"));
        EXPECT_EQ(tembric_find_track_(e.get(), id)->context->status, (uint32_t)TQ_TIMELINE_TRACK_STATUS_PLAYING);
    }
}

// When a track leaves its role, every call it scheduled goes, under names of any length, in
// one walk; another track's calls stay, until that track is removed.
TEST(ScheduledCallFlood, LeavingTheRoleDropsEveryCallOfTheTrack)
{
    engine_ptr e(tembric_new());
    test_support::log_capture quiet;
    const int id = tembric_add_track_from_string(e.get(), flood_doc("'n'", 0).c_str());
    const int other = tembric_add_track_from_string(e.get(), flood_doc("'n'", 0).c_str());
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    const tq_timeline_track *track = tembric_find_track_(e.get(), id);
    const tq_timeline_track *kept = tembric_find_track_(e.get(), other);
    for (int k = 0; k < 40; ++k) {
        const std::string name = std::string(k % 2 ? 700 : 3, 'a') + std::to_string(k);
        engine_test::schedule_call(e.get(), track, name.c_str(), "f", 1000000);
    }
    engine_test::schedule_call(e.get(), kept, "theirs", "f", 1000000);
    ASSERT_EQ(tq_timeline_table_get_length(&e->scheduled_calls), 41);
    ASSERT_EQ(tembric_unset_track(e.get()), 0);
    EXPECT_EQ(tq_timeline_table_get_length(&e->scheduled_calls), 1);
    EXPECT_EQ(tq_timeline_table_get(&e->scheduled_calls, 0, "theirs", 6, nullptr), 1);
    // Removing a track that holds no role drops its calls too: they could never run.
    ASSERT_EQ(tembric_remove_track(e.get(), other), 0);
    EXPECT_EQ(tq_timeline_table_get_length(&e->scheduled_calls), 0);
}

// A call for a script the track did not load fails when it comes due, with an ERROR that
// names the script; the track plays on.
TEST(ScheduledCallFlood, ACallNamingNoLoadedScriptFailsWithAnError)
{
    engine_ptr e(tembric_new());
    int id = -1;
    {
        test_support::log_capture quiet;
        id = tembric_add_track_from_string(e.get(), flood_doc("'n'", 0).c_str());
    }
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    engine_test::schedule_call(e.get(), tembric_find_track_(e.get(), id), "nowhere", "tick", 0);
    test_support::log_capture logs;
    int64_t t = 0;
    for (int step = 0; step < 3; ++step)
        tembric_process(e.get(), t += kStep);
    EXPECT_TRUE(
        logs.has("ERROR", "run_scheduled_call",
                 "Scheduled call of tick: track " + std::to_string(id) + " loaded no script named \"nowhere\""));
    EXPECT_EQ(tembric_find_track_(e.get(), id)->context->status, (uint32_t)TQ_TIMELINE_TRACK_STATUS_PLAYING);
}

// The rule a new name meets: calls that can run (their track loaded the script) are kept up
// to twice the scripts an engine can hold; calls that can only fail, up to a small share of
// the table. A name already waiting is always replaced.
TEST(ScheduledCallFlood, StoringRule)
{
    engine_ptr e(tembric_new());
    test_support::log_capture quiet;
    const int id = tembric_add_track_from_string(e.get(), flood_doc("'n'", 0).c_str());
    ASSERT_GE(id, 0);
    const int script = tq_timeline_strtable_get(&tembric_find_track_(e.get(), id)->script_names, "p", 1);
    ASSERT_GE(script, 0);
    uint8_t message[64];
    const int size = tq_timeline_osc_message_encode(message, sizeof message, "/", 1, "", 0, nullptr, nullptr);
    ASSERT_GT(size, 0);
    // (Appending: g++ 12 warns falsely on a literal + std::string.)
    auto named = [](char letter, int k) {
        std::string s(1, letter);
        s += std::to_string(k);
        return s;
    };
    auto store = [&](const std::string &name, int script_id) {
        return tembric_script_access_.schedule_call(e.get(), name.c_str(), (int)name.size(), script_id, id, "f",
                                                    1000000, message, size);
    };
    int unloaded = 0;
    while (unloaded <= 256 && store(named('u', unloaded), TQ_TIMELINE_ERR_NOT_FOUND) == 1)
        ++unloaded;
    EXPECT_GE(unloaded, 16) << "a few calls naming no script are kept, to fail when due";
    EXPECT_LE(unloaded, 256);
    EXPECT_EQ(store(named('u', unloaded), TQ_TIMELINE_ERR_NOT_FOUND), TQ_TIMELINE_ERR_FULL);
    EXPECT_EQ(store("u0", TQ_TIMELINE_ERR_NOT_FOUND), 1) << "a waiting name is replaced";
    int loaded = 0;
    while (unloaded + loaded <= 2 * TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS && store(named('k', loaded), script) == 1)
        ++loaded;
    EXPECT_EQ(unloaded + loaded, 2 * TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS);
    EXPECT_EQ(store("k0", script), 1);
    EXPECT_EQ(store("u1", TQ_TIMELINE_ERR_NOT_FOUND), 1);
    EXPECT_EQ(tq_timeline_table_get_length(&e->scheduled_calls), 2 * TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS);
}

} // namespace
