/*
 * Tests the tq_envelope breakpoint envelope through its C interface: reading and writing the point
 * text, setting points in frames or microseconds, and rendering levels into buffers. Each test
 * builds an Env, which initialises the envelope for a sample rate and point capacity and
 * deinitialises it on scope exit. The render tests follow the order the envelope needs. Points are
 * set first. Then trigger starts the envelope, optionally after a delay, and render fills blocks
 * and returns the last level it reached. Release ends a sustain hold. Wherever the envelope is not
 * running, render writes the fill value it is given.
 */
#include "audio/envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace {

struct Env {
    tq_envelope e;
    // Capacity limits how many points set, append and the text reader may keep; the defaults give
    // 16 points at 48 kHz, where 10000 us is 480 frames.
    explicit Env(double rate = 48000.0, int capacity = 16) { EXPECT_EQ(tq_envelope_init(&e, capacity, rate), 0); }
    ~Env() { tq_envelope_deinit(&e); }
    int set(const std::string &t) { return tq_envelope_set_str(&e, t.data(), (int)t.size()); }
    std::vector<float> render(int n, float fill = -1.0f)
    {
        std::vector<float> out((size_t)n);
        tq_envelope_render(&e, n, out.data(), fill);
        return out;
    }
    std::string text() const
    {
        char buf[512];
        tq_envelope_get_str(&e, buf, sizeof buf);
        return buf;
    }
};

// result is what set_str returns; count and sustain are the state after it; each expected point is
// {time in us, frame, value}.
struct TextCase {
    std::string text;
    int result;
    int count;
    int sustain;
    std::vector<tq_envelope_point> points; // checked when not empty
};

TEST(EnvelopeText, ReadsPointsAndReportsErrors)
{
    std::string seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen += "10:0.5 ";
    // Each distance becomes whole frames on its own, and the time is then recomputed from the
    // frame. For example, 10 us is 0.48 frames, so "10:1.0" lands at frame 0 and time 0. A
    // rejected text keeps the points read before the error: the comma case keeps one point, and so
    // does "0:1 S". Trailing whitespace counts as read, which gives 20 for the third case.
    const std::vector<TextCase> cases = {
        {"0:0.0 10000:1.0", 15, 2, -1, {{0, 0, 0.0f}, {10000, 480, 1.0f}}},
        {"0:0.0S10000:1.0", 15, 2, 1, {{0, 0, 0.0f}, {10000, 480, 1.0f}}},
        {"s0:0.5\t\n 1000:0.25  ", 20, 2, 0, {{0, 0, 0.5f}, {1000, 48, 0.25f}}},
        {"10:1.0,20:0.5", -1, 1, -1, {{0, 0, 1.0f}}},
        {"", 0, 0, -1, {}},
        {"5 :1", TQ_TIMELINE_ERR_GENERIC, 0, -1, {}},
        {"5:", TQ_TIMELINE_ERR_GENERIC, 0, -1, {}},
        {"S", TQ_TIMELINE_ERR_GENERIC, 0, -1, {}},
        {"0:1 S", TQ_TIMELINE_ERR_GENERIC, 1, -1, {}},
        {"-100:0.5", 8, 1, -1, {{0, 0, 0.5f}}},
        // Distances accumulate; 15 us is not a whole frame at 48 kHz, so times are whole frames.
        {"100:1 15:0", 10, 2, -1, {{83, 4, 1.0f}, {83, 4, 0.0f}}},
        {seventeen, TQ_TIMELINE_ERR_FULL, 16, -1, {}},
    };
    for (const TextCase &tc : cases) {
        SCOPED_TRACE(tc.text);
        Env env;
        env.set("S0:1 10:2"); // an earlier sustain point must not survive a new text
        EXPECT_EQ(env.set(tc.text), tc.result);
        EXPECT_EQ(env.e.count, tc.count);
        EXPECT_EQ(env.e.sustain, tc.sustain);
        EXPECT_FALSE(tq_envelope_is_active(&env.e));
        for (size_t i = 0; i < tc.points.size(); ++i) {
            EXPECT_EQ(env.e.points[i].time, tc.points[i].time) << i;
            EXPECT_EQ(env.e.points[i].frame, tc.points[i].frame) << i;
            EXPECT_FLOAT_EQ(env.e.points[i].value, tc.points[i].value) << i;
        }
    }
}

TEST(EnvelopeText, StopsAtNulInsideLength)
{
    Env env;
    const char text[] = "0:0.5\0 10:1";
    // The length covers both halves, but reading stops at the NUL, so 5 characters and one point
    // are reported.
    EXPECT_EQ(tq_envelope_set_str(&env.e, text, (int)sizeof text - 1), 5);
    EXPECT_EQ(env.e.count, 1);
}

TEST(EnvelopeText, WritesMeasuresAndTruncates)
{
    Env env;
    EXPECT_EQ(tq_envelope_get_str(&env.e, nullptr, 0), 0);
    ASSERT_EQ(env.set("0:0.0S10000:1.0"), 15);
    // Values are written with three decimals and distances in microseconds, and S marks the
    // sustain point.
    EXPECT_EQ(env.text(), "0:0.000 S10000:1.000");
    const int full = (int)env.text().size();
    // A null buffer of size 0 only measures, returning at least the full length.
    EXPECT_GE(tq_envelope_get_str(&env.e, nullptr, 0), full);

    // A text that does not fit fills the buffer up to size - 1 and ends there.
    char small[12];
    memset(small, 'x', sizeof small);
    const int n = tq_envelope_get_str(&env.e, small, sizeof small);
    EXPECT_GE(n, full);
    // Eleven characters plus the terminator fill the 12 bytes, while the return still reports the
    // full length.
    EXPECT_STREQ(small, "0:0.000 S10");
    char one[1] = {'x'};
    EXPECT_GE(tq_envelope_get_str(&env.e, one, 1), full);
    EXPECT_EQ(one[0], '\0');

    // What is written reads back to the same points.
    Env again;
    const std::string t = env.text();
    EXPECT_EQ(again.set(t), (int)t.size());
    EXPECT_EQ(again.text(), t);
}

TEST(EnvelopeRender, FourFrameFade)
{
    Env env;
    ASSERT_EQ(tq_envelope_set_fade(&env.e, 4, 1.0f, 0.0f), 0);
    // Four frames at 48 kHz are 83.3 us, stored as 83.
    EXPECT_EQ(env.e.points[1].time, 83);
    ASSERT_TRUE(tq_envelope_trigger(&env.e, 0, false));
    std::vector<float> out(8);
    // The fill value 9.0 never appears because the envelope runs for all eight frames. After the
    // last point the level holds at 0, and that last level is returned.
    EXPECT_FLOAT_EQ(tq_envelope_render(&env.e, 8, out.data(), 9.0f), 0.0f);
    const std::vector<float> want = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(out, want);
    EXPECT_FALSE(tq_envelope_is_active(&env.e));
    EXPECT_EQ(env.render(3, 0.5f), std::vector<float>(3, 0.5f));
}

TEST(EnvelopeRender, InactiveAndTriggerRules)
{
    Env env;
    EXPECT_EQ(env.render(4, 0.3f), std::vector<float>(4, 0.3f));
    EXPECT_FALSE(tq_envelope_trigger(&env.e, 0, true)); // no points
    ASSERT_EQ(env.set("0:0 1000:1"), 10);
    EXPECT_EQ(env.render(4, 0.3f), std::vector<float>(4, 0.3f)); // points but not triggered

    ASSERT_TRUE(tq_envelope_trigger(&env.e, 100, false));
    // The 100-frame delay writes the fill 7.0. Then the 1000 us ramp, which is 48 frames, starts
    // at 0 and rises by 1/48 each frame.
    std::vector<float> out = env.render(102, 7.0f);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(out[(size_t)i], 7.0f) << i;
    EXPECT_EQ(out[100], 0.0f);
    EXPECT_FLOAT_EQ(out[101], 1.0f / 48.0f);

    // A running envelope refuses a second trigger unless the third argument is true. The refused
    // call leaves position at the 2 frames rendered since the delay ended.
    EXPECT_FALSE(tq_envelope_trigger(&env.e, 0, false));
    EXPECT_EQ(env.e.position, 2);
    EXPECT_TRUE(tq_envelope_trigger(&env.e, 0, true));
    EXPECT_EQ(env.render(1)[0], 0.0f);
}

TEST(EnvelopeRender, FirstPointLaterThanStartRampsFromFill)
{
    Env env;
    // Only the frame is given here. A first point at frame 4 makes the envelope ramp from the fill
    // 0 to 1 in steps of 0.25.
    tq_envelope_point p[1] = {{0, 4, 1.0f}};
    ASSERT_EQ(tq_envelope_set(&env.e, 1, p, -1), 1);
    ASSERT_TRUE(tq_envelope_trigger(&env.e, 0, false));
    const std::vector<float> want = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f};
    EXPECT_EQ(env.render(6, 0.0f), want);
}

TEST(EnvelopeRender, SustainHoldsUntilReleased)
{
    Env env;
    tq_envelope_point p[3] = {{0, 0, 0.0f}, {0, 4, 1.0f}, {0, 8, 0.0f}};
    ASSERT_EQ(tq_envelope_set(&env.e, 3, p, 1), 3);
    EXPECT_FALSE(tq_envelope_release(&env.e, 0)); // not running
    ASSERT_TRUE(tq_envelope_trigger(&env.e, 0, false));
    // These four frames (0 to 0.75) bring the envelope to the sustain point at frame 4, where it
    // then holds 1.0 for any number of blocks.
    env.render(4);
    for (int block = 0; block < 3; ++block)
        EXPECT_EQ(env.render(16), std::vector<float>(16, 1.0f));
    EXPECT_FALSE(tq_envelope_is_released(&env.e));

    ASSERT_TRUE(tq_envelope_release(&env.e, 3));
    EXPECT_TRUE(tq_envelope_is_released(&env.e));
    EXPECT_FALSE(tq_envelope_release(&env.e, 0)); // only once
    // The release delay of 3 keeps 1.0 for three frames. Playback then resumes at the sustain
    // point (1.0) and falls 0.25 per frame to the last point at frame 8.
    const std::vector<float> want = {1.0f, 1.0f, 1.0f, 1.0f, 0.75f, 0.5f, 0.25f, 0.0f, 0.0f};
    EXPECT_EQ(env.render(9), want);
    EXPECT_FALSE(tq_envelope_is_active(&env.e));

    // Released before the sustain point: it holds there only for the countdown.
    ASSERT_TRUE(tq_envelope_trigger(&env.e, 0, false));
    ASSERT_TRUE(tq_envelope_release(&env.e, 2));
    const std::vector<float> early = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f, 0.75f, 0.5f, 0.25f};
    // The ramp reaches the sustain point at index 4. The 2-frame countdown holds it at indices 5
    // and 6, and the fall starts at 7.
    EXPECT_EQ(env.render(10), early);
}

// Rendering in blocks of any size must give the same frames as one long block, when each
// block's fill value is the level the previous one reached.
TEST(EnvelopeRender, BlockSizeDoesNotChangeTheOutput)
{
    std::mt19937 rng(7);
    struct Shape {
        const char *text;
        int delay;
        int release_at; // absolute frame of the release, -1 for none
        int release_delay;
    };
    const Shape shapes[] = {
        {"0:0 2000:1 1000:0.5 4000:0", 37, -1, 0},
        {"0:0.2 S3000:1 1000:0.3 2000:0", 11, 700, 0},
        {"0:0.2 S3000:1 1000:0.3 2000:0", 0, 50, 90},
        {"500:1 S0:0.5 1500:0", 5, 300, 33},
    };
    const int total = 900;
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.text);
        std::vector<float> ref((size_t)total), got((size_t)total);
        for (int pass = 0; pass < 2; ++pass) {
            Env env;
            ASSERT_GT(env.set(s.text), 0);
            ASSERT_TRUE(tq_envelope_trigger(&env.e, s.delay, false));
            std::vector<float> &out = pass == 0 ? ref : got;
            int pos = 0;
            // The starting fill shows during trigger delays. In the last shape it is also where
            // the ramp starts toward a first point at 500 us (24 frames).
            float level = 0.125f;
            while (pos < total) {
                // Pass 0 renders everything in one block; pass 1 uses seeded random sizes from 1
                // to 97 frames.
                int n = pass == 0 ? total - pos : 1 + (int)(rng() % 97);
                // A block that would cross the release frame is cut there, so the release falls
                // between blocks at the same frame in both passes.
                if (s.release_at >= 0 && pos < s.release_at && pos + n > s.release_at)
                    n = s.release_at - pos;
                n = std::min(n, total - pos);
                if (pos == s.release_at)
                    tq_envelope_release(&env.e, s.release_delay);
                // As a channel does: what the envelope reached is the next fill value.
                level = tq_envelope_render(&env.e, n, out.data() + pos, level);
                pos += n;
            }
        }
        EXPECT_EQ(ref, got);
    }
}

TEST(EnvelopePoints, SetSortsAndChecksCapacity)
{
    Env env(1000.0, 3);
    tq_envelope_point p[3] = {{0, 20, 2.0f}, {0, 10, 1.0f}, {0, 0, 0.0f}};
    // Points are sorted by frame, and time is derived from frame at 1000 Hz, so frame 20 gives
    // 20000 us; sustain index 2 is kept.
    EXPECT_EQ(tq_envelope_set(&env.e, 3, p, 2), 3);
    EXPECT_EQ(env.e.points[0].frame, 0);
    EXPECT_EQ(env.e.points[2].frame, 20);
    EXPECT_EQ(env.e.points[2].time, 20000);
    EXPECT_EQ(env.e.sustain, 2);
    EXPECT_EQ(tq_envelope_get_num_frames(&env.e), 20);

    ASSERT_TRUE(tq_envelope_trigger(&env.e, 0, false));
    tq_envelope_point four[4] = {};
    // Four points exceed capacity 3, so the call fails, stops the running envelope and leaves the
    // three points in place.
    EXPECT_EQ(tq_envelope_set(&env.e, 4, four, 0), TQ_TIMELINE_ERR_FULL);
    EXPECT_FALSE(tq_envelope_is_active(&env.e));
    EXPECT_EQ(env.e.count, 3);

    // A sustain index past the new count of 2 falls back to -1.
    EXPECT_EQ(tq_envelope_set(&env.e, 2, nullptr, 5), 2);
    EXPECT_EQ(env.e.sustain, -1);
    EXPECT_EQ(tq_envelope_append(&env.e, -5, 1.0f), 0); // negative distance counts as 0
    EXPECT_EQ(env.e.points[2].frame, 0);
    EXPECT_EQ(tq_envelope_append(&env.e, 1, 1.0f), TQ_TIMELINE_ERR_FULL);

    tq_envelope_point us[2] = {{2000, 0, 1.0f}, {1000, 0, 0.0f}};
    // Here times are the input: sorted to 1000 and 2000 us, they land on frames 1 and 2 at 1000
    // Hz.
    EXPECT_EQ(tq_envelope_set_us(&env.e, 2, us, 0), 2);
    EXPECT_EQ(env.e.points[0].frame, 1);
    EXPECT_EQ(env.e.points[1].time, 2000);
    // Changing the rate recomputes frames from the stored times: 2000 us at 4000 Hz is frame 8.
    tq_envelope_set_sample_rate(&env.e, 4000.0);
    EXPECT_EQ(env.e.points[1].frame, 8);

    tq_envelope_clear(&env.e);
    EXPECT_EQ(env.e.count, 0);
    EXPECT_EQ(env.e.sustain, -1);
    EXPECT_EQ(tq_envelope_get_num_frames(&env.e), 0);
    EXPECT_EQ(tq_envelope_set_fade_us(&env.e, 2500, 0.0f, 1.0f), 0);
    EXPECT_EQ(env.e.points[1].frame, 10);
    EXPECT_EQ(env.e.points[1].time, 2500);

    // A fade that cannot fit still stops the envelope, as every writer of points does.
    Env tiny(48000.0, 1);
    ASSERT_EQ(tq_envelope_append(&tiny.e, 0, 1.0f), 0);
    ASSERT_TRUE(tq_envelope_trigger(&tiny.e, 0, false));
    EXPECT_EQ(tq_envelope_set_fade(&tiny.e, 10, 0.0f, 1.0f), TQ_TIMELINE_ERR_FULL);
    EXPECT_FALSE(tq_envelope_is_active(&tiny.e));
    ASSERT_TRUE(tq_envelope_trigger(&tiny.e, 0, false));
    EXPECT_EQ(tq_envelope_set_fade_us(&tiny.e, 1000, 0.0f, 1.0f), TQ_TIMELINE_ERR_FULL);
    EXPECT_FALSE(tq_envelope_is_active(&tiny.e));
}

TEST(EnvelopePoints, HugeTextDistancesSaturate)
{
    Env env;
    // All 43 characters are read, and the second point's frame does not wrap below the first's.
    EXPECT_EQ(env.set("9223372036854775807:1 9223372036854775807:0"), 43);
    EXPECT_EQ(env.e.count, 2);
    EXPECT_GE(env.e.points[1].frame, env.e.points[0].frame);
    ASSERT_TRUE(tq_envelope_trigger(&env.e, 0, false));
    std::vector<float> out = env.render(64, 0.0f);
    for (float v : out)
        EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
}

TEST(EnvelopeDump, Format)
{
    Env env;
    env.set("S0:0.5 10000:1");
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    ASSERT_NE(f, nullptr);
    // An indent of 2 puts two spaces before the envelope tags and four before each point; a
    // point's offset is its frame.
    tq_envelope_debug_dump(&env.e, f, 2);
    fclose(f);
    EXPECT_STREQ(text,
                 "  <envelope num_points=2 max_points=16 sustain=0>\n"
                 "    <point 0 offset=0 value=0.500000/>\n"
                 "    <point 1 offset=480 value=1.000000/>\n"
                 "  </envelope>\n");
    free(text);
}

} // namespace
