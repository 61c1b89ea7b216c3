#include "timeline/osc_dispatch.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/status.h"

namespace {

// A private copy of str, nullptr for nullptr or the empty string. false when memory runs out.
bool osc_dup(const char *str, const char **out)
{
    *out = nullptr;
    if (str == nullptr || str[0] == 0)
        return true;
    const size_t n = strlen(str) + 1;
    char *copy = (char *)malloc(n);
    if (copy == nullptr)
        return false;
    memcpy(copy, str, n);
    *out = copy;
    return true;
}

bool osc_is_wild(const char *pattern)
{
    return pattern != nullptr && strpbrk(pattern, "*?[]{}") != nullptr;
}

// Whether str is one of the copies in the server's shared block.
bool osc_in_block(const tq_timeline_osc_server *server, const char *str)
{
    const uintptr_t p = (uintptr_t)str, start = (uintptr_t)server->strings;
    return server->strings != nullptr && p >= start && p - start < server->strings_size;
}

// Frees what the server's block does not hold.
void osc_free_own(const tq_timeline_osc_server *server, const char *str)
{
    if (!osc_in_block(server, str))
        free((void *)str);
}

void osc_row_release(const tq_timeline_osc_server *server, tq_timeline_osc_handler *row)
{
    osc_free_own(server, row->name);
    osc_free_own(server, row->address);
    osc_free_own(server, row->typetag);
    *row = tq_timeline_osc_handler{};
}

// Bytes a copy of str takes in the shared block: none for nullptr or the empty string.
size_t osc_copy_size(const char *str)
{
    return str == nullptr || str[0] == 0 ? 0 : strlen(str) + 1;
}

// Copies str to *at (nullptr for nullptr or the empty string, as osc_dup) and moves *at on.
const char *osc_put_copy(const char *str, char **at)
{
    const size_t n = osc_copy_size(str);
    if (n == 0)
        return nullptr;
    char *copy = *at;
    memcpy(copy, str, n);
    *at += n;
    return copy;
}

// A row over strings that are already private copies (nullptr when absent): what
// tq_timeline_osc_handler_init_ makes of the originals.
tq_timeline_osc_handler osc_row_over(const char *name, const char *address, const char *typetag,
                                     tq_timeline_osc_handler_fn function, void *user)
{
    tq_timeline_osc_handler h = {};
    h.name = name;
    h.address = address;
    h.typetag = typetag;
    h.address_len = h.address ? (uint32_t)strlen(h.address) : 0;
    h.typetag_len = h.typetag ? (uint32_t)strlen(h.typetag) : 0;
    h.address_wild = osc_is_wild(h.address) ? 1 : 0;
    h.typetag_wild = osc_is_wild(h.typetag) ? 1 : 0;
    h.function = function;
    h.user = user;
    return h;
}

bool osc_pattern_passes(const char *text, const char *pattern, bool wild)
{
    if (wild)
        return tq_timeline_osc_pattern_match(text, INT_MAX, pattern) == 1;
    return strcmp(text, pattern) == 0;
}

inline tq_timeline_osc_data *osc_data_of(tq_timeline_refcounted *obj)
{
    return reinterpret_cast<tq_timeline_osc_data *>(obj);
}

inline const tq_timeline_osc_data *osc_data_of(const tq_timeline_refcounted *obj)
{
    return reinterpret_cast<const tq_timeline_osc_data *>(obj);
}

// A payload's bytes follow its header in the same block: one allocation per event, where
// a message of a few words would otherwise cost a second one as large as itself. Bytes
// that grew later (the info prefix) live in a block of their own.
inline uint8_t *osc_inline_bytes(tq_timeline_osc_data *data)
{
    return reinterpret_cast<uint8_t *>(data + 1);
}

// Index of the first zero byte among the size bytes at p (size a multiple of 4), -1 when
// there is none: a word at a time, as OSC strings end within their last word.
int64_t osc_zero_at(const uint8_t *p, int64_t size)
{
    for (int64_t i = 0; i < size; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        if (((w - 0x01010101u) & ~w & 0x80808080u) == 0)
            continue;
        for (int64_t k = i;; ++k)
            if (p[k] == 0)
                return k;
    }
    return -1;
}

// Where the values begin in a message of n bytes (n >= 8, a multiple of 4), with the
// typetag's offset in *typetag_at: a quick scan accepts the well-formed head, and the codec
// judges whatever it does not, so that the payload's error codes stay the codec's.
int osc_head_offsets(const uint8_t *msg, int n, int32_t *typetag_at)
{
    const int64_t z = osc_zero_at(msg, n);
    const int64_t a = (z + 4) & ~(int64_t)3;
    if (z >= 0 && a + 4 <= n && msg[a] == ',') {
        const int64_t t = osc_zero_at(msg + a, n - a);
        if (t >= 0) {
            *typetag_at = (int32_t)a;
            return (int)(a + ((t + 4) & ~(int64_t)3));
        }
    }
    const char *letters = nullptr;
    const int head = tq_timeline_osc_head_decode(msg, n, nullptr, nullptr, &letters, nullptr);
    if (head >= 0)
        *typetag_at = (int32_t)(letters - 1 - reinterpret_cast<const char *>(msg));
    return head;
}

// A payload with count 1 and room for n bytes and room more in its own block, empty.
tq_timeline_osc_data *osc_data_block(int32_t n, int32_t room)
{
    void *block = malloc(sizeof(tq_timeline_osc_data) + (size_t)n + (size_t)room);
    if (block == nullptr)
        return nullptr;
    tq_timeline_osc_data *data = new (block) tq_timeline_osc_data{};
    tq_timeline_refcounted_init(&data->ref, tq_timeline_osc_free_);
    data->ref.copy = tq_timeline_osc_copy_;
    return data;
}

} // namespace

// ---- Server --------------------------------------------------------------------------------

int tq_timeline_osc_handler_init_(tq_timeline_osc_handler *row, const char *name, const char *address,
                                  const char *typetag, tq_timeline_osc_handler_fn function, void *user)
{
    const char *copies[3] = {};
    if (!osc_dup(name, &copies[0]) || !osc_dup(address, &copies[1]) || !osc_dup(typetag, &copies[2])) {
        for (const char *c : copies)
            free((void *)c);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    *row = osc_row_over(copies[0], copies[1], copies[2], function, user);
    return 0;
}

int tq_timeline_osc_server_init(tq_timeline_osc_server *server, const char *name, int n,
                                const tq_timeline_osc_handler *rows, void *user)
{
    *server = tq_timeline_osc_server{};
    server->user = user;
    // Every context and note sink copies its whole table: one block for all the copies
    // instead of one allocation per string.
    size_t size = osc_copy_size(name);
    for (int i = 0; rows != nullptr && i < n; ++i)
        size += osc_copy_size(rows[i].name) + osc_copy_size(rows[i].address) + osc_copy_size(rows[i].typetag);
    if (size > 0 && (server->strings = (char *)malloc(size)) == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    server->strings_size = size;
    char *at = server->strings;
    server->name = (char *)osc_put_copy(name, &at);
    if (n <= 0)
        return 0;
    server->handlers = (tq_timeline_osc_handler *)calloc((size_t)n, sizeof(tq_timeline_osc_handler));
    if (server->handlers == nullptr) {
        tq_timeline_osc_server_deinit(server);
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    }
    server->count = n;
    for (int i = 0; rows != nullptr && i < n; ++i) {
        const tq_timeline_osc_handler &r = rows[i];
        const char *row_name = osc_put_copy(r.name, &at);
        const char *address = osc_put_copy(r.address, &at);
        const char *typetag = osc_put_copy(r.typetag, &at);
        server->handlers[i] = osc_row_over(row_name, address, typetag, r.function, r.user);
    }
    return n;
}

void tq_timeline_osc_server_deinit(tq_timeline_osc_server *server)
{
    for (int i = 0; i < server->count; ++i)
        osc_row_release(server, &server->handlers[i]);
    free(server->handlers);
    osc_free_own(server, server->name);
    free(server->strings);
    server->handlers = nullptr;
    server->name = nullptr;
    server->count = 0;
    server->strings = nullptr;
    server->strings_size = 0;
}

const char *tq_timeline_osc_server_get_name(const tq_timeline_osc_server *server)
{
    return server->name ? server->name : "";
}

int tq_timeline_osc_server_set_name(tq_timeline_osc_server *server, const char *name)
{
    if (name == nullptr) {
        osc_free_own(server, server->name);
        server->name = nullptr;
        return 0;
    }
    const size_t n = strlen(name);
    char *copy = (char *)malloc(n + 1);
    if (copy == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    memcpy(copy, name, n + 1);
    osc_free_own(server, server->name);
    server->name = copy;
    return n > INT_MAX ? INT_MAX : (int)n;
}

void *tq_timeline_osc_server_get_user_data(const tq_timeline_osc_server *server)
{
    return server->user;
}

void tq_timeline_osc_server_set_user_data(tq_timeline_osc_server *server, void *user)
{
    server->user = user;
}

int tq_timeline_osc_server_get_num_handlers(const tq_timeline_osc_server *server)
{
    return server->count;
}

int tq_timeline_osc_server_set_num_handlers(tq_timeline_osc_server *server, int n)
{
    if (n <= 0) {
        for (int i = 0; i < server->count; ++i)
            osc_row_release(server, &server->handlers[i]);
        free(server->handlers);
        server->handlers = nullptr;
        server->count = 0;
        return 0;
    }
    if (n == server->count)
        return n;
    const int old = server->count;
    if (n < old) {
        for (int i = n; i < old; ++i)
            osc_row_release(server, &server->handlers[i]);
        // The dropped rows are gone whether or not the block shrinks.
        server->count = n;
    }
    void *grown = realloc(server->handlers, (size_t)n * sizeof(tq_timeline_osc_handler));
    if (grown == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    server->handlers = (tq_timeline_osc_handler *)grown;
    for (int i = old; i < n; ++i)
        server->handlers[i] = tq_timeline_osc_handler{};
    server->count = n;
    return n;
}

tq_timeline_osc_handler *tq_timeline_osc_server_get_handler(const tq_timeline_osc_server *server, int i)
{
    if (i < 0 || i >= server->count)
        return nullptr;
    return &server->handlers[i];
}

int tq_timeline_osc_server_set_handler2(tq_timeline_osc_server *server, int i, const char *name, const char *address,
                                        const char *typetag, tq_timeline_osc_handler_fn function, void *user)
{
    if (i < 0 || i >= server->count)
        return TQ_TIMELINE_ERR_GENERIC;
    tq_timeline_osc_handler row;
    const int rc = tq_timeline_osc_handler_init_(&row, name, address, typetag, function, user);
    if (rc < 0)
        return rc;
    osc_row_release(server, &server->handlers[i]);
    server->handlers[i] = row;
    return i;
}

int tq_timeline_osc_server_set_handler(tq_timeline_osc_server *server, int i, const tq_timeline_osc_handler *row)
{
    if (row == nullptr)
        return tq_timeline_osc_server_set_handler2(server, i, nullptr, nullptr, nullptr, nullptr, nullptr);
    return tq_timeline_osc_server_set_handler2(server, i, row->name, row->address, row->typetag, row->function,
                                               row->user);
}

int tq_timeline_osc_server_find_handler(const tq_timeline_osc_server *server, const char *address, const char *letters)
{
    if (address == nullptr || letters == nullptr)
        return TQ_TIMELINE_ERR_NOT_FOUND;
    for (int i = 0; i < server->count; ++i) {
        const tq_timeline_osc_handler &row = server->handlers[i];
        if (row.address == nullptr || row.typetag == nullptr)
            continue;
        if (osc_pattern_passes(address, row.address, row.address_wild) &&
            osc_pattern_passes(letters, row.typetag, row.typetag_wild))
            return i;
    }
    return TQ_TIMELINE_ERR_NOT_FOUND;
}

namespace {

// A row's pattern against a part of the message of len characters: a plain pattern matches
// when it has the same characters, which the lengths settle before any byte is compared.
bool osc_part_passes(const char *text, uint32_t len, const char *pattern, uint32_t pattern_len, bool wild)
{
    if (wild)
        return tq_timeline_osc_pattern_match(text, INT_MAX, pattern) == 1;
    return pattern_len == len && memcmp(text, pattern, len) == 0;
}

// tq_timeline_osc_server_find_handler with the lengths of the address and the letters known.
int osc_find_row(const tq_timeline_osc_server *server, const char *address, uint32_t address_len, const char *letters,
                 uint32_t count)
{
    for (int i = 0; i < server->count; ++i) {
        const tq_timeline_osc_handler &row = server->handlers[i];
        if (row.address == nullptr || row.typetag == nullptr)
            continue;
        if (osc_part_passes(address, address_len, row.address, row.address_len, row.address_wild) &&
            osc_part_passes(letters, count, row.typetag, row.typetag_len, row.typetag_wild))
            return i;
    }
    return TQ_TIMELINE_ERR_NOT_FOUND;
}

// Find, decode, call: the message's head (address, letters) read, its values from msg + head.
int osc_handle_read(tq_timeline_osc_server *server, const uint8_t *msg, int size, int head, const char *address,
                    int address_len, const char *letters, int count, int *out_row, tq_timeline_event *event)
{
    const int row_index = osc_find_row(server, address, (uint32_t)address_len, letters, (uint32_t)count);
    if (out_row)
        *out_row = row_index >= 0 ? row_index : -1;
    if (row_index < 0)
        return row_index;
    const tq_timeline_osc_handler *row = &server->handlers[row_index];
    if (row->function == nullptr)
        return TQ_TIMELINE_ERR_OSC_UNHANDLED;

    tq_timeline_osc_value values[TQ_TIMELINE_OSC_MAX_VALUES];
    const int n = count < TQ_TIMELINE_OSC_MAX_VALUES ? count : TQ_TIMELINE_OSC_MAX_VALUES;
    // A second "," opening the letters carries no value, so one letter fewer is decoded
    // and the count check below refuses the message.
    const int want = letters[0] == ',' ? n - 1 : n;
    int decoded = 0;
    const int r = tq_timeline_osc_values_decode(msg + head, size - head, letters, want, values, &decoded);
    if (r < 0)
        return r;
    if (decoded != n)
        return TQ_TIMELINE_ERR_OSC_VALUES;
    return row->function(server, row, address, address_len, letters, n, values, event);
}

// Index of the first zero byte in the word at p; the word holds one.
int osc_zero_in_word(const uint8_t *p)
{
    return p[0] == 0 ? 0 : p[1] == 0 ? 1 : p[2] == 0 ? 2 : 3;
}

} // namespace

int tq_timeline_osc_server_handle(tq_timeline_osc_server *server, const uint8_t *msg, int size, int *out_row,
                                  tq_timeline_event *event)
{
    const char *address = nullptr;
    const char *letters = nullptr;
    int address_len = 0;
    int count = 0;
    const int head = tq_timeline_osc_head_decode(msg, size, &address, &address_len, &letters, &count);
    if (head < 0) {
        if (out_row)
            *out_row = -1;
        return head;
    }
    return osc_handle_read(server, msg, size, head, address, address_len, letters, count, out_row, event);
}

int tq_timeline_osc_server_handle_data(tq_timeline_osc_server *server, const tq_timeline_osc_data *data, int *out_row,
                                       tq_timeline_event *event)
{
    const uint8_t *msg = data->bytes;
    const int to = data->typetag_offset, vo = data->values_offset;
    // A payload's head was read when it was made: the address ends in the last word before
    // the typetag, the letters in the last word before the values (both padded to words).
    if (msg == nullptr || to < 4 || vo < to + 4 || vo > data->size)
        return tq_timeline_osc_server_handle(server, msg, data->size, out_row, event);
    const int address_len = to - 4 + osc_zero_in_word(msg + to - 4);
    const int count = vo - 4 + osc_zero_in_word(msg + vo - 4) - to - 1;
    return osc_handle_read(server, msg, data->size, vo, reinterpret_cast<const char *>(msg), address_len,
                           reinterpret_cast<const char *>(msg) + to + 1, count, out_row, event);
}

// ---- Payload -------------------------------------------------------------------------------

void tq_timeline_osc_free_(tq_timeline_refcounted *obj)
{
    if (obj == nullptr)
        return;
    tq_timeline_osc_data *data = osc_data_of(obj);
    if (data->bytes != osc_inline_bytes(data))
        free(data->bytes);
    data->ref.~tq_timeline_refcounted();
    free(data);
}

int tq_timeline_osc_copy_(tq_timeline_refcounted **out, const tq_timeline_refcounted *obj)
{
    const tq_timeline_osc_data *src = osc_data_of(obj);
    tq_timeline_osc_data *copy = nullptr;
    const int r = tq_timeline_osc_data_new(&copy, src->bytes, (uint32_t)src->size);
    if (r < 0)
        return r;
    *out = &copy->ref;
    return r;
}

int tq_timeline_osc_data_new(tq_timeline_osc_data **out, const uint8_t *msg, uint32_t size)
{
    const int32_t n = (int32_t)size;
    // A negative size or a missing buffer is the caller's fault, never an empty message.
    if (n < 0 || (msg == nullptr && n > 0))
        return TQ_TIMELINE_ERR_OSC_SIZE;
    if (n > 0 && (n < 8 || (n & 3) != 0))
        return TQ_TIMELINE_ERR_OSC_SIZE;
    int32_t typetag_at = 0;
    const int head = n > 0 ? osc_head_offsets(msg, n, &typetag_at) : 0;
    if (head < 0)
        return head;
    tq_timeline_osc_data *data = osc_data_block(n, 0);
    if (data == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    if (n > 0) {
        data->bytes = osc_inline_bytes(data);
        memcpy(data->bytes, msg, (size_t)n);
        data->typetag_offset = typetag_at;
        data->values_offset = head;
        data->size = n;
    }
    *out = data;
    return n;
}

int tq_timeline_osc_data_make_(tq_timeline_osc_data **out, int32_t size, int32_t typetag_at, int32_t values_at,
                               int32_t room)
{
    tq_timeline_osc_data *data = osc_data_block(size, room);
    if (data == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    data->bytes = osc_inline_bytes(data);
    data->typetag_offset = typetag_at;
    data->values_offset = values_at;
    data->size = size;
    data->room = room;
    *out = data;
    return 0;
}

int tq_timeline_event_init_osc(tq_timeline_event *event, int64_t offset, int64_t duration, const uint8_t *bytes,
                               uint32_t size)
{
    tq_timeline_osc_data *data = nullptr;
    const int r = tq_timeline_osc_data_new(&data, bytes, size);
    if (r < 0)
        return r;
    event->type = TQ_TIMELINE_EVENT_TYPE_OSC;
    event->offset = offset;
    event->duration = duration;
    event->payload = &data->ref;
    event->lane_index = -1;
    event->sink_index = -1;
    event->output_index = -1;
    event->priority = 0;
    event->is_theme = 0;
    return r;
}

const char *tq_timeline_osc_data_get_address(const tq_timeline_osc_data *data)
{
    if (data == nullptr || data->size < 4 || data->bytes == nullptr)
        return nullptr;
    return (const char *)data->bytes;
}

const char *tq_timeline_osc_data_get_typetag(const tq_timeline_osc_data *data)
{
    if (data == nullptr || data->size < 8 || data->typetag_offset < 4 || data->bytes == nullptr)
        return nullptr;
    return (const char *)data->bytes + data->typetag_offset + 1;
}

int tq_timeline_osc_data_get_values(const tq_timeline_osc_data *data, int offset, const char *letters,
                                    tq_timeline_osc_value *values)
{
    if (data == nullptr || data->size < 8 || data->typetag_offset < 4 || data->values_offset < 8 ||
        data->bytes == nullptr || offset < 0 || (offset & 3) != 0)
        return TQ_TIMELINE_ERR_GENERIC;
    const int64_t at = (int64_t)data->values_offset + offset;
    const int64_t room = at < data->size ? data->size - at : 0;
    const int limit =
        (letters != nullptr && letters[0] == ',') ? TQ_TIMELINE_OSC_MAX_VALUES - 1 : TQ_TIMELINE_OSC_MAX_VALUES;
    return tq_timeline_osc_values_decode(room > 0 ? data->bytes + at : nullptr, (int)room, letters, limit, values,
                                         nullptr);
}

int tq_timeline_osc_data_insert_info(tq_timeline_osc_data *data, int64_t offset, int32_t sink_index, int32_t lane_index)
{
    if (data == nullptr || data->bytes == nullptr || data->size < 8 || data->typetag_offset < 4 ||
        data->values_offset < data->typetag_offset || data->values_offset > data->size)
        return TQ_TIMELINE_ERR_GENERIC;
    const int64_t to = data->typetag_offset;
    const uint8_t *tt = data->bytes + to;
    const uint8_t *z = (const uint8_t *)memchr(tt, 0, (size_t)(data->values_offset - to));
    if (z == nullptr)
        return TQ_TIMELINE_ERR_GENERIC;
    const int64_t len = z - tt; // the "," and its letters
    const int64_t rest = data->size - data->values_offset;
    const int64_t new_values = to + ((len + 7) & ~(int64_t)3);
    const int64_t new_size = new_values + 16 + rest;
    if (new_size > INT_MAX)
        return TQ_TIMELINE_ERR_OVERFLOW;
    uint8_t *bytes = nullptr;
    if (data->bytes == osc_inline_bytes(data) && new_size <= (int64_t)data->size + data->room) {
        // The block was made with room for the prefix: it grows in place.
        bytes = data->bytes;
        data->room -= (int32_t)(new_size - data->size);
    } else if (data->bytes == osc_inline_bytes(data)) {
        // Bytes that share the header's block cannot grow: they move to a block of their own.
        bytes = (uint8_t *)malloc((size_t)new_size);
        if (bytes != nullptr)
            memcpy(bytes, data->bytes, (size_t)data->size);
    } else {
        bytes = (uint8_t *)realloc(data->bytes, (size_t)new_size);
    }
    if (bytes == nullptr)
        return TQ_TIMELINE_ERR_OUT_OF_MEMORY;
    if (bytes != osc_inline_bytes(data))
        data->room = 0;
    data->bytes = bytes;
    memmove(bytes + new_values + 16, bytes + data->values_offset, (size_t)rest);
    // The letters and their terminator move three places on to make room for "hii".
    memmove(bytes + to + 4, bytes + to + 1, (size_t)len);
    bytes[to + 1] = 'h';
    bytes[to + 2] = 'i';
    bytes[to + 3] = 'i';
    memset(bytes + to + len + 3, 0, (size_t)(new_values - (to + len + 3)));
    tq_timeline_osc_uint64_encode(bytes + new_values, 8, (uint64_t)offset);
    tq_timeline_osc_int32_encode(bytes + new_values + 8, 4, sink_index);
    tq_timeline_osc_int32_encode(bytes + new_values + 12, 4, lane_index);
    data->values_offset = (int32_t)new_values;
    data->size = (int32_t)new_size;
    return (int)new_size;
}

void tq_timeline_osc_data_debug_dump(const tq_timeline_osc_data *data, FILE *stream, int indent)
{
    if (stream == nullptr)
        stream = stdout;
    if (data == nullptr) {
        fputs("NULL\n", stream);
        return;
    }
    const char *address = tq_timeline_osc_data_get_address(data);
    const char *letters = tq_timeline_osc_data_get_typetag(data);
    if (indent > 0)
        fprintf(stream, "%*c", indent, ' ');
    fprintf(stream, "<osc(%p) address=%s typetag=%s>\n", (const void *)data, address ? address : "(null)",
            letters ? letters : "(null)");
    if (letters != nullptr && data->values_offset >= 8 && data->values_offset <= data->size) {
        const uint8_t *values = data->bytes + data->values_offset;
        const int size = data->size - data->values_offset;
        const int w = indent + 2;
        int at = 0;
        for (const char *l = letters; *l != 0; ++l) {
            tq_timeline_osc_value v;
            const int r = tq_timeline_osc_value_decode_(values + at, size - at, *l, &v);
            if (r == TQ_TIMELINE_ERR_OSC_TYPE) {
                fprintf(stream, "%*c [%04d] %c (unknown)\n", w, ' ', at, *l);
                break; // the size of what follows is unknown
            }
            if (r < 0) {
                fprintf(stream, "%*c [%04d] '%c' error = %d\n", w, ' ', at, *l, r);
                break;
            }
            switch (*l) {
            case 'i': fprintf(stream, "%*c [%04d] 'i' = %d\n", w, ' ', at, v.i); break;
            case 'f': fprintf(stream, "%*c [%04d] 'f' = %f\n", w, ' ', at, (double)v.f); break;
            case 'd': fprintf(stream, "%*c [%04d] 'd' = %f\n", w, ' ', at, v.d); break;
            case 'h': fprintf(stream, "%*c [%04d] 'h' = %lld\n", w, ' ', at, (long long)v.h); break;
            case 't': fprintf(stream, "%*c [%04d] 't' = %llu\n", w, ' ', at, (unsigned long long)v.t); break;
            case 'r': fprintf(stream, "%*c [%04d] 'r' = 0x%08x\n", w, ' ', at, v.r); break;
            case 'm':
                fprintf(stream, "%*c [%04d] 'm' = 0x%02x 0x%02x 0x%02x 0x%02x\n", w, ' ', at, v.m[0], v.m[1], v.m[2],
                        v.m[3]);
                break;
            case 'c': {
                const char c = (v.c >= '!' && v.c <= '~') ? v.c : ' ';
                fprintf(stream, "%*c [%04d] 'c' = '%c'\n", w, ' ', at, c);
                break;
            }
            case 's':
            case 'S': fprintf(stream, "%*c [%04d] 's' = %s\n", w, ' ', at, v.s.data); break;
            case 'b':
                fprintf(stream, "%*c [%04d] 'b' = ", w, ' ', at);
                for (int k = 0; k < v.b.len; ++k)
                    fprintf(stream, "0x%02x ", v.b.data[k]);
                fputc('\n', stream);
                break;
            default: fprintf(stream, "%*c [%04d] '%c'\n", w, ' ', at, *l); break;
            }
            at += r;
        }
    }
    fputs("</osc>\n", stream);
}
