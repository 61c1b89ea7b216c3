// Script calls and loads as the engine makes them (JIT off, instruction budget armed), and
// what running with the JIT off and the budget hook costs on a busy loop, against a plain
// LuaJIT state with the interpreter only and with the JIT compiler on.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/log.h"
#include "scripting/lua_state.h"
#include "scripting/registry.h"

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

} // namespace

BENCHMARK_MAIN();
