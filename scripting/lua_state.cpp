#include "scripting/lua_state.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/easing.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "scripting/lua_bridge.h"
#include "scripting/lua_music.h"
#include "scripting/rows.h"

namespace {

constexpr int kMessageSize = 1024;
constexpr size_t kCompilePiece = 1023;
constexpr size_t kCompileStep = 1024;

// Lives beside the Lua state as its allocator's user data, so a hook or a nested entry
// finds it from any thread of the state without a lookup.
struct state_data {
    int budget;
    int depth;  // entries into Lua now running
    bool spent; // the budget of the outermost entry ran out
    size_t memory_limit;
    size_t memory_used;
};

state_data *data_of(lua_State *L)
{
    void *ud = nullptr;
    lua_getallocf(L, &ud);
    return (state_data *)ud;
}

void *allocate(void *ud, void *ptr, size_t old_size, size_t new_size)
{
    state_data *d = (state_data *)ud;
    size_t old = ptr != nullptr ? old_size : 0;
    if (new_size == 0) {
        free(ptr);
        d->memory_used -= old;
        return nullptr;
    }
    if (d->memory_limit != 0 && new_size > old &&
        (d->memory_used >= d->memory_limit || new_size - old > d->memory_limit - d->memory_used))
        return nullptr;
    void *p = realloc(ptr, new_size);
    if (p == nullptr)
        return nullptr;
    d->memory_used = d->memory_used - old + new_size;
    return p;
}

// Once spent, the hook fires on every instruction, so the error comes back as soon as a
// pcall inside the script has caught it.
void budget_hook(lua_State *L, lua_Debug *)
{
    state_data *d = data_of(L);
    d->spent = true;
    lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
    luaL_error(L, "script ran too long (more than %d instructions)", d->budget);
}

int status_code(int lua_status)
{
    return lua_status == LUA_ERRMEM ? TQ_TIMELINE_ERR_OUT_OF_MEMORY : TQ_TIMELINE_ERR_SCRIPT;
}

// Text of the error value at idx without converting it in place (which could allocate).
const char *error_text(lua_State *L, int idx, char *scratch, size_t size)
{
    switch (lua_type(L, idx)) {
    case LUA_TSTRING: return lua_tostring(L, idx);
    case LUA_TNUMBER: snprintf(scratch, size, "%.14g", lua_tonumber(L, idx)); return scratch;
    default: snprintf(scratch, size, "(error object is a %s value)", lua_typename(L, lua_type(L, idx))); return scratch;
    }
}

__attribute__((format(printf, 3, 4))) void store_error(tq_timeline_script_lang *lang, int code, const char *fmt, ...)
{
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    tq_timeline_script_lang_set_error(lang, code, text, (int)sizeof(text));
}

tq_timeline_script_lua *lua_script(tq_timeline_script *script)
{
    return (tq_timeline_script_lua *)script;
}

lua_State *state_of(const tq_timeline_script *script)
{
    return (lua_State *)script->lang->state;
}

void check_top(lua_State *L, int expected)
{
    int top = lua_gettop(L);
    if (top != expected)
        TQ_LOG_CRITICAL("lua top %d, expected %d", top, expected);
}

// Pushes __refs; false when it is not a table (the pushed value stays).
bool push_refs(lua_State *L)
{
    lua_pushliteral(L, "__refs");
    lua_rawget(L, LUA_GLOBALSINDEX);
    return lua_istable(L, -1);
}

// Pushes the script's table; logs and gives -666 when __refs or the table is broken.
int push_script_table(lua_State *L, const tq_timeline_script_lua *s)
{
    if (!push_refs(L)) {
        TQ_LOG_CRITICAL("A bug has been encountered, invalid reftable for script <%d>[%s].", s->script.id,
                        s->script.name);
        return TQ_TIMELINE_ERR_BUG;
    }
    lua_rawgeti(L, -1, s->reference);
    lua_remove(L, -2);
    if (!lua_istable(L, -1)) {
        TQ_LOG_CRITICAL("A bug has been encountered, invalid instance table for script <%d>[%s].", s->script.id,
                        s->script.name);
        return TQ_TIMELINE_ERR_BUG;
    }
    return 0;
}

// ---- environment ----

const char *const kJailGlobals[] = {"string", "ipairs",   "pairs",    "print", "math",         "coroutine", "table",
                                    "unpack", "tonumber", "tostring", "type",  "setmetatable", "assert",    "pcall"};

struct constant {
    const char *name;
    int value;
};
const constant kConstants[] = {
    {"MAX_VOICES", 16},         {"PARAM_BOOL", 0},       {"PARAM_INT", 1},           {"PARAM_FLOAT", 2},
    {"PARAM_STRING", 3},        {"PARAM_TRIG", 4},       {"LANE_STATUS_PLAYING", 0}, {"LANE_STATUS_MUTED", 1},
    {"LANE_STATUS_STOPPED", 2}, {"TRANSPORT_SCRIPT", 0}, {"TRANSPORT_ROOT", 1},      {"TRANSPORT_SCALE", 2},
    {"TRANSPORT_TUNING", 3},    {"TRANSPORT_CHORDS", 4}, {"TRANSPORT_TEMPO", 5},     {"TRANSPORT_BARS", 6},
    {"TRANSPORT_PARTS", 7},     {"MAX_TRANSPORT", 8},
};

// A built-in module runs in the state's global environment; its failure only warns.
void load_module(lua_State *L, int r, const char *name, const char *text)
{
    char chunk_name[32];
    snprintf(chunk_name, sizeof(chunk_name), "=%s", name);
    int status = luaL_loadbufferx(L, text, strlen(text), chunk_name, "t");
    if (status == 0)
        status = tq_timeline_lua_pcall_(L, 0, 1);
    if (status != 0) {
        char scratch[64];
        TQ_LOG_WARNING("Failed to load built-in Lua script '%s': %s", name,
                       error_text(L, -1, scratch, sizeof(scratch)));
    } else if (!lua_istable(L, -1)) {
        TQ_LOG_WARNING("Built-in Lua script '%s' failed to return a table.", name);
    } else {
        lua_setfield(L, r, name);
        TQ_LOG_DEBUG("Loaded built-in Lua script '%s'", name);
        return;
    }
    lua_pop(L, 1);
}

// Pushes R: the rows bound to the handle at index handle, the modules, the constants and
// the shared globals table. R is new and has no metatable, so setting its fields cannot
// reach a metamethod.
void push_function_table(lua_State *L, int handle)
{
    lua_createtable(L, 0, TQ_TIMELINE_LUA_API_ROW_COUNT + 64);
    int r = lua_gettop(L);
    for (const tq_timeline_lua_api_row *row = TQ_TIMELINE_SCRIPT_LANG_LUA_API_; row->name != nullptr; ++row) {
        lua_pushvalue(L, handle);
        lua_pushcclosure(L, row->func, 1);
        lua_setfield(L, r, row->name);
    }
    load_module(L, r, "base", asset_lua_base);
    load_module(L, r, "string", asset_lua_string);
    for (const constant &c : kConstants) {
        lua_pushinteger(L, c.value);
        lua_setfield(L, r, c.name);
    }
    for (int k = 0; k < TQ_TIMELINE_INTERP_TYPE_COUNT; ++k) {
        char name[64];
        snprintf(name, sizeof(name), "INTERP_%s", tq_timeline_interp_type_get_name(k));
        lua_pushinteger(L, k);
        lua_setfield(L, r, name);
    }
    lua_pushliteral(L, "__global");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_setfield(L, r, "globals");
}

// Pushes E: R and the fourteen globals, nothing else.
void push_environment(lua_State *L, int handle)
{
    lua_createtable(L, 0, 16);
    int e = lua_gettop(L);
    push_function_table(L, handle);
    lua_setfield(L, e, "R");
    for (const char *name : kJailGlobals) {
        lua_pushstring(L, name);
        lua_rawget(L, LUA_GLOBALSINDEX);
        lua_setfield(L, e, name);
    }
}

// ---- loading ----

struct load_job {
    tq_timeline_script_lua *script;
    const char *source;
    size_t length;
    int result;
};

// Stack: 1 the job, 2 __refs, 3 the chunk, 4 the handle.
int load_body(lua_State *L)
{
    load_job *job = (load_job *)lua_touserdata(L, 1);
    tq_timeline_script_lua *s = job->script;
    tq_timeline_script_lang *lang = s->script.lang;
    char scratch[64];
    if (!push_refs(L)) {
        store_error(lang, TQ_TIMELINE_ERR_BUG, "A bug has been encountered, invalid reftable for script <%d>[%s].",
                    s->script.id, s->script.name);
        job->result = TQ_TIMELINE_ERR_BUG;
        return 0;
    }
    int status = luaL_loadbufferx(L, job->source ? job->source : "", job->source ? job->length : 0, "lua_load", "t");
    if (status != 0) {
        job->result = status_code(status);
        store_error(lang, job->result, "Error loading Lua script <%d>[%s]: %s", s->script.id, s->script.name,
                    error_text(L, -1, scratch, sizeof(scratch)));
        return 0;
    }
    tq_timeline_lua_handle *handle = (tq_timeline_lua_handle *)lua_newuserdata(L, sizeof(tq_timeline_lua_handle));
    handle->script = nullptr;
    lua_pushvalue(L, 4);
    s->handle_reference = luaL_ref(L, 2);
    handle->script = &s->script;
    s->handle = handle;

    push_environment(L, 4);
    lua_setfenv(L, 3);
    lua_settop(L, 3);
    status = tq_timeline_lua_pcall_(L, 0, 1);
    if (status != 0) {
        job->result = status_code(status);
        store_error(lang, job->result, "Error running Lua script <%d>[%s]: %s", s->script.id, s->script.name,
                    error_text(L, -1, scratch, sizeof(scratch)));
        return 0;
    }
    if (!lua_istable(L, -1)) {
        job->result = TQ_TIMELINE_ERR_SCRIPT;
        store_error(lang, job->result, "Error Lua script <%d>[%s] does not return a table.", s->script.id,
                    s->script.name);
        return 0;
    }
    // The engine reads the table raw, so functions that only its metatable provides
    // stay invisible: say so once, where the author can see why.
    if (lua_getmetatable(L, -1)) {
        TQ_LOG_WARNING(
            "Lua script <%d>[%s] returned a table with a metatable; the engine reads its functions "
            "directly and ignores the metatable.",
            s->script.id, s->script.name);
        lua_pop(L, 1);
    }
    s->reference = luaL_ref(L, 2);
    job->result = 0;
    return 0;
}

int release_body(lua_State *L)
{
    tq_timeline_script_lua *s = (tq_timeline_script_lua *)lua_touserdata(L, 1);
    if (push_refs(L)) {
        luaL_unref(L, -1, s->reference);
        luaL_unref(L, -1, s->handle_reference);
    }
    return 0;
}

// Cuts every closure off the record, then lets the collector have the script's values.
void release_script(tq_timeline_script_lua *s)
{
    if (s->handle != nullptr)
        s->handle->script = nullptr;
    s->handle = nullptr;
    lua_State *L = state_of(&s->script);
    int top = lua_gettop(L);
    if (lua_cpcall(L, release_body, s) != 0)
        TQ_LOG_ERROR("Lua script <%d>[%s]: its references could not be released (out of memory).", s->script.id,
                     s->script.name);
    lua_settop(L, top);
    s->reference = LUA_NOREF;
    s->handle_reference = LUA_NOREF;
}

// ---- calling ----

struct call_job {
    tq_timeline_script_lua *script;
    const char *name;
    const char *typetag;
    int argc;
    const tq_timeline_osc_value *argv;
    int ret_max;
    void *ret;
    int result;
};

// The blob result's length copied into the job's buffer, 0 for any other result.
int take_result(lua_State *L, call_job *job)
{
    size_t n = 0;
    const uint8_t *blob = job->ret != nullptr ? tq_timeline_scripting_lua_to_blob(L, -1, &n) : nullptr;
    if (blob == nullptr)
        return 0;
    if (job->ret_max < 0 || n > (size_t)job->ret_max) {
        const tq_timeline_script *s = &job->script->script;
        store_error(s->lang, TQ_TIMELINE_ERR_SCRIPT, "Error in Lua function <%d>[%s] %s: %s", s->id, s->name, job->name,
                    "OSC return buffer overrun");
        return TQ_TIMELINE_ERR_SCRIPT;
    }
    if (n > 0)
        memcpy(job->ret, blob, n);
    return (int)n;
}

int call_body(lua_State *L)
{
    call_job *job = (call_job *)lua_touserdata(L, 1);
    tq_timeline_script *s = &job->script->script;
    int rc = push_script_table(L, job->script);
    if (rc < 0) {
        job->result = rc;
        return 0;
    }
    lua_pushstring(L, job->name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    int n = tq_timeline_scripting_lua_push_values(L, job->typetag, job->argc, job->argv);
    if (n < 0) {
        if (n == TQ_TIMELINE_ERR_OVERFLOW)
            store_error(s->lang, n, "Error calling Lua function <%d>[%s] %s: too many arguments (%d)", s->id, s->name,
                        job->name, job->argc);
        job->result = n;
        return 0;
    }
    int status = tq_timeline_lua_pcall_(L, n, 1);
    if (status != 0) {
        char scratch[64];
        job->result = status_code(status);
        store_error(s->lang, job->result, "Error calling Lua function <%d>[%s] %s: %s", s->id, s->name, job->name,
                    error_text(L, -1, scratch, sizeof(scratch)));
        return 0;
    }
    job->result = take_result(L, job);
    return 0;
}

struct exists_job {
    tq_timeline_script_lua *script;
    const char *name;
    int result;
};

int exists_body(lua_State *L)
{
    exists_job *job = (exists_job *)lua_touserdata(L, 1);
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

// Runs body protected; a failure of the engine side itself (out of memory) stores the
// message with the given prefix and becomes the result.
int run_protected(tq_timeline_script *s, lua_CFunction body, void *job, int *result, const char *what)
{
    lua_State *L = state_of(s);
    int top = lua_gettop(L);
    int status = lua_cpcall(L, body, job);
    if (status != 0) {
        char scratch[64];
        *result = status_code(status);
        store_error(s->lang, *result, "%s <%d>[%s]: %s", what, s->id, s->name,
                    error_text(L, -1, scratch, sizeof(scratch)));
        lua_settop(L, top);
    }
    check_top(L, top);
    return *result;
}

int init_body(lua_State *L)
{
    lua_newtable(L);
    lua_setfield(L, LUA_GLOBALSINDEX, "__refs");
    lua_newtable(L);
    lua_setfield(L, LUA_GLOBALSINDEX, "__global");
    luaL_openlibs(L);
    tq_timeline_scripting_lua_bridge_open_(L);
    tq_timeline_lua_music_open_(L);
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    return 0;
}

// The OSC rows need no engine, but like every row they refuse to run for an unloaded script.
int osc_encode_row(lua_State *L)
{
    tq_timeline_lua_api_upvalue_(L);
    return tq_timeline_scripting_lua_osc_encode(L);
}

int osc_decode_row(lua_State *L)
{
    tq_timeline_lua_api_upvalue_(L);
    return tq_timeline_scripting_lua_osc_decode(L);
}

const tq_timeline_script_lang kLuaLang = {
    "lua",
    "Lua 5.1",
    sizeof(tq_timeline_script_lua),
    {
        tq_timeline_script_lang_lua_init_,
        tq_timeline_script_lang_lua_deinit_,
        tq_timeline_script_lang_lua_load_script_,
        tq_timeline_script_lang_lua_deinit_script,
        tq_timeline_script_lang_lua_call_function,
        tq_timeline_script_lang_lua_function_exists,
        tq_timeline_script_lang_lua_compile,
    },
    nullptr,
    nullptr,
    0,
    nullptr,
    0,
};

} // namespace

const tq_timeline_lua_api_row TQ_TIMELINE_SCRIPT_LANG_LUA_API_[TQ_TIMELINE_LUA_API_ROW_COUNT + 1] = {
    {"log_debug", tq_timeline_lua_api_log_debug_},
    {"log_info", tq_timeline_lua_api_log_info_},
    {"log_warning", tq_timeline_lua_api_log_warning_},
    {"log_error", tq_timeline_lua_api_log_error_},
    {"log_critical", tq_timeline_lua_api_log_critical_},
    {"osc_encode", osc_encode_row},
    {"osc_decode", osc_decode_row},
    {"get_engine_param", tq_timeline_lua_api_get_engine_param_},
    {"set_engine_param", tq_timeline_lua_api_set_engine_param_},
    {"get_track_param", tq_timeline_lua_api_get_track_param_},
    {"set_track_param", tq_timeline_lua_api_set_track_param_},
    {"get_sink_param", tq_timeline_lua_api_get_sink_param_},
    {"set_sink_param", tq_timeline_lua_api_set_sink_param_},
    {"get_lane_param", tq_timeline_lua_api_get_lane_param_},
    {"set_lane_param", tq_timeline_lua_api_set_lane_param_},
    {"get_audio_param", tq_timeline_lua_api_get_audio_param_},
    {"set_audio_param", tq_timeline_lua_api_set_audio_param_},
    {"get_audio_channel_param", tq_timeline_lua_api_get_audio_channel_param_},
    {"set_audio_channel_param", tq_timeline_lua_api_set_audio_channel_param_},
    {"get_audio_plugin_param", tq_timeline_lua_api_get_audio_channel_plugin_param_},
    {"set_audio_plugin_param", tq_timeline_lua_api_set_audio_channel_plugin_param_},
    {"push_event", tq_timeline_lua_api_push_event_},
    {"next_quant_beat", tq_timeline_lua_api_get_next_quant_beat_},
    {"lane_next_quant_beat", tq_timeline_lua_api_lane_get_next_quant_beat_},
    {"interpolate", tq_timeline_lua_api_interpolate_},
    {"map", tq_timeline_lua_api_map_},
    {"unmap", tq_timeline_lua_api_unmap_},
    {"stinger_start", tq_timeline_lua_api_stinger_start_},
    {"get_num_stingers", tq_timeline_lua_api_get_num_stingers_},
    {"get_stinger_pickup", tq_timeline_lua_api_get_stinger_pickup_},
    {"get_num_stinger_lanes", tq_timeline_lua_api_get_num_stinger_lanes_},
    {"get_num_lanes", tq_timeline_lua_api_get_num_lanes_},
    {"get_num_sinks", tq_timeline_lua_api_get_num_sinks_},
    {"reset", tq_timeline_lua_api_reset_},
    {"reset_track", tq_timeline_lua_api_reset_track_},
    {"call_script_function", tq_timeline_lua_api_call_script_},
    {"lane_jump", tq_timeline_lua_lane_jump_},
    {"get_num_controls", tq_timeline_lua_get_num_controls_},
    {"get_control_value", tq_timeline_lua_get_control_value_},
    {"set_control_value", tq_timeline_lua_set_control_value_},
    {"tuning_new", tq_timeline_lua_tuning_new_},
    {"scale_new", tq_timeline_lua_scale_new_},
    {"chord_new", tq_timeline_lua_chord_new_},
    {"json_parse", tq_timeline_lua_json_parse_},
    {"get_track_model", tq_timeline_lua_get_track_model_},
    {"find_performer", tq_timeline_lua_find_performer_},
    {"find_performer_by_id", tq_timeline_lua_find_performer_by_id_},
    {"track_fade", tq_timeline_lua_track_fade_},
    {"theme_fade", tq_timeline_lua_theme_fade_},
    {"get_default_scale_name", tq_timeline_lua_get_default_scale_name_},
    {"get_num_parts", tq_timeline_lua_get_num_parts_},
    {"get_part_name", tq_timeline_lua_get_part_name_},
    {"get_part_offset", tq_timeline_lua_get_part_offset_},
    {"get_part_duration", tq_timeline_lua_get_part_duration_},
    {"get_current_part", tq_timeline_lua_get_current_part_},
    {"get_num_bars", tq_timeline_lua_get_num_bars_},
    {"get_bar_offset", tq_timeline_lua_get_bar_offset_},
    {"get_bar_duration", tq_timeline_lua_get_bar_duration_},
    {"get_current_bar", tq_timeline_lua_get_current_bar_},
    {"get_num_states", tq_timeline_lua_get_num_states_},
    {"find_state", tq_timeline_lua_find_state_},
    {"set_state", tq_timeline_lua_set_state_},
    {"get_num_snapshots", tq_timeline_lua_get_num_snapshots_},
    {"find_snapshot", tq_timeline_lua_find_snapshot_},
    {"set_snapshot", tq_timeline_lua_set_snapshot_},
    {nullptr, nullptr},
};

const char *const asset_lua_base = R"lua(
local base = {}

function base.test()
    print("HELLO WORLD!")
end

return base
)lua";

const char *const asset_lua_string = R"lua(
local module = {}

-- Maximal runs of characters outside the class that sep forms; never an empty piece.
function module.split(str, sep, options)
    sep = sep or "%s"
    local pieces = {}
    for piece in string.gmatch(str, string.format("([^%s]+)", sep)) do
        if options and options.tonumber then
            piece = tonumber(piece)
        end
        table.insert(pieces, piece)
    end
    return pieces
end

return module
)lua";

const tq_timeline_script_lang *tq_timeline_script_lang_lua(void)
{
    return &kLuaLang;
}

int tq_timeline_lua_pcall_(lua_State *L, int nargs, int nresults)
{
    state_data *d = data_of(L);
    if (d->depth++ == 0) {
        d->spent = false;
        lua_sethook(L, budget_hook, LUA_MASKCOUNT, d->budget);
    }
    int status = lua_pcall(L, nargs, nresults, 0);
    bool spent = d->spent;
    // Leave before anything below can raise (out of memory), or the budget would stay
    // armed for every later entry.
    if (--d->depth == 0)
        lua_sethook(L, nullptr, 0, 0);
    if (status == 0 && spent) {
        // Only a native function that the script made its entry point can return
        // normally after the budget ran out; the call still failed.
        if (nresults > 0)
            lua_pop(L, nresults);
        lua_pushliteral(L, "script ran too long");
        status = LUA_ERRRUN;
    }
    return status;
}

tq_timeline_script *tq_timeline_lua_api_upvalue_(lua_State *L)
{
    int idx = lua_upvalueindex(1);
    if (lua_type(L, idx) != LUA_TUSERDATA || lua_objlen(L, idx) != sizeof(tq_timeline_lua_handle)) {
        TQ_LOG_CRITICAL("A bug has been encountered, a Lua API closure is missing it's upvalue.");
        lua_pushliteral(L, "The Lua script closure upvalue is missing.");
        lua_error(L);
    }
    tq_timeline_lua_handle *handle = (tq_timeline_lua_handle *)lua_touserdata(L, idx);
    if (handle->script == nullptr)
        luaL_error(L, "script unloaded");
    return handle->script;
}

int tq_timeline_script_lang_lua_init_(tq_timeline_script_lang *lang)
{
    state_data *d = (state_data *)calloc(1, sizeof(state_data));
    if (d == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    d->budget = TQ_TIMELINE_LUA_DEFAULT_BUDGET;
    lua_State *L = lua_newstate(allocate, d);
    if (L == nullptr) {
        free(d);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (lua_cpcall(L, init_body, nullptr) != 0) {
        lua_close(L);
        free(d);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    lang->state = L;
    return 0;
}

void tq_timeline_script_lang_lua_deinit_(tq_timeline_script_lang *lang)
{
    lua_State *L = (lua_State *)lang->state;
    if (L == nullptr)
        return;
    state_data *d = data_of(L);
    lua_close(L);
    free(d);
    lang->state = nullptr;
}

int tq_timeline_script_lang_lua_load_script_(tq_timeline_script *script, const char *source, size_t length)
{
    tq_timeline_script_lua *s = lua_script(script);
    s->reference = LUA_NOREF;
    s->handle_reference = LUA_NOREF;
    s->handle = nullptr;
    load_job job = {s, source, length, TQ_TIMELINE_ERR_BUG};
    run_protected(script, load_body, &job, &job.result, "Error loading Lua script");
    if (job.result < 0)
        release_script(s);
    return job.result;
}

void tq_timeline_script_lang_lua_deinit_script(tq_timeline_script *script)
{
    if (script->lang->state != nullptr)
        release_script(lua_script(script));
}

int tq_timeline_script_lang_lua_call_function(tq_timeline_script *script, const char *name, const char *typetag,
                                              int argc, const tq_timeline_osc_value *argv, int ret_max, void *ret)
{
    call_job job = {lua_script(script), name != nullptr ? name : "", typetag, argc, argv, ret_max, ret,
                    TQ_TIMELINE_ERR_BUG};
    return run_protected(script, call_body, &job, &job.result, "Error calling Lua function");
}

int tq_timeline_script_lang_lua_function_exists(tq_timeline_script *script, const char *name, int)
{
    exists_job job = {lua_script(script), name != nullptr ? name : "", TQ_TIMELINE_ERR_BUG};
    return run_protected(script, exists_body, &job, &job.result, "Error looking up Lua function");
}

const char *tq_timeline_script_lang_lua_compile_reader(lua_State *, void *data, size_t *size)
{
    tq_timeline_lua_compile_reader_state *rs = (tq_timeline_lua_compile_reader_state *)data;
    size_t n = 0;
    while (n < kCompilePiece && rs->position < rs->length && rs->source[rs->position] != '\0')
        rs->buffer[n++] = rs->source[rs->position++];
    rs->buffer[n] = '\0';
    *size = n;
    return n > 0 ? rs->buffer : nullptr;
}

int tq_timeline_script_lang_lua_compile_writer(lua_State *, const void *piece, size_t size, void *data)
{
    tq_timeline_lua_compile_buffer *b = (tq_timeline_lua_compile_buffer *)data;
    if (size > SIZE_MAX - b->size || b->size + size > (size_t)INT32_MAX) {
        b->status = TQ_TIMELINE_ERR_OVERFLOW;
        return 1;
    }
    size_t need = b->size + size;
    if (need > b->capacity) {
        size_t steps = (need - b->capacity + kCompileStep - 1) / kCompileStep;
        size_t capacity = b->capacity + steps * kCompileStep;
        char *grown = (char *)realloc(b->data, capacity);
        if (grown == nullptr) {
            b->status = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            return 1;
        }
        b->data = grown;
        b->capacity = capacity;
    }
    if (size > 0)
        memcpy(b->data + b->size, piece, size);
    b->size = need;
    return 0;
}

int tq_timeline_script_lang_lua_compile(tq_timeline_script_lang *lang, const char *source, size_t length, void **out)
{
    lua_State *T = luaL_newstate();
    if (T == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_timeline_lua_compile_reader_state reader = {source, 0, source != nullptr ? length : 0, {}};
    int status = lua_loadx(T, tq_timeline_script_lang_lua_compile_reader, &reader, "lua_compile", "t");
    if (status != 0) {
        int code = status_code(status);
        if (code == TQ_TIMELINE_ERR_SCRIPT) {
            char scratch[64];
            store_error(lang, code, "%s", error_text(T, -1, scratch, sizeof(scratch)));
        }
        lua_close(T);
        return code;
    }
    tq_timeline_lua_compile_buffer buffer = {0, 0, nullptr, 0};
    status = lua_dump(T, tq_timeline_script_lang_lua_compile_writer, &buffer);
    lua_close(T);
    if (status != 0 || buffer.status != 0) {
        free(buffer.data);
        return buffer.status != 0 ? buffer.status : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (out != nullptr)
        *out = buffer.data;
    else
        free(buffer.data);
    return (int)buffer.size;
}

lua_State *tq_timeline_script_lang_lua_state(const tq_timeline_script_lang *lang)
{
    return (lua_State *)lang->state;
}

void tq_timeline_script_lang_lua_set_budget(tq_timeline_script_lang *lang, int instructions)
{
    if (lang->state != nullptr)
        data_of((lua_State *)lang->state)->budget = instructions >= 1 ? instructions : TQ_TIMELINE_LUA_DEFAULT_BUDGET;
}

void tq_timeline_script_lang_lua_set_memory_limit(tq_timeline_script_lang *lang, size_t bytes)
{
    if (lang->state != nullptr)
        data_of((lua_State *)lang->state)->memory_limit = bytes;
}
