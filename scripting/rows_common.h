// What every row of R that reaches the engine shares: the one way to the engine's table, the
// track a script's id names, and integer arguments read without undefined conversions. The
// rows_*.cpp files call these by these names (no local aliases); the functions are defined in
// rows_general.cpp, the template below.
#ifndef TQ_SCRIPTING_ROWS_COMMON_H
#define TQ_SCRIPTING_ROWS_COMMON_H

#include <lua.hpp>

#include <cstdint>

#include "scripting/engine_access.h"

// The table the running closure's registry was given and the engine it serves (the
// registry's owner, stored through engine when not NULL); NULL without a table.
const tq_timeline_script_engine_access *tq_timeline_lua_api_access_(lua_State *L, tembric_engine **engine);
// Raises "R.<row>: not available in this script (no engine attached)", naming the running row.
int tq_timeline_lua_api_no_engine_(lua_State *L);

// The entry of the engine's table that a row needs, and through engine (when not NULL) the
// engine to hand it. Raises the message above when the registry has no table or the table
// leaves the entry empty, so no row reaches through a null pointer.
template <typename Entry>
Entry tq_timeline_lua_api_reach_(lua_State *L, Entry tq_timeline_script_engine_access::*entry,
                                 tembric_engine **engine = nullptr)
{
    const tq_timeline_script_engine_access *access = tq_timeline_lua_api_access_(L, engine);
    Entry fn = access ? access->*entry : nullptr;
    if (!fn)
        tq_timeline_lua_api_no_engine_(L);
    return fn;
}

// The track the id names; raises "Invalid track ID: %d" with the id when there is none.
tq_timeline_track *tq_timeline_lua_api_check_track_(lua_State *L, int id);
// The timeline context of the track the id names; raises as above.
tq_timeline_context *tq_timeline_lua_api_check_context_(lua_State *L, int id);
// Argument arg as a number truncated toward zero, saturating at the type's range (NaN gives
// 0), so a huge id names no track instead of wrapping onto one. Raise the library's
// bad-argument error.
int64_t tq_timeline_lua_api_check_int64_(lua_State *L, int arg);
int32_t tq_timeline_lua_api_check_int32_(lua_State *L, int arg);

#endif
