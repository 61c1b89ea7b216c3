/*
 * Runs the engine's one Lua state: it builds the state, loads each script into an environment of
 * its own, frees what a script held, and compiles source to bytecode in a throwaway state.
 * init_body prepares the registry, the __refs table, the shared __global table, the dispatch
 * function and the libraries before the budget hook starts. Loading goes from
 * tq_timeline_script_lang_lua_load_script_ through tq_timeline_lua_run_ into load_body, which
 * keeps the script's handle and returned table in __refs and the table again in the registry.
 * release_script undoes all of that. Every function of R is a charged_row closure holding the
 * script's handle, and release_script cuts that handle.
 */
#include "scripting/lua_state.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/easing.h"
#include "foundation/log.h"
#include "foundation/param.h"
#include "foundation/status.h"
#include "scripting/lua_bridge.h"
#include "scripting/lua_nesting.h"
#include "scripting/lua_state_internal.h"
#include "scripting/rows.h"
#include "timeline/lane.h"

// ---- state and loading ----

namespace {

// What the log rows read of a string argument at most (the longest log line).
constexpr size_t kLogCut = 2048;
// Most bytes the compile reader hands over per piece: one short of its buffer, because the reader
// writes a zero after the piece.
constexpr size_t kCompilePiece = 1023;
// The compile writer grows its buffer by whole multiples of this. From capacity 0, a need of 1500
// bytes gives (1500 + 1023) / 1024 = 2 steps, so 2048 bytes.
constexpr size_t kCompileStep = 1024;

// ---- environment ----

const char *const kJailGlobals[] = {"string", "ipairs",   "pairs",    "print", "math",         "coroutine", "table",
                                    "unpack", "tonumber", "tostring", "type",  "setmetatable", "assert",    "pcall"};

// A name and integer pair that push_function_table publishes as a field of R.
struct constant {
    const char *name;
    int value;
};
// Each entry becomes R.<name> as an integer; the parameter, lane-status and transport names carry
// the engine's own enum values.
const constant kConstants[] = {
    {"MAX_VOICES", 16},
    {"PARAM_BOOL", TQ_TIMELINE_PARAM_TYPE_BOOL},
    {"PARAM_INT", TQ_TIMELINE_PARAM_TYPE_INT},
    {"PARAM_FLOAT", TQ_TIMELINE_PARAM_TYPE_FLOAT},
    {"PARAM_STRING", TQ_TIMELINE_PARAM_TYPE_STRING},
    {"PARAM_TRIG", TQ_TIMELINE_PARAM_TYPE_TRIG},
    {"LANE_STATUS_PLAYING", TQ_TIMELINE_LANE_STATUS_PLAYING},
    {"LANE_STATUS_MUTED", TQ_TIMELINE_LANE_STATUS_MUTED},
    {"LANE_STATUS_STOPPED", TQ_TIMELINE_LANE_STATUS_STOPPED},
    {"TRANSPORT_SCRIPT", TQ_TIMELINE_TRANSPORT_LANE_SCRIPT},
    {"TRANSPORT_ROOT", TQ_TIMELINE_TRANSPORT_LANE_ROOT},
    {"TRANSPORT_SCALE", TQ_TIMELINE_TRANSPORT_LANE_SCALE},
    {"TRANSPORT_TUNING", TQ_TIMELINE_TRANSPORT_LANE_TUNING},
    {"TRANSPORT_CHORDS", TQ_TIMELINE_TRANSPORT_LANE_CHORDS},
    {"TRANSPORT_TEMPO", TQ_TIMELINE_TRANSPORT_LANE_TEMPO},
    {"TRANSPORT_BARS", TQ_TIMELINE_TRANSPORT_LANE_BARS},
    {"TRANSPORT_PARTS", TQ_TIMELINE_TRANSPORT_LANE_PARTS},
    {"MAX_TRANSPORT", TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES},
};

// What a call of a row of R costs besides the bytes of its arguments.
constexpr int64_t kRowSteps = 16;

// Every row of R runs behind this closure (upvalue 1 the script's handle, which the row
// reads as its own, upvalue 2 the row's index): it charges the row's arguments, runs the
// row, and looks at the ceiling after the row's own work.
int charged_row(lua_State *L)
{
    // Upvalue 2 is the index k that push_function_table gave this closure, so it picks this
    // closure's row of the API table.
    const tq_timeline_lua_api_row &row = *(TQ_TIMELINE_SCRIPT_LANG_LUA_API_ + lua_tointeger(L, lua_upvalueindex(2)));
    // Fixed cost plus the bytes of every string or userdata argument; other types cost nothing
    // extra. With a cut, the length is capped: log_info with a 5000-byte string costs 16 + 2048 =
    // 2064 steps. A row whose table entry has no third value has cut 0 and pays its full length.
    int64_t steps = kRowSteps;
    for (int k = 1, n = lua_gettop(L); k <= n; ++k) {
        const int type = lua_type(L, k);
        if (type == LUA_TSTRING || type == LUA_TUSERDATA) {
            const size_t bytes = lua_objlen(L, k);
            steps += (int64_t)(row.cut > 0 && bytes > row.cut ? row.cut : bytes);
        }
    }
    // Charged before the row runs, so a call the budget cannot pay for raises before it does any
    // work.
    tq_timeline_lua_charge_(L, steps);
    const int results = row.func(L);
    tq_timeline_lua_charge_(L, 0);
    return results;
}

// A built-in module runs in the state's global environment; its failure only warns.
void load_module(lua_State *L, int r, const char *name, const char *text)
{
    // A leading '=' makes Lua show the chunk name as given, without the [string "..."] wrapper.
    // Names too long for 32 bytes are truncated by snprintf.
    char chunk_name[32];
    snprintf(chunk_name, sizeof(chunk_name), "=%s", name);
    // Mode "t" accepts source text only, so a built-in can never load as bytecode.
    int status = luaL_loadbufferx(L, text, strlen(text), chunk_name, "t");
    if (status == 0)
        status = tq_timeline_lua_pcall_(L, 0, 1);
    if (status != 0) {
        char scratch[64];
        const tq_timeline_lua_text t = tq_timeline_lua_error_text_(L, -1, scratch, sizeof(scratch));
        TQ_LOG_WARNING("Failed to load built-in Lua script '%s': %.*s", name, t.length, t.data);
    } else if (!lua_istable(L, -1)) {
        TQ_LOG_WARNING("Built-in Lua script '%s' failed to return a table.", name);
    } else {
        // lua_setfield pops the table, so this branch returns before the shared pop below.
        lua_setfield(L, r, name);
        TQ_LOG_DEBUG("Loaded built-in Lua script '%s'", name);
        return;
    }
    // Pops the error message or the value that was not a table, leaving the stack as it was on
    // entry.
    lua_pop(L, 1);
}

// Pushes R: the rows bound to the handle at index handle, the modules, the constants and
// the shared globals table. R is new and has no metatable, so setting its fields cannot
// reach a metamethod.
void push_function_table(lua_State *L, int handle)
{
    // Hash room for every row plus 64 more fields, for the two modules, the constants, the INTERP_
    // names and globals.
    lua_createtable(L, 0, TQ_TIMELINE_LUA_API_ROW_COUNT + 64);
    int r = lua_gettop(L);
    const tq_timeline_lua_api_row *rows = TQ_TIMELINE_SCRIPT_LANG_LUA_API_;
    // The API table ends with a row whose name is null.
    for (int k = 0; rows[k].name != nullptr; ++k) {
        lua_pushvalue(L, handle);
        lua_pushinteger(L, k);
        // Each closure gets the handle and the row's index as its two upvalues, which charged_row
        // and tq_timeline_lua_api_upvalue_ read.
        lua_pushcclosure(L, charged_row, 2);
        lua_setfield(L, r, rows[k].name);
    }
    // If a module fails it only warns, and R gets no field of that name.
    load_module(L, r, "base", asset_lua_base);
    load_module(L, r, "string", asset_lua_string);
    for (const constant &c : kConstants) {
        lua_pushinteger(L, c.value);
        lua_setfield(L, r, c.name);
    }
    for (int k = 0; k < TQ_TIMELINE_INTERP_TYPE_COUNT; ++k) {
        char name[64];
        // An interpolation name longer than the 64-byte buffer allows is truncated by snprintf.
        snprintf(name, sizeof(name), "INTERP_%s", tq_timeline_interp_type_get_name(k));
        lua_pushinteger(L, k);
        lua_setfield(L, r, name);
    }
    // A raw read of the one table open_globals made in init_body, so every script's R.globals is
    // that same table.
    lua_pushliteral(L, "__global");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_setfield(L, r, "globals");
}

// Pushes E: R and the fourteen globals, nothing else.
void push_environment(lua_State *L, int handle)
{
    // Sixteen hash slots: R, the fourteen globals, and one spare.
    lua_createtable(L, 0, 16);
    int e = lua_gettop(L);
    push_function_table(L, handle);
    lua_setfield(L, e, "R");
    for (const char *name : kJailGlobals) {
        lua_pushstring(L, name);
        // Raw reads from the state's real globals, so E gets the library values as they are when
        // the script loads.
        lua_rawget(L, LUA_GLOBALSINDEX);
        lua_setfield(L, e, name);
    }
}

// ---- loading ----

// Room the compiler keeps free below its deepest frame, for what it calls at its depth.
constexpr size_t kCompileMargin = (size_t)16 << 10;

// Whether the compiler may run on the source here: its nesting needs no more stack than the
// limit allows and than this thread has left. Otherwise stores a Lua-style error (chunk
// name and line), after "<prefix> <id>[name]: " for a script, and gives false.
bool compilable(tq_timeline_script_lang *lang, const char *source, size_t length, const char *chunk, const char *prefix,
                const tq_timeline_script *script)
{
    // A null source passes here and then loads as empty text in load_body.
    if (source == nullptr || (length > 0 && source[0] == LUA_SIGNATURE[0]))
        return true; // no text to scan: the compiler refuses bytecode itself
    tq_timeline_lua_nesting nesting;
    // A nonzero nesting.line is the line where nesting first went past the compile stack limit;
    // nesting.stack is the stack the deepest nesting needs.
    tq_timeline_lua_measure_nesting(source, length, TQ_TIMELINE_LUA_COMPILE_STACK, &nesting);
    const uintptr_t here = tq_timeline_lua_frame_address_();
    const uintptr_t low = tq_timeline_lua_stack_low_();
    const size_t need = nesting.stack + TQ_TIMELINE_LUA_COMPILE_BASE + kCompileMargin;
    // The stack grows down, so here - low is what is left. A low of 0 means the bound is not
    // known, and the check passes. Example: 200 KB needed with 150 KB left refuses the chunk.
    const bool room = low == 0 || here < low || here - low >= need;
    if (nesting.line == 0 && room)
        return true;
    // Stays empty when no script is given, as on the compile path, so the message starts at the
    // chunk name.
    char head[96] = "";
    if (script != nullptr)
        snprintf(head, sizeof head, "%s <%d>[%s]: ", prefix, script->id, script->name);
    if (nesting.line > 0)
        tq_timeline_lua_store_error_(
            lang, TQ_TIMELINE_ERR_SCRIPT,
            "%s[string \"%s\"]:%d: functions, blocks and brackets nested too deeply to compile", head, chunk,
            (int)nesting.line);
    else
        tq_timeline_lua_store_error_(
            lang, TQ_TIMELINE_ERR_SCRIPT,
            "%s[string \"%s\"]:1: not enough C stack to compile this chunk here (%zu KB needed, %zu KB left)", head,
            chunk, need >> 10, (size_t)(here - low) >> 10);
    return false;
}

// What load_script_ gives load_body through tq_timeline_lua_job_; load_body writes result back. It
// starts as TQ_TIMELINE_ERR_BUG, so a body that never sets it reports a bug.
struct load_job {
    tq_timeline_script_lua *script;
    const char *source;
    size_t length;
    int result;
};

// Stack: 1 __refs, 2 the chunk, 3 the handle.
int load_body(lua_State *L)
{
    load_job *job = (load_job *)tq_timeline_lua_job_(L);
    tq_timeline_script_lua *s = job->script;
    tq_timeline_script_lang *lang = s->script.lang;
    char scratch[64];
    // __refs goes to index 1, and both luaL_ref calls below use it as their table.
    if (!tq_timeline_lua_push_refs_(L)) {
        tq_timeline_lua_store_error_(lang, TQ_TIMELINE_ERR_BUG,
                                     "A bug has been encountered, invalid reftable for script <%d>[%s].", s->script.id,
                                     s->script.name);
        job->result = TQ_TIMELINE_ERR_BUG;
        return 0;
    }
    // The nesting and stack check comes before luaL_loadbufferx, so too deep a source never
    // reaches the compiler.
    if (!compilable(lang, job->source, job->length, "lua_load", "Error loading Lua script", &s->script)) {
        job->result = TQ_TIMELINE_ERR_SCRIPT;
        return 0;
    }
    // A null source loads as an empty chunk.
    int status = luaL_loadbufferx(L, job->source ? job->source : "", job->source ? job->length : 0, "lua_load", "t");
    if (status != 0) {
        job->result = tq_timeline_lua_status_code_(status);
        const tq_timeline_lua_text t = tq_timeline_lua_error_text_(L, -1, scratch, sizeof(scratch));
        tq_timeline_lua_store_error_(lang, job->result, "Error loading Lua script <%d>[%s]: %.*s", s->script.id,
                                     s->script.name, t.length, t.data);
        return 0;
    }
    // The block lua_newuserdata returns holds no set value, so script is cleared at once. It names
    // the script only after the handle is anchored in __refs, and before any closure of R captures
    // it.
    tq_timeline_lua_handle *handle = (tq_timeline_lua_handle *)lua_newuserdata(L, sizeof(tq_timeline_lua_handle));
    handle->script = nullptr;
    lua_pushvalue(L, 3);
    // Pops the copy at the top; this reference keeps the handle alive for as long as the script
    // stays loaded.
    s->handle_reference = luaL_ref(L, 1);
    handle->script = &s->script;
    s->handle = handle;

    push_environment(L, 3);
    // The chunk's globals become E, so the chunk sees R and the fourteen globals and nothing else.
    lua_setfenv(L, 2);
    // Drops E and the handle. The chunk is left on top for tq_timeline_lua_pcall_, with one result
    // expected.
    lua_settop(L, 2);
    status = tq_timeline_lua_pcall_(L, 0, 1);
    if (status != 0) {
        job->result = tq_timeline_lua_status_code_(status);
        const tq_timeline_lua_text t = tq_timeline_lua_error_text_(L, -1, scratch, sizeof(scratch));
        tq_timeline_lua_store_error_(lang, job->result, "Error running Lua script <%d>[%s]: %.*s", s->script.id,
                                     s->script.name, t.length, t.data);
        return 0;
    }
    // The engine calls the script through this table, so any other result fails the load.
    if (!lua_istable(L, -1)) {
        job->result = TQ_TIMELINE_ERR_SCRIPT;
        tq_timeline_lua_store_error_(lang, job->result, "Error Lua script <%d>[%s] does not return a table.",
                                     s->script.id, s->script.name);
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
    // Anchors the table in __refs, then puts a second reference to it in the registry, whose
    // reserved array slots are quickest to read.
    s->reference = luaL_ref(L, 1);
    lua_rawgeti(L, 1, s->reference);
    s->table_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    job->result = 0;
    return 0;
}

// Frees all of a script's references: the two in __refs (only if __refs can be pushed), the
// registry copy of its table, and the key of each tracked function. Only key refs above 0 are
// freed, which skips LUA_NOREF and LUA_REFNIL. Every record is reset either way.
int release_body(lua_State *L)
{
    tq_timeline_script_lua *s = (tq_timeline_script_lua *)tq_timeline_lua_job_(L);
    if (tq_timeline_lua_push_refs_(L)) {
        luaL_unref(L, -1, s->reference);
        luaL_unref(L, -1, s->handle_reference);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, s->table_ref);
    s->table_ref = LUA_NOREF;
    for (tq_timeline_lua_function_record &r : s->functions) {
        if (r.key_ref > 0)
            luaL_unref(L, LUA_REGISTRYINDEX, r.key_ref);
        r.key_ref = LUA_NOREF;
        r.key_ok = 0;
    }
    return 0;
}

// Cuts every closure off the record, then lets the collector have the script's values, and
// leaves the script's memory group.
void release_script(tq_timeline_script_lua *s)
{
    // Cut before anything that can fail, so even when freeing the references fails, every closure
    // of R raises "script unloaded" from then on.
    if (s->handle != nullptr)
        s->handle->script = nullptr;
    s->handle = nullptr;
    lua_State *L = tq_timeline_lua_state_of_(&s->script);
    int top = lua_gettop(L);
    if (tq_timeline_lua_cpcall_(L, release_body, s) != 0)
        TQ_LOG_ERROR("Lua script <%d>[%s]: its references could not be released (out of memory).", s->script.id,
                     s->script.name);
    // Drops whatever release_body or its error left on the stack.
    lua_settop(L, top);
    s->reference = LUA_NOREF;
    s->handle_reference = LUA_NOREF;
    // Leaves the memory group only after the references are freed, so the record no longer points
    // into the group.
    tq_timeline_lua_group_leave_(s->data, s->group);
    s->group = TQ_TIMELINE_LUA_NO_GROUP;
}

// ---- R.globals ----
//
// The table every script shares, for the life of the state: a plain table, whose keys stay
// until a script clears them and whose metatable is the scripts' to set.

void open_globals(lua_State *L)
{
    // Kept in the real globals under __global, where push_function_table reads it raw for each
    // script.
    lua_newtable(L);
    lua_setfield(L, LUA_GLOBALSINDEX, "__global");
}

// Slots of the registry a call reads (the scripts' tables, the names of the functions the
// engine calls) are found fastest in its array part. References are made one past its end,
// into the hash part, until a rehash moves them: making this many at once, then freeing them
// for reuse, gives them an array part from the start.
constexpr int kReservedRefs = 1024;

// Takes 1024 slots and then frees them in reverse. luaL_unref puts each freed slot at the head of
// the free list, so refs[0] is freed last and is the first one reused. Later references fill the
// array part from its lowest slot upward.
void reserve_refs(lua_State *L)
{
    int refs[kReservedRefs];
    for (int &ref : refs) {
        // false, not nil: luaL_ref of nil gives LUA_REFNIL and takes no slot.
        lua_pushboolean(L, 0);
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    for (int k = kReservedRefs - 1; k >= 0; --k)
        luaL_unref(L, LUA_REGISTRYINDEX, refs[k]);
}

// Runs under lua_cpcall, so any allocation failure here becomes a nonzero status in
// tq_timeline_script_lang_lua_init_. reserve_refs comes first so the registry's array part is
// sized before anything else takes a reference.
int init_body(lua_State *L)
{
    reserve_refs(L);
    lua_newtable(L);
    lua_setfield(L, LUA_GLOBALSINDEX, "__refs");
    open_globals(L);
    lua_pushcfunction(L, tq_timeline_lua_dispatch_);
    // The dispatch function is kept by registry reference in the state data, for the engine's own
    // calls.
    tq_timeline_lua_data_(L)->dispatch_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    luaL_openlibs(L);
    tq_timeline_scripting_lua_bridge_open_(L);
    tq_timeline_lua_music_open_(L);
    tq_timeline_lua_install_limits_(L);
    // Switching the JIT engine off keeps every instruction under the count hook, which compiled
    // traces would skip.
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    return 0;
}

// The OSC rows need no engine, but like every row they refuse to run for an unloaded script.
int osc_encode_row(lua_State *L)
{
    // Called only for its check: it raises for a missing upvalue or an unloaded script, and its
    // result is not needed.
    tq_timeline_lua_api_upvalue_(L);
    return tq_timeline_scripting_lua_osc_encode(L);
}

int osc_decode_row(lua_State *L)
{
    tq_timeline_lua_api_upvalue_(L);
    return tq_timeline_scripting_lua_osc_decode(L);
}

// The slots are filled by position, so the order of the functions must match the registry's table
// of language functions.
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
        tq_timeline_script_lang_lua_begin_step,
        tq_timeline_script_lang_lua_begin_load,
        tq_timeline_script_lang_lua_end_load,
        tq_timeline_script_lang_lua_release_group,
        tq_timeline_script_lang_lua_log_call_error_,
        tq_timeline_script_lang_lua_end_step,
        tq_timeline_script_lang_lua_begin_call,
        tq_timeline_script_lang_lua_end_call,
    },
    nullptr,
    nullptr,
    0,
    nullptr,
    0,
};

} // namespace

// Each row is a name, a function and an optional byte cut used by charged_row; only the log rows
// set one. The closing all-null row is the end mark that push_function_table looks for, which is
// why the array holds one more entry than the row count.
const tq_timeline_lua_api_row TQ_TIMELINE_SCRIPT_LANG_LUA_API_[TQ_TIMELINE_LUA_API_ROW_COUNT + 1] = {
    {"log_debug", tq_timeline_lua_api_log_debug_, kLogCut},
    {"log_info", tq_timeline_lua_api_log_info_, kLogCut},
    {"log_warning", tq_timeline_lua_api_log_warning_, kLogCut},
    {"log_error", tq_timeline_lua_api_log_error_, kLogCut},
    {"log_critical", tq_timeline_lua_api_log_critical_, kLogCut},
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

// Loaded into R.base by push_function_table.
const char *const asset_lua_base = R"lua(
local base = {}

function base.test()
    print("HELLO WORLD!")
end

return base
)lua";

// Loaded into R.string. split puts sep inside a character class, so it must be class syntax. For
// example, split("a,,b", ",") matches ([^,]+) and gives {"a", "b"}.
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

// One static descriptor, shared by every registry.
const tq_timeline_script_lang *tq_timeline_script_lang_lua(void)
{
    return &kLuaLang;
}

// Each API row calls this first. It checks that upvalue 1 is a userdata the size of a handle, then
// raises "script unloaded" once release_script has cut the handle.
tq_timeline_script *tq_timeline_lua_api_upvalue_(lua_State *L)
{
    int idx = lua_upvalueindex(1);
    // For a full userdata, lua_objlen gives its block size.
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

// The state data is made first because the allocator takes it as its user pointer. Any failure of
// init_body is reported as out of memory. The budget hook starts only after setup succeeds, so
// init_body runs without a budget.
int tq_timeline_script_lang_lua_init_(tq_timeline_script_lang *lang)
{
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_new_();
    if (d == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    lua_State *L = lua_newstate(tq_timeline_lua_allocate_, d);
    if (L == nullptr) {
        free(d);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (lua_cpcall(L, init_body, nullptr) != 0) {
        lua_close(L);
        free(d);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    tq_timeline_lua_start_hook_(d, L);
    lang->state = L;
    return 0;
}

void tq_timeline_script_lang_lua_deinit_(tq_timeline_script_lang *lang)
{
    lua_State *L = (lua_State *)lang->state;
    if (L == nullptr)
        return;
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_(L);
    d->main = nullptr; // closing frees blocks, and the hook's state goes with the last
    lua_close(L);
    // Freed only after lua_close, because closing still frees blocks through the allocator, which
    // uses d.
    free(d);
    lang->state = nullptr;
}

// Every reference field is set to its empty value first, so release_script can run safely on any
// failure. The memory group is chosen before the chunk runs, so the chunk's allocations count
// against that group.
int tq_timeline_script_lang_lua_load_script_(tq_timeline_script *script, const char *source, size_t length)
{
    tq_timeline_script_lua *s = tq_timeline_lua_script_(script);
    s->reference = LUA_NOREF;
    s->handle_reference = LUA_NOREF;
    s->handle = nullptr;
    s->group = TQ_TIMELINE_LUA_NO_GROUP;
    s->group_key = -1;
    s->table_ref = LUA_NOREF;
    s->data = tq_timeline_lua_data_(tq_timeline_lua_state_of_(script));
    // A script loaded inside a track's load belongs to the track from its chunk on.
    tq_timeline_script_lang_lua_set_group(script, s->data->load.open > 0 ? s->data->load_group : -1);
    load_job job = {s, source, length, TQ_TIMELINE_ERR_BUG};
    int code = 0;
    // If the run does not end as done, its code replaces whatever load_body wrote.
    if (tq_timeline_lua_run_(script, TQ_TIMELINE_LUA_ENTRY_LOAD, load_body, &job, "Error loading Lua script", 0,
                             &code) != TQ_TIMELINE_LUA_RUN_DONE)
        job.result = code;
    // On a negative result, the message stored by load_body or compilable is logged once, and
    // whatever the script took is freed.
    if (job.result < 0) {
        // The one line a host author sees: which script, and the compiler's or the
        // chunk's own message (with its line).
        TQ_LOG_ERROR("%s", tq_timeline_scripting_get_lang_error_message(script->lang->registry, script->lang->index));
        release_script(s);
    }
    return job.result;
}

void tq_timeline_script_lang_lua_deinit_script(tq_timeline_script *script)
{
    // With no state left, lua_close has already freed the script's references.
    if (script->lang->state != nullptr)
        release_script(tq_timeline_lua_script_(script));
}

// Copies at most 1023 bytes per call and stops at the end or at a zero byte. Returning null with
// size 0 ends loading. A 2500-byte source is read as 1023, 1023 and 454 bytes, and then null.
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

// Collects lua_dump's pieces. A nonzero return stops the dump; status tells why.
int tq_timeline_script_lang_lua_compile_writer(lua_State *, const void *piece, size_t size, void *data)
{
    tq_timeline_lua_compile_buffer *b = (tq_timeline_lua_compile_buffer *)data;
    // The total is capped at INT32_MAX because tq_timeline_script_lang_lua_compile returns the
    // size as an int. The first test stops the sum itself from wrapping.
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
    // A zero-size piece skips memcpy, since data can still be null at that point.
    if (size > 0)
        memcpy(b->data + b->size, piece, size);
    b->size = need;
    return 0;
}

// Compiles in a separate plain state with no budget, limits or libraries, in text mode. Only the
// compiler's syntax errors store a message. On success the caller owns *out and must release it
// with free, because it came from realloc; a null out discards it.
int tq_timeline_script_lang_lua_compile(tq_timeline_script_lang *lang, const char *source, size_t length, void **out)
{
    // The reader stops at a zero byte: so does what the compiler sees.
    const size_t text = source != nullptr ? strnlen(source, length) : 0;
    // The check is given the text up to the first zero byte, which is all the reader will pass on.
    if (!compilable(lang, source, text, "lua_compile", nullptr, nullptr))
        return TQ_TIMELINE_ERR_SCRIPT;
    lua_State *T = luaL_newstate();
    if (T == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_timeline_lua_compile_reader_state reader = {source, 0, source != nullptr ? length : 0, {}};
    int status = lua_loadx(T, tq_timeline_script_lang_lua_compile_reader, &reader, "lua_compile", "t");
    if (status != 0) {
        int code = tq_timeline_lua_status_code_(status);
        if (code == TQ_TIMELINE_ERR_SCRIPT) {
            char scratch[64];
            const tq_timeline_lua_text t = tq_timeline_lua_error_text_(T, -1, scratch, sizeof(scratch));
            tq_timeline_lua_store_error_(lang, code, "%.*s", t.length, t.data);
        }
        lua_close(T);
        return code;
    }
    tq_timeline_lua_compile_buffer buffer = {0, 0, nullptr, 0};
    status = lua_dump(T, tq_timeline_script_lang_lua_compile_writer, &buffer);
    lua_close(T);
    // If lua_dump fails while the writer reports no status of its own, the failure is reported as
    // out of memory.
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

// Null when the language is disabled or deinit has run.
lua_State *tq_timeline_script_lang_lua_state(const tq_timeline_script_lang *lang)
{
    return (lua_State *)lang->state;
}

// Negative keys never name a shared group, so they are ignored.
void tq_timeline_script_lang_lua_release_group(tq_timeline_script_lang *lang, int64_t key)
{
    if (lang->state != nullptr && key >= 0)
        tq_timeline_lua_group_release_(tq_timeline_lua_data_((lua_State *)lang->state), key);
}

size_t tq_timeline_script_lang_lua_group_memory_used(const tq_timeline_script *script)
{
    if (script == nullptr || script->lang->state == nullptr)
        return 0;
    const tq_timeline_script_lua *s = (const tq_timeline_script_lua *)script;
    // A script in no group (group below 0) reports 0 bytes.
    return s->group >= 0 ? s->data->groups[s->group].used : 0;
}

int tq_timeline_script_lang_lua_set_group(tq_timeline_script *script, int64_t key)
{
    if (script == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    tq_timeline_script_lua *s = tq_timeline_lua_script_(script);
    // tq_timeline_lua_group_move_ chooses the new group slot. Every negative key is stored as -1.
    s->group = tq_timeline_lua_group_move_(s->data, s->group, key);
    s->group_key = key < 0 ? -1 : key;
    return 0;
}
