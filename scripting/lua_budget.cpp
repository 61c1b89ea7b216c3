#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/log.h"
#include "foundation/status.h"
#include "scripting/lua_pattern.h"
#include "scripting/lua_state_internal.h"

// ---- budgets, memory and the stack guard ----

namespace {

// Instructions between two runs of the budget hook while no large block is alive: small
// enough that the time ceiling is seen soon after it passes, large enough that the hook
// costs about 1%.
constexpr int kSlice = 1000;

// A few instructions can do native work in proportion to the memory they reach without
// allocating: comparing two long strings, or building a string that already exists. Blocks
// of at least kLargeBlock bytes are counted while they live, and the hook runs often enough
// that the instructions between two of its runs touch at most about kSliceBytes (a few tens
// of milliseconds of memory traffic), so the ceiling is never seen much late.
constexpr size_t kLargeBlock = (size_t)64 << 10;
constexpr size_t kSliceBytes = (size_t)128 << 20;
// Allocating a block is charged kBlockSteps, and a step for every kAllocBytesPerStep bytes of
// its size (a block that grows, for the size it grows to: growing may copy it whole). That is
// what making a block costs this LuaJIT besides the instruction that asks for it: the
// allocator, filling or copying its bytes, interning a string, and sweeping the block once it
// is garbage (script_rates_bench compares it with what instructions cost). Pages the system
// gives the process for the first time can cost more, which the time ceiling sees. The clock
// is looked at after every kCheckBytes of allocation.
constexpr int64_t kBlockSteps = 32;
constexpr int64_t kAllocBytesPerStep = 16;
// Bytes allocated under a half-used limit for each step the hook asks of the collector: the
// pace at which LuaJIT's collector steps itself.
constexpr size_t kCollectBytes = (size_t)1 << 10;
constexpr size_t kCheckBytes = (size_t)64 << 10;
// An entry's processor time is first read once it has run this long on the wall clock (the
// read is a system call of microseconds on some machines, which short entries skip). Of the
// wall time before that read, at most kAnchorCapNs counts as the entry's processor time: the
// rest is time the thread spent off the processor (preempted on a busy machine), which must
// not fail a script. A native call that runs long before the first read is seen late by at
// most its own length, which its charge bounds.
constexpr int64_t kAnchorNs = 100000;
constexpr int64_t kAnchorCapNs = 2000000;

// Every block the state allocates carries the group it is charged to, and that group's epoch.
struct block_header {
    int32_t group;
    uint32_t epoch;
    int32_t pad[2]; // keeps the block as aligned as malloc's
};
static_assert(sizeof(block_header) == 16);

void budget_hook(lua_State *L, lua_Debug *);

// Sets the hook's count (the state's one hook). lua_sethook only stores the count and
// keeps LuaJIT's dispatch mode, so it is safe from inside the allocator.
void arm(tq_timeline_lua_state_data *d, int count)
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

void count_large(tq_timeline_lua_state_data *d, size_t old_size, size_t new_size)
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
// which fixes where it started.
bool past_ceiling(tq_timeline_lua_state_data *d)
{
    const int64_t wall = wall_ns();
    if (wall < d->wall_check)
        return false;
    const int64_t cpu = thread_ns();
    if (!d->anchored) {
        d->anchored = true;
        d->cpu_start = cpu - std::min(wall - d->wall_start, kAnchorCapNs);
    }
    const int64_t ran = cpu - d->cpu_start;
    if (ran > d->ceiling_ns)
        return true;
    d->wall_check = wall + (d->ceiling_ns - ran);
    return false;
}

// The processor time the outermost entry ran, at its end (an entry too short to have read it
// counts its wall time, up to kAnchorCapNs).
int64_t entry_time(tq_timeline_lua_state_data *d)
{
    const int64_t wall = wall_ns() - d->wall_start;
    return d->anchored ? std::min(wall, thread_ns() - d->cpu_start) : std::min(wall, kAnchorCapNs);
}

// Allocation inside an entry is charged to it. An allocation cannot raise; when the entry is
// spent (or past its ceiling), the hook is armed for the next instruction, which raises.
void charge_allocation(tq_timeline_lua_state_data *d, size_t bytes)
{
    if (d->depth == 0 || d->spent)
        return;
    const int64_t steps = kBlockSteps + (int64_t)(bytes / kAllocBytesPerStep);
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

void uncharge(tq_timeline_lua_state_data *d, int32_t group, size_t bytes)
{
    d->memory_used -= bytes;
    if (group >= 0)
        d->groups[group].used -= bytes;
}

// The group a block is charged to: none once the group it was charged to has ended.
int32_t group_of(const tq_timeline_lua_state_data *d, const block_header *h)
{
    if (h == nullptr || h->group < 0 || d->groups[h->group].epoch != h->epoch)
        return TQ_TIMELINE_LUA_NO_GROUP;
    return h->group;
}

// Whether a limit the growing group or the state is under is half used.
bool pressed(const tq_timeline_lua_state_data *d, int32_t group)
{
    return (d->memory_limit > 0 && d->memory_used > d->memory_limit / 2) ||
           (group >= 0 && d->group_limit > 0 && d->groups[group].used > d->group_limit / 2);
}

// Room for growing by more bytes under a limit (0: none).
bool fits(size_t limit, size_t used, size_t more)
{
    return limit == 0 || (used <= limit && more <= limit - used);
}

} // namespace

// Growth past the state's limit or the asking group's fails; shrinking never does (Lua
// relies on it) and leaves the block in its group.
void *tq_timeline_lua_allocate_(void *ud, void *ptr, size_t old_size, size_t new_size)
{
    tq_timeline_lua_state_data *d = (tq_timeline_lua_state_data *)ud;
    block_header *h = ptr != nullptr ? (block_header *)ptr - 1 : nullptr;
    const size_t old = h != nullptr ? old_size : 0;
    const int32_t from = group_of(d, h);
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
            (to >= 0 && !fits(d->group_limit, d->groups[to].used, new_size - kept)) ||
            new_size > SIZE_MAX - sizeof(block_header))
            return nullptr;
    }
    block_header *p = (block_header *)realloc(h, new_size + sizeof(block_header));
    if (p == nullptr)
        return nullptr;
    uncharge(d, from, old);
    d->memory_used += new_size;
    if (to >= 0)
        d->groups[to].used += new_size;
    p->group = to;
    p->epoch = to >= 0 ? d->groups[to].epoch : 0;
    count_large(d, old, new_size);
    if (grows) {
        charge_allocation(d, new_size);
        if (pressed(d, to))
            d->gc_pending += new_size - old;
    }
    return p + 1;
}

namespace {

void end_group(tq_timeline_lua_state_data *d, int32_t g)
{
    tq_timeline_lua_group &group = d->groups[g];
    group.epoch++;
    group.used = 0;
    group.key = -1;
    group.members = 0;
    group.live = false;
}

int32_t find_group(const tq_timeline_lua_state_data *d, int64_t key)
{
    for (int32_t g = 0; key >= 0 && g < TQ_TIMELINE_LUA_GROUPS; ++g)
        if (d->groups[g].live && d->groups[g].key == key)
            return g;
    return TQ_TIMELINE_LUA_NO_GROUP;
}

int32_t join_group(tq_timeline_lua_state_data *d, int64_t key)
{
    int32_t g = find_group(d, key);
    for (int32_t k = 0; g < 0 && k < TQ_TIMELINE_LUA_GROUPS; ++k) {
        const int32_t candidate = (d->next_group + k) % TQ_TIMELINE_LUA_GROUPS;
        if (!d->groups[candidate].live) {
            g = candidate;
            d->next_group = (candidate + 1) % TQ_TIMELINE_LUA_GROUPS;
            d->groups[g].live = true;
            d->groups[g].key = key < 0 ? -1 : key;
        }
    }
    if (g >= 0)
        d->groups[g].members++;
    return g;
}

} // namespace

int32_t tq_timeline_lua_group_move_(tq_timeline_lua_state_data *d, int32_t from, int64_t key)
{
    key = key < 0 ? -1 : key;
    const bool live = from >= 0 && d->groups[from].live;
    if (live && d->groups[from].key == key)
        return from;
    // A script alone in its group takes it to a key no group has yet, with what it holds.
    if (live && key >= 0 && d->groups[from].key < 0 && d->groups[from].members == 1 && find_group(d, key) < 0) {
        d->groups[from].key = key;
        return from;
    }
    tq_timeline_lua_group_leave_(d, from);
    return join_group(d, key);
}

void tq_timeline_lua_group_leave_(tq_timeline_lua_state_data *d, int32_t group)
{
    if (group < 0 || !d->groups[group].live)
        return;
    tq_timeline_lua_group &g = d->groups[group];
    if (--g.members <= 0 && g.key < 0)
        end_group(d, group);
}

void tq_timeline_lua_group_release_(tq_timeline_lua_state_data *d, int64_t key)
{
    const int32_t g = find_group(d, key);
    if (g < 0)
        return;
    if (d->groups[g].members > 0)
        d->groups[g].key = -1; // ends with its last script
    else
        end_group(d, g);
}

namespace {

// Raises the message with the position of the function level calls up (1: the caller of
// the native function running), as luaL_error does for level 1.
[[noreturn]] __attribute__((format(printf, 3, 4))) void raise_at(lua_State *L, int level, const char *fmt, ...)
{
    char message[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    luaL_where(L, level);
    lua_pushstring(L, message);
    lua_concat(L, 2);
    lua_error(L);
    __builtin_unreachable();
}

// Marks the running entry spent and raises at level: from now on every instruction raises
// again, so a pcall inside the script cannot swallow the error.
[[noreturn]] void raise_spent(lua_State *L, tq_timeline_lua_state_data *d, bool by_time, int level)
{
    d->spent = true;
    d->hook_every = true;
    arm(d, 1);
    // A limit its session cut short names the session.
    const bool time_cut = d->ceiling_ns < d->call_ceiling_ns;
    if (by_time && time_cut && d->active != nullptr)
        raise_at(L, level, "script ran too long (the %s's script time is spent)", d->active->name);
    if (by_time)
        raise_at(L, level, "script ran too long (more than %d ms)", (int)(d->call_ceiling_ns / 1000000));
    if (d->limit_cut && d->active != nullptr)
        raise_at(L, level, "script ran too long (the %s's script budget is spent)", d->active->name);
    raise_at(L, level, "script ran too long (more than %lld instructions)", (long long)d->limit);
}

// Charges steps to the running entry, raising at level once its budget or time is spent.
void charge_at(lua_State *L, int64_t steps, int level)
{
    void *ud = nullptr;
    if (lua_getallocf(L, &ud) != tq_timeline_lua_allocate_)
        return; // a state of someone else's (the bridge serves plain states too)
    tq_timeline_lua_state_data *d = (tq_timeline_lua_state_data *)ud;
    if (d->depth == 0)
        return;
    if (d->spent)
        raise_spent(L, d, false, level);
    d->used = steps < INT64_MAX - d->used ? d->used + steps : INT64_MAX;
    // After native work, the ceiling is looked at whatever it was charged.
    const bool late = d->late || past_ceiling(d);
    if (d->used >= d->limit || late)
        raise_spent(L, d, late, level);
}

bool nested_too_deeply(lua_State *L)
{
    const tq_timeline_lua_state_data *d = tq_timeline_lua_data_(L);
    return d->depth > 0 && tq_timeline_lua_frame_address_() < d->floor;
}

// LuaJIT's collector steps only where an instruction makes an object, so memory that grows
// otherwise (a table's parts as it fills) leaves the garbage of earlier calls uncollected,
// and LuaJIT has no collection of last resort before an allocation fails: a script that fills
// a large table on every call would run out of memory after a few calls. Once a limit is half
// used, the hook does a step of collection for every kCollectBytes allocated since, as the
// collector does itself for the objects that instructions make. Each step does a bounded
// piece of work; a step that ends a cycle ends the help.
void help_collector(lua_State *L, tq_timeline_lua_state_data *d)
{
    for (size_t steps = d->gc_pending / kCollectBytes; steps > 0; --steps)
        if (lua_gc(L, LUA_GCSTEP, 0) != 0)
            break;
    d->gc_pending = 0;
}

// Charges the instructions since its last run to the running entry and looks at the clock.
// Its count is changed only when the large blocks alive change or an entry runs out, so it is
// rarely set (setting it restarts the count).
void budget_hook(lua_State *L, lua_Debug *)
{
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_(L);
    if (d->depth == 0)
        return; // engine-side work between entries runs no script
    if (d->gc_pending >= kCollectBytes)
        help_collector(L, d);
    if (!d->spent) {
        d->used += d->armed;
        const bool late = d->late || past_ceiling(d);
        if (d->used < d->limit && !late)
            return;
        raise_spent(L, d, late, 1);
    }
    raise_spent(L, d, false, 1);
}

} // namespace

uintptr_t tq_timeline_lua_stack_low_(void)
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

__attribute__((noinline)) uintptr_t tq_timeline_lua_frame_address_(void)
{
    return (uintptr_t)__builtin_frame_address(0);
}

namespace {

// ---- native work charged to the budget ----

// What the library functions cost besides their instructions, in steps (an instruction's
// time; script_rates_bench compares them):
// - bytes that a function reads or writes character by character (the string arguments of
//   string.format, string.lower, upper and reverse, print and tonumber);
constexpr double kTextBytesPerStep = 4;
// - bytes copied whole (string.rep and string.sub make them), at what allocating charges;
constexpr double kCopyBytesPerStep = (double)kAllocBytesPerStep;
// - every argument of string.format after the format (converting a number, say);
constexpr double kFormatArgumentSteps = 24;
// - every entry table.concat joins, and every entry table.maxn looks at;
constexpr double kConcatEntrySteps = 3;
constexpr double kMaxnEntrySteps = 1;
// - every comparison table.sort makes: of two values, or a call of its comparator (whose
//   own instructions count besides), and the bytes of two strings compared;
constexpr double kCompareSteps = 8;
constexpr double kComparatorSteps = 16;
constexpr double kCompareBytesPerStep = 8;
// - every entry table.insert moves up: within the table, or to a key below 1, which it
//   creates in the table's hash part.
constexpr double kMoveSteps = 1;
constexpr double kMoveBelowSteps = 16;

enum charge_kind {
    kGuard,  // nothing to charge: only the nesting check
    kBytes,  // the bytes of the string arguments
    kFormat, // string.format: its arguments and the bytes of its string arguments
    kRepeat, // string.rep: the bytes it makes
    kSub,    // string.sub: the bytes it copies
    kConcat, // table.concat: the entries of the table
    kMaxn,   // table.maxn: the entries of the table
    kInsert, // table.insert at a position: the entries it moves
    kSort,   // table.sort: n log n comparisons
    kByte,   // string.byte: the values it returns
    kUnpack, // unpack: the values it returns
    kWrap,   // coroutine.wrap: checks its function where the script called it
};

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

// The position LuaJIT's table.insert(t, pos, v) takes: pos as a number (a numeric string
// too), truncated to 32 bits as the machine does (out of range and NaN give INT32_MIN).
double insert_position(double pos)
{
    return pos > -2147483649.0 && pos < 2147483648.0 ? std::trunc(pos) : -2147483648.0;
}

// table.insert(t, pos, v) moves every entry from the border #t + 1 down to pos + 1 up by one,
// one by one, whatever pos is (entries below 1 become keys of the hash part), then sets
// t[pos]; a position above the border moves nothing. Its other forms move nothing, and its
// own errors are left to it.
double insert_moves(lua_State *L, double entries)
{
    if (lua_gettop(L) != 3 || lua_type(L, 1) != LUA_TTABLE || !lua_isnumber(L, 2))
        return 0;
    const double pos = insert_position(lua_tonumber(L, 2));
    const double within = std::max(entries + 1 - std::max(pos, 1.0), 0.0);
    const double below = std::max(std::min(entries + 1, 1.0) - pos, 0.0);
    return within * kMoveSteps + below * kMoveBelowSteps;
}

// Sorting without a comparator compares strings natively, each comparison walking their
// common prefix: the longest string entry bounds what one comparison costs.
double longest_string(lua_State *L, int entries)
{
    size_t longest = 0;
    for (int k = 1; k <= entries; ++k) {
        lua_rawgeti(L, 1, k);
        if (lua_type(L, -1) == LUA_TSTRING)
            longest = std::max(longest, lua_objlen(L, -1));
        lua_pop(L, 1);
    }
    return (double)longest;
}

double string_bytes(lua_State *L, int from, int to)
{
    double bytes = 0;
    for (int k = from; k <= to; ++k)
        if (lua_type(L, k) == LUA_TSTRING)
            bytes += (double)lua_objlen(L, k);
    return bytes;
}

int64_t saturate(double steps)
{
    return steps >= 1e15 ? (int64_t)1e15 : steps > 0 ? (int64_t)steps : 0;
}

// The steps of one call of a library function of the kind. sort charges its comparisons
// before it reads the entries for the longest string.
double native_steps(lua_State *L, charge_kind kind)
{
    const int n = lua_gettop(L);
    const double entries = lua_type(L, 1) == LUA_TTABLE ? (double)lua_objlen(L, 1) : 0.0;
    const double length = lua_type(L, 1) == LUA_TSTRING ? (double)lua_objlen(L, 1) : 0.0;
    switch (kind) {
    case kBytes: return string_bytes(L, 1, n) / kTextBytesPerStep;
    case kFormat: return std::max(n - 1, 0) * kFormatArgumentSteps + string_bytes(L, 1, n) / kTextBytesPerStep;
    case kRepeat: return length * (lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 0) / kCopyBytesPerStep;
    case kSub: {
        double i = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 1;
        double j = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : -1;
        i = i < 0 ? length + i + 1 : i;
        j = j < 0 ? length + j + 1 : j;
        return (std::min(j, length) - std::max(i, 1.0) + 1) / kCopyBytesPerStep;
    }
    case kConcat: return entries * kConcatEntrySteps;
    case kMaxn: return entries * kMaxnEntrySteps;
    case kInsert: return insert_moves(L, entries);
    case kSort: {
        const double comparisons = entries * std::log2(entries + 1);
        const bool comparator = n >= 2 && !lua_isnil(L, 2);
        charge_at(L, saturate(comparisons * (comparator ? kComparatorSteps : kCompareSteps) + entries), 2);
        if (comparator)
            return 0; // the comparator's own instructions are counted
        return comparisons * longest_string(L, (int)std::min(entries, (double)INT32_MAX)) / kCompareBytesPerStep;
    }
    case kByte: return range_count(L, length, 1, -1, true);
    case kUnpack: return range_count(L, entries, 1, entries, false);
    case kWrap:
        if (lua_type(L, 1) != LUA_TFUNCTION)
            raise_at(L, 2, "bad argument #1 to 'wrap' (function expected, got %s)", luaL_typename(L, 1));
        return 0;
    default: return 0;
    }
}

// The charge of one call of a library function, by its kind (upvalue 1). Runs in its
// trampoline before the function itself (which the trampoline then calls as a tail call, so
// the function's own errors name the script's line), and so checks how deep natives nest;
// its own errors name the line that called the trampoline.
int charge_native(lua_State *L)
{
    if (nested_too_deeply(L))
        raise_at(L, 2, "C stack overflow (native calls nested too deeply)");
    charge_at(L, saturate(native_steps(L, (charge_kind)lua_tointeger(L, lua_upvalueindex(1)))), 2);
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
// coroutine.wrap's checks its argument where the script called it (wrap itself is not called
// as a tail call, so its errors would name the trampoline), and guards every resumption.
const char *const kWrapTrampoline =
    "local wrap, check, guard = ... "
    "return function(...) check(...) local w = wrap(...) return function(...) guard() return w(...) "
    "end end";

struct charged_function {
    const char *table; // NULL: a global
    const char *name;
    charge_kind kind;
};

const charged_function kCharged[] = {
    {"string", "format", kFormat}, {"string", "lower", kBytes},     {"string", "upper", kBytes},
    {"string", "reverse", kBytes}, {"string", "rep", kRepeat},      {"string", "sub", kSub},
    {"table", "concat", kConcat},  {"table", "insert", kInsert},    {"table", "maxn", kMaxn},
    {"table", "sort", kSort},      {"coroutine", "resume", kGuard}, {nullptr, "print", kBytes},
    {nullptr, "tonumber", kBytes}, {"string", "byte", kByte},       {nullptr, "unpack", kUnpack},
};

void push_charge(lua_State *L, charge_kind kind)
{
    lua_pushinteger(L, kind);
    lua_pushcclosure(L, charge_native, 1);
}

// Replaces f in its table by a trampoline made by the maker at the top of the stack, given f
// and the charge of its kind (and a second charge, when there is one).
void install_trampoline(lua_State *L, const char *table, const char *name, charge_kind kind, int second = -1)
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
    push_charge(L, kind);
    if (second >= 0)
        push_charge(L, (charge_kind)second);
    lua_call(L, second >= 0 ? 3 : 2, 1);
    lua_setfield(L, t, name);
    lua_settop(L, maker);
}

} // namespace

void tq_timeline_lua_install_limits_(lua_State *L)
{
    luaL_loadbuffer(L, kTrampoline, strlen(kTrampoline), "=trampoline");
    for (const charged_function &c : kCharged)
        install_trampoline(L, c.table, c.name, c.kind);
    lua_pop(L, 1);
    luaL_loadbuffer(L, kWrapTrampoline, strlen(kWrapTrampoline), "=trampoline");
    install_trampoline(L, "coroutine", "wrap", kWrap, kGuard);
    lua_pop(L, 1);
    lua_pushcfunction(L, jail_assert);
    lua_setfield(L, LUA_GLOBALSINDEX, "assert");
    tq_timeline_lua_pattern_open_(L);
}

int tq_timeline_lua_pcall_(lua_State *L, int nargs, int nresults)
{
    int status = lua_pcall(L, nargs, nresults, 0);
    if (status == 0 && tq_timeline_lua_data_(L)->spent) {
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
// chunks of a track and the calls that set it up), a host call with a session of its own the
// calls, and otherwise an open step the calls.
tq_timeline_lua_session *session_for(tq_timeline_lua_state_data *d, tq_timeline_lua_entry_kind kind)
{
    if (d->load.open > 0)
        return &d->load;
    if (kind != TQ_TIMELINE_LUA_ENTRY_CALL)
        return nullptr;
    if (d->call.open > 0 && d->call_own)
        return &d->call;
    return d->step.open > 0 ? &d->step : nullptr;
}

// Starts the budget of an outermost entry; false when its session is spent and the entry is
// refused (counted for the session's warning).
bool start_budget(tq_timeline_lua_state_data *d, tq_timeline_script *script, tq_timeline_lua_entry_kind kind)
{
    d->limit = kind == TQ_TIMELINE_LUA_ENTRY_LOAD ? d->load_budget : d->budget;
    d->ceiling_ns = d->call_ceiling_ns;
    d->limit_cut = false;
    d->refused = false;
    tq_timeline_lua_session *s = session_for(d, kind);
    d->active = s;
    if (s != nullptr) {
        const int64_t left = s->budget - s->used;
        const int64_t time_left = s->time_limit_ns - s->time_ns;
        if (left <= 0 || time_left <= 0) {
            d->refused = true;
            s->skipped++;
            if (script != nullptr)
                tq_timeline_lua_store_error_(
                    script->lang, TQ_TIMELINE_ERR_SCRIPT,
                    "Error calling Lua script <%d>[%s]: script ran too long (the %s's script %s is spent)", script->id,
                    script->name, s->name, left <= 0 ? "budget" : "time");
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
void end_budget(tq_timeline_lua_state_data *d)
{
    tq_timeline_lua_session *s = d->active;
    d->active = nullptr;
    if (s == nullptr || d->refused)
        return;
    const int64_t cost = std::min(d->used, INT64_MAX / 2) + TQ_TIMELINE_LUA_ENTRY_STEPS;
    s->used = cost < INT64_MAX - s->used ? s->used + cost : INT64_MAX;
    s->time_ns += entry_time(d);
}

} // namespace

bool tq_timeline_lua_enter_(tq_timeline_lua_state_data *d, tq_timeline_script *script, tq_timeline_lua_entry_kind kind,
                            tq_timeline_lua_entry *saved)
{
    saved->owner = d->owner;
    saved->kind = kind;
    const uintptr_t here = tq_timeline_lua_frame_address_();
    if (d->depth++ == 0) {
        if (!start_budget(d, script, kind))
            return false;
        uintptr_t floor = here > TQ_TIMELINE_LUA_NATIVE_STACK ? here - TQ_TIMELINE_LUA_NATIVE_STACK : 0;
        const uintptr_t low = tq_timeline_lua_stack_low_();
        if (low != 0)
            floor = std::max(floor, low + TQ_TIMELINE_LUA_STACK_RESERVE);
        d->floor = floor;
    }
    if (script != nullptr)
        d->owner = tq_timeline_lua_script_(script)->group;
    if (here >= d->floor)
        return true;
    if (script != nullptr)
        tq_timeline_lua_store_error_(
            script->lang, TQ_TIMELINE_ERR_SCRIPT,
            "Error calling Lua script <%d>[%s]: C stack overflow (native calls nested too deeply)", script->id,
            script->name);
    return false;
}

void tq_timeline_lua_leave_(tq_timeline_lua_state_data *d, const tq_timeline_lua_entry *saved)
{
    d->owner = saved->owner;
    if (--d->depth == 0)
        end_budget(d);
}

bool tq_timeline_lua_refused_(lua_State *L)
{
    return tq_timeline_lua_data_(L)->refused;
}


void tq_timeline_lua_charge_(lua_State *L, int64_t steps)
{
    charge_at(L, steps, 1);
}

void tq_timeline_lua_check_stack_(lua_State *L)
{
    if (nested_too_deeply(L))
        luaL_error(L, "C stack overflow (native calls nested too deeply)");
}

void tq_timeline_script_lang_lua_set_budget(tq_timeline_script_lang *lang, int instructions)
{
    if (lang->state != nullptr)
        tq_timeline_lua_data_((lua_State *)lang->state)->budget =
            instructions >= 1 ? instructions : TQ_TIMELINE_LUA_DEFAULT_BUDGET;
}

void tq_timeline_script_lang_lua_set_load_budget(tq_timeline_script_lang *lang, int instructions)
{
    if (lang->state == nullptr)
        return;
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_((lua_State *)lang->state);
    d->load_budget = instructions >= 1 ? instructions : TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET;
    d->load.budget = d->load_budget; // a whole load spends what one chunk may
}

void tq_timeline_script_lang_lua_set_step_budget(tq_timeline_script_lang *lang, int64_t instructions)
{
    if (lang->state != nullptr)
        tq_timeline_lua_data_((lua_State *)lang->state)->step.budget =
            instructions >= 1 ? instructions : TQ_TIMELINE_LUA_DEFAULT_STEP_BUDGET;
}

void tq_timeline_script_lang_lua_set_session_time(tq_timeline_script_lang *lang, int step_ms, int load_ms)
{
    if (lang->state == nullptr)
        return;
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_((lua_State *)lang->state);
    d->step.time_limit_ns = (int64_t)(step_ms >= 1 ? step_ms : TQ_TIMELINE_LUA_STEP_TIME_MS) * 1000000;
    d->load.time_limit_ns = (int64_t)(load_ms >= 1 ? load_ms : TQ_TIMELINE_LUA_LOAD_TIME_MS) * 1000000;
}

void tq_timeline_script_lang_lua_set_time_ceiling(tq_timeline_script_lang *lang, int ms)
{
    if (lang->state != nullptr)
        tq_timeline_lua_data_((lua_State *)lang->state)->call_ceiling_ns =
            (int64_t)(ms >= 1 ? ms : TQ_TIMELINE_LUA_TIME_CEILING_MS) * 1000000;
}

namespace {

// One WARNING for the calls a step refused, once (a step that was not ended is told when the
// next begins).
void tell_step(tq_timeline_lua_session &step)
{
    if (step.skipped > 0)
        TQ_LOG_WARNING(
            "Scripts: %lld calls skipped in the last step: its script budget (%lld instructions, %d ms) was spent",
            (long long)step.skipped, (long long)step.budget, (int)(step.time_limit_ns / 1000000));
    step.skipped = 0;
}

} // namespace

void tq_timeline_script_lang_lua_begin_step(tq_timeline_script_lang *lang)
{
    if (lang->state == nullptr)
        return;
    tq_timeline_lua_session &step = tq_timeline_lua_data_((lua_State *)lang->state)->step;
    tell_step(step);
    step.open = 1;
    step.used = 0;
    step.time_ns = 0;
}

void tq_timeline_script_lang_lua_end_step(tq_timeline_script_lang *lang)
{
    if (lang->state == nullptr)
        return;
    tq_timeline_lua_session &step = tq_timeline_lua_data_((lua_State *)lang->state)->step;
    if (step.open == 0)
        return;
    step.open = 0;
    tell_step(step);
}

// A host call made outside every script, load and step gets a session of its own, sized as
// a step's. One made inside a script, a load or a step draws on what that draws on.
void tq_timeline_script_lang_lua_begin_call(tq_timeline_script_lang *lang, const char *what)
{
    if (lang->state == nullptr)
        return;
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_((lua_State *)lang->state);
    tq_timeline_lua_session &call = d->call;
    if (call.open++ > 0)
        return;
    d->call_own = d->depth == 0 && d->load.open == 0 && d->step.open == 0;
    if (!d->call_own)
        return;
    d->call_what = what != nullptr ? what : "a host call";
    call.budget = d->step.budget;
    call.time_limit_ns = d->step.time_limit_ns;
    call.used = 0;
    call.time_ns = 0;
    call.skipped = 0;
}

void tq_timeline_script_lang_lua_end_call(tq_timeline_script_lang *lang)
{
    if (lang->state == nullptr)
        return;
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_((lua_State *)lang->state);
    tq_timeline_lua_session &call = d->call;
    if (call.open == 0 || --call.open > 0)
        return;
    if (d->call_own && call.skipped > 0)
        TQ_LOG_WARNING("Scripts: %lld calls skipped in %s: its script budget (%lld instructions, %d ms) was spent",
                       (long long)call.skipped, d->call_what, (long long)call.budget,
                       (int)(call.time_limit_ns / 1000000));
    d->call_own = false;
    call.skipped = 0;
}

void tq_timeline_script_lang_lua_begin_load(tq_timeline_script_lang *lang, int64_t group)
{
    if (lang->state == nullptr)
        return;
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_((lua_State *)lang->state);
    tq_timeline_lua_session &load = d->load;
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
    tq_timeline_lua_state_data *d = tq_timeline_lua_data_((lua_State *)lang->state);
    tq_timeline_lua_session &load = d->load;
    if (load.open == 0 || --load.open > 0)
        return;
    d->load_group = -1;
    if (load.skipped > 0)
        TQ_LOG_WARNING(
            "Scripts: %lld scripts or calls skipped while loading a track: its script budget (%lld instructions, %d "
            "ms) was spent",
            (long long)load.skipped, (long long)load.budget, (int)(load.time_limit_ns / 1000000));
}

void tq_timeline_script_lang_lua_set_memory_limit(tq_timeline_script_lang *lang, size_t bytes)
{
    if (lang->state != nullptr)
        tq_timeline_lua_data_((lua_State *)lang->state)->memory_limit = bytes;
}

void tq_timeline_script_lang_lua_set_group_memory_limit(tq_timeline_script_lang *lang, size_t bytes)
{
    if (lang->state != nullptr)
        tq_timeline_lua_data_((lua_State *)lang->state)->group_limit = bytes;
}

size_t tq_timeline_script_lang_lua_memory_used(const tq_timeline_script_lang *lang)
{
    return lang->state != nullptr ? tq_timeline_lua_data_((lua_State *)lang->state)->memory_used : 0;
}

tq_timeline_lua_state_data *tq_timeline_lua_data_new_(void)
{
    tq_timeline_lua_state_data *d = (tq_timeline_lua_state_data *)calloc(1, sizeof(tq_timeline_lua_state_data));
    if (d == nullptr)
        return nullptr;
    d->budget = TQ_TIMELINE_LUA_DEFAULT_BUDGET;
    d->load_budget = TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET;
    d->step = {
        TQ_TIMELINE_LUA_DEFAULT_STEP_BUDGET, 0, 0, (int64_t)TQ_TIMELINE_LUA_STEP_TIME_MS * 1000000, 0, 0, "step"};
    d->load = {
        TQ_TIMELINE_LUA_DEFAULT_LOAD_BUDGET, 0, 0, (int64_t)TQ_TIMELINE_LUA_LOAD_TIME_MS * 1000000, 0, 0, "load"};
    d->call = {
        TQ_TIMELINE_LUA_DEFAULT_STEP_BUDGET, 0, 0, (int64_t)TQ_TIMELINE_LUA_STEP_TIME_MS * 1000000, 0, 0, "host call"};
    d->call_ceiling_ns = (int64_t)TQ_TIMELINE_LUA_TIME_CEILING_MS * 1000000;
    d->slice = kSlice;
    d->dispatch_ref = LUA_NOREF;
    d->memory_limit = TQ_TIMELINE_LUA_DEFAULT_STATE_MEMORY;
    d->group_limit = TQ_TIMELINE_LUA_DEFAULT_GROUP_MEMORY;
    d->owner = TQ_TIMELINE_LUA_NO_GROUP;
    d->load_group = -1;
    return d;
}

void tq_timeline_lua_start_hook_(tq_timeline_lua_state_data *d, lua_State *L)
{
    d->slice = slice_for(d->large_bytes);
    d->main = L;
    arm(d, d->slice);
}
