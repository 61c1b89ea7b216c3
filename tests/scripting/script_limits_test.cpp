// What a hostile script can spend and what it gets instead of the host's crash or stall:
// native calls that re-enter Lua nest only so deep (also on a thread with a 256 KB
// stack), pattern matching and bulk string work are charged to the budget, error texts
// are cut before they are formatted, memory is limited per group of scripts, functions
// that keep running out of budget are switched off, and repeated errors are counted
// instead of logged again. The pattern functions keep Lua 5.1's results and errors.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "scripting/registry.h"
#include "scripting/script_util.h"
#include "scripting/scripting_internal.h"
#include "support.h"

namespace {

using test_support::on_small_stack;

using script_test::log_capture;


struct limits : script_test::lua_registry {};

// Each of these recursed through a native function until the C stack overflowed (gsub keeps
// an 8 KB buffer per level) or until Lua's own stack did, which took up to seconds.
// Coroutines put their position in front of the error at every level, so the reason is
// past what the last error keeps.
const struct {
    const char *what;
    const char *text;
    bool reason_shown = true;
} kNativeRecursion[] = {
    {"gsub with a function", "local function f() return (string.gsub('x', 'x', f)) end return {f = f}"},
    {"gsub method with a table",
     "local t t = setmetatable({}, {__index = function() return (('x'):gsub('x', t)) end}) "
     "return {f = function() return ('x'):gsub('x', t) end}"},
    {"print and __tostring",
     "local t t = setmetatable({}, {__tostring = function() print(t) return '' end}) "
     "return {f = function() print(t) end}"},
    {"format and __tostring",
     "local function f() local s = string.format('%s', setmetatable({}, {__tostring = f})) return s end "
     "return {f = f}"},
    {"sort comparator",
     "local function c(a, b) table.sort({1, 2}, c) return a < b end "
     "return {f = function() table.sort({1, 2}, c) end}"},
    {"sort and __lt",
     "local mt = {} mt.__lt = function(a, b) table.sort({a, b}) return true end "
     "return {f = function() table.sort({setmetatable({}, mt), setmetatable({}, mt)}) end}"},
    {"coroutine.wrap", "local function f() coroutine.wrap(f)() end return {f = f}", false},
    {"coroutine.resume",
     "local function f() local ok, e = coroutine.resume(coroutine.create(f)) assert(ok, e) end return {f = f}", false},
    {"gsub behind pcall", "local function f() pcall(string.gsub, 'x', 'x', f) return 'x' end return {f = f}"},
};

TEST_F(limits, native_recursion_is_a_lua_error_on_a_256_kb_stack)
{
    for (const auto &c : kNativeRecursion) {
        on_small_stack(256 << 10, [&] {
            const int id = must_load(c.text);
            const double start = test_support::thread_seconds();
            const int rc = call(id, "f");
            // Caught inside the script (pcall) or failed as a call: either way the host lives.
            EXPECT_TRUE(rc == 0 || rc == TQ_TIMELINE_ERR_SCRIPT) << c.what << ": " << rc;
            if (rc < 0 && c.reason_shown) {
                EXPECT_NE(error().find("nested too deeply"), std::string::npos) << c.what << ": " << error();
            }
            EXPECT_LT(test_support::thread_seconds() - start, 2.0) << c.what;
            // The state still works on this thread.
            EXPECT_EQ(call(must_load("return {g = function() return (('ab'):gsub('a', 'c')) end}"), "g"), 0) << c.what;
        });
    }
}

// The same recursion from the chunk itself: the load fails, the host lives.
TEST_F(limits, native_recursion_at_load_fails_the_load)
{
    on_small_stack(256 << 10, [&] {
        EXPECT_EQ(load("local function f() return (string.gsub('x', 'x', f)) end f() return {}"),
                  TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_NE(error().find("nested too deeply"), std::string::npos) << error();
    });
}

// Legitimate nesting of natives (a comparator that formats, a gsub inside a gsub) still works.
TEST_F(limits, shallow_native_nesting_still_works)
{
    const int id = must_load(R"lua(
        return { f = function()
            local t = {3, 1, 2}
            table.sort(t, function(a, b) return string.format('%d', a) < string.format('%d', b) end)
            local s = ('a-b'):gsub('%a', function(c) return (c:gsub('.', string.upper)) end)
            assert(t[1] == 1 and t[3] == 3 and s == 'A-B', s)
            local co = coroutine.wrap(function() coroutine.yield(1) return 2 end)
            assert(co() == 1 and co() == 2)
        end }
    )lua");
    EXPECT_EQ(call(id, "f"), 0) << error();
}

// Work inside library functions is charged, so each of these ends with "ran too long" in
// about the time of a budget, not after minutes.
TEST_F(limits, native_work_is_charged_to_the_budget)
{
    const char *cases[][2] = {
        {"pattern bomb",
         "local s = string.rep('a', 20000) "
         "return {f = function() return string.find(s, string.rep('.-', 40) .. 'b') end}"},
        {"gmatch bomb",
         "local s = string.rep('a', 20000) "
         "return {f = function() for x in s:gmatch(string.rep('a*', 30) .. 'b') do end end}"},
        {"gsub bomb",
         "local s = string.rep('a', 20000) "
         "return {f = function() return s:gsub(string.rep('.-', 40) .. 'b', '') end}"},
        {"plain find",
         "local s = string.rep('a', 4e6) return {f = function() while true do s:find('b', 1, true) end end}"},
        {"upper", "local s = string.rep('x', 2^22) return {f = function() while true do local u = s:upper() end end}"},
        {"rep", "return {f = function() while true do local u = string.rep('x', 2^22) end end}"},
        {"sort",
         "local t = {} for i = 1, 2e5 do t[i] = -i end "
         "return {f = function() while true do table.sort(t) end end}"},
        {"insert",
         "local t = {} for i = 1, 2e5 do t[i] = i end "
         "return {f = function() while true do table.insert(t, 1, 0) table.remove(t, 1) end end}"},
    };
    for (const auto &c : cases) {
        const int id = must_load(c[1]);
        const double start = test_support::thread_seconds();
        EXPECT_EQ(call(id, "f"), TQ_TIMELINE_ERR_SCRIPT) << c[0];
        EXPECT_NE(error().find("ran too long"), std::string::npos) << c[0] << ": " << error();
        EXPECT_LT(test_support::thread_seconds() - start, 1.0) << c[0];
    }
}

TEST_F(limits, the_matcher_bounds_its_own_recursion)
{
    const int id =
        must_load("return {f = function() return string.find(string.rep('a', 300), string.rep('a?', 300)) end}");
    EXPECT_EQ(call(id, "f"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_NE(error().find("pattern too complex"), std::string::npos) << error();
}

// A 4 MB message costs what its first 8 KB cost: nothing formats the rest.
TEST_F(limits, a_huge_error_text_is_cut_before_it_is_formatted)
{
    const int id = must_load("local big = string.rep('x', 2^22) return {f = function() assert(false, big) end}");
    const double start = test_support::thread_seconds();
    for (int k = 0; k < 20; ++k)
        EXPECT_EQ(call(id, "f"), TQ_TIMELINE_ERR_SCRIPT);
    EXPECT_LT(test_support::thread_seconds() - start, 1.0);
    EXPECT_LE(error().size(), 1024u);
    EXPECT_NE(error().find("lua_load\"]:1: xxxx"), std::string::npos) << error().substr(0, 100);
}

// A 1 MB string that a row puts in its error keeps only what the message shows (each check
// fails with the length it got), and logging a 4 MB one, or a table of a quarter million
// entries, costs what the log line keeps: fifty of each would take seconds if they were read
// whole.
TEST_F(limits, huge_strings_are_cut_in_row_errors_and_logs)
{
    // Making megabytes of strings must not meet the time ceiling in a slow sanitizer build:
    // what is checked here is what the rows keep, and the time of the logs below.
    tq_timeline_script_lang_lua_set_time_ceiling(lang(), 60000);
    const int id = must_load(R"lua(
        local name, big, many = string.rep('x', 2^20), string.rep('x', 2^22), {}
        local function short(f) local ok, e = pcall(f) assert(not ok and #e < 200, #e) end
        return {
            -- In a call of its own, far from the time ceiling also in a sanitizer build.
            make = function() for i = 1, 2^18 do many[i] = i end end,
            errors = function()
                short(function() local t = R.tuning_new() t[name] = 1 end)
                short(function() local c = R.chord_new() c[name] = 1 end)
                short(function() R.json_parse(name:sub(1, 2^18)) end)
            end,
            logs = function() for k = 1, 50 do R.log_info(big) R.log_info(many, big) end end,
        }
    )lua");
    ASSERT_EQ(call(id, "make"), 0) << error();
    EXPECT_EQ(call(id, "errors"), 0) << error();
    log_capture logs;
    const double start = test_support::thread_seconds();
    EXPECT_EQ(call(id, "logs"), 0) << error();
    EXPECT_LT(test_support::thread_seconds() - start, 1.0);
    // Each of the two texts is logged once; its 49 repeats in the call are counted.
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_LT(logs.lines()[1].message.size(), 2100u);
    EXPECT_NE(logs.lines()[1].message.find("{1, 2, 3"), std::string::npos);
}

TEST_F(limits, assert_keeps_its_messages)
{
    const int id = must_load(R"lua(
        return { f = function()
            local ok, e = pcall(assert, false)
            assert(not ok and e == 'assertion failed!', e)
            ok, e = pcall(function() assert(nil, 'why') end)
            assert(e:find(':5: why$'), e)
            local t = {}
            ok, e = pcall(assert, false, t)
            assert(e == t)
            assert(select == nil and assert(1, 2) == 1)
        end }
    )lua");
    EXPECT_EQ(call(id, "f"), 0) << error();
}

// Memory: a hog fails with "not enough memory" in its own calls; a script of another group
// keeps working, and the state stays below its limit.
TEST_F(limits, memory_is_limited_per_group_and_the_others_keep_theirs)
{
    tq_timeline_script_lang_lua_set_group_memory_limit(lang(), 16u << 20);
    // Tables of 32 KB each: strings of this size would be slow to intern in this LuaJIT.
    const int hog = must_load(R"lua(
        local keep, list = {}, {}
        for i = 1, 4000 do list[i] = i end
        return { f = function() for k = 1, 64 do keep[#keep + 1] = {unpack(list)} end end }
    )lua");
    const int other = must_load(R"lua(
        local keep = {}
        return { f = function() for i = 1, 1000 do keep[i] = string.rep('y', 1024) .. i end return #keep end }
    )lua");
    int rc = 0;
    for (int k = 0; k < 20 && rc == 0; ++k)
        rc = call(hog, "f");
    EXPECT_EQ(rc, TQ_TIMELINE_ERR_OUT_OF_MEMORY) << error();
    EXPECT_NE(error().find("not enough memory"), std::string::npos) << error();
    tq_timeline_script *h = tq_timeline_scripting_get_script(&reg, hog);
    EXPECT_LE(tq_timeline_script_lang_lua_group_memory_used(h), (size_t)16 << 20);
    EXPECT_GE(tq_timeline_script_lang_lua_group_memory_used(h), (size_t)12 << 20);
    EXPECT_EQ(call(other, "f"), 0) << error();
    EXPECT_EQ(call(hog, "f"), TQ_TIMELINE_ERR_OUT_OF_MEMORY);

    // Scripts given one key share one limit: a second hog of the same group fails at once.
    const int partner = must_load("return { f = function() local t = string.rep('z', 2^20) return #t end }");
    EXPECT_EQ(tq_timeline_script_lang_lua_set_group(tq_timeline_scripting_get_script(&reg, hog), 7), 0);
    EXPECT_EQ(tq_timeline_script_lang_lua_set_group(tq_timeline_scripting_get_script(&reg, partner), 7), 0);
    EXPECT_EQ(call(partner, "f"), TQ_TIMELINE_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(tq_timeline_script_lang_lua_set_group(tq_timeline_scripting_get_script(&reg, partner), -1), 0);
    EXPECT_EQ(call(partner, "f"), 0) << error();
}

TEST_F(limits, a_state_has_default_limits)
{
    // 2 MB a call, within a call's budget (allocating is charged a step a byte).
    const int id = must_load(
        "local keep, list = {}, {} for i = 1, 4000 do list[i] = i end "
        "return { f = function() for k = 1, 64 do keep[#keep + 1] = {unpack(list)} end end }");
    int rc = 0;
    for (int k = 0; k < 80 && rc == 0; ++k)
        rc = call(id, "f");
    EXPECT_EQ(rc, TQ_TIMELINE_ERR_OUT_OF_MEMORY) << error();
    const size_t used = tq_timeline_script_lang_lua_memory_used(lang());
    EXPECT_LE(used, TQ_TIMELINE_LUA_DEFAULT_GROUP_MEMORY + (4u << 20));
    EXPECT_GE(used, TQ_TIMELINE_LUA_DEFAULT_GROUP_MEMORY / 2);
}

// A function that runs out of budget three calls in a row is switched off with one ERROR
// line; later calls return at once; other functions of the script still run.
TEST_F(limits, a_runaway_function_is_switched_off_after_three_calls)
{
    const int id = must_load(R"lua(
        local n = 0
        return { spin = function() n = n + 1 while true do end end, count = function() return n end,
                 data = function() return R.osc_encode('/n', 'i', n) end }
    )lua");
    log_capture logs;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(call(id, "spin"), TQ_TIMELINE_ERR_SCRIPT);
    const double start = test_support::thread_seconds();
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(call(id, "spin"), 0);
    EXPECT_LT(test_support::thread_seconds() - start, 0.5);
    int off = 0;
    for (const auto &l : logs.lines())
        off += l.level == "ERROR" && l.message.find("function spin switched off") != std::string::npos;
    EXPECT_EQ(off, 1);
    uint8_t blob[64];
    const int n = tq_timeline_scripting_call_function(&reg, id, "data", "", 0, nullptr, sizeof blob, blob);
    EXPECT_GT(n, 0) << error();
    EXPECT_EQ(blob[n - 1], 3); // spin ran three times
}

// A call that succeeds in between keeps the function on.
TEST_F(limits, a_function_that_sometimes_finishes_stays_on)
{
    const int id = must_load("return { f = function(spin) while spin do end end }");
    tq_timeline_osc_value yes{}, no{};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(call(id, "f", "T", {yes}), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_EQ(call(id, "f", "T", {yes}), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_EQ(call(id, "f", "F", {no}), 0);
    }
}

// The same error every step is logged once, then counted; a new error is logged again.
TEST_F(limits, repeated_call_errors_are_counted_not_repeated)
{
    const int id = must_load("return { f = function(x) assert(x == 0, 'bad ' .. x) end }");
    log_capture logs;
    auto fail = [&](int x) {
        tq_timeline_osc_value v{};
        v.i = x;
        const int r = call(id, "f", "i", {v});
        if (r < 0)
            tq_timeline_scripting_log_call_error(&reg, id, "f", r);
    };
    for (int k = 0; k < 12500; ++k)
        fail(1);
    fail(2);
    fail(0);
    std::vector<std::string> errors;
    for (const auto &l : logs.lines())
        if (l.level == "ERROR")
            errors.push_back(l.message);
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NE(errors[0].find("bad 1"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("(1000 times since it was logged)"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("(10000 times since it was logged)"), std::string::npos) << errors[2];
    EXPECT_NE(errors[3].find("came 12499 more times"), std::string::npos) << errors[3];
    EXPECT_NE(errors[4].find("bad 2"), std::string::npos) << errors[4];
}

TEST_F(limits, a_syntax_error_logs_the_compilers_message_once)
{
    log_capture logs;
    EXPECT_EQ(load("return {\n f = function() return 1 +\n end }", "broken"), TQ_TIMELINE_ERR_SCRIPT);
    int lines = 0;
    for (const auto &l : logs.lines())
        if (l.level == "ERROR") {
            ++lines;
            EXPECT_NE(l.message.find("[broken]"), std::string::npos) << l.message;
            EXPECT_NE(l.message.find(":3: unexpected symbol near 'end'"), std::string::npos) << l.message;
        }
    EXPECT_EQ(lines, 1);
}

// ---- the pattern functions against the library's own ----------------------------------------

// Every case runs in the engine's state and in a plain LuaJIT state whose string library is
// the original: results (or error messages) must be the same.
const char *const kPatternCases[] = {
    "return string.find('hello world', 'o w')",
    "return string.find('hello world', 'l+')",
    "return string.find('hello', 'l', -2)",
    "return string.find('hello', '', 10)",
    "return string.find('hello', 'xyz', 1, true)",
    "return string.find('a.b', '.', 1, true)",
    "return string.find('hello', '^h(.)(l+)')",
    "return string.find('hello', '()ll()')",
    "return string.match('key = value', '(%w+)%s*=%s*(%w+)')",
    "return string.match('  trim  ', '^%s*(.-)%s*$')",
    "return string.match('THE (quick) fox', '%((%a+)%)')",
    "return string.match('f(a(b)c)d', '%b()')",
    "return string.match('THE quick', '%f[%a]%a+', 5)",
    "return string.match('abcabc', '(abc)%1')",
    "return string.match('x = 0x1F', '0x(%x+)$')",
    "return string.match('a,b;c', '[^,;]+$')",
    "return string.match('a]b', '[]]')",
    "return string.match('a-b', '[a%-]+')",
    "return string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')",
    "return string.match('\\0a', '%z')",
    "return string.match('abc', '.-$')",
    "return string.match('abc', 'a*?')",
    "return string.match('[[x]]', '%[(%b[])%]')",
    "return string.gsub('hello world', 'o', '0')",
    "return string.gsub('hello world', '(%w+)', '<%1>')",
    "return string.gsub('hello world', '%w+', '%0 %0', 1)",
    "return string.gsub('abc', '', '-')",
    "return string.gsub('abc', '%w', {a = 1, b = true})",
    "return string.gsub('abc', '%w', function(c) if c == 'b' then return nil end return c:upper() end)",
    "return string.gsub('$name is $age', '%$(%w+)', {name = 'x', age = 3})",
    "return string.gsub('abc', '^.', 'X')",
    "return string.gsub('a b', '%s', '%%')",
    "return string.gsub('abc', 'b', '%')",
    "return string.gsub('abc', '()', '%1')",
    "local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t+1] = k .. v end return t[1] .. t[2]",
    "local t = {} for w in ('one two  three'):gmatch('%a+') do t[#t+1] = w end return table.concat(t, ',')",
    "local t = {} for w in ('abc'):gmatch('') do t[#t+1] = '.' end return #t",
    "local t = {} for a, b in ('x1y2'):gmatch('()(%d)') do t[#t+1] = a .. b end return table.concat(t)",
    "return pcall(string.find, 'a', '%')",
    "return pcall(string.find, 'a', '[a')",
    "return pcall(string.find, 'a', '(a')",
    "return pcall(string.find, 'a', 'a)')",
    "return pcall(string.find, 'a', '%1')",
    "return pcall(string.find, 'a', '%b')",
    "return pcall(string.find, 'a', '%fa')",
    "return pcall(string.gsub, 'a', 'a', '%2')",
    "return pcall(string.gsub, 'a', 'a', function() return {} end)",
    "return pcall(string.gsub, 'a', 'a', true)",
    "return pcall(string.find, nil, 'a')",
    "return pcall(string.rep)",
    "return ('x'):rep(3), ('abc'):sub(2), ('abc'):upper(), string.format('%5.1f|%s', 1.25, 'x')",
};

std::string run_case(lua_State *L, const char *text)
{
    const int top = lua_gettop(L);
    std::string out;
    if (luaL_loadstring(L, text) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
        out = std::string("error: ") + lua_tostring(L, -1);
    } else {
        for (int k = top + 1; k <= lua_gettop(L); ++k) {
            lua_getglobal(L, "tostring");
            lua_pushvalue(L, k);
            lua_call(L, 1, 1);
            out += std::string(lua_tostring(L, -1)) + "|";
            lua_pop(L, 1);
        }
    }
    lua_settop(L, top);
    return out;
}

// table.insert at every kind of position (below 1, past the border, fractions, numeric
// strings, a table with a hole) and its errors, which name the line that called it.
const char *const kInsertCases[] = {
    "local t = {1, 2} table.insert(t, 0, 'x') return show(t)",
    "local t = {1, 2} table.insert(t, -2, 'x') return show(t)",
    "local t = {1, 2} table.insert(t, 1, 'x') return show(t)",
    "local t = {1, 2} table.insert(t, 3, 'x') return show(t)",
    "local t = {1, 2} table.insert(t, 4, 'x') return show(t)",
    "local t = {1, 2} table.insert(t, 2.7, 'x') return show(t)",
    "local t = {1, 2} table.insert(t, -0.5, 'x') return show(t)",
    "local t = {1, 2} table.insert(t, '2', 'x') return show(t)",
    "local t = {} table.insert(t, 'x') table.insert(t, 'y') return show(t)",
    "local t = {1, nil, 3} table.insert(t, 2, 'x') return show(t)",
    "local t = setmetatable({}, {__newindex = error}) table.insert(t, 1, 'x') return show(t)",
    "return pcall(table.insert, {}, 1, 2, 3)",
    "return pcall(table.insert, {}, 'a', 1)",
    "return pcall(table.insert, nil, 1)",
    "return pcall(table.insert, {})",
    "\n table.insert({}, 1, 2, 3)",
    "\n\n table.insert({}, 'x', 2)",
};

// Runs the cases of a list in the engine's state and in a plain LuaJIT state whose library is
// the original, with show(t) listing t[-2] .. t[6] and #t: the results (or errors) must be
// the same.
void expect_library_results(lua_State *engine, const char *const *cases, size_t count)
{
    const char *const show =
        "function show(t) local o = {} for i = -2, 6 do o[#o + 1] = tostring(t[i]) end "
        "return table.concat(o, ',') .. ' #' .. #t end";
    lua_State *plain = luaL_newstate();
    luaL_openlibs(plain);
    for (lua_State *state : {plain, engine})
        ASSERT_EQ(luaL_dostring(state, show), 0);
    for (size_t k = 0; k < count; ++k) {
        const std::string expected = run_case(plain, cases[k]);
        const std::string got = run_case(engine, cases[k]);
        EXPECT_EQ(got, expected) << cases[k];
    }
    lua_close(plain);
}

TEST_F(limits, pattern_functions_give_what_the_library_gives)
{
    expect_library_results(L(), kPatternCases, std::size(kPatternCases));
}

TEST_F(limits, table_insert_gives_what_the_library_gives)
{
    expect_library_results(L(), kInsertCases, std::size(kInsertCases));
}

// Errors that the engine's own charge of a library function raises name the script's line, as
// the function's own errors do; a shift the budget cannot pay ends the call at once, however
// far below the table its position is.
TEST_F(limits, a_charged_library_functions_errors_name_the_scripts_line)
{
    const int id = must_load(R"lua(
        return {
            wrap = function() coroutine.wrap(5) end,
            far = function()
                table.insert({}, -2^31, 1) end,
            nan = function() table.insert({1}, 0/0, 1) end,
            huge = function() table.insert({1}, 1e300, 1) end,
        }
    )lua");
    const struct {
        const char *function;
        const char *error;
    } cases[] = {
        {"wrap", "lua_load\"]:3: bad argument #1 to 'wrap' (function expected, got number)"},
        {"far", "lua_load\"]:5: script ran too long (more than 40000000 instructions)"},
        {"nan", "lua_load\"]:6: script ran too long"},
        {"huge", "lua_load\"]:7: script ran too long"},
    };
    for (const auto &c : cases) {
        const double start = test_support::thread_seconds();
        EXPECT_EQ(call(id, c.function), TQ_TIMELINE_ERR_SCRIPT) << c.function;
        EXPECT_LT(test_support::thread_seconds() - start, 1.0) << c.function;
        EXPECT_NE(error().find(c.error), std::string::npos) << c.function << ": " << error();
    }
}

} // namespace
