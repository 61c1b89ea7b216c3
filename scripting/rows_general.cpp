// Rows of R: logging, easing and quantisation, and what every engine row shares.
#include "scripting/rows.h"


#include "foundation/convert.h"
#include "foundation/easing.h"
#include "foundation/log.h"
#include "scripting/lua_bridge.h"
#include "scripting/registry.h"
#include "scripting/rows_common.h"
#include "scripting/scripting_internal.h"
#include "timeline/lane.h"

namespace {

#define LOG_TEXT_SIZE 2048

// Control characters become escapes, so one call writes exactly one log line; the result
// holds at most 4 bytes per input byte and a zero.
void escape_controls(const char *in, int length, char *out)
{
    static const char hex[] = "0123456789abcdef";
    char *o = out;
    for (int i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\n') {
            *o++ = '\\';
            *o++ = 'n';
        } else if (c == '\r') {
            *o++ = '\\';
            *o++ = 'r';
        } else if (c == '\t') {
            // The separator between arguments stays a tab.
            *o++ = '\t';
        } else if (c < 0x20 || c == 0x7f) {
            *o++ = '\\';
            *o++ = 'x';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
}

int log_row(lua_State *L, const char *func, unsigned level)
{
    tq_timeline_script *script = tq_timeline_lua_api_upvalue_(L);
    char text[LOG_TEXT_SIZE];
    text[0] = '\0';
    int n = lua_gettop(L);
    int64_t position = 0;
    // Values are printed only as far as the line keeps them: a huge string or table costs
    // what fits, not its size.
    for (int k = 1; k <= n && position < LOG_TEXT_SIZE - 1; k++) {
        if (k > 1)
            text[position++] = '\t';
        const int wrote =
            tq_timeline_lua_pretty_print_cut_(L, k, text + position, static_cast<int>(LOG_TEXT_SIZE - position));
        position += wrote > 0 ? wrote : 0;
    }
    int length = static_cast<int>(position < LOG_TEXT_SIZE - 1 ? position : LOG_TEXT_SIZE - 1);
    char escaped[LOG_TEXT_SIZE * 4];
    escape_controls(text, length, escaped);
    tq_timeline_logger_logv(&TQ_DEFAULT_LOG, func, __LINE__, level, "<%d>[%s] %s", script->id, script->name, escaped);
    return 0;
}

} // namespace

const tq_timeline_script_engine_access *tq_timeline_lua_api_access_(lua_State *L, tembric_engine **engine)
{
    const tq_timeline_scripting *registry = tq_timeline_lua_api_upvalue_(L)->lang->registry;
    if (engine)
        *engine = registry->owner;
    return registry->engine_access;
}

int tq_timeline_lua_api_no_engine_(lua_State *L)
{
    // Only the error path looks the row up: every row runs behind a closure whose second
    // upvalue is its index in the table.
    const char *row = "?";
    const int index = lua_isnumber(L, lua_upvalueindex(2)) ? (int)lua_tointeger(L, lua_upvalueindex(2)) : -1;
    if (index >= 0 && index < TQ_TIMELINE_LUA_API_ROW_COUNT)
        row = (TQ_TIMELINE_SCRIPT_LANG_LUA_API_ + index)->name;
    return luaL_error(L, "R.%s: not available in this script (no engine attached)", row);
}

tq_timeline_track *tq_timeline_lua_api_check_track_(lua_State *L, int id)
{
    tembric_engine *engine = nullptr;
    tq_timeline_track *track =
        tq_timeline_lua_api_reach_(L, &tq_timeline_script_engine_access::find_track, &engine)(engine, id);
    if (!track)
        luaL_error(L, "Invalid track ID: %d", id);
    return track;
}

tq_timeline_context *tq_timeline_lua_api_check_context_(lua_State *L, int id)
{
    tq_timeline_track *track = tq_timeline_lua_api_check_track_(L, id);
    tq_timeline_context *context =
        tq_timeline_lua_api_reach_(L, &tq_timeline_script_engine_access::track_context)(track);
    if (!context)
        luaL_error(L, "Invalid track ID: %d", id);
    return context;
}

int64_t tq_timeline_lua_api_check_int64_(lua_State *L, int arg)
{
    return tq_timeline_double_to_i64(luaL_checknumber(L, arg));
}

int32_t tq_timeline_lua_api_check_int32_(lua_State *L, int arg)
{
    return tq_timeline_double_to_i32(luaL_checknumber(L, arg));
}

int tq_timeline_lua_api_log_debug_(lua_State *L)
{
    return log_row(L, "tq_timeline_lua_api_log_debug_", TQ_LOG_LEVEL_DEBUG);
}

int tq_timeline_lua_api_log_info_(lua_State *L)
{
    return log_row(L, "tq_timeline_lua_api_log_info_", TQ_LOG_LEVEL_INFO);
}

int tq_timeline_lua_api_log_warning_(lua_State *L)
{
    return log_row(L, "tq_timeline_lua_api_log_warning_", TQ_LOG_LEVEL_WARNING);
}

int tq_timeline_lua_api_log_error_(lua_State *L)
{
    return log_row(L, "tq_timeline_lua_api_log_error_", TQ_LOG_LEVEL_ERROR);
}

int tq_timeline_lua_api_log_critical_(lua_State *L)
{
    return log_row(L, "tq_timeline_lua_api_log_critical_", TQ_LOG_LEVEL_CRITICAL);
}

int tq_timeline_lua_api_interpolate_(lua_State *L)
{
    tq_timeline_lua_api_upvalue_(L);
    int type = tq_timeline_lua_api_check_int32_(L, 1);
    double t = luaL_checknumber(L, 2);
    lua_pushnumber(L, tq_timeline_interp_value(type, t));
    return 1;
}

int tq_timeline_lua_api_map_(lua_State *L)
{
    tq_timeline_lua_api_upvalue_(L);
    double t = luaL_checknumber(L, 1);
    double from = luaL_checknumber(L, 2);
    double to = luaL_checknumber(L, 3);
    lua_pushnumber(L, tq_timeline_interp_map(t, from, to));
    return 1;
}

int tq_timeline_lua_api_unmap_(lua_State *L)
{
    tq_timeline_lua_api_upvalue_(L);
    double value = luaL_checknumber(L, 1);
    double from = luaL_checknumber(L, 2);
    double to = luaL_checknumber(L, 3);
    lua_pushnumber(L, tq_timeline_interp_unmap(value, from, to));
    return 1;
}

int tq_timeline_lua_api_get_next_quant_beat_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int64_t quantum = tq_timeline_lua_api_check_int64_(L, 2);
    int64_t offset = tq_timeline_lua_api_check_int64_(L, 3);
    tembric_engine *engine = nullptr;
    auto next = tq_timeline_lua_api_reach_(L, &tq_timeline_script_engine_access::get_next_quant_beat, &engine);
    lua_pushnumber(L, static_cast<lua_Number>(next(engine, id, quantum, offset)));
    return 1;
}

int tq_timeline_lua_api_lane_get_next_quant_beat_(lua_State *L)
{
    int id = tq_timeline_lua_api_check_int32_(L, 1);
    int lane_index = tq_timeline_lua_api_check_int32_(L, 2);
    int64_t quantum = tq_timeline_lua_api_check_int64_(L, 3);
    int64_t offset = tq_timeline_lua_api_check_int64_(L, 4);
    tq_timeline_lane *lane = tq_timeline_context_get_lane(tq_timeline_lua_api_check_context_(L, id), lane_index);
    if (!lane)
        return luaL_error(L, "Invalid lane index: %d", lane_index);
    lua_pushnumber(L, static_cast<lua_Number>(tq_timeline_clock_get_next_quant_beat(&lane->clock, quantum, offset)));
    return 1;
}
