// The engine-control rows of R, driven from a loaded script: each case runs one row through
// the script's "run", which reports the row's results or its raised message as its own error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "scripting/registry.h"
#include "support.h"

namespace {

using engine_test::engine_ptr;

constexpr int64_t kStep = 100000;

// A note performer (lane 8) and two stinger performers (lanes 9 and 10), one control, and
// the script "s": run(name, ...) calls R[name] and raises (through assert, the jail has no error) "ok <results>" or "err <message>";
// again(id) schedules itself anew and raises "again <count>"; tick(...) raises "tick <its arguments>", so each scheduled run shows in the log.
const char kDoc[] = R"({"name": "t", "tempi": [[0, 1000000]],
  "sequences": [{"id": "s", "type": "midi_note", "offset": 0, "duration": 2000000,
     "items": [{"type": "midi_note", "offset": 0, "duration": 1000000, "pitch": 60, "velocity": 100}]},
    {"id": "long", "type": "midi_note", "offset": 0, "duration": 16000000, "items": []}],
  "performers": [
    {"id": "p", "name": "p", "sequences": ["long"], "b": {"n": {"type": "note"}}, "graph": [{"value": ["b", "n"]}]},
    {"id": "q", "name": "q", "type": "stinger", "sequences": ["s"], "b": {"n": {"type": "note"}},
     "graph": [{"value": ["b", "n"]}]},
    {"id": "r", "name": "r", "type": "stinger", "sequences": ["s"], "b": {"n": {"type": "note"}},
     "graph": [{"value": ["b", "n"]}]}],
  "scripts": {"s": {"type": "lua_str", "data": "local nums = {} for k = 1, 20 do nums[k] = k end local big = string.rep('x', 9000) local function text(t) local out = {} for k, v in ipairs(t) do out[k] = tostring(v) end return table.concat(out, ',') end return { run = function(name, ...) local ok, r = pcall(R[name], ...) assert(false, (ok and 'ok ' or 'err ') .. (r == nil and '' or tostring(r))) end, sched = function(id, script, fn, q, kind) local args = kind == 'nums' and nums or kind == 'mixed' and {true, {}, 'x'} or kind == 'big' and {big} or {kind} R.call_script_function(id, script, fn, q, args) end, tick = function(...) assert(false, 'tick ' .. text({...})) end, again = function(id) runs = (runs or 0) + 1 R.call_script_function(id, 's', 'again', 1000000, {id}) assert(false, 'again ' .. runs) end, execute = function() end }"}},
  "controls": [{"name": "a", "script": "s", "value": [0.25]}]})";

const char kPlain[] = R"({"name": "plain", "sequences": [{"id": "s", "type": "midi_note", "duration": 1000000}],
  "performers": [{"id": "p", "name": "p", "sequences": ["s"], "b": {"n": {"type": "note"}},
     "graph": [{"value": ["b", "n"]}]}]})";

// The script's raised message, without the registry's "Error calling ... <function>: " lead
// and the position of the script line.
std::string error_text(tq_timeline_scripting *scripting, int script, const char *function)
{
    const std::string all = tq_timeline_scripting_get_script_error_message(scripting, script);
    const std::string lead = std::string("] ") + function + ": ";
    const size_t at = all.find(lead);
    std::string text = at == std::string::npos ? all : all.substr(at + lead.size());
    // assert's position of the script line
    if (text.rfind("[string ", 0) == 0 && text.find("]:") != std::string::npos) {
        const size_t colon = text.find(": ", text.find("]:") + 2);
        if (colon != std::string::npos)
            text = text.substr(colon + 2);
    }
    return text;
}

struct rows_fixture : ::testing::Test {
    engine_ptr engine{tembric_new()};
    int id = -1;
    int script = -1;
    tq_timeline_track *track = nullptr;

    void SetUp() override
    {
        ASSERT_NE(engine, nullptr);
        id = tembric_add_track_from_string(engine.get(), kDoc);
        ASSERT_GE(id, 0);
        track = tembric_find_track_(engine.get(), id);
        ASSERT_NE(track, nullptr);
        script = tq_timeline_strtable_get(&track->script_names, "s", 1);
        ASSERT_GE(script, 0);
    }

    // Calls "run" with the row name and numbers or strings (a value starting with '$' is a
    // string without the '$'); the script's report.
    std::string run(const char *row, const std::vector<std::string> &args = {})
    {
        std::string tags = "s";
        std::vector<tq_timeline_osc_value> v(1 + args.size());
        v[0].s = {(int32_t)strlen(row), row};
        std::vector<double> nums;
        for (size_t k = 0; k < args.size(); ++k) {
            if (!args[k].empty() && args[k][0] == '$') {
                tags += 's';
                v[1 + k].s = {(int32_t)args[k].size() - 1, args[k].c_str() + 1};
            } else {
                tags += 'd';
                v[1 + k].d = std::stod(args[k]);
            }
        }
        return call("run", tags, v);
    }

    std::string call(const char *function, const std::string &tags, const std::vector<tq_timeline_osc_value> &v)
    {
        const int r = tq_timeline_scripting_call_function(&engine->scripting, script, function, tags.c_str(),
                                                          (int)v.size(), v.data(), 0, nullptr);
        if (r >= 0)
            return "returned";
        return error_text(&engine->scripting, script, function);
    }

    // Schedules tick-like function fn of script sname through the row; "returned" or the error.
    std::string sched(int track_id, const char *sname, const char *fn, double quantum, const char *kind)
    {
        std::vector<tq_timeline_osc_value> v(5);
        v[0].d = track_id;
        v[1].s = {(int32_t)strlen(sname), sname};
        v[2].s = {(int32_t)strlen(fn), fn};
        v[3].d = quantum;
        v[4].s = {(int32_t)strlen(kind), kind};
        return call("sched", "dssds", v);
    }

    const tembric_scheduled_call *waiting(const char *sname)
    {
        static tembric_scheduled_call out;
        if (tq_timeline_table_get(&engine->scheduled_calls, 0, sname, (int)strlen(sname), &out) != 1)
            return nullptr;
        return &out;
    }

    // The typetag of the waiting call's message.
    std::string typetag(const char *sname)
    {
        const tembric_scheduled_call *c = waiting(sname);
        if (!c)
            return "<none>";
        const char *address = nullptr, *letters = nullptr;
        int address_len = 0, count = 0, num = 0;
        tq_timeline_osc_value v[16];
        EXPECT_GT(tq_timeline_osc_message_decode(c->message, (int)c->size, &address, &address_len, &letters, &count, 16,
                                                 v, &num),
                  0);
        return "," + std::string(letters ? letters : "", (size_t)count);
    }
};

bool starts(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(rows_fixture, QueriesAndBadTrackIds)
{
    const std::string t = std::to_string(id);
    const std::string bad = "err Invalid track ID: ";
    struct row_case {
        const char *row;
        std::vector<std::string> args;
        std::string expected; // exact, or a prefix when it ends in ": "
    } cases[] = {
        {"get_num_stingers", {t}, "ok 2"},
        {"get_stinger_pickup", {t, "0"}, "ok 0"},
        {"get_stinger_pickup", {t, "2"}, "err Invalid stinger index: 2"},
        {"get_stinger_pickup", {t, "-1"}, "err Invalid stinger index: -1"},
        {"get_num_stinger_lanes", {t}, "ok 2"},
        {"get_num_lanes", {t}, "ok 11"},
        {"get_num_sinks", {t}, "ok 3"},
        {"get_num_controls", {t}, "ok 1"},
        {"get_control_value", {t, "0"}, "ok 0.25"},
        {"get_control_value", {t, "1"}, "ok -3"},
        {"set_control_value", {t, "1", "0.5"}, "ok "},
        {"reset_track", {t}, "ok "},
        {"reset", {}, "ok "},
        {"lane_jump", {t, "11", "0", "0"}, "err Invalid lane index: 11"},
        {"stinger_start", {t, "2", "0"}, "err Track id " + t + ", stinger 2 failed: "},
        {"get_num_stingers", {"-1"}, bad + "-1"},
        {"get_stinger_pickup", {"-129", "0"}, bad + "-129"},
        {"get_num_stinger_lanes", {"-2147483648"}, bad + "-2147483648"},
        {"get_num_lanes", {std::to_string(id + 128)}, bad + std::to_string(id + 128)},
        {"get_num_sinks", {"-1"}, bad + "-1"},
        {"reset_track", {"-1"}, bad + "-1"},
        {"lane_jump", {"-1", "8", "0", "0"}, bad + "-1"},
        {"get_num_controls", {"-1"}, bad + "-1"},
        {"get_control_value", {"-1", "0"}, bad + "-1"},
        {"set_control_value", {"-1", "0", "1"}, bad + "-1"},
        {"call_script_function", {"-1", "$s", "$tick", "0"}, bad + "-1"},
        {"stinger_start", {"-1", "0", "0"}, "err Track id -1, stinger 0 failed: "},
        {"get_num_lanes", {"$x"}, "err bad argument #1"},
    };
    for (const row_case &c : cases) {
        const std::string got = run(c.row, c.args);
        if (c.expected.size() > 2 && c.expected.compare(c.expected.size() - 2, 2, ": ") == 0)
            EXPECT_TRUE(starts(got, c.expected)) << c.row << ": " << got;
        else if (c.expected == "err bad argument #1")
            EXPECT_TRUE(starts(got, c.expected)) << c.row << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.row;
    }
}

// Slot 2 holds the track 130: the id 130 reaches it, the id 2 does not.
TEST(RowsControl, TrackIdNamesItsSlotExactly)
{
    engine_ptr e(tembric_new());
    int id = -1;
    for (int k = 0; k < 200 && id != 130; ++k) {
        if (id >= 0) {
            ASSERT_EQ(tembric_remove_track(e.get(), id), 0);
        }
        id = tembric_add_track_from_string(e.get(), k % 2 ? kPlain : kDoc);
        ASSERT_GE(id, 0);
    }
    ASSERT_EQ(id, 130);
    tq_timeline_track *track = tembric_find_track_(e.get(), id);
    const int script = tq_timeline_strtable_get(&track->script_names, "s", 1);
    ASSERT_GE(script, 0);
    for (double which : {130.0, 2.0}) {
        tq_timeline_osc_value v[2];
        v[0].s = {13, "get_num_lanes"};
        v[1].d = which;
        ASSERT_LT(tq_timeline_scripting_call_function(&e->scripting, script, "run", "sd", 2, v, 0, nullptr), 0);
        EXPECT_EQ(error_text(&e->scripting, script, "run"), which == 130.0 ? "ok 11" : "err Invalid track ID: 2");
    }
}

// The mode argument, seen through what the start sends for a stinger lane that plays: mode
// 0 restarts it, 1 ("ignore") leaves it alone, 2 ("stop") stops it.
TEST_F(rows_fixture, StingerModes)
{
    const std::string t = std::to_string(id);
    const std::vector<std::string> restart = {"/sink", "/lane/status", "/lane/status", "/sink"};
    const std::vector<std::string> stop = {"/sink", "/lane/status"};
    struct mode_case {
        std::vector<std::string> args;
        std::vector<std::string> sent;
    } cases[] = {
        {{t, "0", "4000000"}, restart},       {{t, "0", "4000000", "$stop"}, stop},
        {{t, "0", "4000000", "$ignore"}, {}}, {{t, "0", "4000000", "$later"}, restart},
        {{t, "0", "4000000", "1"}, {}},       {{t, "0", "4000000", "2.7"}, stop},
        {{t, "0", "4000000", "0"}, restart},
    };
    const int lane = tq_timeline_track_get_stinger(track, 0)->lane_index;
    for (const mode_case &c : cases) {
        tq_timeline_context_get_lane(track->context, lane)->status = TQ_TIMELINE_LANE_STATUS_PLAYING;
        EXPECT_EQ(run("stinger_start", c.args), "ok ") << c.args.back();
        EXPECT_EQ(ctx_test::addresses(engine_test::drain_queue(&track->context->in_queue)), c.sent) << c.args.back();
    }
}

// The rows agree with the exported control functions; a new value is clamped and reached
// through the control's interpolator, and an unknown index changes nothing.
TEST_F(rows_fixture, ControlValueIsSetThroughItsInterpolator)
{
    const std::string t = std::to_string(id);
    EXPECT_EQ(run("get_num_controls", {t}), "ok " + std::to_string(tembric_get_num_controls(engine.get(), id)));
    EXPECT_EQ(run("set_control_value", {t, "0", "2"}), "ok ");
    EXPECT_EQ(run("set_control_value", {t, "5", "0.5"}), "ok ");
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_process(engine.get(), kStep);
    EXPECT_EQ(tembric_get_control_value(engine.get(), id, 0), 1.0);
    EXPECT_EQ(run("get_control_value", {t, "0"}), "ok 1");
    ASSERT_EQ(tembric_set_control_value(engine.get(), id, 0, 0.5), 0);
    tembric_process(engine.get(), 2 * kStep);
    EXPECT_EQ(run("get_control_value", {t, "0"}), "ok 0.5");
}

// The engine side of the rows: a track id reaches only its own slot, and a record the row
// could not store whole is refused.
TEST_F(rows_fixture, AccessorsKeepToTheSlotsAndTheFields)
{
    const tq_timeline_script_engine_access *a = engine->scripting.engine_access;
    ASSERT_EQ(a, &tembric_script_access_);
    tembric_engine *e = engine.get();
    EXPECT_EQ(a->find_track(e, id), track);
    EXPECT_EQ(a->track_context(track), track->context);
    for (int bad : {id + 128, -1, -129, INT32_MIN, INT32_MAX})
        EXPECT_EQ(a->find_track(e, bad), nullptr) << bad;
    EXPECT_EQ(a->track_first_stinger(track), 1);
    EXPECT_EQ(a->track_script_id(track, "s", 1), script);
    EXPECT_EQ(a->track_script_id(track, "t", 1), TQ_TIMELINE_ERR_NOT_FOUND);
    const uint8_t message[4] = {'/', 0, 0, 0};
    const std::string name32(32, 'f');
    EXPECT_EQ(a->schedule_call(e, "s", 1, script, id, name32.c_str(), 0, message, 4), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(a->schedule_call(e, "s", 1, script, id, "f", 0, message, TQ_TIMELINE_SCRIPT_CALL_MESSAGE_SIZE + 1),
              TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_table_get_length(&engine->scheduled_calls), 0);
}

// Lane 8 continues at the target from the jump on; the transport lanes stay.
TEST_F(rows_fixture, LaneJumpMovesTheLane)
{
    const std::string t = std::to_string(id);
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    int64_t time = 0;
    tembric_process(engine.get(), time += kStep);
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(track->context, 8);
    const int64_t before = lane->clock.beat_end;
    EXPECT_EQ(run("lane_jump", {t, "8", std::to_string(track->context->clock.beat_end), "5000000"}), "ok ");
    tembric_process(engine.get(), time += kStep);
    tembric_process(engine.get(), time += kStep);
    EXPECT_GE(lane->clock.beat_end, 5000000) << "before " << before;
    EXPECT_LT(lane->clock.beat_end, 5000000 + 3 * kStep);
    EXPECT_LT(tq_timeline_context_get_lane(track->context, 7)->clock.beat_end, 5000000) << "only lane 8 jumps";
}

// The argument table's letters: numbers beyond the sixteenth are dropped, values of other
// types skipped; a call for the same script name replaces the waiting one.
TEST_F(rows_fixture, ScheduledCallRecord)
{
    EXPECT_EQ(sched(id, "s", "tick", 4000000, "nums"), "returned");
    EXPECT_EQ(typetag("s"), "," + std::string(16, 'd'));
    const tembric_scheduled_call *c = waiting("s");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pending, 1);
    EXPECT_EQ(c->script_id, script);
    EXPECT_EQ(c->track_id, id);
    EXPECT_STREQ(c->function, "tick");
    EXPECT_EQ(c->quantum, 4000000);

    EXPECT_EQ(sched(id, "s", "tock", 2500000.9, "mixed"), "returned");
    EXPECT_EQ(typetag("s"), ",Ts");
    EXPECT_STREQ(waiting("s")->function, "tock");
    EXPECT_EQ(waiting("s")->quantum, 2500000);
    EXPECT_EQ(tq_timeline_table_get_length(&engine->scheduled_calls), 1);

    // A script the track did not load: stored with -3, to fail when due.
    EXPECT_EQ(sched(id, "nope", "tick", 1000000, "x"), "returned");
    ASSERT_NE(waiting("nope"), nullptr);
    EXPECT_EQ(waiting("nope")->script_id, TQ_TIMELINE_ERR_NOT_FOUND);
}

// Too long a function name or too many argument bytes raise and leave the waiting call.
TEST_F(rows_fixture, OversizedCallsRaiseAndKeepTheWaitingCall)
{
    ASSERT_EQ(sched(id, "s", "tick", 4000000, "first"), "returned");
    const std::string name31(31, 'f'), name32(32, 'f');
    EXPECT_EQ(sched(id, "s", name32.c_str(), 4000000, "x").rfind("Function name too long", 0), 0u);
    const std::string big = sched(id, "s", "tick", 4000000, "big");
    EXPECT_NE(big.find("Error encoding OSC data: "), std::string::npos) << big;
    const tembric_scheduled_call *c = waiting("s");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->function, "tick");
    EXPECT_EQ(typetag("s"), ",s");
    EXPECT_EQ(sched(id, "s", name31.c_str(), 4000000, "x"), "returned");
    EXPECT_EQ(std::string(waiting("s")->function), name31);
}

// Scheduled from the script at beat 1,500,000 for a quantum of 4,000,000: runs once, with its
// arguments, in the step that reaches the grid point.
TEST_F(rows_fixture, ScheduledCallRunsOnceAtItsBeat)
{
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    test_support::log_capture logs;
    std::vector<int64_t> ran_in;
    int64_t t = 0;
    int runs = 0;
    while (track->context->clock.beat_start < 10000000) {
        const int64_t window = track->context->clock.beat_start;
        if (window == 1500000) {
            ASSERT_EQ(sched(id, "s", "tick", 4000000, "mixed"), "returned");
        }
        tembric_process(engine.get(), t += kStep);
        int n = 0;
        for (const auto &l : logs.lines())
            n += l.message.find("tick true,x") != std::string::npos;
        if (n > runs)
            ran_in.push_back(window);
        runs = n;
    }
    EXPECT_EQ(ran_in, std::vector<int64_t>({3800000}));
    EXPECT_EQ(runs, 1);
}

// A call that schedules itself from its own run keeps running, once for each grid point and
// never twice in one step, and leaves one waiting call behind.
TEST_F(rows_fixture, SelfReschedulingCallRunsOncePerGridPoint)
{
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    test_support::log_capture logs;
    // The argument table {"<id>"}: again reads its track id from it.
    ASSERT_EQ(sched(id, "s", "again", 1000000, std::to_string(id).c_str()), "returned");
    int64_t t = 0;
    int runs = 0;
    while (track->context->clock.beat_start < 5000000) {
        tembric_process(engine.get(), t += kStep);
        int n = 0;
        for (const auto &l : logs.lines())
            n += l.message.find("again ") != std::string::npos;
        EXPECT_LE(n - runs, 1) << "at beat " << track->context->clock.beat_start;
        runs = n;
    }
    // Grid points 0 to 5,000,000, each served once (the last one window ahead).
    EXPECT_EQ(runs, 6);
    EXPECT_EQ(tq_timeline_table_get_length(&engine->scheduled_calls), 1);
    ASSERT_NE(waiting("s"), nullptr);
    EXPECT_NE(waiting("s")->pending, 0) << "a call waits";
}

} // namespace
