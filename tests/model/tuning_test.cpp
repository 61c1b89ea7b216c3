/*
 * Checks the tuning record: its default of twelve equal steps, the table of three built-in tunings
 * found by index or by name, and the text form read by tq_timeline_tuning_set_string, which takes
 * either a built-in name or a ratio followed by step values in semitones. The text written by
 * tq_timeline_tuning_get_string reads back to an equal tuning under tq_timeline_tuning_cmp.
 * Setting and copying clamp the step count and the octave ratio, failed parses leave the record
 * byte for byte unchanged, and the compare and sort functions define the order of tunings and of
 * their steps.
 */
#include "model/tuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "tests/support.h"

namespace {

// Steps of a tuning as a vector, so whole tunings can be compared with one EXPECT_EQ.
std::vector<double> values_of(const tq_timeline_tuning &t)
{
    return test_support::values_of(t.semitones, t.length);
}

tq_timeline_tuning tuning_of(std::vector<double> values, double ratio)
{
    return test_support::record_of(tq_timeline_tuning_set, std::move(values), ratio);
}

std::string text_of(const tq_timeline_tuning &t)
{
    return test_support::text_of(tq_timeline_tuning_get_string, t);
}

// Step i of an equal tuning is i*12/steps semitones; et(24) gives 0, 0.5, 1 and so on up to 11.5.
std::vector<double> et(int steps)
{
    std::vector<double> v;
    for (int i = 0; i < steps; i++)
        v.push_back(i * 12.0 / steps);
    return v;
}

} // namespace

TEST(Tuning, DefaultIsTwelveToneEqual)
{
    tq_timeline_tuning t;
    // tq_timeline_tuning_set_default returns the number of steps it set.
    EXPECT_EQ(tq_timeline_tuning_set_default(&t), 12);
    EXPECT_EQ(values_of(t), et(12));
    EXPECT_EQ(t.octave_ratio, 2.0);
}

TEST(Tuning, CommonTable)
{
    ASSERT_EQ(tq_timeline_get_num_tunings(), 3);
    const char *names[] = {"et12", "et24", "ji5"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(tq_timeline_get_tuning_name(i), names[i]);
        EXPECT_EQ(tq_timeline_find_tuning_name(names[i]), i);
        EXPECT_EQ(tq_timeline_get_tuning(i)->octave_ratio, 2.0);
    }
    EXPECT_EQ(values_of(*tq_timeline_get_tuning(0)), et(12));
    EXPECT_EQ(values_of(*tq_timeline_get_tuning(1)), et(24));

    const tq_timeline_tuning &ji = *tq_timeline_get_tuning(2);
    // Just ratios; each step is 12*log2(ratio), so 16/15 gives about 1.1173 semitones.
    const double ratios[] = {1.0,       16.0 / 15, 9.0 / 8, 6.0 / 5, 5.0 / 4, 4.0 / 3,
                             45.0 / 32, 3.0 / 2,   8.0 / 5, 5.0 / 3, 9.0 / 5, 15.0 / 8};
    ASSERT_EQ(ji.length, 12);
    for (int i = 0; i < 12; i++)
        EXPECT_NEAR(ji.semitones[i], 12.0 * std::log2(ratios[i]), 1e-12) << i;
    EXPECT_EQ(ji.semitones[1], 1.1173128526978);

    EXPECT_EQ(tq_timeline_get_tuning_name(3), nullptr);
    EXPECT_EQ(tq_timeline_get_tuning_name(-1), nullptr);
    EXPECT_EQ(tq_timeline_get_tuning(-1), nullptr);
    EXPECT_EQ(tq_timeline_get_tuning(3), nullptr);
    // Name lookup ignores case but needs the whole name: a trailing space, a prefix or null gives
    // -1.
    EXPECT_EQ(tq_timeline_find_tuning_name("ET24"), 1);
    EXPECT_EQ(tq_timeline_find_tuning_name("Ji5"), 2);
    EXPECT_EQ(tq_timeline_find_tuning_name("et12 "), -1);
    EXPECT_EQ(tq_timeline_find_tuning_name("et"), -1);
    EXPECT_EQ(tq_timeline_find_tuning_name(nullptr), -1);
}

TEST(Tuning, SetStringTable)
{
    struct Case {
        const char *text;
        int len; // -1: strlen
        int result;
        double ratio;
        std::vector<double> values;
    };
    // The result is the count of characters read: "0.5 0 1" reads all 7, gives steps {0, 1}, and
    // its ratio comes back as 1.0; "et12garbage" with length 4 reads only the name.
    const Case cases[] = {
        {"et24", -1, 4, 2.0, et(24)},
        {"ET12", -1, 4, 2.0, et(12)},
        {"ji5", -1, 3, 2.0, values_of(*tq_timeline_get_tuning(2))},
        {"et12garbage", 4, 4, 2.0, et(12)},
        {"2", -1, 1, 2.0, {}},
        {"0.5 0 1", -1, 7, 1.0, {0, 1}},
        {"3 0 1.5 7", -1, 9, 3.0, {0, 1.5, 7}},
        {"2 0 1\t-", -1, 5, 2.0, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from steps {4, 5} and ratio 7 so that a successful set visibly replaces both.
        tq_timeline_tuning t = tuning_of({4, 5}, 7.0);
        const int len = c.len < 0 ? (int)strlen(c.text) : c.len;
        EXPECT_EQ(tq_timeline_tuning_set_string(&t, c.text, len), c.result);
        EXPECT_EQ(t.octave_ratio, c.ratio);
        EXPECT_EQ(values_of(t), c.values);
    }
}

TEST(Tuning, InvalidTextsLeaveTheTuningUnchanged)
{
    const struct {
        const char *text;
        int len;
    } cases[] = {{"2 0 1 x", 7}, {"-2 0", 4}, {"x", 1}, {"2 0,1", 5}, {"et24", 3}, {"ji5", 2}, {" 2", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        tq_timeline_tuning t = tuning_of({4, 5}, 7.0);
        const tq_timeline_tuning before = t;
        EXPECT_EQ(tq_timeline_tuning_set_string(&t, c.text, c.len), TQ_TIMELINE_ERR_GENERIC);
        // The whole record is compared byte for byte: a failed parse writes nothing at all.
        EXPECT_EQ(memcmp(&t, &before, sizeof t), 0);
    }
}

TEST(Tuning, EmptyTextClears)
{
    tq_timeline_tuning t = tuning_of({4, 5}, 7.0);
    // Empty text returns 0 and zeroes the length and ratio, but semitones[0] still holds 4:
    // clearing does not wipe the step array.
    EXPECT_EQ(tq_timeline_tuning_set_string(&t, "", 3), 0);
    EXPECT_EQ(t.length, 0);
    EXPECT_EQ(t.octave_ratio, 0.0);
    EXPECT_EQ(t.semitones[0], 4.0);
}

TEST(Tuning, TextFormAndRoundTrip)
{
    tq_timeline_tuning t;
    tq_timeline_tuning_set_default(&t);
    const std::string text = text_of(t);
    // The text form is the ratio, then each step, space-separated with six decimals; a tuning
    // without steps prints only the ratio.
    EXPECT_EQ(text.rfind("2.000000 0.000000 1.000000 ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 10), " 11.000000");
    // With a null buffer the function returns the length the text needs.
    EXPECT_EQ(tq_timeline_tuning_get_string(&t, nullptr, 0), (int)text.size());
    EXPECT_EQ(text_of(tuning_of({}, 2.0)), "2.000000");

    const tq_timeline_tuning quarter = *tq_timeline_get_tuning(1);
    const std::string q = text_of(quarter);
    tq_timeline_tuning back;
    EXPECT_EQ(tq_timeline_tuning_set_string(&back, q.c_str(), (int)q.size()), (int)q.size());
    EXPECT_EQ(tq_timeline_tuning_cmp(&back, &quarter), 0);
}

TEST(Tuning, SetAndCopyClamp)
{
    tq_timeline_tuning t;
    // 100 steps are clamped to 64 and zero-filled from the null source, and a NaN ratio becomes
    // 1.0.
    EXPECT_EQ(tq_timeline_tuning_set(&t, nullptr, 100, NAN), 64);
    EXPECT_EQ(t.octave_ratio, 1.0);
    EXPECT_EQ(t.semitones[63], 0.0);
    // A negative count sets no steps, and the ratio 0.25 also comes back as 1.0.
    EXPECT_EQ(tq_timeline_tuning_set(&t, nullptr, -1, 0.25), 0);
    EXPECT_EQ(t.octave_ratio, 1.0);

    tq_timeline_tuning src;
    memset(&src, 0, sizeof src);
    src.length = 90;
    src.octave_ratio = -3.0;
    tq_timeline_tuning dst;
    // Copy clamps the same way: length 90 becomes 64 and the ratio -3 becomes 1.0.
    EXPECT_EQ(tq_timeline_tuning_copy(&dst, &src), 64);
    EXPECT_EQ(dst.octave_ratio, 1.0);
}

TEST(Tuning, Ordering)
{
    // Fewer steps come first whatever their values.
    const tq_timeline_tuning high12 = tuning_of(std::vector<double>(12, 100.0), 9.0);
    const tq_timeline_tuning et24 = *tq_timeline_get_tuning(1);
    EXPECT_EQ(tq_timeline_tuning_cmp(&high12, &et24), -1);
    EXPECT_EQ(tq_timeline_tuning_cmp(&et24, &high12), 1);

    const tq_timeline_tuning et12 = *tq_timeline_get_tuning(0);
    const tq_timeline_tuning ji5 = *tq_timeline_get_tuning(2);
    // With equal counts, steps compare in order: both start at 0, then 1 is below 1.1173, so et12
    // sorts first.
    EXPECT_EQ(tq_timeline_tuning_cmp(&et12, &ji5), -1); // 1 < 1.117...
    tq_timeline_tuning stretched = et12;
    stretched.octave_ratio = 2.01;
    // With equal steps the octave ratio decides, and a NaN ratio compares as equal.
    EXPECT_EQ(tq_timeline_tuning_cmp(&stretched, &et12), 1);
    stretched.octave_ratio = NAN;
    EXPECT_EQ(tq_timeline_tuning_cmp(&stretched, &et12), 0);
}

TEST(Tuning, Sort)
{
    tq_timeline_tuning t = tuning_of({3, 0, 7, 1}, 2.0);
    // A flag of 1 sorts the steps in descending order, 0 in ascending order.
    tq_timeline_tuning_sort(&t, 1);
    EXPECT_EQ(values_of(t), (std::vector<double>{7, 3, 1, 0}));
    tq_timeline_tuning_sort(&t, 0);
    EXPECT_EQ(values_of(t), (std::vector<double>{0, 1, 3, 7}));
}
