#include "scripting/lua_state.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/easing.h"
#include "foundation/log.h"
#include "foundation/param.h"
#include "foundation/status.h"
#include "scripting/lua_bridge.h"
#include "scripting/lua_nesting.h"
#include "scripting/lua_pattern.h"
#include "scripting/rows.h"
#include "scripting/scripting_internal.h"
#include "timeline/lane.h"

namespace {

constexpr int kMessageSize = 1024;
// What the log rows read of a string argument at most (the longest log line).
constexpr size_t kLogCut = 2048;
constexpr size_t kCompilePiece = 1023;
constexpr size_t kCompileStep = 1024;
// Instructions between two runs of the budget hook while no large block is alive: small
// enough that the time ceiling is seen soon after it passes, large enough that the hook
// costs about 1%.
constexpr int kSlice = 1000;
constexpr int kGroups = TQ_TIMELINE_SCRIPTING_MAX_SCRIPTS;
constexpr int32_t kNoGroup = -1;

// A few instructions can do native work in proportion to the memory they reach without
// allocating: comparing two long strings, or building a string that already exists. Blocks
// of at least kLargeBlock bytes are counted while they live, and the hook runs often enough
// that the instructions between two of its runs touch at most about kSliceBytes (a few tens
// of milliseconds of memory traffic), so the ceiling is never seen much late.
constexpr size_t kLargeBlock = (size_t)64 << 10;
constexpr size_t kSliceBytes = (size_t)128 << 20;
// Allocating is charged a step a byte: growing memory (copying, interning, first touching the
// pages) costs this LuaJIT about as long per byte as an instruction. The clock is looked at
// after every kCheckBytes of allocation.
constexpr int64_t kAllocBytesPerStep = 1;
constexpr size_t kCheckBytes = (size_t)64 << 10;
// Before an entry has run this long on the wall clock it cannot be past its ceiling, and its
// processor time is not read (a system call of microseconds on some machines).
constexpr int64_t kAnchorNs = 1000000;

// Every block the state allocates carries the group it is charged to.
struct block_header {
    int32_t group;
    int32_t pad[3]; // keeps the block as aligned as malloc's
};
static_assert(sizeof(block_header) == 16);

// What the calls of a step, or the entries of a track's load or update, spend together: no
// outermost entry starts once its instructions or its script time are spent.
struct session {
    int64_t budget; // instructions
    int64_t used;
    int64_t time_ns; // processor time its entries ran
    int64_t time_limit_ns;
    int64_t skipped; // entries refused
    int open;        // the step: 1 once begin_step ran; a load: how many loads are open
    const char *name;
};

// Lives beside the Lua state as its allocator's user data, so a hook or a nested entry
// finds it from any thread of the state without a lookup.
struct state_data {
    lua_State *main;     // for arming the hook from the allocator; NULL while none may be set
    int64_t budget;      // per call
    int64_t load_budget; // per load
    int64_t limit;       // of the running outermost entry
    int64_t used;        // instructions and native steps charged to it
    // The time ceiling of the running outermost entry: its wall-clock start, its processor
    // time at that start (estimated when first read), and the wall time before which its
    // processor time cannot have passed the ceiling.
    int64_t ceiling_ns;
    int64_t wall_start;
    int64_t cpu_start;
    int64_t wall_check;
    bool anchored;    // cpu_start has been read
    bool limit_cut;   // the session left less than the entry's own budget
    bool late;        // the allocator found the ceiling passed
    size_t unchecked; // bytes allocated since the clock was last looked at
    session step;
    session load;
    session *active;      // the session the running outermost entry draws on, or NULL
    int depth;            // entries now running
    bool spent;           // the outermost entry ran out
    bool hook_every;      // the hook runs at every instruction (the entry ran out, or is about to)
    int armed;            // the count the hook is set to
    int slice;            // the count it runs at while no entry is running out
    size_t large_bytes;   // in live blocks of at least kLargeBlock
    bool refused;         // the last outermost entry was refused: its session was spent
    int32_t dispatch_ref; // registry slot of the native function behind tq_timeline_lua_cpcall_
    lua_CFunction body;   // what that function runs, and with what (tq_timeline_lua_job_)
    void *job;
    uintptr_t floor;     // nested natives raise below this frame address
    size_t memory_limit; // whole state; 0 none
    size_t memory_used;
    size_t group_limit;  // each group; 0 none
    int32_t owner;       // the group new blocks are charged to
    double owner_key;    // who the running script is to R.globals (owner_key_of); 0 none
    int32_t globals_ref; // registry slots of R.globals and of the owners of its keys
    int32_t owners_ref;
    int64_t load_group; // the memory group of scripts loaded while a load is open; -1 none
    size_t group_used[kGroups];
};

state_data *data_of(lua_State *L)
{
    void *ud = nullptr;
    lua_getallocf(L, &ud);
    return (state_data *)ud;
}

void budget_hook(lua_State *L, lua_Debug *);

// Sets the hook's count (the state's one hook). lua_sethook only stores the count and
// keeps LuaJIT's dispatch mode, so it is safe from inside the allocator.
void arm(state_data *d, int count)
{
    if (d->main == nullptr || d->armed == count)
        return;
    lua_sethook(d->main, budget_hook, LUA_MASKCOUNT, count);
    d->armed = count;
}

// The hook's count for the large blocks alive.
int slice_for(size_t large_bytes)
{
    int slice = kSlice;
    while (slice > 1 && (size_t)slice * large_bytes > kSliceBytes)
        slice >>= 1;
    return slice;
}

void count_large(state_data *d, size_t old_size, size_t new_size)
{
    const size_t before = d->large_bytes;
    if (old_size >= kLargeBlock)
        d->large_bytes -= old_size;
    if (new_size >= kLargeBlock)
        d->large_bytes += new_size;
    if (d->large_bytes == before)
        return;
    d->slice = slice_for(d->large_bytes);
    if (!d->hook_every)
        arm(d, d->slice);
}

// The time the calling thread has run: a machine that preempts the control thread must not
// make a script's call fail, only the work the call makes the thread do.
int64_t thread_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int64_t wall_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Whether the running outermost entry has run past its ceiling. Processor time never grows
// faster than the wall clock, which costs little to read: processor time is read only once
// the wall clock says the ceiling may have passed, and once when the entry has run kAnchorNs,
// which fixes where it started (the wall time before counts as processor time).
bool past_ceiling(state_data *d)
{
    const int64_t wall = wall_ns();
    if (wall < d->wall_check)
        return false;
    const int64_t cpu = thread_ns();
    if (!d->anchored) {
        d->anchored = true;
        d->cpu_start = cpu - (wall - d->wall_start);
    }
    const int64_t ran = cpu - d->cpu_start;
    if (ran > d->ceiling_ns)
        return true;
    d->wall_check = wall + (d->ceiling_ns - ran);
    return false;
}

// The processor time the outermost entry ran, at its end.
int64_t entry_time(state_data *d)
{
    const int64_t wall = wall_ns() - d->wall_start;
    return d->anchored ? std::min(wall, thread_ns() - d->cpu_start) : wall;
}

// Allocation inside an entry is charged to it. An allocation cannot raise; when the entry is
// spent (or past its ceiling), the hook is armed for the next instruction, which raises.
void charge_allocation(state_data *d, size_t bytes)
{
    if (d->depth == 0 || d->spent)
        return;
    const int64_t steps = (int64_t)(bytes / kAllocBytesPerStep);
    d->used = steps < INT64_MAX - d->used ? d->used + steps : INT64_MAX;
    d->unchecked += bytes;
    if (d->unchecked >= kCheckBytes) {
        d->unchecked = 0;
        d->late = d->late || past_ceiling(d);
    }
    if (d->late || d->used >= d->limit) {
        d->hook_every = true;
        arm(d, 1);
    }
}

void uncharge(state_data *d, int32_t group, size_t bytes)
{
    d->memory_used -= bytes;
    if (group >= 0)
        d->group_used[group] -= bytes;
}

// Room for growing by more bytes under a limit (0: none).
bool fits(size_t limit, size_t used, size_t more)
{
    return limit == 0 || (used <= limit && more <= limit - used);
}

// Growth past the state's limit or the asking group's fails; shrinking never does (Lua
// relies on it) and leaves the block in its group.
void *allocate(void *ud, void *ptr, size_t old_size, size_t new_size)
{
    state_data *d = (state_data *)ud;
    block_header *h = ptr != nullptr ? (block_header *)ptr - 1 : nullptr;
    const size_t old = h != nullptr ? old_size : 0;
    const int32_t from = h != nullptr ? h->group : kNoGroup;
    if (new_size == 0) {
        uncharge(d, from, old);
        count_large(d, old, 0);
        free(h);
        return nullptr;
    }
    const bool grows = new_size > old;
    const int32_t to = grows ? d->owner : from;
    if (grows) {
        const size_t kept = from == to ? old : 0;
        if (!fits(d->memory_limit, d->memory_used, new_size - old) ||
            (to >= 0 && !fits(d->group_limit, d->group_used[to], new_size - kept)) ||
            new_size > SIZE_MAX - sizeof(block_header))
            return nullptr;
    }
    block_header *p = (block_header *)realloc(h, new_size + sizeof(block_header));
    if (p == nullptr)
        return nullptr;
    uncharge(d, from, old);
    d->memory_used += new_size;
    if (to >= 0)
        d->group_used[to] += new_size;
    p->group = to;
    count_large(d, old, new_size);
    if (grows)
        charge_allocation(d, new_size - old);
    return p + 1;
}

// Marks the running entry spent and raises: from now on every instruction raises again,
// so a pcall inside the script cannot swallow the error.
[[noreturn]] void raise_spent(lua_State *L, state_data *d, bool by_time)
{
    d->spent = true;
    d->hook_every = true;
    arm(d, 1);
    // A limit its session cut short names the session.
    const bool time_cut = d->ceiling_ns < (int64_t)TQ_TIMELINE_LUA_TIME_CEILING_MS * 1000000;
    if (by_time && time_cut && d->active != nullptr)
        luaL_error(L, "script ran too long (the %s's script time is spent)", d->active->name);
    if (by_time)
        luaL_error(L, "script ran too long (more than %d ms)", TQ_TIMELINE_LUA_TIME_CEILING_MS);
    if (d->limit_cut && d->active != nullptr)
        luaL_error(L, "script ran too long (the %s's script budget is spent)", d->active->name);
    char limit[24];
    snprintf(limit, sizeof limit, "%lld", (long long)d->limit);
    luaL_error(L, "script ran too long (more than %s instructions)", limit);
    __builtin_unreachable();
}

// Charges the instructions since its last run to the running entry and looks at the clock.
// Its count is changed only when the large blocks alive change or an entry runs out, so it is
// rarely set (setting it restarts the count).
void budget_hook(lua_State *L, lua_Debug *)
{
    state_data *d = data_of(L);
    if (d->depth == 0)
        return; // engine-side work between entries runs no script
    if (!d->spent) {
        d->used += d->armed;
        const bool late = d->late || past_ceiling(d);
        if (d->used < d->limit && !late)
            return;
        raise_spent(L, d, late);
    }
    raise_spent(L, d, false);
}

// The lowest address of the running thread's stack; 0 when the thread cannot tell.
uintptr_t thread_stack_low()
{
    thread_local uintptr_t low = 1;
    if (low == 1) {
        low = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &address, &size) == 0)
                low = (uintptr_t)address;
            pthread_attr_destroy(&attr);
        }
    }
    return low;
}

// Where the caller's frame is: the stack grows down, so deeper calls have lower addresses.
__attribute__((noinline)) uintptr_t frame_address()
{
    return (uintptr_t)__builtin_frame_address(0);
}

int status_code(int lua_status)
{
    return lua_status == LUA_ERRMEM ? TQ_TIMELINE_ERR_OUT_OF_MEMORY : TQ_TIMELINE_ERR_SCRIPT;
}

// An error text as far as anything formats it: printed with "%.*s", so a message of
// megabytes costs no more than the part that is kept.
struct text_view {
    int length;
    const char *data;
};

// Text of the error value at idx without converting it in place (which could allocate).
text_view error_text(lua_State *L, int idx, char *scratch, size_t size)
{
    size_t length = 0;
    const char *data = scratch;
    switch (lua_type(L, idx)) {
    case LUA_TSTRING: data = lua_tolstring(L, idx, &length); break;
    case LUA_TNUMBER: length = (size_t)snprintf(scratch, size, "%.14g", lua_tonumber(L, idx)); break;
    default:
        length = (size_t)snprintf(scratch, size, "(error object is a %s value)", lua_typename(L, lua_type(L, idx)));
        break;
    }
    length = strnlen(data, std::min(length, (size_t)TQ_TIMELINE_LUA_ERROR_TEXT_MAX));
    return {(int)length, data};
}

__attribute__((format(printf, 3, 4))) void store_error(tq_timeline_script_lang *lang, int code, const char *fmt, ...)
{
    char text[kMessageSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    tq_timeline_script_lang_set_error(lang, code, text, (int)sizeof(text));
}

tq_timeline_script_lua *lua_script(tq_timeline_script *script)
{
    return (tq_timeline_script_lua *)script;
}

// The longest function name looked up. A name from a document or the host that is longer
// is refused for the cost of reading this much of it, where interning it would cost its
// whole length at every call.
constexpr size_t kMaxName = 1024;

bool name_fits(tq_timeline_script *s, const char *name, const char *what)
{
    if (strnlen(name, kMaxName + 1) <= kMaxName)
        return true;
    store_error(s->lang, TQ_TIMELINE_ERR_SCRIPT, "%s <%d>[%s] %.64s...: function name too long (more than %d bytes)",
                what, s->id, s->name, name, (int)kMaxName);
    return false;
}

lua_State *state_of(const tq_timeline_script *script)
{
    return (lua_State *)script->lang->state;
}

void check_top(lua_State *L, int expected)
{
    int top = lua_gettop(L);
    if (top != expected)
        TQ_LOG_CRITICAL("lua top %d, expected %d", top, expected);
}

// Pushes __refs; false when it is not a table (the pushed value stays).
bool push_refs(lua_State *L)
{
    lua_pushliteral(L, "__refs");
    lua_rawget(L, LUA_GLOBALSINDEX);
    return lua_istable(L, -1);
}

// Pushes the script's table (from its registry slot: no name to intern); logs, pops and
// gives -666 when it is not there.
int push_script_table(lua_State *L, const tq_timeline_script_lua *s)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, s->table_ref);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        TQ_LOG_CRITICAL("A bug has been encountered, invalid instance table for script <%d>[%s].", s->script.id,
                        s->script.name);
        return TQ_TIMELINE_ERR_BUG;
    }
    return 0;
}

// ---- names the engine calls ----
//
// A script's records double as a cache of the names the engine calls: each keeps its
// name's interned string in a registry slot, so a call pushes the key with one array read
// instead of hashing and looking up the name. The slot stays with the record when another
// name takes the record over, and is released when the script is.

tq_timeline_lua_function_record *find_record(tq_timeline_script_lua *s, const char *name)
{
    tq_timeline_lua_function_record *last = &s->functions[s->last];
    if (last->name[0] != '\0' && strncmp(last->name, name, sizeof last->name) == 0)
        return last;
    for (tq_timeline_lua_function_record &r : s->functions)
        if (r.name[0] != '\0' && strncmp(r.name, name, sizeof r.name) == 0) {
            s->last = (int32_t)(&r - s->functions);
            return &r;
        }
    return nullptr;
}

// A record for the name: a free one, or one that has nothing to remember; NULL when every
// record holds a failure (the call is then logged as it comes).
tq_timeline_lua_function_record *make_record(tq_timeline_script_lua *s, const char *name)
{
    tq_timeline_lua_function_record *pick = nullptr;
    for (tq_timeline_lua_function_record &r : s->functions) {
        if (r.name[0] == '\0') {
            pick = &r;
            break;
        }
        if (pick == nullptr && r.disabled == 0 && r.strikes == 0 && r.error_hash == 0)
            pick = &r;
    }
    if (pick != nullptr) {
        const int32_t slot = pick->key_ref;
        memset(pick, 0, sizeof *pick);
        pick->key_ref = slot;
        pick->serial = ++s->serials;
        snprintf(pick->name, sizeof pick->name, "%.*s", (int)sizeof pick->name - 1, name);
        s->last = (int32_t)(pick - s->functions);
    }
    return pick;
}

// Names longer than a record keeps are not cached: they are interned at every call.
bool cacheable(const char *name)
{
    return strnlen(name, TQ_TIMELINE_LUA_FUNCTION_NAME_SIZE) < TQ_TIMELINE_LUA_FUNCTION_NAME_SIZE;
}

// Pushes name, the name of record r (or NULL), as a Lua string: from the record's slot when
// it has the key, else interned (and kept in the slot). Raises only when memory runs out.
void push_record_key(lua_State *L, tq_timeline_lua_function_record *r, const char *name)
{
    if (r == nullptr) {
        lua_pushstring(L, name);
        return;
    }
    if (r->key_ok != 0) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, r->key_ref);
        return;
    }
    lua_pushstring(L, name);
    lua_pushvalue(L, -1);
    if (r->key_ref <= 0)
        r->key_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    else
        lua_rawseti(L, LUA_REGISTRYINDEX, r->key_ref);
    r->key_ok = r->key_ref > 0 ? 1 : 0;
}

// The record of name, made when there is none and one is free.
tq_timeline_lua_function_record *name_record(tq_timeline_script_lua *s, const char *name)
{
    tq_timeline_lua_function_record *r = find_record(s, name);
    return r != nullptr || !cacheable(name) ? r : make_record(s, name);
}

void push_key(lua_State *L, tq_timeline_script_lua *s, const char *name)
{
    push_record_key(L, name_record(s, name), name);
}

// The native function behind tq_timeline_lua_cpcall_. The body and its job travel beside
// the state rather than as a light userdata, which this LuaJIT maps through a table on
// every push and read.
int dispatch(lua_State *L)
{
    return data_of(L)->body(L);
}

// ---- environment ----

const char *const kJailGlobals[] = {"string", "ipairs",   "pairs",    "print", "math",         "coroutine", "table",
                                    "unpack", "tonumber", "tostring", "type",  "setmetatable", "assert",    "pcall"};

struct constant {
    const char *name;
    int value;
};
const constant kConstants[] = {
    {"MAX_VOICES", 16},
    {"PARAM_BOOL", TQ_TIMELINE_PARAM_TYPE_BOOL},
    {"PARAM_INT", TQ_TIMELINE_PARAM_TYPE_INT},
    {"PARAM_FLOAT", TQ_TIMELINE_PARAM_TYPE_FLOAT},
    {"PARAM_STRING", TQ_TIMELINE_PARAM_TYPE_STRING},
    {"PARAM_TRIG", TQ_TIMELINE_PARAM_TYPE_TRIG},
    {"LANE_STATUS_PLAYING", TQ_TIMELINE_LANE_STATUS_PLAYING},
    {"LANE_STATUS_MUTED", TQ_TIMELINE_LANE_STATUS_MUTED},
    {"LANE_STATUS_STOPPED", TQ_TIMELINE_LANE_STATUS_STOPPED},
    {"TRANSPORT_SCRIPT", TQ_TIMELINE_TRANSPORT_LANE_SCRIPT},
    {"TRANSPORT_ROOT", TQ_TIMELINE_TRANSPORT_LANE_ROOT},
    {"TRANSPORT_SCALE", TQ_TIMELINE_TRANSPORT_LANE_SCALE},
    {"TRANSPORT_TUNING", TQ_TIMELINE_TRANSPORT_LANE_TUNING},
    {"TRANSPORT_CHORDS", TQ_TIMELINE_TRANSPORT_LANE_CHORDS},
    {"TRANSPORT_TEMPO", TQ_TIMELINE_TRANSPORT_LANE_TEMPO},
    {"TRANSPORT_BARS", TQ_TIMELINE_TRANSPORT_LANE_BARS},
    {"TRANSPORT_PARTS", TQ_TIMELINE_TRANSPORT_LANE_PARTS},
    {"MAX_TRANSPORT", TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES},
};

// What a call of a row of R costs besides the bytes of its arguments.
constexpr int64_t kRowSteps = 16;

// Every row of R runs behind this closure (upvalue 1 the script's handle, which the row
// reads as its own, upvalue 2 the row's index): it charges the row's arguments, runs the
// row, and looks at the ceiling after the row's own work.
int charged_row(lua_State *L)
{
    const tq_timeline_lua_api_row &row = *(TQ_TIMELINE_SCRIPT_LANG_LUA_API_ + lua_tointeger(L, lua_upvalueindex(2)));
    int64_t steps = kRowSteps;
    for (int k = 1, n = lua_gettop(L); k <= n; ++k) {
        const int type = lua_type(L, k);
        if (type == LUA_TSTRING || type == LUA_TUSERDATA) {
            const size_t bytes = lua_objlen(L, k);
            steps += (int64_t)(row.cut > 0 && bytes > row.cut ? row.cut : bytes);
        }
    }
    tq_timeline_lua_charge_(L, steps);
    const int results = row.func(L);
    tq_timeline_lua_charge_(L, 0);
    return results;
}

// A built-in module runs in the state's global environment; its failure only warns.
void load_module(lua_State *L, int r, const char *name, const char *text)
{
    char chunk_name[32];
    snprintf(chunk_name, sizeof(chunk_name), "=%s", name);
    int status = luaL_loadbufferx(L, text, strlen(text), chunk_name, "t");
    if (status == 0)
        status = tq_timeline_lua_pcall_(L, 0, 1);
    if (status != 0) {
        char scratch[64];
        const text_view t = error_text(L, -1, scratch, sizeof(scratch));
        TQ_LOG_WARNING("Failed to load built-in Lua script '%s': %.*s", name, t.length, t.data);
    } else if (!lua_istable(L, -1)) {
        TQ_LOG_WARNING("Built-in Lua script '%s' failed to return a table.", name);
    } else {
        lua_setfield(L, r, name);
        TQ_LOG_DEBUG("Loaded built-in Lua script '%s'", name);
        return;
    }
    lua_pop(L, 1);
}

// Pushes R: the rows bound to the handle at index handle, the modules, the constants and
// the shared globals table. R is new and has no metatable, so setting its fields cannot
// reach a metamethod.
void push_function_table(lua_State *L, int handle)
{
    lua_createtable(L, 0, TQ_TIMELINE_LUA_API_ROW_COUNT + 64);
    int r = lua_gettop(L);
    const tq_timeline_lua_api_row *rows = TQ_TIMELINE_SCRIPT_LANG_LUA_API_;
    for (int k = 0; rows[k].name != nullptr; ++k) {
        lua_pushvalue(L, handle);
        lua_pushinteger(L, k);
        lua_pushcclosure(L, charged_row, 2);
        lua_setfield(L, r, rows[k].name);
    }
    load_module(L, r, "base", asset_lua_base);
    load_module(L, r, "string", asset_lua_string);
    for (const constant &c : kConstants) {
        lua_pushinteger(L, c.value);
        lua_setfield(L, r, c.name);
    }
    for (int k = 0; k < TQ_TIMELINE_INTERP_TYPE_COUNT; ++k) {
        char name[64];
        snprintf(name, sizeof(name), "INTERP_%s", tq_timeline_interp_type_get_name(k));
        lua_pushinteger(L, k);
        lua_setfield(L, r, name);
    }
    lua_pushliteral(L, "__global");
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_setfield(L, r, "globals");
}

// Pushes E: R and the fourteen globals, nothing else.
void push_environment(lua_State *L, int handle)
{
    lua_createtable(L, 0, 16);
    int e = lua_gettop(L);
    push_function_table(L, handle);
    lua_setfield(L, e, "R");
    for (const char *name : kJailGlobals) {
        lua_pushstring(L, name);
        lua_rawget(L, LUA_GLOBALSINDEX);
        lua_setfield(L, e, name);
    }
}

// ---- loading ----

double owner_key_of(const tq_timeline_script *script);
void release_globals(lua_State *L, double key);
void record_owner(lua_State *L, int k);
bool is_globals(lua_State *L, int idx);

// Room the compiler keeps free below its deepest frame, for what it calls at its depth.
constexpr size_t kCompileMargin = (size_t)16 << 10;

// Whether the compiler may run on the source here: its nesting needs no more stack than the
// limit allows and than this thread has left. Otherwise stores a Lua-style error (chunk
// name and line), after "<prefix> <id>[name]: " for a script, and gives false.
bool compilable(tq_timeline_script_lang *lang, const char *source, size_t length, const char *chunk, const char *prefix,
                const tq_timeline_script *script)
{
    if (source == nullptr || (length > 0 && source[0] == LUA_SIGNATURE[0]))
        return true; // no text to scan: the compiler refuses bytecode itself
    tq_timeline_lua_nesting nesting;
    tq_timeline_lua_measure_nesting(source, length, TQ_TIMELINE_LUA_COMPILE_STACK, &nesting);
    const uintptr_t here = frame_address();
    const uintptr_t low = thread_stack_low();
    const size_t need = nesting.stack + TQ_TIMELINE_LUA_COMPILE_BASE + kCompileMargin;
    const bool room = low == 0 || here < low || here - low >= need;
    if (nesting.line == 0 && room)
        return true;
    char head[96] = "";
    if (script != nullptr)
        snprintf(head, sizeof head, "%s <%d>[%s]: ", prefix, script->id, script->name);
    if (nesting.line > 0)
        store_error(lang, TQ_TIMELINE_ERR_SCRIPT,
                    "%s[string \"%s\"]:%d: functions, blocks and brackets nested too deeply to compile", head, chunk,
                    (int)nesting.line);
    else
        store_error(lang, TQ_TIMELINE_ERR_SCRIPT,
                    "%s[string \"%s\"]:1: not enough C stack to compile this chunk here (%zu KB needed, %zu KB left)",
                    head, chunk, need >> 10, (size_t)(here - low) >> 10);
    return false;
}

struct load_job {
    tq_timeline_script_lua *script;
    const char *source;
    size_t length;
    int result;
};

// Stack: 1 __refs, 2 the chunk, 3 the handle.
int load_body(lua_State *L)
{
    load_job *job = (load_job *)tq_timeline_lua_job_(L);
    tq_timeline_script_lua *s = job->script;
    tq_timeline_script_lang *lang = s->script.lang;
    char scratch[64];
    if (!push_refs(L)) {
        store_error(lang, TQ_TIMELINE_ERR_BUG, "A bug has been encountered, invalid reftable for script <%d>[%s].",
                    s->script.id, s->script.name);
        job->result = TQ_TIMELINE_ERR_BUG;
        return 0;
    }
    if (!compilable(lang, job->source, job->length, "lua_load", "Error loading Lua script", &s->script)) {
        job->result = TQ_TIMELINE_ERR_SCRIPT;
        return 0;
    }
    int status = luaL_loadbufferx(L, job->source ? job->source : "", job->source ? job->length : 0, "lua_load", "t");
    if (status != 0) {
        job->result = status_code(status);
        const text_view t = error_text(L, -1, scratch, sizeof(scratch));
        store_error(lang, job->result, "Error loading Lua script <%d>[%s]: %.*s", s->script.id, s->script.name,
                    t.length, t.data);
        return 0;
    }
    tq_timeline_lua_handle *handle = (tq_timeline_lua_handle *)lua_newuserdata(L, sizeof(tq_timeline_lua_handle));
    handle->script = nullptr;
    lua_pushvalue(L, 3);
    s->handle_reference = luaL_ref(L, 1);
    handle->script = &s->script;
    s->handle = handle;

    push_environment(L, 3);
    lua_setfenv(L, 2);
    lua_settop(L, 2);
    status = tq_timeline_lua_pcall_(L, 0, 1);
    if (status != 0) {
        job->result = status_code(status);
        const text_view t = error_text(L, -1, scratch, sizeof(scratch));
        store_error(lang, job->result, "Error running Lua script <%d>[%s]: %.*s", s->script.id, s->script.name,
                    t.length, t.data);
        return 0;
    }
    if (!lua_istable(L, -1)) {
        job->result = TQ_TIMELINE_ERR_SCRIPT;
        store_error(lang, job->result, "Error Lua script <%d>[%s] does not return a table.", s->script.id,
                    s->script.name);
        return 0;
    }
    // The engine reads the table raw, so functions that only its metatable provides
    // stay invisible: say so once, where the author can see why.
    if (lua_getmetatable(L, -1)) {
        TQ_LOG_WARNING(
            "Lua script <%d>[%s] returned a table with a metatable; the engine reads its functions "
            "directly and ignores the metatable.",
            s->script.id, s->script.name);
        lua_pop(L, 1);
    }
    s->reference = luaL_ref(L, 1);
    lua_rawgeti(L, 1, s->reference);
    s->table_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    job->result = 0;
    return 0;
}

int release_body(lua_State *L)
{
    tq_timeline_script_lua *s = (tq_timeline_script_lua *)tq_timeline_lua_job_(L);
    if (push_refs(L)) {
        luaL_unref(L, -1, s->reference);
        luaL_unref(L, -1, s->handle_reference);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, s->table_ref);
    s->table_ref = LUA_NOREF;
    for (tq_timeline_lua_function_record &r : s->functions) {
        if (r.key_ref > 0)
            luaL_unref(L, LUA_REGISTRYINDEX, r.key_ref);
        r.key_ref = LUA_NOREF;
        r.key_ok = 0;
    }
    return 0;
}

// Cuts every closure off the record, then lets the collector have the script's values.
void release_script(tq_timeline_script_lua *s)
{
    if (s->handle != nullptr)
        s->handle->script = nullptr;
    s->handle = nullptr;
    lua_State *L = state_of(&s->script);
    int top = lua_gettop(L);
    if (tq_timeline_lua_cpcall_(L, release_body, s) != 0)
        TQ_LOG_ERROR("Lua script <%d>[%s]: its references could not be released (out of memory).", s->script.id,
                     s->script.name);
    lua_settop(L, top);
    s->reference = LUA_NOREF;
    s->handle_reference = LUA_NOREF;
}

// ---- calling ----

// The letters whose values need no allocation: numbers, booleans and nil.
constexpr auto kPlainLetter = [] {
    std::array<bool, 256> t{};
    for (const char c : {'F', 'T', 'N', 'c', 'd', 'f', 'h', 'i', 'r', 't'})
        t[(uint8_t)c] = true;
    return t;
}();

struct call_job {
    tq_timeline_script_lua *script;
    tq_timeline_lua_function_record *record; // of name, or NULL
    const char *name;
    const char *typetag;
    int argc;
    const tq_timeline_osc_value *argv;
    int ret_max;
    void *ret;
    int result;
    bool ran; // the function was called (its outcome counts)
};

// The blob result's length copied into the job's buffer, 0 for any other result.
int take_result(lua_State *L, call_job *job)
{
    size_t n = 0;
    const uint8_t *blob = job->ret != nullptr ? tq_timeline_scripting_lua_to_blob(L, -1, &n) : nullptr;
    if (blob == nullptr)
        return 0;
    if (job->ret_max < 0 || n > (size_t)job->ret_max) {
        const tq_timeline_script *s = &job->script->script;
        store_error(s->lang, TQ_TIMELINE_ERR_SCRIPT, "Error in Lua function <%d>[%s] %s: %s", s->id, s->name, job->name,
                    "OSC return buffer overrun");
        return TQ_TIMELINE_ERR_SCRIPT;
    }
    if (n > 0)
        memcpy(job->ret, blob, n);
    return (int)n;
}

// Pushes the function and its arguments, the script's table left below them (whoever
// calls this drops it with the results): the number of arguments, or a negative code with
// the stack as it was (-666 no table, -22 a letter the bridge does not convert, -4 too
// many).
int push_call(lua_State *L, call_job *job)
{
    tq_timeline_script *s = &job->script->script;
    const int top = lua_gettop(L);
    int rc = push_script_table(L, job->script);
    if (rc < 0)
        return rc;
    push_record_key(L, job->record, job->name);
    lua_rawget(L, -2);
    const int n = tq_timeline_scripting_lua_push_values(L, job->typetag, job->argc, job->argv);
    if (n < 0) {
        if (n == TQ_TIMELINE_ERR_OVERFLOW)
            store_error(s->lang, n, "Error calling Lua function <%d>[%s] %s: too many arguments (%d)", s->id, s->name,
                        job->name, job->argc);
        lua_settop(L, top);
    }
    return n;
}

// What the function returned (at the top), or what it failed with.
void finish_call(lua_State *L, call_job *job, int status)
{
    if (status == 0 && data_of(L)->spent) {
        // Only a native function that the script made its entry point can return normally
        // after the budget ran out; the call still failed.
        lua_pop(L, 1);
        lua_pushliteral(L, "script ran too long");
        status = LUA_ERRRUN;
    }
    if (status == 0) {
        job->result = take_result(L, job);
        return;
    }
    const tq_timeline_script *s = &job->script->script;
    char scratch[64];
    job->result = status_code(status);
    const text_view t = error_text(L, -1, scratch, sizeof(scratch));
    store_error(s->lang, job->result, "Error calling Lua function <%d>[%s] %s: %.*s", s->id, s->name, job->name,
                t.length, t.data);
}

int call_body(lua_State *L)
{
    call_job *job = (call_job *)tq_timeline_lua_job_(L);
    const int n = push_call(L, job);
    if (n < 0) {
        job->result = n;
        return 0;
    }
    job->ran = true;
    finish_call(L, job, lua_pcall(L, n, 1, 0));
    return 0;
}

// Whether the call can be made without a protected section around the engine's side of
// it: nothing to intern (the key is cached) or to allocate (numbers, booleans and nils; no
// result to read), and stack enough without growing it, which LUA_MINSTACK slots above
// the top always are.
bool direct(int top, const call_job *job)
{
    if (job->record == nullptr || job->record->key_ok == 0 || job->ret != nullptr)
        return false;
    const int argc = job->argc;
    if (argc > 0) {
        const char *tags = job->typetag + (job->typetag[0] == ',');
        for (int k = 0; k < argc && tags[k] != '\0'; ++k)
            if (!kPlainLetter[(uint8_t)tags[k]])
                return false;
    }
    // The argument count bounds what pushing the arguments asks the stack for.
    return top + 2 + argc <= LUA_MINSTACK;
}

// Runs the call's body as an entry: the function's errors and the engine's each stored
// with their own message.
void run_call(call_job *job)
{
    tq_timeline_script *s = &job->script->script;
    lua_State *L = state_of(s);
    const int top = lua_gettop(L);
    tq_timeline_lua_entry saved;
    if (!tq_timeline_lua_enter_(L, s, TQ_TIMELINE_LUA_ENTRY_CALL, &saved)) {
        job->result = TQ_TIMELINE_ERR_SCRIPT;
    } else if (direct(top, job)) {
        const int n = push_call(L, job);
        job->ran = n >= 0;
        if (n < 0)
            job->result = n;
        else
            finish_call(L, job, lua_pcall(L, n, 1, 0));
        lua_settop(L, top);
    } else {
        const int status = tq_timeline_lua_cpcall_(L, call_body, job);
        if (status != 0) {
            char scratch[64];
            job->result = status_code(status);
            const text_view t = error_text(L, -1, scratch, sizeof(scratch));
            store_error(s->lang, job->result, "Error calling Lua function <%d>[%s]: %.*s", s->id, s->name, t.length,
                        t.data);
            lua_settop(L, top);
        }
    }
    tq_timeline_lua_leave_(L, &saved);
    check_top(L, top);
}

struct exists_job {
    tq_timeline_script_lua *script;
    const char *name;
    int result;
};

int exists_body(lua_State *L)
{
    exists_job *job = (exists_job *)tq_timeline_lua_job_(L);
    int rc = push_script_table(L, job->script);
    if (rc < 0) {
        job->result = rc;
        return 0;
    }
    lua_pushstring(L, job->name);
    lua_rawget(L, -2);
    job->result = lua_isfunction(L, -1) ? 1 : TQ_TIMELINE_ERR_INVALID_VALUE;
    return 0;
}

// Runs body protected as an entry for the script; a failure of the engine side itself
// (out of memory) stores the message with the given prefix and becomes the result.
int run_protected(tq_timeline_script *s, lua_CFunction body, void *job, int *result, const char *what,
                  tq_timeline_lua_entry_kind kind)
{
    lua_State *L = state_of(s);
    int top = lua_gettop(L);
    tq_timeline_lua_entry saved;
    if (!tq_timeline_lua_enter_(L, s, kind, &saved)) {
        *result = TQ_TIMELINE_ERR_SCRIPT;
    } else {
        int status = tq_timeline_lua_cpcall_(L, body, job);
        if (status != 0) {
            char scratch[64];
            *result = status_code(status);
            const text_view t = error_text(L, -1, scratch, sizeof(scratch));
            store_error(s->lang, *result, "%s <%d>[%s]: %.*s", what, s->id, s->name, t.length, t.data);
            lua_settop(L, top);
        }
    }
    tq_timeline_lua_leave_(L, &saved);
    check_top(L, top);
    return *result;
}

// ---- failures of a script's functions ----

// A count line every this many repeats of one error.
constexpr uint64_t kRepeatReport = 1000;

uint64_t text_hash(const char *text)
{
    uint64_t h = 1469598103934665603ull;
    for (const char *c = text; *c != '\0'; ++c)
        h = (h ^ (uint8_t)*c) * 1099511628211ull;
    return h != 0 ? h : 1;
}

// The count of a run of equal errors that is ending.
void report_repeats(const tq_timeline_script *script, tq_timeline_lua_function_record *r)
{
    if (r->repeats > 0)
        tq_timeline_logger_logv(&TQ_DEFAULT_LOG, "tq_timeline_lua_log_error_", __LINE__, r->level,
                                "Lua script <%d>[%s] %s: the error above came %llu more times", script->id,
                                script->name, r->name, (unsigned long long)r->repeats);
    r->repeats = 0;
}

// ---- native work charged to the budget ----

// Bytes a string function may make for one step of budget: this LuaJIT takes about as
// long to intern a byte of a new long string as to run an instruction.
constexpr int64_t kBytesPerStep = 1;

enum charge_kind {
    kGuard,   // nothing to charge: only the nesting check
    kBytes,   // the bytes of the string arguments
    kRepeat,  // string.rep: the bytes it makes
    kSub,     // string.sub: the bytes it copies
    kEntries, // the entries of the table argument
    kInsert,  // table.insert at a position: the entries it moves
    kSort,    // table.sort: n log n comparisons
    kByte,    // string.byte: the values it returns
    kUnpack,  // unpack: the values it returns
};

// Bytes of two strings that comparing them walks for one step of budget.
constexpr double kCompareBytesPerStep = 8;

// The values a call like string.byte(s, i, j) or unpack(t, i, j) returns, from its
// arguments 2 and 3 and the defaults the function gives them (j = i when last is below 0).
// Neither returns more than the C stack limit (about 8000) before raising its own error.
double range_count(lua_State *L, double length, double first, double last, bool relative)
{
    double i = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : first;
    double j = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : last < 0 ? i : last;
    if (relative) {
        i = std::max(i < 0 ? length + i + 1 : i, 1.0);
        j = std::min(j < 0 ? length + j + 1 : j, length);
    }
    return std::min(j - i + 1, 8000.0);
}

// Lua's own rule for table.insert(t, pos, v): pos between 1 and #t + 1. LuaJIT moves every
// entry between the border and a position far below it one by one (seconds for -2^31).
void check_insert(lua_State *L, double entries)
{
    if (lua_gettop(L) != 3 || !lua_isnumber(L, 2))
        return; // the function raises its own error
    const double pos = lua_tonumber(L, 2);
    if (!(pos >= 1 && pos < entries + 2))
        luaL_error(L, "bad argument #2 to 'insert' (position out of bounds)");
}

// Sorting without a comparator compares strings natively, each comparison walking their
// common prefix: the longest string entry bounds what one comparison costs.
double longest_string(lua_State *L, int entries)
{
    if (lua_gettop(L) >= 2 && !lua_isnil(L, 2))
        return 0; // the comparator's own instructions are counted
    size_t longest = 0;
    for (int k = 1; k <= entries; ++k) {
        lua_rawgeti(L, 1, k);
        if (lua_type(L, -1) == LUA_TSTRING)
            longest = std::max(longest, lua_objlen(L, -1));
        lua_pop(L, 1);
    }
    return (double)longest;
}

int64_t saturate(double steps)
{
    return steps >= 1e15 ? (int64_t)1e15 : steps > 0 ? (int64_t)steps : 0;
}

// The charge of one call of a library function, by its kind (upvalue 1). Runs before the
// function itself, in its trampoline, so it also checks how deep natives nest.
int charge_native(lua_State *L)
{
    tq_timeline_lua_check_stack_(L);
    const int n = lua_gettop(L);
    const double entries = lua_type(L, 1) == LUA_TTABLE ? (double)lua_objlen(L, 1) : 0.0;
    const double length = lua_type(L, 1) == LUA_TSTRING ? (double)lua_objlen(L, 1) : 0.0;
    double steps = 0;
    switch ((int)lua_tointeger(L, lua_upvalueindex(1))) {
    case kBytes:
        for (int k = 1; k <= n; ++k)
            if (lua_type(L, k) == LUA_TSTRING)
                steps += (double)lua_objlen(L, k) / kBytesPerStep;
        break;
    case kRepeat: steps = length * (lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 0) / kBytesPerStep; break;
    case kSub: {
        double i = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 1;
        double j = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : -1;
        i = i < 0 ? length + i + 1 : i;
        j = j < 0 ? length + j + 1 : j;
        steps = (std::min(j, length) - std::max(i, 1.0) + 1) / kBytesPerStep;
        break;
    }
    case kEntries: steps = entries; break;
    case kInsert:
        check_insert(L, entries);
        steps = n >= 3 ? entries : 0;
        if (is_globals(L, 1)) { // the insert makes the key #t + 1, raw
            lua_pushnumber(L, entries + 1);
            record_owner(L, lua_gettop(L));
            lua_pop(L, 1);
        }
        break;
    case kSort: {
        const double comparisons = entries * std::log2(entries + 1);
        tq_timeline_lua_charge_(L, saturate(comparisons + entries)); // before the entries are read
        steps = comparisons * longest_string(L, (int)std::min(entries, (double)INT32_MAX)) / kCompareBytesPerStep;
        break;
    }
    case kByte: steps = range_count(L, length, 1, -1, true); break;
    case kUnpack: steps = range_count(L, entries, 1, entries, false); break;
    default: break;
    }
    tq_timeline_lua_charge_(L, saturate(steps));
    return 0;
}

// assert with a message: the message is cut to what can be logged before the position
// is put in front of it, so a message of megabytes costs no more than a short one.
int jail_assert(lua_State *L)
{
    if (lua_toboolean(L, 1))
        return lua_gettop(L);
    luaL_checkany(L, 1);
    if (lua_gettop(L) < 2)
        return luaL_error(L, "assertion failed!");
    const int type = lua_type(L, 2);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        lua_settop(L, 2);
        return lua_error(L);
    }
    size_t length = 0;
    const char *message = lua_tolstring(L, 2, &length);
    length = strnlen(message, std::min(length, (size_t)TQ_TIMELINE_LUA_ERROR_TEXT_MAX));
    luaL_where(L, 1);
    lua_pushlstring(L, message, length);
    lua_concat(L, 2);
    return lua_error(L);
}

// A Lua function that makes trampolines: function(f, charge) returning a function that
// charges its arguments, then tail-calls f with them (so f's errors keep its name).
const char *const kTrampoline = "local f, charge = ... return function(...) charge(...) return f(...) end";
const char *const kWrapTrampoline =
    "local wrap, charge = ... "
    "return function(f) local w = wrap(f) return function(...) charge() return w(...) "
    "end end";

struct charged_function {
    const char *table; // NULL: a global
    const char *name;
    charge_kind kind;
};

const charged_function kCharged[] = {
    {"string", "format", kBytes},  {"string", "lower", kBytes},     {"string", "upper", kBytes},
    {"string", "reverse", kBytes}, {"string", "rep", kRepeat},      {"string", "sub", kSub},
    {"table", "concat", kEntries}, {"table", "insert", kInsert},    {"table", "maxn", kEntries},
    {"table", "sort", kSort},      {"coroutine", "resume", kGuard}, {nullptr, "print", kBytes},
    {nullptr, "tonumber", kBytes}, {"string", "byte", kByte},       {nullptr, "unpack", kUnpack},
};

// Replaces f in its table by a trampoline made by the maker at the top of the stack.
void install_trampoline(lua_State *L, const char *table, const char *name, charge_kind kind)
{
    const int maker = lua_gettop(L);
    if (table != nullptr) {
        lua_getfield(L, LUA_GLOBALSINDEX, table);
    } else {
        lua_pushvalue(L, LUA_GLOBALSINDEX);
    }
    const int t = lua_gettop(L);
    lua_pushvalue(L, maker);
    lua_getfield(L, t, name);
    lua_pushinteger(L, kind);
    lua_pushcclosure(L, charge_native, 1);
    lua_call(L, 2, 1);
    lua_setfield(L, t, name);
    lua_settop(L, maker);
}

void install_limits(lua_State *L)
{
    luaL_loadbuffer(L, kTrampoline, strlen(kTrampoline), "=trampoline");
    for (const charged_function &c : kCharged)
        install_trampoline(L, c.table, c.name, c.kind);
    lua_pop(L, 1);
    luaL_loadbuffer(L, kWrapTrampoline, strlen(kWrapTrampoline), "=trampoline");
    install_trampoline(L, "coroutine", "wrap", kGuard);
    lua_pop(L, 1);
    lua_pushcfunction(L, jail_assert);
    lua_setfield(L, LUA_GLOBALSINDEX, "assert");
    tq_timeline_lua_pattern_open_(L);
}

// ---- R.globals ----
//
// The table every script shares. A key belongs to the group of scripts (a track's) whose
// script first gave it a value while it was absent: the metatable's __newindex sees exactly
// those writes (and table.insert's, through its trampoline), and records the owner in a table
// with weak keys. Releasing a group clears its keys, so what a removed track kept there is
// freed with it; values that tables of another owner hold stay theirs.

// The number R.globals records for the script: its group's key, or below zero its own id.
double owner_key_of(const tq_timeline_script *script)
{
    const tq_timeline_script_lua *s = (const tq_timeline_script_lua *)script;
    return s->group_key >= 0 ? (double)s->group_key : -1.0 - script->id;
}

// Records the running script as the owner of the key at index k (absolute), unless it has one.
void record_owner(lua_State *L, int k)
{
    state_data *d = data_of(L);
    if (d->owner_key == 0)
        return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, d->owners_ref);
    lua_pushvalue(L, k);
    lua_rawget(L, -2);
    const bool owned = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!owned) {
        lua_pushvalue(L, k);
        lua_pushnumber(L, d->owner_key);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}

// __newindex of R.globals: (table, key, value).
int globals_new_index(lua_State *L)
{
    lua_settop(L, 3);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 3);
    lua_rawset(L, 1);
    if (!lua_isnil(L, 3))
        record_owner(L, 2);
    return 0;
}

// Whether the value at idx is R.globals.
bool is_globals(lua_State *L, int idx)
{
    if (lua_type(L, idx) != LUA_TTABLE)
        return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, data_of(L)->globals_ref);
    const bool same = lua_rawequal(L, idx, -1) != 0;
    lua_pop(L, 1);
    return same;
}

void open_globals(lua_State *L)
{
    state_data *d = data_of(L);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushcfunction(L, globals_new_index);
    lua_setfield(L, -2, "__newindex");
    lua_pushliteral(L, "locked"); // a script can neither read nor replace the metatable
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    d->globals_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_setfield(L, LUA_GLOBALSINDEX, "__global");
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    d->owners_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

struct release_job {
    double key;
    int cleared;
};

int release_globals_body(lua_State *L)
{
    release_job *job = (release_job *)tq_timeline_lua_job_(L);
    const state_data *d = data_of(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, d->globals_ref);
    lua_rawgeti(L, LUA_REGISTRYINDEX, d->owners_ref);
    // Clearing fields that exist is allowed while traversing.
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        if (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) == job->key) {
            lua_pushvalue(L, -2);
            lua_pushnil(L);
            lua_rawset(L, 1);
            lua_pushvalue(L, -2);
            lua_pushnil(L);
            lua_rawset(L, 2);
            job->cleared++;
        }
        lua_pop(L, 1);
    }
    return 0;
}

// Clears the keys of R.globals the owner holds, and collects what they held at once, so the
// memory counts against no limit from now on.
void release_globals(lua_State *L, double key)
{
    const int top = lua_gettop(L);
    release_job job = {key, 0};
    if (tq_timeline_lua_cpcall_(L, release_globals_body, &job) != 0)
        TQ_LOG_ERROR("Scripts: R.globals could not be released (out of memory).");
    lua_settop(L, top);
    if (job.cleared > 0)
        lua_gc(L, LUA_GCCOLLECT, 0);
}

int init_body(lua_State *L)
{
    lua_newtable(L);
    lua_setfield(L, LUA_GLOBALSINDEX, "__refs");
    open_globals(L);
    lua_pushcfunction(L, dispatch);
    data_of(L)->dispatch_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    luaL_openlibs(L);
    tq_timeline_scripting_lua_bridge_open_(L);
    tq_timeline_lua_music_open_(L);
    install_limits(L);
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    return 0;
}

// The OSC rows need no engine, but like every row they refuse to run for an unloaded script.
int osc_encode_row(lua_State *L)
{
    tq_timeline_lua_api_upvalue_(L);
    return tq_timeline_scripting_lua_osc_encode(L);
}

int osc_decode_row(lua_State *L)
{
    tq_timeline_lua_api_upvalue_(L);
    return tq_timeline_scripting_lua_osc_decode(L);
}

const tq_timeline_script_lang kLuaLang = {
    "lua",
    "Lua 5.1",
    sizeof(tq_timeline_script_lua),
    {
        tq_timeline_script_lang_lua_init_,
        tq_timeline_script_lang_lua_deinit_,
        tq_timeline_script_lang_lua_load_script_,
        tq_timeline_script_lang_lua_deinit_script,
        tq_timeline_script_lang_lua_call_function,
        tq_timeline_script_lang_lua_function_exists,
        tq_timeline_script_lang_lua_compile,
        tq_timeline_script_lang_lua_begin_step,
        tq_timeline_script_lang_lua_begin_load,
        tq_timeline_script_lang_lua_end_load,
        tq_timeline_script_lang_lua_release_group,
        tq_timeline_script_lang_lua_log_call_error_,
    },
    nullptr,
    nullptr,
    0,
    nullptr,
    0,
};

} // namespace

const tq_timeline_lua_api_row TQ_TIMELINE_SCRIPT_LANG_LUA_API_[TQ_TIMELINE_LUA_API_ROW_COUNT + 1] = {
    {"log_debug", tq_timeline_lua_api_log_debug_, kLogCut},
    {"log_info", tq_timeline_lua_api_log_info_, kLogCut},
    {"log_warning", tq_timeline_lua_api_log_warning_, kLogCut},
    {"log_error", tq_timeline_lua_api_log_error_, kLogCut},
    {"log_critical", tq_timeline_lua_api_log_critical_, kLogCut},
    {"osc_encode", osc_encode_row},
    {"osc_decode", osc_decode_row},
    {"get_engine_param", tq_timeline_lua_api_get_engine_param_},
    {"set_engine_param", tq_timeline_lua_api_set_engine_param_},
    {"get_track_param", tq_timeline_lua_api_get_track_param_},
    {"set_track_param", tq_timeline_lua_api_set_track_param_},
    {"get_sink_param", tq_timeline_lua_api_get_sink_param_},
    {"set_sink_param", tq_timeline_lua_api_set_sink_param_},
    {"get_lane_param", tq_timeline_lua_api_get_lane_param_},
    {"set_lane_param", tq_timeline_lua_api_set_lane_param_},
    {"get_audio_param", tq_timeline_lua_api_get_audio_param_},
    {"set_audio_param", tq_timeline_lua_api_set_audio_param_},
    {"get_audio_channel_param", tq_timeline_lua_api_get_audio_channel_param_},
    {"set_audio_channel_param", tq_timeline_lua_api_set_audio_channel_param_},
    {"get_audio_plugin_param", tq_timeline_lua_api_get_audio_channel_plugin_param_},
    {"set_audio_plugin_param", tq_timeline_lua_api_set_audio_channel_plugin_param_},
    {"push_event", tq_timeline_lua_api_push_event_},
    {"next_quant_beat", tq_timeline_lua_api_get_next_quant_beat_},
    {"lane_next_quant_beat", tq_timeline_lua_api_lane_get_next_quant_beat_},
    {"interpolate", tq_timeline_lua_api_interpolate_},
    {"map", tq_timeline_lua_api_map_},
    {"unmap", tq_timeline_lua_api_unmap_},
    {"stinger_start", tq_timeline_lua_api_stinger_start_},
    {"get_num_stingers", tq_timeline_lua_api_get_num_stingers_},
    {"get_stinger_pickup", tq_timeline_lua_api_get_stinger_pickup_},
    {"get_num_stinger_lanes", tq_timeline_lua_api_get_num_stinger_lanes_},
    {"get_num_lanes", tq_timeline_lua_api_get_num_lanes_},
    {"get_num_sinks", tq_timeline_lua_api_get_num_sinks_},
    {"reset", tq_timeline_lua_api_reset_},
    {"reset_track", tq_timeline_lua_api_reset_track_},
    {"call_script_function", tq_timeline_lua_api_call_script_},
    {"lane_jump", tq_timeline_lua_lane_jump_},
    {"get_num_controls", tq_timeline_lua_get_num_controls_},
    {"get_control_value", tq_timeline_lua_get_control_value_},
    {"set_control_value", tq_timeline_lua_set_control_value_},
    {"tuning_new", tq_timeline_lua_tuning_new_},
    {"scale_new", tq_timeline_lua_scale_new_},
    {"chord_new", tq_timeline_lua_chord_new_},
    {"json_parse", tq_timeline_lua_json_parse_},
    {"get_track_model", tq_timeline_lua_get_track_model_},
    {"find_performer", tq_timeline_lua_find_performer_},
    {"find_performer_by_id", tq_timeline_lua_find_performer_by_id_},
    {"track_fade", tq_timeline_lua_track_fade_},
    {"theme_fade", tq_timeline_lua_theme_fade_},
    {"get_default_scale_name", tq_timeline_lua_get_default_scale_name_},
    {"get_num_parts", tq_timeline_lua_get_num_parts_},
    {"get_part_name", tq_timeline_lua_get_part_name_},
    {"get_part_offset", tq_timeline_lua_get_part_offset_},
    {"get_part_duration", tq_timeline_lua_get_part_duration_},
    {"get_current_part", tq_timeline_lua_get_current_part_},
    {"get_num_bars", tq_timeline_lua_get_num_bars_},
    {"get_bar_offset", tq_timeline_lua_get_bar_offset_},
    {"get_bar_duration", tq_timeline_lua_get_bar_duration_},
    {"get_current_bar", tq_timeline_lua_get_current_bar_},
    {"get_num_states", tq_timeline_lua_get_num_states_},
    {"find_state", tq_timeline_lua_find_state_},
    {"set_state", tq_timeline_lua_set_state_},
    {"get_num_snapshots", tq_timeline_lua_get_num_snapshots_},
    {"find_snapshot", tq_timeline_lua_find_snapshot_},
    {"set_snapshot", tq_timeline_lua_set_snapshot_},
    {nullptr, nullptr},
};

const char *const asset_lua_base = R"lua(
local base = {}

function base.test()
    print("HELLO WORLD!")
end

return base
)lua";

const char *const asset_lua_string = R"lua(
local module = {}

-- Maximal runs of characters outside the class that sep forms; never an empty piece.
function module.split(str, sep, options)
    sep = sep or "%s"
    local pieces = {}
    for piece in string.gmatch(str, string.format("([^%s]+)", sep)) do
        if options and options.tonumber then
            piece = tonumber(piece)
        end
        table.insert(pieces, piece)
    end
    return pieces
end

return module
)lua";

const tq_timeline_script_lang *tq_timeline_script_lang_lua(void)
{
    return &kLuaLang;
}

int tq_timeline_lua_pcall_(lua_State *L, int nargs, int nresults)
{
    int status = lua_pcall(L, nargs, nresults, 0);
    if (status == 0 && data_of(L)->spent) {
        // Only a native function that the script made its entry point can return
        // normally after the budget ran out; the call still failed.
        if (nresults > 0)
            lua_pop(L, nresults);
        lua_pushliteral(L, "script ran too long");
        status = LUA_ERRRUN;
    }
    return status;
}

namespace {

// The session an outermost entry of the kind draws on: an open load takes every entry (the
// chunks of a track and the calls that set it up), an open step the calls.
session *session_for(state_data *d, tq_timeline_lua_entry_kind kind)
{
    if (d->load.open > 0)
        return &d->load;
    return kind == TQ_TIMELINE_LUA_ENTRY_CALL && d->step.open > 0 ? &d->step : nullptr;
}

// Starts the budget of an outermost entry; false when its session is spent and the entry is
// refused (counted for the session's warning).
bool start_budget(state_data *d, tq_timeline_script *script, tq_timeline_lua_entry_kind kind)
{
    d->limit = kind == TQ_TIMELINE_LUA_ENTRY_LOAD ? d->load_budget : d->budget;
    d->ceiling_ns = (int64_t)TQ_TIMELINE_LUA_TIME_CEILING_MS * 1000000;
    d->limit_cut = false;
    d->refused = false;
    session *s = session_for(d, kind);
    d->active = s;
    if (s != nullptr) {
        const int64_t left = s->budget - s->used;
        const int64_t time_left = s->time_limit_ns - s->time_ns;
        if (left <= 0 || time_left <= 0) {
            d->refused = true;
            s->skipped++;
            if (script != nullptr)
                store_error(script->lang, TQ_TIMELINE_ERR_SCRIPT,
                            "Error calling Lua script <%d>[%s]: script ran too long (the %s's script %s is spent)",
                            script->id, script->name, s->name, left <= 0 ? "budget" : "time");
            return false;
        }
        d->limit_cut = left < d->limit;
        d->limit = std::min(d->limit, left);
        d->ceiling_ns = std::min(d->ceiling_ns, time_left);
    }
    d->used = 0;
    d->spent = false;
    d->late = false;
    d->unchecked = 0;
    d->anchored = false;
    d->wall_start = wall_ns();
    d->wall_check = d->wall_start + std::min(kAnchorNs, d->ceiling_ns);
    if (d->hook_every) {
        d->hook_every = false;
        arm(d, d->slice);
    }
    return true;
}

// Adds what the outermost entry spent to its session.
void end_budget(state_data *d)
{
    session *s = d->active;
    d->active = nullptr;
    if (s == nullptr || d->refused)
        return;
    const int64_t cost = std::min(d->used, INT64_MAX / 2) + TQ_TIMELINE_LUA_ENTRY_STEPS;
    s->used = cost < INT64_MAX - s->used ? s->used + cost : INT64_MAX;
    s->time_ns += entry_time(d);
}

} // namespace

bool tq_timeline_lua_enter_(lua_State *L, tq_timeline_script *script, tq_timeline_lua_entry_kind kind,
                            tq_timeline_lua_entry *saved)
{
    state_data *d = data_of(L);
    saved->owner = d->owner;
    saved->kind = kind;
    const uintptr_t here = frame_address();
    if (d->depth++ == 0) {
        if (!start_budget(d, script, kind))
            return false;
        uintptr_t floor = here > TQ_TIMELINE_LUA_NATIVE_STACK ? here - TQ_TIMELINE_LUA_NATIVE_STACK : 0;
        const uintptr_t low = thread_stack_low();
        if (low != 0)
            floor = std::max(floor, low + TQ_TIMELINE_LUA_STACK_RESERVE);
        d->floor = floor;
    }
    saved->owner_key = d->owner_key;
    if (script != nullptr) {
        d->owner = lua_script(script)->group;
        d->owner_key = owner_key_of(script);
    }
    if (here >= d->floor)
        return true;
    if (script != nullptr)
        store_error(script->lang, TQ_TIMELINE_ERR_SCRIPT,
                    "Error calling Lua script <%d>[%s]: C stack overflow (native calls nested too deeply)", script->id,
                    script->name);
    return false;
}

void tq_timeline_lua_leave_(lua_State *L, const tq_timeline_lua_entry *saved)
{
    state_data *d = data_of(L);
    d->owner = saved->owner;
    d->owner_key = saved->owner_key;
    if (--d->depth == 0)
        end_budget(d);
}

bool tq_timeline_lua_refused_(lua_State *L)
{
    return data_of(L)->refused;
}

int tq_timeline_lua_cpcall_(lua_State *L, lua_CFunction body, void *job)
{
    state_data *d = data_of(L);
    const lua_CFunction outer_body = d->body;
    void *const outer_job = d->job;
    d->body = body;
    d->job = job;
    lua_rawgeti(L, LUA_REGISTRYINDEX, d->dispatch_ref);
    const int status = lua_pcall(L, 0, 0, 0);
    d->body = outer_body;
    d->job = outer_job;
    return status;
}

void *tq_timeline_lua_job_(lua_State *L)
{
    return data_of(L)->job;
}

bool tq_timeline_lua_push_table_(lua_State *L, const tq_timeline_script *script)
{
    return push_script_table(L, lua_script(const_cast<tq_timeline_script *>(script))) == 0;
}

bool tq_timeline_lua_push_handle_(lua_State *L, const tq_timeline_script *script)
{
    const tq_timeline_script_lua *s = lua_script(const_cast<tq_timeline_script *>(script));
    if (!push_refs(L)) {
        lua_pop(L, 1);
        return false;
    }
    lua_rawgeti(L, -1, s->handle_reference);
    lua_remove(L, -2);
    if (lua_type(L, -1) != LUA_TUSERDATA || lua_touserdata(L, -1) != s->handle) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

bool tq_timeline_lua_push_function_(lua_State *L, tq_timeline_script *script, const char *name)
{
    tq_timeline_script_lua *s = lua_script(script);
    if (push_script_table(L, s) < 0)
        return false;
    push_key(L, s, name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_isfunction(L, -1))
        return true;
    lua_pop(L, 1);
    return false;
}

void tq_timeline_lua_charge_(lua_State *L, int64_t steps)
{
    void *ud = nullptr;
    if (lua_getallocf(L, &ud) != allocate)
        return; // a state of someone else's (the bridge serves plain states too)
    state_data *d = (state_data *)ud;
    if (d->depth == 0)
        return;
    if (d->spent)
        raise_spent(L, d, false);
    d->used = steps < INT64_MAX - d->used ? d->used + steps : INT64_MAX;
    // After native work, the ceiling is looked at whatever it was charged.
    const bool late = d->late || past_ceiling(d);
    if (d->used >= d->limit || late)
        raise_spent(L, d, late);
}

void tq_timeline_lua_check_stack_(lua_State *L)
{
    state_data *d = data_of(L);
    if (d->depth > 0 && frame_address() < d->floor)
        luaL_error(L, "C stack overflow (native calls nested too deeply)");
}

bool tq_timeline_lua_spent_(lua_State *L)
{
    return data_of(L)->spent;
}

bool tq_timeline_lua_function_enabled_(tq_timeline_script *script, const char *name)
{
    const tq_timeline_lua_function_record *r = find_record(lua_script(script), name);
    return r == nullptr || r->disabled == 0;
}

namespace {

// The outcome of a call of name, whose record is r (NULL: none yet).
void record_result(tq_timeline_script *script, tq_timeline_lua_function_record *r, const char *name,
                   tq_timeline_lua_outcome outcome, const char *where)
{
    tq_timeline_script_lua *s = lua_script(script);
    if (outcome == TQ_TIMELINE_LUA_CALL_OK) {
        if (r != nullptr) {
            report_repeats(script, r);
            r->strikes = 0;
            r->error_hash = 0;
        }
        return;
    }
    if (r == nullptr && outcome == TQ_TIMELINE_LUA_CALL_SPENT)
        r = make_record(s, name);
    if (r == nullptr)
        return;
    r->strikes = outcome == TQ_TIMELINE_LUA_CALL_SPENT ? r->strikes + 1 : 0;
    if (r->strikes >= TQ_TIMELINE_LUA_STRIKES && r->disabled == 0) {
        r->disabled = 1;
        TQ_LOG_ERROR("Lua script <%d>[%s]: function %s switched off: %u calls in a row ran too long%s%s", script->id,
                     script->name, r->name, r->strikes, where != nullptr ? ", in " : "", where != nullptr ? where : "");
    }
}

} // namespace

void tq_timeline_lua_function_result_(tq_timeline_script *script, const char *name, tq_timeline_lua_outcome outcome,
                                      const char *where)
{
    record_result(script, find_record(lua_script(script), name), name, outcome, where);
}


void tq_timeline_lua_log_error_(tq_timeline_script *script, const char *name, const char *text, unsigned level)
{
    tq_timeline_script_lua *s = lua_script(script);
    tq_timeline_lua_function_record *r = find_record(s, name);
    if (r == nullptr)
        r = make_record(s, name);
    if (text == nullptr)
        text = "";
    if (r == nullptr) {
        tq_timeline_logger_logv(&TQ_DEFAULT_LOG, __func__, __LINE__, level, "%s", text);
        return;
    }
    const uint64_t hash = text_hash(text);
    if (r->error_hash == hash) {
        if (++r->repeats % kRepeatReport == 0)
            tq_timeline_logger_logv(&TQ_DEFAULT_LOG, __func__, __LINE__, level,
                                    "Lua script <%d>[%s] %s: the same error again (%llu times since it was logged)",
                                    script->id, script->name, r->name, (unsigned long long)r->repeats);
        return;
    }
    report_repeats(script, r);
    r->error_hash = hash;
    r->level = level;
    tq_timeline_logger_logv(&TQ_DEFAULT_LOG, __func__, __LINE__, level, "%s", text);
}

void tq_timeline_script_lang_lua_log_call_error_(tq_timeline_script *script, const char *name, int status)
{
    if (tq_timeline_lua_refused_(state_of(script)))
        return;
    char text[1280];
    snprintf(text, sizeof text, "%s (%s)", script->lang->last_error ? script->lang->last_error : "",
             tq_timeline_string_err(status));
    tq_timeline_lua_log_error_(script, name, text, TQ_LOG_LEVEL_ERROR);
}

tq_timeline_script *tq_timeline_lua_api_upvalue_(lua_State *L)
{
    int idx = lua_upvalueindex(1);
    if (lua_type(L, idx) != LUA_TUSERDATA || lua_objlen(L, idx) != sizeof(tq_timeline_lua_handle)) {
        TQ_LOG_CRITICAL("A bug has been encountered, a Lua API closure is missing it's upvalue.");
        lua_pushliteral(L, "The Lua script closure upvalue is missing.");
        lua_error(L);
    }
    tq_timeline_lua_handle *handle = (tq_timeline_lua_handle *)lua_touserdata(L, idx);
    if (handle->script == nullptr)
        luaL_error(L, "script unloaded");
    return handle->script;
}

int tq_timeline_script_lang_lua_init_(tq_timeline_script_lang *lang)
{
    state_data *d = (state_data *)calloc(1, sizeof(state_data));
    if (d == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    d->budget = TQ_TIMELINE_LUA_DEFAULT_BUDGET;
    d->load_budget = TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET;
    d->step = {
        TQ_TIMELINE_LUA_DEFAULT_STEP_BUDGET, 0, 0, (int64_t)TQ_TIMELINE_LUA_STEP_TIME_MS * 1000000, 0, 0, "step"};
    d->load = {
        TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET, 0, 0, (int64_t)TQ_TIMELINE_LUA_LOAD_TIME_MS * 1000000, 0, 0, "load"};
    d->slice = kSlice;
    d->dispatch_ref = LUA_NOREF;
    d->memory_limit = TQ_TIMELINE_LUA_DEFAULT_STATE_MEMORY;
    d->group_limit = TQ_TIMELINE_LUA_DEFAULT_GROUP_MEMORY;
    d->owner = kNoGroup;
    d->load_group = -1;
    lua_State *L = lua_newstate(allocate, d);
    if (L == nullptr) {
        free(d);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (lua_cpcall(L, init_body, nullptr) != 0) {
        lua_close(L);
        free(d);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    d->slice = slice_for(d->large_bytes);
    d->main = L;
    arm(d, d->slice);
    lang->state = L;
    return 0;
}

void tq_timeline_script_lang_lua_deinit_(tq_timeline_script_lang *lang)
{
    lua_State *L = (lua_State *)lang->state;
    if (L == nullptr)
        return;
    state_data *d = data_of(L);
    d->main = nullptr; // closing frees blocks, and the hook's state goes with the last
    lua_close(L);
    free(d);
    lang->state = nullptr;
}

int tq_timeline_script_lang_lua_load_script_(tq_timeline_script *script, const char *source, size_t length)
{
    tq_timeline_script_lua *s = lua_script(script);
    s->reference = LUA_NOREF;
    s->handle_reference = LUA_NOREF;
    s->handle = nullptr;
    s->group = script->id % kGroups;
    s->group_key = -1;
    s->table_ref = LUA_NOREF;
    // A script loaded inside a track's load belongs to the track from its chunk on.
    const state_data *d = data_of(state_of(script));
    if (d->load.open > 0 && d->load_group >= 0)
        tq_timeline_script_lang_lua_set_group(script, d->load_group);
    load_job job = {s, source, length, TQ_TIMELINE_ERR_BUG};
    run_protected(script, load_body, &job, &job.result, "Error loading Lua script", TQ_TIMELINE_LUA_ENTRY_LOAD);
    if (job.result < 0) {
        // The one line a host author sees: which script, and the compiler's or the
        // chunk's own message (with its line).
        TQ_LOG_ERROR("%s", tq_timeline_scripting_get_lang_error_message(script->lang->registry, script->lang->index));
        release_script(s);
    }
    return job.result;
}

void tq_timeline_script_lang_lua_deinit_script(tq_timeline_script *script)
{
    if (script->lang->state != nullptr)
        release_script(lua_script(script));
}

int tq_timeline_script_lang_lua_call_function(tq_timeline_script *script, const char *name, const char *typetag,
                                              int argc, const tq_timeline_osc_value *argv, int ret_max, void *ret)
{
    if (name == nullptr)
        name = "";
    tq_timeline_script_lua *s = lua_script(script);
    tq_timeline_lua_function_record *r = find_record(s, name);
    if (r == nullptr) {
        if (!name_fits(script, name, "Error calling Lua function"))
            return TQ_TIMELINE_ERR_SCRIPT;
        r = name_record(s, name);
    } else if (r->disabled != 0) {
        return 0; // A function switched off is not called: the track plays on without it.
    }
    const uint32_t serial = r != nullptr ? r->serial : 0;
    call_job job = {s, r, name, typetag, argc, argv, ret_max, ret, TQ_TIMELINE_ERR_BUG, false};
    run_call(&job);
    lua_State *L = state_of(script);
    // A call the step had no budget left for counts neither way.
    if (tq_timeline_lua_refused_(L) || !(job.ran || job.result < 0))
        return job.result;
    const tq_timeline_lua_outcome outcome = job.result >= 0             ? TQ_TIMELINE_LUA_CALL_OK
                                            : tq_timeline_lua_spent_(L) ? TQ_TIMELINE_LUA_CALL_SPENT
                                                                        : TQ_TIMELINE_LUA_CALL_FAILED;
    // A call nested in this one may have given the record to another name meanwhile.
    if (r == nullptr || r->serial != serial)
        r = find_record(s, name);
    record_result(script, r, name, outcome, nullptr);
    return job.result;
}

int tq_timeline_script_lang_lua_function_exists(tq_timeline_script *script, const char *name, int)
{
    if (name == nullptr)
        name = "";
    if (!name_fits(script, name, "Error looking up Lua function"))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    exists_job job = {lua_script(script), name, TQ_TIMELINE_ERR_BUG};
    // No script code runs: a lookup is neither charged to a step nor refused by one.
    return run_protected(script, exists_body, &job, &job.result, "Error looking up Lua function",
                         TQ_TIMELINE_LUA_ENTRY_SETUP);
}

const char *tq_timeline_script_lang_lua_compile_reader(lua_State *, void *data, size_t *size)
{
    tq_timeline_lua_compile_reader_state *rs = (tq_timeline_lua_compile_reader_state *)data;
    size_t n = 0;
    while (n < kCompilePiece && rs->position < rs->length && rs->source[rs->position] != '\0')
        rs->buffer[n++] = rs->source[rs->position++];
    rs->buffer[n] = '\0';
    *size = n;
    return n > 0 ? rs->buffer : nullptr;
}

int tq_timeline_script_lang_lua_compile_writer(lua_State *, const void *piece, size_t size, void *data)
{
    tq_timeline_lua_compile_buffer *b = (tq_timeline_lua_compile_buffer *)data;
    if (size > SIZE_MAX - b->size || b->size + size > (size_t)INT32_MAX) {
        b->status = TQ_TIMELINE_ERR_OVERFLOW;
        return 1;
    }
    size_t need = b->size + size;
    if (need > b->capacity) {
        size_t steps = (need - b->capacity + kCompileStep - 1) / kCompileStep;
        size_t capacity = b->capacity + steps * kCompileStep;
        char *grown = (char *)realloc(b->data, capacity);
        if (grown == nullptr) {
            b->status = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            return 1;
        }
        b->data = grown;
        b->capacity = capacity;
    }
    if (size > 0)
        memcpy(b->data + b->size, piece, size);
    b->size = need;
    return 0;
}

int tq_timeline_script_lang_lua_compile(tq_timeline_script_lang *lang, const char *source, size_t length, void **out)
{
    // The reader stops at a zero byte: so does what the compiler sees.
    const size_t text = source != nullptr ? strnlen(source, length) : 0;
    if (!compilable(lang, source, text, "lua_compile", nullptr, nullptr))
        return TQ_TIMELINE_ERR_SCRIPT;
    lua_State *T = luaL_newstate();
    if (T == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_timeline_lua_compile_reader_state reader = {source, 0, source != nullptr ? length : 0, {}};
    int status = lua_loadx(T, tq_timeline_script_lang_lua_compile_reader, &reader, "lua_compile", "t");
    if (status != 0) {
        int code = status_code(status);
        if (code == TQ_TIMELINE_ERR_SCRIPT) {
            char scratch[64];
            const text_view t = error_text(T, -1, scratch, sizeof(scratch));
            store_error(lang, code, "%.*s", t.length, t.data);
        }
        lua_close(T);
        return code;
    }
    tq_timeline_lua_compile_buffer buffer = {0, 0, nullptr, 0};
    status = lua_dump(T, tq_timeline_script_lang_lua_compile_writer, &buffer);
    lua_close(T);
    if (status != 0 || buffer.status != 0) {
        free(buffer.data);
        return buffer.status != 0 ? buffer.status : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (out != nullptr)
        *out = buffer.data;
    else
        free(buffer.data);
    return (int)buffer.size;
}

lua_State *tq_timeline_script_lang_lua_state(const tq_timeline_script_lang *lang)
{
    return (lua_State *)lang->state;
}

void tq_timeline_script_lang_lua_set_budget(tq_timeline_script_lang *lang, int instructions)
{
    if (lang->state != nullptr)
        data_of((lua_State *)lang->state)->budget = instructions >= 1 ? instructions : TQ_TIMELINE_LUA_DEFAULT_BUDGET;
}

void tq_timeline_script_lang_lua_set_load_budget(tq_timeline_script_lang *lang, int instructions)
{
    if (lang->state == nullptr)
        return;
    state_data *d = data_of((lua_State *)lang->state);
    d->load_budget = instructions >= 1 ? instructions : TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET;
    d->load.budget = d->load_budget; // a whole load spends what one chunk may
}

void tq_timeline_script_lang_lua_set_step_budget(tq_timeline_script_lang *lang, int64_t instructions)
{
    if (lang->state != nullptr)
        data_of((lua_State *)lang->state)->step.budget =
            instructions >= 1 ? instructions : TQ_TIMELINE_LUA_DEFAULT_STEP_BUDGET;
}

void tq_timeline_script_lang_lua_set_session_time(tq_timeline_script_lang *lang, int step_ms, int load_ms)
{
    if (lang->state == nullptr)
        return;
    state_data *d = data_of((lua_State *)lang->state);
    d->step.time_limit_ns = (int64_t)(step_ms >= 1 ? step_ms : TQ_TIMELINE_LUA_STEP_TIME_MS) * 1000000;
    d->load.time_limit_ns = (int64_t)(load_ms >= 1 ? load_ms : TQ_TIMELINE_LUA_LOAD_TIME_MS) * 1000000;
}

void tq_timeline_script_lang_lua_begin_step(tq_timeline_script_lang *lang)
{
    if (lang->state == nullptr)
        return;
    session &step = data_of((lua_State *)lang->state)->step;
    if (step.skipped > 0)
        TQ_LOG_WARNING(
            "Scripts: %lld calls skipped in the last step: its script budget (%lld instructions, %d ms) was spent",
            (long long)step.skipped, (long long)step.budget, (int)(step.time_limit_ns / 1000000));
    step.open = 1;
    step.used = 0;
    step.time_ns = 0;
    step.skipped = 0;
}

void tq_timeline_script_lang_lua_begin_load(tq_timeline_script_lang *lang, int64_t group)
{
    if (lang->state == nullptr)
        return;
    state_data *d = data_of((lua_State *)lang->state);
    session &load = d->load;
    if (load.open++ > 0)
        return;
    d->load_group = group < 0 ? -1 : group;
    load.used = 0;
    load.time_ns = 0;
    load.skipped = 0;
}

void tq_timeline_script_lang_lua_end_load(tq_timeline_script_lang *lang)
{
    if (lang->state == nullptr)
        return;
    state_data *d = data_of((lua_State *)lang->state);
    session &load = d->load;
    if (load.open == 0 || --load.open > 0)
        return;
    d->load_group = -1;
    if (load.skipped > 0)
        TQ_LOG_WARNING(
            "Scripts: %lld scripts or calls skipped while loading a track: its script budget (%lld instructions, %d "
            "ms) was spent",
            (long long)load.skipped, (long long)load.budget, (int)(load.time_limit_ns / 1000000));
}

void tq_timeline_script_lang_lua_release_group(tq_timeline_script_lang *lang, int64_t key)
{
    if (lang->state != nullptr && key >= 0)
        release_globals((lua_State *)lang->state, (double)key);
}

void tq_timeline_script_lang_lua_set_memory_limit(tq_timeline_script_lang *lang, size_t bytes)
{
    if (lang->state != nullptr)
        data_of((lua_State *)lang->state)->memory_limit = bytes;
}

void tq_timeline_script_lang_lua_set_group_memory_limit(tq_timeline_script_lang *lang, size_t bytes)
{
    if (lang->state != nullptr)
        data_of((lua_State *)lang->state)->group_limit = bytes;
}

size_t tq_timeline_script_lang_lua_memory_used(const tq_timeline_script_lang *lang)
{
    return lang->state != nullptr ? data_of((lua_State *)lang->state)->memory_used : 0;
}

size_t tq_timeline_script_lang_lua_group_memory_used(const tq_timeline_script *script)
{
    if (script == nullptr || script->lang->state == nullptr)
        return 0;
    return data_of(state_of(script))->group_used[lua_script(const_cast<tq_timeline_script *>(script))->group];
}

int tq_timeline_script_lang_lua_set_group(tq_timeline_script *script, int64_t key)
{
    if (script == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    tq_timeline_script_lua *s = lua_script(script);
    s->group = script->id % kGroups;
    s->group_key = key < 0 ? -1 : key;
    const tq_timeline_scripting *registry = script->lang->registry;
    for (int k = 0; key >= 0 && registry != nullptr && k < registry->num_scripts; ++k) {
        tq_timeline_script *other = registry->scripts[k];
        if (other != script && other->lang == script->lang && lua_script(other)->group_key == key) {
            s->group = lua_script(other)->group;
            break;
        }
    }
    return 0;
}
