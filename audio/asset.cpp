#include "audio/asset.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_context.h"
#include "audio/file_player.h"
#include "audio/sampler_plugin.h"
#include "audio/sfz_sample.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/tempo_map.h"
#include "foundation/text.h"
#include "model/track_model.h"
#include "timeline/clock.h"

namespace {

// What the loader needs of the track, read once per delivery through its parameters.
struct track_options {
    bool disk_streaming;
    int resample_quality;
    int64_t pre_roll;
};

int find_track_param(tq_timeline_component *track, const char *name)
{
    return tq_timeline_component_find_param(track, name, (int)strlen(name));
}

track_options read_track_options(tq_timeline_component *track, const tq_timeline_track_model *model)
{
    track_options o{false, 0, model ? model->pre_roll : 0};
    if (!track)
        return o;
    int i = find_track_param(track, "disk_streaming");
    bool b = false;
    if (i >= 0 && tq_timeline_component_get_param_bool(track, i, &b) >= 0)
        o.disk_streaming = b;
    int64_t v = 0;
    i = find_track_param(track, "resample_quality");
    if (i >= 0 && tq_timeline_component_get_param_int(track, i, &v) >= 0)
        o.resample_quality = (int)(int32_t)(uint32_t)(uint64_t)v;
    i = find_track_param(track, "pre_roll");
    if (i >= 0 && tq_timeline_component_get_param_int(track, i, &v) >= 0)
        o.pre_roll = v;
    return o;
}

// A uri that is absolute or climbs out with a ".." component could name any file on the
// machine; a track document may only reach files under the host's base path.
bool uri_escapes_base(const char *uri)
{
    if (uri[0] == '/')
        return true;
    for (const char *p = uri; *p;) {
        const char *end = strchr(p, '/');
        const size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// asset_base_path, a separator when needed, then the uri. 0, -31 or -4 (nothing opened).
int join_asset_path(tq_timeline_component *track, const tq_asset *asset, char *path)
{
    if (uri_escapes_base(asset->uri)) {
        TQ_LOG_WARNING("Could not load audio source %s '%s': %s", asset->id, asset->uri,
                       tq_timeline_string_err(TQ_TIMELINE_ERR_INVALID_IO));
        return TQ_TIMELINE_ERR_INVALID_IO;
    }
    char base[TQ_ASSET_PATH_SIZE] = "";
    const int i = track ? find_track_param(track, "asset_base_path") : -1;
    if (i >= 0) {
        // The length first: a base path cut to the buffer would open some other file.
        const int len = tq_timeline_component_get_param_string(track, i, nullptr, 0);
        if (len >= TQ_ASSET_PATH_SIZE) {
            TQ_LOG_WARNING("Could not load audio source %s '%s': %s", asset->id, asset->uri,
                           tq_timeline_string_err(TQ_TIMELINE_ERR_OVERFLOW));
            return TQ_TIMELINE_ERR_OVERFLOW;
        }
        if (tq_timeline_component_get_param_string(track, i, base, sizeof base) < 0)
            base[0] = '\0';
    }
    const char dir_sep[2] = {tq_timeline_string_get_dir_sep(), '\0'};
    const size_t blen = strlen(base);
    const char *sep = (blen == 0 || base[blen - 1] == dir_sep[0]) ? "" : dir_sep;
    const int n = snprintf(path, TQ_ASSET_PATH_SIZE, "%s%s%s", base, sep, asset->uri);
    if (n < 0 || n >= TQ_ASSET_PATH_SIZE) {
        TQ_LOG_WARNING("Could not load audio source %s '%s': %s", asset->id, asset->uri,
                       tq_timeline_string_err(TQ_TIMELINE_ERR_OVERFLOW));
        return TQ_TIMELINE_ERR_OVERFLOW;
    }
    return 0;
}

// The region of the document's first marker when that marker is a jump; seconds.
void loop_region(const tq_timeline_track_model *model, double *start, double *end)
{
    *start = 0.0;
    *end = 0.0;
    if (!model || tq_timeline_array_get_length(&model->markers) < 1)
        return;
    const auto *m = (const tq_timeline_track_marker *)tq_timeline_array_get_ptr(&model->markers, 0);
    if (m->type != TQ_TIMELINE_MARKER_TYPE_JUMP)
        return;
    const double pre_roll = (double)model->pre_roll / 1000000.0;
    *start = tq_util_seconds_from_tempo(m->jump_offset, &model->tempi) + pre_roll;
    *end = tq_util_seconds_from_tempo(tq_timeline_sat_add_i64(m->offset, m->duration), &model->tempi) + pre_roll;
}

int64_t frame_of(const tq_timeline_track_model *model, int64_t position, int64_t pre_roll, int64_t rate)
{
    const double seconds = tq_util_seconds_from_tempo(position, &model->tempi);
    const int64_t time = tq_timeline_sat_add_i64(tq_timeline_double_to_i64(seconds * 1000000.0), pre_roll);
    return tq_timeline_get_frames_from_time(time, rate);
}

// The first audio item of the document that plays the asset: its frames in the file.
bool media_range(const tq_timeline_track_model *model, const char *id, int64_t pre_roll, float file_rate,
                 int64_t *start, int64_t *end)
{
    if (!model)
        return false;
    const int64_t rate = tq_timeline_double_to_i64((double)file_rate);
    const int ns = tq_timeline_array_get_length(&model->sequences);
    for (int s = 0; s < ns; ++s) {
        const auto *seq = (const tq_timeline_track_sequence *)tq_timeline_array_get_ptr(&model->sequences, s);
        const int ni = tq_timeline_array_get_length(&seq->items);
        for (int k = 0; k < ni; ++k) {
            const auto *item = (const tq_timeline_track_sequence_item *)tq_timeline_array_get_ptr(&seq->items, k);
            if (item->type != TQ_TIMELINE_SEQUENCE_TYPE_AUDIO_SOURCE || !item->id || strcmp(item->id, id) != 0)
                continue;
            const int64_t p0 = tq_timeline_sat_add_i64(item->offset, seq->offset);
            const int64_t p1 = tq_timeline_sat_add_i64(p0, item->duration);
            *start = frame_of(model, p0 > 0 ? p0 : 0, pre_roll, rate);
            *end = frame_of(model, p1, pre_roll, rate);
            return true;
        }
    }
    return false;
}

// A record with nothing loaded, for a failed load to swap in: the listed sampler gives up its
// synthesizer and falls silent.
void blank_sampler(tq_audio_sfizz_plugin *s, double rate, uint32_t block)
{
    memset((void *)s, 0, sizeof *s);
    s->plugin.unit.sample_rate = rate;
    s->plugin.unit.block_size = block;
}

// Swaps what fresh loaded (or fresh's empty state, after a failure) into the sampler the
// channel lists, under the render's lock, and releases what the listed one held after it. The
// listed record stays: the control side may be using its parameters.
void swap_sampler(tq_audio_context *ctx, tq_audio_sfizz_plugin *listed, tq_audio_sfizz_plugin *fresh, double rate,
                  uint32_t block)
{
    // A graph that may be heard gets a synthesizer whose voices are in memory already: the
    // render must not take their first page faults. Done before the lock where possible.
    bool touched = ctx->heard.load(std::memory_order_acquire) != 0;
    if (touched)
        tq_audio_unit_silence(&fresh->plugin.unit);
    tq_timeline_mutex_lock(ctx->mutex);
    if (!touched && ctx->heard.load(std::memory_order_relaxed))
        tq_audio_unit_silence(&fresh->plugin.unit);
    // The graph may have changed rate or block size while the instrument loaded.
    if (fresh->plugin.implementation && ctx->sample_rate != rate)
        tq_audio_unit_set_sample_rate(&fresh->plugin.unit, ctx->sample_rate);
    if (fresh->plugin.implementation && ctx->block_size != block)
        tq_audio_unit_set_block_size(&fresh->plugin.unit, ctx->block_size);
    tq_audio_sfizz_swap_loaded(listed, fresh);
    tq_timeline_mutex_unlock(ctx->mutex);
    tq_audio_plugin_deinit(&fresh->plugin);
    free(fresh);
}

int load_sampler(tq_audio_context *ctx, tq_audio_channel *ch, int j, const tq_asset *asset)
{
    auto *listed = reinterpret_cast<tq_audio_sfizz_plugin *>(ch->plugins[j]);
    auto *fresh = (tq_audio_sfizz_plugin *)calloc(1, sizeof(tq_audio_sfizz_plugin));
    if (!fresh) {
        TQ_LOG_WARNING("Could not load sfizz source %s '%s': %s", asset->id, asset->uri,
                       tq_timeline_string_err(TQ_TIMELINE_ERR_OUT_OF_MEMORY));
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    tq_timeline_mutex_lock(ctx->mutex);
    const double rate = ctx->sample_rate;
    const uint32_t block = ctx->block_size;
    tq_timeline_mutex_unlock(ctx->mutex);

    int rc = tq_audio_sfizz_init(fresh, block, rate);
    if (rc < 0) {
        TQ_LOG_WARNING("Could not load sfizz source %s '%s': %s", asset->id, asset->uri, tq_timeline_string_err(rc));
        blank_sampler(fresh, rate, block);
        swap_sampler(ctx, listed, fresh, rate, block);
        return rc;
    }
    // What the instrument's files decode to is bounded by their own bytes, with a small
    // allowance beyond for them all: a file past its bound is refused alone (the sample store
    // names it and says its regions are left out) and the instrument plays the rest, as it
    // does without a file that cannot be read.
    tq_sfz_sample_begin_instrument(TQ_SFZ_INSTRUMENT_EXTRA_SAMPLES);
    const bool parsed = tq_audio_sfizz_load_string(fresh, asset->uri, asset->data);
    if (tq_sfz_sample_end_instrument(nullptr) < 0)
        TQ_LOG_DEBUG("sfizz source %s '%s': files past their bound left out", asset->id, asset->uri);
    if (!parsed) {
        TQ_LOG_WARNING("Could not load sfizz source %s '%s': Error parsing sfz.", asset->id, asset->uri);
        tq_audio_plugin_deinit(&fresh->plugin);
        blank_sampler(fresh, rate, block);
        swap_sampler(ctx, listed, fresh, rate, block);
        return TQ_TIMELINE_ERR_INVALID_IO;
    }
    TQ_LOG_DEBUG("Added sfizz source %s '%s': %s", asset->id, asset->uri, tq_timeline_string_err(rc));
    swap_sampler(ctx, listed, fresh, rate, block);
    return 0;
}

int load_player(tq_audio_context *ctx, tq_audio_channel *ch, int j, const tq_asset *asset, tq_timeline_component *track,
                const track_options &opt, double loop_start, double loop_end)
{
    char path[TQ_ASSET_PATH_SIZE];
    const char *source = asset->data;
    uint32_t length = asset->length;
    if (opt.disk_streaming) {
        const int rc = join_asset_path(track, asset, path);
        if (rc < 0)
            return rc;
        source = path;
        length = 0;
    } else if (length == 0) {
        // An empty delivery is no file; a length of 0 would make the bytes a path.
        TQ_LOG_WARNING("Could not load audio source %s '%s': %s", asset->id, asset->uri,
                       tq_timeline_string_err(TQ_TIMELINE_ERR_INVALID_IO));
        return TQ_TIMELINE_ERR_INVALID_IO;
    }

    // The player's record stays in its slot: the control side may be setting its parameters
    // meanwhile, so only what the load makes is swapped, under the render's lock.
    auto *player = reinterpret_cast<tq_audio_playbuf *>(ch->plugins[j]);
    int rc =
        opt.disk_streaming || !asset->bytes
            ? tq_audio_playbuf_reload(player, ctx->mutex, source, length, opt.resample_quality, loop_start, loop_end)
            : tq_audio_playbuf_reload_bytes(player, ctx->mutex, asset->bytes, opt.resample_quality, loop_start,
                                            loop_end);
    if (rc < 0) {
        TQ_LOG_WARNING("Could not load audio source %s '%s': %s", asset->id, asset->uri, tq_timeline_string_err(rc));
        return rc;
    }
    if (loop_end > 0.0)
        player->loop.store(1, std::memory_order_relaxed);
    // Only deliveries (serialised by the caller) write the file's rate.
    int64_t start = 0, end = 0;
    const bool has_range = media_range(ctx->model, asset->id, opt.pre_roll, player->file_sample_rate, &start, &end);
    if (has_range) {
        tq_timeline_mutex_lock(ctx->mutex);
        ch->has_media = 1;
        ch->media_start_frame = start;
        ch->media_end_frame = end;
        tq_timeline_mutex_unlock(ctx->mutex);
    }
    TQ_LOG_DEBUG("Added audio source %s '%s': %s", asset->id, asset->uri, tq_timeline_string_err(rc));
    return 0;
}

} // namespace

void tq_asset_handler_deinit(tq_asset_handler *handler)
{
    if (!handler)
        return;
    for (int k = 0; handler->assets && k < handler->count; ++k)
        tq_decoder_bytes_release(handler->assets[k].bytes);
    free(handler->assets);
    handler->assets = nullptr;
    handler->count = 0;
}

int tq_asset_handler_get_num_assets(const tq_asset_handler *handler)
{
    return handler->count;
}

int tq_asset_handler_find_asset(const tq_asset_handler *handler, const char *id)
{
    if (handler->count > 0 && !handler->assets)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    for (int k = 0; k < handler->count; ++k)
        if (tq_timeline_string_cmp_null(handler->assets[k].id, id) == 0)
            return k;
    return -1;
}

tq_asset *tq_asset_handler_get_asset(const tq_asset_handler *handler, int index)
{
    if (!handler->assets || index < 0 || index >= handler->count)
        return nullptr;
    return &handler->assets[index];
}

const char *tq_asset_get_typestr(const tq_asset *asset)
{
    const char *name = tq_timeline_media_type_get_name(asset->type);
    return name && name[0] ? name : "unknown";
}

int tq_asset_set_asset_data(tq_asset *asset, const void *bytes, int64_t length)
{
    if (bytes && length < 0)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // The record counts in 32 bits, and the copy needs one byte more for its NUL.
    if (bytes && ((uint64_t)length > UINT32_MAX || (uint64_t)length >= SIZE_MAX))
        return TQ_TIMELINE_ERR_OVERFLOW;
    // Players of the old bytes keep their own holds until a load replaces them.
    tq_decoder_bytes_release(asset->bytes);
    asset->bytes = nullptr;
    asset->data = nullptr;
    asset->length = 0;
    asset->has_data = 0;
    if (!bytes)
        return 0;
    const size_t n = (size_t)length;
    tq_decoder_bytes *copy = tq_decoder_bytes_new(bytes, n);
    if (!copy)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    asset->bytes = copy;
    asset->data = tq_decoder_bytes_data(copy);
    asset->length = (uint32_t)n;
    asset->has_data = 1;
    return 0;
}

int on_asset_loaded_(tq_timeline_component *track, tq_asset_handler *handler, const char *asset_id)
{
    if (!handler || !handler->context)
        return 0;
    // Plugins without an asset (the reverb) carry the empty id: it names nothing to load.
    if (!asset_id || !asset_id[0])
        return 0;
    tq_audio_context *ctx = handler->context;
    tq_timeline_mutex_lock(ctx->load_mutex);
    const track_options opt = read_track_options(track, ctx->model);
    double loop_start = 0.0, loop_end = 0.0;
    loop_region(ctx->model, &loop_start, &loop_end);

    int rc = 0;
    // Only deliveries (serialised above) change a channel's plugin slots, so they are read
    // here without the render's lock.
    for (int c = 0; c < ctx->channel_count && rc >= 0; ++c) {
        tq_audio_channel *ch = &ctx->channels[c];
        for (int j = 0; j < ch->plugin_count && rc >= 0; ++j) {
            if (strncmp(ch->plugins[j]->asset_id, asset_id, TQ_AUDIO_NAME_SIZE) != 0)
                continue;
            const int index = tq_asset_handler_find_asset(handler, asset_id);
            const tq_asset *asset = index >= 0 ? tq_asset_handler_get_asset(handler, index) : nullptr;
            if (!asset) {
                rc = TQ_TIMELINE_ERR_NOT_FOUND;
                break;
            }
            // Plugins were made from the model's media type and are cast to that kind below:
            // an asset whose type says otherwise must not reach them.
            const uint32_t made_as = tq_audio_context_media_type_(ctx, asset_id);
            if (ctx->model && made_as != asset->type) {
                TQ_LOG_WARNING("Asset %s: plugin %d of channel %d is not a %s plugin; not loaded", asset_id, j, c,
                               asset->type == TQ_TIMELINE_MEDIA_TYPE_SFZ ? "sfizz" : "playbuf");
                continue;
            }
            if (asset->type == TQ_TIMELINE_MEDIA_TYPE_SFZ) {
                if (asset->has_data && asset->data)
                    rc = load_sampler(ctx, ch, j, asset);
            } else if (asset->type == TQ_TIMELINE_MEDIA_TYPE_AUDIO) {
                if (opt.disk_streaming || (asset->has_data && asset->data))
                    rc = load_player(ctx, ch, j, asset, track, opt, loop_start, loop_end);
            }
        }
    }
    tq_timeline_mutex_unlock(ctx->load_mutex);
    return rc;
}
