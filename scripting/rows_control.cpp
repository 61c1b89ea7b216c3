// Rows of R: stingers, lanes, resets, scheduled script calls and controls.
#include "scripting/rows.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "scripting/engine_access_control.h"
#include "scripting/lua_state.h"
#include "scripting/rows_common.h"
#include "timeline/context.h"
#include "timeline/osc.h"

namespace {

// The most values a scheduled call carries; later elements of the argument table are ignored.
constexpr int kCallValues = 16;
// The transport lanes that come before the performers' lanes in every track context.
constexpr int kTransportLanes = 8;

// The engine layer's table; set once before any engine exists, read on the control side.
std::atomic<const tq_timeline_script_control_access *> g_access{nullptr};

// The engine of the row's script and the engine layer's table; raises when the table is
// missing (a program that links scripting without the engine).
tembric_engine *engine_of(lua_State *L, const tq_timeline_script_control_access **access, const char *row)
{
    tq_timeline_script *script = tq_timeline_lua_api_upvalue_(L);
    *access = g_access.load(std::memory_order_acquire);
    if (!*access)
        luaL_error(L, "R.%s is not available yet: it needs the engine", row);
    return script->lang->registry->owner;
}

// The argument readers every row shares.
constexpr auto check_i32 = tq_timeline_lua_api_check_int32_;
constexpr auto check_i64 = tq_timeline_lua_api_check_int64_;

// Reads the track id at arg and resolves it, raising "Invalid track ID: %d" when no track has it.
tq_timeline_context *check_track(lua_State *L, const tq_timeline_script_control_access *access, tembric_engine *engine,
                                 int arg, int32_t *id)
{
    *id = check_i32(L, arg);
    tq_timeline_context *context = access->track_context(engine, *id);
    if (!context)
        luaL_error(L, "Invalid track ID: %d", *id);
    return context;
}

// A count of the context of the track whose id is argument 1.
int push_context_count(lua_State *L, const char *row, int (*count)(const tq_timeline_context *))
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, row);
    int32_t id = 0;
    lua_pushnumber(L, count(check_track(L, access, engine, 1, &id)));
    return 1;
}

} // namespace

void tq_timeline_script_set_control_access_(const tq_timeline_script_control_access *access)
{
    g_access.store(access, std::memory_order_release);
}

int tq_timeline_lua_api_stinger_start_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "stinger_start");
    const int32_t id = check_i32(L, 1);
    const int32_t stinger = check_i32(L, 2);
    const int64_t time = check_i64(L, 3);
    int mode = 0;
    const int top = lua_gettop(L);
    if (top >= 4) {
        if (lua_type(L, top) == LUA_TSTRING) {
            const char *name = lua_tostring(L, top);
            mode = strcmp(name, "ignore") == 0 ? 1 : strcmp(name, "stop") == 0 ? 2 : 0;
        } else {
            mode = check_i32(L, 4);
        }
    }
    const int r = access->stinger_start(engine, id, stinger, time, mode);
    if (r < 0)
        return luaL_error(L, "Track id %d, stinger %d failed: %s", id, stinger, tq_timeline_string_err(r));
    return 0;
}

int tq_timeline_lua_api_get_num_stingers_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "get_num_stingers");
    const int32_t id = check_i32(L, 1);
    const int n = access->get_num_stingers(engine, id);
    if (n < 0)
        return luaL_error(L, "Invalid track ID: %d", id);
    lua_pushnumber(L, n);
    return 1;
}

int tq_timeline_lua_api_get_stinger_pickup_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "get_stinger_pickup");
    const int32_t id = check_i32(L, 1);
    const int32_t stinger = check_i32(L, 2);
    const int n = access->get_num_stingers(engine, id);
    if (n < 0)
        return luaL_error(L, "Invalid track ID: %d", id);
    if (stinger < 0 || stinger >= n)
        return luaL_error(L, "Invalid stinger index: %d", stinger);
    const int64_t pickup = access->get_stinger_pickup(engine, id, stinger);
    if (pickup < 0)
        return luaL_error(L, "Unable to get pickup offset: %s", tq_timeline_string_err((int)pickup));
    lua_pushnumber(L, (lua_Number)pickup);
    return 1;
}

int tq_timeline_lua_api_get_num_stinger_lanes_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "get_num_stinger_lanes");
    int32_t id = 0;
    tq_timeline_context *context = check_track(L, access, engine, 1, &id);
    const int first = access->track_first_stinger(engine, id);
    const int lanes = tq_timeline_context_get_num_lanes(context);
    const int n = first < 0 ? 0 : lanes - kTransportLanes - first;
    lua_pushnumber(L, n < 0 ? 0 : n);
    return 1;
}

int tq_timeline_lua_api_get_num_lanes_(lua_State *L)
{
    return push_context_count(L, "get_num_lanes", tq_timeline_context_get_num_lanes);
}

int tq_timeline_lua_api_get_num_sinks_(lua_State *L)
{
    return push_context_count(L, "get_num_sinks", tq_timeline_context_get_num_sinks);
}

int tq_timeline_lua_api_reset_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "reset");
    access->reset(engine);
    return 0;
}

int tq_timeline_lua_api_reset_track_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "reset_track");
    const int32_t id = check_i32(L, 1);
    if (access->reset_track(engine, id) < 0)
        return luaL_error(L, "Invalid track ID: %d", id);
    return 0;
}

int tq_timeline_lua_api_call_script_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "call_script_function");
    const int expected_top = lua_gettop(L);
    int32_t id = 0;
    check_track(L, access, engine, 1, &id);
    size_t script_len = 0, function_len = 0;
    const char *script_name = luaL_checklstring(L, 2, &script_len);
    const char *function = luaL_checklstring(L, 3, &function_len);
    const int64_t quantum = check_i64(L, 4);
    luaL_checktype(L, 5, LUA_TTABLE);
    // A cut name would call some other function when the call comes due.
    if (function_len >= TQ_TIMELINE_SCRIPT_CALL_FUNCTION_SIZE || strlen(function) != function_len) {
        char cut[72]; // the name as far as the message shows it: a long one costs no more
        snprintf(cut, sizeof cut, "%.64s", function);
        return luaL_error(L, "Function name too long or not text: %s", cut);
    }
    if (script_len > INT32_MAX)
        return luaL_error(L, "Script name too long");
    const int args = lua_gettop(L);

    char tags[kCallValues + 2] = {','};
    tq_timeline_osc_value values[kCallValues] = {};
    int n = (int)lua_objlen(L, args);
    if (n > kCallValues)
        n = kCallValues;
    int count = 0;
    for (int k = 1; k <= n; ++k) {
        lua_rawgeti(L, args, k);
        switch (lua_type(L, -1)) {
        case LUA_TNIL: tags[1 + count++] = 'N'; break;
        case LUA_TBOOLEAN: tags[1 + count++] = lua_toboolean(L, -1) ? 'T' : 'F'; break;
        case LUA_TNUMBER:
            values[count].d = (double)lua_tonumber(L, -1);
            tags[1 + count++] = 'd';
            break;
        case LUA_TSTRING: {
            size_t len = 0;
            const char *s = lua_tolstring(L, -1, &len);
            // The string stays alive: the table holds it until the row returns.
            values[count].s.data = s;
            values[count].s.len = len > INT32_MAX ? INT32_MAX : (int32_t)len;
            tags[1 + count++] = 's';
            break;
        }
        default: break;
        }
        lua_pop(L, 1);
    }

    const int script_id = access->track_script_id(engine, id, script_name, (int)script_len);
    uint8_t message[TQ_TIMELINE_SCRIPT_CALL_MESSAGE_SIZE];
    int encoded_count = 0;
    const int size =
        tq_timeline_osc_message_encode(message, (int)sizeof message, "/", 1, tags, 1 + count, values, &encoded_count);
    if (size < 1)
        return luaL_error(L, "Error encoding OSC data: %s (%d)", tq_timeline_string_err(size), size);
    const int r =
        access->schedule_call(engine, script_name, (int)script_len, script_id, id, function, quantum, message, size);
    if (r < 0)
        return luaL_error(L, "Error storing the call: %s (%d)", tq_timeline_string_err(r), r);
    if (lua_gettop(L) != expected_top)
        TQ_LOG_CRITICAL("lua top %d, expected %d", lua_gettop(L), expected_top);
    return 0;
}

int tq_timeline_lua_lane_jump_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "lane_jump");
    int32_t id = 0;
    tq_timeline_context *context = check_track(L, access, engine, 1, &id);
    const int32_t lane = check_i32(L, 2);
    const int64_t from = check_i64(L, 3);
    const int64_t to = check_i64(L, 4);
    if (tq_timeline_context_lane_jump(context, lane, from, to) < 0)
        return luaL_error(L, "Invalid lane index: %d", lane);
    return 0;
}

int tq_timeline_lua_get_num_controls_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "get_num_controls");
    int32_t id = 0;
    check_track(L, access, engine, 1, &id);
    lua_pushnumber(L, access->get_num_controls(engine, id));
    return 1;
}

int tq_timeline_lua_get_control_value_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "get_control_value");
    int32_t id = 0;
    check_track(L, access, engine, 1, &id);
    const int32_t index = check_i32(L, 2);
    lua_pushnumber(L, access->get_control_value(engine, id, index));
    return 1;
}

int tq_timeline_lua_set_control_value_(lua_State *L)
{
    const tq_timeline_script_control_access *access = nullptr;
    tembric_engine *engine = engine_of(L, &access, "set_control_value");
    int32_t id = 0;
    check_track(L, access, engine, 1, &id);
    const int32_t index = check_i32(L, 2);
    const double value = (double)luaL_checknumber(L, 3);
    access->set_control_value(engine, id, index, value);
    return 0;
}
