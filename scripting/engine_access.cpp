#include "scripting/engine_access.h"

#include <atomic>

#include "foundation/status.h"

namespace {

// Engines may be made on several threads at once; each stores the same table.
std::atomic<const tq_timeline_script_engine_access *> g_access{nullptr};

const tq_timeline_script_engine_access *access_()
{
    return g_access.load(std::memory_order_acquire);
}

} // namespace

void tq_timeline_script_set_engine_access_(const tq_timeline_script_engine_access *access)
{
    g_access.store(access, std::memory_order_release);
}

tq_timeline_component *tq_timeline_script_engine_component_(tembric_engine *engine)
{
    const tq_timeline_script_engine_access *a = access_();
    return a && engine ? a->engine_component(engine) : nullptr;
}

tq_timeline_track *tq_timeline_script_find_track_(tembric_engine *engine, int id)
{
    const tq_timeline_script_engine_access *a = access_();
    return a && engine ? a->find_track(engine, id) : nullptr;
}

tq_timeline_component *tq_timeline_script_track_component_(tq_timeline_track *track)
{
    const tq_timeline_script_engine_access *a = access_();
    return a && track ? a->track_component(track) : nullptr;
}

tq_timeline_context *tq_timeline_script_track_context_(tq_timeline_track *track)
{
    const tq_timeline_script_engine_access *a = access_();
    return a && track ? a->track_context(track) : nullptr;
}

tq_audio_context *tq_timeline_script_track_audio_context_(tq_timeline_track *track)
{
    const tq_timeline_script_engine_access *a = access_();
    return a && track ? a->track_audio_context(track) : nullptr;
}

int tq_timeline_script_event_push_(tembric_engine *engine, int id, int64_t time, const char *data, int size)
{
    const tq_timeline_script_engine_access *a = access_();
    return a && engine ? a->event_push(engine, id, time, data, size) : TQ_TIMELINE_ERR_NOT_FOUND;
}

int64_t tq_timeline_script_next_quant_beat_(tembric_engine *engine, int id, int64_t quantum, int64_t offset)
{
    const tq_timeline_script_engine_access *a = access_();
    return a && engine ? a->next_quant_beat(engine, id, quantum, offset) : int64_t{TQ_TIMELINE_ERR_NOT_FOUND};
}
