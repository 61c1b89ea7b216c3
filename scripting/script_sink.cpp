#include "scripting/script_sink.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <lua.hpp>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "scripting/lua_bridge.h"
#include "scripting/script_sink_internal.h"
#include "scripting/scripting_internal.h"

const char *const TQ_TIMELINE_SINK_TYPE_SCRIPT_ = "script";

namespace {


tq_timeline_script_sink *script_sink_of(tq_timeline_sink *sink)
{
    return reinterpret_cast<tq_timeline_script_sink *>(sink);
}

tq_timeline_script_sink *script_sink_of(tq_timeline_component *c)
{
    return reinterpret_cast<tq_timeline_script_sink *>(c);
}

void copy_name(tq_timeline_script_sink *sink, const char *name)
{
    memset(sink->script_name, 0, sizeof sink->script_name);
    if (name)
        strncpy(sink->script_name, name, sizeof sink->script_name - 1);
}

// The sink's script, or NULL while it has none (before ready, after a failed ready, or once
// the registry dropped it).
tq_timeline_script *sink_script(const tq_timeline_script_sink *sink)
{
    if (!sink->registry || sink->script_id < 0)
        return nullptr;
    return tq_timeline_scripting_get_script(sink->registry, sink->script_id);
}

lua_State *script_state(const tq_timeline_script *script)
{
    return script && script->lang ? tq_timeline_script_lang_lua_state(script->lang) : nullptr;
}

void beat_window(const tq_timeline_script_sink *sink, int64_t *start, int64_t *delta)
{
    const tq_timeline_clock *clock = sink->base.clock;
    *start = clock ? clock->beat_start : 0;
    *delta = clock ? clock->beat_delta : 0;
}

void release_params(tq_timeline_script_sink *sink)
{
    // The component serves the table until it is told otherwise: detach it first.
    tq_timeline_component_use_table(&sink->base.component, nullptr, 0);
    tq_timeline_param_info_free(sink->params);
    sink->params = nullptr;
    sink->num_params = 0;
}

// ---- Protected sections --------------------------------------------------------------------
//
// Every operation does its Lua work in one protected section (lua_cpcall): the hooks run
// inside it under the script budget, and what they return is read there with raw access, so
// that neither a script error, a metamethod nor running out of memory unwinds through the
// sink. Sections hold only plain data across anything that can raise.

struct section;
// Reads a hook's result (at the top of the stack) inside the hook's call.
typedef void (*result_reader)(lua_State *L, section *s);

struct section {
    tq_timeline_script_sink *sink;
    tq_timeline_script *script;
    int result;
    result_reader read; // of the hook being called through call_hook
    // push
    int n;
    const tq_timeline_event *events;
    const tq_timeline_event *event; // the one on_event is given
    bool warned;                    // the in heap was found full
    // parameters
    int param;
    uint32_t type;
    bool set; // set_param, else get_param
    void *buf;
    const void *cbuf;
    int size;
    // ready
    int track_id;
};

// Runs body protected on the script's state as one entry of that kind for its script. The
// section's result, or -2 / -60 when the section itself failed or was refused (the step's
// script budget is spent: counted, not logged).
int run_section(section *s, lua_CFunction body, tq_timeline_lua_entry_kind kind = TQ_TIMELINE_LUA_ENTRY_CALL)
{
    if (!script_state(s->script))
        return TQ_TIMELINE_ERR_NOT_ENABLED;
    int code = 0;
    switch (
        tq_timeline_lua_run_(s->script, kind, body, s, "Script sink %d failed in script", s->sink->base.index, &code)) {
    case TQ_TIMELINE_LUA_RUN_DONE: return s->result;
    case TQ_TIMELINE_LUA_RUN_SKIPPED: break;
    case TQ_TIMELINE_LUA_RUN_REFUSED:
        TQ_LOG_WARNING("Script sink %d: %s", s->sink->base.index, s->script->lang->last_error);
        break;
    case TQ_TIMELINE_LUA_RUN_RAISED: TQ_LOG_WARNING("%s", s->script->lang->last_error); break;
    }
    s->result = code;
    return code;
}

section *section_of(lua_State *L)
{
    return static_cast<section *>(tq_timeline_lua_job_(L));
}

// A call of the hook of that name for the sink: a failure is logged as a WARNING, and the
// line that switches the hook off names the sink and its track.
tq_timeline_lua_call hook_call(const section *s, const char *hook)
{
    tq_timeline_lua_call call{};
    call.script = s->script;
    call.name = hook;
    call.level = TQ_LOG_LEVEL_WARNING;
    call.where_format = "script sink %d of track %d";
    call.where_a = s->sink->base.index;
    call.where_b = s->sink->track_id;
    return call;
}

// ---- Reading what a hook returns --------------------------------------------------------
//
// Turning a hook's result into events or parameters is the engine's work, but a few bytes of
// script can make it as long as they like (a list of a million references to one table).
// So the result is read inside the hook's call: the hook is called through call_hook, which
// reads the result in the same protected call and charges the reading to its budget, at
// about the time it takes measured in VM instructions. A result that costs more than the call
// has left makes the call run out as a loop in the hook would: the call fails, and three such
// calls in a row switch the hook off.

// Steps a table costs to read as an event, besides its values (about 0.2 us), and a value.
constexpr int64_t kEventSteps = 128;
constexpr int64_t kValueSteps = 10;
// Steps a list entry costs to look at as a parameter declaration, and one that is read whole.
constexpr int64_t kEntrySteps = 40;
constexpr int64_t kDeclarationSteps = 200;
// Steps charged together: the charge also reads the clock.
constexpr int64_t kChargeBatch = 4096;

// Native work charged in batches to the running entry; raises once the budget is spent.
struct charger {
    lua_State *L;
    int64_t pending = 0;

    void add(int64_t steps)
    {
        pending += steps;
        if (pending >= kChargeBatch)
            flush();
    }
    void flush()
    {
        const int64_t steps = pending;
        pending = 0;
        tq_timeline_lua_charge_(L, steps);
    }
};

// What reading the value at index as an event costs: its values are converted one by one.
int64_t event_steps(lua_State *L, int index)
{
    if (!lua_istable(L, index))
        return 1;
    lua_pushliteral(L, "values");
    lua_rawget(L, index < 0 ? index - 1 : index);
    const size_t values = lua_istable(L, -1) ? lua_objlen(L, -1) : 0;
    lua_pop(L, 1);
    const size_t read = values < TQ_TIMELINE_LUA_MAX_VALUES ? values : TQ_TIMELINE_LUA_MAX_VALUES;
    return kEventSteps + kValueSteps * (int64_t)read;
}

// Calls the hook below its arguments for one result and reads that result with the section's
// reader, all as the function the call path calls: what the reading raises (the budget
// running out) is the call's failure. on_event's event table is made here too, last of its
// arguments, so that running out of memory for it fails the call rather than the sink.
int call_hook(lua_State *L)
{
    tq_timeline_lua_check_stack_(L);
    section *s = section_of(L);
    if (s->event)
        tq_timeline_scripting_lua_push_event(L, s->event);
    lua_call(L, lua_gettop(L) - 1, 1);
    // A nested section the hook ran is over: the job is this section again.
    s = section_of(L);
    if (s->read)
        s->read(L, s);
    return 0;
}

// Pushes call_hook and then the hook; false with nothing pushed when the hook is not a
// function. call_hook is kept in the registry, made at its first use.
bool push_hook(lua_State *L, tq_timeline_lua_call *call)
{
    static const char *const kKey = "tq.script_sink.call_hook";
    lua_getfield(L, LUA_REGISTRYINDEX, kKey);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        lua_pushcfunction(L, call_hook);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, kKey);
    }
    if (tq_timeline_lua_push_function_(L, call))
        return true;
    lua_pop(L, 1);
    return false;
}

// Pushes the sink index and the beat window of the sink's clock: the first arguments of
// on_event, on_process and on_reset.
void push_window(lua_State *L, const tq_timeline_script_sink *sink)
{
    int64_t start = 0, delta = 0;
    beat_window(sink, &start, &delta);
    lua_pushinteger(L, sink->base.index);
    lua_pushnumber(L, (lua_Number)start);
    lua_pushnumber(L, (lua_Number)delta);
}

} // namespace

// ---- Construction ---------------------------------------------------------------------------

int tq_timeline_script_sink_init(tq_timeline_script_sink *sink, tq_timeline_clock *clock, const char *script_name)
{
    if (!sink)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    memset(static_cast<void *>(sink), 0, sizeof *sink);
    int r = tq_timeline_sink_init(&sink->base, clock);
    if (r < 0)
        return r;
    r = tq_timeline_event_heap_init(&sink->in_heap, TQ_TIMELINE_SCRIPT_SINK_CAPACITY);
    if (r == 0)
        r = tq_timeline_event_heap_init(&sink->out_heap, TQ_TIMELINE_SCRIPT_SINK_CAPACITY);
    if (r < 0) {
        tq_timeline_event_heap_deinit(&sink->in_heap);
        tq_timeline_sink_deinit(&sink->base);
        return r;
    }
    sink->base.type = TQ_TIMELINE_SINK_TYPE_SCRIPT_;
    sink->base.ops.free = tq_timeline_script_sink_free_;
    sink->base.ops.process = tq_timeline_script_sink_process_;
    sink->base.ops.push = tq_timeline_script_sink_push_;
    sink->base.ops.poll = tq_timeline_script_sink_poll_;
    sink->base.ops.ready = tq_timeline_script_sink_ready_;
    sink->base.ops.reset = tq_timeline_script_sink_reset_;
    // Count, type, flags, name and info come from the declared parameters' table.
    tq_timeline_component_use_table(&sink->base.component, nullptr, 0);
    sink->base.component.ops.get_param_value = tq_timeline_script_get_param_value_;
    sink->base.component.ops.set_param_value = tq_timeline_script_set_param_value_;
    sink->script_id = -1;
    sink->track_id = -1;
    sink->handle_ref = LUA_NOREF;
    copy_name(sink, script_name);
    return 0;
}

tq_timeline_sink *tq_timeline_script_sink_new(tq_timeline_clock *clock, const char *script_name)
{
    auto *sink = static_cast<tq_timeline_script_sink *>(calloc(1, sizeof(tq_timeline_script_sink)));
    if (!sink)
        return nullptr;
    if (tq_timeline_script_sink_init(sink, clock, script_name) < 0) {
        free(sink);
        return nullptr;
    }
    return &sink->base;
}

int tq_timeline_script_sink_deinit(tq_timeline_script_sink *sink)
{
    if (!sink)
        return 0;
    tq_timeline_script_sink_drop_handle_(sink);
    tq_timeline_event_heap_deinit(&sink->in_heap);
    tq_timeline_event_heap_deinit(&sink->out_heap);
    release_params(sink);
    tq_timeline_sink_deinit(&sink->base);
    return 0;
}

void tq_timeline_script_sink_free_(tq_timeline_sink *sink)
{
    if (!sink)
        return;
    tq_timeline_script_sink_deinit(script_sink_of(sink));
    free(sink);
}

void tq_timeline_script_sink_set_hooks(tq_timeline_script_sink *sink, const tq_timeline_script_sink_hooks *hooks)
{
    if (!sink)
        return;
    if (hooks)
        sink->hooks = *hooks;
    else
        sink->hooks = tq_timeline_script_sink_hooks{};
}

void tq_timeline_script_sink_set_script_name(tq_timeline_script_sink *sink, const char *script_name)
{
    if (sink)
        copy_name(sink, script_name);
}

// ---- Push, process, poll, reset -------------------------------------------------------------

namespace {

// on_event's result: a table becomes an event for the in heap.
void keep_result(lua_State *L, section *s)
{
    if (!lua_istable(L, -1))
        return;
    tq_timeline_lua_charge_(L, event_steps(L, -1));
    tq_timeline_script_sink *sink = s->sink;
    tq_timeline_event kept;
    const int r = tq_timeline_scripting_lua_to_event(L, &kept);
    if (r < 0) {
        TQ_LOG_WARNING("Sink script %d on_event pushed invalid event: %s", sink->base.index, tq_timeline_string_err(r));
        return;
    }
    if (tq_timeline_event_heap_push(&sink->in_heap, 1, &kept) == 1)
        ++s->result;
    else if (!s->warned) {
        // One line per push: a flood of events must not flood the log too.
        TQ_LOG_WARNING("Sink script %d failed to push event to in heap: %s", sink->base.index,
                       tq_timeline_string_err(TQ_TIMELINE_ERR_FULL));
        s->warned = true;
    }
    tq_timeline_event_deinit(&kept);
}

// Offers each OSC event to on_event and keeps what it returns.
int push_body(lua_State *L)
{
    section *s = section_of(L);
    tq_timeline_script_sink *sink = s->sink;
    s->result = 0;
    s->read = keep_result;
    tq_timeline_lua_call call = hook_call(s, "on_event");
    for (int k = 0; k < s->n; ++k) {
        const tq_timeline_event *e = &s->events[k];
        if (e->type != TQ_TIMELINE_EVENT_TYPE_OSC || !e->payload)
            continue;
        // Once the budget is spent or the hook switched off, no later event can be taken:
        // none is worth a table.
        if (!tq_timeline_lua_callable_(&call))
            break;
        if (!push_hook(L, &call))
            continue;
        push_window(L, sink);
        s->event = e;
        const bool done = tq_timeline_lua_call_(L, &call, 4);
        s->event = nullptr;
        if (done)
            lua_pop(L, 1);
    }
    return 0;
}

// on_process's result: each entry of a list becomes an event for the out heap.
void output_result(lua_State *L, section *s)
{
    if (!lua_istable(L, -1))
        return;
    tq_timeline_script_sink *sink = s->sink;
    const int list = lua_gettop(L);
    const int n = (int)lua_objlen(L, list);
    charger charge{L};
    for (int k = 1; k <= n; ++k) {
        lua_rawgeti(L, list, k);
        charge.add(event_steps(L, -1));
        tq_timeline_event out;
        const int r = tq_timeline_scripting_lua_to_event(L, &out);
        lua_pop(L, 1);
        if (r < 0) {
            TQ_LOG_DEBUG("Script sink %d process returned a bad event: %s", sink->base.index,
                         tq_timeline_string_err(r));
            continue;
        }
        const bool taken = tq_timeline_event_heap_push(&sink->out_heap, 1, &out) == 1;
        tq_timeline_event_deinit(&out);
        if (!taken) {
            // The rest of the list cannot fit either.
            TQ_LOG_WARNING("Script sink %d could not push out event: %s\n", sink->base.index,
                           tq_timeline_string_err(TQ_TIMELINE_ERR_FULL));
            break;
        }
        ++s->result;
    }
    charge.flush();
}

// Runs on_process and sends the events of the list it returns to the out heap.
int process_body(lua_State *L)
{
    section *s = section_of(L);
    s->result = 0;
    s->read = output_result;
    tq_timeline_lua_call call = hook_call(s, "on_process");
    if (!push_hook(L, &call))
        return 0;
    push_window(L, s->sink);
    if (tq_timeline_lua_call_(L, &call, 4))
        lua_pop(L, 1);
    return 0;
}

int reset_body(lua_State *L)
{
    section *s = section_of(L);
    s->result = 0;
    tq_timeline_lua_call call = hook_call(s, "on_reset");
    if (!tq_timeline_lua_push_function_(L, &call))
        return 0;
    push_window(L, s->sink);
    if (tq_timeline_lua_call_(L, &call, 3))
        lua_pop(L, 1);
    else
        s->result = TQ_TIMELINE_ERR_SCRIPT;
    return 0;
}

} // namespace

int tq_timeline_script_sink_push_(tq_timeline_sink *sink, int n, const tq_timeline_event *events)
{
    if (!sink || !events || n <= 0)
        return 0;
    tq_timeline_script_sink *s = script_sink_of(sink);
    tq_timeline_script *script = sink_script(s);
    if (!script || !s->has_on_event) {
        const int taken = tq_timeline_event_heap_push(&s->in_heap, n, events);
        if (taken < n)
            TQ_LOG_WARNING("Sink script %d failed to push event to in heap: %s", sink->index,
                           tq_timeline_string_err(TQ_TIMELINE_ERR_FULL));
        return taken;
    }
    section sec{};
    sec.sink = s;
    sec.script = script;
    sec.n = n;
    sec.events = events;
    const int r = run_section(&sec, push_body);
    // Events that reached the heap before a failure of the section stay counted.
    return r < 0 ? sec.result > 0 ? sec.result : 0 : r;
}

int tq_timeline_script_sink_process_(tq_timeline_sink *sink)
{
    if (!sink)
        return 0;
    tq_timeline_script_sink *s = script_sink_of(sink);
    tq_timeline_script *script = sink_script(s);
    if (script && s->has_on_process) {
        section sec{};
        sec.sink = s;
        sec.script = script;
        const int r = run_section(&sec, process_body);
        return r < 0 ? 0 : r;
    }
    if (tq_timeline_event_heap_get_num_events(&s->out_heap) == 0) {
        // Nothing waits to be polled (the usual case): the kept events become the output at
        // once, the heaps trading places instead of moving event by event.
        const tq_timeline_event_heap kept = s->in_heap;
        s->in_heap = s->out_heap;
        s->out_heap = kept;
        const int moved = tq_timeline_event_heap_get_num_events(&s->out_heap);
        if (moved > 0)
            TQ_LOG_DEBUG("Script sink %d process returned %d events.", sink->index, moved);
        return moved;
    }
    int moved = 0, dropped = 0;
    tq_timeline_event e;
    while (tq_timeline_event_heap_pop(&s->in_heap, 1, &e) == 1) {
        if (tq_timeline_event_heap_push(&s->out_heap, 1, &e) == 1)
            ++moved;
        else if (dropped++ == 0)
            TQ_LOG_WARNING("Sink %d failed to push event to out heap: %s", sink->index,
                           tq_timeline_string_err(TQ_TIMELINE_ERR_FULL));
        tq_timeline_event_deinit(&e);
    }
    if (moved > 0)
        TQ_LOG_DEBUG("Script sink %d process returned %d events.", sink->index, moved);
    return moved;
}

int tq_timeline_script_sink_poll_(tq_timeline_sink *sink, int max, tq_timeline_event *out)
{
    if (!sink || max <= 0)
        return 0;
    return tq_timeline_event_heap_pop(&script_sink_of(sink)->out_heap, max, out);
}

int tq_timeline_script_sink_reset_(tq_timeline_sink *sink)
{
    if (!sink)
        return 0;
    tq_timeline_script_sink *s = script_sink_of(sink);
    tq_timeline_event_heap_clear(&s->in_heap);
    tq_timeline_script *script = sink_script(s);
    if (!script || !s->has_on_reset)
        return 0;
    section sec{};
    sec.sink = s;
    sec.script = script;
    return run_section(&sec, reset_body);
}

// ---- Ready and the parameter declarations ---------------------------------------------------

namespace {

// Field key of the table at index, read raw: the number, or 0 when absent or not a number.
double number_field(lua_State *L, int index, const char *key)
{
    lua_pushstring(L, key);
    lua_rawget(L, index);
    const double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
    lua_pop(L, 1);
    return v;
}

// Whether the value at the top is a declaration: a table with a string name and a param_type
// that is absent (float) or one of the five types. Its type through *type.
bool declaration_type(lua_State *L, uint32_t *type)
{
    const int entry = lua_gettop(L);
    if (!lua_istable(L, entry))
        return false;
    lua_pushliteral(L, "name");
    lua_rawget(L, entry);
    const bool named = lua_type(L, -1) == LUA_TSTRING;
    lua_pushliteral(L, "param_type");
    lua_rawget(L, entry);
    bool ok = named;
    *type = TQ_TIMELINE_PARAM_TYPE_FLOAT;
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const double t = lua_tonumber(L, -1);
        ok = ok && t >= (double)TQ_TIMELINE_PARAM_TYPE_BOOL && t <= (double)TQ_TIMELINE_PARAM_TYPE_TRIG &&
             t == (double)(int)t;
        if (ok)
            *type = (uint32_t)(int)t;
    } else if (!lua_isnil(L, -1)) {
        ok = false;
    }
    lua_pop(L, 2);
    return ok;
}

// Copies at most max - 1 bytes of the string or number at index, always zero-terminated; ""
// for any other value.
void copy_text(lua_State *L, int index, char *dst, size_t max)
{
    const int t = lua_type(L, index);
    size_t len = 0;
    const char *text = t == LUA_TSTRING || t == LUA_TNUMBER ? lua_tolstring(L, index, &len) : "";
    const size_t n = strnlen(text, len < max - 1 ? len : max - 1);
    memcpy(dst, text, n);
    dst[n] = '\0';
}

// Fills the descriptor from the declaration at the top of the stack.
void read_declaration(lua_State *L, uint32_t type, tq_timeline_param_info *p)
{
    const int entry = lua_gettop(L);
    memset(p, 0, sizeof *p);
    p->type = type;
    p->flags = TQ_TIMELINE_SCRIPT_SINK_PARAM_FLAGS;
    lua_pushliteral(L, "name");
    lua_rawget(L, entry);
    copy_text(L, -1, p->name, sizeof p->name);
    lua_pop(L, 1);
    switch (type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL:
        lua_pushliteral(L, "default");
        lua_rawget(L, entry);
        p->value.b.def = lua_toboolean(L, -1) ? 1 : 0;
        lua_pop(L, 1);
        break;
    case TQ_TIMELINE_PARAM_TYPE_INT:
        p->value.i.def = tq_timeline_double_to_i64(number_field(L, entry, "default"));
        p->value.i.min = tq_timeline_double_to_i64(number_field(L, entry, "min"));
        p->value.i.max = tq_timeline_double_to_i64(number_field(L, entry, "max"));
        break;
    case TQ_TIMELINE_PARAM_TYPE_FLOAT:
        p->value.f.def = number_field(L, entry, "default");
        p->value.f.min = number_field(L, entry, "min");
        p->value.f.max = number_field(L, entry, "max");
        break;
    case TQ_TIMELINE_PARAM_TYPE_STRING:
        lua_pushliteral(L, "default");
        lua_rawget(L, entry);
        copy_text(L, -1, p->value.s.def, sizeof p->value.s.def);
        lua_pop(L, 1);
        p->value.s.min_len = tq_timeline_double_to_i32(number_field(L, entry, "min"));
        p->value.s.max_len = tq_timeline_double_to_i32(number_field(L, entry, "max"));
        break;
    default: break;
    }
}

// Turns the list at index into the sink's parameters, in order. Entries that are not
// declarations, and names already taken, are skipped without a gap, so that every name in the
// component's name index maps to a record that exists.
void read_declarations(lua_State *L, int list, tq_timeline_script_sink *sink, const tq_timeline_script *script)
{
    const int n = (int)lua_objlen(L, list);
    int valid = 0;
    uint32_t type = 0;
    charger charge{L};
    for (int k = 1; k <= n; ++k) {
        charge.add(kEntrySteps);
        lua_rawgeti(L, list, k);
        valid += declaration_type(L, &type) ? 1 : 0;
        lua_pop(L, 1);
    }
    if (valid == 0)
        return;
    // The records are allocated as the budget allows: a list of one declaration a million
    // times over asks for a record each.
    charge.add((int64_t)(sizeof(tq_timeline_param_info) * (size_t)valid) + kDeclarationSteps * valid);
    charge.flush();
    sink->params = tq_timeline_param_info_alloc(valid);
    if (!sink->params) {
        TQ_LOG_CRITICAL("Script sink out of memory when allocated param array");
        return;
    }
    tq_timeline_strtable *names = &sink->base.component.names;
    for (int k = 1; k <= n; ++k) {
        lua_rawgeti(L, list, k);
        if (declaration_type(L, &type)) {
            tq_timeline_param_info *p = &sink->params[sink->num_params];
            read_declaration(L, type, p);
            int r = tq_timeline_strtable_get(names, p->name, sizeof p->name) >= 0
                        ? TQ_TIMELINE_ERR_DUPLICATE
                        : tq_timeline_strtable_set(names, p->name, sizeof p->name, sink->num_params);
            if (r >= 0)
                ++sink->num_params;
            else // "Scrip" as the message has always read.
                TQ_LOG_ERROR("Scrip sink %d scrip '%s' could not set param '%s': %s", sink->base.index, script->name,
                             p->name, tq_timeline_string_err(r));
        }
        lua_pop(L, 1);
    }
}

// on_ready's result: a list of declarations becomes the sink's parameters.
void declare_result(lua_State *L, section *s)
{
    if (lua_istable(L, -1))
        read_declarations(L, lua_gettop(L), s->sink, s->script);
}

int ready_body(lua_State *L)
{
    section *s = section_of(L);
    tq_timeline_script_sink *sink = s->sink;
    s->result = 0;
    s->read = declare_result;
    if (!tq_timeline_lua_push_table_(L, s->script))
        return 0;
    const int table = lua_gettop(L);
    if (!tq_timeline_script_sink_bind_functions_(L, table, sink, s->script))
        TQ_LOG_CRITICAL("A bug has been encountered, script <%d>[%s] has no handle.", s->script->id, s->script->name);
    lua_pop(L, 1);
    tq_timeline_lua_call call = hook_call(s, "on_ready");
    if (!push_hook(L, &call))
        return 0;
    lua_pushinteger(L, sink->base.index);
    lua_pushinteger(L, s->track_id);
    if (!tq_timeline_lua_call_(L, &call, 3)) {
        s->result = TQ_TIMELINE_ERR_SCRIPT;
        return 0;
    }
    lua_pop(L, 1);
    return 0;
}

void log_params(const tq_timeline_script_sink *sink)
{
    TQ_LOG_DEBUG("Script sink %d '%s' has %d params:", sink->base.index, sink->script_name, sink->num_params);
    for (int i = 0; i < sink->num_params; ++i) {
        const tq_timeline_param_info *p = &sink->params[i];
        switch (p->type) {
        case TQ_TIMELINE_PARAM_TYPE_BOOL:
            TQ_LOG_DEBUG("    '%s' <bool> def=%s", p->name, p->value.b.def ? "true" : "false");
            break;
        case TQ_TIMELINE_PARAM_TYPE_INT:
            TQ_LOG_DEBUG("    '%s' <int> def=%lld min=%lld max=%lld", p->name, (long long)p->value.i.def,
                         (long long)p->value.i.min, (long long)p->value.i.max);
            break;
        case TQ_TIMELINE_PARAM_TYPE_FLOAT:
            TQ_LOG_DEBUG("    '%s' <float> def=%f min=%f max=%f", p->name, p->value.f.def, p->value.f.min,
                         p->value.f.max);
            break;
        case TQ_TIMELINE_PARAM_TYPE_STRING:
            TQ_LOG_DEBUG("    '%s' <string> def='%s' min=%d max=%d", p->name, p->value.s.def, p->value.s.min_len,
                         p->value.s.max_len);
            break;
        default: TQ_LOG_DEBUG("    '%s' <trig>", p->name); break;
        }
    }
}

bool has_function(tq_timeline_scripting *registry, int id, const char *name)
{
    return tq_timeline_scripting_function_exists(registry, id, name, (int)strlen(name)) == 1;
}

} // namespace

int tq_timeline_script_sink_ready_(tq_timeline_sink *sink, int track_id)
{
    if (!sink)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_script_sink *s = script_sink_of(sink);
    const tq_timeline_script_sink_hooks &hooks = s->hooks;
    s->track_id = track_id;
    // Names and records are cleared together at every ready.
    release_params(s);
    tq_timeline_scripting *registry = hooks.get_registry ? hooks.get_registry(hooks.user) : nullptr;
    const tq_timeline_strtable *names = hooks.get_script_names ? hooks.get_script_names(hooks.user) : nullptr;
    const int id = names ? tq_timeline_strtable_get(names, s->script_name, (int)sizeof s->script_name) : -1;
    s->registry = registry;
    s->script_id = -1;
    tq_timeline_script *script = registry && id >= 0 ? tq_timeline_scripting_get_script(registry, id) : nullptr;
    if (!script) {
        TQ_LOG_ERROR("Script sink %d could not find script: %s", sink->index, s->script_name);
        return TQ_TIMELINE_ERR_INVALID_ID;
    }
    s->script_id = id;
    TQ_LOG_DEBUG("Script sink %d loaded script %s", sink->index, s->script_name);
    s->has_on_ready = has_function(registry, id, "on_ready");
    s->has_on_reset = has_function(registry, id, "on_reset");
    s->has_on_event = has_function(registry, id, "on_event");
    s->has_on_process = has_function(registry, id, "on_process");
    s->has_get_param = has_function(registry, id, "get_param");
    s->has_set_param = has_function(registry, id, "set_param");
    if (!s->has_on_ready)
        return 0;
    section sec{};
    sec.sink = s;
    sec.script = script;
    sec.track_id = track_id;
    // on_ready sets the track up: it does not wait for a step with budget left.
    const int r = run_section(&sec, ready_body, TQ_TIMELINE_LUA_ENTRY_SETUP);
    if (r >= 0 && s->num_params > 0) {
        const int u = tq_timeline_component_use_table(&sink->component, s->params, s->num_params);
        if (u < 0) {
            TQ_LOG_CRITICAL("Script sink %d could not index its params: %s", sink->index, tq_timeline_string_err(u));
            release_params(s);
        } else {
            log_params(s);
        }
    } else {
        release_params(s);
    }
    return r < 0 ? r : 0;
}

// ---- Parameter values -----------------------------------------------------------------------

namespace {

// Bytes of the fixed-size byte forms; 0 for string and trig.
int value_size(uint32_t type)
{
    switch (type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: return 1;
    case TQ_TIMELINE_PARAM_TYPE_INT:
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: return 8;
    default: return 0;
    }
}

// Stores the hook's result (at the top) in the byte form of the parameter's type.
int store_value(lua_State *L, uint32_t type, void *buf, int size)
{
    switch (type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: return tq_timeline_param_put_bool(buf, size, lua_toboolean(L, -1) != 0);
    case TQ_TIMELINE_PARAM_TYPE_INT:
        return tq_timeline_param_put_i64(buf, size,
                                         lua_isnumber(L, -1) ? tq_timeline_double_to_i64(lua_tonumber(L, -1)) : 0);
    case TQ_TIMELINE_PARAM_TYPE_FLOAT:
        return tq_timeline_param_put_f64(buf, size, lua_isnumber(L, -1) ? lua_tonumber(L, -1) : 0.0);
    case TQ_TIMELINE_PARAM_TYPE_STRING: {
        const int t = lua_type(L, -1);
        size_t len = 0;
        const char *text = t == LUA_TSTRING || t == LUA_TNUMBER ? lua_tolstring(L, -1, &len) : "";
        // Texts travel as their characters; the component layer keeps the last byte of the
        // caller's buffer for the terminator. A zero follows when there is room.
        if (buf && size >= 1) {
            const size_t n = len < (size_t)size ? len : (size_t)size;
            memcpy(buf, text, n);
            if (n < (size_t)size)
                static_cast<char *>(buf)[n] = '\0';
        }
        return len > INT_MAX ? INT_MAX : (int)len;
    }
    case TQ_TIMELINE_PARAM_TYPE_TRIG: return TQ_TIMELINE_ERR_UNSUPPORTED;
    default: return TQ_TIMELINE_ERR_BUG;
    }
}

// Pushes the value in the byte form of the parameter's type; the result for the caller.
int push_value(lua_State *L, uint32_t type, const void *buf, int size)
{
    switch (type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        bool v = false;
        const int r = tq_timeline_param_get_bool(buf, size, &v);
        lua_pushboolean(L, v);
        return r;
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        int64_t v = 0;
        const int r = tq_timeline_param_get_i64(buf, size, &v);
        lua_pushnumber(L, (lua_Number)v);
        return r;
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        double v = 0.0;
        const int r = tq_timeline_param_get_f64(buf, size, &v);
        lua_pushnumber(L, v);
        return r;
    }
    case TQ_TIMELINE_PARAM_TYPE_STRING: {
        const size_t len = buf && size >= 1 ? strnlen(static_cast<const char *>(buf), (size_t)size) : 0;
        lua_pushlstring(L, len ? static_cast<const char *>(buf) : "", len);
        return (int)len;
    }
    case TQ_TIMELINE_PARAM_TYPE_TRIG: lua_pushnil(L); return 0;
    default: lua_pushnil(L); return TQ_TIMELINE_ERR_BUG;
    }
}

// Calls get_param (index, parameter) and stores its result, or set_param (index, parameter,
// value).
int param_body(lua_State *L)
{
    section *s = section_of(L);
    const char *hook = s->set ? "set_param" : "get_param";
    tq_timeline_lua_call call = hook_call(s, hook);
    if (!tq_timeline_lua_push_function_(L, &call)) {
        s->result = TQ_TIMELINE_ERR_UNSUPPORTED;
        return 0;
    }
    lua_pushinteger(L, s->sink->base.index);
    lua_pushinteger(L, s->param);
    const int pushed = s->set ? push_value(L, s->type, s->cbuf, s->size) : 0;
    if (!tq_timeline_lua_call_(L, &call, s->set ? 3 : 2)) {
        s->result = TQ_TIMELINE_ERR_SCRIPT;
        return 0;
    }
    s->result = s->set ? pushed : store_value(L, s->type, s->buf, s->size);
    lua_pop(L, 1);
    return 0;
}

// Reads or writes parameter i through the script: -7 when the index is outside the
// parameters, the script had no such hook at ready or the sink has no script; -20 without
// room for a fixed-size value.
int param_value(tq_timeline_script_sink *sink, int i, bool set, void *buf, const void *cbuf, int size)
{
    if (i < 0 || i >= sink->num_params || !(set ? sink->has_set_param : sink->has_get_param))
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    tq_timeline_script *script = sink_script(sink);
    if (!script)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    const uint32_t type = sink->params[i].type;
    const int need = value_size(type);
    if (need > 0 && ((set ? cbuf : buf) == nullptr || size < need))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    section sec{};
    sec.sink = sink;
    sec.script = script;
    sec.param = i;
    sec.type = type;
    sec.set = set;
    sec.buf = buf;
    sec.cbuf = cbuf;
    sec.size = size;
    return run_section(&sec, param_body);
}

} // namespace

int tq_timeline_script_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    if (!c)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int r = param_value(script_sink_of(c), i, false, buf, nullptr, size);
    // A failed read leaves zeros, never what the buffer held before.
    if (r < 0 && buf && size > 0)
        memset(buf, 0, (size_t)size);
    return r;
}

int tq_timeline_script_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    if (!c)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    return param_value(script_sink_of(c), i, true, nullptr, buf, size);
}
