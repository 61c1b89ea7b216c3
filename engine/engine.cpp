// The engine object: creation, its nine parameters, reset, start and destruction.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/pages.h"
#include "foundation/status.h"
#include "tembric.h"
#include "timeline/lane.h"
#include "timeline/sink.h"

const tq_timeline_param_info tembric_param_info_[TEMBRIC_NUM_PARAMS] = {
    tq_timeline_param_info_float("sample_rate", 22050.0, 192000.0, 44100.0),
    tq_timeline_param_info_int("block_size", 32, 8192, 2048),
    tq_timeline_param_info_int("current_time", 0, INT64_MAX, 0),
    tq_timeline_param_info_float("track_gain", 0.0, 2.0, 1.0),
    tq_timeline_param_info_float("theme_gain", 0.0, 2.0, 1.0),
    tq_timeline_param_info_int("current_track", 0, INT64_MAX, 0),
    tq_timeline_param_info_int("current_theme", 0, INT64_MAX, 0),
    tq_timeline_param_info_int("lookahead", 0, 5000000, 100000),
    tq_timeline_param_info_int("skip", 0, INT64_MAX, -1),
};

namespace {

tembric_engine *engine_of(tq_timeline_component *c)
{
    return reinterpret_cast<tembric_engine *>(c);
}


// A gain stored as a 32-bit float and limited to its descriptor's range; a value that is
// not a number is refused and the old gain kept.
int set_gain(std::atomic<float> *gain, int index, double v)
{
    if (std::isnan(v))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const tq_timeline_param_info &d = tembric_param_info_[index];
    float g = (float)v;
    if (g < (float)d.value.f.min)
        g = (float)d.value.f.min;
    if (g > (float)d.value.f.max)
        g = (float)d.value.f.max;
    gain->store(g, std::memory_order_relaxed);
    return 0;
}

int set_sample_rate(tembric_engine *engine, double rate)
{
    if (!std::isfinite(rate) || rate <= 0.0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    engine->sample_rate = rate;
    for (tq_timeline_track *track : engine->tracks)
        if (track && track->audio_context.sample_rate != rate)
            tq_audio_context_set_sample_rate(&track->audio_context, rate);
    return 0;
}

int set_block_size(tembric_engine *engine, int64_t size)
{
    if (size <= 0 || size > UINT32_MAX)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    engine->block_size = size;
    for (tq_timeline_track *track : engine->tracks) {
        if (!track)
            continue;
        // A track not yet heard brings its scratch in at its first role.
        if (track->audio_context.heard.load(std::memory_order_acquire))
            tq_timeline_track_prefault_scratch_(track, size);
        if (track->audio_context.block_size == (uint32_t)size)
            continue;
        const int r = tq_audio_context_set_block_size(&track->audio_context, (uint32_t)size);
        if (r < 0)
            tq_timeline_logger_error(&TQ_DEFAULT_LOG, "tembric_set_param_value_", __LINE__, "Error setting block size");
    }
    return 0;
}

// Step 4 to 7 of creation: the registry, the event containers, the mutexes, the scheduled
// calls and the clock. Logs and returns the first failure.
int init_members(tembric_engine *e)
{
    if (tq_timeline_scripting_init(&e->scripting, e) < 0) {
        TQ_LOG_ERROR("Could not initialize scripting engine.");
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    // The rows of R reach this engine through its table; scripting cannot link up to us.
    tq_timeline_scripting_set_engine_access(&e->scripting, &tembric_script_access_);
    tq_timeline_event_heap *heaps[] = {&e->input_heap, &e->output_heap};
    for (tq_timeline_event_heap *h : heaps) {
        const int r = tq_timeline_event_heap_init(h, TEMBRIC_QUEUE_CAPACITY);
        if (r < 0) {
            TQ_LOG_ERROR("Could not initialize engine heap. %s (%d)", tq_timeline_string_err(r), r);
            return r;
        }
    }
    tq_timeline_event_queue *queues[] = {&e->input_queue, &e->render_queue, &e->process_queue};
    for (tq_timeline_event_queue *q : queues) {
        const int r = tq_timeline_event_queue_init(q, TEMBRIC_QUEUE_CAPACITY);
        if (r < 0) {
            TQ_LOG_ERROR("Could not initialize engine queue. %s (%d)", tq_timeline_string_err(r), r);
            return r;
        }
    }
    if (!(e->audio_mutex = tq_timeline_mutex_new())) {
        TQ_LOG_ERROR("Could not initialize engine audio mutex.");
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    if (!(e->process_mutex = tq_timeline_mutex_new())) {
        TQ_LOG_ERROR("Could not initialize engine process mutex.");
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    const tq_timeline_table_cfg cfg = TQ_TIMELINE_TALBE_CFG_DEFAULTS;
    const int r = tq_timeline_table_init(&e->scheduled_calls, sizeof(tembric_scheduled_call), &cfg);
    if (r < 0) {
        TQ_LOG_ERROR("Could not initialize scheduled calls. %s (%d)", tq_timeline_string_err(r), r);
        return r;
    }
    tq_timeline_clock_init(&e->clock);
    e->track_gain.store(1.0f, std::memory_order_relaxed);
    e->theme_gain.store(1.0f, std::memory_order_relaxed);
    return 0;
}

// Releases what the engine owns besides its tracks; safe on a partly made engine (every
// member is zero until made).
void release_members(tembric_engine *e)
{
    tq_timeline_component_deinit(&e->component);
    tq_timeline_event_heap_deinit(&e->input_heap);
    tq_timeline_event_queue_deinit(&e->input_queue);
    tq_timeline_event_heap_deinit(&e->output_heap);
    tq_timeline_event_queue_deinit(&e->render_queue);
    tq_timeline_event_queue_deinit(&e->process_queue);
    if (e->audio_mutex)
        tq_timeline_mutex_free(e->audio_mutex);
    if (e->process_mutex)
        tq_timeline_mutex_free(e->process_mutex);
    if (e->scripting.scripts)
        tq_timeline_scripting_deinit(&e->scripting);
    if (e->scheduled_calls.value_size)
        tq_timeline_table_deinit(&e->scheduled_calls, 0);
}

} // namespace

int tembric_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    tembric_engine *e = engine_of(c);
    switch (i) {
    case TEMBRIC_PARAM_SAMPLE_RATE: return tq_timeline_param_put_f64(buf, size, e->sample_rate);
    case TEMBRIC_PARAM_BLOCK_SIZE: return tq_timeline_param_put_i64(buf, size, e->block_size);
    case TEMBRIC_PARAM_CURRENT_TIME: return tq_timeline_param_put_i64(buf, size, e->clock.time_start);
    case TEMBRIC_PARAM_TRACK_GAIN:
        return tq_timeline_param_put_f64(buf, size, e->track_gain.load(std::memory_order_relaxed));
    case TEMBRIC_PARAM_THEME_GAIN:
        return tq_timeline_param_put_f64(buf, size, e->theme_gain.load(std::memory_order_relaxed));
    case TEMBRIC_PARAM_CURRENT_TRACK:
        return tq_timeline_param_put_i64(buf, size, e->track ? e->track->id : TQ_TIMELINE_ERR_NOT_FOUND);
    case TEMBRIC_PARAM_CURRENT_THEME:
        return tq_timeline_param_put_i64(buf, size, e->theme ? e->theme->id : TQ_TIMELINE_ERR_NOT_FOUND);
    case TEMBRIC_PARAM_LOOKAHEAD: return tq_timeline_param_put_i64(buf, size, e->lookahead);
    case TEMBRIC_PARAM_SKIP: return TQ_TIMELINE_ERR_UNSUPPORTED;
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

int tembric_set_param_value_(tq_timeline_component *c, int i, const void *buf, int size)
{
    tembric_engine *e = engine_of(c);
    if (i == TEMBRIC_PARAM_CURRENT_TIME)
        return TQ_TIMELINE_ERR_UNSUPPORTED;
    if (i < 0 || i >= TEMBRIC_NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    if (!buf || size < 8)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    int64_t v = 0;
    double d = 0.0;
    memcpy(&v, buf, sizeof v);
    memcpy(&d, buf, sizeof d);
    switch (i) {
    case TEMBRIC_PARAM_SAMPLE_RATE: return set_sample_rate(e, d);
    case TEMBRIC_PARAM_BLOCK_SIZE: return set_block_size(e, v);
    case TEMBRIC_PARAM_TRACK_GAIN: return set_gain(&e->track_gain, i, d);
    case TEMBRIC_PARAM_THEME_GAIN: return set_gain(&e->theme_gain, i, d);
    case TEMBRIC_PARAM_CURRENT_TRACK: tembric_set_track(e, (int32_t)(uint32_t)(uint64_t)v); return 0;
    case TEMBRIC_PARAM_CURRENT_THEME: tembric_set_theme(e, (int32_t)(uint32_t)(uint64_t)v); return 0;
    case TEMBRIC_PARAM_LOOKAHEAD:
        tq_timeline_mutex_lock(e->audio_mutex);
        e->lookahead = v;
        tq_timeline_mutex_unlock(e->audio_mutex);
        return 0;
    case TEMBRIC_PARAM_SKIP: e->skip = v; return 0;
    default: return TQ_TIMELINE_ERR_NOT_FOUND;
    }
}

tembric_engine *tembric_new(void)
{
    void *mem = calloc(1, sizeof(tembric_engine));
    if (!mem) {
        TQ_LOG_ERROR("Could not allocate memory for tembric_engine.");
        return nullptr;
    }
    // The record holds atomics: construct them in the zeroed block.
    tembric_engine *e = new (mem) tembric_engine;
    // The renders write the theme buffers: their pages come in here, not on the audio thread.
    memset(e->theme_buffers, 0, sizeof e->theme_buffers);
    tq_timeline_component *c = &e->component;
    if (tq_timeline_component_init(c) < 0 ||
        tq_timeline_component_use_table(c, tembric_param_info_, TEMBRIC_NUM_PARAMS) < 0) {
        TQ_LOG_ERROR("Could not initialize component.");
        release_members(e);
        free(mem);
        return nullptr;
    }
    c->kind = TQ_TIMELINE_COMPONENT_KIND_ENGINE;
    c->ops.get_param_value = tembric_get_param_value_;
    c->ops.set_param_value = tembric_set_param_value_;
    e->sample_rate = tembric_param_info_[TEMBRIC_PARAM_SAMPLE_RATE].value.f.def;
    e->block_size = tembric_param_info_[TEMBRIC_PARAM_BLOCK_SIZE].value.i.def;
    e->lookahead = tembric_param_info_[TEMBRIC_PARAM_LOOKAHEAD].value.i.def;
    e->frames_rendered.store(0, std::memory_order_relaxed);
    e->refused_frames[0].store(0, std::memory_order_relaxed);
    e->refused_frames[1].store(0, std::memory_order_relaxed);
    e->theme_overflow_frames.store(0, std::memory_order_relaxed);
    e->skip = -1;
    if (init_members(e) < 0) {
        release_members(e);
        free(mem);
        return nullptr;
    }
    return e;
}

void tembric_free(tembric_engine *engine)
{
    if (!engine)
        return;
    for (tq_timeline_track *&track : engine->tracks) {
        if (!track)
            continue;
        tq_timeline_track_deinit(track);
        tembric_track_release_(track);
        track = nullptr;
    }
    release_members(engine);
    // What the engine's own records gave back to the page pool goes to the system now, not
    // at another engine's next trim.
    tq_timeline_pages_trim();
    free(engine);
}

void tembric_reset_track_(tq_timeline_track *track)
{
    // A paused graph stood still with its notes in it: once stopped it renders again, and
    // even their releases would come out of silence.
    const bool paused = track->context->status.load(std::memory_order_relaxed) == TQ_TIMELINE_TRACK_STATUS_PAUSED;
    tq_timeline_component_set_param_int(&track->component, TQ_TIMELINE_TRACK_PARAM_STATUS,
                                        TQ_TIMELINE_TRACK_STATUS_STOPPED);
    tq_timeline_context *context = track->context;
    tq_timeline_event_heap_clear(&context->in_heap);
    tq_timeline_event_heap_clear(&context->out_heap);
    tq_timeline_event_heap_clear(&context->transport_heap);
    tq_timeline_mutex_lock(context->push_mutex);
    tq_timeline_event_queue_clear(&context->in_queue);
    tq_timeline_mutex_unlock(context->push_mutex);
    tq_timeline_clock *clock = &context->clock;
    clock->time_start = clock->time_end = clock->time_delta = 0;
    clock->beat_start = clock->beat_end = clock->beat_delta = 0;
    clock->new_beats_per_bar = clock->beats_per_bar;
    tq_timeline_clock_reset_bar(clock);
    clock->tempo = TQ_TIMELINE_CLOCK_DEFAULT_TEMPO;
    tembric_clear_notes_(track);
    // A reset graph has nothing from before a pause waiting, and the host's clock may start
    // again below the time the track last paused at.
    track->pause_time.store(0, std::memory_order_relaxed);
    track->paused_frames = 0;
    track->was_paused = 0;
    const int n = tq_timeline_context_get_num_sinks(context);
    for (int k = 0; k < n; ++k)
        tq_timeline_sink_reset(tq_timeline_context_get_sink(context, k));
    // Every graph, whether its track holds a role or not: a script may have changed any
    // track's channels. Only the channels changed since their last reset are reset, so a
    // track that never played or was never touched costs a look at each channel. The stop's
    // all-off never reaches the graph (the reset empties the render queue): the channels'
    // resets release the notes instead, and a paused graph is silenced first.
    if (paused && track->audio_context.heard.load(std::memory_order_relaxed))
        tq_audio_context_silence(&track->audio_context);
    tq_audio_context_reset(&track->audio_context);
    if (track->audio_context.master.changed.load(std::memory_order_relaxed))
        tq_audio_channel_reset(&track->audio_context.master);
    // Nothing of the track is to be heard after a reset, not even the block that fades out
    // the role it left.
    if (track->engine)
        tembric_forget_leaving_(track->engine, track);
}

void tembric_reset(tembric_engine *engine)
{
    if (!engine)
        return;
    const tembric_host_call_ call(engine, __func__);
    tembric_lock_both_(engine);
    for (tq_timeline_track *track : engine->tracks)
        if (track)
            tembric_reset_track_(track);
    memset(engine->theme_buffers, 0, sizeof engine->theme_buffers);
    tq_timeline_event_queue_clear(&engine->input_queue);
    tq_timeline_event_queue_clear(&engine->render_queue);
    tembric_clear_process_queue_(engine);
    tq_timeline_event_heap_clear(&engine->input_heap);
    tq_timeline_event_heap_clear(&engine->output_heap);
    tembric_unlock_both_(engine);
}

int tembric_reset_track(tembric_engine *engine, int id)
{
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const tembric_host_call_ call(engine, __func__);
    tembric_lock_both_(engine);
    tembric_reset_track_(track);
    tembric_unlock_both_(engine);
    return 0;
}

void tembric_start(tembric_engine *engine)
{
    if (!engine)
        return;
    const tembric_host_call_ call(engine, __func__);
    tq_timeline_mutex_lock(engine->process_mutex);
    if (tembric_holds_track_(engine, engine->track))
        tq_timeline_component_set_param_int(&engine->track->component, TQ_TIMELINE_TRACK_PARAM_STATUS,
                                            TQ_TIMELINE_TRACK_STATUS_PLAYING);
    if (tembric_holds_track_(engine, engine->theme))
        tq_timeline_component_set_param_int(&engine->theme->component, TQ_TIMELINE_TRACK_PARAM_STATUS,
                                            TQ_TIMELINE_TRACK_STATUS_PLAYING);
    tq_timeline_mutex_unlock(engine->process_mutex);
}

void tembric_clear_process_queue_(tembric_engine *engine)
{
    tq_timeline_event_queue *q = &engine->process_queue;
    int32_t idle = 0;
    if (engine->poll_state.compare_exchange_strong(idle, 2, std::memory_order_acquire)) {
        tq_timeline_event_queue_clear(q);
        engine->process_queue_stale.store(0, std::memory_order_relaxed);
        engine->poll_state.store(0, std::memory_order_release);
        return;
    }
    // The host is inside a poll span: the events it may be reading keep their slots and
    // payloads; the polling side drops everything up to here when the span ends.
    engine->process_queue_stale.store(1 + q->write.load(std::memory_order_relaxed), std::memory_order_release);
}

tq_timeline_track *tembric_find_track_(const tembric_engine *engine, int id)
{
    if (!engine || id < 0)
        return nullptr;
    tq_timeline_track *track = engine->tracks[id & (TEMBRIC_MAX_TRACKS - 1)];
    return track && track->id == id ? track : nullptr;
}

bool tembric_holds_track_(const tembric_engine *engine, const tq_timeline_track *track)
{
    return track && tembric_find_track_(engine, track->id) == track;
}
