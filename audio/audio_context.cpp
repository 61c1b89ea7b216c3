#include "audio/audio_context.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/file_player.h"
#include "audio/reverb.h"
#include "audio/sampler_plugin.h"
#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/pages.h"
#include "foundation/status.h"
#include "foundation/table.h"
#include "timeline/clock.h"

namespace {

enum {
    PARAM_NUM_CHANNELS = 0,
    PARAM_NUM_AUX_CHANNELS = 1,
    NUM_PARAMS = 2,
};

// A send's buffers: one part a channel, each on a 64-byte line, all on pages of their own
// (sends_resident says when they must be written at once). nullptr when memory runs out.
size_t send_part_bytes(int frames)
{
    return ((size_t)(frames > 0 ? frames : 1) * sizeof(float) + 63) & ~(size_t)63;
}

float **send_buffers_new(int channels, int frames, bool resident)
{
    const size_t part = send_part_bytes(frames), n = channels > 0 ? (size_t)channels : 1;
    float **buffers = (float **)calloc(n, sizeof(float *));
    char *pages = static_cast<char *>(tq_timeline_pages_map(n * part));
    if (!buffers || !pages) {
        free(buffers);
        tq_timeline_pages_unmap(pages, n * part);
        return nullptr;
    }
    if (resident)
        memset(pages, 0, n * part);
    for (size_t k = 0; k < n; ++k)
        buffers[k] = reinterpret_cast<float *>(pages + k * part);
    return buffers;
}

void send_buffers_free(float **buffers, int channels, int frames)
{
    if (!buffers)
        return;
    tq_timeline_pages_unmap(buffers[0], (channels > 0 ? (size_t)channels : 1) * send_part_bytes(frames));
    free(buffers);
}

// Rings above this many frames (about 3 hours at 96 kHz) are refused as no delay.
constexpr int32_t MAX_DELAY_CAPACITY = 1 << 30;

const tq_timeline_param_info tq_audio_context_param_info_[NUM_PARAMS] = {
    tq_timeline_param_info_int("num_channels", 0, INT64_MAX, 0),
    tq_timeline_param_info_int("num_aux_channels", 0, INT64_MAX, 0),
};

tq_audio_context *as_context(tq_timeline_component *c)
{
    return reinterpret_cast<tq_audio_context *>(c);
}

void copy_text(char *dst, size_t size, const char *src)
{
    if (!src)
        src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool same_id(const char *a, const char *b)
{
    return strncmp(a ? a : "", b ? b : "", TQ_TIMELINE_TRACK_ID_SIZE) == 0;
}

const tq_timeline_track_media_item *find_media(const tq_timeline_track_model *model, const char *id)
{
    const int n = tq_timeline_array_get_length(&model->media);
    for (int k = 0; k < n; ++k) {
        const auto *item = (const tq_timeline_track_media_item *)tq_timeline_array_get_ptr(&model->media, k);
        if (same_id(item->id, id))
            return item;
    }
    return nullptr;
}

// A media volume as the sampler takes it, in dB: no louder than the gain ceiling; NaN and
// anything below the sampler's floor are its floor (silence).
float sampler_db(double db)
{
    constexpr double kFloor = -144.0;
    if (!(db > kFloor))
        return (float)kFloor;
    return db < (double)TQ_AUDIO_LEVEL_MAX_DB ? (float)db : TQ_AUDIO_LEVEL_MAX_DB;
}

void free_plugin(tq_audio_plugin *plugin)
{
    tq_audio_plugin_deinit(plugin);
    free(plugin);
}

// A file player or an uninitialised sampler for a media item; nullptr with *err 0 for a type
// that makes no plugin, nullptr with *err < 0 on failure.
tq_audio_plugin *make_media_plugin(const tq_audio_context *ctx, const tq_timeline_track_media_item *item,
                                   bool volume_on_plugin, int *err)
{
    *err = 0;
    if (item->type == TQ_TIMELINE_MEDIA_TYPE_AUDIO) {
        auto *player = (tq_audio_playbuf *)calloc(1, sizeof(tq_audio_playbuf));
        if (!player) {
            *err = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            return nullptr;
        }
        const int rc = tq_audio_playbuf_init(player);
        if (rc < 0) {
            free(player);
            *err = rc;
            return nullptr;
        }
        copy_text(player->plugin.asset_id, sizeof player->plugin.asset_id, item->id);
        player->heard = &ctx->heard;
        player->render_rate = &ctx->render_rate;
        // A delivery loads the file into this record and sizes its buffers from it.
        player->plugin.unit.sample_rate = ctx->sample_rate;
        player->plugin.unit.block_size = ctx->block_size;
        player->gain = volume_on_plugin ? tq_audio_level(item->volume) : 1.0f;
        return &player->plugin;
    }
    if (item->type == TQ_TIMELINE_MEDIA_TYPE_SFZ) {
        auto *sampler = (tq_audio_sfizz_plugin *)calloc(1, sizeof(tq_audio_sfizz_plugin));
        if (!sampler) {
            *err = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            return nullptr;
        }
        const int rc = tq_audio_sfizz_init_params(sampler);
        if (rc < 0) {
            free(sampler);
            *err = rc;
            return nullptr;
        }
        copy_text(sampler->plugin.asset_id, sizeof sampler->plugin.asset_id, item->id);
        if (volume_on_plugin) {
            sampler->volume = sampler_db(item->volume);
            sampler->volume_flag = 1;
        }
        return &sampler->plugin;
    }
    return nullptr;
}

void append_or_free(tq_audio_channel *channel, tq_audio_plugin *plugin)
{
    if (tq_audio_channel_append_plugin(channel, plugin) < 0)
        free_plugin(plugin);
}

// Ids of the first count records (aux channels or media items, whose id field comes first)
// to their index: the first of equal ids wins, as a scan in document order finds it.
template <typename Record>
int index_ids(const tq_timeline_array *records, int count, tq_timeline_strtable *ids)
{
    for (int j = 0; j < count; ++j) {
        const auto *rec = (const Record *)tq_timeline_array_get_ptr(records, j);
        const int len = (int)strnlen(rec->id, TQ_TIMELINE_TRACK_ID_SIZE);
        if (tq_timeline_strtable_get(ids, rec->id, len) >= 0)
            continue;
        const int rc = tq_timeline_strtable_set(ids, rec->id, len, j);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int find_id(const tq_timeline_strtable *ids, const char *id)
{
    return id ? tq_timeline_strtable_get(ids, id, (int)strnlen(id, TQ_TIMELINE_TRACK_ID_SIZE)) : -1;
}

// The document's media items by id, for the graph builders.
struct media_index {
    tq_timeline_strtable ids;
    const tq_timeline_track_model *model;

    explicit media_index(const tq_timeline_track_model *m) : model(m) { tq_timeline_strtable_init(&ids); }
    ~media_index() { tq_timeline_strtable_deinit(&ids); }
    media_index(const media_index &) = delete;
    media_index &operator=(const media_index &) = delete;
    int build()
    {
        return index_ids<tq_timeline_track_media_item>(&model->media, tq_timeline_array_get_length(&model->media),
                                                       &ids);
    }
    const tq_timeline_track_media_item *find(const char *id) const
    {
        const int k = find_id(&ids, id);
        return k < 0 ? nullptr : (const tq_timeline_track_media_item *)tq_timeline_array_get_ptr(&model->media, k);
    }
};

// What the graph of one document has made so far, against the bounds of audio_context.h; a
// document past a bound gets one WARNING per kind (under the graph builder's name) and the
// rest of that kind is skipped.
struct graph_budget {
    const char *builder; // the function name the warnings are logged under
    int plugins, reverbs, sends;
    bool plugins_warned, reverbs_warned, sends_warned;
    int unknown_plugins; // plugin records of a name no plugin has
    // Per aux channel, the sends the document makes to it and those that found no room.
    int sends_to[TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS];
    int dropped_to[TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS];
};

// One line for each of the first few plugin records whose name no plugin has (a document
// tends to repeat one mistake on every channel), then one line that counts the rest.
constexpr int kUnknownPluginLines = 8;

bool known_plugin(const char *name)
{
    return !name[0] || strcmp(name, "sfizz") == 0 || strcmp(name, "playbuf") == 0 ||
           strcmp(name, "tembric_reverb") == 0;
}

void check_plugin_name(graph_budget &b, const tq_timeline_track_audio_channel *channel, bool aux,
                       const tq_timeline_track_audio_channel_plugin *rec)
{
    if (known_plugin(rec->name))
        return;
    if (++b.unknown_plugins > kUnknownPluginLines)
        return;
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, b.builder, __LINE__,
                               "Unknown plugin \"%s\" on %s \"%s\": the plugins are \"sfizz\" and \"playbuf\" "
                               "(each with the \"id\" of a media item) and the reverb \"fverb\" (named "
                               "\"tembric_reverb\", on an aux channel)",
                               rec->name, aux ? "aux channel" : "channel", channel->id);
}

// What one document's graph left out, each in one line.
void report_left_out(const graph_budget &b, const tq_timeline_track_model *model, int a)
{
    if (b.unknown_plugins > kUnknownPluginLines)
        tq_timeline_logger_warning(&TQ_DEFAULT_LOG, b.builder, __LINE__,
                                   "%d more plugins of unknown names in the document",
                                   b.unknown_plugins - kUnknownPluginLines);
    for (int j = 0; j < a; ++j) {
        if (b.dropped_to[j] == 0)
            continue;
        const auto *rec = (const tq_timeline_track_audio_channel *)tq_timeline_array_get_ptr(&model->aux_channels, j);
        tq_timeline_logger_warning(&TQ_DEFAULT_LOG, b.builder, __LINE__,
                                   "Aux channel \"%s\": %d of the %d sends to it were dropped (an aux channel takes "
                                   "at most %d, a track %d in all); those channels play without it",
                                   rec->id, b.dropped_to[j], b.sends_to[j], TQ_AUDIO_CHANNEL_MAX_CONNECTIONS,
                                   TQ_AUDIO_CONTEXT_MAX_CONNECTIONS);
    }
}

bool take(const graph_budget &b, int &used, int max, bool &warned, const char *what)
{
    if (used < max) {
        ++used;
        return true;
    }
    if (!warned) {
        tq_timeline_logger_warning(&TQ_DEFAULT_LOG, b.builder, __LINE__,
                                   "Audio graph: more than %d %s in the document; further ones are skipped", max, what);
        warned = true;
    }
    return false;
}

bool take_plugin(graph_budget &b)
{
    return take(b, b.plugins, TQ_AUDIO_CONTEXT_MAX_PLUGINS, b.plugins_warned, "plugins");
}

int add_media_plugin(tq_audio_context *ctx, graph_budget &budget, const media_index &media, tq_audio_channel *channel,
                     const char *asset_id)
{
    const tq_timeline_track_media_item *item = media.find(asset_id);
    if (!item || (item->type != TQ_TIMELINE_MEDIA_TYPE_AUDIO && item->type != TQ_TIMELINE_MEDIA_TYPE_SFZ))
        return 0;
    if (!take_plugin(budget))
        return 0;
    int err = 0;
    tq_audio_plugin *plugin = make_media_plugin(ctx, item, true, &err);
    if (plugin)
        append_or_free(channel, plugin);
    return err;
}

void create_reverb_(tq_audio_context *ctx, graph_budget &budget, tq_audio_channel *aux,
                    const tq_timeline_track_audio_channel_plugin *rec)
{
    // Each reverb holds up to 3 MB of delay lines (at 192 kHz).
    if (!take(budget, budget.reverbs, TQ_AUDIO_CONTEXT_MAX_REVERBS, budget.reverbs_warned, "reverbs") ||
        !take_plugin(budget))
        return;
    auto *reverb = (tq_audio_fverb_plugin *)calloc(1, sizeof(tq_audio_fverb_plugin));
    if (!reverb) {
        TQ_LOG_ERROR("Could not allocate memory for reverb.");
        return;
    }
    if (tq_audio_fverb_init(reverb, ctx->block_size, ctx->sample_rate) < 0) {
        free(reverb);
        return;
    }
    tq_timeline_component *c = &reverb->plugin.unit.component;
    tq_timeline_table_iter it;
    const char *key = nullptr;
    void *value = nullptr;
    for (bool more = tq_timeline_table_iter_first(&rec->config, &it, &key, &value); more;
         more = tq_timeline_table_iter_next(&rec->config, &it, &key, &value)) {
        const int index = tq_timeline_component_find_param(c, key, key ? (int)strlen(key) : 0);
        if (index < 0) {
            TQ_LOG_WARNING("Could not find parameter: %s", key ? key : "");
            continue;
        }
        double number = 0.0;
        memcpy(&number, value, sizeof number);
        tq_timeline_component_set_param_float(c, index, number);
    }
    if (tq_audio_channel_append_plugin(aux, &reverb->plugin) < 0) {
        free_plugin(&reverb->plugin);
        return;
    }
    copy_text(aux->label, sizeof aux->label, rec->name);
}

int make_channels(tq_audio_context *ctx, int n)
{
    ctx->channels = nullptr;
    ctx->channel_count = 0;
    if (n <= 0)
        return 0;
    // Every record is written now: brought in before it is cleared, rather than a fault a page
    // as calloc would clear it.
    const size_t bytes = (size_t)n * sizeof(tq_audio_channel);
    auto *channels = (tq_audio_channel *)malloc(bytes);
    if (!channels)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_timeline_pages_bring_in_block(channels, bytes);
    memset((void *)channels, 0, bytes);
    for (int k = 0; k < n; ++k) {
        const int rc = tq_audio_channel_init(&channels[k], ctx->block_size, ctx->sample_rate);
        if (rc < 0) {
            for (int j = 0; j < k; ++j)
                tq_audio_channel_deinit(&channels[j]);
            free(channels);
            return rc;
        }
        channels[k].lock = ctx->mutex;
    }
    ctx->channels = channels;
    ctx->channel_count = n;
    return n;
}

// The sends of regular channel i, each to the aux channel its id names.
void add_sends(tq_audio_context *ctx, graph_budget &budget, const tq_timeline_track_audio_channel *rec, int i, int n,
               const tq_timeline_strtable *aux_ids)
{
    const int ns = tq_timeline_array_get_length(&rec->sends);
    for (int s = 0; s < ns; ++s) {
        if (!take(budget, budget.sends, TQ_AUDIO_CONTEXT_MAX_SENDS, budget.sends_warned, "sends"))
            return;
        const auto *send = (const tq_timeline_track_audio_channel_send *)tq_timeline_array_get_ptr(&rec->sends, s);
        const int aux = find_id(aux_ids, send->aux);
        if (aux < 0)
            continue;
        budget.sends_to[aux]++;
        const int rc = tq_audio_context_append_connection(ctx, i, n + aux);
        if (rc == TQ_TIMELINE_ERR_FULL)
            budget.dropped_to[aux]++;
        if (rc != 1)
            continue;
        tq_audio_connection *conn = &ctx->connections[ctx->connection_count - 1];
        conn->mode = send->mode == 1 ? TQ_AUDIO_SEND_POST_PLUGIN : TQ_AUDIO_SEND_POST_FADER;
        conn->volume.store(tq_audio_level(send->volume), std::memory_order_relaxed);
        // Logged under the graph builder's name, as the rest of its lines.
        tq_timeline_logger_info(&TQ_DEFAULT_LOG, budget.builder, __LINE__,
                                "Added send to aux %d (mode = %d volume = %f)", n + aux, conn->mode,
                                (double)send->volume);
    }
}

// The document's own mixer: regular channels with their plugins and sends, then the aux
// channels with theirs, within the bounds of audio_context.h.
int context_create_graph2_(tq_audio_context *ctx)
{
    const tq_timeline_track_model *model = ctx->model;
    const int doc_n = tq_timeline_array_get_length(&model->channels);
    const int doc_a = tq_timeline_array_get_length(&model->aux_channels);
    const int a = doc_a < TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS ? doc_a : TQ_AUDIO_CONTEXT_MAX_AUX_CHANNELS;
    const int n = doc_n < TQ_AUDIO_CONTEXT_MAX_CHANNELS - a ? doc_n : TQ_AUDIO_CONTEXT_MAX_CHANNELS - a;
    if (n < doc_n || a < doc_a)
        TQ_LOG_WARNING(
            "Audio graph: %d channels and %d aux channels in the document; only the first %d and %d are built", doc_n,
            doc_a, n, a);
    int rc = make_channels(ctx, n + a);
    if (rc < 0) {
        TQ_LOG_DEBUG("Could not create audio graph (2). %s (%d)", tq_timeline_string_err(rc), rc);
        return rc;
    }
    ctx->aux_count = a;
    tq_timeline_strtable aux_ids;
    tq_timeline_strtable_init(&aux_ids);
    media_index media(model);
    rc = index_ids<tq_timeline_track_audio_channel>(&model->aux_channels, a, &aux_ids);
    if (rc >= 0)
        rc = media.build();
    graph_budget budget{"context_create_graph2_", 0, 0, 0, false, false, false, 0, {}, {}};

    for (int i = 0; i < n && rc >= 0; ++i) {
        const auto *rec = (const tq_timeline_track_audio_channel *)tq_timeline_array_get_ptr(&model->channels, i);
        tq_audio_channel *channel = &ctx->channels[i];
        const float amp = tq_audio_level(rec->volume);
        channel->amp.store(amp, std::memory_order_relaxed);
        channel->amp_default = amp;

        const int np = tq_timeline_array_get_length(&rec->plugins);
        for (int p = 0; p < np && rc >= 0; ++p) {
            const auto *prec =
                (const tq_timeline_track_audio_channel_plugin *)tq_timeline_array_get_ptr(&rec->plugins, p);
            check_plugin_name(budget, rec, false, prec);
            rc = add_media_plugin(ctx, budget, media, channel, prec->id);
        }
        if (rc >= 0)
            add_sends(ctx, budget, rec, i, n, &aux_ids);
    }
    tq_timeline_strtable_deinit(&aux_ids);

    for (int j = 0; j < a && rc >= 0; ++j) {
        const auto *rec = (const tq_timeline_track_audio_channel *)tq_timeline_array_get_ptr(&model->aux_channels, j);
        tq_audio_channel *aux = &ctx->channels[n + j];
        const int np = tq_timeline_array_get_length(&rec->plugins);
        for (int p = 0; p < np && rc >= 0; ++p) {
            const auto *prec =
                (const tq_timeline_track_audio_channel_plugin *)tq_timeline_array_get_ptr(&rec->plugins, p);
            check_plugin_name(budget, rec, true, prec);
            if (prec->id[0])
                rc = add_media_plugin(ctx, budget, media, aux, prec->id);
            else if (strcmp(prec->name, "tembric_reverb") == 0)
                create_reverb_(ctx, budget, aux, prec);
        }
    }
    report_left_out(budget, model, a);
    return rc < 0 ? rc : 0;
}

// No mixer in the document: one channel per performer, playing the performer's media, within
// the bounds of audio_context.h.
int context_create_graph_(tq_audio_context *ctx)
{
    const tq_timeline_track_model *model = ctx->model;
    const int doc_n = tq_timeline_array_get_length(&model->performers);
    const int n = doc_n < TQ_AUDIO_CONTEXT_MAX_CHANNELS ? doc_n : TQ_AUDIO_CONTEXT_MAX_CHANNELS;
    if (n < doc_n)
        TQ_LOG_WARNING("Audio graph: %d performers in the document; only the first %d get a channel", doc_n, n);
    int rc = make_channels(ctx, n);
    if (rc < 0) {
        TQ_LOG_DEBUG("Could not create audio graph. %s (%d)", tq_timeline_string_err(rc), rc);
        return rc;
    }
    ctx->aux_count = 0;
    media_index media(model);
    rc = media.build();
    graph_budget budget{"context_create_graph_", 0, 0, 0, false, false, false, 0, {}, {}};
    for (int i = 0; i < n && rc >= 0; ++i) {
        const auto *perf = (const tq_timeline_track_performer *)tq_timeline_array_get_ptr(&model->performers, i);
        tq_audio_channel *channel = &ctx->channels[i];
        copy_text(channel->label, sizeof channel->label, perf->name);
        const int nm = tq_timeline_array_get_length(&perf->media);
        for (int m = 0; m < nm && rc >= 0; ++m) {
            const tq_timeline_track_media_item *item =
                media.find(*(char *const *)tq_timeline_array_get_ptr(&perf->media, m));
            if (!item || (item->type != TQ_TIMELINE_MEDIA_TYPE_AUDIO && item->type != TQ_TIMELINE_MEDIA_TYPE_SFZ))
                continue;
            if (!take_plugin(budget))
                break;
            tq_audio_plugin *plugin = make_media_plugin(ctx, item, false, &rc);
            if (!plugin)
                continue;
            const float amp = tq_audio_level(item->volume);
            channel->amp.store(amp, std::memory_order_relaxed);
            channel->amp_default = amp;
            append_or_free(channel, plugin);
        }
    }
    return rc < 0 ? rc : 0;
}

void free_rings(tq_audio_context *ctx)
{
    for (float *&ring : ctx->delay_rings) {
        free(ring);
        ring = nullptr;
    }
    ctx->delay_capacity = 0;
    ctx->delay_length = 0;
    ctx->delay_write = 0;
}

// Called with the lock held (or before the context is shared).
void rebuild_delay(tq_audio_context *ctx)
{
    free_rings(ctx);
    const int64_t length =
        tq_timeline_get_frames_from_time(ctx->delay_time, tq_timeline_double_to_i64(ctx->sample_rate));
    if (length <= 0)
        return;
    int64_t capacity = 1;
    while (capacity <= length && capacity <= MAX_DELAY_CAPACITY)
        capacity <<= 1;
    if (capacity > MAX_DELAY_CAPACITY) {
        TQ_LOG_WARNING("Output delay of %lld frames is too long; no delay.", (long long)length);
        return;
    }
    for (float *&ring : ctx->delay_rings) {
        ring = tq_audio_samples_alloc((size_t)capacity);
        if (!ring) {
            free_rings(ctx);
            return;
        }
    }
    ctx->delay_capacity = (int32_t)capacity;
    ctx->delay_length = (int32_t)length;
    ctx->delay_write = 0;
}

void lock(tq_audio_context *ctx)
{
    tq_timeline_mutex_lock(ctx->mutex);
}

void unlock(tq_audio_context *ctx)
{
    tq_timeline_mutex_unlock(ctx->mutex);
}

void write_output(tq_audio_context *ctx, int frames, int channels, float **out)
{
    float **master = ctx->master.buffers;
    if (ctx->delay_length <= 0) {
        for (int k = 0; k < channels; ++k)
            memcpy(out[k], master[k], sizeof(float) * (size_t)frames);
        return;
    }
    const uint32_t mask = (uint32_t)ctx->delay_capacity - 1;
    const uint32_t length = (uint32_t)ctx->delay_length;
    uint32_t w = (uint32_t)ctx->delay_write;
    for (int i = 0; i < frames; ++i) {
        for (int k = 0; k < channels; ++k) {
            float *ring = ctx->delay_rings[k];
            ring[w] = master[k][i];
            out[k][i] = ring[(w - length) & mask];
        }
        w = (w + 1) & mask;
    }
    ctx->delay_write = (int32_t)w;
}

// Every channel buffer and every connection buffer zero again for the next block: what the
// mix left zeroed (the channels' own buffers, the connections their destinations consumed)
// and what holds +0 only (a connection its source wrote nothing into) is not cleared again,
// and every other connection only once (it is both a source's output and a destination's
// input).
void clear_after_block(tq_audio_context *ctx, bool mixed)
{
    for (int k = 0; k < ctx->connection_count; ++k) {
        const tq_audio_connection *conn = &ctx->connections[k];
        if (conn->silent ||
            (mixed && tq_audio_connection_consumed(conn, ctx->channels[conn->destination].buffer_count)))
            continue;
        for (int j = 0; j < conn->channels && conn->buffers && conn->frames > 0; ++j)
            memset(conn->buffers[j], 0, sizeof(float) * (size_t)conn->frames);
    }
    for (int c = 0; !mixed && c < ctx->channel_count; ++c) {
        const tq_audio_channel *ch = &ctx->channels[c];
        for (int k = 0; k < ch->buffer_count; ++k)
            memset(ch->buffers[k], 0, sizeof(float) * (size_t)ch->unit.block_size);
    }
    tq_audio_channel_clear(&ctx->master);
}

} // namespace

int tq_audio_context_init(tq_audio_context *context, uint32_t block_size, const tq_timeline_track_model *model,
                          tq_asset_handler *assets, double sample_rate)
{
    memset((void *)context, 0, sizeof *context);
    int rc = tq_timeline_component_init(&context->component);
    if (rc < 0)
        return rc;
    context->component.kind = TQ_TIMELINE_COMPONENT_KIND_OTHER;
    context->sample_rate = sample_rate;
    context->block_size = block_size;
    context->heard.store(1, std::memory_order_relaxed);
    context->mutex = tq_timeline_mutex_new();
    context->load_mutex = tq_timeline_mutex_new();
    if (!context->mutex || !context->load_mutex) {
        TQ_LOG_DEBUG("Could not create mutex.");
        tq_timeline_mutex_free(context->mutex);
        tq_timeline_mutex_free(context->load_mutex);
        tq_timeline_component_deinit(&context->component);
        memset((void *)context, 0, sizeof *context);
        return TQ_TIMELINE_ERR_GENERIC;
    }
    context->assets = assets;
    context->model = model;

    context->component.ops.get_param_value = tq_audio_context_get_param_value_;
    context->component.ops.set_param_value = tq_audio_context_set_param_value_;

    rc = tq_audio_channel_init(&context->master, block_size, sample_rate);
    if (rc < 0) {
        tq_timeline_mutex_free(context->mutex);
        tq_timeline_mutex_free(context->load_mutex);
        tq_timeline_component_deinit(&context->component);
        memset((void *)context, 0, sizeof *context);
        return rc;
    }
    context->master.lock = context->mutex;
    if (model)
        rc = tq_timeline_array_get_length(&model->channels) > 0 ? context_create_graph2_(context)
                                                                : context_create_graph_(context);
    if (rc >= 0)
        rc = tq_timeline_component_use_const_table(&context->component, tq_audio_context_param_info_, NUM_PARAMS);
    if (rc < 0) {
        tq_audio_context_deinit(context);
        return rc;
    }
    if (assets) {
        assets->loaded = on_asset_loaded_;
        assets->context = context;
    }
    return 0;
}

void tq_audio_context_deinit(tq_audio_context *context)
{
    if (!context || !context->mutex)
        return;
    if (context->assets && context->assets->context == context) {
        context->assets->loaded = nullptr;
        context->assets->context = nullptr;
    }
    for (int k = 0; k < context->channel_count; ++k)
        tq_audio_channel_deinit(&context->channels[k]);
    free(context->channels);
    context->channels = nullptr;
    context->channel_count = 0;
    context->aux_count = 0;
    tq_audio_channel_deinit(&context->master);
    for (int k = 0; k < context->connection_count; ++k) {
        tq_audio_connection *conn = &context->connections[k];
        send_buffers_free(conn->buffers, conn->channels, conn->frames);
        conn->buffers = nullptr;
    }
    context->connection_count = 0;
    free_rings(context);
    tq_timeline_component_deinit(&context->component);
    tq_timeline_mutex_free(context->mutex);
    context->mutex = nullptr;
    tq_timeline_mutex_free(context->load_mutex);
    context->load_mutex = nullptr;
}

void tq_audio_context_reset(tq_audio_context *context)
{
    // An asset delivery swaps plugins under this lock and releases the old ones after it:
    // walking the plugins without it could reach one that is being released.
    lock(context);
    for (int k = 0; k < context->channel_count; ++k)
        if (context->channels[k].changed.load(std::memory_order_relaxed))
            tq_audio_channel_reset(&context->channels[k]);
    // The output delay still holds what the graph played before: it would come out after the
    // reset. Only a graph with a delay that has been heard has anything in it.
    if (context->delay_length > 0 && context->heard.load(std::memory_order_relaxed))
        for (float *ring : context->delay_rings)
            if (ring)
                memset(ring, 0, sizeof(float) * (size_t)context->delay_capacity);
    unlock(context);
}

namespace {

// The channels' gains and buffers and the sends' buffers that a graph's first silence brings
// in, unwritten since they were mapped (they read as zeroes already). Those carved out of the
// pages one after another come in with one call: a batch of runs at a time, so that nothing
// is allocated here.
void bring_in_buffers(tq_audio_context *context)
{
    tq_timeline_pages_range batch[64];
    int n = 0;
    auto add = [&](void *p, size_t bytes) {
        batch[n++] = {p, bytes};
        if (n == (int)(sizeof batch / sizeof batch[0])) {
            tq_timeline_pages_bring_in_all(batch, n);
            n = 0;
        }
    };
    for (int k = -1; k < context->channel_count; ++k) {
        tq_audio_channel *ch = k < 0 ? &context->master : &context->channels[k];
        if (!ch->block_resident && ch->gain)
            add(ch->gain, ch->block_bytes);
        ch->block_resident = 1;
    }
    for (int k = 0; k < context->connection_count && !context->sends_resident; ++k) {
        const tq_audio_connection &conn = context->connections[k];
        add(conn.buffers[0], (size_t)conn.channels * send_part_bytes(conn.frames));
    }
    context->sends_resident = 1;
    tq_timeline_pages_bring_in_all(batch, n);
}

} // namespace

void tq_audio_context_silence(tq_audio_context *context)
{
    lock(context);
    context->heard.store(1, std::memory_order_release);
    bring_in_buffers(context);
    for (int k = 0; k < context->channel_count; ++k)
        tq_audio_channel_silence(&context->channels[k]);
    tq_audio_channel_silence(&context->master);
    for (float *ring : context->delay_rings)
        if (ring && context->delay_capacity > 0)
            memset(ring, 0, sizeof(float) * (size_t)context->delay_capacity);
    unlock(context);
}

int tq_audio_context_render(tq_audio_context *context, int frames, int channels, float **out, double sample_rate)
{
    if (tq_timeline_mutex_trylock(context->mutex) != 0)
        return TQ_TIMELINE_ERR_BUSY;
    // Written only when it changes: the line stays shared with the control side's reads.
    if (sample_rate > 0.0 && sample_rate < HUGE_VAL &&
        context->render_rate.load(std::memory_order_relaxed) != sample_rate)
        context->render_rate.store(sample_rate, std::memory_order_relaxed);
    int rc = 0;
    if (frames > 0 && (uint32_t)frames > context->block_size)
        rc = TQ_TIMELINE_ERR_FULL;
    else if (channels > TQ_AUDIO_CONTEXT_OUTPUT_CHANNELS)
        rc = TQ_TIMELINE_ERR_OVERFLOW;
    else if (frames < 0 || channels < 0 || (frames > 0 && channels > 0 && !out))
        rc = TQ_TIMELINE_ERR_INVALID_VALUE;
    for (int k = 0; rc == 0 && frames > 0 && k < channels; ++k)
        if (!out[k])
            rc = TQ_TIMELINE_ERR_INVALID_VALUE;
    if (rc < 0) {
        unlock(context);
        return rc;
    }

    float **master = context->master.buffers;
    // Each channel adds its output into the master and leaves its own buffers zeroed.
    const bool mixing = frames >= 1 && channels >= 1;
    for (int c = 0; c < context->channel_count; ++c) {
        tq_audio_channel *ch = &context->channels[c];
        if (mixing)
            tq_audio_channel_render_mix(ch, (uint32_t)frames, (uint32_t)channels, master, sample_rate);
        else
            tq_audio_unit_render(&ch->unit, (uint32_t)frames, (uint32_t)channels, ch->buffers, sample_rate);
    }
    tq_audio_unit_render(&context->master.unit, (uint32_t)frames, (uint32_t)channels, master, sample_rate);

    if (frames > 0) {
        if (channels > 0) {
            write_output(context, frames, channels, out);
        } else if (context->delay_length > 0) {
            const uint32_t mask = (uint32_t)context->delay_capacity - 1;
            context->delay_write = (int32_t)(((uint32_t)context->delay_write + (uint32_t)frames) & mask);
        }
    }

    clear_after_block(context, mixing);
    unlock(context);
    return 0;
}

tq_audio_channel *tq_audio_context_get_channel(tq_audio_context *context, int index)
{
    if (!context || !context->channels || index < 0 || index >= context->channel_count)
        return nullptr;
    return &context->channels[index];
}

int tq_audio_context_append_channels(tq_audio_context *context, int n)
{
    // Only an empty graph takes channels: replacing the array would strand the old one.
    if (context->channels)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    const int rc = make_channels(context, n);
    if (rc < 0) {
        context->channel_count = 0;
        return rc;
    }
    return n;
}

int tq_audio_context_append_connection(tq_audio_context *context, int source, int destination)
{
    lock(context);
    for (int k = 0; k < context->connection_count; ++k) {
        const tq_audio_connection *conn = &context->connections[k];
        if (conn->source == source && conn->destination == destination) {
            unlock(context);
            return 0;
        }
    }
    int rc = 0;
    if (!context->channels || source < 0 || source >= context->channel_count || destination < 0 ||
        destination >= context->channel_count)
        rc = TQ_TIMELINE_ERR_NOT_FOUND;
    else if (source == destination)
        rc = TQ_TIMELINE_ERR_INVALID_IO;
    else if (context->connection_count >= TQ_AUDIO_CONTEXT_MAX_CONNECTIONS ||
             context->channels[source].output_count >= TQ_AUDIO_CHANNEL_MAX_CONNECTIONS ||
             context->channels[destination].input_count >= TQ_AUDIO_CHANNEL_MAX_CONNECTIONS) {
        // The caller says so: the graph builder counts what it could not connect.
        rc = TQ_TIMELINE_ERR_FULL;
    }
    if (rc < 0) {
        unlock(context);
        return rc;
    }
    float **buffers = send_buffers_new(2, (int)context->block_size, context->sends_resident);
    if (!buffers) {
        unlock(context);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    tq_audio_connection *conn = &context->connections[context->connection_count];
    conn->volume.store(0.0f, std::memory_order_relaxed);
    conn->mode = TQ_AUDIO_SEND_POST_FADER;
    conn->buffers = buffers;
    conn->channels = 2;
    conn->frames = (int32_t)context->block_size;
    conn->source = source;
    conn->destination = destination;
    tq_audio_channel_append_output(&context->channels[source], conn);
    tq_audio_channel_append_input(&context->channels[destination], conn);
    context->connection_count++;
    unlock(context);
    return 1;
}

int tq_audio_context_set_sample_rate(tq_audio_context *context, double rate)
{
    lock(context);
    context->sample_rate = rate;
    for (int k = 0; k < context->channel_count; ++k)
        tq_audio_unit_set_sample_rate(&context->channels[k].unit, rate);
    tq_audio_unit_set_sample_rate(&context->master.unit, rate);
    rebuild_delay(context);
    unlock(context);
    return 0;
}

int tq_audio_context_set_block_size(tq_audio_context *context, uint32_t size)
{
    if (size > (uint32_t)INT32_MAX)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    lock(context);
    float **fresh[TQ_AUDIO_CONTEXT_MAX_CONNECTIONS] = {};
    const int nc = context->connection_count;
    int rc = 0;
    for (int k = 0; k < nc && rc == 0; ++k) {
        fresh[k] = send_buffers_new(context->connections[k].channels, (int)size, context->sends_resident);
        if (!fresh[k])
            rc = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    // Every unit follows or every unit goes back: a graph with mixed sizes would let the
    // master or a send be read past its buffers.
    const uint32_t old = context->block_size;
    const int units = context->channel_count + 1;
    int done = 0;
    for (; rc == 0 && done < units; ++done) {
        tq_audio_channel *ch = done < context->channel_count ? &context->channels[done] : &context->master;
        if (tq_audio_unit_set_block_size(&ch->unit, size) < 0) {
            rc = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            break;
        }
    }
    if (rc < 0) {
        for (int k = 0; k < done; ++k) {
            tq_audio_channel *ch = k < context->channel_count ? &context->channels[k] : &context->master;
            tq_audio_unit_set_block_size(&ch->unit, old);
        }
        for (int k = 0; k < nc; ++k)
            send_buffers_free(fresh[k], context->connections[k].channels, (int)size);
        unlock(context);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    for (int k = 0; k < nc; ++k) {
        tq_audio_connection *conn = &context->connections[k];
        send_buffers_free(conn->buffers, conn->channels, conn->frames);
        conn->buffers = fresh[k];
        conn->frames = (int32_t)size;
    }
    context->block_size = size;
    unlock(context);
    return 0;
}

void tq_audio_context_set_delay_time(tq_audio_context *context, int64_t microseconds)
{
    lock(context);
    context->delay_time = microseconds;
    rebuild_delay(context);
    unlock(context);
}

int64_t tq_audio_context_get_delay_time(const tq_audio_context *context)
{
    return context->delay_time;
}

double tq_audio_context_render_rate(const tq_audio_context *context)
{
    return context ? context->render_rate.load(std::memory_order_relaxed) : 0.0;
}

void tq_audio_context_prepare_rate(tq_audio_context *context, double rate)
{
    if (!context || !context->mutex || !(rate > 0.0))
        return;
    lock(context);
    for (int k = 0; k < context->channel_count; ++k) {
        const tq_audio_channel *ch = &context->channels[k];
        for (int p = 0; p < ch->plugin_count; ++p) {
            tq_audio_plugin *plugin = ch->plugins[p];
            // Only a loaded player bears the name; one still waiting for its file readies
            // itself when the file arrives.
            if (plugin && strcmp(plugin->unit.name, "playbuf") == 0)
                tq_audio_playbuf_prepare_rate(reinterpret_cast<tq_audio_playbuf *>(plugin), rate);
        }
    }
    unlock(context);
}

void tq_audio_context_follow_render_rate(tq_audio_context *context)
{
    if (!context)
        return;
    const double rendered = tq_audio_context_render_rate(context);
    if (rendered <= 0.0 || rendered == context->rate_readied)
        return;
    context->rate_readied = rendered;
    // At the graph's own rate the players were readied when the graph was first heard, and a
    // file delivered later finds the render's rate itself (its player reads it): the lock,
    // which the render would find taken, is left alone.
    if (rendered != context->sample_rate)
        tq_audio_context_prepare_rate(context, rendered);
}

int tq_audio_context_get_param_value_(tq_timeline_component *c, int i, void *buf, int size)
{
    const tq_audio_context *ctx = as_context(c);
    int64_t v = 0;
    if (i == PARAM_NUM_CHANNELS)
        v = ctx->channel_count;
    else if (i == PARAM_NUM_AUX_CHANNELS)
        v = ctx->aux_count;
    else
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return tq_timeline_param_put_i64(buf, size, v);
}

int tq_audio_context_set_param_value_(tq_timeline_component *, int i, const void *, int)
{
    if (i < 0 || i >= NUM_PARAMS)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    return TQ_TIMELINE_ERR_UNSUPPORTED;
}

uint32_t tq_audio_context_media_type_(const tq_audio_context *context, const char *asset_id)
{
    if (!context || !context->model || !asset_id)
        return TQ_TIMELINE_MEDIA_TYPE_UNKNOWN;
    const tq_timeline_track_media_item *item = find_media(context->model, asset_id);
    return item ? item->type : TQ_TIMELINE_MEDIA_TYPE_UNKNOWN;
}
