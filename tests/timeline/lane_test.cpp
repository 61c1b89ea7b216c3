#include <gtest/gtest.h>

#include <cstdio>

#include "context_util.h"
#include "foundation/status.h"
#include "timeline/lane.h"

using namespace ctx_test;

namespace {

class Lane : public ::testing::Test {
protected:
    context_ptr ctx;
    void SetUp() override
    {
        ctx = new_context();
        ASSERT_EQ(tq_timeline_context_append_lanes(ctx.get(), 3), 3);
    }
    tq_timeline_lane *lane(int i = 0) { return tq_timeline_context_get_lane(ctx.get(), i); }
    tq_timeline_component *comp(int i = 0) { return &lane(i)->component; }

    // Events the lane pushed into the context so far.
    std::vector<msg> pushed()
    {
        std::vector<msg> out;
        tq_timeline_event e;
        while (tq_timeline_event_queue_poll_raw(&ctx->in_queue, 1, &e) == 1) {
            out.push_back(decode(e));
            tq_timeline_event_deinit(&e);
        }
        return out;
    }
};

TEST_F(Lane, NewLaneDefaults)
{
    tq_timeline_lane *l = lane(1);
    EXPECT_EQ(l->index, 1);
    EXPECT_EQ(tq_timeline_lane_get_status(l), (uint32_t)TQ_TIMELINE_LANE_STATUS_PLAYING);
    EXPECT_STREQ(tq_timeline_lane_get_name(l), "");
    EXPECT_EQ(tq_timeline_lane_get_num_sinks(l), 0);
    ASSERT_NE(l->sequence, nullptr);
    EXPECT_EQ(l->sequence->num_events, 0);
    EXPECT_EQ(l->scrub_quant, 1000000);
    EXPECT_EQ(l->component.kind, (uint32_t)TQ_TIMELINE_COMPONENT_KIND_LANE);
    // Lane ids come after the context's own id 0.
    EXPECT_GT(tq_timeline_lane_get_id(l), 0);
    EXPECT_NE(tq_timeline_lane_get_id(lane(0)), tq_timeline_lane_get_id(l));
    char buf[16] = "xx";
    const int idx = tq_timeline_component_find_param(&l->component, "connected_sinks", 15);
    EXPECT_EQ(idx, 6);
    EXPECT_EQ(tq_timeline_component_get_param_string(&l->component, idx, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(Lane, StatusNamesAndOutOfRangeStatus)
{
    EXPECT_STREQ(tq_timeline_lane_status_get_name(0), "playing");
    EXPECT_STREQ(tq_timeline_lane_status_get_name(1), "muted");
    EXPECT_STREQ(tq_timeline_lane_status_get_name(2), "stopped");
    EXPECT_STREQ(tq_timeline_lane_status_get_name(3), "");
    tq_timeline_lane_set_status(lane(), 1);
    tq_timeline_lane_set_status(lane(), 7);
    EXPECT_EQ(tq_timeline_lane_get_status(lane()), 1u);
}

TEST_F(Lane, ParameterAccess)
{
    struct {
        int index;
        int64_t value;
        int expected;
    } cases[] = {
        {1, 500000, 0},                     // scrub_quant
        {2, 250000, 0},                     // scrub_phase
        {4, 10, TQ_TIMELINE_ERR_NOT_FOUND}, // current_beat is read-only
        {5, 1, 0},                          // status
        {7, 1, TQ_TIMELINE_ERR_NOT_FOUND},  // no such parameter
        {-1, 1, TQ_TIMELINE_ERR_NOT_FOUND},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tq_timeline_component_set_param_int(comp(), c.index, c.value), c.expected) << c.index;
    int64_t v = 0;
    EXPECT_EQ(tq_timeline_component_get_param_int(comp(), 1, &v), 0);
    EXPECT_EQ(v, 500000);
    EXPECT_EQ(tq_timeline_component_get_param_int(comp(), 2, &v), 0);
    EXPECT_EQ(v, 250000);
    EXPECT_EQ(tq_timeline_component_get_param_int(comp(), 5, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(tq_timeline_component_set_param_string(comp(), 6, "0", 1), TQ_TIMELINE_ERR_UNSUPPORTED);
    tq_timeline_param_info info;
    EXPECT_EQ(tq_timeline_component_get_param_info(comp(), 3, &info), 0);
    EXPECT_STREQ(info.name, "scrub_value");
    EXPECT_EQ(info.type, (uint32_t)TQ_TIMELINE_PARAM_TYPE_FLOAT);
}

TEST_F(Lane, ConnectedSinksText)
{
    for (int k = 0; k < 3; ++k)
        add_output_sink(ctx.get(), -1);
    EXPECT_EQ(tq_timeline_context_connect_sink(ctx.get(), 0, 0), 1);
    EXPECT_EQ(tq_timeline_context_connect_sink(ctx.get(), 0, 2), 1);
    char buf[16];
    EXPECT_EQ(tq_timeline_lane_get_param_value_(comp(), 6, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "0 2 ");
    char small[2];
    EXPECT_EQ(tq_timeline_lane_get_param_value_(comp(), 6, small, sizeof small), 4);
    EXPECT_STREQ(small, "0");
    EXPECT_EQ(tq_timeline_lane_get_param_value_(comp(), 6, nullptr, 0), 4);
}

TEST_F(Lane, SinkListConnectAndDisconnect)
{
    const int s = add_output_sink(ctx.get(), -1);
    tq_timeline_sink *sink = tq_timeline_context_get_sink(ctx.get(), s);
    EXPECT_EQ(tq_timeline_lane_connect_sink(lane(), nullptr), TQ_TIMELINE_ERR_GENERIC);
    EXPECT_EQ(tq_timeline_lane_connect_sink(lane(), sink), 1);
    EXPECT_EQ(tq_timeline_lane_connect_sink(lane(), sink), 0);
    EXPECT_EQ(tq_timeline_lane_get_sink(lane(), 0), sink);
    EXPECT_EQ(tq_timeline_lane_get_sink(lane(), 1), nullptr);
    EXPECT_EQ(tq_timeline_lane_get_sink(lane(), -1), nullptr);
    EXPECT_EQ(tq_timeline_lane_disconnect_sink(lane(), -1), 1);
    EXPECT_EQ(tq_timeline_lane_get_num_sinks(lane()), 0);
}

TEST_F(Lane, FlagsText)
{
    struct {
        uint32_t flags;
        int size;
        const char *text;
        int result;
    } to_cases[] = {
        {3, 0, nullptr, 13},     {1, 0, nullptr, 7},   {2, 0, nullptr, 5},
        {0, 0, nullptr, 0},      {4, 0, nullptr, 0},   {3, 64, "regions dummy", 13},
        {3, 10, "regions d", 9}, {3, 8, "regions", 7}, {3, 9, "regions ", 8},
        {2, 3, "du", 2},         {1, 1, "", 0},
    };
    for (const auto &c : to_cases) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(tq_timeline_lane_flags_to_string(c.text ? buf : nullptr, c.size, c.flags), c.result)
            << c.flags << " " << c.size;
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
        }
    }
    struct {
        const char *text;
        uint32_t flags;
    } from_cases[] = {
        {"dummy regions", 3}, {"dum", 0}, {"", 0}, {"  regions  ", 1}, {"regionsdummy", 0}, {"dummy dummy", 2},
    };
    for (const auto &c : from_cases)
        EXPECT_EQ(tq_timeline_lane_flags_from_string(c.text), c.flags) << c.text;
}

class LaneScrub : public Lane {
protected:
    void SetUp() override
    {
        Lane::SetUp();
        set_lane_events(lane(), {osc_event(0, "/a", ""), osc_event(1000000, "/b", ""), osc_event(2000000, "/c", ""),
                                 osc_event(5000000, "/d", "")});
        lane()->index = 1;
        tq_timeline_lane_set_status(lane(), TQ_TIMELINE_LANE_STATUS_STOPPED);
        // The context sits at beat 1.5: the next whole beat is 2.
        ctx->clock.beat_start = 1500000;
    }
};

TEST_F(LaneScrub, PlayingLaneRefuses)
{
    tq_timeline_lane_set_status(lane(), TQ_TIMELINE_LANE_STATUS_PLAYING);
    EXPECT_EQ(tq_timeline_lane_set_scrub(lane(), 4000000, 1000000, 0), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(lane()->scrub_offset, 0);
    EXPECT_TRUE(pushed().empty());
}

TEST_F(LaneScrub, PushesEventsPassedOverOnce)
{
    EXPECT_EQ(tq_timeline_lane_set_scrub(lane(), 1500000, 1000000, 0), 2);
    std::vector<msg> out = pushed();
    ASSERT_EQ(addresses(out), (std::vector<std::string>{"/a", "/b"}));
    for (const msg &m : out) {
        EXPECT_EQ(m.offset, 2000000);
        EXPECT_EQ(m.priority, -1);
        EXPECT_EQ(m.lane_index, 1);
    }
    // On to 6,000,000: only what the previous window did not hold.
    EXPECT_EQ(tq_timeline_lane_set_scrub(lane(), 6000000, 1000000, 250000), 2);
    out = pushed();
    EXPECT_EQ(addresses(out), (std::vector<std::string>{"/c", "/d"}));
    EXPECT_EQ(out[0].offset, 2250000);
    EXPECT_EQ(lane()->scrub_offset, 6000000);
    EXPECT_EQ(lane()->scrub_phase, 250000);
}

TEST_F(LaneScrub, WindowsPushOnlyTheirOwnEvents)
{
    struct {
        int64_t from, to;
        std::vector<std::string> expected;
    } steps[] = {
        {0, 1500000, {"/a", "/b"}},
        // An explicit window far past the last one: nothing between the two windows.
        {4500000, 6000000, {"/d"}},
        // from equal to to: what overlaps [to, to + 1).
        {2000000, 2000000, {"/c"}},
        // Backwards over events already held last time: only the new ones.
        {2000000, 0, {"/a", "/b"}},
    };
    for (const auto &s : steps) {
        tq_timeline_lane_set_scrub_window(lane(), s.from, s.to, 1000000, 0);
        EXPECT_EQ(addresses(pushed()), s.expected) << s.from << " -> " << s.to;
    }
}

TEST_F(LaneScrub, ScrubValueIsAFractionOfTheSequence)
{
    // Duration of the sequence: the last event ends at 5,000,000.
    tq_timeline_lane *l = lane();
    set_lane_events(l, {osc_event(0, "/a", ""), osc_event(6000000, "/b", "", {}, 2000000)});
    EXPECT_EQ(tq_timeline_component_set_param_float(&l->component, 3, 0.5), 0);
    EXPECT_EQ(l->scrub_offset, 4000000);
    double v = 0.0;
    EXPECT_EQ(tq_timeline_component_get_param_float(&l->component, 3, &v), 0);
    EXPECT_DOUBLE_EQ(v, 0.5);
    EXPECT_EQ(addresses(pushed()), (std::vector<std::string>{"/a"}));
    // A stale window (beyond the sequence) is forgotten rather than read: the whole new
    // window [4,000,000, 7,000,000) plays.
    l->scrub_first = 40;
    l->scrub_count = 3;
    EXPECT_EQ(tq_timeline_component_set_param_int(&l->component, 0, 7000000), 0);
    EXPECT_EQ(addresses(pushed()), (std::vector<std::string>{"/b"}));
    EXPECT_EQ(l->scrub_first, 1);
    EXPECT_EQ(l->scrub_count, 1);
}

TEST_F(Lane, AudioLaneStatusSendsPlayAndStop)
{
    tq_timeline_lane *l = lane(2);
    l->flags = TQ_TIMELINE_LANE_FLAG_AUDIO;
    set_lane_events(l, {osc_event(0, "/audio/play", "si", {vs("media-1"), vi(3)}, 4000000),
                        osc_event(4000000, "/audio/play", "i", {vi(3)}, 4000000)});
    ctx->clock.beat_start = 777;
    l->clock.beat_start = 1000000;

    struct {
        uint32_t status;
        const char *address;
    } cases[] = {{0, "/audio/play"}, {2, "/audio/stop"}, {1, nullptr}};
    for (const auto &c : cases) {
        tq_timeline_lane_set_status(l, c.status);
        const std::vector<msg> out = drain(&ctx->out_heap);
        if (c.address == nullptr) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.address;
        EXPECT_EQ(out[0].address, c.address);
        EXPECT_EQ(out[0].tags, "iihs");
        EXPECT_EQ(out[0].offset, 777);
        EXPECT_EQ(out[0].values[0].i, 0);
        EXPECT_EQ(out[0].values[2].h, 0);
        EXPECT_EQ(out[0].str(3), "media-1");
    }
    // A region whose first value is not a text sends nothing.
    l->clock.beat_start = 5000000;
    tq_timeline_lane_set_status(l, 0);
    EXPECT_TRUE(drain(&ctx->out_heap).empty());
}

TEST_F(Lane, CopyOwnsItsPartsAndForgetsTheRegion)
{
    tq_timeline_lane *src = lane();
    set_lane_events(src, {osc_event(0, "/a", "", {}, 1000000)});
    ASSERT_EQ(tq_timeline_lane_set_name(src, "performer"), 0);
    add_output_sink(ctx.get(), 0);
    src->last_region = &src->sequence->events[0];
    src->applied_region = &src->sequence->events[0];
    tq_timeline_lane_set_theme_key(src, src->sequence->events[0].payload);
    src->flags = TQ_TIMELINE_LANE_FLAG_REGIONS;

    tq_timeline_lane copy;
    ASSERT_EQ(tq_timeline_lane_init_copy(&copy, src), 0);
    EXPECT_NE(copy.sequence, src->sequence);
    EXPECT_EQ(copy.sequence->num_events, 1);
    EXPECT_NE(copy.sequence->events[0].payload, src->sequence->events[0].payload);
    EXPECT_NE(copy.name, src->name);
    EXPECT_STREQ(tq_timeline_lane_get_name(&copy), "performer");
    EXPECT_EQ(tq_timeline_lane_get_num_sinks(&copy), 1);
    EXPECT_EQ(copy.last_region, nullptr);
    EXPECT_EQ(copy.applied_region, nullptr);
    EXPECT_EQ(copy.theme_key, nullptr);
    EXPECT_EQ(copy.flags, src->flags);
    EXPECT_NE(tq_timeline_lane_get_id(&copy), tq_timeline_lane_get_id(src));
    // Neither owns a name index the other's release would free: both read the lanes' shared one.
    EXPECT_NE(copy.component.shared_names, nullptr);
    EXPECT_EQ(copy.component.shared_names, src->component.shared_names);
    EXPECT_EQ(tq_timeline_component_find_param(&copy.component, "status", 6), 5);
    tq_timeline_lane_deinit(&copy);
    // The source is untouched by the copy's release.
    EXPECT_EQ(tq_timeline_component_find_param(&src->component, "status", 6), 5);
    EXPECT_STREQ(tq_timeline_lane_get_name(src), "performer");

    // Setting a sequence forgets the remembered region and entry; the theme key is a
    // message of another track, kept with its own reference until the lane lets it go.
    tq_timeline_refcounted *key = src->theme_key;
    tq_timeline_refcounted_incref(key);
    set_lane_events(src, {});
    EXPECT_EQ(src->last_region, nullptr);
    EXPECT_EQ(src->applied_region, nullptr);
    EXPECT_EQ(src->theme_key, key);
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(key), 2);
    tq_timeline_lane_set_theme_key(src, nullptr);
    EXPECT_EQ(tq_timeline_refcounted_get_refcount(key), 1);
    tq_timeline_refcounted_decref(key);
}

TEST_F(Lane, GetEventsAndNames)
{
    set_lane_events(lane(),
                    {osc_event(0, "/a", ""), osc_event(1000000, "/b", "", {}, 500000), osc_event(3000000, "/c", "")});
    tq_timeline_event out[4];
    ASSERT_EQ(tq_timeline_lane_get_events(lane(), 1200000, 2000000, 4, out), 2);
    EXPECT_EQ(decode(out[0]).address, "/b");
    EXPECT_EQ(out[0].lane_index, -1);
    EXPECT_EQ(decode(out[1]).address, "/c");
    for (int k = 0; k < 2; ++k)
        tq_timeline_event_deinit(&out[k]);
    EXPECT_EQ(tq_timeline_lane_get_events(lane(), 0, 5000000, 0, out), 0);
    EXPECT_EQ(tq_timeline_lane_get_events(lane(), 9000000, 1, 4, out), 0);

    EXPECT_EQ(tq_timeline_lane_set_name(lane(), "x"), 0);
    EXPECT_EQ(tq_timeline_lane_set_name(lane(), ""), 0);
    EXPECT_STREQ(tq_timeline_lane_get_name(lane()), "");
}

TEST_F(Lane, DebugDump)
{
    set_lane_events(lane(), {osc_event(0, "/a", "i", {vi(1)})});
    ASSERT_EQ(tq_timeline_lane_set_name(lane(), "drums"), 0);
    add_output_sink(ctx.get(), 0);
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    tq_timeline_lane_debug_dump(lane(), f, 2);
    tq_timeline_lane_debug_dump(nullptr, f, 0);
    fclose(f);
    const std::string s(text, len);
    free(text);
    EXPECT_EQ(s.rfind("  <lane(", 0), 0u);
    EXPECT_NE(s.find("name=drums status=playing>\n"), std::string::npos);
    EXPECT_NE(s.find("    sink=0x"), std::string::npos);
    EXPECT_NE(s.find("    <sequence("), std::string::npos);
    EXPECT_NE(s.find("</lane>\nNULL\n"), std::string::npos);
}

} // namespace
