// Arbitrary text loaded as a script into a fresh registry, then its functions called with
// arbitrary typed arguments. The input is the script text up to the first zero byte; the
// bytes after it describe the calls (name, typetag, values, result buffer size). Without
// them, the usual entry points are called with a few arguments. A small instruction budget
// and memory limit make every input finish quickly; a second script then uses whatever the
// first left in the shared globals table after the first was removed.
//
// When the input starts with "#!", its second byte picks one of the hostile scripts below
// (recursion through native functions, pattern bombs, memory growth, runaway loops) and
// the rest of the text is spliced into it, so the fuzzer keeps exercising every limit.
// When it starts with "#^", the rest of the text spells a chunk that nests: every byte opens
// one construct (statements first, then, after the first byte with its high bit set,
// expressions), closed in reverse, so deep nesting of every kind meets the compiler or the
// refusal before it. The calls of an input share one step budget some of the time.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "scripting/lua_state.h"
#include "scripting/registry.h"

namespace {

constexpr int kBudget = 200000;
constexpr size_t kMemoryLimit = 64u << 20;
const char *const kNames[] = {"execute",   "on_ready",  "on_event", "on_process", "on_reset",
                              "get_param", "set_param", "f",        "g",          "main"};
const char kLetters[] = "TFNbcdfhirstS";

const char *const kSecondScript = R"lua(
local calls = 0
local function poke(v, depth)
    if depth > 3 then return end
    if type(v) == "function" then pcall(v, 1, "x", {}) calls = calls + 1
    elseif type(v) == "table" then for _, x in pairs(v) do poke(x, depth + 1) end end
end
return { execute = function() poke(R.globals, 0) return calls end }
)lua";

// Hostile templates: "@" is replaced by the fuzzer's text (as a Lua string literal's body).
const char *const kHostile[] = {
    "local s = [==[@]==] local function f() return (s:gsub('.', f)) end return { execute = f, main = function() "
    "return pcall(f) end }",
    "local s = [==[@]==] local t t = setmetatable({}, {__tostring = function() print(t) return s end, "
    "__index = function(_, k) return (s:gsub('.', t)) end, __lt = function(a, b) table.sort({a, b}) return true "
    "end}) return { execute = function() return tostring(t) .. string.format('%s', t) end, "
    "f = function() table.sort({t, t, t}) end, g = function() return s:gsub('.', t) end }",
    "local s = [==[@]==] return { execute = function() local subject = string.rep(s .. 'a', 500) "
    "return subject:find(string.rep('.-', 30) .. s), subject:match(string.rep('(a*)', 20) .. 'b'), "
    "select and 0 or subject:gsub(string.rep('.-', 20) .. '$', '%1') end }",
    "local s = [==[@]==] local keep = {} return { execute = function() while true do keep[#keep + 1] = "
    "string.rep(s, 1000) .. #keep end end, f = function() local t = {} for i = 1, 1e9 do t[i] = {s, i} end end }",
    "local s = [==[@]==] return { execute = function() while true do s = s:upper():lower() end end, "
    "f = function() assert(false, string.rep(s .. 'x', 1e5)) end, "
    "g = function() local function c() coroutine.wrap(c)() end c() end }",
    // Native work inside single instructions and rows: concatenation and comparison of long
    // strings, JSON and OSC of megabytes, table.insert far outside the table, sorting long
    // strings, and keys left in the shared globals.
    "local s = [==[@]==] local a = string.rep(s .. 'a', 2^14 / (#s + 1)) local b, c = a .. 'b', a .. 'c' "
    "return { execute = function() local x while true do x = a .. a end end, "
    "f = function() local n = 0 while true do if b < c then n = n + 1 end end end, "
    "g = function() local t = {} for i = 1, 64 do t[i] = a .. i end table.sort(t) return #t end, "
    "main = function() R.globals[s] = a .. a table.insert(R.globals, b) return #R.globals end }",
    "local s = [==[@]==] local j = '[' .. string.rep('\"' .. s .. '\",', 2^12) .. '1]' "
    "return { execute = function() while true do R.json_parse(j) end end, "
    "f = function() return table.insert({}, -2^31, s) end, "
    "g = function() while true do R.osc_encode('/' .. s, 'sss', j, j, j) end end, "
    "main = function() local t = {} for i = 1, 200 do table.insert(t, #t + 1, s) end "
    "return #{unpack(t)}, #{string.byte(j, 1, -1)} end }",
};

// The hostile template the input names, with its text spliced in.
std::string hostile_script(const char *data, size_t size)
{
    const std::string text(data + 2, size - 2);
    std::string out = kHostile[(unsigned char)data[1] % (sizeof kHostile / sizeof kHostile[0])];
    const size_t at = out.find('@');
    // The text must not close the long string early.
    std::string body;
    for (char c : text)
        if (c != ']')
            body += c;
    out.replace(at, 1, body);
    return out;
}

std::string nested_script(const char *text, size_t size)
{
    static const char *const kStatements[][2] = {
        {"local function f() ", " end"}, {"g(function() ", " end)"}, {"do ", " end"},
        {"if x then ", " end"},          {"while x do ", " end"},    {"repeat ", " until x"}};
    static const char *const kExpressions[][2] = {{"(", ")"},
                                                  {"{", "}"},
                                                  {"f(", ")"},
                                                  {"- ", ""},
                                                  {"not ", ""},
                                                  {"'a' .. ", ""},
                                                  {"{f = function() return ", " end}"}};
    std::string open, close, inner, outer;
    size_t k = 0;
    for (; k < size && !((unsigned char)text[k] & 0x80); ++k) {
        const auto &c = kStatements[(unsigned char)text[k] % 6];
        open += c[0];
        close = c[1] + close;
    }
    for (; k < size; ++k) {
        const auto &c = kExpressions[(unsigned char)text[k] % 7];
        inner += c[0];
        outer = c[1] + outer;
    }
    return open + "local v = " + inner + "1" + outer + close + " return { execute = function() return 1 end }";
}

struct call_args {
    std::string typetag;
    std::vector<tq_timeline_osc_value> values;
    std::vector<std::string> texts; // storage for s and b values
};

void make_args(FuzzedDataProvider &in, call_args &a)
{
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
    a.texts.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        char letter = in.PickValueInArray(kLetters);
        a.typetag.push_back(letter);
        tq_timeline_osc_value v{};
        if (letter == 's' || letter == 'b') {
            a.texts.push_back(in.ConsumeRandomLengthString(64));
            const std::string &t = a.texts.back();
            if (letter == 's') {
                v.s.data = t.c_str();
                v.s.len = (int32_t)strlen(t.c_str());
            } else {
                v.b.data = (const uint8_t *)t.data();
                v.b.len = (int32_t)t.size();
            }
        } else if (letter == 'd') {
            v.d = in.ConsumeFloatingPoint<double>();
        } else if (letter == 'f') {
            v.f = in.ConsumeFloatingPoint<float>();
        } else {
            v.t = in.ConsumeIntegral<uint64_t>();
        }
        a.values.push_back(v);
    }
    if (in.ConsumeBool())
        a.typetag.insert(a.typetag.begin(), ',');
}

void call_described(tq_timeline_scripting *reg, int id, FuzzedDataProvider &in)
{
    const bool steps = in.ConsumeBool();
    for (int c = 0; c < 8 && in.remaining_bytes() > 0; ++c) {
        if (steps && in.ConsumeBool())
            tq_timeline_scripting_begin_step(reg);
        std::string name = in.ConsumeBool() ? in.PickValueInArray(kNames) : in.ConsumeRandomLengthString(16);
        call_args a;
        make_args(in, a);
        std::vector<uint8_t> ret(in.ConsumeIntegralInRange<size_t>(0, 64));
        tq_timeline_scripting_function_exists(reg, id, name.c_str(), (int)name.size());
        tq_timeline_scripting_call_function(reg, id, name.c_str(), a.typetag.c_str(), (int)a.values.size(),
                                            a.values.data(), (int)ret.size(), ret.empty() ? nullptr : ret.data());
    }
}

void call_defaults(tq_timeline_scripting *reg, int id)
{
    const char *text = "x";
    tq_timeline_osc_value args[3] = {};
    args[0].i = 1;
    args[1].h = 1000000;
    args[2].s.data = text;
    args[2].s.len = 1;
    uint8_t ret[32];
    for (const char *name : kNames)
        tq_timeline_scripting_call_function(reg, id, name, ",ihs", 3, args, (int)sizeof(ret), ret);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_NONE);
    const uint8_t *zero = (const uint8_t *)memchr(data, 0, size);
    size_t script_len = zero ? (size_t)(zero - data) : size;

    tq_timeline_scripting reg;
    if (tq_timeline_scripting_init(&reg, nullptr) != 0)
        return 0;
    int lua = tq_timeline_scripting_find_lang(&reg, "lua");
    if (tq_timeline_scripting_enable_lang(&reg, lua) == 0) {
        tq_timeline_script_lang_lua_set_budget(&reg.langs[lua], kBudget);
        tq_timeline_script_lang_lua_set_load_budget(&reg.langs[lua], kBudget);
        tq_timeline_script_lang_lua_set_memory_limit(&reg.langs[lua], kMemoryLimit);
        tq_timeline_script_lang_lua_set_group_memory_limit(&reg.langs[lua], kMemoryLimit / 4);
        std::string hostile;
        if (script_len >= 3 && data[0] == '#' && data[1] == '!')
            hostile = hostile_script((const char *)data + 1, script_len - 1);
        else if (script_len >= 2 && data[0] == '#' && data[1] == '^')
            hostile = nested_script((const char *)data + 2, script_len - 2);
        int id = hostile.empty() ? tq_timeline_scripting_load_script(&reg, lua, (const char *)data, script_len, "fuzz")
                                 : tq_timeline_scripting_load_script(&reg, lua, hostile.data(), hostile.size(), "fuzz");
        if (id >= 0) {
            if (zero != nullptr) {
                FuzzedDataProvider in(zero + 1, size - script_len - 1);
                call_described(&reg, id, in);
            } else {
                call_defaults(&reg, id);
            }
            tq_timeline_scripting_remove_script(&reg, id);
            int second = tq_timeline_scripting_load_string(&reg, lua, kSecondScript, (int)strlen(kSecondScript), "");
            if (second >= 0)
                tq_timeline_scripting_call_function(&reg, second, "execute", "", 0, nullptr, 0, nullptr);
        }
        lua_State *L = tq_timeline_script_lang_lua_state(&reg.langs[lua]);
        if (lua_gettop(L) != 0)
            __builtin_trap(); // an engine entry left values on the stack
    }
    tq_timeline_scripting_deinit(&reg);
    return 0;
}
