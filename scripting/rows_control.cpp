// Rows of R: stingers, lanes, resets, scheduled script calls and controls.
#include "scripting/rows.h"

#include <cstdint>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "scripting/rows_common.h"
#include "scripting/scripting_internal.h"
#include "timeline/context.h"
#include "timeline/osc.h"

namespace {

using access = tq_timeline_script_engine_access;

// A count of the context of the track whose id is argument 1.
int push_context_count(lua_State *L, int (*count)(const tq_timeline_context *))
{
    lua_pushnumber(L, count(tq_timeline_lua_api_check_context_(L, tq_timeline_lua_api_check_int32_(L, 1))));
    return 1;
}

// The values of the argument table at index (at most TQ_TIMELINE_SCRIPT_CALL_VALUES, in list
// order; values of other types are left out): their typetag letters and slots. Strings point
// into the table, which holds them until the row returns. The number stored.
int call_values(lua_State *L, int index, char *tags, tq_timeline_osc_value *values)
{
    int n = (int)lua_objlen(L, index);
    if (n > TQ_TIMELINE_SCRIPT_CALL_VALUES)
        n = TQ_TIMELINE_SCRIPT_CALL_VALUES;
    int count = 0;
    for (int k = 1; k <= n; ++k) {
        lua_rawgeti(L, index, k);
        switch (lua_type(L, -1)) {
        case LUA_TNIL: tags[count++] = 'N'; break;
        case LUA_TBOOLEAN: tags[count++] = lua_toboolean(L, -1) ? 'T' : 'F'; break;
        case LUA_TNUMBER:
            values[count].d = (double)lua_tonumber(L, -1);
            tags[count++] = 'd';
            break;
        case LUA_TSTRING: {
            size_t len = 0;
            values[count].s.data = lua_tolstring(L, -1, &len);
            tq_timeline_lua_charge_(L, (int64_t)len); // the encoder reads it whole
            values[count].s.len = len > INT32_MAX ? INT32_MAX : (int32_t)len;
            tags[count++] = 's';
            break;
        }
        default: break;
        }
        lua_pop(L, 1);
    }
    return count;
}

} // namespace

int tq_timeline_lua_api_stinger_start_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    const int32_t stinger = tq_timeline_lua_api_check_int32_(L, 2);
    const int64_t time = tq_timeline_lua_api_check_int64_(L, 3);
    int mode = 0;
    const int top = lua_gettop(L);
    if (top >= 4) {
        if (lua_type(L, top) == LUA_TSTRING) {
            const char *name = lua_tostring(L, top);
            mode = strcmp(name, "ignore") == 0 ? 1 : strcmp(name, "stop") == 0 ? 2 : 0;
        } else {
            mode = tq_timeline_lua_api_check_int32_(L, 4);
        }
    }
    tembric_engine *engine = nullptr;
    const int r = tq_timeline_lua_api_reach_(L, &access::stinger_start, &engine)(engine, id, stinger, time, mode);
    if (r < 0)
        return luaL_error(L, "Track id %d, stinger %d failed: %s", id, stinger, tq_timeline_string_err(r));
    return 0;
}

int tq_timeline_lua_api_get_num_stingers_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    tembric_engine *engine = nullptr;
    const int n = tq_timeline_lua_api_reach_(L, &access::get_num_stingers, &engine)(engine, id);
    if (n < 0)
        return luaL_error(L, "Invalid track ID: %d", id);
    lua_pushnumber(L, n);
    return 1;
}

int tq_timeline_lua_api_get_stinger_pickup_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    const int32_t stinger = tq_timeline_lua_api_check_int32_(L, 2);
    tembric_engine *engine = nullptr;
    const int n = tq_timeline_lua_api_reach_(L, &access::get_num_stingers, &engine)(engine, id);
    if (n < 0)
        return luaL_error(L, "Invalid track ID: %d", id);
    if (stinger < 0 || stinger >= n)
        return luaL_error(L, "Invalid stinger index: %d", stinger);
    const int64_t pickup = tq_timeline_lua_api_reach_(L, &access::get_stinger_pickup, &engine)(engine, id, stinger);
    if (pickup < 0)
        return luaL_error(L, "Unable to get pickup offset: %s", tq_timeline_string_err((int)pickup));
    lua_pushnumber(L, (lua_Number)pickup);
    return 1;
}

int tq_timeline_lua_api_get_num_stinger_lanes_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    const tq_timeline_track *track = tq_timeline_lua_api_check_track_(L, id);
    const int first = tq_timeline_lua_api_reach_(L, &access::track_first_stinger)(track);
    const int lanes = tq_timeline_context_get_num_lanes(tq_timeline_lua_api_check_context_(L, id));
    const int n = first < 0 ? 0 : lanes - TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES - first;
    lua_pushnumber(L, n < 0 ? 0 : n);
    return 1;
}

int tq_timeline_lua_api_get_num_lanes_(lua_State *L)
{
    return push_context_count(L, tq_timeline_context_get_num_lanes);
}

int tq_timeline_lua_api_get_num_sinks_(lua_State *L)
{
    return push_context_count(L, tq_timeline_context_get_num_sinks);
}

int tq_timeline_lua_api_reset_(lua_State *L)
{
    tembric_engine *engine = nullptr;
    tq_timeline_lua_api_reach_(L, &access::reset, &engine)(engine);
    return 0;
}

int tq_timeline_lua_api_reset_track_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    tembric_engine *engine = nullptr;
    if (tq_timeline_lua_api_reach_(L, &access::reset_track, &engine)(engine, id) < 0)
        return luaL_error(L, "Invalid track ID: %d", id);
    return 0;
}

int tq_timeline_lua_api_call_script_(lua_State *L)
{
    const int expected_top = lua_gettop(L);
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    const tq_timeline_track *track = tq_timeline_lua_api_check_track_(L, id);
    size_t script_len = 0, function_len = 0;
    const char *script_name = luaL_checklstring(L, 2, &script_len);
    const char *function = luaL_checklstring(L, 3, &function_len);
    const int64_t quantum = tq_timeline_lua_api_check_int64_(L, 4);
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

    char tags[TQ_TIMELINE_SCRIPT_CALL_VALUES + 2] = {','};
    tq_timeline_osc_value values[TQ_TIMELINE_SCRIPT_CALL_VALUES] = {};
    const int count = call_values(L, args, tags + 1, values);

    const int script_id = tq_timeline_lua_api_reach_(L, &access::track_script_id)(track, script_name, (int)script_len);
    uint8_t message[TQ_TIMELINE_SCRIPT_CALL_MESSAGE_SIZE];
    int encoded_count = 0;
    const int size =
        tq_timeline_osc_message_encode(message, (int)sizeof message, "/", 1, tags, 1 + count, values, &encoded_count);
    if (size < 1)
        return luaL_error(L, "Error encoding OSC data: %s (%d)", tq_timeline_string_err(size), size);
    tembric_engine *engine = nullptr;
    const int r = tq_timeline_lua_api_reach_(L, &access::schedule_call, &engine)(
        engine, script_name, (int)script_len, script_id, id, function, quantum, message, size);
    if (r == TQ_TIMELINE_ERR_FULL)
        return luaL_error(L, "Error storing the call: too many calls wait (script '%.64s'%s)", script_name,
                          script_id < 0 ? ", which the track did not load" : "");
    if (r < 0)
        return luaL_error(L, "Error storing the call: %s (%d)", tq_timeline_string_err(r), r);
    if (lua_gettop(L) != expected_top)
        TQ_LOG_CRITICAL("lua top %d, expected %d", lua_gettop(L), expected_top);
    return 0;
}

int tq_timeline_lua_lane_jump_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    tq_timeline_context *context = tq_timeline_lua_api_check_context_(L, id);
    const int32_t lane = tq_timeline_lua_api_check_int32_(L, 2);
    const int64_t from = tq_timeline_lua_api_check_int64_(L, 3);
    const int64_t to = tq_timeline_lua_api_check_int64_(L, 4);
    if (tq_timeline_context_lane_jump(context, lane, from, to) < 0)
        return luaL_error(L, "Invalid lane index: %d", lane);
    return 0;
}

int tq_timeline_lua_get_num_controls_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    tq_timeline_lua_api_check_track_(L, id);
    tembric_engine *engine = nullptr;
    auto get_num_controls = tq_timeline_lua_api_reach_(L, &access::get_num_controls, &engine);
    lua_pushnumber(L, get_num_controls(engine, id));
    return 1;
}

int tq_timeline_lua_get_control_value_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    tq_timeline_lua_api_check_track_(L, id);
    tembric_engine *engine = nullptr;
    auto get_control_value = tq_timeline_lua_api_reach_(L, &access::get_control_value, &engine);
    const int32_t index = tq_timeline_lua_api_check_int32_(L, 2);
    lua_pushnumber(L, get_control_value(engine, id, index));
    return 1;
}

int tq_timeline_lua_set_control_value_(lua_State *L)
{
    const int32_t id = tq_timeline_lua_api_check_int32_(L, 1);
    tq_timeline_lua_api_check_track_(L, id);
    tembric_engine *engine = nullptr;
    auto set_control_value = tq_timeline_lua_api_reach_(L, &access::set_control_value, &engine);
    const int32_t index = tq_timeline_lua_api_check_int32_(L, 2);
    const double value = (double)luaL_checknumber(L, 3);
    set_control_value(engine, id, index, value);
    return 0;
}
