#include "timeline/note_sink.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/pages.h"
#include "foundation/param.h"
#include "foundation/status.h"
#include "foundation/text.h"
#include "model/pitch.h"
#include "timeline/component.h"
#include "timeline/osc.h"

const char *const TQ_TIMELINE_SINK_TYPE_NOTE_ = "note";

namespace {

const tq_timeline_param_info NOTE_PARAM_INFO_[TQ_TIMELINE_NOTE_SINK_NUM_PARAMS] = {
    {TQ_TIMELINE_PARAM_TYPE_STRING, "in_tuning", 0, {.s = {0, 0, ""}}},
    {TQ_TIMELINE_PARAM_TYPE_STRING, "out_tuning", 0, {.s = {0, 0, ""}}},
    {TQ_TIMELINE_PARAM_TYPE_STRING, "in_scale", 0, {.s = {0, 0, ""}}},
    {TQ_TIMELINE_PARAM_TYPE_STRING, "out_scale", 0, {.s = {0, 0, ""}}},
    {TQ_TIMELINE_PARAM_TYPE_STRING, "scale_mask", 0, {.s = {0, 0, ""}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "in_root", 0, {.f = {-2147483648.0, 2147483647.0, 0.0}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "out_root", 0, {.f = {-2147483648.0, 2147483647.0, 0.0}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "ctranspose", 0, {.f = {-2147483648.0, 2147483647.0, 0.0}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "mtranspose", 0, {.f = {-2147483648.0, 2147483647.0, 0.0}}},
    // By default the degree fold spans its whole range: a narrower one would move written
    // notes far from the root by octaves (on the chromatic scale -28..28 ends at pitches 32
    // and 88).
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "degree_min", 0, {.f = {-1000.0, 1000.0, -1000.0}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "degree_max", 0, {.f = {-1000.0, 1000.0, 1000.0}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "midinote_min", 0, {.f = {0.0, 127.0, 0.0}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "midinote_max", 0, {.f = {0.0, 127.0, 127.0}}},
    {TQ_TIMELINE_PARAM_TYPE_INT, "quant", 0, {.i = {0, 2147483647, 0}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "strum", 0, {.f = {0.0, 2147483647.0, 0.0}}},
    {TQ_TIMELINE_PARAM_TYPE_BOOL, "strum_ends_together", 0, {.b = {0}}},
    {TQ_TIMELINE_PARAM_TYPE_FLOAT, "velocity", 0, {.f = {0.0, 1.0, 1.0}}},
    {TQ_TIMELINE_PARAM_TYPE_INT, "trans_trig", 0, {.i = {0, 2147483647, 0}}},
    {TQ_TIMELINE_PARAM_TYPE_TRIG, "panic", 0, {}},
    {TQ_TIMELINE_PARAM_TYPE_BOOL, "percussion", 0, {.b = {0}}},
};

// The component is the first member of the base, and the base the first member of the
// note sink, so the three share one address.
tq_timeline_note_sink *note_of(tq_timeline_component *c)
{
    return reinterpret_cast<tq_timeline_note_sink *>(c);
}

tq_timeline_note_sink *note_of(tq_timeline_sink *s)
{
    return reinterpret_cast<tq_timeline_note_sink *>(s);
}

bool index_ok(int i)
{
    return i >= 0 && i < TQ_TIMELINE_NOTE_SINK_NUM_PARAMS;
}

// A double into the float slot of a message; converting one beyond the float range is
// undefined, so it saturates first (NaN and infinities pass as they are).
float to_float(double v)
{
    if (v > FLT_MAX && v < INFINITY)
        return FLT_MAX;
    if (v < -FLT_MAX && v > -INFINITY)
        return -FLT_MAX;
    return (float)v;
}

// ---- Output events ------------------------------------------------------------------------

// The big-endian bytes of a float value.
void put_float(uint8_t *dst, float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    dst[0] = (uint8_t)(u >> 24);
    dst[1] = (uint8_t)(u >> 16);
    dst[2] = (uint8_t)(u >> 8);
    dst[3] = (uint8_t)u;
}

// The note messages are written straight into their payload ("/noteon" or "/noteof" padded
// to 8 bytes, ",ff" to 4, two floats), with room behind them for the info prefix that the
// poll puts in front of the values.
constexpr int32_t kNoteTypetagAt = 8;
constexpr int32_t kNoteValuesAt = 12;
constexpr int32_t kNoteSize = 20;

// Queues the event with its payload's single reference, which passes to the queue. 1, or -8
// when the queue is full.
int queue_event(tq_timeline_note_sink *s, tq_timeline_event *event)
{
    const int written = tq_timeline_event_queue_push(&s->out_queue, 0, 1, event);
    tq_timeline_event_deinit(event);
    const int committed = tq_timeline_event_queue_push_end(&s->out_queue, written);
    return committed > 0 ? committed : TQ_TIMELINE_ERR_FULL;
}

// Any other message of two floats, encoded as given.
int queue_message(tq_timeline_note_sink *s, int64_t offset, int32_t priority, const char *address, double pitch,
                  double velocity)
{
    if (tq_timeline_event_queue_push_begin(&s->out_queue) <= 0)
        return TQ_TIMELINE_ERR_FULL;
    tq_timeline_osc_value values[TQ_TIMELINE_NOTE_NUM_VALUES];
    values[TQ_TIMELINE_NOTE_PITCH].f = to_float(pitch);
    values[TQ_TIMELINE_NOTE_VELOCITY].f = to_float(velocity);
    uint8_t buf[1024];
    const int n = tq_timeline_osc_message_encode(buf, (int)sizeof buf, address, (int)strlen(address), "ff",
                                                 TQ_TIMELINE_NOTE_NUM_VALUES, values, nullptr);
    if (n < 0)
        return n;
    tq_timeline_event event;
    const int r = tq_timeline_event_init_osc(&event, offset, 0, buf, (uint32_t)n);
    if (r < 0)
        return r;
    event.priority = priority;
    return queue_event(s, &event);
}

// "/noteon" (on) or "/noteof" at offset.
int queue_note(tq_timeline_note_sink *s, int64_t offset, int32_t priority, bool on, double pitch, double velocity)
{
    if (tq_timeline_event_queue_push_begin(&s->out_queue) <= 0)
        return TQ_TIMELINE_ERR_FULL;
    tq_timeline_osc_data *data = nullptr;
    const int r =
        tq_timeline_osc_data_make_(&data, kNoteSize, kNoteTypetagAt, kNoteValuesAt, TQ_TIMELINE_OSC_INFO_ROOM);
    if (r < 0)
        return r;
    uint8_t *b = data->bytes;
    memset(b, 0, kNoteValuesAt);
    memcpy(b, on ? "/noteon" : "/noteof", 7);
    memcpy(b + kNoteTypetagAt, ",ff", 3);
    put_float(b + kNoteValuesAt, to_float(pitch));
    put_float(b + kNoteValuesAt + 4, to_float(velocity));
    tq_timeline_event event;
    memset(&event, 0, sizeof event);
    event.type = TQ_TIMELINE_EVENT_TYPE_OSC;
    event.offset = offset;
    event.payload = &data->ref;
    event.lane_index = -1;
    event.sink_index = -1;
    event.output_index = -1;
    event.priority = priority;
    return queue_event(s, &event);
}

// Moves (offset, priority) so that the event sorts after the key's last queued event: the
// out heap orders by offset, then priority, so a note-off at its own note-on's offset
// (a zero-length note, or two gates snapped together by quant) would otherwise leave first
// and the note would never stop.
// The voice of key k, made free with no event queued on its first use since init.
tq_timeline_note_voice *voice_of(tq_timeline_note_sink *s, int k)
{
    uint64_t &word = s->live_voices[k >> 6];
    const uint64_t bit = uint64_t{1} << (k & 63);
    if (!(word & bit)) {
        s->voices[k] = tq_timeline_note_voice{0.0, 0.0, 0.0, INT64_MIN, 0};
        word |= bit;
    }
    return &s->voices[k];
}

// Calls fn on every voice written since init, in key order; the others are free and have
// queued nothing.
template <typename F>
void each_live_voice(tq_timeline_note_sink *s, F fn)
{
    for (int w = 0; w < TQ_TIMELINE_NOTE_SINK_NUM_VOICES / 64; ++w)
        for (uint64_t bits = s->live_voices[w]; bits != 0; bits &= bits - 1)
            fn(&s->voices[w * 64 + __builtin_ctzll(bits)], w * 64 + __builtin_ctzll(bits));
}

void place_after(const tq_timeline_note_voice *v, int64_t *offset, int32_t *priority)
{
    if (*offset < v->offset)
        *offset = v->offset;
    if (*offset == v->offset && *priority <= v->priority)
        *priority = v->priority == INT32_MAX ? INT32_MAX : v->priority + 1;
}

void remember(tq_timeline_note_voice *v, int64_t offset, int32_t priority)
{
    if (offset > v->offset || (offset == v->offset && priority > v->priority)) {
        v->offset = offset;
        v->priority = priority;
    }
}

// Stops every sounding voice now (offset 0): the panic and "/alloff".
void stop_all(tq_timeline_note_sink *s)
{
    each_live_voice(s, [s](tq_timeline_note_voice *v, int) {
        if (!(v->velocity > 0.0))
            return;
        if (queue_note(s, 0, -1, false, v->pitch, 0.0) >= 0) {
            v->velocity = 0.0;
            remember(v, 0, -1);
        }
    });
}

// ---- Pitch mapping ------------------------------------------------------------------------

// A degree read as a real number (the nearest step, with a tenth for each tuning step the
// note lies above or below it: 2.9 and -1.1 lie one step under steps 3 and -1, -1.9 one step
// above step -2) in the form the pitch of a degree reads: the step truncated, and a digit
// that raises its note by 0 to 4 steps or lowers it by 5 to 1. Degrees from 0 up keep the
// rounding they always had; below 0 the step is the floor, so that the fraction counts once.
double normalise(double d)
{
    if (!(d < 0.0) || !std::isfinite(d))
        return std::round(d / 7.0 * 7.0) + std::round(std::fmod(d, 1.0) * 10.0) / 10.0;
    const double below = std::floor(d);
    const double digit = std::round((d - below) * 10.0);
    // Below 0 the pitch of a degree reads the digit of the magnitude, so a raised step
    // carries it away from zero (-2.1 is step -2 raised by one).
    if (digit < 5.0)
        return below - digit / 10.0;
    // The step above, lowered by 10 - digit (-0.9 is step 0 lowered by one).
    return digit >= 10.0 ? below + 1.0 : below + 1.0 - digit / 10.0;
}

// Degree to MIDI pitch through normalisation, the degree fold, mtranspose, the output scale,
// tuning and root, ctranspose and the pitch fold.
double map_degree(const tq_timeline_note_sink *s, double d)
{
    const tq_timeline_note_sink_keys *k = tq_timeline_note_sink_keys_(s);
    if (k->in_scale.octave_length > 0)
        d = normalise(d);
    d = tq_timeline_scale_limit_degree(&k->out_scale, s->degree_min, s->degree_max, d);
    d += s->mtranspose;
    double p = tq_timeline_scale_get_midi_pitch_for_degree(&k->out_scale, &k->out_tuning, d, s->out_root);
    p += s->ctranspose;
    return tq_timeline_scale_limit_midinote(&k->out_scale, s->midinote_min, s->midinote_max, p);
}

// Restarts every sounding note at the pitch its gate's degree maps to now. The degree, not
// the key: a note written in another key (a theme's, following the track) keeps its place
// in the scale, where its key read in the sink's key would put it elsewhere. A percussion
// sink's pitches are its keys, which no change moves: its notes sound on untouched.
void revoice(tq_timeline_note_sink *s)
{
    s->revoice = 0;
    if (s->percussion)
        return;
    float recorded[TQ_TIMELINE_NOTE_SINK_NUM_VOICES];
    bool sounded[TQ_TIMELINE_NOTE_SINK_NUM_VOICES] = {};
    each_live_voice(s, [&](tq_timeline_note_voice *v, int k) {
        sounded[k] = v->velocity > 0.0;
        if (!sounded[k])
            return;
        recorded[k] = to_float(v->velocity);
        if (queue_note(s, 0, -1, false, v->pitch, 0.0) >= 0) {
            v->velocity = 0.0;
            remember(v, 0, -1);
        }
    });
    for (int k = 0; k < TQ_TIMELINE_NOTE_SINK_NUM_VOICES; k++) {
        if (!sounded[k])
            continue;
        tq_timeline_note_voice *v = &s->voices[k];
        const double p = map_degree(s, v->degree);
        const double vel = recorded[k];
        if (!(vel > 0.0) || v->velocity > 0.0) {
            if (queue_note(s, 0, -1, false, v->pitch, 0.0) < 0)
                continue;
            v->velocity = 0.0;
            remember(v, 0, -1);
        }
        if (vel > 0.0 && queue_note(s, 0, 0, true, p, vel) >= 0) {
            v->pitch = p;
            v->velocity = vel;
            remember(v, 0, 0);
        }
    }
}

// remaining: the gates not yet handled, this one included (what the warnings report).
void play_gate(tq_timeline_note_sink *s, const tq_timeline_note_gate *g, int remaining)
{
    double vel = s->velocity * g->velocity;
    if (std::isnan(vel))
        vel = 0.0;
    const int k = g->key;
    if (k < 0 || k >= TQ_TIMELINE_NOTE_SINK_NUM_VOICES || !(g->velocity >= 0.0 && g->velocity <= 1.0)) {
        if (g->on)
            TQ_LOG_WARNING("Failed to start note sink voice %d", remaining);
        else
            TQ_LOG_WARNING("Failed to stop note sink voice %d", remaining);
        return;
    }
    tq_timeline_note_voice *v = voice_of(s, k);
    int64_t offset = g->offset;
    if (s->quant > 0)
        offset -= offset % s->quant;

    if (!g->on) {
        int64_t at = offset;
        int32_t priority = -1;
        place_after(v, &at, &priority);
        if (queue_note(s, at, priority, false, v->pitch, vel) >= 0) {
            v->velocity = 0.0;
            remember(v, at, priority);
        } else {
            TQ_LOG_WARNING("Failed to stop note sink voice %d", remaining);
        }
        return;
    }

    const double p = s->percussion ? (double)k : map_degree(s, g->degree);
    if (!(vel > 0.0) || v->velocity > 0.0) {
        int64_t at = offset;
        int32_t priority = -1;
        place_after(v, &at, &priority);
        if (queue_note(s, at, priority, false, v->pitch, 0.0) < 0) {
            TQ_LOG_WARNING("Failed to start note sink voice %d", remaining);
            return;
        }
        v->velocity = 0.0;
        remember(v, at, priority);
    }
    if (vel > 0.0) {
        int64_t at = offset;
        int32_t priority = 0;
        place_after(v, &at, &priority);
        if (queue_note(s, at, priority, true, p, vel) >= 0) {
            v->pitch = p;
            v->velocity = vel;
            v->degree = g->degree;
            remember(v, at, priority);
        } else {
            TQ_LOG_WARNING("Failed to start note sink voice %d", remaining);
        }
    }
}

// The pending re-voice and gates, in the order they came.
void play_pending(tq_timeline_note_sink *s)
{
    if (s->base.clock != nullptr) {
        const int64_t beat = s->base.clock->beat_start;
        if (beat < s->last_beat)
            each_live_voice(s, [](tq_timeline_note_voice *v, int) { v->offset = INT64_MIN; });
        s->last_beat = beat;
    }
    if (s->revoice)
        revoice(s);
    const int count = s->num_gates;
    for (int g = 0; g < count; g++)
        play_gate(s, &s->gates[g], count - g);
    s->num_gates = 0;
}

// ---- Parameter values ---------------------------------------------------------------------

// The text form of a scale or a tuning, bounded by a print contract (terminated within size).
int text_of(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning, char *buf, int size)
{
    if (scale)
        return tq_timeline_scale_get_string(scale, buf, size);
    int count = tuning->length;
    count = count < 0 ? 0 : (count > TQ_TIMELINE_TUNING_MAX_STEPS ? TQ_TIMELINE_TUNING_MAX_STEPS : count);
    return tq_timeline_darraytostr(buf, size, '.', tuning->semitones, count);
}

// The byte form of a string value: the characters without terminator, at most size of them;
// the full length (also with no buffer).
int put_text(const tq_timeline_scale *scale, const tq_timeline_tuning *tuning, void *buf, int size)
{
    const int len = text_of(scale, tuning, nullptr, 0);
    if (len < 0 || !buf || size <= 0)
        return len;
    if (len < size) {
        text_of(scale, tuning, static_cast<char *>(buf), size);
        return len;
    }
    if (len >= INT_MAX - 1)
        return TQ_TIMELINE_ERR_OVERFLOW;
    // The printers always terminate, so a cut copy goes through a larger area.
    char local[1024];
    char *area = local;
    if (len >= (int)sizeof local) {
        area = static_cast<char *>(malloc((size_t)len + 1));
        if (!area)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    text_of(scale, tuning, area, len + 1);
    memcpy(buf, area, (size_t)size);
    if (area != local)
        free(area);
    return len;
}

void set_float_param(tq_timeline_note_sink *s, double *field, double v, uint32_t trigger)
{
    // A NaN counts as a change.
    if (trigger && (s->trans_trig & trigger) && !(v == *field))
        s->revoice = 1;
    *field = v;
}

// ---- OSC handlers -------------------------------------------------------------------------

tq_timeline_note_sink *handler_sink(tq_timeline_osc_server *server)
{
    return static_cast<tq_timeline_note_sink *>(tq_timeline_osc_server_get_user_data(server));
}

int note_param_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *, const char *, int,
                        const char *letters, int num_values, const tq_timeline_osc_value *values, tq_timeline_event *)
{
    tq_timeline_note_sink *s = handler_sink(server);
    if (!s || num_values < 2)
        return TQ_TIMELINE_ERR_OSC_VALUES;
    tq_timeline_component *c = &s->base.component;
    const int i =
        letters[0] == 'i' ? values[0].i : tq_timeline_component_find_param(c, values[0].s.data, values[0].s.len);
    if (!index_ok(i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const tq_timeline_osc_value &v = values[1];
    switch (NOTE_PARAM_INFO_[i].type) {
    case TQ_TIMELINE_PARAM_TYPE_BOOL: {
        bool b;
        switch (letters[1]) {
        case 'T': b = true; break;
        case 'F': b = false; break;
        case 'd': b = v.d != 0.0; break;
        case 'f': b = v.f != 0.0f; break;
        case 'h': b = v.h != 0; break;
        case 't': b = v.t != 0; break;
        case 'i': b = v.i != 0; break;
        default: return TQ_TIMELINE_ERR_UNSUPPORTED;
        }
        return tq_timeline_component_set_param_bool(c, i, b);
    }
    case TQ_TIMELINE_PARAM_TYPE_INT: {
        int64_t x;
        switch (letters[1]) {
        case 'd': x = tq_timeline_double_to_i64(v.d); break;
        case 'f': x = tq_timeline_double_to_i64(v.f); break;
        case 'h': x = v.h; break;
        case 'i': x = v.i; break;
        default: return TQ_TIMELINE_ERR_UNSUPPORTED;
        }
        return tq_timeline_component_set_param_int(c, i, x);
    }
    case TQ_TIMELINE_PARAM_TYPE_FLOAT: {
        double x;
        switch (letters[1]) {
        case 'd': x = v.d; break;
        case 'f': x = v.f; break;
        case 'h': x = (double)v.h; break;
        case 'i': x = v.i; break;
        case 't': x = (double)v.t; break;
        default: return TQ_TIMELINE_ERR_UNSUPPORTED;
        }
        return tq_timeline_component_set_param_float(c, i, x);
    }
    case TQ_TIMELINE_PARAM_TYPE_STRING:
        if (letters[1] != 's')
            return TQ_TIMELINE_ERR_UNSUPPORTED;
        return tq_timeline_component_set_param_string(c, i, v.s.data, v.s.len);
    default:
        // A trigger cannot be fired from a message.
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    }
}

int note_onoff_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *, const char *address,
                        int address_len, const char *, int num_values, const tq_timeline_osc_value *values,
                        tq_timeline_event *event)
{
    tq_timeline_note_sink *s = handler_sink(server);
    if (!s || num_values < TQ_TIMELINE_NOTE_GATE_NUM_VALUES)
        return TQ_TIMELINE_ERR_OSC_VALUES;
    if (s->num_gates >= TQ_TIMELINE_NOTE_SINK_MAX_GATES) {
        if (s->dropped_gates < INT32_MAX)
            ++s->dropped_gates;
        return 0;
    }
    tq_timeline_note_gate *g = &s->gates[s->num_gates++];
    g->degree = values[TQ_TIMELINE_NOTE_GATE_DEGREE].d;
    g->on = address_len >= 3 && address[2] == 'n' ? 1 : 0;
    g->velocity = values[TQ_TIMELINE_NOTE_GATE_VELOCITY].f;
    g->offset = event ? event->offset : 0;
    // A NaN key must not become key 0; INT32_MIN is refused by process like any other bad key.
    const float key = values[TQ_TIMELINE_NOTE_GATE_KEY].f;
    g->key = std::isnan(key) ? INT32_MIN : tq_timeline_double_to_i32(key);
    return 0;
}

int root_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *, const char *, int, const char *,
                  int num_values, const tq_timeline_osc_value *values, tq_timeline_event *)
{
    tq_timeline_note_sink *s = handler_sink(server);
    if (!s || num_values < 1)
        return TQ_TIMELINE_ERR_OSC_VALUES;
    tq_timeline_component_set_param_float(&s->base.component, TQ_TIMELINE_NOTE_PARAM_OUT_ROOT, values[0].f);
    return 0;
}

int scale_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *, const char *, int, const char *,
                   int num_values, const tq_timeline_osc_value *values, tq_timeline_event *)
{
    tq_timeline_note_sink *s = handler_sink(server);
    if (!s || num_values < 2)
        return TQ_TIMELINE_ERR_OSC_VALUES;
    tq_timeline_component_set_param_string(&s->base.component, TQ_TIMELINE_NOTE_PARAM_OUT_SCALE, values[1].s.data,
                                           values[1].s.len);
    return 0;
}

// A lane that stops or mutes, and a track that stops, send "/alloff": the lane will send no
// more note-offs, so everything sounding stops here. Gates still pending came before the
// message; played after it they would start notes that nothing stops, so they are dropped.
int alloff_handler_(tq_timeline_osc_server *server, const tq_timeline_osc_handler *, const char *, int, const char *,
                    int, const tq_timeline_osc_value *, tq_timeline_event *)
{
    tq_timeline_note_sink *s = handler_sink(server);
    if (!s)
        return TQ_TIMELINE_ERR_GENERIC;
    s->num_gates = 0;
    stop_all(s);
    return 0;
}

const tq_timeline_osc_handler NOTE_OSC_HANDLERS_[] = {
    {.name = "note sink param", .address = "/ns/p", .typetag = "[si]?", .function = note_param_handler_},
    {.name = "note_on", .address = "/on", .typetag = "dff", .function = note_onoff_handler_},
    {.name = "note_off", .address = "/of", .typetag = "dff", .function = note_onoff_handler_},
    {.name = "root", .address = "/root", .typetag = "f", .function = root_handler_},
    {.name = "scale", .address = "/scale", .typetag = "is", .function = scale_handler_},
    {.name = "alloff", .address = "/alloff", .typetag = "*", .function = alloff_handler_},
};
constexpr int NUM_NOTE_OSC_HANDLERS = (int)(sizeof NOTE_OSC_HANDLERS_ / sizeof NOTE_OSC_HANDLERS_[0]);

} // namespace

// ---- Construction -------------------------------------------------------------------------

int tq_timeline_note_sink_init(tq_timeline_note_sink *sink, tq_timeline_clock *clock)
{
    if (!sink)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    memset(reinterpret_cast<char *>(sink), 0, sizeof *sink);
    int r = tq_timeline_sink_init(&sink->base, clock);
    if (r < 0)
        return r;
    sink->base.type = TQ_TIMELINE_SINK_TYPE_NOTE_;
    sink->base.ops.free = tq_timeline_note_free_;
    sink->base.ops.process = tq_timeline_note_process_;
    sink->base.ops.push = tq_timeline_note_push_;
    sink->base.ops.poll = tq_timeline_note_poll_;
    sink->base.ops.ready = nullptr;
    sink->base.ops.reset = tq_timeline_note_reset_;
    sink->base.component.ops.get_param_value = tq_timeline_note_get_param_value_;
    sink->base.component.ops.set_param_value = tq_timeline_note_set_param_value_;

    sink->velocity = 1.0;
    sink->degree_min = NOTE_PARAM_INFO_[TQ_TIMELINE_NOTE_PARAM_DEGREE_MIN].value.f.def;
    sink->degree_max = NOTE_PARAM_INFO_[TQ_TIMELINE_NOTE_PARAM_DEGREE_MAX].value.f.def;
    sink->midinote_min = 0.0;
    sink->midinote_max = 127.0;

    r = tq_timeline_osc_server_init(&sink->osc_server, "note_osc_server", NUM_NOTE_OSC_HANDLERS, NOTE_OSC_HANDLERS_,
                                    sink);
    if (r < 0) {
        tq_timeline_sink_deinit(&sink->base);
        return r;
    }
    // Read only once written (live_voices, num_gates): the pages stay out of memory until the
    // sink plays.
    auto *play = static_cast<tq_timeline_note_sink_play *>(tq_timeline_pages_map(sizeof(tq_timeline_note_sink_play)));
    if (!play) {
        tq_timeline_osc_server_deinit(&sink->osc_server);
        tq_timeline_sink_deinit(&sink->base);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    sink->keys = &play->keys;
    sink->gates = play->gates;
    sink->voices = play->voices;
    r = tq_timeline_event_queue_init(&sink->out_queue, TQ_TIMELINE_NOTE_SINK_QUEUE_CAPACITY);
    if (r < 0) {
        tq_timeline_pages_unmap(play, sizeof *play);
        tq_timeline_osc_server_deinit(&sink->osc_server);
        tq_timeline_sink_deinit(&sink->base);
        return r;
    }
    r = tq_timeline_component_use_const_table(&sink->base.component, NOTE_PARAM_INFO_,
                                              TQ_TIMELINE_NOTE_SINK_NUM_PARAMS);
    if (r < 0) {
        tq_timeline_note_sink_deinit(sink);
        return r;
    }
    return 0;
}

tq_timeline_sink *tq_timeline_note_sink_new(tq_timeline_clock *clock)
{
    // Not calloc: the initialisation clears the record.
    tq_timeline_note_sink *sink = static_cast<tq_timeline_note_sink *>(malloc(sizeof(tq_timeline_note_sink)));
    if (!sink)
        return nullptr;
    if (tq_timeline_note_sink_init(sink, clock) < 0) {
        free(sink);
        return nullptr;
    }
    return &sink->base;
}

void tq_timeline_note_sink_deinit(tq_timeline_note_sink *sink)
{
    if (!sink)
        return;
    tq_timeline_event_queue_deinit(&sink->out_queue);
    // The keys lead the block that holds all three.
    tq_timeline_pages_unmap(sink->keys, sizeof(tq_timeline_note_sink_play));
    sink->keys = nullptr;
    sink->gates = nullptr;
    sink->voices = nullptr;
    tq_timeline_osc_server_deinit(&sink->osc_server);
    tq_timeline_sink_deinit(&sink->base);
}

void tq_timeline_note_free_(tq_timeline_sink *sink)
{
    if (!sink)
        return;
    tq_timeline_note_sink_deinit(note_of(sink));
    free(note_of(sink));
}

const tq_timeline_note_sink_keys *tq_timeline_note_sink_keys_(const tq_timeline_note_sink *s)
{
    if (s->keys_written)
        return s->keys;
    static const tq_timeline_note_sink_keys defaults = [] {
        tq_timeline_note_sink_keys k{};
        tq_timeline_tuning_set_string(&k.in_tuning, "et12", 4);
        tq_timeline_tuning_set_string(&k.out_tuning, "et12", 4);
        tq_timeline_scale_set_string(&k.in_scale, "ionian", 6);
        tq_timeline_scale_set_string(&k.out_scale, "ionian", 6);
        return k;
    }();
    return &defaults;
}

// ---- Sink operations ----------------------------------------------------------------------

int tq_timeline_note_push_(tq_timeline_sink *sink, int n, const tq_timeline_event *events)
{
    if (!sink || !events || n <= 0)
        return 0;
    tq_timeline_note_sink *s = note_of(sink);
    const bool debug = tq_timeline_logger_get_log_level() >= TQ_LOG_LEVEL_DEBUG;
    int taken = 0;
    for (int i = 0; i < n; i++) {
        const tq_timeline_event *e = &events[i];
        if (e->type != TQ_TIMELINE_EVENT_TYPE_OSC) {
            TQ_LOG_DEBUG("Note sink ignored non-OSC event of type %d\n", (int)e->type);
            continue;
        }
        if (!e->payload) {
            TQ_LOG_DEBUG("Note sink ignored event of type %d with no refcounted\n", (int)e->type);
            continue;
        }
        const tq_timeline_osc_data *data = reinterpret_cast<const tq_timeline_osc_data *>(e->payload);
        // The handlers read the event's offset only; a byte copy lends it without a reference.
        tq_timeline_event local = *e;
        int row = -1;
        const int r = tq_timeline_osc_server_handle_data(&s->osc_server, data, &row, &local);
        if (r < 0) {
            if (debug) {
                char text[1024];
                tq_timeline_osc_to_str(data->bytes, data->size, text, (int)sizeof text);
                TQ_LOG_DEBUG("Note sink ignored invalid OSC event: %s\n", text);
            }
            continue;
        }
        taken++;
        if (debug) {
            const tq_timeline_osc_handler *h = tq_timeline_osc_server_get_handler(&s->osc_server, row);
            const char *address = tq_timeline_osc_data_get_address(data);
            const char *typetag = tq_timeline_osc_data_get_typetag(data);
            TQ_LOG_DEBUG("Note sink handled event '%s,%s' offset=%lld handler='%s'", address ? address : "",
                         typetag ? typetag : "", (long long)e->offset, h && h->name ? h->name : "NULL");
        }
    }
    return taken;
}

int tq_timeline_note_process_(tq_timeline_sink *sink)
{
    if (!sink)
        return 0;
    tq_timeline_note_sink *s = note_of(sink);
    play_pending(s);
    if (s->dropped_gates > 0) {
        TQ_LOG_WARNING("Note sink %d dropped %d note-ons and note-offs of one step: it plays at most %d in a step",
                       sink->index, s->dropped_gates, TQ_TIMELINE_NOTE_SINK_MAX_GATES);
        s->dropped_gates = 0;
    }
    return 0;
}

int tq_timeline_note_reset_(tq_timeline_sink *sink)
{
    if (!sink)
        return 0;
    // A track starts again from nothing: what its stop left here (the note-offs its "/alloff"
    // made, which the engine's own all-off already did) must not play in the new run.
    tq_timeline_note_sink *s = note_of(sink);
    tq_timeline_event_queue_clear(&s->out_queue);
    s->num_gates = 0;
    s->dropped_gates = 0;
    s->revoice = 0;
    each_live_voice(s, [](tq_timeline_note_voice *v, int) {
        v->velocity = 0.0;
        v->offset = INT64_MIN;
    });
    s->last_beat = 0;
    return 0;
}

int tq_timeline_note_poll_(tq_timeline_sink *sink, int max, tq_timeline_event *out)
{
    if (!sink || max <= 0)
        return 0;
    // The ring is written and read in the same step: the events leave with the slots'
    // references, so that the poll's stamp finds each payload held once and writes it in place.
    if (out == nullptr)
        return tq_timeline_event_queue_poll_raw(&note_of(sink)->out_queue, max, nullptr);
    return tq_timeline_event_queue_poll_take(&note_of(sink)->out_queue, max, out);
}

int tq_timeline_note_sink_push_event_(tq_timeline_note_sink *sink, int64_t offset, const char *address,
                                      const double *values)
{
    if (!sink || !address || !values)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const bool off = strcmp(address, "/noteof") == 0;
    const int32_t priority = off ? -1 : 0;
    if (off || strcmp(address, "/noteon") == 0)
        return queue_note(sink, offset, priority, !off, values[TQ_TIMELINE_NOTE_PITCH],
                          values[TQ_TIMELINE_NOTE_VELOCITY]);
    return queue_message(sink, offset, priority, address, values[TQ_TIMELINE_NOTE_PITCH],
                         values[TQ_TIMELINE_NOTE_VELOCITY]);
}

// ---- Parameter operations -----------------------------------------------------------------

int tq_timeline_note_get_param_value_(tq_timeline_component *c, int i, void *value, int size)
{
    if (!c)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_note_sink *s = note_of(c);
    const tq_timeline_note_sink_keys *k = tq_timeline_note_sink_keys_(s);
    switch (i) {
    case TQ_TIMELINE_NOTE_PARAM_IN_TUNING: return put_text(nullptr, &k->in_tuning, value, size);
    case TQ_TIMELINE_NOTE_PARAM_OUT_TUNING: return put_text(nullptr, &k->out_tuning, value, size);
    case TQ_TIMELINE_NOTE_PARAM_IN_SCALE: return put_text(&k->in_scale, nullptr, value, size);
    case TQ_TIMELINE_NOTE_PARAM_OUT_SCALE: return put_text(&k->out_scale, nullptr, value, size);
    case TQ_TIMELINE_NOTE_PARAM_SCALE_MASK:
    case TQ_TIMELINE_NOTE_PARAM_STRUM:
    case TQ_TIMELINE_NOTE_PARAM_STRUM_ENDS_TOGETHER: return 0;
    case TQ_TIMELINE_NOTE_PARAM_IN_ROOT: return tq_timeline_param_put_f64(value, size, s->in_root);
    case TQ_TIMELINE_NOTE_PARAM_OUT_ROOT: return tq_timeline_param_put_f64(value, size, s->out_root);
    case TQ_TIMELINE_NOTE_PARAM_CTRANSPOSE: return tq_timeline_param_put_f64(value, size, s->ctranspose);
    case TQ_TIMELINE_NOTE_PARAM_MTRANSPOSE: return tq_timeline_param_put_f64(value, size, s->mtranspose);
    case TQ_TIMELINE_NOTE_PARAM_DEGREE_MIN: return tq_timeline_param_put_f64(value, size, s->degree_min);
    case TQ_TIMELINE_NOTE_PARAM_DEGREE_MAX: return tq_timeline_param_put_f64(value, size, s->degree_max);
    case TQ_TIMELINE_NOTE_PARAM_MIDINOTE_MIN: return tq_timeline_param_put_f64(value, size, s->midinote_min);
    case TQ_TIMELINE_NOTE_PARAM_MIDINOTE_MAX: return tq_timeline_param_put_f64(value, size, s->midinote_max);
    case TQ_TIMELINE_NOTE_PARAM_QUANT: return tq_timeline_param_put_i64(value, size, s->quant);
    case TQ_TIMELINE_NOTE_PARAM_VELOCITY: return tq_timeline_param_put_f64(value, size, s->velocity);
    case TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG: return tq_timeline_param_put_i64(value, size, (int64_t)s->trans_trig);
    case TQ_TIMELINE_NOTE_PARAM_PANIC: return TQ_TIMELINE_ERR_UNSUPPORTED;
    case TQ_TIMELINE_NOTE_PARAM_PERCUSSION: return tq_timeline_param_put_bool(value, size, s->percussion != 0);
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

namespace {

// The tunings and scales. A new output tuning or scale re-voices the notes that sound when
// trans_trig asks for it.
int set_text_param(tq_timeline_note_sink *s, int i, const char *text, int len)
{
    if (!s->keys_written) {
        *s->keys = *tq_timeline_note_sink_keys_(s);
        s->keys_written = 1;
    }
    tq_timeline_note_sink_keys *k = s->keys;
    switch (i) {
    case TQ_TIMELINE_NOTE_PARAM_IN_TUNING: tq_timeline_tuning_set_string(&k->in_tuning, text, len); return 0;
    case TQ_TIMELINE_NOTE_PARAM_OUT_TUNING: {
        const tq_timeline_tuning old = k->out_tuning;
        tq_timeline_tuning_set_string(&k->out_tuning, text, len);
        if ((s->trans_trig & TQ_TIMELINE_NOTE_TRIG_OUT_TUNING) && tq_timeline_tuning_cmp(&old, &k->out_tuning) != 0)
            s->revoice = 1;
        return 0;
    }
    case TQ_TIMELINE_NOTE_PARAM_IN_SCALE: return tq_timeline_scale_set_string(&k->in_scale, text, len);
    default: {
        const tq_timeline_scale old = k->out_scale;
        const int r = tq_timeline_scale_set_string(&k->out_scale, text, len);
        if ((s->trans_trig & TQ_TIMELINE_NOTE_TRIG_OUT_SCALE) && tq_timeline_scale_cmp(&old, &k->out_scale) != 0)
            s->revoice = 1;
        return r;
    }
    }
}

// quant, trans_trig, percussion and the panic trigger.
int set_whole_param(tq_timeline_note_sink *s, int i, const void *value, int size)
{
    int64_t n = 0;
    bool b = false;
    int r;
    switch (i) {
    case TQ_TIMELINE_NOTE_PARAM_QUANT:
        if ((r = tq_timeline_param_get_i64(value, size, &n)) < 0)
            return r;
        s->quant = n > 0 ? n : 0;
        return 0;
    case TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG:
        if ((r = tq_timeline_param_get_i64(value, size, &n)) < 0)
            return r;
        s->trans_trig = (uint32_t)(uint64_t)n;
        return 0;
    case TQ_TIMELINE_NOTE_PARAM_PANIC: stop_all(s); return 0;
    default:
        if ((r = tq_timeline_param_get_bool(value, size, &b)) < 0)
            return r;
        s->percussion = b ? 1 : 0;
        return 0;
    }
}

// The floats: roots, transpositions, ranges and velocity.
int set_number_param(tq_timeline_note_sink *s, int i, const void *value, int size)
{
    double x = 0.0;
    const int r = tq_timeline_param_get_f64(value, size, &x);
    if (r < 0)
        return r;
    switch (i) {
    case TQ_TIMELINE_NOTE_PARAM_IN_ROOT: s->in_root = x; break;
    case TQ_TIMELINE_NOTE_PARAM_OUT_ROOT: set_float_param(s, &s->out_root, x, TQ_TIMELINE_NOTE_TRIG_OUT_ROOT); break;
    case TQ_TIMELINE_NOTE_PARAM_CTRANSPOSE:
        set_float_param(s, &s->ctranspose, x, TQ_TIMELINE_NOTE_TRIG_CTRANSPOSE);
        break;
    case TQ_TIMELINE_NOTE_PARAM_MTRANSPOSE:
        set_float_param(s, &s->mtranspose, x, TQ_TIMELINE_NOTE_TRIG_MTRANSPOSE);
        break;
    case TQ_TIMELINE_NOTE_PARAM_DEGREE_MIN: s->degree_min = x; break;
    case TQ_TIMELINE_NOTE_PARAM_DEGREE_MAX: s->degree_max = x; break;
    case TQ_TIMELINE_NOTE_PARAM_MIDINOTE_MIN: s->midinote_min = x; break;
    case TQ_TIMELINE_NOTE_PARAM_MIDINOTE_MAX: s->midinote_max = x; break;
    case TQ_TIMELINE_NOTE_PARAM_VELOCITY: s->velocity = x; break;
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
    return 0;
}

} // namespace

int tq_timeline_note_set_param_value_(tq_timeline_component *c, int i, const void *value, int size)
{
    if (!c)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_note_sink *s = note_of(c);
    // Gates still pending came before the change (a key change on the transport, a script
    // hook): they play as things stood, and the change holds from here on.
    if (index_ok(i) && s->num_gates > 0)
        play_pending(s);
    switch (i) {
    case TQ_TIMELINE_NOTE_PARAM_IN_TUNING:
    case TQ_TIMELINE_NOTE_PARAM_OUT_TUNING:
    case TQ_TIMELINE_NOTE_PARAM_IN_SCALE:
    case TQ_TIMELINE_NOTE_PARAM_OUT_SCALE: {
        const char *text = static_cast<const char *>(value);
        return set_text_param(s, i, text, text ? size : 0);
    }
    case TQ_TIMELINE_NOTE_PARAM_SCALE_MASK:
    case TQ_TIMELINE_NOTE_PARAM_STRUM:
    case TQ_TIMELINE_NOTE_PARAM_STRUM_ENDS_TOGETHER: return 0;
    case TQ_TIMELINE_NOTE_PARAM_QUANT:
    case TQ_TIMELINE_NOTE_PARAM_TRANS_TRIG:
    case TQ_TIMELINE_NOTE_PARAM_PANIC:
    case TQ_TIMELINE_NOTE_PARAM_PERCUSSION: return set_whole_param(s, i, value, size);
    default: break;
    }
    if (!index_ok(i))
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return set_number_param(s, i, value, size);
}
