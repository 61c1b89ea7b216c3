#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "support.h"

namespace {

using ctx_test::vi;
using ctx_test::vs;
using engine_test::engine_ptr;

constexpr int64_t kStep = 100000;

uint32_t status_of(tembric_engine *e, int id)
{
    return tembric_find_track_(e, id)->context->status;
}

// "/status" for the engine: a target and a new status that differ from the target's own
// start, pause or stop it at the first step whose window reaches the event's time.
TEST(ProcessStatus, Table)
{
    struct status_case {
        const char *what;
        const char *tags;
        std::vector<tq_timeline_osc_value> values;
        uint32_t before, after;
    } cases[] = {
        {"start the track", "si", {vs("tr"), vi(1)}, 0, 1},
        {"track named by its first letters", "si", {vs("track"), vi(1)}, 0, 1},
        {"pause by name", "ss", {vs("tr"), vs("paused")}, 1, 2},
        {"stop by name", "ss", {vs("tr"), vs("stopped")}, 1, 0},
        {"status outside 0..2", "si", {vs("tr"), vi(5)}, 0, 0},
        {"the theme, which is not set", "si", {vs("th"), vi(1)}, 0, 0},
        {"no target", "si", {vs("xx"), vi(1)}, 0, 0},
        {"a target shorter than 2", "si", {vs("t"), vi(1)}, 0, 0},
        {"an unknown name", "ss", {vs("tr"), vs("running")}, 0, 0},
        {"an empty name", "ss", {vs("tr"), vs("")}, 0, 0},
        {"three values", "sii", {vs("tr"), vi(1), vi(1)}, 0, 0},
    };
    for (const status_case &c : cases) {
        engine_ptr e(tembric_new());
        const int id = tembric_add_track_from_string(e.get(), engine_test::note_doc({}).c_str());
        ASSERT_EQ(tembric_set_track(e.get(), id), 0);
        if (c.before == 1)
            tembric_start(e.get());
        engine_test::push_engine(e.get(), 3 * kStep + 50000, "/status", c.tags, c.values);
        for (int64_t t = kStep; t <= 3 * kStep; t += kStep)
            tembric_process(e.get(), t);
        EXPECT_EQ(status_of(e.get(), id), c.before) << c.what << ": not before the window reaches the time";
        tembric_process(e.get(), 4 * kStep);
        EXPECT_EQ(status_of(e.get(), id), c.after) << c.what;
    }
}

TEST(ProcessStatus, OtherMessagesAreLoggedAndDropped)
{
    engine_ptr e(tembric_new());
    test_support::log_capture logs;
    engine_test::push_engine(e.get(), 0, "/hello", "i", {vi(1)});
    EXPECT_EQ(tembric_process(e.get(), kStep), 0);
    EXPECT_TRUE(logs.contains("Unknown OSC event \"/hello\" \"i\""));
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&e->input_heap), 0);
}

TEST(Process, TimeFromFramesRendered)
{
    engine_ptr e(tembric_new());
    std::vector<float> l(44100), r(44100);
    float *bufs[2] = {l.data(), r.data()};
    ASSERT_EQ(tembric_render_planar(e.get(), 44100, 2, bufs, 44100.0), 0);
    // Nothing loaded: the step only advances the engine clock.
    EXPECT_EQ(tembric_process(e.get(), -1), 0);
    EXPECT_EQ(e->clock.time_end, 1000000);
    EXPECT_EQ(tembric_process(nullptr, 0), TQ_TIMELINE_ERR_INVALID_VALUE);
}

// Skip while playing: the track's clock and every lane move to the target on the next step,
// and the notes between are never played.
TEST(Process, SkipMovesTheClockAndEveryLane)
{
    engine_ptr e(tembric_new());
    const int id =
        tembric_add_track_from_string(e.get(), engine_test::note_doc({{2000000, 100000}, {8050000, 100000}}).c_str());
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    int64_t t = 0;
    for (int k = 0; k < 5; ++k)
        tembric_process(e.get(), t += kStep);
    int64_t skip = 8000000;
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_SKIP, skip), 0);
    tembric_process(e.get(), t += kStep);
    EXPECT_EQ(e->skip, -1);
    const tq_timeline_track *track = tembric_find_track_(e.get(), id);
    const tq_timeline_clock &clock = track->context->clock;
    EXPECT_GE(clock.beat_start, skip);
    EXPECT_LE(clock.beat_start, skip + kStep);
    for (int k = 0; k < tq_timeline_context_get_num_lanes(track->context); ++k)
        EXPECT_GE(tq_timeline_context_get_lane(track->context, k)->clock.beat_end, skip) << "lane " << k;
    for (int k = 0; k < 3; ++k)
        tembric_process(e.get(), t += kStep);
    std::vector<int64_t> ons;
    for (const auto &m : engine_test::drain_queue(&e->process_queue))
        if (m.address == "/noteon")
            ons.push_back(m.offset);
    // The note at 8,050,000 leaves in the skip's own step; the one at 2,000,000 never plays.
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_GE(ons[0], 4 * kStep);
    EXPECT_LT(ons[0], 6 * kStep);
}

// A script that reports each call through its error text, so that the log shows every run.
const char kTicker[] =
    "{\"name\": \"ticker\", \"tempi\": [[0, 1000000]], \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\","
    " \"duration\": 16000000}],"
    " \"scripts\": {\"clock\": {\"type\": \"lua_str\", \"data\":"
    " \"n = 0 return { tick = function() n = n + 1 assert(false, 'tick ' .. n) end }\"}}}";

int ticks(const test_support::log_capture &logs)
{
    int n = 0;
    for (const auto &l : logs.lines())
        n += l.message.find("tick ") != std::string::npos;
    return n;
}

// A call scheduled at beat 1,500,000 with a quantum of 4,000,000 runs once, in the step whose
// window starts at 3,800,000 (the next grid point lies within one window after it).
TEST(ProcessScheduledCalls, RunOnceInTheWindowBeforeTheGridPoint)
{
    engine_ptr e(tembric_new());
    const int id = tembric_add_track_from_string(e.get(), kTicker);
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    test_support::log_capture logs;
    const tq_timeline_track *track = tembric_find_track_(e.get(), id);
    std::vector<int64_t> ran_in;
    int64_t t = 0;
    while (track->context->clock.beat_start < 6000000) {
        const int64_t window = track->context->clock.beat_start;
        if (window == 1500000)
            engine_test::schedule_call(e.get(), track, "clock", "tick", 4000000);
        const int before = ticks(logs);
        tembric_process(e.get(), t += kStep);
        if (ticks(logs) > before)
            ran_in.push_back(window);
    }
    EXPECT_EQ(ran_in, std::vector<int64_t>({3800000}));
    EXPECT_TRUE(logs.contains("tick: [string \"lua_load\"]:1: tick 1"))
        << "the failed call is said with its function and message";
    // The entry stays, spent, until its track leaves the role.
    EXPECT_EQ(tq_timeline_table_get_length(&e->scheduled_calls), 1);
    EXPECT_EQ(tembric_unset_track(e.get()), 0);
    EXPECT_EQ(tq_timeline_table_get_length(&e->scheduled_calls), 0);
}

// A process script and a control script that fail at every step: the error is said once,
// with the script's message, and then only counted, so the log is not flooded.
TEST(ProcessScripts, AnErrorAtEveryStepIsSaidOnce)
{
    const char doc[] =
        R"({"name": "failing", "tempi": [[0, 1000000]], "process_script": "p",
        "sequences": [{"id": "s", "type": "midi_note", "duration": 16000000, "items": []}],
        "controls": [{"name": "c", "type": "parameter", "value": 0, "script": "k"}],
        "scripts": {"p": {"type": "lua_str", "data": "return { execute = function() assert(false, 'process broke') end }"},
                    "k": {"type": "lua_str", "data": "return { execute = function() assert(false, 'control broke') end }"}}})";
    engine_ptr e(tembric_new());
    int id = -1;
    {
        test_support::log_capture quiet; // the document leaves sections out, which the reader notes
        id = tembric_add_track_from_string(e.get(), doc);
    }
    ASSERT_GE(id, 0);
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    test_support::log_capture logs;
    int64_t t = 0;
    for (int step = 0; step < 60; ++step) {
        ASSERT_EQ(tembric_set_control_value(e.get(), id, 0, step), 0); // the control's script runs every step
        tembric_process(e.get(), t += kStep);
    }
    for (const char *message : {"process broke", "control broke"}) {
        SCOPED_TRACE(message);
        int said = 0;
        for (const auto &l : logs.lines())
            said += l.message.find(message) != std::string::npos;
        EXPECT_EQ(said, 1);
    }
}

// A call that schedules itself again from inside its own run (as a script's "tick" does):
// the walk of the table never sees the change, and the call runs once per step at most.
tq_timeline_script_lang_ops real_ops;
tembric_engine *rescheduling_engine = nullptr;
int rescheduling_calls = 0;

int rescheduling_call(tq_timeline_script *script, const char *name, const char *typetag, int argc,
                      const tq_timeline_osc_value *argv, int ret_max, void *ret)
{
    if (strcmp(name, "tick") == 0 && rescheduling_engine) {
        ++rescheduling_calls;
        const tq_timeline_track *track = rescheduling_engine->track;
        // Replace the running entry and add others, so that the table grows and rehashes.
        engine_test::schedule_call(rescheduling_engine, track, "clock", "tick", 100000);
        for (int k = 0; k < 40; ++k) {
            const std::string other = "other" + std::to_string(rescheduling_calls) + "_" + std::to_string(k);
            engine_test::schedule_call(rescheduling_engine, track, other.c_str(), "none", 1000000000);
        }
    }
    return real_ops.call_function(script, name, typetag, argc, argv, ret_max, ret);
}

TEST(ProcessScheduledCalls, SelfReschedulingRunsOncePerStep)
{
    engine_ptr e(tembric_new());
    const int id = tembric_add_track_from_string(e.get(), kTicker);
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    const int lang = tq_timeline_scripting_find_lang(&e->scripting, "lua");
    ASSERT_GE(lang, 0);
    real_ops = e->scripting.langs[lang].ops;
    e->scripting.langs[lang].ops.call_function = rescheduling_call;
    rescheduling_engine = e.get();
    rescheduling_calls = 0;
    test_support::log_capture logs(TQ_LOG_LEVEL_NONE);
    const tq_timeline_track *track = tembric_find_track_(e.get(), id);
    engine_test::schedule_call(e.get(), track, "clock", "tick", 100000);
    int64_t t = 0;
    for (int k = 0; k < 10; ++k) {
        const int before = rescheduling_calls;
        tembric_process(e.get(), t += kStep);
        EXPECT_LE(rescheduling_calls - before, 1) << "step " << k;
    }
    EXPECT_GE(rescheduling_calls, 8);
    rescheduling_engine = nullptr;
    e->scripting.langs[lang].ops = real_ops;
}

// A script whose call schedules itself again and reports each run. With a grid four
// windows apart it runs once for each grid point, one window before it (and at once for the
// point the track starts on), never again for a point it served; without a grid (quantum 0)
// it runs in every step.
TEST(ProcessScheduledCalls, SelfReschedulingWaitsForTheNextGridPoint)
{
    std::vector<int64_t> every_window = {0};
    for (int64_t b = 0; b < 1600000; b += kStep)
        every_window.push_back(b);
    const struct {
        int64_t quantum;
        std::vector<int64_t> ran_in;
    } cases[] = {{400000, {0, 200000, 600000, 1000000, 1400000}}, {0, every_window}};
    for (const auto &c : cases) {
        const std::string q = std::to_string(c.quantum);
        const std::string doc =
            "{\"name\": \"ticker\", \"tempi\": [[0, 1000000]], \"sequences\": [{\"id\": \"s\", \"type\":"
            " \"midi_note\", \"duration\": 16000000}],"
            " \"scripts\": {\"clock\": {\"type\": \"lua_str\", \"data\":"
            " \"return { tick = function(id) R.call_script_function(id, 'clock', 'tick', " +
            q + ", {id}) R.log_info('tick') end }\"}}}";
        engine_ptr e(tembric_new());
        const int id = tembric_add_track_from_string(e.get(), doc.c_str());
        ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
        const tq_timeline_track *track = tembric_find_track_(e.get(), id);
        // The first call, as R.call_script_function makes it, with the track's id.
        tembric_scheduled_call call{};
        call.pending = 1;
        call.script_id = tq_timeline_strtable_get(&track->script_names, "clock", 5);
        ASSERT_GE(call.script_id, 0);
        call.track_id = id;
        snprintf(call.function, sizeof call.function, "tick");
        call.quantum = c.quantum;
        const tq_timeline_osc_value arg = ctx_test::vd(id);
        call.size = tq_timeline_osc_message_encode(call.message, sizeof call.message, "/", 1, "d", 1, &arg, nullptr);
        ASSERT_GT(call.size, 0);
        ASSERT_GE(tq_timeline_table_set(&e->scheduled_calls, 0, "clock", 5, &call), 0);
        test_support::log_capture logs;
        std::vector<int64_t> ran_in;
        int64_t t = 0;
        while (track->context->clock.beat_start < 1600000) {
            const int64_t window = track->context->clock.beat_start;
            logs.clear();
            tembric_process(e.get(), t += kStep);
            if (logs.contains("\"tick\""))
                ran_in.push_back(window);
        }
        EXPECT_EQ(ran_in, c.ran_in) << "quantum " << c.quantum;
    }
}

// Track and theme together: the theme follows the track's tempo, and both send their events
// to the host marked by role.
TEST(ProcessTrackAndTheme, ThemeFollowsTheTrack)
{
    engine_ptr e(tembric_new());
    const std::string track_doc = engine_test::note_doc({{1500000, 100000}});
    std::string with_tempo = track_doc;
    with_tempo.replace(with_tempo.find("[[0, 1000000]]"), 14, "[[0, 1000000], [1000000, 2000000]]");
    const int a = tembric_add_track_from_string(e.get(), with_tempo.c_str());
    const int b = tembric_add_track_from_string(e.get(), engine_test::note_doc({{500000, 100000}}).c_str());
    ASSERT_EQ(tembric_set_track(e.get(), a), 0);
    ASSERT_EQ(tembric_set_theme(e.get(), b), 0);
    tembric_start(e.get());
    int64_t t = 0;
    for (int k = 0; k < 20; ++k)
        tembric_process(e.get(), t += kStep);
    const tq_timeline_track *ta = tembric_find_track_(e.get(), a), *tb = tembric_find_track_(e.get(), b);
    EXPECT_EQ(ta->context->clock.tempo, 2000000);
    EXPECT_EQ(tb->context->clock.tempo, 2000000);
    EXPECT_EQ(tb->context->follow, 1);
    int track_notes = 0, theme_notes = 0;
    for (const auto &m : engine_test::drain_queue(&e->process_queue)) {
        if (m.address != "/noteon")
            continue;
        (m.is_theme ? theme_notes : track_notes)++;
    }
    EXPECT_EQ(track_notes, 1);
    EXPECT_EQ(theme_notes, 1);
}

// A host that never polls: its queue fills and later events are dropped there, while the
// renderer still gets every event.
TEST(Process, HostThatNeverPolls)
{
    engine_ptr e(tembric_new());
    std::vector<std::pair<int64_t, int64_t>> notes;
    // 50 notes per 100 ms step (a note sink takes at most 64 per step), 9,000 events.
    for (int k = 0; k < 4500; ++k)
        notes.push_back({(int64_t)k * 2000, 1000});
    ASSERT_EQ(tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, 1024), 0);
    const int id = engine_test::add_with_kit(e.get(), engine_test::note_doc(notes, "", "", 9500000));
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    test_support::log_capture logs(TQ_LOG_LEVEL_WARNING);
    std::vector<float> l(1024), r(1024);
    float *bufs[2] = {l.data(), r.data()};
    float late_peak = 0.0f;
    // 9.5 s in blocks of 1024 frames; the poll queue is full after about 8 s.
    for (int k = 0; k < 410; ++k) {
        tembric_process(e.get(), -1);
        EXPECT_EQ(tembric_render_planar(e.get(), 1024, 2, bufs, 44100.0), 0);
        for (float v : l)
            if (k >= 370)
                late_peak = std::max(late_peak, std::fabs(v));
    }
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&e->process_queue), TEMBRIC_QUEUE_CAPACITY - 1);
    EXPECT_GT(late_peak, 0.1f) << "the notes after the poll queue filled still sound";
    EXPECT_EQ(e->render_dropped, 0);
    EXPECT_FALSE(logs.contains("render_queue is full"));
}

// A renderer that does not keep up: once render_queue is full the step drops what does not
// fit, counts it and says so in one error line per step (a lost note-off keeps a note
// sounding).
TEST(Process, FullRenderQueueDropsAreCountedAndLoggedOncePerStep)
{
    engine_ptr e(tembric_new());
    std::vector<std::pair<int64_t, int64_t>> notes;
    for (int k = 0; k < 4500; ++k)
        notes.push_back({(int64_t)k * 2000, 1000});
    const int id = tembric_add_track_from_string(e.get(), engine_test::note_doc(notes, "", "", 9500000).c_str());
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    test_support::log_capture logs(TQ_LOG_LEVEL_ERROR);
    int steps_with_drops = 0;
    int64_t t = 0;
    for (int k = 0; k < 95; ++k) {
        logs.clear();
        const int64_t before = e->render_dropped;
        tembric_process(e.get(), t += kStep);
        int lines = 0;
        for (const auto &l : logs.lines())
            lines += l.message.find("render_queue is full") != std::string::npos;
        EXPECT_EQ(lines, e->render_dropped > before ? 1 : 0) << "step " << k;
        steps_with_drops += e->render_dropped > before;
    }
    EXPECT_GT(steps_with_drops, 0);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&e->render_queue), TEMBRIC_QUEUE_CAPACITY - 1);
    // Every event that left the track either waits for the renderer or was counted.
    EXPECT_EQ(e->render_dropped + TEMBRIC_QUEUE_CAPACITY - 1, 2 * 4500 + 10 + 1);
}

// Events waiting in the output heap for a far time fill it: what the track makes in a step
// that finds it full is dropped, and the step says how much in one warning.
TEST(Process, FullOutputHeapDropsAreLoggedOncePerStep)
{
    engine_ptr e(tembric_new());
    const int id = tembric_add_track_from_string(e.get(), engine_test::note_doc({{0, 500000}}).c_str());
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    tq_timeline_event later = ctx_test::osc_event(INT64_MAX / 2, "/later", "");
    std::vector<tq_timeline_event> fill(TEMBRIC_QUEUE_CAPACITY, later);
    ASSERT_EQ(tq_timeline_event_heap_push(&e->output_heap, (int)fill.size(), fill.data()), TEMBRIC_QUEUE_CAPACITY);
    tq_timeline_event_deinit(&later);
    test_support::log_capture logs(TQ_LOG_LEVEL_WARNING);
    tembric_process(e.get(), kStep);
    // The step's tempo, bar and note-on.
    EXPECT_EQ(logs.count("Engine output heap is full: dropped 3 events of the track in this step."), 1);
    EXPECT_EQ(logs.size(), 1u);
}

} // namespace
