#include "timeline/lane.h"

#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/text.h"
#include "timeline/context.h"
#include "timeline/event_dump.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"
#include "timeline/sink.h"

namespace {

constexpr int STATUS_MESSAGE_SIZE = 512;
constexpr int64_t MICRO = 1000000;

enum {
    PARAM_SCRUB_OFFSET = 0,
    PARAM_SCRUB_QUANT = 1,
    PARAM_SCRUB_PHASE = 2,
    PARAM_SCRUB_VALUE = 3,
    PARAM_CURRENT_BEAT = 4,
    PARAM_STATUS = 5,
    PARAM_CONNECTED_SINKS = 6,
};

const char *const LANE_STATUS_NAMES[3] = {"playing", "muted", "stopped"};

tq_timeline_lane *lane_of(tq_timeline_component *c)
{
    return reinterpret_cast<tq_timeline_lane *>(c);
}

int num_events(const tq_timeline_lane *lane)
{
    return lane->sequence ? lane->sequence->num_events : 0;
}

// The sequence duration used by the scrub parameters, at least 1.
int64_t scrub_duration(const tq_timeline_lane *lane)
{
    const int64_t d = lane->sequence ? tq_timeline_event_sequence_get_duration(lane->sequence) : 0;
    return d >= 1 ? d : 1;
}

int init_component(tq_timeline_lane *lane)
{
    const int r = tq_timeline_component_init(&lane->component);
    if (r < 0)
        return r;
    tq_timeline_component *c = &lane->component;
    c->kind = TQ_TIMELINE_COMPONENT_KIND_LANE;
    c->id = lane->context ? tq_timeline_context_next_id(lane->context) : -1;
    c->ops.get_param_value = tq_timeline_lane_get_param_value_;
    c->ops.set_param_value = tq_timeline_lane_set_param_value_;
    const int s = tq_timeline_component_use_const_table(c, tq_timeline_lane_param_info_, TQ_TIMELINE_LANE_NUM_PARAMS);
    if (s < 0)
        tq_timeline_component_deinit(c);
    return s;
}

// "/audio/play" or "/audio/stop" for the audio item of the region under the lane's position.
void send_audio_status(tq_timeline_lane *lane)
{
    tq_timeline_context *context = lane->context;
    if (context == nullptr || lane->sequence == nullptr)
        return;
    const int i = tq_timeline_event_sequence_find_region(lane->sequence, -1, -1, lane->clock.beat_start);
    if (i < 0)
        return;
    const tq_timeline_event *region = &lane->sequence->events[i];
    if (region->type != TQ_TIMELINE_EVENT_TYPE_OSC || region->payload == nullptr)
        return;
    const tq_timeline_osc_data *data = reinterpret_cast<const tq_timeline_osc_data *>(region->payload);
    const char *letters = nullptr;
    int count = 0;
    int num_values = 0;
    tq_timeline_osc_value media{};
    const int d = tq_timeline_osc_message_decode(data->bytes, data->size, nullptr, nullptr, &letters, &count, 1, &media,
                                                 &num_values);
    if (d < 0 || num_values < 1 || letters == nullptr || (letters[0] != 's' && letters[0] != 'S'))
        return;

    const bool playing = lane->status == TQ_TIMELINE_LANE_STATUS_PLAYING;
    const char *address = playing ? "/audio/play" : "/audio/stop";
    tq_timeline_osc_value values[4];
    memset(values, 0, sizeof(values));
    values[3] = media;
    uint8_t buf[STATUS_MESSAGE_SIZE];
    const int size =
        tq_timeline_osc_message_encode(buf, sizeof buf, address, (int)strlen(address), "iihs", 4, values, nullptr);
    if (size < 0) {
        TQ_LOG_ERROR("Could not encode %s for lane %d: %s (%d)", address, lane->index, tq_timeline_string_err(size),
                     size);
        return;
    }
    tq_timeline_event ev;
    const int r = tq_timeline_event_init_osc(&ev, context->clock.beat_start, 0, buf, (uint32_t)size);
    if (r < 0) {
        TQ_LOG_ERROR("Could not make %s event: %s (%d)", address, tq_timeline_string_err(r), r);
        return;
    }
    ev.is_theme = context->is_theme;
    if (tq_timeline_event_heap_push(&context->out_heap, 1, &ev) < 1)
        TQ_LOG_WARNING("Ignored %s, out heap is full.", address);
    tq_timeline_event_deinit(&ev);
}

// Pushes events first .. first + count - 1 of the sequence into the context as scrubbed
// events; the number pushed.
int tq_timeline_lane_scrub_events_(tq_timeline_lane *lane, int first, int count, int64_t quant, int64_t phase,
                                   int *position)
{
    int pushed = 0;
    for (int k = first; k < first + count; ++k) {
        tq_timeline_event copy;
        int r = tq_timeline_event_init_copy(&copy, &lane->sequence->events[k]);
        if (r == 0) {
            copy.offset = tq_timeline_clock_get_next_quant_beat(&lane->context->clock, quant, phase);
            copy.priority = -1;
            copy.lane_index = lane->index;
            r = tq_timeline_context_push(lane->context, 1, &copy);
            if (r == 0)
                r = TQ_TIMELINE_ERR_FULL;
            tq_timeline_event_deinit(&copy);
        }
        if (r < 0)
            TQ_LOG_ERROR("Failed to push scrubbed event index=%d lane=%d. Error %s (%d)", *position, lane->index,
                         tq_timeline_string_err(r), r);
        else
            ++pushed;
        ++*position;
    }
    return pushed;
}

} // namespace

const tq_timeline_param_info tq_timeline_lane_param_info_[TQ_TIMELINE_LANE_NUM_PARAMS] = {
    tq_timeline_param_info_int("scrub_offset", 0, INT64_MAX, 0),
    tq_timeline_param_info_int("scrub_quant", 0, INT64_MAX, 1000000),
    tq_timeline_param_info_int("scrub_phase", 0, INT64_MAX, 0),
    tq_timeline_param_info_float("scrub_value", 0.0, 2147483647.0, 0.0),
    tq_timeline_param_info_int("current_beat", 0, INT64_MAX, 0),
    tq_timeline_param_info_int("status", 0, 2, 0),
    tq_timeline_param_info_string("connected_sinks", 0, 1024),
};

const char *tq_timeline_lane_status_get_name(uint32_t status)
{
    return status < 3 ? LANE_STATUS_NAMES[status] : "";
}

// ---- Life ----------------------------------------------------------------------------------

int tq_timeline_lane_init(tq_timeline_lane *lane, tq_timeline_context *context)
{
    memset(lane, 0, sizeof(*lane));
    lane->context = context;
    int r = tq_timeline_event_sequence_new(&lane->sequence, 0, nullptr);
    if (r < 0)
        return r;
    r = init_component(lane);
    if (r < 0) {
        tq_timeline_refcounted_decref(&lane->sequence->ref);
        lane->sequence = nullptr;
        return r;
    }
    tq_timeline_array_init(&lane->sinks, sizeof(tq_timeline_sink *), nullptr, nullptr, nullptr);
    lane->status = TQ_TIMELINE_LANE_STATUS_PLAYING;
    lane->scrub_quant = MICRO;
    lane->scrub_phase = 0;
    tq_timeline_clock_init(&lane->clock);
    return 0;
}

int tq_timeline_lane_init_copy(tq_timeline_lane *dst, const tq_timeline_lane *src)
{
    memcpy(dst, src, sizeof(*dst));
    dst->sequence = nullptr;
    dst->name = nullptr;
    dst->last_region = nullptr;
    dst->applied_region = nullptr;
    dst->theme_key = nullptr;
    int r = tq_timeline_event_sequence_new(&dst->sequence, num_events(src),
                                           src->sequence ? src->sequence->events : nullptr);
    if (r < 0)
        return r;
    if (src->sequence)
        dst->sequence->cursor = src->sequence->cursor;
    if (src->name) {
        dst->name = tq_timeline_string_dup(src->name);
        if (dst->name == nullptr) {
            r = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            goto fail_sequence;
        }
    }
    r = tq_timeline_array_init_copy(&dst->sinks, 0, &src->sinks, 0, tq_timeline_array_get_length(&src->sinks));
    if (r < 0)
        goto fail_name;
    r = init_component(dst);
    if (r < 0)
        goto fail_sinks;
    return 0;

fail_sinks:
    tq_timeline_array_deinit(&dst->sinks, 0);
fail_name:
    free(dst->name);
    dst->name = nullptr;
fail_sequence:
    tq_timeline_refcounted_decref(&dst->sequence->ref);
    dst->sequence = nullptr;
    return r;
}

void tq_timeline_lane_deinit(tq_timeline_lane *lane)
{
    free(lane->name);
    lane->name = nullptr;
    if (lane->sequence)
        tq_timeline_refcounted_decref(&lane->sequence->ref);
    lane->sequence = nullptr;
    lane->last_region = nullptr;
    lane->applied_region = nullptr;
    tq_timeline_lane_set_theme_key(lane, nullptr);
    tq_timeline_array_deinit(&lane->sinks, 0);
    tq_timeline_component_deinit(&lane->component);
}

int64_t tq_timeline_lane_get_id(const tq_timeline_lane *lane)
{
    return lane->component.id;
}

const char *tq_timeline_lane_get_name(const tq_timeline_lane *lane)
{
    return lane->name ? lane->name : "";
}

int tq_timeline_lane_set_name(tq_timeline_lane *lane, const char *name)
{
    free(lane->name);
    lane->name = nullptr;
    if (name == nullptr || name[0] == '\0')
        return 0;
    lane->name = tq_timeline_string_dup(name);
    return lane->name ? 0 : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
}

uint32_t tq_timeline_lane_get_status(const tq_timeline_lane *lane)
{
    return lane->status;
}

void tq_timeline_lane_set_status(tq_timeline_lane *lane, uint32_t status)
{
    if (status <= TQ_TIMELINE_LANE_STATUS_STOPPED)
        lane->status = status;
    if ((lane->flags & TQ_TIMELINE_LANE_FLAG_AUDIO) != 0 && lane->status != TQ_TIMELINE_LANE_STATUS_MUTED)
        send_audio_status(lane);
}

tq_timeline_clock *tq_timeline_lane_get_clock(tq_timeline_lane *lane)
{
    return &lane->clock;
}

void tq_timeline_lane_set_sequence(tq_timeline_lane *lane, tq_timeline_event_sequence *seq)
{
    if (seq)
        tq_timeline_refcounted_incref(&seq->ref);
    if (lane->sequence)
        tq_timeline_refcounted_decref(&lane->sequence->ref);
    lane->sequence = seq;
    lane->last_region = nullptr;
    lane->applied_region = nullptr;
}

void tq_timeline_lane_set_theme_key(tq_timeline_lane *lane, tq_timeline_refcounted *key)
{
    if (key)
        tq_timeline_refcounted_incref(key);
    if (lane->theme_key)
        tq_timeline_refcounted_decref(lane->theme_key);
    lane->theme_key = key;
}

int tq_timeline_lane_get_events(const tq_timeline_lane *lane, int64_t start, int64_t length, int max,
                                tq_timeline_event *out)
{
    if (max <= 0 || out == nullptr || lane->sequence == nullptr)
        return 0;
    int first = 0;
    const int n = tq_timeline_event_sequence_get_window_overlap(lane->sequence, 0, lane->sequence->num_events, start,
                                                                length, &first);
    const int k = n < max ? n : max;
    for (int j = 0; j < k; ++j) {
        const tq_timeline_event *e = &lane->sequence->events[first + j];
        tq_timeline_event_init(&out[j], e->type, e->offset, e->duration, e->payload);
    }
    return k > 0 ? k : 0;
}

// ---- Sinks ---------------------------------------------------------------------------------

int tq_timeline_lane_connect_sink(tq_timeline_lane *lane, tq_timeline_sink *sink)
{
    if (sink == nullptr)
        return -1;
    const int n = tq_timeline_array_get_length(&lane->sinks);
    for (int k = 0; k < n; ++k)
        if (tq_timeline_lane_get_sink(lane, k) == sink)
            return 0;
    const int r = tq_timeline_array_append(&lane->sinks, 0, 1, &sink);
    return r < 0 ? r : 1;
}

int tq_timeline_lane_disconnect_sink(tq_timeline_lane *lane, int position)
{
    return tq_timeline_array_del(&lane->sinks, 0, position, 1);
}

tq_timeline_sink *tq_timeline_lane_get_sink(const tq_timeline_lane *lane, int position)
{
    tq_timeline_sink **p = static_cast<tq_timeline_sink **>(tq_timeline_array_get_ptr(&lane->sinks, position));
    return p ? *p : nullptr;
}

int tq_timeline_lane_get_num_sinks(const tq_timeline_lane *lane)
{
    return tq_timeline_array_get_length(&lane->sinks);
}

void tq_timeline_lane_end_notes(tq_timeline_lane *lane)
{
    static const uint8_t ALLOFF[12] = {'/', 'a', 'l', 'l', 'o', 'f', 'f', 0, ',', 0, 0, 0};
    tq_timeline_event off;
    const int r = tq_timeline_event_init_osc(&off, 0, 0, ALLOFF, sizeof ALLOFF);
    if (r < 0) {
        TQ_LOG_ERROR("Could not make /alloff event: %s (%d)", tq_timeline_string_err(r), r);
        return;
    }
    tq_timeline_context *context = lane->context;
    const int index = lane->index;
    for (int p = 0;; ++p) {
        if (context)
            lane = tq_timeline_context_get_lane(context, index);
        tq_timeline_sink *sink = lane ? tq_timeline_lane_get_sink(lane, p) : nullptr;
        if (sink == nullptr)
            break;
        if (sink->pushing == 0)
            tq_timeline_sink_push(sink, 1, &off);
    }
    tq_timeline_event_deinit(&off);
}

// ---- Scrub ---------------------------------------------------------------------------------

int tq_timeline_lane_set_scrub_window(tq_timeline_lane *lane, int64_t from, int64_t to, int64_t quant, int64_t phase)
{
    if (lane->status != TQ_TIMELINE_LANE_STATUS_STOPPED)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    const int n = num_events(lane);
    if (lane->scrub_first < 0 || lane->scrub_first >= n || lane->scrub_count < 0 ||
        (int64_t)lane->scrub_first + lane->scrub_count > n) {
        lane->scrub_first = 0;
        lane->scrub_count = 0;
        lane->scrub_offset = 0;
    }
    const int64_t lo = from < to ? from : to;
    const int64_t hi = from < to ? to : from;
    int64_t length = tq_timeline_sat_sub_i64(hi, lo);
    if (length < 1)
        length = 1;
    int f = 0;
    const int c = n > 0 ? tq_timeline_event_sequence_get_window_overlap(lane->sequence, 0, n, lo, length, &f) : 0;

    int pushed = 0;
    if (c > 0 && lane->context) {
        int position = 0;
        if (from == to || lane->scrub_count == 0) {
            pushed += tq_timeline_lane_scrub_events_(lane, f, c, quant, phase, &position);
        } else {
            // Only the events of this window that the previous window did not hold.
            const int end = f + c;
            const int before_end = lane->scrub_first < end ? lane->scrub_first : end;
            if (f < before_end)
                pushed += tq_timeline_lane_scrub_events_(lane, f, before_end - f, quant, phase, &position);
            const int prev_end = lane->scrub_first + lane->scrub_count;
            const int after_first = prev_end > f ? prev_end : f;
            if (after_first < end)
                pushed += tq_timeline_lane_scrub_events_(lane, after_first, end - after_first, quant, phase, &position);
        }
    }
    lane->scrub_first = f;
    lane->scrub_count = c;
    lane->scrub_offset = to;
    lane->scrub_quant = quant;
    lane->scrub_phase = phase;
    return pushed;
}

int tq_timeline_lane_set_scrub(tq_timeline_lane *lane, int64_t to, int64_t quant, int64_t phase)
{
    return tq_timeline_lane_set_scrub_window(lane, lane->scrub_offset, to, quant, phase);
}

void tq_timeline_lane_reset_scrub(tq_timeline_lane *lane)
{
    lane->scrub_first = 0;
    lane->scrub_count = 0;
    lane->scrub_offset = 0;
}

// ---- Flags text ----------------------------------------------------------------------------

uint32_t tq_timeline_lane_flags_from_string(const char *text)
{
    uint32_t flags = 0;
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (*p) {
        while (*p == ' ')
            ++p;
        const char *w = p;
        while (*p && *p != ' ')
            ++p;
        const size_t len = (size_t)(p - w);
        if (len == 7 && strncmp(w, "regions", 7) == 0)
            flags |= TQ_TIMELINE_LANE_FLAG_REGIONS;
        else if (len == 5 && strncmp(w, "dummy", 5) == 0)
            flags |= TQ_TIMELINE_LANE_FLAG_DUMMY;
    }
    return flags;
}

int tq_timeline_lane_flags_to_string(char *buffer, int size, uint32_t flags)
{
    const bool regions = (flags & TQ_TIMELINE_LANE_FLAG_REGIONS) != 0;
    const bool dummy = (flags & TQ_TIMELINE_LANE_FLAG_DUMMY) != 0;
    if (buffer == nullptr || size <= 0)
        return (regions ? 7 : 0) + (dummy ? 5 : 0) + (regions && dummy ? 1 : 0);
    int written = 0;
    const int room = size - 1;
    if (regions) {
        const int k = room < 7 ? room : 7;
        memcpy(buffer, "regions", (size_t)k);
        written = k;
    }
    if (dummy) {
        if (regions && written > 0 && written < room)
            buffer[written++] = ' ';
        const int left = room - written;
        const int k = left < 5 ? left : 5;
        if (k > 0) {
            memcpy(buffer + written, "dummy", (size_t)k);
            written += k;
        }
    }
    buffer[written] = '\0';
    return written;
}

// ---- Debug ---------------------------------------------------------------------------------

void tq_timeline_lane_debug_dump(const tq_timeline_lane *lane, FILE *stream, int indent)
{
    FILE *f = stream ? stream : stdout;
    if (lane == nullptr) {
        fprintf(f, "NULL\n");
        return;
    }
    if (indent > 0)
        fprintf(f, "%*c", indent, ' ');
    fprintf(f, "<lane(%p) id=%lld name=%s status=%s>\n", (const void *)lane, (long long)lane->component.id,
            tq_timeline_lane_get_name(lane), tq_timeline_lane_status_get_name(lane->status));
    const int n = tq_timeline_lane_get_num_sinks(lane);
    for (int k = 0; k < n; ++k)
        fprintf(f, "%*c sink=%p\n", indent + 2, ' ', (const void *)tq_timeline_lane_get_sink(lane, k));
    tq_timeline_event_sequence_debug_dump(lane->sequence, f, indent + 2);
    fprintf(f, "</lane>\n");
}

// ---- Parameter operations ------------------------------------------------------------------

int tq_timeline_lane_get_param_value_(tq_timeline_component *c, int i, void *value, int size)
{
    tq_timeline_lane *lane = lane_of(c);
    if (i < 0 || i >= TQ_TIMELINE_LANE_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (i == PARAM_CONNECTED_SINKS) {
        char *buf = static_cast<char *>(value);
        int len = 0;
        const int n = tq_timeline_lane_get_num_sinks(lane);
        for (int k = 0; k < n; ++k) {
            const tq_timeline_sink *s = tq_timeline_lane_get_sink(lane, k);
            const int idx = s ? s->index : -1;
            if (buf != nullptr && len < size)
                len += snprintf(buf + len, (size_t)(size - len), "%d ", idx);
            else
                len += snprintf(nullptr, 0, "%d ", idx);
        }
        return len;
    }
    switch (i) {
    case PARAM_SCRUB_OFFSET: return tq_timeline_param_put_i64(value, size, lane->scrub_offset);
    case PARAM_SCRUB_QUANT: return tq_timeline_param_put_i64(value, size, lane->scrub_quant);
    case PARAM_SCRUB_PHASE: return tq_timeline_param_put_i64(value, size, lane->scrub_phase);
    case PARAM_SCRUB_VALUE:
        return tq_timeline_param_put_f64(value, size, (double)lane->scrub_offset / (double)scrub_duration(lane));
    case PARAM_CURRENT_BEAT: return tq_timeline_param_put_i64(value, size, lane->clock.beat_start);
    default: return tq_timeline_param_put_i64(value, size, lane->status);
    }
}

int tq_timeline_lane_set_param_value_(tq_timeline_component *c, int i, const void *value, int size)
{
    tq_timeline_lane *lane = lane_of(c);
    if (i < 0 || i >= TQ_TIMELINE_LANE_NUM_PARAMS || i == PARAM_CURRENT_BEAT)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (i == PARAM_CONNECTED_SINKS)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    if (i == PARAM_SCRUB_VALUE) {
        double x;
        if (tq_timeline_param_get_f64(value, size, &x) < 0)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        const int64_t d = lane->sequence ? tq_timeline_event_sequence_get_duration(lane->sequence) : 0;
        const int64_t to = tq_timeline_double_to_i64(x * (double)d);
        tq_timeline_lane_set_scrub(lane, to, lane->scrub_quant, lane->scrub_phase);
        return 0;
    }
    int64_t v;
    if (tq_timeline_param_get_i64(value, size, &v) < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    switch (i) {
    case PARAM_SCRUB_OFFSET: tq_timeline_lane_set_scrub(lane, v, lane->scrub_quant, lane->scrub_phase); break;
    case PARAM_SCRUB_QUANT: lane->scrub_quant = v; break;
    case PARAM_SCRUB_PHASE: lane->scrub_phase = v; break;
    default: {
        // Out-of-range values leave the status as it is.
        const uint32_t status = v >= 0 && v <= 2 ? (uint32_t)v : UINT32_MAX;
        // A lane that stops playing will send no note-offs for the notes it started.
        if (lane->status == TQ_TIMELINE_LANE_STATUS_PLAYING && status != UINT32_MAX &&
            status != TQ_TIMELINE_LANE_STATUS_PLAYING) {
            tq_timeline_context *context = lane->context;
            const int index = lane->index;
            tq_timeline_lane_end_notes(lane);
            if (context && (lane = tq_timeline_context_get_lane(context, index)) == nullptr)
                return 0;
        }
        tq_timeline_lane_set_status(lane, status);
        break;
    }
    }
    return 0;
}
