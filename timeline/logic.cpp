/*
 * Logic payloads: a reference-counted record that pairs an action (NONE, or JUMP with an offset
 * and a relative flag) with an ordered array of statements held by value.
 * tq_timeline_logic_evaluate walks the statements in order and returns the index of the first one
 * that holds. Each statement takes an input (a named value from a tq_timeline_logic_params table,
 * the beat or the lane beat), compares it with its own int or float value by its test, and may
 * negate the result. The payload's header carries free and copy hooks, so code holding only the
 * tq_timeline_refcounted pointer can release or deep-copy it. Name tables turn the type codes into
 * text and back.
 */
#include "timeline/logic.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/convert.h"
#include "foundation/status.h"

// Indexed by test code: get_name reads entry t and find returns the matching position, so the
// order here must follow the TQ_TIMELINE_LOGIC_TEST_* values, with TRUE last.
const char *const TQ_LOGIC_TEST_TYPE_NAMES[7] = {"EQ", "NE", "LT", "GT", "LE", "GE", "TRUE"};

namespace {

// Indexed by input code, with BAR last; both get_name functions bound their index by BAR.
const char *const LOGIC_INPUT_NAMES[4] = {"PARAM", "BEAT", "LANE_BEAT", "BAR"};
const char *const LOGIC_VALUE_TYPE_NAMES[2] = {"INT", "FLOAT"};
const char *const LOGIC_ACTION_NAMES[2] = {"NONE", "JUMP"};

// Linear, case-sensitive search; the position of the exact match, or -1 for a NULL or unknown
// name.
int logic_find_name(const char *const *names, int n, const char *name)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; i < n; ++i)
        if (strcmp(names[i], name) == 0)
            return i;
    return -1;
}

// Turns the header handed out by tq_timeline_logic_new back into the logic record; the cast gives
// the right address only while ref sits at the start of the record.
inline tq_timeline_logic *logic_of(tq_timeline_refcounted *obj)
{
    return reinterpret_cast<tq_timeline_logic *>(obj);
}

inline const tq_timeline_logic *logic_of(const tq_timeline_refcounted *obj)
{
    return reinterpret_cast<const tq_timeline_logic *>(obj);
}

// Copies at most 31 characters of name (nullptr: empty) into a parameter name field.
void logic_copy_param(char *dst, const char *name)
{
    // Counts at most SIZE - 1 characters, so the last byte of the field is always left for the
    // terminator.
    size_t n = 0;
    if (name != nullptr)
        while (n < TQ_TIMELINE_LOGIC_PARAM_SIZE - 1 && name[n] != 0)
            ++n;
    if (n > 0)
        memcpy(dst, name, n);
    // Zero-fills the rest of the field: writing "abc" over a longer name leaves bytes 3 onward all
    // zero, so no tail of the old name survives.
    memset(dst + n, 0, TQ_TIMELINE_LOGIC_PARAM_SIZE - n);
}

// Any code outside EQ..GE gives false; TRUE and out-of-range tests are decided by the caller
// before it gets here.
template <typename T>
bool logic_compare(uint32_t test, T x, T v)
{
    switch (test) {
    case TQ_TIMELINE_LOGIC_TEST_EQ: return x == v;
    case TQ_TIMELINE_LOGIC_TEST_NE: return x != v;
    case TQ_TIMELINE_LOGIC_TEST_LT: return x < v;
    case TQ_TIMELINE_LOGIC_TEST_GT: return x > v;
    case TQ_TIMELINE_LOGIC_TEST_LE: return x <= v;
    case TQ_TIMELINE_LOGIC_TEST_GE: return x >= v;
    default: return false;
    }
}

inline double logic_value_as_double(const tq_timeline_logic_value &v)
{
    return v.type == TQ_TIMELINE_LOGIC_VALUE_FLOAT ? v.value.f : (double)v.value.i;
}

// "%*c" pads one blank to width n, printing n blanks; nothing is printed for n of 0 or below.
void logic_blanks(FILE *stream, int n)
{
    if (n > 0)
        fprintf(stream, "%*c", n, ' ');
}

} // namespace

// ---- Payload -------------------------------------------------------------------------------

int tq_timeline_logic_new(tq_timeline_logic **out)
{
    // calloc plus placement new, so that tq_timeline_logic_free_ can release the block with free
    // after destroying the header by hand.
    void *block = calloc(1, sizeof(tq_timeline_logic));
    if (block == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    tq_timeline_logic *logic = new (block) tq_timeline_logic{};
    const int r =
        tq_timeline_array_init(&logic->statements, sizeof(tq_timeline_logic_statement), nullptr, nullptr, nullptr);
    // On failure only the block is freed: the header has not yet been initialised, so no hook may
    // run.
    if (r < 0) {
        free(block);
        return r;
    }
    // Ties the free and copy hooks to the header; the caller receives the record holding the
    // reference made here.
    tq_timeline_refcounted_init(&logic->ref, tq_timeline_logic_free_);
    logic->ref.copy = tq_timeline_logic_copy_;
    *out = logic;
    return 0;
}

// Fills event as a zero-length logic event at offset, carrying the new payload's only reference;
// lane, sink and output indices are -1. On failure event is left untouched.
int tq_timeline_event_init_logic(tq_timeline_event *event, int64_t offset, uint32_t action)
{
    tq_timeline_logic *logic = nullptr;
    const int r = tq_timeline_logic_new(&logic);
    if (r < 0)
        return r;
    // An action beyond JUMP stays NONE, as the setter refuses it.
    tq_timeline_logic_set_action_type(logic, action);
    event->type = TQ_TIMELINE_EVENT_TYPE_LOGIC;
    event->offset = offset;
    event->duration = 0;
    event->payload = &logic->ref;
    event->lane_index = -1;
    event->sink_index = -1;
    event->output_index = -1;
    event->priority = 0;
    event->is_theme = 0;
    return 0;
}

// The statement array is released while the record is still alive, then the header is destroyed,
// then the calloc block is freed; NULL is ignored.
void tq_timeline_logic_free_(tq_timeline_refcounted *obj)
{
    if (obj == nullptr)
        return;
    tq_timeline_logic *logic = logic_of(obj);
    tq_timeline_array_deinit(&logic->statements, 0);
    logic->ref.~tq_timeline_refcounted();
    free(logic);
}

// Deep copy: a new payload with its own statement array, filled in one append of all n records as
// plain bytes. On failure the partial copy is freed and *out is not written.
int tq_timeline_logic_copy_(tq_timeline_refcounted **out, const tq_timeline_refcounted *obj)
{
    const tq_timeline_logic *src = logic_of(obj);
    tq_timeline_logic *copy = nullptr;
    int r = tq_timeline_logic_new(&copy);
    if (r < 0)
        return r;
    copy->action = src->action;
    copy->jump_offset = src->jump_offset;
    copy->relative = src->relative;
    const int n = src->statements.length;
    if (n > 0) {
        r = tq_timeline_array_append(&copy->statements, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, n, src->statements.data);
        if (r < 0) {
            tq_timeline_logic_free_(&copy->ref);
            return r;
        }
    }
    *out = &copy->ref;
    return 0;
}

// Codes above JUMP give NOT_FOUND and keep the current action.
int tq_timeline_logic_set_action_type(tq_timeline_logic *logic, uint32_t t)
{
    if (t > TQ_TIMELINE_LOGIC_ACTION_JUMP)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    logic->action = t;
    return 0;
}

uint32_t tq_timeline_logic_get_action_type(const tq_timeline_logic *logic)
{
    return logic->action;
}

// The jump fields are written only while the action is JUMP, so the action must be set first; the
// fields keep their values when the action moves away from JUMP and show again when it returns.
void tq_timeline_logic_action_jump_set_offset(tq_timeline_logic *logic, int64_t offset)
{
    if (logic->action == TQ_TIMELINE_LOGIC_ACTION_JUMP)
        logic->jump_offset = offset;
}

void tq_timeline_logic_action_jump_set_relative(tq_timeline_logic *logic, bool relative)
{
    if (logic->action == TQ_TIMELINE_LOGIC_ACTION_JUMP)
        logic->relative = relative ? 1 : 0;
}

// Reads 0 (and the next getter false) while the action is not JUMP, whatever is stored.
int64_t tq_timeline_logic_action_jump_get_offset(const tq_timeline_logic *logic)
{
    return logic->action == TQ_TIMELINE_LOGIC_ACTION_JUMP ? logic->jump_offset : 0;
}

bool tq_timeline_logic_action_jump_get_relative(const tq_timeline_logic *logic)
{
    return logic->action == TQ_TIMELINE_LOGIC_ACTION_JUMP && logic->relative != 0;
}

int tq_timeline_logic_get_num_statements(const tq_timeline_logic *logic)
{
    return tq_timeline_array_get_length(&logic->statements);
}

tq_timeline_logic_statement *tq_timeline_logic_get_statement(const tq_timeline_logic *logic, int i)
{
    return (tq_timeline_logic_statement *)tq_timeline_array_get_ptr(&logic->statements, i);
}

// The new statement's index (the old length), or the array's error.
int tq_timeline_logic_append_statement(tq_timeline_logic *logic, const tq_timeline_logic_statement *statement)
{
    const int index = logic->statements.length;
    const int r = tq_timeline_array_append(&logic->statements, 0, 1, statement);
    return r < 0 ? r : index;
}

// Example: with 3 statements, i = -1 becomes 2, the copy goes to position 2 and the old entry 2
// moves to 3; the result is 2.
int tq_timeline_logic_insert_statement(tq_timeline_logic *logic, int i, const tq_timeline_logic_statement *statement)
{
    // A negative index counts from the end, as everywhere else; the result names the place
    // the copy went to, so that -1 keeps meaning "nothing was inserted".
    if (i < 0)
        i += tq_timeline_array_get_length(&logic->statements);
    if (i < 0)
        return TQ_TIMELINE_ERR_GENERIC;
    const int r = tq_timeline_array_insert(&logic->statements, 0, i, 1, statement);
    if (r < 0)
        return r;
    // An array result of 0 is taken as nothing inserted and reported as GENERIC.
    return r == 0 ? TQ_TIMELINE_ERR_GENERIC : i;
}

int tq_timeline_logic_remove_statement(tq_timeline_logic *logic, int i)
{
    const int r = tq_timeline_array_del(&logic->statements, 0, i, 1);
    return r < 0 ? r : 0;
}

int tq_timeline_logic_move_statement(tq_timeline_logic *logic, int from, int to)
{
    const int n = logic->statements.length;
    if (to < 0 || to >= n || from < 0 || from >= n)
        return TQ_TIMELINE_ERR_GENERIC;
    if (from == to)
        return 0;
    // Copied by value before inserting, because the insert may move the array's storage and leave
    // a pointer into it dangling.
    const tq_timeline_logic_statement moved = *tq_timeline_logic_get_statement(logic, from);
    int r = tq_timeline_array_insert(&logic->statements, 0, to, 1, &moved);
    if (r < 0)
        return r;
    // When from > to the insert has shifted the original one place right: with from = 3, to = 1
    // the copy lands at 1 and the original, now at 4, is deleted.
    r = tq_timeline_array_del(&logic->statements, 0, from > to ? from + 1 : from, 1);
    return r < 0 ? r : 0;
}

// Drops every statement; the action and jump fields are kept.
void tq_timeline_logic_clear(tq_timeline_logic *logic)
{
    tq_timeline_array_set_length(&logic->statements, 0, 0);
}

// GENERIC when the array yields no record for i; setting a value also sets the statement's value
// type.
int tq_timeline_logic_set_int(tq_timeline_logic *logic, int i, int64_t v)
{
    tq_timeline_logic_statement *s = tq_timeline_logic_get_statement(logic, i);
    if (s == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    tq_timeline_logic_statement_value_set_int(s, v);
    return 0;
}

int tq_timeline_logic_set_float(tq_timeline_logic *logic, int i, double v)
{
    tq_timeline_logic_statement *s = tq_timeline_logic_get_statement(logic, i);
    if (s == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    tq_timeline_logic_statement_value_set_float(s, v);
    return 0;
}

int tq_timeline_logic_set_param(tq_timeline_logic *logic, int i, const char *name)
{
    tq_timeline_logic_statement *s = tq_timeline_logic_get_statement(logic, i);
    if (s == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    logic_copy_param(s->param, name);
    return 0;
}

// First match wins: statements [BEAT GE 8, TRUE] with beat 4 fail the first and return 1 for the
// second. -1 when none holds, including an empty list. Each input starts as INT 0, which is also
// what a missing parameter or NULL params gives.
int tq_timeline_logic_evaluate(const tq_timeline_logic *logic, const tq_timeline_logic_params *params)
{
    const int n = logic->statements.length;
    for (int i = 0; i < n; ++i) {
        const tq_timeline_logic_statement *s = tq_timeline_logic_get_statement(logic, i);
        tq_timeline_logic_value input = {TQ_TIMELINE_LOGIC_VALUE_INT, {0}};
        switch (s->input) {
        case TQ_TIMELINE_LOGIC_INPUT_PARAM: {
            // The name field need not be terminated: read it within its 32 bytes.
            char name[TQ_TIMELINE_LOGIC_PARAM_SIZE + 1];
            // Copies all 32 bytes and terminates a 33rd, so the lookup never reads past the field
            // even when it is full.
            memcpy(name, s->param, TQ_TIMELINE_LOGIC_PARAM_SIZE);
            name[TQ_TIMELINE_LOGIC_PARAM_SIZE] = 0;
            tq_timeline_logic_value found;
            // Only a result of 1 (found) replaces the default input of 0.
            if (params != nullptr &&
                tq_timeline_table_get(&params->params, 0, name, TQ_TIMELINE_LOGIC_PARAM_SIZE, &found) == 1)
                input = found;
            break;
        }
        case TQ_TIMELINE_LOGIC_INPUT_BEAT: input.value.i = params ? params->beat : 0; break;
        case TQ_TIMELINE_LOGIC_INPUT_LANE_BEAT: input.value.i = params ? params->lane_beat : 0; break;
        default: continue; // BAR and unknown inputs never hold, negated or not
        }
        if (tq_timeline_logic_statement_evaluate(s, &input))
            return i;
    }
    return -1;
}

const char *tq_timeline_logic_test_type_get_name(uint32_t t)
{
    // Unknown codes give "".
    return t <= TQ_TIMELINE_LOGIC_TEST_TRUE ? TQ_LOGIC_TEST_TYPE_NAMES[t] : "";
}

const char *tq_timeline_logic_value_type_get_name(uint32_t t)
{
    return t <= TQ_TIMELINE_LOGIC_VALUE_FLOAT ? LOGIC_VALUE_TYPE_NAMES[t] : "";
}

const char *tq_timeline_logic_action_type_get_name(uint32_t t)
{
    return t <= TQ_TIMELINE_LOGIC_ACTION_JUMP ? LOGIC_ACTION_NAMES[t] : "";
}

const char *tq_timeline_logic_statement_input_type_get_name(uint32_t t)
{
    return t <= TQ_TIMELINE_LOGIC_INPUT_BAR ? LOGIC_INPUT_NAMES[t] : "";
}

// Unlike the statement variant above, unknown codes give "?"; the debug dump uses this one.
const char *tq_timeline_logic_input_type_get_name(uint32_t t)
{
    return t <= TQ_TIMELINE_LOGIC_INPUT_BAR ? LOGIC_INPUT_NAMES[t] : "?";
}

// Each find returns the code for name or -1; the counts passed match the table sizes.
int tq_timeline_logic_test_find_type(const char *name)
{
    return logic_find_name(TQ_LOGIC_TEST_TYPE_NAMES, 7, name);
}

int tq_timeline_logic_value_find_type(const char *name)
{
    return logic_find_name(LOGIC_VALUE_TYPE_NAMES, 2, name);
}

int tq_timeline_logic_action_find_type(const char *name)
{
    return logic_find_name(LOGIC_ACTION_NAMES, 2, name);
}

int tq_timeline_logic_statement_input_find_type(const char *name)
{
    return logic_find_name(LOGIC_INPUT_NAMES, 4, name);
}

// Prints an XML-like view; a NULL stream means standard output. For each statement only test,
// input, negate and parameter name are shown, not its value.
void tq_timeline_logic_debug_dump(const tq_timeline_logic *logic, FILE *stream, int indent)
{
    if (stream == nullptr)
        stream = stdout;
    logic_blanks(stream, indent);
    fputs("<logic>\n", stream);
    logic_blanks(stream, indent + 2);
    if (logic->action == TQ_TIMELINE_LOGIC_ACTION_NONE)
        fputs("<action type=\"none\"/>\n", stream);
    else if (logic->action == TQ_TIMELINE_LOGIC_ACTION_JUMP)
        fprintf(stream, "<action type=\"jump\" offset=%lld relative=%s/>\n", (long long)logic->jump_offset,
                logic->relative ? "true" : "false");
    else
        fprintf(stream, "<action type=\"?\" (%d)/>\n", (int)logic->action);
    const int n = logic->statements.length;
    if (n > 0) {
        logic_blanks(stream, indent + 2);
        fprintf(stream, "<statements length=%d>\n", n);
        for (int i = 0; i < n; ++i) {
            const tq_timeline_logic_statement *s = tq_timeline_logic_get_statement(logic, i);
            logic_blanks(stream, indent + 4);
            // %.*s bounds the parameter name to the field size, so a field without terminator is
            // still read within its bytes.
            fprintf(stream, "<statement test=\"%s\" input=\"%s\" negate=%s param=\"%.*s\">\n",
                    tq_timeline_logic_test_type_get_name(s->test), tq_timeline_logic_input_type_get_name(s->input),
                    s->negate ? "true" : "false", TQ_TIMELINE_LOGIC_PARAM_SIZE, s->param);
            logic_blanks(stream, indent + 4);
            fputs("</statement>\n", stream);
        }
        logic_blanks(stream, indent + 2);
        fputs("</statements>\n", stream);
    }
    logic_blanks(stream, indent);
    fputs("</logic>\n", stream);
}

// ---- Statement -----------------------------------------------------------------------------

int tq_timeline_logic_statement_new(tq_timeline_logic_statement **out)
{
    // Zeroed record. With a NULL out it is freed again and 0 is still returned.
    tq_timeline_logic_statement *s = (tq_timeline_logic_statement *)calloc(1, sizeof(tq_timeline_logic_statement));
    if (s == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    if (out != nullptr)
        *out = s;
    else
        free(s);
    return 0;
}

void tq_timeline_logic_statement_free(tq_timeline_logic_statement *statement)
{
    free(statement);
}

// Codes above TRUE give NOT_FOUND and keep the current test.
int tq_timeline_logic_statement_set_test_type(tq_timeline_logic_statement *s, uint32_t t)
{
    if (t > TQ_TIMELINE_LOGIC_TEST_TRUE)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    s->test = t;
    return 0;
}

uint32_t tq_timeline_logic_statement_get_test_type(const tq_timeline_logic_statement *s)
{
    return s->test;
}

int tq_timeline_logic_statement_set_param_name(tq_timeline_logic_statement *s, const char *name)
{
    logic_copy_param(s->param, name);
    return 0;
}

const char *tq_timeline_logic_statement_get_param_name(const tq_timeline_logic_statement *s)
{
    return s->param;
}

int tq_timeline_logic_statement_set_negate(tq_timeline_logic_statement *s, bool negate)
{
    s->negate = negate ? 1 : 0;
    return 0;
}

bool tq_timeline_logic_statement_get_negate(const tq_timeline_logic_statement *s)
{
    return s->negate != 0;
}

// Codes above BAR give NOT_FOUND and keep the current input.
int tq_timeline_logic_statement_set_input_type(tq_timeline_logic_statement *s, uint32_t t)
{
    if (t > TQ_TIMELINE_LOGIC_INPUT_BAR)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    s->input = t;
    return 0;
}

uint32_t tq_timeline_logic_statement_get_input_type(const tq_timeline_logic_statement *s)
{
    return s->input;
}

void tq_timeline_logic_statement_value_set_int(tq_timeline_logic_statement *s, int64_t v)
{
    s->value_type = TQ_TIMELINE_LOGIC_VALUE_INT;
    s->value.i = v;
}

void tq_timeline_logic_statement_value_set_float(tq_timeline_logic_statement *s, double v)
{
    s->value_type = TQ_TIMELINE_LOGIC_VALUE_FLOAT;
    s->value.f = v;
}

uint32_t tq_timeline_logic_statement_value_get_type(const tq_timeline_logic_statement *s)
{
    return s->value_type;
}

// A float value is converted with tq_timeline_double_to_i64; the float getter below widens an int
// value to double.
int64_t tq_timeline_logic_statement_value_get_int(const tq_timeline_logic_statement *s)
{
    return s->value_type == TQ_TIMELINE_LOGIC_VALUE_FLOAT ? tq_timeline_double_to_i64(s->value.f) : s->value.i;
}

double tq_timeline_logic_statement_value_get_float(const tq_timeline_logic_statement *s)
{
    return s->value_type == TQ_TIMELINE_LOGIC_VALUE_FLOAT ? s->value.f : (double)s->value.i;
}

// TRUE holds unless negated; a test code above TRUE holds only when negated; a NULL input compares
// as 0.
bool tq_timeline_logic_statement_evaluate(const tq_timeline_logic_statement *s, const tq_timeline_logic_value *input)
{
    if (s->test == TQ_TIMELINE_LOGIC_TEST_TRUE)
        return s->negate == 0;
    if (s->test > TQ_TIMELINE_LOGIC_TEST_TRUE)
        return s->negate != 0;
    const double x = input ? logic_value_as_double(*input) : 0.0;
    bool outcome;
    // A float value compares the input as double; an int value converts the input through double
    // back to int64, so a float input 2.0 against int 2 with EQ holds.
    if (s->value_type == TQ_TIMELINE_LOGIC_VALUE_FLOAT)
        outcome = logic_compare<double>(s->test, x, s->value.f);
    else
        outcome = logic_compare<int64_t>(s->test, tq_timeline_double_to_i64(x), s->value.i);
    return s->negate ? !outcome : outcome;
}

// ---- Logic parameters ----------------------------------------------------------------------

int tq_timeline_logic_params_init(tq_timeline_logic_params *params)
{
    const tq_timeline_table_cfg cfg = {1024, 0, 0, nullptr, nullptr, nullptr, nullptr};
    params->beat = 0;
    params->lane_beat = 0;
    // 0, or the table's error; beat and lane beat start at 0.
    const int r = tq_timeline_table_init(&params->params, sizeof(tq_timeline_logic_value), &cfg);
    return r < 0 ? r : 0;
}

void tq_timeline_logic_params_deinit(tq_timeline_logic_params *params)
{
    tq_timeline_table_deinit(&params->params, 0);
}

namespace {

int logic_params_set(tq_timeline_logic_params *params, const char *name, const tq_timeline_logic_value &v)
{
    if (name == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    // Stored under name with the full key length; 0 or the table's error.
    const int r = tq_timeline_table_set(&params->params, 0, name, TQ_TIMELINE_TABLE_KEY_LEN_MAX, &v);
    return r < 0 ? r : 0;
}

int logic_params_get(const tq_timeline_logic_params *params, const char *name, tq_timeline_logic_value *out)
{
    if (name == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    // A table result of 0 means not found and gives GENERIC; a stored type other than INT or FLOAT
    // gives BUG.
    const int r = tq_timeline_table_get(&params->params, 0, name, TQ_TIMELINE_TABLE_KEY_LEN_MAX, out);
    if (r < 0)
        return r;
    if (r == 0)
        return TQ_TIMELINE_ERR_GENERIC;
    if (out->type != TQ_TIMELINE_LOGIC_VALUE_INT && out->type != TQ_TIMELINE_LOGIC_VALUE_FLOAT)
        return TQ_TIMELINE_ERR_BUG;
    return 0;
}

} // namespace

int tq_timeline_logic_params_set_int(tq_timeline_logic_params *params, const char *name, int64_t v)
{
    tq_timeline_logic_value value = {TQ_TIMELINE_LOGIC_VALUE_INT, {0}};
    value.value.i = v;
    return logic_params_set(params, name, value);
}

int tq_timeline_logic_params_set_float(tq_timeline_logic_params *params, const char *name, double v)
{
    tq_timeline_logic_value value = {TQ_TIMELINE_LOGIC_VALUE_FLOAT, {0}};
    value.value.f = v;
    return logic_params_set(params, name, value);
}

int tq_timeline_logic_params_get_int(const tq_timeline_logic_params *params, const char *name, int64_t *out)
{
    tq_timeline_logic_value v;
    const int r = logic_params_get(params, name, &v);
    if (r < 0)
        return r;
    // out may be NULL to test only that the name is present; a float value is converted with
    // tq_timeline_double_to_i64.
    if (out)
        *out = v.type == TQ_TIMELINE_LOGIC_VALUE_FLOAT ? tq_timeline_double_to_i64(v.value.f) : v.value.i;
    return 0;
}

int tq_timeline_logic_params_get_float(const tq_timeline_logic_params *params, const char *name, double *out)
{
    tq_timeline_logic_value v;
    const int r = logic_params_get(params, name, &v);
    if (r < 0)
        return r;
    if (out)
        *out = logic_value_as_double(v);
    return 0;
}

int tq_timeline_logic_params_unset(tq_timeline_logic_params *params, const char *name)
{
    if (name == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    const int r = tq_timeline_table_del(&params->params, 0, name, TQ_TIMELINE_TABLE_KEY_LEN_MAX);
    if (r < 0)
        return r;
    // 0 only when the table reports one entry removed; an absent name gives GENERIC.
    return r == 1 ? 0 : TQ_TIMELINE_ERR_GENERIC;
}
