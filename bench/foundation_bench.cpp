// Containers and number parsing against their standard-library counterparts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/array.h"
#include "foundation/strtable.h"
#include "foundation/table.h"
#include "foundation/text.h"

namespace {

// Keys are built before timing and are all distinct, from param_name_0 up to param_name_{n-1}. The
// 32-byte buffer holds the 11-character prefix, any int and the terminator.
std::vector<std::string> make_keys(int n)
{
    std::vector<std::string> keys;
    keys.reserve(n);
    for (int i = 0; i < n; i++) {
        char text[32];
        snprintf(text, sizeof text, "param_name_%d", i);
        keys.emplace_back(text);
    }
    return keys;
}

// Each iteration builds a fresh table, sets every key to its index, reads every key back and frees
// the table, so growth and teardown are part of the timing.
void BM_TableSetGet(benchmark::State &state)
{
    const auto keys = make_keys((int)state.range(0));
    for (auto _ : state) {
        tq_timeline_table table;
        tq_timeline_table_init(&table, sizeof(int64_t), nullptr);
        int64_t v = 0;
        for (const auto &k : keys) {
            tq_timeline_table_set(&table, 0, k.c_str(), (int)k.size(), &v);
            v++;
        }
        // The sum goes to DoNotOptimize so the lookups cannot be dropped. It equals n(n-1)/2, for
        // example 2016 for 64 keys.
        int64_t sum = 0, out = 0;
        for (const auto &k : keys) {
            tq_timeline_table_get(&table, 0, k.c_str(), (int)k.size(), &out);
            sum += out;
        }
        benchmark::DoNotOptimize(sum);
        tq_timeline_table_deinit(&table, 0);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The 16384-key case runs for this table only; the std::unordered_map benchmark stops at 4096.
BENCHMARK(BM_TableSetGet)->Arg(64)->Arg(4096)->Arg(16384);

void BM_UnorderedMapSetGet(benchmark::State &state)
{
    const auto keys = make_keys((int)state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::string, int64_t> map;
        int64_t v = 0;
        // Same work as the table case: insert every key, then find each one. The find result is
        // not checked, because every key was inserted.
        for (const auto &k : keys)
            map[k] = v++;
        int64_t sum = 0;
        for (const auto &k : keys)
            sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedMapSetGet)->Arg(64)->Arg(4096);

void BM_StrtableLookup(benchmark::State &state)
{
    const auto keys = make_keys((int)state.range(0));
    tq_timeline_strtable table;
    tq_timeline_strtable_init(&table);
    // The table is filled once before timing, with each key mapped to its index, so only lookups
    // are timed.
    for (size_t i = 0; i < keys.size(); i++)
        tq_timeline_strtable_set(&table, keys[i].c_str(), (int)keys[i].size(), (int)i);
    for (auto _ : state) {
        int sum = 0;
        for (const auto &k : keys)
            sum += tq_timeline_strtable_get(&table, k.c_str(), (int)k.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    tq_timeline_strtable_deinit(&table);
}
BENCHMARK(BM_StrtableLookup)->Arg(17)->Arg(1024);

void BM_ArrayAppend(benchmark::State &state)
{
    // The array starts empty on each iteration and gains one element per append call, so every
    // reallocation during growth is timed.
    for (auto _ : state) {
        tq_timeline_array arr;
        tq_timeline_array_init(&arr, sizeof(int64_t), nullptr, nullptr, nullptr);
        for (int64_t i = 0; i < state.range(0); i++)
            tq_timeline_array_append(&arr, 0, 1, &i);
        benchmark::DoNotOptimize(arr.data);
        tq_timeline_array_deinit(&arr, 0);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArrayAppend)->Arg(64)->Arg(1024);

// A mix of signs, exponents, a long fraction and plain integers; both parsers are fed the same
// list.
const char *const kNumbers[] = {"120.5", "-0.25", "1e6", "3.14159265358979", "440", "-12.75e-3", "0.001", "96000"};

void BM_ParseDouble(benchmark::State &state)
{
    for (auto _ : state) {
        double sum = 0;
        for (const char *n : kNumbers) {
            double v = 0;
            // A '.' is passed as the decimal separator, and strlen runs inside the timed loop.
            tq_timeline_string_to_double(n, (unsigned)strlen(n), '.', &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    // One item per number, which makes eight per iteration.
    state.SetItemsProcessed(state.iterations() * (int64_t)(sizeof kNumbers / sizeof kNumbers[0]));
}
BENCHMARK(BM_ParseDouble);

void BM_Strtod(benchmark::State &state)
{
    for (auto _ : state) {
        double sum = 0;
        // strtod takes its decimal point from the C locale, which is '.' unless the program
        // changes the locale.
        for (const char *n : kNumbers)
            sum += strtod(n, nullptr);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)(sizeof kNumbers / sizeof kNumbers[0]));
}
BENCHMARK(BM_Strtod);

} // namespace

BENCHMARK_MAIN();
