// The track's 17 parameters, its metadata as JSON, and its status: start, pause, resume and
// stop with the notices a stop sends to the sinks, the renderer and the host.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/tempo_map.h"
#include "timeline/lane.h"
#include "timeline/osc_dispatch.h"
#include "timeline/sink.h"

#define I64_MAX_ INT64_MAX
#define I32_MAX_ INT32_MAX

const tq_timeline_param_info tq_timeline_track_param_info_[TQ_TIMELINE_TRACK_NUM_PARAMS] = {
    tq_timeline_param_info_int("status", 0, 2, 0),
    tq_timeline_param_info_bool("events_enabled", false),
    tq_timeline_param_info_bool("audio_enabled", true),
    tq_timeline_param_info_int("current_beat", 0, I64_MAX_, 0),
    tq_timeline_param_info_int("current_time", 0, I64_MAX_, 0),
    tq_timeline_param_info_int("tempo", 1, I64_MAX_, 0),
    tq_timeline_param_info_float("bpm", 1.0, 39000.0, 0.0),
    tq_timeline_param_info_int("audio_delay", 0, 2000000, 0),
    tq_timeline_param_info_int("resample_quality", 0, 2, 0),
    tq_timeline_param_info_string("name", 0, 511),
    tq_timeline_param_info_int("pre_roll", 0, I32_MAX_, 0),
    tq_timeline_param_info_string("metadata", 0, 0),
    tq_timeline_param_info_bool("disk_streaming", false),
    tq_timeline_param_info_string("asset_base_path", 0, 0),
    tq_timeline_param_info_int("duration", 0, I32_MAX_, 0),
    tq_timeline_param_info_int("num_parts", 0, I32_MAX_, 0),
    tq_timeline_param_info_int("num_bars", 0, I32_MAX_, 0),
};

namespace {

constexpr int kNoticeSize = 64;

tq_timeline_track *track_of(tq_timeline_component *c)
{
    return reinterpret_cast<tq_timeline_track *>(c);
}


// Texts travel as their characters (the component layer adds the terminator): as many as
// fit, and a NUL after them when there is room. Without a buffer, the text's length.
int put_text(void *buf, int size, const char *text)
{
    const size_t len = text ? strlen(text) : 0;
    if (!buf || size <= 0)
        return (int)(len > INT32_MAX ? INT32_MAX : len);
    const size_t n = len < (size_t)size ? len : (size_t)size;
    if (n > 0)
        memcpy(buf, text, n);
    if (n < (size_t)size)
        static_cast<char *>(buf)[n] = 0;
    return (int)n;
}

// ---- Metadata ------------------------------------------------------------------------------

double mean_bpm(const tq_timeline_track_model *model)
{
    const int n = tq_timeline_array_get_length(&model->tempi);
    double sum = 0.0;
    for (int k = 0; k < n; ++k)
        sum +=
            (double)static_cast<const tq_timeline_track_object *>(tq_timeline_array_get_ptr(&model->tempi, k))->value /
            1000000.0;
    return sum / (double)n * 60.0; // 0/0 without entries: not a number, printed as null
}

cJSON *number_or_null(double v)
{
    return std::isfinite(v) ? cJSON_CreateNumber(v) : cJSON_CreateNull();
}

cJSON *text_or_null(const char *s)
{
    return s ? cJSON_CreateString(s) : cJSON_CreateNull();
}

// Prints the metadata object; nullptr when memory runs out.
char *print_metadata(const tq_timeline_track *track)
{
    const tq_timeline_track_model *model = track->model;
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return nullptr;
    const char *title = model->title ? model->title : (model->name[0] ? model->name : nullptr);
    const int64_t duration = tq_timeline_track_model_get_track_duration(model);
    cJSON_AddItemToObject(root, "title", text_or_null(title));
    cJSON_AddItemToObject(root, "artists", text_or_null(model->artists));
    cJSON_AddItemToObject(root, "duration", cJSON_CreateNumber((double)duration));
    cJSON_AddItemToObject(root, "time", number_or_null(tq_util_seconds_from_tempo(duration, &model->tempi)));
    cJSON_AddItemToObject(root, "bpm", number_or_null(mean_bpm(model)));
    const cJSON *doc = tq_timeline_track_model_document(track->model);
    cJSON *deep = doc ? cJSON_GetObjectItemCaseSensitive(doc, "deep_analysis_data") : nullptr;
    if (deep)
        cJSON_AddItemReferenceToObject(root, "deep_analysis_data", deep);
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

int get_metadata(const tq_timeline_track *track, void *buf, int size)
{
    if (!track->model)
        return put_text(buf, size, "");
    char *text = print_metadata(track);
    if (!text)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    const size_t len = strlen(text);
    if (buf && size >= 1)
        put_text(buf, size, text);
    cJSON_free(text);
    return (int)(len > INT32_MAX ? INT32_MAX : len);
}

// ---- Status --------------------------------------------------------------------------------

void send_notice(tq_timeline_track *track, tq_timeline_event_queue *queue, const char *address, int32_t priority,
                 const char *full)
{
    uint8_t buf[kNoticeSize];
    const int size =
        tq_timeline_osc_message_encode(buf, sizeof buf, address, (int)strlen(address), "", 0, nullptr, nullptr);
    tq_timeline_event ev;
    if (size < 0 || tq_timeline_event_init_osc(&ev, 0, 0, buf, (uint32_t)size) < 0)
        return;
    ev.priority = priority;
    ev.is_theme = track->is_theme;
    // The renderer applies an event only to the track it came from (the host's copy keeps
    // the output index the engine always gives, -1).
    if (queue == &track->engine->render_queue)
        ev.output_index = track->id;
    if (tq_timeline_event_queue_push_raw(queue, 1, &ev) < 1)
        tq_timeline_logger_error(&TQ_DEFAULT_LOG, "tq_timeline_track_set_param_value_", __LINE__, "%s", full);
    tq_timeline_event_deinit(&ev);
}

void push_alloff_to_sinks(tq_timeline_track *track)
{
    uint8_t buf[kNoticeSize];
    const int size = tq_timeline_osc_message_encode(buf, sizeof buf, "/alloff", 7, "", 0, nullptr, nullptr);
    tq_timeline_event ev;
    if (size < 0 || tq_timeline_event_init_osc(&ev, 0, 0, buf, (uint32_t)size) < 0)
        return;
    const int n = tq_timeline_context_get_num_sinks(track->context);
    for (int k = 0; k < n; ++k)
        tq_timeline_sink_push(tq_timeline_context_get_sink(track->context, k), 1, &ev);
    tq_timeline_event_deinit(&ev);
}

int64_t engine_time(const tq_timeline_track *track)
{
    return track->engine_clock ? track->engine_clock->system_time : 0;
}

void lock_process(tq_timeline_track *track)
{
    if (track->engine)
        tq_timeline_mutex_lock(track->engine->process_mutex);
}

void unlock_process(tq_timeline_track *track)
{
    if (track->engine)
        tq_timeline_mutex_unlock(track->engine->process_mutex);
}

void start(tq_timeline_track *track)
{
    lock_process(track);
    tq_timeline_context *context = track->context;
    tq_timeline_track_reset_(track);
    tq_timeline_context_start(context, engine_time(track));
    // The parameter keeps any value a host sets; INT64_MIN has no negation.
    const int64_t beat = tq_timeline_sat_sub_i64(0, track->pre_roll);
    context->clock.beat_start = beat;
    context->clock.beat_end = beat;
    const int n = tq_timeline_context_get_num_lanes(context);
    for (int k = 0; k < n; ++k)
        tq_timeline_context_get_lane(context, k)->clock = context->clock;
    unlock_process(track);
}

// A resumed track goes on from where it paused: its clocks count from now, not from the
// last step before the pause.
void resume(tq_timeline_track *track)
{
    tq_timeline_context *context = track->context;
    const int64_t now = engine_time(track);
    if (track->engine_clock && context->clock.system_time < now) {
        context->clock.system_time = now;
        const int n = tq_timeline_context_get_num_lanes(context);
        for (int k = 0; k < n; ++k) {
            tq_timeline_clock *clock = &tq_timeline_context_get_lane(context, k)->clock;
            if (clock->system_time < now)
                clock->system_time = now;
        }
    }
    context->status = TQ_TIMELINE_TRACK_STATUS_PLAYING;
}

void stop(tq_timeline_track *track)
{
    lock_process(track);
    tq_timeline_context_stop(track->context);
    push_alloff_to_sinks(track);
    if (track->engine) {
        send_notice(track, &track->engine->render_queue, track->is_theme ? "/audio/alloff/th" : "/audio/alloff/tr", 0,
                    "Engine render_queue is full");
        send_notice(track, &track->engine->process_queue, track->is_theme ? "/theme/stopped" : "/track/stopped", -100,
                    "Engine process_queue is full");
    }
    unlock_process(track);
}

int counterpart_status(const tq_timeline_track *track)
{
    return track->counterpart && track->counterpart->context ? (int)track->counterpart->context->status : 0;
}

// True while one of the track's own sinks takes an event: a status change then would run
// the track's stop or start (and the "/alloff" a stop sends every sink) inside it.
bool inside_own_sink(const tq_timeline_track *track)
{
    const int n = tq_timeline_context_get_num_sinks(track->context);
    for (int k = 0; k < n; ++k) {
        const tq_timeline_sink *sink = tq_timeline_context_get_sink(track->context, k);
        if (sink && sink->pushing > 0)
            return true;
    }
    return false;
}

void request_status(tq_timeline_context *context, int64_t v)
{
    int32_t &n = context->num_status_requests;
    if (n < TQ_TIMELINE_CONTEXT_MAX_STATUS_REQUESTS)
        ++n;
    context->status_requests[n - 1] = v;
}

void set_status(tq_timeline_track *track, int64_t v)
{
    if (inside_own_sink(track)) {
        request_status(track->context, v);
        return;
    }
    if (!track->context->applying_status_requests)
        track->context->num_status_requests = 0;
    const uint32_t c = track->context->status;
    if (v == (int64_t)c)
        return;
    if (v == TQ_TIMELINE_TRACK_STATUS_PAUSED) {
        // Pausing a stopped track leaves it stopped.
        if (c == TQ_TIMELINE_TRACK_STATUS_STOPPED)
            return;
        // The track has made everything before the engine's last step; the renderer moves
        // those events of it that come due while it is paused (or soon after) by the pause.
        track->pause_time.store(engine_time(track), std::memory_order_relaxed);
        track->context->status = TQ_TIMELINE_TRACK_STATUS_PAUSED;
    } else if (v == TQ_TIMELINE_TRACK_STATUS_PLAYING && c == TQ_TIMELINE_TRACK_STATUS_PAUSED) {
        resume(track);
    } else if (v == TQ_TIMELINE_TRACK_STATUS_PLAYING) {
        start(track);
    } else {
        stop(track);
    }
    tq_timeline_track_update_sink_status_(track, (int)tq_timeline_i64_to_i32(v));
    if (track->counterpart)
        tq_timeline_track_update_sink_status_(track->counterpart, (int)track->counterpart->context->status);
}

int set_name(tq_timeline_track *track, const void *buf, int size)
{
    const char *text = static_cast<const char *>(buf);
    size_t n = 0;
    if (text && size > 0)
        n = strnlen(text, (size_t)size);
    if (n > TQ_TIMELINE_TRACK_NAME_MAX - 1)
        n = TQ_TIMELINE_TRACK_NAME_MAX - 1;
    if (n > 0)
        memcpy(track->name, text, n);
    track->name[n] = 0;
    return (int)n;
}

int set_base_path(tq_timeline_track *track, const void *buf, int size)
{
    const char *text = static_cast<const char *>(buf);
    const size_t n = text && size > 0 ? strnlen(text, (size_t)size) : 0;
    char *copy = nullptr;
    if (n > 0) {
        copy = static_cast<char *>(malloc(n + 1));
        if (!copy)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        memcpy(copy, text, n);
        copy[n] = 0;
    }
    free(track->asset_base_path);
    track->asset_base_path = copy;
    return 0;
}

} // namespace

int tq_timeline_track_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    tq_timeline_track *track = track_of(c);
    const tq_timeline_context *context = track->context;
    switch (i) {
    case TQ_TIMELINE_TRACK_PARAM_STATUS: return tq_timeline_param_put_i64(buf, size, context->status);
    case TQ_TIMELINE_TRACK_PARAM_EVENTS_ENABLED: return tq_timeline_param_put_bool(buf, size, context->events_enabled);
    case TQ_TIMELINE_TRACK_PARAM_AUDIO_ENABLED: return tq_timeline_param_put_bool(buf, size, context->audio_enabled);
    case TQ_TIMELINE_TRACK_PARAM_CURRENT_BEAT: return tq_timeline_param_put_i64(buf, size, context->clock.beat_start);
    case TQ_TIMELINE_TRACK_PARAM_CURRENT_TIME: return tq_timeline_param_put_i64(buf, size, context->clock.time_start);
    case TQ_TIMELINE_TRACK_PARAM_TEMPO: return tq_timeline_param_put_i64(buf, size, context->clock.tempo);
    case TQ_TIMELINE_TRACK_PARAM_BPM:
        return tq_timeline_param_put_f64(buf, size, tq_timeline_clock_get_tempo_bpm(&context->clock));
    case TQ_TIMELINE_TRACK_PARAM_AUDIO_DELAY:
        return tq_timeline_param_put_i64(buf, size, tq_audio_context_get_delay_time(&track->audio_context));
    case TQ_TIMELINE_TRACK_PARAM_RESAMPLE_QUALITY: return tq_timeline_param_put_i64(buf, size, track->resample_quality);
    case TQ_TIMELINE_TRACK_PARAM_NAME: return put_text(buf, size, track->name);
    case TQ_TIMELINE_TRACK_PARAM_PRE_ROLL: return tq_timeline_param_put_i64(buf, size, track->pre_roll);
    case TQ_TIMELINE_TRACK_PARAM_METADATA: return get_metadata(track, buf, size);
    case TQ_TIMELINE_TRACK_PARAM_DISK_STREAMING: return tq_timeline_param_put_bool(buf, size, track->disk_streaming);
    case TQ_TIMELINE_TRACK_PARAM_ASSET_BASE_PATH: return put_text(buf, size, track->asset_base_path);
    case TQ_TIMELINE_TRACK_PARAM_DURATION:
        return tq_timeline_param_put_i64(buf, size,
                                         track->model ? tq_timeline_track_model_get_track_duration(track->model) : 0);
    case TQ_TIMELINE_TRACK_PARAM_NUM_PARTS: return tq_timeline_param_put_i64(buf, size, track->num_parts);
    case TQ_TIMELINE_TRACK_PARAM_NUM_BARS: return tq_timeline_param_put_i64(buf, size, track->num_bars);
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

int tq_timeline_track_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    tq_timeline_track *track = track_of(c);
    tq_timeline_context *context = track->context;
    int64_t v = 0;
    const bool is_text = i == TQ_TIMELINE_TRACK_PARAM_NAME || i == TQ_TIMELINE_TRACK_PARAM_ASSET_BASE_PATH;
    const bool is_bool = i == TQ_TIMELINE_TRACK_PARAM_EVENTS_ENABLED || i == TQ_TIMELINE_TRACK_PARAM_AUDIO_ENABLED ||
                         i == TQ_TIMELINE_TRACK_PARAM_DISK_STREAMING;
    if (is_bool && (!buf || size < 1))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const bool flag = is_bool && *static_cast<const uint8_t *>(buf) != 0;
    switch (i) {
    case TQ_TIMELINE_TRACK_PARAM_CURRENT_BEAT:
    case TQ_TIMELINE_TRACK_PARAM_CURRENT_TIME:
    case TQ_TIMELINE_TRACK_PARAM_METADATA:
    case TQ_TIMELINE_TRACK_PARAM_DURATION:
    case TQ_TIMELINE_TRACK_PARAM_NUM_PARTS:
    case TQ_TIMELINE_TRACK_PARAM_NUM_BARS: return TQ_TIMELINE_ERR_UNSUPPORTED;
    case TQ_TIMELINE_TRACK_PARAM_EVENTS_ENABLED: context->events_enabled = flag; return 0;
    case TQ_TIMELINE_TRACK_PARAM_AUDIO_ENABLED: context->audio_enabled = flag; return 0;
    case TQ_TIMELINE_TRACK_PARAM_DISK_STREAMING: track->disk_streaming = flag; return 0;
    case TQ_TIMELINE_TRACK_PARAM_NAME: return set_name(track, buf, size);
    case TQ_TIMELINE_TRACK_PARAM_ASSET_BASE_PATH: return set_base_path(track, buf, size);
    case TQ_TIMELINE_TRACK_PARAM_BPM: {
        double bpm = 0.0;
        if (!buf || size < (int)sizeof bpm)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        memcpy(&bpm, buf, sizeof bpm);
        if (!std::isfinite(bpm))
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        context->requested_tempo = tq_timeline_double_to_i64(bpm / 60.0 * 1000000.0);
        return 0;
    }
    default: break;
    }
    if (is_text || i < 0 || i >= TQ_TIMELINE_TRACK_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (tq_timeline_param_get_i64(buf, size, &v) < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    switch (i) {
    case TQ_TIMELINE_TRACK_PARAM_STATUS: set_status(track, v); return 0;
    case TQ_TIMELINE_TRACK_PARAM_TEMPO: context->requested_tempo = v; return 0;
    case TQ_TIMELINE_TRACK_PARAM_AUDIO_DELAY: tq_audio_context_set_delay_time(&track->audio_context, v); return 0;
    case TQ_TIMELINE_TRACK_PARAM_RESAMPLE_QUALITY: track->resample_quality = (int32_t)(uint32_t)(uint64_t)v; return 0;
    case TQ_TIMELINE_TRACK_PARAM_PRE_ROLL: track->pre_roll = v; return 0;
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

void tq_timeline_track_reset_(tq_timeline_track *track)
{
    tq_timeline_context *context = track->context;
    // A producer on another thread may be pushing: the queue is cleared under its lock.
    tq_timeline_mutex_lock(context->push_mutex);
    tq_timeline_event_queue_clear(&context->in_queue);
    tq_timeline_mutex_unlock(context->push_mutex);
    tq_timeline_event_heap_clear(&context->in_heap);
    tq_timeline_event_heap_clear(&context->transport_heap);
    const int n = tq_timeline_context_get_num_sinks(context);
    for (int k = 0; k < n; ++k)
        tq_timeline_sink_reset(tq_timeline_context_get_sink(context, k));
}

void tq_timeline_track_update_sink_status_(tq_timeline_track *track, int status)
{
    const int other = counterpart_status(track);
    const int n = tq_timeline_context_get_num_sinks(track->context);
    for (int k = 0; k < n; ++k) {
        tq_timeline_sink *sink = tq_timeline_context_get_sink(track->context, k);
        sink->track_status = status;
        sink->counterpart_status = other;
    }
}
