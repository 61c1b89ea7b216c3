// What keeps a process step cheap must give exactly what the plain way gives: the region
// lookup and the next event to play against a walk over the events, the lane clocks against an update of each lane
// on its own. And a step that has more due than it carries plays what it carries, drops the
// rest with one warning, and still carries out the loop jumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "context_util.h"
#include "tests/support.h"
#include "timeline/context_internal.h"

using namespace ctx_test;

namespace {

int pick(std::mt19937 &rng, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// The region lookup as a walk back from the first event after beat over every event.
int walk_region(const tq_timeline_event_sequence *seq, int lo, int hi, int64_t beat)
{
    const int n = seq->num_events;
    if (n <= 0)
        return -1;
    lo = lo < 0 ? 0 : lo;
    hi = hi < 0 || hi > n ? n : hi;
    if (lo > hi)
        return -1;
    int a = lo, b = hi;
    while (a < b) {
        const int mid = a + (b - a) / 2;
        if (seq->events[mid].offset <= beat)
            a = mid + 1;
        else
            b = mid;
    }
    for (int i = a - 1; i >= lo; --i) {
        const tq_timeline_event &e = seq->events[i];
        if (e.offset <= beat && e.duration > 0 && e.offset + e.duration > beat)
            return i;
    }
    return -1;
}

// The next event to play as a walk from the cursor over every event.
int walk_next(const tq_timeline_event_sequence *seq, int64_t start, int64_t length)
{
    if (seq->cursor < 0 || seq->cursor >= seq->num_events)
        return -1;
    for (int i = seq->cursor; i < seq->num_events; ++i) {
        const tq_timeline_event &e = seq->events[i];
        if (e.offset + e.duration >= start)
            return e.offset < start + length ? i : -1;
    }
    return -1;
}

// n events, most without a duration (loop jumps), some regions short or long.
std::vector<tq_timeline_event> random_events(std::mt19937 &rng, int n)
{
    std::vector<tq_timeline_event> events;
    int64_t offset = 0;
    for (int k = 0; k < n; ++k) {
        offset += pick(rng, 0, 3) * 1000;
        const int kind = pick(rng, 0, 9);
        const int64_t duration = kind < 7 ? 0 : kind < 9 ? pick(rng, 1, 5) * 1000 : pick(rng, 1, 2000) * 1000;
        events.push_back(osc_event(kind == 9 ? offset / 2 : offset, "/r", "", {}, duration));
    }
    return events;
}

void expect_same_regions(std::mt19937 &rng, const tq_timeline_event_sequence *seq, const std::string &what)
{
    const int n = seq->num_events;
    const int64_t last = n > 0 ? seq->events[n - 1].offset : 0;
    for (int q = 0; q < 300; ++q) {
        const int64_t beat = (int64_t)pick(rng, -2, (int)(last / 1000) + 3) * 1000 + pick(rng, -1, 1);
        const int lo = pick(rng, 0, 3) == 0 ? pick(rng, -1, n) : 0;
        const int hi = pick(rng, 0, 3) == 0 ? pick(rng, -1, n + 1) : -1;
        ASSERT_EQ(tq_timeline_event_sequence_find_region(seq, lo, hi, beat), walk_region(seq, lo, hi, beat))
            << what << " beat " << beat << " lo " << lo << " hi " << hi;
        // A lane put back to the start of its sequence (or anywhere) finds its next event.
        auto *moved = const_cast<tq_timeline_event_sequence *>(seq);
        moved->cursor = pick(rng, 0, 2) == 0 ? 0 : pick(rng, -1, n);
        const int64_t length = pick(rng, 0, 3) * 1000 + pick(rng, 0, 1);
        ASSERT_EQ(tq_timeline_event_sequence_get_next(seq, beat, length), walk_next(seq, beat, length))
            << what << " cursor " << seq->cursor << " start " << beat << " length " << length;
    }
}

TEST(RegionLookup, RegionsAndNextEventsAgreeWithAWalkOverEveryEvent)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        std::vector<tq_timeline_event> events = random_events(rng, pick(rng, 0, 3000));
        tq_timeline_event_sequence *seq = nullptr;
        ASSERT_EQ(tq_timeline_event_sequence_new(&seq, (int)events.size(), events.data()), 0);
        for (auto &e : events)
            tq_timeline_event_deinit(&e);
        // Out of order as made (some regions start behind their neighbours), then in order.
        expect_same_regions(rng, seq, "unsorted seed " + std::to_string(seed));
        tq_timeline_event_sequence_sort(seq);
        expect_same_regions(rng, seq, "seed " + std::to_string(seed));

        // Every change of the events is seen by the next lookup.
        std::vector<tq_timeline_event> more = random_events(rng, pick(rng, 1, 200));
        ASSERT_GT(tq_timeline_event_sequence_add_events(seq, (int)more.size(), more.data()), 0);
        expect_same_regions(rng, seq, "added, seed " + std::to_string(seed));
        if (seq->num_events > 10) {
            ASSERT_GT(tq_timeline_event_sequence_remove_events(seq, pick(rng, 0, seq->num_events / 2), 7), 0);
            expect_same_regions(rng, seq, "removed, seed " + std::to_string(seed));
        }
        ASSERT_GT(tq_timeline_event_sequence_insert_events(seq, pick(rng, 0, 500) * 1000, 2000, (int)more.size(),
                                                           more.data()),
                  0);
        expect_same_regions(rng, seq, "inserted, seed " + std::to_string(seed));
        ASSERT_GT(tq_timeline_event_sequence_take_events(seq, (int)more.size(), more.data()), 0);
        expect_same_regions(rng, seq, "taken, seed " + std::to_string(seed));
        tq_timeline_refcounted_decref(&seq->ref);
    }
}

// The events a sequence takes are its own from then on: no copy, and the sequence is sorted.
TEST(RegionLookup, TakenEventsKeepTheirPayloadAndSort)
{
    tq_timeline_event_sequence *seq = nullptr;
    ASSERT_EQ(tq_timeline_event_sequence_new(&seq, 0, nullptr), 0);
    std::vector<tq_timeline_event> events = {osc_event(3000, "/c", ""), osc_event(1000, "/a", ""),
                                             osc_event(2000, "/b", "")};
    const std::vector<tq_timeline_refcounted *> payloads = {events[0].payload, events[1].payload, events[2].payload};
    ASSERT_EQ(tq_timeline_event_sequence_take_events(seq, 3, events.data()), 3);
    ASSERT_EQ(seq->num_events, 3);
    EXPECT_EQ(seq->events[0].payload, payloads[1]);
    EXPECT_EQ(seq->events[1].payload, payloads[2]);
    EXPECT_EQ(seq->events[2].payload, payloads[0]);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(tq_timeline_refcounted_get_refcount(seq->events[k].payload), 1);
    tq_timeline_refcounted_decref(&seq->ref);
}

// ---- Lane clocks ----------------------------------------------------------------------------

// What a step makes of a lane's clock when every lane is updated on its own.
tq_timeline_clock expected_lane_clock(tq_timeline_clock lane, const tq_timeline_clock &context, uint32_t status)
{
    lane.tempo = context.tempo;
    lane.beats_per_bar = context.beats_per_bar;
    lane.new_beats_per_bar = context.beats_per_bar;
    if (status == TQ_TIMELINE_LANE_STATUS_STOPPED)
        lane.system_time = context.system_time;
    else
        tq_timeline_clock_update(&lane, context.system_time);
    return lane;
}

std::vector<int64_t> fields(const tq_timeline_clock &c)
{
    return {c.system_time, c.time_start, c.time_end,       c.time_delta,    c.beat_start,
            c.beat_end,    c.beat_delta, c.tempo,          c.beats_per_bar, c.new_beats_per_bar,
            c.bar,         c.phase,      c.bar_start_beat, c.beat_in_bar};
}

// Lanes in step with the context, lanes moved by a jump, lanes whose clock last moved at
// another time, muted and stopped lanes; tempo and bar length changes, steps that do not
// move time, and tempos so high that the beats saturate.
TEST(LaneClocks, AdvanceExactlyAsEachLaneUpdatedOnItsOwn)
{
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        context_ptr c = new_context();
        const int lanes = pick(rng, 1, 24);
        ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), lanes), lanes);
        tq_timeline_context_start(c.get(), 0);
        int64_t now = 0;
        for (int step = 0; step < 60; ++step) {
            for (int k = 0; k < lanes; ++k) {
                tq_timeline_lane *lane = tq_timeline_context_get_lane(c.get(), k);
                const int change = pick(rng, 0, 19);
                if (change == 0)
                    lane->status = (uint32_t)pick(rng, 0, 2);
                else if (change == 1)
                    tq_timeline_context_lane_jump(c.get(), k, c->clock.beat_start, pick(rng, 0, 40) * 250000);
                else if (change == 2)
                    lane->clock.system_time += pick(rng, -3, 3) * 1000;
            }
            const int tempo = pick(rng, 0, 12);
            c->requested_tempo = tempo == 0 ? 0 : tempo == 1 ? INT64_MAX / 3 : tempo * 250000;
            if (pick(rng, 0, 5) == 0) {
                ASSERT_EQ(tq_timeline_clock_set_beats_per_bar(&c->clock, pick(rng, 1, 8) * 500000), 0);
            }
            now += pick(rng, -1, 4) * 10000 + pick(rng, 0, 1);

            tq_timeline_clock context = c->clock;
            tq_timeline_clock_set_tempo(&context, c->requested_tempo);
            tq_timeline_clock_update(&context, now);
            std::vector<tq_timeline_clock> expected;
            for (int k = 0; k < lanes; ++k) {
                const tq_timeline_lane *lane = tq_timeline_context_get_lane(c.get(), k);
                expected.push_back(expected_lane_clock(lane->clock, context, lane->status));
            }
            ASSERT_EQ(tq_timeline_context_process(c.get(), now), 0);
            ASSERT_EQ(fields(c->clock), fields(context)) << "seed " << seed << " step " << step;
            for (int k = 0; k < lanes; ++k) {
                ASSERT_EQ(fields(tq_timeline_context_get_lane(c.get(), k)->clock), fields(expected[(size_t)k]))
                    << "seed " << seed << " step " << step << " lane " << k;
            }
        }
    }
}

// ---- More due than a step carries -----------------------------------------------------------

// A sink that counts what it is given; its push is not one the context knows, so every event
// it takes has every lane asked again.
struct counting_sink {
    tq_timeline_sink base;
    std::vector<int> *lanes;
};

int count_push(tq_timeline_sink *sink, int n, const tq_timeline_event *events)
{
    for (int k = 0; k < n; ++k)
        reinterpret_cast<counting_sink *>(sink)->lanes->push_back(events[k].lane_index);
    return n;
}

void count_free(tq_timeline_sink *sink)
{
    tq_timeline_sink_deinit(sink);
    delete reinterpret_cast<counting_sink *>(sink);
}

void add_counter(tq_timeline_context *c, std::vector<int> *lanes, int num_lanes)
{
    counting_sink *s = new counting_sink;
    ASSERT_EQ(tq_timeline_sink_init(&s->base, &c->clock), 0);
    s->base.ops.push = count_push;
    s->base.ops.free = count_free;
    s->lanes = lanes;
    ASSERT_EQ(tq_timeline_context_append_sink(c, &s->base), 1);
    for (int l = 0; l < num_lanes; ++l)
        ASSERT_EQ(tq_timeline_context_connect_sink(c, l, s->base.index), 1);
}

std::string dropped_line(int dropped)
{
    return "More was due in this step than a step carries (" + std::to_string(TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS) +
           " events, " + std::to_string(TQ_TIMELINE_CONTEXT_MAX_STEP_WORK) + " lane asks): dropped " +
           std::to_string(dropped) + " lane events.";
}

// 9,000 events at one time on one lane: the step plays the first 8,192, drops the rest with
// one warning, and the loop jump of another lane, due after all of them, still jumps.
TEST(StepBudget, PlaysWhatAStepCarriesDropsTheRestAndStillJumps)
{
    test_support::log_capture log(TQ_LOG_LEVEL_WARNING);
    context_ptr c = new_context();
    ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 2), 2);
    std::vector<tq_timeline_event> events;
    for (int k = 0; k < 9000; ++k)
        events.push_back(osc_event(0, "/n", "i", {vi(k)}));
    set_lane_events(tq_timeline_context_get_lane(c.get(), 0), events);
    set_lane_events(tq_timeline_context_get_lane(c.get(), 1), {jump_event(0, 5000000)});
    std::vector<int> played;
    add_counter(c.get(), &played, 2);
    tq_timeline_context_start(c.get(), 0);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    EXPECT_EQ(played.size(), (size_t)TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS);
    EXPECT_EQ(std::count(played.begin(), played.end(), 0), TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS);
    EXPECT_EQ(log.count(dropped_line(9000 - TQ_TIMELINE_CONTEXT_MAX_STEP_EVENTS)), 1);
    EXPECT_EQ(log.size(), 1u);
    const tq_timeline_lane *jumper = tq_timeline_context_get_lane(c.get(), 1);
    EXPECT_EQ(jumper->jumped, 1);
    EXPECT_EQ(jumper->clock.beat_start, 5000000);
    // What was dropped stays dropped.
    played.clear();
    ASSERT_EQ(tq_timeline_context_process(c.get(), 2000), 0);
    EXPECT_TRUE(played.empty());
    EXPECT_EQ(log.size(), 1u);
}

// Every event a sink the context does not know takes has every lane asked again: with 300
// lanes of 40 events at one time, the step stops at its share of asks, having played the
// earliest events in merge order (whole lanes, lowest first), and drops the rest.
TEST(StepBudget, EventsThatReachBackIntoTheContextAreBoundedByTheirAsks)
{
    test_support::log_capture log(TQ_LOG_LEVEL_WARNING);
    constexpr int kLanes = 300;
    constexpr int kEach = 40;
    context_ptr c = new_context();
    ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), kLanes), kLanes);
    for (int l = 0; l < kLanes; ++l) {
        std::vector<tq_timeline_event> events;
        for (int k = 0; k < kEach; ++k)
            events.push_back(osc_event(0, "/n", "i", {vi(k)}));
        set_lane_events(tq_timeline_context_get_lane(c.get(), l), events);
    }
    std::vector<int> played;
    add_counter(c.get(), &played, kLanes);
    tq_timeline_context_start(c.get(), 0);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    ASSERT_GT(played.size(), 0u);
    ASSERT_LT(played.size(), (size_t)(kLanes * kEach));
    EXPECT_LT(played.size() * kLanes, (size_t)(2 * TQ_TIMELINE_CONTEXT_MAX_STEP_WORK));
    EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
    const int last = played.back();
    for (int l = 0; l < last; ++l)
        EXPECT_EQ(std::count(played.begin(), played.end(), l), kEach) << "lane " << l;
    EXPECT_EQ(log.count(dropped_line(kLanes * kEach - (int)played.size())), 1);
}

} // namespace
