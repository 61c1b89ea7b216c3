// Rows of R: the track document, performers, fades, parts, bars, states and snapshots.
#include "scripting/rows.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "foundation/convert.h"
#include "foundation/status.h"
#include "model/scale.h"
#include "scripting/engine_access.h"
#include "scripting/lua_bridge.h"
#include "scripting/rows_common.h"
#include "scripting/scripting_internal.h"

namespace {

constexpr const char *kJsonTreeMeta = "tq_timeline_json_tree";
// What parsing a JSON text costs, charged before it starts (cJSON cannot stop partway): a
// step a byte, and kJsonValueSteps for every value, which is where cJSON's time goes (a node
// allocated and freed, a number converted: some 100 ns). Values are counted by a scan of the
// text, so dense numbers ("[1,1,1,...]", a value every two bytes) cost what they take and a
// text whose parse would run long is refused before it starts.
constexpr int64_t kJsonValueSteps = 48;

// The values a JSON text holds at most: one, and one more for every comma and opening
// bracket outside its strings.
int64_t count_json_values(const char *text, size_t length)
{
    int64_t values = 1;
    bool quoted = false;
    for (size_t k = 0; k < length; ++k) {
        const char c = text[k];
        if (quoted) {
            if (c == '\\')
                ++k;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',' || c == '[' || c == '{') {
            ++values;
        }
    }
    return values;
}

using access = tq_timeline_script_engine_access;

// A parsed tree held by a userdata, so a memory error raised while it is converted still
// frees it when the userdata is collected.
struct json_box {
    cJSON *tree;
};

int json_box_gc(lua_State *L)
{
    auto *box = static_cast<json_box *>(lua_touserdata(L, 1));
    if (box && box->tree) {
        cJSON_Delete(box->tree);
        box->tree = nullptr;
    }
    return 0;
}

json_box *push_json_box(lua_State *L)
{
    auto *box = static_cast<json_box *>(lua_newuserdata(L, sizeof(json_box)));
    box->tree = nullptr;
    if (luaL_newmetatable(L, kJsonTreeMeta)) {
        lua_pushcfunction(L, json_box_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    return box;
}

int fade(lua_State *L, bool track)
{
    double gain = luaL_checknumber(L, 1);
    // A finite double past the float range has no float value; it fades to infinity.
    if (std::isfinite(gain) && std::fabs(gain) > FLT_MAX)
        gain = std::copysign(INFINITY, gain);
    const int64_t time = tq_timeline_lua_api_check_int64_(L, 2);
    const int64_t duration = tq_timeline_lua_api_check_int64_(L, 3);
    const bool stop = lua_gettop(L) >= 4 && lua_toboolean(L, 4);
    tembric_engine *engine = nullptr;
    const int r = tq_timeline_lua_api_reach_(L, track ? &access::track_fade : &access::theme_fade,
                                             &engine)(engine, (float)gain, time, duration, stop);
    if (r < 0)
        return luaL_error(L, track ? "Could not fade track, %s" : "Could not fade theme, %s",
                          tq_timeline_string_err(r));
    return 0;
}

int find_performer(lua_State *L, bool by_id)
{
    const int id = tq_timeline_lua_api_check_int32_(L, 1);
    const char *text = luaL_checkstring(L, 2);
    const tq_timeline_track *track = tq_timeline_lua_api_check_track_(L, id);
    auto find = tq_timeline_lua_api_reach_(L, by_id ? &access::find_performer_by_id : &access::find_performer_by_name);
    lua_pushinteger(L, find(track, text));
    return 1;
}

// The structure rows: the track id and at most one index, every argument read before the
// track is checked (raising "Invalid track ID" when there is none), the exported function's
// result handed back unchanged.
template <typename Result>
int by_track(lua_State *L, Result (*access::*query)(tembric_engine *, int))
{
    const int id = tq_timeline_lua_api_check_int32_(L, 1);
    tembric_engine *engine = nullptr;
    tq_timeline_lua_api_check_track_(L, id);
    lua_pushnumber(L, (lua_Number)tq_timeline_lua_api_reach_(L, query, &engine)(engine, id));
    return 1;
}

template <typename Result>
int by_track_index(lua_State *L, Result (*access::*query)(tembric_engine *, int, int))
{
    const int id = tq_timeline_lua_api_check_int32_(L, 1);
    const int index = tq_timeline_lua_api_check_int32_(L, 2);
    tembric_engine *engine = nullptr;
    tq_timeline_lua_api_check_track_(L, id);
    lua_pushnumber(L, (lua_Number)tq_timeline_lua_api_reach_(L, query, &engine)(engine, id, index));
    return 1;
}

int by_track_name(lua_State *L, int (*access::*query)(tembric_engine *, int, const char *))
{
    const int id = tq_timeline_lua_api_check_int32_(L, 1);
    const char *name = luaL_checkstring(L, 2);
    tembric_engine *engine = nullptr;
    tq_timeline_lua_api_check_track_(L, id);
    lua_pushinteger(L, tq_timeline_lua_api_reach_(L, query, &engine)(engine, id, name));
    return 1;
}

int by_track_apply(lua_State *L, int (*access::*apply)(tembric_engine *, int, int, double))
{
    const int id = tq_timeline_lua_api_check_int32_(L, 1);
    const int index = tq_timeline_lua_api_check_int32_(L, 2);
    const double lag_multiplier = luaL_checknumber(L, 3);
    tembric_engine *engine = nullptr;
    tq_timeline_lua_api_check_track_(L, id);
    lua_pushinteger(L, tq_timeline_lua_api_reach_(L, apply, &engine)(engine, id, index, lag_multiplier));
    return 1;
}

} // namespace

// Parses the last argument, so with several arguments the last one is the text.
int tq_timeline_lua_json_parse_(lua_State *L)
{
    const int top = lua_gettop(L);
    if (top < 1)
        return luaL_argerror(L, 1, "string expected, got no value");
    size_t length = 0;
    const char *text = luaL_checklstring(L, top, &length);
    // Charged before parsing, so a long parse is refused unparsed.
    tq_timeline_lua_charge_(L, (int64_t)length);
    tq_timeline_lua_charge_(L, count_json_values(text, length) * kJsonValueSteps);
    json_box *box = push_json_box(L);
    box->tree = cJSON_ParseWithLength(text, length);
    if (!box->tree) {
        char cut[72]; // the text as far as the message shows it: a long one costs no more
        snprintf(cut, sizeof cut, "%.64s", text);
        return luaL_error(L, "Invalid JSON: %s", cut);
    }
    const int r = tq_timeline_push_json_(L, box->tree);
    cJSON_Delete(box->tree);
    box->tree = nullptr;
    if (r < 0)
        return luaL_error(L, "A bug: %s", "tq_timeline_push_json_ failed.");
    lua_remove(L, -2);
    return 1;
}

int tq_timeline_lua_get_track_model_(lua_State *L)
{
    const int id = tq_timeline_lua_api_check_int32_(L, 1);
    const tq_timeline_track *track = tq_timeline_lua_api_check_track_(L, id);
    const cJSON *json = tq_timeline_lua_api_reach_(L, &access::track_document)(track);
    if (!json) {
        lua_pushnil(L);
        return 1;
    }
    if (tq_timeline_push_json_(L, json) < 0)
        return luaL_error(L, "A bug: %s", "tq_timeline_push_json_ failed.");
    return 1;
}

int tq_timeline_lua_find_performer_(lua_State *L)
{
    return find_performer(L, false);
}

int tq_timeline_lua_find_performer_by_id_(lua_State *L)
{
    return find_performer(L, true);
}

int tq_timeline_lua_track_fade_(lua_State *L)
{
    return fade(L, true);
}

int tq_timeline_lua_theme_fade_(lua_State *L)
{
    return fade(L, false);
}

int tq_timeline_lua_get_default_scale_name_(lua_State *L)
{
    const char *name = tq_timeline_get_scale_name(tq_timeline_lua_api_check_int32_(L, 1));
    if (name)
        lua_pushstring(L, name);
    else
        lua_pushnil(L);
    return 1;
}

int tq_timeline_lua_get_num_parts_(lua_State *L)
{
    return by_track(L, &access::get_num_parts);
}

int tq_timeline_lua_get_part_name_(lua_State *L)
{
    const int id = tq_timeline_lua_api_check_int32_(L, 1);
    const int part = tq_timeline_lua_api_check_int32_(L, 2);
    tembric_engine *engine = nullptr;
    tq_timeline_lua_api_check_track_(L, id);
    const char *name = tq_timeline_lua_api_reach_(L, &access::get_part_name, &engine)(engine, id, part);
    lua_pushstring(L, name ? name : "");
    return 1;
}

int tq_timeline_lua_get_part_offset_(lua_State *L)
{
    return by_track_index(L, &access::get_part_offset);
}

int tq_timeline_lua_get_part_duration_(lua_State *L)
{
    return by_track_index(L, &access::get_part_duration);
}

int tq_timeline_lua_get_current_part_(lua_State *L)
{
    return by_track(L, &access::get_current_part);
}

int tq_timeline_lua_get_num_bars_(lua_State *L)
{
    return by_track(L, &access::get_num_bars);
}

int tq_timeline_lua_get_bar_offset_(lua_State *L)
{
    return by_track_index(L, &access::get_bar_offset);
}

int tq_timeline_lua_get_bar_duration_(lua_State *L)
{
    return by_track_index(L, &access::get_bar_duration);
}

int tq_timeline_lua_get_current_bar_(lua_State *L)
{
    return by_track(L, &access::get_current_bar);
}

int tq_timeline_lua_get_num_states_(lua_State *L)
{
    return by_track(L, &access::get_num_states);
}

int tq_timeline_lua_find_state_(lua_State *L)
{
    return by_track_name(L, &access::find_state);
}

int tq_timeline_lua_set_state_(lua_State *L)
{
    return by_track_apply(L, &access::set_state);
}

int tq_timeline_lua_get_num_snapshots_(lua_State *L)
{
    return by_track(L, &access::get_num_snapshots);
}

int tq_timeline_lua_find_snapshot_(lua_State *L)
{
    return by_track_name(L, &access::find_snapshot);
}

int tq_timeline_lua_set_snapshot_(lua_State *L)
{
    return by_track_apply(L, &access::set_snapshot);
}
