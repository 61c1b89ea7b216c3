// Rows of R: parameters of the engine, tracks, lanes, sinks and audio units, and event push.
#include "scripting/rows.h"

#include "scripting/lua_state.h"

namespace {

int not_yet(lua_State *L, const char *name)
{
    tq_timeline_lua_api_upvalue_(L);
    return luaL_error(L, "R.%s is not available yet: it needs the engine", name);
}

}  // namespace

int tq_timeline_lua_api_get_engine_param_(lua_State *L)
{
    return not_yet(L, "get_engine_param");
}

int tq_timeline_lua_api_set_engine_param_(lua_State *L)
{
    return not_yet(L, "set_engine_param");
}

int tq_timeline_lua_api_get_track_param_(lua_State *L)
{
    return not_yet(L, "get_track_param");
}

int tq_timeline_lua_api_set_track_param_(lua_State *L)
{
    return not_yet(L, "set_track_param");
}

int tq_timeline_lua_api_get_sink_param_(lua_State *L)
{
    return not_yet(L, "get_sink_param");
}

int tq_timeline_lua_api_set_sink_param_(lua_State *L)
{
    return not_yet(L, "set_sink_param");
}

int tq_timeline_lua_api_get_lane_param_(lua_State *L)
{
    return not_yet(L, "get_lane_param");
}

int tq_timeline_lua_api_set_lane_param_(lua_State *L)
{
    return not_yet(L, "set_lane_param");
}

int tq_timeline_lua_api_get_audio_param_(lua_State *L)
{
    return not_yet(L, "get_audio_param");
}

int tq_timeline_lua_api_set_audio_param_(lua_State *L)
{
    return not_yet(L, "set_audio_param");
}

int tq_timeline_lua_api_get_audio_channel_param_(lua_State *L)
{
    return not_yet(L, "get_audio_channel_param");
}

int tq_timeline_lua_api_set_audio_channel_param_(lua_State *L)
{
    return not_yet(L, "set_audio_channel_param");
}

int tq_timeline_lua_api_get_audio_channel_plugin_param_(lua_State *L)
{
    return not_yet(L, "get_audio_plugin_param");
}

int tq_timeline_lua_api_set_audio_channel_plugin_param_(lua_State *L)
{
    return not_yet(L, "set_audio_plugin_param");
}

int tq_timeline_lua_api_push_event_(lua_State *L)
{
    return not_yet(L, "push_event");
}
