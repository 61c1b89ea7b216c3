/*
 * Exercises a track's structural queries and commands through the engine API and its internal
 * structures: stingers, parts and bars, beat, time and frame conversions, quantisation, fades and
 * channel amplitude. A fixture loads one document and keeps the track's internal pointer, so tests
 * can set lane status, clock fields, pre-roll or sample rate directly and then check what the
 * public calls return. Commands are checked by draining the track's input queue or the engine's
 * input and output heaps, and decoding each event into a msg. Stingers report through a "/sink"
 * event whose blob holds the real message, which inner() unwraps.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "timeline/context_util.h"
#include "timeline/lane.h"

namespace {

using ctx_test::decode;
using ctx_test::msg;
using engine_test::drain_queue;
using engine_test::engine_ptr;

// A note performer on lane 8 and a stinger performer (lane 9) playing a sequence of two
// beats at offset 0; parts at 1 and 5 beats; two audio channels.
const char kDoc[] =
    "{\"name\": \"t\", \"tempi\": [[0, 2000000]],"
    " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 2000000,"
    " \"items\": [{\"type\": \"midi_note\", \"offset\": 0, \"duration\": 1000000, \"pitch\": 60, \"velocity\": 100}]},"
    " {\"id\": \"e\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 2000000, \"items\": []},"
    " {\"id\": \"long\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 16000000, \"items\": []}],"
    " \"performers\": ["
    " {\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"long\"], \"b\": {\"n\": {\"type\": \"note\"}},"
    " \"graph\": [{\"value\": [\"b\", \"n\"]}]},"
    " {\"id\": \"q\", \"name\": \"q\", \"type\": \"stinger\", \"sequences\": [\"s\"], \"b\": {\"n\": {\"type\": "
    "\"note\"}},"
    " \"graph\": [{\"value\": [\"b\", \"n\"]}]},"
    " {\"id\": \"r\", \"name\": \"r\", \"type\": \"stinger\", \"sequences\": [\"e\"], \"b\": {\"n\": {\"type\": "
    "\"note\"}},"
    " \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
    " \"markers\": [{\"id\": \"k\", \"name\": \"part: intro\", \"type\": \"jump\", \"offset\": 1000000,"
    " \"duration\": 4000000},"
    " {\"id\": \"l\", \"name\": \"part: verse\", \"type\": \"jump\", \"offset\": 5000000, \"duration\": 4000000}],"
    " \"audio\": {\"channels\": [{\"id\": \"c0\"}, {\"id\": \"c1\"}]}}";

// One engine per test with kDoc loaded; track points into the engine and stays valid only while
// the engine lives.
struct structure_fixture : ::testing::Test {
    engine_ptr engine{tembric_new()};
    int id = -1;
    tq_timeline_track *track = nullptr;

    void SetUp() override
    {
        ASSERT_NE(engine, nullptr);
        id = tembric_add_track_from_string(engine.get(), kDoc);
        ASSERT_GE(id, 0);
        track = tembric_find_track_(engine.get(), id);
        ASSERT_NE(track, nullptr);
    }

    // Each call empties the queue, so a test sees only what was queued since the previous drain.
    std::vector<msg> track_input() { return drain_queue(&track->context->in_queue); }

    tq_timeline_lane *lane(int k) { return tq_timeline_context_get_lane(track->context, k); }

    // Stinger s is the engine's s-th stinger performer (q is 0, r is 1), not a document index; its
    // lane is where its status is read and set.
    int stinger_lane(int s) { return tq_timeline_track_get_stinger(track, s)->lane_index; }
};

// The message a "/sink" event carries in its blob.
msg inner(const msg &m)
{
    // values[1] is the blob of a "/sink" event (tags "ib", sink index first); the copied event
    // must be deinitialised once decoded.
    const tq_timeline_osc_blob &b = m.values[1].b;
    tq_timeline_event e;
    EXPECT_GT(tq_timeline_event_init_osc(&e, 0, 0, b.data, (uint32_t)b.len), 0);
    msg out = decode(e);
    tq_timeline_event_deinit(&e);
    return out;
}

TEST_F(structure_fixture, StingerStartAtTenBeats)
{
    // Of the three performers, only q and r are stingers.
    ASSERT_EQ(tembric_get_num_stingers(engine.get(), id), 2);
    const int l = stinger_lane(0);
    // Only the note performer's sink is told; the stinger sinks are not.
    const int sinks = tq_timeline_context_get_num_sinks(track->context);
    ASSERT_EQ(sinks, 3);
    // Mode 0 at beat 10; offsets and durations here are in millionths of a beat.
    EXPECT_EQ(tembric_stinger_start(engine.get(), id, 0, 10000000, 0), 0);
    const std::vector<msg> in = track_input();
    ASSERT_EQ(in.size(), 4u);

    EXPECT_EQ(in[0].address, "/sink");
    EXPECT_EQ(in[0].values[0].i, 0);
    // The start reaches the sink one micro-beat before the lane starts, so a hook sees it ahead of
    // the lane's first event.
    EXPECT_EQ(in[0].offset, 9999999);
    // The duration carried is the length of q's sequence "s", two beats.
    EXPECT_EQ(in[0].duration, 2000000);
    const msg start = inner(in[0]);
    EXPECT_EQ(start.address, "/stinger/start");
    EXPECT_EQ(start.values[0].i, l);

    EXPECT_EQ(in[1].address, "/lane/status");
    EXPECT_EQ(in[1].tags, "iih");
    EXPECT_EQ(in[1].offset, 10000000);
    EXPECT_EQ(in[1].values[0].i, l);
    EXPECT_EQ(in[1].values[1].i, (int)TQ_TIMELINE_LANE_STATUS_PLAYING);
    // Only the playing status carries the third value (tags "iih"); the stopped status below is
    // sent as "ii".
    EXPECT_EQ(in[1].values[2].h, 0);

    EXPECT_EQ(in[2].address, "/lane/status");
    EXPECT_EQ(in[2].tags, "ii");
    // 10,000,000 + 2,000,000: the lane stops when its two-beat sequence ends, and the stop is told
    // to the sink at that same offset with no duration.
    EXPECT_EQ(in[2].offset, 12000000);
    EXPECT_EQ(in[2].values[1].i, (int)TQ_TIMELINE_LANE_STATUS_STOPPED);

    EXPECT_EQ(in[3].address, "/sink");
    EXPECT_EQ(in[3].offset, 12000000);
    EXPECT_EQ(in[3].duration, 0);
    EXPECT_EQ(inner(in[3]).address, "/stinger/stop");
}

TEST_F(structure_fixture, StingerModes)
{
    // Every case shares one fixture and engine; each forces the lane status first and drains the
    // queue after, so no case depends on the one before.
    struct {
        const char *what;
        int stinger;
        uint32_t lane_status;
        int mode;
        std::vector<std::string> sent;
    } cases[] = {
        {"mode 1 on a playing lane does nothing", 0, TQ_TIMELINE_LANE_STATUS_PLAYING, 1, {}},
        {"mode 1 on a stopped lane starts",
         0,
         TQ_TIMELINE_LANE_STATUS_STOPPED,
         1,
         {"/sink", "/lane/status", "/lane/status", "/sink"}},
        {"mode 2 on a playing lane stops, once", 0, TQ_TIMELINE_LANE_STATUS_PLAYING, 2, {"/sink", "/lane/status"}},
        {"mode 2 on a stopped lane starts",
         0,
         TQ_TIMELINE_LANE_STATUS_STOPPED,
         2,
         {"/sink", "/lane/status", "/lane/status", "/sink"}},
        {"mode 0 on a playing lane restarts",
         0,
         TQ_TIMELINE_LANE_STATUS_PLAYING,
         0,
         {"/sink", "/lane/status", "/lane/status", "/sink"}},
        {"a lane with nothing in the window", 1, TQ_TIMELINE_LANE_STATUS_STOPPED, 0, {}},
    };
    for (const auto &c : cases) {
        lane(stinger_lane(c.stinger))->status = c.lane_status;
        EXPECT_EQ(tembric_stinger_start(engine.get(), id, c.stinger, 4000000, c.mode), 0) << c.what;
        const std::vector<msg> in = track_input();
        EXPECT_EQ(ctx_test::addresses(in), c.sent) << c.what;
        // Mode 2 on a playing lane stops it at once: the stop goes to the sink a micro-beat before
        // beat 4, and the stopped status keeps the "iih" form here.
        if (c.mode == 2 && c.lane_status == TQ_TIMELINE_LANE_STATUS_PLAYING && in.size() == 2) {
            EXPECT_EQ(inner(in[0]).address, "/stinger/stop") << c.what;
            EXPECT_EQ(in[0].offset, 3999999) << c.what;
            EXPECT_EQ(in[0].duration, 0) << c.what;
            EXPECT_EQ(in[1].values[1].i, (int)TQ_TIMELINE_LANE_STATUS_STOPPED) << c.what;
            EXPECT_EQ(in[1].tags, "iih") << c.what;
        }
    }
    // Stinger indices past the last (2) or negative, and a stale track id, are refused; the last
    // check shows none of these calls, nor the pickup queries, queued anything.
    EXPECT_EQ(tembric_stinger_start(engine.get(), id, 2, 0, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_stinger_start(engine.get(), id, -1, 0, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_stinger_start(engine.get(), id + 1, 0, 0, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_get_stinger_pickup(engine.get(), id, 0), 0);
    EXPECT_EQ(tembric_get_stinger_pickup(engine.get(), id, 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_TRUE(track_input().empty());
}

TEST_F(structure_fixture, PartsAndBars)
{
    tembric_engine *e = engine.get();
    // Parts come from the two jump markers whose names begin "part: ".
    ASSERT_EQ(tembric_get_num_parts(e, id), 2);
    EXPECT_STREQ(tembric_get_part_name(e, id, 1), "part: verse");
    EXPECT_EQ(tembric_get_part_name(e, id, 2), nullptr);
    EXPECT_EQ(tembric_get_part_name(e, id + 1, 0), nullptr);
    EXPECT_EQ(tembric_get_part_offset(e, id, 1), 5000000);
    EXPECT_EQ(tembric_get_part_duration(e, id, 0), 4000000);
    EXPECT_EQ(tembric_get_part_offset(e, id, -1), TQ_TIMELINE_ERR_NOT_FOUND);
    ASSERT_GT(tembric_get_num_bars(e, id), 2);
    // Bars are four beats long here: bar index 1 starts at 4,000,000.
    EXPECT_EQ(tembric_get_bar_offset(e, id, 1), 4000000);
    EXPECT_EQ(tembric_get_bar_duration(e, id, 1), 4000000);
    EXPECT_EQ(tembric_get_bar_duration(e, id, tembric_get_num_bars(e, id)), TQ_TIMELINE_ERR_NOT_FOUND);

    // Stopped, then playing at a few beats, then paused.
    EXPECT_EQ(tembric_get_current_part(e, id), TQ_TIMELINE_ERR_UNSUPPORTED);
    // Current part and bar are answered only while the track plays; paused or stopped gives
    // UNSUPPORTED.
    ASSERT_EQ(tembric_set_param_int(e, id, TQ_TIMELINE_TRACK_PARAM_STATUS, TQ_TIMELINE_TRACK_STATUS_PLAYING), 0);
    struct {
        int64_t beat;
        int part;
        int bar; // bars count from 1
    } at[] = {{0, TQ_TIMELINE_ERR_NOT_FOUND, 1}, {1000000, 0, 1}, {4999999, 0, 2}, {6000000, 1, 2}, {9000000, -3, 3}};
    for (const auto &a : at) {
        lane(TQ_TIMELINE_TRANSPORT_LANE_PARTS)->clock.beat_start = a.beat;
        lane(TQ_TIMELINE_TRANSPORT_LANE_BARS)->clock.beat_start = a.beat;
        EXPECT_EQ(tembric_get_current_part(e, id), a.part) << a.beat;
        EXPECT_EQ(tembric_get_current_bar(e, id), a.bar) << a.beat;
    }
    ASSERT_EQ(tembric_set_param_int(e, id, TQ_TIMELINE_TRACK_PARAM_STATUS, TQ_TIMELINE_TRACK_STATUS_PAUSED), 0);
    EXPECT_EQ(tembric_get_current_part(e, id), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tembric_get_current_bar(e, id), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tembric_get_current_part(e, id + 1), TQ_TIMELINE_ERR_NOT_FOUND);
}

TEST_F(structure_fixture, ConversionsAtTempoAndRate)
{
    tembric_engine *e = engine.get();
    // Track -1 sets the engine's sample rate; it reaches the track's audio context, which the
    // rate-0 cases below clear directly.
    ASSERT_EQ(tembric_set_param_float(e, -1, 0, 48000.0), 0);
    // A tempo of 2,000,000 is two beats a second: one second gives 2,000,000 micro-beats, and
    // 48,000 frames at 48 kHz are that same second.
    track->context->clock.tempo = 2000000;
    struct {
        const char *what;
        double (*f)(tembric_engine *, int, double);
        double x, want, at_tempo_0, at_rate_0;
    } cases[] = {
        {"beats from time", tembric_get_beats_from_time, 1.0, 2000000.0, 0.0, 2000000.0},
        {"beats from frames", tembric_get_beats_from_frames, 48000.0, 2000000.0, 0.0, 0.0},
        {"time from beats", tembric_get_time_from_beats, 2.0, 1.0, 0.0, 1.0},
        {"time from frames", tembric_get_time_from_frames, 24000.0, 0.5, 0.5, 0.0},
        {"frames from beats", tembric_get_frames_from_beats, 2.0, 48000.0, 0.0, 0.0},
        {"frames from time", tembric_get_frames_from_time, 0.5, 24000.0, 24000.0, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(c.f(e, id, c.x), c.want) << c.what;
        // A stale id or a null engine gives -3.0 from every conversion.
        EXPECT_DOUBLE_EQ(c.f(e, id + 1, c.x), -3.0) << c.what;
        EXPECT_DOUBLE_EQ(c.f(nullptr, id, c.x), -3.0) << c.what;
    }
    // At tempo 0 every conversion through beats returns 0, never a division by zero; time and
    // frames still convert at the rate.
    track->context->clock.tempo = 0;
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(c.f(e, id, c.x), c.at_tempo_0) << c.what << " at tempo 0";
    track->context->clock.tempo = 2000000;
    // At rate 0 only the conversions through frames fall to 0.
    track->audio_context.sample_rate = 0.0;
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(c.f(e, id, c.x), c.at_rate_0) << c.what << " at rate 0";
}

TEST_F(structure_fixture, QuantisedBeatsTimesAndFrames)
{
    tembric_engine *e = engine.get();
    ASSERT_EQ(tembric_set_param_float(e, -1, 0, 48000.0), 0);
    // Half way between beats 1 and 2 at two beats a second.
    track->context->clock.beat_start = 1500000;
    track->context->clock.tempo = 2000000;
    // The next whole beat after 1,500,000 is 2,000,000; the offset is taken from that boundary, so
    // -250,000 gives 2,000,000 + 250,000.
    EXPECT_EQ(tembric_get_next_quant_beat(e, id, 1000000, 0), 2000000);
    EXPECT_EQ(tembric_get_next_quant_beat(e, id, 1000000, -250000), 2250000);
    // Along the document's tempo of two beats a second.
    EXPECT_EQ(tembric_get_next_quant_time(e, id, 1000000, 0, false), 1000000);
    EXPECT_EQ(tembric_get_next_quant_time(e, id, 1000000, 0, true), 250000);
    EXPECT_EQ(tembric_get_next_quant_frames(e, id, 1000000, 0, true), 12000);
    EXPECT_EQ(tembric_get_next_quant_frames(e, id, 1000000, 0, false), 48000);
    EXPECT_EQ(tembric_get_next_quant_beat(e, id + 1, 1, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_get_next_quant_time(e, id + 1, 1, 0, true), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_get_next_quant_frames(e, id + 1, 1, 0, true), TQ_TIMELINE_ERR_NOT_FOUND);
    track->audio_context.sample_rate = 0.0;
    EXPECT_EQ(tembric_get_next_quant_frames(e, id, 1000000, 0, true), 0);
}

TEST_F(structure_fixture, ThemeQuantTime)
{
    tembric_engine *e = engine.get();
    // Before any theme is set there is nothing to quantise against.
    EXPECT_EQ(tembric_get_theme_quant_time(e, 1000000, 0), TQ_TIMELINE_ERR_NOT_FOUND);
    const int theme = tembric_add_track_from_string(e, kDoc);
    ASSERT_EQ(tembric_set_track(e, id), 0);
    ASSERT_EQ(tembric_set_theme(e, theme), 0);
    tq_timeline_clock *clock = &tembric_find_track_(e, theme)->context->clock;
    // One beat a second, so micro-beats and microseconds match.
    clock->tempo = 1000000;
    struct {
        int64_t beat, pre_roll, quantum, offset, want;
    } cases[] = {
        {0, 0, 1000000, 0, 0},
        {250000, 0, 1000000, 0, 750000},
        {250000, 500000, 1000000, 0, 250000},
        {250000, 900000, 1000000, 0, 850000},
        {250000, 0, 1000000, -100000, 850000},
        {250000, 0, 0, 0, 0},
        {250000, 0, -4, 0, 0},
    };
    for (const auto &c : cases) {
        clock->beat_start = c.beat;
        track->pre_roll = c.pre_roll;
        EXPECT_EQ(tembric_get_theme_quant_time(e, c.quantum, c.offset), c.want)
            << c.beat << " " << c.pre_roll << " " << c.quantum << " " << c.offset;
    }
    // Outside values at the ends of their range: no overflow, a result that saturates.
    clock->tempo = INT64_MAX;
    clock->beat_start = INT64_MAX;
    track->pre_roll = INT64_MAX;
    // Each input at its largest: the result stays non-negative instead of wrapping.
    const int64_t big = tembric_get_theme_quant_time(e, INT64_MAX, INT64_MIN);
    EXPECT_GE(big, 0);
    clock->tempo = 1;
    clock->beat_start = INT64_MIN;
    track->pre_roll = INT64_MIN;
    // With the smallest beat and pre-roll, the distance saturates at INT64_MAX.
    EXPECT_EQ(tembric_get_theme_quant_time(e, INT64_MAX, INT64_MIN), INT64_MAX);
    clock->tempo = 0;
    EXPECT_EQ(tembric_get_theme_quant_time(e, 1000000, 0), 0);
}

TEST_F(structure_fixture, FadesAndTheirStop)
{
    tembric_engine *e = engine.get();
    // Fades need a current track or theme; a null engine is refused as an invalid value.
    EXPECT_EQ(tembric_track_fade(e, 0.5f, 0, 1000, true), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_theme_fade(e, 0.5f, 0, 1000, true), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_track_fade(nullptr, 0.5f, 0, 1000, true), TQ_TIMELINE_ERR_INVALID_VALUE);
    const int theme = tembric_add_track_from_string(e, kDoc);
    ASSERT_EQ(tembric_set_track(e, id), 0);
    ASSERT_EQ(tembric_set_theme(e, theme), 0);
    // Engine time now is 1,000,000 us; a stop in the past is placed from here.
    e->clock.time_start = 1000000;

    struct {
        bool theme;
        int64_t time, duration;
        bool stop;
        int32_t sent_duration;
        int64_t stop_at; // -1: no stop
    } cases[] = {
        {false, 3000000, 2000000, true, 2000000, 5000000},
        {false, 0, 2000000, true, 2000000, 3000000}, // a start in the past starts now
        {true, 3000000, 2000000, true, 2000000, 5000000},
        {false, 3000000, -5, false, 0, -1},
        {true, 3000000, 3000000000LL, false, INT32_MAX, -1},
    };
    for (const auto &c : cases) {
        const int r = c.theme ? tembric_theme_fade(e, 0.25f, c.time, c.duration, c.stop)
                              : tembric_track_fade(e, 0.25f, c.time, c.duration, c.stop);
        EXPECT_EQ(r, 0);
        const std::vector<msg> out = ctx_test::drain(&e->output_heap);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].address, c.theme ? "/audio/fade/th" : "/audio/fade/tr");
        EXPECT_EQ(out[0].tags, "fi");
        EXPECT_FLOAT_EQ(out[0].values[0].f, 0.25f);
        EXPECT_EQ(out[0].values[1].i, c.sent_duration);
        // The fade's own offset is the time given, even when it lies in the past.
        EXPECT_EQ(out[0].offset, c.time);
        EXPECT_EQ(out[0].is_theme, c.theme ? 1 : 0);
        const std::vector<msg> in = ctx_test::drain(&e->input_heap);
        if (c.stop_at < 0) {
            EXPECT_TRUE(in.empty());
            continue;
        }
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].address, "/status");
        EXPECT_EQ(in[0].str(0), c.theme ? "th" : "tr");
        EXPECT_EQ(in[0].values[1].i, (int)TQ_TIMELINE_TRACK_STATUS_STOPPED);
        EXPECT_EQ(in[0].offset, c.stop_at);
        EXPECT_EQ(in[0].is_theme, c.theme ? 1 : 0);
    }
}

TEST_F(structure_fixture, ChannelAmp)
{
    tembric_engine *e = engine.get();
    // The two channels c0 and c1 of kDoc; each starts at amplitude 1.0.
    ASSERT_EQ(track->audio_context.channel_count, 2);
    double amp = 0.0;
    EXPECT_EQ(tembric_get_channel_amp(e, id, 1, &amp), 0);
    EXPECT_DOUBLE_EQ(amp, 1.0);
    // Indices are checked on both get and set, including INT_MIN.
    for (int bad : {-1, 2, INT_MIN}) {
        EXPECT_EQ(tembric_get_channel_amp(e, id, bad, &amp), TQ_TIMELINE_ERR_NOT_FOUND) << bad;
        EXPECT_EQ(tembric_set_channel_amp(e, id, bad, 0.5), TQ_TIMELINE_ERR_NOT_FOUND) << bad;
    }
    EXPECT_EQ(tembric_set_channel_amp(e, id + 1, 0, 0.5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_set_channel_amp(nullptr, id, 0, 0.5), TQ_TIMELINE_ERR_INVALID_VALUE);
    // A track in no role plays nowhere: nothing is sent for it.
    EXPECT_EQ(tembric_set_channel_amp(e, id, 1, 0.5), 0);
    EXPECT_TRUE(ctx_test::drain(&e->output_heap).empty());

    // The channel index is checked against the track it applies to: the theme has one
    // channel, the current track two.
    const int theme = tembric_add_track_from_string(
        e, "{\"name\": \"th\", \"sequences\": [], \"audio\": {\"channels\": [{\"id\": \"c0\"}]}}");
    ASSERT_GE(theme, 0);
    ASSERT_EQ(tembric_set_track(e, id), 0);
    ASSERT_EQ(tembric_set_theme(e, theme), 0);
    // Index 1 is valid for the current track but not for the one-channel theme, and nothing is
    // sent for the refused call.
    EXPECT_EQ(tembric_set_channel_amp(e, theme, 1, 0.5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_TRUE(ctx_test::drain(&e->output_heap).empty());
    EXPECT_EQ(tembric_set_channel_amp(e, id, 1, 0.5), 0);
    EXPECT_EQ(tembric_set_channel_amp(e, theme, 0, 2.0), 0);
    const std::vector<msg> out = ctx_test::drain(&e->output_heap);
    ASSERT_EQ(out.size(), 2u);
    for (const msg &m : out) {
        EXPECT_EQ(m.address, "/audio/ch/amp");
        EXPECT_EQ(m.tags, "if");
        EXPECT_EQ(m.offset, 0);
        // Each message carries the channel index then the amplitude at offset 0; is_theme tells
        // the theme's channel 0 at 2.0 from the track's channel 1 at 0.5.
        EXPECT_EQ(m.values[0].i, m.is_theme ? 0 : 1);
        EXPECT_FLOAT_EQ(m.values[1].f, m.is_theme ? 2.0f : 0.5f);
    }
    EXPECT_NE(out[0].is_theme, out[1].is_theme);
}

} // namespace
