// What a listener hears when a lane or a track stops playing while its notes sound: every
// note ends, whichever way the status changed, and nothing of the old run plays after a
// restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "foundation/status.h"
#include "support.h"
#include "timeline/lane.h"

namespace {

using ctx_test::vi;
using ctx_test::vs;
using engine_test::engine_ptr;

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kLane = TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES; // the performer's lane

const bool quiet = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR), true);

// An engine playing a track of one long note (8 s) on a square-wave sampler.
struct playing_track {
    engine_ptr e{tembric_new()};
    int id = -1;
    std::vector<float> l = std::vector<float>(kBlock), r = std::vector<float>(kBlock);

    playing_track()
    {
        tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, kRate);
        tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, kBlock);
        id = engine_test::add_with_kit(e.get(), engine_test::note_doc({{0, 8000000}}));
        engine_test::play_as_track(e.get(), id);
    }
    tq_timeline_track *track() const { return e->track; }
    // Steps and renders blocks; the peak of what they sounded.
    float peak_over(int blocks)
    {
        float peak = 0.0f;
        for (int k = 0; k < blocks; ++k) {
            tembric_process(e.get(), -1);
            float *bufs[2] = {l.data(), r.data()};
            EXPECT_EQ(tembric_render_planar(e.get(), kBlock, 2, bufs, kRate), 0);
            for (float v : l)
                peak = std::max(peak, std::fabs(v));
        }
        return peak;
    }
    // Pushes a message into the track now.
    void push(const char *address, const char *tags, const std::vector<tq_timeline_osc_value> &values)
    {
        const std::vector<uint8_t> bytes = ctx_test::osc_bytes(address, tags, values);
        ASSERT_EQ(tembric_event_push(e.get(), id, 0, reinterpret_cast<const char *>(bytes.data()), (int)bytes.size()),
                  (int)bytes.size());
    }
};

// However a playing lane is muted or stopped, its notes end: a "/param" message or a direct
// parameter change (as a script's R.set_lane_param makes) as well as "/lane/status".
TEST(LaneStatus, LeavingPlayingEndsTheLanesNotes)
{
    const struct {
        const char *what;
        int status;
        int how; // 0 "/param", 1 the lane's parameter, 2 "/lane/status", 3 as 1 while paused
    } cases[] = {
        {"muted by /param", TQ_TIMELINE_LANE_STATUS_MUTED, 0},
        {"stopped by /param", TQ_TIMELINE_LANE_STATUS_STOPPED, 0},
        {"muted through its parameter", TQ_TIMELINE_LANE_STATUS_MUTED, 1},
        {"stopped through its parameter", TQ_TIMELINE_LANE_STATUS_STOPPED, 1},
        {"muted by /lane/status", TQ_TIMELINE_LANE_STATUS_MUTED, 2},
        {"muted through its parameter while the track is paused", TQ_TIMELINE_LANE_STATUS_MUTED, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        playing_track t;
        ASSERT_GT(t.peak_over(40), 0.1f);
        if (c.how == 0) {
            t.push("/param", "sisi", {vs("lane"), vi(kLane), vs("status"), vi(c.status)});
        } else if (c.how == 1 || c.how == 3) {
            const int track_status = tembric_find_param(t.e.get(), t.id, "status");
            if (c.how == 3) {
                ASSERT_EQ(tembric_set_param_int(t.e.get(), t.id, track_status, TQ_TIMELINE_TRACK_STATUS_PAUSED), 0);
            }
            tq_timeline_lane *lane = tq_timeline_context_get_lane(t.track()->context, kLane);
            ASSERT_NE(lane, nullptr);
            const int status = tq_timeline_component_find_param(&lane->component, "status", 6);
            ASSERT_EQ(tq_timeline_component_set_param_int(&lane->component, status, c.status), 0);
            if (c.how == 3) {
                EXPECT_EQ(t.peak_over(4), 0.0f) << "paused";
                ASSERT_EQ(tembric_set_param_int(t.e.get(), t.id, track_status, TQ_TIMELINE_TRACK_STATUS_PLAYING), 0);
            }
        } else {
            t.push("/lane/status", "ii", {vi(kLane), vi(c.status)});
        }
        // The note-offs reach the renderer after the lookahead; the default release is short.
        t.peak_over(40);
        EXPECT_EQ(t.peak_over(20), 0.0f) << "a note of the lane kept sounding";
        EXPECT_EQ(tq_timeline_context_get_lane(t.track()->context, kLane)->status, (uint32_t)c.status);
    }
}

// Setting a lane that plays to playing again, as a script that sets the status on every
// change of a control does, leaves its notes sounding.
TEST(LaneStatus, PlayingAgainLeavesTheNotesSounding)
{
    playing_track t;
    ASSERT_GT(t.peak_over(40), 0.1f);
    t.push("/param", "sisi", {vs("lane"), vi(kLane), vs("status"), vi(TQ_TIMELINE_LANE_STATUS_PLAYING)});
    t.peak_over(40);
    EXPECT_GT(t.peak_over(20), 0.1f);
}

// The host's events after a track stops and starts again hold nothing of the old run: the
// notes the stop ended are not ended a second time when it plays again, before its first
// notes.
TEST(TrackStatus, RestartPlaysNothingOfTheOldRun)
{
    playing_track t;
    ASSERT_GT(t.peak_over(40), 0.1f);
    const int status = tembric_find_param(t.e.get(), t.id, "status");
    ASSERT_GE(status, 0);
    ASSERT_EQ(tembric_set_param_int(t.e.get(), t.id, status, 0), 0);
    t.peak_over(40);
    EXPECT_EQ(t.peak_over(20), 0.0f) << "a note of the stopped track kept sounding";
    engine_test::drain_queue(&t.e->process_queue);
    ASSERT_EQ(tembric_set_param_int(t.e.get(), t.id, status, 1), 0);
    t.peak_over(4);
    std::vector<std::string> notes;
    for (const auto &m : engine_test::drain_queue(&t.e->process_queue))
        if (m.address == "/noteon" || m.address == "/noteof")
            notes.push_back(m.address);
    EXPECT_EQ(notes, std::vector<std::string>{"/noteon"});
    EXPECT_GT(t.peak_over(20), 0.1f);
}

} // namespace
