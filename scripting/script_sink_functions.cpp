// The functions a script sink gives its script, and the handle they reach the sink through.
#include <climits>

#include <lua.hpp>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "scripting/lua_bridge.h"
#include "scripting/script_sink_internal.h"
#include "scripting/scripting_internal.h"

namespace {

// Registry name of the metatable of sink handles.
constexpr const char *kHandleMeta = "tq.script_sink.handle";

// ---- Sink handles --------------------------------------------------------------------------
//
// The closures a script keeps reach the sink only through a handle, a full userdata holding
// the sink pointer. The sink clears it when it goes; when the Lua state goes first, the
// handle's finaliser clears the sink's pointer to it, so neither side touches the other's
// freed memory.

struct sink_handle {
    tq_timeline_script_sink *sink;
};

int handle_gc(lua_State *L)
{
    sink_handle *h = static_cast<sink_handle *>(lua_touserdata(L, 1));
    if (h && h->sink) {
        h->sink->handle = nullptr;
        h->sink->handle_state = nullptr;
        h->sink->handle_ref = LUA_NOREF;
        h->sink = nullptr;
    }
    return 0;
}

// Pushes the sink's handle, making it on first use. Raises only when memory runs out.
void push_handle(lua_State *L, tq_timeline_script_sink *sink)
{
    if (sink->handle) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, sink->handle_ref);
        if (lua_touserdata(L, -1) == sink->handle)
            return;
        lua_pop(L, 1);
    }
    sink_handle *h = static_cast<sink_handle *>(lua_newuserdata(L, sizeof(sink_handle)));
    h->sink = nullptr;
    if (luaL_newmetatable(L, kHandleMeta)) {
        lua_pushcfunction(L, handle_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    h->sink = sink;
    sink->handle = h;
    sink->handle_state = L;
    sink->handle_ref = ref;
}

} // namespace

// The handle is set only while its state is open (the finaliser clears it), so the state
// can be used here.
void tq_timeline_script_sink_drop_handle_(tq_timeline_script_sink *sink)
{
    if (!sink->handle)
        return;
    static_cast<sink_handle *>(sink->handle)->sink = nullptr;
    luaL_unref(static_cast<lua_State *>(sink->handle_state), LUA_REGISTRYINDEX, sink->handle_ref);
    sink->handle = nullptr;
    sink->handle_state = nullptr;
    sink->handle_ref = LUA_NOREF;
}

namespace {

// ---- The functions a script is given ------------------------------------------------------

// "it's" as the message has always read.
constexpr const char *kUpvalueBug = "A bug has been encountered, a Lua API closure is missing some of it's upvalues.";

// Upvalue k of the running closure when it is a handle of that size; NULL otherwise.
void *handle_upvalue(lua_State *L, int k, size_t size)
{
    const int index = lua_upvalueindex(k);
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != size)
        return nullptr;
    return lua_touserdata(L, index);
}

// The sink of the running closure: upvalue 1 is its script's handle, upvalue 2 the sink's.
// Raises "sink removed" once either is invalidated.
tq_timeline_script_sink *script_sink_upvalue_(lua_State *L)
{
    const auto *script =
        static_cast<const tq_timeline_lua_handle *>(handle_upvalue(L, 1, sizeof(tq_timeline_lua_handle)));
    const auto *sink = static_cast<const sink_handle *>(handle_upvalue(L, 2, sizeof(sink_handle)));
    if (!script || !sink) {
        TQ_LOG_CRITICAL("%s", kUpvalueBug);
        lua_pushstring(L, kUpvalueBug);
        lua_error(L);
    }
    if (!script->script || !sink->sink)
        luaL_error(L, "sink removed");
    return sink->sink;
}

int script_sink_lua_get_event_count_(lua_State *L)
{
    const tq_timeline_script_sink *sink = script_sink_upvalue_(L);
    lua_pushinteger(L, tq_timeline_event_heap_get_num_events(&sink->in_heap));
    return 1;
}

// Takes events out of the in heap in event order: all of them, or at most the last argument
// when it is a number.
int script_sink_lua_get_events_(lua_State *L)
{
    tq_timeline_script_sink *sink = script_sink_upvalue_(L);
    int max = INT_MAX;
    const int top = lua_gettop(L);
    if (top > 0 && lua_type(L, top) == LUA_TNUMBER) {
        const int32_t want = tq_timeline_double_to_i32(lua_tonumber(L, top));
        max = want < 0 ? 0 : want;
    }
    const int count = tq_timeline_event_heap_get_num_events(&sink->in_heap);
    const int n = count < max ? count : max;
    lua_createtable(L, n, 0);
    for (int k = 1; k <= n; ++k) {
        // The event leaves the heap only once its table is in the list: a raise on the way
        // (out of memory) leaves it where it was.
        tq_timeline_scripting_lua_push_event(L, tq_timeline_event_heap_peek(&sink->in_heap));
        lua_rawseti(L, -2, k);
        tq_timeline_event_heap_pop(&sink->in_heap, 1, nullptr);
    }
    return 1;
}

void push_clock_pair(lua_State *L, const tq_timeline_script_sink *sink, bool beats)
{
    const tq_timeline_clock *clock =
        sink->hooks.get_engine_clock ? sink->hooks.get_engine_clock(sink->hooks.user) : nullptr;
    if (!clock) {
        lua_pushnumber(L, 0);
        lua_pushnumber(L, 0);
        return;
    }
    lua_pushnumber(L, (lua_Number)(beats ? clock->beat_start : clock->time_start));
    lua_pushnumber(L, (lua_Number)(beats ? clock->beat_delta : clock->time_delta));
}

int script_sink_lua_get_engine_beat_(lua_State *L)
{
    push_clock_pair(L, script_sink_upvalue_(L), true);
    return 2;
}

int script_sink_lua_get_engine_time_(lua_State *L)
{
    push_clock_pair(L, script_sink_upvalue_(L), false);
    return 2;
}

int script_sink_lua_get_track_id_(lua_State *L)
{
    lua_pushinteger(L, script_sink_upvalue_(L)->track_id);
    return 1;
}

// One of the sink's flags, as a boolean.
template <uint8_t tq_timeline_sink::*flag>
int get_flag(lua_State *L)
{
    lua_pushboolean(L, script_sink_upvalue_(L)->base.*flag != 0);
    return 1;
}

constexpr lua_CFunction script_sink_lua_get_is_theme_ = get_flag<&tq_timeline_sink::is_theme>;
constexpr lua_CFunction script_sink_lua_get_is_percussion_ = get_flag<&tq_timeline_sink::percussion>;
constexpr lua_CFunction script_sink_lua_get_is_stinger_ = get_flag<&tq_timeline_sink::stinger>;
constexpr lua_CFunction script_sink_lua_get_is_instrument_ = get_flag<&tq_timeline_sink::instrument>;

// {[performer + 1] = {channel, ...}} over the model's instrumentation rows; a later row of
// the same performer replaces an earlier one.
int script_sink_lua_get_instrumentation_(lua_State *L)
{
    const tq_timeline_script_sink *sink = script_sink_upvalue_(L);
    const tq_timeline_track_model *model =
        sink->hooks.get_track_model ? sink->hooks.get_track_model(sink->hooks.user) : nullptr;
    const int rows = model ? tq_timeline_array_get_length(&model->instrumentation) : 0;
    lua_createtable(L, 0, rows);
    for (int r = 0; r < rows; ++r) {
        const auto *row = static_cast<const tq_timeline_track_instrumentation *>(
            tq_timeline_array_get_ptr(&model->instrumentation, r));
        const int channels = row->channels ? row->num_channels : 0;
        lua_createtable(L, channels, 0);
        for (int k = 0; k < channels; ++k) {
            lua_pushinteger(L, row->channels[k]);
            lua_rawseti(L, -2, k + 1);
        }
        // The key as a number: a performer index near the int limit must not wrap.
        lua_pushnumber(L, (lua_Number)row->performer + 1);
        lua_insert(L, -2);
        lua_rawset(L, -3);
    }
    return 1;
}

struct sink_function {
    const char *name;
    lua_CFunction func;
};

const sink_function kSinkFunctions[] = {
    {"get_event_count", script_sink_lua_get_event_count_},
    {"get_events", script_sink_lua_get_events_},
    {"get_engine_beat", script_sink_lua_get_engine_beat_},
    {"get_engine_time", script_sink_lua_get_engine_time_},
    {"get_track_id", script_sink_lua_get_track_id_},
    {"get_is_theme", script_sink_lua_get_is_theme_},
    {"get_is_percussion", script_sink_lua_get_is_percussion_},
    {"get_is_stinger", script_sink_lua_get_is_stinger_},
    {"get_is_instrument", script_sink_lua_get_is_instrument_},
    {"get_instrumentation", script_sink_lua_get_instrumentation_},
};

} // namespace

bool tq_timeline_script_sink_bind_functions_(lua_State *L, int table, tq_timeline_script_sink *sink,
                                             const tq_timeline_script *script)
{
    if (!tq_timeline_lua_push_handle_(L, script))
        return false;
    const int script_handle = lua_gettop(L);
    for (const sink_function &f : kSinkFunctions) {
        lua_pushstring(L, f.name);
        lua_pushvalue(L, script_handle);
        push_handle(L, sink);
        lua_pushcclosure(L, f.func, 2);
        lua_rawset(L, table);
    }
    lua_pop(L, 1);
    return true;
}
