// Track document reader: the entry points, the top-level keys, the sequences and the
// transport lists. The other sections live in track_reader_performers.cpp and
// track_reader_audio.cpp.
#include "model/track_reader.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/pages.h"
#include "foundation/status.h"
#include "foundation/system.h"
#include "foundation/text.h"
#include "model/track_reader_internal.h"

// ---- transport lists ----

namespace {

// Reads up to max numbers from the children of list; returns how many were read.
int read_numbers(const cJSON *list, double *out, int max)
{
    int n = 0;
    for (const cJSON *c = list ? list->child : nullptr; c && n < max; c = c->next) {
        tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_NUMBER);
        out[n++] = tq_timeline_track_reader_number_(c);
    }
    return n;
}

// The kinds the value of a pair takes, by the entry's type.
unsigned value_kinds(uint32_t type)
{
    switch (type) {
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_SCALE:
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_TUNING:
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_CHORD: return TQ_TRACK_JSON_OBJECT;
    default: return TQ_TRACK_JSON_NUMBER;
    }
}

// A scale written without its octave length: without one, every note written in it would
// play the root. It is the octave of the twelve-tone tuning the written pitches are read in,
// and the line says so.
int32_t default_octave(const cJSON *scale)
{
    constexpr int32_t kOctave = 12;
    if (tq_timeline_track_reader_count_fault_()) {
        tq_timeline_track_reader_line place = {};
        tq_timeline_track_reader_line_place_(&place, scale);
        TQ_TRACK_READER_WARNING("Scale %s has no \"octave_length\": read as %d", place.text, kOctave);
    }
    return kOctave;
}

// A tempo entry whose value is no number plays at the tempo of a track without entries (60
// BPM): read as 0 it would stop the track's clock.
constexpr int64_t kDefaultTempo = 1000000;

// A scale's octave length: written, else (told as a wrong type, or said here when absent)
// twelve.
int32_t octave_of(const cJSON *scale)
{
    const cJSON *octave = tq_timeline_track_reader_member_(scale, "octave_length", TQ_TRACK_JSON_NUMBER);
    if (!octave)
        octave = tq_timeline_track_reader_member_(scale, "pitches_per_octave", TQ_TRACK_JSON_NUMBER);
    if (cJSON_IsNumber(octave))
        return tq_timeline_track_reader_i32_(octave);
    if (octave)
        return 12;
    return cJSON_IsObject(scale) ? default_octave(scale) : 0;
}

void unpack_value(const cJSON *value, tq_timeline_track_object *entry)
{
    switch (entry->type) {
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_TEMPO:
        entry->value = cJSON_IsNumber(value) ? tq_timeline_track_reader_i64_(value) : kDefaultTempo;
        break;
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_BAR:
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_BEAT_IN_BAR: entry->value = tq_timeline_track_reader_i64_(value); break;
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_ROOT: entry->root = tq_timeline_track_reader_f32_(value); break;
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_SCALE: {
        entry->scale.octave_length = octave_of(value);
        const cJSON *notes = tq_timeline_track_reader_member_(value, "tuning_steps", TQ_TRACK_JSON_LIST);
        if (!notes)
            notes = tq_timeline_track_reader_member_(value, "degrees", TQ_TRACK_JSON_LIST);
        entry->scale.length = read_numbers(notes, entry->scale.notes, TQ_TIMELINE_SCALE_MAX_NOTES);
        break;
    }
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_TUNING: {
        int32_t length = tq_timeline_track_reader_i32_at_(value, "length");
        entry->tuning.length = length;
        entry->tuning.octave_ratio = tq_timeline_track_reader_number_at_(value, "octave_ratio");
        int max = length < 0 ? 0 : (length > TQ_TIMELINE_TUNING_MAX_STEPS ? TQ_TIMELINE_TUNING_MAX_STEPS : length);
        read_numbers(tq_timeline_track_reader_member_(value, "semitones", TQ_TRACK_JSON_LIST), entry->tuning.semitones,
                     max);
        break;
    }
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_CHORD:
        entry->chord.root = tq_timeline_track_reader_number_at_(value, "root");
        entry->chord.length = read_numbers(tq_timeline_track_reader_member_(value, "semitones", TQ_TRACK_JSON_LIST),
                                           entry->chord.semitones, TQ_TIMELINE_CHORD_MAX_TONES);
        break;
    default: break;
    }
}

// One entry from its pair and the pair after it (nullptr for the last).
void unpack_entry(const cJSON *pair, const cJSON *next_pair, tq_timeline_track_object *entry, int64_t track_end)
{
    tq_timeline_track_reader_expect_(pair, TQ_TRACK_JSON_ARRAY);
    entry->offset = tq_timeline_track_reader_i64_(tq_timeline_track_reader_element_(pair, 0, TQ_TRACK_JSON_NUMBER));
    int64_t next = -1;
    // The next pair is checked when its own turn comes.
    const cJSON *next_first = next_pair ? cJSON_GetArrayItem(next_pair, 0) : nullptr;
    if (next_first)
        next = cJSON_IsNumber(next_first) ? tq_timeline_double_to_i64(cJSON_GetNumberValue(next_first)) : 0;
    if (next >= 0)
        entry->duration = tq_timeline_sat_sub_i64(next, entry->offset);
    else
        entry->duration = tq_timeline_sat_sub_i64(track_end, entry->offset);
    unpack_value(tq_timeline_track_reader_element_(pair, 1, value_kinds(entry->type)), entry);
}

} // namespace

void tq_timeline_track_object_unpack_helper_(int index, const cJSON *list, tq_timeline_track_object *entry,
                                             const tq_timeline_track_model *model)
{
    const cJSON *pair = list ? cJSON_GetArrayItem(list, index) : nullptr;
    if (!pair)
        return;
    unpack_entry(pair, pair->next, entry, tq_timeline_track_model_get_track_duration(model));
}

int tq_timeline_track_reader_transport_list_(tq_timeline_array *out, const cJSON *list, uint32_t type,
                                             int64_t track_end)
{
    // One pass over the children: each pair's successor is its next sibling, which is what
    // looking up pair i + 1 by position would find.
    for (const cJSON *pair = list ? list->child : nullptr; pair; pair = pair->next) {
        tq_timeline_track_object entry;
        memset(&entry, 0, sizeof(entry));
        entry.type = type;
        unpack_entry(pair, pair->next, &entry, track_end);
        int rc = tq_timeline_array_append(out, 0, 1, &entry);
        if (rc < 0)
            return rc;
    }
    return 0;
}

namespace {

void read_transport_section(tq_timeline_track_model *model, const cJSON *doc, const char *member, const char *label,
                            tq_timeline_array *list, uint32_t type, bool warn_missing)
{
    // A list that is not an array has a message of its own.
    const cJSON *item = tq_timeline_track_reader_member_(doc, member, TQ_TRACK_JSON_ANY);
    if (!item) {
        if (warn_missing)
            TQ_TRACK_READER_WARNING("Could not parse %s: %s", label, tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND));
        return;
    }
    if (!cJSON_IsArray(item)) {
        TQ_TRACK_READER_WARNING("Could not parse %s: %s", label, tq_timeline_string_err(TQ_TIMELINE_ERR_INVALID_VALUE));
        return;
    }
    int rc =
        tq_timeline_track_reader_transport_list_(list, item, type, tq_timeline_track_model_get_track_duration(model));
    if (rc < 0)
        TQ_TRACK_READER_WARNING("Could not parse %s: %s", label, tq_timeline_string_err(rc));
}

// Scans "%d.%d.%d" with the project's integer parser; returns how many numbers were found.
int scan_version(const char *text, int32_t out[3])
{
    const size_t len = strlen(text);
    size_t pos = 0;
    int found = 0;
    for (int k = 0; k < 3; k++) {
        if (k > 0) {
            if (pos >= len || text[pos] != '.')
                break;
            pos++;
        }
        while (pos < len && isspace((unsigned char)text[pos]))
            pos++;
        const size_t rest = len - pos;
        int value = 0;
        int n = tq_timeline_string_to_int(text + pos, rest > UINT32_MAX ? UINT32_MAX : (unsigned)rest, 10, &value);
        if (n <= 0)
            break;
        out[k] = value;
        pos += (size_t)n;
        found++;
    }
    return found;
}

// The artists joined in order, each but the last followed by ";", cut to 1023 bytes.
char *join_artists(const cJSON *artists, int *err)
{
    char joined[1024];
    size_t pos = 0;
    for (const cJSON *c = artists ? artists->child : nullptr; c && pos < sizeof(joined) - 1; c = c->next) {
        tq_timeline_track_reader_expect_(c, TQ_TRACK_JSON_TEXT);
        const char *name = tq_timeline_track_reader_text_(c);
        if (name) {
            size_t n = strlen(name);
            if (n > sizeof(joined) - 1 - pos)
                n = sizeof(joined) - 1 - pos;
            memcpy(joined + pos, name, n);
            pos += n;
        }
        if (c->next && pos < sizeof(joined) - 1)
            joined[pos++] = ';';
    }
    joined[pos] = 0;
    if (pos == 0)
        return nullptr;
    char *copy = (char *)malloc(pos + 1);
    if (!copy) {
        *err = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    memcpy(copy, joined, pos + 1);
    return copy;
}

} // namespace

// ---- top-level keys ----

namespace {

// The pre-roll within the range of the track's "pre_roll" parameter, 0..2^31-1 microbeats:
// starting a track counts back from beat 0 by it, and a value near the 64-bit limits would
// overflow there.
int64_t read_pre_roll(const cJSON *doc)
{
    const cJSON *item = tq_timeline_track_reader_member_(doc, "pre_roll", TQ_TRACK_JSON_NUMBER);
    const int64_t v = tq_timeline_track_reader_i64_(item);
    const int64_t held = v < 0 ? 0 : (v > INT32_MAX ? INT32_MAX : v);
    if (held != v && tq_timeline_track_reader_count_fault_())
        TQ_TRACK_READER_WARNING("pre_roll %g is outside 0..%d microbeats: read as %lld", cJSON_GetNumberValue(item),
                                INT32_MAX, (long long)held);
    return held;
}

} // namespace

void tq_timeline_parse_meta_(tq_timeline_track_model *model, const cJSON *doc)
{
    tq_timeline_track_reader_copy_text_at_(model->id, sizeof(model->id), doc, "id");
    tq_timeline_track_reader_copy_text_at_(model->name, sizeof(model->name), doc, "name");
    model->pre_roll = read_pre_roll(doc);
    tq_timeline_track_reader_copy_text_at_(model->process_script, sizeof(model->process_script), doc, "process_script");

    const char *version = tq_timeline_track_reader_text_at_(doc, "format_version");
    if (version) {
        tq_timeline_string_copy(model->format_version, version, sizeof(model->format_version));
        int32_t numbers[3] = {0, 0, 0};
        int found = scan_version(version, numbers);
        model->format_major = numbers[0];
        model->format_minor = numbers[1];
        model->format_patch = numbers[2];
        if (found < 3)
            TQ_LOG_ERROR("Wrong format version! (%s)", version);
    }

    const cJSON *meta = tq_timeline_track_reader_member_(doc, "metadata", TQ_TRACK_JSON_OBJECT);
    if (meta) {
        int err = 0;
        free(model->title);
        model->title = tq_timeline_track_reader_dup_text_at_(meta, "title", &err);
        free(model->artists);
        model->artists = join_artists(tq_timeline_track_reader_member_(meta, "artists", TQ_TRACK_JSON_LIST), &err);
    }
}

// ---- sequences ----

namespace {

uint32_t sequence_type_of(const cJSON *item)
{
    const char *type = tq_timeline_track_reader_text_(item);
    if (!type)
        return TQ_TIMELINE_SEQUENCE_TYPE_UNKNOWN;
    if (strcmp(type, "midi_note") == 0)
        return TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE;
    if (strcmp(type, "audio_source") == 0)
        return TQ_TIMELINE_SEQUENCE_TYPE_AUDIO_SOURCE;
    return TQ_TIMELINE_SEQUENCE_TYPE_UNKNOWN;
}

int8_t optional_i8(const cJSON *item)
{
    return tq_timeline_track_reader_is_number_(item) ? tq_timeline_track_reader_i8_(item) : 0;
}

// A note's key or velocity is stored in 8 bits: a value outside 0..127 comes out as another
// note, or as one no sink plays (a key or velocity below 0). Said once, as it is read.
void check_note_value(const tq_timeline_track_sequence *seq, int index, const char *what, const cJSON *value,
                      int8_t stored)
{
    if (!tq_timeline_track_reader_is_number_(value))
        return;
    const double v = value->valuedouble;
    if (v >= 0.0 && v < 128.0)
        return;
    if (!tq_timeline_track_reader_count_fault_())
        return;
    if (stored >= 0)
        TQ_TRACK_READER_WARNING("Sequence \"%s\" item %d: %s %g is outside 0..127 and plays as %d",
                                tq_timeline_track_reader_quote_(seq->id).text, index, what, v, (int)stored);
    else
        TQ_TRACK_READER_WARNING("Sequence \"%s\" item %d: %s %g is outside 0..127; the note does not play",
                                tq_timeline_track_reader_quote_(seq->id).text, index, what, v);
}

// The members of a sequence item, found together (see read_items).
enum item_member {
    kType,
    kOffset,
    kDuration,
    kPitch,
    kVelocity,
    kRoot,
    kChord,
    kScale,
    kChannel,
    kId,
    kVolume,
    kNumItemMembers
};
const char *const kItemNames[kNumItemMembers] = {"type",  "offset", "duration", "pitch", "velocity", "root",
                                                 "chord", "scale",  "channel",  "id",    "volume"};
const unsigned kItemKinds[kNumItemMembers] = {TQ_TRACK_JSON_TEXT,   TQ_TRACK_JSON_NUMBER, TQ_TRACK_JSON_NUMBER,
                                              TQ_TRACK_JSON_NUMBER, TQ_TRACK_JSON_NUMBER, TQ_TRACK_JSON_NUMBER,
                                              TQ_TRACK_JSON_NUMBER, TQ_TRACK_JSON_TEXT,   TQ_TRACK_JSON_NUMBER,
                                              TQ_TRACK_JSON_TEXT,   TQ_TRACK_JSON_NUMBER};

// Reads the items of one sequence into its list; 0 or a negative status. A document holds
// items by the thousand: each item's members are found in one walk over them, and only
// those its type reads are checked, in the order they are read.
int read_items(tq_timeline_track_sequence *seq, const cJSON *items)
{
    int index = -1;
    for (const cJSON *el = items ? items->child : nullptr; el; el = el->next) {
        ++index;
        const cJSON *found[kNumItemMembers];
        tq_timeline_track_reader_members_(el, kNumItemMembers, kItemNames, found);
        const auto m = [&found](item_member k) {
            if (found[k])
                tq_timeline_track_reader_expect_(found[k], kItemKinds[k]);
            return found[k];
        };
        const cJSON *type = m(kType);
        if (!type)
            continue;
        tq_timeline_track_sequence_item item;
        memset(&item, 0, sizeof(item));
        item.type = sequence_type_of(type);
        item.offset = tq_timeline_track_reader_i64_(m(kOffset));
        item.duration = tq_timeline_track_reader_i64_(m(kDuration));
        int err = 0;
        if (item.type == TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE) {
            const cJSON *pitch = m(kPitch);
            const cJSON *velocity = m(kVelocity);
            item.pitch = optional_i8(pitch);
            item.velocity = tq_timeline_track_reader_i8_(velocity);
            check_note_value(seq, index, "pitch", pitch, item.pitch);
            check_note_value(seq, index, "velocity", velocity, item.velocity);
            item.root = optional_i8(m(kRoot));
            item.chord = optional_i8(m(kChord));
            const char *scale = tq_timeline_track_reader_text_(m(kScale));
            item.scale = (int8_t)(scale ? tq_timeline_find_scale_name(scale) : -1);
            item.channel = tq_timeline_track_reader_i8_(m(kChannel));
        } else if (item.type == TQ_TIMELINE_SEQUENCE_TYPE_AUDIO_SOURCE) {
            item.id = tq_timeline_track_reader_dup_text_(m(kId), &err);
            item.volume = tq_timeline_track_reader_f32_(m(kVolume));
        }
        // The item's text moves into the list as it stands.
        int rc = err < 0 ? err : tq_timeline_array_append(&seq->items, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &item);
        if (rc < 0) {
            tq_timeline_track_sequence_item_deinit_(&item, nullptr);
            return rc;
        }
    }
    return 0;
}

void raise_durations(tq_timeline_array *list, int64_t duration)
{
    const int n = tq_timeline_array_get_length(list);
    for (int i = 0; i < n; i++) {
        tq_timeline_track_object *entry = (tq_timeline_track_object *)tq_timeline_array_get_ptr(list, i);
        if (entry->duration < duration)
            entry->duration = duration;
    }
}

} // namespace

void tq_timeline_parse_sequences_(tq_timeline_track_model *model, const cJSON *doc)
{
    const cJSON *list = tq_timeline_track_reader_member_(doc, "sequences", TQ_TRACK_JSON_LIST);
    if (!list) {
        TQ_TRACK_READER_WARNING("Could not parse sequences: %s", tq_timeline_string_err(TQ_TIMELINE_ERR_NOT_FOUND));
        return;
    }
    for (const cJSON *el = list->child; el; el = el->next) {
        tq_timeline_track_sequence seq;
        int rc = tq_timeline_track_sequence_init_(&seq);
        if (rc >= 0) {
            tq_timeline_track_reader_copy_text_at_(seq.id, sizeof(seq.id), el, "id");
            seq.type = sequence_type_of(tq_timeline_track_reader_member_(el, "type", TQ_TRACK_JSON_TEXT));
            seq.offset = tq_timeline_track_reader_i64_at_(el, "offset");
            seq.duration = tq_timeline_track_reader_i64_at_(el, "duration");
            seq.pickup = tq_timeline_track_reader_i64_at_(el, "pickup");
            seq.loop = tq_timeline_track_reader_flag_at_(el, "loop") ? 1 : 0;
            rc = read_items(&seq, tq_timeline_track_reader_member_(el, "items", TQ_TRACK_JSON_LIST));
        }
        const cJSON *data = rc >= 0 && seq.type == TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE
                                ? tq_timeline_track_reader_member_(el, "data", TQ_TRACK_JSON_OBJECT)
                                : nullptr;
        if (data) {
            // The sequence's own lists end where the sequences read so far end.
            const int64_t end = tq_timeline_track_model_get_track_duration(model);
            rc = tq_timeline_track_reader_transport_list_(
                &seq.roots, tq_timeline_track_reader_member_(data, "root", TQ_TRACK_JSON_LIST),
                TQ_TIMELINE_TRACK_OBJECT_TYPE_ROOT, end);
            if (rc >= 0)
                rc = tq_timeline_track_reader_transport_list_(
                    &seq.scales, tq_timeline_track_reader_member_(data, "scale", TQ_TRACK_JSON_LIST),
                    TQ_TIMELINE_TRACK_OBJECT_TYPE_SCALE, end);
            raise_durations(&seq.roots, seq.duration);
            raise_durations(&seq.scales, seq.duration);
        }
        // The model takes the record as it stands: its lists are already its own.
        if (rc >= 0)
            rc = tq_timeline_array_append(&model->sequences, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &seq);
        if (rc < 0) {
            tq_timeline_track_sequence_deinit_(&seq, nullptr);
            TQ_TRACK_READER_WARNING("Could not parse sequences: %s", tq_timeline_string_err(rc));
            return;
        }
    }
}

// ---- transport ----

void tq_timeline_parse_transport_(tq_timeline_track_model *model, const cJSON *doc)
{
    read_transport_section(model, doc, "tempi", "tempi", &model->tempi, TQ_TIMELINE_TRACK_OBJECT_TYPE_TEMPO, true);
    read_transport_section(model, doc, "roots", "roots", &model->roots, TQ_TIMELINE_TRACK_OBJECT_TYPE_ROOT, true);
    read_transport_section(model, doc, "scales", "scales", &model->scales, TQ_TIMELINE_TRACK_OBJECT_TYPE_SCALE, true);
    read_transport_section(model, doc, "chords", "chords", &model->chords, TQ_TIMELINE_TRACK_OBJECT_TYPE_CHORD, false);
    read_transport_section(model, doc, "tunings", "tunings", &model->tunings, TQ_TIMELINE_TRACK_OBJECT_TYPE_TUNING,
                           true);
}

void tq_timeline_parse_bars_(tq_timeline_track_model *model, const cJSON *doc)
{
    read_transport_section(model, doc, "bars", "bars", &model->bars, TQ_TIMELINE_TRACK_OBJECT_TYPE_BAR, false);
    read_transport_section(model, doc, "beats_in_bars", "beats in bars", &model->beats_in_bars,
                           TQ_TIMELINE_TRACK_OBJECT_TYPE_BEAT_IN_BAR, false);
}

// ---- entry points ----

namespace {

// Characters of the document quoted on either side of a syntax error.
constexpr size_t kSyntaxContext = 30;

// Where parsing stopped, for a host author: "line 3, column 14, near '...'", the excerpt cut
// to the stopping line so that the log line stays short whatever the document holds.
void describe_syntax_error(const char *text, const char *stop, tq_timeline_track_reader_line *out)
{
    const size_t length = strlen(text);
    size_t pos = stop && stop >= text && stop <= text + length ? (size_t)(stop - text) : length;
    size_t first = 0;
    while (first < length && isspace((unsigned char)text[first]))
        first++;
    if (first == length) {
        tq_timeline_track_reader_line_add_(out, "the document is empty");
        return;
    }
    // A document that stops before its values are closed: point after its last character
    // rather than at the blank end.
    bool early_end = true;
    for (size_t i = pos; i < length && early_end; i++)
        early_end = isspace((unsigned char)text[i]);
    if (early_end)
        while (pos > 0 && isspace((unsigned char)text[pos - 1]))
            pos--;
    int line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < pos; i++) {
        if (text[i] == '\n') {
            line++;
            line_start = i + 1;
        }
    }
    // Columns count characters, not the bytes of their UTF-8 sequences.
    int column = 1;
    for (size_t i = line_start; i < pos; i++)
        column += ((unsigned char)text[i] & 0xc0) != 0x80;
    size_t line_end = pos;
    while (line_end < length && text[line_end] != '\n' && text[line_end] != '\r')
        line_end++;
    size_t from = pos - line_start > kSyntaxContext ? pos - kSyntaxContext : line_start;
    while (from > line_start && ((unsigned char)text[from] & 0xc0) == 0x80)
        from--;
    char head[64];
    snprintf(head, sizeof head, "line %d, column %d, near '%s", line, column, from > line_start ? "..." : "");
    tq_timeline_track_reader_line_add_(out, head);
    const size_t until = line_end - pos > kSyntaxContext ? pos + kSyntaxContext : line_end;
    tq_timeline_track_reader_line_excerpt_(out, text + from, line_end - from, until - from);
    tq_timeline_track_reader_line_add_(out, early_end ? "' (the document ends early)" : "'");
}

} // namespace

namespace {

// The model's lists are done growing: their spare room goes back before the tree is
// released, so that what the loaded track keeps lies in fewer pages.
void fit_arrays(tq_timeline_track_model *model)
{
    for (tq_timeline_array *a : {&model->performers, &model->sequences, &model->channels, &model->aux_channels,
                                 &model->instrumentation, &model->markers, &model->media, &model->controls})
        tq_timeline_array_fit(a);
    const int n = tq_timeline_array_get_length(&model->sequences);
    for (int k = 0; k < n; ++k)
        tq_timeline_array_fit(
            &static_cast<tq_timeline_track_sequence *>(tq_timeline_array_get_ptr(&model->sequences, k))->items);
}

} // namespace

int tq_timeline_track_model_parse_(tq_timeline_track_model *model, const char *text)
{
    if (!model)
        return TQ_TIMELINE_ERR_INVALID_VALUE;
    // The parse end comes back through the call rather than cJSON's global error pointer,
    // which another thread's parse may overwrite.
    const char *stop = nullptr;
    cJSON *doc = text ? cJSON_ParseWithOpts(text, &stop, 0) : nullptr;
    if (!doc) {
        tq_timeline_track_reader_line where = {};
        if (text)
            describe_syntax_error(text, stop, &where);
        TQ_LOG_ERROR("Error parsing json: %s", text ? where.text : "(unknown)");
        return TQ_TIMELINE_ERR_SERIALIZER;
    }
    tq_timeline_track_reader_begin_(doc);
    tq_timeline_track_reader_expect_(doc, TQ_TRACK_JSON_OBJECT);
    tq_timeline_parse_meta_(model, doc);
    tq_timeline_parse_sequences_(model, doc);
    tq_timeline_parse_transport_(model, doc);
    tq_timeline_parse_performers_(model, doc);
    tq_timeline_parse_controls_(model, doc);
    tq_timeline_parse_media_(model, doc);
    tq_timeline_parse_markers_(model, doc);
    tq_timeline_parse_scripts_(model, doc);
    tq_timeline_parse_audio_(model, doc);
    tq_timeline_parse_instrumentation_(model, doc);
    tq_timeline_parse_bars_(model, doc);
    tq_timeline_parse_states_(model, doc);
    tq_timeline_parse_snapshots_(model, doc);
    tq_timeline_check_references_(model);
    tq_timeline_track_reader_end_();
    // Without the index (memory ran out) every lookup searches the rows instead.
    tq_timeline_track_model_index_instrumentation(model);
    fit_arrays(model);
    // What follows the document's JSON is no part of it: the kept text ends there.
    const size_t length = stop && stop >= text ? (size_t)(stop - text) : strlen(text);
    char *kept = static_cast<char *>(malloc(length + 1));
    if (!kept) {
        cJSON_Delete(doc);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    tq_timeline_pages_bring_in_block(kept, length + 1);
    memcpy(kept, text, length);
    kept[length] = '\0';
    // The tree stays as the document until the owner drops it (a load, once its track is
    // built): a tree released before then would leave its thousands of blocks for the
    // allocator to gather at the next large request, where the next document's parse can
    // take them back one by one instead.
    cJSON_Delete(model->json);
    model->json = doc;
    free(model->text);
    model->text = kept;
    model->text_length = length;
    return 0;
}

int tq_timeline_track_model_read_string(tq_timeline_track_model *model, const char *text)
{
    return tq_timeline_track_model_parse_(model, text);
}

int tq_timeline_track_model_read_file(tq_timeline_track_model *model, const char *path)
{
    void *bytes = nullptr;
    int64_t size = path ? tq_timeline_read_file(path, &bytes, true) : (int64_t)TQ_TIMELINE_ERR_NOT_FOUND;
    if (size < 0) {
        int status = (int)size;
        TQ_LOG_ERROR("Error reading file: %s (%d)", tq_timeline_string_err(status), status);
        return status;
    }
    int rc = tq_timeline_track_model_parse_(model, bytes ? (const char *)bytes : "");
    free(bytes);
    return rc;
}

int tq_timeline_track_model_read_stream(tq_timeline_track_model *model, FILE *stream)
{
    void *bytes = nullptr;
    int64_t size = stream ? tq_timeline_read_stream(stream, &bytes, true) : (int64_t)TQ_TIMELINE_ERR_INVALID_IO;
    if (size < 0) {
        int status = (int)size;
        TQ_LOG_ERROR("Error reading file stream: %s (%d)", tq_timeline_string_err(status), status);
        return status;
    }
    int rc = tq_timeline_track_model_parse_(model, bytes ? (const char *)bytes : "");
    free(bytes);
    return rc;
}
