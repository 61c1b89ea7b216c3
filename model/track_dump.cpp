// Debug dumps of the track model.
#include "model/track_dump.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

// Each table is indexed directly by the numeric value of a type field, so entry i names value i.
const char *const OBJECT_TYPE_NAMES[] = {"unknown", "tempo", "root", "scale", "tuning", "bar", "beat_in_bar", "chord"};
const char *const PERFORMER_TYPE_NAMES[] = {"sequence", "stinger", "instrument"};
const char *const BLOCK_TYPE_NAMES[] = {"unknown", "tq_core", "audio", "note", "script"};
const char *const SEQUENCE_TYPE_NAMES[] = {"unknown", "midi_note", "audio_source"};
const char *const MARKER_TYPE_NAMES[] = {"unknown", "jump", "script"};

// N is taken from the table itself, so the bound follows the table's size. A negative value
// converted to uint32_t becomes large and also yields "".
template <size_t N>
const char *name_of(const char *const (&table)[N], uint32_t value)
{
    return value < N ? table[value] : "";
}

// Lets nullable strings go to "%s", which must not receive a null pointer.
const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

// Starts a line at the given indent level and writes the formatted text.
__attribute__((format(printf, 3, 4))) void line(FILE *stream, int indent, const char *fmt, ...)
{
    // "%*c" pads one blank to a width of indent * 2, so indent 3 writes six blanks. An indent of 0
    // or less writes nothing.
    if (indent > 0)
        fprintf(stream, "%*c", indent * 2, ' ');
    // The format attribute on this function lets the compiler check each call's arguments against
    // fmt before they are forwarded to vfprintf.
    va_list args;
    va_start(args, fmt);
    vfprintf(stream, fmt, args);
    va_end(args);
}

// Writes no indent and no newline, because callers place it between opening and closing tags on
// the same line. A count of 0 or less writes nothing.
void values_line(FILE *stream, const double *values, int count)
{
    for (int i = 0; i < count; i++)
        fprintf(stream, i ? " %f" : "%f", values[i]);
}

// The cast is unchecked, so T must be the element type the array actually holds.
template <typename T>
const T *element(const tq_timeline_array *arr, int i)
{
    return (const T *)tq_timeline_array_get_ptr(arr, i);
}

// Every list passed here must hold track objects. Each object is dumped one level deeper than the
// tag that carries the length.
void object_list(FILE *stream, int indent, const char *tag, const tq_timeline_array *list)
{
    const int n = tq_timeline_array_get_length(list);
    line(stream, indent, "<%s length=%d>\n", tag, n);
    for (int i = 0; i < n; i++)
        tq_timeline_track_object_debug_dump(element<tq_timeline_track_object>(list, i), stream, indent + 1);
    line(stream, indent, "</%s>\n", tag);
}

// Shared by the transport dump (indent 0) and the model dump (indent + 2), so both print the same
// five lists in the same order.
void transport(const tq_timeline_track_model *model, FILE *stream, int indent)
{
    object_list(stream, indent, "tempi", &model->tempi);
    object_list(stream, indent, "time_signatures", &model->time_signatures);
    object_list(stream, indent, "roots", &model->roots);
    object_list(stream, indent, "scales", &model->scales);
    object_list(stream, indent, "tunings", &model->tunings);
}

void block_dump(const tq_timeline_track_performer_block *block, FILE *stream, int indent)
{
    line(stream, indent, "<block type=\"%s\">\n", name_of(BLOCK_TYPE_NAMES, block->type));
    const int n = tq_timeline_array_get_length(&block->params);
    line(stream, indent + 1, "<params length=%d>\n", n);
    for (int i = 0; i < n; i++) {
        const auto *p = element<tq_timeline_track_performer_block_param>(&block->params, i);
        // The name and interpolation strings may be null and print as empty.
        line(stream, indent + 2, "<param name=\"%s\" interpolation=\"%s\" min=%f max=%f enabled=%s />\n",
             text_or_empty(p->name), text_or_empty(p->interpolation), p->min, p->max, p->enabled ? "true" : "false");
    }
    line(stream, indent + 1, "</params>\n");
    // Only tq_core blocks print a config section. Other block types show just their params.
    if (block->type == TQ_TIMELINE_BLOCK_TYPE_TQ_CORE) {
        line(stream, indent + 1, "<config>\n");
        line(stream, indent + 2, "<num_instruments=%d />\n", block->num_instruments);
        line(stream, indent + 2, "<num_cursors=%d />\n", block->num_cursors);
        // This line ends without a newline. The mappings are appended to it and the "] />" at the
        // end closes it.
        line(stream, indent + 2, "<instrument_cursor_mappings=[");
        // Clamped to 0..TQ_TIMELINE_TRACK_MAX_MAPPINGS so the loop never reads past the mappings
        // array; a count of -1 prints "[]".
        const int m = block->num_mappings < 0                                ? 0
                      : block->num_mappings > TQ_TIMELINE_TRACK_MAX_MAPPINGS ? TQ_TIMELINE_TRACK_MAX_MAPPINGS
                                                                             : block->num_mappings;
        for (int i = 0; i < m; i++)
            fprintf(stream, i ? " [%d, %d]" : "[%d, %d]", block->instrument_cursor_mappings[i][0],
                    block->instrument_cursor_mappings[i][1]);
        fprintf(stream, "] />\n");
        line(stream, indent + 1, "</config>\n");
    }
    line(stream, indent, "</block>\n");
}

void performer_dump(const tq_timeline_track_performer *p, FILE *stream, int indent)
{
    line(stream, indent, "<performer\n");
    // Attributes are indented two levels, deeper than the children at one level, so they stand
    // apart from the body.
    line(stream, indent + 2, "id=\"%s\"\n", p->id);
    line(stream, indent + 2, "name=\"%s\"\n", p->name);
    line(stream, indent + 2, "type=\"%s\">\n", name_of(PERFORMER_TYPE_NAMES, p->type));
    line(stream, indent + 1, "<sequences>\n");
    for (int i = 0; i < tq_timeline_array_get_length(&p->sequences); i++)
        line(stream, indent + 2, "\"%s\"\n", text_or_empty(*element<char *>(&p->sequences, i)));
    line(stream, indent + 1, "</sequences>\n");
    const int n = tq_timeline_array_get_length(&p->graph);
    line(stream, indent + 1, "<graph length=%d>\n", n);
    for (int i = 0; i < n; i++)
        block_dump(element<tq_timeline_track_performer_block>(&p->graph, i), stream, indent + 2);
    line(stream, indent + 1, "</graph>\n");
    line(stream, indent, "</performer>\n");
}

void sequence_dump(const tq_timeline_track_sequence *s, FILE *stream, int indent)
{
    line(stream, indent, "<sequence\n");
    line(stream, indent + 2, "id=\"%s\"\n", s->id);
    line(stream, indent + 2, "type=\"%s\"\n", name_of(SEQUENCE_TYPE_NAMES, s->type));
    line(stream, indent + 2, "offset=%" PRId64 "\n", s->offset);
    line(stream, indent + 2, "duration=%" PRId64 "\n", s->duration);
    line(stream, indent + 2, "loop=%s>\n", s->loop ? "true" : "false");
    const int n = tq_timeline_array_get_length(&s->items);
    line(stream, indent + 1, "<items length=%d>\n", n);
    // The items length counts every item, but only MIDI-note items get a body. The printed length
    // can therefore exceed the number of entries shown.
    for (int i = 0; i < n; i++) {
        const auto *item = element<tq_timeline_track_sequence_item>(&s->items, i);
        if (item->type != TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE)
            continue;
        line(stream, indent + 2, "<midi_note offset=%" PRId64 " duration=%" PRId64 ">\n", item->offset, item->duration);
        line(stream, indent + 3, "<pitch=%d />\n", item->pitch);
        line(stream, indent + 3, "<velocity=%d />\n", item->velocity);
        line(stream, indent + 3, "<channel=%d />\n", item->channel);
        line(stream, indent + 2, "</midi_note>\n");
    }
    line(stream, indent + 1, "</items>\n");
    // Only MIDI-note sequences print their roots and scales. These lists carry no length
    // attribute, unlike the ones from object_list.
    if (s->type == TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE) {
        line(stream, indent + 1, "<data>\n");
        line(stream, indent + 2, "<roots>\n");
        for (int i = 0; i < tq_timeline_array_get_length(&s->roots); i++)
            tq_timeline_track_object_debug_dump(element<tq_timeline_track_object>(&s->roots, i), stream, indent + 3);
        line(stream, indent + 2, "</roots>\n");
        line(stream, indent + 2, "<scales>\n");
        for (int i = 0; i < tq_timeline_array_get_length(&s->scales); i++)
            tq_timeline_track_object_debug_dump(element<tq_timeline_track_object>(&s->scales, i), stream, indent + 3);
        line(stream, indent + 2, "</scales>\n");
        line(stream, indent + 1, "</data>\n");
    }
    line(stream, indent, "</sequence>\n");
}

} // namespace

void tq_timeline_darray_debug_dump(const double *values, int count, FILE *stream, int indent)
{
    // A null or empty array prints a single self-closing tag with the count clamped to 0, so a
    // count of -2 shows as 0.
    if (!values || count <= 0) {
        line(stream, indent, "<darray %d/>", count < 0 ? 0 : count);
        return;
    }
    line(stream, indent, "<darray %d>", count);
    values_line(stream, values, count);
    fprintf(stream, "</darray>\n");
}

void tq_timeline_scale_debug_dump(const tq_timeline_scale *scale, FILE *stream, int indent)
{
    // The tag shows the raw length, but the notes are read with the clamped n: a length of 70
    // shows 70 and prints 64 notes.
    const int n = scale->length < 0
                      ? 0
                      : (scale->length > TQ_TIMELINE_SCALE_MAX_NOTES ? TQ_TIMELINE_SCALE_MAX_NOTES : scale->length);
    line(stream, indent, "<scale length=%d octave_length=%d>\n", scale->length, scale->octave_length);
    line(stream, indent + 1, "<notes>");
    values_line(stream, scale->notes, n);
    fprintf(stream, "</notes>\n");
    line(stream, indent, "</scale>\n");
}

void tq_timeline_tuning_debug_dump(const tq_timeline_tuning *tuning, FILE *stream, int indent)
{
    const int n = tuning->length < 0
                      ? 0
                      : (tuning->length > TQ_TIMELINE_TUNING_MAX_STEPS ? TQ_TIMELINE_TUNING_MAX_STEPS : tuning->length);
    // The octave ratio is printed with three decimals.
    line(stream, indent, "<tuning length=%d octave_ratio=%.03f>\n", tuning->length, tuning->octave_ratio);
    line(stream, indent + 1, "<semitones>");
    values_line(stream, tuning->semitones, n);
    fprintf(stream, "</semitones>\n");
    line(stream, indent, "</tuning>\n");
}

void tq_timeline_track_object_debug_dump(const tq_timeline_track_object *entry, FILE *stream, int indent)
{
    // The header goes through name_of, so an unknown type prints an empty name. Only tempo, root,
    // scale and tuning objects get a body; the others print just the header and closing tag.
    line(stream, indent, "<object type=%s offset=%" PRId64 " duration=%" PRId64 ">\n",
         name_of(OBJECT_TYPE_NAMES, entry->type), entry->offset, entry->duration);
    switch (entry->type) {
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_TEMPO: line(stream, indent + 1, "<value=%" PRId64 " />\n", entry->value); break;
    // The root is converted to double for "%f".
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_ROOT: line(stream, indent + 1, "<value=%f />\n", (double)entry->root); break;
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_SCALE: tq_timeline_scale_debug_dump(&entry->scale, stream, indent + 1); break;
    case TQ_TIMELINE_TRACK_OBJECT_TYPE_TUNING: tq_timeline_tuning_debug_dump(&entry->tuning, stream, indent + 1); break;
    default: break;
    }
    line(stream, indent, "</object>\n");
}

void tq_timeline_track_transport_debug_dump(const tq_timeline_track_model *model, FILE *stream)
{
    // Starts at indent 0 with no enclosing transport tag, unlike the full model dump.
    transport(model, stream, 0);
}

void tq_timeline_track_model_debug_dump(const tq_timeline_track_model *model, FILE *stream, int indent)
{
    // The sections follow in a fixed order: transport, performers, sequences, controls, media,
    // markers. n is reused for each section's count.
    line(stream, indent, "<track_model id=\"%s\" format_version=\"%s\">\n", model->id, model->format_version);
    line(stream, indent + 1, "<transport>\n");
    transport(model, stream, indent + 2);
    line(stream, indent + 1, "</transport>\n");

    int n = tq_timeline_array_get_length(&model->performers);
    line(stream, indent + 1, "<performers length=%d>\n", n);
    for (int i = 0; i < n; i++)
        performer_dump(element<tq_timeline_track_performer>(&model->performers, i), stream, indent + 2);
    line(stream, indent + 1, "</performers>\n");

    n = tq_timeline_array_get_length(&model->sequences);
    line(stream, indent + 1, "<sequences length=%d>\n", n);
    for (int i = 0; i < n; i++)
        sequence_dump(element<tq_timeline_track_sequence>(&model->sequences, i), stream, indent + 2);
    line(stream, indent + 1, "</sequences>\n");

    n = tq_timeline_array_get_length(&model->controls);
    line(stream, indent + 1, "<controls length=%d>\n", n);
    for (int i = 0; i < n; i++) {
        const auto *c = element<tq_timeline_track_control>(&model->controls, i);
        line(stream, indent + 2, "<control>\n");
        line(stream, indent + 3, "<name=\"%s\" />\n", text_or_empty(c->name));
        line(stream, indent + 3, "<desc=\"%s\" />\n", text_or_empty(c->description));
        // Control type and level names come from their own getter functions rather than this
        // file's tables.
        line(stream, indent + 3, "<type=\"%s\" />\n", tq_timeline_track_control_type_get_name(c->type));
        line(stream, indent + 3, "<level=\"%s\" />\n", tq_timeline_track_control_level_get_name(c->level));
        line(stream, indent + 2, "</control>\n");
    }
    line(stream, indent + 1, "</controls>\n");

    n = tq_timeline_array_get_length(&model->media);
    line(stream, indent + 1, "<media length=%d>\n", n);
    for (int i = 0; i < n; i++) {
        const auto *m = element<tq_timeline_track_media_item>(&model->media, i);
        line(stream, indent + 2, "<item id=\"%s\" type=\"%s\">\n", m->id, tq_timeline_media_type_get_name(m->type));
        // Only SFZ media items print a uri, volume and reverb. Other types show just the item tag.
        if (m->type == TQ_TIMELINE_MEDIA_TYPE_SFZ) {
            line(stream, indent + 3, "<uri=\"%s\" />\n", text_or_empty(m->uri));
            line(stream, indent + 3, "<volume=%f />\n", m->volume);
            line(stream, indent + 3, "<reverb=%f />\n", m->reverb);
        }
        line(stream, indent + 2, "</item>\n");
    }
    line(stream, indent + 1, "</media>\n");

    n = tq_timeline_array_get_length(&model->markers);
    line(stream, indent + 1, "<markers length=%d>\n", n);
    for (int i = 0; i < n; i++) {
        const auto *m = element<tq_timeline_track_marker>(&model->markers, i);
        line(stream, indent + 2, "<marker id=\"%s\" type=\"%s\">\n", m->id, name_of(MARKER_TYPE_NAMES, m->type));
        line(stream, indent + 3, "<offset=%" PRId64 " />\n", m->offset);
        line(stream, indent + 3, "<duration=%" PRId64 " />\n", m->duration);
        line(stream, indent + 3, "<data>\n");
        // Only jump markers fill the data section, with their target offset. Other marker types
        // leave it empty.
        if (m->type == TQ_TIMELINE_MARKER_TYPE_JUMP)
            line(stream, indent + 4, "<offset=%" PRId64 " />\n", m->jump_offset);
        line(stream, indent + 3, "</data>\n");
        line(stream, indent + 2, "</marker>\n");
    }
    line(stream, indent + 1, "</markers>\n");
    line(stream, indent, "</track_model>\n");
}
