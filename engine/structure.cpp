// A track's musical structure and mix as the host reaches them: stingers, parts and bars and
// where the track is in them, quantised beats and times, conversions between beats, time and
// frames, fades of the current track and theme, and the amp of a mixer channel.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "engine/track_internal.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/tempo_map.h"
#include "tembric.h"
#include "timeline/clock.h"
#include "timeline/context.h"
#include "timeline/lane.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"
#include "timeline/sink.h"

namespace {

// Gives the host a track's musical structure and mix. Each function looks a track up by id and
// answers with error codes. The current part or bar, fades and channel amp are read or changed
// under engine->process_mutex. Starting a stinger writes OSC events for the play and its later
// stop. "/stinger/start" and "/stinger/stop" messages go, wrapped in "/sink", into the track's
// context for each sink without its own stinger. "/lane/status" events go through
// tembric_event_push. Fades and amp changes become events on the engine's output heap; a fade that
// stops its target also queues a "/status" event on the input heap. Conversions scale a value by
// the track's tempo and sample rate.
constexpr int kMessageSize = 512;
// Factor of one million, used to scale results such as the seconds from the tempo map into finer
// integer time units.
constexpr double kMicro = 1000000.0;

// ---- Stingers -------------------------------------------------------------------------------

// The message for one sink, "/sink" "ib" (sink index, the message as a blob), pushed into
// the track's context for every sink that does not play a stinger itself.
int send_to_sinks(tq_timeline_track *track, const char *address, int32_t lane, int64_t offset, int64_t duration)
{
    // Messages are encoded into fixed buffers of kMessageSize bytes; a message that does not fit
    // makes the encoder return a negative status, which is passed on.
    uint8_t inner[kMessageSize];
    tq_timeline_osc_value v[2];
    v[0].i = lane;
    // The inner message is encoded once, with the lane, before v[0] is reused below for each
    // sink's index.
    const int size =
        tq_timeline_osc_message_encode(inner, sizeof inner, address, (int)strlen(address), "i", 1, v, nullptr);
    if (size < 0)
        return size;
    tq_timeline_context *context = track->context;
    const int n = tq_timeline_context_get_num_sinks(context);
    for (int k = 0; k < n; ++k) {
        if (tq_timeline_context_get_sink(context, k)->stinger)
            continue;
        v[0].i = k;
        v[1].b = tq_timeline_osc_blob{size, inner};
        tq_timeline_event ev;
        int r = track_make_osc_(&ev, offset, duration, 0, "/sink", "ib", v);
        if (r < 0)
            return r;
        r = tq_timeline_context_push(context, 1, &ev);
        tq_timeline_event_deinit(&ev);
        // A push that takes no event gives TQ_TIMELINE_ERR_FULL; sinks handled earlier in the loop
        // keep their events.
        if (r <= 0)
            return r < 0 ? r : TQ_TIMELINE_ERR_FULL;
    }
    return 0;
}

// "/lane/status" with the letters and values given, into the track at time. 0 or the
// failure.
int push_lane_status(tembric_engine *engine, int id, int64_t time, const char *tags, const tq_timeline_osc_value *v)
{
    uint8_t msg[kMessageSize];
    // The address length, 12, is given directly, while the tag length is measured.
    const int size =
        tq_timeline_osc_message_encode(msg, sizeof msg, "/lane/status", 12, tags, (int)strlen(tags), v, nullptr);
    if (size < 0)
        return size;
    const int r = tembric_event_push(engine, id, time, reinterpret_cast<const char *>(msg), size);
    // The push's positive result is reduced to 0.
    return r < 0 ? r : 0;
}

// ---- Parts and bars -------------------------------------------------------------------------

// The first value of the region event on the lane that covers the lane's beat, when it is
// an OSC event with that address; -3 otherwise.
int region_number(const tq_timeline_lane *lane, const char *address)
{
    const tq_timeline_event_sequence *seq = lane ? lane->sequence : nullptr;
    if (!seq)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Searches all events (0, -1) for the region that covers the lane clock's beat_start.
    const int k = tq_timeline_event_sequence_find_region(seq, 0, -1, lane->clock.beat_start);
    if (k < 0)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const tq_timeline_event *e = &seq->events[k];
    if (e->type != TQ_TIMELINE_EVENT_TYPE_OSC || !e->payload)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const auto *data = reinterpret_cast<const tq_timeline_osc_data *>(e->payload);
    const char *a = tq_timeline_osc_data_get_address(data);
    const char *tags = tq_timeline_osc_data_get_typetag(data);
    // The region must carry exactly the requested address and start with an int argument; anything
    // else is not found.
    if (!a || !tags || strcmp(a, address) != 0 || tags[0] != 'i')
        return TQ_TIMELINE_ERR_NOT_FOUND;
    tq_timeline_osc_value v;
    if (tq_timeline_osc_data_get_values(data, 0, "i", &v) < 0)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return v.i;
}

int current_region(tembric_engine *engine, int id, uint32_t lane, const char *address)
{
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // Only a playing track has a current part or bar; otherwise the result is
    // TQ_TIMELINE_ERR_UNSUPPORTED.
    if (track->context->status != TQ_TIMELINE_TRACK_STATUS_PLAYING)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    return region_number(tq_timeline_context_get_lane(track->context, (int)lane), address);
}

// ---- Conversions ----------------------------------------------------------------------------

double track_tempo(const tq_timeline_track *track)
{
    return (double)track->context->clock.tempo;
}

double track_rate(const tq_timeline_track *track)
{
    return track->audio_context.sample_rate;
}

// x times a over b; 0 when b is 0 or below; -3.0 for an invalid id.
double convert(tembric_engine *engine, int id, double x, double (*a)(const tq_timeline_track *),
               double (*b)(const tq_timeline_track *), double scale)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return (double)TQ_TIMELINE_ERR_NOT_FOUND;
    // A null a or b counts as 1. The result is x / b * a * scale; for example, beats from frames
    // with x 96000, rate 48000 and tempo 2 gives 96000 / 48000 * 2 = 4.
    const double over = b ? b(track) : 1.0;
    if (over <= 0.0)
        return 0.0;
    return x / over * (a ? a(track) : 1.0) * scale;
}

// The next quantised beat of the track's clock, less its beat start when relative.
int64_t quant_position(const tq_timeline_track *track, int64_t quantum, int64_t offset, bool relative)
{
    const tq_timeline_clock *clock = &track->context->clock;
    const int64_t q = tq_timeline_clock_get_next_quant_beat(clock, quantum, offset);
    // Relative results subtract with saturation; for example, a next quantised beat of 16 with
    // beat_start 10 gives 6.
    return relative ? tq_timeline_sat_sub_i64(q, clock->beat_start) : q;
}

// ---- Fades and channel amp ------------------------------------------------------------------

// Encodes the message into an event (offset, duration 0, the theme flag) and pushes it into
// heap. 0; the encoder's status or -8, logged with the two texts given.
int push_message(const char *func, tq_timeline_event_heap *heap, int64_t offset, bool is_theme, const char *address,
                 const char *tags, const tq_timeline_osc_value *v, const char *encode_failed, const char *push_failed)
{
    tq_timeline_event ev;
    const int r = track_make_osc_(&ev, offset, 0, 0, address, tags, v);
    if (r < 0) {
        tq_timeline_logger_error(&TQ_DEFAULT_LOG, func, __LINE__, encode_failed, tq_timeline_string_err(r));
        return r;
    }
    // The theme flag is set after the event is built, so the flag passed to track_make_osc_ (0)
    // does not decide it.
    ev.is_theme = is_theme ? 1 : 0;
    const int n = tq_timeline_event_heap_push(heap, 1, &ev);
    tq_timeline_event_deinit(&ev);
    // Anything other than exactly one pushed event is logged and reported as full.
    if (n != 1) {
        tq_timeline_logger_error(&TQ_DEFAULT_LOG, func, __LINE__, push_failed,
                                 tq_timeline_string_err(TQ_TIMELINE_ERR_FULL));
        return TQ_TIMELINE_ERR_FULL;
    }
    return 0;
}

// The mixer channel of track id that has an "amp" parameter; nullptr with *index -3 when
// there is none, else *index the parameter's index.
tq_audio_channel *amp_channel(tembric_engine *engine, int id, int channel, tq_timeline_track **track, int *index)
{
    *index = TQ_TIMELINE_ERR_NOT_FOUND;
    *track = tembric_find_track_(engine, id);
    // *track is set before any check, so callers get the track even when the channel is refused.
    if (!*track || channel < 0 || channel >= (*track)->audio_context.channel_count)
        return nullptr;
    tq_audio_channel *ch = tq_audio_context_get_channel(&(*track)->audio_context, channel);
    if (!ch)
        return nullptr;
    *index = tq_timeline_component_find_param(&ch->unit.component, "amp", 3);
    // The "amp" lookup gives the parameter index, or a negative code that is left in *index as the
    // caller's error.
    return *index >= 0 ? ch : nullptr;
}

// A field of entry k of the track's parts or bars; -3 for an invalid id or index.
template <typename T>
int64_t entry_field(tembric_engine *engine, int id, int k, const T *(*get)(const tq_timeline_track *, int),
                    int64_t T::*field)
{
    // A null engine is TQ_TIMELINE_ERR_INVALID_VALUE; an unknown track or entry is
    // TQ_TIMELINE_ERR_NOT_FOUND.
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    const T *entry = track ? get(track, k) : nullptr;
    return entry ? entry->*field : (int64_t)TQ_TIMELINE_ERR_NOT_FOUND;
}

} // namespace

// ---- Stingers -------------------------------------------------------------------------------

int tembric_get_num_stingers(tembric_engine *engine, int id)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    return track ? tq_timeline_track_get_num_stingers(track) : (int)TQ_TIMELINE_ERR_NOT_FOUND;
}

int64_t tembric_get_stinger_pickup(tembric_engine *engine, int id, int stinger)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    const tq_timeline_track_stinger *s = track ? tq_timeline_track_get_stinger(track, stinger) : nullptr;
    return s ? s->pickup : (int64_t)TQ_TIMELINE_ERR_NOT_FOUND;
}

// Mode 1 leaves a playing lane alone and returns 0. Mode 2 stops a playing lane. Any other case
// starts the stinger, including mode 2 on a lane that is not playing. A start at time 1000 with
// duration 480 sends the sink start at 999 and lane status PLAYING at 1000. It then sends STOPPED
// at 1480 and the sink stop at 1480.
int tembric_stinger_start(tembric_engine *engine, int id, int stinger, int64_t time, int mode)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *track = tembric_find_track_(engine, id);
    const tq_timeline_track_stinger *s = track ? tq_timeline_track_get_stinger(track, stinger) : nullptr;
    if (!s)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const tq_timeline_lane *lane = tq_timeline_context_get_lane(track->context, s->lane_index);
    // A stinger whose lane index the context does not have is reported as TQ_TIMELINE_ERR_BUG.
    if (!lane)
        return TQ_TIMELINE_ERR_BUG;
    const bool playing = lane->status == TQ_TIMELINE_LANE_STATUS_PLAYING;
    if (mode == 1 && playing)
        return 0;
    const bool stop = mode == 2 && playing;
    int first = 0;
    const tq_timeline_event_sequence *seq = lane->sequence;
    // When the lane has no sequence, or no events start inside the stinger's window, nothing is
    // sent and 0 is returned.
    if (!seq ||
        tq_timeline_event_sequence_get_window_start(seq, 0, seq->num_events, s->offset, s->duration, &first) <= 0)
        return 0;
    int r = send_to_sinks(track, stop ? "/stinger/stop" : "/stinger/start", s->lane_index,
                          tq_timeline_sat_sub_i64(time, 1), stop ? 0 : s->duration);
    if (r < 0)
        return r;
    tq_timeline_osc_value v[3];
    v[0].i = s->lane_index;
    v[1].i = stop ? TQ_TIMELINE_LANE_STATUS_STOPPED : TQ_TIMELINE_LANE_STATUS_PLAYING;
    v[2].h = s->offset;
    r = push_lane_status(engine, id, time, "iih", v);
    // The stop path ends after its status event; only a start also schedules the end-of-stinger
    // events.
    if (stop || r < 0)
        return r;
    // The end is computed with saturation, so a huge duration cannot wrap around.
    const int64_t end = tq_timeline_sat_add_i64(time, s->duration);
    v[1].i = TQ_TIMELINE_LANE_STATUS_STOPPED;
    r = push_lane_status(engine, id, end, "ii", v);
    if (r < 0)
        return r;
    return send_to_sinks(track, "/stinger/stop", s->lane_index, end, 0);
}

// ---- Parts and bars -------------------------------------------------------------------------

int tembric_get_num_parts(tembric_engine *engine, int id)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    return track ? track->num_parts : (int)TQ_TIMELINE_ERR_NOT_FOUND;
}

const char *tembric_get_part_name(tembric_engine *engine, int id, int part)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    const tq_timeline_track_part *p = track ? tq_timeline_track_get_part(track, part) : nullptr;
    // Unlike the control getters, an unknown track or part gives nullptr here, not "".
    return p ? p->name : nullptr;
}

int64_t tembric_get_part_offset(tembric_engine *engine, int id, int part)
{
    return entry_field(engine, id, part, tq_timeline_track_get_part, &tq_timeline_track_part::offset);
}

int64_t tembric_get_part_duration(tembric_engine *engine, int id, int part)
{
    return entry_field(engine, id, part, tq_timeline_track_get_part, &tq_timeline_track_part::duration);
}

int tembric_get_current_part_(tembric_engine *engine, int id)
{
    return current_region(engine, id, TQ_TIMELINE_TRANSPORT_LANE_PARTS, "/part");
}

int tembric_get_current_part(tembric_engine *engine, int id)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // A failed lock is returned as it stands; tembric_get_current_part_ does the same lookup
    // without taking the lock.
    const int r = tq_timeline_mutex_lock(engine->process_mutex);
    if (r < 0)
        return r;
    const int part = tembric_get_current_part_(engine, id);
    tq_timeline_mutex_unlock(engine->process_mutex);
    return part;
}

int tembric_get_num_bars(tembric_engine *engine, int id)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    return track ? track->num_bars : (int)TQ_TIMELINE_ERR_NOT_FOUND;
}

int64_t tembric_get_bar_offset(tembric_engine *engine, int id, int bar)
{
    return entry_field(engine, id, bar, tq_timeline_track_get_bar, &tq_timeline_track_bar::offset);
}

int64_t tembric_get_bar_duration(tembric_engine *engine, int id, int bar)
{
    return entry_field(engine, id, bar, tq_timeline_track_get_bar, &tq_timeline_track_bar::length);
}

int tembric_get_current_bar(tembric_engine *engine, int id)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int r = tq_timeline_mutex_lock(engine->process_mutex);
    if (r < 0)
        return r;
    const int bar = current_region(engine, id, TQ_TIMELINE_TRANSPORT_LANE_BARS, "/bar");
    tq_timeline_mutex_unlock(engine->process_mutex);
    return bar;
}

// ---- Quantisation ---------------------------------------------------------------------------

int64_t tembric_get_next_quant_beat(tembric_engine *engine, int id, int64_t quantum, int64_t offset)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    return track ? quant_position(track, quantum, offset, false) : (int64_t)TQ_TIMELINE_ERR_NOT_FOUND;
}

int64_t tembric_get_next_quant_time(tembric_engine *engine, int id, int64_t quantum, int64_t offset, bool relative)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const int64_t q = quant_position(track, quantum, offset, relative);
    // The quantised beat goes through the model's tempo map to seconds, is scaled by one million,
    // and is converted to int64.
    return tq_timeline_double_to_i64(tq_util_seconds_from_tempo(q, &track->model->tempi) * kMicro);
}

int64_t tembric_get_next_quant_frames(tembric_engine *engine, int id, int64_t quantum, int64_t offset, bool relative)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const int64_t q = quant_position(track, quantum, offset, relative);
    // Frames come from the clock's current tempo and the sample rate cut to an integer, not from
    // the model's tempo map.
    return tq_timeline_get_frames_from_beats(q, track->context->clock.tempo,
                                             tq_timeline_double_to_i64(track_rate(track)));
}

// Needs both a current track and a theme: it uses the theme's clock and the current track's
// pre_roll.
int64_t tembric_get_theme_quant_time(tembric_engine *engine, int64_t quantum, int64_t offset)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    if (!engine->track || !engine->theme)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const tq_timeline_clock *clock = &engine->theme->context->clock;
    const __int128 tempo = clock->tempo;
    const __int128 q = quantum;
    // A non-positive tempo or quantum gives 0, not an error.
    if (tempo <= 0 || q <= 0)
        return 0;
    // Every product and sum of these outside values is taken in 128 bits.
    const __int128 r = (q + clock->beat_start - 1) % q;
    // r is how far the theme's beat_start lies past the last multiple of q, and e is the pre-roll
    // turned into beats, taken modulo q. Example: q 4, beat_start 5, tempo 2, pre_roll 1000000
    // gives r 0 and e 2.
    const __int128 e = tempo * engine->track->pre_roll / 1000000 % q;
    // The sign of offset is dropped.
    const __int128 o = offset < 0 ? -(__int128)offset : (__int128)offset;
    __int128 d = o - r - 1 + q;
    // When d falls short of e it is raised by whole quanta. In the example, offset 0 gives d = 3,
    // which is at least e, so the result is (3 - 2) * 1000000 / 2 = 500000. With beat_start 7, r =
    // 2 and d = 1, which is raised to 5, giving 1500000.
    if (d < e)
        d += (e - d + q - 1) / q * q;
    // The 128-bit result is saturated into the int64 range.
    return tq_timeline_sat_i128((d - e) * 1000000 / tempo);
}

// ---- Conversions ----------------------------------------------------------------------------

double tembric_get_beats_from_time(tembric_engine *engine, int id, double x)
{
    // x * tempo.
    return convert(engine, id, x, track_tempo, nullptr, 1.0);
}

double tembric_get_beats_from_frames(tembric_engine *engine, int id, double x)
{
    // x / rate * tempo.
    return convert(engine, id, x, track_tempo, track_rate, 1.0);
}

double tembric_get_time_from_beats(tembric_engine *engine, int id, double x)
{
    // x / tempo * 1000000.
    return convert(engine, id, x, nullptr, track_tempo, kMicro);
}

double tembric_get_time_from_frames(tembric_engine *engine, int id, double x)
{
    // x / rate.
    return convert(engine, id, x, nullptr, track_rate, 1.0);
}

double tembric_get_frames_from_beats(tembric_engine *engine, int id, double x)
{
    // x / tempo * rate * 1000000.
    return convert(engine, id, x, track_rate, track_tempo, kMicro);
}

double tembric_get_frames_from_time(tembric_engine *engine, int id, double x)
{
    // x * rate.
    return convert(engine, id, x, track_rate, nullptr, 1.0);
}

// ---- Fades ----------------------------------------------------------------------------------

int tembric_fade_(tembric_engine *engine, bool is_track, int64_t time, int64_t duration, bool stop, float gain)
{
    const int lr = tq_timeline_mutex_lock(engine->process_mutex);
    if (lr < 0)
        return lr;
    // The target is chosen by role; with no track in that role the lock is released and
    // TQ_TIMELINE_ERR_NOT_FOUND is returned.
    const tq_timeline_track *target = is_track ? engine->track : engine->theme;
    if (!target) {
        tq_timeline_mutex_unlock(engine->process_mutex);
        return TQ_TIMELINE_ERR_NOT_FOUND;
    }
    // The duration travels as an int32 argument, so it is clamped: -5 becomes 0 and 3000000000
    // becomes 2147483647.
    duration = duration < 0 ? 0 : (duration > INT32_MAX ? INT32_MAX : duration);
    tq_timeline_osc_value v[2];
    v[0].f = gain;
    v[1].i = (int32_t)duration;
    int r =
        push_message(__func__, &engine->output_heap, time, !is_track, is_track ? "/audio/fade/tr" : "/audio/fade/th",
                     "fi", v, "Could not initialize fade OSC message: %s", "Could not push fade OSC message: %s");
    if (r == 0 && stop) {
        // The stop lands when the fade is over: at its own start (never before now) plus its
        // length.
        const int64_t start = time > engine->clock.time_start ? time : engine->clock.time_start;
        // The status message is only queued when the fade itself was pushed, and v is reused with
        // the two-letter role name.
        v[0].s = tq_timeline_osc_str{2, is_track ? "tr" : "th"};
        v[1].i = TQ_TIMELINE_TRACK_STATUS_STOPPED;
        r = push_message(__func__, &engine->input_heap, tq_timeline_sat_add_i64(start, duration), !is_track, "/status",
                         "si", v, "Could not initialize status OSC message: %s",
                         "Could not push status OSC message: %s");
    }
    tq_timeline_mutex_unlock(engine->process_mutex);
    return r;
}

int tembric_track_fade(tembric_engine *engine, float gain, int64_t time, int64_t duration, bool stop)
{
    return engine ? tembric_fade_(engine, true, time, duration, stop, gain) : TQ_TIMELINE_ERR_INVALID_VALUE;
}

int tembric_theme_fade(tembric_engine *engine, float gain, int64_t time, int64_t duration, bool stop)
{
    return engine ? tembric_fade_(engine, false, time, duration, stop, gain) : TQ_TIMELINE_ERR_INVALID_VALUE;
}

// ---- Channel amp ----------------------------------------------------------------------------

int tembric_get_channel_amp(tembric_engine *engine, int id, int channel, double *out)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *track = nullptr;
    int index = 0;
    tq_audio_channel *ch = amp_channel(engine, id, channel, &track, &index);
    // With no amp channel, index carries the error amp_channel left there.
    return ch ? tq_timeline_component_get_param_float(&ch->unit.component, index, out) : index;
}

int tembric_set_channel_amp(tembric_engine *engine, int id, int channel, double amp)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *track = nullptr;
    int index = 0;
    if (!amp_channel(engine, id, channel, &track, &index))
        return index;
    // NaN is refused after the lookup and before the lock is taken.
    if (std::isnan(amp))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int lr = tq_timeline_mutex_lock(engine->process_mutex);
    if (lr < 0)
        return lr;
    int r = 0;
    // The renderer applies the change to the current track or theme by the theme flag: a
    // track in neither role would have it land on another track's channel, so it gets none.
    if (track == engine->track || track == engine->theme) {
        tq_timeline_osc_value v[2];
        v[0].i = channel;
        // Clamping keeps the float cast finite: 1e40 and infinity both become FLT_MAX.
        v[1].f = (float)std::fmax(-FLT_MAX, std::fmin(FLT_MAX, amp));
        // The event takes effect at time 0 and carries the track's own theme flag. A track in
        // neither role still returns 0, without pushing anything.
        r = push_message(__func__, &engine->output_heap, 0, track->is_theme, "/audio/ch/amp", "if", v,
                         "Could not initialize channel amp OSC message: %s",
                         "Could not push channel amp OSC message: %s");
    }
    tq_timeline_mutex_unlock(engine->process_mutex);
    return r;
}
