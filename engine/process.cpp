// The control loop: one tembric_process step applies a pending seek, advances the engine
// clock, handles the engine's own input ("/status"), runs the current track and theme
// (process script, control scripts, scheduled script calls, timeline context), lets the
// theme follow the track's transport and hands every event due in this step to the renderer
// and to the host. Also the scheduled script calls: calls that wait for a quantised beat of
// their track's clock.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/table.h"
#include "foundation/tempo_map.h"
#include "scripting/registry.h"
#include "timeline/lane.h"
#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"

namespace {

constexpr int kInputBatch = 1024;
constexpr int kStatusValues = 8;
constexpr int kControlArgs = 2 + TEMBRIC_CONTROL_MAX_VALUES;
constexpr int kDumpBytes = 256;

// ---- Seek ----------------------------------------------------------------------------------

// Moves the context clock's windows to beat s (time start given) and jumps every lane from
// there to target.
void seek_context(tq_timeline_context *context, int64_t s, int64_t time_start, int64_t target)
{
    tq_timeline_clock *clock = &context->clock;
    clock->beat_start = s;
    clock->beat_end = tq_timeline_sat_add_i64(s, clock->beat_delta);
    clock->time_start = time_start;
    clock->time_end = tq_timeline_sat_add_i64(time_start, clock->time_delta);
    const int n = tq_timeline_context_get_num_lanes(context);
    for (int k = 0; k < n; ++k)
        tq_timeline_context_lane_jump(context, k, s, target);
}

void apply_skip(tembric_engine *engine)
{
    tq_timeline_track *track = engine->track;
    if (engine->skip < 0 || !track)
        return;
    const int64_t s = engine->skip;
    engine->skip = -1;
    const double seconds = tq_util_seconds_from_tempo(s, &track->model->tempi);
    const int64_t us = tq_timeline_double_to_i64(seconds * 1000000.0);
    const int64_t time_start = tq_timeline_sat_add_i64(track->pre_roll, us);
    seek_context(track->context, s, time_start, s);
    tq_timeline_track *theme = engine->theme;
    if (!theme)
        return;
    int64_t target = 0;
    if (tembric_holds_track_(engine, theme) && theme->num_parts > 0) {
        const int part = tembric_get_current_part_(engine, theme->id);
        const tq_timeline_track_part *p = part >= 0 ? tq_timeline_track_get_part(theme, part) : nullptr;
        if (p)
            target = p->offset;
    }
    seek_context(theme->context, s, time_start, target);
}

// ---- Engine input --------------------------------------------------------------------------

void move_input(tembric_engine *engine)
{
    tq_timeline_event batch[kInputBatch];
    int polled = 0, pushed = 0;
    for (;;) {
        const int space = tq_timeline_event_heap_get_num_available(&engine->input_heap);
        const int waiting = tq_timeline_event_queue_poll_begin(&engine->input_queue);
        int n = waiting < space ? waiting : space;
        if (n > kInputBatch)
            n = kInputBatch;
        if (n <= 0)
            break;
        n = tq_timeline_event_queue_poll(&engine->input_queue, 0, n, batch);
        tq_timeline_event_queue_poll_end(&engine->input_queue, n);
        polled += n;
        pushed += tq_timeline_event_heap_push(&engine->input_heap, n, batch);
        for (int k = 0; k < n; ++k)
            tq_timeline_event_deinit(&batch[k]);
    }
    if (polled > 0)
        TQ_LOG_DEBUG("Tembric polled %d events from input queue and pushed %d to input heap.", polled, pushed);
}

// The bytes as text, what is not printable escaped as \xNN.
void escape_bytes(const uint8_t *bytes, int size, char *out, int cap)
{
    int w = 0;
    for (int i = 0; i < size && w + 5 < cap; ++i) {
        const unsigned char c = bytes[i];
        if (isprint(c) && c != '\\')
            out[w++] = (char)c;
        else
            w += snprintf(out + w, (size_t)(cap - w), "\\x%02x", c);
    }
    out[w < cap ? w : cap - 1] = 0;
}

// The status a "/status" value names; -1 for none.
int status_value(char letter, const tq_timeline_osc_value &v)
{
    if (letter == 'i')
        return v.i >= 0 && v.i <= 2 ? v.i : -1;
    static const char *const kNames[] = {"stopped", "playing", "paused"};
    for (int k = 0; k < 3; ++k)
        if ((size_t)v.s.len == strlen(kNames[k]) && memcmp(v.s.data, kNames[k], (size_t)v.s.len) == 0)
            return k;
    return -1;
}

void handle_status(tembric_engine *engine, const char *letters, const tq_timeline_osc_value *v, int64_t last_update)
{
    if (v[0].s.len < 2 || !v[0].s.data)
        return;
    tq_timeline_track *target = nullptr;
    if (memcmp(v[0].s.data, "tr", 2) == 0)
        target = engine->track;
    else if (memcmp(v[0].s.data, "th", 2) == 0)
        target = engine->theme;
    const int status = status_value(letters[1], v[1]);
    if (!tembric_holds_track_(engine, target) || status < 0 || (uint32_t)status == target->context->status)
        return;
    tq_timeline_component_set_param_int(&target->component, TQ_TIMELINE_TRACK_PARAM_STATUS, status);
    target->context->clock.system_time = last_update;
}

void handle_input_event(tembric_engine *engine, const tq_timeline_event &e, int64_t last_update)
{
    if (e.type != TQ_TIMELINE_EVENT_TYPE_OSC || !e.payload)
        return;
    const auto *data = reinterpret_cast<const tq_timeline_osc_data *>(e.payload);
    const char *address = nullptr;
    const char *letters = nullptr;
    int address_len = 0, count = 0, num = 0;
    tq_timeline_osc_value v[kStatusValues] = {};
    const int r = tq_timeline_osc_message_decode(data->bytes, data->size, &address, &address_len, &letters, &count,
                                                 kStatusValues, v, &num);
    if (r < 0) {
        // The misspelling is the engine's established log text.
        TQ_LOG_WARNING("Tembric recevied invalid OSC data %s (%d)", tq_timeline_string_err(r), r);
        char text[kDumpBytes * 4 + 1];
        escape_bytes(data->bytes, data->size < kDumpBytes ? data->size : kDumpBytes, text, sizeof text);
        TQ_LOG_DEBUG("(%d) %s", (int)data->size, text);
        return;
    }
    if (address_len == 7 && memcmp(address, "/status", 7) == 0 && count == 2 && letters[0] == 's' &&
        (letters[1] == 's' || letters[1] == 'i')) {
        handle_status(engine, letters, v, last_update);
        return;
    }
    TQ_LOG_INFO("Unknown OSC event \"%.*s\" \"%.*s\"", address_len, address, count, letters ? letters : "");
}

void handle_input(tembric_engine *engine, int64_t last_update)
{
    for (;;) {
        tq_timeline_event *first = tq_timeline_event_heap_peek(&engine->input_heap);
        if (!first || first->offset >= engine->clock.beat_end)
            return;
        tq_timeline_event e;
        tq_timeline_event_heap_pop(&engine->input_heap, 1, &e);
        handle_input_event(engine, e, last_update);
        tq_timeline_event_deinit(&e);
    }
}

// ---- Transport following and output --------------------------------------------------------

void forward_transport(tq_timeline_track *track, tq_timeline_track *theme)
{
    const int64_t shift = tq_timeline_sat_sub_i64(theme->context->clock.beat_start, track->context->clock.beat_start);
    tq_timeline_event e;
    while (tq_timeline_event_heap_pop(&track->context->transport_heap, 1, &e) == 1) {
        e.offset = tq_timeline_sat_add_i64(e.offset, shift);
        tq_timeline_event_heap_push(&theme->context->in_heap, 1, &e);
        tq_timeline_event_deinit(&e);
    }
}

// The context's outgoing events in engine time, marked with the track they came from (the
// renderer drops an event whose track has left the role it was queued for). What the full
// output heap does not take is dropped and counted in one warning.
void collect_output(tembric_engine *engine, tq_timeline_track *track)
{
    const tq_timeline_clock *clock = &track->context->clock;
    tq_timeline_event e;
    int dropped = 0;
    while (tq_timeline_event_heap_pop(&track->context->out_heap, 1, &e) == 1) {
        const int64_t t =
            tq_timeline_get_time_from_beats(tq_timeline_sat_sub_i64(e.offset, clock->beat_start), clock->tempo);
        e.offset = tq_timeline_sat_add_i64(t, engine->clock.time_start);
        e.output_index = track->id;
        dropped += tq_timeline_event_heap_push(&engine->output_heap, 1, &e) < 1;
        tq_timeline_event_deinit(&e);
    }
    if (dropped > 0)
        TQ_LOG_WARNING("Engine output heap is full: dropped %d events of the %s in this step.", dropped,
                       track->is_theme ? "theme" : "track");
}

void deliver_output(tembric_engine *engine)
{
    const int render_free = tq_timeline_event_queue_push_begin(&engine->render_queue);
    const int process_free = tq_timeline_event_queue_push_begin(&engine->process_queue);
    int to_render = 0, to_process = 0, render_dropped = 0, process_dropped = 0;
    for (;;) {
        tq_timeline_event *first = tq_timeline_event_heap_peek(&engine->output_heap);
        if (!first || first->offset >= engine->clock.time_end)
            break;
        tq_timeline_event e;
        tq_timeline_event_heap_pop(&engine->output_heap, 1, &e);
        // Events the engine made itself (fades, channel amps) belong to the role's holder now.
        if (e.output_index < 0) {
            const tq_timeline_track *holder = e.is_theme ? engine->theme : engine->track;
            e.output_index = holder ? holder->id : -1;
        }
        if (to_render < render_free)
            to_render += tq_timeline_event_queue_push(&engine->render_queue, to_render, 1, &e);
        else
            render_dropped++;
        e.output_index = -1;
        if (to_process < process_free)
            to_process += tq_timeline_event_queue_push(&engine->process_queue, to_process, 1, &e);
        else
            process_dropped++;
        tq_timeline_event_deinit(&e);
    }
    tq_timeline_event_queue_push_end(&engine->render_queue, to_render);
    tq_timeline_event_queue_push_end(&engine->process_queue, to_process);
    engine->render_dropped += render_dropped;
    // A lost note-off leaves a note sounding: the host must hear of it.
    if (render_dropped > 0)
        TQ_LOG_ERROR("Engine render_queue is full: %d events dropped in this step (%lld in all)", render_dropped,
                     (long long)engine->render_dropped);
    if (process_dropped > 0)
        TQ_LOG_DEBUG("Engine process_queue is full: %d events dropped", process_dropped);
}

// ---- Scheduled calls -----------------------------------------------------------------------

// name: the script name the call waited under (nullptr when it could not be copied).
void run_scheduled_call(tembric_engine *engine, const tembric_scheduled_call &call, const char *name)
{
    if (call.size <= 0)
        return;
    if (call.script_id < 0) {
        // The registry has nothing to say of a script it never loaded.
        TQ_LOG_ERROR("Scheduled call of %.31s: track %d loaded no script named \"%.64s\"", call.function, call.track_id,
                     name ? name : "");
        return;
    }
    const int size = call.size > TEMBRIC_SCHEDULED_MESSAGE_SIZE ? TEMBRIC_SCHEDULED_MESSAGE_SIZE : (int)call.size;
    const char *address = nullptr;
    const char *letters = nullptr;
    int address_len = 0, count = 0, num = 0;
    tq_timeline_osc_value v[TEMBRIC_SCHEDULED_VALUES] = {};
    const int r = tq_timeline_osc_message_decode(call.message, size, &address, &address_len, &letters, &count,
                                                 TEMBRIC_SCHEDULED_VALUES, v, &num);
    if (r < 1) {
        TQ_LOG_ERROR("Could not decode OSC data for script %d error %s (%d)", call.script_id, tq_timeline_string_err(r),
                     r);
        return;
    }
    char tags[TEMBRIC_SCHEDULED_VALUES + 1] = {};
    memcpy(tags, letters ? letters : "", (size_t)num);
    char function[TEMBRIC_SCHEDULED_FUNCTION_SIZE];
    snprintf(function, sizeof function, "%s", call.function);
    const int c =
        tq_timeline_scripting_call_function(&engine->scripting, call.script_id, function, tags, num, v, 0, nullptr);
    if (c < 0)
        tq_timeline_scripting_log_call_error(&engine->scripting, call.script_id, function, c);
}

// A due call copied out of the table: the grid point it runs for and its script name.
struct due_call {
    tembric_scheduled_call call;
    int64_t grid;
    char *key; // nullptr when it could not be copied
};

// The window of a track's step, in which its waiting calls come due.
struct due_window {
    const tq_timeline_clock *clock;
    int64_t end; // beat: this window's end, the next one's start
    int64_t delta;
    bool held; // the track holds its role (else every pending call is due, its grid unknown)
    int track_id;
};

// Whether a waiting call of the window's track comes due: when the next point of its grid
// (*grid) lies no further than one window after this one. A call made while its script's
// previous call ran waits for a grid point past the one that run served.
bool comes_due(const tembric_scheduled_call &call, const due_window &window, int64_t *grid)
{
    if (call.track_id != window.track_id || !call.pending)
        return false;
    const int64_t q = window.held ? tq_timeline_clock_get_next_quant_beat(window.clock, call.quantum, 0)
                                  : (int64_t)TQ_TIMELINE_ERR_NOT_FOUND;
    if (tq_timeline_sat_sub_i64(q, window.end) > window.delta || (window.held && call.after && q <= call.after_for))
        return false;
    *grid = q;
    return true;
}

// A call scheduled for the next grid point from inside the run for grid point G (the script
// asking again for its next tick) would find G still ahead of the clock, and run for it a
// second and a third time in the steps that follow: such a call waits for a grid point past G.
// A call without a grid (quantum 0) runs at every step and waits for nothing.
void mark_served(tq_timeline_table *calls, const due_call &ran, int track_id)
{
    if (!ran.key || ran.call.quantum <= 0 || ran.grid % ran.call.quantum != 0)
        return;
    const int len = (int)strlen(ran.key);
    tembric_scheduled_call again;
    if (tq_timeline_table_get(calls, 0, ran.key, len, &again) < 1 || again.pending != 1 || again.track_id != track_id)
        return;
    again.after = 1;
    again.after_for = ran.grid;
    tq_timeline_table_set(calls, 0, ran.key, len, &again);
}

// A script that removes the track it runs for ends the track's step there.
void run_process(tembric_engine *engine, tq_timeline_track *track, int64_t time, int *result)
{
    const int id = track->id;
    tembric_eval_process_script_(engine, track);
    if (tembric_find_track_(engine, id) != track)
        return;
    tembric_update_control_values_(engine, track, (double)engine->clock.time_delta / 1000000.0);
    if (tembric_find_track_(engine, id) != track)
        return;
    tembric_eval_scheduled_scripts_(engine, track);
    if (tembric_find_track_(engine, id) != track)
        return;
    *result = tq_timeline_track_process(track, time);
}

// Render calls refused on the audio thread (more frames than a role's block size, or than
// the theme buffers hold): said once for each size asked, here on the control side, since
// the render path logs nothing.
void report_refused_renders(tembric_engine *engine)
{
    for (int role = 0; role < 2; ++role) {
        const int32_t frames = engine->refused_frames[role].exchange(0, std::memory_order_relaxed);
        if (frames == 0 || frames == engine->refused_frames_told[role])
            continue;
        engine->refused_frames_told[role] = frames;
        TQ_LOG_WARNING(
            "Render asked for %d frames, more than the block size of %lld: the %s's audio was left silent "
            "(set the engine parameter \"block_size\" to the largest block the host renders).",
            frames, (long long)engine->block_size, role == 1 ? "theme" : "track");
    }
    const int32_t frames = engine->theme_overflow_frames.exchange(0, std::memory_order_relaxed);
    if (frames == 0 || frames == engine->theme_overflow_told)
        return;
    engine->theme_overflow_told = frames;
    TQ_LOG_WARNING(
        "Render asked for %d frames while a theme plays: the engine mixes a theme in blocks of at most %d "
        "frames of one or two channels, so the call returned -2 and the theme was not heard.",
        frames, TEMBRIC_THEME_BUFFER_FRAMES / 2);
}

// Status changes that tracks asked for from inside their own sinks during the step (see
// tq_timeline_context::status_requests), in the order asked. What the changes themselves
// ask for (a stop's "/alloff" reaching the same sinks) waits for the next step.
void apply_status_requests(tembric_engine *engine)
{
    for (int slot = 0; slot < TEMBRIC_MAX_TRACKS; ++slot) {
        tq_timeline_track *track = engine->tracks[slot];
        if (!track || track->context->num_status_requests <= 0)
            continue;
        tq_timeline_context *context = track->context;
        int64_t requests[TQ_TIMELINE_CONTEXT_MAX_STATUS_REQUESTS];
        const int n = context->num_status_requests;
        memcpy(requests, context->status_requests, sizeof(int64_t) * (size_t)n);
        context->num_status_requests = 0;
        const int id = track->id;
        // A script that a stop or start runs may remove the track.
        for (int k = 0; k < n && tembric_find_track_(engine, id) == track; ++k) {
            context->applying_status_requests = 1;
            tq_timeline_component_set_param_int(&track->component, TQ_TIMELINE_TRACK_PARAM_STATUS, requests[k]);
            if (tembric_find_track_(engine, id) == track)
                context->applying_status_requests = 0;
        }
    }
}

// ---- Render rate ---------------------------------------------------------------------------

// Render calls may come at a rate other than the "sample_rate" parameter: the holders' file
// players get the converters that rate needs here, on the control side, and the difference
// is said once (the render path logs nothing).
void follow_render_rate(tembric_engine *engine)
{
    for (tq_timeline_track *t : {engine->track, engine->theme}) {
        if (!t)
            continue;
        tq_audio_context *graph = &t->audio_context;
        tq_audio_context_follow_render_rate(graph);
        const double rendered = tq_audio_context_render_rate(graph);
        if (rendered <= 0.0 || rendered == engine->sample_rate || engine->render_rate_told)
            continue;
        TQ_LOG_WARNING(
            "Render calls come at %.0f Hz while the engine parameter \"sample_rate\" is %.0f Hz: "
            "audio files are converted to the render's rate and events placed at it, but the "
            "sampler, the reverb and the fades run at the parameter's, and a step with time -1 "
            "counts the frames rendered at it. Set \"sample_rate\" to the render calls' rate.",
            rendered, engine->sample_rate);
        engine->render_rate_told = true;
    }
}

} // namespace

void tembric_remove_scheduled_calls_(tembric_engine *engine, int track_id)
{
    tq_timeline_table *calls = &engine->scheduled_calls;
    // One walk over the buckets, removing by position: a removal moves the bucket's last
    // entry into the freed place, so each bucket is walked from its end, and the bucket
    // array never shrinks under the walk.
    const int buckets = tq_timeline_table_get_num_buckets(calls);
    for (int b = 0; b < buckets && tq_timeline_table_get_length(calls) > 0; ++b) {
        int n = 0;
        while (tq_timeline_table_get_entry(calls, b, n))
            ++n;
        for (int i = n - 1; i >= 0; --i) {
            tq_timeline_table_entry *entry = tq_timeline_table_get_entry(calls, b, i);
            const auto *call = static_cast<const tembric_scheduled_call *>(tq_timeline_table_entry_get_value(entry));
            if (call->track_id == track_id)
                tq_timeline_table_del_entry(calls, b, i);
        }
    }
}

void tembric_eval_process_script_(tembric_engine *engine, tq_timeline_track *track)
{
    if (track->process_script_id < 0)
        return;
    const tq_timeline_clock *clock = &track->context->clock;
    tq_timeline_osc_value v[4] = {};
    v[0].i = track->id;
    v[1].h = clock->beat_start;
    v[2].h = clock->beat_delta;
    v[3].h = clock->tempo;
    const int r = tq_timeline_scripting_call_function(&engine->scripting, track->process_script_id, "execute", "ihhh",
                                                      4, v, 0, nullptr);
    // Said once and then counted: a process script failing at every step must not flood the log.
    if (r < 0)
        tq_timeline_scripting_log_call_error(&engine->scripting, track->process_script_id, "execute", r);
}

void tembric_update_control_values_(tembric_engine *engine, tq_timeline_track *track, double dt)
{
    // A control script may change the array (an update from Lua): read it afresh each time.
    for (int i = 0; i < tq_timeline_array_get_length(&track->controls); ++i) {
        auto *c = static_cast<tembric_control *>(tq_timeline_array_get_ptr(&track->controls, i));
        if (!c || c->script_id < 0)
            continue;
        char tags[kControlArgs + 1] = "is";
        tq_timeline_osc_value v[kControlArgs] = {};
        bool moving = false;
        tq_timeline_mutex_lock(c->mutex);
        const int count = c->count < TEMBRIC_CONTROL_MAX_VALUES ? c->count : TEMBRIC_CONTROL_MAX_VALUES;
        for (int k = 0; k < count; ++k) {
            v[2 + k].d = tembric_control_interp_get_value(&c->values[k], dt);
            if (!tembric_control_interp_is_finished(&c->values[k]))
                moving = true;
            tags[2 + k] = 'd';
        }
        tags[2 + count] = 0;
        const bool call = moving || c->dirty;
        c->dirty = 0;
        const int script = c->script_id;
        tq_timeline_mutex_unlock(c->mutex);
        if (!call)
            continue;
        v[0].i = i;
        v[1].s = {(int32_t)strlen(c->name), c->name};
        // The script runs without the control's lock: the host may turn the control meanwhile.
        const int r =
            tq_timeline_scripting_call_function(&engine->scripting, script, "execute", tags, 2 + count, v, 0, nullptr);
        if (r < 0)
            tq_timeline_scripting_log_call_error(&engine->scripting, script, "execute", r);
    }
}

void tembric_eval_scheduled_scripts_(tembric_engine *engine, tq_timeline_track *track)
{
    tq_timeline_table *calls = &engine->scheduled_calls;
    if (tq_timeline_table_get_length(calls) <= 0)
        return;
    const tq_timeline_clock *clock = &track->context->clock;
    const due_window window = {clock, tq_timeline_sat_add_i64(clock->beat_start, clock->beat_delta), clock->beat_delta,
                               tembric_holds_track_(engine, track), track->id};
    tq_timeline_table_iter it;
    const char *key = nullptr;
    void *value = nullptr;
    int64_t grid = 0;
    // A first walk counts the due calls, so that only they are copied.
    int total = 0;
    for (bool ok = tq_timeline_table_iter_first(calls, &it, nullptr, &value); ok;
         ok = tq_timeline_table_iter_next(calls, &it, nullptr, &value))
        total += comes_due(*static_cast<const tembric_scheduled_call *>(value), window, &grid);
    if (total == 0)
        return;
    // The due calls are copied out before any runs: a call that schedules itself (or another)
    // must not change the table under this walk, and runs at most once per step.
    auto *due = static_cast<due_call *>(malloc((size_t)total * sizeof(due_call)));
    if (!due) {
        TQ_LOG_ERROR("Could not allocate memory for scheduled calls");
        return;
    }
    int n = 0;
    for (bool ok = tq_timeline_table_iter_first(calls, &it, &key, &value); ok && n < total;
         ok = tq_timeline_table_iter_next(calls, &it, &key, &value)) {
        auto *call = static_cast<tembric_scheduled_call *>(value);
        if (!comes_due(*call, window, &grid))
            continue;
        call->pending = 0;
        memcpy(&due[n].call, call, sizeof *call);
        due[n].grid = grid;
        due[n].key = key ? strdup(key) : nullptr;
        ++n;
    }
    for (int k = 0; k < n; ++k) {
        run_scheduled_call(engine, due[k].call, due[k].key);
        if (window.held)
            mark_served(calls, due[k], window.track_id);
        free(due[k].key);
    }
    free(due);
}

int tembric_process(tembric_engine *engine, int64_t time)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int64_t last_update = engine->clock.system_time;
    if (time < 0) {
        const int64_t rate = tq_timeline_double_to_i64(engine->sample_rate);
        time = tq_timeline_get_time_from_frames(engine->frames_rendered.load(std::memory_order_relaxed), rate);
    }
    const int locked = tq_timeline_mutex_lock(engine->process_mutex);
    if (locked < 0)
        return locked;
    report_refused_renders(engine);
    // Every script call of this step draws on one budget, so that many runaway scripts cost
    // the step what its budget (one and a half calls') or its 400 ms allow together, rather
    // than a call's budget each.
    tq_timeline_scripting_begin_step(&engine->scripting);
    apply_skip(engine);
    tq_timeline_clock_update(&engine->clock, time);
    move_input(engine);
    handle_input(engine, last_update);
    int result = 0;
    // Scripts may change the roles (or remove a track) while they run: the holders are read
    // again after every stage that runs one.
    if (engine->track)
        run_process(engine, engine->track, time, &result);
    if (tq_timeline_track *theme = engine->theme) {
        const tq_timeline_track *track = engine->track;
        if (track)
            forward_transport(engine->track, theme);
        theme->context->follow =
            track && track->context->status == TQ_TIMELINE_TRACK_STATUS_PLAYING && track->context->clock.beat_end > 0;
        // A following theme plays each step at the tempo the track plays it. The forwarded
        // tempo events alone leave it a step apart at the start: the host's first step has no
        // length, so the track's first tempo is not yet due in the theme's window, while the
        // theme's own tempo lane, not yet skipped, has already set its own tempo.
        if (theme->context->follow)
            theme->context->requested_tempo = track->context->clock.tempo;
        run_process(engine, theme, time, &result);
    }
    if (engine->track)
        collect_output(engine, engine->track);
    if (engine->theme)
        collect_output(engine, engine->theme);
    deliver_output(engine);
    apply_status_requests(engine);
    follow_render_rate(engine);
    // The step's budget ends with it: what comes after draws on a budget of its own.
    tq_timeline_scripting_end_step(&engine->scripting);
    tq_timeline_mutex_unlock(engine->process_mutex);
    return result;
}
