// Rows of R: the track document, performers, fades, parts, bars, states and snapshots.
#include "scripting/rows.h"

#include "scripting/lua_state.h"

namespace {

int not_yet(lua_State *L, const char *name)
{
    tq_timeline_lua_api_upvalue_(L);
    return luaL_error(L, "R.%s is not available yet: it needs the engine", name);
}

}  // namespace

int tq_timeline_lua_json_parse_(lua_State *L)
{
    return not_yet(L, "json_parse");
}

int tq_timeline_lua_get_track_model_(lua_State *L)
{
    return not_yet(L, "get_track_model");
}

int tq_timeline_lua_find_performer_(lua_State *L)
{
    return not_yet(L, "find_performer");
}

int tq_timeline_lua_find_performer_by_id_(lua_State *L)
{
    return not_yet(L, "find_performer_by_id");
}

int tq_timeline_lua_track_fade_(lua_State *L)
{
    return not_yet(L, "track_fade");
}

int tq_timeline_lua_theme_fade_(lua_State *L)
{
    return not_yet(L, "theme_fade");
}

int tq_timeline_lua_get_default_scale_name_(lua_State *L)
{
    return not_yet(L, "get_default_scale_name");
}

int tq_timeline_lua_get_num_parts_(lua_State *L)
{
    return not_yet(L, "get_num_parts");
}

int tq_timeline_lua_get_part_name_(lua_State *L)
{
    return not_yet(L, "get_part_name");
}

int tq_timeline_lua_get_part_offset_(lua_State *L)
{
    return not_yet(L, "get_part_offset");
}

int tq_timeline_lua_get_part_duration_(lua_State *L)
{
    return not_yet(L, "get_part_duration");
}

int tq_timeline_lua_get_current_part_(lua_State *L)
{
    return not_yet(L, "get_current_part");
}

int tq_timeline_lua_get_num_bars_(lua_State *L)
{
    return not_yet(L, "get_num_bars");
}

int tq_timeline_lua_get_bar_offset_(lua_State *L)
{
    return not_yet(L, "get_bar_offset");
}

int tq_timeline_lua_get_bar_duration_(lua_State *L)
{
    return not_yet(L, "get_bar_duration");
}

int tq_timeline_lua_get_current_bar_(lua_State *L)
{
    return not_yet(L, "get_current_bar");
}

int tq_timeline_lua_get_num_states_(lua_State *L)
{
    return not_yet(L, "get_num_states");
}

int tq_timeline_lua_find_state_(lua_State *L)
{
    return not_yet(L, "find_state");
}

int tq_timeline_lua_set_state_(lua_State *L)
{
    return not_yet(L, "set_state");
}

int tq_timeline_lua_get_num_snapshots_(lua_State *L)
{
    return not_yet(L, "get_num_snapshots");
}

int tq_timeline_lua_find_snapshot_(lua_State *L)
{
    return not_yet(L, "find_snapshot");
}

int tq_timeline_lua_set_snapshot_(lua_State *L)
{
    return not_yet(L, "set_snapshot");
}
