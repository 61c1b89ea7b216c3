#include "timeline/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <vector>

#include "foundation/status.h"
#include "tests/support.h"
#include "timeline/context_util.h"
#include "timeline/queue.h"

namespace {

using test_support::counting_live;
using test_support::counting_new;
using test_support::counting_payload;

int value_of(const tq_timeline_event &e)
{
    return test_support::counting_value(e.payload);
}

// An event of offset and duration whose payload carries value; the caller's own reference
// is handed to the event.
tq_timeline_event make_event(int64_t offset, int64_t duration, int value = 0, bool copyable = true)
{
    counting_payload *p = counting_new(value, copyable);
    tq_timeline_event e;
    tq_timeline_event_init(&e, TQ_TIMELINE_EVENT_TYPE_OSC, offset, duration, &p->ref);
    tq_timeline_refcounted_decref(&p->ref);
    return e;
}

tq_timeline_event plain_event(int64_t offset, int64_t duration = 0)
{
    tq_timeline_event e;
    tq_timeline_event_init(&e, TQ_TIMELINE_EVENT_TYPE_NONE, offset, duration, nullptr);
    return e;
}

// Every reference a test takes is given back.
using LiveCheck = test_support::counting_test;

// ---- Event record -------------------------------------------------------------------------

TEST(EventOrder, TiesAreBrokenFieldByField)
{
    struct row {
        const char *what;
        int64_t offset_a, offset_b;
        int32_t prio_a, prio_b;
        uint32_t type_a, type_b;
        int32_t lane_a, lane_b;
        int64_t dur_a, dur_b;
        int expected;
    };
    const row rows[] = {
        {"earlier offset first", 5, 6, 9, 0, 2, 1, 3, -1, 9, 0, -1},
        {"negative offsets are signed", -1, 0, 0, 0, 1, 1, 0, 0, 0, 0, -1},
        {"lower priority first", 5, 5, -1, 0, 2, 1, 3, 0, 9, 0, -1},
        {"OSC before LOGIC", 5, 5, 0, 0, 1, 2, 3, 0, 9, 0, -1},
        {"no lane before lane 0", 5, 5, 0, 0, 1, 1, -1, 0, 9, 0, -1},
        {"shorter first", 5, 5, 0, 0, 1, 1, 0, 0, 1, 2, -1},
        {"equal fields, same payload", 5, 5, 0, 0, 1, 1, 0, 0, 1, 1, 0},
        {"later offset after", 7, 5, 0, 0, 1, 1, 0, 0, 1, 1, 1},
    };
    for (const row &r : rows) {
        tq_timeline_event a = plain_event(r.offset_a, r.dur_a), b = plain_event(r.offset_b, r.dur_b);
        a.priority = r.prio_a, b.priority = r.prio_b;
        a.type = r.type_a, b.type = r.type_b;
        a.lane_index = r.lane_a, b.lane_index = r.lane_b;
        EXPECT_EQ(tq_timeline_event_cmp(&a, &b), r.expected) << r.what;
        EXPECT_EQ(tq_timeline_event_cmp(&b, &a), -r.expected) << r.what;
        EXPECT_EQ(tq_timeline_event_sortcmp(&a, &b, nullptr), r.expected) << r.what;
    }
}

// Past the keys above, events that tie go by track, output and sink, then by what their
// payloads hold: never by where the payloads lie, which differs from run to run. Each row's
// b is made before its a, so that allocation order would put b first.
TEST_F(LiveCheck, TiesBeyondTheKeysGoByWhatTheEventsHold)
{
    using ctx_test::osc_event;
    using ctx_test::vf;
    using ctx_test::vh;
    using ctx_test::vi;
    const auto note = [](float pitch) {
        return osc_event(0, "/noteon", "hiiff", {vh(0), vi(0), vi(-1), vf(pitch), vf(0.5f)});
    };
    const auto sequence = [](int64_t offset) {
        tq_timeline_event inner = plain_event(offset);
        tq_timeline_event_sequence *seq = nullptr;
        EXPECT_EQ(tq_timeline_event_sequence_new(&seq, 1, &inner), 0);
        tq_timeline_event e;
        tq_timeline_event_init(&e, TQ_TIMELINE_EVENT_TYPE_SEQUENCE, 0, 0, &seq->ref);
        tq_timeline_refcounted_decref(&seq->ref);
        return e;
    };
    struct row {
        const char *what;
        std::function<tq_timeline_event()> make_a, make_b;
        std::function<void(tq_timeline_event &, tq_timeline_event &)> tweak;
        int expected;
    };
    const auto none = [](tq_timeline_event &, tq_timeline_event &) {};
    const row rows[] = {
        {"the track before the theme", [&] { return note(64); }, [&] { return note(60); },
         [](tq_timeline_event &, tq_timeline_event &b) { b.is_theme = 1; }, -1},
        {"lower output index first", [&] { return note(64); }, [&] { return note(60); },
         [](tq_timeline_event &a, tq_timeline_event &b) { a.output_index = 1, b.output_index = 2; }, -1},
        {"lower sink index first", [&] { return note(64); }, [&] { return note(60); },
         [](tq_timeline_event &a, tq_timeline_event &b) { a.sink_index = 0, b.sink_index = 1; }, -1},
        {"no payload before one", [] { return plain_event(0); }, [&] { return note(60); },
         [](tq_timeline_event &a, tq_timeline_event &) { a.type = TQ_TIMELINE_EVENT_TYPE_OSC; }, -1},
        {"messages by their bytes", [&] { return note(60); }, [&] { return note(64); }, none, -1},
        {"alike messages are equal", [&] { return note(60); }, [&] { return note(60); }, none, 0},
        {"a message before its own extension", [] { return osc_event(0, "/x", "i", {vi(1)}); },
         [] {
             return osc_event(0, "/x", "ii", {vi(1), vi(0)});
         },
         none, -1},
        {"jumps by their target", [] { return ctx_test::jump_event(0, 1); }, [] { return ctx_test::jump_event(0, 2); },
         none, -1},
        {"sequences by their events", [&] { return sequence(1); }, [&] { return sequence(2); }, none, -1},
    };
    for (const row &r : rows) {
        tq_timeline_event b = r.make_b();
        tq_timeline_event a = r.make_a();
        r.tweak(a, b);
        EXPECT_EQ(tq_timeline_event_cmp(&a, &b), r.expected) << r.what;
        EXPECT_EQ(tq_timeline_event_cmp(&b, &a), -r.expected) << r.what;
        tq_timeline_event_deinit(&a);
        tq_timeline_event_deinit(&b);
    }
}

// A chord of one sink ties on every key but its pitches: a heap and a sorted sequence give
// its notes in one order however they were made and pushed.
TEST_F(LiveCheck, AChordComesOutInOneOrderWhateverItsAllocation)
{
    const float made[] = {67, 60, 64, 57};
    std::vector<tq_timeline_event> chord;
    for (float pitch : made)
        chord.push_back(ctx_test::osc_event(
            500, "/noteon", "hiiff",
            {ctx_test::vh(500), ctx_test::vi(2), ctx_test::vi(8), ctx_test::vf(pitch), ctx_test::vf(0.5f)}));
    const auto pitch = [](const tq_timeline_event &e) {
        const auto *d = reinterpret_cast<const tq_timeline_osc_data *>(e.payload);
        const char *address = nullptr, *letters = nullptr;
        int address_len = 0, count = 0, n = 0;
        tq_timeline_osc_value v[5];
        tq_timeline_osc_message_decode(d->bytes, d->size, &address, &address_len, &letters, &count, 5, v, &n);
        return n == 5 ? v[3].f : -1.0f;
    };
    const std::vector<float> want = {57, 60, 64, 67};
    for (const bool reversed : {false, true}) {
        std::vector<tq_timeline_event> in = chord;
        if (reversed)
            std::reverse(in.begin(), in.end());
        tq_timeline_event_heap h;
        ASSERT_EQ(tq_timeline_event_heap_init(&h, 8), 0);
        ASSERT_EQ(tq_timeline_event_heap_push(&h, (int)in.size(), in.data()), (int)in.size());
        std::vector<float> got;
        tq_timeline_event e;
        while (tq_timeline_event_heap_pop(&h, 1, &e) == 1) {
            got.push_back(pitch(e));
            tq_timeline_event_deinit(&e);
        }
        tq_timeline_event_heap_deinit(&h);
        EXPECT_EQ(got, want) << (reversed ? "pushed in reverse" : "pushed as made");

        tq_timeline_event_sequence *seq = nullptr;
        ASSERT_EQ(tq_timeline_event_sequence_new(&seq, (int)in.size(), in.data()), 0);
        tq_timeline_event_sequence_sort(seq);
        got.clear();
        for (int i = 0; i < seq->num_events; ++i)
            got.push_back(pitch(seq->events[i]));
        tq_timeline_refcounted_decref(&seq->ref);
        EXPECT_EQ(got, want) << (reversed ? "sorted from reverse" : "sorted as made");
    }
    for (auto &e : chord)
        tq_timeline_event_deinit(&e);
}

TEST_F(LiveCheck, InitTakesReferenceAndSetsDefaults)
{
    counting_payload *p = counting_new(7);
    tq_timeline_event e;
    tq_timeline_event_init(&e, TQ_TIMELINE_EVENT_TYPE_OSC, 100, -5, &p->ref);
    EXPECT_EQ(e.duration, 0);
    EXPECT_EQ(e.offset, 100);
    EXPECT_EQ(e.lane_index, -1);
    EXPECT_EQ(e.sink_index, -1);
    EXPECT_EQ(e.output_index, -1);
    EXPECT_EQ(e.priority, 0);
    EXPECT_EQ(e.is_theme, 0);
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(&p->ref), 2);
    tq_timeline_refcounted_decref(&p->ref); // the caller's own reference

    EXPECT_EQ(tq_timeline_event_incref(&e), 2);
    EXPECT_EQ(tq_timeline_event_decref(&e), 1);
    EXPECT_EQ(tq_timeline_event_decref(&e), 0);
    EXPECT_EQ(e.payload, nullptr);
    EXPECT_EQ(e.type, (uint32_t)TQ_TIMELINE_EVENT_TYPE_OSC); // decref leaves the type
    EXPECT_EQ(tq_timeline_event_decref(&e), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(tq_timeline_event_incref(&e), TQ_TIMELINE_ERR_GENERIC);
}

TEST_F(LiveCheck, InitCopyIsDeepAndResetsOutputIndex)
{
    tq_timeline_event src = make_event(10, -3, 42);
    src.duration = -3; // as a byte-built record could hold
    src.priority = -2;
    src.lane_index = 3;
    src.sink_index = 1;
    src.output_index = 9;
    src.is_theme = 1;
    tq_timeline_event dst;
    ASSERT_EQ(tq_timeline_event_init_copy(&dst, &src), 0);
    EXPECT_NE(dst.payload, src.payload);
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(dst.payload), 1);
    EXPECT_EQ(value_of(dst), 42);
    EXPECT_EQ(dst.priority, -2);
    EXPECT_EQ(dst.lane_index, 3);
    EXPECT_EQ(dst.sink_index, 1);
    EXPECT_EQ(dst.output_index, -1);
    EXPECT_EQ(dst.is_theme, 1);
    EXPECT_EQ(dst.duration, 0);
    tq_timeline_event_deinit(&dst);
    EXPECT_EQ(dst.type, (uint32_t)TQ_TIMELINE_EVENT_TYPE_NONE);
    tq_timeline_event_deinit(&src);

    // A payload without a copy operation: -7 and the destination untouched.
    tq_timeline_event raw = make_event(0, 0, 1, false);
    tq_timeline_event untouched = plain_event(77);
    EXPECT_EQ(tq_timeline_event_init_copy(&untouched, &raw), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(untouched.offset, 77);
    EXPECT_EQ(untouched.payload, nullptr);
    tq_timeline_event_deinit(&raw);
}

TEST(EventType, NamesAndOverlap)
{
    const struct {
        const char *name;
        int type;
    } names[] = {{"NONE", 0}, {"OSC", 1}, {"LOGIC", 2}, {"SEQUENCE", 3}, {"osc", -1}, {"OSC ", -1}, {"", -1}};
    for (const auto &n : names) {
        EXPECT_EQ(tq_timeline_event_find_type(n.name), n.type) << n.name;
        if (n.type >= 0) {
            EXPECT_STREQ(tq_timeline_event_type_get_name((uint32_t)n.type), n.name);
        }
    }
    EXPECT_EQ(tq_timeline_event_find_type(nullptr), -1);
    EXPECT_STREQ(tq_timeline_event_type_get_name(4), "INVALID");

    tq_timeline_event e = plain_event(10, 5);                 // covers 10..15
    EXPECT_TRUE(tq_timeline_event_is_overlapping(&e, 15, 1)); // ends exactly at start
    EXPECT_FALSE(tq_timeline_event_is_overlapping(&e, 16, 1));
    EXPECT_FALSE(tq_timeline_event_is_overlapping(&e, 0, 10)); // window ends at its offset
    EXPECT_TRUE(tq_timeline_event_is_overlapping(&e, 0, 11));
    // Window arithmetic near the top of the range must not wrap into the past.
    EXPECT_TRUE(tq_timeline_event_is_overlapping(&e, 0, INT64_MAX));
}

// ---- Sequences ----------------------------------------------------------------------------

// Sequences of payload-less events with the given (offset, duration) pairs.
class SequenceFixture : public LiveCheck {
protected:
    tq_timeline_event_sequence *make(std::vector<std::pair<int64_t, int64_t>> offsets)
    {
        std::vector<tq_timeline_event> events;
        for (auto [o, d] : offsets)
            events.push_back(plain_event(o, d));
        tq_timeline_event_sequence *seq = nullptr;
        EXPECT_EQ(tq_timeline_event_sequence_new(&seq, (int)events.size(), events.data()), 0);
        owned.push_back(seq);
        return seq;
    }
    static std::vector<int64_t> offsets(const tq_timeline_event_sequence *seq)
    {
        std::vector<int64_t> v;
        for (int i = 0; i < seq->num_events; ++i)
            v.push_back(seq->events[i].offset);
        return v;
    }
    void TearDown() override
    {
        for (auto *s : owned)
            tq_timeline_refcounted_decref(&s->ref);
        LiveCheck::TearDown();
    }
    std::vector<tq_timeline_event_sequence *> owned;
};

TEST_F(SequenceFixture, Search)
{
    tq_timeline_event_sequence *seq = make({{0, 0}, {10, 0}, {10, 0}, {20, 0}});
    const std::pair<int64_t, int> cases[] = {{10, 1}, {11, 3}, {21, -1}, {-5, 0}, {20, 3}, {0, 0}};
    for (auto [beat, idx] : cases)
        EXPECT_EQ(tq_timeline_event_sequence_search(seq, beat), idx) << "beat " << beat;
    EXPECT_EQ(tq_timeline_event_sequence_search(make({}), 0), -1);
}

TEST_F(SequenceFixture, WindowStart)
{
    tq_timeline_event_sequence *seq = make({{0, 0}, {10, 0}, {20, 0}});
    const int n = seq->num_events;
    struct {
        int64_t start, length;
        int count, index;
    } cases[] = {
        {10, 10, 1, 1},  {0, 30, 3, 0}, {20, 1, 1, 2}, // a window starting exactly at the last event still plays it
        {21, 10, 0, -1},                               // after the last event
        {11, 9, 0, -1},                                // between events: nothing starts inside
        {5, 0, 0, -1},                                 // empty window
        {-10, 11, 1, 0},
    };
    for (const auto &c : cases) {
        int idx = -1;
        EXPECT_EQ(tq_timeline_event_sequence_get_window_start(seq, 0, n, c.start, c.length, &idx), c.count)
            << c.start << "+" << c.length;
        if (c.count > 0) {
            EXPECT_EQ(idx, c.index) << c.start << "+" << c.length;
        }
    }
    int untouched = 99;
    EXPECT_EQ(tq_timeline_event_sequence_get_window_start(seq, -1, n, 0, 30, &untouched), 0);
    EXPECT_EQ(tq_timeline_event_sequence_get_window_start(seq, n, n, 0, 30, &untouched), 0);
    EXPECT_EQ(tq_timeline_event_sequence_get_window_start(seq, 0, 0, 0, 30, &untouched), 0);
    EXPECT_EQ(untouched, 99);
    // A stinger whose only event sits at the start of the last region.
    tq_timeline_event_sequence *single = make({{40, 0}});
    EXPECT_EQ(tq_timeline_event_sequence_get_window_start(single, 0, 1, 40, 5, &untouched), 1);
    EXPECT_EQ(untouched, 0);
}

TEST_F(SequenceFixture, WindowOverlap)
{
    int first = -1;
    tq_timeline_event_sequence *a = make({{0, 15}, {10, 5}, {20, 5}});
    EXPECT_EQ(tq_timeline_event_sequence_get_window_overlap(a, 0, 3, 12, 0, &first), 2);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(tq_timeline_event_sequence_get_window_overlap(a, 0, 3, 12, 10, &first), 3);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(tq_timeline_event_sequence_get_window_overlap(a, 0, 3, 25, 5, &first), 0);  // last ends at 25
    EXPECT_EQ(tq_timeline_event_sequence_get_window_overlap(a, 0, 3, -10, 5, &first), 0); // before the first

    // The backward walk stops at the short event at 10, although the event at 0 covers 15.
    tq_timeline_event_sequence *b = make({{0, 30}, {10, 2}, {20, 5}});
    first = 77;
    EXPECT_EQ(tq_timeline_event_sequence_get_window_overlap(b, 0, 3, 15, 0, &first), 0);
    EXPECT_EQ(first, 77);

    // No event starts at or after start: the run ends with the last event.
    tq_timeline_event_sequence *c = make({{0, 10}, {5, 10}});
    EXPECT_EQ(tq_timeline_event_sequence_get_window_overlap(c, 0, 2, 8, 0, &first), 2);
    EXPECT_EQ(first, 0);
}

TEST_F(SequenceFixture, NextEventFromCursor)
{
    tq_timeline_event_sequence *seq = make({{0, 5}, {10, 0}, {20, 0}});
    EXPECT_EQ(tq_timeline_event_sequence_get_next(seq, 5, 1), 0);  // ends exactly at start
    EXPECT_EQ(tq_timeline_event_sequence_get_next(seq, 6, 10), 1); // passes over the ended one
    EXPECT_EQ(tq_timeline_event_sequence_get_next(seq, 6, 4), -1); // next one lies beyond the window
    seq->cursor = 2;
    EXPECT_EQ(tq_timeline_event_sequence_get_next(seq, 0, 100), 2);
    seq->cursor = 3;
    EXPECT_EQ(tq_timeline_event_sequence_get_next(seq, 0, 100), -1);
    seq->cursor = -1;
    EXPECT_EQ(tq_timeline_event_sequence_get_next(seq, 0, 100), -1);
}

TEST_F(SequenceFixture, FindRegion)
{
    tq_timeline_event_sequence *seq = make({{0, 8}, {8, 0}, {8, 8}});
    tq_timeline_event_sequence_sort(seq);
    const std::pair<int64_t, int> cases[] = {{8, 2}, {16, -1}, {0, 0}, {7, 0}, {-1, -1}, {15, 2}};
    for (auto [beat, idx] : cases) {
        EXPECT_EQ(tq_timeline_event_sequence_find_region(seq, -1, -1, beat), idx) << beat;
        EXPECT_EQ(tq_timeline_event_sequence_find_region(seq, 0, -1, beat), idx) << beat;
    }
    // Overlapping regions: the latest-starting one wins.
    tq_timeline_event_sequence *nested = make({{0, 100}, {10, 20}});
    EXPECT_EQ(tq_timeline_event_sequence_find_region(nested, -1, -1, 15), 1);
    EXPECT_EQ(tq_timeline_event_sequence_find_region(nested, -1, -1, 50), 0);
    EXPECT_EQ(tq_timeline_event_sequence_find_region(make({}), -1, -1, 0), -1);
}

TEST_F(SequenceFixture, AppendShiftsBehindLastOffset)
{
    const tq_timeline_event two[] = {plain_event(0), plain_event(4)};
    struct {
        int64_t gap;
        std::vector<int64_t> expected;
    } cases[] = {{2, {0, 10, 12, 16}}, {-3, {0, 10, 10, 14}}};
    for (const auto &c : cases) {
        tq_timeline_event_sequence *seq = make({{0, 0}, {10, 50}});
        EXPECT_EQ(tq_timeline_event_sequence_append_events(seq, c.gap, 2, two), 2);
        EXPECT_EQ(offsets(seq), c.expected) << "gap " << c.gap;
    }
    // Negative offsets of appended events never land before the last event.
    tq_timeline_event_sequence *seq = make({{10, 0}});
    const tq_timeline_event neg[] = {plain_event(4), plain_event(-6)};
    EXPECT_EQ(tq_timeline_event_sequence_append_events(seq, 0, 2, neg), 2);
    EXPECT_EQ(offsets(seq), (std::vector<int64_t>{10, 10, 14}));
    EXPECT_EQ(tq_timeline_event_sequence_append_events(seq, 0, 0, neg), 0);

    tq_timeline_event_sequence *empty = make({});
    EXPECT_EQ(tq_timeline_event_sequence_append_events(empty, 5, 2, two), 2);
    EXPECT_EQ(offsets(empty), (std::vector<int64_t>{5, 9}));
    EXPECT_EQ(tq_timeline_event_sequence_get_duration(empty), 9);
}

TEST_F(SequenceFixture, InsertMovesLaterEvents)
{
    const tq_timeline_event one[] = {plain_event(2)};
    struct {
        int64_t at, gap;
        std::vector<int64_t> expected;
    } cases[] = {
        {5, 1, {0, 7, 8, 18}},    // the event at 10 moves to 1 after the inserted one
        {50, 1, {0, 10, 20, 52}}, // nothing after at: nothing moves
        {5, -4, {0, 7, 7, 17}},   // a negative gap counts as 0: order is kept
        {10, 0, {0, 12, 12, 22}}, // at an existing offset: inserted before it
    };
    for (const auto &c : cases) {
        tq_timeline_event_sequence *seq = make({{0, 0}, {10, 0}, {20, 0}});
        EXPECT_EQ(tq_timeline_event_sequence_insert_events(seq, c.at, c.gap, 1, one), 1);
        EXPECT_EQ(offsets(seq), c.expected) << "at " << c.at << " gap " << c.gap;
    }
    // Negative offsets of inserted events stay at or after at.
    tq_timeline_event_sequence *seq = make({{0, 0}, {10, 0}});
    const tq_timeline_event neg[] = {plain_event(-8), plain_event(1)};
    EXPECT_EQ(tq_timeline_event_sequence_insert_events(seq, 5, 0, 2, neg), 2);
    EXPECT_EQ(offsets(seq), (std::vector<int64_t>{0, 5, 6, 6}));
    // An empty sequence appends at at.
    tq_timeline_event_sequence *empty = make({});
    EXPECT_EQ(tq_timeline_event_sequence_insert_events(empty, 30, 9, 1, one), 1);
    EXPECT_EQ(offsets(empty), (std::vector<int64_t>{32}));
}

TEST_F(SequenceFixture, RemoveAndAdd)
{
    tq_timeline_event_sequence *seq = make({{0, 0}, {10, 0}, {20, 0}, {30, 0}});
    EXPECT_EQ(tq_timeline_event_sequence_remove_events(seq, 4, 1), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(tq_timeline_event_sequence_remove_events(seq, -1, 1), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(tq_timeline_event_sequence_remove_events(seq, 1, 0), 0);
    EXPECT_EQ(tq_timeline_event_sequence_remove_events(seq, 1, 1), 1);
    EXPECT_EQ(offsets(seq), (std::vector<int64_t>{0, 20, 30}));
    EXPECT_EQ(tq_timeline_event_sequence_remove_events(seq, 1, 100), 2);
    EXPECT_EQ(offsets(seq), (std::vector<int64_t>{0}));
    EXPECT_EQ(tq_timeline_event_sequence_remove_events(seq, 0, 1), 1);
    EXPECT_EQ(seq->num_events, 0);
    EXPECT_EQ(seq->events, nullptr);
    EXPECT_EQ(tq_timeline_event_sequence_get_duration(seq), 0);

    // add sorts the whole array in event order.
    const tq_timeline_event evs[] = {plain_event(30), plain_event(5), plain_event(5, 2)};
    EXPECT_EQ(tq_timeline_event_sequence_add_events(seq, 3, evs), 3);
    EXPECT_EQ(offsets(seq), (std::vector<int64_t>{5, 5, 30}));
    EXPECT_EQ(seq->events[0].duration, 0);
    EXPECT_EQ(tq_timeline_event_sequence_add_events(seq, -1, evs), 0);
}

TEST_F(LiveCheck, SequenceReferenceAccounting)
{
    tq_timeline_event evs[] = {make_event(0, 1, 1), make_event(5, 1, 2)};
    tq_timeline_event_sequence *seq = nullptr;
    ASSERT_EQ(tq_timeline_event_sequence_new(&seq, 2, evs), 0);
    EXPECT_EQ(counting_live.load(), 4); // two originals, two deep copies
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(&seq->ref), 1);
    EXPECT_EQ(tq_timeline_event_sequence_add_events(seq, 2, evs), 2);
    EXPECT_EQ(counting_live.load(), 6);
    EXPECT_EQ(tq_timeline_event_sequence_remove_events(seq, 0, 1), 1);
    EXPECT_EQ(counting_live.load(), 5);

    // A sequence travels as an event payload; copying the event deep-copies the sequence.
    tq_timeline_event holder;
    tq_timeline_event_init(&holder, TQ_TIMELINE_EVENT_TYPE_SEQUENCE, 0, 0, &seq->ref);
    tq_timeline_refcounted_decref(&seq->ref);
    tq_timeline_event copy;
    ASSERT_EQ(tq_timeline_event_init_copy(&copy, &holder), 0);
    auto *seq2 = reinterpret_cast<tq_timeline_event_sequence *>(copy.payload);
    EXPECT_EQ(seq2->num_events, 3);
    EXPECT_EQ(seq2->cursor, 0);
    EXPECT_EQ(counting_live.load(), 8);
    EXPECT_EQ(value_of(seq2->events[2]), 2);
    tq_timeline_event_deinit(&copy);
    tq_timeline_event_deinit(&holder);
    EXPECT_EQ(counting_live.load(), 2);

    // A copy that fails part-way leaves the sequence as it was and leaks nothing.
    ASSERT_EQ(tq_timeline_event_sequence_new(&seq, 1, evs), 0);
    tq_timeline_event bad[] = {make_event(1, 0, 3), make_event(2, 0, 4, false)};
    const int live_before = counting_live.load();
    EXPECT_EQ(tq_timeline_event_sequence_add_events(seq, 2, bad), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_timeline_event_sequence_append_events(seq, 0, 2, bad), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tq_timeline_event_sequence_insert_events(seq, 0, 0, 2, bad), TQ_TIMELINE_ERR_UNSUPPORTED);
    tq_timeline_event_sequence *none = reinterpret_cast<tq_timeline_event_sequence *>(0x1);
    EXPECT_EQ(tq_timeline_event_sequence_new(&none, 2, bad), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(seq->num_events, 1);
    EXPECT_EQ(counting_live.load(), live_before);
    tq_timeline_refcounted_decref(&seq->ref);
    for (auto &e : bad)
        tq_timeline_event_deinit(&e);
    for (auto &e : evs)
        tq_timeline_event_deinit(&e);
}

} // namespace
