// The compiler's C stack at load: a chunk that nests deeper than the compiler can take on a
// small thread stack is refused before it runs, with a Lua-style error naming the line,
// and every other chunk loads or fails with the compiler's own error; on a thread with a
// 256 KB stack no load crashes. The scan that decides it reads the source as the lexer does.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "scripting/lua_nesting.h"
#include "scripting/registry.h"
#include "scripting/script_util.h"
#include "scripting/scripting_internal.h"
#include "support.h"
#include "tembric.h"

namespace {

using test_support::on_small_stack;

std::string repeat(const std::string &piece, int n)
{
    std::string out;
    for (int k = 0; k < n; ++k)
        out += piece;
    return out;
}

tq_timeline_lua_nesting measure(const std::string &source, size_t limit = TQ_TIMELINE_LUA_COMPILE_STACK)
{
    tq_timeline_lua_nesting n{};
    tq_timeline_lua_measure_nesting(source.data(), source.size(), limit, &n);
    return n;
}

struct nesting : script_test::lua_registry {};

enum outcome { kLoads, kFails, kRefused };

// Each chunk nests one construct n times (the chunk returns a table when it compiles).
const struct {
    const char *what;
    std::string source;
    outcome expected;
} kChunks[] = {
    {"195 nested local functions", repeat("local function f()\n", 195) + repeat("end\n", 195) + "return {}", kRefused},
    {"195 functions in table fields", "return " + repeat("{f = function() return ", 195) + "1" + repeat(" end}", 195),
     kRefused},
    {"195 functions as arguments", repeat("g(function()\n", 195) + repeat("end)\n", 195) + "return {}", kRefused},
    {"40 nested local functions", repeat("local function f()\n", 40) + repeat("end\n", 40) + "return {}", kLoads},
    {"180 nested tables", "local t = " + repeat("{", 180) + repeat("}", 180) + " return {}", kLoads},
    {"190 nested parentheses", "local x = " + repeat("(", 190) + "1" + repeat(")", 190) + " return {}", kLoads},
    {"150 nested calls", "local x = " + repeat("f(", 150) + repeat(")", 150) + " return {}", kFails},
    {"190 concatenations", "local x = 'a'" + repeat(" .. 'a'", 190) + " return {}", kLoads},
    {"300 concatenations", "local x = 'a'" + repeat(" .. 'a'", 300) + " return {}", kFails},
    {"190 unary minus", "local x = " + repeat("- ", 190) + "1 return {}", kLoads},
    {"300 not", "local x = " + repeat("not ", 300) + "1 return {}", kFails},
    {"190 nested ifs", repeat("if x then ", 190) + repeat("end ", 190) + " return {}", kLoads},
    {"190 nested dos", repeat("do ", 190) + repeat("end ", 190) + " return {}", kLoads},
    {"190 nested whiles", repeat("while x do ", 190) + repeat("end ", 190) + " return {}", kLoads},
    {"60 functions each around 100 brackets",
     repeat("local function f() local x = " + repeat("(", 100) + "1" + repeat(")", 100) + "\n", 60) +
         repeat("end\n", 60) + "return {}",
     kRefused},
};

TEST_F(nesting, every_chunk_loads_or_fails_on_a_256_kb_stack)
{
    for (const auto &c : kChunks) {
        on_small_stack(256 << 10, [&] {
            const int rc = load(c.source);
            if (c.expected == kLoads) {
                EXPECT_GE(rc, 0) << c.what << ": " << error();
                return;
            }
            EXPECT_EQ(rc, TQ_TIMELINE_ERR_SCRIPT) << c.what;
            EXPECT_NE(error().find("[string \"lua_load\"]:"), std::string::npos) << c.what << ": " << error();
            EXPECT_EQ(error().find("nested too deeply") != std::string::npos, c.expected == kRefused)
                << c.what << ": " << error();
            // The state still loads and runs scripts on this thread.
            EXPECT_EQ(call(must_load("return {g = function() return 1 end}"), "g"), 0) << c.what;
        });
    }
}

// As a host adds a track on a thread with a small stack (192 KB, so that the release build
// too would overflow without the refusal): the chunk of 195 nested functions (about 213 KB
// to compile) is refused, the track is added without it, and a track whose script nests 40
// functions plays.
TEST(nesting_engine, a_host_thread_with_a_small_stack_adds_the_track)
{
    auto document = [](const std::string &script) {
        return R"({"name": "deep", "tempi": [[0, 1000000]], "process_script": "p", "scripts": {"p": {"type": "lua_str", "data": ")" +
               script + R"("}}})";
    };
    const std::string deep = repeat("local function f() ", 195) + repeat("end ", 195) + "return {}";
    const std::string fine = repeat("local function f() ", 40) + repeat("end ", 40) +
                             "return { execute = function() R.log_info('alive') end }";
    on_small_stack(192 << 10, [&] {
        script_test::log_capture logs;
        tembric_engine *engine = tembric_new();
        ASSERT_NE(engine, nullptr);
        EXPECT_GE(tembric_add_track_from_string(engine, document(deep).c_str()), 0);
        const int id = tembric_add_track_from_string(engine, document(fine).c_str());
        ASSERT_GE(id, 0);
        ASSERT_EQ(tembric_set_track(engine, id), 0);
        tembric_start(engine);
        for (int64_t t = 11610; t <= 116100; t += 11610)
            tembric_process(engine, t);
        tembric_free(engine);
        int refused = 0, alive = 0;
        for (const auto &l : logs.lines()) {
            refused += l.message.find("nested too deeply to compile") != std::string::npos;
            alive += l.message.find("alive") != std::string::npos;
        }
        EXPECT_GE(refused, 1);
        EXPECT_GE(alive, 5);
    });
}

// Compiling to bytecode runs the same compiler: the same chunks are refused.
TEST_F(nesting, compile_refuses_what_load_refuses)
{
    on_small_stack(256 << 10, [&] {
        const std::string deep = repeat("local function f()\n", 195) + repeat("end\n", 195);
        void *out = nullptr;
        EXPECT_EQ(tq_timeline_scripting_compile(&reg, lua, deep.data(), deep.size(), &out), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(error().find("[string \"lua_compile\"]:"), std::string::npos) << error();
        const std::string fine = "return {f = function() return 1 end}";
        const int n = tq_timeline_scripting_compile(&reg, lua, fine.data(), fine.size(), &out);
        EXPECT_GT(n, 0) << error();
        free(out);
    });
}

// A chunk too deep for the room a thread has left is refused there, and loads elsewhere.
TEST_F(nesting, a_thread_with_too_little_stack_is_told_so)
{
    const std::string deep = repeat("local function f()\n", 60) + repeat("end\n", 60) + "return {}";
    on_small_stack(96 << 10, [&] {
        EXPECT_EQ(load(deep), TQ_TIMELINE_ERR_SCRIPT);
        EXPECT_NE(error().find("not enough C stack to compile"), std::string::npos) << error();
        EXPECT_GE(load("return {}"), 0) << error();
    });
    EXPECT_GE(load(deep), 0) << error();
}

// Keywords inside strings, comments and long brackets, and names that only contain one,
// nest nothing: each chunk measures what the bare one does.
TEST(nesting_scan, what_the_lexer_skips_nests_nothing)
{
    const std::string bare = "return function() return {1} end";
    const size_t expected = measure(bare).stack;
    ASSERT_GT(expected, 0u);
    const std::string decoys[] = {
        bare + " -- function do if (",
        bare + " --[==[ function ]] do ( ]==]",
        "local s = [[ function ( { ]] " + bare,
        "local s = [=[ ]] function ]=] " + bare,
        "local s = 'function \\' do (' " + bare,
        "local s = \"a\\\nfunction (\" " + bare,
        "local s = \"a\\z  \n\n  function (\" " + bare,
        "local \xc3\xa9"
        "function = 1 local functions, ifdo = 2, 3 " +
            bare,
        bare + " --[[ never closed function function (",
    };
    for (const std::string &d : decoys)
        EXPECT_EQ(measure(d).stack, expected) << d;
    // Numbers with signed exponents are one token each: two operators stay below the body.
    EXPECT_EQ(measure("local x = 1e+5 + 0x1p-3 + function() end").stack,
              measure("local x = a + b + function() end").stack);
}

// The line of a refusal counts every kind of line end, also inside long comments and
// strings: "\r\n" and "\n\r" are one each.
TEST(nesting_scan, the_refusal_names_the_line)
{
    const size_t one = measure("function a() end").stack;
    const std::string source =
        "--[[\r\n\r\n]]\n\r"
        "local s = 'x\\\r\ny'\n"
        "function a()\n function b()\n function c()\n function d()\n end end end end";
    EXPECT_EQ(measure(source, 3 * one).line, 9);
    const tq_timeline_lua_nesting all = measure(source, 4 * one);
    EXPECT_EQ(all.line, 0);
    EXPECT_EQ(all.stack, measure("function a() function b() function c() function d() end end end end").stack);
}

} // namespace
