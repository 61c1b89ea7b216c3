/*
 * Tests the context's OSC handlers. Each test encodes a message, wraps it in an OSC event carrying
 * an offset, a lane index and a theme flag, and passes both to the context's OSC server. The
 * server returns a status and reports through row which handler-table row matched, or -1 if none
 * did. The fixture context has eleven lanes. Tests inspect lanes, clock, requested tempo, sink
 * heaps and the transport sink and heap, where a track context forwards harmony, tempo and
 * structure messages. The last test feeds every row every typetag its pattern accepts, with
 * extreme and malformed values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "context_util.h"
#include "foundation/status.h"
#include "timeline/context_internal.h"
#include "timeline/note_sink.h"

using namespace ctx_test;

namespace {

class Handlers : public ::testing::Test {
protected:
    context_ptr c;
    // Set by every handle() call to the matched row index, or to -1 when no row matches.
    int row = -1;
    void SetUp() override
    {
        c = new_context();
        ASSERT_EQ(tq_timeline_context_append_lanes(c.get(), 11), 11);
    }
    tq_timeline_lane *lane(int i) { return tq_timeline_context_get_lane(c.get(), i); }
    // lane_index and is_theme are written after init, which does not take them. The event is
    // deinitialised as soon as the server returns.
    int handle(const char *address, const char *tags, const std::vector<tq_timeline_osc_value> &values = {},
               int64_t offset = 0, int lane_index = -1, uint8_t is_theme = 0)
    {
        const std::vector<uint8_t> bytes = osc_bytes(address, tags, values);
        tq_timeline_event e;
        EXPECT_GT(tq_timeline_event_init_osc(&e, offset, 0, bytes.data(), (uint32_t)bytes.size()), 0);
        e.lane_index = lane_index;
        e.is_theme = is_theme;
        const int r = tq_timeline_osc_server_handle(&c->osc_server, bytes.data(), (int)bytes.size(), &row, &e);
        tq_timeline_event_deinit(&e);
        return r;
    }
    // What the transport sink received, unstamped.
    std::vector<msg> transport()
    {
        return drain(&reinterpret_cast<tq_timeline_output_sink *>(c->transport_sink)->heap);
    }
    std::vector<msg> sink_heap(int i)
    {
        return drain(&reinterpret_cast<tq_timeline_output_sink *>(tq_timeline_context_get_sink(c.get(), i))->heap);
    }
};

TEST_F(Handlers, Tempo)
{
    struct {
        const char *tags;
        std::vector<tq_timeline_osc_value> values;
        int result, row;
        int64_t tempo;
    } cases[] = {
        {"d", {vd(120.0)}, 0, 0, 2000000},
        {"f", {vf(90.0f)}, 0, 0, 1500000},
        {"i", {vi(500000)}, 0, 0, 500000},
        {"h", {vh(3000000)}, 0, 0, 3000000},
        {"hiid", {vh(1), vi(2), vi(3), vd(30.0)}, 0, 1, 500000},
        {"d", {vd(std::nan(""))}, TQ_TIMELINE_ERR_OSC_VALUES, 0, 500000},
        {"s", {vs("fast")}, TQ_TIMELINE_ERR_NOT_FOUND, -1, 500000},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(handle("/tempo", k.tags, k.values), k.result) << k.tags;
        EXPECT_EQ(row, k.row) << k.tags;
        EXPECT_EQ(c->requested_tempo, k.tempo) << k.tags;
    }
    // A track context keeps every tempo it took for its theme.
    EXPECT_EQ(transport().size(), 5u);
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->transport_heap), 5);
    c->is_theme = 1;
    EXPECT_EQ(handle("/tempo", "d", {vd(60.0)}), 0);
    EXPECT_EQ(c->requested_tempo, 1000000);
    EXPECT_TRUE(transport().empty());
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->transport_heap), 5);
}

// The track-component hook: it hands back its user pointer as the component.
tq_timeline_component *track_component(void *user)
{
    return static_cast<tq_timeline_component *>(user);
}

TEST_F(Handlers, Param)
{
    add_output_sink(c.get(), -1);
    context_ptr track = new_context(); // stands in for the track: it has a "bpm" parameter
    struct {
        const char *tags;
        std::vector<tq_timeline_osc_value> values;
        int result, row;
    } cases[] = {
        {"sisi", {vs("lane"), vi(8), vs("status"), vi(1)}, 0, 3},
        {"sisi", {vs("lane"), vi(99), vs("status"), vi(1)}, TQ_TIMELINE_ERR_NOT_FOUND, 3},
        {"siii", {vs("lane"), vi(8), vi(2), vi(750000)}, 0, 3}, // scrub_phase by index
        {"sisi", {vs("lane"), vi(8), vs("nope"), vi(1)}, TQ_TIMELINE_ERR_NOT_FOUND, 3},
        // The index or the value is missing: nothing undecoded is read.
        {"sii", {vs("lane"), vi(8), vi(1)}, TQ_TIMELINE_ERR_OSC_VALUES, 2},
        {"ssi", {vs("sink"), vs("x"), vi(1)}, TQ_TIMELINE_ERR_OSC_VALUES, 2},
        {"sisi", {vs("sink"), vi(0), vs("x"), vi(1)}, TQ_TIMELINE_ERR_NOT_FOUND, 3},
        {"sisd", {vs("sink"), vi(4), vs("x"), vd(1.0)}, TQ_TIMELINE_ERR_NOT_FOUND, 3},
        {"ssi", {vs("context"), vs("tempo"), vi(700000)}, 0, 2},
        {"ssd", {vs("ctx"), vs("bpm"), vd(30.0)}, 0, 2},
        {"ssd", {vs("track"), vs("bpm"), vd(90.0)}, TQ_TIMELINE_ERR_NOT_FOUND, 2}, // no track attached
        {"ssi", {vs("xyz"), vs("tempo"), vi(1)}, 0, 2},
        {"sisi", {vs("context"), vi(0), vs("x"), vi(1)}, TQ_TIMELINE_ERR_OSC_TYPE, 3},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(handle("/param", k.tags, k.values), k.result) << k.tags << " " << k.values[0].s.data;
        EXPECT_EQ(row, k.row) << k.tags;
    }
    EXPECT_EQ(lane(8)->status, (uint32_t)TQ_TIMELINE_LANE_STATUS_MUTED);
    EXPECT_EQ(lane(8)->scrub_phase, 750000);
    // 500000 comes from the "ctx bpm 30" row: 30/60 × 1,000,000. The "xyz" row returned 0 but did
    // not set the tempo to 1.
    EXPECT_EQ(c->requested_tempo, 500000);

    // With the hook set, "track" resolves to the other context's component, so bpm 90 becomes that
    // context's tempo, 1,500,000.
    c->hooks.user = &track->component;
    c->hooks.get_track_component = track_component;
    EXPECT_EQ(handle("/param", "ssd", {vs("track"), vs("bpm"), vd(90.0)}), 0);
    EXPECT_EQ(track->requested_tempo, 1500000);
}

TEST_F(Handlers, BeatsPerBar)
{
    struct {
        const char *tags;
        tq_timeline_osc_value v;
        int result;
        int64_t pending;
    } cases[] = {
        {"d", vd(3.0), 1, 3000000},
        {"f", vf(2.5f), 1, 2500000},
        {"d", vd(0.0), TQ_TIMELINE_ERR_OSC_VALUES, 2500000},
        {"d", vd(-1.0), TQ_TIMELINE_ERR_OSC_VALUES, 2500000},
        {"d", vd(std::nan("")), TQ_TIMELINE_ERR_OSC_VALUES, 2500000},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(handle("/beats_per_bar", k.tags, {k.v}), k.result);
        EXPECT_EQ(c->clock.new_beats_per_bar, k.pending);
    }
    EXPECT_EQ(c->clock.beats_per_bar, 4000000);
}

TEST_F(Handlers, LaneStatus)
{
    struct {
        const char *tags;
        std::vector<tq_timeline_osc_value> values;
        int result, row;
        uint32_t status;
    } cases[] = {
        {"is", {vi(8), vs("paused")}, TQ_TIMELINE_ERR_OSC_VALUES, 5, 0},
        {"is", {vi(8), vs("")}, TQ_TIMELINE_ERR_OSC_VALUES, 5, 0},
        {"ii", {vi(8), vi(3)}, TQ_TIMELINE_ERR_OSC_VALUES, 5, 0},
        {"is", {vi(8), vs("muted")}, 1, 5, 1},
        {"ii", {vi(8), vi(0)}, 1, 5, 0},
        {"is", {vi(8), vs("stopped")}, 1, 5, 2},
        {"ii", {vi(99), vi(1)}, 0, 5, 2},
        {"iis", {vi(8), vi(0), vs("x")}, TQ_TIMELINE_ERR_NOT_FOUND, -1, 2},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(handle("/lane/status", k.tags, k.values), k.result) << k.tags;
        EXPECT_EQ(row, k.row) << k.tags;
        EXPECT_EQ(lane(8)->status, k.status) << k.tags;
    }
}

TEST_F(Handlers, LaneStatusSendsAllOffToPlayingLaneSinks)
{
    // An unregistered output sink takes every event, so the all-off (lane -1) is kept.
    tq_timeline_sink *probe = tq_timeline_output_sink_new(&c->clock);
    ASSERT_EQ(tq_timeline_lane_connect_sink(lane(8), probe), 1);
    EXPECT_EQ(handle("/lane/status", "is", {vi(8), vs("muted")}), 1);
    std::vector<msg> out = drain(&reinterpret_cast<tq_timeline_output_sink *>(probe)->heap);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].address, "/alloff");
    // 12 bytes: "/alloff" padded to 8 bytes plus a 4-byte empty typetag string ",", as OSC encodes
    // them.
    EXPECT_EQ(out[0].tags, "");
    EXPECT_EQ(out[0].bytes.size(), 12u);
    EXPECT_EQ(out[0].lane_index, -1);
    EXPECT_EQ(handle("/lane/status", "is", {vi(8), vs("playing")}), 1);
    EXPECT_TRUE(drain(&reinterpret_cast<tq_timeline_output_sink *>(probe)->heap).empty());
    tq_timeline_sink_free(probe);
}

TEST_F(Handlers, LaneStatusJumpIsForced)
{
    lane(8)->jumped = 1;
    lane(8)->clock.beat_delta = 1000;
    // With a third value the message matches row 6, and the lane jumps to that beat as well as
    // taking the status.
    EXPECT_EQ(handle("/lane/status", "iih", {vi(8), vi(0), vh(2000000)}, 0), 1);
    EXPECT_EQ(row, 6);
    EXPECT_EQ(lane(8)->clock.beat_start, 2000000);
    // The jump happens even when the status is then refused.
    EXPECT_EQ(handle("/lane/status", "iii", {vi(8), vi(5), vi(300)}, 0), TQ_TIMELINE_ERR_OSC_VALUES);
    EXPECT_EQ(lane(8)->clock.beat_start, 300);
}

TEST_F(Handlers, LaneJump)
{
    struct {
        const char *tags;
        std::vector<tq_timeline_osc_value> values;
        int row;
        std::vector<int> jumped;
        int64_t to;
    } cases[] = {
        {"iidi", {vi(8), vi(0), vd(2.5), vi(3)}, 8, {8, 9, 10}, 2500000},
        {"iif", {vi(2), vi(0), vf(0.5f)}, 7, {2}, 500000},
        {"iih", {vi(3), vi(0), vh(123)}, 7, {3}, 123},
        {"iiii", {vi(9), vi(0), vi(7), vi(50)}, 8, {9, 10}, 7}, // cut at the last lane
        {"iiii", {vi(-2), vi(0), vi(9), vi(3)}, 8, {0}, 9},
        {"iiii", {vi(4), vi(0), vi(9), vi(0)}, 8, {}, 0},
    };
    for (const auto &k : cases) {
        for (int l = 0; l < 11; ++l) {
            lane(l)->jumped = 0;
            lane(l)->clock.beat_start = -1;
        }
        EXPECT_EQ(handle("/lane/jump", k.tags, k.values, 3000), 0) << k.tags;
        EXPECT_EQ(row, k.row);
        for (int l = 0; l < 11; ++l) {
            const bool expected = std::find(k.jumped.begin(), k.jumped.end(), l) != k.jumped.end();
            EXPECT_EQ(lane(l)->jumped, expected ? 1 : 0) << k.tags << " lane " << l;
            if (expected) {
                EXPECT_EQ(lane(l)->clock.beat_start, k.to);
                EXPECT_EQ(lane(l)->jump_base, 3000);
            }
        }
    }
}

TEST_F(Handlers, LaneScrub)
{
    // The lane must be stopped; a playing lane is not scrubbed.
    set_lane_events(lane(9), {osc_event(0, "/a", ""), osc_event(1500000, "/b", ""), osc_event(3000000, "/c", ""),
                              osc_event(6000000, "/d", "", {}, 2000000)});
    tq_timeline_lane_set_status(lane(9), TQ_TIMELINE_LANE_STATUS_STOPPED);
    // With a double, 0.25 places the offset at 2,000,000 on this lane; the form with h takes
    // 3,500,000 directly. The two scrubs cover /a and /b, then /c.
    EXPECT_EQ(handle("/lane/scrub", "idii", {vi(9), vd(0.25), vi(1000000), vi(0)}), 0);
    EXPECT_EQ(row, 10);
    EXPECT_EQ(lane(9)->scrub_offset, 2000000);
    EXPECT_EQ(lane(9)->scrub_quant, 1000000);
    EXPECT_EQ(handle("/lane/scrub", "ihiih", {vi(9), vh(3500000), vi(500000), vi(0), vh(2500000)}), 0);
    EXPECT_EQ(row, 9);
    EXPECT_EQ(lane(9)->scrub_offset, 3500000);
    EXPECT_EQ(lane(9)->scrub_quant, 500000);
    // Two pushes: /a and /b, then /c alone.
    tq_timeline_event e;
    std::vector<std::string> pushed;
    while (tq_timeline_event_queue_poll_raw(&c->in_queue, 1, &e) == 1) {
        pushed.push_back(decode(e).address);
        tq_timeline_event_deinit(&e);
    }
    EXPECT_EQ(pushed, (std::vector<std::string>{"/a", "/b", "/c"}));
    // An unknown lane is accepted and ignored.
    EXPECT_EQ(handle("/lane/scrub", "idii", {vi(40), vd(0.25), vi(1), vi(0)}), 0);
    // A playing lane is not scrubbed, but the message is still consumed.
    EXPECT_EQ(handle("/lane/scrub", "idii", {vi(8), vd(0.25), vi(1), vi(0)}), 0);
    EXPECT_EQ(lane(8)->scrub_offset, 0);
}

TEST_F(Handlers, SinkMessages)
{
    add_output_sink(c.get(), -1);
    const std::vector<uint8_t> inner = osc_bytes("/stinger/start", "i", {vi(4)});
    // The inner message reaches sink 0 with the outer event's offset and lane. Index 5 has no sink
    // and is ignored. A junk or empty blob is refused, and nothing is delivered.
    EXPECT_EQ(handle("/sink", "ib", {vi(0), vb(inner)}, 700, 3), 0);
    const std::vector<msg> got = sink_heap(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, "/stinger/start");
    EXPECT_EQ(got[0].offset, 700);
    EXPECT_EQ(got[0].lane_index, 3);
    EXPECT_EQ(handle("/sink", "ib", {vi(5), vb(inner)}), 0);
    const std::vector<uint8_t> junk = {'n', 'o', 0, 0};
    EXPECT_LT(handle("/sink", "ib", {vi(0), vb(junk)}), 0);
    EXPECT_LT(handle("/sink", "ib", {vi(0), vb({})}), 0);
    EXPECT_TRUE(sink_heap(0).empty());
}

TEST_F(Handlers, HarmonyInATrackContext)
{
    struct {
        const char *address, *tags;
        std::vector<tq_timeline_osc_value> values;
        const char *out_tags;
    } cases[] = {
        {"/root", "hiif", {vh(1), vi(2), vi(3), vf(7.0f)}, "f"},
        {"/root", "f", {vf(2.0f)}, "f"},
        {"/scale", "hiiis", {vh(1), vi(2), vi(3), vi(4), vs("0 2 4")}, "is"},
        {"/scale", "is", {vi(1), vs("0 1")}, "is"},
        {"/chord", "hiis", {vh(1), vi(2), vi(3), vs("maj")}, "s"},
        {"/chord", "s", {vs("min")}, "s"},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(handle(k.address, k.tags, k.values, 900, 2), 0) << k.address << k.tags;
        const std::vector<msg> t = transport();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].address, k.address);
        EXPECT_EQ(t[0].tags, k.out_tags);
        EXPECT_EQ(t[0].offset, 900);
        EXPECT_EQ(t[0].lane_index, 2);
        const std::vector<msg> h = drain(&c->transport_heap);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].tags, k.tags);
    }
    EXPECT_EQ(handle("/root", "hiif", {vh(1), vi(2), vi(3), vf(7.5f)}), 0);
    // The re-encoding keeps the float value, not just the tags.
    EXPECT_FLOAT_EQ(transport()[0].values[0].f, 7.5f);
    drain(&c->transport_heap);
    // A message too long for its re-encoding is refused whole: nothing reaches the sinks.
    const std::string long_name(TQ_TIMELINE_NOTE_SINK_SCALE_TEXT_SIZE + 600, 'x');
    EXPECT_EQ(handle("/chord", "s", {vs(long_name.c_str())}), TQ_TIMELINE_ERR_OSC_SIZE);
    EXPECT_EQ(row, 17);
    EXPECT_TRUE(transport().empty());
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->transport_heap), 0);
    // A scale whose last value is no text is refused, not read as one.
    EXPECT_EQ(handle("/scale", "ii", {vi(1), vi(2)}), TQ_TIMELINE_ERR_OSC_TYPE);
    // /tuning is accepted but forwards nothing.
    EXPECT_EQ(handle("/tuning", "s", {vs("12-TET")}), 0);
    EXPECT_TRUE(transport().empty());
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->transport_heap), 0);
}

// A track's note sinks play degrees made in the track's key, so they follow its root and
// scale; its other sinks get none of it, and the chord reaches no sink.
TEST_F(Handlers, TrackKeyReachesItsNoteSinksOnly)
{
    add_output_sink(c.get(), 8);
    tq_timeline_sink *ns = tq_timeline_note_sink_new(&c->clock);
    ASSERT_NE(ns, nullptr);
    ASSERT_EQ(tq_timeline_context_append_sink(c.get(), ns), 1);
    const auto *note = reinterpret_cast<const tq_timeline_note_sink *>(ns);
    EXPECT_EQ(handle("/root", "hiif", {vh(1), vi(-1), vi(1), vf(9.0f)}, 500, 1), 0);
    // The root from the long form reaches the note sink. The output sink for lane 8, sink 0, stays
    // empty.
    EXPECT_EQ(note->out_root, 9.0);
    EXPECT_EQ(handle("/scale", "is", {vi(0), vs("aeolian")}, 500, 2), 0);
    EXPECT_EQ(handle("/chord", "s", {vs("0 4 7")}, 500, 4), 0);
    EXPECT_EQ(handle("/root", "f", {vf(2.5f)}, 600, 1), 0);
    EXPECT_EQ(note->out_root, 2.5);
    const tq_timeline_scale &aeolian = *tq_timeline_get_scale(tq_timeline_find_scale_name("aeolian"));
    EXPECT_EQ(tq_timeline_scale_cmp(&tq_timeline_note_sink_keys_(note)->out_scale, &aeolian), 0);
    EXPECT_TRUE(sink_heap(0).empty());
    // The transport sink and the theme still get everything.
    EXPECT_EQ(addresses(transport()), (std::vector<std::string>{"/root", "/scale", "/chord", "/root"}));
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->transport_heap), 4);
}

TEST_F(Handlers, HarmonyInAThemeGoesToEverySink)
{
    c->is_theme = 1;
    add_output_sink(c.get(), -1);
    add_output_sink(c.get(), -1);
    // In a theme context, harmony goes to every sink, re-encoded to the short form, and to neither
    // transport destination.
    EXPECT_EQ(handle("/root", "hiif", {vh(1), vi(2), vi(3), vf(5.0f)}, 0, 4), 0);
    for (int s = 0; s < 2; ++s) {
        const std::vector<msg> got = sink_heap(s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].tags, "f");
    }
    EXPECT_TRUE(transport().empty());
    EXPECT_EQ(tq_timeline_event_heap_get_num_events(&c->transport_heap), 0);
}

TEST_F(Handlers, BarsAndParts)
{
    struct {
        uint8_t context_theme, event_theme;
        size_t to_sink, to_heap;
    } cases[] = {{0, 0, 2, 2}, {1, 0, 0, 0}, {1, 1, 2, 0}};
    for (const auto &k : cases) {
        c->is_theme = k.context_theme;
        EXPECT_EQ(handle("/bar", "ii", {vi(3), vi(4)}, 0, 6, k.event_theme), 0);
        EXPECT_EQ(row, 22);
        EXPECT_EQ(handle("/part", "hiii", {vh(0), vi(0), vi(7), vi(2)}, 0, 7, k.event_theme), 0);
        EXPECT_EQ(row, 25);
        EXPECT_EQ(transport().size(), k.to_sink);
        EXPECT_EQ(drain(&c->transport_heap).size(), k.to_heap);
    }
}

// Answers 0 for channel 0 and -3 otherwise. The test below expects channel 9 to come back as
// NOT_FOUND.
int fake_channel_param(tq_timeline_osc_server *, const tq_timeline_osc_handler *, const char *, int, const char *, int,
                       const tq_timeline_osc_value *values, tq_timeline_event *)
{
    return values[0].i == 0 ? 0 : -3;
}

TEST_F(Handlers, LaterLayerRowsWithoutTheirLayer)
{
    // Rows 20 and 21 match but return NOT_FOUND while their hooks are unset.
    EXPECT_EQ(handle("/audio/channel/param", "isd", {vi(0), vs("amp"), vd(0.5)}), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(row, 20);
    EXPECT_EQ(handle("/lua", "ss", {vs("uuid"), vs("fn")}), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(row, 21);
    c->hooks.audio_channel_param = fake_channel_param;
    EXPECT_EQ(handle("/audio/channel/param", "isd", {vi(0), vs("amp"), vd(0.5)}), 0);
    EXPECT_EQ(handle("/audio/channel/param", "isd", {vi(9), vs("amp"), vd(0.5)}), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(handle("/nothing", "i", {vi(0)}), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(row, -1);
}

} // namespace

namespace {

// Every typetag a pattern accepts: a bracket is one of its letters, "?" any value letter.
void expand_pattern(const std::string &pattern, size_t at, std::string prefix, std::vector<std::string> *out)
{
    if (at >= pattern.size()) {
        out->push_back(prefix);
        return;
    }
    if (pattern[at] == '[') {
        // Each letter inside the brackets starts a branch that resumes after the ']'.
        const size_t close = pattern.find(']', at);
        for (size_t k = at + 1; k < close; ++k)
            expand_pattern(pattern, close + 1, prefix + pattern[k], out);
    } else if (pattern[at] == '?') {
        for (char letter : std::string("ihfdsb"))
            expand_pattern(pattern, at + 1, prefix + letter, out);
    } else {
        expand_pattern(pattern, at + 1, prefix + pattern[at], out);
    }
}

// Every row, with every typetag its pattern accepts, fed with extreme and malformed values:
// a handler answers with a status code and leaves the context in a sound state.
TEST_F(Handlers, EveryRowTakesExtremeValues)
{
    add_output_sink(c.get(), 8);
    set_lane_events(lane(9), {osc_event(0, "/a", ""), osc_event(1000000, "/b", "", {}, 3000000)});
    tq_timeline_lane_set_status(lane(9), TQ_TIMELINE_LANE_STATUS_STOPPED);
    lane(10)->flags = TQ_TIMELINE_LANE_FLAG_AUDIO | TQ_TIMELINE_LANE_FLAG_REGIONS;
    set_lane_events(lane(10), {osc_event(0, "/audio/play", "s", {vs("m")}, 4000000)});
    c->clock.beat_delta = 1000000;
    c->clock.beat_end = 1000000;

    const std::string long_text(700, 'z');
    const std::vector<uint8_t> junk = {'/', 'x', 0};
    const std::vector<uint8_t> inner = osc_bytes("/y", "i", {vi(1)});
    // The rows follow the order of letters, which is how each tag letter picks its row. Value k of
    // round r is column (r+k)%6, so across six rounds each position takes every candidate.
    const std::vector<tq_timeline_osc_value> candidates[6] = {
        {vi(INT32_MIN), vi(-1), vi(0), vi(8), vi(INT32_MAX), vi(2)},
        {vh(INT64_MIN), vh(-1), vh(0), vh(INT64_MAX), vh(5000000), vh(1)},
        {vf(std::nanf("")), vf(INFINITY), vf(-1e30f), vf(0.0f), vf(1e30f), vf(0.5f)},
        {vd(std::nan("")), vd(-INFINITY), vd(1e300), vd(-1e300), vd(0.0), vd(0.25)},
        {vs(""), vs(long_text.c_str()), vs("stopped"), vs("status"), vs("lane"), vs("c")},
        {vb({}), vb(junk), vb(inner), vb(junk), vb(inner), vb({})},
    };
    const std::string letters = "ihfdsb";
    for (int r = 0; r < TQ_TIMELINE_CONTEXT_NUM_OSC_HANDLERS; ++r) {
        const tq_timeline_osc_handler &h = TQ_TIMELINE_OSC_HANDLERS[r];
        std::vector<std::string> tags;
        expand_pattern(h.typetag, 0, "", &tags);
        for (const std::string &t : tags) {
            for (size_t round = 0; round < 6; ++round) {
                std::vector<tq_timeline_osc_value> values;
                for (size_t k = 0; k < t.size(); ++k)
                    values.push_back(candidates[letters.find(t[k])][(round + k) % 6]);
                for (int l = 0; l < 11; ++l)
                    lane(l)->jumped = 0;
                // The lane index cycles through -1, 0 and 1.
                const int result = handle(h.address, t.c_str(), values, 500000, (int)(round % 3) - 1);
                // A failure must be a code that the error-string table knows.
                EXPECT_TRUE(result >= 0 || strcmp(tq_timeline_string_err(result), "Unknown") != 0)
                    << h.address << " " << t << " round " << round << ": " << result;
                // Every expanded typetag must resolve to its own row, so no earlier row may shadow
                // a later one.
                EXPECT_EQ(row, r) << h.address << " " << t;
                for (int l = 0; l < 11; ++l) {
                    EXPECT_GE(lane(l)->clock.beat_delta, 0);
                    EXPECT_LE(lane(l)->status, 2u);
                }
            }
        }
    }
    // Whatever the values were, the staged beats per bar stays at least 1 and no lane is added or
    // removed.
    EXPECT_GE(c->clock.new_beats_per_bar, 1);
    EXPECT_EQ(tq_timeline_context_get_num_lanes(c.get()), 11);
}

} // namespace
