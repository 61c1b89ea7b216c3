// What every row of R that reaches the engine shares: the engine of the running closure,
// the track a script's id names, and integer arguments read without undefined conversions.
#ifndef TQ_SCRIPTING_ROWS_COMMON_H
#define TQ_SCRIPTING_ROWS_COMMON_H

#include <lua.hpp>

#include <cstdint>

#include "scripting/engine_access.h"

// The engine that owns the running closure's script registry (after the upvalue check,
// which raises). NULL when the registry has no owner.
tembric_engine *tq_timeline_lua_api_engine_(lua_State *L);
// The track the id names; raises "Invalid track ID: %d" with the id when there is none.
tq_timeline_track *tq_timeline_lua_api_check_track_(lua_State *L, tembric_engine *engine, int id);
// Argument arg as a number truncated toward zero, saturating at the type's range (NaN gives
// 0), so a huge id names no track instead of wrapping onto one. Raise the library's
// bad-argument error.
int64_t tq_timeline_lua_api_check_int64_(lua_State *L, int arg);
int32_t tq_timeline_lua_api_check_int32_(lua_State *L, int arg);

#endif
