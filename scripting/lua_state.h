// The Lua language of the script registry, on LuaJIT through the Lua 5.1 embedding
// interface: one state per engine, every script loaded into its own jailed environment E
// that sees fourteen globals and its function table R, calls with OSC-typed arguments,
// existence checks and compilation to bytecode.
//
// What holds the jail:
// - Only source text loads (bytecode is refused on every path: LuaJIT does not verify it).
// - Engine code touches script-owned tables with raw access and does its Lua work inside
//   protected calls, so neither a metamethod nor running out of memory raises through it.
// - Every entry into script code runs under an instruction budget; once spent, every
//   further instruction raises again, so a pcall inside the script cannot swallow it. The
//   JIT compiler is off because compiled traces do not run count hooks. Native work that
//   a few instructions can start is charged to the same budget at about the time it takes:
//   pattern matching, bulk string and table functions and the rows of R by the bytes and
//   entries they touch, and every block the state allocates by its size (which is what
//   concatenation and string building cost). The collector is helped to keep pace with
//   what scripts build once memory runs half full, so garbage does not fill a limit. A
//   ceiling of processor time catches what no count sees: it is looked at after
//   every charged native call and at every run of the hook, which runs more often while
//   large blocks live (an instruction such as comparing two long strings touches them
//   without allocating).
// - The calls of one engine step share a budget of instructions and of time, and so do the
//   calls of one host call (a start, a reset, a role change), and the chunks and setup calls
//   of one track load or update.
// - Native functions that call back into Lua (the library's sort, print, format and
//   coroutine resumption, pattern replacement, and the engine's own rows that lead it to
//   call a script again) may nest only as deep as a fixed share of the C stack allows, and
//   never into the last part of the running thread's stack: deeper, the script gets a Lua
//   error instead of the host a stack overflow.
// - Memory is limited per group of scripts (a script alone, or the scripts a track groups)
//   and for the whole state; an allocation beyond either is Lua's "not enough memory" in
//   the script that asked, so one hog cannot starve the others of their share.
// - A function whose calls keep running out of budget is switched off with one ERROR
//   line; a script error that repeats is logged once, then counted.
// - Closures in R reach their script only through a handle that unloading invalidates.
//
// Threads: the state has no lock. Everything here runs on the engine's control side
// (under the process mutex or during track addition), never on the render thread.
#ifndef TQ_SCRIPTING_LUA_STATE_H
#define TQ_SCRIPTING_LUA_STATE_H

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "scripting/registry.h"

// The steps one call into a script may spend before it fails with "ran too long". A step is
// an instruction, or native work that takes about as long: allocating and the library's bulk
// work are charged at their time (see lua_budget.cpp), so the budget buys about the same time
// whatever a script spends it on: some 80 to 150 ms on the machines this runs on (with the JIT
// off and the budget hook armed, 250-500 M instructions a second), room for what ordinary
// scripts do in tens of milliseconds (a table of 3e5 records, a 100 KB string built by
// appends, a JSON text of 400 KB).
#define TQ_TIMELINE_LUA_DEFAULT_BUDGET 40000000
// What loading a script (running its chunk) may spend: two calls' worth. All chunks of a
// load (see begin_load) share this much.
#define TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET 80000000
// What all calls of a step may spend together, and all calls of one host call (begin_call):
// one and a half calls' worth, so a step with many runaway scripts spends what one and a
// half calls may in them, not one budget each, while a step still runs the heavy calls
// ordinary scripts make in it (a marker's and the process script's). Every call costs the
// step this many steps more than its own, for the work the engine does around it. Loads are
// neither charged nor refused.
#define TQ_TIMELINE_LUA_DEFAULT_STEP_BUDGET 60000000
#define TQ_TIMELINE_LUA_ENTRY_STEPS 1000
// Whatever the count says, an entry stops once it has run this long on its thread (thread
// processor time, so a busy machine that preempts the thread does not count against it).
#define TQ_TIMELINE_LUA_TIME_CEILING_MS 250
// The processor time all entries of a step (or of a host call) may run together, and all
// entries of a track's load or update (its chunks and the calls that set it up); once spent,
// further entries of the step or load are refused. A step keeps a fifth of half a second for the engine's own
// work around its scripts.
#define TQ_TIMELINE_LUA_STEP_TIME_MS 400
#define TQ_TIMELINE_LUA_LOAD_TIME_MS 400
// Bytes one group of scripts may hold (a track's scripts, or one script), and the state.
#define TQ_TIMELINE_LUA_DEFAULT_GROUP_MEMORY ((size_t)64 << 20)
#define TQ_TIMELINE_LUA_DEFAULT_STATE_MEMORY ((size_t)512 << 20)
// C stack that native calls re-entering Lua may take below the outermost entry, and the
// part of a thread's stack they never enter (room for the deepest native call and for
// raising the error).
#define TQ_TIMELINE_LUA_NATIVE_STACK ((size_t)64 << 10)
#define TQ_TIMELINE_LUA_STACK_RESERVE ((size_t)48 << 10)
// Consecutive calls out of budget after which a function is switched off.
#define TQ_TIMELINE_LUA_STRIKES 3
// Functions per script whose failures are tracked.
#define TQ_TIMELINE_LUA_TRACKED_FUNCTIONS 8
#define TQ_TIMELINE_LUA_FUNCTION_NAME_SIZE 32

// The language descriptor, the one row of TQ_TIMELINE_SCRIPTING_LANG_FUNCS_.
const tq_timeline_script_lang *tq_timeline_script_lang_lua(void);

// Invalidates the script's handle and releases its references, so its environment, R and
// closures can be collected; a closure kept elsewhere then raises "script unloaded".
void tq_timeline_script_lang_lua_deinit_script(tq_timeline_script *script);
// Calls the script table's field name with one value per typetag letter (stopping at the
// typetag's end). The length of a blob result copied into ret, 0, or -22 (unsupported
// letter), -60 (Lua error, too long, blob larger than ret_max), -2, -666.
int tq_timeline_script_lang_lua_call_function(tq_timeline_script *script, const char *name, const char *typetag,
                                              int argc, const tq_timeline_osc_value *argv, int ret_max, void *ret);
// 1 when the script table's field name (read raw) is a function, else -20; -666, -2.
int tq_timeline_script_lang_lua_function_exists(tq_timeline_script *script, const char *name, int name_length);
// Bytecode of a source (text only) in a separate state; its length or -2, -4, -60.
int tq_timeline_script_lang_lua_compile(tq_timeline_script_lang *lang, const char *source, size_t length, void **out);

// The Lua state of an enabled language entry; NULL when disabled.
lua_State *tq_timeline_script_lang_lua_state(const tq_timeline_script_lang *lang);
// The instructions each entry into Lua may run (values below 1 restore the default), and
// the bytes the state may hold (0: no limit). Tests and the fuzzer make them small.
void tq_timeline_script_lang_lua_set_budget(tq_timeline_script_lang *lang, int instructions);
// The same for loading a script, and for a whole load.
void tq_timeline_script_lang_lua_set_load_budget(tq_timeline_script_lang *lang, int instructions);
// The same for a step, and for each host call that begins after it is set.
void tq_timeline_script_lang_lua_set_step_budget(tq_timeline_script_lang *lang, int64_t instructions);
// The processor time of a step (and of a host call) and of a load in milliseconds (values
// below 1 restore the defaults).
void tq_timeline_script_lang_lua_set_session_time(tq_timeline_script_lang *lang, int step_ms, int load_ms);
// The processor time one call or chunk may run, in milliseconds (values below 1 restore
// TQ_TIMELINE_LUA_TIME_CEILING_MS). Tests that assert another limit give it room.
void tq_timeline_script_lang_lua_set_time_ceiling(tq_timeline_script_lang *lang, int ms);
// Starts a step: its calls share the step budget. Once it is spent, every further call of
// the step fails at once with "ran too long" (no strike against the function, no log line
// of its own); end_step (or, for a step not ended, the next begin_step) logs one WARNING
// with how many calls were skipped. Outside a step calls have no step budget.
void tq_timeline_script_lang_lua_begin_step(tq_timeline_script_lang *lang);
void tq_timeline_script_lang_lua_end_step(tq_timeline_script_lang *lang);
// Opens (and closes) a host call, named what (static text) in its warning. Made outside
// every script and load, it has a session of its own until the matching end_call: its calls
// share a budget of the step's size (instructions and time), refused like a step's once
// spent, and end_call logs one WARNING with how many were skipped. Made inside a script or a
// load, it draws on what they draw on. Host calls nest: the outermost pair counts.
void tq_timeline_script_lang_lua_begin_call(tq_timeline_script_lang *lang, const char *what);
void tq_timeline_script_lang_lua_end_call(tq_timeline_script_lang *lang);
// Opens (and closes) a load: until the matching end_load, every entry (chunks, setup calls,
// calls) draws on one load budget of instructions and time instead of the step's, and once
// it is spent is refused with "ran too long". end_load logs one WARNING with how many
// entries were refused. Loads nest: the outermost pair counts. Scripts loaded meanwhile
// join the memory group of the key group (as set_group does, before their chunk runs;
// below 0 none).
void tq_timeline_script_lang_lua_begin_load(tq_timeline_script_lang *lang, int64_t group);
void tq_timeline_script_lang_lua_end_load(tq_timeline_script_lang *lang);
void tq_timeline_script_lang_lua_set_memory_limit(tq_timeline_script_lang *lang, size_t bytes);
// The bytes each group of scripts may hold (0: no limit of its own).
void tq_timeline_script_lang_lua_set_group_memory_limit(tq_timeline_script_lang *lang, size_t bytes);
// Bytes the state holds, and bytes the script's group holds.
size_t tq_timeline_script_lang_lua_memory_used(const tq_timeline_script_lang *lang);
size_t tq_timeline_script_lang_lua_group_memory_used(const tq_timeline_script *script);
// R.globals is one table shared by every script for the life of the state: its keys stay
// until a script clears them, whichever script wrote them. This ends the memory group of key
// (a host removing a track): what its scripts left, in R.globals too, counts against the
// state's limit alone from then on.
void tq_timeline_script_lang_lua_release_group(tq_timeline_script_lang *lang, int64_t key);
// Puts the script in the memory group of every script given the same key (a track's id,
// say), which lives on while the key does (until release_group), through the removal and
// loading of its scripts; keys below 0 make it a group of its own again. 0, or -3 for a NULL
// script.
int tq_timeline_script_lang_lua_set_group(tq_timeline_script *script, int64_t key);

#endif
