// Track document reader: audio channels, instrumentation, states and snapshots. These
// sections refer to performers, channels, controls and states by id or name, resolved
// against the model as read so far.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/text.h"
#include "model/track_reader_internal.h"

namespace {

// ---- name lookup ----

// Resolves names to the first (lowest) model index holding them. Documents are outside
// input, so lookups go through a sorted index rather than a scan per reference, keeping a
// section linear-logarithmic however many references it holds. Without memory for the
// index the lookup scans.
struct name_index {
    // Borrowed by lookups and freed by name_index_free, so the array must come from malloc
    // (collect_keys); a null slot is left out of order and skipped by the scan.
    const char **keys; // key of every model index; nullptr never matches
    // Holds model indexes, not positions. Ties on equal keys are broken by index, so among
    // duplicates the lowest model index sorts first.
    int32_t *order;    // indexes with a key, sorted by (key, index)
    // Set to 0 when keys is nullptr, so the scanning form never touches a missing array.
    int count;         // model entries
    // Three states: -1 means the lookup scans keys, 0 means nothing can match, and a positive
    // value is the length of order.
    int num_sorted;    // entries in order; -1 when order could not be had
};

// Takes ownership of keys whatever the outcome. Example: keys {"b","a",nullptr,"a"} keep indexes
// {0,1,3}, which sort to {1,3,0}, with num_sorted 3.
void name_index_build(name_index *index, const char **keys, int count)
{
    index->keys = keys;
    // A failed collect_keys (nullptr) turns the index into an empty one, so every lookup then
    // returns -1.
    index->count = keys ? count : 0;
    index->order = nullptr;
    index->num_sorted = -1;
    // An empty or keyless model gets num_sorted 0 rather than -1, which avoids a pointless scan
    // and a malloc of zero bytes.
    if (!keys || count <= 0) {
        index->num_sorted = 0;
        return;
    }
    // Sized for every entry although null keys are left out; only the first n slots are used.
    index->order = (int32_t *)malloc((size_t)count * sizeof(int32_t));
    // num_sorted stays -1 here, so name_index_first falls back to the linear scan instead of
    // failing.
    if (!index->order)
        return;
    // Collects only indexes with a key, so the comparator never passes nullptr to strcmp.
    int n = 0;
    for (int i = 0; i < count; i++)
        if (keys[i])
            index->order[n++] = i;
    // Breaking ties by index makes equal keys run in model order. Both name_index_find's "lowest
    // index" promise and the snapshot reader's run over duplicates rely on this.
    std::sort(index->order, index->order + n, [keys](int32_t a, int32_t b) {
        int c = strcmp(keys[a], keys[b]);
        return c < 0 || (c == 0 && a < b);
    });
    // Set only after sorting, so a lookup sees either the fallback state or a complete order.
    index->num_sorted = n;
}

// Releases both arrays and nulls them, so a second free on the same index does nothing harmful.
void name_index_free(name_index *index)
{
    free(index->order);
    // The keys array is freed but not the texts it points to, which stay owned by the model
    // elements.
    free(index->keys);
    index->order = nullptr;
    index->keys = nullptr;
}

// Position in order of the first entry whose key equals text, or -1. With no sorted order
// (out of memory), the model index of the first match, negated minus 2 so callers can tell.
int name_index_first(const name_index *index, const char *text)
{
    // Scanning form: the match is encoded as -2 - i so it cannot be confused with -1 or with a
    // position. A match at model index 3 returns -5.
    if (index->num_sorted < 0) {
        for (int i = 0; i < index->count; i++)
            if (index->keys[i] && strcmp(index->keys[i], text) == 0)
                return -2 - i;
        return -1;
    }
    const char **keys = index->keys;
    // Finds the first sorted entry whose key is not below text; because of the tie rule, among
    // equal keys that is the lowest model index.
    const int32_t *pos = std::lower_bound(index->order, index->order + index->num_sorted, text,
                                          [keys](int32_t a, const char *t) { return strcmp(keys[a], t) < 0; });
    // lower_bound only gives a candidate, so the key must still be compared for equality; the end
    // of order also means no match.
    if (pos == index->order + index->num_sorted || strcmp(keys[*pos], text) != 0)
        return -1;
    // Returns a position in order, which lets the snapshot reader walk on through every entry with
    // the same key.
    return (int)(pos - index->order);
}

// Model index of the first entry whose key equals text, or -1.
int name_index_find(const name_index *index, const char *text)
{
    // Turns either encoding of name_index_first into a model index.
    int p = name_index_first(index, text);
    if (p == -1)
        return -1;
    // Example: -5 from the scan decodes as -2 - (-5) = 3; a position p maps through order[p].
    return p < -1 ? -2 - p : index->order[p];
}

// Keys of a model array: the text at field_offset of every element (fixed text fields
// when inline is true, owned text pointers otherwise). nullptr when memory runs out or the
// array is empty.
const char **collect_keys(const tq_timeline_array *arr, size_t field_offset, bool inline_text)
{
    // Both an empty array and a failed allocation give nullptr, which name_index_build treats as
    // an index with no entries.
    const int n = tq_timeline_array_get_length(arr);
    if (n <= 0)
        return nullptr;
    const char **keys = (const char **)malloc((size_t)n * sizeof(const char *));
    if (!keys)
        return nullptr;
    for (int i = 0; i < n; i++) {
        const char *element = (const char *)tq_timeline_array_get_ptr(arr, i);
        // Inline keys point into the element itself; pointer keys copy the stored pointer, which
        // may be nullptr and is then never matched.
        keys[i] = inline_text ? element + field_offset : *(const char *const *)(element + field_offset);
    }
    return keys;
}

// Performer ids are compared on their first 36 bytes, which is all an id field holds.
void cut_id(char (&dst)[TQ_TIMELINE_TRACK_ID_SIZE], const char *text)
{
    // The performer reference is cut to the size of an id field before lookup, so an over-long
    // text is compared on its leading part. Channel references do the opposite and match nothing
    // when too long.
    tq_timeline_string_copy(dst, text, TQ_TIMELINE_TRACK_ID_SIZE);
}

// Built once per section from the performers and channels already in the model, so those sections
// must be read before any section using this lookup.
struct routing_lookup {
    name_index performers;
    name_index channels;
};

// Each call must be paired with routing_lookup_free, which releases both key arrays and orders.
void routing_lookup_build(routing_lookup *lookup, const tq_timeline_track_model *model)
{
    const tq_timeline_array *perf = &model->performers;
    const tq_timeline_array *chan = &model->channels;
    // The length is passed separately because keys may be nullptr; in that case name_index_build
    // zeroes the count itself.
    name_index_build(&lookup->performers, collect_keys(perf, offsetof(tq_timeline_track_performer, id), true),
                     tq_timeline_array_get_length(perf));
    name_index_build(&lookup->channels, collect_keys(chan, offsetof(tq_timeline_track_audio_channel, id), true),
                     tq_timeline_array_get_length(chan));
}

void routing_lookup_free(routing_lookup *lookup)
{
    name_index_free(&lookup->performers);
    name_index_free(&lookup->channels);
}

// ---- channels ----

int read_plugin(tq_timeline_track_audio_channel_plugin *plugin, const cJSON *el)
{
    // The plugin is initialised first so that the caller's deinit is valid on every path,
    // including a failure part-way through the config.
    int rc = tq_timeline_track_audio_channel_plugin_init_(plugin);
    if (rc < 0)
        return rc;
    // A missing or non-text member leaves the field as init set it.
    tq_timeline_track_reader_copy_text_at_(plugin->name, sizeof(plugin->name), el, "name");
    tq_timeline_track_reader_copy_text_at_(plugin->id, sizeof(plugin->id), el, "id");
    // Asked for as an object; a config of another kind is reported and then skipped by the
    // cJSON_IsObject check.
    const cJSON *config = tq_timeline_track_reader_member_(el, "config", TQ_TRACK_JSON_OBJECT);
    if (cJSON_IsObject(config)) {
        for (const cJSON *m = config->child; m; m = m->next) {
            if (!m->string)
                continue;
            // A setting that is no number is left to the plugin's own default.
            if (!tq_timeline_track_reader_expect_(m, TQ_TRACK_JSON_NUMBER))
                continue;
            double value = cJSON_GetNumberValue(m);
            // Members without a name are skipped above, so every key passed here is non-null. A
            // failed set ends the plugin with that status.
            rc = tq_timeline_table_set(&plugin->config, 0, m->string, TQ_TIMELINE_TABLE_KEY_LEN_MAX, &value);
            if (rc < 0)
                return rc;
        }
    }
    return 0;
}

// Builds one channel record from a channel object; 0, or a negative status when its lists
// cannot be set up (the record is then released).
int parse_channel_(const cJSON *el, tq_timeline_track_audio_channel *channel)
{
    // If init fails, the text fields are not read and rc carries the failure through every later
    // block to the deinit at the end.
    int rc = tq_timeline_track_audio_channel_init_(channel);
    int err = 0;
    if (rc >= 0) {
        tq_timeline_track_reader_copy_text_at_(channel->id, sizeof(channel->id), el, "id");
        channel->name = tq_timeline_track_reader_dup_text_at_(el, "name", &err);
        channel->volume = tq_timeline_track_reader_f32_at_(el, "volume");
        channel->pan = tq_timeline_track_reader_f32_at_(el, "pan");
        // Any dup failure (err -2) on the name stops the lists from being read.
        rc = err;
    }
    const cJSON *performers = tq_timeline_track_reader_member_(el, "performers", TQ_TRACK_JSON_ARRAY);
    // Each list loop also stops at the first negative rc, so one failure skips the remaining lists
    // too.
    if (rc >= 0 && cJSON_IsArray(performers)) {
        for (const cJSON *c = performers->child; c && rc >= 0; c = c->next) {
            // The result is ignored: the call only reports a wrong kind, and dup_text_ then gives
            // nullptr for it.
            tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_TEXT);
            char *id = tq_timeline_track_reader_dup_text_(c, &err);
            if (err < 0) {
                rc = err;
            } else if (id) {
                // With RAW_COPY the array takes over the heap string; on failure it is still the
                // caller's and is freed just below.
                rc = tq_timeline_array_append(&channel->performers, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &id);
                if (rc < 0)
                    free(id);
            }
        }
    }
    const cJSON *plugins = tq_timeline_track_reader_member_(el, "plugins", TQ_TRACK_JSON_ARRAY);
    if (rc >= 0 && cJSON_IsArray(plugins)) {
        for (const cJSON *p = plugins->child; p && rc >= 0; p = p->next) {
            tq_timeline_track_audio_channel_plugin plugin;
            // read_plugin's own failure also reaches the deinit below, because the init inside it
            // already ran.
            rc = read_plugin(&plugin, p);
            if (rc >= 0)
                rc = tq_timeline_array_append(&channel->plugins, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &plugin);
            // After a successful append the array owns the plugin, so it is released only when rc
            // is negative.
            if (rc < 0)
                tq_timeline_track_audio_channel_plugin_array_deinit_(&plugin, nullptr);
        }
    }
    const cJSON *sends = tq_timeline_track_reader_member_(el, "sends", TQ_TRACK_JSON_ARRAY);
    if (rc >= 0 && cJSON_IsArray(sends)) {
        for (const cJSON *s = sends->child; s && rc >= 0; s = s->next) {
            tq_timeline_track_audio_channel_send send;
            // Zeroed so that a missing aux text leaves an empty string rather than stack garbage.
            memset(&send, 0, sizeof(send));
            tq_timeline_track_reader_copy_text_at_(send.aux, sizeof(send.aux), s, "aux");
            const char *mode = tq_timeline_track_reader_text_at_(s, "mode");
            // Only the exact text "pre" selects mode 1. An absent, non-text or other mode gives 0.
            send.mode = (mode && strcmp(mode, "pre") == 0) ? 1u : 0u;
            send.volume = tq_timeline_track_reader_f32_at_(s, "volume");
            // Sends own no heap memory, so they are appended without RAW_COPY and need no cleanup
            // on failure.
            rc = tq_timeline_array_append(&channel->sends, 0, 1, &send);
        }
    }
    // Any failure releases the whole channel, so the caller never sees a half-built record.
    if (rc < 0)
        tq_timeline_track_audio_channel_array_deinit_(channel, nullptr);
    return rc;
}

// A failed channel is dropped and the list goes on with the next one. A missing list (nullptr)
// reads nothing.
void read_channel_list(tq_timeline_array *out, const cJSON *list)
{
    for (const cJSON *el = list ? list->child : nullptr; el; el = el->next) {
        tq_timeline_track_audio_channel channel;
        // parse_channel_ has already released the record on failure, so there is nothing to free
        // here.
        if (parse_channel_(el, &channel) < 0)
            continue;
        // The record is moved into the array by raw copy; only when that fails does it still need
        // releasing here.
        if (tq_timeline_array_append(out, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &channel) < 0)
            tq_timeline_track_audio_channel_array_deinit_(&channel, nullptr);
    }
}

// ---- instrumentation ----

// Fills a zeroed routing row from an object. 0, or -2 when the channel list cannot be
// allocated.
int parse_instrumentation_(const tq_timeline_track_model *, const cJSON *el, tq_timeline_track_instrumentation *row,
                           const routing_lookup *lookup)
{
    // When absent, the row keeps the performer value it was created with.
    const cJSON *performer = tq_timeline_track_reader_member_(el, "performer", TQ_TRACK_JSON_TEXT);
    if (performer) {
        const char *text = tq_timeline_track_reader_text_(performer);
        int index = -1;
        if (text) {
            char id[TQ_TIMELINE_TRACK_ID_SIZE];
            cut_id(id, text);
            index = name_index_find(&lookup->performers, id);
        }
        // An unresolved or non-text performer is reported and stored as -1 rather than dropping
        // the row.
        if (index < 0) {
            TQ_LOG_WARNING("Could not resolve performer id: %s", text ? text : "");
            index = -1;
        }
        row->performer = index;
    }
    const cJSON *channels = tq_timeline_track_reader_member_(el, "channels", TQ_TRACK_JSON_ARRAY);
    if (cJSON_IsArray(channels)) {
        // The list is sized from the child count up front; unresolved channels just leave slots
        // unused beyond num_channels.
        const int count = tq_timeline_track_reader_count_(channels);
        if (count > 0) {
            row->channels = (int32_t *)malloc((size_t)count * sizeof(int32_t));
            if (!row->channels)
                return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        }
        // Bounded by count as well as by the children, so writes never pass the allocation.
        for (const cJSON *c = channels->child; c && row->num_channels < count; c = c->next) {
            // A channel is named by its whole stored id: a text longer than an id field
            // names none.
            tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_TEXT);
            const char *text = tq_timeline_track_reader_text_(c);
            // strnlen caps the scan at the id size. A text of id size or longer cannot equal a
            // stored id and is skipped without a lookup.
            if (!text || strnlen(text, TQ_TIMELINE_TRACK_ID_SIZE) >= TQ_TIMELINE_TRACK_ID_SIZE)
                continue;
            // Unknown channel ids are dropped silently, unlike performers, which warn.
            int index = name_index_find(&lookup->channels, text);
            if (index >= 0)
                row->channels[row->num_channels++] = index;
        }
    }
    return 0;
}

} // namespace

// Main channels and aux channels are read by the same code into two separate arrays; a missing
// audio object leaves both untouched.
void tq_timeline_parse_audio_(tq_timeline_track_model *model, const cJSON *doc)
{
    const cJSON *audio = tq_timeline_track_reader_member_(doc, "audio", TQ_TRACK_JSON_OBJECT);
    if (!audio)
        return;
    // The channels list may be an array or an object walked over its members.
    read_channel_list(&model->channels, tq_timeline_track_reader_member_(audio, "channels", TQ_TRACK_JSON_LIST));
    read_channel_list(&model->aux_channels,
                      tq_timeline_track_reader_member_(audio, "aux_channels", TQ_TRACK_JSON_LIST));
}

// Relies on performers and audio already being parsed, since the routing lookup is built from the
// model as it stands.
void tq_timeline_parse_instrumentation_(tq_timeline_track_model *model, const cJSON *doc)
{
    const cJSON *list = tq_timeline_track_reader_member_(doc, "instrumentation", TQ_TRACK_JSON_LIST);
    // Returning before the lookup is built avoids allocating two indexes for an empty section.
    if (!list || !list->child)
        return;
    routing_lookup lookup;
    routing_lookup_build(&lookup, model);
    for (const cJSON *el = list->child; el; el = el->next) {
        // Starts with performer 0, no channel list and no channels. The rc < 0 path can always
        // release it, since deinit then has at most the channel list to free.
        tq_timeline_track_instrumentation row = {0, nullptr, 0};
        int rc = parse_instrumentation_(model, el, &row, &lookup);
        if (rc >= 0)
            rc = tq_timeline_array_append(&model->instrumentation, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &row);
        // A failed row ends the section, but rows already appended stay in the model.
        if (rc < 0) {
            tq_timeline_track_instrumentation_array_deinit_(&row, nullptr);
            TQ_TRACK_READER_WARNING("Could not parse instrumentation: %s", tq_timeline_string_err(rc));
            break;
        }
    }
    // Reached on both the normal and the break path, so the indexes are always freed.
    routing_lookup_free(&lookup);
}

// ---- states ----

namespace {

// Reads one control entry of a state. 0, -20 for a "name" or "type" that is not a text,
// -2 when the values cannot be allocated.
int read_state_control(tq_timeline_track_state_control *entry, const cJSON *el, const name_index *controls)
{
    // Absent name leaves control as the zeroed record had it; a present non-text name fails the
    // whole state.
    const cJSON *name = tq_timeline_track_reader_member_(el, "name", TQ_TRACK_JSON_TEXT);
    if (name) {
        const char *text = tq_timeline_track_reader_text_(name);
        // This check relies on tq_timeline_track_reader_text_ giving nullptr for a non-text, which
        // member_ still returns after reporting it.
        if (!text)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        int index = name_index_find(controls, text);
        if (index < 0) {
            tq_timeline_logger_error(&TQ_DEFAULT_LOG, "tq_timeline_parse_states_", __LINE__,
                                     "Could not find control: %s", text);
            // An unknown control is kept as an entry with a negative status in place of an index,
            // rather than failing the state.
            index = TQ_TIMELINE_ERR_NOT_FOUND;
        }
        entry->control = index;
    }
    const cJSON *type = tq_timeline_track_reader_member_(el, "type", TQ_TRACK_JSON_TEXT);
    if (type) {
        const char *text = tq_timeline_track_reader_text_(type);
        if (!text)
            return TQ_TIMELINE_ERR_INVALID_VALUE;
        // Only "relative" selects the relative mode; any other text means absolute.
        entry->mode = strcmp(text, "relative") == 0 ? TQ_TIMELINE_STATE_CONTROL_MODE_RELATIVE
                                                    : TQ_TIMELINE_STATE_CONTROL_MODE_ABSOLUTE;
    }
    const cJSON *value = tq_timeline_track_reader_member_(el, "value", TQ_TRACK_JSON_NUMBER | TQ_TRACK_JSON_ARRAY);
    // A single number becomes a one-element value list, so readers of the entry handle both forms
    // alike.
    if (cJSON_IsNumber(value)) {
        entry->values = (double *)malloc(sizeof(double));
        if (!entry->values)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        entry->values[0] = cJSON_GetNumberValue(value);
        entry->num_values = 1;
    } else if (cJSON_IsArray(value)) {
        const int count = tq_timeline_track_reader_count_(value);
        if (count > 0) {
            // calloc zeroes the list, so slots the loop does not fill read as 0.
            entry->values = (double *)calloc((size_t)count, sizeof(double));
            if (!entry->values)
                return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            entry->num_values = count;
            int i = 0;
            // Capped by both the child count and TQ_TIMELINE_TRACK_CONTROL_MAX_VALUES, while
            // num_values is the full child count.
            for (const cJSON *c = value->child; c && i < TQ_TIMELINE_TRACK_CONTROL_MAX_VALUES; c = c->next) {
                tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_NUMBER);
                entry->values[i++] = tq_timeline_track_reader_number_(c);
            }
        }
    }
    return 0;
}

// Reads one state into its zeroed record. 0, -20 or -2.
int read_state(tq_timeline_track_state *state, const cJSON *el, const tq_timeline_track_model *model,
               const name_index *controls, const routing_lookup *routing)
{
    // Both dups share err, so a failure on either id or name is seen by the one check below.
    int err = 0;
    state->id = tq_timeline_track_reader_dup_text_at_(el, "id", &err);
    state->name = tq_timeline_track_reader_dup_text_at_(el, "name", &err);
    // The state record is zeroed and owned by the model array, so partial allocations here are
    // left in it for the caller to drop.
    if (err < 0)
        return err;
    const char *type = tq_timeline_track_reader_text_at_(el, "type");
    // GLOBAL is the default for an absent, non-text or unknown type.
    state->type = TQ_TIMELINE_STATE_TYPE_GLOBAL;
    if (type && strcmp(type, "user") == 0)
        state->type = TQ_TIMELINE_STATE_TYPE_USER;
    else if (type && strcmp(type, "mixer") == 0)
        state->type = TQ_TIMELINE_STATE_TYPE_MIXER;
    else if (type && strcmp(type, "control") == 0)
        state->type = TQ_TIMELINE_STATE_TYPE_CONTROL;
    const cJSON *lag = tq_timeline_track_reader_member_(el, "lag_mult", TQ_TRACK_JSON_NUMBER);
    // A missing lag multiplier reads as 1.0, not the 0 an absent number would give.
    state->lag_mult = cJSON_IsNumber(lag) ? tq_timeline_track_reader_f32_(lag) : 1.0f;

    const cJSON *entries = tq_timeline_track_reader_member_(el, "controls", TQ_TRACK_JSON_LIST);
    // count_ of nullptr is 0, so a missing controls list allocates nothing.
    int count = tq_timeline_track_reader_count_(entries);
    if (count > 0) {
        state->controls = (tq_timeline_track_state_control *)calloc((size_t)count, sizeof(*state->controls));
        if (!state->controls)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        state->num_controls = count;
        int i = 0;
        // num_controls is set before the loop, so a failure part-way leaves zeroed entries counted
        // in the record.
        for (const cJSON *c = entries->child; c && i < count; c = c->next, i++) {
            int rc = read_state_control(&state->controls[i], c, controls);
            // Any control failure (-20 or -2) fails the whole state.
            if (rc < 0)
                return rc;
        }
    }

    // Audio entries are only allocated, zeroed and counted; none of their fields are read from the
    // document here.
    count = tq_timeline_track_reader_count_(tq_timeline_track_reader_member_(el, "audio", TQ_TRACK_JSON_LIST));
    if (count > 0) {
        state->audio = (tq_timeline_track_state_audio *)calloc((size_t)count, sizeof(*state->audio));
        if (!state->audio)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        state->num_audio = count;
    }

    const cJSON *rows = tq_timeline_track_reader_member_(el, "instrumentation", TQ_TRACK_JSON_LIST);
    count = tq_timeline_track_reader_count_(rows);
    if (count > 0) {
        state->instrumentation =
            (tq_timeline_track_instrumentation *)calloc((size_t)count, sizeof(*state->instrumentation));
        if (!state->instrumentation)
            return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        state->num_instrumentation = count;
        int i = 0;
        // Rows are calloc'd, so each starts zeroed as parse_instrumentation_ expects, with
        // performer 0 unless a performer member sets it.
        for (const cJSON *c = rows->child; c && i < count; c = c->next, i++) {
            int rc = parse_instrumentation_(model, c, &state->instrumentation[i], routing);
            if (rc < 0)
                return rc;
        }
    }
    return 0;
}

// Makes room for count records at the end of list, zeroed at once so that a failure
// part-way leaves nothing a release could free wrongly. The index of the first, or a
// negative status.
int append_zeroed(tq_timeline_array *list, int count, size_t element_size)
{
    // Reserves count elements in one step and hands back a pointer to the first new one.
    void *mem = nullptr;
    int rc = tq_timeline_array_append_mem(list, count, &mem);
    if (rc < 0)
        return rc;
    // element_size must match the array's element type, or part of the reserved room stays
    // unzeroed or the write overruns.
    memset(mem, 0, (size_t)count * element_size);
    // Example: a length of 4 with 3 appended gives 7 - 3 = 4, the index of the first new record.
    return tq_timeline_array_get_length(list) - count;
}

} // namespace

// Must run after controls, performers and audio so that the lookups see them. Snapshots in turn
// refer to the states read here.
void tq_timeline_parse_states_(tq_timeline_track_model *model, const cJSON *doc)
{
    const cJSON *list = tq_timeline_track_reader_member_(doc, "states", TQ_TRACK_JSON_LIST);
    const int count = tq_timeline_track_reader_count_(list);
    if (count <= 0)
        return;
    // All records are reserved and zeroed before any is read, so read_state fills them in place by
    // index.
    const int base = append_zeroed(&model->states, count, sizeof(tq_timeline_track_state));
    if (base < 0) {
        TQ_TRACK_READER_WARNING("Could not parse states: %s", tq_timeline_string_err(base));
        return;
    }
    // Control names are owned pointers, so the keys are read by pointer (inline false).
    name_index controls;
    name_index_build(&controls, collect_keys(&model->controls, offsetof(tq_timeline_track_control, name), false),
                     tq_timeline_array_get_length(&model->controls));
    routing_lookup routing;
    // Built after the states were appended. The lookup reads performers and channels only, so the
    // new records do not affect it.
    routing_lookup_build(&routing, model);

    int i = 0;
    // Stops at count even if the list holds more children than counted.
    for (const cJSON *el = list->child; el && i < count; el = el->next, i++) {
        tq_timeline_track_state *state = (tq_timeline_track_state *)tq_timeline_array_get_ptr(&model->states, base + i);
        int rc = read_state(state, el, model, &controls, &routing);
        if (rc < 0) {
            // The state being read and the empty ones after it go; those read before stay.
            tq_timeline_array_set_length(&model->states, 0, base + i);
            TQ_TRACK_READER_WARNING("Could not parse states: %s", tq_timeline_string_err(rc));
            break;
        }
    }
    routing_lookup_free(&routing);
    name_index_free(&controls);
}

// ---- snapshots ----

void tq_timeline_parse_snapshots_(tq_timeline_track_model *model, const cJSON *doc)
{
    // Runs after states: snapshot items name states by id, resolved against the states already in
    // the model.
    const cJSON *list = tq_timeline_track_reader_member_(doc, "snapshots", TQ_TRACK_JSON_LIST);
    const int count = tq_timeline_track_reader_count_(list);
    if (count <= 0)
        return;
    // As for states, every snapshot record is reserved and zeroed up front.
    const int base = append_zeroed(&model->snapshots, count, sizeof(tq_timeline_track_snapshot));
    if (base < 0) {
        TQ_TRACK_READER_WARNING("Could not parse snapshots: %s", tq_timeline_string_err(base));
        return;
    }
    // State ids are owned pointers, so a state without an id (nullptr) is never matched.
    name_index states;
    name_index_build(&states, collect_keys(&model->states, offsetof(tq_timeline_track_state, id), false),
                     tq_timeline_array_get_length(&model->states));

    int i = 0;
    for (const cJSON *el = list->child; el && i < count; el = el->next, i++) {
        tq_timeline_track_snapshot *snap =
            (tq_timeline_track_snapshot *)tq_timeline_array_get_ptr(&model->snapshots, base + i);
        int rc = 0;
        // rc collects a dup failure from either text, which stops the item list from being read.
        snap->id = tq_timeline_track_reader_dup_text_at_(el, "id", &rc);
        snap->name = tq_timeline_track_reader_dup_text_at_(el, "name", &rc);
        const cJSON *items = tq_timeline_track_reader_member_(el, "items", TQ_TRACK_JSON_ARRAY);
        // A non-array items value is reported by member_ and read as empty.
        const int room = cJSON_IsArray(items) ? tq_timeline_track_reader_count_(items) : 0;
        // room is the most states a snapshot can hold: one per item, counting only the first match
        // of a name.
        if (rc >= 0 && room > 0) {
            snap->states = (int32_t *)calloc((size_t)room, sizeof(int32_t));
            if (!snap->states)
                rc = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        }
        // Only the states an item names are kept: an item that names none adds nothing.
        for (const cJSON *c = rc >= 0 && room > 0 ? items->child : nullptr; c && snap->num_states < room; c = c->next) {
            tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_TEXT);
            const char *text = tq_timeline_track_reader_text_(c);
            if (!text)
                continue;
            // Keeps the position form, so every state sharing the id can be collected, not just
            // the first.
            int p = name_index_first(&states, text);
            if (p == -1)
                continue;
            // Fallback when the index had no memory for order: the scan restarts at the first
            // match and collects every later state with the same id, within room.
            if (p < -1) {
                // Scanning form: every matching state in model order.
                for (int s = -2 - p; s < states.count && snap->num_states < room; s++)
                    if (states.keys[s] && strcmp(states.keys[s], text) == 0)
                        snap->states[snap->num_states++] = s;
                continue;
            }
            // Walks the run of equal keys from the first match. The tie rule keeps it in model
            // order, and room still caps the total.
            for (; p < states.num_sorted && snap->num_states < room && strcmp(states.keys[states.order[p]], text) == 0;
                 p++)
                snap->states[snap->num_states++] = states.order[p];
        }
        // An empty list is freed and set to nullptr, so a snapshot with no states holds no
        // allocation.
        if (snap->num_states == 0) {
            free(snap->states);
            snap->states = nullptr;
        }
        // A failed snapshot drops itself and the zeroed ones after it; the snapshots read before
        // stay.
        if (rc < 0) {
            tq_timeline_array_set_length(&model->snapshots, 0, base + i);
            TQ_TRACK_READER_WARNING("Could not parse snapshots: %s", tq_timeline_string_err(rc));
            break;
        }
    }
    // Reached on both the normal and the break path, so the state index is always freed.
    name_index_free(&states);
}
