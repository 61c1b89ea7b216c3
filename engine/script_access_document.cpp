// The engine's side of scripting/engine_access_document.h.
#include "scripting/engine_access_document.h"

#include "engine/engine.h"
#include "engine/track.h"
#include "tembric.h"

namespace {

// Builds a fixed table of engine entry points for a track's document, performers, fades, parts,
// bars, states and snapshots, and registers it for the scripting layer. track_document reaches
// through the track, so the track must not be null; it yields the model's JSON, or nullptr when
// the track has no model.
const cJSON *track_document(const tq_timeline_track *track)
{
    return track->model ? track->model->json : nullptr;
}

// Positional initialisation: the entry order must match the fields of
// tq_timeline_script_document_access.
const tq_timeline_script_document_access kAccess = {
    track_document,
    tq_timeline_track_find_performer_by_name,
    tq_timeline_track_find_performer_by_id,
    tembric_track_fade,
    tembric_theme_fade,
    tembric_get_num_parts,
    tembric_get_part_name,
    tembric_get_part_offset,
    tembric_get_part_duration,
    tembric_get_current_part,
    tembric_get_num_bars,
    tembric_get_bar_offset,
    tembric_get_bar_duration,
    tembric_get_current_bar,
    tembric_get_num_states,
    tembric_find_state,
    tembric_set_state,
    tembric_get_num_snapshots,
    tembric_find_snapshot,
    tembric_set_snapshot,
};

} // namespace

void tq_timeline_script_install_document_access_(void)
{
    tq_timeline_script_set_document_access_(&kAccess);
}
