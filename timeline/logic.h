// Logic statements: the payload of LOGIC events, an ordered list of conditions and one
// action. When a LOGIC event falls due the process step evaluates the conditions against
// the context's logic parameters and, when one holds and the action is a jump, moves the
// event's lane. Loop-jump markers are one TRUE statement with an absolute jump.
#ifndef TQ_TIMELINE_LOGIC_H
#define TQ_TIMELINE_LOGIC_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/table.h"
#include "timeline/event.h"

// Test types.
enum : uint32_t {
    TQ_TIMELINE_LOGIC_TEST_EQ = 0,
    TQ_TIMELINE_LOGIC_TEST_NE = 1,
    TQ_TIMELINE_LOGIC_TEST_LT = 2,
    TQ_TIMELINE_LOGIC_TEST_GT = 3,
    TQ_TIMELINE_LOGIC_TEST_LE = 4,
    TQ_TIMELINE_LOGIC_TEST_GE = 5,
    TQ_TIMELINE_LOGIC_TEST_TRUE = 6,
};
// Value types, of statements and of logic parameters.
enum : uint32_t {
    TQ_TIMELINE_LOGIC_VALUE_INT = 0,
    TQ_TIMELINE_LOGIC_VALUE_FLOAT = 1,
};
// Input types: what a statement compares.
enum : uint32_t {
    TQ_TIMELINE_LOGIC_INPUT_PARAM = 0,     // a named logic parameter
    TQ_TIMELINE_LOGIC_INPUT_BEAT = 1,      // the context's beat
    TQ_TIMELINE_LOGIC_INPUT_LANE_BEAT = 2, // the event's lane beat
    TQ_TIMELINE_LOGIC_INPUT_BAR = 3,       // never holds
};
// Action types.
enum : uint32_t {
    TQ_TIMELINE_LOGIC_ACTION_NONE = 0,
    TQ_TIMELINE_LOGIC_ACTION_JUMP = 1,
};

// Size of a statement's parameter name field, terminator included.
#define TQ_TIMELINE_LOGIC_PARAM_SIZE 32

// Test names by value.
extern const char *const TQ_LOGIC_TEST_TYPE_NAMES[7];

union tq_timeline_logic_number {
    int64_t i; // INT
    double f;  // FLOAT
};

struct tq_timeline_logic_statement {
    uint32_t test;                            // test type
    char param[TQ_TIMELINE_LOGIC_PARAM_SIZE]; // PARAM input: the parameter's name
    uint32_t value_type;                      // INT or FLOAT
    tq_timeline_logic_number value;           // what the input is compared with
    uint8_t negate;                           // 1 inverts the outcome
    uint32_t input;                           // input type
};
static_assert(std::is_trivially_copyable_v<tq_timeline_logic_statement>);

// A typed number: the value of a logic parameter and the input handed to a statement.
struct tq_timeline_logic_value {
    uint32_t type; // INT or FLOAT
    tq_timeline_logic_number value;
};
static_assert(std::is_trivially_copyable_v<tq_timeline_logic_value>);

// A context's named values for logic statements, with the beats the process step writes.
struct tq_timeline_logic_params {
    tq_timeline_table params; // name -> tq_timeline_logic_value
    int64_t beat;             // the context's beat, for BEAT statements
    int64_t lane_beat;        // the running event's lane beat, for LANE_BEAT statements
};

// The LOGIC payload. The header comes first so that a pointer to the payload is a pointer
// to its tq_timeline_refcounted.
struct tq_timeline_logic {
    tq_timeline_refcounted ref;
    tq_timeline_array statements; // tq_timeline_logic_statement, copied as bytes
    uint32_t action;              // action type
    int64_t jump_offset;          // jump target in microbeats
    uint8_t relative;             // the lane jump's relative flag
};

// ---- Payload -------------------------------------------------------------------------------

// A new empty payload (count 1). 0, -2, or the array's error.
int tq_timeline_logic_new(tq_timeline_logic **out);
// A LOGIC event holding the single reference of a new payload with the given action type.
// 0, or -2 with the event untouched.
int tq_timeline_event_init_logic(tq_timeline_event *event, int64_t offset, uint32_t action);
// Free and copy operations of the payload.
void tq_timeline_logic_free_(tq_timeline_refcounted *obj);
int tq_timeline_logic_copy_(tq_timeline_refcounted **out, const tq_timeline_refcounted *obj);

// 0; -3 above JUMP.
int tq_timeline_logic_set_action_type(tq_timeline_logic *logic, uint32_t t);
uint32_t tq_timeline_logic_get_action_type(const tq_timeline_logic *logic);
// The jump settings are stored and read only while the action is JUMP (otherwise the
// setters do nothing and the getters return 0 and false).
void tq_timeline_logic_action_jump_set_offset(tq_timeline_logic *logic, int64_t offset);
void tq_timeline_logic_action_jump_set_relative(tq_timeline_logic *logic, bool relative);
int64_t tq_timeline_logic_action_jump_get_offset(const tq_timeline_logic *logic);
bool tq_timeline_logic_action_jump_get_relative(const tq_timeline_logic *logic);

int tq_timeline_logic_get_num_statements(const tq_timeline_logic *logic);
// Statement i, nullptr outside 0..n-1.
tq_timeline_logic_statement *tq_timeline_logic_get_statement(const tq_timeline_logic *logic, int i);
// Appends a copy; its index, or the array's error.
int tq_timeline_logic_append_statement(tq_timeline_logic *logic, const tq_timeline_logic_statement *statement);
// Inserts a copy before the existing statement i (negative counts from the end); the index
// it was inserted at, -1 when nothing was inserted, or the array's error.
int tq_timeline_logic_insert_statement(tq_timeline_logic *logic, int i, const tq_timeline_logic_statement *statement);
// 0 or the array's error (negative counts from the end).
int tq_timeline_logic_remove_statement(tq_timeline_logic *logic, int i);
// Moves statement from to the place before the statement at to. 0; -1 for a bad index;
// or the array's error.
int tq_timeline_logic_move_statement(tq_timeline_logic *logic, int from, int to);
void tq_timeline_logic_clear(tq_timeline_logic *logic);
// Statement i's value and value type, or its parameter name (at most 31 characters; nullptr
// counts as empty). 0, or -1 when there is no statement i.
int tq_timeline_logic_set_int(tq_timeline_logic *logic, int i, int64_t v);
int tq_timeline_logic_set_float(tq_timeline_logic *logic, int i, double v);
int tq_timeline_logic_set_param(tq_timeline_logic *logic, int i, const char *name);
// Index of the first statement that holds, -1 when none does (or there are none).
int tq_timeline_logic_evaluate(const tq_timeline_logic *logic, const tq_timeline_logic_params *params);

// Name lookups: the empty string for a value without a name, except
// tq_timeline_logic_input_type_get_name, which gives "?".
const char *tq_timeline_logic_test_type_get_name(uint32_t t);
const char *tq_timeline_logic_value_type_get_name(uint32_t t);
const char *tq_timeline_logic_action_type_get_name(uint32_t t);
const char *tq_timeline_logic_statement_input_type_get_name(uint32_t t);
const char *tq_timeline_logic_input_type_get_name(uint32_t t);
// Reverse lookups by exact name; -1 when unknown.
int tq_timeline_logic_test_find_type(const char *name);
int tq_timeline_logic_value_find_type(const char *name);
int tq_timeline_logic_action_find_type(const char *name);
int tq_timeline_logic_statement_input_find_type(const char *name);

// Tagged text of the payload (action and statements; values are not printed). nullptr
// stream: standard output.
void tq_timeline_logic_debug_dump(const tq_timeline_logic *logic, FILE *stream, int indent);

// ---- Statement -----------------------------------------------------------------------------

// A zero-filled heap statement (EQ, empty param, INT 0, not negated, PARAM), stored in *out
// when out is given. 0 or -2.
int tq_timeline_logic_statement_new(tq_timeline_logic_statement **out);
void tq_timeline_logic_statement_free(tq_timeline_logic_statement *statement);

// 0; -3 above TRUE (statement unchanged).
int tq_timeline_logic_statement_set_test_type(tq_timeline_logic_statement *s, uint32_t t);
uint32_t tq_timeline_logic_statement_get_test_type(const tq_timeline_logic_statement *s);
// Copies at most 31 characters (nullptr counts as empty) and terminates. 0.
int tq_timeline_logic_statement_set_param_name(tq_timeline_logic_statement *s, const char *name);
const char *tq_timeline_logic_statement_get_param_name(const tq_timeline_logic_statement *s);
int tq_timeline_logic_statement_set_negate(tq_timeline_logic_statement *s, bool negate);
bool tq_timeline_logic_statement_get_negate(const tq_timeline_logic_statement *s);
// 0; -3 above BAR (statement unchanged).
int tq_timeline_logic_statement_set_input_type(tq_timeline_logic_statement *s, uint32_t t);
uint32_t tq_timeline_logic_statement_get_input_type(const tq_timeline_logic_statement *s);
void tq_timeline_logic_statement_value_set_int(tq_timeline_logic_statement *s, int64_t v);
void tq_timeline_logic_statement_value_set_float(tq_timeline_logic_statement *s, double v);
uint32_t tq_timeline_logic_statement_value_get_type(const tq_timeline_logic_statement *s);
// The value; a FLOAT truncated toward zero (saturating, NaN gives 0).
int64_t tq_timeline_logic_statement_value_get_int(const tq_timeline_logic_statement *s);
// The value; an INT converted.
double tq_timeline_logic_statement_value_get_float(const tq_timeline_logic_statement *s);
// Whether the statement holds for the input (negate applied).
bool tq_timeline_logic_statement_evaluate(const tq_timeline_logic_statement *s, const tq_timeline_logic_value *input);

// ---- Logic parameters ----------------------------------------------------------------------

// Creates the table (1,024 initial buckets). 0 or the table's error.
int tq_timeline_logic_params_init(tq_timeline_logic_params *params);
void tq_timeline_logic_params_deinit(tq_timeline_logic_params *params);
// Insert or overwrite the named value (the whole name is the key). 0 or the table's error.
int tq_timeline_logic_params_set_int(tq_timeline_logic_params *params, const char *name, int64_t v);
int tq_timeline_logic_params_set_float(tq_timeline_logic_params *params, const char *name, double v);
// 0 when found (*out, when given, receives the value converted: FLOAT to int truncates and
// saturates); -1 when absent; -666 when the stored type is neither INT nor FLOAT; or the
// table's error.
int tq_timeline_logic_params_get_int(const tq_timeline_logic_params *params, const char *name, int64_t *out);
int tq_timeline_logic_params_get_float(const tq_timeline_logic_params *params, const char *name, double *out);
// 0 when removed, -1 when absent, or the table's error.
int tq_timeline_logic_params_unset(tq_timeline_logic_params *params, const char *name);

#endif
