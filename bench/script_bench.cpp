// Script calls and loads as the engine makes them (JIT off, instruction budget armed), and
// what running with the JIT off and the budget hook costs on a busy loop, against a plain
// LuaJIT state with the interpreter only and with the JIT compiler on.
//
// Run as "script_bench count" it makes a fixed number of each call instead, so that
// callgrind can count instructions per call (each loop is its own function):
//   valgrind --tool=callgrind --callgrind-out-file=cg.out bench/script_bench count
//   callgrind_annotate --inclusive=yes cg.out | grep count_
// and the figure per call is a loop's inclusive Ir divided by kCountCalls (10,000): a hook
// call as the engine makes it, the same function through a bare lua_pcall in the engine's
// state (count_bare_calls<false>: the budget hook armed, as every script call runs) and in
// a plain state without a hook (count_bare_calls<true>), and one event through a script
// sink whose on_event returns it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/strtable.h"
#include "scripting/lua_state.h"
#include "scripting/registry.h"
#include "scripting/script_sink.h"
#include "timeline/clock.h"
#include "timeline/event.h"
#include "timeline/osc_dispatch.h"

namespace {

const char *const kSmall = R"lua(
local count = 0
return {
    execute = function(track_id, time, beat, tempo)
        count = count + 1
    end,
}
)lua";

// 50 lines, as a control script of a track might be.
const char *const kFiftyLines = R"lua(
local M = {}
local state = { values = {}, last = 0, steps = 0 }
local scale = nil

local function clamp(x, lo, hi)
    if x < lo then return lo end
    if x > hi then return hi end
    return x
end

local function ease(kind, t)
    return R.interpolate(kind, clamp(t, 0, 1))
end

function M.on_ready(track_id)
    state.track = track_id
    state.values = {}
    R.globals.ready = true
end

function M.execute(track_id, value, progress)
    state.steps = state.steps + 1
    local v = ease(R.INTERP_SINE_INOUT, progress or 0)
    state.values[#state.values + 1] = v
    if #state.values > 8 then table.remove(state.values, 1) end
    state.last = value
    return v
end

function M.on_event(e)
    if type(e) ~= "table" then return nil end
    local d = tonumber(e.values and e.values[1]) or 0
    return R.osc_encode("/noteon", "if", math.floor(d), 0.5)
end

function M.on_reset()
    state = { values = {}, last = 0, steps = 0 }
end

function M.get_param(name)
    return state[name]
end

function M.set_param(name, value)
    state[name] = value
end

return M
)lua";

const char *const kLoop = "return { spin = function(n) local s = 0 for i = 1, n do s = s + i % 7 end return s end }";

struct engine_registry {
    tq_timeline_scripting reg;
    int lua;
    engine_registry()
    {
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
        tq_timeline_scripting_init(&reg, nullptr);
        lua = tq_timeline_scripting_find_lang(&reg, "lua");
        tq_timeline_scripting_enable_lang(&reg, lua);
    }
    ~engine_registry() { tq_timeline_scripting_deinit(&reg); }
    int load(const char *text) { return tq_timeline_scripting_load_string(&reg, lua, text, 1 << 20, nullptr); }
};

void BM_call_ihhh(benchmark::State &state)
{
    engine_registry r;
    int id = r.load(kSmall);
    tq_timeline_osc_value args[4] = {};
    args[0].i = 3;
    args[1].h = 123456789;
    args[2].h = 4000000;
    args[3].h = 2000000;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            tq_timeline_scripting_call_function(&r.reg, id, "execute", ",ihhh", 4, args, 0, nullptr));
    if (tq_timeline_scripting_call_function(&r.reg, id, "execute", ",ihhh", 4, args, 0, nullptr) != 0)
        state.SkipWithError("call failed");
}
BENCHMARK(BM_call_ihhh);

// Load and remove: removal releases the script, so the state does not grow.
void BM_load_50_lines(benchmark::State &state)
{
    engine_registry r;
    for (auto _ : state) {
        int id = r.load(kFiftyLines);
        if (id < 0) {
            state.SkipWithError(tq_timeline_scripting_get_lang_error_message(&r.reg, r.lua));
            break;
        }
        tq_timeline_scripting_remove_script(&r.reg, id);
    }
}
BENCHMARK(BM_load_50_lines);

// A loop of range(0) iterations called the engine's way: interpreter and budget hook.
void BM_loop_engine(benchmark::State &state)
{
    engine_registry r;
    int id = r.load(kLoop);
    tq_timeline_osc_value n = {};
    n.i = (int32_t)state.range(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(tq_timeline_scripting_call_function(&r.reg, id, "spin", "i", 1, &n, 0, nullptr));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_loop_engine)->Arg(10000);

// The same loop in a plain state: interpreter only (mode 0) or JIT on (mode 1).
void BM_loop_plain(benchmark::State &state)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    if (state.range(1) == 0)
        luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    luaL_loadstring(L, kLoop);
    lua_call(L, 0, 1);
    lua_getfield(L, -1, "spin");
    int spin = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pop(L, 1);
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, spin);
        lua_pushinteger(L, state.range(0));
        lua_pcall(L, 1, 1, 0);
        lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    lua_close(L);
}
BENCHMARK(BM_loop_plain)->Args({10000, 0})->Args({10000, 1});

// ---- Instruction counts ----------------------------------------------------------------------

constexpr int kCountCalls = 10000;

const char *const kSinkScript = R"lua(
return { on_event = function(i, s, d, e) return e end }
)lua";

// The process script's call as the engine makes it.
__attribute__((noinline)) int count_hook_calls(engine_registry &r, int id, const tq_timeline_osc_value *args)
{
    int failures = 0;
    for (int k = 0; k < kCountCalls; ++k)
        failures += tq_timeline_scripting_call_function(&r.reg, id, "execute", "ihhh", 4, args, 0, nullptr) != 0;
    return failures;
}

// The same function called with lua_pcall alone: the floor a hook call is measured against,
// in the engine's state (Plain false) or in a plain one. The two loops differ in how they
// push the first argument only so that the compiler keeps them apart.
template <bool Plain>
__attribute__((noinline)) int count_bare_calls(lua_State *L, int ref)
{
    int failures = 0;
    for (int k = 0; k < kCountCalls; ++k) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        if (Plain)
            lua_pushnumber(L, 3);
        else
            lua_pushinteger(L, 3);
        lua_pushnumber(L, 123456789);
        lua_pushnumber(L, 4000000);
        lua_pushnumber(L, 2000000);
        failures += lua_pcall(L, 4, 1, 0) != 0;
        lua_pop(L, 1);
    }
    return failures;
}

// One event through a script sink whose on_event returns it, then out through process and poll.
__attribute__((noinline)) int count_sink_events(tq_timeline_sink *sink, const tq_timeline_event *event)
{
    int out = 0;
    for (int k = 0; k < kCountCalls; ++k) {
        tq_timeline_sink_push(sink, 1, event);
        tq_timeline_sink_process(sink);
        tq_timeline_event polled;
        if (tq_timeline_sink_poll(sink, 1, &polled) == 1) {
            ++out;
            tq_timeline_event_deinit(&polled);
        }
    }
    return out;
}

int count_main()
{
    engine_registry r;
    int id = r.load(kSmall);
    tq_timeline_osc_value args[4] = {};
    args[0].i = 3;
    args[1].h = 123456789;
    args[2].h = 4000000;
    args[3].h = 2000000;
    int failed = count_hook_calls(r, id, args);

    lua_State *L = tq_timeline_script_lang_lua_state(&r.reg.langs[r.lua]);
    luaL_loadstring(L, kSmall);
    lua_call(L, 0, 1);
    lua_getfield(L, -1, "execute");
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pop(L, 1);
    failed += count_bare_calls<false>(L, ref);

    lua_State *plain = luaL_newstate();
    luaL_openlibs(plain);
    luaL_loadstring(plain, kSmall);
    lua_call(plain, 0, 1);
    lua_getfield(plain, -1, "execute");
    const int plain_ref = luaL_ref(plain, LUA_REGISTRYINDEX);
    lua_pop(plain, 1);
    failed += count_bare_calls<true>(plain, plain_ref);
    lua_close(plain);

    tq_timeline_strtable names;
    tq_timeline_strtable_init(&names);
    const int sink_id = r.load(kSinkScript);
    tq_timeline_strtable_set(&names, "sink", 4, sink_id);
    struct track_side {
        engine_registry *r;
        tq_timeline_strtable *names;
        tq_timeline_clock clock;
    } side{&r, &names, {}};
    tq_timeline_clock_init(&side.clock);
    tq_timeline_script_sink_hooks hooks{
        &side,
        [](void *u) { return &static_cast<track_side *>(u)->r->reg; },
        [](void *u) -> const tq_timeline_strtable * { return static_cast<track_side *>(u)->names; },
        [](void *u) -> const tq_timeline_clock * { return &static_cast<track_side *>(u)->clock; },
        [](void *) -> const tq_timeline_track_model * { return nullptr; },
    };
    tq_timeline_clock sink_clock;
    tq_timeline_clock_init(&sink_clock);
    tq_timeline_sink *sink = tq_timeline_script_sink_new(&sink_clock, "sink");
    tq_timeline_script_sink_set_hooks(reinterpret_cast<tq_timeline_script_sink *>(sink), &hooks);
    tq_timeline_sink_ready(sink, 0);
    uint8_t message[64];
    tq_timeline_osc_value v[2] = {};
    v[0].i = 60;
    v[1].i = 100;
    const int size = tq_timeline_osc_message_encode(message, sizeof message, "/on", 3, "ii", 2, v, nullptr);
    tq_timeline_event event;
    tq_timeline_event_init_osc(&event, 0, 0, message, (uint32_t)size);
    const int out = count_sink_events(sink, &event);
    tq_timeline_event_deinit(&event);
    tq_timeline_sink_free(sink);
    tq_timeline_clock_deinit(&sink_clock);
    tq_timeline_clock_deinit(&side.clock);
    tq_timeline_strtable_deinit(&names);
    if (failed != 0 || out != kCountCalls) {
        fprintf(stderr, "count: %d failed calls, %d of %d sink events\n", failed, out, kCountCalls);
        return 1;
    }
    printf("count: %d calls of each kind\n", kCountCalls);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "count") == 0)
        return count_main();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
