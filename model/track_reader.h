// The track document reader: parses a JSON track document with cJSON and fills a track
// model section by section. Only a JSON syntax error fails a read; a missing or malformed
// section is logged and skipped. Works on the caller's thread and model only.
#ifndef TQ_MODEL_TRACK_READER_H
#define TQ_MODEL_TRACK_READER_H

#include <cstdint>
#include <cstdio>

#include "model/track_model.h"

struct cJSON;

// Bytes that the parameter copies of one document may take in all (each copy counted as its
// record plus its two texts). A parameter is copied into every graph block that each of its
// "ref" sources names, so repeated graph references and repeated sources multiply: without a
// bound a document of about a megabyte could ask for gigabytes. Once a copy would pass the
// bound it is skipped, with one WARNING for the document.
#define TQ_TIMELINE_TRACK_PARAM_COPY_BYTES_MAX (16 * 1024 * 1024)

// Parses a NUL-terminated JSON text into a model prepared with
// tq_timeline_track_model_init. 0 for valid JSON (whatever its sections held), -40 on a
// syntax error, in which case the model is left as it was.
int tq_timeline_track_model_read_string(tq_timeline_track_model *model, const char *text);
// Reads the whole file and parses it; the read's status (-3 for a missing file) when the
// file cannot be read.
int tq_timeline_track_model_read_file(tq_timeline_track_model *model, const char *path);
// The same from an open stream, read to its end.
int tq_timeline_track_model_read_stream(tq_timeline_track_model *model, FILE *stream);
// The parser behind the three.
int tq_timeline_track_model_parse_(tq_timeline_track_model *model, const char *text);
// Fills one transport entry, whose type the caller has set and whose other fields are
// zero, from element index of a transport list; nothing when there is no such element.
void tq_timeline_track_object_unpack_helper_(int index, const cJSON *list, tq_timeline_track_object *entry,
                                             const tq_timeline_track_model *model);

#endif
