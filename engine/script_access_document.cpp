// The engine side of the document rows of R.
#include "scripting/engine_access_document.h"

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/status.h"

bool tq_timeline_script_track_exists(const tembric_engine *engine, int id)
{
    return engine != nullptr && tembric_find_track_(engine, id) != nullptr;
}

int tq_timeline_script_track_document(const tembric_engine *engine, int id, const cJSON **json)
{
    const tq_timeline_track *track = engine ? tembric_find_track_(engine, id) : nullptr;
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    *json = track->model ? track->model->json : nullptr;
    return 0;
}

int tq_timeline_script_find_performer(const tembric_engine *engine, int id, const char *text, bool by_id,
                                      int *index)
{
    const tq_timeline_track *track = engine ? tembric_find_track_(engine, id) : nullptr;
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    *index = by_id ? tq_timeline_track_find_performer_by_id(track, text)
                   : tq_timeline_track_find_performer_by_name(track, text);
    return 0;
}
