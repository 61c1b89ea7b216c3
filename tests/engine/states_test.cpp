#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "foundation/status.h"
#include "support.h"

namespace {

using engine_test::engine_ptr;

// Controls a (two values, no lag, resettable parameter), skipped (its script is missing: no
// record), b (one value, lag 0.5) and c (a toggle). States name controls by document
// position; the snapshot lists "Up" and "Down".
const char kDoc[] =
    R"({"name": "knobs", "sequences": [{"id": "s", "type": "midi_note", "duration": 1000000}],
    "scripts": {"ctl": {"type": "lua_str", "data": "return { execute = function() end }"}},
    "controls": [
      {"name": "a", "script": "ctl", "value": [0.9, 0.2], "reset": true, "level": "system",
       "description": "the first"},
      {"name": "skipped", "script": "absent", "value": [0.5]},
      {"name": "b", "script": "ctl", "value": [0.2], "lag": 0.5},
      {"name": "c", "script": "ctl", "value": [0.75], "type": "toggle"}],
    "states": [
      {"id": "up", "name": "Up", "controls": [{"name": "a", "type": "relative", "value": [0.3, -0.5]}]},
      {"id": "down", "name": "Down", "lag_mult": 0.25,
       "controls": [{"name": "skipped", "value": [0.1]}, {"name": "b", "value": [0.6]}]},
      {"id": "abs", "name": "Abs", "controls": [{"name": "a", "value": [1.4, 0.3]}]}],
    "snapshots": [{"id": "all", "name": "All", "items": ["up", "down"]}]})";

struct knobs {
    engine_ptr e{tembric_new()};
    int id = -1;
    knobs()
    {
        id = tembric_add_track_from_string(e.get(), kDoc);
        EXPECT_GE(id, 0);
    }
    double value(int index, int k = 0)
    {
        double out[8] = {};
        EXPECT_EQ(tembric_get_control_value_array(e.get(), id, index, out, 8), 0);
        return out[k];
    }
    const tembric_control_interp &interp(int index, int k = 0)
    {
        const tq_timeline_track *t = tembric_find_track_(e.get(), id);
        return static_cast<const tembric_control *>(tq_timeline_array_get_ptr(&t->controls, index))->values[k];
    }
};

TEST(Controls, Inspection)
{
    knobs f;
    const int id = f.id;
    tembric_engine *e = f.e.get();
    EXPECT_EQ(tembric_get_num_controls(e, id), 3);
    EXPECT_EQ(tembric_find_control(e, id, "b"), 1);
    EXPECT_EQ(tembric_find_control(e, id, "skipped"), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_find_control(e, id, nullptr), TQ_TIMELINE_ERR_INVALID_VALUE);
    struct row {
        int index;
        const char *name, *description, *type, *level;
        bool reset;
        int size;
    } rows[] = {
        {0, "a", "the first", "parameter", "system", true, 2},
        {1, "b", "", "parameter", "custom", false, 1},
        {2, "c", "", "toggle", "custom", false, 1},
        {3, "", "", "", "", false, TQ_TIMELINE_ERR_NOT_FOUND},
        {-1, "", "", "", "", false, TQ_TIMELINE_ERR_NOT_FOUND},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(tembric_get_control_name(e, id, r.index), r.name) << r.index;
        EXPECT_STREQ(tembric_get_control_description(e, id, r.index), r.description) << r.index;
        EXPECT_STREQ(tembric_get_control_type(e, id, r.index), r.type) << r.index;
        EXPECT_STREQ(tembric_get_control_level(e, id, r.index), r.level) << r.index;
        EXPECT_EQ(tembric_get_control_reset(e, id, r.index), r.reset) << r.index;
        EXPECT_EQ(tembric_get_control_value_array_size(e, id, r.index), r.size) << r.index;
    }
    // A stale id names nothing anywhere.
    EXPECT_EQ(tembric_get_num_controls(e, id + 1), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_STREQ(tembric_get_control_name(e, id + 1, 0), "");
    EXPECT_EQ(tembric_get_control_value(e, id + 1, 0), -3.0);
    EXPECT_EQ(tembric_set_control_value(e, id + 1, 0, 0.5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_find_control(e, id + 1, "a"), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_get_num_states(e, id + 1), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_set_snapshot(e, id + 1, 0, 1.0), TQ_TIMELINE_ERR_NOT_FOUND);
}

TEST(Controls, ValuesAndReset)
{
    knobs f;
    tembric_engine *e = f.e.get();
    const int id = f.id;
    // Without lag the target reads at once; targets are limited to 0..1.
    EXPECT_EQ(tembric_set_control_value(e, id, 0, 0.7), 0);
    EXPECT_DOUBLE_EQ(tembric_get_control_value(e, id, 0), 0.7);
    EXPECT_EQ(tembric_set_control_value(e, id, 0, 1.4), 0);
    EXPECT_EQ(f.interp(0).target, 1.0);
    // An array longer than the control sets its values only.
    const double five[5] = {0.1, 0.2, 0.3, 0.4, 0.5};
    EXPECT_EQ(tembric_set_control_value_array(e, id, 0, five, 5), 0);
    EXPECT_DOUBLE_EQ(f.value(0, 0), 0.1);
    EXPECT_DOUBLE_EQ(f.value(0, 1), 0.2);
    EXPECT_EQ(tembric_set_control_value_array(e, id, 0, nullptr, 1), TQ_TIMELINE_ERR_VALUE_TYPE);
    double out[20];
    for (double &v : out)
        v = -1.0;
    EXPECT_EQ(tembric_get_control_value_array(e, id, 0, out, 20), 0);
    EXPECT_DOUBLE_EQ(out[1], 0.2);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_EQ(out[7], 0.0);
    EXPECT_EQ(out[8], -1.0) << "at most 8 values are written";
    EXPECT_EQ(tembric_get_control_value_array(e, id, 0, nullptr, 2), TQ_TIMELINE_ERR_VALUE_TYPE);
    // With a lag the value moves over the process steps.
    EXPECT_EQ(tembric_set_control_value(e, id, 1, 1.0), 0);
    EXPECT_DOUBLE_EQ(tembric_get_control_value(e, id, 1), 0.2);
    tembric_process(e, 100000);
    tembric_process(e, 200000);
    ASSERT_EQ(tembric_set_track(e, id), 0);
    tembric_process(e, 300000);
    tembric_process(e, 400000);
    const double moving = tembric_get_control_value(e, id, 1);
    EXPECT_GT(moving, 0.2);
    EXPECT_LT(moving, 1.0);
    // Reset: only a resettable parameter, back to its initial values at once.
    EXPECT_EQ(tembric_reset_control(e, id, 2), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tembric_reset_control(e, id, 1), TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(tembric_reset_control(e, id, 9), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_reset_control(e, id, 0), 0);
    EXPECT_DOUBLE_EQ(f.value(0, 0), 0.9);
    EXPECT_DOUBLE_EQ(f.value(0, 1), 0.2);
    EXPECT_EQ(f.interp(0).lag_multiplier, 1.0);
}

// States: relative entries add to where the values stand and are limited to 0..1; absolute
// ones become targets; the state's own multiplier applies when the caller's is negative; an
// entry naming a control without a record is skipped.
TEST(States, Table)
{
    struct state_case {
        const char *what;
        const char *state;
        double multiplier;
        int control, k;
        double target, lag_multiplier;
    } cases[] = {
        {"relative +0.3 on 0.9", "Up", 2.0, 0, 0, 1.0, 2.0},
        {"relative -0.5 on 0.2", "Up", 2.0, 0, 1, 0.0, 2.0},
        {"absolute, limited", "Abs", 1.0, 0, 0, 1.0, 1.0},
        {"absolute", "Abs", 1.0, 0, 1, 0.3, 1.0},
        {"the state's own multiplier", "Down", -1.0, 1, 0, 0.6, 0.25},
        {"a document without one gives 1", "Up", -1.0, 0, 0, 1.0, 1.0},
    };
    for (const state_case &c : cases) {
        knobs f;
        test_support::log_capture logs;
        const int s = tembric_find_state(f.e.get(), f.id, c.state);
        ASSERT_GE(s, 0) << c.what;
        EXPECT_EQ(tembric_set_state(f.e.get(), f.id, s, c.multiplier), 0) << c.what;
        EXPECT_DOUBLE_EQ(f.interp(c.control, c.k).target, c.target) << c.what;
        EXPECT_DOUBLE_EQ(f.interp(c.control, c.k).lag_multiplier, c.lag_multiplier) << c.what;
        // "skipped" has no record: its entry is logged and passed over, never applied to b.
        if (std::string(c.state) == "Down") {
            EXPECT_TRUE(logs.contains("names control 1")) << c.what;
        }
    }
    knobs f;
    EXPECT_EQ(tembric_get_num_states(f.e.get(), f.id), 3);
    EXPECT_EQ(tembric_find_state(f.e.get(), f.id, "Sideways"), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tembric_find_state(f.e.get(), f.id, nullptr), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tembric_set_state(f.e.get(), f.id, 3, 1.0), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tembric_set_state(f.e.get(), f.id, -1, 1.0), TQ_TIMELINE_ERR_INVALID_VALUE);
}

// A snapshot applies its states in order; one that fails is logged and the rest still apply.
TEST(Snapshots, BadStateIndexAppliesTheRest)
{
    knobs f;
    EXPECT_EQ(tembric_get_num_snapshots(f.e.get(), f.id), 1);
    EXPECT_EQ(tembric_find_snapshot(f.e.get(), f.id, "All"), 0);
    EXPECT_EQ(tembric_find_snapshot(f.e.get(), f.id, "None"), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tembric_set_snapshot(f.e.get(), f.id, 1, 1.0), TQ_TIMELINE_ERR_NOT_FOUND);
    // Point its first state at an index the document does not have.
    tq_timeline_track *t = tembric_find_track_(f.e.get(), f.id);
    auto *snap = static_cast<tq_timeline_track_snapshot *>(tq_timeline_array_get_ptr(&t->model->snapshots, 0));
    ASSERT_EQ(snap->num_states, 2);
    snap->states[0] = 7;
    test_support::log_capture logs;
    EXPECT_EQ(tembric_set_snapshot(f.e.get(), f.id, 0, 0.5), 0);
    EXPECT_EQ(logs.count("Failed to set state 7. Reason: Invalid value (-20)"), 1);
    EXPECT_DOUBLE_EQ(f.interp(1).target, 0.6);
    EXPECT_DOUBLE_EQ(f.interp(1).lag_multiplier, 0.5);
}

} // namespace
