/*
 * Tests a musical clock that turns a rising system time, in microseconds, into a time window and a
 * beat window on each update, and the free conversions between time, beats and audio frames. Each
 * update starts the new windows where the last ones ended. It then finds the bar, the position in
 * that bar and the phase from where the beat window starts. A bar length set between updates waits
 * for the next bar line. Tempo counts microbeats per second, so a tempo of one BEAT is 60 BPM, and
 * results that would overflow 64 bits saturate.
 */
#include "timeline/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "foundation/status.h"

namespace {

// One beat in microbeats; every beat position, bar length and tempo below is in these units.
constexpr int64_t BEAT = 1000000;

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tq_timeline_clock_init(&c);
        // Starting at system time 0 makes the first update's time window begin at 0.
        tq_timeline_clock_start(&c, 0);
    }
    tq_timeline_clock c;
};

TEST_F(ClockTest, UpdateSequence)
{
    EXPECT_EQ(c.tempo, BEAT);
    EXPECT_EQ(tq_timeline_clock_get_beats_per_bar(&c), 4 * BEAT);

    // At the default 60 BPM one second of time is one beat, so the beat window runs from 0 to
    // BEAT.
    tq_timeline_clock_update(&c, 1000000);
    EXPECT_EQ(tq_timeline_clock_get_time_start(&c), 0);
    EXPECT_EQ(tq_timeline_clock_get_time_end(&c), 1000000);
    EXPECT_EQ(tq_timeline_clock_get_beat_start(&c), 0);
    EXPECT_EQ(tq_timeline_clock_get_beat_end(&c), BEAT);
    EXPECT_EQ(c.bar, 0);
    EXPECT_EQ(c.beat_in_bar, 0);
    EXPECT_EQ(c.phase, 0);

    // Bar and phase follow the window's start, not its end: beat_start BEAT is a quarter into the
    // 4-beat bar, so phase is BEAT * BEAT / (4 * BEAT) = 250000.
    tq_timeline_clock_update(&c, 4500000);
    EXPECT_EQ(c.beat_start, BEAT);
    EXPECT_EQ(c.beat_end, 4500000);
    EXPECT_EQ(tq_timeline_clock_get_beat_delta(&c), 3500000);
    EXPECT_EQ(c.bar, 0);
    EXPECT_EQ(c.phase, 250000);

    // beat_start 4500000 lies in bar 1, which began at 4 * BEAT; being 500000 into it gives a
    // phase of 500000 * BEAT / (4 * BEAT) = 125000.
    tq_timeline_clock_update(&c, 5000000);
    EXPECT_EQ(c.beat_start, 4500000);
    EXPECT_EQ(tq_timeline_clock_get_bar(&c), 1);
    EXPECT_EQ(tq_timeline_clock_get_bar_start_beat(&c), 4 * BEAT);
    EXPECT_EQ(c.beat_in_bar, 500000);
    EXPECT_EQ(c.phase, 125000);

    // The same time again: an empty time window, the beat window stays.
    tq_timeline_clock_update(&c, 5000000);
    EXPECT_EQ(tq_timeline_clock_get_time_delta(&c), 0);
    EXPECT_EQ(c.time_start, c.time_end);
    EXPECT_EQ(c.beat_start, 4500000);
    EXPECT_EQ(c.beat_delta, 500000);
    // Time going backwards changes nothing either.
    tq_timeline_clock_update(&c, 10);
    // The earlier time is not taken: system_time and the beat window stay as the previous update
    // left them.
    EXPECT_EQ(c.system_time, 5000000);
    EXPECT_EQ(c.beat_start, 4500000);
}

TEST_F(ClockTest, PendingBarLengthTakesOverAtBarLine)
{
    tq_timeline_clock_update(&c, 1000000);
    EXPECT_EQ(tq_timeline_clock_set_beats_per_bar(&c, 3 * BEAT), 0);
    // The new length only waits: the bar in progress keeps 4 beats until a window starts past its
    // end.
    EXPECT_EQ(tq_timeline_clock_get_beats_per_bar(&c), 4 * BEAT); // bar 0 keeps its length
    tq_timeline_clock_update(&c, 5000000);                        // beat_start 1
    // The line at beat 4 is found with the old length, and the new length of 3 holds only from
    // there, so the next line falls at 7.
    tq_timeline_clock_update(&c, 6000000);                        // beat_start 5: bar 1 began at 4
    EXPECT_EQ(c.bar, 1);
    EXPECT_EQ(c.bar_start_beat, 4 * BEAT);
    EXPECT_EQ(tq_timeline_clock_get_beats_per_bar(&c), 3 * BEAT);
    // This getter rounds beat_start 5 up to a multiple of 3 counted from beat 0, which gives 6,
    // not the line at 7 that the bar count uses.
    EXPECT_EQ(tq_timeline_clock_get_next_bar_start_beat(&c), 6 * BEAT); // multiples from beat 0
    tq_timeline_clock_update(&c, 7000000);                              // beat_start 6
    tq_timeline_clock_update(&c, 8000000);                              // beat_start 7: bar 2 at 7
    EXPECT_EQ(c.bar, 2);
    EXPECT_EQ(c.bar_start_beat, 7 * BEAT);
    // beat_start 7 is exactly on the new bar line, so the phase restarts at 0.
    EXPECT_EQ(c.phase, 0);

    // Lengths of 0 or below are refused and the pending one stays.
    EXPECT_EQ(tq_timeline_clock_set_beats_per_bar(&c, 0), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_clock_set_beats_per_bar(&c, -BEAT), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(c.new_beats_per_bar, 3 * BEAT);
}

TEST_F(ClockTest, SeveralBarsInOneUpdate)
{
    tq_timeline_clock_update(&c, 10000000);
    tq_timeline_clock_update(&c, 10000001);
    // A single update from beat 0 to beat 10 crosses the lines at 4 and 8: bar 2, 2 beats in,
    // phase 2 * BEAT * BEAT / (4 * BEAT) = 500000.
    EXPECT_EQ(c.beat_start, 10 * BEAT);
    EXPECT_EQ(c.bar, 2);
    EXPECT_EQ(c.bar_start_beat, 8 * BEAT);
    EXPECT_EQ(c.beat_in_bar, 2 * BEAT);
    EXPECT_EQ(c.phase, 500000);

    // A huge jump with a one-microbeat bar: computed in one step, not one per bar.
    tq_timeline_clock_init(&c);
    ASSERT_EQ(tq_timeline_clock_set_beats_per_bar(&c, 1), 0);
    tq_timeline_clock_start(&c, 0);
    const int64_t far = 4000000000000000000LL;
    // The second update puts beat_start at far, and with bars one microbeat long the bar number
    // equals that beat.
    tq_timeline_clock_update(&c, far);
    tq_timeline_clock_update(&c, far + 1);
    EXPECT_EQ(c.beat_start, far);
    EXPECT_EQ(c.bar, far);
    EXPECT_EQ(c.bar_start_beat, far);
    EXPECT_EQ(c.beat_in_bar, 0);

    // Old length for the first line crossed, new length for the following ones.
    tq_timeline_clock_init(&c);
    tq_timeline_clock_start(&c, 0);
    tq_timeline_clock_update(&c, 1);
    tq_timeline_clock_set_beats_per_bar(&c, 2 * BEAT);
    tq_timeline_clock_update(&c, 9 * BEAT + 1); // beat window starts at 1 microbeat
    tq_timeline_clock_update(&c, 9 * BEAT + 2); // beat_start 9: lines at 4, 6, 8
    // The first line, at 4, is found with the old 4-beat length and the next two with the new
    // 2-beat one; beat 9 is one beat into a 2-beat bar, so phase is 500000.
    EXPECT_EQ(c.bar, 3);
    EXPECT_EQ(c.bar_start_beat, 8 * BEAT);
    EXPECT_EQ(c.phase, 500000);
}

TEST_F(ClockTest, BarLineAndNegativeBeats)
{
    // A window that starts exactly on the bar line takes the pending length at once.
    tq_timeline_clock_set_tempo(&c, 0);
    ASSERT_EQ(tq_timeline_clock_set_beats_per_bar(&c, 3 * BEAT), 0);
    tq_timeline_clock_update(&c, 1000);
    // With tempo 0 the beat window stays at beat 0, which is bar 0's own line, so the waiting
    // 3-beat length applies on this first update.
    EXPECT_EQ(c.beat_start, 0);
    EXPECT_EQ(tq_timeline_clock_get_beats_per_bar(&c), 3 * BEAT);

    // A window that starts before its bar (the beats were moved back) counts no bar and gives
    // a phase of 0 or below.
    tq_timeline_clock_set_tempo(&c, BEAT);
    // Fields are written directly to make a bar that starts at beat 6 while the next window starts
    // at beat 5.
    c.bar = 2;
    c.bar_start_beat = 6 * BEAT;
    c.beat_end = 5 * BEAT;
    tq_timeline_clock_update(&c, 2000);
    EXPECT_EQ(c.bar, 2);
    EXPECT_EQ(c.bar_start_beat, 6 * BEAT);
    EXPECT_EQ(c.beat_in_bar, -BEAT);
    // beat_in_bar is 5 - 6 = -1 beat, and -BEAT * BEAT / (3 * BEAT) truncates toward zero to
    // -333333.
    EXPECT_EQ(c.phase, -333333);
}

TEST_F(ClockTest, TempoRulesAndBpm)
{
    tq_timeline_clock_update(&c, 2000000);
    // A negative tempo is stored as 0, which freezes the beats: the next update leaves beat_start
    // and beat_end at 2 beats.
    tq_timeline_clock_set_tempo(&c, -5);
    EXPECT_EQ(tq_timeline_clock_get_tempo(&c), 0);
    tq_timeline_clock_update(&c, 3000000);
    EXPECT_EQ(c.beat_start, 2 * BEAT);
    EXPECT_EQ(c.beat_delta, 0);
    EXPECT_EQ(c.beat_end, 2 * BEAT);

    // The pairs show BPM as tempo / BEAT * 60 rounded to three decimals: 1234567 gives 74.07402,
    // expected as 74.074, and 666666 gives 39.99996, expected as 40.0.
    const std::pair<int64_t, double> bpm[] = {{2000000, 120.0}, {1234567, 74.074}, {666666, 40.0}, {BEAT, 60.0}};
    for (auto [tempo, expected] : bpm) {
        tq_timeline_clock_set_tempo(&c, tempo);
        EXPECT_DOUBLE_EQ(tq_timeline_clock_get_tempo_bpm(&c), expected) << tempo;
    }

    EXPECT_EQ(tq_timeline_clock_set_tempo_bpm(&c, 90.0), 0);
    // 90 BPM is 1.5 beats a second, hence tempo 1500000.
    EXPECT_EQ(c.tempo, 1500000);
    EXPECT_EQ(tq_timeline_clock_set_tempo_bpm(&c, NAN), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tq_timeline_clock_set_tempo_bpm(&c, INFINITY), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(c.tempo, 1500000);
    // BPM out of range is clamped, not refused: -30 gives 0 and 1e300 gives INT64_MAX, while NaN
    // and infinity return an error and keep the tempo.
    EXPECT_EQ(tq_timeline_clock_set_tempo_bpm(&c, -30.0), 0);
    EXPECT_EQ(c.tempo, 0);
    EXPECT_EQ(tq_timeline_clock_set_tempo_bpm(&c, 1e300), 0);
    EXPECT_EQ(c.tempo, INT64_MAX);
    // An enormous tempo saturates the beat window instead of overflowing.
    tq_timeline_clock_update(&c, 4000000);
    EXPECT_EQ(c.beat_end, INT64_MAX);

    // Recomputes the beat window from the last time window (3 s to 4 s) at the current tempo; at
    // INT64_MAX the end stays saturated.
    tq_timeline_clock_update_beats_delta(&c);
    EXPECT_EQ(c.beat_end, INT64_MAX);
    tq_timeline_clock_set_tempo(&c, 2 * BEAT);
    c.beat_start = 0;
    tq_timeline_clock_update_beats_delta(&c);
    // With beat_start put back to 0, that one second at tempo 2 * BEAT gives a delta and an end of
    // 2 * BEAT.
    EXPECT_EQ(c.beat_delta, 2 * BEAT); // time_delta 1 s at 120 BPM
    EXPECT_EQ(tq_timeline_clock_get_beat_end(&c), 2 * BEAT);
}

TEST_F(ClockTest, Quantisation)
{
    struct {
        int64_t beat_start, quant, offset, expected;
    } cases[] = {
        {2500000, BEAT, 0, 3000000},
        {3000000, BEAT, 0, 3000000},
        {2500000, BEAT, -2000000, 5000000},
        {2500000, 0, 7, 2500007},
        {2500000, -BEAT, -7, 2500007},
        {2500000, BEAT, 250000, 3250000}, // grid shifted by a quarter beat
        {2100000, BEAT, 250000, 2250000},
        {-5, 4, 3, -1}, // the grid point below f is not considered
        {-4000000, BEAT, 0, -4000000},
        {-2500000, BEAT, 0, -2000000},
        {INT64_MAX - 1, BEAT, INT64_MIN, INT64_MAX}, // saturates instead of overflowing
    };
    // A beat already on the grid is returned as it is (3000000). With the quarter-beat offset the
    // grid points are 2250000, 3250000 and so on: 2100000 stops at 2250000, while 2500000 passes
    // it and gets 3250000. The last row expects INT64_MAX, not a wrapped value.
    for (const auto &q : cases) {
        c.beat_start = q.beat_start;
        EXPECT_EQ(tq_timeline_clock_get_next_quant_beat(&c, q.quant, q.offset), q.expected)
            << q.beat_start << " " << q.quant << " " << q.offset;
    }

    // Rounds beat_start up to a multiple of the 4-beat bar counted from beat 0, so -1 gives 0 and
    // -5 beats gives -4 beats.
    const std::pair<int64_t, int64_t> bars[] = {{-1, 0}, {4 * BEAT, 4 * BEAT}, {1, 4 * BEAT}, {-5 * BEAT, -4 * BEAT}};
    for (auto [beat, next] : bars) {
        c.beat_start = beat;
        EXPECT_EQ(tq_timeline_clock_get_next_bar_start_beat(&c), next) << beat;
    }

    c.bar = 3;
    c.phase = 7;
    c.bar_start_beat = 9;
    c.beat_in_bar = 2;
    // reset_bar clears bar, phase, bar_start_beat and beat_in_bar; the check adds the four fields
    // and expects 0.
    tq_timeline_clock_reset_bar(&c);
    EXPECT_EQ(c.bar + c.phase + c.bar_start_beat + c.beat_in_bar, 0);
}

TEST(Conversions, ZeroRulesTruncationAndRange)
{
    // Time is in microseconds and tempo in microbeats per second, so 1500000 at tempo 2000000 is
    // 3000000 microbeats. The *_for_* helpers take the tempo first. A tempo or rate of 0, or a
    // negative rate, yields 0. samples_for_offset(1, 3, 44100) truncates twice: 333333
    // microseconds, then 14699.98 frames kept as 14699. In the last row the frames-to-time product
    // passes 64 bits although the result fits.
    struct {
        const char *what;
        int64_t got, expected;
    } cases[] = {
        {"beats_from_time", tq_timeline_get_beats_from_time(1500000, 2000000), 3000000},
        {"beats_from_time tempo 0", tq_timeline_get_beats_from_time(1500000, 0), 0},
        {"time_from_beats", tq_timeline_get_time_from_beats(3000000, 2000000), 1500000},
        {"time_from_beats tempo 0", tq_timeline_get_time_from_beats(3000000, 0), 0},
        {"frames_from_time", tq_timeline_get_frames_from_time(1000000, 44100), 44100},
        {"frames_from_time truncates", tq_timeline_get_frames_from_time(-1, 44100), 0},
        {"frames_from_time rate 0", tq_timeline_get_frames_from_time(1000000, 0), 0},
        {"time_from_frames", tq_timeline_get_time_from_frames(22050, 44100), 500000},
        {"time_from_frames negative rate", tq_timeline_get_time_from_frames(22050, -1), 0},
        {"frames_from_beats", tq_timeline_get_frames_from_beats(BEAT, 2000000, 48000), 24000},
        {"frames_from_beats tempo 0", tq_timeline_get_frames_from_beats(BEAT, 0, 48000), 0},
        {"frames_from_beats rate 0", tq_timeline_get_frames_from_beats(BEAT, BEAT, 0), 0},
        {"beats_from_frames", tq_timeline_get_beats_from_frames(48000, 48000, 2000000), 2000000},
        {"beats_from_frames rate 0", tq_timeline_get_beats_from_frames(48000, 0, BEAT), 0},
        {"beats_for_time negative tempo", tq_timeline_get_beats_for_time(BEAT, -BEAT), -BEAT},
        {"time_for_beats", tq_timeline_get_time_for_beats(2000000, BEAT), 500000},
        {"time_for_beats tempo 0", tq_timeline_get_time_for_beats(0, BEAT), 0},
        {"samples_for_offset truncates twice", tq_timeline_get_samples_for_offset(1, 3, 44100), 14699},
        {"samples_for_offset tempo 0", tq_timeline_get_samples_for_offset(BEAT, 0, 44100), 0},
        // Products beyond 64 bits are formed in 128 and saturate.
        {"large product", tq_timeline_get_time_from_beats(INT64_MAX / 2, 1000), INT64_MAX},
        {"large negative", tq_timeline_get_beats_from_time(INT64_MIN, 2000000), INT64_MIN},
        {"exact in 128 bits", tq_timeline_get_time_from_frames(INT64_MAX / 1000000 * 48000, 48000),
         INT64_MAX / 1000000 * 1000000},
    };
    // The message names the row that failed.
    for (const auto &k : cases)
        EXPECT_EQ(k.got, k.expected) << k.what;
}

TEST(ClockDump, Layout)
{
    tq_timeline_clock c;
    tq_timeline_clock_init(&c);
    // Started at 2000000000 microseconds, which the dump also prints as 2.000000 seconds; the
    // windows stay at 0 because no update ran.
    tq_timeline_clock_start(&c, 2000000000);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    tq_timeline_clock_debug_dump(&c, f, 1);
    tq_timeline_clock_debug_dump(&c, f, -3);
    const long n = ftell(f);
    rewind(f);
    std::string text((size_t)n, '\0');
    ASSERT_EQ(fread(text.data(), 1, (size_t)n, f), (size_t)n);
    fclose(f);
    char head[64];
    snprintf(head, sizeof head, "  <clock(%p) system_time=2000000000 (2.000000)>\n", (void *)&c);
    const std::string expected_one =
        std::string(head) + "    <time start=0 end=0 delta=0>\n" + "    <beats start=0 end=0 delta=0>\n" +
        "    <meter tempo=1000000 beats_per_bar=4000000 new_beats_per_bar=4000000 bar=0 phase=0 "
        "bar_start_beat=0 beat_in_bar=0>\n" +
        " </clock>\n";
    ASSERT_GE(text.size(), expected_one.size());
    EXPECT_EQ(text.substr(0, expected_one.size()), expected_one);
    const std::string rest = text.substr(expected_one.size());
    // An indent of 1 gives the header two spaces, the inner lines four and the closing tag one; a
    // negative indent puts none before the header.
    EXPECT_EQ(rest.rfind("<clock(", 0), 0u); // no indent for a negative one
    EXPECT_EQ(rest.substr(rest.size() - 9), "</clock>\n");
}

} // namespace
