#include "scripting/lua_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "lua_bridge_util.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"

namespace {

using bridge = lua_test::state;

std::vector<uint8_t> encode(const char *address, const char *tags, const std::vector<tq_timeline_osc_value> &values)
{
    const int n = tq_timeline_osc_message_encode(nullptr, 0, address, 1024, tags, 1024, values.data(), nullptr);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> msg((size_t)(n > 0 ? n : 0));
    EXPECT_EQ(tq_timeline_osc_message_encode(msg.data(), n, address, 1024, tags, 1024, values.data(), nullptr), n);
    return msg;
}

tq_timeline_osc_value slot_i(int32_t v)
{
    tq_timeline_osc_value x{};
    x.i = v;
    return x;
}

// ---- osc_encode / osc_decode --------------------------------------------------------------

TEST_F(bridge, EncodeDecodeRoundTripsEveryLetter)
{
    ASSERT_EQ(run(R"(
        local inner = R.osc_encode("/x", "i", 9)
        local blob, size = R.osc_encode("/all", ",FTNbcdfhirst", 1, false, nil, inner, -5, 1.25, 0.5, -2^40, -7,
                                        4000000000, "hi", -3)
        local m, got = R.osc_decode(blob)
        assert(got == size, "size " .. got .. " vs " .. size)
        assert(m.address == "/all" and m.typetag == "FTNbcdfhirst", m.typetag)
        assert(m[1] == false and m[2] == true and m[3] == nil)
        local im = R.osc_decode(m[4])
        assert(im.address == "/x" and im[1] == 9)
        assert(m[5] == -5 and m[6] == 1.25 and m[7] == 0.5 and m[8] == -2^40 and m[9] == -7)
        assert(m[10] == 4000000000 and m[11] == "hi" and m[12] == -3)
    )"),
              "");
}

TEST_F(bridge, EncodeGivesTheExampleMessage)
{
    ASSERT_EQ(run("return R.osc_encode('/a', ',ifs', 1, 2.5, 'x')", 2), "");
    const int size = (int)lua_tointeger(L, -1);
    size_t len = 0;
    const uint8_t *bytes = tq_timeline_scripting_lua_to_blob(L, -2, &len);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ((int)len, size);
    tq_timeline_osc_value one = slot_i(1), two{}, x{};
    two.f = 2.5f;
    x.s = {1, "x"};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + len), encode("/a", ",ifs", {one, two, x}));
    lua_pop(L, 2);
    EXPECT_EQ(run("local m, n = R.osc_decode(R.osc_encode('/a', ',ifs', 1, 2.5, 'x')) "
                  "assert(m.typetag == 'ifs' and m[1] == 1 and m[2] == 2.5 and m[3] == 'x' and n == 24)"),
              "");
}

TEST_F(bridge, EncodeClampsIntegersToTheirLetter)
{
    struct row {
        const char *tag;
        const char *value;
        double want;
    } rows[] = {
        {"c", "300", 127},
        {"c", "-300", -128},
        {"c", "1e300", 127},
        {"i", "2^40", 2147483647.0},
        {"i", "-2^40", -2147483648.0},
        {"i", "0/0", 0},
        {"r", "-5", 0},
        {"r", "2^33", 4294967295.0},
        {"h", "2^70", 9223372036854775807.0},
        {"h", "-7.9", -7},
        {"f", "0.1", (double)0.1f},
        {"d", "1e300", 1e300},
    };
    for (const row &r : rows) {
        const std::string code = std::string("R.osc_decode(R.osc_encode('/n', '") + r.tag + "', " + r.value + "))[1]";
        EXPECT_EQ(number(code), r.want) << r.tag << " " << r.value;
    }
    // T and F carry their letter whatever the argument.
    EXPECT_TRUE(truth("R.osc_decode(R.osc_encode('/t', 'T', false))[1] == true"));
    EXPECT_TRUE(truth("R.osc_decode(R.osc_encode('/t', 'F', 1))[1] == false"));
    // A number is accepted as its text, and a string ends at its first zero byte.
    EXPECT_EQ(text("R.osc_decode(R.osc_encode('/s', 's', 12))[1]"), "12");
    EXPECT_EQ(text("R.osc_decode(R.osc_encode('/s', 's', 'ab\\0cd'))[1]"), "ab");
}

TEST_F(bridge, EncodeAndDecodeRaiseTheirErrors)
{
    struct row {
        const char *code;
        const char *message;
    } rows[] = {
        {"R.osc_encode('/a', string.rep('i', 129), unpack((function() local t = {} for k = 1, 129 do t[k] = k end "
         "return t end)()))",
         "Typetag is too long (max 128)."},
        {"R.osc_encode('/a', ',ii', 1)", "Number of arguments does not match typetag (want 2 got 1)."},
        {"R.osc_encode('/a', 'i', 1, 2)", "Number of arguments does not match typetag (want 1 got 2)."},
        {"R.osc_encode('/a', 'iS', 1, 'x')", "Invalid/unsupported type 'S' for arg 4."},
        {"R.osc_encode('/a', 'm', 1)", "Invalid/unsupported type 'm' for arg 3."},
        {"R.osc_encode('/a', 'b', 'not a blob')", "bad argument #3 to 'osc_encode' (blob expected, got string)"},
        {"R.osc_encode('/a', 'b', newproxy())", "bad argument #3 to 'osc_encode' (blob expected, got userdata)"},
        {"R.osc_encode('/a', 'i', 'x')", "bad argument #3 to 'osc_encode' (number expected, got string)"},
        {"R.osc_encode('/a', 's', {})", "bad argument #3 to 'osc_encode' (string expected, got table)"},
        {"R.osc_encode(nil, 'i', 1)", "bad argument #1 to 'osc_encode' (string expected, got nil)"},
        {"R.osc_encode('/a')", "bad argument #2 to 'osc_encode' (string expected, got no value)"},
        {"R.osc_decode('x')", "bad argument #1 to 'osc_decode' (blob expected, got string)"},
    };
    for (const row &r : rows) {
        const std::string err = error(r.code);
        EXPECT_NE(err.find(r.message), std::string::npos) << r.code << " -> " << err;
        EXPECT_EQ(err.rfind("test:", 0), 0u) << "position prefix missing: " << err;
    }
}

TEST_F(bridge, DecodeRejectsBadBytesAndLettersItDoesNotConvert)
{
    // Bytes that are no OSC message.
    const uint8_t junk[] = {'/', 'a', 0, 0, 'x', 0, 0, 0};
    tq_timeline_scripting_lua_push_blob(L, junk, sizeof junk);
    lua_setglobal(L, "junk");
    EXPECT_NE(error("R.osc_decode(junk)").find("Invalid OSC data (-52): "), std::string::npos);
    tq_timeline_scripting_lua_push_blob(L, junk, 3);
    lua_setglobal(L, "short");
    EXPECT_NE(error("R.osc_decode(short)").find("Invalid OSC data (-50): "), std::string::npos);

    // The codec knows S; the bridge does not.
    tq_timeline_osc_value s{};
    s.s = {2, "ab"};
    const std::vector<uint8_t> msg = encode("/s", ",iS", {slot_i(1), s});
    tq_timeline_scripting_lua_push_blob(L, msg.data(), msg.size());
    lua_setglobal(L, "sym");
    EXPECT_NE(error("R.osc_decode(sym)").find("Invalid/unsupported type 'S' at 1."), std::string::npos);
}

TEST_F(bridge, DecodeLeavesNilPositionsEmpty)
{
    EXPECT_EQ(run("local m = R.osc_decode(R.osc_encode('/n', 'iNi', 1, 0, 3)) "
                  "assert(m[1] == 1 and m[2] == nil and m[3] == 3 and m.typetag == 'iNi')"),
              "");
}

TEST_F(bridge, BlobsAreRecognisedOnlyByTheirMetatable)
{
    tq_timeline_scripting_lua_push_blob(L, "abc", 3);
    size_t len = 0;
    const uint8_t *p = tq_timeline_scripting_lua_to_blob(L, -1, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
    lua_newuserdata(L, 3);
    EXPECT_EQ(tq_timeline_scripting_lua_to_blob(L, -1, &len), nullptr);
    EXPECT_EQ(len, 0u);
    lua_pushstring(L, "abc");
    EXPECT_EQ(tq_timeline_scripting_lua_to_blob(L, -1, nullptr), nullptr);
    lua_pop(L, 3);
    EXPECT_EQ(lua_gettop(L), 0);
}

// ---- push_values / peek_values ------------------------------------------------------------

TEST_F(bridge, PushValuesConvertsEveryLetter)
{
    tq_timeline_osc_value v[12] = {};
    const uint8_t bytes[] = {1, 2, 3};
    v[3].b = {3, bytes};
    v[4].c = (char)-5;
    v[5].d = 1.5;
    v[6].f = 0.25f;
    v[7].h = -((int64_t)1 << 40);
    v[8].i = -7;
    v[9].r = 4000000000u;
    v[10].s = {2, "hi"};
    v[11].t = (uint64_t)1 << 63;
    ASSERT_EQ(tq_timeline_scripting_lua_push_values(L, ",FTNbcdfhirst", 12, v), 12);
    ASSERT_EQ(lua_gettop(L), 12);
    EXPECT_TRUE(lua_isboolean(L, 1) && !lua_toboolean(L, 1));
    EXPECT_TRUE(lua_isboolean(L, 2) && lua_toboolean(L, 2));
    EXPECT_TRUE(lua_isnil(L, 3));
    size_t len = 0;
    const uint8_t *p = tq_timeline_scripting_lua_to_blob(L, 4, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_NE(p, bytes);
    EXPECT_EQ(std::memcmp(p, bytes, 3), 0);
    EXPECT_EQ(lua_tonumber(L, 5), -5);
    EXPECT_EQ(lua_tonumber(L, 6), 1.5);
    EXPECT_EQ(lua_tonumber(L, 7), 0.25);
    EXPECT_EQ(lua_tonumber(L, 8), -1099511627776.0);
    EXPECT_EQ(lua_tonumber(L, 9), -7);
    EXPECT_EQ(lua_tonumber(L, 10), 4000000000.0);
    EXPECT_STREQ(lua_tostring(L, 11), "hi");
    EXPECT_EQ(lua_tonumber(L, 12), 9223372036854775808.0);
}

TEST_F(bridge, PushValuesStopsAtTheTypetagAndRefusesOtherLetters)
{
    tq_timeline_osc_value v[4] = {slot_i(1), slot_i(2), slot_i(3), slot_i(4)};
    lua_pushstring(L, "below");
    // A typetag shorter than the count pushes what it has and says so.
    EXPECT_EQ(tq_timeline_scripting_lua_push_values(L, ",ii", 4, v), 2);
    EXPECT_EQ(lua_gettop(L), 3);
    lua_settop(L, 1);
    // An unsupported letter anywhere: nothing stays pushed.
    EXPECT_EQ(tq_timeline_scripting_lua_push_values(L, "iiS", 3, v), TQ_TIMELINE_ERR_CONVERSION);
    EXPECT_EQ(tq_timeline_scripting_lua_push_values(L, "im", 2, v), TQ_TIMELINE_ERR_CONVERSION);
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_EQ(tq_timeline_scripting_lua_push_values(L, nullptr, 0, nullptr), 0);
    EXPECT_EQ(tq_timeline_scripting_lua_push_values(L, "i", 1, nullptr), TQ_TIMELINE_ERR_INVALID_VALUE);
    // The typetag, not the count, bounds what is read.
    EXPECT_EQ(tq_timeline_scripting_lua_push_values(L, "iii", 1000000, v), 3);
    lua_settop(L, 1);
    // A NULL string pointer reads as "", a string stops at its zero byte.
    tq_timeline_osc_value s[2] = {};
    s[1].s = {5, "ab\0cd"};
    EXPECT_EQ(tq_timeline_scripting_lua_push_values(L, "ss", 2, s), 2);
    EXPECT_STREQ(lua_tostring(L, 2), "");
    EXPECT_STREQ(lua_tostring(L, 3), "ab");
}

TEST_F(bridge, PeekValuesDescribesTheTopmostFirst)
{
    lua_pushstring(L, "untouched");
    lua_newuserdata(L, 5);
    lua_pushstring(L, "xyz");
    lua_pushnumber(L, 2.5);
    lua_pushboolean(L, 1);
    lua_pushboolean(L, 0);
    lua_newtable(L);
    char tags[6];
    std::memset(tags, '#', sizeof tags);
    tq_timeline_osc_value v[6];
    EXPECT_EQ(tq_timeline_scripting_lua_peek_values(L, tags, 6, v), 6);
    EXPECT_EQ(std::string(tags, 6), "NFTdsb");
    EXPECT_EQ(v[1].tf, 0);
    EXPECT_EQ(v[2].tf, 1);
    EXPECT_EQ(v[3].d, 2.5);
    EXPECT_EQ(std::string(v[4].s.data, (size_t)v[4].s.len), "xyz");
    EXPECT_EQ(v[5].b.len, 5);
    EXPECT_EQ(v[5].b.data, lua_touserdata(L, 2));
    EXPECT_EQ(lua_gettop(L), 7);
    EXPECT_EQ(tq_timeline_scripting_lua_peek_values(L, nullptr, 2, nullptr), 2);
}

int peek_too_many(lua_State *L)
{
    lua_pushnumber(L, 1);
    char tags[4];
    tq_timeline_scripting_lua_peek_values(L, tags, 4, nullptr);
    return 0;
}

TEST_F(bridge, PeekValuesRaisesWhenTheStackHoldsTooFew)
{
    ASSERT_NE(lua_cpcall(L, peek_too_many, nullptr), 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("bad argument"), std::string::npos) << lua_tostring(L, -1);
}

// ---- Event tables -------------------------------------------------------------------------

struct event_holder {
    tq_timeline_event e{};
    bool live = false;
    ~event_holder()
    {
        if (live)
            tq_timeline_event_deinit(&e);
    }
};

// The message of an OSC event's payload.
std::vector<uint8_t> payload_bytes(const tq_timeline_event &e)
{
    const auto *data = (const tq_timeline_osc_data *)e.payload;
    if (data == nullptr || data->bytes == nullptr)
        return {};
    return std::vector<uint8_t>(data->bytes, data->bytes + data->size);
}

TEST_F(bridge, EventRoundTripsThroughItsTable)
{
    const uint8_t blob[] = {9, 8, 7};
    tq_timeline_osc_value v[12] = {};
    v[3].b = {3, blob};
    v[4].c = (char)-3;
    v[5].d = -0.5;
    v[6].f = 2.5f;
    v[7].h = 1 << 30;
    v[8].i = -9;
    v[9].r = 77;
    v[10].s = {3, "abc"};
    v[11].t = 123456789;
    const std::vector<uint8_t> msg = encode("/every", ",FTNbcdfhirst", {v, v + 12});
    event_holder in;
    ASSERT_GT(tq_timeline_event_init_osc(&in.e, 1500000, 250000, msg.data(), (uint32_t)msg.size()), 0);
    in.live = true;
    in.e.priority = -2;
    in.e.is_theme = 1;
    in.e.lane_index = 9;
    in.e.sink_index = 3;

    ASSERT_EQ(tq_timeline_scripting_lua_push_event(L, &in.e), 1);
    lua_setglobal(L, "ev");
    EXPECT_EQ(run(R"(
        assert(ev.type == 1 and ev.offset == 1500000 and ev.duration == 250000 and ev.priority == -2)
        assert(ev.is_theme == true and ev.lane_index == 9 and ev.sink_index == 3)
        assert(ev.address == "/every" and ev.typetag == "FTNbcdfhirst")
        local v = ev.values
        assert(v[1] == false and v[2] == true and v[3] == nil and v[5] == -3 and v[6] == -0.5 and v[7] == 2.5)
        assert(v[8] == 2^30 and v[9] == -9 and v[10] == 77 and v[11] == "abc" and v[12] == 123456789)
        assert(type(v[4]) == "userdata")
    )"),
              "");

    lua_getglobal(L, "ev");
    event_holder out;
    const int r = tq_timeline_scripting_lua_to_event(L, &out.e);
    out.live = r >= 0;
    EXPECT_EQ(r, (int)msg.size());
    EXPECT_EQ(lua_gettop(L), 1) << "the table stays, nothing else";
    EXPECT_EQ(payload_bytes(out.e), msg);
    EXPECT_EQ(out.e.offset, 1500000);
    EXPECT_EQ(out.e.duration, 250000);
    EXPECT_EQ(out.e.priority, -2);
    EXPECT_EQ(out.e.is_theme, 1);
    EXPECT_EQ(out.e.lane_index, 9);
    EXPECT_EQ(out.e.sink_index, 3);
    EXPECT_EQ(out.e.output_index, -1);
}

TEST_F(bridge, EventTablesWithMissingAndOddKeys)
{
    struct row {
        const char *table;
        int result; // -1000: the size of want
        const char *address;
        const char *tags;
        std::vector<tq_timeline_osc_value> values;
    } rows[] = {
        // Defaults: an OSC event on no lane and no sink.
        {"{address='/d', typetag='i', values={4}}", -1000, "/d", "i", {slot_i(4)}},
        // A typetag longer than the list is cut to the list's length.
        {"{address='/c', typetag='ii', values={5}}", -1000, "/c", "i", {slot_i(5)}},
        // Letters without a value are kept only for entries that exist.
        {"{address='/t', typetag='T', values={}}", -1000, "/t", "", {}},
        {"{address='/t', typetag='T', values={0}}", -1000, "/t", "T", {slot_i(0)}},
        // Numbers as strings and strings as numbers.
        {"{address=12, typetag='si', values={34, '56'}}",
         -1000,
         "12",
         "si",
         {tq_timeline_osc_value{.s = {2, "34"}}, slot_i(56)}},
        // Non-numbers give 0, non-strings give "".
        {"{address='/z', typetag='is', values={{}, {}}}",
         -1000,
         "/z",
         "is",
         {slot_i(0), tq_timeline_osc_value{.s = {0, ""}}}},
        {"{address='/x', typetag=',i', values={1}}", TQ_TIMELINE_ERR_CONVERSION, "", "", {}},
        {"{address='/x', typetag='S', values={'a'}}", TQ_TIMELINE_ERR_CONVERSION, "", "", {}},
        {"{address='/x', typetag='i\\0', values={1, 2}}", TQ_TIMELINE_ERR_CONVERSION, "", "", {}},
        {"{address=string.rep('a', 2000), typetag='i', values={1}}", TQ_TIMELINE_ERR_OSC_SIZE, "", "", {}},
    };
    for (const row &r : rows) {
        ASSERT_EQ(run(std::string("return ") + r.table, 1), "") << r.table;
        event_holder e;
        const int got = tq_timeline_scripting_lua_to_event(L, &e.e);
        e.live = got >= 0;
        EXPECT_EQ(lua_gettop(L), 1) << r.table;
        EXPECT_EQ(tq_timeline_scripting_lua_to_event(L, nullptr), got > 0 ? 0 : got) << "check only: " << r.table;
        lua_settop(L, 0);
        if (r.result != -1000) {
            EXPECT_EQ(got, r.result) << r.table;
            continue;
        }
        const std::vector<uint8_t> want = encode(r.address, r.tags, r.values);
        EXPECT_EQ(got, (int)want.size()) << r.table;
        EXPECT_EQ(payload_bytes(e.e), want) << r.table;
        EXPECT_EQ(e.e.type, (uint32_t)TQ_TIMELINE_EVENT_TYPE_OSC);
        EXPECT_EQ(e.e.lane_index, -1);
        EXPECT_EQ(e.e.sink_index, -1);
        EXPECT_EQ(e.e.priority, 0);
    }
}

TEST_F(bridge, EventTableCommonKeys)
{
    // is_theme only from a boolean; offsets from numeric strings; type 2 makes a LOGIC event
    // without a payload; fractional and huge numbers truncate and saturate.
    ASSERT_EQ(run("return {type=2, offset='42', duration=7.9, priority=2^40, is_theme=1, lane_index=-3.5,"
                  " sink_index='x', address='/ignored', typetag='S'}",
                  1),
              "");
    event_holder e;
    ASSERT_EQ(tq_timeline_scripting_lua_to_event(L, &e.e), 0);
    e.live = true;
    EXPECT_EQ(e.e.type, (uint32_t)TQ_TIMELINE_EVENT_TYPE_LOGIC);
    EXPECT_EQ(e.e.payload, nullptr);
    EXPECT_EQ(e.e.offset, 42);
    EXPECT_EQ(e.e.duration, 7);
    EXPECT_EQ(e.e.priority, 2147483647);
    EXPECT_EQ(e.e.is_theme, 0);
    EXPECT_EQ(e.e.lane_index, -3);
    EXPECT_EQ(e.e.sink_index, -1);
    lua_settop(L, 0);

    // Pushing a LOGIC event writes the common keys only.
    ASSERT_EQ(tq_timeline_scripting_lua_push_event(L, &e.e), 1);
    lua_setglobal(L, "ev");
    EXPECT_TRUE(truth("ev.type == 2 and ev.offset == 42 and ev.address == nil and ev.values == nil"));
    EXPECT_TRUE(truth("(function() local n = 0 for _ in pairs(ev) do n = n + 1 end return n == 7 end)()"));
    EXPECT_EQ(tq_timeline_scripting_lua_push_event(L, nullptr), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(lua_gettop(L), 0);

    // Not a table.
    lua_pushnumber(L, 1);
    EXPECT_EQ(tq_timeline_scripting_lua_to_event(L, nullptr), TQ_TIMELINE_ERR_INVALID_VALUE);
    lua_settop(L, 0);
    EXPECT_EQ(tq_timeline_scripting_lua_to_event(L, nullptr), TQ_TIMELINE_ERR_INVALID_VALUE);
}

TEST_F(bridge, EventTableReadsIgnoreMetamethods)
{
    // Every read is raw: a table whose metatable raises on any access converts as the plain
    // table it is, and its values list too.
    ASSERT_EQ(run(R"(
        local boom = {__index = function() error("index ran") end, __len = function() error("len ran") end}
        local values = setmetatable({7}, boom)
        return setmetatable({address = "/m", typetag = "ii", values = values}, boom)
    )",
                  1),
              "");
    event_holder e;
    const int r = tq_timeline_scripting_lua_to_event(L, &e.e);
    e.live = r >= 0;
    EXPECT_EQ(payload_bytes(e.e), encode("/m", "i", {slot_i(7)}));
}

// ---- Pretty printer -----------------------------------------------------------------------

std::string print_top(lua_State *L, int size = 4096)
{
    std::vector<char> buf((size_t)size);
    const int n = tq_timeline_lua_pretty_print_(L, -1, buf.data(), size);
    EXPECT_LT(n, size);
    return std::string(buf.data(), n > 0 ? (size_t)n : 0);
}

TEST_F(bridge, PrinterRendersEachType)
{
    struct row {
        const char *value;
        const char *want;
    } rows[] = {
        {"nil", "nil"},
        {"true", "true"},
        {"false", "false"},
        {"'say \"hi\"'", "\"say \\\"hi\\\"\""},
        {"{1, 2, a='b'}", "{1, 2, a=\"b\"}"},
        {"{}", "{}"},
        {"{[true]=1}", "{true=1}"},
        {"{['7']='x'}", "{\"x\"}"},
        {"{[{}]=1}", "{{}=1}"},
        {"{{1}, {x={}}}", "{{1}, {x={}}}"},
    };
    for (const row &r : rows) {
        ASSERT_EQ(run(std::string("return ") + r.value, 1), "");
        EXPECT_EQ(print_top(L), r.want) << r.value;
        lua_settop(L, 0);
    }
    // Numbers as Lua writes them.
    for (const char *v : {"1", "-0.5", "1e15", "1e100", "2^53", "0.1", "-(0/0)", "1/0", "-1/0", "-0", "1/3"}) {
        ASSERT_EQ(run(std::string("return ") + v + ", tostring(" + v + ")", 2), "");
        const std::string want = lua_tostring(L, -1);
        lua_pop(L, 1);
        EXPECT_EQ(print_top(L), want) << v;
        lua_settop(L, 0);
    }
    // Addresses for functions, threads and userdata (with its size).
    ASSERT_EQ(run("return print, coroutine.create(print), newproxy()", 3), "");
    lua_newuserdata(L, 5);
    EXPECT_EQ(print_top(L).rfind("<userdata 0x", 0), 0u);
    EXPECT_NE(print_top(L).find(" 5>"), std::string::npos);
    lua_pop(L, 2);
    EXPECT_EQ(print_top(L).rfind("<thread 0x", 0), 0u);
    lua_pop(L, 1);
    EXPECT_EQ(print_top(L).rfind("<function ", 0), 0u);
    lua_pushlightuserdata(L, (void *)0x10);
    EXPECT_EQ(print_top(L).rfind("<lightuserdata ", 0), 0u);
}

TEST_F(bridge, PrinterReportsTheFullLengthPastASmallBuffer)
{
    ASSERT_EQ(run("return {1, 2, a='b'}", 1), "");
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(tq_timeline_lua_pretty_print_(L, -1, buf, sizeof buf), 13);
    EXPECT_EQ(std::string(buf, 3), "{1,");
    EXPECT_EQ(buf[3], '\0');
    EXPECT_EQ(tq_timeline_lua_pretty_print_(L, -1, nullptr, 0), 13);
    // Strings are cut like the rest.
    lua_pushstring(L, "abcdef");
    EXPECT_EQ(tq_timeline_lua_pretty_print_(L, -1, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "\"ab");
    EXPECT_EQ(lua_gettop(L), 2);
}

TEST_F(bridge, PrinterCutsCyclesAndDeepNesting)
{
    ASSERT_EQ(run("local t = {1} t.self = t t.inner = {back = t} return t", 1), "");
    const std::string cyc = print_top(L);
    EXPECT_NE(cyc.find("self=<cycle>"), std::string::npos) << cyc;
    EXPECT_NE(cyc.find("inner={back=<cycle>}"), std::string::npos) << cyc;
    lua_settop(L, 0);

    // A table seen twice but not inside itself prints twice.
    ASSERT_EQ(run("local s = {1} return {s, s}", 1), "");
    EXPECT_EQ(print_top(L), "{{1}, {1}}");
    lua_settop(L, 0);

    // 100000 levels: the text stops at 32 and the stack is as it was.
    ASSERT_EQ(run("local t = {} for k = 1, 100000 do t = {t} end return t", 1), "");
    const int n = tq_timeline_lua_pretty_print_(L, -1, nullptr, 0);
    const std::string deep = print_top(L, n + 1);
    EXPECT_EQ(deep, std::string(32, '{') + "{...}" + std::string(32, '}'));
    EXPECT_EQ(lua_gettop(L), 1);
}

// ---- JSON ---------------------------------------------------------------------------------

TEST_F(bridge, JsonBecomesLuaValues)
{
    cJSON *root = cJSON_Parse(R"({"a": [1, null, "x", true, {"k": false}], "gone": null, "n": -2.5, "s": ""})");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(tq_timeline_push_json_(L, root), 0);
    cJSON_Delete(root);
    lua_setglobal(L, "j");
    EXPECT_EQ(run(R"(
        local count = 0
        for k in pairs(j) do count = count + 1 end
        assert(count == 3 and j.gone == nil and j.n == -2.5 and j.s == "")
        assert(j.a[1] == 1 and j.a[2] == nil and j.a[3] == "x" and j.a[4] == true and j.a[5].k == false)
    )"),
              "");
    cJSON *null_node = cJSON_CreateNull();
    EXPECT_EQ(tq_timeline_push_json_(L, null_node), 0);
    EXPECT_TRUE(lua_isnil(L, -1));
    cJSON_Delete(null_node);
    lua_settop(L, 0);
}

TEST_F(bridge, JsonOfUnknownNodesLeavesTheStackAlone)
{
    lua_pushstring(L, "below");
    cJSON *raw = cJSON_CreateRaw("[1]");
    EXPECT_EQ(tq_timeline_push_json_(L, raw), -1);
    cJSON *arr = cJSON_CreateArray();
    cJSON_AddItemToArray(arr, cJSON_CreateNumber(1));
    cJSON_AddItemToArray(arr, raw);
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddItemToObject(obj, "list", arr);
    EXPECT_EQ(tq_timeline_push_json_(L, obj), -1);
    EXPECT_EQ(tq_timeline_push_json_(L, nullptr), -1);
    EXPECT_EQ(lua_gettop(L), 1);
    cJSON_Delete(obj);

    // Hand-built nesting deeper than the reader allows.
    cJSON *top = cJSON_CreateArray();
    cJSON *at = top;
    for (int k = 0; k < 1100; ++k) {
        cJSON *next = cJSON_CreateArray();
        cJSON_AddItemToArray(at, next);
        at = next;
    }
    EXPECT_EQ(tq_timeline_push_json_(L, top), -1);
    EXPECT_EQ(lua_gettop(L), 1);
    cJSON_Delete(top);
}

} // namespace
