#include "timeline/sink.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "foundation/status.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"

const char *const TQ_TIMELINE_SINK_TYPE_OUTPUT_ = "output";

namespace {

// Bytes of the "hii" values: a 64-bit offset and two 32-bit indexes.
constexpr int INFO_VALUES_SIZE = 16;

void put_be64(uint8_t *dst, uint64_t v)
{
    for (int k = 7; k >= 0; --k) {
        dst[k] = (uint8_t)(v & 0xff);
        v >>= 8;
    }
}

void put_be32(uint8_t *dst, uint32_t v)
{
    for (int k = 3; k >= 0; --k) {
        dst[k] = (uint8_t)(v & 0xff);
        v >>= 8;
    }
}

// Gives the event a payload of its own before it is rewritten: the payload may still be
// held by a queue slot another thread releases, or by a second sink's event.
int make_payload_private(tq_timeline_event *event)
{
    if (tq_timeline_refcounted_get_refcount(event->payload) <= 1)
        return 0;
    tq_timeline_refcounted *copy = nullptr;
    const int r = tq_timeline_refcounted_copy(&copy, event->payload);
    if (r < 0)
        return r;
    if (copy == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_timeline_refcounted_decref(event->payload);
    event->payload = copy;
    return 0;
}

// Puts (offset, sink index, lane index) at the start of the values of an OSC event.
void stamp_osc_info(tq_timeline_event *event, int32_t sink_index)
{
    if (event->payload == nullptr)
        return;
    tq_timeline_osc_data *data = reinterpret_cast<tq_timeline_osc_data *>(event->payload);
    // A payload's head was read when it was made (a message too short to hold one has no
    // place for the prefix either).
    if (data->bytes == nullptr || data->size < 8 || data->typetag_offset < 4 || data->values_offset > data->size)
        return;
    const int r = make_payload_private(event);
    if (r < 0) {
        TQ_LOG_CRITICAL("Could not insert OSC info: %s (%d)", tq_timeline_string_err(r), r);
        return;
    }
    data = reinterpret_cast<tq_timeline_osc_data *>(event->payload);
    // The letters end within the message, so the look stops at their end.
    const char *letters = reinterpret_cast<const char *>(data->bytes) + data->typetag_offset + 1;
    const int head = data->values_offset;
    if (letters[0] == 'h' && letters[1] == 'i' && letters[2] == 'i' && (int64_t)head + INFO_VALUES_SIZE <= data->size) {
        uint8_t *v = data->bytes + head;
        put_be64(v, (uint64_t)event->offset);
        put_be32(v + 8, (uint32_t)sink_index);
        put_be32(v + 12, (uint32_t)event->lane_index);
        return;
    }
    const int ins = tq_timeline_osc_data_insert_info(data, event->offset, sink_index, event->lane_index);
    if (ins < 0)
        TQ_LOG_CRITICAL("Could not insert OSC info: %s (%d)", tq_timeline_string_err(ins), ins);
}

tq_timeline_output_sink *as_output(tq_timeline_sink *sink)
{
    return reinterpret_cast<tq_timeline_output_sink *>(sink);
}

} // namespace

// ---- Base ----------------------------------------------------------------------------------

int tq_timeline_sink_init(tq_timeline_sink *sink, tq_timeline_clock *clock)
{
    memset(sink, 0, sizeof(*sink));
    const int r = tq_timeline_component_init(&sink->component);
    if (r < 0)
        return r;
    sink->component.kind = TQ_TIMELINE_COMPONENT_KIND_SINK;
    sink->ops.free = tq_timeline_sink_free_;
    sink->clock = clock;
    sink->index = -1;
    return 0;
}

void tq_timeline_sink_deinit(tq_timeline_sink *sink)
{
    tq_timeline_component_deinit(&sink->component);
}

void tq_timeline_sink_free_(tq_timeline_sink *sink)
{
    tq_timeline_sink_deinit(sink);
    free(sink);
}

void tq_timeline_sink_free(tq_timeline_sink *sink)
{
    if (sink && sink->ops.free)
        sink->ops.free(sink);
}

int tq_timeline_sink_process(tq_timeline_sink *sink)
{
    return sink && sink->ops.process ? sink->ops.process(sink) : 0;
}

int tq_timeline_sink_push(tq_timeline_sink *sink, int n, const tq_timeline_event *events)
{
    if (sink == nullptr || sink->ops.push == nullptr)
        return 0;
    ++sink->pushing;
    const int r = sink->ops.push(sink, n, events);
    --sink->pushing;
    return r;
}

int tq_timeline_sink_ready(tq_timeline_sink *sink, int track_id)
{
    return sink && sink->ops.ready ? sink->ops.ready(sink, track_id) : 0;
}

int tq_timeline_sink_reset(tq_timeline_sink *sink)
{
    return sink && sink->ops.reset ? sink->ops.reset(sink) : 0;
}

int tq_timeline_sink_poll(tq_timeline_sink *sink, int max, tq_timeline_event *out)
{
    if (sink == nullptr || sink->ops.poll == nullptr)
        return 0;
    const int n = sink->ops.poll(sink, max, out);
    if (out == nullptr)
        return 0;
    if (n <= 0)
        return n;
    for (int k = 0; k < n; ++k) {
        tq_timeline_event *e = &out[k];
        e->sink_index = sink->index;
        e->is_theme = sink->is_theme;
        if (e->type == TQ_TIMELINE_EVENT_TYPE_OSC)
            stamp_osc_info(e, sink->index);
    }
    return n;
}

const char *tq_timeline_sink_get_type(const tq_timeline_sink *sink)
{
    return sink && sink->type ? sink->type : "";
}

int32_t tq_timeline_sink_get_output_index(const tq_timeline_sink *sink)
{
    return sink->output_index;
}

void tq_timeline_sink_set_output_index(tq_timeline_sink *sink, int32_t output_index)
{
    sink->output_index = output_index;
}

// ---- Output sink ---------------------------------------------------------------------------

int tq_timeline_output_sink_init(tq_timeline_output_sink *sink, tq_timeline_clock *clock)
{
    memset(sink, 0, sizeof(*sink));
    int r = tq_timeline_sink_init(&sink->base, clock);
    if (r < 0)
        return r;
    r = tq_timeline_event_heap_init(&sink->heap, TQ_TIMELINE_OUTPUT_SINK_CAPACITY);
    if (r < 0) {
        tq_timeline_sink_deinit(&sink->base);
        return r;
    }
    sink->base.type = TQ_TIMELINE_SINK_TYPE_OUTPUT_;
    sink->base.ops.free = tq_timeline_output_sink_free_;
    sink->base.ops.process = tq_timeline_output_sink_process_;
    sink->base.ops.push = tq_timeline_output_sink_push_;
    sink->base.ops.poll = tq_timeline_output_sink_poll_;
    return 0;
}

tq_timeline_sink *tq_timeline_output_sink_new(tq_timeline_clock *clock)
{
    tq_timeline_output_sink *sink = static_cast<tq_timeline_output_sink *>(calloc(1, sizeof(tq_timeline_output_sink)));
    if (sink == nullptr)
        return nullptr;
    if (tq_timeline_output_sink_init(sink, clock) < 0) {
        free(sink);
        return nullptr;
    }
    return &sink->base;
}

int tq_timeline_output_sink_deinit(tq_timeline_output_sink *sink)
{
    tq_timeline_event_heap_pop(&sink->heap, tq_timeline_event_heap_get_num_events(&sink->heap), nullptr);
    tq_timeline_event_heap_deinit(&sink->heap);
    tq_timeline_sink_deinit(&sink->base);
    return 0;
}

void tq_timeline_output_sink_free_(tq_timeline_sink *sink)
{
    tq_timeline_output_sink_deinit(as_output(sink));
    free(sink);
}

int tq_timeline_output_sink_process_(tq_timeline_sink *sink)
{
    (void)sink;
    return 0;
}

int tq_timeline_output_sink_push_(tq_timeline_sink *sink, int n, const tq_timeline_event *events)
{
    if (n <= 0 || events == nullptr)
        return 0;
    tq_timeline_output_sink *out = as_output(sink);
    int taken = 0;
    for (int k = 0; k < n; ++k) {
        if (events[k].lane_index < 0 && sink->index >= 0)
            continue;
        // A full heap drops the event; the caller still sees it taken, as the sink owns the
        // decision of what to keep.
        tq_timeline_event_heap_push(&out->heap, 1, &events[k]);
        ++taken;
    }
    return taken;
}

int tq_timeline_output_sink_poll_(tq_timeline_sink *sink, int max, tq_timeline_event *out)
{
    if (max <= 0)
        return 0;
    return tq_timeline_event_heap_pop(&as_output(sink)->heap, max, out);
}
