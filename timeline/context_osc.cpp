// The OSC messages a timeline context interprets itself: tempo, bar length, parameters, lane
// status, jumps and scrubs, messages for one sink, and the transport messages it forwards.
// The "hii" forms are the same messages after a sink poll put its info values in front, so
// the handlers that serve both read their own arguments from the end of the value list.
#include <cmath>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "timeline/context_internal.h"
#include "timeline/note_sink.h"

namespace {

constexpr double MICRO = 1000000.0;
// A "/scale" message carries a scale's whole text.
constexpr int REENCODE_SIZE = TQ_TIMELINE_NOTE_SINK_SCALE_TEXT_SIZE + 512;
constexpr int MAX_PARAM_NAME = 1024;

#define TQ_HANDLER_ARGS                                                                                       \
    tq_timeline_osc_server *server, const tq_timeline_osc_handler *row, const char *address, int address_len, \
        const char *letters, int num_values, const tq_timeline_osc_value *values, tq_timeline_event *event

tq_timeline_context *context_of(tq_timeline_osc_server *server)
{
    return static_cast<tq_timeline_context *>(tq_timeline_osc_server_get_user_data(server));
}

// A whole-number value of an "i" or "h" slot; false for any other letter.
bool int_value(char letter, const tq_timeline_osc_value &v, int64_t *out)
{
    if (letter == 'i') {
        *out = v.i;
        return true;
    }
    if (letter == 'h') {
        *out = v.h;
        return true;
    }
    return false;
}

// Keeps the transport messages of a track for the theme that follows it.
void forward_to_transport(tq_timeline_context *context, tq_timeline_event *event, bool to_heap)
{
    tq_timeline_sink_push(context->transport_sink, 1, event);
    if (to_heap && tq_timeline_event_heap_push(&context->transport_heap, 1, event) < 1)
        TQ_LOG_DEBUG("Transport heap is full, event dropped (offset=%lld).", (long long)event->offset);
}

// The entry of the event's lane that the merge is playing as the event, or NULL for an
// event that is no lane's entry (one pushed into the context).
const tq_timeline_event *lane_entry(tq_timeline_context *context, const tq_timeline_event *event)
{
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(context, event->lane_index);
    const tq_timeline_event_sequence *seq = lane ? lane->sequence : nullptr;
    // The merge moves the cursor past a lane's event before it plays it.
    const int i = seq ? seq->cursor - 1 : -1;
    const tq_timeline_event *entry = i >= 0 && i < seq->num_events ? &seq->events[i] : nullptr;
    if (entry == nullptr || entry->type != event->type || entry->duration != event->duration)
        return nullptr;
    return entry;
}

// Whether a key (root, scale) event begins anew for a track's note sinks: a lane's entry
// does unless it is the entry of that lane last applied, which a loop coming back to it
// offers again; a key that a script set on the sinks since holds until another entry
// begins. An event pushed into the track (no lane's entry) always does, and the entry in
// force of kind_lane (the lane of its kind) then begins anew when the loop comes back to it,
// as a later entry would. Tempo entries do not ask: each loop sets the tempo in force again.
bool begins_anew(tq_timeline_context *context, const tq_timeline_event *event, int kind_lane)
{
    const tq_timeline_event *entry = lane_entry(context, event);
    if (entry == nullptr) {
        if (tq_timeline_lane *kind = tq_timeline_context_get_lane(context, kind_lane))
            kind->applied_region = nullptr;
        return true;
    }
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, event->lane_index);
    if (entry == lane->applied_region)
        return false;
    lane->applied_region = entry;
    return true;
}

int tempo_handler(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    tq_timeline_context *context = context_of(server);
    const int k = num_values == 1 ? 0 : 3;
    if (k >= num_values)
        return TQ_TIMELINE_ERR_OSC_VALUES;
    const tq_timeline_osc_value &v = values[k];
    int64_t tempo = 0;
    switch (letters[k]) {
    case 'd':
    case 'f': {
        const double bpm = letters[k] == 'd' ? v.d : (double)v.f;
        if (std::isnan(bpm))
            return TQ_TIMELINE_ERR_OSC_VALUES;
        tempo = tq_timeline_double_to_i64(bpm / 60.0 * MICRO);
        break;
    }
    case 'h':
    case 'i': int_value(letters[k], v, &tempo); break;
    default: return TQ_TIMELINE_ERR_OSC_TYPE;
    }
    // Every offer of an entry sets its tempo, the loop's return to the entry in force too:
    // a tempo a script set lasts until then, and the host hears of the tempo again.
    context->requested_tempo = tempo;
    if (!context->is_theme)
        forward_to_transport(context, event, true);
    return 0;
}

int set_component_param(tq_timeline_component *c, char param_letter, const tq_timeline_osc_value &param,
                        char value_letter, const tq_timeline_osc_value &value)
{
    int index = TQ_TIMELINE_ERR_NOT_FOUND;
    if (param_letter == 's' || param_letter == 'S') {
        const int len = param.s.len < MAX_PARAM_NAME ? param.s.len : MAX_PARAM_NAME;
        index = tq_timeline_component_find_param(c, param.s.data, len);
    } else if (param_letter == 'i') {
        index = param.i;
    } else {
        return TQ_TIMELINE_ERR_OSC_TYPE;
    }
    switch (value_letter) {
    case 'i': return tq_timeline_component_set_param_int(c, index, (int64_t)value.i);
    case 'h': return tq_timeline_component_set_param_int(c, index, value.h);
    case 'f': return tq_timeline_component_set_param_float(c, index, (double)value.f);
    case 'd': return tq_timeline_component_set_param_float(c, index, value.d);
    default: return TQ_TIMELINE_ERR_OSC_TYPE;
    }
}

int param_handler(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    (void)event;
    tq_timeline_context *context = context_of(server);
    if (num_values < 3 || values[0].s.len <= 0 || values[0].s.data == nullptr)
        return 0;
    const char target = values[0].s.data[0];
    switch (target) {
    case 'c': return set_component_param(&context->component, letters[1], values[1], letters[2], values[2]);
    case 't': {
        tq_timeline_component *track =
            context->hooks.get_track_component ? context->hooks.get_track_component(context->hooks.user) : nullptr;
        if (track == nullptr) {
            TQ_LOG_DEBUG("No track for /param: %s (%d)", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND),
                         TQ_TIMELINE_ERR_NOT_FOUND);
            return TQ_TIMELINE_ERR_NOT_FOUND;
        }
        return set_component_param(track, letters[1], values[1], letters[2], values[2]);
    }
    case 'l':
    case 's': {
        // The index, parameter and value must all have been sent.
        if (num_values < 4 || letters[1] != 'i')
            return TQ_TIMELINE_ERR_OSC_VALUES;
        tq_timeline_component *c = nullptr;
        if (target == 'l') {
            tq_timeline_lane *lane = tq_timeline_context_get_lane(context, values[1].i);
            c = lane ? &lane->component : nullptr;
        } else {
            tq_timeline_sink *sink = tq_timeline_context_get_sink(context, values[1].i);
            c = sink ? &sink->component : nullptr;
        }
        if (c == nullptr)
            return TQ_TIMELINE_ERR_NOT_FOUND;
        return set_component_param(c, letters[2], values[2], letters[3], values[3]);
    }
    default: return 0;
    }
}

int beats_per_bar_handler(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    (void)num_values;
    (void)event;
    tq_timeline_context *context = context_of(server);
    const double beats = letters[0] == 'd' ? values[0].d : (double)values[0].f;
    // The clock divides by the bar length: a bar must be longer than nothing.
    if (!(beats > 0.0))
        return TQ_TIMELINE_ERR_OSC_VALUES;
    const int64_t length = tq_timeline_double_to_i64(beats * MICRO);
    if (tq_timeline_clock_set_beats_per_bar(&context->clock, length) < 0)
        return TQ_TIMELINE_ERR_OSC_VALUES;
    return 1;
}

// 0..2, or -1 when the value names no lane status.
int64_t parse_lane_status(char letter, const tq_timeline_osc_value &v)
{
    if (letter == 'i')
        return v.i >= 0 && v.i <= 2 ? v.i : -1;
    if (letter == 's' || letter == 'S') {
        if (v.s.len <= 0 || v.s.data == nullptr)
            return -1;
        for (uint32_t k = 0; k < 3; ++k) {
            const char *name = tq_timeline_lane_status_get_name(k);
            if ((size_t)v.s.len == strlen(name) && memcmp(v.s.data, name, (size_t)v.s.len) == 0)
                return k;
        }
    }
    return -1;
}

int lane_status_handler(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    tq_timeline_context *context = context_of(server);
    const int index = values[0].i;
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, index);
    if (lane == nullptr)
        return 0;
    if (num_values >= 3) {
        int64_t to = 0;
        if (!int_value(letters[2], values[2], &to))
            return TQ_TIMELINE_ERR_OSC_VALUES;
        tq_timeline_lane_jump_(context, lane, event->offset, to, false, true);
    }
    const int64_t status = parse_lane_status(letters[1], values[1]);
    if (status < 0) {
        TQ_LOG_DEBUG("Invalid status lane: %d", index);
        return TQ_TIMELINE_ERR_OSC_VALUES;
    }
    if (lane->status == TQ_TIMELINE_LANE_STATUS_PLAYING) {
        tq_timeline_lane_end_notes(lane);
        lane = tq_timeline_context_get_lane(context, index);
        if (lane == nullptr)
            return 1;
    }
    tq_timeline_lane_set_status(lane, (uint32_t)status);
    return 1;
}

int lane_jump_handler(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    tq_timeline_context *context = context_of(server);
    int64_t target = 0;
    switch (letters[2]) {
    case 'd': target = tq_timeline_double_to_i64(values[2].d * MICRO); break;
    case 'f': target = tq_timeline_double_to_i64((double)(values[2].f * 1000000.0f)); break;
    case 'h':
    case 'i': int_value(letters[2], values[2], &target); break;
    default: return TQ_TIMELINE_ERR_OSC_UNHANDLED;
    }
    const int64_t first = values[0].i;
    const bool relative = values[1].i != 0;
    int64_t count = 1;
    if (num_values >= 4) {
        if (!int_value(letters[3], values[3], &count))
            return TQ_TIMELINE_ERR_OSC_VALUES;
    }
    if (count <= 0)
        return 0;
    const int64_t num_lanes = tq_timeline_context_get_num_lanes(context);
    const int64_t end = first + count < num_lanes ? first + count : num_lanes;
    for (int64_t k = first < 0 ? 0 : first; k < end; ++k) {
        tq_timeline_lane *lane = tq_timeline_context_get_lane(context, (int)k);
        if (lane)
            tq_timeline_lane_jump_(context, lane, event->offset, target, relative, false);
    }
    return 0;
}

// A scrub position: a fraction of the sequence for "d" and "f", microbeats for "i" and "h".
bool scrub_position(char letter, const tq_timeline_osc_value &v, int64_t duration, int64_t *out)
{
    if (letter == 'd' || letter == 'f') {
        const double x = letter == 'd' ? v.d : (double)v.f;
        *out = tq_timeline_double_to_i64(x * (double)duration);
        return true;
    }
    return int_value(letter, v, out);
}

int lane_scrub_handler(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    (void)event;
    tq_timeline_context *context = context_of(server);
    const int index = values[0].i;
    tq_timeline_lane *lane = tq_timeline_context_get_lane(context, index);
    if (lane == nullptr) {
        TQ_LOG_DEBUG("Scrub event has invalid lane index=%d", index);
        return 0;
    }
    const int64_t duration = lane->sequence ? tq_timeline_event_sequence_get_duration(lane->sequence) : 0;
    int64_t position = 0, quant = 0, phase = 0;
    if (!scrub_position(letters[1], values[1], duration, &position) || !int_value(letters[2], values[2], &quant) ||
        !int_value(letters[3], values[3], &phase))
        return TQ_TIMELINE_ERR_OSC_VALUES;
    int r;
    if (num_values >= 5) {
        int64_t start = 0;
        if (!scrub_position(letters[4], values[4], duration, &start))
            return TQ_TIMELINE_ERR_OSC_VALUES;
        r = tq_timeline_lane_set_scrub_window(lane, start, position, quant, phase);
    } else {
        r = tq_timeline_lane_set_scrub(lane, position, quant, phase);
    }
    TQ_LOG_DEBUG("Scrubbed %d events from lane %d", r, index);
    return 0;
}

int sink_handler(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    (void)letters;
    (void)num_values;
    tq_timeline_context *context = context_of(server);
    const int index = values[0].i;
    tq_timeline_sink *sink = tq_timeline_context_get_sink(context, index);
    if (sink == nullptr) {
        TQ_LOG_DEBUG("Sink %d not found", index);
        return 0;
    }
    const tq_timeline_osc_blob &blob = values[1].b;
    tq_timeline_event inner;
    const int r = tq_timeline_event_init_osc(&inner, event->offset, event->duration, blob.data,
                                             blob.len > 0 ? (uint32_t)blob.len : 0);
    if (r < 0) {
        TQ_LOG_WARNING("Failed to create OSC event: %s", tq_timeline_string_err(r));
        return r;
    }
    // An empty blob makes no message.
    if (r == 0) {
        tq_timeline_event_deinit(&inner);
        TQ_LOG_WARNING("Failed to create OSC event: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_OSC_SIZE));
        return TQ_TIMELINE_ERR_OSC_SIZE;
    }
    inner.priority = event->priority;
    inner.lane_index = event->lane_index;
    tq_timeline_sink_push(sink, 1, &inner);
    tq_timeline_event_deinit(&inner);
    return 0;
}

// Whether a key message reaching a theme begins anew for its note sinks: anything but the
// message they were last handed, which is the track's entry in force when the track's loop
// comes back to it (forward_harmony hands the theme the entry's own payload).
bool theme_key_begins_anew(tq_timeline_context *context, const tq_timeline_event *event, int key_lane)
{
    tq_timeline_lane *keys = tq_timeline_context_get_lane(context, key_lane);
    if (keys == nullptr)
        return true;
    if (event->payload != nullptr && event->payload == keys->theme_key)
        return false;
    tq_timeline_lane_set_theme_key(keys, event->payload);
    return true;
}

bool is_note_sink(const tq_timeline_sink *sink)
{
    return sink && sink->type == TQ_TIMELINE_SINK_TYPE_NOTE_;
}

// Re-encodes a harmony message without its info prefix and hands it on: in a theme context
// to every sink, in a track context to the transport sink (the original event goes into the
// transport heap for the theme) and, for the key (root and scale, whose entries play on
// key_lane; -1 for other messages) when it begins anew, to the track's note sinks: their
// degrees were made in the track's own key, so they must sound in it. The track's other
// sinks get nothing, as before. A theme's note sinks take a key when it begins anew for them
// too: a track's entry reaches the theme as the entry's own payload, so that its loop's
// return to the entry in force leaves the key a script set on them as it is.
int forward_harmony(tq_timeline_context *context, tq_timeline_event *event, const char *address, const char *tags,
                    const tq_timeline_osc_value *values, int key_lane)
{
    uint8_t buf[REENCODE_SIZE];
    const int size = tq_timeline_osc_message_encode(buf, sizeof buf, address, (int)strlen(address), tags,
                                                    (int)strlen(tags), values, nullptr);
    if (size < 0) {
        TQ_LOG_WARNING("Could not encode %s: %s (%d)", address, tq_timeline_string_err(size), size);
        return size;
    }
    tq_timeline_event ev;
    const int r = tq_timeline_event_init_osc(&ev, event->offset, event->duration, buf, (uint32_t)size);
    if (r < 0) {
        TQ_LOG_WARNING("Could not make %s event: %s (%d)", address, tq_timeline_string_err(r), r);
        return r;
    }
    ev.lane_index = event->lane_index;
    ev.sink_index = event->sink_index;
    ev.priority = event->priority;
    ev.is_theme = event->is_theme;
    if (context->is_theme) {
        const bool key = key_lane < 0 || theme_key_begins_anew(context, event, key_lane);
        for (int k = 0; k < tq_timeline_context_get_num_sinks(context); ++k) {
            tq_timeline_sink *sink = tq_timeline_context_get_sink(context, k);
            if (key || !is_note_sink(sink))
                tq_timeline_sink_push(sink, 1, &ev);
        }
    } else {
        const bool key = key_lane >= 0 && begins_anew(context, event, key_lane);
        for (int k = 0; key && k < tq_timeline_context_get_num_sinks(context); ++k) {
            tq_timeline_sink *sink = tq_timeline_context_get_sink(context, k);
            if (is_note_sink(sink))
                tq_timeline_sink_push(sink, 1, &ev);
        }
        tq_timeline_sink_push(context->transport_sink, 1, &ev);
        tq_timeline_event kept = *event;
        if (const tq_timeline_event *entry = key_lane >= 0 ? lane_entry(context, event) : nullptr)
            kept.payload = entry->payload;
        if (tq_timeline_event_heap_push(&context->transport_heap, 1, &kept) < 1)
            TQ_LOG_DEBUG("Transport heap is full, event dropped (offset=%lld).", (long long)event->offset);
    }
    tq_timeline_event_deinit(&ev);
    return 0;
}

int audio_channel_param_handler_(TQ_HANDLER_ARGS)
{
    tq_timeline_context *context = context_of(server);
    if (context->hooks.audio_channel_param == nullptr) {
        TQ_LOG_DEBUG("No audio context for /audio/channel/param: %s (%d)",
                     tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND), TQ_TIMELINE_ERR_NOT_FOUND);
        return TQ_TIMELINE_ERR_NOT_FOUND;
    }
    return context->hooks.audio_channel_param(server, row, address, address_len, letters, num_values, values, event);
}

int lua_scripting_handler_(TQ_HANDLER_ARGS)
{
    tq_timeline_context *context = context_of(server);
    if (context->hooks.lua_scripting == nullptr) {
        TQ_LOG_DEBUG("No scripts for /lua: %s (%d)", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND),
                     TQ_TIMELINE_ERR_NOT_FOUND);
        return TQ_TIMELINE_ERR_NOT_FOUND;
    }
    return context->hooks.lua_scripting(server, row, address, address_len, letters, num_values, values, event);
}

} // namespace

int tq_timeline_context_root_handler_(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    (void)letters;
    return forward_harmony(context_of(server), event, "/root", "f", &values[num_values - 1],
                           TQ_TIMELINE_TRANSPORT_LANE_ROOT);
}

int tq_timeline_context_scale_handler_(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    // The last letter is free in the pattern; only a text is a scale.
    const char last = letters[num_values - 1];
    if (num_values < 2 || (last != 's' && last != 'S') || letters[num_values - 2] != 'i')
        return TQ_TIMELINE_ERR_OSC_TYPE;
    return forward_harmony(context_of(server), event, "/scale", "is", &values[num_values - 2],
                           TQ_TIMELINE_TRANSPORT_LANE_SCALE);
}

int tq_timeline_context_chord_handler_(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    (void)letters;
    return forward_harmony(context_of(server), event, "/chord", "s", &values[num_values - 1], -1);
}

int tq_timeline_context_tuning_handler_(TQ_HANDLER_ARGS)
{
    (void)server;
    (void)row;
    (void)address;
    (void)address_len;
    (void)letters;
    (void)num_values;
    (void)values;
    (void)event;
    return 0;
}

int tq_timeline_context_bars_handler_(TQ_HANDLER_ARGS)
{
    (void)row;
    (void)address;
    (void)address_len;
    (void)letters;
    (void)num_values;
    (void)values;
    tq_timeline_context *context = context_of(server);
    if (!context->is_theme)
        forward_to_transport(context, event, true);
    else if (event->is_theme)
        forward_to_transport(context, event, false);
    return 0;
}

int tq_timeline_context_parts_handler_(TQ_HANDLER_ARGS)
{
    return tq_timeline_context_bars_handler_(server, row, address, address_len, letters, num_values, values, event);
}

const tq_timeline_osc_handler TQ_TIMELINE_OSC_HANDLERS[TQ_TIMELINE_CONTEXT_NUM_OSC_HANDLERS] = {
    {"tempo", "/tempo", "[dfih]", 0, 0, nullptr, tempo_handler, 0, 0},
    {"tempo", "/tempo", "hii[dfih]", 0, 0, nullptr, tempo_handler, 0, 0},
    {"param", "/param", "s[si][ihfd]", 0, 0, nullptr, param_handler, 0, 0},
    {"param", "/param", "si[si][ihfd]", 0, 0, nullptr, param_handler, 0, 0},
    {"beats_per_bar", "/beats_per_bar", "[df]", 0, 0, nullptr, beats_per_bar_handler, 0, 0},
    {"lane_status", "/lane/status", "i[is]", 0, 0, nullptr, lane_status_handler, 0, 0},
    {"lane_status_jump", "/lane/status", "i[is][ih]", 0, 0, nullptr, lane_status_handler, 0, 0},
    {"lane_jump", "/lane/jump", "ii[ihfd]", 0, 0, nullptr, lane_jump_handler, 0, 0},
    {"lane_jump range", "/lane/jump", "ii[ihfd]i", 0, 0, nullptr, lane_jump_handler, 0, 0},
    {"lane_scrub window", "/lane/scrub", "i[ihdf][ih][ih][ihdf]", 0, 0, nullptr, lane_scrub_handler, 0, 0},
    {"lane_scrub", "/lane/scrub", "i[ihdf][ih][ih]", 0, 0, nullptr, lane_scrub_handler, 0, 0},
    {"sink", "/sink", "ib", 0, 0, nullptr, sink_handler, 0, 0},
    {"root", "/root", "hiif", 0, 0, nullptr, tq_timeline_context_root_handler_, 0, 0},
    {"root", "/root", "f", 0, 0, nullptr, tq_timeline_context_root_handler_, 0, 0},
    {"scale", "/scale", "hiii?", 0, 0, nullptr, tq_timeline_context_scale_handler_, 0, 0},
    {"scale", "/scale", "i?", 0, 0, nullptr, tq_timeline_context_scale_handler_, 0, 0},
    {"chord", "/chord", "hiis", 0, 0, nullptr, tq_timeline_context_chord_handler_, 0, 0},
    {"chord", "/chord", "s", 0, 0, nullptr, tq_timeline_context_chord_handler_, 0, 0},
    {"tuning", "/tuning", "hiis", 0, 0, nullptr, tq_timeline_context_tuning_handler_, 0, 0},
    {"tuning", "/tuning", "s", 0, 0, nullptr, tq_timeline_context_tuning_handler_, 0, 0},
    {"audio channel param", "/audio/channel/param", "is[ihfd]", 0, 0, nullptr, audio_channel_param_handler_, 0, 0},
    {"lua scripting", "/lua", "ss", 0, 0, nullptr, lua_scripting_handler_, 0, 0},
    {"bars", "/bar", "ii", 0, 0, nullptr, tq_timeline_context_bars_handler_, 0, 0},
    {"bars", "/bar", "hiiii", 0, 0, nullptr, tq_timeline_context_bars_handler_, 0, 0},
    {"parts", "/part", "i", 0, 0, nullptr, tq_timeline_context_parts_handler_, 0, 0},
    {"parts", "/part", "hiii", 0, 0, nullptr, tq_timeline_context_parts_handler_, 0, 0},
};
