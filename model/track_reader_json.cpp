// Track document reader: JSON access with the document's reading rules, and the report of
// a member whose JSON type is not the one its field takes. Every lookup the reader makes
// states the kinds it accepts, so one place tells the host author which member is wrong,
// where it is, what it holds and what it should hold; the reader itself goes on with the
// reading rules (a text that is not a text is absent, a number that is not a number NaN).
#include <cjson/cJSON.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/convert.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/text.h"
#include "model/track_reader_internal.h"

namespace {

// Fault lines one document may produce; past them faults are only counted, so that a
// document made of wrong members neither floods the log nor pays a walk of the whole tree
// for every one of them.
constexpr int kMaxFaultLines = 32;
// Depth of the walk that finds a member's place (cJSON nests at most 1000 levels).
constexpr int kMaxDepth = 1024;
// Characters of a member name, and of a text value, quoted in a fault line.
constexpr size_t kMaxQuoted = 40;

// The document being read on this thread. The reader runs on its caller's thread and
// touches no shared state but the logger, so its per-read bookkeeping lives here rather
// than in every helper's arguments.
struct reader_scope {
    const cJSON *root;
    bool active;
    int faults;
    const cJSON *recent[4]; // values reported last, so that a value looked at twice is told once
    int next_recent;
};
thread_local reader_scope scope = {};

bool reported_recently(const cJSON *item)
{
    for (const cJSON *r : scope.recent)
        if (r == item)
            return true;
    scope.recent[scope.next_recent] = item;
    scope.next_recent = (scope.next_recent + 1) % 4;
    return false;
}

// From the node's type byte, as cJSON's own tests read it: a document's every value passes
// through here, and a call into the library for each test would cost more than the test.
unsigned kind_of(const cJSON *item)
{
    switch (item ? item->type & 0xff : cJSON_Invalid) {
    case cJSON_String: return TQ_TRACK_JSON_TEXT;
    case cJSON_Number: return TQ_TRACK_JSON_NUMBER;
    case cJSON_False:
    case cJSON_True: return TQ_TRACK_JSON_BOOL;
    case cJSON_Array: return TQ_TRACK_JSON_ARRAY;
    case cJSON_Object: return TQ_TRACK_JSON_OBJECT;
    default: return 0; // null (or raw)
    }
}

const char *kind_name(unsigned kind)
{
    switch (kind) {
    case TQ_TRACK_JSON_TEXT: return "a string";
    case TQ_TRACK_JSON_NUMBER: return "a number";
    case TQ_TRACK_JSON_BOOL: return "a boolean";
    case TQ_TRACK_JSON_ARRAY: return "an array";
    case TQ_TRACK_JSON_OBJECT: return "an object";
    default: return "null";
    }
}

void add_expected(tq_timeline_track_reader_line *line, unsigned expected)
{
    // A list is walked as an array; objects are only tolerated.
    if ((expected & TQ_TRACK_JSON_LIST) == TQ_TRACK_JSON_LIST)
        expected &= ~(unsigned)TQ_TRACK_JSON_OBJECT;
    bool first = true;
    for (unsigned bit = 1; bit <= TQ_TRACK_JSON_OBJECT; bit <<= 1) {
        if (!(expected & bit))
            continue;
        tq_timeline_track_reader_line_add_(line, first ? "" : " or ");
        tq_timeline_track_reader_line_add_(line, kind_name(bit));
        first = false;
    }
}

bool plain_name(const char *name)
{
    if (!name[0])
        return false;
    for (const char *c = name; *c; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_'))
            return false;
    return true;
}

// Finds target under root; chain receives the nodes from root to target. The depth of
// target in chain, or -1 when it is not in the tree.
int find_chain(const cJSON *root, const cJSON *target, const cJSON **chain)
{
    int depth = 0;
    const cJSON *node = root;
    while (node) {
        chain[depth] = node;
        if (node == target)
            return depth;
        if (node->child && depth + 1 < kMaxDepth) {
            depth++;
            node = node->child;
            continue;
        }
        while (!node->next) {
            if (depth == 0)
                return -1;
            node = chain[--depth];
        }
        node = node->next;
    }
    return -1;
}

// One step of a place: ".name", "[\"odd name\"]" or "[3]" ("name" alone at the start).
void add_segment(tq_timeline_track_reader_line *line, const cJSON *parent, const cJSON *node, bool first)
{
    if (cJSON_IsObject(parent) && node->string) {
        const size_t n = strlen(node->string);
        if (plain_name(node->string) && n <= kMaxQuoted) {
            tq_timeline_track_reader_line_add_(line, first ? "" : ".");
            tq_timeline_track_reader_line_add_(line, node->string);
        } else {
            tq_timeline_track_reader_line_add_(line, "[\"");
            tq_timeline_track_reader_line_excerpt_(line, node->string, n, kMaxQuoted);
            tq_timeline_track_reader_line_add_(line, "\"]");
        }
        return;
    }
    int index = 0;
    for (const cJSON *c = parent->child; c && c != node; c = c->next)
        index++;
    char text[16];
    snprintf(text, sizeof text, "[%d]", index);
    tq_timeline_track_reader_line_add_(line, text);
}

// The place of item in the document being read ("performers[2].sequences"); nothing for the
// document itself. The reader checks values a few steps below a section at most, and each
// step quotes at most 40 bytes of a name, so a place stays well inside a line.
void add_place(tq_timeline_track_reader_line *line, const cJSON *item)
{
    static thread_local const cJSON *chain[kMaxDepth];
    const int depth = scope.root ? find_chain(scope.root, item, chain) : -1;
    if (depth < 0) { // outside a read: the member's own name is all there is
        const char *name = item->string ? item->string : "a value";
        tq_timeline_track_reader_line_excerpt_(line, name, strlen(name), kMaxQuoted);
        return;
    }
    for (int i = 1; i <= depth; i++)
        add_segment(line, chain[i - 1], chain[i], i == 1);
}

void add_value(tq_timeline_track_reader_line *line, const cJSON *item, unsigned kind)
{
    tq_timeline_track_reader_line_add_(line, kind_name(kind));
    if (kind == TQ_TRACK_JSON_TEXT) {
        tq_timeline_track_reader_line_add_(line, " (\"");
        tq_timeline_track_reader_line_excerpt_(line, item->valuestring, strlen(item->valuestring), kMaxQuoted);
        tq_timeline_track_reader_line_add_(line, "\")");
    } else if (kind == TQ_TRACK_JSON_NUMBER) {
        char number[32];
        snprintf(number, sizeof number, " (%.17g)", item->valuedouble);
        tq_timeline_track_reader_line_add_(line, number);
    } else if (kind == TQ_TRACK_JSON_BOOL) {
        tq_timeline_track_reader_line_add_(line, cJSON_IsTrue(item) ? " (true)" : " (false)");
    }
}

void report_kind(const cJSON *item, unsigned expected)
{
    if ((scope.active && reported_recently(item)) || !tq_timeline_track_reader_count_fault_())
        return;
    tq_timeline_track_reader_line line = {};
    add_place(&line, item);
    if (line.length == 0)
        tq_timeline_track_reader_line_add_(&line, "The document");
    tq_timeline_track_reader_line_add_(&line, " is ");
    add_value(&line, item, kind_of(item));
    tq_timeline_track_reader_line_add_(&line, ", expected ");
    add_expected(&line, expected);
    TQ_TRACK_READER_WARNING("Wrong type: %s", line.text);
}

} // namespace

// ---- scope of one read ----

void tq_timeline_track_reader_begin_(const cJSON *doc)
{
    scope = {};
    scope.root = doc;
    scope.active = true;
}

void tq_timeline_track_reader_end_()
{
    if (scope.faults > kMaxFaultLines)
        TQ_TRACK_READER_WARNING("%d more faults of this document were not listed", scope.faults - kMaxFaultLines);
    scope = {};
}

bool tq_timeline_track_reader_count_fault_()
{
    if (!scope.active)
        return true;
    return ++scope.faults <= kMaxFaultLines;
}

// ---- fault lines ----

void tq_timeline_track_reader_line_place_(tq_timeline_track_reader_line *line, const cJSON *item)
{
    if (item)
        add_place(line, item);
}

void tq_timeline_track_reader_line_add_(tq_timeline_track_reader_line *line, const char *text)
{
    const size_t room = sizeof line->text - 1 - line->length;
    const size_t n = strnlen(text, room);
    memcpy(line->text + line->length, text, n);
    line->length += n;
    line->text[line->length] = 0;
}

void tq_timeline_track_reader_line_excerpt_(tq_timeline_track_reader_line *line, const char *text, size_t length,
                                            size_t max)
{
    size_t n = length < max ? length : max;
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && n < length && ((unsigned char)text[n] & 0xc0) == 0x80)
        n--;
    const size_t room = sizeof line->text - 1 - line->length;
    if (n > room)
        n = room;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)text[i];
        line->text[line->length++] = c < 0x20 || c == 0x7f ? ' ' : (char)c; // the line stays one line
    }
    line->text[line->length] = 0;
    if (n < length)
        tq_timeline_track_reader_line_add_(line, "...");
}

tq_timeline_track_reader_quoted tq_timeline_track_reader_quote_(const char *text)
{
    tq_timeline_track_reader_line line = {};
    if (text)
        tq_timeline_track_reader_line_excerpt_(&line, text, strlen(text), kMaxQuoted);
    tq_timeline_track_reader_quoted out;
    tq_timeline_string_copy(out.text, line.text, sizeof out.text);
    return out;
}

tq_timeline_track_reader_label tq_timeline_track_reader_performer_label_(const tq_timeline_track_performer *performer)
{
    const char *name = performer->id[0] ? performer->id : performer->name;
    tq_timeline_track_reader_label out;
    if (name[0])
        snprintf(out.text, sizeof out.text, "performer \"%s\"", tq_timeline_track_reader_quote_(name).text);
    else
        snprintf(out.text, sizeof out.text, "a performer without id or name");
    return out;
}

// ---- lookups ----

bool tq_timeline_track_reader_expect_(const cJSON *item, unsigned expected)
{
    if (!item)
        return false;
    if (expected == TQ_TRACK_JSON_ANY || (kind_of(item) & expected))
        return true;
    report_kind(item, expected);
    return false;
}

const cJSON *tq_timeline_track_reader_member_(const cJSON *object, const char *name, unsigned expected)
{
    if (!object)
        return nullptr;
    // A record that is not an object has no members: told once, however many are asked.
    if (kind_of(object) != TQ_TRACK_JSON_OBJECT) {
        tq_timeline_track_reader_expect_(object, TQ_TRACK_JSON_OBJECT);
        return nullptr;
    }
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (item)
        tq_timeline_track_reader_expect_(item, expected);
    return item;
}

void tq_timeline_track_reader_members_(const cJSON *object, int n, const char *const *names, const cJSON **out)
{
    for (int i = 0; i < n; i++)
        out[i] = nullptr;
    if (!object)
        return;
    if (kind_of(object) != TQ_TRACK_JSON_OBJECT) {
        tq_timeline_track_reader_expect_(object, TQ_TRACK_JSON_OBJECT);
        return;
    }
    int left = n;
    for (const cJSON *c = object->child; c && left > 0; c = c->next) {
        const char *key = c->string;
        if (!key)
            continue;
        for (int i = 0; i < n; i++) {
            // The first character rules out most names without a call.
            if (out[i] || names[i][0] != key[0] || strcmp(names[i], key) != 0)
                continue;
            out[i] = c;
            left--;
            break;
        }
    }
}

const cJSON *tq_timeline_track_reader_element_(const cJSON *list, int index, unsigned expected)
{
    const cJSON *item = list ? cJSON_GetArrayItem(list, index) : nullptr;
    if (item)
        tq_timeline_track_reader_expect_(item, expected);
    return item;
}

// ---- values ----

const char *tq_timeline_track_reader_text_(const cJSON *item)
{
    return kind_of(item) == TQ_TRACK_JSON_TEXT ? item->valuestring : nullptr;
}

void tq_timeline_track_reader_copy_text_(char *dst, int size, const cJSON *item)
{
    const char *text = tq_timeline_track_reader_text_(item);
    if (text)
        tq_timeline_string_copy(dst, text, size);
}

char *tq_timeline_track_reader_dup_text_(const cJSON *item, int *err)
{
    const char *text = tq_timeline_track_reader_text_(item);
    if (!text || !text[0])
        return nullptr;
    size_t n = strlen(text);
    char *copy = (char *)malloc(n + 1);
    if (!copy) {
        *err = TQ_TIMELINE_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    memcpy(copy, text, n + 1);
    return copy;
}

double tq_timeline_track_reader_number_(const cJSON *item)
{
    // A value that is not a number (told as a wrong type where it is looked up) reads as an
    // absent one: NaN would pass on as a level that silences a channel, or a root that sends
    // every note to pitch 0.
    return tq_timeline_track_reader_is_number_(item) ? item->valuedouble : 0.0;
}

int64_t tq_timeline_track_reader_i64_(const cJSON *item)
{
    return tq_timeline_double_to_i64(tq_timeline_track_reader_number_(item));
}

int32_t tq_timeline_track_reader_i32_(const cJSON *item)
{
    return tq_timeline_double_to_i32(tq_timeline_track_reader_number_(item));
}

int8_t tq_timeline_track_reader_i8_(const cJSON *item)
{
    return (int8_t)(uint8_t)((uint32_t)tq_timeline_track_reader_i32_(item) & 0xffu);
}

float tq_timeline_track_reader_f32_(const cJSON *item)
{
    double v = tq_timeline_track_reader_number_(item);
    if (v > (double)FLT_MAX)
        return INFINITY;
    if (v < -(double)FLT_MAX)
        return -INFINITY;
    return (float)v;
}

int tq_timeline_track_reader_count_(const cJSON *list)
{
    int n = 0;
    for (const cJSON *c = list ? list->child : nullptr; c && n < INT32_MAX; c = c->next)
        n++;
    return n;
}

// ---- members by name ----

const char *tq_timeline_track_reader_text_at_(const cJSON *object, const char *name)
{
    return tq_timeline_track_reader_text_(tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_TEXT));
}

void tq_timeline_track_reader_copy_text_at_(char *dst, int size, const cJSON *object, const char *name)
{
    tq_timeline_track_reader_copy_text_(dst, size, tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_TEXT));
}

char *tq_timeline_track_reader_dup_text_at_(const cJSON *object, const char *name, int *err)
{
    return tq_timeline_track_reader_dup_text_(tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_TEXT), err);
}

double tq_timeline_track_reader_number_at_(const cJSON *object, const char *name)
{
    return tq_timeline_track_reader_number_(tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_NUMBER));
}

int64_t tq_timeline_track_reader_i64_at_(const cJSON *object, const char *name)
{
    return tq_timeline_track_reader_i64_(tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_NUMBER));
}

int32_t tq_timeline_track_reader_i32_at_(const cJSON *object, const char *name)
{
    return tq_timeline_track_reader_i32_(tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_NUMBER));
}

int8_t tq_timeline_track_reader_i8_at_(const cJSON *object, const char *name)
{
    return tq_timeline_track_reader_i8_(tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_NUMBER));
}

float tq_timeline_track_reader_f32_at_(const cJSON *object, const char *name)
{
    return tq_timeline_track_reader_f32_(tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_NUMBER));
}

bool tq_timeline_track_reader_flag_at_(const cJSON *object, const char *name)
{
    return cJSON_IsTrue(tq_timeline_track_reader_member_(object, name, TQ_TRACK_JSON_BOOL));
}
