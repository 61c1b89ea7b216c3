// Track construction from the model and its release, and the lookups of the track's tables.
#include "engine/track.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "audio/unit.h"
#include "engine/engine_internal.h"
#include "engine/track_internal.h"
#include "foundation/log.h"
#include "foundation/pages.h"
#include "foundation/status.h"
#include "scripting/registry.h"
#include "timeline/lane.h"
#include "timeline/note_sink.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"
#include "timeline/sink.h"

namespace {

// Whether one of the events is a voice-form "/noteon": a sink's info values, then anything but
// the note form's two values (see the renderer).
bool makes_voice_note(const tq_timeline_event_heap *heap)
{
    static constexpr char kNoteOn[] = "/noteon";
    for (int k = 0; k < heap->count; ++k) {
        const tq_timeline_event &e = heap->items[k];
        if (e.type != TQ_TIMELINE_EVENT_TYPE_OSC || !e.payload)
            continue;
        const auto *data = reinterpret_cast<const tq_timeline_osc_data *>(e.payload);
        if (data->size < (int)sizeof kNoteOn || memcmp(data->bytes, kNoteOn, sizeof kNoteOn) != 0)
            continue;
        const char *address = nullptr, *letters = nullptr;
        int address_len = 0, count = 0, decoded = 0;
        tq_timeline_osc_value v[1];
        if (tq_timeline_osc_message_decode(data->bytes, data->size, &address, &address_len, &letters, &count, 1, v,
                                           &decoded) < 0)
            continue;
        if (count > TQ_TIMELINE_OSC_INFO_SINK_INDEX && letters[TQ_TIMELINE_OSC_INFO_SINK_INDEX] == 'i' &&
            count != (int)TQ_TIMELINE_OSC_INFO_NUM_VALUES + (int)TQ_TIMELINE_NOTE_NUM_VALUES)
            return true;
    }
    return false;
}

// What voice-form notes write, for the channels they can reach (those of the graph below the
// table's 128): the rows of a channel lie side by side, 64 KB of the 8 MB table each, and
// the voice list. They come into memory on the control side when the track first makes such a
// note, before the renderer writes them; rows of channels the graph does not have stay out,
// and so does everything of a track that never makes one. Each page is read once after it
// came in, so that the audio thread's first write to it costs no more than any other
// (tq_audio_pages_touch).
void bring_in_notes(tq_timeline_track *track)
{
    track->notes_resident = 1;
    const int channels = std::min(track->audio_context.channel_count, (int32_t)TQ_TIMELINE_TRACK_NOTE_TABLE_SIZE);
    tq_timeline_pages_range ranges[2] = {{track->voices, sizeof track->voices}, {track->note_table, 0}};
    if (channels > 0)
        ranges[1].bytes = sizeof track->note_table[0] * (size_t)channels;
    const int n = channels > 0 ? 2 : 1;
    tq_timeline_pages_bring_in_all(ranges, n);
    for (int k = 0; k < n; ++k)
        tq_audio_pages_touch(ranges[k].p, ranges[k].bytes);
}

// Step 3: one asset per media item, uri kept only where the asset loader reads one.
int setup_assets(tq_timeline_track *track)
{
    const tq_timeline_track_model *model = track->model;
    const int n = tq_timeline_array_get_length(&model->media);
    if (n <= 0)
        return 0;
    track->assets.assets = static_cast<tq_asset *>(calloc((size_t)n, sizeof(tq_asset)));
    if (!track->assets.assets)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    track->assets.count = n;
    for (int i = 0; i < n; ++i) {
        const auto *m = static_cast<const tq_timeline_track_media_item *>(tq_timeline_array_get_ptr(&model->media, i));
        tq_asset *a = &track->assets.assets[i];
        snprintf(a->id, sizeof a->id, "%.36s", m->id);
        a->type = m->type;
        if (m->uri && (m->type == TQ_TIMELINE_MEDIA_TYPE_SFZ || m->type == TQ_TIMELINE_MEDIA_TYPE_AUDIO))
            snprintf(a->uri, sizeof a->uri, "%.511s", m->uri);
    }
    return 0;
}

// Step 4: the model's pre-roll, or one made from sequences that start before beat 0. Each
// such sequence is moved to half its offset: the pre-roll covers the running minimum.
void setup_pre_roll(tq_timeline_track *track)
{
    tq_timeline_track_model *model = track->model;
    if (model->pre_roll != 0) {
        track->pre_roll = model->pre_roll;
        return;
    }
    int64_t m = 0;
    const int n = tq_timeline_array_get_length(&model->sequences);
    for (int i = 0; i < n; ++i) {
        auto *seq = static_cast<tq_timeline_track_sequence *>(tq_timeline_array_get_ptr(&model->sequences, i));
        if (seq->offset < m) {
            seq->offset /= 2;
            m = seq->offset;
        }
    }
    track->pre_roll = -m;
    // Tempo entries before beat 0 at the head of the list are dropped.
    int head = 0;
    const int tempi = tq_timeline_array_get_length(&model->tempi);
    while (head < tempi &&
           static_cast<const tq_timeline_track_object *>(tq_timeline_array_get_ptr(&model->tempi, head))->offset < 0)
        ++head;
    if (head > 0)
        tq_timeline_array_del(&model->tempi, 0, 0, head);
}

// Step 5: the empty tables.
int setup_tables(tq_timeline_track *track)
{
    tq_timeline_strtable_init(&track->performer_sinks);
    tq_timeline_strtable_init(&track->control_names);
    tq_timeline_strtable_init(&track->script_names);
    int r = tq_timeline_array_init(&track->stingers, sizeof(tq_timeline_track_stinger), nullptr, nullptr, nullptr);
    if (r >= 0)
        r = tq_timeline_array_init(&track->controls, sizeof(tembric_control), control_copy_, control_deinit_, nullptr);
    if (r >= 0)
        r = tq_timeline_array_init(&track->sink_performers, sizeof(int32_t), nullptr, nullptr, nullptr);
    return r < 0 ? r : 0;
}

const char *const kTransportLaneNames[TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES] = {
    "transport_script", "transport_root",  "transport_scale", "transport_tuning",
    "transport_chords", "transport_tempo", "transport_bars",  "transport_parts",
};

// Step 6: the transport lanes, then one lane per performer; from the first stinger on every
// performer's lane starts stopped. The script lane is no regions lane: a marker's call is an
// event at its offset, made each time playback passes it, so a jump (a loop coming round)
// must neither call a marker that merely covers the new position nor hold back, for the rest
// of the jump's step, the markers at and after it.
int setup_lanes(tq_timeline_track *track)
{
    tq_timeline_context *context = track->context;
    const int performers = tq_timeline_array_get_length(&track->model->performers);
    int r = tq_timeline_context_append_lanes(context, TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES + performers);
    if (r < 0)
        return r;
    for (int k = 0; k < TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES; ++k) {
        tq_timeline_lane *lane = tq_timeline_context_get_lane(context, k);
        if ((r = tq_timeline_lane_set_name(lane, kTransportLaneNames[k])) < 0)
            return r;
        lane->flags = k == TQ_TIMELINE_TRANSPORT_LANE_SCRIPT ? 0u : (uint32_t)TQ_TIMELINE_LANE_FLAG_REGIONS;
    }
    for (int i = 0; i < performers; ++i) {
        const auto *p =
            static_cast<const tq_timeline_track_performer *>(tq_timeline_array_get_ptr(&track->model->performers, i));
        tq_timeline_lane *lane = tq_timeline_context_get_lane(context, TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES + i);
        if ((r = tq_timeline_lane_set_name(lane, p->name)) < 0)
            return r;
        if (track->first_stinger < 0 && p->type == TQ_TIMELINE_PERFORMER_TYPE_STINGER)
            track->first_stinger = i;
        if (track->first_stinger >= 0)
            tq_timeline_lane_set_status(lane, TQ_TIMELINE_LANE_STATUS_STOPPED);
    }
    return 0;
}

// Step 7: one entry per existing sequence of every stinger performer.
int setup_stingers(tq_timeline_track *track)
{
    const tq_timeline_track_model *model = track->model;
    const int performers = tq_timeline_array_get_length(&model->performers);
    for (int j = 0; j < performers; ++j) {
        const auto *p =
            static_cast<const tq_timeline_track_performer *>(tq_timeline_array_get_ptr(&model->performers, j));
        if (p->type != TQ_TIMELINE_PERFORMER_TYPE_STINGER)
            continue;
        const int n = tq_timeline_array_get_length(&p->sequences);
        for (int k = 0; k < n; ++k) {
            const tq_timeline_track_sequence *seq = track_model_sequence_(model, p, k);
            if (!seq)
                continue;
            tq_timeline_track_stinger s{seq->offset, seq->duration, TQ_TIMELINE_TRACK_NUM_TRANSPORT_LANES + j,
                                        seq->pickup};
            const int r = tq_timeline_array_append(&track->stingers, 0, 1, &s);
            if (r < 0)
                return r;
        }
    }
    return 0;
}

// Step 14: every row of the context's handler table reaches the track.
void setup_handlers(tq_timeline_track *track)
{
    tq_timeline_osc_server *server = &track->context->osc_server;
    for (int k = 0; k < server->count; ++k)
        server->handlers[k].user = track;
}

// Every script the track loaded leaves the engine's registry with it.
void remove_scripts(tq_timeline_track *track)
{
    tq_timeline_strtable_each(&track->script_names, [track](const tq_timeline_strtable_entry *e) {
        tq_timeline_scripting_remove_script(&track->engine->scripting, e->index);
    });
}

void release_parts(tq_timeline_track *track)
{
    for (int k = 0; k < track->num_parts; ++k) {
        if (track->parts[k]) {
            free(track->parts[k]->name);
            free(track->parts[k]);
        }
    }
    free(track->parts);
    track->parts = nullptr;
    track->num_parts = 0;
}

// Zeroes every field but the three large tables (note table, voice list, scratch): once the
// occupied notes are cleared and num_voices is 0 they hold nothing that is read, and the
// record is freed next. Writing them would bring 8.1 MiB that nobody reads into memory just
// before it is released.
void zero_record(tq_timeline_track *track)
{
    struct span {
        size_t start, end;
    };
    const span kept[] = {
        {offsetof(tq_timeline_track, note_table), offsetof(tq_timeline_track, note_table) + sizeof track->note_table},
        {offsetof(tq_timeline_track, voices), offsetof(tq_timeline_track, voices) + sizeof track->voices},
        {offsetof(tq_timeline_track, scratch), offsetof(tq_timeline_track, scratch) + sizeof track->scratch},
    };
    static_assert(offsetof(tq_timeline_track, note_table) < offsetof(tq_timeline_track, voices) &&
                      offsetof(tq_timeline_track, voices) < offsetof(tq_timeline_track, scratch),
                  "the kept tables in record order");
    char *bytes = reinterpret_cast<char *>(track);
    size_t from = 0;
    for (const span &k : kept) {
        memset(bytes + from, 0, k.start - from);
        from = k.end;
    }
    memset(bytes + from, 0, sizeof(*track) - from);
}

// Steps 1 and 2: the component and the context with its defaults.
int setup_component_and_context(tq_timeline_track *track)
{
    int r = tq_timeline_component_init(&track->component);
    if (r < 0)
        return r;
    track->component.kind = TQ_TIMELINE_COMPONENT_KIND_TRACK;
    r = tq_timeline_component_use_const_table(&track->component, tq_timeline_track_param_info_,
                                              TQ_TIMELINE_TRACK_NUM_PARAMS);
    if (r < 0)
        return r;
    track->component.ops.get_param_value = tq_timeline_track_get_param_value_;
    track->component.ops.set_param_value = tq_timeline_track_set_param_value_;

    track->context = tq_timeline_context_new();
    if (!track->context)
        return TQ_TIMELINE_ERR_BUG;
    tq_timeline_context *context = track->context;
    context->engine = track->engine;
    context->track = track;
    if (context->transport_sink) {
        context->transport_sink->engine = track->engine;
        context->transport_sink->track = track;
    }
    tq_timeline_track_connect_hooks_(track);
    context->status = (uint32_t)tq_timeline_track_param_info_[TQ_TIMELINE_TRACK_PARAM_STATUS].value.i.def;
    context->clock.tempo = TQ_TIMELINE_CLOCK_DEFAULT_TEMPO;
    track->disk_streaming = tq_timeline_track_param_info_[TQ_TIMELINE_TRACK_PARAM_DISK_STREAMING].value.b.def != 0;
    track->resample_quality =
        (int32_t)tq_timeline_track_param_info_[TQ_TIMELINE_TRACK_PARAM_RESAMPLE_QUALITY].value.i.def;
    track->first_stinger = -1;
    track->is_theme = 0;
    track->process_script_id = -1;
    return 0;
}

} // namespace

const tq_timeline_track_sequence *track_model_sequence_(const tq_timeline_track_model *model,
                                                        const tq_timeline_track_performer *p, int k)
{
    const char *const *id = static_cast<const char *const *>(tq_timeline_array_get_ptr(&p->sequences, k));
    if (!id || !*id)
        return nullptr;
    const int s = tq_timeline_track_model_find_sequence(model, *id);
    if (s < 0)
        return nullptr;
    return static_cast<const tq_timeline_track_sequence *>(tq_timeline_array_get_ptr(&model->sequences, s));
}

int tq_timeline_track_init(tq_timeline_track *track, tq_timeline_track_model *model)
{
    if (!track || !model)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    track->model = model;
    // Stingers and sinks look up every sequence a performer names. Without an index (out of
    // memory) the lookups search instead.
    tq_timeline_track_model_index_sequences(model);
    int r = setup_component_and_context(track);
    if (r >= 0)
        r = setup_assets(track);
    if (r >= 0) {
        setup_pre_roll(track);
        r = setup_tables(track);
    }
    if (r >= 0)
        r = setup_lanes(track);
    if (r >= 0)
        r = setup_stingers(track);
    if (r >= 0)
        r = tq_timeline_track_setup_sinks_(track);
    if (r >= 0)
        r = tq_timeline_track_setup_transport_(track);
    if (r < 0) {
        // The caller keeps the model on failure: it is not ours to free.
        track->model = nullptr;
        tq_timeline_track_deinit(track);
        return r;
    }
    setup_handlers(track);
    snprintf(track->name, sizeof track->name, "%s", model->name);
    return 0;
}

void tq_timeline_track_prefault_scratch_(tq_timeline_track *track, int64_t frames)
{
    if (frames > TQ_TIMELINE_TRACK_SCRATCH_FRAMES)
        frames = TQ_TIMELINE_TRACK_SCRATCH_FRAMES;
    if (frames <= 0)
        return;
    for (float *row : track->scratch)
        memset(row, 0, sizeof(float) * (size_t)frames);
}

void tq_timeline_track_deinit(tq_timeline_track *track)
{
    if (!track)
        return;
    if (track->engine)
        remove_scripts(track);
    tq_timeline_component_deinit(&track->component);
    if (track->context)
        tq_timeline_context_free(track->context);
    tq_timeline_strtable_deinit(&track->performer_sinks);
    tq_timeline_array_deinit(&track->stingers, 0);
    tq_audio_context_deinit(&track->audio_context);
    tq_asset_handler_deinit(&track->assets);
    tq_timeline_track_model_free(track->model);
    tq_timeline_array_deinit(&track->controls, 0);
    tq_timeline_strtable_deinit(&track->control_names);
    tq_timeline_strtable_deinit(&track->script_names);
    free(track->asset_base_path);
    release_parts(track);
    free(track->bars);
    tq_timeline_array_deinit(&track->sink_performers, 0);
    free(track->control_positions);
    tembric_clear_notes_(track);
    zero_record(track);
    track->process_script_id = -1;
    // The graph gave back hundreds of spans of pooled pages, most of them beside each other:
    // emptied together, they cost a few system calls rather than one each.
    tq_timeline_pages_trim();
}

int tq_timeline_track_process(tq_timeline_track *track, int64_t now)
{
    const int r = tq_timeline_context_process(track->context, now);
    // The step's events wait in the out heap until the engine collects them for the renderer.
    if (!track->notes_resident && makes_voice_note(&track->context->out_heap))
        bring_in_notes(track);
    return r;
}

int tq_timeline_track_get_num_stingers(const tq_timeline_track *track)
{
    return tq_timeline_array_get_length(&track->stingers);
}

const tq_timeline_track_stinger *tq_timeline_track_get_stinger(const tq_timeline_track *track, int index)
{
    if (index < 0 || index >= tq_timeline_array_get_length(&track->stingers))
        return nullptr;
    return static_cast<const tq_timeline_track_stinger *>(tq_timeline_array_get_ptr(&track->stingers, index));
}

namespace {

int find_performer(const tq_timeline_track *track, const char *text, bool by_id)
{
    if (!text || !track->model)
        return -1;
    const int n = tq_timeline_array_get_length(&track->model->performers);
    for (int i = 0; i < n; ++i) {
        const auto *p =
            static_cast<const tq_timeline_track_performer *>(tq_timeline_array_get_ptr(&track->model->performers, i));
        if (strcmp(by_id ? p->id : p->name, text) == 0)
            return i;
    }
    return -1;
}

} // namespace

int tq_timeline_track_find_performer_by_name(const tq_timeline_track *track, const char *name)
{
    return find_performer(track, name, false);
}

int tq_timeline_track_find_performer_by_id(const tq_timeline_track *track, const char *id)
{
    return find_performer(track, id, true);
}

const tq_timeline_track_part *tq_timeline_track_get_part(const tq_timeline_track *track, int index)
{
    return index >= 0 && index < track->num_parts ? track->parts[index] : nullptr;
}

const tq_timeline_track_bar *tq_timeline_track_get_bar(const tq_timeline_track *track, int index)
{
    return index >= 0 && index < track->num_bars ? &track->bars[index] : nullptr;
}

int tq_timeline_track_get_sink_performer(const tq_timeline_track *track, int sink)
{
    const int32_t *p = static_cast<const int32_t *>(tq_timeline_array_get_ptr(&track->sink_performers, sink));
    return sink >= 0 && p ? *p : -1;
}
