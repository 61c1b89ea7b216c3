// The engine's side of scripting/engine_access.h: the table of accessors the rows of R use.
#include "scripting/engine_access.h"

#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace {

tq_timeline_component *engine_component(tembric_engine *engine)
{
    return &engine->component;
}

tq_timeline_component *track_component(tq_timeline_track *track)
{
    return &track->component;
}

tq_timeline_context *track_context(tq_timeline_track *track)
{
    return track->context;
}

tq_audio_context *track_audio_context(tq_timeline_track *track)
{
    return &track->audio_context;
}

tq_timeline_track *find_track(tembric_engine *engine, int id)
{
    return tembric_find_track_(engine, id);
}

const tq_timeline_script_engine_access k_access = {
    engine_component,
    find_track,
    track_component,
    track_context,
    track_audio_context,
    tembric_event_push,
    tembric_get_next_quant_beat,
};

} // namespace

void tq_timeline_script_install_engine_access_(void)
{
    tq_timeline_script_set_engine_access_(&k_access);
}
