#include "engine/track.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_util.h"
#include "foundation/status.h"
#include "support.h"
#include "timeline/lane.h"
#include "timeline/logic.h"
#include "timeline/sink.h"

namespace {

using engine_test::lane_events;
using engine_test::make_track;
using engine_test::msg;

// A performer of the given type playing sequence "s" through one block of block_type.
std::string performer(const char *id, const char *type, const char *block_type, const char *seq = "s")
{
    return std::string("{\"id\": \"") + id + "\", \"name\": \"" + id + "\", \"type\": \"" + type +
           "\", \"sequences\": [\"" + seq + "\"], \"script\": \"sc\", \"b\": {\"k\": {\"type\": \"" + block_type +
           "\"}}, \"graph\": [{\"value\": [\"b\", \"k\"]}]}";
}

const char kNoteSequence[] =
    "{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000, \"items\": ["
    "{\"type\": \"midi_note\", \"offset\": 0, \"duration\": 1000000, \"pitch\": 62, \"velocity\": 127},"
    "{\"type\": \"midi_note\", \"offset\": 2000000, \"duration\": 500000, \"pitch\": 64, \"velocity\": 0}]}";

const char kLoop[] = "{\"id\": \"j\", \"name\": \"loop\", \"type\": \"jump\", \"offset\": 0, \"duration\": 8000000}";

int logic_events(const tq_timeline_track *t, int lane)
{
    int n = 0;
    for (const msg &m : lane_events(t, lane))
        n += m.type == TQ_TIMELINE_EVENT_TYPE_LOGIC;
    return n;
}

TEST(TrackLanes, LayoutFollowsPerformersAndTheFirstStinger)
{
    struct {
        const char *name;
        std::vector<std::string> performers;
        int lanes;
        std::vector<uint32_t> performer_status; // of lanes 8..
        int jump_lanes;                         // lanes 0.. that get the loop's jump
    } cases[] = {
        {"no performers", {}, 8, {}, 8},
        {"sequence, stinger, sequence",
         {performer("a", "sequence", "note"), performer("b", "stinger", "note"), performer("c", "sequence", "note")},
         11,
         {TQ_TIMELINE_LANE_STATUS_PLAYING, TQ_TIMELINE_LANE_STATUS_STOPPED, TQ_TIMELINE_LANE_STATUS_STOPPED},
         9},
        {"a stinger first",
         {performer("a", "stinger", "note"), performer("b", "sequence", "note")},
         10,
         {TQ_TIMELINE_LANE_STATUS_STOPPED, TQ_TIMELINE_LANE_STATUS_STOPPED},
         10},
    };
    for (const auto &c : cases) {
        std::string doc = std::string("{\"sequences\": [") + kNoteSequence + "], \"performers\": [";
        for (size_t i = 0; i < c.performers.size(); ++i)
            doc += (i ? "," : "") + c.performers[i];
        doc += std::string("], \"markers\": [") + kLoop + "]}";
        auto t = make_track(doc);
        ASSERT_NE(t, nullptr) << c.name;
        ASSERT_EQ(tq_timeline_context_get_num_lanes(t->context), c.lanes) << c.name;
        EXPECT_EQ(tq_timeline_context_get_num_sinks(t->context), (int)c.performers.size()) << c.name;
        EXPECT_STREQ(tq_timeline_context_get_lane_name(t->context, 0), "transport_script");
        EXPECT_STREQ(tq_timeline_context_get_lane_name(t->context, 7), "transport_parts");
        for (size_t i = 0; i < c.performer_status.size(); ++i)
            EXPECT_EQ(tq_timeline_context_get_lane(t->context, 8 + (int)i)->status, c.performer_status[i])
                << c.name << " lane " << 8 + i;
        for (int lane = 0; lane < c.lanes; ++lane)
            EXPECT_EQ(logic_events(t.get(), lane), lane < c.jump_lanes ? 1 : 0) << c.name << " lane " << lane;
    }
}

// A performer with a note block then a script block feeds both sinks from its lane, maps
// its id to the script sink, and carries the events built for each block.
TEST(TrackLanes, NoteThenScriptBlocks)
{
    const std::string doc =
        std::string("{\"sequences\": [") + kNoteSequence +
        "], \"performers\": [{\"id\": \"p\", \"name\": \"piano\", \"script\": \"sc\", "
        "\"sequences\": [\"s\"], \"b\": {\"n\": {\"type\": \"note\"}, \"s\": {\"type\": \"script\"}},"
        " \"graph\": [{\"value\": [\"b\", \"n\"]}, {\"value\": [\"b\", \"s\"]}]}]}";
    auto t = make_track(doc);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tq_timeline_context_get_num_sinks(t->context), 2);
    EXPECT_STREQ(tq_timeline_context_get_sink_type(t->context, 0), "note");
    EXPECT_STREQ(tq_timeline_context_get_sink_type(t->context, 1), "script");
    EXPECT_EQ(tq_timeline_strtable_get(&t->performer_sinks, "p", 1), 1);
    EXPECT_EQ(tq_timeline_track_get_sink_performer(t.get(), 0), 0);
    EXPECT_EQ(tq_timeline_track_get_sink_performer(t.get(), 1), 0);
    EXPECT_EQ(tq_timeline_track_get_sink_performer(t.get(), 2), -1);
    EXPECT_EQ(tq_timeline_context_get_num_connected_sinks(t->context, 8), 2);
    // Transport lanes feed the sink the performer maps to.
    EXPECT_EQ(tq_timeline_context_get_num_connected_sinks(t->context, 5), 1);
    EXPECT_EQ(tq_timeline_context_get_connected_sink_index(t->context, 5, 0), 1);

    struct expected {
        const char *address;
        const char *tags;
        int64_t offset, duration;
        int32_t priority;
    };
    const std::vector<expected> want = {
        {"/on", "dff", 0, 1000000, 0},     {"/noteon", "ff", 0, 1000000, 0},   {"/of", "dff", 999999, 0, 0},
        {"/noteof", "ff", 1000000, 0, -3}, {"/on", "dff", 2000000, 500000, 0}, {"/noteon", "ff", 2000000, 500000, 0},
        {"/of", "dff", 2499999, 0, 0},     {"/noteof", "ff", 2500000, 0, -3},
    };
    std::vector<msg> got = lane_events(t.get(), 8);
    ASSERT_EQ(got.size(), want.size());
    for (const expected &w : want) {
        bool found = false;
        for (const msg &m : got)
            found |= m.address == w.address && m.tags == w.tags && m.offset == w.offset && m.duration == w.duration &&
                     m.priority == w.priority;
        EXPECT_TRUE(found) << w.address << " at " << w.offset;
    }
    for (const msg &m : got) {
        if (m.address == "/on") {
            EXPECT_FLOAT_EQ(m.values[2].f, m.offset == 0 ? 62.0f : 64.0f);
            EXPECT_FLOAT_EQ(m.values[1].f, m.offset == 0 ? 1.0f : 0.0f);
            // D and E are degrees 1 and 2 of the default major scale on root 0.
            EXPECT_DOUBLE_EQ(m.values[0].d, m.offset == 0 ? 1.0 : 2.0);
        }
        if (m.address == "/noteof") {
            EXPECT_FLOAT_EQ(m.values[1].f, 0.0f);
        }
    }
}

TEST(TrackLanes, UnknownBlockMakesNoSink)
{
    test_support::log_capture logs;
    auto t = make_track(std::string("{\"sequences\": [") + kNoteSequence + "], \"performers\": [" +
                        performer("p", "sequence", "tq_core") + "]}");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tq_timeline_context_get_num_sinks(t->context), 0);
    EXPECT_TRUE(lane_events(t.get(), 8).empty());
    EXPECT_TRUE(logs.has("WARNING", "tq_timeline_track_init", "Unrecognized sink type: 1"));
}

TEST(TrackLanes, AudioItemsMarkTheirLaneAndEndOnLaneThree)
{
    auto t = make_track(
        "{\"sequences\": [{\"id\": \"s\", \"type\": \"audio_source\", \"offset\": 1000000, \"items\": ["
        "{\"type\": \"audio_source\", \"id\": \"loop\", \"offset\": 500000, \"duration\": 2000000}]}],"
        " \"performers\": [" +
        performer("p", "sequence", "audio") + "], \"markers\": [" + kLoop + "]}");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tq_timeline_context_get_lane(t->context, 8)->flags, (uint32_t)TQ_TIMELINE_LANE_FLAG_AUDIO);
    const std::vector<msg> plays = lane_events(t.get(), 8);
    ASSERT_EQ(plays.size(), 1u); // an audio-only lane gets no loop jump
    EXPECT_EQ(plays[0].address, "/audio/play");
    EXPECT_EQ(plays[0].offset, 1500000);
    EXPECT_EQ(plays[0].str(0), "loop");
    bool end = false;
    for (const msg &m : lane_events(t.get(), TQ_TIMELINE_TRANSPORT_LANE_TUNING))
        end |= m.address == "/audio/end" && m.offset == 3500000 && m.priority == -100 && m.str(0) == "loop";
    EXPECT_TRUE(end);
}

// Bars generated over the duration, their length following the time signatures; each bar
// gives one "/bar" per whole beat.
TEST(TrackBars, GeneratedFollowTimeSignatures)
{
    struct {
        const char *name;
        std::vector<std::pair<int64_t, int64_t>> signatures; // offset, bar length
        std::vector<std::pair<int64_t, int64_t>> bars;       // offset, length
        int events;
    } cases[] = {
        {"four beats", {}, {{0, 4000000}, {4000000, 4000000}, {8000000, 4000000}}, 12},
        {"three beats from bar 2", {{4000000, 3000000}}, {{0, 4000000}, {4000000, 3000000}, {7000000, 3000000}}, 10},
        // A non-positive entry stops the walk for good.
        {"a bad entry stops",
         {{0, -1}, {4000000, 3000000}},
         {{0, 4000000}, {4000000, 4000000}, {8000000, 4000000}},
         12},
        {"short bars make no beats", {{0, 500000}}, {}, 0},
    };
    for (const auto &c : cases) {
        tq_timeline_track_model *m = engine_test::read_model(
            "{\"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 10000000}]}");
        ASSERT_NE(m, nullptr);
        for (const auto &[offset, length] : c.signatures) {
            tq_timeline_track_object o{};
            o.type = TQ_TIMELINE_TRACK_OBJECT_TYPE_BAR;
            o.offset = offset;
            o.value = length;
            ASSERT_GE(tq_timeline_array_append(&m->time_signatures, 0, 1, &o), 0);
        }
        tq_timeline_track *t = tembric_track_alloc_();
        ASSERT_EQ(tq_timeline_track_init(t, m), 0);
        engine_test::track_ptr owner(t);
        if (!c.bars.empty()) {
            ASSERT_EQ(t->num_bars, (int)c.bars.size()) << c.name;
            for (size_t i = 0; i < c.bars.size(); ++i) {
                EXPECT_EQ(tq_timeline_track_get_bar(t, (int)i)->offset, c.bars[i].first) << c.name;
                EXPECT_EQ(tq_timeline_track_get_bar(t, (int)i)->length, c.bars[i].second) << c.name;
            }
        } else {
            EXPECT_EQ(t->num_bars, 20) << c.name;
        }
        const std::vector<msg> bars = lane_events(t, TQ_TIMELINE_TRANSPORT_LANE_BARS);
        EXPECT_EQ((int)bars.size(), c.events) << c.name;
        if (c.events == 12) {
            EXPECT_EQ(bars.back().values[0].i, 3);
            EXPECT_EQ(bars.back().values[1].i, 4);
            EXPECT_EQ(bars.back().offset, 11000000);
            EXPECT_EQ(bars.back().priority, 0);
        }
    }
}

// A tiny positive bar length in a long track stops at the bound instead of exhausting
// memory or time.
TEST(TrackBars, GeneratedBarsAreBounded)
{
    tq_timeline_track_model *m = engine_test::read_model(
        "{\"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 9000000000000}]}");
    ASSERT_NE(m, nullptr);
    tq_timeline_track_object o{};
    o.type = TQ_TIMELINE_TRACK_OBJECT_TYPE_BAR;
    o.value = 1;
    ASSERT_GE(tq_timeline_array_append(&m->time_signatures, 0, 1, &o), 0);
    test_support::log_capture logs;
    tq_timeline_track *t = tembric_track_alloc_();
    ASSERT_EQ(tq_timeline_track_init(t, m), 0);
    engine_test::track_ptr owner(t);
    EXPECT_EQ(t->num_bars, TQ_TIMELINE_TRACK_MAX_GENERATED_BARS);
    bool warned = false;
    for (const auto &l : logs.lines())
        warned |= l.level == "WARNING" && l.message.find("bars") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST(TrackBars, ListedBarsTakeTheirBeats)
{
    auto t = make_track(
        "{\"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"duration\": 8000000}],"
        " \"bars\": [[0, 1], [3000000, 2]],"
        " \"beats_in_bars\": [[0, 1], [1000000, 2], [2000000, 3], [3000000, 1], [4000000, 2]]}");
    ASSERT_NE(t, nullptr);
    const std::vector<msg> bars = lane_events(t.get(), TQ_TIMELINE_TRANSPORT_LANE_BARS);
    ASSERT_EQ(bars.size(), 5u);
    EXPECT_EQ(bars[0].priority, -1);
    EXPECT_EQ(bars[4].values[0].i, 2);
    EXPECT_EQ(bars[4].values[1].i, 2);
    EXPECT_GE(t->num_bars, 1);
}

TEST(TrackConstruction, PreRollHalvesEarlySequences)
{
    auto t = make_track(
        "{\"sequences\": [{\"id\": \"a\", \"type\": \"midi_note\", \"offset\": -3000000, \"duration\": 1},"
        " {\"id\": \"b\", \"type\": \"midi_note\", \"offset\": -1000000, \"duration\": 1}],"
        " \"tempi\": [[-2000000, 500000], [0, 1000000]]}");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pre_roll, 1500000);
    EXPECT_EQ(
        static_cast<const tq_timeline_track_sequence *>(tq_timeline_array_get_ptr(&t->model->sequences, 0))->offset,
        -1500000);
    EXPECT_EQ(
        static_cast<const tq_timeline_track_sequence *>(tq_timeline_array_get_ptr(&t->model->sequences, 1))->offset,
        -1000000);
    // The tempo entries before beat 0 at the head of the list are gone.
    ASSERT_EQ(tq_timeline_array_get_length(&t->model->tempi), 1);
    const std::vector<msg> tempo = lane_events(t.get(), TQ_TIMELINE_TRANSPORT_LANE_TEMPO);
    ASSERT_EQ(tempo.size(), 1u);
    EXPECT_EQ(tempo[0].values[0].h, 1000000);
}

TEST(TrackConstruction, PartsAndScriptMarkers)
{
    auto t = make_track(
        "{\"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"duration\": 16000000}],"
        " \"markers\": [{\"id\": \"m1\", \"name\": \"part: intro\", \"type\": \"jump\", \"offset\": 0,"
        " \"duration\": 4000000},"
        " {\"id\": \"m2\", \"name\": \"call\", \"type\": \"script\", \"offset\": 1000000, \"duration\": 0,"
        " \"data\": {\"script\": \"sc\", \"function\": \"hit\"}}]}");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->num_parts, 1);
    EXPECT_STREQ(tq_timeline_track_get_part(t.get(), 0)->name, "part: intro");
    EXPECT_EQ(tq_timeline_track_get_part(t.get(), 0)->duration, 4000000);
    EXPECT_EQ(tq_timeline_track_get_part(t.get(), 1), nullptr);
    const std::vector<msg> parts = lane_events(t.get(), TQ_TIMELINE_TRANSPORT_LANE_PARTS);
    bool part_event = false;
    for (const msg &m : parts)
        part_event |= m.address == "/part" && m.values[0].i == 0 && m.priority == -1;
    EXPECT_TRUE(part_event);
    EXPECT_EQ(logic_events(t.get(), TQ_TIMELINE_TRANSPORT_LANE_PARTS), 1);
    const std::vector<msg> script = lane_events(t.get(), TQ_TIMELINE_TRANSPORT_LANE_SCRIPT);
    bool lua = false;
    for (const msg &m : script)
        lua |= m.address == "/lua" && m.str(0) == "sc" && m.str(1) == "hit" && m.priority == -3 && m.offset == 1000000;
    EXPECT_TRUE(lua);
    // The loop's jump lands at the part's end and goes back to its start.
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(t->context, 0);
    bool jump = false;
    for (int i = 0; i < lane->sequence->num_events; ++i) {
        const tq_timeline_event &e = lane->sequence->events[i];
        if (e.type == TQ_TIMELINE_EVENT_TYPE_LOGIC) {
            const auto *l = reinterpret_cast<const tq_timeline_logic *>(e.payload);
            jump = e.offset == 4000000 && e.priority == -2 && tq_timeline_logic_action_jump_get_offset(l) == 0 &&
                   !tq_timeline_logic_action_jump_get_relative(l);
        }
    }
    EXPECT_TRUE(jump);
}

TEST(TrackConstruction, LookupsAndNameRefuseWhatIsNotThere)
{
    auto t =
        make_track(std::string("{\"name\": \"abcdef\", \"sequences\": [") + kNoteSequence + "], \"performers\": [" +
                   performer("p1", "sequence", "note") + "," + performer("p2", "stinger", "audio") + "]}");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tq_timeline_track_find_performer_by_id(t.get(), "p2"), 1);
    EXPECT_EQ(tq_timeline_track_find_performer_by_name(t.get(), "p1"), 0);
    EXPECT_EQ(tq_timeline_track_find_performer_by_id(t.get(), "p"), -1);
    EXPECT_EQ(tq_timeline_track_find_performer_by_id(t.get(), nullptr), -1);
    ASSERT_EQ(tq_timeline_track_get_num_stingers(t.get()), 1);
    EXPECT_EQ(tq_timeline_track_get_stinger(t.get(), 0)->lane_index, 9);
    EXPECT_EQ(tq_timeline_track_get_stinger(t.get(), 0)->duration, 4000000);
    EXPECT_EQ(tq_timeline_track_get_stinger(t.get(), 1), nullptr);
    EXPECT_EQ(tq_timeline_track_get_stinger(t.get(), -1), nullptr);
    EXPECT_STREQ(t->name, "abcdef");
}

} // namespace
