// Tracks in and out of an engine: building a track from its document, its scripts and
// controls, the slot and id it gets, updating and removing it, its assets, and a document's
// metadata read without loading it.
#include <cstdlib>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/log.h"
#include "foundation/pages.h"
#include "foundation/status.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "model/track_reader.h"
#include "scripting/lua_state.h"
#include "scripting/registry.h"
#include "scripting/script_sink.h"
#include "timeline/sink.h"

#define ADD_LOG(level, ...) \
    tq_timeline_logger_##level(&TQ_DEFAULT_LOG, "tembric_add_track_instance", __LINE__, __VA_ARGS__)

namespace {

constexpr int kOnReadyArgs = 2 + TEMBRIC_CONTROL_MAX_VALUES;

// A model read from text; nullptr with *status set (and logged) on failure.
tq_timeline_track_model *read_model(const char *text, int *status)
{
    int r = 0;
    tq_timeline_track_model *m = tq_timeline_track_model_new(&r);
    if (!m) {
        TQ_LOG_ERROR("Could not initialize track model. %s (%d)", tq_timeline_string_err(r), r);
        *status = r;
        return nullptr;
    }
    r = tq_timeline_track_model_read_string(m, text);
    if (r < 0) {
        TQ_LOG_ERROR("Error reading track format. %s (%d)", tq_timeline_string_err(r), r);
        tq_timeline_track_model_free(m);
        *status = r;
        return nullptr;
    }
    return m;
}


// ---- Scripts -------------------------------------------------------------------------------

void clear_scripts(tembric_engine *engine, tq_timeline_track *track)
{
    tq_timeline_strtable_each(&track->script_names, [engine](const tq_timeline_strtable_entry *e) {
        tq_timeline_scripting_remove_script(&engine->scripting, e->index);
    });
    tq_timeline_strtable_clear(&track->script_names);
}

int script_id(const tq_timeline_track *track, const char *name)
{
    return name ? tq_timeline_strtable_get(&track->script_names, name, (int)strlen(name)) : TQ_TIMELINE_ERR_NOT_FOUND;
}

void update_process_script(tq_timeline_track *track, const tq_timeline_track_model *model)
{
    const int id = model->process_script[0] ? script_id(track, model->process_script) : -1;
    track->process_script_id = id < 0 ? -1 : id;
}

// The key of the memory group a track's scripts share: the record's address, which no other
// live track has.
int64_t group_key(const tq_timeline_track *track)
{
    return (int64_t)(intptr_t)track;
}

// What a track that is gone kept in R.globals goes with it: its scripts' memory counts
// against the engine's limit no longer. Under the process mutex (Lua runs).
void release_group(tembric_engine *engine, int64_t key)
{
    tq_timeline_mutex_lock(engine->process_mutex);
    tq_timeline_scripting_release_group(&engine->scripting, key);
    tq_timeline_mutex_unlock(engine->process_mutex);
}

} // namespace

// ---- Internal steps ------------------------------------------------------------------------

int tembric_add_track_scripts_(tembric_engine *engine, tq_timeline_track *track, const tq_timeline_track_model *model)
{
    tq_timeline_scripting *scripting = &engine->scripting;
    tq_timeline_table_iter it;
    const char *name = nullptr;
    void *value = nullptr;
    for (bool ok = tq_timeline_table_iter_first(&model->scripts, &it, &name, &value); ok;
         ok = tq_timeline_table_iter_next(&model->scripts, &it, &name, &value)) {
        const auto *script = static_cast<const tq_timeline_track_script *>(value);
        if (!name || script->type < TQ_TIMELINE_SCRIPT_TYPE_LUA || script->type > TQ_TIMELINE_SCRIPT_TYPE_LUA_FILE)
            continue;
        const int lang = tq_timeline_scripting_find_lang(scripting, "lua");
        if (lang < 0 || tq_timeline_scripting_enable_lang(scripting, lang) < 0)
            return TQ_TIMELINE_ERR_BUG;
        if (script_id(track, name) >= 0) {
            ADD_LOG(warning, "Script '%s' has already been loaded and will not be loaded more than once.", name);
            continue;
        }
        const int max = script->size > INT32_MAX ? INT32_MAX : (int)script->size;
        const int id = tq_timeline_scripting_load_string(scripting, lang, script->data, max, name);
        if (id < 0)
            return id;
        const int r = tq_timeline_strtable_set(&track->script_names, name, (int)strlen(name), id);
        if (r < 0) {
            tq_timeline_scripting_remove_script(scripting, id);
            return r;
        }
        tq_timeline_script *s = tq_timeline_scripting_get_script(scripting, id);
        if (s) {
            snprintf(s->name, sizeof s->name, "%s", name);
            // The scripts of one track share its memory limit, so one track's hog cannot
            // starve another's scripts. The record's address names the track: no other
            // live track has it.
            tq_timeline_script_lang_lua_set_group(s, group_key(track));
        }
    }
    return 0;
}

// Controls whose script is loaded become control records, in document order; the others
// are skipped. The name table and the state entries are translated to array indexes here,
// the one place that knows both numberings.
int tembric_setup_controls_(tembric_engine *engine, tq_timeline_track *track, const tq_timeline_track_model *model)
{
    const int n = tq_timeline_array_get_length(&model->controls);
    free(track->control_positions);
    track->control_positions = n > 0 ? static_cast<int32_t *>(malloc(sizeof(int32_t) * (size_t)n)) : nullptr;
    track->num_control_positions = 0;
    if (n > 0 && !track->control_positions)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    track->num_control_positions = n;
    for (int i = 0; i < n; ++i)
        track->control_positions[i] = -1;
    for (int i = 0; i < n; ++i) {
        const auto *mc = static_cast<const tq_timeline_track_control *>(tq_timeline_array_get_ptr(&model->controls, i));
        if (!mc->script)
            continue;
        if (!mc->name) {
            ADD_LOG(error, "Controls must have a name");
            return TQ_TIMELINE_ERR_GENERIC;
        }
        const int id = script_id(track, mc->script);
        if (id < 0) {
            ADD_LOG(warning, "Could not find script \"%s\" for control \"%s\"", mc->script, mc->name);
            continue;
        }
        tembric_control c;
        int r = tembric_control_init(&c);
        if (r < 0) {
            ADD_LOG(error, "Could not initialize control");
            return r;
        }
        c.name = strdup(mc->name);
        c.description = mc->description ? strdup(mc->description) : nullptr;
        if (!c.name || (mc->description && !c.description)) {
            tembric_control_deinit(&c);
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        }
        c.script_id = id;
        c.type = (int32_t)mc->type;
        c.level = (int32_t)mc->level;
        c.reset = mc->reset;
        const int values = tq_timeline_array_get_length(&mc->values);
        c.count = values < TEMBRIC_CONTROL_MAX_VALUES ? values : TEMBRIC_CONTROL_MAX_VALUES;
        for (int k = 0; k < c.count; ++k) {
            c.initial[k] = *static_cast<const double *>(tq_timeline_array_get_ptr(&mc->values, k));
            tembric_control_interp_init(&c.values[k], mc->curve, c.initial[k], mc->lag);
        }
        c.dirty =
            mc->type == TQ_TIMELINE_TRACK_CONTROL_TYPE_PARAMETER && mc->reset && strcmp(mc->name, "Progress") != 0;
        tq_timeline_mutex_lock(engine->process_mutex);
        const int index = tq_timeline_array_get_length(&track->controls);
        r = tq_timeline_array_append(&track->controls, 0, 1, &c);
        tq_timeline_mutex_unlock(engine->process_mutex);
        tembric_control_deinit(&c); // the array holds its own copy
        if (r < 0)
            return r;
        track->control_positions[i] = index;
        if ((r = tq_timeline_strtable_set(&track->control_names, mc->name, (int)strlen(mc->name), index)) < 0)
            return r;
    }
    return 0;
}

void tembric_clear_controls_(tq_timeline_track *track)
{
    tq_timeline_array_set_length(&track->controls, 0, 0);
    tq_timeline_strtable_clear(&track->control_names);
    free(track->control_positions);
    track->control_positions = nullptr;
    track->num_control_positions = 0;
}

void tembric_controls_on_ready_(tembric_engine *engine, tq_timeline_track *track)
{
    tq_timeline_scripting *scripting = &engine->scripting;
    const int n = tq_timeline_array_get_length(&track->controls);
    for (int i = 0; i < n; ++i) {
        const auto *c = static_cast<const tembric_control *>(tq_timeline_array_get_ptr(&track->controls, i));
        if (tq_timeline_scripting_function_exists(scripting, c->script_id, "on_ready", 8) != 1)
            continue;
        char tags[kOnReadyArgs + 1] = "is";
        tq_timeline_osc_value v[kOnReadyArgs] = {};
        v[0].i = i;
        v[1].s = {(int32_t)strlen(c->name), c->name};
        for (int k = 0; k < c->count; ++k) {
            tags[2 + k] = 'd';
            v[2 + k].d = c->initial[k];
        }
        tags[2 + c->count] = 0;
        const int r =
            tq_timeline_scripting_call_function(scripting, c->script_id, "on_ready", tags, 2 + c->count, v, 0, nullptr);
        if (r < 0)
            tq_timeline_scripting_log_call_error(scripting, c->script_id, "on_ready", r);
    }
}

tq_timeline_track *tembric_new_from_string(const char *text, int *status, tembric_engine *engine)
{
    tq_timeline_track_model *model = read_model(text, status);
    if (!model)
        return nullptr;
    tq_timeline_track *track = tembric_track_new_(model, status, engine);
    if (track)
        tq_timeline_track_model_drop_document(track->model);
    return track;
}

tq_timeline_track *tembric_track_alloc_()
{
    return static_cast<tq_timeline_track *>(tq_timeline_pages_map(sizeof(tq_timeline_track)));
}

void tembric_track_release_(tq_timeline_track *track)
{
    tq_timeline_pages_unmap(track, sizeof(tq_timeline_track));
}

tq_timeline_track *tembric_track_new_(tq_timeline_track_model *model, int *status, tembric_engine *engine)
{
    tq_timeline_track *track = tembric_track_alloc_();
    if (!track) {
        TQ_LOG_ERROR("Could not allocate memory for track");
        tq_timeline_track_model_free(model);
        *status = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    track->engine = engine;
    int r = tq_timeline_track_init(track, model);
    if (r < 0) {
        TQ_LOG_ERROR("Error initializing track. %s (%d)", tq_timeline_string_err(r), r);
        tq_timeline_track_model_free(model); // a failed init leaves the model with us
        tembric_track_release_(track);
        *status = r;
        return nullptr;
    }
    if (engine) {
        r = tq_audio_context_init(&track->audio_context, (uint32_t)engine->block_size, track->model, &track->assets,
                                  engine->sample_rate);
        if (r < 0) {
            TQ_LOG_ERROR("Error creating audio context. %s (%d)", tq_timeline_string_err(r), r);
            tq_timeline_track_deinit(track); // releases the model with the track
            tembric_track_release_(track);
            *status = r;
            return nullptr;
        }
        // What only a heard graph needs waits for the track's first role.
        track->audio_context.heard.store(0, std::memory_order_relaxed);
    }
    *status = 0;
    return track;
}

// ---- Adding, updating, removing ------------------------------------------------------------

namespace {

// Takes the first id from the counter whose slot is free. The id, or -8 when all 128 tries
// meet occupied slots (the counter then stands 128 higher).
int take_slot(tembric_engine *engine, tq_timeline_track *track)
{
    for (int tries = 0; tries < TEMBRIC_MAX_TRACKS; ++tries) {
        if (engine->next_id < 0)
            engine->next_id = 0;
        const int id = engine->next_id;
        // Past the largest int the counter starts again at 0, without overflowing.
        engine->next_id = id == INT32_MAX ? 0 : id + 1;
        tq_timeline_track *&slot = engine->tracks[id & (TEMBRIC_MAX_TRACKS - 1)];
        if (slot)
            continue;
        slot = track;
        track->id = id;
        engine->count++;
        track->engine_clock = &engine->clock;
        return id;
    }
    return TQ_TIMELINE_ERR_FULL;
}

void ready_sinks(tq_timeline_track *track)
{
    const int n = tq_timeline_array_get_length(&track->model->performers);
    for (int i = 0; i < n; ++i) {
        const auto *p =
            static_cast<const tq_timeline_track_performer *>(tq_timeline_array_get_ptr(&track->model->performers, i));
        const int sink = tq_timeline_strtable_get(&track->performer_sinks, p->id, (int)strnlen(p->id, sizeof p->id));
        if (sink >= 0)
            tq_timeline_sink_ready(tq_timeline_context_get_sink(track->context, sink), track->id);
    }
}

int add_track(tembric_engine *engine, tq_timeline_track_model *model)
{
    int status = 0;
    tq_timeline_track *track = tembric_track_new_(model, &status, engine);
    if (!track)
        return status;
    // Lua runs only under the process mutex. The track's chunks and the calls that set it up
    // share one script budget, whatever the number of its scripts.
    tq_timeline_mutex_lock(engine->process_mutex);
    tq_timeline_scripting_begin_load(&engine->scripting, group_key(track));
    int r = tembric_add_track_scripts_(engine, track, track->model);
    if (r < 0)
        ADD_LOG(warning, "Error configuring scripts: %d", r);
    r = tembric_setup_controls_(engine, track, track->model);
    if (r < 0)
        ADD_LOG(warning, "Error configuring controls: %d", r);
    const int id = take_slot(engine, track);
    if (id < 0) {
        tq_timeline_scripting_end_load(&engine->scripting);
        tq_timeline_mutex_unlock(engine->process_mutex);
        const int64_t key = group_key(track);
        tq_timeline_track_deinit(track);
        tembric_track_release_(track);
        release_group(engine, key);
        return id;
    }
    ready_sinks(track);
    tembric_controls_on_ready_(engine, track);
    update_process_script(track, track->model);
    tq_timeline_scripting_end_load(&engine->scripting);
    tq_timeline_mutex_unlock(engine->process_mutex);
    // Built: the document's tree, which the set-up's scripts may have read, goes until asked
    // for again, and the notes and plugins live on as the lanes' events and the graph.
    tq_timeline_track_model_drop_document(track->model);
    tq_timeline_track_model_drop_built(track->model);
    return id;
}

// Gives every script sink the script its own performer names in the new document; a sink
// whose performer the document no longer has keeps its name.
void rename_script_sinks(tq_timeline_track *track, const tq_timeline_track_model *model)
{
    const int sinks = tq_timeline_context_get_num_sinks(track->context);
    const int performers = tq_timeline_array_get_length(&model->performers);
    for (int i = 0; i < sinks; ++i) {
        tq_timeline_sink *sink = tq_timeline_context_get_sink(track->context, i);
        if (sink->type != TQ_TIMELINE_SINK_TYPE_SCRIPT_)
            continue;
        const int p = tq_timeline_track_get_sink_performer(track, i);
        if (p >= 0 && p < performers) {
            const auto *perf =
                static_cast<const tq_timeline_track_performer *>(tq_timeline_array_get_ptr(&model->performers, p));
            tq_timeline_script_sink_set_script_name(reinterpret_cast<tq_timeline_script_sink *>(sink), perf->script);
        }
        tq_timeline_event_heap_clear(&reinterpret_cast<tq_timeline_script_sink *>(sink)->in_heap);
        tq_timeline_sink_ready(sink, track->id);
    }
}

void ready_all_sinks(tq_timeline_track *track)
{
    const int n = tq_timeline_context_get_num_sinks(track->context);
    for (int i = 0; i < n; ++i)
        tq_timeline_sink_ready(tq_timeline_context_get_sink(track->context, i), track->id);
}

// Steps 1 to 7 of an update; the caller holds both mutexes and has begun a load. 0 or the
// failing status.
int update_locked(tembric_engine *engine, tq_timeline_track *track, tq_timeline_track_model *model)
{
    clear_scripts(engine, track);
    int r = tembric_add_track_scripts_(engine, track, model);
    if (r < 0) {
        clear_scripts(engine, track);
        // The old scripts come back on a budget of their own: the new ones may have spent
        // the update's.
        tq_timeline_scripting_end_load(&engine->scripting);
        tq_timeline_scripting_begin_load(&engine->scripting, group_key(track));
        tembric_add_track_scripts_(engine, track, track->model);
        ready_all_sinks(track);
        update_process_script(track, track->model);
        TQ_LOG_WARNING("Error reloading scripts: %d", r);
        return r;
    }
    update_process_script(track, model);
    rename_script_sinks(track, model);
    tembric_clear_controls_(track);
    r = tembric_setup_controls_(engine, track, model);
    if (r < 0) {
        tembric_clear_controls_(track);
        tembric_setup_controls_(engine, track, track->model);
        TQ_LOG_WARNING("Error configuring controls: %d", r);
        return r;
    }
    tembric_controls_on_ready_(engine, track);
    // The states and snapshots of the new document replace the old ones.
    tq_timeline_array states = track->model->states;
    tq_timeline_array snapshots = track->model->snapshots;
    track->model->states = model->states;
    track->model->snapshots = model->snapshots;
    model->states = states;
    model->snapshots = snapshots;
    return 0;
}

} // namespace

int tembric_add_track_from_string(tembric_engine *engine, const char *text)
{
    if (!engine || !text)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    int status = 0;
    tq_timeline_track_model *model = read_model(text, &status);
    return model ? add_track(engine, model) : status;
}

int tembric_add_track_from_path(tembric_engine *engine, const char *path)
{
    if (!engine || !path)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    void *text = nullptr;
    const int64_t r = tq_timeline_read_file(path, &text, true);
    if (r < 0)
        return (int)r;
    const int id = tembric_add_track_from_string(engine, static_cast<const char *>(text));
    free(text);
    return id;
}

int tembric_track_update(tembric_engine *engine, int id, const char *text)
{
    if (!engine || !text)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    int status = 0;
    tq_timeline_track_model *model = read_model(text, &status);
    if (!model)
        return status;
    tembric_lock_both_(engine);
    tq_timeline_scripting_begin_load(&engine->scripting, group_key(track));
    status = update_locked(engine, track, model);
    tq_timeline_scripting_end_load(&engine->scripting);
    tembric_unlock_both_(engine);
    tq_timeline_track_model_free(model);
    return status;
}

int tembric_get_num_tracks(tembric_engine *engine)
{
    return engine ? engine->count : TQ_TIMELINE_ERR_INVALID_VALUE;
}

int tembric_remove_track(tembric_engine *engine, int id)
{
    if (!engine)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    // A track in a role stops, and its sinks' on_event hooks see the "/alloff".
    const tembric_host_call_ call(engine, __func__);
    tq_timeline_mutex_lock(engine->process_mutex);
    if (engine->track == track)
        tembric_unset_(engine, 0);
    if (engine->theme == track)
        tembric_unset_(engine, 1);
    // A script may have scheduled calls for a track that held no role: they would wait for
    // good, taking room in the engine's table of waiting calls.
    tembric_remove_scheduled_calls_(engine, id);
    tq_timeline_mutex_lock(engine->audio_mutex);
    engine->tracks[id & (TEMBRIC_MAX_TRACKS - 1)] = nullptr;
    for (tq_timeline_track *other : engine->tracks)
        if (other && other->counterpart == track)
            other->counterpart = nullptr;
    tq_timeline_mutex_unlock(engine->audio_mutex);
    const int64_t key = group_key(track);
    tq_timeline_track_deinit(track);
    tembric_track_release_(track);
    tq_timeline_scripting_release_group(&engine->scripting, key);
    engine->count--;
    tq_timeline_mutex_unlock(engine->process_mutex);
    return 0;
}

// ---- Assets --------------------------------------------------------------------------------

namespace {

#define SET_ASSET_LOG(...) tq_timeline_logger_error(&TQ_DEFAULT_LOG, "tembric_set_asset_data", __LINE__, __VA_ARGS__)

// A type name that is not the asset's: the host author learns which names there are, and
// which one this asset takes.
void report_asset_type(const tq_asset *asset, const char *type)
{
    const char *const known[] = {tq_timeline_media_type_get_name(TQ_TIMELINE_MEDIA_TYPE_SFZ),
                                 tq_timeline_media_type_get_name(TQ_TIMELINE_MEDIA_TYPE_AUDIO)};
    bool is_known = false;
    for (const char *name : known)
        is_known = is_known || (type && strcmp(type, name) == 0);
    if (!is_known)
        SET_ASSET_LOG(
            "Asset \"%s\": unknown asset type \"%.40s\"; the types are \"%s\" and \"%s\", and this asset "
            "takes \"%s\"",
            asset->id, type ? type : "(null)", known[0], known[1], tq_asset_get_typestr(asset));
    else
        SET_ASSET_LOG("Asset \"%s\" takes the type \"%s\", not \"%s\"", asset->id, tq_asset_get_typestr(asset), type);
}

// An id the track has no asset for: the host author learns which ids it has.
void report_asset_id(const tq_timeline_track *track, const char *asset_id)
{
    char ids[512] = "";
    size_t used = 0;
    const int n = tq_asset_handler_get_num_assets(&track->assets);
    for (int k = 0; k < n && used < sizeof ids - 1; ++k) {
        const tq_asset *a = tq_asset_handler_get_asset(&track->assets, k);
        const int wrote = snprintf(ids + used, sizeof ids - used, "%s\"%.64s\"", k > 0 ? ", " : "", a ? a->id : "");
        used += wrote > 0 ? (size_t)wrote : 0;
    }
    if (used >= sizeof ids - 1)
        snprintf(ids + sizeof ids - 5, 5, "...");
    SET_ASSET_LOG("Track %d has no asset \"%.64s\"; its asset ids are: %s", track->id, asset_id ? asset_id : "(null)",
                  n > 0 ? ids : "(none)");
}

const tq_asset *asset_at(tembric_engine *engine, int id, int index)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    return track ? tq_asset_handler_get_asset(&track->assets, index) : nullptr;
}

} // namespace

int tembric_get_num_assets(tembric_engine *engine, int id)
{
    const tq_timeline_track *track = tembric_find_track_(engine, id);
    return track ? tq_asset_handler_get_num_assets(&track->assets) : TQ_TIMELINE_ERR_NOT_FOUND;
}

const char *tembric_get_asset_id(tembric_engine *engine, int id, int index)
{
    const tq_asset *a = asset_at(engine, id, index);
    return a ? a->id : "";
}

const char *tembric_get_asset_uri(tembric_engine *engine, int id, int index)
{
    const tq_asset *a = asset_at(engine, id, index);
    return a ? a->uri : "";
}

const char *tembric_get_asset_type(tembric_engine *engine, int id, int index)
{
    const tq_asset *a = asset_at(engine, id, index);
    return a ? tq_asset_get_typestr(a) : "";
}

int tembric_set_asset_data(tembric_engine *engine, int id, const char *asset_id, const char *type, const void *data,
                           int length)
{
    if (!engine || length < 0 || (!data && length > 0))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    tq_timeline_track *track = tembric_find_track_(engine, id);
    if (!track)
        return TQ_TIMELINE_ERR_GENERIC;
    const int index = tq_asset_handler_find_asset(&track->assets, asset_id);
    tq_asset *asset = index >= 0 ? tq_asset_handler_get_asset(&track->assets, index) : nullptr;
    if (!asset) {
        report_asset_id(track, asset_id);
        return TQ_TIMELINE_ERR_NOT_FOUND;
    }
    if (tq_timeline_string_cmp_null(type, tq_asset_get_typestr(asset)) != 0) {
        report_asset_type(asset, type);
        return TQ_TIMELINE_ERR_VALUE_TYPE;
    }
    const int r = tq_asset_set_asset_data(asset, data, length);
    if (r < 0)
        return r;
    if (track->assets.loaded)
        return track->assets.loaded(&track->component, &track->assets, asset->id);
    return r;
}

int tembric_get_metadata_from_string(const char *text, char *buffer, int size)
{
    if (!text || (!buffer && size > 0))
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    int status = 0;
    tq_timeline_track *track = tembric_new_from_string(text, &status, nullptr);
    if (!track)
        return status;
    const int r =
        buffer && size > 0
            ? tq_timeline_component_get_param_string(&track->component, TQ_TIMELINE_TRACK_PARAM_METADATA, buffer, size)
            : tq_timeline_track_get_param_value_(&track->component, TQ_TIMELINE_TRACK_PARAM_METADATA, nullptr, 0);
    tq_timeline_track_deinit(track);
    tembric_track_release_(track);
    return r;
}
