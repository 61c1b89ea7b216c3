/*
 * Checks the easing module: the names of the interpolation types, the value of each curve at
 * chosen points, mapping between a unit range and a span, a stateful interpolator struct and its
 * text dump. Curve values are compared to within 1e-12 and the ends are checked exactly, since
 * every type, including unknown numbers, must give 0 at or below t = 0 and 1 above t = 1. The
 * interpolator is driven only through its setters, then read back through its getters, so the
 * rules for zero or negative duration and progress are fixed here. The dump is written to a memory
 * stream, and to standard output when no stream is given.
 */
#include "foundation/easing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(Easing, Names)
{
    EXPECT_STREQ(tq_timeline_interp_type_get_name(0), "NONE");
    EXPECT_STREQ(tq_timeline_interp_type_get_name(14), "BOUNCE_INOUT");
    // Numbers outside the name table give an empty string rather than a null pointer.
    EXPECT_STREQ(tq_timeline_interp_type_get_name(15), "");
    EXPECT_STREQ(tq_timeline_interp_type_get_name(-1), "");
    for (int k = 0; k < TQ_TIMELINE_INTERP_TYPE_COUNT; k++)
        EXPECT_EQ(tq_timeline_interp_type_find_name(TQ_TIMELINE_INTERP_TYPE_NAMES[k]), k);
    // Lookup ignores case but needs the whole name, so "LINEARX" is not found.
    EXPECT_EQ(tq_timeline_interp_type_find_name("bounce_inout"), 14);
    EXPECT_EQ(tq_timeline_interp_type_find_name("Linear"), 1);
    EXPECT_EQ(tq_timeline_interp_type_find_name("LINEARX"), -1);
    EXPECT_EQ(tq_timeline_interp_type_find_name(""), -1);
    EXPECT_EQ(tq_timeline_interp_type_find_name(nullptr), -1);
}

// Unknown types such as 99 and -4 behave as linear, and HOLD stays at 0 until t reaches 1; for
// example, CUBIC_INOUT at 0.25 is 4 * 0.25^3 = 0.0625, and CIRCLE_IN at 0.6 is 1 - sqrt(1 - 0.36)
// = 0.2.
TEST(Easing, ValuesTable)
{
    const struct {
        int type;
        double t;
        double value;
    } rows[] = {
        {TQ_TIMELINE_INTERP_HOLD, 0.999, 0},
        {TQ_TIMELINE_INTERP_HOLD, 1, 1},
        {TQ_TIMELINE_INTERP_NONE, 0.3, 0.3},
        {TQ_TIMELINE_INTERP_LINEAR, 0.3, 0.3},
        {99, 0.3, 0.3},
        {-4, 0.3, 0.3},
        {TQ_TIMELINE_INTERP_SINE_IN, 0.5, 1 - std::sqrt(0.5)},
        {TQ_TIMELINE_INTERP_SINE_OUT, 0.5, std::sqrt(0.5)},
        {TQ_TIMELINE_INTERP_SINE_INOUT, 0.25, (1 - std::sqrt(0.5)) / 2},
        {TQ_TIMELINE_INTERP_CUBIC_IN, 0.5, 0.125},
        {TQ_TIMELINE_INTERP_CUBIC_OUT, 0.5, 0.875},
        {TQ_TIMELINE_INTERP_CUBIC_INOUT, 0.5, 0.5},
        {TQ_TIMELINE_INTERP_CUBIC_INOUT, 0.25, 0.0625},
        {TQ_TIMELINE_INTERP_CUBIC_INOUT, 0.75, 0.9375},
        {TQ_TIMELINE_INTERP_CIRCLE_IN, 0.6, 0.2},
        {TQ_TIMELINE_INTERP_CIRCLE_OUT, 0.4, 0.8},
        {TQ_TIMELINE_INTERP_CIRCLE_INOUT, 0.3, 0.1},
        {TQ_TIMELINE_INTERP_CIRCLE_INOUT, 0.7, 0.9},
        {TQ_TIMELINE_INTERP_BOUNCE_OUT, 0.5, 0.765625},
        {TQ_TIMELINE_INTERP_BOUNCE_OUT, 0.2, 7.5625 * 0.04},
        {TQ_TIMELINE_INTERP_BOUNCE_OUT, 0.8, 7.5625 * std::pow(0.8 - 0.8181818181818182, 2) + 0.9375},
        {TQ_TIMELINE_INTERP_BOUNCE_OUT, 0.95, 7.5625 * std::pow(0.95 - 0.9545454545454546, 2) + 0.984375},
        {TQ_TIMELINE_INTERP_BOUNCE_IN, 0.5, 1 - 0.765625},
        {TQ_TIMELINE_INTERP_BOUNCE_INOUT, 0.25, (1 - 0.765625) * 0.5},
        {TQ_TIMELINE_INTERP_BOUNCE_INOUT, 0.75, (0.765625 + 1) * 0.5},
    };
    for (const auto &r : rows)
        EXPECT_NEAR(tq_timeline_interp_value(r.type, r.t), r.value, 1e-12) << r.type << " at " << r.t;
    // Every curve pins the ends.
    for (int k = -1; k <= 15; k++) {
        // Types -1 and 15 lie outside the name table, yet t below 0 or above 1 is clamped for them
        // too.
        EXPECT_EQ(tq_timeline_interp_value(k, -0.2), 0.0) << k;
        EXPECT_EQ(tq_timeline_interp_value(k, 0), 0.0) << k;
        EXPECT_EQ(tq_timeline_interp_value(k, 1.7), 1.0) << k;
    }
}

TEST(Easing, MapAndUnmap)
{
    // map clamps t to [0, 1] before scaling: 0.25 gives 10 + 0.25 * 10 = 12.5, while -1 and 3 give
    // the ends.
    EXPECT_EQ(tq_timeline_interp_map(0.25, 10, 20), 12.5);
    EXPECT_EQ(tq_timeline_interp_map(-1, 10, 20), 10);
    EXPECT_EQ(tq_timeline_interp_map(3, 10, 20), 20);
    // A zero-width range unmaps to 1.0, and a falling range 4 to 2 still puts 3 halfway.
    EXPECT_EQ(tq_timeline_interp_unmap(5, 2, 2), 1.0);
    EXPECT_EQ(tq_timeline_interp_unmap(0, 2, 4), 0.0);
    EXPECT_EQ(tq_timeline_interp_unmap(3, 2, 4), 0.5);
    EXPECT_EQ(tq_timeline_interp_unmap(9, 2, 4), 1.0);
    EXPECT_EQ(tq_timeline_interp_unmap(3, 4, 2), 0.5); // a falling range
}

TEST(Easing, Interpolator)
{
    tq_timeline_interp it{};
    tq_timeline_interp_set_start(&it, 10);
    tq_timeline_interp_set_end(&it, 20);
    tq_timeline_interp_set_type(&it, TQ_TIMELINE_INTERP_LINEAR);
    // Duration 0: already at the end.
    EXPECT_EQ(tq_timeline_interp_get_value(&it), 20);
    EXPECT_EQ(tq_timeline_interp_get_normalized_progress(&it), 1.0);
    EXPECT_EQ(tq_timeline_interp_get_value_at(&it, 0.5), 20);

    tq_timeline_interp_set_duration(&it, 4);
    tq_timeline_interp_set_progress(&it, 1);
    // Progress 1 of duration 4 is 0.25 normalized, giving 10 + 0.25 * 10 = 12.5.
    EXPECT_EQ(tq_timeline_interp_get_value(&it), 12.5);
    EXPECT_EQ(tq_timeline_interp_get_normalized_progress(&it), 0.25);
    // get_value_at takes a normalized t of its own and ignores the stored progress; t outside [0,
    // 1] is clamped.
    EXPECT_EQ(tq_timeline_interp_get_value_at(&it, 0.5), 15);
    EXPECT_EQ(tq_timeline_interp_get_value_at(&it, -1), 10);
    EXPECT_EQ(tq_timeline_interp_get_value_at(&it, 1), 20);
    EXPECT_EQ(tq_timeline_interp_get_range(&it), 10);

    tq_timeline_interp_set_progress(&it, 0);
    EXPECT_EQ(tq_timeline_interp_get_value(&it), 10);
    // Progress past the duration reads as the end, with normalized progress 1.
    tq_timeline_interp_set_progress(&it, 9);
    EXPECT_EQ(tq_timeline_interp_get_value(&it), 20);
    EXPECT_EQ(tq_timeline_interp_get_normalized_progress(&it), 1.0);

    // Negative duration and negative progress are stored as 0, and the other fields are untouched.
    tq_timeline_interp_set_duration(&it, -3);
    tq_timeline_interp_set_progress(&it, -3);
    EXPECT_EQ(tq_timeline_interp_get_duration(&it), 0);
    EXPECT_EQ(tq_timeline_interp_get_progress(&it), 0);
    EXPECT_EQ(tq_timeline_interp_get_type(&it), TQ_TIMELINE_INTERP_LINEAR);
    EXPECT_EQ(tq_timeline_interp_get_start(&it), 10);
    EXPECT_EQ(tq_timeline_interp_get_end(&it), 20);
}

TEST(Easing, DebugDump)
{
    // The positional fields give duration 4, progress 2 and range 0 to 8, as the expected dump
    // shows; CUBIC_IN at 0.5 is 0.125, so the value is 1.0.
    tq_timeline_interp it{TQ_TIMELINE_INTERP_CUBIC_IN, 4, 2, 0, 8};
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    // An indent of 2 puts four spaces before the line, two per level.
    const int n = tq_timeline_interp_debug_dump(&it, f, 2);
    // With duration 0 the percentage reads 0.000% while the value is already the end, 8.
    it.duration = 0;
    tq_timeline_interp_debug_dump(&it, f, 0);
    fclose(f);
    const std::string expected =
        "    <interp type=\"CUBIC_IN\" progress=2/4 (50.000%) [0.000000 to 8.000000] value=1.000000/>\n"
        "<interp type=\"CUBIC_IN\" progress=2/0 (0.000%) [0.000000 to 8.000000] value=8.000000/>\n";
    EXPECT_EQ(std::string(text, size), expected);
    // The count returned is the characters of the first line, newline included.
    EXPECT_EQ(n, (int)expected.find('\n') + 1);
    free(text);

    // No stream means standard output, as for the other dumps.
    testing::internal::CaptureStdout();
    tq_timeline_interp_debug_dump(&it, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected.substr(expected.find('\n') + 1));
}

} // namespace
