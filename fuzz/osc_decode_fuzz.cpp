// Arbitrary bytes through everything that reads an OSC message from outside: the message
// decoder, the payload constructor and its accessors, the printer, the handler dispatch and
// the address pattern matcher. Every input is copied into a block of exactly its size so
// that the address sanitizer reports any read past the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "timeline/osc.h"
#include "timeline/osc_dispatch.h"

namespace {

int fuzz_handler(tq_timeline_osc_server *, const tq_timeline_osc_handler *, const char *address, int address_len,
                 const char *letters, int num_values, const tq_timeline_osc_value *values, tq_timeline_event *)
{
    // Touch what a handler may rely on: the address, the letters and every value's bytes.
    unsigned sum = 0;
    for (int i = 0; i < address_len; ++i)
        sum += (unsigned char)address[i];
    const char *l = letters[0] == ',' ? letters + 1 : letters;
    for (int i = 0; i < num_values; ++i) {
        if (l[i] == 's' || l[i] == 'S') {
            for (int k = 0; k < values[i].s.len; ++k)
                sum += (unsigned char)values[i].s.data[k];
        } else if (l[i] == 'b') {
            for (int k = 0; k < values[i].b.len; ++k)
                sum += values[i].b.data[k];
        } else {
            sum += (unsigned)values[i].i;
        }
    }
    return (int)(sum & 1);
}

const tq_timeline_osc_handler FUZZ_ROWS[] = {
    {.name = "exact", .address = "/a", .typetag = "i", .function = fuzz_handler},
    {.name = "none", .address = "/silent", .typetag = "*", .function = nullptr},
    {.name = "set", .address = "/[a-c]/{on,of}", .typetag = "[if]*", .function = fuzz_handler},
    {.name = "star", .address = "/lane/*", .typetag = "*?", .function = fuzz_handler},
    {.name = "all", .address = "*", .typetag = "*", .function = fuzz_handler},
};

const char *const FUZZ_PATTERNS[] = {"/lane/*", "*?z", "/x{,y}z", "[!a-c]*", "*[a-z0-9]?{a,ab}b", "/{foo,bar}/*"};

tq_timeline_osc_server fuzz_server;
bool fuzz_server_ready = false;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_server_ready) {
        tq_timeline_osc_server_init(&fuzz_server, "fuzz", 5, FUZZ_ROWS, nullptr);
        fuzz_server_ready = true;
    }
    if (size > (1u << 20))
        return 0;
    const int n = (int)size;
    uint8_t *msg = (uint8_t *)malloc(size ? size : 1);
    if (msg == nullptr)
        return 0;
    if (size)
        memcpy(msg, data, size);

    static tq_timeline_osc_value values[TQ_TIMELINE_OSC_MAX_VALUES];
    const char *address = nullptr;
    const char *letters = nullptr;
    int address_len = 0, count = 0, num = 0;
    const int r = tq_timeline_osc_message_decode(msg, n, &address, &address_len, &letters, &count,
                                                 TQ_TIMELINE_OSC_MAX_VALUES, values, &num);
    if (r > n)
        abort();
    tq_timeline_osc_message_decode(msg, n, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);

    // A decoded message encodes back to the bytes it came from, up to the padding.
    if (r >= 0 && num == count && (letters == nullptr || letters[0] != ',')) {
        const int again =
            tq_timeline_osc_message_encode(nullptr, 0, address, address_len, letters, count, values, nullptr);
        if (again != r)
            abort();
    }

    char text[256];
    tq_timeline_osc_to_str(msg, n, text, sizeof text);
    tq_timeline_osc_to_str(msg, n, nullptr, 0);

    int row = 0;
    tq_timeline_osc_server_handle(&fuzz_server, msg, n, &row, nullptr);

    tq_timeline_osc_data *payload = nullptr;
    if (tq_timeline_osc_data_new(&payload, msg, (uint32_t)size) >= 0) {
        const char *tt = tq_timeline_osc_data_get_typetag(payload);
        tq_timeline_osc_data_get_values(payload, 0, tt, values);
        if (tq_timeline_osc_data_insert_info(payload, -1, 2, 3) >= 0) {
            if (tq_timeline_osc_data_get_values(payload, 16, tt ? tq_timeline_osc_data_get_typetag(payload) + 3 : "",
                                                values) < 0 &&
                r >= 0 && num == count)
                abort(); // values that decoded before must decode behind the prefix
        }
        tq_timeline_refcounted_decref(&payload->ref);
    }

    // The input as address text against fixed patterns. Patterns come only from the
    // engine's own handler tables, so they are not fuzzed.
    for (const char *p : FUZZ_PATTERNS)
        tq_timeline_osc_pattern_match((const char *)msg, n, p);

    if (n >= 4)
        tq_timeline_osc_strip_address_start(msg, n, msg[0] & 15);

    free(msg);
    return 0;
}
