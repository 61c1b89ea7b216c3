/*
 * Exercises the timeline logic module: statements that test an input against a stored INT or FLOAT
 * value, a logic object holding an ordered statement list plus an action, the typed parameter
 * table that statements read from, name lookups, the event payload copy and the debug dump. Most
 * tests are table driven, building one statement per row and checking its outcome with the row
 * index attached to the failure message. The fixture gives each test a fresh logic object and
 * parameter set and releases both afterwards. Evaluating a logic object yields the index of the
 * first statement that holds, or -1 when none does.
 */
#include "timeline/logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/convert.h"
#include "foundation/status.h"

namespace {

// Used on both the statement side and the input side, and as a parameter value, to pin down
// comparison and int conversion rules.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Setter results are checked with EXPECT rather than ASSERT so a bad test or input number is
// reported while the statement is still returned; a refused setter leaves the field as it was.
tq_timeline_logic_statement make_statement(uint32_t test, uint32_t input, bool negate = false, const char *param = "")
{
    // Zeroing first matters because a refused setter keeps the old field, and tests pass 0 as the
    // test or input number and rely on it being accepted.
    tq_timeline_logic_statement s = {};
    EXPECT_EQ(0, tq_timeline_logic_statement_set_test_type(&s, test));
    EXPECT_EQ(0, tq_timeline_logic_statement_set_input_type(&s, input));
    tq_timeline_logic_statement_set_negate(&s, negate);
    tq_timeline_logic_statement_set_param_name(&s, param);
    return s;
}

// Each test gets a logic object created with a reference count and a parameter set that needs init
// before any set call and deinit afterwards.
struct logic_fixture : ::testing::Test {
    tq_timeline_logic *logic = nullptr;
    tq_timeline_logic_params params;
    void SetUp() override
    {
        ASSERT_EQ(0, tq_timeline_logic_new(&logic));
        ASSERT_EQ(0, tq_timeline_logic_params_init(&params));
    }
    void TearDown() override
    {
        // The logic object is released through its reference count, not freed directly.
        tq_timeline_refcounted_decref(&logic->ref);
        tq_timeline_logic_params_deinit(&params);
    }
};

tq_timeline_logic_value int_input(int64_t v)
{
    // The union is zeroed before one member is written, so the unused bytes are defined.
    tq_timeline_logic_value x = {TQ_TIMELINE_LOGIC_VALUE_INT, {0}};
    x.value.i = v;
    return x;
}

tq_timeline_logic_value float_input(double v)
{
    tq_timeline_logic_value x = {TQ_TIMELINE_LOGIC_VALUE_FLOAT, {0}};
    x.value.f = v;
    return x;
}

// The local enum follows the order the names test checks (GE is 5, TRUE is 6), so row numbers go
// straight to the test-type setter.
TEST(LogicStatement, EvaluatesEveryTestForBothValueTypes)
{
    enum { EQ, NE, LT, GT, LE, GE, TRUE_ };
    struct row {
        int test;
        bool float_value;
        double value; // the statement's value (an INT statement takes it truncated)
        tq_timeline_logic_value input;
        bool negate;
        bool holds;
    } rows[] = {
        // FLOAT statements compare as doubles.
        {EQ, true, 1.5, float_input(1.5), false, true},
        {NE, true, 1.5, float_input(1.5), false, false},
        {LT, true, 1.5, float_input(1.25), false, true},
        {GT, true, 1.5, float_input(1.25), false, false},
        {LE, true, 1.5, float_input(1.5), false, true},
        {GE, true, 1.5, float_input(1.75), false, true},
        {GE, true, 1.5, int_input(1), false, false},
        // INT statements truncate the input toward zero.
        {EQ, false, 1, float_input(1.5), false, true},
        {LT, false, 0, float_input(-0.5), false, false},
        {EQ, false, -2, float_input(-2.9), false, true},
        {GT, false, 4, int_input(5), false, true},
        {LE, false, 4, int_input(5), false, false},
        {NE, false, 4, int_input(4), false, false},
        {GE, false, -3, int_input(-3), false, true},
        // Negation inverts the outcome, TRUE included.
        {EQ, false, 1, int_input(1), true, false},
        {LT, true, 0, float_input(1), true, true},
        {TRUE_, false, 0, int_input(0), false, true},
        {TRUE_, false, 0, int_input(0), true, false},
        // With a NaN on either side only NE holds.
        {EQ, true, 1, float_input(kNaN), false, false},
        {NE, true, 1, float_input(kNaN), false, true},
        {LT, true, 1, float_input(kNaN), false, false},
        {GT, true, 1, float_input(kNaN), false, false},
        {LE, true, 1, float_input(kNaN), false, false},
        {GE, true, 1, float_input(kNaN), false, false},
        {NE, true, kNaN, float_input(1), false, true},
        {EQ, true, kNaN, float_input(kNaN), false, false},
        // An INT statement takes NaN as 0 and saturates huge inputs.
        {EQ, false, 0, float_input(kNaN), false, true},
        {EQ, false, (double)INT64_MAX, float_input(1e300), false, true},
        {LT, false, (double)INT64_MIN, float_input(-1e300), false, false},
    };
    // Every row uses a PARAM statement, but evaluate is handed the input value directly, so the
    // parameter name plays no part here.
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const row &r = rows[i];
        tq_timeline_logic_statement s = make_statement((uint32_t)r.test, TQ_TIMELINE_LOGIC_INPUT_PARAM, r.negate);
        // INT rows go through tq_timeline_double_to_i64 rather than a cast: (double)INT64_MAX is
        // 2^63, which does not fit in int64, and the row expects it to saturate to INT64_MAX just
        // as the 1e300 input does.
        if (r.float_value)
            tq_timeline_logic_statement_value_set_float(&s, r.value);
        else
            tq_timeline_logic_statement_value_set_int(&s, tq_timeline_double_to_i64(r.value));
        // Worked rows: an INT statement 0 with input -0.5 truncates to 0, so LT fails; INT -2 with
        // input -2.9 truncates to -2, so EQ holds; FLOAT 1.5 with int input 1 compares 1.0 >= 1.5
        // and fails.
        EXPECT_EQ(r.holds, tq_timeline_logic_statement_evaluate(&s, &r.input)) << "row " << i;
    }
}

// A heap statement starts as EQ on PARAM with an empty name.
TEST(LogicStatement, SettersRefuseUnknownEnumeratorsAndBoundTheName)
{
    tq_timeline_logic_statement *s = nullptr;
    ASSERT_EQ(0, tq_timeline_logic_statement_new(&s));
    EXPECT_EQ(TQ_TIMELINE_LOGIC_TEST_EQ, tq_timeline_logic_statement_get_test_type(s));
    EXPECT_EQ(TQ_TIMELINE_LOGIC_INPUT_PARAM, tq_timeline_logic_statement_get_input_type(s));
    EXPECT_STREQ("", tq_timeline_logic_statement_get_param_name(s));

    EXPECT_EQ(0, tq_timeline_logic_statement_set_test_type(s, TQ_TIMELINE_LOGIC_TEST_GT));
    // 7 is one past TRUE; the refusal returns NOT_FOUND and keeps GT.
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_logic_statement_set_test_type(s, 7));
    EXPECT_EQ(TQ_TIMELINE_LOGIC_TEST_GT, tq_timeline_logic_statement_get_test_type(s));
    // 4 is one past BAR and is refused the same way.
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_logic_statement_set_input_type(s, 4));
    EXPECT_EQ(TQ_TIMELINE_LOGIC_INPUT_PARAM, tq_timeline_logic_statement_get_input_type(s));

    const std::string longname(40, 'n');
    EXPECT_EQ(0, tq_timeline_logic_statement_set_param_name(s, longname.c_str()));
    // The name field holds 32 bytes, so a 40-character name keeps 31 characters and leaves room
    // for the terminator.
    EXPECT_EQ(std::string(31, 'n'), tq_timeline_logic_statement_get_param_name(s));
    // A null name is accepted and stored as empty.
    EXPECT_EQ(0, tq_timeline_logic_statement_set_param_name(s, nullptr));
    EXPECT_STREQ("", tq_timeline_logic_statement_get_param_name(s));

    tq_timeline_logic_statement_value_set_float(s, -2.7);
    EXPECT_EQ(TQ_TIMELINE_LOGIC_VALUE_FLOAT, tq_timeline_logic_statement_value_get_type(s));
    // The value keeps its FLOAT type, and reading it as int truncates toward zero: -2.7 gives -2.
    EXPECT_EQ(-2, tq_timeline_logic_statement_value_get_int(s));
    tq_timeline_logic_statement_value_set_int(s, 9);
    EXPECT_EQ(9.0, tq_timeline_logic_statement_value_get_float(s));
    tq_timeline_logic_statement_value_set_float(s, kNaN);
    // NaN read as int gives 0, the same rule the INT rows above depend on.
    EXPECT_EQ(0, tq_timeline_logic_statement_value_get_int(s));
    // Heap statements are freed directly, unlike the reference-counted logic object.
    tq_timeline_logic_statement_free(s);
}

TEST_F(logic_fixture, EvaluateReadsInputsByTypeAndReturnsTheFirstThatHolds)
{
    // With no statements evaluate reports -1, the same result as a list where nothing holds.
    EXPECT_EQ(-1, tq_timeline_logic_evaluate(logic, &params)); // no statements

    ASSERT_EQ(0, tq_timeline_logic_params_set_float(&params, "speed", 1.5));
    ASSERT_EQ(0, tq_timeline_logic_params_set_int(&params, "count", 3));
    ASSERT_EQ(0, tq_timeline_logic_params_set_float(&params, "nan", kNaN));
    // Beat and lane beat are plain fields of the parameter set, written directly rather than
    // through the named table.
    params.beat = 8000000;
    params.lane_beat = 2000000;

    // Each row is evaluated alone, so the expected result is index 0 when it holds and -1
    // otherwise.
    struct row {
        tq_timeline_logic_statement s;
        bool float_value;
        double value;
        bool holds;
    } rows[] = {
        {make_statement(TQ_TIMELINE_LOGIC_TEST_EQ, TQ_TIMELINE_LOGIC_INPUT_PARAM, false, "speed"), true, 1.5, true},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_EQ, TQ_TIMELINE_LOGIC_INPUT_PARAM, false, "speed"), false, 1, true},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_GT, TQ_TIMELINE_LOGIC_INPUT_PARAM, false, "count"), false, 2, true},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_NE, TQ_TIMELINE_LOGIC_INPUT_PARAM, false, "nan"), true, 0, true},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_EQ, TQ_TIMELINE_LOGIC_INPUT_PARAM, false, "nan"), true, 0, false},
        // An absent parameter reads as INT 0.
        {make_statement(TQ_TIMELINE_LOGIC_TEST_GT, TQ_TIMELINE_LOGIC_INPUT_PARAM, false, "absent"), false, -1, true},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_EQ, TQ_TIMELINE_LOGIC_INPUT_PARAM, false, "absent"), false, 0, true},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_EQ, TQ_TIMELINE_LOGIC_INPUT_PARAM, false, "absent"), true, 0, true},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_GE, TQ_TIMELINE_LOGIC_INPUT_BEAT), false, 8000000, true},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_GT, TQ_TIMELINE_LOGIC_INPUT_BEAT), false, 8000000, false},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_EQ, TQ_TIMELINE_LOGIC_INPUT_LANE_BEAT), false, 2000000, true},
        // BAR never holds, negated or not.
        {make_statement(TQ_TIMELINE_LOGIC_TEST_TRUE, TQ_TIMELINE_LOGIC_INPUT_BAR), false, 0, false},
        {make_statement(TQ_TIMELINE_LOGIC_TEST_EQ, TQ_TIMELINE_LOGIC_INPUT_BAR, true), false, 99, false},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        // Not const, because the row's value is written into its own statement before use.
        row &r = rows[i];
        if (r.float_value)
            tq_timeline_logic_statement_value_set_float(&r.s, r.value);
        else
            tq_timeline_logic_statement_value_set_int(&r.s, (int64_t)r.value);
        // Clearing first keeps earlier rows out of the result; the append then returns index 0.
        tq_timeline_logic_clear(logic);
        ASSERT_EQ(0, tq_timeline_logic_append_statement(logic, &r.s));
        // Worked rows: "speed" is FLOAT 1.5 and an INT statement truncates it to 1, so EQ 1 holds;
        // an absent name reads as INT 0, which equals a FLOAT statement of 0 once compared as 0.0.
        EXPECT_EQ(r.holds ? 0 : -1, tq_timeline_logic_evaluate(logic, &params)) << "row " << i;
    }

    // The first statement that holds gives the result; a skipped BAR before it changes nothing.
    tq_timeline_logic_clear(logic);
    const tq_timeline_logic_statement bar = make_statement(TQ_TIMELINE_LOGIC_TEST_TRUE, TQ_TIMELINE_LOGIC_INPUT_BAR);
    // Input 0 is PARAM with an empty name; TRUE negated never holds whatever it reads.
    const tq_timeline_logic_statement never = make_statement(TQ_TIMELINE_LOGIC_TEST_TRUE, 0, true);
    const tq_timeline_logic_statement always = make_statement(TQ_TIMELINE_LOGIC_TEST_TRUE, 0);
    EXPECT_EQ(0, tq_timeline_logic_append_statement(logic, &never));
    EXPECT_EQ(-1, tq_timeline_logic_evaluate(logic, &params));
    // Append returns the index the new statement took.
    EXPECT_EQ(1, tq_timeline_logic_append_statement(logic, &bar));
    EXPECT_EQ(2, tq_timeline_logic_append_statement(logic, &always));
    EXPECT_EQ(3, tq_timeline_logic_append_statement(logic, &always));
    // Index 0 fails, index 1 is a BAR that never holds, and index 2 holds, so 2 is returned and
    // index 3 is never reached.
    EXPECT_EQ(2, tq_timeline_logic_evaluate(logic, &params));
}

TEST_F(logic_fixture, ParamNamesAreReadWithinTheirField)
{
    // A name field filled to its last byte, without a terminator, is read as 32 characters.
    const std::string name32(32, 'p');
    ASSERT_EQ(0, tq_timeline_logic_params_set_int(&params, name32.c_str(), 5));
    tq_timeline_logic_statement s = make_statement(TQ_TIMELINE_LOGIC_TEST_EQ, TQ_TIMELINE_LOGIC_INPUT_PARAM);
    // Filling every byte leaves the field with no terminator, so the lookup must stop at the field
    // size to match the 32-character key.
    memset(s.param, 'p', sizeof s.param);
    tq_timeline_logic_statement_value_set_int(&s, 5);
    ASSERT_EQ(0, tq_timeline_logic_append_statement(logic, &s));
    EXPECT_EQ(0, tq_timeline_logic_evaluate(logic, &params));
}

TEST_F(logic_fixture, ParamsStoreTypedValues)
{
    int64_t i = 0;
    double f = 0;
    // Reading a name that was never set returns GENERIC.
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_logic_params_get_int(&params, "x", &i));
    ASSERT_EQ(0, tq_timeline_logic_params_set_float(&params, "x", 2.7));
    // A FLOAT stored as 2.7 reads as int 2 and as float 2.7 unchanged.
    EXPECT_EQ(0, tq_timeline_logic_params_get_int(&params, "x", &i));
    EXPECT_EQ(2, i);
    EXPECT_EQ(0, tq_timeline_logic_params_get_float(&params, "x", &f));
    EXPECT_EQ(2.7, f);
    ASSERT_EQ(0, tq_timeline_logic_params_set_int(&params, "x", -4)); // overwrites, type too
    EXPECT_EQ(0, tq_timeline_logic_params_get_float(&params, "x", &f));
    EXPECT_EQ(-4.0, f);
    ASSERT_EQ(0, tq_timeline_logic_params_set_float(&params, "big", 1e300));
    EXPECT_EQ(0, tq_timeline_logic_params_get_int(&params, "big", &i));
    // 1e300 read as int saturates to INT64_MAX.
    EXPECT_EQ(INT64_MAX, i);
    // A null output pointer is accepted; the call still returns 0 for a name that exists.
    EXPECT_EQ(0, tq_timeline_logic_params_get_int(&params, "big", nullptr));
    EXPECT_EQ(0, tq_timeline_logic_params_unset(&params, "x"));
    // A second unset of the same name returns GENERIC, and so does a later get.
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_logic_params_unset(&params, "x"));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_logic_params_get_float(&params, "x", &f));

    // A value of a type that is neither INT nor FLOAT is an internal inconsistency.
    tq_timeline_logic_value bad = {7, {0}};
    // Writing straight into the underlying table bypasses the typed setters, which is the only way
    // to store a type other than INT or FLOAT.
    ASSERT_EQ(1, tq_timeline_table_set(&params.params, 0, "bad", TQ_TIMELINE_TABLE_KEY_LEN_MAX, &bad));
    // The typed getter treats the unknown type 7 as ERR_BUG rather than a missing name.
    EXPECT_EQ(TQ_TIMELINE_ERR_BUG, tq_timeline_logic_params_get_int(&params, "bad", &i));
}

TEST_F(logic_fixture, StatementListOperations)
{
    // Statements are told apart only by their one-letter names, which order() concatenates.
    tq_timeline_logic_statement p = make_statement(0, 0, false, "P");
    tq_timeline_logic_statement q = make_statement(0, 0, false, "Q");
    tq_timeline_logic_statement r = make_statement(0, 0, false, "R");
    auto order = [&] {
        std::string s;
        for (int i = 0; i < tq_timeline_logic_get_num_statements(logic); ++i)
            s += tq_timeline_logic_get_statement(logic, i)->param;
        return s;
    };
    // Rebuilds P, Q, R before each move so every row starts from the same list.
    auto reset = [&] {
        tq_timeline_logic_clear(logic);
        tq_timeline_logic_append_statement(logic, &p);
        tq_timeline_logic_append_statement(logic, &q);
        tq_timeline_logic_append_statement(logic, &r);
    };
    struct move {
        int from, to, result;
        const char *order;
    } moves[] = {
        {0, 2, 0, "QPR"},
        {2, 0, 0, "RPQ"},
        {1, 1, 0, "PQR"},
        {0, 3, TQ_TIMELINE_ERR_GENERIC, "PQR"},
        {0, -1, TQ_TIMELINE_ERR_GENERIC, "PQR"},
        {3, 0, TQ_TIMELINE_ERR_GENERIC, "PQR"},
        {-1, 0, TQ_TIMELINE_ERR_GENERIC, "PQR"},
        {1, 0, 0, "QPR"},
    };
    for (const move &m : moves) {
        reset();
        EXPECT_EQ(m.result, tq_timeline_logic_move_statement(logic, m.from, m.to)) << m.from << "->" << m.to;
        EXPECT_EQ(m.order, order()) << m.from << "->" << m.to;
    }

    reset();
    // Insert returns the index the statement took, and the statement at that index and those after
    // it shift up.
    EXPECT_EQ(1, tq_timeline_logic_insert_statement(logic, 1, &r));
    EXPECT_EQ("PRQR", order());
    // An index equal to the length (4) is refused, so insert cannot append by index.
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_logic_insert_statement(logic, 4, &r));
    // A negative index counts from the end; the result is where the copy went, never the
    // -1 that means nothing was inserted.
    EXPECT_EQ(3, tq_timeline_logic_insert_statement(logic, -1, &q));
    EXPECT_EQ("PRQQR", order());
    // Remove also counts negatives from the end: -2 of five entries is index 3, one of the two Qs.
    EXPECT_EQ(0, tq_timeline_logic_remove_statement(logic, -2));
    EXPECT_EQ("PRQR", order());
    // -5 is one past the start of a four-entry list and is refused.
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_logic_insert_statement(logic, -5, &q));
    EXPECT_EQ("PRQR", order());
    EXPECT_EQ(0, tq_timeline_logic_remove_statement(logic, 0));
    EXPECT_EQ("RQR", order());
    EXPECT_EQ(nullptr, tq_timeline_logic_get_statement(logic, 3));
    // get_statement returns null for out-of-range indices, negatives included.
    EXPECT_EQ(nullptr, tq_timeline_logic_get_statement(logic, -1));

    EXPECT_EQ(0, tq_timeline_logic_set_int(logic, 0, 12));
    // Setting a float value changes the statement's value type to FLOAT, as checked below.
    EXPECT_EQ(0, tq_timeline_logic_set_float(logic, 1, 0.5));
    EXPECT_EQ(0, tq_timeline_logic_set_param(logic, 2, "renamed"));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_logic_set_int(logic, 3, 1));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_logic_set_float(logic, -1, 1));
    // The by-index setters refuse indices outside the list with GENERIC.
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_logic_set_param(logic, 3, "x"));
    EXPECT_EQ(12, tq_timeline_logic_statement_value_get_int(tq_timeline_logic_get_statement(logic, 0)));
    EXPECT_EQ(TQ_TIMELINE_LOGIC_VALUE_FLOAT,
              tq_timeline_logic_statement_value_get_type(tq_timeline_logic_get_statement(logic, 1)));
    EXPECT_STREQ("renamed", tq_timeline_logic_get_statement(logic, 2)->param);
}

TEST_F(logic_fixture, JumpSettingsExistOnlyForJumpActions)
{
    // While the action is NONE the jump setters have no effect and the getters return 0 and false.
    tq_timeline_logic_action_jump_set_offset(logic, 500);
    tq_timeline_logic_action_jump_set_relative(logic, true);
    EXPECT_EQ(0, tq_timeline_logic_action_jump_get_offset(logic));
    EXPECT_FALSE(tq_timeline_logic_action_jump_get_relative(logic));
    // 2 is past JUMP and is refused, leaving the action NONE.
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_logic_set_action_type(logic, 2));
    EXPECT_EQ(TQ_TIMELINE_LOGIC_ACTION_NONE, tq_timeline_logic_get_action_type(logic));
    ASSERT_EQ(0, tq_timeline_logic_set_action_type(logic, TQ_TIMELINE_LOGIC_ACTION_JUMP));
    tq_timeline_logic_action_jump_set_offset(logic, 500);
    tq_timeline_logic_action_jump_set_relative(logic, true);
    EXPECT_EQ(500, tq_timeline_logic_action_jump_get_offset(logic));
    EXPECT_TRUE(tq_timeline_logic_action_jump_get_relative(logic));
    ASSERT_EQ(0, tq_timeline_logic_set_action_type(logic, TQ_TIMELINE_LOGIC_ACTION_NONE));
    // Switching back to NONE makes the offset read 0 again.
    EXPECT_EQ(0, tq_timeline_logic_action_jump_get_offset(logic));
}

TEST(LogicPayload, EventInitAndDeepCopy)
{
    tq_timeline_event ev;
    // The event carries a logic object as its payload, created with the given action; the other
    // fields get the defaults checked below.
    ASSERT_EQ(0, tq_timeline_event_init_logic(&ev, 1234, TQ_TIMELINE_LOGIC_ACTION_JUMP));
    EXPECT_EQ((uint32_t)TQ_TIMELINE_EVENT_TYPE_LOGIC, ev.type);
    EXPECT_EQ(1234, ev.offset);
    EXPECT_EQ(0, ev.duration);
    EXPECT_EQ(-1, ev.lane_index);
    EXPECT_EQ(-1, ev.sink_index);
    EXPECT_EQ(-1, ev.output_index);
    EXPECT_EQ(0, ev.priority);
    EXPECT_EQ(0, ev.is_theme);
    tq_timeline_logic *logic = (tq_timeline_logic *)ev.payload;
    EXPECT_EQ(TQ_TIMELINE_LOGIC_ACTION_JUMP, tq_timeline_logic_get_action_type(logic));
    tq_timeline_logic_action_jump_set_offset(logic, -96);
    tq_timeline_logic_action_jump_set_relative(logic, true);
    const tq_timeline_logic_statement s = make_statement(TQ_TIMELINE_LOGIC_TEST_LT, TQ_TIMELINE_LOGIC_INPUT_BEAT, true);
    tq_timeline_logic_append_statement(logic, &s);
    tq_timeline_logic_append_statement(logic, &s);

    tq_timeline_event copy = {};
    // The copy must own a separate logic object with a reference count of 1, not share the
    // original.
    ASSERT_EQ(0, tq_timeline_event_init_copy(&copy, &ev));
    tq_timeline_logic *c = (tq_timeline_logic *)copy.payload;
    ASSERT_NE(logic, c);
    EXPECT_EQ(1, tq_timeline_refcounted_get_refcount(&c->ref));
    EXPECT_EQ(-96, tq_timeline_logic_action_jump_get_offset(c));
    EXPECT_TRUE(tq_timeline_logic_action_jump_get_relative(c));
    ASSERT_EQ(2, tq_timeline_logic_get_num_statements(c));
    // The copied statements live at different addresses, but their bytes match the original's.
    EXPECT_NE(tq_timeline_logic_get_statement(logic, 0), tq_timeline_logic_get_statement(c, 0));
    EXPECT_EQ(0, memcmp(tq_timeline_logic_get_statement(logic, 1), tq_timeline_logic_get_statement(c, 1),
                        sizeof(tq_timeline_logic_statement)));
    // Each event releases its own payload, so both must be deinited.
    tq_timeline_event_deinit(&copy);
    tq_timeline_event_deinit(&ev);
}

TEST(LogicNames, LookupsBothWays)
{
    EXPECT_STREQ("GE", tq_timeline_logic_test_type_get_name(5));
    EXPECT_STREQ("TRUE", tq_timeline_logic_test_type_get_name(6));
    // Out-of-range numbers give an empty name.
    EXPECT_STREQ("", tq_timeline_logic_test_type_get_name(7));
    EXPECT_EQ(6, tq_timeline_logic_test_find_type("TRUE"));
    // Name lookup is case sensitive: "true" is not found.
    EXPECT_EQ(-1, tq_timeline_logic_test_find_type("true"));
    EXPECT_EQ(1, tq_timeline_logic_value_find_type("FLOAT"));
    EXPECT_STREQ("", tq_timeline_logic_value_type_get_name(2));
    EXPECT_EQ(1, tq_timeline_logic_action_find_type("JUMP"));
    EXPECT_STREQ("", tq_timeline_logic_action_type_get_name(2));
    EXPECT_EQ(2, tq_timeline_logic_statement_input_find_type("LANE_BEAT"));
    // A null name gives -1.
    EXPECT_EQ(-1, tq_timeline_logic_statement_input_find_type(nullptr));
    EXPECT_STREQ("BAR", tq_timeline_logic_statement_input_type_get_name(3));
    EXPECT_STREQ("", tq_timeline_logic_statement_input_type_get_name(4));
    // The general input-name lookup returns "?" for an unknown number, where the statement lookup
    // above returns "".
    EXPECT_STREQ("?", tq_timeline_logic_input_type_get_name(4));
}

std::string dump(const tq_timeline_logic *logic, int indent)
{
    char *text = nullptr;
    size_t len = 0;
    // open_memstream collects the output in a heap buffer; text and len are only valid after
    // fclose, and the buffer must then be freed.
    FILE *f = open_memstream(&text, &len);
    tq_timeline_logic_debug_dump(logic, f, indent);
    fclose(f);
    std::string s(text, len);
    free(text);
    return s;
}

TEST_F(logic_fixture, DebugDump)
{
    // At indent 0 nested elements are indented by two spaces per level.
    EXPECT_EQ("<logic>\n  <action type=\"none\"/>\n</logic>\n", dump(logic, 0));
    tq_timeline_logic_set_action_type(logic, TQ_TIMELINE_LOGIC_ACTION_JUMP);
    tq_timeline_logic_action_jump_set_offset(logic, 4000000);
    const tq_timeline_logic_statement s = make_statement(TQ_TIMELINE_LOGIC_TEST_GE, 0, true, "mood");
    tq_timeline_logic_append_statement(logic, &s);
    // Writing the field directly skips the setter's range check, which is the only way to store
    // the unknown input 9.
    tq_timeline_logic_get_statement(logic, 0)->input = 9; // an unknown input prints as "?"
    // Indent 1 adds one leading space to every line, on top of the nesting.
    EXPECT_EQ(
        " <logic>\n"
        "   <action type=\"jump\" offset=4000000 relative=false/>\n"
        "   <statements length=1>\n"
        "     <statement test=\"GE\" input=\"?\" negate=true param=\"mood\">\n"
        "     </statement>\n"
        "   </statements>\n"
        " </logic>\n",
        dump(logic, 1));
}

} // namespace
