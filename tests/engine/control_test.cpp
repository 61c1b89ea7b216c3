#include "engine/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/array.h"
#include "foundation/easing.h"
#include "foundation/status.h"

namespace {

TEST(ControlInterp, InitKeepsTheLagInRange)
{
    struct {
        double lag, stored;
    } cases[] = {{1.5, 0.9999}, {1.0, 0.9999}, {0.5, 0.5}, {0.0, 0.0}, {-1.0, 0.0}, {NAN, 0.0}};
    for (const auto &c : cases) {
        tembric_control_interp in;
        tembric_control_interp_init(&in, TQ_TIMELINE_INTERP_LINEAR, 0.25, c.lag);
        EXPECT_EQ(in.lag, c.stored) << c.lag;
        EXPECT_EQ(in.from, 0.25);
        EXPECT_EQ(in.current, 0.25);
        EXPECT_EQ(in.target, 0.25);
        EXPECT_EQ(in.lag_multiplier, 1.0);
        EXPECT_EQ(in.active, 0);
    }
}

// Steps of a move, each row one (lag, multiplier, dt) with the value after every step and
// the step on which the move first reports finished.
TEST(ControlInterp, MovesAsTheLagAndMultiplierSay)
{
    struct {
        double lag, mult, dt, target;
        std::vector<double> values;
        int finished_at; // 1-based step
    } cases[] = {
        // (1 - 0.5) * 0.25 / 1 = 0.125 per step: the eighth step arrives and is still a step
        // of the move; the ninth reports finished.
        {0.5, 1.0, 0.25, 1.0, {0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0, 1.0}, 9},
        // A multiplier of 0 makes the effective lag 0: one step.
        {0.5, 0.0, 0.25, 1.0, {1.0, 1.0}, 2},
        // Targets are clamped into 0..1.
        {0.5, 0.0, 0.25, 1.7, {1.0, 1.0}, 2},
        // No lag: the target at once and exactly one unfinished step.
        {0.0, 1.0, 0.25, 0.6, {0.6, 0.6}, 2},
        // A multiplier that pushes the lag past 0.9999 is limited: still a finite move.
        {0.9, 5.0, 100.0, 1.0, {0.01, 0.02}, -1},
    };
    for (const auto &c : cases) {
        tembric_control_interp in;
        tembric_control_interp_init(&in, TQ_TIMELINE_INTERP_LINEAR, 0.0, c.lag);
        tembric_control_interp_set_value(&in, c.target, c.mult);
        int finished = -1;
        for (size_t s = 0; s < c.values.size(); ++s) {
            EXPECT_NEAR(tembric_control_interp_get_value(&in, c.dt), c.values[s], 1e-12)
                << "lag " << c.lag << " step " << s + 1;
            if (tembric_control_interp_is_finished(&in) && finished < 0)
                finished = (int)s + 1;
        }
        EXPECT_EQ(finished, c.finished_at) << "lag " << c.lag;
    }
}

TEST(ControlInterp, CurvesShapeMovingValuesOnly)
{
    tembric_control_interp in;
    tembric_control_interp_init(&in, TQ_TIMELINE_INTERP_CUBIC_IN, 0.0, 0.5);
    tembric_control_interp_set_value(&in, 1.0, 1.0);
    // Moving: the curve value of the interpolated position.
    EXPECT_DOUBLE_EQ(tembric_control_interp_get_value(&in, 0.25),
                     tq_timeline_interp_value(TQ_TIMELINE_INTERP_CUBIC_IN, 0.125));
    // dt 0 advances nothing and still maps.
    EXPECT_DOUBLE_EQ(tembric_control_interp_get_value(&in, 0.0),
                     tq_timeline_interp_value(TQ_TIMELINE_INTERP_CUBIC_IN, 0.125));
    // Settled values and lag-free values come back unmapped.
    in.current = in.target = 0.3;
    EXPECT_EQ(tembric_control_interp_get_value(&in, 0.25), 0.3);
    tembric_control_interp_init(&in, TQ_TIMELINE_INTERP_CUBIC_IN, 0.0, 0.0);
    tembric_control_interp_set_value(&in, 0.5, 1.0);
    EXPECT_EQ(tembric_control_interp_get_value(&in, 0.25), 0.5);
    // A NaN target is ignored: the move keeps its old target.
    tembric_control_interp_set_value(&in, NAN, 1.0);
    EXPECT_EQ(in.target, 0.5);
    tembric_control_interp_set_value(&in, -0.2, 1.0);
    EXPECT_EQ(in.target, 0.0);
}

tembric_control make_control(const char *name, const char *description, int count)
{
    tembric_control c;
    EXPECT_EQ(tembric_control_init(&c), 0);
    c.name = strdup(name);
    c.description = description ? strdup(description) : nullptr;
    c.count = count;
    for (int i = 0; i < count; ++i) {
        c.initial[i] = 0.1 * i;
        tembric_control_interp_init(&c.values[i], TQ_TIMELINE_INTERP_LINEAR, c.initial[i], 0.5);
    }
    c.script_id = 7;
    c.type = 3;
    c.level = 2;
    c.reset = 1;
    return c;
}

// The array takes controls through its copy callback: the copy owns its own texts and
// mutex, and freeing the source leaves the copy whole (ASan checks the rest).
TEST(Control, ArrayCopiesOwnTheirTextsAndMutex)
{
    tq_timeline_array controls;
    ASSERT_EQ(tq_timeline_array_init(&controls, sizeof(tembric_control), control_copy_, control_deinit_, nullptr), 0);
    tembric_control src = make_control("intensity", nullptr, 3);
    ASSERT_GE(tq_timeline_array_append(&controls, 0, 1, &src), 0);
    tembric_control_deinit(&src);

    auto *c = static_cast<tembric_control *>(tq_timeline_array_get_ptr(&controls, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "intensity");
    EXPECT_EQ(c->description, nullptr);
    EXPECT_NE(c->mutex, nullptr);
    EXPECT_EQ(c->count, 3);
    EXPECT_EQ(c->script_id, 7);
    EXPECT_EQ(c->initial[2], 0.2);
    const double targets[3] = {1.0, 2.0, -1.0};
    tembric_control_set_values(c, targets, 8, 1.0); // n beyond the count is cut
    double out[3] = {9, 9, 9};
    tembric_control_get_values(c, out, 3);
    EXPECT_EQ(out[0], 0.0); // lagged: where it stands, nothing advanced
    EXPECT_EQ(c->values[1].target, 1.0);
    EXPECT_EQ(c->values[2].target, 0.0);
    tq_timeline_array_deinit(&controls, 0);
}

// The host thread sets targets while the control thread advances them.
TEST(Control, HostAndControlThreadsMeetUnderTheMutex)
{
    tembric_control c = make_control("x", "y", 8);
    std::atomic<int> sets{0};
    std::atomic<bool> stop{false};
    std::thread host([&] {
        double v[8];
        while (!stop.load()) {
            for (double &x : v)
                x = (sets.load() % 3) / 2.0;
            tembric_control_set_values(&c, v, 8, 1.0);
            sets.fetch_add(1);
        }
    });
    int steps = 0;
    // Run until both sides have made progress.
    while (steps < 1000 || sets.load() < 1000) {
        tq_timeline_mutex_lock(c.mutex);
        for (int i = 0; i < c.count; ++i) {
            const double v = tembric_control_interp_get_value(&c.values[i], 0.01);
            EXPECT_TRUE(v >= 0.0 && v <= 1.0);
            tembric_control_interp_is_finished(&c.values[i]);
        }
        tq_timeline_mutex_unlock(c.mutex);
        ++steps;
    }
    stop.store(true);
    host.join();
    tembric_control_deinit(&c);
}

} // namespace
