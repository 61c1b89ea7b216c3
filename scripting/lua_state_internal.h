// What the Lua backend's own files share: the data that lives beside the state, and the
// helpers one of them defines for the others. The backend is three files:
// - lua_state.cpp: the state and loading (environment, R, loading, compiling, R.globals, the
//   language's descriptor and settings of memory groups);
// - lua_budget.cpp: budgets, memory and the stack guard (the allocator, the budget hook and
//   the clocks, entries and the sessions of steps, host calls and loads, native work charged,
//   and the budget and memory settings);
// - lua_call.cpp: calls and failure records (protected runs, the names the engine calls, the
//   one way a script's function is called, and what its failures leave behind).
// Nothing outside these three files includes this header, tests aside.
#ifndef TQ_SCRIPTING_LUA_STATE_INTERNAL_H
#define TQ_SCRIPTING_LUA_STATE_INTERNAL_H

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

#include "scripting/scripting_internal.h"

// Memory groups: a script of its own, or every script given one key (a track's), for as long
// as the key lives, through the loads of its scripts. A live group's blocks count against its
// limit; once it ends (its lone script removed, its key released) what its blocks still hold
// counts against the state's limit alone: each block keeps its group's epoch, which ending
// the group changes. Twice the scripts there may be: every script a group of its own, and a
// key whose scripts are being reloaded.
#define TQ_TIMELINE_LUA_GROUPS (2 * TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS)
#define TQ_TIMELINE_LUA_NO_GROUP (-1)

struct tq_timeline_lua_group {
    size_t used;
    int64_t key;     // -1: a lone script's
    uint32_t epoch;  // of the blocks it is charged with
    int32_t members; // scripts in it
    bool live;
};

// What the calls of a step or of a host call, or the entries of a track's load or update,
// spend together: no outermost entry starts once its instructions or its script time are
// spent.
struct tq_timeline_lua_session {
    int64_t budget; // instructions
    int64_t used;
    int64_t time_ns; // processor time its entries ran
    int64_t time_limit_ns;
    int64_t skipped; // entries refused
    int open;        // the step: 1 from begin_step to end_step; a load or host call: how many are open
    const char *name;
};

// Lives beside the Lua state as its allocator's user data, so a hook or a nested entry
// finds it from any thread of the state without a lookup.
struct tq_timeline_lua_state_data {
    lua_State *main;     // for arming the hook from the allocator; NULL while none may be set
    int64_t budget;      // per call
    int64_t load_budget; // per load
    int64_t limit;       // of the running outermost entry
    int64_t used;        // instructions and native steps charged to it
    // The time ceiling of the running outermost entry: its wall-clock start, its processor
    // time at that start (estimated when first read), and the wall time before which its
    // processor time cannot have passed the ceiling.
    int64_t ceiling_ns;
    int64_t call_ceiling_ns; // what a call or a chunk may run (tq_timeline_script_lang_lua_set_time_ceiling)
    int64_t wall_start;
    int64_t cpu_start;
    int64_t wall_check;
    bool anchored;    // cpu_start has been read
    bool limit_cut;   // the session left less than the entry's own budget
    bool late;        // the allocator found the ceiling passed
    size_t unchecked; // bytes allocated since the clock was last looked at
    tq_timeline_lua_session step;
    tq_timeline_lua_session load;
    tq_timeline_lua_session call;    // a host call's, the size of a step's
    bool call_own;                   // the open host call came outside every script and load: call is its own
    const char *call_what;           // the outermost host call, for its warning
    tq_timeline_lua_session *active; // the session the running outermost entry draws on, or NULL
    int depth;                       // entries now running
    bool spent;                      // the outermost entry ran out
    bool hook_every;                 // the hook runs at every instruction (the entry ran out, or is about to)
    int armed;                       // the count the hook is set to
    int slice;                       // the count it runs at while no entry is running out
    size_t large_bytes;              // in live blocks of at least kLargeBlock
    size_t gc_pending;               // bytes allocated under a half-used limit, for the collector
    bool refused;                    // the last outermost entry was refused: its session was spent
    int32_t dispatch_ref;            // registry slot of the native function behind tq_timeline_lua_cpcall_
    lua_CFunction body;              // what that function runs, and with what (tq_timeline_lua_job_)
    void *job;
    uintptr_t floor;     // nested natives raise below this frame address
    size_t memory_limit; // whole state; 0 none
    size_t memory_used;
    size_t group_limit; // each group; 0 none
    int32_t owner;      // the group new blocks are charged to
    int64_t load_group; // the key of scripts loaded while a load is open; -1 none
    int32_t next_group; // where the search for a free group starts
    tq_timeline_lua_group groups[TQ_TIMELINE_LUA_GROUPS];
};

// The data of a state the backend made.
inline tq_timeline_lua_state_data *tq_timeline_lua_data_(lua_State *L)
{
    void *ud = nullptr;
    lua_getallocf(L, &ud);
    return (tq_timeline_lua_state_data *)ud;
}

inline tq_timeline_script_lua *tq_timeline_lua_script_(tq_timeline_script *script)
{
    return (tq_timeline_script_lua *)script;
}

inline lua_State *tq_timeline_lua_state_of_(const tq_timeline_script *script)
{
    return (lua_State *)script->lang->state;
}

// ---- lua_budget.cpp ----

// An entry of that kind for the script (NULL: engine-side work of no script), from enter to
// leave. enter gives false, with the reason stored as the language's last error (code -60),
// when the C stack has no room left for another entry or when the step's or load's budget
// is spent (then d->refused is set); leave must still follow.
struct tq_timeline_lua_entry {
    int32_t owner;
    int32_t kind;
};
bool tq_timeline_lua_enter_(tq_timeline_lua_state_data *d, tq_timeline_script *script, tq_timeline_lua_entry_kind kind,
                            tq_timeline_lua_entry *saved);
void tq_timeline_lua_leave_(tq_timeline_lua_state_data *d, const tq_timeline_lua_entry *saved);

// New data with the default budgets and limits, or NULL; the allocator the state is made
// with; and, once the state is open, the hook armed for the first time.
tq_timeline_lua_state_data *tq_timeline_lua_data_new_(void);
void *tq_timeline_lua_allocate_(void *ud, void *ptr, size_t old_size, size_t new_size);
void tq_timeline_lua_start_hook_(tq_timeline_lua_state_data *d, lua_State *L);
// Replaces the library functions whose native work a few instructions can start with
// trampolines that charge it (and check how deep natives nest), and assert with one that
// cuts its message; opens the pattern functions of our own.
void tq_timeline_lua_install_limits_(lua_State *L);
// The lowest address of the running thread's stack (0 when the thread cannot tell), and the
// frame address of the caller: the stack grows down, so deeper calls have lower addresses.
uintptr_t tq_timeline_lua_stack_low_(void);
uintptr_t tq_timeline_lua_frame_address_(void);

// Moves a script from its group (NO_GROUP: a new script) to the group of key, made when there
// is none, or for a key below 0 to a group of its own: the group it moves to, or NO_GROUP when
// every group is taken (the script is then charged to the state alone). A script alone in its
// group that moves to a key no group has takes its group along, with what it holds. Leaving
// a group: a lone group ends with its last script; a key's group lives on, through reloads of
// its scripts, until the key is released.
int32_t tq_timeline_lua_group_move_(tq_timeline_lua_state_data *d, int32_t from, int64_t key);
void tq_timeline_lua_group_leave_(tq_timeline_lua_state_data *d, int32_t group);
// Ends the group of key (once its last script has left).
void tq_timeline_lua_group_release_(tq_timeline_lua_state_data *d, int64_t key);

// ---- lua_call.cpp ----

// The status code of a Lua status: -2 for LUA_ERRMEM, else -60.
int tq_timeline_lua_status_code_(int lua_status);
// An error text as far as anything formats it: printed with "%.*s", so a message of
// megabytes costs no more than the part that is kept.
struct tq_timeline_lua_text {
    int length;
    const char *data;
};
// Text of the error value at idx without converting it in place (which could allocate);
// scratch holds numbers and the names of other types.
tq_timeline_lua_text tq_timeline_lua_error_text_(lua_State *L, int idx, char *scratch, size_t size);
// Formats the language's last error (at most 1024 bytes) with its code.
__attribute__((format(printf, 3, 4))) void tq_timeline_lua_store_error_(tq_timeline_script_lang *lang, int code,
                                                                        const char *fmt, ...);
// lua_cpcall without its allocation: runs body protected, on an empty stack, through a
// native function the state keeps; body finds job with tq_timeline_lua_job_ (also when
// such calls nest). The results of lua_cpcall: 0, or a Lua status with the error value on
// top.
int tq_timeline_lua_cpcall_(lua_State *L, lua_CFunction body, void *job);
// Pushes __refs; false when it is not a table (the pushed value stays).
bool tq_timeline_lua_push_refs_(lua_State *L);
// The native function behind tq_timeline_lua_cpcall_ (the state keeps it in a registry slot).
int tq_timeline_lua_dispatch_(lua_State *L);

#endif
