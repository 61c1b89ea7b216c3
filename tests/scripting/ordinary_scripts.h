// What ordinary scripts do in a call, in some milliseconds each: build strings by appends,
// fill tables, parse a JSON text, concatenate, format, substitute and sort. A budget must
// let each of them run to its end, call after call. Each body asserts what it built, so a
// call that returns normally ran it whole; the setups run in the chunk.
#ifndef TQ_TESTS_SCRIPTING_ORDINARY_SCRIPTS_H
#define TQ_TESTS_SCRIPTING_ORDINARY_SCRIPTS_H

#include <string>

namespace script_test {

struct ordinary_script {
    const char *name; // also its function's name in ordinary_chunk()
    const char *setup;
    const char *body;
};

inline const ordinary_script kOrdinaryScripts[] = {
    {"appends_10kb", "", "local s = '' for i = 1, 1000 do s = s .. '0123456789' end assert(#s == 10000)"},
    {"appends_3kb", "", "local s = '' for i = 1, 3000 do s = s .. 'x' end assert(#s == 3000)"},
    {"lines_100kb", "",
     "local s = '' for i = 1, 1000 do s = s .. string.format('%-99d', i) .. '\\n' end assert(#s == 100000)"},
    {"array_300k", "", "local t = {} for i = 1, 3e5 do t[i] = i end assert(#t == 3e5)"},
    {"records_100k", "", "local t = {} for i = 1, 1e5 do t[#t + 1] = {id = i, x = i / 2} end assert(#t == 1e5)"},
    {"map_100k", "",
     "local t, n = {}, 0 for i = 1, 1e5 do t['k' .. i] = i end for k in pairs(t) do n = n + 1 end "
     "assert(n == 1e5)"},
    {"json_400kb",
     "local p = {} for i = 1, 4000 do p[i] = string.format('{\"id\": %d, \"name\": \"item %d\", \"pos\": [%d, %g, "
     "3.5], \"on\": true, \"tags\": {\"a\": \"x\", \"b\": null}}', i, i, i * 3, i / 7) end "
     "local json_text = '[' .. table.concat(p, ',') .. ']' assert(#json_text > 4e5)",
     "local t = R.json_parse(json_text) assert(#t == 4000 and t[4000].pos[1] == 12000)"},
    {"concat_100k", "local pieces = {} for i = 1, 1e5 do pieces[i] = tostring(i) end",
     "local s = table.concat(pieces, ',') assert(#s == 588894)"},
    {"format_10k", "",
     "local t = {} for i = 1, 1e4 do t[i] = string.format('%d: %5.2f %s', i, i / 3, 'x') end assert(#t == 1e4)"},
    {"gsub_100kb", "local text = string.rep('hello world ', 8500)",
     "local s, n = text:gsub('o', '0') local u, m = text:gsub('%a+', function(w) return w:upper() end) "
     "assert(n == 17000 and m == 17000 and #u == #text)"},
    {"sort_10k", "local src = {} for i = 1, 1e4 do src[i] = (i * 7919) % 10007 end",
     "local t = {} for i = 1, #src do t[i] = src[i] end table.sort(t, function(a, b) return a < b end) "
     "assert(t[1] <= t[2] and t[9999] <= t[10000])"},
};

// The setups of every workload, then the local table work that holds each as a function of
// its name: the head of a chunk, which returns its table after it.
inline std::string ordinary_chunk()
{
    std::string setup, functions;
    for (const ordinary_script &s : kOrdinaryScripts) {
        setup += std::string(s.setup) + "\n";
        functions += std::string(s.name) + " = function() " + s.body + " end,\n";
    }
    return setup + "local work = {\n" + functions + "}\n";
}

} // namespace script_test

#endif
