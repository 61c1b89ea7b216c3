// What a step of a script's budget buys, by what the script spends it on: each workload is a
// function called the engine's way (JIT off, budget hook armed, allocation and native work
// charged), with a budget far above what it spends. Beside the processor time of a call it
// reports the steps the call was charged ("steps") and the time a step took ("time/step",
// in seconds). A budget buys about the same time whatever a script does when time/step is
// about the same for every row: the plain loops fix what an instruction costs, and the
// charge rates of allocation (bytes a step, steps a block) and of the native functions are
// set so that the other rows come out near them. A row far above the loops is charged too
// little; far below, too much. Rows that make much memory the system gives the process for
// the first time, or convert many numbers to strings, come out above: the time ceiling is
// what bounds that.
//
//   script_rates_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/log.h"
#include "scripting/lua_state.h"
#include "scripting/lua_state_internal.h"
#include "scripting/registry.h"

namespace {

struct workload {
    const char *name;
    const char *setup; // the chunk's, before its table is returned
    const char *body;  // of the function called
};

// A JSON text of about 400 KB, as a level's data might be.
#define TQ_JSON_TEXT                                                                                               \
    "local p = {} for i = 1, 4000 do p[i] = string.format('{\"id\": %d, \"name\": \"item %d\", \"pos\": [%d, %g, " \
    "3.5], \"on\": true, \"tags\": {\"a\": \"x\", \"b\": null}}', i, i, i * 3, i / 7) end "                        \
    "local text = '[' .. table.concat(p, ',') .. ']' "

const workload kWorkloads[] = {
    // Instructions only.
    {"loop/add", "", "local s = 0 for i = 1, 1e6 do s = s + i end"},
    {"loop/small table", "local t = {1, 2, 3, 4}", "for i = 1, 1e6 do t[i % 4 + 1] = t[(i + 1) % 4 + 1] + 1 end"},
    {"loop/calls", "local function f(x) return x + 1 end", "local s = 0 for i = 1, 3e5 do s = f(s) end"},
    {"loop/fields", "local o = {x = 0, y = 1}", "for i = 1, 5e5 do o.x = o.x + o.y end"},
    // What a script builds.
    {"build/10 KB by 1,000 appends", "", "local s = '' for i = 1, 1000 do s = s .. '0123456789' end"},
    {"build/3 KB by 3,000 appends", "", "local s = '' for i = 1, 3000 do s = s .. 'x' end"},
    {"build/100 KB by 1,000 lines", "",
     "local s = '' for i = 1, 1000 do s = s .. 'line ' .. i .. ': ' .. string.rep('-', 80) .. '\\n' end"},
    {"build/array of 3e5 numbers", "", "local t = {} for i = 1, 3e5 do t[i] = i end"},
    {"build/array of 1e5 tables", "", "local t = {} for i = 1, 1e5 do t[i] = {i, x = i} end"},
    {"build/array of 1e5 strings", "", "local t = {} for i = 1, 1e5 do t[i] = 'k' .. i end"},
    {"build/map of 1e5 keys", "", "local t = {} for i = 1, 1e5 do t['k' .. i] = i end"},
    {"build/4 MB by doubling", "", "local s = 'x' for i = 1, 22 do s = s .. s end"},
    // Native functions.
    {"native/json_parse 400 KB", TQ_JSON_TEXT, "local t = R.json_parse(text)"},
    {"native/json_parse 200 KB of numbers", "local text = '[' .. string.rep('1,', 1e5) .. '1]'",
     "local t = R.json_parse(text)"},
    {"native/concat 1e5 pieces", "local p = {} for i = 1, 1e5 do p[i] = tostring(i) end",
     "local s = table.concat(p, ',')"},
    {"native/format 1e4", "", "local t = {} for i = 1, 1e4 do t[i] = string.format('%d:%5.2f:%s', i, i / 3, 'x') end"},
    {"native/gsub 100 KB", "local text = string.rep('hello world ', 8500)", "local s, n = text:gsub('o', '0')"},
    {"native/gsub 100 KB by function", "local text = string.rep('hello world ', 8500)",
     "local s, n = text:gsub('%w+', function(w) return w:upper() end)"},
    {"native/find plain 4 MB", "local text = string.rep('a', 2^22)", "for i = 1, 8 do text:find('b', 1, true) end"},
    {"native/sort 1e4 by comparator", "local src = {} for i = 1, 1e4 do src[i] = (i * 7919) % 10007 end",
     "local t = {} for i = 1, #src do t[i] = src[i] end table.sort(t, function(a, b) return a < b end)"},
    {"native/sort 1e4 strings", "local src = {} for i = 1, 1e4 do src[i] = 'k' .. (i * 7919) % 10007 end",
     "local t = {} for i = 1, #src do t[i] = src[i] end table.sort(t)"},
    {"native/rep 4 MB", "", "local s = string.rep('x', 2^22)"},
    {"native/upper 1 MB", "local s = string.rep('x', 2^20)", "for i = 1, 4 do local u = s:upper() end"},
    {"native/sub 1 MB", "local s = string.rep('x', 2^21)", "for i = 1, 4 do local u = s:sub(2, 2^20 + 1) end"},
    {"native/insert at the front", "", "local t = {} for i = 1, 3000 do table.insert(t, 1, i) end"},
    {"native/unpack", "local t = {} for i = 1, 200 do t[i] = i end", "for i = 1, 2000 do local a = {unpack(t)} end"},
};

struct engine_registry {
    tq_timeline_scripting reg;
    int lua;
    engine_registry()
    {
        tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
        tq_timeline_scripting_init(&reg, nullptr);
        lua = tq_timeline_scripting_find_lang(&reg, "lua");
        tq_timeline_scripting_enable_lang(&reg, lua);
        // Far above what any row spends, so every call runs to its end.
        tq_timeline_script_lang_lua_set_budget(&reg.langs[lua], 2000000000);
        tq_timeline_script_lang_lua_set_load_budget(&reg.langs[lua], 2000000000);
    }
    ~engine_registry() { tq_timeline_scripting_deinit(&reg); }
};

void run(benchmark::State &state, const workload *w)
{
    engine_registry r;
    const std::string text = std::string(w->setup) + " return { f = function() " + w->body + " end }";
    const int id = tq_timeline_scripting_load_script(&r.reg, r.lua, text.data(), text.size(), nullptr);
    if (id < 0) {
        state.SkipWithError(tq_timeline_scripting_get_lang_error_message(&r.reg, r.lua));
        return;
    }
    const tq_timeline_lua_state_data *d = tq_timeline_lua_data_(tq_timeline_script_lang_lua_state(&r.reg.langs[r.lua]));
    double steps = 0;
    for (auto _ : state) {
        if (tq_timeline_scripting_call_function(&r.reg, id, "f", "", 0, nullptr, 0, nullptr) != 0) {
            state.SkipWithError(tq_timeline_scripting_get_lang_error_message(&r.reg, r.lua));
            return;
        }
        steps += (double)d->used; // the call's outermost entry
    }
    state.counters["steps"] = benchmark::Counter(steps, benchmark::Counter::kAvgIterations);
    state.counters["time/step"] = benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const int kRegistered = [] {
    for (const workload &w : kWorkloads)
        benchmark::RegisterBenchmark(w.name, run, &w)->Unit(benchmark::kMillisecond);
    return 0;
}();

} // namespace

BENCHMARK_MAIN();
