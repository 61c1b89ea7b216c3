#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "context_util.h"
#include "foundation/status.h"
#include "tests/support.h"
#include "timeline/context_internal.h"

using namespace ctx_test;

namespace {

// A sink that records every event pushed into it, in dispatch order, and produces nothing.
struct recording_sink {
    tq_timeline_sink base;
    std::vector<msg> *log;
};

int record_push(tq_timeline_sink *sink, int n, const tq_timeline_event *events)
{
    for (int k = 0; k < n; ++k)
        reinterpret_cast<recording_sink *>(sink)->log->push_back(decode(events[k]));
    return n;
}

void record_free(tq_timeline_sink *sink)
{
    tq_timeline_sink_deinit(sink);
    delete reinterpret_cast<recording_sink *>(sink);
}

// Registers a recording sink and connects it to the given lanes; its index.
int add_recorder(tq_timeline_context *c, std::vector<msg> *log, std::vector<int> lanes)
{
    recording_sink *r = new recording_sink;
    EXPECT_EQ(tq_timeline_sink_init(&r->base, &c->clock), 0);
    r->base.ops.push = record_push;
    r->base.ops.free = record_free;
    r->log = log;
    EXPECT_EQ(tq_timeline_context_append_sink(c, &r->base), 1);
    for (int l : lanes)
        EXPECT_EQ(tq_timeline_context_connect_sink(c, l, r->base.index), 1);
    return r->base.index;
}

void push(tq_timeline_context *c, tq_timeline_event e)
{
    EXPECT_EQ(tq_timeline_context_push(c, 1, &e), 1);
    tq_timeline_event_deinit(&e);
}

class Process : public ::testing::Test {
protected:
    context_ptr c;
    std::vector<msg> log;
    void SetUp() override
    {
        c = new_context();
        ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 10), 10);
        tq_timeline_context_start(c.get(), 0);
    }
    tq_timeline_lane *lane(int i) { return tq_timeline_context_get_lane(c.get(), i); }
    // Moves the context and every lane to beat (at 60 BPM, time and beats agree).
    void place_at(int64_t beat)
    {
        c->clock.beat_start = c->clock.beat_end = beat;
        c->clock.time_start = c->clock.time_end = beat;
        for (int k = 0; k < tq_timeline_context_get_num_lanes(c.get()); ++k)
            lane(k)->clock = c->clock;
    }
};

TEST_F(Process, StoppedOrPausedContextKeepsItsQueue)
{
    for (uint32_t status : {0u, 2u}) {
        c->status = status;
        push(c.get(), osc_event(0, "/x", ""));
        c->requested_tempo = 3000000;
        EXPECT_EQ(tq_timeline_context_process(c.get(), 1000000), 0);
        EXPECT_EQ(c->clock.tempo, 3000000);
        EXPECT_EQ(c->clock.beat_end, 0);
        EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->out_heap), 0);
    }
    c->status = 1;
    EXPECT_EQ(tq_timeline_context_process(c.get(), 1000000), 0);
    EXPECT_EQ(drain(&c->out_heap).size(), 2u);
}

TEST_F(Process, BusyWhileAnotherThreadHoldsTheLock)
{
    std::atomic<int> stage{0};
    std::thread holder([&] {
        tq_timeline_mutex_lock(c->process_mutex);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        tq_timeline_mutex_unlock(c->process_mutex);
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(tq_timeline_context_process(c.get(), 1000), TQ_TIMELINE_ERR_BUSY);
    stage = 2;
    holder.join();
    EXPECT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
}

TEST_F(Process, MergeOrder)
{
    const std::vector<uint8_t> inner = osc_bytes("/pushed", "");
    add_recorder(c.get(), &log, {5, 8, 9});
    set_lane_events(lane(9), {osc_event(100, "/l9", "")});
    set_lane_events(lane(8), {osc_event(100, "/l8", ""), osc_event(50, "/l8early", "")});
    set_lane_events(lane(5), {osc_event(100, "/l5", "")});
    // Reaches the recorder through "/sink" in the order it is dispatched.
    push(c.get(), osc_event(100, "/sink", "ib", {vi(0), vb(inner)}));
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    EXPECT_EQ(addresses(log), (std::vector<std::string>{"/l8early", "/pushed", "/l5", "/l8", "/l9"}));
    EXPECT_EQ(log[2].lane_index, 5);
    EXPECT_EQ(log[2].offset, 100);

    // A theme following its track passes over lanes 5 and 6.
    log.clear();
    tq_timeline_context_start(c.get(), 0);
    c->follow = 1;
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    EXPECT_EQ(addresses(log), (std::vector<std::string>{"/l8early", "/l8", "/l9"}));
}

// A handler played on one lane changes another lane in mid-window: what that lane plays next
// must come from its new state, not from what it offered before the change.
TEST_F(Process, HandlersChangeOtherLanesInMidWindow)
{
    struct {
        const char *what;
        tq_timeline_event control;
        std::vector<std::pair<std::string, int64_t>> expected;
    } cases[] = {
        {"mute", osc_event(200, "/lane/status", "is", {vi(9), vs("muted")}), {{"/a", 100}}},
        {"jump back",
         osc_event(200, "/lane/jump", "iii", {vi(9), vi(0), vi(0)}),
         {{"/a", 100}, {"/a", 300}, {"/b", 500}, {"/c", 700}}},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.what);
        c = new_context();
        ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 10), 10);
        add_output_sink(c.get(), 8);
        add_output_sink(c.get(), 9);
        set_lane_events(lane(9), {osc_event(100, "/a", ""), osc_event(300, "/b", ""), osc_event(500, "/c", "")});
        set_lane_events(lane(8), {t.control});
        tq_timeline_context_start(c.get(), 0);
        ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
        std::vector<std::pair<std::string, int64_t>> got;
        for (const msg &m : drain(&c->out_heap))
            got.emplace_back(m.address, m.offset);
        EXPECT_EQ(got, t.expected);
    }
}

TEST_F(Process, LateAndFuturePushedEvents)
{
    place_at(5000000);
    push(c.get(), osc_event(1000000, "/late", ""));
    push(c.get(), osc_event(5999999, "/last", ""));
    push(c.get(), osc_event(6000000, "/future", ""));
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000000), 0);
    std::vector<msg> out = drain(&c->out_heap);
    EXPECT_EQ(addresses(out), (std::vector<std::string>{"/late", "/last"}));
    for (const msg &m : out) {
        EXPECT_EQ(m.lane_index, -1);
        EXPECT_EQ(m.tags, ""); // pushed events leave unstamped
    }
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->in_heap), 1);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 2000000), 0);
    EXPECT_EQ(addresses(drain(&c->out_heap)), (std::vector<std::string>{"/future"}));
}

TEST_F(Process, PushedEventsNeverReachLaneSinks)
{
    add_recorder(c.get(), &log, {0});
    tq_timeline_event e = osc_event(0, "/x", "i", {vi(1)});
    e.lane_index = 0; // whatever the pusher set
    push(c.get(), e);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    EXPECT_TRUE(log.empty());
    const std::vector<msg> out = drain(&c->out_heap);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].lane_index, -1);
}

TEST_F(Process, LaneEventsLeaveThroughTheirSinksStamped)
{
    c->is_theme = 1;
    const int s = add_output_sink(c.get(), 8);
    set_lane_events(lane(8), {osc_event(500, "/on", "ff", {vf(2.0f), vf(0.5f)})});
    set_lane_events(lane(7), {osc_event(600, "/unconnected", "")});
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    const std::vector<msg> out = drain(&c->out_heap);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].address, "/on");
    EXPECT_EQ(out[0].tags, "hiiff");
    EXPECT_EQ(out[0].values[0].h, 500);
    EXPECT_EQ(out[0].values[1].i, s);
    EXPECT_EQ(out[0].values[2].i, 8);
    EXPECT_EQ(out[0].sink_index, s);
    EXPECT_EQ(out[0].is_theme, 1);
    EXPECT_FLOAT_EQ(out[0].values[3].f, 2.0f);
    // The lane's own sequence is untouched by the stamping.
    EXPECT_EQ(decode(lane(8)->sequence->events[0]).tags, "ff");
}

TEST_F(Process, LogicJumpInMidWindow)
{
    add_recorder(c.get(), &log, {8});
    set_lane_events(lane(8), {osc_event(0, "/e0", ""), osc_event(250000, "/e1", ""), jump_event(300000, 0),
                              osc_event(600000, "/e2", ""), jump_event(3500000, 0)});
    place_at(3000000);
    lane(8)->sequence->cursor = 4;
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000000), 0);
    // The jump at 3,500,000 plays lane offsets [0, 500,000) from there; the second jump
    // inside that stretch (lane offset 300,000) is ignored, so nothing plays twice.
    ASSERT_EQ(addresses(log), (std::vector<std::string>{"/e0", "/e1"}));
    EXPECT_EQ(log[0].offset, 3500000);
    EXPECT_EQ(log[1].offset, 3750000);
    EXPECT_EQ(lane(8)->jump_base, 3500000);

    // The next window continues the stretch after the jump.
    log.clear();
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1200000), 0);
    ASSERT_EQ(addresses(log), (std::vector<std::string>{"/e2"}));
    EXPECT_EQ(log[0].offset, 4100000);
}

TEST_F(Process, RegionsAreOfferedOnceAfterStart)
{
    add_recorder(c.get(), &log, {1, 2});
    lane(1)->flags = TQ_TIMELINE_LANE_FLAG_REGIONS;
    set_lane_events(lane(1), {osc_event(0, "/r0", "", {}, 4000000), osc_event(4000000, "/r1", "", {}, 4000000)});
    set_lane_events(lane(2), {osc_event(0, "/plain", "")});
    tq_timeline_context_start(c.get(), 0);
    place_at(5000000);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 100000), 0);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 200000), 0);
    ASSERT_EQ(addresses(log), (std::vector<std::string>{"/r1"}));
    EXPECT_EQ(log[0].lane_index, 1);
}

TEST_F(Process, StoppedLaneKeepsItsPosition)
{
    tq_timeline_lane_set_status(lane(3), TQ_TIMELINE_LANE_STATUS_STOPPED);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000000), 0);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 2000000), 0);
    EXPECT_EQ(lane(3)->clock.beat_end, 0);
    EXPECT_EQ(lane(3)->clock.system_time, 2000000);
    EXPECT_EQ(lane(4)->clock.beat_end, 2000000);
    tq_timeline_lane_set_status(lane(3), TQ_TIMELINE_LANE_STATUS_PLAYING);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 2500000), 0);
    EXPECT_EQ(lane(3)->clock.beat_end, 500000);
}

TEST_F(Process, DrainsMoreThanOneBatch)
{
    std::vector<tq_timeline_event> events;
    for (int k = 0; k < 1500; ++k)
        events.push_back(osc_event(k, "/x", ""));
    EXPECT_EQ(tq_timeline_context_push(c.get(), 1500, events.data()), 1500);
    for (auto &e : events)
        tq_timeline_event_deinit(&e);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000000), 0);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&c->in_queue), 0);
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->out_heap), 1500);
}

TEST_F(Process, SelfJumpingForcedStatusEventEnds)
{
    // A status event that forces its own lane back onto itself replays until the cycle's
    // forced jumps are used up, then the cycle goes on.
    add_recorder(c.get(), &log, {8});
    set_lane_events(lane(8), {osc_event(0, "/lane/status", "iih", {vi(8), vi(0), vh(0)}), osc_event(10, "/after", "")});
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    EXPECT_EQ(c->forced_jumps, TQ_TIMELINE_CONTEXT_MAX_FORCED_JUMPS);
    // Every handling of the status event on the playing lane sent "/alloff" to its sinks; the
    // last one, whose jump was refused, let the lane go on.
    ASSERT_EQ(log.size(), (size_t)TQ_TIMELINE_CONTEXT_MAX_FORCED_JUMPS + 2);
    for (size_t k = 0; k + 1 < log.size(); ++k)
        ASSERT_EQ(log[k].address, "/alloff");
    EXPECT_EQ(log.back().address, "/after");
    // The next cycle starts with a fresh allowance.
    ASSERT_EQ(tq_timeline_context_process(c.get(), 2000), 0);
    EXPECT_EQ(c->forced_jumps, 0);
}

TEST_F(Process, TwoProducerThreadsWhileTheStepRuns)
{
    constexpr int PER_THREAD = 5000;
    std::atomic<int> done{0};
    auto producer = [&](int id) {
        for (int k = 0; k < PER_THREAD;) {
            tq_timeline_event e = osc_event(0, "/x", "ii", {vi(id), vi(k)});
            if (tq_timeline_context_push(c.get(), 1, &e) == 1)
                ++k;
            else
                std::this_thread::yield();
            tq_timeline_event_deinit(&e);
        }
        ++done;
    };
    std::thread a(producer, 0);
    std::thread b(producer, 1);
    std::vector<int> next(2, 0);
    int64_t now = 0;
    int received = 0;
    bool complete = true;
    while (received < 2 * PER_THREAD) {
        now += 1000;
        ASSERT_EQ(tq_timeline_context_process(c.get(), now), 0);
        tq_timeline_event e;
        while (tq_timeline_event_heap_pop(&c->out_heap, 1, &e) == 1) {
            const msg m = decode(e);
            tq_timeline_event_deinit(&e);
            ASSERT_EQ(m.address, "/x");
            const int id = m.values[0].i;
            ASSERT_TRUE(id == 0 || id == 1);
            ++next[(size_t)id];
            ++received;
        }
        if (done.load() == 2 && tq_timeline_event_queue_poll_begin(&c->in_queue) == 0 &&
            tq_timeline_event_heap_get_num_events(&c->in_heap) == 0 && received < 2 * PER_THREAD) {
            complete = false; // everything is in, yet events are missing
            break;
        }
    }
    a.join();
    b.join();
    EXPECT_TRUE(complete);
    EXPECT_EQ(next[0], PER_THREAD);
    EXPECT_EQ(next[1], PER_THREAD);
}

} // namespace

namespace {

// Two lanes playing one shared sequence share its cursor: what one lane plays moves the
// other past it, so each event of the window plays once, from the lower lane.
TEST_F(Process, LanesSharingASequenceShareItsCursor)
{
    const int s = add_output_sink(c.get(), 1);
    ASSERT_EQ(tq_timeline_context_connect_sink(c.get(), 2, s), 1);
    set_lane_events(lane(1), {osc_event(100, "/a", ""), osc_event(200, "/b", ""), osc_event(300, "/c", "")});
    tq_timeline_lane_set_sequence(lane(2), lane(1)->sequence);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    std::vector<std::pair<std::string, int>> got;
    for (const msg &m : drain(&c->out_heap))
        got.emplace_back(m.address, m.lane_index);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"/a", 1}, {"/b", 1}, {"/c", 1}}));
}

} // namespace

namespace {

// A track's tempo change leaves twice: stamped through the transport sink into the out heap,
// and as it was into the transport heap for the theme. The stamp must not show in the latter.
TEST_F(Process, TransportOutputIsStampedWithoutTouchingTheTransportHeap)
{
    set_lane_events(lane(0), {osc_event(300, "/tempo", "d", {vd(120.0)})});
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    EXPECT_EQ(c->requested_tempo, 2000000);
    const std::vector<msg> out = drain(&c->out_heap);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].address, "/tempo");
    EXPECT_EQ(out[0].tags, "hiid");
    EXPECT_EQ(out[0].values[0].h, 300);
    EXPECT_EQ(out[0].values[1].i, -1); // the transport sink is not registered
    EXPECT_EQ(out[0].values[2].i, 0);
    EXPECT_EQ(out[0].sink_index, -1);
    const std::vector<msg> kept = drain(&c->transport_heap);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].tags, "d");
    EXPECT_DOUBLE_EQ(kept[0].values[0].d, 120.0);
}

} // namespace

namespace {

// A step's log, read back by level, function and message (INFO and up unless a test asks
// for DEBUG).
class ProcessLog : public Process {
protected:
    test_support::log_capture log_lines;
    // Lines whose level, function and message hold these texts ("" for any).
    int count(const std::string &level, const std::string &func, const std::string &text) const
    {
        int n = 0;
        for (const test_support::log_line &l : log_lines.lines())
            n += (level.empty() || l.level == level) && (func.empty() || l.func == func) &&
                 l.message.find(text) != std::string::npos;
        return n;
    }
};

// A matched handler's -3 is an error of that handler (error line and hex dump under the OSC
// step); a message no row matches passes on without one. Both leave through the out heap.
TEST_F(ProcessLog, MatchedHandlerNotFoundIsLoggedUnmatchedIsNot)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_DEBUG);
    push(c.get(), osc_event(0, "/param", "ssi", {vs("c"), vs("no_such_param"), vi(1)}));
    push(c.get(), osc_event(0, "/no/row", "i", {vi(1)}));
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    EXPECT_EQ(count("DEBUG", "tq_timeline_context_process_osc_event_", "Error processing OSC"), 1);
    EXPECT_EQ(count("", "", "handler='param': "), 1);
    EXPECT_EQ(count("DEBUG", "tq_timeline_context_process_osc_event_", " size = "), 1);
    EXPECT_EQ(count("", "", "'/no/row'"), 0);
    std::vector<std::string> out = addresses(drain(&c->out_heap));
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{"/no/row", "/param"}));
}

// A sink that produces a given number of "/o" events per step.
struct flood_sink {
    tq_timeline_sink base;
    int left;
};

int flood_poll(tq_timeline_sink *sink, int max, tq_timeline_event *out)
{
    flood_sink *f = reinterpret_cast<flood_sink *>(sink);
    int k = 0;
    for (; k < max && f->left > 0; ++k, --f->left)
        out[k] = osc_event(f->left, "/o", "");
    return k;
}

void flood_free(tq_timeline_sink *sink)
{
    tq_timeline_sink_deinit(sink);
    delete reinterpret_cast<flood_sink *>(sink);
}

// Sink output the out heap cannot hold is counted and reported once per step, under the
// step's own name; the sink lines are logged there too.
TEST_F(ProcessLog, OutHeapOverflowWarnsOncePerStepWithTheCount)
{
    flood_sink *f = new flood_sink;
    ASSERT_EQ(tq_timeline_sink_init(&f->base, &c->clock), 0);
    f->base.ops.poll = flood_poll;
    f->base.ops.free = flood_free;
    f->left = TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY + 100;
    ASSERT_EQ(tq_timeline_context_append_sink(c.get(), &f->base), 1);
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_DEBUG);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->out_heap), TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY);
    EXPECT_EQ(count("WARNING", "", "dropped"), 1);
    EXPECT_TRUE(log_lines.has("WARNING", "tq_timeline_context_process",
                              "Out heap is full: dropped 100 sink events in this step."));
    EXPECT_EQ(count("DEBUG", "tq_timeline_context_process", "Sink 0 pushed 0 event to out heap."), 100);

    // Nothing lost in the next step: no warning.
    log_lines.clear();
    drain(&c->out_heap);
    f->left = 10;
    ASSERT_EQ(tq_timeline_context_process(c.get(), 2000), 0);
    EXPECT_EQ(count("", "", "dropped"), 0);
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->out_heap), 10);
}

// The in-heap full of events of a far future must not hold back a due event: 20,000 pushes
// at the largest offset, stepped every 1,000 as the engine would, leave room for a due
// event, which plays in the next step. What the heap cannot keep is reported once per step.
TEST_F(ProcessLog, FarFutureEventsNeverHoldBackDueOnes)
{
    const std::vector<uint8_t> far = osc_bytes("/far", "");
    int64_t now = 1000;
    int full = 0;
    for (int i = 0; i < 20000; ++i) {
        const int r = tq_timeline_context_push_osc(c.get(), (uint32_t)far.size(), far.data(), INT64_MAX);
        if (r == TQ_TIMELINE_ERR_FULL) {
            ++full;
        } else {
            ASSERT_EQ(r, (int)far.size());
        }
        if (i % 1000 == 999) {
            ASSERT_EQ(tq_timeline_context_process(c.get(), now += 1000), 0);
        }
    }
    EXPECT_EQ(full, 0);
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->in_heap), TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY);
    EXPECT_GE(count("WARNING", "tq_timeline_context_process_in_queue_", "In heap is full: dropped"), 1);

    // Without a step in between the queue fills, and a push that queues nothing says so.
    for (int i = 0; i < TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY - 1; ++i)
        ASSERT_EQ(tq_timeline_context_push_osc(c.get(), (uint32_t)far.size(), far.data(), INT64_MAX), (int)far.size());
    const std::vector<uint8_t> due = osc_bytes("/due", "");
    EXPECT_EQ(tq_timeline_context_push_osc(c.get(), (uint32_t)due.size(), due.data(), 0), TQ_TIMELINE_ERR_FULL);

    log_lines.clear();
    ASSERT_EQ(tq_timeline_context_process(c.get(), now += 1000), 0);
    EXPECT_EQ(count("WARNING", "", "In heap is full: dropped 8191 pushed events"), 1);
    EXPECT_EQ(tq_timeline_event_queue_poll_begin(&c->in_queue), 0);
    ASSERT_EQ(tq_timeline_context_push_osc(c.get(), (uint32_t)due.size(), due.data(), 0), (int)due.size());
    ASSERT_EQ(tq_timeline_context_process(c.get(), now += 1000), 0);
    EXPECT_EQ(addresses(drain(&c->out_heap)), (std::vector<std::string>{"/due"}));
    // The due event took the place of one far event and has left.
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->in_heap), TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY - 1);
}

// Due events take the place of the latest waiting ones; a heap full of due events leaves
// the queue waiting instead (everything in it plays in this step and makes room).
TEST_F(ProcessLog, DueEventsDisplaceFutureOnesButNeverEachOther)
{
    constexpr int kQueued = TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY - 1;
    tq_timeline_event later = osc_event(10000000, "/later", "");
    std::vector<tq_timeline_event> many(kQueued, later);
    ASSERT_EQ(tq_timeline_context_push(c.get(), kQueued, many.data()), kQueued);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 1000), 0);
    tq_timeline_event now = osc_event(0, "/now", "");
    many.assign(kQueued, now);
    ASSERT_EQ(tq_timeline_context_push(c.get(), kQueued, many.data()), kQueued);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 2000), 0);
    std::vector<msg> out = drain(&c->out_heap);
    EXPECT_EQ(out.size(), (size_t)kQueued);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const msg &m) { return m.address == "/now"; }), kQueued);
    ASSERT_EQ(tq_timeline_event_heap_get_num_events(&c->in_heap), 1);
    EXPECT_EQ(tq_timeline_event_heap_peek(&c->in_heap)->offset, 10000000);
    EXPECT_EQ(count("WARNING", "", "dropped 8190 pushed events"), 1);

    // Filled up with due events, the heap lets one queued event displace its last waiting
    // one; then it holds only due events and the other nine wait for the next step.
    log_lines.clear();
    std::vector<tq_timeline_event> due(TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY - 1, now);
    ASSERT_EQ(tq_timeline_event_heap_push(&c->in_heap, (int)due.size(), due.data()), (int)due.size());
    std::vector<tq_timeline_event> ten(10, now);
    ASSERT_EQ(tq_timeline_context_push(c.get(), 10, ten.data()), 10);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 3000), 0);
    EXPECT_EQ(count("WARNING", "", "In heap is full: dropped 1 pushed events"), 1);
    EXPECT_EQ(drain(&c->out_heap).size(), (size_t)TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY);
    ASSERT_EQ(tq_timeline_context_process(c.get(), 4000), 0);
    EXPECT_EQ(drain(&c->out_heap).size(), 9u);
    tq_timeline_event_deinit(&later);
    tq_timeline_event_deinit(&now);
}

// One random scenario: lanes (some muted or stopped, some sharing a sequence, some holding
// regions, some jumping), output sinks, and pushed events, all decided by the seed.
void build_scenario(tq_timeline_context *c, uint32_t seed)
{
    std::mt19937 rng(seed);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int lanes = pick(1, 40);
    ASSERT_EQ(tq_timeline_context_append_lanes(c, lanes), lanes);
    c->follow = pick(0, 3) == 0;
    std::vector<tq_timeline_event_sequence *> made;
    for (int l = 0; l < lanes; ++l) {
        tq_timeline_lane *lane = tq_timeline_context_get_lane(c, l);
        const int sink = add_output_sink(c, l);
        if (sink > 0 && pick(0, 2) == 0) {
            ASSERT_EQ(tq_timeline_context_connect_sink(c, l, pick(0, sink - 1)), 1);
        }
        if (!made.empty() && pick(0, 4) == 0) {
            tq_timeline_lane_set_sequence(lane, made[(size_t)pick(0, (int)made.size() - 1)]);
        } else {
            const bool regions = pick(0, 4) == 0;
            std::vector<tq_timeline_event> events;
            int64_t offset = 0;
            for (int k = pick(0, 30); k > 0; --k) {
                offset += pick(0, 3) * 100000;
                const std::string address = "/l" + std::to_string(l) + "e" + std::to_string(events.size());
                const int kind = regions ? 9 : pick(0, 29);
                if (kind == 0) {
                    events.push_back(jump_event(offset, pick(0, 40) * 100000, pick(0, 1) == 1));
                } else if (kind == 1) { // moves another lane
                    events.push_back(osc_event(offset, "/lane/jump", "iii",
                                               {vi(pick(0, lanes - 1)), vi(pick(0, 1)), vi(pick(0, 4) * 100000)}));
                } else if (kind == 2) { // mutes, stops or restarts another lane
                    static const char *const kStatus[] = {"playing", "muted", "stopped"};
                    events.push_back(
                        osc_event(offset, "/lane/status", "is", {vi(pick(0, lanes - 1)), vs(kStatus[pick(0, 2)])}));
                } else {
                    events.push_back(
                        osc_event(offset, address.c_str(), "", {}, regions ? 300000 : pick(0, 2) * 100000));
                    events.back().priority = pick(-1, 1);
                }
            }
            tq_timeline_event_sequence *seq = nullptr;
            ASSERT_EQ(tq_timeline_event_sequence_new(&seq, (int)events.size(), events.data()), 0);
            for (auto &e : events)
                tq_timeline_event_deinit(&e);
            tq_timeline_lane_set_sequence(lane, seq);
            made.push_back(seq);
            tq_timeline_refcounted_decref(&seq->ref);
            if (regions)
                lane->flags |= TQ_TIMELINE_LANE_FLAG_REGIONS;
        }
        const int status = pick(0, 9);
        lane->status = status == 0   ? TQ_TIMELINE_LANE_STATUS_MUTED
                       : status == 1 ? TQ_TIMELINE_LANE_STATUS_STOPPED
                                     : TQ_TIMELINE_LANE_STATUS_PLAYING;
    }
    // Pushed events at distinct offsets (so that their order never rests on payload identity).
    for (int k = pick(0, 20); k > 0; --k) {
        const std::string address = "/p" + std::to_string(k);
        push(c, osc_event((int64_t)k * 137000, address.c_str(), ""));
    }
    tq_timeline_context_start(c, 0);
}

// Runs the seed's scenario for 40 steps; after each, record is given the context.
template <typename Record>
void run_scenario(uint32_t seed, bool by_scan, Record record)
{
    context_ptr c = new_context();
    c->merge_by_scan = by_scan ? 1 : 0;
    build_scenario(c.get(), seed);
    std::mt19937 rng(seed * 7919u);
    int64_t now = 0;
    for (int step = 0; step < 40; ++step) {
        now += std::uniform_int_distribution<int>(1, 6)(rng) * 100000;
        ASSERT_EQ(tq_timeline_context_process(c.get(), now), 0);
        record(c.get());
    }
}

// The ordered lane offers choose exactly what asking every lane on every pass chooses: the
// whole log of random runs (every dispatch, jump, sink and out-heap line, in order) is the
// same both ways.
TEST(ProcessOffers, SameOrderAsAskingEveryLane)
{
    test_support::log_capture log_lines(TQ_LOG_LEVEL_DEBUG);
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        std::vector<std::string> runs[2];
        for (int by_scan = 0; by_scan < 2; ++by_scan) {
            log_lines.clear();
            run_scenario(seed, by_scan == 1, [](tq_timeline_context *) {});
            runs[by_scan] = log_lines.messages();
        }
        ASSERT_GT(runs[0].size(), 0u);
        ASSERT_EQ(runs[0], runs[1]) << "seed " << seed;
    }
}

// The same without the debug lines, which let every message try the handler rows: what
// leaves the context and where every lane stands are the same both ways after every step.
TEST(ProcessOffers, SameOutputAsAskingEveryLaneWithoutDebugLines)
{
    test_support::log_capture log_lines(TQ_LOG_LEVEL_WARNING);
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        std::vector<std::string> runs[2];
        for (int by_scan = 0; by_scan < 2; ++by_scan) {
            std::vector<std::string> &run = runs[by_scan];
            run_scenario(seed, by_scan == 1, [&](tq_timeline_context *c) {
                // Events equal but for their payload leave in the order of their addresses.
                std::vector<std::string> out;
                for (const msg &m : drain(&c->out_heap))
                    out.push_back(m.address + "@" + std::to_string(m.offset) + "/" + std::to_string(m.lane_index));
                std::sort(out.begin(), out.end());
                run.insert(run.end(), out.begin(), out.end());
                for (int l = 0; l < tq_timeline_context_get_num_lanes(c); ++l) {
                    const tq_timeline_lane *lane = tq_timeline_context_get_lane(c, l);
                    run.push_back("lane " + std::to_string(l) + " at " + std::to_string(lane->clock.beat_start) +
                                  " cursor " + std::to_string(lane->sequence ? lane->sequence->cursor : -1));
                }
            });
        }
        ASSERT_GT(runs[0].size(), 0u);
        ASSERT_EQ(runs[0], runs[1]) << "seed " << seed;
    }
}

} // namespace
