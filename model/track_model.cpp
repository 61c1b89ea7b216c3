// Track model records: set-up, teardown, deep copies and the small queries.
#include "model/track_model.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/convert.h"
#include "foundation/pages.h"
#include "foundation/status.h"

// The three name tables are indexed directly by the numeric type or level value. The lookups below
// check the index against each table's length (3, 8 and 3) before reading.
const char *const MEDIA_TYPE_NAMES[3] = {"unknown", "sfz", "audio"};
const char *const TRACK_CONTROL_TYPE_NAMES[8] = {"parameter", "stinger", "part",  "toggle",
                                                 "state",     "trigger", "motif", "playable"};
const char *const TRACK_CONTROL_LEVEL_NAMES[3] = {"system", "default", "custom"};

// An out-of-range value gives an empty string, not nullptr, so callers can print the result
// without a null check. For example, type 1 gives "sfz", while type 3 or any larger value gives
// "".
const char *tq_timeline_media_type_get_name(uint32_t type)
{
    return type < 3 ? MEDIA_TYPE_NAMES[type] : "";
}

// The range check matches the eight entries in the table: type 7 gives "playable", and type 8
// gives "".
const char *tq_timeline_track_control_type_get_name(uint32_t type)
{
    return type < 8 ? TRACK_CONTROL_TYPE_NAMES[type] : "";
}

// Level 2 gives "custom"; any level from 3 upward gives "".
const char *tq_timeline_track_control_level_get_name(uint32_t level)
{
    return level < 3 ? TRACK_CONTROL_LEVEL_NAMES[level] : "";
}

namespace {

// A fresh heap copy of text, nullptr for nullptr or empty. Sets *err to -2 when memory runs out.
char *dup_text(const char *text, int *err)
{
    // An empty source also gives nullptr, so a copy cannot tell "" apart from an absent string.
    // *err is written only when malloc fails, so several calls can share one err and it records
    // only whether any of them failed.
    if (!text || !text[0])
        return nullptr;
    size_t n = strlen(text);
    // n + 1 bytes so the copy carries the terminating zero; memcpy below copies it too.
    char *copy = (char *)malloc(n + 1);
    if (!copy) {
        *err = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    memcpy(copy, text, n + 1);
    return copy;
}

// A fresh copy of count elements of size bytes, nullptr when count <= 0 or src is nullptr.
void *dup_block(const void *src, int64_t count, size_t size, int *err)
{
    // A zero or negative count gives nullptr without touching *err. Callers therefore set their
    // stored count from whether the returned pointer is null.
    if (!src || count <= 0)
        return nullptr;
    void *copy = malloc((size_t)count * size);
    if (!copy) {
        *err = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    memcpy(copy, src, (size_t)count * size);
    return copy;
}

// Elements are owned char pointers. The copy hook duplicates the text, and the deinit hook frees
// it.
int init_text_array(tq_timeline_array *arr)
{
    return tq_timeline_array_init(arr, sizeof(char *), string_value_copy_, string_value_deinit_, nullptr);
}

// Root and scale lists inside a sequence reuse the transport entry hooks, so they copy exactly as
// the model's own transport arrays do.
int init_object_array(tq_timeline_array *arr)
{
    return tq_timeline_array_init(arr, sizeof(tq_timeline_track_object), tq_timeline_track_object_copy_,
                                  tq_timeline_track_object_deinit_, nullptr);
}

} // namespace

// Array copy hook for owned strings; the trailing user-data argument is ignored. It returns 0, or
// the out-of-memory code when duplication fails, and an empty source string becomes nullptr in the
// copy.
int string_value_copy_(void *dst, const void *src, void *)
{
    int err = 0;
    *(char **)dst = dup_text(*(char *const *)src, &err);
    return err;
}

// Nulling the slot after free makes a repeated deinit of the same element a no-op.
void string_value_deinit_(void *element, void *)
{
    free(*(char **)element);
    *(char **)element = nullptr;
}

// ---- transport entries ----

int tq_timeline_track_object_copy_(void *dst, const void *src, void *)
{
    // Copy hook for transport entries. Only the payload that matches the entry's type is carried
    // over; every other member stays zero from the memset.
    tq_timeline_track_object *d = (tq_timeline_track_object *)dst;
    const tq_timeline_track_object *s = (const tq_timeline_track_object *)src;
    // The theory copies leave entries beyond their length alone; start from zero bytes.
    memset(d, 0, sizeof(*d));
    // Type, offset and duration are shared by every kind of entry, so they are copied before the
    // switch on type.
    d->type = s->type;
    d->offset = s->offset;
    d->duration = s->duration;
    // For example, a ROOT entry copies only root; its value, scale, tuning and chord stay zero in
    // the copy.
    switch (s->type) {
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_TEMPO:
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_BAR:
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_BEAT_IN_BAR: d->value = s->value; break;
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_ROOT: d->root = s->root; break;
    // The results of the scale, tuning and chord copies are not inspected, so this hook always
    // reports success.
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_SCALE: tq_timeline_scale_copy(&d->scale, &s->scale); break;
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_TUNING: tq_timeline_tuning_copy(&d->tuning, &s->tuning); break;
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_CHORD: tq_timeline_chord_copy(&d->chord, &s->chord); break;
    // An unrecognised type keeps only type, offset and duration.
    default: break;
    }
    return 0;
}

// This deinit hook frees nothing. Removing or tearing down transport entries therefore releases no
// memory through this file.
void tq_timeline_track_object_deinit_(void *, void *) {}

// ---- performers ----

int tq_timeline_track_performer_block_param_copy_(void *dst, const void *src, void *)
{
    // Both strings are duplicated with one shared err, so a failure in either is seen. min, max
    // and enabled are plain values.
    tq_timeline_track_performer_block_param *d = (tq_timeline_track_performer_block_param *)dst;
    const tq_timeline_track_performer_block_param *s = (const tq_timeline_track_performer_block_param *)src;
    int err = 0;
    d->name = dup_text(s->name, &err);
    d->interpolation = dup_text(s->interpolation, &err);
    d->min = s->min;
    d->max = s->max;
    d->enabled = s->enabled;
    // On failure the string that did get duplicated is freed, and both pointers are left null. The
    // caller then receives an element that owns nothing.
    if (err < 0) {
        tq_timeline_track_performer_block_param_deinit_(d, nullptr);
        return err;
    }
    return 0;
}

void tq_timeline_track_performer_block_param_deinit_(void *element, void *)
{
    tq_timeline_track_performer_block_param *p = (tq_timeline_track_performer_block_param *)element;
    free(p->name);
    free(p->interpolation);
    p->name = nullptr;
    p->interpolation = nullptr;
}

// The block starts zeroed, with no mappings and no section or key text, and gets an empty params
// array whose elements own their name and interpolation strings.
int tq_timeline_track_performer_block_init_(tq_timeline_track_performer_block *block, uint32_t type)
{
    memset(block, 0, sizeof(*block));
    block->type = type;
    return tq_timeline_array_init(&block->params, sizeof(tq_timeline_track_performer_block_param),
                                  tq_timeline_track_performer_block_param_copy_,
                                  tq_timeline_track_performer_block_param_deinit_, nullptr);
}

// Copy hook for graph blocks. section and key are fixed buffers copied whole; params are
// deep-copied; and only core blocks carry instrument, cursor and mapping data.
int tq_timeline_track_performer_block_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_performer_block *d = (tq_timeline_track_performer_block *)dst;
    const tq_timeline_track_performer_block *s = (const tq_timeline_track_performer_block *)src;
    memset(d, 0, sizeof(*d));
    d->type = s->type;
    memcpy(d->section, s->section, sizeof(d->section));
    memcpy(d->key, s->key, sizeof(d->key));
    // The last byte is forced to zero so the copied section and key always end within their
    // buffers, even when the source filled them with no terminator.
    d->section[sizeof(d->section) - 1] = 0;
    d->key[sizeof(d->key) - 1] = 0;
    // The range 0 to INT32_MAX covers every element, so all of the source's params are
    // deep-copied.
    int rc = tq_timeline_array_init_copy(&d->params, 0, &s->params, 0, INT32_MAX);
    if (rc < 0) {
        // Zeroing params leaves the returned block with an empty array, so a later deinit finds
        // nothing to release.
        memset(&d->params, 0, sizeof(d->params));
        return rc;
    }
    // Blocks of any other type keep zero instruments, cursors and mappings from the memset.
    if (s->type == TQ_TIMELINE_BLOCK_TYPE_TQ_CORE) {
        d->num_instruments = s->num_instruments;
        d->num_cursors = s->num_cursors;
        d->percussion = s->percussion;
        // Each mapping is a pair of int32_t, so bytes = num_mappings * 8. For example, 3 mappings
        // copy 24 bytes. A count with a null pointer copies nothing, and num_mappings stays 0.
        if (s->num_mappings > 0 && s->instrument_cursor_mappings) {
            const size_t bytes = (size_t)s->num_mappings * sizeof(*s->instrument_cursor_mappings);
            d->instrument_cursor_mappings = static_cast<int32_t(*)[2]>(malloc(bytes));
            // On failure the params that were already copied are released, and num_mappings stays
            // 0 to match the null pointer.
            if (!d->instrument_cursor_mappings) {
                tq_timeline_array_deinit(&d->params, 0);
                return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
            }
            memcpy(d->instrument_cursor_mappings, s->instrument_cursor_mappings, bytes);
            // The count is set only after the copy succeeds, so pointer and count always agree.
            d->num_mappings = s->num_mappings;
        }
    }
    return 0;
}

// The count is reset with the pointer, so a block deinitialised twice frees nothing the second
// time.
void tq_timeline_track_performer_block_deinit_(void *element, void *)
{
    tq_timeline_track_performer_block *b = (tq_timeline_track_performer_block *)element;
    tq_timeline_array_deinit(&b->params, 0);
    free(b->instrument_cursor_mappings);
    b->instrument_cursor_mappings = nullptr;
    b->num_mappings = 0;
}

// The performer's four arrays are set up in order: sequences, graph, overrides, media. The first
// failure stops the chain, and its code is returned.
int tq_timeline_track_performer_init_(tq_timeline_track_performer *performer)
{
    memset(performer, 0, sizeof(*performer));
    int rc = init_text_array(&performer->sequences);
    if (rc >= 0)
        rc = tq_timeline_array_init(&performer->graph, sizeof(tq_timeline_track_performer_block),
                                    tq_timeline_track_performer_block_copy_, tq_timeline_track_performer_block_deinit_,
                                    nullptr);
    if (rc >= 0)
        rc = init_text_array(&performer->overrides);
    if (rc >= 0)
        rc = init_text_array(&performer->media);
    // Non-negative results from the array setup are folded to 0, so callers see 0 or a negative
    // code.
    return rc < 0 ? rc : 0;
}

// Copy hook for performers. The fixed-size name, id and script buffers are copied byte for byte;
// the four arrays are deep-copied in the order sequences, overrides, graph, media.
int tq_timeline_track_performer_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_performer *d = (tq_timeline_track_performer *)dst;
    const tq_timeline_track_performer *s = (const tq_timeline_track_performer *)src;
    memset(d, 0, sizeof(*d));
    memcpy(d->name, s->name, sizeof(d->name));
    memcpy(d->id, s->id, sizeof(d->id));
    memcpy(d->script, s->script, sizeof(d->script));
    d->type = s->type;
    d->percussion = s->percussion;
    int rc = tq_timeline_array_init_copy(&d->sequences, 0, &s->sequences, 0, INT32_MAX);
    if (rc >= 0)
        rc = tq_timeline_array_init_copy(&d->overrides, 0, &s->overrides, 0, INT32_MAX);
    if (rc >= 0)
        rc = tq_timeline_array_init_copy(&d->graph, 0, &s->graph, 0, INT32_MAX);
    if (rc >= 0)
        rc = tq_timeline_array_init_copy(&d->media, 0, &s->media, 0, INT32_MAX);
    if (rc < 0) {
        // Arrays not reached are still zero; a failed init_copy leaves its array empty.
        tq_timeline_track_performer_deinit_(d, nullptr);
        return rc;
    }
    return 0;
}

// All four arrays are released. The zero state left by the copy's memset is also handled, which
// the copy's error path relies on.
void tq_timeline_track_performer_deinit_(void *element, void *)
{
    tq_timeline_track_performer *p = (tq_timeline_track_performer *)element;
    tq_timeline_array_deinit(&p->sequences, 0);
    tq_timeline_array_deinit(&p->overrides, 0);
    tq_timeline_array_deinit(&p->graph, 0);
    tq_timeline_array_deinit(&p->media, 0);
}

// ---- sequences ----

int tq_timeline_track_sequence_item_copy_(void *dst, const void *src, void *)
{
    // Copy hook for sequence items. Only the fields that belong to the item's type are taken;
    // everything else stays zero.
    tq_timeline_track_sequence_item *d = (tq_timeline_track_sequence_item *)dst;
    const tq_timeline_track_sequence_item *s = (const tq_timeline_track_sequence_item *)src;
    memset(d, 0, sizeof(*d));
    d->type = s->type;
    d->offset = s->offset;
    d->duration = s->duration;
    // A MIDI note item copies its scalar fields only. id stays nullptr, so the item deinit's free
    // does nothing for it.
    if (s->type == TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE) {
        d->pitch = s->pitch;
        d->velocity = s->velocity;
        d->root = s->root;
        d->chord = s->chord;
        d->scale = s->scale;
        d->channel = s->channel;
    } else if (s->type == TQ_TIMELINE_SEQUENCE_TYPE_AUDIO_SOURCE) {
        int err = 0;
        d->id = dup_text(s->id, &err);
        d->volume = s->volume;
        // The duplicated id is the item's only owned memory. When it fails, id is already nullptr,
        // and the error is returned with nothing to clean up.
        return err;
    }
    return 0;
}

// Only audio source items own an id. For other types it is nullptr from the copy, so free does
// nothing.
void tq_timeline_track_sequence_item_deinit_(void *element, void *)
{
    tq_timeline_track_sequence_item *item = (tq_timeline_track_sequence_item *)element;
    free(item->id);
    item->id = nullptr;
}

// A sequence owns three arrays: items, then root and scale entries that use the transport entry
// hooks. The first failing setup stops the chain.
int tq_timeline_track_sequence_init_(tq_timeline_track_sequence *sequence)
{
    memset(sequence, 0, sizeof(*sequence));
    int rc =
        tq_timeline_array_init(&sequence->items, sizeof(tq_timeline_track_sequence_item),
                               tq_timeline_track_sequence_item_copy_, tq_timeline_track_sequence_item_deinit_, nullptr);
    if (rc >= 0)
        rc = init_object_array(&sequence->roots);
    if (rc >= 0)
        rc = init_object_array(&sequence->scales);
    return rc < 0 ? rc : 0;
}

// Copy hook for sequences. Scalars and the fixed id buffer are copied first; then items, roots and
// scales are deep-copied in that order.
int tq_timeline_track_sequence_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_sequence *d = (tq_timeline_track_sequence *)dst;
    const tq_timeline_track_sequence *s = (const tq_timeline_track_sequence *)src;
    memset(d, 0, sizeof(*d));
    memcpy(d->id, s->id, sizeof(d->id));
    d->type = s->type;
    d->offset = s->offset;
    d->duration = s->duration;
    d->pickup = s->pickup;
    d->loop = s->loop;
    int rc = tq_timeline_array_init_copy(&d->items, 0, &s->items, 0, INT32_MAX);
    if (rc >= 0)
        rc = tq_timeline_array_init_copy(&d->roots, 0, &s->roots, 0, INT32_MAX);
    if (rc >= 0)
        rc = tq_timeline_array_init_copy(&d->scales, 0, &s->scales, 0, INT32_MAX);
    // Arrays not yet reached are still zero from the memset, so the deinit releases only what was
    // actually copied.
    if (rc < 0) {
        tq_timeline_track_sequence_deinit_(d, nullptr);
        return rc;
    }
    return 0;
}

// Releases the three arrays; the fixed id buffer owns no memory.
void tq_timeline_track_sequence_deinit_(void *element, void *)
{
    tq_timeline_track_sequence *s = (tq_timeline_track_sequence *)element;
    tq_timeline_array_deinit(&s->items, 0);
    tq_timeline_array_deinit(&s->roots, 0);
    tq_timeline_array_deinit(&s->scales, 0);
}

// ---- controls ----

int tq_timeline_track_control_init_(tq_timeline_track_control *control)
{
    // Control values are plain doubles, so the array has no copy or deinit hooks, and its elements
    // are copied as raw bytes.
    memset(control, 0, sizeof(*control));
    return tq_timeline_array_init(&control->values, sizeof(double), nullptr, nullptr, nullptr);
}

// Copy hook for controls. All four strings share one err, and the values array is copied as well.
// Any failure frees everything the copy holds and returns the error.
int tq_timeline_track_control_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_control *d = (tq_timeline_track_control *)dst;
    const tq_timeline_track_control *s = (const tq_timeline_track_control *)src;
    memset(d, 0, sizeof(*d));
    int err = 0;
    d->name = dup_text(s->name, &err);
    d->description = dup_text(s->description, &err);
    d->script = dup_text(s->script, &err);
    d->id = dup_text(s->id, &err);
    d->type = s->type;
    d->level = s->level;
    d->lag = s->lag;
    d->curve = s->curve;
    d->reset = s->reset;
    int rc = tq_timeline_array_init_copy(&d->values, 0, &s->values, 0, INT32_MAX);
    // When both a string duplication and the values copy fail, the array's code is the one
    // returned.
    if (rc < 0)
        err = rc;
    if (err < 0) {
        tq_timeline_track_control_deinit_(d, nullptr);
        return err;
    }
    return 0;
}

void tq_timeline_track_control_deinit_(void *element, void *)
{
    tq_timeline_track_control *c = (tq_timeline_track_control *)element;
    free(c->name);
    free(c->description);
    free(c->script);
    free(c->id);
    // One chained assignment nulls all four string pointers, so a second deinit frees nothing.
    c->name = c->description = c->script = c->id = nullptr;
    tq_timeline_array_deinit(&c->values, 0);
}

// ---- media, markers, scripts ----

int tq_timeline_track_media_item_copy_(void *dst, const void *src, void *)
{
    // Copy hook for media items. The fixed id buffer and type are always copied; uri, volume and
    // reverb depend on the type.
    tq_timeline_track_media_item *d = (tq_timeline_track_media_item *)dst;
    const tq_timeline_track_media_item *s = (const tq_timeline_track_media_item *)src;
    memset(d, 0, sizeof(*d));
    memcpy(d->id, s->id, sizeof(d->id));
    d->type = s->type;
    int err = 0;
    // An audio item takes uri and volume, an sfz item also takes reverb, and any other type keeps
    // only id and type.
    if (s->type == TQ_TIMELINE_MEDIA_TYPE_AUDIO) {
        d->uri = dup_text(s->uri, &err);
        d->volume = (float)s->volume;
    } else if (s->type == TQ_TIMELINE_MEDIA_TYPE_SFZ) {
        d->uri = dup_text(s->uri, &err);
        d->volume = s->volume;
        d->reverb = s->reverb;
    }
    // uri is the only owned field and is nullptr when its duplication fails, so the error is
    // returned without cleanup.
    return err;
}

void tq_timeline_track_media_item_deinit_(void *element, void *)
{
    tq_timeline_track_media_item *m = (tq_timeline_track_media_item *)element;
    free(m->uri);
    m->uri = nullptr;
}

// Copy hook for markers. id, name, type, offset and duration are always copied; a jump marker adds
// its target offset, and a script marker adds its fixed script and function buffers.
int tq_timeline_track_marker_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_marker *d = (tq_timeline_track_marker *)dst;
    const tq_timeline_track_marker *s = (const tq_timeline_track_marker *)src;
    memset(d, 0, sizeof(*d));
    memcpy(d->id, s->id, sizeof(d->id));
    int err = 0;
    d->name = dup_text(s->name, &err);
    d->type = s->type;
    d->offset = s->offset;
    d->duration = s->duration;
    if (s->type == TQ_TIMELINE_MARKER_TYPE_JUMP) {
        d->jump_offset = s->jump_offset;
    } else if (s->type == TQ_TIMELINE_MARKER_TYPE_SCRIPT) {
        memcpy(d->script, s->script, sizeof(d->script));
        memcpy(d->function, s->function, sizeof(d->function));
    }
    // name is the only heap-owned field, so a failed duplication leaves nothing to free.
    return err;
}

void tq_timeline_track_marker_deinit_(void *element, void *)
{
    tq_timeline_track_marker *m = (tq_timeline_track_marker *)element;
    free(m->name);
    m->name = nullptr;
}

// Copy hook for script entries in the scripts table. The data bytes are duplicated, and every
// field of the destination is assigned.
int tq_timeline_track_script_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_script *d = (tq_timeline_track_script *)dst;
    const tq_timeline_track_script *s = (const tq_timeline_track_script *)src;
    int err = 0;
    d->type = s->type;
    // Elements are one byte wide, so exactly size bytes are copied. A null source or a size of 0
    // or less gives nullptr with no error.
    d->data = (char *)dup_block(s->data, s->size, 1, &err);
    // size follows data. For example, a 12-byte script copied successfully keeps 12, while a
    // failed allocation leaves nullptr and 0, so the pair always agrees.
    d->size = d->data ? s->size : 0;
    return err;
}

void tq_timeline_track_script_deinit_(void *element, void *)
{
    tq_timeline_track_script *s = (tq_timeline_track_script *)element;
    free(s->data);
    s->data = nullptr;
    // size is reset with data, so the entry reads as empty after teardown.
    s->size = 0;
}

// ---- audio channels ----

int tq_timeline_track_audio_channel_plugin_init_(tq_timeline_track_audio_channel_plugin *plugin)
{
    // A plugin's config is a table of doubles set up with the table's default configuration.
    memset(plugin, 0, sizeof(*plugin));
    return tq_timeline_table_init(&plugin->config, sizeof(double), nullptr);
}

// Copy hook for plugins. The fixed name and id buffers are copied whole, and the config table is
// deep-copied.
int tq_timeline_track_audio_channel_plugin_array_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_audio_channel_plugin *d = (tq_timeline_track_audio_channel_plugin *)dst;
    const tq_timeline_track_audio_channel_plugin *s = (const tq_timeline_track_audio_channel_plugin *)src;
    memset(d, 0, sizeof(*d));
    memcpy(d->name, s->name, sizeof(d->name));
    memcpy(d->id, s->id, sizeof(d->id));
    int rc = tq_timeline_table_init_copy(&d->config, 0, &s->config);
    if (rc < 0) {
        // A failed table copy leaves no buckets; deinit of it is safe.
        tq_timeline_table_deinit(&d->config, 0);
        memset(&d->config, 0, sizeof(d->config));
        // Whatever code the table copy failed with, out-of-memory is the one reported.
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    return 0;
}

void tq_timeline_track_audio_channel_plugin_array_deinit_(void *element, void *)
{
    tq_timeline_track_audio_channel_plugin *p = (tq_timeline_track_audio_channel_plugin *)element;
    tq_timeline_table_deinit(&p->config, 0);
    // The config is zeroed after teardown, so a second deinit sees an empty table.
    memset(&p->config, 0, sizeof(p->config));
}

// A channel owns a text array of performers, a plugin array with its own hooks, and a sends array
// copied as raw bytes. The first failing setup stops the chain.
int tq_timeline_track_audio_channel_init_(tq_timeline_track_audio_channel *channel)
{
    memset(channel, 0, sizeof(*channel));
    int rc = init_text_array(&channel->performers);
    if (rc >= 0)
        rc = tq_timeline_array_init(&channel->plugins, sizeof(tq_timeline_track_audio_channel_plugin),
                                    tq_timeline_track_audio_channel_plugin_array_copy_,
                                    tq_timeline_track_audio_channel_plugin_array_deinit_, nullptr);
    if (rc >= 0)
        rc = tq_timeline_array_init(&channel->sends, sizeof(tq_timeline_track_audio_channel_send), nullptr, nullptr,
                                    nullptr);
    return rc < 0 ? rc : 0;
}

int tq_timeline_track_audio_channel_array_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_audio_channel *d = (tq_timeline_track_audio_channel *)dst;
    const tq_timeline_track_audio_channel *s = (const tq_timeline_track_audio_channel *)src;
    // The whole record is copied first to pick up every scalar field. At this point name and the
    // three arrays still point at the source's memory.
    memcpy(d, s, sizeof(*d));
    // These shared pointers and arrays are cleared before any deep copy. A failure path that calls
    // the deinit then cannot free memory that belongs to the source.
    d->name = nullptr;
    memset(&d->performers, 0, sizeof(d->performers));
    memset(&d->plugins, 0, sizeof(d->plugins));
    memset(&d->sends, 0, sizeof(d->sends));
    int err = 0;
    d->name = dup_text(s->name, &err);
    // A failed name duplication skips the three array copies and goes straight to cleanup.
    int rc = err;
    if (rc >= 0)
        rc = tq_timeline_array_init_copy(&d->performers, 0, &s->performers, 0, INT32_MAX);
    if (rc >= 0)
        rc = tq_timeline_array_init_copy(&d->plugins, 0, &s->plugins, 0, INT32_MAX);
    if (rc >= 0)
        rc = tq_timeline_array_init_copy(&d->sends, 0, &s->sends, 0, INT32_MAX);
    if (rc < 0) {
        tq_timeline_track_audio_channel_array_deinit_(d, nullptr);
        return rc;
    }
    return 0;
}

// Releases name and all three arrays. On a copy's error path, fields not yet copied are zero, so
// only what was copied is released.
void tq_timeline_track_audio_channel_array_deinit_(void *element, void *)
{
    tq_timeline_track_audio_channel *c = (tq_timeline_track_audio_channel *)element;
    free(c->name);
    c->name = nullptr;
    tq_timeline_array_deinit(&c->performers, 0);
    tq_timeline_array_deinit(&c->plugins, 0);
    tq_timeline_array_deinit(&c->sends, 0);
}

// ---- instrumentation, states, snapshots ----

int tq_timeline_track_instrumentation_array_copy_(void *dst, const void *src, void *)
{
    // Copy hook for instrumentation rows: the performer index plus a duplicated list of int32_t
    // channel numbers. Both fields are assigned, so no memset is needed.
    tq_timeline_track_instrumentation *d = (tq_timeline_track_instrumentation *)dst;
    const tq_timeline_track_instrumentation *s = (const tq_timeline_track_instrumentation *)src;
    int err = 0;
    d->performer = s->performer;
    d->channels = (int32_t *)dup_block(s->channels, s->num_channels, sizeof(int32_t), &err);
    // The count follows the pointer. A source with no channels, or a failed allocation, gives
    // nullptr and 0.
    d->num_channels = d->channels ? s->num_channels : 0;
    return err;
}

void tq_timeline_track_instrumentation_array_deinit_(void *element, void *)
{
    tq_timeline_track_instrumentation *row = (tq_timeline_track_instrumentation *)element;
    free(row->channels);
    row->channels = nullptr;
    // The count is reset with the pointer, so the state deinit's per-row loop and a repeated
    // deinit agree.
    row->num_channels = 0;
}

// Copy hook for states. It copies id and name, per-control value lists, raw audio entries and
// instrumentation rows. Each failure is recorded in err, and one cleanup at the end releases
// everything.
int tq_timeline_track_state_array_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_state *d = (tq_timeline_track_state *)dst;
    const tq_timeline_track_state *s = (const tq_timeline_track_state *)src;
    memset(d, 0, sizeof(*d));
    int err = 0;
    d->id = dup_text(s->id, &err);
    d->name = dup_text(s->name, &err);
    d->type = s->type;
    d->lag_mult = s->lag_mult;
    if (s->num_controls > 0 && s->controls) {
        // calloc zeroes every entry, so each values pointer is nullptr before the loop fills it.
        // The deinit can then free every entry even when the loop stops partway.
        d->controls = (tq_timeline_track_state_control *)calloc((size_t)s->num_controls, sizeof(*d->controls));
        if (!d->controls) {
            err = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        } else {
            // The count is set before the loop, so cleanup walks every entry, including the zeroed
            // ones whose copy failed.
            d->num_controls = s->num_controls;
            for (int i = 0; i < s->num_controls; i++) {
                const tq_timeline_track_state_control *sc = &s->controls[i];
                tq_timeline_track_state_control *dc = &d->controls[i];
                dc->control = sc->control;
                dc->mode = sc->mode;
                // A failed value copy records err, but the loop goes on. That entry keeps nullptr
                // and a count of 0.
                dc->values = (double *)dup_block(sc->values, sc->num_values, sizeof(double), &err);
                dc->num_values = dc->values ? sc->num_values : 0;
            }
        }
    }
    if (s->num_audio > 0 && s->audio) {
        // Audio entries are copied as raw bytes, so they hold no owned pointers of their own.
        d->audio = (tq_timeline_track_state_audio *)dup_block(s->audio, s->num_audio, sizeof(*s->audio), &err);
        d->num_audio = d->audio ? s->num_audio : 0;
    }
    if (s->num_instrumentation > 0 && s->instrumentation) {
        d->instrumentation =
            (tq_timeline_track_instrumentation *)calloc((size_t)s->num_instrumentation, sizeof(*d->instrumentation));
        if (!d->instrumentation) {
            err = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        } else {
            // As with controls, the count is set before the per-row copies, so cleanup visits
            // every calloc-zeroed row.
            d->num_instrumentation = s->num_instrumentation;
            for (int i = 0; i < s->num_instrumentation; i++) {
                int rc = tq_timeline_track_instrumentation_array_copy_(&d->instrumentation[i], &s->instrumentation[i],
                                                                       nullptr);
                // One failed row does not stop the others. err keeps the last failing code.
                if (rc < 0)
                    err = rc;
            }
        }
    }
    // On any failure every partial allocation is freed, the record is zeroed, and the error is
    // returned.
    if (err < 0) {
        tq_timeline_track_state_array_deinit_(d, nullptr);
        return err;
    }
    return 0;
}

// Inner buffers are freed before their containers: control values, then controls; instrumentation
// channels, then rows. The record is then zeroed so pointers and counts reset together.
void tq_timeline_track_state_array_deinit_(void *element, void *)
{
    tq_timeline_track_state *s = (tq_timeline_track_state *)element;
    // The loops run only over allocated containers. A null container with a stale count would
    // otherwise be indexed.
    if (s->controls) {
        for (int i = 0; i < s->num_controls; i++)
            free(s->controls[i].values);
    }
    free(s->controls);
    free(s->audio);
    if (s->instrumentation) {
        for (int i = 0; i < s->num_instrumentation; i++)
            free(s->instrumentation[i].channels);
    }
    free(s->instrumentation);
    free(s->id);
    free(s->name);
    memset(s, 0, sizeof(*s));
}

// Copy hook for snapshots: id and name text plus a list of int32_t state entries. One shared err
// drives a single cleanup.
int tq_timeline_track_snapshot_copy_(void *dst, const void *src, void *)
{
    tq_timeline_track_snapshot *d = (tq_timeline_track_snapshot *)dst;
    const tq_timeline_track_snapshot *s = (const tq_timeline_track_snapshot *)src;
    memset(d, 0, sizeof(*d));
    int err = 0;
    d->id = dup_text(s->id, &err);
    d->name = dup_text(s->name, &err);
    d->states = (int32_t *)dup_block(s->states, s->num_states, sizeof(int32_t), &err);
    // A snapshot with no states, or a failed allocation, gets nullptr and a count of 0.
    d->num_states = d->states ? s->num_states : 0;
    if (err < 0) {
        tq_timeline_track_snapshot_deinit_(d, nullptr);
        return err;
    }
    return 0;
}

void tq_timeline_track_snapshot_deinit_(void *element, void *)
{
    tq_timeline_track_snapshot *s = (tq_timeline_track_snapshot *)element;
    free(s->id);
    free(s->name);
    free(s->states);
    // Zeroing the record after freeing resets the pointers and num_states at once.
    memset(s, 0, sizeof(*s));
}

// ---- the model ----

namespace {

// Describes one array member of the model by its byte offset and element size, with its copy and
// deinit hooks. Init and deinit both walk the two tables below, so setup and teardown cover the
// same arrays in the same order.
struct array_setup {
    // Byte offset from the start of the model record, taken with offsetof.
    size_t offset;
    size_t element_size;
    tq_timeline_array_copy_fn copy;
    tq_timeline_array_free_fn free_fn;
};

// Builds one table entry from a member name and its element type, so offset and size always come
// from the same member.
#define TQ_MODEL_ARRAY(field, type, copy, free_fn)                            \
    {                                                                         \
        offsetof(tq_timeline_track_model, field), sizeof(type), copy, free_fn \
    }

// Set-up order of the arrays; the scripts table is set up between markers and channels.
const array_setup MODEL_ARRAYS_BEFORE_SCRIPTS[] = {
    TQ_MODEL_ARRAY(tempi, tq_timeline_track_object, tq_timeline_track_object_copy_, tq_timeline_track_object_deinit_),
    TQ_MODEL_ARRAY(time_signatures, tq_timeline_track_object, tq_timeline_track_object_copy_,
                   tq_timeline_track_object_deinit_),
    TQ_MODEL_ARRAY(roots, tq_timeline_track_object, tq_timeline_track_object_copy_, tq_timeline_track_object_deinit_),
    TQ_MODEL_ARRAY(scales, tq_timeline_track_object, tq_timeline_track_object_copy_, tq_timeline_track_object_deinit_),
    TQ_MODEL_ARRAY(tunings, tq_timeline_track_object, tq_timeline_track_object_copy_, tq_timeline_track_object_deinit_),
    TQ_MODEL_ARRAY(performers, tq_timeline_track_performer, tq_timeline_track_performer_copy_,
                   tq_timeline_track_performer_deinit_),
    TQ_MODEL_ARRAY(sequences, tq_timeline_track_sequence, tq_timeline_track_sequence_copy_,
                   tq_timeline_track_sequence_deinit_),
    TQ_MODEL_ARRAY(controls, tq_timeline_track_control, tq_timeline_track_control_copy_,
                   tq_timeline_track_control_deinit_),
    TQ_MODEL_ARRAY(media, tq_timeline_track_media_item, tq_timeline_track_media_item_copy_,
                   tq_timeline_track_media_item_deinit_),
    TQ_MODEL_ARRAY(markers, tq_timeline_track_marker, tq_timeline_track_marker_copy_, tq_timeline_track_marker_deinit_),
};

// The second group: channels, aux channels, instrumentation, bars, beats in bars, chords, states
// and snapshots.
const array_setup MODEL_ARRAYS_AFTER_SCRIPTS[] = {
    TQ_MODEL_ARRAY(channels, tq_timeline_track_audio_channel, tq_timeline_track_audio_channel_array_copy_,
                   tq_timeline_track_audio_channel_array_deinit_),
    TQ_MODEL_ARRAY(aux_channels, tq_timeline_track_audio_channel, tq_timeline_track_audio_channel_array_copy_,
                   tq_timeline_track_audio_channel_array_deinit_),
    TQ_MODEL_ARRAY(instrumentation, tq_timeline_track_instrumentation, tq_timeline_track_instrumentation_array_copy_,
                   tq_timeline_track_instrumentation_array_deinit_),
    TQ_MODEL_ARRAY(bars, tq_timeline_track_object, tq_timeline_track_object_copy_, tq_timeline_track_object_deinit_),
    TQ_MODEL_ARRAY(beats_in_bars, tq_timeline_track_object, tq_timeline_track_object_copy_,
                   tq_timeline_track_object_deinit_),
    TQ_MODEL_ARRAY(chords, tq_timeline_track_object, tq_timeline_track_object_copy_, tq_timeline_track_object_deinit_),
    TQ_MODEL_ARRAY(states, tq_timeline_track_state, tq_timeline_track_state_array_copy_,
                   tq_timeline_track_state_array_deinit_),
    TQ_MODEL_ARRAY(snapshots, tq_timeline_track_snapshot, tq_timeline_track_snapshot_copy_,
                   tq_timeline_track_snapshot_deinit_),
};

#undef TQ_MODEL_ARRAY

// Adds the stored offset to the model's address to reach the array member. For example, an entry
// built from tempi yields &model->tempi.
tq_timeline_array *model_array(tq_timeline_track_model *model, const array_setup &setup)
{
    return (tq_timeline_array *)((char *)model + setup.offset);
}

} // namespace

// Tears down every owned part of the model: the arrays in setup order with the scripts table
// between the two groups, then the title and artists text, the parsed document, the raw text, and
// the sequence-id and performer-row indexes. Each pointer and count is reset afterwards. A null
// model is ignored.
void tq_timeline_track_model_deinit(tq_timeline_track_model *model)
{
    if (!model)
        return;
    // Every array of a zeroed or initialised model is safe to release.
    for (const array_setup &setup : MODEL_ARRAYS_BEFORE_SCRIPTS)
        tq_timeline_array_deinit(model_array(model, setup), 0);
    tq_timeline_table_deinit(&model->scripts, 0);
    for (const array_setup &setup : MODEL_ARRAYS_AFTER_SCRIPTS)
        tq_timeline_array_deinit(model_array(model, setup), 0);
    free(model->title);
    free(model->artists);
    model->title = nullptr;
    model->artists = nullptr;
    // cJSON_Delete accepts nullptr, so a model whose document was never parsed or already dropped
    // passes through.
    cJSON_Delete(model->json);
    model->json = nullptr;
    free(model->text);
    model->text = nullptr;
    model->text_length = 0;
    tq_timeline_strtable_deinit(&model->sequence_ids);
    // With the index counts at zero, sequence and row lookups fall back to linear scans.
    model->indexed_sequences = 0;
    free(model->performer_rows);
    model->performer_rows = nullptr;
    model->indexed_performers = 0;
    // Like indexed_performers, this must be zero so a fresh index is built before
    // tq_timeline_track_model_first_row trusts performer_rows again.
    model->indexed_rows = 0;
}

// The record is larger than the allocator's small blocks: taken from it, it would be a
// load's first large request, and the allocator answers one by first gathering every small
// block freed since (the last load's whole document tree, thousands of them) into large
// ones, which the parse that follows then cuts up again, block by block. On pages of its own
// it leaves that tree for the parse to take back as it is.
tq_timeline_track_model *tq_timeline_track_model_new(int *status)
{
    auto *model = static_cast<tq_timeline_track_model *>(tq_timeline_pages_map(sizeof(tq_timeline_track_model)));
    // r is out-of-memory when the mapping fails; otherwise it is init's result, which is 0 or a
    // negative code.
    int r = model ? tq_timeline_track_model_init(model) : TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    if (r < 0) {
        // If init fails, the mapped pages are given back and the caller receives nullptr.
        tq_timeline_pages_unmap(model, sizeof(tq_timeline_track_model));
        model = nullptr;
    }
    // status is optional. When given, it receives 0 on success or the negative code.
    if (status)
        *status = r < 0 ? r : 0;
    return model;
}

// Pairs only with tq_timeline_track_model_new, because the record is returned to the page mapper
// rather than to free(). A null model is ignored.
void tq_timeline_track_model_free(tq_timeline_track_model *model)
{
    if (!model)
        return;
    tq_timeline_track_model_deinit(model);
    tq_timeline_pages_unmap(model, sizeof(tq_timeline_track_model));
}

// Frees only the parsed document and keeps the raw text, so tq_timeline_track_model_document can
// parse it again later.
void tq_timeline_track_model_drop_document(tq_timeline_track_model *model)
{
    if (!model)
        return;
    cJSON_Delete(model->json);
    model->json = nullptr;
}

// Empties the item lists of MIDI note sequences and the plugin list of every channel and aux
// channel by setting their lengths to 0. The sequences and channels themselves, with their other
// fields, stay in place.
void tq_timeline_track_model_drop_built(tq_timeline_track_model *model)
{
    if (!model)
        return;
    const int n = tq_timeline_array_get_length(&model->sequences);
    for (int k = 0; k < n; ++k) {
        auto *seq = static_cast<tq_timeline_track_sequence *>(tq_timeline_array_get_ptr(&model->sequences, k));
        if (seq->type == TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE)
            tq_timeline_array_set_length(&seq->items, 0, 0);
    }
    // The same trim runs over both channel arrays.
    for (tq_timeline_array *list : {&model->channels, &model->aux_channels}) {
        const int c = tq_timeline_array_get_length(list);
        for (int k = 0; k < c; ++k)
            tq_timeline_array_set_length(
                &static_cast<tq_timeline_track_audio_channel *>(tq_timeline_array_get_ptr(list, k))->plugins, 0, 0);
    }
}

// Parses lazily. When there is no parsed document but raw text exists, the text is parsed and
// kept. A failed parse leaves json null, so this returns nullptr, and the next call tries again.
const cJSON *tq_timeline_track_model_document(tq_timeline_track_model *model)
{
    if (!model)
        return nullptr;
    if (!model->json && model->text)
        model->json = cJSON_ParseWithLength(model->text, model->text_length);
    return model->json;
}

// Sets up the model in a fixed order: the arrays before the scripts table, the scripts table, then
// the remaining arrays. The first failure stops setup, and its code is returned.
int tq_timeline_track_model_init(tq_timeline_track_model *model)
{
    memset(model, 0, sizeof(*model));
    int rc = 0;
    for (const array_setup &setup : MODEL_ARRAYS_BEFORE_SCRIPTS) {
        rc = tq_timeline_array_init(model_array(model, setup), setup.element_size, setup.copy, setup.free_fn, nullptr);
        if (rc < 0)
            break;
    }
    if (rc >= 0) {
        // The scripts table gets zero bucket settings along with the script copy and deinit hooks,
        // so its entries own their data bytes.
        tq_timeline_table_cfg cfg = TQ_TIMELINE_TALBE_CFG_DEFAULTS;
        cfg.initial_buckets = 0;
        cfg.max_buckets = 0;
        cfg.load_percent = 0;
        cfg.copy = tq_timeline_track_script_copy_;
        cfg.free = tq_timeline_track_script_deinit_;
        rc = tq_timeline_table_init(&model->scripts, sizeof(tq_timeline_track_script), &cfg);
    }
    if (rc >= 0) {
        for (const array_setup &setup : MODEL_ARRAYS_AFTER_SCRIPTS) {
            rc = tq_timeline_array_init(model_array(model, setup), setup.element_size, setup.copy, setup.free_fn,
                                        nullptr);
            if (rc < 0)
                break;
        }
    }
    // The memset at the start left every member that was not reached zeroed, so the deinit
    // releases only what was set up. The model is zeroed again before the error is returned.
    if (rc < 0) {
        tq_timeline_track_model_deinit(model);
        memset(model, 0, sizeof(*model));
        return rc;
    }
    return 0;
}

// Returns the index of the first sequence whose id matches within TQ_TIMELINE_TRACK_ID_SIZE - 1
// bytes, or the not-found code. A null model or null id gives not-found.
int tq_timeline_track_model_find_sequence(const tq_timeline_track_model *model, const char *id)
{
    if (!model || !id)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    const int n = tq_timeline_array_get_length(&model->sequences);
    // The hash index is used only when it was built for the current number of sequences. Adding or
    // removing sequences falls back to the scan. Renaming ids without changing the count requires
    // calling tq_timeline_track_model_index_sequences again.
    if (n > 0 && model->indexed_sequences == n) {
        const int i = tq_timeline_strtable_get(&model->sequence_ids, id, TQ_TIMELINE_TRACK_ID_SIZE - 1);
        return i >= 0 ? i : TQ_TIMELINE_ERR_NOT_FOUND;
    }
    // The scan returns the first match, the same answer the index gives for duplicated ids.
    for (int i = 0; i < n; i++) {
        const tq_timeline_track_sequence *s =
            (const tq_timeline_track_sequence *)tq_timeline_array_get_ptr(&model->sequences, i);
        if (strncmp(s->id, id, TQ_TIMELINE_TRACK_ID_SIZE - 1) == 0)
            return i;
    }
    return TQ_TIMELINE_ERR_NOT_FOUND;
}

// Rebuilds the id index for every sequence. It clears the index, sizes it for all keys, then
// inserts from last to first. On failure the index is left empty, and lookups scan.
int tq_timeline_track_model_index_sequences(tq_timeline_track_model *model)
{
    tq_timeline_strtable_clear(&model->sequence_ids);
    model->indexed_sequences = 0;
    const int n = tq_timeline_array_get_length(&model->sequences);
    int64_t key_bytes = 0;
    for (int i = 0; i < n; i++) {
        const tq_timeline_track_sequence *s =
            (const tq_timeline_track_sequence *)tq_timeline_array_get_ptr(&model->sequences, i);
        // Each key is counted at its bounded length plus one terminator byte. For example, ids "a"
        // and "bc" need 2 + 3 = 5 bytes.
        key_bytes += (int64_t)strnlen(s->id, TQ_TIMELINE_TRACK_ID_SIZE - 1) + 1;
    }
    // A key total that reaches INT32_MAX is passed as 0 instead of being truncated into a wrong
    // byte count.
    int rc = tq_timeline_strtable_reserve(&model->sequence_ids, n, key_bytes < INT32_MAX ? (int)key_bytes : 0);
    // From the last to the first, so that the first sequence of an id has the last word.
    for (int i = n - 1; i >= 0 && rc >= 0; i--) {
        const tq_timeline_track_sequence *s =
            (const tq_timeline_track_sequence *)tq_timeline_array_get_ptr(&model->sequences, i);
        rc = tq_timeline_strtable_set(&model->sequence_ids, s->id, TQ_TIMELINE_TRACK_ID_SIZE - 1, i);
    }
    // On failure the partly filled table is cleared, and indexed_sequences stays 0, so
    // tq_timeline_track_model_find_sequence scans. Out-of-memory is returned whatever the failing
    // code was.
    if (rc < 0) {
        tq_timeline_strtable_clear(&model->sequence_ids);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    // Recording the count marks the index as current for this number of sequences.
    model->indexed_sequences = n;
    return 0;
}

// Builds a performer-to-row table: entry p holds the index of performer p's first instrumentation
// row, or -1 when it has none. The old table is always discarded first.
int tq_timeline_track_model_index_instrumentation(tq_timeline_track_model *model)
{
    free(model->performer_rows);
    model->performer_rows = nullptr;
    model->indexed_performers = 0;
    model->indexed_rows = 0;
    const int performers = tq_timeline_array_get_length(&model->performers);
    const int rows = tq_timeline_array_get_length(&model->instrumentation);
    // With no performers, the table stays null and the counts stay zero, so
    // tq_timeline_track_model_first_row scans.
    if (performers <= 0)
        return 0;
    auto *index = static_cast<int32_t *>(malloc((size_t)performers * sizeof(int32_t)));
    if (!index)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    for (int p = 0; p < performers; ++p)
        index[p] = -1;
    // From the last row to the first, so that a performer's first row has the last word.
    for (int r = rows - 1; r >= 0; --r) {
        const auto *row = static_cast<const tq_timeline_track_instrumentation *>(
            tq_timeline_array_get_ptr(&model->instrumentation, r));
        // Rows naming a negative performer, or one past the performer count, are ignored rather
        // than written outside the table.
        if (row->performer >= 0 && row->performer < performers)
            index[row->performer] = r;
    }
    // Both sizes are stored so tq_timeline_track_model_first_row can detect a table built for
    // other array lengths.
    model->performer_rows = index;
    model->indexed_performers = performers;
    model->indexed_rows = rows;
    return 0;
}

// Returns performer's first instrumentation row, or nullptr. For example, if performer_rows[2] is
// 5, performer 2 gets row 5. A negative performer gives nullptr at once.
const tq_timeline_track_instrumentation *tq_timeline_track_model_first_row(const tq_timeline_track_model *model,
                                                                           int performer)
{
    if (performer < 0)
        return nullptr;
    const tq_timeline_array *rows = &model->instrumentation;
    const int n = tq_timeline_array_get_length(rows);
    // The table is used only if both the row count and the performer count still match when it was
    // built. Otherwise the code falls back to the scan.
    if (model->performer_rows && model->indexed_rows == n &&
        model->indexed_performers == tq_timeline_array_get_length(&model->performers)) {
        // A performer beyond the indexed range, or one marked -1, has no row.
        if (performer >= model->indexed_performers || model->performer_rows[performer] < 0)
            return nullptr;
        return static_cast<const tq_timeline_track_instrumentation *>(
            tq_timeline_array_get_ptr(rows, model->performer_rows[performer]));
    }
    // The scan returns the lowest-index matching row, the same row the table records.
    for (int k = 0; k < n; ++k) {
        const auto *row = static_cast<const tq_timeline_track_instrumentation *>(tq_timeline_array_get_ptr(rows, k));
        if (row->performer == performer)
            return row;
    }
    return nullptr;
}

// The track ends at the latest offset + duration + pre_roll across all sequences, using saturating
// adds. For example, sequences at (0, 960) and (480, 960) with a pre_roll of 96 give max(1056,
// 1536) = 1536.
int64_t tq_timeline_track_model_get_track_duration(const tq_timeline_track_model *model)
{
    int64_t end = 0;
    const int n = tq_timeline_array_get_length(&model->sequences);
    for (int i = 0; i < n; i++) {
        const tq_timeline_track_sequence *s =
            (const tq_timeline_track_sequence *)tq_timeline_array_get_ptr(&model->sequences, i);
        int64_t e = tq_timeline_sat_add_i64(tq_timeline_sat_add_i64(s->offset, s->duration), model->pre_roll);
        if (e > end)
            end = e;
    }
    // The result is at least 1, so a model with no sequences, or with only non-positive ends,
    // reports a duration of 1.
    return end < 1 ? 1 : end;
}
