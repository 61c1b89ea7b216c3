// OSC dispatch and the OSC event payload.
//
// A server is a table of handler rows (address pattern, typetag pattern, function). Given a
// message it finds the first row, in table order, whose two patterns match, decodes the
// values into a fixed local array and calls the row's function. A result of 0 or more
// consumes the event; a negative one passes it on. Order is priority: an earlier, wider
// pattern hides a later one.
//
// tq_timeline_osc_data is the reference-counted payload of OSC events: a private, validated
// copy of one message with the positions of its typetag and values.
#ifndef TQ_TIMELINE_OSC_DISPATCH_H
#define TQ_TIMELINE_OSC_DISPATCH_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "foundation/refcount.h"
#include "timeline/event.h"
#include "timeline/osc.h"

struct tq_timeline_osc_server;
struct tq_timeline_osc_handler;

// letters: the message's typetag letters (no ","); values: their decoded slots, strings and
// blobs pointing into the message. 0 or more consumes the event.
typedef int (*tq_timeline_osc_handler_fn)(tq_timeline_osc_server *server, const tq_timeline_osc_handler *row,
                                          const char *address, int address_len, const char *letters, int num_values,
                                          const tq_timeline_osc_value *values, tq_timeline_event *event);

// One row. Constant tables fill name, address, typetag, user and function (designated
// initialisers leave the rest at their defaults); a server keeps private copies of the three
// strings and computes the rest.
struct tq_timeline_osc_handler {
    const char *name = nullptr;                    // label, may be nullptr
    const char *address = nullptr;                 // address pattern; nullptr when absent
    const char *typetag = nullptr;                 // typetag pattern without ","; nullptr when absent
    uint32_t address_len = 0;                      // 0 when absent
    uint32_t typetag_len = 0;                      // 0 when absent
    void *user = nullptr;                          // data for the function
    tq_timeline_osc_handler_fn function = nullptr; // nullptr: matching the row gives -55
    uint8_t address_wild = 0;                      // the address pattern holds one of * ? [ ] { }
    uint8_t typetag_wild = 0;                      // the same for the typetag pattern
};
static_assert(std::is_trivially_copyable_v<tq_timeline_osc_handler>);

struct tq_timeline_osc_server {
    char *name;                        // private copy; nullptr when none
    void *user;                        // the owner (context, note sink)
    tq_timeline_osc_handler *handlers; // count rows, each owning its strings
    int32_t count;
    // The copies that init made of the name and of the rows' strings share this one block
    // (nullptr when there were none); a row or a name set later owns its strings one by one.
    char *strings;
    size_t strings_size;
};

// The payload of OSC events. The header comes first so that a pointer to the payload is a
// pointer to its tq_timeline_refcounted.
struct tq_timeline_osc_data {
    tq_timeline_refcounted ref;
    int32_t typetag_offset; // where the typetag's "," is
    int32_t values_offset;  // where the values begin
    int32_t size;           // message size in bytes
    uint8_t *bytes;         // private copy; nullptr for an empty payload
    // Spare bytes behind the message in the payload's own block, where the info prefix can
    // grow it in place; 0 once the bytes live in a block of their own.
    int32_t room;
};

// ---- Server --------------------------------------------------------------------------------

// Copies name and n rows (rows nullptr: n zeroed rows). n (0 when n <= 0); -2; on a failing
// row everything copied so far is freed and its code returned.
int tq_timeline_osc_server_init(tq_timeline_osc_server *server, const char *name, int n,
                                const tq_timeline_osc_handler *rows, void *user);
// Copies each string that is present and not empty (else nullptr), sets lengths and wildcard
// flags. 0 or -2 (nothing left allocated).
int tq_timeline_osc_handler_init_(tq_timeline_osc_handler *row, const char *name, const char *address,
                                  const char *typetag, tq_timeline_osc_handler_fn function, void *user);
void tq_timeline_osc_server_deinit(tq_timeline_osc_server *server);
// The name, or "" when none.
const char *tq_timeline_osc_server_get_name(const tq_timeline_osc_server *server);
// The new name's length; nullptr clears (0); -2 (the old name stays).
int tq_timeline_osc_server_set_name(tq_timeline_osc_server *server, const char *name);
void *tq_timeline_osc_server_get_user_data(const tq_timeline_osc_server *server);
void tq_timeline_osc_server_set_user_data(tq_timeline_osc_server *server, void *user);
int tq_timeline_osc_server_get_num_handlers(const tq_timeline_osc_server *server);
// Resizes the table (dropped rows freed, new rows zeroed). n, 0 for n <= 0, or -2.
int tq_timeline_osc_server_set_num_handlers(tq_timeline_osc_server *server, int n);
// Row i, nullptr outside 0..count-1.
tq_timeline_osc_handler *tq_timeline_osc_server_get_handler(const tq_timeline_osc_server *server, int i);
// Replace row i with a copy. i; -1 for a bad index; -2 (the old row stays).
int tq_timeline_osc_server_set_handler(tq_timeline_osc_server *server, int i, const tq_timeline_osc_handler *row);
int tq_timeline_osc_server_set_handler2(tq_timeline_osc_server *server, int i, const char *name, const char *address,
                                        const char *typetag, tq_timeline_osc_handler_fn function, void *user);
// Index of the first row whose two patterns match; -3 when none.
int tq_timeline_osc_server_find_handler(const tq_timeline_osc_server *server, const char *address, const char *letters);
// Decode, find, call. The function's result; the head's error, -3 (no row), -55 (row
// without function), a value's error, or -56 (value count mismatch). *out_row is the row
// found, -1 when none.
int tq_timeline_osc_server_handle(tq_timeline_osc_server *server, const uint8_t *msg, int size, int *out_row,
                                  tq_timeline_event *event);

// The same on a payload, whose head was read when it was made. Same results.
int tq_timeline_osc_server_handle_data(tq_timeline_osc_server *server, const tq_timeline_osc_data *data, int *out_row,
                                       tq_timeline_event *event);

// ---- Payload -------------------------------------------------------------------------------

// Validates and copies one message. The size (0 for an empty payload, made for size 0);
// -50 for a negative size, a nullptr buffer with a positive size or a malformed head; -52,
// -54, -2. *out is set only on success.
int tq_timeline_osc_data_new(tq_timeline_osc_data **out, const uint8_t *msg, uint32_t size);
// Spare bytes that the info prefix needs to grow any message in place.
#define TQ_TIMELINE_OSC_INFO_ROOM 20
// A payload of size bytes (8 or more, a multiple of 4) for the caller to write, with room
// spare bytes behind them: a message whose typetag's "," is at typetag_at and whose values
// begin at values_at, which the caller vouches for. 0 or -2.
int tq_timeline_osc_data_make_(tq_timeline_osc_data **out, int32_t size, int32_t typetag_at, int32_t values_at,
                               int32_t room);
// An OSC event holding the single reference of a new payload copied from bytes. The size,
// or the payload's error with the event untouched. duration is stored as given.
int tq_timeline_event_init_osc(tq_timeline_event *event, int64_t offset, int64_t duration, const uint8_t *bytes,
                               uint32_t size);
// Free and copy operations of the payload. The copy returns the size on success: callers
// treat only negative results as failure.
void tq_timeline_osc_free_(tq_timeline_refcounted *obj);
int tq_timeline_osc_copy_(tq_timeline_refcounted **out, const tq_timeline_refcounted *obj);

// The address (the bytes begin with it); nullptr when size is below 4.
const char *tq_timeline_osc_data_get_address(const tq_timeline_osc_data *data);
// The typetag letters after the ","; nullptr when the payload is too short.
const char *tq_timeline_osc_data_get_typetag(const tq_timeline_osc_data *data);
// Decodes from values_offset + offset one value per letter (a leading "," skipped; at most
// 1024 letters counting it); values may be nullptr. The bytes decoded; -1 for a short payload
// or an offset that is negative or not a multiple of 4; a value's error; -4.
int tq_timeline_osc_data_get_values(const tq_timeline_osc_data *data, int offset, const char *letters,
                                    tq_timeline_osc_value *values);
// Where the info values sit among the values of a message that carries them; the message's
// own values follow them.
enum {
    TQ_TIMELINE_OSC_INFO_OFFSET = 0,
    TQ_TIMELINE_OSC_INFO_SINK_INDEX = 1,
    TQ_TIMELINE_OSC_INFO_LANE_INDEX = 2,
    TQ_TIMELINE_OSC_INFO_NUM_VALUES = 3,
};
// Puts "hii" in front of the letters and (offset, sink_index, lane_index) in front of the
// values, in place: the caller must hold the only reference. The new size; -1 on an empty
// payload; -2 (payload unchanged); -4.
int tq_timeline_osc_data_insert_info(tq_timeline_osc_data *data, int64_t offset, int32_t sink_index,
                                     int32_t lane_index);
// Tagged text of the message, one line per value. nullptr stream: standard output.
void tq_timeline_osc_data_debug_dump(const tq_timeline_osc_data *data, FILE *stream, int indent);

#endif
