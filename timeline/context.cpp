#include "timeline/context_internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/tempo_map.h"
#include "foundation/text.h"

namespace {

constexpr int64_t MICRO = 1000000;
constexpr int SEEK_MESSAGE_SIZE = 32;

enum {
    PARAM_TEMPO = 0,
    PARAM_BPM = 1,
    PARAM_CURRENT_BEAT = 2,
};

// How far init got, so that a failure releases exactly what was made.
enum InitStage {
    STAGE_NONE,
    STAGE_PROCESS_MUTEX,
    STAGE_PUSH_MUTEX,
    STAGE_COMPONENT,
    STAGE_IN_HEAP,
    STAGE_IN_QUEUE,
    STAGE_OUT_HEAP,
    STAGE_TRANSPORT_HEAP,
    STAGE_ARRAYS,
    STAGE_LOGIC_PARAMS,
    STAGE_OSC_SERVER,
    STAGE_ALL,
};

tq_timeline_context *context_of(tq_timeline_component *c)
{
    return reinterpret_cast<tq_timeline_context *>(c);
}

void release(tq_timeline_context *context, int stage)
{
    if (stage >= STAGE_ALL) {
        tq_timeline_sink_free(context->transport_sink);
        context->transport_sink = nullptr;
    }
    if (stage >= STAGE_ARRAYS) {
        tq_timeline_array_deinit(&context->lanes, 0);
        tq_timeline_array_deinit(&context->sinks, 0);
    }
    tq_timeline_clock_deinit(&context->clock);
    if (stage >= STAGE_PROCESS_MUTEX)
        tq_timeline_mutex_free(context->process_mutex);
    if (stage >= STAGE_PUSH_MUTEX)
        tq_timeline_mutex_free(context->push_mutex);
    context->process_mutex = nullptr;
    context->push_mutex = nullptr;
    if (stage >= STAGE_IN_HEAP)
        tq_timeline_event_heap_deinit(&context->in_heap);
    if (stage >= STAGE_IN_QUEUE)
        tq_timeline_event_queue_deinit(&context->in_queue);
    if (stage >= STAGE_OUT_HEAP)
        tq_timeline_event_heap_deinit(&context->out_heap);
    if (stage >= STAGE_TRANSPORT_HEAP)
        tq_timeline_event_heap_deinit(&context->transport_heap);
    if (stage >= STAGE_LOGIC_PARAMS)
        tq_timeline_logic_params_deinit(&context->logic_params);
    if (stage >= STAGE_OSC_SERVER)
        tq_timeline_osc_server_deinit(&context->osc_server);
    if (stage >= STAGE_COMPONENT)
        tq_timeline_component_deinit(&context->component);
    free(context->name);
    context->name = nullptr;
    tq_timeline_context_offers_free_(context->offers);
    context->offers = nullptr;
}

int init_component(tq_timeline_context *context)
{
    tq_timeline_component *c = &context->component;
    int r = tq_timeline_component_init(c);
    if (r < 0)
        return r;
    c->kind = TQ_TIMELINE_COMPONENT_KIND_CONTEXT;
    c->id = tq_timeline_context_next_id(context);
    c->ops.get_param_value = tq_timeline_context_get_param_value_;
    c->ops.set_param_value = tq_timeline_context_set_param_value_;
    r = tq_timeline_component_use_const_table(c, tq_timeline_context_param_info_, TQ_TIMELINE_CONTEXT_NUM_PARAMS);
    if (r < 0)
        tq_timeline_component_deinit(c);
    return r;
}

void renumber_lanes(tq_timeline_context *context, int from)
{
    const int n = tq_timeline_array_get_length(&context->lanes);
    for (int k = from < 0 ? 0 : from; k < n; ++k)
        tq_timeline_context_get_lane(context, k)->index = k;
}

void renumber_sinks(tq_timeline_context *context, int from)
{
    const int n = tq_timeline_array_get_length(&context->sinks);
    for (int k = from < 0 ? 0 : from; k < n; ++k)
        tq_timeline_context_get_sink(context, k)->index = k;
}

// Initialises the count lanes at first.. of the lane array; on failure the ones made are
// released again and the error returned.
int init_new_lanes(tq_timeline_context *context, int first, int count)
{
    for (int k = 0; k < count; ++k) {
        tq_timeline_lane *lane = tq_timeline_context_get_lane(context, first + k);
        const int r = tq_timeline_lane_init(lane, context);
        if (r < 0) {
            for (int j = 0; j < k; ++j)
                tq_timeline_lane_deinit(tq_timeline_context_get_lane(context, first + j));
            tq_timeline_array_del(&context->lanes, TQ_TIMELINE_ARRAY_FLAG_NO_FREE, first, count);
            return r;
        }
    }
    return 0;
}

void register_sink(tq_timeline_context *context, tq_timeline_sink *sink)
{
    sink->engine = context->engine;
    sink->track = context->track;
    if (sink->component.id < 0)
        sink->component.id = tq_timeline_context_next_id(context);
}

// Tells the engine where an audio lane's item continues after a jump to lane offset to.
void send_audio_seek(tq_timeline_context *context, tq_timeline_lane *lane, int64_t from, int64_t to)
{
    const tq_timeline_array *tempo_map = nullptr;
    int64_t pre_roll = 0;
    if (context->hooks.get_transport == nullptr ||
        context->hooks.get_transport(context->hooks.user, &tempo_map, &pre_roll) < 0 || tempo_map == nullptr) {
        TQ_LOG_DEBUG("No track to seek audio lane %d: %s (%d)", lane->index,
                     tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND), TQ_TIMELINE_ERR_NOT_FOUND);
        return;
    }
    const double seconds = tq_util_seconds_from_tempo(to, tempo_map);
    const int64_t position = tq_timeline_sat_add_i64(tq_timeline_double_to_i64(seconds * (double)MICRO),
                                                     tq_timeline_sat_mul_i64(2, pre_roll));
    tq_timeline_osc_value values[2];
    memset(values, 0, sizeof(values));
    values[0].i = lane->index;
    values[1].h = position;
    uint8_t buf[SEEK_MESSAGE_SIZE];
    const int size = tq_timeline_osc_message_encode(buf, sizeof buf, "/audio/seek", 11, "ih", 2, values, nullptr);
    if (size < 0) {
        TQ_LOG_ERROR("Could not encode /audio/seek: %s (%d)", tq_timeline_string_err(size), size);
        return;
    }
    tq_timeline_event ev;
    const int r = tq_timeline_event_init_osc(&ev, from, 0, buf, (uint32_t)size);
    if (r < 0) {
        TQ_LOG_ERROR("Could not make /audio/seek event: %s (%d)", tq_timeline_string_err(r), r);
        return;
    }
    ev.is_theme = context->is_theme;
    if (tq_timeline_event_heap_push(&context->out_heap, 1, &ev) < 1)
        TQ_LOG_WARNING("Ignored /audio/seek, out heap is full.");
    tq_timeline_event_deinit(&ev);
}

} // namespace

const tq_timeline_param_info tq_timeline_context_param_info_[TQ_TIMELINE_CONTEXT_NUM_PARAMS] = {
    tq_timeline_param_info_int("tempo", 0, 1200000000, 1000000),
    tq_timeline_param_info_float("bpm", 0.0, 1200.0, 60.0),
    tq_timeline_param_info_int("current_beat", 0, INT64_MAX, 0),
};

// ---- Construction --------------------------------------------------------------------------

namespace {

// Faults of the stages are reported under the name of init, which they are part of.
#define TQ_INIT_LOG(level, fmt, ...) \
    tq_timeline_logger_##level(&TQ_DEFAULT_LOG, "tq_timeline_context_init", __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// The event queues: in heap, in queue, out heap and transport heap. *stage says how far it got.
int init_queues(tq_timeline_context *context, int *stage)
{
    int r = tq_timeline_event_heap_init(&context->in_heap, TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY);
    if (r < 0) {
        TQ_INIT_LOG(error, "Could not initialize in heap. %s (%d)", tq_timeline_string_err(r), r);
        return r;
    }
    *stage = STAGE_IN_HEAP;
    r = tq_timeline_event_queue_init(&context->in_queue, TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY);
    if (r < 0) {
        TQ_INIT_LOG(error, "Could not initialize in queue. %s (%d)", tq_timeline_string_err(r), r);
        return r;
    }
    *stage = STAGE_IN_QUEUE;
    r = tq_timeline_event_heap_init(&context->out_heap, TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY);
    if (r < 0) {
        TQ_INIT_LOG(error, "Could not initialize out heap. %s (%d)", tq_timeline_string_err(r), r);
        return r;
    }
    *stage = STAGE_OUT_HEAP;
    r = tq_timeline_event_heap_init(&context->transport_heap, TQ_TIMELINE_CONTEXT_QUEUE_CAPACITY);
    if (r < 0) {
        TQ_INIT_LOG(error, "Could not initialize out heap. %s (%d)", tq_timeline_string_err(r), r);
        return r;
    }
    *stage = STAGE_TRANSPORT_HEAP;
    return 0;
}

// The lane and sink arrays, the logic parameters, the clock, the OSC server and the transport
// sink. *stage says how far it got.
int init_parts(tq_timeline_context *context, int *stage)
{
    int r = tq_timeline_array_init(&context->lanes, sizeof(tq_timeline_lane), tq_timeline_context_lane_copy_,
                                   tq_timeline_context_lane_deinit_, context);
    if (r < 0)
        return r;
    r = tq_timeline_array_init(&context->sinks, sizeof(tq_timeline_sink *), nullptr, tq_timeline_context_sink_deinit_,
                               context);
    if (r < 0)
        return r;
    *stage = STAGE_ARRAYS;

    r = tq_timeline_logic_params_init(&context->logic_params);
    if (r < 0)
        return r;
    *stage = STAGE_LOGIC_PARAMS;
    tq_timeline_clock_init(&context->clock);
    tq_timeline_clock_set_tempo(&context->clock, MICRO);
    r = tq_timeline_osc_server_init(&context->osc_server, "context_osc_server", TQ_TIMELINE_CONTEXT_NUM_OSC_HANDLERS,
                                    TQ_TIMELINE_OSC_HANDLERS, context);
    if (r < 0)
        return r;
    *stage = STAGE_OSC_SERVER;
    context->transport_sink = tq_timeline_output_sink_new(&context->clock);
    return context->transport_sink == nullptr ? TQ_TIMELINE_ERR_OUT_OF_MEMORY : 0;
}

} // namespace

int tq_timeline_context_init(tq_timeline_context *context)
{
    memset(static_cast<void *>(context), 0, sizeof(*context));
    context->process_mutex = tq_timeline_mutex_new();
    context->events_enabled = 1;
    context->audio_enabled = 1;
    context->requested_tempo = MICRO;
    context->status = TQ_TIMELINE_TRACK_STATUS_PLAYING;
    if (context->process_mutex == nullptr) {
        TQ_LOG_ERROR("Could not initialize mutex.");
        return TQ_TIMELINE_ERR_GENERIC;
    }
    int stage = STAGE_PROCESS_MUTEX;
    context->push_mutex = tq_timeline_mutex_new();
    if (context->push_mutex == nullptr) {
        TQ_LOG_ERROR("Could not initialize push mutex.");
        release(context, stage);
        return TQ_TIMELINE_ERR_GENERIC;
    }
    stage = STAGE_PUSH_MUTEX;
    int r = init_component(context);
    if (r >= 0) {
        stage = STAGE_COMPONENT;
        r = init_queues(context, &stage);
    }
    if (r >= 0)
        r = init_parts(context, &stage);
    if (r < 0)
        release(context, stage);
    return r < 0 ? r : 0;
}

tq_timeline_context *tq_timeline_context_new(void)
{
    tq_timeline_context *context = static_cast<tq_timeline_context *>(calloc(1, sizeof(tq_timeline_context)));
    if (context == nullptr) {
        TQ_LOG_CRITICAL("Error context new: %s (%d)", tq_timeline_string_err(TQ_TIMELINE_ERR_OUT_OF_MEMORY),
                        TQ_TIMELINE_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const int r = tq_timeline_context_init(context);
    if (r < 0) {
        TQ_LOG_CRITICAL("Error context new: %s (%d)", tq_timeline_string_err(r), r);
        free(context);
        return nullptr;
    }
    return context;
}

void tq_timeline_context_deinit(tq_timeline_context *context)
{
    release(context, STAGE_ALL);
}

void tq_timeline_context_free(tq_timeline_context *context)
{
    if (context == nullptr)
        return;
    tq_timeline_context_deinit(context);
    free(context);
}

int64_t tq_timeline_context_next_id(tq_timeline_context *context)
{
    const int64_t id = context->next_id;
    context->next_id = id == INT64_MAX ? 0 : id + 1;
    return id;
}

// ---- Parameters ----------------------------------------------------------------------------

int tq_timeline_context_get_param_value_(tq_timeline_component *c, int i, void *value, int size)
{
    tq_timeline_context *context = context_of(c);
    if (i < 0 || i >= TQ_TIMELINE_CONTEXT_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (i == PARAM_BPM)
        return tq_timeline_param_put_f64(value, size, tq_timeline_clock_get_tempo_bpm(&context->clock));
    return tq_timeline_param_put_i64(value, size, i == PARAM_TEMPO ? context->clock.tempo : context->clock.beat_start);
}

int tq_timeline_context_set_param_value_(tq_timeline_component *c, int i, const void *value, int size)
{
    tq_timeline_context *context = context_of(c);
    if (i < 0 || i >= TQ_TIMELINE_CONTEXT_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (i == PARAM_CURRENT_BEAT)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    if (i == PARAM_BPM) {
        double bpm;
        if (tq_timeline_param_get_f64(value, size, &bpm) < 0)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        // A tempo that is no number would silently become 0 and stop the clock.
        if (std::isnan(bpm))
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        context->requested_tempo = tq_timeline_double_to_i64(bpm / 60.0 * (double)MICRO);
        return 0;
    }
    int64_t v;
    if (tq_timeline_param_get_i64(value, size, &v) < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    context->requested_tempo = v;
    return 0;
}

tq_timeline_clock *tq_timeline_context_get_clock(tq_timeline_context *context)
{
    return &context->clock;
}

int64_t tq_timeline_context_get_current_beat(const tq_timeline_context *context)
{
    return context->clock.beat_start;
}

uint32_t tq_timeline_context_get_status(const tq_timeline_context *context)
{
    return context->status;
}

const char *tq_timeline_context_get_name(const tq_timeline_context *context)
{
    return context->name ? context->name : "";
}

int tq_timeline_context_set_name(tq_timeline_context *context, const char *name)
{
    free(context->name);
    context->name = nullptr;
    // The empty name reads back as "" without a copy (the string helper has none to give).
    if (name == nullptr || name[0] == '\0')
        return 0;
    context->name = tq_timeline_string_dup(name);
    return context->name ? 0 : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
}

// ---- Lanes ---------------------------------------------------------------------------------

int tq_timeline_context_get_num_lanes(const tq_timeline_context *context)
{
    return tq_timeline_array_get_length(&context->lanes);
}

int tq_timeline_context_append_lanes(tq_timeline_context *context, int n)
{
    if (n <= 0)
        return 0;
    const int first = tq_timeline_array_get_length(&context->lanes);
    int r = tq_timeline_array_append_mem(&context->lanes, n, nullptr);
    if (r < 0)
        return r;
    r = init_new_lanes(context, first, n);
    if (r < 0)
        return r;
    renumber_lanes(context, first);
    return n;
}

int tq_timeline_context_insert_lanes(tq_timeline_context *context, int at, int n)
{
    if (n <= 0)
        return 0;
    const int len = tq_timeline_array_get_length(&context->lanes);
    const int64_t pos = at < 0 ? (int64_t)at + len : at;
    int r = tq_timeline_array_insert_mem(&context->lanes, at, n, nullptr);
    if (r < 0)
        return r;
    r = init_new_lanes(context, (int)pos, n);
    if (r < 0)
        return r;
    renumber_lanes(context, (int)pos);
    return n;
}

int tq_timeline_context_remove_lanes(tq_timeline_context *context, int at, int n)
{
    const int len = tq_timeline_array_get_length(&context->lanes);
    const int64_t pos = at < 0 ? (int64_t)at + len : at;
    const int r = tq_timeline_array_del(&context->lanes, 0, at, n);
    if (r > 0)
        renumber_lanes(context, (int)pos);
    return r;
}

tq_timeline_lane *tq_timeline_context_get_lane(const tq_timeline_context *context, int i)
{
    return static_cast<tq_timeline_lane *>(tq_timeline_array_get_ptr(&context->lanes, i));
}

int64_t tq_timeline_context_get_lane_id(const tq_timeline_context *context, int i)
{
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(context, i);
    return lane ? tq_timeline_lane_get_id(lane) : -1;
}

const char *tq_timeline_context_get_lane_name(const tq_timeline_context *context, int i)
{
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(context, i);
    return lane ? tq_timeline_lane_get_name(lane) : nullptr;
}

int tq_timeline_context_set_lane_name(tq_timeline_context *context, int i, const char *name)
{
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, i);
    return lane ? tq_timeline_lane_set_name(lane, name) : -1;
}

int tq_timeline_context_lane_copy_(void *dst, const void *src, void *user)
{
    (void)user;
    return tq_timeline_lane_init_copy(static_cast<tq_timeline_lane *>(dst), static_cast<const tq_timeline_lane *>(src));
}

void tq_timeline_context_lane_deinit_(void *lane, void *user)
{
    (void)user;
    tq_timeline_lane_deinit(static_cast<tq_timeline_lane *>(lane));
}

// ---- Sinks ---------------------------------------------------------------------------------

int tq_timeline_context_get_num_sinks(const tq_timeline_context *context)
{
    return tq_timeline_array_get_length(&context->sinks);
}

tq_timeline_sink *tq_timeline_context_get_sink(const tq_timeline_context *context, int i)
{
    tq_timeline_sink **p = static_cast<tq_timeline_sink **>(tq_timeline_array_get_ptr(&context->sinks, i));
    return p ? *p : nullptr;
}

const char *tq_timeline_context_get_sink_type(const tq_timeline_context *context, int i)
{
    return tq_timeline_sink_get_type(tq_timeline_context_get_sink(context, i));
}

int tq_timeline_context_append_sink(tq_timeline_context *context, tq_timeline_sink *sink)
{
    int r = sink ? tq_timeline_array_append(&context->sinks, 0, 1, &sink) : TQ_TIMELINE_ERR_GENERIC;
    if (r == 0)
        r = TQ_TIMELINE_ERR_BUG;
    if (r < 0) {
        TQ_LOG_ERROR("Append sinks failed: %s (%d)", tq_timeline_string_err(r), r);
        return r;
    }
    sink->index = tq_timeline_array_get_length(&context->sinks) - 1;
    register_sink(context, sink);
    return 1;
}

int tq_timeline_context_insert_sink(tq_timeline_context *context, int at, tq_timeline_sink *sink)
{
    const int len = tq_timeline_array_get_length(&context->sinks);
    const int64_t pos = at < 0 ? (int64_t)at + len : at;
    int r = sink ? tq_timeline_array_insert(&context->sinks, 0, at, 1, &sink) : TQ_TIMELINE_ERR_GENERIC;
    if (r == 0)
        r = TQ_TIMELINE_ERR_BUG;
    if (r < 0) {
        TQ_LOG_ERROR("Insert sinks failed: %s (%d)", tq_timeline_string_err(r), r);
        return r;
    }
    register_sink(context, sink);
    renumber_sinks(context, (int)pos);
    return 1;
}

int tq_timeline_context_remove_sink(tq_timeline_context *context, int i)
{
    tq_timeline_sink *sink = tq_timeline_context_get_sink(context, i);
    if (sink == nullptr)
        return 0;
    const int num_lanes = tq_timeline_context_get_num_lanes(context);
    for (int l = 0; l < num_lanes; ++l) {
        tq_timeline_lane *lane = tq_timeline_context_get_lane(context, l);
        for (int p = tq_timeline_lane_get_num_sinks(lane) - 1; p >= 0; --p) {
            if (tq_timeline_lane_get_sink(lane, p) != sink)
                continue;
            const int r = tq_timeline_lane_disconnect_sink(lane, p);
            if (r < 0) {
                TQ_LOG_ERROR("Error disconnecting sink: %s (%d)", tq_timeline_string_err(r), r);
                return r;
            }
        }
    }
    const int r = tq_timeline_array_del(&context->sinks, 0, i, 1);
    renumber_sinks(context, i);
    return r;
}

int tq_timeline_context_connect_sink(tq_timeline_context *context, int lane, int sink)
{
    tq_timeline_lane *l = tq_timeline_context_get_lane(context, lane);
    tq_timeline_sink *s = tq_timeline_context_get_sink(context, sink);
    if (l == nullptr || s == nullptr)
        return -1;
    return tq_timeline_lane_connect_sink(l, s);
}

int tq_timeline_context_disconnect_sink(tq_timeline_context *context, int lane, int sink)
{
    tq_timeline_lane *l = tq_timeline_context_get_lane(context, lane);
    tq_timeline_sink *s = tq_timeline_context_get_sink(context, sink);
    if (l == nullptr || s == nullptr)
        return -1;
    const int n = tq_timeline_lane_get_num_sinks(l);
    for (int p = 0; p < n; ++p)
        if (tq_timeline_lane_get_sink(l, p) == s)
            return tq_timeline_lane_disconnect_sink(l, p);
    return 0;
}

int tq_timeline_context_get_num_connected_sinks(const tq_timeline_context *context, int lane)
{
    const tq_timeline_lane *l = tq_timeline_context_get_lane(context, lane);
    return l ? tq_timeline_lane_get_num_sinks(l) : 0;
}

int tq_timeline_context_get_connected_sink_index(const tq_timeline_context *context, int lane, int position)
{
    const tq_timeline_lane *l = tq_timeline_context_get_lane(context, lane);
    const tq_timeline_sink *s = l ? tq_timeline_lane_get_sink(l, position) : nullptr;
    return s ? s->index : -1;
}

void tq_timeline_context_sink_deinit_(void *entry, void *user)
{
    (void)user;
    tq_timeline_sink_free(*static_cast<tq_timeline_sink **>(entry));
}

// ---- Events in -----------------------------------------------------------------------------

int tq_timeline_context_push(tq_timeline_context *context, int n, const tq_timeline_event *events)
{
    if (n <= 0 || events == nullptr)
        return 0;
    if (tq_timeline_mutex_lock(context->push_mutex) < 0)
        return TQ_TIMELINE_ERR_GENERIC;
    const int room = tq_timeline_event_queue_push_begin(&context->in_queue);
    const int attempt = n < room ? n : room;
    int count = 0;
    for (int k = 0; k < attempt; ++k) {
        tq_timeline_event copy;
        int r = tq_timeline_event_init_copy(&copy, &events[k]);
        if (r < 0) {
            TQ_LOG_ERROR("Failed to copy event: %s (%d)", tq_timeline_string_err(r), r);
            continue;
        }
        r = tq_timeline_event_queue_push(&context->in_queue, count, 1, &copy);
        tq_timeline_event_deinit(&copy);
        if (r <= 0) {
            const int code = r < 0 ? r : TQ_TIMELINE_ERR_FULL;
            TQ_LOG_ERROR("Failed to push event to in queue: %s (%d)", tq_timeline_string_err(code), code);
            continue;
        }
        ++count;
    }
    tq_timeline_event_queue_push_end(&context->in_queue, count);
    tq_timeline_mutex_unlock(context->push_mutex);
    return count;
}

int tq_timeline_context_push_osc(tq_timeline_context *context, uint32_t size, const uint8_t *bytes, int64_t offset)
{
    tq_timeline_event ev;
    const int r = tq_timeline_event_init_osc(&ev, offset, 0, bytes, size);
    if (r < 0)
        return r;
    ev.priority = -100;
    const int queued = tq_timeline_context_push(context, 1, &ev);
    tq_timeline_event_deinit(&ev);
    if (queued < 0)
        return queued;
    return queued == 0 ? TQ_TIMELINE_ERR_FULL : r;
}

// ---- Play control --------------------------------------------------------------------------

void tq_timeline_context_start(tq_timeline_context *context, int64_t now)
{
    context->status = TQ_TIMELINE_TRACK_STATUS_PLAYING;
    tq_timeline_clock_start(&context->clock, now);
    const int n = tq_timeline_context_get_num_lanes(context);
    for (int k = 0; k < n; ++k) {
        tq_timeline_lane *lane = tq_timeline_context_get_lane(context, k);
        if (lane->sequence)
            lane->sequence->cursor = 0;
        lane->clock = context->clock;
        lane->last_region = nullptr;
        lane->applied_region = nullptr;
        tq_timeline_lane_set_theme_key(lane, nullptr);
        lane->jumped = 0;
        lane->refresh = 1;
        lane->jump_base = 0;
    }
}

void tq_timeline_context_stop(tq_timeline_context *context)
{
    context->status = TQ_TIMELINE_TRACK_STATUS_STOPPED;
}

int tq_timeline_context_lane_jump(tq_timeline_context *context, int lane, int64_t from, int64_t to)
{
    tq_timeline_lane *l = tq_timeline_context_get_lane(context, lane);
    if (l == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    tq_timeline_lane_jump_(context, l, from, to, false, false);
    return 0;
}

namespace {

// Where a regions lane goes on after a jump: going down from c (the first event at or after
// start), the latest event down to index 1 that overlaps [start, end), else 0, so that the
// region covering the new position plays again. Below c every event starts before start, so
// overlapping means covering start: the sequence's region lookup finds that one without
// walking every event in between, which a lane of many short events would make long.
int jump_region(const tq_timeline_event_sequence *seq, int c, int64_t start, int64_t end)
{
    const tq_timeline_event *e = &seq->events[c];
    if (e->offset < end && tq_timeline_sat_add_i64(e->offset, e->duration) > start)
        return c;
    const int covering = tq_timeline_event_sequence_find_region(seq, 0, c, start);
    return covering > 0 ? covering : 0;
}

} // namespace

void tq_timeline_lane_jump_(tq_timeline_context *context, tq_timeline_lane *lane, int64_t from, int64_t to,
                            bool relative, bool force)
{
    if (!force && lane->jumped) {
        TQ_LOG_DEBUG(
            "Ignored jump on lane index %d (only one jump per cycle is allowed). to_offset=%lld "
            "from_offset=%lld",
            lane->index, (long long)to, (long long)from);
        return;
    }
    if (force) {
        if (context->forced_jumps >= TQ_TIMELINE_CONTEXT_MAX_FORCED_JUMPS) {
            TQ_LOG_WARNING(
                "Ignored forced jump on lane index %d (%d forced jumps in this cycle). to_offset=%lld "
                "from_offset=%lld",
                lane->index, (int)context->forced_jumps, (long long)to, (long long)from);
            return;
        }
        ++context->forced_jumps;
    }
    lane->jumped = 1;
    int64_t late = tq_timeline_sat_sub_i64(from, context->clock.beat_start);
    if (late < 0)
        late = 0;
    lane->jump_base = from;

    tq_timeline_clock *clock = &lane->clock;
    clock->beat_start = relative ? tq_timeline_sat_add_i64(to, late) : to;
    // A stopped lane's clock is not advanced by the steps, so its delta is stale (0 for a lane
    // that never played): it takes the context's window, so that a lane a jump starts (a
    // stinger) plays from the jump's offset in this window, not from the next one.
    const int64_t window =
        lane->status == TQ_TIMELINE_LANE_STATUS_STOPPED ? context->clock.beat_delta : clock->beat_delta;
    int64_t delta = tq_timeline_sat_sub_i64(window, late);
    clock->beat_delta = delta > 0 ? delta : 0;
    clock->beat_end = tq_timeline_sat_add_i64(clock->beat_start, clock->beat_delta);
    clock->time_start = tq_timeline_get_time_from_beats(clock->beat_start, clock->tempo);
    clock->time_delta = tq_timeline_get_time_from_beats(clock->beat_delta, clock->tempo);
    clock->time_end = tq_timeline_sat_add_i64(clock->time_start, clock->time_delta);

    tq_timeline_event_sequence *seq = lane->sequence;
    int c = seq ? tq_timeline_event_sequence_search(seq, clock->beat_start) : -1;
    if ((lane->flags & TQ_TIMELINE_LANE_FLAG_REGIONS) != 0 && c > 0) {
        c = jump_region(seq, c, clock->beat_start, clock->beat_end);
    } else if ((lane->flags & TQ_TIMELINE_LANE_FLAG_AUDIO) != 0) {
        send_audio_seek(context, lane, from, to);
    }
    if (seq)
        seq->cursor = c;
    lane->last_region = nullptr;
}
