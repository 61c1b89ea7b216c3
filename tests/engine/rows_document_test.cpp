// The rows of R that read the track document and JSON, find performers, fade, and use
// parts, bars, states and snapshots, driven from a script of a loaded track.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/control.h"
#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "foundation/status.h"
#include "scripting/scripting_internal.h"

namespace {

using engine_test::engine_ptr;
using ::testing::HasSubstr;

// Calls R[name] with the n arguments of a JSON array under pcall and hands back the first
// result rendered as text (tables with sorted keys), or "error: " and the message.
const char kRowsScript[] = R"(
local function show(v)
  if type(v) == "string" then return '"' .. v .. '"' end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. "=" .. show(v[k]) end
  return "{" .. table.concat(out, ",") .. "}"
end
return {
  call = function(name, args, n)
    local a = R.json_parse(args)
    local r = {pcall(R[name], unpack(a, 1, n))}
    local text = r[1] and show(r[2]) or ("error: " .. tostring(r[2]))
    return R.osc_encode("/r", "s", text)
  end,
  parse = function(text)
    R.json_parse(text)
  end,
  model_twice = function(id)
    local a, b = R.get_track_model(id), R.get_track_model(id)
    return R.osc_encode("/r", "s", tostring(a ~= b and a.name == b.name))
  end,
}
)";

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

// Two performers, two parts, bars of 4 beats over 16 beats, one control with a state and a
// snapshot, the rows script, and a member the track reader does not interpret.
std::string document()
{
    return std::string(R"({"name": "doc", "custom": {"keep": [1, "two", null, {"x": false}]},
    "sequences": [{"id": "long", "type": "midi_note", "offset": 0, "duration": 16000000, "items": []}],
    "performers": [
      {"id": "pid0", "name": "drums", "sequences": ["long"], "b": {"n": {"type": "note"}},
       "graph": [{"value": ["b", "n"]}]},
      {"id": "pid1", "name": "bass", "sequences": ["long"], "b": {"n": {"type": "note"}},
       "graph": [{"value": ["b", "n"]}]}],
    "markers": [
      {"id": "k", "name": "part: intro", "type": "jump", "offset": 1000000, "duration": 4000000},
      {"id": "l", "name": "part: verse", "type": "jump", "offset": 5000000, "duration": 4000000}],
    "scripts": {"ctl": {"type": "lua_str", "data": "return { execute = function() end }"},
                "rows": {"type": "lua_str", "data": )") +
           json_string(kRowsScript) + R"(}},
    "controls": [{"name": "a", "script": "ctl", "value": [0.2]}, {"name": "b", "script": "ctl", "value": [0.1]}],
    "states": [
      {"id": "up", "name": "Up", "controls": [{"name": "a", "value": [0.7]}]},
      {"id": "down", "name": "Down", "lag_mult": 0.25, "controls": [{"name": "b", "value": [0.6]}]}],
    "snapshots": [{"id": "all", "name": "All", "items": ["up", "down"]}]})";
}

struct rows_env {
    engine_ptr engine{tembric_new()};
    int id = -1;
    int script = -1;
    tq_timeline_track *track = nullptr;

    void load()
    {
        ASSERT_NE(engine, nullptr);
        id = tembric_add_track_from_string(engine.get(), document().c_str());
        ASSERT_GE(id, 0);
        track = tembric_find_track_(engine.get(), id);
        ASSERT_NE(track, nullptr);
        script = tq_timeline_strtable_get(&track->script_names, "rows", 4);
        ASSERT_GE(script, 0);
    }

    // R[name] called with the arguments of the JSON array args (n of them: nulls count).
    std::string call(const char *name, const std::string &args, int n)
    {
        std::vector<tq_timeline_osc_value> v = {ctx_test::vs(name), ctx_test::vs(args.c_str()), ctx_test::vi(n)};
        char ret[4096] = {};
        const int r = tq_timeline_scripting_call_function(&engine->scripting, script, "call", "ssi", 3, v.data(),
                                                          sizeof ret - 1, ret);
        EXPECT_GT(r, 8) << name << " " << args;
        if (r <= 8)
            return "call failed";
        // "/r" and ",s" take four bytes each; the text follows.
        return std::string(ret + 8);
    }

    std::string with_id(const std::string &rest = "") const { return "[" + std::to_string(id) + rest + "]"; }

    void set_status(int status)
    {
        ASSERT_EQ(tembric_set_param_int(engine.get(), id, TQ_TIMELINE_TRACK_PARAM_STATUS, status), 0);
    }
};

struct rows_fixture : ::testing::Test, rows_env {
    void SetUp() override { load(); }
};

TEST_F(rows_fixture, JsonParse)
{
    struct {
        const char *args;
        int n;
        const char *result;
    } cases[] = {
        {R"(["1"])", 1, "1"},
        {R"(["[1,null,3]"])", 1, "{1=1,3=3}"},
        {R"(["{\"a\": {\"b\": [true, \"x\"]}, \"n\": null}"])", 1, R"({a={b={1=true,2="x"}}})"},
        {R"(["\"text\""])", 1, R"("text")"},
        {R"(["[1]", "[2]"])", 2, "{1=2}"}, // the last argument is the text
        {R"(["{bad"])", 1, "error: Invalid JSON: {bad"},
        {R"([""])", 1, "error: Invalid JSON: "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call("json_parse", c.args, c.n), c.result) << c.args;
    // No argument at all is refused, not read from outside the frame.
    EXPECT_THAT(call("json_parse", "[]", 0), HasSubstr("bad argument #1"));
    EXPECT_THAT(call("json_parse", "[{}]", 1), HasSubstr("bad argument #1"));
}

// Running out of Lua memory halfway through a conversion raises, and the parse tree is
// still freed (the sanitizer build reports a leak otherwise).
TEST_F(rows_fixture, JsonParseOutOfMemoryFreesTheTree)
{
    tq_timeline_scripting *reg = &engine->scripting;
    tq_timeline_script_lang *lang = &reg->langs[tq_timeline_scripting_find_lang(reg, "lua")];
    lua_State *L = tq_timeline_script_lang_lua_state(lang);
    ASSERT_NE(L, nullptr);
    lua_gc(L, LUA_GCCOLLECT, 0);
    // The memory limit must decide, not the time ceiling, which a busy sanitizer build could
    // reach first: it is given room.
    tq_timeline_script_lang_lua_set_time_ceiling(lang, 60000);
    tq_timeline_script_lang_lua_set_memory_limit(lang, (size_t)lua_gc(L, LUA_GCCOUNT, 0) * 1024 + (1 << 18));
    std::string text = "[";
    for (int k = 0; k < 60000; ++k)
        text += "1,";
    text += "1]";
    std::vector<tq_timeline_osc_value> v = {ctx_test::vs(text.c_str())};
    EXPECT_EQ(tq_timeline_scripting_call_function(reg, script, "parse", "s", 1, v.data(), 0, nullptr),
              TQ_TIMELINE_ERR_OUT_OF_MEMORY);
    tq_timeline_script_lang_lua_set_memory_limit(lang, 0);
    tq_timeline_script_lang_lua_set_time_ceiling(lang, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(call("json_parse", R"(["[1,2]"])", 1), "{1=1,2=2}");
}

TEST_F(rows_fixture, TrackModelKeepsTheWholeDocument)
{
    EXPECT_EQ(call("get_track_model", with_id(), 1).substr(0, 1), "{");
    // Read through a small script that walks into the result.
    EXPECT_THAT(call("get_track_model", with_id(), 1), HasSubstr(R"(custom={keep={1=1,2="two",4={x=false}}})"));
    EXPECT_THAT(call("get_track_model", with_id(), 1), HasSubstr(R"(name="doc")"));
    EXPECT_THAT(call("get_track_model", with_id(), 1), HasSubstr(R"(snapshots={1={id="all",items={1="up",2="down"})"));

    // A fresh table on every call.
    std::vector<tq_timeline_osc_value> v = {ctx_test::vi(id)};
    char ret[256] = {};
    ASSERT_GT(tq_timeline_scripting_call_function(&engine->scripting, script, "model_twice", "i", 1, v.data(),
                                                  sizeof ret - 1, ret),
              8);
    EXPECT_STREQ(ret + 8, "true");

    // Another track's document, which its load dropped as a tree, is parsed again for it.
    const int plain = tembric_add_track_from_string(
        engine.get(), R"({"name": "plain", "tempi": [[0, 1000000]], "custom": {"other": [3]}})");
    ASSERT_GE(plain, 0);
    EXPECT_THAT(call("get_track_model", "[" + std::to_string(plain) + "]", 1), HasSubstr(R"(custom={other={1=3}})"));

    // A model without its document gives nil.
    cJSON *json = track->model->json;
    char *text = track->model->text;
    track->model->json = nullptr;
    track->model->text = nullptr;
    EXPECT_EQ(call("get_track_model", with_id(), 1), "nil");
    track->model->json = json;
    track->model->text = text;
}

TEST_F(rows_fixture, PerformersAndScaleNames)
{
    struct {
        const char *row, *args;
        const char *result;
    } cases[] = {
        {"find_performer", R"(, "bass")", "1"},       {"find_performer", R"(, "drums")", "0"},
        {"find_performer", R"(, "pid1")", "-1"},      {"find_performer", R"(, "")", "-1"},
        {"find_performer_by_id", R"(, "pid1")", "1"}, {"find_performer_by_id", R"(, "bass")", "-1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call(c.row, with_id(c.args), 2), c.result) << c.row << c.args;
    EXPECT_THAT(call("find_performer", with_id(), 1), HasSubstr("bad argument #2"));

    struct {
        const char *args;
        const char *result;
    } scales[] = {{"[0]", R"("chromatic")"},
                  {"[11]", R"("harmonicminor")"},
                  {"[12]", "nil"},
                  {"[-1]", "nil"},
                  {"[1e300]", "nil"}};
    for (const auto &s : scales)
        EXPECT_EQ(call("get_default_scale_name", s.args, 1), s.result) << s.args;
}

// Every row that takes a track id raises for ids that name no track, the slot's own
// number included once a later track sits there.
TEST_F(rows_fixture, BadTrackIds)
{
    struct {
        const char *row, *rest;
        int n;
    } rows[] = {
        {"get_track_model", "", 1},
        {"find_performer", R"(, "bass")", 2},
        {"find_performer_by_id", R"(, "pid0")", 2},
        {"get_num_parts", "", 1},
        {"get_part_name", ", 0", 2},
        {"get_part_offset", ", 0", 2},
        {"get_part_duration", ", 0", 2},
        {"get_current_part", "", 1},
        {"get_num_bars", "", 1},
        {"get_bar_offset", ", 0", 2},
        {"get_bar_duration", ", 0", 2},
        {"get_current_bar", "", 1},
        {"get_num_states", "", 1},
        {"find_state", R"(, "Up")", 2},
        {"set_state", ", 0, 1", 3},
        {"get_num_snapshots", "", 1},
        {"find_snapshot", R"(, "All")", 2},
        {"set_snapshot", ", 0, 1", 3},
    };
    const long long ids[] = {-1, -129, INT_MIN, id + 128, 1000000, 1LL << 40};
    for (const auto &r : rows) {
        for (long long bad : ids) {
            const long long shown = bad > INT_MAX ? INT_MAX : bad;
            std::string args = std::to_string(bad);
            args.insert(0, 1, '[').append(r.rest).append("]");
            EXPECT_EQ(call(r.row, args, r.n), "error: Invalid track ID: " + std::to_string(shown))
                << r.row << " " << bad;
        }
        EXPECT_EQ(call(r.row, with_id(r.rest), r.n).rfind("error", 0), std::string::npos) << r.row;
    }
}

// Without the engine's table, or with a table that leaves a row's entry empty, every row that
// needs the engine raises one message naming the row instead of reaching through a null
// pointer; the rows that need no engine still work. The table is the engine's own: taking it
// from one engine leaves another engine's rows working.
TEST_F(rows_fixture, WithoutTheEngineTable)
{
    ASSERT_EQ(engine->scripting.engine_access, &tembric_script_access_);
    rows_env other;
    other.load();
    const struct {
        const char *row;
        std::string args;
        int n;
    } rows[] = {
        {"get_num_parts", with_id(), 1},
        {"get_track_model", with_id(), 1},
        {"get_track_param", with_id(R"(, "gain")"), 2},
        {"get_engine_param", R"(["lookahead"])", 1},
        {"reset_track", with_id(), 1},
        {"get_num_lanes", with_id(), 1},
        {"next_quant_beat", with_id(", 1000, 0"), 3},
        {"theme_fade", "[1, 0, 0]", 3},
    };
    tq_timeline_scripting_set_engine_access(&engine->scripting, nullptr);
    for (const auto &r : rows)
        EXPECT_EQ(call(r.row, r.args, r.n),
                  std::string("error: R.") + r.row + ": not available in this script (no engine attached)");
    EXPECT_EQ(call("json_parse", R"(["[5]"])", 1), "{1=5}");
    EXPECT_EQ(other.call("get_num_parts", "[" + std::to_string(other.id) + "]", 1), "2");

    tq_timeline_script_engine_access partial = tembric_script_access_;
    partial.get_num_parts = nullptr;
    tq_timeline_scripting_set_engine_access(&engine->scripting, &partial);
    EXPECT_EQ(call("get_num_parts", with_id(), 1),
              "error: R.get_num_parts: not available in this script (no engine attached)");
    EXPECT_EQ(call("get_num_bars", with_id(), 1), "4");
    tq_timeline_scripting_set_engine_access(&engine->scripting, &tembric_script_access_);
    EXPECT_EQ(call("get_num_parts", with_id(), 1), "2");
}

TEST(RowsDocument, TrackIdPastTheSlotCount)
{
    rows_env f;
    f.engine->next_id = 130;
    f.load();
    ASSERT_EQ(f.id, 130);
    EXPECT_EQ(f.call("get_num_parts", "[130]", 1), "2");
    EXPECT_EQ(f.call("get_num_parts", "[2]", 1), "error: Invalid track ID: 2");
}

TEST_F(rows_fixture, PartsAndBars)
{
    struct {
        const char *row, *rest;
        std::string result;
    } cases[] = {
        {"get_num_parts", "", "2"},
        {"get_part_name", ", 1", R"("part: verse")"},
        {"get_part_name", ", 2", R"("")"},
        {"get_part_name", ", -1", R"("")"},
        {"get_part_offset", ", 1", "5000000"},
        {"get_part_offset", ", 2", std::to_string(TQ_TIMELINE_ERR_NOT_FOUND)},
        {"get_part_duration", ", 0", "4000000"},
        {"get_part_duration", ", -1", std::to_string(TQ_TIMELINE_ERR_NOT_FOUND)},
        {"get_num_bars", "", "4"},
        {"get_bar_offset", ", 3", "12000000"},
        {"get_bar_offset", ", 4", std::to_string(TQ_TIMELINE_ERR_NOT_FOUND)},
        {"get_bar_duration", ", 1", "4000000"},
        {"get_bar_duration", ", -1", std::to_string(TQ_TIMELINE_ERR_NOT_FOUND)},
    };
    for (const auto &c : cases) {
        const int n = c.rest[0] ? 2 : 1;
        EXPECT_EQ(call(c.row, with_id(c.rest), n), c.result) << c.row << c.rest;
    }
    EXPECT_THAT(call("get_part_offset", with_id(), 1), HasSubstr("bad argument #2"));
}

TEST_F(rows_fixture, CurrentPartAndBarFollowTheTrackStatus)
{
    const std::string unsupported = std::to_string(TQ_TIMELINE_ERR_UNSUPPORTED);
    EXPECT_EQ(call("get_current_part", with_id(), 1), unsupported);
    EXPECT_EQ(call("get_current_bar", with_id(), 1), unsupported);

    set_status(TQ_TIMELINE_TRACK_STATUS_PLAYING);
    for (int k : {TQ_TIMELINE_TRANSPORT_LANE_PARTS, TQ_TIMELINE_TRANSPORT_LANE_BARS})
        tq_timeline_context_get_lane(track->context, k)->clock.beat_start = 6000000;
    EXPECT_EQ(call("get_current_part", with_id(), 1), "1");
    EXPECT_EQ(call("get_current_bar", with_id(), 1), "2");

    set_status(TQ_TIMELINE_TRACK_STATUS_PAUSED);
    EXPECT_EQ(call("get_current_part", with_id(), 1), unsupported);
    EXPECT_EQ(call("get_current_bar", with_id(), 1), unsupported);
}

TEST_F(rows_fixture, StatesAndSnapshots)
{
    auto target = [&](int control) {
        return static_cast<const tembric_control *>(tq_timeline_array_get_ptr(&track->controls, control))->values[0];
    };
    const std::string invalid = std::to_string(TQ_TIMELINE_ERR_INVALID_VALUE);
    // The rows hand back exactly what the host's functions give.
    ASSERT_EQ(tembric_get_num_states(engine.get(), id), 2);
    ASSERT_EQ(tembric_get_num_snapshots(engine.get(), id), 1);
    ASSERT_EQ(tembric_find_state(engine.get(), id, "Down"), 1);
    ASSERT_EQ(tembric_find_snapshot(engine.get(), id, "None"), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(call("get_num_states", with_id(), 1), "2");
    EXPECT_EQ(call("find_state", with_id(R"(, "Down")"), 2), "1");
    EXPECT_EQ(call("find_state", with_id(R"(, "down")"), 2), invalid);
    EXPECT_EQ(call("get_num_snapshots", with_id(), 1), "1");
    EXPECT_EQ(call("find_snapshot", with_id(R"(, "All")"), 2), "0");
    EXPECT_EQ(call("find_snapshot", with_id(R"(, "None")"), 2), invalid);

    // A state applied with its own lag multiplier (negative asks for it), then one given.
    EXPECT_EQ(call("set_state", with_id(", 1, -1"), 3), "0");
    EXPECT_DOUBLE_EQ(target(1).target, 0.6);
    EXPECT_DOUBLE_EQ(target(1).lag_multiplier, 0.25);
    EXPECT_EQ(call("set_state", with_id(", 2, 1"), 3), invalid);
    EXPECT_THAT(call("set_state", with_id(", 0"), 2), HasSubstr("bad argument #3"));

    EXPECT_EQ(call("set_snapshot", with_id(", 0, 0.5"), 3), "0");
    EXPECT_DOUBLE_EQ(target(0).target, 0.7);
    EXPECT_DOUBLE_EQ(target(1).lag_multiplier, 0.5);
    EXPECT_EQ(call("set_snapshot", with_id(", 1, 1"), 3), std::to_string(TQ_TIMELINE_ERR_NOT_FOUND));
}

TEST_F(rows_fixture, Fades)
{
    tembric_engine *e = engine.get();
    const std::string empty_role = tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(call("track_fade", "[0.5, 0, 1000]", 3), "error: Could not fade track, " + empty_role);
    EXPECT_EQ(call("theme_fade", "[0.5, 0, 1000]", 3), "error: Could not fade theme, " + empty_role);
    EXPECT_THAT(call("track_fade", "[0.5, 0]", 2), HasSubstr("bad argument #3"));

    ASSERT_EQ(tembric_set_track(e, id), 0);
    ctx_test::drain(&e->output_heap);
    ctx_test::drain(&e->input_heap);
    struct {
        const char *args;
        int n;
        bool stop;
    } cases[] = {
        {"[0.25, 3000000, 2000000]", 3, false},        {"[0.25, 3000000, 2000000, true]", 4, true},
        {"[0.25, 3000000, 2000000, false]", 4, false}, {"[0.25, 3000000, 2000000, null]", 4, false},
        {"[0.25, 3000000, 2000000, 0]", 4, true}, // only nil and false are false in Lua
    };
    for (const auto &c : cases) {
        EXPECT_EQ(call("track_fade", c.args, c.n), "nil") << c.args;
        const std::vector<engine_test::msg> out = ctx_test::drain(&e->output_heap);
        ASSERT_EQ(out.size(), 1u) << c.args;
        EXPECT_EQ(out[0].address, "/audio/fade/tr");
        EXPECT_FLOAT_EQ(out[0].values[0].f, 0.25f);
        EXPECT_EQ(out[0].values[1].i, 2000000);
        EXPECT_EQ(out[0].offset, 3000000);
        const std::vector<engine_test::msg> in = ctx_test::drain(&e->input_heap);
        ASSERT_EQ(in.size(), c.stop ? 1u : 0u) << c.args;
        if (c.stop) {
            EXPECT_EQ(in[0].address, "/status");
        }
    }
}

} // namespace
