// The Lua language: loading into the jail, what a script can and cannot reach, calls with
// every argument letter, blob results, the instruction budget, hostile script tables,
// unloading and compilation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "scripting/engine_access.h"
#include "scripting/registry.h"
#include "scripting/script_util.h"
#include "scripting/scripting_internal.h"

namespace {

using script_test::log_capture;
using script_test::vi;
using script_test::vs;

// An engine as the rows see it: no track is loaded, and the next grid point is the engine's
// own beat plus the id, so a row shows which engine it reached.
struct fake_engine {
    // Base beat that fake_next_quant_beat adds the id to. The fixture sets it to 1000, so a row
    // reaching this engine with id 7 reports 1007.
    int64_t beat;
};

// The opaque engine pointer is cast back to fake_engine, which works only because SetUp stores the
// fixture's fake_engine as the registry owner. The last two arguments are ignored. Example: beat
// 1000 and id 7 give 1007.
int64_t fake_next_quant_beat(tembric_engine *engine, int id, int64_t, int64_t)
{
    return reinterpret_cast<fake_engine *>(engine)->beat + id;
}

// Returns null for every id, so any row that starts by finding a track fails with "Invalid track
// ID: 0" when given track 0.
tq_timeline_track *fake_find_track(tembric_engine *, int)
{
    return nullptr;
}

// The table is value-initialised, so every entry not set here stays null. Rows that depend on
// those entries report that they are not available, as the no-engine test shows.
tq_timeline_script_engine_access fake_access()
{
    tq_timeline_script_engine_access a{};
    a.find_track = fake_find_track;
    a.get_next_quant_beat = fake_next_quant_beat;
    return a;
}

// Built once with static storage, so the address passed to tq_timeline_scripting_set_engine_access
// stays valid for every test in the file.
const tq_timeline_script_engine_access kFakeAccess = fake_access();

struct lua_backend : script_test::lua_registry {
    fake_engine engine{1000};
    void SetUp() override
    {
        script_test::lua_registry::SetUp();
        // The registry owner is the fake engine. fake_next_quant_beat reads it back as the engine
        // argument through the cast above.
        reg.owner = reinterpret_cast<tembric_engine *>(&engine);
        tq_timeline_scripting_set_engine_access(&reg, &kFakeAccess);
    }
    // The value of globals[key] as text ("nil" when absent), read from the engine side.
    std::string shared(const char *key)
    {
        // __global is reached from the C side only; the jail test asserts that scripts cannot see
        // it by that name.
        lua_getglobal(L(), "__global");
        lua_getfield(L(), -1, key);
        // lua_tostring returns null for values that are neither strings nor numbers, such as
        // tables or functions. Those show as "?". Numbers are converted to text, so 1007 reads
        // back as "1007".
        std::string out = lua_isnil(L(), -1) ? "nil" : lua_tostring(L(), -1) ? lua_tostring(L(), -1) : "?";
        // Pops both the value and the __global table, so the stack is left as it was before the
        // call.
        lua_pop(L(), 2);
        return out;
    }
};

TEST_F(lua_backend, the_jail_holds_exactly_its_fourteen_globals_and_R)
{
    const char *absent[] = {"io",         "os",      "debug",    "require",      "package", "load",
                            "loadstring", "dofile",  "loadfile", "getmetatable", "rawget",  "rawset",
                            "rawequal",   "getfenv", "setfenv",  "jit",          "ffi",     "collectgarbage",
                            "newproxy",   "error",   "select",   "next",         "module",  "gcinfo",
                            "xpcall",     "bit",     "_G",       "__refs",       "__global"};
    const char *present[][2] = {{"string", "table"},      {"ipairs", "function"}, {"pairs", "function"},
                                {"print", "function"},    {"math", "table"},      {"coroutine", "table"},
                                {"table", "table"},       {"unpack", "function"}, {"tonumber", "function"},
                                {"tostring", "function"}, {"type", "function"},   {"setmetatable", "function"},
                                {"assert", "function"},   {"pcall", "function"},  {"R", "table"}};
    // Each name becomes one assert line. A failing assert aborts the chunk, so the load error
    // carries the message naming the first global that is reachable or missing.
    std::string text;
    for (const char *name : absent)
        text += std::string("assert(") + name + " == nil, '" + name + " is reachable')\n";
    for (const auto &p : present)
        text += std::string("assert(type(") + p[0] + ") == '" + p[1] + "', '" + p[0] + " is missing')\n";
    // The chunk must return a table to load at all, so this line keeps success depending only on
    // the asserts.
    text += "return {}";
    EXPECT_GE(load(text), 0) << error();
}

TEST_F(lua_backend, R_holds_every_row_the_modules_the_constants_and_globals)
{
    std::string text;
    // Walks the API rows up to the entry with a null name. That sentinel is checked to sit exactly
    // at TQ_TIMELINE_LUA_API_ROW_COUNT after the load.
    for (const tq_timeline_lua_api_row *row = TQ_TIMELINE_SCRIPT_LANG_LUA_API_; row->name; ++row)
        text += std::string("assert(type(R.") + row->name + ") == 'function', '" + row->name + "')\n";
    // The split asserts pin two behaviours. With tonumber set, "1, 2,3" split by ", " yields the
    // numbers 1, 2, 3. With the default separator, the double space in "a  b" yields two pieces
    // and no empty one.
    text += R"lua(
        assert(R.MAX_VOICES == 16 and R.PARAM_TRIG == 4 and R.PARAM_BOOL == 0)
        assert(R.LANE_STATUS_STOPPED == 2 and R.TRANSPORT_PARTS == 7 and R.MAX_TRANSPORT == 8)
        assert(R.INTERP_NONE == 0 and R.INTERP_SINE_INOUT == 5 and R.INTERP_BOUNCE_INOUT == 14)
        assert(type(R.globals) == 'table' and type(R.base.test) == 'function')
        local split = R.string.split
        local n = split("1, 2,3", ", ", {tonumber = true})
        assert(#n == 3 and n[1] == 1 and n[2] == 2 and n[3] == 3)
        local s = split("a  b")
        assert(#s == 2 and s[1] == "a" and s[2] == "b")
        return {}
    )lua";
    EXPECT_GE(load(text), 0) << error();
    EXPECT_EQ(TQ_TIMELINE_SCRIPT_LANG_LUA_API_[TQ_TIMELINE_LUA_API_ROW_COUNT].name, nullptr);
}

TEST_F(lua_backend, scripts_keep_their_own_globals_and_share_the_globals_table)
{
    // x is a plain global in each script. Both scripts set it, yet each function still sees its
    // own value, while R.globals.from_a written by a is visible to b.
    int a = must_load("x = 'a'; R.globals.from_a = 'hello'; return { get = function() assert(x == 'a') end }");
    int b = must_load("x = 'b'; return { get = function() assert(x == 'b'); assert(R.globals.from_a == 'hello') end }");
    EXPECT_EQ(call(a, "get"), 0) << error();
    EXPECT_EQ(call(b, "get"), 0) << error();
    // Each script builds its own module tables.
    int c = must_load("R.string.mine = true; return { f = function() end }");
    int d = must_load("return { f = function() assert(R.string.mine == nil) end }");
    EXPECT_GE(c, 0);
    EXPECT_EQ(call(d, "f"), 0) << error();
}

TEST_F(lua_backend, load_failures_say_what_went_wrong)
{
    // message_start must be a prefix of the error and message_part may appear anywhere in it. An
    // empty message_part always matches.
    struct {
        const char *text;
        const char *message_start;
        const char *message_part;
    } cases[] = {
        {"return 5", "Error Lua script <0>[] does not return a table.", ""},
        {"return {", "Error loading Lua script <0>[]: ", "lua_load"},
        {"local x = io.open('/etc/passwd')\nreturn {}", "Error running Lua script <0>[]: ", "'io' (a nil value)"},
        {"assert(false, 'boom')", "Error running Lua script <0>[]: ", "boom"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(load(c.text), TQ_TIMELINE_ERR_SCRIPT) << c.text;
        EXPECT_EQ(error().rfind(c.message_start, 0), 0u) << error();
        EXPECT_NE(error().find(c.message_part), std::string::npos) << error();
        // After each failed load, the language error code is set and no script is counted.
        EXPECT_EQ(tq_timeline_scripting_get_lang_error_code(&reg, lua), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_EQ(tq_timeline_scripting_get_num_scripts(&reg), 0);
    }
    EXPECT_EQ(load("return {}"), 0);
}

TEST_F(lua_backend, bytecode_never_loads)
{
    // Bytecode as the engine's own compile makes it, as a document would carry it in
    // base64, and as string.dump makes it inside a script.
    const char source[] = "return { f = function() return 1 end }";
    void *code = nullptr;
    // Compiles real LuaJIT bytecode ("\x1bLJ" header). The caller owns the malloc'd buffer and
    // frees it, and n greater than 4 means there is more than the header.
    int n = tq_timeline_scripting_compile(&reg, lua, source, sizeof(source) - 1, &code);
    ASSERT_GT(n, 4);
    EXPECT_EQ(memcmp(code, "\x1bLJ", 3), 0);
    std::string bytes((const char *)code, (size_t)n);
    free(code);
    // 2n+8 bytes exceeds base64's four-for-three expansion plus padding. The decode buffer of n+8
    // likewise leaves room.
    std::vector<char> b64((size_t)n * 2 + 8);
    int b64_len = tq_timeline_base64_encode(bytes.data(), n, b64.data(), (int)b64.size(), 0);
    ASSERT_GT(b64_len, 0);
    std::vector<char> decoded((size_t)n + 8);
    int decoded_len = tq_timeline_base64_decode(decoded.data(), (int)decoded.size(), b64.data(), b64_len);
    ASSERT_EQ(decoded_len, n);
    // Both the raw bytes and their base64 round trip are refused with "wrong mode", so loading
    // accepts text chunks only.
    for (const std::string &chunk : {bytes, std::string(decoded.data(), (size_t)decoded_len)}) {
        EXPECT_EQ(load(chunk), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_NE(error().find("wrong mode"), std::string::npos) << error();
    }
    // loadstring, load and dofile are nil inside the jail. Each call therefore fails with "a nil
    // value" before the dumped bytecode could be used.
    int id = must_load(R"lua(
        local dumped = string.dump(function() return 1 end)
        return {
            via_loadstring = function() return loadstring(dumped) end,
            via_load = function() return load(function() return dumped end) end,
            via_dofile = function() return dofile('/dev/null') end,
        }
    )lua");
    for (const char *f : {"via_loadstring", "via_load", "via_dofile"}) {
        EXPECT_EQ(call(id, f), TQ_TIMELINE_ERR_SCRIPT) << f;
        EXPECT_NE(error().find("a nil value"), std::string::npos) << error();
    }
    void *out = nullptr;
    // Bytecode is refused as compile input too, and out stays null on that failure.
    EXPECT_EQ(tq_timeline_scripting_compile(&reg, lua, bytes.data(), bytes.size(), &out), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_EQ(out, nullptr);
}

TEST_F(lua_backend, the_string_metatable_and_the_host_stay_out_of_reach)
{
    int id = must_load(R"lua(
        return {
            meta = function() return getmetatable("").__index end,
            set_meta = function() return setmetatable("", {}) end,
            index_string = function() return ("").__index.dump end,
            env = function() return getfenv(1) end,
            ffi = function() return require("ffi") end,
            os_exit = function() return os.exit(1) end,
        }
    )lua");
    // The call error names the called function (see the "Error calling Lua function" prefix
    // checked further down), so finding f confirms that the failure came from that call.
    for (const char *f : {"meta", "set_meta", "index_string", "env", "ffi", "os_exit"}) {
        EXPECT_EQ(call(id, f), TQ_TIMELINE_ERR_SCRIPT) << f;
        EXPECT_NE(error().find(f), std::string::npos) << error();
    }
}

TEST_F(lua_backend, rows_reach_the_engine_of_their_registry_also_from_a_coroutine)
{
    int id = must_load(R"lua(
        return {
            direct = function() return R.get_track_param(0, "gain") end,
            wrapped = function() return coroutine.wrap(function() return R.set_state(0, 1, 1) end)() end,
            resumed = function()
                local co = coroutine.create(function() return R.push_event(0, {}) end)
                local ok, message = coroutine.resume(co)
                assert(not ok)
                R.globals.resumed = message
            end,
            quant = function() R.globals.quant = coroutine.wrap(R.next_quant_beat)(7, 1, 0) end,
        }
    )lua");
    // The fake find_track returns null, so reading a track parameter through the engine fails
    // naming track 0.
    EXPECT_EQ(call(id, "direct"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("Invalid track ID: 0"), std::string::npos) << error();
    // The same failure inside coroutine.wrap is re-raised to the caller, so the row found this
    // registry's engine from the coroutine as well.
    EXPECT_EQ(call(id, "wrapped"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("Invalid track ID: 0"), std::string::npos) << error();
    // push_event rejects a table as its second argument. resume catches that error, so the call
    // returns 0 and the message is kept in R.globals for the check.
    EXPECT_EQ(call(id, "resumed"), 0) << error();
    EXPECT_NE(shared("resumed").find("bad argument #2"), std::string::npos) << shared("resumed");
    // coroutine.wrap calls the row directly as the coroutine body with id 7, giving 1000 + 7.
    EXPECT_EQ(call(id, "quant"), 0) << error();
    EXPECT_EQ(shared("quant"), "1007");
}

// A registry without the engine's table, or with one that leaves the row's entry empty: every
// row that needs the engine raises the same message, naming the row, also inside a coroutine.
TEST_F(lua_backend, rows_without_the_engine_raise_one_message_naming_the_row)
{
    int id = must_load(R"lua(
        local function try(f, ...)
            local ok, message = pcall(f, ...)
            return ok and "ok" or message
        end
        return {
            rows = function()
                local blob = R.osc_encode("/a", "")
                local said = {
                    try(R.get_track_param, 0, "gain"),
                    try(R.get_engine_param, "lookahead"),
                    try(R.reset),
                    try(coroutine.wrap(function() return R.set_state(0, 1, 1) end)),
                    try(R.next_quant_beat, 0, 1, 0),
                    try(R.push_event, 0, 0, blob),
                    try(R.lane_jump, 0, 8, 0, 0),
                }
                R.globals.said = table.concat(said, "|")
            end,
        }
    )lua");
    const std::string none = ": not available in this script (no engine attached)";
    // With no access table at all, each of the seven rows raises the same "not available" message
    // prefixed with its own name.
    tq_timeline_scripting_set_engine_access(&reg, nullptr);
    EXPECT_EQ(call(id, "rows"), 0) << error();
    EXPECT_EQ(shared("said"), "R.get_track_param" + none + "|R.get_engine_param" + none + "|R.reset" + none +
                                  "|R.set_state" + none + "|R.next_quant_beat" + none + "|R.push_event" + none +
                                  "|R.lane_jump" + none);

    // The fake table has find_track and get_next_quant_beat only: the rows that start from a
    // track now name no track, and the others still miss their entry.
    tq_timeline_scripting_set_engine_access(&reg, &kFakeAccess);
    EXPECT_EQ(call(id, "rows"), 0) << error();
    // With the fake table, get_track_param, set_state and lane_jump reach the null find_track, and
    // next_quant_beat succeeds. get_engine_param, reset and push_event still miss their entries,
    // so push_event checks its own entry before looking up the track.
    EXPECT_EQ(shared("said"), "Invalid track ID: 0|R.get_engine_param" + none + "|R.reset" + none +
                                  "|Invalid track ID: 0|ok|R.push_event" + none + "|Invalid track ID: 0");
}

TEST_F(lua_backend, rows_that_need_no_engine_work_from_a_script)
{
    int id = must_load(R"lua(
        return {
            message = function(n)
                local blob, size = R.osc_encode("/a", ",is", n, "x")
                local m = R.osc_decode(blob)
                assert(m.address == "/a" and m.typetag == "is" and m[1] == n and m[2] == "x")
                return blob
            end,
            music = function()
                local s = R.scale_new("dorian")
                assert(#s == 7 and R.tuning_new() == R.tuning_new() and R.chord_new({0, 4, 7}, 2).root == 2)
            end,
        }
    )lua");
    // The 64-byte buffer receives the blob that message returns, and n is its length.
    std::vector<uint8_t> ret(64);
    int n = call(id, "message", "i", {vi(9)}, (int)ret.size(), ret.data());
    ASSERT_GT(n, 0) << error();
    const char *address = nullptr;
    int address_len = 0;
    const char *letters = nullptr;
    int count = 0;
    tq_timeline_osc_value values[2];
    int num = 0;
    // Decoding must consume exactly the n bytes returned, and the first value must be the 9 passed
    // in with the "i" letter.
    EXPECT_EQ(tq_timeline_osc_message_decode(ret.data(), n, &address, &address_len, &letters, &count, 2, values, &num),
              n);
    EXPECT_EQ(std::string(address, (size_t)address_len), "/a");
    EXPECT_EQ(values[0].i, 9);
    EXPECT_EQ(call(id, "music"), 0) << error();
    // Unloading cuts the OSC rows off too; the music constructors need nothing of the script.
    int keeper = must_load(R"lua(
        R.globals.encode = R.osc_encode
        R.globals.scale_new = R.scale_new
        return {}
    )lua");
    int user = must_load(R"lua(
        return {
            encode = function() return R.globals.encode("/a", "") end,
            scale = function() return R.globals.scale_new() end,
        }
    )lua");
    ASSERT_EQ(tq_timeline_scripting_remove_script(&reg, keeper), 0);
    EXPECT_EQ(call(user, "encode"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("script unloaded"), std::string::npos) << error();
    EXPECT_EQ(call(user, "scale"), 0) << error();
}

TEST_F(lua_backend, a_row_without_its_handle_raises_and_logs)
{
    log_capture logs;
    // API row 9 is pushed as a bare C function with no upvalue, so it cannot find its script. The
    // call must raise, not crash, and log a CRITICAL line.
    lua_pushcfunction(L(), TQ_TIMELINE_SCRIPT_LANG_LUA_API_[9].func);
    lua_pushnumber(L(), 0);
    lua_pushstring(L(), "gain");
    EXPECT_NE(lua_pcall(L(), 2, 0, 0), 0);
    EXPECT_STREQ(lua_tostring(L(), -1), "The Lua script closure upvalue is missing.");
    // Pops the error message so the stack is left empty for the fixture.
    lua_pop(L(), 1);
    EXPECT_TRUE(logs.has("CRITICAL", "tq_timeline_lua_api_upvalue_",
                         "A bug has been encountered, a Lua API closure is missing it's upvalue."));
}

TEST_F(lua_backend, closures_of_a_removed_script_raise_instead_of_reaching_its_record)
{
    // Script a leaks two things into the shared globals: a closure that calls a row, and a
    // coroutine that calls a row each time it is resumed.
    int a = must_load(R"lua(
        R.globals.keep = function() return R.get_track_param(0, "gain") end
        R.globals.co = coroutine.wrap(function() while true do coroutine.yield(R.log_info("x")) end end)
        return {}
    )lua");
    int b = must_load(R"lua(
        return {
            use = function() return R.globals.keep() end,
            drive = function() return R.globals.co() end,
        }
    )lua");
    // While a is loaded, the leaked closure still reaches the engine and fails only on the fake
    // track lookup.
    EXPECT_EQ(call(b, "use"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("Invalid track ID: 0"), std::string::npos) << error();
    ASSERT_EQ(tq_timeline_scripting_remove_script(&reg, a), 0);
    // A full collection after removal makes the following calls run after anything a left
    // unreferenced may have been freed. Both closures must still raise "script unloaded".
    lua_gc(L(), LUA_GCCOLLECT, 0);
    for (const char *f : {"use", "drive"}) {
        EXPECT_EQ(call(b, f), TQ_TIMELINE_ERR_SCRIPT) << f;
        EXPECT_NE(error().find("script unloaded"), std::string::npos) << error();
    }
}

TEST_F(lua_backend, a_failed_load_invalidates_the_closures_it_leaked)
{
    // The chunk runs and stores its closure before "return 1" is rejected for not being a table.
    // The closure must then be cut off like one from a removed script.
    EXPECT_EQ(load("R.globals.leak = function() return R.reset() end\nreturn 1"), TQ_TIMELINE_ERR_SCRIPT);
    int b = must_load("return { use = function() return R.globals.leak() end }");
    EXPECT_EQ(call(b, "use"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("script unloaded"), std::string::npos) << error();
}

TEST_F(lua_backend, removing_a_script_lets_its_table_be_collected)
{
    // The weak-valued table does not keep M alive by itself. M survives the first collection only
    // because the loaded script holds it. After removal, the second collection clears the entry
    // and alive's assert fails with "collected".
    int a = must_load(R"lua(
        local M = { f = function() end }
        R.globals.weak = setmetatable({ M }, { __mode = "v" })
        return M
    )lua");
    int b = must_load("return { alive = function() assert(R.globals.weak[1] ~= nil, 'collected') end }");
    lua_gc(L(), LUA_GCCOLLECT, 0);
    EXPECT_EQ(call(b, "alive"), 0) << error();
    ASSERT_EQ(tq_timeline_scripting_remove_script(&reg, a), 0);
    lua_gc(L(), LUA_GCCOLLECT, 0);
    EXPECT_EQ(call(b, "alive"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("collected"), std::string::npos) << error();
}

TEST_F(lua_backend, every_argument_letter_arrives_as_its_lua_value)
{
    // check(value, type, text): the value's Lua type and its text ("%.17g" for numbers).
    int id = must_load(R"lua(
        return {
            check = function(v, t, text)
                assert(type(v) == t, "type " .. type(v))
                local shown = type(v) == "number" and string.format("%.17g", v) or tostring(v)
                if t ~= "userdata" then assert(shown == text, "value " .. shown) end
            end,
            count = function(...) local n = 0; for _ in pairs({...}) do n = n + 1 end; R.globals.count = n end,
        }
    )lua");
    const uint8_t bytes[3] = {1, 2, 3};
    struct letter_case {
        char letter;
        tq_timeline_osc_value value;
        const char *type;
        const char *text;
    };
    std::vector<letter_case> cases;
    // Each value starts zeroed. T, F and N carry no payload, so their setters do nothing.
    auto add = [&](char letter, auto setter, const char *type, const char *text) {
        tq_timeline_osc_value v{};
        setter(v);
        cases.push_back({letter, v, type, text});
    };
    add(
        'T', [](auto &) {}, "boolean", "true");
    add(
        'F', [](auto &) {}, "boolean", "false");
    add(
        'N', [](auto &) {}, "nil", "nil");
    add(
        'b',
        [&](auto &v) {
            // A blob arrives as userdata, and only its type is checked.
            v.b.len = 3;
            v.b.data = bytes;
        },
        "userdata", "");
    // char is converted as signed, so -5 arrives as -5, not 251.
    add(
        'c', [](auto &v) { v.c = (char)-5; }, "number", "-5");
    // 0.1 prints as 0.10000000000000001 at 17 digits, which shows the double arrives unchanged.
    add(
        'd', [](auto &v) { v.d = 0.1; }, "number", "0.10000000000000001");
    add(
        'f', [](auto &v) { v.f = 0.5f; }, "number", "0.5");
    // 2^40 = 1099511627776 is exact in a double, so the 64-bit value survives the conversion.
    add(
        'h', [](auto &v) { v.h = (int64_t)1 << 40; }, "number", "1099511627776");
    add(
        'h', [](auto &v) { v.h = -7; }, "number", "-7");
    add(
        'i', [](auto &v) { v.i = -2147483647 - 1; }, "number", "-2147483648");
    // The unsigned 32-bit maximum stays 4294967295 and does not turn into -1.
    add(
        'r', [](auto &v) { v.r = 4294967295u; }, "number", "4294967295");
    add(
        's',
        [](auto &v) {
            v.s.data = "text";
            v.s.len = 4;
        },
        "string", "text");
    add(
        's',
        [](auto &v) {
            // A null pointer with length 0 still arrives as the empty string, not nil.
            v.s.data = nullptr;
            v.s.len = 0;
        },
        "string", "");
    // 2^63 arrives as a double, and %.17g prints 9223372036854775808 as 9.2233720368547758e+18.
    add(
        't', [](auto &v) { v.t = 1ull << 63; }, "number", "9.2233720368547758e+18");
    for (const letter_case &c : cases) {
        // Typetag: a leading comma, the letter under test, then two 's' for the expected type and
        // text.
        char tags[5] = {',', c.letter, 's', 's', 0};
        EXPECT_EQ(call(id, "check", tags, {c.value, vs(c.type), vs(c.text)}), 0) << c.letter << ": " << error();
    }
    // A typetag shorter than the values passes only the lettered ones.
    EXPECT_EQ(call(id, "count", "ii", {vi(7), vi(1), vi(2), vi(3)}), 0) << error();
    EXPECT_EQ(shared("count"), "2");
    // A null typetag with no values calls with no arguments.
    EXPECT_EQ(call(id, "count", nullptr, {}), 0) << error();
    EXPECT_EQ(shared("count"), "0");
    // A letter outside the table refuses the call before anything runs.
    EXPECT_EQ(call(id, "count", "iS", {vi(1), vs("x")}), TQ_TIMELINE_ERR_CONVERSION);
    EXPECT_EQ(shared("count"), "0");
}

TEST_F(lua_backend, blob_results_are_copied_only_into_a_buffer_that_holds_them)
{
    int id = must_load(R"lua(
        return {
            echo = function(b) return b end,
            table_result = function() return setmetatable({}, {}) end,
            number_result = function() return 5 end,
        }
    )lua");
    // The blob holds the bytes 0 to 199, and both buffers are pre-filled with 0xee so any stray
    // write shows.
    std::vector<uint8_t> blob(200);
    for (size_t k = 0; k < blob.size(); ++k)
        blob[k] = (uint8_t)k;
    tq_timeline_osc_value v{};
    v.b.len = 200;
    v.b.data = blob.data();
    std::vector<uint8_t> small(100, 0xee), big(256, 0xee);
    // A 200-byte result does not fit in 100 bytes. The call fails with an overrun message, and the
    // buffer is left entirely unwritten.
    EXPECT_EQ(call(id, "echo", "b", {v}, (int)small.size(), small.data()), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("OSC return buffer overrun"), std::string::npos) << error();
    EXPECT_EQ(small, std::vector<uint8_t>(100, 0xee));
    // A negative buffer size is refused as well.
    EXPECT_EQ(call(id, "echo", "b", {v}, -1, small.data()), TQ_TIMELINE_ERR_SCRIPT);
    // With room to spare, the call returns the 200 copied bytes. Byte 200 still holds 0xee, so
    // nothing was written past the blob.
    EXPECT_EQ(call(id, "echo", "b", {v}, (int)big.size(), big.data()), 200);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), big.begin()));
    EXPECT_EQ(big[200], 0xee);
    // With no buffer and size 0, the call returns 0 instead of an error.
    EXPECT_EQ(call(id, "echo", "b", {v}, 0, nullptr), 0);
    tq_timeline_osc_value empty{};
    EXPECT_EQ(call(id, "echo", "b", {empty}, 0, small.data()), 0);
    // A table or number result is not a blob, so no bytes are written and 0 is returned.
    EXPECT_EQ(call(id, "table_result", "", {}, (int)big.size(), big.data()), 0);
    EXPECT_EQ(call(id, "number_result", "", {}, (int)big.size(), big.data()), 0);
}

TEST_F(lua_backend, calls_and_existence_checks_read_the_script_table_raw)
{
    log_capture logs;
    // The __index hook records the key it was asked for and then raises. A lookup that went
    // through the metatable would therefore show in touched or fail.
    int id = load(R"lua(
        local M = { real = function() end, data = {} }
        return setmetatable(M, { __index = function(t, k) R.globals.touched = k; return nil + 1 end })
    )lua");
    ASSERT_GE(id, 0) << error();
    bool warned = false;
    // The load itself succeeds but logs a warning mentioning the metatable.
    for (const auto &line : logs.lines())
        warned |= line.level == "WARNING" && line.message.find("metatable") != std::string::npos;
    EXPECT_TRUE(warned);
    // A missing name and a non-function value both report INVALID_VALUE without invoking __index.
    EXPECT_EQ(exists(id, "execute"), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(exists(id, "data"), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(exists(id, "real"), 1);
    EXPECT_EQ(call(id, "execute"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_EQ(error().rfind("Error calling Lua function <0>[] execute: ", 0), 0u) << error();
    EXPECT_EQ(call(id, "real"), 0);
    // touched is still nil after all the lookups, which proves every lookup read the table raw.
    EXPECT_EQ(shared("touched"), "nil");
}

// A call finds the function by its name at every call, through the name's cached key: a
// function the script redefines is the one called next, more names than a script keeps
// records for take turns, and names too long to cache still call their function.
TEST_F(lua_backend, calls_find_the_function_by_name_at_every_call)
{
    const std::string long_name(100, 'n');
    // f1 to f12 each add their own k to sum, the 100-character name adds 1000, and swap replaces
    // f1 with a function that adds 100.
    std::string text = "local M, sum = {}, 0 for k = 1, 12 do M['f' .. k] = function() sum = sum + k end end M['";
    text += long_name;
    text +=
        "'] = function() sum = sum + 1000 end function M.swap() M.f1 = function() sum = sum + 100 end end "
        "function M.total() return R.osc_encode('/t', 'i', sum) end return M";
    const int id = must_load(text);
    auto total = [&] {
        uint8_t blob[64];
        // Called directly with an empty typetag and no arguments, so the blob length comes back as
        // the return value.
        const int n = tq_timeline_scripting_call_function(&reg, id, "total", "", 0, nullptr, sizeof blob, blob);
        EXPECT_GT(n, 0) << error();
        // The OSC int is the message's last four bytes in big-endian order, reassembled high byte
        // first. -1 marks a result too short to hold one.
        return n >= 4 ? (blob[n - 4] << 24) | (blob[n - 3] << 16) | (blob[n - 2] << 8) | blob[n - 1] : -1;
    };
    EXPECT_EQ(call(id, "f1"), 0);
    EXPECT_EQ(call(id, "swap"), 0);
    EXPECT_EQ(call(id, "f1"), 0);
    // The old f1 adds 1, then swap installs the new f1, which adds 100, giving 101.
    EXPECT_EQ(total(), 101);
    // Three rounds over f2 to f12 add 77 each, since 2 + ... + 12 = 77.
    for (int round = 0; round < 3; ++round)
        for (int k = 2; k <= 12; ++k) {
            char name[8];
            snprintf(name, sizeof name, "f%d", k);
            EXPECT_EQ(call(id, name), 0) << k;
        }
    EXPECT_EQ(total(), 101 + 3 * 77);
    EXPECT_EQ(call(id, long_name.c_str()), 0) << error();
    // The long name adds 1000 to 101 + 231 = 332, giving 1332.
    EXPECT_EQ(total(), 1332);
    // A name longer than any function is looked up by is refused without being read whole.
    const std::string huge(1 << 20, 'x');
    EXPECT_EQ(call(id, huge.c_str()), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("function name too long"), std::string::npos) << error();
    EXPECT_EQ(exists(id, huge.c_str()), TQ_TIMELINE_ERR_INVALID_VALUE);
}

// The registry slots of a script's names go with the script: loading, calling and removing
// scripts over and over leaves the state the size it was.
TEST_F(lua_backend, removing_a_script_releases_its_cached_names)
{
    // Each script is loaded, three of its names and one missing name are called, and the script is
    // removed. Memory is measured after two full collections.
    auto cycle = [&](int scripts) {
        for (int k = 0; k < scripts; ++k) {
            const int id = must_load("return { a = function() end, b = function() end, c = function() end }");
            for (const char *name : {"a", "b", "c", "missing"})
                call(id, name);
            tq_timeline_scripting_remove_script(&reg, id);
        }
        lua_gc(L(), LUA_GCCOLLECT, 0);
        lua_gc(L(), LUA_GCCOLLECT, 0);
        return tq_timeline_script_lang_lua_memory_used(lang());
    };
    // The first run warms the state up, so one-time allocations do not count against the
    // comparison.
    cycle(50);
    const size_t before = cycle(50);
    const size_t after = cycle(2000);
    // Over the extra 1950 scripts, a leftover of about 4 bytes each would already exceed the
    // 8192-byte margin.
    EXPECT_LT(after, before + 8192) << before << " -> " << after;
}

TEST_F(lua_backend, endless_loops_end_with_ran_too_long)
{
    struct {
        const char *what;
        const char *text;
        const char *function;
    } cases[] = {
        {"chunk", "while true do end", nullptr},
        {"function", "return { f = function() while true do end end }", "f"},
        {"behind pcall", "return { f = function() while true do pcall(function() while true do end end) end end }",
         "f"},
        {"in a coroutine",
         "return { f = function() while true do pcall(coroutine.wrap(function() while true do end end)) end end }",
         "f"},
        {"recovering pcall",
         "return { f = function() local ok repeat ok = pcall(function() while true do end end) until false end }", "f"},
    };
    for (const auto &c : cases) {
        const double start = test_support::thread_seconds();
        // The chunk case runs its loop at load time. The other cases load normally and spin inside
        // the called function.
        int rc = c.function ? call(must_load(c.text), c.function) : load(c.text);
        double seconds = test_support::thread_seconds() - start;
        // In the pcall cases the budget error must still end the whole entry, even though the loop
        // keeps catching errors and looping.
        EXPECT_EQ(rc, TQ_TIMELINE_ERR_SCRIPT) << c.what;
        EXPECT_NE(error().find("ran too long"), std::string::npos) << c.what << ": " << error();
        // A hang guard, not a timing test: a spent budget takes a fraction of this.
        EXPECT_LT(seconds, 5.0) << c.what;
    }
    // The state is usable afterwards, with a fresh budget per entry.
    int id = must_load("return { f = function() for i = 1, 1000 do end end }");
    EXPECT_EQ(call(id, "f"), 0) << error();
}

TEST_F(lua_backend, each_entry_gets_the_whole_budget)
{
    // With a budget of 20000, five spins of 5000 iterations each succeed. That holds only if each
    // call starts with a full budget, since they total 25000.
    tq_timeline_script_lang_lua_set_budget(lang(), 20000);
    int id = must_load("return { spin = function(n) for i = 1, n do end end }");
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(call(id, "spin", "i", {vi(5000)}), 0) << error();
    // 50000 iterations exceed one entry's budget. The next call of 5000 succeeding shows that the
    // failure leaves no debt behind.
    EXPECT_EQ(call(id, "spin", "i", {vi(50000)}), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_EQ(call(id, "spin", "i", {vi(5000)}), 0) << error();
}

TEST_F(lua_backend, running_out_of_memory_is_a_status_not_a_panic)
{
    int id = must_load(R"lua(
        return {
            grow = function() local t = {} for i = 1, 1e7 do t[i] = string.rep("x", 64) .. i end end,
            small = function() return 1 end,
        }
    )lua");
    // 8u << 20 caps the state at 8 MiB, far below what grow tries to build. Either status is
    // accepted.
    tq_timeline_script_lang_lua_set_memory_limit(lang(), 8u << 20);
    int rc = call(id, "grow");
    EXPECT_TRUE(rc == TQ_TIMELINE_ERR_OUT_OF_MEMORY || rc == TQ_TIMELINE_ERR_SCRIPT) << rc;
    // Frees the partly built table before the limit is tightened further.
    lua_gc(L(), LUA_GCCOLLECT, 0);
    // A limit below what the state holds fails every growth, engine side included; a call
    // of a function that makes nothing allocates nothing of its own, so it still runs.
    tq_timeline_script_lang_lua_set_memory_limit(lang(), 1);
    EXPECT_EQ(load("return {}"), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(call(id, "small"), 0) << error();
    rc = call(id, "grow");
    EXPECT_TRUE(rc == TQ_TIMELINE_ERR_OUT_OF_MEMORY || rc == TQ_TIMELINE_ERR_SCRIPT) << rc;
    // A limit of 0 lifts the cap, after which both calls and loads work again.
    tq_timeline_script_lang_lua_set_memory_limit(lang(), 0);
    EXPECT_EQ(call(id, "small"), 0) << error();
    EXPECT_GE(load("return {}"), 0) << error();
}

// An entry whose engine side runs out of memory (building a script's environment when its
// track's memory is full, say) fails with -2 and its message, and leaves the stack as it was:
// no CRITICAL line for a value left on it.
TEST_F(lua_backend, an_entry_that_runs_out_of_memory_leaves_the_stack_as_it_was)
{
    const int id = must_load("return {}");
    log_capture logs;
    // The cap is set to 4096 bytes above current use, so the 1 MiB userdata made inside the entry
    // cannot be allocated.
    tq_timeline_script_lang_lua_set_memory_limit(lang(), tq_timeline_script_lang_lua_memory_used(lang()) + 4096);
    int code = 0;
    const tq_timeline_lua_run_end end = tq_timeline_lua_run_(
        tq_timeline_scripting_get_script(&reg, id), TQ_TIMELINE_LUA_ENTRY_LOAD,
        [](lua_State *L) {
            lua_newuserdata(L, (size_t)1 << 20);
            return 0;
        },
        nullptr, "Error in entry %d", 1, &code);
    // The cap is lifted before the checks, so nothing after the entry runs under it.
    tq_timeline_script_lang_lua_set_memory_limit(lang(), 0);
    EXPECT_EQ(end, TQ_TIMELINE_LUA_RUN_RAISED);
    EXPECT_EQ(code, TQ_TIMELINE_ERR_OUT_OF_MEMORY);
    // The stack must be empty after the failed entry, with no value left behind.
    EXPECT_EQ(lua_gettop(L()), 0);
    // The message is built from the format and argument passed to run_, followed by the id and
    // name and Lua's out-of-memory text.
    EXPECT_NE(error().find("Error in entry 1 <0>[]: not enough memory"), std::string::npos) << error();
    for (const auto &l : logs.lines())
        EXPECT_NE(l.level, "CRITICAL") << l.text;
}

TEST_F(lua_backend, function_exists_only_for_functions)
{
    int id = must_load("return { f = function() end, t = {}, n = 1 }");
    EXPECT_EQ(exists(id, "f"), 1);
    // exists reports 1 only for a function. A table, a number and a missing name all give
    // INVALID_VALUE.
    EXPECT_EQ(exists(id, "t"), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(exists(id, "n"), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(exists(id, "missing"), TQ_TIMELINE_ERR_INVALID_VALUE);
    // Calling a table fails inside Lua with "attempt to call".
    EXPECT_EQ(call(id, "t"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("attempt to call"), std::string::npos) << error();
}

TEST_F(lua_backend, load_messages_carry_the_id_and_name)
{
    EXPECT_GE(load("return {}"), 0);
    // The first load took id 0, so this one, named "lead", is reported as <1>[lead].
    EXPECT_EQ(load("return 5", "lead"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_EQ(error(), "Error Lua script <1>[lead] does not return a table.");
}

TEST_F(lua_backend, compile_reads_pieces_of_1023_bytes_and_stops_at_a_zero_byte)
{
    std::string source(3000, ' ');
    // The reader walks the source from offset 0 over its full size.
    tq_timeline_lua_compile_reader_state reader = {source.data(), 0, source.size(), {}};
    std::vector<size_t> pieces;
    size_t size = 0;
    while (tq_timeline_script_lang_lua_compile_reader(nullptr, &reader, &size) != nullptr)
        pieces.push_back(size);
    // 3000 bytes arrive as 1023 + 1023 + 954. The reader then returns null and reports a size of
    // 0.
    EXPECT_EQ(pieces, (std::vector<size_t>{1023, 1023, 954}));
    EXPECT_EQ(size, 0u);

    const char zero[] = "return 1\0garbage(";
    void *out = nullptr;
    // Compilation stops at the zero byte, so "garbage(" is never parsed and compilation succeeds.
    // The buffer is the caller's to free.
    int n = tq_timeline_scripting_compile(&reg, lua, zero, sizeof(zero) - 1, &out);
    EXPECT_GT(n, 0);
    free(out);
    // With a null out, compilation still runs and returns the bytecode size.
    EXPECT_GT(tq_timeline_scripting_compile(&reg, lua, zero, sizeof(zero) - 1, nullptr), 0);
    // An incomplete expression fails with a message mentioning lua_compile.
    EXPECT_EQ(tq_timeline_scripting_compile(&reg, lua, "return (", 8, nullptr), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("lua_compile"), std::string::npos) << error();

    tq_timeline_lua_compile_buffer buffer = {0, 0, nullptr, 0};
    std::string piece(3000, 'p');
    // The writer returns 0 on success. One 3000-byte piece grows the capacity to 3072.
    EXPECT_EQ(tq_timeline_script_lang_lua_compile_writer(nullptr, piece.data(), piece.size(), &buffer), 0);
    EXPECT_EQ(buffer.capacity, 3072u);
    // One more byte lands right after the first piece, at index 3000, and the buffer's data is
    // then the caller's to free.
    EXPECT_EQ(tq_timeline_script_lang_lua_compile_writer(nullptr, "q", 1, &buffer), 0);
    EXPECT_EQ(buffer.size, 3001u);
    EXPECT_EQ(buffer.data[3000], 'q');
    free(buffer.data);
}

} // namespace
