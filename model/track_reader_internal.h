// What the track reader's files (model/track_reader*.cpp) share among themselves: the log
// name of section faults, the JSON access rules of a document, the transport list reader
// and the section steps. Other modules use model/track_reader.h.
#ifndef TQ_MODEL_TRACK_READER_INTERNAL_H
#define TQ_MODEL_TRACK_READER_INTERNAL_H

#include <cstdint>

#include "foundation/array.h"
#include "foundation/log.h"
#include "model/track_model.h"
#include "model/track_reader.h"

struct cJSON;

// Section faults are reported under the parser's name whichever helper finds them.
#define TQ_TRACK_READER_FUNC "tq_timeline_track_model_parse_"
#define TQ_TRACK_READER_WARNING(fmt, ...) \
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, TQ_TRACK_READER_FUNC, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// JSON access with the reading rules of the document: members looked up by exact name,
// texts only when the value is a text, numbers NaN when the value is not a number.
const cJSON *tq_timeline_track_reader_member_(const cJSON *object, const char *name);
const char *tq_timeline_track_reader_text_(const cJSON *item);
// Copies a text value cut to size - 1 bytes; leaves dst alone when item is not a text.
void tq_timeline_track_reader_copy_text_(char *dst, int size, const cJSON *item);
// A heap copy of a text value; NULL for an empty text or another type. *err becomes -2
// when memory runs out.
char *tq_timeline_track_reader_dup_text_(const cJSON *item, int *err);
double tq_timeline_track_reader_number_(const cJSON *item);
int64_t tq_timeline_track_reader_i64_(const cJSON *item);
int32_t tq_timeline_track_reader_i32_(const cJSON *item);
// The low 8 bits of the 32-bit conversion.
int8_t tq_timeline_track_reader_i8_(const cJSON *item);
// Rounded to float; values beyond float's range become infinities.
float tq_timeline_track_reader_f32_(const cJSON *item);
// Number of children of a list (0 for a value without children), at most INT32_MAX.
int tq_timeline_track_reader_count_(const cJSON *list);

// Transport list reader: appends one entry of the given type per element of list (walked
// over its children), with the duration rule that ends the last entry at track_end.
// Returns 0 or the append's negative status.
int tq_timeline_track_reader_transport_list_(tq_timeline_array *out, const cJSON *list, uint32_t type,
                                             int64_t track_end);

// The sections, in the order the parser calls them.
void tq_timeline_parse_meta_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_sequences_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_transport_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_performers_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_controls_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_media_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_markers_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_scripts_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_audio_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_instrumentation_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_bars_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_states_(tq_timeline_track_model *model, const cJSON *doc);
void tq_timeline_parse_snapshots_(tq_timeline_track_model *model, const cJSON *doc);

#endif
