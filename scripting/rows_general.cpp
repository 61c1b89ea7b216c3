// Rows of R: logging, easing and quantisation.
#include "scripting/rows.h"

#include "scripting/lua_state.h"

namespace {

int not_yet(lua_State *L, const char *name)
{
    tq_timeline_lua_api_upvalue_(L);
    return luaL_error(L, "R.%s is not available yet: it needs the engine", name);
}

}  // namespace

int tq_timeline_lua_api_log_debug_(lua_State *L)
{
    return not_yet(L, "log_debug");
}

int tq_timeline_lua_api_log_info_(lua_State *L)
{
    return not_yet(L, "log_info");
}

int tq_timeline_lua_api_log_warning_(lua_State *L)
{
    return not_yet(L, "log_warning");
}

int tq_timeline_lua_api_log_error_(lua_State *L)
{
    return not_yet(L, "log_error");
}

int tq_timeline_lua_api_log_critical_(lua_State *L)
{
    return not_yet(L, "log_critical");
}

int tq_timeline_lua_api_interpolate_(lua_State *L)
{
    return not_yet(L, "interpolate");
}

int tq_timeline_lua_api_map_(lua_State *L)
{
    return not_yet(L, "map");
}

int tq_timeline_lua_api_unmap_(lua_State *L)
{
    return not_yet(L, "unmap");
}

int tq_timeline_lua_api_get_next_quant_beat_(lua_State *L)
{
    return not_yet(L, "next_quant_beat");
}

int tq_timeline_lua_api_lane_get_next_quant_beat_(lua_State *L)
{
    return not_yet(L, "lane_next_quant_beat");
}
