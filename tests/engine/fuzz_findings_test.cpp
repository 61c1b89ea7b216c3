// Documents the whole-engine fuzzer found faults with, each played as the fuzzer plays it.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/log.h"
#include "timeline/lane.h"

namespace {

using engine_test::engine_ptr;

const bool quiet = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE), true);

int bar_events(const tq_timeline_track *t)
{
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(t->context, TQ_TIMELINE_TRANSPORT_LANE_BARS);
    return lane && lane->sequence ? lane->sequence->num_events : 0;
}

// A sequence lasting near the largest microbeat count: the bars generated over it (and the
// "/bar" event of each of their beats) stop after about 9 hours at 120 beats a minute, so
// the document loads in a moment instead of taking seconds and a gigabyte for its bars.
TEST(FuzzFindings, HugeDurationBarsStayBounded)
{
    // The reader's test document of huge numbers: its bars have the default four beats.
    const char doc[] = R"({"pre_roll": 1e300, "sequences": [{"offset": 9e18, "duration": 9e18,
        "items": [{"type": "midi_note", "velocity": -1e300, "pitch": 1e20, "offset": -1e300}]}],
        "tempi": [[-1e300, 1e300], [1e300, -1e300]], "roots": [[0, 1e300]]})";
    engine_ptr e{tembric_new()};
    const int id = tembric_add_track_from_string(e.get(), doc);
    ASSERT_GE(id, 0);
    EXPECT_EQ(tembric_get_num_bars(e.get(), id), 16384);
    EXPECT_EQ(bar_events(tembric_find_track_(e.get(), id)), 4 * 16384);
    // It still plays and leaves.
    ASSERT_TRUE(engine_test::play_as_track(e.get(), id));
    std::vector<float> out(2 * 2048);
    for (int k = 0; k < 4; ++k) {
        tembric_process(e.get(), -1);
        EXPECT_EQ(tembric_render_interleaved(e.get(), 2048, 2, out.data(), 44100.0), 0);
    }
    EXPECT_EQ(tembric_remove_track(e.get(), id), 0);
}

// A host may set the pre-roll parameter to any integer and read it back as set; starting the
// track then must not negate INT64_MIN (the undefined-behaviour sanitizer stops there).
TEST(FuzzFindings, ExtremePreRollParameterStarts)
{
    engine_ptr e{tembric_new()};
    const int id = tembric_add_track_from_string(e.get(), R"({"tempi": [[0, 1000000]]})");
    ASSERT_GE(id, 0);
    ASSERT_EQ(tembric_set_track(e.get(), id), 0);
    const int index = tembric_find_param(e.get(), id, "pre_roll");
    ASSERT_GE(index, 0);
    for (const int64_t v : {INT64_MIN, INT64_MAX, int64_t{-1}}) {
        ASSERT_EQ(tembric_set_param_int(e.get(), id, index, v), 0);
        int64_t back = 0;
        ASSERT_EQ(tembric_get_param_int(e.get(), id, index, &back), 0);
        EXPECT_EQ(back, v);
        tembric_start(e.get());
        EXPECT_EQ(tembric_process(e.get(), -1), 0);
        tembric_reset(e.get());
    }
}

} // namespace
