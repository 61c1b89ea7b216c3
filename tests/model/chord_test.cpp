#include "model/chord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace {

std::vector<double> tones_of(const tq_timeline_chord &c)
{
    return std::vector<double>(c.semitones, c.semitones + c.length);
}

tq_timeline_chord chord_of(std::vector<double> tones, double root)
{
    tq_timeline_chord c;
    tq_timeline_chord_set_default(&c);
    tq_timeline_chord_set(&c, tones.data(), (int)tones.size(), root);
    return c;
}

std::string text_of(const tq_timeline_chord &c)
{
    char buf[1024];
    tq_timeline_chord_get_string(&c, buf, sizeof buf);
    return buf;
}

} // namespace

TEST(Chord, DefaultIsAllZero)
{
    tq_timeline_chord c;
    memset(&c, 0x5a, sizeof c);
    EXPECT_EQ(tq_timeline_chord_set_default(&c), 0);
    const tq_timeline_chord zero{};
    EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0);
    EXPECT_EQ(text_of(c), "0.000000");
    EXPECT_EQ(tq_timeline_chord_get_string(&c, nullptr, 0), 8);
}

TEST(Chord, SetStringTable)
{
    struct Case {
        const char *text;
        int result;
        double root;
        std::vector<double> tones;
    };
    const Case cases[] = {
        {"-7 0 4 7", 8, -7.0, {0, 4, 7}}, {"+2 0 3", 6, 2.0, {0, 3}}, {"1.5e1 0 4", 9, 15.0, {0, 4}}, {"0", 1, 0.0, {}},
        {"-0.5 0 4\tx", 8, -0.5, {0, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        tq_timeline_chord ch = chord_of({1, 2}, 3.0);
        EXPECT_EQ(tq_timeline_chord_set_string(&ch, c.text, (int)strlen(c.text)), c.result);
        EXPECT_EQ(ch.root, c.root);
        EXPECT_EQ(tones_of(ch), c.tones);
    }

    for (const char *bad : {"0 -4", "x", "- 0", "0 4 y", "0 4,7"}) {
        SCOPED_TRACE(bad);
        tq_timeline_chord ch = chord_of({1, 2}, 3.0);
        const tq_timeline_chord before = ch;
        EXPECT_EQ(tq_timeline_chord_set_string(&ch, bad, (int)strlen(bad)), TQ_TIMELINE_ERR_GENERIC);
        EXPECT_EQ(memcmp(&ch, &before, sizeof ch), 0);
    }

    tq_timeline_chord ch = chord_of({1, 2}, 3.0);
    EXPECT_EQ(tq_timeline_chord_set_string(&ch, nullptr, 4), 0);
    EXPECT_EQ(ch.length, 0);
    EXPECT_EQ(ch.root, 0.0);
}

TEST(Chord, KeepsTheFirst32Tones)
{
    std::string text = "0";
    for (int i = 0; i < 40; i++)
        text.append(" ").append(std::to_string(i));
    tq_timeline_chord c;
    EXPECT_GT(tq_timeline_chord_set_string(&c, text.c_str(), (int)text.size()), 0);
    ASSERT_EQ(c.length, 32);
    EXPECT_EQ(c.semitones[31], 31.0);
}

TEST(Chord, TextRoundTrip)
{
    const tq_timeline_chord c = chord_of({0, 4, 7, 10.5}, -7.0);
    const std::string text = text_of(c);
    EXPECT_EQ(text, "-7.000000 0.000000 4.000000 7.000000 10.500000");
    tq_timeline_chord back;
    EXPECT_EQ(tq_timeline_chord_set_string(&back, text.c_str(), (int)text.size()), (int)text.size());
    EXPECT_EQ(tq_timeline_chord_cmp(&back, &c), 0);
}

TEST(Chord, SetCopyAndOrdering)
{
    tq_timeline_chord c;
    EXPECT_EQ(tq_timeline_chord_set(&c, nullptr, 40, 1.0), 32);
    EXPECT_EQ(c.semitones[31], 0.0);
    c.length = 50;
    tq_timeline_chord d;
    EXPECT_EQ(tq_timeline_chord_copy(&d, &c), 32);
    EXPECT_EQ(d.root, 1.0);

    const tq_timeline_chord triad = chord_of({0, 4, 7}, 0.0);
    const tq_timeline_chord minor = chord_of({0, 3, 7}, 0.0);
    const tq_timeline_chord seventh = chord_of({0, 4, 7, 10}, -12.0);
    tq_timeline_chord up = triad;
    up.root = 2.0;
    EXPECT_EQ(tq_timeline_chord_cmp(&minor, &triad), -1);
    EXPECT_EQ(tq_timeline_chord_cmp(&triad, &seventh), -1);
    EXPECT_EQ(tq_timeline_chord_cmp(&up, &triad), 1);
    up.root = NAN;
    EXPECT_EQ(tq_timeline_chord_cmp(&up, &triad), 0);
}
