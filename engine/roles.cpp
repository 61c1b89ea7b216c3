// The current track and the current theme: setting, unsetting and reading the two roles.
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "timeline/sink.h"

namespace {

// The longest release a track leaving its role may still render out.
constexpr double kSilenceSeconds = 5.0;

void set_status(tq_timeline_track *track, int64_t status)
{
    tq_timeline_component_set_param_int(&track->component, TQ_TIMELINE_TRACK_PARAM_STATUS, status);
}

// The flag that tells track from theme, on the track, its context and every sink.
void mark_theme(tq_timeline_track *track, uint8_t is_theme)
{
    track->is_theme = is_theme;
    tq_timeline_context *context = track->context;
    context->is_theme = is_theme;
    if (context->transport_sink)
        context->transport_sink->is_theme = is_theme;
    const int n = tq_timeline_context_get_num_sinks(context);
    for (int k = 0; k < n; ++k)
        tq_timeline_context_get_sink(context, k)->is_theme = is_theme;
}


// Gives the role (0 track, 1 theme) to the track named by id. A track holds one role at a
// time: asking for the other role of a track that has one gives -30. Stopping the holders
// happens under both mutexes too, so that a render never sees a track half stopped, and the
// track that leaves the role is silenced before it goes: nothing of it may sound on, or
// return with it later.
int set_role(tembric_engine *engine, int id, int theme)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *&role = theme ? engine->theme : engine->track;
    tq_timeline_track *other = theme ? engine->track : engine->theme;
    tembric_lock_both_(engine);
    if (tembric_holds_track_(engine, role))
        set_status(role, TQ_TIMELINE_TRACK_STATUS_STOPPED);
    tq_timeline_track *track = tembric_find_track_(engine, id);
    int r = 0;
    if (!track)
        r = TQ_TIMELINE_ERR_NOT_FOUND;
    else if (track == other || (track->counterpart && track->counterpart->id == id))
        r = TQ_TIMELINE_ERR_INVALID_ID;
    if (r < 0) {
        tembric_unlock_both_(engine);
        return r;
    }
    set_status(track, TQ_TIMELINE_TRACK_STATUS_STOPPED);
    track->context->requested_tempo = TQ_TIMELINE_CLOCK_DEFAULT_TEMPO;
    if (role && role != track && tembric_holds_track_(engine, role))
        tembric_silence_track_(engine, role);
    mark_theme(track, theme ? 1 : 0);
    track->counterpart = other;
    if (other) {
        other->counterpart = track;
        mark_theme(other, theme ? 0 : 1);
    }
    role = track;
    tembric_unlock_both_(engine);
    return 0;
}

} // namespace

int tembric_unset_(tembric_engine *engine, int theme)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *&role = theme ? engine->theme : engine->track;
    if (!role)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    tembric_lock_both_(engine);
    if (tembric_holds_track_(engine, role)) {
        set_status(role, TQ_TIMELINE_TRACK_STATUS_STOPPED);
        tembric_silence_track_(engine, role);
    }
    tembric_remove_scheduled_calls_(engine, role->id);
    role = nullptr;
    tembric_unlock_both_(engine);
    return 0;
}

void tembric_release_all_notes_(tq_timeline_track *track, uint32_t delay)
{
    tq_audio_context *ctx = &track->audio_context;
    const int regular = ctx->channel_count - ctx->aux_count;
    for (int c = 0; c < regular; ++c) {
        tq_audio_channel *ch = tq_audio_context_get_channel(ctx, c);
        for (uint32_t note = 0; ch && ch->plugin_count > 0 && note < 128; ++note)
            tq_audio_channel_send_note_off(ch, delay, 0, note, 0);
    }
}

// The samplers keep their voices through a reset: every note is released, and the graph is
// rendered (and thrown away) until its output is silent, at most kSilenceSeconds of audio;
// the reset then clears file players and fades. A reverb's reset leaves its tank alone, so
// a graph with a reverb usually renders the whole kSilenceSeconds here.
void tembric_silence_track_(tembric_engine *engine, tq_timeline_track *track)
{
    tq_audio_context *ctx = &track->audio_context;
    tembric_release_all_notes_(track, 0);
    int64_t block = (int64_t)ctx->block_size;
    if (block > TQ_TIMELINE_TRACK_SCRATCH_FRAMES)
        block = TQ_TIMELINE_TRACK_SCRATCH_FRAMES;
    const double rate = engine->sample_rate;
    float *planar[2] = {track->scratch[0], track->scratch[1]};
    for (double rendered = 0.0; block > 0 && rendered < kSilenceSeconds * rate; rendered += (double)block) {
        tq_audio_context_reset(ctx);
        if (tq_audio_context_render(ctx, (int)block, 2, planar, rate) < 0)
            break;
        bool silent = true;
        for (int c = 0; c < 2 && silent; ++c)
            for (int64_t i = 0; i < block && silent; ++i)
                silent = planar[c][i] == 0.0f;
        if (silent)
            break;
    }
    tq_audio_context_reset(ctx);
    tq_audio_channel_reset(&ctx->master);
    tembric_clear_notes_(track);
}

int tembric_set_track(tembric_engine *engine, int id)
{
    return set_role(engine, id, 0);
}

int tembric_set_theme(tembric_engine *engine, int id)
{
    return set_role(engine, id, 1);
}

int tembric_unset_track(tembric_engine *engine)
{
    return tembric_unset_(engine, 0);
}

int tembric_unset_theme(tembric_engine *engine)
{
    return tembric_unset_(engine, 1);
}

int tembric_get_track(tembric_engine *engine)
{
    return engine && engine->track ? engine->track->id : TQ_TIMELINE_ERR_NOT_FOUND;
}

int tembric_get_theme(tembric_engine *engine)
{
    return engine && engine->theme ? engine->theme->id : TQ_TIMELINE_ERR_NOT_FOUND;
}
