// The string library's pattern functions as scripts get them: find, match, gmatch and
// gsub with Lua 5.1's pattern language, results and error messages, on a matcher of this
// engine's own. Unlike the library's, its work is charged to the running script's
// instruction budget (one step per pattern item tried at a position, and per byte that a
// plain search or a replacement copies), its recursion is bounded ("pattern too complex"),
// it keeps no buffer on the C stack, and a replacement function or table is called only
// after checking how deep native calls nest. So a pattern of many ".-" over a long subject
// ends with "ran too long" instead of holding the host for minutes.
//
// Threads: as the Lua state, on the engine's control side.
#ifndef TQ_SCRIPTING_LUA_PATTERN_H
#define TQ_SCRIPTING_LUA_PATTERN_H

#include <lua.hpp>

// Recursion the matcher allows for one match (pattern items that backtrack, captures).
#define TQ_TIMELINE_LUA_PATTERN_DEPTH 200

// Replaces find, match, gmatch and gsub in the state's string table (the table that the
// string metatable's methods come from). Raises only when memory runs out.
void tq_timeline_lua_pattern_open_(lua_State *L);

// The four functions, for tests and for whoever installs them.
int tq_timeline_lua_pattern_find_(lua_State *L);
int tq_timeline_lua_pattern_match_(lua_State *L);
int tq_timeline_lua_pattern_gmatch_(lua_State *L);
int tq_timeline_lua_pattern_gsub_(lua_State *L);

#endif
