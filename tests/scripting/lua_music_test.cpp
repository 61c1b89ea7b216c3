#include "scripting/scripting_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "lua_bridge_util.h"
#include "model/pitch.h"

namespace {

using music = lua_test::state;

// ---- Constructors -------------------------------------------------------------------------

TEST_F(music, ConstructorsAcceptEachFormOfArguments)
{
    const char *cases[] = {
        // No arguments: the defaults.
        "#R.tuning_new() == 12 and R.tuning_new().octave_ratio == 2 and R.tuning_new()[12] == 11",
        "#R.scale_new() == 7 and R.scale_new().octave_length == 12 and R.scale_new()[3] == 4",
        "#R.chord_new() == 0 and R.chord_new().root == 0",
        // A table, with and without the field.
        "#R.tuning_new({0, 2, 4}, 1.5) == 3 and R.tuning_new({0, 2, 4}, 1.5)[3] == 4 "
        "and R.tuning_new({0, 2, 4}, 1.5).octave_ratio == 1.5",
        "R.tuning_new({0, 2}).octave_ratio == 2",
        "R.scale_new({0, 2, 4}).octave_length == 12 and R.scale_new({0, 2}, 7.9).octave_length == 7",
        "R.scale_new({0}, -3).octave_length == 0",
        "R.chord_new({0, 4, 7}, 2).root == 2 and #R.chord_new({0, 4, 7}, 'x') == 3 "
        "and R.chord_new({0, 4, 7}, 'x').root == 0",
        // Entries that are not numbers give 0; numeric strings are numbers.
        "R.tuning_new({'a', '3', {}})[1] == 0 and R.tuning_new({'a', '3', {}})[2] == 3",
        // Lengths are capped at the kind's maximum.
        "#R.tuning_new((function() local t = {} for k = 1, 100 do t[k] = k end return t end)()) == 64",
        "#R.chord_new((function() local t = {} for k = 1, 40 do t[k] = k end return t end)()) == 32",
        // A string: a common name or the text form.
        "#R.scale_new('dorian') == 7 and R.scale_new('dorian')[3] == 3 and R.scale_new('dorian')[7] == 10",
        "#R.tuning_new('et24') == 24",
        "#R.chord_new('2 0 4 7') == 3 and R.chord_new('2 0 4 7').root == 2",
        // A copy.
        "(function() local t = R.tuning_new({0, 1.5}, 3) return R.tuning_new(t) == t end)()",
        "(function() local c = R.chord_new({1}, 5) local d = R.chord_new(c) d[1] = 9 return c[1] == 1 end)()",
        "R.scale_new() == R.scale_new('ionian')",
    };
    for (const char *c : cases)
        EXPECT_TRUE(truth(c)) << c;
}

TEST_F(music, ConstructorsRaiseForBadArguments)
{
    const struct {
        const char *code;
        const char *message;
    } cases[] = {
        {"R.tuning_new({0}, 0.5)", "test:1: Invalid tuning octave ratio (< 1)."},
        {"R.tuning_new({0}, 'x')", "test:1: Invalid tuning octave ratio (< 1)."},
        {"R.tuning_new({0}, nil)", "test:1: Invalid tuning octave ratio (< 1)."},
        {"R.tuning_new({0}, 0/0)", "test:1: Invalid tuning octave ratio (< 1)."},
        {"R.tuning_new('no such tuning')", "test:1: Invalid tuning string."},
        {"R.scale_new('1 2 3 x')", "test:1: Invalid scale string."},
        {"R.chord_new('x')", "test:1: Invalid chord string."},
        {"R.scale_new(R.tuning_new())", "test:1: Invalid scale."},
        {"R.chord_new((R.osc_encode('/a', '')))", "test:1: Invalid chord."},
        {"R.tuning_new(newproxy())", "test:1: Invalid tuning."},
        {"R.tuning_new(5)", "test:1: A tuning expects a string, another tuning or a table."},
        {"R.scale_new(true)", "test:1: A scale expects a string, another scale or a table."},
        {"R.chord_new('0 4', 1)", "test:1: A chord expects a string, another chord or a table."},
        {"R.tuning_new(R.tuning_new(), 2)", "test:1: A tuning expects a string, another tuning or a table."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error(c.code), c.message) << c.code;
    EXPECT_EQ(lua_gettop(L), 0);
}

// ---- Fields and elements ------------------------------------------------------------------

TEST_F(music, ChordElementsAndFields)
{
    ASSERT_EQ(run("c = R.chord_new({0, 4, 7}, 2)"), "");
    EXPECT_TRUE(truth("c.root == 2 and c[2] == 4 and c[4] == nil and c[0] == nil and c[2.9] == 4"));
    EXPECT_TRUE(truth("c.semitone == nil and c[true] == nil and c['1'] == nil"));
    EXPECT_TRUE(truth("(function() local s = c.semitones return #s == 3 and s[1] == 0 and s[3] == 7 end)()"));
    ASSERT_EQ(run("c[4] = 11 c[2] = 5 c[3] = 'x' c.root = 3.5"), "");
    EXPECT_TRUE(truth("#c == 3 and c[4] == nil and c[2] == 5 and c[3] == 0 and c.root == 3.5"));
    ASSERT_EQ(run("c.semitones = {1, 2}"), "");
    EXPECT_TRUE(truth("#c == 2 and c[2] == 2 and c[3] == nil"));
    ASSERT_EQ(run("c.semitones = setmetatable({}, {__len = function() error('len ran') end})"), "");
    EXPECT_TRUE(truth("#c == 0"));
}

TEST_F(music, FieldAssignmentsAreCheckedBeforeTheyStore)
{
    ASSERT_EQ(run("t = R.tuning_new() s = R.scale_new() c = R.chord_new({1, 2}, 4)"), "");
    const struct {
        const char *code;
        const char *message;
    } cases[] = {
        {"s.octave_length = 64", "test:1: Invalid octave length: 64"},
        {"s.octave_length = 0", "test:1: Invalid octave length: 0"},
        {"s.octave_length = 2^62", "test:1: Invalid octave length: 4611686018427387904"},
        {"s.octave_length = 'x'", "bad argument #3 to '__newindex' (number expected, got string)"},
        {"s[{}] = 1", "test:1: Invalid scale index: table"},
        {"t.octave_ratio = 0.5", "test:1: Invalid octave ratio. 0.500000"},
        {"t.octave_ratio = 0/0", "test:1: Invalid octave ratio. "},
        {"t.foo = 1", "test:1: Invalid tuning index: foo"},
        {"t[true] = 1", "test:1: Invalid tuning index: boolean"},
        {"c.foo = 1", "test:1: Invalid chord index: foo"},
        {"c[false] = 1", "test:1: Invalid chord index: boolean"},
        {"c.semitones = 5", "bad argument #3 to '__newindex' (table expected, got number)"},
        {"c.root = {}", "bad argument #3 to '__newindex' (number expected, got table)"},
    };
    for (const auto &c : cases) {
        const std::string err = error(c.code);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.code << " -> " << err;
    }
    // Nothing was stored by the failures; the accepted values are.
    EXPECT_TRUE(truth("s.octave_length == 12 and t.octave_ratio == 2 and #c == 2 and c.root == 4"));
    ASSERT_EQ(run("s.octave_length = 63 s.unknown = 1 t.octave_ratio = 1"), "");
    EXPECT_TRUE(truth("s.octave_length == 63 and s.unknown == nil and t.octave_ratio == 1"));
}

// ---- resize -------------------------------------------------------------------------------

TEST_F(music, ResizeChangesOnlyTheLength)
{
    ASSERT_EQ(run("c = R.chord_new({1, 2, 3}) c:resize(1) c:resize(4)"), "");
    EXPECT_TRUE(truth("#c == 4 and c[1] == 1 and c[2] == 2")); // storage is not reset
    EXPECT_EQ(error("c:resize(33)"), "test:1: Exceeding the maximum length of a chord.");
    EXPECT_EQ(error("R.tuning_new():resize(65)"), "test:1: Exceeding the maximum length of a tuning.");
    EXPECT_NE(error("c:resize(-1)").find("bad argument #1 to 'resize' (length below 0)"), std::string::npos);
    ASSERT_EQ(run("s = R.scale_new() s:resize(64) t = R.tuning_new() t:resize(0)"), "");
    EXPECT_TRUE(truth("#s == 64 and #t == 0 and c[4] ~= nil"));
    EXPECT_TRUE(truth("#c == 4"));
}

int call_resize_bare(lua_State *L)
{
    luaL_getmetatable(L, TQ_TIMELINE_LUA_CHORD_META);
    lua_getfield(L, -1, "resize");
    lua_call(L, 0, 0);
    return 0;
}

TEST_F(music, ResizeWithoutItsObjectRaises)
{
    ASSERT_EQ(run("c = R.chord_new({1})"), "");
    const struct {
        const char *code;
        const char *message;
    } cases[] = {
        {"c:resize()", "(number expected, got no value)"},
        {"c.resize(5)", "(chord expected, got number)"},
        {"c.resize()", "(chord expected, got no value)"},
        {"c.resize(R.tuning_new(), 2)", "(chord expected, got userdata)"},
        {"c:resize('x')", "(number expected, got string)"},
    };
    for (const auto &c : cases) {
        const std::string err = error(c.code);
        EXPECT_NE(err.find("bad argument"), std::string::npos) << c.code << " -> " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.code << " -> " << err;
    }
    // Called from C with an empty stack.
    ASSERT_NE(lua_cpcall(L, call_resize_bare, nullptr), 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("chord expected, got no value"), std::string::npos);
    lua_pop(L, 1);
    EXPECT_TRUE(truth("#c == 1"));
}

// ---- Metamethods and methods --------------------------------------------------------------

TEST_F(music, OrderingFollowsTheRecordComparison)
{
    ASSERT_EQ(run("a = R.chord_new({0, 4}) b = R.chord_new({0, 5}) a2 = R.chord_new({0, 4})"), "");
    const char *cases[] = {
        "a == a2 and a ~= b and a < b and b > a and a <= a2 and a >= a2 and not (b <= a)",
        "a.__gt(b, a) and not a.__gt(a, b) and a.__ge(a, a2) and not a.__ge(a, b)",
        "a.__lt(a, b) and a.__le(a, b) and a.__eq(a, a2)",
        // Different kinds: Lua answers == itself.
        "R.tuning_new() ~= R.scale_new()",
        "R.tuning_new({0}) < R.tuning_new({0, 1}) and R.scale_new({0}, 5) < R.scale_new({0}, 6)",
    };
    for (const char *c : cases)
        EXPECT_TRUE(truth(c)) << c;
    EXPECT_NE(error("return R.tuning_new() < R.scale_new()").find("attempt to compare"), std::string::npos);
    EXPECT_NE(error("return a.__lt(a, R.tuning_new())").find("bad argument #2"), std::string::npos);
    EXPECT_NE(error("return a.__eq(a, 1)").find("bad argument #2"), std::string::npos);
}

TEST_F(music, TextFormIsTheRecordsOwn)
{
    const struct {
        const char *code;
        std::string want;
    } cases[] = {
        {"tostring(R.tuning_new())",
         [] {
             tq_timeline_tuning t;
             tq_timeline_tuning_set_default(&t);
             char buf[1024];
             tq_timeline_tuning_get_string(&t, buf, sizeof buf);
             return std::string(buf);
         }()},
        {"tostring(R.scale_new({0, 2}, 5))", "5.000000 0.000000 2.000000"},
        {"tostring(R.chord_new({0, 4}, -1))", "-1.000000 0.000000 4.000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(c.code), c.want) << c.code;
    // A text longer than the buffer is cut, not overrun.
    ASSERT_EQ(run("big = R.tuning_new((function() local t = {} for k = 1, 64 do t[k] = 1e300 end return t end)())"),
              "");
    EXPECT_EQ(number("#tostring(big)"), 1023);
}

TEST_F(music, MethodsUseThePitchConversions)
{
    tq_timeline_scale dorian = *tq_timeline_get_scale(tq_timeline_find_scale_name("dorian"));
    tq_timeline_tuning et24 = *tq_timeline_get_tuning(tq_timeline_find_tuning_name("et24"));
    const tq_timeline_tuning *et12 = tq_timeline_get_tuning(0);
    ASSERT_EQ(run("s = R.scale_new('dorian') t = R.tuning_new('et24')"), "");
    const struct {
        const char *code;
        double want;
    } cases[] = {
        {"s:note_to_step(5)", tq_timeline_scale_note_to_step(&dorian, 5)},
        {"s:note_to_degree(6)", tq_timeline_scale_note_to_degree(&dorian, 6)},
        {"s:step_to_note(9.5)", tq_timeline_scale_step_to_note(&dorian, 9.5)},
        {"s:step_to_degree(2.5)", tq_timeline_scale_step_to_degree(&dorian, 2.5)},
        {"s:degree_to_note(2.1)", tq_timeline_scale_degree_to_note(&dorian, 2.1)},
        {"s:degree_to_step(2.1)", tq_timeline_scale_degree_to_step(&dorian, 2.1)},
        {"s:step_to_semitone(2)", tq_timeline_scale_step_to_semitone(&dorian, et12, 2)},
        {"s:step_to_semitone(2, t)", tq_timeline_scale_step_to_semitone(&dorian, &et24, 2)},
        {"s:degree_to_semitone(3.1)", tq_timeline_scale_degree_to_semitone(&dorian, et12, 3.1)},
        {"s:degree_to_semitone(3.1, t)", tq_timeline_scale_degree_to_semitone(&dorian, &et24, 3.1)},
        {"t:semitone_to_note(7.5)", tq_timeline_tuning_semitone_to_note(&et24, 7.5)},
        {"t:note_to_semitone(15)", tq_timeline_tuning_note_to_semitone(&et24, 15)},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(number(c.code), c.want) << c.code;
    // The two conversions between steps and degrees differ.
    EXPECT_NE(number("s:degree_to_step(2.1)"), number("s:step_to_degree(2.1)"));
    EXPECT_DOUBLE_EQ(number("s:step_to_semitone(2)"), 3);

    const char *bad[] = {"s.note_to_step(5)", "s:note_to_step('x')", "s:step_to_semitone(2, s)",
                         "t.semitone_to_note(s, 1)", "s:degree_to_semitone()"};
    for (const char *b : bad)
        EXPECT_NE(error(b).find("bad argument"), std::string::npos) << b;
}

TEST_F(music, MetatablesAreSharedAndRecognised)
{
    ASSERT_EQ(tq_timeline_lua_music_open_(L), 0);
    EXPECT_EQ(lua_gettop(L), 0);
    ASSERT_EQ(run("return R.tuning_new(), R.scale_new(), R.chord_new()", 3), "");
    EXPECT_NE(tq_timeline_lua_to_tuning(L, 1), nullptr);
    EXPECT_NE(tq_timeline_lua_to_scale(L, -2), nullptr);
    EXPECT_NE(tq_timeline_lua_to_chord(L, -1), nullptr);
    EXPECT_EQ(tq_timeline_lua_to_tuning(L, 2), nullptr);
    EXPECT_EQ(tq_timeline_lua_to_chord(L, 1), nullptr);
    EXPECT_EQ(tq_timeline_lua_to_scale(L, 3), nullptr);
    EXPECT_EQ(tq_timeline_lua_to_tuning(L, 1)->length, 12);
    EXPECT_EQ(lua_gettop(L), 3);
    // One metatable per kind, registered under its name.
    EXPECT_TRUE(truth("getmetatable(R.tuning_new()) == getmetatable(R.tuning_new({1}))"));
    EXPECT_TRUE(truth("getmetatable(R.tuning_new()) == debug.getregistry().tuning"));
    EXPECT_TRUE(truth("getmetatable(R.chord_new()) ~= getmetatable(R.scale_new())"));
    // Methods are reached through __index; only the kind's own.
    EXPECT_TRUE(truth("R.chord_new().resize ~= nil and R.chord_new().note_to_step == nil"));
}

} // namespace
