/*
 * Checks the tempo helpers that turn positions in microbeats into seconds along a map of tempo
 * markers. A small RAII wrapper fills a tq_timeline_array with tq_util_tempo_entry records built
 * from (offset, tempo) pairs. A tempo of 1000000 is one beat per second, so 2000000 is 120 BPM.
 */
#include "foundation/tempo_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

namespace {

// A tempo map built from (offset, tempo) pairs.
struct tempo_map {
    tq_timeline_array arr{};
    tempo_map(std::initializer_list<std::pair<int64_t, int64_t>> entries)
    {
        tq_timeline_array_init(&arr, sizeof(tq_util_tempo_entry), nullptr, nullptr, nullptr);
        for (const auto &e : entries) {
            // Only the second and fourth fields come from the pair; every marker gets 1 and 0 for
            // the others.
            const tq_util_tempo_entry t = {1, e.first, 0, e.second};
            tq_timeline_array_append(&arr, 0, 1, &t);
        }
    }
    ~tempo_map() { tq_timeline_array_deinit(&arr, 0); }
};

TEST(TempoMap, Conversions)
{
    // BPM is the tempo times 60 divided by one million, so 2000000 gives 120.
    EXPECT_DOUBLE_EQ(tq_util_microbeats_to_bpm(2000000), 120.0);
    EXPECT_DOUBLE_EQ(tq_util_microbeats_to_bpm(1500000), 90.0);
    EXPECT_TRUE(std::isfinite(tq_util_microbeats_to_bpm(INT64_MAX))); // the product saturates
    EXPECT_DOUBLE_EQ(tq_util_beats_to_seconds(4, 120), 2.0);
    // A BPM of zero or below yields 0 seconds.
    EXPECT_EQ(tq_util_beats_to_seconds(4, 0), 0.0);
    EXPECT_EQ(tq_util_beats_to_seconds(4, -60), 0.0);
}

TEST(TempoMap, MarkerIndex)
{
    tempo_map m{{0, 1000000}, {4000000, 2000000}};
    EXPECT_EQ(tq_util_get_last_tempo_marker_index(0, &m.arr), 0);
    EXPECT_EQ(tq_util_get_last_tempo_marker_index(3999999, &m.arr), 0);
    EXPECT_EQ(tq_util_get_last_tempo_marker_index(4000000, &m.arr), 2);
    EXPECT_EQ(tq_util_get_last_tempo_marker_index(-1, &m.arr), 2);
    tempo_map empty{};
    EXPECT_EQ(tq_util_get_last_tempo_marker_index(5, &empty.arr), 0);
}

TEST(TempoMap, SecondsAlongTheMap)
{
    tempo_map one{{0, 2000000}};
    tempo_map two{{0, 1000000}, {4000000, 2000000}};
    tempo_map late{{2000000, 1000000}, {4000000, 2000000}};
    tempo_map three{{0, 1000000}, {2000000, 2000000}, {4000000, 4000000}};
    tempo_map empty{};
    // Worked row: two at 6000000 is 4 beats at one beat per second, then 2 beats at two per
    // second, so 4 + 1 = 5 seconds.
    const struct {
        const tempo_map *m;
        int64_t position;
        double seconds;
    } rows[] = {
        {&one, 3000000, 1.5},   {&two, 2000000, 2.0},   {&two, 6000000, 5.0},
        {&two, 4000000, 4.0},   {&late, 1000000, 1.0},  // before the first entry: the first tempo
        {&late, 3000000, 3.0},                          // the first tempo also covers beat 0 up to its offset
        {&late, 5000000, 4.5},  {&three, 3000000, 2.5}, // 2 s, then 1 beat at 120 BPM
        {&three, 6000000, 3.5},                         // 2 s + 1 s + 2 beats at 240 BPM
        {&two, -2000000, -2.0},                         // before beat 0 the time is negative
        {&empty, 1000000, 0.0},
    };
    for (const auto &r : rows)
        EXPECT_DOUBLE_EQ(tq_util_seconds_from_tempo(r.position, &r.m->arr), r.seconds) << r.position;
}

TEST(TempoMap, HostileTemposGiveFiniteSeconds)
{
    tempo_map zero{{0, 0}, {4000000, -5}, {8000000, 1000000}};
    EXPECT_DOUBLE_EQ(tq_util_seconds_from_tempo(9000000, &zero.arr), 1.0); // still stretches count 0
    // Extreme offsets and tempos must give a finite result at every position tried.
    tempo_map huge{{INT64_MIN, INT64_MAX}, {INT64_MAX, 1}};
    for (int64_t pos : {INT64_MIN, (int64_t)0, INT64_MAX}) {
        EXPECT_TRUE(std::isfinite(tq_util_seconds_from_tempo(pos, &huge.arr))) << pos;
    }
    // Elements smaller than a tempo entry are not a map.
    tq_timeline_array bytes{};
    tq_timeline_array_init(&bytes, 1, nullptr, nullptr, nullptr);
    tq_timeline_array_append(&bytes, 0, 1, "x");
    // An array of one-byte elements yields 0 seconds and index 0.
    EXPECT_EQ(tq_util_seconds_from_tempo(1000000, &bytes), 0.0);
    EXPECT_EQ(tq_util_get_last_tempo_marker_index(0, &bytes), 0);
    tq_timeline_array_deinit(&bytes, 0);
    EXPECT_EQ(tq_util_seconds_from_tempo(1000000, nullptr), 0.0);
}

} // namespace
