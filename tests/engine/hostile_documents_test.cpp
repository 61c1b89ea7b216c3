// Documents built to hurt: each must play (or refuse to play) without crashing, stalling or
// growing the cost of a step with the size of the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "tembric.h"
#include "timeline/context_util.h"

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

} // namespace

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
        if (k == 0)
            EXPECT_EQ(out, (std::vector<std::string>{"/tempo", "/bar", "/noteon", "/track/stopped"}));
    }
    EXPECT_EQ(stops, 40);
}
