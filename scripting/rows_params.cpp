// Rows of R: parameters of the engine, tracks, lanes, sinks and audio units, and event push.
#include "scripting/rows.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/channel.h"
#include "audio/unit.h"
#include "foundation/status.h"
#include "scripting/lua_bridge.h"
#include "scripting/rows_common.h"
#include "scripting/scripting_internal.h"
#include "timeline/lane.h"
#include "timeline/sink.h"

namespace {

#define PARAM_TEXT_SIZE 1024

// Track parameters that choose which host files the asset loader opens: the host's alone.
const char *const k_host_only_track_params[] = {"disk_streaming", "asset_base_path"};
// Engine parameters whose descriptor range a script may not leave (the engine's own setter
// trusts its host).
const char *const k_ranged_engine_params[] = {"sample_rate", "block_size", "lookahead"};

bool in_list(const char *name, const char *const *list, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (std::strcmp(name, list[k]) == 0)
            return true;
    return false;
}

int find_param(lua_State *L, tq_timeline_component *c, const char *name)
{
    int i = c ? tq_timeline_component_find_param(c, name, PARAM_TEXT_SIZE) : -1;
    if (i < 0) {
        char cut[PARAM_TEXT_SIZE + 8]; // no name is longer: a longer one costs no more
        snprintf(cut, sizeof cut, "%.*s", PARAM_TEXT_SIZE, name);
        luaL_error(L, "Parameter not found: \"%s\"", cut);
    }
    return i;
}

int raise_status(lua_State *L, const char *name, int status)
{
    char cut[PARAM_TEXT_SIZE + 8];
    snprintf(cut, sizeof cut, "%.*s", PARAM_TEXT_SIZE, name);
    return luaL_error(L, "Parameter \"%s\" returned an error: %s", cut, tq_timeline_string_err(status));
}

int get_component_param_(lua_State *L, tq_timeline_component *c, const char *name)
{
    int i = find_param(L, c, name);
    int status = 0;
    switch (tq_timeline_component_get_param_type(c, i)) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        bool v = false;
        status = tq_timeline_component_get_param_bool(c, i, &v);
        if (status >= 0)
            lua_pushboolean(L, v);
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        int64_t v = 0;
        status = tq_timeline_component_get_param_int(c, i, &v);
        if (status >= 0)
            lua_pushnumber(L, static_cast<lua_Number>(v));
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        double v = 0;
        status = tq_timeline_component_get_param_float(c, i, &v);
        if (status >= 0)
            lua_pushnumber(L, v);
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_STRING: {
        char text[PARAM_TEXT_SIZE];
        text[0] = '\0';
        status = tq_timeline_component_get_param_string(c, i, text, sizeof text);
        // The getter reports the full length, which may exceed what the buffer holds.
        if (status >= 0)
            lua_pushlstring(L, text, strnlen(text, sizeof text - 1));
        break;
    }
    case TQ_TIMELINE_PARAM_TYPE_TRIG: return luaL_error(L, "Invalid parameter operation: get value for trig");
    default: return luaL_error(L, "You might have found a bug!");
    }
    if (status < 0)
        return raise_status(L, name, status);
    return 1;
}

// Whether the value at index lies within parameter i's descriptor range; values that are
// no number pass, for the setter's own conversion to judge.
bool within_range(lua_State *L, tq_timeline_component *c, int i, int index)
{
    tq_timeline_param_info info;
    if (tq_timeline_component_get_param_info(c, i, &info) < 0)
        return true;
    double v;
    int type = lua_type(L, index);
    if (type == LUA_TNUMBER) {
        v = lua_tonumber(L, index);
    } else if (type == LUA_TBOOLEAN) {
        v = lua_toboolean(L, index) ? 1.0 : 0.0;
    } else if (type == LUA_TSTRING) {
        const char *text = lua_tostring(L, index);
        char *end = nullptr;
        v = std::strtod(text, &end);
        if (end == text)
            return true;
    } else {
        return true;
    }
    if (std::isnan(v))
        return false;
    if (info.type == TQ_TIMELINE_PARAM_TYPE_INT) {
        v = std::trunc(v);
        return v >= static_cast<double>(info.value.i.min) && v <= static_cast<double>(info.value.i.max);
    }
    if (info.type == TQ_TIMELINE_PARAM_TYPE_FLOAT)
        return v >= info.value.f.min && v <= info.value.f.max;
    return true;
}

// The value is the row's last argument, at index value_arg.
int set_component_param_(lua_State *L, tq_timeline_component *c, const char *name, int value_arg)
{
    int i = find_param(L, c, name);
    int status;
    switch (lua_type(L, value_arg)) {
    case LUA_TSTRING: {
        size_t length = 0;
        const char *text = lua_tolstring(L, value_arg, &length);
        status = tq_timeline_component_set_param_string(
            c, i, text, static_cast<int>(length < PARAM_TEXT_SIZE ? length : PARAM_TEXT_SIZE));
        break;
    }
    case LUA_TNUMBER: status = tq_timeline_component_set_param_float(c, i, lua_tonumber(L, value_arg)); break;
    case LUA_TBOOLEAN: status = tq_timeline_component_set_param_bool(c, i, lua_toboolean(L, value_arg) != 0); break;
    default: return luaL_error(L, "Invalid parameter type: %s", luaL_typename(L, value_arg));
    }
    if (status < 0)
        return raise_status(L, name, status);
    return 0;
}

// The value argument must be present (nil counts); it is read at its own index, never past
// the frame.
void check_value(lua_State *L, int arg)
{
    luaL_checkany(L, arg);
}

using access = tq_timeline_script_engine_access;

tq_timeline_component *engine_component(lua_State *L)
{
    tembric_engine *engine = nullptr;
    return tq_timeline_lua_api_reach_(L, &access::engine_component, &engine)(engine);
}

tq_timeline_component *track_component(lua_State *L, tq_timeline_track *track)
{
    return tq_timeline_lua_api_reach_(L, &access::track_component)(track);
}

// The audio context of the track the id names (raises "Invalid track ID" when none).
tq_audio_context *track_audio(lua_State *L, int id)
{
    tq_timeline_track *track = tq_timeline_lua_api_check_track_(L, id);
    return tq_timeline_lua_api_reach_(L, &access::track_audio_context)(track);
}

tq_timeline_component *sink_component(lua_State *L, int id, int index)
{
    tq_timeline_sink *sink = tq_timeline_context_get_sink(tq_timeline_lua_api_check_context_(L, id), index);
    if (!sink)
        luaL_error(L, "Invalid sink index: %d", index);
    return &sink->component;
}

tq_timeline_component *lane_component(lua_State *L, int id, int index)
{
    tq_timeline_lane *lane = tq_timeline_context_get_lane(tq_timeline_lua_api_check_context_(L, id), index);
    if (!lane)
        luaL_error(L, "Invalid lane index: %d", index);
    return &lane->component;
}

tq_audio_channel *channel_of(lua_State *L, int id, int index, bool master_for_negative)
{
    tq_audio_context *audio = track_audio(L, id);
    tq_audio_channel *channel = nullptr;
    if (audio)
        channel = index < 0 && master_for_negative ? &audio->master : tq_audio_context_get_channel(audio, index);
    if (!channel)
        luaL_error(L, "Channel not found: %d", index);
    return channel;
}

tq_timeline_component *plugin_component(lua_State *L, int id, int channel_index, int plugin_index)
{
    tq_audio_channel *channel = channel_of(L, id, channel_index, false);
    if (plugin_index < 0 || plugin_index >= channel->plugin_count || !channel->plugins ||
        !channel->plugins[plugin_index])
        luaL_error(L, "Plugin not found: %d", plugin_index);
    return &channel->plugins[plugin_index]->unit.component;
}

} // namespace

int tq_timeline_lua_api_get_engine_param_(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    return get_component_param_(L, engine_component(L), name);
}

int tq_timeline_lua_api_set_engine_param_(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    check_value(L, 2);
    tq_timeline_component *c = engine_component(L);
    int i = find_param(L, c, name);
    if (in_list(name, k_ranged_engine_params, sizeof k_ranged_engine_params / sizeof *k_ranged_engine_params) &&
        !within_range(L, c, i, 2))
        return raise_status(L, name, TQ_TIMELINE_ERR_INVALID_VALUE);
    return set_component_param_(L, c, name, 2);
}

int tq_timeline_lua_api_get_track_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    const char *name = luaL_checkstring(L, 2);
    tq_timeline_track *track = tq_timeline_lua_api_check_track_(L, id);
    return get_component_param_(L, track_component(L, track), name);
}

int tq_timeline_lua_api_set_track_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    const char *name = luaL_checkstring(L, 2);
    check_value(L, 3);
    tq_timeline_track *track = tq_timeline_lua_api_check_track_(L, id);
    tq_timeline_component *c = track_component(L, track);
    find_param(L, c, name);
    if (in_list(name, k_host_only_track_params, sizeof k_host_only_track_params / sizeof *k_host_only_track_params))
        return raise_status(L, name, TQ_TIMELINE_ERR_UNSUPPORTED);
    return set_component_param_(L, c, name, 3);
}

int tq_timeline_lua_api_get_sink_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int index = tq_timeline_lua_api_check_int32_(L, 2);
    const char *name = luaL_checkstring(L, 3);
    return get_component_param_(L, sink_component(L, id, index), name);
}

int tq_timeline_lua_api_set_sink_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int index = tq_timeline_lua_api_check_int32_(L, 2);
    const char *name = luaL_checkstring(L, 3);
    check_value(L, 4);
    return set_component_param_(L, sink_component(L, id, index), name, 4);
}

int tq_timeline_lua_api_get_lane_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int index = tq_timeline_lua_api_check_int32_(L, 2);
    const char *name = luaL_checkstring(L, 3);
    return get_component_param_(L, lane_component(L, id, index), name);
}

int tq_timeline_lua_api_set_lane_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int index = tq_timeline_lua_api_check_int32_(L, 2);
    const char *name = luaL_checkstring(L, 3);
    check_value(L, 4);
    return set_component_param_(L, lane_component(L, id, index), name, 4);
}

int tq_timeline_lua_api_get_audio_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    const char *name = luaL_checkstring(L, 2);
    return get_component_param_(L, &track_audio(L, id)->component, name);
}

int tq_timeline_lua_api_set_audio_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    const char *name = luaL_checkstring(L, 2);
    check_value(L, 3);
    return set_component_param_(L, &track_audio(L, id)->component, name, 3);
}

int tq_timeline_lua_api_get_audio_channel_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int index = tq_timeline_lua_api_check_int32_(L, 2);
    const char *name = luaL_checkstring(L, 3);
    return get_component_param_(L, &channel_of(L, id, index, false)->unit.component, name);
}

int tq_timeline_lua_api_set_audio_channel_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int index = tq_timeline_lua_api_check_int32_(L, 2);
    const char *name = luaL_checkstring(L, 3);
    check_value(L, 4);
    return set_component_param_(L, &channel_of(L, id, index, true)->unit.component, name, 4);
}

int tq_timeline_lua_api_get_audio_channel_plugin_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int channel = tq_timeline_lua_api_check_int32_(L, 2);
    int plugin = tq_timeline_lua_api_check_int32_(L, 3);
    const char *name = luaL_checkstring(L, 4);
    return get_component_param_(L, plugin_component(L, id, channel, plugin), name);
}

int tq_timeline_lua_api_set_audio_channel_plugin_param_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int channel = tq_timeline_lua_api_check_int32_(L, 2);
    int plugin = tq_timeline_lua_api_check_int32_(L, 3);
    const char *name = luaL_checkstring(L, 4);
    check_value(L, 5);
    return set_component_param_(L, plugin_component(L, id, channel, plugin), name, 5);
}

int tq_timeline_lua_api_push_event_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int64_t time = tq_timeline_lua_api_check_int64_(L, 2);
    size_t length = 0;
    const uint8_t *bytes = tq_timeline_scripting_lua_to_blob(L, 3, &length);
    if (!bytes && !luaL_checkudata(L, 3, TQ_TIMELINE_LUA_BLOB_META))
        return 0;
    if (length > INT32_MAX)
        return luaL_error(L, "Could not push event (%d): %s", TQ_TIMELINE_ERR_OVERFLOW,
                          tq_timeline_string_err(TQ_TIMELINE_ERR_OVERFLOW));
    tembric_engine *engine = nullptr;
    auto push = tq_timeline_lua_api_reach_(L, &access::event_push, &engine);
    int status = push(engine, id, time, reinterpret_cast<const char *>(bytes), static_cast<int>(length));
    if (status < 0)
        return luaL_error(L, "Could not push event (%d): %s", status, tq_timeline_string_err(status));
    lua_pushnumber(L, static_cast<lua_Number>(length));
    return 1;
}
