// The current track and the current theme: setting, unsetting and reading the two roles.
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "timeline/sink.h"

namespace {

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

// The track that left role r is heard for one more block, fading out (render.cpp). Under the
// audio mutex.
void leave(tembric_engine *engine, int r, tq_timeline_track *track)
{
    engine->leaving[r] = track;
    engine->leaving_id[r] = track ? track->id : -1;
}

bool is_paused(const tq_timeline_track *track)
{
    return track->context->status.load(std::memory_order_relaxed) == TQ_TIMELINE_TRACK_STATUS_PAUSED;
}

// Stops the holder that leaves a role. The track that fades out over the next block: the
// holder, unless it was paused (silent, it has nothing to fade out); nullptr without a
// holder. A paused holder leaves the role before its stop: stopped, it is no longer paused,
// and a render that came before the role changes hands would play what its graph held.
tq_timeline_track *stop_holder(tembric_engine *engine, tq_timeline_track *&role)
{
    if (!tembric_holds_track_(engine, role))
        return nullptr;
    tq_timeline_track *holder = role;
    const bool paused = is_paused(holder);
    if (paused) {
        tq_timeline_mutex_lock(engine->audio_mutex);
        role = nullptr;
        tq_timeline_mutex_unlock(engine->audio_mutex);
    }
    set_status(holder, TQ_TIMELINE_TRACK_STATUS_STOPPED);
    return paused ? nullptr : holder;
}

// A track about to take a role may still wait for its fading block: it must not be rendered
// twice, nor while it is made ready.
void stop_leaving(tembric_engine *engine, const tq_timeline_track *track)
{
    // The render empties the slots under the audio mutex: they are read under it too.
    tq_timeline_mutex_lock(engine->audio_mutex);
    tembric_forget_leaving_(engine, track);
    tq_timeline_mutex_unlock(engine->audio_mutex);
}

// Gives the role (0 track, 1 theme) to the track named by id. A track holds one role at a
// time: asking for the other role of a track that has one gives -30. The holder that leaves
// is stopped (its notices and all-off, as any stop) and heard for one more block, fading
// out. The new holder's graph is silenced before it is heard: whatever its last role left
// sounding ends, and the pages its render writes come into memory here, on the control
// thread. Only the pointer work holds the audio mutex, so the other role plays on.
int set_role(tembric_engine *engine, int id, int theme)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *&role = theme ? engine->theme : engine->track;
    tq_timeline_track *other = theme ? engine->track : engine->theme;
    const tembric_host_call_ call(engine, theme ? "tembric_set_theme" : "tembric_set_track");
    tq_timeline_mutex_lock(engine->process_mutex);
    tq_timeline_track *track = tembric_find_track_(engine, id);
    int r = 0;
    if (!track)
        r = TQ_TIMELINE_ERR_NOT_FOUND;
    else if (track == other || (track->counterpart && track->counterpart->id == id))
        r = TQ_TIMELINE_ERR_INVALID_ID;
    if (r < 0) {
        // The holder is stopped all the same, and keeps the role.
        if (tembric_holds_track_(engine, role))
            set_status(role, TQ_TIMELINE_TRACK_STATUS_STOPPED);
        tq_timeline_mutex_unlock(engine->process_mutex);
        return r;
    }
    tq_timeline_track *leaving = stop_holder(engine, role);
    set_status(track, TQ_TIMELINE_TRACK_STATUS_STOPPED);
    track->context->requested_tempo = TQ_TIMELINE_CLOCK_DEFAULT_TEMPO;
    if (track != role) {
        stop_leaving(engine, track);
        tembric_ready_track_(track);
    }
    tq_timeline_mutex_lock(engine->audio_mutex);
    mark_theme(track, theme ? 1 : 0);
    track->counterpart = other;
    if (other) {
        other->counterpart = track;
        mark_theme(other, theme ? 0 : 1);
    }
    role = track;
    if (leaving && leaving != track)
        leave(engine, theme, leaving);
    tq_timeline_mutex_unlock(engine->audio_mutex);
    tq_timeline_mutex_unlock(engine->process_mutex);
    return 0;
}

} // namespace

int tembric_unset_(tembric_engine *engine, int theme)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *&role = theme ? engine->theme : engine->track;
    const tembric_host_call_ call(engine, theme ? "tembric_unset_theme" : "tembric_unset_track");
    tq_timeline_mutex_lock(engine->process_mutex);
    if (!role) {
        tq_timeline_mutex_unlock(engine->process_mutex);
        return TQ_TIMELINE_ERR_NOT_FOUND;
    }
    const int holder = role->id;
    tq_timeline_track *leaving = stop_holder(engine, role);
    tembric_remove_scheduled_calls_(engine, holder);
    tq_timeline_mutex_lock(engine->audio_mutex);
    role = nullptr;
    if (leaving)
        leave(engine, theme, leaving);
    tq_timeline_mutex_unlock(engine->audio_mutex);
    tq_timeline_mutex_unlock(engine->process_mutex);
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

void tembric_ready_track_(tq_timeline_track *track)
{
    if (track->engine)
        tq_timeline_track_prefault_scratch_(track, track->engine->block_size);
    tq_audio_context_silence(&track->audio_context);
    tembric_clear_notes_(track);
}

void tembric_forget_leaving_(tembric_engine *engine, const tq_timeline_track *track)
{
    for (int r = 0; r < 2; ++r)
        if (engine->leaving[r] == track)
            leave(engine, r, nullptr);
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
