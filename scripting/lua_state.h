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
//   a few instructions can start (pattern matching, bulk string and table functions) is
//   charged to the same budget, and a wall-clock ceiling catches what no count sees.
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

// The instructions (and charged native steps) one call into a script may spend before it
// fails with "ran too long": about 20 ms of interpreted code on the machines this runs on
// (150-600 M instructions a second with the JIT off and the budget hook armed).
#define TQ_TIMELINE_LUA_DEFAULT_BUDGET 4000000
// What loading a script (running its chunk) may spend: ten calls' worth.
#define TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET 40000000
// What all calls between two begin_step calls may spend together: two calls' worth, so a
// step with many runaway scripts spends some tens of milliseconds in them, not one budget
// each. Every call costs the step this many steps more than its instructions, for the work
// the engine does around it. Loads are neither charged nor refused.
#define TQ_TIMELINE_LUA_DEFAULT_STEP_BUDGET 8000000
#define TQ_TIMELINE_LUA_ENTRY_STEPS 1000
// Whatever the count says, an entry stops once it has run this long on its thread (thread
// processor time, so a busy machine that preempts the thread does not count against it).
#define TQ_TIMELINE_LUA_TIME_CEILING_MS 250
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

// What an R closure keeps of its script: the record while it is loaded, NULL after.
struct tq_timeline_lua_handle {
    tq_timeline_script *script;
};

// What the engine keeps of one function of a script that it calls by name: the name's
// interned string (a registry slot, so a call looks the function up without hashing the
// name again), how many calls in a row ran out of budget, whether it is switched off, and
// the error being repeated (its hash and count).
struct tq_timeline_lua_function_record {
    char name[TQ_TIMELINE_LUA_FUNCTION_NAME_SIZE];
    int32_t key_ref; // registry slot of this record's key string; 0 or LUA_NOREF before the first
    uint32_t key_ok; // the slot holds this name (a record taken over keeps the slot, not the key)
    uint32_t serial; // changes whenever the record is given to a name
    uint32_t strikes;
    uint32_t disabled;
    uint64_t error_hash; // of the error last logged; 0 none
    uint64_t repeats;    // of that error since it was logged
    uint32_t level;      // it was logged at
};

// A Lua script record: the common part, then the Lua data.
struct tq_timeline_script_lua {
    tq_timeline_script script;
    int32_t reference;        // the script's table in __refs
    int32_t handle_reference; // the handle in __refs, so it outlives every closure until unload
    int32_t table_ref;        // the script's table again, in the registry: one lookup per call
    tq_timeline_lua_handle *handle;
    int32_t group;     // memory group: the slot of the first script that took its key
    int64_t group_key; // -1: the script is a group of its own
    int32_t last;      // the record the last lookup found
    uint32_t serials;  // records given out
    tq_timeline_lua_function_record functions[TQ_TIMELINE_LUA_TRACKED_FUNCTIONS];
};

// The rows of R: a Lua name and its native function, closed by an empty row.
struct tq_timeline_lua_api_row {
    const char *name;
    lua_CFunction func;
};
#define TQ_TIMELINE_LUA_API_ROW_COUNT 65
extern const tq_timeline_lua_api_row TQ_TIMELINE_SCRIPT_LANG_LUA_API_[TQ_TIMELINE_LUA_API_ROW_COUNT + 1];

// The built-in modules R.base and R.string as Lua source (names as the design spells them).
extern const char *const asset_lua_base;
extern const char *const asset_lua_string;

// The language descriptor, the one row of TQ_TIMELINE_SCRIPTING_LANG_FUNCS_.
const tq_timeline_script_lang *tq_timeline_script_lang_lua(void);

int tq_timeline_script_lang_lua_init_(tq_timeline_script_lang *lang);
void tq_timeline_script_lang_lua_deinit_(tq_timeline_script_lang *lang);
// 0, -60 (syntax or run error, no table returned), -2 out of memory, -666 broken __refs.
int tq_timeline_script_lang_lua_load_script_(tq_timeline_script *script, const char *source, size_t length);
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

// The compile reader: hands out the source in pieces of at most 1023 bytes, stopping at a
// zero byte, which ends the source.
struct tq_timeline_lua_compile_reader_state {
    const char *source;
    size_t position;
    size_t length;
    char buffer[1024];
};
const char *tq_timeline_script_lang_lua_compile_reader(lua_State *L, void *data, size_t *size);
// The compile writer: appends each piece, growing the buffer in steps of 1024 bytes.
struct tq_timeline_lua_compile_buffer {
    size_t capacity;
    size_t size;
    char *data;
    int status; // 0, or the code of the first failure
};
int tq_timeline_script_lang_lua_compile_writer(lua_State *L, const void *piece, size_t size, void *data);

// The Lua state of an enabled language entry; NULL when disabled.
lua_State *tq_timeline_script_lang_lua_state(const tq_timeline_script_lang *lang);
// The instructions each entry into Lua may run (values below 1 restore the default), and
// the bytes the state may hold (0: no limit). Tests and the fuzzer make them small.
void tq_timeline_script_lang_lua_set_budget(tq_timeline_script_lang *lang, int instructions);
// The same for loading a script.
void tq_timeline_script_lang_lua_set_load_budget(tq_timeline_script_lang *lang, int instructions);
// The same for a step (all calls between two begin_step calls).
void tq_timeline_script_lang_lua_set_step_budget(tq_timeline_script_lang *lang, int64_t instructions);
// Starts a step: its calls share the step budget. Once it is spent, every further call of
// the step fails at once with "ran too long" (no strike against the function, no log line
// of its own); the next begin_step logs one WARNING with how many calls were skipped.
// Before the first begin_step calls have no step budget.
void tq_timeline_script_lang_lua_begin_step(tq_timeline_script_lang *lang);
void tq_timeline_script_lang_lua_set_memory_limit(tq_timeline_script_lang *lang, size_t bytes);
// The bytes each group of scripts may hold (0: no limit of its own).
void tq_timeline_script_lang_lua_set_group_memory_limit(tq_timeline_script_lang *lang, size_t bytes);
// Bytes the state holds, and bytes the script's group holds.
size_t tq_timeline_script_lang_lua_memory_used(const tq_timeline_script_lang *lang);
size_t tq_timeline_script_lang_lua_group_memory_used(const tq_timeline_script *script);
// Puts the script in the memory group of every script given the same key (a track's id,
// say); keys below 0 make it a group of its own again. 0, or -3 for a NULL script.
int tq_timeline_script_lang_lua_set_group(tq_timeline_script *script, int64_t key);

// An entry into script code from the engine side: everything between enter and leave runs
// for that script (its memory group is charged, its budget spent). The outermost entry
// starts a budget (by its kind) and fixes how deep native calls may nest; nested entries
// share both. enter gives false, with the reason stored as the language's last error
// (code -60), when the C stack has no room left for another entry or when a call finds
// the step's budget spent (tq_timeline_lua_refused_); leave must still follow.
enum tq_timeline_lua_entry_kind {
    TQ_TIMELINE_LUA_ENTRY_CALL = 0,  // a call: the call budget, drawn from the step's once it is open
    TQ_TIMELINE_LUA_ENTRY_SETUP = 1, // a call that sets a track up (on_ready, lookups): the call budget
    TQ_TIMELINE_LUA_ENTRY_LOAD = 2,  // running a chunk: the load budget
};
struct tq_timeline_lua_entry {
    int32_t owner;
    int32_t kind;
};
bool tq_timeline_lua_enter_(lua_State *L, tq_timeline_script *script, tq_timeline_lua_entry_kind kind,
                            tq_timeline_lua_entry *saved);
void tq_timeline_lua_leave_(lua_State *L, const tq_timeline_lua_entry *saved);

// Whether the last outermost entry was refused because the step budget was spent.
bool tq_timeline_lua_refused_(lua_State *L);

// lua_cpcall without its allocation: runs body protected, on an empty stack, through a
// native function the state keeps; body finds job with tq_timeline_lua_job_ (also when
// such calls nest). The results of lua_cpcall: 0, or a Lua status with the error value on
// top.
int tq_timeline_lua_cpcall_(lua_State *L, lua_CFunction body, void *job);
void *tq_timeline_lua_job_(lua_State *L);
// Pushes the script's table; false, with nothing pushed and a CRITICAL line, when it is not
// there (a bug).
bool tq_timeline_lua_push_table_(lua_State *L, const tq_timeline_script *script);
// Pushes the handle the script's R closures hold (their first upvalue), for closures made
// outside R that must die with the script; false, with nothing pushed, when it is not there.
bool tq_timeline_lua_push_handle_(lua_State *L, const tq_timeline_script *script);
// Pushes the field name of the script's table, read raw, through the name's cached key;
// true when it is a function, false with nothing pushed otherwise (or without the table).
// Only inside protected code: interning a name the script has not been asked for can raise.
bool tq_timeline_lua_push_function_(lua_State *L, tq_timeline_script *script, const char *name);

// lua_pcall of script code under the budget of the running entry. A spent budget gives
// LUA_ERRRUN with the "ran too long" message even when the script caught the error itself.
int tq_timeline_lua_pcall_(lua_State *L, int nargs, int nresults);
// Charges steps of native work to the running entry's budget; raises "ran too long" once
// it is spent. Outside any entry it does nothing.
void tq_timeline_lua_charge_(lua_State *L, int64_t steps);
// Raises a Lua error when a native call that is about to call back into Lua would nest
// deeper than the C stack allows. Outside any entry it does nothing.
void tq_timeline_lua_check_stack_(lua_State *L);

// How a call of a script's function ended.
enum tq_timeline_lua_outcome {
    TQ_TIMELINE_LUA_CALL_OK = 0,
    TQ_TIMELINE_LUA_CALL_FAILED = 1,
    TQ_TIMELINE_LUA_CALL_SPENT = 2, // ran out of budget
};
// Whether the script's function may run: false once it has been switched off. A call
// that is not made counts as neither success nor failure.
bool tq_timeline_lua_function_enabled_(tq_timeline_script *script, const char *name);
// Records how a call of the script's function ended: calls that keep running out of
// budget switch the function off, with one ERROR line that ends with where (what called,
// such as a sink and its track; may be NULL). The end of a run of repeated errors is
// counted in the log (see below).
void tq_timeline_lua_function_result_(tq_timeline_script *script, const char *name, tq_timeline_lua_outcome outcome,
                                      const char *where);
// Logs the error of a call of the script's function at the given level: the text the first
// time it comes; while the same text repeats, only a count every 1000 calls, and the count
// once the error changes or the function succeeds again.
void tq_timeline_lua_log_error_(tq_timeline_script *script, const char *name, const char *text, unsigned level);
// Whether the running outermost entry has spent its budget (false outside entries).
bool tq_timeline_lua_spent_(lua_State *L);
// The bytes of an error text that reach logs and last errors: the rest is never formatted.
#define TQ_TIMELINE_LUA_ERROR_TEXT_MAX 8192

// The script of the running R closure (its first upvalue, the handle). Raises "script
// unloaded" for an invalidated handle and "The Lua script closure upvalue is missing."
// (with a CRITICAL line) when there is no handle. Only for native functions in R.
tq_timeline_script *tq_timeline_lua_api_upvalue_(lua_State *L);

#endif
