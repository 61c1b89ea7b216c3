#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "foundation/status.h"
#include "scripting/lua_bridge.h"
#include "scripting/lua_state_internal.h"

// ---- calls and failure records ----

namespace {

constexpr int kMessageSize = 1024;
// The longest function name looked up. A name from a document or the host that is longer
// is refused for the cost of reading this much of it, where interning it would cost its
// whole length at every call.
constexpr size_t kMaxName = 1024;
// What a failed call's message starts with, wherever the call came from.
const char *const kCallError = "Error calling Lua function";

// Stores "<what> <id>[name] <function>: <text>" as the language's last error (without the
// function when it is NULL).
void store_failure(const tq_timeline_script *s, const char *what, const char *function, int code,
                   tq_timeline_lua_text text)
{
    if (function != nullptr)
        tq_timeline_lua_store_error_(s->lang, code, "%s <%d>[%s] %s: %.*s", what, s->id, s->name, function, text.length,
                                     text.data);
    else
        tq_timeline_lua_store_error_(s->lang, code, "%s <%d>[%s]: %.*s", what, s->id, s->name, text.length, text.data);
}

tq_timeline_lua_text literal(const char *text)
{
    return {(int)strlen(text), text};
}

// Whether the name is short enough to look up; otherwise stores why not, after what.
bool name_fits(tq_timeline_script *s, const char *name, const char *what)
{
    if (strnlen(name, kMaxName + 1) <= kMaxName)
        return true;
    char cut[72];
    snprintf(cut, sizeof cut, "%.64s...", name);
    char text[64];
    snprintf(text, sizeof text, "function name too long (more than %d bytes)", (int)kMaxName);
    store_failure(s, what, cut, TQ_TIMELINE_ERR_SCRIPT, literal(text));
    return false;
}

void check_top(lua_State *L, int expected)
{
    int top = lua_gettop(L);
    if (top != expected) {
        TQ_LOG_CRITICAL("lua top %d, expected %d", top, expected);
        lua_settop(L, expected);
    }
}

// Pushes the script's table (from its registry slot: no name to intern); logs, pops and
// gives -666 when it is not there.
int push_script_table(lua_State *L, const tq_timeline_script_lua *s)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, s->table_ref);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        TQ_LOG_CRITICAL("A bug has been encountered, invalid instance table for script <%d>[%s].", s->script.id,
                        s->script.name);
        return TQ_TIMELINE_ERR_BUG;
    }
    return 0;
}

// ---- names the engine calls ----
//
// A script's records double as a cache of the names the engine calls: each keeps its
// name's interned string in a registry slot, so a call pushes the key with one array read
// instead of hashing and looking up the name. The slot stays with the record when another
// name takes the record over, and is released when the script is.

tq_timeline_lua_function_record *find_record(tq_timeline_script_lua *s, const char *name)
{
    tq_timeline_lua_function_record *last = &s->functions[s->last];
    if (last->name[0] != '\0' && strncmp(last->name, name, sizeof last->name) == 0)
        return last;
    for (tq_timeline_lua_function_record &r : s->functions)
        if (r.name[0] != '\0' && strncmp(r.name, name, sizeof r.name) == 0) {
            s->last = (int32_t)(&r - s->functions);
            return &r;
        }
    return nullptr;
}

// A record for the name: a free one, or one that has nothing to remember; NULL when every
// record holds a failure (the call is then logged as it comes).
tq_timeline_lua_function_record *make_record(tq_timeline_script_lua *s, const char *name)
{
    tq_timeline_lua_function_record *pick = nullptr;
    for (tq_timeline_lua_function_record &r : s->functions) {
        if (r.name[0] == '\0') {
            pick = &r;
            break;
        }
        if (pick == nullptr && r.disabled == 0 && r.strikes == 0 && r.error_hash == 0)
            pick = &r;
    }
    if (pick != nullptr) {
        const int32_t slot = pick->key_ref;
        memset(pick, 0, sizeof *pick);
        pick->key_ref = slot;
        pick->serial = ++s->serials;
        snprintf(pick->name, sizeof pick->name, "%.*s", (int)sizeof pick->name - 1, name);
        s->last = (int32_t)(pick - s->functions);
    }
    return pick;
}

// Names longer than a record keeps are not cached: they are interned at every call.
bool cacheable(const char *name)
{
    return strnlen(name, TQ_TIMELINE_LUA_FUNCTION_NAME_SIZE) < TQ_TIMELINE_LUA_FUNCTION_NAME_SIZE;
}

// Pushes name, the name of record r (or NULL), as a Lua string: from the record's slot when
// it has the key, else interned (and kept in the slot). Raises only when memory runs out.
void push_record_key(lua_State *L, tq_timeline_lua_function_record *r, const char *name)
{
    if (r == nullptr) {
        lua_pushstring(L, name);
        return;
    }
    if (r->key_ok != 0) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, r->key_ref);
        return;
    }
    lua_pushstring(L, name);
    lua_pushvalue(L, -1);
    if (r->key_ref <= 0)
        r->key_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    else
        lua_rawseti(L, LUA_REGISTRYINDEX, r->key_ref);
    r->key_ok = r->key_ref > 0 ? 1 : 0;
}

// The record of name, made when there is none and one is free.
tq_timeline_lua_function_record *name_record(tq_timeline_script_lua *s, const char *name)
{
    tq_timeline_lua_function_record *r = find_record(s, name);
    return r != nullptr || !cacheable(name) ? r : make_record(s, name);
}

// ---- failures of a script's functions ----

// A count line every this many repeats of one error.
constexpr uint64_t kRepeatReport = 1000;

uint64_t text_hash(const char *text)
{
    uint64_t h = 1469598103934665603ull;
    for (const char *c = text; *c != '\0'; ++c)
        h = (h ^ (uint8_t)*c) * 1099511628211ull;
    return h != 0 ? h : 1;
}

// The count of a run of equal errors that is ending.
void report_repeats(const tq_timeline_script *script, tq_timeline_lua_function_record *r)
{
    if (r->repeats > 0)
        tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "tq_timeline_lua_log_error_", __LINE__, r->level,
                                "Lua script <%d>[%s] %s: the error above came %llu more times", script->id,
                                script->name, r->name, (unsigned long long)r->repeats);
    r->repeats = 0;
}

// How a call of a script's function ended.
enum outcome {
    kOk,
    kFailed,
    kSpent, // ran out of budget
};

// The outcome of a call, whose record is r (NULL: none yet): calls that keep running out of
// budget switch the function off, with one ERROR line that says where it was called. The end
// of a run of repeated errors is counted in the log.
void record_result(tq_timeline_lua_call *call, tq_timeline_lua_function_record *r, outcome how)
{
    tq_timeline_script *script = call->script;
    call->done = true;
    if (how == kOk) {
        if (r != nullptr) {
            if (r->repeats > 0)
                report_repeats(script, r);
            r->strikes = 0;
            r->error_hash = 0;
        }
        return;
    }
    if (r == nullptr && how == kSpent)
        r = make_record(tq_timeline_lua_script_(script), call->name);
    if (r == nullptr)
        return;
    r->strikes = how == kSpent ? r->strikes + 1 : 0;
    if (r->strikes >= TQ_TIMELINE_LUA_STRIKES && r->disabled == 0) {
        r->disabled = 1;
        char where[128] = "";
        if (call->where_format != nullptr) {
            memcpy(where, ", in ", 5);
            snprintf(where + 5, sizeof where - 5, call->where_format, call->where_a, call->where_b);
        }
        TQ_LOG_ERROR("Lua script <%d>[%s]: function %s switched off: %u calls in a row ran too long%s", script->id,
                     script->name, r->name, r->strikes, where);
    }
}

// The call's record as it is now: a call nested in this one may have given it to another
// name meanwhile.
tq_timeline_lua_function_record *current_record(tq_timeline_lua_call *call)
{
    tq_timeline_lua_function_record *r = call->record;
    if (r != nullptr && r->serial == call->serial)
        return r;
    r = find_record(tq_timeline_lua_script_(call->script), call->name);
    call->record = r;
    call->serial = r != nullptr ? r->serial : 0;
    return r;
}

// Ends a call that failed with code (its message stored): logged as the call says, then
// recorded.
void fail(tq_timeline_lua_call *call, int code, bool spent)
{
    call->result = code;
    const tq_timeline_script *s = call->script;
    if (call->level != 0)
        tq_timeline_lua_log_error_(call->script, call->name, s->lang->last_error, call->level);
    record_result(call, current_record(call), spent ? kSpent : kFailed);
}

// The registry's call: the call, then its arguments and where a blob result goes.
struct call_job {
    tq_timeline_lua_call call;
    const char *typetag;
    int argc;
    const tq_timeline_osc_value *argv;
    int ret_max;
    void *ret;
};

// The blob result's length copied into the job's buffer, 0 for any other result.
int take_result(lua_State *L, tq_timeline_lua_call *call)
{
    const call_job *job = (const call_job *)call;
    size_t n = 0;
    const uint8_t *blob = job->ret != nullptr ? tq_timeline_scripting_lua_to_blob(L, -1, &n) : nullptr;
    if (blob == nullptr)
        return 0;
    if (job->ret_max < 0 || n > (size_t)job->ret_max) {
        store_failure(call->script, "Error in Lua function", call->name, TQ_TIMELINE_ERR_SCRIPT,
                      literal("OSC return buffer overrun"));
        return TQ_TIMELINE_ERR_SCRIPT;
    }
    if (n > 0)
        memcpy(job->ret, blob, n);
    return (int)n;
}

// Pushes the function and its arguments, the script's table left below them (whoever calls
// this drops it with the results): the number of arguments, or a negative code with the stack
// as it was (-666 no table, -22 a letter the bridge does not convert, -4 too many).
int push_call(lua_State *L, call_job *job)
{
    tq_timeline_lua_call *call = &job->call;
    const int top = lua_gettop(L);
    int rc = push_script_table(L, tq_timeline_lua_script_(call->script));
    if (rc < 0)
        return rc;
    push_record_key(L, call->record, call->name);
    lua_rawget(L, -2);
    const int n = tq_timeline_scripting_lua_push_values(L, job->typetag, job->argc, job->argv);
    if (n < 0) {
        if (n == TQ_TIMELINE_ERR_OVERFLOW) {
            char text[48];
            snprintf(text, sizeof text, "too many arguments (%d)", job->argc);
            store_failure(call->script, kCallError, call->name, n, literal(text));
        }
        lua_settop(L, top);
    }
    return n;
}

int call_body(lua_State *L)
{
    call_job *job = (call_job *)tq_timeline_lua_job_(L);
    tq_timeline_lua_call_(L, &job->call, push_call(L, job));
    return 0;
}

constexpr int kNotDirect = INT32_MIN;

// Pushes the call without a protected section around the engine's side of it, when it needs
// none: nothing to intern (the key is cached) or to allocate (numbers, booleans and nils; no
// result to read), and stack enough without growing it, which LUA_MINSTACK slots above the
// top always are. What push_call gives, or kNotDirect with the stack at top.
int push_direct(lua_State *L, int top, call_job *job)
{
    const tq_timeline_lua_function_record *r = job->call.record;
    // The argument count bounds what pushing the arguments asks the stack for.
    if (r == nullptr || r->key_ok == 0 || job->ret != nullptr || top + 2 + job->argc > LUA_MINSTACK)
        return kNotDirect;
    const int rc = push_script_table(L, tq_timeline_lua_script_(job->call.script));
    if (rc < 0)
        return rc;
    lua_rawgeti(L, LUA_REGISTRYINDEX, r->key_ref);
    lua_rawget(L, -2);
    const int n = tq_timeline_scripting_lua_push_plain_values(L, job->typetag, job->argc, job->argv);
    if (n < 0) {
        lua_settop(L, top);
        return kNotDirect;
    }
    return n;
}

// Runs the registry's call as an entry: the function's errors and the engine's each stored
// with their own message. A call its step or load had no budget left for counts neither way.
void run_call(call_job *job)
{
    tq_timeline_lua_call *call = &job->call;
    tq_timeline_script *s = call->script;
    lua_State *L = tq_timeline_lua_state_of_(s);
    tq_timeline_lua_state_data *d = tq_timeline_lua_script_(s)->data;
    const int top = lua_gettop(L);
    tq_timeline_lua_entry saved;
    if (!tq_timeline_lua_enter_(d, s, TQ_TIMELINE_LUA_ENTRY_CALL, &saved)) {
        call->result = TQ_TIMELINE_ERR_SCRIPT;
        if (!d->refused)
            fail(call, TQ_TIMELINE_ERR_SCRIPT, false);
    } else if (const int n = push_direct(L, top, job); n != kNotDirect) {
        tq_timeline_lua_call_(L, call, n);
        lua_settop(L, top);
    } else {
        const int status = tq_timeline_lua_cpcall_(L, call_body, job);
        if (status != 0) {
            char scratch[64];
            const int code = tq_timeline_lua_status_code_(status);
            store_failure(s, kCallError, nullptr, code, tq_timeline_lua_error_text_(L, -1, scratch, sizeof scratch));
            lua_settop(L, top);
            if (!call->done)
                fail(call, code, d->spent);
            call->result = code;
        }
    }
    tq_timeline_lua_leave_(d, &saved);
    check_top(L, top);
}

struct exists_job {
    tq_timeline_script_lua *script;
    const char *name;
    int result;
};

int exists_body(lua_State *L)
{
    exists_job *job = (exists_job *)tq_timeline_lua_job_(L);
    int rc = push_script_table(L, job->script);
    if (rc < 0) {
        job->result = rc;
        return 0;
    }
    lua_pushstring(L, job->name);
    lua_rawget(L, -2);
    job->result = lua_isfunction(L, -1) ? 1 : TQ_TIMELINE_ERR_INVALID_VALUE;
    return 0;
}

} // namespace

int tq_timeline_lua_status_code_(int lua_status)
{
    return lua_status == LUA_ERRMEM ? TQ_TIMELINE_ERR_OUT_OF_MEMORY : TQ_TIMELINE_ERR_SCRIPT;
}

tq_timeline_lua_text tq_timeline_lua_error_text_(lua_State *L, int idx, char *scratch, size_t size)
{
    size_t length = 0;
    const char *data = scratch;
    switch (lua_type(L, idx)) {
    case LUA_TSTRING: data = lua_tolstring(L, idx, &length); break;
    case LUA_TNUMBER: length = (size_t)snprintf(scratch, size, "%.14g", lua_tonumber(L, idx)); break;
    default:
        length = (size_t)snprintf(scratch, size, "(error object is a %s value)", lua_typename(L, lua_type(L, idx)));
        break;
    }
    length = strnlen(data, std::min(length, (size_t)TQ_TIMELINE_LUA_ERROR_TEXT_MAX));
    return {(int)length, data};
}

void tq_timeline_lua_store_error_(tq_timeline_script_lang *lang, int code, const char *fmt, ...)
{
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    tq_timeline_script_lang_set_error(lang, code, text, (int)sizeof(text));
}

bool tq_timeline_lua_push_refs_(lua_State *L)
{
    lua_pushliteral(L, "__refs");
    lua_rawget(L, LUA_GLOBALSINDEX);
    return lua_istable(L, -1);
}

// The body and its job travel beside the state rather than as a light userdata, which this
// LuaJIT maps through a table on every push and read.
int tq_timeline_lua_dispatch_(lua_State *L)
{
    return tq_timeline_lua_data_(L)->body(L);
}

int tq_timeline_lua_cpcall_(lua_State *L, lua_CFunction body, void *job)
{
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_(L);
    const lua_CFunction outer_body = d->body;
    void *const outer_job = d->job;
    d->body = body;
    d->job = job;
    lua_rawgeti(L, LUA_REGISTRYINDEX, d->dispatch_ref);
    const int status = lua_pcall(L, 0, 0, 0);
    d->body = outer_body;
    d->job = outer_job;
    return status;
}

void *tq_timeline_lua_job_(lua_State *L)
{
    return tq_timeline_lua_data_(L)->job;
}

tq_timeline_lua_run_end tq_timeline_lua_run_(tq_timeline_script *script, tq_timeline_lua_entry_kind kind,
                                             lua_CFunction body, void *job, const char *what, int what_index, int *code)
{
    lua_State *L = tq_timeline_lua_state_of_(script);
    tq_timeline_lua_state_data *d = tq_timeline_lua_script_(script)->data;
    const int top = lua_gettop(L);
    tq_timeline_lua_entry saved;
    tq_timeline_lua_run_end end = TQ_TIMELINE_LUA_RUN_DONE;
    *code = 0;
    if (!tq_timeline_lua_enter_(d, script, kind, &saved)) {
        *code = TQ_TIMELINE_ERR_SCRIPT;
        end = d->refused ? TQ_TIMELINE_LUA_RUN_SKIPPED : TQ_TIMELINE_LUA_RUN_REFUSED;
    } else {
        const int status = tq_timeline_lua_cpcall_(L, body, job);
        if (status != 0) {
            char head[96];
            snprintf(head, sizeof head, what, what_index);
            char scratch[64];
            *code = tq_timeline_lua_status_code_(status);
            store_failure(script, head, nullptr, *code, tq_timeline_lua_error_text_(L, -1, scratch, sizeof scratch));
            lua_settop(L, top); // the error value, read
            end = TQ_TIMELINE_LUA_RUN_RAISED;
        }
    }
    tq_timeline_lua_leave_(d, &saved);
    check_top(L, top);
    return end;
}

bool tq_timeline_lua_push_table_(lua_State *L, const tq_timeline_script *script)
{
    return push_script_table(L, tq_timeline_lua_script_(const_cast<tq_timeline_script *>(script))) == 0;
}

bool tq_timeline_lua_push_handle_(lua_State *L, const tq_timeline_script *script)
{
    const tq_timeline_script_lua *s = tq_timeline_lua_script_(const_cast<tq_timeline_script *>(script));
    if (!tq_timeline_lua_push_refs_(L)) {
        lua_pop(L, 1);
        return false;
    }
    lua_rawgeti(L, -1, s->handle_reference);
    lua_remove(L, -2);
    if (lua_type(L, -1) != LUA_TUSERDATA || lua_touserdata(L, -1) != s->handle) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

bool tq_timeline_lua_push_function_(lua_State *L, tq_timeline_lua_call *call)
{
    tq_timeline_script_lua *s = tq_timeline_lua_script_(call->script);
    if (push_script_table(L, s) < 0)
        return false;
    tq_timeline_lua_function_record *r = current_record(call);
    if (r == nullptr && cacheable(call->name)) {
        r = make_record(s, call->name);
        call->record = r;
        call->serial = r != nullptr ? r->serial : 0;
    }
    push_record_key(L, r, call->name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_isfunction(L, -1))
        return true;
    lua_pop(L, 1);
    return false;
}

bool tq_timeline_lua_callable_(tq_timeline_lua_call *call)
{
    const tq_timeline_lua_function_record *r = current_record(call);
    return !tq_timeline_lua_script_(call->script)->data->spent && (r == nullptr || r->disabled == 0);
}

bool tq_timeline_lua_call_(lua_State *L, tq_timeline_lua_call *call, int nargs)
{
    call->done = false;
    if (nargs < 0) {
        fail(call, nargs, false);
        return false;
    }
    const tq_timeline_lua_function_record *r = current_record(call);
    if (r != nullptr && r->disabled != 0) {
        // A function switched off is not called: the track plays on without it.
        lua_pop(L, nargs + 1);
        call->result = 0;
        return false;
    }
    const tq_timeline_lua_state_data *d = tq_timeline_lua_script_(call->script)->data;
    int status = lua_pcall(L, nargs, 1, 0);
    if (status == 0 && d->spent) {
        // Only a native function that the script made its entry point can return normally
        // after the budget ran out; the call still failed.
        lua_pop(L, 1);
        lua_pushliteral(L, "script ran too long");
        status = LUA_ERRRUN;
    }
    if (status != 0) {
        char scratch[64];
        const int code = tq_timeline_lua_status_code_(status);
        store_failure(call->script, kCallError, call->name, code,
                      tq_timeline_lua_error_text_(L, -1, scratch, sizeof scratch));
        lua_pop(L, 1);
        fail(call, code, d->spent);
        return false;
    }
    const int result = call->read != nullptr ? call->read(L, call) : 0;
    if (result < 0) {
        lua_pop(L, 1);
        fail(call, result, d->spent);
        return false;
    }
    call->result = result;
    record_result(call, current_record(call), kOk);
    return true;
}

void tq_timeline_lua_log_error_(tq_timeline_script *script, const char *name, const char *text, unsigned level)
{
    tq_timeline_script_lua *s = tq_timeline_lua_script_(script);
    tq_timeline_lua_function_record *r = find_record(s, name);
    if (r == nullptr)
        r = make_record(s, name);
    if (text == nullptr)
        text = "";
    if (r == nullptr) {
        tq_timeline_logger_logv(&TQ_DEFAULT_LOG, __func__, __LINE__, level, "%s", text);
        return;
    }
    const uint64_t hash = text_hash(text);
    if (r->error_hash == hash) {
        if (++r->repeats % kRepeatReport == 0)
            tq_timeline_logger_logv(&TQ_DEFAULT_LOG, __func__, __LINE__, level,
                                    "Lua script <%d>[%s] %s: the same error again (%llu times since it was logged)",
                                    script->id, script->name, r->name, (unsigned long long)r->repeats);
        return;
    }
    report_repeats(script, r);
    r->error_hash = hash;
    r->level = level;
    tq_timeline_logger_logv(&TQ_DEFAULT_LOG, __func__, __LINE__, level, "%s", text);
}

void tq_timeline_script_lang_lua_log_call_error_(tq_timeline_script *script, const char *name, int status)
{
    if (tq_timeline_lua_script_(script)->data->refused)
        return;
    char text[1280];
    snprintf(text, sizeof text, "%s (%s)", script->lang->last_error ? script->lang->last_error : "",
             tq_timeline_string_err(status));
    tq_timeline_lua_log_error_(script, name, text, TQ_LOG_LEVEL_ERROR);
}

int tq_timeline_script_lang_lua_call_function(tq_timeline_script *script, const char *name, const char *typetag,
                                              int argc, const tq_timeline_osc_value *argv, int ret_max, void *ret)
{
    if (name == nullptr)
        name = "";
    tq_timeline_script_lua *s = tq_timeline_lua_script_(script);
    tq_timeline_lua_function_record *r = find_record(s, name);
    if (r == nullptr) {
        if (!name_fits(script, name, kCallError))
            return TQ_TIMELINE_ERR_SCRIPT;
        r = name_record(s, name);
    } else if (r->disabled != 0) {
        return 0; // A function switched off is not called: the track plays on without it.
    }
    call_job job;
    job.call.script = script;
    job.call.name = name;
    job.call.level = 0; // the registry's callers report failures
    job.call.where_format = nullptr;
    job.call.read = ret != nullptr ? take_result : nullptr;
    job.call.record = r;
    job.call.serial = r != nullptr ? r->serial : 0;
    job.call.result = TQ_TIMELINE_ERR_BUG;
    job.call.done = false;
    job.typetag = typetag;
    job.argc = argc;
    job.argv = argv;
    job.ret_max = ret_max;
    job.ret = ret;
    run_call(&job);
    return job.call.result;
}

int tq_timeline_script_lang_lua_function_exists(tq_timeline_script *script, const char *name, int)
{
    if (name == nullptr)
        name = "";
    if (!name_fits(script, name, "Error looking up Lua function"))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    exists_job job = {tq_timeline_lua_script_(script), name, TQ_TIMELINE_ERR_BUG};
    // No script code runs: a lookup is neither charged to a step nor refused by one.
    int code = 0;
    if (tq_timeline_lua_run_(script, TQ_TIMELINE_LUA_ENTRY_SETUP, exists_body, &job, "Error looking up Lua function", 0,
                             &code) != TQ_TIMELINE_LUA_RUN_DONE)
        return code;
    return job.result;
}
