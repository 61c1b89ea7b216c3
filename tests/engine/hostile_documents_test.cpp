// Documents built to hurt: each must play (or refuse to play) without crashing, stalling or
// growing the cost of a step with the size of the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <time.h>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "support.h"
#include "tembric.h"
#include "timeline/context_util.h"

// Time bounds hold in an optimised build without a sanitizer, which makes every step several
// times slower.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TQ_TIMED_BUILD 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#undef TQ_TIMED_BUILD
#endif
#endif

namespace {

using ctx_test::msg;
using engine_test::drain_queue;
using engine_test::engine_ptr;

// n stinger performers that all play one sequence of a single note.
std::string stingers_doc(int n)
{
    std::string perf;
    for (int p = 0; p < n; ++p) {
        const std::string k = std::to_string(p);
        perf += std::string(p ? "," : "") + "{\"id\": \"p" + k + "\", \"name\": \"p" + k +
                "\", \"type\": \"stinger\", \"sequences\": [\"s\"], \"b\": {\"n\": {\"type\": \"note\"}},"
                " \"graph\": [{\"value\": [\"b\", \"n\"]}]}";
    }
    return "{\"name\": \"stingers\", \"tempi\": [[0, 1000000]],"
           " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 1000000,"
           " \"items\": [{\"type\": \"midi_note\", \"offset\": 0, \"duration\": 500000, \"pitch\": 60,"
           " \"velocity\": 100}]}],"
           " \"performers\": [" +
           perf + "]}";
}

// Many stingers sharing one sequence once overflowed the merge's list of lanes to ask
// again; the one started must play its note and no other may.
TEST(hostile_documents, StingerStartsAmongManyStingersSharingASequence)
{
    for (int n : {50, 300, 5000}) {
        engine_ptr engine{tembric_new()};
        const int id = tembric_add_track_from_string(engine.get(), stingers_doc(n).c_str());
        ASSERT_GE(id, 0);
        ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
        tembric_start(engine.get());
        int64_t t = 0;
        tembric_process(engine.get(), t);
        ASSERT_EQ(tembric_stinger_start(engine.get(), id, 0, 1000000, 0), 0);
        std::vector<msg> notes;
        for (int k = 0; k < 30; ++k) {
            tembric_process(engine.get(), t += 100000);
            for (const msg &m : drain_queue(&engine->process_queue))
                if (m.address == "/noteon")
                    notes.push_back(m);
        }
        ASSERT_EQ(notes.size(), 1u) << n << " stingers";
        EXPECT_EQ(notes[0].values[1].i, 0) << n << " stingers"; // the sink in the "hii" prefix
    }
}

// One performer whose script sink runs on_event (the script body) for every event of its
// lane: a note every beat.
std::string script_sink_doc(const std::string &on_event)
{
    return "{\"name\": \"s\", \"tempi\": [[0, 1000000]],"
           " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000,"
           " \"items\": [{\"type\": \"midi_note\", \"offset\": 0, \"duration\": 500000, \"pitch\": 60,"
           " \"velocity\": 100}, {\"type\": \"midi_note\", \"offset\": 1000000, \"duration\": 500000,"
           " \"pitch\": 62, \"velocity\": 100}]}],"
           " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"], \"script\": \"sc\","
           " \"b\": {\"s\": {\"type\": \"script\"}}, \"graph\": [{\"value\": [\"b\", \"s\"]}]}],"
           " \"scripts\": {\"sc\": {\"type\": \"lua_str\", \"data\": \"calls = 0 return { on_event = function(i, s, d, "
           "e)"
           " calls = calls + 1 " +
           on_event + " return e end }\"}}}";
}

// A status change asked for from inside the track's own sink event handling waits for the
// end of the step: stopping the track sends every sink "/alloff", whose on_event would
// otherwise start and stop the track again without end.
TEST(hostile_documents, ScriptSinkStartsAndStopsItsOwnTrack)
{
    engine_ptr engine{tembric_new()};
    const int id = tembric_add_track_from_string(
        engine.get(), script_sink_doc("R.set_track_param(0, 'status', 1) R.set_track_param(0, 'status', 0)").c_str());
    ASSERT_EQ(id, 0);
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    int64_t t = 0;
    int stops = 0;
    for (int k = 0; k < 40; ++k) {
        ASSERT_GE(tembric_process(engine.get(), t += 100000), 0);
        std::vector<std::string> out;
        for (const msg &m : drain_queue(&engine->process_queue))
            out.push_back(m.address);
        stops += (int)std::count(out.begin(), out.end(), "/track/stopped");
        // The note that asked for the stop still leaves, ahead of the stop.
        if (k == 0) {
            EXPECT_EQ(out, (std::vector<std::string>{"/tempo", "/bar", "/noteon", "/track/stopped"}));
        }
    }
    EXPECT_EQ(stops, 40);
}

// A sink that mutes and unmutes its own lane from its own event handling: the mute ends the
// lane's notes in every other sink, never in the sink that asked for it, whose on_event
// would otherwise mute and unmute again without end.
TEST(hostile_documents, ScriptSinkMutesAndUnmutesItsOwnLane)
{
    engine_ptr engine{tembric_new()};
    const int id = tembric_add_track_from_string(
        engine.get(),
        script_sink_doc("R.set_lane_param(0, 8, 'status', 1) R.set_lane_param(0, 8, 'status', 0)").c_str());
    ASSERT_EQ(id, 0);
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    test_support::log_capture log;
    int notes = 0;
    for (int64_t t = 100000; t <= 2000000; t += 100000) {
        ASSERT_GE(tembric_process(engine.get(), t), 0);
        for (const msg &m : drain_queue(&engine->process_queue))
            notes += m.address == "/noteon";
    }
    EXPECT_EQ(notes, 2);
    // Nested without end, the calls would stop at the script's nesting limit, each with a
    // warning.
    for (const auto &line : log.lines())
        EXPECT_TRUE(line.level != "WARNING" && line.level != "ERROR") << line.text;
    EXPECT_EQ(tq_timeline_context_get_lane(tembric_find_track_(engine.get(), id)->context, 8)->status,
              (uint32_t)TQ_TIMELINE_LANE_STATUS_PLAYING);
}

// A sink that starts its track again whenever it is stopped: the request waits for the end
// of the next step, unless the host speaks about the track's status in between, whose word
// then holds.
TEST(hostile_documents, HostStatusChangeSupersedesASinksWaitingRequest)
{
    for (const bool host_speaks : {false, true}) {
        engine_ptr engine{tembric_new()};
        const int id = tembric_add_track_from_string(
            engine.get(),
            script_sink_doc("if e.address == '/alloff' then R.set_track_param(0, 'status', 1) end").c_str());
        ASSERT_EQ(id, 0);
        ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
        tembric_start(engine.get());
        ASSERT_GE(tembric_process(engine.get(), 100000), 0);
        ASSERT_EQ(tembric_set_param_int(engine.get(), id, 0, 0), 0);
        EXPECT_EQ(tembric_find_track_(engine.get(), id)->context->status, TQ_TIMELINE_TRACK_STATUS_STOPPED);
        if (host_speaks) {
            ASSERT_EQ(tembric_set_param_int(engine.get(), id, 0, 0), 0);
        }
        ASSERT_GE(tembric_process(engine.get(), 200000), 0);
        EXPECT_EQ(tembric_find_track_(engine.get(), id)->context->status,
                  host_speaks ? TQ_TIMELINE_TRACK_STATUS_STOPPED : TQ_TIMELINE_TRACK_STATUS_PLAYING)
            << (host_speaks ? "the host spoke last" : "the sink's request");
    }
}

// ---- Documents of a size no step can play at once -------------------------------------------

// Plays the current track in 512-frame blocks at 48 kHz for the given time; the longest step.
double play(tembric_engine *engine, double seconds)
{
    std::vector<float> l(512), r(512);
    float *bufs[2] = {l.data(), r.data()};
    double worst = 0.0;
    for (int k = 0; k < (int)(seconds * 48000 / 512); ++k) {
        const double t0 = test_support::thread_seconds();
        EXPECT_GE(tembric_process(engine, -1), 0);
        worst = std::max(worst, test_support::thread_seconds() - t0);
        EXPECT_EQ(tembric_render_planar(engine, 512, 2, bufs, 48000.0), 0);
    }
    return worst;
}

engine_ptr engine_at_48k()
{
    engine_ptr engine{tembric_new()};
    EXPECT_EQ(tq_timeline_component_set_param_float(&engine->component, TEMBRIC_PARAM_SAMPLE_RATE, 48000.0), 0);
    EXPECT_EQ(tq_timeline_component_set_param_int(&engine->component, TEMBRIC_PARAM_BLOCK_SIZE, 512), 0);
    return engine;
}

#ifdef TQ_TIMED_BUILD
// The document playing as the track of an engine of its own.
engine_ptr playing(const std::string &doc)
{
    engine_ptr engine = engine_at_48k();
    const int id = tembric_add_track_from_string(engine.get(), doc.c_str());
    EXPECT_GE(id, 0);
    EXPECT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    return engine;
}

// The worst step of a play, played again (up to twice, each time afresh) while it is not
// below bound: a busy machine (tests running beside it, a shared core) stretches one play's
// steps now and then, where a document's own cost stretches every play's.
double calm_worst(double worst, const std::string &doc, double seconds, double bound)
{
    for (int k = 0; k < 2 && worst >= bound; ++k) {
        engine_ptr engine = playing(doc);
        worst = std::min(worst, play(engine.get(), seconds));
    }
    return worst;
}
#endif

// performers x notes notes of half a beat, all at beat 1, through note blocks.
std::string simultaneous_notes_doc(int performers, int notes)
{
    std::string seqs, perfs;
    for (int p = 0; p < performers; ++p) {
        std::string items;
        for (int k = 0; k < notes; ++k)
            items += std::string(k ? "," : "") +
                     "{\"type\": \"midi_note\", \"offset\": 1000000, \"duration\": 500000, \"pitch\": " +
                     std::to_string(36 + (p + k) % 60) + ", \"velocity\": 90}";
        const std::string n = std::to_string(p);
        seqs += std::string(p ? "," : "") + "{\"id\": \"s" + n +
                "\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000, \"items\": [" + items + "]}";
        perfs += std::string(p ? "," : "") + "{\"id\": \"p" + n + "\", \"name\": \"p" + n + "\", \"sequences\": [\"s" +
                 n + "\"], \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}";
    }
    return "{\"name\": \"crowd\", \"tempi\": [[0, 1000000]], \"sequences\": [" + seqs + "], \"performers\": [" + perfs +
           "]}";
}

// The warnings of steps that had more due than a step carries; the lane events they dropped.
int dropped_lane_events(const test_support::log_capture &log, int *warnings)
{
    const std::string head = "More was due in this step than a step carries (8192 events, 524288 lane asks): dropped ";
    int dropped = 0;
    *warnings = 0;
    for (const test_support::log_line &l : log.lines()) {
        if (l.level == "WARNING" && l.message.compare(0, head.size(), head) == 0) {
            ++*warnings;
            dropped += std::stoi(l.message.substr(head.size()));
        }
    }
    return dropped;
}

// 100,000 notes at one time, in one performer and in a thousand: a step plays what it carries
// and says once how much it dropped, for the note-ons and again for the note-offs; every step
// stays short.
TEST(hostile_documents, HundredThousandSimultaneousNotes)
{
    struct shape {
        int performers, notes;
    } shapes[] = {{1, 100000}, {1000, 100}};
    for (const shape &sh : shapes) {
        engine_ptr engine = engine_at_48k();
        const std::string doc = simultaneous_notes_doc(sh.performers, sh.notes);
        const int id = tembric_add_track_from_string(engine.get(), doc.c_str());
        ASSERT_GE(id, 0);
        ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
        tembric_start(engine.get());
        test_support::log_capture log(TQ_LOG_LEVEL_WARNING);
        const double worst = play(engine.get(), 2.0);
        int warnings = 0;
        const int dropped = dropped_lane_events(log, &warnings);
        // Two steps hold the notes, one their note-ons (with a bar event) and one their
        // note-offs; each plays 8,192 events and drops the rest.
        EXPECT_EQ(warnings, 2) << sh.performers << " performers";
        EXPECT_EQ(dropped, (100000 + 1 - 8192) + (100000 - 8192)) << sh.performers << " performers";
#ifdef TQ_TIMED_BUILD
        EXPECT_LT(calm_worst(worst, doc, 2.0, 0.1), 0.1) << sh.performers << " performers";
#endif
        (void)worst;
    }
}

// 100,000 part markers of 100 microbeats each: every marker is a loop jump on every lane, so
// the lanes jump on every step and ask for their region after every jump.
TEST(hostile_documents, HundredThousandPartMarkers)
{
    constexpr int kParts = 100000;
    std::string markers;
    for (int k = 0; k < kParts; ++k)
        markers += std::string(k ? "," : "") + "{\"id\": \"m" + std::to_string(k) + "\", \"name\": \"part: p" +
                   std::to_string(k) + "\", \"type\": \"jump\", \"offset\": " + std::to_string((int64_t)k * 100) +
                   ", \"duration\": 100}";
    const std::string doc = "{\"name\": \"parts\", \"tempi\": [[0, 1000000]], \"markers\": [" + markers + "]}";
    engine_ptr engine = engine_at_48k();
    const double t0 = test_support::thread_seconds();
    const int id = tembric_add_track_from_string(engine.get(), doc.c_str());
    const double load = test_support::thread_seconds() - t0;
    ASSERT_GE(id, 0);
    EXPECT_EQ(tembric_get_num_parts(engine.get(), id), kParts);
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    const double worst = play(engine.get(), 2.0);
    // A lane jumps once per step and passes over the other jumps of the step: the parts go
    // by, and the current one is the region under the parts lane.
    const tq_timeline_lane *parts = tq_timeline_context_get_lane(tembric_find_track_(engine.get(), id)->context, 7);
    EXPECT_GT(parts->clock.beat_start, 1000000);
    EXPECT_EQ(tembric_get_current_part(engine.get(), id), parts->clock.beat_start / 100);
#ifdef TQ_TIMED_BUILD
    EXPECT_LT(load, 4.0);
    EXPECT_LT(calm_worst(worst, doc, 2.0, 0.1), 0.1);
#endif
    (void)load;
    (void)worst;
}

// A performer whose graph chains 1,000 script blocks: each block adds the notes to the lane
// once more and makes a sink that hears every one of them, so a note time brings 1,000 lane
// events for 1,000 sinks. The track loads in proportion to its size and every step stays
// short: what is beyond a step is dropped and said.
TEST(hostile_documents, ThousandScriptBlockChain)
{
    constexpr int kBlocks = 1000;
    std::string blocks, graph;
    for (int k = 0; k < kBlocks; ++k) {
        blocks += std::string(k ? "," : "") + "\"b" + std::to_string(k) + "\": {\"type\": \"script\"}";
        graph += std::string(k ? "," : "") + "{\"value\": [\"b\", \"b" + std::to_string(k) + "\"]}";
    }
    const std::string doc =
        "{\"name\": \"chain\", \"tempi\": [[0, 1000000]],"
        " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000,"
        " \"items\": [{\"type\": \"midi_note\", \"offset\": 0, \"duration\": 200000, \"pitch\": 60,"
        " \"velocity\": 90}, {\"type\": \"midi_note\", \"offset\": 1000000, \"duration\": 200000,"
        " \"pitch\": 62, \"velocity\": 90}]}],"
        " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"script\": \"sc\", \"sequences\": [\"s\"], \"b\": {" +
        blocks + "}, \"graph\": [" + graph +
        "]}],"
        " \"scripts\": {\"sc\": {\"type\": \"lua_str\", \"data\": \"return {}\"}}}";
    engine_ptr engine = engine_at_48k();
    const double t0 = test_support::thread_seconds();
    const int id = tembric_add_track_from_string(engine.get(), doc.c_str());
    const double load = test_support::thread_seconds() - t0;
    ASSERT_GE(id, 0);
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(tembric_find_track_(engine.get(), id)->context, 8);
    EXPECT_EQ(tq_timeline_lane_get_num_sinks(lane), kBlocks);
    EXPECT_EQ(lane->sequence->num_events, kBlocks * 4);
    ASSERT_EQ(tembric_set_track(engine.get(), id), 0);
    tembric_start(engine.get());
    test_support::log_capture log(TQ_LOG_LEVEL_WARNING);
    const double worst = play(engine.get(), 1.5);
    int warnings = 0;
    const int dropped = dropped_lane_events(log, &warnings);
    // The note-ons and note-offs of both notes: four steps, each too full to carry.
    EXPECT_EQ(warnings, 4);
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, 4 * kBlocks);
#ifdef TQ_TIMED_BUILD
    EXPECT_LT(load, 2.0);
    EXPECT_LT(calm_worst(worst, doc, 1.5, 0.1), 0.1);
#endif
    (void)load;
    (void)worst;
}

} // namespace
