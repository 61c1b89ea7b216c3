#include <gtest/gtest.h>

#include "context_util.h"
#include "timeline/sink.h"

using namespace ctx_test;

namespace {

struct sink_deleter {
    void operator()(tq_timeline_sink *s) const { tq_timeline_sink_free(s); }
};
using sink_ptr = std::unique_ptr<tq_timeline_sink, sink_deleter>;

class OutputSink : public ::testing::Test {
protected:
    tq_timeline_clock clock{};
    sink_ptr sink;
    void SetUp() override
    {
        tq_timeline_clock_init(&clock);
        sink.reset(tq_timeline_output_sink_new(&clock));
        ASSERT_NE(sink, nullptr);
    }
    int push(int64_t offset, int lane, const char *address = "/x")
    {
        tq_timeline_event e = osc_event(offset, address, "f", {vf(1.5f)});
        e.lane_index = lane;
        const int r = tq_timeline_sink_push(sink.get(), 1, &e);
        tq_timeline_event_deinit(&e);
        return r;
    }
};

TEST_F(OutputSink, NewSinkIsUnregisteredOutput)
{
    EXPECT_STREQ(tq_timeline_sink_get_type(sink.get()), "output");
    EXPECT_EQ(sink->index, -1);
    EXPECT_EQ(sink->component.id, -1);
    EXPECT_EQ(sink->component.kind, (uint32_t)TQ_TIMELINE_COMPONENT_KIND_SINK);
    EXPECT_EQ(tq_timeline_sink_get_output_index(sink.get()), 0);
}

TEST_F(OutputSink, RegisteredSinkTakesOnlyLaneEvents)
{
    // Unregistered (the transport sink): everything.
    EXPECT_EQ(push(0, -1), 1);
    EXPECT_EQ(push(0, 0), 1);
    sink->index = 3;
    EXPECT_EQ(push(0, -1), 0);
    EXPECT_EQ(push(0, 0), 1);
    EXPECT_EQ(poll_all(sink.get()).size(), 3u);
}

TEST_F(OutputSink, FullHeapDropsButCountsAndPollsInOrder)
{
    for (int k = 0; k < TQ_TIMELINE_OUTPUT_SINK_CAPACITY; ++k)
        ASSERT_EQ(push(2000000 - k, 0), 1);
    EXPECT_EQ(push(0, 0, "/dropped"), 1);
    const std::vector<msg> out = poll_all(sink.get());
    ASSERT_EQ(out.size(), (size_t)TQ_TIMELINE_OUTPUT_SINK_CAPACITY);
    for (size_t k = 1; k < out.size(); ++k)
        ASSERT_LT(out[k - 1].offset, out[k].offset);
    for (const msg &m : out)
        EXPECT_EQ(m.address, "/x");
}

TEST_F(OutputSink, PollStampsInfoPrefix)
{
    sink->index = 2;
    sink->is_theme = 1;
    push(1000000, 5);
    tq_timeline_event pre = osc_event(2000000, "/y", "hiif", {vh(-1), vi(-1), vi(-1), vf(0.25f)});
    pre.lane_index = 6;
    tq_timeline_sink_push(sink.get(), 1, &pre);
    tq_timeline_event_deinit(&pre);

    const std::vector<msg> out = poll_all(sink.get());
    ASSERT_EQ(out.size(), 2u);
    for (const msg &m : out) {
        ASSERT_EQ(m.tags, "hiif");
        EXPECT_EQ(m.values[0].h, m.offset);
        EXPECT_EQ(m.values[1].i, 2);
        EXPECT_EQ(m.values[2].i, m.lane_index);
        EXPECT_EQ(m.sink_index, 2);
        EXPECT_EQ(m.is_theme, 1);
    }
    EXPECT_EQ(out[0].lane_index, 5);
    EXPECT_FLOAT_EQ(out[0].values[3].f, 1.5f);
    EXPECT_EQ(out[1].lane_index, 6);
    EXPECT_FLOAT_EQ(out[1].values[3].f, 0.25f);
}

TEST_F(OutputSink, SharedPayloadIsCopiedBeforeStamping)
{
    // Two sinks holding the same payload each stamp their own index; the event the caller
    // kept is left as it was.
    sink_ptr other(tq_timeline_output_sink_new(&clock));
    sink->index = 0;
    other->index = 1;
    tq_timeline_event e = osc_event(0, "/x", "hiif", {vh(0), vi(9), vi(9), vf(1.0f)});
    e.lane_index = 4;
    tq_timeline_sink_push(sink.get(), 1, &e);
    tq_timeline_sink_push(other.get(), 1, &e);
    const std::vector<msg> a = poll_all(sink.get());
    const std::vector<msg> b = poll_all(other.get());
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].values[1].i, 0);
    EXPECT_EQ(b[0].values[1].i, 1);
    const msg kept = decode(e);
    EXPECT_EQ(kept.values[1].i, 9);
    EXPECT_EQ(kept.values[2].i, 9);
    tq_timeline_event_deinit(&e);
}

TEST_F(OutputSink, PollWithoutBufferDropsAndEmptySlotsGiveZero)
{
    push(0, 0);
    push(1, 0);
    EXPECT_EQ(tq_timeline_sink_poll(sink.get(), 1, nullptr), 0);
    EXPECT_EQ(poll_all(sink.get()).size(), 1u);

    tq_timeline_sink bare;
    ASSERT_EQ(tq_timeline_sink_init(&bare, &clock), 0);
    tq_timeline_event e = osc_event(0, "/x", "f", {vf(1.0f)});
    EXPECT_EQ(tq_timeline_sink_push(&bare, 1, &e), 0);
    EXPECT_EQ(tq_timeline_sink_poll(&bare, 1, &e), 0);
    EXPECT_EQ(tq_timeline_sink_process(&bare), 0);
    EXPECT_EQ(tq_timeline_sink_ready(&bare, 1), 0);
    EXPECT_EQ(tq_timeline_sink_reset(&bare), 0);
    EXPECT_STREQ(tq_timeline_sink_get_type(&bare), "");
    EXPECT_EQ(tq_timeline_sink_push(nullptr, 1, &e), 0);
    tq_timeline_event_deinit(&e);
    tq_timeline_sink_deinit(&bare);
}

} // namespace
