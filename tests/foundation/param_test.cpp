/*
 * Tests the parameter-description records: allocation of a record array in which only the first
 * entry is marked, typed getters that answer for every type, and how float bounds become integers.
 * Getters that don't fit a record's type answer 0 or an empty string, so each row in GettersByType
 * lists all nine answers. float_param builds the records that the rounding test fills with one
 * value in all three fields.
 */
#include "foundation/param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

tq_timeline_param_info float_param(double min, double max, double def)
{
    // Value-initialised, so the name stays empty and every field but the three float ones reads as
    // zero.
    tq_timeline_param_info p{};
    p.type = TQ_TIMELINE_PARAM_TYPE_FLOAT;
    p.value.f.min = min;
    p.value.f.max = max;
    p.value.f.def = def;
    return p;
}

TEST(ParamInfo, AllocMarksScriptParameters)
{
    // Counts of zero or below give no array; a three-entry array has flags 3 on its first entry
    // only, and zero type and an empty name elsewhere.
    EXPECT_EQ(tq_timeline_param_info_alloc(0), nullptr);
    EXPECT_EQ(tq_timeline_param_info_alloc(-3), nullptr);
    tq_timeline_param_info *p = tq_timeline_param_info_alloc(3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0].flags, 3);
    EXPECT_EQ(p[1].flags, 0);
    EXPECT_EQ(p[2].type, 0u);
    EXPECT_STREQ(tq_timeline_param_info_get_name(&p[2]), "");
    tq_timeline_param_info_free(p);
}

TEST(ParamInfo, GettersByType)
{
    const tq_timeline_param_info b = {
        .type = TQ_TIMELINE_PARAM_TYPE_BOOL, .name = "loop", .flags = 0, .value = {.b = {1}}};
    const tq_timeline_param_info i = {
        .type = TQ_TIMELINE_PARAM_TYPE_INT, .name = "count", .flags = 0, .value = {.i = {-5, 10, 7}}};
    tq_timeline_param_info s{};
    s.type = TQ_TIMELINE_PARAM_TYPE_STRING;
    s.value.s.min_len = 1;
    s.value.s.max_len = 64;
    snprintf(s.value.s.def, sizeof s.value.s.def, "hello");
    tq_timeline_param_info t{};
    t.type = TQ_TIMELINE_PARAM_TYPE_TRIG;

    EXPECT_STREQ(tq_timeline_param_info_get_name(&b), "loop");
    EXPECT_EQ(tq_timeline_param_info_get_type(&i), TQ_TIMELINE_PARAM_TYPE_INT);

    // For example the bool record with value 1 answers min 0, max 1 and def 1 both as doubles and
    // as integers, while the string record answers only its lengths and default text.
    const struct {
        const tq_timeline_param_info *p;
        double min, max, def;
        int64_t imin, imax, idef;
        int min_len, max_len;
        const char *str_def;
    } rows[] = {
        {&b, 0, 1, 1, 0, 1, 1, 0, 0, ""},
        {&i, -5, 10, 7, -5, 10, 7, 0, 0, ""},
        {&s, 0, 0, 0, 0, 0, 0, 1, 64, "hello"},
        {&t, 0, 0, 0, 0, 0, 0, 0, 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.p->type);
        EXPECT_EQ(tq_timeline_param_info_get_min(r.p), r.min);
        EXPECT_EQ(tq_timeline_param_info_get_max(r.p), r.max);
        EXPECT_EQ(tq_timeline_param_info_get_def(r.p), r.def);
        EXPECT_EQ(tq_timeline_param_info_get_int_min(r.p), r.imin);
        EXPECT_EQ(tq_timeline_param_info_get_int_max(r.p), r.imax);
        EXPECT_EQ(tq_timeline_param_info_get_int_def(r.p), r.idef);
        EXPECT_EQ(tq_timeline_param_info_get_min_len(r.p), r.min_len);
        EXPECT_EQ(tq_timeline_param_info_get_max_len(r.p), r.max_len);
        EXPECT_STREQ(tq_timeline_param_info_get_str_def(r.p), r.str_def);
    }
}

TEST(ParamInfo, FloatRoundingAndSaturation)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Worked cases: 2.5 gives 3 for min and max but 2 for the default. 0.49999999999999994 must
    // give 0 either way. Values beyond int64 saturate to its limits, and NaN gives 0.
    const struct {
        double v;
        int64_t rounded;   // min and max: half away from zero
        int64_t truncated; // default: toward zero
    } rows[] = {
        {2.7, 3, 2},
        {2.5, 3, 2},
        {-2.5, -3, -2},
        {0.49999999999999994, 0, 0},
        {-0.4, 0, 0},
        {1e300, INT64_MAX, INT64_MAX},
        {-1e300, INT64_MIN, INT64_MIN},
        {nan, 0, 0},
        {HUGE_VAL, INT64_MAX, INT64_MAX},
    };
    for (const auto &r : rows) {
        // One value in all three fields, so one record checks both conversions.
        const tq_timeline_param_info p = float_param(r.v, r.v, r.v);
        EXPECT_EQ(tq_timeline_param_info_get_int_min(&p), r.rounded) << r.v;
        EXPECT_EQ(tq_timeline_param_info_get_int_max(&p), r.rounded) << r.v;
        EXPECT_EQ(tq_timeline_param_info_get_int_def(&p), r.truncated) << r.v;
    }
}

} // namespace
