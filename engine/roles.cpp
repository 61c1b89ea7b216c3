// The current track and the current theme: setting, unsetting and reading the two roles.
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "timeline/sink.h"

namespace {

bool in_slot(const tembric_engine *engine, const tq_timeline_track *track)
{
    return track && tembric_find_track_(engine, track->id) == track;
}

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

void lock_both(tembric_engine *engine)
{
    tq_timeline_mutex_lock(engine->process_mutex);
    tq_timeline_mutex_lock(engine->audio_mutex);
}

void unlock_both(tembric_engine *engine)
{
    tq_timeline_mutex_unlock(engine->audio_mutex);
    tq_timeline_mutex_unlock(engine->process_mutex);
}

// Gives the role (0 track, 1 theme) to the track named by id. A track holds one role at a
// time: asking for the other role of a track that has one gives -30.
int set_role(tembric_engine *engine, int id, int theme)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *&role = theme ? engine->theme : engine->track;
    tq_timeline_track *other = theme ? engine->track : engine->theme;
    if (in_slot(engine, role))
        set_status(role, TQ_TIMELINE_TRACK_STATUS_STOPPED);
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (track == other || (track->counterpart && track->counterpart->id == id))
        return TQ_TIMELINE_ERR_INVALID_ID;
    set_status(track, TQ_TIMELINE_TRACK_STATUS_STOPPED);
    track->context->requested_tempo = TQ_TIMELINE_CLOCK_DEFAULT_TEMPO;
    lock_both(engine);
    mark_theme(track, theme ? 1 : 0);
    track->counterpart = other;
    if (other) {
        other->counterpart = track;
        mark_theme(other, theme ? 0 : 1);
    }
    role = track;
    unlock_both(engine);
    return 0;
}

}  // namespace

int tembric_unset_(tembric_engine *engine, int theme)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *&role = theme ? engine->theme : engine->track;
    if (!role)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (in_slot(engine, role))
        set_status(role, TQ_TIMELINE_TRACK_STATUS_STOPPED);
    lock_both(engine);
    tembric_remove_scheduled_calls_(engine, role->id);
    role = nullptr;
    unlock_both(engine);
    return 0;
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
