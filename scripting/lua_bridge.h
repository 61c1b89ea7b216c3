// Values that cross between scripts and the engine: OSC messages built and read by scripts,
// OSC value slots pushed as call arguments, events as Lua tables and back, the pretty
// printer of the logging rows and parsed JSON trees as Lua values.
//
// A blob is a full userdata holding raw bytes (its size is the userdata's size) whose
// metatable is the one registered under the name "blob"; a userdata with any other metatable
// is no blob.
//
// Lua event table (both directions): type, offset, duration, priority, is_theme, lane_index,
// sink_index, and for OSC events whose payload decodes also address, typetag (no ",") and
// values (one entry per letter). Where a table is read a number may be given as a string
// that reads as one; absent keys take the defaults 1 (OSC), 0, 0, 0, false, -1, -1.
//
// The two lua_CFunctions raise Lua errors (with the position prefix) for every failure. The
// engine-facing functions return status codes and leave the stack as they found it on every
// failure; they read script-owned tables only with raw access, so no metamethod runs, and
// they raise only when the Lua library itself runs out of memory (callers run them inside a
// protected call), for peek_values when asked for more values than the stack holds, and for
// push_event, which makes the table with a few Lua instructions of its own, when it runs in
// an entry whose budget is spent.
#ifndef TQ_SCRIPTING_LUA_BRIDGE_H
#define TQ_SCRIPTING_LUA_BRIDGE_H

#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>
#include <lua.hpp>

#include "timeline/event.h"
#include "timeline/osc.h"

// Registry name of the blob metatable.
#define TQ_TIMELINE_LUA_BLOB_META "blob"
// Value slots of osc_encode, osc_decode and the event conversions.
#define TQ_TIMELINE_LUA_MAX_VALUES 128
// Message buffer of the table-to-event conversion.
#define TQ_TIMELINE_LUA_EVENT_MSG_SIZE 1024

// Creates the blob metatable unless the state has it. 0.
int tq_timeline_scripting_lua_bridge_open_(lua_State *L);

// Pushes a new blob holding a copy of len bytes of data (len <= 0 or data NULL: empty). 1.
int tq_timeline_scripting_lua_push_blob(lua_State *L, const void *data, size_t len);
// The bytes of the blob at index and their count in *out_len; NULL (and *out_len 0) when the
// value is not a blob. Never raises except on memory exhaustion; out_len may be NULL.
const uint8_t *tq_timeline_scripting_lua_to_blob(lua_State *L, int index, size_t *out_len);

// Lua function (address, typetag, values...) -> blob, size. One value per type letter (a
// leading "," allowed, at most 128 letters); errors "Typetag is too long (max %d).",
// "Number of arguments does not match typetag (want %d got %d).",
// "Invalid/unsupported type '%c' for arg %d." and "Invalid OSC data (%d): %s".
int tq_timeline_scripting_lua_osc_encode(lua_State *L);
// Lua function (blob) -> message table {address, typetag, [1..n]}, size in bytes. Errors
// "Invalid OSC data (%d): %s" and "Invalid/unsupported type '%c' at %d.".
int tq_timeline_scripting_lua_osc_decode(lua_State *L);

// Pushes one Lua value per slot for the first n letters of typetag (a leading "," skipped;
// stops at the typetag's end). The number of values pushed (less than n when the typetag is
// shorter); -22 (TQ_TIMELINE_ERR_CONVERSION) with nothing left pushed for a letter the
// bridge does not convert; -20 for values NULL with letters to push; -4 when the stack
// cannot grow by n slots.
int tq_timeline_scripting_lua_push_values(lua_State *L, const char *typetag, int n,
                                          const tq_timeline_osc_value *values);
// The same for calls that must not raise: only letters whose values need no allocation
// (numbers, booleans, nil), and no room asked of the stack (the caller has n slots free).
// The number of values pushed, or -1 with nothing pushed for any other letter or NULL values.
int tq_timeline_scripting_lua_push_plain_values(lua_State *L, const char *typetag, int n,
                                                const tq_timeline_osc_value *values);
// Describes the top n stack values without removing them, topmost first (entry k is the
// value at -(k+1)): boolean T or F, number d, string s (pointer valid while it stays on the
// stack), full userdata b (pointer and size), anything else N. No zero is written after the
// letters; either output may be NULL. Returns n (0 for n <= 0). Raises a bad-argument error
// when the stack holds fewer than n values.
int tq_timeline_scripting_lua_peek_values(lua_State *L, char *typetag, int n, tq_timeline_osc_value *values);

// Pushes a new event table for event. 1; -20 with nothing pushed for a NULL event.
int tq_timeline_scripting_lua_push_event(lua_State *L, const tq_timeline_event *event);
// Reads the event table at the top of the stack (left in place) into *event, which must be
// uninitialised or released (event NULL: only check the table). OSC events: the message
// size (the payload's initialisation result); other types 0. -20 not a table, -22 a letter
// the bridge does not convert, the OSC encoder's codes, the payload's codes (-2).
int tq_timeline_scripting_lua_to_event(lua_State *L, tq_timeline_event *event);

// Renders the value at index (negative: counted from the top) as text, snprintf-like: at
// most size - 1 bytes and a terminating zero are written when size > 0; the full length is
// returned. Tables render as {v, key=v, ...}; a table that is already being rendered (a
// cycle) renders as <cycle>, and nesting deeper than 32 tables as {...}.
int tq_timeline_lua_pretty_print_(lua_State *L, int index, char *buffer, int size);
// The same text, but the printer stops where the buffer is full (it looks at no more of a
// long string or a big table than fits) and returns the length written; 0 without a buffer.
int tq_timeline_lua_pretty_print_cut_(lua_State *L, int index, char *buffer, int size);

// Pushes the Lua value of a parsed JSON node. 0; -1 with nothing left pushed for a node type
// it does not know (also inside an array or object), a NULL node or nesting deeper than the
// JSON reader accepts (1000).
int tq_timeline_push_json_(lua_State *L, const cJSON *node);

// The two Lua functions as rows, ended by a {NULL, NULL} row.
extern const luaL_Reg TQ_TIMELINE_LUA_BRIDGE_FUNCS_[];

#endif
