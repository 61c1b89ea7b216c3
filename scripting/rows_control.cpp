// Rows of R: stingers, lanes, resets, scheduled script calls and controls.
#include "scripting/rows.h"

#include "scripting/lua_state.h"

namespace {

int not_yet(lua_State *L, const char *name)
{
    tq_timeline_lua_api_upvalue_(L);
    return luaL_error(L, "R.%s is not available yet: it needs the engine", name);
}

}  // namespace

int tq_timeline_lua_api_stinger_start_(lua_State *L)
{
    return not_yet(L, "stinger_start");
}

int tq_timeline_lua_api_get_num_stingers_(lua_State *L)
{
    return not_yet(L, "get_num_stingers");
}

int tq_timeline_lua_api_get_stinger_pickup_(lua_State *L)
{
    return not_yet(L, "get_stinger_pickup");
}

int tq_timeline_lua_api_get_num_stinger_lanes_(lua_State *L)
{
    return not_yet(L, "get_num_stinger_lanes");
}

int tq_timeline_lua_api_get_num_lanes_(lua_State *L)
{
    return not_yet(L, "get_num_lanes");
}

int tq_timeline_lua_api_get_num_sinks_(lua_State *L)
{
    return not_yet(L, "get_num_sinks");
}

int tq_timeline_lua_api_reset_(lua_State *L)
{
    return not_yet(L, "reset");
}

int tq_timeline_lua_api_reset_track_(lua_State *L)
{
    return not_yet(L, "reset_track");
}

int tq_timeline_lua_api_call_script_(lua_State *L)
{
    return not_yet(L, "call_script_function");
}

int tq_timeline_lua_lane_jump_(lua_State *L)
{
    return not_yet(L, "lane_jump");
}

int tq_timeline_lua_get_num_controls_(lua_State *L)
{
    return not_yet(L, "get_num_controls");
}

int tq_timeline_lua_get_control_value_(lua_State *L)
{
    return not_yet(L, "get_control_value");
}

int tq_timeline_lua_set_control_value_(lua_State *L)
{
    return not_yet(L, "set_control_value");
}
