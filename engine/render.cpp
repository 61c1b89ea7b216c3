// The audio loop: the render functions and the audio-event scheduler. A render call counts
// its frames, tries the audio mutex, places the due events of render_queue on the audio
// graphs of the current track and theme at their frame offsets, renders both graphs and mixes
// them, with their gains, into the host's buffers.
//
// Everything here runs on the audio thread: no allocation, no blocking lock (the engine's
// audio mutex and a graph's own mutex are only tried), no I/O, no logging.
#include <atomic>
#include <cmath>
#include <cstring>

#include "audio/audio_context.h"
#include "audio/file_player.h"
#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/convert.h"
#include "foundation/status.h"
#include "timeline/note_sink.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"

namespace {

constexpr int kMaxValues = 16;
constexpr int kThemePlanarFrames = TEMBRIC_THEME_BUFFER_FRAMES / 2;
constexpr int kNoteBits = 8;
constexpr uint32_t kNoteMask = (1u << kNoteBits) - 1;
constexpr int kTableSize = TQ_TIMELINE_TRACK_NOTE_TABLE_SIZE;

bool is_paused(const tq_timeline_track *track)
{
    return track->context->status.load(std::memory_order_relaxed) == TQ_TIMELINE_TRACK_STATUS_PAUSED;
}

// ---- Decoded events ------------------------------------------------------------------------

struct message {
    const char *address = nullptr;
    int address_len = 0;
    const char *letters = nullptr;
    int count = 0; // values the typetag names
    tq_timeline_osc_value v[kMaxValues] = {};
};

// Where the values of a message sit. A message that left a sink carries the sink's info
// values (offset, sink index, lane index) in front of its own.
enum value_position : int {
    kSink = TQ_TIMELINE_OSC_INFO_SINK_INDEX,
    kOwn = TQ_TIMELINE_OSC_INFO_NUM_VALUES, // the first of the sink's own values
    // A note as the note sink makes it: pitch and velocity.
    kNotePitch = kOwn + TQ_TIMELINE_NOTE_PITCH,
    kNoteVelocity = kOwn + TQ_TIMELINE_NOTE_VELOCITY,
    kNoteCount = kOwn + TQ_TIMELINE_NOTE_NUM_VALUES,
    // A note held by the voice (a, b) of each channel it goes to: after one value that is not
    // read, the voice, then pitch and velocity; the note-off has its velocity where the
    // note-on has the pitch.
    kVoiceA = kOwn + 1,
    kVoiceB = kOwn + 2,
    kVoicePitch = kOwn + 3,
    kVoiceVelocity = kOwn + 4,
    kVoiceOffVelocity = kOwn + 3,
    // "/audio/play" and "/audio/stop": the media id.
    kMedia = kOwn,
    kMediaCount = kOwn + 1,
    // "/audio/seek", straight from a context: the lane, then the time to seek to.
    kSeekTime = 1,
    kSeekCount = 2,
    // "/audio/ch/amp": the channel and its amp; "/audio/fade/tr" and "/th": gain and time.
    kAmpChannel = 0,
    kAmpValue = 1,
    kFadeGain = 0,
    kFadeTime = 1,
};

bool decode(const tq_timeline_event &e, message *m)
{
    if (e.type != TQ_TIMELINE_EVENT_TYPE_OSC || !e.payload)
        return false;
    const auto *data = reinterpret_cast<const tq_timeline_osc_data *>(e.payload);
    int num = 0;
    return tq_timeline_osc_message_decode(data->bytes, data->size, &m->address, &m->address_len, &m->letters, &m->count,
                                          kMaxValues, m->v, &num) >= 0;
}

bool is(const message &m, const char *address)
{
    const size_t n = strlen(address);
    return (size_t)m.address_len == n && memcmp(m.address, address, n) == 0;
}

char letter(const message &m, int i)
{
    return i < m.count && i < kMaxValues && m.letters ? m.letters[i] : 0;
}

double number(const message &m, int i)
{
    const tq_timeline_osc_value &v = m.v[i];
    switch (letter(m, i)) {
    case 'f': return v.f;
    case 'd': return v.d;
    case 'i': return v.i;
    case 'h': return (double)v.h;
    default: return 0.0;
    }
}

int64_t integer(const message &m, int i)
{
    const char l = letter(m, i);
    if (l == 'i')
        return m.v[i].i;
    if (l == 'h')
        return m.v[i].h;
    return tq_timeline_double_to_i64(number(m, i));
}

// The key nearest the pitch: a pitch of another tuning sounds on the key closest to it (the
// just major third above C, 63.86, on 64, not a semitone below).
uint32_t note_of(double pitch)
{
    if (!(pitch > 0.0))
        return 0;
    return pitch >= 127.0 ? 127 : (uint32_t)tq_timeline_double_to_i32(std::round(pitch));
}

uint32_t velocity_of(double v)
{
    if (!(v > 0.0))
        return 0;
    return v >= 1.0 ? 127 : (uint32_t)(v * 127.0);
}

// An event the track made before its latest pause sounds as far after the pause's start as
// it was due after it: the graph's samplers stood still meanwhile. Left in its block (or
// sounding at once after the resume) it would land out of order with the events before it,
// a note's end in front of its start. The first event made after the resume ends that tail.
uint32_t delay_of(tq_timeline_track *target, const tq_timeline_event &e, int64_t offset)
{
    if (e.offset < target->pause_time.load(std::memory_order_relaxed))
        offset = tq_timeline_sat_add_i64(offset, target->paused_frames);
    else if (!target->was_paused)
        target->paused_frames = 0;
    return offset < 0 ? 0 : (offset > INT32_MAX ? (uint32_t)INT32_MAX : (uint32_t)offset);
}

// Before the block's events: a pause that begins now starts counting from zero.
void begin_pause(tq_timeline_track *track)
{
    if (!track)
        return;
    const bool paused = is_paused(track);
    if (paused && !track->was_paused)
        track->paused_frames = 0;
    track->was_paused = paused;
}

// After them: the frames of a paused block are frames the graph stood still.
void count_pause(tq_timeline_track *track, int frames)
{
    if (track && track->was_paused)
        track->paused_frames = tq_timeline_sat_add_i64(track->paused_frames, frames);
}

// ---- The note table ------------------------------------------------------------------------

int32_t *table_of(tq_timeline_track *track)
{
    return &track->note_table[0][0][0];
}

uint32_t slot_of(int c, int64_t a, int64_t b)
{
    return ((uint32_t)c * kTableSize + (uint32_t)a) * kTableSize + (uint32_t)b;
}

bool occupy(tq_timeline_track *track, uint32_t slot, uint32_t note)
{
    if (track->num_voices >= TQ_TIMELINE_TRACK_MAX_VOICES)
        return false;
    const uint32_t pos = (uint32_t)track->num_voices++;
    track->voices[pos] = slot;
    table_of(track)[slot] = (int32_t)((pos << kNoteBits) | (note + 1));
    return true;
}

void release(tq_timeline_track *track, uint32_t slot)
{
    int32_t *table = table_of(track);
    const uint32_t pos = (uint32_t)table[slot] >> kNoteBits;
    const uint32_t last = track->voices[--track->num_voices];
    if (pos != (uint32_t)track->num_voices) {
        track->voices[pos] = last;
        table[last] = (int32_t)((pos << kNoteBits) | ((uint32_t)table[last] & kNoteMask));
    }
    table[slot] = 0;
}

// ---- Routing -------------------------------------------------------------------------------

// The channels a note of the sink goes to: the first instrumentation row of the performer
// that made the sink, else the channel of that performer's index (of the sink's own index
// when the sink has no performer). *count 0 drops the note.
const int32_t *route(const tq_timeline_track *track, int sink, int32_t *fallback, int *count)
{
    const int performer = tq_timeline_track_get_sink_performer(track, sink);
    // Indexed when the model was read: one lookup however many performers play.
    const tq_timeline_track_instrumentation *row = tq_timeline_track_model_first_row(track->model, performer);
    if (row) {
        *count = row->num_channels;
        return row->channels;
    }
    *fallback = performer >= 0 ? performer : sink;
    *count = 1;
    return fallback;
}

void note_form(tq_timeline_track *track, const message &m, uint32_t delay, bool on)
{
    int32_t fallback = 0;
    int n = 0;
    const int32_t *channels = route(track, (int)integer(m, kSink), &fallback, &n);
    const uint32_t note = note_of(number(m, kNotePitch));
    const uint32_t velocity = velocity_of(number(m, kNoteVelocity));
    for (int k = 0; k < n; ++k) {
        tq_audio_channel *ch = tq_audio_context_get_channel(&track->audio_context, channels[k]);
        if (!ch)
            continue;
        if (on)
            tq_audio_channel_send_note_on(ch, delay, 0, note, velocity);
        else
            tq_audio_channel_send_note_off(ch, delay, 0, note, velocity);
    }
}

// A voice (a, b) of a channel holds one note at a time: a second note-on on a held voice does
// nothing, and the note-off releases the note the voice holds (note 0 included).
void voice_form(tq_timeline_track *track, const message &m, uint32_t delay, bool on)
{
    const int64_t a = integer(m, kVoiceA);
    const int64_t b = integer(m, kVoiceB);
    if (a < 0 || a >= kTableSize || b < 0 || b >= kTableSize)
        return;
    int32_t fallback = 0;
    int n = 0;
    const int32_t *channels = route(track, (int)integer(m, kSink), &fallback, &n);
    int32_t *table = table_of(track);
    for (int k = 0; k < n; ++k) {
        const int c = channels[k];
        tq_audio_channel *ch = tq_audio_context_get_channel(&track->audio_context, c);
        if (!ch || c >= kTableSize)
            continue;
        const uint32_t slot = slot_of(c, a, b);
        if (on) {
            if (table[slot] != 0)
                continue;
            const uint32_t note = note_of(number(m, kVoicePitch));
            if (occupy(track, slot, note))
                tq_audio_channel_send_note_on(ch, delay, 0, note, velocity_of(number(m, kVoiceVelocity)));
        } else if (table[slot] != 0) {
            const uint32_t note = ((uint32_t)table[slot] & kNoteMask) - 1;
            release(track, slot);
            tq_audio_channel_send_note_off(ch, delay, 0, note, velocity_of(number(m, kVoiceOffVelocity)));
        }
    }
}

// ---- Audio addresses -----------------------------------------------------------------------

int regular_channels(const tq_timeline_track *track)
{
    const tq_audio_context *ctx = &track->audio_context;
    return ctx->channel_count - ctx->aux_count;
}

bool is_player(const tq_audio_plugin *plugin)
{
    return plugin && strcmp(plugin->unit.name, "playbuf") == 0;
}

// Notes started in the note form are not in the note table: an all-off releases every key
// of every channel that plays, so a stopped track never keeps sounding.
void all_off(tq_timeline_track *track, uint32_t delay)
{
    tembric_release_all_notes_(track, delay);
    tembric_clear_notes_(track);
}

void seek(tq_timeline_track *track, const message &m, uint32_t delay)
{
    const int64_t time = integer(m, kSeekTime);
    for (int c = 0; c < regular_channels(track); ++c) {
        tq_audio_channel *ch = tq_audio_context_get_channel(&track->audio_context, c);
        if (!ch || ch->plugin_count <= 0 || !ch->has_media)
            continue;
        for (int p = 0; p < ch->plugin_count; ++p) {
            if (!is_player(ch->plugins[p]))
                continue;
            auto *player = reinterpret_cast<tq_audio_playbuf *>(ch->plugins[p]);
            const int64_t rate = tq_timeline_double_to_i64((double)player->file_sample_rate);
            const int64_t position = tq_timeline_get_frames_from_time(time, rate);
            if (position < ch->media_start_frame || position >= ch->media_end_frame) {
                tq_audio_channel_send_note_off(ch, delay, 0, 0, 0);
                continue;
            }
            const int64_t target = position - ch->media_start_frame;
            tq_audio_playbuf_seek(player, target > INT32_MAX ? INT32_MAX : (int)target, (int)delay, 0);
        }
    }
}

void fade(tembric_engine *engine, tq_timeline_track *track, const message &m)
{
    const float gain = (float)number(m, kFadeGain);
    const int64_t rate = tq_timeline_double_to_i64(engine->sample_rate);
    const int64_t frames = tq_timeline_get_frames_from_time(integer(m, kFadeTime), rate);
    const int length = frames > INT32_MAX ? INT32_MAX : (frames < 0 ? 0 : (int)frames);
    for (int c = 0; c < regular_channels(track); ++c) {
        tq_audio_channel *ch = tq_audio_context_get_channel(&track->audio_context, c);
        if (ch)
            tq_audio_channel_fade(ch, length, ch->amp.load(std::memory_order_relaxed), gain);
    }
}

// Note-on (or off) on every regular channel that plays the media id.
void play(tq_timeline_track *track, const message &m, uint32_t delay, bool on)
{
    const tq_timeline_osc_str &id = m.v[kMedia].s;
    for (int c = 0; c < regular_channels(track); ++c) {
        tq_audio_channel *ch = tq_audio_context_get_channel(&track->audio_context, c);
        if (!ch)
            continue;
        for (int p = 0; p < ch->plugin_count; ++p) {
            const tq_audio_plugin *plugin = ch->plugins[p];
            if (!is_player(plugin) || strnlen(plugin->asset_id, sizeof plugin->asset_id) != (size_t)id.len ||
                memcmp(plugin->asset_id, id.data, (size_t)id.len) != 0)
                continue;
            if (on)
                tq_audio_channel_send_note_on(ch, delay, 0, 60, 127);
            else
                tq_audio_channel_send_note_off(ch, delay, 0, 0, 0);
        }
    }
}

void set_amp(tq_timeline_track *track, const message &m)
{
    tq_audio_channel *ch = tq_audio_context_get_channel(&track->audio_context, m.v[kAmpChannel].i);
    if (ch)
        tq_timeline_component_set_param_float(&ch->unit.component, 0, (double)m.v[kAmpValue].f);
}

bool two_values(const message &m, const char *tags)
{
    return m.count == 2 && m.letters && m.letters[0] == tags[0] && m.letters[1] == tags[1];
}

// lookahead: the frames of the engine's lookahead, the furthest a note made before a pause
// can lie after the pause's start.
void dispatch(tembric_engine *engine, tq_timeline_track *track, const message &m, uint32_t delay, int64_t lookahead)
{
    const bool theme = track->is_theme != 0;
    const bool note_on = is(m, "/noteon");
    if (note_on || is(m, "/noteof")) {
        if (m.count <= kSink || letter(m, kSink) != 'i')
            return;
        if (m.count == kNoteCount)
            note_form(track, m, delay, note_on);
        else
            voice_form(track, m, delay, note_on);
    } else if (is(m, theme ? "/audio/alloff/th" : "/audio/alloff/tr")) {
        // Notes made before a pause may still wait in the samplers to start: a stop releases
        // them too, after them rather than before.
        if (track->paused_frames > 0 && delay < lookahead)
            delay = lookahead > INT32_MAX ? (uint32_t)INT32_MAX : (uint32_t)lookahead;
        all_off(track, delay);
    } else if (is(m, "/audio/seek")) {
        if (m.count == kSeekCount)
            seek(track, m, delay);
    } else if (is(m, "/audio/ch/amp")) {
        if (two_values(m, "if"))
            set_amp(track, m);
    } else if (is(m, theme ? "/audio/fade/th" : "/audio/fade/tr")) {
        if (two_values(m, "fi"))
            fade(engine, track, m);
    } else if (is(m, "/audio/play") || is(m, "/audio/stop")) {
        if (m.count == kMediaCount && letter(m, kMedia) == 's')
            play(track, m, delay, is(m, "/audio/play"));
    }
}

// ---- Mixing --------------------------------------------------------------------------------

void scale(float *samples, int64_t n, float gain)
{
    for (int64_t i = 0; i < n; ++i)
        samples[i] *= gain;
}

void zero_planar(float **buffers, int channels, int frames)
{
    for (int c = 0; c < channels; ++c)
        memset(buffers[c], 0, sizeof(float) * (size_t)frames);
}

int result_of(int track_rc, int theme_rc)
{
    return track_rc < 0 ? track_rc : (theme_rc < 0 ? theme_rc : 0);
}

// The start both render functions share: the frames counted, the audio mutex tried, the due
// events placed. 0 with the mutex held, or Busy (or a lock failure) without it.
int begin_render(tembric_engine *engine, int frames, double sample_rate)
{
    engine->frames_rendered.fetch_add(frames, std::memory_order_relaxed);
    const int r = tq_timeline_mutex_trylock(engine->audio_mutex);
    if (r != 0)
        return r < 0 ? r : TQ_TIMELINE_ERR_BUSY;
    begin_pause(engine->track);
    begin_pause(engine->theme);
    tembric_schedule_events_(engine, frames, sample_rate);
    count_pause(engine->track, frames);
    count_pause(engine->theme, frames);
    return 0;
}

// A graph refuses a block longer than its block size (the block stays silent). The render
// path logs nothing: it leaves the size asked for the control side to report.
int note_refusal(const tq_timeline_track *track, int rc, int frames)
{
    tembric_engine *engine = track->engine;
    if (rc == TQ_TIMELINE_ERR_FULL && engine)
        engine->refused_frames[track == engine->theme ? 1 : 0].store(frames, std::memory_order_relaxed);
    return rc;
}

// A block the engine's theme buffers cannot hold (the theme is not heard, the call gives
// -2): the size goes to the control side like a refusal.
int note_theme_overflow(tembric_engine *engine, int frames)
{
    engine->theme_overflow_frames.store(frames > 0 ? frames : 1, std::memory_order_relaxed);
    tq_timeline_mutex_unlock(engine->audio_mutex);
    return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
}

// The theme rendered planar into the engine's theme buffer and mixed into the host's.
int mix_theme_planar(tembric_engine *engine, tq_timeline_track *theme, int frames, int channels, float **out,
                     double rate, bool add)
{
    float *tb[2] = {&engine->theme_buffers[1][0], &engine->theme_buffers[1][kThemePlanarFrames]};
    zero_planar(tb, channels, frames);
    int rc = 0;
    if (!is_paused(theme)) {
        rc = note_refusal(theme, tq_audio_context_render(&theme->audio_context, frames, channels, tb, rate), frames);
        const float gain = engine->theme_gain.load(std::memory_order_relaxed);
        for (int c = 0; c < channels; ++c)
            scale(tb[c], frames, gain);
    }
    for (int c = 0; c < channels; ++c) {
        if (add) {
            for (int i = 0; i < frames; ++i)
                out[c][i] += tb[c][i];
        } else {
            memcpy(out[c], tb[c], sizeof(float) * (size_t)frames);
        }
    }
    return rc;
}

// The track that left role r, once: nullptr when none, when it was removed since (its slot
// no longer holds it under the id it left with) or when it was paused (nothing to fade).
tq_timeline_track *take_leaving(tembric_engine *engine, int r)
{
    tq_timeline_track *track = engine->leaving[r];
    if (!track)
        return nullptr;
    engine->leaving[r] = nullptr;
    const int id = engine->leaving_id[r];
    if (id < 0 || engine->tracks[id & (TEMBRIC_MAX_TRACKS - 1)] != track || track->id != id)
        return nullptr;
    return is_paused(track) ? nullptr : track;
}

// One more block of each track that just left a role, faded from its role's gain to silence
// over the block and handed sample by sample to add (channel, frame, value): what it sounded
// ends without a click. A block its graph cannot render is left out (the sound then just
// stops). The track's own scratch holds the block: no role renders through it now.
template <typename Add>
void fade_out_leaving(tembric_engine *engine, int frames, int channels, double rate, Add add)
{
    for (int r = 0; r < 2; ++r) {
        tq_timeline_track *track = take_leaving(engine, r);
        if (!track || frames <= 0 || frames > TQ_TIMELINE_TRACK_SCRATCH_FRAMES || channels > 2)
            continue;
        float *planar[2] = {track->scratch[0], track->scratch[1]};
        zero_planar(planar, channels, frames);
        if (tq_audio_context_render(&track->audio_context, frames, channels, planar, rate) < 0)
            continue;
        const float gain = (r ? engine->theme_gain : engine->track_gain).load(std::memory_order_relaxed);
        const float step = gain / (float)frames;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                add(c, i, planar[c][i] * (gain - step * (float)i));
    }
}

} // namespace

void tembric_clear_notes_(tq_timeline_track *track)
{
    int32_t *table = table_of(track);
    for (int k = 0; k < track->num_voices; ++k)
        table[track->voices[k]] = 0;
    track->num_voices = 0;
}

void tembric_schedule_events_(tembric_engine *engine, int frames, double sample_rate)
{
    tq_timeline_event_queue *queue = &engine->render_queue;
    const int n = tq_timeline_event_queue_poll_begin(queue);
    const int64_t rate = tq_timeline_double_to_i64(sample_rate);
    const int64_t lookahead = tq_timeline_get_frames_from_time(engine->lookahead, rate);
    const int64_t rendered = engine->frames_rendered.load(std::memory_order_relaxed);
    int consumed = 0;
    for (; consumed < n; ++consumed) {
        const tq_timeline_event *e = tq_timeline_event_queue_peek_ptr(queue, consumed);
        tq_timeline_track *target = e->is_theme ? engine->theme : engine->track;
        // An event queued for a track that has left its role since is not its successor's.
        if (!target || (e->output_index >= 0 && e->output_index != target->id))
            continue;
        int64_t offset = tq_timeline_sat_sub_i64(
            tq_timeline_sat_add_i64(lookahead, tq_timeline_get_frames_from_time(e->offset, rate)), rendered);
        if (offset >= frames)
            break;
        message m;
        if (!decode(*e, &m))
            continue;
        // The graph's own lock keeps an asset delivery from swapping plugins under a note;
        // when a delivery holds it, this event and the rest wait for the next block.
        tq_timeline_mutex *graph = target->audio_context.mutex;
        if (graph && tq_timeline_mutex_trylock(graph) != 0)
            break;
        dispatch(engine, target, m, delay_of(target, *e, offset), lookahead);
        if (graph)
            tq_timeline_mutex_unlock(graph);
    }
    tq_timeline_event_queue_poll_end(queue, consumed);
}

int tembric_render_planar(tembric_engine *engine, int frames, int channels, float **buffers, double sample_rate)
{
    if (!engine || frames < 0 || channels < 1 || !buffers)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    for (int c = 0; c < channels; ++c)
        if (!buffers[c])
            return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int locked = begin_render(engine, frames, sample_rate);
    if (locked < 0)
        return locked;
    tq_timeline_track *track = engine->track;
    tq_timeline_track *theme = engine->theme;
    int track_rc = 0, theme_rc = 0;
    if (track || !theme)
        zero_planar(buffers, channels, frames);
    if (track && !is_paused(track)) {
        track_rc = note_refusal(
            track, tq_audio_context_render(&track->audio_context, frames, channels, buffers, sample_rate), frames);
        const float gain = engine->track_gain.load(std::memory_order_relaxed);
        for (int c = 0; c < channels; ++c)
            scale(buffers[c], frames, gain);
    }
    if (theme) {
        if (frames > kThemePlanarFrames || channels > 2)
            return note_theme_overflow(engine, frames);
        theme_rc = mix_theme_planar(engine, theme, frames, channels, buffers, sample_rate, track != nullptr);
    }
    fade_out_leaving(engine, frames, channels, sample_rate, [buffers](int c, int i, float v) { buffers[c][i] += v; });
    tq_timeline_mutex_unlock(engine->audio_mutex);
    return result_of(track_rc, theme_rc);
}

int tembric_track_render_interleaved(tq_timeline_track *track, int frames, int channels, float *out, double sample_rate,
                                     float gain)
{
    const int64_t samples = (int64_t)frames * channels;
    memset(out, 0, sizeof(float) * (size_t)samples);
    if (is_paused(track))
        return 0;
    if (frames > TQ_TIMELINE_TRACK_SCRATCH_FRAMES)
        return note_refusal(track, TQ_TIMELINE_ERR_FULL, frames);
    float *planar[2] = {track->scratch[0], track->scratch[1]};
    // A graph is stereo at most: more channels are refused by its render (out stays silent).
    const int used = channels < 2 ? channels : 2;
    zero_planar(planar, used, frames);
    const int rc = note_refusal(
        track, tq_audio_context_render(&track->audio_context, frames, channels, planar, sample_rate), frames);
    if (rc < 0)
        return rc;
    tq_audio_buffer_interleave(planar, out, channels, frames);
    scale(out, samples, gain);
    return rc;
}

int tembric_render_interleaved(tembric_engine *engine, int frames, int channels, float *buffer, double sample_rate)
{
    if (!engine || frames < 0 || channels < 1 || !buffer)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int64_t samples = (int64_t)frames * channels;
    const int locked = begin_render(engine, frames, sample_rate);
    if (locked < 0)
        return locked;
    tq_timeline_track *track = engine->track;
    tq_timeline_track *theme = engine->theme;
    int track_rc = 0, theme_rc = 0;
    if (track)
        track_rc = tembric_track_render_interleaved(track, frames, channels, buffer, sample_rate,
                                                    engine->track_gain.load(std::memory_order_relaxed));
    else
        memset(buffer, 0, sizeof(float) * (size_t)samples);
    if (theme) {
        if (samples > TEMBRIC_THEME_BUFFER_FRAMES)
            return note_theme_overflow(engine, frames);
        float *tb = engine->theme_buffers[0];
        theme_rc = tembric_track_render_interleaved(theme, frames, channels, tb, sample_rate,
                                                    engine->theme_gain.load(std::memory_order_relaxed));
        for (int64_t i = 0; i < samples; ++i)
            buffer[i] += tb[i];
    }
    fade_out_leaving(engine, frames, channels, sample_rate,
                     [buffer, channels](int c, int i, float v) { buffer[(int64_t)i * channels + c] += v; });
    tq_timeline_mutex_unlock(engine->audio_mutex);
    return result_of(track_rc, theme_rc);
}
