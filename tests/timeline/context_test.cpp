/*
 * Drives the timeline context through its C API and, where the API has no getter, through its
 * internal fields. The tests cover the defaults of a new context, tempo changes that wait for the
 * next processing step, the wrapping id counter, and lane and sink lists that renumber on insert
 * and remove. They also cover bounded event pushes and lane jumps. Every test builds its context
 * with new_context, which frees it when the test ends. The Jump fixture gives the context and lane
 * 8 the same beat window, [3,000,000, 4,000,000), so each jump test starts from known clock,
 * jump_base and jumped values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "context_util.h"
#include "foundation/convert.h"
#include "foundation/status.h"
#include "foundation/tempo_map.h"
#include "timeline/context_internal.h"

using namespace ctx_test;

namespace {

TEST(Context, NewContextDefaults)
{
    // A new context reports status 1, the value start gives and stop clears in
    // StartRewindsEveryLane. Its tempo and bpm move together: 60 BPM reads as tempo 1,000,000.
    context_ptr c = new_context();
    EXPECT_EQ(tq_timeline_context_get_status(c.get()), 1u);
    EXPECT_EQ(c->component.id, 0);
    EXPECT_EQ(c->component.kind, (uint32_t)TQ_TIMELINE_COMPONENT_KIND_CONTEXT);
    int64_t tempo = 0, beat = -1;
    double bpm = 0.0;
    EXPECT_EQ(tq_timeline_component_get_param_int(&c->component, 0, &tempo), 0);
    EXPECT_EQ(tempo, 1000000);
    EXPECT_EQ(tq_timeline_component_get_param_float(&c->component, 1, &bpm), 0);
    EXPECT_DOUBLE_EQ(bpm, 60.0);
    EXPECT_EQ(tq_timeline_component_get_param_int(&c->component, 2, &beat), 0);
    EXPECT_EQ(beat, 0);
    EXPECT_EQ(tq_timeline_context_get_num_lanes(c.get()), 0);
    EXPECT_EQ(tq_timeline_context_get_num_sinks(c.get()), 0);
    ASSERT_NE(c->transport_sink, nullptr);
    EXPECT_STREQ(tq_timeline_sink_get_type(c->transport_sink), "output");
    EXPECT_EQ(c->transport_sink->index, -1);
    EXPECT_STREQ(tq_timeline_osc_server_get_name(&c->osc_server), "context_osc_server");
    // The handler count is exact, so registering another context OSC handler changes this
    // expectation.
    EXPECT_EQ(tq_timeline_osc_server_get_num_handlers(&c->osc_server), 26);
    // find_param takes an explicit name length, here 3 for "bpm", and returns the parameter index.
    EXPECT_EQ(tq_timeline_component_find_param(&c->component, "bpm", 3), 1);
    EXPECT_STREQ(tq_timeline_context_get_name(c.get()), "");
    EXPECT_EQ(tq_timeline_context_set_name(c.get(), "track"), 0);
    EXPECT_STREQ(tq_timeline_context_get_name(c.get()), "track");
}

TEST(Context, TempoParametersApplyAtTheNextStep)
{
    context_ptr c = new_context();
    tq_timeline_component *comp = &c->component;
    // Setting bpm only records a request, so tempo still reads the old 1,000,000 until a process
    // step runs.
    EXPECT_EQ(tq_timeline_component_set_param_float(comp, 1, 120.0), 0);
    int64_t tempo = 0;
    tq_timeline_component_get_param_int(comp, 0, &tempo);
    EXPECT_EQ(tempo, 1000000);
    EXPECT_EQ(tq_timeline_context_process(c.get(), 0), 0);
    tq_timeline_component_get_param_int(comp, 0, &tempo);
    // After the step, 120 BPM reads as 2,000,000, twice the value for 60 BPM.
    EXPECT_EQ(tempo, 2000000);

    // Setting tempo directly also goes through requested_tempo. The rejected NaN bpm below leaves
    // that request untouched.
    EXPECT_EQ(tq_timeline_component_set_param_int(comp, 0, 500000), 0);
    EXPECT_EQ(c->requested_tempo, 500000);
    EXPECT_EQ(tq_timeline_component_set_param_float(comp, 1, std::nan("")), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(c->requested_tempo, 500000);
    // Parameter 2 (current_beat) can be read but not written.
    EXPECT_EQ(tq_timeline_component_set_param_int(comp, 2, 5), TQ_TIMELINE_ERR_UNSUPPORTED);
    // The context has parameters 0 to 2, so index 3 and index -1 are not found by the raw get and
    // set calls or by the type query.
    EXPECT_EQ(tq_timeline_context_set_param_value_(comp, 3, &tempo, 8), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_context_get_param_value_(comp, 3, &tempo, 8), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_component_get_param_type(comp, -1), TQ_TIMELINE_ERR_NOT_FOUND);
}

TEST(Context, IdCounterWraps)
{
    context_ptr c = new_context();
    c->next_id = INT64_MAX;
    // next_id hands out the current value and then advances. After INT64_MAX it gives 0, not a
    // negative id.
    EXPECT_EQ(tq_timeline_context_next_id(c.get()), INT64_MAX);
    EXPECT_EQ(tq_timeline_context_next_id(c.get()), 0);
}

// Besides collecting ids, this checks that each lane's index field equals its position, so every
// call also verifies renumbering.
std::vector<int64_t> lane_ids(tq_timeline_context *c)
{
    std::vector<int64_t> ids;
    for (int k = 0; k < tq_timeline_context_get_num_lanes(c); ++k) {
        EXPECT_EQ(tq_timeline_context_get_lane(c, k)->index, k);
        ids.push_back(tq_timeline_context_get_lane_id(c, k));
    }
    return ids;
}

TEST(Context, LaneInsertAndRemoveRenumber)
{
    context_ptr c = new_context();
    // Append returns the number of lanes added, so appending none returns 0.
    EXPECT_EQ(tq_timeline_context_append_lanes(c.get(), 0), 0);
    ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 3), 3);
    const std::vector<int64_t> first = lane_ids(c.get());
    ASSERT_EQ(tq_timeline_context_set_lane_name(c.get(), 2, "bass"), 0);

    // Inserting two lanes at 1 turns [A,B,C] into [A,n,n,B,C]. The name "bass" set on C follows it
    // to index 4, so names stay with their lanes.
    ASSERT_EQ(tq_timeline_context_insert_lanes(c.get(), 1, 2), 2);
    std::vector<int64_t> ids = lane_ids(c.get());
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[0], first[0]);
    EXPECT_EQ(ids[3], first[1]);
    EXPECT_EQ(ids[4], first[2]);
    EXPECT_STREQ(tq_timeline_context_get_lane_name(c.get(), 4), "bass");

    // Negative positions count from the end: -1 opens the gap before the last lane.
    ASSERT_EQ(tq_timeline_context_insert_lanes(c.get(), -1, 1), 1);
    // The -1 insert gives [A,n,n,B,n,C], so C is still last at 5.
    ids = lane_ids(c.get());
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids[5], first[2]);
    // Removing two at 1 leaves [A,B,n,C]. Removing one at -2 takes the new n, which restores the
    // original three ids.
    EXPECT_EQ(tq_timeline_context_remove_lanes(c.get(), 1, 2), 2);
    EXPECT_EQ(tq_timeline_context_remove_lanes(c.get(), -2, 1), 1);
    EXPECT_EQ(lane_ids(c.get()), first);

    // get_lane does not count negative indices from the end; it returns null for them as well as
    // for indices past the last lane.
    EXPECT_EQ(tq_timeline_context_get_lane(c.get(), 3), nullptr);
    EXPECT_EQ(tq_timeline_context_get_lane(c.get(), -1), nullptr);
    EXPECT_EQ(tq_timeline_context_get_lane_id(c.get(), 3), -1);
    EXPECT_EQ(tq_timeline_context_get_lane_name(c.get(), 3), nullptr);
    EXPECT_EQ(tq_timeline_context_set_lane_name(c.get(), 3, "x"), TQ_TIMELINE_ERR_GENERIC);
    // A lane that was never named reads back the empty string.
    EXPECT_STREQ(tq_timeline_context_get_lane_name(c.get(), 0), "");
}

TEST(Context, SinkRegistrationAndConnections)
{
    context_ptr c = new_context();
    ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 2), 2);
    EXPECT_EQ(add_output_sink(c.get(), -1), 0);
    EXPECT_EQ(add_output_sink(c.get(), -1), 1);
    tq_timeline_sink *s0 = tq_timeline_context_get_sink(c.get(), 0);
    tq_timeline_sink *s1 = tq_timeline_context_get_sink(c.get(), 1);
    EXPECT_GE(s0->component.id, 0);
    EXPECT_NE(s0->component.id, s1->component.id);
    EXPECT_STREQ(tq_timeline_context_get_sink_type(c.get(), 1), "output");
    // An out-of-range sink type reads as the empty string, not null.
    EXPECT_STREQ(tq_timeline_context_get_sink_type(c.get(), 2), "");

    // connect and disconnect return 1 when they change a connection and 0 when it already had that
    // state. A bad lane or sink index gives GENERIC. The last three rows leave lane 0 on sinks 0
    // and 1 and lane 1 on sink 0.
    struct {
        int (*op)(tq_timeline_context *, int, int);
        int lane, sink, expected;
    } steps[] = {
        {tq_timeline_context_connect_sink, 0, 0, 1},
        {tq_timeline_context_connect_sink, 0, 0, 0},
        {tq_timeline_context_disconnect_sink, 0, 0, 1},
        {tq_timeline_context_disconnect_sink, 0, 0, 0},
        {tq_timeline_context_connect_sink, 5, 0, TQ_TIMELINE_ERR_GENERIC},
        {tq_timeline_context_connect_sink, 0, 5, TQ_TIMELINE_ERR_GENERIC},
        {tq_timeline_context_disconnect_sink, 0, 9, TQ_TIMELINE_ERR_GENERIC},
        {tq_timeline_context_connect_sink, 0, 0, 1},
        {tq_timeline_context_connect_sink, 0, 1, 1},
        {tq_timeline_context_connect_sink, 1, 0, 1},
    };
    for (const auto &s : steps)
        EXPECT_EQ(s.op(c.get(), s.lane, s.sink), s.expected) << s.lane << "/" << s.sink;
    EXPECT_EQ(tq_timeline_context_get_num_connected_sinks(c.get(), 0), 2);
    // The second argument picks the k-th connection of the lane. A k past the count or an unknown
    // lane gives -1.
    EXPECT_EQ(tq_timeline_context_get_connected_sink_index(c.get(), 0, 1), 1);
    EXPECT_EQ(tq_timeline_context_get_connected_sink_index(c.get(), 0, 2), -1);
    EXPECT_EQ(tq_timeline_context_get_connected_sink_index(c.get(), 7, 0), -1);

    // Removing sink 0 disconnects it everywhere and renumbers sink 1.
    EXPECT_EQ(tq_timeline_context_remove_sink(c.get(), 0), 1);
    EXPECT_EQ(tq_timeline_context_get_num_sinks(c.get()), 1);
    // The s1 pointer is still usable after sink 0 goes; only its index field changes, from 1 to 0.
    EXPECT_EQ(s1->index, 0);
    EXPECT_EQ(tq_timeline_context_get_num_connected_sinks(c.get(), 0), 1);
    EXPECT_EQ(tq_timeline_context_get_connected_sink_index(c.get(), 0, 0), 0);
    EXPECT_EQ(tq_timeline_context_get_num_connected_sinks(c.get(), 1), 0);
    // remove_sink returns the count removed, so an index past the end removes nothing and returns
    // 0.
    EXPECT_EQ(tq_timeline_context_remove_sink(c.get(), 4), 0);

    // Inserting in front renumbers the rest.
    tq_timeline_sink *front = tq_timeline_output_sink_new(&c->clock);
    EXPECT_EQ(tq_timeline_context_insert_sink(c.get(), 0, front), 1);
    EXPECT_EQ(front->index, 0);
    EXPECT_EQ(s1->index, 1);
    // Registration gives the inserted sink an id, as append does.
    EXPECT_GE(front->component.id, 0);
    EXPECT_EQ(tq_timeline_context_append_sink(c.get(), nullptr), TQ_TIMELINE_ERR_GENERIC);
}

TEST(Context, PushTakesWhatFits)
{
    context_ptr c = new_context();
    tq_timeline_event e = osc_event(0, "/x", "i", {vi(1)});
    // The queue fills to CAPACITY-1 events in total. This push leaves exactly 5 free, so the push
    // of 10 takes 5 and the next push takes none. Push reports how many it took instead of
    // failing.
    std::vector<tq_timeline_event> many(TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY - 1 - 5, e);
    ASSERT_EQ(tq_timeline_context_push(c.get(), (int)many.size(), many.data()), (int)many.size());
    std::vector<tq_timeline_event> ten(10, e);
    EXPECT_EQ(tq_timeline_context_push(c.get(), 10, ten.data()), 5);
    EXPECT_EQ(tq_timeline_context_push(c.get(), 1, &e), 0);
    // Pushed events are copies: the caller's payload has only its own reference.
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(e.payload), 1);
    tq_timeline_event_deinit(&e);
}

TEST(Context, PushOsc)
{
    context_ptr c = new_context();
    const std::vector<uint8_t> ok = osc_bytes("/x", "i", {vi(1)});
    // On success push_osc returns the number of bytes consumed. The 42 becomes the event's offset.
    EXPECT_EQ(tq_timeline_context_push_osc(c.get(), (uint32_t)ok.size(), ok.data(), 42), (int)ok.size());
    // The bytes are an address and a tag string with no leading ',' and no argument bytes. They
    // fail to decode, and push_osc returns a negative value.
    const uint8_t bad[8] = {'/', 'x', 0, 0, 'i', 0, 0, 0};
    EXPECT_LT(tq_timeline_context_push_osc(c.get(), sizeof bad, bad, 0), 0);
    EXPECT_LT(tq_timeline_context_push_osc(c.get(), 12, nullptr, 0), 0);
    tq_timeline_event out;
    // Exactly one event was queued: the two failed pushes added nothing.
    ASSERT_EQ(tq_timeline_event_queue_poll_raw(&c->in_queue, 1, &out), 1);
    EXPECT_EQ(out.offset, 42);
    // Events pushed as raw OSC get priority -100.
    EXPECT_EQ(out.priority, -100);
    tq_timeline_event_deinit(&out);
    EXPECT_EQ(tq_timeline_event_queue_poll_raw(&c->in_queue, 1, &out), 0);
}

class Jump : public ::testing::Test {
protected:
    context_ptr c;
    tq_timeline_lane *lane = nullptr;
    void SetUp() override
    {
        c = new_context();
        ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 9), 9);
        lane = tq_timeline_context_get_lane(c.get(), 8);
        // Context window [3,000,000, 4,000,000); the lane runs in step.
        c->clock.beat_start = 3000000;
        c->clock.beat_delta = 1000000;
        c->clock.beat_end = 4000000;
        // The lane copies the context clock, so the lane window starts equal to the context
        // window.
        lane->clock = c->clock;
    }
};

TEST_F(Jump, WindowMovesOncePerStepUnlessForced)
{
    // from is the beat within the context window where the jump fires, and to is the target. In
    // the first row the rest of the window after 3,500,000 is 4,000,000 - 3,500,000 = 500,000,
    // which becomes the delta at beat 0. jump_base records from.
    struct {
        int64_t from, to;
        bool relative, force;
        int64_t start, delta, base;
    } steps[] = {
        {3500000, 0, false, false, 0, 500000, 3500000},
        // A second plain jump in the same step is ignored.
        {3800000, 7000000, false, false, 0, 500000, 3500000},
        // A forced one is not; it takes its late part from what is left of the lane's window.
        {3800000, 7000000, false, true, 7000000, 0, 3800000},
        {3200000, 100, false, true, 100, 0, 3200000},
    };
    for (const auto &s : steps) {
        tq_timeline_lane_jump_(c.get(), lane, s.from, s.to, s.relative, s.force);
        EXPECT_EQ(lane->clock.beat_start, s.start);
        EXPECT_EQ(lane->clock.beat_delta, s.delta);
        EXPECT_EQ(lane->clock.beat_end, s.start + s.delta);
        EXPECT_EQ(lane->jump_base, s.base);
        EXPECT_EQ(lane->jumped, 1);
    }
    // The last row landed on beat 100. At 60 BPM beat and time values coincide, so time_start is
    // also 100.
    EXPECT_EQ(lane->clock.time_start, 100); // 60 BPM: beats and time agree
    EXPECT_EQ(lane->clock.time_delta, 0);
}

TEST_F(Jump, RelativeAndLateJumps)
{
    // This relative jump by 0 from 3,500,000 lands at beat 500,000 and keeps the remaining 500,000
    // as its delta.
    tq_timeline_lane_jump_(c.get(), lane, 3500000, 0, true, false);
    EXPECT_EQ(lane->clock.beat_start, 500000);
    EXPECT_EQ(lane->clock.beat_delta, 500000);
    // A jump from before the window has no late part.
    tq_timeline_lane *other = tq_timeline_context_get_lane(c.get(), 7);
    other->clock = c->clock;
    // The public call takes a lane index. A from of 2,000,000 lies before the window start, so the
    // whole 1,000,000 window moves to beat 100.
    EXPECT_EQ(tq_timeline_context_lane_jump(c.get(), 7, 2000000, 100), 0);
    EXPECT_EQ(other->clock.beat_start, 100);
    EXPECT_EQ(other->clock.beat_delta, 1000000);
    // Lane indices outside 0 to 8 return NOT_FOUND instead of jumping.
    EXPECT_EQ(tq_timeline_context_lane_jump(c.get(), -1, 0, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tq_timeline_context_lane_jump(c.get(), 9, 0, 0), TQ_TIMELINE_ERR_NOT_FOUND);
}

// A stopped lane's clock stands still, its delta stale: a jump that starts it (a stinger)
// takes what is left of the context's window, so its events play from the jump's offset.
TEST_F(Jump, StoppedLaneTakesTheContextWindow)
{
    lane->status = TQ_TIMELINE_LANE_STATUS_STOPPED;
    lane->clock.beat_delta = 0;
    // The forced jump from 3,500,000 gets a delta of 4,000,000 - 3,500,000 = 500,000 from the
    // context window, not the stale 0 on the lane.
    tq_timeline_lane_jump_(c.get(), lane, 3500000, 0, false, true);
    EXPECT_EQ(lane->clock.beat_start, 0);
    EXPECT_EQ(lane->clock.beat_delta, 500000);
    EXPECT_EQ(lane->jump_base, 3500000);
}

TEST_F(Jump, RegionLaneCursor)
{
    // The three regions are 4,000,000 long and tile [0, 12,000,000).
    lane->flags = TQ_TIMELINE_LANE_FLAG_REGIONS;
    set_lane_events(lane, {osc_event(0, "/a", "", {}, 4000000), osc_event(4000000, "/b", "", {}, 4000000),
                           osc_event(8000000, "/c", "", {}, 4000000)});
    struct {
        int64_t to;
        int cursor;
    } cases[] = {{5000000, 1}, {9000000, -1}, {0, 0}, {4000000, 1}};
    for (const auto &k : cases) {
        lane->clock = c->clock;
        lane->jumped = 0;
        // last_region is set before every jump so that each case shows the jump clearing it.
        lane->last_region = &lane->sequence->events[0];
        tq_timeline_lane_jump_(c.get(), lane, 3500000, k.to, false, false);
        EXPECT_EQ(lane->sequence->cursor, k.cursor) << k.to;
        EXPECT_EQ(lane->last_region, nullptr);
    }
}

// The region a jump lands in, as a walk down from the first event at or after the new
// position finds it: the latest event down to index 1 that overlaps the lane's new window.
int walked_cursor(const tq_timeline_event_sequence *seq, int64_t start, int64_t end)
{
    // The search returns the first event at or after start. A negative result skips the loop and
    // comes back unchanged.
    const int c = tq_timeline_event_sequence_search(seq, start);
    for (int i = c; i >= 1; --i) {
        const tq_timeline_event &e = seq->events[i];
        // sat_add keeps offset plus duration from overflowing. A negative duration puts the end
        // before the offset, so that event cannot overlap a window that starts at or after its
        // offset.
        if (e.offset < end && tq_timeline_sat_add_i64(e.offset, e.duration) > start)
            return i;
    }
    // Event 0 is never tested in the loop. It is the fallback whenever the search found a later
    // event and none of 1..c overlaps.
    return c > 0 ? 0 : c;
}

TEST_F(Jump, RegionLaneCursorOverManyShortEvents)
{
    // Long regions with runs of instantaneous events (loop jumps) between and inside them,
    // an uncovered gap, and an event whose duration is negative: every landing place, with
    // a window that is whole or partly gone, gives the cursor the walk would.
    lane->flags = TQ_TIMELINE_LANE_FLAG_REGIONS;
    std::vector<tq_timeline_event> events = {
        osc_event(0, "/r", "", {}, 10000000), osc_event(12000000, "/r", "", {}, 2000000),
        osc_event(17000000, "/n", "", {}, -5), osc_event(20000000, "/r", "", {}, 1000000)};
    // The 200 instants at 40,000·k fall inside the first region, up to 8,000,000. Those at
    // 14,010,000 to 16,000,000 fill the uncovered gap between 14,000,000 and the -5 event at
    // 17,000,000.
    for (int k = 1; k <= 200; ++k) {
        events.push_back(osc_event(40000 * k, "/j", ""));
        events.push_back(osc_event(14000000 + 10000 * k, "/j", ""));
    }
    set_lane_events(lane, events);
    // The three from values leave windows of 1,000,000, 500,000 and 1 beats. The sweep of to every
    // 125,000 with ±1 nudges lands on, just before and just after event boundaries.
    for (const int64_t from : {3000000, 3500000, 3999999}) {
        for (int64_t to = 0; to <= 22000000; to += 125000) {
            for (const int64_t nudge : {0, 1, -1}) {
                lane->clock = c->clock;
                lane->jumped = 0;
                tq_timeline_lane_jump_(c.get(), lane, from, to + nudge, false, false);
                EXPECT_EQ(lane->sequence->cursor,
                          walked_cursor(lane->sequence, lane->clock.beat_start, lane->clock.beat_end))
                    << "from " << from << " to " << to + nudge;
            }
        }
    }
}

// Supplies the tempo map from the user pointer and a fixed pre-roll of 100,000, then returns 0.
int transport_hook(void *user, const tq_timeline_array **tempo_map, int64_t *pre_roll)
{
    *tempo_map = static_cast<const tq_timeline_array *>(user);
    *pre_roll = 100000;
    return 0;
}

TEST_F(Jump, AudioLaneSeeksThroughTheTrack)
{
    lane->flags = TQ_TIMELINE_LANE_FLAG_AUDIO;
    c->is_theme = 1;
    // Without a track nothing is sent.
    tq_timeline_lane_jump_(c.get(), lane, 3500000, 4000000, false, false);
    EXPECT_TRUE(drain(&c->out_heap).empty());

    tq_timeline_array tempi;
    ASSERT_EQ(tq_timeline_array_init(&tempi, sizeof(tq_util_tempo_entry), nullptr, nullptr, nullptr), 0);
    // The 2,000,000 matches the tempo value that 120 BPM gives in
    // TempoParametersApplyAtTheNextStep.
    const tq_util_tempo_entry entry{5, 0, 0, 2000000};
    ASSERT_EQ(tq_timeline_array_append(&tempi, 0, 1, &entry), 1);
    c->hooks.user = &tempi;
    c->hooks.get_transport = transport_hook;
    // jumped is reset because a second plain jump in the same step would otherwise be ignored.
    lane->jumped = 0;
    tq_timeline_lane_jump_(c.get(), lane, 3500000, 4000000, false, false);
    const std::vector<msg> out = drain(&c->out_heap);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].address, "/audio/seek");
    EXPECT_EQ(out[0].tags, "ih");
    // The seek goes out at the jump's from beat.
    EXPECT_EQ(out[0].offset, 3500000);
    // The first argument is the lane index, 8.
    EXPECT_EQ(out[0].values[0].i, 8);
    // Four beats at 120 BPM are two seconds; the pre-roll counts twice.
    EXPECT_EQ(out[0].values[1].h, 2000000 + 2 * 100000);
    EXPECT_EQ(out[0].is_theme, 1);
    tq_timeline_array_deinit(&tempi, 0);
}

TEST(Context, StartRewindsEveryLane)
{
    context_ptr c = new_context();
    ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 2), 2);
    tq_timeline_lane *l = tq_timeline_context_get_lane(c.get(), 1);
    set_lane_events(l, {osc_event(0, "/a", "")});
    l->sequence->cursor = 1;
    l->jumped = 1;
    l->jump_base = 55;
    l->last_region = &l->sequence->events[0];
    // Stop clears the status to 0, and start sets it back to 1 and takes the given system time.
    tq_timeline_context_stop(c.get());
    EXPECT_EQ(tq_timeline_context_get_status(c.get()), 0u);
    tq_timeline_context_start(c.get(), 12345);
    EXPECT_EQ(tq_timeline_context_get_status(c.get()), 1u);
    EXPECT_EQ(c->clock.system_time, 12345);
    // Start rewinds each lane: cursor 0, refresh set, jump state and last_region cleared, and the
    // lane clock given the same system time.
    EXPECT_EQ(l->sequence->cursor, 0);
    EXPECT_EQ(l->clock.system_time, 12345);
    EXPECT_EQ(l->refresh, 1);
    EXPECT_EQ(l->jumped, 0);
    EXPECT_EQ(l->jump_base, 0);
    EXPECT_EQ(l->last_region, nullptr);
}

} // namespace

namespace {

// The context and its lanes serve their descriptors from their tables: every index has the
// name that finds it again, and the copy a lane array makes serves the same table.
TEST(ContextTable, ContextAndLaneDescriptorsComeFromTheirTables)
{
    context_ptr c = new_context();
    ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 2), 2);
    // Lane 2 after this insert is one of the two appended lanes, copied when the array grew. That
    // copy must serve the same descriptor table.
    ASSERT_EQ(tq_timeline_context_insert_lanes(c.get(), 0, 1), 1); // copies the two lanes
    struct {
        tq_timeline_component *comp;
        std::vector<std::string> names;
    } cases[] = {
        {&c->component, {"tempo", "bpm", "current_beat"}},
        {&tq_timeline_context_get_lane(c.get(), 2)->component,
         {"scrub_offset", "scrub_quant", "scrub_phase", "scrub_value", "current_beat", "status", "connected_sinks"}},
    };
    for (const auto &k : cases) {
        const int n = (int)k.names.size();
        // The context has 3 parameters and a lane has 7. Every name round-trips through
        // find_param, and every parameter has flags 0.
        EXPECT_EQ(tq_timeline_component_get_num_params(k.comp), n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(tq_timeline_component_get_param_name(k.comp, i), k.names[(size_t)i]);
            EXPECT_EQ(
                tq_timeline_component_find_param(k.comp, k.names[(size_t)i].c_str(), (int)k.names[(size_t)i].size()),
                i);
            EXPECT_EQ(tq_timeline_component_get_param_flags(k.comp, i), 0);
            tq_timeline_param_info info{};
            EXPECT_EQ(tq_timeline_component_get_param_info(k.comp, i, &info), 0);
            EXPECT_EQ(k.names[(size_t)i], info.name);
        }
        // One past the last parameter, the name is null and the flags query returns NOT_FOUND.
        EXPECT_EQ(tq_timeline_component_get_param_name(k.comp, n), nullptr);
        EXPECT_EQ(tq_timeline_component_get_param_flags(k.comp, n), TQ_TIMELINE_ERR_NOT_FOUND);
    }
}

// The empty name is a name like any other, not a failed allocation.
TEST(ContextName, EmptyNameIsValid)
{
    context_ptr c = new_context();
    ASSERT_EQ(tq_timeline_context_set_name(c.get(), "track"), 0);
    EXPECT_EQ(tq_timeline_context_set_name(c.get(), ""), 0);
    EXPECT_STREQ(tq_timeline_context_get_name(c.get()), "");
    // A null name is accepted like "" and reads back as the empty string.
    EXPECT_EQ(tq_timeline_context_set_name(c.get(), nullptr), 0);
    EXPECT_STREQ(tq_timeline_context_get_name(c.get()), "");
}

} // namespace
