// What the track reader's files (model/track_reader*.cpp) share among themselves: the log
// name of section faults, the JSON access rules of a document, the transport list reader
// and the section steps. Other modules use model/track_reader.h.
#ifndef TQ_MODEL_TRACK_READER_INTERNAL_H
#define TQ_MODEL_TRACK_READER_INTERNAL_H

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "foundation/array.h"
#include "foundation/log.h"
#include "model/track_model.h"
#include "model/track_reader.h"

// Section faults are reported under the parser's name whichever helper finds them.
#define TQ_TRACK_READER_FUNC "tq_timeline_track_model_parse_"
#define TQ_TRACK_READER_WARNING(fmt, ...) \
    tq_timeline_logger_warning(&TQ_DEFAULT_LOG, TQ_TRACK_READER_FUNC, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// The kinds of JSON value a member may hold; every lookup names the kinds its field takes.
enum : unsigned {
    TQ_TRACK_JSON_TEXT = 1u << 0,
    TQ_TRACK_JSON_NUMBER = 1u << 1,
    TQ_TRACK_JSON_BOOL = 1u << 2,
    TQ_TRACK_JSON_ARRAY = 1u << 3,
    TQ_TRACK_JSON_OBJECT = 1u << 4,
    // Walked over its children: an array, or an object walked the same way.
    TQ_TRACK_JSON_LIST = TQ_TRACK_JSON_ARRAY | TQ_TRACK_JSON_OBJECT,
    // No expectation: the section reports a wrong kind with its own message.
    TQ_TRACK_JSON_ANY = ~0u,
};

// One read of a document: between begin and end, faults are reported with their place in
// doc and counted; past a bound they are only counted, and end reports how many more there
// were. Outside a read every fault is reported.
void tq_timeline_track_reader_begin_(const cJSON *doc);
void tq_timeline_track_reader_end_();
// Counts one fault of the document; true when it may still be reported in a line of its own.
bool tq_timeline_track_reader_count_fault_();

// Fault lines are built in place, without allocating: running out of memory must never
// turn a report into a failure of its own. A line keeps what fits and drops the rest.
struct tq_timeline_track_reader_line {
    char text[512];
    size_t length;
};
void tq_timeline_track_reader_line_add_(tq_timeline_track_reader_line *line, const char *text);
// Adds at most max bytes of text (never half a UTF-8 sequence), control characters as
// blanks so that the line stays one line, and "..." when the text was cut.
void tq_timeline_track_reader_line_excerpt_(tq_timeline_track_reader_line *line, const char *text, size_t length,
                                            size_t max);
// Adds the place of item in the document being read ("scales[1][1]"; its own member name
// outside a read, nothing for the document itself).
void tq_timeline_track_reader_line_place_(tq_timeline_track_reader_line *line, const cJSON *item);
// A text for a fault line: at most 40 bytes of it, as above ("" for nullptr).
struct tq_timeline_track_reader_quoted {
    char text[48];
};
tq_timeline_track_reader_quoted tq_timeline_track_reader_quote_(const char *text);
// How a fault line names a performer: by its id, else its name ("performer \"bass\"").
struct tq_timeline_track_reader_label {
    char text[64];
};
tq_timeline_track_reader_label tq_timeline_track_reader_performer_label_(const tq_timeline_track_performer *performer);

// JSON access with the reading rules of the document: members looked up by exact name,
// texts only when the value is a text, numbers only when the value is a number (another
// value reads as an absent one, 0). A value
// whose kind is not among the expected ones is reported as a wrong type (its place, what
// it holds and what it should hold) and still returned, so that each section applies its
// own rule for it; a record that is not an object is reported once and has no members.
const cJSON *tq_timeline_track_reader_member_(const cJSON *object, const char *name, unsigned expected);
// Several members of object in one walk over its children: out[i] is the first member
// named names[i], nullptr when there is none. Their kinds are left for the caller to check
// (tq_timeline_track_reader_expect_) as it reads them; an object that is not one is told as
// member_ tells it. For records read by the thousand, where a lookup per name would walk
// the same children again for every name.
void tq_timeline_track_reader_members_(const cJSON *object, int n, const char *const *names, const cJSON **out);
// Element index of a list, checked the same way.
const cJSON *tq_timeline_track_reader_element_(const cJSON *list, int index, unsigned expected);
// Checks a value reached by walking a list: true when it is present and of an expected kind.
bool tq_timeline_track_reader_expect_(const cJSON *item, unsigned expected);

const char *tq_timeline_track_reader_text_(const cJSON *item);
// Copies a text value cut to size - 1 bytes; leaves dst alone when item is not a text.
void tq_timeline_track_reader_copy_text_(char *dst, int size, const cJSON *item);
// A heap copy of a text value; nullptr for an empty text or another type. *err becomes -2
// when memory runs out.
char *tq_timeline_track_reader_dup_text_(const cJSON *item, int *err);
double tq_timeline_track_reader_number_(const cJSON *item);
// Whether item is a number, from its type byte: the reader asks it of every note's values.
inline bool tq_timeline_track_reader_is_number_(const cJSON *item)
{
    return item && (item->type & 0xff) == cJSON_Number;
}
int64_t tq_timeline_track_reader_i64_(const cJSON *item);
int32_t tq_timeline_track_reader_i32_(const cJSON *item);
// The low 8 bits of the 32-bit conversion.
int8_t tq_timeline_track_reader_i8_(const cJSON *item);
// Rounded to float; values beyond float's range become infinities.
float tq_timeline_track_reader_f32_(const cJSON *item);
// Number of children of a list (0 for a value without children), at most INT32_MAX.
int tq_timeline_track_reader_count_(const cJSON *list);

// The same for the member name of object, looked up as a text, number or flag.
const char *tq_timeline_track_reader_text_at_(const cJSON *object, const char *name);
void tq_timeline_track_reader_copy_text_at_(char *dst, int size, const cJSON *object, const char *name);
char *tq_timeline_track_reader_dup_text_at_(const cJSON *object, const char *name, int *err);
double tq_timeline_track_reader_number_at_(const cJSON *object, const char *name);
int64_t tq_timeline_track_reader_i64_at_(const cJSON *object, const char *name);
int32_t tq_timeline_track_reader_i32_at_(const cJSON *object, const char *name);
int8_t tq_timeline_track_reader_i8_at_(const cJSON *object, const char *name);
float tq_timeline_track_reader_f32_at_(const cJSON *object, const char *name);
// True only for JSON true.
bool tq_timeline_track_reader_flag_at_(const cJSON *object, const char *name);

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
// After every section: performers that name sequences, media items or scripts the
// document does not have, and performers that start stopped because a stinger performer
// comes before them.
void tq_timeline_check_references_(const tq_timeline_track_model *model);

#endif
