// Declarations shared by the scripting layer's own source files: the Lua script record and
// the handle its closures hold, the rows of R and the built-in modules, the language's entry
// points behind its descriptor, and the machinery the sink and every native function that
// runs script code use (protected runs, the one call path into a script's function, budgets
// and failure logs). Nothing outside scripting/ includes this header, tests aside.
#ifndef TQ_SCRIPTING_SCRIPTING_INTERNAL_H
#define TQ_SCRIPTING_SCRIPTING_INTERNAL_H

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "scripting/lua_music.h"
#include "scripting/lua_state.h"
#include "scripting/registry.h"

// ---- The Lua script record and the rows of R ----

struct tq_timeline_lua_state_data;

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
    int32_t group;                    // memory group: the slot of the first script that took its key
    int64_t group_key;                // -1: the script is a group of its own
    int32_t last;                     // the record the last lookup found
    uint32_t serials;                 // records given out
    tq_timeline_lua_state_data *data; // of the state it is loaded in
    tq_timeline_lua_function_record functions[TQ_TIMELINE_LUA_TRACKED_FUNCTIONS];
};

// The rows of R: a Lua name and its native function, closed by an empty row. Each call of a
// row is charged a few steps and the bytes of its string and blob arguments, at most cut
// bytes of each when cut is set (a row that reads no more of them, such as the log rows).
struct tq_timeline_lua_api_row {
    const char *name;
    lua_CFunction func;
    size_t cut = 0;
};
#define TQ_TIMELINE_LUA_API_ROW_COUNT 65
extern const tq_timeline_lua_api_row TQ_TIMELINE_SCRIPT_LANG_LUA_API_[TQ_TIMELINE_LUA_API_ROW_COUNT + 1];

// The built-in modules R.base and R.string as Lua source (names as the design spells them).
extern const char *const asset_lua_base;
extern const char *const asset_lua_string;

// ---- The language's entry points behind its descriptor ----

int tq_timeline_script_lang_lua_init_(tq_timeline_script_lang *lang);
void tq_timeline_script_lang_lua_deinit_(tq_timeline_script_lang *lang);
// 0, -60 (syntax or run error, no table returned), -2 out of memory, -666 broken __refs.
int tq_timeline_script_lang_lua_load_script_(tq_timeline_script *script, const char *source, size_t length);
// The log_call_error operation: nothing for a call its step or load had no budget left for;
// otherwise the last error and the status text, logged as tq_timeline_lua_log_error_ does.
void tq_timeline_script_lang_lua_log_call_error_(tq_timeline_script *script, const char *name, int status);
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

// ---- Running script code ----
//
// A host event's way to a script hook: the sink (or the registry's call path) runs its Lua
// work as one protected run for the script (tq_timeline_lua_run_), pushes the hook
// (tq_timeline_lua_push_function_) and its arguments, and calls it (tq_timeline_lua_call_),
// which decides and records how the call ended.

// An entry into script code from the engine side: everything inside it runs for that script
// (its memory group is charged, its budget spent). The outermost entry starts a budget (by
// its kind) and fixes how deep native calls may nest; nested entries share both.
enum tq_timeline_lua_entry_kind {
    TQ_TIMELINE_LUA_ENTRY_CALL = 0,  // a call: the call budget, drawn from the step's once it is open
    TQ_TIMELINE_LUA_ENTRY_SETUP = 1, // a call that sets a track up (on_ready, lookups): the call budget
    TQ_TIMELINE_LUA_ENTRY_LOAD = 2,  // running a chunk: the load budget
};

// How a protected run ended.
enum tq_timeline_lua_run_end {
    TQ_TIMELINE_LUA_RUN_DONE = 0,    // the body ran to its end (its own result aside)
    TQ_TIMELINE_LUA_RUN_SKIPPED = 1, // not entered: the step's or load's budget is spent (counted there)
    TQ_TIMELINE_LUA_RUN_REFUSED = 2, // not entered: no C stack left for another entry (message stored)
    TQ_TIMELINE_LUA_RUN_RAISED = 3,  // the engine side raised, out of memory (message stored)
};
// Runs body protected, on an empty stack, as an entry of that kind for the script; body finds
// job with tq_timeline_lua_job_ (also when runs nest). Every failure's message is the
// language's last error (code -60, or -2 when memory ran out, through *code): a raise as
// "<what> <id>[name]: <message>", where what is formatted with what_index (a "%d" in it).
// The stack is as it was after.
tq_timeline_lua_run_end tq_timeline_lua_run_(tq_timeline_script *script, tq_timeline_lua_entry_kind kind,
                                             lua_CFunction body, void *job, const char *what, int what_index,
                                             int *code);
void *tq_timeline_lua_job_(lua_State *L);

// One call of a script's function, made inside a run for the script.
struct tq_timeline_lua_call {
    tq_timeline_script *script;
    const char *name;
    // A failure is logged at level as it comes (once for a run of equal errors; 0: not here,
    // the caller reports it, as the registry's do); the line that switches the function off
    // says where it was called: where_format with where_a and where_b (NULL: nowhere).
    unsigned level;
    const char *where_format;
    int where_a;
    int where_b;
    // With the result on top of a call that succeeded: a value for result, or a negative
    // code (its message stored) that makes the call fail. NULL: result 0.
    int (*read)(lua_State *L, tq_timeline_lua_call *call);
    // Set by the call path.
    tq_timeline_lua_function_record *record; // of name, or NULL
    uint32_t serial;                         // the record's when it was taken
    int result;                              // 0, read's value, or a negative code
    bool done;                               // the outcome is recorded
};
// Pushes the script's function call->name, read raw from the script's table through the name's
// cached key, and takes the name's record; false with nothing pushed when it is not a
// function (or the table is missing). Raises only when memory runs out.
bool tq_timeline_lua_push_function_(lua_State *L, tq_timeline_lua_call *call);
// Whether the call may still run: false once the running entry spent its budget or the
// function was switched off.
bool tq_timeline_lua_callable_(tq_timeline_lua_call *call);
// Calls the function below its nargs arguments for one result under the running entry's
// budget: true with the result on top; false with function and arguments gone when the
// function is switched off (result 0) or the call failed (a negative result). A failure is
// stored as the language's last error, "Error calling Lua function <id>[name] <function>:
// <message>", and logged as call->level says; calls that keep running out of budget switch
// the function off. nargs below 0 is a call whose arguments could not be pushed (nothing is
// on the stack; its message is stored): it fails with that code.
bool tq_timeline_lua_call_(lua_State *L, tq_timeline_lua_call *call, int nargs);

// Whether the last outermost entry was skipped because its step's or load's budget was spent.
bool tq_timeline_lua_refused_(lua_State *L);
// Pushes the script's table; false, with nothing pushed and a CRITICAL line, when it is not
// there (a bug).
bool tq_timeline_lua_push_table_(lua_State *L, const tq_timeline_script *script);
// Pushes the handle the script's R closures hold (their first upvalue), for closures made
// outside R that must die with the script; false, with nothing pushed, when it is not there.
bool tq_timeline_lua_push_handle_(lua_State *L, const tq_timeline_script *script);

// lua_pcall of a chunk or built-in module under the budget of the running entry. A spent
// budget gives LUA_ERRRUN with the "ran too long" message even when the script caught the
// error itself.
int tq_timeline_lua_pcall_(lua_State *L, int nargs, int nresults);
// Charges steps of native work to the running entry's budget and looks at its time ceiling;
// raises "ran too long" once either is spent. Outside any entry, or in a state the language
// did not make, it does nothing.
void tq_timeline_lua_charge_(lua_State *L, int64_t steps);
// Raises a Lua error when a native call that is about to call back into Lua would nest
// deeper than the C stack allows. Outside any entry it does nothing.
void tq_timeline_lua_check_stack_(lua_State *L);

// Logs the error of a call of the script's function at the given level: the text the first
// time it comes; while the same text repeats, only a count every 1000 calls, and the count
// once the error changes or the function succeeds again.
void tq_timeline_lua_log_error_(tq_timeline_script *script, const char *name, const char *text, unsigned level);
// The bytes of an error text that reach logs and last errors: the rest is never formatted.
#define TQ_TIMELINE_LUA_ERROR_TEXT_MAX 8192

// The script of the running R closure (its first upvalue, the handle). Raises "script
// unloaded" for an invalidated handle and "The Lua script closure upvalue is missing."
// (with a CRITICAL line) when there is no handle. Only for native functions in R.
tq_timeline_script *tq_timeline_lua_api_upvalue_(lua_State *L);

// ---- Music objects: metatables and constructors ----
//
// The metamethods and methods are lua_music.cpp's own, reached through the metatables.

// Creates the three metatables, or rewrites their fields when they exist. 0. Constructing an
// object does the same for its kind, so calling this is optional.
int tq_timeline_lua_music_open_(lua_State *L);

// Constructors (the rows tuning_new, scale_new, chord_new): no argument (the default), one
// string (the text form or a common name), one object of the kind (a copy), or a table of
// elements optionally followed by the field's value.
int tq_timeline_lua_tuning_new_(lua_State *L);
int tq_timeline_lua_scale_new_(lua_State *L);
int tq_timeline_lua_chord_new_(lua_State *L);

// The three constructors as rows (tuning_new, scale_new, chord_new), ended by {NULL, NULL}.
extern const luaL_Reg TQ_TIMELINE_LUA_MUSIC_FUNCS_[];

#endif
