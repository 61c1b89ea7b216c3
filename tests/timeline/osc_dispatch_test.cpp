#include "timeline/osc_dispatch.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace {

typedef std::vector<uint8_t> bytes;

bytes encode(const char *address, const char *tags, const tq_timeline_osc_value *values = nullptr)
{
    const int n = tq_timeline_osc_message_encode(nullptr, 0, address, 1024, tags, 4096, values, nullptr);
    EXPECT_GT(n, 0);
    bytes out((size_t)(n > 0 ? n : 0));
    EXPECT_EQ(n, tq_timeline_osc_message_encode(out.data(), n, address, 1024, tags, 4096, values, nullptr));
    return out;
}

bytes one_int(const char *address, int32_t v)
{
    tq_timeline_osc_value x = {};
    x.i = v;
    return encode(address, "i", &x);
}

// What the last handler call saw.
struct call {
    int row = -1;
    std::string address;
    std::string letters;
    int num_values = -1;
    int32_t first = 0;
    int32_t last = 0;
    tq_timeline_event *event = nullptr;
};

int record(tq_timeline_osc_server *server, const tq_timeline_osc_handler *row, const char *address, int address_len,
           const char *letters, int num_values, const tq_timeline_osc_value *values, tq_timeline_event *event)
{
    call *c = (call *)tq_timeline_osc_server_get_user_data(server);
    c->row = (int)(row - tq_timeline_osc_server_get_handler(server, 0));
    c->address.assign(address, (size_t)address_len);
    c->letters = letters;
    c->num_values = num_values;
    if (num_values > 0 && letters[0] == 'i') {
        c->first = values[0].i;
        c->last = values[num_values - 1].i;
    }
    c->event = event;
    return (int)(intptr_t)row->user;
}

struct server_fixture {
    tq_timeline_osc_server server;
    call seen;
    server_fixture(int n, const tq_timeline_osc_handler *rows)
    {
        EXPECT_EQ(n, tq_timeline_osc_server_init(&server, "test", n, rows, &seen));
    }
    ~server_fixture() { tq_timeline_osc_server_deinit(&server); }
    int handle(const bytes &msg, int *out_row, tq_timeline_event *event = nullptr)
    {
        return tq_timeline_osc_server_handle(&server, msg.data(), (int)msg.size(), out_row, event);
    }
};

TEST(OscServer, TheFirstMatchingRowWins)
{
    const tq_timeline_osc_handler rows[] = {
        {.name = "exact", .address = "/a", .typetag = "i", .user = (void *)5, .function = record},
        {.name = "wide", .address = "/*", .typetag = "i", .user = (void *)7, .function = record},
        {.name = "later", .address = "/b", .typetag = "i", .user = (void *)9, .function = record},
        {.name = "no typetag", .address = "/c", .typetag = nullptr, .function = record},
    };
    server_fixture f(4, rows);
    EXPECT_STREQ("test", tq_timeline_osc_server_get_name(&f.server));
    EXPECT_EQ(0, tq_timeline_osc_server_get_handler(&f.server, 0)->address_wild);
    EXPECT_EQ(1, tq_timeline_osc_server_get_handler(&f.server, 1)->address_wild);
    // The server holds its own copies of the strings.
    EXPECT_NE(rows[0].address, tq_timeline_osc_server_get_handler(&f.server, 0)->address);

    tq_timeline_event ev = {};
    int row = 99;
    EXPECT_EQ(5, f.handle(one_int("/a", 11), &row, &ev));
    EXPECT_EQ(0, row);
    EXPECT_EQ(0, f.seen.row);
    EXPECT_EQ("/a", f.seen.address);
    EXPECT_EQ(11, f.seen.first);
    EXPECT_EQ(&ev, f.seen.event);

    // The wide row hides the later exact one.
    EXPECT_EQ(7, f.handle(one_int("/b", 12), &row));
    EXPECT_EQ(1, row);

    struct miss {
        bytes msg;
    } misses[] = {{encode("/a", "f")}, {encode("/ab", "ii")}, {encode("/c", "")}};
    for (const miss &m : misses) {
        row = 99;
        EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, f.handle(m.msg, &row));
        EXPECT_EQ(-1, row);
    }
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_osc_server_find_handler(&f.server, "/ab", "f"));
}

TEST(OscServer, ExactAndWildPatterns)
{
    const tq_timeline_osc_handler rows[] = {
        {.address = "/a", .typetag = "[if]", .function = record},
        {.address = "/x/{on,of}", .typetag = "*", .function = record},
    };
    server_fixture f(2, rows);
    struct row {
        const char *address;
        const char *letters;
        int found;
    } cases[] = {
        {"/a", "i", 0},
        {"/a", "f", 0},
        {"/a", "ii", TQ_TIMELINE_ERR_NOT_FOUND},
        {"/ab", "i", TQ_TIMELINE_ERR_NOT_FOUND},
        {"/x/on", "", 1},
        {"/x/of", "ih", 1},
        {"/x/o", "i", TQ_TIMELINE_ERR_NOT_FOUND},
        {"/x/onx", "i", TQ_TIMELINE_ERR_NOT_FOUND},
    };
    for (const row &c : cases)
        EXPECT_EQ(c.found, tq_timeline_osc_server_find_handler(&f.server, c.address, c.letters))
            << c.address << " " << c.letters;
}

TEST(OscServer, RefusesWhatItCannotCall)
{
    const tq_timeline_osc_handler rows[] = {
        {.address = "/other", .typetag = "*", .function = record},
        {.address = "/silent", .typetag = "*", .function = nullptr},
        {.address = "/any", .typetag = "*", .function = record},
    };
    server_fixture f(3, rows);
    int row = 99;
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_UNHANDLED, f.handle(encode("/silent", "i"), &row));
    EXPECT_EQ(1, row);

    // A typetag that begins with two commas: one value short of the letters.
    const bytes two_commas = {'/', 'a', 'n', 'y', 0, 0, 0, 0, ',', ',', 'i', 0, 0, 0, 0, 1};
    f.seen = call{};
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_VALUES, f.handle(two_commas, &row));
    EXPECT_EQ(2, row);
    EXPECT_EQ(-1, f.seen.row); // the function was not called

    // Malformed heads and values are reported with no row.
    const bytes no_comma = {'/', 'a', 'n', 'y', 0, 0, 0, 0, 'i', 0, 0, 0};
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_TYPETAG, f.handle(no_comma, &row));
    EXPECT_EQ(-1, row);
    const bytes short_value = {'/', 'a', 'n', 'y', 0, 0, 0, 0, ',', 'h', 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE, f.handle(short_value, &row));
    EXPECT_EQ(2, row);
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE, tq_timeline_osc_server_handle(&f.server, nullptr, 0, &row, nullptr));
    EXPECT_EQ(-1, row);
}

TEST(OscServer, PassesAtMost1024Values)
{
    const tq_timeline_osc_handler rows[] = {{.address = "/many", .typetag = "*", .function = record}};
    server_fixture f(1, rows);
    const int n = 1030;
    std::string tags(n, 'i');
    std::vector<tq_timeline_osc_value> values((size_t)n);
    for (int i = 0; i < n; ++i)
        values[(size_t)i].i = i + 1;
    const bytes msg = encode("/many", tags.c_str(), values.data());
    int row = -1;
    EXPECT_EQ(0, f.handle(msg, &row));
    EXPECT_EQ(1024, f.seen.num_values);
    EXPECT_EQ(1, f.seen.first);
    EXPECT_EQ(1024, f.seen.last);
}

TEST(OscServer, RowsCanBeResizedAndReplaced)
{
    tq_timeline_osc_server s;
    ASSERT_EQ(2, tq_timeline_osc_server_init(&s, nullptr, 2, nullptr, nullptr));
    EXPECT_STREQ("", tq_timeline_osc_server_get_name(&s));
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_osc_server_find_handler(&s, "/a", "")); // zeroed rows
    EXPECT_EQ(1, tq_timeline_osc_server_set_handler2(&s, 1, "r", "/a/*", "", record, nullptr));
    // An empty typetag pattern is no pattern: the row never matches.
    EXPECT_EQ(nullptr, tq_timeline_osc_server_get_handler(&s, 1)->typetag);
    EXPECT_EQ(TQ_TIMELINE_ERR_NOT_FOUND, tq_timeline_osc_server_find_handler(&s, "/a/b", ""));
    EXPECT_EQ(1, tq_timeline_osc_server_set_handler2(&s, 1, "r", "/a/*", "*", record, nullptr));
    EXPECT_EQ(1, tq_timeline_osc_server_find_handler(&s, "/a/b", ""));
    EXPECT_EQ(4u, tq_timeline_osc_server_get_handler(&s, 1)->address_len);
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_osc_server_set_handler2(&s, 2, "r", "/a", "*", record, nullptr));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_osc_server_set_handler(&s, -1, nullptr));

    EXPECT_EQ(5, tq_timeline_osc_server_set_num_handlers(&s, 5));
    EXPECT_EQ(nullptr, tq_timeline_osc_server_get_handler(&s, 4)->address);
    EXPECT_EQ(1, tq_timeline_osc_server_find_handler(&s, "/a/b", ""));
    tq_timeline_osc_handler copy = *tq_timeline_osc_server_get_handler(&s, 1);
    EXPECT_EQ(4, tq_timeline_osc_server_set_handler(&s, 4, &copy));
    EXPECT_EQ(1, tq_timeline_osc_server_set_num_handlers(&s, 1));
    EXPECT_EQ(nullptr, tq_timeline_osc_server_get_handler(&s, 1));
    EXPECT_EQ(0, tq_timeline_osc_server_set_num_handlers(&s, 0));
    EXPECT_EQ(0, tq_timeline_osc_server_get_num_handlers(&s));

    EXPECT_EQ(4, tq_timeline_osc_server_set_name(&s, "name"));
    EXPECT_STREQ("name", tq_timeline_osc_server_get_name(&s));
    EXPECT_EQ(0, tq_timeline_osc_server_set_name(&s, nullptr));
    EXPECT_STREQ("", tq_timeline_osc_server_get_name(&s));
    tq_timeline_osc_server_deinit(&s);

    EXPECT_EQ(0, tq_timeline_osc_server_init(&s, "x", -3, nullptr, nullptr));
    tq_timeline_osc_server_deinit(&s);
}

TEST(OscServer, RowsCopiedFromATableCanBeReplacedDroppedAndRenamed)
{
    // The copies init makes share one block: replacing, dropping or renaming must release
    // only what was allocated on its own, and leave the other copies readable.
    const tq_timeline_osc_handler table[] = {
        {.name = "first", .address = "/a/*", .typetag = "i", .function = record},
        {.name = nullptr, .address = "/b", .typetag = "", .function = record},
        {.name = "third", .address = "/c", .typetag = "[if]", .function = record},
    };
    tq_timeline_osc_server s;
    ASSERT_EQ(3, tq_timeline_osc_server_init(&s, "server", 3, table, nullptr));
    EXPECT_STREQ("server", tq_timeline_osc_server_get_name(&s));
    EXPECT_NE(table[0].address, tq_timeline_osc_server_get_handler(&s, 0)->address); // private copies
    EXPECT_EQ(nullptr, tq_timeline_osc_server_get_handler(&s, 1)->name);
    EXPECT_EQ(nullptr, tq_timeline_osc_server_get_handler(&s, 1)->typetag);
    EXPECT_EQ(1, tq_timeline_osc_server_get_handler(&s, 0)->address_wild);
    EXPECT_EQ(1, tq_timeline_osc_server_get_handler(&s, 2)->typetag_wild);
    EXPECT_EQ(4u, tq_timeline_osc_server_get_handler(&s, 2)->typetag_len);
    EXPECT_EQ(2, tq_timeline_osc_server_find_handler(&s, "/c", "f"));

    tq_timeline_osc_handler copy = *tq_timeline_osc_server_get_handler(&s, 2);
    EXPECT_EQ(0, tq_timeline_osc_server_set_handler(&s, 0, &copy)); // a shared copy replaced
    EXPECT_EQ(0, tq_timeline_osc_server_find_handler(&s, "/c", "i"));
    EXPECT_EQ(2, tq_timeline_osc_server_set_num_handlers(&s, 2)); // a shared copy dropped
    EXPECT_EQ(2, tq_timeline_osc_server_set_num_handlers(&s, 2));
    EXPECT_EQ(3, tq_timeline_osc_server_set_num_handlers(&s, 3));
    EXPECT_EQ(2, tq_timeline_osc_server_set_handler(&s, 2, tq_timeline_osc_server_get_handler(&s, 0)));
    EXPECT_STREQ("third", tq_timeline_osc_server_get_handler(&s, 2)->name);
    EXPECT_EQ(0, tq_timeline_osc_server_set_handler(&s, 0, nullptr)); // the own copy released
    EXPECT_STREQ("/b", tq_timeline_osc_server_get_handler(&s, 1)->address);
    EXPECT_EQ(2, tq_timeline_osc_server_find_handler(&s, "/c", "i"));

    EXPECT_EQ(3, tq_timeline_osc_server_set_name(&s, "new")); // the shared name replaced
    EXPECT_STREQ("new", tq_timeline_osc_server_get_name(&s));
    tq_timeline_osc_server_deinit(&s);

    ASSERT_EQ(3, tq_timeline_osc_server_init(&s, nullptr, 3, table, nullptr));
    EXPECT_EQ(0, tq_timeline_osc_server_set_name(&s, nullptr));
    EXPECT_EQ(0, tq_timeline_osc_server_set_num_handlers(&s, 0));
    tq_timeline_osc_server_deinit(&s);
}

// ---- Payload -------------------------------------------------------------------------------

struct data_holder {
    tq_timeline_osc_data *data = nullptr;
    ~data_holder()
    {
        if (data)
            tq_timeline_refcounted_decref(&data->ref);
    }
};

TEST(OscData, NewValidatesTheMessage)
{
    const bytes good = one_int("/a", 1);
    const bytes x_not_comma = {'/', 'a', 0, 0, 'x', 'i', 0, 0, 0, 0, 0, 1};
    const bytes no_address_end = {'/', 'a', 'b', 'c', 'd', 'e', 'f', 'g', ',', 0, 0, 0};
    const bytes no_typetag_end = {'/', 'a', 0, 0, ',', 'i', 'i', 'i'};
    const bytes nothing_after_address = {'/', 'a', 'b', 'c', 'd', 'e', 0, 0};
    struct row {
        const uint8_t *msg;
        uint32_t size;
        int result;
    } rows[] = {
        {good.data(), 12, 12},
        {good.data(), 10, TQ_TIMELINE_ERR_OSC_SIZE},
        {good.data(), 4, TQ_TIMELINE_ERR_OSC_SIZE},
        {good.data(), 0, 0},
        {nullptr, 0, 0},
        {nullptr, 12, TQ_TIMELINE_ERR_OSC_SIZE},
        {good.data(), 0xFFFFFFFFu, TQ_TIMELINE_ERR_OSC_SIZE},
        {good.data(), 0x80000000u, TQ_TIMELINE_ERR_OSC_SIZE},
        {x_not_comma.data(), 12, TQ_TIMELINE_ERR_OSC_TYPETAG},
        {no_address_end.data(), 12, TQ_TIMELINE_ERR_OSC_SIZE},
        {no_typetag_end.data(), 8, TQ_TIMELINE_ERR_OSC_SIZE},
        {nothing_after_address.data(), 8, TQ_TIMELINE_ERR_OSC_SIZE},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const row &r = rows[i];
        data_holder h;
        tq_timeline_osc_data *sentinel = (tq_timeline_osc_data *)&h;
        h.data = sentinel;
        const int got = tq_timeline_osc_data_new(&h.data, r.msg, r.size);
        EXPECT_EQ(r.result, got) << "row " << i;
        if (got < 0) {
            EXPECT_EQ(sentinel, h.data) << "row " << i;
            h.data = nullptr;
            continue;
        }
        ASSERT_NE(sentinel, h.data);
        EXPECT_EQ(1, tq_timeline_refcounted_get_refcount(&h.data->ref));
        EXPECT_EQ(r.result, h.data->size);
        if (r.result == 0) {
            EXPECT_EQ(nullptr, h.data->bytes);
            EXPECT_EQ(0, h.data->typetag_offset);
            EXPECT_EQ(0, h.data->values_offset);
            EXPECT_EQ(nullptr, tq_timeline_osc_data_get_address(h.data));
            EXPECT_EQ(nullptr, tq_timeline_osc_data_get_typetag(h.data));
        } else {
            EXPECT_EQ(4, h.data->typetag_offset);
            EXPECT_EQ(8, h.data->values_offset);
            EXPECT_NE(r.msg, h.data->bytes); // a private copy
            EXPECT_STREQ("/a", tq_timeline_osc_data_get_address(h.data));
            EXPECT_STREQ("i", tq_timeline_osc_data_get_typetag(h.data));
        }
    }
}

TEST(OscData, NewReadsEveryHeadAsTheCodecDoes)
{
    // Addresses of 1 to 9 characters put the terminator at every place in a word; bytes
    // above 0x7f and stray bytes after the terminator must not be taken for it. Every cut of
    // each message at a word boundary must fail with the codec's own code.
    for (int alen = 1; alen <= 9; ++alen) {
        for (int letters = 0; letters <= 6; ++letters) {
            for (const bool junk : {false, true}) {
                std::string address = "/";
                for (int k = 1; k < alen; ++k)
                    address += (char)(k % 3 == 0 ? '\xe9' : 'a' + k);
                const std::string tags(letters, 'i');
                bytes msg = encode(address.c_str(), tags.c_str());
                // Stray bytes fill the address's padding after its terminator.
                for (size_t k = address.size() + 1; junk && k % 4 != 0; ++k)
                    msg[k] = 0xff;
                for (size_t cut = msg.size(); cut >= 8; cut -= 4) {
                    const char *head_letters = nullptr;
                    const int head =
                        tq_timeline_osc_head_decode(msg.data(), (int)cut, nullptr, nullptr, &head_letters, nullptr);
                    data_holder h;
                    const int got = tq_timeline_osc_data_new(&h.data, msg.data(), (uint32_t)cut);
                    const std::string where =
                        address + " ," + tags + (junk ? " junk" : "") + " cut " + std::to_string(cut);
                    if (head < 0) {
                        EXPECT_EQ(head, got) << where;
                        continue;
                    }
                    ASSERT_EQ((int)cut, got) << where;
                    EXPECT_EQ(head, h.data->values_offset) << where;
                    EXPECT_EQ(head_letters - 1 - (const char *)msg.data(), h.data->typetag_offset) << where;
                    EXPECT_EQ(0, memcmp(msg.data(), h.data->bytes, cut)) << where;
                }
            }
        }
    }
}

TEST(OscData, EventInitAndCopy)
{
    const bytes msg = one_int("/e", 3);
    tq_timeline_event ev;
    ASSERT_EQ(12, tq_timeline_event_init_osc(&ev, 100, -5, msg.data(), 12));
    EXPECT_EQ((uint32_t)TQ_TIMELINE_EVENT_TYPE_OSC, ev.type);
    EXPECT_EQ(100, ev.offset);
    EXPECT_EQ(-5, ev.duration); // stored as given
    EXPECT_EQ(-1, ev.lane_index);
    EXPECT_EQ(-1, ev.sink_index);
    EXPECT_EQ(-1, ev.output_index);
    EXPECT_EQ(0, ev.priority);
    EXPECT_EQ(0, ev.is_theme);

    // The copy operation answers the size: only negative results are failures.
    tq_timeline_refcounted *copy = nullptr;
    ASSERT_EQ(12, tq_timeline_refcounted_copy(&copy, ev.payload));
    ASSERT_NE(ev.payload, copy);
    const tq_timeline_osc_data *a = (const tq_timeline_osc_data *)ev.payload;
    const tq_timeline_osc_data *b = (const tq_timeline_osc_data *)copy;
    EXPECT_NE(a->bytes, b->bytes);
    EXPECT_EQ(0, memcmp(a->bytes, b->bytes, 12));
    EXPECT_EQ(1, tq_timeline_refcounted_get_refcount(copy));
    EXPECT_EQ(nullptr, tq_timeline_refcounted_decref(copy));

    tq_timeline_event ev2 = {};
    ASSERT_EQ(0, tq_timeline_event_init_copy(&ev2, &ev));
    EXPECT_NE(ev.payload, ev2.payload);
    tq_timeline_event_deinit(&ev2);
    tq_timeline_event_deinit(&ev);

    // A failed initialiser leaves the event as it was.
    tq_timeline_event untouched;
    memset(&untouched, 0x7B, sizeof untouched);
    tq_timeline_event before = untouched;
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE, tq_timeline_event_init_osc(&untouched, 0, 0, msg.data(), 10));
    EXPECT_EQ(0, memcmp(&before, &untouched, sizeof before));
}

TEST(OscData, InsertInfoPutsThePrefixInFront)
{
    data_holder h;
    const bytes msg = one_int("/a", 1);
    ASSERT_EQ(12, tq_timeline_osc_data_new(&h.data, msg.data(), 12));
    ASSERT_EQ(32, tq_timeline_osc_data_insert_info(h.data, 5, 2, 3));
    const bytes expected = {'/', 'a', 0, 0, ',', 'h', 'i', 'i', 'i', 0, 0, 0, 0, 0, 0, 0,
                            0,   0,   0, 5, 0,   0,   0,   2,   0,   0, 0, 3, 0, 0, 0, 1};
    EXPECT_EQ(expected, bytes(h.data->bytes, h.data->bytes + h.data->size));
    EXPECT_EQ(4, h.data->typetag_offset);
    EXPECT_EQ(12, h.data->values_offset);

    tq_timeline_osc_value v[2];
    EXPECT_EQ(4, tq_timeline_osc_data_get_values(h.data, 16, "i", v));
    EXPECT_EQ(1, v[0].i);
    EXPECT_EQ(20, tq_timeline_osc_data_get_values(h.data, 0, ",hiii", nullptr));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_osc_data_get_values(h.data, 6, "i", v));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_osc_data_get_values(h.data, -4, "i", v));
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE, tq_timeline_osc_data_get_values(h.data, 20, "i", v));
    EXPECT_EQ(TQ_TIMELINE_ERR_OSC_SIZE, tq_timeline_osc_data_get_values(h.data, INT_MAX - 3, "i", v));

    data_holder empty;
    ASSERT_EQ(0, tq_timeline_osc_data_new(&empty.data, nullptr, 0));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_osc_data_insert_info(empty.data, 0, 0, 0));
    EXPECT_EQ(TQ_TIMELINE_ERR_GENERIC, tq_timeline_osc_data_get_values(empty.data, 0, "i", v));
}

TEST(OscData, InsertInfoMatchesAFreshEncodingForEveryPadding)
{
    // Typetags of 0 to 4 letters cover every amount of spare padding; a string value checks
    // that values of any length move intact.
    const char *tags[] = {"", "s", "is", "iis", "iiis", "iiiis"};
    for (const char *t : tags) {
        tq_timeline_osc_value vals[8] = {};
        const size_t n = strlen(t);
        for (size_t i = 0; i + 1 < n; ++i)
            vals[i].i = (int32_t)(10 + i);
        if (n > 0)
            vals[n - 1].s = {5, "value"};
        const bytes plain = encode("/path/x", t, vals);

        tq_timeline_osc_value prefixed[11] = {};
        prefixed[0].h = -77;
        prefixed[1].i = 4;
        prefixed[2].i = -1;
        memcpy(prefixed + 3, vals, sizeof vals);
        const std::string ptags = std::string("hii") + t;
        const bytes expected = encode("/path/x", ptags.c_str(), prefixed);

        data_holder h;
        ASSERT_EQ((int)plain.size(), tq_timeline_osc_data_new(&h.data, plain.data(), (uint32_t)plain.size()));
        ASSERT_EQ((int)expected.size(), tq_timeline_osc_data_insert_info(h.data, -77, 4, -1)) << t;
        EXPECT_EQ(expected, bytes(h.data->bytes, h.data->bytes + h.data->size)) << t;
        EXPECT_STREQ(ptags.c_str(), tq_timeline_osc_data_get_typetag(h.data));

        // The same message made with room for the prefix grows in place, to the same bytes.
        data_holder r;
        const int32_t typetag_at = h.data->typetag_offset; // the prefix leaves it in place
        const int32_t values_at = typetag_at + (int32_t)((n + 5) & ~(size_t)3);
        ASSERT_EQ(0, tq_timeline_osc_data_make_(&r.data, (int32_t)plain.size(), typetag_at, values_at,
                                                TQ_TIMELINE_OSC_INFO_ROOM));
        memcpy(r.data->bytes, plain.data(), plain.size());
        uint8_t *inline_bytes = r.data->bytes;
        ASSERT_EQ((int)expected.size(), tq_timeline_osc_data_insert_info(r.data, -77, 4, -1)) << t;
        EXPECT_EQ(inline_bytes, r.data->bytes) << t;
        EXPECT_EQ(expected, bytes(r.data->bytes, r.data->bytes + r.data->size)) << t;
    }
}

// A payload is dispatched from the head it read when it was made, with the same rows and
// results as its bytes.
TEST(OscServer, HandleDataAnswersAsHandle)
{
    const tq_timeline_osc_handler rows[] = {
        {.name = "exact", .address = "/a", .typetag = "i", .user = (void *)5, .function = record},
        {.name = "longer", .address = "/abcd", .typetag = "ii", .user = (void *)6, .function = record},
        {.name = "wide", .address = "/*", .typetag = "i*", .user = (void *)7, .function = record},
        {.name = "any", .address = "/abc", .typetag = "*", .user = (void *)8, .function = record},
    };
    server_fixture f(4, rows);
    tq_timeline_osc_value v[4] = {};
    const bytes msgs[] = {encode("/a", "i", v),     encode("/abcd", "ii", v),  encode("/abcd", "iii", v),
                          encode("/abc", "", v),    encode("/abc", "f", v),    encode("/ab", "i", v),
                          encode("/a", "f", v),     encode("/abcde", "ii", v), encode("/", ",i", v),
                          encode("/xyz", "iiii", v)};
    for (const bytes &m : msgs) {
        int row = 99, data_row = 99;
        const int r = f.handle(m, &row);
        data_holder h;
        ASSERT_EQ((int)m.size(), tq_timeline_osc_data_new(&h.data, m.data(), (uint32_t)m.size()));
        EXPECT_EQ(r, tq_timeline_osc_server_handle_data(&f.server, h.data, &data_row, nullptr));
        EXPECT_EQ(row, data_row);
    }
}

TEST(OscData, DebugDump)
{
    tq_timeline_osc_value v[3] = {};
    v[0].i = -4;
    v[1].c = '\n';
    v[2].s = {2, "ok"};
    const bytes msg = encode("/d", "ics", v);
    data_holder h;
    ASSERT_EQ((int)msg.size(), tq_timeline_osc_data_new(&h.data, msg.data(), (uint32_t)msg.size()));
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    tq_timeline_osc_data_debug_dump(h.data, f, 0);
    tq_timeline_osc_data_debug_dump(nullptr, f, 0);
    fclose(f);
    char head[64];
    snprintf(head, sizeof head, "<osc(%p) address=/d typetag=ics>\n", (void *)h.data);
    const std::string expected = std::string(head) +
                                 "   [0000] 'i' = -4\n"
                                 "   [0004] 'c' = ' '\n"
                                 "   [0008] 's' = ok\n"
                                 "</osc>\n"
                                 "NULL\n";
    EXPECT_EQ(expected, std::string(text, len));
    free(text);
}

} // namespace
