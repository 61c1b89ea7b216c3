// Host events, the parameter interface and the OSC functions: what the host pushes into the
// engine or a track, the two-phase poll of the events the engine sends out, the record
// getters, the engine's and tracks' parameters, and the OSC codec for the host's own use.
#include <cstddef>
#include <cstring>

#include "engine/engine_internal.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "tembric.h"
#include "timeline/component.h"
#include "timeline/context.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"
#include "timeline/queue.h"

// The host reads the engine's own records through mirrors of them.
static_assert(sizeof(tembric_event) == sizeof(tq_timeline_event));
// The host's tembric_event is read through a cast of the engine's own tq_timeline_event
// (tembric_event_poll_struct), so the size and every field offset must agree; a change to either
// record that breaks the match stops the build here instead of shifting fields at run time.
static_assert(offsetof(tembric_event, type) == offsetof(tq_timeline_event, type));
static_assert(offsetof(tembric_event, offset) == offsetof(tq_timeline_event, offset));
static_assert(offsetof(tembric_event, duration) == offsetof(tq_timeline_event, duration));
static_assert(offsetof(tembric_event, payload) == offsetof(tq_timeline_event, payload));
static_assert(offsetof(tembric_event, lane_index) == offsetof(tq_timeline_event, lane_index));
static_assert(offsetof(tembric_event, sink_index) == offsetof(tq_timeline_event, sink_index));
static_assert(offsetof(tembric_event, output_index) == offsetof(tq_timeline_event, output_index));
static_assert(offsetof(tembric_event, priority) == offsetof(tq_timeline_event, priority));
static_assert(offsetof(tembric_event, is_theme) == offsetof(tq_timeline_event, is_theme));
// The OSC value, string and blob mirrors are cast the same way by the encode and decode wrappers
// at the end of the file, so their layouts are pinned too.
static_assert(sizeof(tembric_osc_value) == sizeof(tq_timeline_osc_value));
static_assert(offsetof(tembric_osc_value, h) == offsetof(tq_timeline_osc_value, h));
static_assert(offsetof(tembric_osc_str, data) == offsetof(tq_timeline_osc_str, data));
static_assert(offsetof(tembric_osc_blob, data) == offsetof(tq_timeline_osc_blob, data));
static_assert(TEMBRIC_EVENT_TYPE_OSC == TQ_TIMELINE_EVENT_TYPE_OSC);

namespace {

// The longest name or text the parameter functions read from the host.
constexpr int kParamTextMax = 1024;

// The states of engine->poll_state that this file writes; any other value there makes open_span
// refuse, so nothing is readable until it returns to idle.
enum : int32_t { kPollIdle = 0, kPollOpen = 1 };

// Modulo that stays in [0, capacity) for a negative v as well: v = -3 with capacity 8 gives m = -3
// and then 5. capacity must be positive.
int32_t ring(int64_t v, int32_t capacity)
{
    const int64_t m = v % capacity;
    return (int32_t)(m < 0 ? m + capacity : m);
}

// Drops what a reset marked stale, except the events [read_before, read_before + released)
// that the span just released: the read position moves to the mark when that is further.
void skip_stale(tembric_engine *engine, int32_t read_before, int released)
{
    // The mark is stored as a read position plus one, so 0 means no mark; exchange clears it, so
    // each mark is applied at most once. A stored 6 names position 5.
    const int32_t m = engine->process_queue_stale.exchange(0, std::memory_order_acq_rel);
    if (m == 0)
        return;
    tq_timeline_event_queue *q = &engine->process_queue;
    const int32_t mark = m - 1;
    // Distance from read_before forward to the mark, around the ring. With capacity 8, read_before
    // 6 and 3 events released (6, 7, 0), a mark of 2 is 4 ahead, more than 3, so read jumps to 2;
    // a mark of 0 is only 2 ahead and already passed, so read stays where poll_end left it.
    if (ring((int64_t)mark - read_before, q->capacity) > released)
        q->read.store(mark, std::memory_order_release);
}

// Opens a span; false while a reset is emptying the queue (nothing is readable then).
bool open_span(tembric_engine *engine)
{
    // On failure compare_exchange writes the value it found into state: a span that is already
    // open is reused, so a second begin before an end still succeeds.
    int32_t state = kPollIdle;
    if (!engine->poll_state.compare_exchange_strong(state, kPollOpen, std::memory_order_acq_rel) && state != kPollOpen)
        return false;
    // With 0 released, any mark that differs from the read position moves read to it, so stale
    // events are dropped before the readable count is taken.
    skip_stale(engine, engine->process_queue.read.load(std::memory_order_relaxed), 0);
    return true;
}

// Releases n events of the open span and returns how many went; 0 without touching the queue when
// no span is open.
int close_span(tembric_engine *engine, int n)
{
    if (engine->poll_state.load(std::memory_order_acquire) != kPollOpen)
        return 0;
    tq_timeline_event_queue *q = &engine->process_queue;
    // The read position before the release tells skip_stale which events the span itself just
    // released.
    const int32_t before = q->read.load(std::memory_order_relaxed);
    const int released = tq_timeline_event_queue_poll_end(q, n);
    skip_stale(engine, before, released);
    // The state turns idle only after the stale mark has been applied, so the next span opens on a
    // queue with the stale events already gone.
    engine->poll_state.store(kPollIdle, std::memory_order_release);
    return released;
}

// The readable event index of the open span; nullptr outside it.
tq_timeline_event *readable_event(tembric_engine *engine, int index)
{
    // Events are reachable only between poll_begin and poll_end; a negative index or a closed span
    // gives nullptr.
    if (!engine || index < 0 || engine->poll_state.load(std::memory_order_acquire) != kPollOpen)
        return nullptr;
    return tq_timeline_event_queue_peek_ptr(&engine->process_queue, index);
}

// Encodes the bytes as one OSC event at time, pushes it to the engine's input queue and commits
// it; size on success, TQ_TIMELINE_ERR_FULL with a warning when the queue has no room, or the
// codec's negative status when the bytes are not a valid message.
int push_to_engine(tembric_engine *engine, int64_t time, const char *data, int size)
{
    tq_timeline_event_queue *q = &engine->input_queue;
    if (tq_timeline_event_queue_push_begin(q) <= 0) {
        TQ_LOG_WARNING("Tembric input queue full.");
        return TQ_TIMELINE_ERR_FULL;
    }
    tq_timeline_event ev;
    const int r = tq_timeline_event_init_osc(&ev, time, 0, reinterpret_cast<const uint8_t *>(data), (uint32_t)size);
    if (r < 0) {
        TQ_LOG_INFO("Invalid OSC event: %s (%d)", tq_timeline_string_err(r), r);
        return r;
    }
    tq_timeline_event_queue_push(q, 0, 1, &ev);
    tq_timeline_event_queue_push_end(q, 1);
    tq_timeline_event_deinit(&ev);
    return size;
}

// The component a parameter function acts on: the engine's for a negative id, else the
// track's; nullptr with *status set when there is none.
tq_timeline_component *component_of(tembric_engine *engine, int id, int *status)
{
    // A missing engine is an invalid value; a missing track is not found.
    if (!engine) {
        *status = TQ_TIMELINE_ERR_INVALID_VALUE;
        return nullptr;
    }
    // Any negative id, -1 say, selects the engine itself.
    if (id < 0)
        return &engine->component;
    // A stale id whose slot now holds a newer track finds nothing, so a parameter call never
    // reaches a replaced track.
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track) {
        *status = TQ_TIMELINE_ERR_NOT_FOUND;
        return nullptr;
    }
    return &track->component;
}

// Runs a component function on the component that id selects; the selection's status when
// there is none.
template <typename... Params, typename... Args>
int forward(tembric_engine *engine, int id, int (*fn)(tq_timeline_component *, Params...), Args... args)
{
    // Params come from fn's signature and args are converted to them; status keeps 0 unless
    // component_of fails.
    int status = 0;
    tq_timeline_component *c = component_of(engine, id, &status);
    return c ? fn(c, args...) : status;
}

} // namespace

// ---- Events in ------------------------------------------------------------------------------

int tembric_event_push(tembric_engine *engine, int id, int64_t time, const char *data, int size)
{
    // A null data pointer or a negative size is refused before any queue is touched.
    if (!engine || !data || size < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // No bytes make no message; the payload codec would take them as an empty payload.
    if (size == 0) {
        TQ_LOG_INFO("Invalid OSC event: %s (%d)", tq_timeline_string_err(TQ_TIMELINE_ERR_OSC_SIZE),
                    TQ_TIMELINE_ERR_OSC_SIZE);
        return TQ_TIMELINE_ERR_OSC_SIZE;
    }
    // Negative ids go to the engine's input queue, and that path returns size; a track's own
    // context takes the rest and its status is returned as is.
    if (id < 0)
        return push_to_engine(engine, time, data, size);
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return tq_timeline_context_push_osc(track->context, (uint32_t)size, reinterpret_cast<const uint8_t *>(data), time);
}

// ---- Events out -----------------------------------------------------------------------------

int tembric_event_poll_begin(tembric_engine *engine)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // A refused span reads as 0 events rather than an error, so the host just sees nothing to
    // read.
    if (!open_span(engine))
        return 0;
    return tq_timeline_event_queue_poll_begin(&engine->process_queue);
}

// filter 0 keeps only events not marked as theme, 1 only theme events, any other value both;
// non-OSC events and those without payload give nullptr. size may be null. The bytes belong to the
// queue and stay readable until the span closes.
const char *tembric_event_poll(tembric_engine *engine, int filter, int index, int *size)
{
    const tq_timeline_event *e = readable_event(engine, index);
    if (!e || !e->payload || e->type != TQ_TIMELINE_EVENT_TYPE_OSC)
        return nullptr;
    if ((filter == 0 && e->is_theme) || (filter == 1 && !e->is_theme))
        return nullptr;
    const auto *data = reinterpret_cast<const tq_timeline_osc_data *>(e->payload);
    if (size)
        *size = data->size;
    return reinterpret_cast<const char *>(data->bytes);
}

// The cast is the one the layout checks at the top of the file allow.
const tembric_event *tembric_event_poll_struct(tembric_engine *engine, int index)
{
    const tq_timeline_event *e = readable_event(engine, index);
    if (!e || !e->payload)
        return nullptr;
    return reinterpret_cast<const tembric_event *>(e);
}

// n is the count of events the host is done with; the return is how many were released.
int tembric_event_poll_end(tembric_engine *engine, int n)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    return close_span(engine, n);
}

// One-shot poll: opens a span, copies min(n, readable) events from index 0 and closes it releasing
// that many. With n 10 and 4 readable, 4 are copied and released.
int tembric_engine_events_poll(tembric_engine *engine, int n, tq_timeline_event *out)
{
    if (!engine || !out || n <= 0 || !open_span(engine))
        return 0;
    const int readable = tq_timeline_event_queue_poll_begin(&engine->process_queue);
    const int count = tq_timeline_event_queue_poll(&engine->process_queue, 0, n < readable ? n : readable, out);
    return close_span(engine, count);
}

// ---- Event records --------------------------------------------------------------------------

uint32_t tembric_evstruct_get_type(const tembric_event *event)
{
    // Each getter tolerates a null record: type NONE, times and priority 0, the three indexes -1,
    // is_theme false.
    return event ? event->type : (uint32_t)TQ_TIMELINE_EVENT_TYPE_NONE;
}

int64_t tembric_evstruct_get_offset(const tembric_event *event)
{
    return event ? event->offset : 0;
}

int64_t tembric_evstruct_get_duration(const tembric_event *event)
{
    return event ? event->duration : 0;
}

int32_t tembric_evstruct_get_lane_index(const tembric_event *event)
{
    return event ? event->lane_index : -1;
}

int32_t tembric_evstruct_get_sink_index(const tembric_event *event)
{
    return event ? event->sink_index : -1;
}

int32_t tembric_evstruct_get_output_index(const tembric_event *event)
{
    return event ? event->output_index : -1;
}

int32_t tembric_evstruct_get_priority(const tembric_event *event)
{
    return event ? event->priority : 0;
}

bool tembric_evstruct_get_is_theme(const tembric_event *event)
{
    return event && event->is_theme;
}

// ---- Parameters -----------------------------------------------------------------------------

int tembric_get_num_params(tembric_engine *engine, int id)
{
    return forward(engine, id, tq_timeline_component_get_num_params);
}

int tembric_get_param_type(tembric_engine *engine, int id, int index)
{
    return forward(engine, id, tq_timeline_component_get_param_type, index);
}

// With no component the name is the empty string, not null, so the failure's status is not
// reported.
const char *tembric_get_param_name(tembric_engine *engine, int id, int index)
{
    int status = 0;
    tq_timeline_component *c = component_of(engine, id, &status);
    return c ? tq_timeline_component_get_param_name(c, index) : "";
}

int tembric_find_param(tembric_engine *engine, int id, const char *name)
{
    int status = 0;
    tq_timeline_component *c = component_of(engine, id, &status);
    if (!c)
        return status;
    if (!name)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // The name is measured only up to kParamTextMax bytes, so an unterminated or longer name is
    // passed on as its first 1024 bytes.
    return tq_timeline_component_find_param(c, name, (int)strnlen(name, kParamTextMax));
}

int tembric_get_param_bool(tembric_engine *engine, int id, int index, bool *out)
{
    return forward(engine, id, tq_timeline_component_get_param_bool, index, out);
}

int tembric_set_param_bool(tembric_engine *engine, int id, int index, bool value)
{
    // The setters and the trigger open a host call before the lookup, so every script the change
    // reaches shares one budget; the getters run none and open none.
    const tembric_host_call_ call(engine, __func__);
    return forward(engine, id, tq_timeline_component_set_param_bool, index, value);
}

int tembric_get_param_int(tembric_engine *engine, int id, int index, int64_t *out)
{
    return forward(engine, id, tq_timeline_component_get_param_int, index, out);
}

int tembric_set_param_int(tembric_engine *engine, int id, int index, int64_t value)
{
    const tembric_host_call_ call(engine, __func__);
    return forward(engine, id, tq_timeline_component_set_param_int, index, value);
}

int tembric_get_param_float(tembric_engine *engine, int id, int index, double *out)
{
    return forward(engine, id, tq_timeline_component_get_param_float, index, out);
}

int tembric_set_param_float(tembric_engine *engine, int id, int index, double value)
{
    const tembric_host_call_ call(engine, __func__);
    return forward(engine, id, tq_timeline_component_set_param_float, index, value);
}

int tembric_get_param_string(tembric_engine *engine, int id, int index, char *buffer, int size)
{
    int status = 0;
    tq_timeline_component *c = component_of(engine, id, &status);
    if (!c)
        return status;
    // A null buffer passes through only when size is 0 or less.
    if (!buffer && size > 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    return tq_timeline_component_get_param_string(c, index, buffer, size);
}

int tembric_set_param_string(tembric_engine *engine, int id, int index, const char *text)
{
    const tembric_host_call_ call(engine, __func__);
    int status = 0;
    tq_timeline_component *c = component_of(engine, id, &status);
    if (!c)
        return status;
    if (!text)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // The text is capped at kParamTextMax bytes like the names.
    return tq_timeline_component_set_param_string(c, index, text, (int)strnlen(text, kParamTextMax));
}

int tembric_param_trig(tembric_engine *engine, int id, int index)
{
    const tembric_host_call_ call(engine, __func__);
    return forward(engine, id, tq_timeline_component_param_trig, index);
}

// ---- OSC ------------------------------------------------------------------------------------

int tembric_osc_message_encode(uint8_t *dst, int cap, const char *address, int address_len, const char *tags,
                               int tags_len, const tembric_osc_value *values, int *out_count)
{
    // The values array is passed straight through, relying on the mirror layout checks above.
    return tq_timeline_osc_message_encode(dst, cap, address, address_len, tags, tags_len,
                                          reinterpret_cast<const tq_timeline_osc_value *>(values), out_count);
}

int tembric_osc_message_decode(const uint8_t *msg, int size, const char **out_address, int *out_address_len,
                               const char **out_letters, int *out_count, int max_values, tembric_osc_value *values,
                               int *out_num_values)
{
    // Same cast for the decoded values written back into the host's array.
    return tq_timeline_osc_message_decode(msg, size, out_address, out_address_len, out_letters, out_count, max_values,
                                          reinterpret_cast<tq_timeline_osc_value *>(values), out_num_values);
}
